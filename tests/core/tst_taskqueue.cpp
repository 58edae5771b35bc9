/*
 * These tests check the task queues one by one: which task comes out next, when a timed task is
 * due, and how idle threads are woken, named and ended. The ordering tests start no threads and
 * take tasks out on the test thread, mostly against a fake clock that they move by hand. The
 * others start real threads and often use an hour-long idle period, so that progress depends on a
 * wake-up and not on a timeout. The last two tests destroy a task while a queue thread is still
 * busy with it, and check the recorded order of events.
 */
#include <memory>
#include <vector>

#include <thread>

#include <QMutex>
#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <QtTest>

#include "core/AsapTaskQueue.h"
#include "core/ScheduleTaskQueue.h"
#include "core/Task.h"
#include "core/TaskManager.h"
#include "core/TaskQueue.h"
#include "kernel/Global.h"
#include "misc/Clock.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// An idle period no test waits out: a thread that was not woken would make
// its test fail on the deadline, never pass late.
const int kTaskQueueIdleMs = 3600000;

// A task whose thread can be held inside exitPerform(), and which records
// what happens to it in order; its members are those of the derived class,
// gone once its own destructor has run.
class CTaskQueueExitProbe : public CTask
{
public:
    // The semaphores, the event list and the mutex are borrowed and must outlive both the task and
    // the thread's last call to it.
    CTaskQueueExitProbe(QSemaphore &inExit, QSemaphore &leave, QStringList &events, QMutex &mutex)
        : CTask(TaskCleanupArchive, QStringLiteral("exitprobe"), QString(), -1)
        , m_Label(QStringLiteral("exitprobe"))
        , m_InExit(inExit)
        , m_Leave(leave)
        , m_Events(events)
        , m_EventsMutex(mutex)
    {
    }
    // Runs before the members are destroyed, so record() can still be used here.
    ~CTaskQueueExitProbe() override { record(QStringLiteral("destroyed")); }

    void performTask() override
    {
        if (destroyInPerform) {
            record(QStringLiteral("destroys itself"));
            // The object is gone once the deleter returns, so this has to be the last statement,
            // and the event is recorded before it.
            CTaskDeleter()(this);
        }
    }
    // Holds the thread inside the call: it first reports its arrival, then blocks until the test
    // lets it go. Only then does the base class end the perform, and the record afterwards shows
    // that the derived object still exists.
    void exitPerform() override
    {
        m_InExit.release();
        m_Leave.acquire();
        CTask::exitPerform();
        // The derived object's own member, read last.
        record(m_Label + QStringLiteral(" left exitPerform"));
    }

    // Read by the queue thread without a lock, so it must be set before the task is scheduled.
    bool destroyInPerform = false;

private:
    // Called from the queue thread and from whichever thread destroys the task, hence the mutex.
    void record(const QString &event)
    {
        QMutexLocker locker(&m_EventsMutex);
        m_Events << event;
    }

    const QString m_Label;
    QSemaphore &m_InExit;
    QSemaphore &m_Leave;
    QStringList &m_Events;
    QMutex &m_EventsMutex;
};

} // namespace

class TestTaskQueue : public QObject
{
    Q_OBJECT

private slots:
    // stoppingHandsOutNothing() and runningAgainWakesIdleThreads() change the application state,
    // which is static. Resetting on both sides keeps a test that fails halfway from affecting the
    // next one.
    void init() { resetTaskGates(); }
    void cleanup() { resetTaskGates(); }

    // kind only selects the class in the switch of defaults(); type and info are the values
    // expected from that class. The type is stored as int, so the result is cast before it is
    // compared.
    void defaults_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("info");
        QTest::newRow("asap") << 0 << int(CTaskQueue::TypeAsap) << "ASAP";
        QTest::newRow("timed") << 1 << int(CTaskQueue::TypeSchedule) << "SCHED";
        QTest::newRow("scan") << 2 << int(CTaskQueue::TypeScanAsap) << "SCANA";
        QTest::newRow("offline") << 3 << int(CTaskQueue::TypeOfflineAvailableAsap) << "OFAVA";
    }

    void defaults()
    {
        QFETCH(int, kind);
        std::unique_ptr<CTaskQueue> queue;
        switch (kind) {
        case 0:
            queue.reset(new CAsapTaskQueue());
            break;
        case 1:
            queue.reset(new CScheduleTaskQueue());
            break;
        case 2:
            queue.reset(new CScanAsapTaskQueue());
            break;
        default:
            queue.reset(new COfflineAvailableAsapTaskQueue());
            break;
        }
        QTEST(int(queue->getType()), "type");
        QTEST(queue->getInfo(), "info");
        QCOMPARE(queue->threadCount(), 0);
        // The idle period that applies when none is given, in milliseconds.
        QCOMPARE(queue->getIdleSleepMs(), 1000);
        QVERIFY(queue->isEmpty());
    }

    void frontInsertion()
    {
        CScopedTaskManager manager;
        CProbeTask a(CTask::TaskCleanupArchive, "a");
        CProbeTask b(CTask::TaskCleanupArchive, "b");
        CProbeTask c(CTask::TaskCleanupArchive, "c");
        a.scheduleAsap(false);
        b.scheduleAsap(false);
        // The true puts the task at the front, so c leaves before a and b, which keep the order in
        // which they were scheduled.
        c.scheduleAsap(true);
        CTaskQueue *q = manager->asapQ();
        QCOMPARE(q->taskCount(), 3);
        QCOMPARE(takeNext(q), static_cast<CTask *>(&c));
        QCOMPARE(takeNext(q), static_cast<CTask *>(&a));
        QCOMPARE(takeNext(q), static_cast<CTask *>(&b));
        QCOMPARE(takeNext(q), nullptr);
    }

    // A task can be in one queue at a time. addTask() on another queue reports an assert and
    // changes neither queue, so the task remains where it was.
    void addingQueuedTaskIsRefused()
    {
        CScopedTaskManager manager;
        CProbeTask a;
        a.scheduleAsap(false);
        CLogCapture capture;
        manager->offlineAvailableAsapQ()->addTask(&a, false);
        manager->terminQ()->addTask(&a, false);
        QCOMPARE(capture.withTag("[Assert]").size(), 2);
        QVERIFY(capture.withTag("[Assert]").first().text.contains("\"!task->m_MyQueue\""));
        QCOMPARE(manager->offlineAvailableAsapQ()->taskCount(), 0);
        QCOMPARE(manager->terminQ()->taskCount(), 0);
        QCOMPARE(manager->asapQ()->taskCount(), 1);
    }

    void timedOrder()
    {
        // The clock must be faked before anything is scheduled, because due times are counted from
        // its current time.
        CFakeClock clock;
        CScopedTaskManager manager;
        CProbeTask first(CTask::TaskCleanupArchive, "first");
        CProbeTask second(CTask::TaskCleanupArchive, "second");
        CProbeTask later(CTask::TaskCleanupArchive, "later");
        CProbeTask earliest(CTask::TaskCleanupArchive, "earliest");
        // Queued in the order 3000, 1000, 1000, 500 but expected as 500, 1000, 1000, 3000. The two
        // equal times come out in the order in which they were scheduled.
        later.schedule(3000);
        first.schedule(1000);
        second.schedule(1000);
        earliest.schedule(500);
        CTaskQueue *q = manager->terminQ();
        QCOMPARE(q->taskCount(), 4);

        QCOMPARE(takeNext(q), nullptr);
        // At 499 nothing is due; one millisecond later, at exactly 500, the task is handed out.
        clock.advance(499);
        QCOMPARE(takeNext(q), nullptr);
        clock.advance(1);
        QCOMPARE(takeNext(q), static_cast<CTask *>(&earliest));
        QCOMPARE(takeNext(q), nullptr);
        // Now at 1000, where both tasks with that time are due at once.
        clock.advance(500);
        QCOMPARE(takeNext(q), static_cast<CTask *>(&first));
        QCOMPARE(takeNext(q), static_cast<CTask *>(&second));
        // Not due yet, and nothing behind it either.
        QCOMPARE(takeNext(q), nullptr);
        QCOMPARE(q->taskCount(), 1);
        clock.advance(2000);
        QCOMPARE(takeNext(q), static_cast<CTask *>(&later));
        QVERIFY(q->isEmpty());
    }

    void rescheduledLaterIsNotHandedOutEarly()
    {
        CFakeClock clock;
        CScopedTaskManager manager;
        CProbeTask task;
        task.schedule(100);
        clock.advance(100);
        task.unschedule();
        // The clock stands at 100, so the new due time is 5100. The queue must not keep the old
        // due time of 100, which has just been reached and would hand the task out at once.
        task.schedule(5000);
        QCOMPARE(takeNext(manager->terminQ()), nullptr);
        clock.advance(5000);
        QCOMPARE(takeNext(manager->terminQ()), static_cast<CTask *>(&task));
    }

    // Covers a task that is in no queue and one that is in the other queue. Neither removal may
    // report anything, and the second must not take the task out of the queue that really holds
    // it.
    void removingAbsentTaskChangesNothing()
    {
        CScopedTaskManager manager;
        CProbeTask queued(CTask::TaskCleanupArchive, "queued");
        CProbeTask absent(CTask::TaskCleanupArchive, "absent");
        CProbeTask elsewhere(CTask::TaskCleanupArchive, "elsewhere");
        queued.scheduleAsap(false);
        elsewhere.schedule(1000);
        CLogCapture capture;
        manager->asapQ()->removeTask(&absent);
        manager->asapQ()->removeTask(&elsewhere);
        manager->terminQ()->removeTask(&absent);
        manager->terminQ()->removeTask(&queued);
        QVERIFY(capture.entries().isEmpty());
        QCOMPARE(manager->asapQ()->taskCount(), 1);
        QCOMPARE(manager->terminQ()->taskCount(), 1);
    }

    void stoppingHandsOutNothing_data()
    {
        QTest::addColumn<int>("state");
        QTest::newRow("stopping") << int(CTask::AppStateStopping);
        QTest::newRow("stopped") << int(CTask::AppStateStopped);
    }

    void stoppingHandsOutNothing()
    {
        QFETCH(int, state);
        CFakeClock clock;
        CScopedTaskManager manager;
        CProbeTask asap(CTask::TaskCleanupArchive, "asap");
        CProbeTask timed(CTask::TaskCleanupArchive, "timed");
        asap.scheduleAsap(false);
        timed.schedule(10);
        // Makes the timed task due, so that an empty result below can only come from the
        // application state and not from the time.
        clock.advance(10);
        CTask::setApplicationState(CTask::ApplicationState(state));
        QCOMPARE(manager->asapQ()->nextTask(), nullptr);
        QCOMPARE(manager->terminQ()->nextTask(), nullptr);
        // The tasks are held back, not dropped: both are still queued and come out once the state
        // is running again.
        QCOMPARE(manager->asapQ()->taskCount(), 1);
        QCOMPARE(manager->terminQ()->taskCount(), 1);
        CTask::setApplicationState(CTask::AppStateRunning);
        QCOMPARE(takeNext(manager->asapQ()), static_cast<CTask *>(&asap));
        QCOMPARE(takeNext(manager->terminQ()), static_cast<CTask *>(&timed));
    }

    void unscheduledWhileBeingTakenIsSkipped()
    {
        CScopedTaskManager manager;
        CProbeTask a(CTask::TaskCleanupArchive, "a");
        CProbeTask b(CTask::TaskCleanupArchive, "b");
        a.scheduleAsap(false);
        b.scheduleAsap(false);

        // Hold a's lock so that the taker has read it but waits for the lock.
        a.lockTask();
        std::atomic<CTask *> taken {nullptr};
        QThread *taker = QThread::create([&] {
            // nextTask() returns the task with its lock held, so the caller has to unlock it.
            CTask *task = manager->asapQ()->nextTask();
            if (task)
                task->unlockTask();
            taken.store(task);
        });
        taker->start();
        // Gives the taker time to read a and block on its lock. If it is slower than that, it
        // finds only b and the test still passes, but without touching the case it is meant for.
        QThread::msleep(50);
        a.unschedule();
        a.unlockTask();
        QVERIFY(taker->wait(60000));
        delete taker;
        // After getting the lock the taker must look again, see that a is no longer scheduled and
        // move on to b, instead of returning a or nothing.
        QCOMPARE(taken.load(), static_cast<CTask *>(&b));
        QVERIFY(manager->asapQ()->isEmpty());
        QVERIFY(a.getCurrentScheduleInfo().isNull());
    }

    void threadsAreNamedAndCarryTheTaskName()
    {
        // Tasks outlive the manager, whose threads perform them.
        std::vector<std::unique_ptr<CTask>> tasks;
        std::atomic<int> arrived {0};
        std::atomic<bool> release {false};
        QMutex mutex;
        QSet<QString> threadNames;
        // Mismatches are collected here and checked at the end on the test thread, because a
        // failing QVERIFY in the lambda would only leave the lambda.
        QStringList infoMismatches;
        const auto meet = [&](CTask *self) {
            {
                // The inner block releases the mutex before the wait below. Held longer, it would
                // stop the other threads from arriving.
                QMutexLocker locker(&mutex);
                threadNames << QThread::currentThread()->objectName();
                if (getCurrentThreadInfo().toString() != self->getTaskName())
                    infoMismatches << self->getTaskName();
            }
            ++arrived;
            // Every thread must be busy at once: only then have all ten met.
            waitUntil([&] { return release.load(); });
        };
        // 4 ASAP tasks and 2 each of the timed, scan and offline kinds, one for each of the ten
        // threads. As each thread is held by its task, none can take a second one.
        for (int i = 0; i < 4; ++i) {
            auto *t = new CProbeTask(CTask::TaskCleanupArchive, QStringLiteral("asap%1").arg(i));
            t->onPerform = meet;
            tasks.emplace_back(t);
        }
        for (int i = 0; i < 2; ++i) {
            auto *timed
                = new CProbeTask(CTask::TaskDiskFreeSpaceCheck, QStringLiteral("timed%1").arg(i));
            timed->onPerform = meet;
            tasks.emplace_back(timed);
            auto *scan = new CProbeScanTask(10 + i);
            scan->onPerform = meet;
            tasks.emplace_back(scan);
            auto *offline = new CProbeOfflineTask(20 + i);
            offline->onPerform = meet;
            tasks.emplace_back(offline);
        }

        CScopedTaskManager manager;
        manager->initialize();
        QCOMPARE(manager->taskThreadCount(), 10);
        for (auto &task : tasks) {
            // The vector holds plain CTask pointers, so the name prefix tells which tasks need a
            // delay to reach the timed queue.
            if (task->getTaskName().startsWith("timed"))
                task->schedule(1);
            else
                task->scheduleAsap(false);
        }
        QVERIFY(waitUntil([&] { return arrived.load() == 10; }));
        QCOMPARE(manager->asapQ()->threadIdleCount(), 0);
        QCOMPARE(manager->terminQ()->threadIdleCount(), 0);
        QCOMPARE(manager.get()->getRunningTaskTypes({}).size(), 10);
        release.store(true);
        QVERIFY(waitUntil([&] { return manager.get()->getRunningTaskTypes({}).isEmpty(); }));
        // Waited for separately, since a thread may still have to be counted as idle again after
        // its task has left the register.
        QVERIFY(waitUntil([&] { return manager->asapQ()->threadIdleCount() == 4; }));

        // Each name is the queue's info text followed by the index of the thread, counted from 0
        // in each queue. All performs are over by now, so the set is read without the mutex.
        QCOMPARE(threadNames,
            QSet<QString>({"ASAP0", "ASAP1", "ASAP2", "ASAP3", "SCHED0", "SCHED1", "SCANA0",
                "SCANA1", "OFAVA0", "OFAVA1"}));
        QVERIFY2(infoMismatches.isEmpty(), qPrintable(infoMismatches.join(", ")));
        for (auto &task : tasks)
            QCOMPARE(static_cast<CTask *>(task.get())->isInPerform(), false);
    }

    // With an hour-long idle period a thread that was not woken would miss
    // every deadline below by far, however loaded the machine.
    void queuedAsapTaskWakesAnIdleThread()
    {
        CScopedTaskManager manager(true, 100, kTaskQueueIdleMs);
        manager->initialize();
        QVERIFY(waitUntilAllThreadsWait(manager.get()));
        // Declared after the manager and so destroyed before it. The wait for four waiting threads
        // at the end therefore also ensures that none is still inside the task.
        CProbeTask task;
        task.scheduleAsap(false);
        QVERIFY(waitUntil([&] { return task.performs.load() == 1; }));
        // The thread that took it goes back to waiting.
        QVERIFY(waitUntil([&] { return manager->asapQ()->waitingThreadCount() == 4; }));
    }

    void dueTimedTaskWakesAnIdleThread_data()
    {
        QTest::addColumn<qint64>("earlierMs");
        QTest::newRow("alone") << qint64(0);
        // The threads wait for the task due in 20 min; the new one is earlier.
        QTest::newRow("before a later task") << qint64(20 * 60000);
    }

    void dueTimedTaskWakesAnIdleThread()
    {
        QFETCH(qint64, earlierMs);
        CScopedTaskManager manager(true, 100, kTaskQueueIdleMs);
        manager->initialize();
        CProbeTask later(CTask::TaskCleanupArchive, "later");
        if (earlierMs > 0)
            later.schedule(quint64(earlierMs));
        // Only when all threads sleep does the new task depend on a wake-up. In the second row
        // they sleep with a task due in 1,200,000 ms and must shorten that to 200 ms.
        QVERIFY(waitUntilAllThreadsWait(manager.get()));
        std::atomic<qint64> startedAt {0};
        CProbeTask task;
        task.onPerform = [&](CProbeTask *) {
            startedAt.store(CClock::instance()->currentMSecsSinceEpoch());
        };
        task.schedule(200);
        // Read straight after scheduling, while the task is still waiting for its time and the
        // schedule info is there.
        const qint64 due = qint64(task.getCurrentScheduleInfo().getExecTime());
        // The thread still calls the task's virtual functions after the
        // perform: the task may go only once it has left its perform.
        QVERIFY(waitUntil([&] { return task.performs.load() == 1 && !task.isInPerform(); }));
        // The wake-up must not start the task early: the thread has to wait out the remaining
        // time.
        QVERIFY(startedAt.load() >= due);
        QCOMPARE(later.performs.load(), 0);
    }

    void runningAgainWakesIdleThreads()
    {
        CScopedTaskManager manager(true, 100, kTaskQueueIdleMs);
        CProbeTask task;
        task.scheduleAsap(false);
        // The threads start while nothing may be handed out, find nothing
        // and wait their period.
        CTask::setApplicationState(CTask::AppStateStopping);
        // The threads are started directly on the queue because initialize() starts none while the
        // state is stopping.
        manager->asapQ()->startThreads(QThread::InheritPriority);
        QVERIFY(waitUntil([&] { return manager->asapQ()->waitingThreadCount() == 4; }));
        QCOMPARE(task.performs.load(), 0);
        // No task is added after the threads fall asleep, so the change of state alone has to wake
        // them.
        CTask::setApplicationState(CTask::AppStateRunning);
        QVERIFY(waitUntil([&] { return task.performs.load() == 1 && !task.isInPerform(); }));
    }

    void exitThreadsEndsIdleThreadsSoon_data()
    {
        QTest::addColumn<int>("idleSleepMs");
        QTest::newRow("short idle period") << 2;
        QTest::newRow("hour-long idle period") << kTaskQueueIdleMs;
    }

    void exitThreadsEndsIdleThreadsSoon()
    {
        QFETCH(int, idleSleepMs);
        CScopedTaskManager manager(true, 100, idleSleepMs);
        manager->initialize();
        CTaskQueue *q = manager->asapQ();
        QCOMPARE(q->threadCount(), 4);
        // Idle means not performing a task, so all four count from the start, whether or not they
        // have begun to wait.
        QCOMPARE(q->threadIdleCount(), 4);
        // Checked only for the long period. With 2 ms the threads keep waking up, and all four
        // might not be seen waiting at the same moment.
        if (idleSleepMs > 1000)
            QVERIFY(waitUntil([&] { return q->waitingThreadCount() == 4; }));
        // This only asks the threads to end. The check that follows keeps processing events while
        // it waits, so signals that come through this thread's event loop can arrive.
        q->exitThreads();
        // Finished threads leave the queue from their finished signal; a
        // thread left to sleep out its idle period would take an hour.
        QTRY_COMPARE_WITH_TIMEOUT(q->threadCount(), 0, 60000);
        QCOMPARE(q->runningThreadCount(), 0);
        QCOMPARE(q->threadIdleCount(), 0);
    }

    void idleBookkeepingRejectsStrangers()
    {
        CAsapTaskQueue queue;
        CLogCapture capture;
        queue.enterPerform(nullptr);
        queue.exitPerform(nullptr);
        queue.cleanupThread(nullptr);
        // A new queue already reports 4 idle threads although none has been started, and the three
        // refused calls must not shift that number.
        QCOMPARE(queue.threadIdleCount(), 4);
        const auto reports = capture.withTag("[Assert]");
        QCOMPARE(reports.size(), 3);
        QVERIFY(reports.at(0).text.startsWith("ASSERT: \"thread\""));
        QVERIFY(reports.at(2).text.startsWith("ASSERT: \"t\""));
    }

    // The owner destroys the task while its thread is still inside
    // exitPerform(): the destruction waits until the thread has left it, so
    // the thread's last calls reach a whole task.
    void taskDestroyedWhileItsThreadIsInExitPerform()
    {
        CScopedTaskManager manager;
        manager->initialize();
        QSemaphore inExit;
        QSemaphore leave;
        QSemaphore deleterWaits;
        QStringList events;
        QMutex mutex;
        // The hook refers to a local semaphore, so it is cleared again below, before that
        // semaphore goes out of scope.
        CTask::setRetireWaitHookForTesting([&] { deleterWaits.release(); });
        auto *task = new CTaskQueueExitProbe(inExit, leave, events, mutex);
        task->scheduleAsap(false);
        QVERIFY(inExit.tryAcquire(1, 60000));
        // A separate thread is needed because the deleter blocks until the perform is left. Called
        // here, it would wait for a release that only this thread can give.
        std::thread deleter([task] { CTaskDeleter()(task); });
        // The deleter has found the thread holding the task and waits.
        const bool waited = deleterWaits.tryAcquire(1, 60000);
        leave.release();
        deleter.join();
        CTask::setRetireWaitHookForTesting(nullptr);
        QVERIFY(waited);
        QMutexLocker locker(&mutex);
        // The order is the proof: the thread reads the task's own member first, and the destructor
        // runs after that.
        QCOMPARE(events, QStringList({QStringLiteral("exitprobe left exitPerform"), QStringLiteral("destroyed")}));
    }

    // A task destroyed by its own perform does not wait for itself, and its
    // thread calls nothing of it afterwards; the thread goes on working.
    void taskDestroyedByItsOwnPerform()
    {
        CScopedTaskManager manager;
        manager->initialize();
        QSemaphore inExit;
        QSemaphore leave;
        QStringList events;
        QMutex mutex;
        auto *task = new CTaskQueueExitProbe(inExit, leave, events, mutex);
        task->destroyInPerform = true;
        task->scheduleAsap(false);
        // The event list is also written by the queue thread, so each poll takes the mutex, and
        // gives it up again before the next one.
        QVERIFY(waitUntil([&] {
            QMutexLocker locker(&mutex);
            return events.contains(QStringLiteral("destroyed"));
        }, 60000));
        // A second task shows that the queue still performs work. It is destroyed before the
        // manager, so the test waits until it has left its perform.
        CProbeTask next;
        next.scheduleAsap(false);
        QVERIFY(waitUntil([&] { return next.performs.load() == 1 && !next.isInPerform(); }, 60000));
        QMutexLocker locker(&mutex);
        QCOMPARE(events, QStringList({QStringLiteral("destroys itself"), QStringLiteral("destroyed")}));
        // The probe's exitPerform() would have released this semaphore, so 0 means that the thread
        // did not call it on the destroyed task.
        QCOMPARE(inExit.available(), 0);
    }
};

KM_TEST_MAIN(TestTaskQueue)
#include "tst_taskqueue.moc"
