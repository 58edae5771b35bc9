#pragma once

#include <atomic>
#include <functional>

#include "core/SpaceTask.h"
#include "core/Task.h"
#include "core/TaskManager.h"
#include "misc/Clock.h"

class CRegServerPollerTask;
class CTaskQueue;

// A clock that stands still until told to move; installed while it lives.
class CFakeClock : public CClock
{
public:
    explicit CFakeClock(qint64 msecsSinceEpoch = 1893456000000); // 2030-01-01 00:00 UTC
    ~CFakeClock() override;

    qint64 currentMSecsSinceEpoch() const override { return m_Now.load(); }
    qint64 elapsedMSecs() const override { return m_Elapsed.load(); }
    // Moves wall time and the monotonic count forward together.
    void advance(qint64 ms);

private:
    std::atomic<qint64> m_Now;
    std::atomic<qint64> m_Elapsed {1000000};
    CClock *m_Previous;
};

// A task manager of the test's own, installed in place of the singleton while
// it lives, with short waits (unless a test asks for a long idle period).
// Shuts its threads down when it goes.
class CScopedTaskManager
{
public:
    explicit CScopedTaskManager(
        bool syncToFileSystem = true, int shutdownWaitRounds = 100, int idleSleepMs = 2);
    ~CScopedTaskManager();

    CTaskManager *operator->() const { return m_Manager; }
    CTaskManager *get() const { return m_Manager; }

private:
    CTaskManager *m_Manager;
    CTaskManager *m_Previous;
};

// Puts the process-wide task gates back into "agent running, logged in".
void resetTaskGates();

// Waits (without an event loop) until the condition holds or the time is up;
// false when it is up. The default deadline is only a safety net: on a
// loaded machine a thread may wait seconds for its turn.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 60000);
// As waitUntil(), but yields instead of sleeping, for tight races.
bool spinUntil(const std::function<bool()> &condition, int timeoutMs = 60000);
// One whole cycle of the registration poller on the calling thread (main):
// each run that queued a poll is followed, once the exchange thread handed
// its reply back, by the run that handles it. False when a reply did not
// come within the deadline.
bool runPollerCycle(CRegServerPollerTask &task, int timeoutMs = 60000);
// Takes the next task the way a thread does and hands it back at once.
CTask *takeNext(CTaskQueue *queue);
// Waits until every started thread of the ASAP, timed and offline-available
// queues waits for work (the scan queue may not exist).
bool waitUntilAllThreadsWait(CTaskManager *manager, int timeoutMs = 60000);

// Concrete tasks for tests: performTask() counts and runs an optional hook.
class CProbeTask : public CTask
{
public:
    explicit CProbeTask(Task type = TaskCleanupArchive,
        const QString &name = QStringLiteral("CProbeTask"), qint64 expiry = -1);
    ~CProbeTask() override;

    void performTask() override;

    std::function<void(CProbeTask *)> onPerform;
    std::atomic<int> performs {0};
};

class CProbeSpaceTask : public CSpaceTask
{
public:
    CProbeSpaceTask(Task type, quint32 spaceID, const QString &name, qint64 expiry = -1);
    ~CProbeSpaceTask() override;

    void performTask() override;
    // The test's answer once setRunnable() was called, else the task's own.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    void setRunnable(bool runnable) { m_ForcedRunnable.store(runnable ? 1 : 0); }
    void clearRunnable() { m_ForcedRunnable.store(-1); }
    // One perform on the calling thread, as a task thread runs it (the Space
    // looked up, the task marked performing): file and database operations
    // made inside onPerform see a task that is performing on their thread.
    void performHere();

    std::function<void(CProbeSpaceTask *)> onPerform;
    std::atomic<int> performs {0};
    // The Space name seen by the perform (m_TaskSpace), empty without one.
    QString spaceSeen;

private:
    // -1: not forced; 0 or 1: the forced answer.
    std::atomic<int> m_ForcedRunnable {-1};
};

class CProbeScanTask : public CSpaceScanTask
{
public:
    explicit CProbeScanTask(quint32 spaceID);
    ~CProbeScanTask() override;

    void performTask() override;

    std::function<void(CProbeScanTask *)> onPerform;
    std::atomic<int> performs {0};
};

class CProbeOfflineTask : public CSpaceOfflineAvailableTask
{
public:
    explicit CProbeOfflineTask(quint32 spaceID);
    ~CProbeOfflineTask() override;

    void performTask() override;

    std::function<void(CProbeOfflineTask *)> onPerform;
    std::atomic<int> performs {0};
};
