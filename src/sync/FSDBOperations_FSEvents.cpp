/*
 * Deletes the stored file system events of one Space and, only if that succeeded, signals the end
 * of its FDT_Locked delays; Space ID 0 is refused.
 */
#include "sync/FSDBOperations.h"

#include "db/DBAPI.h"
#include "kernel/Global.h"

bool CFSDBOperations::cleanupFSEvents(quint32 spaceID)
{
    if (spaceID == 0) {
        kmPrintAssert("(spaceID != 0)", __FILE__, __LINE__, nullptr);
        return false;
    }
    const bool deleted = CDBAPI().deleteAllEventFs(spaceID);
    if (deleted)
        signalFileAllUndelayed(spaceID, CDelayedEventManager::FDT_Locked);
    return deleted;
}
