#pragma once

#include <atomic>

#include <QMutex>
#include <QThread>
#include <QVariant>

class CTaskQueue;

// One task thread: takes the next due task of its queue and performs it, and
// waits on the queue while nothing is due (see CTaskQueue::waitForWork). Created (and living) on the main thread by
// CTaskQueue::startThreads(); deletes itself once it has finished. Its property
// "info" names the task it performs, so log lines carry it.
class CTaskThread : public QThread
{
    Q_OBJECT
    Q_DISABLE_COPY(CTaskThread)
    Q_PROPERTY(QVariant info READ info WRITE setInfo)

public:
    CTaskThread();
    ~CTaskThread() override;

    // The queue served: null, a CAsapTaskQueue or a CScheduleTaskQueue.
    void setTaskQueue(CTaskQueue *queue);
    CTaskQueue *getTaskQueue() const { return m_ThreadQueue.load(); }

    QVariant info() const;
    void setInfo(const QVariant &info);

public slots:
    void onThreadFinished();

protected:
    void run() override;

private:
    // Written on the main thread, read by the loop.
    std::atomic<CTaskQueue *> m_ThreadQueue {nullptr};
    mutable QMutex m_InfoMutex;
    // Guarded by m_InfoMutex:
    QVariant m_Info;
};
