/*
 * Tests the event queues behind CDBAPI: outgoing, incoming, held back in delay groups, and file
 * system events. Tests fill the tables through the API or the fixture, then compare returned rows,
 * and in places the exact SQL text and bound values. Held-back events are copied to the incoming
 * queue under their original event ID, so several tests cover what happens when that ID is already
 * taken or the row disappears. The last test kills a helper process in the middle of such a copy
 * and checks the database file afterwards.
 */
#include <QProcess>
#include <QtTest>

#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {

// The values are read by position, so the list follows the order of the ? marks in the statement.
QVariantList queueBoundList(const CDBQuery &query)
{
    QVariantList values;
    const int n = query.boundValues().size();
    for (int i = 0; i < n; ++i)
        values << query.boundValue(i);
    return values;
}

// Keeps the order of the query, so a comparison with a fixed list also checks the ORDER BY.
QList<unsigned int> idsOf(CDBQuery query)
{
    QList<unsigned int> result;
    while (query.next())
        result << query.valueAsUInt(QStringLiteral("ID"), nullptr, true);
    return result;
}

// (ID, Type, Event) of every incoming row, in ID order.
QStringList eventInRows()
{
    // If the query fails the list stays empty, which the callers see as a mismatch because they
    // expect rows.
    QStringList rows;
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT ID, Type, Event FROM tbl_eventin ORDER BY ID"));
    if (!query.execute())
        return rows;
    while (query.next()) {
        rows << QStringLiteral("%1,%2,%3")
                    .arg(query.valueAsUInt(0, nullptr, true))
                    .arg(query.valueAsInt(1, nullptr, true))
                    .arg(QString::fromLatin1(query.valueAsByteArray(2)));
    }
    return rows;
}

// Reads across Spaces in ID order, so an event that was replaced or wrongly added shows up in the
// comparison.
QList<QByteArray> fsEvents()
{
    QList<QByteArray> events;
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("SELECT Event FROM tbl_eventfs ORDER BY ID"));
    query.execute();
    while (query.next())
        events << query.valueAsByteArray(0);
    return events;
}

// Outgoing messages have type 2 in the SQL below, and the tests write snapshot rows with a plain
// 4. Incoming rows count differently: there 1 is a message and 2 a snapshot message.
const CTransferTypes::Type s_Message = CTransferTypes::DB_TRANSFEROUT_MESSAGE;
const CTransferTypes::Type s_SnapshotMessage = CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE;

} // namespace

class TestEventQueue : public QObject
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

    // The application state is static and outlives a test, so it is set back to running before the
    // next one; the fixture goes last.
    void cleanup()
    {
        if (!CTask::isApplicationRunning())
            CTask::setApplicationState(CTask::AppStateRunning);
        m_Db.reset();
    }

    void outgoingReadInChunksOf2000()
    {
        CDBAPI api;
        {
            // One transaction around the 2501 inserts spares a commit for each of them. The block
            // ends before the reads, so they see committed rows.
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            for (int i = 0; i < 2500; ++i)
                QVERIFY(api.insertEventOut(7, QByteArray::number(i), s_Message));
            QVERIFY(api.insertEventOut(7, "snap", s_SnapshotMessage));
            QVERIFY(guard.commit());
        }
        // With 0 as the last ID there is no ID condition and reading starts at the front. The
        // statement is compared character by character, including its double space.
        CDBQuery first = api.getAllEventOutAsc(7, s_Message, 0);
        QVERIFY(first.isPrepared());
        QCOMPARE(first.getStatement(),
            QStringLiteral("SELECT * FROM tbl_eventout WHERE SpaceID = ?  AND Type = 2 ORDER BY ID ASC LIMIT ?"));
        QCOMPARE(queueBoundList(first), QVariantList({7u, 2000}));
        const QList<unsigned int> chunk = idsOf(first);
        QCOMPARE(chunk.size(), 2000);
        QCOMPARE(chunk.first(), 1u);
        QCOMPARE(chunk.last(), 2000u);

        // The last ID of a chunk is the starting point of the next. Of 2500 messages, IDs 2001 to
        // 2500 remain, which makes 500; the snapshot event with ID 2501 is filtered out by its
        // type.
        CDBQuery rest = api.getAllEventOutAsc(7, s_Message, chunk.last());
        QCOMPARE(rest.getStatement(),
            QStringLiteral("SELECT * FROM tbl_eventout WHERE SpaceID = ?  AND Type = 2 AND ID > ? ORDER BY ID ASC LIMIT ?"));
        QCOMPARE(queueBoundList(rest), QVariantList({7u, 2000u, 2000}));
        const QList<unsigned int> remaining = idsOf(rest);
        QCOMPARE(remaining.size(), 500);
        QCOMPARE(remaining.first(), 2001u);
    }

    void firstEventAndSize()
    {
        CDBAPI api;
        // An aggregate query without GROUP BY returns one row even when nothing matches, with NULL
        // in its columns. Callers therefore cannot take a successful next() as proof of an event
        // and have to look at ID or Size.
        CDBQuery empty = api.getFirstEventOutAndMaxMessageSize(7, s_Message);
        QCOMPARE(empty.getStatement(),
            QStringLiteral("SELECT *, SUM(length(Event)) AS Size, MIN(ID) FROM tbl_eventout WHERE SpaceID = ? AND Type = ?"));
        QCOMPARE(queueBoundList(empty), QVariantList({7u, 2}));
        QVERIFY(empty.next());
        QVERIFY(empty.isNull(QStringLiteral("Size")));
        QVERIFY(empty.isNull(QStringLiteral("ID")));
        QCOMPARE(empty.valueAsLongLong(QStringLiteral("Size"), nullptr, true), 0);
        QVERIFY(empty.valueAsByteArray(QStringLiteral("Event")).isEmpty());
        QVERIFY(!empty.next());

        m_Db->addEventOut(7, 4, "snapshot");
        m_Db->addEventOut(7, 2, "abc");
        m_Db->addEventOut(7, 2, "defgh");
        m_Db->addEventOut(8, 2, "other");
        // SQLite takes the plain columns from the row that supplies MIN(ID), so ID and Event
        // belong to the first message. Size is the sum over the matching rows: 3 bytes for "abc"
        // and 5 for "defgh" give 8. The snapshot row and the row of Space 8 do not count.
        CDBQuery filled = api.getFirstEventOutAndMaxMessageSize(7, s_Message);
        QVERIFY(filled.next());
        QCOMPARE(filled.valueAsUInt(QStringLiteral("ID"), nullptr, true), 2u);
        QCOMPARE(filled.valueAsByteArray(QStringLiteral("Event")), QByteArray("abc"));
        QCOMPARE(filled.valueAsLongLong(QStringLiteral("Size"), nullptr, true), 8);
    }

    void deleteOutKeepsOtherTypeAndLaterEvents()
    {
        const unsigned int a = m_Db->addEventOut(7, 2, "a");
        m_Db->addEventOut(7, 4, "snap");
        const unsigned int b = m_Db->addEventOut(7, 2, "b");
        const unsigned int c = m_Db->addEventOut(7, 2, "c");
        m_Db->addEventOut(8, 2, "other space");
        CDBAPI api;
        // The given ID is an inclusive upper limit: messages 1 and 3 of Space 7 go. Row 2 stays
        // for its type, row 4 because it is later, and row 5 because it belongs to another Space.
        QVERIFY(api.deleteEventOut(7, s_Message, b));
        QCOMPARE(sqlColumn("SELECT ID FROM tbl_eventout ORDER BY ID"),
            QStringList({"2", QString::number(c), "5"}));
        Q_UNUSED(a);
    }

    // Type 1 selects messages and any other value falls back to 2, as the rows with 5 and 0 show.
    void incomingTypes_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("condition");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("messages") << 1 << "Type = 1" << QStringList{"m1", "m2"};
        QTest::newRow("snapshot messages") << 2 << "Type = 2" << QStringList{"s1"};
        QTest::newRow("any other type reads as 2") << 5 << "Type = 2" << QStringList{"s1"};
        QTest::newRow("none reads as 2") << 0 << "Type = 2" << QStringList{"s1"};
    }

    void incomingTypes()
    {
        QFETCH(int, type);
        QFETCH(QString, condition);
        QFETCH(QStringList, events);
        CDBAPI api;
        QVERIFY(api.insertEventIn(3, "m1", CTransferTypes::DB_TRANSFERIN_MESSAGE));
        QVERIFY(api.insertEventIn(3, "s1", CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE));
        QVERIFY(api.insertEventIn(3, "m2", CTransferTypes::DB_TRANSFERIN_MESSAGE));
        QVERIFY(api.insertEventIn(4, "m3", CTransferTypes::DB_TRANSFERIN_MESSAGE));
        // The type is cast from a plain number so that values outside the two incoming types can
        // be passed too.
        CDBQuery query = api.getAllEventInAsc(3, CTransferTypes::Type(type), 1000);
        QCOMPARE(query.getStatement(),
            QStringLiteral("SELECT * FROM tbl_eventin WHERE SpaceID = ?  AND %1 ORDER BY ID ASC LIMIT ?").arg(condition));
        QCOMPARE(queueBoundList(query), QVariantList({3u, 1000}));
        QStringList got;
        while (query.next())
            got << QString::fromLatin1(query.valueAsByteArray(QStringLiteral("Event")));
        QCOMPARE(got, events);

        // Covers both overloads, a single ID and a list. The row left over is "m3" of Space 4.
        QVERIFY(api.deleteEventIn(1u));
        QVERIFY(api.deleteEventIn(QList<unsigned int>{2, 3}));
        QCOMPARE(CDBFixture::count("tbl_eventin"), 1);
    }

    void nullOutgoingEventStoredEmpty()
    {
        CDBAPI api;
        QVERIFY(api.insertEventOut(3, QByteArray(), s_Message));
        // typeof() tells an empty blob from NULL, for which it would return "null"; reading the
        // value back as bytes would give an empty array for both.
        QCOMPARE(sqlScalar("SELECT typeof(Event) FROM tbl_eventout").toString(), QStringLiteral("blob"));
    }

    void delayedEvents()
    {
        CDBAPI api;
        unsigned int id = 99;
        // Starts as true so that the check below proves the call cleared it.
        bool duplicate = true;
        QVERIFY(api.insertEventDelayed(5, "e10", 10, 1, id, &duplicate));
        QCOMPARE(id, 1u);
        QVERIFY(!duplicate);
        // The same original event may be held in more than one delay group. After these inserts,
        // rows 1 and 2 hold event 10 in groups 1 and 2, row 3 holds event 11 in group 2, and row 4
        // belongs to Space 6.
        QVERIFY(api.insertEventDelayed(5, "e10", 10, 2, id));
        QCOMPARE(id, 2u);
        QVERIFY(api.insertEventDelayed(5, "e11", 11, 2, id));
        QVERIFY(api.insertEventDelayed(6, "e12", 12, 3, id));

        CDBQuery one = api.getEventDelayed(3);
        QVERIFY(one.next());
        QCOMPARE(one.valueAsByteArray(QStringLiteral("Event")), QByteArray("e11"));

        // The last argument limits the number of rows: 1 returns only row 2 of the group.
        CDBQuery group = api.getAllEventDelayedByDelayGroupIDAsc(5, 2, 1);
        QCOMPARE(group.getStatement(),
            QStringLiteral("SELECT * FROM tbl_eventdelayed WHERE SpaceID = ? AND DelayGroupID = ? ORDER BY ID ASC LIMIT ?"));
        QCOMPARE(queueBoundList(group), QVariantList({5u, 2u, 1}));
        QCOMPARE(idsOf(group), QList<unsigned int>{2});
        // A limit of 0 means no limit, and the LIMIT clause is left out of the statement.
        CDBQuery wholeGroup = api.getAllEventDelayedByDelayGroupIDAsc(5, 2, 0);
        QCOMPARE(wholeGroup.getStatement(),
            QStringLiteral("SELECT * FROM tbl_eventdelayed WHERE SpaceID = ? AND DelayGroupID = ? ORDER BY ID ASC"));
        QCOMPARE(idsOf(wholeGroup), QList<unsigned int>({2, 3}));

        QCOMPARE(idsOf(api.getEventDelayedByOriginalEventIDAsc(10)), QList<unsigned int>({1, 2}));
        // Group 2 has two rows in Space 5 but is listed once.
        QCOMPARE(api.getDelayGroupIDsAsc(5), QList<unsigned int>({1, 2}));
        QCOMPARE(api.getDelayGroupIDsByOriginalEventIDAsc(10), QList<unsigned int>({1, 2}));
        QCOMPARE(api.getDelayGroupIDsByOriginalEventIDAsc(77), QList<unsigned int>());

        // The three deletes go from narrow to wide: original event 10 removes rows 1 and 2, Space
        // 5 then removes row 3, and the call without a Space removes row 4.
        QVERIFY(api.deleteEventDelayedByOriginalEventID(10));
        QCOMPARE(CDBFixture::count("tbl_eventdelayed"), 2);
        QVERIFY(api.deleteAllEventDelayed(5));
        QCOMPARE(CDBFixture::count("tbl_eventdelayed"), 1);
        QVERIFY(api.deleteAllEventDelayed());
        QCOMPARE(CDBFixture::count("tbl_eventdelayed"), 0);
    }

    void copyBackOnceUnderOriginalId()
    {
        // Event 40 sat in two delay groups with one blob; event 41 in one.
        m_Db->addEventDelayed(9, 40, 1, "held");
        m_Db->addEventDelayed(9, 40, 2, "held");
        m_Db->addEventDelayed(9, 41, 2, "other");
        m_Db->addEventDelayed(10, 50, 1, "elsewhere");
        CDBAPI api;
        // Starts at -1, a value no row count can have, so the check proves that it was written.
        int rows = -1;
        QVERIFY(api.copyAllEventDelayedToEventIn(9, &rows));
        // Three held rows of Space 9 make two incoming ones, because event 40 was held twice. The
        // count is that of the rows added.
        QCOMPARE(rows, 2);
        QCOMPARE(eventInRows(), QStringList({"40,1,held", "41,1,other"}));
        // Without a Space the copy covers the whole table. Events 40 and 41 are already queued and
        // must not appear again; only 50 of Space 10 is new.
        QVERIFY(api.copyAllEventDelayedToEventIn());
        QCOMPARE(eventInRows(), QStringList({"40,1,held", "41,1,other", "50,1,elsewhere"}));
    }

    // A clash must not lose the held-back events: what is there already is
    // kept, the rest is copied, and the answer is true.
    void copyBackSurvivesClashes_data()
    {
        QTest::addColumn<bool>("perSpace");
        QTest::newRow("per Space") << true;
        QTest::newRow("all Spaces") << false;
    }

    void copyBackSurvivesClashes()
    {
        QFETCH(bool, perSpace);
        // 40 is still in the incoming queue; 41 is held with two blobs.
        QVERIFY(CDBFixture::insertRow("tbl_eventin", {{"ID", 40u}, {"SpaceID", 9u}, {"Event", QByteArray("queued")}}));
        // This row has the ID of the event already queued, so its blob must not replace "queued".
        // Event 42 has no clash and shows that the copy goes on past the others.
        m_Db->addEventDelayed(9, 40, 1, "held");
        m_Db->addEventDelayed(9, 41, 1, "first");
        m_Db->addEventDelayed(9, 41, 2, "second");
        m_Db->addEventDelayed(9, 42, 2, "plain");
        CDBAPI api;
        int rows = -1;
        QVERIFY(perSpace ? api.copyAllEventDelayedToEventIn(9, &rows) : api.copyAllEventDelayedToEventIn());
        // Only the call for one Space reports a count. Events 41 and 42 were added, while 40 was
        // there before, which makes 2.
        if (perSpace)
            QCOMPARE(rows, 2);
        const QStringList in = eventInRows();
        QCOMPARE(in.size(), 3);
        QCOMPARE(in.at(0), QStringLiteral("40,1,queued"));
        // Which of two different blobs wins is left open on purpose; the test asks only that one
        // of them arrives.
        QVERIFY(in.at(1) == "41,1,first" || in.at(1) == "41,1,second");
        QCOMPARE(in.at(2), QStringLiteral("42,1,plain"));
    }

    void copyBackMissingEventFails_data()
    {
        QTest::addColumn<bool>("perSpace");
        QTest::newRow("per Space") << true;
        QTest::newRow("all Spaces") << false;
    }

    void copyBackMissingEventFails()
    {
        QFETCH(bool, perSpace);
        m_Db->addEventDelayed(9, 76, 1, "kept");
        m_Db->addEventDelayed(9, 77, 1, "vanishes");
        // The trigger removes event 77 right after its insert. The insert itself succeeds, so the
        // copy can only notice the loss by checking that the event is in the incoming queue.
        QVERIFY(execSql("CREATE TRIGGER t_drop AFTER INSERT ON tbl_eventin WHEN NEW.ID = 77 "
                        "BEGIN DELETE FROM tbl_eventin WHERE ID = 77; END"));
        CDBAPI api;
        // Both forms must answer false here, unlike in a clash, where the event is present in some
        // form.
        QVERIFY(!(perSpace ? api.copyAllEventDelayedToEventIn(9) : api.copyAllEventDelayedToEventIn()));
        QCOMPARE(CDBFixture::count("tbl_eventdelayed"), 2);
    }

    void fileSystemEvents()
    {
        CDBAPI api;
        bool duplicate = true;
        QVERIFY(api.insertEventFs(2, "first", "md5-a", &duplicate));
        QVERIFY(!duplicate);
        // A known key in the same Space is not an error: the call returns true, sets the flag and
        // keeps the first event.
        QVERIFY(api.insertEventFs(2, "second", "md5-a", &duplicate));
        QVERIFY(duplicate);
        QCOMPARE(fsEvents(), QList<QByteArray>{"first"});
        // Another Space may hold the same key.
        QVERIFY(api.insertEventFs(3, "third", "md5-a", &duplicate));
        QVERIFY(!duplicate);

        bool updated = false;
        // No row has this key, so nothing changes. The call still returns true, and only the flag
        // tells a caller that no event was replaced.
        QVERIFY(api.updateEventFSByEventMd5(2, "replaced", "md5-b", &updated));
        QVERIFY(!updated);
        // Clears Space 3, whose row would otherwise make the isEmpty() check further down fail.
        CDBAPI().deleteAllEventFs(3);
        QVERIFY(api.updateEventFSByEventMd5(2, "replaced", "md5-a", &updated));
        QVERIFY(updated);
        CDBQuery byKey = api.getEventFsByEventMD5Asc(2, "md5-a");
        QVERIFY(byKey.next());
        QCOMPARE(byKey.valueAsByteArray(QStringLiteral("Event")), QByteArray("replaced"));

        QVERIFY(api.insertEventFs(2, "x", "md5-c"));
        CDBQuery all = api.getAllEventFsAsc(2, 1000);
        QCOMPARE(all.getStatement(),
            QStringLiteral("SELECT * FROM tbl_eventfs WHERE SpaceID = ?  ORDER BY ID ASC LIMIT ?"));
        const QList<unsigned int> ids = idsOf(all);
        // The two rows are the replaced event and "x": updating changed the existing row instead
        // of adding one.
        QCOMPARE(ids.size(), 2);
        QVERIFY(api.deleteEventFs(ids));
        QVERIFY(api.isEmpty(QStringLiteral("tbl_eventfs")));
        QVERIFY(api.insertEventFs(2, "y", "md5-d"));
        QVERIFY(api.deleteAllEventFs());
        QVERIFY(api.isEmpty(QStringLiteral("tbl_eventfs")));
    }

    // The numbers are bit masks. 31 is 1 + 2 + 4 + 8 + 16 and selects the five tables, 18 is 16 +
    // 2 and selects two of them, and 32 lies outside, so nothing is counted and the answer is
    // true.
    void eventCountZero_data()
    {
        QTest::addColumn<int>("tables");
        QTest::addColumn<bool>("zero");
        QTest::newRow("outgoing and uploads") << 18 << true;
        QTest::newRow("all five") << 31 << false;
        QTest::newRow("incoming only") << 1 << false;
        QTest::newRow("no table of the five") << 32 << true;
    }

    void eventCountZero()
    {
        QFETCH(int, tables);
        QFETCH(bool, zero);
        // Space 4 has one incoming event. The outgoing one belongs to Space 5, so it must not
        // affect the "outgoing and uploads" row.
        m_Db->addEventIn(4, 1, "pending");
        m_Db->addEventOut(5, 2, "other space");
        CDBAPI api;
        QCOMPARE(api.isEventCountZero(4, CDBAPI::EventTables(tables)), zero);
        // The list form answers for the Spaces together: the event of Space 4 makes it false
        // although Space 6 is empty.
        QCOMPARE(api.isEventCountZero(QList<unsigned int>{6, 4}, CDBAPI::EventTables(tables)), zero);
        // The count must not leave a transaction open on this connection.
        QVERIFY(!CDBConnection::aquire()->isTransactionRunning());
    }

    // An upload waiting in tbl_transferout counts as an event under its own flag and not under the
    // outgoing one.
    void eventCountZeroSeesUploads()
    {
        QVERIFY(CDBFixture::insertRow("tbl_transferout", {{"SpaceID", 4u}, {"Type", 1}, {"BlobMD5", QByteArray("m")}, {"GlobalID", QByteArray("g")}}));
        CDBAPI api;
        QVERIFY(!api.isEventCountZero(4, CDBAPI::TBL_TRANSFEROUT));
        QVERIFY(api.isEventCountZero(4, CDBAPI::TBL_EVENTOUT));
        QVERIFY(api.isEventCountZero(5, CDBAPI::EventTables(31)));
    }

    void eventCountZeroRefusals_data()
    {
        QTest::addColumn<QList<unsigned int>>("spaces");
        QTest::addColumn<bool>("single");
        QTest::addColumn<int>("tables");
        QTest::addColumn<QStringList>("reports");
        QTest::newRow("Space ID 0") << QList<unsigned int>{0} << true << 31 << QStringList{"spaceID"};
        QTest::newRow("empty list") << QList<unsigned int>{} << false << 31 << QStringList{"!ids.isEmpty()"};
        QTest::newRow("no flags, one Space") << QList<unsigned int>{4} << true << 0 << QStringList{"tables != 0"};
        QTest::newRow("no flags, list") << QList<unsigned int>{4} << false << 0 << QStringList{"tables != 0"};
    }

    // Unusable arguments are answered with false, the same answer as for a queue that still holds
    // events. The failed condition is logged by its text, and no statement reaches the database.
    void eventCountZeroRefusals()
    {
        QFETCH(QList<unsigned int>, spaces);
        QFETCH(bool, single);
        QFETCH(int, tables);
        QFETCH(QStringList, reports);
        CDBAPI api;
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        CLogCapture capture;
        const bool result = single ? api.isEventCountZero(spaces.first(), CDBAPI::EventTables(tables))
                                   : api.isEventCountZero(spaces, CDBAPI::EventTables(tables));
        QVERIFY(!result);
        QCOMPARE(capture.assertConditions(), reports);
        QCOMPARE(recorder.statements(), QStringList());
    }

    void deleteEventTables()
    {
        m_Db->addEventIn(4, 1, "in");
        m_Db->addEventOut(4, 2, "out");
        m_Db->addEventFs(4, "md5", "fs");
        m_Db->addEventDelayed(4, 1, 1, "delayed");
        m_Db->addEventIn(5, 1, "other");
        CDBAPI api;
        CDBStatementRecorder recorder;
        QVERIFY(api.deleteEventTables(4));
        // The order is fixed by this comparison. The upload table is not among the four; the check
        // with 31 below passes because the test put nothing into it.
        QCOMPARE(recorder.statements(),
            QStringList({"DELETE FROM tbl_eventin WHERE SpaceID = ?", "DELETE FROM tbl_eventout WHERE SpaceID = ?",
                "DELETE FROM tbl_eventfs WHERE SpaceID = ?", "DELETE FROM tbl_eventdelayed WHERE SpaceID = ?"}));
        QVERIFY(api.isEventCountZero(4, CDBAPI::EventTables(31)));
        QCOMPARE(CDBFixture::count("tbl_eventin"), 1);
    }

    // A copy-back that dies before its commit leaves both queues as they were.
    void crashBeforeCommitLosesNothing()
    {
        m_Db->addEventDelayed(9, 40, 1, "a");
        m_Db->addEventDelayed(9, 41, 1, "b");
        m_Db->addEventDelayed(9, 41, 2, "b");
        const QString file = m_Db->filePath();
        // Lets go of this process's connections before the helper opens the same database file.
        CDBConnection::releaseAll();

        QProcess child;
        child.start(testHelperPath(QStringLiteral("eventqueueprobe")),
            {QStringLiteral("copy-back"), file, QStringLiteral("9")});
        QVERIFY(child.waitForStarted());
        QByteArray out;
        QElapsedTimer timer;
        timer.start();
        // Waits in slices of at most a second, up to 30 seconds in total, and gives up early if
        // the helper has ended. The output is collected because the marker may arrive in pieces.
        while (!out.contains("COPIED") && timer.elapsed() < 30000) {
            if (child.state() == QProcess::NotRunning)
                break;
            child.waitForReadyRead(1000);
            out += child.readAllStandardOutput();
        }
        QVERIFY2(out.contains("COPIED"), child.readAllStandardError().constData());
        // The process gets no chance to commit or clean up, so its open transaction is left
        // unfinished in the file.
        child.kill(); // SIGKILL
        QVERIFY(child.waitForFinished());
        // Confirms that the helper died from the kill; a normal end could have committed the copy.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        // Counting opens the file again, and SQLite drops the unfinished transaction. The three
        // held rows are still there and the incoming queue is empty.
        QCOMPARE(CDBFixture::count("tbl_eventdelayed"), 3);
        QCOMPARE(CDBFixture::count("tbl_eventin"), 0);
    }
};

KM_TEST_MAIN(TestEventQueue)
#include "tst_eventqueue.moc"
