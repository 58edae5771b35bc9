/*
 * Fills the in-memory store from the log and works out what a search has to look for. One fetch
 * can serve the activity view and the notification caches together: it reads one window of days
 * covering both, then decides for each row which caches it belongs to. The search term is first
 * translated into Space, user and address IDs, because log rows refer to these by ID rather than
 * by name. The search state and the set of fetched Spaces are updated only after the last page, so
 * a fetch that fails leaves both as they were.
 */
#include "core/Activities.h"

#include <QHash>
#include <QMap>
#include <QVarLengthArray>

#include "core/ActivityDataCache.h"
#include "core/NotificationManager.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBLogMeta.h"
#include "db/DBQuery.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

// Rows per page: bounded memory, and each page continues after the last ID
// seen, so no OFFSET scan is needed.
constexpr CDBGlobal::Limit s_ActivityFetchPageSize = 4000;

// Both ends belong to the range, so a range of 100 to 100 covers one day. The unset range (0, 0)
// matches only day 0.
bool activityFetchInRange(qint64 day, const JulianDayRange &range)
{
    return day >= range.first && day <= range.second;
}

// Member types (1 to 14): their texts need the metas, so these come with
// the fetch.
bool activityFetchIsMemberType(CDBLogType::LogType type)
{
    return type >= CDBLogType::LT_UserInvited && type <= CDBLogType::LT_UserRegEmailChanged;
}

// The cast passes the bits on unchanged, so the notification kinds and the search filters must
// keep the same bit for the same category.
QSet<CDBLogType::LogType> activityFetchTypes(CNotificationManager::NotificationTypes kinds)
{
    return CActivities::getTypesForFilter(CActivities::Filters(int(kinds)));
}

} // namespace

// Each category value doubles as its filter bit. Filters 12, for example, is 4 plus 8 and gives
// the union of the file and comment types. No filter gives an empty set, which fetch() takes as no
// restriction by type when it builds the search, but as nothing wanted for a notification kind.
QSet<CDBLogType::LogType> CActivities::getTypesForFilter(CActivities::Filters filters)
{
    QSet<CDBLogType::LogType> types;
    const CDBLogType::LogCategory categories[] = {CDBLogType::LC_ConflictsAndErrors,
        CDBLogType::LC_InvitationsAndMembers, CDBLogType::LC_FilesAndVersions,
        CDBLogType::LC_Comments, CDBLogType::LC_PublishedFiles};
    for (const CDBLogType::LogCategory category : categories) {
        if (filters.testFlag(CActivities::FilterType(int(category))))
            types.unite(CDBLogType::logTypesByLogCategory(category).toSet());
    }
    return types;
}

// Works in two passes: first the Spaces with their members, then the whole address book, which
// also finds people who are in none of the given Spaces. Matches are added to whatever the sets
// already hold, and a Space that cannot be found is passed over.
void CActivities::getIDsBySearchTerm(const QSet<unsigned int> &spaceIDs, const QString &searchTerm,
    QSet<unsigned int> &matchingSpaceIDs, QSet<unsigned int> &matchingUserIDs,
    QSet<unsigned int> &matchingAddressIDs) const
{
    if (searchTerm.isEmpty())
        return;
    CSpaceManager *manager = CSpaceManager::instance();
    for (const unsigned int spaceID : spaceIDs) {
        const QSharedPointer<CSpace> space
            = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_Read) : QSharedPointer<CSpace>();
        if (!space)
            continue;
        CSpaceUnlockingPointer locked(space);
        if (space->getLocalName().contains(searchTerm, Qt::CaseInsensitive))
            matchingSpaceIDs.insert(spaceID);
        const QMap<quint32, QSharedPointer<CSpaceUser>> users = space->getUsers();
        // The copied map keeps the members alive through their shared pointers, so the Space lock
        // can be released before the names are compared.
        locked.unlock();
        for (const QSharedPointer<CSpaceUser> &user : users) {
            if (user && user->getDisplayName(spaceID).contains(searchTerm, Qt::CaseInsensitive)) {
                // A matching member is recorded under both IDs, since a log row may name a person
                // by user or by address.
                matchingUserIDs.insert(user->getUserID());
                matchingAddressIDs.insert(user->getAddressID());
            }
        }
    }
    CUserManager *userManager = CUserManager::instance();
    if (!userManager)
        return;
    const QList<CUserAddress> entries = userManager->getAllAddressEntries();
    for (const CUserAddress &entry : entries) {
        // Addresses already found through a member need no second name comparison.
        if (matchingAddressIDs.contains(entry.getAddressID()))
            continue;
        if (entry.getDisplayName(nullptr).contains(searchTerm, Qt::CaseInsensitive))
            matchingAddressIDs.insert(entry.getAddressID());
    }
}

// The pipeline of one fetch:
//
//   checks -> mode (notifications only / search / plain) -> window
//     -> page of <= 4000 rows after the last ID (getLogForNotifications,
//        getLogAndSearch or getLog)
//     -> per row: flags of the group caches it belongs to, kept by log ID
//     -> metas of the member types -> insert in ascending log ID
//     -> next page while a page was full
bool CActivities::fetch(const QSet<unsigned int> &activitySpaceIDs, JulianDayRange activityFetchRange,
    const QSet<unsigned int> &notificationSpaceIDs, JulianDayRange notificationFetchRange)
{
    QMutexLocker locker(&m_DataMutex);
    using Cache = CActivityDetailCache;
    const JulianDayRange none(0, 0);
    // Runs before the checks, so it also sees calls that are refused afterwards, and it is called
    // with the data mutex held.
    if (m_FetchHook
        && !m_FetchHook(activitySpaceIDs, activityFetchRange, notificationSpaceIDs, notificationFetchRange))
        return false;

    // 1: checks.
    if (!activitySpaceIDs.isEmpty() && activityFetchRange == none) {
        kmPrintAssert("(activityFetchRange != JulianDayRange(0,0))", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (activitySpaceIDs.isEmpty() && notificationSpaceIDs.isEmpty()) {
        kmPrintAssert("!activitySpaceIDs.isEmpty() || !notificationSpaceIDs.isEmpty()", __FILE__,
            __LINE__, nullptr);
        return false;
    }
    if (!isRunnable())
        return false;

    // 2, 3: mode and the chosen notification kinds.
    const bool notificationsOnly = activitySpaceIDs.isEmpty() && activityFetchRange == none;
    // Search hits belong to the activity view, so a fetch for notifications alone ignores a search
    // that is set.
    const bool searchMode = !notificationsOnly && isSearch();
    const QSet<CDBLogType::LogType> notifyTypes
        = activityFetchTypes(CNotificationManager::getNotificationTypes());
    const QSet<CDBLogType::LogType> immediateTypes
        = activityFetchTypes(CNotificationManager::getImmediateEmailNotificationTypes());
    const QSet<CDBLogType::LogType> dailyTypes
        = activityFetchTypes(CNotificationManager::getDailyEmailNotificationTypes());
    // With every kind switched off, a fetch for notifications alone has nothing to collect and
    // succeeds without touching the database. With an activity part, this flag spares each row the
    // notification tests.
    const bool anyNotification
        = !notifyTypes.isEmpty() || !immediateTypes.isEmpty() || !dailyTypes.isEmpty();
    if (notificationsOnly && !anyNotification)
        return true;

    // 4: Spaces, window and excluded types.
    const QSet<unsigned int> spaceIDs = activitySpaceIDs + notificationSpaceIDs;
    JulianDayRange window = none;
    if (activityFetchRange != none && notificationFetchRange != none) {
        // The window spans both ranges and any gap between them. For activities on days 100 to 110
        // and notifications on days 130 to 140 it is 100 to 140; rows of days 111 to 129 are read
        // too, but get no flags below and are dropped.
        window = JulianDayRange(qMin(activityFetchRange.first, notificationFetchRange.first),
            qMax(activityFetchRange.second, notificationFetchRange.second));
    } else if (activityFetchRange != none) {
        window = activityFetchRange;
    } else {
        window = notificationFetchRange;
    }
    const QSet<CDBLogType::LogType> excludedTypes = CDBLogType::s_ExcludeLogTypes.toSet();

    // 5: the search parameters.
    QSet<CDBLogType::LogType> searchTypes;
    QSet<unsigned int> matchingSpaceIDs;
    QSet<unsigned int> matchingUserIDs;
    QSet<unsigned int> matchingAddressIDs;
    QVarLengthArray<QSet<CDBLogType::LogType>, 4> detailTypes;
    QPair<unsigned int, bool> addressFilter(0, false);
    QPair<unsigned int, bool> userFilter(0, false);
    QPair<CDBLogMetaType::LogMetaType, unsigned long long> metaFilter(CDBLogMetaType::LMT_None, 0);
    const QString searchTerm = m_DataCache->getSearchTerm();
    if (searchMode) {
        searchTypes = getTypesForFilter(m_DataCache->getSearchFilter());
        // With a file filter, types that do not concern files are taken out of the chosen ones.
        // Without a type filter the set is already empty and this changes nothing; the restriction
        // then comes from the file ID in the meta filter.
        if (m_DataCache->getFileFilterID() != 0)
            searchTypes.subtract(CDBLogType::s_NonFileLogTypes.toSet());
        getIDsBySearchTerm(spaceIDs, searchTerm, matchingSpaceIDs, matchingUserIDs, matchingAddressIDs);
        // The slots are appended in order, so index 0 holds the types whose first detail can be
        // searched. A type filter narrows each slot; without one, the slots keep their full lists.
        for (int slot = 1; slot <= 4; ++slot) {
            QSet<CDBLogType::LogType> types = CDBLogType::logTypesForSearchableDetail(slot).toSet();
            if (!searchTypes.isEmpty())
                types.intersect(searchTypes);
            detailTypes.append(types);
        }
        CUserManager *users = CUserManager::instance();
        // The second value of the address and user filters tells whether the ID is wanted (true)
        // or excluded (false). An ID of 0 with false is the state without a filter.
        switch (m_DataCache->getUserFilter()) {
        case MyUserFilter: {
            const unsigned int own = users ? users->getSelf().getAddressID() : 0;
            // With the view limited to the local user's own address, name matches on other people
            // have no use, so both sets are emptied.
            matchingUserIDs.clear();
            matchingAddressIDs.clear();
            addressFilter = qMakePair(own, true);
            break;
        }
        case OthersUserFilter: {
            const unsigned int own = users ? users->getSelf().getAddressID() : 0;
            // The local user can have several user IDs for one address, so all of them are removed
            // from the name matches along with the address itself.
            if (users)
                matchingUserIDs.subtract(users->getUserIDsByAddressID(own));
            matchingAddressIDs.remove(own);
            addressFilter = qMakePair(own, false);
            break;
        }
        case SpaceMemberFilter:
            userFilter = qMakePair(m_DataCache->getUserFilterUserID(), true);
            break;
        case UserAddressFilter:
            addressFilter = qMakePair(m_DataCache->getUserFilterAddressID(), true);
            break;
        case NoUserFilter:
            break;
        }
        if (m_DataCache->getFileFilterID() != 0)
            metaFilter = qMakePair(CDBLogMetaType::LMT_FileID, qulonglong(m_DataCache->getFileFilterID()));
    }

    CDBAPI api;
    // Log ID after which the next page starts. If the last row of a page has ID 9120, the next
    // query asks for rows after 9120, so rows already handled do not come back.
    unsigned int lastID = 0;
    for (;;) {
        // 6: one page.
        CDBQuery query;
        if (notificationsOnly) {
            query = api.getLogForNotifications(window.first, window.second, spaceIDs,
                notifyTypes + immediateTypes + dailyTypes, excludedTypes, true,
                s_ActivityFetchPageSize, lastID);
        } else if (searchMode) {
            query = api.getLogAndSearch(window.first, window.second, spaceIDs, addressFilter,
                userFilter, metaFilter, searchTerm, CDBGlobal::Contains, Qt::CaseInsensitive,
                matchingSpaceIDs, matchingUserIDs, matchingAddressIDs, searchTypes, excludedTypes,
                detailTypes, true, s_ActivityFetchPageSize, lastID);
        } else {
            query = api.getLog(window.first, window.second, spaceIDs, excludedTypes, true,
                s_ActivityFetchPageSize, lastID);
        }
        if (!query.isActive()) {
            KM_WARNING << "Failed to read activities. After log ID:" << lastID;
            return false;
        }

        // 7: the rows, kept by log ID.
        QMap<unsigned int, QPair<CDBLog, Cache::CacheFlags>> page;
        // Collected while the rows are read, so that one query fetches the metas of the whole
        // page. Nothing of a page enters the store until its rows and metas have been read, so a
        // failure up to that point adds none of it.
        QList<unsigned int> metaLogIDs;
        int rows = 0;
        while (query.next()) {
            ++rows;
            if (!isRunnable())
                return false;
            CDBLog entry;
            if (!entry.fromQuery(query, false)) {
                KM_WARNING << "Failed to read an activity. After log ID:" << lastID;
                return false;
            }
            // Moved for every row read, also a skipped one: a page full of
            // skipped rows must not be read again and again.
            lastID = entry.getID();
            const CDBLogType::LogType type = entry.getType();
            // The unsigned comparison rejects types past the known count and negative values in
            // one test, as a negative number becomes a very large one.
            if (static_cast<unsigned int>(type) >= static_cast<unsigned int>(Cache::s_LogTypeCount))
                continue;
            // Ranges are compared in UTC days. An entry of 23:30 UTC counts for that day even
            // where the local date is already the next one.
            const qint64 day = entry.getTimestamp().toUTC().date().toJulianDay();
            const bool searchHit = searchMode && query.valueAsBool(QStringLiteral("Search"), nullptr, true);
            const unsigned int spaceID = entry.getSpaceID();
            Cache::CacheFlags flags;
            // Both tests are needed because the query covers the joined Spaces and the joined
            // window: a row may come from a Space or a day that only the notifications asked for.
            // A row without a search hit still joins the activity view, just not the search
            // results.
            if (activitySpaceIDs.contains(spaceID) && activityFetchInRange(day, activityFetchRange)) {
                flags |= Cache::CF_Activities;
                if (searchHit)
                    flags |= Cache::CF_SearchResults;
            }
            // A fetch for notifications alone needs no test of Space and day, since its query was
            // already given exactly those Spaces and that range.
            if (anyNotification
                && (notificationsOnly
                    || (notificationSpaceIDs.contains(spaceID)
                        && activityFetchInRange(day, notificationFetchRange)))) {
                const QFlags<CDBLogFlags::LogFlag> logFlags = entry.getFlags();
                // Each kind is judged by its own mark in the log and its own types. An entry
                // already shown on the desktop can therefore still be due for the immediate or the
                // daily e-mail.
                if (!logFlags.testFlag(CDBLogFlags::LF_NotificationShown) && notifyTypes.contains(type))
                    flags |= Cache::CF_Notifications;
                if (!logFlags.testFlag(CDBLogFlags::LF_ImmediateNotificationEmailSent)
                    && immediateTypes.contains(type))
                    flags |= Cache::CF_ImmediateEmailNotifications;
                if (!logFlags.testFlag(CDBLogFlags::LF_DailyNotificationEmailSent) && dailyTypes.contains(type))
                    flags |= Cache::CF_DailyEmailNotifications;
            }
            // The row fell into the window but belongs to no cache, for instance a day in the gap
            // between the ranges or a notification already processed.
            if (flags == Cache::CF_None)
                continue;
            if (type == CDBLogType::LT_None)
                kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            page.insert(entry.getID(), qMakePair(entry, flags));
            if (activityFetchIsMemberType(type))
                metaLogIDs.append(entry.getID());
        }

        // 8: the metas of the member types.
        if (!metaLogIDs.isEmpty()) {
            bool ok = false;
            const QList<CDBLogMeta> metas = CDBLogMeta::getEntriesByLogIDs(metaLogIDs, &ok);
            if (!ok) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
            QHash<unsigned int, CDBLogMetaMap> byLog;
            for (const CDBLogMeta &meta : metas)
                byLog[meta.getLogID()].insert(meta.getType(), meta);
            // Goes through the collected IDs rather than the metas found, so a member entry
            // without metas gets an empty map. Each of these IDs was put into the page above, so
            // the index operator creates no new entry.
            for (const unsigned int id : qAsConst(metaLogIDs))
                page[id].first.setMetas(byLog.value(id));
        }

        // 9: into the store, in ascending log ID.
        for (auto it = page.begin(); it != page.end(); ++it) {
            if (!isRunnable())
                return false;
            // One entry goes in once with all its flags, and the Space's cache sorts it into its
            // groups from them.
            m_DataCache->get(it->first.getSpaceID())->insert(it->first, it->second);
        }

        // 10: a full page may have a successor.
        if (rows < s_ActivityFetchPageSize)
            break;
    }

    // 11: completion.
    if (!notificationsOnly)
        m_DataCache->setSearchDirty(false);
    // Records which Spaces the activity view now holds. Every failure returns earlier, so a partly
    // filled view is not recorded as fetched.
    if (!activitySpaceIDs.isEmpty())
        m_DataCache->setFetchedSpaceIDs(activitySpaceIDs, true);
    return true;
}
