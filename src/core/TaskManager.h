#pragma once

#include <atomic>

#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>

#include "core/Task.h"
#include "misc/Clock.h"

class CAsapTaskQueue;
class COfflineAvailableAsapTaskQueue;
class CScanAsapTaskQueue;
class CScheduleTaskQueue;
class CTaskQueue;

// Owner of the four task queues and register of the tasks performing right
// now. The start-up controller initialises it on the main thread after login
// (which starts the task threads: ASAP0-3, SCHED0-1, SCANA0-1 where Spaces are
// synchronised into local folders, OFAVA0-1) and shuts it down there when the
// agent stops. Tasks reach it to find their queues and to report each
// perform; other subsystems ask which kinds of task are performing.
// Process-wide singleton; queries are allowed from any thread.
class CTaskManager
{
    Q_DISABLE_COPY(CTaskManager)

public:
    struct Options
    {
        // The default constructor takes CSettings::isSyncToFileSystemSupported().
        bool syncToFileSystemSupported = true;
        // The longest an idle thread waits before it looks at its queue
        // again; queued work wakes it at once.
        int idleSleepMs = 1000;
        // Shut-down waits for the threads at most 100 times 100 ms.
        int shutdownWaitRounds = 100;
        int shutdownWaitStepMs = 100;
    };

    CTaskManager();
    explicit CTaskManager(const Options &options);
    virtual ~CTaskManager();

    // The singleton (or the instance a test installed); null after destruction.
    static CTaskManager *instance();
    static bool exists();
    static bool isDestroyed();
    // Installs a manager in place of the singleton (null removes it); returns
    // the previous one.
    static CTaskManager *setInstanceForTesting(CTaskManager *manager);

    // Creates every missing queue; threads are not started.
    void resetQueues();
    // Starts a set of task threads on every queue, unless the agent stops.
    void initialize();

    // The queues; a missing one is reported and null is returned.
    CTaskQueue *asapQ() const;
    CTaskQueue *terminQ() const;
    CTaskQueue *scanAsapQ() const;
    CTaskQueue *offlineAvailableAsapQ() const;

    // Ends the idle wait of every task thread (the queues may hand out work again).
    void wakeIdleThreads();

    int taskThreadCount() const;
    int runningTaskThreadCount() const;
    // How long the stop waits for a thread to end (the task threads' bound).
    unsigned long shutdownWaitMs() const
    {
        return ulong(qMax(0, m_Options.shutdownWaitRounds)) * ulong(qMax(0, m_Options.shutdownWaitStepMs));
    }

    void taskEnteredPerform(CTask *task);
    void taskExitsPerform(CTask *task);

    // Kinds of the performing tasks (one entry per task), without the ignored kinds.
    QList<CTask::Task> getRunningTaskTypes(const QSet<CTask::Task> &ignore) const;
    QList<CTask::Task> getRunningSpaceTaskTypes(
        quint32 spaceID, const QSet<CTask::Task> &ignore) const;
    // HTML table of the tasks of the given kinds performing for more than a second.
    QString getRunningTaskDescriptions(bool withRemoteChangesRow, const QSet<CTask::Task> &kinds,
        CTask::TaskDescriptionFields fields) const;

    // Asks every thread to stop; with wait, waits a bounded time for them and
    // deletes the queues once no thread is left.
    void shutdownTasks(bool wait);

private:
    void processPendingEvents();

    const Options m_Options;

    // Changed by the constructor, initialize() and shutdownTasks() on the
    // main thread; read without a lock by the scheduling code:
    std::atomic<CAsapTaskQueue *> m_AsapQueue {nullptr};
    std::atomic<CScheduleTaskQueue *> m_TerminQueue {nullptr};
    std::atomic<CScanAsapTaskQueue *> m_ScanAsapQueue {nullptr};
    std::atomic<COfflineAvailableAsapTaskQueue *> m_OfflineAvailableAsapQueue {nullptr};

    mutable QMutex m_Mutex;
    // Guarded by m_Mutex: one entry per performing task, timed from its start.
    QHash<CTask *, CElapsedTimer> m_RunningTasks;
};

// The type kept in the process-wide holder; adds nothing.
class CTaskManagerSingleton : public CTaskManager
{
public:
    CTaskManagerSingleton() = default;
    ~CTaskManagerSingleton() override = default;
};
