// Taking a version out of the Space folder or out of the database, and
// putting a purged file back on disk. A file on disk that matches no known
// version is a local change waiting to be archived: it is never removed or
// overwritten here.

#include "sync/FSDBOperations.h"

#include <QDir>
#include <QFileInfo>

#include "core/Space.h"
#include "db/DBFlags.h"
#include "db/DBTransactionGuard.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "sync/FileRecord.h"
#include "sync/SpaceFileCacheManager.h"

namespace {

CPath fsdbUnpurgeDiskPath(const CSpace *space, const CDBFile &entry)
{
    CPath place = space->getSpaceRoot();
    place.append(CPath(entry.getPath()));
    place.append(CPath(entry.getName()));
    return place;
}

// Which version the disk holds decides what is moved away or deleted: it
// is told by size and content, whatever "hash-compare-files" says, never by
// the time stamp (two members' edits often share their second). Versions
// of one size are common, and taking one for another replaces or drops the
// newer content, or files one member's bytes under the other's version.
const bool kFsdbUnpurgeCompareContent = true;

} // namespace

// Deletes the row of a version and, with deleteFile, that of its file. leavingDisk says that the
// file leaves the folder, so its lock goes too. On success delayedVersion comes back empty, and so
// does file if its row was deleted; on a failure both are unchanged.
bool CFSDBOperations::deleteDelayedFileVersion(
    CDBFile &file, CDBVersion &delayedVersion, bool deleteFile, bool leavingDisk)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!file.isValid(true)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!delayedVersion.isValid(true)) {
        kmPrintAssert("delayedVersion.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // Copies are written: a rollback leaves the caller's records as they
    // were, and the signals need the rows with their IDs.
    CDBVersion removedVersion = delayedVersion;
    CDBFile updated = file;
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        KM_FSDB_RETURN(Error);
    if (!removedVersion.deleteDB())
        KM_FSDB_RETURN(Error);
    if (deleteFile) {
        // A copy of its own, so that the record used for the signal after the commit is not the
        // deleted one.
        CDBFile removedFile = file;
        if (!removedFile.deleteDB())
            KM_FSDB_RETURN(Error);
    } else if (updated.getCurrentVersionIDInFS() == delayedVersion.getID()) {
        // The row must not go on naming the removed version as the one on disk. With version 12
        // and parent 11 it falls back to 11, or to 0 when the file leaves the disk. A row that
        // names another version is not written.
        updated.setCurrentVersionIDInFS(leavingDisk ? 0 : delayedVersion.getParentVersionID());
        if (!updated.commitDB(CDBFile::CommitAuto))
            KM_FSDB_RETURN(Error);
    }
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);
    file = updated;
    // Signals and lock removal use the IDs in both records, so they come before these are emptied
    // below.
    signalPathChanged(file, deleteFile ? Invalidate : Store);
    signalVersionChanged(delayedVersion, Invalidate);
    if (leavingDisk)
        m_Space->deleteFileLock(file.getGlobalID(), delayedVersion.getGlobalID());
    delayedVersion = CDBVersion::s_Empty;
    if (deleteFile)
        file = CDBFile::s_Empty;
    KM_FSDB_RETURN(Success);
}

// Takes a file off the disk, provided the disk still holds the given version. The file is moved
// into the cache if there is one and it accepts the file, else deleted. A file already gone counts
// as success. The row is not written here, so dbFile still names the version afterwards.
bool CFSDBOperations::deleteFileVersionInFS(CDBFile &dbFile, CDBVersion &version)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // All conditions are evaluated while the table is built, not one after another as in an &&
    // chain, so a new entry must not rely on an earlier one having held. The first that fails is
    // reported.
    const struct
    {
        bool holds;
        const char *text;
    } checks[] = {
        {dbFile.isValid(true), "dbFile.isValid()"},
        {!dbFile.isDirectory(), "!dbFile.isDirectory()"},
        {dbFile.testFlag(CDBFileFlag::Visible), "dbFile.isVisible()"},
        {!dbFile.isTrashed(), "!dbFile.isTrashed()"},
        {dbFile.getCurrentVersionIDInFS() != 0, "(dbFile.getCurrentVersionIDInFS() != 0)"},
        {version.isValid(true), "version.isValid()"},
        {dbFile.getID() == version.getFileID(), "(dbFile.getID() == version.getFileID())"},
        {dbFile.getCurrentVersionIDInFS() == version.getID(),
            "(dbFile.getCurrentVersionIDInFS() == version.getID())"},
        {!version.getFlags().testFlag(CDBVersionFlag::Deleted), "!version.isDeleted()"},
    };
    for (const auto &check : checks) {
        if (!check.holds) {
            kmPrintAssert(check.text, __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
    }
    // Without this test a missing Space folder would look like a file that is already gone, and
    // the call would end in success.
    if (!m_Space->checkSpaceRoot(false, false)) {
        KM_CRITICAL << "space root does not exist:" << m_Space->getSpaceRoot();
        KM_FSDB_RETURN(Abort);
    }
    const CPath root = m_Space->getSpaceRoot();
    const CPath diskPath = fsdbUnpurgeDiskPath(m_Space, dbFile);
    CFileInfo info(diskPath, false);
    // The name must match in case as well. A folder of that name is not the file either and is
    // left alone.
    if (!info.exists(Qt::CaseSensitive) || info.isDir())
        KM_FSDB_RETURN(Success);

    const CFileRecord onDisk(info, root, m_Space->getVolumeInfo().data());
    const CFileRecord inDB = CFileRecord::fromDB(dbFile, version, m_Space->getVolumeInfo().data());
    bool ok = false;
    const bool modified = CFileRecord::isModified(onDisk, inDB, kFsdbUnpurgeCompareContent, &ok);
    // Checked before the result is used: a comparison that failed says nothing about the content,
    // and the file must stay.
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (modified) {
        // A local change must be archived before the file may go.
        KM_FSDB_RETURN(Delay);
    }

    bool fsLocked = false;
    // The lock is given up before the file is moved or deleted. released is true only if the lock
    // was held on the file system too, and it tells below whether to take it again when the
    // deletion fails.
    const bool released = m_Space->isFileLocked(dbFile.getGlobalID(), &fsLocked) && fsLocked;
    if (released)
        m_Space->releaseFsLock(dbFile.getGlobalID());
    CSpaceFileCacheManager *cache = CKernel::sSpaceFileCacheManager();
    if (cache && cache->moveIn(version.getSpaceID(), diskPath, version.getGlobalID(), true))
        KM_FSDB_RETURN(Success);
    if (deleteFSFile(diskPath)) {
        m_FileSystemChanged = true;
        return true;
    }
    if (released)
        m_Space->aquireFsLock(dbFile.getGlobalID(), diskPath);
    return false;
}

// Finds out which known version the disk holds, purges it if it is not the wanted one, then
// restores dbVersion into the free place. dbFile is saved with the version and the file system ID
// once the file is there.
bool CFSDBOperations::unPurgeFileVersion(CDBFile &dbFile, CDBVersion &dbVersion)
{
    if (const std::optional<Status> early = checkPurgeOperands(dbFile, "dbFile", std::nullopt))
        KM_FSDB_RETURN(*early);
    if (!dbVersion.isValid(false)) {
        kmPrintAssert("dbVersion.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!checkPathInvalidAndUpdateDB(dbFile))
        return false;
    // These entries have no place in the Space folder, so the disk is not even looked at.
    if (dbFile.isTrashed() || dbFile.testFlag(CDBFileFlag::Virtual)
        || dbFile.testFlag(CDBFileFlag::InvalidPathName) || dbVersion.getFlags().testFlag(CDBVersionFlag::Deleted))
        KM_FSDB_RETURN(Skip);
    if (!m_Space->checkSpaceRoot(false, false)) {
        KM_CRITICAL << "space root does not exist:" << m_Space->getSpaceRoot();
        KM_FSDB_RETURN(Abort);
    }
    const CPath root = m_Space->getSpaceRoot();
    const CPath diskPath = fsdbUnpurgeDiskPath(m_Space, dbFile);
    CFileInfo info(diskPath, false);
    // A symbolic link counts as present even where exists() says no, so that its place is not
    // taken for free.
    const bool there = info.exists(Qt::CaseSensitive) || info.isSymLink();
    if (there && info.isDir()) {
        if (dbFile.testFlag(CDBFileFlag::NameConflict))
            KM_FSDB_RETURN(Skip);
        if (!setRescanErrorAndTriggerScan(diskPath, CRescanErrorInfo::NotAFile))
            return false;
        KM_FSDB_RETURN(Rescan);
    }
    if (there) {
        // Which known version does the disk hold?
        QList<CDBFile> candidates;
        bool ok = true;
        // With a name conflict several rows share one path and name, and the disk may hold the
        // content of any of them. dbFile goes first, so that its own version wins when two files
        // have the same content.
        if (dbFile.testFlag(CDBFileFlag::NameConflict)) {
            const QList<CDBFile> others = CDBFile::getEntries(
                dbFile.getSpaceID(), dbFile.getPath(), dbFile.getName(), CDBFileFlag::NameConflictFiles, &ok);
            candidates.append(dbFile);
            for (const CDBFile &other : others) {
                if (other.getID() != dbFile.getID())
                    candidates.append(other);
            }
        } else {
            candidates.append(dbFile);
        }
        if (!ok || candidates.isEmpty()) {
            kmPrintAssert("ok && !fsCandidates.isEmpty()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        const CFileRecord onDisk(info, root, m_Space->getVolumeInfo().data());
        const bool hash = kFsdbUnpurgeCompareContent;
        CDBVersion versionInFS;
        bool found = false;
        bool sameFileAndIdentic = false;
        for (const CDBFile &candidate : candidates) {
            const QList<CDBVersion> dbVersions = CDBVersion::getEntriesDesc(
                candidate.getID(), CDBVersionFlag::VersionsNotDeletedNotDeleting, &ok);
            if (!ok || dbVersions.isEmpty()) {
                kmPrintAssert("ok && !dbVersions.isEmpty()", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
            // The versions come newest first and the first match ends the search: if versions 7
            // and 4 have equal content, 7 is taken.
            for (const CDBVersion &v : dbVersions) {
                const CFileRecord inDB = CFileRecord::fromDB(candidate, v, m_Space->getVolumeInfo().data());
                const bool modified = CFileRecord::isModified(onDisk, inDB, hash, &ok);
                if (!ok) {
                    kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                    KM_FSDB_RETURN(Error);
                }
                if (modified)
                    continue;
                versionInFS = v;
                found = true;
                // Asked only for the file's own row. A match with another file leaves the value
                // false, which rules out the short way below.
                if (candidate.getID() == dbFile.getID()) {
                    sameFileAndIdentic = CFileRecord::isIdentic(onDisk, inDB, true, &ok);
                    if (!ok) {
                        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                        KM_FSDB_RETURN(Error);
                    }
                }
                break;
            }
            if (found)
                break;
        }
        if (!found) {
            // A local change: leave it for the archiver.
            KM_FSDB_RETURN(Delay);
        }
        if (!versionInFS.isValid(true)) {
            kmPrintAssert("versionInFS.isValid()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        // The wanted version is already in place, so just the row is brought up to date and
        // nothing is copied. If the content matches but the records are not identical, the file is
        // purged and restored instead.
        if (sameFileAndIdentic && versionInFS.getID() == dbVersion.getID()) {
            dbFile.setCurrentVersionIDInFS(dbVersion.getID());
            dbFile.setFSID(qint64(info.fsID()));
            if (!dbFile.commitDB(CDBFile::CommitAuto))
                KM_FSDB_RETURN(Error);
            signalPathChanged(dbFile, Store);
            signalFileUnpurged(dbFile);
            KM_FSDB_RETURN(Success);
        }
        // Another version, or another file's: out of the way first. The
        // row names what the disk holds, so that the purge removes that.
        CDBFile holder = dbFile;
        if (versionInFS.getFileID() == dbFile.getID()) {
            holder.setCurrentVersionIDInFS(versionInFS.getID());
        } else {
            for (const CDBFile &candidate : candidates) {
                if (candidate.getID() == versionInFS.getFileID()) {
                    holder = candidate;
                    holder.setCurrentVersionIDInFS(versionInFS.getID());
                }
            }
        }
        if (!purgeFile(holder))
            return false;
        // Takes over the row as the purge left it; otherwise the commit at the end would write the
        // older state back.
        if (holder.getID() == dbFile.getID())
            dbFile = holder;
    }

    // Nothing there (any more).
    CFileInfo parentInfo(diskPath.parent(), false);
    const bool parentThere
        = parentInfo.exists(Qt::CaseSensitive) && parentInfo.isDir() && !parentInfo.isSymLink();
    if (!parentThere && !forcePathInFS(dbFile))
        return false;
    // What was read at the start is out of date after a purge. A file found at the path now is not
    // overwritten, and the row is left as it is.
    info.refresh();
    if (info.exists(Qt::CaseSensitive))
        KM_FSDB_RETURN(Success);
    // On a file system that ignores case, writing Report.txt would hit an existing report.txt.
    if (caseVariantExists(diskPath))
        KM_FSDB_RETURN(Skip);
    if (!restoreFileVersionInFS(dbFile, dbVersion))
        return false;
    // The restore can return true with the status Skip. The row must then not claim that the
    // version is on disk.
    if (m_Status == Skip)
        return true;
    // Read again, since the file system ID stored below has to be that of the file just written.
    info.refresh();
    if (!info.exists(Qt::CaseSensitive)) {
        kmPrintAssert("info.exists(Qt::CaseSensitive)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    dbFile.setCurrentVersionIDInFS(dbVersion.getID());
    dbFile.setFSID(qint64(info.fsID()));
    if (!dbFile.commitDB(CDBFile::CommitAuto))
        KM_FSDB_RETURN(Error);
    signalPathChanged(dbFile, Store);
    signalFileUnpurged(dbFile);
    KM_FSDB_RETURN(Success);
}
