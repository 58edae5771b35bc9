#include "RegServerCom/WipeOutSpaceTask.h"

CWipeOutSpaceTask::CWipeOutSpaceTask(quint32 spaceID)
    : CSpaceTask(TaskWipeOutSpace, spaceID, QStringLiteral("CWipeOutSpaceTask"), QString(), -1)
{
}

CWipeOutSpaceTask::~CWipeOutSpaceTask() = default;
