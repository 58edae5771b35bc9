#pragma once

#include "core/SpaceTask.h"

// Applies a Space's incoming events to its files and rows. One per Space,
// created and owned by the Space; runs on a task thread.
// PENDING(sync): applying the Space's incoming events; the task does nothing when it runs
class CSynchronizerTask : public CSpaceTask
{
public:
    explicit CSynchronizerTask(quint32 spaceID);
    ~CSynchronizerTask() override;

    void performTask() override { }

protected:
    // For derived tasks: their own kind, name and description, the same
    // time slice.
    CSynchronizerTask(
        Task taskType, quint32 spaceID, const QString &taskName, const QString &description);
};
