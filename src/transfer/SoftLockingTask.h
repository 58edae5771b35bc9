#pragma once

#include "core/SpaceTask.h"

// Confirms a Space's soft locks with its server and deletes released ones. One per Space, created
// and owned by the Space; runs on a task thread. PENDING(transfer): confirming and deleting the
// Space's soft locks on the server; the task does nothing when it runs
class CSoftLockingTask : public CSpaceTask
{
public:
    explicit CSoftLockingTask(quint32 spaceID);
    ~CSoftLockingTask() override;

    void performTask() override { }
};
