#pragma once

#include "core/SpaceTask.h"

// Uploads a Space's messages and blobs to its server. One per Space, created and owned by
// the Space; runs on a task thread.
// PENDING(transfer): uploading the Space's messages and blobs; the task does nothing when it runs
class CTransferOutTask : public CSpaceTask
{
public:
    explicit CTransferOutTask(quint32 spaceID);
    ~CTransferOutTask() override;

    void performTask() override { }
};
