/*
 * Checks that a coordinator lets one task at a time work and gives the waiting tasks their turn in
 * the order they asked. A refused task joins the waiting list; an unlock schedules the first one
 * again and keeps the lock reserved until that task asks once more or leaves the list. Most tests
 * never initialize the task manager, so scheduled tasks stay in its queues, where takeNext() and
 * taskCount() show who got the turn. The last two tests use real threads to check order, exclusion
 * and freedom from deadlock.
 */
#include <memory>
#include <vector>

#include <QThread>
#include <QtTest>

#include "core/Task.h"
#include "core/TaskCoordinator.h"
#include "core/TaskManager.h"
#include "core/TaskQueue.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {
// Turns tasks of different classes into one list of base pointers for QCOMPARE. The parentheses of
// the call also keep the commas between the tasks from splitting the macro's arguments.
QList<CTask *> list(std::initializer_list<CTask *> tasks)
{
    return QList<CTask *>(tasks);
}
} // namespace

class TestTaskCoordinator : public QObject
{
    Q_OBJECT

private slots:
    void init() { resetTaskGates(); }
    void cleanup() { resetTaskGates(); }

    // Follows four tasks through the coordinator. Scanner, synchronizer and offline task belong to
    // three different queues of the manager, yet their turns follow the single waiting list.
    void turnsGoFirstInFirstOut()
    {
        CScopedTaskManager manager;
        CTaskCoordinator c;
        CProbeSpaceTask archiver(CTask::TaskArchiver, 5, "CArchiverTask");
        CProbeScanTask scanner(5);
        CProbeSpaceTask synchronizer(CTask::TaskSynchronizer, 5, "CSynchronizerTask");
        CProbeOfflineTask offline(5);
        CProbeScanTask otherScan(6);
        CProbeSpaceTask otherAsap(CTask::TaskDownloader, 6, "CDownloaderTask");
        // These two tasks are queued before any turn is handed over. Taking the scanner and later
        // the synchronizer first therefore proves that a turn goes to the front of its queue and
        // not to the end.
        otherScan.scheduleAsap(false);
        otherAsap.scheduleAsap(false);

        QVERIFY(c.lockCoordinator(&archiver));
        QVERIFY(c.holdsLock(&archiver));
        QVERIFY(!c.lockCoordinator(&scanner));
        QVERIFY(!c.lockCoordinator(&synchronizer));
        QCOMPARE(c.waitingTasks(), list({&scanner, &synchronizer}));
        QCOMPARE(scanner.getCoordinator(), &c);

        // The archiver's turn ends: the scanner goes to the front of its queue.
        c.unlockCoordinator(&archiver);
        QVERIFY(!c.isLocked());
        QCOMPARE(c.waitingTasks(), list({&scanner, &synchronizer}));
        QCOMPARE(takeNext(manager->scanAsapQ()), static_cast<CTask *>(&scanner));

        // Free but reserved for the scanner: others queue up behind.
        QVERIFY(!c.lockCoordinator(&offline));
        QCOMPARE(c.waitingTasks(), list({&scanner, &synchronizer, &offline}));
        // Only the task at the head of the list can take the reserved lock. Taking it removes the
        // task from the list and clears its coordinator pointer.
        QVERIFY(c.lockCoordinator(&scanner));
        QCOMPARE(scanner.getCoordinator(), nullptr);
        QCOMPARE(c.waitingTasks(), list({&synchronizer, &offline}));

        c.unlockCoordinator(&scanner);
        QCOMPARE(takeNext(manager->asapQ()), static_cast<CTask *>(&synchronizer));
        QVERIFY(c.lockCoordinator(&synchronizer));
        c.unlockCoordinator(&synchronizer);
        QCOMPARE(takeNext(manager->offlineAvailableAsapQ()), static_cast<CTask *>(&offline));
        QVERIFY(c.lockCoordinator(&offline));
        c.unlockCoordinator(&offline);
        QVERIFY(!c.isLocked());
        QVERIFY(c.waitingTasks().isEmpty());
    }

    void unscheduledWaitingTaskHandsTheTurnOn()
    {
        CScopedTaskManager manager;
        CTaskCoordinator c;
        CProbeSpaceTask archiver(CTask::TaskArchiver, 5, "CArchiverTask");
        CProbeScanTask scanner(5);
        CProbeSpaceTask synchronizer(CTask::TaskSynchronizer, 5, "CSynchronizerTask");
        QVERIFY(c.lockCoordinator(&archiver));
        QVERIFY(!c.lockCoordinator(&scanner));
        QVERIFY(!c.lockCoordinator(&synchronizer));

        // While the lock is held, leaving the list schedules nobody.
        synchronizer.unschedule();
        QCOMPARE(c.waitingTasks(), list({&scanner}));
        QCOMPARE(synchronizer.getCoordinator(), nullptr);
        // Having left the list, the synchronizer asks anew and goes to the end, behind the
        // scanner.
        QVERIFY(!c.lockCoordinator(&synchronizer));

        c.unlockCoordinator(&archiver);
        QCOMPARE(manager->scanAsapQ()->taskCount(), 1);
        // The scanner now has the turn but has not taken the lock. Unscheduling it must pass the
        // turn on, or the lock would stay reserved for a task that no longer runs and the
        // synchronizer would wait forever.
        scanner.unschedule();
        QCOMPARE(manager->scanAsapQ()->taskCount(), 0);
        QCOMPARE(c.waitingTasks(), list({&synchronizer}));
        QCOMPARE(takeNext(manager->asapQ()), static_cast<CTask *>(&synchronizer));
    }

    void destroyedWaitingTaskHandsTheTurnOn()
    {
        CScopedTaskManager manager;
        CTaskCoordinator c;
        CProbeSpaceTask archiver(CTask::TaskArchiver, 5, "CArchiverTask");
        CProbeSpaceTask synchronizer(CTask::TaskSynchronizer, 5, "CSynchronizerTask");
        QVERIFY(c.lockCoordinator(&archiver));
        {
            // Lives in an inner scope so that it is destroyed while it has the turn. Its
            // destruction has to take it out of both the manager's queue and the waiting list,
            // since either would be left with a dangling pointer.
            CProbeScanTask scanner(5);
            QVERIFY(!c.lockCoordinator(&scanner));
            QVERIFY(!c.lockCoordinator(&synchronizer));
            c.unlockCoordinator(&archiver);
            QCOMPARE(manager->scanAsapQ()->taskCount(), 1);
        }
        QCOMPARE(manager->scanAsapQ()->taskCount(), 0);
        QCOMPARE(c.waitingTasks(), list({&synchronizer}));
        QCOMPARE(takeNext(manager->asapQ()), static_cast<CTask *>(&synchronizer));
    }

    // Removal concerns waiting tasks only. The holder keeps the lock through it and still has to
    // unlock.
    void removeFromCoordinatorKeepsAHeldLock()
    {
        CScopedTaskManager manager;
        CTaskCoordinator c;
        CProbeSpaceTask archiver(CTask::TaskArchiver, 5, "CArchiverTask");
        QVERIFY(c.lockCoordinator(&archiver));
        c.removeFromCoordinator(&archiver);
        QVERIFY(c.holdsLock(&archiver));
        c.unlockCoordinator(&archiver);
        QVERIFY(!c.isLocked());
    }

    // The lock can be taken again by the task that holds it and is free only after as many
    // unlocks. Each guard gives back what it took itself: the inner one a single lock, the outer
    // one both of its two.
    void nestedLocking()
    {
        CScopedTaskManager manager;
        CTaskCoordinator c;
        CProbeSpaceTask archiver(CTask::TaskArchiver, 5, "CArchiverTask");
        CProbeSpaceTask synchronizer(CTask::TaskSynchronizer, 5, "CSynchronizerTask");
        {
            CTaskCoordinatorGuard guard(&c, &archiver);
            QVERIFY(guard.lockCoordinator());
            QVERIFY(guard.lockCoordinator());
            {
                CTaskCoordinatorGuard inner(&c, &archiver);
                QVERIFY(inner.lockCoordinator());
            }
            QVERIFY(c.holdsLock(&archiver));
            // This guard never gets the lock, so its end must release nothing. It does leave the
            // synchronizer on the waiting list, which is why that task is scheduled when the outer
            // guard ends.
            CTaskCoordinatorGuard other(&c, &synchronizer);
            QVERIFY(!other.lockCoordinator());
        }
        QVERIFY(!c.isLocked());
        QCOMPARE(takeNext(manager->asapQ()), static_cast<CTask *>(&synchronizer));

        // Two locks without a guard need two unlocks.
        QVERIFY(c.lockCoordinator(&synchronizer));
        QVERIFY(c.lockCoordinator(&synchronizer));
        c.unlockCoordinator(&synchronizer);
        QVERIFY(c.isLocked());
        c.unlockCoordinator(&synchronizer);
        QVERIFY(!c.isLocked());
    }

    void askingAgainWhileWaiting()
    {
        CScopedTaskManager manager;
        CTaskCoordinator c;
        CProbeSpaceTask archiver(CTask::TaskArchiver, 5, "CArchiverTask");
        CProbeScanTask scanner(5);
        CProbeSpaceTask synchronizer(CTask::TaskSynchronizer, 5, "CSynchronizerTask");
        QVERIFY(c.lockCoordinator(&archiver));
        QVERIFY(!c.lockCoordinator(&scanner));
        QVERIFY(!c.lockCoordinator(&synchronizer));

        CLogCapture capture;
        // Held by another task: false, quietly.
        QVERIFY(!c.lockCoordinator(&synchronizer));
        QVERIFY(capture.withTag("[Warning]").isEmpty());

        c.unlockCoordinator(&archiver);
        // The lock is free now but reserved for the scanner. Asking out of turn gives a warning
        // here, whereas the same call stayed quiet while another task held the lock.
        QVERIFY(!c.lockCoordinator(&synchronizer));
        const auto warnings = capture.withTag("[Warning]");
        QCOMPARE(warnings.size(), 1);
        QCOMPARE(warnings.first().text,
            QStringLiteral("Task CSynchronizerTask-5 already waiting. Queue length: 2, "
                           "Next task: CScannerTask-5"));
        // Asking again must not add a second entry, which would give the task two turns.
        QCOMPARE(c.waitingTasks(), list({&scanner, &synchronizer}));
    }

    void stoppingLeavesTheLockReserved()
    {
        CScopedTaskManager manager;
        CTaskCoordinator c;
        CProbeSpaceTask archiver(CTask::TaskArchiver, 5, "CArchiverTask");
        CProbeScanTask scanner(5);
        CProbeSpaceTask synchronizer(CTask::TaskSynchronizer, 5, "CSynchronizerTask");
        QVERIFY(c.lockCoordinator(&archiver));
        QVERIFY(!c.lockCoordinator(&scanner));
        // While the application is stopping, an unlock schedules nobody. The scanner keeps its
        // place at the head, so the synchronizer is still refused although no task holds the lock.
        CTask::setApplicationState(CTask::AppStateStopping);
        c.unlockCoordinator(&archiver);
        QCOMPARE(manager->scanAsapQ()->taskCount(), 0);
        QVERIFY(!c.lockCoordinator(&synchronizer));
        QCOMPARE(c.waitingTasks(), list({&scanner, &synchronizer}));

        CTask::setApplicationState(CTask::AppStateRunning);
        // Removing the reserved task after the state is back to running passes the turn on, so the
        // waiting list survives the stop.
        c.removeFromCoordinator(&scanner);
        QCOMPARE(takeNext(manager->asapQ()), static_cast<CTask *>(&synchronizer));
    }

    // The lock belongs to a task, not to whoever calls. A foreign unlock only logs a critical
    // message and leaves the holder in place.
    void unlockByAnotherTaskIsRefused()
    {
        CScopedTaskManager manager;
        CTaskCoordinator c;
        CProbeSpaceTask archiver(CTask::TaskArchiver, 5, "CArchiverTask");
        CProbeScanTask scanner(5);
        QVERIFY(c.lockCoordinator(&archiver));
        CLogCapture capture;
        c.unlockCoordinator(&scanner);
        const auto critical = capture.withTag("[Critical]");
        QCOMPARE(critical.size(), 1);
        QCOMPARE(
            critical.first().text, QStringLiteral("CScannerTask-5 did not lock this resource"));
        QVERIFY(c.holdsLock(&archiver));
        c.unlockCoordinator(&archiver);
    }

    void turnOrderUnderContention()
    {
        const int count = 12;
        CTaskCoordinator c;
        QMutex mutex;
        QList<CTask *> turns;
        std::atomic<int> inside {0};
        std::atomic<int> overlaps {0};
        std::vector<std::unique_ptr<CTask>> tasks;
        // Each task runs this twice. The first time the holder has the lock, so the task joins the
        // list and returns; the second time it has been given the turn and records itself.
        const auto perform = [&](CTask *self) {
            CTaskCoordinatorGuard guard(&c, self);
            if (!guard.lockCoordinator())
                return;
            // fetch_add() returns the value before the addition, so anything but 0 means that
            // another task is inside at the same moment. The short sleep below makes such an
            // overlap easier to hit.
            if (inside.fetch_add(1) != 0)
                ++overlaps;
            {
                QMutexLocker locker(&mutex);
                turns << self;
            }
            QThread::msleep(1);
            inside.fetch_sub(1);
        };
        for (int i = 0; i < count; ++i) {
            CTask *task = nullptr;
            switch (i % 3) {
            case 0: {
                auto *t = new CProbeSpaceTask(
                    CTask::TaskSynchronizer, 5, QStringLiteral("sync%1").arg(i));
                t->onPerform = perform;
                task = t;
                break;
            }
            case 1: {
                auto *t = new CProbeScanTask(5);
                t->setTaskName(QStringLiteral("scan%1").arg(i));
                t->onPerform = perform;
                task = t;
                break;
            }
            default: {
                auto *t = new CProbeOfflineTask(5);
                t->setTaskName(QStringLiteral("offline%1").arg(i));
                t->onPerform = perform;
                task = t;
                break;
            }
            }
            tasks.emplace_back(task);
        }
        CProbeSpaceTask holder(CTask::TaskArchiver, 5, "CArchiverTask");

        // Declared last and so destroyed first, while the tasks, the coordinator and the variables
        // used by perform still exist.
        CScopedTaskManager manager;
        manager->initialize();
        QVERIFY(c.lockCoordinator(&holder));
        for (auto &task : tasks)
            task->scheduleAsap(false);
        // Every task has asked, in whatever order the threads got there.
        QVERIFY(waitUntil([&] { return c.waitingTasks().size() == count; }));
        // The holder still has the lock, so the list cannot shrink before it is copied. The turns
        // must later match this copy.
        const QList<CTask *> order = c.waitingTasks();
        c.unlockCoordinator(&holder);

        QVERIFY(waitUntil([&] {
            QMutexLocker locker(&mutex);
            return turns.size() == count;
        }));
        QCOMPARE(turns, order);
        QCOMPARE(overlaps.load(), 0);
        // A task records its turn before its guard gives the lock back, so after the twelfth entry
        // the lock may still be held for a moment.
        QVERIFY(waitUntil([&] { return !c.isLocked(); }));
        QVERIFY(c.waitingTasks().isEmpty());
    }

    // Unscheduling a waiting task on one thread while another hands it the
    // turn takes the task's lock and the coordinator's mutex from both sides.
    void unscheduleRacesHandOverWithoutDeadlock()
    {
        CScopedTaskManager manager;
        CTaskCoordinator c;
        CProbeSpaceTask holder(CTask::TaskArchiver, 5, "CArchiverTask");
        CProbeScanTask waiter(5);
        const int rounds = 1000;
        // Both workers spin on the round number so that they start together.
        std::atomic<int> round {-1};
        std::atomic<int> finished {0};
        // The unlocker releases the holder's lock on a thread other than the one that took it.
        // This works because the lock is bound to the task and not to the thread.
        const auto worker = [&](bool unscheduler) {
            for (int r = 0; r < rounds; ++r) {
                while (round.load() != r)
                    QThread::yieldCurrentThread();
                if (unscheduler)
                    waiter.unschedule();
                else
                    c.unlockCoordinator(&holder);
                ++finished;
            }
        };
        QThread *unscheduler = QThread::create(worker, true);
        QThread *unlocker = QThread::create(worker, false);
        unscheduler->start();
        unlocker->start();
        for (int r = 0; r < rounds; ++r) {
            QVERIFY(c.lockCoordinator(&holder));
            QVERIFY(!c.lockCoordinator(&waiter));
            // Reset before the round number is published. In the other order a quick worker could
            // count itself first, have its count wiped, and the round would never reach 2.
            finished.store(0);
            round.store(r);
            // A deadlock leaves threads that hold locks the clean-up needs;
            // end the run instead of hanging in it.
            if (!spinUntil([&] { return finished.load() == 2; }))
                qFatal("unschedule and hand-over deadlocked in round %d", r);
            // Either order must end the same way. If unscheduling comes first, the unlock finds
            // nobody waiting; if the unlock comes first, the waiter has the turn and gives it up
            // again.
            QVERIFY(!c.isLocked());
            QVERIFY(c.waitingTasks().isEmpty());
            // Brings the waiter back to a known state before the next round, so that nothing of
            // this hand-over is left in the queue.
            waiter.unschedule();
            QCOMPARE(manager->scanAsapQ()->taskCount(), 0);
        }
        QVERIFY(unscheduler->wait(60000) && unlocker->wait(60000));
        delete unscheduler;
        delete unlocker;
    }
};

KM_TEST_MAIN(TestTaskCoordinator)
#include "tst_taskcoordinator.moc"
