/*
 * Checks what CGuiItemCache answers when asked for file listings and package contents, against a
 * database that is set up anew for each test. A test adds rows through the fixture, calls the
 * cache and compares names or IDs with the expected ones. A statement recorder shows whether an
 * answer needed SQL, and a log capture shows which condition refused a call. Tests that change
 * application-wide state put it back before their first check, because a failing check leaves the
 * function at once.
 */
#include <QtTest>

#include "core/GuiItemCache.h"
#include "core/Task.h"
#include "db/DBConnection.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

// A transfer manager whose answer the test sets.
class CItemListingTransfers : public CTransferManager
{
public:
    bool delayed = false;
    int asked = 0;
    // Says yes just when delayed is set and the caller's types include DB_TRANSFEROUT_BLOB, so a
    // listing that asks about other types gets no. The Space IDs play no part.
    bool hasDelayedBlobsInTransferOut(
        const QList<unsigned int> &spaceIDs, const QSet<CTransferTypes::Type> &types) override
    {
        Q_UNUSED(spaceIDs)
        ++asked;
        return delayed && types.contains(CTransferTypes::DB_TRANSFEROUT_BLOB);
    }
};

// Keeps the order and the duplicates of the listing, so a comparison with the result checks both.
QStringList itemListingNames(const QList<CDBFile> &files)
{
    QStringList names;
    for (const CDBFile &file : files)
        names << file.getName();
    return names;
}

QString itemListingFlags(CDBFileFlag::Filter filter)
{
    return CDBFileFlag().getFlagFilter(filter, true);
}

} // namespace

class TestItemCacheListing : public QObject
{
    Q_OBJECT

private:
    // Declared before the cache, so implicit destruction in reverse order also drops the cache
    // first, as cleanup() does.
    QScopedPointer<CDBFixture> m_Db;
    QScopedPointer<CGuiItemCache> m_Cache;
    unsigned int m_Space = 0;

    unsigned int file(const QString &path, const QString &name, QVariantMap columns = {})
    {
        // The default joins Space ID, path and name, so equal names in different folders stay
        // distinct: in Space 1, "/a/" and "one" give "1/a/one".
        if (!columns.contains("GlobalID"))
            columns.insert("GlobalID", (QString::number(m_Space) + path + name).toUtf8());
        return m_Db->addFile(m_Space, path, name, columns);
    }

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        m_Cache.reset(new CGuiItemCache);
        m_Space = m_Db->addSpace();
    }

    void cleanup()
    {
        m_Cache.reset();
        m_Db.reset();
    }

    // The call number picks the case in refusals(), and the condition is the exact text of the
    // assertion that must fail. Rows and switch have to be changed together.
    void refusals_data()
    {
        QTest::addColumn<int>("call");
        QTest::addColumn<QString>("condition");
        QTest::newRow("all entries, no Space") << 0 << "!spaceIDs.isEmpty()";
        QTest::newRow("all entries, no path") << 1 << "!path.isEmpty()";
        QTest::newRow("all entries, no flags") << 2 << "!fileFlagCombinationList.isEmpty()";
        QTest::newRow("unconfirmed, no Space") << 3 << "!spaceIDs.isEmpty()";
        QTest::newRow("unconfirmed, no flags") << 4 << "!fileFlagCombinationList.isEmpty()";
        QTest::newRow("soft locks, no global ID") << 5 << "!fileGlobalIDs.isEmpty()";
        QTest::newRow("soft locks, no path") << 6 << "!path.isEmpty()";
        QTest::newRow("soft locks, no flags") << 7 << "!fileFlagCombinationList.isEmpty()";
        QTest::newRow("not current, no Space") << 8 << "!spaceIDs.isEmpty()";
        QTest::newRow("not current, no path") << 9 << "!path.isEmpty()";
        QTest::newRow("key form, invalid key") << 10 << "key.m_SpaceID && !key.m_Path.isEmpty()";
        QTest::newRow("key form, no flags") << 11 << "!fileFlagCombinationList.isEmpty()";
    }

    // Every call spoils one argument and leaves the others valid, so exactly one condition may be
    // logged. The refusal has to come before any SQL is run.
    void refusals()
    {
        QFETCH(int, call);
        QFETCH(QString, condition);
        const QString flags = itemListingFlags(CDBFileFlag::VisibleEntries);
        const QList<unsigned int> space{m_Space};
        CDBStatementRecorder recorder;
        CLogCapture log;
        QList<CDBFile> result;
        switch (call) {
        case 0: result = m_Cache->listAllEntries({}, "/", "", flags, CDBFile::FC_None, true, false); break;
        case 1: result = m_Cache->listAllEntries(space, "", "", flags, CDBFile::FC_None, true, false); break;
        case 2: result = m_Cache->listAllEntries(space, "/", "", "", CDBFile::FC_None, true, false); break;
        case 3: result = m_Cache->listFilesWithUnconfirmedVersionsOrDelayedUploads({}, "/", "", flags, true, false); break;
        case 4: result = m_Cache->listFilesWithUnconfirmedVersionsOrDelayedUploads(space, "/", "", "", true, false); break;
        case 5: result = m_Cache->listSoftLockedFiles("/", "", flags, {}, true, false); break;
        case 6: result = m_Cache->listSoftLockedFiles("", "", flags, {"g"}, true, false); break;
        case 7: result = m_Cache->listSoftLockedFiles("/", "", "", {"g"}, true, false); break;
        case 8: result = m_Cache->listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions({}, "/", "", true, false); break;
        case 9: result = m_Cache->listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions(space, "", "", true, false); break;
        case 10: result = m_Cache->listAllEntries(CSpacePathKey(), "", flags, CDBFile::FC_None, true, false); break;
        default:
            result = m_Cache->listAllEntries(CSpacePathKey(m_Space, CPath("/"), false), "", "", CDBFile::FC_None, true, false);
            break;
        }
        QVERIFY(result.isEmpty());
        QCOMPARE(recorder.count(), 0);
        QCOMPARE(log.assertConditions(), QStringList{condition});
    }

    // The row x would match the first listing, so its empty answer comes from the stopping state
    // and not from a lack of data.
    void stoppingAnswersEmpty()
    {
        file("/", "x");
        const QString flags = itemListingFlags(CDBFileFlag::VisibleEntries);
        // The state is static and would reach later tests, so it is set back before the first
        // QVERIFY can return.
        CTask::setApplicationState(CTask::AppStateStopping);
        CDBStatementRecorder recorder;
        // The chain ends at the first listing that returns rows. No file has the GlobalID "g", so
        // for the soft lock call the statement count is what tells.
        const bool allEmpty = m_Cache->listAllEntries({m_Space}, "/", "", flags, CDBFile::FC_None, true, false).isEmpty()
            && m_Cache->listFilesWithUnconfirmedVersionsOrDelayedUploads({m_Space}, "/", "", flags, true, false).isEmpty()
            && m_Cache->listSoftLockedFiles("/", "", flags, {"g"}, true, false).isEmpty()
            && m_Cache->listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions({m_Space}, "/", "", true, false).isEmpty();
        const int statements = recorder.count();
        CTask::setApplicationState(CTask::AppStateRunning);
        QVERIFY(allEmpty);
        QCOMPARE(statements, 0);
    }

    // For "/a" the plain listing gives one, and the recursive listing gives one and two. The
    // folder entry a and the file top lie in "/" and stay out of both. The path is passed without
    // the closing slash that the rows have.
    void allEntries()
    {
        m_Db->addFolder(m_Space, "/", "a");
        file("/a/", "one");
        file("/a/b/", "two");
        file("/", "top");
        const QString flags = itemListingFlags(CDBFileFlag::VisibleEntriesNotTrashed);
        QCOMPARE(itemListingNames(m_Cache->listAllEntries({m_Space}, "/a", "", flags, CDBFile::FC_None, false, false)),
            QStringList{"one"});
        const QList<CDBFile> all = m_Cache->listAllEntries(
            CSpacePathKey(m_Space, CPath("/a"), false), "", flags, CDBFile::FC_None, true, false);
        QCOMPARE(itemListingNames(all), (QStringList{"one", "two"}));
        for (const CDBFile &entry : all)
            QVERIFY(m_Cache->isFileCached(entry.getID()));
    }

    // In SQL LIKE an underscore matches any one character, so an unescaped a_b would also find
    // axb. The match ignores case, which is why a_b finds A_B.
    void underscoreIsNoWildcard_data()
    {
        QTest::addColumn<bool>("exactName");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("anywhere") << false << QStringList{"A_B", "xa_by"};
        QTest::newRow("whole name") << true << QStringList{"A_B"};
    }

    void underscoreIsNoWildcard()
    {
        QFETCH(bool, exactName);
        QFETCH(QStringList, expected);
        for (const char *name : {"A_B", "xa_by", "axb", "ab", "a__b"})
            file("/", name);
        QStringList names = itemListingNames(m_Cache->listAllEntries({m_Space}, "/", "a_b",
            itemListingFlags(CDBFileFlag::VisibleEntries), CDBFile::FC_None, false, exactName));
        names.sort();
        QCOMPARE(names, expected);
    }

    // Without a delayed upload x comes twice, once for each of its two versions added with 0, and
    // held, added with 1, stays out. With a delayed upload held is listed too and x comes once.
    void unconfirmedAsTheTransferManagerSays_data()
    {
        QTest::addColumn<bool>("delayed");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("no delayed upload") << false << QStringList{"x", "x"};
        QTest::newRow("a delayed upload") << true << QStringList{"held", "x"};
    }

    void unconfirmedAsTheTransferManagerSays()
    {
        QFETCH(bool, delayed);
        QFETCH(QStringList, expected);
        const unsigned int x = file("/", "x");
        const unsigned int held = file("/", "held");
        m_Db->addVersion(m_Space, x, 0);
        m_Db->addVersion(m_Space, x, 0);
        m_Db->addVersion(m_Space, held, 1, {{"ResourceID", QByteArray("r")}});
        // The GlobalID equals the ResourceID of held's version, which ties the outgoing transfer
        // to that file.
        CDBFixture::insertRow("tbl_transferout", {{"SpaceID", m_Space}, {"Type", 1}, {"Flags", 1u},
                                                     {"GlobalID", QByteArray("r")}, {"BlobMD5", QByteArray("m")}});
        CItemListingTransfers transfers;
        transfers.delayed = delayed;
        // The instance now points to a local object, so the previous one has to be put back before
        // any check can leave the function.
        CTransferManager *previous = CTransferManager::setInstanceForTesting(&transfers);
        const QList<CDBFile> files = m_Cache->listFilesWithUnconfirmedVersionsOrDelayedUploads(
            {m_Space}, "/", "", itemListingFlags(CDBFileFlag::VisibleEntries), false, false);
        CTransferManager::setInstanceForTesting(previous);
        QCOMPARE(transfers.asked, 1);
        QCOMPARE(itemListingNames(files), expected);
    }

    // A long list of global IDs is split over several SELECTs, whose rows are joined into one
    // answer.
    void softLockedInSlices()
    {
        QList<QByteArray> globalIDs;
        CDBConnection *db = CDBConnection::aquire();
        db->beginTransaction();
        for (int i = 0; i < 450; ++i) {
            globalIDs << QByteArray("lock-") + QByteArray::number(i);
            file("/", QStringLiteral("f%1").arg(i), {{"GlobalID", globalIDs.last()}});
        }
        db->commitTransaction();
        const QString flags = itemListingFlags(CDBFileFlag::VisibleEntries);
        CDBStatementRecorder recorder;
        const QList<CDBFile> files = m_Cache->listSoftLockedFiles(
            CSpacePathKey(m_Space, CPath("/"), false), "", flags, globalIDs, false, false);
        QCOMPARE(files.size(), 450);
        const QStringList selects = recorder.statementsStartingWith("SELECT");
        QList<int> sizes;
        // Each global ID stands in the statement as a blob literal, so counting x' gives the IDs
        // per SELECT: 450 are split into 200, 200 and 50.
        for (const QString &statement : selects)
            sizes << statement.count(QStringLiteral("x'"));
        QCOMPARE(sizes, (QList<int>{200, 200, 50}));

        // An invalid row in the second slice (trashed without a trasher)
        // spoils the whole answer.
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_file SET Flags = 6, TrashTime = 5 WHERE GlobalID = x'%1'")
                            .arg(QString::fromLatin1(QByteArray("lock-300").toHex()))));
        QCOMPARE(CDBFixture::count("tbl_file", "Flags = 6"), 1);
        CLogCapture log;
        // The good rows of the first slice are dropped too, so the caller gets the full answer or
        // none.
        QVERIFY(m_Cache->listSoftLockedFiles("/", "", flags, globalIDs, false, false).isEmpty());
        QVERIFY(log.assertConditions().contains("ok"));
    }

    // The second argument says whether a package that is not cached may be loaded: with false the
    // answer is empty, with true the versions come back sorted by ID.
    void versionsInPackage()
    {
        const unsigned int f = file("/", "x");
        m_Db->addVersion(m_Space, f, 1, {{"ID", 7u}, {"ResourceID", QByteArray("pkg")}});
        m_Db->addVersion(m_Space, f, 2, {{"ID", 3u}, {"ResourceID", QByteArray("pkg")}});
        QVERIFY(m_Cache->getVersionsInPackage("pkg", false).isEmpty());
        QCOMPARE(m_Cache->getVersionsInPackage("pkg", true), (QVector<unsigned int>{3, 7}));
        // Started after the first load, so a count of zero proves that the repeated call is
        // answered from the cache.
        CDBStatementRecorder recorder;
        QCOMPARE(m_Cache->getVersionsInPackage("pkg", true), (QVector<unsigned int>{3, 7}));
        QCOMPARE(recorder.count(), 0);
        // An empty package is not remembered.
        QVERIFY(m_Cache->getVersionsInPackage("none", true).isEmpty());
        QVERIFY(!m_Cache->isPackageCached("none"));
        m_Cache->invalidatePackageContentCache();
        QVERIFY(!m_Cache->isPackageCached("pkg"));
    }

    // A package is single when exactly one version has its ResourceID: one has one, two has two
    // and zero has none.
    void singlePackages()
    {
        const unsigned int f = file("/", "x");
        m_Db->addVersion(m_Space, f, 1, {{"ResourceID", QByteArray("one")}});
        m_Db->addVersion(m_Space, f, 2, {{"ResourceID", QByteArray("two")}});
        m_Db->addVersion(m_Space, f, 3, {{"ResourceID", QByteArray("two")}});
        m_Db->addPackage(m_Space, "one", 4);
        m_Db->addPackage(m_Space, "two", 4);
        m_Db->addPackage(m_Space, "zero", 4);
        QCOMPARE(m_Cache->getResourceIDsForSinglePackages(m_Space), QSet<QByteArray>{"one"});
        // The call also caches the contents of a package that is not single, but not those of one
        // without versions.
        QVERIFY(m_Cache->isPackageCached("two"));
        QVERIFY(!m_Cache->isPackageCached("zero"));
    }

    // The files current and done have the same flags, but current also has a version set as its
    // current one, and this gets it listed. The file pinned has a version with Flags 256. Having
    // no version at all, done stays out.
    void notCurrentBothParts()
    {
        const unsigned int offline = 4u | 128u;
        const unsigned int current = file("/", "current", {{"Flags", offline}});
        const unsigned int pinned = file("/", "pinned");
        file("/", "done", {{"Flags", offline}});
        const unsigned int vc = m_Db->addVersion(m_Space, current, 1);
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_file SET CurrentVersionID = %1 WHERE ID = %2").arg(vc).arg(current)));
        m_Db->addVersion(m_Space, pinned, 1, {{"Flags", 256u}});
        QCOMPARE(itemListingNames(m_Cache->listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions(
                     CSpacePathKey(m_Space, CPath("/"), false), "", false, false)),
            (QStringList{"current", "pinned"}));
        QVERIFY(m_Cache->isFileCached(current));
        QVERIFY(m_Cache->isFileCached(pinned));
    }

    // A large listing must not push its own rows out of the cache: the first row has to be there
    // as well as the last.
    void largeListingKeepsItsRows()
    {
        CDBConnection *db = CDBConnection::aquire();
        db->beginTransaction();
        for (int i = 0; i < 10000; ++i)
            file("/", QStringLiteral("f%1").arg(i, 5, 10, QLatin1Char('0')));
        db->commitTransaction();
        const QList<CDBFile> files = m_Cache->listAllEntries(
            {m_Space}, "/", "", itemListingFlags(CDBFileFlag::VisibleEntries), CDBFile::FC_None, false, false);
        QCOMPARE(files.size(), 10000);
        // Each file weighs 1, so the total equals the number of rows.
        QCOMPARE(m_Cache->totalCost(CGuiItemCache::FileCache), 10000);
        for (const CDBFile &entry : files)
            QVERIFY(m_Cache->isFileCached(entry.getID()));
    }
};

KM_TEST_MAIN(TestItemCacheListing)
#include "tst_itemcachelisting.moc"
