// Writing versions and their metadata to the Space folder.

#include "sync/FSDBOperations.h"

#include "core/Space.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "sync/SpaceFileCacheManager.h"

bool CFSDBOperations::restoreFileVersionInFS(CDBFile &file, CDBVersion &version)
{
    // PENDING(sync): writing versions to disk; until then only from the Space file cache, else WaitForDownload
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space || !file.isValid(true) || !version.isValid(true)) {
        kmPrintAssert("m_Space && file.isValid() && version.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CPath target = m_Space->getSpaceRoot();
    target.append(CPath(file.getPath()));
    target.append(CPath(file.getName()));
    CSpaceFileCacheManager *cache = CKernel::sSpaceFileCacheManager();
    if (cache && cache->moveOut(version.getSpaceID(), version.getGlobalID(), target, false))
        KM_FSDB_RETURN(Success);
    KM_FSDB_RETURN(WaitForDownload);
}

bool CFSDBOperations::setPermissionsAndAttributes(const CPath &path, const CDBFile &entry)
{
    // PENDING(sync): writing versions to disk; until then the permissions only
    return CFile::setPermissions(path, entry.getPermissions());
}
