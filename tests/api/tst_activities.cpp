/*
 * Checks the activity feed, its filters and the questions about single activities by comparing
 * JSON replies with log entries written straight into a test database. The agent and the tests
 * share one process and one CActivities singleton, so a test can send a request and then read from
 * that service which search term and filters it was given, while a fetch hook records the Spaces
 * asked for. init() builds a new clock, database and client session for each test and leaves
 * foreign settings in the service on purpose; cleanup() takes all of it back, as the singleton
 * outlives the tests. The last two tests call the sorting function directly, without HTTP.
 */
#include <algorithm>
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/Activities.h"
#include "core/ActivityDataCache.h"
#include "core/ActivityID.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "db/DBLogMeta.h"
#include "db/DBLogType.h"
#include "platform/qtjson/QtJson.h"
#include "support/ActivityTextTestUtil.h"
#include "support/ApiTestClient.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// 2026-03-01, the day of "now" (12:00 UTC).
constexpr qint64 kActivitiesToday = 2461101;

// Days are Julian day numbers because the log's Date column uses them too, so an entry and its
// expected time come from the same number: kActivitiesToday - 10 is 2026-02-19.
QDateTime activitiesTime(qint64 day, int hour)
{
    return QDateTime(QDate::fromJulianDay(day), QTime(hour, 0), Qt::UTC);
}

// Reduces a feed to its times in the order of the reply, so one comparison checks both which
// entries came and how they were sorted. An entry without a usable time becomes an empty string
// and still counts. A reply that is no list gives an empty result, so check the status as well
// where no entries are expected.
QStringList activitiesTimes(const QVariant &feed)
{
    QStringList times;
    for (const QVariant &activity : feed.toList())
        times << activity.toMap().value(QStringLiteral("dateTime")).toDateTime().toString(Qt::ISODate);
    return times;
}

} // namespace

// The activity feed functions over loopback with a real "api" session, on
// two Spaces of a real database with a seeded activity log, read through
// the real activities service; the service's search settings show what a
// request handed to it.
class TestActivities : public QObject
{
    Q_OBJECT

private:
    // Home directory of the agent, which is started once for the class; the objects below are made
    // anew for each test.
    QTemporaryDir m_Home;
    std::unique_ptr<CActivityTextEnvironment> m_Environment;
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CApiTestClient> m_Client;
    // IDs of the two Spaces and the member Ann as the latest init() created them; not valid yet
    // when a _data function runs.
    quint32 m_Docs = 0;
    quint32 m_Team = 0;
    CSpaceFixture::Member m_Ann;
    // The Space sets the service fetched for its activity view.
    QList<QSet<unsigned int>> m_Fetched;

    // The same instance that answers the HTTP requests, which is why its getters show what a
    // request left behind.
    static CActivities *service() { return CActivities::instance(); }

    // Code and message in one string, for example "21 Unknown user filter: mine", and an empty
    // string for success, so that a data row can state either outcome in one column.
    static QString errorOf(const CApiTestReply &reply)
    {
        return reply.error() == 0 ? QString()
                                  : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

    CApiTestReply post(const QString &function, const QVariantMap &parameters) const
    {
        return m_Client->postJson(function, parameters);
    }

    // The log stores the time of day in milliseconds, so hour 10 becomes 36000000. A failing
    // QVERIFY leaves only this helper: the test is marked as failed, but the caller goes on.
    void addEntry(quint32 space, CDBLogType::LogType type, qint64 day, int hour, const CSpaceFixture::Member &member)
    {
        QVERIFY(m_Fixture->db().addLog(space,
            {{QStringLiteral("Type"), int(type)}, {QStringLiteral("Date"), day},
                {QStringLiteral("Time"), hour * 3600000}, {QStringLiteral("UserID"), member.userID},
                {QStringLiteral("AddressID"), member.addressID}}));
    }

    // Empties the service's cache, which would otherwise carry activities of one test's database
    // over to the next. The cache is shared with the service's own work, so it is touched only
    // under the service's mutex.
    static void clearStore()
    {
        QMutexLocker locker(service()->getMutex());
        service()->getDataCache()->clear();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    // The clock is set before the database and the requests, as the default window and the meaning
    // of "today" follow from it. The registration is logged in before the client is made, and the
    // client needs its session before any test can post.
    void init()
    {
        CTask::setApplicationState(CTask::AppStateRunning);
        m_Environment.reset(new CActivityTextEnvironment);
        m_Clock.reset(new CFakeClock(activitiesTime(kActivitiesToday, 12).toMSecsSinceEpoch()));
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        const QSharedPointer<CSpace> docs = m_Fixture->addSpace(QStringLiteral("Docs"));
        const QSharedPointer<CSpace> team = m_Fixture->addSpace(QStringLiteral("Team"));
        QVERIFY(docs && team);
        m_Docs = docs->getSpaceID();
        m_Team = team->getSpaceID();
        // Ann gets a device because a log entry names its author by user ID and address ID, and
        // addEntry() takes both from the member.
        CSpaceFixture::MemberOptions ann;
        ann.userName = QStringLiteral("Ann");
        ann.devices << CSpaceFixture::DeviceOptions();
        m_Ann = m_Fixture->addMember(m_Docs, ann);
        QVERIFY(m_Ann.userID != 0);
        // Docs: Ann added a file 40 days ago (outside the default window) and
        // 10 days ago, and joined this morning; Team: the local user added a
        // file 5 days ago.
        addEntry(m_Docs, CDBLogType::LT_FileAdded, kActivitiesToday - 40, 10, m_Ann);
        addEntry(m_Docs, CDBLogType::LT_FileAdded, kActivitiesToday - 10, 10, m_Ann);
        addEntry(m_Docs, CDBLogType::LT_UserJoined, kActivitiesToday, 9, m_Ann);
        addEntry(m_Team, CDBLogType::LT_FileAdded, kActivitiesToday - 5, 8, m_Fixture->localMember(m_Team));
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        clearStore();
        // What an earlier request left in the service.
        service()->setSearchTerm(QStringLiteral("earlier"));
        // Differs from NoFilter on purpose: a request without "typeFilter" has to be seen to reset
        // it.
        service()->setSearchFilterOptions(CActivities::PublishFilter, 0);
        // userFilter() relies on this value: after a refused word it expects to find
        // OthersUserFilter still here.
        service()->setUserFilterOptions(CActivities::OthersUserFilter, 0, 0);
        m_Fetched.clear();
        // Records the set of Spaces of each fetch and ignores the other arguments. The hook
        // captures this test object while the service lives on, so cleanup() has to remove it.
        service()->setFetchHookForTesting(
            [this](const QSet<unsigned int> &activitySpaceIDs, JulianDayRange, const QSet<unsigned int> &,
                JulianDayRange) {
                m_Fetched << activitySpaceIDs;
                return true;
            });
    }

    // Runs after failed tests too. The hook goes first, then the service gets neutral settings and
    // an empty cache, and last the objects are destroyed in the reverse order of their creation,
    // so the client is gone before the database it reads through the agent.
    void cleanup()
    {
        service()->setFetchHookForTesting(CActivities::FetchHook());
        service()->setSearchTerm(QString());
        service()->setSearchFilterOptions(CActivities::NoFilter, 0);
        service()->setUserFilterOptions(CActivities::NoUserFilter, 0, 0);
        clearStore();
        m_Client.reset();
        m_Fixture.reset();
        m_Clock.reset();
        m_Environment.reset();
    }

    // ---- The feed ---------------------------------------------------------------

    void noParameters()
    {
        const CApiTestReply reply = m_Client->get(QStringLiteral("getActivities"));
        QCOMPARE(reply.status, 200);
        // All active Spaces, the last 30 days up to now, oldest first.
        QCOMPARE(activitiesTimes(reply.json),
            (QStringList {activitiesTime(kActivitiesToday - 10, 10).toString(Qt::ISODate),
                activitiesTime(kActivitiesToday - 5, 8).toString(Qt::ISODate),
                activitiesTime(kActivitiesToday, 9).toString(Qt::ISODate)}));
        // The service may fetch in several steps, so the sets are united before they are compared
        // with the Spaces of the manager.
        QSet<unsigned int> asked;
        for (const QSet<unsigned int> &ids : qAsConst(m_Fetched))
            asked.unite(ids);
        QCOMPARE(asked, m_Fixture->manager()->getAllSpaceIDs());
        QCOMPARE(asked, (QSet<unsigned int> {m_Docs, m_Team}));
        // Absent parameters mean "no filter", not "as before": the term and filters that init()
        // left must be gone.
        QCOMPARE(service()->getSearchTerm(), QString());
        QCOMPARE(int(service()->getSearchFilter()), int(CActivities::NoFilter));
        QCOMPARE(service()->getUserFilter(), CActivities::NoUserFilter);
        const QVariantMap first = reply.json.toList().first().toMap();
        QCOMPARE(first.value(QStringLiteral("spaceId")).toUInt(), m_Docs);
        QCOMPARE(first.value(QStringLiteral("type")).toString(), QStringLiteral("fileAdded"));
    }

    void windowAndSpaces_data()
    {
        QTest::addColumn<QVariantMap>("parameters");
        // "team", "unknown", "empty" or nothing: what "spaceIds" holds.
        QTest::addColumn<QString>("spaces");
        QTest::addColumn<QStringList>("times");
        const QString tenDaysAgo = activitiesTime(kActivitiesToday - 10, 10).toString(Qt::ISODate);
        const QString fiveDaysAgo = activitiesTime(kActivitiesToday - 5, 8).toString(Qt::ISODate);
        const QString today = activitiesTime(kActivitiesToday, 9).toString(Qt::ISODate);
        const QString fortyDaysAgo = activitiesTime(kActivitiesToday - 40, 10).toString(Qt::ISODate);
        // Only the start is given, so the end stays at "now" and the entry of 40 days ago joins
        // the three of the default window.
        QTest::newRow("from 50 days ago")
            << QVariantMap {{"fromDate", activitiesTime(kActivitiesToday - 50, 0).toString(Qt::ISODate)}}
            << QString() << QStringList {fortyDaysAgo, tenDaysAgo, fiveDaysAgo, today};
        // Only the end is given, here 2026-02-23. The entries of 5 days ago and of today drop out,
        // and the one of 40 days ago stays out too, so the start remains limited although the
        // request does not name it.
        QTest::newRow("up to 6 days ago")
            << QVariantMap {{"toDate", activitiesTime(kActivitiesToday - 6, 0).toString(Qt::ISODate)}} << QString()
            << QStringList {tenDaysAgo};
        // The rows hold words instead of IDs because Qt Test calls the _data function before
        // init() has created the Spaces of the test.
        QTest::newRow("one Space") << QVariantMap() << "team" << QStringList {fiveDaysAgo};
        QTest::newRow("an unknown Space") << QVariantMap() << "unknown" << QStringList();
        QTest::newRow("empty array") << QVariantMap() << "empty" << QStringList();
    }

    void windowAndSpaces()
    {
        QFETCH(QVariantMap, parameters);
        QFETCH(QString, spaces);
        QFETCH(QStringList, times);
        // An absent "spaceIds" means all Spaces, an empty list means none. A row with an empty
        // word therefore adds no parameter at all, which is not the same as the "empty" row.
        if (spaces == QLatin1String("team"))
            parameters.insert(QStringLiteral("spaceIds"), QVariantList {m_Team});
        else if (spaces == QLatin1String("unknown"))
            parameters.insert(QStringLiteral("spaceIds"), QVariantList {4711});
        else if (spaces == QLatin1String("empty"))
            parameters.insert(QStringLiteral("spaceIds"), QVariantList());
        CLogCapture log;
        const CApiTestReply reply = post(QStringLiteral("getActivities"), parameters);
        QCOMPARE(reply.status, 200);
        QCOMPARE(activitiesTimes(reply.json), times);
        // No Space asked for is an answer of its own, not a caller error.
        QCOMPARE(log.assertConditions(), QStringList());
        // An empty reply alone would not show that nothing was read. The sets fetched must not
        // hold the two Spaces either, which would happen if an empty selection were taken for
        // "all". No fetch at all is fine as well.
        if (times.isEmpty()) {
            for (const QSet<unsigned int> &ids : qAsConst(m_Fetched)) {
                QVERIFY(!ids.contains(m_Docs));
                QVERIFY(!ids.contains(m_Team));
            }
        }
    }

    // In a query string "spaceIds=" is the counterpart of the empty JSON array and must not fall
    // back to all Spaces. A single number works without list syntax; Docs then gives two entries,
    // as its third is older than the default window.
    void emptyQueryValue()
    {
        CLogCapture log;
        const CApiTestReply reply = m_Client->get(QStringLiteral("getActivities"), "spaceIds=");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json, QVariant(QVariantList()));
        QCOMPARE(log.assertConditions(), QStringList());
        const CApiTestReply one
            = m_Client->get(QStringLiteral("getActivities"), "spaceIds=" + QByteArray::number(m_Docs));
        QCOMPARE(activitiesTimes(one.json).size(), 2);
    }

    void typeFilter_data()
    {
        QTest::addColumn<QVariant>("words");
        QTest::addColumn<int>("flags");
        QTest::newRow("none") << QVariant() << 0;
        QTest::newRow("empty") << QVariant(QVariantList()) << 0;
        // The words are combined as bits: these two give 24 = 8 + 16, and the three words of the
        // last row 7 = 1 + 2 + 4. "all" gives 63, which is those 31 plus 32, so it is more than
        // the five words together.
        QTest::newRow("comment, publish") << QVariant(QVariantList {"comment", "publish"}) << 24;
        // "all" wins wherever it stands in the list, so the same words are tried in both orders.
        QTest::newRow("all, comment") << QVariant(QVariantList {"all", "comment"}) << 63;
        QTest::newRow("comment, all") << QVariant(QVariantList {"comment", "all"}) << 63;
        QTest::newRow("the other three")
            << QVariant(QVariantList {"conflictAndError", "invitationAndMember", "fileAndVersion"}) << 7;
    }

    // An invalid variant sends no parameter, an empty list sends an empty one. Both must end at 0,
    // although init() had left PublishFilter in the service.
    void typeFilter()
    {
        QFETCH(QVariant, words);
        QFETCH(int, flags);
        QVariantMap parameters;
        if (words.isValid())
            parameters.insert(QStringLiteral("typeFilter"), words);
        const CApiTestReply reply = post(QStringLiteral("getActivities"), parameters);
        QCOMPARE(reply.status, 200);
        QCOMPARE(int(service()->getSearchFilter()), flags);
    }

    // A query value lists the words with commas and has to give the same bits as the JSON array of
    // the same two words.
    void typeFilterAsQueryValue()
    {
        const CApiTestReply reply = m_Client->get(QStringLiteral("getActivities"), "typeFilter=comment,publish");
        QCOMPARE(reply.status, 200);
        QCOMPARE(int(service()->getSearchFilter()), 24);
    }

    // The feed itself is filtered, not just the setting: of the three entries in the default
    // window, the two added files remain and this morning's join is dropped.
    void fileAndVersionFilterKeepsFileActivities()
    {
        const CApiTestReply reply
            = post(QStringLiteral("getActivities"), {{QStringLiteral("typeFilter"), QVariantList {"fileAndVersion"}}});
        QCOMPARE(reply.status, 200);
        QStringList types;
        for (const QVariant &activity : reply.json.toList())
            types << activity.toMap().value(QStringLiteral("type")).toString();
        QCOMPARE(types, (QStringList {QStringLiteral("fileAdded"), QStringLiteral("fileAdded")}));
    }

    void unknownTypeFilter_data()
    {
        QTest::addColumn<QVariantList>("words");
        QTest::addColumn<QString>("error");
        QTest::newRow("comments") << QVariantList {"comments"}
                                  << QStringLiteral("21 Unknown activity filter: comments");
        // Words are matched with their case, so "Comment" is unknown although "comment" is not. A
        // known word before it does not save the request, and the message names the word that
        // failed.
        QTest::newRow("after a known word") << QVariantList {"publish", "Comment"}
                                            << QStringLiteral("21 Unknown activity filter: Comment");
    }

    void unknownTypeFilter()
    {
        QFETCH(QVariantList, words);
        QFETCH(QString, error);
        const CApiTestReply reply = post(QStringLiteral("getActivities"),
            {{QStringLiteral("searchTerm"), QStringLiteral("report")}, {QStringLiteral("typeFilter"), words}});
        QCOMPARE(errorOf(reply), error);
        // The term was handed on first.
        QCOMPARE(service()->getSearchTerm(), QStringLiteral("report"));
        // The refusal comes before any log entry is read.
        QVERIFY(m_Fetched.isEmpty());
    }

    // Absent, empty and "all" mean the same. For the two refused words the expected filter is not
    // a default but the OthersUserFilter that init() had set.
    void userFilter_data()
    {
        QTest::addColumn<QVariant>("word");
        QTest::addColumn<int>("filter");
        QTest::addColumn<QString>("error");
        QTest::newRow("absent") << QVariant() << int(CActivities::NoUserFilter) << QString();
        QTest::newRow("empty") << QVariant(QString()) << int(CActivities::NoUserFilter) << QString();
        QTest::newRow("all") << QVariant(QStringLiteral("all")) << int(CActivities::NoUserFilter) << QString();
        QTest::newRow("myUser") << QVariant(QStringLiteral("myUser")) << int(CActivities::MyUserFilter) << QString();
        QTest::newRow("otherUsers") << QVariant(QStringLiteral("otherUsers")) << int(CActivities::OthersUserFilter)
                                    << QString();
        QTest::newRow("mine") << QVariant(QStringLiteral("mine")) << int(CActivities::OthersUserFilter)
                              << QStringLiteral("21 Unknown user filter: mine");
        QTest::newRow("MyUser") << QVariant(QStringLiteral("MyUser")) << int(CActivities::OthersUserFilter)
                                << QStringLiteral("21 Unknown user filter: MyUser");
    }

    void userFilter()
    {
        QFETCH(QVariant, word);
        QFETCH(int, filter);
        QFETCH(QString, error);
        // The type filter is sent along in each row to show the order of the steps: it is expected
        // to be in place even where the user filter is refused, so it is handed on before the user
        // filter is looked at.
        QVariantMap parameters {{QStringLiteral("typeFilter"), QVariantList {"comment"}}};
        if (word.isValid())
            parameters.insert(QStringLiteral("userFilter"), word);
        const CApiTestReply reply = post(QStringLiteral("getActivities"), parameters);
        QCOMPARE(errorOf(reply), error);
        // A refused word leaves the filter of the earlier request.
        QCOMPARE(int(service()->getUserFilter()), filter);
        QCOMPARE(int(service()->getSearchFilter()), int(CActivities::CommentFilter));
    }

    // ---- One activity -----------------------------------------------------------

    void detailsAndMetas_data()
    {
        QTest::addColumn<QString>("function");
        QTest::newRow("getActivityDetails") << QStringLiteral("getActivityDetails");
        QTest::newRow("getActivityMetas") << QStringLiteral("getActivityMetas");
    }

    // Both functions take the same parameter and share its rules, so one body tests them and picks
    // the matching service call for the comparison.
    void detailsAndMetas()
    {
        QFETCH(QString, function);
        const bool details = function == QLatin1String("getActivityDetails");
        // Leaving out the ID is an error of the caller. An empty ID, asked in the loop below, is
        // not: it gets status 200 and whatever the service answers for it.
        const CApiTestReply missing = post(function, QVariantMap());
        QCOMPARE(errorOf(missing), QStringLiteral("20 Missing Parameter: 'activityId'"));

        const QVariantList feed = m_Client->get(QStringLiteral("getActivities")).json.toList();
        QVERIFY(!feed.isEmpty());
        const QString id = feed.first().toMap().value(QStringLiteral("activityId")).toString();
        QVERIFY(!id.isEmpty());
        for (const QString &asked : {id, QString()}) {
            const CApiTestReply reply = post(function, {{QStringLiteral("activityId"), asked}});
            QCOMPARE(reply.status, 200);
            const QVariant direct = details ? service()->getDetailsForApi(asked) : service()->getMetasForApi(asked);
            bool parsed = false;
            // The direct answer is serialized and parsed once, because JSON has fewer types than
            // QVariant; without this, equal values could differ in type from those in the reply.
            QCOMPARE(reply.json, QtJson::parse(QtJson::serialize(direct), parsed));
            QVERIFY(parsed);
        }
        if (details) {
            // Ann's file ten days ago is one entry.
            const CApiTestReply reply = post(function, {{QStringLiteral("activityId"), id}});
            QCOMPARE(reply.json.toList().size(), 1);
        }
    }

    // Each row on its own would hide the asked activity, or part of it, from a feed: the window
    // ends 35 days ago while the files are 3 days old, the author is the local user, "plan" is in
    // only one of the three names, the type is not a comment, and the Space is a different one.
    void detailsWhateverAnotherCallAsked_data()
    {
        // What a second client's getActivities asks between the listing
        // and the questions about one of its activities.
        QTest::addColumn<QVariantMap>("other");
        QTest::newRow("a past date window")
            << QVariantMap {{"fromDate", activitiesTime(kActivitiesToday - 45, 0).toString(Qt::ISODate)},
                   {"toDate", activitiesTime(kActivitiesToday - 35, 0).toString(Qt::ISODate)}};
        QTest::newRow("other users only") << QVariantMap {{"userFilter", QStringLiteral("otherUsers")}};
        QTest::newRow("a search term") << QVariantMap {{"searchTerm", QStringLiteral("plan")}};
        QTest::newRow("another type") << QVariantMap {{"typeFilter", QVariantList {"comment"}}};
        QTest::newRow("one other Space") << QVariantMap {{"spaceIds", QVariantList {4711}}};
    }

    // An activity ID is answered by what it names: the local user's three
    // files of three days ago, whatever window, filter or search term the
    // last feed request of any client left in the service. Two clients get
    // the same answer.
    void detailsWhateverAnotherCallAsked()
    {
        QFETCH(QVariantMap, other);
        const CSpaceFixture::Member self = m_Fixture->localMember(m_Docs);
        const QStringList names {"report.txt", "notes.txt", "plan.txt"};
        // Log entries refer to texts by ID, so the folder and each file name are stored as details
        // first. All three entries share the folder.
        const unsigned int folder = m_Fixture->db().addLogDetail(m_Docs, QStringLiteral("/"));
        // Same day, user, device and folder, at 8, 9 and 10 o'clock, so that the feed joins them
        // into one activity. The files get the IDs 101, 102 and 103, which lets the metas below
        // show which entry they were taken from.
        for (int i = 0; i < names.size(); ++i) {
            const unsigned int name = m_Fixture->db().addLogDetail(m_Docs, names.at(i));
            const unsigned int logID = m_Fixture->db().addLog(m_Docs,
                {{QStringLiteral("Type"), int(CDBLogType::LT_FileAdded)},
                    {QStringLiteral("Date"), kActivitiesToday - 3}, {QStringLiteral("Time"), (8 + i) * 3600000},
                    {QStringLiteral("UserID"), self.userID}, {QStringLiteral("AddressID"), self.addressID},
                    {QStringLiteral("DetailID1"), folder}, {QStringLiteral("DetailID2"), name}});
            QVERIFY(logID != 0);
            QVERIFY(m_Fixture->db().addLogMeta(m_Docs, logID, CDBLogMetaType::LMT_FileID, 101 + i));
        }
        QString id;
        for (const QVariant &activity : m_Client->get(QStringLiteral("getActivities")).json.toList()) {
            const QVariantMap map = activity.toMap();
            // The joined activity is recognised by its count; the entries from init() are single
            // ones. If the three were not joined, the ID would stay empty and the check after the
            // loop would fail.
            if (map.value(QStringLiteral("count")).toUInt() == 3)
                id = map.value(QStringLiteral("activityId")).toString();
        }
        QVERIFY(!id.isEmpty());
        const QVariantMap asked {{QStringLiteral("activityId"), id}};
        const QVariantList details = post(QStringLiteral("getActivityDetails"), asked).json.toList();
        const QVariantMap metas = post(QStringLiteral("getActivityMetas"), asked).json.toMap();
        // Also guards the loop below, which reads subMessages by index.
        QCOMPARE(details.size(), 3);
        QStringList subMessages;
        for (const QVariant &detail : details)
            subMessages << detail.toMap().value(QStringLiteral("message")).toString();
        // The details have to come in the order of the entries' times, so the i-th message must
        // name the i-th file.
        for (int i = 0; i < names.size(); ++i)
            QVERIFY2(subMessages.at(i).contains(names.at(i)), qPrintable(subMessages.join(QLatin1Char('|'))));
        // The earliest entry's.
        QCOMPARE(metas.value(QStringLiteral("fileId")).toList(), QVariantList {QVariant(qulonglong(101))});
        QCOMPARE(metas.value(QStringLiteral("type")).toString(), QStringLiteral("fileAdded"));

        CApiTestClient second;
        QVERIFY(second.hasSession());
        // Leaves its window, filters or search term in the service that both clients share. The
        // answers taken before this request are the standard for the four that follow.
        QCOMPARE(second.postJson(QStringLiteral("getActivities"), other).status, 200);
        CLogCapture log;
        QCOMPARE(post(QStringLiteral("getActivityDetails"), asked).json.toList(), details);
        QCOMPARE(post(QStringLiteral("getActivityMetas"), asked).json.toMap(), metas);
        QCOMPARE(second.postJson(QStringLiteral("getActivityDetails"), asked).json.toList(), details);
        QCOMPARE(second.postJson(QStringLiteral("getActivityMetas"), asked).json.toMap(), metas);
        QCOMPARE(log.assertConditions(), QStringList());
    }

    // A well-formed ID that matches no log entry: Ann's only entry of that day is her joining.
    // This is not an error to the caller: the details are an empty list, the metas have the type
    // "none", and no assertion is logged.
    void detailsOfAnActivityThatIsNot()
    {
        // Ann added no file today.
        const CActivityID none(CDBLogType::LT_FileAdded, m_Docs, kActivitiesToday, m_Ann.addressID, m_Ann.userID);
        CLogCapture log;
        const QVariantMap asked {{QStringLiteral("activityId"), none.toString()}};
        QCOMPARE(post(QStringLiteral("getActivityDetails"), asked).json, QVariant(QVariantList()));
        const QVariantMap metas = post(QStringLiteral("getActivityMetas"), asked).json.toMap();
        QCOMPARE(metas.value(QStringLiteral("type")).toString(), QStringLiteral("none"));
        QCOMPARE(log.assertConditions(), QStringList());
    }

    // ---- The order --------------------------------------------------------------

    void sortEarliestFirst()
    {
        QVariantList activities;
        QList<qint64> expected;
        // 40 entries, so the sort does more than one insertion pass.
        for (int i = 0; i < 40; ++i) {
            // Mixes the order but stays predictable: 7919 % 40 is 39, so the minutes run 0, 39, 38
            // and so on down to 1. All 40 times differ, so there is exactly one right order.
            const qint64 msecs = 1700000000000LL + qint64((i * 7919) % 40) * 60000;
            expected << msecs;
            activities << QVariantMap {{"dateTime", QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC)}, {"n", i}};
        }
        std::sort(expected.begin(), expected.end());
        CLogCapture log;
        CJsonApi::sortActivitiesByTime(activities);
        QList<qint64> sorted;
        for (const QVariant &activity : qAsConst(activities))
            sorted << activity.toMap().value(QStringLiteral("dateTime")).toDateTime().toMSecsSinceEpoch();
        QCOMPARE(sorted, expected);
        // The message appears when two entries cannot be compared by time; here each has a valid
        // one.
        QVERIFY(!log.contains(QStringLiteral("unable to compare activities")));
    }

    // Entries without a time cannot be ordered properly, so only two things are asked for: the
    // problem is logged, and the same entries are there afterwards. No particular order is
    // expected.
    void sortWithoutDateTimes()
    {
        QVariantList activities;
        for (int i = 0; i < 40; ++i) {
            // Three kinds of broken entries, four of each among the 40: a plain number instead of
            // a map, a map without "dateTime", and a text that is no date. The other 28 have times
            // that fall as i rises, so they start in reverse order and the sort has work to do.
            if (i % 9 == 4)
                activities << QVariant(i);
            else if (i % 9 == 7)
                activities << QVariantMap {{"n", i}};
            else if (i % 9 == 8)
                activities << QVariantMap {{"dateTime", QStringLiteral("yesterday")}, {"n", i}};
            else
                activities << QVariantMap {
                    {"dateTime", QDateTime::fromMSecsSinceEpoch(1700000000000LL - i * 1000, Qt::UTC)}, {"n", i}};
        }
        // Each entry is known by its number i, kept in "n" for maps and as the value itself for
        // the plain numbers.
        QList<int> before;
        for (const QVariant &activity : qAsConst(activities))
            before << (activity.userType() == QMetaType::QVariantMap ? activity.toMap().value("n").toInt()
                                                                      : activity.toInt());
        CLogCapture log;
        CJsonApi::sortActivitiesByTime(activities);
        QVERIFY(log.contains(QStringLiteral("unable to compare activities")));
        // Nothing lost, nothing doubled.
        QList<int> after;
        for (const QVariant &activity : qAsConst(activities))
            after << (activity.userType() == QMetaType::QVariantMap ? activity.toMap().value("n").toInt()
                                                                     : activity.toInt());
        // Sorting both lists takes the order out of the comparison; a lost or doubled entry would
        // still make them differ.
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        QCOMPARE(after, before);
    }
};

KM_TEST_MAIN(TestActivities)
#include "tst_activities.moc"
