#pragma once

#include "core/Task.h"

// The process-wide task that moves Spaces through their phases; owned by
// the space manager, runs on a task thread.
// PENDING(core): the phase steps of every Space and the rescheduling; performs nothing until then
class CSpacePhaseTask : public CTask
{
    Q_DISABLE_COPY(CSpacePhaseTask)

public:
    CSpacePhaseTask();
    ~CSpacePhaseTask() override;

    void performTask() override;
};
