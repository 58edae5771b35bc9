#pragma once

#include <QFlags>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>

#include "core/JulianDayRange.h"
#include "db/DBLogType.h"

class CActivityDataCache;
class QDate;
class QIODevice;

// The activity log service: the activities of the Spaces, grouped and kept
// in memory in the activity store (CActivityDataCache), filled page by page
// from the activity log by fetch(), with date texts in the local zone that
// are cached and rebuilt on demand. Created on first use, destroyed with the
// process.
//
// Locks: the data mutex (getMutex(), recursive) guards the whole store;
// every reader and writer of the store holds it, the search setters take it
// themselves, and it is taken before any Space lock. m_Mutex guards only the
// recorded changes, so that writers reporting changes never wait for a read.
// PENDING(core): activities; only the service object, the store with its fetch and search state, the date-text invalidation and the record of changed (Space, day) pairs exist
class CActivities : public QObject
{
    Q_OBJECT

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

    static CActivities *instance();
    static bool exists();
    static bool isDestroyed();

    // Discards the cached local date texts; called when the system clock,
    // the date or the time zone changed. Any thread.
    void invalidateLocalDateStrings();

    // Records that the activities of the Space on the Julian day changed, so
    // that the caches refresh that day. Any thread.
    void accumulateChangedActivityRange(unsigned int spaceID, long long julianDay);
    // The same for a set of days handed over at once: one refresh request.
    void accumulateChangedActivityRange(unsigned int spaceID, const QSet<long long> &julianDays);
    // The pairs recorded since the last call, which starts a new record.
    QSet<QPair<unsigned int, long long>> takeChangedActivityRanges();
    // The Spaces of the sets handed over since the last call, one entry per
    // hand-over, in order; the call starts a new record.
    QList<unsigned int> takeRangeHandOversForTesting();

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
    // Writes the Space's activities of the Julian days [first, second] as
    // CSV, first column "Date". Refused for Space 0, a range of two zeros,
    // no device, or a local user who is no administrator of the Space.
    // PENDING(core): the activity rows; until then the header line only
    bool exportSpaceActivities(unsigned int spaceID, QPair<qint64, qint64> julianDays, QIODevice *device);
    bool exportSpaceActivities(unsigned int spaceID, QPair<qint64, qint64> julianDays, const QString &filePath);

    // Drops the cached activities of the Space. Any thread.
    // PENDING(core): activity caches; until then only the request is recorded
    void invalidateCache(unsigned int spaceID);
    // The Spaces asked for since the last call, which starts a new record.
    QList<unsigned int> takeInvalidatedSpacesForTesting();

protected:
    CActivities();
    ~CActivities() override;

private:
    bool mayExportSpaceActivities(unsigned int spaceID, QPair<qint64, qint64> julianDays) const;

    Q_DISABLE_COPY(CActivities)

    // Guarded by m_Mutex:
    QMutex m_Mutex;
    QSet<QPair<unsigned int, long long>> m_ChangedRanges;
    QList<unsigned int> m_InvalidatedSpaces;
    QList<unsigned int> m_RangeHandOvers;

    // The data mutex and what it guards:
    QRecursiveMutex m_DataMutex;
    CActivityDataCache *m_DataCache = nullptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CActivities::Filters)
