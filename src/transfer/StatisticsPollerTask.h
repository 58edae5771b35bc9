#pragma once

#include "core/Task.h"

// Fetches the servers' statistics of the Spaces; owned by the space
// manager, which only schedules and unschedules it. Runs on a task thread.
// PENDING(transfer): the statistics requests and their results; performs nothing until then
class CStatisticsPollerTask : public CTask
{
    Q_DISABLE_COPY(CStatisticsPollerTask)

public:
    CStatisticsPollerTask();
    ~CStatisticsPollerTask() override;

    void performTask() override;
};
