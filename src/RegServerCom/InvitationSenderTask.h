#pragma once

#include "RegServerCom/RegServerTask.h"

// Sends the queued device messages and invitations to the registration server.
// Owned by the registration service; runs on a task thread.
// PENDING(RegServerCom): sending the queued messages (invitation sender task and invitee lookup); the run does nothing
class CInvitationSenderTask : public CRegServerTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CInvitationSenderTask)

public:
    explicit CInvitationSenderTask(CRegServer *owner);
    ~CInvitationSenderTask() override;

    // The service's rule (isSendInvitationRunnable) on top of the task base's checks.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    void performTask() override;
};
