#include "RegServerCom/RegServerPollerTask.h"

#include "RegServerCom/RegServer.h"

CRegServerPollerTask::CRegServerPollerTask(CRegServer *owner)
    : CRegServerTask(TaskRegServerPoller, QStringLiteral("CRegServerPollerTask"), owner)
{
}

CRegServerPollerTask::~CRegServerPollerTask() = default;

bool CRegServerPollerTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    return CTask::isRunnable(checkExpiry, calledFromPerform) && getOwner() && getOwner()->isRegPollerRunnable();
}

void CRegServerPollerTask::performTask()
{
}

void CRegServerPollerTask::initServerPollerTask()
{
    m_InitCount.fetch_add(1);
}

void CRegServerPollerTask::manualPollNow()
{
    requestAsap();
}
