/*
 * Collects reports of changed activity days, refreshes the activity store from them at a limited
 * rate, and fills the store for reads. A report widens one shared range under m_RefreshMutex and
 * posts a single checkRefresh(), which either starts a timer or takes what was collected and hands
 * it to refreshCache(). That method and updateCache() hold m_DataMutex while they fetch;
 * refreshCache() signals only after releasing it. Reports may come from other threads, while the
 * timer and the queued slots belong to the main thread. A range of (0, 0) stands for "no days".
 */
#include "core/Activities.h"

#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QGlobalStatic>
#include <QMetaType>

#include "core/ActivityDataCache.h"
#include "core/ActivityID.h"
#include "core/NotificationManager.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "core/Task.h"
#include "db/RightMap.h"
#include "kernel/Global.h"
#include "kernel/MainThread.h"

namespace {

// Gives the global static access to the protected constructor.
class CActivitiesSingleton : public CActivities
{
public:
    CActivitiesSingleton() = default;
};

QString activitiesIDText(const CActivityID &id)
{
    return id.toString();
}

constexpr CActivityDetailCache::CacheFlags s_ActivitiesViewFlags
    = CActivityDetailCache::CF_Activities | CActivityDetailCache::CF_SearchResults;
constexpr CActivityDetailCache::CacheFlags s_ActivitiesNotificationFlags = CActivityDetailCache::CF_Notifications
    | CActivityDetailCache::CF_ImmediateEmailNotifications | CActivityDetailCache::CF_DailyEmailNotifications;

} // namespace

Q_GLOBAL_STATIC(CActivitiesSingleton, kmActivities)

CActivities *CActivities::instance()
{
    // Built by the first call, on whichever thread makes it. Once the static has been destroyed at
    // process exit this returns null, so late callers have to check exists() or the pointer.
    return kmActivities();
}

bool CActivities::exists()
{
    // Does not create the object, unlike instance().
    return kmActivities.exists() && !kmActivities.isDestroyed();
}

bool CActivities::isDestroyed()
{
    return kmActivities.isDestroyed();
}

// Has no parent, because a QObject with a parent cannot be moved to another thread. The timer is
// made a child so that it moves along with this object.
CActivities::CActivities(quint32 refreshInterval)
    : QObject(nullptr)
    , m_DataCache(new CActivityDataCache(0))
    , m_RefreshInterval(refreshInterval)
    , m_RefreshTimer(this)
{
    m_DataCache->setOwner(this);
    // The first instance() may come from a task thread (a log row written
    // there); the timer and the queued slots must run where an event loop
    // lives.
    kmMoveToMainThread(this);

    qRegisterMetaType<CActivityID>("CActivityID");
    // Qt refuses a second registration for the same type; the two guards keep that refusal from
    // raising the assertion when the type is already registered.
    if (!QMetaType::hasRegisteredComparators<CActivityID>()) {
        const bool ok = QMetaType::registerComparators<CActivityID>();
        if (!ok)
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    }
    if (!QMetaType::hasRegisteredConverterFunction<CActivityID, QString>()) {
        const bool ok = QMetaType::registerConverter<CActivityID, QString>(activitiesIDText);
        if (!ok)
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    }

    // The timer is only configured here. Qt lets a timer be started only from its own thread, and
    // this constructor may run on another one; checkRefresh() starts it.
    m_RefreshTimer.setSingleShot(true);
    m_RefreshTimer.setInterval(int(m_RefreshInterval));

    bool connect_result = true;
    connect_result &= bool(connect(&m_RefreshTimer, &QTimer::timeout, this, &CActivities::checkRefresh,
        Qt::QueuedConnection));
    connect_result &= bool(connect(this, &CActivities::triggerCheckRefresh, this, &CActivities::checkRefresh,
        Qt::QueuedConnection));
    // Settings changes come in from the hub, and results go out by chaining signals to the hub's.
    // All are queued, so no listener runs inside the code that emits.
    if (CSwitchBoard *hub = CSwitchBoard::instance()) {
        connect_result &= bool(connect(hub, &CSwitchBoard::notificationSettingsChanged, this,
            &CActivities::onNotificationSettingsChanged, Qt::QueuedConnection));
        connect_result &= bool(connect(hub, &CSwitchBoard::immediateEmailNotificationSettingsChanged, this,
            &CActivities::onImmediateEmailNotificationSettingsChanged, Qt::QueuedConnection));
        connect_result &= bool(connect(hub, &CSwitchBoard::dailyEmailNotificationSettingsChanged, this,
            &CActivities::onDailyEmailNotificationSettingsChanged, Qt::QueuedConnection));
        connect_result &= bool(connect(this, &CActivities::newNotifications, hub, &CSwitchBoard::newNotifications,
            Qt::QueuedConnection));
        connect_result &= bool(
            connect(this, &CActivities::cacheUpdated, hub, &CSwitchBoard::cacheUpdated, Qt::QueuedConnection));
        connect_result &= bool(connect(this, &CActivities::newActivitiesCountChanged, hub,
            &CSwitchBoard::newActivitiesCountChanged, Qt::QueuedConnection));
    } else {
        // A missing hub counts as a failed connection: the assertion below reports it, but the
        // object is still built and its own timer and trigger still work.
        connect_result = false;
    }
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CActivities::~CActivities()
{
    // clear() locks and releases m_DataMutex itself, so it has to come before the lock below.
    clear();
    QMutexLocker locker(&m_DataMutex);
    delete m_DataCache;
    m_DataCache = nullptr;
}

void CActivities::invalidateLocalDateStrings()
{
    QMutexLocker locker(&m_DataMutex);
    m_DataCache->invalidateLocalDateStrings(QSet<qint64>());
}

void CActivities::invalidateTempCaches()
{
    // Takes no lock of its own, since refreshCache() calls it with m_DataMutex already held.
    m_DataCache->invalidateTempCaches();
}

void CActivities::clear()
{
    QMutexLocker locker(&m_DataMutex);
    m_DataCache->clear();
}

void CActivities::setFetchHookForTesting(FetchHook hook)
{
    // refreshCache() and updateCache() hold this mutex while they fetch, so the hook is not
    // exchanged in the middle of a fetch.
    QMutexLocker locker(&m_DataMutex);
    m_FetchHook = std::move(hook);
}

quint32 CActivities::newActivitiesCount() const
{
    return m_DataCache->getNewActivitiesCount();
}

void CActivities::setSearchTerm(const QString &term)
{
    // As with the other filter setters, this waits for a running refresh or update, so one fetch
    // does not see the filter change halfway. The wait can last as long as that fetch.
    QMutexLocker locker(&m_DataMutex);
    m_DataCache->setSearchTerm(term);
}

void CActivities::setSearchFilterOptions(CActivities::Filters filters, unsigned int fileID)
{
    QMutexLocker locker(&m_DataMutex);
    m_DataCache->setSearchFilterOptions(filters, fileID);
}

void CActivities::setUserFilterOptions(
    CActivities::UserFilter filter, unsigned int userID, unsigned int addressID)
{
    QMutexLocker locker(&m_DataMutex);
    m_DataCache->setUserFilterOptions(filter, userID, addressID);
}

QString CActivities::getSearchTerm() const
{
    return m_DataCache->getSearchTerm();
}

CActivities::Filters CActivities::getSearchFilter() const
{
    return m_DataCache->getSearchFilter();
}

CActivities::UserFilter CActivities::getUserFilter() const
{
    return m_DataCache->getUserFilter();
}

unsigned int CActivities::getUserFilterUserID() const
{
    return m_DataCache->getUserFilterUserID();
}

unsigned int CActivities::getUserFilterAddressID() const
{
    return m_DataCache->getUserFilterAddressID();
}

unsigned int CActivities::getFileFilterID() const
{
    return m_DataCache->getFileFilterID();
}

bool CActivities::isSearch() const
{
    return m_DataCache->isSearch();
}

// While this is true, the next view request in updateCache() gives up the days it holds and
// fetches its whole range, even if all of them were cached. Notification requests ignore it.
bool CActivities::isSearchDirty() const
{
    return m_DataCache->isSearchDirty();
}

void CActivities::resetSearchDirty()
{
    m_DataCache->setSearchDirty(false);
}

QString CActivities::getLocalDateString(const QDate &date) const
{
    return m_DataCache->getLocalDateString(date);
}

bool CActivities::isRunnable()
{
    return CTask::isApplicationRunning();
}

void CActivities::accumulateChangedActivityRange(unsigned int spaceID, long long julianDay)
{
    accumulateChangedActivityRange(spaceID, QSet<long long>{julianDay});
}

void CActivities::accumulateChangedActivityRange(unsigned int spaceID, const QSet<long long> &julianDays)
{
    QMutexLocker locker(&m_RefreshMutex);
    for (const long long day : julianDays) {
        // The first day replaces the empty range; taking the minimum with its 0 would stretch the
        // range back to day 0. Days 100 and then 104 give (100, 100) and then (100, 104), so the
        // unreported days 101 to 103 are refreshed too. All reported Spaces share this one range.
        if (m_ChangedRange == JulianDayRange(0, 0)) {
            m_ChangedRange = JulianDayRange(day, day);
            continue;
        }
        m_ChangedRange.first = qMin<qint64>(m_ChangedRange.first, day);
        m_ChangedRange.second = qMax<qint64>(m_ChangedRange.second, day);
    }
    m_ChangedSpaceIDs.insert(spaceID);
    // A pending timer or a queued check brings everything collected
    // meanwhile.
    if (!m_RefreshPending && !m_TriggerQueued) {
        m_TriggerQueued = true;
        // Emitted with m_RefreshMutex held. This works because the connection is queued: a direct
        // call would run checkRefresh() here, and it locks the same mutex.
        emit triggerCheckRefresh();
    }
}

QPair<JulianDayRange, QSet<unsigned int>> CActivities::takeChangedActivityRanges()
{
    // Range and Spaces are taken and reset under one lock, so no report is split between two
    // takers. A check already posted still runs and finds no range to refresh.
    QMutexLocker locker(&m_RefreshMutex);
    QPair<JulianDayRange, QSet<unsigned int>> changes(m_ChangedRange, QSet<unsigned int>());
    changes.second.swap(m_ChangedSpaceIDs);
    m_ChangedRange = JulianDayRange(0, 0);
    return changes;
}

void CActivities::checkRefresh()
{
    {
        // Reports from here on post a check of their own.
        QMutexLocker locker(&m_RefreshMutex);
        // Reset before the early return below: if the flag stayed set there, later reports would
        // see a check as queued and never post one.
        m_TriggerQueued = false;
    }
    // When the application is not running, the collected changes stay where they are and no timer
    // is started.
    if (!isRunnable())
        return;
    JulianDayRange range(0, 0);
    QSet<unsigned int> spaceIDs;
    bool notification = false;
    bool immediateEmail = false;
    bool dailyEmail = false;
    {
        QMutexLocker locker(&m_RefreshMutex);
        m_RefreshTimer.stop();
        m_RefreshPending = false;
        // The very first check passes, as m_LastRefresh is not yet valid. Later ones wait out a
        // full interval from the check, not the remainder: with 1000 ms, a check 400 ms after the
        // last refresh comes back at about 1400 ms. Until then m_RefreshPending keeps reporters
        // from posting, and their changes add to the same range.
        if (m_LastRefresh.isValid() && m_LastRefresh.elapsed() <= qint64(m_RefreshInterval)) {
            m_RefreshTimer.start();
            m_RefreshPending = true;
        } else {
            range = m_ChangedRange;
            spaceIDs.swap(m_ChangedSpaceIDs);
            m_ChangedRange = JulianDayRange(0, 0);
            notification = m_NotificationSettingsChanged;
            immediateEmail = m_ImmediateEmailNotificationSettingsChanged;
            dailyEmail = m_DailyEmailNotificationSettingsChanged;
            m_LastRefresh.start();
        }
    }
    // The work runs without the refresh mutex: reporters never wait for it.
    if (!isRunnable())
        return;
    // Also reached when the check was put off to the timer; the three flags are then still false
    // and the range is empty, so no cache refresh follows.
    checkNotifications(notification, immediateEmail, dailyEmail);
    if (range != JulianDayRange(0, 0) && !spaceIDs.isEmpty())
        refreshCache(spaceIDs, range);
}

void CActivities::refreshCache(QSet<unsigned int> spaceIDs, JulianDayRange range)
{
    using Cache = CActivityDetailCache;
    // Refreshes only what is in use: the view for days and Spaces it has already fetched, the
    // notifications for the whole range if at least one channel is switched on. Days outside the
    // view's interval are left for updateCache() to fetch when they are asked for.
    const JulianDayRange none(0, 0);
    if (range == none)
        return;
    bool fetched = false;
    {
        QMutexLocker locker(&m_DataMutex);
        invalidateTempCaches();
        const JulianDayRange interval = m_DataCache->getFetchedInterval(Cache::CF_Activities);
        // Reported days 100 to 110 against a fetched interval of 105 to 120 leave 105 to 110. With
        // nothing fetched the interval is (0, 0) and the result is (100, 0); its first day lies
        // after its last, which makes activity false below.
        const JulianDayRange clipped(qMax(range.first, interval.first), qMin(range.second, interval.second));
        const QSet<unsigned int> fetchedHere = m_DataCache->getFetchedSpaceIDs() & spaceIDs;
        const bool activity = !fetchedHere.isEmpty() && clipped.first <= clipped.second;
        const bool notify = (CNotificationManager::getNotificationTypes()
                                | CNotificationManager::getImmediateEmailNotificationTypes()
                                | CNotificationManager::getDailyEmailNotificationTypes())
            != CNotificationManager::None;

        // Covers the whole reported range, while the fetch below asks for the clipped days only.
        if (activity || (notify && !fetchedHere.isEmpty()))
            m_DataCache->invalidate(fetchedHere, range, s_ActivitiesViewFlags, false);
        if (activity || notify) {
            m_DataCache->invalidate(spaceIDs, range, s_ActivitiesNotificationFlags, false);
            QSet<unsigned int> notificationSpaceIDs;
            JulianDayRange notificationRange = none;
            if (notify) {
                if (CSpaceManager *manager = CSpaceManager::instance())
                    notificationSpaceIDs = manager->getNotificationEnabledSpaceIDs();
                // ID 0 is added whatever the manager returns, so the set is not empty even when no
                // Space has notifications enabled or there is no manager.
                notificationSpaceIDs.insert(0);
                notificationRange = range;
            }
            // One call serves both halves; a half that is not needed gets an empty set and (0, 0).
            fetched = fetch(activity ? fetchedHere : QSet<unsigned int>(), activity ? clipped : none,
                notificationSpaceIDs, notificationRange);
            if (!fetched)
                kmPrintAssert("updated", __FILE__, __LINE__, nullptr);
            invalidateTempCaches();
            if (notify)
                m_DataCache->updateFetchedIntervals(s_ActivitiesNotificationFlags);
        }
        // Runs even when nothing was fetched, so the counts of the reported Spaces are brought up
        // to date in that case too.
        m_DataCache->setNewActivitiesCounts(spaceIDs);
    }
    // Listeners read the store themselves: never signal under the data mutex.
    if (fetched) {
        emit cacheUpdated(range);
        emit newNotifications(range);
    }
}

// Moves the held window of days to the requested range: days outside it are dropped, missing days
// are fetched for the Spaces already cached, and new Spaces are fetched for the full range. The
// view and the notifications use separate flags and intervals. Returns false for an empty Space
// set, a reversed range or a failed fetch; only the failed fetch clears the store.
bool CActivities::updateCache(const QSet<unsigned int> &spaceIDs, JulianDayRange range, bool notifications)
{
    using Cache = CActivityDetailCache;
    const JulianDayRange none(0, 0);
    QMutexLocker locker(&m_DataMutex);
    if (spaceIDs.isEmpty()) {
        kmPrintAssert("!spaceIDs.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (range.first > range.second) {
        kmPrintAssert("range.first <= range.second", __FILE__, __LINE__, nullptr);
        return false;
    }

    // 2: what is cached.
    const Cache::CacheFlags flags = notifications ? s_ActivitiesNotificationFlags : s_ActivitiesViewFlags;
    QSet<unsigned int> cached;
    JulianDayRange held;
    // Notifications count every Space in the store as cached, the view only those marked as
    // fetched. The three notification kinds have an interval each, so the span over all three is
    // taken as held.
    if (notifications) {
        cached = m_DataCache->getSpaceIDs();
        held = maxJulianDayRange({m_DataCache->getFetchedInterval(Cache::CF_Notifications),
            m_DataCache->getFetchedInterval(Cache::CF_ImmediateEmailNotifications),
            m_DataCache->getFetchedInterval(Cache::CF_DailyEmailNotifications)});
    } else {
        cached = m_DataCache->getFetchedSpaceIDs();
        held = m_DataCache->getFetchedInterval(Cache::CF_Activities);
    }
    // fetch() takes the view's Spaces and days first and the notifications' after them; the kind
    // not asked for gets an empty set and (0, 0).
    const auto fetchRequest = [&](const QSet<unsigned int> &spaces, JulianDayRange days) {
        return notifications ? fetch(QSet<unsigned int>(), none, spaces, days)
                             : fetch(spaces, days, QSet<unsigned int>(), none);
    };

    bool ok = true;
    if (held == none) {
        // 3: nothing cached yet.
        ok = fetchRequest(spaceIDs, range);
    } else {
        // 4, 5: what to fetch and what to drop.
        const QSet<unsigned int> newSpaces = spaceIDs - cached;
        if (held.first > held.second) {
            kmPrintAssert("cMin <= cMax", __FILE__, __LINE__, nullptr);
            return false;
        }
        // With days 10 to 20 held, a request for 15 to 25 misses 21 to 25, and one for 5 to 15
        // misses 5 to 9. A request for 5 to 25 sticks out on both sides; one range cannot describe
        // two gaps, so missing stays the whole request.
        JulianDayRange missing = range;
        bool fetchCached = true;
        // No shared days, or a changed search in the view: nothing held can be reused, so all of
        // it goes and missing remains the full request.
        if (range.second < held.first || range.first > held.second
            || (!notifications && m_DataCache->isSearchDirty())) {
            m_DataCache->invalidate(cached, held, flags, true);
        } else if (!(range.first < held.first && range.second > held.second)) {
            if (range.first < held.first)
                missing = JulianDayRange(range.first, held.first - 1);
            else if (range.second > held.second)
                missing = JulianDayRange(held.second + 1, range.second);
            else
                fetchCached = false;
            // Trims what lies outside the request. With 10 to 20 held, a request for 12 to 18
            // drops 10 to 11 and 19 to 20 and fetches nothing for the cached Spaces.
            if (held.first < range.first)
                m_DataCache->invalidate(cached, JulianDayRange(held.first, range.first - 1), flags, true);
            if (held.second > range.second)
                m_DataCache->invalidate(cached, JulianDayRange(range.second + 1, held.second), flags, true);
        }

        // 6: the missing days of the cached Spaces.
        if (fetchCached) {
            if (notifications) {
                // The missing days are fetched for all cached Spaces, not just the requested ones,
                // because an interval is stored for each kind and not for each Space. A Space left
                // out would count as complete for days it never got.
                if (!cached.isEmpty())
                    ok = fetch(QSet<unsigned int>(), none, cached, missing);
            } else if (spaceIDs.size() == 1 && cached.size() > 1) {
                // The one-Space view keeps only that Space.
                const QSet<unsigned int> others = cached - spaceIDs;
                if (!others.isEmpty()) {
                    // The rows are dropped and the fetched mark is removed together; with the mark
                    // left on, a later request would take these Spaces as cached and not fetch
                    // them in full.
                    m_DataCache->invalidate(others, held, s_ActivitiesViewFlags, true);
                    m_DataCache->setFetchedSpaceIDs(others, false);
                }
                ok = fetch(spaceIDs, missing, QSet<unsigned int>(), none);
            } else if (!cached.isEmpty()) {
                ok = fetch(cached, missing, QSet<unsigned int>(), none);
            }
        }
        // 7: the new Spaces, the whole request.
        if (ok && !newSpaces.isEmpty())
            ok = fetchRequest(newSpaces, range);
    }

    if (!ok) {
        // 10: a half-filled store would answer wrongly; the next read starts
        // afresh.
        m_DataCache->clear();
        return false;
    }
    // 9: success.
    m_DataCache->setNewActivitiesCounts(QSet<unsigned int>());
    // Records the request as the new window only after every fetch succeeded. When notification
    // days were already held, all three kinds get the same range, since they were trimmed and
    // fetched together.
    if (notifications) {
        if (held != none) {
            for (const Cache::CacheFlag flag : {Cache::CF_Notifications, Cache::CF_ImmediateEmailNotifications,
                     Cache::CF_DailyEmailNotifications})
                m_DataCache->setFetchedInterval(flag, range);
        } else {
            m_DataCache->updateFetchedIntervals(s_ActivitiesNotificationFlags);
        }
    } else {
        m_DataCache->setFetchedInterval(Cache::CF_Activities, range);
    }
    return true;
}

// Gives the smallest range that covers all non-empty ranges, gaps included: (0, 0), (5, 9) and
// (12, 14) give (5, 14). Empty entries are skipped, as their 0 would otherwise become the first
// day. With no usable entry the result is (0, 0).
JulianDayRange CActivities::maxJulianDayRange(const QList<JulianDayRange> &ranges)
{
    JulianDayRange result(0, 0);
    for (const JulianDayRange &range : ranges) {
        if (range == JulianDayRange(0, 0))
            continue;
        if (result == JulianDayRange(0, 0)) {
            result = range;
            continue;
        }
        result.first = qMin(result.first, range.first);
        result.second = qMax(result.second, range.second);
    }
    return result;
}

void CActivities::invalidateCache(unsigned int spaceID)
{
    // Drops one Space's data without posting a check or announcing the change from here.
    QMutexLocker locker(&m_DataMutex);
    m_DataCache->invalidate(spaceID);
}

void CActivities::notificationSettingsChanged(bool notification, bool immediateEmail, bool dailyEmail)
{
    // Changes reported before tasks may start are discarded, not kept for later. After that they
    // share the trigger and the rate limit of the activity reports.
    if (!notification && !immediateEmail && !dailyEmail)
        return;
    // Before login the settings are being loaded, not changed.
    if (!CTask::getTasksMayStart())
        return;
    QMutexLocker locker(&m_RefreshMutex);
    // Flags are added to those already waiting, so several changes before the next check are
    // handled in one pass.
    m_NotificationSettingsChanged |= notification;
    m_ImmediateEmailNotificationSettingsChanged |= immediateEmail;
    m_DailyEmailNotificationSettingsChanged |= dailyEmail;
    // A running timer or a queued check will pick the flags up; posting another would only repeat
    // the work.
    if (!m_RefreshPending && !m_TriggerQueued) {
        m_TriggerQueued = true;
        emit triggerCheckRefresh();
    }
}

void CActivities::onNotificationSettingsChanged()
{
    // Like the two slots below, this raises only its own flag and leaves the others as earlier
    // signals set them.
    notificationSettingsChanged(true, false, false);
}

void CActivities::onImmediateEmailNotificationSettingsChanged()
{
    notificationSettingsChanged(false, true, false);
}

void CActivities::onDailyEmailNotificationSettingsChanged()
{
    notificationSettingsChanged(false, false, true);
}
