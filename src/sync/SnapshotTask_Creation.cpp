// The road of an active Space: decide whether a snapshot is due, take it
// while the Space is quiet, have its message built for upload, and retire the
// snapshots the newest one made obsolete.
//
//   most recent snapshot ──► due? ──► throttled log read ──► retention
//        ──► due: request flag ──► quiet? ──► in-progress flag (one run)
//        ──► write, check, archive, record ──► upload step

#include "sync/SnapshotTask.h"

#include <QDateTime>
#include <QFileInfo>
#include <QList>
#include <QSet>

#include "IniFile/VersionNumber.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/TaskManager.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBSnapshot.h"
#include "db/DBTransactionGuard.h"
#include "db/TransferTypes.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "sync/ArchiveManager.h"
#include "sync/Snapshot.h"
#include "sync/WorkingCacheManager.h"
#include "transfer/Transfer.h"
#include "transfer/TransferProtocol.h"

namespace {

// The phases in which a snapshot can still serve as the Space's newest.
QSet<CSnapshot::Phase> snapshotCreationCurrentPhases()
{
    return {CSnapshot::New, CSnapshot::Uploading, CSnapshot::Uploaded, CSnapshot::Synced,
        CSnapshot::Uploaded_And_Synced};
}

// The phases a retention run looks at: all but Deleting and Deleted.
QSet<CSnapshot::Phase> snapshotCreationRetentionPhases()
{
    return {CSnapshot::New, CSnapshot::Uploading, CSnapshot::Uploaded, CSnapshot::Synced,
        CSnapshot::Uploaded_And_Synced, CSnapshot::DownloadFailed, CSnapshot::LoadFailed};
}

// The Space's newest snapshot; its log position is handed to the Space.
CDBSnapshot snapshotCreationMostRecent(CSpace *space)
{
    const CDBSnapshot mostRecent
        = CSnapshotTask::getMostRecentSnapshot(space, snapshotCreationCurrentPhases(), 0);
    if (!mostRecent.isEmpty())
        space->setMostRecentSnapshotSpaceLogPosition(mostRecent.getSpaceLogPosition());
    return mostRecent;
}

// The written snapshot holds publication keys in the clear: it never stays
// behind in the snapshot folder once the attempt is over.
void snapshotCreationRemoveFile(const CPath &file)
{
    if (file.isEmpty())
        return;
    CEncryptedFile written(file);
    if (written.exists() && !written.remove()) {
        KM_CRITICAL << "Failed to remove a snapshot file. Reason:" << written.errorString() << "File:" << file;
    }
}

qint64 snapshotCreationNow()
{
    return CClock::instance()->currentMSecsSinceEpoch();
}

} // namespace

void CSnapshotTask::performActiveRoad()
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return;
    }
    CSpace *space = m_TaskSpace.data();

    CDBSnapshot mostRecent = snapshotCreationMostRecent(space);
    bool readLog = false;
    bool throttle = false;
    if (!mostRecent.isEmpty() && mostRecent.getPhase() == CSnapshot::Uploaded) {
        // The upload finished: read the log to see the create event come back.
        throttle = hasToCreateSnapshot(mostRecent);
        readLog = true;
    } else if (hasToCreateSnapshot(mostRecent)) {
        throttle = true;
        readLog = true;
    } else {
        bool ok = false;
        const QList<CDBSnapshot> deleting = CDBSnapshot::getEntriesBySpaceIDAndPhases(
            space->getSpaceID(), {CSnapshot::Deleting}, &ok);
        readLog = ok && !deleting.isEmpty();
    }
    if (throttle && snapshotCreationNow() - m_LastSnapshotLogRead < LogReadThrottleMs) {
        schedule(quint64(LogReadThrottleMs));
        return;
    }
    if (readLog) {
        readAndProcessSnapshotLog();
        mostRecent = snapshotCreationMostRecent(space);
    }

    if (!checkDeleteOldSnapshots(mostRecent))
        return;

    if (hasToCreateSnapshot(mostRecent)) {
        space->setSnapshotRequested(true);
        if (!readyToCreateSnapshot())
            return;
        if (!space->isSnapshotInProgress()) {
            // The other tasks of the Space see the flag and hold back before
            // the snapshot is taken on the next run.
            space->setSnapshotInProgress(true, false);
            scheduleAsap(false);
            return;
        }
        if (!createSnapshot(mostRecent)) {
            resetRequestOrProgress(true);
            return;
        }
        mostRecent = snapshotCreationMostRecent(space);
    }

    // Upload step.
    resetRequestOrProgress(false);
    CSnapshot::cleanupSnapshotDir(space->getGlobalSpaceID(), false);
    CDBSnapshot newest = CSnapshotTask::getMostRecentSnapshot(space, {CSnapshot::New}, 0);
    if (newest.isEmpty()) {
        schedule(RegularRerunMs);
        resetRequestOrProgress(false);
        return;
    }
    if (!prepareTransferOut())
        return;
    newest.setPhase(CSnapshot::Uploading);
    if (newest.commitDB(CDBSnapshot::CommitAuto)) {
        schedule(RegularRerunMs);
        resetRequestOrProgress(false);
    } else {
        schedule(PendingWorkRetryMs);
    }
}

bool CSnapshotTask::hasToCreateSnapshot(const CDBSnapshot &mostRecent)
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    CSpace *space = m_TaskSpace.data();
    const CSettings *settings = CKernel::sSettings();
    if (!settings || !settings->getSettingAsBool(CSetting::ENABLE_CREATE_SNAPSHOT))
        return false;
    if (space->getSpaceStatus(CSpace::SST_All).testFlag(ATransfer::OutOfDiskSpace))
        return false;
    if (!space->shouldCreateTransferOut())
        return false;

    const ATransferProtocol::CLogPosPtr spaceLogPos = space->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE);
    if (spaceLogPos.isNull()) {
        kmPrintAssert("!spaceLogPos.isNull()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Always 0: the log position's own protocol decides the distance.
    const qint64 threshold = space->getSnapshotThreshold();
    const QByteArray deviceID = space->getLocalDeviceGlobalID().toLatin1();

    if (mostRecent.isEmpty()) {
        if (space->hasToForceSnapshot())
            return true;
        return spaceLogPos->shouldCreateSnapshot(deviceID, threshold, ATransferProtocol::CLogPosPtr());
    }
    const ATransferProtocol::CLogPosPtr mostRecentSpaceLogPos = space->getLogPosition(mostRecent.getSpaceLogPosition());
    if (mostRecentSpaceLogPos.isNull()) {
        kmPrintAssert("!mostRecentSpaceLogPos.isNull()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // A forced snapshot is only taken once the log moved on since the newest.
    if (space->hasToForceSnapshot())
        return *mostRecentSpaceLogPos < *spaceLogPos;
    return spaceLogPos->shouldCreateSnapshot(deviceID, threshold, mostRecentSpaceLogPos)
        && mostRecent.getDatabaseVersion() <= MaxCreateAfterDatabaseVersion;
}

bool CSnapshotTask::readyToCreateSnapshot()
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (hasUnfinishedEventsOrTransfers()) {
        schedule(PendingWorkRetryMs);
        return false;
    }
    // The statistics poller and the blob downloader do not touch what a
    // snapshot reads.
    QList<CTask::Task> running;
    if (CTaskManager *manager = CTaskManager::instance()) {
        running = manager->getRunningSpaceTaskTypes(
            getSpaceID(), {TaskSnapshot, TaskStatisticsPoller, TaskDownloader});
    }
    if (!running.isEmpty() || hasUnfinishedEventsOrTransfers()) {
        schedule(PendingWorkRetryMs);
        return false;
    }
    return true;
}

bool CSnapshotTask::createSnapshot(const CDBSnapshot &mostRecent)
{
    if (!isRunnable(false, true))
        return false;
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    CSpace *space = m_TaskSpace.data();
    const quint32 spaceID = space->getSpaceID();

    const ATransferProtocol::CLogPosPtr spaceLogPos = space->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE);
    if (spaceLogPos.isNull()) {
        kmPrintAssert("!spaceLogPos.isNull()", __FILE__, __LINE__, nullptr);
        return false;
    }

    // About the size of the snapshot to come: the last one and a tenth, or
    // half the database for the first.
    qint64 reservationSize = 0;
    if (mostRecent.isEmpty())
        reservationSize = QFileInfo(CKernel::sSettings()->DBDataBaseName()).size() / 2;
    else
        reservationSize = qint64(1.1 * double(mostRecent.getSize()));
    if (reservationSize < 1) {
        schedule(FailureRetryMs);
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return false;
    }
    CWorkingCacheReservation reservation;
    if (!reservation.reserve(this, reservationSize, CWorkingCacheReservation::RT_LowPriority))
        return false;

    CSnapshot snapshot(space, this);
    bool written = snapshot.store();
    const CPath file = snapshot.getSnapshotFileName();
    const QByteArray snapshotGlobalID = snapshot.getSnapshotGlobalID();
    if (written) {
        CSnapshot check(space, this);
        written = check.load(snapshotGlobalID, false);
    }
    if (!isRunnable(false, true)) {
        snapshotCreationRemoveFile(file);
        return false;
    }
    if (!written) {
        snapshotCreationRemoveFile(file);
        schedule(WriteCheckRetryMs);
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The size a reader gets: the plain size of a locally encrypted file.
    const qint64 size = CEncryptedFile(file).size();
    if (size < 1) {
        snapshotCreationRemoveFile(file);
        schedule(FailureRetryMs);
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!isRunnable(false, true)) {
        snapshotCreationRemoveFile(file);
        return false;
    }

    QByteArray resourceID;
    QByteArray md5;
    CArchiveManager *archive = CArchiveManager::instance();
    const bool archived = archive
        && archive->copyToArchive([this]() { return continueCheck(); }, spaceID, file, snapshotGlobalID,
            resourceID, md5, true);
    snapshotCreationRemoveFile(file);
    if (!archived) {
        KM_CRITICAL << "Failed to store a snapshot in the version archive. Space:" << spaceID
                    << "Snapshot:" << snapshotGlobalID;
        schedule(FailureRetryMs);
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return false;
    }

    CEvent event(CEventType::ET_CreateSnapshot);
    event.m_Header.initHeader(spaceID);
    CCreateSnapshotEvent &view = event.m_CreateSnapshotEvent;
    view.setSnapshotGlobalID(snapshotGlobalID);
    view.setResourceGlobalID(resourceID);
    view.setCreatorID(space->getLocalDeviceGlobalID().toLatin1());
    view.setCreateTime(QDateTime::fromMSecsSinceEpoch(snapshotCreationNow(), Qt::UTC));
    view.setSpaceLogPosition(spaceLogPos->toString().toUtf8());
    view.setKernelVersion(CVersionNumber().toExtendedKernelString());
    view.setDatabaseVersion(SnapshotDatabaseVersion);
    view.setSize(size);
    view.setFingerPrint(md5);

    CDBSnapshot record = CSnapshotTask::fromEvent(event);
    record.setSpaceID(spaceID);
    record.setPhase(CSnapshot::New);
    if (!record.isValid(false)) {
        schedule(FailureRetryMs);
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return false;
    }

    // The queued event, the New row and the cleared force option go together
    // or not at all.
    bool committed = false;
    {
        KM_SPACE_LOCKER(locker, space, CSpace::LK_DatabaseWrite);
        const CSpace::Phase phase = space->getPhase();
        const QFlags<CSpace::PhaseOption> options = space->getPhaseOptions();
        bool optionsCleared = false;
        bool phaseChanged = false;
        {
            CDBTransactionGuard transaction;
            if (transaction.begin()) {
                if (!CKernel::sSpaceManager()->insertEventOut(space, event))
                    return false;
                if (record.commitDB(CDBSnapshot::CommitAuto)) {
                    optionsCleared = space->setPhaseAndOptions(
                        phase, options & ~QFlags<CSpace::PhaseOption>(CSpace::PF_ForceCreateSnapshot), phaseChanged);
                    committed = optionsCleared && transaction.commit();
                }
            }
        }
        // The rollback kept the option in the row: memory follows it again.
        if (!committed && optionsCleared && options.testFlag(CSpace::PF_ForceCreateSnapshot))
            space->setPhaseAndOptions(phase, options, phaseChanged);
    }
    if (!committed) {
        schedule(FailureRetryMs);
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return false;
    }
    KM_INFO << "Created snapshot. Space:" << spaceID << "Snapshot:" << snapshotGlobalID << "Size:" << size;
    return true;
}

bool CSnapshotTask::checkDeleteOldSnapshots(const CDBSnapshot &snapshot)
{
    if (snapshot.isEmpty() || snapshot.getPhase() != CSnapshot::Uploaded_And_Synced)
        return true;
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    CSpace *space = m_TaskSpace.data();

    bool ok = false;
    const QList<CDBSnapshot> listed = CDBSnapshot::getEntriesBySpaceIDAndPhases(
        space->getSpaceID(), snapshotCreationRetentionPhases(), &ok);
    if (!ok) {
        schedule(FailureRetryMs);
        return false;
    }
    if (listed.isEmpty())
        return true;

    // The newest snapshot a device with database version 37 can still load.
    const CDBSnapshot keptForOldDevices
        = CSnapshotTask::getMostRecentSnapshot(
            space, snapshotCreationCurrentPhases(), OldDeviceDatabaseVersion);
    const ATransferProtocol::CLogPosPtr mostRecentSpaceLogPos = space->getLogPosition(snapshot.getSpaceLogPosition());

    // Every snapshot is checked before anything happens: a blob deleted on
    // the server under a snapshot that is still advertised breaks every join
    // that picks it.
    QList<CDBSnapshot> retired;
    for (const CDBSnapshot &entry : listed) {
        if (entry.getID() == snapshot.getID()) {
            if (entry.getPhase() != CSnapshot::Uploaded_And_Synced)
                kmPrintAssert("snapshot.getPhase() == CSnapshot::Uploaded_And_Synced", __FILE__, __LINE__, nullptr);
            continue;
        }
        if (!keptForOldDevices.isEmpty() && entry.getID() == keptForOldDevices.getID())
            continue;
        const ATransferProtocol::CLogPosPtr snapshotSpaceLogPos = space->getLogPosition(entry.getSpaceLogPosition());
        if (mostRecentSpaceLogPos.isNull() || snapshotSpaceLogPos.isNull()
            || !(*snapshotSpaceLogPos < *mostRecentSpaceLogPos)) {
            kmPrintAssert("!mostRecentSpaceLogPos.isNull() && !snapshotSpaceLogPos.isNull() && "
                          "(*snapshotSpaceLogPos < *mostRecentSpaceLogPos)",
                __FILE__, __LINE__, nullptr);
            return false;
        }
        retired.append(entry);
    }
    if (retired.isEmpty())
        return true;

    {
        CDBTransactionGuard transaction;
        if (!transaction.begin()) {
            schedule(FailureRetryMs);
            return false;
        }
        for (CDBSnapshot &entry : retired) {
            if (!createDeleteSnapshotEvent(entry)) {
                schedule(FailureRetryMs);
                return false;
            }
            entry.setPhase(CSnapshot::Deleting);
            if (!entry.commitDB(CDBSnapshot::CommitAuto)) {
                schedule(FailureRetryMs);
                return false;
            }
        }
        if (!transaction.commit()) {
            schedule(FailureRetryMs);
            return false;
        }
    }

    // Only now the blobs: the transfer manager takes an upload into its list
    // before an outer transaction commits, so a queued deletion could not be
    // rolled back. A deletion that fails to queue leaves its blob on the
    // server, which costs room but breaks nothing.
    for (const CDBSnapshot &entry : retired) {
        if (!deleteSnapshot(entry)) {
            KM_CRITICAL << "Failed to queue the deletion of a snapshot blob. Space:" << space->getSpaceID()
                        << "Snapshot:" << entry.getGlobalID() << "Resource:" << entry.getResourceID();
        }
    }
    return prepareTransferOut();
}
