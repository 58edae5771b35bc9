#include "core/SpacePhaseTask.h"

CSpacePhaseTask::CSpacePhaseTask()
    : CTask(TaskSpacePhase, QStringLiteral("CSpacePhaseTask"), QString(), -1)
{
}

CSpacePhaseTask::~CSpacePhaseTask() = default;

void CSpacePhaseTask::performTask()
{
}
