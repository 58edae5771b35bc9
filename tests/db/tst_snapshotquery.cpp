/*
 * Runs the CDBAPI snapshot lookups by Space and phases, by global ID and by resource ID, and
 * checks both the SQL text and the rows returned. Before each test a new fixture gets four
 * snapshots in one Space and a fifth in another, so a Space query that lost its condition would
 * bring an extra ID. The tests look at the statement and its bound value first and then hand the
 * query to a helper that steps it to the end, so the rows can be read just once.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "support/DBFixture.h"
#include "sync/Snapshot.h"
#include "support/TestMain.h"

namespace {

// The statements have no ORDER BY, so the IDs are sorted here and the expected lists have to be
// written in sorted order.
QStringList snapshotQueryGlobalIDs(CDBQuery query)
{
    QStringList ids;
    while (query.next())
        ids << QString::fromLatin1(query.value(QStringLiteral("GlobalID")).toByteArray());
    ids.sort();
    return ids;
}

} // namespace

class TestSnapshotQuery : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;
    unsigned int m_Space = 0;
    unsigned int m_Other = 0;

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        m_Space = m_Db->addSpace();
        m_Other = m_Db->addSpace();
        // Phases go in as plain numbers, which the expected clauses repeat: 3 for Synced, 7 for
        // Deleting, 8 for Deleted. No row has phase 1, which is what makes the Uploading case come
        // back empty.
        const QList<QPair<QByteArray, int>> rows{{"new", 0}, {"synced", 3}, {"deleting", 7}, {"deleted", 8}};
        for (const auto &row : rows)
            QVERIFY(m_Db->addSnapshot(m_Space,
                        {{"GlobalID", row.first}, {"ResourceID", QByteArray("res-") + row.first},
                            {"SnapshotPhase", row.second}})
                != 0);
        QVERIFY(m_Db->addSnapshot(m_Other, {{"GlobalID", QByteArray("elsewhere")}}) != 0);
    }

    void cleanup() { m_Db.reset(); }

    void bySpaceAndPhases_data()
    {
        QTest::addColumn<QSet<CSnapshot::Phase>>("phases");
        QTest::addColumn<QString>("clause");
        QTest::addColumn<QStringList>("expected");
        // An empty set means no phase condition at all, not a condition that matches nothing.
        QTest::newRow("every phase") << QSet<CSnapshot::Phase>{} << QString()
                                     << QStringList{"deleted", "deleting", "new", "synced"};
        QTest::newRow("one phase") << QSet<CSnapshot::Phase>{CSnapshot::Synced}
                                   << QStringLiteral(" AND SnapshotPhase IN (3)") << QStringList{"synced"};
        QTest::newRow("no row") << QSet<CSnapshot::Phase>{CSnapshot::Uploading}
                                << QStringLiteral(" AND SnapshotPhase IN (1)") << QStringList{};
    }

    void bySpaceAndPhases()
    {
        QFETCH(QSet<CSnapshot::Phase>, phases);
        QFETCH(QString, clause);
        QFETCH(QStringList, expected);
        CDBAPI api;
        CDBQuery q = api.getSnapshotsForSpaceWithPhases(m_Space, phases);
        QVERIFY(q.isPrepared());
        // The phases are part of the text and the Space ID is the one bound value, so the clause
        // can be compared as a string.
        QCOMPARE(q.getStatement(), QStringLiteral("SELECT * FROM tbl_snapshot WHERE SpaceID = ?") + clause);
        QCOMPARE(q.boundValue(0), QVariant(m_Space));
        QCOMPARE(snapshotQueryGlobalIDs(q), expected);
    }

    // QSet promises no iteration order, so the same two phases may be written as 7, 8 or as 8, 7.
    void twoPhasesWrittenIn()
    {
        CDBAPI api;
        CDBQuery q = api.getSnapshotsForSpaceWithPhases(m_Space, {CSnapshot::Deleting, CSnapshot::Deleted});
        QVERIFY(q.getStatement().contains(QStringLiteral("IN (7, 8)"))
            || q.getStatement().contains(QStringLiteral("IN (8, 7)")));
        QCOMPARE(snapshotQueryGlobalIDs(q), (QStringList{"deleted", "deleting"}));
    }

    void byKey_data()
    {
        QTest::addColumn<bool>("byResource");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("global ID") << false << QByteArray("synced") << QStringList{"synced"};
        QTest::newRow("resource ID") << true << QByteArray("res-new") << QStringList{"new"};
        QTest::newRow("unknown global ID") << false << QByteArray("nothing") << QStringList{};
        // A null key must still give a query that ran, with no row in it.
        QTest::newRow("null global ID") << false << QByteArray() << QStringList{};
        QTest::newRow("null resource ID") << true << QByteArray() << QStringList{};
    }

    void byKey()
    {
        QFETCH(bool, byResource);
        QFETCH(QByteArray, key);
        QFETCH(QStringList, expected);
        CDBAPI api;
        CDBQuery q = byResource ? api.getSnapshotByResourceID(key) : api.getSnapshot(key);
        QVERIFY(q.isActive());
        QVERIFY(q.isPrepared());
        QCOMPARE(q.getStatement(),
            QStringLiteral("SELECT * FROM tbl_snapshot WHERE %1 = ?")
                .arg(byResource ? QStringLiteral("ResourceID") : QStringLiteral("GlobalID")));
        // Bound empty when null, never as NULL.
        const QVariant bound = q.boundValue(0);
        QVERIFY(!bound.isNull());
        // QByteArray treats null and empty as equal, so this comparison alone would accept both;
        // the isNull() check before it tells them apart.
        QCOMPARE(bound.toByteArray(), key.isNull() ? QByteArray("") : key);
        QCOMPARE(snapshotQueryGlobalIDs(q), expected);
    }
};

KM_TEST_MAIN(TestSnapshotQuery)
#include "tst_snapshotquery.moc"
