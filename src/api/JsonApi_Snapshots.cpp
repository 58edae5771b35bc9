// The point-in-time snapshots of a Space on a KMPv3 Host Server, as the JSON
// API offers them: the check whether a snapshot action is possible for a
// Space (shared with restoring a Space from a snapshot and with the snapshot
// settings). The Space carries every action out through its transfer
// facade; this file only decides and answers. Main thread.

#include "api/JsonApi.h"

#include "core/RightMap.h"
#include "core/Space.h"
#include "db/DBFlags.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "transfer/Transfer.h"
#include "transfer/TransferProtocol.h"
#include "transfer/TransferTypes.h"

namespace {

// Whether the agent makes local Space snapshots itself; without them no
// local snapshot can be forced, requested or running.
bool snapshotsCreateEnabled()
{
    CSettings *settings = CKernel::sSettings();
    return settings && settings->getSettingAsBool(CSetting::ENABLE_CREATE_SNAPSHOT);
}

} // namespace

QString CJsonApi::checkSnapshotAction(QSharedPointer<CSpace> space, SnapshotAction action) const
{
    // Rules in order; the first that applies gives the answer.
    if (!space->isKMPv3Compatible() || !space->isServer37orLater())
        return tr("Server does not support Point-in-time Recovery");
    if (!space->getTransferEnabled(false))
        return tr("Synchronization for this Space is currently disabled", "SPACEFOLDER");
    if (!CRightMap::isAdmin(space->getLocalUserRights(true)))
        return tr("Insufficient rights");
    if (!space->getSpaceServerFlags().testFlag(CDBHostFlag::PITSnapshots))
        return tr("Point-in-time snapshots are disabled on the server");

    const CSpace::Phase phase = space->getPhase();
    if (action == SA_Restore) {
        if (phase == CSpace::P_USER_LEFT_ARCHIVE || phase == CSpace::P_USER_LEFT_ARCHIVE_DELINFS
            || phase == CSpace::P_ARCHIVED || phase == CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS)
            return tr("Synchronization for this Space is currently disabled", "SPACEFOLDER");
        if (space->isRecoverPointInTimeSnapshotRequested())
            return tr("Snapshot recovery already in progress");
        return QString();
    }

    if (action == SA_Commit) {
        if (phase != CSpace::P_PIT_RECOVERED)
            return tr("Space is not in snapshot-preview mode", "SPACEFOLDER");
        if (space->isDataRetentionDeleteGuardEnabled())
            return tr("Snapshot recovery not allowed due to data retention policy");
        return QString();
    }

    if (phase != CSpace::P_ACTIVE && phase != CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS)
        return tr("Space needs to be active", "SPACEFOLDER");

    switch (action) {
    case SA_Create: {
        if (space->getSpaceStatus(CSpace::SST_All).testFlag(ATransfer::OutOfDiskSpace))
            return tr("Depot storage limit reached");
        if (space->isOffline(CSpace::Errors()))
            return tr("Space is offline", "SPACEFOLDER");
        if (snapshotsCreateEnabled()
            && (space->hasToForceSnapshot() || space->isSnapshotRequested() || space->isSnapshotInProgress()))
            return tr("An automatic snapshot is currently being created, manual snapshot creation is "
                      "temporarily disabled");
        const ATransferProtocol::CLogPosPtr own = space->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE);
        const ATransferProtocol::CLogPosPtr recent
            = space->getMostRecentPointInTimeRecoveryLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE);
        if (own.isNull() || recent.isNull() || *own < *recent)
            return tr("There is already a more recent snapshot");
        return QString();
    }
    case SA_Delete:
        if (space->isRecoverPointInTimeSnapshotRequested())
            return tr("Snapshot recovery already in progress");
        return QString();
    default:
        return QString();
    }
}
