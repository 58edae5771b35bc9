#pragma once

#include <atomic>

#include <QList>
#include <QRecursiveMutex>
#include <QString>
#include <QThread>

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

    // An idle thread looks at its queue once a second.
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

    // How long an idle thread sleeps before it asks again.
    int getIdleSleepMs() const { return m_IdleSleepMs.load(); }
    void setIdleSleepMs(int ms) { m_IdleSleepMs.store(ms); }

    // Asks every thread to stop and drops those that have finished.
    void exitThreads();
    // Removes a finished thread (from its finished signal, on the main thread).
    void cleanupThread(CTaskThread *t);

protected:
    // Guards every field of the queue and of its subclasses:
    mutable QRecursiveMutex m_Mutex;
    int m_ThreadIdleCount;
    int m_ThreadCount;
    QString m_Info;
    QList<CTaskThread *> m_Threads;

    // Read without the mutex (schedule merging asks for the type):
    std::atomic<Type> m_Type;
    std::atomic<int> m_IdleSleepMs {DefaultIdleSleepMs};
};
