#pragma once

#include "core/SpaceTask.h"

// Writes, uploads, loads and deletes a Space's snapshots. One per Space, created and owned by
// the Space; runs on a task thread.
// PENDING(snapshots): writing, uploading, loading and deleting the Space's snapshots; the task does
// nothing when it runs
class CSnapshotTask : public CSpaceTask
{
public:
    explicit CSnapshotTask(quint32 spaceID);
    ~CSnapshotTask() override;

    void performTask() override { }
};
