/*
 * Checks a blob file by reading its prefix and then running a full decryption whose output goes
 * nowhere. The version word is tested first, then from version 2 on the check word, and the same
 * open file is handed to decrypt, which continues right behind the prefix.
 */
#include "cryptography/AESVerify.h"

#include <QBuffer>
#include <QString>
#include <QtEndian>

#include "cryptography/BlobFileFormat.h"
#include "fs/File.h"
#include "kernel/Logging.h"
#include "misc/Path.h"

CAESVerify::CAESVerify(int version)
    : CAESCrypter(version)
{
}

CAESVerify::~CAESVerify() = default;

int CAESVerify::aes_write_block(unsigned char *, int length, int *)
{
    // Reporting the full length tells the engine that the piece was taken, so it goes on to the
    // end of the blob.
    return length;
}

bool CAESVerify::verifyBlob(std::function<bool()> cont, const CKeyAES &key, const QString &path)
{
    CFile file {CPath(path)};
    if (!file.open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "VERIFY CANNOT OPEN" << file.errorString() << "Path:" << path;
        return false;
    }
    uchar word[4];
    if (file.read(reinterpret_cast<char *>(word), 4) != 4) {
        KM_WARNING << "VERIFY FAILED TO READ VERSION" << file.errorString() << "Path:" << path;
        return false;
    }
    const quint32 versionWord = qFromLittleEndian<quint32>(word);
    const quint32 version = BlobFileFormat::decodeVersion(versionWord);
    if (version > BlobFileFormat::MaxVersion) {
        KM_WARNING << "VERIFY BAD VERSION" << version << versionWord << "Path:" << path;
        return false;
    }
    if (version >= 2) {
        uchar check[4];
        if (file.read(reinterpret_cast<char *>(check), 4) != 4) {
            KM_WARNING << "VERIFY FAILED TO READ CHECK" << file.errorString() << "Path:" << path;
            return false;
        }
        const quint32 checkWord = qFromLittleEndian<quint32>(check);
        // For version 2 the word is 0x0BEA6A51 and the stored check 0x51D6FCB0; XOR with the mask
        // turns the check back into the word.
        if (BlobFileFormat::checkWord(checkWord) != versionWord) {
            KM_WARNING << "BAD CHECK BYTES" << versionWord << checkWord << "Path:" << path;
            return false;
        }
    }
    // Only fills the output parameter of decrypt: the override above never passes bytes on, so the
    // buffer stays empty whatever the file's size.
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    const bool ok = decrypt(std::move(cont), key, file, sink);
    file.close();
    if (!ok) {
        KM_CRITICAL << "VERIFY ENCRYPTION FAILED" << getErrorString() << "Path:" << path;
        return false;
    }
    return true;
}
