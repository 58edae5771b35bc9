/*
 * Does the work on disk behind the Space phases: it creates and decorates folders, finds free
 * names, moves folders to a backup and removes folders and caches. A backup runs from
 * backupSpaceInFS through moveToBackup to one of the two rename functions, and only then are the
 * new roots written to the database. Removals go through the archive manager, some with a count of
 * failed attempts kept by the Space. Where syncing to the file system is not supported, the
 * functions that create, back up or delete Space folders report success without doing anything.
 * Tests can swap the folder probe and the disconnect step through two process-wide pointers.
 */
#include "core/SpacePhaseUtils.h"

#include <atomic>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "core/Space.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "fs/Dir.h"
#include "fs/FSVolumeInfo.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "sync/ArchiveManager.h"
#include "sync/Snapshot.h"
#include "system/FolderDecoration.h"

namespace {
// Null means the real behaviour, here and for the probe below.
std::atomic<CSpacePhaseUtils::DisconnectFunction> g_SpacePhaseUtilsDisconnect {nullptr};
// Only the pointer is kept, so a probe set by a test must live until it is replaced or reset.
std::atomic<const CSpaceFolderProbe *> g_SpacePhaseUtilsProbe {nullptr};

// The real probe is a function-local static: it is built on first use, which C++ makes
// thread-safe, and serves whenever no test probe is set.
const CSpaceFolderProbe &spacePhaseUtilsProbe()
{
    static const CSpaceFolderProbe real;
    const CSpaceFolderProbe *probe = g_SpacePhaseUtilsProbe.load();
    return probe ? *probe : real;
}

bool spacePhaseUtilsSyncToFS()
{
    CSettings *settings = CKernel::sSettings();
    return settings && settings->isSyncToFileSystemSupported();
}

// Empty when there are no settings.
CPath spacePhaseUtilsSpacesFolder()
{
    CSettings *settings = CKernel::sSettings();
    return settings ? settings->getSpacesPath() : CPath();
}

// Anything at the path, a dangling link included.
bool spacePhaseUtilsEntryExists(const CPath &path)
{
    // QFileInfo::exists follows a link and is false when its target is gone, so the link itself
    // has to be asked for separately. Without that, a dangling link would pass for a free name.
    const QFileInfo info(path.absolutePathAndName());
    return info.exists() || info.isSymLink();
}

// The last component of a path; the root text for a path without one.
QString spacePhaseUtilsLastName(const CPath &path)
{
    const QString name = path.name();
    return name.isEmpty() ? path.root() : name;
}

// Swaps the last component: /home/a/Plans with "Plans_backup" becomes /home/a/Plans_backup. A bare
// root has no component to swap, so the name is appended to it.
CPath spacePhaseUtilsWithLast(const CPath &path, const QString &name)
{
    CPath result = path;
    if (result.name().isEmpty())
        return CPath(path.root()).append(CPath(name));
    result.setLast(name);
    return result;
}

QString spacePhaseUtilsTr(const char *text)
{
    // The third argument is Qt's disambiguation: together with the context and the text it selects
    // the translation, so changing it loses the existing translations.
    return QCoreApplication::translate("CSpacePhaseUtils", text, "SPACEFOLDER");
}
} // namespace

// ---- The probe ------------------------------------------------------------------

bool CSpaceFolderProbe::exists(const CPath &path) const
{
    return spacePhaseUtilsEntryExists(path);
}

bool CSpaceFolderProbe::existsCaseSensitive(const CPath &path) const
{
    // On a volume that ignores letter case, exists() finds "plans" when asked for "Plans" and this
    // one does not. findNonExistingPath relies on that difference.
    return CDir().exists(path, Qt::CaseSensitive);
}

bool CSpaceFolderProbe::isEmptyFolder(const CPath &path) const
{
    // A link to an empty folder does not count, because removing it would take away the link.
    // Hidden and system entries do count, so a folder holding just a hidden file is not empty.
    const QFileInfo info(path.absolutePathAndName());
    if (!info.isDir() || info.isSymLink())
        return false;
    return !CDir(path).contains(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, false);
}

bool CSpaceFolderProbe::removeEmptyFolder(const CPath &path) const
{
    return CDir().rmdir(path, false, false);
}

// ---- Parent and Space folders ------------------------------------------------------

bool CSpacePhaseUtils::createSpaceParentFolder(const CPath &path)
{
    // An empty path stands for the configured Spaces folder. The call can be repeated: an existing
    // folder is only decorated again.
    if (!spacePhaseUtilsSyncToFS())
        return true;
    const CPath folder = path.isEmpty() ? spacePhaseUtilsSpacesFolder() : path;
    CDir dir;
    if (!CDir(folder).exists() && !dir.mkpath(folder)) {
        KM_CRITICAL << "failed to to create space parent" << dir.getLastErrorString() << "Folder:" << folder;
        return false;
    }
    // A missing decoration is only logged here, as the parent folder works without it;
    // createSpaceFolder treats the same failure as an error.
    if (!CFolderDecoration::setDecoration(folder, CFolderDecoration::DT_SpacesFolder)) {
        KM_CRITICAL << "failed to decorate space parent" << folder;
    }
    updateFavoritesShortcut(folder);
    return true;
}

// A Space in archived mode gets no folder, so there is nothing to create.
bool CSpacePhaseUtils::createSpaceFolder(const CPath &path, CSpace::Phase phase, CSpace::Mode mode)
{
    if (!spacePhaseUtilsSyncToFS() || mode == CSpace::M_Archived)
        return true;
    // A Space imported from the file system brings its folder along.
    if (phase != CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS && !CDir(path).exists()) {
        CDir dir;
        if (!dir.mkpath(path)) {
            KM_CRITICAL << "failed to create space folder" << dir.getLastErrorString() << "Path:" << path;
            return false;
        }
    }
    // On failure the new folder stays. A repeated call finds it, skips mkpath and tries only the
    // decoration again.
    if (!CFolderDecoration::setDecoration(path, CFolderDecoration::DT_Space)) {
        KM_CRITICAL << "failed to decorate space" << path;
        return false;
    }
    return true;
}

// ---- Free names -------------------------------------------------------------------

CPath CSpacePhaseUtils::makeDirectoryUnique(const CPath &target, QString suffix)
{
    // The suffix is added even when the target itself is free. For "Plans" and "backup" the names
    // tried are Plans_backup, Plans_backup_2, Plans_backup_3 and so on.
    const CSpaceFolderProbe &probe = spacePhaseUtilsProbe();
    const QString last = spacePhaseUtilsLastName(target);
    CPath candidate = spacePhaseUtilsWithLast(target, QStringLiteral("%1_%2").arg(last, suffix));
    for (int counter = 2; probe.exists(candidate); ++counter)
        candidate = spacePhaseUtilsWithLast(target, QStringLiteral("%1_%2_%3").arg(last, suffix).arg(counter));
    return candidate;
}

// Unlike makeDirectoryUnique it tries the wanted path itself first, then Plans_2, Plans_3 and so
// on. Each name is built from the original path, so the numbers do not pile up as in Plans_2_3.
CPath CSpacePhaseUtils::findNonExistingPath(const CPath &path, bool removeEmptyDir)
{
    const CSpaceFolderProbe &probe = spacePhaseUtilsProbe();
    const QString last = spacePhaseUtilsLastName(path);
    CPath candidate = path;
    for (int counter = 2;; ++counter) {
        if (!probe.exists(candidate))
            return candidate;
        // On a volume that ignores letter case an empty folder named only
        // differently in case blocks the wanted name; it holds nothing, so it
        // may go.
        if (removeEmptyDir && !probe.existsCaseSensitive(candidate) && candidate.hasParent()
            && probe.existsCaseSensitive(candidate.parent()) && probe.isEmptyFolder(candidate)
            && probe.removeEmptyFolder(candidate))
            return candidate;
        // Reached when the name is taken by something that must stay, or when the empty folder
        // could not be removed.
        candidate = spacePhaseUtilsWithLast(path, QStringLiteral("%1_%2").arg(last).arg(counter));
    }
}

// ---- Backups ----------------------------------------------------------------------

bool CSpacePhaseUtils::renameFolderToBackup(const CPath &source, const CPath &target, CPath &backupPath)
{
    // backupPath is written only after a successful move. A source that is not a folder counts as
    // done and leaves backupPath as the caller passed it.
    KM_INFO << "making a backup of" << source;
    const QFileInfo info(source.absolutePathAndName());
    if (!info.isDir())
        return true;
    // The name comes from the target, not from the source, so the backup lies beside the target
    // even when the source is elsewhere.
    const CPath candidate = makeDirectoryUnique(target, QStringLiteral("backup"));
    // A plain rename works only within one volume. Equal serial numbers choose it; otherwise the
    // content has to be moved piece by piece to the other volume.
    const quint32 sourceSerial = CFSVolumeInfo::getVolumeInfoByPath(source, false).serialNumber();
    const quint32 candidateSerial = CFSVolumeInfo::getVolumeInfoByPath(candidate, false).serialNumber();
    if (sourceSerial == candidateSerial) {
        if (!CDir().rename(source, candidate, false, false)) {
            KM_WARNING << "Failed to rename" << source.absolutePathAndName() << "Target:" << candidate;
            return false;
        }
    } else if (!CDir::moveRecursive(source, candidate)) {
        KM_WARNING << "Failed to move recursively" << source.absolutePathAndName() << "Target:" << candidate;
        return false;
    }
    backupPath = candidate;
    return true;
}

// Numbering starts at 2, the original being the first: notes.txt becomes notes_copy_2.txt, or
// notes_copy_3.txt if that is taken. The number goes before the suffix so that the file type stays
// recognisable.
bool CSpacePhaseUtils::renameFileToBackup(const CPath &path, CPath &backupPath)
{
    const QFileInfo info(path.absolutePathAndName());
    // Nothing at the path means nothing to save, which is a success without a backup path.
    if (!info.exists() && !info.isSymLink())
        return true;
    const CSpaceFolderProbe &probe = spacePhaseUtilsProbe();
    const QString base = path.baseName();
    const QString suffix = path.completeSuffix();
    CPath candidate;
    for (int counter = 2;; ++counter) {
        QString name = QStringLiteral("%1_copy_%2").arg(base).arg(counter);
        if (!suffix.isEmpty())
            name += QLatin1Char('.') + suffix;
        candidate = spacePhaseUtilsWithLast(path, name);
        if (!probe.exists(candidate))
            break;
    }
    if (!CFile::rename(path, candidate))
        return false;
    backupPath = candidate;
    return true;
}

// A remembered previous root takes precedence as the source, while the target follows the current
// root. With /old/Plans as previous and /new/Plans as current root, the folder ends up as
// /new/Plans_backup. A virtual Space uses its name below the Spaces folder as the target instead.
bool CSpacePhaseUtils::moveToBackup(QSharedPointer<CSpace> space, CPath &backupPath)
{
    KM_ASSERT_RETURN(space, false);
    const CPath previous = space->getPreviousSpaceRoot();
    const CPath source = previous.isEmpty() ? space->getSpaceRoot() : previous;
    const CPath target = space->isVirtualSpace()
        ? CPath(spacePhaseUtilsSpacesFolder()).append(CPath(space->getSpaceName()))
        : space->getSpaceRoot();
    const QFileInfo info(source.absolutePathAndName());
    if (!info.exists() && !info.isSymLink())
        return true;
    // A link is renamed as an entry of its own, even if it points to a folder, so the content
    // behind it stays where it is.
    if (!info.isDir() || info.isSymLink())
        return renameFileToBackup(source, backupPath);
    // Must come before the move, as the decoration and the link belong to the old path.
    disconnectSpaceFolder(source);
    return renameFolderToBackup(source, target, backupPath);
}

// Moves the folder first and records the result afterwards, so the write lock and the transaction
// are held just for the short database part and not during a long move.
bool CSpacePhaseUtils::backupSpaceInFS(QSharedPointer<CSpace> space)
{
    KM_ASSERT_RETURN(space, false);
    if (!spacePhaseUtilsSyncToFS())
        return true;
    CPath backup;
    if (!moveToBackup(space, backup)) {
        // Leaves a local log entry telling the user to close open files, which may be holding the
        // folder. The false returned at the end makes the task try again.
        CDBLog entry;
        entry.setType(CDBLogType::LT_TemporaryError);
        entry.setFlags(CDBLogFlags::LF_Local);
        entry.setSpaceID(space->getSpaceID());
        entry.setTimestamp(CClock::instance()->now().toUTC());
        CMember member;
        // A missing member is only reported: the entry is still written, with the IDs of a default
        // CMember.
        if (!space->getLocalMember(member))
            kmPrintAssert("space->getLocalMember(member)", __FILE__, __LINE__, nullptr);
        entry.setUserID(member.m_UserID);
        entry.setDeviceID(member.m_DeviceID);
        entry.setAddressID(member.m_AddressID);
        entry.setDetailString(0, spacePhaseUtilsTr("Failed to rename Space folder."));
        entry.setDetailString(1, spacePhaseUtilsTr("Please close all open files and folders."));
        if (!entry.insert())
            kmPrintAssert("entry.insert()", __FILE__, __LINE__, "LT_TemporaryError");
        return false;
    }
    KM_SPACE_LOCKER(locker, space.data(), CSpace::LK_DatabaseWrite);
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    // A backup root that is already recorded is kept, so a later backup does not replace it.
    if (space->getBackupSpaceRoot().isEmpty() && !space->setBackupSpaceRootInDB(backup))
        return false;
    // Cleared in the same transaction, because a previous root left behind would be taken as the
    // source again by the next backup or delete.
    if (!space->setPreviousSpaceRootInDB(CPath()))
        return false;
    return transaction.commit();
}

// ---- Removal ----------------------------------------------------------------------

bool CSpacePhaseUtils::deleteSpaceInFS(QSharedPointer<CSpace> space, bool keepBackupRoot)
{
    // Works on the previous root if one is remembered, else on the current one. The database is
    // changed only after the folder is gone, so a failed removal leaves both roots for the next
    // try.
    KM_ASSERT_RETURN(space, false);
    if (!spacePhaseUtilsSyncToFS())
        return true;
    const CPath previous = space->getPreviousSpaceRoot();
    const CPath folder = previous.isEmpty() ? space->getSpaceRoot() : previous;
    CSpace::DeleteState state = space->getDeleteState();
    CArchiveManager *archive = CKernel::sArchiveManager();
    // The count of earlier failures goes along with the request and is raised on failure, so the
    // archive manager sees 0 at first, then 1, then 2.
    if (!archive || !archive->getRidOfDirectory(folder, state.SpaceFolderAttempts, true)) {
        space->incrementDeleteAttempts(CSpace::DA_SpaceFolder);
        return false;
    }
    KM_SPACE_LOCKER(locker, space.data(), CSpace::LK_DatabaseWrite);
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    KM_INFO << "delete Space in FS" << space->getSpaceRoot();
    // keepBackupRoot leaves the recorded backup untouched for a Space that still needs it; the
    // previous root is cleared in either case.
    if (!keepBackupRoot && !space->setBackupSpaceRootInDB(CPath()))
        return false;
    if (!space->setPreviousSpaceRootInDB(CPath()))
        return false;
    return transaction.commit();
}

// Both folders are tried in each call and have separate attempt counters, so trouble with the
// incoming folder neither skips the outgoing one nor raises its count.
bool CSpacePhaseUtils::deleteTransferFolders(QSharedPointer<CSpace> space)
{
    KM_ASSERT_RETURN(space, false);
    CSettings *settings = CKernel::sSettings();
    CArchiveManager *archive = CKernel::sArchiveManager();
    // Reported as a failure, so that the Space is not dropped while its transfer folders may still
    // exist.
    if (!settings || !archive)
        return false;
    const quint32 spaceID = space->getSpaceID();
    const CSpace::DeleteState state = space->getDeleteState();
    bool result = true;
    if (!archive->getRidOfDirectory(settings->getLocalTransferInFolder(spaceID), state.TransferInAttempts, true)) {
        space->incrementDeleteAttempts(CSpace::DA_TransferIn);
        result = false;
    }
    if (!archive->getRidOfDirectory(settings->getLocalTransferOutFolder(spaceID), state.TransferOutAttempts, true)) {
        space->incrementDeleteAttempts(CSpace::DA_TransferOut);
        result = false;
    }
    return result;
}

// The snapshot folder is found by the global Space ID, unlike the transfer folders, which go by
// the local one.
bool CSpacePhaseUtils::deleteSnapshotFolder(QSharedPointer<CSpace> space)
{
    KM_ASSERT_RETURN(space, false);
    return CSnapshot::cleanupSnapshotDir(space->getGlobalSpaceID(), true);
}

// Without an archive manager this is false, as in the two functions below, which makes
// performSpaceDelete keep the Space and try again.
bool CSpacePhaseUtils::deleteCache(QSharedPointer<CSpace> space)
{
    KM_ASSERT_RETURN(space, false);
    CArchiveManager *archive = CKernel::sArchiveManager();
    return archive && archive->deleteSpaceCache(space.data());
}

bool CSpacePhaseUtils::deleteOfflineCache(QSharedPointer<CSpace> space)
{
    KM_ASSERT_RETURN(space, false);
    CArchiveManager *archive = CKernel::sArchiveManager();
    return archive && archive->deleteSpaceOfflineArchive(space.data());
}

// The counterpart of the two deletions above: performSpaceDelete calls it when the cache is to be
// kept.
bool CSpacePhaseUtils::updateCacheForRestore(QSharedPointer<CSpace> space)
{
    KM_ASSERT_RETURN(space, false);
    CArchiveManager *archive = CKernel::sArchiveManager();
    return archive && archive->updateCacheForRestore(space.data());
}

// ---- The desktop ------------------------------------------------------------------

bool CSpacePhaseUtils::disconnectSpaceFolder(const CPath &folder)
{
    // A test function replaces the whole step and is asked before the settings, so it runs even
    // where syncing to the file system is not supported.
    if (const DisconnectFunction function = g_SpacePhaseUtilsDisconnect.load())
        return function(folder);
    if (!spacePhaseUtilsSyncToFS())
        return true;
    resetFolderDecoration(folder);
    const CPath spaces = spacePhaseUtilsSpacesFolder();
    // A folder outside the Spaces folder may have a link inside it under the same name: for
    // /data/Plans and /home/a/Spaces that is /home/a/Spaces/Plans. A folder already inside has no
    // such link. The result is ignored, since a missing link is no error.
    if (!folder.isSubPath(spaces) && QFileInfo(folder.absolutePathAndName()).isDir())
        deleteShellLink(CPath(spaces).append(CPath(folder.name())));
    return true;
}

// Failure is only logged, as a leftover decoration must not stop a Space from being moved or
// deleted.
void CSpacePhaseUtils::resetFolderDecoration(const CPath &folder)
{
    if (!CFolderDecoration::resetDecoration(folder)) {
        KM_WARNING << "Cannot remove folder decoration" << folder;
    }
}

// False also when there is no link at the path, so the result tells whether a link was removed and
// not whether something went wrong.
bool CSpacePhaseUtils::deleteShellLink(const CPath &path)
{
    // Only a link: a real folder of that name is the user's.
    if (!QFileInfo(path.absolutePathAndName()).isSymLink())
        return false;
    CArchiveManager *archive = CKernel::sArchiveManager();
    return archive && archive->getRidOfFile(path);
}

// Makes no shortcut here: when the setting is on and the application is not portable, it only
// writes a trace line.
void CSpacePhaseUtils::updateFavoritesShortcut(const CPath &folder)
{
    CSettings *settings = CKernel::sSettings();
    if (!settings || settings->runsAsPortableApp()
        || !settings->getSettingAsBool(CSetting::ENABLE_CREATE_FAVORITE_LINK_TO_SPACES))
        return;
    KM_TRACE << "No favourites shortcut on this platform." << folder;
}

// ---- Test seams -------------------------------------------------------------------

void CSpacePhaseUtils::setDisconnectSpaceFolderForTesting(DisconnectFunction function)
{
    // Null brings back the real disconnect step.
    g_SpacePhaseUtilsDisconnect.store(function);
}

// Null brings back the real probe. The name searches fetch the probe once at their start, so a
// swap takes effect with the next search.
void CSpacePhaseUtils::setFolderProbeForTesting(const CSpaceFolderProbe *probe)
{
    g_SpacePhaseUtilsProbe.store(probe);
}

// The phases are listed one by one and the rest give false, so a new phase counts as holding no
// folder until it is added here. Similar names can differ: P_UNPURGING_SPACE_IN_FS is in the list,
// P_UNPURGE_SPACE_IN_FS is not.
bool CSpacePhaseUtils::isFolderHoldingPhase(CSpace::Phase phase)
{
    switch (phase) {
    case CSpace::P_INIT_JOIN:
    case CSpace::P_INIT_RECOVER:
    case CSpace::P_JOINING:
    case CSpace::P_RECOVERING:
    case CSpace::P_ACTIVE:
    case CSpace::P_RECOVER_DELINFS:
    case CSpace::P_RECOVER_BACKUPFS:
    case CSpace::P_USER_LEAVING_ARC:
    case CSpace::P_USER_LEAVING_ARC_DELINFS:
    case CSpace::P_USER_LEFT_ARCHIVE:
    case CSpace::P_USER_LEFT_ARCHIVE_DELINFS:
    case CSpace::P_USER_LEAVING_DEL:
    case CSpace::P_USER_LEAVING_DEL_DELINFS:
    case CSpace::P_USER_LEFT_DELETE:
    case CSpace::P_USER_LEFT_DELETE_DELINFS:
    case CSpace::P_ARCHIVED:
    case CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS:
    case CSpace::P_UNPURGING_SPACE_IN_FS:
    case CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS:
    case CSpace::P_UNPURGING_SPACE_FROM_BACKUP:
    case CSpace::P_JOINING_FROM_SNAPSHOT:
    case CSpace::P_RECOVERING_FROM_SNAPSHOT:
    case CSpace::P_PIT_RECOVERED:
    case CSpace::P_CLEANUP_BLOBS:
        return true;
    default:
        return false;
    }
}
