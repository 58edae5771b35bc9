/*
 * Runs one pass of a Space's snapshot work, chosen by the Space's phase, and holds the steps those
 * passes share. The snapshot log is polled into queued event rows, which are then applied in order
 * to the snapshot table and deleted one by one. A row is deleted only after its event was applied
 * or judged undeliverable, so a passing failure leaves it first in line for the next run. The
 * Space's request and in-progress flags are shared with its other tasks, so runs that stop early
 * clear them here. Deleting a snapshot takes an event, a phase change and a blob deletion, which
 * the retention code puts in order.
 */
#include "sync/SnapshotTask.h"

#include <QCoreApplication>
#include <QVector>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "db/DBSnapshot.h"
#include "db/TransferTypes.h"
#include "events/Event.h"
#include "events/EventType.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "transfer/LogPoller.h"
#include "transfer/MessageBuilder.h"
#include "transfer/TransferManager.h"
#include "transfer/UploadResource.h"

namespace {

// One run applies at most this many snapshot-log rows, so a long log does
// not hold the task thread.
const CDBGlobal::Limit kSnapshotTaskEventBatch = 1000;
// The scanner has not finished its first scan yet.
const quint64 kSnapshotTaskInitialScanRetryMs = 60000;
// A failed log read while the Space is offline.
const quint64 kSnapshotTaskOfflineRetryMs = 60000;

} // namespace

CSnapshotTask::CSnapshotTask(quint32 spaceID)
    : CSpaceTask(TaskSnapshot, spaceID, QStringLiteral("CSnapshotTask"),
        QCoreApplication::translate("CSnapshotTask", "Snapshot"), -1)
{
}

CSnapshotTask::~CSnapshotTask() = default;

// The base task and the Space must both agree. The answer can change during a run, which is why
// the event loop and both event handlers ask again instead of relying on the test at the start of
// performTask().
bool CSnapshotTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    return CSpaceTask::isRunnable(checkExpiry, calledFromPerform) && m_TaskSpace->isSnapshotRunnable();
}

bool CSnapshotTask::continueCheck() const
{
    return isRunnable(false, true);
}

void CSnapshotTask::performTask()
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return;
    }
    CSpace *space = m_TaskSpace.data();
    if (!isRunnable(false, true)) {
        resetRequestOrProgress(true);
        return;
    }
    // Until the first scan is done the database may not yet reflect the local files, so a pending
    // snapshot is given up as failed and the task looks again after a minute.
    if (space->isScannerRunnable() && !space->isInitialScanned()) {
        resetRequestOrProgress(true);
        schedule(kSnapshotTaskInitialScanRetryMs);
        return;
    }

    const CSpace::Phase phase = space->getPhase();
    if (phase == CSpace::P_JOINING_FROM_SNAPSHOT || phase == CSpace::P_RECOVERING_FROM_SNAPSHOT) {
        // A failed read ends the run only when the Space is offline. Online, the join step still
        // goes ahead with the snapshot rows already in the table, so a log that cannot be read to
        // its end does not by itself stop a join.
        if (!readAndProcessSnapshotLog() && space->isOffline(CSpace::Errors())) {
            schedule(kSnapshotTaskOfflineRetryMs);
            return;
        }
        // False means that no regular rerun is wanted from here; only true adds the 300000 ms one.
        if (handleSnapshotPhase())
            schedule(RegularRerunMs);
        return;
    }
    if (phase == CSpace::P_CLEANUP_BLOBS
        && !space->hasReachedMaxLogPos(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, false)) {
        const bool read = readAndProcessSnapshotLog();
        // The conditional covers the whole "not read and offline" test: a failed read while
        // offline retries after 60000 ms, while a success or a failure while online waits 300000
        // ms.
        schedule(!read && space->isOffline(CSpace::Errors()) ? kSnapshotTaskOfflineRetryMs : RegularRerunMs);
        return;
    }
    if (phase != CSpace::P_ACTIVE && phase != CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS) {
        // Only phase 310 with its snapshot log at the end mark gets here.
        schedule(RegularRerunMs);
        resetRequestOrProgress(false);
        return;
    }
    performActiveRoad();
}

// ---- Reading the snapshot log ---------------------------------------------------

bool CSnapshotTask::readSnapshotLog()
{
    CLogPoller poller(m_TaskSpace, this, CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, true);
    const bool polled = poller.process(-1);
    // Taken for failed polls too, so the throttle of the active road also spaces out failures.
    // With a poll at 100000 ms, a due snapshot at 115000 ms is only 15000 ms later, under the
    // 20000 ms limit, and has to wait.
    m_LastSnapshotLogRead = CClock::instance()->currentMSecsSinceEpoch();
    if (!polled) {
        schedule(poller.getNextPollDelay());
        return false;
    }
    // A successful poll that stopped before the end also gives false, but unlike a failed one it
    // schedules nothing.
    return poller.isEndOfLog();
}

// Rows are taken in ascending order because a delete event makes sense only after the create event
// of the same snapshot. True does not mean the queue is empty: with 2500 applicable rows, three
// runs take 1000, 1000 and 500.
bool CSnapshotTask::processEvents()
{
    CDBAPI api;
    CDBQuery rows = api.getAllEventInAsc(m_SpaceID, CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE,
        kSnapshotTaskEventBatch);
    while (rows.next()) {
        // Stopping here is not a failure: the remaining rows stay queued, and true keeps
        // readAndProcessSnapshotLog() from clearing the Space's flags.
        if (!isRunnable(false, true))
            return true;
        const unsigned int id = rows.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        const QByteArray bytes = rows.valueAsByteArray(QStringLiteral("Event"), nullptr, true);
        const int type = rows.valueAsInt(QStringLiteral("Type"), nullptr, true);

        // A row of another type, like one that does not decode, falls through to the deletion
        // below, since trying it again would give the same result.
        if (type != CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE) {
            kmPrintAssert("type == CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE", __FILE__, __LINE__, nullptr);
        } else {
            CEvent event(CEventType::ET_EndOfStream);
            if (!event.loadEvent(bytes)) {
                KM_WARNING << "Dropped snapshot-log event that does not decode. Space:" << m_SpaceID
                           << "Row:" << id;
            } else {
                event.m_Header.setEventID(id);
                event.m_Header.setEventOrigin(CEventType::EO_Log);
                // Cleared for each row so that a permanent failure of an earlier event cannot
                // cause this row to be dropped.
                m_LastEventFailure = EventFailureNone;
                if (!processSnapshotEvent(event)) {
                    if (m_LastEventFailure != EventFailurePermanent)
                        return false;
                    // A row that can never be applied would block every
                    // later one for good.
                    KM_CRITICAL.noquote() << "Dropped snapshot-log event that cannot be applied. Space:"
                                          << m_SpaceID << "Event:" << event.toString();
                }
            }
        }
        if (!api.deleteEventIn(id)) {
            KM_ERROR << "Failed to delete snapshot-log event. Space:" << m_SpaceID << "Row:" << id;
            return false;
        }
    }
    return true;
}

bool CSnapshotTask::readAndProcessSnapshotLog()
{
    // Queued rows are applied only after a poll that reached the end of the log. After a failed or
    // partial poll they wait, even if they were stored by an earlier run.
    if (readSnapshotLog() && processEvents())
        return true;
    resetRequestOrProgress(false);
    return false;
}

// ---- Applying one event ---------------------------------------------------------

bool CSnapshotTask::checkEvent(const CEvent &event)
{
    if (!event.isValid()) {
        kmPrintAssert("event.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CEventType::EventType type = event.getEventType();
    if (type != CEventType::ET_CreateSnapshot && type != CEventType::ET_DeleteSnapshot) {
        KM_CRITICAL.noquote() << "unexpected event type" << CEventType::eventTypeToString(type);
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!event.m_Header.isLogEvent()) {
        kmPrintAssert("event.header.isLogEvent()", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

bool CSnapshotTask::processSnapshotEvent(CEvent &event)
{
    m_LastEventFailure = EventFailureNone;
    // True here means "drop": the caller deletes the row of an event that fails the basic check,
    // without going through the permanent-failure path.
    if (!checkEvent(event))
        return true;
    if (event.getEventType() == CEventType::ET_CreateSnapshot)
        return processCreateSnapshot(event);
    return processDeleteSnapshot(event);
}

// Handles two cases: a snapshot made by another device gets a new row, while this device's own
// event, read back from the log, advances the row createSnapshot() committed earlier.
bool CSnapshotTask::processCreateSnapshot(CEvent &event)
{
    // Marked transient because the event itself may be fine; a permanent mark would make
    // processEvents() delete it unapplied.
    if (!isRunnable(false, true)) {
        m_LastEventFailure = EventFailureTransient;
        return false;
    }
    if (!event.m_CreateSnapshotEvent.isValid(&event)) {
        m_LastEventFailure = EventFailurePermanent;
        return false;
    }
    const bool ownEvent = event.m_Header.isOwnReadBackEvent(m_SpaceID);
    bool ok = false;
    CDBSnapshot s = CDBSnapshot::getEntryByGlobalID(event.m_CreateSnapshotEvent.getSnapshotGlobalID(), &ok);
    // A failed lookup must be told apart from an empty result, otherwise a database error would
    // look like an unknown snapshot and lead to a second row for it.
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        m_LastEventFailure = EventFailureTransient;
        return false;
    }
    if (s.isEmpty()) {
        s = CSnapshotTask::fromEvent(event);
        // fromEvent() leaves the Space and the phase to its caller, so both are set before the
        // record is validated.
        s.setSpaceID(m_SpaceID);
        s.setPhase(CSnapshot::Synced);
        if (!s.isValid(false)) {
            kmPrintAssert("s.isValid(false)", __FILE__, __LINE__, nullptr);
            m_LastEventFailure = EventFailurePermanent;
            return false;
        }
    } else {
        if (!ownEvent)
            kmPrintAssert("isOwnReadBackEvent", __FILE__, __LINE__, nullptr);
        // Upload and read-back can finish in either order, so the phase records both. An Uploading
        // row becomes Synced, and an Uploaded one becomes Uploaded_And_Synced, the phase
        // checkDeleteOldSnapshots() requires of the newest snapshot before it retires older ones.
        if (s.getPhase() == CSnapshot::Uploading)
            s.setPhase(CSnapshot::Synced);
        else if (s.getPhase() == CSnapshot::Uploaded)
            s.setPhase(CSnapshot::Uploaded_And_Synced);
        else
            kmPrintAssert("s.getPhase() == CSnapshot::Uploading || s.getPhase() == CSnapshot::Uploaded", __FILE__,
                __LINE__, nullptr);
    }
    if (!s.commitDB(CDBSnapshot::CommitAuto)) {
        m_LastEventFailure = EventFailureTransient;
        return false;
    }
    return true;
}

bool CSnapshotTask::processDeleteSnapshot(CEvent &event)
{
    if (!isRunnable(false, true)) {
        m_LastEventFailure = EventFailureTransient;
        return false;
    }
    if (!event.m_DeleteSnapshotEvent.isValid(&event)) {
        m_LastEventFailure = EventFailurePermanent;
        return false;
    }
    bool ok = false;
    CDBSnapshot s = CDBSnapshot::getEntryByGlobalID(event.m_DeleteSnapshotEvent.getSnapshotGlobalID(), &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        m_LastEventFailure = EventFailureTransient;
        return false;
    }
    // With no row there is nothing to mark, so the event counts as handled and its row is removed.
    if (s.isEmpty()) {
        kmPrintAssert("!s.isEmpty()", __FILE__, __LINE__, nullptr);
        return true;
    }
    s.setDeleterGlobalID(event.m_DeleteSnapshotEvent.getDeleterID());
    s.setDeleteTime(event.m_DeleteSnapshotEvent.getDeleteTime());
    // The row is kept and marked, not removed. On the device that queued the deletion this
    // completes the step from Deleting, and the active road stops reading the log on that row's
    // account.
    s.setPhase(CSnapshot::Deleted);
    if (!s.commitDB(CDBSnapshot::CommitAuto)) {
        m_LastEventFailure = EventFailureTransient;
        return false;
    }
    return true;
}

// ---- Shared operations ------------------------------------------------------------

void CSnapshotTask::resetRequestOrProgress(bool failed)
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return;
    }
    m_TaskSpace->setSnapshotRequested(false);
    // The failed flag reaches the Space only while a snapshot is in progress; a mere request is
    // cleared without reporting an outcome.
    if (m_TaskSpace->isSnapshotInProgress())
        m_TaskSpace->setSnapshotInProgress(false, failed);
}

bool CSnapshotTask::prepareTransferOut()
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    CMessageBuilder builder(m_TaskSpace.data(), this, CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE);
    // False has two meanings for callers: nothing to prepare, with no retry scheduled, or a failed
    // build, retried after 60000 ms. In both cases the active road ends its run and a New snapshot
    // keeps its phase.
    if (!builder.shouldPrepareTransfer())
        return false;
    bool more = false;
    if (!builder.process(more)) {
        schedule(FailureRetryMs);
        return false;
    }
    return true;
}

// The deletion travels through the upload queue as a resource of the delete type. Call it only
// after the Deleting phase and the delete event are committed, because a queued deletion cannot be
// rolled back.
bool CSnapshotTask::deleteSnapshot(const CDBSnapshot &snapshot)
{
    QList<CUploadResource> resources;
    resources << CUploadResource(0, snapshot.getResourceID(), m_SpaceID, QVector<unsigned int>(), 0,
        CTransferTypes::DB_TRANSFERDEL_SNAPSHOTBLOB, CDBTransferOutFlag::Flags(), QByteArray(), QByteArray());
    return CTransferManager::instance()->uploadMessageAndBlobs(m_SpaceID, resources);
}

// Only queues the event; the caller sets the Deleting phase in the same transaction, so that
// neither is stored without the other. The log line is written before the insertion and therefore
// does not prove that the event was queued.
bool CSnapshotTask::createDeleteSnapshotEvent(const CDBSnapshot &snapshot)
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    CEvent event(CEventType::ET_DeleteSnapshot);
    event.m_Header.initHeader(m_SpaceID);
    event.m_DeleteSnapshotEvent.setSnapshotGlobalID(snapshot.getGlobalID());
    event.m_DeleteSnapshotEvent.setDeleterID(m_TaskSpace->getLocalDeviceGlobalID().toLatin1());
    event.m_DeleteSnapshotEvent.setDeleteTime(CClock::instance()->now());
    KM_CRITICAL.noquote() << "Queueing snapshot deletion. Space:" << m_SpaceID << "Event:" << event.toString();
    CSpaceManager *spaces = CKernel::sSpaceManager();
    return spaces && spaces->insertEventOut(m_TaskSpace.data(), event);
}

bool CSnapshotTask::hasUnfinishedEventsOrTransfers()
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    // One row left in any of the five tables is enough for true. readyToCreateSnapshot() asks
    // before and after looking for running tasks, so rows queued in between still postpone the
    // snapshot.
    return !CDBAPI().isEventCountZero(m_SpaceID,
        CDBAPI::TBL_EVENTIN | CDBAPI::TBL_EVENTOUT | CDBAPI::TBL_EVENTFS | CDBAPI::TBL_EVENTDELAYED
            | CDBAPI::TBL_TRANSFEROUT);
}
