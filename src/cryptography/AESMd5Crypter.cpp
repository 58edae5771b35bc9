/*
 * Hashes the output of an encryption or decryption while it is being written, using one buffer
 * between the engine and the device. The engine's pieces collect in write, full buffers leave
 * through flushGathered, and finish sends the rest and takes the digest. finish has to follow a
 * successful engine run, or the tail would be missing from both the device and the MD5.
 */
#include "cryptography/AESMd5Crypter.h"

#include <cstring>

#include <QByteArray>
#include <QIODevice>

namespace {

// One write call per MiB: the engine's own pieces are 16 KiB.
const int kAesMd5CrypterPiece = 1024 * 1024;

} // namespace

CAESMd5Crypter::CAESMd5Crypter(int version)
    : CAESCrypter(version)
{
}

CAESMd5Crypter::~CAESMd5Crypter() = default;

// True may mean only that the bytes are held in memory; a device failure can show up in a later
// call or in finish.
bool CAESMd5Crypter::write(QIODevice &device, char *buffer, int n)
{
    while (n > 0) {
        // With 16 KiB pieces, the first gets a 16 KiB buffer. The second makes 32 KiB > 16 KiB, so
        // the buffer becomes 1 MiB and the first piece is copied over; the 64th piece fills it and
        // triggers the flush.
        if (m_Gathered + n > m_GatherSize && m_GatherSize < kAesMd5CrypterPiece) {
            // A first piece gets a buffer of its size; a second one means an
            // operation worth the full piece.
            const int wanted = m_GatherSize == 0 ? qMin(n, kAesMd5CrypterPiece) : kAesMd5CrypterPiece;
            std::unique_ptr<char[]> grown(new char[size_t(wanted)]);
            if (m_Gathered > 0)
                std::memcpy(grown.get(), m_Gather.get(), size_t(m_Gathered));
            m_Gather = std::move(grown);
            m_GatherSize = wanted;
        }
        const int take = qMin(n, m_GatherSize - m_Gathered);
        std::memcpy(m_Gather.get() + m_Gathered, buffer, size_t(take));
        m_Gathered += take;
        buffer += take;
        n -= take;
        if (m_Gathered == kAesMd5CrypterPiece && !flushGathered(device))
            return false;
    }
    return true;
}

bool CAESMd5Crypter::flushGathered(QIODevice &device)
{
    // The qualified call reaches the device; a plain write() would enter the override above and
    // gather the same bytes again.
    if (m_Gathered > 0 && !CAESCrypter::write(device, m_Gather.get(), m_Gathered))
        return false;
    m_Md5.md5().addData(m_Gather.get(), m_Gathered);
    m_Gathered = 0;
    return true;
}

bool CAESMd5Crypter::finish(QIODevice &out, QByteArray &md5)
{
    // The digest goes out only once the last piece is written too.
    if (!flushGathered(out)) {
        setLateWriteError(out);
        return false;
    }
    const QByteArray digest = m_Md5.md5().digest();
    if (digest.isEmpty())
        return false;
    md5 = digest;
    return true;
}

bool CAESMd5Crypter::copyAndEncrypt(
    std::function<bool()> cont, const CKeyAES &key, QIODevice &in, QIODevice &out, QByteArray &md5)
{
    // On failure the gathered bytes stay unwritten and md5 is left as it was, though `out` may
    // already hold earlier full pieces.
    if (!encrypt(std::move(cont), CSAES::CT_Default, key, in, out))
        return false;
    return finish(out, md5);
}

bool CAESMd5Crypter::copyAndEncryptWithPrefix(std::function<bool()> cont, const CKeyAES &key,
    QIODevice &in, QIODevice &out, QByteArray &md5, const char *prefix, int prefixLength)
{
    // Hashed before the engine delivers its first byte, because MD5 depends on the order of the
    // bytes.
    if (prefix && prefixLength > 0)
        m_Md5.md5().addData(prefix, prefixLength);
    return copyAndEncrypt(std::move(cont), key, in, out, md5);
}

bool CAESMd5Crypter::copyAndDecrypt(
    std::function<bool()> cont, const CKeyAES &key, QIODevice &in, QIODevice &out, QByteArray &md5)
{
    if (!decrypt(std::move(cont), key, in, out))
        return false;
    return finish(out, md5);
}
