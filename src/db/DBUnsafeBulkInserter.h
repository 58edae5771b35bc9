#pragma once

#include <QtGlobal>

class CDBAPI;

// A scope for mass inserts. It holds the database lock for writing for its
// whole life, so no other thread runs SQL meanwhile, and between begin() and
// end() the calling thread's connection writes with "synchronous=OFF".
//
//     CDBUnsafeBulkInserter bulk;
//     bulk.begin();
//     CDBTransactionGuard guard;          // declared after: ends first
//     ... inserts, guard.commit() ...
//                                         // leaving: synchronous=FULL,
//                                         // passive checkpoint, lock released
//
// However the scope is left, the destructor puts "synchronous=FULL" back and
// checkpoints the write-ahead log without waiting for readers. SQLite refuses
// to change "synchronous" inside a transaction, so a transaction on the same
// connection must end before the inserter does.
//
// A stack object of one thread.
class CDBUnsafeBulkInserter
{
    Q_DISABLE_COPY(CDBUnsafeBulkInserter)

public:
    CDBUnsafeBulkInserter();
    ~CDBUnsafeBulkInserter();

    // Switches the connection to "synchronous=OFF"; true when that is in force.
    bool begin();
    // Back to "synchronous=FULL" and a passive checkpoint. Until both have
    // succeeded the inserter stays begun, so a later end() (at the latest the
    // destructor's) tries again.
    void end();
    bool isLocked() const { return m_Locked; }

private:
    bool m_Locked = false;
    CDBAPI *m_DB = nullptr;
    bool m_Started = false;
};
