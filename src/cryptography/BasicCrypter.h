#pragma once

// CBasicCrypter: the data crypters' common encrypt and decrypt over their
// two key operations. Encryption writes a version-2 blob that records the
// crypt type of the key; decryption reads the crypt type from the blob (0
// for input shorter than 2 bytes, 255 for the legacy form) and asks for the
// matching key. Crypters are short-lived stack objects, one per read or
// write, on any thread.

#include "cryptography/Encryption.h"

class CBasicCrypter : public IEncryption
{
public:
    ~CBasicCrypter() override;

    bool encrypt(
        std::function<bool()> abort, const QByteArray &plain, QByteArray &encrypted) override;
    bool decrypt(
        std::function<bool()> abort, const QByteArray &encrypted, QByteArray &plain) override;

    // The key derivations the crypters share; each is computed when needed
    // and never kept.
    // SHA-256 of the master pass phrase's 35 stored bytes.
    static CKeyAES masterKey();
    // SHA-256 of the password's UTF-8 bytes.
    static CKeyAES passwordKey(const QString &password);
    // SHA-256 of the UTF-8 of: the user name in its exact case, "#", and the
    // pass phrase's bytes each taken as one Latin-1 character.
    static CKeyAES defaultKey(const QString &userName);
    // SHA-256 of a0 b0 a1 b1 … a31 b31: a = SHA-256 of the lower-cased user
    // name, b = the master key.
    static CKeyAES legacyKey(const QString &userName);
    // The master pass phrase's stored bytes.
    static QByteArray masterPassPhrase();

protected:
    CBasicCrypter() = default;
};
