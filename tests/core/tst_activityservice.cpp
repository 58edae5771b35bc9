/*
 * Checks how the CActivities service keeps its cache in step with changed days: reports are
 * collected, a queued check takes them and a refresh fetches again what the store already covers.
 * Each test has its own service, a fake clock and a temporary database, so the interval between
 * refreshes passes only when the test moves the clock. A hook on the service records what each
 * fetch asks for and can make it fail, so the tests compare requested Spaces and day ranges as
 * well as the resulting store. The store is read under the service's mutex. Queued checks run only
 * once events are processed, which lets a test look at the state between a report and its refresh.
 */
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <QSignalSpy>

#include "core/Activities.h"
#include "core/ActivityDataCache.h"
#include "core/ActivityDetailCache.h"
#include "core/ActivityID.h"
#include "core/Space.h"
#include "core/Task.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "platform/qtjson/QtJson.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

using Cache = CActivityDetailCache;

// 2026-03-01, the day CDBFixture::addLog() writes by default.
constexpr qint64 s_ServiceDay = 2461101;

// A service of the test's own, so that every test function starts with an
// idle refresh machinery; reports of the process-wide one do not reach it.
class CActivityServiceUnderTest : public CActivities
{
public:
    // The using declaration below makes checkRefresh() callable from the tests, so a check can run
    // directly instead of through the queued trigger.
    CActivityServiceUnderTest() = default;
    ~CActivityServiceUnderTest() override = default;
    using CActivities::checkRefresh;
};

// One fetch() as the service asked for it.
struct ActivityServiceFetch
{
    // Empty, with the range (0, 0), when a fetch concerns the notification caches alone.
    QSet<unsigned int> activitySpaces;
    JulianDayRange activityRange;
    // Can hold Space 0 besides real Spaces, as refreshOutsideTheActivityInterval() shows.
    QSet<unsigned int> notificationSpaces;
    JulianDayRange notificationRange;
};

} // namespace

class TestActivityService : public QObject
{
    Q_OBJECT

private:
    // cleanup() releases these three in reverse order: first the service, then the database it
    // reads, then the clock.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CActivityServiceUnderTest> m_Service;
    // Written by the fetch hook, which runs on the test thread.
    QList<ActivityServiceFetch> m_Fetches;
    // Makes the hook report failure for the following fetches. Tests set it only after
    // cacheView(), which needs a working fetch.
    bool m_FailFetch = false;

    CActivityServiceUnderTest *service() const { return m_Service.get(); }
    // Callers hold the service's mutex while they use the store or a cache found in it.
    CActivityDataCache *store() const { return m_Service->getDataCache(); }

    // Sets the kinds of desktop, immediate and daily e-mail notifications, in that order. A
    // QVERIFY that fails here leaves only this helper: the test is marked as failed but goes on.
    static void setKinds(int desktop, int immediate, int daily)
    {
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::NOTIFICATION_TYPES, desktop));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES, immediate));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DAILY_EMAIL_NOTIFICATION_TYPES, daily));
    }

    // Returns 0 if the Space could not be created.
    unsigned int addSpace(const QString &name)
    {
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(name);
        return space ? space->getSpaceID() : 0;
    }

    // One entry of type 31 per day of the range.
    bool seed(unsigned int spaceID, qint64 first, qint64 last)
    {
        // Both ends are included: seed(space, d, d + 2) writes three entries. The first failed
        // write ends the loop, and the caller's QVERIFY then stops the test.
        for (qint64 day = first; day <= last; ++day) {
            if (!m_Fixture->db().addLog(spaceID, {{QStringLiteral("Date"), day}}))
                return false;
        }
        return true;
    }

    // The activity view of the Spaces over the days, fetched for real.
    bool cacheView(const QSet<unsigned int> &spaceIDs, JulianDayRange range)
    {
        // The last argument chooses the activity view; true would choose the notification caches.
        // The recorded fetches are cleared afterwards, so a test counts only those it causes
        // itself.
        const bool ok = service()->updateCache(spaceIDs, range, false);
        m_Fetches.clear();
        return ok;
    }

    // Gives an empty set both for a Space that is not in the store and for one without cached
    // days, so a dropped Space compares as having no days.
    QSet<qint64> viewDays(unsigned int spaceID) const
    {
        QMutexLocker locker(service()->getMutex());
        const Cache *cache = store()->find(spaceID);
        return cache ? cache->getCachedDays(Cache::CF_Activities) : QSet<qint64>();
    }

    // Includes both ends, so daysOf(d, d + 2) has three days; a reversed range gives an empty set.
    static QSet<qint64> daysOf(qint64 first, qint64 last)
    {
        QSet<qint64> days;
        for (qint64 day = first; day <= last; ++day)
            days.insert(day);
        return days;
    }

    // Delivers the queued calls: the refresh checks the reports asked for.
    static void deliver() { QCoreApplication::processEvents(); }

private slots:
    void init()
    {
        CTask::setApplicationState(CTask::AppStateRunning);
        // The clock is replaced before the service exists, so the service measures its interval by
        // fake time from the start.
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        // With no kind chosen a refresh leaves the notification caches alone. Tests that want them
        // fetched choose kinds themselves.
        setKinds(0, 0, 0);
        m_Service.reset(new CActivityServiceUnderTest);
        m_Fetches.clear();
        m_FailFetch = false;
        // Runs inside each fetch and records the request before deciding. Returning true lets the
        // real fetch go on, so the store fills from the database; returning false makes the fetch
        // fail.
        m_Service->setFetchHookForTesting([this](const QSet<unsigned int> &activitySpaces,
                                              JulianDayRange activityRange,
                                              const QSet<unsigned int> &notificationSpaces,
                                              JulianDayRange notificationRange) {
            m_Fetches.append({activitySpaces, activityRange, notificationSpaces, notificationRange});
            return !m_FailFetch;
        });
    }

    void cleanup()
    {
        CTask::setApplicationState(CTask::AppStateRunning);
        // The service goes first because its hook points back to this object and its fetches need
        // the fixture's database.
        m_Service.reset();
        // Removes the settings instead of writing 0, so nothing chosen by one test stays behind
        // for another.
        CKernel::sSettings()->removeSetting(CSetting::NOTIFICATION_TYPES);
        CKernel::sSettings()->removeSetting(CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES);
        CKernel::sSettings()->removeSetting(CSetting::DAILY_EMAIL_NOTIFICATION_TYPES);
        m_Fixture.reset();
        m_Clock.reset();
    }

    // ---- Reports and the refresh check -------------------------------------

    void reportWithoutDaysRefreshesNothing()
    {
        const unsigned int space = addSpace(QStringLiteral("A"));
        QVERIFY(seed(space, s_ServiceDay, s_ServiceDay));
        QVERIFY(cacheView({space}, JulianDayRange(s_ServiceDay, s_ServiceDay)));
        QSignalSpy triggers(service(), &CActivities::triggerCheckRefresh);
        QSignalSpy updated(service(), &CActivities::cacheUpdated);

        // An empty set of days still counts as a report: it names the Space and triggers a check,
        // but adds nothing to the range.
        service()->accumulateChangedActivityRange(space, QSet<long long>());
        QCOMPARE(triggers.count(), 1);
        deliver();

        // The Space was taken over with no days: nothing to refresh.
        QVERIFY(m_Fetches.isEmpty());
        QCOMPARE(updated.count(), 0);
        // The check has taken the report, so nothing is left, neither a range nor a Space.
        const QPair<JulianDayRange, QSet<unsigned int>> left = service()->takeChangedActivityRanges();
        QCOMPARE(left.first, JulianDayRange(0, 0));
        QVERIFY(left.second.isEmpty());
    }

    // The reports d + 3, {d - 2, d} and an empty set give the range d - 2 to d + 3, with days
    // between them that nobody reported. No events are processed in between, so the queued check
    // can't take the reports before the test does.
    void reportsWidenTheRangeAndCollectSpaces()
    {
        service()->accumulateChangedActivityRange(4, s_ServiceDay + 3);
        service()->accumulateChangedActivityRange(5, QSet<long long>{s_ServiceDay - 2, s_ServiceDay});
        service()->accumulateChangedActivityRange(6, QSet<long long>());
        const QPair<JulianDayRange, QSet<unsigned int>> changes = service()->takeChangedActivityRanges();
        QCOMPARE(changes.first, JulianDayRange(s_ServiceDay - 2, s_ServiceDay + 3));
        QCOMPARE(changes.second, (QSet<unsigned int>{4, 5, 6}));
        // Taking the changes also resets them; (0, 0) stands for no range.
        QCOMPARE(service()->takeChangedActivityRanges().first, JulianDayRange(0, 0));
    }

    // A task thread writing thousands of log rows while the main thread is
    // busy: one check is queued, and it refreshes the union of the reports.
    void reportsWhileACheckIsQueuedPostNoMore()
    {
        const unsigned int space = addSpace(QStringLiteral("A"));
        QVERIFY(seed(space, s_ServiceDay - 5, s_ServiceDay + 5));
        QVERIFY(cacheView({space}, JulianDayRange(s_ServiceDay - 5, s_ServiceDay + 5)));
        QSignalSpy triggers(service(), &CActivities::triggerCheckRefresh);
        QSignalSpy hubUpdated(CSwitchBoard::instance(), &CSwitchBoard::cacheUpdated);
        // i % 5 runs through 0 to 4, so the days go from d - 2 to d + 2 and each is reported 200
        // times.
        for (int i = 0; i < 1000; ++i)
            service()->accumulateChangedActivityRange(space, s_ServiceDay - 2 + i % 5);
        // Only the first report triggers a check. The other 999 find it still queued and just join
        // the collected range.
        QCOMPARE(triggers.count(), 1);
        deliver();
        // One check takes all 1000 reports in a single fetch.
        QCOMPARE(m_Fetches.size(), 1);
        QCOMPARE(m_Fetches.first().activityRange, JulianDayRange(s_ServiceDay - 2, s_ServiceDay + 2));
        QCOMPARE(service()->takeChangedActivityRanges().first, JulianDayRange(0, 0));

        // Once the check ran, the next report after the interval posts again.
        m_Clock->advance(2000);
        m_Fetches.clear();
        service()->accumulateChangedActivityRange(space, s_ServiceDay + 4);
        // The spy counts from the start of the test, so 2 means one more trigger.
        QCOMPARE(triggers.count(), 2);
        deliver();
        QCOMPARE(m_Fetches.size(), 1);
        QCOMPARE(m_Fetches.first().activityRange, JulianDayRange(s_ServiceDay + 4, s_ServiceDay + 4));
        // Both refreshes reach the hub (and none is left for the next test).
        QTRY_COMPARE_WITH_TIMEOUT(hubUpdated.count(), 2, 60000);
        // The first hub signal carries the union of the first burst of reports, not the single day
        // reported later.
        QCOMPARE(hubUpdated.first().first().value<JulianDayRange>(), JulianDayRange(s_ServiceDay - 2, s_ServiceDay + 2));
    }

    // Walks through the throttle in four steps: a refresh that runs at once, a report too soon
    // after it that arms the timer, a report that only waits for the timer, and the timeout that
    // refreshes both together.
    void twoReportsWithinASecondGiveOneRefresh()
    {
        const unsigned int space = addSpace(QStringLiteral("A"));
        QVERIFY(seed(space, s_ServiceDay - 5, s_ServiceDay + 5));
        QVERIFY(cacheView({space}, JulianDayRange(s_ServiceDay - 5, s_ServiceDay + 5)));
        QSignalSpy triggers(service(), &CActivities::triggerCheckRefresh);
        QSignalSpy hubUpdated(CSwitchBoard::instance(), &CSwitchBoard::cacheUpdated);
        QSignalSpy hubNotifications(CSwitchBoard::instance(), &CSwitchBoard::newNotifications);
        const QTimer *timer = service()->refreshTimerForTesting();

        // A first refresh starts the interval.
        service()->accumulateChangedActivityRange(space, s_ServiceDay);
        // No refresh has happened yet in this service, so the check does not have to wait for the
        // interval.
        deliver();
        QCOMPARE(m_Fetches.size(), 1);
        QCOMPARE(m_Fetches.first().activityRange, JulianDayRange(s_ServiceDay, s_ServiceDay));
        // The hub passes the signal on later than the fetch, so the test has to wait for it.
        // Taking it out of the spy keeps the later check from reading this first range again.
        QVERIFY(hubUpdated.wait(60000));
        QCOMPARE(hubUpdated.takeFirst().first().value<JulianDayRange>(), JulianDayRange(s_ServiceDay, s_ServiceDay));
        QTRY_COMPARE_WITH_TIMEOUT(hubNotifications.count(), 1, 60000);
        m_Fetches.clear();

        // 100 ms later: the check arms the timer instead of refreshing.
        m_Clock->advance(100);
        // From here on the count covers only the reports made within the interval.
        triggers.clear();
        service()->accumulateChangedActivityRange(space, s_ServiceDay + 2);
        QCOMPARE(triggers.count(), 1);
        deliver();
        // Only 100 ms of fake time have passed since the refresh, less than the interval of 1000
        // ms.
        QVERIFY(m_Fetches.isEmpty());
        QVERIFY(timer->isActive());
        QVERIFY(timer->isSingleShot());
        QCOMPARE(timer->interval(), 1000);
        // While it runs a report only waits for it.
        service()->accumulateChangedActivityRange(space, s_ServiceDay - 3);
        // The running timer stands in for a queued check, so this report triggers none.
        QCOMPARE(triggers.count(), 1);
        deliver();
        QVERIFY(m_Fetches.isEmpty());

        // The timeout refreshes the union of both reports at once.
        m_Clock->advance(1000);
        // Fires the timeout by hand instead of waiting a real second. The accessor returns a const
        // pointer, hence the cast.
        QVERIFY(QMetaObject::invokeMethod(const_cast<QTimer *>(timer), "timeout"));
        deliver();
        QCOMPARE(m_Fetches.size(), 1);
        QCOMPARE(m_Fetches.first().activitySpaces, QSet<unsigned int>{space});
        // The waiting reports were d + 2 and d - 3, so the refresh covers d - 3 to d + 2.
        QCOMPARE(m_Fetches.first().activityRange, JulianDayRange(s_ServiceDay - 3, s_ServiceDay + 2));
        // Invoking the signal by hand does not stop a QTimer, so this shows that the service stops
        // it when the refresh runs.
        QVERIFY(!timer->isActive());
        QVERIFY(hubUpdated.wait(60000));
        QCOMPARE(hubUpdated.takeFirst().first().value<JulianDayRange>(),
            JulianDayRange(s_ServiceDay - 3, s_ServiceDay + 2));
        // The refreshed days are in the store again.
        QVERIFY(viewDays(space).contains(daysOf(s_ServiceDay - 3, s_ServiceDay + 2)));
    }

    void notRunningLeavesReportsCollected()
    {
        const unsigned int space = addSpace(QStringLiteral("A"));
        QVERIFY(seed(space, s_ServiceDay, s_ServiceDay));
        QVERIFY(cacheView({space}, JulianDayRange(s_ServiceDay, s_ServiceDay)));
        // Set after the view is filled, since only the report and the check are meant to meet a
        // stopping application.
        CTask::setApplicationState(CTask::AppStateStopping);
        service()->accumulateChangedActivityRange(space, s_ServiceDay);
        deliver();
        // Runs the check directly as well, so the result does not hang on whether the report
        // queued one.
        service()->checkRefresh();
        QVERIFY(m_Fetches.isEmpty());
        QVERIFY(!service()->refreshTimerForTesting()->isActive());
        // The day and the Space are still there: a check that may not refresh has to leave the
        // reports untouched.
        const QPair<JulianDayRange, QSet<unsigned int>> left = service()->takeChangedActivityRanges();
        QCOMPARE(left.first, JulianDayRange(s_ServiceDay, s_ServiceDay));
        QCOMPARE(left.second, QSet<unsigned int>{space});
    }

    // Reporters only ever take the refresh mutex: a refresh in progress
    // (here held inside its fetch) never makes them wait.
    void concurrentReportsAreNeitherLostNorBlocked()
    {
        // Each thread reports for a Space and a block of days of its own. Thread 0 reports base to
        // base + 999 for Space 1, thread 7 reports base + 7000 to base + 7999 for Space 8. A lost
        // report at the outer edges or a lost Space would show in the union.
        constexpr int threadCount = 8;
        constexpr int daysPerThread = 1000;
        const qint64 base = s_ServiceDay;
        const QSet<unsigned int> spaces {1, 2, 3, 4, 5, 6, 7, 8};
        {
            // Every reporting Space has a fetched activity view over all days.
            QMutexLocker locker(service()->getMutex());
            // The view is declared as fetched by hand, without any log rows. It has to cover all
            // the Spaces and days, because a refresh drops what lies outside the view and the
            // union below would then be too small.
            for (const unsigned int id : spaces)
                store()->get(id)->setFetched(true);
            store()->setFetchedInterval(
                Cache::CF_Activities, JulianDayRange(base, base + threadCount * daysPerThread - 1));
        }

        // Shared by the reporters, the hook and the main loop, hence atomic.
        std::atomic<int> finished {0};
        bool finishedDuringRefresh = false;
        bool firstFetch = true;
        // Replaces the hook of init(). It refers to locals of this function, so no fetch may run
        // once the function has returned.
        m_Service->setFetchHookForTesting([&](const QSet<unsigned int> &activitySpaces,
                                              JulianDayRange activityRange, const QSet<unsigned int> &,
                                              JulianDayRange) {
            m_Fetches.append({activitySpaces, activityRange, QSet<unsigned int>(), JulianDayRange(0, 0)});
            // Only the first fetch is held up. It stays inside the refresh until all the reporters
            // are done, which they can be only if reporting does not wait for the refresh.
            if (firstFetch) {
                firstFetch = false;
                // Ends the wait after two minutes, so reporters that do block make the test fail
                // instead of hang.
                QDeadlineTimer deadline(120000);
                while (finished.load() < threadCount && !deadline.hasExpired())
                    QThread::yieldCurrentThread();
                // Stays false if the wait ended at the deadline.
                finishedDuringRefresh = finished.load() == threadCount;
            }
            return true;
        });

        std::vector<std::thread> reporters;
        for (int t = 0; t < threadCount; ++t) {
            // Takes t by value, since the loop variable changes while the thread runs.
            reporters.emplace_back([this, t, base, &finished] {
                for (int i = 0; i < daysPerThread; ++i)
                    service()->accumulateChangedActivityRange(unsigned(t + 1), base + t * daysPerThread + i);
                finished.fetch_add(1);
            });
        }
        // The main thread checks while the reports come in.
        QDeadlineTimer deadline(120000);
        while (finished.load() < threadCount && !deadline.hasExpired()) {
            // One millisecond more than the interval, so each check in this loop may refresh at
            // once instead of arming the timer.
            m_Clock->advance(1001);
            service()->checkRefresh();
        }
        // All the threads have to be joined before any check can end the function; destroying a
        // std::thread that is still joinable terminates the program.
        for (std::thread &reporter : reporters)
            reporter.join();
        // Picks up reports that came in after the last check of the loop took its share.
        m_Clock->advance(1001);
        service()->checkRefresh();
        deliver();

        // Proves that a fetch happened at all; without one the flag below would say nothing about
        // blocking.
        QVERIFY(!firstFetch);
        QVERIFY(finishedDuringRefresh);
        QSet<unsigned int> refreshedSpaces;
        JulianDayRange refreshed(0, 0);
        // How the reports are spread over the fetches depends on timing, so only their union is
        // compared.
        for (const ActivityServiceFetch &fetch : qAsConst(m_Fetches)) {
            refreshedSpaces.unite(fetch.activitySpaces);
            // Starts from (0, 0), which maxJulianDayRange() skips, so the start value does not
            // pull the union down to day 0.
            refreshed = CActivities::maxJulianDayRange({refreshed, fetch.activityRange});
        }
        QCOMPARE(refreshedSpaces, spaces);
        QCOMPARE(refreshed, JulianDayRange(base, base + threadCount * daysPerThread - 1));
        QCOMPARE(service()->takeChangedActivityRanges().second, QSet<unsigned int>());
    }

    // ---- Refreshing --------------------------------------------------------

    void refreshOutsideTheActivityInterval_data()
    {
        QTest::addColumn<int>("immediateKinds");
        QTest::addColumn<bool>("fetches");
        QTest::newRow("no notification kind") << 0 << false;
        QTest::newRow("immediate e-mails chosen") << 63 << true;
    }

    // The view covers d to d + 2 and the refresh asks for d + 10 to d + 12, so the two don't meet.
    // Whether anything is fetched then depends only on the notification kinds.
    void refreshOutsideTheActivityInterval()
    {
        QFETCH(int, immediateKinds);
        QFETCH(bool, fetches);
        const unsigned int space = addSpace(QStringLiteral("A"));
        QVERIFY(seed(space, s_ServiceDay, s_ServiceDay + 12));
        QVERIFY(cacheView({space}, JulianDayRange(s_ServiceDay, s_ServiceDay + 2)));
        // Chosen after the view is filled, so the notification caches enter only with the refresh
        // itself.
        setKinds(0, immediateKinds, 0);
        QSignalSpy updated(service(), &CActivities::cacheUpdated);
        QSignalSpy notifications(service(), &CActivities::newNotifications);

        const JulianDayRange outside(s_ServiceDay + 10, s_ServiceDay + 12);
        service()->refreshCache({space}, outside);
        if (!fetches) {
            // With nothing to fetch there are no signals either; listeners hear only of refreshes
            // that did something.
            QVERIFY(m_Fetches.isEmpty());
            QCOMPARE(updated.count(), 0);
            QCOMPARE(notifications.count(), 0);
            return;
        }
        // Only the notification caches, over the whole range handed in.
        QCOMPARE(m_Fetches.size(), 1);
        QVERIFY(m_Fetches.first().activitySpaces.isEmpty());
        QCOMPARE(m_Fetches.first().activityRange, JulianDayRange(0, 0));
        // Space 0 is fetched along with the changed Space.
        QVERIFY(m_Fetches.first().notificationSpaces.contains(0));
        QVERIFY(m_Fetches.first().notificationSpaces.contains(space));
        QCOMPARE(m_Fetches.first().notificationRange, outside);
        QCOMPARE(updated.count(), 1);
        QCOMPARE(updated.first().first().value<JulianDayRange>(), outside);
        QCOMPARE(notifications.count(), 1);
        QCOMPARE(notifications.first().first().value<JulianDayRange>(), outside);
        // The view did not change; the immediate cache now holds the days.
        QCOMPARE(viewDays(space), daysOf(s_ServiceDay, s_ServiceDay + 2));
        QMutexLocker locker(service()->getMutex());
        QCOMPARE(store()->getFetchedInterval(Cache::CF_ImmediateEmailNotifications), outside);
    }

    void refreshClipsToTheActivityInterval()
    {
        const unsigned int a = addSpace(QStringLiteral("A"));
        const unsigned int b = addSpace(QStringLiteral("B"));
        QVERIFY(seed(a, s_ServiceDay, s_ServiceDay + 4));
        QVERIFY(cacheView({a}, JulianDayRange(s_ServiceDay, s_ServiceDay + 2)));
        // The view holds Space a for d to d + 2, so the request for a and b over d + 1 to d + 4
        // shrinks to a over d + 1 to d + 2.
        service()->refreshCache({a, b}, JulianDayRange(s_ServiceDay + 1, s_ServiceDay + 4));
        QCOMPARE(m_Fetches.size(), 1);
        // Only the fetched Space, only the cached days.
        QCOMPARE(m_Fetches.first().activitySpaces, QSet<unsigned int>{a});
        QCOMPARE(m_Fetches.first().activityRange, JulianDayRange(s_ServiceDay + 1, s_ServiceDay + 2));
        QVERIFY(m_Fetches.first().notificationSpaces.isEmpty());
        // A refresh renews cached days but does not widen the view: d + 3 and d + 4 stay out
        // although the log has entries for them.
        QCOMPARE(viewDays(a), daysOf(s_ServiceDay, s_ServiceDay + 2));
    }

    // A failed refresh keeps the Spaces and the interval of the view and sends no signals. This
    // differs from updateCache(), which empties the store when its fetch fails.
    void failedFetchInARefreshKeepsTheStore()
    {
        const unsigned int space = addSpace(QStringLiteral("A"));
        QVERIFY(seed(space, s_ServiceDay, s_ServiceDay + 2));
        QVERIFY(cacheView({space}, JulianDayRange(s_ServiceDay, s_ServiceDay + 2)));
        QSignalSpy updated(service(), &CActivities::cacheUpdated);
        QSignalSpy notifications(service(), &CActivities::newNotifications);
        m_FailFetch = true;
        CLogCapture capture;
        service()->refreshCache({space}, JulianDayRange(s_ServiceDay + 1, s_ServiceDay + 1));
        // The failure is still reported, by exactly one assertion.
        QCOMPARE(capture.assertConditions(), QStringList{"updated"});
        QCOMPARE(m_Fetches.size(), 1);
        QCOMPARE(updated.count(), 0);
        QCOMPARE(notifications.count(), 0);
        QMutexLocker locker(service()->getMutex());
        QCOMPARE(store()->getFetchedSpaceIDs(), QSet<unsigned int>{space});
        QCOMPARE(store()->getFetchedInterval(Cache::CF_Activities), JulianDayRange(s_ServiceDay, s_ServiceDay + 2));
    }

    // ---- Covering a request ------------------------------------------------

    void updateCacheFetchesOnlyTheMissingEdge()
    {
        const unsigned int space = addSpace(QStringLiteral("A"));
        const qint64 d = s_ServiceDay;
        QVERIFY(seed(space, d, d + 20));
        QVERIFY(cacheView({space}, JulianDayRange(d + 5, d + 20)));
        QCOMPARE(viewDays(space), daysOf(d + 5, d + 20));

        // Cached are d + 5 to d + 20 and wanted are d to d + 10, so only d to d + 4 is missing.
        QVERIFY(service()->updateCache({space}, JulianDayRange(d, d + 10), false));
        QCOMPARE(m_Fetches.size(), 1);
        QCOMPARE(m_Fetches.first().activitySpaces, QSet<unsigned int>{space});
        QCOMPARE(m_Fetches.first().activityRange, JulianDayRange(d, d + 4));
        QVERIFY(m_Fetches.first().notificationSpaces.isEmpty());
        // The days d + 11 to d + 20 are gone: the store is cut down to the request as well as
        // filled up to it.
        QCOMPARE(viewDays(space), daysOf(d, d + 10));
        {
            QMutexLocker locker(service()->getMutex());
            QCOMPARE(store()->getFetchedInterval(Cache::CF_Activities), JulianDayRange(d, d + 10));
        }

        m_Fetches.clear();
        // The same request again finds each day cached and fetches nothing.
        QVERIFY(service()->updateCache({space}, JulianDayRange(d, d + 10), false));
        QVERIFY(m_Fetches.isEmpty());
        QCOMPARE(viewDays(space), daysOf(d, d + 10));
    }

    // Each row gives the request and the fetch it has to cause, as offsets from the first day. A
    // fetch that ends before it starts, as in "within", stands for no fetch.
    void updateCacheChoosesWhatToFetch_data()
    {
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("to");
        QTest::addColumn<qint64>("fetchFrom");
        QTest::addColumn<qint64>("fetchTo");
        // Cached: 10 to 20 (relative days).
        QTest::newRow("around") << qint64(5) << qint64(25) << qint64(5) << qint64(25);
        QTest::newRow("later end") << qint64(15) << qint64(25) << qint64(21) << qint64(25);
        QTest::newRow("within") << qint64(12) << qint64(18) << qint64(0) << qint64(-1);
        // Nothing overlaps, so the request is fetched whole. The gap from 5 to 9 is not filled and
        // the old days are dropped.
        QTest::newRow("wholly before") << qint64(1) << qint64(4) << qint64(1) << qint64(4);
        QTest::newRow("wholly after") << qint64(22) << qint64(24) << qint64(22) << qint64(24);
    }

    // A request that sticks out on one side fetches only that side. One that sticks out on both, 5
    // to 25 around 10 to 20, is fetched whole in one go rather than as two edges.
    void updateCacheChoosesWhatToFetch()
    {
        QFETCH(qint64, from);
        QFETCH(qint64, to);
        QFETCH(qint64, fetchFrom);
        QFETCH(qint64, fetchTo);
        const unsigned int space = addSpace(QStringLiteral("A"));
        const qint64 d = s_ServiceDay;
        QVERIFY(seed(space, d, d + 25));
        QVERIFY(cacheView({space}, JulianDayRange(d + 10, d + 20)));
        QVERIFY(service()->updateCache({space}, JulianDayRange(d + from, d + to), false));
        if (fetchTo < fetchFrom) {
            QVERIFY(m_Fetches.isEmpty());
        } else {
            QCOMPARE(m_Fetches.size(), 1);
            QCOMPARE(m_Fetches.first().activityRange, JulianDayRange(d + fetchFrom, d + fetchTo));
        }
        // The store covers exactly the request.
        QCOMPARE(viewDays(space), daysOf(d + from, d + to));
    }

    void oneSpaceViewDropsTheOthers()
    {
        const unsigned int a = addSpace(QStringLiteral("A"));
        const unsigned int b = addSpace(QStringLiteral("B"));
        const unsigned int c = addSpace(QStringLiteral("C"));
        const qint64 d = s_ServiceDay;
        for (const unsigned int id : {a, b, c})
            QVERIFY(seed(id, d - 1, d + 2));
        // The view has no day d - 1, though the log does, so the next request has exactly one day
        // missing.
        QVERIFY(cacheView({a, b, c}, JulianDayRange(d, d + 2)));

        // Days missing: only the one Space stays in the view.
        QVERIFY(service()->updateCache({a}, JulianDayRange(d - 1, d + 2), false));
        QCOMPARE(m_Fetches.size(), 1);
        QCOMPARE(m_Fetches.first().activitySpaces, QSet<unsigned int>{a});
        // The cached days of Space a are kept and only d - 1 is fetched.
        QCOMPARE(m_Fetches.first().activityRange, JulianDayRange(d - 1, d - 1));
        {
            QMutexLocker locker(service()->getMutex());
            QCOMPARE(store()->getFetchedSpaceIDs(), QSet<unsigned int>{a});
        }
        // The fetched interval is kept once for the whole view. Spaces b and c have no day d - 1,
        // so they can't stay under the new interval.
        QVERIFY(viewDays(b).isEmpty());
        QVERIFY(viewDays(c).isEmpty());
        QCOMPARE(viewDays(a), daysOf(d - 1, d + 2));
    }

    // The counterpart to oneSpaceViewDropsTheOthers(): no day is missing, so nothing is fetched
    // and the larger view stays as it is.
    void oneSpaceViewWithAllDaysCachedKeepsTheOthers()
    {
        const unsigned int a = addSpace(QStringLiteral("A"));
        const unsigned int b = addSpace(QStringLiteral("B"));
        const unsigned int c = addSpace(QStringLiteral("C"));
        const qint64 d = s_ServiceDay;
        for (const unsigned int id : {a, b, c})
            QVERIFY(seed(id, d, d + 2));
        QVERIFY(cacheView({a, b, c}, JulianDayRange(d, d + 2)));
        QVERIFY(service()->updateCache({a}, JulianDayRange(d, d + 2), false));
        QVERIFY(m_Fetches.isEmpty());
        QMutexLocker locker(service()->getMutex());
        QCOMPARE(store()->getFetchedSpaceIDs(), (QSet<unsigned int>{a, b, c}));
    }

    void newSpaceGetsTheWholeRequest()
    {
        const unsigned int a = addSpace(QStringLiteral("A"));
        const unsigned int b = addSpace(QStringLiteral("B"));
        const qint64 d = s_ServiceDay;
        QVERIFY(seed(a, d, d + 4));
        QVERIFY(seed(b, d, d + 4));
        QVERIFY(cacheView({a}, JulianDayRange(d, d + 2)));
        QVERIFY(service()->updateCache({a, b}, JulianDayRange(d, d + 4), false));
        // Two fetches, because the Spaces lack different days: a has d to d + 2 and needs only d +
        // 3 and d + 4, while b is new and needs all five days.
        QCOMPARE(m_Fetches.size(), 2);
        QCOMPARE(m_Fetches.at(0).activitySpaces, QSet<unsigned int>{a});
        QCOMPARE(m_Fetches.at(0).activityRange, JulianDayRange(d + 3, d + 4));
        QCOMPARE(m_Fetches.at(1).activitySpaces, QSet<unsigned int>{b});
        QCOMPARE(m_Fetches.at(1).activityRange, JulianDayRange(d, d + 4));
        QCOMPARE(viewDays(b), daysOf(d, d + 4));
    }

    // A changed search term makes the cached days useless although the interval still covers the
    // request. The whole range is fetched again, and the fetch clears the dirty flag.
    void dirtySearchRefetchesTheWholeRequest()
    {
        const unsigned int space = addSpace(QStringLiteral("A"));
        const qint64 d = s_ServiceDay;
        QVERIFY(seed(space, d, d + 2));
        QVERIFY(cacheView({space}, JulianDayRange(d, d + 2)));
        service()->setSearchTerm(QStringLiteral("report"));
        QVERIFY(service()->isSearchDirty());
        QVERIFY(service()->updateCache({space}, JulianDayRange(d, d + 2), false));
        QCOMPARE(m_Fetches.size(), 1);
        QCOMPARE(m_Fetches.first().activityRange, JulianDayRange(d, d + 2));
        QVERIFY(!service()->isSearchDirty());
    }

    void notificationCachesFollowTheRequest()
    {
        const unsigned int space = addSpace(QStringLiteral("A"));
        const qint64 d = s_ServiceDay;
        QVERIFY(seed(space, d, d + 6));
        // Immediate and daily e-mails are both chosen, yet one fetch serves both caches.
        setKinds(0, 63, 63);
        // The last argument true asks for the notification caches, so the activity part of the
        // fetch stays empty.
        QVERIFY(service()->updateCache({space}, JulianDayRange(d, d + 3), true));
        QCOMPARE(m_Fetches.size(), 1);
        QVERIFY(m_Fetches.first().activitySpaces.isEmpty());
        QCOMPARE(m_Fetches.first().notificationSpaces, QSet<unsigned int>{space});
        QCOMPARE(m_Fetches.first().notificationRange, JulianDayRange(d, d + 3));
        {
            QMutexLocker locker(service()->getMutex());
            QCOMPARE(store()->getFetchedInterval(Cache::CF_DailyEmailNotifications), JulianDayRange(d, d + 3));
        }
        m_Fetches.clear();
        QVERIFY(service()->updateCache({space}, JulianDayRange(d + 2, d + 6), true));
        QCOMPARE(m_Fetches.size(), 1);
        QCOMPARE(m_Fetches.first().notificationSpaces, QSet<unsigned int>{space});
        // Cached are d to d + 3 and wanted are d + 2 to d + 6, which leaves d + 4 to d + 6, by the
        // same rule as for the activity view.
        QCOMPARE(m_Fetches.first().notificationRange, JulianDayRange(d + 4, d + 6));
        QMutexLocker locker(service()->getMutex());
        QCOMPARE(store()->getFetchedInterval(Cache::CF_ImmediateEmailNotifications), JulianDayRange(d + 2, d + 6));
        // The days d and d + 1 are dropped, d + 2 and d + 3 are kept and the rest is newly
        // fetched.
        QCOMPARE(store()->find(space)->getCachedDays(Cache::CF_ImmediateEmailNotifications), daysOf(d + 2, d + 6));
    }

    void refusedRequestsLeaveTheStore_data()
    {
        QTest::addColumn<bool>("emptySet");
        QTest::addColumn<QString>("assertion");
        QTest::newRow("reversed range") << false << QStringLiteral("range.first <= range.second");
        QTest::newRow("no Space") << true << QStringLiteral("!spaceIDs.isEmpty()");
    }

    // The range is reversed in both rows. With an empty set of Spaces only the assertion about the
    // Spaces is reported, so that check comes first and ends the call.
    void refusedRequestsLeaveTheStore()
    {
        QFETCH(bool, emptySet);
        QFETCH(QString, assertion);
        const unsigned int space = addSpace(QStringLiteral("A"));
        const qint64 d = s_ServiceDay;
        QVERIFY(seed(space, d, d + 2));
        QVERIFY(cacheView({space}, JulianDayRange(d, d + 2)));
        CLogCapture capture;
        QVERIFY(!service()->updateCache(emptySet ? QSet<unsigned int>() : QSet<unsigned int>{space},
            JulianDayRange(d + 2, d), false));
        QCOMPARE(capture.assertConditions(), QStringList{assertion});
        QVERIFY(m_Fetches.isEmpty());
        // A refused request must not cut down or clear what is already cached.
        QCOMPARE(viewDays(space), daysOf(d, d + 2));
        QMutexLocker locker(service()->getMutex());
        QCOMPARE(store()->getFetchedInterval(Cache::CF_Activities), JulianDayRange(d, d + 2));
    }

    // Here a failed fetch empties the store completely, including the days that were cached
    // before, and sets the interval back to (0, 0). The next request then has to fetch everything.
    void failedFetchClearsTheStore()
    {
        const unsigned int space = addSpace(QStringLiteral("A"));
        const qint64 d = s_ServiceDay;
        QVERIFY(seed(space, d, d + 2));
        QVERIFY(cacheView({space}, JulianDayRange(d, d + 2)));
        m_FailFetch = true;
        QVERIFY(!service()->updateCache({space}, JulianDayRange(d - 1, d + 2), false));
        QMutexLocker locker(service()->getMutex());
        QVERIFY(store()->getSpaceIDs().isEmpty());
        QCOMPARE(store()->getFetchedInterval(Cache::CF_Activities), JulianDayRange(0, 0));
    }

    // ---- Small parts -------------------------------------------------------

    void maxJulianDayRange_data()
    {
        QTest::addColumn<QList<JulianDayRange>>("ranges");
        QTest::addColumn<JulianDayRange>("expected");
        QTest::newRow("empty") << QList<JulianDayRange>() << JulianDayRange(0, 0);
        QTest::newRow("all none") << QList<JulianDayRange>{{0, 0}, {0, 0}} << JulianDayRange(0, 0);
        QTest::newRow("none skipped") << QList<JulianDayRange>{{0, 0}, {10, 12}, {0, 0}, {5, 7}}
                                      << JulianDayRange(5, 12);
    }

    void maxJulianDayRange()
    {
        QFETCH(QList<JulianDayRange>, ranges);
        QFETCH(JulianDayRange, expected);
        QCOMPARE(CActivities::maxJulianDayRange(ranges), expected);
    }

    // Identifiers travel inside QVariant, so their conversion to text, their order and their
    // equality have to be registered with the meta-type system. The JSON round trip shows that a
    // serialiser which knows nothing of the type writes the plain text.
    void activityIDConvertsToText()
    {
        const CActivityID id(QStringLiteral("31_7_2461101_2_3_0"));
        const QVariant value = QVariant::fromValue(id);
        QVERIFY(value.canConvert<QString>());
        QCOMPARE(value.toString(), id.toString());
        bool ok = false;
        const QByteArray json = QtJson::serialize(QVariantMap{{QStringLiteral("id"), value}}, ok);
        QVERIFY(ok);
        QCOMPARE(QtJson::parse(json, ok).toMap().value(QStringLiteral("id")).toString(), id.toString());
        QVERIFY(ok);
        QVERIFY(json.contains("\"31_7_2461101_2_3_0\""));
        // Less-than and equality reach QVariant as well.
        const QVariant later = QVariant::fromValue(CActivityID(QStringLiteral("31_7_2461102_2_3_0")));
        // The two identifiers differ only in the third part, 2461101 against 2461102, so the first
        // is the lesser and the result is -1.
        int order = 0;
        // Returns false if no comparison is registered for the type, so the call itself is checked
        // as well as the order.
        QVERIFY(QMetaType::compare(value.constData(), later.constData(), qMetaTypeId<CActivityID>(), &order));
        QCOMPARE(order, -1);
        QVERIFY(QMetaType::equals(value.constData(), QVariant::fromValue(id).constData(), qMetaTypeId<CActivityID>(), &order));
        QCOMPARE(order, 0);
    }

    void invalidateCacheDropsTheSpace()
    {
        {
            QMutexLocker locker(service()->getMutex());
            // get() creates the cache of a Space that is not in the store yet, which is all this
            // test needs; no day is fetched.
            store()->get(5);
            store()->get(6);
        }
        // Called after the inner block has released the mutex.
        service()->invalidateCache(5);
        QMutexLocker locker(service()->getMutex());
        QCOMPARE(store()->getSpaceIDs(), QSet<unsigned int>{6});
    }

    // A changed setting triggers a check only while tasks may start; before that the slot does
    // nothing.
    void notificationSettingsChangeWaitsForLogin()
    {
        QSignalSpy triggers(service(), &CActivities::triggerCheckRefresh);
        // The flag is global to the process, so its old value is kept and put back at the end.
        const bool mayStart = CTask::getTasksMayStart();
        CTask::setTasksMayStart(false);
        service()->onDailyEmailNotificationSettingsChanged();
        QCOMPARE(triggers.count(), 0);
        CTask::setTasksMayStart(true);
        // The same call as before now triggers, so the flag alone makes the difference.
        service()->onDailyEmailNotificationSettingsChanged();
        QCOMPARE(triggers.count(), 1);
        // The hub's signal reaches the slot.
        emit CSwitchBoard::instance()->notificationSettingsChanged();
        QTRY_COMPARE_WITH_TIMEOUT(triggers.count(), 2, 60000);
        CTask::setTasksMayStart(mayStart);
    }
};

// As in the other test source, the moc output for the class above has to be included here.
KM_TEST_MAIN(TestActivityService)
#include "tst_activityservice.moc"
