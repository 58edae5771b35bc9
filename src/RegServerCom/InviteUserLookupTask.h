#pragma once

#include <atomic>

#include <QObject>

#include "core/Task.h"

class CRegServer;

// Looks the queued invitees up on the registration servers. Owned by the
// registration service; runs on a task thread.
// PENDING(RegServerCom): the lookups and their retry list (invitation sender task and invitee lookup); the run does nothing
class CInviteUserLookupTask : public QObject, public CTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CInviteUserLookupTask)

public:
    explicit CInviteUserLookupTask(CRegServer *owner);
    ~CInviteUserLookupTask() override;

    void performTask() override;

private:
    CRegServer *const m_Owner;
};
