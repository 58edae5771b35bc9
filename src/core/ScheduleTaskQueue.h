#pragma once

#include <QMap>

#include "core/ScheduleInfo.h"
#include "core/TaskQueue.h"

// The timed ("termin") queue: hands out the task with the earliest execution
// time once it is due, tasks due at the same time in the order they were
// queued. Two threads SCHED0 and SCHED1.
class CScheduleTaskQueue : public CTaskQueue
{
public:
    CScheduleTaskQueue();
    CScheduleTaskQueue(int threadCount, Type type, const QString &info);
    ~CScheduleTaskQueue() override;

    // Queues under the task's current execution time; front has no effect.
    void addTask(CTask *task, bool front) override;
    void removeTask(CTask *task) override;
    CTask *nextTask() override;
    int taskCount() const override;

protected:
    qint64 msUntilDue() const override;
    // Removes the task; the caller holds m_Mutex.
    void dequeue(CTask *task);

    // Guarded by m_Mutex:
    QMap<CScheduleID, CTask *> m_ScheduledTasks;
};
