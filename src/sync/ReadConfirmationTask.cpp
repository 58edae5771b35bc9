#include "sync/ReadConfirmationTask.h"

CReadConfirmationTask::CReadConfirmationTask(quint32 spaceID)
    : CSpaceTask(
        TaskReadConfirmation, spaceID, QStringLiteral("CReadConfirmationTask"), QString(), -1)
{
}

CReadConfirmationTask::~CReadConfirmationTask() = default;
