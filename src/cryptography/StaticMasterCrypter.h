#pragma once

// Encrypts installation data that needs no user (ini-file contents, secret
// settings in the settings file) as AES blobs of format version 2 under the
// built-in master key, which is the same on every installation. Short-lived:
// create one on the stack per use; it holds no state, so any thread may. The
// process-wide random source must be seeded first (start-up does that).
//
// PENDING(cryptography): CBasicCrypter and the blob wrapper in between, and the final master pass
// phrase

#include "cryptography/Encryption.h"

class CStaticMasterCrypter : public IEncryption
{
public:
    CStaticMasterCrypter() = default;

    bool encrypt(
        std::function<bool()> abort, const QByteArray &plain, QByteArray &encrypted) override;
    bool decrypt(
        std::function<bool()> abort, const QByteArray &encrypted, QByteArray &plain) override;
};
