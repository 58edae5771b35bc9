#include "sync/Synchronizer.h"

#include "core/Space.h"
#include "core/SpaceUser.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "db/DBVersion.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

// The tree of a Space changes through four events: a folder is created, a
// file or folder is moved (renamed, trashed, taken out of the trash), and a
// trashed folder is deleted for good. The entries inside a moved folder
// travel as events of their own, so a folder move only makes the target
// folder and removes the emptied source.
//
//   ET_CreateDirectory --> folder row (+ entry) --> [GUI/API: event out]
//   ET_MoveFile        --> own read-back superseded by a later own move: skipped
//                          trash side: folder copy dropped, row moved
//                          visible tree: copy moved on disk (or dropped on a
//                          case clash), row moved
//   ET_MoveDirectory   --> target folder row --> commit --> source on disk?
//                          (missing: Rescan) --> emptied source removed
//   ET_DeleteDirectory --> trashed folder and the empty folders above it go
//
// Names and paths of these events were checked by process() before a
// handler runs; nothing here builds a path from anything else.

namespace {

// The user bits follow the owner bits; group and other bits stay.
QFileDevice::Permissions synchronizerFolderPermissions(QFileDevice::Permissions permissions)
{
    const int value = int(permissions);
    return QFileDevice::Permissions((value & 0x7077) | ((value >> 4) & 0x700));
}

QString synchronizerJoined(const QString &path, const QString &name)
{
    if (path.isEmpty() || path.endsWith(QLatin1Char('/')))
        return path + name;
    return path + QLatin1Char('/') + name;
}

} // namespace

bool CSynchronizer::folderFromEvent(CDBFile &folder, const QString &path, const QString &name, bool trashed,
    CFSInfo::Attributes attributes, QFileDevice::Permissions permissions, const QDateTime &createTime,
    QByteArray creatorID, QByteArray trasherID, const QDateTime &trashTime, const char *flagAssertion)
{
    CSpace *space = m_SynchronizerSpace;
    const QByteArray sender = m_Event.getUserGlobalID();
    folder = CDBFile();
    folder.setSpaceID(space->getSpaceID());
    folder.setPath(path);
    folder.setName(name);
    folder.setFlag(CDBFileFlag::Directory, true);
    folder.setFlag(CDBFileFlag::Visible, true);
    folder.setFlag(CDBFileFlag::Trashed, trashed);
    folder.setAttributes(attributes);
    folder.setPermissions(synchronizerFolderPermissions(permissions));
    checkAndCorrectPermissions(folder);
    folder.setCreateTime(createTime);
    if (creatorID.isEmpty()) {
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        creatorID = sender;
    }
    folder.setCreatorID(space->getDeviceIDByDeviceGlobalID(QString::fromLatin1(creatorID), m_Event.getUserName()));
    if (space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable)
        || space->getPhaseOptions().testFlag(CSpace::PF_Export))
        folder.setFlag(CDBFileFlag::OfflineAvailable, true);
    checkAndCorrectPathInvalid(folder);
    if (trashed) {
        if (trasherID.isEmpty()) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            trasherID = sender;
        }
        folder.setTrasherID(space->getDeviceIDByDeviceGlobalID(QString::fromLatin1(trasherID), m_Event.getUserName()));
        folder.setTrashTime(trashTime);
    } else {
        folder.setTrasherID(0);
        folder.setTrashTime(QDateTime());
    }
    if (!CDBFileFlag().isValid(folder.getFlags())) {
        kmPrintAssert(flagAssertion, __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    return true;
}

bool CSynchronizer::prepareFolderActivity(CDBLog &entry)
{
    const quint32 spaceID = m_SynchronizerSpace->getSpaceID();
    if (m_Event.m_Header.isOwnReadBackEvent(spaceID)) {
        // Written when the change was made here; nothing new is logged.
        bool ok = false;
        entry = CDBLog::getEntryByID(m_Event.m_Header.getLogID(), true, &ok);
        if (!ok)
            entry = CDBLog();
        return true;
    }
    CMember member;
    if (!findEventSender(member))
        return false;
    entry = CDBLog();
    entry.setTimestamp(m_Event.getEventTimeStamp());
    entry.setFlags(m_Event.m_Header.isLogEvent() ? QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_Synchronized)
                                                 : QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_None));
    entry.setSpaceID(spaceID);
    entry.setUserID(member.m_UserID);
    entry.setDeviceID(member.m_DeviceID);
    entry.setAddressID(member.m_AddressID);
    return true;
}

bool CSynchronizer::forwardFolderEvent(const CDBLog &entry)
{
    if (!m_Event.m_Header.isGuiOrApiEvent() || !CEventType::isGlobalEventType(m_Event.getEventType()))
        return true;
    m_Event.m_Header.setLogID(entry.getID());
    return insertEventOut(m_Event);
}

bool CSynchronizer::processCreateDirectory()
{
    if (!enterHandler())
        return false;
    CCreateDirectoryEvent &view = m_Event.m_CreateDirectoryEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    CDBFile target;
    if (!folderFromEvent(target, view.getPath(), view.getName(), view.isTrashed(), view.getAttributes(),
            view.getPermissions(), view.getFileCreateTime(), view.getFileCreatorID(), view.getFileTrasherID(),
            view.getFileTrashTime(), "CDBFileFlag().isValid(target.getFlags())"))
        return false;

    CDBTransactionGuard transaction;
    if (!transaction.begin())
        KM_FSDB_RETURN(Error);
    if (!forcePath(target, false, false))
        return false;
    CDBLog entry;
    if (!prepareFolderActivity(entry))
        return false;
    if (!m_Event.m_Header.isOwnReadBackEvent(m_SynchronizerSpace->getSpaceID())) {
        entry.setType(CDBLogType::LT_FolderAdded);
        entry.setDetailString(0, target.getPath());
        entry.setDetailString(1, target.getName());
    }
    if (!createDirectory(target, entry, false))
        return false;
    if (!forwardFolderEvent(entry))
        return false;
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);
    m_ScheduleOfflineAvailableTask = true;
    KM_FSDB_RETURN(Success);
}

bool CSynchronizer::processMoveFile()
{
    if (!enterHandler())
        return false;
    CMoveFileEvent &view = m_Event.m_MoveFileEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);

    CDBFile sourceFile;
    if (!loadEventFile(view.getFileGlobalID(), sourceFile, "sourceFile.isValid()"))
        return m_Status == Skip;
    bool ok = false;

    // This device's own move, read back while a later move of the same file
    // made here still waits for its read-back: applying it would put the
    // file back at the older place until that later one returns, under the
    // user's feet. The later move, read back in log order after anything
    // other members did in between, sets the place; this one only has its
    // entry marked synchronised.
    const unsigned int ownLogID = m_Event.m_Header.getLogID();
    if (ownLogID != 0 && m_Event.m_Header.isOwnReadBackEvent(m_SynchronizerSpace->getSpaceID())) {
        const bool superseded = CDBAPI().hasLaterUnsynchronizedMove(
            m_SynchronizerSpace->getSpaceID(), sourceFile.getID(), ownLogID, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (superseded)
            KM_FSDB_RETURN(Skip);
    }

    CDBFile targetFile = sourceFile;
    const QString newName = view.getNewName();
    const QString newPath = view.getNewPath();
    targetFile.setName(newName.isEmpty() ? sourceFile.getName() : newName);
    targetFile.setPath(newPath.isEmpty() ? sourceFile.getPath() : newPath);
    targetFile.setFlag(CDBFileFlag::Trashed, view.isTargetTrashed());
    checkAndCorrectPathInvalid(targetFile);
    if (targetFile.isTrashed()) {
        QByteArray trasherID = view.getFileTrasherID();
        if (trasherID.isEmpty()) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            trasherID = m_Event.getUserGlobalID();
        }
        targetFile.setTrasherID(m_SynchronizerSpace->getDeviceIDByDeviceGlobalID(
            QString::fromLatin1(trasherID), m_Event.getUserName()));
        targetFile.setTrashTime(view.getFileTrashTime());
    } else {
        targetFile.setTrasherID(0);
        targetFile.setTrashTime(QDateTime());
    }
    if (!CDBFileFlag().isValid(targetFile.getFlags())) {
        kmPrintAssert("CDBFileFlag().isValid(targetFile.getFlags())", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!forcePath(targetFile, false, false))
        return false;

    const QString delPath = view.getDeletePath();
    const unsigned deleteCount = view.getDeletePathCount();
    const bool sourceTrashed = view.isSourceTrashed();
    const auto dropFolderCopy = [&]() {
        if (!purgeFile(sourceFile))
            return false;
        targetFile.setCurrentVersionIDInFS(0);
        targetFile.setFSID(0);
        return true;
    };

    if (sourceFile.isTrashed() || targetFile.isTrashed() || sourceFile.testFlag(CDBFileFlag::Virtual)
        || targetFile.testFlag(CDBFileFlag::Virtual)) {
        // One side has no folder copy: nothing is moved on disk.
        if (!dropFolderCopy())
            return false;
        const bool untrashed = sourceFile.isTrashed() && !targetFile.isTrashed();
        if (!moveFileOrDir(sourceFile, targetFile, delPath, deleteCount, sourceTrashed, false))
            return false;
        if (untrashed && targetFile.testFlag(CDBFileFlag::OfflineAvailable) && targetFile.getCurrentVersionID() != 0) {
            CDBVersion currentVersion = CDBVersion::getEntryByID(targetFile.getCurrentVersionID(), &ok);
            if (!ok || !currentVersion.isValid(true)) {
                kmPrintAssert("ok && currentVersion.isValid()", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
            if (!checkAndHandleDownloadOfflineAvailableVersion(targetFile, currentVersion))
                return false;
        }
        if (untrashed)
            m_ScheduleOfflineAvailableTask = true;
        KM_FSDB_RETURN(Success);
    }

    // Both in the visible tree. A present entry of the target folder whose
    // name differs only in case would be overwritten on a disk that ignores
    // case: the copy is dropped and written at its new place later.
    const QList<CDBFile> present = CDBFile::listEntriesAsc(m_SynchronizerSpace->getSpaceID(), targetFile.getPath(),
        CDBFileFlag::VisibleEntriesNotTrashed, false, CDBFile::FC_InFS, &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    QList<CDBFile> sameName;
    for (const CDBFile &entry : present) {
        if (entry.getName().compare(targetFile.getName(), Qt::CaseInsensitive) == 0)
            sameName << entry;
    }
    // The one entry found may be the moving file itself (a change of case).
    const bool nameFree = sameName.isEmpty() || (sameName.size() == 1 && sameName.first().getID() == targetFile.getID());
    if (nameFree && sourceFile.getCurrentVersionIDInFS() != 0 && !targetFile.testFlag(CDBFileFlag::InvalidPathName)) {
        if (!moveFileInFS(sourceFile, targetFile))
            return false;
    } else if (!dropFolderCopy()) {
        return false;
    }
    if (!moveFileOrDir(sourceFile, targetFile, delPath, deleteCount, sourceTrashed, false))
        return false;
    signalPathChanged(sourceFile, Invalidate);
    signalPathChanged(targetFile, Store);
    m_ScheduleOfflineAvailableTask = true;
    KM_FSDB_RETURN(Success);
}

bool CSynchronizer::processMoveDirectory()
{
    if (!enterHandler())
        return false;
    CMoveDirectoryEvent &view = m_Event.m_MoveDirectoryEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    const bool sourceTrashed = view.isSourceTrashed();
    const bool targetTrashed = view.isTargetTrashed();
    const QString newName = view.getNewName();
    const QString newPath = view.getNewPath();
    CDBFile targetFile;
    if (!folderFromEvent(targetFile, newPath.isEmpty() ? view.getPath() : newPath,
            newName.isEmpty() ? view.getName() : newName, targetTrashed, view.getAttributes(), view.getPermissions(),
            view.getFileCreateTime(), view.getFileCreatorID(), view.getFileTrasherID(), view.getFileTrashTime(),
            "CDBFileFlag().isValid(targetFile.getFlags())"))
        return false;

    const QString delPath = view.getDeletePath();
    const unsigned deleteCount = view.getDeletePathCount();
    const CPath sourcePlace(delPath);
    CDBFile sourceDir;
    if (!sourceTrashed && !delPath.isEmpty()) {
        bool ok = false;
        const QList<CDBFile> dirs = CDBFile::getEntries(m_SynchronizerSpace->getSpaceID(), sourcePlace.dbPath(),
            sourcePlace.dbName(), CDBFileFlag::VisibleDirectoriesNotTrashed, &ok);
        if (!ok || dirs.size() > 1) {
            kmPrintAssert("(ok && (dirs.size() <= 1))", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (!dirs.isEmpty()) {
            sourceDir = dirs.first();
            if (sourceDir.testFlag(CDBFileFlag::OfflineAvailable))
                targetFile.setFlag(CDBFileFlag::OfflineAvailable, true);
        }
    }

    CDBTransactionGuard transaction;
    if (!transaction.begin())
        KM_FSDB_RETURN(Error);
    if (!forcePath(targetFile, false, false))
        return false;
    CDBLog entry;
    if (!prepareFolderActivity(entry))
        return false;
    if (!m_Event.m_Header.isOwnReadBackEvent(m_SynchronizerSpace->getSpaceID())) {
        entry.setType(logTypeForMove(sourcePlace.dbPath(), sourcePlace.dbName(), true, sourceTrashed,
            targetFile.getPath(), targetFile.getName(), true, targetTrashed));
        entry.setDetailString(0, sourcePlace.dbPath());
        entry.setDetailString(1, sourcePlace.dbName());
        entry.setDetailString(2, targetFile.getPath());
        entry.setDetailString(3, targetFile.getName());
    }
    if (!createDirectory(targetFile, entry, false))
        return false;
    if (!forwardFolderEvent(entry))
        return false;
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);
    if (sourceTrashed != targetTrashed)
        signalTrashContentChanged(CDBFile(), CDBFile());

    if (sourceDir.getID() != 0 && sourceDir.getCurrentVersionIDInFS() != 0) {
        CPath onDisk = m_SynchronizerSpace->getSpaceRoot();
        onDisk.append(CPath(sourceDir.getPath()));
        onDisk.append(CPath(sourceDir.getName()));
        CFileInfo info(onDisk, false);
        if (!info.exists(Qt::CaseSensitive) || !info.isDir()) {
            // The move stays committed; the scan brings disk and database
            // together again.
            const CRescanErrorInfo::Error error
                = info.isDir() ? CRescanErrorInfo::NotADirectory : CRescanErrorInfo::DirectoryDoesNotExist;
            if (!setRescanErrorAndTriggerScan(onDisk, error))
                return false;
            KM_FSDB_RETURN(Rescan);
        }
    }
    if (!deletePath(sourcePlace, deleteCount, sourceTrashed))
        return false;
    m_ScheduleOfflineAvailableTask = true;
    KM_FSDB_RETURN(Success);
}

bool CSynchronizer::processDeleteDirectory()
{
    if (!enterHandler())
        return false;
    CDeleteDirectoryEvent &view = m_Event.m_DeleteDirectoryEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    const quint32 spaceID = m_SynchronizerSpace->getSpaceID();
    const bool guiOrApi = m_Event.m_Header.isGuiOrApiEvent();

    if (guiOrApi && view.isRecursive()) {
        const CPath place(synchronizerJoined(view.getPath(), view.getName()));
        bool worked = false;
        const bool emptied = deleteFromTrash(QDateTime(), place.dbPathAndName(), worked);
        if (!emptied)
            return false;
        // Emptying the whole trash: there is no folder to delete.
        if (place.components(true).isEmpty())
            return emptied;
    }

    bool ok = false;
    const QList<CDBFile> dirs = CDBFile::getEntries(
        spaceID, view.getPath(), view.getName(), CDBFileFlag::VisibleTrashedDirectories, &ok);
    if (!ok || dirs.size() > 1) {
        kmPrintAssert("(ok && dirs.size() <= 1)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (dirs.isEmpty() || !dirs.first().isValid(true))
        KM_FSDB_RETURN(Skip);
    const CDBFile folder = dirs.first();
    CPath trashPath;
    unsigned count = 0;
    if (!calculateDeletePath(folder, folder, trashPath, count))
        KM_FSDB_RETURN(Error);
    if (!deletePath(trashPath, count, folder.isTrashed()))
        return false;
    if (m_Status == Skip)
        return true;

    if (!m_Event.m_Header.isOwnReadBackEvent(spaceID)) {
        CMember member;
        if (!findEventSender(member))
            return false;
        CDBLog entry;
        entry.setType(CDBLogType::LT_FolderDeleted);
        entry.addMeta(CDBLogMetaType::LMT_FileID, folder.getID());
        entry.setDetailString(0, folder.getPath());
        entry.setDetailString(1, folder.getName());
        if (!insertEventActivity(entry, member))
            return false;
    }
    if (!forwardEvent())
        return false;
    KM_FSDB_RETURN(Success);
}
