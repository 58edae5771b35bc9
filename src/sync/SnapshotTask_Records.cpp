/*
 * Turns snapshot events into database records and picks the newest snapshot a Space may start
 * from. The join code loads or discards the record that getMostRecentSnapshot() returns, so an
 * empty record means that the Space goes on without a snapshot. Nothing is stored here: both
 * functions build their result from their arguments and leave saving it to the caller.
 */
#include "sync/SnapshotTask.h"

#include "core/Space.h"
#include "db/DBSnapshot.h"
#include "db/TransferTypes.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "kernel/Global.h"
#include "transfer/TransferProtocol.h"

namespace {

// Cuts a buffer at its first zero byte. The search is bounded by the array size, so a buffer
// without a terminator is kept whole: the four bytes "12\0\0" give "12", while "1234" stays as it
// is.
QByteArray snapshotRecordsBytesToZero(const QByteArray &bytes)
{
    return QByteArray(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size()))));
}

} // namespace

CDBSnapshot CSnapshotTask::fromEvent(const CEvent &ev)
{
    if (!(ev.isValid()
            && ((ev.getEventType() == CEvent::ET_CreateSnapshot)
                || (ev.getEventType() == CEvent::ET_DeleteSnapshot)))) {
        kmPrintAssert("ev.isValid() && ((ev.getEventType() == CEvent::ET_CreateSnapshot) || "
                      "(ev.getEventType() == CEvent::ET_DeleteSnapshot))",
            __FILE__, __LINE__, nullptr);
        return CDBSnapshot();
    }
    // The views read through a pointer; they get a copy of their own.
    CEvent event(ev);
    CDBSnapshot snapshot;
    if (ev.getEventType() == CEvent::ET_CreateSnapshot) {
        const CCreateSnapshotEvent view(&event);
        snapshot.setDatabaseVersion(view.getDatabaseVersion());
        snapshot.setKernelVersion(view.getKernelVersion());
        snapshot.setCreateTime(view.getCreateTime());
        snapshot.setCreatorGlobalID(view.getCreatorID());
        snapshot.setResourceID(view.getResourceGlobalID());
        snapshot.setGlobalID(view.getSnapshotGlobalID());
        const QByteArray position = view.getSpaceLogPosition();
        snapshot.setSpaceLogPosition(QString::fromUtf8(snapshotRecordsBytesToZero(position)));
        snapshot.setSize(view.getSize());
        snapshot.setFingerprint(view.getFingerPrint());
    } else {
        // A delete event fills in just the ID, time and deleter. The result names a snapshot but
        // has no size, fingerprint or log position, so it cannot stand in for the full record.
        const CDeleteSnapshotEvent view(&event);
        snapshot.setGlobalID(view.getSnapshotGlobalID());
        snapshot.setDeleteTime(view.getDeleteTime());
        snapshot.setDeleterGlobalID(view.getDeleterID());
    }
    return snapshot;
}

CDBSnapshot CSnapshotTask::getMostRecentSnapshot(
    CSpace *space, const QSet<CSnapshotEnums::Phase> &phases, unsigned int maxDatabaseVersion)
{
    if (!space) {
        kmPrintAssert("space", __FILE__, __LINE__, nullptr);
        return CDBSnapshot::s_Empty;
    }
    const QList<CDBSnapshot> snapshots = CDBSnapshot::getEntriesBySpaceIDAndPhases(space->getSpaceID(), phases);
    const ATransferProtocol::CLogPosPtr recoveryPos =
        space->getPointInTimeRecoveryLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE);
    const bool pointInTime = space->getMode() == CSpace::M_PointInTimeRecovery;

    CDBSnapshot mostRecent;
    ATransferProtocol::CLogPosPtr mostRecentSpaceLogPos;
    for (const CDBSnapshot &snapshot : snapshots) {
        // A limit of 0 switches the version filter off.
        if (maxDatabaseVersion != 0 && snapshot.getDatabaseVersion() > maxDatabaseVersion)
            continue;
        const ATransferProtocol::CLogPosPtr snapshotSpaceLogPos =
            space->getLogPosition(snapshot.getSpaceLogPosition());
        if (pointInTime) {
            // Without both positions nothing shows that the snapshot lies
            // within the recovery point, so it is not offered.
            if (recoveryPos.isNull() || snapshotSpaceLogPos.isNull())
                continue;
            // A snapshot exactly at the recovery point still counts. If positions were plain
            // numbers and the recovery point 500, snapshots at 480 and 500 would pass and one at
            // 520 would be skipped.
            if (*recoveryPos < *snapshotSpaceLogPos)
                continue;
        }
        if (mostRecent.isEmpty()) {
            mostRecent = snapshot;
            mostRecentSpaceLogPos = snapshotSpaceLogPos;
            continue;
        }
        if (mostRecentSpaceLogPos.isNull() || snapshotSpaceLogPos.isNull()) {
            kmPrintAssert("!mostRecentSpaceLogPos.isNull() && !snapshotSpaceLogPos.isNull()",
                __FILE__, __LINE__, nullptr);
            continue;
        }
        // Strictly less, so of two equal positions the one listed first stays. Positions 100, 300,
        // 200 select 100, then 300, and leave 300 in place.
        if (*mostRecentSpaceLogPos < *snapshotSpaceLogPos) {
            mostRecent = snapshot;
            mostRecentSpaceLogPos = snapshotSpaceLogPos;
        }
    }
    return mostRecent;
}

// The record's own names for the two lookups above, kept for its callers:
// they read events and Spaces, so they are defined here, in the engine.

CDBSnapshot CDBSnapshot::fromEvent(const CEvent &ev)
{
    return CSnapshotTask::fromEvent(ev);
}

CDBSnapshot CDBSnapshot::getMostRecentSnapshot(
    CSpace *space, const QSet<CSnapshotEnums::Phase> &phases, unsigned int maxDatabaseVersion)
{
    return CSnapshotTask::getMostRecentSnapshot(space, phases, maxDatabaseVersion);
}
