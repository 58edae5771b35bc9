/*
 * Computes SHA-256 digests over byte arrays and UTF-8 text, gathering input in m_Sha until
 * digest() closes the computation; an empty result means that the library gave no digest.
 */
#include "HashSha256.h"

#include <QString>

void CHashSha256::addData(const char *data, int length)
{
    m_Sha.sha_append(reinterpret_cast<const unsigned char *>(data), length);
}

QByteArray CHashSha256::digest()
{
    const unsigned char *d = m_Sha.sha_digest();
    if (!d)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(d), CSSha256::sha_digest_len());
}

QByteArray CHashSha256::digest(const QByteArray &data)
{
    addData(data);
    return digest();
}

QByteArray CHashSha256::digest(const QString &text)
{
    return digest(text.toUtf8());
}

QByteArray CHashSha256::hash(const QByteArray &data)
{
    // The temporary object serves this call alone, so no earlier input mixes in.
    return CHashSha256().digest(data);
}

QByteArray CHashSha256::hash(const QString &text)
{
    return CHashSha256().digest(text);
}
