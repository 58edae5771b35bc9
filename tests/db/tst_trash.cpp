/*
 * Checks the queries behind emptying the trash, data retention and freeing or restoring local file
 * contents, by their text, their bound values and the rows they return. Each test fills a fresh
 * fixture, while a fixed clock set in initTestCase() makes retention cutoffs repeatable for the
 * whole run. Some builders return only statement text, which trashRunBuilt() prepares, binds and
 * runs. The file-system sync setting can be set once per process, so its other value is tested by
 * starting the same program again with an environment variable that initTestCase() reads.
 */
#include <QtTest>

#include <QProcess>

#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

// Set in the child run that checks the statements of an agent that does not
// synchronise into the file system (the setting can be set once per process).
const char *const trashNoSyncVariable = "KM_TRASH_TEST_NO_FS_SYNC";

// 15 March 2030, noon UTC: the same local date in every time zone of the
// test machines.
const qint64 trashToday = QDateTime(QDate(2030, 3, 15), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch();

// Values are read by position from 0, so the list follows the order of the placeholders in the
// statement and can be compared with an expected list as a whole.
QVariantList trashBound(const CDBQuery &query)
{
    QVariantList values;
    const int n = query.boundValues().size();
    for (int i = 0; i < n; ++i)
        values << query.boundValue(i);
    return values;
}

// Reads from the query's current position to its last row, keeping the row order, so tests of
// ORDER BY can compare the result directly.
QStringList trashColumn(CDBQuery query, const QString &column)
{
    QStringList values;
    while (query.next())
        values << query.value(column).toString();
    return values;
}

// Runs a builder's text the way the offline-available task does.
QStringList trashRunBuilt(const QString &statement, unsigned int spaceID, const QString &column)
{
    // The space ID is the single value bound here, so a builder passed to this helper must have it
    // as its only placeholder. A failed run returns a marker text, which cannot be mistaken for an
    // empty result.
    CDBQuery query = CDBQuery::mkPrepared(statement);
    query.bindValue(0, QVariant(spaceID));
    if (!query.execute())
        return {QStringLiteral("<failed>")};
    return trashColumn(query, column);
}

// A clock that stands still at the given time, so cutoffs derived from today do not move with the
// day of the test run.
class CTrashClock : public CClock
{
public:
    explicit CTrashClock(qint64 msecs)
        : m_MSecs(msecs)
    {
    }
    qint64 currentMSecsSinceEpoch() const override { return m_MSecs; }

private:
    qint64 m_MSecs;
};

} // namespace

class TestTrash : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;
    // Being a member, the clock outlives its installation, which lasts from initTestCase() to
    // cleanupTestCase().
    CTrashClock m_Clock{trashToday};
    CClock *m_PreviousClock = nullptr;

    // The trash of the CanBeDeleted table: folder /t and in it one file per
    // case, each with one live version and, for "old", a deleted one that
    // no listing may show. Trash times 1000 (before the listing's time 5000)
    // except "late" (9000).
    unsigned int m_Space = 0;
    QDateTime m_Time = QDateTime::fromMSecsSinceEpoch(5000, Qt::UTC);

    void addTrashedFile(const QString &name, double trashTime, int year, int month,
        unsigned int extraFlags = 0)
    {
        // In these tests 1 marks a folder and 2 a trashed entry, so 4 | 2 is a trashed file. The
        // global ID repeats the name, which lets canBeDeleted() check FileGlobalID against Name
        // row by row.
        const unsigned int file = m_Db->addFile(m_Space, QStringLiteral("/t/"), name,
            {{"Flags", 4u | 2u | extraFlags}, {"TrashTime", trashTime}, {"DocumentYear", year},
                {"DocumentMonth", month}, {"GlobalID", name.toUtf8()}});
        // A failing QVERIFY in a helper leaves just the helper; the calling test carries on,
        // though it is already marked as failed.
        QVERIFY(file != 0);
        QVERIFY(m_Db->addVersion(m_Space, file, 1) != 0);
    }

    // The order of the addTrashedFile() calls matters: trashedVersionsPaging() expects the names
    // by rising file ID, which is the order of insertion.
    void buildTrash()
    {
        m_Space = m_Db->addSpace();
        QVERIFY(m_Db->addFolder(m_Space, QStringLiteral("/"), QStringLiteral("t"),
                    {{"Flags", 7u}, {"TrashTime", 1000.0}}) != 0);
        addTrashedFile(QStringLiteral("old"), 1000, 2027, 12);
        addTrashedFile(QStringLiteral("dec28"), 1000, 2028, 12); // 15 months old
        addTrashedFile(QStringLiteral("aug29"), 1000, 2029, 8);  // 7 months old
        addTrashedFile(QStringLiteral("sep29"), 1000, 2029, 9);  // 6 months old
        // The document is old enough for each retention period tested, so whenever this file is
        // kept, the delete blocker is the reason.
        addTrashedFile(QStringLiteral("blocked"), 1000, 2020, 1, CDBFileFlag::DeleteBlocker);
        // Trashed at 9000, after the listing's time of 5000. Its old document date leaves the
        // trash time as the one thing that can keep it.
        addTrashedFile(QStringLiteral("late"), 9000, 2020, 1);
        // Inserted directly so that the deleter and delete time can be set. If a listing showed
        // it, "old" would appear twice and canBeDeleted() would count 7 rows instead of 6.
        const unsigned int old = CDBFixture::insertRow(QStringLiteral("tbl_version"),
            {{"SpaceID", m_Space}, {"FileID", sqlScalar("SELECT ID FROM tbl_file WHERE Name = 'old'")},
                {"CreatorID", 1u}, {"CreateTime", 1000.0}, {"Flags", 1u}, {"DeleterID", 1u},
                {"DeleteTime", 2000.0}, {"VersionNo", 2u}, {"GlobalID", QByteArray("old-deleted")}});
        QVERIFY(old != 0);
        // Not trashed: never listed.
        const unsigned int live = m_Db->addFile(m_Space, QStringLiteral("/"), QStringLiteral("live"),
            {{"DocumentYear", 2000}, {"DocumentMonth", 1}});
        QVERIFY(m_Db->addVersion(m_Space, live, 1) != 0);
    }

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsSet(trashNoSyncVariable)) {
            // Has to happen here, before the first test, since the setting can be made once per
            // process and the statement builders depend on it.
            CKernel::sSettings()->setSyncToFileSystemSupported(false);
            // The parent process searches the child's output for this exact text, so both places
            // must change together.
            qInfo("file-system sync off");
        }
        m_PreviousClock = CClock::setInstanceForTesting(&m_Clock);
    }

    // Puts the former clock back before the test object, and m_Clock with it, is destroyed.
    void cleanupTestCase() { CClock::setInstanceForTesting(m_PreviousClock); }

    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
    }

    void cleanup() { m_Db.reset(); }

    void trashedDirsBindings_data()
    {
        // Exactly one of time and path may be given. The rows "both" and "neither" break that rule
        // and must be refused before a statement is run.
        QTest::addColumn<bool>("withTime");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("runs");
        QTest::newRow("time") << true << QString() << true;
        QTest::newRow("path") << false << QStringLiteral("/a") << true;
        QTest::newRow("both") << true << QStringLiteral("/a") << false;
        QTest::newRow("neither") << false << QString() << false;
    }

    void trashedDirsBindings()
    {
        QFETCH(bool, withTime);
        QFETCH(QString, path);
        QFETCH(bool, runs);
        const QDateTime ts = withTime ? m_Time : QDateTime();
        CDBAPI api;
        CDBStatementRecorder recorder;
        CLogCapture log;
        // Both listings are called before the checks, so a refused combination logs the same
        // assertion twice, once for each call.
        CDBQuery q = api.listTrashedDirs(3, ts, path);
        CDBQuery v = api.listExistingVersionsOfTrashedFiles(3, ts, path, 0, false, 0, 0);
        if (!runs) {
            QVERIFY(!q.isActive());
            QVERIFY(!v.isActive());
            QCOMPARE(recorder.count(), 0);
            QCOMPARE(log.assertConditions(),
                (QStringList{QStringLiteral("ts.isNull() != path.isEmpty()"), QStringLiteral("ts.isNull() != path.isEmpty()")}));
            return;
        }
        QVERIFY(q.isActive());
        QVERIFY(log.assertConditions().isEmpty());
        // The flag condition is spelled out as a list of values from getFlagFilter(), so the
        // expected text is built with that same function instead of a copied list.
        const QString base = QStringLiteral("SELECT f.* FROM tbl_file f WHERE f.SpaceID = ? AND f.Flags IN (%1)")
                                 .arg(CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleTrashedDirectories, true));
        if (withTime) {
            QCOMPARE(q.getStatement(),
                base + QStringLiteral(" AND f.TrashTime < ? ORDER BY f.Path DESC, f.Name DESC"));
            QCOMPARE(trashBound(q), (QVariantList{QVariant(3u), QVariant(5000.0)}));
        } else {
            QCOMPARE(q.getStatement(),
                base + QStringLiteral(" AND  f.Path GLOB ?  ORDER BY f.Path DESC, f.Name DESC"));
            QCOMPARE(trashBound(q), (QVariantList{QVariant(3u), QVariant(QStringLiteral("/a/*"))}));
        }
    }

    void trashedDirsDeepestFirst()
    {
        const unsigned int space = m_Db->addSpace();
        // 7 is 4 | 2 | 1, a trashed folder. The file below has 6, the same without the folder bit,
        // and must not be listed.
        const QVariantMap trashed{{"Flags", 7u}, {"TrashTime", 1000.0}};
        m_Db->addFolder(space, "/", "a", trashed);
        m_Db->addFolder(space, "/a/", "b", trashed);
        m_Db->addFolder(space, "/a/b/", "c", trashed);
        m_Db->addFolder(space, "/a/", "live");
        m_Db->addFile(space, "/a/", "file", {{"Flags", 6u}, {"TrashTime", 1000.0}});
        m_Db->addFolder(space, "/", "ab", trashed);
        CDBAPI api;
        // "c" has Path "/a/b/" and "b" has "/a/", so descending order puts the child first. "a"
        // and "ab" both lie in "/" and do not match the pattern.
        QCOMPARE(trashColumn(api.listTrashedDirs(space, QDateTime(), "/a"), "Name"),
            (QStringList{"c", "b"}));
        // Without a path the two top-level folders join in. They share Path "/", so the name
        // decides, and "ab" comes before "a" in descending order.
        QCOMPARE(trashColumn(api.listTrashedDirs(space, m_Time, QString()), "Name"),
            (QStringList{"c", "b", "ab", "a"}));
    }

    void canBeDeleted_data()
    {
        QTest::addColumn<bool>("byPath");
        QTest::addColumn<unsigned int>("period");
        QTest::addColumn<bool>("deleteGuard");
        QTest::addColumn<int>("retentionValue"); // -1: nothing bound for it
        QTest::addColumn<QStringList>("deletable");
        // Expected lists are in alphabetical order because canBeDeleted() sorts the names it
        // collects before comparing.
        const QStringList all{"aug29", "blocked", "dec28", "late", "old", "sep29"};
        // A month counts as (year - 1) * 12 + month, so March 2030 less six is 24345. August 2029
        // gives 24344 and is old enough; September 2029 gives 24345 and is kept, because the
        // comparison is a strict "less than".
        const int march2030Minus6 = 2029 * 12 + 3 - 6;
        for (bool guard : {false, true}) {
            const char *g = guard ? "guard" : "no guard";
            // With period 0 there is no retention condition, and the delete blocker does not hold
            // a file back either. Only "late" is missing, because 9000 is not before 5000.
            QTest::addRow("time, 0, %s", g) << false << 0u << guard << -1
                                            << QStringList{"aug29", "blocked", "dec28", "old", "sep29"};
            // A nonzero period keeps "blocked" in a listing by time, whatever the guard says. The
            // guard makes a difference just in the listings by path further down.
            QTest::addRow("time, 6, %s", g) << false << 6u << guard << march2030Minus6
                                            << QStringList{"aug29", "dec28", "old"};
            // Eighteen months count as two years: December 2028 is 15 months old.
            QTest::addRow("time, 18, %s", g) << false << 18u << guard << 2028 << QStringList{"old"};
            QTest::addRow("time, 24, %s", g) << false << 24u << guard << 2028 << QStringList{"old"};
        }
        // Periods in whole years compare the year alone: 2030 - 1 = 2029, so documents from 2028
        // and earlier may go, whatever their month.
        QTest::newRow("time, 12") << false << 12u << false << 2029 << QStringList{"dec28", "old"};
        // By path and without the guard the period is ignored: nothing is bound for it and the six
        // files are all deletable.
        for (unsigned int period : {0u, 6u, 18u, 24u})
            QTest::addRow("path, %u, no guard", period) << true << period << false << -1 << all;
        QTest::newRow("path, 0, guard") << true << 0u << true << -1 << all;
        // With the guard, a listing by path applies the retention period but neither the trash
        // time nor the delete blocker. "late" and "blocked" are therefore deletable and only
        // "sep29" is too recent.
        QTest::newRow("path, 6, guard") << true << 6u << true << march2030Minus6
                                        << QStringList{"aug29", "blocked", "dec28", "late", "old"};
        QTest::newRow("path, 18, guard") << true << 18u << true << 2028
                                         << QStringList{"blocked", "late", "old"};
        QTest::newRow("path, 24, guard") << true << 24u << true << 2028
                                         << QStringList{"blocked", "late", "old"};
    }

    void canBeDeleted()
    {
        QFETCH(bool, byPath);
        QFETCH(unsigned int, period);
        QFETCH(bool, deleteGuard);
        QFETCH(int, retentionValue);
        QFETCH(QStringList, deletable);
        buildTrash();
        CDBAPI api;
        CDBQuery q = byPath
            ? api.listExistingVersionsOfTrashedFiles(m_Space, QDateTime(), "/t", period, deleteGuard, 0, 0)
            : api.listExistingVersionsOfTrashedFiles(m_Space, m_Time, QString(), period, deleteGuard, 0, 0);
        QVERIFY(q.isActive());

        // The expected order is trash time, retention value, space ID, path pattern. Time and
        // retention come first because they decide the CanBeDeleted column, ahead of the
        // conditions that pick the rows; that is also why "late" is listed although it cannot be
        // deleted.
        QVariantList expectedBound;
        if (!byPath)
            expectedBound << QVariant(5000.0);
        if (retentionValue >= 0)
            expectedBound << QVariant(retentionValue);
        expectedBound << QVariant(m_Space);
        if (byPath)
            expectedBound << QVariant(QStringLiteral("/t/*"));
        QCOMPARE(trashBound(q), expectedBound);

        QStringList listed;
        QStringList canDelete;
        QList<unsigned int> fileIDs;
        while (q.next()) {
            const QString name = q.value("Name").toString();
            listed << name;
            fileIDs << q.value("FileID").toUInt();
            QCOMPARE(q.value("Path").toString(), QStringLiteral("/t/"));
            QCOMPARE(q.value("FileGlobalID").toByteArray(), name.toUtf8());
            if (q.value("CanBeDeleted").toInt() == 1)
                canDelete << name;
            else
                QCOMPARE(q.value("CanBeDeleted").toInt(), 0);
        }
        // One row per live version of a trashed file, by file ID.
        QCOMPARE(listed.size(), 6);
        QVERIFY(std::is_sorted(fileIDs.begin(), fileIDs.end()));
        canDelete.sort();
        QCOMPARE(canDelete, deletable);
    }

    void trashedVersionsPaging()
    {
        buildTrash();
        CDBAPI api;
        // Starting after file ID 0, the statement has no ORDER BY and no ID condition. Both are
        // expected once a later start is given, as the checks after the loop show.
        CDBQuery q = api.listExistingVersionsOfTrashedFiles(m_Space, m_Time, QString(), 0, false, 1, 0);
        QVERIFY(q.isActive());
        QVERIFY(!q.getStatement().contains(QStringLiteral("ORDER BY")));
        QVERIFY(q.getStatement().endsWith(QStringLiteral(" LIMIT ?")));

        QStringList names;
        unsigned int after = 0;
        // With pages of 4, the first call returns "old" to "sep29", the second "blocked" and
        // "late", and the third nothing, which ends the loop. The last file ID of a page is the
        // start of the next; this works here because each trashed file has one live version, so no
        // page ends in the middle of a file.
        for (;;) {
            q = api.listExistingVersionsOfTrashedFiles(m_Space, m_Time, QString(), 0, false, 4, after);
            QVERIFY(q.isActive());
            const int before = names.size();
            while (q.next()) {
                names << q.value("Name").toString();
                after = q.value("FileID").toUInt();
            }
            if (names.size() == before)
                break;
        }
        // q is now the empty third page, so its statement has the form with a start ID.
        QCOMPARE(trashBound(q).last(), QVariant(qint32(4)));
        QVERIFY(q.getStatement().endsWith(
            QStringLiteral(" AND f.ID > ? ORDER BY v.FileID ASC, v.ID ASC LIMIT ?")));
        QCOMPARE(names, (QStringList{"old", "dec28", "aug29", "sep29", "blocked", "late"}));
    }

    void expiredDataRetention_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("ending");
        // The limit is written into the text and not bound, which is why the bound values checked
        // later are the same for each row. 0 means no limit.
        QTest::newRow("1000") << 1000 << QStringLiteral(" ORDER BY f.ID ASC LIMIT 1000");
        QTest::newRow("none") << 0 << QStringLiteral(" ORDER BY f.ID ASC");
        QTest::newRow("1") << 1 << QStringLiteral(" ORDER BY f.ID ASC LIMIT 1");
    }

    void expiredDataRetention()
    {
        QFETCH(int, limit);
        QFETCH(QString, ending);
        const unsigned int space = m_Db->addSpace();
        const unsigned int other = m_Db->addSpace();
        // Eighteen months count as two years, giving the cutoff 2028: "y2027" and "y2020" are
        // listed, "dec2028" is not. The trashed file, the folder and the file in the other space
        // are older still, so only their kind or space can keep them out.
        m_Db->addFile(space, "/", "y2027", {{"DocumentYear", 2027}, {"DocumentMonth", 12}});
        m_Db->addFile(space, "/", "dec2028", {{"DocumentYear", 2028}, {"DocumentMonth", 12}});
        m_Db->addFile(space, "/", "y2020", {{"DocumentYear", 2020}, {"DocumentMonth", 5}});
        m_Db->addFile(space, "/", "trashed", {{"Flags", 6u}, {"DocumentYear", 2000}, {"DocumentMonth", 1}});
        m_Db->addFolder(space, "/", "dir", {{"DocumentYear", 2000}, {"DocumentMonth", 1}});
        m_Db->addFile(other, "/", "elsewhere", {{"DocumentYear", 2000}, {"DocumentMonth", 1}});
        CDBAPI api;
        CDBQuery q = api.listFilesWithExpiredDataRetention(space, 18, limit);
        QVERIFY(q.isActive());
        QVERIFY2(q.getStatement().endsWith(ending), qPrintable(q.getStatement()));
        QVERIFY(q.getStatement().contains(QStringLiteral(") AND f.DocumentYear < ? ORDER BY")));
        QCOMPARE(trashBound(q), (QVariantList{QVariant(space), QVariant(2028)}));
        // Rows come by file ID and not by document date, so a limit of 1 returns "y2027", which
        // was added first, and not the older "y2020".
        const QStringList expected = limit == 1 ? QStringList{"y2027"} : QStringList{"y2027", "y2020"};
        QCOMPARE(trashColumn(q, "Name"), expected);

        // Six months by month: documents before September 2029.
        q = api.listFilesWithExpiredDataRetention(space, 6, 0);
        QVERIFY(q.getStatement().contains(
            QStringLiteral(") AND (((f.DocumentYear - 1) * 12) + f.DocumentMonth) < ? ORDER BY")));
        // December 2028 is month 2027 * 12 + 12 = 24336, below the cutoff 24345, so "dec2028" now
        // appears as well.
        QCOMPARE(trashColumn(q, "Name"), (QStringList{"y2027", "dec2028", "y2020"}));
    }

    void purgeVersionStatement()
    {
        // The expectations follow the setting of the running process, so this one function serves
        // both the parent and the child run.
        const bool sync = CKernel::sSettings()->isSyncToFileSystemSupported();
        const QString statement = CDBAPI::mkPurgeVersionStmt(0);
        QVERIFY(!statement.contains(QStringLiteral("LIMIT")));
        // The extra condition protects the current version of certain files and is present only
        // when the agent does not synchronise into the file system.
        QCOMPARE(statement.contains(QStringLiteral(" AND NOT (v.ID = f.CurrentVersionID AND f.Flags IN (")),
            !sync);
        QVERIFY(CDBAPI::mkPurgeVersionStmt(1000).endsWith(QStringLiteral(" LIMIT 1000")));

        const unsigned int space = m_Db->addSpace();
        const unsigned int other = m_Db->addSpace();
        const unsigned int plain = m_Db->addFile(space, "/", "plain");
        const unsigned int offline = m_Db->addFile(space, "/", "offline", {{"Flags", 4u | 128u}});
        auto version = [&](unsigned int file, unsigned int no, unsigned int flags, const char *id) {
            return m_Db->addVersion(space, file, no, {{"Flags", flags}, {"GlobalID", QByteArray(id)}});
        };
        // The names tell the cases apart: a version qualifies when 64 is set and neither 16 nor
        // 256 is, so "archived" is returned while "available", "pinned" and "cached-not" are not.
        version(plain, 1, 64, "archived");
        version(plain, 2, 64 | 16, "available");
        version(plain, 3, 64 | 256, "pinned");
        version(plain, 4, 0, "cached-not");
        const unsigned int current = version(offline, 1, 64, "offline-current");
        version(offline, 2, 64, "offline-older");
        // The extra condition compares the version ID with CurrentVersionID, so the file has to
        // point at the version meant to be protected.
        QVERIFY(execSql(QStringLiteral("UPDATE tbl_file SET CurrentVersionID = %1 WHERE ID = %2")
                            .arg(current)
                            .arg(offline)));
        // This version would qualify by its flags, so it shows up in the result if the space ID is
        // not respected.
        m_Db->addVersion(other, m_Db->addFile(other, "/", "x"), 1, {{"Flags", 64u}});

        QStringList ids = trashRunBuilt(statement, space, "GlobalID");
        ids.sort();
        // With sync, both versions of the offline file are returned. Without it the current one is
        // held back and the older one still goes.
        const QStringList expected = sync
            ? QStringList{"archived", "offline-current", "offline-older"}
            : QStringList{"archived", "offline-older"};
        QCOMPARE(ids, expected);
        QCOMPARE(trashRunBuilt(CDBAPI::mkPurgeVersionStmt(1), space, "Name").size(), 1);
    }

    // The same checks in a child whose agent does not synchronise into the
    // file system.
    void purgeVersionStatementWithoutFileSystemSync()
    {
        // A process with the variable set is itself the child; going on would start yet another
        // one.
        if (qEnvironmentVariableIsSet(trashNoSyncVariable))
            QSKIP("runs in the parent only");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(trashNoSyncVariable), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        // Joins both output channels, so the log line and the test result are found by one
        // readAll(), whichever channel each was written to.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Limits the child to the one test function whose result depends on the setting.
        child.start(QCoreApplication::applicationFilePath(), kmTestSelfArguments({QStringLiteral("purgeVersionStatement")}));
        QVERIFY(child.waitForFinished(60000));
        const QString output = QString::fromUtf8(child.readAll());
        // The child's whole output serves as the failure message, since its own failed checks are
        // visible nowhere else.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
        // An exit code of 0 does not show that the setting was switched off or that the intended
        // function ran, so both lines are looked for in the output.
        QVERIFY2(output.contains(QStringLiteral("file-system sync off")), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("PASS   : TestTrash::purgeVersionStatement()")),
            qPrintable(output));
    }

    void purgeFilesAndDirs()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int other = m_Db->addSpace();
        const QVariantMap inFS{{"CurrentVersionIDInFS", 9u}};
        // CurrentVersionIDInFS is set only for entries that should count as present in the file
        // system; for the others the column is left out of the insert.
        auto entry = [&](const QString &path, const QString &name, unsigned int flags, bool inFileSystem) {
            QVariantMap columns{{"Flags", flags}};
            if (inFileSystem)
                columns.insert(inFS);
            QVERIFY(m_Db->addFile(space, path, name, columns) != 0);
        };
        // Stored with an empty Path and the name "/". It is a folder present in the file system,
        // yet mkPurgeDirStmt() must leave it out.
        entry("", "/", 5, true);                        // the root
        entry("/", "plain", 4, true);
        entry("/", "offline", 4 | 128, true);
        // 128 marks an entry as offline and 32 as virtual. Offline alone protects from purging;
        // together with virtual it does not, as the folder pair below shows too.
        entry("/", "virtual-offline", 4 | 32 | 128, true);
        entry("/", "not-in-fs", 4, false);
        entry("/", "trashed", 4 | 2, true);
        entry("/", "a", 5, true);
        entry("/a/", "b", 5, true);
        entry("/", "offline-dir", 5 | 128, true);
        entry("/", "virtual-offline-dir", 5 | 32 | 128, true);
        entry("/", "missing", 5, false);
        entry("/missing/", "sub", 5, false);
        entry("/", "missing-trashed", 5 | 2, false);
        entry("/", "missing-virtual", 5 | 32, false);
        m_Db->addFile(other, "/", "elsewhere", {{"Flags", 4u}, {"CurrentVersionIDInFS", 9u}});

        QStringList files = trashRunBuilt(CDBAPI::mkPurgeFileStmt(), space, "Name");
        files.sort();
        // "offline" is protected, "not-in-fs" has nothing to remove, and being trashed is no
        // obstacle.
        QCOMPARE(files, (QStringList{"plain", "trashed", "virtual-offline"}));
        // Ordered by descending Path, then Name, so "b" inside "/a/" comes before its parent "a",
        // as removing nested folders requires.
        QCOMPARE(trashRunBuilt(CDBAPI::mkPurgeDirStmt(), space, "Name"),
            (QStringList{"b", "virtual-offline-dir", "a"}));
        // Here the order is the reverse, parents first, so that "missing" can exist before "sub"
        // is created inside it. Passing true leaves out trashed and virtual folders; passing false
        // includes them.
        QCOMPARE(trashRunBuilt(CDBAPI::mkUnpurgeDirStmt(true), space, "Name"),
            (QStringList{"missing", "sub"}));
        QCOMPARE(trashRunBuilt(CDBAPI::mkUnpurgeDirStmt(false), space, "Name"),
            (QStringList{"missing", "missing-trashed", "missing-virtual", "sub"}));
        QVERIFY(CDBAPI::mkPurgeFileStmt().contains(QStringLiteral(", ")));
    }

    void deleteAllFileVersions()
    {
        const unsigned int space = m_Db->addSpace();
        const unsigned int bare = m_Db->addFile(space, "/", "bare");
        const unsigned int file = m_Db->addFile(space, "/", "x");
        const unsigned int keep = m_Db->addFile(space, "/", "y");
        m_Db->addVersion(space, file, 1);
        m_Db->addVersion(space, file, 2);
        m_Db->addVersion(space, keep, 1);
        CDBAPI api;
        // A file without versions counts as success, so callers need not check for that case
        // first.
        QVERIFY(api.deleteAllFileVersions(bare));
        QVERIFY(api.deleteAllFileVersions(file));
        QCOMPARE(CDBFixture::count("tbl_version", QStringLiteral("FileID = %1").arg(file)), 0);
        // The one row left is the version of "y", which shows that the deletion is confined to the
        // given file.
        QCOMPARE(CDBFixture::count("tbl_version"), 1);
    }
};

// As the test classes are declared in this source and not in a header, their meta-object code has
// to be included here, after the class.
KM_TEST_MAIN(TestTrash)
#include "tst_trash.moc"
