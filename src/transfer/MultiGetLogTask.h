#pragma once

#include "core/Task.h"

// Polls the logs of all Spaces of one KMPv3 host at once; owned by the
// space manager, runs on a task thread.
// PENDING(transfer): the multi-Space log poll of KMPv3 hosts; performs nothing until then
class CMultiGetLogTask : public CTask
{
    Q_DISABLE_COPY(CMultiGetLogTask)

public:
    CMultiGetLogTask();
    ~CMultiGetLogTask() override;

    void performTask() override;
};
