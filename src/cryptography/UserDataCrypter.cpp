/*
 * Chooses between two keys for one user name: encryption reports the crypt type it used, and
 * decryption picks the key from the type it is handed.
 */
#include "cryptography/UserDataCrypter.h"

CUserDataCrypter::CUserDataCrypter(const QString &userName)
    : m_UserName(userName)
{
}

CUserDataCrypter::~CUserDataCrypter() = default;

CKeyAES CUserDataCrypter::getEncryptionKey(CSAES::CryptType *type)
{
    if (type)
        *type = CSAES::CT_Default;
    return defaultKey(m_UserName);
}

CKeyAES CUserDataCrypter::getDecryptionKey(CSAES::CryptType type)
{
    if (type == CSAES::CT_Legacy)
        return legacyKey(m_UserName);
    return defaultKey(m_UserName);
}
