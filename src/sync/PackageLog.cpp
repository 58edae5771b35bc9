/*
 * Keeps the log file that protects one package while an entry is added to it. openPackageLog()
 * loads the header into the public members, and writeHeader() writes the members back, with sync()
 * needed to get them onto the disk; the copy of the package itself is not written here. Two
 * private flags track what is known of the backup flag on disk: writeHeader() notes a clear one,
 * sync() makes that knowledge durable, and forgetDiskState() drops it whenever the file is opened,
 * closed or fails. lastAccessTime decides when the file may go, with 0 meaning that there is
 * nothing to remove.
 */
#include "sync/PackageLog.h"

#include <cstdlib>

#include <unistd.h>

#include "fs/Dir.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/PathComponentCheck.h"
#include "sync/ArchiveManager.h"

namespace {

// The resource ID ends at 24 + 32 = 56, exactly the header's length, so it is part of the header
// buffer. The batch mark, bytes 64 to 95, lies behind it and is read and written separately.
const int kPackageLogResourceIDOffset = 24;
const int kPackageLogResourceIDLength = 32;
const int kPackageLogBatchMarkOffset = 64;
const int kPackageLogBatchMarkLength = 32;

} // namespace

CPackageLogHeader::CPackageLogHeader()
    : m_Buffer(kHeaderLength, '\0')
{
}

// Also gives 0 for a range outside the buffer or longer than 8 bytes, so a caller cannot tell that
// from a stored 0.
quint64 CPackageLogHeader::getValue(int position, int length) const
{
    if (length <= 0 || position < 0 || position + length > m_Buffer.size() || length > 8)
        return 0;
    quint64 value = 0;
    // Goes from the highest byte down: 80 00 (hex) gives 0, then 0x80 = 128. The cast to quint8
    // keeps a byte of 0x80 or more from being sign-extended over the higher bits.
    for (int i = length - 1; i >= 0; --i)
        value = (value << 8) | quint8(m_Buffer.at(position + i));
    return value;
}

void CPackageLogHeader::setValue(int position, int length, quint64 value)
{
    if (length <= 0 || position < 0 || position + length > m_Buffer.size() || length > 8)
        return;
    // 56 stored in two bytes becomes 38 00 (hex); bits that do not fit the length are dropped.
    for (int i = 0; i < length; ++i) {
        m_Buffer[position + i] = char(value & 0xFF);
        value >>= 8;
    }
}

CPackageLog::CPackageLog() = default;

CPackageLog::~CPackageLog()
{
    file.close();
}

CPath CPackageLog::logPath(const QByteArray &spaceGlobalID)
{
    CArchiveManager *archive = CArchiveManager::instance();
    if (!archive || !CPathComponentCheck::isPathID(spaceGlobalID))
        return CPath();
    return archive->getVersionCacheFolder()
        .append(CPath(QString::fromLatin1(spaceGlobalID.toUpper())))
        .append(CPath(QStringLiteral("package-log")));
}

void CPackageLog::updateLastAccessTime()
{
    lastAccessTime = CClock::instance()->currentMSecsSinceEpoch();
}

bool CPackageLog::openPackageLog(const QByteArray &spaceGlobalID)
{
    updateLastAccessTime();
    // An open file is kept whatever ID is passed, so one object must serve one Space.
    if (file.isOpen())
        return true;
    const CPath logFile = logPath(spaceGlobalID);
    if (logFile.isEmpty()) {
        KM_CRITICAL << "Failed to open file" << spaceGlobalID;
        return false;
    }
    const CPath folder = logFile.parent();
    CDir dir(folder);
    if (!dir.exists(Qt::CaseSensitive) && !CDir().mkpath(folder)) {
        KM_CRITICAL << "Failed to open file" << folder;
        return false;
    }
    forgetDiskState();
    path = logFile;
    file.setFileName(path);
    if (!file.open(QIODevice::ReadWrite)) {
        KM_CRITICAL << "Failed to open file" << file.errorString() << path;
        return false;
    }
    CPackageLogHeader header;
    batchMark.clear();
    const QByteArray read = file.read(kPackageLogBatchMarkOffset + kPackageLogBatchMarkLength);
    // Too short for a header, as a newly made file is: opening still succeeds, but nothing is read
    // into the members.
    if (read.size() < CPackageLogHeader::kHeaderLength)
        return true;
    header.bytes() = read.left(CPackageLogHeader::kHeaderLength);
    if (quint32(header.getValue(0, 4)) != CPackageLogHeader::kMagic)
        return true;
    const QByteArray id = read.mid(kPackageLogResourceIDOffset, kPackageLogResourceIDLength);
    // An ID that may not name a file counts as naming no package.
    resourceID = (id.contains('\0') || !CPathComponentCheck::isPathID(id)) ? QByteArray() : id;
    const QByteArray mark = read.mid(kPackageLogBatchMarkOffset, kPackageLogBatchMarkLength);
    // A file that ends before byte 96 gives a short mark, and batchMark stays empty.
    if (mark.size() == kPackageLogBatchMarkLength && !mark.contains('\0'))
        batchMark = mark;
    dataOffset = qint32(header.getValue(4, 2));
    packageSize = qint64(header.getValue(16, 8));
    // The flag counts only when the whole copy fits into the file: offset 128 and length 1000 need
    // at least 1128 bytes. A cut-off copy is thus never taken for a complete one.
    containsBackup = header.getValue(8, 1) != 0 && packageSize >= 0 && dataOffset >= CPackageLogHeader::kHeaderLength
        && file.size() >= qint64(dataOffset) + packageSize;
    return true;
}

CPackageLogHeader CPackageLog::makeHeader() const
{
    CPackageLogHeader header;
    header.setValue(0, 4, CPackageLogHeader::kMagic);
    header.setValue(4, 2, quint64(dataOffset));
    header.setValue(6, 2, CPackageLogHeader::kHeaderLength);
    header.setValue(8, 1, containsBackup ? 1 : 0);
    header.setValue(16, 8, quint64(packageSize));
    if (resourceID.size() == kPackageLogResourceIDLength)
        header.bytes().replace(kPackageLogResourceIDOffset, kPackageLogResourceIDLength, resourceID);
    return header;
}

bool CPackageLog::writeHeader()
{
    updateLastAccessTime();
    // 0 stands for an offset not set yet; a value below 56 would let the copy overlap the header.
    if (dataOffset == 0)
        dataOffset = kDefaultDataOffset;
    if (dataOffset < CPackageLogHeader::kHeaderLength)
        dataOffset = CPackageLogHeader::kHeaderLength;
    const CPackageLogHeader header = makeHeader();
    QByteArray bytes = header.bytes();
    // A copy that starts before the mark's place leaves no room for it; a
    // file of the header alone has no mark to clear.
    if (dataOffset >= kPackageLogBatchMarkOffset + kPackageLogBatchMarkLength
        && (batchMark.size() == kPackageLogBatchMarkLength || file.size() > CPackageLogHeader::kHeaderLength)) {
        // Fills bytes 56 to 63 so that the mark starts at 64; without a mark, zeros overwrite an
        // earlier one.
        bytes.append(kPackageLogBatchMarkOffset - bytes.size(), '\0');
        if (batchMark.size() == kPackageLogBatchMarkLength)
            bytes.append(batchMark);
        else
            bytes.append(kPackageLogBatchMarkLength, '\0');
    }
    // Left-overs up to 2 MiB are kept and longer ones cut: a package of 1000 bytes allows 2097280
    // bytes, one of 5000000 allows 5000128.
    const qint64 longest = kDefaultDataOffset + qMax(packageSize, kKeptCopyLength);
    bool written = file.isOpen();
    if (written && file.size() > longest)
        written = file.resize(longest);
    written = written && file.seek(0);
    written = written && file.write(bytes) == bytes.size();
    written = written && file.flush();
    if (!written) {
        KM_CRITICAL << "Failed to write header" << file.errorString() << path;
        // After a failed write the disk may hold the old or the new header, so the flag counts as
        // set again.
        forgetDiskState();
        return false;
    }
    // A set flag ends the durable knowledge at once, since the system may write it out before any
    // sync; a clear flag counts only after sync().
    m_LastHeaderClear = !containsBackup;
    if (containsBackup)
        m_FlagDurablyClear = false;
    return true;
}

bool CPackageLog::sync()
{
    // flush() only hands the bytes to the system; fdatasync() waits until they are on the disk.
    if (!file.isOpen() || !file.flush() || ::fdatasync(file.handle()) != 0) {
        KM_CRITICAL << "Failed to write header" << file.errorString() << path;
        forgetDiskState();
        return false;
    }
    if (m_LastHeaderClear)
        m_FlagDurablyClear = true;
    return true;
}

void CPackageLog::forgetDiskState()
{
    m_LastHeaderClear = false;
    m_FlagDurablyClear = false;
}

void CPackageLog::closePackageLog()
{
    updateLastAccessTime();
    forgetDiskState();
    if (file.isOpen())
        file.close();
}

void CPackageLog::removePackageLog()
{
    // 0 means never opened or already removed. Closing sets the time, so a closed log can still be
    // removed.
    if (lastAccessTime == 0)
        return;
    forgetDiskState();
    file.close();
    if (!path.isEmpty() && QFile::exists(path.absolutePathAndName())) {
        if (!QFile::remove(path.absolutePathAndName()))
            KM_WARNING << "Failed to remove packageLog file" << path;
    }
    containsBackup = false;
    packageSize = 0;
    resourceID.clear();
    batchMark.clear();
    lastAccessTime = 0;
}

bool CPackageLog::removable(const QByteArray &id) const
{
    if ((!resourceID.isEmpty() && resourceID == id) || lastAccessTime == 0)
        return false;
    // The absolute difference lets a log expire even when the clock was set back. Exactly 600000
    // ms is not enough, 600001 is.
    return std::llabs(CClock::instance()->currentMSecsSinceEpoch() - lastAccessTime) > kIdleMSecs;
}
