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
