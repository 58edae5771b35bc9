/*
 * Decides when a background task may enter a queue, moves it in and out, and brackets each
 * perform. A request lands in m_Next; addToQueue() carries it into m_Current and hands the task to
 * that queue, and exitPerform() moves m_Current to m_Last. Requests made between enterPerform()
 * and exitPerform() only collect in m_Next and are queued at the end. The recursive task lock
 * guards these three schedules, while a separate thread hold lets CTaskDeleter wait for a
 * performing thread before destruction starts. The application state and the start gate are
 * process-wide and are tested before a request is accepted.
 */
#include "core/Task.h"

#include "RegServerCom/RegServer.h"
#include "core/SpaceTask.h"
#include "core/TaskCoordinator.h"
#include "core/TaskManager.h"
#include "core/TaskQueue.h"
#include "kernel/ApplicationState.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Cont.h"
#include "sync/WorkingCacheManager.h"

#include <QThread>

QAtomicInt CTask::s_TasksMayStart(0);
QList<CTask *> CTask::s_Tasks;
QMutex CTask::s_Mutex;

namespace {
bool isWipeOutKind(CTask::Task type)
{
    return type == CTask::TaskWipeOut || type == CTask::TaskWipeOutSpace;
}

CTaskManager *taskManagerForTask()
{
    return CKernel::sTaskManager();
}

QMutex s_RetireHookMutex;
std::function<void()> s_RetireWaitHook;
} // namespace

// ---- The thread hold -------------------------------------------------------------

bool CTaskReference::beginThreadUse()
{
    // The hold has its own mutex because exitPerform() needs the task lock: a waiting retire()
    // must not block the thread it waits for.
    QMutexLocker locker(&m_UseMutex);
    if (m_Retired)
        return false;
    m_UsingThread = QThread::currentThreadId();
    return true;
}

void CTaskReference::endThreadUse()
{
    QMutexLocker locker(&m_UseMutex);
    m_UsingThread = nullptr;
    m_UseEnded.wakeAll();
}

void CTaskReference::retire(bool wait)
{
    QMutexLocker locker(&m_UseMutex);
    // Set before the wait, which releases m_UseMutex: a thread calling beginThreadUse() in that
    // gap is refused, so no new hold can start.
    m_Retired = true;
    const Qt::HANDLE self = QThread::currentThreadId();
    if (!wait)
        return;
    if (m_UsingThread && m_UsingThread != self) {
        std::function<void()> hook;
        {
            // Copied out so that the hook runs without s_RetireHookMutex. It still runs under
            // m_UseMutex, so a hook must not call beginThreadUse() or endThreadUse() on this
            // reference.
            QMutexLocker hookLocker(&s_RetireHookMutex);
            hook = s_RetireWaitHook;
        }
        if (hook)
            hook();
    }
    // Tested in a loop because a condition wait may wake without the hold having ended.
    while (m_UsingThread && m_UsingThread != self)
        m_UseEnded.wait(&m_UseMutex);
}

void CTask::setRetireWaitHookForTesting(std::function<void()> hook)
{
    QMutexLocker locker(&s_RetireHookMutex);
    s_RetireWaitHook = std::move(hook);
}

// The caller must not hold the task lock here: the performing thread needs it in exitPerform(),
// and both would wait for each other.
void CTaskDeleter::operator()(CTask *task) const
{
    if (!task)
        return;
    // Before any destructor runs: the most derived one would otherwise go
    // while the thread still calls the task's own exitPerform().
    task->reference()->retire(true);
    delete task;
}

CTask::CTask(Task taskType, const QString &taskName, const QString &description, qint64 expiry)
    : m_Reference(new CTaskReference(this))
    , m_TaskType(taskType)
    , m_Description(description)
    , m_Expiry(expiry)
    , m_TaskName(taskName.isEmpty() ? QStringLiteral("Task???") : taskName)
{
    QMutexLocker locker(&s_Mutex);
    s_Tasks.append(this);
}

CTask::~CTask()
{
    // Owners that use CTaskDeleter have waited already; for the others no
    // thread takes the task up again (waiting here would be too late: the
    // derived parts are gone, and a thread in its perform then skips
    // exitPerform()).
    m_Reference->retire(false);
    CTaskCoordinator *coordinator = nullptr;
    {
        // A thread that kept the reference and locks it after this block finds m_Task null. The
        // nested calls lock again, which the recursive mutex permits.
        QMutexLocker locker(&m_Reference->m_Mutex);
        m_Last.clear();
        m_Current.clear();
        m_Next.clear();
        if (CTaskManager::exists())
            taskManagerForTask()->taskExitsPerform(this);
        removeFromQueue();
        coordinator = leaveCoordinatorLocked();
        m_Reference->m_Task = nullptr;
    }
    if (coordinator)
        coordinator->scheduleNextWaitingTask();
    if (isWorkingCacheManagerInitialized())
        sWorkingCacheManager()->resetUnconfirmedCacheReservation(this);
    // Taken only after the task lock is released, because toggleAllTasks() and
    // unscheduleAllTasks() take the two in the opposite order, s_Mutex first.
    QMutexLocker locker(&s_Mutex);
    s_Tasks.removeOne(this);
}

void CTask::setApplicationState(ApplicationState state)
{
    KM_INFO << "old:" << int(CApplicationState::get()) << "new:" << int(state);
    const CApplicationState::State old = CApplicationState::set(CApplicationState::State(state));
    // The queues hand out work again: idle threads need not wait their period out.
    if (state == AppStateRunning && old != CApplicationState::Running && CTaskManager::exists())
        taskManagerForTask()->wakeIdleThreads();
}

CTask::ApplicationState CTask::getApplicationState()
{
    return ApplicationState(CApplicationState::get());
}

bool CTask::isApplicationRunning()
{
    return CApplicationState::isRunning();
}

bool CTask::getTasksMayStart()
{
    return s_TasksMayStart.loadAcquire() != 0;
}

void CTask::setTasksMayStart(bool mayStart)
{
    // Release pairs with the acquire in getTasksMayStart(): a thread that reads 1 also sees what
    // was written before the gate opened.
    s_TasksMayStart.storeRelease(mayStart ? 1 : 0);
}

void CTask::toggleAllTasks()
{
    // s_Mutex is not recursive and stays held through the loop, so a scheduling override called
    // here must not create or destroy a task.
    QMutexLocker locker(&s_Mutex);
    for (CTask *task : qAsConst(s_Tasks)) {
        if (dynamic_cast<CSpaceTask *>(task) || task->m_TaskType == TaskMultiGetLog)
            continue;
        // Both tests are needed: for a disabled user isSchedulable() can still be true while
        // isRunnable() is false.
        if (task->isSchedulable() && task->isRunnable(false, false))
            task->scheduleAsap(false);
        else
            task->unschedule();
    }
}

void CTask::unscheduleAllTasks()
{
    QMutexLocker locker(&s_Mutex);
    for (CTask *task : qAsConst(s_Tasks))
        task->unschedule();
}

void CTask::prepareTask() { }

bool CTask::isSchedulable() const
{
    if (!isApplicationRunning())
        return false;
    const bool wipeOut = isWipeOutKind(m_TaskType);
    if (!getTasksMayStart() && !wipeOut)
        return false;
    CRegServer *server = CKernel::sRegServer();
    // On a wiped-out device only the wipe-out kinds and the poller are accepted. Without a server
    // object this test is skipped.
    if (server && server->isDeviceWipedOut())
        return wipeOut || m_TaskType == TaskRegServerPoller;
    return true;
}

void CTask::schedule(quint64 delayMs)
{
    if (!isSchedulable())
        return;
    CTaskManager *manager = taskManagerForTask();
    if (!manager)
        return;
    // A missing queue has been reported by the manager; the request is dropped.
    if (delayMs == 0) {
        if (CTaskQueue *queue = manager->asapQ())
            schedule(CScheduleInfo(queue, 0), false);
        return;
    }
    if (CTaskQueue *queue = manager->terminQ()) {
        // The queue gets an absolute due time: at now = 1000000 a delay of 5000 gives 1005000.
        const quint64 now = quint64(CClock::instance()->currentMSecsSinceEpoch());
        schedule(CScheduleInfo(queue, now + delayMs), false);
    }
}

void CTask::scheduleAsap(bool front)
{
    if (!isSchedulable())
        return;
    CTaskManager *manager = taskManagerForTask();
    if (!manager)
        return;
    if (CTaskQueue *queue = manager->asapQ())
        schedule(CScheduleInfo(queue, 0), front);
}

void CTask::schedule(const CScheduleInfo &info, bool front)
{
    if (!isSchedulable())
        return;
    KM_ASSERT_RETURN_VOID(!info.isNull());
    QMutexLocker locker(&m_Reference->m_Mutex);
    m_Next = info;
    // While the task performs, requests only collect; exitPerform() queues them.
    if (!m_InPerform.load())
        addToQueue(front);
}

void CTask::reschedule(bool front)
{
    if (!isSchedulable())
        return;
    QMutexLocker locker(&m_Reference->m_Mutex);
    m_Next = m_Last;
    if (!m_InPerform.load())
        addToQueue(front);
}

// Callers test isSchedulable() first, so a refusal here is reported. When the schedule is
// unchanged the task keeps its place, even if front is set.
void CTask::addToQueue(bool front)
{
    if (!isSchedulable()) {
        kmPrintAssert("isSchedulable()", __FILE__, __LINE__, nullptr);
        return;
    }
    QMutexLocker locker(&m_Reference->m_Mutex);
    // Equal: the task already waits under that schedule.
    if (m_Current == m_Next)
        return;
    removeFromQueue();
    // removeTask() is expected to have cleared m_MyQueue, and addTask() below to set it to the new
    // queue.
    KM_ASSERT(!m_MyQueue);
    m_Current = m_Next;
    if (CTaskQueue *queue = m_Current.getQueue()) {
        queue->addTask(this, front);
        KM_ASSERT((m_Current.getQueue() == m_MyQueue));
    }
}

void CTask::removeFromQueue()
{
    QMutexLocker locker(&m_Reference->m_Mutex);
    if (m_MyQueue)
        m_MyQueue->removeTask(this);
}

// Does not interrupt a running perform, but drops the requests collected so far; those made later
// in the same perform are still queued by exitPerform().
void CTask::unschedule()
{
    CTaskCoordinator *coordinator = nullptr;
    {
        QMutexLocker locker(&m_Reference->m_Mutex);
        removeFromQueue();
        m_Last.clear();
        m_Current.clear();
        m_Next.clear();
        coordinator = leaveCoordinatorLocked();
    }
    // The next waiting task is scheduled without our lock held, so no thread
    // ever waits for a second task lock.
    if (coordinator)
        coordinator->scheduleNextWaitingTask();
}

CTaskCoordinator *CTask::leaveCoordinatorLocked()
{
    CTaskCoordinator *coordinator = m_Coordinator.load();
    if (!coordinator)
        return nullptr;
    // Non-null only if the task really was on the waiting list, so the caller starts a successor
    // only when a place was given up.
    return coordinator->removeWaitingTask(this) ? coordinator : nullptr;
}

QSharedPointer<CTaskReference> CTask::enterPerform()
{
    QMutexLocker locker(&m_Reference->m_Mutex);
    m_InPerform.store(true);
    if (CTaskManager *manager = taskManagerForTask())
        manager->taskEnteredPerform(this);
    // Forgets the request that led to this perform. Otherwise exitPerform() would take it for a
    // new one and queue the task again after each run.
    m_Next.clear();
    if (m_Expiry > 0)
        m_ExpiryTimer.start();
    return m_Reference;
}

void CTask::exitPerform()
{
    QMutexLocker locker(&m_Reference->m_Mutex);
    m_Last = m_Current;
    // Must come before addToQueue(): a request equal to the schedule just performed would
    // otherwise look as if it were already waiting and be dropped.
    m_Current.clear();
    // A thread that is being stopped leaves what was asked during the perform
    // unqueued.
    if (isCurrentThreadRunningNotInteruptRequested() && !m_Next.isNull() && isSchedulable())
        addToQueue(false);
    if (CTaskManager *manager = taskManagerForTask())
        manager->taskExitsPerform(this);
    // Cleared last, still under the task lock, so a schedule() from another thread waits and then
    // queues directly instead of leaving its request in m_Next.
    m_InPerform.store(false);
    m_ExpiryTimer.invalidate();
}

bool CTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    if (!isApplicationRunning())
        return false;
    const bool wipeOut = isWipeOutKind(m_TaskType);
    if (!getTasksMayStart() && !wipeOut)
        return false;
    QMutexLocker locker(&m_Reference->m_Mutex);
    if (calledFromPerform) {
        if (!isCurrentThreadRunningNotInteruptRequested())
            return false;
        if (!m_InPerform.load())
            return false;
    }
    // The poller and the wipe-out keep running for a disabled or wiped-out account.
    if (!wipeOut && m_TaskType != TaskRegServerPoller) {
        CRegServer *server = CKernel::sRegServer();
        if (server && (server->isUserDisabled() || server->isDeviceWipedOut()))
            return false;
    }
    if (m_UnconfirmedCacheReservation.load())
        return false;
    // The expiry counts only inside a perform, so checkExpiry has no effect without
    // calledFromPerform.
    if (checkExpiry && calledFromPerform)
        return !hasExpired();
    return true;
}

bool CTask::hasExpired() const
{
    QMutexLocker locker(&m_Reference->m_Mutex);
    // With m_Expiry 5000, 5000 ms elapsed is not yet expired but 5001 is. Outside a perform the
    // timer is invalid and the result is false.
    return m_Expiry > 0 && m_ExpiryTimer.isValid() && m_ExpiryTimer.elapsed() > m_Expiry;
}

QStringList CTask::getTaskDescriptionList(TaskDescriptionFields fields) const
{
    // Name first, then description; FieldSpace adds nothing here.
    QStringList list;
    if (fields.testFlag(FieldTaskName))
        list << getTaskName();
    if (fields.testFlag(FieldDescription))
        list << m_Description;
    return list;
}

QString CTask::getTaskName() const
{
    // The name has its own mutex, so reading it never waits for the task lock.
    QMutexLocker locker(&m_NameMutex);
    return m_TaskName;
}

void CTask::setTaskName(const QString &taskName)
{
    // Unlike the constructor, which substitutes a default, an empty name is reported and the old
    // one kept.
    if (taskName.isEmpty()) {
        kmPrintAssert("!taskName.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    QMutexLocker locker(&m_NameMutex);
    m_TaskName = taskName;
}

CScheduleInfo CTask::getLastScheduleInfo() const
{
    // The copy is made under the task lock, so it is consistent, but the task may have moved on by
    // the time the caller reads it.
    QMutexLocker locker(&m_Reference->m_Mutex);
    return CScheduleInfo(m_Last);
}

CScheduleInfo CTask::getCurrentScheduleInfo() const
{
    QMutexLocker locker(&m_Reference->m_Mutex);
    return CScheduleInfo(m_Current);
}

CScheduleInfo CTask::getNextScheduleInfo() const
{
    QMutexLocker locker(&m_Reference->m_Mutex);
    return CScheduleInfo(m_Next);
}
