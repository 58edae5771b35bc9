/*
 * Writes properties of a Space to its database row and keeps the copy in memory in step. Each
 * setter first compares with the value in memory and reports success without touching the database
 * when nothing differs. Otherwise it takes the database write lock, updates the column and only
 * then the member, so a failed write leaves the old value in memory and a repeated call tries
 * again. Setters that announce the change emit doSpaceModified after the lock's block has ended.
 * Changing the flags, the URL, the creator or the owner has further effects on files, other
 * components or user rights.
 */
#include "core/Space.h"

#include "RegServerCom/RegServer.h"

#include "core/GuiItemCache.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "db/DBAPI.h"
#include "db/DBTransactionGuard.h"
#include "sync/ArchiveManager.h"
#include "transfer/TransferManager.h"

namespace {

// Rights a member receives on becoming the Space's creator or owner.
quint32 spaceSettersOwnerRights(const CSpaceUser *user)
{
    // The master check comes first, so a user for whom both checks hold gets 0xFFF. 0x541 is a
    // subset of the 0x7FF given to ordinary members.
    if (user->isMasterUser())
        return 0xFFF;
    if (user->isInboxUser())
        return 0x541;
    return 0x7FF;
}

} // namespace

bool CSpace::setHostID(quint32 hostID)
{
    if (d->m_HostID == hostID)
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("HostID"), hostID))
            return false;
        d->m_HostID = hostID;
    }
    // Emitted outside the block, so directly connected slots run without this lock and may take it
    // themselves.
    emit doSpaceModified(m_SpaceID);
    return true;
}

bool CSpace::setMode(Mode mode)
{
    if (d->m_Mode == mode)
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("Mode"), unsigned(mode)))
            return false;
        d->m_Mode = mode;
    }
    emit doSpaceModified(m_SpaceID);
    return true;
}

bool CSpace::setSpaceFlags(QFlags<SpaceFlag> flags)
{
    if (d->m_Flags.load() == flags)
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        // Needed below to tell a flag that is being cleared from one that was never set.
        const QFlags<SpaceFlag> oldFlags = d->m_Flags;
        const Mode mode = d->m_Mode;
        // The column and the marks on the files belong to one transaction. Every early return
        // below leaves it without a commit.
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        CDBAPI api;
        if (!api.updateSpaceValueUInt(m_SpaceID, QStringLiteral("Flags"), unsigned(int(flags))))
            return false;
        const Phase phase = d->m_Phase;
        // Only in these phases does a flag change reach files, transfers and the archive; in
        // others just the column and the member change.
        const bool activePhase = phase == P_ACTIVE || phase == P_ACTIVE_IMPORT_SPACE_FROM_FS
            || phase == P_UNPURGING_SPACE_IN_FS || phase == P_UNPURGING_SPACE_FROM_BACKUP
            || phase == P_PIT_RECOVERED;
        if (activePhase) {
            const bool exporting = d->m_PhaseOptions.testFlag(PF_Export);
            bool consequences = false;
            // An exporting Space keeps its files available offline whatever the flags say. An
            // archived one that is not exporting enters neither branch, so its file marks stay as
            // they are.
            if (exporting || (mode != M_Archived && flags.testFlag(SF_OfflineAvailable))) {
                if (!api.setFilesOfflineAvailable(m_SpaceID, true))
                    return false;
                consequences = true;
            } else if (mode != M_Archived && oldFlags.testFlag(SF_OfflineAvailable)) {
                // Reached only when the flag goes from set to cleared. Changing some other flag
                // while this one was already off does no work here.
                if (!api.setFilesOfflineAvailable(m_SpaceID, false)
                    || !api.resetVersionsOfflineAvailableAndOfflineArchived(m_SpaceID))
                    return false;
                if (CTransferManager *transfers = CTransferManager::instance())
                    transfers->cancelDownloads(m_SpaceID, QList<QByteArray>());
                consequences = true;
            }
            if (consequences) {
                if (CGuiItemCache *cache = CGuiItemCache::instance())
                    cache->invalidateSpace(m_SpaceID);
                scheduleOfflineAvailableSpaceTaskAsap();
            }
            // Wider than the branch above: the cleanup also runs for archived Spaces and when the
            // flag was already off before.
            if (!flags.testFlag(SF_OfflineAvailable) && !exporting) {
                if (CArchiveManager *archive = sArchiveManager())
                    archive->cleanupArchive(false, false, false);
            }
        }
        if (!transaction.commit())
            return false;
        // Set after the commit: if memory ran ahead of a failed commit, the comparison at the top
        // would turn the next attempt into a false success.
        d->m_Flags = flags;
    }
    emit doSpaceModified(m_SpaceID);
    return true;
}

bool CSpace::setServerGlobalId(const QByteArray &id)
{
    {
        // The read lock covers the usual case of an unchanged ID. It ends with this block and is
        // not upgraded, so the write lock is requested with no lock of this method still held.
        KM_SPACE_LOCKER(reader, this, LK_Read);
        if (d->m_DepotGlobalID == id)
            return true;
    }
    KM_SPACE_LOCKER(writer, this, LK_DatabaseWrite);
    // Another thread may have written it between the two locks.
    if (d->m_DepotGlobalID == id)
        return true;
    if (!CDBAPI().updateSpaceValueByteArray(m_SpaceID, QStringLiteral("DepotGlobalID"), id))
        return false;
    d->m_DepotGlobalID = id;
    return true;
}

// The URL in memory changes only after the encrypted column was written, so
// a failure leaves memory and row alike.
bool CSpace::setSpaceURLInDB(CTransferUrl url, bool notifyKeyRepository, bool repositoryFlag)
{
    // Copied under the lock because the repository is notified after its release.
    QByteArray globalID;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (d->m_SpaceURL == url)
            return true;
        QByteArray encrypted;
        if (!encryptDatabaseField(
                url.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)).toUtf8(), encrypted))
            return false;
        // A trigger may refuse the update without the statement failing:
        // only a changed row counts.
        int rows = 0;
        if (!CDBAPI().updateSpaceValueByteArray(m_SpaceID, QStringLiteral("URL"), encrypted, &rows) || rows != 1)
            return false;
        d->m_SpaceURL = url;
        globalID = d->m_GlobalID;
    }
    // The backup file is written after the lock is released and only for a URL that really
    // changed.
    if (CSpaceManager *manager = sSpaceManager())
        manager->writeBackupFile();
    // The key parcel carries the Space's URL: the repository must send it again.
    if (notifyKeyRepository) {
        if (CRegServer *repository = sRegServer())
            repository->setParcelChange(QString::fromLatin1(globalID), PA_UpdateContent, PS_None, repositoryFlag);
    }
    emit doSpaceModified(m_SpaceID);
    return true;
}

bool CSpace::setPreviousSpaceRootInDB(const CPath &path)
{
    if (d->m_PreviousSpaceRoot == path)
        return true;
    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    // A trigger may refuse the update without the statement failing: only a
    // changed row counts.
    int rows = 0;
    if (!CDBAPI().updateSpaceValueString(
            m_SpaceID, QStringLiteral("PreviousSpaceRoot"), path.absolutePathAndName(), &rows)
        || rows != 1)
        return false;
    d->m_PreviousSpaceRoot = path;
    return true;
}

bool CSpace::setBackupSpaceRootInDB(const CPath &path)
{
    if (d->m_BackupSpaceRoot == path)
        return true;
    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    // A trigger may refuse the update without the statement failing: only a
    // changed row counts.
    int rows = 0;
    if (!CDBAPI().updateSpaceValueString(
            m_SpaceID, QStringLiteral("BackupSpaceRoot"), path.absolutePathAndName(), &rows)
        || rows != 1)
        return false;
    d->m_BackupSpaceRoot = path;
    return true;
}

bool CSpace::setSpaceCreatorInDB(quint32 userID)
{
    // User 0 counts as nothing to do, so a recorded creator cannot be cleared through this method.
    if (userID == 0 || d->m_SpaceCreator == userID)
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        // Rights come before the column: if they cannot be set, the creator stays as it was. An ID
        // without a matching user is still recorded, just without rights.
        if (QSharedPointer<CSpaceUser> user = getUser(userID)) {
            if (!user->setUserRights(this, false, spaceSettersOwnerRights(user.data())))
                return false;
        }
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("SpaceCreator"), userID))
            return false;
        d->m_SpaceCreator = userID;
    }
    emit doSpaceModified(m_SpaceID);
    return true;
}

bool CSpace::setSpaceOwnerInDB(quint32 userID, bool setRights)
{
    if (d->m_SpaceOwner == userID)
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        // With setRights false the owner changes and the member's rights stay untouched.
        if (setRights) {
            if (QSharedPointer<CSpaceUser> user = getUser(userID)) {
                if (!user->setUserRights(this, false, spaceSettersOwnerRights(user.data())))
                    return false;
            }
        }
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("SpaceOwner"), userID))
            return false;
        d->m_SpaceOwner = userID;
    }
    emit doSpaceModified(m_SpaceID);
    // The first owner also becomes the creator if none is recorded. The result is then that of the
    // creator step, so false can mean that the owner was already stored.
    if (d->m_SpaceCreator == 0)
        return setSpaceCreatorInDB(userID);
    return true;
}

bool CSpace::setSpaceCreationTimeInDB(QDateTime time)
{
    if (!time.isValid() || d->m_CreationTime == time)
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        // Stored as milliseconds since 1970 in a double, which holds such counts exactly up to
        // 2^53; the start of 2020 in UTC becomes 1577836800000.
        if (!CDBAPI().updateSpaceValueDouble(
                m_SpaceID, QStringLiteral("CreationTime"), double(time.toMSecsSinceEpoch())))
            return false;
        d->m_CreationTime = time;
    }
    emit doSpaceModified(m_SpaceID);
    return true;
}

// User and device are written separately, each under its own lock. If the device fails, the user
// stays stored, and a repeated call skips it and tries only the device.
bool CSpace::setSpaceLocalUserInDB(quint32 userID, quint32 deviceID)
{
    if (d->m_LocalUser != userID) {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("LocalUser"), userID))
            return false;
        d->m_LocalUser = userID;
    }
    if (d->m_LocalDevice != deviceID) {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("LocalDevice"), deviceID))
            return false;
        d->m_LocalDevice = deviceID;
    }
    return true;
}
