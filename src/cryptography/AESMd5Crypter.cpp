#include "cryptography/AESMd5Crypter.h"

#include <QByteArray>
#include <QIODevice>

CAESMd5Crypter::CAESMd5Crypter(int version)
    : CAESCrypter(version)
{
}

CAESMd5Crypter::~CAESMd5Crypter() = default;

bool CAESMd5Crypter::write(QIODevice &device, char *buffer, int n)
{
    if (!CAESCrypter::write(device, buffer, n))
        return false;
    m_Md5.addData(buffer, n);
    return true;
}

bool CAESMd5Crypter::copyAndEncrypt(
    std::function<bool()> cont, const CKeyAES &key, QIODevice &in, QIODevice &out, QByteArray &md5)
{
    if (!encrypt(std::move(cont), CSAES::CT_Default, key, in, out))
        return false;
    const QByteArray digest = m_Md5.digest();
    if (digest.isEmpty())
        return false;
    md5 = digest;
    return true;
}

bool CAESMd5Crypter::copyAndEncryptWithPrefix(std::function<bool()> cont, const CKeyAES &key,
    QIODevice &in, QIODevice &out, QByteArray &md5, const char *prefix, int prefixLength)
{
    if (prefix && prefixLength > 0)
        m_Md5.addData(prefix, prefixLength);
    return copyAndEncrypt(std::move(cont), key, in, out, md5);
}

bool CAESMd5Crypter::copyAndDecrypt(
    std::function<bool()> cont, const CKeyAES &key, QIODevice &in, QIODevice &out, QByteArray &md5)
{
    if (!decrypt(std::move(cont), key, in, out))
        return false;
    const QByteArray digest = m_Md5.digest();
    if (digest.isEmpty())
        return false;
    md5 = digest;
    return true;
}
