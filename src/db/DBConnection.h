#pragma once

#include <functional>
#include <vector>

#include <QAtomicInt>
#include <QMutex>
#include <QSqlDatabase>
#include <QString>

#include "misc/TransactionGuard.h"

class CDBPreparedStatementCache;
class CDBQuery;
class CReadWriteLock;
class QSqlDriver;
class QSqlQuery;
class QThread;
class QVariant;

// One SQLite connection per thread under one process-wide read/write lock.
//
// Every thread that touches the database gets its own connection through
// aquire(), created on the thread's first use and kept until release(), the
// end of the thread (a thread-exit hook closes it and its statement cache on
// that thread; any thread but the application's) or releaseAll() at
// database shut-down; the application thread's connection goes at the latest
// when the application object is destroyed. The pool and the lock are never
// destroyed, as threads may still end while the process exits. A connection opens lazily (first
// statement), registers the collations and applies the four pragmas, runs the
// statements that CDBQuery builds and nested transactions that count levels.
//
// All SQL of the process is ordered by the database lock: execute() takes it
// for reading around a SELECT (which it reads to the end at once, so callers
// move over rows in memory without the lock) and for writing around any other
// statement; a transaction holds it for writing from its outermost begin to its
// last commit or rollback; lockDatabase()/unlockDatabase() hold it for writing
// around sections of several statements. The writer may take it again in any
// mode; a thread that holds it only for reading never asks for writing.
//
// Lock order: the database lock, then a Space's write lock or a component's
// own mutex. A connection's transaction mutex, the pool's mutex and the
// last-error mutex are held only for their own short work; a transaction
// mutex is never held while waiting for the database lock.
//
// Once the application state has left running, no connection is handed out and
// statements fail quietly.
//
// Its nested transactions are those a CDBTransactionGuard drives.
class CDBConnection : public QSqlDatabase, public CTransactional
{
    Q_DISABLE_COPY(CDBConnection)

public:
    // The driver kinds. Every connection the agent makes is QSQLITE; the
    // others exist only as names.
    enum Type {
        QMYSQL = 0,
        QMARIADB = 1,
        QSQLITE = 2,
        QSQLITE2 = 3,
        QDB2 = 4,
        QIBASE = 5,
        QOCI = 6,
        QODBC = 7,
        QPSQL = 8,
        QTDS = 9,
    };

    // Row locking of makeQuery(); SQLite statements are never changed by it.
    enum ForUpdate {
        ForceForUpdate = 0,
        AutoForUpdate = 1,
        NoForUpdate = 2,
    };

    // A closed connection with the default connect options of its type, owned
    // by the given thread (null: the calling thread).
    explicit CDBConnection(Type type, QThread *owner = nullptr);
    ~CDBConnection() override;

    static CDBConnection *aquire(Type type = QSQLITE);
    // Statements run while the application runs; on a thread inside a
    // CStoppingScope also while it is stopping (never once stopped).
    static bool mayRunStatements();
    // Lets the calling thread run statements while the application is
    // stopping: for the checks of an orderly stop, which must read the
    // final rows after every task has ended.
    class CStoppingScope
    {
        Q_DISABLE_COPY(CStoppingScope)

    public:
        CStoppingScope();
        ~CStoppingScope();
    };
    static void release();
    static void releaseAll();
    // The connections the pool holds now.
    static int connectionCountForTesting();

    static void lockDatabase();
    static void unlockDatabase();
    // The process-wide lock itself, for guards that hold it for a scope.
    static CReadWriteLock &databaseLock();

    static CDBQuery makeQuery(
        const QString &statement, bool prepared, ForUpdate forUpdate, bool *ok = nullptr);

    static Type getDefaultType();
    static void setDefaultType(Type type);
    static bool isAutoForUpdateEnabled();
    static void setAutoForUpdate(bool enabled);
    static bool isPreparedStatementCacheEnabled();
    static void enablePreparedStatementCache(bool enabled);
    static QString lastExecuteError();
    static void setLastExecuteError(const QString &text);
    static QString typeToString(Type type);
    static QSqlDriver *getDriver(Type type = QSQLITE);

    Type getType() const { return m_Type; }
    bool isTransactionRunning() const override { return m_TransactionDepth.loadAcquire() > 0; }
    bool isSQLite() const { return m_Type == QSQLITE || m_Type == QSQLITE2; }
    QThread *ownerThread() const { return m_Thread; }

    bool openConnection();
    bool beginTransaction() override;
    bool commitTransaction() override;
    bool rollbackTransaction() override;
    // Memory that follows a write of the running transaction: `undo` runs
    // (on this thread, newest first, with no lock of the connection held)
    // when the transaction is rolled back or its commit fails, and is dropped
    // when it commits. Without a running transaction nothing is kept.
    void onRollback(std::function<void()> undo);
    // Memory that may follow a write only once it is durable: `action` runs
    // (on this thread, oldest first, after the database lock of the
    // transaction was released) right after the outermost commit succeeded,
    // and is dropped when the transaction is rolled back or its commit fails.
    // Without a running transaction it runs at once; inside a transaction an
    // inner level already rolled back it is dropped, as that work is lost.
    void onCommit(std::function<void()> action);

    // False when the statement failed or SQLite refused it (a UNIQUE or NOT
    // NULL column, a trigger's RAISE(ABORT)); a refusal logs one [Warning]
    // line with the statement's text, never its bound values, and sets
    // `constraint` and `rows` (0).
    bool execute(CDBQuery &query, int *rows = nullptr, bool *constraint = nullptr);
    bool checkLastError(const CDBQuery &query);
    CDBQuery pragma(const QString &pragmaText, bool *ok = nullptr);
    bool isPrepared(const QSqlQuery &query) const;
    QString valueToStringFormatted(const QVariant &value, bool *ok = nullptr) const;

    CDBPreparedStatementCache *preparedStatements() const { return m_PreparedStatements; }

private:
    bool isOwnerThread() const;
    bool openIfNeeded();

    // Set in the constructor; used only on the owner thread:
    CDBPreparedStatementCache *m_PreparedStatements;
    const Type m_Type;
    // Changed only on the owner thread; read atomically from anywhere.
    QAtomicInt m_TransactionDepth;
    // Serialises beginTransaction() and rollbackTransaction().
    QMutex m_TransactionMutex;
    // Outer levels still open when an inner level rolled the transaction
    // back; owner thread only. Until each has ended, their commits fail and
    // no new level may begin, so nobody takes the lost work for written.
    int m_RolledBackOuterLevels = 0;
    // Owner thread only: the undo steps of the running transaction.
    std::vector<std::function<void()>> m_RollbackUndo;
    // Owner thread only: the after-commit actions of the running transaction.
    std::vector<std::function<void()>> m_AfterCommit;
    void runRollbackUndo();
    QThread *const m_Thread;
};
