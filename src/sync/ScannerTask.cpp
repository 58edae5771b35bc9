#include "sync/ScannerTask.h"

#include <QCoreApplication>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "core/TaskCoordinator.h"
#include "fs/FSVolumeInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "sync/GuiEventManager.h"
#include "sync/Scanner.h"

namespace {

// Quiet time before a scan: editors save in several writes.
constexpr quint64 kScannerTaskDebounceMs = 2000;
// How often a waiting task looks again.
constexpr quint64 kScannerTaskRecheckMs = 1000;
constexpr quint64 kScannerTaskErrorRetryMs = 30000;
constexpr quint64 kScannerTaskRescanMs = 2000;
constexpr quint64 kScannerTaskMinFullMs = 10000;
constexpr quint64 kScannerTaskMinPartialMs = 2000;

qint64 scannerTaskNow()
{
    return CClock::instance()->currentMSecsSinceEpoch();
}

} // namespace

CScannerTask::CScannerTask(quint32 spaceID)
    : CSpaceScanTask(TaskScanner, spaceID, QStringLiteral("CScannerTask"),
        QCoreApplication::translate("CScannerTask", "Scanning"), -1)
    , m_LastNotificationTime(scannerTaskNow())
{
}

CScannerTask::~CScannerTask() = default;

bool CScannerTask::isRunnable(bool checkExpiry, bool whileRunning) const
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    return CSpaceTask::isRunnable(checkExpiry, whileRunning) && m_TaskSpace->isScannerRunnable();
}

void CScannerTask::performTask()
{
    CSpace *space = spaceForCoordinatedPerform();
    if (!space)
        return;
    CTaskCoordinator *coordinator = space->getSyncCoordinator();
    // Scanner, archiver, synchronizers and the offline-available task of a
    // Space take turns; a busy coordinator schedules this task when free.
    CTaskCoordinatorGuard guard(coordinator, this);
    if (!guard.lockCoordinator())
        return;
    if (!space->checkSpaceRoot(false, false)) {
        KM_CRITICAL << "space root does not exist:" << space->getSpaceRoot();
        m_Buffer.clear();
        return;
    }
    const QSharedPointer<CGuiEventManager> guiEventManager = space->getGuiEventManager();
    if (!guiEventManager) {
        kmPrintAssert("guiEventManager", __FILE__, __LINE__, nullptr);
        return;
    }
    // The events of API actions go first.
    if (guiEventManager->hasNext(CGuiEventManager::PS_Queued)) {
        scheduleAsap(false);
        return;
    }
    CScanner scanner(space, this);
    if (scanner.hasNewNotifications()) {
        m_Buffer.add(space->getFSNotifications());
        m_LastNotificationTime = scannerTaskNow();
        schedule(kScannerTaskDebounceMs);
        return;
    }
    const qint64 quietFor = scannerTaskNow() - m_LastNotificationTime;
    if (quietFor < qint64(kScannerTaskDebounceMs)) {
        // Looked at again when the quiet time ends, if that comes before the
        // next beat: the beat would add up to its length to the debounce.
        schedule(qMin(kScannerTaskRecheckMs, quint64(qint64(kScannerTaskDebounceMs) - quietFor)));
        return;
    }

    bool changed = false;
    space->enterPerformScan();
    CScanJob job = space->getCurrentScanJob();
    if (job.isNull()) {
        space->exitPerformScan();
        return;
    }
    KM_TRACE << "processing:" << qPrintable(job.toString());
    const qint64 started = CClock::instance()->elapsedMSecs();
    bool ok = true;
    if (job.isFullScanJob())
        ok = scanner.process(&changed);
    else if (!m_Buffer.isEmpty())
        ok = scanner.process(m_Buffer.getAll(false), &changed);
    const quint64 elapsed = quint64(qMax<qint64>(0, CClock::instance()->elapsedMSecs() - started));
    space->exitPerformScan();

    switch (scanner.getStatus()) {
    case CScanner::Abort:
        m_Buffer.clear();
        return;
    case CScanner::Error:
        // The folders stay for the retry.
        job.set(job.getType(), kScannerTaskErrorRetryMs, job.forceLocalChanges());
        space->triggerScan(job);
        return;
    case CScanner::Rescan:
        // The same folders again, with those that arrive meanwhile.
        job.set(job.getType(), kScannerTaskRescanMs, job.forceLocalChanges());
        space->triggerScan(job);
        return;
    case CScanner::Success:
        m_Buffer.clear();
        if (!ok || !isRunnable(false, true))
            return;
        break;
    default:
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return;
    }

    const bool fullScan = job.isFullScanJob();
    if (fullScan) {
        if (job.getType() == CScanJob::ST_Initial)
            space->setInitialScanned(true);
        space->setLastFullScanTime(QDateTime::fromMSecsSinceEpoch(scannerTaskNow(), Qt::UTC), elapsed);
        if (space->getPhase() == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS) {
            bool phaseChanged = false;
            QFlags<CSpace::PhaseOption> options = space->getPhaseOptions();
            options &= ~QFlags<CSpace::PhaseOption>(CSpace::PF_MoveFilesFromBackupInFS);
            if (!space->setPhaseAndOptions(CSpace::P_ACTIVE, options, phaseChanged))
                KM_CRITICAL << "failed to set space active";
            else if (phaseChanged)
                space->toggleTasks(true, false);
        }
    }

    // Timed full scans only where the watcher cannot be relied on.
    if (space->getScanMode() == CSpace::SM_Periodic) {
        space->triggerScan(CScanJob(CScanJob::ST_Interval,
            nextScanInterval(space->getLastFullScanTimeStamp(), space->getScanInterval(), fullScan), false));
    } else if (space->hasFSNotifications()) {
        space->triggerScan(CScanJob(CScanJob::ST_FSChange, kScannerTaskDebounceMs, false));
    } else {
        const QSharedPointer<const CFSVolumeInfo> volume = space->getVolumeInfo();
        const bool network = volume && volume->driveType() == CFSVolumeInfo::NetworkDrive;
        if (space->hasSpaceError(CSpace::E_MonitoringFailed) || network) {
            space->triggerScan(CScanJob(CScanJob::ST_Interval,
                nextScanInterval(space->getLastFullScanTimeStamp(), space->getAutomaticScanInterval(), fullScan),
                false));
        }
    }
    if (changed)
        space->scheduleArchiverAsap(true);
}

quint64 nextScanInterval(const QDateTime &lastFullScan, quint64 interval, bool fullScan)
{
    const quint64 minimum = fullScan ? kScannerTaskMinFullMs : kScannerTaskMinPartialMs;
    if (!lastFullScan.isValid())
        return qMax(interval, minimum);
    const qint64 elapsed = lastFullScan.msecsTo(QDateTime::fromMSecsSinceEpoch(scannerTaskNow(), Qt::UTC));
    // Unsigned on purpose: more than one interval back, or a last scan in
    // the future, wraps past the interval and gives the whole interval.
    const quint64 remaining = interval - quint64(elapsed);
    return qMax(qMin(remaining, interval), minimum);
}
