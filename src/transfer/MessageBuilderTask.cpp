#include "transfer/MessageBuilderTask.h"

CMessageBuilderTask::CMessageBuilderTask(quint32 spaceID)
    : CSpaceTask(TaskMessageBuilder, spaceID, QStringLiteral("CMessageBuilderTask"), QString(), -1)
{
}

CMessageBuilderTask::~CMessageBuilderTask() = default;
