#include "core/TaskThread.h"

#include <QThreadStorage>

#include "core/AsapTaskQueue.h"
#include "core/ScheduleTaskQueue.h"
#include "core/Task.h"
#include "kernel/Global.h"
#include "platform/tsan/TsanAnnotations.h"

namespace {

#if defined(__SANITIZE_THREAD__)
// Kept in the ending thread's local storage: Qt deletes it there after the
// thread's deferred deletes (whose disconnections still read the thread
// object), the last point of the thread that our code sees. The thread
// sanitizer cannot see the rest of a detached thread's end.
class CTaskThreadEndMark
{
    Q_DISABLE_COPY(CTaskThreadEndMark)

public:
    explicit CTaskThreadEndMark(const CTaskThread *thread)
        : m_Thread(thread)
    {
    }
    ~CTaskThreadEndMark() { KM_TSAN_RELEASE(m_Thread); }

private:
    const CTaskThread *const m_Thread;
};

// Never destroyed: threads may end during static destruction.
QThreadStorage<CTaskThreadEndMark *> &taskThreadEndMarks()
{
    static auto *marks = new QThreadStorage<CTaskThreadEndMark *>;
    return *marks;
}
#endif

} // namespace

CTaskThread::CTaskThread()
{
    const bool ok = connect(this, SIGNAL(finished()), this, SLOT(onThreadFinished()));
    KM_ASSERT(ok);
    // Connected after the queued clean-up, so it runs on the ending thread
    // once the signal has read this object for that connection; the
    // destructor on the owner's thread comes after it.
    connect(this, &QThread::finished, this, [this] { KM_TSAN_RELEASE(this); }, Qt::DirectConnection);
}

CTaskThread::~CTaskThread()
{
    // The finished signal (whose delivery deletes this object) comes before
    // the thread's last steps inside Qt: its deferred deletes, its local
    // storage (the database connection's exit hook) and its event dispatcher
    // still use the object. A finished thread is waited for, which returns
    // once those are done.
    if (isFinished())
        wait();
    KM_TSAN_ACQUIRE(this);
}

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
#if defined(__SANITIZE_THREAD__)
    taskThreadEndMarks().setLocalData(new CTaskThreadEndMark(this));
#endif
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
        // destroyed before it is marked as performing. A task whose owner
        // has begun to destroy it is left alone.
        const QSharedPointer<CTaskReference> reference = task->reference();
        if (!reference->beginThreadUse()) {
            reference->m_Mutex.unlock();
            continue;
        }
        setInfo(task->getTaskName());
        task->enterPerform();
        queue->enterPerform(this);
        task->unlockTask();

        task->prepareTask();
        task->performTask();

        // A task destroyed during its perform (only by this thread: any other
        // destroyer waits for endThreadUse()) has cleared m_Task.
        reference->m_Mutex.lock();
        if (reference->m_Task)
            reference->m_Task->exitPerform();
        queue->exitPerform(this);
        reference->m_Mutex.unlock();
        reference->endThreadUse();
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
