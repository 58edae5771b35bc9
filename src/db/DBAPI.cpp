#include "db/DBAPI.h"

#include "db/DBConnection.h"
#include "db/DBQuery.h"

CDBQuery CDBAPI::pragma(const QString &pragmaText, bool *ok)
{
    CDBConnection *connection = CDBConnection::aquire(CDBConnection::QSQLITE);
    if (!connection)
        return CDBQuery();
    return connection->pragma(pragmaText, ok);
}
