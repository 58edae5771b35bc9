#include "snapshots/SnapshotTask.h"

#include "db/DBSnapshot.h"

// PENDING(snapshots): the creation, upload and retention road of an active Space
void CSnapshotTask::performActiveRoad() { }
// PENDING(snapshots): whether a new snapshot is due
bool CSnapshotTask::hasToCreateSnapshot(const CDBSnapshot &) { return false; }
// PENDING(snapshots): whether the Space is quiet enough for a snapshot
bool CSnapshotTask::readyToCreateSnapshot() { return false; }
// PENDING(snapshots): writing, checking, archiving and recording a snapshot
bool CSnapshotTask::createSnapshot(const CDBSnapshot &) { return false; }
// PENDING(snapshots): retiring the snapshots made obsolete by the newest one
bool CSnapshotTask::checkDeleteOldSnapshots(const CDBSnapshot &) { return true; }
