#include "RegServerCom/InviteUserLookupTask.h"

CInviteUserLookupTask::CInviteUserLookupTask(CRegServer *owner)
    : CTask(TaskInviteUserLookup, QStringLiteral("CInviteUserLookupTask"), QString(), -1)
    , m_Owner(owner)
{
    Q_UNUSED(m_Owner)
}

CInviteUserLookupTask::~CInviteUserLookupTask() = default;

void CInviteUserLookupTask::performTask()
{
}
