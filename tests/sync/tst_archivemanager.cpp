/*
 * Checks CArchiveManager and its clean-up task against a fixture database and real folders below
 * one temporary directory. Each test gets a fresh fixture, one Space and a manager of its own,
 * which init() installs as the shared instance and cleanup() withdraws again. The tests put rows
 * into tbl_package and files into the cache folders, call the manager, then read both back to see
 * that they still agree. A hook that makes chosen file operations fail, and SQL triggers that
 * refuse chosen rows, bring about the failures. Signals reach CSwitchBoard through the event loop,
 * so the tests wait for them or send the posted events before they count.
 */
#include <QtTest>

#include <memory>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBFlags.h"
#include "db/DBPackage.h"
#include "db/DBVersion.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "sync/ArchiveManager.h"
#include "sync/CleanupArchiveTask.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/VersionCache.h"

namespace {

// A manager of the test's own: its totals start unread, as at a start.
class CArchiveManagerTestManager : public CArchiveManager
{
public:
    CArchiveManagerTestManager() = default;
    ~CArchiveManagerTestManager() override = default;
};

// Builds a 32-character ID from the stem, the number padded to eight digits and a filler:
// ("REMOVE", 1) gives REMOVE00000001 and eighteen Q. The stem comes first, so the two letters that
// name the subfolder of a package file are the stem's. A stem longer than 24 characters would push
// digits past the cut at 32, and IDs that differ only in the number could become equal.
QByteArray archiveManagerID(const char *stem, int n = 0)
{
    return (QByteArray(stem) + QByteArray::number(n).rightJustified(8, '0')).leftJustified(32, 'Q', true);
}

// Creates the parent folders first and replaces what an existing file held. The file closes when
// the function returns, so the caller's next step finds the bytes on disk.
bool archiveManagerWrite(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened gives a marker text instead of an empty array, so a comparison
// tells a missing file from an empty one.
QByteArray archiveManagerRead(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// What a locally encrypted file starts with.
bool archiveManagerEncrypted(const QString &path)
{
    return archiveManagerRead(path).startsWith(QByteArray("KM\x01\x02", 4));
}

// States the expected grouping independently of the manager: 0 is not counted, 1 is cleanable, 2
// is non-cleanable. Statuses not named here, such as S_UPLOADED or S_OLD_OR_TRASHED, fall to 1, so
// a new status inside the enum's range is expected to be cleanable until it gets a case of its
// own.
int archiveManagerBucket(int status)
{
    switch (status) {
    case CVersionCache::S_UNUSED:
    case CVersionCache::S_ON_SERVER:
        return 0;
    case CVersionCache::S_NEW:
    case CVersionCache::S_OFFLINE_AVAILABLE:
        return 2;
    default:
        return 1;
    }
}

// One run as a task thread performs it.
void archiveManagerPerform(CCleanupArchiveTask *task)
{
    // The order matters: the task leaves its queue before it is run by hand, and it is prepared
    // before it is entered.
    task->unschedule();
    task->prepareTask();
    // The reference lives until the function returns, so it is held through both performTask() and
    // exitPerform().
    const QSharedPointer<CTaskReference> reference = task->enterPerform();
    task->performTask();
    task->exitPerform();
}

} // namespace

class TestArchiveManager : public QObject
{
    Q_OBJECT

private:
    // The database and the Space manager that the other members work on. It is built first in
    // init() and released last in cleanup().
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    // Also installed as the shared instance, which does not take over ownership: this pointer
    // deletes it, so the instance has to be cleared first.
    std::unique_ptr<CArchiveManagerTestManager> m_Manager;
    // Unlike the members above it lasts for the whole run, because the settings made in
    // initTestCase() keep pointing into it.
    QTemporaryDir m_Root;

    CPath cacheFolder() const { return m_Manager->getVersionCacheFolder(); }

    // Adds a file with one version that belongs to the given package. The file name carries the
    // present row count of tbl_file, so a second call within a test gets a different name.
    quint32 addVersionOf(const QByteArray &resourceID, int flags)
    {
        const quint32 spaceID = m_Space->getSpaceID();
        const unsigned int file = m_Fixture->db().addFile(spaceID, QStringLiteral("/"),
            QStringLiteral("f%1.txt").arg(CDBFixture::count(QStringLiteral("tbl_file"))));
        return m_Fixture->db().addVersion(
            spaceID, file, 1, {{QStringLiteral("ResourceID"), resourceID}, {QStringLiteral("Flags"), flags}});
    }

    // Reads the row again from the database, so a check sees what was stored and not an object the
    // test already holds.
    CDBVersionFlag::Flags flagsOf(quint32 versionID)
    {
        return CDBVersion::getEntryByID(versionID).getFlags();
    }

private slots:
    // Runs once, before the first init(). The home and program directories are moved into the
    // temporary directory before the settings are initialised, so the data path the tests write to
    // and clear is not the user's own.
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        qputenv("HOME", QFile::encodeName(home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
        QVERIFY(CKernel::sSettings()->resetDone());
    }

    // Runs before each test function and again before each data row, so rows share neither
    // database content nor totals. The manager comes last, when the settings, the database and the
    // Space are already there.
    void init()
    {
        resetTaskGates();
        // Hub signals that an earlier test left queued are not this test's.
        QCoreApplication::sendPostedEvents();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        m_Manager.reset(new CArchiveManagerTestManager);
        CArchiveManager::setInstanceForTesting(m_Manager.get());
    }

    // Runs after a failed test as well, since a failing check merely leaves the test function.
    // This is why the hook and the instance are taken back here and not at the end of each test.
    void cleanup()
    {
        // Delivers what is still queued while the manager and the fixture exist, so that receivers
        // do not run against objects already released.
        QCoreApplication::sendPostedEvents();
        // A hook may hold a reference to a local variable of the test that set it, so it must not
        // outlive that test.
        CArchiveManager::setRemovalFailsForTesting(nullptr);
        // Cleared before the manager is deleted, or the shared instance would point at freed
        // memory.
        CArchiveManager::setInstanceForTesting(nullptr);
        m_Manager.reset();
        m_Space.clear();
        m_Fixture.reset();
    }

    // The first reset fixes the folders, clears the import and export
    // folders and schedules the clean-up; a second one does none of this.
    void secondSettingsResetChangesNothing()
    {
        // The schedule below is compared to the millisecond, which needs a clock that does not
        // move between scheduling and checking.
        CFakeClock clock;
        CScopedTaskManager tasks;
        const QString data = CKernel::sSettings()->getDataPath().absolutePathAndName();
        // Both files exist before the local manager is made. The one from init() is of no use
        // here, as it was built before there was anything to clear.
        QVERIFY(archiveManagerWrite(data + QStringLiteral("/importData/old/in.txt"), "in"));
        QVERIFY(archiveManagerWrite(data + QStringLiteral("/exportData/out.zip"), "out"));

        CArchiveManagerTestManager manager;
        QCOMPARE(manager.getVersionCacheFolder().absolutePathAndName(), data + QStringLiteral("/versionCache"));
        // With false the getter names the folder without creating it; otherwise the checks that
        // the folders are gone would fail.
        QCOMPARE(manager.getLocalImportDataFolder(false).absolutePathAndName(), data + QStringLiteral("/importData"));
        QCOMPARE(manager.getLocalExportDataFolder(false).absolutePathAndName(), data + QStringLiteral("/exportData"));
        QVERIFY(!QFileInfo::exists(data + QStringLiteral("/importData")));
        QVERIFY(!QFileInfo::exists(data + QStringLiteral("/exportData")));
        CCleanupArchiveTask *task = manager.getCleanupTask();
        QCOMPARE(task->getCurrentScheduleInfo().getQueue(), tasks->terminQ());
        // Due 10000 ms, that is ten seconds, after the current time of the fake clock.
        QCOMPARE(qint64(task->getCurrentScheduleInfo().getExecTime()), clock.currentMSecsSinceEpoch() + 10000);

        // Emptied by hand, so that a schedule found after the second reset could only come from
        // that reset.
        task->unschedule();
        QVERIFY(archiveManagerWrite(data + QStringLiteral("/importData/again.txt"), "again"));
        QVERIFY(archiveManagerWrite(data + QStringLiteral("/exportData/again.zip"), "again"));
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        // The data path changes before the second reset, so a manager that worked out its folders
        // anew would now name the other directory.
        CKernel::sSettings()->initSetting(CSetting::DATA_PATH, true, elsewhere.path(), false, false);
        emit CSwitchBoard::instance()->settingsReset();
        // Gives a queued delivery of the reset its chance to act before the results are looked at.
        QCoreApplication::sendPostedEvents();
        // Put back before the first comparison: a failing check returns at once and would
        // otherwise leave the wrong data path to the tests that follow.
        CKernel::sSettings()->initSetting(CSetting::DATA_PATH, true, data, false, false);

        QCOMPARE(manager.getVersionCacheFolder().absolutePathAndName(), data + QStringLiteral("/versionCache"));
        QCOMPARE(manager.getLocalImportDataFolder(false).absolutePathAndName(), data + QStringLiteral("/importData"));
        QVERIFY(QFile::exists(data + QStringLiteral("/importData/again.txt")));
        QVERIFY(QFile::exists(data + QStringLiteral("/exportData/again.zip")));
        QVERIFY(task->getCurrentScheduleInfo().isNull());
        QVERIFY(task->getNextScheduleInfo().isNull());
    }

    void cleanupTaskIdentity()
    {
        CCleanupArchiveTask *task = m_Manager->getCleanupTask();
        // Compared with the bare number instead of the enumerator, so that a shift in the enum's
        // values fails here.
        QCOMPARE(int(task->getTaskType()), 3);
        QCOMPARE(task->getTaskName(), QStringLiteral("CCleanupArchiveTask"));
        QVERIFY(task->getDescription().isEmpty());
        QCOMPARE(task->getExpiry(), qint64(-1));
    }

    // The options are set together and the task runs at once; only a run
    // that a caller waits for is announced, once.
    void cleanupRequestRunsTheTaskAtOnce()
    {
        CScopedTaskManager tasks;
        CCleanupArchiveTask *task = m_Manager->getCleanupTask();
        // Drops an earlier schedule, so that the queue and time checked below are the ones
        // cleanupArchive() set.
        task->unschedule();
        // As the checks that follow show, the arguments are the user request, the import folder
        // and the export folder, in this order.
        m_Manager->cleanupArchive(true, false, true);
        QVERIFY(task->isUserRequested());
        QVERIFY(!task->isCleanupImportData());
        QVERIFY(task->isCleanupExportData());
        QCOMPARE(task->getCurrentScheduleInfo().getQueue(), tasks->asapQ());
        QCOMPARE(task->getCurrentScheduleInfo().getExecTime(), quint64(0));

        // The spy has to exist before the run, because it does not record signals emitted earlier.
        QSignalSpy finished(CSwitchBoard::instance(), SIGNAL(userRequestedCleanupFinished()));
        archiveManagerPerform(task);
        // Runs the event loop until the signal is there, for up to 60 seconds, since it may still
        // be queued when the task returns.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        // The run itself takes the request back. That is why performing the same task a second
        // time leaves the count at 1.
        QVERIFY(!task->isUserRequested());
        archiveManagerPerform(task);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(finished.count(), 1);

        // A later request overwrites every option.
        m_Manager->cleanupArchive(false, true, false);
        QVERIFY(!task->isUserRequested());
        QVERIFY(task->isCleanupImportData());
        QVERIFY(!task->isCleanupExportData());
        archiveManagerPerform(task);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(finished.count(), 1);
    }

    void archiveCacheTimeoutIsTheSetting_data()
    {
        QTest::addColumn<uint>("seconds");
        QTest::addColumn<int>("expected");
        // 450 lies within the bounds and is kept; 45 is raised to 300 and 7200 is cut to 1800.
        QTest::newRow("in range") << 450u << 450;
        // The setting keeps its own bounds.
        QTest::newRow("below") << 45u << 300;
        QTest::newRow("above") << 7200u << 1800;
    }

    void archiveCacheTimeoutIsTheSetting()
    {
        QFETCH(uint, seconds);
        QFETCH(int, expected);
        CSettings *settings = CKernel::sSettings();
        // Removing the setting first brings the default of 300 into view, whatever an earlier row
        // stored.
        settings->removeSetting(CSetting::VERSION_CACHE_TIMEOUT);
        QCOMPARE(m_Manager->getArchiveCacheTimeout(), 300);
        m_Manager->setArchiveCacheTimeout(seconds);
        // Read from the settings as well as from the manager, to show that the limited value is
        // the one stored and not just limited on reading.
        QCOMPARE(settings->getSettingAsInt(CSetting::VERSION_CACHE_TIMEOUT), qint64(expected));
        QCOMPARE(m_Manager->getArchiveCacheTimeout(), expected);
        settings->removeSetting(CSetting::VERSION_CACHE_TIMEOUT);
    }

    void deletingASpaceCacheCountsFailedAttempts_data()
    {
        QTest::addColumn<bool>("offline");
        QTest::newRow("version cache") << false;
        QTest::newRow("offline cache") << true;
    }

    // A folder that resists counts in the Space's delete state, which the
    // next attempt passes on; once it goes, the version cache's rows go too.
    void deletingASpaceCacheCountsFailedAttempts()
    {
        QFETCH(bool, offline);
        const quint32 spaceID = m_Space->getSpaceID();
        const QByteArray id = archiveManagerID("GONE");
        QVERIFY(m_Fixture->db().addPackage(spaceID, id, CVersionCache::S_UPLOADED, {{"Size", 70}}));
        // The totals are read before the removal, so that the later size checks see real numbers
        // and not the -1 of an unread state.
        QVERIFY(m_Manager->refreshCurrentTotalPackageSizes(true));
        // The two caches have different roots but the same layout below them, which lets one test
        // body serve both rows.
        const CPath root = offline ? CKernel::sOfflineArchiveManager()->getLocalOfflineArchivePath() : cacheFolder();
        // The folder is named by the global ID in upper case. Package files lie one level deeper,
        // under the first two characters of their ID: GO/GONE00000000 and the filler.
        const CPath folder = CPath(root).append(CPath(QString::fromLatin1(m_Space->getGlobalSpaceID().toUpper())));
        const QString inside = folder.absolutePathAndName() + QStringLiteral("/") + QString::fromLatin1(id.left(2))
            + QLatin1Char('/') + QString::fromLatin1(id);
        QVERIFY(archiveManagerWrite(inside, "zip"));
        // The hook is asked with the operation and the path, and true makes that operation fail.
        // This one ignores the operation, so neither removing nor moving the Space folder works,
        // while other paths are unaffected.
        CArchiveManager::setRemovalFailsForTesting(
            [folder](const QString &, const CPath &path) { return path == folder; });
        const auto remove = [&] {
            return offline ? m_Manager->deleteSpaceOfflineArchive(m_Space.data())
                           : m_Manager->deleteSpaceCache(m_Space.data());
        };

        // The first failure raises CacheAttempts from 0 to 1 and the second to 2; the counter
        // belongs to the Space object, so it carries over between calls.
        QVERIFY(!remove());
        QCOMPARE(m_Space->getDeleteState().CacheAttempts, 1);
        QVERIFY(!remove());
        QCOMPARE(m_Space->getDeleteState().CacheAttempts, 2);
        QVERIFY(QFile::exists(inside));
        // While the folder is still there its row stays too, so the database does not forget files
        // that are on the disk.
        QCOMPARE(CDBPackage::getEntryByResourceID(id).getStatus(), CVersionCache::S_UPLOADED);
        // The other counters are not this one.
        QCOMPARE(m_Space->getDeleteState().SpaceFolderAttempts, 0);
        QCOMPARE(m_Space->getDeleteState().TransferInAttempts, 0);

        CArchiveManager::setRemovalFailsForTesting(nullptr);
        // A measured size that no package adds up to: it survives the offline removal as 5000 and
        // is replaced by 0 after the version cache removal.
        m_Manager->setActualCacheSize(5000);
        QVERIFY(remove());
        QVERIFY(!QFileInfo::exists(folder.absolutePathAndName()));
        // Success neither raises the counter nor sets it back.
        QCOMPARE(m_Space->getDeleteState().CacheAttempts, 2);
        if (offline) {
            // The offline cache keeps no rows.
            QCOMPARE(CDBPackage::getEntryByResourceID(id).getStatus(), CVersionCache::S_UPLOADED);
            QCOMPARE(m_Manager->getCurrentArchiveSize(true), qint64(5000));
        } else {
            // An ID of 0 means that no row was found.
            QCOMPARE(CDBPackage::getEntryByResourceID(id).getID(), 0u);
            // Read again from the database: nothing left, the disk to be measured.
            QCOMPARE(m_Manager->getCurrentArchiveSize(true), qint64(0));
            // The Space's own cache object must not stay open on a folder that has gone.
            QVERIFY(!m_Space->getArchiveCache()->isOpen());
        }
    }

    // Shared by both removals, and an ID that names no folder of its own
    // never takes the whole cache with it.
    void spaceCacheRemovalRefusals()
    {
        CLogCapture log;
        QVERIFY(!m_Manager->deleteSpaceCache(nullptr));
        QVERIFY(!m_Manager->deleteSpaceOfflineArchive(nullptr));
        // The null Space is reported by the text of the failed condition, and both calls return
        // false instead of reading through the pointer.
        QVERIFY(log.contains(QStringLiteral("!space.isNull()")));

        QVERIFY(archiveManagerWrite(cacheFolder().absolutePathAndName() + QStringLiteral("/OTHERSPACE/keep"), "k"));
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Odd");
        // As a path this ID steps out of the folder it is appended to. The check that it was
        // stored unchanged comes before the removals, since a cleaned-up ID would not reach the
        // refusal.
        options.columns.insert(QStringLiteral("GlobalID"), QStringLiteral("../OTHERSPACE"));
        const QSharedPointer<CSpace> odd = m_Fixture->addSpace(options);
        QVERIFY(odd);
        QCOMPARE(odd->getGlobalSpaceID(), QByteArray("../OTHERSPACE"));
        QVERIFY(!m_Manager->deleteSpaceCache(odd.data()));
        QVERIFY(!m_Manager->deleteSpaceOfflineArchive(odd.data()));
        QVERIFY(QFile::exists(cacheFolder().absolutePathAndName() + QStringLiteral("/OTHERSPACE/keep")));
        QVERIFY(log.contains(QStringLiteral("Refusing a Space folder.")));
    }

    void undeletableDirectoryIsGradedByAttempts_data()
    {
        QTest::addColumn<int>("attempts");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("renameTried");
        QTest::addColumn<bool>("ignored");

        // The number is how many attempts failed before this one, so 0 is the first try. The rows
        // sit on both sides of each limit: 2 and 3 for the renaming, 5 and 6 for giving up.
        QTest::newRow("first try") << 0 << false << false << false;
        QTest::newRow("third failure") << 2 << false << false << false;
        QTest::newRow("fourth failure") << 3 << false << true << false;
        QTest::newRow("sixth failure") << 5 << false << true << false;
        // Giving up returns true although the folder is still there, so a caller can go on instead
        // of failing on the same folder for good.
        QTest::newRow("seventh failure") << 6 << true << true << true;
    }

    void undeletableDirectoryIsGradedByAttempts()
    {
        QFETCH(int, attempts);
        QFETCH(bool, result);
        QFETCH(bool, renameTried);
        QFETCH(bool, ignored);

        const CPath folder = cacheFolder().append(CPath(QStringLiteral("stuck")));
        QVERIFY(archiveManagerWrite(CPath(folder).append(CPath(QStringLiteral("inside"))).absolutePathAndName(), "x"));
        // Every operation on the folder itself fails, so the method has to walk through all the
        // steps that this number of attempts allows.
        CArchiveManager::setRemovalFailsForTesting(
            [folder](const QString &, const CPath &path) { return path == folder; });
        CLogCapture log;
        QCOMPARE(m_Manager->getRidOfDirectory(folder, attempts, true), result);
        // Moving the folder away is tried at each grade, whereas the rename depends on the
        // attempts.
        QVERIFY(log.contains(QStringLiteral("Cannot remove directory, moving...")));
        QCOMPARE(log.contains(QStringLiteral("Failed to move/remove directory, renaming...")), renameTried);
        QCOMPARE(log.contains(QStringLiteral("Failed to rename")), renameTried);
        QCOMPARE(log.contains(QStringLiteral("Failed to delete/move/rename directory, IGNORING!...")), ignored);
        // It stays where it is, with what it holds.
        QVERIFY(QFile::exists(CPath(folder).append(CPath(QStringLiteral("inside"))).absolutePathAndName()));

        // Once it can go, it goes.
        CArchiveManager::setRemovalFailsForTesting(nullptr);
        // The same number of attempts succeeds now, so the grading decides how a failure is
        // handled and not whether removal is tried.
        QVERIFY(m_Manager->getRidOfDirectory(folder, attempts, true));
        QVERIFY(!QFileInfo::exists(folder.absolutePathAndName()));
    }

    void resistingDirectoryIsParkedOrRenamed_data()
    {
        QTest::addColumn<bool>("junkMoveWorks");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QString>("expectedName");

        QTest::newRow("moved to junk") << true << 0 << QStringLiteral("toDeleteJunk_1");
        // Needs 3 attempts, since with fewer the method returns false after the failed move and
        // does not get to the rename.
        QTest::newRow("renamed beside") << false << 3 << QStringLiteral("stuck_removed");
    }

    void resistingDirectoryIsParkedOrRenamed()
    {
        QFETCH(bool, junkMoveWorks);
        QFETCH(int, attempts);
        QFETCH(QString, expectedName);

        const CPath folder = cacheFolder().append(CPath(QStringLiteral("stuck")));
        QVERIFY(archiveManagerWrite(CPath(folder).append(CPath(QStringLiteral("inside"))).absolutePathAndName(), "x"));
        int renames = 0;
        CArchiveManager::setRemovalFailsForTesting(
            [folder, junkMoveWorks, &renames](const QString &operation, const CPath &path) {
                if (!(path == folder))
                    return false;
                // Moving to the junk place and renaming beside the old one are both the operation
                // "rename", so they are told apart by order. With junkMoveWorks false the first
                // one fails and the second falls through to the line below, which lets it pass.
                // The counter rises for renames only, because && stops at other operations.
                if (operation == QLatin1String("rename") && ++renames == 1)
                    return !junkMoveWorks;
                // Plain removal fails in both rows; otherwise the folder would simply be deleted
                // and no new name would appear.
                return operation == QLatin1String("remove");
            });
        QVERIFY(m_Manager->getRidOfDirectory(folder, attempts, true));
        QVERIFY(!QFileInfo::exists(folder.absolutePathAndName()));
        // The content moves along with the folder, so the file is looked for under the new name.
        QVERIFY(QFile::exists(cacheFolder().absolutePathAndName() + QLatin1Char('/') + expectedName
            + QStringLiteral("/inside")));
    }

    void fileThatResistsIsParkedAsJunk()
    {
        const CPath file = cacheFolder().append(CPath(QStringLiteral("leftover")));
        QVERIFY(archiveManagerWrite(file.absolutePathAndName(), "junk"));
        // Only the removal is refused, so the move to a junk name is the way left open.
        CArchiveManager::setRemovalFailsForTesting(
            [file](const QString &operation, const CPath &path) {
                return operation == QLatin1String("remove") && path == file;
            });
        QVERIFY(m_Manager->getRidOfFile(file));
        QVERIFY(!QFileInfo::exists(file.absolutePathAndName()));
        // Files and folders share the same series of junk names.
        QFile parked(cacheFolder().absolutePathAndName() + QStringLiteral("/toDeleteJunk_1"));
        QVERIFY(parked.open(QIODevice::ReadOnly));
        QCOMPARE(parked.readAll(), QByteArray("junk"));
        // The to-delete folder came on the way.
        QVERIFY(QFileInfo(cacheFolder().absolutePathAndName() + QStringLiteral("/toDelete")).isDir());

        // Neither removable nor movable: reported, and the file stays.
        const CPath second = cacheFolder().append(CPath(QStringLiteral("leftover2")));
        QVERIFY(archiveManagerWrite(second.absolutePathAndName(), "more"));
        // Refuses each operation on this path. A file has no grading by attempts, so the call
        // returns false at the first failure.
        CArchiveManager::setRemovalFailsForTesting(
            [second](const QString &, const CPath &path) { return path == second; });
        CLogCapture log;
        QVERIFY(!m_Manager->getRidOfFile(second));
        QVERIFY(log.contains(QStringLiteral("Failed to move file")));
        QVERIFY(QFileInfo::exists(second.absolutePathAndName()));

        // A missing file is already gone.
        log.clear();
        // Returns true, as the wanted state is already reached. The log was cleared just before,
        // so the message comes from this call.
        QVERIFY(m_Manager->getRidOfFile(cacheFolder().append(CPath(QStringLiteral("never")))));
        QVERIFY(log.contains(QStringLiteral("File does not exist:")));
    }

    void nextJunkPlaceSkipsTakenOnes()
    {
        const QString base = cacheFolder().absolutePathAndName();
        // One name is taken by a folder and the next by a file. Both count as taken, which makes 3
        // the first free number.
        QVERIFY(QDir().mkpath(base + QStringLiteral("/toDeleteJunk_1")));
        QVERIFY(archiveManagerWrite(base + QStringLiteral("/toDeleteJunk_2"), "file"));
        QCOMPARE(m_Manager->getUniqueJunkDirectory().absolutePathAndName(), base + QStringLiteral("/toDeleteJunk_3"));
    }

    void totalsMoveBetweenBuckets_data()
    {
        QTest::addColumn<int>("fromBucket");
        QTest::addColumn<int>("toBucket");
        QTest::addColumn<qint64>("cleanable");
        QTest::addColumn<qint64>("nonCleanable");

        // Buckets: 0 not counted, 1 cleanable, 2 non-cleanable.
        const qint64 size = 700;
        const char *names[] = {"not counted", "cleanable", "non-cleanable"};
        // Builds the nine combinations. The old bucket loses the size and the new one gains it:
        // cleanable to non-cleanable gives -700 and +700, while staying in one bucket cancels out
        // to 0.
        for (int from = 0; from < 3; ++from) {
            for (int to = 0; to < 3; ++to) {
                qint64 cleanable = 0;
                qint64 nonCleanable = 0;
                if (from == 1)
                    cleanable -= size;
                if (from == 2)
                    nonCleanable -= size;
                if (to == 1)
                    cleanable += size;
                if (to == 2)
                    nonCleanable += size;
                QTest::addRow("%s to %s", names[from], names[to]) << from << to << cleanable << nonCleanable;
            }
        }
    }

    // Every state of the one bucket against every state of the other.
    void totalsMoveBetweenBuckets()
    {
        QFETCH(int, fromBucket);
        QFETCH(int, toBucket);
        QFETCH(qint64, cleanable);
        QFETCH(qint64, nonCleanable);

        // Counts the status pairs that fit the row, because a row that matched none would
        // otherwise pass without a single comparison.
        int pairs = 0;
        // Walks the enum by number, so it relies on the statuses lying without gaps between
        // S_UNUSED and S_ON_SERVER, both included.
        for (int from = CVersionCache::S_UNUSED; from <= CVersionCache::S_ON_SERVER; ++from) {
            for (int to = CVersionCache::S_UNUSED; to <= CVersionCache::S_ON_SERVER; ++to) {
                if (archiveManagerBucket(from) != fromBucket || archiveManagerBucket(to) != toBucket)
                    continue;
                ++pairs;
                // The starting values are neither zero nor equal, so overwriting a total instead
                // of adding to it, or swapping the two, shows up. Cleanable to non-cleanable turns
                // 5 into -695 and 7 into 707.
                qint64 c = 5;
                qint64 n = 7;
                CArchiveManager::calcTotalPackageSizeChange(
                    CVersionCache::Status(from), CVersionCache::Status(to), 700, c, n);
                QCOMPARE(c - 5, cleanable);
                QCOMPARE(n - 7, nonCleanable);
            }
        }
        QVERIFY(pairs > 0);
    }

    void uploadCompleteMovesTheSizeToCleanable()
    {
        const quint32 spaceID = m_Space->getSpaceID();
        const QByteArray uploaded = archiveManagerID("UPLOADED");
        QVERIFY(m_Fixture->db().addPackage(spaceID, uploaded, CVersionCache::S_NEW, {{"Size", 1000}}));
        // Needed before the upload is reported: changes to totals that have not been read yet are
        // dropped.
        QVERIFY(m_Manager->refreshCurrentTotalPackageSizes(false));
        QCOMPARE(m_Manager->getTotalNonCleanablePackageSize(), qint64(1000));
        QCOMPARE(m_Manager->getTotalCleanablePackageSize(), qint64(0));

        // The status goes from S_NEW to S_UPLOADED, so the 1000 bytes change buckets while their
        // sum stays the same.
        QVERIFY(m_Manager->uploadComplete(spaceID, uploaded));
        QCOMPARE(CDBPackage::getEntryByResourceID(uploaded).getStatus(), CVersionCache::S_UPLOADED);
        QCOMPARE(m_Manager->getTotalNonCleanablePackageSize(), qint64(0));
        QCOMPARE(m_Manager->getTotalCleanablePackageSize(), qint64(1000));

        // Without a row: known to be on the server, nothing counted.
        const QByteArray unknown = archiveManagerID("UNKNOWN");
        // A package without a row is not an error: a row is added with size 0 and a status that
        // counts in neither total.
        QVERIFY(m_Manager->uploadComplete(spaceID, unknown));
        const CDBPackage row = CDBPackage::getEntryByResourceID(unknown);
        QVERIFY(row.getID() != 0);
        QCOMPARE(row.getStatus(), CVersionCache::S_ON_SERVER);
        QCOMPARE(row.getSize(), qint64(0));
        QCOMPARE(m_Manager->getTotalCleanablePackageSize(), qint64(1000));
        QCOMPARE(m_Manager->getTotalNonCleanablePackageSize(), qint64(0));
    }

    void downloadedPackageCountsAndArchivesItsVersions()
    {
        const quint32 spaceID = m_Space->getSpaceID();
        const QByteArray id = archiveManagerID("DOWNLOAD");
        // Known on the server but not held locally, so it starts outside both totals.
        QVERIFY(m_Fixture->db().addPackage(spaceID, id, CVersionCache::S_ON_SERVER, {{"Size", 0}}));
        const quint32 first = addVersionOf(id, 0);
        const quint32 second = addVersionOf(id, 0);
        QVERIFY(m_Manager->refreshCurrentTotalPackageSizes(true));
        QSignalSpy archivedSpy(CSwitchBoard::instance(), SIGNAL(versionArchivedChanged(CDBVersion)));
        QSignalSpy entrySpy(CSwitchBoard::instance(), SIGNAL(versionEntryChanged(CDBVersion)));

        // The new size replaces the 0 in the row and is added to the cleanable total, and the
        // versions that name this package get their Archived flag in the same call.
        QVERIFY(m_Manager->addPackageToDB(spaceID, id, 4321, CVersionCache::S_DOWNLOADED));
        const CDBPackage row = CDBPackage::getEntryByResourceID(id);
        QCOMPARE(row.getStatus(), CVersionCache::S_DOWNLOADED);
        QCOMPARE(row.getSize(), qint64(4321));
        QCOMPARE(m_Manager->getTotalCleanablePackageSize(), qint64(4321));
        QVERIFY(flagsOf(first).testFlag(CDBVersionFlag::Archived));
        QVERIFY(flagsOf(second).testFlag(CDBVersionFlag::Archived));
        QTRY_COMPARE_WITH_TIMEOUT(archivedSpy.count(), 2, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(entrySpy.count(), 2, 60000);
        // The announcements come in the order in which the versions were added.
        QCOMPARE(archivedSpy.at(0).at(0).value<CDBVersion>().getID(), first);
        QCOMPARE(archivedSpy.at(1).at(0).value<CDBVersion>().getID(), second);

        // Dropped again: the flag goes and so do the bytes.
        QVERIFY(m_Manager->removePackageFromDB(spaceID, id, 4321, false));
        // The row itself stays and just returns to S_ON_SERVER, so the package is still known
        // although its file no longer counts.
        QCOMPARE(CDBPackage::getEntryByResourceID(id).getStatus(), CVersionCache::S_ON_SERVER);
        QVERIFY(!flagsOf(first).testFlag(CDBVersionFlag::Archived));
        QCOMPARE(m_Manager->getTotalCleanablePackageSize(), qint64(0));
    }

    void totalsStayUnreadUntilTheFirstRefresh()
    {
        const quint32 spaceID = m_Space->getSpaceID();
        QVERIFY(m_Fixture->db().addPackage(spaceID, archiveManagerID("NEW"), CVersionCache::S_NEW, {{"Size", 300}}));
        QVERIFY(m_Fixture->db().addPackage(
            spaceID, archiveManagerID("OLD"), CVersionCache::S_OLD_OR_TRASHED, {{"Size", 50}}));
        QVERIFY(m_Fixture->db().addPackage(
            spaceID, archiveManagerID("SERVER"), CVersionCache::S_ON_SERVER, {{"Size", 9000}}));

        // -1 stands for totals not read yet, which keeps them apart from a cache that is really
        // empty.
        QCOMPARE(m_Manager->getCurrentArchiveSize(false), qint64(-1));
        // Has no effect before the first refresh: the refresh reads the rows, which a change kept
        // from earlier would falsify.
        m_Manager->incCurrentTotalPackageSizes(100, 200);
        QCOMPARE(m_Manager->getCurrentArchiveSize(true), qint64(-1));
        QCOMPARE(m_Manager->getTotalCleanablePackageSize(), qint64(0));

        QSignalSpy changed(CSwitchBoard::instance(), SIGNAL(currentArchiveSizeChanged()));
        QVERIFY(m_Manager->refreshCurrentTotalPackageSizes(false));
        // 300 new and 50 old make 350; the 9000 bytes that are only on the server are left out.
        QCOMPARE(m_Manager->getCurrentArchiveSize(false), qint64(350));
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 60000);
        // Already read: nothing to announce.
        QVERIFY(m_Manager->refreshCurrentTotalPackageSizes(false));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(changed.count(), 1);
        // Not measured yet: the junk is negative.
        QVERIFY(m_Manager->getTotalCacheSizes().junkSize < 0);
        QCOMPARE(m_Manager->getTotalCacheSizes().totalCleanablePackageSize, qint64(50));
        QCOMPARE(m_Manager->getTotalCacheSizes().totalNonCleanablePackageSize, qint64(300));

        // Junk is what the disk holds beyond the counted packages: 1000 - 350 = 650. From here on
        // getCurrentArchiveSize(true) gives the measured size.
        m_Manager->setActualCacheSize(1000);
        QCOMPARE(m_Manager->getTotalCacheSizes().junkSize, qint64(650));
        QCOMPARE(m_Manager->getCurrentArchiveSize(true), qint64(1000));
        // Ten more bytes of packages are not junk, so the junk stays at 650 instead of shrinking
        // to 640.
        m_Manager->incCurrentTotalPackageSizes(10, 0);
        QCOMPARE(m_Manager->getTotalCacheSizes().junkSize, qint64(650));
        // Removed junk comes off the junk alone: 650 - 150 = 500.
        m_Manager->setJunkRemoved(150);
        QCOMPARE(m_Manager->getTotalCacheSizes().junkSize, qint64(500));

        // The packages now add up to more than the measured 0, and the junk stops at 0 instead of
        // turning negative.
        m_Manager->setActualCacheSize(0);
        QCOMPARE(m_Manager->getTotalCacheSizes().junkSize, qint64(0));
        // Queued to the hub on this thread: one announcement for each of the
        // four changes, delivered by the event loop.
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 5, 60000);
        changed.clear();
        // There is no junk left to take away and the measured size is already 0, so neither call
        // changes or announces anything.
        m_Manager->setJunkRemoved(10);
        m_Manager->setActualCacheSize(0);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(changed.count(), 0);
        // This is the one change of the three calls; removing 0 or a negative amount of junk is
        // ignored, so the size stays at 500.
        m_Manager->setActualCacheSize(500);
        m_Manager->setJunkRemoved(0);
        m_Manager->setJunkRemoved(-5);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(m_Manager->getCurrentArchiveSize(true), qint64(500));
        // A forced refresh drops the measurement.
        QVERIFY(m_Manager->refreshCurrentTotalPackageSizes(true));
        // Back to 350 and not 360: the 10 bytes added above were never in a row, so reading the
        // database again loses them.
        QCOMPARE(m_Manager->getCurrentArchiveSize(true), qint64(350));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(changed.count(), 2);
    }

    void prepareForUploadFollowsThePackageRow_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("toUpload");
        QTest::addColumn<bool>("blob");

        QTest::newRow("new") << QStringLiteral("new") << true << true;
        QTest::newRow("uploaded") << QStringLiteral("uploaded") << false << false;
        QTest::newRow("neither row nor file") << QStringLiteral("neither") << false << false;
    }

    // Only a new package has a blob to upload; one that is known nowhere
    // has nothing to upload and leaves the table alone.
    void prepareForUploadFollowsThePackageRow()
    {
        QFETCH(QString, state);
        QFETCH(bool, toUpload);
        QFETCH(bool, blob);

        const quint32 spaceID = m_Space->getSpaceID();
        QByteArray id = archiveManagerID("NOWHERE");
        if (state != QLatin1String("neither")) {
            // The source folder goes at the end of this block, so the upload further down has to
            // be served from the archive alone.
            QTemporaryDir sources;
            const QString source = sources.filePath(QStringLiteral("source"));
            QVERIFY(archiveManagerWrite(source, QByteArray(3000, 'p')));
            QByteArray md5;
            QVERIFY(m_Manager->copyToArchive(nullptr, spaceID, CPath(source), "ENTRY", id, md5, true));
            // Ended: the package is recorded as new.
            QVERIFY(m_Space->getArchiveCache()->endPackage(id, false));
            QCOMPARE(CDBPackage::getEntryByResourceID(id).getStatus(), CVersionCache::S_NEW);
            // Turns the same package from new into uploaded, so the two rows differ in the status
            // and not in how the package was made.
            if (state == QLatin1String("uploaded"))
                QVERIFY(m_Manager->uploadComplete(spaceID, id));
        }
        // The place where the blob is expected; it is worked out for the third row too, to show
        // that nothing is written there.
        const QString outgoing
            = m_Fixture->manager()->getTransferPathForSpace(spaceID, false, QString::fromLatin1(id)).absolutePathAndName();
        const int rows = CDBFixture::count(QStringLiteral("tbl_package"));

        QByteArray digest;
        // Starts as the opposite of the expected answer, and the size starts at -1, so a call that
        // left its results untouched could not pass.
        bool upload = !toUpload;
        qint64 size = -1;
        QVERIFY(m_Manager->prepareForUpload(nullptr, spaceID, id, digest, upload, size));
        QCOMPARE(upload, toUpload);
        QCOMPARE(QFileInfo::exists(outgoing), blob);
        // Asking about an unknown package must not add a row for it, unlike uploadComplete().
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_package")), rows);
        if (blob) {
            const QByteArray bytes = archiveManagerRead(outgoing);
            // Size and MD5 digest describe the blob as it was written, not the 3000 bytes of the
            // source file.
            QCOMPARE(size, qint64(bytes.size()));
            QCOMPARE(digest, QCryptographicHash::hash(bytes, QCryptographicHash::Md5));
        }
    }

    void removePackagesStopsAtTheFirstRefusedRow()
    {
        const quint32 spaceID = m_Space->getSpaceID();
        const QByteArray globalID = m_Space->getGlobalSpaceID();
        QList<CDBPackage> packages;
        QStringList files;
        // Three packages with a row and a file each, so there is one before and one after the
        // package that will be refused.
        for (int i = 0; i < 3; ++i) {
            const QByteArray id = archiveManagerID("REMOVE", i);
            QVERIFY(m_Fixture->db().addPackage(spaceID, id, CVersionCache::S_UPLOADED, {{"Size", 10}}));
            packages.append(CDBPackage::getEntryByResourceID(id));
            // The caller's global ID in lower case still finds the file.
            files.append(cacheFolder().absolutePathAndName() + QLatin1Char('/') + QString::fromLatin1(globalID.toUpper())
                + QLatin1Char('/') + QString::fromLatin1(id.left(2)) + QLatin1Char('/') + QString::fromLatin1(id));
            QVERIFY(archiveManagerWrite(files.last(), "zip"));
        }
        const QString refused = QString::number(packages.at(1).getID());
        // The middle row is protected against each kind of statement that could change it, so the
        // test does not depend on how the manager writes a row. RAISE(ABORT) makes the statement
        // fail and undoes what it had done.
        for (const char *operation : {"UPDATE", "DELETE"}) {
            QVERIFY(CDBTestDatabase::exec(QStringLiteral(
                "CREATE TRIGGER archivemanager_refuse_%1 BEFORE %1 ON tbl_package "
                "WHEN OLD.ID = %2 BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                              .arg(QLatin1String(operation), refused)));
        }
        // An insert has no OLD row, so this trigger looks at NEW.ID. It catches a row that is
        // written again under its old ID.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral(
            "CREATE TRIGGER archivemanager_refuse_INSERT BEFORE INSERT ON tbl_package "
            "WHEN NEW.ID = %1 BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                          .arg(refused)));
        QVERIFY(!m_Manager->removePackages(spaceID, globalID.toLower(), packages, false));
        // Work done before the failure is kept: the first package has its new status and its file
        // is gone.
        QCOMPARE(CDBPackage::getEntryByResourceID(packages.at(0).getResourceID()).getStatus(),
            CVersionCache::S_ON_SERVER);
        QVERIFY(!QFile::exists(files.at(0)));
        QCOMPARE(CDBPackage::getEntryByResourceID(packages.at(1).getResourceID()).getStatus(),
            CVersionCache::S_UPLOADED);
        // The file of the refused row must survive. If it went while the row stayed S_UPLOADED,
        // the database would name a package that is no longer there.
        QVERIFY(QFile::exists(files.at(1)));
        QCOMPARE(CDBPackage::getEntryByResourceID(packages.at(2).getResourceID()).getStatus(),
            CVersionCache::S_UPLOADED);
        // The third package would have been accepted, so its untouched file and row show that the
        // loop ends at the first refusal.
        QVERIFY(QFile::exists(files.at(2)));
        for (const char *operation : {"UPDATE", "DELETE", "INSERT"})
            QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER archivemanager_refuse_%1").arg(QLatin1String(operation))));
    }

    void restoreTurnsNewPackagesIntoUploadedOnes()
    {
        const quint32 spaceID = m_Space->getSpaceID();
        const QByteArray fresh = archiveManagerID("FRESH");
        const QByteArray old = archiveManagerID("OLDONE");
        QVERIFY(m_Fixture->db().addPackage(spaceID, fresh, CVersionCache::S_NEW, {{"Size", 80}}));
        QVERIFY(m_Fixture->db().addPackage(spaceID, old, CVersionCache::S_OLD_OR_TRASHED, {{"Size", 20}}));
        QVERIFY(m_Manager->refreshCurrentTotalPackageSizes(true));
        QCOMPARE(m_Manager->getTotalNonCleanablePackageSize(), qint64(80));

        QVERIFY(m_Manager->updateCacheForRestore(m_Space.data()));
        QCOMPARE(CDBPackage::getEntryByResourceID(fresh).getStatus(), CVersionCache::S_UPLOADED);
        QCOMPARE(CDBPackage::getEntryByResourceID(old).getStatus(), CVersionCache::S_OLD_OR_TRASHED);
        QCOMPARE(m_Manager->getTotalNonCleanablePackageSize(), qint64(0));
        // The 20 bytes of the old package were cleanable before, and the 80 of the former new one
        // join them: 100.
        QCOMPARE(m_Manager->getTotalCleanablePackageSize(), qint64(100));
    }

    // Package files of the version cache and every file of the import and
    // export folders change form; the package log and strays stay as they
    // are, only the strays with a warning.
    void reencryptionTouchesOnlyPackageFiles()
    {
        // A Space folder as the agent names it: 32 letters and digits.
        const QString space = cacheFolder().absolutePathAndName() + QLatin1Char('/')
            + QString::fromLatin1(archiveManagerID("SPACE"));
        // The place counts as well as the name: the package lies in the subfolder made of its
        // first two letters, while the log and the stray lie directly in the Space folder.
        const QByteArray id = archiveManagerID("CRYPT");
        const QString package = space + QLatin1Char('/') + QString::fromLatin1(id.left(2)) + QLatin1Char('/')
            + QString::fromLatin1(id);
        const QString log = space + QStringLiteral("/package-log");
        const QString stray = space + QStringLiteral("/stray.txt");
        const QString imported = m_Manager->getLocalImportDataFolder(true).absolutePathAndName()
            + QStringLiteral("/sub/imported.txt");
        const QString exported = m_Manager->getLocalExportDataFolder(true).absolutePathAndName()
            + QStringLiteral("/exported.zip");
        // The same text goes into all five files, so later differences come from the re-encryption
        // alone.
        for (const QString &path : {package, log, stray, imported, exported})
            QVERIFY(archiveManagerWrite(path, "plain content"));

        // The PIN object is shared by the whole process, so leftovers of other tests are cleared
        // before the test key is installed.
        CSuperPIN::instance()->resetForTesting();
        CSuperPIN::instance()->installLocalKeyForTesting(
            CKeyAES::fromByteArray(QByteArray(32, 's')), CKeyAES::fromByteArray(QByteArray(16, 't')));
        CLogCapture capture;
        // True converts the files to the encrypted form and false, further down, converts them
        // back.
        QVERIFY(m_Manager->reencryptVersionCache(true));
        QVERIFY(archiveManagerEncrypted(package));
        QVERIFY(archiveManagerEncrypted(imported));
        QVERIFY(archiveManagerEncrypted(exported));
        QCOMPARE(archiveManagerRead(log), QByteArray("plain content"));
        QCOMPARE(archiveManagerRead(stray), QByteArray("plain content"));
        // Collects the warnings about skipped files. There must be exactly one, for the stray; a
        // second would mean that the package log, which is left alone on purpose, was reported
        // too.
        QStringList skipped;
        for (const CLogCapture::Entry &entry : capture.entries()) {
            if (entry.text.contains(QStringLiteral("In archive, not en/decrypted")))
                skipped.append(entry.text);
        }
        QVERIFY2(skipped.size() == 1, qPrintable(skipped.join(QLatin1Char('|'))));
        QVERIFY(skipped.first().contains(QStringLiteral("stray.txt")));

        // The status is changed before the way back, so that both the PIN object and the argument
        // now ask for plain files.
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        QVERIFY(m_Manager->reencryptVersionCache(false));
        // The way back has to restore the exact bytes, and the two files that were never converted
        // must come through it unharmed.
        for (const QString &path : {package, log, stray, imported, exported})
            QCOMPARE(archiveManagerRead(path), QByteArray("plain content"));
        // Takes the test key away again, since cleanup() does not touch the PIN object.
        CSuperPIN::instance()->resetForTesting();
    }

    void archivingReceivedVersionsClearsReceived()
    {
        const QByteArray id = archiveManagerID("RECEIVED");
        const int archivedReceived = int(CDBVersionFlag::Archived) | int(CDBVersionFlag::Received);
        // The three versions cover the cases: archived and received, received only, and archived
        // only.
        const quint32 already = addVersionOf(id, archivedReceived);
        const quint32 fresh = addVersionOf(id, int(CDBVersionFlag::Received));
        const quint32 plain = addVersionOf(id, int(CDBVersionFlag::Archived));

        QList<QPair<CDBVersion, bool>> changed;
        QVERIFY(m_Manager->setVersionArchived(id, true, changed));
        // The archived-only version already has the wanted flags, so it is not listed as changed.
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed.at(0).first.getID(), already);
        // The second value tells whether Archived is new. Here it was set before and just Received
        // went, so it is false; for the version that was only received it is true.
        QCOMPARE(changed.at(0).second, false);
        // The listed objects carry the flags after the change, so a receiver need not read the row
        // again.
        QVERIFY(!changed.at(0).first.getFlags().testFlag(CDBVersionFlag::Received));
        QCOMPARE(changed.at(1).first.getID(), fresh);
        QCOMPARE(changed.at(1).second, true);
        // Checked in the database too, including the version that was not listed, because the list
        // alone does not prove that the flags were stored.
        for (quint32 version : {already, fresh, plain}) {
            QVERIFY(flagsOf(version).testFlag(CDBVersionFlag::Archived));
            QVERIFY(!flagsOf(version).testFlag(CDBVersionFlag::Received));
        }
    }
};

// The class with Q_OBJECT stands in a source file and not in a header, so the code that moc
// generates for it has to be included below, after the class is complete.
KM_TEST_MAIN(TestArchiveManager)
#include "tst_archivemanager.moc"
