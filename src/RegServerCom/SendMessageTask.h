#pragma once

#include "RegServerCom/RegServerTask.h"

// Hands the queued notification e-mails to the registration server.
// Owned by the registration service; runs on a task thread.
// PENDING(RegServerCom): sending the queued e-mails (notification e-mail queue and rebalancing); the run does nothing
class CSendMessageTask : public CRegServerTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CSendMessageTask)

public:
    explicit CSendMessageTask(CRegServer *owner);
    ~CSendMessageTask() override;

    // The service's rule (isSendMessageRunnable) on top of the task base's checks.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    void performTask() override;
};
