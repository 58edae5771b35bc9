#pragma once

#include <atomic>

#include "RegServerCom/RegServerTask.h"

// Moves the registration to another registration server when the server asks for it.
// Owned by the registration service; runs on a task thread.
// PENDING(RegServerCom): the rebalancing itself (notification e-mail queue and rebalancing); the run does nothing
class CRebalanceTask : public CRegServerTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CRebalanceTask)

public:
    explicit CRebalanceTask(CRegServer *owner);
    ~CRebalanceTask() override;

    // The service's rule (isRebalancerRunnable) on top of the task base's checks.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    void performTask() override;

    // Fetches a new registration-server list for the registration's own
    // server and stores it; runs on the calling thread.
    // PENDING(RegServerCom): the list fetch of the rebalancing; until then the calls are counted
    void getNewRegServerList();
    int getNewRegServerListCountForTesting() const { return m_NewListCount.load(); }

private:
    std::atomic<int> m_NewListCount {0};
};
