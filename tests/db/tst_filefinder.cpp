/*
 * Exercises the finders and listings of CDBFile, plus removal from a CDBFileList, against a
 * database that init() builds anew for each test. Tests add rows through m_Db or addEntry(), call
 * a finder and compare the result as "Path|Name" strings or IDs. The ok flag matters as much as
 * the result, because it tells an empty answer from a failed query; where a failure is expected it
 * is preset to true, so that the call has to clear it.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// "Path|Name" of each record, in list order.
QStringList fileFinderPlaces(const QList<CDBFile> &files)
{
    QStringList places;
    for (const CDBFile &file : files)
        places << file.getPath() + QLatin1Char('|') + file.getName();
    return places;
}

} // namespace

// Qt Test runs init() and cleanup() around each test slot, so no test sees rows left by another.
// The helper addEntry() stands in a plain private section, since a private slot would be run as a
// test.
class TestFileFinder : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;
    unsigned int m_Space = 0;
    unsigned int m_Root = 0;

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        m_Space = m_Db->addSpace();
        m_Root = m_Db->addFolder(m_Space, QString(""), "/");
        QVERIFY(m_Root != 0);
    }

    void cleanup() { m_Db.reset(); }

private:
    // A valid file entry needs a global ID.
    unsigned int addEntry(unsigned int space, const QString &path, const QString &name,
        QVariantMap columns = QVariantMap())
    {
        // Space, path and name together keep the default distinct: Space 1, "/a/" and "inner" give
        // "1/a/inner". A GlobalID passed by the caller is kept.
        if (!columns.contains("GlobalID"))
            columns.insert("GlobalID", (QString::number(space) + path + name).toUtf8());
        return m_Db->addFile(space, path, name, columns);
    }

private slots:

    // Without recursion only direct children of "/" come back, so "inner" is absent. The root
    // entry itself, whose path is empty, is in neither list, nor is the row of the other Space.
    void rootAndRecursiveListing()
    {
        m_Db->addFolder(m_Space, "/", "a");
        addEntry(m_Space, "/", "top");
        addEntry(m_Space, "/a/", "inner");
        addEntry(m_Db->addSpace(), "/", "elsewhere");
        bool ok = false;
        QCOMPARE(fileFinderPlaces(CDBFile::listEntriesAsc(
                     m_Space, "/", CDBFileFlag::AllEntries, false, CDBFile::FC_None, &ok)),
            (QStringList{"/|a", "/|top"}));
        QVERIFY(ok);
        ok = false;
        QCOMPARE(fileFinderPlaces(CDBFile::listEntriesAsc(
                     m_Space, "/", CDBFileFlag::AllEntries, true, CDBFile::FC_None, &ok)),
            (QStringList{"/|a", "/|top", "/a/|inner"}));
        QVERIFY(ok);
    }

    void descendingByPathNamesAscending()
    {
        // By character code "B" would sort before "a". The expected a, B, c shows that names
        // compare without case, and the descending form reverses the paths only.
        for (const char *name : {"B", "a", "c"}) {
            addEntry(m_Space, "/a/", name);
            addEntry(m_Space, "/b/", name);
        }
        bool ok = false;
        QCOMPARE(fileFinderPlaces(CDBFile::listEntriesDesc(
                     m_Space, "/", CDBFileFlag::AllFiles, true, CDBFile::FC_None, &ok)),
            (QStringList{"/b/|a", "/b/|B", "/b/|c", "/a/|a", "/a/|B", "/a/|c"}));
        QVERIFY(ok);
        QCOMPARE(fileFinderPlaces(CDBFile::listEntriesAsc(
                     m_Space, "/", CDBFileFlag::AllFiles, true, CDBFile::FC_None, &ok)),
            (QStringList{"/a/|a", "/a/|B", "/a/|c", "/b/|a", "/b/|B", "/b/|c"}));
    }

    // Parent path and folder name are joined: "/a" and "b" list the contents of "/a/b/", so
    // "outside.txt" in "/a/" stays out.
    void parentAndNameForm()
    {
        m_Db->addFolder(m_Space, "/", "a");
        m_Db->addFolder(m_Space, "/a/", "b");
        addEntry(m_Space, "/a/b/", "report.txt");
        addEntry(m_Space, "/a/b/", "notes.txt");
        addEntry(m_Space, "/a/", "outside.txt");
        bool ok = false;
        QCOMPARE(fileFinderPlaces(CDBFile::listEntriesAsc(m_Space, "/a", "b", CDBFileFlag::AllFiles, false,
                     CDBFile::FC_None, QString(), CDBGlobal::Exact, Qt::CaseSensitive, &ok)),
            (QStringList{"/a/b/|notes.txt", "/a/b/|report.txt"}));
        QVERIFY(ok);
        QCOMPARE(fileFinderPlaces(CDBFile::listEntriesDesc(m_Space, "/a", "b", CDBFileFlag::AllFiles, false,
                     CDBFile::FC_None, "REP", CDBGlobal::StartsWith, Qt::CaseInsensitive, &ok)),
            QStringList{"/a/b/|report.txt"});
        QVERIFY(ok);
    }

    void filterWithoutValidCombination()
    {
        addEntry(m_Space, "/", "x");
        bool ok = false;
        // Trashed and Virtual never go together: the filter lists no value.
        QVERIFY(CDBFileFlag().getFlagFilter(CDBFileFlag::Trashed | CDBFileFlag::Virtual, CDBFileFlag::None, true)
                    .isEmpty());
        // No match here is an empty list with ok true, not an error. The same row is found with
        // the visible flags below, so the flags alone cause the empty result.
        QVERIFY(CDBFile::getEntries(m_Space, "/", "x", CDBFileFlag::VirtualFilesNotTrashed, &ok).isEmpty());
        QVERIFY(ok);
        QCOMPARE(CDBFile::getEntries(m_Space, "/", "x", CDBFileFlag::VisibleFilesNotTrashed, &ok).size(), 1);
        QVERIFY(ok);
    }

    void singleFinders()
    {
        const unsigned int file = addEntry(m_Space, "/", "x", {{"GlobalID", QByteArray("file-x")}});
        const unsigned int version = m_Db->addVersion(m_Space, file, 1, {{"GlobalID", QByteArray("ver-x")}});
        bool ok = false;
        QCOMPARE(CDBFile::getEntryByGlobalID("file-x", &ok).getID(), file);
        QVERIFY(ok);
        // Both version lookups return the entry of the owning file, so the ID compared is the
        // file's and not the version's.
        QCOMPARE(CDBFile::getEntryByVersionID(version, &ok).getID(), file);
        QVERIFY(ok);
        QCOMPARE(CDBFile::getEntryByVersionGlobalID("ver-x", &ok).getID(), file);
        QVERIFY(ok);

        // An unknown ID is no failure: ok turns true and the entry has ID 0. A caller must
        // therefore test the entry as well as ok.
        ok = false;
        const CDBFile unknown = CDBFile::getEntryByGlobalID("nobody", &ok);
        QVERIFY(ok);
        QCOMPARE(unknown.getID(), 0u);
        QVERIFY(!unknown.isValid(true));
    }

    void entriesByResourceOnce()
    {
        const unsigned int file = addEntry(m_Space, "/", "x");
        const unsigned int other = addEntry(m_Space, "/", "y");
        // x carries the resource in two versions but must appear once; y carries it only in
        // version 1, which is enough although version 2 has another.
        m_Db->addVersion(m_Space, file, 1, {{"ResourceID", QByteArray("pkg")}});
        m_Db->addVersion(m_Space, file, 2, {{"ResourceID", QByteArray("pkg")}});
        m_Db->addVersion(m_Space, other, 1, {{"ResourceID", QByteArray("pkg")}});
        m_Db->addVersion(m_Space, other, 2, {{"ResourceID", QByteArray("else")}});
        bool ok = false;
        QStringList names = fileFinderPlaces(CDBFile::getEntriesByResourceID("pkg", &ok));
        names.sort();
        QCOMPARE(names, (QStringList{"/|x", "/|y"}));
        QVERIFY(ok);
    }

    void trashedDirsAndVersionMinimum()
    {
        const QVariantMap trashed{{"Flags", 7u}, {"TrashTime", 1000.0}, {"TrasherID", 1u}};
        m_Db->addFolder(m_Space, "/", "t", trashed);
        m_Db->addFolder(m_Space, "/t/", "u", trashed);
        bool ok = false;
        // A null time with a path lists the trashed folders below that path, without "/t" itself.
        QCOMPARE(fileFinderPlaces(CDBFile::listTrashedDirs(m_Space, QDateTime(), "/t", &ok)),
            QStringList{"/t/|u"});
        QVERIFY(ok);
        // The limit of 2000 ms lies after the TrashTime of 1000, so both qualify. The deeper
        // folder comes first, so a caller working through the list meets the child before its
        // parent.
        QCOMPARE(fileFinderPlaces(CDBFile::listTrashedDirs(
                     m_Space, QDateTime::fromMSecsSinceEpoch(2000, Qt::UTC), QString(), &ok)),
            (QStringList{"/t/|u", "/|t"}));
        CLogCapture log;
        // With neither a time nor a path the call fails and has to clear ok.
        ok = true;
        QVERIFY(CDBFile::listTrashedDirs(m_Space, QDateTime(), QString(), &ok).isEmpty());
        QVERIFY(!ok);

        const unsigned int file = addEntry(m_Space, "/", "many", {{"VersionNo", 3u}});
        unsigned int last = 0;
        for (unsigned int n = 1; n <= 3; ++n)
            last = m_Db->addVersion(m_Space, file, n);
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_file SET CurrentVersionID = %1 WHERE ID = %2").arg(last).arg(file)));
        QCOMPARE(fileFinderPlaces(CDBFile::getFileEntriesByMinimumVersionNo(m_Space, 2, &ok)),
            QStringList{"/|many"});
        QVERIFY(ok);
        // The minimum itself does not count: the file stands at version 3 and is found for 2, but
        // not for 3.
        QVERIFY(CDBFile::getFileEntriesByMinimumVersionNo(m_Space, 3, &ok).isEmpty());
    }

    void pathComponentsThreeFoldersDeep()
    {
        const unsigned int a = m_Db->addFolder(m_Space, "/", "a");
        const unsigned int b = m_Db->addFolder(m_Space, "/a/", "b");
        const unsigned int c = m_Db->addFolder(m_Space, "/a/b/", "c");
        const unsigned int x = addEntry(m_Space, "/a/b/c/", "x.txt");
        m_Db->addFolder(m_Space, "/a/", "c"); // not on the way
        // The chain runs from the root down to the file, five entries for three folders. The
        // second folder named "c" lies in "/a/", not "/a/b/", so the name alone does not decide.
        const QList<QVariant> components = CDBFile::getPathComponents(m_Space, x, "/a/b/c/x.txt", false);
        QCOMPARE(components.size(), 5);
        const QList<QPair<QString, QString>> places{
            {"", "/"}, {"/", "a"}, {"/a/", "b"}, {"/a/b/", "c"}, {"/a/b/c/", "x.txt"}};
        const QList<unsigned int> ids{m_Root, a, b, c, x};
        for (int i = 0; i < components.size(); ++i) {
            const QVariantMap map = components.at(i).toMap();
            QCOMPARE(map.keys(), (QStringList{"FileID", "Name", "Path", "SpaceID"}));
            QCOMPARE(map.value("SpaceID").toUInt(), m_Space);
            QCOMPARE(map.value("FileID").toUInt(), ids.at(i));
            QCOMPARE(map.value("Path").toString(), places.at(i).first);
            QCOMPARE(map.value("Name").toString(), places.at(i).second);
        }
        QVERIFY(CDBFile::getPathComponents(m_Db->addSpace(), x, "/a", false).isEmpty());
    }

    void targetFileComponent()
    {
        const QList<QVariant> components = CDBFile::mkTargetFileComponent(3, 10, 42, "x");
        QCOMPARE(components.size(), 2);
        const QVariantMap root = components.at(0).toMap();
        const QVariantMap entry = components.at(1).toMap();
        QCOMPARE(root, (QVariantMap{{"SpaceID", 3u}, {"FileID", 10u}, {"Path", QString("")}, {"Name", QString("/")}}));
        QCOMPARE(entry, (QVariantMap{{"SpaceID", 3u}, {"FileID", 42u}, {"Path", QString("/")}, {"Name", QString("x")}}));
        // QString compares null and empty as equal, so the map comparison above would let a null
        // path pass; this line rules it out.
        QVERIFY(!root.value("Path").toString().isNull());
    }

    void removeAllByID()
    {
        CDBFileList list;
        // Both entries with ID 7 must go, not just the first: the return value is the number
        // removed, 2, and 8 and 9 keep their order.
        for (unsigned int id : {7u, 8u, 7u, 9u}) {
            CDBFile file;
            file.setID(id);
            list << file;
        }
        QCOMPARE(list.removeAll(7u), 2);
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(0).getID(), 8u);
        QCOMPARE(list.at(1).getID(), 9u);
        QCOMPARE(list.removeAll(7u), 0);
    }

    // The template reports a listing spoilt by one invalid row with ok
    // false; the finders pass that on, so a caller never takes the empty
    // list for an empty folder.
    void invalidRowEmptiesListWithOkFalse()
    {
        addEntry(m_Space, "/", "good");
        // A file without a global ID is no valid entry.
        m_Db->addFile(m_Space, "/", "bad");
        CLogCapture log;
        bool ok = true;
        QVERIFY(CDBFile::listEntriesAsc(m_Space, "/", CDBFileFlag::AllEntries, false, CDBFile::FC_None, &ok)
                    .isEmpty());
        QVERIFY(!ok);
        ok = false;
        // Once the row has a global ID both entries are listed, so the earlier failure leaves
        // nothing behind.
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_file SET GlobalID = 'fixed' WHERE Name = 'bad'")));
        QCOMPARE(CDBFile::listEntriesAsc(m_Space, "/", CDBFileFlag::VisibleEntries, false, CDBFile::FC_None, &ok)
                     .size(),
            2);
        QVERIFY(ok);
    }
};

KM_TEST_MAIN(TestFileFinder)
#include "tst_filefinder.moc"
