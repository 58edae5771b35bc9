/*
 * Drives one COfflineAvailableSpaceTask against a fixture database, a real Space folder and a
 * transfer manager that only records download requests. A test calls makeSpace(), fills the Space
 * through m_Tree, then either performs a whole run with runOnce() or a single step with
 * inPerform(). Results are read from the delay of the next run, the files on disk, the database
 * rows, the Space's phase and the recorded requests. Time comes from a fake clock, which lets
 * delays be compared as exact milliseconds. init() and cleanup() build and tear down the shared
 * state around each test, so makeSpace() has to come before any use of m_Space, m_Tree or m_Task.
 */
#include <QtTest>

#include <algorithm>
#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/TaskQueue.h"
#include "db/DBFile.h"
#include "db/DBTransactionGuard.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "support/DBFixture.h"
#include "support/RecordingTransferManager.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/FSDBOperations.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/OfflineAvailableSpaceTask.h"
#include "sync/VersionCache.h"
#include "transfer/TransferManager.h"

namespace {

// Adds no behaviour to CArchiveManager: the public constructor and destructor let a test own an
// instance, which init() installs as the global one.
class COfflineTaskTestArchive : public CArchiveManager
{
public:
    COfflineTaskTestArchive() = default;
    ~COfflineTaskTestArchive() override = default;
};

constexpr int OfflineTaskTestVisibleOffline = 4 | 128;

} // namespace

// The private helpers set up data and perform runs; the private slots are the tests, and a slot
// ending in _data supplies the rows for the test of the same name.
class TestOfflineTask : public QObject
{
    Q_OBJECT

private:
    // Declared in the order in which init() and makeSpace() fill them. Implicit destruction runs
    // in reverse and so matches cleanup(): the task goes first, the clock it is timed by last.
    // Keep that order when adding a member.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<COfflineTaskTestArchive> m_Archive;
    QSharedPointer<CSpace> m_Space;
    std::unique_ptr<CSpaceTreeBuilder> m_Tree;
    std::unique_ptr<COfflineAvailableSpaceTask> m_Task;

    // Creates a Space in the given phase and mode with a tree builder and a task bound to it. A
    // second call within a test replaces all three, which gives a task with untouched state. The
    // Space is enabled for work and transfers before the check that the task may run on it.
    void makeSpace(CSpace::Phase phase = CSpace::P_ACTIVE, CSpace::Mode mode = CSpace::M_Normal)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Offline");
        options.phase = phase;
        options.mode = mode;
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        m_Space->setEnabled(true);
        m_Space->setTransferEnabled(true);
        QVERIFY(m_Space->isOfflineAvailableSpaceTaskRunnable());
        m_Tree.reset(new CSpaceTreeBuilder(m_Fixture->db(), m_Space->getSpaceID(), m_Space->getSpaceRoot()));
        m_Task.reset(new COfflineAvailableSpaceTask(m_Space->getSpaceID()));
    }
    // One run as a task thread performs it; the delay of the next run
    // (-1: not scheduled, 0: at once). `expire` lets the run's time pass first.
    qint64 runOnce(bool expire = false)
    {
        // Drops the schedule left by an earlier run, so that a test calling this twice reads the
        // delay chosen by the latest run.
        m_Task->unschedule();
        m_Task->prepareTask();
        {
            // The reference has to outlive exitPerform(), and the block releases it before the
            // schedule is read below.
            const QSharedPointer<CTaskReference> reference = m_Task->enterPerform();
            // The clock moves only after enterPerform(), so the time passes inside the run. Moved
            // earlier, it would merely make the run start later.
            if (expire)
                m_Clock->advance(120001);
            m_Task->performTask();
            m_Task->exitPerform();
        }
        const CScheduleInfo info = m_Task->getCurrentScheduleInfo();
        if (info.isNull())
            return -1;
        // Only the termin queue carries a time to wait for. A task scheduled in another queue
        // counts as due at once, whatever its execution time says.
        if (info.getQueue() != (*m_Tasks)->terminQ())
            return 0;
        // The result is relative to the fake clock's present: a task due five minutes ahead gives
        // 300000.
        return qint64(info.getExecTime()) - m_Clock->currentMSecsSinceEpoch();
    }
    // Performs one step of the task in the same enter/exit frame as runOnce(), but without
    // performTask(). The rest of a run therefore cannot change the phase, the files or the
    // requests that the test looks at. The step's own result is passed through after
    // exitPerform().
    template<typename Step> bool inPerform(Step step)
    {
        m_Task->prepareTask();
        const QSharedPointer<CTaskReference> reference = m_Task->enterPerform();
        const bool result = step();
        m_Task->exitPerform();
        return result;
    }
    // Changes the version row alone; the content on disk keeps its real length. This lets a
    // three-byte file pass for one of 500 bytes when the order of downloads is tested. An empty
    // resource ID makes a version without stored content.
    void setResource(const QString &path, const QByteArray &resourceID, qint64 size)
    {
        CDBVersion version = CDBVersion::getEntryByID(m_Tree->versionID(path));
        version.setResourceID(resourceID);
        version.setSize(size);
        QVERIFY(version.commitDB(CDBVersion::CommitAuto));
    }
    // Keeps the order in which the requests were made, which the smallest-first test relies on.
    QList<QByteArray> requestedResources() const
    {
        QList<QByteArray> ids;
        for (const CRecordingTransferManager::DownloadRequest &request : CRecordingTransferManager::installed()->getDownloadRequests())
            ids << request.resourceID;
        return ids;
    }
    // Options for a file marked offline available, which is flag 128. With inFS false the file is
    // known to the database but missing from the Space folder, so the task has something to
    // restore or download.
    CSpaceTreeBuilder::Options offline(bool inFS) const
    {
        CSpaceTreeBuilder::Options options;
        options.extraFlags = 128;
        options.inFS = inFS;
        return options;
    }
    // Moves the file's content from the Space folder into the version cache
    // as the package of its current version; the row then says the folder
    // does not hold it.
    void moveIntoTheVersionCache(const QString &path)
    {
        CDBVersion version = CDBVersion::getEntryByID(m_Tree->versionID(path));
        const CPath local = m_Space->getSpaceRoot().append(CPath(path));
        QByteArray resourceID;
        QByteArray md5;
        // copyToArchive() reports the package through resourceID, and the version row must name it
        // before the local file is removed. Otherwise nothing would lead back to the content.
        QVERIFY(m_Archive->copyToArchive(
            []() { return true; }, m_Space->getSpaceID(), local, version.getGlobalID(), resourceID, md5, false));
        QVERIFY(!resourceID.isEmpty());
        version.setResourceID(resourceID);
        QVERIFY(version.commitDB(CDBVersion::CommitAuto));
        QVERIFY(QFile::remove(local.absolutePathAndName()));
        CDBFile file = CDBFile::getEntryByID(m_Tree->fileID(path));
        file.setCurrentVersionIDInFS(0);
        QVERIFY(file.commitDB(CDBFile::CommitAuto));
    }

private slots:
    // Qt Test calls this before each test function and, for data-driven tests, before each row, so
    // rows share no state. The clock and the task manager come first because the fixture and the
    // tasks are built on top of them.
    void init()
    {
        resetTaskGates();
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Archive.reset(new COfflineTaskTestArchive);
        // Only a raw pointer is handed over; m_Archive keeps the ownership.
        CArchiveManager::setInstanceForTesting(m_Archive.get());
        // The recording transfer manager is not rebuilt here, so its requests and its failure
        // switch would carry over from one test to the next.
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(false);
    }

    // Tears down in the reverse order of construction, so the task, tree and Space are released
    // while the fixture, task manager and clock still exist.
    void cleanup()
    {
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(false);
        m_Task.reset();
        m_Tree.reset();
        m_Space.clear();
        // Has to come before m_Archive is reset, or the global instance would point at a deleted
        // object.
        CArchiveManager::setInstanceForTesting(nullptr);
        m_Archive.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    // Tries both orders of the two requests: a later, weaker interval must not replace RI_Asap,
    // and a later RI_Asap must replace RI_OneMinute.
    void asapAlwaysWins()
    {
        makeSpace();
        QCOMPARE(m_Task->getRescheduleInterval(), COfflineAvailableSpaceTask::RI_None);
        m_Task->setRescheduleInterval(COfflineAvailableSpaceTask::RI_Asap);
        m_Task->setRescheduleInterval(COfflineAvailableSpaceTask::RI_OneMinute);
        QCOMPARE(m_Task->getRescheduleInterval(), COfflineAvailableSpaceTask::RI_Asap);

        // A new task is needed, since the first one is already at RI_Asap and could not show the
        // other order.
        makeSpace();
        m_Task->setRescheduleInterval(COfflineAvailableSpaceTask::RI_OneMinute);
        QCOMPARE(m_Task->getRescheduleInterval(), COfflineAvailableSpaceTask::RI_OneMinute);
        m_Task->setRescheduleInterval(COfflineAvailableSpaceTask::RI_Asap);
        QCOMPARE(m_Task->getRescheduleInterval(), COfflineAvailableSpaceTask::RI_Asap);
        // A failure asks for a retry and returns false, but must not slow down a task already due
        // at once.
        QVERIFY(!m_Task->failAndReschedule());
        QCOMPARE(m_Task->getRescheduleInterval(), COfflineAvailableSpaceTask::RI_Asap);
    }

    // Abort is the one status that stops the pass. Error, Delay and WaitForDownload let it go on
    // but ask for an earlier return, and Rescan sets only the rescan flag. The interval column
    // holds the integer value of the enum.
    void statusesAreJudged_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("goesOn");
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("rescan");
        QTest::newRow("Success") << int(CFSDBOperations::Success) << true << 0 << false;
        QTest::newRow("Skip") << int(CFSDBOperations::Skip) << true << 0 << false;
        QTest::newRow("Abort") << int(CFSDBOperations::Abort) << false << 0 << false;
        QTest::newRow("Error") << int(CFSDBOperations::Error) << true << 1 << false;
        QTest::newRow("Rescan") << int(CFSDBOperations::Rescan) << true << 0 << true;
        QTest::newRow("Delay") << int(CFSDBOperations::Delay) << true << 1 << false;
        QTest::newRow("WaitForDownload") << int(CFSDBOperations::WaitForDownload) << true << 1 << false;
    }
    void statusesAreJudged()
    {
        QFETCH(int, status);
        QFETCH(bool, goesOn);
        QFETCH(int, interval);
        QFETCH(bool, rescan);
        makeSpace();
        // The return value says whether to go on; the interval and the rescan flag are side
        // effects. The task is new, so both stem from this single call.
        QCOMPARE(m_Task->handleStatus(CFSDBOperations::Status(status)), goesOn);
        QCOMPARE(int(m_Task->getRescheduleInterval()), interval);
        QCOMPARE(m_Task->isRescanWanted(), rescan);
    }

    // Paths begin and end with a slash. "/a/b/" adds itself and "/a/", but not "/", since the root
    // is no folder the task could purge.
    void pathSetHoldsAncestorsButNeverTheRoot_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("set");
        QTest::newRow("top folder") << QStringLiteral("/a/") << QStringList({QStringLiteral("/a/")});
        QTest::newRow("two levels") << QStringLiteral("/a/b/") << QStringList({QStringLiteral("/a/"), QStringLiteral("/a/b/")});
        QTest::newRow("three levels") << QStringLiteral("/docs/x y/z/")
                                      << QStringList({QStringLiteral("/docs/"), QStringLiteral("/docs/x y/"),
                                             QStringLiteral("/docs/x y/z/")});
    }
    void pathSetHoldsAncestorsButNeverTheRoot()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, set);
        QSet<QString> paths;
        COfflineAvailableSpaceTask::addPathWithAncestors(paths, path);
        // A QSet has no defined order, so both sides are sorted before they are compared.
        QStringList sorted = paths.values();
        sorted.sort();
        set.sort();
        QCOMPARE(sorted, set);
        QVERIFY(!paths.contains(QStringLiteral("/")));
    }

    // The offline file is already in the folder, so there is nothing to purge, write or fetch. The
    // task then counts as done and returns after the long delay of 300000 ms.
    void runWithNothingToDoWaitsFiveMinutes()
    {
        makeSpace();
        m_Tree->file(QStringLiteral("/kept.txt"), "kept", offline(true));
        QCOMPARE(runOnce(), qint64(300000));
        QVERIFY(m_Task->isDone());
        QVERIFY(requestedResources().isEmpty());
    }

    // A run that changed something returns after 60000 ms instead of 300000 and is not done yet.
    // The second run finds the folder settled and falls back to the long delay.
    void runThatPurgesComesBackInOneMinute()
    {
        makeSpace();
        m_Tree->file(QStringLiteral("/local.txt"), "local", offline(true));
        m_Tree->file(QStringLiteral("/plain.txt"), "not offline");
        CSpaceTreeBuilder::Options virtualFile;
        // Flag 32 outweighs 128: the file is marked offline available, yet the folder must not
        // keep it.
        virtualFile.extraFlags = 32 | 128;
        m_Tree->file(QStringLiteral("/virtual.txt"), "virtual", virtualFile);
        QCOMPARE(runOnce(), qint64(60000));
        QVERIFY(!m_Task->isDone());
        const QDir root(m_Space->getSpaceRoot().absolutePathAndName());
        QVERIFY(root.exists(QStringLiteral("local.txt")));
        QVERIFY(!root.exists(QStringLiteral("plain.txt")));
        QVERIFY(!root.exists(QStringLiteral("virtual.txt")));
        // Zero means that the folder holds no version of the file. The row has to follow the
        // removal on disk.
        QCOMPARE(CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/plain.txt"))).getCurrentVersionIDInFS(), 0u);
        // The rows stay.
        QVERIFY(CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/virtual.txt"))).isValid(true));
        // Nothing is left to do.
        QCOMPARE(runOnce(), qint64(300000));
    }

    // Writing a file needs no download when its content is in the version cache. The two other
    // files could be written just as well, so a wrong flag check would show up as extra paths on
    // disk.
    void onlyTheOfflineAvailableFileIsWrittenFromTheVersionCache()
    {
        makeSpace();
        m_Tree->file(QStringLiteral("/local.txt"), "wanted here", offline(true));
        m_Tree->file(QStringLiteral("/plain.txt"), "not offline");
        CSpaceTreeBuilder::Options virtualFile;
        virtualFile.extraFlags = 32 | 128;
        m_Tree->file(QStringLiteral("/virtual.txt"), "virtual", virtualFile);
        // All three contents sit in the version cache and none in the folder:
        // only the flags tell the files apart.
        moveIntoTheVersionCache(QStringLiteral("/local.txt"));
        moveIntoTheVersionCache(QStringLiteral("/plain.txt"));
        moveIntoTheVersionCache(QStringLiteral("/virtual.txt"));
        // As the archiver does once a package is full: recorded as held.
        const QByteArray package
            = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/local.txt"))).getResourceID();
        QVERIFY(m_Space->getArchiveCache()->endPackage(package, false));
        QVERIFY(CSpaceTree::fromDisk(m_Space->getSpaceRoot()).paths().isEmpty());

        runOnce();
        const CSpaceTree onDisk = CSpaceTree::fromDisk(m_Space->getSpaceRoot());
        QCOMPARE(onDisk.paths(), QStringList({QStringLiteral("/local.txt")}));
        const CSpaceTree::Node node = onDisk.node(QStringLiteral("/local.txt"));
        // "wanted here" is 11 bytes long; together with the MD5 this shows that the content was
        // restored, not just an empty file of that name.
        QCOMPARE(node.size, qint64(11));
        QCOMPARE(node.md5, QCryptographicHash::hash("wanted here", QCryptographicHash::Md5).toHex());
        // Three file rows exist, yet the tree read from the database must equal the single file on
        // disk.
        QCOMPARE(CSpaceTree::fromDatabase(m_Space->getSpaceID()), onDisk);
        QCOMPARE(CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/local.txt"))).getCurrentVersionIDInFS(),
            m_Tree->versionID(QStringLiteral("/local.txt")));
        // The content was local: nothing had to be fetched.
        QVERIFY(requestedResources().isEmpty());
    }

    // A restore pass works through the files by ascending ID, 4000 at a time, and remembers the
    // last ID between runs. With 4001 files the first run ends on a full page and the second has
    // one file left.
    void restorePageOfFourThousandResumesAtItsLastFile()
    {
        makeSpace(CSpace::P_UNPURGING_SPACE_IN_FS);
        QList<quint32> fileIDs;
        {
            // The rows are inserted under one transaction, which must be committed before the run
            // reads them.
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            for (int i = 0; i < 4001; ++i) {
                const quint32 fileID = m_Tree->file(QStringLiteral("/f%1.txt").arg(i), "page", offline(false));
                QVERIFY(fileID != 0);
                fileIDs << fileID;
            }
            QVERIFY(guard.commit());
        }
        // The position is an ID, so the IDs are sorted before indexing: at(3999) is the 4000th
        // smallest, the last file of the first page.
        std::sort(fileIDs.begin(), fileIDs.end());

        // A full page: the pass stops at its last file and goes on at once.
        QCOMPARE(runOnce(), qint64(0));
        QCOMPARE(m_Task->getLastFileID(), fileIDs.at(3999));
        QCOMPARE(int(m_Space->getPhase()), int(CSpace::P_UNPURGING_SPACE_IN_FS));

        // The rest comes back short and complete: the pass is over and the
        // Space moves on.
        runOnce();
        // The position returns to 0 at the end of a pass; a leftover ID would make the next pass
        // start in the middle.
        QCOMPARE(m_Task->getLastFileID(), 0u);
        QCOMPARE(int(m_Space->getPhase()), int(CSpace::P_ACTIVE));
    }

    // The same empty Space without the time jump has nothing to do and would wait. The 0 therefore
    // comes from the run exceeding its time.
    void expiredRunComesBackAtOnce()
    {
        makeSpace();
        QCOMPARE(runOnce(true), qint64(0));
    }

    // Neither /a nor /a/b carries the offline flag itself; they stay because a file below them
    // does. The empty /gone has no such file and is purged, which also explains the one-minute
    // delay.
    void folderOfAnOfflineFileIsNeverPurged()
    {
        makeSpace();
        m_Tree->folder(QStringLiteral("/a"));
        m_Tree->folder(QStringLiteral("/a/b"));
        m_Tree->file(QStringLiteral("/a/b/keep.txt"), "keep", offline(true));
        m_Tree->folder(QStringLiteral("/gone"));
        QCOMPARE(runOnce(), qint64(60000));
        const QDir root(m_Space->getSpaceRoot().absolutePathAndName());
        QVERIFY(root.exists(QStringLiteral("a/b/keep.txt")));
        QVERIFY(!root.exists(QStringLiteral("gone")));
        QCOMPARE(CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/gone"))).getCurrentVersionIDInFS(), 0u);
    }

    // Each entry of the set has its own cause: /a/ and /a/b/ come from the file below them, /c/
    // from its own flag. /top.txt lies directly in the root and adds nothing, and /d/plain.txt is
    // not offline available.
    void pathSetFromTheDatabase()
    {
        makeSpace();
        m_Tree->folder(QStringLiteral("/a"));
        m_Tree->folder(QStringLiteral("/a/b"));
        m_Tree->file(QStringLiteral("/a/b/keep.txt"), "keep", offline(true));
        CSpaceTreeBuilder::Options offlineFolder;
        offlineFolder.extraFlags = 128;
        m_Tree->folder(QStringLiteral("/c"), offlineFolder);
        m_Tree->file(QStringLiteral("/top.txt"), "top", offline(true));
        m_Tree->file(QStringLiteral("/d/plain.txt"), "plain");
        QVERIFY(inPerform([this]() { return m_Task->cacheOfflineAvailablePaths(); }));
        QStringList paths = m_Task->getOfflineAvailablePaths().values();
        paths.sort();
        QCOMPARE(paths, QStringList({QStringLiteral("/a/"), QStringLiteral("/a/b/"), QStringLiteral("/c/")}));
    }

    // Four files lead to two requests. RESOURCESMALL is shared by two files and asked for once,
    // ahead of RESOURCEBIG because 10 is less than 500.
    void downloadsSmallestFirstEachOnce()
    {
        makeSpace();
        m_Tree->file(QStringLiteral("/big.txt"), "big", offline(false));
        m_Tree->file(QStringLiteral("/small.txt"), "small", offline(false));
        m_Tree->file(QStringLiteral("/same.txt"), "same", offline(false));
        m_Tree->file(QStringLiteral("/held.txt"), "held", offline(false));
        setResource(QStringLiteral("/big.txt"), "RESOURCEBIG", 500);
        setResource(QStringLiteral("/small.txt"), "RESOURCESMALL", 10);
        setResource(QStringLiteral("/same.txt"), "RESOURCESMALL", 10);
        setResource(QStringLiteral("/held.txt"), "RESOURCEHELD", 5);
        // At size 5 this resource would come first in the list. It is left out because a package
        // for it is already recorded.
        QVERIFY(m_Fixture->db().addPackage(m_Space->getSpaceID(), "RESOURCEHELD", 3));
        QVERIFY(inPerform([this]() { return m_Task->downloadMissingOfflineFiles(); }));
        QCOMPARE(requestedResources(), QList<QByteArray>({"RESOURCESMALL", "RESOURCEBIG"}));

        // No connection: nothing is asked for.
        CRecordingTransferManager::installed()->clearDownloadRequestsForTesting();
        QVERIFY(m_Space->setDownloadNetworkConnection(CNetworkState::NC_None));
        // The step still returns true: a missing connection is no failure, there is just nothing
        // to request.
        QVERIFY(inPerform([this]() { return m_Task->downloadMissingOfflineFiles(); }));
        QVERIFY(requestedResources().isEmpty());
    }

    // A refused request makes the step return false and sets the interval to one minute, so the
    // download is tried again soon.
    void failingDownloadRequestRetriesInOneMinute()
    {
        makeSpace();
        m_Tree->file(QStringLiteral("/far.txt"), "far", offline(false));
        setResource(QStringLiteral("/far.txt"), "RESOURCEFAR", 3);
        CRecordingTransferManager::installed()->setDownloadBlobFailsForTesting(true);
        QVERIFY(!inPerform([this]() { return m_Task->downloadMissingOfflineFiles(); }));
        QCOMPARE(m_Task->getRescheduleInterval(), COfflineAvailableSpaceTask::RI_OneMinute);
    }

    // While a Space is restored from a backup folder, missing content is expected from there, so
    // the step succeeds without asking the transfer manager.
    void noDownloadsWhileRestoringFromABackupFolder()
    {
        makeSpace(CSpace::P_UNPURGING_SPACE_FROM_BACKUP);
        m_Tree->file(QStringLiteral("/far.txt"), "far", offline(false));
        setResource(QStringLiteral("/far.txt"), "RESOURCEFAR", 3);
        const CPath backupRoot = m_Fixture->homePath().append(CPath(QStringLiteral("backup")));
        QVERIFY(QDir().mkpath(backupRoot.absolutePathAndName()));
        // The backup needs at least one file, because a backup without files lets the Space leave
        // this phase, as the next test shows. An empty file is enough.
        QFile kept(backupRoot.absolutePathAndName() + QStringLiteral("/far.txt"));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.close();
        QVERIFY(m_Space->setBackupSpaceRootInDB(backupRoot));
        QVERIFY(inPerform([this]() { return m_Task->downloadMissingOfflineFiles(); }));
        QVERIFY(requestedResources().isEmpty());
    }

    // A backup folder counts as empty when it holds no files, even if it has subfolders.
    void emptyBackupFolderMovesTheSpaceOnFirst()
    {
        makeSpace(CSpace::P_UNPURGING_SPACE_FROM_BACKUP);
        const CPath backupRoot = m_Fixture->homePath().append(CPath(QStringLiteral("emptybackup")));
        QVERIFY(QDir().mkpath(backupRoot.absolutePathAndName() + QStringLiteral("/only/folders")));
        QVERIFY(m_Space->setBackupSpaceRootInDB(backupRoot));
        // Stands for a position left by an earlier pass. It must be reset with the change of
        // phase, or the next pass would skip the files with lower IDs.
        m_Task->setLastFileID(77);
        runOnce();
        QVERIFY(m_Space->getPhase() != CSpace::P_UNPURGING_SPACE_FROM_BACKUP);
        // Both phases are accepted, since the run may stop after leaving the backup phase or carry
        // on and finish the following one too.
        QVERIFY(m_Space->getPhase() == CSpace::P_UNPURGING_SPACE_IN_FS || m_Space->getPhase() == CSpace::P_ACTIVE);
        QCOMPARE(m_Task->getLastFileID(), 0u);
    }

    // A version with number 0 is unconfirmed, and the task must neither write its file nor record
    // it as present in the folder.
    void unconfirmedFileIsNotWritten()
    {
        makeSpace();
        m_Tree->file(QStringLiteral("/draft.txt"), "draft", offline(false));
        CDBVersion version = CDBVersion::getEntryByID(m_Tree->versionID(QStringLiteral("/draft.txt")));
        version.setVersionNo(0);
        QVERIFY(version.commitDB(CDBVersion::CommitAuto));
        // With downloads allowed, a missing connection cannot be the reason why the file is
        // absent.
        QVERIFY(m_Space->setDownloadNetworkConnection(CNetworkState::NC_Any));
        runOnce();
        QVERIFY(!QDir(m_Space->getSpaceRoot().absolutePathAndName()).exists(QStringLiteral("draft.txt")));
        QCOMPARE(CDBFile::getEntryByID(m_Tree->fileID(QStringLiteral("/draft.txt"))).getCurrentVersionIDInFS(), 0u);
    }

    // Purging normally keeps the rows, because the content can be fetched again. Here the resource
    // ID is empty, so nothing could be restored and the file and version rows go with the local
    // file.
    void purgingAFileWithoutStoredContentDropsItsRows()
    {
        makeSpace();
        m_Tree->file(QStringLiteral("/unsent.txt"), "unsent");
        // Both IDs are taken before the run, since the rows they belong to are gone afterwards.
        const quint32 fileID = m_Tree->fileID(QStringLiteral("/unsent.txt"));
        const quint32 versionID = m_Tree->versionID(QStringLiteral("/unsent.txt"));
        setResource(QStringLiteral("/unsent.txt"), QByteArray(), 6);
        runOnce();
        QVERIFY(!QDir(m_Space->getSpaceRoot().absolutePathAndName()).exists(QStringLiteral("unsent.txt")));
        QVERIFY(!CDBVersion::getEntryByID(versionID).isValid(true));
        QVERIFY(!CDBFile::getEntryByID(fileID).isValid(true));
    }
    // One run handles up to 1000 cached versions. A full page of 1000 means that more may follow,
    // so the task returns at once; 999 shows that the end was reached and gives the usual five
    // minutes.
    void offlineCacheRemovalIsPaged_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<qint64>("next");
        QTest::newRow("a full page") << 1000 << qint64(0);
        QTest::newRow("one short") << 999 << qint64(300000);
    }
    void offlineCacheRemovalIsPaged()
    {
        QFETCH(int, count);
        QFETCH(qint64, next);
        makeSpace();
        const quint32 spaceID = m_Space->getSpaceID();
        const quint32 fileID = m_Fixture->db().addFile(spaceID, QStringLiteral("/"), QStringLiteral("cached.txt"));
        QVERIFY(fileID != 0);
        // All versions belong to one file and carry flag 64, the one the cleanup looks for; their
        // numbers run from 1 to count.
        for (int i = 1; i <= count; ++i)
            QVERIFY(m_Fixture->db().addVersion(spaceID, fileID, unsigned(i), {{"Flags", 64}}) != 0);
        QCOMPARE(runOnce(), next);
        // Counts rows that still have the flag, so it holds whether the task deletes the rows or
        // only clears the flag. Both data rows expect 0, as each fits into one page.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version"),
                     QStringLiteral("FileID = %1 AND (Flags & 64) != 0").arg(fileID)),
            0);
    }
    // Leaving the restore phase includes cleaning the offline cache. The Space has no files, so
    // the planted one belongs to no version and must be gone once the Space is active.
    void restoredSpaceBecomesActiveAfterTheCacheIsCleaned()
    {
        makeSpace(CSpace::P_UNPURGING_SPACE_IN_FS);
        const QString cache = COfflineArchiveManager::instance()->getOfflineArchivePath(m_Space->getSpaceID(), true)
                                  .absolutePathAndName();
        QVERIFY(QDir().mkpath(cache + QStringLiteral("/STALEVERSION")));
        QFile stale(cache + QStringLiteral("/STALEVERSION/old.txt"));
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        runOnce();
        QCOMPARE(int(m_Space->getPhase()), int(CSpace::P_ACTIVE));
        QVERIFY(!QFileInfo::exists(cache + QStringLiteral("/STALEVERSION/old.txt")));
    }

    // In this mode the restore ends in P_PIT_RECOVERED instead of P_ACTIVE, and only after a run
    // that changed nothing. The first run purges plain.txt and so stays in its phase; the second
    // finds nothing to do and moves on.
    void pointInTimeRecoveryWaitsForAQuietRun()
    {
        makeSpace(CSpace::P_UNPURGING_SPACE_IN_FS, CSpace::M_PointInTimeRecovery);
        m_Tree->file(QStringLiteral("/plain.txt"), "not offline");
        runOnce();
        QCOMPARE(int(m_Space->getPhase()), int(CSpace::P_UNPURGING_SPACE_IN_FS));
        runOnce();
        QCOMPARE(int(m_Space->getPhase()), int(CSpace::P_PIT_RECOVERED));
    }
};

// The moc file has to be included after it because the Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code would be missing at link time.
KM_TEST_MAIN(TestOfflineTask)
#include "tst_offlinetask.moc"
