/*
 * Computes MD5 digests over byte arrays and UTF-8 text, and lends each thread one reusable state.
 * Data enters through addData and digest() closes the computation, so reset() has to come before
 * any reuse.
 */
#include "HashMd5.h"

#include <QString>

void CHashMd5::reset()
{
    m_Md5.md5_init();
}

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
    // Bytes added before this call count too; the digest covers them followed by data.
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

namespace {

struct SHashMd5ThreadState {
    CHashMd5 md5;
    bool busy = false;
};

SHashMd5ThreadState &hashMd5ThreadState()
{
    thread_local SHashMd5ThreadState state;
    return state;
}

} // namespace

CHashMd5Lease::CHashMd5Lease()
    : m_Md5(nullptr)
    , m_Borrowed(false)
{
    SHashMd5ThreadState &state = hashMd5ThreadState();
    if (state.busy) {
        m_Own.reset(new CHashMd5);
        m_Md5 = m_Own.get();
        return;
    }
    state.busy = true;
    // The previous borrower may have left a finished or half-fed computation behind.
    state.md5.reset();
    m_Md5 = &state.md5;
    m_Borrowed = true;
}

CHashMd5Lease::~CHashMd5Lease()
{
    // A nested lease leaves the flag alone, as the outer one still holds the shared state.
    if (m_Borrowed)
        hashMd5ThreadState().busy = false;
}
