// Moves, renames, trashing and untrashing: one operation on the entry's
// row (moveFileOrDir) with its log entry and event, and the disk side of a
// file's move (moveFileInFS). A file on disk that differs from its version
// is never overwritten by a move: that move waits.

#include "sync/FSDBOperations.h"

#include <QDate>
#include <QDir>

#include "core/Space.h"
#include "core/SpaceUser.h"
#include "db/DBFlags.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "events/EventType.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "sync/FileRecord.h"
#include "sync/OfflineArchiveManager.h"

namespace {

// Both sides of a move are built here in the same way, so the two results can be compared to tell
// whether source and target are one place.
CPath fsdbMovesDiskPath(const CSpace *space, const CDBFile &entry)
{
    CPath place = space->getSpaceRoot();
    place.append(CPath(entry.getPath()));
    place.append(CPath(entry.getName()));
    return place;
}

// Lists the parent folder, hidden and system entries included, and looks for a name that differs
// from the wanted one in case only. With "Report.txt" wanted, "report.TXT" gives true, while
// "Report.txt" itself does not count.
bool fsdbMovesCaseVariantExists(const CPath &path)
{
    const QString name = path.name();
    const QStringList names = QDir(path.parent().absolutePathAndName(false, false))
                                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &other : names) {
        if (other != name && other.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// A symbolic link to a folder does not count as a folder here, so moveFileInFS hands such a parent
// to forcePathInFS instead of renaming through the link.
bool fsdbMovesIsRealDir(const CPath &path)
{
    CFileInfo info(path, false);
    return info.exists(Qt::CaseSensitive) && info.isDir() && !info.isSymLink();
}

} // namespace

// The order of the tests decides the type. A change of the trash state wins over everything, a
// rename needs an unchanged path, and the rest is a move: A/x.txt to B/y.txt gives LT_FileMoved
// although the name changed too. The two checks at the top report but do not return, so a call in
// which nothing changed also ends as a move.
CDBLogType::LogType CFSDBOperations::logTypeForMove(const QString &sourcePath, const QString &sourceName,
    bool sourceIsDirectory, bool sourceIsTrashed, const QString &targetPath, const QString &targetName,
    bool targetIsDirectory, bool targetIsTrashed)
{
    if (sourceIsDirectory != targetIsDirectory)
        kmPrintAssert("sourceIsDirectory == targetIsDirectory", __FILE__, __LINE__, nullptr);
    if (sourceIsTrashed == targetIsTrashed && sourceName == targetName && sourcePath == targetPath) {
        kmPrintAssert("(sourceIsTrashed != targetIsTrashed) || (sourceName != targetName) || (sourcePath != targetPath)",
            __FILE__, __LINE__, nullptr);
    }
    const bool dir = targetIsDirectory;
    if (!sourceIsTrashed && targetIsTrashed)
        return dir ? CDBLogType::LT_FolderTrashed : CDBLogType::LT_FileTrashed;
    if (sourceIsTrashed && !targetIsTrashed)
        return dir ? CDBLogType::LT_FolderUntrashed : CDBLogType::LT_FileUntrashed;
    if (sourcePath == targetPath && sourceName != targetName)
        return dir ? CDBLogType::LT_FolderRenamed : CDBLogType::LT_FileRenamed;
    return dir ? CDBLogType::LT_FolderMoved : CDBLogType::LT_FileMoved;
}

CDBLogType::LogType CFSDBOperations::logTypeForMove(const CDBFile &source, const CDBFile &target)
{
    return logTypeForMove(source.getPath(), source.getName(), source.isDirectory(), source.isTrashed(),
        target.getPath(), target.getName(), target.isDirectory(), target.isTrashed());
}

// Writes the row, the log entry, the outgoing event and the conflict check of the target in one
// transaction, and only then sends signals and tidies up the old place. With local set, the change
// was made here and a new event is built for it; otherwise m_Event is the change being carried
// out. On success target holds the committed row.
bool CFSDBOperations::moveFileOrDir(CDBFile &source, CDBFile &target, const QString &delPath,
    unsigned deleteDepth, bool deleteInTrash, bool local)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (source.isDirectory() != target.isDirectory()) {
        kmPrintAssert("source.isDirectory() == target.isDirectory()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const quint32 spaceID = m_Space->getSpaceID();
    const QString oldName = source.getName();
    const bool isFile = !source.isDirectory();
    // Taken from the source before anything is written, because the moved row below no longer
    // carries the trashed state this depends on.
    const bool pastRetention = isFile && source.isTrashed() && m_Space->isDataRetentionEnabled()
        && m_Space->hasExceededDataRetentionPeriod(source);

    // Each early return between here and commit() leaves the transaction uncommitted, so a failed
    // log entry or event does not leave a moved row behind.
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        KM_FSDB_RETURN(Error);

    if (isFile) {
        // Starts from the source row and takes just path, name and flags from target, so the ID
        // and the remaining fields stay those of the file being moved.
        CDBFile moved = source;
        moved.setPath(target.getPath());
        moved.setName(target.getName());
        moved.setFlags(target.getFlags());
        // A file restored after its retention period ran out is dated anew, to the current local
        // month and year. Restored in March, it gets month 3 whatever month it had before.
        if (!target.isTrashed() && pastRetention) {
            const QDate today = CClock::instance()->now().toLocalTime().date();
            moved.setDocumentMonth(unsigned(today.month()));
            moved.setDocumentYear(unsigned(today.year()));
        }
        // The trash time and the trasher come from target, which the caller must have filled in.
        // For an event being processed the two disk fields keep the source's values.
        if (target.isTrashed()) {
            moved.setTrashTimeDouble(target.getTrashTimeDouble());
            moved.setTrasherID(target.getTrasherID());
            if (local) {
                // The file has left the disk.
                moved.setCurrentVersionIDInFS(0);
                moved.setFSID(0);
            }
        } else {
            // Out of the trash nobody has trashed it.
            moved.setTrashTime(QDateTime());
            moved.setTrasherID(0);
        }
        if (!moved.commitDB(CDBFile::CommitAuto))
            KM_FSDB_RETURN(Error);
        // Hands the committed row back, so the log entry, the signals and the caller all work with
        // the real ID and fields.
        target = moved;
    } else if (!createOrUpdateOrReuseDirectory(target, local, nullptr)) {
        return false;
    }

    CEvent event = local ? makeMoveFileOrDirEvent(source, target, delPath, deleteDepth, m_Space,
                               getEventGroupGlobalID())
                         : m_Event;
    // Also ends a call without the local flag while no valid event is being processed.
    if (!event.isValid()) {
        kmPrintAssert("ev.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The log names the member whose device made the change, looked up through the event, which
    // need not be the member on this device.
    CMember member;
    if (!m_Space->getMemberByGlobalDeviceID(QString::fromLatin1(event.getUserGlobalID()), member)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }

    // An entry that stems from the Space's log is marked as synchronized at once; one made here
    // starts without that flag.
    const bool fromLog = event.m_Header.isLogEvent();
    const bool guiOrApi = event.m_Header.isGuiOrApiEvent();
    CDBLog entry;
    bool queue = false;
    bool pathStateStep = false;
    if (!local && event.m_Header.isOwnReadBackEvent(spaceID)) {
        // Written when the change was made here.
        bool ok = false;
        // The change was logged when it was made, so that entry is looked up and no second one is
        // inserted. If it is not found, an empty entry takes its place and the move goes on.
        entry = CDBLog::getEntryByID(event.m_Header.getLogID(), true, &ok);
        if (!ok)
            entry = CDBLog();
        pathStateStep = true;
    } else {
        entry.setSpaceID(spaceID);
        entry.setUserID(member.m_UserID);
        entry.setDeviceID(member.m_DeviceID);
        entry.setAddressID(member.m_AddressID);
        // Derived from the untouched source and the committed target, so it describes the step the
        // row really took.
        entry.setType(logTypeForMove(source, target));
        entry.setFlags(fromLog ? QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_Synchronized)
                               : QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_None));
        entry.setTimestamp(event.m_Header.getEventTimeStamp());
        entry.addMeta(CDBLogMetaType::LMT_FileID, target.getID());
        entry.setDetailString(0, source.getPath());
        entry.setDetailString(1, source.getName());
        entry.setDetailString(2, target.getPath());
        entry.setDetailString(3, target.getName());
        // Must come before setLogID below, since the event carries the ID of this entry.
        if (!entry.insert()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (!local && !guiOrApi) {
            pathStateStep = true;
        } else {
            event.m_Header.setLogID(entry.getID());
            if (local)
                queue = true;
            else
                pathStateStep = true;
        }
    }
    if (pathStateStep) {
        // Only for events being processed (never with the local flag).
        if (source.testFlag(CDBFileFlag::InvalidPathName) != target.testFlag(CDBFileFlag::InvalidPathName)) {
            CDBLog pathState;
            pathState.setSpaceID(spaceID);
            pathState.setUserID(member.m_UserID);
            pathState.setDeviceID(member.m_DeviceID);
            pathState.setAddressID(member.m_AddressID);
            pathState.setType(target.testFlag(CDBFileFlag::InvalidPathName) ? CDBLogType::LT_FilePathInvalid
                                                                             : CDBLogType::LT_FilePathInvalidResolved);
            pathState.setFlags(fromLog ? QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_Synchronized)
                                       : QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_None));
            pathState.setTimestamp(event.m_Header.getEventTimeStamp());
            pathState.setParentLogID(entry.getID());
            pathState.addMeta(CDBLogMetaType::LMT_FileID, target.getID());
            pathState.setDetailString(0, target.getPath());
            pathState.setDetailString(1, target.getName());
            if (!pathState.insert()) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
        }
        // A change from the GUI or the API is passed on only if its event type is global; other
        // processed events are not queued again.
        queue = guiOrApi && CEventType::isGlobalEventType(event.getEventType());
    }
    // Queued before the commit and after the log ID was set, so the event goes out with its log
    // entry.
    if (queue && !insertEventOut(event))
        return false;
    // Looks at the new place, where the moved entry may now collide with a name equal but for
    // case. It can change target's flags, so it has to run before target is signalled below.
    // Trashed entries take no part in name conflicts.
    if (!target.isTrashed() && !checkAndHandleNameConflict(target, entry))
        return false;
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);

    // Signalled after the commit, so a listener that asks the database finds the new place.
    signalPathChanged(source, Invalidate);
    signalPathChanged(target, Store);
    signalTrashContentChanged(source, target);

    if (isFile) {
        // Offline copies are handled by file ID and name, so a move to another folder under the
        // same name needs nothing here. The row is already committed at this point, and a failure
        // ends in Error without undoing it.
        if (oldName != target.getName()) {
            COfflineArchiveManager *offline = COfflineArchiveManager::instance();
            if (offline && !offline->moveOfflineArchived(target.getID(), oldName, target.getName()))
                KM_FSDB_RETURN(Error);
        }
        if (!local && target.isTrashed())
            m_Space->deleteFileLock(target.getGlobalID(), QByteArray());
    }
    if (!deletePath(CPath(delPath), deleteDepth, deleteInTrash))
        return false;
    // Looks at the old place, where the departure may have ended a conflict. If "a.txt" and
    // "A.txt" shared a folder and one moved away, a single entry is found, its conflict flag is
    // cleared and it may become real on disk again.
    if (!source.isTrashed() && !checkAndHandleNameConflict(source, entry))
        return false;
    signalPathChanged(source, Invalidate);
    KM_FSDB_RETURN(Success);
}

// Compares both places on disk with the database before touching anything. A folder where a file
// belongs, or a missing source the row claims to have, triggers a scan; an equal file at the
// target makes the source copy superfluous; a different one delays the move. Only a free target
// and a present source lead to the rename.
bool CFSDBOperations::moveFileInFS(CDBFile &source, CDBFile &target)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // Both rows must describe the same untrashed, visible, non-virtual file, because only such a
    // file has a place of its own on disk. The first check that fails is reported with its text
    // and ends the move.
    const struct
    {
        bool holds;
        const char *text;
    } checks[] = {
        {source.isValid(true), "source.isValid()"},
        {source.getID() == target.getID(), "(source.getID() == target.getID())"},
        {!source.isDirectory(), "!source.isDirectory()"},
        {source.testFlag(CDBFileFlag::Visible), "source.isVisible()"},
        {!source.testFlag(CDBFileFlag::Virtual), "!source.isVirtual()"},
        {!source.isTrashed(), "!source.isTrashed()"},
        {target.isValid(true), "target.isValid()"},
        {target.getID() == source.getID(), "(target.getID() == source.getID())"},
        {!target.isDirectory(), "!target.isDirectory()"},
        {target.testFlag(CDBFileFlag::Visible), "target.isVisible()"},
        {!target.testFlag(CDBFileFlag::Virtual), "!target.isVirtual()"},
        {!target.isTrashed(), "!target.isTrashed()"},
    };
    for (const auto &check : checks) {
        if (!check.holds) {
            kmPrintAssert(check.text, __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
    }
    // A target the disk cannot hold ends in Skip and not in Error, and the source copy stays where
    // it is.
    if (isPathTooLong(target.getPath(), target.getName(), target.isDirectory())) {
        kmPrintAssert("!isPathTooLong(target.getPath(), target.getName(), target.isDirectory())", __FILE__,
            __LINE__, nullptr);
        KM_FSDB_RETURN(Skip);
    }
    if (isPathOrFileNameInvalid(target.getPath(), target.getName())) {
        kmPrintAssert("!isPathOrFileNameInvalid(target.getPath(), target.getName())", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Skip);
    }
    bool ok = false;
    // The version the row says is on disk is the one to compare and, if need be, delete; the
    // newest version serves only when the row names none.
    CDBVersion dbVersion = source.getCurrentVersionIDInFS() != 0
        ? CDBVersion::getEntryByID(source.getCurrentVersionIDInFS(), &ok)
        : CDBVersion::getNewestVersion(source.getID(), &ok);
    if (!ok || !dbVersion.isValid(true)) {
        kmPrintAssert("ok && dbVersion.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }

    const CPath root = m_Space->getSpaceRoot();
    const CPath sourcePath = fsdbMovesDiskPath(m_Space, source);
    const CPath targetPath = fsdbMovesDiskPath(m_Space, target);
    CFileInfo sourceInfo(sourcePath, false);
    CFileInfo targetInfo(targetPath, false);
    // The case must match exactly, so a name differing in case only is not taken for the target
    // here; the variant test further down deals with it.
    const bool sourceThere = sourceInfo.exists(Qt::CaseSensitive);
    const bool targetThere = targetInfo.exists(Qt::CaseSensitive);

    if (targetThere) {
        if (targetInfo.isDir()) {
            if (!setRescanErrorAndTriggerScan(targetPath, CRescanErrorInfo::NotAFile))
                return false;
            KM_FSDB_RETURN(Rescan);
        }
        const CFileRecord onDisk(targetInfo, root, m_Space->getVolumeInfo().data());
        // The row's record at the target's place: the place is compared
        // from the disk record, the rest from the row and its version.
        CDBFile atTarget = source;
        atTarget.setPath(target.getPath());
        atTarget.setName(target.getName());
        const CFileRecord inDB = CFileRecord::fromDB(atTarget, dbVersion, m_Space->getVolumeInfo().data());
        const bool hash = CKernel::sSettings() && CKernel::sSettings()->getSettingAsBool(CSetting::HASH_COMPARE_FILES);
        // A comparison that could not be made ends in Error, while a real difference ends in
        // Delay, so ok has to be looked at before the result. Hashes are compared only if the
        // settings are available and ask for it.
        const bool equal = CFileRecord::isEqual(onDisk, inDB, hash, &ok);
        if (!ok)
            KM_FSDB_RETURN(Error);
        if (!equal)
            KM_FSDB_RETURN(Delay);
        // The move is already complete on disk. The test for equal paths must precede the deletion
        // below, which would otherwise remove the very file just confirmed at the target.
        if (!sourceThere || sourcePath == targetPath)
            KM_FSDB_RETURN(Skip);
        if (sourceInfo.isDir()) {
            if (!setRescanErrorAndTriggerScan(sourcePath, CRescanErrorInfo::NotAFile))
                return false;
            KM_FSDB_RETURN(Rescan);
        }
        // Already there: the source copy goes instead.
        return deleteFileVersionInFS(source, dbVersion);
    }
    if (fsdbMovesCaseVariantExists(targetPath)) {
        if (source.getCurrentVersionIDInFS() != 0 && !purgeFile(source))
            return false;
        // Zero in both fields marks a file without a copy on disk. They are set in the caller's
        // object only; nothing is committed here.
        target.setCurrentVersionIDInFS(0);
        target.setFSID(0);
        KM_FSDB_RETURN(Success);
    }
    if (!sourceThere) {
        // If neither row claims a copy on disk, there is nothing to move. Otherwise the database
        // expects a file the disk lacks, and a scan has to settle it.
        if (source.getCurrentVersionIDInFS() == 0 && target.getCurrentVersionIDInFS() == 0)
            KM_FSDB_RETURN(Skip);
        if (!setRescanErrorAndTriggerScan(sourcePath, CRescanErrorInfo::FileDoesNotExist))
            return false;
        KM_FSDB_RETURN(Rescan);
    }
    if (sourceInfo.isDir()) {
        if (!setRescanErrorAndTriggerScan(sourcePath, CRescanErrorInfo::NotAFile))
            return false;
        KM_FSDB_RETURN(Rescan);
    }

    // The rename.
    if (!fsdbMovesIsRealDir(targetPath.parent()) && !forcePathInFS(target))
        return false;
    // A file system lock held on the file is given up for the rename and taken again afterwards:
    // at the new place on success, at the old one on failure. A file that was not locked this way
    // is left without a lock.
    bool fsLocked = false;
    const bool released = m_Space->isFileLocked(source.getGlobalID(), &fsLocked) && fsLocked;
    if (released)
        m_Space->releaseFsLock(source.getGlobalID());
    CFile file(sourcePath);
    if (!file.rename(targetPath, true)) {
        if (released)
            m_Space->aquireFsLock(source.getGlobalID(), sourcePath);
        KM_FSDB_RETURN(Delay);
    }
    // Set right after the rename, since the disk has changed whatever becomes of the steps below.
    m_FileSystemChanged = true;
    CFile moved(targetPath);
    // The file is already in its new place, so a failure here is only logged and the move still
    // counts as done.
    if (!setPermissionsAndAttributes(moved, target)) {
        KM_WARNING << "failed to correct timestamps and/or attributes/permissions" << targetPath;
    }
    if (released)
        m_Space->aquireFsLock(target.getGlobalID(), targetPath);
    KM_FSDB_RETURN(Success);
}
