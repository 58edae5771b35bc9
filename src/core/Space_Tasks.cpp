// The thirteen tasks of a Space: whether each may run now, scheduling that
// asks that first, and toggling groups of tasks when their inputs change.

#include "core/Space.h"

#include "RegServerCom/RegServer.h"
#include "RegServerCom/WipeOutSpaceTask.h"
#include "core/NetworkState.h"
#include "core/ScanJob.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "core/Task.h"
#include "fs/FSFilter.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "sync/ArchiverTask.h"
#include "sync/DelayedSynchronizerTask.h"
#include "sync/OfflineAvailableSpaceTask.h"
#include "sync/ReadConfirmationTask.h"
#include "sync/ScannerTask.h"
#include "sync/SnapshotTask.h"
#include "sync/SynchronizerTask.h"
#include "transfer/DownloaderTask.h"
#include "transfer/LogPollerTask.h"
#include "transfer/MessageBuilderTask.h"
#include "transfer/SoftLockingTask.h"
#include "transfer/TransferManager.h"
#include "transfer/TransferOutTask.h"

namespace {

// Neither a disabled user nor a wiped-out device.
bool spaceTasksLoggedInNormally()
{
    // With no register server object the login counts as normal, so a missing login blocks nothing
    // here. Only a login that reports a disabled user or a wiped-out device turns the answer to
    // false.
    const CRegServer *login = CKernel::sRegServer();
    return !login || (!login->isUserDisabled() && !login->isDeviceWipedOut());
}

bool spaceTasksSyncToFileSystem()
{
    // Missing settings count as no file system sync, which keeps the archiver and the watcher off
    // and makes getSpaceFileCache() return a null pointer.
    const CSettings *settings = CKernel::sSettings();
    return settings && settings->isSyncToFileSystemSupported();
}

// The watcher adds or drops the Space's folders.
void spaceTasksWatcherChanged(quint32 spaceID)
{
    if (CSpaceManager *manager = CKernel::sSpaceManager())
        manager->setWatcherSpaceRunabilityChanged(spaceID);
}

// The archiver, the watcher and, through the archiver's check, the scanner run only in these two
// phases. The offline-available task accepts them too, along with some others.
bool spaceTasksActivePhase(CSpace::Phase phase)
{
    return phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
}

// The host-server status flags a task can live with: 0x08 and 0x10 (server
// disk full) for both; 0x20 (traffic limit) for uploads, 0x80 (read-only on
// the server) for downloads.
const int spaceTasksUploadTolerated = 0x08 | 0x10 | 0x20;
// The runnability checks mask these bits out and demand that nothing is left. A status of 0x90
// leaves 0 after the download mask 0x98, so downloads go on, but leaves 0x80 after the upload mask
// 0x38, so uploads stop.
const int spaceTasksDownloadTolerated = 0x08 | 0x10 | 0x80;

// What the offline-available task needs that no passing state gives back:
// a normal login that is not the inbox user's (whose agent keeps nothing
// offline), the Space enabled and its transfers on.
bool spaceTasksOfflineFetchOpen(const CSpace &space)
{
    // A null login passes both login tests: it counts as a normal login and cannot be the inbox
    // user's.
    const CRegServer *login = CKernel::sRegServer();
    return spaceTasksLoggedInNormally() && !(login && login->iAmInboxUser()) && space.isEnabled()
        && space.getTransferEnabled(false);
}

} // namespace

// ---- Runnability ----------------------------------------------------------------

const QBitArray &CSpace::transferRunnabilityMask()
{
    // Built once, on the first call, and shared by reference afterwards. The size must be
    // CTask::NTasks because getTaskRunnability() rejects a mask of another size.
    static const QBitArray mask = [] {
        QBitArray bits(CTask::NTasks);
        // These are the same five tasks that toggleTransferTasks() and unscheduleTransferTasks()
        // handle, so a new transfer task has to be added in all three places.
        for (int type : {CTask::TaskDownloader, CTask::TaskLogPoller, CTask::TaskMessageBuilder,
                 CTask::TaskTransferOut, CTask::TaskSnapshot})
            bits.setBit(type);
        return bits;
    }();
    return mask;
}

namespace {

// Logged in normally, the Space enabled and its transfers on.
bool spaceTasksOpen(const CSpace &space)
{
    // The common gate of the runnability checks. Wipe-out is the exception, since it needs the
    // very login state that closes this gate, and the offline-available task uses the stricter
    // test that also bars the inbox user.
    return spaceTasksLoggedInNormally() && space.isEnabled() && space.getTransferEnabled(false);
}

// One of the three errors is enough: the path is missing, the disk is full or the data volume is
// full. The archiver, scanner and watcher stop on it, while the downloader looks at
// E_DataVolumeFull alone.
bool spaceTasksLocalVolumeProblem(const CSpace &space)
{
    return (space.getSpaceErrors()
               & (CSpace::Errors(CSpace::E_PathNotFound) | CSpace::E_DiskFull | CSpace::E_DataVolumeFull))
        != 0;
}

} // namespace

// The scanner's check builds on this one, so a condition added here also restricts scans. A
// snapshot in progress blocks both, as do a read-only or archived Space and a problem on the local
// volume.
bool CSpace::isArchiverRunnable() const
{
    return spaceTasksSyncToFileSystem() && spaceTasksOpen(*this) && spaceTasksActivePhase(getPhase())
        && getMode() != M_Archived && !isSnapshotInProgress() && !isReadOnlySpace()
        && !spaceTasksLocalVolumeProblem(*this);
}

bool CSpace::isScannerRunnable() const
{
    // While a snapshot waits, only rescan errors justify a scan.
    return isArchiverRunnable() && (!isSnapshotRequested() || hasAnyRescanError());
}

// Close to the archiver's conditions with two differences: the scan mode must be automatic, and a
// snapshot in progress does not matter, so the Space stays watched while the snapshot runs.
bool CSpace::isWatcherRunnable() const
{
    return spaceTasksSyncToFileSystem() && spaceTasksOpen(*this) && spaceTasksActivePhase(getPhase())
        && getMode() != M_Archived && !isReadOnlySpace() && getScanMode() == SM_Automatic
        && !spaceTasksLocalVolumeProblem(*this);
}

// Answers for both the synchronizer and the delayed synchronizer. It asks for neither server
// statistics nor an online state, so local synchronizing goes on while the server cannot be
// reached.
bool CSpace::isSynchronizerRunnable() const
{
    const Phase phase = getPhase();
    // The two from-snapshot phases are excluded by name, so they stay out whatever SYNC_PHASE
    // covers. Blob clean-up is let in by name in the same way.
    return spaceTasksOpen(*this) && !isSnapshotInProgress()
        && (SYNC_PHASE(phase) || phase == P_CLEANUP_BLOBS) && phase != P_JOINING_FROM_SNAPSHOT
        && phase != P_RECOVERING_FROM_SNAPSHOT;
}

// Needs no server statistics and no online state, unlike the upload in isTransferOutRunnable(), so
// messages can be built before they can be sent. Point-in-time recovery mode stops both.
bool CSpace::isMessageBuilderRunnable() const
{
    const Phase phase = getPhase();
    return spaceTasksOpen(*this) && (SYNC_PHASE(phase) || phase == P_CLEANUP_BLOBS)
        && getMode() != M_PointInTimeRecovery;
}

bool CSpace::isTransferOutRunnable() const
{
    const Phase phase = getPhase();
    // E_UploadOffline does not stop the upload: its next result clears it.
    if (!spaceTasksOpen(*this) || !hasStatisticsRetrievedFromServer()
        || !(SYNC_PHASE(phase) || phase == P_CLEANUP_BLOBS) || isOffline(E_UploadOffline)
        || getMode() == M_PointInTimeRecovery)
        return false;
    // The host-server status counts only with KMPv3. There 0x30 passes, as both bits are
    // tolerated, while 0xA0 leaves 0x80 and blocks the upload.
    return !useKMPv3() || (int(getSpaceStatus(SST_HostServer)) & ~spaceTasksUploadTolerated) == 0;
}

// Covers the Space's own poller task and is also the first condition for multi-Space polling. Both
// from-snapshot phases are refused before the general phase test, so SYNC_PHASE cannot let them
// in.
bool CSpace::isLogPollerRunnable() const
{
    const Phase phase = getPhase();
    if (!spaceTasksOpen(*this) || !hasStatisticsRetrievedFromServer() || phase == P_JOINING_FROM_SNAPSHOT
        || phase == P_RECOVERING_FROM_SNAPSHOT)
        return false;
    if (!SYNC_PHASE(phase) && phase != P_PIT_RECOVERED && phase != P_CLEANUP_BLOBS)
        return false;
    // After a snapshot request polling goes on until the poller is marked ready for it, then
    // stops. Without a request the ready flag is ignored.
    return !isSnapshotRequested() || !isLogPollerReadyForSnapshot();
}

// Adds the two other requests that polling has to come to rest for. The ordinary snapshot request
// is already handled by isLogPollerRunnable().
bool CSpace::isMultiGetLogPollerRunnable() const
{
    if (!isLogPollerRunnable() || !useKMPv3())
        return false;
    // The recovery request is looked at first and settles the answer alone. If both requests are
    // set and the poller is ready for recovery, the result is false even when it is not yet ready
    // for blob clean-up.
    if (isRecoverPointInTimeSnapshotRequested())
        return !isLogPollerReadyForRecoverPointInTimeSnapshot();
    if (isCleanupBlobsRequested())
        return !isLogPollerReadyForCleanupBlobs();
    return true;
}

bool CSpace::isDownloaderRunnable() const
{
    // Phases are listed one by one, so a phase added later gets no downloads until it is named
    // here. The from-snapshot phases are included although the log poller rests in them.
    switch (getPhase()) {
    case P_ACTIVE:
    case P_ACTIVE_IMPORT_SPACE_FROM_FS:
    case P_UNPURGING_SPACE_IN_FS:
    case P_UNPURGING_SPACE_FROM_BACKUP:
    case P_JOINING_FROM_SNAPSHOT:
    case P_RECOVERING_FROM_SNAPSHOT:
    case P_PIT_RECOVERED:
        break;
    default:
        return false;
    }
    // A full data volume stops downloads. The empty Errors() excuses no offline error, whereas the
    // upload check excuses E_UploadOffline.
    if (!spaceTasksOpen(*this) || !hasStatisticsRetrievedFromServer() || hasSpaceError(E_DataVolumeFull)
        || isOffline(Errors()))
        return false;
    // As for uploads, the status matters only with KMPv3, but the tolerated bits differ: 0x80
    // passes here, while 0x20 is left over and blocks.
    return !useKMPv3() || (int(getSpaceStatus(SST_HostServer)) & ~spaceTasksDownloadTolerated) == 0;
}

// Does not ask whether a snapshot was requested; the check only says that the task may run. Blob
// clean-up is allowed here although the downloader is barred from it.
bool CSpace::isSnapshotRunnable() const
{
    switch (getPhase()) {
    case P_ACTIVE:
    case P_ACTIVE_IMPORT_SPACE_FROM_FS:
    case P_JOINING_FROM_SNAPSHOT:
    case P_RECOVERING_FROM_SNAPSHOT:
    case P_CLEANUP_BLOBS:
        break;
    default:
        return false;
    }
    return spaceTasksOpen(*this) && hasStatisticsRetrievedFromServer() && !isOffline(Errors());
}

bool CSpace::isOfflineAvailableSpaceTaskRunnable() const
{
    if (!spaceTasksOfflineFetchOpen(*this))
        return false;
    const Phase phase = getPhase();
    // A recovered point in time counts only when it is not an export.
    const bool phaseOk = spaceTasksActivePhase(phase) || phase == P_UNPURGING_SPACE_IN_FS
        || phase == P_UNPURGING_SPACE_FROM_BACKUP
        || (phase == P_PIT_RECOVERED && !getPhaseOptions().testFlag(PF_Export));
    // A snapshot that is requested or in progress holds the task back for a while.
    // willFetchPinnedVersions() leaves this out because the condition passes.
    return phaseOk && !isSnapshotRequested() && !isSnapshotInProgress();
}

// A forecast rather than a permission to run: it is also true in phases that lead to one where the
// offline-available task may run. In P_JOINING, for example, this returns true while
// isOfflineAvailableSpaceTaskRunnable() returns false.
bool CSpace::willFetchPinnedVersions() const
{
    if (!spaceTasksOfflineFetchOpen(*this))
        return false;
    switch (getPhase()) {
    // On the way to a phase the task runs in, or in one.
    case P_INIT_JOIN:
    case P_INIT_RECOVER:
    case P_JOINING_FROM_SNAPSHOT:
    case P_RECOVERING_FROM_SNAPSHOT:
    case P_JOINING:
    case P_RECOVERING:
    case P_UNPURGE_SPACE_IN_FS:
    case P_UNPURGING_SPACE_IN_FS:
    case P_UNPURGING_SPACE_FROM_BACKUP:
    case P_ACTIVE_IMPORT_SPACE_FROM_FS:
    case P_ACTIVE:
    case P_RECOVER_DELINFS:
    case P_RECOVER_BACKUPFS:
    case P_CLEANUP_BLOBS:
        return true;
    case P_PIT_RECOVERED:
        // An export ends in a zip file, not in the Space.
        return !getPhaseOptions().testFlag(PF_Export);
    default:
        // Leaving, left, archived, deleted, wiped out or joining cancelled.
        return false;
    }
}

bool CSpace::isSoftLockingRunnable() const
{
    const Phase phase = getPhase();
    return spaceTasksOpen(*this) && hasStatisticsRetrievedFromServer() && isKMPv3Compatible()
        && !isSnapshotInProgress() && (SYNC_PHASE(phase) || phase == P_CLEANUP_BLOBS);
}

// Stricter on the phase than soft locking, as blob clean-up is not added to SYNC_PHASE here. A
// snapshot in progress does not stop this task.
bool CSpace::isReadConfirmationRunnable() const
{
    if (!spaceTasksOpen(*this) || !hasStatisticsRetrievedFromServer() || !isKMPv3Compatible()
        || !SYNC_PHASE(getPhase()))
        return false;
    // A stored setting of any value: the task still has confirmations to
    // fetch or to drop after read confirmations were switched off.
    return isReadConfirmationEnabled()
        || getKMPv3SpaceSetting(QStringLiteral("readConfirmationEnabled"), false).isSet();
}

// The reverse of the other checks: the device must be wiped out, which makes spaceTasksOpen()
// false and so keeps the other twelve tasks off. Without a login the answer is false. Neither the
// enabled state nor the transfer switch is asked.
bool CSpace::isWipeOutSpaceRunnable() const
{
    const CRegServer *login = sRegServer();
    return login && login->isDeviceWipedOut() && getPhase() == P_WIPEING_OUT;
}

// Stricter than isTransferOutRunnable(), as the network's sync state and the task's own problems
// count too. The task is asked last, only when the upload may run.
bool CSpace::shouldCreateTransferOut() const
{
    const CNetworkState *network = CNetworkState::instance();
    return network && network->getSyncState() == 1 && isTransferOutRunnable() && !isTransferOutHavingProblems();
}

// The Space keeps ownership of the returned task, so callers must not delete it. A type outside
// the thirteen gives null, which toggleTasksByRunnability() tests for.
CTask *CSpace::getSpaceTask(int taskType) const
{
    switch (taskType) {
    case CTask::TaskArchiver:
        return m_ArchiverTask.get();
    case CTask::TaskDelayedSynchronizer:
        return m_DelayedSynchronizerTask.get();
    case CTask::TaskDownloader:
        return m_DownloaderTask.get();
    case CTask::TaskLogPoller:
        return m_LogPollerTask.get();
    case CTask::TaskMessageBuilder:
        return m_MessageBuilderTask.get();
    case CTask::TaskScanner:
        return m_ScannerTask.get();
    case CTask::TaskSynchronizer:
        return m_SynchronizerTask.get();
    case CTask::TaskTransferOut:
        return m_TransferOutTask.get();
    case CTask::TaskWipeOutSpace:
        return m_WipeOutSpaceTask.get();
    case CTask::TaskSnapshot:
        return m_SnapshotTask.get();
    case CTask::TaskOfflineAvailableSpace:
        return m_OfflineAvailableSpaceTask.get();
    case CTask::TaskSoftLocking:
        return m_SoftLockingTask.get();
    case CTask::TaskReadConfirmation:
        return m_ReadConfirmationTask.get();
    default:
        return nullptr;
    }
}

// Turns the separate checks into one bit per task type. Callers can take the result before and
// after a change and pass both to toggleTasksByRunnability().
QBitArray CSpace::getTaskRunnability(const QBitArray &toCheck) const
{
    KM_ASSERT_RETURN(toCheck.size() == CTask::NTasks, QBitArray());
    QBitArray result(CTask::NTasks);
    for (int type = 0; type < CTask::NTasks; ++type) {
        // A task that was not asked for keeps a 0 bit, the same as one that may not run. Two
        // results can therefore be compared only if they were made with the same mask.
        if (!toCheck.testBit(type))
            continue;
        bool runnable = false;
        switch (type) {
        case CTask::TaskArchiver:
            runnable = isArchiverRunnable();
            break;
        case CTask::TaskDelayedSynchronizer:
        case CTask::TaskSynchronizer:
            runnable = isSynchronizerRunnable();
            break;
        case CTask::TaskDownloader:
            runnable = isDownloaderRunnable();
            break;
        case CTask::TaskLogPoller:
            runnable = isLogPollerRunnable();
            break;
        case CTask::TaskMessageBuilder:
            runnable = isMessageBuilderRunnable();
            break;
        case CTask::TaskScanner:
            runnable = isScannerRunnable();
            break;
        case CTask::TaskTransferOut:
            runnable = isTransferOutRunnable();
            break;
        case CTask::TaskWipeOutSpace:
            runnable = isWipeOutSpaceRunnable();
            break;
        case CTask::TaskSnapshot:
            runnable = isSnapshotRunnable();
            break;
        case CTask::TaskOfflineAvailableSpace:
            runnable = isOfflineAvailableSpaceTaskRunnable();
            break;
        case CTask::TaskSoftLocking:
            runnable = isSoftLockingRunnable();
            break;
        case CTask::TaskReadConfirmation:
            runnable = isReadConfirmationRunnable();
            break;
        default:
            kmPrintAssert("isSpaceTask(type)", __FILE__, __LINE__, nullptr);
            continue;
        }
        result.setBit(type, runnable);
    }
    return result;
}

// Acts only on bits that differ, so a task whose runnability stayed the same keeps its schedule.
// With old 1 and new 0 the task is unscheduled, with 0 and 1 it is scheduled at once, and equal
// bits do nothing.
void CSpace::toggleTasksByRunnability(
    const QBitArray &oldRunnability, const QBitArray &newRunnability, bool kmpv3LogPolling)
{
    KM_ASSERT_RETURN_VOID(oldRunnability.size() == CTask::NTasks);
    KM_ASSERT_RETURN_VOID(newRunnability.size() == CTask::NTasks);
    for (int type = 0; type < CTask::NTasks; ++type) {
        const bool on = newRunnability.testBit(type);
        if (oldRunnability.testBit(type) == on)
            continue;
        // Multi-Space polling replaces the Space's own poller task here. Switching on makes the
        // poll due at once by setting its time to 0; switching off leaves the poll time as it is.
        if (type == CTask::TaskLogPoller && kmpv3LogPolling) {
            if (on) {
                setKMPv3NextPollTime(0);
                if (CSpaceManager *manager = sSpaceManager())
                    manager->scheduleMultiGetLogTaskAsap();
            }
            continue;
        }
        CTask *task = getSpaceTask(type);
        if (!task) {
            kmPrintAssert("isSpaceTask(type)", __FILE__, __LINE__, nullptr);
            continue;
        }
        toggleTask(task, on);
        // Unscheduling concerns the task alone, so the Space's current downloads are stopped
        // separately through the transfer manager.
        if (type == CTask::TaskDownloader && !on) {
            if (CTransferManager *transfers = CTransferManager::instance())
                transfers->stopCurrentDownloads(m_SpaceID);
        }
    }
}

// ---- Scheduling -------------------------------------------------------------------

void CSpace::scheduleArchiver(quint64 ms)
{
    // A request made while the task may not run is dropped, not remembered, and the same holds for
    // the other schedule methods. The task starts later only if it is scheduled or toggled again
    // once its check passes.
    if (isArchiverRunnable())
        m_ArchiverTask->schedule(ms);
}

// The front place is granted only if the caller asks for it and the archiver has no rescan error.
// With atFront true and an error present, scheduleAsap() gets false.
void CSpace::scheduleArchiverAsap(bool atFront)
{
    if (!isArchiverRunnable())
        return;
    // An archiver that met a rescan error waits behind the others.
    m_ArchiverTask->scheduleAsap(atFront && !hasRescanError(m_ArchiverTask.get()));
}

void CSpace::scheduleScannerAsap()
{
    if (isScannerRunnable())
        m_ScannerTask->scheduleAsap(false);
}

void CSpace::scheduleScanner(quint64 ms)
{
    if (isScannerRunnable())
        m_ScannerTask->schedule(ms);
}

void CSpace::scheduleSynchronizerAsap()
{
    if (isSynchronizerRunnable())
        m_SynchronizerTask->scheduleAsap(false);
}

void CSpace::scheduleSynchronizer(quint64 ms)
{
    if (isSynchronizerRunnable())
        m_SynchronizerTask->schedule(ms);
}

// Uses the synchronizer's check because both tasks share the same conditions; getTaskRunnability()
// pairs them too.
void CSpace::scheduleDelayedSynchronizerAsap()
{
    if (isSynchronizerRunnable())
        m_DelayedSynchronizerTask->scheduleAsap(false);
}

void CSpace::scheduleDelayedSynchronizer(quint64 ms)
{
    if (isSynchronizerRunnable())
        m_DelayedSynchronizerTask->schedule(ms);
}

void CSpace::scheduleMessageBuilderAsap()
{
    if (isMessageBuilderRunnable())
        m_MessageBuilderTask->scheduleAsap(false);
}

void CSpace::scheduleMessageBuilder(quint64 ms)
{
    if (isMessageBuilderRunnable())
        m_MessageBuilderTask->schedule(ms);
}

void CSpace::scheduleTransferOutAsap()
{
    if (isTransferOutRunnable())
        m_TransferOutTask->scheduleAsap(false);
}

void CSpace::scheduleTransferOut(quint64 ms)
{
    if (isTransferOutRunnable())
        m_TransferOutTask->schedule(ms);
}

void CSpace::scheduleDownloaderAsap()
{
    if (isDownloaderRunnable())
        m_DownloaderTask->scheduleAsap(false);
}

void CSpace::scheduleDownloader(quint64 ms)
{
    if (isDownloaderRunnable())
        m_DownloaderTask->schedule(ms);
}

void CSpace::scheduleSnapshotAsap()
{
    if (isSnapshotRunnable())
        m_SnapshotTask->scheduleAsap(false);
}

void CSpace::scheduleSnapshot(quint64 ms)
{
    if (isSnapshotRunnable())
        m_SnapshotTask->schedule(ms);
}

void CSpace::scheduleWipeOutAsap()
{
    if (isWipeOutSpaceRunnable())
        m_WipeOutSpaceTask->scheduleAsap(false);
}

void CSpace::scheduleWipeOut(quint64 ms)
{
    if (isWipeOutSpaceRunnable())
        m_WipeOutSpaceTask->schedule(ms);
}

void CSpace::scheduleOfflineAvailableSpaceTaskAsap()
{
    if (!isOfflineAvailableSpaceTaskRunnable())
        return;
    KM_INFO << "scheduleOfflineAvailableSpaceTaskAsap";
    m_OfflineAvailableSpaceTask->scheduleAsap(false);
}

void CSpace::scheduleOfflineAvailableSpaceTask(quint64 ms)
{
    if (!isOfflineAvailableSpaceTaskRunnable())
        return;
    KM_INFO << QStringLiteral("scheduleOfflineAvailableSpaceTask - %1").arg(ms);
    m_OfflineAvailableSpaceTask->schedule(ms);
}

void CSpace::scheduleSoftLockingTaskAsap()
{
    if (!isSoftLockingRunnable())
        return;
    KM_INFO << "scheduleSoftLockingTaskAsap";
    m_SoftLockingTask->scheduleAsap(false);
}

void CSpace::scheduleReadConfirmationTaskAsap()
{
    if (!isReadConfirmationRunnable())
        return;
    KM_INFO << "scheduleReadConfirmationTaskAsap";
    m_ReadConfirmationTask->scheduleAsap(false);
}

void CSpace::scheduleReadConfirmationTask(quint64 ms)
{
    if (!isReadConfirmationRunnable())
        return;
    KM_INFO << QStringLiteral("scheduleReadConfirmationTask - %1").arg(ms);
    m_ReadConfirmationTask->schedule(ms);
}

void CSpace::scheduleLogPollerAsap()
{
    if (!isLogPollerRunnable())
        return;
    // Without KMPv3 the Space's own task polls. With it, that task stays untouched and the Space
    // only records when its next poll is due.
    if (!useKMPv3()) {
        m_LogPollerTask->scheduleAsap(false);
        return;
    }
    setKMPv3NextPollTime(0);
    if (CSpaceManager *manager = sSpaceManager())
        manager->scheduleMultiGetLogTaskAsap();
}

void CSpace::scheduleLogPoller(quint64 ms)
{
    if (!isLogPollerRunnable())
        return;
    if (!useKMPv3()) {
        m_LogPollerTask->schedule(ms);
        return;
    }
    // The delay becomes an absolute time in milliseconds: at 1,000,000 with ms = 5,000 the next
    // poll is due at 1,005,000. The manager's task is still scheduled at once, not after the
    // delay.
    setKMPv3NextPollTime(CClock::instance()->currentMSecsSinceEpoch() + qint64(ms));
    if (CSpaceManager *manager = sSpaceManager())
        manager->scheduleMultiGetLogTaskAsap();
}

// ---- Toggling ---------------------------------------------------------------------

void CSpace::toggleTask(CTask *task, bool on)
{
    KM_ASSERT_RETURN_VOID(task);
    KM_TRACE << "Toggled task." << "Task:" << task->getTaskName() << "On:" << on;
    // The earlier state is not compared, so switching on asks for a run even if the task was on
    // already. Use toggleTasksByRunnability() where only changes should count.
    if (on)
        task->scheduleAsap(false);
    else
        task->unschedule();
}

void CSpace::toggleTransferTasks()
{
    toggleTask(m_MessageBuilderTask.get(), isMessageBuilderRunnable());
    toggleTask(m_TransferOutTask.get(), isTransferOutRunnable());
    // Both values are read once, so the own task and the multi-Space poller are chosen from the
    // same answer and at most one of them is switched on here.
    const bool logPoller = isLogPollerRunnable();
    const bool kmpv3 = useKMPv3();
    // With KMPv3 the multi-Space poller polls the Space instead.
    toggleTask(m_LogPollerTask.get(), !kmpv3 && logPoller);
    if (kmpv3 && logPoller)
        scheduleLogPollerAsap();
    toggleTask(m_DownloaderTask.get(), isDownloaderRunnable());
    toggleTask(m_SnapshotTask.get(), isSnapshotRunnable());
}

void CSpace::toggleDownloaderAndOfflineAvailableTask()
{
    toggleTask(m_DownloaderTask.get(), isDownloaderRunnable());
    toggleTask(m_OfflineAvailableSpaceTask.get(), isOfflineAvailableSpaceTaskRunnable());
}

// Asks no runnability check, so the tasks are unscheduled even if they could run. Nothing here
// keeps them off: the next schedule or toggle call starts them again if their checks pass.
void CSpace::unscheduleTransferTasks()
{
    toggleTask(m_DownloaderTask.get(), false);
    toggleTask(m_SnapshotTask.get(), false);
    toggleTask(m_MessageBuilderTask.get(), false);
    toggleTask(m_TransferOutTask.get(), false);
    toggleTask(m_LogPollerTask.get(), false);
}

// Switching the scanner on goes through a scan job rather than toggleTask(), because the kind of
// scan must be chosen: initial until the first scan is done, internal afterwards.
void CSpace::toggleScannerTask()
{
    if (!spaceTasksSyncToFileSystem())
        return;
    if (isScannerRunnable()) {
        triggerScan(CScanJob(isInitialScanned() ? CScanJob::ST_Internal : CScanJob::ST_Initial, 0, false));
        return;
    }
    // The task is unscheduled before its jobs are cleared. The lock is taken only after that call
    // and held to the end of the method, so the jobs and notifications are dropped together under
    // one write lock.
    toggleTask(m_ScannerTask.get(), false);
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_LastScanJob.clear();
    d->m_CurrentScanJob.clear();
    d->m_NextScanJob.clear();
    d->m_FSNotifications.clear();
}

void CSpace::toggleFileSystemTasks(bool keepScanner)
{
    const bool sync = spaceTasksSyncToFileSystem();
    if (sync) {
        // With keepScanner set, the scanner's schedule, its scan jobs and the collected
        // notifications stay as they are, while the archiver and the watcher are still brought up
        // to date.
        if (!keepScanner)
            toggleScannerTask();
        toggleTask(m_ArchiverTask.get(), isArchiverRunnable());
    }
    // The watcher adds or drops the Space.
    if (sync && isEnabled())
        spaceTasksWatcherChanged(m_SpaceID);
}

// Checks the tasks afresh after a change that may affect many of them. The wipe-out task is not
// included; it starts through scheduleWipeOut(), scheduleWipeOutAsap() or
// toggleTasksByRunnability().
void CSpace::toggleTasks(bool keepScanner, bool keepSnapshot)
{
    toggleTransferTasks();
    toggleTask(m_SynchronizerTask.get(), isSynchronizerRunnable());
    toggleTask(m_DelayedSynchronizerTask.get(), isSynchronizerRunnable());
    toggleFileSystemTasks(keepScanner);
    if (!keepSnapshot)
        toggleTask(m_SnapshotTask.get(), isSnapshotRunnable());
    toggleTask(m_OfflineAvailableSpaceTask.get(), isOfflineAvailableSpaceTaskRunnable());
    toggleTask(m_SoftLockingTask.get(), isSoftLockingRunnable());
    toggleTask(m_ReadConfirmationTask.get(), isReadConfirmationRunnable());
}

// ---- Accessors and flags -------------------------------------------------------

QSharedPointer<CDelayedEventManager> CSpace::getDelayedEventManager() const { return d->m_DelayedEventManager; }
// The getters that return a QSharedPointer share ownership, so the object lives on for as long as
// the caller holds the pointer.
QSharedPointer<CGuiEventManager> CSpace::getGuiEventManager() const { return d->m_GuiEventManager; }
QSharedPointer<CVersionCache> CSpace::getArchiveCache() const { return d->m_VersionCache; }

// Returns a null pointer when file system sync is not supported, even if a cache object exists, so
// callers have to test the result.
QSharedPointer<CSpaceFileCache> CSpace::getSpaceFileCache() const
{
    return spaceTasksSyncToFileSystem() ? d->m_SpaceFileCache : QSharedPointer<CSpaceFileCache>();
}

QSharedPointer<const CFSVolumeInfo> CSpace::getVolumeInfo() const
{
    // The read lock covers the copying of the pointer, so a writer that holds the write lock
    // cannot replace it halfway. The caller then uses its copy without the lock.
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_VolumeInfo;
}
// The one filter instance shared by all Spaces, not an object of this Space; the caller does not
// own it.
CFSFilter *CSpace::getFSFilter() const { return CFSFilter::instance(); }

// Only sets a mark under the write lock and sends nothing itself. isStatisticsRequestedAsap()
// reads the mark back.
void CSpace::requestStatisticsAsap()
{
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_ServerStatistics.setRequestedAsap(true);
}

bool CSpace::isStatisticsRequestedAsap() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_ServerStatistics.isRequestedAsap();
}

bool CSpace::getTransferEnabled(bool checkServer) const
{
    Q_UNUSED(checkServer)
    return d->m_TransferEnabled;
}

// Changes the flag alone and leaves schedules as they are. The runnability checks see the new
// value on their next call, so tasks follow only after a toggle.
void CSpace::setTransferEnabled(bool enabled) { d->m_TransferEnabled = enabled; }

bool CSpace::isTransferOutHavingProblems() const { return m_TransferOutTask->isHavingProblems(); }

// ---- Snapshot, clean-up and recovery flags ---------------------------------------

bool CSpace::isSnapshotRequested() const { return d->m_SnapshotRequested; }
// While this is set, the archiver, scanner, both synchronizers, the offline-available task and
// soft locking may not run.
bool CSpace::isSnapshotInProgress() const { return d->m_SnapshotInProgress; }
// Has meaning only together with its request flag: requested and ready stops polling, requested
// and not ready lets it go on. The clean-up and point-in-time pairs work the same way for
// multi-Space polling.
bool CSpace::isLogPollerReadyForSnapshot() const { return d->m_LogPollerReadyForSnapshot; }
bool CSpace::isCleanupBlobsRequested() const { return d->m_CleanupBlobsRequested; }
bool CSpace::isLogPollerReadyForCleanupBlobs() const { return d->m_LogPollerReadyForCleanupBlobs; }
bool CSpace::isRecoverPointInTimeSnapshotRequested() const { return d->m_RecoverPointInTimeSnapshotRequested; }
bool CSpace::isLogPollerReadyForRecoverPointInTimeSnapshot() const
{
    return d->m_LogPollerReadyForRecoverPointInTimeSnapshot;
}
