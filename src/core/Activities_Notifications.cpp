/*
 * Hands out pending notification entries per Space, marks them as processed in the log and
 * recounts what is new since the last view. The service methods work on the store under the data
 * mutex; the store keeps one detail cache per Space and writes log flags through CDBAPI.
 * initNotifications fills the caches, lets checkNotifications drop the types that are not chosen,
 * and only then announces the days that remain. The mutex has to be recursive, because
 * checkNotifications locks it again while initNotifications holds it.
 */
#include "core/Activities.h"

#include <QDateTime>

#include "core/ActivityDataCache.h"
#include "core/ActivityDetailCache.h"
#include "core/NotificationManager.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "db/DBLogFlags.h"
#include "kernel/Global.h"

namespace {

// Log IDs per statement when entries are marked processed: keeps the
// statement's IN list short.
constexpr int s_NotificationMarkChunkSize = 500;

// The last log type counted as an activity.
constexpr int s_NotificationLastCountedType = 86;

// Ties one way of notifying to the cache flag its entries are held under, the log flag that marks
// them processed and the getter of its chosen types. The three must belong together, or entries of
// one kind would be flagged as another.
struct NotificationKind
{
    CActivityDetailCache::CacheFlag cacheFlag;
    CDBLogFlags::LogFlag logFlag;
    CNotificationManager::NotificationTypes (*chosen)();
};

// checkNotifications indexes this table by the position in its wanted array, so the order must
// stay notification, immediate email, daily email.
const NotificationKind s_NotificationKinds[] = {
    {CActivityDetailCache::CF_Notifications, CDBLogFlags::LF_NotificationShown,
        &CNotificationManager::getNotificationTypes},
    {CActivityDetailCache::CF_ImmediateEmailNotifications, CDBLogFlags::LF_ImmediateNotificationEmailSent,
        &CNotificationManager::getImmediateEmailNotificationTypes},
    {CActivityDetailCache::CF_DailyEmailNotifications, CDBLogFlags::LF_DailyNotificationEmailSent,
        &CNotificationManager::getDailyEmailNotificationTypes},
};

} // namespace

// ---- The service -----------------------------------------------------------

QMap<unsigned int, QList<CActivities::Row>> CActivities::getImmediateEmailNotifications(
    CActivities::Filters types, bool withDetails)
{
    QMutexLocker locker(&m_DataMutex);
    return m_DataCache->get(
        getTypesForFilter(types), CActivityDetailCache::CF_ImmediateEmailNotifications, withDetails);
}

QMap<unsigned int, QList<CActivities::Row>> CActivities::getDailyEmailNotifications(
    CActivities::Filters types, bool withDetails)
{
    QMutexLocker locker(&m_DataMutex);
    return m_DataCache->get(getTypesForFilter(types), CActivityDetailCache::CF_DailyEmailNotifications, withDetails);
}

// Marks by ID (the last argument is false): just the entries taken out of the cache get the flag,
// so one logged after the last fetch is left unflagged.
void CActivities::invalidateImmediateEmailNotificationsAndMarkAsProcessed(CActivities::Filters types)
{
    QMutexLocker locker(&m_DataMutex);
    if (types == NoFilter)
        return;
    m_DataCache->invalidateAndSetLogFlagInDB(getTypesForFilter(types),
        CActivityDetailCache::CF_ImmediateEmailNotifications, CDBLogFlags::LF_ImmediateNotificationEmailSent, false);
}

void CActivities::invalidateDailyEmailNotificationsAndMarkAsProcessed(CActivities::Filters types)
{
    QMutexLocker locker(&m_DataMutex);
    if (types == NoFilter)
        return;
    m_DataCache->invalidateAndSetLogFlagInDB(getTypesForFilter(types),
        CActivityDetailCache::CF_DailyEmailNotifications, CDBLogFlags::LF_DailyNotificationEmailSent, false);
}

void CActivities::initNotifications(const QSet<unsigned int> &spaceIDs)
{
    // Declared outside the locked block so that the signal goes out after this method has released
    // the mutex.
    JulianDayRange range(0, 0);
    {
        QMutexLocker locker(&m_DataMutex);
        // The window (0, 0) sets no date limit: every entry still due.
        if (!updateCache(spaceIDs, JulianDayRange(0, 0), true))
            return;
        checkNotifications(true, true, true);
        // Read after checkNotifications, which can drop entries and so change the fetched
        // intervals.
        range = maxJulianDayRange({m_DataCache->getFetchedInterval(CActivityDetailCache::CF_Notifications),
            m_DataCache->getFetchedInterval(CActivityDetailCache::CF_ImmediateEmailNotifications),
            m_DataCache->getFetchedInterval(CActivityDetailCache::CF_DailyEmailNotifications)});
    }
    // As a fetched interval, (0, 0) means that nothing is held, unlike the unlimited window passed
    // to updateCache.
    if (range != JulianDayRange(0, 0))
        emit newNotifications(range);
}

void CActivities::recountNewActivities(unsigned int spaceID)
{
    // Queued: the caller may hold the Space's lock, which comes after the
    // data mutex. Dropped with the service.
    QMetaObject::invokeMethod(
        this,
        [this, spaceID]() {
            // Checked when the queued call runs, since the service may have stopped after it was
            // posted.
            if (!isRunnable())
                return;
            QMutexLocker locker(&m_DataMutex);
            m_DataCache->setNewActivitiesCounts(QSet<unsigned int>{spaceID});
        },
        Qt::QueuedConnection);
}

void CActivities::checkNotifications(bool notification, bool immediateEmail, bool dailyEmail)
{
    if (!notification && !immediateEmail && !dailyEmail)
        return;
    QMutexLocker locker(&m_DataMutex);
    const bool wanted[] = {notification, immediateEmail, dailyEmail};
    for (int i = 0; i < 3; ++i) {
        if (!wanted[i])
            continue;
        const NotificationKind &kind = s_NotificationKinds[i];
        // The chosen notification types are taken over bit for bit as activity filters, so both
        // sets of flags must keep the same values.
        const CActivities::Filters chosen(int(kind.chosen()));
        if (chosen == All)
            continue;
        // The complement of the choice is what gets removed. It is flagged by type, so entries of
        // these types that were never loaded into a cache are marked too.
        QSet<CDBLogType::LogType> types = CDBLogType::s_AllLogTypes.toSet();
        types.subtract(getTypesForFilter(chosen));
        m_DataCache->invalidateAndSetLogFlagInDB(types, kind.cacheFlag, kind.logFlag, true);
    }
}

// ---- The store ---------------------------------------------------------------

QMap<unsigned int, QList<CActivityDataCache::Row>> CActivityDataCache::get(
    const QSet<CDBLogType::LogType> &types, CacheFlag flag, bool withDetails)
{
    QMap<unsigned int, QList<Row>> result;
    // Texts and metas are loaded before any row is built. A failure gives an empty map, which a
    // caller cannot tell from having no entries.
    if (withDetails && !updateLogDetailsAndMetas(types, flag)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return result;
    }
    // Dropped before and after the loop, so the address book is fresh for this call and the
    // pointer to it is not used beyond it.
    invalidateTempCaches();
    const QMap<quint32, CUserAddress> *addressBook = getAddressBookCache();
    for (auto it = m_SpaceCaches.cbegin(); it != m_SpaceCaches.cend(); ++it) {
        // On shutdown the rows gathered so far are discarded, so a caller never takes a partial
        // result for the full one.
        if (!CActivities::isRunnable()) {
            result.clear();
            break;
        }
        const QList<Row> rows = it.value()->get(addressBook, types, flag, withDetails);
        if (!rows.isEmpty())
            result.insert(it.key(), rows);
    }
    invalidateTempCaches();
    return result;
}

void CActivityDataCache::invalidateAndSetLogFlagInDB(
    const QSet<CDBLogType::LogType> &types, CacheFlag cacheFlag, CDBLogFlags::LogFlag logFlag, bool byType)
{
    if (types.isEmpty()) {
        kmPrintAssert("!types.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    QList<unsigned int> removed;
    // With nothing fetched under this flag the removed list stays empty: marking by ID then writes
    // nothing, while marking by type still runs.
    if (cacheFlag != CActivityDetailCache::CF_None && getFetchedInterval(cacheFlag) != JulianDayRange(0, 0)) {
        const CacheFlags all = CActivityDetailCache::CF_Activities | CActivityDetailCache::CF_SearchResults
            | CActivityDetailCache::CF_Notifications | CActivityDetailCache::CF_ImmediateEmailNotifications
            | CActivityDetailCache::CF_DailyEmailNotifications;
        QSet<qint64> days;
        for (CActivityDetailCache *cache : qAsConst(m_SpaceCaches)) {
            QMap<CacheFlag, QList<unsigned int>> removedByFlag;
            cache->remove(types, cacheFlag, true, &removedByFlag);
            removed.append(removedByFlag.value(cacheFlag));
            // Collected after the removal and over all the flags, so these are the days that
            // cached entries still use.
            days.unite(cache->getCachedDays(all));
        }
        updateFetchedIntervals(cacheFlag);
        invalidateLocalDateStrings(days);
    }
    if (logFlag == CDBLogFlags::LF_None)
        return;
    CDBAPI api;
    if (byType) {
        if (!api.setLogFlagByTypes(types, logFlag, true))
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return;
    }
    // Marks the removed entries piecewise: 1200 IDs go out as 500, 500 and 200. If a statement
    // fails, the loop ends and the chunks before it keep their flag.
    for (int start = 0; start < removed.size(); start += s_NotificationMarkChunkSize) {
        if (!CActivities::isRunnable())
            return;
        if (!api.setLogFlagByIDs(removed.mid(start, s_NotificationMarkChunkSize), logFlag, true)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return;
        }
    }
}

void CActivityDataCache::setNewActivitiesCounts(const QSet<unsigned int> &spaceIDs)
{
    const QSet<CDBLogType::LogType> excluded = CDBLogType::s_ExcludeLogTypes.toSet();
    CDBAPI api;
    // No Space is named here, so the total does not shrink to the Spaces asked for. Keys are pairs
    // of Space and log type, values are pairs of count and newest time.
    m_NewActivityCounts = api.getLogCountsSinceLastViewTime(QSet<unsigned int>(), excluded);
    unsigned int total = 0;
    for (auto it = m_NewActivityCounts.cbegin(); it != m_NewActivityCounts.cend(); ++it) {
        if (int(it.key().second) <= s_NotificationLastCountedType)
            total += it.value().first;
    }

    struct SpaceCounts
    {
        unsigned int activities = 0;
        unsigned int comments = 0;
        QDateTime newest;
    };
    const QSet<unsigned int> asked = spaceIDs.isEmpty() ? getSpaceIDs() : spaceIDs;
    QMap<unsigned int, SpaceCounts> perSpace;
    // The empty set stands for no restriction in the query above, so it must not be passed when
    // there is no Space to ask about.
    if (!asked.isEmpty()) {
        const auto counts = api.getLogCountsSinceLastViewTime(asked, excluded);
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            const CDBLogType::LogType type = it.key().second;
            if (int(type) > s_NotificationLastCountedType)
                continue;
            SpaceCounts &space = perSpace[it.key().first];
            space.activities += it.value().first;
            // Deleting a comment counts as comment activity too: 2 created, 1 deleted and 4
            // entries of other counted types give 3 comments and 7 activities.
            if (type == CDBLogType::LT_SpaceCommentCreated || type == CDBLogType::LT_SpaceCommentDeleted)
                space.comments += it.value().first;
            if (!space.newest.isValid() || it.value().second > space.newest)
                space.newest = it.value().second;
        }
    }
    CSpaceManager *manager = CSpaceManager::instance();
    // An asked Space without new entries has none: its counts fall to 0,
    // as after the user viewed it.
    for (const unsigned int spaceID : asked) {
        if (spaceID == 0 || perSpace.contains(spaceID))
            continue;
        const QSharedPointer<CSpace> space
            = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
        if (!space)
            continue;
        // The recent activity time is left alone here, as there is no newer entry to take it from.
        space->setNewCommentsCount(0, true);
        space->setNewActivitiesCount(0, true);
    }
    for (auto it = perSpace.cbegin(); it != perSpace.cend(); ++it) {
        // Entries outside any Space count in the total only: no Space
        // holds their counters.
        if (it.key() == 0)
            continue;
        const QSharedPointer<CSpace> space
            = manager ? KM_GET_SPACE(manager, it.key(), CSpace::LK_None) : QSharedPointer<CSpace>();
        // An unknown Space stops the recount: the rest and the total wait
        // for the next one.
        if (!space)
            return;
        space->setRecentActivityTime(it.value().newest, true);
        space->setNewCommentsCount(it.value().comments, true);
        space->setNewActivitiesCount(it.value().activities, true);
    }
    // The new total is stored before the signal, so a slot that reads it back sees the same
    // number. Called from recountNewActivities, this still runs under the data mutex.
    if (total != m_NewActivitiesCount) {
        m_NewActivitiesCount = total;
        if (m_Owner)
            emit m_Owner->newActivitiesCountChanged(total);
    }
}
