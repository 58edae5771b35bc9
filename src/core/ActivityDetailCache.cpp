/*
 * Keeps the log entries of one Space once, in m_Logs, and indexes them in five group caches, one
 * per cache flag. A group cache has a slot per log type, and each slot maps a day with an address
 * and user ID to a group of log IDs sorted by time of day. insert() completes an entry from known
 * details and metas, stores it and adds it to the groups of its flags. The remove() methods drop
 * groups and, on request, take the flag off their entries; an entry leaves m_Logs when its last
 * flag is gone.
 */
#include "core/ActivityDetailCache.h"

#include <QTime>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "kernel/Global.h"

// insert(), getCachedDays() and both remove() methods walk this list, so a flag that is not in it
// is passed over by them.
const QList<CActivityDetailCache::CacheFlag> CActivityDetailCache::s_CacheFlags {CF_Activities,
    CF_SearchResults, CF_Notifications, CF_ImmediateEmailNotifications, CF_DailyEmailNotifications};

// One object shared by all detail caches; it has no type slots, so callers must compare a type
// with size() before indexing.
CActivityDetailCache::GroupCache CActivityDetailCache::s_DummyGroupCache;

SpaceData::SpaceData(const CSpace *space, bool withDeviceNames)
{
    // Without a Space the members keep their initial values.
    if (!space)
        return;
    const CSpace::Phase phase = space->getPhase();
    // Inactive means one of these four phases, or any other phase while the transfer is off.
    inactive = phase == CSpace::P_USER_LEFT_ARCHIVE || phase == CSpace::P_USER_LEFT_ARCHIVE_DELINFS
        || phase == CSpace::P_ARCHIVED || phase == CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS
        || !space->getTransferEnabled(false);
    localUserID = space->getLocalUser();
    name = space->getSpaceName();
    lastViewTime = space->getLastViewTime();
    deviceAndUserIDs = space->getAllDeviceAndUserIDs();
    userDisplayNames = space->getAllUserDisplayNames();
    if (withDeviceNames)
        userDeviceNames = space->getAllUserDeviceNames();
}

CActivityDetailCache::CActivityDetailCache(unsigned int spaceID)
    : m_SpaceID(spaceID)
    , m_Activities(s_LogTypeCount)
    , m_SearchResults(s_LogTypeCount)
    , m_Notifications(s_LogTypeCount)
    , m_ImmediateEmailNotifications(s_LogTypeCount)
    , m_DailyEmailNotifications(s_LogTypeCount)
{
}

CActivityDetailCache::~CActivityDetailCache()
{
    delete m_SpaceData;
}

// The caller's entry changes too: known details and metas are set on it before it is copied into
// the cache. Inserting an entry under CF_Activities and later under CF_Notifications leaves one
// stored entry with both flags, listed in both group caches.
void CActivityDetailCache::insert(CDBLog &log, CacheFlags flags)
{
    if (flags == CF_None) {
        kmPrintAssert("flags != CF_None", __FILE__, __LINE__, nullptr);
        return;
    }
    const CDBLogType::LogType type = log.getType();
    // The type is used as an index below; the cast makes a negative value fail this test as well.
    if (static_cast<unsigned int>(type) >= static_cast<unsigned int>(s_LogTypeCount)) {
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return;
    }
    const bool byMember = groupActivityByUser(type);
    const unsigned int logID = log.getID();

    bool metasLoaded = false;
    if (log.hasMetas(&metasLoaded)) {
        for (const CDBLogMeta &meta : log.getMetas()) {
            m_Metas.insert(meta.getID(), meta);
            if (!m_LogMetaIDs.contains(logID, meta.getID()))
                m_LogMetaIDs.insert(logID, meta.getID());
        }
    }

    bool detailsLoaded = false;
    log.hasDetails(&detailsLoaded);
    if (!detailsLoaded) {
        // Details are set for all slots or not at all: with the IDs 7, 0, 9, 0 and only 7 known,
        // the entry stays without them and updateLogDetailsAndMetas() can read them later. An
        // entry with no detail IDs counts as fully known.
        bool allKnown = true;
        CDBLogDetail details[4];
        for (int i = 0; i < 4; ++i) {
            const unsigned int id = log.getDetail(i).getID();
            if (id == 0)
                continue;
            const auto it = m_Details.constFind(id);
            if (it == m_Details.constEnd()) {
                allKnown = false;
                break;
            }
            details[i] = it.value();
        }
        if (allKnown)
            log.setDetails(details[0], details[1], details[2], details[3]);
    }

    if (!metasLoaded && m_LogMetaIDs.contains(logID))
        log.setMetas(metaMapOf(logID));

    // Assigning a value that shares the stored one's data changes nothing.
    LogEntry &entry = m_Logs[logID];
    // Comes after the details and metas were filled in, so that the stored entry has them. The
    // entry is replaced, whereas the flags are added to those of earlier inserts.
    entry.first = log;
    entry.second |= flags;

    // Days are UTC days: an entry made on 10 March 2024 at 23:30 in UTC-5 belongs to 11 March,
    // Julian day 2460381, at 16200000 ms.
    const QDateTime timestamp = log.getTimestamp().toUTC();
    const qint64 day = timestamp.date().toJulianDay();
    // Types that are not grouped by member use 0 for address and user, which puts all their
    // entries of a day into one group.
    const ActivityGroupKey key = byMember
        ? qMakePair(day, qMakePair(log.getAddressID(), log.getUserID()))
        : qMakePair(day, qMakePair(0u, 0u));
    const int timeOfDay = timestamp.time().isValid() ? timestamp.time().msecsSinceStartOfDay() : 0;

    for (const CacheFlag flag : s_CacheFlags) {
        if (!flags.testFlag(flag))
            continue;
        GroupMap &groups = getGroupCacheByFlag(flag)[type];
        auto it = groups.find(key);
        if (it == groups.end()) {
            ActivityGroup group;
            group.id = CActivityID(type, m_SpaceID, day, key.second.first, key.second.second, 0);
            it = groups.insert(key, group);
        }
        // Several entries may share a millisecond, so the pair is tested, not just the time; a
        // repeated insert adds no second listing.
        if (!it->details.contains(timeOfDay, logID))
            it->details.insert(timeOfDay, logID);
    }
}

CDBLogMetaMap CActivityDetailCache::metaMapOf(unsigned int logID) const
{
    CDBLogMetaMap map;
    const QList<unsigned int> metaIDs = m_LogMetaIDs.values(logID);
    // values() gives the newest pair first; insert oldest first so that the
    // map finds the newest meta of a type first, as a read from the table does.
    for (auto it = metaIDs.crbegin(); it != metaIDs.crend(); ++it) {
        const CDBLogMeta meta = m_Metas.value(*it);
        map.insert(meta.getType(), meta);
    }
    return map;
}

// Does the bookkeeping for a group that the caller then erases. The IDs are reported whether or
// not removeLogs is set, but flags change only with it. An entry under CF_Activities and
// CF_Notifications that is released from the latter keeps the former and is not put into
// unreferenced.
void CActivityDetailCache::releaseGroup(const ActivityGroup &group, CacheFlag flag, bool removeLogs,
    QMap<CacheFlag, QList<unsigned int>> *removedLogIDs, QSet<unsigned int> &unreferenced)
{
    const QList<unsigned int> ids = group.details.values();
    if (removedLogIDs)
        (*removedLogIDs)[flag].append(ids);
    if (!removeLogs)
        return;
    for (const unsigned int id : ids) {
        auto entry = m_Logs.find(id);
        if (entry == m_Logs.end())
            continue;
        entry->second &= ~CacheFlags(flag);
        if (entry->second == CF_None)
            unreferenced.insert(id);
    }
}

void CActivityDetailCache::remove(const QSet<CDBLogType::LogType> &types, CacheFlags flags,
    bool removeLogs, QMap<CacheFlag, QList<unsigned int>> *removedLogIDs)
{
    QSet<unsigned int> unreferenced;
    for (const CacheFlag flag : s_CacheFlags) {
        if (!flags.testFlag(flag))
            continue;
        GroupCache &cache = getGroupCacheByFlag(flag);
        for (const CDBLogType::LogType type : types) {
            if (static_cast<unsigned int>(type) >= static_cast<unsigned int>(s_LogTypeCount))
                continue;
            GroupMap &groups = cache[type];
            for (const ActivityGroup &group : qAsConst(groups))
                releaseGroup(group, flag, removeLogs, removedLogIDs, unreferenced);
            groups.clear();
        }
    }
    // Entries go only after all the flags were handled, because one entry can lose several flags
    // in the same call.
    if (removeLogs)
        removeFromCache(unreferenced);
}

void CActivityDetailCache::remove(const JulianDayRange &range, CacheFlags flags, bool removeLogs,
    QMap<CacheFlag, QList<unsigned int>> *removedLogIDs)
{
    QSet<unsigned int> unreferenced;
    // Address 0 and user 0 make the smallest key of the first day, so lowerBound() misses no group
    // of that day.
    const ActivityGroupKey first = qMakePair(range.first, qMakePair(0u, 0u));
    for (const CacheFlag flag : s_CacheFlags) {
        if (!flags.testFlag(flag))
            continue;
        GroupCache &cache = getGroupCacheByFlag(flag);
        for (GroupMap &groups : cache) {
            auto it = groups.lowerBound(first);
            // Both ends belong to the range: 10 to 12 removes days 10, 11 and 12 and stops at 13.
            // A range whose end lies before its start removes nothing.
            while (it != groups.end() && it.key().first <= range.second) {
                releaseGroup(*it, flag, removeLogs, removedLogIDs, unreferenced);
                it = groups.erase(it);
            }
        }
    }
    if (removeLogs)
        removeFromCache(unreferenced);
}

void CActivityDetailCache::removeFromCache(const QSet<unsigned int> &logIDs)
{
    for (const unsigned int id : logIDs) {
        const auto it = m_Logs.find(id);
        if (it == m_Logs.end())
            continue;
        // A copy, because erasing ends the iterator while the flags and metas are still needed
        // below.
        const LogEntry entry = it.value();
        m_Logs.erase(it);
        if (entry.second != CF_None) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            continue;
        }
        if (entry.first.hasMetas()) {
            // The meta IDs are known only through these links, so the metas are removed before the
            // links are.
            for (const unsigned int metaID : m_LogMetaIDs.values(id))
                m_Metas.remove(metaID);
            m_LogMetaIDs.remove(id);
        }
    }
}

void CActivityDetailCache::invalidateSearch()
{
    // Only the maps are emptied; the vector must keep its slot per type, which insert() and
    // remove() index directly.
    for (GroupMap &groups : m_SearchResults)
        groups.clear();
}

CActivityDetailCache::GroupCache &CActivityDetailCache::getGroupCacheByFlag(CacheFlag flag)
{
    switch (flag) {
    case CF_Activities:
        return m_Activities;
    case CF_SearchResults:
        return m_SearchResults;
    case CF_Notifications:
        return m_Notifications;
    case CF_ImmediateEmailNotifications:
        return m_ImmediateEmailNotifications;
    case CF_DailyEmailNotifications:
        return m_DailyEmailNotifications;
    case CF_None:
        break;
    }
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
    // Callers may have written into it: hand it out empty every time.
    s_DummyGroupCache.clear();
    return s_DummyGroupCache;
}

const CActivityDetailCache::GroupCache &CActivityDetailCache::getGroupCacheByFlag(CacheFlag flag) const
{
    // The cast is acceptable because the other overload changes no member of the object, only the
    // shared dummy.
    return const_cast<CActivityDetailCache *>(this)->getGroupCacheByFlag(flag);
}

JulianDayRange CActivityDetailCache::getFetchedInterval(CacheFlag flag) const
{
    JulianDayRange range(0, 0);
    bool any = false;
    for (const GroupMap &groups : getGroupCacheByFlag(flag)) {
        if (groups.isEmpty())
            continue;
        // The keys are sorted by day first, so the first and last key bound the days of a type.
        // Types with 100 to 105 and 98 to 103 give 98 to 105; no group at all gives (0, 0).
        const qint64 first = groups.firstKey().first;
        const qint64 last = groups.lastKey().first;
        if (!any) {
            range = JulianDayRange(first, last);
            any = true;
            continue;
        }
        range.first = qMin(range.first, first);
        range.second = qMax(range.second, last);
    }
    return range;
}

QSet<qint64> CActivityDetailCache::getCachedDays(CacheFlags flags) const
{
    QSet<qint64> days;
    for (const CacheFlag flag : s_CacheFlags) {
        if (!flags.testFlag(flag))
            continue;
        for (const GroupMap &groups : getGroupCacheByFlag(flag)) {
            for (auto it = groups.cbegin(); it != groups.cend(); ++it)
                days.insert(it.key().first);
        }
    }
    return days;
}

QList<unsigned int> CActivityDetailCache::getLogIDs(
    const QSet<CDBLogType::LogType> &types, CacheFlag flag) const
{
    QList<unsigned int> ids;
    const GroupCache &cache = getGroupCacheByFlag(flag);
    for (const CDBLogType::LogType type : types) {
        // Compared with the size of the group cache itself, so the slotless dummy gives an empty
        // list.
        if (static_cast<unsigned int>(type) >= static_cast<unsigned int>(cache.size()))
            continue;
        for (const ActivityGroup &group : cache.at(type))
            ids.append(group.details.values());
    }
    return ids;
}

SpaceData *CActivityDetailCache::getSpaceData()
{
    // The pointer stays null if the Space could not be obtained, so the next call tries again.
    if (!m_SpaceData)
        refreshSpaceData();
    return m_SpaceData;
}

bool CActivityDetailCache::refreshSpaceData()
{
    SpaceData *data = nullptr;
    CSpaceManager *manager = CSpaceManager::instance();
    const QSharedPointer<CSpace> space
        = manager && m_SpaceID != 0 ? KM_GET_SPACE(manager, m_SpaceID, CSpace::LK_Read) : QSharedPointer<CSpace>();
    if (space) {
        CSpaceUnlockingPointer unlocker(space);
        // Built while the guard holds the Space that was obtained for reading. The device names
        // are not read, so userDeviceNames keeps its initial value.
        data = new SpaceData(space.data(), false);
    }
    // The old data goes even when no new data could be made. Pointers from an earlier
    // getSpaceData() are invalid from here on.
    delete m_SpaceData;
    m_SpaceData = data;
    return m_SpaceData != nullptr;
}

void CActivityDetailCache::dropSpaceData()
{
    delete m_SpaceData;
    // Makes the next getSpaceData() read the Space afresh.
    m_SpaceData = nullptr;
}
