#include "HashMd5.h"

#include <QString>

void CHashMd5::addData(const char *data, int length)
{
    m_Md5.md5_append(reinterpret_cast<const unsigned char *>(data), length);
}

QByteArray CHashMd5::digest()
{
    const unsigned char *d = m_Md5.md5_digest();
    if (!d)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(d), CSMd5::md5_digest_len());
}

QByteArray CHashMd5::digest(const QByteArray &data)
{
    addData(data);
    return digest();
}

QByteArray CHashMd5::digest(const QString &text)
{
    return digest(text.toUtf8());
}

QByteArray CHashMd5::hash(const QByteArray &data)
{
    return CHashMd5().digest(data);
}

QByteArray CHashMd5::hash(const QString &text)
{
    return CHashMd5().digest(text);
}
