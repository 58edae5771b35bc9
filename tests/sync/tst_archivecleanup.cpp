/*
 * Tests the cleanup task of the version cache against a fake clock, a fake volume and a fixture
 * database. A test writes rows and files of chosen ages, then drives the task either through
 * runOnce, which covers a whole run and reports the delay until the next one, or through
 * inPerform, which wraps a single pass. It then checks what is left in the database, on disk and
 * in the archive's size totals. All of this state is rebuilt by init before a test function or
 * data row and torn down by cleanup afterwards. Ages are relative to the fake clock, so they stay
 * exact however slowly a test runs.
 */
#include <QtTest>

#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/TaskQueue.h"
#include "db/DBFlags.h"
#include "db/DBPackage.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "sync/Snapshot.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/FsVolumeTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "support/WorkingCacheTestUtil.h"
#include "sync/ArchiveManager.h"
#include "sync/CleanupArchiveTask.h"
#include "sync/VersionCache.h"
#include "sync/WorkingCacheManager.h"
#include "db/TransferTypes.h"

namespace {

// Overrides nothing but the destructor, so the tests exercise the real CArchiveManager code. The
// instance is also registered as the singleton in init, which lets code that asks for the global
// manager reach the same object as the tests.
class CArchiveCleanupTestArchive : public CArchiveManager
{
public:
    CArchiveCleanupTestArchive() = default;
    ~CArchiveCleanupTestArchive() override = default;
};

// Builds a fixed-width ID: the stem, then the number, then 'Q' up to 32 characters. For example
// "PAGE" with 12 gives "PAGE12" followed by 26 times 'Q'. Without a number a 0 is still added, so
// "AA" becomes "AA0QQ...". Longer input is cut to 32, which could make two IDs equal, so stems
// have to stay short.
QByteArray archiveCleanupID(const char *stem, int n = 0)
{
    return (QByteArray(stem) + QByteArray::number(n)).leftJustified(32, 'Q', true);
}

// Creates missing parent folders first, as QFile does not create them. Returns true just when the
// full size was written; an mkpath failure shows up as a failed open. The file is closed when it
// goes out of scope, so its size is on disk before the caller looks at it.
bool archiveCleanupWrite(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray(int(size), 'p')) == size;
}

// QFile can set a file time only while the file is open. ReadWrite is used because it keeps the
// existing content, whereas WriteOnly alone would truncate the file to zero bytes.
bool archiveCleanupSetMTime(const QString &path, const QDateTime &time)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(time, QFileDevice::FileModificationTime);
}

} // namespace

class TestArchiveCleanup : public QObject
{
    Q_OBJECT

private:
    // The members are declared in the order in which init creates them. Later ones rely on earlier
    // ones, so cleanup resets them from the bottom up, and a new member needs a matching place in
    // both methods.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CArchiveCleanupTestArchive> m_Archive;
    std::unique_ptr<CFakeVolumeSystem> m_Volume;
    std::unique_ptr<CScopedWorkingCache> m_Cache;
    // The Space that the helpers work on. A test may replace it, as classification does for its
    // mode row, and spaceID() then follows the new one.
    QSharedPointer<CSpace> m_Space;

    // The task belongs to the archive manager, so this pointer is valid only between init and
    // cleanup.
    CCleanupArchiveTask *task() const { return m_Archive->getCleanupTask(); }
    quint32 spaceID() const { return m_Space->getSpaceID(); }
    // Turns an age in seconds into a millisecond timestamp of the fake clock, as a double for the
    // package time columns. msAgo(301) lies 301000 ms before the current fake time.
    double msAgo(qint64 seconds) const { return double(m_Clock->currentMSecsSinceEpoch() - seconds * 1000); }

    // One perform as a task thread runs it; the delay of the next run
    // (-1: not scheduled, 0: at once).
    qint64 runOnce()
    {
        // Drops any schedule left from earlier, so that what is read after the run was set by the
        // run itself.
        task()->unschedule();
        task()->prepareTask();
        {
            // The reference is held for the whole perform and released at the end of the block,
            // before the schedule is read.
            const QSharedPointer<CTaskReference> reference = task()->enterPerform();
            task()->performTask();
            task()->exitPerform();
        }
        // The delay is derived from the queue as well as the time: no schedule gives -1, any queue
        // other than terminQ gives 0, and terminQ gives the execution time minus the fake now. A
        // run that plans its successor 300 seconds ahead therefore returns 300000.
        const CScheduleInfo info = task()->getCurrentScheduleInfo();
        if (info.isNull())
            return -1;
        if (info.getQueue() != (*m_Tasks)->terminQ())
            return 0;
        return qint64(info.getExecTime()) - m_Clock->currentMSecsSinceEpoch();
    }
    // One pass as the task's own run calls it.
    template<typename Pass> bool inPerform(Pass pass)
    {
        // Same bracket as in runOnce but without prepareTask and performTask, so one pass can be
        // tested without the others running. The pass has to return a bool, which is handed on
        // after exitPerform. The pass must not leave by an exception, since exitPerform would then
        // be skipped.
        task()->unschedule();
        const QSharedPointer<CTaskReference> reference = task()->enterPerform();
        const bool result = pass();
        task()->exitPerform();
        return result;
    }

    // A file with one version using the resource; `inFolder` makes the
    // version also the one in the Space folder.
    quint32 addFileWithVersion(const QString &name, const QByteArray &resourceID, bool current, bool inFolder,
        int fileFlags = 4, int versionFlags = 4)
    {
        // File and version refer to each other, so three steps are needed: the file row first,
        // then the version with the file's ID, and last an update that points the file back at the
        // version.
        const quint32 file = m_Fixture->db().addFile(spaceID(), QStringLiteral("/"), name, {{"Flags", fileFlags}});
        const quint32 version = m_Fixture->db().addVersion(
            spaceID(), file, 1, {{"ResourceID", resourceID}, {"Flags", versionFlags}});
        // A 0 in either column means that the file has no such version. With current set and
        // inFolder not set, CurrentVersionID gets the version's ID and CurrentVersionIDInFS gets
        // 0.
        const bool ok = CDBQuery::mkQuery(QStringLiteral("UPDATE tbl_file SET CurrentVersionID = %1, "
                                                         "CurrentVersionIDInFS = %2 WHERE ID = %3")
                                              .arg(current ? version : 0)
                                              .arg(inFolder ? version : 0)
                                              .arg(file))
                            .execute();
        // QVERIFY returns without a value and cannot be used in a function that returns one, so a
        // failure is logged here and shows up later in the caller's own checks.
        if (!ok || file == 0 || version == 0)
            qWarning("archive clean-up test: the file row could not be written");
        return version;
    }
    // A package row and its file in the Space's version cache.
    QString addPackage(const QByteArray &resourceID, CVersionCache::Status status, qint64 statusAge,
        qint64 accessAge, qint64 size = 100)
    {
        // Both ages are in seconds and are independent: statusAge is the time since the last
        // status change, accessAge the time since the last read. The row goes straight into the
        // database, so tests that check the archive's totals call refreshCurrentTotalPackageSizes
        // after this.
        m_Fixture->db().addPackage(spaceID(), resourceID, int(status),
            {{"StatusUpdateTime", msAgo(statusAge)}, {"AccessTime", msAgo(accessAge)}, {"Size", size}});
        const CPath file = m_Space->getArchiveCache()->getPackageFile(resourceID, true);
        // The file gets as many bytes as the row claims, so sizes taken from the database and from
        // disk agree.
        archiveCleanupWrite(file.absolutePathAndName(), size);
        return file.absolutePathAndName();
    }
    // Reads the row afresh on each call, so a check after a pass sees what the pass wrote and not
    // an earlier copy.
    CDBPackage package(const QByteArray &resourceID) { return CDBPackage::getEntryByResourceID(resourceID); }
    QString spaceCacheFolder() const
    {
        // The Space's folder in the version cache is named after its global ID. The junk and
        // measuring tests put files here by hand, without a package row.
        return m_Archive->getVersionCacheFolder().absolutePathAndName() + QLatin1Char('/')
            + QString::fromLatin1(m_Space->getGlobalSpaceID());
    }

private slots:
    void init()
    {
        // Gates and posted events left by an earlier test are dealt with before anything new
        // exists, so they cannot reach the objects created below.
        resetTaskGates();
        QCoreApplication::sendPostedEvents();
        // The clock comes first so that everything created after it already runs on fake time.
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(m_Space);
        QVERIFY(m_Space->getArchiveCache());
        // The archive must be registered as the instance before the working cache and the settings
        // are set up, and before the first use of task(), which goes through m_Archive.
        m_Archive.reset(new CArchiveCleanupTestArchive);
        CArchiveManager::setInstanceForTesting(m_Archive.get());
        m_Volume.reset(new CFakeVolumeSystem);
        // Reports 2^40 bytes (1 TiB) as free, so that a shortage of disk space does not influence
        // a test. A fragment size of 1 keeps file sizes from being rounded up to blocks, which
        // lets the tests compare exact byte counts.
        m_Volume->m_Available = quint64(1) << 40;
        m_Volume->m_FragmentSize = 1;
        m_Cache.reset(new CScopedWorkingCache(524288000, 25));
        // Timeout and interval are both 300 seconds unless a test changes them. This is why a good
        // run is expected to return 300000 from runOnce, and why the tests use 301 as an age that
        // is just over the limit.
        CKernel::sSettings()->setSetting(CSetting::VERSION_CACHE_TIMEOUT, qint64(300));
        CKernel::sSettings()->setSetting(CSetting::VERSION_CACHE_CLEANUP_INTERVAL, qint64(300));
        // Clears the user request and the import and export options and removes any schedule, so a
        // test starts from an idle task.
        task()->setOptions(false, false, false);
        task()->unschedule();
    }

    void cleanup()
    {
        // Delivers pending events while their receivers still exist. The rest goes in the reverse
        // order of init.
        QCoreApplication::sendPostedEvents();
        m_Cache.reset();
        m_Volume.reset();
        // The singleton pointer is cleared before the archive is deleted, otherwise it would point
        // to freed memory for a moment.
        CArchiveManager::setInstanceForTesting(nullptr);
        m_Archive.reset();
        // The test's own reference to the Space is dropped before the fixture that created it goes
        // away.
        m_Space.clear();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    // The expected access age equals the timeout, and the expected status age is half the interval
    // in whole seconds: 301 gives 150 and 900 gives 450. A user request replaces both by 10
    // seconds, whatever the settings are.
    void limits_data()
    {
        QTest::addColumn<int>("timeout");
        QTest::addColumn<int>("interval");
        QTest::addColumn<bool>("userRequested");
        QTest::addColumn<int>("statusSeconds");
        QTest::addColumn<int>("accessSeconds");
        QTest::newRow("T = I = 300") << 300 << 300 << false << 150 << 300;
        QTest::newRow("I = 301") << 300 << 301 << false << 150 << 300;
        QTest::newRow("T above I / 2") << 600 << 900 << false << 450 << 600;
        QTest::newRow("user request") << 300 << 300 << true << 10 << 10;
    }
    void limits()
    {
        QFETCH(int, timeout);
        QFETCH(int, interval);
        QFETCH(bool, userRequested);
        QFETCH(int, statusSeconds);
        QFETCH(int, accessSeconds);
        CKernel::sSettings()->setSetting(CSetting::VERSION_CACHE_TIMEOUT, timeout);
        CKernel::sSettings()->setSetting(CSetting::VERSION_CACHE_CLEANUP_INTERVAL, interval);
        task()->setOptions(userRequested, false, false);
        // The limits are compared with the same now that is passed in, so the result depends on
        // the settings and the option alone.
        const QDateTime now = m_Clock->now();
        QDateTime statusLimit;
        QDateTime accessLimit;
        task()->getLimits(now, statusLimit, accessLimit);
        QCOMPARE(statusLimit, now.addSecs(-statusSeconds));
        QCOMPARE(accessLimit, now.addSecs(-accessSeconds));
    }

    // Rows differ from a neighbour in as few inputs as possible, which shows what takes priority.
    // Trashed, virtual and offline available each override the result that a current version
    // outside the folder would get, S_UPLOADED.
    void classification_data()
    {
        QTest::addColumn<bool>("current");
        QTest::addColumn<bool>("inFolder");
        QTest::addColumn<int>("fileFlags");
        QTest::addColumn<int>("versionFlags");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("expected");
        const int visible = CDBFileFlag::Visible;
        const int archived = CDBVersionFlag::Archived;
        QTest::newRow("current and in the folder")
            << true << true << visible << archived << 0 << int(CVersionCache::S_CURRENT_AND_IN_FS);
        QTest::newRow("current, not in the folder")
            << true << false << visible << archived << 0 << int(CVersionCache::S_UPLOADED);
        QTest::newRow("older version") << false << false << visible << archived << 0
                                       << int(CVersionCache::S_OLD_OR_TRASHED);
        QTest::newRow("trashed file") << true << false << (visible | CDBFileFlag::Trashed) << archived << 0
                                      << int(CVersionCache::S_OLD_OR_TRASHED);
        QTest::newRow("virtual file") << true << false << (visible | CDBFileFlag::Virtual) << archived << 0
                                      << int(CVersionCache::S_META);
        QTest::newRow("offline available file") << true << false << (visible | CDBFileFlag::OfflineAvailable)
                                                << archived << 0 << int(CVersionCache::S_OFFLINE_AVAILABLE);
        // Neither current nor in the folder, which alone would mean S_OLD_OR_TRASHED as in the
        // "older version" row. The flag on the version wins over that.
        QTest::newRow("offline available version not yet stored")
            << false << false << visible << (archived | CDBVersionFlag::VersionOfflineAvailable) << 0
            << int(CVersionCache::S_OFFLINE_AVAILABLE);
        // Same flags as the "current, not in the folder" row. The Space's mode alone turns
        // S_UPLOADED into S_DOWNLOADED.
        QTest::newRow("point-in-time mode") << true << false << visible << archived
                                            << int(CSpace::M_PointInTimeRecovery)
                                            << int(CVersionCache::S_DOWNLOADED);
    }
    void classification()
    {
        QFETCH(bool, current);
        QFETCH(bool, inFolder);
        QFETCH(int, fileFlags);
        QFETCH(int, versionFlags);
        QFETCH(int, mode);
        QFETCH(int, expected);
        // Mode 0 stands for the Space made in init. For any other mode a new Space replaces
        // m_Space, and this has to happen before the rows are added, because addFileWithVersion
        // and spaceID() use the current m_Space.
        if (mode != 0) {
            CSpaceFixture::SpaceOptions options;
            options.name = QStringLiteral("Recovered");
            options.mode = CSpace::Mode(mode);
            m_Space = m_Fixture->addSpace(options);
            QVERIFY(m_Space);
        }
        const QByteArray resource = archiveCleanupID("CLASS");
        addFileWithVersion(QStringLiteral("f.txt"), resource, current, inFolder, fileFlags, versionFlags);
        QCOMPARE(int(task()->updateStatus(spaceID(), resource, CVersionCache::S_DOWNLOADED)), expected);
    }

    // Here a snapshot is the sole user of the resource. The same snapshot phase can lead to
    // different states depending on the Space's phase: an uploaded snapshot keeps its package as
    // S_UPLOADED in an active Space, but leaves it S_UNUSED in one that is joining from a
    // snapshot.
    void snapshotPackages_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("spacePhase");
        QTest::addColumn<int>("expected");
        QTest::newRow("uploaded, active") << int(CSnapshot::Uploaded) << int(CSpace::P_ACTIVE)
                                          << int(CVersionCache::S_UPLOADED);
        QTest::newRow("uploaded, joining") << int(CSnapshot::Uploaded) << int(CSpace::P_JOINING_FROM_SNAPSHOT)
                                           << int(CVersionCache::S_UNUSED);
        QTest::newRow("new, active") << int(CSnapshot::New) << int(CSpace::P_ACTIVE) << int(CVersionCache::S_NEW);
        QTest::newRow("synced, joining") << int(CSnapshot::Synced) << int(CSpace::P_JOINING_FROM_SNAPSHOT)
                                         << int(CVersionCache::S_OFFLINE_AVAILABLE);
        QTest::newRow("synced, active") << int(CSnapshot::Synced) << int(CSpace::P_ACTIVE)
                                        << int(CVersionCache::S_DOWNLOADED);
        QTest::newRow("deleted") << int(CSnapshot::Deleted) << int(CSpace::P_ACTIVE) << int(CVersionCache::S_UNUSED);
    }
    void snapshotPackages()
    {
        QFETCH(int, phase);
        QFETCH(int, spacePhase);
        QFETCH(int, expected);
        // A Space row the manager has not loaded: its phase comes from the row.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Unloaded");
        options.phase = CSpace::Phase(spacePhase);
        const quint32 unloaded = m_Fixture->addSpaceRow(options);
        QVERIFY(unloaded);
        // No file or version row is added for this resource, so the result can come only from the
        // snapshot row.
        const QByteArray resource = archiveCleanupID("SNAP");
        QVERIFY(m_Fixture->db().addSnapshot(unloaded, {{"SnapshotPhase", phase}, {"ResourceID", resource}}));
        QCOMPARE(int(task()->updateStatus(unloaded, resource, CVersionCache::S_UPLOADED)), expected);
    }

    void unusedAndAssertedStates()
    {
        // Nothing refers to this ID, so a downloaded package becomes S_UNUSED.
        QCOMPARE(int(task()->updateStatus(spaceID(), archiveCleanupID("NOBODY"), CVersionCache::S_DOWNLOADED)),
            int(CVersionCache::S_UNUSED));
        // For S_NEW and S_ON_SERVER an unused resource is unexpected: the status is returned
        // unchanged and an assertion is logged. The capture starts after the first call, so the
        // two entries belong to the two calls below.
        CLogCapture log;
        QCOMPARE(int(task()->updateStatus(spaceID(), archiveCleanupID("NOBODY"), CVersionCache::S_NEW)),
            int(CVersionCache::S_NEW));
        QCOMPARE(int(task()->updateStatus(spaceID(), archiveCleanupID("NOBODY"), CVersionCache::S_ON_SERVER)),
            int(CVersionCache::S_ON_SERVER));
        QCOMPARE(log.assertConditions().size(), 2);
    }

    // The acceptance case: a downloaded package of the version in the folder,
    // untouched for longer than the timeout, is removed in a full run.
    void downloadedPackageInTheFolderIsRemoved()
    {
        const QByteArray resource = archiveCleanupID("DOWNLOADED");
        addFileWithVersion(QStringLiteral("a.txt"), resource, true, true);
        // With timeout and interval at 300 the limits are 150 seconds for the status and 300 for
        // the access, so an age of 301 is past both.
        const QString file = addPackage(resource, CVersionCache::S_DOWNLOADED, 301, 301);
        QVERIFY(QFileInfo::exists(file));
        QVERIFY(m_Archive->refreshCurrentTotalPackageSizes(true));
        CLogCapture log;
        // 300000 ms is the regular interval, which means that the run succeeded and did not ask
        // for an early retry.
        QCOMPARE(runOnce(), qint64(300000));
        // Removing a package deletes its file but keeps the row, now with S_ON_SERVER, so the
        // version stays known and its content is marked as available from the server.
        QCOMPARE(int(package(resource).getStatus()), int(CVersionCache::S_ON_SERVER));
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(m_Archive->getTotalCleanablePackageSize(), qint64(0));
        QVERIFY(log.assertConditions().isEmpty());
    }

    void recentlyReadPackageOnlyChangesState()
    {
        const QByteArray recent = archiveCleanupID("RECENT");
        const QByteArray old = archiveCleanupID("OLD");
        addFileWithVersion(QStringLiteral("r.txt"), recent, true, false);
        addFileWithVersion(QStringLiteral("o.txt"), old, true, false);
        // Both packages have an old status, but this one was read 10 seconds ago, within the 300
        // second access limit. The status age decides whether a package is looked at again, and
        // the access age decides whether its file may go.
        const QString recentFile = addPackage(recent, CVersionCache::S_CURRENT_AND_IN_FS, 301, 10);
        const QString oldFile = addPackage(old, CVersionCache::S_CURRENT_AND_IN_FS, 301, 301);
        QVERIFY(m_Archive->refreshCurrentTotalPackageSizes(true));
        QVERIFY(inPerform([this]() { return task()->cleanupPackages(); }));
        const CDBPackage kept = package(recent);
        QCOMPARE(int(kept.getStatus()), int(CVersionCache::S_UPLOADED));
        // A changed status also restarts the status age, so this package is not a candidate again
        // until another 150 seconds have passed.
        QCOMPARE(kept.getStatusUpdateTimeDouble(), double(m_Clock->currentMSecsSinceEpoch()));
        QVERIFY(QFileInfo::exists(recentFile));
        QCOMPARE(int(package(old).getStatus()), int(CVersionCache::S_ON_SERVER));
        QVERIFY(!QFileInfo::exists(oldFile));
        // The uploaded package stays cleanable.
        QCOMPARE(m_Archive->getTotalCleanablePackageSize(), qint64(100));
    }

    void requiredPackageBecomesNonCleanable()
    {
        const QByteArray resource = archiveCleanupID("OFFLINE");
        addFileWithVersion(QStringLiteral("o.txt"), resource, true, false, CDBFileFlag::Visible | CDBFileFlag::OfflineAvailable);
        // Size 700 differs from the default of 100, so the totals below cannot match by accident.
        // The stored status is S_DOWNLOADED although the file is flagged offline available, which
        // is the mismatch the pass has to resolve.
        const QString file = addPackage(resource, CVersionCache::S_DOWNLOADED, 301, 301, 700);
        QVERIFY(m_Archive->refreshCurrentTotalPackageSizes(true));
        QCOMPARE(m_Archive->getTotalCleanablePackageSize(), qint64(700));
        QVERIFY(inPerform([this]() { return task()->cleanupPackages(); }));
        QCOMPARE(int(package(resource).getStatus()), int(CVersionCache::S_OFFLINE_AVAILABLE));
        QVERIFY(QFileInfo::exists(file));
        // The 700 bytes move from one total to the other and their sum stays the same, because the
        // file is kept.
        QCOMPARE(m_Archive->getTotalCleanablePackageSize(), qint64(0));
        QCOMPARE(m_Archive->getTotalNonCleanablePackageSize(), qint64(700));
    }

    // 1001 candidates: two pages, each written in one transaction.
    void packagesAreReadInPages()
    {
        {
            // One transaction around the inserts keeps them fast. It is committed and its scope
            // closed before the recorder starts, so its own BEGIN and COMMIT are not counted
            // below.
            CDBTransactionGuard rows;
            QVERIFY(rows.begin());
            for (int i = 0; i < 1001; ++i) {
                const QByteArray resource = archiveCleanupID("PAGE", i);
                addFileWithVersion(QStringLiteral("p%1.txt").arg(i), resource, true, false,
                    CDBFileFlag::Visible | CDBFileFlag::OfflineAvailable);
                // Just rows, without files: the status is already the right one for these
                // versions, so the pass has no package file to remove.
                m_Fixture->db().addPackage(spaceID(), resource, int(CVersionCache::S_OFFLINE_AVAILABLE),
                    {{"StatusUpdateTime", msAgo(301)}, {"AccessTime", msAgo(301)}});
            }
            QVERIFY(rows.commit());
        }
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        QVERIFY(inPerform([this]() { return task()->cleanupPackages(); }));
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("BEGIN")).size(), 2);
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("COMMIT")).size(), 2);
        // The rows started 301 seconds in the past, so a match with the current fake time proves
        // that the pass rewrote the row even where the status did not change. 1001 matches mean
        // that no row was lost or skipped at the page border.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_package"),
                     QStringLiteral("StatusUpdateTime = %1").arg(m_Clock->currentMSecsSinceEpoch())),
            1001);
    }

    // Package logs and conversion files are kept by name, without any row. A name shaped like a
    // package ID is kept if the Space has a package row for it, which the held column creates, and
    // other names count as junk.
    void junkNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("held");
        QTest::addColumn<bool>("junk");
        QTest::newRow("package log") << QStringLiteral("package-log") << false << false;
        QTest::newRow("conversion file") << QStringLiteral("ABC.~km.~crypt") << false << false;
        QTest::newRow("conversion backup") << QStringLiteral("ABC.~km.~bckup") << false << false;
        QTest::newRow("held package") << QString::fromLatin1(archiveCleanupID("HELD")) << true << false;
        QTest::newRow("unknown package") << QString::fromLatin1(archiveCleanupID("UNKNOWN")) << false << true;
        QTest::newRow("lower case") << QString::fromLatin1(archiveCleanupID("held")) << false << true;
        QTest::newRow("anything else") << QStringLiteral("notes.txt") << false << true;
    }
    void junkNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, held);
        QFETCH(bool, junk);
        if (held)
            addPackage(name.toLatin1(), CVersionCache::S_DOWNLOADED, 0, 0);
        QCOMPARE(task()->isJunk(spaceID(), name), junk);
        // These two checks do not depend on the data row. They show that a padded 32-character ID
        // counts as a global ID name and that the 13-character name FIXTURESPACE1 does not.
        QVERIFY(CCleanupArchiveTask::isGlobalIDName(QString::fromLatin1(archiveCleanupID("X"))));
        QVERIFY(!CCleanupArchiveTask::isGlobalIDName(QStringLiteral("FIXTURESPACE1")));
    }

    void junkPassSortsTheVersionCache()
    {
        const QString cache = m_Archive->getVersionCacheFolder().absolutePathAndName();
        const QString own = spaceCacheFolder();
        const QByteArray recorded = archiveCleanupID("RECORDED");
        const QString recordedFile = addPackage(recorded, CVersionCache::S_DOWNLOADED, 0, 0);
        // The files sit in a subfolder named after the first two characters of their IDs. Both
        // lack a package row and differ only in their age.
        const QString sub = own + QStringLiteral("/UN/");
        const QString young = sub + QString::fromLatin1(archiveCleanupID("UNYOUNG"));
        const QString aged = sub + QString::fromLatin1(archiveCleanupID("UNOLD"));
        const QString stray = own + QStringLiteral("/stray.txt");
        const QString log = own + QStringLiteral("/package-log");
        const QString conversion = own + QStringLiteral("/AB.~km.~crypt");
        for (const QString &path : {young, aged, stray, log, conversion})
            QVERIFY(archiveCleanupWrite(path, 10));
        // 100 seconds is within the timeout of 300 and 400 is beyond it. A package file without a
        // row is spared while it is young and removed once it has aged.
        QVERIFY(archiveCleanupSetMTime(young, m_Clock->now().addSecs(-100)));
        QVERIFY(archiveCleanupSetMTime(aged, m_Clock->now().addSecs(-400)));
        // Folders of other Spaces: deleted, still existing, and no Space name.
        CSpaceFixture::SpaceOptions gone;
        gone.name = QStringLiteral("Gone");
        gone.phase = CSpace::P_DELETED;
        // The global ID is set explicitly because the folder name below has to match the row. The
        // phase P_DELETED is what makes the folder's content removable; the second row has no such
        // phase, and its folder is kept.
        gone.columns.insert(QStringLiteral("GlobalID"), archiveCleanupID("GONESPACE"));
        QVERIFY(m_Fixture->addSpaceRow(gone));
        CSpaceFixture::SpaceOptions unloaded;
        unloaded.name = QStringLiteral("Unloaded");
        unloaded.columns.insert(QStringLiteral("GlobalID"), archiveCleanupID("KEPTSPACE"));
        QVERIFY(m_Fixture->addSpaceRow(unloaded));
        const QString goneFile = cache + QLatin1Char('/') + QString::fromLatin1(archiveCleanupID("GONESPACE"))
            + QStringLiteral("/AA/") + QString::fromLatin1(archiveCleanupID("AA"));
        const QString keptFile = cache + QLatin1Char('/') + QString::fromLatin1(archiveCleanupID("KEPTSPACE"))
            + QStringLiteral("/AA/") + QString::fromLatin1(archiveCleanupID("AA"));
        const QString toDelete = cache + QStringLiteral("/toDelete/x");
        const QString topFile = cache + QStringLiteral("/loose.bin");
        for (const QString &path : {goneFile, keptFile, toDelete, topFile})
            QVERIFY(archiveCleanupWrite(path, 10));

        // Not measured: nothing happens.
        QVERIFY(m_Archive->refreshCurrentTotalPackageSizes(true));
        // A size of -1 means that the cache has not been measured yet. The pass then returns true
        // and leaves even obvious junk in place.
        QCOMPARE(m_Archive->getActualCacheSize(), qint64(-1));
        QVERIFY(inPerform([this]() { return task()->cleanupJunk(); }));
        QVERIFY(QFileInfo::exists(stray));
        QVERIFY(QFileInfo::exists(topFile));

        // Any measured amount enables the pass. This one is far above the few bytes written here,
        // so subtracting removed files cannot take it below zero.
        m_Archive->setActualCacheSize(100000);
        QVERIFY(inPerform([this]() { return task()->cleanupJunk(); }));
        for (const QString &path : {recordedFile, young, log, conversion, keptFile})
            QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        for (const QString &path : {aged, stray, goneFile, toDelete, topFile})
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
        // The subfolder that the removal left empty goes as well, not just the file in it.
        QVERIFY(!QFileInfo::exists(cache + QLatin1Char('/') + QString::fromLatin1(archiveCleanupID("GONESPACE"))
            + QStringLiteral("/AA")));
        QVERIFY(!QFileInfo::exists(cache + QStringLiteral("/toDelete")));
        // Each removed file lowered the measured amount.
        QCOMPARE(m_Archive->getActualCacheSize(), qint64(100000 - 40));
    }

    void measuringLeavesPackageLogsOut()
    {
        const QString own = spaceCacheFolder();
        QVERIFY(archiveCleanupWrite(own + QStringLiteral("/package-log"), 1000));
        // Expected are 30 + 5 = 35 bytes. The 1000 byte package-log directly in the Space's folder
        // is left out, while a file of the same name one level deeper counts like any other.
        QVERIFY(archiveCleanupWrite(own + QStringLiteral("/AB/") + QString::fromLatin1(archiveCleanupID("AB")), 30));
        QVERIFY(archiveCleanupWrite(own + QStringLiteral("/AB/package-log"), 5));
        qint64 size = 0;
        QVERIFY(inPerform([this, &size]() {
            size = task()->accumulateSizeInFs(m_Archive->getVersionCacheFolder());
            return true;
        }));
        QCOMPARE(size, qint64(35));
    }

    void transferPassFreesBlobsOfIdleSpaces()
    {
        // The pass takes files only from Spaces whose upload cannot run at the moment, so this
        // precondition has to hold for the rest of the test to mean anything.
        QVERIFY(!m_Space->isTransferOutRunnable());
        QList<QString> files;
        for (int i = 0; i < 3; ++i) {
            const QByteArray id = archiveCleanupID("BLOBOUT", i);
            const CPath path = m_Space->getTransferOutPath(QString::fromLatin1(id));
            QVERIFY(archiveCleanupWrite(path.absolutePathAndName(), 1000));
            files << path.absolutePathAndName();
            QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_transferout"),
                {{"SpaceID", spaceID()}, {"Type", int(CTransferTypes::DB_TRANSFEROUT_BLOB)},
                    {"BlobMD5", QByteArray(16, '\1')}, {"GlobalID", id}}));
        }
        CProbeTask producer(CTask::TaskTransferOut);
        // The 3000 bytes of the three files are booked in the working cache as transfer data:
        // reserved, moved over to the transfer part, and then the reservation is reset. Without
        // this the cache would hold no transfer bytes from which the pass could subtract.
        QVERIFY((*m_Cache)->reserveCache(&producer, 3000, CWorkingCacheReservation::RT_Transfer));
        (*m_Cache)->moveReservationToTransfer(&producer, 3000, 0, 3000, 0);
        (*m_Cache)->resetConfirmedCacheReservation(&producer);

        // Files are removed whole until the amount is reached: after the first, 1000 is less than
        // 1500, after the second, 2000 is enough. The pass stops there, so the third file and its
        // 1000 booked bytes remain.
        task()->setAmountToFreeForTesting(1500);
        QVERIFY(inPerform([this]() { return task()->cleanupTransferPackages(true); }));
        QCOMPARE(task()->getFreedSoFar(), qint64(2000));
        QVERIFY(!QFileInfo::exists(files.at(0)));
        QVERIFY(!QFileInfo::exists(files.at(1)));
        QVERIFY(QFileInfo::exists(files.at(2)));
        QCOMPARE((*m_Cache)->getTotalCacheSizes().totalTransferOutBlobPackageSize, qint64(1000));

        // A claimed file is left to its holder.
        CResourceReservation held(archiveCleanupID("BLOBOUT", 2));
        task()->setAmountToFreeForTesting(1000);
        QVERIFY(!inPerform([this]() { return task()->cleanupTransferPackages(true); }));
        QVERIFY(QFileInfo::exists(files.at(2)));
    }

    void transferPassLeavesRunnableSpacesAlone()
    {
        // Makes the upload runnable: the Space is enabled and its server statistics count as just
        // received. If that is not enough in this environment the test is skipped, since its
        // checks would otherwise apply to an idle Space.
        m_Space->setEnabled(true);
        CSpaceTestAccess::data(*m_Space).m_ServerStatistics.setSetTime(m_Clock->currentMSecsSinceEpoch());
        if (!m_Space->isTransferOutRunnable())
            QSKIP("the fixture Space's upload cannot be made runnable here");
        const QByteArray id = archiveCleanupID("BUSY");
        const CPath path = m_Space->getTransferOutPath(QString::fromLatin1(id));
        QVERIFY(archiveCleanupWrite(path.absolutePathAndName(), 1000));
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_transferout"),
            {{"SpaceID", spaceID()}, {"Type", 1}, {"BlobMD5", QByteArray(16, '\1')}, {"GlobalID", id}}));
        task()->setAmountToFreeForTesting(1000);
        // Sparing a busy Space is not a failure: the pass returns true although it freed nothing
        // of the 1000 bytes asked for. Asking for the same file directly is refused with false, as
        // the last check shows.
        QVERIFY(inPerform([this]() { return task()->cleanupTransferPackages(true); }));
        QCOMPARE(task()->getFreedSoFar(), qint64(0));
        QVERIFY(QFileInfo::exists(path.absolutePathAndName()));
        QVERIFY(!inPerform([this, id]() { return task()->removeTransferPackage(m_Space, id, true); }));
    }

    void transferFileNamesAreChecked()
    {
        const CPath victim = m_Space->getTransferOutPath(QStringLiteral("victim"));
        QVERIFY(archiveCleanupWrite(victim.absolutePathAndName(), 10));
        // A name that contains a path must be refused, because it is joined to the transfer folder
        // and could otherwise lead out of it.
        QVERIFY(!inPerform([this]() { return task()->removeTransferPackage(m_Space, "../victim", true); }));
        QVERIFY(QFileInfo::exists(victim.absolutePathAndName()));
        // A link is removed as a link, its target kept and not counted.
        const QString target = m_Fixture->dataPath().absolutePathAndName() + QStringLiteral("/outside.bin");
        QVERIFY(archiveCleanupWrite(target, 10));
        const QByteArray linkID = archiveCleanupID("LINK");
        // QFile::link takes the target first and the link's path second, so the link lies in the
        // transfer folder and points outside it.
        QVERIFY(QFile::link(target, m_Space->getTransferOutPath(QString::fromLatin1(linkID)).absolutePathAndName()));
        task()->setAmountToFreeForTesting(10);
        QVERIFY(inPerform([this, linkID]() { return task()->removeTransferPackage(m_Space, linkID, true); }));
        QVERIFY(QFileInfo::exists(target));
        QCOMPARE(task()->getFreedSoFar(), qint64(0));
    }

    // A run that fails keeps the caller waiting and tries again in a
    // minute; the next good run announces the end.
    void failedRunKeepsTheUserRequest()
    {
        // The spy has to exist before the first run, so that a signal sent too early would be
        // counted.
        QSignalSpy finished(CSwitchBoard::instance(), SIGNAL(userRequestedCleanupFinished()));
        task()->setOptions(true, false, false);
        // An unconfirmed reservation of the task itself is used here to make the run fail, which
        // gives the retry delay of 60000 ms in place of the interval's 300000.
        task()->setHasUnconfirmedCacheReservation(true);
        QCOMPARE(runOnce(), qint64(60000));
        QVERIFY(task()->isUserRequested());
        // Delivers queued signals first; without this the count of 0 would prove nothing about a
        // signal that is still waiting in the event queue.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(finished.count(), 0);
        task()->setHasUnconfirmedCacheReservation(false);
        // setOptions is not called again, so the request served by this run is the one that
        // survived the failed run.
        QCOMPARE(runOnce(), qint64(300000));
        QVERIFY(!task()->isUserRequested());
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    }

    void runThatFreedTooLittleComesBackInAMinute()
    {
        // The working cache is short, and the transfer bytes cannot be
        // freed: the upload queue has no file for them.
        CProbeTask producer(CTask::TaskTransferOut);
        // Taking the whole free amount leaves the working cache with nothing to give, which is the
        // shortage the run should react to.
        const qint64 free = (*m_Cache)->getTotalCacheSizes().freeWorkingCacheSize;
        QVERIFY((*m_Cache)->reserveCache(&producer, free, CWorkingCacheReservation::RT_Transfer));
        (*m_Cache)->moveReservationToTransfer(&producer, free, 0, free, 0);
        (*m_Cache)->resetConfirmedCacheReservation(&producer);
        // An interval of 600 seconds differs clearly from the one minute retry: 60000 means still
        // short, 600000 means back to normal.
        CKernel::sSettings()->setSetting(CSetting::VERSION_CACHE_CLEANUP_INTERVAL, qint64(600));
        QCOMPARE(runOnce(), qint64(60000));
        (*m_Cache)->decreaseTransferPackageSize(0, free, 0);
        QCOMPARE(runOnce(), qint64(600000));
    }

    void cleanupEndWakesWaitingTasks()
    {
        CProbeTask waiting(CTask::TaskSnapshot);
        CProbeTask producer(CTask::TaskTransferOut);
        const qint64 free = (*m_Cache)->getTotalCacheSizes().freeWorkingCacheSize;
        QVERIFY((*m_Cache)->reserveCache(&producer, free, CWorkingCacheReservation::RT_Transfer));
        // The producer already holds everything that is free, so even 10 bytes are refused, and
        // the task is left with an unconfirmed reservation. Resetting the producer's reservation
        // then gives the space back, but the waiting task still has to be woken.
        QVERIFY(!(*m_Cache)->reserveCache(&waiting, 10, CWorkingCacheReservation::RT_LowPriority));
        (*m_Cache)->resetConfirmedCacheReservation(&producer);
        runOnce();
        QVERIFY(!waiting.hasUnconfirmedCacheReservation());
        // The end of the run clears the pending reservation and puts the task into the asap queue,
        // so it can ask for its space again at once.
        QCOMPARE(waiting.getCurrentScheduleInfo().getQueue(), (*m_Tasks)->asapQ());
    }

    void idlePackageLogIsRemoved()
    {
        const QString source = m_Fixture->dataPath().absolutePathAndName() + QStringLiteral("/source.txt");
        QVERIFY(archiveCleanupWrite(source, 20));
        const QSharedPointer<CVersionCache> cache = m_Space->getArchiveCache();
        QByteArray resourceID;
        QByteArray digest;
        // Copying a file in opens a package and writes the log. The package stays open until
        // endPackage is called with the resource ID returned here.
        QVERIFY(cache->copyIn([]() { return true; }, m_Archive.get(), CPath(source), archiveCleanupID("ENTRY"),
            resourceID, digest, false));
        const QString log = cache->getPackageLogPath().absolutePathAndName();
        QVERIFY(QFileInfo::exists(log));
        // The package being filled keeps its log however long it is idle.
        m_Clock->advance(600001);
        QVERIFY(inPerform([this]() { return task()->cleanupPackageLog(); }));
        QVERIFY(QFileInfo::exists(log));
        QVERIFY(cache->endPackage(resourceID, false));
        // The limit is 600000 ms and has to be exceeded: at exactly that age the log stays, 1 ms
        // later it goes. The time before endPackage does not count, otherwise the log would be
        // 1200001 ms old here and already removed.
        m_Clock->advance(600000);
        QVERIFY(inPerform([this]() { return task()->cleanupPackageLog(); }));
        QVERIFY(QFileInfo::exists(log));
        m_Clock->advance(1);
        QVERIFY(inPerform([this]() { return task()->cleanupPackageLog(); }));
        QVERIFY(!QFileInfo::exists(log));
    }

    void importAndExportFoldersGoWhenAsked()
    {
        const QString import = m_Archive->getLocalImportDataFolder(true).absolutePathAndName();
        const QString exportFolder = m_Archive->getLocalExportDataFolder(true).absolutePathAndName();
        QVERIFY(archiveCleanupWrite(import + QStringLiteral("/a"), 1));
        QVERIFY(archiveCleanupWrite(exportFolder + QStringLiteral("/b"), 1));
        // The second option asks for the import folder and the third for the export folder. With
        // just the second one set, the export folder and its file have to survive the run.
        task()->setOptions(false, true, false);
        runOnce();
        QVERIFY(!QFileInfo::exists(import));
        QVERIFY(QFileInfo::exists(exportFolder));
        // The option is cleared by the run that carried it out, so later runs do not delete newly
        // imported data.
        QVERIFY(!task()->isCleanupImportData());
    }
};

// The class is defined in a source file and uses Q_OBJECT, so the generated moc code has to be
// included at the end, after the class definition.
KM_TEST_MAIN(TestArchiveCleanup)
#include "tst_archivecleanup.moc"
