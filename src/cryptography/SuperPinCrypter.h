#pragma once

// Backups: encrypted under the super PIN (crypt type 2) while the local
// installation is encrypted and unlocked and the super PIN can be loaded,
// else under the user's default key (type 0). Reading type 2 loads the
// super PIN through the server package, which may block the thread on a
// registration-server exchange; 1 reads with the local key, 255 with the
// legacy key, anything else with the default key.

#include "cryptography/UserDataCrypter.h"

class CSuperPinCrypter : public CUserDataCrypter
{
public:
    // The registered user name of the login data.
    CSuperPinCrypter();
    ~CSuperPinCrypter() override;

    CKeyAES getEncryptionKey(CSAES::CryptType *type) override;
    CKeyAES getDecryptionKey(CSAES::CryptType type) override;

    // Encrypted and unlocked, and the super PIN is (or can be) loaded.
    bool useSuperPin();
};
