#include "db/DBPreparedStatementCache.h"

#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "kernel/Logging.h"

CDBPreparedStatementCache::CDBPreparedStatementCache() = default;

CDBPreparedStatementCache::~CDBPreparedStatementCache()
{
    clearCache();
}

namespace {
// Prepares a new query object; false after the connection's error check.
bool prepareQuery(CDBQuery &query, CDBConnection *connection, const QString &statement)
{
    if (!query.prepare(statement)) {
        connection->checkLastError(query);
        return false;
    }
    query.setPrepared(true);
    return true;
}
} // namespace

CDBQuery CDBPreparedStatementCache::get(
    const QString &statement, CDBConnection *connection, bool *ok)
{
    if (ok)
        *ok = false;
    if (!connection) {
        KM_CRITICAL << "failed to prepare: no valid connection ...";
        return CDBQuery();
    }
    // Opening runs the pragmas under the database lock; it happens before the
    // cache's mutex is taken, so that mutex is never held while waiting for
    // the database lock (releaseAll() clears caches while holding it).
    if (!connection->isOpen() && !connection->openConnection())
        return CDBQuery();
    QMutexLocker locker(&m_Mutex);
    if (statement.isEmpty()) {
        KM_CRITICAL << "failed to prepare: empty statement ...";
        return CDBQuery();
    }
    CDBQuery *stored = m_Statements.value(statement);
    if ((stored && stored->lease()->ref.loadAcquire() > 1) || (!stored && m_Statements.size() >= kMaxStatements)) {
        // A copy handed out earlier is still alive, or the cache is full:
        // give this caller a statement of its own.
        CDBQuery fresh(*connection, statement);
        if (!prepareQuery(fresh, connection, statement))
            return CDBQuery();
        if (ok)
            *ok = true;
        return fresh;
    }
    if (!stored) {
        auto *query = new CDBQuery(*connection, statement);
        if (!prepareQuery(*query, connection, statement)) {
            delete query;
            return CDBQuery();
        }
        query->setLease(CDBQuery::CLeasePtr(new CDBQuery::CLease));
        m_Statements.insert(statement, query);
        stored = query;
    }
    if (ok)
        *ok = stored->lastQuery() == statement;
    return *stored;
}

bool CDBPreparedStatementCache::isCached(const QString &statement) const
{
    QMutexLocker locker(&m_Mutex);
    return m_Statements.contains(statement);
}

int CDBPreparedStatementCache::count() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Statements.size();
}

void CDBPreparedStatementCache::clearCache()
{
    QMutexLocker locker(&m_Mutex);
    qDeleteAll(m_Statements);
    m_Statements.clear();
}
