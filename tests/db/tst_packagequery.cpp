/*
 * Runs CDBAPI's package queries and updates against a test database and checks both the resulting
 * rows and, in several tests, the SQL text. Tests seed tbl_package through the fixture, call the
 * API, then read the columns back with separate SQL rather than through the API under test. Time
 * comes from a fake clock starting at s_Now, so written timestamps can be compared with exact
 * expected values. Log captures and statement recorders are created after the seeding, so that
 * they see just the calls being tested.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

const qint64 s_Now = 1893456000000; // the fake clock's start

// Returns the column as a double whatever its stored type, so a NULL reads as 0. QCOMPARE on
// doubles allows a relative difference of 1e-12, about 1.9 ms at s_Now; time steps used in these
// tests have to be clearly larger than that.
double column(unsigned int id, const char *name)
{
    return sqlScalar(QStringLiteral("SELECT %1 FROM tbl_package WHERE ID = %2").arg(QLatin1String(name)).arg(id)).toDouble();
}

// Keeps the order in which the query delivers its rows, so callers can check sorting and paging as
// well as membership.
QList<unsigned int> packageIds(CDBQuery query)
{
    QList<unsigned int> result;
    while (query.next())
        result << query.valueAsUInt(QStringLiteral("ID"), nullptr, true);
    return result;
}

QDateTime at(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

} // namespace

class TestPackageQuery : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;
    QScopedPointer<CFakeClock> m_Clock;

private slots:
    // Runs before each test and each data row. The clock is installed before the database opens,
    // and cleanup() takes them down in the opposite order, so the fixture lives entirely under
    // fake time. A failed QVERIFY here makes Qt Test skip the test function.
    void init()
    {
        m_Clock.reset(new CFakeClock(s_Now));
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup()
    {
        m_Db.reset();
        m_Clock.reset();
    }

    void totals_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("cleanable");
        QTest::addColumn<qint64>("nonCleanable");
        // The status -1 is a marker for this test, telling totals() to insert nothing. It
        // separates an empty table from a table whose packages simply don't count.
        QTest::newRow("no package") << -1 << qint64(0) << qint64(0) << qint64(0);
        // Packages that are only on the server add nothing to any of the three sums, although
        // their rows carry sizes of 30 and 40.
        QTest::newRow("on server") << int(CVersionCache::S_ON_SERVER) << qint64(0) << qint64(0) << qint64(0);
        QTest::newRow("new") << int(CVersionCache::S_NEW) << qint64(70) << qint64(0) << qint64(70);
        QTest::newRow("offline available") << int(CVersionCache::S_OFFLINE_AVAILABLE) << qint64(70) << qint64(0) << qint64(70);
        // In each row the total equals cleanable plus nonCleanable. Uploaded and unused packages
        // put their 30 + 40 = 70 on the cleanable side, new and offline available ones on the
        // other.
        QTest::newRow("uploaded") << int(CVersionCache::S_UPLOADED) << qint64(70) << qint64(70) << qint64(0);
        QTest::newRow("unused") << int(CVersionCache::S_UNUSED) << qint64(70) << qint64(70) << qint64(0);
    }

    void totals()
    {
        QFETCH(int, status);
        QFETCH(qint64, total);
        QFETCH(qint64, cleanable);
        QFETCH(qint64, nonCleanable);
        if (status >= 0) {
            m_Db->addPackage(1, "r1", status, {{"Size", 30}});
            m_Db->addPackage(2, "r2", status, {{"Size", 40}});
        }
        CDBAPI api;
        // Starting from -1 shows that the getter really writes its result: with no matching
        // package it has to deliver 0, not leave the variable alone. The value is reset before
        // each further call for the same reason.
        qint64 value = -1;
        QVERIFY(api.getPackageTotal(value));
        QCOMPARE(value, total);
        value = -1;
        QVERIFY(api.getCleanablePackageTotal(value));
        QCOMPARE(value, cleanable);
        value = -1;
        QVERIFY(api.getNonCleanablePackageTotal(value));
        QCOMPARE(value, nonCleanable);
    }

    // The two timed rows bracket the throttle limit: a read 30 seconds ago suppresses the write,
    // one 120 seconds ago doesn't. In the last row readAgo equals s_Now, which makes the stored
    // AccessTime 0.
    void accessTimeThrottle_data()
    {
        QTest::addColumn<qint64>("readAgo");
        QTest::addColumn<bool>("written");
        QTest::newRow("30 seconds ago") << qint64(30000) << false;
        QTest::newRow("two minutes ago") << qint64(120000) << true;
        QTest::newRow("never") << s_Now << true;
    }

    void accessTimeThrottle()
    {
        QFETCH(qint64, readAgo);
        QFETCH(bool, written);
        const unsigned int id = m_Db->addPackage(1, "r1", CVersionCache::S_UPLOADED,
            {{"AccessTime", double(s_Now - readAgo)}});
        CDBAPI api;
        QVERIFY(api.updatePackageAccessTime("r1"));
        // A throttled call still returns true, so only the column tells the cases apart. For 30
        // seconds it must remain s_Now - 30000; otherwise it becomes s_Now.
        QCOMPARE(column(id, "AccessTime"), written ? double(s_Now) : double(s_Now - readAgo));
        // An unknown package changes nothing and is no failure.
        QVERIFY(api.updatePackageAccessTime("unknown"));
    }

    // The start value 5.0 serves as a mark: as long as StatusUpdateTime still reads 5, no update
    // has stamped that row.
    void errorStatusUpdates()
    {
        const unsigned int failed = m_Db->addPackage(1, "r1", CVersionCache::S_DOWNLOADED,
            {{"ErrorStatus", int(CVersionCache::ES_DecryptionFailed)}, {"StatusUpdateTime", 5.0}});
        const unsigned int fine = m_Db->addPackage(1, "r2", CVersionCache::S_DOWNLOADED, {{"StatusUpdateTime", 5.0}});
        const unsigned int other = m_Db->addPackage(2, "r3", CVersionCache::S_DOWNLOADED, {{"StatusUpdateTime", 5.0}});
        CDBAPI api;
        // Already in that state: untouched, still true.
        QVERIFY(api.updatePackageErrorStatusByResourceID("r1", CVersionCache::ES_DecryptionFailed));
        QCOMPARE(column(failed, "StatusUpdateTime"), 5.0);
        QVERIFY(api.updatePackageErrorStatusByResourceID("r2", CVersionCache::ES_ResourceNotFound));
        QCOMPARE(column(fine, "ErrorStatus"), 1.0);
        QCOMPARE(column(fine, "StatusUpdateTime"), double(s_Now));

        // Moving the clock by one second distinguishes the stamp of the next update from the one
        // r2 has just received.
        m_Clock->advance(1000);
        // Clears the errors of both packages in space 1. r3 lies in space 2 and must keep its mark
        // of 5.
        QVERIFY(api.updatePackageErrorStatusBySpaceID(1, CVersionCache::ES_None));
        QCOMPARE(column(failed, "ErrorStatus"), 0.0);
        QCOMPARE(column(fine, "ErrorStatus"), 0.0);
        QCOMPARE(column(fine, "StatusUpdateTime"), double(s_Now + 1000));
        QCOMPARE(column(other, "StatusUpdateTime"), 5.0);
        QCOMPARE(packageIds(api.getPackagesWithError()), QList<unsigned int>());
    }

    void restoreTurnsNewIntoUploaded()
    {
        const unsigned int fresh = m_Db->addPackage(1, "r1", CVersionCache::S_NEW);
        const unsigned int downloaded = m_Db->addPackage(1, "r2", CVersionCache::S_DOWNLOADED);
        const unsigned int elsewhere = m_Db->addPackage(2, "r3", CVersionCache::S_NEW);
        CDBAPI api;
        int rows = -1;
        QVERIFY(api.updatePackageStatusForRestore(1, &rows));
        // Of three packages just one qualifies: r2 has the wrong status and r3 the wrong space.
        // The row count therefore checks both conditions at once.
        QCOMPARE(rows, 1);
        QCOMPARE(int(column(fresh, "Status")), int(CVersionCache::S_UPLOADED));
        QCOMPARE(column(fresh, "StatusUpdateTime"), double(s_Now));
        QCOMPARE(int(column(downloaded, "Status")), int(CVersionCache::S_DOWNLOADED));
        QCOMPARE(int(column(elsewhere, "Status")), int(CVersionCache::S_NEW));
    }

    void statusAndSizeUpdates()
    {
        const unsigned int id = m_Db->addPackage(1, "r1", CVersionCache::S_NEW);
        CDBAPI api;
        int rows = -1;
        QVERIFY(api.updatePackageStatus("r1", CVersionCache::S_UPLOADED, &rows));
        QCOMPARE(rows, 1);
        QCOMPARE(int(column(id, "Status")), int(CVersionCache::S_UPLOADED));
        // Here an unknown resource ID is a failure with a row count of 0, unlike
        // updatePackageAccessTime(), which returns true when it finds no package.
        QVERIFY(!api.updatePackageStatus("unknown", CVersionCache::S_UPLOADED, &rows));
        QCOMPARE(rows, 0);

        CLogCapture capture;
        QVERIFY(api.updatePackage("r1", CVersionCache::S_DOWNLOADED, 99));
        QVERIFY(capture.assertConditions().isEmpty());
        QCOMPARE(column(id, "Size"), 99.0);
    }

    // Each row breaks one half of the asserted condition: the first has a valid size but the wrong
    // status, the second the right status but size 0.
    void updatePackageAssertsAndStillUpdates_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("size");
        QTest::newRow("other state") << int(CVersionCache::S_UPLOADED) << qint64(12);
        QTest::newRow("size 0") << int(CVersionCache::S_DOWNLOADED) << qint64(0);
    }

    void updatePackageAssertsAndStillUpdates()
    {
        QFETCH(int, status);
        QFETCH(qint64, size);
        const unsigned int id = m_Db->addPackage(1, "r1", CVersionCache::S_NEW);
        CDBAPI api;
        CLogCapture capture;
        QVERIFY(api.updatePackage("r1", CVersionCache::Status(status), size));
        // The assertion is logged without stopping the call, and the values are written all the
        // same. The text is compared literally, so rewording the condition in updatePackage()
        // means changing it here too.
        QCOMPARE(capture.assertConditions(),
            QStringList{"((status == CVersionCache::S_DOWNLOADED) && (size > 0))"});
        QCOMPARE(int(column(id, "Status")), status);
        QCOMPARE(qint64(column(id, "Size")), size);
    }

    // The cutoff is s_Now - 50000 and the old rows are stamped s_Now - 100000. Statuses 0, 1, 2, 3
    // and 7 qualify by status time alone, while 4 and 6 must also have an access time before the
    // cutoff.
    void cleanupCandidates()
    {
        const double old = double(s_Now - 100000);
        QList<unsigned int> expected;
        // Covers the status numbers 0 to 8. Two of them are excluded, which leaves seven expected
        // IDs, collected in insertion order and so already in the ascending order the query
        // promises.
        for (int status = 0; status <= 8; ++status) {
            const unsigned int id = m_Db->addPackage(1, "s" + QByteArray::number(status), status,
                {{"StatusUpdateTime", old}, {"AccessTime", old}});
            if (status != CVersionCache::S_NEW && status != CVersionCache::S_ON_SERVER)
                expected << id;
        }
        // Old state, but read after the access time: kept.
        m_Db->addPackage(1, "recent", CVersionCache::S_DOWNLOADED,
            {{"StatusUpdateTime", old}, {"AccessTime", double(s_Now)}});
        // State changed after the status time: kept.
        m_Db->addPackage(1, "young", CVersionCache::S_UNUSED, {{"StatusUpdateTime", double(s_Now)}});

        CDBAPI api;
        const QDateTime before = at(s_Now - 50000);
        // With limit 0 and start ID 0 the statement has no paging clauses and sorts by ID instead.
        CDBQuery all = api.getPackagesForCleanupCheck(before, before, 0, 0);
        QCOMPARE(all.getStatement(),
            QStringLiteral("SELECT * FROM tbl_package WHERE StatusUpdateTime < ? AND Status IN (0, 1, 2, 3, 7) "
                           "UNION SELECT * FROM tbl_package WHERE StatusUpdateTime < ? AND Status IN (4, 6) "
                           "AND AccessTime < ? ORDER BY ID ASC"));
        QCOMPARE(packageIds(all), expected);

        CDBQuery one = api.getPackagesForCleanupCheck(before, before, 1, 3);
        QVERIFY(one.getStatement().endsWith(" AND AccessTime < ? AND ID > ? LIMIT ?"));
        QVERIFY(!one.getStatement().contains("ORDER BY"));
        // The start ID is bound once per half of the UNION, at positions 1 and 4, but the limit
        // once for the whole, at position 5. Adding a placeholder to either half shifts the
        // positions behind it.
        QCOMPARE(one.boundValue(0).toDouble(), double(s_Now - 50000));
        QCOMPARE(one.boundValue(1).toUInt(), 3u);
        QCOMPARE(one.boundValue(2).toDouble(), double(s_Now - 50000));
        QCOMPARE(one.boundValue(3).toDouble(), double(s_Now - 50000));
        QCOMPARE(one.boundValue(4).toUInt(), 3u);
        QCOMPARE(one.boundValue(5).toInt(), 1);
        QCOMPARE(packageIds(one).size(), 1);
    }

    // Walks the candidates the way a paging caller does, passing the last ID of one page as the
    // start of the next. The comparison is ID > ?, so the row with ID 1000 isn't delivered twice.
    void cleanupCandidatesInPages()
    {
        {
            // One transaction around the inserts saves a commit per row. The block ends before the
            // queries start, so they run on committed data.
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            for (int i = 0; i < 1005; ++i)
                m_Db->addPackage(1, "p" + QByteArray::number(i), CVersionCache::S_OLD_OR_TRASHED);
            QVERIFY(guard.commit());
        }
        CDBAPI api;
        const QDateTime before = at(s_Now);
        const QList<unsigned int> page = packageIds(api.getPackagesForCleanupCheck(before, before, 1000, 0));
        QCOMPARE(page.size(), 1000);
        QCOMPARE(page.first(), 1u);
        QCOMPARE(page.last(), 1000u);
        const QList<unsigned int> rest = packageIds(api.getPackagesForCleanupCheck(before, before, 1000, page.last()));
        QCOMPARE(rest, QList<unsigned int>({1001, 1002, 1003, 1004, 1005}));
    }

    // An empty list logs an assertion but counts as success, and not a single statement reaches
    // the database.
    void statusTimeBatchesEmptyList()
    {
        m_Db->addPackage(1, "r1", CVersionCache::S_NEW);
        CDBAPI api;
        CDBStatementRecorder recorder;
        CLogCapture capture;
        QVERIFY(api.updatePackageStatusUpdateTime({}));
        QCOMPARE(capture.assertConditions(), QStringList{"!ids.isEmpty()"});
        QCOMPARE(recorder.count(), 0);
    }

    void statusTimeInBatchesOf1000()
    {
        QList<unsigned int> all;
        {
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            for (int i = 0; i < 2500; ++i)
                all << m_Db->addPackage(1, "p" + QByteArray::number(i), CVersionCache::S_NEW);
            QVERIFY(guard.commit());
        }
        CDBAPI api;
        // Created after the seeding transaction, whose COMMIT would otherwise appear as an
        // additional batch.
        CDBStatementRecorder recorder;
        QVERIFY(api.updatePackageStatusUpdateTime(all));
        // Updates between the commits: after index 0, 1000, 2000 and at the end.
        QList<int> batches;
        int updates = 0;
        // Counts the updates since the previous commit; other statements, such as the start of a
        // transaction, are passed over.
        for (const QString &statement : recorder.statements()) {
            if (statement.startsWith("UPDATE"))
                ++updates;
            else if (statement.startsWith("COMMIT")) {
                batches << updates;
                updates = 0;
            }
        }
        // Index 0 is itself a commit point, hence the first batch of one. Then come indices 1 to
        // 1000, 1001 to 2000 and 2001 to 2499: 1 + 1000 + 1000 + 499 = 2500.
        QCOMPARE(batches, QList<int>({1, 1000, 1000, 499}));
        QCOMPARE(CDBFixture::count("tbl_package", QStringLiteral("StatusUpdateTime = %1").arg(s_Now)), 2500);
    }

    void statusTimeFailureKeepsCommittedBatches()
    {
        QList<unsigned int> all;
        {
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            for (int i = 0; i < 2500; ++i)
                all << m_Db->addPackage(1, "p" + QByteArray::number(i), CVersionCache::S_NEW);
            QVERIFY(guard.commit());
        }
        // The 1500th ID fails with an error that is no constraint.
        QVERIFY(execSql(QStringLiteral("CREATE TRIGGER t_fail BEFORE UPDATE ON tbl_package WHEN NEW.ID = %1 "
                                       "BEGIN SELECT abs(-9223372036854775808); END")
                            .arg(all.at(1499))));
        CDBAPI api;
        QVERIFY(!api.updatePackageStatusUpdateTime(all));
        // Indices 0 .. 1000 were committed; the rest stayed.
        QCOMPARE(CDBFixture::count("tbl_package", QStringLiteral("StatusUpdateTime = %1").arg(s_Now)), 1001);
        // The 498 updates at indices 1001 to 1498 had succeeded but are rolled back with their
        // batch, and the rows from 1499 on keep their old time too: 2500 - 1001 = 1499.
        QCOMPARE(CDBFixture::count("tbl_package", QStringLiteral("StatusUpdateTime = 0")), 1499);
    }

    void lookupsAndDelete()
    {
        m_Db->addPackage(1, "r1", CVersionCache::S_NEW);
        m_Db->addPackage(1, "r2", CVersionCache::S_NEW, {{"ErrorStatus", 1}});
        m_Db->addPackage(2, "r3", CVersionCache::S_NEW);
        CDBAPI api;
        CDBQuery byResource = api.getPackageByResourceID("r2");
        QCOMPARE(byResource.getStatement(), QStringLiteral("SELECT * FROM tbl_package WHERE ResourceID = ?"));
        QCOMPARE(packageIds(byResource), QList<unsigned int>{2});
        QCOMPARE(packageIds(api.getPackagesWithError()), QList<unsigned int>{2});
        CDBQuery bySpace = api.getPackagesBySpaceID(1);
        // The two spaces before ORDER BY belong to the compared text.
        QCOMPARE(bySpace.getStatement(), QStringLiteral("SELECT * FROM tbl_package WHERE SpaceID = ?  ORDER BY ID ASC"));
        QCOMPARE(packageIds(bySpace), QList<unsigned int>({1, 2}));
        // The argument is a space ID, not a package ID: r1 and r2 go, and r3 in space 2 is the one
        // row left.
        QVERIFY(api.deletePackages(1));
        QCOMPARE(CDBFixture::count("tbl_package"), 1);
    }
};

KM_TEST_MAIN(TestPackageQuery)
#include "tst_packagequery.moc"
