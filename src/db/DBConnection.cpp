#include "db/DBConnection.h"

#include <atomic>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QThread>
#include <QThreadStorage>

#include "db/DBConnectOptions.h"
#include "db/DBGlobal.h"
#include "db/DBPreparedStatementCache.h"
#include "db/DBQuery.h"
#include "db/DBSQLitePlatform.h"
#include "kernel/ApplicationState.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/ReadWriteLock.h"
#include "misc/ValueMap.h"

namespace {

// Lives in a thread's local storage from its first connection on; Qt deletes
// it on that thread when the thread ends (a QThread's or an adopted one's),
// which closes the thread's connection and its statement cache there.
class CDBConnectionThreadExit
{
    Q_DISABLE_COPY(CDBConnectionThreadExit)

public:
    explicit CDBConnectionThreadExit(QThread *thread)
        : m_Thread(thread)
    {
    }
    ~CDBConnectionThreadExit();

private:
    QThread *const m_Thread;
};

// Never destroyed: threads may end after static destruction has begun.
QThreadStorage<CDBConnectionThreadExit *> &dbConnectionThreadExits()
{
    static auto *exits = new QThreadStorage<CDBConnectionThreadExit *>;
    return *exits;
}

// The application object whose end closes the connections, and whether it
// has begun to end. From then on the process is exiting: Qt's SQL module may
// be destroyed under a connection that is closed later (its statements'
// driver results are then dropped without being freed), so the thread-exit
// hooks leave their connections to the pool, which goes with the process.
std::atomic<const QCoreApplication *> s_DBConnectionApplication {nullptr};
std::atomic<bool> s_DBConnectionApplicationEnded {false};

// A post routine of the application object: runs on the application's
// thread when the object is destroyed, before static destruction.
void dbConnectionApplicationEnds()
{
    // Under the database lock: a thread-exit hook that is closing its
    // connection finishes first, and every later one sees the flag.
    CDBConnection::lockDatabase();
    s_DBConnectionApplicationEnded.store(true);
    CDBConnection::release();
    CDBConnection::unlockDatabase();
}

void dbConnectionWatchApplication(const QCoreApplication *app)
{
    const QCoreApplication *seen = s_DBConnectionApplication.load();
    if (seen == app)
        return;
    if (s_DBConnectionApplication.compare_exchange_strong(seen, app)) {
        s_DBConnectionApplicationEnded.store(false);
        qAddPostRoutine(&dbConnectionApplicationEnds);
    }
}

// The connections of the process, one per thread, owned by the pool. A
// thread's connection goes when the thread ends, through its thread-exit
// hook; the application's thread keeps its connection until release() or
// releaseAll() at shut-down, or at the latest until the application object
// is destroyed. The pool itself is never destroyed (see s_Connections()).
class CDBConnectionPool
{
    Q_DISABLE_COPY(CDBConnectionPool)

public:
    CDBConnectionPool() = default;

    CDBConnection *aquire(CDBConnection::Type type)
    {
        QThread *thread = QThread::currentThread();
        CDBConnection *made = nullptr;
        {
            QMutexLocker locker(&m_Mutex);
            if (CDBConnection *existing = m_Connections.value(thread))
                return existing;
            auto *connection = new CDBConnection(type, thread);
            if (!connection->isValid()) {
                CDBGlobal::checkSqlError(connection->lastError());
                printFatalMessage(__FILE__, __func__, __LINE__,
                    "failed to aquire connection: no valid connection ...");
            }
            m_Connections.insert(thread, connection);
            made = connection;
        }
        // The application's thread ends with the process; Qt would delete
        // its local storage with the application object, before shut-down
        // is done with the database. Its connection is closed instead when
        // the application object goes, while Qt's SQL module is still whole.
        const QCoreApplication *app = QCoreApplication::instance();
        if (app)
            dbConnectionWatchApplication(app);
        if (app && app->thread() != thread && !dbConnectionThreadExits().hasLocalData())
            dbConnectionThreadExits().setLocalData(new CDBConnectionThreadExit(thread));
        // Only this thread takes its own entry out again; the map itself is
        // read under the mutex only, as other threads insert meanwhile.
        return made;
    }

    CDBConnection *take(QThread *thread)
    {
        QMutexLocker locker(&m_Mutex);
        return m_Connections.take(thread);
    }

    void release() { delete take(QThread::currentThread()); }

    void releaseAll()
    {
        QHash<QThread *, CDBConnection *> connections;
        {
            QMutexLocker locker(&m_Mutex);
            connections.swap(m_Connections);
        }
        qDeleteAll(connections);
    }

    int count()
    {
        QMutexLocker locker(&m_Mutex);
        return m_Connections.size();
    }

private:
    QMutex m_Mutex;
    // Guarded by m_Mutex:
    QHash<QThread *, CDBConnection *> m_Connections;
};

// Class-wide state, made on first use.
std::atomic<int> s_DefaultType {CDBConnection::QSQLITE};
std::atomic<bool> s_AutoForUpdate {true};
std::atomic<bool> s_PreparedStatementCacheEnabled {true};

// The lock and the pool are never destroyed: threads still running at
// process exit run their thread-exit hooks, which take a level of the lock
// and look at the pool, possibly after static destruction has begun. What is
// left in the pool then stays reachable through it; the application
// thread's connection was closed when the application object went.
CReadWriteLock &s_DatabaseLock()
{
    static auto *lock = new CReadWriteLock("database");
    return *lock;
}

CDBConnectionPool &s_Connections()
{
    static auto *pool = new CDBConnectionPool;
    return *pool;
}

QMutex s_LastExecuteErrorMutex;
QString s_LastExecuteErrorString; // guarded by s_LastExecuteErrorMutex

// SQLite's constraint violation: a unique or foreign key refused the row.
const int kSQLiteConstraint = 19;

// The database holds login data and Space keys wrapped under built-in or
// user-name-derived keys: the file and its -wal and -shm companions are
// for their owner only, whatever the umask was when SQLite created them.
void dbConnectionKeepPrivate(const QString &databaseFile)
{
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const QByteArray path = QFile::encodeName(databaseFile + QLatin1String(suffix));
        struct stat info;
        if (::stat(path.constData(), &info) == 0 && S_ISREG(info.st_mode)
            && (info.st_mode & 077) != 0 && ::chmod(path.constData(), S_IRUSR | S_IWUSR) != 0)
            KM_WARNING << "Failed to narrow the access rights of the database file. Path:"
                       << QFile::decodeName(path);
    }
}

CDBConnectionThreadExit::~CDBConnectionThreadExit()
{
    // Closed under the database lock, as release() does. A thread that holds
    // that lock must not wait for a thread with a connection to end. A
    // thread that ends after the application object has gone leaves its
    // connection in the pool (see s_DBConnectionApplicationEnded).
    CDBConnection::lockDatabase();
    if (!s_DBConnectionApplicationEnded.load())
        delete s_Connections().take(m_Thread);
    CDBConnection::unlockDatabase();
}

} // namespace

// ---- class operations -------------------------------------------------------

namespace {
// Nesting depth of CStoppingScope on this thread.
thread_local int t_DBConnectionStoppingScopes = 0;
} // namespace

CDBConnection::CStoppingScope::CStoppingScope()
{
    ++t_DBConnectionStoppingScopes;
}

CDBConnection::CStoppingScope::~CStoppingScope()
{
    --t_DBConnectionStoppingScopes;
}

bool CDBConnection::mayRunStatements()
{
    if (CApplicationState::isRunning())
        return true;
    return t_DBConnectionStoppingScopes > 0 && CApplicationState::get() == CApplicationState::Stopping;
}

CDBConnection *CDBConnection::aquire(Type type)
{
    if (!mayRunStatements())
        return nullptr;
    if (type == QSQLITE)
        type = getDefaultType();
    return s_Connections().aquire(type);
}

void CDBConnection::release()
{
    lockDatabase();
    s_Connections().release();
    unlockDatabase();
}

int CDBConnection::connectionCountForTesting()
{
    return s_Connections().count();
}

void CDBConnection::releaseAll()
{
    lockDatabase();
    s_Connections().releaseAll();
    unlockDatabase();
}

void CDBConnection::lockDatabase()
{
    s_DatabaseLock().lockForWrite();
}

void CDBConnection::unlockDatabase()
{
    s_DatabaseLock().unlock();
}

CReadWriteLock &CDBConnection::databaseLock()
{
    return s_DatabaseLock();
}

CDBConnection::Type CDBConnection::getDefaultType()
{
    return Type(s_DefaultType.load());
}

void CDBConnection::setDefaultType(Type type)
{
    s_DefaultType.store(type);
}

bool CDBConnection::isAutoForUpdateEnabled()
{
    return s_AutoForUpdate.load();
}

void CDBConnection::setAutoForUpdate(bool enabled)
{
    s_AutoForUpdate.store(enabled);
}

bool CDBConnection::isPreparedStatementCacheEnabled()
{
    return s_PreparedStatementCacheEnabled.load();
}

void CDBConnection::enablePreparedStatementCache(bool enabled)
{
    s_PreparedStatementCacheEnabled.store(enabled);
}

QString CDBConnection::lastExecuteError()
{
    QMutexLocker locker(&s_LastExecuteErrorMutex);
    return s_LastExecuteErrorString;
}

void CDBConnection::setLastExecuteError(const QString &text)
{
    QMutexLocker locker(&s_LastExecuteErrorMutex);
    s_LastExecuteErrorString = text;
}

QString CDBConnection::typeToString(Type type)
{
    switch (type) {
    case QMYSQL:
        return QStringLiteral("QMYSQL");
    case QMARIADB:
        return QStringLiteral("QMARIADB");
    case QSQLITE:
        return QStringLiteral("QSQLITE");
    case QSQLITE2:
        return QStringLiteral("QSQLITE2");
    case QDB2:
        return QStringLiteral("QDB2");
    case QIBASE:
        return QStringLiteral("QIBASE");
    case QOCI:
        return QStringLiteral("QOCI");
    case QODBC:
        return QStringLiteral("QODBC");
    case QPSQL:
        return QStringLiteral("QPSQL");
    case QTDS:
        return QStringLiteral("QTDS");
    }
    return QString();
}

QSqlDriver *CDBConnection::getDriver(Type type)
{
    CDBConnection *connection = aquire(type);
    return connection ? connection->driver() : nullptr;
}

CDBQuery CDBConnection::makeQuery(
    const QString &statement, bool prepared, ForUpdate forUpdate, bool *ok)
{
    if (ok)
        *ok = false;
    CDBConnection *connection = aquire(QSQLITE);
    if (!connection) {
        if (CApplicationState::isRunning())
            printFatalMessage(
                __FILE__, __func__, __LINE__, "failed to makeQuery: no valid connection ...");
        return CDBQuery();
    }
    const QString trimmed = statement.trimmed();
    if (trimmed.isEmpty()) {
        KM_CRITICAL << "failed to makeQuery: empty statement ...";
        return CDBQuery();
    }
    // SQLite knows no row locks: the statement stays as it is.
    Q_UNUSED(forUpdate)
    if (!connection->openIfNeeded()) {
        // The stop may have begun since the connection was handed out.
        if (mayRunStatements())
            KM_CRITICAL << "failed to makeQuery: Open connection failed...";
        return CDBQuery();
    }
    if (!prepared) {
        if (ok)
            *ok = true;
        return CDBQuery(*connection, trimmed);
    }
    if (isPreparedStatementCacheEnabled() && connection->m_PreparedStatements)
        return connection->m_PreparedStatements->get(trimmed, connection, ok);
    CDBQuery query(*connection, trimmed);
    if (!query.prepare(trimmed)) {
        connection->checkLastError(query);
        return CDBQuery();
    }
    query.setPrepared(true);
    if (ok)
        *ok = true;
    return query;
}

// ---- a connection -------------------------------------------------------------

CDBConnection::CDBConnection(Type type, QThread *owner)
    : QSqlDatabase(typeToString(type))
    , m_PreparedStatements(new CDBPreparedStatementCache)
    , m_Type(type)
    , m_TransactionDepth(0)
    , m_Thread(owner ? owner : QThread::currentThread())
{
    KM_ASSERT(QSqlDatabase::isDriverAvailable(typeToString(type)));
    const CDBConnectOptions options = CDBConnectOptions::getDefault(type);
    setDatabaseName(options.getDatabaseName());
    setHostName(options.getHostName());
    setUserName(options.getUserName());
    setPassword(options.getPassword());
    setConnectOptions(options.getConnectOptions());
    if (options.getPort() > 0)
        setPort(options.getPort());
}

CDBConnection::~CDBConnection()
{
    if (m_TransactionDepth.loadAcquire() != 0) {
        m_TransactionDepth.storeRelease(0);
        if (!rollback())
            CDBGlobal::checkSqlError(lastError());
        // The transaction's level of the database lock belongs to the owner
        // thread; when the owner ends its own connection, that level ends too,
        // or every other thread would wait for it forever.
        if (isSQLite() && isOwnerThread())
            unlockDatabase();
    }
    m_PreparedStatements->clearCache();
    if (QSqlDatabase::isOpen())
        close();
    delete m_PreparedStatements;
    m_PreparedStatements = nullptr;
}

bool CDBConnection::isOwnerThread() const
{
    return QThread::currentThread() == m_Thread;
}

bool CDBConnection::openIfNeeded()
{
    return QSqlDatabase::isOpen() || openConnection();
}

bool CDBConnection::openConnection()
{
    KM_ASSERT_RETURN((QThread::currentThread() == m_Thread), false);
    if (!open() || isOpenError()) {
        KM_CRITICAL << "failed to open connection";
        CDBGlobal::checkSqlError(lastError());
        return false;
    }
    if (isSQLite() && !CDBSQLitePlatform::setUpHandle(*this, connectOptions())) {
        // Without its collations the handle cannot run the schema's
        // statements: close it so that the next operation sets it up again.
        KM_CRITICAL << "failed to open connection";
        close();
        return false;
    }
    static const char *const pragmas[]
        = {"page_size=4096", "journal_mode=WAL", "synchronous=FULL", "cache_size=4096"};
    for (const char *text : pragmas) {
        bool ok = false;
        pragma(QString::fromLatin1(text), &ok);
        if (!ok && !mayRunStatements()) {
            // The stop began while the handle was set up: it is set up again
            // by the next open, should the application run again.
            close();
            return false;
        }
        KM_ASSERT_RETURN(ok, false);
    }
    if (isSQLite())
        dbConnectionKeepPrivate(databaseName());
    return true;
}

CDBQuery CDBConnection::pragma(const QString &pragmaText, bool *ok)
{
    CDBQuery query(*this, QStringLiteral("PRAGMA %1").arg(pragmaText));
    const bool executed = query.execute();
    if (ok)
        *ok = executed;
    // Refused by the stop: not reported.
    if (!executed && mayRunStatements()) {
        KM_CRITICAL << query.lastError().text();
    }
    return query;
}

bool CDBConnection::execute(CDBQuery &query, int *rows, bool *constraint)
{
    KM_ASSERT_RETURN((QThread::currentThread() == m_Thread), false);
    KM_ASSERT_RETURN(isValid(), false);
    if (!mayRunStatements())
        return false;
    if (!openIfNeeded())
        return false;

    bool locked = false;
    if (isSQLite() && !isTransactionRunning()) {
        if (query.isSelect())
            s_DatabaseLock().lockForRead();
        else
            s_DatabaseLock().lockForWrite();
        locked = true;
    }

    const bool ran = query.run();
    if (constraint)
        *constraint = false;
    bool result = true;
    if (!ran) {
        if (query.lastError().nativeErrorCode().toInt() == kSQLiteConstraint) {
            // A UNIQUE, NOT NULL or trigger refusal: nothing was written, and
            // a caller that took "ran, 0 rows" for done would move memory or a
            // queue past a write that never happened. The statement text
            // carries placeholders only, never the bound values.
            const QString text = query.lastQuery().isEmpty() ? query.getStatement() : query.lastQuery();
            KM_WARNING << "Database refused the statement. Statement:" << text
                       << "Reason:" << query.lastError().databaseText();
            if (constraint)
                *constraint = true;
            query.setRowCount(0);
            if (rows)
                *rows = 0;
            if (locked)
                s_DatabaseLock().unlock();
            return false;
        } else {
            checkLastError(query);
            if (locked)
                s_DatabaseLock().unlock();
            return false;
        }
    }
    if (ran && isSQLite() && query.isSelect())
        result = query.fetchAll();
    if (rows)
        *rows = query.getRows();
    if (locked)
        s_DatabaseLock().unlock();
    return result;
}

bool CDBConnection::checkLastError(const CDBQuery &query)
{
    const QSqlError connectionError = lastError();
    const QSqlError queryError = query.lastError();
    const bool conn_ok = CDBGlobal::checkSqlError(connectionError);
    const bool query_ok = CDBGlobal::checkSqlError(queryError);
    if (conn_ok && query_ok)
        return true;
    if (!conn_ok)
        setLastExecuteError(connectionError.text());
    if (!query_ok)
        setLastExecuteError(queryError.text());
    KM_ASSERT(conn_ok && query_ok);
    return false;
}

bool CDBConnection::isPrepared(const QSqlQuery &query) const
{
    return m_PreparedStatements && m_PreparedStatements->isCached(query.lastQuery());
}

// ---- transactions -------------------------------------------------------------

bool CDBConnection::beginTransaction()
{
    KM_ASSERT_RETURN((QThread::currentThread() == m_Thread), false);
    KM_ASSERT_RETURN(isValid(), false);
    if (!openIfNeeded())
        return false;
    {
        QMutexLocker locker(&m_TransactionMutex);
        if (m_RolledBackOuterLevels > 0) {
            KM_WARNING << "Refused to begin a transaction inside one that was rolled back";
            return false;
        }
        if (m_TransactionDepth.fetchAndAddOrdered(1) > 0)
            return true;
    }
    // Taken after the transaction mutex is released: an inner level takes
    // that mutex while the outer one holds the database lock, so holding the
    // mutex while waiting for the lock would order the two both ways.
    if (isSQLite())
        s_DatabaseLock().lockForWrite();
    if (!transaction()) {
        m_TransactionDepth.storeRelease(0);
        if (isSQLite())
            s_DatabaseLock().unlock();
        CDBGlobal::checkSqlError(lastError());
        return false;
    }
    return true;
}

bool CDBConnection::commitTransaction()
{
    KM_ASSERT_RETURN((QThread::currentThread() == m_Thread), false);
    KM_ASSERT_RETURN((driver() && driver()->hasFeature(QSqlDriver::Transactions)), false);
    KM_ASSERT_RETURN(isValid(), false);
    KM_ASSERT_RETURN(QSqlDatabase::isOpen(), false);
    if (m_TransactionDepth.loadAcquire() == 0) {
        // An inner level rolled everything back: what this level wrote is
        // gone, so its commit must not report success. The level still ends
        // with its rollback.
        if (m_RolledBackOuterLevels > 0) {
            KM_WARNING << "Cannot commit: an inner level rolled the transaction back";
            return false;
        }
        return true;
    }
    if (m_TransactionDepth.fetchAndSubOrdered(1) > 1)
        return true;
    const bool committed = commit();
    std::vector<std::function<void()>> afterCommit;
    afterCommit.swap(m_AfterCommit);
    if (committed)
        m_RollbackUndo.clear();
    if (!committed) {
        CDBGlobal::checkSqlError(lastError());
        // SQLite may keep the transaction open after a failed COMMIT (a busy
        // or full disk, a deferred constraint). With the depth at zero nobody
        // would end it, and every later statement of this connection would
        // run inside it, unwritten and outside the lock: roll it back here.
        // Where SQLite already rolled back, this ROLLBACK fails harmlessly.
        rollback();
    }
    if (isSQLite())
        s_DatabaseLock().unlock();
    if (!committed)
        runRollbackUndo();
    else
        for (const auto &action : afterCommit)
            action();
    return committed;
}

bool CDBConnection::rollbackTransaction()
{
    KM_ASSERT_RETURN((QThread::currentThread() == m_Thread), false);
    KM_ASSERT_RETURN((driver() && driver()->hasFeature(QSqlDriver::Transactions)), false);
    KM_ASSERT_RETURN(isValid(), false);
    KM_ASSERT_RETURN(QSqlDatabase::isOpen(), false);
    bool rolledBack = true;
    {
        QMutexLocker locker(&m_TransactionMutex);
        if (m_TransactionDepth.loadAcquire() <= 0) {
            if (m_RolledBackOuterLevels > 0)
                --m_RolledBackOuterLevels;
            return true;
        }
        m_RolledBackOuterLevels = m_TransactionDepth.loadAcquire() - 1;
        m_TransactionDepth.storeRelease(0);
        rolledBack = rollback();
        if (isSQLite())
            s_DatabaseLock().unlock();
    }
    if (!rolledBack)
        CDBGlobal::checkSqlError(lastError());
    m_AfterCommit.clear();
    // Nothing of the transaction was committed, even when ROLLBACK failed.
    runRollbackUndo();
    return rolledBack;
}

void CDBConnection::onRollback(std::function<void()> undo)
{
    KM_ASSERT_RETURN_VOID((QThread::currentThread() == m_Thread));
    if (undo && isTransactionRunning())
        m_RollbackUndo.push_back(std::move(undo));
}

void CDBConnection::onCommit(std::function<void()> action)
{
    KM_ASSERT_RETURN_VOID((QThread::currentThread() == m_Thread));
    if (!action)
        return;
    if (isTransactionRunning()) {
        m_AfterCommit.push_back(std::move(action));
        return;
    }
    // The caller's transaction was rolled back by an inner level: whatever it
    // registers belongs to work that will never be written.
    if (m_RolledBackOuterLevels > 0)
        return;
    action();
}

void CDBConnection::runRollbackUndo()
{
    std::vector<std::function<void()>> steps;
    steps.swap(m_RollbackUndo);
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
        (*it)();
}

// ---- formatting -----------------------------------------------------------------

QString CDBConnection::valueToStringFormatted(const QVariant &value, bool *ok) const
{
    if (ok)
        *ok = false;
    KM_ASSERT_RETURN(value.isValid(), QString());
    KM_ASSERT_RETURN(driver(), QString());

    const auto formatOne = [this](const QVariant &v) -> QString {
        switch (v.type()) {
        case QVariant::Invalid:
        case QVariant::Bool:
        case QVariant::Int:
        case QVariant::UInt:
        case QVariant::LongLong:
        case QVariant::ULongLong:
        case QVariant::Double:
        case QVariant::Char:
        case QVariant::String:
        case QVariant::ByteArray:
        case QVariant::Date:
        case QVariant::DateTime: {
            QSqlField field(QString(), v.type());
            field.setValue(v);
            return driver()->formatValue(field, false);
        }
        default:
            return QString();
        }
    };

    QString text;
    const bool isValueList = value.userType() == qMetaTypeId<CValueList>();
    if (isValueList || value.type() == QVariant::List || value.type() == QVariant::StringList) {
        const QVariantList list = isValueList ? QVariantList(value.value<CValueList>()) : value.toList();
        if (list.isEmpty()) {
            text = formatOne(QVariant());
        } else {
            QStringList parts;
            for (const QVariant &element : list)
                parts << formatOne(element);
            text = parts.join(QLatin1Char(','));
        }
    } else {
        text = formatOne(value);
    }
    if (ok)
        *ok = !text.isEmpty();
    return text;
}
