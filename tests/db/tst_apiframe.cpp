#include <QtTest>

#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Takes just the count from boundValues() and reads each value by position, so the list follows
// the order of the placeholders.
QVariantList boundList(const CDBQuery &query)
{
    QVariantList values;
    const int n = query.boundValues().size();
    for (int i = 0; i < n; ++i)
        values << query.boundValue(i);
    return values;
}

// Keeps the order of the rows, which the ascending queries are checked for.
QList<unsigned int> ids(CDBQuery query)
{
    QList<unsigned int> result;
    while (query.next())
        result << query.valueAsUInt(QStringLiteral("ID"), nullptr, true);
    return result;
}

using IdList = QList<unsigned int>;

} // namespace

class TestApiFrame : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup()
    {
        // A check that fails while the application is set to stopping leaves the test at once.
        // Without this reset, the state would carry over and the following tests would fail as
        // well.
        if (!CTask::isApplicationRunning())
            CTask::setApplicationState(CTask::AppStateRunning);
        m_Db.reset();
    }

    void rowsByIDs_data()
    {
        QTest::addColumn<IdList>("spaces");
        QTest::addColumn<QString>("condition");
        QTest::addColumn<int>("limit");
        QTest::addColumn<unsigned int>("afterID");
        QTest::addColumn<QString>("statement");
        QTest::addColumn<bool>("prepared");
        QTest::addColumn<QVariantList>("bound");
        QTest::addColumn<IdList>("rows");

        // Statements are compared as text, so blanks count. The double blank after the ID part in
        // the rows below belongs to the generated statement.
        const QString base = QStringLiteral("SELECT * FROM tbl_eventin WHERE SpaceID ");
        // The row list stays empty on purpose: without an order it is open which row comes back,
        // and rowsByIDs() checks just the count for this limit.
        QTest::newRow("limit 1: no order")
            << IdList{1} << "" << 1 << 0u << base + "= ?  LIMIT ?" << true
            << QVariantList{1u, 1} << IdList{};
        // The bound values follow the statement from left to right: the space ID, the ID to start
        // after, then the limit.
        QTest::newRow("limit 2 after an ID")
            << IdList{1} << "" << 2 << 1u << base + "= ?  AND ID > ? ORDER BY ID ASC LIMIT ?"
            << true << QVariantList{1u, 1u, 2} << IdList{2, 3};
        // Several IDs are written into the text as numbers instead of being bound. With nothing
        // left to bind, the query is not prepared.
        QTest::newRow("two IDs, nothing bound")
            << IdList{1, 2} << "" << 0 << 0u << base + "IN (1, 2)  ORDER BY ID ASC" << false
            << QVariantList{} << IdList{1, 2, 3, 4, 5};
        QTest::newRow("condition")
            << IdList{1} << "Type = 2" << 0 << 0u << base + "= ?  AND Type = 2 ORDER BY ID ASC"
            << true << QVariantList{1u} << IdList{4};
        // Here the start ID is the sole bound value, so the query is prepared again. Rows come in
        // ID order and not in the order of the list: 4 from space 1, then 5 from space 2.
        QTest::newRow("two IDs after an ID")
            << IdList{2, 1} << "" << 0 << 3u << base + "IN (2, 1)  AND ID > ? ORDER BY ID ASC"
            << true << QVariantList{3u} << IdList{4, 5};
        // SQLite accepts an empty IN list and matches nothing, so an empty list gives a valid
        // query without rows instead of an error.
        QTest::newRow("empty list")
            << IdList{} << "" << 0 << 0u << base + "IN ()  ORDER BY ID ASC" << false
            << QVariantList{} << IdList{};
        QTest::newRow("negative limit means none")
            << IdList{1} << "" << -5 << 0u << base + "= ?  ORDER BY ID ASC" << true
            << QVariantList{1u} << IdList{1, 2, 3, 4};
    }

    void rowsByIDs()
    {
        QFETCH(IdList, spaces);
        QFETCH(QString, condition);
        QFETCH(int, limit);
        QFETCH(unsigned int, afterID);
        QFETCH(QString, statement);
        QFETCH(bool, prepared);
        QFETCH(QVariantList, bound);
        QFETCH(IdList, rows);

        // Fixes the IDs that the data rows refer to: 1 to 4 in space 1, with row 4 as the one of
        // type 2, and 5 in space 2.
        QCOMPARE(m_Db->addEventIn(1, 1, "a"), 1u);
        QCOMPARE(m_Db->addEventIn(1, 1, "b"), 2u);
        QCOMPARE(m_Db->addEventIn(1, 1, "c"), 3u);
        QCOMPARE(m_Db->addEventIn(1, 2, "d"), 4u);
        QCOMPARE(m_Db->addEventIn(2, 1, "e"), 5u);

        CDBAPI api;
        CDBQuery query = api.getRowsByIDsAsc(QStringLiteral("tbl_eventin"),
            QStringLiteral("SpaceID"), spaces, condition, limit, afterID);
        QVERIFY(query.isActive());
        QCOMPARE(query.getStatement(), statement);
        QCOMPARE(query.isPrepared(), prepared);
        QCOMPARE(boundList(query), bound);
        const IdList got = ids(query);
        if (limit == 1)
            QCOMPARE(got.size(), 1);
        else
            QCOMPARE(got, rows);
    }

    void deleteRowsByID()
    {
        m_Db->addEventIn(1, 1, "a");
        m_Db->addEventIn(1, 1, "b");
        CDBAPI api;
        CDBStatementRecorder recorder;
        // An empty list still runs a statement and reports success, but deletes nothing.
        QVERIFY(api.deleteRowsByID(QStringLiteral("tbl_eventin"), QStringLiteral("ID"), IdList{}));
        QCOMPARE(CDBFixture::count("tbl_eventin"), 2);
        // A list with a single ID is turned into a comparison with a bound value instead of an IN
        // list.
        QVERIFY(api.deleteRowsByID(QStringLiteral("tbl_eventin"), QStringLiteral("ID"), IdList{2}));
        QCOMPARE(CDBFixture::count("tbl_eventin"), 1);
        // The remaining row is in space 1 but has type 1, so the extra condition protects it.
        // Deleting no row still counts as success.
        QVERIFY(api.deleteRowsByID(QStringLiteral("tbl_eventin"), QStringLiteral("SpaceID"), 1u,
            QStringLiteral("Type = 2")));
        QCOMPARE(CDBFixture::count("tbl_eventin"), 1);
        QCOMPARE(recorder.statementsStartingWith("DELETE"),
            QStringList({"DELETE FROM tbl_eventin WHERE ID IN ()", "DELETE FROM tbl_eventin WHERE ID = ?",
                "DELETE FROM tbl_eventin WHERE SpaceID = ? AND Type = 2"}));
        // The statement list shows placeholders, while the expanded one shows the values put in.
        // This proves that 2 was the ID bound.
        QVERIFY(recorder.expanded().contains(QStringLiteral("DELETE FROM tbl_eventin WHERE ID = 2")));
    }

    void setValueByID()
    {
        const unsigned int id = m_Db->addEventOut(1, 2, "a");
        // The trigger adds a row here for each row an UPDATE touches. This tells a statement that
        // ran without effect from one that wrote the same value again.
        QVERIFY(execSql("CREATE TABLE t_updates (n INTEGER)"));
        QVERIFY(execSql("CREATE TRIGGER t_count AFTER UPDATE ON tbl_eventout BEGIN "
                        "INSERT INTO t_updates VALUES (1); END"));
        CDBAPI api;
        CDBStatementRecorder recorder;
        // Unchanged: runs, succeeds, touches no row.
        QVERIFY(api.setValueByID(id, QStringLiteral("tbl_eventout"), QStringLiteral("Type"), 2));
        QCOMPARE(CDBFixture::count("t_updates"), 0);
        // The NULL test is needed because in SQL a comparison of NULL with != is not true. Without
        // it, a column that is still NULL would be skipped and keep no value.
        QCOMPARE(recorder.statementsStartingWith("UPDATE"),
            QStringList{"UPDATE tbl_eventout SET Type = ? WHERE ID = ? AND (Type != ? OR Type IS NULL)"});
        QCOMPARE(recorder.expanded().first(),
            QStringLiteral("UPDATE tbl_eventout SET Type = 2 WHERE ID = 1 AND (Type != 2 OR Type IS NULL)"));
        // Missing row: succeeds with nothing changed.
        QVERIFY(api.setValueByID(99, QStringLiteral("tbl_eventout"), QStringLiteral("Type"), 4));
        QCOMPARE(CDBFixture::count("t_updates"), 0);
        // Changed.
        QVERIFY(api.setValueByID(id, QStringLiteral("tbl_eventout"), QStringLiteral("Type"), 4));
        QCOMPARE(CDBFixture::count("t_updates"), 1);
        QCOMPARE(sqlScalar("SELECT Type FROM tbl_eventout").toInt(), 4);
    }

    void hasRows()
    {
        CDBAPI api;
        // Asked before any row exists, so the true answer after the insert comes from that row.
        QVERIFY(!api.hasRowsByID(QStringLiteral("tbl_eventin"), QStringLiteral("SpaceID"), 1));
        m_Db->addEventIn(1, 1, "a");
        QVERIFY(api.hasRowsByID(QStringLiteral("tbl_eventin"), QStringLiteral("SpaceID"), 1));
        QVERIFY(!api.hasRowsByID(QStringLiteral("tbl_eventin"), QStringLiteral("SpaceID"), 2));
        // One match is enough: nothing is stored for space 3, but space 1 has a row. An empty list
        // matches nothing and answers false.
        QVERIFY(api.hasRowsByIDs(QStringLiteral("tbl_eventin"), QStringLiteral("SpaceID"), IdList{3, 1}));
        QVERIFY(!api.hasRowsByIDs(QStringLiteral("tbl_eventin"), QStringLiteral("SpaceID"), IdList{}));
        // A statement that fails (no such table) answers false.
        QVERIFY(!api.hasRowsByID(QStringLiteral("tbl_missing"), QStringLiteral("SpaceID"), 1));
    }

    void nextIdOutsideTransaction()
    {
        m_Db->addEventOut(1, 2, "a");
        m_Db->addEventOut(1, 2, "b");
        CDBAPI api;
        CLogCapture capture;
        // The number is right even outside a transaction, but the call reports a failed assertion,
        // since another writer could take that ID before it is used.
        QCOMPARE(api.getNextID(QStringLiteral("tbl_eventout")), 3u);
        const QStringList reports = capture.assertConditions();
        QVERIFY(!reports.isEmpty());
        // The number of reports is left open; each one has to be about the lacking transaction.
        for (const QString &report : reports)
            QCOMPARE(report, QStringLiteral("CDBTransactionGuard().isTransactionRunning()"));

        // Drops the reports from above, so that the final check covers just the calls made inside
        // the transaction.
        capture.clear();
        CDBTransactionGuard guard;
        QVERIFY(guard.begin());
        // The next ID is the last one plus 1: 2 gives 3 here, and the table without rows below
        // goes from 0 to 1.
        QCOMPARE(api.getLastID(QStringLiteral("tbl_eventout")), 2u);
        QCOMPARE(api.getNextID(QStringLiteral("tbl_eventout")), 3u);
        // Never had a row: no sequence row.
        QCOMPARE(api.getLastID(QStringLiteral("tbl_eventfs")), 0u);
        QCOMPARE(api.getNextID(QStringLiteral("tbl_eventfs")), 1u);
        QVERIFY(guard.commit());
        QVERIFY(capture.assertConditions().isEmpty());
    }

    void isEmpty()
    {
        CDBAPI api;
        QVERIFY(api.isEmpty(QStringLiteral("tbl_eventfs")));
        m_Db->addEventFs(1, "md5", "e");
        QVERIFY(!api.isEmpty(QStringLiteral("tbl_eventfs")));
        // A failing statement answers false, so false does not prove that the table has rows.
        QVERIFY(!api.isEmpty(QStringLiteral("tbl_missing")));
        QVERIFY(api.deleteRows(QStringLiteral("tbl_eventfs")));
        QVERIFY(api.isEmpty(QStringLiteral("tbl_eventfs")));
    }

    void pragmaRuns()
    {
        CDBAPI api;
        bool ok = false;
        CDBQuery query = api.pragma(QStringLiteral("journal_mode"), &ok);
        QVERIFY(ok);
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("wal"));
    }

    void everythingFailsWhileStopping()
    {
        // Added while the application is still running, because it is the row that the refused
        // deletes below must leave in place.
        m_Db->addEventIn(1, 1, "a");
        CTask::setApplicationState(CTask::AppStateStopping);
        CDBAPI api;
        bool ok = true;
        CDBQuery pragma = api.pragma(QStringLiteral("journal_mode"), &ok);
        QVERIFY(!ok);
        QVERIFY(!pragma.isActive());
        CDBQuery rows = api.getRowsByIDAsc(
            QStringLiteral("tbl_eventin"), QStringLiteral("SpaceID"), 1, QString(), 0, 0);
        // A refused select returns an inactive query whose next() is false, so a caller's read
        // loop simply ends.
        QVERIFY(!rows.isActive());
        QVERIFY(!rows.next());
        QVERIFY(!api.hasRowsByID(QStringLiteral("tbl_eventin"), QStringLiteral("SpaceID"), 1));
        QVERIFY(!api.deleteRowsByID(QStringLiteral("tbl_eventin"), QStringLiteral("ID"), 1u));
        QVERIFY(!api.deleteRowsByID(QStringLiteral("tbl_eventin"), QStringLiteral("ID"), IdList{1, 2}));
        QVERIFY(!api.deleteRows(QStringLiteral("tbl_eventin")));
        QVERIFY(!api.setValueByID(1, QStringLiteral("tbl_eventin"), QStringLiteral("Type"), 2));
        QVERIFY(!api.isEmpty(QStringLiteral("tbl_eventfs")));
        // Created this late so that it holds the reports of the two ID calls alone. Both return 0,
        // which is no valid row ID, and together they log the condition "db" twice.
        CLogCapture capture;
        QCOMPARE(api.getLastID(QStringLiteral("tbl_eventin")), 0u);
        QCOMPARE(api.getNextID(QStringLiteral("tbl_eventin")), 0u);
        QCOMPARE(capture.assertConditions(), QStringList({"db", "db"}));

        // Back to running before the count, which shows that neither the deletes by ID nor
        // deleteRows() removed the row.
        CTask::setApplicationState(CTask::AppStateRunning);
        QCOMPARE(CDBFixture::count("tbl_eventin"), 1);
    }
};

KM_TEST_MAIN(TestApiFrame)
#include "tst_apiframe.moc"
