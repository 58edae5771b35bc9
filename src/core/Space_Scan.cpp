// Scan jobs, watcher notifications, rescan errors and the scan settings of a
// Space. A job enters as the next job (merged by type), becomes the current
// job when no scan runs, is processed between enterPerformScan() and
// exitPerformScan() and ends as the last job:
//
//   triggerScan(job) -> next |= job -> [no scan running] current = next,
//   scanner scheduled with the delay -> enterPerformScan (next cleared) ->
//   scan -> exitPerformScan (last = current; a job that came meanwhile
//   starts, unless it is a full scan right after a full scan).
//
// Where sync to the file system is not supported everything here reads as
// empty and ignores changes.

#include "core/Space.h"

#include "core/RescanErrorInfo.h"
#include "core/ScanJob.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "db/DBAPI.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"

namespace {

// Null settings count as not supported, so a call made without a settings object takes the same
// early return as one on an unsupported system.
bool spaceScanSyncToFileSystem()
{
    const CSettings *settings = CKernel::sSettings();
    return settings && settings->isSyncToFileSystemSupported();
}

// The watcher adds or drops the Space's folders.
void spaceScanWatcherChanged(quint32 spaceID)
{
    if (CSpaceManager *manager = CKernel::sSpaceManager())
        manager->setWatcherSpaceRunabilityChanged(spaceID);
}

} // namespace

// ---- Scan jobs ---------------------------------------------------------------------

void CSpace::triggerScan(const CScanJob &job)
{
    if (!spaceScanSyncToFileSystem())
        return;
    // A job refused here is dropped, not kept for later: once the scanner can run again, a new one
    // has to be triggered.
    if (!isScannerRunnable() || !checkScanJob(job))
        return;
    // The scanner is scheduled under the lock, so that a scan that ends
    // meanwhile sees the merged job.
    KM_SPACE_LOCKER(locker, this, LK_Write);
    // The assignment merges, so a job already waiting is not simply replaced. While a scan runs,
    // the result stays here until exitPerformScan() picks it up.
    d->m_NextScanJob = job;
    if (!d->m_ScanInProgress)
        setScanJobToProcess();
}

// Called by triggerScan() when no scan runs and by exitPerformScan() for a job that came
// meanwhile. Both already hold the write lock and it is taken again here, so the lock has to allow
// nesting within one thread.
void CSpace::setScanJobToProcess()
{
    if (!spaceScanSyncToFileSystem())
        return;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    // The next job stays filled until enterPerformScan(), so jobs that arrive during the delay are
    // merged with it and the scanner is scheduled anew.
    if (d->m_CurrentScanJob != d->m_NextScanJob)
        d->m_CurrentScanJob = d->m_NextScanJob;
    // Read after the assignment, so the delay of the merged job counts. With 0 the scanner is
    // scheduled as soon as possible.
    const quint64 delay = d->m_CurrentScanJob.getDelay();
    if (delay > 0)
        scheduleScanner(delay);
    else
        scheduleScannerAsap();
}

// Must be paired with exitPerformScan(): as long as m_ScanInProgress is set, triggerScan() only
// collects jobs and schedules nothing.
void CSpace::enterPerformScan()
{
    if (!spaceScanSyncToFileSystem())
        return;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_ScanInProgress = true;
    // The current job already covers this one. If it stayed, exitPerformScan() would take it for a
    // job that came during the scan and start it again.
    d->m_NextScanJob.clear();
}

// Closes the scan and decides whether another one follows. Example: a full job arrives during a
// partial scan; the partial job becomes the last job and the full one starts. A second full job
// that arrives during this full scan is dropped, while a partial one would still start.
void CSpace::exitPerformScan()
{
    if (!spaceScanSyncToFileSystem())
        return;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_ScanInProgress = false;
    // The job of the scan that just ended, as it was: merging it into the
    // one before would keep a full scan on record after a partial one and
    // drop the next full scan.
    d->m_LastScanJob.clear();
    d->m_LastScanJob = d->m_CurrentScanJob;
    // Emptied only after it was saved as the last job. setScanJobToProcess() then fills an empty
    // job, so nothing of the finished scan is merged into the new one.
    d->m_CurrentScanJob.clear();
    // A waiting job is discarded when the scanner may not run; otherwise it would be merged into
    // the first job triggered after that.
    if (!isScannerRunnable()) {
        d->m_NextScanJob.clear();
        return;
    }
    if (d->m_NextScanJob.isNull())
        return;
    // A full scan has just seen everything a second one would.
    if (d->m_LastScanJob.isFullScanJob() && d->m_NextScanJob.isFullScanJob())
        d->m_NextScanJob.clear();
    else
        setScanJobToProcess();
}

// Filled at the end of a scan, so while one is running this still gives the job of the scan
// before.
CScanJob CSpace::getLastScanJob() const
{
    if (!spaceScanSyncToFileSystem())
        return CScanJob();
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_LastScanJob;
}

CScanJob CSpace::getCurrentScanJob() const
{
    if (!spaceScanSyncToFileSystem())
        return CScanJob();
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_CurrentScanJob;
}

// During a scan this holds just what came since enterPerformScan(); before that call it still
// includes the scheduled job.
CScanJob CSpace::getNextScanJob() const
{
    if (!spaceScanSyncToFileSystem())
        return CScanJob();
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_NextScanJob;
}

// Decides by type, scan mode and settings whether a job may enter. ST_FSChange passes only in
// SM_Automatic and ST_APIChange only in SM_Periodic, so in either mode just one of the two kinds
// of change report can start a scan.
bool CSpace::checkScanJob(const CScanJob &job) const
{
    if (!spaceScanSyncToFileSystem() || job.isNull())
        return false;
    // Read once, because no lock is held here: the checks below then see the same mode even if
    // setScanMode() runs meanwhile.
    const int mode = d->m_ScanMode;
    if (mode != SM_Automatic && mode != SM_Periodic) {
        kmPrintAssert("mode == SM_Automatic || mode == SM_Periodic", __FILE__, __LINE__, nullptr);
        return false;
    }
    switch (job.getType()) {
    case CScanJob::ST_Interval:
    case CScanJob::ST_Internal:
    case CScanJob::ST_Error:
    case CScanJob::ST_Manual:
        return true;
    case CScanJob::ST_FSChange:
        // Without the watcher, its reports are only collected.
        return mode == SM_Automatic;
    case CScanJob::ST_APIChange:
        return mode == SM_Periodic;
    case CScanJob::ST_Initial: {
        // The import phase and an unclean stop still on record need the scan in any case and
        // bypass the settings. Otherwise SCAN_ENABLED and the start-up option of this Space must
        // both be on.
        if (getPhase() == P_ACTIVE_IMPORT_SPACE_FROM_FS || hasUncleanStopScan())
            return true;
        const CSettings *settings = sSettings();
        return settings && settings->getSettingAsBool(CSetting::SCAN_ENABLED) && hasScanOption(SO_ScanOnStartUp);
    }
    default:
        kmPrintAssert("job.getType() <= CScanJob::ST_Manual", __FILE__, __LINE__, nullptr);
        return false;
    }
}

// ---- Watcher notifications --------------------------------------------------------

bool CSpace::setFSNotifications(const QList<CPath> &paths)
{
    if (!spaceScanSyncToFileSystem())
        return true;
    bool added = false;
    bool pending = false;
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        added = d->m_FSNotifications.add(paths);
        // Asked separately from the result of add(): paths left from an earlier call request a
        // scan even if this call added none.
        pending = !d->m_FSNotifications.isEmpty();
    }
    if (pending)
        triggerScan(CScanJob(CScanJob::ST_FSChange, 0, forceLocalChanges()));
    return added;
}

bool CSpace::hasFSNotifications() const
{
    if (!spaceScanSyncToFileSystem())
        return false;
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return !d->m_FSNotifications.isEmpty();
}

// Reading hands the paths over: a second call returns only what arrived in between, so the caller
// has to process what it gets.
QList<CPath> CSpace::getFSNotifications()
{
    if (!spaceScanSyncToFileSystem())
        return QList<CPath>();
    // Emptying the buffer is a change: other readers may hold the read lock
    // at the same time.
    KM_SPACE_LOCKER(locker, this, LK_Write);
    return d->m_FSNotifications.getAll(true);
}

// ---- Rescan errors -------------------------------------------------------------------

void CSpace::setRescanError(const CRescanErrorInfo &error)
{
    if (!spaceScanSyncToFileSystem())
        return;
    KM_ASSERT_RETURN_VOID(!error.isNull());
    bool pathKnown = false;
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        // Must be asked before set(), which makes the path known. An error without a path never
        // counts as known: two errors stored for one path trigger one scan, two errors without a
        // path trigger two.
        pathKnown = !error.path.isEmpty() && d->m_RescanErrors.contains(error.path);
        d->m_RescanErrors.set(error);
    }
    // One scan per path: it covers every later error there.
    if (!pathKnown)
        triggerScan(CScanJob(CScanJob::ST_Error, 0, false));
}

bool CSpace::hasRescanError(const CTask *task) const
{
    if (!spaceScanSyncToFileSystem())
        return false;
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_RescanErrors.contains(task);
}

bool CSpace::hasRescanError(const CTask *task, const QByteArray &eventMD5) const
{
    if (!spaceScanSyncToFileSystem())
        return false;
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_RescanErrors.contains(task, eventMD5);
}

// Compared as a CPath, the same kind of key that setRescanError() uses for its lookup.
bool CSpace::hasRescanError(const QString &pathAndName) const
{
    if (!spaceScanSyncToFileSystem())
        return false;
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_RescanErrors.contains(CPath(pathAndName));
}

bool CSpace::hasAnyRescanError() const
{
    if (!spaceScanSyncToFileSystem())
        return false;
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return !d->m_RescanErrors.isEmpty();
}

void CSpace::unsetRescanError(const CTask *task)
{
    // The check needs only the read lock, so a call with nothing to remove does not block other
    // readers. It also covers missing sync support, where hasRescanError() gives false.
    if (!hasRescanError(task))
        return;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_RescanErrors.unset(task);
}

void CSpace::unsetRescanError(const CTask *task, const QByteArray &eventMD5)
{
    if (!hasRescanError(task, eventMD5))
        return;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_RescanErrors.unset(task, eventMD5);
}

void CSpace::unsetRescanError(const CTask *task, const QString &pathAndName)
{
    // The check looks at the path alone, whatever the task; the removal below gets both.
    if (!hasRescanError(pathAndName))
        return;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_RescanErrors.unset(task, pathAndName);
}

// ---- Scan settings ----------------------------------------------------------------------

CSpace::ScanMode CSpace::getScanMode() const
{
    // Mode, options and interval are read with load() and without the lock, while their setters
    // change them under LK_DatabaseWrite.
    return spaceScanSyncToFileSystem() ? ScanMode(d->m_ScanMode.load()) : SM_Automatic;
}

// Returns false only when the database write fails. An unchanged mode counts as success and causes
// no write, watcher update or signal.
bool CSpace::setScanMode(ScanMode mode)
{
    if (!spaceScanSyncToFileSystem())
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (d->m_ScanMode == int(mode))
            return true;
        // Database first, memory second: after a failed write m_ScanMode keeps its old value and
        // still matches what is stored. The setters for options and interval keep the same order.
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("ScanMode"), uint(mode)))
            return false;
        d->m_ScanMode = int(mode);
    }
    // Without the watcher its failure no longer matters.
    if (mode == SM_Periodic)
        unsetSpaceError(E_MonitoringFailed, true);
    // Done after the block, when the new mode is in place and the lock taken above is released.
    if (isEnabled())
        spaceScanWatcherChanged(m_SpaceID);
    emit doSpaceModified(m_SpaceID);
    return true;
}

QFlags<CSpace::ScanOption> CSpace::getScanOptions() const
{
    return spaceScanSyncToFileSystem() ? QFlags<ScanOption>(d->m_ScanOptions.load()) : QFlags<ScanOption>();
}

bool CSpace::hasScanOption(ScanOption option) const
{
    if (!spaceScanSyncToFileSystem())
        return false;
    const int options = d->m_ScanOptions;
    // Zero asks whether no option is set at all; the mask test below would be true for any value.
    // For other values all bits must be set: with options 5, option 4 gives true and option 2
    // gives false.
    if (int(option) == 0)
        return options == 0;
    return (options & int(option)) == int(option);
}

bool CSpace::setScanOption(ScanOption option)
{
    if (!spaceScanSyncToFileSystem())
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (hasScanOption(option))
            return true;
        // The whole combined value is stored, not just the new bit: options 1 and option 4 give 5.
        const int options = d->m_ScanOptions | int(option);
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("ScanOptions"), uint(options)))
            return false;
        d->m_ScanOptions = options;
    }
    emit doSpaceModified(m_SpaceID);
    return true;
}

bool CSpace::unsetScanOption(ScanOption option)
{
    if (!spaceScanSyncToFileSystem())
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (!hasScanOption(option))
            return true;
        // Clears the given bits and keeps the rest: options 5 without option 4 leave 1.
        const int options = d->m_ScanOptions & ~int(option);
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("ScanOptions"), uint(options)))
            return false;
        d->m_ScanOptions = options;
    }
    emit doSpaceModified(m_SpaceID);
    return true;
}

quint64 CSpace::getScanInterval() const
{
    return spaceScanSyncToFileSystem() ? d->m_ScanInterval.load() : 0;
}

bool CSpace::setScanInterval(quint64 ms)
{
    if (!spaceScanSyncToFileSystem())
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (d->m_ScanInterval == ms)
            return true;
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("ScanInterval"), static_cast<unsigned long long>(ms)))
            return false;
        d->m_ScanInterval = ms;
    }
    // An interval of 0 is stored but triggers no job. Any other new value is passed on with an
    // interval job, so that it takes effect without waiting for another trigger.
    if (ms != 0)
        triggerScan(CScanJob(CScanJob::ST_Interval, ms, false));
    emit doSpaceModified(m_SpaceID);
    return true;
}

// This value belongs to the manager, not to the Space, and is separate from getScanInterval().
quint64 CSpace::getAutomaticScanInterval() const
{
    const CSpaceManager *manager = sSpaceManager();
    return manager ? manager->getAutomaticScanInterval() : 0;
}

// Gives the duration of the last full scan in milliseconds; its point in time comes from
// getLastFullScanTimeStamp().
quint64 CSpace::getLastFullScanTime() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_LastFullScanDuration;
}

void CSpace::setLastFullScanTime(const QDateTime &when, quint64 durationMs)
{
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        // Both values must match to skip the update: a later scan that took equally long still
        // gets its new time stored.
        if (d->m_LastFullScanDuration == durationMs && d->m_LastFullScanTime == when)
            return;
        d->m_LastFullScanTime = when;
        d->m_LastFullScanDuration = durationMs;
    }
    if (CSpaceManager *manager = sSpaceManager())
        manager->updateAutomaticScanInterval();
}

QDateTime CSpace::getLastFullScanTimeStamp() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_LastFullScanTime;
}

bool CSpace::isInitialScanned() const
{
    if (!spaceScanSyncToFileSystem())
        return false;
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_InitialScanned;
}

void CSpace::setInitialScanned(bool scanned)
{
    if (!spaceScanSyncToFileSystem())
        return;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_InitialScanned = scanned;
    // A finished initial scan also settles an unclean stop, both here and in the manager. Passing
    // false leaves that mark as it is.
    if (scanned) {
        d->m_UncleanStopScan = false;
        if (CSpaceManager *manager = sSpaceManager())
            manager->setUncleanStopScanPending(m_SpaceID, false);
    }
}

bool CSpace::hasUncleanStopScan() const
{
    if (!spaceScanSyncToFileSystem())
        return false;
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_UncleanStopScan;
}

// While the mark is set, checkScanJob() accepts an initial job whatever the scan settings say.
// setInitialScanned(true) removes it again.
void CSpace::setUncleanStopScan(bool pending)
{
    if (!spaceScanSyncToFileSystem())
        return;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_UncleanStopScan = pending;
    // Called under the same lock as the change of the flag, so that two threads setting different
    // values cannot leave the Space and the manager in disagreement.
    if (CSpaceManager *manager = sSpaceManager())
        manager->setUncleanStopScanPending(m_SpaceID, pending);
}

bool CSpace::isDecorated() const
{
    if (!spaceScanSyncToFileSystem())
        return false;
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_Decorated;
}

void CSpace::setIsDecorated(bool decorated)
{
    if (!spaceScanSyncToFileSystem())
        return;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_Decorated = decorated;
}

// ---- Forced local changes, delayed versions, inbox check ----------------------------

bool CSpace::forceLocalChanges() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_ForceLocalChanges;
}

// Switching on acts at once, switching off only clears the flag. With withoutScan the held-back
// versions are still sent to the archiver and just the scan is left out.
void CSpace::setForceLocalChanges(bool force, bool withoutScan)
{
    if (!spaceScanSyncToFileSystem())
        return;
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        // Ends repeated calls with the same value, so archiver and scan are started once per
        // switch and not once per call.
        if (d->m_ForceLocalChanges == force)
            return;
        d->m_ForceLocalChanges = force;
    }
    if (!force)
        return;
    // Held-back versions go out now, ahead of other archiver work.
    if (getDelayedVersionsCount() > 0)
        scheduleArchiverAsap(true);
    // A manual job is accepted in both scan modes, so this does not depend on the watcher.
    if (!withoutScan)
        triggerScan(CScanJob(CScanJob::ST_Manual, 0, true));
}

quint32 CSpace::getDelayedVersionsCount() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_DelayedVersionsCount;
}

void CSpace::setDelayedVersionsCount(quint32 count)
{
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        if (d->m_DelayedVersionsCount == count)
            return;
        d->m_DelayedVersionsCount = count;
    }
    // Emitted after the block, because directly connected receivers run inside the emit and should
    // not do so under the lock taken above. An unchanged count returns earlier and sends no
    // signal.
    emit delayedVersionCountChanged(m_SpaceID, count);
}

qint64 CSpace::getLastInboxCheckTime() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_LastInboxCheckTime;
}

void CSpace::setLastInboxCheckTime(qint64 time)
{
    // Compared under the read lock first, so that an unchanged time never needs the write lock.
    if (getLastInboxCheckTime() == time)
        return;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_LastInboxCheckTime = time;
}

// Sends the signal that the setters of the scan settings emit, without storing anything itself.
void CSpace::signalSpaceModified()
{
    emit doSpaceModified(m_SpaceID);
}
