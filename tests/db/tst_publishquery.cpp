/*
 * Checks how CDBAPI selects, changes and deletes rows of tbl_publishedversion, and when a
 * publication counts as active. Before each test function or data row, init() installs a fake
 * clock and builds a fixture with one space. The tests then insert rows through publication(),
 * with times relative to that clock, and compare the IDs that CDBAPI's queries return. Some tests
 * also pin the SQL text, so rewording a statement fails here even when its result stays the same.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBPublishedVersion.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Both the fake clock and the stored times start from this value, so whether a row has expired
// does not depend on when the test runs.
const qint64 kPublishNow = 1893456000000; // 2030-01-01 00:00 UTC

// Reads forward from the query's current position without executing it, so the query must arrive
// executed. The IDs keep the order of the rows, which lets callers check ordering too.
QList<unsigned int> publishIDs(CDBQuery query)
{
    QList<unsigned int> ids;
    while (query.next())
        ids << query.value(QStringLiteral("ID")).toUInt();
    return ids;
}

// For results whose row order a test does not want to depend on; the expected list must then be in
// ascending ID order.
QList<unsigned int> sortedPublishIDs(CDBQuery query)
{
    QList<unsigned int> ids = publishIDs(query);
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace

class TestPublishQuery : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;
    QScopedPointer<CFakeClock> m_Clock;
    // ID of the space that init() adds; it is set anew for each run because the fixture is
    // rebuilt.
    unsigned int m_Space = 0;

    // Times are offsets from now in ms; 0 stays 0 (none).
    unsigned int publication(unsigned int spaceID, unsigned int fileID, unsigned int versionID,
        qint64 expiry = 0, qint64 deleted = 0, qint64 published = -1000)
    {
        // An offset of -1000 gives 1893455999000.0, which a double holds exactly. Because offset 0
        // means "none", this helper cannot store a time equal to now.
        const auto at = [](qint64 offset) { return offset == 0 ? 0.0 : double(kPublishNow + offset); };
        return CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"),
            {{"SpaceID", spaceID}, {"FileID", fileID}, {"VersionID", versionID},
                {"PublisherID", 1}, {"PublishTime", at(published)}, {"ExpiryTime", at(expiry)},
                {"DeleteTime", at(deleted)}, {"DeleterID", deleted == 0 ? 0 : 1},
                {"PublishName", QStringLiteral("a.txt")}});
    }

private slots:
    void init()
    {
        // The clock is replaced before the fixture is built, so the fixture already runs under the
        // fake time. cleanup() takes them down in the opposite order.
        m_Clock.reset(new CFakeClock(kPublishNow));
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        m_Space = m_Db->addSpace();
    }

    void cleanup()
    {
        m_Db.reset();
        m_Clock.reset();
    }

    // The offsets go to publication(). An expiry of 1 lies one millisecond ahead and is still
    // active, while -1 has just passed.
    void activeCondition_data()
    {
        QTest::addColumn<qint64>("expiry");
        QTest::addColumn<qint64>("deleted");
        QTest::addColumn<bool>("active");
        QTest::newRow("no expiry, not deleted") << qint64(0) << qint64(0) << true;
        QTest::newRow("expires in a millisecond") << qint64(1) << qint64(0) << true;
        QTest::newRow("expired") << qint64(-1) << qint64(0) << false;
        QTest::newRow("deleted") << qint64(0) << qint64(-5) << false;
    }

    void activeCondition()
    {
        QFETCH(qint64, expiry);
        QFETCH(qint64, deleted);
        QFETCH(bool, active);
        // File 7 and version 8 differ on purpose: a lookup that used the wrong column would find
        // nothing.
        const unsigned int id = publication(m_Space, 7, 8, expiry, deleted);
        CDBAPI api;
        QCOMPARE(publishIDs(api.getPublishByVersionID(8, true)).size(), active ? 1 : 0);
        QCOMPARE(publishIDs(api.getPublishByFileID(7, true)).size(), active ? 1 : 0);
        QCOMPARE(api.isVersionPublished(8), active);
        // Without the active filter the row must come back in all four cases, which shows that the
        // empty results above come from the filter and not from a missing row.
        QCOMPARE(publishIDs(api.getPublishByVersionID(8, false)), QList<unsigned int>{id});
        QCOMPARE(publishIDs(api.getPublishByFileID(7, false)), QList<unsigned int>{id});
    }

    // Covers the exact boundary. The row is inserted directly because publication() would turn an
    // offset of 0 into "no expiry".
    void expiryAtTheCurrentMillisecondIsInactive()
    {
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"),
            {{"SpaceID", m_Space}, {"FileID", 7}, {"VersionID", 8}, {"PublisherID", 1},
                {"PublishTime", double(kPublishNow - 10)}, {"ExpiryTime", double(kPublishNow)},
                {"PublishName", QStringLiteral("a.txt")}}));
        CDBAPI api;
        CDBQuery active = api.getPublishByVersionID(8, true);
        // The comparison is a strict "greater than", so a row whose ExpiryTime equals the bound
        // time is already inactive.
        QCOMPARE(active.getStatement(),
            QStringLiteral("SELECT * FROM tbl_publishedversion WHERE VersionID = ? AND ((DeleteTime "
                           "= 0.0) AND ((ExpiryTime = 0.0) OR (ExpiryTime > ?)))"));
        QVERIFY(publishIDs(active).isEmpty());
        QCOMPARE(publishIDs(api.getPublishByVersionID(8, false)).size(), 1);
        QVERIFY(!api.isVersionPublished(8));
        // Now becomes 1893455999999, so the same stored expiry lies one millisecond ahead and the
        // row is active again. The clock is therefore consulted on each call.
        m_Clock->advance(-1);
        QVERIFY(api.isVersionPublished(8));
    }

    void everyRowByIDWithoutOnlyActive()
    {
        // Three rows share file 7 and version 8 but differ in state; the row for file 9 must
        // appear in neither result.
        const unsigned int expired = publication(m_Space, 7, 8, -10);
        const unsigned int deleted = publication(m_Space, 7, 8, 0, -5);
        const unsigned int active = publication(m_Space, 7, 8);
        publication(m_Space, 9, 10);
        CDBAPI api;
        QCOMPARE(publishIDs(api.getPublishByVersionID(8, false)),
            (QList<unsigned int>{expired, deleted, active}));
        QCOMPARE(publishIDs(api.getPublishByFileID(7, true)), QList<unsigned int>{active});
    }

    void bySpaceIDsPaged()
    {
        const unsigned int other = m_Db->addSpace();
        const unsigned int a = publication(m_Space, 1, 1);
        publication(m_Space, 2, 2, -1); // expired
        const unsigned int c = publication(other, 3, 3);
        const unsigned int d = publication(m_Space, 4, 4);
        // This row belongs to a third space that no call below asks for, so it must not be listed.
        publication(m_Db->addSpace(), 5, 5);
        CDBAPI api;

        // Zero for the last two arguments leaves out both the LIMIT and the lower ID bound. The
        // doubled blank before AND belongs to the expected text.
        CDBQuery all = api.getPublishBySpaceIDs({m_Space, other}, 0, 0);
        QCOMPARE(all.getStatement(),
            QStringLiteral("SELECT * FROM tbl_publishedversion WHERE SpaceID IN (%1, %2)  AND "
                           "((DeleteTime = 0.0) AND ((ExpiryTime = 0.0) OR (ExpiryTime > ?))) ORDER BY ID ASC")
                .arg(m_Space)
                .arg(other));
        QCOMPARE(publishIDs(all), (QList<unsigned int>{a, c, d}));

        // A single space is bound with "=" instead of an IN list. The statement has no ORDER BY,
        // and both a and d would qualify, so only the number of rows is checked.
        CDBQuery one = api.getPublishBySpaceIDs({m_Space}, 1, 0);
        QCOMPARE(one.getStatement(),
            QStringLiteral("SELECT * FROM tbl_publishedversion WHERE SpaceID = ?  AND ((DeleteTime "
                           "= 0.0) AND ((ExpiryTime = 0.0) OR (ExpiryTime > ?))) LIMIT ?"));
        QCOMPARE(publishIDs(one).size(), 1);

        // The last argument excludes IDs up to and including a, so a caller can pass the last ID
        // it has seen to get the next page. The limit of 5 is not reached.
        QCOMPARE(publishIDs(api.getPublishBySpaceIDs({m_Space, other}, 5, a)),
            (QList<unsigned int>{c, d}));
    }

    void blobsInUseAndRegistrationFiles()
    {
        const unsigned int file = m_Db->addFile(m_Space, QStringLiteral("/"), QStringLiteral("a"));
        const unsigned int version = m_Db->addVersion(m_Space, file, 1, {{"GlobalID", QByteArray("vg")}});
        const unsigned int active = publication(m_Space, file, version);
        const unsigned int expired = publication(m_Space, file, version, -1);
        const unsigned int otherRegistration = m_Db->addSpace({{"RegistrationID", 2}});
        const unsigned int foreign = publication(otherRegistration, 1, 1);

        // Only the active row is listed although the expired one refers to the same version, and
        // the row also carries the GlobalID stored with that version.
        CDBQuery inUse = CDBAPI().getPublishedBlobsInUse(m_Space);
        QVERIFY(inUse.next());
        QCOMPARE(inUse.value(QStringLiteral("ID")).toUInt(), active);
        QCOMPARE(inUse.value(QStringLiteral("GlobalID")).toByteArray(), QByteArray("vg"));
        QVERIFY(!inUse.next());

        // The space was added without naming a registration, so its value is read back instead of
        // being assumed.
        const unsigned int registration
            = sqlScalar(QStringLiteral("SELECT RegistrationID FROM tbl_space WHERE ID = %1").arg(m_Space)).toUInt();
        // Unlike the blobs in use, this list includes the expired publication. The row in the
        // space of registration 2 stays out.
        QCOMPARE(sortedPublishIDs(CDBAPI().getAllPublishedFiles(registration)),
            (QList<unsigned int>{active, expired}));
        QCOMPARE(publishIDs(CDBAPI().getAllPublishedFiles(2)), QList<unsigned int>{foreign});
    }

    void betweenTimestampsOnce()
    {
        // Published, deleted and expiring all inside the window: listed once.
        const unsigned int all = publication(m_Space, 1, 1, -10, -20, -30);
        // Published 40 ms before now, inside the window from -100 to 0, and with neither expiry
        // nor deletion: the publish time alone is enough to be listed.
        const unsigned int onlyPublished = publication(m_Space, 2, 2, 0, 0, -40);
        publication(m_Space, 3, 3, 0, 0, -5000); // before the window
        const unsigned int otherSpace = m_Db->addSpace();
        publication(otherSpace, 4, 4, 0, 0, -30);
        const QDateTime from = QDateTime::fromMSecsSinceEpoch(kPublishNow - 100, Qt::UTC);
        const QDateTime to = QDateTime::fromMSecsSinceEpoch(kPublishNow, Qt::UTC);
        QCOMPARE(sortedPublishIDs(CDBAPI().getPublishedVersionsBetweenTimestamps({m_Space}, from, to)),
            (QList<unsigned int>{all, onlyPublished}));
    }

    void reEncryptionUpdateAndDelete()
    {
        const unsigned int id = publication(m_Space, 7, 8);
        const unsigned int other = publication(m_Space, 9, 10);
        CDBAPI api;
        // A null key must reach the table as SQL NULL, not as an empty blob; typeof() tells the
        // two apart.
        QVERIFY(api.updatePublishedFileKeyAndURL(id, QByteArray(), QByteArray("path")));
        QCOMPARE(sqlScalar(QStringLiteral("SELECT typeof(Key) FROM tbl_publishedversion WHERE ID = %1")
                               .arg(id))
                     .toString(),
            QStringLiteral("null"));
        QCOMPARE(sqlScalar(QStringLiteral("SELECT ShortUrlPath FROM tbl_publishedversion WHERE ID = %1")
                               .arg(id))
                     .toByteArray(),
            QByteArray("path"));
        // Deleting by file 7 removes its row and must leave the row of file 9 alone.
        QVERIFY(api.deletePublishByFileID(7));
        QCOMPARE(publishIDs(api.getPublishBySpaceIDs({m_Space}, 0, 0)), QList<unsigned int>{other});
    }
};

KM_TEST_MAIN(TestPublishQuery)
#include "tst_publishquery.moc"
