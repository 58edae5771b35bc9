/*
 * Holds waiting tasks in a mutex-guarded list: addTask() queues one and announces it, nextTask()
 * hands out the first. A queued task points back through m_MyQueue, which keeps it in one queue at
 * a time. The two queues at the end differ only in thread count, type and name.
 */
#include "core/AsapTaskQueue.h"

#include "core/Task.h"
#include "kernel/Global.h"

CAsapTaskQueue::CAsapTaskQueue()
    : CAsapTaskQueue(4, TypeAsap, QStringLiteral("ASAP"))
{
}

CAsapTaskQueue::CAsapTaskQueue(int threadCount, Type type, const QString &info)
    : CTaskQueue(threadCount, type, info)
{
}

CAsapTaskQueue::~CAsapTaskQueue() = default;

void CAsapTaskQueue::addTask(CTask *task, bool front)
{
    {
        QMutexLocker locker(&m_Mutex);
        KM_ASSERT_RETURN_VOID(task);
        KM_ASSERT_RETURN_VOID(!task->m_MyQueue);
        if (front)
            m_Queue.prepend(task);
        else
            m_Queue.append(task);
        task->m_MyQueue = this;
    }
    // Called with m_Mutex released, since nextTask() needs that mutex.
    announceWork(0);
}

void CAsapTaskQueue::removeTask(CTask *task)
{
    QMutexLocker locker(&m_Mutex);
    dequeue(task);
}

void CAsapTaskQueue::dequeue(CTask *task)
{
    KM_ASSERT_RETURN_VOID(task);
    if (task->m_MyQueue != this)
        return;
    // A missing entry is only reported; the back pointer is cleared all the same.
    if (m_Queue.removeAll(task) == 0)
        kmPrintAssert("m_Queue.contains(task)", __FILE__, __LINE__, nullptr);
    task->m_MyQueue = nullptr;
}

// A returned task comes with its reference's m_Mutex still locked, for the caller to release.
CTask *CAsapTaskQueue::nextTask()
{
    if (!CTask::isApplicationRunning())
        return nullptr;
    QMutexLocker locker(&m_Mutex);
    while (!m_Queue.isEmpty()) {
        CTask *task = m_Queue.first();
        // The task is alive while it is queued: its destructor has to get past
        // removeTask(), which needs our mutex. Its reference keeps the task
        // lock alive even if the task goes away once we let go.
        const QSharedPointer<CTaskReference> reference = task->m_Reference;
        locker.unlock();
        reference->m_Mutex.lock();
        locker.relock();
        // The task may have been removed or destroyed while m_Mutex was free. m_Task is compared
        // first, so a dead task is never dereferenced; on a mismatch the loop takes the new first
        // entry.
        if (reference->m_Task == task && task->m_MyQueue == this) {
            dequeue(task);
            return task;
        }
        reference->m_Mutex.unlock();
    }
    return nullptr;
}

int CAsapTaskQueue::taskCount() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Queue.count();
}

CScanAsapTaskQueue::CScanAsapTaskQueue()
    : CAsapTaskQueue(2, TypeScanAsap, QStringLiteral("SCANA"))
{
}

COfflineAvailableAsapTaskQueue::COfflineAvailableAsapTaskQueue()
    : CAsapTaskQueue(2, TypeOfflineAvailableAsap, QStringLiteral("OFAVA"))
{
}
