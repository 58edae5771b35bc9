/*
 * Describes the mounted file system behind a path. A path is first reduced to a mount point,
 * either by climbing folders while the device number stays the same or by taking it from a
 * mount-table entry. refresh() then runs stat, statfs and statvfs on that point and stores sizes,
 * flags and serial number, and mapType() turns the statfs number and the mount-table type into
 * kind, drive and name. The stat calls and the table's location come from
 * CFSVolumeSystem::instance(), so an installed test object redirects them for the whole process.
 * Results live in implicitly shared data, so refreshing one object leaves its copies as they were.
 */
#include "fs/FSVolumeInfo.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <QDebug>
#include <QFile>
#include <QSharedData>

#include "fs/Dir.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/EnumToString.h"
#include "misc/Path.h"

// Shared by copies of a CFSVolumeInfo until one is changed: a non-const access through the
// QSharedDataPointer detaches first. Merely reaching it from a non-const method therefore already
// makes a private copy if the data is shared.
class CFSVolumeInfoData : public QSharedData
{
public:
    // Everything but the root path and the mount type.
    void resetValues()
    {
        // The root path and mount type are left alone because refresh() calls this first and then
        // needs both to read the values again.
        m_DriveType = CFSVolumeInfo::UnknownDrive;
        m_FsType = CFSVolumeInfo::UNKNOWN;
        // -1 marks an unknown size and keeps it apart from 0, which is a real answer for a full
        // volume's free size.
        m_Size = -1;
        m_FreeSize = -1;
        m_SerialNumber = 0;
        m_VolumeName.clear();
        m_FileSystemName.clear();
        m_ReadOnly = false;
    }

    // The total and free size of a statvfs answer.
    void setSizes(const struct statvfs &info);

    CFSVolumeInfo::DriveType m_DriveType = CFSVolumeInfo::UnknownDrive;
    CFSVolumeInfo::FsType m_FsType = CFSVolumeInfo::UNKNOWN;
    qint64 m_Size = -1;
    qint64 m_FreeSize = -1;
    quint32 m_SerialNumber = 0;
    QString m_VolumeName;
    QString m_FileSystemName;
    CPath m_RootPath;
    bool m_ReadOnly = false;
    // Set only when built from a mount-table entry.
    QString m_MountType;
};

namespace {
// Not owned: nothing here deletes the installed object. It must outlive every call that may still
// be using the pointer, since instance() hands it out without any lock.
std::atomic<CFSVolumeSystem *> s_TestSystem {nullptr};

// statfs type numbers of Linux file systems.
constexpr quint32 kMagicFuse = 0x65735546;
constexpr quint32 kMagicZfs = 0x2FC12FC1;
constexpr quint32 kMagicOverlay = 0x794C7630;

struct CMagicType
{
    quint32 magic;
    CFSVolumeInfo::FsType fsType;
    CFSVolumeInfo::DriveType driveType;
    const char *name;
};

// Searched from the top by mapType(). The numbers are distinct, so the order of rows does not
// matter, and two numbers may share one type, as the SMB rows do.
const CMagicType kMagicTypes[] = {
    {0x4D44, CFSVolumeInfo::FAT, CFSVolumeInfo::FixedDrive, "FAT"},
    {0x517B, CFSVolumeInfo::SMB, CFSVolumeInfo::NetworkDrive, "SMB / CIFS"},
    {0x6969, CFSVolumeInfo::NFS, CFSVolumeInfo::NetworkDrive, "NFS"},
    {0x9660, CFSVolumeInfo::CDFS, CFSVolumeInfo::OpticalDiskDrive, "CDFS"},
    {0xEF53, CFSVolumeInfo::EXT, CFSVolumeInfo::FixedDrive, "EXT"},
    {0xF15F, CFSVolumeInfo::EncFS, CFSVolumeInfo::FixedDrive, "EncFS"},
    {0x11954, CFSVolumeInfo::UFS, CFSVolumeInfo::FixedDrive, "UFS"},
    {0x3153464A, CFSVolumeInfo::JFS, CFSVolumeInfo::FixedDrive, "JFS"},
    {0x52654973, CFSVolumeInfo::REISERFS, CFSVolumeInfo::FixedDrive, "ReiserFS"},
    {0x5346414F, CFSVolumeInfo::AFS, CFSVolumeInfo::NetworkDrive, "AFS"},
    {0x5346544E, CFSVolumeInfo::NTFS, CFSVolumeInfo::FixedDrive, "NTFS"},
    {0x58465342, CFSVolumeInfo::XFS, CFSVolumeInfo::FixedDrive, "XFS"},
    {0x9123683E, CFSVolumeInfo::BTRFS, CFSVolumeInfo::FixedDrive, "BTRFS"},
    {0xF995E849, CFSVolumeInfo::HPFS, CFSVolumeInfo::FixedDrive, "HPFS"},
    {0xFF534D42, CFSVolumeInfo::SMB, CFSVolumeInfo::NetworkDrive, "SMB / CIFS"},
};

// Known only with the extended support.
const CMagicType kExtendedMagicTypes[] = {
    {kMagicZfs, CFSVolumeInfo::ZFS, CFSVolumeInfo::FixedDrive, "ZFS"},
    {kMagicOverlay, CFSVolumeInfo::HFS, CFSVolumeInfo::FixedDrive, "HFS"},
};

// One mount-table line. A longer line keeps its device, mount point and
// type; only the end of its options is lost.
constexpr int kMountLineBuffer = 16 * 1024;

// The bytes a block count stands for. Linux reports statvfs counts in
// fragment units (f_frsize); the preferred I/O size (st_blksize, f_bsize)
// differs from it on NFS, CIFS and FUSE volumes.
qint64 bytesOf(fsblkcnt_t blocks, const struct statvfs &info)
{
    // Falls back to f_bsize when no fragment size is given. With f_frsize 4096, f_bsize 1048576
    // and 1000 blocks the result is 4096000 bytes; multiplying by f_bsize would give 256 times too
    // much.
    const quint64 unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    return qint64(quint64(blocks) * unit);
}

// Reads errno, so call it right after the failed call, before another library call can overwrite
// the value.
QString currentErrorText()
{
    return qt_error_string(errno);
}

// The mount type of `root` from the table: the last entry for it wins, as
// a later mount covers an earlier one at the same point.
QString mountTypeOf(const CPath &root)
{
    // With "/mnt" listed first as "ext4" and later as "fuse.sshfs" the result is "fuse.sshfs". It
    // stays empty when no entry matches; mapType() can then still go by the statfs number, but
    // cannot tell one FUSE file system from another.
    QString type;
    const QList<MntEntry> entries = getMountEntries();
    for (const MntEntry &entry : entries) {
        if (!entry.fsName.isEmpty() && !entry.dir.isEmpty() && CPath(entry.dir) == root)
            type = entry.type;
    }
    return type;
}
} // namespace

// Leaves both sizes untouched when no block count is reported, so callers must set them to -1
// beforehand, as refresh() and refreshSizes() do.
void CFSVolumeInfoData::setSizes(const struct statvfs &info)
{
    // All ones: the file system does not report a block count.
    if (info.f_blocks == fsblkcnt_t(-1))
        return;
    m_Size = bytesOf(info.f_blocks, info);
    // f_bavail leaves out the blocks reserved for privileged users, so the total minus this value
    // can be more than the files really occupy.
    m_FreeSize = bytesOf(info.f_bavail, info);
}

// ---------------------------------------------------------------------------
// CFSVolumeSystem

CFSVolumeSystem *CFSVolumeSystem::instance()
{
    static CFSVolumeSystem realSystem;
    // The acquire load pairs with the exchange in setInstanceForTesting(), so a thread that sees
    // the test object also sees it fully constructed.
    CFSVolumeSystem *system = s_TestSystem.load(std::memory_order_acquire);
    return system ? system : &realSystem;
}

CFSVolumeSystem *CFSVolumeSystem::setInstanceForTesting(CFSVolumeSystem *system)
{
    return s_TestSystem.exchange(system, std::memory_order_acq_rel);
}

QByteArray CFSVolumeSystem::mountTablePath() const
{
    return QByteArrayLiteral("/etc/mtab");
}

int CFSVolumeSystem::statPath(const QByteArray &path, struct stat *out) const
{
    return ::stat(path.constData(), out);
}

int CFSVolumeSystem::statfsPath(const QByteArray &path, struct statfs *out) const
{
    return ::statfs(path.constData(), out);
}

int CFSVolumeSystem::statvfsPath(const QByteArray &path, struct statvfs *out) const
{
    return ::statvfs(path.constData(), out);
}

// ---------------------------------------------------------------------------
// Construction

CFSVolumeInfo::CFSVolumeInfo()
    : d(new CFSVolumeInfoData)
{
}

CFSVolumeInfo::CFSVolumeInfo(const CPath &path, bool isRootPath)
    : d(new CFSVolumeInfoData)
{
    setRootPath(path, isRootPath);
}

// Takes the entry's folder as the root without climbing. getRootPathByPath() starts at the parent
// folder and would return the volume above the mount point.
CFSVolumeInfo::CFSVolumeInfo(const MntEntry &entry)
    : d(new CFSVolumeInfoData)
{
    d->m_RootPath = CPath(entry.dir);
    d->m_MountType = entry.type;
    refresh();
}

// Copying and destruction are defaulted here rather than in the header because the
// QSharedDataPointer needs the complete CFSVolumeInfoData for them.
CFSVolumeInfo::CFSVolumeInfo(const CFSVolumeInfo &other) = default;

CFSVolumeInfo &CFSVolumeInfo::operator=(const CFSVolumeInfo &other) = default;

CFSVolumeInfo::~CFSVolumeInfo() = default;

CFSVolumeInfo CFSVolumeInfo::getVolumeInfoByPath(const CPath &path, bool isRootPath)
{
    return CFSVolumeInfo(path, isRootPath);
}

CFSVolumeInfo CFSVolumeInfo::getVolumeInfoByMountEntry(const MntEntry &entry)
{
    return CFSVolumeInfo(entry);
}

QList<CFSVolumeInfo> CFSVolumeInfo::getVolumeInfos()
{
    QList<CFSVolumeInfo> result;
    const QList<MntEntry> entries = getMountEntries();
    for (const MntEntry &entry : entries) {
        // Entries whose stat calls fail are still added, with a root path and default values, so
        // callers should expect sizes of -1. Repeated mounts on one folder give one item each.
        // Every item costs three stat calls, which can block on a network volume that does not
        // answer.
        if (!entry.fsName.isEmpty() && !entry.dir.isEmpty())
            result.append(CFSVolumeInfo(entry));
    }
    return result;
}

// For "/home/u/Space/a.txt" with "/home" as its own volume, the climb starts at "/home/u/Space",
// accepts "/home/u" and "/home", then meets another device number at "/" and returns "/home". If
// "/" has the same device, it is accepted too and ends the loop.
CPath CFSVolumeInfo::getRootPathByPath(const CPath &path)
{
    // An empty path would name the current folder.
    if (path.isEmpty())
        return CPath();
    CDir dir(path.parent());
    if (!dir.exists())
        return CPath();
    if (dir.isRoot())
        return CPath(dir.absolutePath());

    CFSVolumeSystem *system = CFSVolumeSystem::instance();
    struct stat info;
    if (system->statPath(QFile::encodeName(dir.absolutePath()), &info) != 0)
        return CPath();
    const dev_t device = info.st_dev;
    ino_t inode = info.st_ino;

    // A second object does the climbing, so that `dir` stays the highest folder already confirmed
    // to be on the starting device when the loop breaks off.
    CDir up(dir);
    while (up.exists() && !up.isRoot() && up.cdUp()) {
        if (system->statPath(QFile::encodeName(up.absolutePath()), &info) != 0) {
            KM_CRITICAL << currentErrorText() << up.absolutePath();
            // An unreadable ancestor gives no answer at all, since the folder reached so far need
            // not be the mount point.
            return CPath();
        }
        // A different device is another volume; the same inode means the
        // climb made no progress.
        if (info.st_dev != device || info.st_ino == inode)
            break;
        inode = info.st_ino;
        dir = up;
    }
    return CPath(dir.absolutePath());
}

// Also the default argument of mapType() and readMntType(), evaluated on each such call, so the
// setting is asked for again at every refresh(). Passing the flag explicitly avoids the settings
// store.
bool CFSVolumeInfo::extendedFsSupport()
{
    // After the store is gone at exit, the table's default.
    const CSettings *settings = CKernel::sSettings();
    return settings && settings->getSettingAsBool(CSetting::ENABLE_EXTENDED_FS_SUPPORT);
}

// ---------------------------------------------------------------------------
// Reading

void CFSVolumeInfo::setRootPath(const CPath &path, bool isRootPath)
{
    if (path == d->m_RootPath)
        return;
    // With isRootPath the path is taken as given, without checking that it is a mount point; for
    // any other folder mountTypeOf() finds no entry. A failed climb gives an empty root path,
    // after which refresh() leaves the defaults and isValid() is false.
    d->m_RootPath = isRootPath ? path : getRootPathByPath(path);
    refresh();
}

bool CFSVolumeInfo::refresh()
{
    d->resetValues();
    if (!isValid())
        return false;

    // All three calls must succeed before the first value is stored, so a failure leaves plain
    // defaults and never a mixture of old and new values.
    CFSVolumeSystem *system = CFSVolumeSystem::instance();
    const QByteArray root = d->m_RootPath.toEncodedPathAndName();
    struct stat statInfo;
    if (system->statPath(root, &statInfo) != 0) {
        KM_CRITICAL << currentErrorText() << "stat" << d->m_RootPath;
        return false;
    }
    struct statfs statfsInfo;
    if (system->statfsPath(root, &statfsInfo) != 0) {
        KM_CRITICAL << currentErrorText() << "statfs" << d->m_RootPath;
        return false;
    }
    struct statvfs statvfsInfo;
    if (system->statvfsPath(root, &statvfsInfo) != 0) {
        KM_CRITICAL << currentErrorText() << "statvfs" << d->m_RootPath;
        return false;
    }

    d->m_ReadOnly = (statvfsInfo.f_flag & ST_RDONLY) != 0;
    // For example, device 8:1 is 0x801 and gives 2049.
    d->m_SerialNumber = quint32(statInfo.st_dev);
    d->setSizes(statvfsInfo);

    // An object built from a table entry uses that entry's type, which spares getVolumeInfos() a
    // further reading of the table for each volume. Only an empty type leads to a lookup.
    const QString mountType
        = d->m_MountType.isEmpty() ? mountTypeOf(d->m_RootPath) : d->m_MountType;
    mapType(int(statfsInfo.f_type), mountType, d->m_DriveType, d->m_FsType, d->m_FileSystemName);
    return true;
}

bool CFSVolumeInfo::refreshSizes()
{
    // Cleared before anything can fail, so that a caller watching free space never takes an old
    // figure for a current one. The other values keep their last reading.
    d->m_Size = -1;
    d->m_FreeSize = -1;
    if (!isValid())
        return false;
    struct statvfs info;
    if (CFSVolumeSystem::instance()->statvfsPath(d->m_RootPath.toEncodedPathAndName(), &info) != 0)
        return false;
    d->setSizes(info);
    return true;
}

bool CFSVolumeInfo::isValid() const
{
    return !d->m_RootPath.isEmpty();
}

CFSVolumeInfo::FsType CFSVolumeInfo::fsType() const
{
    return d->m_FsType;
}

CFSVolumeInfo::DriveType CFSVolumeInfo::driveType() const
{
    return d->m_DriveType;
}

qint64 CFSVolumeInfo::size() const
{
    return d->m_Size;
}

qint64 CFSVolumeInfo::freeSize() const
{
    return d->m_FreeSize;
}

bool CFSVolumeInfo::isReadOnly() const
{
    return d->m_ReadOnly;
}

CPath CFSVolumeInfo::rootPath() const
{
    return d->m_RootPath;
}

QString CFSVolumeInfo::volumeName() const
{
    return d->m_VolumeName;
}

QString CFSVolumeInfo::fileSystemName() const
{
    return d->m_FileSystemName;
}

quint32 CFSVolumeInfo::serialNumber() const
{
    return d->m_SerialNumber;
}

QString CFSVolumeInfo::toString() const
{
    const QString unknown = QStringLiteral("???");
    // One pass over all places, so that a "%1" inside a path or name stays
    // as it is.
    return QStringLiteral("Root: \"%1\" Vol: \"%2\" FileSys: \"%3\" Serial: %4 FsType: %5 "
                          "DriveType: %6 Size: %7 FreeSize: %8 ReadOnly: %9")
        .arg(d->m_RootPath.absolutePathAndName(false, false),
            d->m_VolumeName.isEmpty() ? unknown : d->m_VolumeName,
            d->m_FileSystemName.isEmpty() ? unknown : d->m_FileSystemName,
            QString::number(d->m_SerialNumber),
            enumToString<CFSVolumeInfo>(d->m_FsType, "FsType", false, true),
            enumToString<CFSVolumeInfo>(d->m_DriveType, "DriveType", false, true),
            QString::number(d->m_Size), QString::number(d->m_FreeSize),
            d->m_ReadOnly ? QStringLiteral("true") : QStringLiteral("false"));
}

// The toUtf8() temporary lives until the end of the statement, so the pointer taken from it stays
// valid while it is streamed.
QDebug operator<<(QDebug debug, const CFSVolumeInfo &info)
{
    // Through const char* so that QDebug escapes none of the inner quotes.
    debug.nospace() << '"' << info.toString().toUtf8().constData() << '"';
    return debug;
}

// ---------------------------------------------------------------------------
// Mount table and type tables

QList<MntEntry> getMountEntries()
{
    QList<MntEntry> result;
    const QByteArray table = CFSVolumeSystem::instance()->mountTablePath();
    FILE *file = ::setmntent(table.constData(), "r");
    if (!file) {
        KM_CRITICAL << currentErrorText() << QFile::decodeName(table);
        return result;
    }
    // The reentrant reader: other threads may read mount tables at the same time.
    QByteArray buffer(kMountLineBuffer, Qt::Uninitialized);
    struct mntent entry;
    while (::getmntent_r(file, &entry, buffer.data(), buffer.size())) {
        // The entry's strings point into `buffer`, which the next getmntent_r() call overwrites,
        // so they are copied into QStrings here. Escapes such as \040 for a space in a mount point
        // are already decoded by then.
        MntEntry item;
        item.fsName = QString::fromLocal8Bit(entry.mnt_fsname);
        item.dir = QString::fromLocal8Bit(entry.mnt_dir);
        item.type = QString::fromLocal8Bit(entry.mnt_type);
        item.opts = QString::fromLocal8Bit(entry.mnt_opts);
        item.freq = entry.mnt_freq;
        item.passno = entry.mnt_passno;
        result.append(item);
    }
    if (::endmntent(file) != 1) {
        KM_CRITICAL << currentErrorText() << QFile::decodeName(table);
    }
    return result;
}

bool mapType(int magic, const QString &mountType, CFSVolumeInfo::DriveType &driveType,
    CFSVolumeInfo::FsType &fsType, QString &fileSystemName, bool extendedFsSupport)
{
    driveType = CFSVolumeInfo::UnknownDrive;
    fsType = CFSVolumeInfo::UNKNOWN;
    fileSystemName.clear();

    // Tested before the number, so this mount-table type decides whatever statfs reports.
    if (mountType == QLatin1String("davfs")) {
        fsType = CFSVolumeInfo::WEBDAV;
        driveType = CFSVolumeInfo::NetworkDrive;
        fileSystemName = QStringLiteral("WebDAV");
        return true;
    }

    // The table holds unsigned values, while f_type arrives as a signed int: 0x9123683E comes in
    // as -1859950530 and matches only after this conversion.
    const quint32 number = quint32(magic);
    // FUSE file systems share this one number, so only the mount-table type can tell them apart.
    if (number == kMagicFuse) {
        fileSystemName = QStringLiteral("Filesystem in Userspace");
        readMntType(mountType, driveType, fsType, fileSystemName, extendedFsSupport);
        return true;
    }
    for (const CMagicType &known : kMagicTypes) {
        if (known.magic == number) {
            fsType = known.fsType;
            driveType = known.driveType;
            fileSystemName = QString::fromLatin1(known.name);
            return true;
        }
    }
    if (extendedFsSupport) {
        for (const CMagicType &known : kExtendedMagicTypes) {
            if (known.magic == number) {
                fsType = known.fsType;
                driveType = known.driveType;
                fileSystemName = QString::fromLatin1(known.name);
                return true;
            }
        }
    }
    // The number as a signed 32-bit value: 0xF2F52010 prints as "-d0adff0".
    const qint64 signedNumber = qint32(number);
    // The sign is written separately from the digits. Negating in 64 bits also holds for the
    // lowest 32-bit value: 0x80000000 prints as "-80000000".
    const QString digits = signedNumber < 0 ? QLatin1Char('-') + QString::number(-signedNumber, 16)
                                            : QString::number(signedNumber, 16);
    KM_INFO << qUtf8Printable(QStringLiteral("unsupported super magic: 0x%1").arg(digits));
    // An unknown number is no failure: the outputs keep the unknown type and drive and the empty
    // name set at the top.
    return true;
}

void readMntType(const QString &mountType, CFSVolumeInfo::DriveType &driveType,
    CFSVolumeInfo::FsType &fsType, QString &fileSystemName, bool extendedFsSupport)
{
    driveType = CFSVolumeInfo::UnknownDrive;
    fsType = CFSVolumeInfo::UNKNOWN;
    const QLatin1String fusePrefix("fuse.");
    // "fuse.sshfs" becomes "sshfs", a network drive whose type stays UNKNOWN. "fuseblk" has no
    // dot, so it is kept whole and is reported as NTFS on a fixed drive.
    fileSystemName
        = mountType.startsWith(fusePrefix) ? mountType.mid(fusePrefix.size()) : mountType;
    const QString &name = fileSystemName;

    if (name == QLatin1String("encfs")) {
        driveType = CFSVolumeInfo::FixedDrive;
        fsType = CFSVolumeInfo::EncFS;
    } else if (name == QLatin1String("glusterfs") || name == QLatin1String("sshfs")
        || name == QLatin1String("davfs2") || name == QLatin1String("fusedav")
        || name == QLatin1String("fusesmb")) {
        driveType = CFSVolumeInfo::NetworkDrive;
    } else if (name == QLatin1String("fuseblk")) {
        driveType = CFSVolumeInfo::FixedDrive;
        fsType = CFSVolumeInfo::NTFS;
    } else if (name == QLatin1String("fuseext2")) {
        driveType = CFSVolumeInfo::FixedDrive;
        fsType = CFSVolumeInfo::EXT;
    } else if (extendedFsSupport && name == QLatin1String("osxfs")) {
        driveType = CFSVolumeInfo::FixedDrive;
        fsType = CFSVolumeInfo::HFS;
    } else {
        // The name taken from the table is still returned, so an unlisted FUSE file system can be
        // shown by name although its type and drive are unknown.
        KM_INFO << "unknown fuse name" << name;
    }
}
