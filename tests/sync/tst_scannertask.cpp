/*
 * Drives a Space's scanner task by hand, under a fake clock, against a database and real files
 * below the Space root. A test puts notifications or a scan job into the Space, lets the probe
 * perform once per step and reads the outcome from three places: the schedule requests the probe
 * recorded, the rows in tbl_eventfs and the job the Space holds afterwards. The probe has to be
 * built before the clock is advanced, because the quiet time of 2000 ms that precedes a scan is
 * counted from its construction or from the last notification. The clock, task manager, fixture
 * and Space are rebuilt for each test.
 */
#include <QtTest>

#include <functional>
#include <memory>

#include <QDir>
#include <QFile>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "core/Task.h"
#include "events/Event.h"
#include "fs/FSVolumeInfo.h"
#include "kernel/Log.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/EventTestUtil.h"
#include "support/FsVolumeTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/SpaceTree.h"
#include "support/TaskTestUtil.h"
#include "sync/FileDigestCache.h"
#include "sync/GuiEventManager.h"
#include "sync/ScannerTask.h"
#include "support/TestMain.h"

namespace {

// Reports success only if the whole content was accepted. The file closes on return, which flushes
// it before a scan can look at it. QFile creates no folders, so the parent must already exist.
bool scannerTaskWrite(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The Space's scanner task with its schedule requests recorded ("asap" is
// -1) and its runnability questions counted; a hook may act on each
// question, and the n-th may be answered "no".
class CScannerTaskProbe : public CScannerTask
{
public:
    using CScannerTask::CScannerTask;
    using CScannerTask::schedule;

    void schedule(quint64 delayMs) override
    {
        // Recorded as a signed number, so that -1 for "asap" fits in the same list; the call still
        // goes on to the real scheduling.
        requests << qint64(delayMs);
        CScannerTask::schedule(delayMs);
    }

    void scheduleAsap(bool front) override
    {
        requests << -1;
        CScannerTask::scheduleAsap(front);
    }

    bool isRunnable(bool checkExpiry, bool whileRunning) const override
    {
        // Counted before the comparison below, so the first question is number 1 and the default
        // refuseAt of 0 matches none. The counter is mutable because this method is const.
        ++questions;
        // The hook runs before the answer is worked out, so whatever it changes is already in
        // place when the task continues.
        if (onQuestion)
            onQuestion(questions);
        if (questions == refuseAt)
            return false;
        return CScannerTask::isRunnable(checkExpiry, whileRunning);
    }

    // One perform on the calling thread, as a task thread runs it.
    void performHere()
    {
        // Requests and question numbers start afresh with each run, so expectations concern the
        // latest run only. The hook and refuseAt stay set until a test changes them.
        requests.clear();
        questions = 0;
        prepareTask();
        // Kept in a named variable so that the reference lives until the function returns, past
        // performTask and exitPerform.
        const QSharedPointer<CTaskReference> reference = enterPerform();
        performTask();
        exitPerform();
    }

    QList<qint64> requests;
    mutable int questions = 0;
    int refuseAt = 0;
    std::function<void(int)> onQuestion;
};

// Turns paths into plain strings, so that a buffer can be compared with a literal list and a
// mismatch prints readable text.
QStringList scannerTaskTexts(const QList<CPath> &paths)
{
    QStringList texts;
    for (const CPath &path : paths)
        texts << path.absolutePathAndName();
    return texts;
}

} // namespace

class TestScannerTask : public QObject
{
    Q_OBJECT

private:
    // Members are listed in the order init builds them; cleanup releases them the other way round.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    QString m_Root;

    quint32 spaceID() const { return m_Space->getSpaceID(); }
    // Plain concatenation: the relative part must begin with a slash.
    QString local(const QString &relative) const { return m_Root + relative; }
    // Counts the rows of all Spaces together. A test that adds a second Space has to narrow the
    // count by SpaceID itself.
    int rows() const { return m_Fixture->db().count("tbl_eventfs"); }
    // Reads the clock the tasks use, so it moves only when a test advances the fake one.
    qint64 now() const { return CClock::instance()->currentMSecsSinceEpoch(); }

    // Writes the job, with a delay of 0, straight into the data of m_Space. No notification is
    // involved, so the quiet time is not restarted and the task's buffer stays as it is.
    void setJob(CScanJob::ScanType type)
    {
        CSpaceTestAccess::data(*m_Space).m_CurrentScanJob.clear();
        CSpaceTestAccess::data(*m_Space).m_CurrentScanJob = CScanJob(type, 0, false);
    }

    void prepareSpace(const QSharedPointer<CSpace> &space)
    {
        // Open, writable and scanned once: the scanner may run.
        space->setEnabled(true);
        space->setIsReadOnlySpace(false, false);
        space->setInitialScanned(true);
        CSpaceTestAccess::data(*space).m_ServerStatistics.setSetTime(1);
    }

private slots:
    // QtTest calls this before each test function and again before each data row, so no row sees
    // the files, rows or time of another. The clock goes in first, so that everything after it is
    // built under fake time.
    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager(true));
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Scans"));
        QVERIFY(m_Space);
        prepareSpace(m_Space);
        m_Root = m_Space->getSpaceRoot().absolutePathAndName();
        // The digest cache is a singleton and outlives the fixture; entries from an earlier test
        // must not reach this one.
        CFileDigestCache::instance()->clear(0);
    }

    // Runs after a failed test as well. The log level sits in a shared instance and is put back
    // for the next test. The Space pointer is dropped before the fixture that made it, and the
    // clock goes last.
    void cleanup()
    {
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
        m_Space.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    void identity()
    {
        CScannerTask task(spaceID());
        // Compared as a bare number, so that renumbering the task types is noticed.
        QCOMPARE(int(task.getTaskType()), 13);
        QCOMPARE(task.getTaskName(), QStringLiteral("CScannerTask-%1").arg(spaceID()));
        QCOMPARE(task.getDescription(), QStringLiteral("Scanning"));
        QCOMPARE(task.getExpiry(), qint64(-1));
        // A new task counts as just notified, which is why a first scan has to wait too.
        QCOMPARE(task.getLastNotificationTime(), now());
        // The cast gives null for a missing task or one of another class, so this checks the task
        // the Space itself created.
        QVERIFY(dynamic_cast<CScannerTask *>(CSpaceTestAccess::task(*m_Space, CTask::TaskScanner)));
    }

    // Notifications at 0 and 1500 ms: every new one postpones the scan by
    // 2000 ms, looked at again every 1000 ms or when the quiet time ends,
    // whichever comes first; it runs at 3500 ms.
    void debounceTimeline()
    {
        // The folder is already known to the database, so new.txt is the one change the scan can
        // report.
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.folder("/docs"));
        QVERIFY(scannerTaskWrite(local("/docs/new.txt"), "n"));
        CScannerTaskProbe task(spaceID());
        const qint64 start = now();

        // The first run only collects: the folder moves from the Space into the task's buffer and
        // the notification time is set to now.
        QVERIFY(m_Space->setFSNotifications({CPath("/docs")}));
        task.performHere();
        // A run that takes in notifications asks for the whole quiet time. A run that merely
        // waits, as further down, asks for 1000 ms at most.
        QCOMPARE(task.requests, QList<qint64>{2000});
        QCOMPARE(task.getLastNotificationTime(), start);
        QVERIFY(!m_Space->hasFSNotifications());
        QCOMPARE(scannerTaskTexts(task.getBufferedPaths()), QStringList{"/docs"});

        m_Clock->advance(1500);
        QVERIFY(m_Space->setFSNotifications({CPath("/docs")}));
        task.performHere();
        // The second notification came at 1500 ms, so the quiet time now ends at 1500 + 2000 =
        // 3500 ms instead of 2000 ms.
        QCOMPARE(task.requests, QList<qint64>{2000});
        QCOMPARE(task.getLastNotificationTime(), start + 1500);

        // At 2500 ms exactly 1000 ms are left, the same as one beat. At 3499 ms a single
        // millisecond is left, and that is what the next run asks for.
        m_Clock->advance(1000);
        task.performHere();
        QCOMPARE(task.requests, QList<qint64>{1000});
        m_Clock->advance(999);
        task.performHere();
        QCOMPARE(task.requests, QList<qint64>{1});
        // The file has been on disk since before the first run, so the missing row proves that
        // none of the four runs scanned.
        QCOMPARE(rows(), 0);

        m_Clock->advance(1);
        task.performHere();
        QCOMPARE(rows(), 1);
        // A successful scan empties the buffer and, on a watched local volume, leaves no follow-up
        // job.
        QVERIFY(task.getBufferedPaths().isEmpty());
        QVERIFY(m_Space->getCurrentScanJob().isNull());
    }

    // A run inside the quiet time looks again when the quiet time ends, or
    // on the next beat when that comes first, never later: the scan does
    // not wait past the debounce. A clock set back waits one beat.
    void waitingRunLooksAgainWhenTheQuietEnds_data()
    {
        // The expected request is the smaller of 1000 and 2000 - afterMs: 900 leaves 1100, so the
        // beat wins; 1400 leaves 600, so the end of the quiet time wins.
        QTest::addColumn<qint64>("afterMs");
        QTest::addColumn<qint64>("request");
        QTest::newRow("just notified") << qint64(0) << qint64(1000);
        QTest::newRow("beat first") << qint64(900) << qint64(1000);
        QTest::newRow("quiet ends first") << qint64(1400) << qint64(600);
        QTest::newRow("a millisecond left") << qint64(1999) << qint64(1);
        QTest::newRow("clock set back") << qint64(-5000) << qint64(1000);
    }

    void waitingRunLooksAgainWhenTheQuietEnds()
    {
        QFETCH(qint64, afterMs);
        QFETCH(qint64, request);
        QVERIFY(scannerTaskWrite(local("/new.txt"), "n"));
        CScannerTaskProbe task(spaceID());
        // The job is set without a notification, so the quiet time still counts from the
        // construction one line up.
        setJob(CScanJob::ST_Manual);
        m_Clock->advance(afterMs);
        task.performHere();
        QCOMPARE(task.requests, QList<qint64>{request});
        QCOMPARE(rows(), 0);
        // With the clock set back only the request is checked; one beat later the quiet time is
        // still far from over.
        if (afterMs < 0)
            return;
        m_Clock->advance(request);
        task.performHere();
        // The second run scans only if it reaches 2000 ms: 0 + 1000 and 900 + 1000 fall short,
        // while 1400 + 600 and 1999 + 1 get there.
        QCOMPARE(rows(), afterMs + request >= 2000 ? 1 : 0);
    }

    // Pins the boundary: 1999 ms after construction the task still waits, at exactly 2000 ms it
    // scans.
    void freshTaskWaitsFromItsConstruction()
    {
        QVERIFY(scannerTaskWrite(local("/new.txt"), "n"));
        CScannerTaskProbe task(spaceID());
        setJob(CScanJob::ST_Manual);
        m_Clock->advance(1999);
        task.performHere();
        QCOMPARE(task.requests, QList<qint64>{1});
        QCOMPARE(rows(), 0);
        m_Clock->advance(1);
        task.performHere();
        QCOMPARE(rows(), 1);
    }

    // Nothing collected: no scan, but the timed job is still asked for.
    void partialJobWithAnEmptyBuffer()
    {
        // The file lies in the root, where a full scan would find it; that no row appears shows
        // that nothing was scanned.
        QVERIFY(scannerTaskWrite(local("/new.txt"), "n"));
        // The monitoring error is what makes a timed job necessary here. Without it a watched
        // local volume would get none, as the first row of nextJob shows.
        QVERIFY(m_Space->setSpaceError(CSpace::E_MonitoringFailed, false));
        CScannerTaskProbe task(spaceID());
        m_Clock->advance(2000);
        setJob(CScanJob::ST_FSChange);
        task.performHere();
        QCOMPARE(rows(), 0);
        const CScanJob next = m_Space->getCurrentScanJob();
        QCOMPARE(next.getType(), CScanJob::ST_Interval);
        // After a partial job the delay is at least 2000 ms; after a full scan nextJob expects at
        // least 10000 ms.
        QCOMPARE(next.getDelay(), qMax<quint64>(m_Space->getAutomaticScanInterval(), 2000));
        QVERIFY(!next.forceLocalChanges());
    }

    void nextScanIntervalTable_data()
    {
        // The expected value is the interval less the time since the last full scan, raised to
        // 10000 for a full scan or 2000 for a partial one. 300000 - 60000 gives 240000; 300000 -
        // 295000 gives 5000, raised to 10000. With no last scan, one in the future or one longer
        // ago than the interval, the whole interval counts, and a short one of 500 is raised as
        // well.
        QTest::addColumn<bool>("hasLastScan");
        QTest::addColumn<qint64>("agoMs");
        QTest::addColumn<quint64>("interval");
        QTest::addColumn<bool>("fullScan");
        QTest::addColumn<quint64>("expected");
        QTest::newRow("no full scan yet, partial") << false << qint64(0) << quint64(500) << false << quint64(2000);
        QTest::newRow("no full scan yet, full") << false << qint64(0) << quint64(500) << true << quint64(10000);
        QTest::newRow("no full scan yet, long") << false << qint64(0) << quint64(300000) << true << quint64(300000);
        QTest::newRow("60 s ago") << true << qint64(60000) << quint64(300000) << true << quint64(240000);
        QTest::newRow("400 s ago") << true << qint64(400000) << quint64(300000) << true << quint64(300000);
        QTest::newRow("in the future") << true << qint64(-50000) << quint64(300000) << true << quint64(300000);
        QTest::newRow("nearly due, full") << true << qint64(295000) << quint64(300000) << true << quint64(10000);
        QTest::newRow("nearly due, partial") << true << qint64(299000) << quint64(300000) << false << quint64(2000);
        QTest::newRow("exactly now") << true << qint64(0) << quint64(300000) << false << quint64(300000);
    }

    void nextScanIntervalTable()
    {
        QFETCH(bool, hasLastScan);
        QFETCH(qint64, agoMs);
        QFETCH(quint64, interval);
        QFETCH(bool, fullScan);
        // An invalid date means that there was no full scan yet. A negative agoMs puts the last
        // scan into the future.
        const QDateTime last
            = hasLastScan ? QDateTime::fromMSecsSinceEpoch(now() - agoMs, Qt::UTC) : QDateTime();
        QTEST(nextScanInterval(last, interval, fullScan), "expected");
    }

    // The trigger takes abs() of the smallest 64-bit integer. SQLite answers that with an overflow
    // error, so the scan finds new.txt but cannot store its row.
    void afterAnErrorTheJobReturnsIn30Seconds()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.folder("/docs"));
        QVERIFY(scannerTaskWrite(local("/docs/new.txt"), "n"));
        // Every row the scan stores fails.
        QVERIFY(execSql("CREATE TRIGGER t_fail BEFORE INSERT ON tbl_eventfs "
                        "BEGIN SELECT abs(-9223372036854775808); END"));
        CScannerTaskProbe task(spaceID());
        QVERIFY(m_Space->setFSNotifications({CPath("/docs")}));
        task.performHere();
        m_Clock->advance(2000);
        task.performHere();
        // The failed job comes back with its own type and a longer delay, and the buffer below
        // still holds its folder, so the retry knows where to look.
        QCOMPARE(m_Space->getCurrentScanJob(), CScanJob(CScanJob::ST_FSChange, 30000, false));
        QCOMPARE(scannerTaskTexts(task.getBufferedPaths()), QStringList{"/docs"});
        QCOMPARE(rows(), 0);
    }

    void afterARescanTheJobReturnsIn2Seconds()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.folder("/docs"));
        QVERIFY(scannerTaskWrite(local("/docs/new.txt"), "n"));
        CScannerTaskProbe task(spaceID());
        QVERIFY(m_Space->setFSNotifications({CPath("/docs")}));
        task.performHere();
        m_Clock->advance(2000);
        // A new notification while the scan lists the folder.
        CSpace *space = m_Space.data();
        // The number 3 depends on how often the task asks before and during the listing. If a
        // question is added or removed earlier in the run, this number and refuseAt in the abort
        // test must follow. The raw pointer stays valid because m_Space holds the Space until
        // cleanup.
        task.onQuestion = [space](int question) {
            if (question == 3)
                CSpaceTestAccess::data(*space).m_FSNotifications.add({CPath("/other")});
        };
        task.performHere();
        QCOMPARE(m_Space->getCurrentScanJob(), CScanJob(CScanJob::ST_FSChange, 2000, false));
        // The run gives up without storing anything. Its own folder stays buffered, while the new
        // one remains with the Space until the next run collects it.
        QCOMPARE(scannerTaskTexts(task.getBufferedPaths()), QStringList{"/docs"});
        QCOMPARE(rows(), 0);
        QVERIFY(m_Space->hasFSNotifications());
    }

    void afterAnAbortTheFoldersAreGone()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.folder("/docs"));
        QVERIFY(scannerTaskWrite(local("/docs/new.txt"), "n"));
        CScannerTaskProbe task(spaceID());
        QVERIFY(m_Space->setFSNotifications({CPath("/docs")}));
        task.performHere();
        m_Clock->advance(2000);
        // Refuses the question at which the rescan test adds its notification, so the scan is
        // stopped after it has begun.
        task.refuseAt = 3;
        task.performHere();
        // Unlike an error or a rescan, an abort keeps neither the folders nor a job to repeat
        // them.
        QVERIFY(task.getBufferedPaths().isEmpty());
        QVERIFY(m_Space->getCurrentScanJob().isNull());
        QVERIFY(m_Space->getNextScanJob().isNull());
        QCOMPARE(rows(), 0);
    }

    void initialScanActivatesAnImportedSpace()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Imported");
        options.phase = CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
        // Two options go in and only PF_Export may be left at the end: the activation has to clear
        // the one flag without wiping the other.
        options.phaseOptions = CSpace::PF_MoveFilesFromBackupInFS | CSpace::PF_Export;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        prepareSpace(space);
        // Takes back what prepareSpace has just set, so that the scan itself must mark the Space
        // as scanned.
        space->setInitialScanned(false);
        QVERIFY(scannerTaskWrite(space->getSpaceRoot().absolutePathAndName() + "/a.txt", "a"));
        CSpaceTestAccess::data(*space).m_CurrentScanJob = CScanJob(CScanJob::ST_Initial, 0, false);
        CTask *synchronizer = CSpaceTestAccess::task(*space, CTask::TaskSynchronizer);
        QVERIFY(synchronizer);
        // Any schedule found at the end must then come from this scan and not from setting up the
        // Space.
        synchronizer->unschedule();

        CScannerTaskProbe task(space->getSpaceID());
        m_Clock->advance(2000);
        // Time passes while the scan runs: 7 ms at every question but the first.
        CFakeClock *clock = m_Clock.get();
        task.onQuestion = [clock](int question) {
            if (question > 1)
                clock->advance(7);
        };
        const qint64 start = now();
        task.performHere();
        const int questions = task.questions;
        // Makes sure that questions were asked inside the scan, so the measured duration below is
        // not trivially zero.
        QVERIFY(questions > 3);
        QVERIFY(space->isInitialScanned());
        // With five questions the clock moves four times, so the scan ends at start + 28. The
        // duration is 21, because the measurement begins after the second question has already
        // added its 7 ms.
        QCOMPARE(space->getLastFullScanTime(), quint64(7 * (questions - 2)));
        QCOMPARE(space->getLastFullScanTimeStamp().toMSecsSinceEpoch(), start + 7 * (questions - 1));
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(space->getPhaseOptions(), QFlags<CSpace::PhaseOption>(CSpace::PF_Export));
        QCOMPARE(m_Fixture->db().count("tbl_eventfs", QStringLiteral("SpaceID = %1").arg(space->getSpaceID())), 1);
        // Checked only if this set-up lets the synchronizer run; otherwise no schedule can be
        // expected.
        if (space->isSynchronizerRunnable())
            QVERIFY(!synchronizer->getCurrentScheduleInfo().isNull());
    }

    void nextJob_data()
    {
        QTest::addColumn<bool>("periodic");
        QTest::addColumn<bool>("watcherError");
        QTest::addColumn<bool>("networkVolume");
        QTest::addColumn<bool>("notificationsAfter");
        QTest::addColumn<int>("type");
        // 0: none; -1: the automatic interval.
        QTest::addColumn<qint64>("delay");
        QTest::newRow("watched local volume") << false << false << false << false << int(CScanJob::ST_None)
                                              << qint64(0);
        QTest::newRow("watcher error") << false << true << false << false << int(CScanJob::ST_Interval)
                                       << qint64(-1);
        QTest::newRow("network volume") << false << false << true << false << int(CScanJob::ST_Interval)
                                        << qint64(-1);
        // The delay is the full interval set in nextJob: the scan has only just ended and the
        // clock stands still meanwhile, so nothing is subtracted.
        QTest::newRow("periodic") << true << false << false << false << int(CScanJob::ST_Interval)
                                  << qint64(600000);
        QTest::newRow("new notifications") << false << false << false << true << int(CScanJob::ST_FSChange)
                                           << qint64(2000);
        // Periodic mode takes precedence: the new notifications do not bring the next scan forward
        // to 2000 ms.
        QTest::newRow("notifications and periodic") << true << false << false << true << int(CScanJob::ST_Interval)
                                                    << qint64(600000);
    }

    void nextJob()
    {
        QFETCH(bool, periodic);
        QFETCH(bool, watcherError);
        QFETCH(bool, networkVolume);
        QFETCH(bool, notificationsAfter);
        QFETCH(int, type);
        QFETCH(qint64, delay);
        std::unique_ptr<CFakeVolumeSystem> volumes;
        if (networkVolume) {
            // Must be in place before the volume is looked up below, and lives until the test
            // ends, so the task runs under it as well.
            volumes.reset(new CFakeVolumeSystem);
            volumes->m_Magic = 0x6969; // NFS
            CSpaceTestAccess::data(*m_Space).m_VolumeInfo = QSharedPointer<const CFSVolumeInfo>::create(
                CFSVolumeInfo::getVolumeInfoByPath(m_Space->getSpaceRoot(), false));
            // Checks the set-up: if the volume were not taken for a network drive, the row would
            // only repeat the local case.
            QCOMPARE(int(m_Space->getVolumeInfo()->driveType()), int(CFSVolumeInfo::NetworkDrive));
        }
        if (periodic) {
            QVERIFY(m_Space->setScanMode(CSpace::SM_Periodic));
            QVERIFY(m_Space->setScanInterval(600000));
        }
        if (watcherError)
            QVERIFY(m_Space->setSpaceError(CSpace::E_MonitoringFailed, false));
        CScannerTaskProbe task(spaceID());
        if (notificationsAfter) {
            // Arrives once the scan has ended.
            CSpace *space = m_Space.data();
            // The last scan job is null until a scan has ended, so it serves as the signal. This
            // needs at least one question after that moment, but no particular question number.
            task.onQuestion = [space](int) {
                if (!space->getLastScanJob().isNull())
                    CSpaceTestAccess::data(*space).m_FSNotifications.add({CPath("/later")});
            };
        }
        m_Clock->advance(2000);
        setJob(CScanJob::ST_Manual);
        task.performHere();
        QVERIFY(!m_Space->getLastScanJob().isNull());
        const CScanJob next = m_Space->getCurrentScanJob();
        QCOMPARE(int(next.getType()), type);
        // The manual job was a full scan, hence the lower bound of 10000 ms here.
        if (delay == -1)
            QCOMPARE(next.getDelay(), qMax<quint64>(m_Space->getAutomaticScanInterval(), 10000));
        else
            QCOMPARE(next.getDelay(), quint64(delay));
        QVERIFY(!next.forceLocalChanges());
    }

    // API actions go first: the task only asks to run again.
    void queuedGuiEventsComeFirst()
    {
        QVERIFY(scannerTaskWrite(local("/new.txt"), "n"));
        CScannerTaskProbe task(spaceID());
        m_Clock->advance(2000);
        setJob(CScanJob::ST_Manual);
        const QSharedPointer<CGuiEventManager> queue = m_Space->getGuiEventManager();
        QList<CGuiEvent> action {
            CGuiEvent(spaceID(), EventTestUtil::guiEvent(CEventType::ET_CreateDirectory, "SCANNERTASKGROUP", 1))};
        QCOMPARE(queue->add(action).size(), 1);
        task.performHere();
        // The quiet time is already over, so the request to run again at once can only be due to
        // the queued action. The manual job stays in place for that next run.
        QCOMPARE(task.requests, QList<qint64>{-1});
        QCOMPARE(rows(), 0);
        QCOMPARE(m_Space->getCurrentScanJob().getType(), CScanJob::ST_Manual);

        // Events that only wait for a download do not hold the scan back.
        CEvent parked = queue->getNext();
        QCOMPARE(parked.m_Header.getEventID(), 1u);
        QVERIFY(queue->waitForDownload(parked, "SCANNERTASKBLOB", 3));
        // Checks the set-up: the event is still in the queue, but now only in the waiting state.
        QVERIFY(queue->hasNext(CGuiEventManager::PS_WaitingForDownload));
        QVERIFY(!queue->hasNext(CGuiEventManager::PS_Queued));
        task.performHere();
        QCOMPARE(rows(), 1);
    }

    void missingSpaceRootDropsTheFolders()
    {
        CSpaceTreeBuilder tree(m_Fixture->db(), spaceID(), m_Space->getSpaceRoot());
        QVERIFY(tree.folder("/docs"));
        CScannerTaskProbe task(spaceID());
        QVERIFY(m_Space->setFSNotifications({CPath("/docs")}));
        task.performHere();
        QCOMPARE(scannerTaskTexts(task.getBufferedPaths()), QStringList{"/docs"});
        QVERIFY(QDir(m_Root).removeRecursively());
        m_Clock->advance(2000);
        // Capturing starts after the collecting run, so the message must come from the run without
        // a root.
        CLogCapture log;
        task.performHere();
        QVERIFY(log.contains(QStringLiteral("space root does not exist:")));
        QVERIFY(task.getBufferedPaths().isEmpty());
        // No retry is requested either: the run ends with the folders dropped and nothing
        // scheduled by the task.
        QVERIFY(task.requests.isEmpty());
        QCOMPARE(rows(), 0);
    }

    void changesScheduleTheArchiver_data()
    {
        QTest::addColumn<bool>("change");
        QTest::newRow("changed") << true;
        QTest::newRow("unchanged") << false;
    }

    void changesScheduleTheArchiver()
    {
        QFETCH(bool, change);
        if (change)
            QVERIFY(scannerTaskWrite(local("/new.txt"), "n"));
        CTask *archiver = CSpaceTestAccess::task(*m_Space, CTask::TaskArchiver);
        QVERIFY(archiver);
        // Clears any schedule left from the set-up, so that one found at the end was made by this
        // run.
        archiver->unschedule();
        // A precondition for both rows: with an archiver that may not run, "unchanged" would pass
        // without proving anything.
        QVERIFY(m_Space->isArchiverRunnable());
        CScannerTaskProbe task(spaceID());
        m_Clock->advance(2000);
        setJob(CScanJob::ST_Manual);
        task.performHere();
        QCOMPARE(rows(), change ? 1 : 0);
        QCOMPARE(!archiver->getCurrentScheduleInfo().isNull(), change);
    }

    void notRunnableLeavesTheCoordinator()
    {
        CScannerTaskProbe task(spaceID());
        // A full disk stops the scanner, whereas the monitoring error used in other tests lets it
        // run.
        QVERIFY(m_Space->setSpaceError(CSpace::E_DiskFull, false));
        m_Clock->advance(2000);
        setJob(CScanJob::ST_Manual);
        task.performHere();
        // The task neither scans nor asks to be run again, and the job stays with the Space for a
        // later run.
        QVERIFY(task.requests.isEmpty());
        QCOMPARE(m_Space->getCurrentScanJob().getType(), CScanJob::ST_Manual);
        QVERIFY(m_Space->getSyncCoordinator());
    }
};

// The moc include below is needed because the Q_OBJECT class is defined in this source file and
// not in a header.
KM_TEST_MAIN(TestScannerTask)
#include "tst_scannertask.moc"
