#include "RegServerCom/SendMessageTask.h"

#include "RegServerCom/RegServer.h"

CSendMessageTask::CSendMessageTask(CRegServer *owner)
    : CRegServerTask(TaskSendMessage, QStringLiteral("CSendMessageTask"), owner)
{
}

CSendMessageTask::~CSendMessageTask() = default;

bool CSendMessageTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    return CTask::isRunnable(checkExpiry, calledFromPerform) && getOwner() && getOwner()->isSendMessageRunnable();
}

void CSendMessageTask::performTask()
{
}

