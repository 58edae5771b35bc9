#pragma once

#include "core/SpaceTask.h"

// Removes the folders of one Space of the own registration during a device
// wipe-out (CWipeOutFSHelper) and marks the Space wiped out; a run that did
// not finish is repeated 10 s later. One per Space, created and owned by the
// Space, scheduled by CSpace::wipeOutSpace once the Space's rows are cleared;
// runs on a task thread, also before any login.
class CWipeOutSpaceTask : public CSpaceTask
{
public:
    explicit CWipeOutSpaceTask(quint32 spaceID);
    ~CWipeOutSpaceTask() override;

    // CSpaceTask's answer (without the expiry) and the Space's
    // isWipeOutSpaceRunnable(): the device is wiped out and the Space is in
    // P_WIPEING_OUT.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    void performTask() override;
};
