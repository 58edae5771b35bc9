#pragma once

// Data under a key the caller holds: registration-server messages and
// requests, key-repository parcels. Writes crypt type 0; reads every type
// with the same key. Without a key it fails.

#include "cryptography/BasicCrypter.h"

class CStaticKeyCrypter : public CBasicCrypter
{
public:
    CStaticKeyCrypter();
    explicit CStaticKeyCrypter(const CKeyAES &key);
    ~CStaticKeyCrypter() override;

    CKeyAES getEncryptionKey(CSAES::CryptType *type) override;
    CKeyAES getDecryptionKey(CSAES::CryptType type) override;

private:
    CKeyAES m_Key;
};
