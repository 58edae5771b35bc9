#include "core/TaskQueue.h"

#include "core/TaskThread.h"
#include "kernel/Global.h"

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

void CTaskQueue::exitThreads()
{
    QMutexLocker locker(&m_Mutex);
    const QList<CTaskThread *> threads = m_Threads;
    for (CTaskThread *thread : threads) {
        if (thread->isRunning() && !thread->isFinished()) {
            thread->requestInterruption();
            thread->quit();
        } else if (thread->wait(0)) {
            thread->requestInterruption();
            thread->quit();
            thread->setTaskQueue(nullptr);
            m_Threads.removeAll(thread);
            if (m_ThreadIdleCount > 0)
                --m_ThreadIdleCount;
            thread->deleteLater();
        } else {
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
