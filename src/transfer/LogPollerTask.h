#pragma once

#include "core/SpaceTask.h"

// Polls a Space's server message log for new messages (CLogPoller) and
// reschedules itself after the delay the poller reports. One per Space,
// created and owned by the Space; runs on a task thread. Spaces that use
// KMPv3 are left to the multi-Space log poll (CMultiGetLogTask). At the end
// of the log it tells the Space whether a requested snapshot may start and
// the file cache that the log was read through.
class CLogPollerTask : public CSpaceTask
{
public:
    explicit CLogPollerTask(quint32 spaceID);
    ~CLogPollerTask() override;

    void performTask() override;
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
};
