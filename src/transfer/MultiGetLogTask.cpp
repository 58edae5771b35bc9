#include "transfer/MultiGetLogTask.h"

CMultiGetLogTask::CMultiGetLogTask()
    : CTask(TaskMultiGetLog, QStringLiteral("CMultiGetLogTask"), QString(), -1)
{
}

CMultiGetLogTask::~CMultiGetLogTask() = default;

void CMultiGetLogTask::performTask()
{
}
