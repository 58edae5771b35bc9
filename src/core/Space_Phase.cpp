/*
 * Holds the phase of a Space and the rules for moving it to another. Phase and options are written
 * in setPhaseAndOptions(), to the row and then to memory; setPhase() passes the current options on
 * to it, and checkAndHandlePhaseForWebAccess() uses setPhase() to take a Space away from a web
 * portal agent without access. initActivePhase() does the preparations inside the transaction of
 * such a move. A true result also covers calls with nothing to do, so callers learn from
 * `phaseChanged` whether the phase really moved.
 */
#include "core/Space.h"

#include "RegServerCom/RegServer.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/EnumToString.h"
#include "misc/Path.h"
#include "transfer/HostTransfer.h"

// A change of phase, in the order of setPhaseAndOptions():
//
//   memory equal? --yes--> done, nothing written
//   LK_DatabaseWrite, delete guard, one transaction:
//     entering P_ACTIVE / P_PIT_RECOVERED: initActivePhase()
//     leaving P_PIT_RECOVERED: the recovered positions become the Space's
//     leaving P_CLEANUP_BLOBS: the clean-up end marks go
//     the Phase word; commit
//   memory, unlock, doSpaceModified, follow-ups of the old phase
//
// Memory changes only after the commit, so a failure leaves the Space as
// its row says.

namespace {

// P_PIT_RECOVERED and P_CLEANUP_BLOBS do not count as active, which is why setPhaseAndOptions()
// names them separately where they need the same treatment.
bool spacePhaseIsActive(CSpace::Phase phase)
{
    return phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
}

} // namespace

CSpace::Phase CSpace::getPhase() const { return d->m_Phase; }
QFlags<CSpace::PhaseOption> CSpace::getPhaseOptions() const { return d->m_PhaseOptions; }

// `phaseChanged` becomes true only after a committed move to another phase. Going from P_ACTIVE
// with PF_ForceCreatePitSnapshot to P_ACTIVE without it writes the row and emits doSpaceModified,
// yet leaves `phaseChanged` false.
bool CSpace::setPhaseAndOptions(Phase phase, QFlags<PhaseOption> options, bool &phaseChanged)
{
    phaseChanged = false;
    if (getPhase() == phase && getPhaseOptions() == options)
        return true;

    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    // Read again under the lock: another writer may have moved the Space
    // since the unlocked look above.
    const Phase oldPhase = d->m_Phase;
    const QFlags<PhaseOption> oldOptions = d->m_PhaseOptions;
    if (oldPhase == phase && oldOptions == options)
        return true;

    // Checked before the transaction starts, so a refusal leaves row and memory untouched.
    if (isDataRetentionDeleteGuardEnabled() && (phase == P_DELETE_SERVER || phase == P_DELETE_SERVER_DELINFS)) {
        kmPrintAssert("!isDataRetentionDeleteGuardEnabled() || ((new_phase != CSpace::P_DELETE_SERVER) && "
                      "(new_phase != CSpace::P_DELETE_SERVER_DELINFS))",
            __FILE__, __LINE__, nullptr);
        return false;
    }

    // What the point-in-time end marks become once the recovery is committed.
    QString initialLogPosition;
    if (oldPhase == P_PIT_RECOVERED) {
        // The lock is already held, hence the NoLock variant. If it yields no position, the marks
        // are reset to an empty text.
        if (const ATransferProtocol::CLogPosPtr initial = getLogPositionNoLock(QString()))
            initialLogPosition = initial->toString();
    }

    const bool phaseChanging = oldPhase != phase;
    // The recovery and the clean-up end only where their columns are written;
    // memory then follows exactly those writes.
    bool commitRecovery = false;
    bool endBlobCleanup = false;
    // initActivePhase() writes the root columns and memory at once; a later
    // rollback must take memory back with the row.
    const CPath previousRoot = d->m_PreviousSpaceRoot;
    const CPath backupRoot = d->m_BackupSpaceRoot;
    bool rootsTouched = false;
    // Each failed exit after the transaction has begun calls this; it does nothing unless
    // initActivePhase() was tried. That includes a failure halfway through it, when the backup
    // root may be cleared already and the previous root not.
    auto restoreRoots = [&]() {
        if (rootsTouched) {
            d->m_PreviousSpaceRoot = previousRoot;
            d->m_BackupSpaceRoot = backupRoot;
        }
    };

    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    CDBAPI api;
    if (phaseChanging) {
        if (phase == P_ACTIVE || phase == P_PIT_RECOVERED || phase == P_CLEANUP_BLOBS) {
            if (phase != P_CLEANUP_BLOBS) {
                rootsTouched = true;
                // The argument is true for P_ACTIVE and false for P_PIT_RECOVERED, so a Space
                // entering the recovered state keeps its backup root.
                if (!initActivePhase(phase != P_PIT_RECOVERED)) {
                    restoreRoots();
                    return false;
                }
            }
            bool written = true;
            if (oldPhase == P_PIT_RECOVERED) {
                // The chain stops at the first failed write. With LogPosition "A", recovery
                // position "B" and initial position "I", the row ends up with LogPosition "B" and
                // recovery position "I". Memory still holds "A" and "B" until the commit has
                // succeeded.
                written = api.updateSpaceValueString(
                              m_SpaceID, QStringLiteral("LogPosition"), d->m_PointInTimeRecoveryLogPosition)
                    && api.updateSpaceValueString(m_SpaceID, QStringLiteral("SnapshotLogPosition"),
                        d->m_PointInTimeRecoverySnapshotLogPosition)
                    && api.updateSpaceValueUInt(m_SpaceID, QStringLiteral("PointInTimeSnapshotID"), 0u)
                    && api.updateSpaceValueDouble(m_SpaceID, QStringLiteral("PointInTimeSnapshotCreateTime"), 0.0)
                    && api.updateSpaceValueDouble(m_SpaceID, QStringLiteral("PointInTimeSnapshotModifyTime"), 0.0)
                    && api.updateSpaceValueString(
                        m_SpaceID, QStringLiteral("PointInTimeRecoveryLogPosition"), initialLogPosition)
                    && api.updateSpaceValueString(
                        m_SpaceID, QStringLiteral("PointInTimeRecoverySnapshotLogPosition"), initialLogPosition)
                    && api.updateSpaceValueUInt(m_SpaceID, QStringLiteral("Mode"), unsigned(M_Normal));
                commitRecovery = written;
            } else if (oldPhase == P_CLEANUP_BLOBS) {
                written = api.updateSpaceValueString(m_SpaceID, QStringLiteral("BlobCleanupLogPosition"), QString())
                    && api.updateSpaceValueString(
                        m_SpaceID, QStringLiteral("BlobCleanupSnapshotLogPosition"), QString());
                endBlobCleanup = written;
            }
            if (!written) {
                restoreRoots();
                return false;
            }
        }
        // A point-in-time snapshot is only forced while the Space is active.
        if (spacePhaseIsActive(oldPhase))
            options &= ~PhaseOptions(PF_ForceCreatePitSnapshot);
        KM_LOG << "SET SPACE PHASE" << int(oldPhase) << getSpaceName() << "TO"
               << QStringLiteral("%1, %2")
                      .arg(enumToString<CSpaceEnums>(phase, "Phase", false, true),
                          enumToString<CSpaceEnums>(int(options), "PhaseOptions", true, true));
    }

    // A trigger may refuse the update without the statement failing: only a
    // changed row counts.
    int rows = 0;
    // The order of the tests matters: commit() is reached only when the update succeeded and
    // changed exactly one row.
    if (!api.updateSpacePhase(m_SpaceID, phase, options, &rows) || rows != 1 || !transaction.commit()) {
        restoreRoots();
        return false;
    }

    if (!phaseChanging) {
        d->m_PhaseOptions = options;
        locker.unlock();
        emit doSpaceModified(m_SpaceID);
        return true;
    }

    const bool becomesActive = spacePhaseIsActive(phase);
    // Snapshot requests belong to the phase being left and must not carry over into the next one.
    if (spacePhaseIsActive(oldPhase) || oldPhase == P_PIT_RECOVERED || oldPhase == P_CLEANUP_BLOBS) {
        d->m_SnapshotRequested = false;
        d->m_SnapshotInProgress = false;
    }
    if (oldPhase == P_PIT_RECOVERED) {
        d->m_RecoverPointInTimeSnapshotRequested = false;
        if (becomesActive || phase == P_CLEANUP_BLOBS) {
            // The snapshots newer than the recovered one are gone on the server.
            QMap<quint64, ATransfer::CSpacePITSnapshotData> &snapshots = d->m_PointInTimeSnapshots;
            // The map is sorted by ID. With snapshots 3, 5, 8 and 9 and 5 as the recovered one, 8
            // and 9 are erased. This has to run before the block below sets the current ID to 0;
            // an ID not in the map erases nothing.
            auto it = snapshots.find(d->m_PointInTimeSnapshotID);
            if (it != snapshots.end()) {
                ++it;
                while (it != snapshots.end())
                    it = snapshots.erase(it);
            }
        }
        // False when the recovered state is left for a phase other than P_ACTIVE or
        // P_CLEANUP_BLOBS; the recovery fields then stay as they are, like their columns. Inside,
        // the positions must be copied to the Space before initialLogPosition overwrites them.
        if (commitRecovery) {
            d->m_LogPosition = d->m_PointInTimeRecoveryLogPosition;
            d->m_SnapshotLogPosition = d->m_PointInTimeRecoverySnapshotLogPosition;
            d->m_PointInTimeSnapshotID = 0;
            d->m_PointInTimeSnapshotCreateTime = QDateTime();
            d->m_PointInTimeSnapshotModifyTime = QDateTime();
            d->m_PointInTimeRecoveryLogPosition = initialLogPosition;
            d->m_PointInTimeRecoverySnapshotLogPosition = initialLogPosition;
            d->m_Mode = M_Normal;
        }
    } else if (oldPhase == P_CLEANUP_BLOBS) {
        d->m_CleanupBlobsRequested = false;
        if (endBlobCleanup) {
            d->m_BlobCleanupLogPosition.clear();
            d->m_BlobCleanupSnapshotLogPosition.clear();
        }
    }

    // `options` has been masked above, so a dropped PF_ForceCreatePitSnapshot counts as a change
    // here.
    const bool optionsChanged = options != oldOptions;
    d->m_PhaseOptions = options;
    d->m_Phase = phase;
    phaseChanged = true;
    // Copied while the lock is held, because it is needed after the unlock.
    const Mode mode = d->m_Mode;
    locker.unlock();

    // Entering P_DELETED with the same options ends silently, without doSpaceModified or the
    // follow-ups below.
    if (phase == P_DELETED && !optionsChanged)
        return true;
    emit doSpaceModified(m_SpaceID);

    if (spacePhaseIsActive(oldPhase)) {
        if (mode != M_Archived) {
            if (CSpaceManager *manager = sSpaceManager())
                manager->setWatcherSpaceRunabilityChanged(m_SpaceID);
        }
        // Tells listeners that the snapshot request cleared above is over; the branch below does
        // the same for a recovery request.
        emit snapshotRequested(false);
    } else if (oldPhase == P_PIT_RECOVERED) {
        emit pointInTimeRecoverySnapshotsChanged(m_SpaceID);
        emit recoverToPointInTimeSnapshotRequested(false);
    } else if (phase == P_PIT_RECOVERED) {
        emit pointInTimeRecoverySnapshotsChanged(m_SpaceID);
    }
    return true;
}

bool CSpace::setPhase(Phase phase, bool &phaseChanged)
{
    // The options are passed on as they are, but setPhaseAndOptions() may still drop
    // PF_ForceCreatePitSnapshot when an active phase is left.
    return setPhaseAndOptions(phase, getPhaseOptions(), phaseChanged);
}

// Runs inside the transaction of setPhaseAndOptions(). A failure may leave part of the work done;
// the caller then puts the roots in memory back and does not commit.
bool CSpace::initActivePhase(bool resetBackupRoot)
{
    // Bit 0x1: the local user sees the other members.
    if (getLocalUserRights(true) & 0x1) {
        CUserManager *users = sUserManager();
        if (!users || !users->makeAllVisible(m_SpaceID))
            return false;
    }
    if (resetBackupRoot && !setBackupSpaceRootInDB(CPath()))
        return false;
    return setPreviousSpaceRootInDB(CPath());
}

// A true result is no permission: it also follows when the Space was moved away, which
// `phaseChanged` tells. False means that the move failed. WA_Default counts as enabled only with
// ALLOW_WEBACCESS_BY_DEFAULT set.
bool CSpace::checkAndHandlePhaseForWebAccess(WebAccess access, bool &phaseChanged)
{
    phaseChanged = false;
    CSettings *settings = sSettings();
    if (!settings || !settings->isWebportalAgent())
        return true;
    if (CRegServer *login = sRegServer()) {
        if (login->iAmInboxUser())
            return true;
    }
    if (access == WA_Enabled)
        return true;
    if (access == WA_Default && settings->getSettingAsBool(CSetting::ALLOW_WEBACCESS_BY_DEFAULT))
        return true;

    // The target phase is not in the list, so a repeated call finds nothing left to do.
    switch (getPhase()) {
    case P_INIT_JOIN:
    case P_INIT_RECOVER:
    case P_JOINING:
    case P_RECOVERING:
    case P_ACTIVE:
    case P_RECOVER_DELINFS:
    case P_RECOVER_BACKUPFS:
    case P_USER_LEFT_DELETE:
    case P_USER_LEFT_DELETE_DELINFS:
    case P_ACTIVE_IMPORT_SPACE_FROM_FS:
    case P_UNPURGING_SPACE_IN_FS:
    case P_UNPURGING_SPACE_FROM_BACKUP:
    case P_JOINING_FROM_SNAPSHOT:
    case P_RECOVERING_FROM_SNAPSHOT:
    case P_PIT_RECOVERED:
    case P_CLEANUP_BLOBS:
        return setPhase(P_USER_LEFT_DELETE_DELINFS, phaseChanged);
    default:
        // Already leaving, left, archived, deleted or wiped out.
        return true;
    }
}

// The phases of a user who is leaving still count, while P_PIT_RECOVERED, P_CLEANUP_BLOBS and the
// P_INIT phases do not. A new phase yields false until it is listed here.
bool SYNC_PHASE(CSpace::Phase phase)
{
    switch (phase) {
    case CSpace::P_JOINING:
    case CSpace::P_RECOVERING:
    case CSpace::P_ACTIVE:
    case CSpace::P_USER_LEAVING_ARC:
    case CSpace::P_USER_LEAVING_ARC_DELINFS:
    case CSpace::P_USER_LEAVING_DEL:
    case CSpace::P_USER_LEAVING_DEL_DELINFS:
    case CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS:
    case CSpace::P_UNPURGING_SPACE_IN_FS:
    case CSpace::P_UNPURGING_SPACE_FROM_BACKUP:
    case CSpace::P_JOINING_FROM_SNAPSHOT:
    case CSpace::P_RECOVERING_FROM_SNAPSHOT:
        return true;
    default:
        return false;
    }
}
