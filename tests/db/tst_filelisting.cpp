/*
 * Checks the SQL listings of CDBAPI on two levels: the statement text with its bound values, and
 * the rows that come back from a fresh database. Tests insert rows through file(), publish() or
 * m_Db, obtain a CDBQuery, inspect it with fileListingBound() and then step through it with
 * fileListingNames(). A clock fixed for the whole run makes the time bound by the published filter
 * exact. Refused calls are recognised by an inactive query and by the assertion text in the log.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "misc/Clock.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// 1 January 2030, the "now" publications are compared with.
const qint64 fileListingNow = Q_INT64_C(1893456000000);

QVariantList fileListingBound(const CDBQuery &query)
{
    QVariantList values;
    const int n = query.boundValues().size();
    for (int i = 0; i < n; ++i)
        values << query.boundValue(i);
    return values;
}

// Reads from the current position to the last row, one name per row. A file joined to two rows is
// therefore named twice, which several tests rely on.
QStringList fileListingNames(CDBQuery query)
{
    QStringList names;
    while (query.next())
        names << query.value(QStringLiteral("Name")).toString();
    return names;
}

class CFileListingClock : public CClock
{
public:
    qint64 currentMSecsSinceEpoch() const override { return fileListingNow; }
};

} // namespace

class TestFileListing : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;
    CFileListingClock m_Clock;
    // Holds the clock that initTestCase() replaced until cleanupTestCase() puts it back. m_Clock
    // belongs to this object and must not stay installed after it.
    CClock *m_Previous = nullptr;

    unsigned int file(unsigned int space, const QString &path, const QString &name, QVariantMap columns = {})
    {
        if (!columns.contains("GlobalID"))
            columns.insert("GlobalID", (QString::number(space) + path + name).toUtf8());
        return m_Db->addFile(space, path, name, columns);
    }

    // Both times are in milliseconds, and 0 stands for no expiry and not deleted:
    // publishedCondition() expects a file with both at 0 to be listed.
    unsigned int publish(unsigned int space, unsigned int fileID, double expiry, double deleted = 0.0)
    {
        return CDBFixture::insertRow(QStringLiteral("tbl_publishedversion"),
            {{"SpaceID", space}, {"FileID", fileID}, {"VersionID", 1u}, {"PublisherID", 1u},
                {"PublishTime", 1000.0}, {"PublishName", QString("p")}, {"ExpiryTime", expiry},
                {"DeleteTime", deleted}});
    }

    // The listing with one Space or several, the other arguments plain.
    CDBQuery list(const QList<unsigned int> &spaces, const QString &path, CDBFile::FilterCondition condition,
        bool orderByPath = true, bool orderByFileID = false, CDBGlobal::Limit limit = 0,
        unsigned int after = 0, bool allColumns = true)
    {
        CDBAPI api;
        return api.listFilesWithDetails(spaces, path, QString(), true, orderByPath, orderByFileID, true, condition,
            QString(), CDBGlobal::Exact, Qt::CaseSensitive, limit, after, allColumns);
    }

private slots:
    void initTestCase() { m_Previous = CClock::setInstanceForTesting(&m_Clock); }
    void cleanupTestCase() { CClock::setInstanceForTesting(m_Previous); }

    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup() { m_Db.reset(); }

    void spacesBoundOrWrittenIn()
    {
        const unsigned int a = m_Db->addSpace();
        const unsigned int b = m_Db->addSpace();
        file(a, "/", "x");
        file(b, "/", "y");
        file(m_Db->addSpace(), "/", "z");
        // A single Space becomes a placeholder, while several are written into the statement as
        // numbers. The bound values therefore shrink from Space and path to the path alone.
        CDBQuery q = list({a}, "/", CDBFile::FC_None);
        QVERIFY(q.getStatement().startsWith(QStringLiteral("SELECT F.* FROM tbl_file F WHERE F.SpaceID = ? AND ")));
        QCOMPARE(fileListingBound(q), (QVariantList{QVariant(a), QVariant(QStringLiteral("/*"))}));
        QCOMPARE(fileListingNames(q), QStringList{"x"});
        q = list({a, b}, "/", CDBFile::FC_None);
        QVERIFY(q.getStatement().contains(QStringLiteral("F.SpaceID IN (%1, %2) AND ").arg(a).arg(b)));
        QCOMPARE(fileListingBound(q), (QVariantList{QVariant(QStringLiteral("/*"))}));
        QCOMPARE(fileListingNames(q), (QStringList{"x", "y"}));
    }

    void publishedCondition()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int twice = file(space, "/", "twice");
        const unsigned int expired = file(space, "/", "expired");
        const unsigned int deleted = file(space, "/", "deleted");
        const unsigned int permanent = file(space, "/", "forever");
        file(space, "/", "unpublished");
        // now + 1000 has yet to expire and 0 never does, so both rows count and the file is named
        // twice. now - 1000 has expired, and a DeleteTime of 5000 drops "deleted" although it has
        // no expiry.
        publish(space, twice, double(fileListingNow) + 1000);
        publish(space, twice, 0.0);
        publish(space, expired, double(fileListingNow) - 1000);
        publish(space, deleted, 0.0, 5000.0);
        publish(space, permanent, 0.0);
        CDBQuery q = list({space}, "/", CDBFile::FC_Published);
        QCOMPARE(fileListingBound(q),
            (QVariantList{QVariant(space), QVariant(double(fileListingNow)), QVariant(QStringLiteral("/*"))}));
        QCOMPARE(fileListingNames(q), (QStringList{"forever", "twice", "twice"}));
        // The second Space is empty. It changes the form of the statement, so the time is now
        // bound first instead of after the Space, but the three rows stay the same.
        q = list({space, m_Db->addSpace()}, "/", CDBFile::FC_Published);
        QCOMPARE(fileListingBound(q), (QVariantList{QVariant(double(fileListingNow)), QVariant(QStringLiteral("/*"))}));
        QCOMPARE(fileListingNames(q).size(), 3);
    }

    void commentedCondition()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int noted = file(space, "/", "noted");
        const unsigned int gone = file(space, "/", "gone");
        file(space, "/", "silent");
        int serial = 0;
        auto comment = [&](unsigned int fileID, unsigned int deleter) {
            return CDBFixture::insertRow(QStringLiteral("tbl_comment"),
                {{"SpaceID", space}, {"FileID", fileID}, {"VersionID", 1u}, {"CreatorID", 1u},
                    {"CreateTime", 1000.0}, {"DeleterID", deleter},
                    {"GlobalID", QByteArray("comment-") + QByteArray::number(++serial)}});
        };
        QVERIFY(comment(noted, 0) != 0);
        QVERIFY(comment(noted, 0) != 0);
        // A comment with a DeleterID does not count, so "gone" is missing, while two live comments
        // list "noted" twice.
        QVERIFY(comment(gone, 1) != 0);
        QCOMPARE(fileListingNames(list({space}, "/", CDBFile::FC_Commented)), (QStringList{"noted", "noted"}));
    }

    void stateConditions_data()
    {
        // Qt Test runs stateConditions() once for each row below. The condition travels as an int
        // and is cast back there, so the enum needs no metatype declaration.
        QTest::addColumn<int>("condition");
        QTest::addColumn<QString>("clause");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("in file system") << int(CDBFile::FC_InFS) << QStringLiteral(" AND F.CurrentVersionIDInFS != 0") << QStringList{"local"};
        QTest::newRow("not in file system") << int(CDBFile::FC_NotInFS) << QStringLiteral(" AND F.CurrentVersionIDInFS = 0")
                                            << QStringList{"new"};
        QTest::newRow("confirmed") << int(CDBFile::FC_Confirmed) << QStringLiteral(" AND F.VersionNo > 0") << QStringList{"local"};
        QTest::newRow("unconfirmed") << int(CDBFile::FC_Unconfirmed) << QStringLiteral(" AND F.VersionNo = 0") << QStringList{"new"};
        QTest::newRow("none") << int(CDBFile::FC_None) << QString() << QStringList{"local", "new"};
    }

    void stateConditions()
    {
        QFETCH(int, condition);
        QFETCH(QString, clause);
        QFETCH(QStringList, expected);
        const unsigned int space = m_Db->addSpace();
        file(space, "/", "local", {{"CurrentVersionIDInFS", 3u}, {"VersionNo", 2u}});
        // Without these columns "new" matches the conditions that ask for 0, so the two files fall
        // on opposite sides of each clause.
        file(space, "/", "new");
        CDBQuery q = list({space}, "/", CDBFile::FilterCondition(condition));
        // The match is exact to the blank: the clause must stand directly between path and ORDER
        // BY. With the empty clause of "none" this also shows that no condition was added there.
        QVERIFY2(q.getStatement().contains(QStringLiteral(" F.Path GLOB ? ") + clause + QStringLiteral(" ORDER BY")), qPrintable(q.getStatement()));
        QCOMPARE(fileListingNames(q), expected);
    }

    void ordersAndCursor()
    {
        const unsigned int space = m_Db->addSpace();
        // Inserted as b, A, c, so that the order by ID differs from the order by name, which is A,
        // b, c.
        const unsigned int b = file(space, "/", "b");
        const unsigned int a = file(space, "/", "A");
        const unsigned int c = file(space, "/", "c");
        CDBStatementRecorder recorder;
        CLogCapture log;
        // A cursor compares IDs and so makes sense only in ID order. With orderByFileID false the
        // call is refused before a statement reaches the database.
        CDBQuery q = list({space}, "/", CDBFile::FC_None, true, false, 0, 5);
        QVERIFY(!q.isActive());
        QCOMPARE(recorder.count(), 0);
        QCOMPARE(log.assertConditions(), QStringList{"orderByFileID"});
        QVERIFY(!list({}, "/", CDBFile::FC_None).isActive());
        QCOMPARE(log.assertConditions(), (QStringList{"orderByFileID", "!spaceIDs.isEmpty()"}));

        // Both orders: the path order wins.
        q = list({space}, "/", CDBFile::FC_None, true, true);
        QVERIFY(q.getStatement().endsWith(QStringLiteral(" ORDER BY F.Path ASC, F.Name COLLATE NOCASE ASC")));
        QCOMPARE(fileListingNames(q), (QStringList{"A", "b", "c"}));
        q = list({space}, "/", CDBFile::FC_None, false, true, 2, b);
        QVERIFY(q.getStatement().endsWith(QStringLiteral(" AND F.ID > ? ORDER BY F.ID ASC LIMIT ?")));
        QCOMPARE(fileListingBound(q), (QVariantList{QVariant(space), QVariant(QStringLiteral("/*")), QVariant(b), QVariant(2)}));
        QCOMPARE(fileListingNames(q), (QStringList{"A", "c"}));
        // A limit of 1 omits the order. The result is still certain here, as c is the only file
        // with an ID above that of A.
        q = list({space}, "/", CDBFile::FC_None, false, true, 1, a);
        QVERIFY(!q.getStatement().contains(QStringLiteral("ORDER BY")));
        QCOMPARE(fileListingNames(q), QStringList{"c"});
        Q_UNUSED(c)
    }

    void idsOnly()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int x = file(space, "/", "x");
        CDBQuery q = list({space}, "/", CDBFile::FC_None, true, false, 0, 0, false);
        QVERIFY(q.getStatement().startsWith(QStringLiteral("SELECT F.ID FROM tbl_file F")));
        QVERIFY(q.next());
        QCOMPARE(q.getColumnNames(), QStringList{"ID"});
        QCOMPARE(q.value(0).toUInt(), x);
    }

    void nameFilterAndFlags()
    {
        const unsigned int space = m_Db->addSpace();
        file(space, "/a/", "Report.txt");
        file(space, "/a/", "notes.txt");
        m_Db->addFolder(space, "/a/", "reports");
        CDBAPI api;
        // The other two rows fail on one point each: "notes.txt" does not start with "rep", and
        // "reports" is a folder. Recursion is off, so the path is bound as the plain folder "/a/",
        // with the final slash added.
        CDBQuery q = api.listFilesWithDetails({space}, "/a", CDBFileFlag().getFlagFilter(CDBFileFlag::AllFiles, true),
            false, true, false, true, CDBFile::FC_None, "rep", CDBGlobal::StartsWith, Qt::CaseInsensitive, 0, 0, true);
        QCOMPARE(fileListingBound(q),
            (QVariantList{QVariant(space), QVariant(QStringLiteral("/a/")),
                QVariant(CDBGlobal::escapeLikePattern("rep", CDBGlobal::StartsWith, true, Qt::CaseInsensitive))}));
        QCOMPARE(fileListingNames(q), QStringList{"Report.txt"});
    }

    void dirsInFileSystem()
    {
        const unsigned int space = m_Db->addSpace();
        const QVariantMap inFS{{"CurrentVersionIDInFS", 1u}};
        m_Db->addFolder(space, "/", "a", inFS);
        m_Db->addFolder(space, "/a/", "b", inFS);
        m_Db->addFolder(space, "/a/b/", "c", inFS);
        m_Db->addFolder(space, "/a/", "B2", inFS);
        // This folder has no version in the file system. The "trashed" and "hidden" ones have one
        // but are still left out, so Flags decide as well, and "file" is no folder.
        m_Db->addFolder(space, "/a/", "purged");
        m_Db->addFolder(space, "/a/", "trashed", {{"Flags", 7u}, {"CurrentVersionIDInFS", 1u}});
        m_Db->addFolder(space, "/a/", "hidden", {{"Flags", 1u}, {"CurrentVersionIDInFS", 1u}});
        file(space, "/a/", "file", inFS);
        CDBAPI api;
        // b precedes B2 because case is ignored; by character code "B" would come first. The
        // second call leaves out c, which lies one level deeper in "/a/b/".
        QCOMPARE(fileListingNames(api.listDirsInFS(space, "/a", true, true)), (QStringList{"b", "B2", "c"}));
        QCOMPARE(fileListingNames(api.listDirsInFS(space, "/a", false, false)), (QStringList{"b", "B2"}));
    }

    void unconfirmedAndDelayed()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int both = file(space, "/", "both");
        const unsigned int held = file(space, "/", "held");
        const unsigned int twice = file(space, "/", "twice");
        file(space, "/", "quiet");
        // Version number 0 marks an unconfirmed version: "both" has one, "twice" has two, and
        // "held" has only a confirmed one. An upload is tied to its version by the resource ID,
        // which upload() stores as the GlobalID of the transfer.
        m_Db->addVersion(space, both, 0, {{"ResourceID", QByteArray("r-both")}});
        m_Db->addVersion(space, held, 1, {{"ResourceID", QByteArray("r-held")}});
        m_Db->addVersion(space, twice, 0);
        m_Db->addVersion(space, twice, 0);
        auto upload = [&](const QByteArray &resource, unsigned int flags) {
            return CDBFixture::insertRow(QStringLiteral("tbl_transferout"),
                {{"SpaceID", space}, {"Type", 1}, {"Flags", flags}, {"GlobalID", resource},
                    {"BlobMD5", QByteArray("m")}});
        };
        upload("r-both", 1);
        upload("r-held", 3);
        CDBAPI api;
        auto unconfirmed = [&](bool delayed, CDBGlobal::Limit limit) {
            return api.listFilesWithUnconfirmedVersionsOrDelayedUploads({space}, "/", QString(), delayed, false, true,
                QString(), CDBGlobal::Exact, Qt::CaseSensitive, limit);
        };
        CDBQuery q = unconfirmed(false, 0);
        // One row comes back per unconfirmed version, so "twice" is named twice.
        QCOMPARE(fileListingNames(q), (QStringList{"both", "twice", "twice"}));
        q = unconfirmed(true, 50);
        QVERIFY(q.getStatement().endsWith(QStringLiteral(" ORDER BY Path ASC, Name COLLATE NOCASE ASC  LIMIT 50")));
        // With delayed uploads Space and path are bound twice, and "twice" is now listed only
        // once. "held" comes in through its upload alone.
        QCOMPARE(fileListingBound(q),
            (QVariantList{QVariant(space), QVariant(QStringLiteral("/")), QVariant(space), QVariant(QStringLiteral("/"))}));
        QCOMPARE(fileListingNames(q), (QStringList{"both", "held", "twice"}));
        // Without an order it is open which file a limit of 1 returns, so only the count is
        // compared.
        q = unconfirmed(true, 1);
        QVERIFY(!q.getStatement().contains(QStringLiteral("ORDER BY")));
        QVERIFY(q.getStatement().endsWith(QStringLiteral(" LIMIT 1")));
        QCOMPARE(fileListingNames(q).size(), 1);

        CLogCapture log;
        QVERIFY(!api.listFilesWithUnconfirmedVersionsOrDelayedUploads({}, "/", QString(), true, false, true,
                       QString(), CDBGlobal::Exact, Qt::CaseSensitive, 0)
                     .isActive());
        QCOMPARE(log.assertConditions(), QStringList{"!spaceIDs.isEmpty()"});
    }

    void addedTimes()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int x = file(space, "/", "x");
        const unsigned int y = file(space, "/", "y");
        const unsigned int bare = file(space, "/", "bare");
        m_Db->addVersion(space, x, 1, {{"AddedToSpaceTime", 5000.0}});
        // The earliest time wins, not the lowest version: x gets 3000 from version 2. "bare" has
        // no version and so no key in the map, rather than a time of 0.
        m_Db->addVersion(space, x, 2, {{"AddedToSpaceTime", 3000.0}});
        m_Db->addVersion(space, y, 1, {{"AddedToSpaceTime", 7000.0}});
        CDBAPI api;
        QCOMPARE(api.getFileAddedTimes({x, y, bare}), (QMap<unsigned int, double>{{x, 3000.0}, {y, 7000.0}}));
        CDBStatementRecorder recorder;
        // An empty list still runs a statement. SQLite accepts IN () and matches nothing, so the
        // result is empty.
        QVERIFY(api.getFileAddedTimes({}).isEmpty());
        QCOMPARE(recorder.statements(),
            QStringList{"SELECT FileID, MIN(AddedToSpaceTime) AS 'MinAddTime' FROM tbl_version WHERE FileID IN () "
                        "GROUP BY FileID"});
    }
};

KM_TEST_MAIN(TestFileListing)
#include "tst_filelisting.moc"
