#include "transfer/LogPollerTask.h"

CLogPollerTask::CLogPollerTask(quint32 spaceID)
    : CSpaceTask(TaskLogPoller, spaceID, QStringLiteral("CLogPollerTask"), QString(), -1)
{
}

CLogPollerTask::~CLogPollerTask() = default;
