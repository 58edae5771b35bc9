// Directory rows and the folders above an entry, in the database and on disk.

#include "sync/FSDBOperations.h"

#include "core/Space.h"
#include "db/DBFlags.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"

bool CFSDBOperations::forcePathInFS(const CDBFile &entry)
{
    // PENDING(sync): directories and forced paths; until then Success when the parent folder is on disk, else Delay
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CPath parent = m_Space->getSpaceRoot();
    parent.append(CPath(entry.getPath()));
    CFileInfo info(parent, false);
    if (info.exists(Qt::CaseSensitive) && info.isDir())
        KM_FSDB_RETURN(Success);
    KM_FSDB_RETURN(Delay);
}

bool CFSDBOperations::restoreDirInFS(CDBFile &dir)
{
    // PENDING(sync): directories and forced paths; until then the one folder with its permissions
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space || !dir.isValid(true) || !dir.isDirectory()) {
        kmPrintAssert("dir.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CPath folder = m_Space->getSpaceRoot();
    folder.append(CPath(dir.getPath()));
    folder.append(CPath(dir.getName()));
    CFile folderEntry(folder);
    if (!CDir().mkdir(folder) || !setPermissionsAndAttributes(folderEntry, dir)) {
        deleteFSDir(folder, false);
        KM_FSDB_RETURN(Delay);
    }
    KM_FSDB_RETURN(Success);
}

bool CFSDBOperations::createOrUpdateOrReuseDirectory(CDBFile &target, bool inFileSystem, CDBFile *previous)
{
    // PENDING(sync): directories and forced paths; until then the row written as found or inserted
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
    if (previous)
        *previous = dirs.isEmpty() ? CDBFile() : dirs.first();
    if (dirs.isEmpty()) {
        target.setID(0);
    } else {
        CDBFile row = dirs.first();
        if (!row.testFlag(CDBFileFlag::Visible)) {
            if (!target.isTrashed()) {
                row.setCreatorID(target.getCreatorID());
                row.setCreateTimeDouble(target.getCreateTimeDouble());
            } else {
                row.setTrasherID(target.getTrasherID());
                row.setTrashTimeDouble(target.getTrashTimeDouble());
            }
        }
        CDBFileFlag::Flags flags = target.getFlags();
        if (row.testFlag(CDBFileFlag::OfflineAvailable))
            flags |= CDBFileFlag::OfflineAvailable;
        if (row.testFlag(CDBFileFlag::Virtual))
            flags |= CDBFileFlag::Virtual;
        row.setFlags(flags);
        row.setPermissions(target.getPermissions());
        row.setAttributes(target.getAttributes());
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
