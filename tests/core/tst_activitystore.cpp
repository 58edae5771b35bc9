/*
 * Tests the activity store: log rows go into per-Space caches, are grouped there by kind of use
 * (activities, search results, desktop and e-mail notifications), and are dropped again by type,
 * day or Space. The first group of tests works on local cache objects filled with hand-made
 * entries. The later ones seed a real test database, call the service's fetch while holding its
 * mutex, and compare the groups and the recorded SQL statements with what is expected. The service
 * and its store are singletons, so init() and cleanup() empty them and reset the application state
 * and the notification settings around each test.
 */
#include <QtTest>

#include <memory>

#include <QCoreApplication>
#include <QTranslator>

#include "core/Activities.h"
#include "core/ActivityDataCache.h"
#include "core/ActivityDetailCache.h"
#include "core/NotificationManager.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/DateTimeHelper.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

using Cache = CActivityDetailCache;

// 2026-03-01, the day CDBFixture::addLog() writes by default.
constexpr qint64 s_ActivityStoreDay = 2461101;

// Builds an entry in memory without a database row, so the cache tests can choose IDs, member and
// time freely. `msecs` counts from midnight and has to stay below 86400000, otherwise QTime is
// invalid; 3600000 gives 01:00.
CDBLog activityStoreEntry(unsigned int id, unsigned int spaceID, CDBLogType::LogType type,
    qint64 day, int msecs, unsigned int addressID, unsigned int userID)
{
    CDBLog log;
    log.setSpaceID(spaceID);
    log.setID(id);
    log.setType(type);
    log.setAddressID(addressID);
    log.setUserID(userID);
    // Fixed to UTC so that day and time of day, which both end up in the groups, don't shift with
    // the time zone of the machine.
    log.setTimestamp(QDateTime(QDate::fromJulianDay(day), QTime::fromMSecsSinceStartOfDay(msecs), Qt::UTC));
    return log;
}

// The log IDs held by all groups of a group cache.
QSet<unsigned int> activityStoreIDs(const Cache *cache, Cache::CacheFlag flag)
{
    QSet<unsigned int> ids;
    // A Space without a cache looks the same as one with empty groups. Tests that care about the
    // difference check the pointer first.
    if (!cache)
        return ids;
    for (const Cache::GroupMap &groups : cache->getGroupCacheByFlag(flag)) {
        for (const ActivityGroup &group : groups) {
            // Iterates over the values of `details`, which are log IDs; the keys are times of day.
            // As a set, the result doesn't show whether an ID sits in more than one group.
            for (const unsigned int id : group.details)
                ids.insert(id);
        }
    }
    return ids;
}

int activityStoreGroupCount(const Cache *cache, Cache::CacheFlag flag, CDBLogType::LogType type)
{
    return cache ? cache->getGroupCacheByFlag(flag).at(type).size() : 0;
}

// The statements of one kind of read among those recorded.
int activityStoreCount(const CDBStatementRecorder &recorder, const QString &fragment)
{
    // Counts statements, not occurrences, by a plain substring. "FROM tbl_log l" with its blank
    // and alias doesn't match reads of tbl_logdetail or tbl_logmeta.
    int n = 0;
    for (const QString &statement : recorder.statements()) {
        if (statement.contains(fragment))
            ++n;
    }
    return n;
}

// Translates the word for today, to tell a stored date text from a new one.
class CActivityStoreTodayTranslator : public QTranslator
{
public:
    // Answers for a single text. The null string returned for the others tells Qt that there is no
    // translation here, so it goes on to the next translator or the source text.
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (QByteArray(context) == "CDateTimeHelper" && QByteArray(sourceText) == "today")
            return QStringLiteral("heute");
        return QString();
    }
    // The base class reports empty as long as no translation file is loaded, and
    // installTranslator() then returns false, which would fail the test that installs this one.
    bool isEmpty() const override { return false; }
};

} // namespace

// Qt Test runs the private slots in the order they are declared, with init() before and cleanup()
// after each one and each data row. A slot ending in _data supplies the rows for the slot of the
// same name.
class TestActivityStore : public QObject
{
    Q_OBJECT

private:
    // Made anew for each test, so Spaces, members and log rows of one test aren't seen by the
    // next.
    std::unique_ptr<CSpaceFixture> m_Fixture;

    static CActivities *service() { return CActivities::instance(); }
    static CActivityDataCache *store() { return CActivities::instance()->getDataCache(); }

    // Sets the bit masks of the kinds that go to desktop, immediate e-mail and daily e-mail; 0
    // chooses none. A failing QVERIFY here returns from this helper only, the calling test goes on
    // and is still marked as failed.
    static void setKinds(int desktop, int immediate, int daily)
    {
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::NOTIFICATION_TYPES, desktop));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES, immediate));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DAILY_EMAIL_NOTIFICATION_TYPES, daily));
    }

    // `count` rows of type 31 by member 1 over three days, in one transaction.
    QList<unsigned int> seed(unsigned int spaceID, int count, const QVariantMap &columns = QVariantMap())
    {
        // Returns the new IDs in insertion order, which the paging test relies on to find the last
        // row of a page. Any failure gives an empty list, so callers compare the size with
        // `count`.
        QList<unsigned int> ids;
        CDBTransactionGuard guard;
        if (!guard.begin())
            return ids;
        for (int i = 0; i < count; ++i) {
            QVariantMap row = columns;
            // Row i = 4 falls on the second day at 4000 ms, that is 00:00:04. 9000 rows make 3000
            // per day. The modulus 80000 keeps the time below the 86400 seconds of a day, and
            // smaller seeds get a different time for each row. Date and Time replace values given
            // in `columns`.
            row.insert(QStringLiteral("Date"), s_ActivityStoreDay + i % 3);
            row.insert(QStringLiteral("Time"), 1000 * (i % 80000));
            const unsigned int id = m_Fixture->db().addLog(spaceID, row);
            if (id == 0)
                return QList<unsigned int>();
            ids.append(id);
        }
        if (!guard.commit())
            return QList<unsigned int>();
        return ids;
    }

private slots:
    void init()
    {
        // A test may have left the state at stopping, in which case fetch() refuses to work.
        CTask::setApplicationState(CTask::AppStateRunning);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        // Daemon mode makes the desktop notification kinds read as 0, so the expectations on
        // notifications hold only outside it.
        QVERIFY(!CKernel::sSettings()->isDaemon());
        // With no kind chosen, a fetch fills no notification groups unless the test picks some
        // itself.
        setKinds(0, 0, 0);
        // The store is used under the service's mutex. The lock ends with this function, so the
        // test body can take it again.
        QMutexLocker locker(service()->getMutex());
        store()->clear();
    }

    void cleanup()
    {
        // Needed after the tests that switch to stopping, also when they end early at a failed
        // check.
        CTask::setApplicationState(CTask::AppStateRunning);
        {
            // The inner block releases the mutex before the settings and the fixture are taken
            // down.
            QMutexLocker locker(service()->getMutex());
            store()->clear();
        }
        CKernel::sSettings()->removeSetting(CSetting::NOTIFICATION_TYPES);
        CKernel::sSettings()->removeSetting(CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES);
        CKernel::sSettings()->removeSetting(CSetting::DAILY_EMAIL_NOTIFICATION_TYPES);
        m_Fixture.reset();
    }

    // ---- One Space's detail cache ------------------------------------------

    void insertWithoutFlagsStoresNothing()
    {
        // Without a flag there is no group the entry could belong to, so insert() reports the
        // failed condition and leaves the cache as it was. The range (0, 0) is the value for
        // "nothing fetched".
        Cache cache(7);
        CDBLog log = activityStoreEntry(1, 7, CDBLogType::LT_FileAdded, s_ActivityStoreDay, 0, 1, 1);
        // Has to exist before the call, since it collects the conditions that fail from here on.
        CLogCapture capture;
        cache.insert(log, Cache::CF_None);
        QCOMPARE(capture.assertConditions(), QStringList{"flags != CF_None"});
        QVERIFY(cache.logs().isEmpty());
        QCOMPARE(cache.getFetchedInterval(Cache::CF_Activities), JulianDayRange(0, 0));
    }

    void insertTwiceAndUnderTwoFlags()
    {
        // Follows one entry through its whole life: inserting is idempotent per flag, a second
        // flag adds a second group for the same stored entry, and the entry goes when its last
        // group does.
        Cache cache(7);
        CDBLog log = activityStoreEntry(5, 7, CDBLogType::LT_FileAdded, s_ActivityStoreDay, 3600000, 2, 3);
        CDBLogMeta meta(7, 5, CDBLogMetaType::LMT_FileID, 44);
        // The meta has its own ID, 70, apart from the ID 5 of its log. The cache keys metas by the
        // former and links both in logMetaIDs().
        meta.setID(70);
        CDBLogMetaMap metas;
        metas.insert(meta.getType(), meta);
        log.setMetas(metas);
        cache.insert(log, Cache::CF_Activities);
        cache.insert(log, Cache::CF_Activities);

        const Cache::GroupMap &groups = cache.getGroupCacheByFlag(Cache::CF_Activities).at(CDBLogType::LT_FileAdded);
        QCOMPARE(groups.size(), 1);
        const ActivityGroup group = groups.first();
        // The key is built from type 31, Space 7, the day, address 2 and user 3. A change in any
        // of these puts an entry into another group.
        QCOMPARE(group.id, CActivityID(QStringLiteral("31_7_2461101_2_3_0")));
        QCOMPARE(group.details.size(), 1);
        // Entries of a group are keyed by their time of day in milliseconds, here 01:00, with the
        // log ID as value. The second insert hit the same key and ID and added nothing.
        QCOMPARE(group.details.value(3600000), 5u);
        // Metas that arrive inside an entry are also put into the cache's own map, from where
        // other reads can find them by ID.
        QCOMPARE(cache.metas().value(70).getValue(), 44ull);
        QCOMPARE(cache.logMetaIDs().values(5), QList<unsigned int>{70});

        cache.insert(log, Cache::CF_Notifications);
        // The stored flags are a bit mask: 1 for activities plus 4 for notifications gives 5.
        QCOMPARE(int(cache.logs().value(5).second), 5);

        QMap<Cache::CacheFlag, QList<unsigned int>> removed;
        // Takes the type out of the notification groups only. The IDs that lost their place are
        // handed back per flag in `removed`, and the entry's mask falls from 5 to 1. Entry and
        // metas stay because the activities group still needs them.
        cache.remove(QSet<CDBLogType::LogType>{CDBLogType::LT_FileAdded}, Cache::CF_Notifications, true, &removed);
        QCOMPARE(removed.value(Cache::CF_Notifications), QList<unsigned int>{5});
        QCOMPARE(int(cache.logs().value(5).second), 1);
        QVERIFY(cache.getGroupCacheByFlag(Cache::CF_Notifications).at(CDBLogType::LT_FileAdded).isEmpty());
        QVERIFY(cache.metas().contains(70));

        // Without any group left the entry and its metas go; details stay.
        CDBLogDetail detail;
        // Detail 9 isn't referenced by entry 5. It is here to show that removing entries leaves
        // the map of details alone.
        detail.set(9, 7, 1, QStringLiteral("/a/"));
        cache.details().insert(9, detail);
        // The last group goes, so the entry, its metas and the links between them go too. The list
        // of removed IDs is optional, as the null pointer shows.
        cache.remove(QSet<CDBLogType::LogType>{CDBLogType::LT_FileAdded}, Cache::CF_Activities, true, nullptr);
        QVERIFY(cache.logs().isEmpty());
        QVERIFY(cache.metas().isEmpty());
        QVERIFY(cache.logMetaIDs().isEmpty());
        QVERIFY(cache.details().contains(9));
    }

    void insertGivesHeldDetailsAndMetas()
    {
        // The reverse of the case before: the cache already holds a detail and a meta, and the
        // entry arrives without their content. insert() has to complete the stored copy from what
        // is held, so that no further read is needed.
        Cache cache(7);
        CDBLogDetail detail;
        detail.set(9, 7, 1, QStringLiteral("/docs/"));
        cache.details().insert(9, detail);
        CDBLogMeta meta(7, 5, CDBLogMetaType::LMT_FileID, 44);
        meta.setID(70);
        cache.metas().insert(70, meta);
        // This link is what lets insert() find meta 70 for entry 5, as the entry itself brings no
        // metas.
        cache.logMetaIDs().insert(5, 70);

        CDBLog log = activityStoreEntry(5, 7, CDBLogType::LT_FileAdded, s_ActivityStoreDay, 0, 2, 3);
        CDBLogDetail slot;
        // The slot carries just an ID, the way a log row refers to its detail. The text has to
        // come from the details map.
        slot.setID(9);
        log.setDetails(slot, CDBLogDetail(), CDBLogDetail(), CDBLogDetail());
        cache.insert(log, Cache::CF_Activities);

        // The out parameter tells whether the content is loaded, which is a different question
        // from the return value. It starts as false so that an untouched variable fails the check.
        bool detailsLoaded = false;
        bool metasLoaded = false;
        const CDBLog stored = cache.logs().value(5).first;
        stored.hasDetails(&detailsLoaded);
        stored.hasMetas(&metasLoaded);
        QVERIFY(detailsLoaded);
        QVERIFY(metasLoaded);
        QCOMPARE(stored.getDetail(0).getDetail(), QStringLiteral("/docs/"));
        QCOMPARE(stored.getMetas().value(CDBLogMetaType::LMT_FileID).getValue(), 44ull);
    }

    void groupingByMember()
    {
        // Joined members are collected in one group per day whoever they are, while added files
        // are split by member. Two entries of each type from members 2/3 and 4/5 therefore give
        // one group and two groups.
        Cache cache(7);
        CDBLog joinedA = activityStoreEntry(1, 7, CDBLogType::LT_UserJoined, s_ActivityStoreDay, 5000, 2, 3);
        CDBLog joinedB = activityStoreEntry(2, 7, CDBLogType::LT_UserJoined, s_ActivityStoreDay, 1000, 4, 5);
        CDBLog addedA = activityStoreEntry(3, 7, CDBLogType::LT_FileAdded, s_ActivityStoreDay, 0, 2, 3);
        CDBLog addedB = activityStoreEntry(4, 7, CDBLogType::LT_FileAdded, s_ActivityStoreDay, 0, 4, 5);
        for (CDBLog *log : {&joinedA, &joinedB, &addedA, &addedB})
            cache.insert(*log, Cache::CF_Activities);

        const Cache::GroupCache &groups = cache.getGroupCacheByFlag(Cache::CF_Activities);
        QCOMPARE(groups.at(CDBLogType::LT_UserJoined).size(), 1);
        const ActivityGroup joined = groups.at(CDBLogType::LT_UserJoined).first();
        // Address and user are 0 in the key because the group stands for no single member.
        QCOMPARE(joined.id.toString(), QStringLiteral("2_7_2461101_0_0_0"));
        // Earliest first.
        QCOMPARE(joined.details.values(), (QList<unsigned int>{2, 1}));
        QCOMPARE(groups.at(CDBLogType::LT_FileAdded).size(), 2);
        // getLogIDs() keeps the time order of the group as well.
        QCOMPARE(cache.getLogIDs({CDBLogType::LT_UserJoined}, Cache::CF_Activities), (QList<unsigned int>{2, 1}));
    }

    void removeDayRangeAndDateTexts()
    {
        // A store of its own, apart from the service's, so the mutex isn't needed. Three days with
        // two types each give entries 1 to 6; dropping the middle day must leave four entries, two
        // groups per type and the outer two date texts.
        CActivityDataCache data(0);
        const unsigned int space = 7;
        unsigned int id = 0;
        for (qint64 day = s_ActivityStoreDay - 1; day <= s_ActivityStoreDay + 1; ++day) {
            for (const CDBLogType::LogType type : {CDBLogType::LT_FileAdded, CDBLogType::LT_UserJoined}) {
                CDBLog log = activityStoreEntry(++id, space, type, day, 0, 2, 3);
                // get() creates the cache of a Space on first use, so the Space needs no
                // preparation.
                data.get(space)->insert(log, Cache::CF_Activities | Cache::CF_DailyEmailNotifications);
            }
            data.getLocalDateString(QDate::fromJulianDay(day));
        }
        // Inserting widens the Space's interval to the days held, here 2461100 to 2461102.
        QCOMPARE(data.get(space)->getFetchedInterval(Cache::CF_Activities),
            JulianDayRange(s_ActivityStoreDay - 1, s_ActivityStoreDay + 1));

        // The range includes both ends, so equal bounds mean exactly one day. Both flags are
        // given; an entry still held under another flag would stay.
        data.invalidate({space}, JulianDayRange(s_ActivityStoreDay, s_ActivityStoreDay),
            Cache::CF_Activities | Cache::CF_DailyEmailNotifications, true);
        const Cache *cache = data.get(space);
        QCOMPARE(cache->getCachedDays(Cache::CF_Activities | Cache::CF_DailyEmailNotifications),
            (QSet<qint64>{s_ActivityStoreDay - 1, s_ActivityStoreDay + 1}));
        QCOMPARE(activityStoreGroupCount(cache, Cache::CF_Activities, CDBLogType::LT_UserJoined), 2);
        QCOMPARE(cache->logs().size(), 4);
        // An interval is just its lowest and highest day. It can't express the gap in the middle,
        // which getCachedDays() above does show.
        QCOMPARE(cache->getFetchedInterval(Cache::CF_DailyEmailNotifications),
            JulianDayRange(s_ActivityStoreDay - 1, s_ActivityStoreDay + 1));
        const QList<QDate> dates = data.getLocalDateStringDates();
        QCOMPARE(QSet<QDate>(dates.begin(), dates.end()),
            (QSet<QDate>{QDate::fromJulianDay(s_ActivityStoreDay - 1), QDate::fromJulianDay(s_ActivityStoreDay + 1)}));

        // An empty set drops every text.
        data.invalidateLocalDateStrings(QSet<qint64>());
        QVERIFY(data.getLocalDateStringDates().isEmpty());

        // The intervals of the notification kinds follow what the caches hold.
        data.updateFetchedIntervals(Cache::CF_DailyEmailNotifications);
        QCOMPARE(data.getFetchedInterval(Cache::CF_DailyEmailNotifications),
            JulianDayRange(s_ActivityStoreDay - 1, s_ActivityStoreDay + 1));
        QCOMPARE(data.getFetchedInterval(Cache::CF_Notifications), JulianDayRange(0, 0));
    }

    void dateTextIsMadeOnce()
    {
        // Shows that a date text is stored with its wording. It would be out of date after a
        // change of language or day unless it is dropped, so the pruning below matters.
        CActivityDataCache data(0);
        const QDate today = QDate::currentDate();
        // Without a translator the source text itself comes back.
        QCOMPARE(data.getLocalDateString(today), QStringLiteral("today"));
        CActivityStoreTodayTranslator translator;
        QVERIFY(QCoreApplication::installTranslator(&translator));
        // Proves that the translator works for a newly made text. Only then does "today" from the
        // store in the next check show that it was served from storage.
        QCOMPARE(CDateTimeHelper::dateToGuiString(today, QLocale::LongFormat), QStringLiteral("heute"));
        // Served as stored until pruned.
        QCOMPARE(data.getLocalDateString(today), QStringLiteral("today"));
        // The set names the days to keep. Today isn't in it, so its text is dropped and made again
        // by the next call, now in the new wording.
        data.invalidateLocalDateStrings({today.toJulianDay() + 1});
        QCOMPARE(data.getLocalDateString(today), QStringLiteral("heute"));
        QVERIFY(QCoreApplication::removeTranslator(&translator));
    }

    void searchStateAndDirtyRule()
    {
        // The rule under test: a search setting that really changes empties the search results and
        // marks the search dirty if a search is active. Setting the same value again touches
        // nothing, so a repeated call costs no new read.
        CActivityDataCache data(0);
        CDBLog log = activityStoreEntry(1, 7, CDBLogType::LT_FileAdded, s_ActivityStoreDay, 0, 2, 3);
        data.get(7)->insert(log, Cache::CF_Activities | Cache::CF_SearchResults);

        // The term is empty already, so this is no change and the results stay.
        data.setSearchTerm(QString());
        QVERIFY(!data.isSearchDirty());
        QCOMPARE(activityStoreIDs(data.get(7), Cache::CF_SearchResults), QSet<unsigned int>{1});

        data.setSearchTerm(QStringLiteral("q1"));
        QVERIFY(data.isSearchDirty());
        QVERIFY(activityStoreIDs(data.get(7), Cache::CF_SearchResults).isEmpty());
        // Entries keep their flags.
        QCOMPARE(int(data.get(7)->logs().value(1).second), 3);

        // The entry must get into the new results although its mask already has the search flag.
        data.get(7)->insert(log, Cache::CF_SearchResults);
        // Stands for a completed fetch, which clears the mark in the same way.
        data.setSearchDirty(false);
        data.setSearchTerm(QStringLiteral("q1"));
        QVERIFY(!data.isSearchDirty());
        QCOMPARE(activityStoreIDs(data.get(7), Cache::CF_SearchResults), QSet<unsigned int>{1});

        // Back to no search: results emptied, not dirty.
        data.setSearchTerm(QString());
        QVERIFY(!data.isSearchDirty());
        QVERIFY(!data.isSearch());
        // The file filter alone is no search.
        data.setSearchFilterOptions(CActivities::NoFilter, 12);
        QVERIFY(!data.isSearch());
        QVERIFY(!data.isSearchDirty());
        // With a type filter set it becomes a search, even though the file ID 12 is the same as
        // before.
        data.setSearchFilterOptions(CActivities::CommentFilter, 12);
        QVERIFY(data.isSearchDirty());
        data.setSearchDirty(false);
        data.setSearchFilterOptions(CActivities::CommentFilter, 12);
        QVERIFY(!data.isSearchDirty());
        // Choosing a member makes the search dirty as well. The user ID is kept for the query; the
        // last argument is the address ID, unused for this filter.
        data.setUserFilterOptions(CActivities::SpaceMemberFilter, 3, 0);
        QVERIFY(data.isSearchDirty());
        QCOMPARE(data.getUserFilterUserID(), 3u);
    }

    void fetchedSpacesAndIntervals()
    {
        // The conditions that fail are collected in one capture, cleared between the steps so that
        // each comparison sees its own step only.
        CActivityDataCache data(0);
        CLogCapture capture;
        data.setFetchedSpaceIDs({}, true);
        QCOMPARE(capture.assertConditions(), QStringList{"!spaceIDs.isEmpty()"});
        // Creates the cache of Space 3. Space 4 has none, so marking both as fetched affects 3
        // alone and doesn't create a cache for 4.
        data.get(3);
        data.setFetchedSpaceIDs({3, 4}, true);
        QCOMPARE(data.getFetchedSpaceIDs(), QSet<unsigned int>{3});
        QCOMPARE(data.getSpaceIDs(), QSet<unsigned int>{3});

        // Activities and search results share one interval: setting it for one changes it for the
        // other.
        data.setFetchedInterval(Cache::CF_SearchResults, JulianDayRange(5, 9));
        QCOMPARE(data.getFetchedInterval(Cache::CF_Activities), JulianDayRange(5, 9));
        capture.clear();
        // No interval belongs to "no flag". The call is reported and answered with the empty
        // range.
        QCOMPARE(data.getFetchedInterval(Cache::CF_None), JulianDayRange(0, 0));
        QCOMPARE(capture.assertConditions(), QStringList{"false"});

        capture.clear();
        // 0 is no valid Space ID and is reported. A valid ID removes the whole cache of the Space,
        // so it is no longer listed.
        data.invalidate(0);
        QCOMPARE(capture.assertConditions(), QStringList{"id"});
        data.invalidate(3);
        QVERIFY(data.getSpaceIDs().isEmpty());
    }

    // ---- Fetching ----------------------------------------------------------

    void fetchRefusals()
    {
        // fetch() is called with the service's mutex held, here and in the tests below.
        QMutexLocker locker(service()->getMutex());
        CLogCapture capture;
        // Spaces without a range and a range without Spaces are both refused. The conditions
        // appear in the order of the two calls.
        QVERIFY(!service()->fetch({1}, JulianDayRange(0, 0), {}, JulianDayRange(0, 0)));
        QVERIFY(!service()->fetch({}, JulianDayRange(1, 2), {}, JulianDayRange(1, 2)));
        QCOMPARE(capture.assertConditions(),
            (QStringList{"(activityFetchRange != JulianDayRange(0,0))",
                "!activitySpaceIDs.isEmpty() || !notificationSpaceIDs.isEmpty()"}));

        // Notifications only while no kind is chosen: nothing is read.
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        // This counts as success: init() chose no notification kinds, so there is nothing to do
        // and no statement is sent.
        QVERIFY(service()->fetch({}, JulianDayRange(0, 0), {1}, JulianDayRange(1, 2)));
        QCOMPARE(recorder.count(), 0);

        // The state is checked before the first statement, so the refusal costs no read.
        CTask::setApplicationState(CTask::AppStateStopping);
        QVERIFY(!service()->fetch({1}, JulianDayRange(1, 2), {}, JulianDayRange(0, 0)));
        QCOMPARE(recorder.count(), 0);
    }

    void fetchReadsPages_data()
    {
        // A page holds 4000 rows and reading ends at the first page that isn't full. 9000 rows
        // take 4000 + 4000 + 1000. 8000 rows need a third, empty read, because a full second page
        // doesn't tell that it was the last. 3999 rows end after one.
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("pages");
        QTest::newRow("9000") << 9000 << 3;
        QTest::newRow("8000") << 8000 << 3;
        QTest::newRow("3999") << 3999 << 1;
    }

    void fetchReadsPages()
    {
        QFETCH(int, rows);
        QFETCH(int, pages);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Pages"));
        QVERIFY(space);
        const unsigned int spaceID = space->getSpaceID();
        const QList<unsigned int> ids = seed(spaceID, rows);
        QCOMPARE(ids.size(), rows);

        QMutexLocker locker(service()->getMutex());
        // Started after seeding, so the inserts aren't among the statements.
        CDBStatementRecorder recorder;
        QVERIFY(service()->fetch({spaceID}, JulianDayRange(s_ActivityStoreDay, s_ActivityStoreDay + 2), {},
            JulianDayRange(0, 0)));

        QStringList reads;
        // The expanded form has the bound values filled in, which the search for literal IDs below
        // needs.
        for (const QString &statement : recorder.expanded()) {
            if (statement.startsWith(QStringLiteral("SELECT l.* FROM tbl_log l")))
                reads << statement;
        }
        QCOMPARE(reads.size(), pages);
        QVERIFY(!reads.first().contains(QStringLiteral("l.ID >")));
        // Each further page starts after the last ID of the page before it: page 1 after
        // ids.at(3999), page 2 after ids.at(7999). The blank after the number keeps 4000 from
        // matching 40001.
        for (int page = 1; page < pages; ++page)
            QVERIFY2(reads.at(page).contains(QStringLiteral("l.ID > %1 ").arg(ids.at(4000 * page - 1))),
                qPrintable(reads.at(page)));

        const Cache *cache = store()->find(spaceID);
        QVERIFY(cache);
        QCOMPARE(cache->logs().size(), rows);
        QVERIFY(cache->isFetched());
        // Space, type and member are the same for all rows, so the three days alone split them
        // into groups.
        QCOMPARE(activityStoreGroupCount(cache, Cache::CF_Activities, CDBLogType::LT_FileAdded), 3);
        QCOMPARE(activityStoreIDs(cache, Cache::CF_Activities).size(), rows);
        QVERIFY(activityStoreIDs(cache, Cache::CF_SearchResults).isEmpty());
        QVERIFY(activityStoreIDs(cache, Cache::CF_Notifications).isEmpty());
    }

    void fetchRowRules()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Rules"));
        QVERIFY(space);
        const unsigned int s = space->getSpaceID();
        CDBFixture &db = m_Fixture->db();
        // One row per rule. The activity range is the one day and the notification range starts
        // five days earlier, so a row can be wanted for one use and not for the other.
        const unsigned int added = db.addLog(s);
        const unsigned int folderChanged = db.addLog(s, {{"Type", 45}});
        const unsigned int unknown = db.addLog(s, {{"Type", 90}});
        // This flag keeps the row out of the desktop notifications; it still counts as an activity
        // and for immediate e-mail.
        const unsigned int shown = db.addLog(s, {{"Flags", 4}});
        const unsigned int none = db.addLog(s, {{"Type", 0}});
        // Before the activity range but within the notification range, so it is found in the
        // notification groups alone.
        const unsigned int earlier = db.addLog(s, {{"Date", s_ActivityStoreDay - 5}});
        const unsigned int joined = db.addLog(s, {{"Type", 2}});
        const unsigned int meta = db.addLogMeta(s, joined, CDBLogMetaType::LMT_UserRights, 0x541);
        // The fixture returns 0 for a row it couldn't write, so one check covers them all.
        QVERIFY(added && folderChanged && unknown && shown && none && earlier && joined && meta);
        // Desktop takes all kinds, immediate e-mail just the kind with bit 4, daily e-mail none.
        // That is why the joined member shows up in the desktop group and not in the e-mail group.
        setKinds(63, 4, 0);

        QMutexLocker locker(service()->getMutex());
        CLogCapture capture;
        QVERIFY(service()->fetch({s}, JulianDayRange(s_ActivityStoreDay, s_ActivityStoreDay), {s},
            JulianDayRange(s_ActivityStoreDay - 5, s_ActivityStoreDay)));
        // Type 0 is reported (by the fetch and by the grouping rule) and still stored.
        QCOMPARE(capture.assertConditions(), (QStringList{"false", "false"}));

        const Cache *cache = store()->find(s);
        QVERIFY(cache);
        // Types 45 and 90 aren't merely left out of the groups, they aren't stored at all.
        QVERIFY(!cache->logs().contains(folderChanged));
        QVERIFY(!cache->logs().contains(unknown));
        QCOMPARE(activityStoreIDs(cache, Cache::CF_Activities), (QSet<unsigned int>{added, shown, none, joined}));
        QCOMPARE(activityStoreIDs(cache, Cache::CF_Notifications), (QSet<unsigned int>{added, earlier, joined}));
        QCOMPARE(activityStoreIDs(cache, Cache::CF_ImmediateEmailNotifications),
            (QSet<unsigned int>{added, shown, earlier}));
        QVERIFY(activityStoreIDs(cache, Cache::CF_DailyEmailNotifications).isEmpty());
        // The member type came with its metas.
        bool metasLoaded = false;
        const CDBLog member = cache->logs().value(joined).first;
        QVERIFY(member.hasMetas(&metasLoaded));
        QVERIFY(metasLoaded);
        QCOMPARE(member.getMetas().value(CDBLogMetaType::LMT_UserRights).getValue(), 0x541ull);
        // The meta is also in the cache's own map under its ID and leads back to the log it
        // belongs to.
        QCOMPARE(cache->metas().value(meta).getLogID(), joined);
    }

    void fetchPassesAPageOfSkippedRows()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Skipped"));
        QVERIFY(space);
        const unsigned int s = space->getSpaceID();
        // A whole page of types the store does not know, then one it does.
        QCOMPARE(seed(s, 4000, {{"Type", 90}}).size(), 4000);
        const unsigned int added = m_Fixture->db().addLog(s);
        QVERIFY(added);

        QMutexLocker locker(service()->getMutex());
        CDBStatementRecorder recorder;
        QVERIFY(service()->fetch({s}, JulianDayRange(s_ActivityStoreDay, s_ActivityStoreDay + 2), {},
            JulianDayRange(0, 0)));
        // The full page of 4000 skipped rows, then a short page with the single known row.
        QCOMPARE(activityStoreCount(recorder, QStringLiteral("FROM tbl_log l")), 2);
        const Cache *cache = store()->find(s);
        QVERIFY(cache);
        QCOMPARE(activityStoreIDs(cache, Cache::CF_Activities), QSet<unsigned int>{added});
    }

    void fetchNotificationsOnly()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Notes"));
        QVERIFY(space);
        const unsigned int s = space->getSpaceID();
        CDBFixture &db = m_Fixture->db();
        // Of the three rows just this one is both of a wanted type and still to be notified. The
        // file row has an unwanted type, and the last one carries the flags 4, 8 and 16 already.
        const unsigned int comment = db.addLog(s, {{"Type", 27}});
        const unsigned int file = db.addLog(s);
        const unsigned int done = db.addLog(s, {{"Type", 27}, {"Flags", 4 | 8 | 16}});
        QVERIFY(comment && file && done);
        setKinds(0, 0, CActivities::CommentFilter);

        QMutexLocker locker(service()->getMutex());
        CDBStatementRecorder recorder;
        // For notifications the range (0, 0) is accepted, unlike for activities, and the row is
        // found all the same.
        QVERIFY(service()->fetch({}, JulianDayRange(0, 0), {s}, JulianDayRange(0, 0)));
        const Cache *cache = store()->find(s);
        QVERIFY(cache);
        QCOMPARE(activityStoreIDs(cache, Cache::CF_DailyEmailNotifications), QSet<unsigned int>{comment});
        QVERIFY(activityStoreIDs(cache, Cache::CF_Activities).isEmpty());
        // A Space counts as fetched through its activities; reading notifications doesn't set
        // this.
        QVERIFY(!cache->isFetched());
        QCOMPARE(cache->logs().size(), 1);
        // Only the wanted types are read.
        QCOMPARE(activityStoreCount(recorder, QStringLiteral("FROM tbl_log l")), 1);
    }

    void searchTermMatchesNames()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("DOCS");
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        const unsigned int s = space->getSpaceID();
        // Makes sure that the name differs from the term "docs" used below in case only.
        QCOMPARE(space->getLocalName(), QStringLiteral("DOCS"));
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bobby");
        const CSpaceFixture::Member member = m_Fixture->addMember(s, bob);
        QVERIFY(member.userID != 0);

        QSet<unsigned int> spaces;
        QSet<unsigned int> users;
        QSet<unsigned int> addresses;
        // An empty term matches nothing, instead of everything as an empty substring would.
        service()->getIDsBySearchTerm({s}, QString(), spaces, users, addresses);
        QVERIFY(spaces.isEmpty() && users.isEmpty() && addresses.isEmpty());
        // Space 999 doesn't exist and is passed over without harm to the result. Case is ignored.
        service()->getIDsBySearchTerm({s, 999}, QStringLiteral("docs"), spaces, users, addresses);
        QCOMPARE(spaces, QSet<unsigned int>{s});
        QVERIFY(users.isEmpty());
        // A part of the name is enough: "BOB" is found in "bobby". The member is reported by user
        // ID and by address ID.
        service()->getIDsBySearchTerm({s}, QStringLiteral("BOB"), spaces, users, addresses);
        QCOMPARE(users, QSet<unsigned int>{member.userID});
        QCOMPARE(addresses, QSet<unsigned int>{member.addressID});
        // Added to, not cleared.
        QCOMPARE(spaces, QSet<unsigned int>{s});
    }

    void fetchSearch_data()
    {
        // The five rows are: "mine" and "spaceComment" by the local member, "bobs", "comment" and
        // "joined" by the other. File 100 belongs to "mine" and "comment", file 200 to "bobs".
        QTest::addColumn<QString>("term");
        QTest::addColumn<int>("filter");
        QTest::addColumn<bool>("fileFilter");
        QTest::addColumn<int>("userFilter");
        // Rows expected in the search results, by their names below.
        QTest::addColumn<QStringList>("expected");

        // Found in "/reports/q1.pdf" and, ignoring case, in "nice Reports".
        QTest::newRow("term in a detail") << "reports" << 0 << false << 0 << QStringList{"mine", "comment"};
        // A hit in the Space's name makes all of its rows match, whatever their details say.
        QTest::newRow("term in the Space name") << "folder" << 0 << false << 0
                                                << QStringList{"mine", "bobs", "comment", "joined", "spaceComment"};
        QTest::newRow("term in a member name") << "bobby" << 0 << false << 0
                                               << QStringList{"bobs", "comment", "joined"};
        QTest::newRow("type filter") << "" << int(CActivities::CommentFilter) << false << 0
                                     << QStringList{"comment", "spaceComment"};
        QTest::newRow("file filter") << "" << int(CActivities::All) << true << 0 << QStringList{"mine", "comment"};
        QTest::newRow("file filter, files only") << "" << int(CActivities::FileAndVersionFilter) << true << 0
                                                 << QStringList{"mine"};
        QTest::newRow("mine") << "" << 0 << false << int(CActivities::MyUserFilter)
                              << QStringList{"mine", "spaceComment"};
        // Term and member filter both have to hold. The name matches the other member's rows and
        // the filter admits one's own, so nothing is left.
        QTest::newRow("mine, another's name") << "bobby" << 0 << false << int(CActivities::MyUserFilter)
                                              << QStringList();
        QTest::newRow("others") << "" << 0 << false << int(CActivities::OthersUserFilter)
                                << QStringList{"bobs", "comment", "joined"};
        // "mine" has the term in its detail too, but the member filter rules it out.
        QTest::newRow("others, own detail") << "reports" << 0 << false << int(CActivities::OthersUserFilter)
                                            << QStringList{"comment"};
        QTest::newRow("member") << "" << 0 << false << int(CActivities::SpaceMemberFilter)
                                << QStringList{"bobs", "comment", "joined"};
        QTest::newRow("address") << "" << 0 << false << int(CActivities::UserAddressFilter)
                                 << QStringList{"mine", "spaceComment"};
    }

    void fetchSearch()
    {
        QFETCH(QString, term);
        QFETCH(int, filter);
        QFETCH(bool, fileFilter);
        QFETCH(int, userFilter);
        QFETCH(QStringList, expected);

        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Folder");
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        const unsigned int s = space->getSpaceID();
        const CSpaceFixture::Member me = m_Fixture->localMember(s);
        CSpaceFixture::MemberOptions bobOptions;
        bobOptions.userName = QStringLiteral("bobby");
        const CSpaceFixture::Member bob = m_Fixture->addMember(s, bobOptions);
        QVERIFY(me.addressID != 0 && bob.addressID != 0);
        // The member filters compare with the address of the local user, which is known only once
        // the address book is loaded. The next check makes sure it is the member used here.
        CUserManager::instance()->initAddressBook();
        QCOMPARE(CUserManager::instance()->getSelf().getAddressID(), me.addressID);

        CDBFixture &db = m_Fixture->db();
        const unsigned int reports = db.addLogDetail(s, QStringLiteral("/reports/q1.pdf"));
        const unsigned int photos = db.addLogDetail(s, QStringLiteral("/photos/cat.png"));
        const unsigned int nice = db.addLogDetail(s, QStringLiteral("nice Reports"));
        // The columns are taken by value, so adding the member doesn't alter the caller's map.
        // Both lambdas set user and address together, as rows are filtered by either one.
        auto byMe = [&](QVariantMap columns) {
            columns.insert(QStringLiteral("UserID"), me.userID);
            columns.insert(QStringLiteral("AddressID"), me.addressID);
            return db.addLog(s, columns);
        };
        auto byBob = [&](QVariantMap columns) {
            columns.insert(QStringLiteral("UserID"), bob.userID);
            columns.insert(QStringLiteral("AddressID"), bob.addressID);
            return db.addLog(s, columns);
        };
        QMap<QString, unsigned int> rows;
        rows.insert(QStringLiteral("mine"), byMe({{"DetailID1", reports}}));
        rows.insert(QStringLiteral("bobs"), byBob({{"DetailID1", photos}}));
        rows.insert(QStringLiteral("comment"), byBob({{"Type", 27}, {"DetailID1", nice}}));
        rows.insert(QStringLiteral("joined"), byBob({{"Type", 2}}));
        rows.insert(QStringLiteral("spaceComment"), byMe({{"Type", 29}}));
        // The file filter goes by this meta. "joined" and "spaceComment" have none and can't match
        // a file.
        db.addLogMeta(s, rows.value(QStringLiteral("mine")), CDBLogMetaType::LMT_FileID, 100);
        db.addLogMeta(s, rows.value(QStringLiteral("bobs")), CDBLogMetaType::LMT_FileID, 200);
        db.addLogMeta(s, rows.value(QStringLiteral("comment")), CDBLogMetaType::LMT_FileID, 100);

        service()->setSearchTerm(term);
        // File 100 is passed only for the rows that test the file filter; 0 means no file.
        service()->setSearchFilterOptions(CActivities::Filters(filter), fileFilter ? 100 : 0);
        const CActivities::UserFilter who = CActivities::UserFilter(userFilter);
        // The user ID goes with the member filter and the address ID with the address filter. For
        // the other filters both are 0.
        service()->setUserFilterOptions(who, who == CActivities::SpaceMemberFilter ? bob.userID : 0,
            who == CActivities::UserAddressFilter ? me.addressID : 0);
        // Each data row has to be a search in its own right and call for a new read, otherwise the
        // fetch below would test nothing.
        QVERIFY(service()->isSearch());
        QVERIFY(service()->isSearchDirty());

        QMutexLocker locker(service()->getMutex());
        CDBStatementRecorder recorder;
        QVERIFY(service()->fetch({s}, JulianDayRange(s_ActivityStoreDay, s_ActivityStoreDay), {},
            JulianDayRange(0, 0)));
        // A fetch that ran to its end clears the mark. One that is stopped keeps it, as a later
        // test shows.
        QVERIFY(!service()->isSearchDirty());

        QSet<unsigned int> wanted;
        for (const QString &name : expected)
            wanted.insert(rows.value(name));
        const Cache *cache = store()->find(s);
        QVERIFY(cache);
        QCOMPARE(activityStoreIDs(cache, Cache::CF_SearchResults), wanted);
        const QList<unsigned int> all = rows.values();
        // The search narrows its own group only. The same fetch puts all five rows into the
        // activities.
        QCOMPARE(activityStoreIDs(cache, Cache::CF_Activities), QSet<unsigned int>(all.begin(), all.end()));

        // The member filter as the statement carries it.
        QString statement;
        // Reads for a search start with "SELECT r.*", plain ones with "SELECT l.*".
        for (const QString &text : recorder.expanded()) {
            if (text.startsWith(QStringLiteral("SELECT r.*")))
                statement = text;
        }
        QVERIFY(!statement.isEmpty());
        // The filter is applied in the query itself, by the local user's address: equal for one's
        // own rows, unequal for the others'.
        if (who == CActivities::MyUserFilter)
            QVERIFY(statement.contains(QStringLiteral("l.AddressID = %1").arg(me.addressID)));
        if (who == CActivities::OthersUserFilter)
            QVERIFY(statement.contains(QStringLiteral("l.AddressID != %1").arg(me.addressID)));
    }

    void detailsAndMetasLoadInChunks()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Chunks"));
        QVERIFY(space);
        const unsigned int s = space->getSpaceID();
        // More than fits into one statement, so that the loading has to be split.
        const int n = 1200;
        {
            CDBTransactionGuard guard;
            QVERIFY(guard.begin());
            for (int i = 0; i < n; ++i) {
                const unsigned int detail = m_Fixture->db().addLogDetail(s, QStringLiteral("/file-%1").arg(i));
                const unsigned int log = m_Fixture->db().addLog(s, {{"DetailID1", detail}});
                QVERIFY(detail && log);
                // File i gets the meta value 1000 + i and the detail "/file-i". The pair lets the
                // check at the end notice a detail given to the wrong log: 1007 has to go with
                // "/file-7".
                QVERIFY(m_Fixture->db().addLogMeta(s, log, CDBLogMetaType::LMT_FileID, 1000 + i));
            }
            QVERIFY(guard.commit());
        }

        QMutexLocker locker(service()->getMutex());
        QVERIFY(service()->fetch({s}, JulianDayRange(s_ActivityStoreDay, s_ActivityStoreDay), {}, JulianDayRange(0, 0)));
        const Cache *cache = store()->find(s);
        QVERIFY(cache);
        QCOMPARE(cache->logs().size(), n);
        // Rows of this type are stored with the IDs of their details only; the texts are loaded
        // later, when they are asked for.
        QVERIFY(cache->details().isEmpty());

        CDBStatementRecorder recorder;
        QVERIFY(store()->updateLogDetailsAndMetas({CDBLogType::LT_FileAdded}, Cache::CF_Activities));
        // Three reads for 1200 IDs, per table, instead of one read for each entry.
        QCOMPARE(activityStoreCount(recorder, QStringLiteral("tbl_logdetail")), 3);
        QCOMPARE(activityStoreCount(recorder, QStringLiteral("tbl_logmeta")), 3);
        QCOMPARE(cache->details().size(), n);
        QCOMPARE(cache->metas().size(), n);
        // Loading has to update the stored entries too, not just the maps of details and metas
        // beside them.
        for (const Cache::LogEntry &entry : cache->logs()) {
            bool detailsLoaded = false;
            bool metasLoaded = false;
            entry.first.hasDetails(&detailsLoaded);
            entry.first.hasMetas(&metasLoaded);
            QVERIFY(detailsLoaded && metasLoaded);
            const unsigned long long file = entry.first.getMetas().value(CDBLogMetaType::LMT_FileID).getValue();
            QCOMPARE(entry.first.getDetail(0).getDetail(), QStringLiteral("/file-%1").arg(file - 1000));
        }

        recorder.clear();
        // What is loaded isn't read again, so a repeated call succeeds without a single statement.
        QVERIFY(store()->updateLogDetailsAndMetas({CDBLogType::LT_FileAdded}, Cache::CF_Activities));
        QCOMPARE(recorder.count(), 0);

        // One group: reported when absent.
        CLogCapture capture;
        // This overload names one group by Space, type, day and member. There is none on the
        // following day, so it reports the key and returns false.
        QVERIFY(!store()->updateLogDetailsAndMetas(s, CDBLogType::LT_FileAdded, s_ActivityStoreDay + 1, 1, 1,
            Cache::CF_Activities));
        QCOMPARE(capture.assertConditions(), QStringList{"gc[type].contains(groupKey)"});
        QVERIFY(store()->updateLogDetailsAndMetas(s, CDBLogType::LT_FileAdded, s_ActivityStoreDay, 1, 1,
            Cache::CF_Activities));
        QCOMPARE(recorder.count(), 0);
    }

    void stopInTheMiddleOfAFetch()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Stop"));
        QVERIFY(space);
        const unsigned int s = space->getSpaceID();
        QCOMPARE(seed(s, 9000).size(), 9000);
        // Turns the fetch into a search, so its statements start with "SELECT r.*", the text the
        // hook below looks for, and there is a dirty mark to observe.
        service()->setSearchFilterOptions(CActivities::FileAndVersionFilter, 0);
        QVERIFY(service()->isSearchDirty());

        QMutexLocker locker(service()->getMutex());
        CDBStatementRecorder recorder;
        int pages = 0;
        // The counter goes up only for the search reads, since the left side of the condition is
        // tested first. The state thus changes during page 2 and not during some other statement.
        recorder.setOnStatement([&pages](const QString &statement) {
            // The application stops while the second page is read.
            if (statement.startsWith(QStringLiteral("SELECT r.*")) && ++pages == 2)
                CTask::setApplicationState(CTask::AppStateStopping);
        });
        QVERIFY(!service()->fetch({s}, JulianDayRange(s_ActivityStoreDay, s_ActivityStoreDay + 2), {},
            JulianDayRange(0, 0)));
        // The hook refers to the local `pages`, so it is taken off before that variable goes out
        // of scope.
        recorder.setOnStatement(nullptr);
        QCOMPARE(pages, 2);
        const Cache *cache = store()->find(s);
        QVERIFY(cache);
        // The first page stays stored, the rows of the second are discarded, and no third read
        // follows. 4000 of the 9000 rows remain.
        QCOMPARE(cache->logs().size(), 4000);
        QCOMPARE(activityStoreIDs(cache, Cache::CF_SearchResults).size(), 4000);
        // A partial result must not pass for a complete one: the search stays dirty and the Space
        // isn't marked as fetched, so a later fetch is still called for.
        QVERIFY(service()->isSearchDirty());
        QVERIFY(!cache->isFetched());
    }

    void clearEmptiesEverything()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Clear"));
        QVERIFY(space);
        const unsigned int s = space->getSpaceID();
        QVERIFY(m_Fixture->db().addLog(s));
        // Gives each part of the search state a value other than its default, so that the checks
        // at the end can tell a reset from a value that was never set.
        service()->setSearchTerm(QStringLiteral("x"));
        service()->setUserFilterOptions(CActivities::SpaceMemberFilter, 4, 0);
        service()->setSearchFilterOptions(CActivities::CommentFilter, 9);

        QMutexLocker locker(service()->getMutex());
        QVERIFY(service()->fetch({s}, JulianDayRange(s_ActivityStoreDay, s_ActivityStoreDay), {}, JulianDayRange(0, 0)));
        // Set by hand for all flags, because the fetch wouldn't have filled the notification
        // intervals.
        for (const Cache::CacheFlag flag : Cache::s_CacheFlags)
            store()->setFetchedInterval(flag, JulianDayRange(1, 2));
        store()->getLocalDateString(QDate(2026, 3, 1));
        QVERIFY(store()->getAddressBookCache());
        QVERIFY(!store()->getSpaceIDs().isEmpty());

        store()->clear();
        for (const Cache::CacheFlag flag : Cache::s_CacheFlags)
            QCOMPARE(store()->getFetchedInterval(flag), JulianDayRange(0, 0));
        QCOMPARE(store()->getNewActivitiesCount(), 0u);
        QVERIFY(store()->getSpaceIDs().isEmpty());
        QVERIFY(store()->getLocalDateStringDates().isEmpty());
        // The service hands out the search state kept by the store, so clearing the store resets
        // what the service reports.
        QVERIFY(service()->getSearchTerm().isEmpty());
        QCOMPARE(int(service()->getSearchFilter()), 0);
        QCOMPARE(int(service()->getUserFilter()), 0);
        QCOMPARE(service()->getUserFilterUserID(), 0u);
        QCOMPARE(service()->getFileFilterID(), 0u);
        QVERIFY(!service()->isSearchDirty());
    }

    void spaceDataIsReadOnDemand()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Facts"));
        QVERIFY(space);
        const unsigned int s = space->getSpaceID();
        // The store is new and no fetch ran, so the facts can only come from a read made by
        // getSpaceData() itself.
        CActivityDataCache data(0);
        SpaceData *facts = data.get(s)->getSpaceData();
        QVERIFY(facts);
        QCOMPARE(facts->name, space->getSpaceName());
        QCOMPARE(facts->localUserID, space->getLocalUser());
        QVERIFY(!facts->deviceAndUserIDs.isEmpty());
        QVERIFY(facts->userDeviceNames.isEmpty());
        // The second call returns the same object, so the facts are kept and not built anew each
        // time.
        QCOMPARE(data.get(s)->getSpaceData(), facts);
        data.invalidateTempCaches();
        // An unknown Space has none.
        QVERIFY(!data.get(999)->getSpaceData());
        QVERIFY(!data.get(999)->refreshSpaceData());
    }

    void typesForFilter_data()
    {
        QTest::addColumn<int>("filter");
        QTest::addColumn<int>("size");
        QTest::newRow("none") << 0 << 0;
        // The bit 32 stands for no log type, so it selects nothing on its own.
        QTest::newRow("locked files only") << 32 << 0;
        QTest::newRow("comments") << 8 << CDBLogType::s_CommentLogTypes.size();
        // 63 has all six bits set, but just five lists contribute types. They are united as sets
        // so that a type found in two lists counts once.
        QTest::newRow("all") << 63 << (CDBLogType::s_ConflictAndErrorLogTypes.toSet() + CDBLogType::s_InvitationAndMemberLogTypes.toSet()
                                          + CDBLogType::s_FileAndVersionLogTypes.toSet() + CDBLogType::s_CommentLogTypes.toSet()
                                          + CDBLogType::s_PublishLogTypes.toSet())
                                             .size();
    }

    void typesForFilter()
    {
        QFETCH(int, filter);
        QFETCH(int, size);
        QCOMPARE(CActivities::getTypesForFilter(CActivities::Filters(filter)).size(), size);
    }

    void filterEnumsAreRegistered()
    {
        // The enums are looked up by name at run time. This works only while they are registered
        // with Qt's meta-object system; a missing one gives an invalid enumerator and the value
        // -1.
        const QMetaObject &meta = CActivities::staticMetaObject;
        const QMetaEnum filters = meta.enumerator(meta.indexOfEnumerator("Filters"));
        QVERIFY(filters.isValid());
        QCOMPARE(filters.keyToValue("All"), 63);
        const QMetaEnum users = meta.enumerator(meta.indexOfEnumerator("UserFilter"));
        QCOMPARE(users.keyToValue("UserAddressFilter"), 4);
    }

    // Runs last: the daemon mode cannot be left again in this process.
    void zzNotificationKindsFromTheSettings()
    {
        // Three different masks, so a getter that reads the wrong setting is noticed.
        setKinds(12, 3, 16);
        QCOMPARE(int(CNotificationManager::getNotificationTypes()), 12);
        QCOMPARE(int(CNotificationManager::getImmediateEmailNotificationTypes()), 3);
        QCOMPARE(int(CNotificationManager::getDailyEmailNotificationTypes()), 16);
        // From here on desktop kinds read as 0, whatever the setting says, while the daily e-mail
        // kinds still apply. A test declared after this one would fail in init(), which requires
        // that the process isn't a daemon.
        CKernel::sSettings()->setIsDaemon();
        QCOMPARE(int(CNotificationManager::getNotificationTypes()), 0);
        QCOMPARE(int(CNotificationManager::getDailyEmailNotificationTypes()), 16);
    }
};

KM_TEST_MAIN(TestActivityStore)
#include "tst_activitystore.moc"
