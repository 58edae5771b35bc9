#pragma once

#include "core/SpaceTask.h"

// Builds the messages of a Space's outgoing events. One per Space, created and owned by
// the Space; runs on a task thread.
// PENDING(transfer): building the Space's messages from its outgoing events; the task does nothing
// when it runs
class CMessageBuilderTask : public CSpaceTask
{
public:
    explicit CMessageBuilderTask(quint32 spaceID);
    ~CMessageBuilderTask() override;

    void performTask() override { }
};
