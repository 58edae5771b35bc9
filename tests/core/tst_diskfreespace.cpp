/*
 * Drives CDiskFreeSpaceCheck against volumes whose sizes are made up, and checks the states, log
 * entries and error bits that follow. A test calls setUpVolumes() first, adds Spaces, changes a
 * root's figures with setSizes() and then runs check() or one pass of the task. The check reads
 * the figures through the faked statvfs, and the results are read back from tbl_log, from the
 * Spaces and from the app data manager. The judging functions are also tested alone with plain
 * numbers, and CDiskRoom is tested against the same volumes. Clock, task manager, database and
 * manager instances are rebuilt for each test, so no stored state carries over.
 */
#include <QtTest>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <sys/statvfs.h>

#include <memory>

#include "core/AppDataManager.h"
#include "core/DiskFreeSpaceCheck.h"
#include "core/DiskRoom.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBLog.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/FsVolumeTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "support/WorkingCacheTestUtil.h"

namespace {

// Both units are 64-bit so that products stay exact: 50 * kDiskTestGiB is 53687091200, far beyond
// a 32-bit int.
constexpr qint64 kDiskTestMiB = 1048576;
constexpr qint64 kDiskTestGiB = 1073741824;

// Volumes with sizes of their own: the figures of a mount point are chosen
// per root folder (-1: not reported).
class CDiskTestVolumes : public CFakeVolumeSystem
{
public:
    // Total and free bytes, keyed by the encoded path of a mount root. The lookup is by exact
    // path, so a folder below a root does not match its root's entry.
    QMap<QByteArray, QPair<qint64, qint64>> m_Sizes;

    void setSizes(const CPath &root, qint64 size, qint64 freeSize)
    {
        m_Sizes.insert(root.toEncodedPathAndName(), {size, freeSize});
    }

    // The base class answers first, so its failures pass through untouched and paths without an
    // entry keep its figures. For a known root only the three fields set here are replaced.
    int statvfsPath(const QByteArray &path, struct statvfs *out) const override
    {
        const int result = CFakeVolumeSystem::statvfsPath(path, out);
        const auto found = m_Sizes.constFind(path);
        if (result == 0 && found != m_Sizes.constEnd()) {
            // With a fragment size of 1 the block counts are byte counts, so a test can place the
            // free size exactly one byte below a threshold.
            out->f_frsize = 1;
            // A negative figure becomes the all-ones value of the unsigned type, which is how this
            // fake says that a size is not reported.
            out->f_blocks = found.value().first < 0 ? fsblkcnt_t(-1) : fsblkcnt_t(found.value().first);
            out->f_bavail = found.value().second < 0 ? fsblkcnt_t(-1) : fsblkcnt_t(found.value().second);
        }
        return result;
    }
};

class CDiskTestChecker : public CDiskFreeSpaceCheck
{
};

class CDiskTestAppData : public CAppDataManager
{
};

// Counts the log entries of one type. The extra condition is joined as raw SQL with AND, so a
// condition containing OR would need its own parentheses.
int diskTestEntries(int type, const QString &where = QString())
{
    QString condition = QStringLiteral("Type = %1").arg(type);
    if (!where.isEmpty())
        condition += QStringLiteral(" AND ") + where;
    return CDBFixture::count(QStringLiteral("tbl_log"), condition);
}

} // namespace

// Holds the whole environment of one test. The clock, the task manager and the fixture come from
// init(), the volumes and the managers from setUpVolumes(), and cleanup() releases both groups.
class TestDiskFreeSpace : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CDiskTestVolumes> m_Volumes;
    std::unique_ptr<CScopedWorkingCache> m_Cache;
    std::unique_ptr<CDiskTestAppData> m_AppData;
    // The instance that was installed before the test, kept only to be put back by cleanup(); it
    // is not owned here.
    CAppDataManager *m_PreviousAppData = nullptr;
    std::unique_ptr<CDiskTestChecker> m_Checker;
    // The mount roots whose figures the tests change. In the shared layout both hold the same
    // path, so setting either one sets both.
    CPath m_DataRoot;
    CPath m_SpaceRoot;

    // The data folder and the Spaces folder on volumes of their own, or
    // (shared) both on the fixture's folder's volume. Then the managers
    // that read them.
    void setUpVolumes(bool shared)
    {
        m_Volumes.reset(new CDiskTestVolumes);
        const CPath data = m_Fixture->dataPath();
        const CPath spaces = m_Fixture->spacesPath();
        // The shared layout registers one device for the parent of the data folder. The other
        // layout gives each folder a different device number, which makes them two volumes.
        if (shared) {
            m_DataRoot = data.parent();
            m_SpaceRoot = m_DataRoot;
            m_Volumes->m_DevicesByFolder.insert(m_DataRoot.toEncodedPathAndName(), 0x7300);
        } else {
            m_DataRoot = data;
            m_SpaceRoot = spaces;
            m_Volumes->m_DevicesByFolder.insert(data.toEncodedPathAndName(), 0x7301);
            m_Volumes->m_DevicesByFolder.insert(spaces.toEncodedPathAndName(), 0x7302);
        }
        // 40 GiB free is far above the 500 MiB limit that both rules use for large volumes, so a
        // test starts without warnings and sees just the shortage it creates itself.
        m_Volumes->setSizes(m_DataRoot, 50 * kDiskTestGiB, 40 * kDiskTestGiB);
        // In the shared layout this writes the same pair under the same key again.
        m_Volumes->setSizes(m_SpaceRoot, 50 * kDiskTestGiB, 40 * kDiskTestGiB);
        m_Cache.reset(new CScopedWorkingCache(40 * kDiskTestMiB, 25));
        m_AppData.reset(new CDiskTestAppData);
        // The installed pointer does not own the object, m_AppData does. It is installed before
        // the checker is built, and cleanup() has to replace it before the object is freed.
        CAppDataManager::setInstanceForTesting(m_AppData.get());
        m_Checker.reset(new CDiskTestChecker);
    }

    // What the data volume's free size loses to the unused cache budget.
    qint64 unusedBudget() const
    {
        (*m_Cache)->updateConfiguredCacheSizes(false);
        // The configured sizes are refreshed just before this read. A negative remainder counts as
        // 0, so adding the result to a free size can never lower it.
        return qMax<qint64>(0, (*m_Cache)->getTotalCacheSizes().freeWorkingCacheSize);
    }

    QSharedPointer<CSpace> addSpace(const QString &name)
    {
        return m_Fixture->addSpace(name);
    }

    // One perform as a task thread runs it; the delay of the next run (-1:
    // none).
    qint64 runTaskOnce()
    {
        // Any pending run is dropped first, so the delay returned at the end can only come from
        // the run made here.
        CDiskFreeSpaceCheckTask *task = m_Checker->task();
        task->unschedule();
        task->prepareTask();
        // The named variable keeps the task reference alive through performTask() and
        // exitPerform(); a discarded temporary would be gone at the end of this statement.
        const QSharedPointer<CTaskReference> reference = task->enterPerform();
        task->performTask();
        task->exitPerform();
        return scheduledDelay();
    }

    // Measures from the fake clock rather than the system's, which lets tests compare the delay
    // with exact constants.
    qint64 scheduledDelay() const
    {
        const CScheduleInfo info = m_Checker->task()->getCurrentScheduleInfo();
        if (info.isNull())
            return -1;
        return qint64(info.getExecTime()) - m_Clock->currentMSecsSinceEpoch();
    }

private slots:
    void init()
    {
        resetTaskGates();
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        // Takes the current instance out and remembers it. Tests that need an app data manager get
        // their own from setUpVolumes().
        m_PreviousAppData = CAppDataManager::setInstanceForTesting(nullptr);
    }

    // The checker goes first because it works on the objects released after it. The previous app
    // data instance is put back before m_AppData is freed, so the installed pointer never refers
    // to a deleted object. Resetting an empty pointer does nothing, so this also suits tests that
    // never called setUpVolumes().
    void cleanup()
    {
        m_Checker.reset();
        CAppDataManager::setInstanceForTesting(m_PreviousAppData);
        m_AppData.reset();
        m_Cache.reset();
        m_Fixture.reset();
        m_Volumes.reset();
        m_Tasks.reset();
        m_Clock.reset();
        resetTaskGates();
    }

    void thresholds_data()
    {
        QTest::addColumn<bool>("dataVolume");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("freeSize");
        // The status as a number: 2 is full, 1 is running out, and 0 is enough space or unknown
        // figures.
        QTest::addColumn<int>("status");
        const qint64 M = kDiskTestMiB;
        const qint64 G = kDiskTestGiB;
        // Data folder's volume: below 1 GiB 20 / 100 MiB, below 10 GiB 100 / 200, else 100 / 500.
        QTest::newRow("data small full") << true << G - 1 << 20 * M - 1 << 2;
        // A limit belongs to the better state: 20 MiB - 1 is full, exactly 20 MiB is running out,
        // and exactly 100 MiB is enough.
        QTest::newRow("data small running out") << true << G - 1 << 20 * M << 1;
        QTest::newRow("data small running out top") << true << G - 1 << 100 * M - 1 << 1;
        QTest::newRow("data small ok") << true << G - 1 << 100 * M << 0;
        // A volume of exactly 1 GiB already follows the medium limits. 100 MiB - 1 free is full
        // here, while the same figure on a volume one byte smaller is only running out.
        QTest::newRow("data medium full") << true << G << 100 * M - 1 << 2;
        QTest::newRow("data medium running out") << true << G << 100 * M << 1;
        QTest::newRow("data medium running out top") << true << 10 * G - 1 << 200 * M - 1 << 1;
        QTest::newRow("data medium ok") << true << 10 * G - 1 << 200 * M << 0;
        // From 10 GiB on, the limit for full stays at 100 MiB and only the one for running out
        // rises, from 200 to 500 MiB.
        QTest::newRow("data large full") << true << 10 * G << 100 * M - 1 << 2;
        QTest::newRow("data large running out") << true << 10 * G << 200 * M << 1;
        QTest::newRow("data large running out top") << true << 10 * G << 500 * M - 1 << 1;
        QTest::newRow("data large ok") << true << 10 * G << 500 * M << 0;
        QTest::newRow("data sizes not reported") << true << qint64(-1) << qint64(-1) << 0;
        // Space volumes: always 10 MiB full; 100 / 200 / 500 MiB running out.
        QTest::newRow("space small full") << false << G - 1 << 10 * M - 1 << 2;
        QTest::newRow("space small running out") << false << G - 1 << 10 * M << 1;
        QTest::newRow("space small ok") << false << G - 1 << 100 * M << 0;
        QTest::newRow("space medium full") << false << G << 10 * M - 1 << 2;
        QTest::newRow("space medium running out") << false << G << 200 * M - 1 << 1;
        QTest::newRow("space medium ok") << false << 10 * G - 1 << 200 * M << 0;
        QTest::newRow("space large full") << false << 10 * G << 10 * M - 1 << 2;
        QTest::newRow("space large running out") << false << 10 * G << 500 * M - 1 << 1;
        QTest::newRow("space large ok") << false << 10 * G << 500 * M << 0;
        // An unknown total outweighs a free size of 0: without the total no size class can be
        // chosen, and the volume is not called full.
        QTest::newRow("space total not reported") << false << qint64(-1) << qint64(0) << 0;
        QTest::newRow("space free not reported") << false << 10 * G << qint64(-1) << 0;
    }

    // The judging functions are static and apply their limits to the free size as given, so this
    // test needs neither volumes nor a cache.
    void thresholds()
    {
        QFETCH(bool, dataVolume);
        QFETCH(qint64, size);
        QFETCH(qint64, freeSize);
        QFETCH(int, status);
        const CDiskFreeSpaceCheck::DiskFreeSpaceStatus found = dataVolume
            ? CDiskFreeSpaceCheck::judgeAppDataVolume(size, freeSize)
            : CDiskFreeSpaceCheck::judgeSpaceVolume(size, freeSize);
        QCOMPARE(int(found), status);
    }

    void dataVolume_data()
    {
        // The free size that should remain once the unused cache budget is taken off; dataVolume()
        // adds the budget back to get the figure the volume reports.
        QTest::addColumn<qint64>("freeAfterBudget");
        QTest::addColumn<int>("type");
        // Both rows are judged by the limits for volumes below 1 GiB, 20 and 100 MiB: 30 MiB lies
        // between them and 15 MiB below the lower one.
        QTest::newRow("running out") << 30 * kDiskTestMiB << int(CDBLogType::LT_RunningOutOfDiskSpace);
        QTest::newRow("full") << 15 * kDiskTestMiB << int(CDBLogType::LT_NoDiskFreeSpace);
    }

    // A 500 MiB data volume: the entry's fields, and the data-folder error
    // on every Space when it is full.
    void dataVolume()
    {
        QFETCH(qint64, freeAfterBudget);
        QFETCH(int, type);
        setUpVolumes(false);
        const QSharedPointer<CSpace> docs = addSpace(QStringLiteral("Docs"));
        const QSharedPointer<CSpace> photos = addSpace(QStringLiteral("Photos"));
        QVERIFY(docs && photos);
        // With a budget of 0 the test could not tell whether the check takes the budget off at
        // all.
        QVERIFY(unusedBudget() > 0);
        // For the full row the volume reports 15 MiB plus the budget and is judged at 15 MiB.
        // Judged on the reported figure it would look better than it is.
        const qint64 freeSize = freeAfterBudget + unusedBudget();
        m_Volumes->setSizes(m_DataRoot, 500 * kDiskTestMiB, freeSize);
        QSignalSpy warnings(m_Checker.get(), &CDiskFreeSpaceCheck::diskFreeSpaceWarningsChanged);

        QVERIFY(m_Checker->check());
        QCOMPARE(warnings.count(), 1);
        const bool full = type == int(CDBLogType::LT_NoDiskFreeSpace);
        // Only a full data volume sets error bits; running out leaves nothing but the log entry
        // and the signal.
        QCOMPARE(m_AppData->hasError(CAppDataManager::E_DataVolumeFull), full);
        QCOMPARE(docs->hasSpaceError(CSpace::E_DataVolumeFull), full);
        QCOMPARE(photos->hasSpaceError(CSpace::E_DataVolumeFull), full);
        // E_DiskFull stands for the Space's own volume, which still has 40 GiB free here.
        QVERIFY(!docs->hasSpaceError(CSpace::E_DiskFull));
        // The data volume gets one entry of its own, however many Spaces carry its error.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 1);

        CDBQuery row = CDBQuery::mkQuery(QStringLiteral("SELECT ID FROM tbl_log"));
        QVERIFY(row.execute() && row.next());
        bool ok = false;
        CDBLog entry = CDBLog::getEntryByID(row.value(0).toUInt(), true, &ok);
        QVERIFY(ok);
        QCOMPARE(int(entry.getType()), type);
        QVERIFY(entry.getFlags().testFlag(CDBLogFlags::LF_Local));
        QVERIFY(!entry.getFlags().testFlag(CDBLogFlags::LF_Remote));
        // An entry with Space ID 0 belongs to the data volume; other tests select such entries by
        // this value.
        QCOMPARE(entry.getSpaceID(), 0u);
        QCOMPARE(entry.getUserID(), 0u);
        QCOMPARE(entry.getDeviceID(), 0u);
        QCOMPARE(entry.getAddressID(), CKernel::sUserManager()->getSelf().getAddressID());
        QCOMPARE(entry.getTimestamp(), m_Clock->now());
        const CDBLogMetaMap metas = entry.getMetas();
        QCOMPARE(metas.value(CDBLogMetaType::LMT_TotalDiskSize).getValue(), 500ull * kDiskTestMiB);
        // The entry records the free size as reported by the volume, not the smaller one that was
        // judged after taking off the cache budget.
        QCOMPARE(metas.value(CDBLogMetaType::LMT_TotalDiskFreeSize).getValue(), (unsigned long long)(freeSize));
        QCOMPARE(entry.getDetail(0).getDetail(), QString());
        // The second detail names the volume by its root path, while the first stays empty.
        QCOMPARE(entry.getDetail(1).getDetail(), m_DataRoot.absolutePathAndName());
    }

    // A 50 GiB Space volume: running out, full, then room again.
    void spaceVolume()
    {
        setUpVolumes(false);
        const QSharedPointer<CSpace> docs = addSpace(QStringLiteral("Docs"));
        QVERIFY(docs);
        const QString ofDocs = QStringLiteral("SpaceID = %1").arg(docs->getSpaceID());
        // 400 MiB lies between the 10 and 500 MiB limits of a volume this large, so the state is
        // running out: an entry is written but no error bit is set.
        m_Volumes->setSizes(m_SpaceRoot, 50 * kDiskTestGiB, 400 * kDiskTestMiB);
        QVERIFY(m_Checker->check());
        QVERIFY(!docs->hasSpaceError(CSpace::E_DiskFull));
        QCOMPARE(diskTestEntries(CDBLogType::LT_RunningOutOfDiskSpace, ofDocs), 1);

        // 9 MiB is below the 10 MiB limit for full. The state changes, which sets the error bit
        // and writes a new entry.
        m_Volumes->setSizes(m_SpaceRoot, 50 * kDiskTestGiB, 9 * kDiskTestMiB);
        QVERIFY(m_Checker->check());
        QVERIFY(docs->hasSpaceError(CSpace::E_DiskFull));
        QVERIFY(!docs->hasSpaceError(CSpace::E_DataVolumeFull));
        QCOMPARE(diskTestEntries(CDBLogType::LT_NoDiskFreeSpace, ofDocs), 1);

        // Unchanged figures: no second entry.
        QVERIFY(m_Checker->check());
        QCOMPARE(diskTestEntries(CDBLogType::LT_NoDiskFreeSpace), 1);

        // Full to running out is worth an entry; enough space is not.
        m_Volumes->setSizes(m_SpaceRoot, 50 * kDiskTestGiB, 400 * kDiskTestMiB);
        QVERIFY(m_Checker->check());
        QVERIFY(!docs->hasSpaceError(CSpace::E_DiskFull));
        // The earlier running-out entry still counts, so the second one brings the total to 2.
        QCOMPARE(diskTestEntries(CDBLogType::LT_RunningOutOfDiskSpace, ofDocs), 2);

        m_Volumes->setSizes(m_SpaceRoot, 50 * kDiskTestGiB, 600 * kDiskTestMiB);
        QVERIFY(m_Checker->check());
        QVERIFY(!docs->hasSpaceError(CSpace::E_DiskFull));
        // The three entries are running out, full and running out again. Neither the repeated
        // check nor the return to enough space added one.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 3);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("SpaceID = 0")), 0);
    }

    // One volume with the data folder and two Spaces is judged by both rules.
    void sharedVolume()
    {
        setUpVolumes(true);
        const QSharedPointer<CSpace> docs = addSpace(QStringLiteral("Docs"));
        const QSharedPointer<CSpace> photos = addSpace(QStringLiteral("Photos"));
        QVERIFY(docs && photos);
        // Full by both rules: below 10 MiB, and nothing left after the
        // unused cache budget.
        m_Volumes->setSizes(m_DataRoot, 50 * kDiskTestGiB, 5 * kDiskTestMiB);
        QVERIFY(m_Checker->check());
        // One entry for the data volume by its rule, and one for each of the two Spaces by theirs.
        QCOMPARE(diskTestEntries(CDBLogType::LT_NoDiskFreeSpace), 3);
        QCOMPARE(diskTestEntries(CDBLogType::LT_NoDiskFreeSpace, QStringLiteral("SpaceID = 0")), 1);
        QCOMPARE(diskTestEntries(CDBLogType::LT_NoDiskFreeSpace, QStringLiteral("SpaceID = %1").arg(docs->getSpaceID())), 1);
        QCOMPARE(diskTestEntries(CDBLogType::LT_NoDiskFreeSpace, QStringLiteral("SpaceID = %1").arg(photos->getSpaceID())), 1);
        for (const QSharedPointer<CSpace> &space : {docs, photos}) {
            // The two bits come from different rules, so on a shared volume a Space can carry both
            // at once.
            QVERIFY(space->hasSpaceError(CSpace::E_DiskFull));
            QVERIFY(space->hasSpaceError(CSpace::E_DataVolumeFull));
        }
        // The state of every part is unchanged, so a second check writes nothing more.
        QVERIFY(m_Checker->check());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 3);
    }

    void sizesNotReported()
    {
        setUpVolumes(false);
        const QSharedPointer<CSpace> docs = addSpace(QStringLiteral("Docs"));
        QVERIFY(docs);
        m_Volumes->setSizes(m_SpaceRoot, -1, -1);
        m_Volumes->setSizes(m_DataRoot, -1, -1);
        // Unknown sizes do not make the check fail; they are judged as no shortage, so no bit is
        // set and no entry is written.
        QVERIFY(m_Checker->check());
        QVERIFY(!docs->hasSpaceError(CSpace::E_DiskFull));
        QVERIFY(!m_AppData->hasError(CAppDataManager::E_DataVolumeFull));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
    }

    void roomBeforeFull_data()
    {
        QTest::addColumn<bool>("dataVolume");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("freeSize");
        QTest::addColumn<qint64>("room");
        // Once another MiB is free.
        QTest::addColumn<qint64>("roomLater");
        const qint64 M = kDiskTestMiB;
        const qint64 G = kDiskTestGiB;
        // The room is the free size less the limit for full, here 300 - 100 = 200 MiB. The unused
        // cache budget is not taken off in these figures.
        QTest::newRow("data volume") << true << 4 * G << 300 * M << 200 * M << 201 * M;
        // Below 1 GiB the limit is 20 MiB, so 50 MiB free leaves 30.
        QTest::newRow("small data volume") << true << 512 * M << 50 * M << 30 * M << 31 * M;
        // A Space volume keeps back 10 MiB whatever its size: 300 - 10 = 290.
        QTest::newRow("Space volume") << false << 4 * G << 300 * M << 290 * M << 291 * M;
        // Below the limit the room is 0 and not negative; one more MiB gives 51, still under 100.
        QTest::newRow("data volume full") << true << 4 * G << 50 * M << qint64(0) << qint64(0);
        QTest::newRow("Space volume at the threshold") << false << 4 * G << 10 * M << qint64(0) << M;
        QTest::newRow("sizes not reported") << true << qint64(-1) << qint64(-1) << qint64(-1) << qint64(-1);
    }

    // What a folder's volume holds before a check calls it full, by the
    // rule of the volume, read again at every question.
    void roomBeforeFull()
    {
        QFETCH(bool, dataVolume);
        QFETCH(qint64, size);
        QFETCH(qint64, freeSize);
        QFETCH(qint64, room);
        QFETCH(qint64, roomLater);
        setUpVolumes(false);
        const CPath root = dataVolume ? m_DataRoot : m_SpaceRoot;
        // Built while the volume still reports 40 GiB free, so the expected room can only come
        // from figures read when bytesLeft() is called.
        CDiskRoom disk(root);
        m_Volumes->setSizes(root, size, freeSize);
        QCOMPARE(disk.bytesLeft(), room);
        // An unreported size has to stay -1; adding a MiB to it would turn it into a real figure.
        m_Volumes->setSizes(root, size, freeSize < 0 ? freeSize : freeSize + kDiskTestMiB);
        QCOMPARE(disk.bytesLeft(), roomLater);
        // A volume that cannot be read bounds nothing.
        m_Volumes->m_Failing = QStringLiteral("statvfs");
        QCOMPARE(disk.bytesLeft(), qint64(-1));
        // Without a folder there is no volume to ask, and the answer is the same -1 as for unknown
        // sizes.
        QCOMPARE(CDiskRoom().bytesLeft(), qint64(-1));
    }

    // The error bits come first; the data volume's entry is tried again at
    // the next check, and the task comes back after two minutes.
    void failedInsertForDataVolume()
    {
        setUpVolumes(false);
        const QSharedPointer<CSpace> docs = addSpace(QStringLiteral("Docs"));
        QVERIFY(docs);
        // Leaves 5 MiB after the budget, below the 20 MiB limit of a 500 MiB volume.
        m_Volumes->setSizes(m_DataRoot, 500 * kDiskTestMiB, 5 * kDiskTestMiB + unusedBudget());
        // The trigger refuses only the entries of the data volume, those with Space ID 0, which
        // makes exactly this insert fail.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TRIGGER disktest_refuse BEFORE INSERT ON tbl_log "
                                                     "WHEN NEW.SpaceID = 0 BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        QCOMPARE(runTaskOnce(), qint64(CDiskFreeSpaceCheckTask::s_RetryMs));
        // The bit is set although no entry could be written.
        QVERIFY(docs->hasSpaceError(CSpace::E_DataVolumeFull));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);

        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER disktest_refuse")));
        // The figures have not changed since the failed run, yet the missing entry is written now,
        // because the failure left the data volume's change open. The task then returns to its
        // normal period.
        QCOMPARE(runTaskOnce(), qint64(CDiskFreeSpaceCheckTask::s_PeriodMs));
        QCOMPARE(diskTestEntries(CDBLogType::LT_NoDiskFreeSpace, QStringLiteral("SpaceID = 0")), 1);
    }

    // A Space volume's state is stored before its entries: not retried.
    void failedInsertForSpaceVolume()
    {
        setUpVolumes(false);
        const QSharedPointer<CSpace> docs = addSpace(QStringLiteral("Docs"));
        QVERIFY(docs);
        m_Volumes->setSizes(m_SpaceRoot, 50 * kDiskTestGiB, 9 * kDiskTestMiB);
        // The opposite condition to the data volume test: only entries that belong to a Space are
        // refused.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TRIGGER disktest_refuse BEFORE INSERT ON tbl_log "
                                                     "WHEN NEW.SpaceID != 0 BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        QVERIFY(!m_Checker->check());
        QVERIFY(docs->hasSpaceError(CSpace::E_DiskFull));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER disktest_refuse")));
        // The state was already stored as full, so this check sees no change and succeeds without
        // writing the lost entry. That is why the count stays 0 while the error bit remains.
        QVERIFY(m_Checker->check());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 0);
        QVERIFY(docs->hasSpaceError(CSpace::E_DiskFull));
    }

    // Figures that cannot be read again leave the volume as it was.
    void unreadableVolumeSkipped()
    {
        setUpVolumes(false);
        const QSharedPointer<CSpace> docs = addSpace(QStringLiteral("Docs"));
        QVERIFY(docs);
        m_Volumes->setSizes(m_SpaceRoot, 50 * kDiskTestGiB, 9 * kDiskTestMiB);
        QVERIFY(m_Checker->check());
        QVERIFY(docs->hasSpaceError(CSpace::E_DiskFull));
        // 600 MiB would clear the error if it could be read, so a bit that is still set shows that
        // the old state was kept.
        m_Volumes->setSizes(m_SpaceRoot, 50 * kDiskTestGiB, 600 * kDiskTestMiB);
        m_Volumes->m_Failing = QStringLiteral("statvfs");
        // Names the Space root as the path that fails; the data volume is not the one under test.
        m_Volumes->m_FailingPath = m_SpaceRoot.toEncodedPathAndName();
        QVERIFY(m_Checker->check());
        QVERIFY(docs->hasSpaceError(CSpace::E_DiskFull));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log")), 1);
    }

    // initialize() only plans the first run, 300000 ms or five minutes ahead on the fake clock.
    void initializeSchedulesFiveMinutes()
    {
        setUpVolumes(false);
        m_Checker->initialize();
        QCOMPARE(scheduledDelay(), qint64(300000));
        QCOMPARE(m_Checker->task()->getTaskType(), CTask::TaskDiskFreeSpaceCheck);
        QCOMPARE(m_Checker->task()->getTaskName(), QStringLiteral("CDiskFreeSpaceCheckTask"));
    }

    void taskRefusesWhileNotRunnable()
    {
        setUpVolumes(false);
        QSignalSpy warnings(m_Checker.get(), &CDiskFreeSpaceCheck::diskFreeSpaceWarningsChanged);
        // While the application is stopping, performTask() must neither check, which would emit
        // the signal, nor plan another run. The steps are called directly because nothing was
        // scheduled beforehand.
        CTask::setApplicationState(CTask::AppStateStopping);
        CDiskFreeSpaceCheckTask *task = m_Checker->task();
        const QSharedPointer<CTaskReference> reference = task->enterPerform();
        task->performTask();
        task->exitPerform();
        // Set back before the comparisons: a failed QCOMPARE leaves the function at once, and this
        // state is shared by all tasks.
        CTask::setApplicationState(CTask::AppStateRunning);
        QCOMPARE(warnings.count(), 0);
        QCOMPARE(scheduledDelay(), qint64(-1));
        // The refused run does no lasting harm: the same task object checks and reschedules
        // normally once the state is running again.
        QCOMPARE(runTaskOnce(), qint64(CDiskFreeSpaceCheckTask::s_PeriodMs));
        QCOMPARE(warnings.count(), 1);
    }
};

KM_TEST_MAIN(TestDiskFreeSpace)

#include "tst_diskfreespace.moc"
