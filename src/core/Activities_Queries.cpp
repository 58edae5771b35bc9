/*
 * Answers queries about activities: the feed for a time window, one activity's details or metas,
 * their API objects, and the icons and sort order for showing them. The feed goes through the
 * shared store, which updateCache fills under the data mutex. A single activity is instead read
 * from the log into a local cache, by the identifier that the feed's rows carry. The API methods
 * build on these queries and turn rows and metas into variant maps and lists. An activity row has
 * log ID 0 and a detail row a nonzero one, which the sorting relies on.
 */
#include "core/Activities.h"

#include <QDateTime>
#include <QStringList>

#include "core/ActivityDataCache.h"
#include "core/ActivityDetailCache.h"
#include "core/ActivityID.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBLogMeta.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/VariantHelper.h"

// iconForType hands these names out, and each serves several log types, so changing one changes
// the icon of a whole group of types.
const QString CActivities::AIUK_UserGroup = QStringLiteral("ic_activ_group");
const QString CActivities::AIUK_User = QStringLiteral("ic_activ_user");
const QString CActivities::AIUK_Setting = QStringLiteral("ic_bar_gear");
const QString CActivities::AIUK_SpaceDelete = QStringLiteral("ic_space_delete");
const QString CActivities::AIUK_Key = QStringLiteral("ic_flaeche_key");
const QString CActivities::AIUK_Invite = QStringLiteral("ic_kontext_invite");
const QString CActivities::AIUK_Comment = QStringLiteral("ic_kontext_comment");
const QString CActivities::AIUK_File = QStringLiteral("icon_file_type_default");
const QString CActivities::AIUK_Trash = QStringLiteral("ic_kontext_trash");
const QString CActivities::AIUK_Folder = QStringLiteral("ic_folder");
const QString CActivities::AIUK_Error = QStringLiteral("ic_alert");
const QString CActivities::AIUK_Publish = QStringLiteral("ic_kontext_link");
const QString CActivities::AIUK_Mail = QStringLiteral("envelope");

namespace {

// The JSON keys of the activity objects.
const QString s_ActivityKeyID = QStringLiteral("activityId");
// Together with dateTime and hasDetails this is set by getForApi alone; detail objects do not
// carry these three.
const QString s_ActivityKeyCount = QStringLiteral("count");
const QString s_ActivityKeyDateTime = QStringLiteral("dateTime");
const QString s_ActivityKeyHasDetails = QStringLiteral("hasDetails");
const QString s_ActivityKeyMessage = QStringLiteral("message");
const QString s_ActivityKeySpaceID = QStringLiteral("spaceId");
const QString s_ActivityKeySubMessage = QStringLiteral("subMessage");
const QString s_ActivityKeyType = QStringLiteral("type");

// A row without an identifier gives a default constructed one, not an error.
CActivityID activityQueriesID(const CActivities::Row &row)
{
    return row.value(CActivities::AR_ActivityID).value<CActivityID>();
}

// Role 6 read back as a log type; 0 when it does not convert.
CDBLogType::LogType activityQueriesType(const CActivities::Row &row)
{
    const QVariant value = row.value(CActivities::AR_LogType);
    if (value.userType() == qMetaTypeId<CDBLogType::LogType>())
        return value.value<CDBLogType::LogType>();
    bool ok = false;
    const int type = value.toInt(&ok);
    return ok ? CDBLogType::LogType(type) : CDBLogType::LT_None;
}

// The keys an activity object and a detail object share.
QVariantMap activityQueriesObject(const CActivities::Row &row)
{
    // The identifier goes out as text, and a client can send that text back to getDetailsForApi or
    // getMetasForApi, which parse it again.
    const CActivityID id = activityQueriesID(row);
    QVariantMap object;
    object.insert(s_ActivityKeyID, id.toString());
    object.insert(s_ActivityKeyMessage, row.value(CActivities::AR_Message).toString());
    object.insert(s_ActivityKeySpaceID, id.getSpaceID());
    object.insert(s_ActivityKeySubMessage, row.value(CActivities::AR_SubMessage).toString());
    object.insert(s_ActivityKeyType, logTypeToString(activityQueriesType(row)));
    return object;
}

// Leaves the log ID out on purpose: an activity row and the detail rows beneath it differ in it
// and still have to match.
bool activityQueriesSameGroup(const CActivityID &a, const CActivityID &b)
{
    return a.getType() == b.getType() && a.getSpaceID() == b.getSpaceID() && a.getJulianDay() == b.getJulianDay()
        && a.getAddressID() == b.getAddressID() && a.getUserID() == b.getUserID();
}

// Descending order has a comparison of its own because negating lessThan would also be true for
// equal values, which a sort does not allow.
bool activityQueriesOrdered(const QVariant &left, const QVariant &right, Qt::SortOrder order)
{
    return order == Qt::AscendingOrder ? CVariantHelper::lessThan(left, right)
                                       : CVariantHelper::greaterThan(left, right);
}

// Rows per page of a group's read; pages continue after the last entry.
constexpr CDBGlobal::Limit s_ActivityQueriesPageSize = 4000;
// Log IDs per read of their metas.
constexpr int s_ActivityQueriesMetaChunk = 500;

// The group an identifier names, read from the log into a store of its own
// (its entries, detail texts and metas): the shared store holds what the
// last feed request of any client asked for (its window, Spaces, filters
// and search term), so a group found there, or missing, depends on another
// call. False, with nothing entered, for an invalid identifier (reported),
// a group without entries or a failed read.
bool activityQueriesReadGroup(const CActivityID &id, CActivityDetailCache &cache)
{
    if (!id.isValid()) {
        kmPrintAssert("activityID.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CDBLogType::LogType type = id.getType();
    if (CDBLogType::s_ExcludeLogTypes.contains(type))
        return false;
    // Decides what makes up the group: for some types one member's entries of the day, for the
    // others the entries of all members.
    const bool byMember = groupActivityByUser(type);
    // A group of all members carries no member.
    if (!byMember && (id.getAddressID() != 0 || id.getUserID() != 0)) {
        KM_INFO << "No activity of that name:" << id.toString();
        return false;
    }
    const qint64 day = id.getJulianDay();
    CDBAPI api;
    QList<CDBLog> entries;
    qint64 afterDate = 0;
    unsigned int afterTime = 0;
    unsigned int afterID = 0;
    // Reads the day page by page until a page is not full. With 9000 entries the pages hold 4000,
    // 4000 and 1000. With exactly 8000 a third, empty page ends the loop before its last entry
    // would be asked for.
    for (;;) {
        if (!CActivities::isRunnable())
            return false;
        bool ok = false;
        const QList<CDBLog> page = CDBLog::getList(
            api.getLogAndDetailsOrderedByTimestamp(
                day, day, id.getSpaceID(), s_ActivityQueriesPageSize, afterDate, afterTime, afterID),
            true, &ok);
        if (!ok) {
            KM_WARNING << "Failed to read an activity. Space:" << id.getSpaceID() << "Day:" << day;
            return false;
        }
        for (const CDBLog &entry : page) {
            // The query narrows by day and Space only, so type and member are matched here.
            if (entry.getType() != type)
                continue;
            if (byMember && (entry.getAddressID() != id.getAddressID() || entry.getUserID() != id.getUserID()))
                continue;
            entries.append(entry);
        }
        if (page.size() < s_ActivityQueriesPageSize)
            break;
        // The next page starts after the last entry read, whether it matched or not; going by the
        // last match would read the same page again when none matched. The day and the
        // milliseconds are both taken in UTC, and the log ID separates entries with the same
        // timestamp.
        const QDateTime last = page.last().getTimestamp().toUTC();
        afterDate = last.date().toJulianDay();
        afterTime = unsigned(last.time().msecsSinceStartOfDay());
        afterID = page.last().getID();
    }
    if (entries.isEmpty()) {
        KM_INFO << "No activity of that name:" << id.toString();
        return false;
    }

    QList<unsigned int> logIDs;
    for (const CDBLog &entry : qAsConst(entries))
        logIDs.append(entry.getID());
    // Collects the metas under their log ID, because a chunk returns those of up to 500 entries in
    // one list.
    QHash<unsigned int, CDBLogMetaMap> metas;
    for (int start = 0; start < logIDs.size(); start += s_ActivityQueriesMetaChunk) {
        bool ok = false;
        const QList<CDBLogMeta> chunk = CDBLogMeta::getEntriesByLogIDs(logIDs.mid(start, s_ActivityQueriesMetaChunk), &ok);
        if (!ok) {
            KM_WARNING << "Failed to read the metas of an activity:" << id.toString();
            return false;
        }
        for (const CDBLogMeta &meta : chunk)
            metas[meta.getLogID()].insert(meta.getType(), meta);
    }
    // Entries go into the cache only after every read has succeeded, which keeps it empty on
    // failure. The flag must be the one that getDetails and getLogEntry ask for.
    for (CDBLog &entry : entries) {
        entry.setMetas(metas.value(entry.getID()));
        cache.insert(entry, CActivityDetailCache::CF_Activities);
    }
    return true;
}

} // namespace

// The number of entries matters only for types 1 to 12 and 14: type 5 with 3 entries gets the
// group icon, with 1 entry the single user icon.
QString CActivities::iconForType(CDBLogType::LogType type, int entries)
{
    const int t = int(type);
    if ((t >= 1 && t <= 12) || t == 14)
        return entries > 1 ? AIUK_UserGroup : AIUK_User;
    switch (t) {
    case 15: case 16: case 17: case 64: case 70: case 72: case 73: case 74: case 77:
    case 80: case 81: case 82: case 83: case 84: case 86:
        return AIUK_Setting;
    case 18: case 85:
        return AIUK_SpaceDelete;
    case 19: case 20: case 21: case 22:
        return AIUK_Key;
    case 23: case 24: case 25: case 26:
        return AIUK_Invite;
    case 27: case 28: case 29: case 30:
        return AIUK_Comment;
    case 31: case 32: case 33: case 36: case 37: case 38: case 50: case 51: case 55: case 58: case 78: case 79:
        return AIUK_File;
    case 34: case 35: case 42: case 43:
        return AIUK_Trash;
    case 39: case 40: case 41: case 44: case 45:
        return AIUK_Folder;
    case 46: case 47: case 48: case 49: case 56: case 57: case 61: case 62: case 63: case 65: case 66: case 71:
    case 75: case 76:
        return AIUK_Error;
    case 52: case 53: case 54: case 67: case 68: case 69:
        return AIUK_Publish;
    case 59: case 60:
        return AIUK_Mail;
    // Type 0 is what a row's type reads as when it does not convert, so it is reported instead of
    // passing silently like an unknown type.
    case 0:
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return QString();
    default:
        // Type 13 and types beyond the known ones have no icon.
        return QString();
    }
}

QList<CActivities::Row> CActivities::get(
    const QSet<unsigned int> &spaceIDs, const QDateTime &from, const QDateTime &to, unsigned int &total)
{
    QMutexLocker locker(&m_DataMutex);
    // Reset before the checks, so that a rejected call leaves 0 and not the caller's old value.
    total = 0;
    if (spaceIDs.isEmpty()) {
        kmPrintAssert("!spaceIDs.isEmpty()", __FILE__, __LINE__, nullptr);
        return QList<Row>();
    }
    if (!from.isValid()) {
        kmPrintAssert("from.isValid()", __FILE__, __LINE__, nullptr);
        return QList<Row>();
    }
    if (!to.isValid()) {
        kmPrintAssert("to.isValid()", __FILE__, __LINE__, nullptr);
        return QList<Row>();
    }
    invalidateTempCaches();
    // The cache is filled by whole UTC days. A window from 00:30 on 2 May at UTC+2 starts at 22:30
    // UTC on 1 May, so the day range begins with 1 May. The exact times are applied later, when
    // each Space's rows are fetched.
    const JulianDayRange days(from.toUTC().date().toJulianDay(), to.toUTC().date().toJulianDay());
    if (!updateCache(spaceIDs, days, false))
        return QList<Row>();
    // During a search the entries are held under a flag of their own, so the feed has to read from
    // that one.
    const CActivityDetailCache::CacheFlag flag
        = isSearch() ? CActivityDetailCache::CF_SearchResults : CActivityDetailCache::CF_Activities;
    const QMap<quint32, CUserAddress> *addressBook = m_DataCache->getAddressBookCache();
    QList<Row> rows;
    // A QSet has no fixed order, so the rows come in blocks per Space in arbitrary sequence;
    // comparator defines the order for display.
    for (const unsigned int spaceID : spaceIDs) {
        if (!isRunnable()) {
            rows.clear();
            break;
        }
        rows.append(m_DataCache->get(spaceID)->get(addressBook, from, to, flag, total));
    }
    invalidateTempCaches();
    return rows;
}

QList<CActivities::Row> CActivities::getDetails(const CActivityID &activityID)
{
    // The log is read into a local cache before the mutex is taken, so a long read does not block
    // other users of the shared store.
    CActivityDetailCache group(activityID.getSpaceID());
    if (!activityQueriesReadGroup(activityID, group))
        return QList<Row>();
    // Needed for the shared address book and the temporary caches, not for the group itself.
    QMutexLocker locker(&m_DataMutex);
    invalidateTempCaches();
    const QList<Row> rows
        = group.getDetails(m_DataCache->getAddressBookCache(), activityID, CActivityDetailCache::CF_Activities);
    invalidateTempCaches();
    return rows;
}

// Takes no lock, as it touches nothing but its local cache. An activity that cannot be read gives
// a default constructed entry.
CDBLog CActivities::getLogEntry(const CActivityID &activityID)
{
    CActivityDetailCache group(activityID.getSpaceID());
    if (!activityQueriesReadGroup(activityID, group))
        return CDBLog();
    return group.getLogEntry(activityID, CActivityDetailCache::CF_Activities);
}

QList<QVariant> CActivities::getForApi(const QSet<unsigned int> &spaceIDs, const QDateTime &from, const QDateTime &to)
{
    unsigned int total = 0;
    // get locks for itself and returns rows by value, so the objects are built without holding the
    // mutex.
    const QList<Row> rows = get(spaceIDs, from, to, total);
    QList<QVariant> objects;
    for (const Row &row : rows) {
        QVariantMap object = activityQueriesObject(row);
        const unsigned int count = row.value(AR_Count).toUInt();
        object.insert(s_ActivityKeyCount, count);
        object.insert(s_ActivityKeyDateTime, row.value(AR_ActivityTime).toDateTime());
        object.insert(s_ActivityKeyHasDetails, count != 0);
        objects.append(object);
    }
    return objects;
}

QVariant CActivities::getDetailsForApi(QString activityID)
{
    // An identifier that names no activity ends as an empty list, the same as a failed read.
    const QList<Row> rows = getDetails(CActivityID(activityID));
    QVariantList objects;
    for (const Row &row : rows)
        objects.append(activityQueriesObject(row));
    return objects;
}

QVariant CActivities::getMetasForApi(QString activityID)
{
    const CActivityID id(activityID);
    const CDBLog entry = getLogEntry(id);
    QVariantMap object;
    // Echoes the caller's text, not the parsed identifier. The three fixed keys are present even
    // when no entry was found.
    object.insert(s_ActivityKeyID, activityID);
    object.insert(s_ActivityKeySpaceID, id.getSpaceID());
    object.insert(s_ActivityKeyType, logTypeToString(entry.getType()));
    const CDBLogMetaMap &metas = entry.getMetas();
    // Values are gathered by name because one type can occur more than once: two metas of a type
    // give one key with a list of two. A single value is a list as well.
    QMap<QString, QVariantList> byName;
    // A QMultiMap hands out one key's values newest first; the list keeps
    // the map's order.
    for (auto it = metas.cbegin(); it != metas.cend(); ++it)
        byName[logMetaTypeToString(it.key())].append(QVariant::fromValue<qulonglong>(it.value().getValue()));
    // Inserted after the fixed keys, so a meta with the same name as one of them would replace it.
    for (auto it = byName.cbegin(); it != byName.cend(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// Rows of different days keep their day order whatever the role (the
// newest day first unless sorting by time ascending); within a day an
// activity row leads its detail rows, which compare by their group's
// message (role 16) or time (role 9) so they stay beneath it.
bool CActivities::comparator(const Row &left, const Row &right, int role, Qt::SortOrder order)
{
    const CActivityID l = activityQueriesID(left);
    const CActivityID r = activityQueriesID(right);
    // The day is compared first and alone decides between different days, so sorting by message,
    // for example, only reorders rows within a day.
    if (l.getJulianDay() != r.getJulianDay()) {
        if ((role == AR_Time || role == AR_ActivityTime) && order == Qt::AscendingOrder)
            return l.getJulianDay() < r.getJulianDay();
        return l.getJulianDay() > r.getJulianDay();
    }
    const bool sameGroup = activityQueriesSameGroup(l, r);
    // Holds for both sort orders: descending order does not move an activity row below its own
    // details.
    if (sameGroup && (l.getLogID() == 0) != (r.getLogID() == 0))
        return l.getLogID() == 0;

    const bool bothActivities = l.getLogID() == 0 && r.getLogID() == 0;
    const bool bothDetails = l.getLogID() != 0 && r.getLogID() != 0;
    int compared = role;
    // The role itself is compared only between two activity rows of different groups or two detail
    // rows of one group. In a mixed pair the rows stand for their groups: sorted by message, a
    // detail of group A against the activity row of group B compares the two group messages, so
    // the detail lands where A does.
    if (!((bothActivities && !sameGroup) || (bothDetails && sameGroup)))
        compared = role == AR_Message ? AR_ActivityMessage : AR_ActivityTime;
    const QVariant lv = left.value(compared);
    const QVariant rv = right.value(compared);
    if (lv != rv)
        return activityQueriesOrdered(lv, rv, order);
    // Activities with equal messages are ordered by the name of their Space.
    if (role == AR_Message) {
        const QVariant ls = left.value(AR_SpaceName);
        const QVariant rs = right.value(AR_SpaceName);
        if (ls != rs)
            return activityQueriesOrdered(ls, rs, order);
    }
    // The last resort ignores the sort order; it gives rows that tie on everything above a fixed
    // sequence.
    return l < r;
}

QString logMetasToJSON(const CDBLogMetaMap &metas)
{
    // No metas give a null string, not an empty JSON list.
    if (metas.isEmpty())
        return QString();
    QStringList objects;
    // Writes one object per meta, so a repeated type appears as separate objects, for example [ {
    // "a": 5 }, { "a": 7 } ], where getMetasForApi would collect both values under one key.
    for (auto it = metas.cbegin(); it != metas.cend(); ++it) {
        // Both values go into a single arg call, which replaces the placeholders in one pass;
        // chained calls would also substitute a placeholder that came in with the name.
        objects.append(QStringLiteral("{ \"%1\": %2 }")
                           .arg(logMetaTypeToString(it.key()), QString::number(qulonglong(it.value().getValue()))));
    }
    return QStringLiteral("[ ") + objects.join(QStringLiteral(", ")) + QStringLiteral(" ]");
}
