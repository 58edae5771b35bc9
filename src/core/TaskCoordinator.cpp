/*
 * Grants one task at a time a nested lock and keeps the refused ones in arrival order. A refused
 * task is listed and told its coordinator; it is expected to end its perform and call again when
 * rescheduled. Freeing the lock, or removing a task while the lock is free, leads to
 * scheduleNextWaitingTask(), which schedules the head of the list but does not give it the lock:
 * the task takes it with its own next lockCoordinator(). Count, owner and list change together
 * under one mutex.
 */
#include "core/TaskCoordinator.h"

#include "core/Task.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

CTaskCoordinator::CTaskCoordinator() = default;

CTaskCoordinator::~CTaskCoordinator() = default;

bool CTaskCoordinator::lockCoordinator(CTask *task)
{
    QMutexLocker locker(&m_Mutex);
    const int count = m_LockCount.load();
    // A nested lock just counts up: after two successful calls the count is 2, and two unlocks are
    // needed before the turn passes on.
    if (count != 0 && m_LockingTask.load() == task) {
        m_LockCount.store(count + 1);
        return true;
    }
    if (count == 0 && m_TaskQueue.isEmpty()) {
        m_LockingTask.store(task);
        m_LockCount.store(1);
        return true;
    }
    // The entry leaves the list in the same locked section that sets the owner, so no other task
    // can slip in between.
    if (count == 0 && m_TaskQueue.first() == task) {
        removeFromQueue(0);
        m_LockingTask.store(task);
        m_LockCount.store(1);
        return true;
    }
    // Held by another task, or free but reserved for the first waiting one.
    if (m_TaskQueue.contains(task)) {
        if (count == 0) {
            KM_WARNING << QStringLiteral("Task %1 already waiting. Queue length: %2, Next task: %3")
                              .arg(task->getTaskName())
                              .arg(m_TaskQueue.count())
                              .arg(m_TaskQueue.first() ? m_TaskQueue.first()->getTaskName()
                                                       : QString());
        }
        return false;
    }
    addToQueue(task);
    return false;
}

void CTaskCoordinator::unlockCoordinator(CTask *task)
{
    bool handOn = false;
    {
        QMutexLocker locker(&m_Mutex);
        if (!task || m_LockingTask.load() != task) {
            KM_CRITICAL << QStringLiteral("%1 did not lock this resource")
                               .arg(task ? task->getTaskName() : QString());
            return;
        }
        const int count = m_LockCount.load() - 1;
        m_LockCount.store(count);
        if (count == 0) {
            m_LockingTask.store(nullptr);
            handOn = true;
        }
    }
    // The mutex must be released first: scheduling requests a task's lock, which has to come
    // before m_Mutex.
    if (handOn)
        scheduleNextWaitingTask();
}

void CTaskCoordinator::removeFromCoordinator(CTask *task)
{
    if (removeWaitingTask(task))
        scheduleNextWaitingTask();
}

bool CTaskCoordinator::removeWaitingTask(CTask *task)
{
    QMutexLocker locker(&m_Mutex);
    const int index = m_TaskQueue.indexOf(task);
    if (index >= 0)
        removeFromQueue(index);
    // True also when the task was not listed, so the caller may schedule the same first task once
    // more.
    return m_LockCount.load() == 0;
}

QList<CTask *> CTaskCoordinator::waitingTasks() const
{
    QMutexLocker locker(&m_Mutex);
    return m_TaskQueue;
}

void CTaskCoordinator::scheduleNextWaitingTask()
{
    for (;;) {
        CTask *next = nullptr;
        QSharedPointer<CTaskReference> reference;
        {
            QMutexLocker locker(&m_Mutex);
            if (m_LockCount.load() != 0 || m_TaskQueue.isEmpty())
                return;
            next = m_TaskQueue.first();
            if (!next) {
                kmPrintAssert("next_task", __FILE__, __LINE__, nullptr);
                return;
            }
            // Alive while listed: its destructor must pass our mutex to leave.
            reference = next->m_Reference;
        }
        // The shared reference keeps this mutex alive even if the task is destroyed after m_Mutex
        // was released. Until m_Task has been compared below, next may dangle and must not be
        // dereferenced.
        QMutexLocker taskLocker(&reference->m_Mutex);
        QMutexLocker locker(&m_Mutex);
        // The list may have changed while no lock was held; only the task that
        // is first now, with the lock still free, gets the turn.
        if (m_LockCount.load() != 0 || m_TaskQueue.isEmpty())
            return;
        if (reference->m_Task != next || m_TaskQueue.first() != next)
            continue;
        // Stays first in the list until it takes the lock or is removed. When
        // it cannot be scheduled now (the agent stops), the lock stays
        // reserved for it.
        next->scheduleAsap(true);
        return;
    }
}

void CTaskCoordinator::addToQueue(CTask *task)
{
    KM_ASSERT_RETURN_VOID(task);
    KM_ASSERT_RETURN_VOID(!m_TaskQueue.contains(task));
    m_TaskQueue.append(task);
    task->setCoordinator(this);
}

void CTaskCoordinator::removeFromQueue(int index)
{
    if (m_TaskQueue.isEmpty())
        return;
    KM_ASSERT_RETURN_VOID(index >= 0);
    KM_ASSERT_RETURN_VOID(index < m_TaskQueue.count());
    CTask *task = m_TaskQueue.takeAt(index);
    KM_ASSERT_RETURN_VOID(task);
    task->setCoordinator(nullptr);
}

CTaskCoordinatorGuard::CTaskCoordinatorGuard(CTaskCoordinator *coordinator, CTask *task)
    : m_Coordinator(coordinator)
    , m_Task(task)
{
}

CTaskCoordinatorGuard::~CTaskCoordinatorGuard()
{
    // Undoes nested locks too: m_Locked 2 gives two unlocks. After a refused lock it is 0, nothing
    // is called, and the task keeps its place in the list.
    for (; m_Locked > 0; --m_Locked)
        m_Coordinator->unlockCoordinator(m_Task);
}

bool CTaskCoordinatorGuard::lockCoordinator()
{
    KM_ASSERT_RETURN(m_Coordinator, false);
    if (!m_Coordinator->lockCoordinator(m_Task))
        return false;
    ++m_Locked;
    return true;
}
