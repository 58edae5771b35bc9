/*
 * Tests the version queries of CDBAPI against real rows: paging, the walk through a Space, lookups
 * by resource, counts, the version limit, and two calls that change flags. Each test inserts its
 * rows through a CDBFixture made anew by init() and then asks a local CDBAPI. Some tests compare
 * the statement text and its bound values, the others run the query and compare the IDs or columns
 * that come back. Flag filters are handed over as SQL text, while cursors and limits are bound.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "misc/Clock.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/TestMain.h"

namespace {

// Values come back in placeholder order, so a test can see that each ? receives the right
// argument.
QVariantList versionQueryBound(const CDBQuery &query)
{
    QVariantList values;
    const int n = query.boundValues().size();
    for (int i = 0; i < n; ++i)
        values << query.boundValue(i);
    return values;
}

// Keeps the row order, so the tests can check the sorting. The result must have a column named ID.
QList<unsigned int> versionQueryIDs(CDBQuery query)
{
    QList<unsigned int> ids;
    while (query.next())
        ids << query.value(QStringLiteral("ID")).toUInt();
    return ids;
}

// Filter text that leaves out versions with the flags 1 and 128, which mark them here as deleted
// or being deleted.
QString notDeletedVersions()
{
    return CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeletedNotDeleting, true);
}

// A clock standing still at a chosen time.
class CVersionQueryClock : public CClock
{
public:
    explicit CVersionQueryClock(qint64 msecs)
        : m_MSecs(msecs)
    {
    }
    // Gives the same answer on each call, so a time stamp written during the test can be compared
    // exactly.
    qint64 currentMSecsSinceEpoch() const override { return m_MSecs; }

private:
    qint64 m_MSecs;
};

} // namespace

class TestVersionQuery : public QObject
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

    // The fixture must be gone before the next init(), which builds the new one before it replaces
    // the pointer.
    void cleanup() { m_Db.reset(); }

    void listVersionsStatement()
    {
        CDBAPI api;
        // The arguments after the condition are the direction, the limit and the starting ID.
        // Going down from 9 gives v.ID < 9, and the values are bound in the order file, starting
        // ID, limit.
        CDBQuery q = api.listVersions(7, QString(), CDBVersion::FC_Current, false, 2, 9);
        QCOMPARE(q.getStatement(),
            QStringLiteral("SELECT v.* FROM tbl_version v , tbl_file f WHERE v.FileID = ? AND f.ID "
                           "= v.FileID AND v.ID = f.CurrentVersionID AND v.ID < ? ORDER BY v.ID DESC "
                           "LIMIT ?"));
        QCOMPARE(versionQueryBound(q), (QVariantList{QVariant(7u), QVariant(9u), QVariant(2)}));

        // With a limit of 1 the statement carries no ORDER BY. A limit of 0 means no limit: the
        // LIMIT clause goes and the sorting is back.
        q = api.listVersions(7, QStringLiteral("0"), CDBVersion::FC_None, true, 1, 0);
        QVERIFY(!q.getStatement().contains(QStringLiteral("ORDER BY")));
        QVERIFY(q.getStatement().endsWith(QStringLiteral(" LIMIT ?")));
        q = api.listVersions(7, QStringLiteral("0"), CDBVersion::FC_None, true, 0, 0);
        QVERIFY(!q.getStatement().contains(QStringLiteral("LIMIT")));
        QVERIFY(q.getStatement().endsWith(QStringLiteral(" ORDER BY v.ID ASC")));
    }

    void listVersionsPagesBothWays()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x");
        QList<unsigned int> ids;
        for (unsigned int n = 1; n <= 5; ++n)
            ids << m_Db->addVersion(space, file, n);
        CDBAPI api;
        // The starting ID is not part of the page. Upwards from version 2 come 3 and 4, downwards
        // from version 4 come 3 and 2, so the last ID of one page can start the next.
        QCOMPARE(versionQueryIDs(api.getFileVersionsAsc(file, QString(), CDBVersion::FC_None, 2, ids.at(1))),
            (QList<unsigned int>{ids.at(2), ids.at(3)}));
        QCOMPARE(versionQueryIDs(api.getFileVersionsDesc(file, QString(), CDBVersion::FC_None, 2, ids.at(3))),
            (QList<unsigned int>{ids.at(2), ids.at(1)}));
    }

    void spaceWalkCursor()
    {
        const unsigned int space = m_Db->addSpace();
        // Rows with fixed IDs: file 5 with versions 11, 12, 13; file 6 with 3 and 20.
        for (unsigned int id : {5u, 6u})
            QVERIFY(m_Db->addFile(space, "/", QStringLiteral("f%1").arg(id), {{"ID", id}}) == id);
        // The low ID 3 in the later file 6 shows that the walk sorts by file first and by version
        // ID only within a file.
        m_Db->addVersion(space, 5, 1, {{"ID", 11u}});
        m_Db->addVersion(space, 5, 2, {{"ID", 12u}});
        m_Db->addVersion(space, 5, 3, {{"ID", 13u}});
        m_Db->addVersion(space, 6, 1, {{"ID", 3u}});
        m_Db->addVersion(space, 6, 2, {{"ID", 20u}});
        CDBAPI api;
        // Going down, no row sorts below file 0 and version 0, so the result is empty. A backward
        // walk must start from a cursor above the rows it wants.
        QVERIFY(versionQueryIDs(api.listVersionsForSpaceOrderedByFileIDVersionID(
                                    space, QString(), CDBVersion::FC_None, false, 0, 0, 0))
                    .isEmpty());
        // The position is a pair, file 5 and version 12. What follows is the rest of file 5, which
        // is 13, and then all of file 6 with 3 and 20. The file ID is bound twice, once for later
        // files and once for the same file.
        CDBQuery q = api.listVersionsForSpaceOrderedByFileIDVersionID(
            space, QString(), CDBVersion::FC_None, true, 0, 5, 12);
        QCOMPARE(versionQueryBound(q),
            (QVariantList{QVariant(space), QVariant(5u), QVariant(5u), QVariant(12u)}));
        QCOMPARE(versionQueryIDs(q), (QList<unsigned int>{13, 3, 20}));
        // Downwards from file 6, version 20, the next two rows are 3 in the same file and then 13,
        // the highest of file 5.
        QCOMPARE(versionQueryIDs(api.listVersionsForSpaceOrderedByFileIDVersionID(
                     space, QString(), CDBVersion::FC_None, false, 2, 6, 20)),
            (QList<unsigned int>{3, 13}));
    }

    void byResource()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x");
        const unsigned int a = m_Db->addVersion(space, file, 1, {{"ResourceID", QByteArray("r")}});
        const unsigned int b = m_Db->addVersion(space, file, 2,
            {{"ResourceID", QByteArray("r")}, {"Flags", 1u}, {"DeleterID", 1u}, {"DeleteTime", 5.0}});
        CDBAPI api;
        QCOMPARE(versionQueryIDs(api.getFileVersionsByResourceIDAsc(QByteArray("r"))),
            (QList<unsigned int>{a, b}));
        // An empty filter matches nothing here, unlike in listVersions(), where it filters
        // nothing. To get all versions the argument must be left out.
        QVERIFY(versionQueryIDs(api.getFileVersionsByResourceIDAsc(QByteArray("r"), QString())).isEmpty());
        QCOMPARE(versionQueryIDs(api.getFileVersionsByResourceIDAsc(QByteArray("r"), notDeletedVersions())),
            QList<unsigned int>{a});
        // The joined row carries columns of both tables, with the file's ID under the name fID.
        CDBQuery joined = api.getFileAndVersionByResourceID(QByteArray("r"));
        QVERIFY(joined.next());
        QCOMPARE(joined.value(QStringLiteral("fID")).toUInt(), file);
        QCOMPARE(joined.value(QStringLiteral("Name")).toString(), QStringLiteral("x"));

        const QPair<unsigned int, QVector<unsigned int>> ids = api.getVersionIDsByResourceID(QByteArray("r"));
        QCOMPARE(ids.first, space);
        QCOMPARE(ids.second, (QVector<unsigned int>{a, b}));
        // For an unknown resource the Space is 0 and the list is empty, so 0 must be read as not
        // found.
        const QPair<unsigned int, QVector<unsigned int>> none = api.getVersionIDsByResourceID(QByteArray("?"));
        QCOMPARE(none.first, 0u);
        QVERIFY(none.second.isEmpty());
    }

    void nonDeletedInPackage()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x");
        m_Db->addVersion(space, file, 1,
            {{"ResourceID", QByteArray("r")}, {"Flags", 1u}, {"DeleterID", 1u}, {"DeleteTime", 5.0}});
        // A version being deleted (128) counts as gone just like a deleted one, so the package has
        // no live version until the third is added.
        m_Db->addVersion(space, file, 2, {{"ResourceID", QByteArray("r")}, {"Flags", 128u}});
        CDBAPI api;
        QVERIFY(!api.hasNonDeletedVersionsInPackage(QByteArray("r")));
        m_Db->addVersion(space, file, 3, {{"ResourceID", QByteArray("r")}});
        QVERIFY(api.hasNonDeletedVersionsInPackage(QByteArray("r")));
    }

    void counts()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int other = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x");
        m_Db->addVersion(space, file, 1);
        m_Db->addVersion(space, file, 2);
        m_Db->addVersion(other, m_Db->addFile(other, "/", "y"), 1);
        CDBAPI api;
        // Starts with a wrong value, so the check proves that the call wrote the count.
        unsigned int count = 99;
        QVERIFY(api.getFileVersionCount(file, count));
        QCOMPARE(count, 2u);
        CDBQuery q = api.getVersionCountForAllFiles({space});
        QCOMPARE(q.getStatement(),
            QStringLiteral("SELECT FileID, COUNT(ID) AS VersionCount FROM tbl_version WHERE SpaceID "
                           "IN(%1) GROUP BY FileID")
                .arg(space));
        QVERIFY(q.next());
        QCOMPARE(q.value(QStringLiteral("VersionCount")).toInt(), 2);
        QVERIFY(!q.next());
        // An empty list of Spaces means all of them: one row for each of the two files.
        q = api.getVersionCountForAllFiles({});
        int files = 0;
        while (q.next())
            ++files;
        QCOMPARE(files, 2);
    }

    void betweenTimestamps()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x");
        // Lies exactly on the lower limit of 5000 and must be included.
        const unsigned int added = m_Db->addVersion(space, file, 1, {{"AddedToSpaceTime", 5000.0}});
        // Found through its delete time 7000, so either time can bring a version into the range.
        // The next one, added at 9000, is past the upper limit.
        const unsigned int deleted = m_Db->addVersion(
            space, file, 2, {{"DeleteTime", 7000.0}, {"DeleterID", 1u}, {"Flags", 1u}});
        m_Db->addVersion(space, file, 3, {{"AddedToSpaceTime", 9000.0}});
        CDBAPI api;
        QList<unsigned int> ids = versionQueryIDs(api.getVersionsBetweenTimestamps(
            {space}, QDateTime::fromMSecsSinceEpoch(5000, Qt::UTC), QDateTime::fromMSecsSinceEpoch(8000, Qt::UTC)));
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids, (QList<unsigned int>{added, deleted}));
    }

    void versionLimit_data()
    {
        QTest::addColumn<unsigned int>("currentNo");
        QTest::addColumn<QList<unsigned int>>("expectedNumbers");
        // With a limit of 3 the newest three, 8 to 10, stay. The current version 10 is one of
        // them, so 1 to 7 are returned.
        QTest::newRow("current is 10") << 10u << QList<unsigned int>{1, 2, 3, 4, 5, 6, 7};
        // The current version is spared even when it is older than the newest three: 4 is missing
        // from the result besides 8 to 10.
        QTest::newRow("current is 4") << 4u << QList<unsigned int>{1, 2, 3, 5, 6, 7};
    }

    void versionLimit()
    {
        QFETCH(unsigned int, currentNo);
        QFETCH(QList<unsigned int>, expectedNumbers);
        const unsigned int space = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x");
        QMap<unsigned int, unsigned int> idOfNumber;
        for (unsigned int n = 1; n <= 10; ++n)
            idOfNumber.insert(n, m_Db->addVersion(space, file, n));
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_file SET CurrentVersionID = %1 WHERE ID = %2")
                            .arg(idOfNumber.value(currentNo))
                            .arg(file)));
        CDBAPI api;
        CDBQuery q = api.getRemainingVersionsByVersionLimit(file, 3, notDeletedVersions());
        QList<unsigned int> numbers;
        while (q.next())
            numbers << q.value(QStringLiteral("VersionNo")).toUInt();
        QCOMPARE(numbers, expectedNumbers);
    }

    void archivedByResource_data()
    {
        QTest::addColumn<bool>("archived");
        QTest::addColumn<unsigned int>("before");
        QTest::addColumn<unsigned int>("after");
        // Archiving sets 4 and clears 32, and leaves 256 as it was.
        QTest::newRow("archive") << true << (32u | 256u) << (4u | 256u);
        // Unarchiving clears 4 but leaves 32 alone, so it is not the exact reverse of archiving.
        QTest::newRow("unarchive") << false << (4u | 32u) << 32u;
    }

    void archivedByResource()
    {
        QFETCH(bool, archived);
        QFETCH(unsigned int, before);
        QFETCH(unsigned int, after);
        CVersionQueryClock clock(Q_INT64_C(1899799200000));
        CClock *previous = CClock::setInstanceForTesting(&clock);
        const unsigned int space = m_Db->addSpace();
        const unsigned int file = m_Db->addFile(space, "/", "x");
        const unsigned int v = m_Db->addVersion(space, file, 1, {{"ResourceID", QByteArray("r")}, {"Flags", before}});
        CDBAPI api;
        const bool ok = api.setVersionArchivedByResource(QByteArray("r"), archived);
        // Put back before the first check, because a failed QVERIFY returns at once and CClock
        // would be left pointing to a clock that no longer exists.
        CClock::setInstanceForTesting(previous);
        QVERIFY(ok);
        QCOMPARE(sqlScalar(QStringLiteral("SELECT Flags FROM tbl_version WHERE ID = %1").arg(v)).toUInt(), after);
        // ArchiveTime is set to the current time in both directions, also when a version is
        // unarchived.
        QCOMPARE(sqlScalar(QStringLiteral("SELECT ArchiveTime FROM tbl_version WHERE ID = %1").arg(v)).toDouble(),
            1899799200000.0);
    }

    void resetPins()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int other = m_Db->addSpace();
        // The two versions lie in different Spaces, since the reset takes no Space and must reach
        // both. It clears 256 alone: 256 + 4 becomes 4, and 256 becomes 0.
        const unsigned int a = m_Db->addVersion(space, m_Db->addFile(space, "/", "x"), 1, {{"Flags", 256u | 4u}});
        const unsigned int b = m_Db->addVersion(other, m_Db->addFile(other, "/", "y"), 1, {{"Flags", 256u}});
        CDBAPI api;
        QVERIFY(api.resetVersionsTemporaryPinned());
        QCOMPARE(sqlScalar(QStringLiteral("SELECT Flags FROM tbl_version WHERE ID = %1").arg(a)).toUInt(), 4u);
        QCOMPARE(sqlScalar(QStringLiteral("SELECT Flags FROM tbl_version WHERE ID = %1").arg(b)).toUInt(), 0u);
    }
};

KM_TEST_MAIN(TestVersionQuery)
#include "tst_versionquery.moc"
