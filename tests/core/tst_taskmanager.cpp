/*
 * These tests drive CTaskManager through its whole life: queues are there from construction,
 * initialize() starts the threads, and shutdownTasks() ends them and drops the queues. Some tests
 * put tasks into the register of running tasks by hand and read it back as lists or as an HTML
 * table, while others let real threads perform tasks that are held, unscheduled or rescheduled
 * meanwhile. The last test mixes tasks from the four queues under random scheduling, with one
 * coordinator per Space to keep that Space's tasks apart. Where started threads perform tasks, the
 * tasks are declared before the manager, so they are destroyed after it.
 */
#include <memory>
#include <random>
#include <vector>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/TaskCoordinator.h"
#include "core/TaskManager.h"
#include "core/TaskQueue.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

// The name must be Latin-1 text. It is the name that the Space column shows in
// runningTaskDescriptions().
static QSharedPointer<CSpace> kmTaskManagerNamedSpace(quint32 id, const char *name)
{
    QSharedPointer<CSpace> space(new CSpace(id));
    space->setOriginalNameForTesting(QString::fromLatin1(name));
    return space;
}


namespace {
// Plays the part of a queue thread: the task counts as running although performTask() is not
// called. The task's lock is held around the call, and exitPerform() below takes the task out
// again.
void enterPerform(CTask *task)
{
    task->lockTask();
    task->enterPerform();
    task->unlockTask();
}

void exitPerform(CTask *task)
{
    task->lockTask();
    task->exitPerform();
    task->unlockTask();
}

// The expected table is compared character by character with the manager's output, so spacing and
// attribute order matter here.
const QString kTable = QStringLiteral(
    "<table style='margin:4px 4px 4px 4px; padding:0px 0px 0px 0px; border:0px none "
    "transparent; outline:invert none 0px; font-size:100%; vertical-align:baseline; "
    "background:transparent; color:#131313;' cellspacing='0' cellpadding='0' border='0'>");
// Only the left padding differs: 0px for whichever column comes first, 18px for the columns after
// it.
const QString kFirst = QStringLiteral("margin:0px 0px 0px 0px; padding:0px 0px 3px 0px;");
const QString kOther = QStringLiteral("margin:0px 0px 0px 0px; padding:0px 0px 3px 18px;");

QString th(const QString &style, const QString &text)
{
    // The two-argument arg() fills both places in one pass, so a percent marker inside the style
    // or the text would not be replaced again.
    return QStringLiteral("<th style='%1' align='left'><nobr><u>%2</u></nobr></th>")
        .arg(style, text);
}

QString td(const QString &style, const QString &text)
{
    return QStringLiteral("<td style='%1' align='left'><nobr>%2</nobr></td>").arg(style, text);
}

// A Space task that takes its coordinator for the perform, the way the
// scanner, archiver, synchronizers and offline-available task do.
template<class Base>
class CCoordinated : public Base
{
public:
    // The first four arguments belong to the probe and the rest go on to Base. The pointers are
    // borrowed: the coordinator and both counters must outlive the task.
    template<class... Args>
    CCoordinated(CTaskCoordinator *coordinator, std::atomic<int> *inside,
        std::atomic<int> *violations, int target, Args &&...args)
        : Base(std::forward<Args>(args)...)
        , m_Coord(coordinator)
        , m_Inside(inside)
        , m_Violations(violations)
        , m_Target(target)
    {
    }

    // One run checks whether there is work left, takes the coordinator, notes whether another task
    // is inside, counts itself and schedules the next run. A task that has reached its target or
    // may not run leaves the coordinator instead, so that it does not stay registered there. When
    // the lock is not obtained, the run is not counted and schedules nothing itself.
    void performTask() override
    {
        if (m_Done.load() >= m_Target || !this->isRunnable(false, true)) {
            m_Coord->removeFromCoordinator(this);
            return;
        }
        CTaskCoordinatorGuard guard(m_Coord, this);
        if (!guard.lockCoordinator())
            return;
        // fetch_add() returns the value before the addition, so anything but 0 means that another
        // task with the same counter is inside at this moment.
        if (m_Inside->fetch_add(1) != 0)
            ++*m_Violations;
        // Giving up the time slice while the counter is raised makes an overlap more likely to
        // show.
        QThread::yieldCurrentThread();
        // The counter must drop while the guard still holds the coordinator. Lowered later, it
        // could still be 1 when the next task enters, and that would count as a violation.
        m_Inside->fetch_sub(1);
        // Mixes immediate and delayed runs: after runs 1 and 2 the delay is 0, after run 3 it is
        // 1. With a target of 40, run 39 schedules with delay 1 and run 40 schedules nothing.
        if (++m_Done < m_Target)
            this->schedule(m_Done % 3 == 0 ? 1 : 0);
    }

    bool done() const { return m_Done.load() >= m_Target; }

private:
    CTaskCoordinator *m_Coord;
    // Shared by the tasks of one Space, whereas m_Violations is shared by the tasks of all Spaces
    // in the test.
    std::atomic<int> *m_Inside;
    std::atomic<int> *m_Violations;
    const int m_Target;
    // Atomic because done() reads it from the test thread, and performTask() reads it before it
    // holds the coordinator.
    std::atomic<int> m_Done {0};
};

// Takes the task type as an argument, so one class can stand for both the archiver and the
// synchronizer. The empty perform is replaced by the one in CCoordinated.
class CArchiverLike : public CSpaceTask
{
public:
    CArchiverLike(quint32 spaceID, Task type)
        : CSpaceTask(type, spaceID, QStringLiteral("CSyncLike"), QString(), 10000)
    {
    }
    void performTask() override { }
};
} // namespace

class TestTaskManager : public QObject
{
    Q_OBJECT

private slots:
    // The application state is static and some tests leave it at stopping, while others need
    // threads that hand out tasks. Qt Test calls init() and cleanup() around each test function
    // and each data row.
    void init() { resetTaskGates(); }
    void cleanup() { resetTaskGates(); }

    void queuesExistFromConstruction()
    {
        CScopedTaskManager manager;
        QVERIFY(manager->asapQ());
        QVERIFY(manager->terminQ());
        QVERIFY(manager->scanAsapQ());
        QVERIFY(manager->offlineAvailableAsapQ());
        // Construction creates the queues only; threads come with initialize().
        QCOMPARE(manager->taskThreadCount(), 0);
        QCOMPARE(CTaskManager::instance(), manager.get());
        QVERIFY(CTaskManager::exists());
    }

    void initializeWhileStoppingStartsNothing()
    {
        CScopedTaskManager manager;
        // The state changes after construction, so it is initialize() itself that has to look at
        // it.
        CTask::setApplicationState(CTask::AppStateStopping);
        manager->initialize();
        QCOMPARE(manager->taskThreadCount(), 0);
    }

    void withoutSyncToFileSystemThereIsNoScanQueue()
    {
        // The false turns off sync to the file system. Asking for the scan queue then yields null
        // and an assert report, and a scan task that tries to schedule itself stays unscheduled.
        CScopedTaskManager manager(false);
        CProbeScanTask scanner(5);
        CLogCapture capture;
        QCOMPARE(manager->scanAsapQ(), nullptr);
        scanner.schedule(0);
        scanner.scheduleAsap(true);
        QVERIFY(scanner.getCurrentScheduleInfo().isNull());
        const auto reports = capture.withTag("[Assert]");
        // One report for the direct scanAsapQ() call and one for each of the two scheduling
        // attempts.
        QCOMPARE(reports.size(), 3);
        for (const auto &report : reports)
            QVERIFY(report.text.startsWith("ASSERT: \"!m_ScanAsapQueue.isNull()\""));

        manager->initialize();
        // 4 + 2 + 2 threads. With a scan queue the total is 10, as
        // shutdownWithoutWaitKeepsQueues() expects.
        QCOMPARE(manager->taskThreadCount(), 8);
        QCOMPARE(manager->asapQ()->threadCount(), 4);
        QCOMPARE(manager->terminQ()->threadCount(), 2);
        QCOMPARE(manager->offlineAvailableAsapQ()->threadCount(), 2);
    }

    // The set passed to these getters names the types to leave out, and an empty set leaves out
    // none. The result has one entry per running task, not per type, so two archivers appear as
    // two equal entries.
    void runningTaskTypes()
    {
        CScopedTaskManager manager;
        CProbeTask wipeOut(CTask::TaskWipeOut, "CWipeOutTask");
        CProbeSpaceTask archiverA(CTask::TaskArchiver, 1, "CArchiverTask");
        CProbeSpaceTask archiverB(CTask::TaskArchiver, 2, "CArchiverTask");
        CProbeSpaceTask syncB(CTask::TaskSynchronizer, 2, "CSynchronizerTask");
        QVERIFY(manager->getRunningTaskTypes({CTask::TaskWipeOut}).isEmpty());

        enterPerform(&wipeOut);
        enterPerform(&archiverA);
        enterPerform(&archiverB);
        QCOMPARE(manager->getRunningTaskTypes({CTask::TaskWipeOut}),
            QList<CTask::Task>({CTask::TaskArchiver, CTask::TaskArchiver}));
        QCOMPARE(manager->getRunningTaskTypes({}).size(), 3);
        enterPerform(&syncB);
        QList<CTask::Task> spaceTwo = manager->getRunningSpaceTaskTypes(2, {});
        // The order of the returned list is not part of what is tested, so it is sorted by
        // enumerator value before the comparison.
        std::sort(spaceTwo.begin(), spaceTwo.end());
        QCOMPARE(spaceTwo, QList<CTask::Task>({CTask::TaskArchiver, CTask::TaskSynchronizer}));
        QCOMPARE(manager->getRunningSpaceTaskTypes(2, {CTask::TaskArchiver}),
            QList<CTask::Task>({CTask::TaskSynchronizer}));
        QVERIFY(manager->getRunningSpaceTaskTypes(3, {}).isEmpty());

        exitPerform(&wipeOut);
        exitPerform(&archiverA);
        exitPerform(&archiverB);
        exitPerform(&syncB);
        QVERIFY(manager->getRunningTaskTypes({}).isEmpty());
    }

    void destroyedTaskLeavesTheRegister()
    {
        CScopedTaskManager manager;
        {
            // The task is destroyed while it still counts as performing, without exitPerform().
            // The register must drop it then, or it would keep a pointer to a dead object.
            CProbeTask task;
            enterPerform(&task);
            QCOMPARE(manager->getRunningTaskTypes({}).size(), 1);
        }
        QVERIFY(manager->getRunningTaskTypes({}).isEmpty());
    }

    // Here the set names the types to include, the reverse of getRunningTaskTypes(): the disk
    // space task runs as long as the archiver but gets no row. A task is listed only once it has
    // been running for more than 1000 ms.
    void runningTaskDescriptions()
    {
        CFakeClock clock;
        CScopedTaskManager manager;
        CSpaceManager::instance()->addSpaceForTesting(kmTaskManagerNamedSpace(9, "Reports"));
        CProbeSpaceTask archiver(CTask::TaskArchiver, 9, "CArchiverTask");
        CProbeTask other(CTask::TaskDiskFreeSpaceCheck, "CDiskFreeSpaceCheckTask");
        // The Space is removed right after the preparation, yet the table below still shows
        // "Reports". The name must therefore be kept with the task and not looked up when the
        // table is built.
        archiver.prepareTask();
        CSpaceManager::instance()->removeDeletedSpace(9);
        const QSet<CTask::Task> kinds {CTask::TaskArchiver};
        const CTask::TaskDescriptionFields all
            = CTask::FieldTaskName | CTask::FieldDescription | CTask::FieldSpace;

        // Nothing is running yet. The result is an empty string, not a table with only a header.
        QCOMPARE(manager->getRunningTaskDescriptions(false, kinds, all), QString());
        enterPerform(&archiver);
        enterPerform(&other);
        // Exactly 1000 ms is still too short; the one millisecond added below makes the row
        // appear.
        clock.advance(1000);
        QCOMPARE(manager->getRunningTaskDescriptions(false, kinds, all), QString());
        clock.advance(1);
        const QString header = "<tr>" + th(kFirst, "Task") + th(kOther, "Description")
            + th(kOther, "Space") + "</tr>";
        QCOMPARE(manager->getRunningTaskDescriptions(false, kinds, all),
            kTable + header + "<tr>" + td(kFirst, "CArchiverTask-9") + td(kOther, "Probing")
                + td(kOther, "Reports") + "</tr></table>");
        // The true adds a row for the check for remote changes, and the empty set selects no
        // running task, so that row stands alone. Without the Task column, Description comes first
        // and takes the style without left padding.
        QCOMPARE(manager->getRunningTaskDescriptions(
                     true, {}, CTask::FieldDescription | CTask::FieldSpace),
            kTable + "<tr>" + th(kFirst, "Description") + th(kOther, "Space") + "</tr><tr>"
                + td(kFirst, "Checking for remote changes") + td(kOther, "All Spaces")
                + "</tr></table>");
        // The remote check comes before the running tasks.
        const QString withRemote
            = manager->getRunningTaskDescriptions(true, kinds, CTask::FieldTaskName);
        QCOMPARE(withRemote,
            kTable + "<tr>" + th(kFirst, "Task") + "</tr><tr>" + td(kFirst, "RemoteChangesCheck")
                + "</tr><tr>" + td(kFirst, "CArchiverTask-9") + "</tr></table>");
        exitPerform(&archiver);
        exitPerform(&other);
    }

    void shutdownWithoutWaitKeepsQueues()
    {
        CScopedTaskManager manager;
        manager->initialize();
        QCOMPARE(manager->taskThreadCount(), 10);
        // Without waiting, the threads are only asked to end, and the queues must stay because
        // threads may still be using them. The second call, with waiting, removes both threads and
        // queues.
        manager->shutdownTasks(false);
        QVERIFY(manager->asapQ());
        QVERIFY(manager->terminQ());
        QVERIFY(waitUntil([&] { return manager->runningTaskThreadCount() == 0; }));

        manager->shutdownTasks(true);
        QCOMPARE(manager->taskThreadCount(), 0);
        // Started after the shut-down, so the four reports counted below come from the four
        // getters alone.
        CLogCapture capture;
        QCOMPARE(manager->asapQ(), nullptr);
        QCOMPARE(manager->terminQ(), nullptr);
        QCOMPARE(manager->scanAsapQ(), nullptr);
        QCOMPARE(manager->offlineAvailableAsapQ(), nullptr);
        QCOMPARE(capture.withTag("[Assert]").size(), 4);
    }

    void shutdownEndsWaitingThreadsAtOnce()
    {
        // Without the wake-up every idle thread would wait out an hour, and
        // the shut-down would give up on them after its rounds.
        CScopedTaskManager manager(true, 100, 3600000);
        manager->initialize();
        // Each thread must be asleep first. One that saw the request before its first wait would
        // end by itself, and the wake-up would go untested.
        QVERIFY(waitUntilAllThreadsWait(manager.get()));
        manager->shutdownTasks(true);
        QCOMPARE(manager->taskThreadCount(), 0);
    }

    void hungTaskMakesShutdownGiveUp()
    {
        std::atomic<bool> entered {false};
        std::atomic<bool> release {false};
        CProbeTask hung(CTask::TaskCleanupArchive, "hung");
        hung.onPerform = [&](CProbeTask *) {
            entered.store(true);
            // The limit of 60 seconds lets the perform end even if a failed check leaves the test
            // before release is set.
            waitUntil([&] { return release.load(); }, 60000);
        };
        // Twenty rounds of 10 ms stand in for the hundred rounds of 100 ms.
        CScopedTaskManager manager(true, 20);
        manager->initialize();
        hung.scheduleAsap(false);
        QVERIFY(waitUntil([&] { return entered.load(); }));

        CLogCapture capture;
        // Stopping and unscheduling first leaves the queues nothing to hand out, so the task
        // already inside is what holds up the shut-down.
        CTask::setApplicationState(CTask::AppStateStopping);
        CTask::unscheduleAllTasks();
        manager->shutdownTasks(true);
        // It gave up without waiting for the task, which is still inside.
        QVERIFY(hung.isInPerform());
        const auto critical = capture.withTag("[Critical]");
        QCOMPARE(critical.size(), 1);
        // The hung thread, and on a busy machine maybe an idle one that has
        // not noticed the request yet.
        const QRegularExpression line("^failed to shutdown threads, (\\d+) threads still running$");
        const QRegularExpressionMatch match = line.match(critical.first().text);
        QVERIFY2(match.hasMatch(), qPrintable(critical.first().text));
        QVERIFY(match.captured(1).toInt() >= 1);
        // Giving up must leave the queue in place, since the hung thread still belongs to it. Once
        // the task is released, a second shut-down can finish the work.
        QVERIFY(manager->asapQ());
        QVERIFY(manager->taskThreadCount() >= 1);
        QVERIFY(capture.withTag("[Assert]").isEmpty());

        release.store(true);
        QVERIFY(waitUntil([&] { return manager->runningTaskThreadCount() == 0; }));
        manager->shutdownTasks(true);
        QCOMPARE(manager->taskThreadCount(), 0);
        QCOMPARE(hung.performs.load(), 1);
    }

    void unscheduleWhileRunning()
    {
        std::atomic<bool> entered {false};
        std::atomic<bool> release {false};
        CProbeTask task;
        task.onPerform = [&](CProbeTask *) {
            entered.store(true);
            waitUntil([&] { return release.load(); });
        };
        CScopedTaskManager manager;
        manager->initialize();
        task.scheduleAsap(false);
        QVERIFY(waitUntil([&] { return entered.load(); }));
        // The task is performing, so the request is kept as its next schedule and does not enter
        // the queue: taskCount() stays 0. unschedule() then has to clear that pending request
        // without disturbing the running perform.
        task.scheduleAsap(false);
        QVERIFY(!task.getNextScheduleInfo().isNull());
        QCOMPARE(manager->asapQ()->taskCount(), 0);

        task.unschedule();
        QVERIFY(task.getNextScheduleInfo().isNull());
        QVERIFY(task.isInPerform());
        release.store(true);
        // A request that had survived would be queued when the perform ends, so the queue is
        // checked only after that.
        QVERIFY(waitUntil([&] { return !task.isInPerform(); }));
        QCOMPARE(manager->asapQ()->taskCount(), 0);
        QVERIFY(task.getCurrentScheduleInfo().isNull());
        QCOMPARE(task.performs.load(), 1);
    }

    void stressAllQueuesWithoutDeadlock_data()
    {
        QTest::addColumn<int>("idleSleepMs");
        QTest::newRow("short idle period") << 2;
        // Every hand-off then depends on a wake-up: a lost one stalls the run.
        QTest::newRow("long idle period") << 30000;
    }

    // Three Spaces with four coordinated tasks each and 24 plain ones make 36 tasks, and each must
    // reach 40 runs. Tasks of one Space must not overlap, while tasks of different Spaces may.
    void stressAllQueuesWithoutDeadlock()
    {
        QFETCH(int, idleSleepMs);
        const int spaces = 3;
        const int target = 40;
        std::atomic<int> inside[spaces];
        std::atomic<int> violations {0};
        // Declared before the tasks and so destroyed after them: the tasks keep raw pointers to
        // the coordinators and to the counters above.
        std::vector<std::unique_ptr<CTaskCoordinator>> coordinators;
        std::vector<std::unique_ptr<CTask>> tasks;
        // The tasks are stored as CTask, which hides done() and performs, so each test keeps the
        // concrete pointer it needs.
        std::vector<std::function<bool()>> doneTests;
        for (int s = 0; s < spaces; ++s) {
            inside[s].store(0);
            coordinators.emplace_back(new CTaskCoordinator());
            CTaskCoordinator *c = coordinators.back().get();
            const quint32 id = quint32(100 + s);
            auto *archiver = new CCoordinated<CArchiverLike>(
                c, &inside[s], &violations, target, id, CTask::TaskArchiver);
            auto *sync = new CCoordinated<CArchiverLike>(
                c, &inside[s], &violations, target, id, CTask::TaskSynchronizer);
            auto *scan = new CCoordinated<CProbeScanTask>(c, &inside[s], &violations, target, id);
            auto *offline
                = new CCoordinated<CProbeOfflineTask>(c, &inside[s], &violations, target, id);
            tasks.emplace_back(archiver);
            tasks.emplace_back(sync);
            tasks.emplace_back(scan);
            tasks.emplace_back(offline);
            doneTests.push_back([archiver] { return archiver->done(); });
            doneTests.push_back([sync] { return sync->done(); });
            doneTests.push_back([scan] { return scan->done(); });
            doneTests.push_back([offline] { return offline->done(); });
        }
        for (int i = 0; i < 24; ++i) {
            auto *plain
                = new CProbeTask(CTask::TaskCleanupArchive, QStringLiteral("plain%1").arg(i));
            // The run that reads 38 from performs schedules another, and the run that reads 39
            // stops at the target of 40. Odd counts use a delay of 1, even counts 0.
            plain->onPerform = [target](CProbeTask *self) {
                if (self->performs.load() + 1 < target)
                    self->schedule(self->performs.load() % 2 ? 1 : 0);
            };
            tasks.emplace_back(plain);
            // Not an equality test, because the random scheduling below can add runs beyond the
            // target.
            doneTests.push_back([plain, target] { return plain->performs.load() >= target; });
        }

        CScopedTaskManager manager(true, 100, idleSleepMs);
        manager->initialize();
        for (auto &task : tasks)
            task->schedule(0);

        // Meanwhile two threads schedule, reschedule and unschedule at random.
        std::atomic<bool> stopHammer {false};
        std::vector<QThread *> hammers;
        for (int h = 0; h < 2; ++h) {
            // h is captured by value because the loop changes it while the thread runs. The seeds
            // 1 and 2 make each thread draw the same sequence every time, although the
            // interleaving still varies.
            hammers.push_back(QThread::create([&, h] {
                std::mt19937 rng(h + 1);
                while (!stopHammer.load()) {
                    // Both threads index the vector without a lock, which works because it no
                    // longer changes once they have started.
                    CTask *task = tasks[rng() % tasks.size()].get();
                    switch (rng() % 4) {
                    case 0:
                        task->unschedule();
                        break;
                    case 1:
                        task->scheduleAsap(true);
                        break;
                    case 2:
                        task->schedule(rng() % 3);
                        break;
                    default:
                        task->reschedule(false);
                        break;
                    }
                }
            }));
            hammers.back()->start();
        }
        QThread::msleep(300);
        stopHammer.store(true);
        for (QThread *hammer : hammers) {
            // The bounded wait turns a deadlock between the scheduling calls into a failure with a
            // message instead of an endless run.
            QVERIFY2(hammer->wait(60000), "a scheduling thread is stuck");
            delete hammer;
        }

        // The hammer may have unscheduled tasks: ask once more for each.
        for (auto &task : tasks)
            task->schedule(0);
        // The 60 seconds cover all tasks together. The violations are read only after this, when
        // every task has done its runs.
        const bool finished = waitUntil(
            [&] {
                for (auto &done : doneTests) {
                    if (!done())
                        return false;
                }
                return true;
            },
            60000);
        QVERIFY2(finished, "not every task reached its target");
        QCOMPARE(violations.load(), 0);
        for (auto &c : coordinators)
            QVERIFY(!c->isLocked());

        // The order matters: first nothing more is handed out, then waiting requests are dropped,
        // then the threads are waited for.
        CTask::setApplicationState(CTask::AppStateStopping);
        CTask::unscheduleAllTasks();
        manager->shutdownTasks(true);
        QCOMPARE(manager->taskThreadCount(), 0);
    }
};

// The moc file is included after this because the Q_OBJECT class is defined in a source file, not
// in a header.
KM_TEST_MAIN(TestTaskManager)
#include "tst_taskmanager.moc"

