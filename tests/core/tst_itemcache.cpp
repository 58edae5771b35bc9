/*
 * Checks the cache that keeps file, version, package and inbox records in memory in front of the
 * database. A typical test writes rows through the fixture, asks the cache, and counts SQL
 * statements with a recorder to tell a cached answer from a loaded one. Most lookups take a flag
 * that decides whether a miss may query the database. Other tests cover eviction, shrinking,
 * invalidation, the answers given while the application stops, and the locking between two
 * threads.
 */
#include <QtTest>

#include <QThread>

#include "core/GuiItemCache.h"
#include "core/Task.h"
#include "db/DBConnection.h"
#include "db/DBInbox.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Puts the application state back when the test leaves.
class CItemCacheStopping
{
public:
    CItemCacheStopping() { CTask::setApplicationState(CTask::AppStateStopping); }
    // Sets the running state and does not restore an earlier one, so the guard suits only tests
    // that start out running. As a destructor it also runs when a failed QVERIFY returns early.
    ~CItemCacheStopping() { CTask::setApplicationState(CTask::AppStateRunning); }
};

// Keeps the order of the records, so comparing the result also checks how the cache sorted them.
QList<unsigned int> itemCacheIDs(const QList<CDBFile> &files)
{
    QList<unsigned int> ids;
    for (const CDBFile &file : files)
        ids << file.getID();
    return ids;
}

QList<unsigned int> itemCacheVersionIDs(const QList<CDBVersion> &versions)
{
    QList<unsigned int> ids;
    for (const CDBVersion &version : versions)
        ids << version.getID();
    return ids;
}

} // namespace

// Works on a cache object of its own and not on the shared instance, so each test starts with
// empty caches and default limits.
class TestItemCache : public QObject
{
    Q_OBJECT

private:
    // Declared before the cache so that it is destroyed after it, the same order that cleanup()
    // follows.
    QScopedPointer<CDBFixture> m_Db;
    QScopedPointer<CGuiItemCache> m_Cache;
    // The Space used when a test names none. It is set by init(), so file() relies on that having
    // run.
    unsigned int m_Space = 0;

    // Adds a file row and returns its ID; space 0 stands for the test's own Space. The columns are
    // taken by value because a missing GlobalID is filled in. For Space 1, path /a/ and name x it
    // becomes 1/a/x, which differs as long as Space, path and name together do.
    unsigned int file(const QString &path, const QString &name, QVariantMap columns = {}, unsigned int space = 0)
    {
        if (!space)
            space = m_Space;
        if (!columns.contains("GlobalID"))
            columns.insert("GlobalID", (QString::number(space) + path + name).toUtf8());
        return m_Db->addFile(space, path, name, columns);
    }

    // Files f0 .. f<n-1> in one transaction.
    QList<unsigned int> files(int count, const QString &prefix = QStringLiteral("f"))
    {
        // The inserts share one commit, which keeps tests with a thousand files quick. IDs are
        // returned in order of creation, and the eviction tests depend on that.
        QList<unsigned int> ids;
        CDBConnection *db = CDBConnection::aquire();
        db->beginTransaction();
        for (int i = 0; i < count; ++i)
            ids << file("/", prefix + QString::number(i));
        db->commitTransaction();
        return ids;
    }

private slots:
    // The database has to be valid before the cache and the Space are made, as a failed check
    // leaves init() at once.
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        m_Cache.reset(new CGuiItemCache);
        m_Space = m_Db->addSpace();
    }

    // The cache goes first, so it never outlives the database it reads from.
    void cleanup()
    {
        m_Cache.reset();
        m_Db.reset();
    }

    // Concerns the shared instance alone. Repeated calls must give the same object.
    void singleton()
    {
        QVERIFY(CGuiItemCache::instance());
        QVERIFY(CGuiItemCache::exists());
        QVERIFY(!CGuiItemCache::isDestroyed());
        QCOMPARE(CGuiItemCache::instance(), CGuiItemCache::instance());
    }

    // ID 0 means no record. Even with loading allowed it is answered with the empty record and
    // without a statement.
    void idZeroRunsNothing()
    {
        CDBStatementRecorder recorder;
        QVERIFY(m_Cache->getFile(0, true) == CDBFile::s_Empty);
        QVERIFY(m_Cache->getVersion(0, true) == CDBVersion::s_Empty);
        QCOMPARE(recorder.count(), 0);
    }

    // With false as the second argument a miss is only reported: no statement runs and nothing is
    // stored. With true the row is loaded by one statement, and the next call is answered from
    // memory.
    void missesAndLoads()
    {
        const unsigned int id = file("/", "x");
        CDBStatementRecorder recorder;
        QVERIFY(m_Cache->getFile(id, false) == CDBFile::s_Empty);
        QCOMPARE(recorder.count(), 0);
        QCOMPARE(m_Cache->totalCost(CGuiItemCache::FileCache), 0);

        QCOMPARE(m_Cache->getFile(id, true).getName(), QStringLiteral("x"));
        QCOMPARE(recorder.count(), 1);
        recorder.clear();
        QCOMPARE(m_Cache->getFile(id, true).getName(), QStringLiteral("x"));
        QCOMPARE(recorder.count(), 0);

        // A row that does not exist is asked for again every time.
        QVERIFY(m_Cache->getFile(9999, true) == CDBFile::s_Empty);
        QVERIFY(m_Cache->getFile(9999, true) == CDBFile::s_Empty);
        // Two calls gave two statements: a missing row isn't remembered, so a row added later is
        // found.
        QCOMPARE(recorder.count(), 2);

        // Versions follow the same pattern, first loaded, then served without a statement.
        const unsigned int v = m_Db->addVersion(m_Space, id, 1);
        QCOMPARE(m_Cache->getVersion(v, true).getID(), v);
        recorder.clear();
        QCOMPARE(m_Cache->getVersion(v, true).getID(), v);
        QCOMPARE(recorder.count(), 0);
    }

    // One file more than the default limit of 1000, so that the last one forces an eviction.
    void leastRecentlyUsedEviction()
    {
        const QList<unsigned int> ids = files(1001);
        for (int i = 0; i < 1000; ++i)
            m_Cache->getFile(ids.at(i), true);
        QCOMPARE(m_Cache->totalCost(CGuiItemCache::FileCache), 1000);
        // Reading the oldest and refreshing the second oldest makes them recent.
        m_Cache->getFile(ids.at(0), false);
        // A cached record that is stored again counts as used, just like one that is read. After
        // this the files 0 and 1 are recent and file 2 is the oldest.
        CDBFile second = m_Cache->getFile(ids.at(1), false);
        m_Cache->maybeStoreFile(second);
        // The 1001st file enters and file 2 has to leave, so the total stays at 1000.
        m_Cache->getFile(ids.at(1000), true);
        QCOMPARE(m_Cache->totalCost(CGuiItemCache::FileCache), 1000);
        QVERIFY(m_Cache->isFileCached(ids.at(0)));
        QVERIFY(m_Cache->isFileCached(ids.at(1)));
        QVERIFY(!m_Cache->isFileCached(ids.at(2)));
        QVERIFY(m_Cache->isFileCached(ids.at(1000)));
        // A presence test leaves the order alone: file 3 is evicted next.
        QVERIFY(m_Cache->isFileCached(ids.at(3)));
        // If isFileCached() counted as a use, file 4 would go now instead of file 3. The two
        // checks below tell these cases apart.
        const unsigned int late = file("/", "late");
        m_Cache->getFile(late, true);
        QVERIFY(!m_Cache->isFileCached(ids.at(3)));
        QVERIFY(m_Cache->isFileCached(ids.at(4)));
    }

    // maybeStoreFile() replaces a record that is cached already and ignores others. Callers can
    // pass on each changed record without filling the cache with files that nobody asked for.
    void maybeStoreIgnoresUncached()
    {
        const unsigned int id = file("/", "x");
        bool ok = false;
        CDBFile record = CDBFile::getEntryByID(id, &ok);
        QVERIFY(ok);
        m_Cache->maybeStoreFile(record);
        QVERIFY(!m_Cache->isFileCached(id));
        m_Cache->getFile(id, true);
        record.setName("renamed");
        m_Cache->maybeStoreFile(record);
        // Read with loading switched off, so the new name comes from the stored record. The
        // database row was never changed and still says x.
        QCOMPARE(m_Cache->getFile(id, false).getName(), QStringLiteral("renamed"));
        m_Cache->invalidateFile(id);
        QVERIFY(!m_Cache->isFileCached(id));
    }

    // Hints only raise the limits. Files reach 2500 at a hint of 1500 and stay there at 2000,
    // while versions gain two places for each item: 500 more in the hint gives 1000 more. The hint
    // of 10 then changes nothing.
    void capacityHint()
    {
        m_Cache->setCapacityHint(1500);
        QCOMPARE(m_Cache->maxCost(CGuiItemCache::FileCache), 2500);
        QCOMPARE(m_Cache->maxCost(CGuiItemCache::VersionCache), 4000);
        m_Cache->setCapacityHint(2000);
        QCOMPARE(m_Cache->maxCost(CGuiItemCache::FileCache), 2500);
        QCOMPARE(m_Cache->maxCost(CGuiItemCache::VersionCache), 5000);
        m_Cache->setCapacityHint(10);
        QCOMPARE(m_Cache->maxCost(CGuiItemCache::FileCache), 2500);
        QCOMPARE(m_Cache->maxCost(CGuiItemCache::VersionCache), 5000);
    }

    // Several files can share one path, and these rows fix which one is chosen: the last with a
    // version in the file system, else the first that isn't virtual, else the first. In [A, B, C]
    // with 0, 7, 8 both B and C are in the file system, so C at index 2 wins.
    void fileByKey_data()
    {
        QTest::addColumn<QList<unsigned int>>("flags");
        QTest::addColumn<QList<unsigned int>>("inFS");
        QTest::addColumn<int>("expected");
        const unsigned int plain = 4;
        // The bit 32 is what makes a file virtual in these rows; the other bit is the same for
        // all.
        const unsigned int virt = 4 | 32;
        QTest::newRow("[A, B, C]: the last in the file system")
            << QList<unsigned int>{plain, plain, plain} << QList<unsigned int>{0, 7, 8} << 2;
        QTest::newRow("[virtual A, B]: the first not virtual")
            << QList<unsigned int>{virt, plain} << QList<unsigned int>{0, 0} << 1;
        QTest::newRow("[virtual A]: the first") << QList<unsigned int>{virt} << QList<unsigned int>{0} << 0;
        // Being in the file system counts for more than being virtual, so B wins although A is an
        // ordinary file.
        QTest::newRow("[A, virtual B in the file system]")
            << QList<unsigned int>{plain, virt} << QList<unsigned int>{0, 5} << 1;
    }

    void fileByKey()
    {
        QFETCH(QList<unsigned int>, flags);
        QFETCH(QList<unsigned int>, inFS);
        QFETCH(int, expected);
        QList<unsigned int> ids;
        // The files have the same Space, path and name, so the GlobalID that file() would make up
        // would be the same for all. Each gets its own: g0, g1 and so on.
        for (int i = 0; i < flags.size(); ++i)
            ids << file("/a/", "x", {{"Flags", flags.at(i)}, {"CurrentVersionIDInFS", inFS.at(i)},
                                       {"GlobalID", QByteArray("g") + QByteArray::number(i)}});
        const CDBFile chosen = m_Cache->getFile(CSpacePathKey(m_Space, CPath("/a/x"), false));
        QCOMPARE(chosen.getID(), ids.at(expected));
        // All files at the path are cached, not just the chosen one.
        for (unsigned int id : ids)
            QVERIFY(m_Cache->isFileCached(id));
        // The trash state is part of the key. None of the files is trashed, so the same path with
        // true finds nothing.
        QVERIFY(m_Cache->getFile(CSpacePathKey(m_Space, CPath("/a/x"), true)) == CDBFile::s_Empty);
    }

    // The expected order b, C shows that sorting ignores case, as plain byte order would put the
    // capital C first. The trashed file is left out because the key asks for files that aren't in
    // the trash.
    void dirContent()
    {
        m_Db->addFolder(m_Space, "/", "a");
        const unsigned int b = file("/a/", "b");
        const unsigned int c = file("/a/", "C");
        file("/a/", "trashed", {{"Flags", 6u}, {"TrasherID", 1u}, {"TrashTime", 5.0}});
        bool ok = false;
        QCOMPARE(itemCacheIDs(m_Cache->getDirContent(CSpacePathKey(m_Space, CPath("/a"), false), &ok)),
            (QList<unsigned int>{b, c}));
        QVERIFY(ok);
        // Listing a folder also caches the files it found, so single lookups afterwards need no
        // query.
        QVERIFY(m_Cache->isFileCached(b));
        CLogCapture log;
        // A default key has neither Space nor path. It is reported as a failed condition and
        // answered with an empty list.
        QVERIFY(m_Cache->getDirContent(CSpacePathKey(), &ok).isEmpty());
        QCOMPARE(log.assertConditions(), QStringList{"key.m_SpaceID && !key.m_Path.isEmpty()"});
    }

    // Versions found in the cache come first, in the order of the request, followed by those that
    // had to be loaded.
    void versionsByIdList()
    {
        const unsigned int f = file("/", "x");
        QList<unsigned int> v;
        for (unsigned int n = 1; n <= 4; ++n)
            v << m_Db->addVersion(m_Space, f, n);
        // Cached in the opposite order to the request. The result still begins with version 0 and
        // then 2, so the request decides and not the time of caching.
        m_Cache->getVersion(v.at(2), true);
        m_Cache->getVersion(v.at(0), true);
        bool ok = false;
        const QList<CDBVersion> versions = m_Cache->getVersionsByIdList({v.at(0), v.at(1), v.at(2), v.at(3)}, &ok);
        QVERIFY(ok);
        const QList<unsigned int> ids = itemCacheVersionIDs(versions);
        QCOMPARE(ids.mid(0, 2), (QList<unsigned int>{v.at(0), v.at(2)}));
        // The order of the loaded part isn't promised, so it is sorted before comparing.
        QList<unsigned int> loaded = ids.mid(2);
        std::sort(loaded.begin(), loaded.end());
        QCOMPARE(loaded, (QList<unsigned int>{v.at(1), v.at(3)}));
        CDBStatementRecorder recorder;
        // Version 3 was loaded by the list call above and must have been cached by it, so this
        // call runs no statement.
        QCOMPARE(m_Cache->getVersionsByIdList({v.at(3)}).size(), 1);
        QCOMPARE(recorder.count(), 0);
    }

    // The version in the file system comes first, then the current version, then the newest one.
    // The setters below change only the local record, and the cache decides by the record it is
    // given.
    void recentVersion()
    {
        const unsigned int f = file("/", "x");
        const unsigned int v1 = m_Db->addVersion(m_Space, f, 1);
        const unsigned int v2 = m_Db->addVersion(m_Space, f, 2);
        bool ok = false;
        CDBFile record = CDBFile::getEntryByID(f, &ok);
        // Neither current nor in the file system: the newest one.
        QCOMPARE(m_Cache->getRecentVersion(record, true).getID(), v2);
        // The newest version can't be known without a query, so with loading off the answer is
        // empty even though v2 was loaded a moment ago.
        QVERIFY(m_Cache->getRecentVersion(record, false) == CDBVersion::s_Empty);
        record.setCurrentVersionID(v1);
        QCOMPARE(m_Cache->getRecentVersion(record, true).getID(), v1);
        record.setCurrentVersionIDInFS(v2);
        // The current version is still v1, but the one in the file system wins. It is found
        // without loading because the first call has cached v2.
        QCOMPARE(m_Cache->getRecentVersion(record, false).getID(), v2);
        CLogCapture log;
        // A folder has no versions, so asking for one is reported as a failed condition and
        // answered with the empty record.
        const CDBFile folder = CDBFile::getEntryByID(m_Db->addFolder(m_Space, "/", "d"), &ok);
        QVERIFY(m_Cache->getRecentVersion(folder, true) == CDBVersion::s_Empty);
        QCOMPARE(log.assertConditions(), QStringList{"false"});
    }

    // Long ID lists are split so that a statement holds at most 500 IDs: 1200 files give 500, 500
    // and 200. The result is still one list with all of them.
    void filesByIDListInSlices()
    {
        const QList<unsigned int> ids = files(1200);
        CDBStatementRecorder recorder;
        bool ok = false;
        QCOMPARE(m_Cache->getFilesByIDList(ids, COptional<bool>(), &ok).size(), 1200);
        QVERIFY(ok);
        const QStringList selects = recorder.statementsStartingWith(QStringLiteral("SELECT"));
        QCOMPARE(selects.size(), 3);
        QList<int> sizes;
        // Counts the IDs in the statement text: it takes what stands between IN ( and the next
        // bracket and splits it at the commas. A change to how the list is written breaks this
        // count.
        for (const QString &statement : selects)
            sizes << statement.section(QStringLiteral("IN ("), 1, 1).section(')', 0, 0).split(", ").size();
        QCOMPARE(sizes, (QList<int>{500, 500, 200}));
        recorder.clear();
        // The filter is applied to cached records too. For these files false keeps all ten and
        // true keeps none, in both cases without a statement.
        QCOMPARE(m_Cache->getFilesByIDList(ids.mid(0, 10), false, &ok).size(), 10);
        QVERIFY(m_Cache->getFilesByIDList(ids.mid(0, 10), true, &ok).isEmpty());
        QCOMPARE(recorder.count(), 0);
    }

    // Of the given IDs only files directly in the folder are returned. The file in /a/b/ lies
    // deeper and is dropped.
    void filesInPath()
    {
        const unsigned int inA = file("/a/", "x");
        const unsigned int deeper = file("/a/b/", "y");
        const CSpacePathKey key(m_Space, CPath("/a"), false);
        bool ok = false;
        QCOMPARE(itemCacheIDs(m_Cache->getFilesInPath({inA, deeper}, key, &ok)), QList<unsigned int>{inA});
        QVERIFY(ok);
        // Caches the deeper file explicitly, so the second call has both records in memory and can
        // decide without a query.
        m_Cache->getFile(deeper, true);
        CDBStatementRecorder recorder;
        QCOMPARE(itemCacheIDs(m_Cache->getFilesInPath({inA, deeper}, key, &ok)), QList<unsigned int>{inA});
        QCOMPARE(recorder.count(), 0);
    }

    // The first file and its version are loaded while the application still runs. The second file
    // is left uncached on purpose, so it can show that a miss is no longer loaded.
    void stoppingAnswersEmpty()
    {
        const unsigned int f = file("/", "x");
        const unsigned int v = m_Db->addVersion(m_Space, f, 1);
        QVERIFY(m_Cache->getFile(f, true).isValid(true));
        QVERIFY(m_Cache->getVersion(v, true).isValid(true));
        const unsigned int g = file("/", "y");
        // Must come after all rows are written and the records are cached, since the state changes
        // for everything that follows.
        CItemCacheStopping stopping;
        CDBStatementRecorder recorder;
        // Cached single records still answer; nothing queries.
        QCOMPARE(m_Cache->getFile(f, true).getID(), f);
        QVERIFY(m_Cache->getFile(g, true) == CDBFile::s_Empty);
        QVERIFY(m_Cache->getFiles(CSpacePathKey(m_Space, CPath("/x"), false)).isEmpty());
        QVERIFY(m_Cache->getDirContent(CSpacePathKey(m_Space, CPath("/"), false)).isEmpty());
        QVERIFY(m_Cache->getVersions(f, CDBVersionFlag::AllVersions).isEmpty());
        // The list lookups answer empty even for cached records.
        QVERIFY(m_Cache->getFilesByIDList({f}, COptional<bool>()).isEmpty());
        QVERIFY(m_Cache->getFilesInPath({f}, CSpacePathKey(m_Space, CPath("/"), false)).isEmpty());
        QVERIFY(m_Cache->getVersionsByIdList({v}).isEmpty());
        QVERIFY(m_Cache->getRecentVersion(m_Cache->getFile(f, false), true) == CDBVersion::s_Empty);
        QVERIFY(m_Cache->getInbox(CSpacePathKey(m_Space, CPath("/in"), false), true) == CDBInbox::s_Empty);
        // One count covers all calls above: none of them may reach the database while the
        // application stops.
        QCOMPARE(recorder.count(), 0);
    }

    // One inbox lookup loads all inboxes of the Space. Three exist, but /missing/ has no folder
    // row, so it is reported and skipped, and two end up in the cache.
    void inboxes()
    {
        m_Db->addFolder(m_Space, "/", "in");
        m_Db->addFolder(m_Space, "/", "drop");
        const unsigned int first = m_Db->addInbox(m_Space, 1, "/in/");
        m_Db->addInbox(m_Space, 1, "/drop/");
        m_Db->addInbox(m_Space, 1, "/missing/");
        CLogCapture log;
        const CSpacePathKey key(m_Space, CPath("/in"), false);
        const CDBInbox inbox = m_Cache->getInbox(key, true);
        QCOMPARE(inbox.getID(), first);
        // The inbox in /drop was never asked for. It is here because the lookup for /in brought it
        // along.
        QVERIFY(m_Cache->isInboxCached(CSpacePathKey(m_Space, CPath("/drop"), false)));
        QCOMPARE(m_Cache->totalCost(CGuiItemCache::InboxCache), 2);
        QCOMPARE(log.assertConditions(), QStringList{"inbox.getSpaceID() == inboxDir.getSpaceID()"});

        QVERIFY(m_Cache->getInbox(CSpacePathKey(m_Space, CPath("/missing"), false), true) == CDBInbox::s_Empty);
        CDBStatementRecorder recorder;
        // The failed lookup for /missing must not have pushed out the inbox that was cached
        // before.
        QCOMPARE(m_Cache->getInbox(key, false).getID(), first);
        QCOMPARE(recorder.count(), 0);

        // Dropped with the empty folder record: both trash states go.
        m_Cache->invalidateInbox(inbox, CDBFile());
        // The inbox must be gone from memory, and the lookup after this has loading off, so it
        // can't come back from the database.
        QVERIFY(!m_Cache->isInboxCached(key));
        QVERIFY(m_Cache->getInbox(key, false) == CDBInbox::s_Empty);
    }

    // Inboxes are filed under a key with the trash state of their folder. If a folder changes its
    // state in between, the inbox may sit under the other key, so dropping it with an unknown
    // folder has to clear both.
    void inboxDroppedUnderBothKeys()
    {
        const unsigned int folderID = m_Db->addFolder(m_Space, "/", "in");
        m_Db->addInbox(m_Space, 1, "/in/");
        const CSpacePathKey live(m_Space, CPath("/in"), false);
        const CSpacePathKey trashed(m_Space, CPath("/in"), true);
        const CDBInbox inbox = m_Cache->getInbox(live, true);
        QVERIFY(inbox.isValid(true));
        // A cached folder record that says trashed files the inbox under the
        // trashed key (reported, but stored).
        CDBFile folder = m_Cache->getFile(folderID, false);
        // Changes only a copy of the record, which the next line puts into the cache. The database
        // row still says that the folder isn't trashed.
        folder.setFlag(CDBFileFlag::Trashed, true);
        m_Cache->maybeStoreFile(folder);
        // Removes the inbox under the live key, so that the next lookup has to load it again and
        // meets the changed folder record.
        m_Cache->invalidateInbox(live);
        CLogCapture log;
        m_Cache->getInbox(live, true);
        QCOMPARE(log.assertConditions(), QStringList{"!inboxDir.isTrashed()"});
        QVERIFY(m_Cache->isInboxCached(trashed));
        m_Cache->maybeStoreInbox(inbox, m_Cache->getFile(folderID, false));
        // The empty folder record says nothing about the trash state. Both keys are cleared, and
        // the total of 0 shows that no entry is left under either.
        m_Cache->invalidateInbox(inbox, CDBFile());
        QVERIFY(!m_Cache->isInboxCached(trashed));
        QVERIFY(!m_Cache->isInboxCached(live));
        QCOMPARE(m_Cache->totalCost(CGuiItemCache::InboxCache), 0);
    }

    // Both Spaces use the same inbox path, so only the Space in the key keeps the two apart. The
    // packages get different IDs, pm and pt, because a package is looked up by its ID without a
    // Space.
    void invalidateSpaceKeepsOthers()
    {
        const unsigned int other = m_Db->addSpace();
        const unsigned int mine = file("/", "x");
        const unsigned int theirs = file("/", "y", {}, other);
        const unsigned int myVersion = m_Db->addVersion(m_Space, mine, 1, {{"ResourceID", QByteArray("pm")}});
        const unsigned int theirVersion = m_Db->addVersion(other, theirs, 1, {{"ResourceID", QByteArray("pt")}});
        m_Db->addFolder(m_Space, "/", "in");
        m_Db->addFolder(other, "/", "in");
        m_Db->addInbox(m_Space, 1, "/in/");
        m_Db->addInbox(other, 1, "/in/");
        m_Cache->getFile(mine, true);
        m_Cache->getFile(theirs, true);
        m_Cache->getVersion(myVersion, true);
        m_Cache->getVersion(theirVersion, true);
        m_Cache->getVersionsInPackage("pm", true);
        m_Cache->getVersionsInPackage("pt", true);
        QVERIFY(m_Cache->getInbox(CSpacePathKey(m_Space, CPath("/in"), false), true).isValid(true));
        QVERIFY(m_Cache->getInbox(CSpacePathKey(other, CPath("/in"), false), true).isValid(true));

        // Must remove the Space's records from all four caches: files, versions, packages and
        // inboxes. The records of the other Space stay.
        m_Cache->invalidateSpace(m_Space);
        QVERIFY(!m_Cache->isFileCached(mine));
        QVERIFY(m_Cache->isFileCached(theirs));
        QVERIFY(!m_Cache->isVersionCached(myVersion));
        QVERIFY(m_Cache->isVersionCached(theirVersion));
        QVERIFY(!m_Cache->isPackageCached("pm"));
        QVERIFY(m_Cache->isPackageCached("pt"));
        QVERIFY(!m_Cache->isInboxCached(CSpacePathKey(m_Space, CPath("/in"), false)));
        QVERIFY(m_Cache->isInboxCached(CSpacePathKey(other, CPath("/in"), false)));
    }

    // The factor applies to what is held and not to the limit: 800 files times 0.5 leaves 400 and
    // lowers the limit to 400. A factor of 0 empties the cache but leaves the limit at 1000, and
    // from 1 upwards nothing changes.
    void squeeze_data()
    {
        QTest::addColumn<float>("factor");
        QTest::addColumn<int>("maxCost");
        QTest::addColumn<int>("left");
        QTest::newRow("0.5") << 0.5f << 400 << 400;
        QTest::newRow("0") << 0.0f << 1000 << 0;
        QTest::newRow("1") << 1.0f << 1000 << 800;
        QTest::newRow("2") << 2.0f << 1000 << 800;
    }

    void squeeze()
    {
        QFETCH(float, factor);
        QFETCH(int, maxCost);
        QFETCH(int, left);
        const QList<unsigned int> ids = files(800);
        // Loads the files in list order, so the first ones are the least recently used when the
        // cache is squeezed.
        QCOMPARE(m_Cache->getFilesByIDList(ids, COptional<bool>()).size(), 800);
        const unsigned int f = ids.first();
        const unsigned int v = m_Db->addVersion(m_Space, f, 1);
        m_Cache->getVersion(v, true);
        m_Cache->squeeze(factor);
        QCOMPARE(m_Cache->maxCost(CGuiItemCache::FileCache), maxCost);
        QCOMPARE(m_Cache->totalCost(CGuiItemCache::FileCache), left);
        // True only for the row with 0.5. The files at 399 and 400 lie on either side of the cut.
        if (left == 400) {
            // The 400 least recently used went.
            QVERIFY(!m_Cache->isFileCached(ids.at(399)));
            QVERIFY(m_Cache->isFileCached(ids.at(400)));
        }
        // One version: half of it rounds down to none.
        QCOMPARE(m_Cache->totalCost(CGuiItemCache::VersionCache), factor >= 1 ? 1 : 0);
    }

    // One thread asks for uncached inboxes while another updates inboxes
    // under the database lock: both must finish.
    void inboxLockOrder()
    {
        // The inbox and its folder are read directly from the database, so the cache is still
        // empty when the threads start.
        m_Db->addFolder(m_Space, "/", "in");
        m_Db->addInbox(m_Space, 1, "/in/");
        bool ok = false;
        const CDBInbox inbox = CDBInbox::getEntriesBySpaceID(m_Space, CDBInboxFlag::InboxesNotDeleted, &ok).value(0);
        const CDBFile folder = CDBFile::getEntries(m_Space, "/", "in", CDBFileFlag::AllEntries, &ok).value(0);
        QVERIFY(inbox.isValid(true));
        QVERIFY(folder.isValid(true));
        const CSpacePathKey key(m_Space, CPath("/in"), false);
        // A plain pointer for the lambdas; m_Cache keeps ownership and stays alive until
        // cleanup().
        CGuiItemCache *cache = m_Cache.data();
        QAtomicInt found(0);
        QScopedPointer<QThread> reader(QThread::create([&] {
            for (int i = 0; i < 300; ++i) {
                // Dropped before each lookup so that getInbox() has to query. A cached answer
                // wouldn't need the database, and the two threads would hardly meet.
                cache->invalidateInbox(key);
                if (cache->getInbox(key, true).isValid(true))
                    found.fetchAndAddRelaxed(1);
            }
            // Each thread gives back its own database connection before it ends.
            CDBConnection::release();
        }));
        QScopedPointer<QThread> writer(QThread::create([&] {
            for (int i = 0; i < 300; ++i) {
                // The writer takes the database lock first and then enters the cache. If the
                // reader queried the database while holding a lock of the cache, each thread could
                // wait for the other forever.
                CDBConnection::lockDatabase();
                cache->maybeStoreInbox(inbox, folder);
                cache->invalidateInbox(inbox, folder);
                CDBConnection::unlockDatabase();
            }
            CDBConnection::release();
        }));
        reader->start();
        writer->start();
        // The wait is limited to a minute for each thread, so a deadlock shows up as a failed test
        // and not as a run that hangs.
        const bool readerDone = reader->wait(60000);
        const bool writerDone = writer->wait(60000);
        if (!readerDone || !writerDone) {
            // Deleting a running thread would end the whole run.
            reader.take();
            writer.take();
        }
        QVERIFY(readerDone);
        QVERIFY(writerDone);
        // Shows that the reader got a valid inbox at least once. Without this the test would also
        // pass if each lookup came back empty.
        QVERIFY(found.loadAcquire() > 0);
    }
};

// The moc file follows because the test class with Q_OBJECT is declared in this source file.
KM_TEST_MAIN(TestItemCache)
#include "tst_itemcache.moc"
