#include "core/TaskThread.h"

#include "core/AsapTaskQueue.h"
#include "core/ScheduleTaskQueue.h"
#include "core/Task.h"
#include "kernel/Global.h"

CTaskThread::CTaskThread()
{
    const bool ok = connect(this, SIGNAL(finished()), this, SLOT(onThreadFinished()));
    KM_ASSERT(ok);
}

CTaskThread::~CTaskThread() = default;

void CTaskThread::setTaskQueue(CTaskQueue *queue)
{
    const bool t1 = dynamic_cast<CAsapTaskQueue *>(queue) != nullptr;
    const bool t2 = dynamic_cast<CScheduleTaskQueue *>(queue) != nullptr;
    KM_ASSERT(!queue || t1 || t2);
    m_ThreadQueue.store(queue);
}

QVariant CTaskThread::info() const
{
    QMutexLocker locker(&m_InfoMutex);
    return m_Info;
}

void CTaskThread::setInfo(const QVariant &info)
{
    QMutexLocker locker(&m_InfoMutex);
    m_Info = info;
}

void CTaskThread::run()
{
    while (isRunning() && !isInterruptionRequested()) {
        CTaskQueue *queue = m_ThreadQueue.load();
        if (!queue)
            break;
        // Read before looking, so that work queued after the look ends the wait.
        const quint64 wakeCount = queue->wakeCount();
        CTask *task = queue->nextTask();
        if (!task) {
            if (!isRunning() || isInterruptionRequested())
                break;
            queue->waitForWork(this, wakeCount);
            continue;
        }
        // nextTask() handed the task out locked: it cannot be unscheduled or
        // destroyed before it is marked as performing.
        setInfo(task->getTaskName());
        const QSharedPointer<CTaskReference> reference = task->enterPerform();
        queue->enterPerform(this);
        task->unlockTask();

        task->prepareTask();
        task->performTask();

        // A task destroyed during its perform has cleared m_Task; leave it be.
        reference->m_Mutex.lock();
        if (reference->m_Task)
            reference->m_Task->exitPerform();
        queue->exitPerform(this);
        reference->m_Mutex.unlock();
        setInfo(QVariant());
    }
}

void CTaskThread::onThreadFinished()
{
    if (CTaskQueue *queue = m_ThreadQueue.exchange(nullptr)) {
        queue->cleanupThread(this);
        deleteLater();
    }
}
