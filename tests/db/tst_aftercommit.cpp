/*
 * Checks when actions handed to CDBConnection::onCommit() run and when they are dropped. Each test
 * opens transactions through CDBTransactionGuard, registers lambdas that count or record their
 * calls, and then commits or rolls back. Outside a transaction an action runs at once; inside
 * nested ones it waits for the outermost commit, and a rollback or refused commit discards it. The
 * helper functions take no connection, so their statements join the transaction the test has open.
 */
#include <QtTest>

#include <memory>

#include "misc/ReadWriteLock.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "support/DBTestUtil.h"
#include "support/TestMain.h"

namespace {

bool afterCommitInsert(int value)
{
    CDBQuery q = CDBQuery::mkPrepared(QStringLiteral("INSERT INTO t (v) VALUES (?)"));
    q.bindValue(0, value);
    return q.execute();
}

// Returns -1 if the query fails, so a failure cannot be mistaken for an empty table, which gives
// 0.
int afterCommitCount()
{
    CDBQuery q = CDBQuery::mkQuery(QStringLiteral("SELECT COUNT(*) FROM t"));
    if (!q.execute() || !q.first())
        return -1;
    return q.value(0).toInt();
}

} // namespace

// The after-commit hook of a connection: memory that may follow a write only
// once it is durable.
class TestAfterCommit : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CDBTestDatabase> m_Db;

private slots:
    void init()
    {
        m_Db.reset(new CDBTestDatabase);
        QVERIFY(m_Db->isValid());
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TABLE t (v INTEGER)")));
    }

    void cleanup() { m_Db.reset(); }

    // With no transaction open there is nothing to wait for, so the action has already run when
    // onCommit() returns.
    void runsAtOnceWithoutATransaction()
    {
        int runs = 0;
        CDBConnection::aquire()->onCommit([&runs] { ++runs; });
        QCOMPARE(runs, 1);
    }

    // Nested levels: the action registered at any depth runs once, after the
    // outermost commit, when the rows are visible and the lock is released.
    void runsOnceAfterTheOutermostCommit_data()
    {
        QTest::addColumn<int>("depth");
        QTest::newRow("one level") << 1;
        QTest::newRow("two levels") << 2;
        QTest::newRow("three levels") << 3;
    }

    void runsOnceAfterTheOutermostCommit()
    {
        QFETCH(int, depth);
        CDBConnection *connection = CDBConnection::aquire();
        // Records one entry per run, so the expected list {1} says two things: the action ran
        // once, and it saw one row.
        QList<int> seenRows;
        // Starts as true so that the final check fails if the action did not run and clear it.
        bool lockHeld = true;
        {
            // Guard 0 is the outermost level, and each later guard opens a level inside the one
            // before it.
            std::vector<std::unique_ptr<CDBTransactionGuard>> guards;
            for (int i = 0; i < depth; ++i) {
                guards.emplace_back(new CDBTransactionGuard);
                QVERIFY(guards.back()->begin());
            }
            QVERIFY(afterCommitInsert(1));
            // The action captures local variables by reference. They are declared outside the
            // block of the guards and so are still alive when the outermost commit runs it.
            connection->onCommit([&] {
                seenRows << afterCommitCount();
                lockHeld = CDBConnection::databaseLock().getWriter() == QThread::currentThread();
            });
            // Commits from the innermost level outwards and stops before guard 0. With depth 3
            // these are guards 2 and 1, with depth 1 none; no such commit may run the action.
            for (int i = depth - 1; i > 0; --i) {
                QVERIFY(guards.at(i)->commit());
                QVERIFY(seenRows.isEmpty());
            }
            QVERIFY(guards.front()->commit());
        }
        QCOMPARE(seenRows, QList<int>({1}));
        QVERIFY(!lockHeld);
    }

    // Registered in order, run in order.
    void runsInTheOrderRegistered()
    {
        CDBConnection *connection = CDBConnection::aquire();
        QStringList order;
        {
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            connection->onCommit([&order] { order << QStringLiteral("first"); });
            {
                CDBTransactionGuard inner;
                QVERIFY(inner.begin());
                // Registered one level deeper, yet it joins the same sequence as the outer action
                // and runs after it.
                connection->onCommit([&order] { order << QStringLiteral("second"); });
                QVERIFY(inner.commit());
            }
            QVERIFY(guard.commit());
        }
        QCOMPARE(order, QStringList({QStringLiteral("first"), QStringLiteral("second")}));
    }

    // A rollback at any level drops what was registered; a later transaction
    // does not run it either.
    void droppedOnRollback_data()
    {
        QTest::addColumn<bool>("innerRollsBack");
        QTest::newRow("outer level rolls back") << false;
        QTest::newRow("inner level rolls back") << true;
    }

    void droppedOnRollback()
    {
        QFETCH(bool, innerRollsBack);
        CDBConnection *connection = CDBConnection::aquire();
        int runs = 0;
        {
            CDBTransactionGuard outer;
            QVERIFY(outer.begin());
            QVERIFY(afterCommitInsert(1));
            connection->onCommit([&runs] { ++runs; });
            {
                CDBTransactionGuard inner;
                QVERIFY(inner.begin());
                connection->onCommit([&runs] { ++runs; });
                // Without the commit, the inner guard rolls its level back when it goes out of
                // scope at the end of this block.
                if (!innerRollsBack)
                    QVERIFY(inner.commit());
            }
            if (innerRollsBack) {
                // The work is gone: the outer commit fails and whatever is
                // registered now belongs to that lost work.
                connection->onCommit([&runs] { ++runs; });
                QVERIFY(!outer.commit());
            }
        }
        QCOMPARE(runs, 0);
        // In both cases the inserted row is gone. In the first one the outer guard is not
        // committed and rolls back in its destructor.
        QCOMPARE(afterCommitCount(), 0);

        {
            // A later transaction that does commit must not pick up the dropped actions: runs
            // stays 0, and the count of 1 is the row inserted here.
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            QVERIFY(afterCommitInsert(2));
            QVERIFY(guard.commit());
        }
        QCOMPARE(runs, 0);
        QCOMPARE(afterCommitCount(), 1);
    }

    // A commit that SQLite refuses is no commit: the action is dropped.
    void droppedWhenTheCommitFails()
    {
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TABLE p (id INTEGER PRIMARY KEY)")));
        QVERIFY(CDBTestDatabase::exec(
            QStringLiteral("CREATE TABLE c (pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)")));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("PRAGMA foreign_keys = ON")));
        CDBConnection *connection = CDBConnection::aquire();
        int runs = 0;
        {
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            // No row 42 exists in p, but the constraint is deferred, so the insert itself succeeds
            // and the violation is raised by the commit.
            QVERIFY(CDBTestDatabase::exec(QStringLiteral("INSERT INTO c (pid) VALUES (42)")));
            connection->onCommit([&runs] { ++runs; });
            QVERIFY(!guard.commit());
        }
        QCOMPARE(runs, 0);
    }
};

KM_TEST_MAIN(TestAfterCommit)
#include "tst_aftercommit.moc"
