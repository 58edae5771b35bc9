/*
 * Answers both key requests with masterKey(), so the crypt type found in the data does not affect
 * the key.
 */
#include "cryptography/StaticMasterCrypter.h"

CStaticMasterCrypter::~CStaticMasterCrypter() = default;

CKeyAES CStaticMasterCrypter::getEncryptionKey(CSAES::CryptType *type)
{
    if (type)
        *type = CSAES::CT_Default;
    return masterKey();
}

CKeyAES CStaticMasterCrypter::getDecryptionKey(CSAES::CryptType)
{
    return masterKey();
}
