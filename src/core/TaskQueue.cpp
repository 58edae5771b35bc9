/*
 * Runs the thread side of a task queue: it starts named threads, counts the idle ones, puts them
 * to sleep and stops them, while storing and choosing tasks is left to subclasses. A thread reads
 * wakeCount(), asks for a task and, finding none, passes that count to waitForWork();
 * announceWork() and wakeAllThreads() raise the count, so a wake-up between these steps is not
 * lost. The thread list and idle count are guarded by m_Mutex, the wake state by m_WakeMutex. A
 * finished thread leaves the list through cleanupThread() or a later exitThreads().
 */
#include "core/TaskQueue.h"

#include <QDeadlineTimer>

#include "core/Task.h"
#include "core/TaskThread.h"
#include "kernel/Global.h"
#include "misc/Clock.h"

CTaskQueue::CTaskQueue(int threadCount, Type type, const QString &info)
    : m_ThreadIdleCount(threadCount)
    , m_ThreadCount(threadCount)
    , m_Info(info)
    , m_Type(type)
{
}

CTaskQueue::~CTaskQueue() = default;

void CTaskQueue::startThreads(QThread::Priority priority)
{
    QMutexLocker locker(&m_Mutex);
    for (int i = 0; i < m_ThreadCount; ++i) {
        CTaskThread *thread = new CTaskThread();
        thread->setObjectName(QStringLiteral("%1%2").arg(m_Info).arg(i));
        // Set before start(), so the running thread finds its queue from the beginning.
        thread->setTaskQueue(this);
        m_Threads.append(thread);
        thread->start(priority);
    }
}

void CTaskQueue::enterPerform(CTaskThread *thread)
{
    QMutexLocker locker(&m_Mutex);
    KM_ASSERT_RETURN_VOID(thread);
    KM_ASSERT_RETURN_VOID(m_Threads.contains(thread));
    if (m_ThreadIdleCount > 0)
        --m_ThreadIdleCount;
    else
        kmPrintAssert("(m_ThreadIdleCount > 0)", __FILE__, __LINE__, nullptr);
}

void CTaskQueue::exitPerform(CTaskThread *thread)
{
    QMutexLocker locker(&m_Mutex);
    KM_ASSERT_RETURN_VOID(thread);
    KM_ASSERT_RETURN_VOID(m_Threads.contains(thread));
    if (m_ThreadIdleCount < m_Threads.count())
        ++m_ThreadIdleCount;
    else
        kmPrintAssert("(m_ThreadIdleCount < m_Threads.count())", __FILE__, __LINE__, nullptr);
}

int CTaskQueue::threadCount() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Threads.count();
}

int CTaskQueue::threadIdleCount() const
{
    QMutexLocker locker(&m_Mutex);
    return m_ThreadIdleCount;
}

int CTaskQueue::runningThreadCount() const
{
    QMutexLocker locker(&m_Mutex);
    int running = 0;
    for (const CTaskThread *thread : m_Threads) {
        if (!thread->isFinished())
            ++running;
    }
    return running;
}

QString CTaskQueue::getInfo() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Info;
}

void CTaskQueue::setInfo(const QString &info)
{
    QMutexLocker locker(&m_Mutex);
    m_Info = info;
}

quint64 CTaskQueue::wakeCount() const
{
    QMutexLocker locker(&m_WakeMutex);
    return m_WakeCount;
}

int CTaskQueue::waitingThreadCount() const
{
    QMutexLocker locker(&m_WakeMutex);
    return m_WaitingThreads;
}

qint64 CTaskQueue::msUntilDue() const
{
    return -1;
}

void CTaskQueue::waitForWork(const QThread *thread, quint64 seenWakeCount)
{
    KM_ASSERT_RETURN_VOID(thread);
    qint64 waitMs = qMax(0, getIdleSleepMs());
    // While the agent is not running nothing is handed out, due or not; a
    // change of the application state wakes the thread.
    if (CTask::isApplicationRunning()) {
        // With an idle period of 1000 ms and a task due in 250 ms the wait is 250 ms; a task due
        // now gives 0 and the method returns at once. The base class's -1 leaves the idle period
        // as it is.
        const qint64 due = msUntilDue();
        if (due >= 0)
            waitMs = qMin(waitMs, due);
    }
    if (waitMs <= 0)
        return;
    const quint64 now = quint64(CClock::instance()->currentMSecsSinceEpoch());
    QMutexLocker locker(&m_WakeMutex);
    // Work announced before this point had no signal for this thread, but the changed count shows
    // it and the wait is skipped.
    if (m_WakeCount != seenWakeCount || thread->isInterruptionRequested())
        return;
    ++m_WaitingThreads;
    m_LatestWaitEnd = qMax(m_LatestWaitEnd, now + quint64(waitMs));
    const QDeadlineTimer deadline(waitMs);
    // A wake-up without cause re-enters the wait with the same deadline, so it cannot lengthen the
    // total.
    while (m_WakeCount == seenWakeCount && !thread->isInterruptionRequested()) {
        if (!m_WakeCondition.wait(&m_WakeMutex, deadline))
            break;
    }
    if (--m_WaitingThreads == 0)
        m_LatestWaitEnd = 0;
}

void CTaskQueue::announceWork(quint64 dueTime)
{
    bool wake = false;
    {
        QMutexLocker locker(&m_WakeMutex);
        ++m_WakeCount;
        // If the latest wait ends at 5000, a task due at 3000 needs a wake-up; for one due at 7000
        // the waiting threads wake by themselves earlier and work out a new wait.
        wake = m_WaitingThreads > 0 && (dueTime == 0 || dueTime < m_LatestWaitEnd);
    }
    // One task needs one thread; the woken thread takes the mutex first.
    if (wake)
        m_WakeCondition.wakeOne();
}

void CTaskQueue::wakeAllThreads()
{
    {
        QMutexLocker locker(&m_WakeMutex);
        ++m_WakeCount;
    }
    m_WakeCondition.wakeAll();
}

void CTaskQueue::exitThreads()
{
    requestThreadExit();
    // The interruption requests are set: waiting threads see them on waking.
    wakeAllThreads();
}

void CTaskQueue::requestThreadExit()
{
    QMutexLocker locker(&m_Mutex);
    // The loop removes threads from m_Threads, so it walks a copy.
    const QList<CTaskThread *> threads = m_Threads;
    for (CTaskThread *thread : threads) {
        if (thread->isRunning() && !thread->isFinished()) {
            thread->requestInterruption();
            thread->quit();
        } else if (thread->wait(0)) {
            // wait(0) succeeds for a thread that has ended or was never started, so it can be
            // dropped here at once.
            thread->requestInterruption();
            thread->quit();
            thread->setTaskQueue(nullptr);
            m_Threads.removeAll(thread);
            if (m_ThreadIdleCount > 0)
                --m_ThreadIdleCount;
            thread->deleteLater();
        } else {
            // Finished, but its system thread has not quite ended: it stays listed and keeps
            // threadCount() above 0, so the queue is not deleted yet.
            thread->requestInterruption();
            thread->quit();
        }
    }
}

void CTaskQueue::cleanupThread(CTaskThread *t)
{
    QMutexLocker locker(&m_Mutex);
    KM_ASSERT_RETURN_VOID(t);
    m_Threads.removeAll(t);
    if (m_ThreadIdleCount > 0)
        --m_ThreadIdleCount;
    else
        kmPrintAssert("(m_ThreadIdleCount > 0)", __FILE__, __LINE__, nullptr);
}
