#pragma once

// Data of one user name: message files, published-version data of events,
// server export and import. Writes crypt type 0 under the user's default
// key; reads legacy data (255) with the legacy key and every other type
// with the default key.

#include <QString>

#include "cryptography/BasicCrypter.h"

class CUserDataCrypter : public CBasicCrypter
{
public:
    explicit CUserDataCrypter(const QString &userName);
    ~CUserDataCrypter() override;

    CKeyAES getEncryptionKey(CSAES::CryptType *type) override;
    CKeyAES getDecryptionKey(CSAES::CryptType type) override;

protected:
    const QString m_UserName;
};
