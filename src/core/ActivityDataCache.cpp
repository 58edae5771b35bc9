/*
 * Looks up or creates the per-Space detail caches in a hash of owned raw pointers and runs over
 * them for whatever concerns several Spaces: fetched intervals, removal of days, search results
 * and log texts. The search setters share one pattern, emptying the old results before the new
 * values are stored. The longest path completes log entries: it queues missing detail and meta IDs
 * across the Spaces, reads them in chunks, files the rows under the Space they name and then
 * writes them into the entries. Pointers from get() and find() die when that Space is invalidated
 * or the store is cleared.
 */
#include "core/ActivityDataCache.h"

#include "core/UserManager.h"
#include "db/DBLogDetail.h"
#include "db/DBLogMeta.h"
#include "kernel/Global.h"
#include "misc/DateTimeHelper.h"

namespace {

// IDs per statement when details and metas are read: keeps the statement's
// IN list short.
constexpr int s_ActivityDataChunkSize = 500;

// Hands the IDs to `read` in chunks while the application runs; false when
// it stopped or a read failed (reported).
template<typename Read>
bool activityDataReadChunks(const QList<unsigned int> &ids, Read read)
{
    // mid() cuts the last piece short, so 1200 IDs give reads of 500, 500 and 200. An empty list
    // skips the loop and counts as success without asking whether the application runs.
    for (int start = 0; start < ids.size(); start += s_ActivityDataChunkSize) {
        // Asked before each chunk, so a shutdown takes effect between two statements and is not
        // reported as a failed read.
        if (!CActivities::isRunnable())
            return false;
        const bool ok = read(ids.mid(start, s_ActivityDataChunkSize));
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
    }
    return true;
}

} // namespace

CActivityDataCache::CActivityDataCache(int reserve)
{
    // Zero or a negative count leaves the hash to grow by itself.
    if (reserve > 0)
        m_SpaceCaches.reserve(reserve);
}

CActivityDataCache::~CActivityDataCache()
{
    // The hash and the address-book member hold raw pointers, which would not free their objects
    // on their own.
    clear();
}

CActivityDetailCache *CActivityDataCache::get(unsigned int spaceID)
{
    // operator[] adds a null pointer for an unknown Space; the reference lets the new detail cache
    // go into that very slot without a second lookup.
    CActivityDetailCache *&cache = m_SpaceCaches[spaceID];
    if (!cache)
        cache = new CActivityDetailCache(spaceID);
    return cache;
}

CActivityDetailCache *CActivityDataCache::find(unsigned int spaceID) const
{
    // value() adds no slot for an unknown Space, unlike operator[]. The loops in this class
    // dereference the stored pointers unchecked, so no null may stay in the hash.
    return m_SpaceCaches.value(spaceID, nullptr);
}

QSet<unsigned int> CActivityDataCache::getSpaceIDs() const
{
    QSet<unsigned int> ids;
    for (auto it = m_SpaceCaches.cbegin(); it != m_SpaceCaches.cend(); ++it)
        ids.insert(it.key());
    return ids;
}

QSet<unsigned int> CActivityDataCache::getFetchedSpaceIDs() const
{
    QSet<unsigned int> ids;
    for (auto it = m_SpaceCaches.cbegin(); it != m_SpaceCaches.cend(); ++it) {
        if (it.value()->isFetched())
            ids.insert(it.key());
    }
    return ids;
}

void CActivityDataCache::setFetchedSpaceIDs(const QSet<unsigned int> &spaceIDs, bool fetched)
{
    if (spaceIDs.isEmpty()) {
        kmPrintAssert("!spaceIDs.isEmpty()", __FILE__, __LINE__, nullptr);
        return;
    }
    for (const unsigned int id : spaceIDs) {
        if (CActivityDetailCache *cache = find(id))
            cache->setFetched(fetched);
    }
}

JulianDayRange CActivityDataCache::getFetchedInterval(CacheFlag flag) const
{
    switch (flag) {
    case CActivityDetailCache::CF_Activities:
    case CActivityDetailCache::CF_SearchResults:
        return m_ActivityInterval;
    case CActivityDetailCache::CF_Notifications:
        return m_NotificationInterval;
    case CActivityDetailCache::CF_ImmediateEmailNotifications:
        return m_ImmediateEmailInterval;
    case CActivityDetailCache::CF_DailyEmailNotifications:
        return m_DailyEmailInterval;
    case CActivityDetailCache::CF_None:
        break;
    }
    // Reached for CF_None and for a value that is not a single flag. The range (0, 0) returned
    // then is the same one that stands for an interval without days.
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
    return JulianDayRange(0, 0);
}

void CActivityDataCache::setFetchedInterval(CacheFlag flag, JulianDayRange range)
{
    switch (flag) {
    case CActivityDetailCache::CF_Activities:
    case CActivityDetailCache::CF_SearchResults:
        m_ActivityInterval = range;
        return;
    case CActivityDetailCache::CF_Notifications:
        m_NotificationInterval = range;
        return;
    case CActivityDetailCache::CF_ImmediateEmailNotifications:
        m_ImmediateEmailInterval = range;
        return;
    case CActivityDetailCache::CF_DailyEmailNotifications:
        m_DailyEmailInterval = range;
        return;
    case CActivityDetailCache::CF_None:
        break;
    }
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
}

void CActivityDataCache::updateFetchedIntervals(CacheFlags flags)
{
    if (m_SpaceCaches.isEmpty())
        return;
    const CacheFlag notificationFlags[] = {CActivityDetailCache::CF_Notifications,
        CActivityDetailCache::CF_ImmediateEmailNotifications,
        CActivityDetailCache::CF_DailyEmailNotifications};
    // CF_Activities and CF_SearchResults are not in the list, so passing them here changes
    // nothing.
    for (const CacheFlag flag : notificationFlags) {
        if (!flags.testFlag(flag))
            continue;
        JulianDayRange range(0, 0);
        for (const CActivityDetailCache *cache : qAsConst(m_SpaceCaches)) {
            const JulianDayRange held = cache->getFetchedInterval(flag);
            // (0, 0) means that this detail cache has no group under the flag; merging it would
            // pull the start of the interval down to day 0.
            if (held == JulianDayRange(0, 0))
                continue;
            if (range == JulianDayRange(0, 0)) {
                range = held;
                continue;
            }
            // The result spans from the earliest to the latest day, gaps included: 2460000 to
            // 2460005 and 2460008 to 2460010 give 2460000 to 2460010, although neither holds
            // 2460006.
            range.first = qMin(range.first, held.first);
            range.second = qMax(range.second, held.second);
        }
        // Also stored when no detail cache held a day, which sets the interval back to (0, 0).
        setFetchedInterval(flag, range);
    }
}

void CActivityDataCache::invalidate(unsigned int spaceID)
{
    const unsigned int id = spaceID;
    if (!id) {
        kmPrintAssert("id", __FILE__, __LINE__, nullptr);
        return;
    }
    // take() removes the pointer from the hash before the object goes, and gives null for an
    // unknown Space, which delete accepts.
    delete m_SpaceCaches.take(id);
}

void CActivityDataCache::invalidate(
    const QSet<unsigned int> &spaceIDs, JulianDayRange range, CacheFlags flags, bool removeLogs)
{
    for (const unsigned int id : spaceIDs) {
        if (CActivityDetailCache *cache = find(id))
            cache->remove(range, flags, removeLogs, nullptr);
    }
    const CacheFlags all = CActivityDetailCache::CF_Activities | CActivityDetailCache::CF_SearchResults
        | CActivityDetailCache::CF_Notifications | CActivityDetailCache::CF_ImmediateEmailNotifications
        | CActivityDetailCache::CF_DailyEmailNotifications;
    // Collected after the removal and from all detail caches, not just the given Spaces, because
    // the date texts are shared: a day removed from one Space may still be shown for another. If
    // no day is left, the set is empty and all texts go.
    QSet<qint64> days;
    for (const CActivityDetailCache *cache : qAsConst(m_SpaceCaches))
        days.unite(cache->getCachedDays(all));
    invalidateLocalDateStrings(days);
}

void CActivityDataCache::invalidateSearch()
{
    for (CActivityDetailCache *cache : qAsConst(m_SpaceCaches))
        cache->invalidateSearch();
}

bool CActivityDataCache::isSearch() const
{
    // The file ID does not count: by itself it makes no search.
    return !m_SearchTerm.isEmpty() || m_SearchFilter != CActivities::NoFilter
        || m_UserFilter != CActivities::NoUserFilter;
}

void CActivityDataCache::setSearchTerm(const QString &term)
{
    if (term == m_SearchTerm)
        return;
    invalidateSearch();
    m_SearchTerm = term;
    // isSearch() reads the member stored just before, so this has to come last. Clearing the only
    // criterion gives false, and nothing is left to search for.
    m_SearchDirty = isSearch();
}

void CActivityDataCache::setSearchFilterOptions(CActivities::Filters filters, unsigned int fileID)
{
    // Both values are compared, so another file ID under unchanged filters also empties the
    // results.
    if (filters == m_SearchFilter && fileID == m_FileFilterID)
        return;
    invalidateSearch();
    m_SearchFilter = filters;
    m_FileFilterID = fileID;
    m_SearchDirty = isSearch();
}

void CActivityDataCache::setUserFilterOptions(
    CActivities::UserFilter filter, unsigned int userID, unsigned int addressID)
{
    if (filter == m_UserFilter && userID == m_UserFilterUserID && addressID == m_UserFilterAddressID)
        return;
    invalidateSearch();
    m_UserFilter = filter;
    m_UserFilterUserID = userID;
    m_UserFilterAddressID = addressID;
    m_SearchDirty = isSearch();
}

// The entries are written only after both reads have succeeded. On a false return they are as they
// were, while rows from the chunks already read stay in the detail caches.
bool CActivityDataCache::updateLogDetailsAndMetas(const QHash<unsigned int, QList<unsigned int>> &logIDs)
{
    // 1: what each entry lacks; entries that lack nothing leave the work copy.
    QHash<unsigned int, QList<unsigned int>> work = logIDs;
    // The lists hold the IDs in reading order; the sets keep an ID that several entries or Spaces
    // share from being read twice.
    QList<unsigned int> detailQueue;
    QSet<unsigned int> detailQueued;
    QList<unsigned int> metaQueue;
    QSet<unsigned int> metaQueued;
    for (auto space = work.begin(); space != work.end();) {
        CActivityDetailCache *cache = find(space.key());
        QList<unsigned int> kept;
        for (const unsigned int logID : qAsConst(space.value())) {
            if (!cache)
                break;
            const auto it = cache->logs().constFind(logID);
            // An entry the detail cache does not hold drops out of the work copy, and nothing is
            // read for it.
            if (it == cache->logs().constEnd())
                continue;
            const CDBLog &log = it->first;
            bool detailsLoaded = false;
            bool metasLoaded = false;
            log.hasDetails(&detailsLoaded);
            log.hasMetas(&metasLoaded);
            if (detailsLoaded && metasLoaded) {
                kept.append(logID);
                continue;
            }
            bool needsDetails = false;
            if (!detailsLoaded) {
                // An entry has four detail slots, and ID 0 marks an unused one: the IDs 7, 0, 9, 0
                // queue 7 and 9.
                for (int i = 0; i < 4; ++i) {
                    const unsigned int detailID = log.getDetail(i).getID();
                    if (detailID == 0)
                        continue;
                    // Set even if another entry has already queued the ID, because this entry
                    // still has to be given the text in step 4.
                    needsDetails = true;
                    if (!detailQueued.contains(detailID)) {
                        detailQueued.insert(detailID);
                        detailQueue.append(detailID);
                    }
                }
                // With the metas present only the details decide; an entry whose four slots are
                // all unused needs nothing and is not kept.
                if (metasLoaded) {
                    if (needsDetails)
                        kept.append(logID);
                    continue;
                }
            }
            if (!cache->logMetaIDs().contains(logID)) {
                if (!metaQueued.contains(logID)) {
                    metaQueued.insert(logID);
                    metaQueue.append(logID);
                }
                kept.append(logID);
            } else if (needsDetails) {
                kept.append(logID);
            }
        }
        if (kept.isEmpty()) {
            // erase() returns the following position, which is why the loop header does not
            // advance the iterator.
            space = work.erase(space);
        } else {
            space.value() = kept;
            ++space;
        }
    }

    // 2: the detail texts.
    const bool detailsRead = activityDataReadChunks(detailQueue, [this](const QList<unsigned int> &ids) {
        bool ok = false;
        const QList<CDBLogDetail> details = CDBLogDetail::getEntriesByIDs(ids, &ok);
        // Rows go to the Space they name, so get() may add a detail cache here. They are stored
        // before the result is returned, also when the read reports a failure.
        for (const CDBLogDetail &detail : details)
            get(detail.getSpaceID())->details().insert(detail.getID(), detail);
        return ok;
    });
    if (!detailsRead)
        return false;

    // 3: the metas.
    const bool metasRead = activityDataReadChunks(metaQueue, [this](const QList<unsigned int> &ids) {
        bool ok = false;
        const QList<CDBLogMeta> metas = CDBLogMeta::getEntriesByLogIDs(ids, &ok);
        for (const CDBLogMeta &meta : metas) {
            CActivityDetailCache *cache = get(meta.getSpaceID());
            cache->metas().insert(meta.getID(), meta);
            // One log ID can have several meta IDs. Without this test a meta read again would be
            // linked twice and turn up twice in metaMapOf().
            if (!cache->logMetaIDs().contains(meta.getLogID(), meta.getID()))
                cache->logMetaIDs().insert(meta.getLogID(), meta.getID());
        }
        return ok;
    });
    if (!metasRead)
        return false;

    // 4: hand them to the entries.
    for (auto space = work.cbegin(); space != work.cend(); ++space) {
        CActivityDetailCache *cache = find(space.key());
        if (!cache)
            continue;
        for (const unsigned int logID : space.value()) {
            const auto it = cache->logs().find(logID);
            if (it == cache->logs().end())
                continue;
            CDBLog &log = it->first;
            // Unused slots keep a default detail, so setDetails() receives the texts at the
            // positions of their IDs.
            CDBLogDetail details[4];
            for (int i = 0; i < 4; ++i) {
                const unsigned int detailID = log.getDetail(i).getID();
                if (detailID != 0)
                    details[i] = cache->details().value(detailID);
            }
            log.setDetails(details[0], details[1], details[2], details[3]);
            // Entries that were not queued for metas keep the ones they have. A queued entry for
            // which no meta is known gets an empty map.
            if (metaQueued.contains(logID))
                log.setMetas(cache->metaMapOf(logID));
        }
    }
    return true;
}

bool CActivityDataCache::updateLogDetailsAndMetas(const QSet<CDBLogType::LogType> &types, CacheFlag flag)
{
    QHash<unsigned int, QList<unsigned int>> logIDs;
    for (auto it = m_SpaceCaches.cbegin(); it != m_SpaceCaches.cend(); ++it) {
        const QList<unsigned int> ids = it.value()->getLogIDs(types, flag);
        if (!ids.isEmpty())
            logIDs.insert(it.key(), ids);
    }
    // Having no entry to complete counts as success.
    if (logIDs.isEmpty())
        return true;
    return updateLogDetailsAndMetas(logIDs);
}

bool CActivityDataCache::updateLogDetailsAndMetas(unsigned int spaceID, CDBLogType::LogType type,
    qint64 julianDay, unsigned int addressID, unsigned int userID, CacheFlag flag)
{
    CActivityDetailCache *cache = get(spaceID);
    const CActivityDetailCache::GroupCache &gc = cache->getGroupCacheByFlag(flag);
    // Must match the key built by CActivityDetailCache::insert(): the day in UTC, and 0 for both
    // address and user when the type is not grouped by member.
    const ActivityGroupKey groupKey = qMakePair(julianDay, qMakePair(addressID, userID));
    // The size is tested before gc[type] is touched. The cast turns a negative type into a huge
    // number, and CF_None yields a group cache without slots, so both are refused here.
    if (static_cast<unsigned int>(type) >= static_cast<unsigned int>(gc.size())
        || !gc[type].contains(groupKey)) {
        kmPrintAssert("gc[type].contains(groupKey)", __FILE__, __LINE__, nullptr);
        return false;
    }
    const ActivityGroup &group = gc[type][groupKey];
    if (group.details.isEmpty())
        return true;
    QHash<unsigned int, QList<unsigned int>> logIDs;
    logIDs.insert(spaceID, group.details.values());
    return updateLogDetailsAndMetas(logIDs);
}

QString CActivityDataCache::getLocalDateString(const QDate &date)
{
    const auto it = m_LocalDateStrings.constFind(date);
    if (it != m_LocalDateStrings.constEnd())
        return it.value();
    const QString text = CDateTimeHelper::dateToGuiString(date, QLocale::LongFormat);
    m_LocalDateStrings.insert(date, text);
    return text;
}

void CActivityDataCache::invalidateLocalDateStrings(const QSet<qint64> &keepDays)
{
    if (m_LocalDateStrings.isEmpty())
        return;
    if (keepDays.isEmpty()) {
        m_LocalDateStrings.clear();
        return;
    }
    for (auto it = m_LocalDateStrings.begin(); it != m_LocalDateStrings.end();) {
        // The texts are keyed by date while the detail caches count Julian days, hence the
        // conversion. Only the kept branch steps on, as erase() already returns the next position.
        if (keepDays.contains(it.key().toJulianDay()))
            ++it;
        else
            it = m_LocalDateStrings.erase(it);
    }
}

const QMap<quint32, CUserAddress> *CActivityDataCache::getAddressBookCache()
{
    if (!m_AddressBookCache) {
        // Without a user manager an empty address book is stored and served like a real one until
        // it is dropped. The map belongs to this store: callers must not delete it or use it after
        // invalidateTempCaches() or clear().
        CUserManager *users = CUserManager::instance();
        m_AddressBookCache = new QMap<quint32, CUserAddress>(users ? users->getAddressBook()
                                                                   : QMap<quint32, CUserAddress>());
    }
    return m_AddressBookCache;
}

void CActivityDataCache::invalidateTempCaches()
{
    delete m_AddressBookCache;
    // The null pointer is what makes the next getAddressBookCache() read the address book again.
    m_AddressBookCache = nullptr;
    for (CActivityDetailCache *cache : qAsConst(m_SpaceCaches))
        cache->dropSpaceData();
}

void CActivityDataCache::clear()
{
    // qDeleteAll() frees the objects but leaves their dangling pointers in the hash, so the hash
    // is emptied right after.
    qDeleteAll(m_SpaceCaches);
    m_SpaceCaches.clear();
    m_LocalDateStrings.clear();
    m_ActivityInterval = JulianDayRange(0, 0);
    m_NotificationInterval = JulianDayRange(0, 0);
    m_ImmediateEmailInterval = JulianDayRange(0, 0);
    m_DailyEmailInterval = JulianDayRange(0, 0);
    m_NewActivitiesCount = 0;
    m_NewActivityCounts.clear();
    m_SearchTerm.clear();
    m_SearchFilter = CActivities::NoFilter;
    m_UserFilter = CActivities::NoUserFilter;
    m_UserFilterUserID = 0;
    m_UserFilterAddressID = 0;
    m_FileFilterID = 0;
    m_SearchDirty = false;
    delete m_AddressBookCache;
    m_AddressBookCache = nullptr;
}
