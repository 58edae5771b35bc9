// Taking entries off the disk while their rows stay: folders that a move or
// a deletion left empty become invisible rows (deletePath), and purging
// removes a file or folder from the Space folder while its row stays
// visible, marked as not on disk. Nothing synchronised is ever removed
// recursively: only entries the ignore filters name go with a folder, and
// symbolic links are removed as links, never followed.

#include "sync/FSDBOperations.h"

#include <QDir>
#include <QFileInfo>

#include "core/Space.h"
#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBLog.h"
#include "fs/Dir.h"
#include "fs/FSFilter.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "sync/FileRecord.h"

namespace {

// The entry's place on disk: Space root + Path + Name.
CPath fsdbDeleteDiskPath(const CSpace *space, const QString &path, const QString &name)
{
    CPath place = space->getSpaceRoot();
    place.append(CPath(path));
    place.append(CPath(name));
    return place;
}

// A real folder at the path with exactly this name (a link to a folder is
// no folder here).
bool fsdbDeleteIsRealDir(const CPath &path)
{
    CFileInfo info(path, false);
    return info.exists(Qt::CaseSensitive) && info.isDir() && !info.isSymLink();
}

// The folder operations below take a visible, untrashed folder row of a
// loaded Space; anything else is a caller's fault, reported as such.
bool fsdbDeleteDirArgumentsHold(const CDBFile &dir, const CSpace *space)
{
    const char *failed = nullptr;
    if (!dir.isValid(false))
        failed = "dir.isValid()";
    else if (!dir.isDirectory())
        failed = "dir.isDirectory()";
    else if (!dir.testFlag(CDBFileFlag::Visible))
        failed = "dir.isVisible()";
    else if (dir.isTrashed())
        failed = "!dir.isTrashed()";
    else if (!space)
        failed = "m_Space";
    if (!failed)
        return true;
    kmPrintAssert(failed, __FILE__, __LINE__, nullptr);
    return false;
}

} // namespace

// An entry whose name differs from the path's only in letter case (the
// exact name itself does not count).
bool CFSDBOperations::caseVariantExists(const CPath &path)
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

bool CFSDBOperations::deleteFSFile(const CPath &path)
{
    CFileInfo info(path, false);
    // A link counts as a file of its own: it is removed, its target stays.
    if (!info.isSymLink() && (!info.exists(Qt::CaseSensitive) || info.isDir()))
        KM_FSDB_RETURN(Skip);
    if (!CFile::remove(path))
        KM_FSDB_RETURN(Delay);
    KM_FSDB_RETURN(Success);
}

bool CFSDBOperations::deleteFSDir(const CPath &path, bool recursive)
{
    CFileInfo info(path, false);
    if (!info.exists(Qt::CaseSensitive) || !info.isDir())
        KM_FSDB_RETURN(Success);
    // rmdir() removes a link as a link and never descends into one.
    if (!CDir().rmdir(path, recursive, true))
        KM_FSDB_RETURN(Delay);
    KM_FSDB_RETURN(Success);
}

bool CFSDBOperations::deleteFilteredDirContentInFS(CDBFile &dir)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!fsdbDeleteDirArgumentsHold(dir, m_Space))
        KM_FSDB_RETURN(Error);
    const CPath folder = fsdbDeleteDiskPath(m_Space, dir.getPath(), dir.getName());
    if (!fsdbDeleteIsRealDir(folder))
        KM_FSDB_RETURN(Skip);
    // Links are not listed: they are never removed with the folder's content.
    QStringList entries = QDir(folder.absolutePathAndName(false, false))
                              .entryList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System
                                      | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                                  QDir::NoSort);
    if (entries.isEmpty())
        KM_FSDB_RETURN(Skip);

    CPath inSpace(dir.getPath());
    inSpace.append(CPath(dir.getName()));
    if (inSpace.isEmpty())
        inSpace = CPath(QStringLiteral("/"));
    CFSFilter *filter = m_Space->getFSFilter();
    for (auto it = entries.begin(); it != entries.end();) {
        const CPath spacePath = CPath(inSpace).append(CPath(*it));
        if (!filter || !filter->isFiltered(spacePath)) {
            ++it;
            continue;
        }
        const CPath diskPath = CPath(folder).append(CPath(*it));
        const QFileInfo info(diskPath.absolutePathAndName(false, false));
        const Status before = m_Status;
        bool removed = false;
        if (info.isSymLink()) {
            // Listed between the listing and now: leave it.
            removed = false;
        } else if (info.isDir()) {
            removed = deleteFSDir(diskPath, true);
        } else {
            removed = deleteFSFile(diskPath);
        }
        // A failed removal of one entry is not this operation's outcome.
        m_Status = before;
        if (removed)
            it = entries.erase(it);
        else
            ++it;
    }
    if (!entries.isEmpty()) {
        KM_WARNING << "folder keeps entries that are synchronised or could not be removed:" << folder;
    }
    KM_FSDB_RETURN(Success);
}

bool CFSDBOperations::deleteDirInFS(CDBFile &dir, bool removeIgnoredContent)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!fsdbDeleteDirArgumentsHold(dir, m_Space))
        KM_FSDB_RETURN(Error);
    if (!m_Space->checkSpaceRoot(false, false)) {
        KM_CRITICAL << "space root does not exist:" << m_Space->getSpaceRoot();
        KM_FSDB_RETURN(Abort);
    }
    const CPath folder = fsdbDeleteDiskPath(m_Space, dir.getPath(), dir.getName());
    if (!fsdbDeleteIsRealDir(folder))
        KM_FSDB_RETURN(Skip);
    if (removeIgnoredContent && !deleteFilteredDirContentInFS(dir))
        return false;
    // Not recursive: the folder goes only when nothing is left in it.
    return deleteFSDir(folder, false);
}

bool CFSDBOperations::deletePath(const CPath &path, unsigned depth, bool inTrash)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (path.isEmpty() || depth == 0)
        KM_FSDB_RETURN(Skip);

    const quint32 spaceID = m_Space->getSpaceID();
    const QList<QPair<QString, QString>> chain = path.decomposed(true, true, true, false);
    const CDBFileFlag::Filter dirFilter
        = inTrash ? CDBFileFlag::VisibleTrashedDirectories : CDBFileFlag::VisibleDirectoriesNotTrashed;
    const QString contentFlags = CDBFileFlag().getFlagFilter(
        inTrash ? CDBFileFlag::VisibleTrashedEntries : CDBFileFlag::VisibleEntriesNotTrashed, true);
    CDBAPI api;
    Status outcome = Success;
    unsigned level = 0;
    for (int i = chain.size() - 1; i >= 0 && level < depth; --i, ++level) {
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        const QString &parentPath = chain.at(i).first;
        const QString &name = chain.at(i).second;
        bool ok = false;
        const QList<CDBFile> dirs = CDBFile::getEntries(spaceID, parentPath, name, dirFilter, &ok);
        if (!ok || dirs.size() > 1) {
            kmPrintAssert("(ok && (dirs.size() <= 1))", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (dirs.isEmpty())
            continue;
        CDBFile dir = dirs.first();
        const int dirListCount = api.getListFilesCount(
            spaceID, dir.getPath(), dir.getName(), contentFlags, QString(), Qt::CaseSensitive);
        if (dirListCount < 0) {
            kmPrintAssert("(dirListCount >= 0)", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (dirListCount > 0) {
            // This folder and every one above it keep their content.
            outcome = Skip;
            break;
        }
        if (!inTrash || !dir.isTrashed()) {
            if (dir.getCurrentVersionIDInFS() != 0 && !deleteDirInFS(dir, true))
                return false;
        }
        // Trashed folders are not on disk: only the marker goes.
        dir.setCurrentVersionIDInFS(0);
        dir.setFSID(0);
        CDBFileFlag::Flags flags = dir.getFlags();
        flags &= ~CDBFileFlag::Flags(
            CDBFileFlag::Visible | CDBFileFlag::Virtual | CDBFileFlag::NameConflict | CDBFileFlag::InvalidPathName);
        dir.setFlags(flags);
        if (!dir.commitDB(CDBFile::CommitAuto))
            KM_FSDB_RETURN(Error);
        if (!dir.isTrashed() && !checkAndHandleNameConflict(dir, CDBLog::s_Empty))
            return false;
        signalPathChanged(dir, Invalidate);
    }
    if (inTrash)
        signalTrashContentChanged(CDBFile(), CDBFile());
    KM_FSDB_RETURN(outcome);
}

// The checks at the head of purging and unpurging: the operation may run,
// it has a Space, and the entry is a valid, visible row (a folder or not,
// when `wantDirectory` says). `name` is the caller's operand as the assert
// texts name it. Empty when the operation may go on.
std::optional<CFSDBOperations::Status> CFSDBOperations::checkPurgeOperands(
    const CDBFile &entry, const char *name, std::optional<bool> wantDirectory)
{
    if (!isRunnable())
        return Abort;
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return Error;
    }
    const QByteArray operand(name);
    if (!entry.isValid(false)) {
        kmPrintAssert(QByteArray(operand + ".isValid()").constData(), __FILE__, __LINE__, nullptr);
        return Error;
    }
    if (!entry.testFlag(CDBFileFlag::Visible)) {
        kmPrintAssert(QByteArray(operand + ".isVisible()").constData(), __FILE__, __LINE__, nullptr);
        return Error;
    }
    if (wantDirectory && entry.isDirectory() != *wantDirectory) {
        QByteArray condition = *wantDirectory ? operand : QByteArray("!") + operand;
        condition += ".isDirectory()";
        kmPrintAssert(condition.constData(), __FILE__, __LINE__, nullptr);
        return Error;
    }
    return std::nullopt;
}

bool CFSDBOperations::purgeFile(CDBFile &dbFile)
{
    if (const std::optional<Status> early = checkPurgeOperands(dbFile, "dbFile", false))
        KM_FSDB_RETURN(*early);
    checkAndCorrectPathInvalid(dbFile);
    bool removed = true;
    Status removalStatus = Success;
    if (!dbFile.isTrashed() && !dbFile.testFlag(CDBFileFlag::InvalidPathName)
        && dbFile.getCurrentVersionIDInFS() != 0) {
        bool ok = false;
        CDBVersion dbVersion = CDBVersion::getEntryByID(dbFile.getCurrentVersionIDInFS(), &ok);
        if (!ok || !dbVersion.isValid(true)) {
            kmPrintAssert("ok && dbVersion.isValid()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        removed = deleteFileVersionInFS(dbFile, dbVersion);
        removalStatus = m_Status;
    }
    return storePurged(dbFile, removed, removalStatus);
}

bool CFSDBOperations::purgeDirectory(CDBFile &dbDir)
{
    if (const std::optional<Status> early = checkPurgeOperands(dbDir, "dbDir", true))
        KM_FSDB_RETURN(*early);
    checkAndCorrectPathInvalid(dbDir);
    bool removed = true;
    Status removalStatus = Success;
    if (!dbDir.isTrashed() && !dbDir.testFlag(CDBFileFlag::InvalidPathName)) {
        removed = deleteDirInFS(dbDir, true);
        removalStatus = m_Status;
    }
    return storePurged(dbDir, removed, removalStatus);
}

bool CFSDBOperations::storePurged(CDBFile &entry, bool removed, Status removalStatus)
{
    if (removed) {
        entry.setCurrentVersionIDInFS(0);
        entry.setFSID(0);
    }
    // Also after a failed removal: the row carries the corrected path flags
    // and keeps its marker, so a later run tries again.
    if (!entry.commitDB(CDBFile::CommitAuto))
        KM_FSDB_RETURN(Error);
    signalPathChanged(entry, Store);
    signalFilePurged(entry);
    if (!removed)
        KM_FSDB_RETURN(removalStatus);
    KM_FSDB_RETURN(Success);
}

bool CFSDBOperations::unPurgeDirectory(CDBFile &dbDir)
{
    if (const std::optional<Status> early = checkPurgeOperands(dbDir, "dbDir", std::nullopt))
        KM_FSDB_RETURN(*early);
    if (!checkPathInvalidAndUpdateDB(dbDir))
        return false;
    if (dbDir.isTrashed() || dbDir.testFlag(CDBFileFlag::Virtual) || dbDir.testFlag(CDBFileFlag::InvalidPathName))
        KM_FSDB_RETURN(Skip);
    if (!m_Space->checkSpaceRoot(false, false)) {
        KM_CRITICAL << "space root does not exist:" << m_Space->getSpaceRoot();
        KM_FSDB_RETURN(Abort);
    }
    const CPath root = m_Space->getSpaceRoot();
    const CPath folder = fsdbDeleteDiskPath(m_Space, dbDir.getPath(), dbDir.getName());
    CFileInfo info(folder, false);
    if (info.exists(Qt::CaseSensitive) || info.isSymLink()) {
        if (!info.isDir() || info.isSymLink()) {
            // Something else stands where the folder belongs.
            if (dbDir.testFlag(CDBFileFlag::NameConflict))
                KM_FSDB_RETURN(Skip);
            if (!setRescanErrorAndTriggerScan(folder, CRescanErrorInfo::NotADirectory))
                return false;
            KM_FSDB_RETURN(Rescan);
        }
        CFileRecord onDisk(info, root, m_Space->getVolumeInfo().data());
        const CFileRecord inDB = CFileRecord::fromDB(dbDir, m_Space->getVolumeInfo().data());
        bool ok = false;
        const bool equal = CFileRecord::isEqual(onDisk, inDB, false, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (!equal) {
            // Corrected now; marked on disk once a later run finds it equal.
            CFile folderEntry(folder);
            if (!setPermissionsAndAttributes(folderEntry, dbDir)) {
                KM_WARNING << "failed to correct timestamps and/or attributes/permissions" << folder;
            }
            KM_FSDB_RETURN(Success);
        }
        dbDir.setCurrentVersionIDInFS(0xFFFFFFFFu);
        dbDir.setFSID(qint64(info.fsID()));
        if (!dbDir.commitDB(CDBFile::CommitAuto))
            KM_FSDB_RETURN(Error);
        signalPathChanged(dbDir, Store);
        signalFileUnpurged(dbDir);
        KM_FSDB_RETURN(Success);
    }

    // Nothing there: the parent first.
    if (!fsdbDeleteIsRealDir(folder.parent()) && !forcePathInFS(dbDir))
        return false;
    info.refresh();
    if (info.exists(Qt::CaseSensitive))
        KM_FSDB_RETURN(Success);
    if (caseVariantExists(folder))
        KM_FSDB_RETURN(Error);
    if (!restoreDirInFS(dbDir))
        return false;
    info.refresh();
    if (!info.exists(Qt::CaseSensitive)) {
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    dbDir.setCurrentVersionIDInFS(0xFFFFFFFFu);
    dbDir.setFSID(qint64(info.fsID()));
    if (!dbDir.commitDB(CDBFile::CommitAuto))
        KM_FSDB_RETURN(Error);
    signalPathChanged(dbDir, Store);
    signalFileUnpurged(dbDir);
    KM_FSDB_RETURN(Success);
}
