#pragma once

#include <QList>

#include "core/TaskQueue.h"

// First-in first-out task queue for work that should run as soon as possible;
// a task can be put at the front. Four threads ASAP0 to ASAP3.
class CAsapTaskQueue : public CTaskQueue
{
public:
    CAsapTaskQueue();
    CAsapTaskQueue(int threadCount, Type type, const QString &info);
    ~CAsapTaskQueue() override;

    void addTask(CTask *task, bool front) override;
    void removeTask(CTask *task) override;
    CTask *nextTask() override;
    int taskCount() const override;

protected:
    // Removes the task; the caller holds m_Mutex.
    void dequeue(CTask *task);

    // Guarded by m_Mutex, in hand-out order:
    QList<CTask *> m_Queue;
};

// The ASAP queue of the scanner tasks, threads SCANA0 and SCANA1; exists only
// where Spaces are synchronised into local folders.
class CScanAsapTaskQueue : public CAsapTaskQueue
{
public:
    CScanAsapTaskQueue();
};

// The ASAP queue of the offline-available tasks, threads OFAVA0 and OFAVA1.
class COfflineAvailableAsapTaskQueue : public CAsapTaskQueue
{
public:
    COfflineAvailableAsapTaskQueue();
};
