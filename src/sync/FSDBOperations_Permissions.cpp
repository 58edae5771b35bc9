#include "sync/FSDBOperations.h"

#include "db/DBFile.h"

void CFSDBOperations::checkAndCorrectPermissions(CDBFile &entry)
{
    // PENDING(sync): the supported bits and the defaults; until then every bit is kept
    Q_UNUSED(entry)
}
