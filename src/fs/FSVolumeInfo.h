#pragma once

// CFSVolumeInfo: the mounted file system that holds a path: its mount point,
// the kind of file system and of drive, total and free size, the read-only
// flag and a serial number that tells volumes apart within the running
// system. Free-space watching, the data-folder move, the scan interval of
// Space folders on network volumes and the suitability check of a folder ask
// for it.
//
// The mount point is found by climbing from the path's folder while the
// device number stays the same; the values come from stat, statfs and
// statvfs on the mount point, the mount-table type (later entries win) and
// two tables: the statfs magic number, and for FUSE mounts the mount-table
// type without "fuse.".
//
//   getVolumeInfoByPath("/home/u/Space/a.txt", false)
//     root    "/home"            highest folder on the device of "/home/u/Space"
//     statfs  0xEF53             EXT, FixedDrive, "EXT"
//     statvfs 4096 x (blocks, available blocks)   size, free size
//
// A value with implicit sharing: copy freely and read copies on any thread;
// one object is changed by one thread at a time. Nothing refreshes it by
// itself; refresh() reads everything again.
//
// CFSVolumeSystem is the door to the operating system (mount-table file and
// the three stat calls). Tests install their own through
// setInstanceForTesting() to feed fixture mount tables and type numbers.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSharedDataPointer>
#include <QString>
#include <QtGlobal>

class CPath;
class QDebug;
class CFSVolumeInfoData;
struct stat;
struct statfs;
struct statvfs;

// One line of the mount table, texts decoded from the local 8-bit encoding.
struct MntEntry
{
    QString fsName; // mounted device or source
    QString dir; // mount point
    QString type; // file-system type as the table names it
    QString opts;
    int freq = 0;
    int passno = 0;
};

class CFSVolumeInfo
{
    Q_GADGET

public:
    enum FsType {
        UNKNOWN = 0,
        AFS = 1,
        AFPFS = 2,
        FTP = 3,
        WEBDAV = 4,
        SMB = 5,
        CDDAFS = 6,
        CDFS = 7,
        FAT = 8,
        HFS = 9,
        HPFS = 10,
        JFS = 11,
        NFS = 12,
        NTFS = 13,
        NWFS = 14,
        UDF = 15,
        UFS = 16,
        EXT = 17,
        REISERFS = 18,
        BTRFS = 19,
        XFS = 20,
        EncFS = 21,
        APFS = 22,
        ZFS = 23,
    };
    Q_ENUM(FsType)

    // Linux produces only UnknownDrive, FixedDrive, NetworkDrive and
    // OpticalDiskDrive.
    enum DriveType {
        UnknownDrive = 0,
        NoVolumeDrive = 1,
        RemovableDrive = 2,
        FixedDrive = 3,
        NetworkDrive = 4,
        OpticalDiskDrive = 5,
        RamDiskDrive = 6,
    };
    Q_ENUM(DriveType)

    // Empty information, not valid.
    CFSVolumeInfo();
    // setRootPath(path, isRootPath) on fresh information.
    CFSVolumeInfo(const CPath &path, bool isRootPath);
    // The entry's mount point and type, then refresh().
    explicit CFSVolumeInfo(const MntEntry &entry);
    CFSVolumeInfo(const CFSVolumeInfo &other);
    CFSVolumeInfo &operator=(const CFSVolumeInfo &other);
    ~CFSVolumeInfo();

    static CFSVolumeInfo getVolumeInfoByPath(const CPath &path, bool isRootPath);
    static CFSVolumeInfo getVolumeInfoByMountEntry(const MntEntry &entry);
    // One per mount-table entry with a device and a mount point, in order.
    static QList<CFSVolumeInfo> getVolumeInfos();
    // The mount point of the volume that holds the folder of `path` (a mount
    // point itself therefore gives the volume of its parent folder); empty
    // when that folder does not exist or cannot be read.
    static CPath getRootPathByPath(const CPath &path);

    // The setting "enable-extended-fs-support": overlay and ZFS volumes and
    // osxfs mounts are recognised.
    static bool extendedFsSupport();

    // Nothing happens when `path` is already the root path. Otherwise the
    // root path becomes `path` itself (isRootPath) or its mount point, and
    // the values are read again.
    void setRootPath(const CPath &path, bool isRootPath);
    // Reads every value again for the root path; false (values at their
    // defaults) when there is none or a stat call fails.
    bool refresh();
    // Reads only the total and free size again (one statvfs call), for a
    // caller that watches a volume fill while it writes; false (sizes -1)
    // when there is no root path or the call fails. Logs nothing.
    bool refreshSizes();

    // A root path is set; sizes may still be -1 after a failed refresh.
    bool isValid() const;
    FsType fsType() const;
    DriveType driveType() const;
    // Bytes; -1 when the volume does not report them. The free size is what
    // unprivileged users may take.
    qint64 size() const;
    qint64 freeSize() const;
    bool isReadOnly() const;
    CPath rootPath() const;
    // Always empty on Linux.
    QString volumeName() const;
    QString fileSystemName() const;
    // Low 32 bits of the mount point's device number.
    quint32 serialNumber() const;

    // Root: "/" Vol: "???" FileSys: "EXT" Serial: 2049 FsType: EXT
    // DriveType: FixedDrive Size: ... FreeSize: ... ReadOnly: false
    QString toString() const;

private:
    QSharedDataPointer<CFSVolumeInfoData> d;
};

// The toString() text between double quotes; the stream is left without
// auto spaces.
QDebug operator<<(QDebug debug, const CFSVolumeInfo &info);

// The lines of the mount table, in order; empty (and logged) when it cannot
// be opened.
QList<MntEntry> getMountEntries();
// Fills the three outputs from a statfs type number and the mount-table
// type; always true.
bool mapType(int magic, const QString &mountType, CFSVolumeInfo::DriveType &driveType,
    CFSVolumeInfo::FsType &fsType, QString &fileSystemName,
    bool extendedFsSupport = CFSVolumeInfo::extendedFsSupport());
// The outputs for a FUSE mount from its mount-table type.
void readMntType(const QString &mountType, CFSVolumeInfo::DriveType &driveType,
    CFSVolumeInfo::FsType &fsType, QString &fileSystemName,
    bool extendedFsSupport = CFSVolumeInfo::extendedFsSupport());

// What the volume information asks of the operating system. The default
// reads "/etc/mtab" and calls the C library; a test derives, overrides what
// it needs and installs its object for the length of the test. Any thread.
class CFSVolumeSystem
{
    Q_DISABLE_COPY(CFSVolumeSystem)

public:
    CFSVolumeSystem() = default;
    virtual ~CFSVolumeSystem() = default;

    // The installed test object, else the real system.
    static CFSVolumeSystem *instance();
    // Installs an object (null puts the real system back); returns the
    // previous one.
    static CFSVolumeSystem *setInstanceForTesting(CFSVolumeSystem *system);

    // Local 8-bit path of the mount table.
    virtual QByteArray mountTablePath() const;
    // The C library calls on a local 8-bit path: 0, or -1 with errno set.
    virtual int statPath(const QByteArray &path, struct stat *out) const;
    virtual int statfsPath(const QByteArray &path, struct statfs *out) const;
    virtual int statvfsPath(const QByteArray &path, struct statvfs *out) const;
};
