#include "snapshots/SnapshotTask.h"

#include "db/DBSnapshot.h"

// PENDING(snapshots): the join road (choosing, checking, downloading and loading a snapshot)
bool CSnapshotTask::handleSnapshotPhase() { return false; }
// PENDING(snapshots): downloading or loading one snapshot
bool CSnapshotTask::loadSnapshot(CDBSnapshot &) { return false; }
// PENDING(snapshots): ending a load attempt
bool CSnapshotTask::endLoad(CDBSnapshot &, bool, bool) { return false; }
// PENDING(snapshots): counting a failed load
bool CSnapshotTask::loadFailed(CDBSnapshot &) { return false; }
// PENDING(snapshots): discarding an unusable snapshot
bool CSnapshotTask::handleInvalidSnapshot(CDBSnapshot &, bool) { return false; }
