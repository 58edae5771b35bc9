#pragma once

#include "sync/SynchronizerTask.h"

// Applies a Space's delayed events once what held them back is gone, group
// by group in the order they were held back. One per Space, created and
// owned by the Space; runs on a task thread.
class CDelayedSynchronizerTask : public CSynchronizerTask
{
public:
    explicit CDelayedSynchronizerTask(quint32 spaceID);
    ~CDelayedSynchronizerTask() override;

    void performTask() override;
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    bool checkEvent(const CEvent &ev) const override;
};
