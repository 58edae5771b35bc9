/*
 * Runs the lookups, counts and updates of CDBAPI on tbl_file against a small tree of rows and
 * compares the places found, the statement texts and the bound values. Qt Test calls init() before
 * each test function and each data row, so a test may change or even drop a table without
 * disturbing the next. Several tests check isActive() as well as next(), because a statement that
 * ran and found nothing must be told from one that never ran.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "misc/SpacePathKey.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

QVariantList fileLookupBoundList(const CDBQuery &query)
{
    QVariantList values;
    const int n = query.boundValues().size();
    for (int i = 0; i < n; ++i)
        values << query.boundValue(i);
    return values;
}

// Path + Name of every row, in row order.
QStringList places(CDBQuery query)
{
    // Steps on from where the query stands, so rows already fetched are missing. The root has an
    // empty Path and the Name "/", which gives "/"; "/a/" and "b" give "/a/b".
    QStringList result;
    while (query.next())
        result << query.valueAsString(QStringLiteral("Path")) + query.valueAsString(QStringLiteral("Name"));
    return result;
}

QString visibleFiles()
{
    return CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleFilesNotTrashed, true);
}

} // namespace

class TestFileLookup : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;
    unsigned int m_Space = 0;
    unsigned int m_Root = 0;
    unsigned int m_A = 0;
    unsigned int m_B = 0;
    unsigned int m_C = 0;
    unsigned int m_Quote = 0;
    unsigned int m_InQuote = 0;
    unsigned int m_AbX = 0;
    QList<unsigned int> m_Versions;

private slots:
    // Space 1:  /  /a  /a/b  /a/b/c (3 versions)  /a/it's  /a/it's/f  /ab  /ab/x
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        m_Space = m_Db->addSpace();
        m_Root = m_Db->addFolder(m_Space, QString(""), QStringLiteral("/"));
        m_A = m_Db->addFolder(m_Space, "/", "a");
        m_B = m_Db->addFolder(m_Space, "/a/", "b");
        m_C = m_Db->addFile(m_Space, "/a/b/", "c", {{"GlobalID", QByteArray("gid-c")}, {"VersionNo", 3u}});
        // The apostrophe would end a quoted SQL text early, so this folder shows whether path
        // texts are bound.
        m_Quote = m_Db->addFolder(m_Space, "/a/", "it's");
        m_InQuote = m_Db->addFile(m_Space, "/a/it's/", "f", {{"GlobalID", QByteArray("gid-f")}});
        // Begins like the folder a, so a prefix match without the closing slash would count /ab/x
        // below /a.
        m_Db->addFolder(m_Space, "/", "ab");
        m_AbX = m_Db->addFile(m_Space, "/ab/", "x", {{"GlobalID", QByteArray("gid-x")}});
        m_Versions.clear();
        // The versions share one ResourceID, which makes the join in getFilesByResourceID() meet
        // the file three times.
        for (unsigned int no = 1; no <= 3; ++no)
            m_Versions << m_Db->addVersion(m_Space, m_C, no, {{"ResourceID", QByteArray("res-c")}});
        CDBAPI api;
        QVERIFY(api.setFileCurrentVersionID(m_C, m_Versions.last()));
    }

    void cleanup() { m_Db.reset(); }

    // The IDs are written into the statement as numbers, so nothing is bound and the query is not
    // prepared. An empty flag text adds no condition here, unlike in getFile().
    void byIDList()
    {
        CDBAPI api;
        CDBQuery one = api.getFilesByIDList({m_C}, QString());
        QCOMPARE(one.getStatement(), QStringLiteral("SELECT * FROM tbl_file WHERE ID IN (%1)").arg(m_C));
        QVERIFY(!one.isPrepared());
        QCOMPARE(places(one), QStringList{"/a/b/c"});

        CDBQuery none = api.getFilesByIDList({}, QString());
        QCOMPARE(none.getStatement(), QStringLiteral("SELECT * FROM tbl_file WHERE ID IN ()"));
        // SQLite accepts IN () and matches no row with it, so an empty ID list is an ordinary
        // empty result.
        QVERIFY(none.isActive());
        QVERIFY(!none.next());

        CDBQuery filtered = api.getFilesByIDList({m_A, m_C}, visibleFiles());
        QCOMPARE(places(filtered), QStringList{"/a/b/c"});
    }

    // Finds an entry by its parent's path, closing slash included, and its own name. Leaving out
    // the flags argument finds the folder, while passing an empty text finds nothing, so the two
    // calls are not interchangeable.
    void byPlace()
    {
        CDBAPI api;
        QCOMPARE(places(api.getFile(m_Space, "/a/", "b")), QStringList{"/a/b"});
        QCOMPARE(places(api.getFile(m_Space, "/a/", "b", CDBFileFlag().getFlagFilter(CDBFileFlag::AllDirectories, true))),
            QStringList{"/a/b"});
        // An empty flag list matches nothing, even for an existing entry.
        CDBQuery empty = api.getFile(m_Space, "/a/", "b", QString());
        QVERIFY(empty.isActive());
        QVERIFY(!empty.next());
        // A null path binds "" and so finds the root.
        CDBQuery root = api.getFile(m_Space, QString(), QStringLiteral("/"));
        QCOMPARE(fileLookupBoundList(root), QVariantList({m_Space, QString(""), QString("/")}));
        QVERIFY(root.next());
        QCOMPARE(root.valueAsUInt(QStringLiteral("ID")), m_Root);
    }

    // The argument type picks the overload: a number is a row ID, a QByteArray a global ID. Hence
    // the explicit QByteArray around the texts.
    void byIdentity()
    {
        CDBAPI api;
        QCOMPARE(places(api.getFile(m_C)), QStringList{"/a/b/c"});
        QCOMPARE(places(api.getFile(QByteArray("gid-x"))), QStringList{"/ab/x"});
        QCOMPARE(places(api.getFileOfVersion(m_Versions.first())), QStringList{"/a/b/c"});
        QCOMPARE(places(api.getFileOfVersion(QByteArray("version-2"))).size(), 1);
        CDBQuery byResource = api.getFilesByResourceID(QByteArray("res-c"));
        // Compared to the letter, including the two blanks before the equals sign. Without
        // DISTINCT the file would come back once for each of its three versions.
        QCOMPARE(byResource.getStatement(),
            QStringLiteral("SELECT DISTINCT f.* FROM tbl_file f, tbl_version v WHERE v.ResourceID  = ? AND f.ID = v.FileID"));
        QCOMPARE(places(byResource), QStringList{"/a/b/c"});

        bool ok = false;
        const CDBFile file = CDBFile::getEntry(api.getFile(m_C), &ok);
        QVERIFY(ok);
        QCOMPARE(file.getCurrentVersionID(), m_Versions.last());
        QCOMPARE(file.getGlobalID(), QByteArray("gid-c"));
    }

    // An empty flag text asks whether the Space has an entry of whatever kind: false for the new
    // Space, true for the filled one. The tree has no trashed entry, so the last filter fails.
    void matchingFlags()
    {
        CDBAPI api;
        const unsigned int emptySpace = m_Db->addSpace();
        QVERIFY(!api.hasMatchingFileFlags(emptySpace, QString()));
        QVERIFY(api.hasMatchingFileFlags(m_Space, QString()));
        QVERIFY(api.hasMatchingFileFlags(m_Space, visibleFiles()));
        QVERIFY(!api.hasMatchingFileFlags(m_Space, CDBFileFlag().getFlagFilter(CDBFileFlag::TrashedEntries, true)));
    }

    // The folder itself is not counted. Below /a lie b, b/c, it's and it's/f, which makes 4, two
    // of them files. Below the root lie the 7 other entries. The parent path may come without its
    // closing slash, as "/a" does for /a/b.
    void countBelowFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("search");
        QTest::addColumn<int>("cs");
        QTest::addColumn<QString>("flags");
        QTest::addColumn<int>("count");
        QTest::newRow("below /a, not /ab") << "/" << "a" << "" << int(Qt::CaseSensitive) << "" << 4;
        QTest::newRow("files below /a") << "/" << "a" << "" << int(Qt::CaseSensitive) << visibleFiles() << 2;
        QTest::newRow("name search, case-insensitive") << "/" << "a" << "C" << int(Qt::CaseInsensitive) << "" << 1;
        QTest::newRow("name search, case-sensitive") << "/" << "a" << "C" << int(Qt::CaseSensitive) << "" << 0;
        QTest::newRow("below /a/b") << "/a" << "b" << "" << int(Qt::CaseSensitive) << "" << 1;
        QTest::newRow("below the root") << "" << "/" << "" << int(Qt::CaseSensitive) << "" << 7;
    }

    void countBelowFolder()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QFETCH(QString, search);
        QFETCH(int, cs);
        QFETCH(QString, flags);
        QFETCH(int, count);
        CDBAPI api;
        // Flags come before the search text here but after it in the data columns. Both are
        // QString, so a swap would compile.
        QCOMPARE(api.getListFilesCount(m_Space, path, name, flags, search, Qt::CaseSensitivity(cs)), count);
    }

    // The folder name holds wildcards of GLOB (*, ? and [) and of LIKE (% and _). The answer is 2,
    // for files 1 and 2; a larger count means that the name acted as a pattern and reached into
    // neighbouring folders.
    void countBelowFolderWithPatternCharacters()
    {
        const QString odd = QStringLiteral("w*?[]%_");
        m_Db->addFolder(m_Space, "/", odd);
        m_Db->addFile(m_Space, "/" + odd + "/", "1", {{"GlobalID", QByteArray("o1")}});
        m_Db->addFile(m_Space, "/" + odd + "/", "2", {{"GlobalID", QByteArray("o2")}});
        // Would match the folder's text read as a pattern.
        m_Db->addFolder(m_Space, "/", "wx?]%_");
        m_Db->addFile(m_Space, "/wxy]%_/", "3", {{"GlobalID", QByteArray("o3")}});
        m_Db->addFile(m_Space, "/wxx[]%_/", "4", {{"GlobalID", QByteArray("o4")}});
        CDBAPI api;
        QCOMPARE(api.getListFilesCount(m_Space, "/", odd, QString(), QString(), Qt::CaseSensitive), 2);
    }

    // Minus one keeps a failed count apart from the 0 of an empty folder. hasMatchingFileFlags()
    // has no third answer and returns false both on failure and when nothing matches.
    void countFailsWithMinusOne()
    {
        QVERIFY(CDBFixture::count("tbl_file") > 0);
        QVERIFY(CDBTestDatabase::exec("DROP TABLE tbl_file"));
        CDBAPI api;
        QCOMPARE(api.getListFilesCount(m_Space, "/", "a", QString(), QString(), Qt::CaseSensitive), -1);
        QVERIFY(!api.hasMatchingFileFlags(m_Space, QString()));
    }

    void breadcrumb()
    {
        CDBAPI api;
        CDBQuery query = api.getPathNameIDComponents(m_Space, m_InQuote, "/a/it's/f", false);
        // The caller's folder texts are bound, never written into the statement.
        QVERIFY(!query.getStatement().contains("it's"));
        // The folders are looked up by their full texts, three of them for "/a/it's/f". The last
        // step of the path is not bound as text, since the file's ID stands for it.
        QCOMPARE(fileLookupBoundList(query), QVariantList({m_Space, m_InQuote, QString("/"), QString("/a"), QString("/a/it's")}));
        QCOMPARE(places(query), QStringList({"/", "/a", "/a/it's", "/a/it's/f"}));

        // The path text decides which folders are listed: "/" yields the root alone, and the file
        // still appears through its ID.
        CDBQuery rootPath = api.getPathNameIDComponents(m_Space, m_C, "/", false);
        QCOMPARE(places(rootPath), QStringList({"/", "/a/b/c"}));

        // Asked for trashed folders: only the file and the root remain.
        CDBQuery trashed = api.getPathNameIDComponents(m_Space, m_C, "/a/b/c", true);
        QCOMPARE(places(trashed), QStringList({"/", "/a/b/c"}));
    }

    // The number must be exceeded: three versions pass 2 but not 3, and deleted ones do not count.
    // Marking version 1 leaves the highest number at 3, yet the file disappears for 2, so versions
    // are counted, not read off their numbers.
    void entriesWithManyVersions()
    {
        CDBAPI api;
        QCOMPARE(places(api.getFileEntriesByMinimumVersionNo(m_Space, 2, QString())), QStringList{"/a/b/c"});
        QCOMPARE(places(api.getFileEntriesByMinimumVersionNo(m_Space, 3, QString())), QStringList{});
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_version SET Flags = %1 WHERE ID = %2")
                                          .arg(int(CDBVersionFlag::Deleted))
                                          .arg(m_Versions.first())));
        QCOMPARE(places(api.getFileEntriesByMinimumVersionNo(m_Space, 2, QString())), QStringList{});
    }

    void filesInPath()
    {
        CDBAPI api;
        // ID list and folder must both match: /ab/x is listed but lies elsewhere and drops out.
        // The folder is bound with a closing slash, the form the Path column holds.
        CDBQuery query = api.getFilesInPath({m_C, m_AbX}, CSpacePathKey(m_Space, CPath(QStringLiteral("/a/b")), false));
        QCOMPARE(fileLookupBoundList(query), QVariantList({m_Space, QString("/a/b/")}));
        QCOMPARE(places(query), QStringList{"/a/b/c"});
        CDBQuery inTrash = api.getFilesInPath({m_C}, CSpacePathKey(m_Space, CPath(QStringLiteral("/a/b")), true));
        QVERIFY(inTrash.isActive());
        QVERIFY(!inTrash.next());
    }

    void refusalsRunNothing_data()
    {
        QTest::addColumn<int>("call");
        QTest::addColumn<QString>("report");
        QTest::newRow("files in path, no IDs") << 0 << "!fileIDs.isEmpty() && key.isValid()";
        QTest::newRow("files in path, no Space") << 1 << "!fileIDs.isEmpty() && key.isValid()";
        QTest::newRow("files in path, no path") << 2 << "!fileIDs.isEmpty() && key.isValid()";
        QTest::newRow("by global IDs, none") << 3 << "!globalIDs.isEmpty()";
    }

    void refusalsRunNothing()
    {
        QFETCH(int, call);
        QFETCH(QString, report);
        CDBAPI api;
        CDBStatementRecorder recorder;
        CLogCapture capture;
        CDBQuery query;
        if (call == 0)
            query = api.getFilesInPath({}, CSpacePathKey(m_Space, CPath(QStringLiteral("/a")), false));
        else if (call == 1)
            query = api.getFilesInPath({m_C}, CSpacePathKey(0, CPath(QStringLiteral("/a")), false));
        else if (call == 2)
            query = api.getFilesInPath({m_C}, CSpacePathKey(m_Space, CPath(), false));
        else
            query = api.listFilesByGlobalIDs({}, "/", QString(), true, QString(), CDBGlobal::Exact, Qt::CaseSensitive);
        // An inactive query marks the refusal; a lookup that ran without a hit would be active.
        QVERIFY(!query.isActive());
        QVERIFY(!query.next());
        QCOMPARE(capture.assertConditions(), QStringList{report});
        QCOMPARE(recorder.count(), 0);
    }

    // An empty name adds no Name condition. In SQLite GLOB respects case and LIKE ignores it for
    // ASCII letters, so the operator for the name changes with the case setting. The inner blanks
    // of the clause count in the comparison, and the found column must be in sorted order.
    void byGlobalIDs_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("location");
        QTest::addColumn<int>("cs");
        QTest::addColumn<QString>("clause");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("direct children of /a/b")
            << "/a/b" << false << "" << 0 << int(Qt::CaseSensitive) << "AND Path = ?" << QStringList{"/a/b/c"};
        QTest::newRow("any depth below /a")
            << "/a/" << true << "" << 0 << int(Qt::CaseSensitive) << "AND  Path GLOB ? " << QStringList({"/a/b/c", "/a/it's/f"});
        QTest::newRow("below /a, name starts with F, any case")
            << "/a" << true << "F" << int(CDBGlobal::StartsWith) << int(Qt::CaseInsensitive)
            << "AND  Path GLOB ?  AND  Name LIKE ? ESCAPE '^' " << QStringList{"/a/it's/f"};
        QTest::newRow("below the root, exact name")
            << "/" << true << "x" << int(CDBGlobal::Exact) << int(Qt::CaseSensitive)
            << "AND  Path GLOB ?  AND  Name GLOB ? " << QStringList{"/ab/x"};
    }

    void byGlobalIDs()
    {
        QFETCH(QString, path);
        QFETCH(bool, recursive);
        QFETCH(QString, name);
        QFETCH(int, location);
        QFETCH(int, cs);
        QFETCH(QString, clause);
        QFETCH(QStringList, found);
        CDBAPI api;
        CDBQuery query = api.listFilesByGlobalIDs({"gid-c", "gid-f", "gid-x"}, path, QString(), recursive,
            name, CDBGlobal::Location(location), Qt::CaseSensitivity(cs));
        // Global IDs go into the text as blob literals in the order given, two hex digits for each
        // byte.
        const QString head = QStringLiteral(
            "SELECT * FROM tbl_file WHERE GlobalID IN (x'6769642d63',x'6769642d66',x'6769642d78') ");
        // The connection drops the statement's trailing blank.
        QCOMPARE(query.getStatement(), (head + clause).trimmed());
        // The statement has no ORDER BY, so the row order is open.
        QStringList got = places(query);
        got.sort();
        QCOMPARE(got, found);
    }

    // True means that the update ran, not that a row changed, so it does not tell a caller whether
    // the file exists.
    void currentVersion()
    {
        CDBAPI api;
        QVERIFY(api.setFileCurrentVersionID(m_C, m_Versions.first()));
        QCOMPARE(CDBFile::getEntryByID(m_C).getCurrentVersionID(), m_Versions.first());
        // Unchanged and missing rows succeed as well.
        QVERIFY(api.setFileCurrentVersionID(m_C, m_Versions.first()));
        QVERIFY(api.setFileCurrentVersionID(999, 1));
    }
};

KM_TEST_MAIN(TestFileLookup)
#include "tst_filelookup.moc"
