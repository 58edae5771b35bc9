/*
 * Tests which prepared statement CDBQuery::mkPrepared() hands out for a text, and when it is kept
 * for the next request. init() creates table t with the values 10, 11 and 12 in group 1 and 20 in
 * group 2, and cleanup() drops the database again. Comparing the QSqlResult pointers of two
 * queries tells a shared statement from a separate one, and the count of the calling thread's
 * cache shows what was stored. The tests let go of a query before they expect its statement again,
 * since a text still being read gets another one.
 */
#include <QSqlResult>
#include <QtTest>

#include "db/DBConnection.h"
#include "db/DBPreparedStatementCache.h"
#include "db/DBQuery.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {
// Looks the connection up at the moment of the call, so the answer fits the calling thread and any
// release that came before. Gives null when there is no connection.
CDBPreparedStatementCache *cache()
{
    CDBConnection *c = CDBConnection::aquire();
    return c ? c->preparedStatements() : nullptr;
}

// Starts behind the row q stands on: a query already moved to 10 yields only 11 and 12. Leaves q
// past its last row.
QList<int> readAll(CDBQuery &q)
{
    QList<int> values;
    while (q.next())
        values << q.valueAsInt("v", nullptr, true);
    return values;
}

const char *const kSelectGroup = "SELECT v FROM t WHERE g = ? ORDER BY v";
} // namespace

class TestStatementCache : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBTestDatabase> m_Db;

private slots:
    void init()
    {
        m_Db.reset(new CDBTestDatabase);
        QVERIFY(m_Db->isValid());
        CDBConnection::enablePreparedStatementCache(true);
        QVERIFY(CDBTestDatabase::exec("CREATE TABLE t (g INTEGER, v INTEGER)"));
        QVERIFY(CDBTestDatabase::exec(
            "INSERT INTO t (g, v) VALUES (1, 10), (1, 11), (1, 12), (2, 20)"));
    }

    void cleanup()
    {
        // The switch is static and outlives a test, so it goes back on here even when a test
        // turned it off and then stopped at a failed check.
        CDBConnection::enablePreparedStatementCache(true);
        m_Db.reset();
    }

    void sameTextReusesOneStatement()
    {
        const QSqlResult *first = nullptr;
        {
            bool ok = false;
            CDBQuery q = CDBQuery::mkPrepared(kSelectGroup, &ok);
            QVERIFY(ok);
            q.bindValue(0, 1);
            QVERIFY(q.execute());
            QCOMPARE(readAll(q), (QList<int> {10, 11, 12}));
            // Only the address is kept. The query ends with this block, which leaves the statement
            // idle for the second request.
            first = q.result();
        }
        bool ok = false;
        CDBQuery q = CDBQuery::mkPrepared(kSelectGroup, &ok);
        QVERIFY(ok);
        QCOMPARE(q.result(), first);
        q.bindValue(0, 2);
        QVERIFY(q.execute());
        QCOMPARE(readAll(q), (QList<int> {20}));
        QVERIFY(cache()->isCached(kSelectGroup));
        QCOMPARE(cache()->count(), 1);
        QVERIFY(CDBConnection::aquire()->isPrepared(q));
    }

    // Texts built with their values (one per call) stop being stored once
    // the cache is full: they still run, and the texts stored before keep
    // their statements.
    void fullCacheHandsOutQueriesOfTheirOwn()
    {
        CDBQuery kept = CDBQuery::mkPrepared(kSelectGroup);
        const QSqlResult *stored = kept.result();
        // Lets go of the statement, so that it is not in use when its text is asked for again at
        // the end.
        kept = CDBQuery();
        const int limit = CDBPreparedStatementCache::kMaxStatements;
        // The group text already takes one place, so the values 0 to limit - 2 fill the cache and
        // the last 51 texts run without being stored. The fixed 12 in the list gives every text a
        // row to find.
        for (int i = 0; i < limit + 50; ++i) {
            bool ok = false;
            CDBQuery q = CDBQuery::mkPrepared(QStringLiteral("SELECT v FROM t WHERE v IN (%1, 12) ORDER BY v").arg(i), &ok);
            QVERIFY(ok);
            QVERIFY(q.execute());
            QVERIFY(readAll(q).contains(12));
        }
        QCOMPARE(cache()->count(), limit);
        QVERIFY(!cache()->isCached(QStringLiteral("SELECT v FROM t WHERE v IN (%1, 12) ORDER BY v").arg(limit + 10)));
        CDBQuery again = CDBQuery::mkPrepared(kSelectGroup);
        QCOMPARE(again.result(), stored);
        again.bindValue(0, 2);
        QVERIFY(again.execute());
        QCOMPARE(readAll(again), (QList<int> {20}));
    }

    void rerunWhileReadingKeepsTheRows()
    {
        CDBQuery outer = CDBQuery::mkPrepared(kSelectGroup);
        outer.bindValue(0, 1);
        QVERIFY(outer.execute());
        QVERIFY(outer.next());
        QCOMPARE(outer.valueAsInt("v", nullptr, true), 10);

        // The same text, run while the outer rows are still being read.
        bool ok = false;
        CDBQuery inner = CDBQuery::mkPrepared(kSelectGroup, &ok);
        QVERIFY(ok);
        // outer stands on row 10. Sharing its statement would bind g to 2 under it and lose the
        // rows 11 and 12.
        QVERIFY(inner.result() != outer.result());
        inner.bindValue(0, 2);
        QVERIFY(inner.execute());
        QCOMPARE(readAll(inner), (QList<int> {20}));

        QCOMPARE(outer.boundValue(0).toInt(), 1);
        // Asking for the row count must not move outer: it still stands on 10, and reading goes on
        // with 11.
        QCOMPARE(outer.getRows(), 3);
        QCOMPARE(readAll(outer), (QList<int> {11, 12}));
        QCOMPARE(cache()->count(), 1);
    }

    void copiesShareOneStatement()
    {
        CDBQuery q = CDBQuery::mkPrepared(kSelectGroup);
        q.bindValue(0, 1);
        QVERIFY(q.execute());
        const CDBQuery copy = q;
        QCOMPARE(copy.result(), q.result());
        QCOMPARE(copy.getStatement(), q.getStatement());
    }

    void textsAreComparedExactly()
    {
        // The texts differ only in case or by one space. SQL reads them alike, so each returns the
        // 4 rows, yet they take 3 places in the cache.
        const QStringList texts {"SELECT v FROM t", "select v from t", "SELECT  v FROM t"};
        for (const QString &text : texts) {
            bool ok = false;
            CDBQuery q = CDBQuery::mkPrepared(text, &ok);
            QVERIFY(ok);
            QVERIFY(q.execute());
            QCOMPARE(q.getRows(), 4);
        }
        for (const QString &text : texts)
            QVERIFY(cache()->isCached(text));
        QCOMPARE(cache()->count(), 3);
    }

    void eachThreadHasItsOwnStatements()
    {
        const QSqlResult *mine = nullptr;
        {
            CDBQuery q = CDBQuery::mkPrepared(kSelectGroup);
            mine = q.result();
        }
        const QSqlResult *theirs = nullptr;
        int theirCount = -1;
        QList<int> theirRows;
        // The lambda only fills locals that are checked afterwards, because a failed QVERIFY would
        // return from the lambda and not from the test.
        QVERIFY(runOnThread([&] {
            CDBQuery q = CDBQuery::mkPrepared(kSelectGroup);
            theirs = q.result();
            q.bindValue(0, 2);
            if (q.execute())
                theirRows = readAll(q);
            theirCount = cache()->count();
        }));
        QVERIFY(theirs != mine);
        QCOMPARE(theirRows, (QList<int> {20}));
        QCOMPARE(theirCount, 1);
        QCOMPARE(cache()->count(), 1);
    }

    void failedPrepareIsNotStored()
    {
        // A stored failure would show only at the second request. ok starts as true to prove that
        // it gets cleared, and the new capture ties the messages to this attempt.
        for (int attempt = 0; attempt < 2; ++attempt) {
            CLogCapture capture;
            bool ok = true;
            CDBQuery q = CDBQuery::mkPrepared("SELEC v FROM t", &ok);
            QVERIFY(!ok);
            QVERIFY(!q.connection());
            QVERIFY(capture.contains("syntax error"));
            QVERIFY(capture.contains("ASSERT: \"conn_ok && query_ok\""));
        }
        QVERIFY(!cache()->isCached("SELEC v FROM t"));
        QCOMPARE(cache()->count(), 0);
    }

    void switchedOffPreparesAnew()
    {
        CDBConnection::enablePreparedStatementCache(false);
        {
            bool ok = false;
            CDBQuery q = CDBQuery::mkPrepared(kSelectGroup, &ok);
            QVERIFY(ok);
            QVERIFY(q.isPrepared());
            q.bindValue(0, 1);
            QVERIFY(q.execute());
            QCOMPARE(q.getRows(), 3);
        }
        CDBQuery q = CDBQuery::mkPrepared(kSelectGroup);
        QVERIFY(q.isPrepared());
        QCOMPARE(cache()->count(), 0);
        // The query reports a prepared statement, but the connection does not count it among its
        // own, as it does in sameTextReusesOneStatement().
        QVERIFY(!CDBConnection::aquire()->isPrepared(q));
    }

    void releaseClearsTheCache()
    {
        CDBQuery q = CDBQuery::mkPrepared(kSelectGroup);
        QCOMPARE(cache()->count(), 1);
        // q is still alive here, so the release has to empty the cache even while a query made
        // from it exists.
        CDBConnection::releaseAll();
        QCOMPARE(cache()->count(), 0);
    }
};

KM_TEST_MAIN(TestStatementCache)
#include "tst_statementcache.moc"
