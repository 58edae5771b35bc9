// Initialising a Space and keeping its root: the root folder record, the
// root check and move, the volume information, the transfer folders and
// switch, and the two resets of a Space's data.

#include "core/Space.h"

#include <QFileInfo>
#include <QScopeGuard>

#include "core/SoftLocks.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseUtils.h"
#include "core/SpacePrivate.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBTransactionGuard.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "sync/SpaceFileCache.h"
#include "system/FolderDecoration.h"
#include "transfer/TransferManager.h"

namespace {
// Without a settings object the answer is no, so code that asks treats the Space as having no
// folder on disk: initializeSpace writes a record with default values and checkSpaceRoot reports
// success.
bool spaceInitSyncToFS()
{
    CSettings *settings = CKernel::sSettings();
    return settings && settings->isSyncToFileSystemSupported();
}

// The phases in which the root must exist: joining, recovering, active and
// the unpurging ones.
bool spaceInitRootRequired(CSpace::Phase phase)
{
    // A phase missing from this list makes checkSpaceRoot clear E_PathNotFound without looking at
    // the disk. A new phase that works on the root folder has to be added here, or a missing root
    // goes unnoticed in it.
    switch (phase) {
    case CSpace::P_JOINING:
    case CSpace::P_RECOVERING:
    case CSpace::P_ACTIVE:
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

// The transfer folder, created with its missing parents, with the name appended.
CPath spaceInitTransferPath(const CPath &folder, const QString &name)
{
    // An empty folder is handed back as it is; appending a name to it would give a relative path
    // such as "a.tmp", which resolves against the working directory.
    if (folder.isEmpty())
        return folder;
    if (!CDir(folder).exists())
        CDir().mkpath(folder);
    CPath path = folder;
    if (!name.isEmpty())
        path.append(CPath(name));
    return path;
}
} // namespace

// ---- Delete state ----------------------------------------------------------------

CSpace::DeleteState CSpace::getDeleteState() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_DeleteState;
}

void CSpace::setDeleteStep(int step)
{
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_DeleteState.Step = step;
}

void CSpace::incrementDeleteAttempts(DeleteAttempt which)
{
    KM_SPACE_LOCKER(locker, this, LK_Write);
    switch (which) {
    case DA_TransferIn:
        ++d->m_DeleteState.TransferInAttempts;
        break;
    case DA_TransferOut:
        ++d->m_DeleteState.TransferOutAttempts;
        break;
    case DA_SpaceFolder:
        ++d->m_DeleteState.SpaceFolderAttempts;
        break;
    case DA_Cache:
        ++d->m_DeleteState.CacheAttempts;
        break;
    }
}

// ---- Initialisation ------------------------------------------------------------------

bool CSpace::initializeSpace()
{
    bool phaseChanged = false;
    {
        // The lock covers this block only. The poller and the tasks at the end are started after
        // it is released, depending on phaseChanged, which is why that is declared outside.
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        CPath root = getSpaceRoot();
        const QDateTime now = CClock::instance()->now().toUTC();

        CDBFile record;
        record.setSpaceID(m_SpaceID);
        record.setCreatorID(getLocalDeviceID());
        record.setFlags(CDBFileFlag::Flags(CDBFileFlag::Directory | CDBFileFlag::Visible));
        record.setPath(QLatin1String(""));
        record.setName(QStringLiteral("/"));

        if (spaceInitSyncToFS() && getMode() != M_Archived) {
            // The local root may now differ from the stored one, because a path already taken on
            // disk is replaced by a free one. The comparison with getSpaceRoot() further down
            // notices this and stores the new path.
            root = CSpacePhaseUtils::findNonExistingPath(root, true);
            if (!CSpacePhaseUtils::createSpaceParentFolder(CPath()))
                return false;
            if (!CSpacePhaseUtils::createSpaceFolder(root, getPhase(), getMode()))
                return false;
            const QFileInfo plain(root.absolutePathAndName());
            if (!plain.exists() || !plain.isDir()) {
                kmPrintAssert("spaceRoot.exists() && spaceRoot.isDir()", __FILE__, __LINE__, nullptr);
                return false;
            }
            const CFileInfo info(root, false);
            const int p = int(info.permissions(0x7077));
            record.setCurrentVersionIDInFS(0xFFFFFFFFu);
            // Not every file system keeps a birth time; the last status change
            // is the nearest to it.
            const QDateTime born = info.birthTime().isValid() ? info.birthTime() : info.metadataChangeTime();
            record.setCreateTime(born.toUTC());
            record.setFSID(qint64(info.fsID()));
            record.setAttributes(info.attributes());
            // The mask keeps the owner (0x7000), group (0x0070) and other (0x0007) bits and drops
            // Qt's user bits (0x0700), which describe the current user. The shift fills these from
            // the owner bits: 0x7055 becomes 0x7055 | 0x0700 = 0x7755.
            record.setPermissions(QFile::Permissions((p & 0x7077) | ((p >> 4) & 0x700)));
            record.setFlag(CDBFileFlag::OfflineAvailable, true);
        } else {
            record.setCurrentVersionIDInFS(0);
            record.setCreateTime(now);
            record.setFSID(0);
            record.setAttributes(CFSInfo::Attributes());
            record.setPermissions(CFile::defaultDirPermissions());
        }

        // Locals are destroyed in reverse order: on an early return the restore guard below runs
        // first, then this guard ends the transaction, and the Space lock goes last. Memory and
        // rows are thus both back before another thread can take the lock.
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        // The steps below change memory with their rows; a failure rolls the
        // rows back, and memory must follow them.
        struct Saved {
            Phase phase;
            QFlags<PhaseOption> options;
            CPath root, previousRoot;
            QSharedPointer<const CFSVolumeInfo> volume, previousVolume;
            QString logPosition, snapshotLogPosition;
            quint32 rootFileID;
        };
        // The values are matched to the struct by position. Neighbours of the same type, such as
        // the two roots or the two log positions, can be swapped without a compile error, so keep
        // both orders alike.
        const Saved saved {d->m_Phase, d->m_PhaseOptions, d->m_SpaceRoot, d->m_PreviousSpaceRoot, d->m_VolumeInfo,
            d->m_PreviousVolumeInfo, d->m_LogPosition, d->m_SnapshotLogPosition, d->m_LocalSpaceRootFileID};
        bool committed = false;
        auto restore = qScopeGuard([&] {
            if (committed)
                return;
            d->m_Phase = saved.phase;
            d->m_PhaseOptions = saved.options;
            d->m_SpaceRoot = saved.root;
            d->m_PreviousSpaceRoot = saved.previousRoot;
            d->m_VolumeInfo = saved.volume;
            d->m_PreviousVolumeInfo = saved.previousVolume;
            d->m_LogPosition = saved.logPosition;
            d->m_SnapshotLogPosition = saved.snapshotLogPosition;
            d->m_LocalSpaceRootFileID = saved.rootFileID;
        });

        const Phase phase = getPhase();
        const QFlags<PhaseOption> options = getPhaseOptions();
        CSettings *settings = CKernel::sSettings();
        // A snapshot is loaded only if the setting is on and PF_SkipLoadSnapshot is not set. The
        // flag holds for one initialisation: setPhaseAndOptions gets the options without it below.
        const bool loadSnapshot = settings && settings->getSettingAsBool(CSetting::ENABLE_LOAD_SNAPSHOT)
            && !options.testFlag(PF_SkipLoadSnapshot);
        Phase target = phase;
        if (phase == P_INIT_RECOVER) {
            quint32 userID = 0;
            CUserManager *users = CKernel::sUserManager();
            if (!users || !users->addLocalUser(m_SpaceID, now, {}, false, userID)) {
                KM_CRITICAL << "Failed to to create local user" << m_SpaceID;
                return false;
            }
            // Read again because addLocalUser has run since the first time; the root record must
            // carry the device ID that is valid after it.
            record.setCreatorID(getLocalDeviceID());
            target = loadSnapshot ? P_RECOVERING_FROM_SNAPSHOT : P_RECOVERING;
        } else if (phase == P_INIT_JOIN) {
            target = loadSnapshot ? P_JOINING_FROM_SNAPSHOT : P_JOINING;
        }

        QString initial;
        if (const ATransferProtocol::CLogPosPtr position = getLogPositionNoLock(QString()))
            initial = position->toString();
        if (!setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, initial, true, nullptr)
            || !setLogPosition(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, initial, true, nullptr))
            return false;

        // Rows left from an earlier run go first, in the same transaction as the insert. The other
        // way round, this call would delete the new root record as well.
        if (!CDBAPI().deleteRowsByID(QStringLiteral("tbl_file"), QStringLiteral("SpaceID"), m_SpaceID, QString()))
            return false;
        if (!record.commitDB(CDBFile::CommitInsert))
            return false;

        // For an unchanged root setSpaceRootInDB would not touch the volume information, hence the
        // separate refresh. A new root is stored before the phase changes: while the phase is
        // still P_INIT_JOIN or P_INIT_RECOVER, setSpaceRootInDB skips checkSpaceRoot.
        if (root == getSpaceRoot())
            refreshVolumeInfo();
        else if (!setSpaceRootInDB(root, false))
            return false;

        if (!setPhaseAndOptions(target, options & ~QFlags<PhaseOption>(PF_SkipLoadSnapshot), phaseChanged))
            return false;

        setSpaceRootID(record.getID());
        unsetSpaceError(Errors(E_PathNotFound | E_DiskFull), true);

        if (!transaction.commit())
            return false;
        committed = true;
    }
    if (phaseChanged) {
        if (CSpaceManager *manager = CSpaceManager::instance())
            manager->scheduleStatisticsPollerAsap();
        toggleTasks(false, false);
    }
    return true;
}

// ---- The root --------------------------------------------------------------------

bool CSpace::checkSpaceRoot(bool, bool decorate)
{
    if (!spaceInitSyncToFS()) {
        unsetSpaceError(E_PathNotFound, true);
        refreshVolumeInfo();
        return true;
    }
    if (!spaceInitRootRequired(getPhase())) {
        unsetSpaceError(E_PathNotFound, true);
        refreshVolumeInfo();
        if (decorate && getMode() != M_Archived)
            decorateSpaceFolder();
        return true;
    }
    CSettings *settings = CKernel::sSettings();
    if (isVirtualSpace() && !(settings && settings->canMountFileSystem())) {
        setSpaceError(E_PathNotFound, true);
        return false;
    }
    // The name has to match in case and the path has to be a directory: a folder found as "docs"
    // does not satisfy a root "Docs", and neither does a file of that name.
    if (CDir().exists(getSpaceRoot(), Qt::CaseSensitive) && QFileInfo(getSpaceRoot().absolutePathAndName()).isDir()) {
        // The volume is read again only when the root comes back after having been missing, for
        // example on a drive that was plugged in again; a routine check leaves it alone.
        if (hasSpaceError(E_PathNotFound)) {
            unsetSpaceError(E_PathNotFound, true);
            refreshVolumeInfo();
        }
        if (decorate)
            decorateSpaceFolder();
        return true;
    }
    setSpaceError(E_PathNotFound, true);
    return false;
}

bool CSpace::setSpaceRootInDB(const CPath &root, bool keepPrevious)
{
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (!(root == d->m_SpaceRoot)) {
            const CFSVolumeInfo volume = CFSVolumeInfo::getVolumeInfoByPath(root, false);
            CDBTransactionGuard transaction;
            if (!transaction.begin())
                return false;
            CDBAPI api;
            int rows = 0;
            // An update can succeed in SQL and still match no row. Anything but one changed row
            // counts as failure and leaves through the guard without a commit.
            if (!api.updateSpaceValueString(m_SpaceID, QStringLiteral("SpaceRoot"), root.absolutePathAndName(), &rows)
                || rows != 1)
                return false;
            // The flag decides only about the stored value; in memory the old root and its volume
            // become the previous ones in either case.
            if (keepPrevious) {
                rows = 0;
                if (!api.updateSpaceValueString(m_SpaceID, QStringLiteral("PreviousSpaceRoot"),
                        d->m_SpaceRoot.absolutePathAndName(), &rows)
                    || rows != 1)
                    return false;
            }
            if (!transaction.commit())
                return false;
            // Memory follows only after the commit, and the previous values are taken before the
            // current ones are overwritten. Going from A to B gives previous A and root B; in the
            // other order both would be B.
            d->m_PreviousSpaceRoot = d->m_SpaceRoot;
            d->m_PreviousVolumeInfo = d->m_VolumeInfo;
            d->m_SpaceRoot = root;
            d->m_VolumeInfo = QSharedPointer<const CFSVolumeInfo>::create(volume);
            emit doSpaceModified(m_SpaceID);
        }
    }
    const Phase phase = getPhase();
    if (phase != P_INIT_JOIN && phase != P_INIT_RECOVER)
        checkSpaceRoot(false, false);
    return true;
}

bool CSpace::setTransferStateInDB(bool enabled)
{
    if (getTransferEnabled(false) == enabled)
        return true;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("TransferEnabled"), enabled ? 1u : 0u))
            return false;
        d->m_TransferEnabled = enabled;
        if (enabled) {
            // Reset before the poller is scheduled below, so that the next poll does not find the
            // set time and the request mark from before transfers were switched on.
            d->m_ServerStatistics.setSetTime(0);
            d->m_ServerStatistics.setRequestedAsap(false);
        }
    }
    CTransferManager *transfers = CTransferManager::instance();
    if (enabled) {
        if (transfers)
            transfers->transferEnabled(m_SpaceID, true);
        if (CSpaceManager *manager = CSpaceManager::instance())
            manager->scheduleStatisticsPollerAsap();
    } else {
        if (transfers)
            transfers->transferEnabled(m_SpaceID, false);
        // A virtual Space without transfers has nothing behind it: it becomes
        // an ordinary folder in the Spaces folder.
        CSettings *settings = CKernel::sSettings();
        if (isVirtualSpace() && settings) {
            const CPath root = getSpaceRoot();
            const CPath target = CSpacePhaseUtils::findNonExistingPath(
                CPath(settings->getSpacesPath()).append(CPath(getSpaceName())), true);
            // Disk first: the new root is stored and the virtual flag removed only if the rename
            // worked. Otherwise the Space stays virtual at its old root, and the method still
            // returns true, because the transfer state itself has been stored.
            if (CDir().rename(root, target, false, false)) {
                setSpaceRootInDB(target, false);
                setSpaceFlags(getSpaceFlags() & ~QFlags<SpaceFlag>(SF_Virtual));
            } else {
                KM_WARNING << "Failed to rename" << root.absolutePathAndName() << "Target:" << target;
            }
        }
    }
    toggleTasks(false, false);
    emit doSpaceModified(m_SpaceID);
    return true;
}

// ---- Resets ------------------------------------------------------------------------

bool CSpace::wipeOutSpace()
{
    const Phase phase = getPhase();
    if (phase == P_WIPED_OUT)
        return true;
    // A repeated call does not wipe the rows a second time; it only invalidates the cache and
    // schedules the wipe-out again with an argument of 10000, whereas the first call asks for it
    // as soon as possible.
    if (phase == P_WIPEING_OUT) {
        if (const QSharedPointer<CSpaceFileCache> cache = getSpaceFileCache())
            cache->invalidate();
        scheduleWipeOut(10000);
        return true;
    }
    closeVersionCache();
    const bool result = CDBAPI().wipeOutSpace(m_SpaceID);
    if (result) {
        if (CTransferManager *transfers = CTransferManager::instance())
            transfers->removeTransfersBySpaceID(m_SpaceID, true);
        // Memory is reloaded from the wiped rows before the cache is invalidated and the wipe-out
        // is scheduled, so both meet the new state. If the database call fails, none of these
        // steps runs.
        reinitFromDB();
        if (const QSharedPointer<CSpaceFileCache> cache = getSpaceFileCache())
            cache->invalidate();
        scheduleWipeOutAsap();
    }
    return result;
}

bool CSpace::spaceDataDeleted(bool clearStatistics)
{
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        const QDateTime now = CClock::instance()->now().toUTC();
        const quint32 creator = d->m_SpaceCreator;
        const quint32 local = d->m_LocalUser;
        // keys() returns a list of its own, so removing users from m_Users inside the loop does
        // not disturb the iteration.
        const QList<quint32> userIDs = d->m_Users.keys();
        for (const quint32 userID : userIDs) {
            QSharedPointer<CSpaceUser> user = d->m_Users.value(userID);
            if (!user)
                continue;
            // The creator and the local user stay known, but without devices and inactive. With
            // users 1 (creator), 5 (local) and 7, the loop keeps 1 and 5 and removes 7.
            if (userID == creator || userID == local) {
                user->deleteAllDevices();
                user->setUserStatus(CSpaceUser::U_INACTIVE, now, userID == creator);
            } else {
                d->m_Users.remove(userID);
            }
        }
        d->m_DeviceMap.clear();
        if (clearStatistics)
            d->m_ServerStatistics.clear();
        d->m_ModNo = 0;
        if (m_SoftLocks)
            m_SoftLocks->reset();
        d->m_LastReadConfirmationRemoteID = 0;
        d->m_ReadConfirmationMaxAge = 0;
        d->m_ReadConfirmationStartTime = QDateTime();
        d->m_ReadConfirmationMode = 0;
    }
    signalSpaceModified();
    return true;
}

void CSpace::decorateSpaceFolder()
{
    if (!spaceInitSyncToFS())
        return;
    const Phase phase = getPhase();
    if ((phase != P_ACTIVE && phase != P_ACTIVE_IMPORT_SPACE_FROM_FS) || getMode() == M_Archived || !isEnabled()
        || (getSpaceErrors() & Errors(E_PathNotFound | E_DiskFull | E_UpgradeRequired)))
        return;
    const CPath root = getSpaceRoot();
    const bool decorated = CFolderDecoration::setDecoration(
        root, isReadOnlySpace() ? CFolderDecoration::DT_ReadOnlySpace : CFolderDecoration::DT_Space);
    if (!decorated) {
        KM_WARNING << "failed to decorate space" << root;
    }
    setIsDecorated(decorated);
}

// ---- Volume information ----------------------------------------------------------------

void CSpace::refreshVolumeInfo()
{
    if (!spaceInitSyncToFS() || getMode() == M_Archived)
        return;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    // A new object: holders of the old one keep theirs unchanged.
    CFSVolumeInfo info(*d->m_VolumeInfo);
    info.refresh();
    d->m_VolumeInfo = QSharedPointer<const CFSVolumeInfo>::create(info);
}

CFSVolumeInfo CSpace::getPreviousVolumeInfo() const
{
    // A write lock in a const getter, because the call may have to fill in the information. An
    // invalid object means that it still has to be read; if it is invalid even after that, the
    // next call tries again.
    KM_SPACE_LOCKER(locker, this, LK_Write);
    if (!d->m_PreviousVolumeInfo->isValid())
        d->m_PreviousVolumeInfo = QSharedPointer<const CFSVolumeInfo>::create(
            CFSVolumeInfo::getVolumeInfoByPath(d->m_PreviousSpaceRoot, false));
    return *d->m_PreviousVolumeInfo;
}

CFSVolumeInfo CSpace::getBackupVolumeInfo() const
{
    KM_SPACE_LOCKER(locker, this, LK_Write);
    if (!d->m_BackupVolumeInfo->isValid())
        d->m_BackupVolumeInfo = QSharedPointer<const CFSVolumeInfo>::create(
            CFSVolumeInfo::getVolumeInfoByPath(d->m_BackupSpaceRoot, false));
    return *d->m_BackupVolumeInfo;
}

// ---- Transfer folders ----------------------------------------------------------------

CPath CSpace::getTransferInPath(const QString &name) const
{
    // Asking for the path has a side effect: a missing folder is created. Without settings the
    // result is an empty path, which callers have to expect.
    CSettings *settings = sSettings();
    return settings ? spaceInitTransferPath(settings->getLocalTransferInFolder(m_SpaceID), name) : CPath();
}

CPath CSpace::getTransferOutPath(const QString &name) const
{
    CSettings *settings = sSettings();
    return settings ? spaceInitTransferPath(settings->getLocalTransferOutFolder(m_SpaceID), name) : CPath();
}
