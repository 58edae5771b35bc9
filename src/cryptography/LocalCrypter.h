#pragma once

// Local data that follows the local encryption: Space database fields,
// server details, invitations, published versions in snapshots, transfer
// URLs. While the installation is encrypted and unlocked it writes crypt
// type 1 under the local key (the hashed super PIN); otherwise type 0 under
// the user's default key. It reads 255 with the legacy key, 1 with the
// local key, 2 with the super PIN and anything else with the default key.
// The state of CSuperPIN is read at each call.

#include "cryptography/UserDataCrypter.h"

class CLocalCrypter : public CUserDataCrypter
{
public:
    // The registered user name of the login data.
    CLocalCrypter();
    explicit CLocalCrypter(const QString &userName);
    ~CLocalCrypter() override;

    CKeyAES getEncryptionKey(CSAES::CryptType *type) override;
    CKeyAES getDecryptionKey(CSAES::CryptType type) override;

    // The registered user name, for the crypters that default to it.
    static QString registeredUserName();
};
