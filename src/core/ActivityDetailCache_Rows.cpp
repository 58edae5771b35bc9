/*
 * Turns the cached groups of one Space into display rows, maps from a role to its value. Both
 * get() functions and getDetails() pick groups from the cache of one flag, resolve their log IDs
 * to entries with entriesOf() and hand these to getActivity() or getActivityDetail(). The entries
 * travel in ascending time: the first one shapes the text of the activity, the last one gives its
 * time. Names and other Space facts come from getSpaceData(), whose result may be null, so each
 * use tests it.
 */
#include "core/ActivityDetailCache.h"

#include <QDate>
#include <QTime>

#include "core/Activities.h"
#include "core/ActivityTexts.h"
#include "kernel/Global.h"
#include "misc/DateTimeHelper.h"

namespace {

using ActivityRowsRow = CActivityDetailCache::Row;

// Roles 8 and 10 to 12 of a row: the time and its display texts in local
// time.
void activityRowsSetTime(ActivityRowsRow &row, const QDateTime &time)
{
    // Role AR_Time stays in UTC, while the three display texts are made from the same moment in
    // local time, so their date can differ from the UTC day that the groups are keyed by.
    const QDateTime utc = time.toUTC();
    const QDateTime local = utc.toLocalTime();
    row.insert(CActivities::AR_Time, utc);
    CActivities *service = CActivities::instance();
    // The helper formats the date when there is no activities service to ask.
    row.insert(CActivities::AR_LocalDate,
        service ? service->getLocalDateString(local.date())
                : CDateTimeHelper::dateToGuiString(local.date(), QLocale::LongFormat));
    row.insert(CActivities::AR_LocalTime, CDateTimeHelper::timeToGuiString(local.time()));
    row.insert(CActivities::AR_LocalDateTime, CDateTimeHelper::dateTimeToGuiString(local));
}

// Gives the time of day in the unit of the ActivityGroup::details keys, ms since UTC midnight:
// 00:01:30 UTC gives 90000. An invalid time gives 0, the start of the day.
int activityRowsMsecs(const QDateTime &time)
{
    const QTime t = time.toUTC().time();
    return t.isValid() ? t.msecsSinceStartOfDay() : 0;
}

} // namespace

// A non-zero user ID is looked up in the Space's names alone; one that is not found there gives an
// empty name without a second try by address. The address book serves entries without a user ID
// and the case that the Space facts are not available.
QString CActivityDetailCache::memberName(const AddressBook *addressBook, const CDBLog &log)
{
    const SpaceData *data = getSpaceData();
    if (data && log.getUserID() != 0)
        return data->userDisplayNames.value(log.getUserID());
    return addressBook ? addressBook->value(log.getAddressID()).getDisplayName(nullptr) : QString();
}

// The result can be shorter than the list of IDs, so callers test the entries, not the IDs, before
// they use first() or last().
QList<CDBLog> CActivityDetailCache::entriesOf(const QList<unsigned int> &logIDs) const
{
    QList<CDBLog> entries;
    for (const unsigned int id : logIDs) {
        const auto it = m_Logs.constFind(id);
        if (it == m_Logs.constEnd()) {
            kmPrintAssert("m_Logs.contains(id)", __FILE__, __LINE__, nullptr);
            continue;
        }
        entries.append(it->first);
    }
    return entries;
}

CActivityDetailCache::Row CActivityDetailCache::getActivity(const AddressBook *addressBook,
    const CActivityID &id, const QList<CDBLog> &logs, const QDateTime &activityTime)
{
    if (logs.isEmpty()) {
        kmPrintAssert("!logs.isEmpty()", __FILE__, __LINE__, nullptr);
        return Row();
    }
    const CDBLog &first = logs.first();
    const CDBLogType::LogType type = first.getType();
    const int n = logs.size();
    const SpaceData *data = getSpaceData();
    const QString message = activityMessage(addressBook, data, first, n, memberName(addressBook, first));
    // A lone entry of a type not grouped by member gets count 0, since its message is already the
    // text of that one entry. One entry of type 2 gives 0, three give 3, and one entry of type 31
    // gives 1.
    const int count = (groupActivityByUser(type) || n != 1) ? n : 0;

    Row row;
    row.insert(CActivities::AR_ActivityID, QVariant::fromValue(id));
    row.insert(CActivities::AR_LogType, QVariant::fromValue(type));
    row.insert(CActivities::AR_Icon, CActivities::iconForType(type, n));
    activityRowsSetTime(row, activityTime);
    row.insert(CActivities::AR_ActivityTime, activityTime.toUTC());
    row.insert(CActivities::AR_SpaceName, data ? data->name : QString());
    row.insert(CActivities::AR_Message, message);
    row.insert(CActivities::AR_RowKind, 1);
    // The same text as AR_Message; the detail rows carry it in this role too, which ties them to
    // their activity.
    row.insert(CActivities::AR_ActivityMessage, message);
    row.insert(CActivities::AR_Count, count);
    row.insert(CActivities::AR_Role18, false);
    row.insert(CActivities::AR_Role19, false);
    row.insert(CActivities::AR_IsDetail, false);
    row.insert(CActivities::AR_SubMessage, QString());
    row.insert(CActivities::AR_Role22, 2);
    row.insert(CActivities::AR_HasSubMessage, false);
    return row;
}

CActivityDetailCache::Row CActivityDetailCache::getActivityDetail(const AddressBook *addressBook,
    const ActivityGroup &group, const CDBLog &log, const QDateTime &activityTime, const QString &activityMessage)
{
    if (log.isEmpty()) {
        kmPrintAssert("!log.isEmpty()", __FILE__, __LINE__, nullptr);
        return Row();
    }
    // Works on a copy, so the identifier in the group keeps log ID 0. The log ID lies outside the
    // shared part, so setting it does not copy the group data.
    CActivityID id = group.id;
    id.setLogID(log.getID());
    const SpaceData *data = getSpaceData();
    // The size of the whole group decides the form of the text: with several joins or leaves,
    // detailMessage() gives just the member name.
    const QPair<QString, QString> texts
        = detailMessage(addressBook, data, log, group.details.size(), memberName(addressBook, log));

    Row row;
    row.insert(CActivities::AR_ActivityID, QVariant::fromValue(id));
    row.insert(CActivities::AR_LogType, QVariant::fromValue(log.getType()));
    row.insert(CActivities::AR_Icon, QString());
    // The row shows the entry's own time, while AR_ActivityTime below holds the time of the whole
    // activity.
    activityRowsSetTime(row, log.getTimestamp());
    row.insert(CActivities::AR_ActivityTime, activityTime.toUTC());
    row.insert(CActivities::AR_SpaceName, data ? data->name : QString());
    row.insert(CActivities::AR_Message, texts.first);
    row.insert(CActivities::AR_RowKind, 2);
    row.insert(CActivities::AR_ActivityMessage, activityMessage);
    row.insert(CActivities::AR_Count, 0);
    row.insert(CActivities::AR_Role18, false);
    row.insert(CActivities::AR_Role19, false);
    row.insert(CActivities::AR_IsDetail, true);
    row.insert(CActivities::AR_SubMessage, texts.second);
    row.insert(CActivities::AR_Role22, 2);
    row.insert(CActivities::AR_HasSubMessage, !texts.second.isEmpty());
    return row;
}

QList<CActivityDetailCache::Row> CActivityDetailCache::get(const AddressBook *addressBook, const QDateTime &from,
    const QDateTime &to, CacheFlag flag, unsigned int &count)
{
    QList<Row> rows;
    const qint64 fromDay = from.toUTC().date().toJulianDay();
    const qint64 toDay = to.toUTC().date().toJulianDay();
    const int fromMsecs = activityRowsMsecs(from);
    const int toMsecs = activityRowsMsecs(to);
    const GroupCache &cache = getGroupCacheByFlag(flag);
    // The size is tested as well because an unknown flag gives an empty dummy cache, on which at()
    // must not be called.
    for (int type = 0; type < s_LogTypeCount && type < cache.size(); ++type) {
        const GroupMap &groups = cache.at(type);
        // Keys sort by day first, then by the two IDs, so (fromDay, (0, 0)) is the smallest
        // possible key of the first day and no group of that day is skipped.
        for (auto it = groups.lowerBound(ActivityGroupKey(fromDay, qMakePair(0u, 0u)));
             it != groups.cend() && it.key().first <= toDay; ++it) {
            const ActivityGroup &group = it.value();
            const qint64 day = it.key().first;
            // The details are ordered by time of day, so a boundary cuts a
            // contiguous run; equal times fall on the same side.
            auto first = group.details.cbegin();
            if (day == fromDay)
                first = group.details.lowerBound(fromMsecs);
            QList<unsigned int> ids;
            // Both limits apply when the range lies within one day. With details at 500, 1000,
            // 2000 and 2500 ms and a range from 1000 to 2000, lowerBound() starts at 1000 and the
            // loop stops at 2500, leaving two IDs.
            for (auto d = first; d != group.details.cend(); ++d) {
                if (day == toDay && d.key() > toMsecs)
                    break;
                ids.append(d.value());
            }
            const QList<CDBLog> entries = entriesOf(ids);
            if (entries.isEmpty())
                continue;
            // Adds to the caller's value instead of setting it, so several calls can be summed up.
            count += unsigned(entries.size());
            // The activity time is that of the last entry inside the range, so a group cut by the
            // upper limit shows the count and time of the part that was taken.
            rows.append(getActivity(addressBook, group.id, entries, entries.last().getTimestamp()));
        }
    }
    return rows;
}

QList<CActivityDetailCache::Row> CActivityDetailCache::get(const AddressBook *addressBook,
    const QSet<CDBLogType::LogType> &types, CacheFlag flag, bool withDetails)
{
    QList<Row> rows;
    const GroupCache &cache = getGroupCacheByFlag(flag);
    // A QSet has no defined order, so the order of the types in the result is open; within a type
    // the rows follow the group keys.
    for (const CDBLogType::LogType type : types) {
        // The unsigned comparison rejects negative types along with those that are too large,
        // before at() is reached.
        if (static_cast<unsigned int>(type) >= static_cast<unsigned int>(cache.size()))
            continue;
        for (const ActivityGroup &group : cache.at(type)) {
            const QList<CDBLog> entries = entriesOf(group.details.values());
            if (entries.isEmpty())
                continue;
            const QDateTime activityTime = entries.last().getTimestamp();
            const Row activity = getActivity(addressBook, group.id, entries, activityTime);
            rows.append(activity);
            if (!withDetails)
                continue;
            // Taken from the finished row, so activity and details show the same text and it is
            // composed once.
            const QString message = activity.value(CActivities::AR_Message).toString();
            for (const CDBLog &entry : entries)
                rows.append(getActivityDetail(addressBook, group, entry, activityTime, message));
        }
    }
    return rows;
}

QList<CActivityDetailCache::Row> CActivityDetailCache::getDetails(
    const AddressBook *addressBook, const CActivityID &id, CacheFlag flag)
{
    ActivityGroup group;
    if (!findGroup(id, flag, group))
        return QList<Row>();
    const QList<CDBLog> entries = entriesOf(group.details.values());
    QList<Row> rows;
    if (entries.isEmpty())
        return rows;
    const QDateTime activityTime = entries.last().getTimestamp();
    const CDBLog &earliest = entries.first();
    // Built from the earliest entry, the one that getActivity() uses too.
    const QString message = activityMessage(
        addressBook, getSpaceData(), earliest, group.details.size(), memberName(addressBook, earliest));
    for (const CDBLog &entry : entries)
        rows.append(getActivityDetail(addressBook, group, entry, activityTime, message));
    return rows;
}

// Looks the group up by type, day, address ID and user ID; the log ID plays no part, so the
// identifier of an entry finds its group. The group is handed out as a copy.
bool CActivityDetailCache::findGroup(const CActivityID &id, CacheFlag flag, ActivityGroup &group) const
{
    const GroupCache &cache = getGroupCacheByFlag(flag);
    const CDBLogType::LogType type = id.getType();
    const ActivityGroupKey groupKey(id.getJulianDay(), qMakePair(id.getAddressID(), id.getUserID()));
    if (static_cast<unsigned int>(type) >= static_cast<unsigned int>(cache.size())
        || !cache.at(type).contains(groupKey)) {
        kmPrintAssert("gc[id.getType()].contains(groupKey)", __FILE__, __LINE__, nullptr);
        return false;
    }
    group = cache.at(type).value(groupKey);
    return true;
}

CDBLog CActivityDetailCache::getLogEntry(const CActivityID &id, CacheFlag flag) const
{
    // A non-zero log ID is looked up in m_Logs directly, without regard to the flag. With log ID 0
    // the group is searched in the flag's cache, and its first detail, the one with the smallest
    // time of day, supplies the ID.
    unsigned int logID = id.getLogID();
    if (logID == 0) {
        ActivityGroup group;
        if (!findGroup(id, flag, group))
            return CDBLog();
        if (group.details.isEmpty()) {
            kmPrintAssert("group.details.size() > 0", __FILE__, __LINE__, nullptr);
            return CDBLog();
        }
        logID = group.details.cbegin().value();
    }
    const auto it = m_Logs.constFind(logID);
    if (logID == 0 || it == m_Logs.constEnd()) {
        kmPrintAssert("logID && m_Logs.contains(logID)", __FILE__, __LINE__, nullptr);
        return CDBLog();
    }
    return it->first;
}
