/*
 * Exercises the database connection layer on a temporary SQLite file: one connection per thread,
 * opened by its first statement, with a process-wide write lock, nested transactions, custom
 * collations and error reporting. init() gives the tests a new database, and statements go through
 * CDBQuery, which uses the calling thread's connection. Checks on locking and visibility need a
 * second thread, because a thread holding the lock can still read and write. Log output is
 * captured to tell expected refusals from real errors. The tests that stop the application must
 * set its state back to running, since statements are refused while it stops.
 */
#include <atomic>
#include <thread>

#include <QProcess>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSqlError>
#include <QStandardPaths>
#include <QThread>
#include <QtTest>

#include <sqlite3.h>

#include "misc/ReadWriteLock.h"
#include "core/Task.h"
#include "db/DBConnectOptions.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DBSQLitePlatform.h"
#include "db/DBTransactionGuard.h"
#include "misc/ValueMap.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {
// Returns -1 when the statement fails, so that a failure cannot pass for an empty table.
int countRows(const QString &table)
{
    CDBQuery q = CDBQuery::mkQuery(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table));
    if (!q.execute() || !q.first())
        return -1;
    return q.valueAsInt(0, nullptr, true);
}

// Asks the calling thread's own connection, since settings such as cache_size belong to one
// connection and not to the file. No row gives a null string.
QString pragmaText(const QString &name)
{
    CDBConnection *c = CDBConnection::aquire();
    CDBQuery q = c->pragma(name);
    return q.first() ? q.value(0).toString() : QString();
}

// True only if the calling thread itself is the writer; a lock held by another thread gives false.
bool holdsWriteLock()
{
    return CDBConnection::databaseLock().getWriter() == QThread::currentThread();
}
} // namespace

class TestConnection : public QObject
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

    void cleanup() { m_Db.reset(); }

    void oneConnectionPerThread()
    {
        CDBConnection *first = CDBConnection::aquire();
        QVERIFY(first);
        QCOMPARE(CDBConnection::aquire(), first);
        QCOMPARE(first->ownerThread(), QThread::currentThread());
        // Handing out a connection does not open it; that is left to the first statement.
        QVERIFY(!first->isOpen());

        CDBConnection *other = nullptr;
        QThread *otherThread = nullptr;
        // The owner is read while the thread still runs. Afterwards its connection is gone, so the
        // pointer may only be compared, not followed.
        QVERIFY(runOnThread([&] {
            other = CDBConnection::aquire();
            otherThread = other ? other->ownerThread() : nullptr;
            QCOMPARE(CDBConnection::aquire(), other);
        }));
        QVERIFY(other);
        QVERIFY(other != first);
        QVERIFY(otherThread != QThread::currentThread());
    }

    // A thread's connection and its statement cache close on that thread
    // when it ends, for Qt's threads and for threads Qt only adopted; the
    // application's thread keeps its own.
    void connectionEndsWithItsThread_data()
    {
        QTest::addColumn<bool>("adopted");
        QTest::newRow("QThread") << false;
        QTest::newRow("std::thread") << true;
    }

    void connectionEndsWithItsThread()
    {
        QFETCH(bool, adopted);
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t_thread (v INTEGER)"));
        // Taken after the CREATE TABLE, so it already includes this thread's connection. Any
        // connection that outlives its thread would raise the count above this value.
        const int before = CDBConnection::connectionCountForTesting();
        std::atomic<int> written {0};
        // Does not call CDBConnection::release(), so closing the connection is left entirely to
        // the end of the thread.
        const auto work = [&written] {
            // A prepared statement: it stays in the connection's cache.
            CDBQuery insert = CDBQuery::mkPrepared("INSERT INTO t_thread (v) VALUES (?)");
            insert.bindValue(0, 1);
            if (insert.execute())
                ++written;
        };
        for (int i = 0; i < 50; ++i) {
            if (adopted) {
                std::thread thread(work);
                thread.join();
            } else {
                QThread *thread = QThread::create(work);
                thread->start();
                // The thread must have ended completely before the count is compared, because its
                // connection closes as part of that end.
                QVERIFY(thread->wait(60000));
                delete thread;
            }
            QCOMPARE(CDBConnection::connectionCountForTesting(), before);
        }
        QCOMPARE(written.load(), 50);
        QCOMPARE(countRows(QStringLiteral("t_thread")), 50);
        QVERIFY(before >= 1);
    }

    void firstStatementOpensWithPragmas()
    {
        // This first statement opens the connection and applies the settings that are read back
        // below.
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        QVERIFY(CDBConnection::aquire()->isOpen());
        QCOMPARE(pragmaText("journal_mode"), QStringLiteral("wal"));
        QCOMPARE(pragmaText("page_size"), QStringLiteral("4096"));
        QCOMPARE(pragmaText("synchronous"), QStringLiteral("2"));
        QCOMPARE(pragmaText("cache_size"), QStringLiteral("4096"));
        // The caches of all connections together stay within SQLite's soft
        // heap limit (a negative argument only reads it).
        QCOMPARE(sqlite3_soft_heap_limit64(-1), sqlite3_int64(32 * 1024 * 1024));
        QCOMPARE(QDir::toNativeSeparators(pragmaText("temp_store_directory")), m_Db->tempFolder());
    }

    void unopenableFileFailsQuietlyForTheCaller()
    {
        // SQLite creates a missing file but not a missing folder, so this path cannot be opened.
        const QString missingFolder = QDir(m_Db->tempFolder()).filePath("missing/db.sqlite");
        CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
            CDBConnectOptions(missingFolder, QString(), QString(), QString(),
                CDBConnectOptions::sqliteConnectOptions(m_Db->tempFolder()), 0));
        CLogCapture capture;
        bool ok = true;
        // The failure reaches the caller as ok = false and a query without a connection; the
        // details go only to the log.
        CDBQuery q = CDBQuery::mkQuery("SELECT 1", &ok);
        QVERIFY(!ok);
        QVERIFY(!q.connection());
        QVERIFY(capture.contains("failed to open connection"));
        QVERIFY(capture.contains("failed to makeQuery: Open connection failed..."));
        QVERIFY(!CDBConnection::aquire()->isOpen());
    }

    void failedWalPragmaSkipsTheRest()
    {
        // Another handle holds the new file exclusively, so switching the
        // journal mode cannot get its lock.
        sqlite3 *other = nullptr;
        QCOMPARE(sqlite3_open_v2(QFile::encodeName(m_Db->filePath()).constData(), &other,
                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
        // The CREATE TABLE commits on its own and gives the file its content; the exclusive
        // transaction then stays open and keeps the lock until the COMMIT further down.
        QCOMPARE(
            sqlite3_exec(other, "CREATE TABLE t (v); BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
            SQLITE_OK);
        CDBConnectOptions::setDefault(CDBConnection::QSQLITE,
            CDBConnectOptions(m_Db->filePath(), QString(), QString(), QString(),
                CDBConnectOptions::sqliteConnectOptions(m_Db->tempFolder())
                    + ";QSQLITE_BUSY_TIMEOUT=1",
                0));
        CLogCapture capture;
        CDBConnection *c = CDBConnection::aquire();
        QVERIFY(!c->beginTransaction());
        QVERIFY(!c->isTransactionRunning());
        QVERIFY(capture.contains("ASSERT: \"ok\""));
        QVERIFY(capture.contains("database is locked"));
        QVERIFY(!holdsWriteLock());
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);

        // The handle stayed open: later statements run without the pragmas
        // that came after the failed one.
        QVERIFY(c->isOpen());
        QCOMPARE(pragmaText("journal_mode"), QStringLiteral("delete"));
        QVERIFY(pragmaText("cache_size") != QStringLiteral("4096"));
    }

    void fileIsInWalModeForOtherPrograms()
    {
        const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
        if (sqlite3.isEmpty())
            QSKIP("the sqlite3 program is not installed");
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        QProcess process;
        process.start(sqlite3, {m_Db->filePath(), QStringLiteral("PRAGMA journal_mode")});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(
            QString::fromUtf8(process.readAllStandardOutput()).trimmed(), QStringLiteral("wal"));
    }

    void transactions_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<int>>("depths");
        QTest::addColumn<int>("rowsAtEnd");
        // After every step: the connection's transaction depth. The write
        // lock must be held exactly while the depth is above zero.
        QTest::newRow("begin begin commit commit")
            << QStringList {"begin", "insert", "begin", "insert", "commit", "commit"}
            << QList<int> {1, 1, 2, 2, 1, 0} << 2;
        // "!" marks a step that must fail: once an inner level rolled back, the
        // outer level can neither commit nor open a new level until it ends.
        QTest::newRow("begin begin rollback commit")
            << QStringList {"begin", "insert", "begin", "insert", "rollback", "begin!", "commit!",
                   "rollback", "begin", "insert", "commit"}
            << QList<int> {1, 1, 2, 2, 0, 0, 0, 0, 1, 1, 0} << 1;
        QTest::newRow("rollback then a new transaction")
            << QStringList {"begin", "insert", "rollback", "begin", "insert", "commit"}
            << QList<int> {1, 1, 0, 1, 1, 0} << 1;
        // Commit and rollback at depth 0 succeed and do nothing. The insert between them is its
        // own transaction, so the rollback cannot take it back and one row remains.
        QTest::newRow("commit without transaction")
            << QStringList {"commit", "insert", "rollback"} << QList<int> {0, 0, 0} << 1;
    }

    void transactions()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, depths);
        QFETCH(int, rowsAtEnd);
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        CDBConnection *c = CDBConnection::aquire();
        CLogCapture capture;
        for (int i = 0; i < steps.size(); ++i) {
            const QString &step = steps.at(i);
            if (step == "begin")
                QVERIFY(c->beginTransaction());
            else if (step == "begin!")
                QVERIFY(!c->beginTransaction());
            else if (step == "commit")
                QVERIFY(c->commitTransaction());
            else if (step == "commit!")
                QVERIFY(!c->commitTransaction());
            else if (step == "rollback")
                QVERIFY(c->rollbackTransaction());
            else
                QVERIFY(CDBTestDatabase::exec("INSERT INTO t (v) VALUES (1)"));
            // Only zero or above zero can be seen from outside, so depths 1 and 2 are checked
            // alike.
            const bool expectRunning = depths.at(i) > 0;
            QVERIFY2(c->isTransactionRunning() == expectRunning, qPrintable(step));
            QVERIFY2(holdsWriteLock() == expectRunning, qPrintable(step));
        }
        QCOMPARE(countRows("t"), rowsAtEnd);
        // What was committed is visible to another connection.
        int seen = -1;
        QVERIFY(runOnThread([&] { seen = countRows("t"); }));
        QCOMPARE(seen, rowsAtEnd);
        // Refused begins and commits are normal results for the caller and must not be logged as
        // critical errors or assertions.
        QVERIFY(capture.withTag("[Critical]").isEmpty());
        QVERIFY(capture.withTag("[Assert]").isEmpty());
    }

    void uniqueViolationFailsWithOneWarning()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE u (name TEXT UNIQUE)"));
        // A marker text: it must still be there at the end, which proves that a constraint
        // violation does not overwrite the last error.
        CDBConnection::setLastExecuteError(QStringLiteral("earlier"));
        CLogCapture capture;
        for (int attempt = 0; attempt < 2; ++attempt) {
            CDBQuery q = CDBQuery::mkPrepared("INSERT INTO u (name) VALUES (?)");
            q.bindValue(0, QStringLiteral("same"));
            int rows = -1;
            // Starts as the opposite of what is expected, so execute() has to write it both times:
            // true must become false for the first insert, false must become true for the
            // duplicate.
            bool constraint = attempt == 0;
            QCOMPARE(q.execute(&rows, &constraint), attempt == 0);
            QCOMPARE(constraint, attempt == 1);
            QCOMPARE(rows, attempt == 0 ? 1 : 0);
        }
        // The refusal is one warning naming the statement, not its value.
        QCOMPARE(capture.entries().size(), 1);
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 1);
        QVERIFY(capture.contains(QStringLiteral("INSERT INTO u (name) VALUES (?)")));
        QVERIFY(!capture.contains(QStringLiteral("same")));
        QCOMPARE(CDBConnection::lastExecuteError(), QStringLiteral("earlier"));
        QCOMPARE(countRows("u"), 1);
    }

    void failingStatementIsLogged()
    {
        CLogCapture capture;
        CDBQuery q = CDBQuery::mkQuery("INSERT INTO missing (v) VALUES (1)");
        QVERIFY(!q.execute());
        QVERIFY(capture.contains("StatementError"));
        QVERIFY(capture.contains("no such table: missing"));
        QVERIFY(capture.contains("ASSERT: \"conn_ok && query_ok\""));
        QVERIFY(capture.contains("execute failed: INSERT INTO missing (v) VALUES (1)"));
        // Unlike a constraint violation, an ordinary failure is kept as the last error.
        QCOMPARE(CDBConnection::lastExecuteError(), q.lastError().text());
        // The failed statement released the lock it took.
        QVERIFY(!holdsWriteLock());
        // A write on another thread needs the same lock and would be held up if the failed
        // statement had kept it.
        QVERIFY(runOnThread([] { CDBTestDatabase::exec("CREATE TABLE other (v)"); }));
    }

    void selectWaitsWhileDatabaseIsLocked()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        QVERIFY(CDBTestDatabase::exec("INSERT INTO t (v) VALUES (7)"));

        CDBConnection::lockDatabase();
        // The holder itself reads, writes and nests transactions freely.
        QCOMPARE(countRows("t"), 1);
        QVERIFY(CDBTestDatabase::exec("INSERT INTO t (v) VALUES (8)"));
        CDBConnection *c = CDBConnection::aquire();
        QVERIFY(c->beginTransaction());
        QVERIFY(CDBTestDatabase::exec("INSERT INTO t (v) VALUES (9)"));
        QVERIFY(c->commitTransaction());

        std::atomic<bool> started {false};
        std::atomic<int> seen {-1};
        QScopedPointer<QThread> reader(QThread::create([&] {
            // Set just before the read, so the 200 ms below are spent waiting at the lock and not
            // on starting the thread.
            started = true;
            seen = countRows("t");
            CDBConnection::release();
        }));
        reader->start();
        QVERIFY(QTest::qWaitFor([&] { return started.load(); }, 5000));
        // wait() returning false means the reader is still running, and seen must still have its
        // starting value.
        QVERIFY(!reader->wait(200));
        QCOMPARE(seen.load(), -1);

        CDBConnection::unlockDatabase();
        QVERIFY(reader->wait(60000));
        // The rows 7, 8 and 9: the reader sees everything written while it was waiting.
        QCOMPARE(seen.load(), 3);
    }

    void threadsReadAndWriteTogether()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (thread INTEGER, v INTEGER)"));
        const int threads = 4;
        const int rounds = 40;
        std::atomic<int> failures {0};
        QList<QThread *> workers;
        for (int n = 0; n < threads; ++n) {
            // n is copied because the loop changes it while workers may already exist; failures is
            // shared and outlives them, as all of them are waited for. The workers only count
            // errors, and the main thread judges the total.
            workers << QThread::create([n, &failures] {
                CDBConnection *c = CDBConnection::aquire();
                for (int i = 0; i < rounds; ++i) {
                    // Alternate single statements and a nested transaction of two.
                    const bool inTransaction = i % 2 == 1;
                    // Two begins need two commits below. The first commit only lowers the depth,
                    // the second one ends the transaction.
                    if (inTransaction && !(c->beginTransaction() && c->beginTransaction()))
                        ++failures;
                    CDBQuery insert
                        = CDBQuery::mkPrepared("INSERT INTO t (thread, v) VALUES (?, ?)");
                    insert.bindValue(0, n);
                    insert.bindValue(1, i);
                    if (!insert.execute())
                        ++failures;
                    CDBQuery count
                        = CDBQuery::mkPrepared("SELECT COUNT(*) AS c FROM t WHERE thread = ?");
                    count.bindValue(0, n);
                    // No other worker writes rows with this thread number, so after round i there
                    // are exactly i + 1, including a row of this thread's transaction that is not
                    // committed yet.
                    if (!count.execute() || !count.first()
                        || count.valueAsInt("c", nullptr, true) != i + 1)
                        ++failures;
                    if (inTransaction && !(c->commitTransaction() && c->commitTransaction()))
                        ++failures;
                }
                CDBConnection::release();
            });
        }
        for (QThread *worker : workers)
            worker->start();
        bool finished = true;
        // wait() stands before && so that every worker is waited for, even after an earlier one
        // timed out.
        for (QThread *worker : workers)
            finished = worker->wait(60000) && finished;
        QVERIFY(finished);
        qDeleteAll(workers);
        QCOMPARE(failures.load(), 0);
        QCOMPARE(countRows("t"), threads * rounds);
    }

    void releasingInsideTransactionFreesTheLock()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        CDBConnection *c = CDBConnection::aquire();
        QVERIFY(c->beginTransaction());
        QVERIFY(CDBTestDatabase::exec("INSERT INTO t (v) VALUES (1)"));
        // Releasing closes the connection in the middle of its transaction. The insert is lost,
        // which is why the other thread counts 0 rows, and the lock must not stay with this
        // thread.
        CDBConnection::release();
        QVERIFY(!holdsWriteLock());
        int seen = -1;
        QVERIFY(runOnThread([&] { seen = countRows("t"); }));
        QCOMPARE(seen, 0);
    }

    // The case-sensitive column follows the UTF-16 code units: "B" (0x42) sorts before "a" (0x61),
    // and "ä" (0xE4) after "b" (0x62). The other column compares single characters after case
    // folding, so "ß" equals "ẞ" but not "ss". The Deseret letters are surrogate pairs and must be
    // folded as whole characters.
    void collations_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("caseInsensitive");
        QTest::addColumn<int>("caseSensitive");
        QTest::newRow("A a") << "A"
                             << "a" << 0 << -1;
        QTest::newRow("Ä ä") << "Ä"
                             << "ä" << 0 << -1;
        QTest::newRow("ÄRGER ärger") << "ÄRGER"
                                     << "ärger" << 0 << -1;
        QTest::newRow("ß ẞ") << "ß"
                             << "ẞ" << 0 << -1;
        QTest::newRow("ß ss") << "ß"
                              << "ss" << 1 << 1;
        QTest::newRow("Σ ς") << "Σ"
                             << "ς" << 0 << -1;
        QTest::newRow("a b") << "a"
                             << "b" << -1 << -1;
        QTest::newRow("B a") << "B"
                             << "a" << 1 << -1;
        QTest::newRow("ä b") << "ä"
                             << "b" << 1 << 1;
        QTest::newRow("prefix") << "Abc"
                                << "abcd" << -1 << -1;
        QTest::newRow("empty") << ""
                               << "a" << -1 << -1;
        QTest::newRow("Deseret 𐐀 𐐨") << "𐐀"
                                     << "𐐨" << 0 << -1;
    }

    void collations()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, caseInsensitive);
        QFETCH(int, caseSensitive);
        QCOMPARE(CDBSQLitePlatform::compareUtf16CI(a, b), caseInsensitive);
        // Swapping the arguments must flip the sign, as SQLite needs a consistent order for
        // sorting and for indexes.
        QCOMPARE(CDBSQLitePlatform::compareUtf16CI(b, a), -caseInsensitive);
        QCOMPARE(CDBSQLitePlatform::compareUtf16(a, b), caseSensitive);

        // The same answers from SQLite through the registered collations.
        CDBQuery q = CDBQuery::mkPrepared(
            "SELECT (? COLLATE UTF16CI) = ?, (? COLLATE UTF16CI) < ?, (? COLLATE UTF16) = ?, "
            "(? COLLATE UTF16) < ?");
        // Each of the four comparisons takes the same pair: round 0 binds positions 0 and 1, round
        // 3 binds 6 and 7.
        for (int i = 0; i < 4; ++i) {
            q.bindValue(2 * i, a);
            q.bindValue(2 * i + 1, b);
        }
        QVERIFY(q.execute());
        QVERIFY(q.first());
        QCOMPARE(q.valueAsInt(0, nullptr, true), caseInsensitive == 0 ? 1 : 0);
        QCOMPARE(q.valueAsInt(1, nullptr, true), caseInsensitive < 0 ? 1 : 0);
        QCOMPARE(q.valueAsInt(2, nullptr, true), caseSensitive == 0 ? 1 : 0);
        QCOMPARE(q.valueAsInt(3, nullptr, true), caseSensitive < 0 ? 1 : 0);
    }

    void caseInsensitiveUniqueIndex()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE n (name TEXT COLLATE UTF16CI NOT NULL)"));
        QVERIFY(CDBTestDatabase::exec("CREATE UNIQUE INDEX n_name ON n (name)"));
        // "Ärger", "ẞ" and "APFEL" differ only in case from an earlier name and are refused.
        // "Äpfel" stays beside "apfel" and "ss" beside "ß", because accents and spelling still
        // count.
        const QStringList names {
            "ärger", "Zebra", "ß", "apfel", "Äpfel", "Ärger", "ẞ", "ss", "APFEL"};
        QStringList stored;
        for (const QString &name : names) {
            CDBQuery q = CDBQuery::mkPrepared("INSERT INTO n (name) VALUES (?)");
            q.bindValue(0, name);
            bool constraint = false;
            const bool inserted = q.execute(nullptr, &constraint);
            // Ties each refusal to the unique index; an insert failing for another reason would
            // leave both values false.
            QCOMPARE(inserted, !constraint);
            if (inserted)
                stored << name;
        }
        QCOMPARE(stored, (QStringList {"ärger", "Zebra", "ß", "apfel", "Äpfel", "ss"}));

        // Lookups through the index find every case form.
        CDBQuery find = CDBQuery::mkPrepared("SELECT name FROM n WHERE name = ?");
        find.bindValue(0, QStringLiteral("ÄPFEL"));
        QVERIFY(find.execute());
        QVERIFY(find.checkRows(CDBQuery::One));
        QVERIFY(find.first());
        QCOMPARE(find.valueAsString(0), QStringLiteral("Äpfel"));

        // The index order agrees with the collation.
        CDBQuery all = CDBQuery::mkQuery("SELECT name FROM n ORDER BY name");
        QVERIFY(all.execute());
        QStringList ordered;
        while (all.next())
            ordered << all.valueAsString(0);
        // No two stored names are equal under this collation, so there is just one correct order
        // to compare with.
        QStringList expected = stored;
        std::sort(expected.begin(), expected.end(), [](const QString &x, const QString &y) {
            return CDBSQLitePlatform::compareUtf16CI(x, y) < 0;
        });
        QCOMPARE(ordered, expected);
    }

    // A quote inside a string is doubled, as SQL requires. An empty list becomes NULL, so a
    // condition like "IN (NULL)" remains valid SQL and matches no row.
    void valueFormatting_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("int") << QVariant(42) << "42";
        QTest::newRow("string") << QVariant(QStringLiteral("it's")) << "'it''s'";
        QTest::newRow("string blanks kept") << QVariant(QStringLiteral(" a ")) << "' a '";
        QTest::newRow("list") << QVariant(QVariantList {1, QStringLiteral("x")}) << "1,'x'";
        QTest::newRow("string list") << QVariant(QStringList {"a", "b"}) << "'a','b'";
        QTest::newRow("empty list") << QVariant(QVariantList()) << "NULL";
        QTest::newRow("value list")
            << QVariant::fromValue(toValueList(QList<quint32> {7, 9})) << "7,9";
        QTest::newRow("empty value list") << QVariant::fromValue(CValueList()) << "NULL";
        QTest::newRow("other type") << QVariant(QPoint(1, 2)) << QString();
    }

    void valueFormatting()
    {
        QFETCH(QVariant, value);
        QFETCH(QString, expected);
        CDBConnection *c = CDBConnection::aquire();
        // Opened by hand, because no statement runs in this test that would do it.
        QVERIFY(c->openConnection());
        bool ok = false;
        QCOMPARE(c->valueToStringFormatted(value, &ok), expected);
        // Every value that can be formatted gives some text, so an empty expected string marks the
        // type that is refused with ok = false.
        QCOMPARE(ok, !expected.isEmpty());
    }

    // A thread's connection handed out while the application ran and opened
    // only once its stop has begun (a read of work under way at the stop):
    // the open is refused like every statement, and nothing is reported.
    void openAfterTheStopBeganIsRefusedQuietly()
    {
        // The two semaphores fix the order: the worker gets its connection while the application
        // runs, and tries to open it only after the stop has begun.
        QSemaphore handedOut;
        QSemaphore stopBegun;
        std::atomic<int> opened {-1};
        std::thread worker([&] {
            CDBConnection *connection = CDBConnection::aquire();
            handedOut.release();
            stopBegun.acquire();
            opened = connection && connection->openConnection() ? 1 : 0;
        });
        QVERIFY(handedOut.tryAcquire(1, 60000));
        // Restores the running state however the test ends, since later tests could not execute a
        // statement otherwise.
        const auto running = qScopeGuard([] { CTask::setApplicationState(CTask::AppStateRunning); });
        CLogCapture capture;
        CTask::setApplicationState(CTask::AppStateStopping);
        // Drops anything the change of state itself may have logged; only the refused open is of
        // interest.
        capture.clear();
        stopBegun.release();
        worker.join();
        QCOMPARE(opened.load(), 0);
        QVERIFY2(capture.entries().isEmpty(), qPrintable(capture.texts().join(QLatin1Char('\n'))));
    }

    // Last: once the application stops, nothing runs and nothing is logged.
    void nothingAfterStop()
    {
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (v INTEGER)"));
        // Prepared while the application still runs, so it has a connection, and its execute()
        // must be refused all the same.
        CDBQuery prepared = CDBQuery::mkPrepared("INSERT INTO t (v) VALUES (1)");
        CLogCapture capture;
        CTask::setApplicationState(CTask::AppStateStopping);
        capture.clear();
        // Null even though this thread already has an open connection, so callers must check the
        // pointer during a stop.
        QVERIFY(!CDBConnection::aquire());
        bool ok = true;
        CDBQuery q = CDBQuery::mkQuery("SELECT 1", &ok);
        QVERIFY(!ok);
        QVERIFY(!q.connection());
        QVERIFY(!q.execute());
        QVERIFY(!prepared.execute());
        {
            // As a registration exchange that ends during the stop and
            // stores what it got: it begins nothing and reports nothing.
            CDBTransactionGuard transaction;
            QVERIFY(!transaction.begin());
        }
        QVERIFY2(capture.entries().isEmpty(), qPrintable(capture.texts().join(QLatin1Char('\n'))));
        // Counting needs a running application again. The 0 confirms that the refused insert did
        // not reach the table.
        CTask::setApplicationState(CTask::AppStateRunning);
        QCOMPARE(countRows("t"), 0);
    }
};

KM_TEST_MAIN(TestConnection)
#include "tst_connection.moc"
