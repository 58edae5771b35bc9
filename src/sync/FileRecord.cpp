/*
 * Turns disk entries and database rows into comparable records, decides whether two of them
 * differ, and wraps the outcome in file-change events. Disk records start without a digest;
 * getFingerprint() finds it in the digest cache or by hashing the file, then keeps it in the data
 * shared by the copies. The comparisons build on one another, from size, permissions, time and
 * fingerprint up to isEqual(), and report through ok whether an answer could be reached.
 */
#include "sync/FileRecord.h"

#include <sys/stat.h>

#include <QDebug>

#include "cryptography/Hash.h"
#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "events/EventHeader.h"
#include "events/EventWrapper.h"
#include "fs/FSVolumeInfo.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/QDateTimeConverter.h"
#include "sync/FileDigestCache.h"

namespace {

// Owner, group and other read, write and execute bits.
constexpr int kFileRecordPermissionMask = 0x7077;

QDateTime fileRecordTimeOf(double msecs)
{
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(msecs), Qt::UTC);
}

// The date-time cut to whole seconds; the epoch's first second is null.
QDateTime fileRecordWholeSeconds(const QDateTime &time)
{
    // A null time counts as 0. 1999 ms is cut to 1000, while 999 ms is cut to 0 and so gives the
    // null date-time.
    const quint64 ms = time.isNull() ? 0 : static_cast<quint64>(time.toUTC().toMSecsSinceEpoch());
    const quint64 whole = ms / 1000 * 1000;
    if (whole == 0)
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(whole), Qt::UTC);
}

QString fileRecordTimeText(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss:zzz"));
}

void fileRecordResetOk(bool *ok)
{
    if (ok)
        *ok = false;
}

void fileRecordSetOk(bool *ok, bool value)
{
    if (ok)
        *ok = value;
}

} // namespace

CFileRecord::CFileRecord()
    : d(new CFileRecordData)
{
}

// m_FingerprintFixed stays at its default of true, so the fingerprint given here is final:
// getFingerprint() returns it even when empty and reads no file.
CFileRecord::CFileRecord(bool isDirectory, const QString &path, const QString &name, double createTime,
    double modifyTime, qint64 fsID, qint64 size, QFlags<CFSInfo::Attribute> attributes,
    QFlags<QFileDevice::Permission> permissions, const QByteArray &fingerprint, const CFSVolumeInfo *volume)
    : d(new CFileRecordData)
{
    d->m_IsDirectory = isDirectory;
    d->m_Path = path;
    d->m_Name = name;
    setCreateTimeDouble(createTime);
    setModifyTimeDouble(modifyTime);
    d->m_FSID = fsID;
    d->m_Size = size;
    d->m_Attributes = attributes;
    d->m_Permissions = mapPermissions(permissions);
    d->m_Fingerprint = fingerprint;
    setVolume(volume);
}

CFileRecord::CFileRecord(CFileInfo &info, const CFSVolumeInfo *volume)
    : d(new CFileRecordData)
{
    setFromDisk(info, volume);
    d->m_Path = info.path();
    d->m_Name = info.fileName();
}

CFileRecord::CFileRecord(CFileInfo &info, const CPath &root, const CFSVolumeInfo *volume)
    : d(new CFileRecordData)
{
    setFromDisk(info, volume);
    const CPath relative = CPath(info.absoluteFilePath()).relativeTo(root, Qt::CaseSensitive);
    d->m_Path = relative.dbPath();
    d->m_Name = relative.dbName();
    d->m_Root = root;
}

// The stat is stored whole because its identity is the key for the digest cache, and
// getFingerprint() uses it to see whether the file changed while it was hashed.
CFileRecord::CFileRecord(const QString &dbPath, const QString &name, const CFileRecordStat &stat,
    const CPath &root, const CFSVolumeInfo *volume, quint32 digestSpaceID)
    : d(new CFileRecordData)
{
    d->m_IsDirectory = stat.isDirectory;
    d->m_Path = dbPath;
    d->m_Name = name;
    // Milliseconds, as the file information gives the modification time;
    // the creation time is never read: both are the last change.
    const double modified = double(stat.modifyNs / 1000000);
    d->m_CreateTime = modified;
    d->m_ModifyTime = modified;
    d->m_FSID = qint64(stat.inode);
    d->m_Size = stat.size;
    // The mode's owner, group and other triplets in the file layer's bits.
    const int bits = int(((stat.mode >> 6) & 7) << 12 | ((stat.mode >> 3) & 7) << 4 | (stat.mode & 7));
    // Mode 0644 gives 6 << 12 | 4 << 4 | 4 = 0x6044 here, and mapPermissions() adds the user bits
    // to make 0x6644.
    d->m_Permissions = mapPermissions(QFileDevice::Permissions(bits));
    // Without this the empty fingerprint would count as final and the file would never be hashed.
    d->m_FingerprintFixed = false;
    d->m_Root = root;
    d->m_Stat = stat;
    d->m_HasStat = true;
    d->m_DigestSpaceID = digestSpaceID;
    setVolume(volume);
}

// A failed lstat leaves stat as it was. A symbolic link to a directory is reported as a
// non-directory, since the mode is the link's own.
bool CFileRecord::statDiskEntry(const QByteArray &encodedPath, CFileRecordStat &stat)
{
    struct stat st;
    if (::lstat(encodedPath.constData(), &st) != 0)
        return false;
    stat.isDirectory = S_ISDIR(st.st_mode);
    stat.device = quint64(st.st_dev);
    stat.inode = quint64(st.st_ino);
    stat.size = qint64(st.st_size);
    // Seconds and nanoseconds are joined in one signed 64-bit number: 1700000000 s and 250000000
    // ns give 1700000000250000000.
    stat.modifyNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stat.changeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    stat.mode = quint32(st.st_mode & 07777);
    return true;
}

// Serves the two CFileInfo constructors, which set path and name themselves. m_HasStat stays
// false, so the digest of such a record comes from hashing the file and is never put in the digest
// cache.
void CFileRecord::setFromDisk(CFileInfo &info, const CFSVolumeInfo *volume)
{
    d->m_IsDirectory = info.isDir();
    // The entry's creation time is never read: both are the last change.
    const QDateTime modified = info.lastModified();
    setCreateTime(modified);
    setModifyTime(modified);
    d->m_FSID = static_cast<qint64>(info.fsID());
    d->m_Size = info.size();
    d->m_Attributes = info.attributes();
    d->m_Permissions = mapPermissions(info.permissions(kFileRecordPermissionMask));
    d->m_FingerprintFixed = false;
    setVolume(volume);
}

// A null or invalid volume leaves both types at 0.
void CFileRecord::setVolume(const CFSVolumeInfo *volume)
{
    if (volume && volume->isValid()) {
        d->m_DriveType = static_cast<quint32>(volume->driveType());
        d->m_FsType = static_cast<quint32>(volume->fsType());
    }
}

// No version row is involved, so modify time and size are passed as 0 and the fingerprint as
// empty. A file row gives the empty record.
CFileRecord CFileRecord::fromDB(const CDBFile &dir, const CFSVolumeInfo *volume)
{
    if (!dir.isDirectory()) {
        kmPrintAssert("dir.isDirectory()", __FILE__, __LINE__, nullptr);
        return CFileRecord();
    }
    return CFileRecord(true, dir.getPath(), dir.getName(), dir.getCreateTimeDouble(), 0, dir.getFSID(), 0,
        dir.getAttributes(), dir.getPermissions(), QByteArray(), volume);
}

// The version supplies size, fingerprint and, through its create time, the record's modify time;
// the rest comes from the file row. Both rows must belong to the same Space and the same file,
// otherwise the empty record is returned.
CFileRecord CFileRecord::fromDB(const CDBFile &file, const CDBVersion &version, const CFSVolumeInfo *volume)
{
    if (file.isDirectory()) {
        kmPrintAssert("!file.isDirectory()", __FILE__, __LINE__, nullptr);
        return CFileRecord();
    }
    if (file.getSpaceID() != version.getSpaceID()) {
        kmPrintAssert("(file.getSpaceID() == version.getSpaceID())", __FILE__, __LINE__, nullptr);
        return CFileRecord();
    }
    if (file.getID() != version.getFileID()) {
        kmPrintAssert("(file.getID() == version.getFileID())", __FILE__, __LINE__, nullptr);
        return CFileRecord();
    }
    return CFileRecord(false, file.getPath(), file.getName(), file.getCreateTimeDouble(),
        version.getCreateTimeDouble(), file.getFSID(), version.getSize(), file.getAttributes(),
        file.getPermissions(), version.getFingerprint(), volume);
}

bool CFileRecord::isEmpty() const
{
    return !d->m_IsDirectory && d->m_Path.isEmpty() && d->m_Name.isEmpty() && d->m_FSID == -1
        && d->m_Size == -1;
}

// The mask drops the incoming user bits and the shift rebuilds them from the owner's: 0x6044 >> 4
// is 0x604, of which 0x600 is kept, giving 0x6644.
QFileDevice::Permissions CFileRecord::mapPermissions(QFileDevice::Permissions p)
{
    const int bits = int(p);
    return QFileDevice::Permissions((bits & kFileRecordPermissionMask) | ((bits >> 4) & 0x700));
}

// ---- time stamps ---------------------------------------------------------------

QDateTime CFileRecord::getCreateTime() const
{
    const CFileRecordData *data = d.constData();
    if (data->m_CreateTimeCache.isNull())
        data->m_CreateTimeCache = fileRecordTimeOf(data->m_CreateTime);
    return data->m_CreateTimeCache;
}

QDateTime CFileRecord::getModifyTime() const
{
    const CFileRecordData *data = d.constData();
    if (data->m_ModifyTimeCache.isNull())
        data->m_ModifyTimeCache = fileRecordTimeOf(data->m_ModifyTime);
    return data->m_ModifyTimeCache;
}

// Writes both forms together so that the cached date-time belongs to the number. The non-const
// access detaches first, so other copies keep their old time.
void CFileRecord::setCreateTime(const QDateTime &time)
{
    d->m_CreateTimeCache = time.toUTC();
    d->m_CreateTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CFileRecord::setModifyTime(const QDateTime &time)
{
    d->m_ModifyTimeCache = time.toUTC();
    d->m_ModifyTime = CQDateTimeConverter::convertQDateTimeToDouble(time);
}

void CFileRecord::setCreateTimeDouble(double msecs)
{
    // Reading through constData() lets an equal value return without detaching the shared data or
    // dropping a usable cache.
    if (msecs == d.constData()->m_CreateTime)
        return;
    d->m_CreateTime = msecs;
    d->m_CreateTimeCache = QDateTime();
}

void CFileRecord::setModifyTimeDouble(double msecs)
{
    if (msecs == d.constData()->m_ModifyTime)
        return;
    d->m_ModifyTime = msecs;
    d->m_ModifyTimeCache = QDateTime();
}

// ---- fingerprint -----------------------------------------------------------------

CPath CFileRecord::fullPath() const
{
    CPath path = d->m_Root;
    path.append(CPath(d->m_Path));
    path.append(CPath(d->m_Name));
    return path;
}

// Tries the cheapest source first: the fingerprint already held, then the digest cache, then
// reading the file. proceed matters in the last case alone. A failure stores nothing, which is
// what lets a later call try again.
QByteArray CFileRecord::getFingerprint(bool *ok, const std::function<bool()> &proceed) const
{
    const CFileRecordData *data = d.constData();
    if (data->m_FingerprintFixed || data->m_IsDirectory || !data->m_Fingerprint.isEmpty()) {
        fileRecordSetOk(ok, true);
        return data->m_Fingerprint;
    }
    QByteArray digest;
    // Without an lstat there is no identity to look up, and Space 0 means no cache; in both cases
    // digests stays null and its two uses below are skipped.
    CFileDigestCache *digests = data->m_HasStat && data->m_DigestSpaceID != 0 ? CFileDigestCache::instance() : nullptr;
    if (digests && digests->lookup(data->m_DigestSpaceID, data->m_Stat, digest)) {
        data->m_Fingerprint = digest;
        fileRecordSetOk(ok, true);
        return digest;
    }
    const CPath path = fullPath();
    if (!CHash::hashFile(path, digest, proceed)) {
        fileRecordSetOk(ok, false);
        KM_CRITICAL << "Failed to hash file:" << path.absolutePathAndName(false, false);
        return QByteArray();
    }
    // Seen by every copy of this record.
    data->m_Fingerprint = digest;
    // Remembered only when the file is still the one that was listed: a
    // write while it was read would tie the listed identity to new content.
    CFileRecordStat now;
    // This second lstat has to come after the hash. If the size grew from 100 to 120 meanwhile,
    // the identities differ and the digest stays with this record and its copies.
    if (digests && statDiskEntry(path.toEncodedPathAndName(), now) && now.sameIdentity(data->m_Stat))
        digests->store(data->m_DigestSpaceID, data->m_Stat, digest);
    fileRecordSetOk(ok, true);
    return digest;
}

void CFileRecord::setFingerprintFixed(bool fixed)
{
    d->m_FingerprintFixed = fixed;
}

// ---- comparisons -----------------------------------------------------------------

bool CFileRecord::isEqualSize(const CFileRecord &a, const CFileRecord &b, bool *ok)
{
    fileRecordResetOk(ok);
    if (a.isDirectory() || b.isDirectory()) {
        fileRecordSetOk(ok, true);
        return false;
    }
    // A negative size, such as the default -1, is unknown and gives false with ok false. Two sizes
    // of 0 are equal.
    if (a.getSize() >= 0 && b.getSize() >= 0) {
        fileRecordSetOk(ok, true);
        return a.getSize() == b.getSize();
    }
    kmPrintAssert("*ok", __FILE__, __LINE__, nullptr);
    return false;
}

// XOR leaves the bits that differ and the mask drops the user bits: 0x6644 against 0x6044 gives
// 0x0600, masked to 0, so they are equal.
bool CFileRecord::isEqualPermissions(const CFileRecord &a, const CFileRecord &b)
{
    return ((int(a.getPermissions()) ^ int(b.getPermissions())) & kFileRecordPermissionMask) == 0;
}

bool CFileRecord::isEqualTimeStamp(const CFileRecord &a, const CFileRecord &b, bool createTime, bool *ok)
{
    fileRecordResetOk(ok);
    const QDateTime ta = createTime ? a.getCreateTime() : a.getModifyTime();
    const QDateTime tb = createTime ? b.getCreateTime() : b.getModifyTime();
    // Checked before cutting, because afterwards an invalid time and one in the epoch's first
    // second would both be null and look equal.
    if (!ta.isValid() || !tb.isValid()) {
        kmPrintAssert("*ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    fileRecordSetOk(ok, true);
    return fileRecordWholeSeconds(ta) == fileRecordWholeSeconds(tb);
}

// May hash both files. a is fetched first, and when that fails b is not read.
bool CFileRecord::isEqualFingerprint(const CFileRecord &a, const CFileRecord &b, bool *ok)
{
    fileRecordResetOk(ok);
    if (a.isDirectory() || b.isDirectory()) {
        fileRecordSetOk(ok, true);
        return false;
    }
    bool fetched = false;
    const QByteArray f1 = a.getFingerprint(&fetched);
    fileRecordSetOk(ok, fetched);
    // An empty fingerprint fetched without error, as from a row that holds none, leaves ok true
    // and still counts as different.
    if (!fetched || f1.isEmpty()) {
        kmPrintAssert("(*ok) && !f1.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QByteArray f2 = b.getFingerprint(&fetched);
    fileRecordSetOk(ok, fetched);
    if (!fetched || f2.isEmpty()) {
        kmPrintAssert("(*ok) && !f2.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    return f1 == f2;
}

bool CFileRecord::isEqualContent(const CFileRecord &a, const CFileRecord &b, bool *ok)
{
    fileRecordResetOk(ok);
    // Unlike in isEqualSize() and isEqualFingerprint(), a directory is a failure here: ok stays
    // false.
    if (a.isDirectory() || b.isDirectory()) {
        kmPrintAssert("*ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    fileRecordSetOk(ok, true);
    // Sizes come first because the fingerprint may mean reading the files. An unknown size ends
    // here with ok false.
    if (!isEqualSize(a, b, ok))
        return false;
    return isEqualFingerprint(a, b, ok);
}

// Check ok before the result: the comparison is negated, so a file that cannot be hashed gives
// true with ok false. Two directories are never modified.
bool CFileRecord::isModified(const CFileRecord &a, const CFileRecord &b, bool content, bool *ok)
{
    fileRecordResetOk(ok);
    if (a.isDirectory() != b.isDirectory()) {
        kmPrintAssert("*ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    fileRecordSetOk(ok, true);
    if (a.isDirectory())
        return false;
    // Whole seconds cannot tell two writes of one second apart (two members
    // saving at once, a save right after a download): a time stamp equal to
    // the second proves nothing, the size and, with content, the
    // fingerprint decide. A changed time alone is no change either. The
    // content is hashed only when the sizes are equal.
    return content ? !isEqualContent(a, b, ok) : !isEqualSize(a, b, ok);
}

// The tests run from cheap to costly, so a file is hashed when FSID, permissions, modify time and
// size already agree. The create time plays no part.
bool CFileRecord::isIdentic(const CFileRecord &a, const CFileRecord &b, bool content, bool *ok)
{
    fileRecordResetOk(ok);
    if (a.isDirectory() != b.isDirectory()) {
        kmPrintAssert("*ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    fileRecordSetOk(ok, true);
    if (a.getFSID() != b.getFSID() || !isEqualPermissions(a, b))
        return false;
    // FSID and permissions settle it for directories; a record from a directory row holds 0 for
    // modify time and size, so comparing those would report a difference.
    if (a.isDirectory())
        return true;
    if (!isEqualTimeStamp(a, b, false, ok))
        return false;
    return content ? isEqualContent(a, b, ok) : isEqualSize(a, b, ok);
}

bool CFileRecord::isEqual(const CFileRecord &a, const CFileRecord &b, bool content, bool *ok)
{
    fileRecordResetOk(ok);
    if (a.isDirectory() != b.isDirectory()) {
        kmPrintAssert("*ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    fileRecordSetOk(ok, true);
    if (a.getName() != b.getName() || a.getPath() != b.getPath())
        return false;
    return isIdentic(a, b, content, ok);
}

// ---- file-change events --------------------------------------------------------

namespace {

// The header works on the local event through its pointer, so the event is returned with Space and
// origin filled in; the builders below add the body.
CEvent fileRecordNewEvent(CEventType::EventType type, quint32 spaceID)
{
    CEvent event(type);
    CEventHeader header(&event);
    header.initHeader(spaceID);
    header.setEventOrigin(CEventType::EO_Internal);
    return event;
}

} // namespace

CEvent CFileRecord::generateFSFileCreated(quint32 spaceID, const CFileRecord &record, bool force)
{
    CEvent event = fileRecordNewEvent(CEventType::ET_FS_FileCreated, spaceID);
    CFSFileCreatedEvent view(&event);
    view.setIsDirectory(record.isDirectory());
    view.setPath(record.getPath());
    view.setName(record.getName());
    view.setCreatedTime(record.getCreateTime());
    view.setFSID(record.getFSID());
    view.setModifiedTime(record.getModifyTime());
    view.setSize(record.getSize());
    // A directory never carries force.
    view.setForce(force && !record.isDirectory());
    return event;
}

// The database record contributes the old FSID alone; the rest comes from the disk record. A file
// whose FSID went from 812 to 977 is sent with FSID 812 and new FSID 977.
CEvent CFileRecord::generateFSFileModified(
    quint32 spaceID, const QPair<CFileRecord, CFileRecord> &pair, bool force)
{
    CEvent event = fileRecordNewEvent(CEventType::ET_FS_FileModified, spaceID);
    CFSFileModifiedEvent view(&event);
    view.setIsDirectory(pair.first.isDirectory());
    view.setPath(pair.first.getPath());
    view.setName(pair.first.getName());
    view.setCreatedTime(pair.first.getCreateTime());
    view.setFSID(pair.second.getFSID());
    view.setNewFSID(pair.first.getFSID());
    view.setModifiedTime(pair.first.getModifyTime());
    view.setSize(pair.first.getSize());
    view.setForce(force && !pair.first.isDirectory());
    return event;
}

// The old place comes from pair.second and the new one from pair.first: a move of "x.txt" in "/a/"
// to "y.txt" in "/b/" has path "/a/", new path "/b/", name "x.txt" and new name "y.txt". Times and
// size are the disk record's.
CEvent CFileRecord::generateFSFileMoved(
    quint32 spaceID, const QPair<CFileRecord, CFileRecord> &pair, bool force)
{
    CEvent event = fileRecordNewEvent(CEventType::ET_FS_FileMoved, spaceID);
    CFSFileMovedEvent view(&event);
    view.setIsDirectory(pair.first.isDirectory());
    view.setPath(pair.second.getPath());
    view.setNewPath(pair.first.getPath());
    view.setName(pair.second.getName());
    view.setNewName(pair.first.getName());
    view.setFSID(pair.second.getFSID());
    view.setNewFSID(pair.first.getFSID());
    view.setCreatedTime(pair.first.getCreateTime());
    view.setModifiedTime(pair.first.getModifyTime());
    view.setSize(pair.first.getSize());
    view.setForce(force && !pair.first.isDirectory());
    return event;
}

// Carries what identifies the entry, without times, size or force.
CEvent CFileRecord::generateFSFileDeleted(quint32 spaceID, const CFileRecord &record)
{
    CEvent event = fileRecordNewEvent(CEventType::ET_FS_FileDeleted, spaceID);
    CFSFileDeletedEvent view(&event);
    view.setIsDirectory(record.isDirectory());
    view.setPath(record.getPath());
    view.setName(record.getName());
    view.setFSID(record.getFSID());
    return event;
}

// ---- text ------------------------------------------------------------------------

QString CFileRecord::toString() const
{
    // Masking leaves out the user bits; the number is printed in decimal, so 0x6044 appears as
    // 24644.
    const int permissions = int(getPermissions()) & kFileRecordPermissionMask;
    if (isDirectory()) {
        return QStringLiteral("[DIR] Path: %1 Name: %2 FSID: %3 CT: %4 MT: %5 A: %6 P: %7")
            .arg(getPath(), getName())
            .arg(getFSID())
            .arg(fileRecordTimeText(getCreateTime()), fileRecordTimeText(getModifyTime()))
            .arg(int(getAttributes()))
            .arg(permissions);
    }
    QString text = QStringLiteral("[FILE] Path: %1 Name: %2 FSID: %3 CT: %4 MT: %5 Size: %6 A: %7 P: %8")
                       .arg(getPath(), getName())
                       .arg(getFSID())
                       .arg(fileRecordTimeText(getCreateTime()), fileRecordTimeText(getModifyTime()))
                       .arg(getSize())
                       .arg(int(getAttributes()))
                       .arg(permissions);
    // For a disk record this may read the whole file, so printing one can be slow. When hashing
    // fails the text ends without the hash.
    const QByteArray fingerprint = getFingerprint();
    if (!fingerprint.isEmpty())
        text += QStringLiteral(" Hash: %1").arg(QString::fromLatin1(fingerprint.toHex()));
    return text;
}

QDebug operator<<(QDebug stream, const CFileRecord &record)
{
    QDebugStateSaver saver(stream);
    stream.nospace().noquote() << record.toString();
    return stream;
}

// The records follow one another without a separator, and disk files among them may be hashed, as
// in toString().
QDebug operator<<(QDebug stream, const QList<CFileRecord> &records)
{
    QDebugStateSaver saver(stream);
    stream.nospace().noquote();
    for (const CFileRecord &record : records)
        stream << record.toString();
    return stream;
}
