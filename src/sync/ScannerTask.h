#pragma once

#include <QDateTime>

#include "core/SpaceTask.h"
#include "sync/FSNotificationBuffer.h"

// Decides when and how a Space's folder is scanned. One per Space, created
// and owned by the Space; runs on a scan-queue thread while it holds the
// Space's task coordinator.
//
// Each run either collects the watcher's folders and postpones itself, or,
// once 2000 ms passed without a new notification, runs one scan of the
// Space's current job (full, or partial over the collected folders), then
// reacts to its status and asks for the next job:
//
//   notifications -> buffer, run again in 2000 ms (then every 1000 ms) ->
//   scan -> Success: buffer emptied, next timed job, archiver if changed
//        -> Error: same job in 30000 ms      -> Rescan: same job in 2000 ms
//        -> Abort: buffer emptied, nothing requested
//
// The buffer and the time belong to the perform (the task system never runs
// one task on two threads), so they need no lock.
class CScannerTask : public CSpaceScanTask
{
public:
    explicit CScannerTask(quint32 spaceID);
    ~CScannerTask() override;

    void performTask() override;
    // The task's own test, then the Space's scanner answer.
    bool isRunnable(bool checkExpiry, bool whileRunning) const override;

    // For tests: the collected folders and the last time folders were taken.
    QList<CPath> getBufferedPaths() { return m_Buffer.getAll(false); }
    qint64 getLastNotificationTime() const { return m_LastNotificationTime; }

private:
    // Used by the performing thread only:
    CFSNotificationBuffer m_Buffer;
    // Milliseconds since 1970 (UTC), from the clock seam.
    qint64 m_LastNotificationTime;
};

// The delay (ms) of the next timed scan: what is left of the interval since
// the last full scan, the whole interval when that lies more than one
// interval back or in the future, and never less than 10000 ms after a full
// scan or 2000 ms after a partial one.
quint64 nextScanInterval(const QDateTime &lastFullScan, quint64 interval, bool fullScan);
