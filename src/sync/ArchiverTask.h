#pragma once

#include "core/SpaceTask.h"

// Archives the local changes of a Space. One per Space, created and owned by
// the Space; runs on a task thread.
// PENDING(sync): archiving the Space's local changes; the task does nothing when it runs
class CArchiverTask : public CSpaceTask
{
public:
    explicit CArchiverTask(quint32 spaceID);
    ~CArchiverTask() override;

    void performTask() override { }

    // Drops stale file-system change rows of the Space before the first run.
    void initialize();
};
