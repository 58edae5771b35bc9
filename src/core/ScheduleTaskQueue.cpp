/*
 * Keeps tasks in a map sorted by due time and hands out the first one once the clock has reached
 * it. addTask files a task under a fresh key and announces a new earliest one, msUntilDue tells
 * how long the first entry still has, and nextTask takes it out. Here the map and the tasks' queue
 * fields change only under m_Mutex, and a task's reference mutex is locked before m_Mutex.
 */
#include "core/ScheduleTaskQueue.h"

#include <limits>

#include "core/Task.h"
#include "kernel/Global.h"
#include "misc/Clock.h"

CScheduleTaskQueue::CScheduleTaskQueue()
    : CScheduleTaskQueue(2, TypeSchedule, QStringLiteral("SCHED"))
{
}

CScheduleTaskQueue::CScheduleTaskQueue(int threadCount, Type type, const QString &info)
    : CTaskQueue(threadCount, type, info)
{
}

CScheduleTaskQueue::~CScheduleTaskQueue() = default;

void CScheduleTaskQueue::addTask(CTask *task, bool front)
{
    Q_UNUSED(front)
    KM_ASSERT_RETURN_VOID(task);
    const CScheduleID id(task->m_Current.getExecTime());
    bool earliest = false;
    {
        QMutexLocker locker(&m_Mutex);
        KM_ASSERT_RETURN_VOID(!task->m_MyQueue);
        m_ScheduledTasks.insert(id, task);
        task->m_ScheduleID = id;
        task->m_MyQueue = this;
        // Sequence numbers make the keys unique, so equality means this very task came first.
        earliest = m_ScheduledTasks.firstKey() == id;
    }
    // Only a new earliest task can be due before a waiting thread wakes.
    announceWork(
        earliest ? qMax<quint64>(id.getExecTime(), 1) : std::numeric_limits<quint64>::max());
}

qint64 CScheduleTaskQueue::msUntilDue() const
{
    QMutexLocker locker(&m_Mutex);
    if (m_ScheduledTasks.isEmpty())
        return -1;
    const quint64 due = m_ScheduledTasks.firstKey().getExecTime();
    const quint64 now = quint64(CClock::instance()->currentMSecsSinceEpoch());
    if (due <= now)
        return 0;
    // Capped at the largest int: a task due in 30 days (2592000000 ms) reports 2147483647.
    return qint64(qMin<quint64>(due - now, quint64(std::numeric_limits<int>::max())));
}

void CScheduleTaskQueue::removeTask(CTask *task)
{
    QMutexLocker locker(&m_Mutex);
    dequeue(task);
}

void CScheduleTaskQueue::dequeue(CTask *task)
{
    KM_ASSERT_RETURN_VOID(task);
    if (task->m_MyQueue != this)
        return;
    m_ScheduledTasks.remove(task->m_ScheduleID);
    task->m_ScheduleID = CScheduleID();
    task->m_MyQueue = nullptr;
}

CTask *CScheduleTaskQueue::nextTask()
{
    if (!CTask::isApplicationRunning())
        return nullptr;
    const quint64 now = quint64(CClock::instance()->currentMSecsSinceEpoch());
    QMutexLocker locker(&m_Mutex);
    while (!m_ScheduledTasks.isEmpty()) {
        const auto first = m_ScheduledTasks.constBegin();
        // The key carries the execution time the task was queued under, so
        // the due test needs nothing of the task itself.
        if (now < first.key().getExecTime())
            break;
        const CScheduleID id = first.key();
        CTask *task = first.value();
        // The copy keeps the reference alive while neither mutex is held; the queue lock is
        // dropped to keep the lock order.
        const QSharedPointer<CTaskReference> reference = task->m_Reference;
        locker.unlock();
        reference->m_Mutex.lock();
        locker.relock();
        // Same entry still queued: an unschedule and a new, later schedule in
        // between must not let the task out early.
        if (reference->m_Task == task && task->m_MyQueue == this && task->m_ScheduleID == id) {
            dequeue(task);
            // Returned with the reference's mutex still locked, so the caller has to unlock it.
            return task;
        }
        // The entry changed meanwhile, so the loop looks at the map's first entry afresh.
        reference->m_Mutex.unlock();
    }
    return nullptr;
}

int CScheduleTaskQueue::taskCount() const
{
    QMutexLocker locker(&m_Mutex);
    return m_ScheduledTasks.count();
}
