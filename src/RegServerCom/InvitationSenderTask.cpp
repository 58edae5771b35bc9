#include "RegServerCom/InvitationSenderTask.h"

#include "RegServerCom/RegServer.h"

CInvitationSenderTask::CInvitationSenderTask(CRegServer *owner)
    : CRegServerTask(TaskInvitationSender, QStringLiteral("CInvitationSenderTask"), owner)
{
}

CInvitationSenderTask::~CInvitationSenderTask() = default;

bool CInvitationSenderTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    return CTask::isRunnable(checkExpiry, calledFromPerform) && getOwner() && getOwner()->isSendInvitationRunnable();
}

void CInvitationSenderTask::performTask()
{
}

