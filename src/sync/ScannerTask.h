#pragma once

#include "core/SpaceTask.h"

// Decides when and how a Space's folder is scanned. One per Space, created and owned by
// the Space; runs on a task thread.
// PENDING(sync): scanning the Space folder; the task does nothing when it runs
class CScannerTask : public CSpaceScanTask
{
public:
    explicit CScannerTask(quint32 spaceID);
    ~CScannerTask() override;

    void performTask() override { }
};
