#include "RegServerCom/SetUserInfoTask.h"

#include "RegServerCom/RegServer.h"

CSetUserInfoTask::CSetUserInfoTask(CRegServer *owner)
    : CRegServerTask(TaskSetUserInfo, QStringLiteral("CSetUserInfoTask"), owner)
{
}

CSetUserInfoTask::~CSetUserInfoTask() = default;

bool CSetUserInfoTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    return CTask::isRunnable(checkExpiry, calledFromPerform) && getOwner() && getOwner()->isSetUserInfoRunnable();
}

void CSetUserInfoTask::performTask()
{
}

