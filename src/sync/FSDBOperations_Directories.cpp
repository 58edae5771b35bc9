// Folder rows, and the chain of folders above an entry made to exist in the
// database. A folder row has no global ID: Space, path, name and trash state
// find it, and more than one row for them is an inconsistency reported as
// Error, never resolved by picking one. Invisible rows (folders gone for
// the members) are revived instead of a second row being inserted.
//
// forcePath() walks from the deepest folder up until it meets a visible
// row, then creates what is missing from the top down:
//
//   entry /a/b/c/x      chain (/,a) (/a/,b) (/a/b/,c)
//   rows: a visible     -> create b, then c; x inherits c's flags

#include "sync/FSDBOperations.h"

#include "core/Space.h"
#include "db/DBFlags.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBTransactionGuard.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "sync/FileRecord.h"

namespace {

// Drops the 0x0700 bits, which Qt uses for the current user, and keeps owner, group and other. For
// example 0x7755 and 0x7055 both become 0x7055, so two values that differ just in the user bits
// compare as equal.
QFileDevice::Permissions directoriesMasked(QFileDevice::Permissions p)
{
    return QFileDevice::Permissions(int(p) & 0x7077);
}

} // namespace

// Looks the folder up by Space, path, name and trash state, then either stores target as a new row
// or merges it into the row found. On success target holds the stored row, so callers must read ID
// and flags from it afterwards and not from what they passed in.
bool CFSDBOperations::createOrUpdateOrReuseDirectory(CDBFile &target, bool inFileSystem, CDBFile *previous)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!target.isDirectory()) {
        kmPrintAssert("target.isDirectory()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    bool ok = false;
    const QList<CDBFile> dirs = CDBFile::getEntries(target.getSpaceID(), target.getPath(), target.getName(),
        target.isTrashed() ? CDBFileFlag::TrashedDirectories : CDBFileFlag::DirectoriesNotTrashed, &ok);
    if (!ok || dirs.size() > 1) {
        kmPrintAssert("(ok && dirs.size() <= 1)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The copy is taken before the merge below changes anything, so the caller can compare old
    // with new. An ID of 0 in it means there was no row.
    if (previous)
        *previous = dirs.isEmpty() ? CDBFile() : dirs.first();
    // ID 0 marks a row that is not stored yet. It also clears an ID the caller may have left in
    // target.
    if (dirs.isEmpty()) {
        target.setID(0);
    } else {
        CDBFile row = dirs.first();
        // An invisible row is being revived, so it takes creator and creation time from target, or
        // trasher and trash time when trashed. A visible row keeps the values it has, because the
        // folder already existed for the members.
        if (!row.testFlag(CDBFileFlag::Visible)) {
            if (!target.isTrashed()) {
                row.setCreatorID(target.getCreatorID());
                row.setCreateTimeDouble(target.getCreateTimeDouble());
            } else {
                row.setTrasherID(target.getTrasherID());
                row.setTrashTimeDouble(target.getTrashTimeDouble());
            }
        }
        // OfflineAvailable and Virtual are sticky: they are copied from the row to target before
        // setFlags() replaces the row's flags as a whole. If the row has Visible and
        // OfflineAvailable and target just Visible, the row would otherwise lose OfflineAvailable
        // on this update.
        if (row.testFlag(CDBFileFlag::OfflineAvailable))
            target.setFlag(CDBFileFlag::OfflineAvailable, true);
        if (row.testFlag(CDBFileFlag::Virtual))
            target.setFlag(CDBFileFlag::Virtual, true);
        row.setFlags(target.getFlags());
        row.setPermissions(target.getPermissions());
        row.setAttributes(target.getAttributes());
        // Without inFileSystem the call says nothing about the disk, so a reused row keeps the
        // version marker and file system ID it already had.
        if (inFileSystem) {
            row.setCurrentVersionIDInFS(target.getCurrentVersionIDInFS());
            row.setFSID(target.getFSID());
        }
        target = row;
    }
    if (!target.commitDB(CDBFile::CommitAuto))
        KM_FSDB_RETURN(Error);
    KM_FSDB_RETURN(Success);
}

// Stores the folder through createOrUpdateOrReuseDirectory() and does what follows from it in one
// transaction. An empty log means that no entry is written, which is how forcePath() calls it; a
// log that already has an ID is not inserted a second time.
bool CFSDBOperations::createDirectory(CDBFile &target, CDBLog &log, bool inFileSystem)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!target.isDirectory()) {
        kmPrintAssert("target.isDirectory()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // Row, log entry, name-conflict handling and permission change together.
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        KM_FSDB_RETURN(Error);
    CDBFile previous;
    // The called method has already recorded its status, so a plain false keeps the reason, for
    // example Abort, instead of replacing it with Error.
    if (!createOrUpdateOrReuseDirectory(target, inFileSystem, &previous))
        return false;
    // A revived row counts as new here: it had an ID but was not visible, so its log entry stays
    // "added" and no permission change is handled.
    const bool previousVisible = previous.getID() != 0 && previous.testFlag(CDBFileFlag::Visible);
    if (!log.isEmpty() && log.getID() == 0) {
        // The folder was already there for the members, so the entry becomes a change. Attributes
        // and permissions are attached just where they differ from the old row.
        if (previousVisible && log.getType() == CDBLogType::LT_FolderAdded) {
            log.setType(CDBLogType::LT_FolderChanged);
            if (target.getAttributes() != previous.getAttributes())
                log.addMeta(CDBLogMetaType::LMT_FileAttributes, quint64(int(target.getAttributes())));
            if (directoriesMasked(target.getPermissions()) != directoriesMasked(previous.getPermissions()))
                log.addMeta(CDBLogMetaType::LMT_FilePermissions,
                    quint64(int(directoriesMasked(target.getPermissions()))));
        }
        // A new folder has its ID only once the row is stored, so this cannot move above
        // createOrUpdateOrReuseDirectory().
        log.addMeta(CDBLogMetaType::LMT_FileID, target.getID());
        if (!log.insert(CDBLogFlags::LF_None)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
    }
    // Runs after the log insert, so an entry written above already has its ID when it is passed
    // on. Trashed folders skip the conflict handling.
    if (!target.isTrashed() && !checkAndHandleNameConflict(target, log))
        return false;
    // The old values come from the copy taken before the merge; target already carries the new
    // ones.
    if (previousVisible
        && !handlePermissionAndAttributeChange(
            target, directoriesMasked(previous.getPermissions()), previous.getAttributes()))
        return false;
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);
    // Signalled after the commit, so a change that failed to commit is not announced.
    signalPathChanged(target, Store);
    KM_FSDB_RETURN(Success);
}

// Builds a folder row in memory for a path of which nothing better is known; nothing is stored
// here. The entry below it lends Space, creator, creation time, offline flag and trash state, so a
// trashed entry gets trashed folders above it.
CDBFile CFSDBOperations::mkDefaultDirToForce(const CDBFile &entry, const QString &path, const QString &name)
{
    CDBFile dir;
    dir.setSpaceID(entry.getSpaceID());
    CDBFileFlag::Flags flags = CDBFileFlag::Flags(CDBFileFlag::Directory) | CDBFileFlag::Visible;
    if (entry.testFlag(CDBFileFlag::OfflineAvailable))
        flags |= CDBFileFlag::OfflineAvailable;
    if (entry.isTrashed())
        flags |= CDBFileFlag::Trashed;
    dir.setFlags(flags);
    dir.setPath(path);
    dir.setName(name);
    dir.setCreateTimeDouble(entry.getCreateTimeDouble());
    dir.setCreatorID(entry.getCreatorID());
    dir.setAttributes(CFSInfo::Attributes());
    // Permissions come from the defaults for folders and not from the entry, which may be a file.
    dir.setPermissions(CFileRecord::mapPermissions(CFile::defaultDirPermissions()));
    if (entry.isTrashed()) {
        dir.setTrasherID(entry.getTrasherID());
        dir.setTrashTimeDouble(entry.getTrashTimeDouble());
    } else {
        dir.setTrasherID(0);
        dir.setTrashTimeDouble(0);
    }
    // Zero in these three fields says that the row is not stored and that no folder on disk is
    // tied to it.
    dir.setID(0);
    dir.setCurrentVersionIDInFS(0);
    dir.setFSID(0);
    checkAndCorrectPathInvalid(dir);
    return dir;
}

// Works in two phases: the walk up just collects rows, and the loop after it stores them, so an
// Error during the walk leaves no half-made chain. The entry itself is changed in memory by
// inheriting flags and is not committed here; that is left to the caller.
bool CFSDBOperations::forcePath(CDBFile &entry, bool inFileSystem, bool includeSelf)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CPath place(entry.getPath());
    // With includeSelf a folder entry is part of its own chain: path /a/ and name b give (/,a) and
    // (/a/,b). For a file the argument has no effect.
    if (includeSelf && entry.isDirectory())
        place.append(CPath(entry.getName()));
    QList<QPair<QString, QString>> chain = place.decomposed(true, true, true, false);
    if (chain.isEmpty())
        KM_FSDB_RETURN(Skip);
    // Kept because the walk empties the chain, while the direct parent must still be recognised
    // when the rows are created.
    const QPair<QString, QString> deepest = chain.last();
    const bool trashed = entry.isTrashed();
    // In file system mode an invisible row is not matched here, so the disk or the defaults supply
    // the values. createOrUpdateOrReuseDirectory() searches without that limit and still reuses
    // the invisible row.
    const CDBFileFlag::Filter own = trashed
        ? (inFileSystem ? CDBFileFlag::VisibleTrashedDirectories : CDBFileFlag::TrashedDirectories)
        : (inFileSystem ? CDBFileFlag::VisibleDirectoriesNotTrashed : CDBFileFlag::DirectoriesNotTrashed);
    // Selects the folder of the same path and name in the opposite trash state. The inFileSystem
    // case matters for trashed entries alone, since untrashed ones take the disk branch below.
    const CDBFileFlag::Filter twinFilter = inFileSystem
        ? CDBFileFlag::VisibleDirectoriesNotTrashedNotVirtual
        : (trashed ? CDBFileFlag::DirectoriesNotTrashed : CDBFileFlag::TrashedDirectories);
    CDBFile parent;
    QList<CDBFile> toCreate;
    bool done = false;
    while (isRunnable() && !done && !chain.isEmpty()) {
        const QPair<QString, QString> pair = chain.takeLast();
        bool ok = false;
        const QList<CDBFile> paths = CDBFile::getEntries(entry.getSpaceID(), pair.first, pair.second, own, &ok);
        if (!ok || paths.size() > 1) {
            kmPrintAssert("(ok && (paths.size() <= 1))", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        CDBFile row;
        bool built = false;
        if (!paths.isEmpty()) {
            row = paths.first();
            built = true;
            // A visible row ends the walk: the folders above it are taken as present, and the row
            // itself is not put into toCreate.
            if (row.testFlag(CDBFileFlag::Visible)) {
                done = true;
            } else {
                row.setFlag(CDBFileFlag::Visible, true);
                row.setCurrentVersionIDInFS(0);
                row.setFSID(0);
            }
        } else if (inFileSystem && !trashed) {
            const CPath root = m_Space->getSpaceRoot();
            const CPath disk = CPath(root).append(CPath(pair.first)).append(CPath(pair.second));
            CFileInfo info(disk, false);
            // The name must match in case, so a folder "Docs" does not stand in for "docs", and a
            // file of that name does not count. Without a match built stays false and a default
            // row is queued further down.
            if (info.exists(Qt::CaseSensitive) && info.isDir()) {
                const CFileRecord record(info, root, m_Space->getVolumeInfo().data());
                CDBFile fromDisk;
                if (!dirFromFS(record, fromDisk)) {
                    kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                    KM_FSDB_RETURN(Error);
                }
                row = fromDisk;
                built = true;
                KM_LOG << "force using existing dir in fs: " << row;
            }
        } else {
            row = mkDefaultDirToForce(entry, pair.first, pair.second);
            built = true;
            KM_LOG << "force default dir: " << row;
            const QList<CDBFile> twins
                = CDBFile::getEntries(entry.getSpaceID(), pair.first, pair.second, twinFilter, &ok);
            if (!ok || twins.size() > 1) {
                kmPrintAssert("(ok && (paths.size() <= 1))", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
            // The twin lends creation time, creator, attributes and permissions, but not its ID or
            // flags: it remains a row of its own beside the new one.
            if (!twins.isEmpty()) {
                const CDBFile &twin = twins.first();
                row.setCreateTimeDouble(twin.getCreateTimeDouble());
                row.setCreatorID(twin.getCreatorID());
                row.setAttributes(twin.getAttributes());
                row.setPermissions(twin.getPermissions());
                KM_LOG << "force identic trashed/untrashed dir: " << twin;
            }
        }
        // The first row built on the way up is the nearest known folder and supplies the inherited
        // flags, unless the deepest folder is created below and replaces it.
        if (parent.getID() == 0 && parent.getName().isEmpty() && built)
            parent = row;
        // Prepending turns the upward walk into creation order: c is met first, then b, and the
        // list ends as b, c.
        if (!done)
            toCreate.prepend(built ? row : mkDefaultDirToForce(entry, pair.first, pair.second));
    }
    // Folders left without a visible row having been met mean the walk was stopped from outside;
    // creating the lower part would leave a gap in the chain.
    if (!done && !chain.isEmpty())
        KM_FSDB_RETURN(Abort);

    for (CDBFile &row : toCreate) {
        CDBLog none;
        if (!createDirectory(row, none, inFileSystem)) {
            KM_CRITICAL << "failed to force dir" << row;
            return false;
        }
        // The stored row is taken over because merging with an existing row may have added
        // OfflineAvailable or Virtual, which the entry must inherit too.
        if (row.getPath() == deepest.first && row.getName() == deepest.second)
            parent = row;
        signalPathChanged(row, Store);
    }
    if (parent.getID() != 0 || !parent.getName().isEmpty()) {
        if (parent.testFlag(CDBFileFlag::Virtual))
            entry.setFlag(CDBFileFlag::Virtual, true);
        if (parent.testFlag(CDBFileFlag::OfflineAvailable))
            entry.setFlag(CDBFileFlag::OfflineAvailable, true);
        // An invalid path passes down to what lies below it and brings Virtual with it, a flag
        // that restoreDirInFS() refuses.
        if (parent.testFlag(CDBFileFlag::InvalidPathName)) {
            entry.setFlag(CDBFileFlag::InvalidPathName, true);
            entry.setFlag(CDBFileFlag::Virtual, true);
        }
    }
    if (!inFileSystem)
        m_ScheduleOfflineAvailableTask = true;
    KM_FSDB_RETURN(Success);
}

// ---- Forced paths on disk ----------------------------------------------------

bool CFSDBOperations::forcePathInFS(const CDBFile &entry)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    QList<QPair<QString, QString>> chain = CPath(entry.getPath()).decomposed(true, true, true, false);
    QList<CDBFile> toRestore;
    const CPath root = m_Space->getSpaceRoot();
    while (isRunnable() && !chain.isEmpty()) {
        const QPair<QString, QString> pair = chain.takeLast();
        bool ok = false;
        const QList<CDBFile> paths = CDBFile::getEntries(
            entry.getSpaceID(), pair.first, pair.second, CDBFileFlag::VisibleDirectoriesNotTrashedNotVirtual, &ok);
        if (!ok || paths.size() > 1) {
            kmPrintAssert("(ok && (paths.size() <= 1))", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (paths.isEmpty()) {
            kmPrintAssert("!dirToForce.isEmpty()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Skip);
        }
        const CDBFile &dirToForce = paths.first();
        // Any marker counts: rows of older agents may carry other values.
        if (dirToForce.getCurrentVersionIDInFS() != 0) {
            const CPath folder = CPath(root).append(CPath(pair.first)).append(CPath(pair.second));
            CFileInfo info(folder, false);
            const bool exists = info.exists(Qt::CaseSensitive);
            if (exists && info.isDir())
                break;
            if (!exists)
                KM_CRITICAL << "dir is currentInFs but does not exist in fs" << dirToForce;
            else
                KM_CRITICAL << "dir is currentInFs but not a directory" << dirToForce;
            // Database and disk disagree here, so the folder is not simply made again: the
            // mismatch is registered for a scan, and the folders collected so far are left alone.
            if (setRescanErrorAndTriggerScan(folder,
                    exists ? CRescanErrorInfo::NotADirectory : CRescanErrorInfo::DirectoryDoesNotExist))
                KM_FSDB_RETURN(Rescan);
            return false;
        }
        // Parents must come before their children on disk, hence prepending during the upward
        // walk.
        toRestore.prepend(dirToForce);
    }
    // The break above also leaves entries in the chain, so a non-empty chain alone does not mean a
    // stop.
    if (!chain.isEmpty() && !isRunnable())
        KM_FSDB_RETURN(Abort);
    for (CDBFile &dir : toRestore) {
        if (!unPurgeDirectory(dir))
            return false;
    }
    KM_FSDB_RETURN(Success);
}

// Makes one folder on disk from its row and sets its permissions and attributes. The parent folder
// is not made here, so the order set up by forcePathInFS() matters.
bool CFSDBOperations::restoreDirInFS(CDBFile &dir)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    // The conditions are evaluated together when the table is built; the loop then reports the
    // first one that does not hold, by its own text.
    const struct
    {
        bool holds;
        const char *text;
    } checks[] = {
        {dir.isValid(true), "dir.isValid()"},
        {dir.isDirectory(), "dir.isDirectory()"},
        {dir.testFlag(CDBFileFlag::Visible), "dir.isVisible()"},
        {!dir.testFlag(CDBFileFlag::Virtual), "!dir.isVirtual()"},
        {!dir.isTrashed(), "!dir.isTrashed()"},
    };
    for (const auto &check : checks) {
        if (!check.holds) {
            kmPrintAssert(check.text, __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
    }
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // A path that is too long or invalid ends in Skip and not in Error, before anything on disk is
    // touched.
    if (isPathTooLong(dir.getPath(), dir.getName(), true)) {
        kmPrintAssert("!isPathTooLong(dir.getPath(), dir.getName(), dir.isDirectory())", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Skip);
    }
    if (isPathOrFileNameInvalid(dir.getPath(), dir.getName())) {
        kmPrintAssert("!isPathOrFileNameInvalid(dir.getPath(), dir.getName())", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Skip);
    }
    const CPath folder = m_Space->getSpaceRoot().append(CPath(dir.getPath())).append(CPath(dir.getName()));
    CFile folderEntry(folder);
    // Never a folder without its permissions: what was made goes again.
    if (!CDir().mkdir(folder) || !setPermissionsAndAttributes(folderEntry, dir)) {
        deleteFSDir(folder, false);
        KM_FSDB_RETURN(Delay);
    }
    KM_FSDB_RETURN(Success);
}
