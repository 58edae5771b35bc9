/*
 * Carries out reads, writes and changes on one local file through three bases, QFile, CFSLock and
 * CFSInfo, which have to name the same path. The path constructors and setFileName() set all
 * three; a successful rename() changes the QFile name and then moves the other two with init().
 * Whole-file writes bypass the object's own handle and go through a QSaveFile. The member forms of
 * remove, copy and rename release the lock, clear errno, act, and only then let failureReason()
 * pick the error text, so that order has to stay.
 */
#include "fs/File.h"

#include <cerrno>

#include <unistd.h>

#include <QSaveFile>

#include "cryptography/Encryption.h"
#include "fs/Dir.h"
#include "fs/FileInfo.h"
#include "kernel/FileContentWatch.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

namespace {
// Set only by tests; see CFile::setWriteFaultForTesting().
bool (*g_FileWriteFault)(CFile::WriteStep) = nullptr;

// Owner, group and other bits; the user bits are left out.
constexpr int kWithoutUserBits = 0x7077;
constexpr int kAllPermissionBits = 0x7777;
// Each hex digit holds one class in the order owner, user, group, other, so the leading 6 appears
// twice: once for the owner and once for the user.
constexpr QFileDevice::Permissions kFallbackFilePermissions(0x6644); // "644"
constexpr QFileDevice::Permissions kFallbackDirPermissions(0x7755); // "755"

// Sets written as octal owner, group and other digits.
int octalSet(int owner, int group, int other)
{
    // The user digit (bits 8 to 11) stays zero, so results compare directly with a set masked by
    // kWithoutUserBits: octalSet(6, 4, 4) is 0x6044.
    return (owner << 12) | (group << 4) | other;
}

// The framed form: a 32-bit big-endian length, then that many bytes.
// Empty when the frame holds nothing usable.
QByteArray unframe(const QByteArray &raw)
{
    // Besides needing four bytes for the length, this keeps raw.size() - 4 below from going
    // negative before its unsigned cast.
    if (raw.size() < 4)
        return QByteArray();
    // Read as unsigned bytes: a plain char may be signed, and values from 0x80 up would then spill
    // sign bits into the length.
    const auto *bytes = reinterpret_cast<const uchar *>(raw.constData());
    const quint32 length = (quint32(bytes[0]) << 24) | (quint32(bytes[1]) << 16)
        | (quint32(bytes[2]) << 8) | quint32(bytes[3]);
    // 0xFFFFFFFF is QDataStream's mark for a null byte array. A length beyond the remaining bytes
    // means no frame: 00 00 00 05 needs at least five bytes after it. Bytes past the stated length
    // are dropped.
    if (length == 0xFFFFFFFFu || length == 0 || length > quint32(raw.size() - 4))
        return QByteArray();
    return raw.mid(4, int(length));
}
} // namespace

CFile::CFile(QObject *parent)
    : QFile(parent)
{
}

CFile::CFile(const CPath &path)
    : QFile(path.absolutePathAndName(false, false))
    , CFSLock(path)
    , CFSInfo(path)
{
}

CFile::CFile(const CPath &path, QObject *parent)
    : QFile(path.absolutePathAndName(false, false), parent)
    , CFSLock(path)
    , CFSInfo(path)
{
}

CFile::~CFile()
{
    // This body runs before the bases are destroyed, so the lock goes first and QFile closes the
    // file afterwards.
    CFSLock::unlock();
}

void CFile::init(const CPath &path)
{
    CFSLock::setFileName(path);
    CFSInfo::setFileName(path);
}

void CFile::setFileName(const CPath &path)
{
    // init() leaves the QFile name alone, so it is set here first. QFile expects a closed file
    // when its name changes.
    QFile::setFileName(path.absolutePathAndName(false, false));
    init(path);
}

// QIODevice may call this to fill its buffer, so the count is what came from the file, not what
// the caller asked for. During copy() the count is skipped because the full size was noted
// beforehand.
qint64 CFile::readData(char *data, qint64 maxSize)
{
    const qint64 got = QFile::readData(data, maxSize);
    if (!m_Copying)
        CFileContentWatch::noteRead(this, got, "CFile::read");
    return got;
}

qint64 CFile::writeData(const char *data, qint64 maxSize)
{
    const qint64 put = QFile::writeData(data, maxSize);
    CFileContentWatch::noteWrite(this, put, "CFile::write");
    return put;
}

QString CFile::failureReason() const
{
    // Called before the test below because it stores errno as the last error, which
    // getLastErrorCode() then reports. A stale errno would pass for the cause, hence the errno = 0
    // ahead of the operations that end up here.
    const QString reason = getUpdatedErrorString();
    return getLastErrorCode() != 0 ? reason : errorString();
}

// ---------------------------------------------------------------------------
// Whole files

bool CFile::readFile(QByteArray &data)
{
    return CFileOps::readFile(*this, data);
}

bool CFile::writeFile(const QByteArray &data)
{
    // A temporary file beside the target takes the data and replaces the
    // target only once it is written, flushed and synced: a full disk leaves
    // the previous content as it was.
    QSaveFile out(fileName());
    if (!out.open(QIODevice::WriteOnly)) {
        KM_CRITICAL << "Failed to open file for writing:" << fileName()
                    << ", ERROR:" << int(out.error()) << "-" << out.errorString();
        return false;
    }
    // The reason is evaluated before the call, so it still describes the failed step when
    // cancelWriting() and the logging run. Cancelling drops the temporary file and leaves the
    // target alone.
    const auto fail = [&](const char *step, const QString &reason) {
        out.cancelWriting();
        KM_CRITICAL << "Failed to write file. Step:" << step << "Path:" << fileName()
                    << "Reason:" << reason;
        return false;
    };
    const auto injected = [](WriteStep step) {
        return g_FileWriteFault && g_FileWriteFault(step);
    };
    // The temporary file is no CFile: counted here, whole.
    CFileContentWatch::noteWrite(this, data.size(), "CFile::writeFile");
    const QString diskFull = qt_error_string(ENOSPC);
    if (injected(WS_Write))
        return fail("write", diskFull);
    // A short count is a failure too, not only -1: part of the data must not reach the commit.
    if (out.write(data) != data.size())
        return fail("write", out.errorString());
    if (injected(WS_Flush))
        return fail("flush", diskFull);
    // Flush before sync: flush() hands Qt's buffer to the kernel, and fsync() can only push to
    // disk what the kernel already has.
    if (!out.flush())
        return fail("flush", out.errorString());
    if (::fsync(out.handle()) != 0)
        return fail("sync", qt_error_string(errno));
    if (injected(WS_Commit))
        return fail("commit", diskFull);
    // commit() closes the file, renames it over the target and cleans up after its own failure, so
    // this branch only logs instead of using fail().
    if (!out.commit()) {
        KM_CRITICAL << "Failed to write file. Step:" << "commit" << "Path:" << fileName()
                    << "Reason:" << out.errorString();
        return false;
    }
    return true;
}

void CFile::setWriteFaultForTesting(bool (*fault)(WriteStep step))
{
    // One pointer for all CFile objects; it stays in force until replaced or set back to null.
    g_FileWriteFault = fault;
}

bool CFile::readFile(std::function<bool()> abort, QByteArray &data, IEncryption &crypter)
{
    QByteArray raw;
    if (!readFile(raw))
        return false;
    // An empty result means the bytes do not form a usable frame, and the whole content then goes
    // to the crypter as bare output. An empty file therefore reaches decrypt() as empty input.
    QByteArray input = unframe(raw);
    if (input.isEmpty())
        input = raw;
    return crypter.decrypt(abort, input, data);
}

bool CFile::writeFile(std::function<bool()> abort, const QByteArray &data, IEncryption &crypter)
{
    QByteArray encrypted;
    // Encryption finishes in memory before the target is touched, so a failed or aborted run
    // leaves the old content. The abort callback is not consulted during the write itself.
    if (!crypter.encrypt(abort, data, encrypted))
        return false;
    return writeFile(encrypted);
}

// ---------------------------------------------------------------------------
// Removing, copying, renaming, linking

void CFile::setChangeFaultForTesting(bool (*fault)(ChangeStep step, const CPath &path))
{
    CFileOps::setChangeFaultForTesting(fault);
}

bool CFile::remove()
{
    // The lock is not taken again when the removal is refused or fails.
    CFSLock::unlock();
    // Cleared after unlock(), which may itself leave an errno that failureReason() would report as
    // the cause of a failed removal.
    errno = 0;
    if (CFileOps::changeRefusedForTesting(CS_Remove, CPath(fileName()))) {
        KM_CRITICAL << qt_error_string(EACCES) << fileName();
        return false;
    }
    if (QFile::remove())
        return true;
    const QString reason = failureReason();
    KM_CRITICAL << reason << fileName();
    return false;
}

bool CFile::remove(const CPath &path)
{
    // A fresh object holds no lock, so the lock-free form behaves the same.
    return CFileOps::remove(path);
}

bool CFile::copy(const CPath &target, bool forceTargetFolder)
{
    // Fails before unlock(), so the lock is still held when the target folder cannot be created.
    if (forceTargetFolder && !forcePath(target.parent()))
        return false;
    CFSLock::unlock();
    errno = 0;
    // QFile copies in the kernel where it can (sendfile), past readData():
    // counted whole here, and not again piece by piece.
    CFileContentWatch::noteRead(this, QFile::size(), "CFile::copy");
    // Where QFile falls back to copying block by block, it reads through readData(); the flag
    // keeps those bytes from being counted a second time. It has to be reset on failure as well,
    // or later reads would go uncounted.
    m_Copying = true;
    const bool copied = QFile::copy(target.absolutePathAndName(false, false));
    m_Copying = false;
    if (copied)
        return true;
    const QString reason = failureReason();
    KM_CRITICAL << reason << fileName() << target;
    return false;
}

bool CFile::copy(const CPath &source, const CPath &target)
{
    // A temporary object gives this form the same read counting and failure logging as the member.
    // The target folder is not created.
    CFile file(source);
    return file.copy(target, false);
}

bool CFile::rename(const CPath &target, bool forceTargetFolder)
{
    if (forceTargetFolder && !forcePath(target.parent()))
        return false;
    CFSLock::unlock();
    errno = 0;
    if (CFileOps::changeRefusedForTesting(CS_Rename, CPath(fileName()))) {
        KM_CRITICAL << qt_error_string(EACCES) << fileName() << target;
        return false;
    }
    if (QFile::rename(target.absolutePathAndName(false, false))) {
        // QFile has taken the new name by now; the lock and information parts still hold the old
        // one. After a failure all three keep the old name.
        init(CPath(fileName()));
        return true;
    }
    const QString reason = failureReason();
    KM_CRITICAL << reason << fileName() << target;
    return false;
}

bool CFile::rename(const CPath &source, const CPath &target)
{
    return CFileOps::rename(source, target);
}

bool CFile::link(const CPath &linkName)
{
    errno = 0;
    if (QFile::link(linkName.absolutePathAndName(false, false)))
        return true;
    const QString reason = failureReason();
    KM_CRITICAL << reason << fileName() << linkName;
    return false;
}

bool CFile::link(const CPath &target, const CPath &linkName)
{
    if (QFile::link(
            target.absolutePathAndName(false, false), linkName.absolutePathAndName(false, false)))
        return true;
    // Without an object there is no errorString() to fall back on, so the text comes from the
    // current error alone.
    const QString reason = getCurrentErrorString();
    KM_CRITICAL << reason << target << linkName;
    return false;
}

bool CFile::forcePath(const CPath &folder)
{
    return CFileOps::forcePath(folder);
}

// ---------------------------------------------------------------------------
// Permissions

QFileDevice::Permissions CFile::permissions() const
{
    // A file with mode 640 read by its owner is 0x6640 in Qt and 0x6040 here. The result can go
    // back into setPermissions(), which fills the user digit from the owner digit.
    return QFile::permissions() & QFileDevice::Permissions(kWithoutUserBits);
}

QFileDevice::Permissions CFile::permissions(const QString &fileName, int mask)
{
    // Unlike the member form, this keeps the user bits when the mask asks for them. Mask bits
    // outside the four permission digits are ignored.
    return QFile::permissions(fileName) & QFileDevice::Permissions(mask & kAllPermissionBits);
}

bool CFile::setPermissions(QFileDevice::Permissions permissions)
{
    // The mirrored set is also what the failure entry shows, so the log may differ from the
    // argument in the user digit.
    const QFileDevice::Permissions written = CFileOps::mirrorOwnerBits(permissions);
    errno = 0;
    if (QFile::setPermissions(written))
        return true;
    const QString reason = failureReason();
    KM_CRITICAL << reason << fileName() << written;
    return false;
}

bool CFile::setPermissions(const CPath &path, QFileDevice::Permissions permissions)
{
    const QFileDevice::Permissions written = CFileOps::mirrorOwnerBits(permissions);
    if (QFile::setPermissions(path.absolutePathAndName(false, false), written))
        return true;
    const QString reason = getCurrentErrorString();
    KM_CRITICAL << reason << path << written;
    return false;
}

QFileDevice::Permissions CFile::defaultFilePermissions()
{
    // After the store is gone at exit, the fallback.
    const CSettings *settings = CKernel::sSettings();
    return permissionsFromSetting(
        settings ? settings->getSettingAsString(CSetting::DEFAULT_FILE_PERMISSIONS) : QString(),
        false);
}

QFileDevice::Permissions CFile::defaultDirPermissions()
{
    const CSettings *settings = CKernel::sSettings();
    return permissionsFromSetting(
        settings ? settings->getSettingAsString(CSetting::DEFAULT_DIR_PERMISSIONS) : QString(),
        true);
}

// Text that does not parse gives the empty set and so the fallback, which also covers the empty
// text passed when there are no settings. "640" is used for a file, but a folder gets 755 because
// 640 is not supported there.
QFileDevice::Permissions CFile::permissionsFromSetting(const QString &text, bool isDir)
{
    const QFileDevice::Permissions configured = permissionsFromString(text);
    if (configured != QFileDevice::Permissions() && permissionsSupported(configured, isDir))
        return configured;
    return isDir ? kFallbackDirPermissions : kFallbackFilePermissions;
}

bool CFile::permissionsSupported(QFileDevice::Permissions permissions, bool isDir)
{
    // With the user digit dropped, 0x6644 and 0x6044 both match octalSet(6, 4, 4). Only exact
    // matches count; nothing is rounded to a near set.
    const int set = int(permissions) & kWithoutUserBits;
    static const int common[] = {
        octalSet(0, 0, 0),
        octalSet(7, 0, 0),
        octalSet(7, 1, 1),
        octalSet(7, 4, 4),
        octalSet(7, 5, 0),
        octalSet(7, 5, 5),
        octalSet(7, 7, 0),
        octalSet(7, 7, 4),
        octalSet(7, 7, 5),
        octalSet(7, 7, 7),
    };
    static const int filesOnly[] = {
        octalSet(4, 0, 0),
        octalSet(4, 4, 0),
        octalSet(4, 4, 4),
        octalSet(6, 0, 0),
        octalSet(6, 4, 0),
        octalSet(6, 4, 4),
        octalSet(6, 6, 0),
        octalSet(6, 6, 4),
        octalSet(6, 6, 6),
        octalSet(7, 6, 0),
        octalSet(7, 6, 4),
        octalSet(7, 6, 6),
    };
    // The digit 3 is write and enter without read: entries can be created in such a folder, but
    // its content cannot be listed.
    static const int foldersOnly[] = {octalSet(7, 3, 3), octalSet(7, 7, 3)};

    for (int accepted : common) {
        if (set == accepted)
            return true;
    }
    if (isDir) {
        for (int accepted : foldersOnly) {
            if (set == accepted)
                return true;
        }
    } else {
        for (int accepted : filesOnly) {
            if (set == accepted)
                return true;
        }
    }
    return false;
}

QFileDevice::Permissions permissionsFromString(const QString &text)
{
    // Exactly three characters: "0644" is refused just like "64".
    if (text.size() != 3)
        return QFileDevice::Permissions();
    int value = 0;
    for (int i = 0; i < 3; ++i) {
        const QChar digit = text.at(i);
        // Compared with the ASCII range, so digits of other scripts are refused, and each accepted
        // value fits its four-bit place.
        if (digit < QLatin1Char('0') || digit > QLatin1Char('7'))
            return QFileDevice::Permissions();
        // Shifts by four, not three, because Qt keeps one hex digit per class. "640" builds up as
        // 0x6, 0x64, 0x640; the step after the loop adds 0x6000, giving 0x6640.
        value = (value << 4) | (digit.unicode() - '0');
    }
    // Owner bits from the user digit.
    value |= (value & 0x700) << 4;
    return QFileDevice::Permissions(value);
}

// ---------------------------------------------------------------------------
// Existence

bool CFile::exists() const
{
    // The forward is needed because the overloads declared in CFile hide QFile's own exists().
    return QFile::exists();
}

bool CFile::exists(const CPath &path)
{
    return CFileOps::exists(path);
}

bool CFile::exists(Qt::CaseSensitivity cs) const
{
    return exists(CPath(fileName()), cs);
}

bool CFile::exists(const CPath &path, Qt::CaseSensitivity cs)
{
    // Caching is off, so the answer reflects the file system at the time of the call.
    return CFileInfo(path, false)
        .exists(cs, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}
