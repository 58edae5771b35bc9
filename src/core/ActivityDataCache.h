#pragma once

#include <QDate>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>

#include "core/Activities.h"
#include "core/ActivityDetailCache.h"
#include "core/JulianDayRange.h"
#include "core/UserAddress.h"
#include "db/DBLogFlags.h"

// The activity store of the activities service: one detail cache per Space
// (made on first use), the days each group cache covers, the search state,
// the display texts of dates and, for one read at a time, a copy of the
// address book.
//
// Owned by CActivities; every operation runs with the service's data mutex
// held (the service's setters take it), so the store has no lock of its own.
// Database reads run on the calling thread's connection.
class CActivityDataCache
{
    Q_DISABLE_COPY(CActivityDataCache)

public:
    using CacheFlag = CActivityDetailCache::CacheFlag;
    using CacheFlags = CActivityDetailCache::CacheFlags;
    using Row = CActivityDetailCache::Row;

    explicit CActivityDataCache(int reserve);
    ~CActivityDataCache();

    // The Space's detail cache, made empty when absent; never null.
    CActivityDetailCache *get(unsigned int spaceID);
    // Null when absent.
    CActivityDetailCache *find(unsigned int spaceID) const;
    QSet<unsigned int> getSpaceIDs() const;
    QSet<unsigned int> getFetchedSpaceIDs() const;
    // Only existing detail caches change; an empty set is refused.
    void setFetchedSpaceIDs(const QSet<unsigned int> &spaceIDs, bool fetched);

    // CF_Activities and CF_SearchResults share one interval.
    JulianDayRange getFetchedInterval(CacheFlag flag) const;
    void setFetchedInterval(CacheFlag flag, JulianDayRange range);
    // The notification flags' intervals become the union of what the detail
    // caches hold; unchanged while there is no detail cache.
    void updateFetchedIntervals(CacheFlags flags);

    // Drops the Space's detail cache.
    void invalidate(unsigned int spaceID);
    // Removes the days of the range under the flags from the Spaces' detail
    // caches, then the date texts of days no group holds any more.
    void invalidate(const QSet<unsigned int> &spaceIDs, JulianDayRange range, CacheFlags flags,
        bool removeLogs);

    // ---- The search --------------------------------------------------------
    void invalidateSearch();
    // Each does nothing for unchanged values; otherwise empties the search
    // results, stores the values and marks the search dirty when a term, a
    // type filter or a member filter is set.
    void setSearchTerm(const QString &term);
    void setSearchFilterOptions(CActivities::Filters filters, unsigned int fileID);
    void setUserFilterOptions(CActivities::UserFilter filter, unsigned int userID, unsigned int addressID);
    const QString &getSearchTerm() const { return m_SearchTerm; }
    CActivities::Filters getSearchFilter() const { return m_SearchFilter; }
    CActivities::UserFilter getUserFilter() const { return m_UserFilter; }
    unsigned int getUserFilterUserID() const { return m_UserFilterUserID; }
    unsigned int getUserFilterAddressID() const { return m_UserFilterAddressID; }
    unsigned int getFileFilterID() const { return m_FileFilterID; }
    bool isSearch() const;
    bool isSearchDirty() const { return m_SearchDirty; }
    void setSearchDirty(bool dirty) { m_SearchDirty = dirty; }

    // ---- Details and metas -------------------------------------------------
    // Gives the entries their detail texts and metas, reading what is
    // missing in chunks of 500 IDs. False on a database failure or when the
    // application stopped running.
    bool updateLogDetailsAndMetas(const QHash<unsigned int, QList<unsigned int>> &logIDs);
    // For the entries of the types in every detail cache's group cache.
    bool updateLogDetailsAndMetas(const QSet<CDBLogType::LogType> &types, CacheFlag flag);
    // For the entries of one group.
    bool updateLogDetailsAndMetas(unsigned int spaceID, CDBLogType::LogType type, qint64 julianDay,
        unsigned int addressID, unsigned int userID, CacheFlag flag);

    // ---- Date texts and temporary data -------------------------------------
    // Made once per date and then served as stored.
    QString getLocalDateString(const QDate &date);
    // Keeps only the texts of these Julian days; an empty set drops all.
    void invalidateLocalDateStrings(const QSet<qint64> &keepDays);
    // The dates that have a stored text.
    QList<QDate> getLocalDateStringDates() const { return m_LocalDateStrings.keys(); }
    // The address book, read once until invalidateTempCaches().
    const QMap<quint32, CUserAddress> *getAddressBookCache();
    // Drops the address-book copy and every detail cache's Space facts.
    void invalidateTempCaches();

    // The service whose newActivitiesCountChanged() the recount emits;
    // none for a store of its own.
    void setOwner(CActivities *owner) { m_Owner = owner; }

    // ---- Notifications and new activities (Activities_Notifications.cpp) ---
    // The activity rows (with their detail rows when withDetails) of the
    // types in the flag's group caches, by Space; empty when the
    // application stops or the details cannot be read.
    QMap<unsigned int, QList<Row>> get(const QSet<CDBLogType::LogType> &types, CacheFlag flag, bool withDetails);
    // The entries of the types leave the flag's group caches and get the
    // log flag in the database: those removed, by ID in chunks of 500, or,
    // byType, every entry of the types in one statement.
    void invalidateAndSetLogFlagInDB(const QSet<CDBLogType::LogType> &types, CacheFlag cacheFlag,
        CDBLogFlags::LogFlag logFlag, bool byType);
    // Recounts from the log the new activities since each Space's last
    // view: the total, and the counters of the Spaces (every cached Space
    // for an empty set) stored on them. An unknown Space stops the recount.
    void setNewActivitiesCounts(const QSet<unsigned int> &spaceIDs);
    unsigned int getNewActivitiesCount() const { return m_NewActivitiesCount; }

    // Empties everything; the new-activity total becomes 0 without a signal.
    void clear();

private:
    QHash<unsigned int, CActivityDetailCache *> m_SpaceCaches;
    QHash<QDate, QString> m_LocalDateStrings;
    JulianDayRange m_ActivityInterval {0, 0};
    JulianDayRange m_NotificationInterval {0, 0};
    JulianDayRange m_ImmediateEmailInterval {0, 0};
    JulianDayRange m_DailyEmailInterval {0, 0};
    unsigned int m_NewActivitiesCount = 0;
    QMap<QPair<unsigned int, CDBLogType::LogType>, QPair<unsigned int, QDateTime>> m_NewActivityCounts;
    QString m_SearchTerm;
    CActivities::Filters m_SearchFilter = CActivities::NoFilter;
    CActivities::UserFilter m_UserFilter = CActivities::NoUserFilter;
    unsigned int m_UserFilterUserID = 0;
    unsigned int m_UserFilterAddressID = 0;
    unsigned int m_FileFilterID = 0;
    bool m_SearchDirty = false;
    QMap<quint32, CUserAddress> *m_AddressBookCache = nullptr;
    CActivities *m_Owner = nullptr;
};
