/*
 * Tests how nested CDBTransactionGuard objects and CDBUnsafeBulkInserter act on the calling
 * thread's connection and on the process-wide write lock. Guards on one connection share a single
 * SQL transaction: an inner commit only ends its level, the outermost commit writes, and a
 * rollback, even of an inner level, discards everything. Results are checked through the
 * connection with countRows(), through a separate SQLite handle with committedRows(), and at the
 * lock with holdsWriteLock(). Where both classes are used, the inserter begins before the guard
 * and ends after it, because "synchronous" cannot change inside a transaction.
 */
#include <atomic>

#include <QFileInfo>
#include <QThread>
#include <QtTest>

#include <sqlite3.h>

#include "misc/ReadWriteLock.h"
#include "core/Task.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "db/DBUnsafeBulkInserter.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Returns -1 when the query fails, so that a missing table is not mistaken for an empty one. It
// reads through the calling thread's connection and therefore also sees rows that thread has not
// committed yet.
int countRows(const QString &table)
{
    CDBQuery q = CDBQuery::mkQuery(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table));
    if (!q.execute() || !q.first())
        return -1;
    return q.valueAsInt(0, nullptr, true);
}

// Opens no transaction of its own: the row joins the one running on this thread's connection, or
// is committed at once when there is none.
bool insertRow(int value)
{
    CDBQuery q = CDBQuery::mkPrepared(QStringLiteral("INSERT INTO t (v) VALUES (?)"));
    q.bindValue(0, value);
    return q.execute();
}

QString pragmaText(const QString &name)
{
    CDBQuery q = CDBConnection::aquire()->pragma(name);
    return q.first() ? q.value(0).toString() : QString();
}

// Answers for the calling thread only: a lock held by another thread gives false as well.
bool holdsWriteLock()
{
    return CDBConnection::databaseLock().getWriter() == QThread::currentThread();
}

// What another program sees of the file: a handle of its own, outside the
// process-wide lock, reading only what was committed.
int committedRows(const QString &file, const char *table)
{
    // rows stays at -1 unless open, prepare and step all succeed, so an error differs from a count
    // of 0.
    sqlite3 *handle = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &handle, SQLITE_OPEN_READONLY, nullptr)
        == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        const QByteArray sql = QByteArray("SELECT COUNT(*) FROM ") + table;
        if (sqlite3_prepare_v2(handle, sql.constData(), -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            rows = sqlite3_column_int(statement, 0);
        // The statement has to go before the handle, since sqlite3_close() refuses to close while
        // one is left. Both calls accept null, and the close stands outside the if because a
        // failed open can still leave a handle to free.
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return rows;
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and each data row, so a case starts
// with a new database and no tables.
class TestTransaction : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBTestDatabase> m_Db;

private slots:
    void init()
    {
        m_Db.reset(new CDBTestDatabase);
        QVERIFY(m_Db->isValid());
    }

    void cleanup()
    {
        // guardWithoutConnectionFails() puts the application into the stopping state. Should a
        // test end there, the next ones would get no connection, so the state is restored before
        // the database goes.
        if (!CTask::isApplicationRunning())
            CTask::setApplicationState(CTask::AppStateRunning);
        m_Db.reset();
    }

    void guardWithoutBeginIssuesNoSql()
    {
        CLogCapture capture;
        {
            CDBTransactionGuard guard;
            QVERIFY(!guard.isTransactionRunning());
        }
        // Not even opened: the guard ran no statement.
        QVERIFY(!CDBConnection::aquire()->isOpen());
        QVERIFY(!holdsWriteLock());
        QVERIFY(capture.entries().isEmpty());
    }

    void uncommittedGuardRollsBack()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        {
            // The guard leaves the block without a commit, so its destructor has to roll back row
            // 1 and give the write lock back.
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            QVERIFY(guard.isTransactionRunning());
            QVERIFY(holdsWriteLock());
            QVERIFY(insertRow(1));
        }
        QVERIFY(!CDBConnection::aquire()->isTransactionRunning());
        QVERIFY(!holdsWriteLock());
        QCOMPARE(countRows("t"), 0);

        {
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            QVERIFY(insertRow(2));
            QVERIFY(guard.commit());
            QVERIFY(!guard.isTransactionRunning());
        }
        int seen = -1;
        // Counts on another thread, and so on another connection. The result 1 means that row 2
        // was committed and that no lock was left behind to block the reader.
        QVERIFY(runOnThread([&] { seen = countRows("t"); }));
        QCOMPARE(seen, 1);
    }

    void beginTwiceAddsOneLevel()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        CDBTransactionGuard guard;
        QVERIFY(guard.begin());
        // The second begin() succeeds but is not counted. If it were, the single commit below
        // would leave a level open, the lock held and the row unwritten.
        QVERIFY(guard.begin());
        QVERIFY(insertRow(1));
        // One commit ends the guard's only level and writes.
        QVERIFY(guard.commit());
        QVERIFY(!guard.isTransactionRunning());
        QVERIFY(!holdsWriteLock());
        QCOMPARE(committedRows(m_Db->filePath(), "t"), 1);
    }

    void innerCommitWritesOnlyWithTheOuter()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        CDBTransactionGuard outer;
        QVERIFY(outer.begin());
        QVERIFY(insertRow(1));
        {
            CDBTransactionGuard inner;
            QVERIFY(inner.begin());
            QVERIFY(insertRow(2));
            QVERIFY(inner.commit());
        }
        QVERIFY(outer.isTransactionRunning());
        QVERIFY(holdsWriteLock());
        // Both rows are in the open transaction, so a separate handle still counts 0 although the
        // inner commit reported success. The outer commit turns this into 2.
        QCOMPARE(committedRows(m_Db->filePath(), "t"), 0);
        QVERIFY(outer.commit());
        QCOMPARE(committedRows(m_Db->filePath(), "t"), 2);
    }

    void rolledBackLevelsFailUntilTheyEnd()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        CLogCapture capture;
        {
            CDBTransactionGuard outer;
            QVERIFY(outer.begin());
            QVERIFY(insertRow(1));
            {
                CDBTransactionGuard middle;
                QVERIFY(middle.begin());
                {
                    CDBTransactionGuard inner;
                    QVERIFY(inner.begin());
                    QVERIFY(insertRow(2));
                    // Ends the SQL transaction while the levels of middle and outer are still
                    // open. Until those have ended too, begin() and commit() fail on this
                    // connection; otherwise later statements would be written one by one while the
                    // outer code believes they are protected.
                    QVERIFY(inner.rollback());
                }
                // Nothing may start inside a transaction that is gone.
                CDBTransactionGuard late;
                QVERIFY(!late.begin());
                QVERIFY(!middle.commit());
            }
            CDBTransactionGuard late;
            QVERIFY(!late.begin());
            QVERIFY(!outer.commit());
            // The failed commit did not end the outer level, so this rollback still has something
            // to end and returns true.
            QVERIFY(outer.rollback());
        }
        QCOMPARE(countRows("t"), 0);
        QVERIFY(capture.contains("Cannot commit: an inner level rolled the transaction back"));

        // Once every level has ended, the connection works as before.
        CDBTransactionGuard next;
        QVERIFY(next.begin());
        QVERIFY(insertRow(3));
        QVERIFY(next.commit());
        QCOMPARE(committedRows(m_Db->filePath(), "t"), 1);
    }

    void innerGuardWithoutCommitRollsBackEverything()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        CLogCapture capture;
        {
            CDBTransactionGuard outer;
            QVERIFY(outer.begin());
            QVERIFY(insertRow(1));
            {
                CDBTransactionGuard inner;
                QVERIFY(inner.begin());
                QVERIFY(insertRow(2));
            }
            // The inner rollback ended the connection's whole transaction, so
            // the outer commit cannot claim the rows were written.
            QVERIFY(!outer.isTransactionRunning());
            QVERIFY(!holdsWriteLock());
            QVERIFY(!outer.commit());
        }
        QCOMPARE(countRows("t"), 0);

        // A later guard starts a fresh SQL transaction.
        CDBTransactionGuard next;
        QVERIFY(next.begin());
        QVERIFY(insertRow(3));
        QVERIFY(next.commit());
        QCOMPARE(committedRows(m_Db->filePath(), "t"), 1);
        // An early return through an inner guard is a normal way out, so neither it nor the
        // refused outer commit may log a critical message or an assertion.
        QVERIFY(capture.withTag("[Critical]").isEmpty());
        QVERIFY(capture.withTag("[Assert]").isEmpty());
    }

    void commitWithoutBeginAsserts()
    {
        CDBTransactionGuard guard;
        CLogCapture capture;
        // Rolling back with nothing begun is harmless and returns false without a message, which
        // lets cleanup code call it freely. Committing with nothing begun is a mistake of the
        // caller and asserts.
        QVERIFY(!guard.rollback());
        QVERIFY(capture.entries().isEmpty());
        QVERIFY(!guard.commit());
        QCOMPARE(capture.withTag("[Assert]").size(), 1);
        QVERIFY(capture.contains("(m_Started && !m_Completed)"));
    }

    void completedGuardBeginsAgain()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        CDBTransactionGuard guard;
        QVERIFY(guard.begin());
        QVERIFY(insertRow(1));
        // Row 1 is dropped here and the guard goes on in a new transaction. Row 2 and later row 3
        // are committed, which leaves exactly the values 2 and 3.
        QVERIFY(guard.rollbackAndBegin());
        QVERIFY(guard.isTransactionRunning());
        QVERIFY(insertRow(2));
        QVERIFY(guard.commit());
        // After a commit there is nothing left to undo: the call returns false and row 2 stays.
        QVERIFY(!guard.rollback());
        QVERIFY(guard.begin());
        QVERIFY(insertRow(3));
        QVERIFY(guard.commit());
        CDBQuery q = CDBQuery::mkQuery("SELECT v FROM t ORDER BY v");
        QVERIFY(q.execute());
        QCOMPARE(q.getRows(), 2);
        QVERIFY(q.next());
        QCOMPARE(q.valueAsInt(0), 2);
        QVERIFY(q.next());
        QCOMPARE(q.valueAsInt(0), 3);
    }

    void commitAndBeginBatchesWrites()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        CDBTransactionGuard guard;
        const int batch = guard.getMaxTransactionalInsertCount();
        QCOMPARE(batch, 1000);
        QVERIFY(guard.begin());
        QList<int> committedAtBatchEnds;
        for (int i = 0; i < 2500; ++i) {
            QVERIFY(insertRow(i));
            // With a batch of 1000 this is true at i = 999 and i = 1999. The last 500 rows have no
            // batch end of their own and reach the file only with the final commit().
            if ((i + 1) % batch == 0) {
                QVERIFY(guard.commitAndBegin());
                QVERIFY(guard.isTransactionRunning());
                committedAtBatchEnds << committedRows(m_Db->filePath(), "t");
            }
        }
        QCOMPARE(committedAtBatchEnds, (QList<int> {1000, 2000}));
        QCOMPARE(committedRows(m_Db->filePath(), "t"), 2000);
        QVERIFY(guard.commit());
        QCOMPARE(committedRows(m_Db->filePath(), "t"), 2500);
    }

    void maxTransactionalInsertCount_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("count");
        // The enum values are cast to int because the column is declared as int. The test casts
        // them back before it makes the connection.
        QTest::newRow("QSQLITE") << int(CDBConnection::QSQLITE) << 1000;
        QTest::newRow("QMYSQL") << int(CDBConnection::QMYSQL) << 1000;
        QTest::newRow("QSQLITE2") << int(CDBConnection::QSQLITE2) << 1000;
        QTest::newRow("QDB2") << int(CDBConnection::QDB2) << 0;
        QTest::newRow("QPSQL") << int(CDBConnection::QPSQL) << 0;
    }

    void maxTransactionalInsertCount()
    {
        QFETCH(int, type);
        QFETCH(int, count);
        // Only the SQLite driver is installed; the others exist as types.
        CLogCapture capture;
        CDBConnection connection(static_cast<CDBConnection::Type>(type));
        // The guard is only asked for its count and never begun, so the connection does not have
        // to be opened.
        const CDBTransactionGuard guard(&connection);
        QCOMPARE(guard.getMaxTransactionalInsertCount(), count);
    }

    void guardWithoutConnectionFails()
    {
        CLogCapture capture;
        CTask::setApplicationState(CTask::AppStateStopping);
        // A guard picks its connection when it is made. This one stays without one even after the
        // state is set back to running, which is why the loop below can treat both guards alike.
        CDBTransactionGuard stopped;
        CTask::setApplicationState(CTask::AppStateRunning);
        // Refused by the stop: no fault. Made without one while running: a fault.
        QCOMPARE(capture.withTag("[Assert]").size(), 0);
        CDBTransactionGuard null(nullptr);
        QCOMPARE(capture.withTag("[Assert]").size(), 1);
        QVERIFY(capture.contains("m_Connection"));

        // Without a connection the calls fail quietly and the insert count is 0. A caller that
        // divides by that count has to have checked begin() first.
        for (CDBTransactionGuard *guard : {&stopped, &null}) {
            QVERIFY(!guard->begin());
            QVERIFY(!guard->isTransactionRunning());
            QCOMPARE(guard->getMaxTransactionalInsertCount(), 0);
            QVERIFY(!guard->rollback());
        }
        QVERIFY(!CDBConnection::aquire()->isOpen());
    }

    // SQLite keeps a transaction open when its COMMIT fails on a deferred
    // constraint (or a busy or full disk); a failed commit must still leave no
    // transaction running once the guard is gone.
    // Memory that follows a transaction's writes is put back exactly when
    // the writes are lost: at a rollback or a failed commit, newest first.
    void rollbackUndoFollowsTheOutcome_data()
    {
        // The outcome selects the path: 0 leaves the outer guard without a commit, 1 rolls back
        // the inner level, 2 commits, 3 commits with a broken reference, and 4 registers the step
        // before any transaction runs.
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("undone");
        QTest::newRow("rolled back") << 0 << QStringLiteral("b,a");
        QTest::newRow("inner level rolls back") << 1 << QStringLiteral("b,a");
        QTest::newRow("committed") << 2 << QString();
        QTest::newRow("commit fails") << 3 << QStringLiteral("b,a");
        QTest::newRow("no transaction") << 4 << QString();
    }

    void rollbackUndoFollowsTheOutcome()
    {
        QFETCH(int, outcome);
        QFETCH(QString, undone);
        QVERIFY(CDBTestDatabase::exec("PRAGMA foreign_keys=ON"));
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE p (id INTEGER PRIMARY KEY)"));
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE c (pid INTEGER REFERENCES p (id) "
                                      "DEFERRABLE INITIALLY DEFERRED)"));
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        CDBConnection *connection = CDBConnection::aquire();
        QStringList steps;
        const auto remember = [&](const QString &name) {
            // The step may run long after remember() has returned, so it takes its own copy of
            // name. steps is held by reference and has to outlive the transaction.
            connection->onRollback([&steps, name] { steps << name; });
        };
        CLogCapture capture;
        if (outcome == 4) {
            // Registered with no transaction running, so the step belongs to none. The guard below
            // rolls back without running it, and steps stays empty.
            remember(QStringLiteral("a"));
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            QVERIFY(insertRow(1));
        } else {
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            QVERIFY(insertRow(1));
            remember(QStringLiteral("a"));
            {
                CDBTransactionGuard inner;
                QVERIFY(inner.begin());
                QVERIFY(insertRow(2));
                remember(QStringLiteral("b"));
                if (outcome == 1) {
                    QVERIFY(inner.rollback());
                    // Undone with the rollback, before the outer level ends.
                    QCOMPARE(steps.join(QLatin1Char(',')), undone);
                } else {
                    QVERIFY(inner.commit());
                    // The inner commit is not final, so step b is neither run nor dropped yet.
                    // With outcome 0 or 3 it still runs later, ahead of a.
                    QVERIFY(steps.isEmpty());
                }
            }
            // Table p is empty, so 42 has no parent row. The constraint is deferred: the insert
            // itself succeeds and only the commit fails.
            if (outcome == 3)
                QVERIFY(CDBTestDatabase::exec("INSERT INTO c (pid) VALUES (42)"));
            if (outcome == 2 || outcome == 3)
                QCOMPARE(guard.commit(), outcome == 2);
        }
        QCOMPARE(steps.join(QLatin1Char(',')), undone);

        // Nothing is kept for a later transaction.
        steps.clear();
        {
            // Rolls back without having registered a step. Anything left over from the first part
            // would run now and show up in steps.
            CDBTransactionGuard later;
            QVERIFY(later.begin());
            QVERIFY(insertRow(3));
        }
        QVERIFY(steps.isEmpty());
    }

    void failedCommitLeavesNoTransactionBehind()
    {
        QVERIFY(CDBTestDatabase::exec("PRAGMA foreign_keys=ON"));
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE p (id INTEGER PRIMARY KEY)"));
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE c (pid INTEGER REFERENCES p (id) "
                                      "DEFERRABLE INITIALLY DEFERRED)"));
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        CLogCapture capture;
        {
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            QVERIFY(insertRow(1));
            // The insert is accepted because the check is deferred, and the missing parent 42
            // makes the commit fail. Row 1 in t has to be lost with it.
            QVERIFY(CDBTestDatabase::exec("INSERT INTO c (pid) VALUES (42)"));
            QVERIFY(!guard.commit());
            QVERIFY(capture.contains("FOREIGN KEY constraint failed"));
        }
        QVERIFY(!holdsWriteLock());
        QVERIFY(!CDBConnection::aquire()->isTransactionRunning());
        // Nothing of the failed transaction stayed, and the next statement is
        // written at once instead of joining a transaction left open.
        QCOMPARE(countRows("c"), 0);
        QCOMPARE(countRows("t"), 0);
        // Runs without a guard. A transaction left open would swallow this row, and the separate
        // handle would count 0 instead of 1.
        QVERIFY(insertRow(2));
        QCOMPARE(committedRows(m_Db->filePath(), "t"), 1);
        CDBTransactionGuard next;
        QVERIFY(next.begin());
        QVERIFY(insertRow(3));
        QVERIFY(next.commit());
        QCOMPARE(committedRows(m_Db->filePath(), "t"), 2);
    }

    // ---- bulk inserter ----------------------------------------------------------

    void bulkInserterHoldsTheLockForItsLife()
    {
        CLogCapture capture;
        {
            CDBUnsafeBulkInserter bulk;
            QVERIFY(bulk.isLocked());
            QVERIFY(holdsWriteLock());
            bulk.end();
        }
        QVERIFY(!holdsWriteLock());
        // Neither end() without begin() nor the destructor ran a pragma.
        QVERIFY(!CDBConnection::aquire()->isOpen());
        QVERIFY(capture.entries().isEmpty());
    }

    void otherThreadsWaitForTheBulkInserter()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        std::atomic<int> seen {-1};
        // Declared outside the block so that the thread object outlives the inserter. The thread
        // can finish only once the lock is free, and it is joined after the block.
        QScopedPointer<QThread> reader;
        {
            CDBUnsafeBulkInserter bulk;
            QVERIFY(bulk.begin());
            reader.reset(QThread::create([&] {
                seen = countRows("t");
                CDBConnection::release();
            }));
            reader->start();
            // A result of false means that the thread has not finished after 200 ms, as expected
            // while the lock is held here.
            QVERIFY(!reader->wait(200));
            QVERIFY(insertRow(1));
        }
        QVERIFY(reader->wait(60000));
        // The row was inserted while the lock was held, so a count of 1 shows that the reader got
        // its turn only afterwards.
        QCOMPARE(seen.load(), 1);
    }

    void bulkInsertSwitchesSynchronousOff()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        QCOMPARE(pragmaText("synchronous"), QStringLiteral("2"));
        CLogCapture capture;
        {
            CDBUnsafeBulkInserter bulk;
            QVERIFY(bulk.begin());
            QCOMPARE(pragmaText("synchronous"), QStringLiteral("0"));
            // The refused second begin() does not disturb the first: the following end() still
            // switches back to FULL.
            QVERIFY(!bulk.begin());
            QVERIFY(capture.contains("!m_Started"));
            bulk.end();
            QCOMPARE(pragmaText("synchronous"), QStringLiteral("2"));
            QVERIFY(holdsWriteLock());
        }
        QVERIFY(!holdsWriteLock());
    }

    void failedBulkInsertRestoresSynchronousFull()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER, pad TEXT)"));
        const qint64 fileSizeBefore = QFileInfo(m_Db->filePath()).size();
        CLogCapture capture;
        // A bulk insert that commits its first batch and fails in the second:
        // it returns early and leaves everything to the scope objects.
        const auto bulkInsert = [] {
            // Declared before the guard and therefore destroyed after it. The guard's rollback has
            // to come first, as the inserter cannot set "synchronous" back while the transaction
            // is open.
            CDBUnsafeBulkInserter bulk;
            if (!bulk.begin())
                return false;
            CDBTransactionGuard guard;
            if (!guard.begin())
                return false;
            const QString pad(200, QLatin1Char('x'));
            for (int i = 0; i < 1500; ++i) {
                // The first 1000 rows are committed at i = 999. Rows 1000 to 1199 are pending when
                // i = 1200 names a table that does not exist, so the early return discards those
                // 200 and the table keeps 1000.
                CDBQuery q = CDBQuery::mkPrepared(i == 1200
                        ? QStringLiteral("INSERT INTO missing (v, pad) VALUES (?, ?)")
                        : QStringLiteral("INSERT INTO t (v, pad) VALUES (?, ?)"));
                q.bindValue(0, i);
                q.bindValue(1, pad);
                if (!q.execute())
                    return false;
                if ((i + 1) % guard.getMaxTransactionalInsertCount() == 0
                    && !guard.commitAndBegin())
                    return false;
            }
            return guard.commit();
        };
        QVERIFY(!bulkInsert());
        QVERIFY(capture.contains("no such table: missing"));
        QCOMPARE(pragmaText("synchronous"), QStringLiteral("2"));
        QVERIFY(!holdsWriteLock());
        QVERIFY(!CDBConnection::aquire()->isTransactionRunning());
        QCOMPARE(countRows("t"), 1000);
        // The passive checkpoint moved the committed pages into the file.
        const qint64 pages = pragmaText("page_count").toLongLong();
        QVERIFY(pages > 1);
        QVERIFY(QFileInfo(m_Db->filePath()).size() > fileSizeBefore);
        // The 1000 rows carry 200 characters each, about 200,000 bytes, and so fill many pages of
        // 4096 bytes. The file reaches its full page count only when no page is left waiting
        // outside it.
        QCOMPARE(QFileInfo(m_Db->filePath()).size(), pages * 4096);
    }

    // SQLite refuses to change "synchronous" inside a transaction. An end()
    // that could not put FULL back must try again later instead of leaving the
    // connection without synchronous writes.
    void endRetriesUntilSynchronousFullIsBack()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        CDBConnection *connection = CDBConnection::aquire();
        CLogCapture capture;
        {
            CDBUnsafeBulkInserter bulk;
            QVERIFY(bulk.begin());
            // Started on the connection itself and after bulk.begin(), so "synchronous" is already
            // off and end() meets a running transaction that no guard will close.
            QVERIFY(connection->beginTransaction());
            bulk.end();
            QVERIFY(capture.contains("Safety level may not be changed inside a transaction"));
            QVERIFY(capture.contains("\"ok\""));
            QCOMPARE(pragmaText("synchronous"), QStringLiteral("0"));
            // Clears the way for the destructor, which tries again at the end of this block and
            // this time gets "synchronous" back to 2.
            QVERIFY(connection->rollbackTransaction());
        }
        QCOMPARE(pragmaText("synchronous"), QStringLiteral("2"));
        QVERIFY(!holdsWriteLock());
    }
};

KM_TEST_MAIN(TestTransaction)
#include "tst_transaction.moc"
