#include "RegServerCom/RegRepoTask.h"

#include "RegServerCom/RegServer.h"

CRegRepoTask::CRegRepoTask(CRegServer *owner)
    : CRegServerTask(TaskRegRepo, QStringLiteral("CRegRepoTask"), owner)
{
}

CRegRepoTask::~CRegRepoTask() = default;

bool CRegRepoTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    return CTask::isRunnable(checkExpiry, calledFromPerform) && getOwner() && getOwner()->isRegRepoRunnable();
}

void CRegRepoTask::performTask()
{
}

