/*
 * Checks how a folder is mapped to its volume and how that volume's type, sizes, serial number and
 * log messages come out. Tests that build a CFakeVolumeSystem set its mount table, numbers or
 * failures first and then create or refresh a CFSVolumeInfo, so the answers do not depend on the
 * machine. Those that build none read the live system and compare it with direct stat() and
 * statfs() calls, or skip what does not apply there. The table-driven slots take their rows from
 * the matching _data() slot, and a CLogCapture must exist before the call whose messages it is to
 * collect.
 */
#include <cerrno>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "fs/FSVolumeInfo.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/FsTestUtil.h"
#include "support/FsVolumeTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {
// These are unsigned, but mapType() is called with int(magic), so values above 0x7FFFFFFF such as
// kCifs arrive there as negative numbers. A lookup has to match them in that form too.
constexpr quint32 kExt = 0xEF53;
constexpr quint32 kFuse = 0x65735546;
constexpr quint32 kTmpfs = 0x01021994;
constexpr quint32 kOverlay = 0x794C7630;
constexpr quint32 kZfs = 0x2FC12FC1;
constexpr quint32 kNfs = 0x6969;
constexpr quint32 kCifs = 0xFF534D42;

// Device number of an existing path, read without the classes under test.
bool deviceOf(const QString &path, dev_t &device)
{
    // The struct keyword is needed because stat names both a type and a function. The call follows
    // symbolic links, so the answer is the device of the target.
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // Written on success only. After a false return the caller's variable is still unset and must
    // not be read.
    device = info.st_dev;
    return true;
}

// A mount-table line; blanks and tabs in the mount point are escaped as
// the table format demands.
QString tableLine(const QString &device, const QString &dir, const QString &type)
{
    QString escaped = dir;
    // A raw blank would end the field early and shift the type into the wrong column. With this,
    // "/tmp/mount point 3" is written as "/tmp/mount\040point\0403".
    escaped.replace(QLatin1Char(' '), QLatin1String("\\040"));
    // The three values go into one arg() call, which replaces all markers in a single pass.
    // Chained calls would treat a "%1" inside the folder name as another marker, and
    // toStringForm() uses just such a folder.
    return QStringLiteral("%1 %2 %3 rw,relatime 0 0").arg(device, escaped, type);
}

// Keeps the order of logging, so a comparison with a list checks the number, the order and the
// wording of the messages at once.
QStringList infoTexts(const CLogCapture &capture)
{
    QStringList result;
    for (const CLogCapture::Entry &entry : capture.withTag(QStringLiteral("[Info]")))
        result << entry.text;
    return result;
}
} // namespace

// The private slots run in the order of their declaration, on one shared object. Because Q_OBJECT
// stands in a .cpp file, the moc file has to be included at the end, after the class.
class TestVolume : public QObject
{
    Q_OBJECT

private:
    // Holds all folders made by fresh() and is removed with its content when the test object goes.
    QTemporaryDir m_Temp;
    // Goes up with each generated name and is not reset between slots or rows, so two tests do not
    // get the same folder.
    int m_Serial = 0;

    // Creates a real folder and returns its path. Without a name it is "v" plus the next serial
    // number, such as "v1" and then "v2". A given name is used as it stands and does not touch the
    // counter, so the caller has to keep it unique.
    QString fresh(const QString &name = QString())
    {
        const QString folder
            = m_Temp.filePath(name.isEmpty() ? QStringLiteral("v%1").arg(++m_Serial) : name);
        // An existing folder is no error for mkpath(), so reusing a name gives the old folder with
        // whatever it holds.
        QDir().mkpath(folder);
        return folder;
    }

private slots:
    // Qt Test runs this slot first and skips the test slots if it fails, so they can use m_Temp
    // without checking it again.
    void initTestCase() { QVERIFY(m_Temp.isValid()); }

    void typeTables_data()
    {
        QTest::addColumn<quint32>("magic");
        QTest::addColumn<QString>("mountType");
        QTest::addColumn<bool>("extended");
        QTest::addColumn<CFSVolumeInfo::DriveType>("drive");
        QTest::addColumn<CFSVolumeInfo::FsType>("fs");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("info");

        // Fixes the column order in one place and gives the message column a default. A row
        // without the last argument expects that nothing is logged at the info level.
        const auto row = [](const char *tag, quint32 magic, const QString &mountType, bool extended,
                             CFSVolumeInfo::DriveType drive, CFSVolumeInfo::FsType fs,
                             const QString &name, const QString &info = QString()) {
            QTest::newRow(tag) << magic << mountType << extended << drive << fs << name << info;
        };
        using V = CFSVolumeInfo;
        row("fat", 0x4D44, "vfat", false, V::FixedDrive, V::FAT, "FAT");
        row("smb", 0x517B, "smbfs", false, V::NetworkDrive, V::SMB, "SMB / CIFS");
        row("nfs", kNfs, "nfs4", false, V::NetworkDrive, V::NFS, "NFS");
        row("iso9660", 0x9660, "iso9660", false, V::OpticalDiskDrive, V::CDFS, "CDFS");
        row("ext4", kExt, "ext4", false, V::FixedDrive, V::EXT, "EXT");
        row("ecryptfs", 0xF15F, "ecryptfs", false, V::FixedDrive, V::EncFS, "EncFS");
        row("ufs", 0x11954, "ufs", false, V::FixedDrive, V::UFS, "UFS");
        row("jfs", 0x3153464A, "jfs", false, V::FixedDrive, V::JFS, "JFS");
        row("reiserfs", 0x52654973, "reiserfs", false, V::FixedDrive, V::REISERFS, "ReiserFS");
        row("afs", 0x5346414F, "afs", false, V::NetworkDrive, V::AFS, "AFS");
        row("ntfs", 0x5346544E, "ntfs3", false, V::FixedDrive, V::NTFS, "NTFS");
        row("xfs", 0x58465342, "xfs", false, V::FixedDrive, V::XFS, "XFS");
        row("btrfs", 0x9123683E, "btrfs", false, V::FixedDrive, V::BTRFS, "BTRFS");
        row("hpfs", 0xF995E849, "hpfs", false, V::FixedDrive, V::HPFS, "HPFS");
        row("cifs", kCifs, "cifs", false, V::NetworkDrive, V::SMB, "SMB / CIFS");
        // The mount type "davfs" wins over any number.
        row("davfs", kFuse, "davfs", false, V::NetworkDrive, V::WEBDAV, "WebDAV");
        row("davfs on ext", kExt, "davfs", false, V::NetworkDrive, V::WEBDAV, "WebDAV");
        // FUSE: the mount type without "fuse." decides and names.
        row("fuse.sshfs", kFuse, "fuse.sshfs", false, V::NetworkDrive, V::UNKNOWN, "sshfs");
        row("glusterfs", kFuse, "fuse.glusterfs", false, V::NetworkDrive, V::UNKNOWN, "glusterfs");
        row("davfs2", kFuse, "fuse.davfs2", false, V::NetworkDrive, V::UNKNOWN, "davfs2");
        // Only the exact prefix "fuse." is cut. "fusedav", "fusesmb" and "fuseblk" have no dot and
        // stay whole, while "fuse.fuseext2" loses the first part only and becomes "fuseext2".
        row("fusedav", kFuse, "fusedav", false, V::NetworkDrive, V::UNKNOWN, "fusedav");
        row("fusesmb", kFuse, "fusesmb", false, V::NetworkDrive, V::UNKNOWN, "fusesmb");
        row("encfs", kFuse, "fuse.encfs", false, V::FixedDrive, V::EncFS, "encfs");
        row("fuseblk", kFuse, "fuseblk", false, V::FixedDrive, V::NTFS, "fuseblk");
        row("fuseext2", kFuse, "fuse.fuseext2", false, V::FixedDrive, V::EXT, "fuseext2");
        row("unknown fuse", kFuse, "fuse.rclone", false, V::UnknownDrive, V::UNKNOWN, "rclone",
            "unknown fuse name rclone");
        row("fuse prefix is case-sensitive", kFuse, "FUSE.sshfs", false, V::UnknownDrive,
            V::UNKNOWN, "FUSE.sshfs", "unknown fuse name FUSE.sshfs");
        // With an empty mount type there is no name to report, and the expected message ends right
        // after the word "name", without a trailing blank.
        row("fuse without table entry", kFuse, "", false, V::UnknownDrive, V::UNKNOWN, "",
            "unknown fuse name");
        // osxfs, overlay and zfs each come as a pair that differs only in the extended flag, so
        // the flag alone must account for the changed result. The tmpfs pair shows the opposite:
        // the flag does not help a number that is in neither table.
        row("osxfs off", kFuse, "fuse.osxfs", false, V::UnknownDrive, V::UNKNOWN, "osxfs",
            "unknown fuse name osxfs");
        row("osxfs on", kFuse, "fuse.osxfs", true, V::FixedDrive, V::HFS, "osxfs");
        // Numbers in neither table.
        row("tmpfs", kTmpfs, "tmpfs", false, V::UnknownDrive, V::UNKNOWN, "",
            "unsupported super magic: 0x1021994");
        row("tmpfs extended", kTmpfs, "tmpfs", true, V::UnknownDrive, V::UNKNOWN, "",
            "unsupported super magic: 0x1021994");
        // The number is printed as a signed int. 0xF2F52010 is above 0x7FFFFFFF, so it becomes
        // minus (0x100000000 - 0xF2F52010), which is -0xd0adff0, and the sign lands behind the
        // "0x".
        row("high number prints signed", 0xF2F52010, "f2fs", false, V::UnknownDrive, V::UNKNOWN, "",
            "unsupported super magic: 0x-d0adff0");
        row("overlay off", kOverlay, "overlay", false, V::UnknownDrive, V::UNKNOWN, "",
            "unsupported super magic: 0x794c7630");
        row("overlay on", kOverlay, "overlay", true, V::FixedDrive, V::HFS, "HFS");
        row("zfs off", kZfs, "zfs", false, V::UnknownDrive, V::UNKNOWN, "",
            "unsupported super magic: 0x2fc12fc1");
        row("zfs on", kZfs, "zfs", true, V::FixedDrive, V::ZFS, "ZFS");
    }

    void typeTables()
    {
        QFETCH(quint32, magic);
        QFETCH(QString, mountType);
        QFETCH(bool, extended);
        QFETCH(CFSVolumeInfo::DriveType, drive);
        QFETCH(CFSVolumeInfo::FsType, fs);
        QFETCH(QString, name);
        QFETCH(QString, info);

        // The three outputs start with values that no row expects. If mapType() left one of them
        // untouched, for instance for an unknown type, the comparison would fail instead of
        // passing by chance.
        CFSVolumeInfo::DriveType driveOut = CFSVolumeInfo::RamDiskDrive;
        CFSVolumeInfo::FsType fsOut = CFSVolumeInfo::APFS;
        QString nameOut = QStringLiteral("stale");
        CLogCapture capture;
        // The call must return true in every row, even where the type stays UNKNOWN. An
        // unsupported file system is thus reported through the outputs and the log, not as a
        // failure.
        QVERIFY(mapType(int(magic), mountType, driveOut, fsOut, nameOut, extended));
        QCOMPARE(driveOut, drive);
        QCOMPARE(fsOut, fs);
        QCOMPARE(nameOut, name);
        // An empty info column has to become an empty list. A list holding one empty string would
        // demand one empty message.
        QCOMPARE(infoTexts(capture), info.isEmpty() ? QStringList() : QStringList(info));
    }

    void extendedSupportIsOffByDefault()
    {
        QVERIFY(!CFSVolumeInfo::extendedFsSupport());
        CFSVolumeInfo::DriveType drive;
        CFSVolumeInfo::FsType fs;
        QString name;
        CLogCapture capture;
        // The last argument is left out on purpose, so that the default is tested. The number is
        // one that gives FixedDrive and HFS with the flag on, as the "overlay on" row shows.
        mapType(int(kOverlay), QStringLiteral("overlay"), drive, fs, name);
        QCOMPARE(fs, CFSVolumeInfo::UNKNOWN);
        QCOMPARE(drive, CFSVolumeInfo::UnknownDrive);
    }

    // The default of the mapping follows the setting.
    void extendedSupportFollowsTheSetting()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QByteArray savedHome = qgetenv("HOME");
        // HOME points to an empty temporary folder before the settings are fetched and changed,
        // and gets its old value back below.
        qputenv("HOME", QFile::encodeName(home.path()));
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings);
        QVERIFY(settings->setSetting(CSetting::ENABLE_EXTENDED_FS_SUPPORT, true));
        // Both answers are kept in variables and checked only after HOME is restored, because a
        // failing QVERIFY leaves the slot at once. The setting ends as false, which is what the
        // other tests count on.
        const bool on = CFSVolumeInfo::extendedFsSupport();
        settings->setSetting(CSetting::ENABLE_EXTENDED_FS_SUPPORT, false);
        const bool off = CFSVolumeInfo::extendedFsSupport();
        qputenv("HOME", savedHome);
        QVERIFY(on);
        QVERIFY(!off);
    }

    // The whole road through refresh(): mount table, statfs number, mapping.
    void refreshReadsTypeFromTable_data()
    {
        QTest::addColumn<quint32>("magic");
        QTest::addColumn<QStringList>("types");
        QTest::addColumn<CFSVolumeInfo::DriveType>("drive");
        QTest::addColumn<CFSVolumeInfo::FsType>("fs");
        QTest::addColumn<QString>("name");

        using V = CFSVolumeInfo;
        QTest::newRow("nfs") << kNfs << QStringList {"nfs4"} << V::NetworkDrive << V::NFS << "NFS";
        QTest::newRow("cifs") << kCifs << QStringList {"cifs"} << V::NetworkDrive << V::SMB
                              << "SMB / CIFS";
        QTest::newRow("davfs") << kFuse << QStringList {"davfs"} << V::NetworkDrive << V::WEBDAV
                               << "WebDAV";
        QTest::newRow("sshfs") << kFuse << QStringList {"fuse.sshfs"} << V::NetworkDrive
                               << V::UNKNOWN << "sshfs";
        QTest::newRow("fuseblk") << kFuse << QStringList {"fuseblk"} << V::FixedDrive << V::NTFS
                                 << "fuseblk";
        QTest::newRow("tmpfs") << kTmpfs << QStringList {"tmpfs"} << V::UnknownDrive << V::UNKNOWN
                               << "";
        // Two mounts can lie on top of each other at one folder, and the later line is the one in
        // effect. The pair of rows with swapped order rules out that one type is simply preferred
        // over the other.
        QTest::newRow("later entry wins") << kFuse << QStringList {"fuse.rclone", "fuse.sshfs"}
                                          << V::NetworkDrive << V::UNKNOWN << "sshfs";
        QTest::newRow("later entry wins, reversed")
            << kFuse << QStringList {"fuse.sshfs", "fuse.rclone"} << V::UnknownDrive << V::UNKNOWN
            << "rclone";
        // An empty list leaves only foreign mount points in the table. The lines for the other
        // folder and for "/inner" both say sshfs, so a match by prefix or by position would show
        // up here as a NetworkDrive.
        QTest::newRow("no entry for the mount point")
            << kFuse << QStringList {} << V::UnknownDrive << V::UNKNOWN << "";
    }

    void refreshReadsTypeFromTable()
    {
        QFETCH(quint32, magic);
        QFETCH(QStringList, types);
        QFETCH(CFSVolumeInfo::DriveType, drive);
        QFETCH(CFSVolumeInfo::FsType, fs);
        QFETCH(QString, name);

        // The blanks in the name make the lookup depend on decoding "\040". If the escaped text
        // were compared with the folder, no row with an entry of its own would find its type.
        const QString root = fresh(QStringLiteral("mount point %1").arg(++m_Serial));
        const QString other = fresh();
        QStringList table {
            tableLine("/dev/sdz1", "/", "ext4"), tableLine("server:/x", other, "fuse.sshfs")};
        for (const QString &type : types)
            table << tableLine("source", root, type);
        // Another mount point below ours does not count.
        table << tableLine("source", root + "/inner", "fuse.sshfs");

        CFakeVolumeSystem system;
        QVERIFY(system.setMountTable(table));
        system.m_Magic = magic;
        CLogCapture capture;
        // The constructor already reads the volume, so the table and the number have to be set
        // before this line. The true takes the path itself as the root, without a climb to a
        // higher folder.
        const CFSVolumeInfo info(CPath(root), true);
        QCOMPARE(info.rootPath(), CPath(root));
        QCOMPARE(info.driveType(), drive);
        QCOMPARE(info.fsType(), fs);
        QCOMPARE(info.fileSystemName(), name);
        QVERIFY(capture.withTag(QStringLiteral("[Critical]")).isEmpty());
    }

    void mountEntriesReadInOrder()
    {
        CFakeVolumeSystem system;
        // Five lines give three entries: the comment and the empty line are dropped. The second
        // line for "/" is kept as an entry of its own, so duplicates are not merged and a caller
        // can still tell which came last.
        QVERIFY(system.setMountTable({QStringLiteral("# a comment"), QString(),
            QStringLiteral("/dev/sda1 / ext4 rw,relatime 0 1"),
            QStringLiteral("server:/export /mnt/with\\040blank nfs4 ro,vers=4.2 2 0"),
            QStringLiteral("/dev/sda1 / ext4 ro 0 0")}));
        const QList<MntEntry> entries = getMountEntries();
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries.at(0).fsName, QStringLiteral("/dev/sda1"));
        QCOMPARE(entries.at(0).dir, QStringLiteral("/"));
        QCOMPARE(entries.at(0).type, QStringLiteral("ext4"));
        QCOMPARE(entries.at(0).opts, QStringLiteral("rw,relatime"));
        QCOMPARE(entries.at(0).freq, 0);
        QCOMPARE(entries.at(0).passno, 1);
        QCOMPARE(entries.at(1).fsName, QStringLiteral("server:/export"));
        QCOMPARE(entries.at(1).dir, QStringLiteral("/mnt/with blank"));
        QCOMPARE(entries.at(1).type, QStringLiteral("nfs4"));
        QCOMPARE(entries.at(1).opts, QStringLiteral("ro,vers=4.2"));
        QCOMPARE(entries.at(1).freq, 2);
        QCOMPARE(entries.at(1).passno, 0);
        QCOMPARE(entries.at(2).opts, QStringLiteral("ro"));
    }

    void longMountLineKeepsItsPlace()
    {
        // Container overlay mounts carry options of many kilobytes.
        const QString options = QStringLiteral("lowerdir=") + QString(40000, QLatin1Char('l'));
        CFakeVolumeSystem system;
        // The option field is 40009 characters long. A reader with a smaller fixed buffer could
        // cut the line and take its rest for another entry, so the test checks both the count and
        // the fields of the line behind it.
        QVERIFY(system.setMountTable({QStringLiteral("overlay / overlay %1 0 0").arg(options),
            QStringLiteral("/dev/sdb1 /data xfs rw 0 0")}));
        const QList<MntEntry> entries = getMountEntries();
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries.at(0).dir, QStringLiteral("/"));
        QCOMPARE(entries.at(0).type, QStringLiteral("overlay"));
        QCOMPARE(entries.at(1).dir, QStringLiteral("/data"));
        QCOMPARE(entries.at(1).type, QStringLiteral("xfs"));
    }

    void missingMountTable()
    {
        CFakeVolumeSystem system;
        system.setMountTablePath(QFile::encodeName(m_Temp.filePath("no-such-mtab")));
        CLogCapture capture;
        // An unreadable table gives an empty list, the same as a table without mounts. Only the
        // single critical message, which must name the path, tells the two apart.
        QVERIFY(getMountEntries().isEmpty());
        const auto critical = capture.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(critical.size(), 1);
        QVERIFY(critical.first().text.contains(QStringLiteral("no-such-mtab")));
    }

    void volumeInfosFollowTable()
    {
        const QString first = fresh();
        const QString second = fresh();
        const QString missing = m_Temp.filePath(QStringLiteral("gone"));
        CFakeVolumeSystem system;
        QVERIFY(system.setMountTable({tableLine("https://dav.example.org", first, "davfs"),
            tableLine("/dev/sdx9", missing, "ext4"), tableLine("host:/y", second, "nfs")}));
        // The same number is reported for all folders, so the difference between the first and the
        // third volume can come only from their mount types: "davfs" overrides the number, "nfs"
        // agrees with it.
        system.m_Magic = kNfs;
        CLogCapture capture;
        const QList<CFSVolumeInfo> infos = CFSVolumeInfo::getVolumeInfos();
        QCOMPARE(infos.size(), 3);
        QCOMPARE(infos.at(0).rootPath(), CPath(first));
        QCOMPARE(infos.at(0).fsType(), CFSVolumeInfo::WEBDAV);
        // A mount point that cannot be read keeps its place with defaults.
        QCOMPARE(infos.at(1).rootPath(), CPath(missing));
        // Valid means only that a root path is set. It says nothing about a successful read, so
        // callers have to look at the size of -1 or the UNKNOWN type as well.
        QVERIFY(infos.at(1).isValid());
        QCOMPARE(infos.at(1).size(), qint64(-1));
        QCOMPARE(infos.at(1).fsType(), CFSVolumeInfo::UNKNOWN);
        QCOMPARE(infos.at(2).fsType(), CFSVolumeInfo::NFS);
        QCOMPARE(infos.at(2).driveType(), CFSVolumeInfo::NetworkDrive);
        QCOMPARE(capture.withTag(QStringLiteral("[Critical]")).size(), 1);

        // The table lists this folder as nfs, but the entry passed in says davfs. The result
        // WEBDAV shows that the type comes from the entry and is not looked up in the table again.
        const CFSVolumeInfo byEntry = CFSVolumeInfo::getVolumeInfoByMountEntry(
            MntEntry {QStringLiteral("src"), second, QStringLiteral("davfs"), QString(), 0, 0});
        QCOMPARE(byEntry.fsType(), CFSVolumeInfo::WEBDAV);
    }

    void rootClimbOnRealFolders()
    {
        const QString folder = fresh() + QStringLiteral("/a/b/c");
        QVERIFY(QDir().mkpath(folder));
        // file.txt does not exist. The climb starts at the folder that holds the last name, so
        // that folder must exist but the last name need not.
        const CPath root = CFSVolumeInfo::getRootPathByPath(CPath(folder + "/file.txt"));
        QVERIFY(!root.isEmpty());
        // The folder itself (as an entry of its parent) lies on the same volume.
        QCOMPARE(CFSVolumeInfo::getRootPathByPath(CPath(folder)), root);

        // The root holds the folder, shares its device, and is the highest
        // folder that does.
        QVERIFY(CPath(folder).isSubPath(root) || CPath(folder) == root);
        dev_t folderDevice;
        dev_t rootDevice;
        QVERIFY(deviceOf(folder, folderDevice));
        QVERIFY(deviceOf(root.absolutePathAndName(), rootDevice));
        QCOMPARE(rootDevice, folderDevice);
        // At "/" there is nothing above to compare with. Anywhere else the parent must lie on
        // another device, or the climb has stopped too early.
        if (root != CPath(QStringLiteral("/"))) {
            dev_t aboveDevice;
            QVERIFY(deviceOf(root.parent().absolutePathAndName(), aboveDevice));
            QVERIFY(aboveDevice != folderDevice);
        }

        const CFSVolumeInfo info = CFSVolumeInfo::getVolumeInfoByPath(CPath(folder + "/x"), false);
        QCOMPARE(info.rootPath(), root);
        QVERIFY(info.isValid());
        QVERIFY(info.size() > 0);
        QVERIFY(info.freeSize() >= 0);
        QVERIFY(info.freeSize() <= info.size());
        // The serial number is the device number cut to its low 32 bits.
        QCOMPARE(info.serialNumber(), quint32(folderDevice));
        QVERIFY(info.volumeName().isEmpty());
    }

    void missingFolderGivesNoVolume()
    {
        const CPath path(m_Temp.filePath(QStringLiteral("none/at/all.txt")));
        CLogCapture capture;
        // The climb does not move on to the nearest folder that exists, although m_Temp does. A
        // missing start folder gives an empty root, and the check below wants no critical message
        // for it.
        QVERIFY(CFSVolumeInfo::getRootPathByPath(path).isEmpty());
        CFSVolumeInfo info = CFSVolumeInfo::getVolumeInfoByPath(path, false);
        QVERIFY(!info.isValid());
        // Without a root path there is nothing to read, so refresh() returns false and the values
        // keep their defaults.
        QVERIFY(!info.refresh());
        QCOMPARE(info.driveType(), CFSVolumeInfo::UnknownDrive);
        QCOMPARE(info.fsType(), CFSVolumeInfo::UNKNOWN);
        QCOMPARE(info.size(), qint64(-1));
        QCOMPARE(info.freeSize(), qint64(-1));
        QCOMPARE(info.serialNumber(), quint32(0));
        QVERIFY(capture.withTag(QStringLiteral("[Critical]")).isEmpty());
        // An empty path names no folder either.
        QVERIFY(CFSVolumeInfo::getRootPathByPath(CPath()).isEmpty());
        QVERIFY(!CFSVolumeInfo().isValid());
    }

    void mountPointItself()
    {
        // /proc is a mount point of its own on Linux.
        dev_t procDevice;
        dev_t rootDevice;
        if (!deviceOf(QStringLiteral("/proc"), procDevice)
            || !deviceOf(QStringLiteral("/"), rootDevice) || procDevice == rootDevice)
            QSKIP("/proc is no separate volume here");
        const CPath proc(QStringLiteral("/proc"));
        // A path is taken as an entry of its parent folder, and /proc is an entry of "/". Only
        // names below it, such as /proc/1, belong to the proc volume.
        QCOMPARE(CFSVolumeInfo::getRootPathByPath(proc), CPath(QStringLiteral("/")));
        QCOMPARE(CFSVolumeInfo::getRootPathByPath(CPath(QStringLiteral("/proc/1"))), proc);
        CLogCapture capture;
        // The flag decides between the two readings of the same path: false climbs from the parent
        // and ends at "/", true keeps /proc as the root.
        const CFSVolumeInfo asEntry(proc, false);
        QCOMPARE(asEntry.rootPath(), CPath(QStringLiteral("/")));
        const CFSVolumeInfo asRoot(proc, true);
        QCOMPARE(asRoot.rootPath(), proc);
        QCOMPARE(asRoot.serialNumber(), quint32(procDevice));
        // proc is in neither type table.
        QCOMPARE(asRoot.fsType(), CFSVolumeInfo::UNKNOWN);
        QVERIFY(capture.contains(QStringLiteral("unsupported super magic: 0x9fa0")));
    }

    void fileUnderEtc()
    {
        const CFSVolumeInfo info
            = CFSVolumeInfo::getVolumeInfoByPath(CPath(QStringLiteral("/etc/passwd")), false);
        QVERIFY2(info.toString().startsWith(QStringLiteral("Root: \"/\" Vol: \"???\" FileSys: ")),
            qPrintable(info.toString()));
        QCOMPARE(info.rootPath(), CPath(QStringLiteral("/")));
        struct statfs root;
        QVERIFY(::statfs("/", &root) == 0);
        // The type is checked only where the live root volume has this number. On other systems,
        // such as a container with an overlay root, the test ends with the path checks above.
        if (quint32(root.f_type) == kExt) {
            QCOMPARE(info.driveType(), CFSVolumeInfo::FixedDrive);
            QCOMPARE(info.fsType(), CFSVolumeInfo::EXT);
            QCOMPARE(info.fileSystemName(), QStringLiteral("EXT"));
            QVERIFY(info.toString().contains(
                QStringLiteral(" FileSys: \"EXT\" Serial: %1 FsType: EXT DriveType: FixedDrive ")
                    .arg(info.serialNumber())));
        }
    }

    void sizesFromFragments_data()
    {
        QTest::addColumn<quint64>("blocks");
        QTest::addColumn<quint64>("available");
        QTest::addColumn<quint64>("fragment");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("free");
        // f_bsize 1 MiB and st_blksize 64 KiB throughout, as NFS and CIFS
        // report them: only the fragment size scales the counts.
        QTest::newRow("fragments of 4 KiB")
            << quint64(1000) << quint64(250) << quint64(4096) << qint64(4096000) << qint64(1024000);
        QTest::newRow("fragments of 512 bytes")
            << quint64(8) << quint64(0) << quint64(512) << qint64(4096) << qint64(0);
        // With a fragment size of 0 the 1 MiB block size takes over: 3 blocks are 3145728 bytes
        // and the free one is 1048576. Without this fallback both would be 0.
        QTest::newRow("no fragment size falls back to the block size")
            << quint64(3) << quint64(1) << quint64(0) << qint64(3 << 20) << qint64(1 << 20);
        // All bits set stands for an unknown count here. Both sizes become -1, even though the 5
        // available blocks could be multiplied, so a free size is not given without a total.
        QTest::newRow("no block count")
            << ~quint64(0) << quint64(5) << quint64(4096) << qint64(-1) << qint64(-1);
    }

    void sizesFromFragments()
    {
        QFETCH(quint64, blocks);
        QFETCH(quint64, available);
        QFETCH(quint64, fragment);
        QFETCH(qint64, size);
        QFETCH(qint64, free);
        CFakeVolumeSystem system;
        system.m_Blocks = blocks;
        system.m_Available = available;
        system.m_FragmentSize = fragment;
        system.m_BlockSize = quint64(1) << 20;
        system.m_IoBlockSize = qint64(1) << 16;
        CLogCapture capture;
        const CFSVolumeInfo info(CPath(fresh()), true);
        QCOMPARE(info.size(), size);
        QCOMPARE(info.freeSize(), free);
    }

    void readOnlyFlag()
    {
        const QString root = fresh();
        CFakeVolumeSystem system;
        CLogCapture capture;
        system.m_ReadOnly = true;
        CFSVolumeInfo info(CPath(root), true);
        QVERIFY(info.isReadOnly());
        system.m_ReadOnly = false;
        // The same object is read again, so the flag must be able to go back to false and not only
        // be set.
        QVERIFY(info.refresh());
        QVERIFY(!info.isReadOnly());
    }

    void failedStatCall_data()
    {
        QTest::addColumn<QString>("call");
        QTest::newRow("stat") << "stat";
        QTest::newRow("statfs") << "statfs";
        QTest::newRow("statvfs") << "statvfs";
    }

    void failedStatCall()
    {
        QFETCH(QString, call);
        const QString root = fresh();
        CFakeVolumeSystem system;
        system.m_Magic = kNfs;
        CLogCapture capture;
        // The first read succeeds and fills in the NFS values. Only then can the failing refresh()
        // below show that it clears old values and does not leave them standing.
        CFSVolumeInfo info(CPath(root), true);
        QCOMPARE(info.fsType(), CFSVolumeInfo::NFS);

        system.m_Failing = call;
        // Drops what the first read logged, so that the count of one critical message belongs to
        // the failing refresh() alone.
        capture.clear();
        QVERIFY(!info.refresh());
        QVERIFY(info.isValid());
        // The root path survives the failure while the read values fall back to their defaults.
        // The object stays valid, and a later refresh() still knows which folder to ask.
        QCOMPARE(info.rootPath(), CPath(root));
        QCOMPARE(info.fsType(), CFSVolumeInfo::UNKNOWN);
        QCOMPARE(info.driveType(), CFSVolumeInfo::UnknownDrive);
        QVERIFY(info.fileSystemName().isEmpty());
        QCOMPARE(info.size(), qint64(-1));
        QCOMPARE(info.freeSize(), qint64(-1));
        QCOMPARE(info.serialNumber(), quint32(0));
        const auto critical = capture.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(critical.size(), 1);
        QVERIFY(critical.first().text.startsWith(qt_error_string(EACCES)));
    }

    void climbStatFailure()
    {
        const QString folder = fresh() + QStringLiteral("/deep");
        QVERIFY(QDir().mkpath(folder));
        CFakeVolumeSystem system;
        system.m_Failing = QStringLiteral("stat");
        // The log is not cleared between the two halves. The first half proves it free of critical
        // messages, so the one found at the end comes from the second.
        CLogCapture capture;
        // The folder itself cannot be read: no root, quietly.
        system.m_FailingPath = QFile::encodeName(folder);
        QVERIFY(CFSVolumeInfo::getRootPathByPath(CPath(folder + "/f")).isEmpty());
        QVERIFY(capture.withTag(QStringLiteral("[Critical]")).isEmpty());
        // A folder on the way up cannot be read: no root, logged with it.
        system.m_FailingPath = QFile::encodeName(QFileInfo(folder).absolutePath());
        QVERIFY(CFSVolumeInfo::getRootPathByPath(CPath(folder + "/f")).isEmpty());
        const auto critical = capture.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(critical.size(), 1);
        QVERIFY(critical.first().text.startsWith(qt_error_string(EACCES)));
        QVERIFY(critical.first().text.contains(QFileInfo(folder).absolutePath()));
    }

    void toStringForm()
    {
        // A "%1" in the mount point stays as it is.
        const QString root = fresh(QStringLiteral("100%1 full"));
        CFakeVolumeSystem system;
        QVERIFY(system.setMountTable({tableLine("host:/e", root, "nfs")}));
        system.m_Magic = kNfs;
        // Wider than 32 bits on purpose: the serial number keeps only 0x34567890, which is the
        // 878082192 in the expected text. The sizes there are 10 * 1024 = 10240 and 4 * 1024 =
        // 4096.
        system.m_Device = 0x1234567890ULL;
        system.m_Blocks = 10;
        system.m_Available = 4;
        system.m_FragmentSize = 1024;
        system.m_ReadOnly = true;
        const CFSVolumeInfo info(CPath(root), true);
        QCOMPARE(info.serialNumber(), quint32(0x34567890));
        const QString expected = QStringLiteral("Root: \"%1\" Vol: \"???\" FileSys: \"NFS\" "
                                                "Serial: 878082192 FsType: NFS DriveType: "
                                                "NetworkDrive Size: 10240 FreeSize: 4096 "
                                                "ReadOnly: true")
                                     .arg(root);
        QCOMPARE(info.toString(), expected);

        QString text;
        // The temporary QDebug is gone at the end of this statement, which completes the text. The
        // 7 checks the spacing: it must follow the closing quote directly, and the quotes inside
        // the text stay unescaped.
        QDebug(&text) << info << 7;
        QCOMPARE(text, QStringLiteral("\"%1\"7").arg(expected));

        QCOMPARE(CFSVolumeInfo().toString(),
            QStringLiteral("Root: \"\" Vol: \"???\" FileSys: \"???\" Serial: 0 FsType: UNKNOWN "
                           "DriveType: UnknownDrive Size: -1 FreeSize: -1 ReadOnly: false"));
    }

    void sameRootPathDoesNothing()
    {
        const QString root = fresh();
        CFakeVolumeSystem system;
        system.m_Magic = kNfs;
        CFSVolumeInfo info(CPath(root), true);
        const int calls = system.m_StatCalls.loadAcquire();
        // Makes sure that the counter works at all. With a count of 0 the comparison below would
        // prove nothing.
        QVERIFY(calls > 0);
        // The changed number is a second trap: had the volume been read again, its type would now
        // be EXT. Setting the same path thus does not replace a call to refresh().
        system.m_Magic = kExt;
        info.setRootPath(CPath(root), true);
        info.setRootPath(CPath(root), false);
        QCOMPARE(system.m_StatCalls.loadAcquire(), calls);
        QCOMPARE(info.fsType(), CFSVolumeInfo::NFS);
    }

    void copiesAreIndependent()
    {
        const QString first = fresh();
        const QString second = fresh();
        CFakeVolumeSystem system;
        system.m_Magic = kNfs;
        const CFSVolumeInfo original(CPath(first), true);
        CFSVolumeInfo copy = original;
        QCOMPARE(copy.rootPath(), CPath(first));
        // The copy gets both another folder and another type, so any data still shared with the
        // original would change what the original reports below.
        system.m_Magic = kExt;
        copy.setRootPath(CPath(second), true);
        QCOMPARE(copy.rootPath(), CPath(second));
        QCOMPARE(copy.fsType(), CFSVolumeInfo::EXT);
        QCOMPARE(original.rootPath(), CPath(first));
        QCOMPARE(original.fsType(), CFSVolumeInfo::NFS);
    }
};

KM_TEST_MAIN(TestVolume)
#include "tst_volume.moc"
