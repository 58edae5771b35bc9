#pragma once

#include <atomic>

#include <QList>
#include <QMutex>
#include <QRecursiveMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

class CTask;
class CTaskThread;

// Base of the four task queues the task manager owns. A queue holds the tasks
// scheduled into it (it owns none of them) and a fixed set of task threads,
// each of which takes the next due task and performs it:
//
//   CTask::schedule...() --addTask--> queue --nextTask--> CTaskThread::run()
//                       <--removeTask--         (task handed out locked)
//
// Lock order: a task's lock before the queue's mutex. nextTask() therefore
// drops the mutex before it locks a task and checks again afterwards.
// Threads are created on the main thread and delete themselves once finished.
//
// An idle thread does not poll: it waits on the queue's wake condition for at
// most the idle period (the timed queue's threads only until the earliest due
// time) and is woken when a task is queued that it could take, when the
// application runs again and when it is asked to stop. The wake mutex is the
// innermost lock: nothing else is requested while it is held, and the
// condition is signalled after it has been released.
class CTaskQueue
{
    Q_DISABLE_COPY(CTaskQueue)

public:
    // The numbers carry meaning: a schedule request for a queue of a lower type
    // never displaces one of a higher type.
    enum Type {
        TypeSchedule = 0,
        TypeAsap = 1,
        TypeScanAsap = 2,
        TypeOfflineAvailableAsap = 3,
    };

    // The longest an idle thread waits before it looks at its queue again;
    // queued work wakes it at once.
    static constexpr int DefaultIdleSleepMs = 1000;

    CTaskQueue(int threadCount, Type type, const QString &info);
    virtual ~CTaskQueue();

    // Creates and starts m_ThreadCount further threads named <info><index>.
    virtual void startThreads(QThread::Priority priority);
    virtual void addTask(CTask *task, bool front) = 0;
    virtual void removeTask(CTask *task) = 0;
    // The next due task, locked by the caller's thread; null when none is due
    // or the application is not running.
    virtual CTask *nextTask() = 0;
    virtual int taskCount() const = 0;

    // Idle bookkeeping around a perform.
    void enterPerform(CTaskThread *thread);
    void exitPerform(CTaskThread *thread);

    int threadCount() const;
    int threadIdleCount() const;
    int runningThreadCount() const;
    bool isEmpty() const { return taskCount() == 0; }

    Type getType() const { return m_Type.load(); }
    void setType(Type type) { m_Type.store(type); }
    QString getInfo() const;
    void setInfo(const QString &info);

    // The longest an idle thread waits before it asks again.
    int getIdleSleepMs() const { return m_IdleSleepMs.load(); }
    void setIdleSleepMs(int ms) { m_IdleSleepMs.store(ms); }

    // Idle waiting, for the queue's own threads. A thread reads wakeCount()
    // before it asks for a task and hands it to waitForWork() when there was
    // none, so that work announced in between ends the wait at once.
    quint64 wakeCount() const;
    // Returns when work was announced since seenWakeCount, when the thread is
    // asked to stop, or after the idle period (or once the earliest timed
    // task is due), whichever comes first.
    void waitForWork(const QThread *thread, quint64 seenWakeCount);
    // Wakes every waiting thread: the application runs again, or the threads
    // are asked to stop.
    void wakeAllThreads();
    // The threads waiting for work at this moment.
    int waitingThreadCount() const;

    // Asks every thread to stop and drops those that have finished.
    void exitThreads();
    // Removes a finished thread (from its finished signal, on the main thread).
    void cleanupThread(CTaskThread *t);

protected:
    // Called by addTask() once the queue's mutex is released: wakes one
    // waiting thread if one of them should take a task due at dueTime
    // (milliseconds since the epoch; 0 means now), and in any case ends the
    // wait of a thread that is about to wait.
    void announceWork(quint64 dueTime);
    // Milliseconds until the earliest queued task is due (0 when it is due),
    // or -1 when the queue holds no timed task.
    virtual qint64 msUntilDue() const;

    // Guards every field of the queue and of its subclasses:
    mutable QRecursiveMutex m_Mutex;
    int m_ThreadIdleCount;
    int m_ThreadCount;
    QString m_Info;
    QList<CTaskThread *> m_Threads;

    // Read without the mutex (schedule merging asks for the type):
    std::atomic<Type> m_Type;
    std::atomic<int> m_IdleSleepMs {DefaultIdleSleepMs};

private:
    // The part of exitThreads() under m_Mutex.
    void requestThreadExit();

    mutable QMutex m_WakeMutex;
    QWaitCondition m_WakeCondition;
    // Guarded by m_WakeMutex:
    quint64 m_WakeCount = 0;
    int m_WaitingThreads = 0;
    // The latest end (milliseconds since the epoch) of a running wait; 0 when
    // nobody waits. Kept high while waits end, which costs a spare wake-up at
    // worst.
    quint64 m_LatestWaitEnd = 0;
};
