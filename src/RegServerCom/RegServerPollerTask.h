#pragma once

#include "RegServerCom/RegServerTask.h"

// Polls the registration server for messages, invitations and account changes.
// Owned by the registration service; runs on a task thread.
// PENDING(RegServerCom): the poll itself, the stored invitations and the poll interval (the invitation store and poller); the run does nothing
class CRegServerPollerTask : public CRegServerTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CRegServerPollerTask)

public:
    explicit CRegServerPollerTask(CRegServer *owner);
    ~CRegServerPollerTask() override;

    // The service's rule (isRegPollerRunnable) on top of the task base's checks.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    void performTask() override;

    // Loads the stored invitations of the current registration.
    void initServerPollerTask();
    int initCountForTesting() const { return m_InitCount.load(); }
    // A poll the user asked for: scheduled at once.
    void manualPollNow();
    // In the background the poll interval is longer.
    void setInBackground(bool inBackground) { m_InBackground.store(inBackground); }
    bool isInBackground() const { return m_InBackground.load(); }

private:
    std::atomic<int> m_InitCount {0};
    std::atomic<bool> m_InBackground {false};
};
