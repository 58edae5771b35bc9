/*
 * Sets up the snapshot task of one Space on top of CSpaceTask and leaves the decision whether it
 * may run to that base class.
 */
#include "snapshots/SnapshotTask.h"

#include <QCoreApplication>

#include "db/DBSnapshot.h"
#include "events/Event.h"

// The translation context is a literal: if it no longer matches the translation files, the title
// falls back to the untranslated "Snapshot".
CSnapshotTask::CSnapshotTask(quint32 spaceID)
    : CSpaceTask(TaskSnapshot, spaceID, QStringLiteral("CSnapshotTask"),
        QCoreApplication::translate("CSnapshotTask", "Snapshot"), -1)
{
}

CSnapshotTask::~CSnapshotTask() = default;

void CSnapshotTask::performTask() { }

bool CSnapshotTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    return CSpaceTask::isRunnable(checkExpiry, calledFromPerform);
}

// Asks the same question as isRunnable(), but with the expiry check off and the call marked as
// coming from the running task.
bool CSnapshotTask::continueCheck() const
{
    return isRunnable(false, true);
}

bool CSnapshotTask::readSnapshotLog() { return false; }
bool CSnapshotTask::processEvents() { return false; }
bool CSnapshotTask::readAndProcessSnapshotLog() { return false; }
bool CSnapshotTask::checkEvent(const CEvent &) { return false; }
bool CSnapshotTask::processSnapshotEvent(CEvent &) { return false; }
bool CSnapshotTask::processCreateSnapshot(CEvent &) { return false; }
bool CSnapshotTask::processDeleteSnapshot(CEvent &) { return false; }
void CSnapshotTask::resetRequestOrProgress(bool) { }
bool CSnapshotTask::prepareTransferOut() { return false; }
bool CSnapshotTask::deleteSnapshot(const CDBSnapshot &) { return false; }
bool CSnapshotTask::createDeleteSnapshotEvent(const CDBSnapshot &) { return false; }
bool CSnapshotTask::hasUnfinishedEventsOrTransfers() { return false; }
