/*
 * Checks the CDBAPI calls for offline files: setting and clearing flags on files and versions,
 * counts and sizes, resources still to be downloaded, and the work list of files whose current
 * version is not in the file system or whose versions are not archived. Each test fills a new
 * database through CDBFixture, links files to versions with setCurrent(), and compares flags, rows
 * or totals after the call. Many of these statements are put together from the arguments, so some
 * tests also check the SQL text and the order of the bound values. Most tests add rows that must
 * be left out, often in a second Space.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Fetches the values one by one by position, so the list follows the order of the placeholders.
QVariantList offlineBound(const CDBQuery &query)
{
    QVariantList values;
    const int n = query.boundValues().size();
    for (int i = 0; i < n; ++i)
        values << query.boundValue(i);
    return values;
}

QStringList offlineColumn(CDBQuery query, const QString &column)
{
    QStringList values;
    while (query.next())
        values << query.value(column).toString();
    return values;
}

// The table name is part of the statement text, which lets the same helper read files and
// versions.
unsigned int offlineFlags(const QString &table, unsigned int id)
{
    return sqlScalar(QStringLiteral("SELECT Flags FROM %1 WHERE ID = %2").arg(table).arg(id)).toUInt();
}

// SQLite's changes() gives the row count of the last INSERT, UPDATE or DELETE on the connection,
// so it has to be read before the next write. Rows matched by the WHERE clause count even if their
// value stays the same, which reveals needless writes.
int offlineChanges()
{
    return sqlScalar(QStringLiteral("SELECT changes()")).toInt();
}

} // namespace

class TestOffline : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;

    // Unless the caller gives a GlobalID, one is made from Space, path and name, so files of the
    // same name in different Spaces differ. In Space 1 the file "x" in "/a/" gets "1/a/x";
    // versionsInFileSystem() relies on this form.
    unsigned int file(unsigned int space, const QString &path, const QString &name, QVariantMap columns = {})
    {
        if (!columns.contains("GlobalID"))
            columns.insert("GlobalID", (QString::number(space) + path + name).toUtf8());
        return m_Db->addFile(space, path, name, columns);
    }

    // Links a file to its current version and to the version that lies in the file system, with 0
    // for none. A failing QVERIFY leaves only this helper: the failure is recorded, but the
    // calling test runs on.
    void setCurrent(unsigned int fileID, unsigned int versionID, unsigned int inFS)
    {
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_file SET CurrentVersionID = %1, CurrentVersionIDInFS = %2 "
                                       "WHERE ID = %3")
                            .arg(versionID)
                            .arg(inFS)
                            .arg(fileID)));
    }

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup() { m_Db.reset(); }

    void filesOfflineAvailable()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int other = m_Db->addSpace();
        const unsigned int plain = file(space, "/", "plain", {{"Flags", 4u | 8u}});
        const unsigned int folder = m_Db->addFolder(space, "/", "dir");
        const unsigned int already = file(space, "/", "already", {{"Flags", 4u | 128u}});
        const unsigned int trashed = file(space, "/", "trashed", {{"Flags", 6u}, {"TrasherID", 1u}, {"TrashTime", 5.0}});
        const unsigned int elsewhere = file(other, "/", "elsewhere");
        CDBAPI api;
        QVERIFY(api.setFilesOfflineAvailable(space, true));
        // The Space has four entries. "already" carries bit 128 and is not written again, which
        // leaves three; the folder and the trashed file take the flag like any other.
        QCOMPARE(offlineChanges(), 3);
        QCOMPARE(offlineFlags("tbl_file", plain), 4u | 8u | 128u);
        QCOMPARE(offlineFlags("tbl_file", folder), 5u | 128u);
        QCOMPARE(offlineFlags("tbl_file", already), 4u | 128u);
        QCOMPARE(offlineFlags("tbl_file", trashed), 6u | 128u);
        QCOMPARE(offlineFlags("tbl_file", elsewhere), 4u);

        // Takes the bit off one file by hand, so that clearing also meets a row with nothing to
        // do: again three of four are written.
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_file SET Flags = 4 WHERE ID = %1").arg(already)));
        QVERIFY(api.setFilesOfflineAvailable(space, false));
        QCOMPARE(offlineChanges(), 3);
        QCOMPARE(offlineFlags("tbl_file", plain), 4u | 8u);
        QCOMPARE(offlineFlags("tbl_file", folder), 5u);
        QCOMPARE(offlineFlags("tbl_file", trashed), 6u);
    }

    void versionFlags()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int f = file(space, "/", "x");
        const unsigned int g = file(space, "/", "y");
        const unsigned int a = m_Db->addVersion(space, f, 1, {{"Flags", 16u | 64u | 256u}});
        const unsigned int b = m_Db->addVersion(space, f, 2, {{"Flags", 4u}});
        const unsigned int c = m_Db->addVersion(space, g, 1, {{"Flags", 16u}});
        const unsigned int d = m_Db->addVersion(space, g, 2, {{"Flags", 64u | 4u}});
        // The version belongs to file g but to a different Space. It must survive the reset below,
        // which goes by the Space of the version and not by that of its file.
        const unsigned int e = m_Db->addVersion(m_Db->addSpace(), g, 3, {{"Flags", 16u}});
        CDBAPI api;
        // Clearing by file removes bit 16 and nothing else: 16 + 64 + 256 becomes 64 + 256.
        // Version c has the same bit but belongs to the other file and keeps it.
        QVERIFY(api.setVersionOfflineAvailableByFileID(f, false));
        QCOMPARE(offlineFlags("tbl_version", a), 64u | 256u);
        QCOMPARE(offlineFlags("tbl_version", b), 4u);
        QCOMPARE(offlineFlags("tbl_version", c), 16u);
        QVERIFY(api.setVersionOfflineAvailableByFileID(f, true));
        QCOMPARE(offlineFlags("tbl_version", a), 16u | 64u | 256u);
        QCOMPARE(offlineFlags("tbl_version", b), 4u | 16u);

        // Clears bits 16 and 64 together for the whole Space. Version a keeps 256, b and d keep 4,
        // and c ends at 0.
        QVERIFY(api.resetVersionsOfflineAvailableAndOfflineArchived(space));
        // Only the four versions carrying one of the bits are written.
        QCOMPARE(offlineChanges(), 4);
        QCOMPARE(offlineFlags("tbl_version", a), 256u);
        QCOMPARE(offlineFlags("tbl_version", b), 4u);
        QCOMPARE(offlineFlags("tbl_version", c), 0u);
        QCOMPARE(offlineFlags("tbl_version", d), 4u);
        QCOMPARE(offlineFlags("tbl_version", e), 16u);
    }

    void totals()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int other = m_Db->addSpace();
        const unsigned int a = file(space, "/", "a");
        // The three versions of a differ so that each total has something to leave out: the first
        // is current and archived, the second archived but deleted, the third neither current nor
        // archived.
        const unsigned int a10 = m_Db->addVersion(space, a, 1, {{"Size", 10}, {"Flags", 64u}});
        m_Db->addVersion(space, a, 2, {{"Size", 20}, {"Flags", 1u | 64u}, {"DeleterID", 1u}, {"DeleteTime", 5.0}});
        m_Db->addVersion(space, a, 3, {{"Size", 30}, {"Flags", 128u}});
        setCurrent(a, a10, a10);
        const unsigned int b = file(space, "/", "b");
        setCurrent(b, m_Db->addVersion(space, b, 1, {{"Size", 5}, {"ResourceID", QByteArray("")}}), 0);
        const unsigned int c = file(space, "/", "c", {{"Flags", 6u}, {"TrasherID", 1u}, {"TrashTime", 5.0}});
        m_Db->addVersion(space, c, 1, {{"Size", 7}});
        m_Db->addVersion(space, c, 2, {{"Size", 8}, {"Flags", 1u}, {"DeleterID", 1u}, {"DeleteTime", 5.0}});
        m_Db->addFolder(space, "/", "d");
        m_Db->addVersion(other, file(other, "/", "o"), 1, {{"Size", 100}, {"Flags", 64u}});

        CDBAPI api;
        // Starting values that no total below has, so a call that forgot to set its results would
        // be noticed.
        unsigned long long count = 99;
        unsigned long long size = 99;
        QVERIFY(api.getFileCountAndSize(space, count, size));
        // Counts a and b with the size of their current versions, 10 + 5. The older versions of a,
        // the trashed c, the folder and the other Space add nothing.
        QCOMPARE(count, 2ull);
        QCOMPARE(size, 15ull);
        QVERIFY(api.getLocalFileCountAndSize(space, count, size));
        // Only a has a version in the file system; for b that ID is 0.
        QCOMPARE(count, 1ull);
        QCOMPARE(size, 10ull);
        QVERIFY(api.getTrashedFileCountAndSize(space, count, size));
        // File c with its first version, 7; the deleted one of size 8 is not added.
        QCOMPARE(count, 1ull);
        QCOMPARE(size, 7ull);
        unsigned long long total = 0;
        QVERIFY(api.getOfflineArchivedVersionsTotal({space}, total));
        // Bit 64 marks an archived version. The deleted one of size 20 has it too but is left out,
        // so 10 remains; the second Space adds 100 below.
        QCOMPARE(total, 10ull);
        QVERIFY(api.getOfflineArchivedVersionsTotal({space, other}, total));
        QCOMPARE(total, 110ull);

        // Without the table each of the four queries fails. The results must then keep what the
        // caller had in them, here 41, 42 and 43.
        QVERIFY(execSql(QStringLiteral("DROP TABLE tbl_version")));
        CLogCapture log;
        count = 41;
        size = 42;
        total = 43;
        QVERIFY(!api.getFileCountAndSize(space, count, size));
        QVERIFY(!api.getLocalFileCountAndSize(space, count, size));
        QVERIFY(!api.getTrashedFileCountAndSize(space, count, size));
        QVERIFY(!api.getOfflineArchivedVersionsTotal({space}, total));
        QCOMPARE(count, 41ull);
        QCOMPARE(size, 42ull);
        QCOMPARE(total, 43ull);
    }

    void delayedVersions()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int x = file(space, "/", "x");
        const unsigned int y = file(space, "/", "y");
        m_Db->addVersion(space, x, 1, {{"ResourceID", QByteArray("")}});
        m_Db->addVersion(space, x, 2, {{"ResourceID", QByteArray("")}});
        m_Db->addVersion(space, x, 3, {{"ResourceID", QByteArray("r")}});
        m_Db->addVersion(space, y, 1, {{"ResourceID", QByteArray("r2")}});
        CDBAPI api;
        // There is one row for each matching version and not for each file: two of the three
        // versions of x qualify, so its name appears twice, and y is absent.
        QCOMPARE(offlineColumn(api.getFilesWithDelayedVersion(space), "Name"), (QStringList{"x", "x"}));
    }

    void resourcesForDownload()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int other = m_Db->addSpace();
        const unsigned int f = file(space, "/", "x");
        m_Db->addVersion(space, f, 1, {{"ResourceID", QByteArray("downloaded")}, {"Size", 1}});
        m_Db->addVersion(space, f, 2, {{"ResourceID", QByteArray("on-server")}, {"Size", 30}});
        m_Db->addVersion(space, f, 3, {{"ResourceID", QByteArray("missing")}, {"Size", 20}});
        m_Db->addVersion(space, f, 4, {{"ResourceID", QByteArray("elsewhere")}, {"Size", 10}});
        m_Db->addPackage(space, "downloaded", 6);
        m_Db->addPackage(space, "on-server", 8);
        // A package of another Space does not count.
        m_Db->addPackage(other, "elsewhere", 6);
        CDBAPI api;
        CDBQuery q = api.getResourceIDsForDownload(space, QString(), CDBFile::FC_None, QString(), CDBVersion::FC_None);
        QCOMPARE(offlineBound(q), (QVariantList{QVariant(space), QVariant(space), QVariant(1), QVariant(7)}));
        // "downloaded" is missing because its package in this Space has status 6. Status 8 does
        // not exclude a resource, and neither does having no package in this Space at all.
        QCOMPARE(offlineColumn(q, "ResourceID"), (QStringList{"elsewhere", "missing", "on-server"}));

        // Goes by the packages of the Space whatever their status, so "missing", which has none,
        // and "elsewhere", whose package is in the other Space, do not appear.
        QCOMPARE(api.getResourceIDsBySpaceID(space), (QSet<QByteArray>{"downloaded", "on-server"}));

        // The file and version conditions narrow the rows.
        setCurrent(f, sqlScalar("SELECT ID FROM tbl_version WHERE VersionNo = 3").toUInt(), 0);
        q = api.getResourceIDsForDownload(space, CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleFilesNotTrashed, true),
            CDBFile::FC_NotInFS, CDBVersionFlag().getFlagFilter(CDBVersionFlag::AllVersions, true),
            CDBVersion::FC_Current);
        QVERIFY(q.getStatement().contains(QStringLiteral(" AND f.CurrentVersionIDInFS = 0 AND v.ID = f.CurrentVersionID GROUP BY")));
        // Version 3 is now the current one and is not in the file system, so of the three
        // resources above just its own remains.
        QCOMPARE(offlineColumn(q, "ResourceID"), QStringList{"missing"});
    }

    void versionsInFileSystem()
    {
        const unsigned int space = m_Db->addSpace();
        m_Db->addFolder(space, "/", "a");
        const unsigned int x = file(space, "/a/", "x");
        const unsigned int deep = file(space, "/a/b/", "deep");
        const unsigned int notInFS = file(space, "/a/", "y");
        const unsigned int vx = m_Db->addVersion(space, x, 1, {{"Size", 3}, {"GlobalID", QByteArray("vx")}});
        const unsigned int vd = m_Db->addVersion(space, deep, 1);
        setCurrent(x, vx, vx);
        setCurrent(deep, vd, vd);
        setCurrent(notInFS, m_Db->addVersion(space, notInFS, 1), 0);
        CDBAPI api;
        CDBQuery q = api.listFileVersionsInFS(space, "/a", false, true);
        // Paths in tbl_file end with a slash, so the one missing from "/a" is added before
        // binding. Otherwise no file of the folder would match.
        QCOMPARE(offlineBound(q), (QVariantList{QVariant(space), QVariant(QStringLiteral("/a/"))}));
        QVERIFY(q.next());
        QCOMPARE(q.value("FileID").toUInt(), x);
        QCOMPARE(q.value("VersionID").toUInt(), vx);
        QCOMPARE(q.value("FileGlobalID").toByteArray(), (QString::number(space) + "/a/x").toUtf8());
        QCOMPARE(q.value("VersionGlobalID").toByteArray(), QByteArray("vx"));
        QCOMPARE(q.value("FileFlags").toUInt(), 4u);
        QCOMPARE(q.value("Size").toInt(), 3);
        // "deep" lies one folder further down and this call leaves subfolders out; "y" has a
        // current version, but not in the file system.
        QVERIFY(!q.next());
        // With subfolders included, "deep" is found as well. A path that already ends with a slash
        // is accepted too.
        QCOMPARE(offlineColumn(api.listFileVersionsInFS(space, "/a/", true, false), "Name"),
            (QStringList{"deep", "x"}));
    }

    void notOfflineAvailable()
    {
        const unsigned int space = m_Db->addSpace();
        file(space, "/a/", "plain");
        file(space, "/a/", "offline", {{"Flags", 4u | 128u}});
        file(space, "/a/", "virtual", {{"Flags", 4u | 32u}});
        file(space, "/a/b/", "deep");
        CDBAPI api;
        CDBQuery q = api.listFilesNotOfflineAvailable(space, "/a", true, false, false, true, 1);
        QVERIFY(!q.getStatement().contains(QStringLiteral("ORDER BY")));
        QCOMPARE(offlineBound(q), (QVariantList{QVariant(space), QVariant(QStringLiteral("/a/*")), QVariant(1)}));
        // No order was requested, so it is open which of the two matching files comes back; only
        // the number can be checked.
        QCOMPARE(offlineColumn(q, "Name").size(), 1);
        q = api.listFilesNotOfflineAvailable(space, "/a", true, true, false, false, 0);
        QVERIFY(q.getStatement().endsWith(QStringLiteral(" ORDER BY Path DESC, Name COLLATE NOCASE ASC")));
        // Descending order puts "/a/b/" before "/a/". "offline" is dropped for bit 128 and
        // "virtual" for bit 32.
        QCOMPARE(offlineColumn(q, "Name"), (QStringList{"deep", "plain"}));
        q = api.listFilesNotOfflineAvailable(space, "/a", false, false, true, true, 5);
        QVERIFY(q.getStatement().endsWith(QStringLiteral(" AND f.Path = ? ORDER BY f.ID ASC LIMIT ?")));
        QCOMPARE(offlineColumn(q, "Name"), QStringList{"plain"});
    }

    void refusals_data()
    {
        QTest::addColumn<int>("call");
        // The text of the assertion that must be logged, which shows that the call was refused for
        // the expected reason and not for another one.
        QTest::addColumn<QString>("condition");
        QTest::newRow("not offline: empty path") << 0 << QStringLiteral("!path.isEmpty()");
        QTest::newRow("not offline: both orders") << 1 << QStringLiteral("!orderByFileID || !orderByPath");
        QTest::newRow("work list: no Space") << 2 << QStringLiteral("!spaceIDs.isEmpty()");
        QTest::newRow("work list: both orders") << 3 << QStringLiteral("!orderByFileID || !orderByPath");
        QTest::newRow("work list: cursor without file-ID order") << 4 << QStringLiteral("orderByFileID");
        QTest::newRow("work list: version rows by path") << 5 << QStringLiteral("false");
        QTest::newRow("work list: unknown columns") << 6 << QStringLiteral("false");
    }

    void refusals()
    {
        QFETCH(int, call);
        QFETCH(QString, condition);
        CDBStatementRecorder recorder;
        CLogCapture log;
        CDBAPI api;
        // Fixes the arguments that do not matter for a refusal and leaves open the Spaces, the
        // columns, the two orders and the file ID after which the list goes on.
        auto workList = [&](const QList<unsigned int> &spaces, int columns, bool byPath, bool byID, unsigned int after) {
            return api.listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions(spaces,
                CDBAPI::DbResultColumns(columns), true, true, QString(), false, byPath, byID, true, false, true,
                QString(), CDBGlobal::Exact, Qt::CaseSensitive, 0, after);
        };
        CDBQuery q;
        switch (call) {
        case 0: q = api.listFilesNotOfflineAvailable(1, QString(), true, false, false, true, 0); break;
        case 1: q = api.listFilesNotOfflineAvailable(1, "/a", true, true, true, true, 0); break;
        case 2: q = workList({}, 1, false, false, 0); break;
        case 3: q = workList({1}, 1, true, true, 0); break;
        // Going on after file ID 5 works only if the rows are sorted by that ID. In any other
        // order, files with smaller IDs could come later and would be lost.
        case 4: q = workList({1}, 1, false, false, 5); break;
        case 5: q = workList({1}, 3, true, false, 0); break;
        // Values 1 to 3 select file rows, file rows with version and version rows; 4 is none of
        // them.
        default: q = workList({1}, 4, false, false, 0); break;
        }
        // A refusal happens before the database is touched: the query is inactive and without
        // text, no statement was recorded, and exactly one assertion was logged.
        QVERIFY(!q.isActive());
        QVERIFY(q.getStatement().isEmpty());
        QCOMPARE(recorder.count(), 0);
        QCOMPARE(log.assertConditions(), QStringList{condition});
    }

    void workListBindings()
    {
        CDBAPI api;
        CDBQuery q = api.listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions({7}, CDBAPI::DRC_Files, true, true,
            "/a", true, false, true, true, false, true, "rep", CDBGlobal::StartsWith, Qt::CaseInsensitive, 50, 9);
        QVERIFY(q.isActive());
        const QVariant folder(QStringLiteral("/a/*"));
        const QVariant name(CDBGlobal::escapeLikePattern("rep", CDBGlobal::StartsWith, true, Qt::CaseInsensitive));
        // The statement joins two SELECTs with UNION, and each repeats the conditions. Space,
        // start ID, folder and name are therefore bound twice in the same order, and the limit
        // once at the end: 2 * 4 + 1 = 9 values.
        QCOMPARE(offlineBound(q),
            (QVariantList{QVariant(7u), QVariant(9u), folder, name, QVariant(7u), QVariant(9u), folder, name,
                QVariant(50)}));
        QCOMPARE(q.getStatement().count(QStringLiteral(" AND f.ID > ?")), 2);
        QVERIFY(q.getStatement().endsWith(QStringLiteral(" ORDER BY f.ID ASC LIMIT ?")));

        q = api.listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions({7, 8}, CDBAPI::DRC_FilesWithVersionID,
            true, true, "/a", false, false, true, false, false, true, "rep", CDBGlobal::StartsWith,
            Qt::CaseInsensitive, 0, 9);
        QVERIFY(q.isActive());
        // Several Spaces are written into the statement as a list, so no Space is bound. Without a
        // limit its placeholder is gone too, which leaves 2 * 3 = 6 values; without subfolders the
        // path is bound as it is and not as a pattern.
        QCOMPARE(offlineBound(q),
            (QVariantList{QVariant(9u), QVariant(QStringLiteral("/a/")), name, QVariant(9u),
                QVariant(QStringLiteral("/a/")), name}));
        QCOMPARE(q.getStatement().count(QStringLiteral("SpaceID IN (7, 8)")), 2);
        QVERIFY(q.getStatement().contains(QStringLiteral(" UNION SELECT f.*, v.id AS vID FROM tbl_version v, "
                                                         "tbl_file f WHERE v.SpaceID IN (7, 8)")));
        QVERIFY(q.getStatement().endsWith(QStringLiteral(" ORDER BY f.ID DESC")));
    }

    void workListParts_data()
    {
        QTest::addColumn<bool>("sync");
        QTest::addColumn<int>("columns");
        QTest::addColumn<QStringList>("expected");
        // current: not yet in the file system; done: in it; pinned: in it,
        // with a pinned version not yet offline-archived; archived: its
        // offline-available version is archived; plain: not offline available.
        QTest::newRow("sync, file rows") << true << 1 << QStringList{"current", "pinned"};
        QTest::newRow("sync, file rows with version") << true << 2 << QStringList{"current", "pinned"};
        // Without sync, being in the file system no longer takes a file off the list. "done"
        // appears because its version was not given bit 64, while "archived" has it and stays out.
        QTest::newRow("no sync, version rows") << false << 3 << QStringList{"current", "done", "pinned"};
    }

    void workListParts()
    {
        QFETCH(bool, sync);
        QFETCH(int, columns);
        QFETCH(QStringList, expected);
        const unsigned int space = m_Db->addSpace();
        const unsigned int offline = 4u | 128u;
        const unsigned int current = file(space, "/", "current", {{"Flags", offline}});
        const unsigned int done = file(space, "/", "done", {{"Flags", offline}});
        const unsigned int pinned = file(space, "/", "pinned", {{"Flags", offline}});
        const unsigned int archived = file(space, "/", "archived", {{"Flags", offline}});
        const unsigned int plain = file(space, "/", "plain");
        const unsigned int vc = m_Db->addVersion(space, current, 1);
        setCurrent(current, vc, 0);
        const unsigned int vd = m_Db->addVersion(space, done, 1);
        setCurrent(done, vd, vd);
        const unsigned int vp = m_Db->addVersion(space, pinned, 2, {{"Flags", 64u}});
        setCurrent(pinned, vp, vp);
        // This older version has bit 256 but not 64, and it alone puts the file on the list: the
        // current version 2 is both in the file system and archived.
        m_Db->addVersion(space, pinned, 1, {{"Flags", 256u}});
        const unsigned int va = m_Db->addVersion(space, archived, 1, {{"Flags", 16u | 64u}});
        setCurrent(archived, va, va);
        // Its current version is not in the file system either, but the file lacks bit 128 and
        // must not be listed.
        setCurrent(plain, m_Db->addVersion(space, plain, 1), 0);

        CDBAPI api;
        CDBQuery q = api.listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions({space},
            CDBAPI::DbResultColumns(columns), sync, true, QString(), false, false, true, true, false, true,
            QString(), CDBGlobal::Exact, Qt::CaseSensitive, 0, 0);
        QVERIFY2(q.isActive(), qPrintable(q.getStatement()));
        QStringList names;
        while (q.next()) {
            names << q.value("Name").toString();
            // The extra ID has its own column name, vID next to file rows and fID in version rows,
            // so it cannot be confused with the ID of the row.
            if (columns == 2)
                QVERIFY(q.value("vID").toUInt() != 0);
            if (columns == 3)
                QVERIFY(q.value("fID").toUInt() != 0);
        }
        // Sorted by name, so that the comparison does not depend on the order of the rows.
        names.sort();
        QCOMPARE(names, expected);
    }

    void workListWithPackageStatus()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int f = file(space, "/", "f", {{"Flags", 4u | 128u}});
        const unsigned int g = file(space, "/", "g", {{"Flags", 4u | 128u}});
        setCurrent(f, m_Db->addVersion(space, f, 1, {{"ResourceID", QByteArray("held")}}), 0);
        setCurrent(g, m_Db->addVersion(space, g, 1, {{"ResourceID", QByteArray("remote")}}), 0);
        // Both files are equally outstanding, so the status of their packages, 4 and 8, is all
        // that can separate them.
        m_Db->addPackage(space, "held", 4);
        m_Db->addPackage(space, "remote", 8);
        CDBAPI api;
        CDBQuery q = api.listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions({space}, CDBAPI::DRC_Files, true,
            true, QString(), false, false, false, false, true, true, QString(), CDBGlobal::Exact,
            Qt::CaseSensitive, 0, 0);
        QVERIFY2(q.isActive(), qPrintable(q.getStatement()));
        // Neither path nor file-ID order was requested; with the package status included, the rows
        // are then sorted by it.
        QVERIFY(q.getStatement().endsWith(QStringLiteral(" ORDER BY p.Status DESC")));
        QVERIFY(q.next());
        QCOMPARE(q.value("Name").toString(), QStringLiteral("f"));
        QCOMPARE(q.value("Status").toInt(), 4);
        // "g" is left out: its current version is missing from the file system as well, but its
        // package has status 8.
        QVERIFY(!q.next());
    }
};

KM_TEST_MAIN(TestOffline)
#include "tst_offline.moc"
