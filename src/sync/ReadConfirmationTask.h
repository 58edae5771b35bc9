#pragma once

#include "core/SpaceTask.h"

// Sends and reads the read confirmations of a Space. One per Space, created and owned by
// the Space; runs on a task thread.
// PENDING(sync): sending and reading the Space's read confirmations; the task does nothing when it
// runs
class CReadConfirmationTask : public CSpaceTask
{
public:
    explicit CReadConfirmationTask(quint32 spaceID);
    ~CReadConfirmationTask() override;

    void performTask() override { }
};
