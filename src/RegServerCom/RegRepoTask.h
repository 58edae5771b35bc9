#pragma once

#include "RegServerCom/RegRepository.h"
#include "RegServerCom/RegServerTask.h"

// Keeps the user's key repository on the registration server in step with
// the device: one pass of CRegRepository::performRegRepoWork per run, then
// it reschedules itself. Owned by the registration service, which schedules
// it at once whenever work is recorded; runs on a task thread.
class CRegRepoTask : public CRegServerTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CRegRepoTask)

public:
    explicit CRegRepoTask(CRegServer *owner);
    ~CRegRepoTask() override;

    // The delay before the next run after a pass.
    static quint64 nextRunDelay(bool success, bool didWork, bool needsLogin);

    // The service's rule (isRegRepoRunnable) on top of the task base's checks.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    // Not runnable: returns without rescheduling; else runPass and schedule.
    void performTask() override;
    // One pass with the abort test; emits the service's regRepoWorkDone
    // after a success. The delay before the next run.
    quint64 runPass(CParcel::Abort abort);
};
