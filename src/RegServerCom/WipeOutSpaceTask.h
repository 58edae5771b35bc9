#pragma once

#include "core/SpaceTask.h"

// Finishes the wipe-out of a Space and marks it wiped out. One per Space, created and owned by
// the Space; runs on a task thread.
// PENDING(RegServerCom): finishing a wipe-out of the Space; the task does nothing when it runs
class CWipeOutSpaceTask : public CSpaceTask
{
public:
    explicit CWipeOutSpaceTask(quint32 spaceID);
    ~CWipeOutSpaceTask() override;

    void performTask() override { }
};
