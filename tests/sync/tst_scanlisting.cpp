/*
 * Checks how CScanner lists a space from two sides, the folder on disk and the file rows in the
 * database, into tables of CFileRecord keyed by path relative to the space root. A test puts
 * entries on disk, in the database or in both, runs a listing into empty tables and compares the
 * sorted keys, the return value and the scanner's status. Both sides must yield the same keys and
 * matching records, since a comparison of disk and database rests on them. Other tests cover what
 * a listing leaves out and how it ends: a missing folder is an empty success, a file in a folder's
 * place an Error, a missing root or a space error an Abort. init() builds a new fixture and space
 * for each test, and cleanup() takes them down again.
 */
#include <QtTest>

#include <sys/stat.h>

#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "db/DBFlags.h"
#include "fs/FSVolumeInfo.h"
#include "kernel/Log.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/Scanner.h"
#include "support/TestMain.h"

namespace {

// Sorted, so that the comparisons don't depend on the order in which the table hands out its keys.
// Expected lists must therefore be written in sorted order too: "/.hidden" comes before
// "/file.txt".
QStringList scanListingKeys(const CFileRecordTable &table)
{
    QStringList keys = table.keys();
    keys.sort();
    return keys;
}

// Creates the file or replaces its content. A short write counts as failure, and the file is
// closed when the local QFile goes out of scope. The parent folder must exist already, as QFile
// doesn't create it.
bool scanListingWrite(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class TestScanListing : public QObject
{
    Q_OBJECT

private:
    // Owns the surroundings of the space, including the database the tree builders write to, so it
    // has to outlive m_Space.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    // Absolute path of the space root. local() appends to it without adding a separator, so
    // relative paths must begin with a slash, as the keys in the tables do.
    QString m_Root;

    QString local(const QString &relative) const { return m_Root + relative; }

private slots:
    // Qt Test runs this before each test function. A failed QVERIFY here makes it skip that
    // function, so the tests can use m_Space and m_Root without checking them.
    void init()
    {
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        // Open, writable and scanned once: the scanner may run.
        m_Space->setEnabled(true);
        m_Space->setIsReadOnlySpace(false, false);
        m_Space->setInitialScanned(true);
        CSpaceTestAccess::data(*m_Space).m_ServerStatistics.setSetTime(1);
        m_Root = m_Space->getSpaceRoot().absolutePathAndName(false, false);
        QVERIFY(QFileInfo(m_Root).isDir());
    }

    // Runs after each test, also after a failed one, so the Debug level set by
    // missingSpaceRootAborts() doesn't leak into the next test. The space reference is dropped
    // before the fixture is destroyed.
    void cleanup()
    {
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
        m_Space.clear();
        m_Fixture.reset();
    }

    // a.txt, docs and docs/b.txt give the same keys on both sides.
    void keysOfATree()
    {
        // The builder is given the space root here, so its entries exist on disk as well as in the
        // database and one tree serves both listings.
        CSpaceTreeBuilder tree(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.file("/a.txt", "A"));
        QVERIFY(tree.folder("/docs"));
        QVERIFY(tree.file("/docs/b.txt", "B"));

        CScanner scanner(m_Space.data(), nullptr);
        CFileRecordTable diskFiles, diskDirs, dbFiles, dbDirs;
        QVERIFY(scanner.getFSEntries(m_Space->getSpaceRoot(), diskFiles, diskDirs, true));
        QVERIFY(scanner.getDBEntries(CPath("/"), dbFiles, dbDirs, true));
        // The disk listing was given an absolute path, yet its keys start at the space root, just
        // like the database's. Only then can the two sides be matched key by key.
        QCOMPARE(scanListingKeys(diskFiles), (QStringList{"/a.txt", "/docs/b.txt"}));
        QCOMPARE(scanListingKeys(diskDirs), QStringList{"/docs"});
        QCOMPARE(scanListingKeys(dbFiles), (QStringList{"/a.txt", "/docs/b.txt"}));
        QCOMPARE(scanListingKeys(dbDirs), QStringList{"/docs"});
        // A record keeps folder and name apart, and the folder part ends with a slash: "/docs/"
        // plus "b.txt" gives the key "/docs/b.txt".
        QCOMPARE(diskFiles.value("/docs/b.txt").getPath(), QStringLiteral("/docs/"));
        QCOMPARE(diskFiles.value("/docs/b.txt").getName(), QStringLiteral("b.txt"));
        QCOMPARE(scanner.getStatus(), CScanner::Success);

        // Only the folder's own entries, or the files or the folders alone.
        CFileRecordTable files, dirs;
        // New tables, so that keys left from the recursive run can't pass for results of this one.
        // Without recursion "/docs" itself is still listed, but "/docs/b.txt" is not.
        QVERIFY(scanner.getFSEntries(m_Space->getSpaceRoot(), files, dirs, false));
        QCOMPARE(scanListingKeys(files), QStringList{"/a.txt"});
        QCOMPARE(scanListingKeys(dirs), QStringList{"/docs"});
        CFileRecordTable onlyDirs, onlyFiles;
        QVERIFY(scanner.getFSDirEntries(m_Space->getSpaceRoot(), onlyDirs, true));
        QVERIFY(scanner.getFSFileEntries(m_Space->getSpaceRoot(), onlyFiles, true));
        QCOMPARE(scanListingKeys(onlyDirs), QStringList{"/docs"});
        QCOMPARE(scanListingKeys(onlyFiles), (QStringList{"/a.txt", "/docs/b.txt"}));
    }

    // Both link targets lie inside the space, so the files and folders they point to are listed
    // once under their real paths and the links add no keys of their own.
    void symbolicLinksAreNeverListedHiddenFilesAre()
    {
        QVERIFY(QDir().mkpath(local("/folder")));
        QVERIFY(scanListingWrite(local("/file.txt"), "x"));
        QVERIFY(scanListingWrite(local("/.hidden"), "h"));
        QVERIFY(QFile::link(local("/file.txt"), local("/link-to-file")));
        QVERIFY(QFile::link(local("/folder"), local("/link-to-folder")));

        CScanner scanner(m_Space.data(), nullptr);
        CFileRecordTable files, dirs;
        QVERIFY(scanner.getFSEntries(m_Space->getSpaceRoot(), files, dirs, true));
        QCOMPARE(scanListingKeys(files), (QStringList{"/.hidden", "/file.txt"}));
        QCOMPARE(scanListingKeys(dirs), QStringList{"/folder"});
    }

    // An ignored folder is not listed, but each entry below it is judged by
    // itself.
    void ignoredEntriesAreTestedOneByOne()
    {
        // A folder bearing an ignored name: it is missing from the folders, while keep.txt inside
        // it is listed. A file key may thus have no matching parent key in the folder table. The
        // draft below it and "/~$report.docx" are dropped for their own names.
        QVERIFY(QDir().mkpath(local("/desktop.ini")));
        QVERIFY(scanListingWrite(local("/desktop.ini/keep.txt"), "k"));
        QVERIFY(scanListingWrite(local("/desktop.ini/~draft.tmp"), "t"));
        QVERIFY(scanListingWrite(local("/~$report.docx"), "o"));
        QVERIFY(scanListingWrite(local("/report.docx"), "r"));

        CScanner scanner(m_Space.data(), nullptr);
        CFileRecordTable files, dirs;
        QVERIFY(scanner.getFSEntries(m_Space->getSpaceRoot(), files, dirs, true));
        QCOMPARE(scanListingKeys(files), (QStringList{"/desktop.ini/keep.txt", "/report.docx"}));
        QVERIFY(dirs.isEmpty());
    }

    // A folder that vanished below the root is no failure: the call returns true with empty
    // tables. Compare missingSpaceRootAborts(), where the root itself is gone and the listing must
    // not look like an empty space.
    void removedFolderListsNothing()
    {
        CScanner scanner(m_Space.data(), nullptr);
        CFileRecordTable files, dirs;
        QVERIFY(scanner.getFSEntries(CPath(local("/gone")), files, dirs, false));
        QVERIFY(files.isEmpty());
        QVERIFY(dirs.isEmpty());
        QCOMPARE(scanner.getStatus(), CScanner::Success);
    }

    // A path expected to be a folder but found to be a file gives false and the status Error, and
    // the scanner also requests a scan job of type ST_Error on the space. The log capture must
    // exist before the call to catch its message.
    void folderTurnedFileAsksForAnErrorScan()
    {
        QVERIFY(scanListingWrite(local("/docs"), "now a file"));
        CLogCapture log;
        CScanner scanner(m_Space.data(), nullptr);
        CFileRecordTable files, dirs;
        QVERIFY(!scanner.getFSEntries(CPath(local("/docs")), files, dirs, false));
        QCOMPARE(scanner.getStatus(), CScanner::Error);
        QVERIFY(log.contains(QStringLiteral("path to scan is not a directory:")));
        // The job is current at once: no scan runs.
        QCOMPARE(m_Space->getCurrentScanJob().getType(), CScanJob::ST_Error);
        QCOMPARE(m_Space->getCurrentScanJob().forceLocalChanges(), false);
    }

    void missingSpaceRootAborts()
    {
        // Set before the scanner runs, so that debug messages are logged as well. cleanup() sets
        // the level back to Warning.
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        QVERIFY(QDir(m_Root).removeRecursively());
        CLogCapture log;
        CScanner scanner(m_Space.data(), nullptr);
        CFileRecordTable files, dirs;
        // Abort instead of an empty success: with empty tables and a good status, a caller could
        // take every file of the space for deleted. The space also gets the error E_PathNotFound.
        QVERIFY(!scanner.getFSEntries(m_Space->getSpaceRoot(), files, dirs, true));
        QCOMPARE(scanner.getStatus(), CScanner::Abort);
        QVERIFY(log.contains(QStringLiteral("space root does not exist:")));
        QVERIFY(log.contains(QStringLiteral("Status changed from Success to Abort")));
        QVERIFY(m_Space->hasSpaceError(CSpace::E_PathNotFound));
    }

    void scanOutsideTheBaseIsRefused()
    {
        CLogCapture log;
        CScanner scanner(m_Space.data(), nullptr);
        CFileRecordTable files, dirs;
        // "/usr" doesn't lie below the base path, the space root. The folder table is passed
        // before the file table here, the other way round from getFSEntries().
        QVERIFY(!scanner.scan(CPath("/usr"), m_Space->getSpaceRoot(), dirs, files, QDir::Filters(0x630B), nullptr,
            nullptr, false));
        QCOMPARE(scanner.getStatus(), CScanner::Error);
        // The failed condition is captured as text and the call still returns, so the test can
        // compare it. The list must hold this one condition and no other.
        QCOMPARE(log.assertConditions(), QStringList{"basePath.isSuperPath(scanPath, Qt::CaseSensitive)"});
    }

    void databaseListingWithAndWithoutRecursion()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), m_Space->getSpaceID());
        QVERIFY(tree.file("/docs/b.txt", "B"));
        QVERIFY(tree.file("/docs/sub/c.txt", "C"));
        CScanner scanner(m_Space.data(), nullptr);
        CFileRecordTable flat, deep, dirs;
        // The first flag picks folders (true) or files (false), the second recursion. The folder
        // rows for "/docs" and "/docs/sub" were never added explicitly; the builder makes them
        // along with the files.
        QVERIFY(scanner.getDBEntries(CPath("/docs"), flat, false, false));
        QCOMPARE(scanListingKeys(flat), QStringList{"/docs/b.txt"});
        QVERIFY(scanner.getDBEntries(CPath("/docs"), deep, false, true));
        QCOMPARE(scanListingKeys(deep), (QStringList{"/docs/b.txt", "/docs/sub/c.txt"}));
        QVERIFY(scanner.getDBEntries(CPath("/docs"), dirs, true, false));
        QCOMPARE(scanListingKeys(dirs), QStringList{"/docs/sub"});
    }

    // Below a folder means below it: neighbours whose path only shares its
    // first characters stay out, also those that sort right after it in the
    // database's own order.
    void recursiveListingKeepsToItsFolder()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), m_Space->getSpaceID());
        QVERIFY(tree.file("/docs/b.txt", "B"));
        QVERIFY(tree.file("/docs/sub/c.txt", "C"));
        // In little-endian UTF-16 the slash is the bytes 2F 00, U+012F is 2F 01, and the digit 0
        // is 30 00. A bytewise range from "/docs/" up to "/docs0" would therefore let "/docs" +
        // U+012F in, although it is another folder. U+0130, bytes 30 01, tests the other side of
        // that bound.
        QVERIFY(tree.file(QStringLiteral("/docs") + QChar(0x012F) + QStringLiteral("/x.txt"), "X"));
        QVERIFY(tree.file(QStringLiteral("/docs") + QChar(0x0130) + QStringLiteral("/w.txt"), "W"));
        QVERIFY(tree.file("/docs0/y.txt", "Y"));
        QVERIFY(tree.file("/doc/z.txt", "Z"));
        QVERIFY(tree.file("/docs.txt", "D"));
        CScanner scanner(m_Space.data(), nullptr);
        CFileRecordTable files, dirs;
        QVERIFY(scanner.getDBEntries(CPath("/docs"), files, dirs, true));
        QCOMPARE(scanListingKeys(files), (QStringList{"/docs/b.txt", "/docs/sub/c.txt"}));
        QCOMPARE(scanListingKeys(dirs), QStringList{"/docs/sub"});
        CFileRecordTable all, allDirs;
        QVERIFY(scanner.getDBEntries(CPath("/"), all, allDirs, true));
        // Seven files were added, and they need six folders: /docs, /docs/sub, the two with the
        // special characters, /docs0 and /doc. "/docs.txt" lies in the root, which isn't listed
        // itself.
        QCOMPARE(all.size(), 7);
        QCOMPARE(allDirs.size(), 6);
    }

    void rowsNotInTheFolderAreNotListed()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), m_Space->getSpaceID());
        // These two are the control: the same builder with default options gives rows that are
        // listed, so the others stay out because of the one option changed for each.
        QVERIFY(tree.file("/kept.txt", "K"));
        QVERIFY(tree.folder("/kept"));
        CSpaceTreeBuilder::Options trashed;
        trashed.extraFlags = CDBFileFlag::Trashed;
        QVERIFY(tree.file("/trashed.txt", "T", trashed));
        QVERIFY(tree.folder("/trashed", trashed));
        CSpaceTreeBuilder::Options invisible;
        invisible.fileColumns.insert("Flags", 0);
        QVERIFY(tree.file("/invisible.txt", "I", invisible));
        CSpaceTreeBuilder::Options deleted;
        // Here the state sits in the flags of the version, not of the file, so the listing has to
        // look at the version as well. The same goes for DeleteInProgress below.
        deleted.versionColumns.insert("Flags", CDBVersionFlag::Deleted);
        QVERIFY(tree.file("/deleted.txt", "D", deleted));
        CSpaceTreeBuilder::Options deleting;
        deleting.versionColumns.insert("Flags", CDBVersionFlag::DeleteInProgress);
        QVERIFY(tree.file("/deleting.txt", "D", deleting));
        CSpaceTreeBuilder::Options notOnDisk;
        notOnDisk.inFS = false;
        QVERIFY(tree.folder("/not-on-disk", notOnDisk));
        QVERIFY(tree.file("/not-on-disk.txt", "N", notOnDisk));

        CScanner scanner(m_Space.data(), nullptr);
        CFileRecordTable files, dirs;
        QVERIFY(scanner.getDBEntries(CPath("/"), files, dirs, true));
        QCOMPARE(scanListingKeys(files), QStringList{"/kept.txt"});
        QCOMPARE(scanListingKeys(dirs), QStringList{"/kept"});
    }

    void recordFields()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot());
        CSpaceTreeBuilder::Options folderOptions;
        folderOptions.permissions = 0x7750;
        QVERIFY(tree.folder("/docs", folderOptions));
        CSpaceTreeBuilder::Options fileOptions;
        // A whole second, so the time survives being stored on disk and in the database and can be
        // compared exactly in milliseconds.
        fileOptions.modified = QDateTime(QDate(2031, 5, 6), QTime(7, 8, 9), Qt::UTC);
        fileOptions.permissions = 0x6640;
        QVERIFY(tree.file("/docs/b.txt", "hello", fileOptions));

        CScanner scanner(m_Space.data(), nullptr);
        CFileRecordTable dbFiles, dbDirs, diskFiles, diskDirs;
        QVERIFY(scanner.getDBEntries(CPath("/"), dbFiles, dbDirs, true));
        QVERIFY(scanner.getFSEntries(m_Space->getSpaceRoot(), diskFiles, diskDirs, true));

        struct stat st;
        const double modifiedMs = double(fileOptions.modified.toMSecsSinceEpoch());
        const QByteArray md5 = QCryptographicHash::hash("hello", QCryptographicHash::Md5);

        // A folder's database record carries permissions and file system ID, but size 0, time 0.0
        // and an empty fingerprint.
        const CFileRecord dbDir = dbDirs.value("/docs");
        QVERIFY(dbDir.isDirectory());
        QCOMPARE(dbDir.getSize(), qint64(0));
        QCOMPARE(dbDir.getModifyTimeDouble(), 0.0);
        QVERIFY(dbDir.getFingerprint().isEmpty());
        QCOMPARE(int(dbDir.getPermissions()), 0x7750);
        QVERIFY(::lstat(QFile::encodeName(local("/docs")).constData(), &st) == 0);
        // The file system ID is the inode number, read here with lstat() independently of the
        // scanner.
        QCOMPARE(dbDir.getFSID(), qint64(st.st_ino));
        QCOMPARE(dbDir.getDriveType(), 0u);

        const CFileRecord dbFile = dbFiles.value("/docs/b.txt");
        QVERIFY(!dbFile.isDirectory());
        QCOMPARE(dbFile.getSize(), qint64(5));
        QCOMPARE(dbFile.getModifyTimeDouble(), modifiedMs);
        QCOMPARE(dbFile.getCreateTimeDouble(), modifiedMs);
        QCOMPARE(dbFile.getFingerprint(), md5);
        QVERIFY(dbFile.isFingerprintFixed());
        QCOMPARE(int(dbFile.getPermissions()), 0x6640);
        // Refills st with the file's data; the disk record below is checked against this same
        // inode number.
        QVERIFY(::lstat(QFile::encodeName(local("/docs/b.txt")).constData(), &st) == 0);
        QCOMPARE(dbFile.getFSID(), qint64(st.st_ino));

        // The disk side tells the same, and its digest is computed on demand.
        const CFileRecord diskFile = diskFiles.value("/docs/b.txt");
        QCOMPARE(diskFile.getFSID(), qint64(st.st_ino));
        QCOMPARE(diskFile.getSize(), qint64(5));
        QCOMPARE(diskFile.getModifyTimeDouble(), modifiedMs);
        QCOMPARE(int(diskFile.getPermissions()), 0x6640);
        // Asked before the digest is fetched, so it sees the record as the listing left it. The
        // database record's fingerprint is fixed from the start.
        QVERIFY(!diskFile.isFingerprintFixed());
        QCOMPARE(diskFile.getFingerprint(), md5);
        QCOMPARE(diskFile.getRoot(), m_Space->getSpaceRoot());
        const QSharedPointer<const CFSVolumeInfo> volume = m_Space->getVolumeInfo();
        // Without valid volume information there is nothing to compare the drive type with, so the
        // check is left out.
        if (volume && volume->isValid())
            QCOMPARE(diskFile.getDriveType(), quint32(volume->driveType()));
        QCOMPARE(int(diskDirs.value("/docs").getPermissions()), 0x7750);
        // Starts as false, so the last check passes only if isIdentic() sets it. The return value
        // and ok are separate results, and both must be true.
        bool ok = false;
        QVERIFY(CFileRecord::isIdentic(diskFile, dbFile, true, &ok));
        QVERIFY(ok);
    }

    // With a filled table the first entry of a key stays; with an empty one
    // the listing's own later rows win.
    void filledTableKeepsItsEntries()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), m_Space->getSpaceID());
        QVERIFY(tree.file("/a.txt", "database"));
        CScanner scanner(m_Space.data(), nullptr);
        CFileRecordTable table;
        // The ID 77 marks the record made by hand. It goes in under the key the listing will
        // produce for its own row, so the two collide; the call still returns true and 77 must
        // remain.
        const CFileRecord mine(false, "/", "a.txt", 0, 0, 77, 1, CFSInfo::Attributes(), QFileDevice::Permissions(),
            QByteArray("x"), nullptr);
        table.insert("/a.txt", mine);
        QVERIFY(scanner.getDBEntries(CPath("/"), table, false, true));
        QCOMPARE(table.value("/a.txt").getFSID(), qint64(77));
    }

    void stoppedListingAborts()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.file("/a.txt", "A"));
        // The error is set before either listing starts. "/a.txt" exists on both sides, so the
        // empty file table at the end shows that neither listing got as far as adding it.
        QVERIFY(m_Space->setSpaceError(CSpace::E_DiskFull, false));
        CScanner scanner(m_Space.data(), nullptr);
        CFileRecordTable files, dirs;
        QVERIFY(!scanner.getFSEntries(m_Space->getSpaceRoot(), files, dirs, true));
        QCOMPARE(scanner.getStatus(), CScanner::Abort);
        QVERIFY(!scanner.getDBEntries(CPath("/"), files, dirs, true));
        QCOMPARE(scanner.getStatus(), CScanner::Abort);
        QVERIFY(files.isEmpty());
    }
};

// The .moc include below holds the meta-object code for the Q_OBJECT class and needs its full
// definition, so it must stay after the class.
KM_TEST_MAIN(TestScanListing)
#include "tst_scanlisting.moc"
