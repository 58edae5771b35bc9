#pragma once

// CDiskFreeSpaceCheck: watches the free space of the volume that holds the
// data folder and of every volume that holds an active Space. Each check
// judges every volume by fixed thresholds into enough / running out / full,
// raises or clears the data-folder error of CAppDataManager (every Space then
// carries error 0x100) and the no-free-space error 0x80 of the Spaces on a
// full volume, writes an activity-log entry when a volume becomes short of
// space or full, and announces that the warnings may have changed.
//
//   start-up: initialize() (task in 5 min), then check() once
//   task:     check(); again in 300000 ms, or in 120000 ms after a failure
//
// The states per volume live in memory only: after a restart the first check
// writes an entry for every volume that is short of space or full.
//
// Threads: the task runs on a task thread, the start-up check on the main
// thread. m_Mutex is held for a whole check and is the outermost lock of the
// agent (see the lock order in SpaceManager.h): nobody calls check() while
// holding another lock. Inside it a check takes the data-folder manager's
// error mutex, the Space locks (error bits) and the database lock (entries),
// one after the other, never two of them at once.

#include <QMap>
#include <QMultiMap>
#include <QMutex>
#include <QObject>
#include <QtGlobal>

#include "core/Task.h"
#include "fs/FSVolumeInfo.h"
#include "kernel/Kernel.h"

class CDBLog;
class CDiskFreeSpaceCheck;

// The repeating check; owned by the checker.
class CDiskFreeSpaceCheckTask : public CTask
{
    Q_DISABLE_COPY(CDiskFreeSpaceCheckTask)

public:
    static constexpr quint64 s_PeriodMs = 300000;
    static constexpr quint64 s_RetryMs = 120000;

    explicit CDiskFreeSpaceCheckTask(CDiskFreeSpaceCheck *checker);
    ~CDiskFreeSpaceCheckTask() override;

    void performTask() override;

private:
    CDiskFreeSpaceCheck *m_Checker;
};

class CDiskFreeSpaceCheck : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CDiskFreeSpaceCheck)

public:
    enum DiskFreeSpaceStatus {
        DFS_Ok = 0,
        DFS_RunningOut = 1,
        DFS_Full = 2,
    };
    Q_ENUM(DiskFreeSpaceStatus)

    static CDiskFreeSpaceCheck *instance();
    static bool exists();
    static bool isDestroyed();

    // The threshold table; a size of -1 (not reported) is never short.
    static DiskFreeSpaceStatus judgeAppDataVolume(qint64 size, qint64 freeSize);
    static DiskFreeSpaceStatus judgeSpaceVolume(qint64 size, qint64 freeSize);
    // The free size below which a volume of `size` bytes is full: by the
    // rule of the data folder's volume or by that of a Space's.
    static qint64 fullBelow(qint64 size, bool appDataVolume);

    // Schedules the task to run in five minutes.
    void initialize();
    // One full check; false when the check of any volume failed.
    bool check();
    // Collects the data folder's volume and the volumes of the active Spaces.
    void initCheck();
    bool checkVolumes(const QMap<quint32, CFSVolumeInfo> &volumes);
    bool checkAppDataVolume(const CFSVolumeInfo &info);
    bool checkSpaceVolume(const CFSVolumeInfo &info);
    // Applies a state to the Spaces of a volume; its entries in one transaction.
    bool setSpaceErrorsForVolume(const CFSVolumeInfo &info, DiskFreeSpaceStatus status);
    bool isAppDataVolume(const CFSVolumeInfo &info) const;
    bool isSpaceVolume(const CFSVolumeInfo &info) const;

    CDiskFreeSpaceCheckTask *task() { return &m_Task; }

signals:
    void diskFreeSpaceWarningsChanged();

protected:
    CDiskFreeSpaceCheck();
    ~CDiskFreeSpaceCheck() override;

private:
    CDBLog makeLogEntry(const CFSVolumeInfo &info, DiskFreeSpaceStatus status, quint32 spaceID) const;

    QMultiMap<quint32, quint32> m_SpaceLookUp;
    QMap<quint32, CFSVolumeInfo> m_SpaceVolumes;
    CFSVolumeInfo m_AppDataVolume;
    DiskFreeSpaceStatus m_AppDataVolumeStatus = DFS_Ok;
    QMap<quint32, DiskFreeSpaceStatus> m_VolumeStatus;
    CDiskFreeSpaceCheckTask m_Task;
    QMutex m_Mutex;
};

// The type kept in the process-wide holder; adds nothing.
class CDiskFreeSpaceCheckSingleton : public CDiskFreeSpaceCheck
{
public:
    CDiskFreeSpaceCheckSingleton() = default;
    ~CDiskFreeSpaceCheckSingleton() override = default;
};
