#pragma once

#include "RegServerCom/RegServerTask.h"

// Synchronises the key repository with the registration server.
// Owned by the registration service; runs on a task thread.
// PENDING(RegServerCom): the key-repository run (key repository task and user key set-up); the run does nothing
class CRegRepoTask : public CRegServerTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CRegRepoTask)

public:
    explicit CRegRepoTask(CRegServer *owner);
    ~CRegRepoTask() override;

    // The service's rule (isRegRepoRunnable) on top of the task base's checks.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    void performTask() override;
};
