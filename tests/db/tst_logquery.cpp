/*
 * Checks the statements and row sets that CDBAPI's log queries give, against a small database
 * built anew for each test function. A test adds entries, details or metas through the fixture,
 * calls a query method and compares the returned IDs; many tests also look at the statement text
 * and at whether the query was prepared. Columns that a test does not name take the fixture's
 * defaults, and expected values rely on them: type 31, day 2461101 and 10:00 UTC. logQueryIDs
 * reads a query to its end, so it comes last for each query object.
 */
#include <QtTest>

#include "db/DBAPI.h"
#include "db/DBLogDetail.h"
#include "db/DBLogFlags.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

using IDs = QList<unsigned int>;

// Keeps the order in which the query gives its rows, so comparing with a literal list also checks
// the sorting. An empty result does not tell a query that matched nothing from one that is not
// running, which is why tests expecting no rows check isActive() too.
IDs logQueryIDs(CDBQuery query, const QString &column = QStringLiteral("ID"))
{
    IDs ids;
    while (query.next())
        ids << query.value(column).toUInt();
    return ids;
}

// For queries whose row order is not part of what is being checked.
IDs logQuerySorted(IDs ids)
{
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Julian day of 2026-03-01 and the days around it.
const long long logQueryDay = 2461101;

} // namespace

// Qt Test runs each private slot as a test function, except init() and cleanup(), which it runs
// around each of them. No test can therefore lean on the fixture of another.
class TestLogQuery : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<CDBFixture> m_Db;
    // ID of the space init() adds. Tests that need to show the space filter at work add a second
    // one themselves.
    unsigned int m_Space = 0;

private slots:
    void init()
    {
        m_Db.reset(new CDBFixture);
        // A failed QVERIFY returns from init(), so no space is added to an invalid fixture, and Qt
        // Test skips the test function.
        QVERIFY(m_Db->isValid());
        m_Space = m_Db->addSpace();
    }

    // Runs after a failed test function too. It drops the old fixture before init() builds the
    // next; reset(new ...) alone would construct the new one while the old one still exists.
    void cleanup() { m_Db.reset(); }

    void oneIDPreparedSeveralPlain()
    {
        const unsigned int a = m_Db->addLog(m_Space);
        const unsigned int b = m_Db->addLog(m_Space);
        const unsigned int c = m_Db->addLog(m_Space);
        CDBAPI api;
        // A single ID is bound as a value, so the statement text is the same whatever the ID.
        CDBQuery one = api.getLogOrLogDetailsByIDs({b}, true, false);
        QCOMPARE(one.getStatement(), QStringLiteral("SELECT l.* FROM tbl_log l WHERE l.ID = ?"));
        QVERIFY(one.isPrepared());
        QCOMPARE(one.boundValue(0).toUInt(), b);
        QCOMPARE(logQueryIDs(one), IDs {b});

        // Several IDs are written into the text in the order given, c before a, and the ORDER BY
        // brings the rows back as a, c. The text comparison is exact, down to the missing space
        // before ORDER.
        CDBQuery two = api.getLogOrLogDetailsByIDs({c, a}, true, false);
        QCOMPARE(two.getStatement(),
            QStringLiteral("SELECT l.* FROM tbl_log l WHERE l.ID IN (%1, %2)ORDER BY l.ID ASC").arg(c).arg(a));
        QVERIFY(!two.isPrepared());
        // The query comes back already executed, not merely built.
        QVERIFY(two.isActive());
        // The brackets around the list are needed: the preprocessor would otherwise take the comma
        // inside the braces as one between macro arguments.
        QCOMPARE(logQueryIDs(two), (IDs {a, c}));

        // No IDs still gives a running query, one without rows, so a caller can loop over it with
        // no special case.
        CDBQuery none = api.getLogOrLogDetailsByIDs({}, true, false);
        QVERIFY(none.isActive());
        QVERIFY(logQueryIDs(none).isEmpty());
    }

    void detailColumnsJoined()
    {
        const unsigned int d = m_Db->addLogDetail(m_Space, QStringLiteral("text"));
        // Only the third slot is filled. The row must still come back, with NULL for the slots
        // without a detail; a join that demanded a match for each slot would lose it.
        const unsigned int log = m_Db->addLog(m_Space, {{"DetailID3", d}});
        CDBQuery query = CDBAPI().getLogDetailsByLogIDs({log});
        QVERIFY(query.getStatement().startsWith(QStringLiteral("SELECT l.ID, d1.DetailHash AS DetailHash1")));
        QVERIFY(query.next());
        QCOMPARE(query.value(QStringLiteral("Detail3")).toString(), QStringLiteral("text"));
        QVERIFY(query.isNull(QStringLiteral("Detail1")));
        QVERIFY(query.isNull(QStringLiteral("DetailHash4")));
    }

    void getLogShapes()
    {
        const unsigned int a = m_Db->addLog(m_Space, {{"Date", logQueryDay - 1}});
        const unsigned int b = m_Db->addLog(m_Space, {{"Date", logQueryDay}});
        const unsigned int c = m_Db->addLog(m_Space, {{"Date", logQueryDay + 1}, {"Type", 45}});
        const unsigned int other = m_Db->addLog(m_Db->addSpace(), {{"Date", logQueryDay}});
        CDBAPI api;

        // The last three arguments are the ascending flag, the row limit and the ID to go on from.
        // With a limit of 1 there is no ORDER BY, so the test checks how many rows come back and
        // not which.
        CDBQuery single = api.getLog(0, 0, {m_Space}, {}, true, 1, 0);
        QVERIFY(!single.getStatement().contains(QStringLiteral("ORDER BY")));
        QVERIFY(single.isPrepared());
        QCOMPARE(logQueryIDs(single).size(), 1);

        // Without dates, limit or cursor nothing is bound: the space ID stands in the text and the
        // query is not prepared.
        CDBQuery plain = api.getLog(0, 0, {m_Space}, {}, false, 0, 0);
        QVERIFY(!plain.isPrepared());
        QCOMPARE(plain.getStatement(),
            QStringLiteral("SELECT l.* FROM tbl_log l WHERE  l.SpaceID IN (%1) ORDER BY l.ID DESC").arg(m_Space));
        QCOMPARE(logQueryIDs(plain), (IDs {c, b, a}));

        // Only one end of the range: no date condition.
        CDBQuery fromOnly = api.getLog(logQueryDay, 0, {m_Space}, {}, true, 0, 0);
        QVERIFY(!fromOnly.getStatement().contains(QStringLiteral("Date")));
        // The first entry lies a day before logQueryDay and is returned all the same, as the lone
        // start date was dropped.
        QCOMPARE(logQueryIDs(fromOnly), (IDs {a, b, c}));

        CDBQuery ranged = api.getLog(
            logQueryDay, logQueryDay + 1, {}, {CDBLogType::LT_FolderChanged}, true, 10, a);
        // Dates, cursor and limit are bound, while the excluded type is written into the text. The
        // dates rule out a and the type 45 rules out c; with no space given, the entry of the
        // second space stays in.
        QVERIFY(ranged.isPrepared());
        QCOMPARE(ranged.getStatement(),
            QStringLiteral("SELECT l.* FROM tbl_log l WHERE  l.Date BETWEEN ? AND ? AND l.Type NOT IN "
                           "(45) AND  l.ID > ? ORDER BY l.ID ASC LIMIT ?"));
        QCOMPARE(logQueryIDs(ranged), (IDs {b, other}));

        // Going down, the cursor is an upper bound: the IDs below c follow, largest first. The
        // entry of the second space was added after c and so stays out.
        CDBQuery descending = api.getLog(0, 0, {}, {}, false, 2, c);
        QCOMPARE(logQueryIDs(descending), (IDs {b, a}));
    }

    void notificationCandidates()
    {
        // Flags are bit sets: 4 | 8 | 16 is 28, and 29 with bit 1 added. Both of these drop out.
        // The third value is 20, which lacks bit 8, so that entry remains a candidate, as does the
        // one with 1 alone.
        const unsigned int done = m_Db->addLog(m_Space, {{"Flags", 4u | 8u | 16u}});
        const unsigned int doneSynced = m_Db->addLog(m_Space, {{"Flags", 1u | 4u | 8u | 16u}});
        const unsigned int twoDone = m_Db->addLog(m_Space, {{"Flags", 4u | 16u}});
        const unsigned int open = m_Db->addLog(m_Space, {{"Flags", 1u}});
        Q_UNUSED(done)
        Q_UNUSED(doneSynced)
        CDBQuery query = CDBAPI().getLogForNotifications(0, 0, {}, {}, {}, true, 0, 0);
        QVERIFY(query.getStatement().contains(QStringLiteral("NOT l.Flags IN (")));
        QVERIFY(!query.isPrepared());
        QCOMPARE(logQueryIDs(query), (IDs {twoDone, open}));
    }

    void notificationTypesIncludedMinusExcluded()
    {
        const unsigned int added = m_Db->addLog(m_Space, {{"Type", 31}});
        m_Db->addLog(m_Space, {{"Type", 32}});
        m_Db->addLog(m_Space, {{"Type", 33}});
        CDBAPI api;
        // Exclusions are taken off the included types before the statement is written: {31, 32}
        // less {32} leaves IN (31). Type 33 was not included in the first place.
        CDBQuery query = api.getLogForNotifications(0, 0, {m_Space},
            {CDBLogType::LT_FileAdded, CDBLogType::LT_FileRenamed}, {CDBLogType::LT_FileRenamed},
            true, 0, 0);
        QVERIFY(query.getStatement().contains(QStringLiteral("l.Type IN (31)")));
        QCOMPARE(logQueryIDs(query), IDs {added});
        // Nothing left of the included types: nothing matches.
        CDBQuery empty = api.getLogForNotifications(
            0, 0, {}, {CDBLogType::LT_FileRenamed}, {CDBLogType::LT_FileRenamed}, true, 0, 0);
        QVERIFY(empty.isActive());
        QVERIFY(logQueryIDs(empty).isEmpty());
        // Without included types the exclusions apply alone.
        CDBQuery excluded = api.getLogForNotifications(
            logQueryDay, logQueryDay, {}, {}, {CDBLogType::LT_FileRenamed}, false, 5, 0);
        // The day range and the limit of 5 are bound, hence the prepared query. Both ends are the
        // same day, and that day is part of the range. Of the types 31, 32 and 33, two are left.
        QVERIFY(excluded.isPrepared());
        QVERIFY(excluded.getStatement().contains(QStringLiteral("l.Type NOT IN (32)")));
        QCOMPARE(logQueryIDs(excluded).size(), 2);
    }

    void countsSinceTheSettingZero()
    {
        // The calls below name no spaces, so their cut-off is this setting.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::LAST_ACTIVITY_VIEW_TIME, qint64(0)));
        const unsigned int second = m_Db->addSpace();
        // 2440588 is the Julian day of 1970-01-01, so this entry lies at exactly 0 ms. It equals
        // the cut-off and counts.
        m_Db->addLog(m_Space, {{"Date", qlonglong(2440588)}, {"Time", 0u}});
        m_Db->addLog(m_Space, {{"Time", 5u}});
        m_Db->addLog(m_Space, {{"Type", 32}});
        m_Db->addLog(second);
        m_Db->addLog(second, {{"Type", 45}});
        const auto counts = CDBAPI().getLogCountsSinceLastViewTime({}, {});
        const QDateTime newest(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);
        // One item per pair of space and type that has entries: 31 and 32 in the first space, 31
        // and 45 in the second.
        QCOMPARE(counts.size(), 4);
        // Each item holds the number of entries and the newest time among them, here the epoch
        // entry and the one 5 ms after midnight.
        QCOMPARE(counts.value(qMakePair(m_Space, CDBLogType::LT_FileAdded)),
            qMakePair(2u, QDateTime(QDate(2026, 3, 1), QTime(0, 0, 0, 5), Qt::UTC)));
        QCOMPARE(counts.value(qMakePair(m_Space, CDBLogType::LT_FileRenamed)), qMakePair(1u, newest));
        QCOMPARE(counts.value(qMakePair(second, CDBLogType::LT_FileAdded)).first, 1u);
        QCOMPARE(counts.value(qMakePair(second, CDBLogType::LT_FolderChanged)).first, 1u);
        const auto withoutFolders
            = CDBAPI().getLogCountsSinceLastViewTime({}, {CDBLogType::LT_FolderChanged});
        QCOMPARE(withoutFolders.size(), 3);
    }

    void countsSinceTheSetting()
    {
        // 2026-03-01T10:00:00Z: entries at that very instant count, earlier ones not.
        const qint64 view = QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch();
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::LAST_ACTIVITY_VIEW_TIME, view));
        // 10:00 is 36000000 ms into the day, so this is 1 ms too early. The next entry is too
        // early as well although its time of day is larger: date and time must be compared as one
        // instant.
        m_Db->addLog(m_Space, {{"Time", 35999999u}});
        m_Db->addLog(m_Space, {{"Date", logQueryDay - 1}, {"Time", 86399999u}});
        m_Db->addLog(m_Space);
        // The reverse case: the smallest time of day, but on the next day, so it counts and is the
        // newest.
        m_Db->addLog(m_Space, {{"Date", logQueryDay + 1}, {"Time", 0u}});
        const auto counts = CDBAPI().getLogCountsSinceLastViewTime({}, {});
        QCOMPARE(counts.size(), 1);
        QCOMPARE(counts.value(qMakePair(m_Space, CDBLogType::LT_FileAdded)),
            qMakePair(2u, QDateTime(QDate(2026, 3, 2), QTime(0, 0), Qt::UTC)));
    }

    void countsSinceEachSpacesViewTime()
    {
        const double tenOClock = double(QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch());
        // A double holds millisecond counts of this size exactly, so the offset of 1 ms is not
        // lost.
        const unsigned int late = m_Db->addSpace({{"LastViewTime", tenOClock + 1}});
        const unsigned int early = m_Db->addSpace({{"LastViewTime", tenOClock - 86400000.0}});
        const unsigned int never = m_Db->addSpace();
        // Each space gets entries at 10:00 and 1 ms later, and on the day before at 10:00 and 1 ms
        // earlier. The first space counts only the 10:00:00.001 entry. The second counts three, as
        // the entry at its own view time is included. The third has no view time set and counts
        // all four.
        for (unsigned int space : {late, early, never}) {
            m_Db->addLog(space);
            m_Db->addLog(space, {{"Time", 36000001u}});
            m_Db->addLog(space, {{"Date", logQueryDay - 1}, {"Time", 36000000u}});
            m_Db->addLog(space, {{"Date", logQueryDay - 1}, {"Time", 35999999u}});
        }
        const auto counts = CDBAPI().getLogCountsSinceLastViewTime({late, early, never}, {});
        QCOMPARE(counts.value(qMakePair(late, CDBLogType::LT_FileAdded)).first, 1u);
        QCOMPARE(counts.value(qMakePair(early, CDBLogType::LT_FileAdded)).first, 3u);
        QCOMPARE(counts.value(qMakePair(never, CDBLogType::LT_FileAdded)).first, 4u);
        QCOMPARE(counts.value(qMakePair(late, CDBLogType::LT_FileAdded)).second,
            QDateTime(QDate(2026, 3, 1), QTime(10, 0, 0, 1), Qt::UTC));
        // Spaces not asked for are not counted.
        QCOMPARE(CDBAPI().getLogCountsSinceLastViewTime({late}, {}).size(), 1);
    }

    void timestampCursor()
    {
        // Three entries share one date and time; the cursor goes on by ID.
        const unsigned int a = m_Db->addLog(m_Space, {{"Time", 100u}});
        // Has a higher ID than a but an earlier time, so sorting by ID alone would fail the test.
        const unsigned int b = m_Db->addLog(m_Space, {{"Time", 50u}});
        const unsigned int c = m_Db->addLog(m_Space, {{"Time", 100u}});
        const unsigned int d = m_Db->addLog(m_Space, {{"Time", 100u}});
        const unsigned int e = m_Db->addLog(m_Space, {{"Date", logQueryDay + 1}, {"Time", 0u}});
        // Falls between d and e in time and would turn up in the walk if the space were ignored.
        m_Db->addLog(m_Db->addSpace());
        CDBAPI api;
        IDs all;
        long long afterDate = 0;
        unsigned int afterTime = 0;
        unsigned int afterID = 0;
        // The pages of two are b a, then c d, then e, then an empty one that ends the loop. The
        // break between a and c falls among entries of equal time, where a cursor without the ID
        // would repeat or skip rows. The bound of 10 stops the test if the cursor does not
        // advance.
        for (int page = 0; page < 10; ++page) {
            CDBQuery query = api.getLogAndDetailsOrderedByTimestamp(
                logQueryDay, logQueryDay + 1, m_Space, 2, afterDate, afterTime, afterID);
            QVERIFY(query.isPrepared());
            int rows = 0;
            while (query.next()) {
                ++rows;
                // The three values of the last row read form the cursor and must be handed on
                // together; three zeros start at the beginning.
                afterID = query.value(QStringLiteral("ID")).toUInt();
                afterDate = query.value(QStringLiteral("Date")).toLongLong();
                afterTime = query.value(QStringLiteral("Time")).toUInt();
                all << afterID;
            }
            if (rows == 0)
                break;
        }
        QCOMPARE(all, (IDs {b, a, c, d, e}));
        // Right after an entry: later ones of the same instant with higher IDs.
        QCOMPARE(logQueryIDs(api.getLogAndDetailsOrderedByTimestamp(
                     logQueryDay, logQueryDay + 1, m_Space, 0, logQueryDay, 100, a)),
            (IDs {c, d, e}));
    }

    void timestampCursorNeedsTheRange()
    {
        // Has to exist before the call, whose failed condition it records. The call then returns a
        // query that was not run.
        CLogCapture capture;
        CDBQuery query = CDBAPI().getLogAndDetailsOrderedByTimestamp(logQueryDay, 0, m_Space, 0, 0, 0, 0);
        QVERIFY(!query.isActive());
        QCOMPARE(capture.assertConditions(), QStringList {QStringLiteral("(fromDate && toDate)")});
    }

    void remoteIDsNeverFromLocalEntries()
    {
        // Bit 32 is needed and bit 2 rules an entry out: 32 and 33 qualify, 34 (32 | 2), 2 and 0
        // do not. The last entry qualifies by its flags but belongs to another space.
        m_Db->addLog(m_Space, {{"Flags", 32u}, {"RemoteID", 100u}});
        // Does not fit into 32 bits, so an ID narrowed on the way would fail the comparison.
        m_Db->addLog(m_Space, {{"Flags", 33u}, {"RemoteID", qulonglong(1) << 35}});
        m_Db->addLog(m_Space, {{"Flags", 34u}, {"RemoteID", 102u}});
        m_Db->addLog(m_Space, {{"Flags", 2u}, {"RemoteID", 103u}});
        m_Db->addLog(m_Space, {{"Flags", 0u}, {"RemoteID", 104u}});
        m_Db->addLog(m_Db->addSpace(), {{"Flags", 32u}, {"RemoteID", 105u}});
        bool ok = false;
        const QSet<unsigned long long> ids = CDBAPI().getAllRemoteLogIDs(m_Space, &ok);
        QVERIFY(ok);
        QCOMPARE(ids, (QSet<unsigned long long> {100, qulonglong(1) << 35}));
    }

    void snapshotPages()
    {
        const unsigned int second = m_Db->addSpace();
        const unsigned int a = m_Db->addLog(m_Space, {{"Flags", 1u}});
        const unsigned int local = m_Db->addLog(m_Space, {{"Flags", 2u}});
        const unsigned int remote = m_Db->addLog(m_Space, {{"Flags", 32u}});
        const unsigned int b = m_Db->addLog(second);
        // 28 is 4 | 8 | 16 and holds neither bit 2 nor bit 32, the two that keep an entry out.
        const unsigned int c = m_Db->addLog(m_Space, {{"Flags", 28u}});
        // Whether a meta is returned depends on the flags of the entry it belongs to.
        const unsigned int ma = m_Db->addLogMeta(m_Space, a, 1, 1);
        m_Db->addLogMeta(m_Space, local, 1, 2);
        m_Db->addLogMeta(m_Space, remote, 1, 3);
        const unsigned int mb = m_Db->addLogMeta(second, b, 1, 4);
        const unsigned int mc = m_Db->addLogMeta(m_Space, c, 1, 5);
        const unsigned int da = m_Db->addLogDetail(m_Space, QStringLiteral("a"));
        const unsigned int db = m_Db->addLogDetail(second, QStringLiteral("b"));
        CDBAPI api;
        QCOMPARE(logQueryIDs(api.getNonLocalNonRemoteLogBySpaceIDs({m_Space, second}, 0, 0)),
            (IDs {a, b, c}));
        // One row after a: the next two entries are filtered out by their flags and b by its
        // space, which leaves c.
        QCOMPARE(logQueryIDs(api.getNonLocalNonRemoteLogBySpaceIDs({m_Space}, 1, a)), IDs {c});
        QCOMPARE(logQueryIDs(api.getLogDetailsBySpaceIDs({m_Space, second}, 0, 0)), (IDs {da, db}));

        CDBQuery metas = api.getNonLocalNonRemoteLogMetaBySpaceIDs({m_Space, second}, 0, 0);
        QVERIFY(!metas.isPrepared());
        QCOMPARE(logQueryIDs(metas), (IDs {ma, mb, mc}));
        // The cursor is a meta ID here, not a log ID. As with getLog, a limit of 1 goes without
        // ORDER BY.
        CDBQuery paged = api.getNonLocalNonRemoteLogMetaBySpaceIDs({m_Space}, 1, ma);
        QVERIFY(paged.isPrepared());
        QVERIFY(!paged.getStatement().contains(QStringLiteral("ORDER BY")));
        QCOMPARE(logQueryIDs(paged), IDs {mc});
    }

    void smallReads()
    {
        const unsigned int parent = m_Db->addLog(m_Space);
        const unsigned int child = m_Db->addLog(m_Space, {{"ParentLogID", parent}});
        m_Db->addLog(m_Space);
        const unsigned int detail = m_Db->addLogDetail(m_Space, QStringLiteral("x"));
        const unsigned int meta = m_Db->addLogMeta(m_Space, parent, 2, 7);
        CDBAPI api;
        // The entry itself and its child are both expected, in no particular order.
        QCOMPARE(logQuerySorted(logQueryIDs(api.getLogByIDOrParentID(parent))), (IDs {parent, child}));
        QCOMPARE(logQueryIDs(api.getLogDetailByID(detail)), IDs {detail});
        QCOMPARE(logQueryIDs(api.getLogMetaByID(meta)), IDs {meta});
        QCOMPARE(logQueryIDs(api.getLogMetasByLogIDs({parent, child})), IDs {meta});
        // A hash that no row has is passed over without harm to the other.
        QCOMPARE(logQueryIDs(api.getLogDetailsByHashes(m_Space, {0x12345u, CDBLogDetail::hashOf(QStringLiteral("x"))})),
            IDs {detail});
        CLogCapture capture;
        // An empty hash set is a failed condition and gives a query that is not running, unlike
        // the empty ID list of getLogOrLogDetailsByIDs.
        QVERIFY(!api.getLogDetailsByHashes(m_Space, {}).isActive());
        QCOMPARE(capture.assertConditions(), QStringList {QStringLiteral("!hashes.isEmpty()")});
    }
};

KM_TEST_MAIN(TestLogQuery)
#include "tst_logquery.moc"
