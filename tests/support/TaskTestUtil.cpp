/*
 * Gives tests control over time, task threads and waiting. The fake clock and the scoped manager
 * each swap themselves in for a process-wide instance and put the displaced one back on
 * destruction, so nested ones have to go in reverse order of creation. The probe tasks run a
 * test's hook and then raise an atomic counter that a test can watch through waitUntil() or
 * spinUntil(). runPollerCycle() and performHere() drive a task by hand, from prepareTask() to
 * exitPerform().
 */
#include "TaskTestUtil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerPollerTask.h"
#include "core/Space.h"
#include "core/TaskQueue.h"

CFakeClock::CFakeClock(qint64 msecsSinceEpoch)
    : m_Now(msecsSinceEpoch)
    , m_Previous(CClock::setInstanceForTesting(this))
{
}

CFakeClock::~CFakeClock()
{
    CClock::setInstanceForTesting(m_Previous);
}

void CFakeClock::advance(qint64 ms)
{
    // Two separate atomics: a thread reading between these lines sees the wall time moved but the
    // elapsed count not yet.
    m_Now.fetch_add(ms);
    m_Elapsed.fetch_add(ms);
}

CScopedTaskManager::CScopedTaskManager(
    bool syncToFileSystem, int shutdownWaitRounds, int idleSleepMs)
{
    CTaskManager::Options options;
    options.syncToFileSystemSupported = syncToFileSystem;
    options.idleSleepMs = idleSleepMs;
    options.shutdownWaitRounds = shutdownWaitRounds;
    options.shutdownWaitStepMs = 10;
    m_Manager = new CTaskManager(options);
    m_Previous = CTaskManager::setInstanceForTesting(m_Manager);
}

CScopedTaskManager::~CScopedTaskManager()
{
    // Tasks still registered must not point at queues that go away.
    CTask::unscheduleAllTasks();
    // Shutdown and the pending deferred deletions run while this manager is still installed, so
    // code they trigger does not get the previous one from the singleton; the object itself goes
    // last.
    m_Manager->shutdownTasks(true);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    CTaskManager::setInstanceForTesting(m_Previous);
    delete m_Manager;
}

bool runPollerCycle(CRegServerPollerTask &task, int timeoutMs)
{
    const auto perform = [&task] {
        task.prepareTask();
        const QSharedPointer<CTaskReference> reference = task.enterPerform();
        task.performTask();
        task.exitPerform();
    };
    perform();
    // Each pass has the full timeoutMs for its own wait, so a cycle of three polls may take up to
    // three times that.
    while (task.isPollUnderWay()) {
        // The turn is granted on this thread's event loop.
        if (!QTest::qWaitFor([&task] { return task.isPollOutcomeReady(); }, timeoutMs))
            return false;
        perform();
    }
    return true;
}

void resetTaskGates()
{
    if (!CTask::isApplicationRunning())
        CTask::setApplicationState(CTask::AppStateRunning);
    CTask::setTasksMayStart(true);
    CRegServer::instance()->setDeviceWipedOut(false);
    CRegServer::instance()->setUserDisabled(false);
}

static bool pollUntil(const std::function<bool()> &condition, int timeoutMs, void (*pause)())
{
    QElapsedTimer timer;
    timer.start();
    // Tested before the deadline, so a timeout of 0 still gives the condition one try, and one
    // that came true during the last pause counts.
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        pause();
    }
    return true;
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    return pollUntil(condition, timeoutMs, [] { QThread::msleep(1); });
}

bool spinUntil(const std::function<bool()> &condition, int timeoutMs)
{
    return pollUntil(condition, timeoutMs, &QThread::yieldCurrentThread);
}

CTask *takeNext(CTaskQueue *queue)
{
    CTask *task = queue->nextTask();
    if (task)
        task->unlockTask();
    return task;
}

CProbeTask::CProbeTask(Task type, const QString &name, qint64 expiry)
    : CTask(type, name, QStringLiteral("Probing"), expiry)
{
}

CProbeTask::~CProbeTask() = default;

void CProbeTask::performTask()
{
    if (onPerform)
        onPerform(this);
    // Raised after the hook, so a thread that sees the new count knows the hook has returned; the
    // hook itself still reads the old one, 0 during the first run.
    ++performs;
}

CProbeSpaceTask::CProbeSpaceTask(Task type, quint32 spaceID, const QString &name, qint64 expiry)
    : CSpaceTask(type, spaceID, name, QStringLiteral("Probing"), expiry)
{
}

CProbeSpaceTask::~CProbeSpaceTask() = default;

void CProbeSpaceTask::performTask()
{
    spaceSeen = m_TaskSpace ? m_TaskSpace->getSpaceName() : QString();
    if (onPerform)
        onPerform(this);
    ++performs;
}

bool CProbeSpaceTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    // Loaded once, so a clearRunnable() on another thread between the two tests cannot turn a
    // forced yes into a no.
    const int forced = m_ForcedRunnable.load();
    if (forced >= 0)
        return forced == 1;
    return CSpaceTask::isRunnable(checkExpiry, calledFromPerform);
}

void CProbeSpaceTask::performHere()
{
    prepareTask();
    const QSharedPointer<CTaskReference> reference = enterPerform();
    performTask();
    exitPerform();
}

CProbeScanTask::CProbeScanTask(quint32 spaceID)
    : CSpaceScanTask(
        TaskScanner, spaceID, QStringLiteral("CScannerTask"), QStringLiteral("Scanning"), -1)
{
}

CProbeScanTask::~CProbeScanTask() = default;

void CProbeScanTask::performTask()
{
    if (onPerform)
        onPerform(this);
    ++performs;
}

CProbeOfflineTask::CProbeOfflineTask(quint32 spaceID)
    : CSpaceOfflineAvailableTask(TaskOfflineAvailableSpace, spaceID,
        QStringLiteral("COfflineAvailableSpaceTask"),
        QStringLiteral("Handle offline available files"), 120000)
{
}

CProbeOfflineTask::~CProbeOfflineTask() = default;

void CProbeOfflineTask::performTask()
{
    if (onPerform)
        onPerform(this);
    ++performs;
}

bool waitUntilAllThreadsWait(CTaskManager *manager, int timeoutMs)
{
    return waitUntil(
        [manager] {
            const CTaskQueue *queues[] = {manager->asapQ(), manager->terminQ(),
                manager->offlineAvailableAsapQ()};
            for (const CTaskQueue *q : queues) {
                // A queue without threads passes, as 0 equals 0. The queues are read one after
                // another, not as a snapshot.
                if (q->waitingThreadCount() != q->threadCount())
                    return false;
            }
            return true;
        },
        timeoutMs);
}
