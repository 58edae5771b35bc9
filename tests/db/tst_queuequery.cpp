/*
 * Runs the transfer queue methods of CDBAPI against hand-made rows: listing entries, switching the
 * two delay bits, collecting the blobs in use and emptying the queues. The helpers insert rows
 * straight into tbl_transferout and tbl_transferload; a test then calls the API and checks the
 * returned query, the changed flags or the recorded statement text. delayTransferOutBlobs switches
 * flag bit 1 of uploads, userDelayTransferBlobs flag bit 2 of either queue. The database is new
 * for each test function, but the steps inside a test build on the rows and flags left by the step
 * before, so their order matters.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Inserts without going through the resource classes, so the numbers for Type and Flags reach the
// table as given. BlobMD5 is filled because the table declares it NOT NULL. Returns the ID of the
// new row.
unsigned int queueQueryUpload(unsigned int spaceID, int type, unsigned int flags, const QByteArray &globalID)
{
    return CDBFixture::insertRow(QStringLiteral("tbl_transferout"),
        {{"SpaceID", spaceID}, {"Type", type}, {"Flags", flags}, {"GlobalID", globalID},
            {"BlobMD5", QByteArray("md5")}});
}

// The counterpart for the download queue, where the blob is named by ResourceID instead of
// GlobalID.
unsigned int queueQueryDownload(unsigned int spaceID, int type, unsigned int flags, const QByteArray &resourceID)
{
    return CDBFixture::insertRow(QStringLiteral("tbl_transferload"),
        {{"SpaceID", spaceID}, {"Type", type}, {"Flags", flags}, {"ResourceID", resourceID}});
}

unsigned int queueQueryFlags(const QString &table, unsigned int id)
{
    // The table name is put into the text because SQL cannot bind an identifier as a parameter.
    return sqlScalar(QStringLiteral("SELECT Flags FROM %1 WHERE ID = %2").arg(table).arg(id)).toUInt();
}

} // namespace

class TestQueueQuery : public QObject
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

    // Removes the old fixture before init() constructs the next one, so two never exist side by
    // side.
    void cleanup() { m_Db.reset(); }

    void versionCountNeedsBlobTypeOnly_data()
    {
        QTest::addColumn<QList<CTransferTypes::Type>>("types");
        // Counting versions requires exactly one type, and that type must be the blob type. The
        // rows break this in three ways: the right type with a second one beside it, an empty
        // list, and a single wrong type.
        QTest::newRow("blob and snapshot blob")
            << QList<CTransferTypes::Type>{CTransferTypes::DB_TRANSFEROUT_BLOB, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB};
        QTest::newRow("none") << QList<CTransferTypes::Type>{};
        QTest::newRow("message") << QList<CTransferTypes::Type>{CTransferTypes::DB_TRANSFEROUT_MESSAGE};
    }

    void versionCountNeedsBlobTypeOnly()
    {
        QFETCH(QList<CTransferTypes::Type>, types);
        CDBStatementRecorder recorder;
        CLogCapture log;
        CDBAPI api;
        // The third argument asks for the version count; the last one selects uploads (true) or
        // downloads (false).
        const CDBQuery q = api.getAllTransferResources({1}, types, true, true);
        // A refused call returns a query that was never run: it is inactive, has no text, and no
        // statement was recorded.
        QVERIFY(!q.isActive());
        QVERIFY(q.getStatement().isEmpty());
        QCOMPARE(recorder.count(), 0);
        // The text of the failed condition is compared literally, so rewording that assertion in
        // getAllTransferResources means changing this string too.
        QCOMPARE(log.assertConditions(),
            QStringList{"includeVersionCount ? (types.size() == 1) && (types.first() == "
                        "CTransferTypes::DB_TRANSFEROUT_BLOB) : true"});
    }

    void versionCount()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int other = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x");
        const unsigned int otherFile = m_Db->addFile(other, "/", "y");
        m_Db->addVersion(space, file, 1, {{"ResourceID", QByteArray("r1")}});
        // Any Space and any flags count.
        m_Db->addVersion(other, otherFile, 1,
            {{"ResourceID", QByteArray("r1")}, {"Flags", 1u}, {"DeleterID", 1u}, {"DeleteTime", 5.0}});
        // After this line r1 is used by two versions, one in each Space, and r3 by one.
        m_Db->addVersion(space, file, 2, {{"ResourceID", QByteArray("r3")}});
        const unsigned int r1 = queueQueryUpload(space, 1, 0, "r1");
        queueQueryUpload(space, 1, 0, "r2"); // no version uses it
        // Flag 1 marks this upload as delayed, which must not keep it out of the listing.
        const unsigned int r3 = queueQueryUpload(space, 1, 1, "r3");
        queueQueryUpload(space, 2, 0, "r3"); // a message, another type

        CDBAPI api;
        CDBQuery q = api.getAllTransferResources({space}, {CTransferTypes::DB_TRANSFEROUT_BLOB}, true, true);
        QVERIFY(q.isActive());
        // The values are part of the statement text here; nothing is bound to a prepared
        // statement.
        QVERIFY(!q.isPrepared());
        QList<QPair<unsigned int, int>> rows;
        while (q.next())
            rows << qMakePair(q.value("ID").toUInt(), q.value("VersionCount").toInt());
        // An entry whose blob has no version is left out rather than listed with a count of 0, so
        // r2 is missing. The message with the ID r3 is removed by the type filter.
        QCOMPARE(rows, (QList<QPair<unsigned int, int>>{{r1, 2}, {r3, 1}}));

        const unsigned int d1 = queueQueryDownload(space, 1, 1, "r1");
        queueQueryDownload(space, 1, 1, "r9");
        // The download queue follows the same rule: r1 is matched through ResourceID and again
        // counts 2, r9 has no version and is dropped.
        q = api.getAllTransferResources({space}, {CTransferTypes::DB_TRANSFEROUT_BLOB}, true, false);
        QVERIFY(q.next());
        QCOMPARE(q.value("ID").toUInt(), d1);
        QCOMPARE(q.value("VersionCount").toInt(), 2);
        QVERIFY(!q.next());
    }

    void plainListing()
    {
        const unsigned int a = m_Db->addSpace();
        const unsigned int b = m_Db->addSpace();
        const unsigned int c = m_Db->addSpace();
        const unsigned int u1 = queueQueryUpload(a, 1, 0, "u1");
        const unsigned int u2 = queueQueryUpload(b, 2, 0, "u2");
        const unsigned int u3 = queueQueryUpload(a, 7, 0, "u3");
        queueQueryUpload(c, 1, 0, "u4");
        CDBAPI api;
        // Keeps the IDs in the order the query returns them, so the comparisons below check the
        // sorting as well.
        auto ids = [](CDBQuery q) {
            QList<unsigned int> list;
            while (q.next())
                list << q.value("ID").toUInt();
            return list;
        };
        // An empty type list means no filter on the type. The upload in Space c is still left out
        // because c is not among the Spaces asked for.
        CDBQuery q = api.getAllTransferResources({a, b}, {}, false, true);
        QVERIFY(!q.isPrepared());
        // Only the beginning and the end of the text are fixed; the order of the Space IDs between
        // the parentheses is left open.
        QVERIFY(q.getStatement().startsWith(QStringLiteral("SELECT * FROM tbl_transferout WHERE SpaceID IN (")));
        QVERIFY(q.getStatement().endsWith(QStringLiteral(") ORDER BY ID ASC")));
        QCOMPARE(ids(q), (QList<unsigned int>{u1, u2, u3}));
        q = api.getAllTransferResources({a, b},
            {CTransferTypes::DB_TRANSFERDEL_BLOB, CTransferTypes::DB_TRANSFEROUT_MESSAGE}, false, true);
        // The types appear in the order of the argument, 7 before 2, yet the rows still come
        // sorted by ID.
        QVERIFY(q.getStatement().endsWith(QStringLiteral(" AND Type IN (7, 2) ORDER BY ID ASC")));
        QCOMPARE(ids(q), (QList<unsigned int>{u2, u3}));
        // The Space now has an upload and a download; passing false as the last argument must
        // return the download alone.
        const unsigned int d = queueQueryDownload(c, 1, 1, "d");
        QCOMPARE(ids(api.getAllTransferResources({c}, {}, false, false)), QList<unsigned int>{d});
    }

    void automaticDelay()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int other = m_Db->addSpace();
        // One upload per type from 1 to 9, keyed by type, so the loop below can tell which types
        // are affected.
        QMap<int, unsigned int> byType;
        for (int type : {1, 2, 3, 4, 5, 6, 7, 8, 9})
            byType.insert(type, queueQueryUpload(space, type, 0, QByteArray::number(type)));
        // Already paused by the user (bit 2). The automatic delay has to add bit 1 and keep bit 2,
        // giving 3.
        const unsigned int paused = queueQueryUpload(space, 1, 2, "paused");
        const unsigned int elsewhere = queueQueryUpload(other, 1, 0, "elsewhere");
        CDBAPI api;
        QVERIFY(api.delayTransferOutBlobs({space}, true));
        for (auto it = byType.cbegin(); it != byType.cend(); ++it) {
            // The automatic delay covers the types 1, 3, 5 and 6; the other five keep their flags
            // at 0.
            const bool held = QList<int>{1, 3, 5, 6}.contains(it.key());
            QCOMPARE(queueQueryFlags("tbl_transferout", it.value()), held ? 1u : 0u);
        }
        QCOMPARE(queueQueryFlags("tbl_transferout", paused), 3u);
        QCOMPARE(queueQueryFlags("tbl_transferout", elsewhere), 0u);

        // Types 3, 5 and 6 are delayed by now as well, but the list names just the entries of type
        // 1, as pairs of Space ID and row ID.
        QCOMPARE(api.getDelayedResourceIDs({space, other}, true),
            (QList<QPair<unsigned int, unsigned int>>{{space, byType.value(1)}, {space, paused}}));
        // With false, the entries of type 1 without bit 1 are returned. In these two Spaces that
        // is the one in the Space that was not delayed.
        QCOMPARE(api.getDelayedResourceIDs({space, other}, false),
            (QList<QPair<unsigned int, unsigned int>>{{other, elsewhere}}));

        // Only rows whose bit changes are written.
        CDBStatementRecorder recorder;
        QVERIFY(api.delayTransferOutBlobs({space}, true));
        // changes() gives the row count of the latest INSERT, UPDATE or DELETE. Repeating the same
        // delay touches no row, because the statement skips those that already have the bit.
        QCOMPARE(sqlScalar("SELECT changes()").toInt(), 0);
        QVERIFY(api.delayTransferOutBlobs({space}, false));
        // Five rows lose the bit: the four of types 1, 3, 5 and 6 plus the paused one, which drops
        // from 3 to 2.
        QCOMPARE(sqlScalar("SELECT changes()").toInt(), 5);
        QCOMPARE(queueQueryFlags("tbl_transferout", paused), 2u);
        QCOMPARE(queueQueryFlags("tbl_transferout", byType.value(1)), 0u);
        QVERIFY(api.getDelayedResourceIDs({space}, true).isEmpty());
        // The recorder was created after the first delay call, so its first statement belongs to
        // the repeated one.
        QVERIFY(recorder.statements().at(0).contains(QStringLiteral(" AND Type IN (1, 3, 5, 6) AND (Flags & 1) = 0")));
    }

    void userPause()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int other = m_Db->addSpace();
        // The downloads cover the four combinations of bit 1 (requested) and bit 2 (paused), plus
        // one of another type and one in another Space.
        const unsigned int both = queueQueryDownload(space, 1, 3, "both");
        const unsigned int pausedOnly = queueQueryDownload(space, 1, 2, "pausedOnly");
        const unsigned int requested = queueQueryDownload(space, 1, 1, "requested");
        const unsigned int bare = queueQueryDownload(space, 1, 0, "bare");
        const unsigned int snapshot = queueQueryDownload(space, 3, 3, "snapshot");
        const unsigned int elsewhere = queueQueryDownload(other, 1, 3, "elsewhere");
        CDBAPI api;
        // Resuming clears bit 2 and leaves bit 1: 3 becomes 1, and 2 becomes 0. The snapshot entry
        // and the other Space stay at 3.
        QVERIFY(api.userDelayTransferBlobs({space}, CTransferTypes::Download, false));
        QCOMPARE(queueQueryFlags("tbl_transferload", both), 1u);
        QCOMPARE(queueQueryFlags("tbl_transferload", pausedOnly), 0u);
        QCOMPARE(queueQueryFlags("tbl_transferload", requested), 1u);
        QCOMPARE(queueQueryFlags("tbl_transferload", bare), 0u);
        QCOMPARE(queueQueryFlags("tbl_transferload", snapshot), 3u);
        QCOMPARE(queueQueryFlags("tbl_transferload", elsewhere), 3u);
        const QList<QPair<unsigned int, QVariant>> resumed
            = api.getUserDelayedBlobs({space}, CTransferTypes::Download, false);
        // Among resumed downloads those with bit 1 count. "pausedOnly" and "bare" are at 0, nobody
        // requested them, so they are not reported.
        QCOMPARE(resumed,
            (QList<QPair<unsigned int, QVariant>>{
                {space, QVariant(QByteArray("both"))}, {space, QVariant(QByteArray("requested"))}}));
        // Comparing QVariants may convert between types, so the type held is checked separately.
        // Downloads are identified by their resource ID, uploads further down by their row ID.
        QCOMPARE(resumed.first().second.userType(), int(QMetaType::QByteArray));
        // Any direction other than Upload means the download queue.
        QCOMPARE(api.getUserDelayedBlobs({other}, CTransferTypes::None, true),
            (QList<QPair<unsigned int, QVariant>>{{other, QVariant(QByteArray("elsewhere"))}}));

        const unsigned int upload = queueQueryUpload(space, 1, 1, "u");
        const unsigned int message = queueQueryUpload(space, 2, 0, "m");
        QVERIFY(api.userDelayTransferBlobs({space}, CTransferTypes::Upload, true));
        // Pausing adds bit 2 to the delayed upload, 1 + 2 = 3. The message is no blob and stays at
        // 0, and the download queue is not touched.
        QCOMPARE(queueQueryFlags("tbl_transferout", upload), 3u);
        QCOMPARE(queueQueryFlags("tbl_transferout", message), 0u);
        QCOMPARE(queueQueryFlags("tbl_transferload", requested), 1u);
        const QList<QPair<unsigned int, QVariant>> paused
            = api.getUserDelayedBlobs({space}, CTransferTypes::Upload, true);
        QCOMPARE(paused, (QList<QPair<unsigned int, QVariant>>{{space, QVariant(upload)}}));
        QCOMPARE(paused.first().second.userType(), int(QMetaType::UInt));
    }

    void blobsInUse()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int other = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x");
        // r1 is used by two versions here and by a snapshot below, but must count once.
        m_Db->addVersion(space, file, 1, {{"ResourceID", QByteArray("r1")}});
        m_Db->addVersion(space, file, 2, {{"ResourceID", QByteArray("r1")}});
        m_Db->addVersion(space, file, 3,
            {{"ResourceID", QByteArray("deleted")}, {"Flags", 1u}, {"DeleterID", 1u}, {"DeleteTime", 5.0}});
        // Flag 128 excludes a version just as the deleted flag 1 does.
        m_Db->addVersion(space, file, 4, {{"ResourceID", QByteArray("deleting")}, {"Flags", 128u}});
        m_Db->addVersion(other, m_Db->addFile(other, "/", "y"), 1, {{"ResourceID", QByteArray("elsewhere")}});
        // The snapshots in phases 0 and 2 count as users of their blob, those in phases 7 and 8 do
        // not. Together with the versions this leaves r1 and s0.
        m_Db->addSnapshot(space, {{"ResourceID", QByteArray("r1")}, {"SnapshotPhase", 2}});
        m_Db->addSnapshot(space, {{"ResourceID", QByteArray("s0")}, {"SnapshotPhase", 0}});
        m_Db->addSnapshot(space, {{"ResourceID", QByteArray("s7")}, {"SnapshotPhase", 7}});
        m_Db->addSnapshot(space, {{"ResourceID", QByteArray("s8")}, {"SnapshotPhase", 8}});

        CDBAPI api;
        unsigned int count = 99;
        // The set of IDs is optional; with nullptr the count is still delivered. Starting from 99
        // shows that the method overwrites the count.
        QVERIFY(api.getBlobsInUse(space, count, nullptr));
        QCOMPARE(count, 2u);
        QSet<QByteArray> ids{"stale"};
        count = 99;
        QVERIFY(api.getBlobsInUse(space, count, &ids));
        QCOMPARE(count, 2u);
        // The set is replaced, not extended: the entry "stale" is gone.
        QCOMPARE(ids, (QSet<QByteArray>{"r1", "s0"}));

        // Without this table the query has to fail. The count is then 0 instead of the former 99,
        // while the set keeps what the previous successful call put there.
        QVERIFY(execSql(QStringLiteral("DROP TABLE tbl_snapshot")));
        count = 99;
        QVERIFY(!api.getBlobsInUse(space, count, &ids));
        QCOMPARE(count, 0u);
        QCOMPARE(ids, (QSet<QByteArray>{"r1", "s0"}));
    }

    void deleteQueues()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int other = m_Db->addSpace();
        queueQueryUpload(space, 1, 0, "a");
        queueQueryUpload(other, 1, 0, "b");
        queueQueryDownload(space, 1, 1, "a");
        queueQueryDownload(other, 1, 1, "b");
        CDBAPI api;
        QVERIFY(api.deleteTransferTables(space));
        QCOMPARE(CDBFixture::count("tbl_transferout"), 1);
        QCOMPARE(CDBFixture::count("tbl_transferload"), 1);
        // Each table has one row left; this confirms that the remaining download is the one of the
        // other Space.
        QCOMPARE(CDBFixture::count("tbl_transferload", QStringLiteral("SpaceID = %1").arg(other)), 1);
    }

    void deleteQueuesStopsAfterFailure()
    {
        const unsigned int space = m_Db->addSpace();
        queueQueryUpload(space, 1, 0, "a");
        queueQueryDownload(space, 1, 1, "a");
        // A run-time error (integer overflow), not a constraint: constraint
        // violations count as executed.
        QVERIFY(execSql(QStringLiteral("CREATE TRIGGER queue_query_refuse BEFORE DELETE ON tbl_transferout "
                                       "BEGIN SELECT abs(-9223372036854775807 - 1); END")));
        // Created after the setup, so that it sees what deleteTransferTables sends.
        CDBStatementRecorder recorder;
        CDBAPI api;
        QVERIFY(!api.deleteTransferTables(space));
        QCOMPARE(CDBFixture::count("tbl_transferout"), 1);
        QCOMPARE(CDBFixture::count("tbl_transferload"), 1);
        // The uploads are deleted first. Once that fails, the statement for the downloads must not
        // even be issued, which the unchanged row count alone would not show.
        QVERIFY(recorder.statementsStartingWith(QStringLiteral("DELETE FROM tbl_transferload")).isEmpty());
    }
};

KM_TEST_MAIN(TestQueueQuery)
#include "tst_queuequery.moc"
