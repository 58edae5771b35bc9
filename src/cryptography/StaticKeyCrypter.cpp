/*
 * Answers both key requests with the one key given at construction; the type is written only when
 * the caller passes a pointer.
 */
#include "cryptography/StaticKeyCrypter.h"

CStaticKeyCrypter::CStaticKeyCrypter() = default;

CStaticKeyCrypter::CStaticKeyCrypter(const CKeyAES &key)
    : m_Key(key)
{
}

CStaticKeyCrypter::~CStaticKeyCrypter() = default;

CKeyAES CStaticKeyCrypter::getEncryptionKey(CSAES::CryptType *type)
{
    if (type)
        *type = CSAES::CT_Default;
    return m_Key;
}

CKeyAES CStaticKeyCrypter::getDecryptionKey(CSAES::CryptType)
{
    return m_Key;
}
