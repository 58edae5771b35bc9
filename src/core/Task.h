#pragma once

#include <atomic>

#include <QAtomicInt>
#include <QFlags>
#include <QList>
#include <QMutex>
#include <QRecursiveMutex>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QWaitCondition>

#include <functional>

#include "core/ScheduleInfo.h"
#include "kernel/ApplicationState.h"
#include "kernel/Kernel.h"
#include "misc/Clock.h"

class CTask;
class CTaskCoordinator;
class CTaskQueue;

// The task lock, shared by the task and the thread that performs it, so the
// mutex outlives the task. m_Task is cleared (under m_Mutex) when the task is
// destroyed; whoever holds a reference checks it before touching the task.
class CTaskReference
{
    Q_DISABLE_COPY(CTaskReference)

public:
    explicit CTaskReference(CTask *task)
        : m_Task(task)
    {
    }

    QRecursiveMutex m_Mutex;
    // Guarded by m_Mutex:
    CTask *m_Task;

    // A task thread holds the task from the moment it takes it out of its
    // queue (under m_Mutex) until its exitPerform() has returned. False,
    // and nothing held, for a task that is being destroyed.
    bool beginThreadUse();
    void endThreadUse();
    // Refuses every later hold; with `wait`, first waits until no other
    // thread holds the task. The holding thread itself never waits: a task
    // destroyed from its own perform is not called again.
    void retire(bool wait);

private:
    QMutex m_UseMutex;
    QWaitCondition m_UseEnded;
    // Guarded by m_UseMutex:
    Qt::HANDLE m_UsingThread = nullptr;
    bool m_Retired = false;
};

// Base of every background task. A concrete task passes its kind, name,
// description and expiry to the constructor and implements performTask(); it
// runs on a task thread (see CTaskQueue) without the task lock. Scheduling,
// unscheduling and queries are allowed from any thread.
//
// Life of a task: unscheduled -> queued (m_MyQueue set) -> performing (handed
// out by a queue, m_InPerform set; new requests collect in m_Next) -> queued
// again when m_Next was set, else unscheduled.
//
// Lock order: task lock, then a coordinator's mutex, then a queue's mutex,
// then the task manager's mutex. No code holds two task locks at once. A
// queue's wake mutex is innermost: nothing is locked while it is held.
//
// Also home of the process-wide application state that gates the queues, the
// database layer and every long loop (read lock-free).
class CTask : public CKernel
{
    Q_DISABLE_COPY(CTask)

public:
    // Mirrors CApplicationState (value 1 is not used).
    enum ApplicationState {
        AppStateRunning = CApplicationState::Running,
        AppStateStopping = CApplicationState::Stopping,
        AppStateStopped = CApplicationState::Stopped,
    };

    // Kinds of task; values 0, 11, 21 and 26 are not used.
    enum Task {
        TaskArchiver = 1,
        TaskSetUserInfo = 2,
        TaskCleanupArchive = 3,
        TaskDelayedSynchronizer = 4,
        TaskDiskFreeSpaceCheck = 5,
        TaskDownloader = 6,
        TaskInvitationSender = 7,
        TaskInviteUserLookup = 8,
        TaskLogPoller = 9,
        TaskMessageBuilder = 10,
        TaskRebalance = 12,
        TaskScanner = 13,
        TaskSendMessage = 14,
        TaskRegServerPoller = 15,
        TaskSpacePhase = 16,
        TaskStatisticsPoller = 17,
        TaskSynchronizer = 18,
        TaskTransferOut = 19,
        TaskCleanupSpaceFileCache = 20,
        TaskWipeOut = 22,
        TaskWipeOutSpace = 23,
        TaskRegRepo = 24,
        TaskSnapshot = 25,
        TaskOfflineAvailableSpace = 27,
        TaskMultiGetLog = 28,
        TaskIdleShutdown = 29,
        TaskSoftLocking = 30,
        TaskReadConfirmation = 31,
    };
    // The number of task kinds: runnability travels as a bit array of this size.
    static constexpr int NTasks = 32;

    enum TaskDescriptionField {
        FieldTaskName = 1,
        FieldDescription = 2,
        FieldSpace = 4,
    };
    Q_DECLARE_FLAGS(TaskDescriptionFields, TaskDescriptionField)

    // Expiry in milliseconds: the time one perform should not exceed; 0 or
    // negative means none. An empty name becomes "Task???".
    CTask(Task taskType, const QString &taskName, const QString &description, qint64 expiry);
    virtual ~CTask();

    // Application state and start gate (class-wide, any thread).
    static void setApplicationState(ApplicationState state);
    static ApplicationState getApplicationState();
    static bool isApplicationRunning();
    // Set once when the background tasks are started after login; never reset.
    static bool getTasksMayStart();
    static void setTasksMayStart(bool mayStart);
    // Schedules every registered non-Space task that may run, unschedules the
    // others (the multi-space log poller is left alone).
    static void toggleAllTasks();
    static void unscheduleAllTasks();

    // Called on the task thread before performTask(); nothing here.
    virtual void prepareTask();
    // The work. Runs without the task lock; to run again, schedule from here.
    virtual void performTask() = 0;
    // Whether a schedule request is accepted at all.
    virtual bool isSchedulable() const;
    // Delay 0: ASAP queue; otherwise the timed queue at now + delay.
    virtual void schedule(quint64 delayMs);
    // The ASAP queue, at its front when front is set.
    virtual void scheduleAsap(bool front);
    // Whether the task may run now. checkExpiry: also test the expiry;
    // calledFromPerform: the caller is this task's own perform.
    virtual bool isRunnable(bool checkExpiry, bool calledFromPerform) const;
    virtual QStringList getTaskDescriptionList(TaskDescriptionFields fields) const;
    // Perform cycle, driven by the task thread (which holds the task lock).
    virtual QSharedPointer<CTaskReference> enterPerform();
    virtual void exitPerform();

    // Merges the request into m_Next and queues it unless the task performs.
    void schedule(const CScheduleInfo &info, bool front);
    // Asks again for the schedule of the last perform.
    void reschedule(bool front);
    // Moves the task into the queue of m_Current merged with m_Next.
    void addToQueue(bool front);
    void removeFromQueue();
    // Out of its queue and its coordinator's waiting list, all schedules null.
    void unschedule();

    bool hasExpired() const;

    Task getTaskType() const { return m_TaskType; }
    QString getTaskName() const;
    void setTaskName(const QString &taskName);
    QString getDescription() const { return m_Description; }
    qint64 getExpiry() const { return m_Expiry; }
    bool isInPerform() const { return m_InPerform.load(); }

    CScheduleInfo getLastScheduleInfo() const;
    CScheduleInfo getCurrentScheduleInfo() const;
    CScheduleInfo getNextScheduleInfo() const;

    // Set and cleared by the working-cache manager while a cache reservation
    // of the task waits for confirmation.
    bool hasUnconfirmedCacheReservation() const { return m_UnconfirmedCacheReservation.load(); }
    void setHasUnconfirmedCacheReservation(bool pending)
    {
        m_UnconfirmedCacheReservation.store(pending);
    }

    // The task lock and the thread hold, for the task threads.
    QSharedPointer<CTaskReference> reference() const { return m_Reference; }
    void lockTask() const { m_Reference->m_Mutex.lock(); }
    void unlockTask() const { m_Reference->m_Mutex.unlock(); }

    // Called only by the coordinator whose waiting list takes or drops the task.
    void setCoordinator(CTaskCoordinator *coordinator) { m_Coordinator.store(coordinator); }
    CTaskCoordinator *getCoordinator() const { return m_Coordinator.load(); }

private:
    friend class CAsapTaskQueue;
    friend class CScheduleTaskQueue;
    friend class CTaskCoordinator;

    // The waiting list of the coordinator, if any, gives up the task; the
    // next waiting task is scheduled by the caller once the task lock is free.
    CTaskCoordinator *leaveCoordinatorLocked();

    // Set in the constructor, never replaced:
    const QSharedPointer<CTaskReference> m_Reference;
    const Task m_TaskType;
    const QString m_Description;
    const qint64 m_Expiry;

    // Guarded by the task lock (and, for the two queue fields, also by the
    // mutex of the queue that holds the task):
    std::atomic<bool> m_InPerform {false};
    CTaskQueue *m_MyQueue = nullptr;
    CScheduleID m_ScheduleID;
    CScheduleInfo m_Last;
    CScheduleInfo m_Current;
    CScheduleInfo m_Next;
    CElapsedTimer m_ExpiryTimer;

    // Written by the coordinator under its own mutex, read anywhere:
    std::atomic<CTaskCoordinator *> m_Coordinator {nullptr};
    std::atomic<bool> m_UnconfirmedCacheReservation {false};

    mutable QMutex m_NameMutex;
    // Guarded by m_NameMutex (threads read it for their log context):
    QString m_TaskName;

public:
    // Called when retire() has to wait for a task thread (tests only).
    static void setRetireWaitHookForTesting(std::function<void()> hook);

private:
    static QAtomicInt s_TasksMayStart;
    // Every live task in order of construction, guarded by s_Mutex.
    static QList<CTask *> s_Tasks;
    static QMutex s_Mutex;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CTask::TaskDescriptionFields)

// Destroys a task that a task thread may be performing: it waits until the
// thread has left exitPerform(), so that no call of the thread reaches a
// half-destroyed task. For owners of tasks that are scheduled (std::unique_ptr
// deleter).
struct CTaskDeleter
{
    void operator()(CTask *task) const;
};
