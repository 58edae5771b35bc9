#pragma once

#include "sync/SynchronizerTask.h"

// Applies a Space's delayed events once what held them back is gone. One per
// Space, created and owned by the Space; runs on a task thread.
// PENDING(sync): applying the Space's delayed events; the task does nothing when it runs
class CDelayedSynchronizerTask : public CSynchronizerTask
{
public:
    explicit CDelayedSynchronizerTask(quint32 spaceID);
    ~CDelayedSynchronizerTask() override;
};
