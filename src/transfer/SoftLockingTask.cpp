#include "transfer/SoftLockingTask.h"

CSoftLockingTask::CSoftLockingTask(quint32 spaceID)
    : CSpaceTask(TaskSoftLocking, spaceID, QStringLiteral("CSoftLockingTask"), QString(), 10000)
{
}

CSoftLockingTask::~CSoftLockingTask() = default;
