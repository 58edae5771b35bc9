/*
 * Each entry point fills a CreateSpaceData from its own source and hands it on: invitations and
 * backup elements go to createSpace, a known Space goes to restoreSpace. The outcome is a bool
 * plus the shared m_ErrorText, which starts as a generic internal error, is replaced where a
 * better reason is known and is emptied on success. A list import also shares one set of deleted
 * global IDs and the borrowed m_HostProbes between its elements. restoreSpace works under the
 * Space's write lock, gives it up for the path check, takes it again for the stored change and
 * emits its signals after the final unlock.
 */
#include "core/CreateNewSpace.h"

#include <QDomElement>
#include <QScopeGuard>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegRepository.h"
#include "RegServerCom/RegServer.h"
#include "core/CreateSpaceData.h"
#include "core/PathValidator.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseUtils.h"
#include "db/DBAPI.h"
#include "db/DBTransactionGuard.h"
#include "db/RightMap.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

// Bringing Spaces back. Accepting an invitation and importing backup
// elements run the creation sequence; restoring changes a known Space's
// phase, folder, mode and flags in one transaction and leaves the work to
// the phase task:
//
//   P_ARCHIVED                                    -> P_INIT_RECOVER
//   joining, recovering, leaving (still synchronising),
//   active, imported from folder, recovered, clean-up
//                                                 -> P_RECOVER_DELINFS (folder discarded)
//                                                    or P_RECOVER_BACKUPFS (folder kept aside)
//   every other phase                             -> unchanged

namespace {

// The joining and recovering phases and the leaving phases that still
// synchronise: their local folder is not a finished copy and is discarded.
bool createRestoreDiscardsFolder(CSpace::Phase phase)
{
    // A phase missing from this list counts as keeping its folder, so a new phase with an
    // unfinished folder has to be added here or its files are put aside as a backup.
    switch (phase) {
    case CSpace::P_INIT_JOIN:
    case CSpace::P_INIT_RECOVER:
    case CSpace::P_JOINING:
    case CSpace::P_RECOVERING:
    case CSpace::P_UNPURGE_SPACE_IN_FS:
    case CSpace::P_UNPURGING_SPACE_IN_FS:
    case CSpace::P_UNPURGING_SPACE_FROM_BACKUP:
    case CSpace::P_JOINING_FROM_SNAPSHOT:
    case CSpace::P_RECOVERING_FROM_SNAPSHOT:
    case CSpace::P_USER_LEAVING_ARC:
    case CSpace::P_USER_LEAVING_ARC_DELINFS:
    case CSpace::P_USER_LEAVING_DEL:
    case CSpace::P_USER_LEAVING_DEL_DELINFS:
        return true;
    default:
        return false;
    }
}

// The flag matters only for the first group; P_ARCHIVED and the unchanged phases ignore it.
// P_ACTIVE with false gives P_RECOVER_BACKUPFS. P_JOINING gives P_RECOVER_DELINFS, because
// restoreSpace has by then forced the flag to true for it.
CSpace::Phase createRestoreNewPhase(CSpace::Phase phase, bool discardLocalFolder)
{
    if (createRestoreDiscardsFolder(phase) || phase == CSpace::P_ACTIVE
        || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS || phase == CSpace::P_PIT_RECOVERED
        || phase == CSpace::P_CLEANUP_BLOBS)
        return discardLocalFolder ? CSpace::P_RECOVER_DELINFS : CSpace::P_RECOVER_BACKUPFS;
    if (phase == CSpace::P_ARCHIVED)
        return CSpace::P_INIT_RECOVER;
    return phase;
}

// Blocks a Space's signals for one scope: the listeners hear of the restore
// once, from the creator, after the commit. Restored on every path.
class CCreateRestoreSignalBlocker
{
    // A copy would put the signals back when it died, while the first blocker is still meant to
    // hold them.
    Q_DISABLE_COPY(CCreateRestoreSignalBlocker)

public:
    explicit CCreateRestoreSignalBlocker(CSpace *space)
        : m_Space(space)
        , m_WasBlocked(space->blockSignals(true))
    {
    }
    ~CCreateRestoreSignalBlocker() { m_Space->blockSignals(m_WasBlocked); }

private:
    // Not owned: the caller's locking pointer has to keep the Space alive until this scope ends.
    CSpace *const m_Space;
    // The state found on entry. Putting it back, rather than plain false, keeps a Space blocked
    // when an outer scope had blocked it already.
    const bool m_WasBlocked;
};

} // namespace

bool CCreateNewSpace::acceptInvitationToSpace(QSharedPointer<CInvitation> inv, const QString &name, const CPath &path,
    const CPath &backupPath, const COptional<bool> &offlineAvailable, const COptional<bool> &mountVirtual,
    unsigned int &spaceID)
{
    // Set before the checks, since the early returns below add no text of their own.
    m_ErrorText = tr("An internal error occured.");
    if (inv.isNull()) {
        kmPrintAssert("!inv.isNull()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Another type stands for an invitation still locked by its password.
    if (inv->getType() != CInvitation::INV_TYPE_INVITE) {
        kmPrintAssert("(inv->getType() == INV_TYPE_INVITE)", __FILE__, __LINE__, nullptr);
        return false;
    }
    CreateSpaceData data;
    data.init(inv, name, path, backupPath, offlineAvailable, mountVirtual);
    return createSpace(data, spaceID, nullptr);
}

// The set of deleted IDs lives for this one call, so with skipDeleted a loop over this method can
// read the database each time; importSpaces reads it once.
bool CCreateNewSpace::importSpace(const QDomElement &element, bool skipDeleted, unsigned int &spaceID)
{
    CreateSpaceData data;
    data.init(element);
    COptional<QSet<QByteArray>> deletedGlobalIDs;
    return importSpaceInternal(data, deletedGlobalIDs, skipDeleted, spaceID);
}

// One failed element does not end the run, but it makes the result false. With five elements, one
// already known and one failing, count is 4, the result is false and errors gains one entry:
// skipped Spaces count as done.
bool CCreateNewSpace::importSpaces(const QList<QDomElement> &elements, bool skipDeleted, int &count,
    std::function<bool()> shouldContinue, QStringList *errors, const TServerHostProbes *probes)
{
    count = 0;
    // Stands before the callback check, so an empty list succeeds even with an empty function.
    if (elements.isEmpty())
        return true;
    KM_ASSERT_RETURN(bool(shouldContinue), false);
    m_HostProbes = probes;
    // The probes belong to the caller, so the member has to be reset on every way out, the stop by
    // shouldContinue included; otherwise a later creation could follow a dead pointer.
    auto forgetProbes = qScopeGuard([this] { m_HostProbes = nullptr; });
    // One read of the deleted Spaces serves the whole list.
    COptional<QSet<QByteArray>> deletedGlobalIDs;
    bool result = true;
    for (const QDomElement &element : elements) {
        // Asked between elements, so a stop takes effect before the next Space is begun. It
        // returns false even if nothing failed, and count keeps what was done so far.
        if (!shouldContinue())
            return false;
        CreateSpaceData data;
        data.init(element);
        unsigned int spaceID = 0;
        if (importSpaceInternal(data, deletedGlobalIDs, skipDeleted, spaceID)) {
            ++count;
            continue;
        }
        result = false;
        // Both values go into one arg call, which fills the markers in a single pass: a "%2"
        // inside the error text is not mistaken for the marker of the name.
        if (errors)
            errors->append(tr("Failed to import Space \"%2\": %1", "SPACEFOLDER").arg(m_ErrorText, data.spaceName));
        KM_CRITICAL << "Failed to import Space:" << m_ErrorText << data.globalSpaceID << data.spaceName;
    }
    return result;
}

// True does not mean that a Space was created: one that is already known, or deleted and skipped,
// also returns true, with spaceID left at 0.
bool CCreateNewSpace::importSpaceInternal(CreateSpaceData &data, COptional<QSet<QByteArray>> &deletedGlobalIDs,
    bool skipDeleted, unsigned int &spaceID)
{
    spaceID = 0;
    m_ErrorText = tr("An internal error occured.");
    CSpaceManager *manager = sSpaceManager();
    if (!manager)
        return false;
    if (manager->getSpaceIDByGlobalID(QString::fromLatin1(data.globalSpaceID)) != 0) {
        m_ErrorText.clear();
        return true;
    }
    if (skipDeleted) {
        // The optional tells "not read yet" from "read, and none deleted"; a plain empty set would
        // be read again for each element.
        if (!deletedGlobalIDs.isSet())
            deletedGlobalIDs.reset(getDeletedSpaceGlobalIDs());
        if (deletedGlobalIDs->contains(data.globalSpaceID)) {
            m_ErrorText.clear();
            return true;
        }
    }
    if (!createSpace(data, spaceID, nullptr))
        return false;
    // Only after a successful creation, so a failed import leaves a pending invitation usable. The
    // result of the removal does not affect the import.
    if (CRegServer *regServer = sRegServer()) {
        QSharedPointer<CInvitation> invitation;
        if (regServer->getInvitationBySpaceID(data.globalSpaceID, invitation) && invitation)
            regServer->removeInvitation(invitation->getID(), true);
    }
    return true;
}

QSet<QByteArray> CCreateNewSpace::getDeletedSpaceGlobalIDs() const
{
    const CRegServer *regServer = sRegServer();
    // Without a RegServer there is no registration ID to ask with; the empty set means that
    // nothing is skipped as deleted.
    if (!regServer)
        return QSet<QByteArray>();
    return CDBAPI().getDeletedSpaceGlobalIDs(regServer->getRegistrationID());
}

bool CCreateNewSpace::restoreOrActivateSpace(QSharedPointer<CSpace> space, const QString &name, const CPath &path,
    const CPath &backupPath, const COptional<bool> &offlineAvailable, const COptional<bool> &mountVirtual,
    bool fullRestore, unsigned long long pointInTimeRecoverySnapshotID, bool exportSpace)
{
    m_ErrorText = tr("An internal error occured.");
    if (space.isNull()) {
        kmPrintAssert("(!space.isNull())", __FILE__, __LINE__, nullptr);
        return false;
    }
    CreateSpaceData data;
    data.init(space, name, path, backupPath, offlineAvailable, mountVirtual, fullRestore,
        pointInTimeRecoverySnapshotID, exportSpace);
    // From here on the Space is known by data.spaceID alone; restoreSpace looks it up again under
    // the write lock.
    return restoreSpace(data);
}

bool CCreateNewSpace::restoreSpace(CreateSpaceData &data)
{
    // 1.
    m_ErrorText = tr("An internal error occured.");
    CSpaceManager *manager = sSpaceManager();
    CSettings *settings = sSettings();
    if (!manager || !settings)
        return false;
    CSpaceUnlockingPointer space(KM_GET_SPACE(manager, data.spaceID, CSpace::LK_DatabaseWrite));
    if (!space) {
        m_ErrorText = tr("Unable to enter Space.", "SPACEFOLDER");
        return false;
    }
    // Copied out because it is needed while the lock is given up: for the path check, for entering
    // the Space again and for the signals.
    const quint32 spaceID = space->getSpaceID();
    const CRegServer *regServer = sRegServer();
    const bool inboxUser = regServer && regServer->iAmInboxUser();

    // 2.
    if (data.mode == CSpace::M_PointInTimeRecovery && !CRightMap::isAdmin(space->getLocalUserRights(true))) {
        kmPrintAssert("CRightMap::isAdmin(space->getLocalUserRights())", __FILE__, __LINE__, nullptr);
        return false;
    }

    // 3. A web portal serves every restored Space on the web.
    if (settings->isWebportalAgent() && !inboxUser) {
        // The Space's own flag decides before the provider's default does. Enabled is tested
        // first, so it wins if both are set; the setting counts only when neither is.
        if (data.spaceFlags.testFlag(CSpace::SF_WebAccessEnabled)) {
            // Allowed.
        } else if (data.spaceFlags.testFlag(CSpace::SF_WebAccessDisabled)) {
            m_ErrorText = tr("This Space is not allowed to be accessed via web. Please contact the owner or "
                             "administrator of this Space",
                "SPACEFOLDER");
            return false;
        } else if (!settings->getSettingAsBool(CSetting::ALLOW_WEBACCESS_BY_DEFAULT)) {
            m_ErrorText
                = tr("The ability to join or restore this Space has been disabled by your provider.", "SPACEFOLDER");
            return false;
        }
    }

    // 4.
    const CPath parent = data.parentPath.isEmpty() || !CPathValidator::isPathValidOnCurrentPlatform(data.parentPath)
        ? settings->getSpacesPath()
        : data.parentPath;
    // An empty or invalid parent falls back to the standard path without an error. Parent /data
    // and name Docs give /data/Docs.
    const CPath root = CPath(parent).append(CPath(data.spaceName));

    // 5. A Space leaving the virtual file system is offline-available.
    const bool wasVirtual = space->isVirtualSpace();
    const bool willBeVirtual = data.spaceFlags.testFlag(CSpace::SF_Virtual);
    // Overrides the offline choice made in CreateSpaceData, but only when the kind of Space
    // changes. Virtual to ordinary sets the flag, ordinary to virtual clears it, and for an inbox
    // user it is cleared both ways.
    if (willBeVirtual != wasVirtual) {
        if (!inboxUser && !willBeVirtual)
            data.spaceFlags |= CSpace::SF_OfflineAvailable;
        else
            data.spaceFlags &= ~CSpace::SpaceFlags(CSpace::SF_OfflineAvailable);
    }

    // 6. The check visits every other Space under its own lock: one Space
    // at a time, so this Space's lock is given up meanwhile and taken again.
    space.unlock();
    CPathValidator validator(root, willBeVirtual);
    if (!validator.checkRestoreSpace(spaceID)) {
        m_ErrorText = validator.getErrorMsg();
        KM_CRITICAL << "Failed to restore Space. Space:" << spaceID << "Reason:" << m_ErrorText;
        return false;
    }
    // The snapshot list of step 12 comes from the server: asked for here,
    // while no lock is held, and only looked up under the lock below.
    const bool snapshotsListed
        = data.pointInTimeRecoverySnapshotID == 0 || space->refreshPointInTimeRecoverySnapshots();
    // The Space may have gone or moved on while unlocked, so the pointer is tested again and
    // phase, mode and options are read only from here on.
    space = CSpaceUnlockingPointer(KM_GET_SPACE(manager, spaceID, CSpace::LK_DatabaseWrite));
    if (!space) {
        m_ErrorText = tr("Unable to enter Space.", "SPACEFOLDER");
        return false;
    }

    // 7.
    const CSpace::Phase phase = space->getPhase();
    // The phase is held in a local because step 13 changes it in the Space, while step 14 still
    // has to know the old one.
    if (CSpacePhaseUtils::isFolderHoldingPhase(phase) && settings->isSyncToFileSystemSupported()
        && space->getMode() != CSpace::M_Archived)
        CSpacePhaseUtils::disconnectSpaceFolder(space->getSpaceRoot());

    // 8.
    if (createRestoreDiscardsFolder(phase))
        data.discardLocalFolder = true;

    // 9.
    QFlags<CSpace::PhaseOption> options = space->getPhaseOptions();
    options &= ~QFlags<CSpace::PhaseOption>(CSpace::PF_MoveFilesFromBackupInFS);
    // setFlag also clears, so a choice left from an earlier restore does not leak into this one.
    // Options not named here pass through unchanged.
    options.setFlag(CSpace::PF_SkipLoadSnapshot, data.fullRestore);
    options.setFlag(CSpace::PF_ForceCreateSnapshot, data.forceCreateSnapshot);
    options.setFlag(CSpace::PF_Export, data.exportSpace);

    // 10.
    const CSpace::Phase newPhase = createRestoreNewPhase(phase, data.discardLocalFolder);

    // 11.
    if (space->isRecoverPointInTimeSnapshotRequested()) {
        // Refuses every kind of restore while a recovery is requested, not just a second
        // point-in-time one.
        kmPrintAssert("!space->isRecoverPointInTimeSnapshotRequested()", __FILE__, __LINE__, nullptr);
        return false;
    }

    // 12.
    if (data.pointInTimeRecoverySnapshotID != 0
        && (!snapshotsListed || !space->getPITRecoverySnapshots().contains(data.pointInTimeRecoverySnapshotID))) {
        // An ID of 0 skips this check. For ID 7 the refresh must have succeeded as well: a list
        // that happens to hold 7 is not enough when it could not be renewed.
        kmPrintAssert("space->getPITRecoverySnapshots().contains(space_data.pointInTimeRecoverySnapshotID)", __FILE__,
            __LINE__, nullptr);
        return false;
    }

    // 13.
    bool phaseChanged = false;
    quint64 snapshotBefore = 0;
    // Becomes true once the phase setter has succeeded; it tells the failure path whether the
    // Space in memory has to be read again.
    bool memoryChanged = false;
    bool stored = false;
    {
        // The guard has its own block, so the transaction is over before a failed restore reads
        // the Space back from its row.
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        {
            CCreateRestoreSignalBlocker blocker(space.data());
            stored = space->setPhaseAndOptions(newPhase, options, phaseChanged);
            if (stored) {
                memoryChanged = true;
                // Has to be read before the last setter below replaces it, or the comparison after
                // the commit would find no change.
                snapshotBefore = space->getPointInTimeSnapshotID();
                space->unsetSpaceError(CSpace::E_ExportFailed, true);
                // The backup folder is replaced only when neither the old nor the new state is a
                // snapshot. Going from 0 to 7 or from 7 to 0 leaves the stored one alone; 0 to 0
                // writes the new value, even an empty one.
                if (data.pointInTimeRecoverySnapshotID == 0 && snapshotBefore == 0)
                    stored = space->setBackupSpaceRootInDB(data.backupSpaceRoot);
            }
            // The chain ends at the first setter that fails; the commit is then skipped and the
            // whole restore rolled back.
            stored = stored && space->setSpaceRootInDB(root, true) && space->setMode(data.mode)
                && space->setSpaceFlags(data.spaceFlags)
                && space->setCurrentPointInTimeRecoverySnapshotInfoInDB(data.pointInTimeRecoverySnapshotID);
        }
        // 15.
        stored = stored && transaction.commit();
        if (!stored)
            transaction.rollback();
    }
    if (!stored) {
        // The setters moved memory with rows that went back: the Space is
        // read again from its row, enabled or not as before.
        if (memoryChanged) {
            const bool enabled = space->isEnabled();
            space->reinitFromDB();
            space->setEnabled(enabled);
        }
        return false;
    }
    // 14. Recorded only once the restore is stored: a rolled-back restore
    // must not mark the key parcel active.
    if (phase == CSpace::P_ARCHIVED) {
        if (CRegServer *repository = sRegServer())
            repository->setParcelChange(QString::fromLatin1(space->getGlobalSpaceID()), PA_UpdateStatus, PS_Active,
                false);
    }
    // Slots connected directly run inside emit and may ask for this Space's lock, so it must be
    // free by then. The pointer still holds the Space for setEnabled below.
    space.unlock();

    // Fires on entering, leaving or switching a snapshot: 0 to 7, 7 to 0 or 7 to 9, but not 7 to
    // 7.
    if (data.pointInTimeRecoverySnapshotID != snapshotBefore)
        emit pointInTimeRecoverySnapshotsChanged(spaceID);
    emit doSpaceModified(spaceID);
    if (willBeVirtual != wasVirtual)
        emit virtualSpaceChanged(spaceID, willBeVirtual);
    // A restore that leaves the phase as it was has no work for the phase task. Otherwise the
    // Space is enabled first, so that the task meets it enabled.
    if (phaseChanged) {
        space->setEnabled(true);
        manager->schedulePhaseTaskAsap();
    }
    m_ErrorText.clear();
    return true;
}
