// The point-in-time snapshots of a Space on a KMPv3 Host Server, as the JSON
// API offers them: listing, creating, deleting and committing snapshots, and
// the check whether a snapshot action is possible for a Space (shared with
// restoring a Space from a snapshot and with the snapshot settings). The
// Space carries every action out through its transfer facade, waiting for
// the server on the host work thread; this file decides on the main thread
// and answers there once the server did. Spaces are looked up without their
// lock. Main thread.

#include "api/JsonApi.h"

#include <limits>

#include "api/VariantConverter.h"
#include "core/HostWork.h"
#include "core/Space.h"
#include "db/DBFlags.h"
#include "db/RightMap.h"
#include "db/TransferTypes.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Cont.h"
#include "misc/WorkThread.h"
#include "transfer/Transfer.h"
#include "transfer/TransferProtocol.h"

namespace {

// Whether the agent makes local Space snapshots itself; without them no
// local snapshot can be forced, requested or running.
bool snapshotsCreateEnabled()
{
    CSettings *settings = CKernel::sSettings();
    return settings && settings->getSettingAsBool(CSetting::ENABLE_CREATE_SNAPSHOT);
}

// A local Space snapshot is forced, requested or being made: the snapshot
// task is busy with the Space already.
bool snapshotsLocalSnapshotPending(const QSharedPointer<CSpace> &space)
{
    return space->hasToForceSnapshot() || space->isSnapshotRequested()
        || space->isSnapshotInProgress();
}

// Whether the Space has received messages since its most recent local
// snapshot, so that a new local snapshot would differ from it.
bool snapshotsNewerThanLocalSnapshot(const QSharedPointer<CSpace> &space)
{
    const QString snapshotText = space->getMostRecentSnapshotSpaceLogPosition();
    if (snapshotText.isEmpty())
        return false;
    const ATransferProtocol::CLogPosPtr own
        = space->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE);
    const ATransferProtocol::CLogPosPtr snapshot = space->getLogPosition(snapshotText);
    return !own.isNull() && !snapshot.isNull() && *snapshot < *own;
}

// Runs a Space's snapshot call that waits for its server in the line of
// the Space's host, so that the main thread and other hosts' work go on;
// `answer` makes the reply from its outcome on the main thread while the
// request lives. A call whose client left before its turn is dropped; one
// past the line's bound gets error 60. Once started the call runs to its
// end, whoever waits for it.
Cont<QVariant> snapshotsOnServer(CJsonApi *api, const QSharedPointer<CSpace> &space, const char *what,
    const std::function<bool()> &call, const std::function<QVariant(CJsonApi *, bool)> &answer)
{
    const QPointer<CJsonApi> self(api);
    const QString action = QString::fromLatin1(what);
    return runOnHostLine<bool>(space->getEncodedServerString(), api, call,
               [action](const bool &ok) {
                   KM_WARNING << "Dropped the reply to a snapshot call whose client left. Call:" << action
                              << "Done:" << ok;
               },
               api->hostLineOverdue())
        >>= [self, answer](bool ok) -> Cont<QVariant> {
            if (CLifeGuard::isGone(self.data()))
                return Cont<QVariant>(nullptr, [](Cont<QVariant>::Callback) {});
            return pure(answer(self.data(), ok));
        };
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
            || phase == CSpace::P_ARCHIVED
            || phase == CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS)
            return tr("Synchronization for this Space is currently disabled", "SPACEFOLDER");
        if (space->isRecoverPointInTimeSnapshotRequested())
            return tr("Snapshot recovery already in progress");
        return QString();
    }

    if (action == SA_Commit) {
        if (phase != CSpace::P_PIT_RECOVERED)
            return tr("Space is not in snapshot-preview mode", "SPACEFOLDER");
        // Asked for already: the phase task carries it out.
        if (space->isRecoverPointInTimeSnapshotRequested())
            return tr("Snapshot recovery already in progress");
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
        if (snapshotsCreateEnabled() && snapshotsLocalSnapshotPending(space))
            return tr(
                "An automatic snapshot is currently being created, manual snapshot creation is "
                "temporarily disabled");
        const ATransferProtocol::CLogPosPtr own
            = space->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE);
        const ATransferProtocol::CLogPosPtr recent
            = space->getMostRecentPointInTimeRecoveryLogPosition(
                CTransferTypes::DB_TRANSFERIN_MESSAGE);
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

// ---- The JSON functions ---------------------------------------------------------------------

Cont<QVariant> CJsonApi::getSnapshots()
{
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    QSharedPointer<CSpace> found;
    const QVariant refused = getSpaceNoLockByID(id, [this, &found](const QSharedPointer<CSpace> &space) -> QVariant {
        // Listing needs only a server that keeps snapshots; the other rules
        // are about changing them.
        if (!space->isKMPv3Compatible() || !space->isServer37orLater())
            return jsonError(AE_UnknownError, tr("Server does not support Point-in-time Recovery"));
        found = space;
        return QVariant();
    });
    if (!found)
        return pure(refused);
    return snapshotsOnServer(
        this, found, "list", [found] { return found->refreshPointInTimeRecoverySnapshots(); },
        [found](CJsonApi *api, bool listed) -> QVariant {
            if (!listed)
                return api->jsonError(AE_InternalError, tr("Failed to refresh Snapshot list"));
            return mapToVariant<ATransfer::CSpacePITSnapshotData>(
                [](const ATransfer::CSpacePITSnapshotData &snapshot) { return snapshotToVariant(snapshot); },
                found->getPITRecoverySnapshots().values());
        });
}

Cont<QVariant> CJsonApi::createSnapshot()
{
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    QSharedPointer<CSpace> onServer;
    const QVariant now = getSpaceNoLockByID(id, [this, &onServer](const QSharedPointer<CSpace> &space) -> QVariant {
        const QString reason = checkSnapshotAction(space, SA_Create);
        if (!reason.isEmpty())
            return jsonError(AE_UnknownError, reason);
        QVariantMap success;
        success.insert(QStringLiteral("result"), true);
        if (snapshotsCreateEnabled() && !snapshotsLocalSnapshotPending(space)
            && snapshotsNewerThanLocalSnapshot(space)) {
            // A point-in-time snapshot should match a local one: the snapshot
            // task makes the local snapshot first and then asks the server.
            bool phaseChanged = false;
            if (!space->setPhaseAndOptions(space->getPhase(),
                    space->getPhaseOptions() | CSpace::PF_ForceCreateSnapshot
                        | CSpace::PF_ForceCreatePitSnapshot,
                    phaseChanged))
                return jsonError(AE_UnknownError, QString());
            space->scheduleSnapshotAsap();
            return success;
        }
        onServer = space;
        return QVariant();
    });
    if (!onServer)
        return pure(now);
    return snapshotsOnServer(
        this, onServer, "create", [onServer] { return onServer->createPointInTimeRecoverySnapshot(); },
        [](CJsonApi *api, bool created) -> QVariant {
            if (!created)
                return api->jsonError(AE_UnknownError, QString());
            QVariantMap success;
            success.insert(QStringLiteral("result"), true);
            return success;
        });
}

QVariant CJsonApi::commitCurrentSnapshot()
{
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    return getSpaceNoLockByID(id, [this](const QSharedPointer<CSpace> &space) -> QVariant {
        const QString reason = checkSnapshotAction(space, SA_Commit);
        if (!reason.isEmpty())
            return jsonError(AE_UnknownError, reason);
        if (space->getPointInTimeSnapshotID() == 0)
            return jsonError(
                AE_InvalidParameter, tr("No snapshot selected for this Space", "SPACEFOLDER"));
        // Only marks the recovery as requested; the phase task carries it out.
        if (!space->startCurrentPointInTimeRecovery())
            return jsonError(AE_UnknownError, QString());
        QVariantMap success;
        success.insert(QStringLiteral("result"), true);
        return success;
    });
}

Cont<QVariant> CJsonApi::deleteSnapshot()
{
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
    const quint64 snapshotID = getParameter<quint64>(QStringLiteral("snapshotId")).valueOr(0);
    QSharedPointer<CSpace> onServer;
    const QVariant refused = getSpaceNoLockByID(
        id, [this, snapshotID, &onServer](const QSharedPointer<CSpace> &space) -> QVariant {
            const QString reason = checkSnapshotAction(space, SA_Delete);
            if (!reason.isEmpty())
                return jsonError(AE_UnknownError, reason);
            // The server numbers snapshots with 32 bits: a larger ID would be cut
            // down to another snapshot's.
            if (snapshotID > std::numeric_limits<quint32>::max())
                return jsonError(AE_InvalidParameter,
                    tr("Invalid Parameter: '%1' = %2")
                        .arg(QStringLiteral("snapshotId"))
                        .arg(snapshotID));
            onServer = space;
            return QVariant();
        });
    if (!onServer)
        return pure(refused);
    return snapshotsOnServer(
        this, onServer, "delete", [onServer, snapshotID] { return onServer->deletePointInTimeSnapshot(snapshotID); },
        [](CJsonApi *api, bool deleted) -> QVariant {
            if (!deleted)
                return api->jsonError(AE_UnknownError, QString());
            QVariantMap success;
            success.insert(QStringLiteral("result"), true);
            return success;
        });
}
