/*
 * Checks how a CTask gets into, moves between and leaves the queues of CTaskManager, and when it
 * may be scheduled or run. Most tests create a CScopedTaskManager, send requests through a probe
 * task, then compare its CScheduleInfo and the task counts of the queues. Requests merge by rank
 * instead of piling up, and those made during a perform are held back until it ends. Application
 * state and the start gate are static in CTask, so init and cleanup call resetTaskGates around
 * each test. Tests that compare times use CFakeClock, which makes the expected values exact.
 */
#include <QThread>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "core/ScheduleInfo.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceTask.h"
#include "core/Task.h"
#include "core/TaskManager.h"
#include "core/TaskQueue.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "sync/WorkingCacheManager.h"
#include "support/TestMain.h"

// Gives a space a known name without any other setup, so that a description test can look for that
// exact text. The name is read as Latin-1.
static QSharedPointer<CSpace> kmTaskScheduleNamedSpace(quint32 id, const char *name)
{
    QSharedPointer<CSpace> space(new CSpace(id));
    space->setOriginalNameForTesting(QString::fromLatin1(name));
    return space;
}


namespace {
// Means "no queue" in the data tables. It falls into the default branch of queueOfType and becomes
// nullptr, and typeOf turns a null queue back into None, so the value survives the round trip.
const int None = -1;

// Resolves the type against the current CTaskManager instance, so call it only once the test has
// its CScopedTaskManager. Data functions run without one, which is why their rows store type
// numbers and not queue pointers.
CTaskQueue *queueOfType(int type)
{
    CTaskManager *m = CTaskManager::instance();
    switch (type) {
    case CTaskQueue::TypeSchedule:
        return m->terminQ();
    case CTaskQueue::TypeAsap:
        return m->asapQ();
    case CTaskQueue::TypeScanAsap:
        return m->scanAsapQ();
    case CTaskQueue::TypeOfflineAvailableAsap:
        return m->offlineAvailableAsapQ();
    default:
        return nullptr;
    }
}

int typeOf(const CScheduleInfo &info)
{
    return info.getQueue() ? int(info.getQueue()->getType()) : None;
}

// Runs the thread's side of one perform on the calling thread.
void performNow(CTask *task)
{
    // The task lock covers only enterPerform. prepareTask and performTask run without it, and test
    // callbacks call scheduling methods on the same task from there.
    task->lockTask();
    const QSharedPointer<CTaskReference> reference = task->enterPerform();
    task->unlockTask();
    task->prepareTask();
    task->performTask();
    // The shared reference is kept in a local so that it can still be asked for the task after the
    // perform. m_Task is tested and used under m_Mutex, which stays held until this function
    // returns; if it is null, exitPerform is skipped.
    QMutexLocker locker(&reference->m_Mutex);
    if (reference->m_Task)
        reference->m_Task->exitPerform();
}
} // namespace

class TestTaskSchedule : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before every test function and again before each data row. Several tests
    // leave a changed application state behind, and applicationStateStartsRunning depends on a
    // fresh one.
    void init() { resetTaskGates(); }
    void cleanup() { resetTaskGates(); }

    void applicationStateStartsRunning()
    {
        QCOMPARE(CTask::getApplicationState(), CTask::AppStateRunning);
        QVERIFY(CTask::isApplicationRunning());
    }

    void applicationStateChangeIsLogged_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("line");
        // "old: 0" holds for both rows only because the state is reset between them. Without that,
        // the second row would start from 2. The texts also pin the numeric values of the states.
        QTest::newRow("stopping") << int(CTask::AppStateStopping) << "old: 0 new: 2";
        QTest::newRow("stopped") << int(CTask::AppStateStopped) << "old: 0 new: 3";
    }

    void applicationStateChangeIsLogged()
    {
        QFETCH(int, state);
        // The capture has to exist before the state changes, or the log line would be missed.
        CLogCapture capture;
        CTask::setApplicationState(CTask::ApplicationState(state));
        QCOMPARE(int(CTask::getApplicationState()), state);
        QVERIFY(!CTask::isApplicationRunning());
        const auto entries = capture.withTag("[Info]");
        QCOMPARE(entries.size(), 1);
        QTEST(entries.first().text, "line");
    }

    // Each row is a starting schedule, a request, the merged result and whether an assertion is
    // reported. The ranking is: no queue, then timed, then asap and scan asap as equals, then
    // offline available. A request of higher rank takes over, and between two timed ones the
    // earlier time wins.
    void mergeRules_data()
    {
        QTest::addColumn<int>("curQueue");
        QTest::addColumn<quint64>("curTime");
        QTest::addColumn<int>("reqQueue");
        QTest::addColumn<quint64>("reqTime");
        QTest::addColumn<int>("expQueue");
        QTest::addColumn<quint64>("expTime");
        QTest::addColumn<bool>("asserts");

        const int T = CTaskQueue::TypeSchedule, A = CTaskQueue::TypeAsap,
                  S = CTaskQueue::TypeScanAsap, O = CTaskQueue::TypeOfflineAvailableAsap;
        // The request time of 100 is earlier than 500, yet it is ignored because the request names
        // no queue.
        QTest::newRow("no queue changes nothing")
            << T << quint64(500) << None << quint64(100) << T << quint64(500) << false;
        QTest::newRow("null takes timed")
            << None << quint64(0) << T << quint64(700) << T << quint64(700) << false;
        QTest::newRow("null takes asap")
            << None << quint64(0) << A << quint64(0) << A << quint64(0) << false;
        // A time of 0 on the timed queue means due now, so the result moves to the asap queue.
        QTest::newRow("timed due at once becomes asap")
            << None << quint64(0) << T << quint64(0) << A << quint64(0) << false;
        QTest::newRow("earlier timed wins")
            << T << quint64(500) << T << quint64(100) << T << quint64(100) << false;
        QTest::newRow("later timed ignored")
            << T << quint64(100) << T << quint64(900) << T << quint64(100) << false;
        QTest::newRow("timed never displaces asap")
            << A << quint64(0) << T << quint64(100) << A << quint64(0) << false;
        QTest::newRow("asap replaces timed")
            << T << quint64(500) << A << quint64(0) << A << quint64(0) << false;
        QTest::newRow("scan asap replaces timed")
            << T << quint64(500) << S << quint64(0) << S << quint64(0) << false;
        // Asap and scan asap do not displace each other; whichever was there first stays. The next
        // row is the mirror case.
        QTest::newRow("asap keeps scan asap")
            << S << quint64(0) << A << quint64(0) << S << quint64(0) << false;
        QTest::newRow("scan asap keeps asap")
            << A << quint64(0) << S << quint64(0) << A << quint64(0) << false;
        QTest::newRow("offline replaces asap")
            << A << quint64(0) << O << quint64(0) << O << quint64(0) << false;
        // Queue and time merge separately here: the queue comes from the request, while the time
        // is the smaller of 500 and 800.
        QTest::newRow("offline replaces timed, earlier time")
            << T << quint64(500) << O << quint64(800) << O << quint64(500) << false;
        QTest::newRow("timed never displaces offline")
            << O << quint64(0) << T << quint64(100) << O << quint64(0) << false;
        QTest::newRow("asap never displaces offline")
            << O << quint64(0) << A << quint64(0) << O << quint64(0) << false;
        // The asap queue expects time 0. A value of 42 is reported by an assertion, then replaced
        // by 0, and the request still takes effect.
        QTest::newRow("asap with a time is taken as 0")
            << T << quint64(500) << A << quint64(42) << A << quint64(0) << true;
    }

    void mergeRules()
    {
        QFETCH(int, curQueue);
        QFETCH(quint64, curTime);
        QFETCH(int, reqQueue);
        QFETCH(quint64, reqTime);
        QFETCH(bool, asserts);
        CScopedTaskManager manager;
        CScheduleInfo info;
        // For None, info stays default constructed, which is the null schedule.
        if (curQueue != None)
            info = CScheduleInfo(queueOfType(curQueue), curTime);
        QCOMPARE(typeOf(info), curQueue);
        // Starts after the initial schedule is built, so only assertions from set() are counted.
        CLogCapture capture;
        info.set(queueOfType(reqQueue), reqTime);
        QTEST(typeOf(info), "expQueue");
        QTEST(info.getExecTime(), "expTime");
        const auto reports = capture.withTag("[Assert]");
        QCOMPARE(reports.size(), asserts ? 1 : 0);
        if (asserts)
            QVERIFY(reports.first().text.startsWith("ASSERT: \"(execTime == 0)\""));

        // Assignment merges the same way; copy construction copies.
        CScheduleInfo target(queueOfType(CTaskQueue::TypeAsap), 0);
        // The target already holds an asap schedule, so assigning a timed one leaves it unchanged.
        // Code that wants to replace a schedule cannot rely on plain assignment.
        target = CScheduleInfo(queueOfType(CTaskQueue::TypeSchedule), 100);
        QCOMPARE(typeOf(target), int(CTaskQueue::TypeAsap));
        const CScheduleInfo copy(CScheduleInfo(queueOfType(CTaskQueue::TypeSchedule), 100));
        QCOMPARE(typeOf(copy), int(CTaskQueue::TypeSchedule));
    }

    // Creation order matters: a and b share time 1000, so the tie goes to a because it was made
    // first and has the smaller unique ID. The ID with time 999 is created last but still sorts
    // first, which shows that time is compared before creation. Time 0 counts as null.
    void scheduleIdsOrderByTimeThenCreation()
    {
        const CScheduleID a(1000);
        const CScheduleID b(1000);
        const CScheduleID early(999);
        QVERIFY(a < b);
        QVERIFY(!(b < a));
        QVERIFY(early < a);
        QVERIFY(!a.isNull());
        QVERIFY(CScheduleID(0).isNull());
        QVERIFY(CScheduleID().isNull());
        QVERIFY(b.getUniqueID() > a.getUniqueID());
    }

    void timedSchedulesMerge()
    {
        CFakeClock clock;
        CScopedTaskManager manager;
        CProbeTask task;
        // The fake clock is not advanced in this test, so this one reading is valid for all the
        // comparisons below.
        const quint64 now = quint64(clock.currentMSecsSinceEpoch());

        task.schedule(0);
        QCOMPARE(task.getCurrentScheduleInfo().getQueue(), manager->asapQ());
        QCOMPARE(manager->asapQ()->taskCount(), 1);
        // The asap entry must go first, because it would outrank the timed requests that follow
        // and hide their merging.
        task.unschedule();
        QCOMPARE(manager->asapQ()->taskCount(), 0);
        QVERIFY(task.getCurrentScheduleInfo().isNull());

        // The due time goes from now + 5000 to now + 1000, and the later request for 9000 is
        // ignored. The count of 1 at the end shows that merging moves the single entry and does
        // not add more.
        task.schedule(5000);
        QCOMPARE(task.getCurrentScheduleInfo(), CScheduleInfo(manager->terminQ(), now + 5000));
        task.schedule(1000);
        QCOMPARE(task.getCurrentScheduleInfo(), CScheduleInfo(manager->terminQ(), now + 1000));
        task.schedule(9000);
        QCOMPARE(task.getCurrentScheduleInfo(), CScheduleInfo(manager->terminQ(), now + 1000));
        QCOMPARE(manager->terminQ()->taskCount(), 1);
    }

    void asapReplacesTimedAndStays_data()
    {
        QTest::addColumn<bool>("front");
        QTest::newRow("end") << false;
        QTest::newRow("front") << true;
    }

    void asapReplacesTimedAndStays()
    {
        QFETCH(bool, front);
        CFakeClock clock;
        CScopedTaskManager manager;
        // Tasks are declared after the manager, so they are destroyed before it.
        CProbeTask first(CTask::TaskCleanupArchive, "first");
        CProbeTask task(CTask::TaskCleanupArchive, "task");
        // Queued first so that the position of the other task can be seen: it comes out second for
        // "end" and first for "front".
        first.scheduleAsap(false);
        task.schedule(5000);
        QCOMPARE(manager->terminQ()->taskCount(), 1);

        task.scheduleAsap(front);
        QCOMPARE(manager->terminQ()->taskCount(), 0);
        QCOMPARE(manager->asapQ()->taskCount(), 2);
        // A timed request on a task already in the asap queue changes nothing, not even by adding
        // a second entry to the timed queue.
        task.schedule(60000);
        QCOMPARE(task.getCurrentScheduleInfo(), CScheduleInfo(manager->asapQ(), 0));
        QCOMPARE(manager->terminQ()->taskCount(), 0);

        // nextTask returns the task locked, so the caller has to unlock it before the test ends
        // and the task is destroyed.
        CTask *out = manager->asapQ()->nextTask();
        QCOMPARE(out, front ? static_cast<CTask *>(&task) : static_cast<CTask *>(&first));
        out->unlockTask();
    }

    void spaceTaskVariantsUseTheirQueues_data()
    {
        QTest::addColumn<bool>("scanner");
        QTest::newRow("scanner") << true;
        QTest::newRow("offline available") << false;
    }

    void spaceTaskVariantsUseTheirQueues()
    {
        QFETCH(bool, scanner);
        CFakeClock clock;
        CScopedTaskManager manager;
        // The casts give both branches of the conditional a common type.
        QScopedPointer<CTask> task(scanner ? static_cast<CTask *>(new CProbeScanTask(3))
                                           : static_cast<CTask *>(new CProbeOfflineTask(3)));
        // Only requests due at once go to the variant's own queue. With a delay, as with 2000
        // below, both variants use the shared timed queue.
        CTaskQueue *own = scanner ? manager->scanAsapQ() : manager->offlineAvailableAsapQ();
        task->schedule(0);
        QCOMPARE(task->getCurrentScheduleInfo().getQueue(), own);
        task->unschedule();
        task->scheduleAsap(true);
        QCOMPARE(task->getCurrentScheduleInfo().getQueue(), own);
        task->unschedule();
        task->schedule(2000);
        QCOMPARE(task->getCurrentScheduleInfo(),
            CScheduleInfo(manager->terminQ(), quint64(clock.currentMSecsSinceEpoch()) + 2000));
        QCOMPARE(manager->asapQ()->taskCount(), 0);
    }

    void requestsDuringPerformQueueAfterIt()
    {
        CScopedTaskManager manager;
        CProbeTask task;
        // The request made inside the callback is kept as the next schedule and reaches the asap
        // queue only when performNow calls exitPerform. That is why the count is 0 here and 1
        // afterwards.
        task.onPerform = [&](CProbeTask *self) {
            self->scheduleAsap(false);
            // Requests only collect while performing.
            QCOMPARE(manager->asapQ()->taskCount(), 0);
            QVERIFY(!self->getNextScheduleInfo().isNull());
        };
        performNow(&task);
        QCOMPARE(task.performs.load(), 1);
        QCOMPARE(manager->asapQ()->taskCount(), 1);
        QCOMPARE(task.getCurrentScheduleInfo(), CScheduleInfo(manager->asapQ(), 0));

        // Taken from the queue, the perform records the schedule it ran under.
        CTask *out = manager->asapQ()->nextTask();
        QCOMPARE(out, static_cast<CTask *>(&task));
        // performNow takes the task lock itself, so the lock from nextTask has to be released
        // first.
        out->unlockTask();
        // Without this, the second perform would request another run, and the checks for an empty
        // queue and a null current schedule would fail.
        task.onPerform = nullptr;
        performNow(&task);
        QCOMPARE(task.getLastScheduleInfo(), CScheduleInfo(manager->asapQ(), 0));
        QVERIFY(task.getCurrentScheduleInfo().isNull());
        QCOMPARE(manager->asapQ()->taskCount(), 0);
    }

    void requestsDuringPerformDroppedWhenThreadStops()
    {
        CScopedTaskManager manager;
        CProbeTask task;
        // The request is the same as in the previous test, where it ended up in the queue. Here
        // the thread is asked to stop before the perform ends, so the request is discarded.
        task.onPerform = [](CProbeTask *self) {
            self->scheduleAsap(false);
            QThread::currentThread()->requestInterruption();
        };
        // A separate thread receives the interruption request, so the one running the tests is not
        // marked. It must have finished before it is deleted.
        QThread *thread = QThread::create([&] { performNow(&task); });
        thread->start();
        QVERIFY(thread->wait(60000));
        delete thread;
        QCOMPARE(task.performs.load(), 1);
        QCOMPARE(manager->asapQ()->taskCount(), 0);
        QVERIFY(task.getCurrentScheduleInfo().isNull());
    }

    void stoppingIgnoresSchedulingAndRunning_data()
    {
        QTest::addColumn<int>("state");
        QTest::newRow("stopping") << int(CTask::AppStateStopping);
        QTest::newRow("stopped") << int(CTask::AppStateStopped);
    }

    void stoppingIgnoresSchedulingAndRunning()
    {
        QFETCH(int, state);
        CScopedTaskManager manager;
        CProbeTask task(CTask::TaskWipeOut, "wipe");
        CTask::setApplicationState(CTask::ApplicationState(state));
        // Created after the state change, because that change writes a log line of its own and the
        // final check expects no entries at all.
        CLogCapture capture;
        task.schedule(0);
        task.schedule(100);
        task.scheduleAsap(true);
        task.reschedule(false);
        // A ready-made schedule is refused in the same way as the simpler requests above, silently
        // and without an assertion.
        task.schedule(CScheduleInfo(manager->asapQ(), 0), false);
        QVERIFY(task.getCurrentScheduleInfo().isNull());
        QCOMPARE(manager->asapQ()->taskCount() + manager->terminQ()->taskCount(), 0);
        QVERIFY(!task.isSchedulable());
        QVERIFY(!task.isRunnable(false, false));
        QVERIFY(capture.entries().isEmpty());
    }

    // Kinds are the numeric values of CTask::Task, so renumbering that enum breaks the rows.
    // Before start, only 22 and 23 pass; after a wipe-out, 15 passes as well. The two results
    // differ in one row only: with the user disabled, kind 1 can still be queued but not run.
    void gates_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("mayStart");
        QTest::addColumn<bool>("wipedOut");
        QTest::addColumn<bool>("disabled");
        QTest::addColumn<bool>("schedulable");
        QTest::addColumn<bool>("runnable");

        QTest::newRow("archiver before start") << 1 << false << false << false << false << false;
        QTest::newRow("wipe-out before start") << 22 << false << false << false << true << true;
        QTest::newRow("space wipe-out before start")
            << 23 << false << false << false << true << true;
        QTest::newRow("poller before start") << 15 << false << false << false << false << false;
        QTest::newRow("archiver running") << 1 << true << false << false << true << true;
        QTest::newRow("archiver wiped out") << 1 << true << true << false << false << false;
        QTest::newRow("poller wiped out") << 15 << true << true << false << true << true;
        QTest::newRow("wipe-out wiped out") << 22 << true << true << false << true << true;
        QTest::newRow("space wipe-out wiped out") << 23 << true << true << false << true << true;
        QTest::newRow("archiver user disabled") << 1 << true << false << true << true << false;
        QTest::newRow("poller user disabled") << 15 << true << false << true << true << true;
    }

    void gates()
    {
        QFETCH(int, kind);
        QFETCH(bool, mayStart);
        QFETCH(bool, wipedOut);
        QFETCH(bool, disabled);
        QFETCH(bool, schedulable);
        CScopedTaskManager manager;
        CProbeTask task(CTask::Task(kind), "gated");
        CTask::setTasksMayStart(mayStart);
        CRegServer::instance()->setDeviceWipedOut(wipedOut);
        CRegServer::instance()->setUserDisabled(disabled);
        QCOMPARE(task.isSchedulable(), schedulable);
        QTEST(task.isRunnable(false, false), "runnable");
        // A task that is not schedulable is dropped at the request, so it never waits in the queue
        // for a gate to open.
        task.scheduleAsap(false);
        QCOMPARE(manager->asapQ()->taskCount(), schedulable ? 1 : 0);
    }

    // An unconfirmed reservation stops a task from running but not from being queued. Resetting it
    // through CWorkingCacheManager clears the flag on the task itself.
    void unconfirmedCacheReservationBlocksRunning()
    {
        CScopedTaskManager manager;
        CProbeTask task;
        task.setHasUnconfirmedCacheReservation(true);
        QVERIFY(!task.isRunnable(false, false));
        QVERIFY(task.isSchedulable());
        CWorkingCacheManager::instance()->resetUnconfirmedCacheReservation(&task);
        QVERIFY(!task.hasUnconfirmedCacheReservation());
        QVERIFY(task.isRunnable(false, false));
    }

    void expiry()
    {
        CFakeClock clock;
        CScopedTaskManager manager;
        CProbeTask task(CTask::TaskSynchronizer, "sync", 10000);
        // With the second argument true, isRunnable requires the task to be performing, so an idle
        // task fails. Other tests pass false there to ask about a task that has not started.
        QVERIFY(!task.isRunnable(true, true));
        QVERIFY(!task.hasExpired());

        // Enters the perform without running a body, so the task counts as performing while the
        // clock is moved by hand. Both enterPerform and exitPerform are called with the task lock
        // held.
        task.lockTask();
        task.enterPerform();
        task.unlockTask();
        QVERIFY(task.isRunnable(true, true));
        // The limit is inclusive: at exactly 10000 ms the task may still run, and at 10001 it has
        // expired.
        clock.advance(10000);
        QVERIFY(task.isRunnable(true, true));
        clock.advance(1);
        QVERIFY(task.hasExpired());
        QVERIFY(!task.isRunnable(true, true));
        // Expiry blocks running only when both arguments are true; with either one false, the
        // expired task still passes.
        QVERIFY(task.isRunnable(false, true));
        QVERIFY(task.isRunnable(true, false));
        task.lockTask();
        task.exitPerform();
        task.unlockTask();
        // Ending the perform clears the expiry although the clock has not moved back, so expiry
        // applies to a perform in progress and not to the task as such.
        QVERIFY(!task.hasExpired());
        QVERIFY(!task.isRunnable(false, true));
    }

    void names()
    {
        CProbeTask unnamed(CTask::TaskCleanupArchive, QString());
        QCOMPARE(unnamed.getTaskName(), QStringLiteral("Task???"));

        CLogCapture capture;
        // An empty name is reported by an assertion but does not stop the program, and the
        // placeholder name stays in place.
        unnamed.setTaskName(QString());
        QCOMPARE(unnamed.getTaskName(), QStringLiteral("Task???"));
        const auto reports = capture.withTag("[Assert]");
        QCOMPARE(reports.size(), 1);
        QVERIFY(reports.first().text.startsWith("ASSERT: \"!taskName.isEmpty()\""));
        unnamed.setTaskName("Renamed");
        QCOMPARE(unnamed.getTaskName(), QStringLiteral("Renamed"));

        // A space task adds a dash and its space ID to the given name, so 17 gives
        // "CArchiverTask-17".
        CProbeSpaceTask archiver(CTask::TaskArchiver, 17, "CArchiverTask");
        QCOMPARE(archiver.getTaskName(), QStringLiteral("CArchiverTask-17"));
        QCOMPARE(archiver.getSpaceID(), 17u);
    }

    void descriptionListsAndSpaceLookup()
    {
        CScopedTaskManager manager;
        // Only space 17 is registered, which leaves the task for space 18 without a match.
        CSpaceManager::instance()->addSpaceForTesting(
            kmTaskScheduleNamedSpace(17, "Reports"));
        CProbeSpaceTask archiver(CTask::TaskArchiver, 17, "CArchiverTask");
        CProbeSpaceTask orphan(CTask::TaskArchiver, 18, "CArchiverTask");
        const CTask::TaskDescriptionFields all
            = CTask::FieldTaskName | CTask::FieldDescription | CTask::FieldSpace;
        // The space field is still empty although the space is already registered, because the
        // task picks up the name only when it performs.
        QCOMPARE(archiver.getTaskDescriptionList(all),
            QStringList({"CArchiverTask-17", "Probing", QString()}));

        performNow(&archiver);
        performNow(&orphan);
        // Removed after the performs and before the next descriptions are read. "Reports" still
        // appears, so the task keeps the name it found and does not look it up again.
        CSpaceManager::instance()->removeDeletedSpace(17);
        QCOMPARE(archiver.spaceSeen, QStringLiteral("Reports"));
        QCOMPARE(orphan.spaceSeen, QString());
        QCOMPARE(archiver.getTaskDescriptionList(all),
            QStringList({"CArchiverTask-17", "Probing", "Reports"}));
        QCOMPARE(archiver.getTaskDescriptionList(CTask::FieldSpace), QStringList({"Reports"}));
        QCOMPARE(archiver.getTaskDescriptionList(CTask::FieldTaskName | CTask::FieldDescription),
            QStringList({"CArchiverTask-17", "Probing"}));
        // A space that was not found yields one empty string, not a shorter list, so the entries
        // still match the requested fields.
        QCOMPARE(orphan.getTaskDescriptionList(CTask::FieldSpace), QStringList({QString()}));
    }

    void toggleAndUnscheduleAll()
    {
        CScopedTaskManager manager;
        CProbeTask plain(CTask::TaskCleanupArchive, "plain");
        CProbeTask multiLog(CTask::TaskMultiGetLog, "multi");
        CProbeSpaceTask spaceTask(CTask::TaskArchiver, 4, "CArchiverTask");
        CProbeTask blocked(CTask::TaskDiskFreeSpaceCheck, "blocked");
        blocked.setHasUnconfirmedCacheReservation(true);
        // Gives the blocked task a timed schedule, to show that toggling removes it and does not
        // turn it into an asap one. The other tasks start unscheduled, and only the plain one gets
        // queued.
        blocked.schedule(5000);

        CTask::toggleAllTasks();
        QCOMPARE(plain.getCurrentScheduleInfo().getQueue(), manager->asapQ());
        QVERIFY(multiLog.getCurrentScheduleInfo().isNull());
        QVERIFY(spaceTask.getCurrentScheduleInfo().isNull());
        QVERIFY(blocked.getCurrentScheduleInfo().isNull());
        QCOMPARE(manager->terminQ()->taskCount(), 0);

        // Fills both queues before clearing: the asap queue holds plain and spaceTask, the timed
        // queue holds multiLog.
        spaceTask.scheduleAsap(false);
        multiLog.schedule(3000);
        CTask::unscheduleAllTasks();
        QCOMPARE(manager->asapQ()->taskCount(), 0);
        QCOMPARE(manager->terminQ()->taskCount(), 0);
        QVERIFY(plain.getCurrentScheduleInfo().isNull());
    }

    void destroyedTaskLeavesItsQueue()
    {
        CScopedTaskManager manager;
        CProbeTask stays(CTask::TaskCleanupArchive, "stays");
        {
            // Queued ahead of the other task and destroyed while still waiting. If its entry
            // stayed behind, the count would remain 2 and nextTask would return a dangling
            // pointer.
            CProbeTask goes(CTask::TaskCleanupArchive, "goes");
            goes.scheduleAsap(false);
            stays.scheduleAsap(false);
            QCOMPARE(manager->asapQ()->taskCount(), 2);
        }
        QCOMPARE(manager->asapQ()->taskCount(), 1);
        CTask *out = manager->asapQ()->nextTask();
        QCOMPARE(out, static_cast<CTask *>(&stays));
        out->unlockTask();
    }
};

// The moc include after this is needed because the Q_OBJECT class is defined in a .cpp file;
// without it, the meta-object code for the slots would be missing at link time.
KM_TEST_MAIN(TestTaskSchedule)
#include "tst_taskschedule.moc"

