#pragma once

// Installation data that needs no user: the login data, the registration-
// server list, ini-file contents, secret settings, server export and import
// files, the move of the home folder. The key is the SHA-256 of the master
// pass phrase (setting master-pass-phrase), the same on every installation.
// Writes crypt type 0 and reads every type with that key. Short-lived:
// create one on the stack per use; any thread. The process-wide random
// source must be seeded first (start-up does that).

#include "cryptography/BasicCrypter.h"

class CStaticMasterCrypter : public CBasicCrypter
{
public:
    CStaticMasterCrypter() = default;
    ~CStaticMasterCrypter() override;

    CKeyAES getEncryptionKey(CSAES::CryptType *type) override;
    CKeyAES getDecryptionKey(CSAES::CryptType type) override;
};
