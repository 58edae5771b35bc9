/*
 * Gives callers a QFile-like device with plain bytes over a file that may be stored encrypted,
 * whose raw side is m_Raw. Opening settles a state from size and header, and that state decides
 * whether reads and writes go straight to m_Raw or through a cache of one block, which
 * makeCached() loads and writeBack() encrypts. Since changed data can wait in that cache, a write
 * counts as stored only after flush() or closeChecked() succeeds. Copies, replacing writes and
 * conversions build a complete temporary file beside the target and rename it into place, and
 * open() clears up what an interrupted one left.
 */
#include "cryptography/EncryptedFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <unistd.h>

#include <QDir>
#include <QFileInfo>

#include "cryptography/CryptoHooks.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/FileContentWatch.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

namespace {

// Recovery knows leftovers by these names alone. Changing one would leave files of an earlier
// interrupted run unrecognised, including a backup that may be the only copy at hand.
const QString kEncryptedFileTempSuffix = QStringLiteral(".~km.~crypt");
const QString kEncryptedFileBackupSuffix = QStringLiteral(".~km.~bckup");

void (*g_EncryptedFileConversionHook)(int) = nullptr;
bool (*g_EncryptedFileBlockWriteFault)(qint64) = nullptr;

void encryptedFileConversionStep(int step)
{
    if (g_EncryptedFileConversionHook)
        g_EncryptedFileConversionHook(step);
}

bool encryptedFileAlwaysGoOn()
{
    return true;
}

// The engine's text for one of its codes.
QString encryptedFileEngineText(int code, bool encode)
{
    CSAES engine;
    engine.aes_set_error(code, nullptr, encode);
    char *message = nullptr;
    engine.aes_get_error(nullptr, &message);
    return QString::fromLatin1(message ? message : "");
}

// Folder texts end in "/", so "transferOutX" is not inside "transferOut".
bool encryptedFileIsBelow(const QString &path, const CPath &folder)
{
    if (folder.isEmpty())
        return false;
    const QString base = folder.absolutePathAndName(true);
    return path.startsWith(base) || path == folder.absolutePathAndName(false);
}

} // namespace

CEncryptedFile::CEncryptedFile()
    : CFile()
{
}

CEncryptedFile::CEncryptedFile(const QString &fileName)
    : CFile(CPath(fileName))
{
}

CEncryptedFile::CEncryptedFile(const CPath &path)
    : CFile(path)
{
}

CEncryptedFile::~CEncryptedFile()
{
    // A replacing write never finished keeps the target as it was.
    abandonReplacing();
    close();
    // Only after close(), which may still need the key to encrypt the cached block.
    std::fill(std::begin(m_FileKey), std::end(m_FileKey), 0);
}

void CEncryptedFile::setFileName(const CPath &path)
{
    CFile::setFileName(path);
}

void CEncryptedFile::setFileName(const QString &fileName)
{
    CFile::setFileName(CPath(fileName));
}

void CEncryptedFile::setConversionHookForTesting(void (*hook)(int))
{
    g_EncryptedFileConversionHook = hook;
}

void CEncryptedFile::setBlockWriteFaultForTesting(bool (*fault)(qint64))
{
    g_EncryptedFileBlockWriteFault = fault;
}

// Inverts storedSizeOf() from the size alone. Each stored block carries 22 bytes more than its
// plain text, so the smallest file with content has kHeaderSize + 23 bytes and gives 23 - 22 * 1 =
// 1. Anything shorter counts as empty.
qint64 CEncryptedFile::plainSizeOf(qint64 storedSize)
{
    if (storedSize < kHeaderSize + 23)
        return 0;
    const qint64 body = storedSize - kHeaderSize;
    const qint64 blocks = (body + kStoredBlockSize - 1) / kStoredBlockSize;
    return body - 22 * blocks;
}

// The division rounds up, as a part-filled last block costs the full 22 bytes too: kBlockSize + 1
// plain bytes take two blocks, hence 44 bytes on top of the header. Zero plain bytes give just the
// header.
qint64 CEncryptedFile::storedSizeOf(qint64 plainSize)
{
    const qint64 blocks = (plainSize + kBlockSize - 1) / kBlockSize;
    return plainSize + kHeaderSize + 22 * blocks;
}

// --- Errors -----------------------------------------------------------------

void CEncryptedFile::setOwnError(int code, const QString &text)
{
    m_ErrorCode = code;
    m_ErrorText = text;
    // QIODevice users (QuaZip) read the text through the base.
    QIODevice::setErrorString(text);
}

void CEncryptedFile::setRawError(const QString &what)
{
    const int code = m_Raw.error() != QFileDevice::NoError ? int(m_Raw.error())
                                                            : int(QFileDevice::UnspecifiedError);
    setOwnError(code, what + QStringLiteral(": ") + m_Raw.errorString());
}

void CEncryptedFile::setEngineError(int code, const char *message)
{
    setOwnError(code, QString::fromLatin1(message ? message : ""));
}

// The first source with an error wins: this class's own code, then the raw file, then the base.
// errorString() follows the same order, so that text and code match.
int CEncryptedFile::error() const
{
    if (m_ErrorCode != 0)
        return m_ErrorCode;
    if (m_Raw.error() != QFileDevice::NoError)
        return int(m_Raw.error());
    return int(QFile::error());
}

QString CEncryptedFile::errorString() const
{
    if (m_ErrorCode != 0)
        return m_ErrorText;
    if (m_Raw.error() != QFileDevice::NoError)
        return m_Raw.errorString();
    return QFile::errorString();
}

void CEncryptedFile::unsetError()
{
    m_ErrorCode = 0;
    m_ErrorText.clear();
    m_Raw.unsetError();
    QFile::unsetError();
}

// --- Open and close ---------------------------------------------------------

void CEncryptedFile::cleanUpTemporaryFiles(const QString &path)
{
    if (path.isEmpty() || path.endsWith(kEncryptedFileTempSuffix)
        || path.endsWith(kEncryptedFileBackupSuffix))
        return;
    const QString backup = path + kEncryptedFileBackupSuffix;
    const QString temporary = path + kEncryptedFileTempSuffix;
    const QFileInfo file(path);
    // isSymLink() is asked as well because exists() is false for a link whose target is missing.
    // Without it such a link would count as absent, and the backup would be moved to its name.
    if (file.exists() || file.isSymLink()) {
        // The conversion had finished; only its backup is left.
        if (QFileInfo::exists(backup) && !QFile::remove(backup)) {
            KM_WARNING << "Failed to delete the backup of a conversion. Path:" << backup;
        }
    } else if (QFileInfo::exists(backup)) {
        // Interrupted between the two moves: the backup is the original.
        if (!QFile::rename(backup, path)) {
            KM_CRITICAL << "Failed to restore the backup of a conversion. Path:" << path;
        }
    }
    if (QFileInfo::exists(temporary) && !QFile::remove(temporary)) {
        KM_WARNING << "Failed to delete the temporary file of a conversion. Path:" << temporary;
    }
}

bool CEncryptedFile::allocateBuffers()
{
    // A filled m_PlainBlock stands for both buffers, so a failure must empty both: if the second
    // resize threw and the first were kept, the next call would report success with no room for
    // stored data.
    if (!m_PlainBlock.empty())
        return true;
    try {
        m_PlainBlock.resize(size_t(kBlockSize));
        m_StoredBlock.resize(size_t(kStoredBlockSize));
    } catch (const std::bad_alloc &) {
        m_PlainBlock.clear();
        m_StoredBlock.clear();
        return false;
    }
    return true;
}

void CEncryptedFile::resetCache()
{
    m_Modified = false;
    m_BlockIndex = -1;
    m_BlockLength = 0;
    m_State = FS_Plain;
}

bool CEncryptedFile::open(OpenMode mode)
{
    if (isOpen()) {
        setOwnError(int(QFileDevice::OpenError), QStringLiteral("Open file failed: already open"));
        return false;
    }
    unsetError();
    m_CloseFailed = false;
    // Must precede the raw open, because the original may exist only under its backup name. A
    // writing open would otherwise create an empty file at the path, and the next clean-up would
    // take that for a finished conversion and delete the backup.
    cleanUpTemporaryFiles(fileName());
    // As QFile does: writing alone truncates.
    if ((mode & QIODevice::WriteOnly) && !(mode & (QIODevice::ReadOnly | QIODevice::Append | QIODevice::NewOnly)))
        mode |= QIODevice::Truncate;
    return openFile(mode, true);
}

// Does the work of open() without its clean-up, so that a converted file can be reopened through
// it. Size and header decide m_State. Once the raw file is open, each failure closes it again, so
// a false result leaves the object closed.
bool CEncryptedFile::openFile(OpenMode mode, bool allowConversion)
{
    resetCache();
    m_Raw.setFileName(fileName());
    // A writer needs to read too, for the header and for blocks changed in part. With ReadOnly
    // added QFile no longer truncates by itself, so open() passes Truncate explicitly. Text goes
    // because line-end translation would damage stored bytes.
    const OpenMode rawMode = (mode | QIODevice::ReadOnly | QIODevice::Unbuffered) & ~QIODevice::Text;
    if (!m_Raw.open(rawMode)) {
        setRawError(QStringLiteral("Open file failed"));
        return false;
    }
    const qint64 stored = m_Raw.size();
    // An encrypted file is either the header alone or the header and a block with at least one
    // plain byte. A file of kHeaderSize + 5 bytes is therefore plain without a look at its
    // content.
    if (stored == kHeaderSize || stored >= kHeaderSize + 23) {
        CSuperPIN *superPin = CSuperPIN::instance();
        unsigned char header[16];
        if (m_Raw.read(reinterpret_cast<char *>(header), 16) != 16) {
            setRawError(QStringLiteral("Read file failed"));
            closeRaw();
            return false;
        }
        unsigned char version = 0;
        switch (superPin->verifyFileMagic(header, &version)) {
        case CSuperPIN::FM_NewerFormat:
            setOwnError(CSAES::ErrInvalidKey,
                QStringLiteral("Cannot decrypt file, unknown encrypted file version: %1")
                    .arg(int(version)));
            closeRaw();
            return false;
        case CSuperPIN::FM_Plain:
            m_State = FS_Plain;
            break;
        case CSuperPIN::FM_LocalKey:
            if (!superPin->getSaltedKey(header, m_FileKey)) {
                setOwnError(CSAES::ErrInvalidKey, QStringLiteral("Cannot decrypt file, no key provided"));
                closeRaw();
                return false;
            }
            m_State = FS_Encrypted;
            break;
        case CSuperPIN::FM_NoLocalKey:
            KM_WARNING << "Encrypted file openned before key loaded:" << fileName();
            // The file still opens for reading, so that its size can be asked; makeCached() then
            // refuses its blocks.
            m_State = FS_NoLocalKey;
            break;
        default:
            KM_WARNING << "Encrypted file has bad key:" << fileName();
            m_State = FS_ForeignKey;
            break;
        }
    } else if (stored == 0 && m_CryptMode != CM_NeverEncrypt) {
        // Nothing is written yet. The header follows with the first byte, so opening and closing
        // leaves an empty file empty.
        m_State = FS_NewEmpty;
    }

    // Blocks of a foreign or not yet loaded key would be written under an
    // undefined key: such files are only readable.
    if ((m_State == FS_NoLocalKey || m_State == FS_ForeignKey) && (mode & (QIODevice::WriteOnly | QIODevice::Append))) {
        setOwnError(ErrWriteRefused,
            QStringLiteral("Cannot write file encrypted under another key: %1").arg(fileName()));
        closeRaw();
        return false;
    }

    // Plain files (most files, and every size() probe of one) need no blocks.
    if (m_State != FS_Plain && !allocateBuffers()) {
        setEngineError(CSAES::ErrNoMemory, "Out of memory");
        closeRaw();
        return false;
    }
    // QIODevice::open() rather than QFile's, as m_Raw already holds the file and the base needs no
    // second handle. Append is left out because the position is set further down, from the plain
    // size.
    QIODevice::open((mode | QIODevice::ReadOnly | QIODevice::Unbuffered) & ~(QIODevice::Text | QIODevice::Append));
    if (m_State == FS_NewEmpty)
        return true;

    if (allowConversion
        && (m_CryptMode == CM_EncryptPlainFiles || m_CryptMode == CM_DecryptFiles)) {
        const CSuperPIN::EncryptionStatus status = CSuperPIN::instance()->getEncryptionStatus();
        // A conversion runs only if the encryption status agrees with the direction:
        // ES_EncryptedUnlocked for encrypting, ES_NotEncrypted for decrypting. Otherwise the file
        // opens as it is.
        const bool encrypt = m_State == FS_Plain && m_CryptMode == CM_EncryptPlainFiles
            && status == CSuperPIN::ES_EncryptedUnlocked;
        const bool decrypt = m_State == FS_Encrypted && m_CryptMode == CM_DecryptFiles
            && status == CSuperPIN::ES_NotEncrypted;
        if (encrypt || decrypt) {
            if (!convert(encrypt))
                return false;
            // convert() has closed the file and put the new one at its path, so it is opened
            // afresh; false rules out a second conversion.
            return openFile(mode & ~QIODevice::Truncate, false);
        }
    }
    if (mode & QIODevice::Append)
        QIODevice::seek(size());
    return true;
}

void CEncryptedFile::closeRaw()
{
    m_Raw.close();
}

void CEncryptedFile::close()
{
    closeChecked();
}

// Reports what close() cannot. On a closed file it repeats the result of the last close, so a
// caller can still ask after close(); open() resets it. The file ends closed even when the flush
// fails, and the cached changes are then lost.
bool CEncryptedFile::closeChecked()
{
    if (!isOpen())
        return !m_CloseFailed;
    m_CloseFailed = !flush();
    if (m_CloseFailed) {
        KM_CRITICAL << "Failed to write file at close. Path:" << fileName()
                    << "Reason:" << m_ErrorText;
    }
    closeRaw();
    QIODevice::close();
    m_BlockIndex = -1;
    m_BlockLength = 0;
    m_Modified = false;
    return !m_CloseFailed;
}

int CEncryptedFile::storedHandle() const
{
    return m_Raw.handle();
}

// Success means that the cached block was encrypted and handed to the system, not that it is on
// the disk. The code that renames afterwards therefore calls fsync() as well.
bool CEncryptedFile::flush()
{
    if (!isOpen())
        return false;
    if (m_State != FS_Plain && !writeBack())
        return false;
    if (!m_Raw.flush()) {
        setRawError(QStringLiteral("Writing data failed"));
        return false;
    }
    return true;
}

qint64 CEncryptedFile::size() const
{
    if (!isOpen()) {
        // A closed file is measured by a second object, so this one's state stays as it is.
        // CM_NeverEncrypt keeps the probe from converting the file just to learn its size.
        CEncryptedFile probe(fileName());
        probe.setCryptMode(CM_NeverEncrypt);
        if (!probe.open(QIODevice::ReadOnly))
            return -1;
        const qint64 result = probe.size();
        probe.close();
        return result;
    }
    const qint64 stored = m_Raw.size();
    if (m_State == FS_Plain)
        return stored;
    // The last block may be longer in the cache than on disk. After 10 bytes written to a new
    // encrypted file the raw file holds just the header, which gives 0, while cachedEnd() gives
    // 10.
    return std::max(plainSizeOf(stored), cachedEnd());
}

bool CEncryptedFile::resize(qint64)
{
    setOwnError(ErrResizeNotImplemented, QStringLiteral("resize() is not implemented"));
    return false;
}

// Moves only the logical position; the raw file is positioned when data is read or written. A
// position beyond the end is accepted here, and for encrypted files writeBlocks() decides later
// whether it can be used.
bool CEncryptedFile::seek(qint64 pos)
{
    if (!isOpen() || pos < 0)
        return false;
    return QIODevice::seek(pos);
}

bool CEncryptedFile::atEnd() const
{
    return QIODevice::atEnd();
}

bool CEncryptedFile::isSequential() const
{
    return false;
}

qint64 CEncryptedFile::readLineData(char *data, qint64 maxSize)
{
    // QFile's fast path reads the raw file; lines are plain bytes.
    return QIODevice::readLineData(data, maxSize);
}

// --- Blocks -----------------------------------------------------------------

qint64 CEncryptedFile::cachedEnd() const
{
    return m_BlockIndex < 0 ? 0 : m_BlockIndex * kBlockSize + m_BlockLength;
}

// Encrypts the cached block as a whole and writes it at its fixed place: block 2 starts at
// kHeaderSize + 2 * kStoredBlockSize. If any step fails, m_Modified stays set and the block stays
// cached, so the next flush() tries again.
bool CEncryptedFile::writeBack()
{
    if (!m_Modified || m_BlockIndex < 0)
        return true;
    if (m_BlockLength == 0) {
        m_Modified = false;
        return true;
    }
    CSAESBuffer engine;
    if (!engine.aes_encrypt_data(encryptedFileAlwaysGoOn, 2, CSAES::CT_HashedSuperPin, m_FileKey,
            32, m_PlainBlock.data(), int(m_BlockLength), m_StoredBlock.data(),
            int(kStoredBlockSize))) {
        int code = 0;
        char *message = nullptr;
        engine.aes_get_error(&code, &message);
        setEngineError(code, message);
        return false;
    }
    const qint64 length = engine.outputLength();
    if (!m_Raw.seek(kHeaderSize + m_BlockIndex * kStoredBlockSize)) {
        setRawError(QStringLiteral("Seek failed"));
        return false;
    }
    if (g_EncryptedFileBlockWriteFault && g_EncryptedFileBlockWriteFault(m_BlockIndex)) {
        setOwnError(int(QFileDevice::WriteError),
            QStringLiteral("Writing data failed: ") + qt_error_string(ENOSPC));
        return false;
    }
    const qint64 written = m_Raw.write(reinterpret_cast<const char *>(m_StoredBlock.data()), length);
    if (written < 0) {
        setRawError(QStringLiteral("Writing data failed"));
        return false;
    }
    if (written != length) {
        setOwnError(CSAES::ErrShortWrite, QStringLiteral("Too few bytes written"));
        return false;
    }
    m_Modified = false;
    return true;
}

// Makes the given block the one in m_PlainBlock. The old block is written back first, since both
// use the same buffers, and stays cached if that fails. After a failed load m_BlockIndex is -1, so
// partly decrypted bytes are not taken for a block.
bool CEncryptedFile::makeCached(qint64 block, bool readOld)
{
    if (block == m_BlockIndex)
        return true;
    if (!writeBack())
        return false;
    m_BlockIndex = -1;
    m_BlockLength = 0;
    // The caller is about to fill the whole block and sets m_BlockLength itself, so the old
    // content is neither read nor decrypted.
    if (!readOld) {
        m_BlockIndex = block;
        return true;
    }
    if (!m_Raw.seek(kHeaderSize + block * kStoredBlockSize)) {
        setRawError(QStringLiteral("Seek failed"));
        return false;
    }
    const qint64 got = m_Raw.read(reinterpret_cast<char *>(m_StoredBlock.data()), kStoredBlockSize);
    if (got < 0) {
        setRawError(QStringLiteral("Reading data failed"));
        return false;
    }
    // With no more than the overhead there is no plain byte to gain. At the end of the file got is
    // 0, and the block is cached with length 0, ready to be written to.
    if (got > CSAES::Overhead) {
        if (m_State != FS_Encrypted) {
            // No key for this header: what the engine says of a wrong key.
            setOwnError(CSAES::ErrCorruption, encryptedFileEngineText(CSAES::ErrCorruption, false));
            return false;
        }
        CSAESBuffer engine;
        if (!engine.aes_decrypt_data(encryptedFileAlwaysGoOn, m_FileKey, 32, m_StoredBlock.data(),
                int(got), m_PlainBlock.data(), int(kBlockSize))) {
            int code = 0;
            char *message = nullptr;
            engine.aes_get_error(&code, &message);
            setEngineError(code, message);
            return false;
        }
        m_BlockLength = engine.outputLength();
    }
    m_BlockIndex = block;
    return true;
}

// Copies across block borders through the cache: 10 bytes read at kBlockSize - 4 are 4 from block
// 0 and then 6 from block 1. A short count means the end of the file; an error gives -1 even if
// bytes were copied before it.
qint64 CEncryptedFile::readBlocks(char *data, qint64 maxSize)
{
    qint64 position = pos();
    qint64 done = 0;
    while (done < maxSize) {
        const qint64 block = position / kBlockSize;
        const qint64 offset = position % kBlockSize;
        if (!makeCached(block, true))
            return -1;
        if (offset >= m_BlockLength)
            break;
        const qint64 piece = std::min(maxSize - done, m_BlockLength - offset);
        std::memcpy(data + done, m_PlainBlock.data() + offset, size_t(piece));
        done += piece;
        position += piece;
        if (offset + piece < kBlockSize)
            break; // the end of the last block
    }
    return done;
}

// Runs at the first write to an empty file. If no key can be had for the fresh header, nothing is
// written and the file becomes FS_Plain; the result is still true, so the caller must look at
// m_State again.
bool CEncryptedFile::writeHeader()
{
    unsigned char header[16];
    CSuperPIN *superPin = CSuperPIN::instance();
    superPin->getFileMagic(header);
    if (!superPin->getSaltedKey(header, m_FileKey)) {
        m_State = FS_Plain;
        return true;
    }
    if (!m_Raw.seek(0)) {
        setRawError(QStringLiteral("Seek failed"));
        return false;
    }
    if (m_Raw.write(reinterpret_cast<const char *>(header), 16) != 16) {
        setRawError(QStringLiteral("Writing data failed"));
        return false;
    }
    m_State = FS_Encrypted;
    return true;
}

// Changes blocks in the cache only. A block reaches the raw file when another one is needed or at
// flush(), so an error may concern data that an earlier call accepted. If something was taken
// before a failure, its count is returned instead of -1.
qint64 CEncryptedFile::writeBlocks(const char *data, qint64 maxSize)
{
    qint64 position = pos();
    qint64 done = 0;
    while (done < maxSize) {
        const qint64 block = position / kBlockSize;
        const qint64 offset = position % kBlockSize;
        const qint64 piece = std::min(maxSize - done, kBlockSize - offset);
        // Every block but the last holds 1 MiB: no block may be skipped.
        if (block * kBlockSize > size()) {
            // With 100 plain bytes in the file, a write at kBlockSize + 5 belongs to block 1 and
            // is refused. Had block 0 been full, the write would pass and the 5 bytes before it
            // would be zeroed.
            setOwnError(ErrWriteRefused,
                QStringLiteral("Write beyond the end of the file would leave a block missing: %1")
                    .arg(fileName()));
            return done > 0 ? done : -1;
        }
        const bool whole = offset == 0 && piece == kBlockSize;
        if (!makeCached(block, !whole))
            return done > 0 ? done : -1;
        // A gap inside the block must not show what the buffer held before: with 100 bytes in the
        // block, a write of 10 at offset 150 zeroes bytes 100 to 149 and makes the length 160.
        if (offset > m_BlockLength)
            std::memset(m_PlainBlock.data() + m_BlockLength, 0, size_t(offset - m_BlockLength));
        std::memcpy(m_PlainBlock.data() + offset, data + done, size_t(piece));
        m_BlockLength = std::max(m_BlockLength, offset + piece);
        m_Modified = true;
        done += piece;
        position += piece;
    }
    return done;
}

qint64 CEncryptedFile::readData(char *data, qint64 maxSize)
{
    const qint64 got = readPlain(data, maxSize);
    CFileContentWatch::noteRead(this, got, "CEncryptedFile::read");
    return got;
}

qint64 CEncryptedFile::writeData(const char *data, qint64 maxSize)
{
    const qint64 written = writePlain(data, maxSize);
    CFileContentWatch::noteWrite(this, written, "CEncryptedFile::write");
    return written;
}

qint64 CEncryptedFile::readPlain(char *data, qint64 maxSize)
{
    if (maxSize <= 0)
        return 0;
    if (m_State == FS_NewEmpty)
        return 0;
    if (m_State != FS_Plain)
        return readBlocks(data, maxSize);
    // The raw file keeps a position of its own, which a seek() on this object does not move.
    if (m_Raw.pos() != pos() && !m_Raw.seek(pos())) {
        setRawError(QStringLiteral("Seek failed"));
        return -1;
    }
    const qint64 got = m_Raw.read(data, maxSize);
    if (got < 0)
        setRawError(QStringLiteral("Reading data failed"));
    return got;
}

qint64 CEncryptedFile::writePlain(const char *data, qint64 maxSize)
{
    if (maxSize <= 0)
        return 0;
    if (m_State == FS_NewEmpty && !writeHeader())
        return -1;
    if (m_State != FS_Plain)
        return writeBlocks(data, maxSize);
    if (m_Raw.pos() != pos() && !m_Raw.seek(pos())) {
        setRawError(QStringLiteral("Seek failed"));
        return -1;
    }
    const qint64 written = m_Raw.write(data, maxSize);
    if (written < 0)
        setRawError(QStringLiteral("Writing data failed"));
    return written;
}

// --- Area -------------------------------------------------------------------

bool CEncryptedFile::isInEncryptedArea(const QString &path)
{
    return isInEncryptedArea(CPath(path));
}

bool CEncryptedFile::isInEncryptedArea(const CPath &path)
{
    CSettings *settings = CSettings::exists() ? CKernel::sSettings() : nullptr;
    // Until the settings exist and resetDone() holds, the folders are not asked for and every path
    // counts as outside.
    if (!settings || !settings->resetDone() || path.isEmpty())
        return false;
    const QString text = path.absolutePathAndName();
    if (encryptedFileIsBelow(text, settings->getLocalTransferOutFolder())
        || encryptedFileIsBelow(text, settings->profilePicturePath(false)))
        return true;
    // The engine's folders: snapshots (they carry publication keys in the
    // clear), the offline archive and the archive's import and export data.
    return CCryptoHooks::get().inEngineEncryptedArea(
        [&text](const CPath &folder) { return encryptedFileIsBelow(text, folder); });
}

// Answers from the path and the encryption status without looking at the file, so a plain file
// inside the area also gives true. If encryption is on but not unlocked, canDecrypt is false.
bool CEncryptedFile::isEncrypted(bool *canDecrypt) const
{
    if (canDecrypt)
        *canDecrypt = false;
    if (!CPath::isAbsolutePath(fileName())) {
        kmPrintAssert("CPath(fileName()).isAbsolute()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!isInEncryptedArea(CPath(fileName())))
        return false;
    const CSuperPIN::EncryptionStatus status = CSuperPIN::instance()->getEncryptionStatus();
    if (status == CSuperPIN::ES_NotEncrypted)
        return false;
    if (canDecrypt)
        *canDecrypt = status == CSuperPIN::ES_EncryptedUnlocked;
    return true;
}

// --- Copy -------------------------------------------------------------------

bool CEncryptedFile::copy(const CPath &target, bool createFolder)
{
    unlock();
    if (createFolder && !CFile::forcePath(target.parent())) {
        setOwnError(int(QFileDevice::CopyError),
            QStringLiteral("Cannot create the folder of %1").arg(target.absolutePathAndName()));
        return false;
    }
    return copyTo(target);
}

bool CEncryptedFile::copy(const CPath &source, const CPath &target)
{
    CEncryptedFile file(source);
    return file.copyTo(target);
}

// Copies plain content, not stored bytes, so a file can change its form on the way: a target in
// the encrypted area is written through CEncryptedFile, any other through CFile. The object is
// closed on return, after success and failure alike.
bool CEncryptedFile::copyTo(const CPath &target)
{
    unlock();
    if (isOpen())
        close();
    const CPath source(fileName());
    // The copy is written beside the target and renamed over it once it is
    // complete on disk: a failed write leaves the target's previous content.
    // A temporary file left by a crash is removed at the next open of the
    // target (cleanUpTemporaryFiles()).
    const QString temporaryPath = target.absolutePathAndName() + kEncryptedFileTempSuffix;
    std::unique_ptr<CEncryptedFile> encryptedTarget;
    std::unique_ptr<CFile> plainTarget;
    QFile *out = nullptr;
    if (isInEncryptedArea(target)) {
        encryptedTarget.reset(new CEncryptedFile(temporaryPath));
        out = encryptedTarget.get();
    } else {
        plainTarget.reset(new CFile(CPath(temporaryPath)));
        out = plainTarget.get();
    }
    const auto targetCode = [&]() {
        return encryptedTarget ? encryptedTarget->error() : int(plainTarget->error());
    };
    const auto targetText = [&]() {
        return encryptedTarget ? encryptedTarget->errorString() : plainTarget->errorString();
    };
    // With true the target's error is taken over first, as the caller can ask only this object.
    // False means the error is already set here.
    const auto fail = [&](bool fromTarget) {
        if (fromTarget)
            setOwnError(targetCode() != 0 ? targetCode() : int(QFileDevice::CopyError),
                targetText());
        if (out->isOpen())
            out->close();
        QFile::remove(temporaryPath);
        close();
        KM_CRITICAL << "Failed to copy file. Reason:" << errorString() << "Source:" << source
                    << "| Target:" << target;
        return false;
    };

    if (!open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "Failed to copy file. Reason:" << errorString() << "Source:" << source
                    << "| Target:" << target;
        return false;
    }
    if (!out->open(QIODevice::ReadWrite | QIODevice::Truncate))
        return fail(true);
    QByteArray piece(int(kBlockSize), Qt::Uninitialized);
    qint64 position = 0;
    for (;;) {
        if (!seek(position))
            return fail(false);
        const qint64 got = read(piece.data(), kBlockSize);
        if (got < 0)
            return fail(false);
        if (got == 0)
            break;
        if (!out->seek(position) || out->write(piece.constData(), got) != got)
            return fail(true);
        position += got;
    }
    // The order matters: flush() pushes the last cached block to the raw file, fsync() brings it
    // to the disk, and the handle is valid only until the close. A rename without this could
    // survive a power cut while the content does not.
    const bool flushed = encryptedTarget ? encryptedTarget->flush() : plainTarget->flush();
    if (!flushed)
        return fail(true);
    const int handle = encryptedTarget ? encryptedTarget->m_Raw.handle() : plainTarget->handle();
    if (::fsync(handle) != 0) {
        setOwnError(int(QFileDevice::WriteError),
            QStringLiteral("fsync failed: ") + qt_error_string(errno));
        return fail(false);
    }
    if (encryptedTarget) {
        if (!encryptedTarget->closeChecked())
            return fail(true);
    } else {
        plainTarget->close();
    }
    close();
    // The POSIX call replaces an existing target in one step, while QFile::rename() refuses a name
    // that is taken. The temporary file lies in the target's folder, so no move between file
    // systems is needed.
    if (::rename(QFile::encodeName(temporaryPath).constData(),
            QFile::encodeName(target.absolutePathAndName()).constData())
        != 0) {
        setOwnError(int(QFileDevice::RenameError),
            QStringLiteral("Cannot move the copy to its place: ") + qt_error_string(errno));
        QFile::remove(temporaryPath);
        KM_CRITICAL << "Failed to copy file. Reason:" << errorString() << "Source:" << source
                    << "| Target:" << target;
        return false;
    }
    return true;
}

// --- Replacing writes ------------------------------------------------------

bool CEncryptedFile::openReplacing(const CPath &target)
{
    if (isOpen()) {
        setOwnError(int(QFileDevice::OpenError), QStringLiteral("Open file failed: already open"));
        return false;
    }
    const QString targetPath = target.absolutePathAndName();
    // What a crash left of an earlier replacing write goes first.
    cleanUpTemporaryFiles(targetPath);
    // From here until commit or abandon the object carries the temporary name, and a non-empty
    // m_ReplaceTarget marks the write as pending. That is set before open() so that a failure can
    // restore the name.
    setFileName(targetPath + kEncryptedFileTempSuffix);
    m_ReplaceTarget = targetPath;
    if (!open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        abandonReplacing();
        return false;
    }
    return true;
}

// On success the object is closed and carries the target's name. A failure past the first check
// abandons the write: the old target stays, and a new attempt must begin with openReplacing().
bool CEncryptedFile::commitReplacing()
{
    if (m_ReplaceTarget.isEmpty() || !isOpen()) {
        setOwnError(int(QFileDevice::WriteError), QStringLiteral("No replacing write is open"));
        return false;
    }
    const QString temporaryPath = fileName();
    // The log line comes first, because abandonReplacing() clears the target's name.
    const auto fail = [&]() {
        KM_CRITICAL << "Failed to replace file. Reason:" << errorString() << "Path:" << m_ReplaceTarget;
        abandonReplacing();
        return false;
    };
    if (!flush())
        return fail();
    // The rename keeps a killed process safe; the sync covers a power cut.
    if (::fsync(m_Raw.handle()) != 0) {
        setOwnError(int(QFileDevice::WriteError), QStringLiteral("fsync failed: ") + qt_error_string(errno));
        return fail();
    }
    if (!closeChecked())
        return fail();
    if (::rename(QFile::encodeName(temporaryPath).constData(), QFile::encodeName(m_ReplaceTarget).constData())
        != 0) {
        setOwnError(int(QFileDevice::RenameError),
            QStringLiteral("Cannot move the new file to its place: ") + qt_error_string(errno));
        return fail();
    }
    setFileName(m_ReplaceTarget);
    m_ReplaceTarget.clear();
    return true;
}

// Does nothing unless a replacing write is pending, so the destructor can call it for any object.
void CEncryptedFile::abandonReplacing()
{
    if (m_ReplaceTarget.isEmpty())
        return;
    const QString temporaryPath = fileName();
    if (isOpen()) {
        // Nothing of it is kept: a failing write-back does not matter.
        m_Modified = false;
        close();
    }
    if (QFileInfo::exists(temporaryPath) && !QFile::remove(temporaryPath)) {
        KM_WARNING << "Failed to delete a temporary file. Path:" << temporaryPath;
    }
    setFileName(m_ReplaceTarget);
    m_ReplaceTarget.clear();
}

// --- Conversion -------------------------------------------------------------

bool CEncryptedFile::reencryptFile(bool encrypt)
{
    // Unlike open(), this converts without asking the crypt mode or the encryption status. After
    // success an object that was open is open again, at position 0, and one that was closed is
    // closed.
    const bool wasOpen = isOpen();
    const OpenMode mode = openMode();
    if (!wasOpen) {
        unsetError();
        cleanUpTemporaryFiles(fileName());
        if (!openFile(QIODevice::ReadOnly, false))
            return false;
    }
    const bool ok = convert(encrypt);
    // openMode() may still carry the Truncate of the first open, which would empty the converted
    // file.
    if (ok && wasOpen)
        return openFile(mode & ~QIODevice::Truncate, false);
    return ok;
}

// Writes the plain content to a temporary file in the wanted form, then swaps the two by renames.
// The source must be open on entry and is closed on return, whether this worked or not.
bool CEncryptedFile::convert(bool encrypt)
{
    const QString path = fileName();
    const QString temporaryPath = path + kEncryptedFileTempSuffix;
    CEncryptedFile temporary(temporaryPath);
    // When encrypting, the empty temporary file gets its own header and key at the first write;
    // with CM_NeverEncrypt it stays plain.
    temporary.setCryptMode(encrypt ? CM_EncryptNewFiles : CM_NeverEncrypt);
    const auto failTemporary = [&]() {
        setOwnError(temporary.error() != 0 ? temporary.error() : int(QFileDevice::WriteError),
            temporary.errorString() + QStringLiteral(" (") + temporaryPath + QStringLiteral(")"));
        close();
        temporary.close();
        QFile::remove(temporaryPath);
        return false;
    };
    if (!temporary.open(QIODevice::ReadWrite | QIODevice::Truncate))
        return failTemporary();
    QByteArray piece(int(kBlockSize), Qt::Uninitialized);
    qint64 position = 0;
    for (;;) {
        const qint64 got = seek(position) ? read(piece.data(), kBlockSize) : -1;
        if (got < 0) {
            close();
            temporary.close();
            QFile::remove(temporaryPath);
            return false;
        }
        if (got == 0)
            break;
        if (temporary.write(piece.constData(), got) != got)
            return failTemporary();
        position += got;
    }
    if (!temporary.flush())
        return failTemporary();
    // The renames keep a killed process safe; the sync covers a power cut.
    if (::fsync(temporary.m_Raw.handle()) != 0) {
        temporary.setOwnError(int(QFileDevice::WriteError), QStringLiteral("fsync failed"));
        return failTemporary();
    }
    close();
    temporary.close();
    // The steps mark the states that cleanUpTemporaryFiles() must handle. After 1 the original is
    // in place and the temporary file is dropped; after 2 the path is empty and the backup is
    // moved back; after 3 the converted file is in place and the backup is deleted.
    encryptedFileConversionStep(1);

    const QString backup = path + kEncryptedFileBackupSuffix;
    if (!QFile::rename(path, backup)) {
        setOwnError(int(QFileDevice::RenameError),
            QStringLiteral("Cannot move %1 to its backup").arg(path));
        QFile::remove(temporaryPath);
        return false;
    }
    encryptedFileConversionStep(2);
    if (!QFile::rename(temporaryPath, path)) {
        setOwnError(int(QFileDevice::RenameError),
            QStringLiteral("Cannot move the converted file to %1").arg(path));
        // The path is free again at this point, so the original can return to it under its old
        // name.
        QFile::rename(backup, path);
        QFile::remove(temporaryPath);
        return false;
    }
    encryptedFileConversionStep(3);
    QFile::remove(backup);
    encryptedFileConversionStep(4);
    setFileName(CPath(path));
    return true;
}

// The conversion happens inside open(), which leaves a file alone if its form or the encryption
// status does not fit, so a run can be repeated. The status must be the wanted one before the
// call. A file that fails is logged and skipped, and the caller is not told.
void CEncryptedFile::reencryptDirectory(
    bool encrypt, const CPath &folder, const QRegularExpression &filter)
{
    const QDir dir(folder.absolutePathAndName());
    const QFileInfoList entries = dir.entryInfoList(
        QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot
        | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink())
            continue;
        const CPath path(entry.absoluteFilePath());
        if (entry.isDir()) {
            reencryptDirectory(encrypt, path, filter);
            continue;
        }
        const QString text = path.absolutePathAndName();
        // These belong to the file beside them and are dealt with when that file's own path is
        // opened.
        if (text.endsWith(kEncryptedFileTempSuffix) || text.endsWith(kEncryptedFileBackupSuffix))
            continue;
        // The filter sees the full path, not the bare name. A default-constructed
        // QRegularExpression has an empty pattern, which matches any path.
        if (filter.isValid() && !filter.match(text).hasMatch()) {
            if (!text.endsWith(QLatin1String("package-log"))) {
                KM_WARNING << "In archive, not en/decrypted" << path;
            }
            continue;
        }
        CEncryptedFile file(path);
        file.setCryptMode(encrypt ? CM_EncryptPlainFiles : CM_DecryptFiles);
        if (!file.open(QIODevice::ReadWrite)) {
            KM_CRITICAL << "Unable to en/decrypt archived package. Reason:" << file.errorString()
                        << "Path:" << path;
            continue;
        }
        file.close();
    }
}
