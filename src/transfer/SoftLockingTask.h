#pragma once

#include <QObject>

#include "core/SpaceTask.h"

// Carries a Space's local soft-lock changes to its server: deletes the
// records of released locks and writes the device's own locks that are not
// yet written or whose last write is 1800 s old. One per Space, created and
// owned by the Space, which schedules it when its locks change; runs on a
// task thread and reschedules itself (10 minutes after a complete run,
// twice the duration of a failed call, at least 20 s, after a failure).
class CSoftLockingTask : public QObject, public CSpaceTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CSoftLockingTask)

public:
    explicit CSoftLockingTask(quint32 spaceID);
    ~CSoftLockingTask() override;

    void performTask() override;
    bool isRunnable(bool checkExpiry, bool checkRunning) const override;
};
