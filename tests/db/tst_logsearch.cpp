/*
 * Exercises CDBAPI::getLogAndSearch against a fixture database. The query yields one page of log
 * rows in which the Search column tells whether a row matches, so rows without a match stay in the
 * page with another value. A typical test adds rows, changes a few fields of a LogSearchCall, runs
 * it and turns the query into a map from ID to Search. The map's keys are then checked as the
 * page, and the IDs with value 1 as the matches. Some tests also compare statement text and bound
 * values, so a change to the SQL wording or placeholder order shows up here.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

using IDs = QList<unsigned int>;
using Types = QSet<CDBLogType::LogType>;
using Searchable = QVarLengthArray<QSet<CDBLogType::LogType>, 4>;

// Rows added without a date are expected in a page that starts and ends on this day, so it has to
// agree with the date the fixture gives them.
const long long logSearchDay = 2461101;

Searchable logSearchSlots()
{
    // Index 0 holds the types whose detail 1 is searchable and index 3 those for detail 4, because
    // the loop counts from 1 and the array from 0.
    Searchable perSlot;
    for (int n = 1; n <= 4; ++n)
        perSlot.append(CDBLogType::logTypesForSearchableDetail(n).toSet());
    return perSlot;
}

// Everything a search call takes, with the defaults of a plain page of one Space.
struct LogSearchCall
{
    // Zero in both dates leaves the date condition and its two placeholders out of the statement;
    // metaFilterAloneIsPreparedWithBothValues relies on that.
    long long fromDate = logSearchDay;
    long long toDate = logSearchDay;
    QSet<unsigned int> spaceIDs;
    // The number is the ID to compare with, and 0 means no filter. The flag picks the comparison:
    // {12, true} matches address 12, {12, false} matches addresses other than 12.
    QPair<unsigned int, bool> addressIDFilter {0, true};
    QPair<unsigned int, bool> userIDFilter {0, true};
    QPair<CDBLogMetaType::LogMetaType, unsigned long long> logMetaFilter {CDBLogMetaType::LMT_None, 0};
    QString pattern;
    CDBGlobal::Location location = CDBGlobal::Contains;
    Qt::CaseSensitivity cs = Qt::CaseInsensitive;
    // A search set widens the match instead of narrowing it: with the pattern "report" and this
    // set holding the second Space, a row matches through either one.
    QSet<unsigned int> searchSpaceIDs;
    QSet<unsigned int> searchUserIDs;
    QSet<unsigned int> searchAddressIDs;
    // Rows of these types are marked as matches while the others stay in the page; excludedTypes
    // below takes rows off the page altogether.
    Types filterTypes;
    Types excludedTypes;
    Searchable searchable = logSearchSlots();
    bool ascending = true;
    // Bound twice when a pattern is searched, once for the page and once for the matches.
    CDBGlobal::Limit limit = 4000;
    // The page begins beyond this ID, which is itself left out: above it when ascending, below it
    // when descending. 0 sets no start.
    unsigned int startID = 0;

    // The arguments are positional and neighbours share types, such as the three search sets, so
    // swapping two of them would still compile.
    CDBQuery run() const
    {
        return CDBAPI().getLogAndSearch(fromDate, toDate, spaceIDs, addressIDFilter, userIDFilter,
            logMetaFilter, pattern, location, cs, searchSpaceIDs, searchUserIDs, searchAddressIDs,
            filterTypes, excludedTypes, searchable, ascending, limit, startID);
    }
};

// The page's rows: ID -> Search.
QMap<unsigned int, int> logSearchRows(CDBQuery query)
{
    // QMap sorts by ID, so the keys come out ascending whatever order the query used, and a
    // repeated ID would collapse into one entry.
    QMap<unsigned int, int> rows;
    while (query.next())
        rows.insert(query.value(QStringLiteral("ID")).toUInt(), query.value(QStringLiteral("Search")).toInt());
    return rows;
}

IDs logSearchMarked(const QMap<unsigned int, int> &rows)
{
    IDs ids;
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        if (it.value() == 1)
            ids << it.key();
    }
    return ids;
}

} // namespace

class TestLogSearch : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;
    // Set anew by init(); entry() falls back on it when the columns name no SpaceID.
    unsigned int m_Space = 0;

    // Adds one log row whose texts fill DetailID1, DetailID2 and so on by position. An empty text
    // leaves its column unset but keeps its place, so {"", "x"} would set DetailID2 alone. The
    // type argument replaces a Type given in the columns.
    unsigned int entry(CDBLogType::LogType type, const QStringList &texts, const QVariantMap &columns = {})
    {
        QVariantMap all = columns;
        all.insert(QStringLiteral("Type"), int(type));
        // The details must be stored for the same Space as the row, so the Space is settled before
        // the loop adds them.
        const unsigned int space = all.value(QStringLiteral("SpaceID"), m_Space).toUInt();
        for (int i = 0; i < texts.size(); ++i) {
            if (!texts.at(i).isEmpty())
                all.insert(QStringLiteral("DetailID%1").arg(i + 1), m_Db->addLogDetail(space, texts.at(i)));
        }
        return m_Db->addLog(space, all);
    }

private slots:
    // Qt Test calls this before each test function, so no rows carry over, and a failed QVERIFY
    // here skips the test function.
    void init()
    {
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        m_Space = m_Db->addSpace();
    }

    // Without this the old fixture would still exist while init() constructs the next one, since
    // reset() deletes the old object after the new one is built.
    void cleanup() { m_Db.reset(); }

    // Details 1 to 4 are searchable for a renamed file, but just 1 and 2 for an added one. The
    // needle in detail 4's neighbour, detail 3, therefore marks the renamed row and not the added
    // one, though both are in the page.
    void searchableSlotDependsOnTheType()
    {
        const unsigned int renamed = entry(CDBLogType::LT_FileRenamed, {"/a/", "x", "/b/needle/", "y"});
        const unsigned int added = entry(CDBLogType::LT_FileAdded, {"/a/", "x", "/c/needle/"});
        const unsigned int inName = entry(CDBLogType::LT_FileAdded, {"/a/", "NEEDLE.txt"});
        LogSearchCall call;
        call.spaceIDs = {m_Space};
        call.pattern = QStringLiteral("needle");
        CDBQuery query = call.run();
        QVERIFY(query.isActive());
        // The pattern alone: the text search without a filter statement.
        QVERIFY(!query.getStatement().contains(QStringLiteral(" UNION ")));
        QVERIFY(!query.getStatement().contains(QStringLiteral("SELECT l.ID ")));
        const QMap<unsigned int, int> rows = logSearchRows(query);
        QCOMPARE(rows.keys(), (IDs {renamed, added, inName}));
        QCOMPARE(logSearchMarked(rows), (IDs {renamed, inName}));

        // Case-sensitive: GLOB, no case folding.
        call.cs = Qt::CaseSensitive;
        // The lower-case pattern no longer reaches NEEDLE.txt, and the upper-case one below finds
        // nothing else.
        QCOMPARE(logSearchMarked(logSearchRows(call.run())), IDs {renamed});
        call.pattern = QStringLiteral("NEEDLE");
        QCOMPARE(logSearchMarked(logSearchRows(call.run())), IDs {inName});
    }

    // A user set without a pattern is enough for a search. The row of type 45 stays in the page
    // because exclusion depends on the call's excludedTypes, which is empty here.
    void membersAlone()
    {
        const unsigned int mine = m_Db->addLog(m_Space, {{"UserID", 7u}});
        const unsigned int theirs = m_Db->addLog(m_Space, {{"UserID", 8u}});
        const unsigned int alsoMine = m_Db->addLog(m_Space, {{"UserID", 7u}, {"Type", 45}});
        LogSearchCall call;
        call.spaceIDs = {m_Space};
        call.searchUserIDs = {7};
        CDBQuery query = call.run();
        // Space and user IDs are written into the SQL text, while the dates are placeholders. The
        // two blanks after l.ID belong to the expected text.
        QVERIFY(query.getStatement().contains(
            QStringLiteral("SELECT l.ID  FROM tbl_log l WHERE l.SpaceID IN (%1) AND l.Date BETWEEN ? "
                           "AND ? AND (l.UserID IN (7))").arg(m_Space)));
        const QMap<unsigned int, int> rows = logSearchRows(query);
        QCOMPARE(rows.keys(), (IDs {mine, theirs, alsoMine}));
        QCOMPARE(logSearchMarked(rows), (IDs {mine, alsoMine}));
    }

    void patternOrSpaces()
    {
        const unsigned int second = m_Db->addSpace();
        const unsigned int text = entry(CDBLogType::LT_FileAdded, {"/x/", "report"});
        const unsigned int plain = entry(CDBLogType::LT_FileAdded, {"/x/", "other"});
        const unsigned int ofSecond = entry(CDBLogType::LT_FileAdded, {"/y/", "other"}, {{"SpaceID", second}});
        LogSearchCall call;
        call.spaceIDs = {m_Space, second};
        call.pattern = QStringLiteral("report");
        call.searchSpaceIDs = {second};
        CDBQuery query = call.run();
        // UNION needs equally wide selects, so the filter statement pads its ID with four zeros to
        // fit the five columns of the text search.
        QVERIFY(query.getStatement().contains(QStringLiteral(" UNION SELECT l.ID ,0,0,0,0 FROM tbl_log l")));
        const QMap<unsigned int, int> rows = logSearchRows(query);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(logSearchMarked(rows), (IDs {text, ofSecond}));
        QCOMPARE(rows.value(plain), 0);
    }

    // A filter on the address decides the mark and not the page: all three rows are returned, and
    // 13 and 14 are marked for "not 12".
    void addressNotEqual()
    {
        const unsigned int of12 = m_Db->addLog(m_Space, {{"AddressID", 12u}});
        const unsigned int of13 = m_Db->addLog(m_Space, {{"AddressID", 13u}});
        const unsigned int of14 = m_Db->addLog(m_Space, {{"AddressID", 14u}});
        LogSearchCall call;
        call.spaceIDs = {m_Space};
        call.addressIDFilter = {12, false};
        CDBQuery query = call.run();
        QVERIFY(query.getStatement().contains(QStringLiteral("l.AddressID != ?")));
        const QMap<unsigned int, int> rows = logSearchRows(query);
        QCOMPARE(rows.keys(), (IDs {of12, of13, of14}));
        QCOMPARE(logSearchMarked(rows), (IDs {of13, of14}));
        call.addressIDFilter = {12, true};
        QCOMPARE(logSearchMarked(logSearchRows(call.run())), IDs {of12});
    }

    // Exclusion acts on the page itself, so the folder row is missing rather than present with 0.
    // The quiet row shows that a row without a match still stays.
    void excludedTypesLeaveThePage()
    {
        const unsigned int folder = entry(CDBLogType::LT_FolderChanged, {"/match/", "match"});
        const unsigned int file = entry(CDBLogType::LT_FileAdded, {"/match/", "match"});
        const unsigned int quiet = entry(CDBLogType::LT_FileAdded, {"/q/", "q"});
        LogSearchCall call;
        call.spaceIDs = {m_Space};
        call.pattern = QStringLiteral("match");
        call.excludedTypes = {CDBLogType::LT_FolderChanged};
        const QMap<unsigned int, int> rows = logSearchRows(call.run());
        QVERIFY(!rows.contains(folder));
        QCOMPARE(rows.keys(), (IDs {file, quiet}));
        QCOMPARE(logSearchMarked(rows), IDs {file});
    }

    void filterTypesWithoutPattern()
    {
        const unsigned int added = m_Db->addLog(m_Space, {{"Type", 31}});
        const unsigned int renamed = m_Db->addLog(m_Space, {{"Type", 32}});
        const unsigned int moved = m_Db->addLog(m_Space, {{"Type", 33}});
        LogSearchCall call;
        call.spaceIDs = {m_Space};
        call.filterTypes = {CDBLogType::LT_FileAdded, CDBLogType::LT_FileMoved};
        // The moved type is both wanted and excluded, and exclusion wins: type 33 leaves the page,
        // 31 is marked and 32 stays unmarked.
        call.excludedTypes = {CDBLogType::LT_FileMoved};
        const QMap<unsigned int, int> rows = logSearchRows(call.run());
        QCOMPARE(rows.keys(), (IDs {added, renamed}));
        QCOMPARE(logSearchMarked(rows), IDs {added});
        Q_UNUSED(moved)
    }

    // With dates, limit and start at 0, the meta type and value are the sole placeholders left.
    // Row b has the right type with value 43 and the right value under another type, so it must
    // not match: both have to hold in one meta entry.
    void metaFilterAloneIsPreparedWithBothValues()
    {
        const unsigned int a = m_Db->addLog(m_Space);
        const unsigned int b = m_Db->addLog(m_Space);
        m_Db->addLogMeta(m_Space, a, CDBLogMetaType::LMT_FileID, 42);
        m_Db->addLogMeta(m_Space, b, CDBLogMetaType::LMT_FileID, 43);
        m_Db->addLogMeta(m_Space, b, CDBLogMetaType::LMT_VersionID, 42);
        LogSearchCall call;
        call.fromDate = 0;
        call.toDate = 0;
        call.limit = 0;
        call.spaceIDs = {m_Space};
        call.logMetaFilter = {CDBLogMetaType::LMT_FileID, 42};
        CDBQuery query = call.run();
        QVERIFY(query.isPrepared());
        QCOMPARE(query.boundValues().size(), 2);
        QCOMPARE(query.boundValue(0).toUInt(), uint(CDBLogMetaType::LMT_FileID));
        QCOMPARE(query.boundValue(1).toULongLong(), 42ull);
        QVERIFY(query.getStatement().contains(QStringLiteral("FROM tbl_logmeta m LEFT JOIN tbl_log l ON m.LogID = l.ID")));
        const QMap<unsigned int, int> rows = logSearchRows(query);
        QCOMPARE(rows.keys(), (IDs {a, b}));
        QCOMPARE(logSearchMarked(rows), IDs {a});
    }

    void bindingOrderWithEverything()
    {
        // Used as the start ID, so this row is expected to be missing from the page although its
        // user and address fit.
        const unsigned int first = m_Db->addLog(m_Space, {{"UserID", 3u}, {"AddressID", 4u}});
        const unsigned int hit = entry(CDBLogType::LT_FileAdded, {"/d/", "doc"}, {{"UserID", 3u}, {"AddressID", 4u}});
        m_Db->addLogMeta(m_Space, hit, CDBLogMetaType::LMT_FileID, 5);
        const unsigned int wrongUser = entry(CDBLogType::LT_FileAdded, {"/d/", "doc"}, {{"UserID", 9u}, {"AddressID", 4u}});
        m_Db->addLogMeta(m_Space, wrongUser, CDBLogMetaType::LMT_FileID, 5);
        LogSearchCall call;
        call.spaceIDs = {m_Space};
        call.startID = first;
        call.limit = 10;
        call.pattern = QStringLiteral("doc");
        call.addressIDFilter = {4, true};
        call.userIDFilter = {3, true};
        call.logMetaFilter = {CDBLogMetaType::LMT_FileID, 5};
        // No row has user 77. The set is there to bring in the filter statement, and the hit is
        // still marked through its text, while the row of user 9 fails the user filter.
        call.searchUserIDs = {77};
        CDBQuery query = call.run();
        QVERIFY(query.isActive());
        // page: dates, start, limit; text: pattern, dates, start, address,
        // user, meta type, meta value; filter: the same without the pattern;
        // the match limit.
        const QVariantList expected {logSearchDay, logSearchDay, first, 10, QStringLiteral("%doc%"),
            logSearchDay, logSearchDay, first, 4u, 3u, uint(CDBLogMetaType::LMT_FileID), 5ull,
            logSearchDay, logSearchDay, first, 4u, 3u, uint(CDBLogMetaType::LMT_FileID), 5ull, 10};
        // 4 values for the page, 8 for the text search, 7 for the filter and 1 for the match limit
        // make 20.
        QCOMPARE(query.boundValues().size(), expected.size());
        // Compared as strings, so that an int and an unsigned value of the same number count as
        // equal.
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(query.boundValue(i).toString(), expected.at(i).toString());
        const QMap<unsigned int, int> rows = logSearchRows(query);
        QCOMPARE(rows.keys(), (IDs {hit, wrongUser}));
        QCOMPARE(logSearchMarked(rows), IDs {hit});
    }

    // Spaces and dates alone are no search criterion. The call then hands back an inactive query
    // and reports one assertion, which the capture must be in place to record beforehand.
    void refusals()
    {
        CLogCapture capture;
        LogSearchCall call;
        call.spaceIDs = {m_Space};
        CDBQuery query = call.run();
        QVERIFY(!query.isActive());
        QCOMPARE(capture.assertConditions(),
            QStringList {QStringLiteral("!pattern.isEmpty() || !searchSpaceIDs.isEmpty() || "
                                        "!searchUserIDs.isEmpty() || !searchAddressIDs.isEmpty() || "
                                        "addressIDFilter.first || userIDFilter.first || "
                                        "logMetaFilter.first || !filterTypes.isEmpty()")});
    }

    void matchesOfOtherSpacesDoNotCrowdOutThePage()
    {
        // Lower IDs in another Space match first; the match query's LIMIT must
        // not be used up by them.
        const unsigned int other = m_Db->addSpace();
        for (int i = 0; i < 3; ++i)
            entry(CDBLogType::LT_FileAdded, {"/z/", "target"}, {{"SpaceID", other}});
        const unsigned int a = entry(CDBLogType::LT_FileAdded, {"/z/", "target"});
        const unsigned int b = entry(CDBLogType::LT_FileAdded, {"/z/", "target"});
        entry(CDBLogType::LT_FileAdded, {"/z/", "target"});
        LogSearchCall call;
        call.spaceIDs = {m_Space};
        call.pattern = QStringLiteral("target");
        call.limit = 2;
        QMap<unsigned int, int> rows = logSearchRows(call.run());
        QCOMPARE(rows.keys(), (IDs {a, b}));
        QCOMPARE(logSearchMarked(rows), (IDs {a, b}));
        // The same through the filter statement.
        call.pattern.clear();
        // The rows name no address, so this match depends on the fixture giving them address 1.
        call.searchAddressIDs = {1};
        rows = logSearchRows(call.run());
        QCOMPARE(logSearchMarked(rows), (IDs {a, b}));
    }

    // Starting below the fourth ID with a limit of 2 gives the third and second rows; the map
    // lists them in ascending order again. The first row lies beyond the limit.
    void descendingPages()
    {
        IDs all;
        for (int i = 0; i < 5; ++i)
            all << m_Db->addLog(m_Space, {{"UserID", 7u}});
        LogSearchCall call;
        call.spaceIDs = {m_Space};
        call.searchUserIDs = {7};
        call.ascending = false;
        call.limit = 2;
        call.startID = all.at(3);
        const QMap<unsigned int, int> rows = logSearchRows(call.run());
        QCOMPARE(rows.keys(), (IDs {all.at(1), all.at(2)}));
        QCOMPARE(logSearchMarked(rows), (IDs {all.at(1), all.at(2)}));
    }
};

// The moc include is needed because a Q_OBJECT class declared in a .cpp file has its meta-object
// code generated into that file, and Qt Test finds the test slots through it.
KM_TEST_MAIN(TestLogSearch)
#include "tst_logsearch.moc"
