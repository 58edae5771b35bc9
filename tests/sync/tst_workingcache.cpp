/*
 * Checks how the working cache divides its disk budget among the version archive, the transfer
 * packages and the grants held by tasks, and what becomes of a request that does not fit. init()
 * sets up a fake clock, a task manager, a fixture, an archive and a fake volume, and cleanup()
 * takes them down in reverse. Each cache is made inside its test, since its constructor already
 * reads the configuration, the free disk space and the outgoing folder. reserveCache() turns a
 * request into a grant or a waiting entry; a refusal for lack of room puts the clean-up task into
 * the ASAP queue, and cleanUpFinished() then schedules the waiting tasks again.
 */
#include <QtTest>

#include <memory>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/SpaceManager.h"
#include "core/TaskQueue.h"
#include "db/DBLogType.h"
#include "db/DBLogMeta.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/FsVolumeTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "support/WorkingCacheTestUtil.h"
#include "sync/ArchiveManager.h"
#include "sync/CleanupArchiveTask.h"
#include "sync/WorkingCacheManager.h"
#include "db/TransferTypes.h"

namespace {

// An archive of the test's own: its clean-up task shows whether a clean-up
// was asked for.
class CWorkingCacheTestArchive : public CArchiveManager
{
public:
    CWorkingCacheTestArchive() = default;
    ~CWorkingCacheTestArchive() override = default;
};

// 500 MiB in bytes, the smallest fixed size the cache accepts. With it a share of 25 percent is
// 131072000 bytes.
const qint64 WorkingCacheTestW = 524288000;

QByteArray workingCacheTestID(const char *stem)
{
    // Pads with zeros to 32 characters and would cut a longer stem, so "BLOB" becomes BLOB
    // followed by 28 zeros. The IDs differ only in their stems, which therefore must be distinct.
    return QByteArray(stem).leftJustified(32, '0', true);
}

// Makes the parent folder as needed and answers false if the file cannot be opened or is written
// short. The file is closed on return, so its full size is on the disk before a cache measures it.
// The content is held in memory, so sizes should stay small.
bool workingCacheTestWrite(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray(int(size), 'x')) == size;
}

} // namespace

class TestWorkingCache : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CWorkingCacheTestArchive> m_Archive;
    std::unique_ptr<CFakeVolumeSystem> m_Volume;

    CCleanupArchiveTask *cleanupTask() const { return m_Archive->getCleanupTask(); }
    // Being in the ASAP queue is the sign of a request. The task stays there until it is
    // unscheduled, so a test calls unschedule() before the step it wants to judge; otherwise an
    // earlier request would be counted again.
    bool cleanupAskedFor() const
    {
        return cleanupTask()->getCurrentScheduleInfo().getQueue() == (*m_Tasks)->asapQ();
    }
    // With a fragment size of 1 the available count is a number of bytes, and limits can be tested
    // to the byte.
    void setVolumeFree(qint64 bytes)
    {
        m_Volume->m_Available = quint64(bytes);
        m_Volume->m_FragmentSize = 1;
    }
    // Brings the free working cache to `free` through the incoming transfer
    // total, with no grant left behind.
    void setFree(CScopedWorkingCache &cache, qint64 free)
    {
        // A grant is needed to book a transfer, so the filler takes one of 0 bytes. If 524288000
        // bytes are free and 1000 are wanted, 524287000 are booked as incoming. A wanted value
        // below 0 overbooks the budget; one above the present free size lowers the incoming total
        // instead.
        CProbeTask filler(CTask::TaskDownloader, QStringLiteral("CFiller"));
        const WorkingCacheManagerSizeInfo s = cache->getTotalCacheSizes();
        const qint64 change = s.freeWorkingCacheSize - free;
        QVERIFY(cache->reserveCache(&filler, 0, CWorkingCacheReservation::RT_Transfer));
        if (change >= 0)
            cache->moveReservationToTransfer(&filler, 0, change, 0, 0);
        else
            cache->decreaseTransferPackageSize(-change, 0, 0);
        // Without this the empty grant would remain, and a transfer request with nothing free is
        // decided differently while another task holds a grant.
        cache->resetConfirmedCacheReservation(&filler);
        QCOMPARE(cache->getTotalCacheSizes().freeWorkingCacheSize, free);
    }

private slots:
    void init()
    {
        resetTaskGates();
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Archive.reset(new CWorkingCacheTestArchive);
        // Lends the archive to the code under test; m_Archive still owns it, which is why
        // cleanup() clears the instance before freeing it.
        CArchiveManager::setInstanceForTesting(m_Archive.get());
        // Starts each test with the clean-up task out of the queue, so that finding it there means
        // it was asked for.
        cleanupTask()->unschedule();
        m_Volume.reset(new CFakeVolumeSystem);
        // One TiB, so that the disk does not limit a test that has not set a smaller value.
        setVolumeFree(qint64(1) << 40);
    }

    void cleanup()
    {
        m_Volume.reset();
        CArchiveManager::setInstanceForTesting(nullptr);
        m_Archive.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    void configurationIsClamped_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("percentage");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("versionLimit");
        QTest::addColumn<QString>("assertion");
        QTest::newRow("below 500 MiB") << qint64(100000000) << 25 << WorkingCacheTestW << qint64(131072000)
                                       << QStringLiteral("m_ConfiguredTotalCacheSize >= 524288000");
        // A share of 70 is cut to 50 percent, which is 536870912 of 1073741824 bytes, while the
        // configured total stays as it is.
        QTest::newRow("share above 50") << qint64(1073741824) << 70 << qint64(1073741824) << qint64(536870912)
                                        << QStringLiteral("m_ConfiguredVersionCachePercentage >= 0 && "
                                                          "m_ConfiguredVersionCachePercentage <= 50");
        // A negative share becomes 0, which leaves the whole budget to the transfers.
        QTest::newRow("negative share") << qint64(1073741824) << -5 << qint64(1073741824) << qint64(0)
                                        << QStringLiteral("m_ConfiguredVersionCachePercentage >= 0 && "
                                                          "m_ConfiguredVersionCachePercentage <= 50");
        QTest::newRow("in range") << WorkingCacheTestW << 25 << WorkingCacheTestW << qint64(131072000) << QString();
    }
    void configurationIsClamped()
    {
        QFETCH(qint64, size);
        QFETCH(int, percentage);
        QFETCH(qint64, total);
        QFETCH(qint64, versionLimit);
        QFETCH(QString, assertion);
        // The capture has to exist before the cache, because the assertions are raised while the
        // cache is being made.
        CLogCapture log;
        CScopedWorkingCache cache(size, percentage);
        const WorkingCacheManagerSizeInfo s = cache->getTotalCacheSizes();
        QCOMPARE(s.versionCacheLimit, versionLimit);
        // The two limits divide the total without a gap, so their sum shows the size that was used
        // after clamping.
        QCOMPARE(s.versionCacheLimit + s.transferCacheLimit, total);
        if (assertion.isEmpty())
            QVERIFY(!log.assertConditions().contains(QStringLiteral("m_ConfiguredTotalCacheSize >= 524288000")));
        else
            QVERIFY(log.assertConditions().contains(assertion));
    }

    // -1: what the agent holds plus 0.8 of the free disk, again on every update.
    void automaticSizeFollowsTheDisk()
    {
        // Set before the cache is made, which reads it at once: 0.8 of 1000000000 gives the
        // 800000000 below.
        setVolumeFree(1000000000);
        CScopedWorkingCache cache(-1, 25);
        WorkingCacheManagerSizeInfo s = cache->getTotalCacheSizes();
        QCOMPARE(s.versionCacheLimit + s.transferCacheLimit, qint64(800000000));
        setVolumeFree(2000000000);
        cache->updateConfiguredCacheSizes(false);
        s = cache->getTotalCacheSizes();
        QCOMPARE(s.versionCacheLimit + s.transferCacheLimit, qint64(1600000000));
        // The version share follows too: 25 percent of 1600000000.
        QCOMPARE(s.versionCacheLimit, qint64(400000000));
    }

    void automaticSizeFollowsEachRequest_data()
    {
        QTest::addColumn<qint64>("freeNow");
        QTest::addColumn<bool>("granted");
        QTest::newRow("disk as it was") << qint64(1000000000) << true;
        // The budget read at start would still grant it; the disk holds 1 MB.
        QTest::newRow("disk filled since") << qint64(1000000) << false;
    }

    // -1: a request is decided against the free disk space now, not as it
    // was when the configuration was read.
    void automaticSizeFollowsEachRequest()
    {
        QFETCH(qint64, freeNow);
        QFETCH(bool, granted);
        setVolumeFree(1000000000);
        CScopedWorkingCache cache(-1, 25);
        // Changed after the cache was made, without calling updateConfiguredCacheSizes(), so only
        // the request itself can notice the new value.
        setVolumeFree(freeNow);
        cleanupTask()->unschedule();
        CProbeTask task(CTask::TaskArchiver);
        QCOMPARE(cache->reserveCache(&task, 100000000, CWorkingCacheReservation::RT_LowPriority), granted);
        const WorkingCacheManagerSizeInfo s = cache->getTotalCacheSizes();
        // The limits have been renewed by the request, refused or not. With 1000000 bytes free
        // they add up to 800000, far less than the 100000000 asked for.
        QCOMPARE(s.versionCacheLimit + s.transferCacheLimit, qint64(0.8 * double(freeNow)));
        if (granted)
            cache->resetConfirmedCacheReservation(&task);
    }

    void grantsNotWrittenYetHoldTheDisk_data()
    {
        QTest::addColumn<QList<qint64>>("requests");
        QTest::addColumn<QList<bool>>("granted");
        // 1 GB free, nothing written meanwhile. 600 MB fits the budget (0.75
        // of 0.8 GB); then 400 MB are left beside it: the budget 0.6 + 0.8 *
        // 0.4 GB keeps 90 MB after the version share, and the disk must show
        // a tenth beyond a request: 450 MB do not fit, 300 MB do. Then 100
        // MB are left and nothing is free in the budget.
        QTest::newRow("600, 450, 300, 450 MB")
            << QList<qint64>{600000000, 450000000, 300000000, 450000000} << QList<bool>{true, false, true, false};
        // 300 MB thrice: 600, 345 (after 300 granted) and, beyond the
        // budget, the disk's 400 MB left; the fourth finds nothing free.
        QTest::newRow("four of 300 MB") << QList<qint64>{300000000, 300000000, 300000000, 300000000}
                                        << QList<bool>{true, true, true, false};
    }

    // -1: what was granted and not yet written is taken from the free disk
    // space, which does not show it yet; the grants never add up to more
    // than the disk holds.
    void grantsNotWrittenYetHoldTheDisk()
    {
        QFETCH(QList<qint64>, requests);
        QFETCH(QList<bool>, granted);
        setVolumeFree(1000000000);
        CScopedWorkingCache cache(-1, 25);
        std::vector<std::unique_ptr<CProbeTask>> tasks;
        QList<bool> answers;
        qint64 total = 0;
        for (const qint64 size : requests) {
            // Taken out of the queue in each round, so that the check at the end of the round
            // speaks of this request and not of an earlier refusal.
            cleanupTask()->unschedule();
            // A new task for each request, since a second grant for the same task would replace
            // the first. The tasks are kept until the end because the cache refers to them while
            // their requests are open.
            tasks.emplace_back(new CProbeTask(CTask::TaskTransferOut));
            const bool answer = cache->reserveCache(tasks.back().get(), size, CWorkingCacheReservation::RT_Transfer);
            answers << answer;
            total += answer ? size : 0;
            QCOMPARE(cache->totalConfirmedCacheReservationSize(), total);
            QCOMPARE(tasks.back()->hasUnconfirmedCacheReservation(), !answer);
            // A refusal asks the clean-up to make room.
            QCOMPARE(cleanupAskedFor(), !answer);
        }
        QCOMPARE(answers, granted);
        QVERIFY(total <= 1000000000);
        // Grants and waiting requests are recorded separately and must be given back by different
        // calls, so the answers decide which one is used.
        for (int i = 0; i < int(tasks.size()); ++i) {
            if (answers.at(i))
                cache->resetConfirmedCacheReservation(tasks.at(size_t(i)).get());
            else
                cache->resetUnconfirmedCacheReservation(tasks.at(size_t(i)).get());
        }
        QCOMPARE(cache->totalConfirmedCacheReservationSize(), qint64(0));
    }

    void writtenPartOfAGrantIsNotTakenTwice_data()
    {
        QTest::addColumn<qint64>("written");
        QTest::addColumn<qint64>("freeNow");
        QTest::addColumn<bool>("granted");
        // 1 GB free, then 600 MB granted and written whole: the disk shows
        // 400 MB and nothing of the grant is still to come. The budget 0.6 +
        // 0.8 * 0.4 GB keeps 90 MB after the version share, and the disk has
        // room for 100 MB and a tenth.
        QTest::newRow("grant written") << qint64(600000000) << qint64(400000000) << true;
        // Half written: 700 MB free, 300 MB of the grant still to come.
        QTest::newRow("half written") << qint64(300000000) << qint64(700000000) << true;
        // Nothing written, the disk filled by something else: all 600 MB
        // are still to come and only 400 MB are free.
        QTest::newRow("disk filled by others") << qint64(0) << qint64(400000000) << false;
    }

    // -1: what a grant's task has written is in the free space already;
    // only the rest of the grant is taken from it.
    void writtenPartOfAGrantIsNotTakenTwice()
    {
        QFETCH(qint64, written);
        QFETCH(qint64, freeNow);
        QFETCH(bool, granted);
        setVolumeFree(1000000000);
        CScopedWorkingCache cache(-1, 25);
        CProbeTask download(CTask::TaskDownloader);
        // This object gives the grant back in its destructor and knows the files the task writes,
        // which is how the written part can be measured.
        CWorkingCacheReservation grant(&download, 600000000, CWorkingCacheReservation::RT_Transfer);
        QVERIFY(grant.isConfirmed());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Sparse: the file's size is what counts, the free space is the seam's.
        QFile blob(dir.filePath(QStringLiteral("blob")));
        QVERIFY(blob.open(QIODevice::WriteOnly));
        // Sets the size without writing data, so that 600 MB cost neither time nor disk space.
        QVERIFY(blob.resize(written));
        blob.close();
        // The second file does not exist and counts as 0 bytes written, so a task may name its
        // files before creating them.
        grant.addFiles({CPath(blob.fileName()), CPath(dir.filePath(QStringLiteral("plain, not yet")))});
        setVolumeFree(freeNow);
        // For the half-written row this is 600000000 - 300000000 = 300000000 bytes still to be
        // taken from the free space.
        QCOMPARE(cache->totalUnwrittenCacheReservationSize(), 600000000 - written);

        cleanupTask()->unschedule();
        CProbeTask other(CTask::TaskTransferOut);
        QCOMPARE(cache->reserveCache(&other, 100000000, CWorkingCacheReservation::RT_Transfer), granted);
        QCOMPARE(cleanupAskedFor(), !granted);
        if (granted)
            cache->resetConfirmedCacheReservation(&other);
        else
            cache->resetUnconfirmedCacheReservation(&other);
        // A package moved into a transfer total leaves the grant with it.
        grant.moveReservationToTransfer(grant.getSize(), written, 0, 0);
        // The whole size was moved, so neither a grant nor an unwritten rest remains to hold back
        // disk space, even where the files were not written in full.
        QCOMPARE(cache->totalUnwrittenCacheReservationSize(), qint64(0));
        QCOMPARE(cache->totalConfirmedCacheReservationSize(), qint64(0));
    }

    // A task holds one grant; bytes on top are decided as a request of their
    // own, and a refusal leaves the grant as it was.
    void grantGrowsByRequest()
    {
        CScopedWorkingCache cache(WorkingCacheTestW, 0);
        // With 10000 bytes in the budget and a single byte on the disk, a request beyond the
        // budget cannot be saved by free disk space.
        setFree(cache, 10000);
        setVolumeFree(1);
        CProbeTask task(CTask::TaskDownloader);
        CLogCapture log;
        {
            CWorkingCacheReservation grant(&task, 4000, CWorkingCacheReservation::RT_Transfer);
            QVERIFY(grant.isConfirmed());
            // 4000 bytes are held and 6000 are free, so 5000 more fit and the one grant grows to
            // 9000.
            QVERIFY(grant.reserveMore(5000));
            QCOMPARE(grant.getSize(), qint64(9000));
            QCOMPARE(cache->totalConfirmedCacheReservationSize(), qint64(9000));
            cleanupTask()->unschedule();
            // 1000 left, and no room on the disk.
            QVERIFY(!grant.reserveMore(2000));
            QVERIFY(grant.isConfirmed());
            QCOMPARE(grant.getSize(), qint64(9000));
            QCOMPARE(cache->totalConfirmedCacheReservationSize(), qint64(9000));
            // The task now has a grant of 9000 bytes and a waiting request of 2000 side by side.
            // The two are counted in separate totals.
            QVERIFY(task.hasUnconfirmedCacheReservation());
            QCOMPARE(cache->totalUnconfirmedCacheReservationSize(), qint64(2000));
            QVERIFY(cleanupAskedFor());
        }
        // The destructor gave back the 9000 bytes. It leaves the waiting request alone, which is
        // why that is reset by hand below.
        QCOMPARE(cache->totalConfirmedCacheReservationSize(), qint64(0));
        QCOMPARE(log.assertConditions(), QStringList());
        cache->resetUnconfirmedCacheReservation(&task);
        // Nothing to grow without a grant.
        CWorkingCacheReservation none;
        // Refused with an assertion and without reserving the byte, because an empty reservation
        // has no task to book it for.
        QVERIFY(!none.reserveMore(1));
        QCOMPARE(log.assertConditions(), QStringList({QStringLiteral("m_Confirmed")}));
        QCOMPARE(cache->totalConfirmedCacheReservationSize(), qint64(0));
    }

    void snapshotOfTheBudget()
    {
        CScopedWorkingCache cache(WorkingCacheTestW, 25);
        WorkingCacheManagerSizeInfo s = cache->getTotalCacheSizes();
        // 25 percent of 524288000 is 131072000, and the rest, 393216000, is the transfer share.
        QCOMPARE(s.versionCacheLimit, qint64(131072000));
        QCOMPARE(s.transferCacheLimit, qint64(393216000));
        // The archive is below its share: the share counts.
        QCOMPARE(s.freeWorkingCacheSize, WorkingCacheTestW - 131072000);

        CProbeTask task(CTask::TaskTransferOut);
        QVERIFY(cache->reserveCache(&task, 10000, CWorkingCacheReservation::RT_Transfer));
        // 6000 bytes leave the grant and come back as 1000 incoming, 2000 blob and 3000 message
        // bytes. The grant keeps 4000, so still 10000 bytes in all are taken from the free size.
        cache->moveReservationToTransfer(&task, 6000, 1000, 2000, 3000);
        s = cache->getTotalCacheSizes();
        QCOMPARE(s.totalConfirmedCacheReservationSize, qint64(4000));
        QCOMPARE(s.totalTransferInPackageSize, qint64(1000));
        QCOMPARE(s.totalTransferOutBlobPackageSize, qint64(2000));
        QCOMPARE(s.totalTransferOutMessagePackageSize, qint64(3000));
        QCOMPARE(s.freeWorkingCacheSize, WorkingCacheTestW - 131072000 - 10000);

        // An archive above its share counts with its junk instead.
        m_Archive->incCurrentTotalPackageSizes(200000000, 50000000);
        m_Archive->setActualCacheSize(260000000);
        s = cache->getTotalCacheSizes();
        // Junk is what the archive occupies beyond its packages: 260000000 - (200000000 +
        // 50000000) = 10000000.
        QCOMPARE(s.junkSize, qint64(10000000));
        QCOMPARE(s.freeWorkingCacheSize, WorkingCacheTestW - 260000000 - 10000);
        cache->resetConfirmedCacheReservation(&task);
        // Takes back exactly what was booked above, so only the archive's 260000000 bytes still
        // count against the budget.
        cache->decreaseTransferPackageSize(1000, 2000, 3000);
        QCOMPARE(cache->getTotalCacheSizes().freeWorkingCacheSize, WorkingCacheTestW - 260000000);
    }

    void decisions_data()
    {
        QTest::addColumn<qint64>("free");
        QTest::addColumn<int>("type");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("diskFree");
        QTest::addColumn<bool>("volumeFails");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<bool>("cleanup");
        QTest::addColumn<QString>("warning");
        // W = 524288000, P = 0: the transfer share is W, its half 262144000.
        QTest::newRow("low priority at half") << qint64(262144000) << 1 << qint64(1000) << qint64(1) << false
                                              << false << true << QString();
        // A low priority request needs more than half of the transfer share to be free. One byte
        // above 262144000 is enough; in the row before, exactly half is not.
        QTest::newRow("low priority one byte more") << qint64(262144001) << 1 << qint64(1000) << qint64(1) << false
                                                    << true << false << QString();
        // Larger than the free budget by one byte, but the disk has more than the size and a
        // tenth, about 288358402 bytes, and so it is granted.
        QTest::newRow("low priority larger, disk has room")
            << qint64(262144001) << 1 << qint64(262144002) << qint64(300000000) << false << true << false << QString();
        // The disk must have more than the size and a tenth: for 100000 bytes that is 110000, so
        // 110001 is enough and the next row's 110000 is not.
        QTest::newRow("transfer beyond the budget, disk has room")
            << qint64(1000) << 0 << qint64(100000) << qint64(110001) << false << true << false << QString();
        QTest::newRow("transfer beyond the budget, disk too small")
            << qint64(1000) << 0 << qint64(100000) << qint64(110000) << false << false << true
            << QStringLiteral("not enough free disk space: 110000 110000");
        // Nothing is free in the budget, but no other task holds a grant and the disk has room, so
        // the transfer may go ahead. A clean-up is asked for all the same, which makes this the
        // only row that is granted with one.
        QTest::newRow("transfer with nothing free")
            << qint64(0) << 0 << qint64(1000) << qint64(1000000) << false << true << true
            << QStringLiteral("working cache size bigger than configured and no active tasks with a reservation");
        // The budget is overbooked by 5 bytes and the disk test decides, but 1000 bytes free are
        // fewer than the 1100 needed.
        QTest::newRow("transfer with nothing free, disk full")
            << qint64(-5) << 0 << qint64(1000) << qint64(1000) << false << false << true
            << QStringLiteral("not enough free disk space:");
        // Neither of the two known types, and refused although both the budget and the disk have
        // room.
        QTest::newRow("type 2") << qint64(262144001) << 2 << qint64(1) << qint64(1000000) << false << false << true
                                << QString();
        // If the free space cannot be read the request is refused, but no clean-up is asked for;
        // it is the only refusal here without one.
        QTest::newRow("volume refresh fails") << qint64(1000) << 0 << qint64(100000) << qint64(1000000000) << true
                                              << false << false << QString();
    }
    void decisions()
    {
        QFETCH(qint64, free);
        QFETCH(int, type);
        QFETCH(qint64, size);
        QFETCH(qint64, diskFree);
        QFETCH(bool, volumeFails);
        QFETCH(bool, granted);
        QFETCH(bool, cleanup);
        QFETCH(QString, warning);
        CScopedWorkingCache cache(WorkingCacheTestW, 0);
        // Done while the disk still has plenty of room and the volume works, so that the
        // preparation does not depend on the row's disk values.
        setFree(cache, free);
        setVolumeFree(diskFree);
        if (volumeFails)
            m_Volume->m_Failing = QStringLiteral("statvfs");
        cleanupTask()->unschedule();
        CProbeTask task(CTask::TaskTransferOut);
        CLogCapture log;
        QCOMPARE(cache->reserveCache(&task, size, CWorkingCacheReservation::ReservationType(type)), granted);
        // Cleared at once, so that the failure applies to the one request and not to the checks
        // and the clean-up of the test.
        m_Volume->m_Failing.clear();
        QCOMPARE(cleanupAskedFor(), cleanup);
        if (cleanup)
            QVERIFY(cleanupTask()->isUserRequested());
        if (!warning.isEmpty())
            QVERIFY2(log.contains(warning), qPrintable(log.texts().join(QLatin1Char('\n'))));
        QCOMPARE(task.hasUnconfirmedCacheReservation(), !granted);
        // A request ends in one of two totals: a granted size is confirmed, a refused one is
        // waiting, even when the volume could not be read.
        QCOMPARE(cache->totalConfirmedCacheReservationSize(), granted ? size : 0);
        QCOMPARE(cache->totalUnconfirmedCacheReservationSize(), granted ? 0 : size);
        if (granted)
            cache->resetConfirmedCacheReservation(&task);
    }

    // A task that holds a grant keeps the disk test out: a clean-up is asked.
    void anotherGrantRefusesTransferWithNothingFree()
    {
        // The holder takes the whole budget. One byte more is then refused although the fake disk
        // has a TiB free, whereas a transfer with no other grant around would be decided by the
        // disk.
        CScopedWorkingCache cache(WorkingCacheTestW, 0);
        CProbeTask holder(CTask::TaskTransferOut);
        QVERIFY(cache->reserveCache(&holder, WorkingCacheTestW, CWorkingCacheReservation::RT_Transfer));
        CProbeTask task(CTask::TaskDownloader);
        QVERIFY(!cache->reserveCache(&task, 1, CWorkingCacheReservation::RT_Transfer));
        QVERIFY(cleanupAskedFor());
        cache->resetConfirmedCacheReservation(&holder);
    }

    void reservingAgainDecidesAfresh()
    {
        CScopedWorkingCache cache(WorkingCacheTestW, 0);
        CProbeTask task(CTask::TaskTransferOut);
        CLogCapture log;
        {
            CWorkingCacheReservation reservation(&task, 1000, CWorkingCacheReservation::RT_Transfer);
            QVERIFY(reservation.isConfirmed());
            // Reserving on an object that already holds a grant raises one assertion in the object
            // and one in the manager. The new size replaces the old one, so 3000 bytes are held
            // and not 4000.
            QVERIFY(reservation.reserve(&task, 3000, CWorkingCacheReservation::RT_Transfer));
            QCOMPARE(log.assertConditions(),
                QStringList({QStringLiteral("!m_Confirmed"),
                    QStringLiteral("!confirmedCacheReservations.contains(task)")}));
            QCOMPARE(cache->totalConfirmedCacheReservationSize(), qint64(3000));
            // Moves 1000 of the 3000 bytes into the outgoing blob total, and the object's own size
            // shrinks with the manager's.
            reservation.moveReservationToTransfer(1000, 0, 1000, 0);
            QCOMPARE(reservation.getSize(), qint64(2000));
            QCOMPARE(cache->totalConfirmedCacheReservationSize(), qint64(2000));
        }
        // Given back whole by the destructor; the moved bytes stay counted.
        QCOMPARE(cache->totalConfirmedCacheReservationSize(), qint64(0));
        QCOMPARE(cache->getTotalCacheSizes().totalTransferOutBlobPackageSize, qint64(1000));
        // Still the two from reserving again: moving bytes and the destructor have raised none.
        QCOMPARE(log.assertConditions().size(), 2);
    }

    void destroyedTaskDropsItsWaitingRequest()
    {
        CScopedWorkingCache cache(WorkingCacheTestW, 0);
        // With nothing free a low priority request of any size is refused and waits.
        setFree(cache, 0);
        {
            CProbeTask task(CTask::TaskSnapshot);
            QVERIFY(!cache->reserveCache(&task, 10, CWorkingCacheReservation::RT_LowPriority));
            QVERIFY(task.hasUnconfirmedCacheReservation());
            // A task is held back while its request waits, so it does not start and ask again
            // before the clean-up has finished.
            QVERIFY(!task.isRunnable(false, false));
            QCOMPARE(cache->totalUnconfirmedCacheReservationSize(), qint64(10));
        }
        // The task's destructor withdrew the request. Otherwise the cache would keep an entry for
        // a task that no longer exists.
        QCOMPARE(cache->totalUnconfirmedCacheReservationSize(), qint64(0));
    }

    void shortageIsLoggedAfterTwoMinutes()
    {
        CScopedWorkingCache cache(WorkingCacheTestW, 0);
        setFree(cache, 0);
        const QString workingDirFull = QStringLiteral("Type = %1").arg(int(CDBLogType::LT_WorkingDirFull));
        CProbeTask task(CTask::TaskSnapshot);
        QVERIFY(!cache->reserveCache(&task, 700, CWorkingCacheReservation::RT_LowPriority));
        // The clean-up ends without having made room: the waiting request is dropped, the task is
        // put off by 5 seconds, and the time since when the cache has been full is noted, but
        // nothing is logged yet.
        cache->cleanUpFinished();
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), workingDirFull), 0);
        QVERIFY(!task.hasUnconfirmedCacheReservation());
        QCOMPARE(task.getCurrentScheduleInfo().getQueue(), (*m_Tasks)->terminQ());
        QCOMPARE(qint64(task.getCurrentScheduleInfo().getExecTime()), m_Clock->currentMSecsSinceEpoch() + 5000);
        QCOMPARE(cache->getWorkingDirFullSince(), m_Clock->now());
        QCOMPARE(cache->totalUnconfirmedCacheReservationSize(), qint64(0));

        // Two minutes are not more than two minutes.
        task.unschedule();
        m_Clock->advance(120000);
        QVERIFY(!cache->reserveCache(&task, 700, CWorkingCacheReservation::RT_LowPriority));
        cache->cleanUpFinished();
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), workingDirFull), 0);

        task.unschedule();
        // 121 seconds have now passed since the first failed clean-up, more than the limit of 120,
        // so this round writes the log entry.
        m_Clock->advance(1000);
        QVERIFY(!cache->reserveCache(&task, 700, CWorkingCacheReservation::RT_LowPriority));
        cache->cleanUpFinished();
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), workingDirFull), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"), workingDirFull + QStringLiteral(" AND SpaceID = 0")),
            1);
        // The entry carries the bytes that were waiting at the time, here the one request of 700.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_logmeta"),
                     QStringLiteral("Type = %1 AND Value = 700")
                         .arg(int(CDBLogMetaType::LMT_TotalUnconfirmedCacheReservationSize))),
            1);
        // Writing the entry ends the measurement, so a lasting shortage has to be noted anew and
        // last two minutes again before it is logged once more.
        QVERIFY(cache->getWorkingDirFullSince().isNull());

        // An upload in progress means room is coming: no timer.
        task.unschedule();
        cache->m_ActiveUploads.fetch_add(1);
        QVERIFY(!cache->reserveCache(&task, 700, CWorkingCacheReservation::RT_LowPriority));
        cache->cleanUpFinished();
        QVERIFY(cache->getWorkingDirFullSince().isNull());
        cache->m_ActiveUploads.fetch_sub(1);
    }

    // With room again, transfers go to the front of the ASAP queue, the
    // others to its end, in the order they were refused.
    void freeRoomSchedulesWaitingTasksAtOnce()
    {
        CScopedWorkingCache cache(WorkingCacheTestW, 0);
        // 1000 bytes are too few for either request: low priority needs more than half of the
        // transfer share free, and 5000 bytes exceed the budget while the disk has a single byte.
        setFree(cache, 1000);
        setVolumeFree(1);
        CProbeTask lowPriority(CTask::TaskSnapshot, QStringLiteral("CLow"));
        CProbeTask transfer(CTask::TaskTransferOut, QStringLiteral("CTransfer"));
        CProbeTask queued(CTask::TaskMessageBuilder, QStringLiteral("CQueued"));
        QVERIFY(!cache->reserveCache(&lowPriority, 10, CWorkingCacheReservation::RT_LowPriority));
        QVERIFY(!cache->reserveCache(&transfer, 5000, CWorkingCacheReservation::RT_Transfer));
        // The refusals put the clean-up task into the ASAP queue. It must go, or takeNext() would
        // return it among the three tasks whose order is checked.
        cleanupTask()->unschedule();
        queued.scheduleAsap(false);
        // Some budget is free, so both tasks are scheduled at once, although 1000 bytes would not
        // hold the transfer's 5000. Their waiting entries are dropped, and each has to ask again
        // when it runs.
        cache->cleanUpFinished();
        QVERIFY(!lowPriority.hasUnconfirmedCacheReservation());
        QVERIFY(!transfer.hasUnconfirmedCacheReservation());
        QCOMPARE(takeNext((*m_Tasks)->asapQ()), static_cast<CTask *>(&transfer));
        QCOMPARE(takeNext((*m_Tasks)->asapQ()), static_cast<CTask *>(&queued));
        QCOMPARE(takeNext((*m_Tasks)->asapQ()), static_cast<CTask *>(&lowPriority));
        QVERIFY(cache->getWorkingDirFullSince().isNull());
    }

    void startUpMatchesTheOutgoingFolder()
    {
        const QString out = CKernel::sSettings()->getLocalTransferOutFolder().absolutePathAndName();
        const QByteArray orphan = workingCacheTestID("ORPHAN");
        const QByteArray message = workingCacheTestID("MESSAGE");
        const QByteArray blob = workingCacheTestID("BLOB");
        const QByteArray deletion = workingCacheTestID("DELETION");
        // Files lie in a folder named after the Space ID, under the GlobalID of their row. The
        // four sizes differ, so the totals below show which files were counted.
        QVERIFY(workingCacheTestWrite(out + QStringLiteral("/12/") + QString::fromLatin1(orphan), 100));
        QVERIFY(workingCacheTestWrite(out + QStringLiteral("/12/") + QString::fromLatin1(message), 200));
        QVERIFY(workingCacheTestWrite(out + QStringLiteral("/12/") + QString::fromLatin1(blob), 300));
        QVERIFY(workingCacheTestWrite(out + QStringLiteral("/12/") + QString::fromLatin1(deletion), 400));
        const QList<QPair<QByteArray, int>> rows {{message, CTransferTypes::DB_TRANSFEROUT_MESSAGE},
            {blob, CTransferTypes::DB_TRANSFEROUT_BLOB}, {deletion, CTransferTypes::DB_TRANSFERDEL_BLOB}};
        for (const auto &row : rows)
            QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_transferout"),
                {{"SpaceID", 12}, {"Type", row.second}, {"BlobMD5", QByteArray(16, '\1')}, {"GlobalID", row.first}}));
        // The same name in another Space's queue does not keep the orphan.
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_transferout"),
            {{"SpaceID", 13}, {"Type", 1}, {"BlobMD5", QByteArray(16, '\1')}, {"GlobalID", orphan}}));

        CLogCapture log;
        // Making the cache matches the folder with the table, so files and rows must be in place
        // before this line.
        CScopedWorkingCache cache(WorkingCacheTestW, 25);
        QVERIFY(!QFileInfo::exists(out + QStringLiteral("/12/") + QString::fromLatin1(orphan)));
        QVERIFY(QFileInfo::exists(out + QStringLiteral("/12/") + QString::fromLatin1(message)));
        // A file with a row of its Space is kept whatever the row's type. The deletion's 400 bytes
        // appear in neither of the totals below.
        QVERIFY(QFileInfo::exists(out + QStringLiteral("/12/") + QString::fromLatin1(deletion)));
        const WorkingCacheManagerSizeInfo s = cache->getTotalCacheSizes();
        QCOMPARE(s.totalTransferOutMessagePackageSize, qint64(200));
        QCOMPARE(s.totalTransferOutBlobPackageSize, qint64(300));
        // Files count as unknown until a row is found for them. Zero means that each was either
        // booked under its type or removed.
        QCOMPARE(cache->getTotalTransferOutUnknownPackageSize(), qint64(0));
        QVERIFY(!log.assertConditions().contains(QStringLiteral("m_TotalTransferOutUnknownPackageSize == 0")));
    }

    void startUpStopsAtAClaimedFile()
    {
        const QString out = CKernel::sSettings()->getLocalTransferOutFolder().absolutePathAndName();
        const QByteArray first = workingCacheTestID("AFIRST");
        QVERIFY(workingCacheTestWrite(out + QStringLiteral("/12/") + QString::fromLatin1(first), 100));
        // Claims the ID in advance, so that the start-up clean-up cannot get it and must leave the
        // file to its holder.
        CResourceReservation held(first);
        QVERIFY(held.isConfirmed());
        CLogCapture log;
        CScopedWorkingCache cache(WorkingCacheTestW, 25);
        QVERIFY(log.assertConditions().contains(QStringLiteral("resourceReservation.isConfirmed()")));
        QVERIFY(QFileInfo::exists(out + QStringLiteral("/12/") + QString::fromLatin1(first)));
        // The clean-up stopped, so the file is not assigned to a type and its 100 bytes stay in
        // the unknown total.
        QCOMPARE(cache->getTotalTransferOutUnknownPackageSize(), qint64(100));
    }

    void startUpLeavesAShallowPathAlone()
    {
        CLogCapture log;
        CScopedWorkingCache cache(WorkingCacheTestW, 25);
        const QList<QPair<CPath, qint64>> files {{CPath(QStringLiteral("/x")), 5}};
        // Called directly with a path of too few parts. At least 3 are required, and the call ends
        // in an assertion instead of working on such a path.
        cache->cleanUpTransferOutFolder(files);
        QVERIFY(log.assertConditions().contains(QStringLiteral("components.size() >= 3")));
    }

    void measuringAFolder()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(workingCacheTestWrite(dir.filePath(QStringLiteral("a")), 10));
        QVERIFY(workingCacheTestWrite(dir.filePath(QStringLiteral("sub/.hidden")), 20));
        // A link to the 10-byte file. Had it been followed, the sum would be 40 and the list would
        // hold three files.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("a")), dir.filePath(QStringLiteral("link"))));
        CScopedWorkingCache cache(WorkingCacheTestW, 25);
        QList<QPair<CPath, qint64>> files;
        // 10 + 20 bytes: subfolders and hidden files are included, links are not.
        QCOMPARE(cache->sumSizesInPath(CPath(dir.path()), &files), qint64(30));
        QCOMPARE(files.size(), 2);
        // A folder that does not exist has size 0, and the list may be left out by passing null.
        QCOMPARE(cache->sumSizesInPath(CPath(dir.filePath(QStringLiteral("none"))), nullptr), qint64(0));
    }

    void workingSetSizeChange_data()
    {
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("to");
        QTest::addColumn<qint64>("archive");
        QTest::addColumn<bool>("scheduled");
        QTest::addColumn<bool>("userRequested");
        // The version share of 1073741824 bytes is 268435456. The archive's 300000000 exceed it,
        // so the clean-up is marked as requested by the user.
        QTest::newRow("automatic to 1 GiB, archive at its share")
            << qint64(-1) << qint64(1073741824) << qint64(300000000) << true << true;
        QTest::newRow("automatic to 1 GiB, archive small")
            << qint64(-1) << qint64(1073741824) << qint64(1000) << true << false;
        QTest::newRow("raised") << qint64(1073741824) << qint64(2147483648) << qint64(1000) << false << false;
        // Twice the size gives a version share of 536870912, and an archive of 600000000 is still
        // above it, so raising the size asks for a clean-up here.
        QTest::newRow("raised, archive above its share")
            << qint64(1073741824) << qint64(2147483648) << qint64(600000000) << true << true;
        // No clean-up is asked for, although the automatic size on this disk, 800000000 bytes, is
        // smaller than the former fixed one.
        QTest::newRow("to automatic") << qint64(1073741824) << qint64(-1) << qint64(1000) << false << false;
        QTest::newRow("lowered") << qint64(2147483648) << qint64(1073741824) << qint64(1000) << true << false;
    }
    void workingSetSizeChange()
    {
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        QFETCH(qint64, archive);
        QFETCH(bool, scheduled);
        QFETCH(bool, userRequested);
        setVolumeFree(1000000000);
        CScopedWorkingCache cache(from, 25);
        m_Archive->incCurrentTotalPackageSizes(archive, 0);
        // Sets the mark to the opposite of what is expected, so that the check at the end passes
        // only if the change of size has set it.
        cleanupTask()->setOptions(!userRequested, false, false);
        cleanupTask()->unschedule();
        cache->setWorkingSetSize(to);
        // The new size is stored in the settings unchanged; -1 is written as -1 and not as the
        // size worked out from the disk.
        QCOMPARE(CKernel::sSettings()->getSettingAsInt(CSetting::WORKING_SET_SIZE), to);
        QCOMPARE(cleanupAskedFor(), scheduled);
        // Without a scheduled clean-up the mark still holds the opposite value set above and says
        // nothing, so it is compared only here.
        if (scheduled)
            QCOMPARE(cleanupTask()->isUserRequested(), userRequested);
    }

    void versionShareChangeAsksForACleanup()
    {
        CScopedWorkingCache cache(WorkingCacheTestW, 25);
        // Lowers the share from 25 to 10 percent, which is 52428800 of 524288000 bytes.
        cache->setVersionCachePercentage(10);
        QVERIFY(cleanupAskedFor());
        QVERIFY(cleanupTask()->isUserRequested());
        QCOMPARE(cache->getTotalCacheSizes().versionCacheLimit, qint64(52428800));
    }

    void offeredValues()
    {
        // Rising sizes from the accepted minimum, with the automatic size, -1, as the last choice.
        QCOMPARE(CWorkingCacheManager::getDefaultWorkingSetSizeLimits(),
            QList<qint64>({524288000LL, 1073741824LL, 2147483648LL, 5368709120LL, 10737418240LL, 21474836480LL,
                -1LL}));
        CScopedWorkingCache cache(WorkingCacheTestW, 25);
        const QMap<int, QString> limits = cache->getDefaultVersionCacheLimits();
        // A QMap returns its entries sorted by key, so the names below stand in the same order as
        // the percentages.
        QCOMPARE(limits.keys(), QList<int>({0, 10, 25, 50}));
        QCOMPARE(limits.values(), QStringList({QStringLiteral("None"), QStringLiteral("Minimum"),
                                      QStringLiteral("Default"), QStringLiteral("Maximum")}));
    }

    void resourceReservationIsExclusive()
    {
        const QByteArray id = workingCacheTestID("RESOURCE");
        {
            CResourceReservation first(id);
            QVERIFY(first.isConfirmed());
            // One ID has one holder at a time. A second claim does not wait but fails at once, so
            // callers have to check isConfirmed().
            CResourceReservation second(id);
            QVERIFY(!second.isConfirmed());
            first.release();
            QVERIFY(!first.isConfirmed());
            CResourceReservation third(id);
            QVERIFY(third.isConfirmed());
            CLogCapture log;
            // Releasing what is no longer held raises an assertion. The ID belongs to the third
            // reservation by now.
            first.release();
            QCOMPARE(log.assertConditions(), QStringList({QStringLiteral("m_Confirmed")}));
        }
        // The destructor gave the ID back; a refused holder never held it.
        CResourceReservation again(id);
        QVERIFY(again.isConfirmed());
    }
};

KM_TEST_MAIN(TestWorkingCache)
#include "tst_workingcache.moc"
