#pragma once

#include "core/SpaceTask.h"

// Builds the messages of a Space's outgoing events (CMessageBuilder of kind
// 1) whenever events were queued. One per Space, created and owned by the
// Space, which schedules it; runs on a task thread and decides its own next
// run.
class CMessageBuilderTask : public CSpaceTask
{
public:
    explicit CMessageBuilderTask(quint32 spaceID);
    ~CMessageBuilderTask() override;

    void performTask() override;
    // The base's check, then the Space's: messages may be built and no
    // snapshot is in progress.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
};
