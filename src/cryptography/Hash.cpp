/*
 * Supplies random bytes and computes the MD5 of a file in a loop of reads that can be stopped. The
 * path decides whether CEncryptedFile or CFile does the reading, and both go through the same
 * loop. The caller's digest is set only after the size found at the start has been read in full.
 */
#include "Hash.h"

#include <memory>

#include "cryptography/EncryptedFile.h"
#include "cryptography/HashMd5.h"
#include "cryptography/SAES.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Path.h"

QByteArray CHash::getRandomData(int n)
{
    if (n <= 0)
        return QByteArray();
    QByteArray bytes(n, Qt::Uninitialized);
    CSAES::aes_fillrand(reinterpret_cast<unsigned char *>(bytes.data()), n);
    return bytes;
}

bool CHash::hashFile(const CPath &path, QByteArray &digest)
{
    return hashFile(path, digest, std::function<bool()>());
}

bool CHash::hashFile(const CPath &path, QByteArray &digest, const std::function<bool()> &proceed)
{
    // An empty proceed counts as consent, which is what the two-argument overload relies on.
    const auto mayGoOn = [&proceed] {
        return isCurrentThreadRunningNotInteruptRequested() && (!proceed || proceed());
    };
    std::unique_ptr<CFile> file;
    if (CEncryptedFile::isInEncryptedArea(path))
        file.reset(new CEncryptedFile(path));
    else
        file.reset(new CFile(path));
    if (!CFile::exists(path)) {
        KM_CRITICAL << "File does not exist:" << path;
        return false;
    }
    if (!file->open(QIODevice::ReadOnly)) {
        // In Qt errorString() is not virtual, so the call has to be made through the derived type
        // to reach its own text.
        const QString reason = dynamic_cast<CEncryptedFile *>(file.get())
            ? static_cast<CEncryptedFile *>(file.get())->errorString()
            : file->errorString();
        KM_CRITICAL << "failed to open file:" << reason << "|" << path;
        return false;
    }
    CHashMd5 md5;
    const qint64 size = file->size();
    if (size == 0) {
        file->close();
        digest = md5.digest();
        return true;
    }
    // Small files in one read; large ones in big reads with a stop check each.
    const qint64 chunk = size <= 65536 ? 65536 : (size <= 2097152 ? 2097152 : 4194304);
    // A file of 100000 bytes gets a 2 MiB buffer, one of 10 MiB a 4 MiB buffer and at least three
    // reads.
    QByteArray buffer(int(chunk), Qt::Uninitialized);
    qint64 done = 0;
    while (done < size && mayGoOn()) {
        const qint64 len = file->read(buffer.data(), chunk);
        // Nothing read before the expected size, as when the file has shrunk meanwhile, is a
        // failure.
        if (len <= 0) {
            kmPrintAssert("len > 0", __FILE__, __LINE__, nullptr);
            file->close();
            return false;
        }
        md5.addData(buffer.constData(), int(len));
        done += len;
    }
    file->close();
    if (done < size || !isCurrentThreadRunningNotInteruptRequested())
        return false;
    digest = md5.digest();
    return true;
}
