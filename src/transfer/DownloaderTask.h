#pragma once

#include "core/SpaceTask.h"

// Downloads the file contents a Space needs. One per Space, created and owned by
// the Space; runs on a task thread.
// PENDING(transfer): downloading the Space's file contents; the task does nothing when it runs
class CDownloaderTask : public CSpaceTask
{
public:
    explicit CDownloaderTask(quint32 spaceID);
    ~CDownloaderTask() override;

    void performTask() override { }
};
