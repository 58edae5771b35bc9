#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

class CDBConnection;
class CDBQuery;

// The prepared queries of one connection, one per distinct statement text
// (compared exactly), so that a thread prepares each statement once. Owned by
// its CDBConnection and used on that connection's thread; nothing is evicted
// until the cache is cleared. A stored query keeps the rows of its last run,
// so the cache holds at most kMaxStatements texts: beyond them (statements
// built with their values in the text) each caller gets a query of its own,
// which goes with its rows when the caller drops it.
//
// get() hands out a copy of the stored query, which shares its prepared
// statement. While any such copy is still alive (its rows may still be read),
// the same text gets a freshly prepared query of its own that is not stored,
// so one caller's execution never replaces the rows another is reading.
class CDBPreparedStatementCache
{
    Q_DISABLE_COPY(CDBPreparedStatementCache)

public:
    static const int kMaxStatements = 512;

    CDBPreparedStatementCache();
    ~CDBPreparedStatementCache();

    CDBQuery get(const QString &statement, CDBConnection *connection, bool *ok = nullptr);
    bool isCached(const QString &statement) const;
    int count() const;
    void clearCache();

private:
    mutable QMutex m_Mutex;
    // Guarded by m_Mutex; the cache owns the queries.
    QHash<QString, CDBQuery *> m_Statements;
};
