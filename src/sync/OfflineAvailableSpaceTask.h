#pragma once

#include "core/SpaceTask.h"

// Keeps the files of an offline-available Space stored locally. One per Space, created and owned by
// the Space; runs on a task thread.
// PENDING(sync): fetching and storing the Space's offline-available files; the task does nothing
// when it runs
class COfflineAvailableSpaceTask : public CSpaceOfflineAvailableTask
{
public:
    explicit COfflineAvailableSpaceTask(quint32 spaceID);
    ~COfflineAvailableSpaceTask() override;

    void performTask() override { }
};
