#include "db/DBTransactionGuard.h"

#include "db/DBConnection.h"
#include "kernel/Global.h"

namespace {
// Writes per SQL transaction: keeps the write-ahead log and the time the
// database lock is held in one go small, so waiting threads get their turn.
const int kMaxTransactionalInsertCount = 1000;
} // namespace

CDBTransactionGuard::CDBTransactionGuard()
    : CDBTransactionGuard(CDBConnection::aquire(CDBConnection::QSQLITE))
{
}

CDBTransactionGuard::CDBTransactionGuard(CDBConnection *connection)
    : CTransactionGuard(connection, Unchecked)
    , m_Connection(connection)
{
    // Once the stop has begun no connection is handed out: the guard then
    // begins nothing, which is no fault.
    KM_ASSERT(m_Connection || !CDBConnection::mayRunStatements());
}

int CDBTransactionGuard::getMaxTransactionalInsertCount() const
{
    if (!m_Connection)
        return 0;
    // The server types and the SQLite types batch; the others never ran here.
    return m_Connection->getType() < CDBConnection::QDB2 ? kMaxTransactionalInsertCount : 0;
}
