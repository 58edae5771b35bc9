#pragma once

#include <QDateTime>
#include <QFlags>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMultiHash>
#include <QPair>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QVariant>
#include <QVector>

#include "core/ActivityID.h"
#include "core/JulianDayRange.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "db/DBLog.h"

class CSpace;

// The facts of one Space that the activity texts need, read fresh for each
// read of activity rows and shared within it.
struct SpaceData
{
    // Builds from the Space (a null pointer gives an empty value); the
    // device names only with withDeviceNames.
    SpaceData(const CSpace *space, bool withDeviceNames);

    // Left, archived, or transfers off.
    bool inactive = false;
    unsigned int localUserID = 0;
    QString name;
    QDateTime lastViewTime;
    QHash<quint32, CMember> deviceAndUserIDs;
    QHash<quint32, QString> userDisplayNames;
    QHash<QPair<quint32, quint32>, QString> userDeviceNames;
};

// The activity store of one Space: its log entries grouped into activities
// (ActivityGroup) in five group caches, one per cache flag (the activity
// view, the search results and the three notification kinds), with the
// entries, detail texts and metas that the groups refer to, each stored once.
//
//   group cache (per flag) = 87 maps, one per log type:
//       (day, (address ID, user ID)) -> ActivityGroup {id, time of day -> log ID}
//   m_Logs:  log ID -> (entry, flags of the group caches that hold it)
//
// Owned by the data cache (CActivityDataCache); used only with the
// activities service's data mutex held, so it has no lock of its own.
class CActivityDetailCache
{
    Q_DISABLE_COPY(CActivityDetailCache)

public:
    enum CacheFlag {
        CF_None = 0,
        CF_Activities = 1,
        CF_SearchResults = 2,
        CF_Notifications = 4,
        CF_ImmediateEmailNotifications = 8,
        CF_DailyEmailNotifications = 16,
    };
    Q_DECLARE_FLAGS(CacheFlags, CacheFlag)

    // The five flags, in their order.
    static const QList<CacheFlag> s_CacheFlags;
    static constexpr int s_LogTypeCount = 87;

    using GroupMap = QMap<ActivityGroupKey, ActivityGroup>;
    using GroupCache = QVector<GroupMap>;
    // An entry and the flags of the group caches that reference it.
    using LogEntry = QPair<CDBLog, CacheFlags>;

    explicit CActivityDetailCache(unsigned int spaceID);
    ~CActivityDetailCache();

    unsigned int getSpaceID() const { return m_SpaceID; }
    bool isFetched() const { return m_Fetched; }
    void setFetched(bool fetched) { m_Fetched = fetched; }

    // Enters the entry into the group caches of the flags, giving it the
    // details and metas already held; no flags is refused.
    void insert(CDBLog &log, CacheFlags flags);
    // Erases the groups of the types (or of the days of the range, over all
    // types) from the group caches of the flags. removedLogIDs (may be null)
    // gets their log IDs per flag; with removeLogs the entries lose the
    // flag, and those left without any are forgotten.
    void remove(const QSet<CDBLogType::LogType> &types, CacheFlags flags, bool removeLogs,
        QMap<CacheFlag, QList<unsigned int>> *removedLogIDs);
    void remove(const JulianDayRange &range, CacheFlags flags, bool removeLogs,
        QMap<CacheFlag, QList<unsigned int>> *removedLogIDs);
    // Forgets entries that no group references any more, with their metas;
    // details stay, since entries share them.
    void removeFromCache(const QSet<unsigned int> &logIDs);
    // Empties the search results; the entries keep their flags.
    void invalidateSearch();

    // Another value than the five flags gives an empty dummy (reported).
    GroupCache &getGroupCacheByFlag(CacheFlag flag);
    const GroupCache &getGroupCacheByFlag(CacheFlag flag) const;
    // Earliest and latest day held under the flag; (0, 0) when empty.
    JulianDayRange getFetchedInterval(CacheFlag flag) const;
    QSet<qint64> getCachedDays(CacheFlags flags) const;
    // Per type, per group in key order, the log IDs in time order.
    QList<unsigned int> getLogIDs(const QSet<CDBLogType::LogType> &types, CacheFlag flag) const;

    QHash<unsigned int, LogEntry> &logs() { return m_Logs; }
    const QHash<unsigned int, LogEntry> &logs() const { return m_Logs; }
    QHash<unsigned int, CDBLogDetail> &details() { return m_Details; }
    const QHash<unsigned int, CDBLogDetail> &details() const { return m_Details; }
    QHash<unsigned int, CDBLogMeta> &metas() { return m_Metas; }
    const QHash<unsigned int, CDBLogMeta> &metas() const { return m_Metas; }
    QMultiHash<unsigned int, unsigned int> &logMetaIDs() { return m_LogMetaIDs; }
    const QMultiHash<unsigned int, unsigned int> &logMetaIDs() const { return m_LogMetaIDs; }

    // The Space's facts, made on demand (null when the space manager does
    // not know the Space); dropped by dropSpaceData().
    SpaceData *getSpaceData();
    // Reads them anew; false when the Space is unknown.
    bool refreshSpaceData();
    void dropSpaceData();

    // The metas of an entry out of m_Metas and m_LogMetaIDs (an empty meta
    // for a missing ID); of one type the newest is found first.
    CDBLogMetaMap metaMapOf(unsigned int logID) const;

    // ---- Rows (ActivityDetailCache_Rows.cpp) -------------------------------
    // A row maps a role of CActivities::ActivityRole to its value. Every
    // failure is reported and gives an empty result; none changes the cache.
    using Row = QMap<int, QVariant>;
    using AddressBook = QMap<unsigned int, CUserAddress>;

    // The activity row of the entries (ascending time) with the activity
    // time.
    Row getActivity(const AddressBook *addressBook, const CActivityID &id, const QList<CDBLog> &logs,
        const QDateTime &activityTime);
    // The detail row of one entry of the group, with the group's activity
    // time and message.
    Row getActivityDetail(const AddressBook *addressBook, const ActivityGroup &group, const CDBLog &log,
        const QDateTime &activityTime, const QString &activityMessage);
    // The activity rows between two times (UTC days and times of day, both
    // included; entries of one time of day go together); count grows by the
    // number of entries used.
    QList<Row> get(const AddressBook *addressBook, const QDateTime &from, const QDateTime &to, CacheFlag flag,
        unsigned int &count);
    // The activity rows of every group of the types, each followed by its
    // detail rows when withDetails.
    QList<Row> get(const AddressBook *addressBook, const QSet<CDBLogType::LogType> &types, CacheFlag flag,
        bool withDetails);
    // The detail rows of an activity, in ascending time.
    QList<Row> getDetails(const AddressBook *addressBook, const CActivityID &id, CacheFlag flag);
    // The entry a detail identifier names, or the earliest of a group.
    CDBLog getLogEntry(const CActivityID &id, CacheFlag flag) const;

private:
    static GroupCache s_DummyGroupCache;

    // The display name of the member who caused the entry.
    QString memberName(const AddressBook *addressBook, const CDBLog &log);
    // The entries of a group's log IDs in order; a missing one is reported
    // and skipped.
    QList<CDBLog> entriesOf(const QList<unsigned int> &logIDs) const;
    // The group an identifier names; false (reported) when the flag's
    // cache has none.
    bool findGroup(const CActivityID &id, CacheFlag flag, ActivityGroup &group) const;

    // Before a group is erased: hands out its log IDs and, with removeLogs,
    // takes the flag from its entries, collecting those left without any.
    void releaseGroup(const ActivityGroup &group, CacheFlag flag, bool removeLogs,
        QMap<CacheFlag, QList<unsigned int>> *removedLogIDs, QSet<unsigned int> &unreferenced);

    const unsigned int m_SpaceID;
    bool m_Fetched = false;
    GroupCache m_Activities;
    GroupCache m_SearchResults;
    GroupCache m_Notifications;
    GroupCache m_ImmediateEmailNotifications;
    GroupCache m_DailyEmailNotifications;
    QHash<unsigned int, LogEntry> m_Logs;
    QHash<unsigned int, CDBLogDetail> m_Details;
    QHash<unsigned int, CDBLogMeta> m_Metas;
    QMultiHash<unsigned int, unsigned int> m_LogMetaIDs;
    SpaceData *m_SpaceData = nullptr;
};
Q_DECLARE_OPERATORS_FOR_FLAGS(CActivityDetailCache::CacheFlags)
