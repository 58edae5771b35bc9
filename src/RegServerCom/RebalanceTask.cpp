#include "RegServerCom/RebalanceTask.h"

#include "RegServerCom/RegServer.h"

CRebalanceTask::CRebalanceTask(CRegServer *owner)
    : CRegServerTask(TaskRebalance, QStringLiteral("CRebalanceTask"), owner)
{
}

CRebalanceTask::~CRebalanceTask() = default;

bool CRebalanceTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    return CTask::isRunnable(checkExpiry, calledFromPerform) && getOwner() && getOwner()->isRebalancerRunnable();
}

void CRebalanceTask::performTask()
{
}


void CRebalanceTask::getNewRegServerList()
{
    m_NewListCount.fetch_add(1);
}
