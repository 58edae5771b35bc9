#pragma once

#include <functional>

#include <QFlags>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QRecursiveMutex>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include "core/JulianDayRange.h"
#include "db/DBLogMeta.h"
#include "db/DBLogType.h"
#include "misc/Clock.h"

class CActivityDataCache;
class CActivityID;
class CSpace;
class CDBLog;
class QDate;
class QDateTime;
class QIODevice;
class QTextCodec;
namespace QtCSV {
class AbstractData;
}

// The activity log service: the activities of the Spaces, grouped and kept
// in memory in the activity store (CActivityDataCache), filled page by page
// from the activity log by fetch(), with date texts in the local zone that
// are cached and rebuilt on demand. Created on first use (boot, or the first
// log row written by a task thread), moved to the main thread, destroyed with
// the process.
//
// Keeping the store in step with the log:
//
//   writer (any thread) --accumulateChangedActivityRange--> m_ChangedRange,
//        m_ChangedSpaceIDs --triggerCheckRefresh (queued)--> checkRefresh (main)
//        -> at most once per refresh interval: refreshCache -> fetch the
//           changed days, recount -> cacheUpdated / newNotifications -> hub
//
// and on request, updateCache() widens or moves the days the store covers.
//
// Locks: the data mutex (getMutex(), recursive) guards the whole store;
// every reader and writer of the store holds it, the search setters take it
// themselves, and it is taken before any Space lock. m_RefreshMutex
// (recursive) guards only the collected changes, the settings flags and the
// timers, so that writers reporting changes never wait for a refresh.
class CActivities : public QObject
{
    Q_OBJECT
    Q_PROPERTY(quint32 newActivitiesCount READ newActivitiesCount NOTIFY newActivitiesCountChanged)

public:
    // The type filter of the search, over the log categories of the same
    // values; also the notification kinds. All (63) also carries bit 32,
    // locked files, which selects no log type.
    enum FilterType {
        NoFilter = 0,
        ConflictAndErrorFilter = 1,
        InvitationAndMemberFilter = 2,
        FileAndVersionFilter = 4,
        CommentFilter = 8,
        PublishFilter = 16,
        All = 63,
    };
    Q_DECLARE_FLAGS(Filters, FilterType)
    Q_FLAG(Filters)

    // The member filter of the search.
    enum UserFilter {
        NoUserFilter = 0,
        MyUserFilter = 1,
        OthersUserFilter = 2,
        // One member (a user ID).
        SpaceMemberFilter = 3,
        // One address-book entry (an address ID).
        UserAddressFilter = 4,
    };
    Q_ENUM(UserFilter)

    // The roles of an activity or detail row (QMap<int, QVariant>); 0 to 4
    // are not used.
    enum ActivityRole {
        AR_ActivityID = 5,      // CActivityID; log ID 0 for an activity
        AR_LogType = 6,         // CDBLogType::LogType
        AR_Icon = 7,            // one of the AIUK_ texts; empty for a detail
        AR_Time = 8,            // UTC date-time of the row
        AR_ActivityTime = 9,    // the activity's time, also on its details
        AR_LocalDate = 10,      // display texts of role 8 in local time
        AR_LocalTime = 11,
        AR_LocalDateTime = 12,
        AR_SpaceName = 13,
        AR_Message = 14,
        AR_RowKind = 15,        // 1 activity, 2 detail
        AR_ActivityMessage = 16, // the activity's message, also on its details
        AR_Count = 17,          // entries; 0 where no details are shown
        AR_Role18 = 18,         // false
        AR_Role19 = 19,         // false
        AR_IsDetail = 20,
        AR_SubMessage = 21,
        AR_Role22 = 22,         // 2
        AR_HasSubMessage = 23,
    };

    // The icon names of the activities (role 7).
    static const QString AIUK_UserGroup;
    static const QString AIUK_User;
    static const QString AIUK_Setting;
    static const QString AIUK_SpaceDelete;
    static const QString AIUK_Key;
    static const QString AIUK_Invite;
    static const QString AIUK_Comment;
    static const QString AIUK_File;
    static const QString AIUK_Trash;
    static const QString AIUK_Folder;
    static const QString AIUK_Error;
    static const QString AIUK_Publish;
    static const QString AIUK_Mail;
    // The icon of an activity of the type with that many entries; empty
    // (type 0 reported) when none applies.
    static QString iconForType(CDBLogType::LogType type, int entries);

    static CActivities *instance();
    static bool exists();
    static bool isDestroyed();

    // The refresh interval of the service.
    static constexpr quint32 s_DefaultRefreshInterval = 1000;

    // Discards the cached local date texts; called when the system clock,
    // the date or the time zone changed. Any thread.
    void invalidateLocalDateStrings();
    // Drops the address-book copy and the Spaces' facts of the store; call
    // with the data mutex held.
    void invalidateTempCaches();
    // Empties the store.
    void clear();

    // Records that the activities of the Space on the Julian day changed, so
    // that the caches refresh that day. Any thread; never waits for a
    // refresh.
    void accumulateChangedActivityRange(unsigned int spaceID, long long julianDay);
    // The same for a set of days handed over at once; an empty set still
    // records the Space.
    void accumulateChangedActivityRange(unsigned int spaceID, const QSet<long long> &julianDays);
    // The union of the days and the Spaces reported since the last refresh;
    // the call takes them over as a refresh would, so they are not
    // refreshed.
    QPair<JulianDayRange, QSet<unsigned int>> takeChangedActivityRanges();

    // Makes the activity view (notifications false) or the notification
    // caches cover the days for the Spaces, fetching only the days missing
    // at the edges and dropping those outside. False on refused input or a
    // failed fetch, which empties the whole store. Takes the data mutex.
    bool updateCache(const QSet<unsigned int> &spaceIDs, JulianDayRange range, bool notifications);
    // Fetches the days anew for the Spaces, recounts their new activities
    // and, after a fetch, signals cacheUpdated and newNotifications with
    // the range. Main thread.
    void refreshCache(QSet<unsigned int> spaceIDs, JulianDayRange range);
    // The union of the ranges that are not (0, 0); (0, 0) when none is.
    static JulianDayRange maxJulianDayRange(const QList<JulianDayRange> &ranges);

    // ---- Activity rows (Activities_Queries.cpp) ----------------------------
    // Each takes the data mutex for its whole run; failures are reported
    // and give empty results.
    using Row = QMap<int, QVariant>;

    // The activity rows of the Spaces between the two times (the caches are
    // made to cover their days first); total receives the number of entries.
    QList<Row> get(const QSet<unsigned int> &spaceIDs, const QDateTime &from, const QDateTime &to,
        unsigned int &total);
    // The detail rows of an activity, and the entry an identifier names
    // (the earliest of a group): read from the log by what the identifier
    // names, whatever window, filter or search the store holds.
    QList<Row> getDetails(const CActivityID &activityID);
    CDBLog getLogEntry(const CActivityID &activityID);
    // The JSON objects of the API functions.
    QList<QVariant> getForApi(const QSet<unsigned int> &spaceIDs, const QDateTime &from, const QDateTime &to);
    QVariant getDetailsForApi(QString activityID);
    QVariant getMetasForApi(QString activityID);
    // Row order for a stable sort by a role: detail rows stay under their
    // activity, days keep their order (see Activities_Queries.cpp).
    static bool comparator(const Row &left, const Row &right, int role, Qt::SortOrder order);

    // ---- Notifications and counts (Activities_Notifications.cpp) -----------

    // The due entries of a kind as activity rows by Space.
    QMap<unsigned int, QList<Row>> getImmediateEmailNotifications(CActivities::Filters types, bool withDetails);
    QMap<unsigned int, QList<Row>> getDailyEmailNotifications(CActivities::Filters types, bool withDetails);
    // Drops the cached due entries of the types and marks them processed in
    // the log, by ID; types 0 does nothing.
    void invalidateImmediateEmailNotificationsAndMarkAsProcessed(CActivities::Filters types);
    void invalidateDailyEmailNotificationsAndMarkAsProcessed(CActivities::Filters types);
    // Loads the notification caches for the Spaces (the notification
    // manager's start).
    void initNotifications(const QSet<unsigned int> &spaceIDs);

    // Records a change of the notification kinds (desktop, immediate
    // e-mail, daily e-mail); ignored while tasks may not start. The next
    // refresh check applies it.
    void notificationSettingsChanged(bool notification, bool immediateEmail, bool dailyEmail);
    // Marks as processed the entries of the types the changed kinds no
    // longer want.
    void checkNotifications(bool notification, bool immediateEmail, bool dailyEmail);
    // Counts the Space's new activities and comments again, soon on the
    // main thread (also to 0): its last view time moved. Any thread, any
    // lock held.
    void recountNewActivities(unsigned int spaceID);
    // The total of new activities over all Spaces; no lock.
    quint32 newActivitiesCount() const;

    // The data mutex: guards the store (and the activity log while a Space's
    // activities are exported); taken before a Space lock.
    QRecursiveMutex *getMutex() { return &m_DataMutex; }
    // The store; use it with the data mutex held.
    CActivityDataCache *getDataCache() const { return m_DataCache; }

    // ---- The store (Activities_Fetch.cpp) ----------------------------------

    // Reads log rows into the store, in pages of 4000 in ascending log ID:
    // the activity view of activitySpaceIDs over activityFetchRange (with
    // the search results when a search is set) and the notification caches
    // of notificationSpaceIDs over notificationFetchRange. With no activity
    // part only the notification caches are filled. False when refused, on
    // a database failure, or when the application stopped running; what
    // was inserted stays. Call with the data mutex held.
    bool fetch(const QSet<unsigned int> &activitySpaceIDs, JulianDayRange activityFetchRange,
        const QSet<unsigned int> &notificationSpaceIDs, JulianDayRange notificationFetchRange);

    // The log types of the categories set in the filters.
    static QSet<CDBLogType::LogType> getTypesForFilter(CActivities::Filters filters);
    // Adds to the output sets the Spaces of the set whose local folder
    // name, and the members and address-book entries whose display names,
    // contain the term, ignoring case. Nothing for an empty term.
    void getIDsBySearchTerm(const QSet<unsigned int> &spaceIDs, const QString &searchTerm,
        QSet<unsigned int> &matchingSpaceIDs, QSet<unsigned int> &matchingUserIDs,
        QSet<unsigned int> &matchingAddressIDs) const;

    // The search; each takes the data mutex.
    void setSearchTerm(const QString &term);
    void setSearchFilterOptions(CActivities::Filters filters, unsigned int fileID);
    void setUserFilterOptions(CActivities::UserFilter filter, unsigned int userID, unsigned int addressID);
    // Read without the mutex, from within locked operations.
    QString getSearchTerm() const;
    CActivities::Filters getSearchFilter() const;
    CActivities::UserFilter getUserFilter() const;
    unsigned int getUserFilterUserID() const;
    unsigned int getUserFilterAddressID() const;
    unsigned int getFileFilterID() const;
    // A term, a type filter or a member filter; the file filter alone is
    // no search.
    bool isSearch() const;
    bool isSearchDirty() const;
    void resetSearchDirty();
    QString getLocalDateString(const QDate &date) const;

    // True while the application runs; every long loop of the store stops
    // when it turns false.
    static bool isRunnable();
    // Writes the Space's log entries of the Julian days (both included) as
    // a CSV table to the device, which must be open for writing: a header
    // line and one line per entry in (date, time, ID) order, written in
    // batches of 4000. Nothing at all for a range without entries. Refused
    // for Space 0, a range (0, 0), no device, an unknown Space or a local
    // user who is no administrator of the Space. Runs on the calling
    // thread; false when the application stops running.
    bool exportSpaceActivities(unsigned int spaceID, JulianDayRange julianDays, QIODevice *device);
    // The same into a file, opened write-only and truncated.
    bool exportSpaceActivities(unsigned int spaceID, JulianDayRange julianDays, const QString &filePath);
    // Writes one block of lines of the table to the device in the codec.
    bool writeCSV(QIODevice *target, const QtCSV::AbstractData &data, const QString &separator,
        const QString &textDelimiter, const QStringList &header, const QStringList &footer, QTextCodec *codec);

    // Drops the Space's detail cache. Any thread.
    void invalidateCache(unsigned int spaceID);

    // Test seam: sees the arguments of every fetch() before it reads; a
    // false return makes that fetch fail. An empty function removes it.
    using FetchHook = std::function<bool(const QSet<unsigned int> &activitySpaceIDs,
        JulianDayRange activityFetchRange, const QSet<unsigned int> &notificationSpaceIDs,
        JulianDayRange notificationFetchRange)>;
    void setFetchHookForTesting(FetchHook hook);
    // Test seam: the single-shot timer that delays a refresh.
    const QTimer *refreshTimerForTesting() const { return &m_RefreshTimer; }

signals:
    void cacheUpdated(JulianDayRange updatedRange);
    void newNotifications(JulianDayRange updatedRange);
    void newActivitiesCountChanged(quint32 count);
    void triggerCheckRefresh();

public slots:
    void onNotificationSettingsChanged();
    void onImmediateEmailNotificationSettingsChanged();
    void onDailyEmailNotificationSettingsChanged();

protected slots:
    // Refreshes what was reported, unless the last refresh is less than
    // the refresh interval ago: then the timer brings it back. Main thread.
    void checkRefresh();

protected:
    // The refresh interval in milliseconds; elapsed time comes from CClock.
    explicit CActivities(quint32 refreshInterval = s_DefaultRefreshInterval);
    ~CActivities() override;

private:
    static const char *exportRefusal(unsigned int spaceID, JulianDayRange julianDays, QSharedPointer<CSpace> *space);

    Q_DISABLE_COPY(CActivities)

    // The data mutex and what it guards:
    QRecursiveMutex m_DataMutex;
    CActivityDataCache *m_DataCache = nullptr;
    FetchHook m_FetchHook;

    // Guarded by m_RefreshMutex:
    JulianDayRange m_ChangedRange {0, 0};
    QSet<unsigned int> m_ChangedSpaceIDs;
    bool m_NotificationSettingsChanged = false;
    bool m_ImmediateEmailNotificationSettingsChanged = false;
    bool m_DailyEmailNotificationSettingsChanged = false;
    QRecursiveMutex m_RefreshMutex;
    const quint32 m_RefreshInterval;
    // Lives on the main thread; m_RefreshPending mirrors whether it runs,
    // so that reporters on other threads need not ask the timer itself.
    QTimer m_RefreshTimer;
    bool m_RefreshPending = false;
    // A triggerCheckRefresh() is on its way to the main thread: the check it
    // brings takes whatever is reported meanwhile, so reporters post no more
    // (thousands of log rows a second would otherwise queue one call each
    // while the main thread is busy). Cleared when a check starts.
    bool m_TriggerQueued = false;
    CElapsedTimer m_LastRefresh;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CActivities::Filters)

// The metas of an entry as a JSON array text, "[ { \"fileId\": 42 }, ... ]";
// an empty text for none (the activity CSV export).
QString logMetasToJSON(const CDBLogMetaMap &metas);
