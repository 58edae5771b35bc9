#include "transfer/TransferOutTask.h"

CTransferOutTask::CTransferOutTask(quint32 spaceID)
    : CSpaceTask(TaskTransferOut, spaceID, QStringLiteral("CTransferOutTask"), QString(), -1)
{
}

CTransferOutTask::~CTransferOutTask() = default;
