#pragma once

#include "RegServerCom/RegServerTask.h"

// Works through the queue of registration-server messages of the logged-in
// registration (invitations, change-server notices, refusals) in queue
// order: each message sends itself and its row goes once it is finished.
// A message that cannot be sent yet stays queued and the task comes back
// after a fixed delay:
//
//     invitation whose Space has no owner yet   30 s, the run goes on
//     registration server not reachable         10 s, the run ends
//     send() failed                             5 min, the run ends
//     queue done after a successful send        at once (picks up new rows)
//
// A row that cannot be read is left in the table (it may become readable
// again, e.g. once the installation is unlocked) and the rows behind it are
// still sent. Owned by the registration service; runs on a task thread, one
// run at a time.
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
