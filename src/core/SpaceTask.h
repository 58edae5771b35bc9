#pragma once

#include <QMutex>
#include <QSharedPointer>

#include "core/Task.h"

class CSpace;

// Base of the tasks bound to one Space. The task's name is "<name>-<spaceID>"
// (CArchiverTask-17). Before each perform it looks its Space up; performTask()
// finds it in m_TaskSpace, which is null when the Space is gone and is
// released again when the perform ends.
class CSpaceTask : public CTask
{
public:
    CSpaceTask(Task taskType, quint32 spaceID, const QString &taskName, const QString &description,
        qint64 expiry);
    ~CSpaceTask() override;

    quint32 getSpaceID() const { return m_SpaceID; }
    // Empty until the first perform found the Space.
    QString getSpaceName() const;

    void prepareTask() override;
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    QStringList getTaskDescriptionList(TaskDescriptionFields fields) const override;
    QSharedPointer<CTaskReference> enterPerform() override;
    void exitPerform() override;

protected:
    // The start of a perform that takes turns through the Space's sync
    // coordinator (scanner, archiver, synchronizers, offline-available task):
    // the task's Space, or null when the perform must end at once — the Space
    // is gone, or the task is no longer runnable and has left the coordinator.
    CSpace *spaceForCoordinatedPerform();

    const quint32 m_SpaceID;
    // Used by the performing thread only:
    QSharedPointer<CSpace> m_TaskSpace;

private:
    mutable QMutex m_SpaceNameMutex;
    // Guarded by m_SpaceNameMutex (the task manager lists it from other threads):
    QString m_SpaceName;
};

// Base of the scanner tasks: "as soon as possible" means the scan ASAP queue.
class CSpaceScanTask : public CSpaceTask
{
public:
    using CSpaceTask::CSpaceTask;
    using CTask::schedule;

    void schedule(quint64 delayMs) override;
    void scheduleAsap(bool front) override;
};

// Base of the offline-available tasks: "as soon as possible" means the
// offline-available ASAP queue.
class CSpaceOfflineAvailableTask : public CSpaceTask
{
public:
    using CSpaceTask::CSpaceTask;
    using CTask::schedule;

    void schedule(quint64 delayMs) override;
    void scheduleAsap(bool front) override;
};
