#include "transfer/StatisticsPollerTask.h"

CStatisticsPollerTask::CStatisticsPollerTask()
    : CTask(TaskStatisticsPoller, QStringLiteral("CStatisticsPollerTask"), QString(), -1)
{
}

CStatisticsPollerTask::~CStatisticsPollerTask() = default;

void CStatisticsPollerTask::performTask()
{
}
