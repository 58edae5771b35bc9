#pragma once

#include "core/SpaceTask.h"

// Polls the log of a Space's server for new messages. One per Space, created and owned by
// the Space; runs on a task thread.
// PENDING(transfer): polling the Space's server log; the task does nothing when it runs
class CLogPollerTask : public CSpaceTask
{
public:
    explicit CLogPollerTask(quint32 spaceID);
    ~CLogPollerTask() override;

    void performTask() override { }
};
