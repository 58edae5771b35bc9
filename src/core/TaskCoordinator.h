#pragma once

#include <atomic>

#include <QList>
#include <QRecursiveMutex>

class CTask;

// Lets one task of a Space at a time do the work that changes the Space's
// files and rows (scanner, archiver, both synchronizers, offline-available
// task). Each Space owns one. A task holds the lock for its whole perform; a
// task that finds it taken joins the waiting list and ends its perform. When
// the lock is freed, the first waiting task is scheduled at the front of its
// ASAP queue, comes back and takes it: turns go first-in first-out.
//
// States: free; free but reserved for the first waiting task; held (nested)
// by one task. Called from task threads and from any thread that unschedules
// or destroys a task.
//
// Lock order: a task's lock, then m_Mutex, then a queue's mutex. m_Mutex is
// never held while a task lock is requested: the next waiting task is picked
// under m_Mutex and scheduled after it was released and its own lock taken.
class CTaskCoordinator
{
    Q_DISABLE_COPY(CTaskCoordinator)

public:
    CTaskCoordinator();
    virtual ~CTaskCoordinator();

    // True when the task now holds the lock (again); false when it waits.
    bool lockCoordinator(CTask *task);
    void unlockCoordinator(CTask *task);
    // Takes the task out of the waiting list and hands the turn on if the
    // lock is free. A lock the task holds is not released.
    void removeFromCoordinator(CTask *task);

    bool holdsLock(const CTask *task) const { return m_LockingTask.load() == task; }
    bool isLocked() const { return m_LockCount.load() != 0; }
    // The waiting tasks in turn order.
    QList<CTask *> waitingTasks() const;

private:
    friend class CTask;

    // Schedules the first waiting task while the lock is free. Call without
    // m_Mutex and without any task lock held.
    void scheduleNextWaitingTask();
    // Removes the task from the waiting list; true when the lock is free, so
    // that the caller must hand the turn on (scheduleNextWaitingTask()).
    bool removeWaitingTask(CTask *task);
    // Both with m_Mutex held.
    void addToQueue(CTask *task);
    void removeFromQueue(int index);

    mutable QRecursiveMutex m_Mutex;
    // Guarded by m_Mutex: the waiting tasks in arrival order, each once.
    QList<CTask *> m_TaskQueue;
    // Written under m_Mutex, read without it:
    std::atomic<CTask *> m_LockingTask {nullptr};
    std::atomic<int> m_LockCount {0};
};

// Holds a coordinator's lock for the scope of a perform:
//
//   CTaskCoordinatorGuard guard(space->getSyncCoordinator(), this);
//   if (!guard.lockCoordinator())
//       return;            // waiting; scheduled again when it is our turn
class CTaskCoordinatorGuard
{
    Q_DISABLE_COPY(CTaskCoordinatorGuard)

public:
    CTaskCoordinatorGuard(CTaskCoordinator *coordinator, CTask *task);
    virtual ~CTaskCoordinatorGuard();

    bool lockCoordinator();

private:
    CTaskCoordinator *m_Coordinator;
    CTask *m_Task;
    // Successful locks made through this guard, each undone once.
    int m_Locked = 0;
};
