#pragma once

#include <memory>

#include <QObject>
#include <QString>

#include "RegServerCom/InviteMember.h"
#include "core/Task.h"
#include "kernel/Phrase.h"

class CRegLookupPhrase;
class CRegServer;

// Works through the values the user search queued on the registration
// service (addSearchValue) and announces each result on the signal hub
// (doInviteUserSearchDone, relayed queued, so receivers run on "MAIN").
// A value whose lookup fails with -1006 or -2002 waits in the retry list
// and is looked up at most three times. Owned by the registration service;
// runs on a task thread, one run at a time.
class CInviteUserLookupTask : public QObject, public CTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CInviteUserLookupTask)

public:
    explicit CInviteUserLookupTask(CRegServer *owner);
    ~CInviteUserLookupTask() override;

    void performTask() override;

signals:
    void doInviteUserSearchDone(QString value, CPhrase message, CInviteMemberList members);

private:
    CRegServer *const m_Owner;
    // Used on the task thread only.
    const std::unique_ptr<CRegLookupPhrase> m_Lookup;
};
