#pragma once

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QtGlobal>

#include "core/SpaceTask.h"
#include "db/SnapshotEnums.h"

class CDBSnapshot;
class CEvent;
class CSpace;

// Drives the snapshots of one Space: keeps tbl_snapshot in step with the
// Space's snapshot log, creates, uploads and retires snapshots while the Space
// is active, and loads the newest usable snapshot while the Space joins or
// recovers. One per Space, created and owned by the Space; runs on a task
// thread. Everything it decides lives in tbl_snapshot, the Space's flags and
// the event tables; the task itself keeps only the load-failure counts and the
// time of the last snapshot-log read.
//
// Roads of one run, by the Space's phase:
//   28, 29 (joining/recovering from a snapshot)  read the log, then the join road
//   310 (blob clean-up) before its end mark       read the log, wait
//   5, 23 (active)                                creation, upload, retention
class CSnapshotTask : public CSpaceTask
{
public:
    explicit CSnapshotTask(quint32 spaceID);
    ~CSnapshotTask() override;

    void performTask() override;
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;

    // --- The task frame, the snapshot log and the shared operations ---

    // Polls the snapshot log to its end: true when the poll succeeded and the
    // last fetch found no further messages.
    bool readSnapshotLog();
    // Applies at most 1000 queued snapshot-log events; false when a row had
    // to stay (it is tried again on the next run).
    bool processEvents();
    bool readAndProcessSnapshotLog();

    // Whether the event is a valid create or delete event from the log.
    bool checkEvent(const CEvent &event);
    // True when the event is applied or dropped; false leaves its row queued.
    bool processSnapshotEvent(CEvent &event);
    bool processCreateSnapshot(CEvent &event);
    bool processDeleteSnapshot(CEvent &event);

    // Clears the Space's snapshot request and, when set, its in-progress flag.
    void resetRequestOrProgress(bool failed);
    // Builds the next snapshot message for upload.
    bool prepareTransferOut();
    // Queues the deletion of the snapshot's blob on the server.
    bool deleteSnapshot(const CDBSnapshot &snapshot);
    // Queues a delete-snapshot event for the snapshot.
    bool createDeleteSnapshotEvent(const CDBSnapshot &snapshot);
    // Whether the Space still has queued events or uploads.
    bool hasUnfinishedEventsOrTransfers();

    // How the last processSnapshotEvent() that returned false failed: a
    // permanent failure drops the row (a poison row would block every later
    // one), a transient one keeps it for the next run.
    enum EventFailure {
        EventFailureNone = 0,
        // The event can never be applied (invalid record and the like).
        EventFailurePermanent = 1,
        // A lookup or commit failed, or the task can no longer run.
        EventFailureTransient = 2,
    };
    EventFailure getLastEventFailure() const { return m_LastEventFailure; }

    // Milliseconds since 1970 UTC of the last snapshot-log poll; 0 before the first.
    qint64 getLastSnapshotLogRead() const { return m_LastSnapshotLogRead; }
    // Failed load attempts per snapshot global ID.
    QMap<QByteArray, int> getLoadFailures() const { return m_LoadFailures; }

    // --- Creation and retention on an active Space (SnapshotTask_Creation.cpp) ---

    // The creation, upload and retention road of phases 5 and 23.
    void performActiveRoad();
    bool hasToCreateSnapshot(const CDBSnapshot &mostRecent);
    // Whether the Space is quiet enough; reschedules the task when not.
    bool readyToCreateSnapshot();
    bool createSnapshot(const CDBSnapshot &mostRecent);
    bool checkDeleteOldSnapshots(const CDBSnapshot &snapshot);

    // Schema version written into new snapshots.
    static constexpr unsigned int SnapshotDatabaseVersion = 51;
    // A most recent snapshot newer than this stops this device from creating one.
    static constexpr unsigned int MaxCreateAfterDatabaseVersion = 51;
    // The newest snapshot loadable by this version is kept for older devices.
    static constexpr unsigned int OldDeviceDatabaseVersion = 37;
    // Snapshot-log polls while a snapshot is due are at least this far apart.
    static constexpr qint64 LogReadThrottleMs = 20000;
    // Other work of the Space still pending.
    static constexpr quint64 PendingWorkRetryMs = 10000;
    // The written snapshot file failed its read-back check.
    static constexpr quint64 WriteCheckRetryMs = 300000;
    // Any other failure.
    static constexpr quint64 FailureRetryMs = 60000;
    static constexpr quint64 RegularRerunMs = 300000;

    // --- Loading on join (SnapshotTask_Join.cpp) ---

    // One step of the join road; true asks for a rerun in 300000 ms.
    bool handleSnapshotPhase();
    bool loadSnapshot(CDBSnapshot &snapshot);
    bool endLoad(CDBSnapshot &snapshot, bool success, bool failedCompletely);
    bool loadFailed(CDBSnapshot &snapshot);
    bool handleInvalidSnapshot(CDBSnapshot &snapshot, bool deleteOnServer);

    // --- Snapshot rows from events and Spaces (SnapshotTask_Records.cpp) ---

    // The record a create- or delete-snapshot event describes; the caller
    // sets the Space and the phase before committing it.
    static CDBSnapshot fromEvent(const CEvent &ev);
    // The Space's snapshot in the phases that covers the latest log position,
    // up to the database version (0: any) and, in point-in-time recovery, not
    // beyond the recovery position; a default record when none qualifies.
    static CDBSnapshot getMostRecentSnapshot(CSpace *space,
        const QSet<CSnapshotEnums::Phase> &phases, unsigned int maxDatabaseVersion);

private:
    // The continue test handed to long operations.
    bool continueCheck() const;

    // Used by the performing thread only:
    QMap<QByteArray, int> m_LoadFailures;
    qint64 m_LastSnapshotLogRead = 0;
    EventFailure m_LastEventFailure = EventFailureNone;
};
