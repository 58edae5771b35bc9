/*
 * Carries out the removal, wiping and relocation of Spaces, and passes their creation and
 * restoring on to CCreateNewSpace. A deletion starts in one of the two request methods, which
 * leave a new phase behind, and finishes in deleteSpace(), where rows, caches and transfers go
 * before the phase changes for the last time. Both move methods collect the affected Space IDs and
 * send them one by one through restoreSpace(), so a relocation is a restore with a new path. The
 * methods share the Space registry and the phase stored in each Space, and they treat a phase that
 * did not change as a reason not to wake the tasks again.
 */
#include "core/SpaceManager.h"

#include "core/Activities.h"
#include "core/CreateNewSpace.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpacePhaseTask.h"
#include "db/DBAPI.h"
#include "fs/Dir.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "transfer/TransferManager.h"

// Ending and moving Spaces. The two delete requests only choose a phase; the
// phase task carries the deletion out step by step and ends it with
// deleteSpace(), which clears the rows and moves the Space out of the
// registry. Each request holds LK_DatabaseWrite only while it reads and sets
// the phase; the phase task and the task toggling follow after the release.

namespace {

// The phases from which a Space may still be deleted on its server.
bool spaceDeletionMayDeleteOnServer(CSpace::Phase phase)
{
    const int value = int(phase);
    // The test works on the numeric value of the enum, so renumbering CSpace::Phase changes the
    // outcome. Phase 19 passes by the first range and 23 by the second, while 20 to 22 and values
    // from 30 on pass only if they equal one of the two named phases.
    return (value >= 0 && value <= 19) || (value >= 23 && value <= 29) || phase == CSpace::P_PIT_RECOVERED
        || phase == CSpace::P_CLEANUP_BLOBS;
}

// The phases in which a local removal has nothing left to request.
bool spaceDeletionLocalRemovalDone(CSpace::Phase phase)
{
    // Phases are listed by name, so one added to the enum later falls to the default and
    // deleteSpaceWithoutLeaving() would still move it to a user-left phase.
    switch (phase) {
    case CSpace::P_KICKED_DELETE_DELINFS:
    case CSpace::P_SERVER_DELETED:
    case CSpace::P_SERVER_DELETED_DELINFS:
    case CSpace::P_WIPEING_OUT:
    case CSpace::P_WIPED_OUT:
        return true;
    default:
        return false;
    }
}

// Whether a Space's folder, or the folder it is still moving from, lies at
// or below the path.
bool spaceDeletionFolderHoldsASpace(const CSpaceManager &manager, const CPath &path)
{
    // An empty ID list makes the iterator walk all Spaces. They are fetched without a lock, so the
    // answer describes the moment of the call.
    CSpaceIterator it = manager.getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        for (const CPath &root : {space->getSpaceRoot(), space->getPreviousSpaceRoot()}) {
            // An unset root is skipped. With the path /s/b, a root /s/b/x counts as held, but a
            // root /s does not, because it lies above the path.
            if (!root.isEmpty() && root.isSubPath(path, Qt::CaseSensitive))
                return true;
        }
    }
    return false;
}

} // namespace

// Picks the server-deletion phase for the Space; deleteInFS selects the variant that also covers
// the file system. False means an unknown Space, an active delete guard or a phase that could not
// be set. A phase outside the accepted ones is left as it is and the call still returns true, so
// true does not prove that a deletion was started.
bool CSpaceManager::deleteSpaceOnServer(quint32 spaceID, bool deleteInFS)
{
    const QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_DatabaseWrite);
    if (!space) {
        KM_CRITICAL << "Leave space, but space does not exist?:" << spaceID;
        return false;
    }
    CSpaceUnlockingPointer locked(space);
    // The guard is tested before the phase, so a guarded Space is refused whatever phase it is in.
    if (space->isDataRetentionDeleteGuardEnabled()) {
        KM_CRITICAL << "Atempt to delete a data retention space which has delete guard enabled. Ignoring ..."
                    << spaceID;
        return false;
    }
    const CSpace::Phase phase = space->getPhase();
    // Stays false unless setPhaseAndOptions() reports a real change, which keeps a repeated
    // request from scheduling the phase task and toggling the tasks again.
    bool phaseChanged = false;
    if (CSpace::isServerDeletionDonePhase(phase))
        return true;
    if (spaceDeletionMayDeleteOnServer(phase)) {
        const CSpace::Phase next = deleteInFS ? CSpace::P_DELETE_SERVER_DELINFS : CSpace::P_DELETE_SERVER;
        if (!space->setPhaseAndOptions(next, CSpace::PF_None, phaseChanged)) {
            KM_CRITICAL << "Could not set space phase!" << spaceID;
            return false;
        }
    }
    // The lock must be gone before the phase task is scheduled and the tasks are toggled below.
    // The earlier returns leave the release to the destructor of the pointer.
    locked.unlock();
    if (phaseChanged) {
        schedulePhaseTaskAsap();
        space->toggleTasks(false, false);
    }
    return true;
}

// Requests the removal on this side without the server-deletion phases. Apart from the finished
// phases it accepts any phase, so it can also replace a server deletion that is still under way.
bool CSpaceManager::deleteSpaceWithoutLeaving(quint32 spaceID, bool deleteInFS)
{
    const QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_DatabaseWrite);
    if (!space) {
        KM_CRITICAL << "Leave space, but space does not exist?:" << spaceID;
        return false;
    }
    CSpaceUnlockingPointer locked(space);
    // Setting a user-left phase here would throw a finished or further advanced removal back to an
    // earlier step, so the request counts as fulfilled.
    if (spaceDeletionLocalRemovalDone(space->getPhase()))
        return true;
    bool phaseChanged = false;
    const CSpace::Phase next = deleteInFS ? CSpace::P_USER_LEFT_DELETE_DELINFS : CSpace::P_USER_LEFT_DELETE;
    if (!space->setPhaseAndOptions(next, CSpace::PF_None, phaseChanged)) {
        KM_CRITICAL << "Could not set space phase!" << spaceID;
        return false;
    }
    locked.unlock();
    if (phaseChanged) {
        schedulePhaseTaskAsap();
        space->toggleTasks(false, false);
    }
    return true;
}

// Final step of a deletion, with the result depending on two flags. With archive_space the Space
// stays in the registry and ends in P_ARCHIVED, or in P_INIT_RECOVER if reenter_space is also set.
// Without archive_space it ends in P_DELETED and leaves the registry, whatever reenter_space says.
// An unknown ID returns true, because a Space already removed needs no more work.
bool CSpaceManager::deleteSpace(
    quint32 spaceID, bool archive_space, bool reenter_space, bool del_cache, bool remove_key_parcel)
{
    const QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    if (!space)
        return true;

    // Safe to repeat: the rows left by a failed run go in the next one.
    if (!CDBAPI().deleteSpace(spaceID, archive_space, del_cache, !reenter_space, remove_key_parcel,
            space->getGlobalSpaceID(), false))
        return false;

    // Memory follows only after the rows are gone: had the database call failed, the caches and
    // transfers would still match the rows. Each of the three singletons may be absent, and its
    // part is then skipped.
    if (CGuiItemCache *cache = CGuiItemCache::instance())
        cache->invalidateSpace(spaceID);
    if (CTransferManager *transfers = CTransferManager::instance())
        transfers->removeTransfersBySpaceID(spaceID, del_cache);
    if (CActivities *activities = CActivities::instance())
        activities->invalidateCache(spaceID);
    space->reset();

    bool phaseChanged = false;
    if (archive_space) {
        if (!space->spaceDataDeleted(!reenter_space))
            return false;
        if (!space->setPhase(reenter_space ? CSpace::P_INIT_RECOVER : CSpace::P_ARCHIVED, phaseChanged))
            return false;
    } else {
        if (!space->setPhaseAndOptions(CSpace::P_DELETED, CSpace::PF_None, phaseChanged))
            return false;
        // The phase is set before the Space leaves the registry, and the signal follows once
        // lookups by this ID no longer find it. The local shared pointer keeps the object alive
        // for toggleTasks() below.
        removeSpace(spaceID);
        emit doSpaceDeleted(spaceID);
    }
    if (phaseChanged) {
        schedulePhaseTaskAsap();
        space->toggleTasks(false, false);
    }
    return true;
}

// The two results are independent: the return value tells whether each call succeeded, allWipedOut
// whether each Space has reached P_WIPED_OUT. A call may succeed with the wipe still unfinished.
// With no Spaces both are true.
bool CSpaceManager::wipeOutSpaces(bool &allWipedOut)
{
    allWipedOut = true;
    bool result = true;
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        // A failure is noted and the loop goes on, so one failing Space does not keep the others
        // from being wiped.
        if (!space->wipeOutSpace())
            result = false;
        if (space->getPhase() != CSpace::P_WIPED_OUT)
            allWipedOut = false;
    }
    return result;
}

// Moves the Spaces first and the old backup folder second, since the folder may go only when no
// Space lies in it any more. The new paths come from the settings, so these must already hold the
// new values when this is called.
bool CSpaceManager::moveSpacesToDefaultSpacesPath(const CPath &oldPath, const CPath &oldBackupPath)
{
    CSettings *settings = sSettings();
    KM_ASSERT_RETURN(settings, false);
    const CPath newPath = settings->getSpacesPath();
    const CPath newBackupPath = settings->getSettingAsCPath(CSetting::BACKUP_PATH);
    KM_ASSERT_RETURN(!oldPath.isEmpty(), false);
    KM_ASSERT_RETURN(!newPath.isEmpty(), false);
    KM_ASSERT_RETURN(!newBackupPath.isEmpty(), false);

    const QSet<quint32> ids = getActiveOrPreActiveSpacesInPath(oldPath, false);
    // A QSet has no defined order; sorting makes the Spaces move in ascending ID order on each
    // run.
    QList<quint32> ordered(ids.begin(), ids.end());
    std::sort(ordered.begin(), ordered.end());
    for (const quint32 id : ordered) {
        // A Space that fails to move is logged and does not change the return value. If it still
        // lies in the old backup folder, the check further down keeps that folder from being
        // removed.
        QString errorText;
        if (!restoreSpace(id, QString(), newPath, CPath(), COptional<bool>(), COptional<bool>(), false, 0, false,
                errorText))
            KM_CRITICAL << "failed to restore" << id << errorText;
    }

    // Only a backup folder at or below the old Spaces path moves along. With /s as the old path,
    // /s/backup is a candidate and /t/backup stays where it is.
    if (!oldBackupPath.isEmpty() && oldBackupPath.isSubPath(oldPath, Qt::CaseSensitive)
        && CDir(oldBackupPath).exists()) {
        // Copying a folder into itself or below itself and then removing it
        // would lose the backups, and removing the old Spaces folder itself,
        // or a folder that still holds a Space, would lose the user's files:
        // such a move leaves the folder alone.
        if (newBackupPath.isSubPath(oldBackupPath, Qt::CaseSensitive) || oldBackupPath == oldPath) {
            KM_WARNING << "Backup folder not moved. Path:" << oldBackupPath;
            return true;
        }
        if (spaceDeletionFolderHoldsASpace(*this, oldBackupPath)) {
            KM_WARNING << "Backup folder not moved, it holds a Space. Path:" << oldBackupPath;
            return true;
        }
        // Every entry must arrive before the old folder goes: a skipped one
        // would be lost with it.
        bool ok = CDir(oldBackupPath).copy(newBackupPath, false, false);
        KM_ASSERT_RETURN(ok, false);
        // Runs between copy and removal, while the old folder still exists. A failed copy has
        // returned before this point with the old folder in place; a failed removal returns false
        // although the copy is complete.
        writeBackupFile();
        CDir parent(oldBackupPath.parent());
        ok = parent.rmdir(oldBackupPath, true, false);
        KM_ASSERT_RETURN(ok, false);
    }
    return true;
}

// Restores each virtual Space to the configured virtual path in ascending ID order. Failures of
// single Spaces are only logged; false is returned just for missing settings or an empty path.
bool CSpaceManager::moveVirtualSpacesToDefaultVirtualSpacesPath()
{
    CSettings *settings = sSettings();
    KM_ASSERT_RETURN(settings, false);
    const CPath newPath = settings->getVirtualSpacesPath();
    KM_ASSERT_RETURN(!newPath.isEmpty(), false);
    const QSet<quint32> ids = getActiveOrPreActiveSpaces(QSet<quint32>(), COptional<bool>(true));
    QList<quint32> ordered(ids.begin(), ids.end());
    std::sort(ordered.begin(), ordered.end());
    for (const quint32 id : ordered) {
        QString errorText;
        if (!restoreSpace(id, QString(), newPath, CPath(), COptional<bool>(), COptional<bool>(), false, 0, false,
                errorText))
            KM_CRITICAL << "failed to restore" << id << errorText;
    }
    return true;
}

// Hands everything to a CCreateNewSpace made for this one call. Once the creator has run, the
// three output values are written on success and on failure alike, so a caller can read errorText
// and networkError after a false result.
bool CSpaceManager::createSpace(const QString &name, const CPath &path, quint32 serverID, bool fromExistingFolder,
    bool inviteOwnDevices, quint32 versionCount, CSpace::WebAccess webAccess, CSpace::DefaultJoinMode defaultJoinMode,
    quint32 dataRetentionPeriod, bool dataRetentionAutoTrash, bool dataRetentionDeleteGuard,
    const COptional<bool> &offlineAvailable, const COptional<bool> &mountVirtual, QString &errorText,
    bool &networkError, quint32 &spaceID)
{
    // An existing folder cannot be taken over without its path. This return leaves the output
    // values untouched.
    if (fromExistingFolder && path.isEmpty()) {
        kmPrintAssert("!fromExistingFolder || !path.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CCreateNewSpace creator;
    unsigned int newSpaceID = 0;
    bool serverUnreachable = false;
    const bool created = creator.createSpace(name, path, serverID, fromExistingFolder, inviteOwnDevices,
        versionCount, webAccess, defaultJoinMode, dataRetentionPeriod, dataRetentionAutoTrash,
        dataRetentionDeleteGuard, offlineAvailable, mountVirtual, newSpaceID, &serverUnreachable);
    networkError = serverUnreachable;
    spaceID = newSpaceID;
    errorText = creator.getErrorText();
    return created;
}

// Also serves both move methods, which pass an empty name and backup path, unset options and the
// snapshot ID 0, and so supply nothing but the new path.
bool CSpaceManager::restoreSpace(quint32 spaceID, const QString &name, const CPath &path, const CPath &backupPath,
    const COptional<bool> &offlineAvailable, const COptional<bool> &mountVirtual, bool fullRestore,
    quint64 pointInTimeRecoverySnapshotID, bool exportSpace, QString &errorText)
{
    const QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    if (space.isNull()) {
        kmPrintAssert("(!space.isNull())", __FILE__, __LINE__, nullptr);
        return false;
    }
    CCreateNewSpace creator;
    const bool restored = creator.restoreOrActivateSpace(space, name, path, backupPath, offlineAvailable, mountVirtual,
        fullRestore, pointInTimeRecoverySnapshotID, exportSpace);
    // The text is written on failure only. After success, or for an unknown Space, errorText keeps
    // what the caller put in.
    if (!restored)
        errorText = creator.getErrorText();
    return restored;
}
