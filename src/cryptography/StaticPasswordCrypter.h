#pragma once

// Data under a fixed or shared password: the stored local super-PIN
// package, public user data, user blobs, invitation texts, registration
// information. The key is the SHA-256 of the password's UTF-8 bytes, so
// passwords that differ in letter case do not read each other's data.
// Writes crypt type 0 and reads every type with that key.

#include <QString>

#include "cryptography/BasicCrypter.h"

class CStaticPasswordCrypter : public CBasicCrypter
{
public:
    explicit CStaticPasswordCrypter(const QString &password);
    ~CStaticPasswordCrypter() override;

    CKeyAES getEncryptionKey(CSAES::CryptType *type) override;
    CKeyAES getDecryptionKey(CSAES::CryptType type) override;

    // The built-in password of the SuperPinData column of the registration
    // table (setting super-pin-data-password); never logged.
    static QString superPinDataPassword();

private:
    QString m_Password;
};
