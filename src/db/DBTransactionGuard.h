#pragma once

#include "misc/TransactionGuard.h"

class CDBConnection;

// The scoped database transaction: work that must land together is begun,
// run and committed through a guard on the caller's stack; a guard that leaves
// its scope uncommitted rolls back.
//
//     CDBTransactionGuard guard;
//     if (!guard.begin())
//         return false;
//     for (int i = 0; i < rows.size(); ++i) {
//         if (!insert(rows.at(i)))
//             return false;                      // rolled back on leaving
//         const int batch = guard.getMaxTransactionalInsertCount();
//         if (batch > 0 && (i + 1) % batch == 0 && !guard.commitAndBegin())
//             return false;
//     }
//     return guard.commit();
//
// Guards nest through the connection's transaction depth: an inner guard only
// adds a level, the outermost commit writes. A rollback by any guard rolls back
// the connection's whole transaction; the outer guards' commits then fail (their
// work is gone) and no new guard may begin until each of them has ended.
//
// A guard belongs to the thread whose connection it uses, and to one scope.
class CDBTransactionGuard : public CTransactionGuard
{
    Q_DISABLE_COPY(CDBTransactionGuard)

public:
    // On the calling thread's connection; none while the application is not
    // running, and then every operation fails.
    CDBTransactionGuard();
    explicit CDBTransactionGuard(CDBConnection *connection);

    // How many writes a caller puts into one SQL transaction before it calls
    // commitAndBegin(); 0 means no limit.
    int getMaxTransactionalInsertCount() const;

private:
    CDBConnection *const m_Connection;
};
