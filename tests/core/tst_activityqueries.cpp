/*
 * Checks the activity queries of the process-wide CActivities service against a small log in a
 * fresh test database: three files added and one join on a single day. Each test asks the service
 * for grouped rows, detail rows, API objects or metas and compares them with that known log. The
 * service outlives the test functions, so its data cache is emptied under its mutex before and
 * after each one, and the application state is set back to running. An activity identifier taken
 * from a row or object is the key into the detail, log entry and meta queries. The icon table, the
 * sort comparator and the JSON text of metas are checked as plain functions beside that.
 */
#include <QtTest>

#include <algorithm>
#include <memory>

#include "core/Activities.h"
#include "core/ActivityDataCache.h"
#include "core/ActivityDetailCache.h"
#include "core/ActivityID.h"
#include "core/Space.h"
#include "core/Task.h"
#include "db/DBLog.h"
#include "db/DBLogMeta.h"
#include "support/ActivityTextTestUtil.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

using Row = CActivities::Row;

// 2026-03-01.
constexpr qint64 s_QueriesDay = 2461101;

// Builds the expected and requested times in UTC, so results don't depend on the time zone of the
// machine; activityQueriesTime(day, 11, 30) is 11:30 UTC on that Julian day.
QDateTime activityQueriesTime(qint64 day, int hour, int minute = 0)
{
    return QDateTime(QDate::fromJulianDay(day), QTime(hour, minute), Qt::UTC);
}

// QVariantMap keeps its keys sorted, so callers compare with a list in alphabetical order. A
// variant that holds no map gives an empty list, which then fails the comparison.
QStringList activityQueriesKeys(const QVariant &object)
{
    return object.toMap().keys();
}

} // namespace

class TestActivityQueries : public QObject
{
    Q_OBJECT

private:
    // Created before the fixture and destroyed after it; init() and cleanup() keep that nesting.
    std::unique_ptr<CActivityTextEnvironment> m_Environment;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    unsigned int m_Space = 0;
    CSpaceFixture::Member m_Ann;
    // Log IDs of the three added files in order of time: index 0 is 10:00, index 1 is 11:00 and
    // index 2 is 12:00. The detail test relies on this order.
    QList<unsigned int> m_Added;
    unsigned int m_Joined = 0;

    static CActivities *service() { return CActivities::instance(); }

    // Writes one log row straight into the fixture's database, past the service, and returns its
    // log ID. The time is given in milliseconds since midnight, so 10:00 is 10 * 3600000 =
    // 36000000.
    unsigned int addEntry(int type, qint64 day, int msecs, const CSpaceFixture::Member &member)
    {
        return m_Fixture->db().addLog(m_Space,
            {{QStringLiteral("Type"), type}, {QStringLiteral("Date"), day}, {QStringLiteral("Time"), msecs},
                {QStringLiteral("UserID"), member.userID}, {QStringLiteral("AddressID"), member.addressID}});
    }

    // Asks for the day up to its last millisecond. The total counts log entries rather than rows:
    // the log of init() gives 4 entries but only two rows, since the three files form one group.
    QList<Row> rowsOfDay(unsigned int &total)
    {
        return service()->get({m_Space}, activityQueriesTime(s_QueriesDay, 0),
            QDateTime(QDate::fromJulianDay(s_QueriesDay), QTime(23, 59, 59, 999), Qt::UTC), total);
    }

    // Returns the first row of the type, or an empty Row if there is none. Callers see a missing
    // activity through isEmpty() or through values that fail the comparison.
    static Row rowOfType(const QList<Row> &rows, CDBLogType::LogType type)
    {
        for (const Row &row : rows) {
            if (row.value(CActivities::AR_LogType).value<CDBLogType::LogType>() == type)
                return row;
        }
        return Row();
    }

private slots:
    // Rebuilds everything for each test function. A failed QVERIFY returns from here at once, so
    // later steps may count on a valid fixture, an existing Space and a known member.
    void init()
    {
        CTask::setApplicationState(CTask::AppStateRunning);
        m_Environment.reset(new CActivityTextEnvironment);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        m_Space = space->getSpaceID();
        CSpaceFixture::MemberOptions ann;
        ann.userName = QStringLiteral("Ann");
        ann.devices << CSpaceFixture::DeviceOptions();
        m_Ann = m_Fixture->addMember(m_Space, ann);
        QVERIFY(m_Ann.userID);
        // Three files added by Ann at 10:00, 11:00 and 12:00; Ann joined at
        // 09:00.
        m_Added.clear();
        for (int hour = 10; hour <= 12; ++hour)
            m_Added << addEntry(CDBLogType::LT_FileAdded, s_QueriesDay, hour * 3600000, m_Ann);
        // Written last although its time is the earliest, so the order of insertion differs from
        // the order of time.
        m_Joined = addEntry(CDBLogType::LT_UserJoined, s_QueriesDay, 9 * 3600000, m_Ann);
        // Only the first of the three entries gets metas. metasOfAGroup() therefore finds exactly
        // one file ID and one version ID for the whole group.
        QVERIFY(m_Fixture->db().addLogMeta(m_Space, m_Added.first(), CDBLogMetaType::LMT_FileID, 42));
        QVERIFY(m_Fixture->db().addLogMeta(m_Space, m_Added.first(), CDBLogMetaType::LMT_VersionID, 7));
        // The cache belongs to the process-wide service and still holds what the previous test
        // loaded. Without clearing it, rows from a database that is gone could answer the next
        // query.
        QMutexLocker locker(service()->getMutex());
        service()->getDataCache()->clear();
    }

    void cleanup()
    {
        // notRunningGivesAnEmptyList() leaves the state at stopping, and a failed check leaves a
        // test function early, so the state is restored here rather than in the test.
        CTask::setApplicationState(CTask::AppStateRunning);
        {
            // The inner block gives the mutex back before the fixture is torn down.
            QMutexLocker locker(service()->getMutex());
            service()->getDataCache()->clear();
        }
        m_Fixture.reset();
        m_Environment.reset();
    }

    // The four log entries come out as two API objects, one per type. The loop first checks that
    // both carry the same set of keys, then sorts them by type, since their order in the list is
    // not part of the check.
    void apiActivityObjects()
    {
        const QList<QVariant> objects = service()->getForApi({m_Space}, activityQueriesTime(s_QueriesDay, 0),
            QDateTime(QDate::fromJulianDay(s_QueriesDay), QTime(23, 59, 59, 999), Qt::UTC));
        QCOMPARE(objects.size(), 2);
        QVariantMap added;
        QVariantMap joined;
        for (const QVariant &object : objects) {
            QCOMPARE(activityQueriesKeys(object),
                (QStringList{"activityId", "count", "dateTime", "hasDetails", "message", "spaceId", "subMessage",
                    "type"}));
            // The other branch takes whatever is not fileAdded; the check of its type further down
            // proves that it is the join.
            if (object.toMap().value("type") == QStringLiteral("fileAdded"))
                added = object.toMap();
            else
                joined = object.toMap();
        }
        QCOMPARE(added.value("message").toString(), QStringLiteral("Ann added 3 file(s)."));
        QCOMPARE(added.value("count").toUInt(), 3u);
        QCOMPARE(added.value("hasDetails").toBool(), true);
        QCOMPARE(added.value("spaceId").toUInt(), m_Space);
        // A group carries the time of its latest entry, here 12:00 out of 10:00, 11:00 and 12:00.
        QCOMPARE(added.value("dateTime").toDateTime(), activityQueriesTime(s_QueriesDay, 12));
        QCOMPARE(added.value("subMessage").toString(), QString());
        const CActivityID addedID(added.value("activityId").toString());
        // Log ID 0 marks the identifier of a group; detail rows carry the ID of their own log
        // entry.
        QCOMPARE(addedID.getLogID(), 0u);
        QCOMPARE(addedID.getType(), CDBLogType::LT_FileAdded);
        // One member joined: not grouped by member, count 0, no details.
        QCOMPARE(joined.value("type").toString(), QStringLiteral("userJoined"));
        QCOMPARE(joined.value("count").toUInt(), 0u);
        QCOMPARE(joined.value("hasDetails").toBool(), false);
    }

    // With a second member the join activity changes from count 0 with no details, as checked in
    // apiActivityObjects(), to a real group of two.
    void secondJoinGivesCountTwo()
    {
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        const CSpaceFixture::Member member = m_Fixture->addMember(m_Space, bob);
        QVERIFY(member.userID);
        // One millisecond after Ann's join, so both entries fall on the same day but have
        // different times.
        QVERIFY(addEntry(CDBLogType::LT_UserJoined, s_QueriesDay, 9 * 3600000 + 1, member));
        unsigned int total = 0;
        const Row joined = rowOfType(rowsOfDay(total), CDBLogType::LT_UserJoined);
        QCOMPARE(joined.value(CActivities::AR_Count).toInt(), 2);
        QCOMPARE(joined.value(CActivities::AR_Icon).toString(), CActivities::AIUK_UserGroup);
        // Three files and two joins make five log entries, though they show as two rows.
        QCOMPARE(total, 5u);
    }

    // Each row names a time range, the files expected in the group, the time of that group and the
    // number of log entries counted. Both ends of a range are inclusive.
    void rangeBoundaries_data()
    {
        QTest::addColumn<QDateTime>("from");
        QTest::addColumn<QDateTime>("to");
        QTest::addColumn<int>("addedCount");
        QTest::addColumn<QDateTime>("addedTime");
        QTest::addColumn<unsigned int>("total");
        const qint64 d = s_QueriesDay;
        QTest::newRow("whole day") << activityQueriesTime(d, 0) << activityQueriesTime(d, 23) << 3
                                   << activityQueriesTime(d, 12) << 4u;
        // Start and end are the same instant, and the entry at that instant is still found: one
        // file, one log entry.
        QTest::newRow("exactly 10:00") << activityQueriesTime(d, 10) << activityQueriesTime(d, 10) << 1
                                       << activityQueriesTime(d, 10) << 1u;
        // Leaves out the file of 12:00. The join at 09:00 and the files of 10:00 and 11:00 make a
        // total of 3, and the group's time moves back to 11:00.
        QTest::newRow("ends before the latest") << activityQueriesTime(d, 0) << activityQueriesTime(d, 11, 30) << 2
                                                << activityQueriesTime(d, 11) << 3u;
        // The start time of 10:30 belongs to the previous day and must not cut entries of the
        // later day. The join at 09:00 and the file at 10:00 both count, so the total is 2 with
        // one file.
        QTest::newRow("starts on the day before") << activityQueriesTime(d - 1, 10, 30)
                                                  << activityQueriesTime(d, 10) << 1
                                                  << activityQueriesTime(d, 10) << 2u;
        QTest::newRow("nothing between") << activityQueriesTime(d, 12, 1) << activityQueriesTime(d, 23) << 0
                                         << QDateTime() << 0u;
    }

    // The group has to be built from the entries inside the range alone, so its count and time
    // follow the range instead of the whole day.
    void rangeBoundaries()
    {
        QFETCH(QDateTime, from);
        QFETCH(QDateTime, to);
        QFETCH(int, addedCount);
        QFETCH(QDateTime, addedTime);
        QFETCH(unsigned int, total);
        // Starts at a value no data row expects, so the comparison also proves that get() writes
        // the total when nothing is found.
        unsigned int counted = 99;
        const QList<Row> rows = service()->get({m_Space}, from, to, counted);
        QCOMPARE(counted, total);
        const Row added = rowOfType(rows, CDBLogType::LT_FileAdded);
        if (addedCount == 0) {
            QVERIFY(added.isEmpty());
            return;
        }
        QCOMPARE(added.value(CActivities::AR_Count).toInt(), addedCount);
        QCOMPARE(added.value(CActivities::AR_ActivityTime).toDateTime(), addedTime);
        // For an activity row both time columns agree. They differ in detail rows, where AR_Time
        // is the entry's own time.
        QCOMPARE(added.value(CActivities::AR_Time).toDateTime(), addedTime);
    }

    // Each row spoils one argument of get() and names the condition text that the failed assertion
    // has to report.
    void refusedQueriesGiveEmptyLists_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("assertion");
        QTest::newRow("no Space") << 0 << QStringLiteral("!spaceIDs.isEmpty()");
        QTest::newRow("invalid from") << 1 << QStringLiteral("from.isValid()");
        QTest::newRow("invalid to") << 2 << QStringLiteral("to.isValid()");
    }

    // The value of "which" picks the argument to spoil: 0 the set of Spaces, 1 the start, 2 the
    // end. The other two stay valid, so the single recorded assertion can come only from the
    // spoilt one.
    void refusedQueriesGiveEmptyLists()
    {
        QFETCH(int, which);
        QFETCH(QString, assertion);
        CLogCapture capture;
        // A value other than 0 shows that a refused query resets the total too.
        unsigned int total = 7;
        const QList<Row> rows = service()->get(which == 0 ? QSet<unsigned int>() : QSet<unsigned int>{m_Space},
            which == 1 ? QDateTime() : activityQueriesTime(s_QueriesDay, 0),
            which == 2 ? QDateTime() : activityQueriesTime(s_QueriesDay, 23), total);
        QVERIFY(rows.isEmpty());
        QCOMPARE(total, 0u);
        QCOMPARE(capture.assertConditions(), QStringList{assertion});
    }

    // While the application is stopping the query gives no rows, even though the log has entries
    // for the day. cleanup() sets the state back.
    void notRunningGivesAnEmptyList()
    {
        CTask::setApplicationState(CTask::AppStateStopping);
        unsigned int total = 0;
        QVERIFY(rowsOfDay(total).isEmpty());
    }

    // Follows the identifier of the group into its detail rows. Each detail keeps its own log ID
    // and time but repeats the time and message of the activity, which lets a sorted list keep
    // them together.
    void detailRowsFollowTheirActivity()
    {
        unsigned int total = 0;
        const Row added = rowOfType(rowsOfDay(total), CDBLogType::LT_FileAdded);
        const CActivityID id = added.value(CActivities::AR_ActivityID).value<CActivityID>();
        const QList<Row> details = service()->getDetails(id);
        QCOMPARE(details.size(), 3);
        for (int i = 0; i < details.size(); ++i) {
            const Row &row = details.at(i);
            const CActivityID detailID = row.value(CActivities::AR_ActivityID).value<CActivityID>();
            QCOMPARE(detailID.getLogID(), m_Added.at(i));
            // groupID() leads from a detail back to the identifier of its activity.
            QCOMPARE(detailID.groupID(), id);
            QCOMPARE(row.value(CActivities::AR_Time).toDateTime(), activityQueriesTime(s_QueriesDay, 10 + i));
            QCOMPARE(row.value(CActivities::AR_ActivityTime).toDateTime(), activityQueriesTime(s_QueriesDay, 12));
            QCOMPARE(row.value(CActivities::AR_ActivityMessage).toString(), QStringLiteral("Ann added 3 file(s)."));
            // The flag has to agree with the text, whether or not the entry has a sub-message.
            QCOMPARE(row.value(CActivities::AR_HasSubMessage).toBool(),
                !row.value(CActivities::AR_SubMessage).toString().isEmpty());
            QCOMPARE(row.value(CActivities::AR_RowKind).toInt(), 2);
            QCOMPARE(row.value(CActivities::AR_IsDetail).toBool(), true);
            QCOMPARE(row.value(CActivities::AR_Icon).toString(), QString());
            QCOMPARE(row.value(CActivities::AR_SpaceName).toString(), QStringLiteral("Docs"));
        }
        // The same query through the text form of the identifier, so the text has to parse back
        // into the same group. Detail objects have no count, dateTime or hasDetails key.
        const QVariantList objects = service()->getDetailsForApi(id.toString()).toList();
        QCOMPARE(objects.size(), 3);
        for (const QVariant &object : objects)
            QCOMPARE(activityQueriesKeys(object),
                (QStringList{"activityId", "message", "spaceId", "subMessage", "type"}));
    }

    // Covers the three cases of the look-up: a group, one entry of that group and a log ID that
    // does not exist.
    void logEntryOfAnIdentifier()
    {
        unsigned int total = 0;
        const Row added = rowOfType(rowsOfDay(total), CDBLogType::LT_FileAdded);
        CActivityID id = added.value(CActivities::AR_ActivityID).value<CActivityID>();
        // A group names its earliest entry.
        QCOMPARE(service()->getLogEntry(id).getID(), m_Added.first());
        // Setting a log ID turns the group's identifier into that of a single entry, here the file
        // of 11:00.
        id.setLogID(m_Added.at(1));
        QCOMPARE(service()->getLogEntry(id).getID(), m_Added.at(1));
        // Capturing starts only here, so the list compared below holds nothing from the valid
        // look-ups.
        CLogCapture capture;
        id.setLogID(999999);
        QVERIFY(service()->getLogEntry(id).isEmpty());
        QCOMPARE(capture.assertConditions(), QStringList{"logID && m_Logs.contains(logID)"});
    }

    void metasOfAGroup()
    {
        unsigned int total = 0;
        const Row added = rowOfType(rowsOfDay(total), CDBLogType::LT_FileAdded);
        const CActivityID id = added.value(CActivities::AR_ActivityID).value<CActivityID>();
        // Five parts stay five parts.
        const QString fiveParts = id.toString().section(QLatin1Char('_'), 0, 4);
        // The answer has to repeat the shortened identifier as it was given, not a completed form
        // of it.
        const QVariantMap metas = service()->getMetasForApi(fiveParts).toMap();
        QCOMPARE(metas.value("activityId").toString(), fiveParts);
        QCOMPARE(metas.value("spaceId").toUInt(), m_Space);
        QCOMPARE(metas.value("type").toString(), QStringLiteral("fileAdded"));
        // Metas come as lists because a group can gather several entries; here only the first
        // entry has any, so each list has one element.
        QCOMPARE(metas.value("fileId").toList(), QVariantList{QVariant(qulonglong(42))});
        QCOMPARE(metas.value("versionId").toList(), QVariantList{QVariant(qulonglong(7))});
        // The five keys are activityId, spaceId, type, fileId and versionId.
        QCOMPARE(metas.size(), 5);
    }

    // Text that is no identifier gives empty details, while the metas still name the given text,
    // Space 0 and type "none" and hold no other key.
    void unparsableIdentifier()
    {
        CLogCapture capture;
        QVERIFY(service()->getDetailsForApi(QStringLiteral("nonsense")).toList().isEmpty());
        const QVariantMap metas = service()->getMetasForApi(QStringLiteral("nonsense")).toMap();
        QCOMPARE(metas.value("activityId").toString(), QStringLiteral("nonsense"));
        QCOMPARE(metas.value("spaceId").toUInt(), 0u);
        QCOMPARE(metas.value("type").toString(), QStringLiteral("none"));
        QCOMPARE(metas.size(), 3);
        QVERIFY(capture.assertConditions().contains(QStringLiteral("activityID.isValid()")));
    }

    // For types 1 to 12 the icon depends on the number of entries: one gives the single user, two
    // the group. That makes 24 rows; the rows below them name the icon of one type each.
    void iconTable_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("entries");
        QTest::addColumn<QString>("icon");
        for (int type = 1; type <= 12; ++type) {
            QTest::addRow("%d single", type) << type << 1 << CActivities::AIUK_User;
            QTest::addRow("%d several", type) << type << 2 << CActivities::AIUK_UserGroup;
        }
        QTest::newRow("14") << 14 << 3 << CActivities::AIUK_UserGroup;
        QTest::newRow("15") << 15 << 1 << QStringLiteral("ic_bar_gear");
        QTest::newRow("18") << 18 << 1 << QStringLiteral("ic_space_delete");
        QTest::newRow("19") << 19 << 1 << QStringLiteral("ic_flaeche_key");
        QTest::newRow("23") << 23 << 1 << QStringLiteral("ic_kontext_invite");
        QTest::newRow("27") << 27 << 1 << QStringLiteral("ic_kontext_comment");
        QTest::newRow("31") << 31 << 1 << QStringLiteral("icon_file_type_default");
        QTest::newRow("34") << 34 << 1 << QStringLiteral("ic_kontext_trash");
        QTest::newRow("39") << 39 << 1 << QStringLiteral("ic_folder");
        QTest::newRow("46") << 46 << 1 << QStringLiteral("ic_alert");
        QTest::newRow("52") << 52 << 1 << QStringLiteral("ic_kontext_link");
        QTest::newRow("59") << 59 << 1 << QStringLiteral("envelope");
        QTest::newRow("85") << 85 << 1 << QStringLiteral("ic_space_delete");
        QTest::newRow("86") << 86 << 1 << QStringLiteral("ic_bar_gear");
        // Type 87 expects an empty icon name, so a type can also have no icon.
        QTest::newRow("87") << 87 << 1 << QString();
    }

    void iconTable()
    {
        QFETCH(int, type);
        QFETCH(int, entries);
        QFETCH(QString, icon);
        QCOMPARE(CActivities::iconForType(CDBLogType::LogType(type), entries), icon);
    }

    // Puts the detail rows at the end of the list and adds an activity of the previous day, then
    // lets the comparator restore the order. The day outranks the chosen column and its direction,
    // except when sorting by time.
    void sortingKeepsDetailsUnderTheirActivity()
    {
        unsigned int total = 0;
        QList<Row> rows = rowsOfDay(total);
        const Row added = rowOfType(rows, CDBLogType::LT_FileAdded);
        rows.append(service()->getDetails(added.value(CActivities::AR_ActivityID).value<CActivityID>()));
        // Another day's activity, built by hand.
        Row older = added;
        older.insert(CActivities::AR_ActivityID,
            QVariant::fromValue(CActivityID(CDBLogType::LT_FileAdded, m_Space, s_QueriesDay - 1, 0, 0)));
        // In plain ascending order "AAA" would come before "Ann added 3 file(s).", so this row
        // would move to the front if the message outranked the day.
        older.insert(CActivities::AR_Message, QStringLiteral("AAA"));
        older.insert(CActivities::AR_ActivityTime, activityQueriesTime(s_QueriesDay - 1, 8));
        rows.append(older);
        for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            // Each direction sorts its own copy, so the second pass does not start from the result
            // of the first.
            QList<Row> sorted = rows;
            std::stable_sort(sorted.begin(), sorted.end(), [order](const Row &l, const Row &r) {
                return CActivities::comparator(l, r, CActivities::AR_Message, order);
            });
            // The newest day first in both orders; the detail rows right
            // after their activity.
            QCOMPARE(sorted.last().value(CActivities::AR_Message).toString(), QStringLiteral("AAA"));
            // Finds the activity by comparing whole rows; the older copy differs in identifier,
            // message and time and can't be taken for it.
            const int at = sorted.indexOf(added);
            QVERIFY(at >= 0);
            for (int i = 1; i <= 3; ++i)
                QCOMPARE(sorted.at(at + i).value(CActivities::AR_IsDetail).toBool(), true);
        }
        // By time: the older day first only in ascending order.
        QVERIFY(CActivities::comparator(older, added, CActivities::AR_Time, Qt::AscendingOrder));
        QVERIFY(!CActivities::comparator(older, added, CActivities::AR_Time, Qt::DescendingOrder));
    }

    // An empty map gives a null string. Otherwise each meta becomes an object of its own in one
    // array, with fileId before versionId although versionId was inserted first.
    void metasAsJsonText()
    {
        CDBLogMetaMap metas;
        QCOMPARE(logMetasToJSON(metas), QString());
        // QString compares null and empty as equal, so the check above can't tell them apart.
        QVERIFY(logMetasToJSON(metas).isNull());
        metas.insert(CDBLogMetaType::LMT_VersionID, CDBLogMeta(7, 1, CDBLogMetaType::LMT_VersionID, 7));
        metas.insert(CDBLogMetaType::LMT_FileID, CDBLogMeta(7, 1, CDBLogMetaType::LMT_FileID, 42));
        QCOMPARE(logMetasToJSON(metas), QStringLiteral("[ { \"fileId\": 42 }, { \"versionId\": 7 } ]"));
    }
};

// The test class is declared in a source file, so the moc output has to be included below it.
KM_TEST_MAIN(TestActivityQueries)
#include "tst_activityqueries.moc"
