#include <QtTest>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseUtils.h"
#include "db/DBAPI.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/FsVolumeTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "sync/ArchiveManager.h"
#include "support/TestMain.h"

namespace {

// The presence of this variable marks the child process; its value is not looked at.
const char *const kSpaceFoldersNoSync = "KM_SPACEFOLDERS_TEST_NO_FS_SYNC";

bool spaceFoldersInChild()
{
    return qEnvironmentVariableIsSet(kSpaceFoldersNoSync);
}

// Sync to the file system is decided once per process: the cases without it
// run in a child of this program. Empty when the child passed the case.
QString spaceFoldersRunWithoutSync(const QString &testCase)
{
    QProcess child;
    // The child gets a full copy of the parent's environment plus the marker, so that library
    // paths and display settings stay as they are.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kSpaceFoldersNoSync), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    // Both output channels are merged, so the texts searched for below are found whichever channel
    // the child prints them on.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), kmTestSelfArguments({testCase}));
    // Waits at most two minutes. A child that is still running then is killed when the QProcess
    // object is destroyed.
    if (!child.waitForFinished(120000))
        return QStringLiteral("child did not finish");
    const QString output = QString::fromUtf8(child.readAll());
    // An exit code of 0 is not enough, as a child that ran no case could also end that way. The
    // output must show that the sync was really switched off, that something passed and that
    // nothing failed.
    const bool passed = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0
        && output.contains(QStringLiteral("file-system sync off")) && output.contains(QStringLiteral("PASS   : "))
        && !output.contains(QStringLiteral("FAIL!"));
    return passed ? QString() : output;
}

// Missing parent folders are created first, and an existing file is overwritten. The result of
// mkpath() needs no check, because opening the file fails when its folder is missing.
bool spaceFoldersTouch(const QString &path, const QByteArray &content = QByteArray("x"))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Tells a rename from a copy: a renamed file keeps its inode on the same volume, while a copy gets
// a new one. A link is not followed, and 0 stands for a path that can't be read.
quint64 spaceFoldersInode(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? quint64(info.st_ino) : 0;
}

QString spaceFoldersColumn(quint32 spaceID, const QString &column)
{
    // Reads the table itself rather than the Space object, so a test sees what was stored and not
    // just what is held in memory. The column name goes in as text because SQL can't bind names,
    // and "<no row>" keeps a missing row apart from an empty value.
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT %1 FROM tbl_space WHERE ID = ?").arg(column));
    query.bindValue(0, QVariant(spaceID));
    query.execute();
    return query.next() ? query.valueAsString(column, nullptr, true) : QStringLiteral("<no row>");
}

// A volume that compares names without letter case, played over a real
// (case-sensitive) folder: every probe finds the entry whatever its case.
class CSpaceFoldersCaseInsensitiveProbe : public CSpaceFolderProbe
{
public:
    // The real entry the path stands for, ignoring case; empty when none.
    static QString resolve(const CPath &path)
    {
        // Only the last part of the path is compared without case; the parent folder must be
        // spelled as on disk. With a folder docs present, a path ending in Docs gives the one
        // ending in docs.
        const QFileInfo info(path.absolutePathAndName());
        const QDir parent(info.absolutePath());
        // Hidden entries take up a name too, and the System filter adds broken links, which Qt
        // would otherwise leave out.
        const QStringList names = parent.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            if (name.compare(info.fileName(), Qt::CaseInsensitive) == 0)
                return parent.filePath(name);
        }
        return QString();
    }
    bool exists(const CPath &path) const override { return !resolve(path).isEmpty(); }
    // Hidden entries count as content, so a folder that holds nothing but a dot file is not empty.
    // A file with the name is not an empty folder either.
    bool isEmptyFolder(const CPath &path) const override
    {
        const QString real = resolve(path);
        return !real.isEmpty() && QFileInfo(real).isDir()
            && QDir(real).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
    }
    // Removes the entry under its real spelling, as the folder below is case-sensitive. rmdir()
    // refuses a folder with content, so nothing but an empty folder can be lost.
    bool removeEmptyFolder(const CPath &path) const override
    {
        const QString real = resolve(path);
        return !real.isEmpty() && QDir().rmdir(real);
    }
};

// An archive manager whose removals fail and are recorded.
class CSpaceFoldersFailingArchive : public CArchiveManager
{
public:
    // Leaves the disk alone and reports failure, so the caller has to count the attempt. The
    // number passed in is kept beside the path, in the order of the calls.
    bool getRidOfDirectory(const CPath &path, int attempts, bool flag) override
    {
        Q_UNUSED(flag)
        calls << qMakePair(path.absolutePathAndName(), attempts);
        return false;
    }
    QList<QPair<QString, int>> calls;
};

} // namespace

class TestSpaceFolders : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;

    QString spaces() const { return m_Fixture->spacesPath().absolutePathAndName(); }

private slots:
    // Runs before the first fixture is built, so in the child the sync is already off when the
    // first Space is added.
    void initTestCase()
    {
        if (spaceFoldersInChild()) {
            CKernel::sSettings()->setSyncToFileSystemSupported(false);
            // The parent searches the child's output for exactly this text, so both places have to
            // change together.
            qInfo("file-system sync off");
        }
    }

    void init()
    {
        // Decorations have their own test and want icons and desktop tools.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup()
    {
        // The probe and the archive manager are local objects of a test function and are gone by
        // now. Their pointers are cleared before the fixture is torn down, so that nothing can
        // call them during or after that. Cleanup also runs after a failed test, which a reset at
        // the end of the test would not.
        CSpacePhaseUtils::setFolderProbeForTesting(nullptr);
        CArchiveManager::setInstanceForTesting(nullptr);
        m_Fixture.reset();
        CKernel::sSettings()->removeSetting(CSetting::ENABLE_FOLDER_DECORATION);
    }

    // ---- Free names ------------------------------------------------------------

    void makeDirectoryUnique_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << QStringList() << "backup"
                              << "Work_backup";
        // The plain suffix is tried first and counting starts at 2, so there is never a
        // Work_backup_1.
        QTest::newRow("first taken") << QStringList {"Work_backup"} << "backup"
                                     << "Work_backup_2";
        QTest::newRow("two taken") << QStringList {"Work_backup", "Work_backup_2"} << "backup"
                                   << "Work_backup_3";
        // The search goes upwards and stops at the first free name: Work_backup is taken,
        // Work_backup_2 is free, and the existing Work_backup_3 is never reached.
        QTest::newRow("gap stays unused") << QStringList {"Work_backup", "Work_backup_3"} << "backup"
                                          << "Work_backup_2";
        // The path has to be free of anything, not just of folders. The test creates names that
        // end in _old as files and the others as folders.
        QTest::newRow("a file counts") << QStringList {"Work_old"} << "old"
                                       << "Work_old_2";
        // A numbered folder does not matter as long as the unnumbered name is free.
        QTest::newRow("only the counted one taken") << QStringList {"Work_backup_2"} << "backup"
                                                    << "Work_backup";
    }

    void makeDirectoryUnique()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, suffix);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        for (const QString &name : existing) {
            if (name.endsWith(QLatin1String("_old")))
                QVERIFY(spaceFoldersTouch(dir.filePath(name)));
            else
                QVERIFY(QDir(dir.path()).mkdir(name));
        }
        // The folder Work itself is never created here: the method looks at the names made from
        // it, not at whether the source exists.
        const CPath result = CSpacePhaseUtils::makeDirectoryUnique(CPath(dir.filePath("Work")), suffix);
        QCOMPARE(result.absolutePathAndName(), dir.filePath(expected));
    }

    void findNonExistingPath_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("expected");
        // Unlike makeDirectoryUnique(), the path is returned as it is when nothing stands there,
        // and the number follows the name directly: Work, Work_2, Work_3.
        QTest::newRow("free") << QStringList() << "Work";
        QTest::newRow("taken") << QStringList {"Work"} << "Work_2";
        QTest::newRow("two taken") << QStringList {"Work", "Work_2"} << "Work_3";
        // The ending .file is a marker for the test, which cuts off these five characters and
        // creates a file called Work.
        QTest::newRow("a file counts") << QStringList {"Work.file"} << "Work_2";
        // Expects the temporary folder to lie on a case-sensitive volume, where work and Work are
        // two names.
        QTest::newRow("other case on a case-sensitive volume") << QStringList {"work"} << "Work";
    }

    void findNonExistingPath()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        for (const QString &name : existing) {
            if (name.endsWith(QLatin1String(".file")))
                QVERIFY(spaceFoldersTouch(dir.filePath(name.chopped(5))));
            else
                QVERIFY(QDir(dir.path()).mkdir(name));
        }
        // Removal of empty folders is on, yet an empty folder with exactly the wanted name is kept
        // and a number is added. The test with the case-insensitive volume shows when a folder
        // does give way.
        const CPath result = CSpacePhaseUtils::findNonExistingPath(CPath(dir.filePath("Work")), true);
        QCOMPARE(result.absolutePathAndName(), dir.filePath(expected));
        // Nothing was removed on the way.
        for (const QString &name : existing)
            QVERIFY(QFileInfo::exists(dir.filePath(name.endsWith(QLatin1String(".file")) ? name.chopped(5) : name)));
    }

    void findNonExistingPathCaseInsensitiveVolume_data()
    {
        QTest::addColumn<bool>("folderEmpty");
        QTest::addColumn<bool>("removeEmptyDir");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("docsKept");
        // On such a volume an empty docs blocks the name Docs. With removal on, docs is deleted
        // and the wanted spelling becomes free; in the other two rows docs stays and Docs_2 is the
        // answer.
        QTest::newRow("empty, removal on") << true << true << "Docs" << false;
        QTest::newRow("empty, removal off") << true << false << "Docs_2" << true;
        QTest::newRow("not empty") << false << true << "Docs_2" << true;
    }

    void findNonExistingPathCaseInsensitiveVolume()
    {
        QFETCH(bool, folderEmpty);
        QFETCH(bool, removeEmptyDir);
        QFETCH(QString, expected);
        QFETCH(bool, docsKept);
        CSpaceFoldersCaseInsensitiveProbe probe;
        CSpacePhaseUtils::setFolderProbeForTesting(&probe);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("docs"));
        // The content is a hidden file, so a check for emptiness that overlooks hidden entries
        // would delete the folder and fail the row.
        if (!folderEmpty)
            QVERIFY(spaceFoldersTouch(dir.filePath("docs/.hidden")));
        const CPath result = CSpacePhaseUtils::findNonExistingPath(CPath(dir.filePath("Docs")), removeEmptyDir);
        QCOMPARE(result.absolutePathAndName(), dir.filePath(expected));
        // Looks at the real folder and not through the probe, so it asks for docs in exactly this
        // spelling.
        QCOMPARE(QFileInfo::exists(dir.filePath("docs")), docsKept);
    }

    // ---- Backups -----------------------------------------------------------------

    void renameFolderToBackupOnTheSameVolume()
    {
        QTemporaryDir dir;
        QVERIFY(spaceFoldersTouch(dir.filePath("Work/a.txt")));
        QVERIFY(QDir(dir.path()).mkdir("Work_backup"));
        const quint64 inode = spaceFoldersInode(dir.filePath("Work/a.txt"));
        CLogCapture log;
        CPath backup;
        // The first path is the folder to move, the second the one the backup is named after, and
        // the third receives the result. Work_backup already exists, so the backup becomes
        // Work_backup_2.
        QVERIFY(CSpacePhaseUtils::renameFolderToBackup(CPath(dir.filePath("Work")), CPath(dir.filePath("Work")), backup));
        QCOMPARE(backup.absolutePathAndName(), dir.filePath("Work_backup_2"));
        QVERIFY(!QFileInfo::exists(dir.filePath("Work")));
        // Renamed, not copied: the file is the same one.
        QCOMPARE(spaceFoldersInode(dir.filePath("Work_backup_2/a.txt")), inode);
        QVERIFY(log.contains(QStringLiteral("making a backup of")));
    }

    void renameFolderToBackupAcrossVolumes()
    {
        QTemporaryDir dir;
        QVERIFY(spaceFoldersTouch(dir.filePath("Spaces/Work/sub/a.txt"), "content"));
        QVERIFY(QDir(dir.path()).mkdir("Other"));
        const quint64 inode = spaceFoldersInode(dir.filePath("Spaces/Work/sub/a.txt"));
        CFakeVolumeSystem volumes;
        // Gives the folder Other a device number of its own, so the two paths count as different
        // volumes although both lie in one temporary folder. A plain rename would work here in
        // truth, so the inode has to show that it was not used.
        volumes.m_DevicesByFolder.insert(QFile::encodeName(dir.filePath("Other")), 0x7777);
        CPath backup;
        QVERIFY(CSpacePhaseUtils::renameFolderToBackup(
            CPath(dir.filePath("Spaces/Work")), CPath(dir.filePath("Other/Work")), backup));
        QCOMPARE(backup.absolutePathAndName(), dir.filePath("Other/Work_backup"));
        QVERIFY(!QFileInfo::exists(dir.filePath("Spaces/Work")));
        QFile moved(dir.filePath("Other/Work_backup/sub/a.txt"));
        QVERIFY(moved.open(QIODevice::ReadOnly));
        QCOMPARE(moved.readAll(), QByteArray("content"));
        // Copied and deleted: a new file.
        QVERIFY(spaceFoldersInode(moved.fileName()) != inode);
    }

    void renameFolderToBackupWithoutSource()
    {
        QTemporaryDir dir;
        // Set beforehand to show that the path is left alone when there is nothing to back up. The
        // call still succeeds, so a caller can't take success as a sign that the backup path was
        // filled in.
        CPath backup(QStringLiteral("/untouched"));
        QVERIFY(CSpacePhaseUtils::renameFolderToBackup(CPath(dir.filePath("Gone")), CPath(dir.filePath("Gone")), backup));
        QCOMPARE(backup.absolutePathAndName(), QStringLiteral("/untouched"));
    }

    void renameFileToBackup_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("expected");
        // The addition goes before the first dot, so that the complete suffix survives:
        // report.tar.gz gives report_copy_2.tar.gz and not report.tar_copy_2.gz. Files start at 2
        // even when no copy exists.
        QTest::newRow("complete suffix") << "report.tar.gz" << QStringList() << "report_copy_2.tar.gz";
        QTest::newRow("taken") << "report.tar.gz" << QStringList {"report_copy_2.tar.gz"} << "report_copy_3.tar.gz";
        QTest::newRow("no suffix") << "notes" << QStringList() << "notes_copy_2";
    }

    void renameFileToBackup()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, existing);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QVERIFY(spaceFoldersTouch(dir.filePath(name), "mine"));
        // The files in the way have other content, so the check for "mine" below would notice if
        // the wrong file were found under the expected name.
        for (const QString &other : existing)
            QVERIFY(spaceFoldersTouch(dir.filePath(other), "other"));
        CPath backup;
        QVERIFY(CSpacePhaseUtils::renameFileToBackup(CPath(dir.filePath(name)), backup));
        QCOMPARE(backup.absolutePathAndName(), dir.filePath(expected));
        QFile file(dir.filePath(expected));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("mine"));
        QVERIFY(!QFileInfo::exists(dir.filePath(name)));
    }

    void moveToBackupOfARootThatIsAFile()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("report.tar.gz");
        // No folder is created for the Space, which leaves its root path free for a file of that
        // name.
        options.folderOnDisk = false;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        QVERIFY(spaceFoldersTouch(spaces() + "/report.tar.gz"));
        CPath backup;
        QVERIFY(CSpacePhaseUtils::moveToBackup(space, backup));
        // A root that is a file is named by the rule for files, with _copy_2 before the suffix,
        // and not with the _backup that folders get.
        QCOMPARE(backup.absolutePathAndName(), spaces() + "/report_copy_2.tar.gz");
        QVERIFY(QFileInfo(spaces() + "/report_copy_2.tar.gz").isFile());
    }

    void moveToBackupTakesThePreviousRoot()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Work"));
        QVERIFY(space);
        QTemporaryDir elsewhere;
        const QString previous = elsewhere.filePath("OldWork");
        QVERIFY(spaceFoldersTouch(previous + "/a.txt"));
        // While a previous root is stored, the content of the Space still lies there. That folder
        // is therefore the one to back up, and the current root merely gives the place and the
        // name.
        QVERIFY(space->setPreviousSpaceRootInDB(CPath(previous)));
        CPath backup;
        QVERIFY(CSpacePhaseUtils::moveToBackup(space, backup));
        // The backup goes beside the current root; the current root stays.
        QCOMPARE(backup.absolutePathAndName(), spaces() + "/Work_backup");
        QVERIFY(QFileInfo::exists(spaces() + "/Work_backup/a.txt"));
        QVERIFY(QFileInfo(spaces() + "/Work").isDir());
        QVERIFY(!QFileInfo::exists(previous));
    }

    void backupSpaceInFSStoresTheBackupRoot()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Work"));
        QVERIFY(space);
        QVERIFY(spaceFoldersTouch(spaces() + "/Work/a.txt"));
        QVERIFY(CSpacePhaseUtils::backupSpaceInFS(space));
        QCOMPARE(space->getBackupSpaceRoot().absolutePathAndName(), spaces() + "/Work_backup");
        // The object and the table are checked separately, since a root kept only in memory would
        // be lost with the process.
        QCOMPARE(spaceFoldersColumn(space->getSpaceID(), "BackupSpaceRoot"), spaces() + "/Work_backup");
        QVERIFY(QFileInfo::exists(spaces() + "/Work_backup/a.txt"));
        // A backup that succeeds writes no entry to the log, in contrast to the failing one in
        // failedBackupWritesOneTemporaryError().
        QCOMPARE(CDBFixture::count("tbl_log"), 0);

        // A second backup keeps the first backup root.
        QVERIFY(QDir().mkpath(spaces() + "/Work"));
        // The second backup gets a new folder, Work_backup_2, but the stored root still names
        // Work_backup. The column thus leads to the oldest backup and not to the latest.
        QVERIFY(CSpacePhaseUtils::backupSpaceInFS(space));
        QVERIFY(QFileInfo(spaces() + "/Work_backup_2").isDir());
        QCOMPARE(spaceFoldersColumn(space->getSpaceID(), "BackupSpaceRoot"), spaces() + "/Work_backup");
    }

    void failedBackupWritesOneTemporaryError()
    {
        // A virtual Space is backed up into the Spaces folder; here that
        // path is a file, so neither a rename nor a move can succeed.
        QTemporaryDir virtualDir;
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Projects");
        options.flags = CSpace::SF_Virtual;
        options.root = CPath(virtualDir.filePath("Projects"));
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        // Works because the Spaces folder is empty: the root of the virtual Space lies in another
        // temporary folder. rmdir() would refuse a folder with content.
        QVERIFY(QDir().rmdir(spaces()));
        QVERIFY(spaceFoldersTouch(spaces()));

        QVERIFY(!CSpacePhaseUtils::backupSpaceInFS(space));
        // Exactly one entry, so a user is not told twice about one failed backup.
        QCOMPARE(CDBFixture::count("tbl_log"), 1);
        // The texts of an entry lie in a table of their own, joined once for each of the two
        // details. The left joins keep the entry even without its texts, so a missing text shows
        // up as a wrong value and not as a missing row.
        CDBQuery query = CDBQuery::mkQuery(
            QStringLiteral("SELECT l.Type, l.Flags, l.SpaceID, l.UserID, l.DeviceID, d1.Detail AS D1, d2.Detail AS D2 "
                           "FROM tbl_log l LEFT JOIN tbl_logdetail d1 ON d1.ID = l.DetailID1 "
                           "LEFT JOIN tbl_logdetail d2 ON d2.ID = l.DetailID2"));
        QVERIFY(query.execute());
        QVERIFY(query.next());
        QCOMPARE(query.valueAsUInt("Type", nullptr, true), quint32(CDBLogType::LT_TemporaryError));
        QCOMPARE(query.valueAsUInt("SpaceID", nullptr, true), space->getSpaceID());
        // The error is logged in the name of the local member and device, as the failure happened
        // on this machine.
        const CSpaceFixture::Member local = m_Fixture->localMember(space->getSpaceID());
        QCOMPARE(query.valueAsUInt("UserID", nullptr, true), local.userID);
        QCOMPARE(query.valueAsUInt("DeviceID", nullptr, true), local.deviceIDs.value(0));
        QCOMPARE(query.valueAsString("D1", nullptr, true), QStringLiteral("Failed to rename Space folder."));
        QCOMPARE(query.valueAsString("D2", nullptr, true), QStringLiteral("Please close all open files and folders."));
        // The folder is still where it was, and no backup root was stored.
        QVERIFY(QFileInfo(virtualDir.filePath("Projects")).isDir());
        QVERIFY(space->getBackupSpaceRoot().isEmpty());
    }

    // ---- Removal -----------------------------------------------------------------

    void deleteSpaceInFSRemovesThePreviousRootWhileAMoveIsPending_data()
    {
        QTest::addColumn<bool>("keepBackupRoot");
        QTest::newRow("backup root cleared") << false;
        QTest::newRow("backup root kept") << true;
    }

    // With a previous root stored, deletion goes for the old folder and spares the current one,
    // which may already hold new files. The previous root is cleared afterwards, so a second call
    // would no longer find it. The flag decides about the stored backup root alone.
    void deleteSpaceInFSRemovesThePreviousRootWhileAMoveIsPending()
    {
        QFETCH(bool, keepBackupRoot);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Work"));
        QVERIFY(space);
        QVERIFY(spaceFoldersTouch(spaces() + "/Work/new.txt"));
        QTemporaryDir elsewhere;
        QVERIFY(spaceFoldersTouch(elsewhere.filePath("OldWork/old.txt")));
        QVERIFY(space->setPreviousSpaceRootInDB(CPath(elsewhere.filePath("OldWork"))));
        // Only the path is stored; no such folder is created. The test is about the column and not
        // about a folder on disk.
        QVERIFY(space->setBackupSpaceRootInDB(CPath(elsewhere.filePath("Work_backup"))));
        CLogCapture log;
        QVERIFY(CSpacePhaseUtils::deleteSpaceInFS(space, keepBackupRoot));
        QVERIFY(!QFileInfo::exists(elsewhere.filePath("OldWork")));
        QVERIFY(QFileInfo::exists(spaces() + "/Work/new.txt"));
        QVERIFY(space->getPreviousSpaceRoot().isEmpty());
        // An empty result means that the row is there and the column was cleared, as a missing row
        // would give "<no row>".
        QCOMPARE(spaceFoldersColumn(space->getSpaceID(), "PreviousSpaceRoot"), QString());
        QCOMPARE(spaceFoldersColumn(space->getSpaceID(), "BackupSpaceRoot"),
            keepBackupRoot ? elsewhere.filePath("Work_backup") : QString());
        QVERIFY(log.contains(QStringLiteral("delete Space in FS")));
    }

    void deleteSpaceInFSNeverFollowsALink()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Work"));
        QVERIFY(space);
        QTemporaryDir outside;
        QVERIFY(spaceFoldersTouch(outside.filePath("keep/precious.txt")));
        QVERIFY(spaceFoldersTouch(spaces() + "/Work/sub/a.txt"));
        // One link leads to a folder from a level further down, the other to a file from the top.
        // A removal that entered the first would delete precious.txt outside the Space, so links
        // have to be removed as links.
        QVERIFY(QFile::link(outside.filePath("keep"), spaces() + "/Work/sub/link"));
        QVERIFY(QFile::link(outside.filePath("keep/precious.txt"), spaces() + "/Work/file-link"));
        QVERIFY(CSpacePhaseUtils::deleteSpaceInFS(space, false));
        QVERIFY(!QFileInfo::exists(spaces() + "/Work"));
        QVERIFY(QFileInfo::exists(outside.filePath("keep/precious.txt")));
    }

    void failedRemovalsCountTheirAttempts()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Work"));
        QVERIFY(space);
        CSpaceFoldersFailingArchive archive;
        CArchiveManager::setInstanceForTesting(&archive);
        // Each failed call raises the count for its own kind of folder by one, and the next call
        // passes that count on. Two calls give the attempts 0 and 1 and leave the counter at 2.
        QVERIFY(!CSpacePhaseUtils::deleteSpaceInFS(space, false));
        QVERIFY(!CSpacePhaseUtils::deleteSpaceInFS(space, false));
        // A failure on the incoming folder does not stop the work on the outgoing one: both are
        // tried, and each has its own counter.
        QVERIFY(!CSpacePhaseUtils::deleteTransferFolders(space));
        QCOMPARE(space->getDeleteState().SpaceFolderAttempts, 2);
        QCOMPARE(space->getDeleteState().TransferInAttempts, 1);
        QCOMPARE(space->getDeleteState().TransferOutAttempts, 1);
        QVERIFY(!CSpacePhaseUtils::deleteTransferFolders(space));
        QCOMPARE(space->getDeleteState().TransferInAttempts, 2);
        // Each removal was told how often it had failed before.
        CSettings *settings = CKernel::sSettings();
        const QString root = spaces() + "/Work";
        const QString in = settings->getLocalTransferInFolder(space->getSpaceID()).absolutePathAndName();
        const QString out = settings->getLocalTransferOutFolder(space->getSpaceID()).absolutePathAndName();
        const QList<QPair<QString, int>> expected {
            {root, 0}, {root, 1}, {in, 0}, {out, 0}, {in, 1}, {out, 1}};
        // The order matters as well: both calls for the Space folder come first, then in and out
        // with 0, then in and out with 1.
        QCOMPARE(archive.calls, expected);
        // The folder and the root columns stay.
        QVERIFY(QFileInfo(root).isDir());
    }

    void deleteTransferFoldersRunsWithoutSyncToFS()
    {
        // In the parent this branch starts the child with just this case, reports its result and
        // returns. In the child the branch is skipped and the real test below runs.
        if (!spaceFoldersInChild()) {
            // The text must equal the name of this method, because the child picks its case by
            // name.
            const QString failure = spaceFoldersRunWithoutSync(QStringLiteral("deleteTransferFoldersRunsWithoutSyncToFS"));
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            return;
        }
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Work"));
        QVERIFY(space);
        const CPath in = space->getTransferInPath(QString());
        const CPath out = space->getTransferOutPath(QString());
        // A file inside shows that the transfer folder is removed together with its content.
        QVERIFY(spaceFoldersTouch(in.absolutePathAndName() + "/blob"));
        // Makes sure that the outgoing folder exists beforehand; otherwise its absence after the
        // call would prove nothing.
        QVERIFY(QFileInfo(out.absolutePathAndName()).isDir());
        QVERIFY(CSpacePhaseUtils::deleteTransferFolders(space));
        QVERIFY(!QFileInfo::exists(in.absolutePathAndName()));
        QVERIFY(!QFileInfo::exists(out.absolutePathAndName()));
        // The Space folder is left alone without sync to the file system.
        QVERIFY(CSpacePhaseUtils::deleteSpaceInFS(space, false));
        // The deletion above reports success although the folder is still there, so success
        // doesn't always mean that the folder is gone.
        QVERIFY(QFileInfo(spaces() + "/Work").isDir());
    }

    // ---- Folders and the desktop ---------------------------------------------------

    void createSpaceFolders()
    {
        QTemporaryDir dir;
        // None of the three levels exists yet, so the call has to create the whole chain and not
        // just the last folder.
        QVERIFY(CSpacePhaseUtils::createSpaceParentFolder(CPath(dir.filePath("a/b/Spaces"))));
        QVERIFY(QFileInfo(dir.filePath("a/b/Spaces")).isDir());
        QVERIFY(CSpacePhaseUtils::createSpaceFolder(CPath(dir.filePath("a/b/Spaces/New")), CSpace::P_INIT_JOIN, CSpace::M_Normal));
        QVERIFY(QFileInfo(dir.filePath("a/b/Spaces/New")).isDir());
        // An archived Space has no folder; an imported one brings its own.
        QVERIFY(CSpacePhaseUtils::createSpaceFolder(CPath(dir.filePath("Archived")), CSpace::P_INIT_JOIN, CSpace::M_Archived));
        QVERIFY(!QFileInfo::exists(dir.filePath("Archived")));
        // The return value is left open on purpose of the check that follows: what counts is that
        // no folder appears for an import.
        CSpacePhaseUtils::createSpaceFolder(CPath(dir.filePath("Imported")), CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS, CSpace::M_Normal);
        QVERIFY(!QFileInfo::exists(dir.filePath("Imported")));
        // The empty path stands for the Spaces folder.
        QVERIFY(QDir().rmdir(spaces()));
        QVERIFY(CSpacePhaseUtils::createSpaceParentFolder(CPath()));
        QVERIFY(QFileInfo(spaces()).isDir());
    }

    void createSpaceParentFolderFailure()
    {
        QTemporaryDir dir;
        QVERIFY(spaceFoldersTouch(dir.filePath("file")));
        CLogCapture log;
        // The parent path leads through a regular file, so the folder can't be created whatever
        // rights the user has. This makes the failure the same on each machine, even for root.
        QVERIFY(!CSpacePhaseUtils::createSpaceParentFolder(CPath(dir.filePath("file/Spaces"))));
        QVERIFY(log.contains(QStringLiteral("failed to to create space parent")));
    }

    void disconnectSpaceFolderRemovesOnlyALink()
    {
        QTemporaryDir outside;
        QVERIFY(QDir(outside.path()).mkdir("Linked"));
        QVERIFY(QDir(outside.path()).mkdir("Plain"));
        QVERIFY(QFile::link(outside.filePath("Linked"), spaces() + "/Linked"));
        QVERIFY(QDir(spaces()).mkdir("Plain"));
        // The argument is the folder outside, and what gets removed is the link of the same name
        // in the Spaces folder. The target stays untouched.
        QVERIFY(CSpacePhaseUtils::disconnectSpaceFolder(CPath(outside.filePath("Linked"))));
        QVERIFY(!QFileInfo(spaces() + "/Linked").isSymLink());
        QVERIFY(QFileInfo(outside.filePath("Linked")).isDir());
        // Here a real folder has the name in the Spaces folder. It must not be deleted, and
        // leaving it alone still counts as success.
        QVERIFY(CSpacePhaseUtils::disconnectSpaceFolder(CPath(outside.filePath("Plain"))));
        QVERIFY(QFileInfo(spaces() + "/Plain").isDir());
        // The lower-level call is stricter: it returns false for a plain folder and for a path
        // that doesn't exist, where disconnectSpaceFolder() has just returned true for the plain
        // folder.
        QVERIFY(!CSpacePhaseUtils::deleteShellLink(CPath(spaces() + "/Plain")));
        QVERIFY(!CSpacePhaseUtils::deleteShellLink(CPath(spaces() + "/Missing")));
    }
};

KM_TEST_MAIN(TestSpaceFolders)
#include "tst_spacefolders.moc"
