/*
 * Queries the activity log: entries in tbl_log, their texts in tbl_logdetail and their typed
 * values in tbl_logmeta. Methods with optional filters collect conditions and values side by side
 * and pass them to logQueryRun, which binds by position, so both lists must grow in the same
 * order. Date is a Julian day and Time the milliseconds within that day. Paged reads continue
 * after the last row of the previous page, by ID or, in getLogAndDetailsOrderedByTimestamp, by
 * date, time and ID together.
 */
#include "db/DBAPI.h"

#include <QDate>

#include "db/DBLogFlags.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/QDateTimeConverter.h"

namespace {

// The four detail texts of an entry, joined in by their IDs.
const char *const logQueryDetailColumns
    = ", d1.DetailHash AS DetailHash1, d1.Detail as Detail1, d2.DetailHash AS DetailHash2, "
      "d2.Detail as Detail2, d3.DetailHash AS DetailHash3, d3.Detail as Detail3, "
      "d4.DetailHash AS DetailHash4, d4.Detail as Detail4";
// Outer joins keep an entry that uses fewer than four details; the columns of the unused ones are
// then NULL. The aliases d1 to d4 must agree with the column text above, and both texts can be
// appended directly to "l.*" and "tbl_log l".
const char *const logQueryDetailJoins
    = " LEFT OUTER JOIN tbl_logdetail d1 ON d1.ID = l.DetailID1 LEFT OUTER JOIN tbl_logdetail d2 "
      "ON d2.ID = l.DetailID2 LEFT OUTER JOIN tbl_logdetail d3 ON d3.ID = l.DetailID3 LEFT OUTER "
      "JOIN tbl_logdetail d4 ON d4.ID = l.DetailID4 ";

// The places of the hash lookup's fixed statement.
const int kLogQueryDetailSlots = 4;

QString logQueryIDs(const QSet<unsigned int> &ids)
{
    return CStringHelper::intContainerToString(ids, QStringLiteral(", "));
}

QString logQueryTypes(const QSet<CDBLogType::LogType> &types)
{
    return CStringHelper::intContainerToString(types, QStringLiteral(", "));
}

// Entries that are neither local nor remote: what a snapshot carries.
QString logQueryNonLocalNonRemoteFlags()
{
    return CDBLogFlags().getFlagFilter(
        CDBLogFlags::LF_None, CDBLogFlags::LF_Local | CDBLogFlags::LF_Remote, true);
}

// Prepares and binds when there is something to bind; otherwise runs plain.
CDBQuery logQueryRun(const QString &statement, const QVariantList &values)
{
    if (values.isEmpty()) {
        CDBQuery query = CDBQuery::mkQuery(statement);
        query.execute();
        return query;
    }
    // Values are bound by their index, so the list must follow the question marks in the text. The
    // query is returned even if it failed; a caller that needs to know checks isActive.
    CDBQuery query = CDBQuery::mkPrepared(statement);
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    query.execute();
    return query;
}

} // namespace

CDBQuery CDBAPI::getLogByIDOrParentID(unsigned int logID)
{
    // Returns the entry together with its direct children; grandchildren are not followed.
    return runPrepared(QStringLiteral("SELECT * FROM tbl_log WHERE ID = ? OR ParentLogID = ?"),
        {QVariant(logID), QVariant(logID)});
}

CDBQuery CDBAPI::getLogDetailByID(unsigned int detailID)
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_logdetail WHERE ID = ?"), {QVariant(detailID)});
}

CDBQuery CDBAPI::getLogMetaByID(unsigned int metaID)
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_logmeta WHERE ID = ?"), {QVariant(metaID)});
}

CDBQuery CDBAPI::getLogDetailsByHashes(unsigned int spaceID, const QSet<unsigned int> &hashes)
{
    if (hashes.isEmpty()) {
        kmPrintAssert("!hashes.isEmpty()", __FILE__, __LINE__, nullptr);
        return CDBQuery();
    }
    // A log entry has at most four details: their hashes fill one statement
    // text of four places (the first repeated), so that every entry reuses
    // one prepared statement instead of leaving a statement of its own, and
    // its rows, in the connection's cache.
    if (hashes.size() <= kLogQueryDetailSlots) {
        QVariantList values {QVariant(spaceID)};
        for (unsigned int hash : hashes)
            values << QVariant(hash);
        // The list is full at five values, the Space and four hashes. Hashes 7 and 9 give Space,
        // 7, 9, 7, 7, and a repeated value in an IN list changes nothing. Position 1 is the first
        // hash, which exists because an empty set was refused above.
        while (values.size() < kLogQueryDetailSlots + 1)
            values << values.at(1);
        return runPrepared(
            QStringLiteral("SELECT * FROM tbl_logdetail WHERE SpaceID = ? AND DetailHash IN (?, ?, ?, ?)"), values);
    }
    // With five or more hashes the list is written into the text, which then differs from call to
    // call.
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_logdetail WHERE SpaceID = ? AND DetailHash IN (%1)")
            .arg(logQueryIDs(hashes)),
        {QVariant(spaceID)});
}

CDBQuery CDBAPI::getLogDetailsByIDs(const QList<unsigned int> &ids)
{
    return getRowsByIDsAsc(QStringLiteral("tbl_logdetail"), QStringLiteral("ID"), ids, QString(), 0, 0);
}

CDBQuery CDBAPI::getLogMetasByLogIDs(const QList<unsigned int> &logIDs)
{
    return getRowsByIDsAsc(
        QStringLiteral("tbl_logmeta"), QStringLiteral("LogID"), logIDs, QString(), 0, 0);
}

CDBQuery CDBAPI::getLogByIDs(const QList<unsigned int> &logIDs, bool withDetails)
{
    return getLogOrLogDetailsByIDs(logIDs, true, withDetails);
}

CDBQuery CDBAPI::getLogDetailsByLogIDs(const QList<unsigned int> &logIDs)
{
    return getLogOrLogDetailsByIDs(logIDs, false, true);
}

CDBQuery CDBAPI::getLogOrLogDetailsByIDs(
    const QList<unsigned int> &logIDs, bool withLogColumns, bool withDetails)
{
    // The callers choose the columns: getLogByIDs wants the whole entry with or without its
    // details, getLogDetailsByLogIDs just the entry's ID beside the details, so that they can be
    // matched up again.
    QString columns = withLogColumns ? QStringLiteral("l.*") : QStringLiteral("l.ID");
    QString tables = QStringLiteral("tbl_log l");
    if (withDetails) {
        columns += QLatin1String(logQueryDetailColumns);
        tables += QLatin1String(logQueryDetailJoins);
    }
    QString statement = QStringLiteral("SELECT %1 FROM %2 WHERE l.ID %3")
                            .arg(columns, tables, idClause(logIDs));
    // For a single ID the clause holds a place to bind; several IDs are part of the text, which
    // can then run plain. The sort is needed only for more than one ID.
    if (logIDs.size() == 1)
        return runPrepared(statement, {QVariant(logIDs.first())});
    if (!logIDs.isEmpty())
        statement += QStringLiteral("ORDER BY l.ID ASC");
    return runPlain(statement);
}

CDBQuery CDBAPI::getNonLocalNonRemoteLogBySpaceIDs(
    const QList<unsigned int> &spaceIDs, CDBGlobal::Limit limit, unsigned int startID)
{
    return getRowsByIDsAsc(QStringLiteral("tbl_log"), QStringLiteral("SpaceID"), spaceIDs,
        QStringLiteral("Flags IN (%1)").arg(logQueryNonLocalNonRemoteFlags()), limit, startID);
}

CDBQuery CDBAPI::getLogDetailsBySpaceIDs(
    const QList<unsigned int> &spaceIDs, CDBGlobal::Limit limit, unsigned int startID)
{
    return getRowsByIDsAsc(
        QStringLiteral("tbl_logdetail"), QStringLiteral("SpaceID"), spaceIDs, QString(), limit, startID);
}

CDBQuery CDBAPI::getNonLocalNonRemoteLogMetaBySpaceIDs(
    const QList<unsigned int> &spaceIDs, CDBGlobal::Limit limit, unsigned int startID)
{
    // Space and flags are tested on the entry that the metadata belongs to. Because WHERE tests
    // columns of l, a metadata row without an entry drops out despite the LEFT JOIN.
    QString statement = QStringLiteral("SELECT lm.* FROM tbl_logmeta lm LEFT JOIN tbl_log l ON "
                                       "l.ID = lm.LogID WHERE l.SpaceID %1 AND l.Flags IN (%2)")
                            .arg(idClause(spaceIDs), logQueryNonLocalNonRemoteFlags());
    // As in getLogOrLogDetailsByIDs, just a single ID has a place in the clause. With several
    // Spaces, no start and no limit the list stays empty, and logQueryRun executes the text
    // unprepared.
    QVariantList values;
    if (spaceIDs.size() == 1)
        values << QVariant(spaceIDs.first());
    // Paging runs over the metadata ID, not the entry's: a start of 100 continues with the first
    // row above 100.
    if (startID != 0) {
        statement += QStringLiteral(" AND lm.ID > ?");
        values << QVariant(startID);
    }
    if (limit != 1)
        statement += QStringLiteral(" ORDER BY lm.ID ASC");
    if (limit > 0) {
        statement += QStringLiteral(" LIMIT ?");
        values << QVariant(int(limit));
    }
    return logQueryRun(statement, values);
}

QSet<unsigned long long> CDBAPI::getAllRemoteLogIDs(unsigned int spaceID, bool *ok)
{
    // The caller may pass no ok; pointing it at a local lets the code below write the result
    // without further tests. A caller that does pass it can tell a failure from a Space without
    // remote entries, since both return an empty set.
    bool localOk = false;
    if (!ok)
        ok = &localOk;
    // The first argument names the flag that must be set, the second the one that must not: remote
    // entries that are not local as well.
    const QString flags
        = CDBLogFlags().getFlagFilter(CDBLogFlags::LF_Remote, CDBLogFlags::LF_Local, true);
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("SELECT RemoteID FROM tbl_log WHERE SpaceID = ? AND Flags IN (%1)").arg(flags));
    query.bindValue(0, QVariant(spaceID));
    *ok = query.execute();
    QSet<unsigned long long> ids;
    if (!*ok) {
        kmPrintAssert("(*ok)", __FILE__, __LINE__, nullptr);
        return ids;
    }
    // The row count is just a size hint, and qMax keeps it positive.
    ids.reserve(qMax(1, query.getRows()));
    while (query.next())
        ids.insert(query.valueAsULongLong(0, nullptr, true));
    return ids;
}

bool CDBAPI::hasLaterUnsynchronizedMove(unsigned int spaceID, unsigned int fileID, unsigned int logID, bool *ok)
{
    // Entries after `logID` are the newest few: the ID range leads the search
    // ("+SpaceID" keeps the planner off the Space's whole index).
    const QSet<CDBLogType::LogType> moves {CDBLogType::LT_FileRenamed, CDBLogType::LT_FileMoved,
        CDBLogType::LT_FileTrashed, CDBLogType::LT_FileUntrashed};
    // An entry counts if it is neither synchronized nor local, records one of the four moves and
    // has a metadata row naming this file. Trashing and untrashing are among the moves. The ID
    // test is strict, so the entry logID itself is not found.
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("SELECT l.ID FROM tbl_log l JOIN tbl_logmeta m ON m.LogID = l.ID WHERE l.ID > ? AND "
                       "+l.SpaceID = ? AND (l.Flags & %1) = 0 AND l.Type IN (%2) AND m.Type = ? AND m.Value = ? "
                       "LIMIT 1")
            .arg(int(CDBLogFlags::LF_Synchronized | CDBLogFlags::LF_Local))
            .arg(logQueryTypes(moves)));
    // The positions follow the question marks, which start with the entry ID and not with the
    // Space.
    query.bindValue(0, QVariant(logID));
    query.bindValue(1, QVariant(spaceID));
    query.bindValue(2, QVariant(int(CDBLogMetaType::LMT_FileID)));
    query.bindValue(3, QVariant(fileID));
    *ok = query.execute();
    // False can also mean that the query failed, so the caller has to look at ok, which must point
    // to a bool because it is written without a test.
    return *ok && query.next();
}

CDBQuery CDBAPI::getLog(long long fromDate, long long toDate, const QSet<unsigned int> &spaceIDs,
    const QSet<CDBLogType::LogType> &excludedTypes, bool ascending, CDBGlobal::Limit limit,
    unsigned int startID)
{
    QString statement = QStringLiteral("SELECT l.* FROM tbl_log l");
    QStringList conditions;
    QVariantList values;
    // The date filter needs both ends; if either is 0 it is left out entirely. BETWEEN includes
    // the first and the last day.
    if (fromDate && toDate) {
        conditions << QStringLiteral(" l.Date BETWEEN ? AND ?");
        values << QVariant(qlonglong(fromDate)) << QVariant(qlonglong(toDate));
    }
    // An empty set of Spaces means no restriction, so entries of every Space are returned.
    if (!spaceIDs.isEmpty())
        conditions << QStringLiteral(" l.SpaceID IN (%1)").arg(logQueryIDs(spaceIDs));
    if (!excludedTypes.isEmpty())
        conditions << QStringLiteral("l.Type NOT IN (%1)").arg(logQueryTypes(excludedTypes));
    // The start is excluded and lies on the side the listing comes from: after 50, ascending
    // continues above 50 and descending below it.
    if (startID != 0) {
        conditions << QStringLiteral(" l.ID %1 ?").arg(ascending ? QStringLiteral(">") : QStringLiteral("<"));
        values << QVariant(startID);
    }
    if (!conditions.isEmpty())
        statement += QStringLiteral(" WHERE %1").arg(conditions.join(QStringLiteral(" AND ")));
    // One row in no defined order: the sort would only cost time.
    if (limit != 1)
        statement += QStringLiteral(" ORDER BY l.ID %1").arg(ascending ? QStringLiteral("ASC") : QStringLiteral("DESC"));
    // A limit of 0 returns all matching rows.
    if (limit > 0) {
        statement += QStringLiteral(" LIMIT ?");
        values << QVariant(int(limit));
    }
    return logQueryRun(statement, values);
}

CDBQuery CDBAPI::getLogForNotifications(long long fromDate, long long toDate,
    const QSet<unsigned int> &spaceIDs, const QSet<CDBLogType::LogType> &includedTypes,
    const QSet<CDBLogType::LogType> &excludedTypes, bool ascending, CDBGlobal::Limit limit,
    unsigned int startID)
{
    QString statement = QStringLiteral("SELECT l.* FROM tbl_log l");
    QStringList conditions;
    QVariantList values;
    if (!spaceIDs.isEmpty())
        conditions << QStringLiteral("SpaceID IN (%1)").arg(logQueryIDs(spaceIDs));
    // Left out: entries whose three channels are all done.
    conditions << QStringLiteral("NOT l.Flags IN (%1)")
                      .arg(CDBLogFlags().getFlagFilter(CDBLogFlags::LF_NotificationShown
                                                           | CDBLogFlags::LF_ImmediateNotificationEmailSent
                                                           | CDBLogFlags::LF_DailyNotificationEmailSent,
                          CDBLogFlags::LF_None, false));
    // Exclusion wins over inclusion: a type in both sets is subtracted, so included 1, 2 and
    // excluded 2 leave 1. The excluded set needs a condition of its own only when no types are
    // included, since an inclusion list already rules out the rest.
    if (!includedTypes.isEmpty())
        conditions << QStringLiteral("l.Type IN (%1)").arg(logQueryTypes(includedTypes - excludedTypes));
    else if (!excludedTypes.isEmpty())
        conditions << QStringLiteral("l.Type NOT IN (%1)").arg(logQueryTypes(excludedTypes));
    if (fromDate && toDate) {
        conditions << QStringLiteral("l.Date BETWEEN ? AND ?");
        values << QVariant(qlonglong(fromDate)) << QVariant(qlonglong(toDate));
    }
    if (startID != 0) {
        conditions << QStringLiteral("l.ID %1 ?").arg(ascending ? QStringLiteral(">") : QStringLiteral("<"));
        values << QVariant(startID);
    }
    // The notification condition above is added in every case, so WHERE always has something to
    // follow it.
    statement += QStringLiteral(" WHERE %1").arg(conditions.join(QStringLiteral(" AND ")));
    if (limit != 1)
        statement += QStringLiteral(" ORDER BY l.ID %1").arg(ascending ? QStringLiteral("ASC") : QStringLiteral("DESC"));
    if (limit > 0) {
        statement += QStringLiteral(" LIMIT ?");
        values << QVariant(int(limit));
    }
    return logQueryRun(statement, values);
}

CDBQuery CDBAPI::getLogAndDetailsOrderedByTimestamp(long long fromDate, long long toDate,
    unsigned int spaceID, CDBGlobal::Limit limit, long long afterDate, unsigned int afterTime,
    unsigned int afterID)
{
    // Unlike in getLog, both dates are required here.
    if (!(fromDate && toDate)) {
        kmPrintAssert("(fromDate && toDate)", __FILE__, __LINE__, nullptr);
        return CDBQuery();
    }
    QString statement = QStringLiteral("SELECT %1 FROM %2")
                            .arg(QStringLiteral("l.*") + QLatin1String(logQueryDetailColumns),
                                QStringLiteral("tbl_log l") + QLatin1String(logQueryDetailJoins));
    // The last condition picks the rows after a given position, compared by date, then time, then
    // ID. After date 100, time 500, ID 7, the entry (100, 500, 8) follows and so does (101, 0, 1),
    // but (100, 499, 9) does not. The ID settles ties between entries of the same millisecond,
    // which would otherwise be skipped or repeated at a page border.
    const QStringList conditions {QStringLiteral("(l.Date BETWEEN ? AND ?)"),
        QStringLiteral("(l.SpaceID = ?)"),
        QStringLiteral("(l.Date > ? OR (l.Date = ? AND l.Time > ?) OR (l.Date = ? AND l.Time = ? "
                       "AND l.ID > ?))")};
    statement += QStringLiteral(" WHERE %1").arg(conditions.join(QStringLiteral(" AND ")));
    // The sort uses the same three columns as the position test and is kept even for a limit of 1,
    // because the caller takes the next position from the last row.
    statement += QStringLiteral(" ORDER BY l.Date ASC, l.Time ASC, l.ID ASC");
    // Nine values for nine places: afterDate is needed three times and afterTime twice, in the
    // order in which the position test names them. The limit, if any, is the tenth.
    QVariantList values {QVariant(qlonglong(fromDate)), QVariant(qlonglong(toDate)),
        QVariant(spaceID), QVariant(qlonglong(afterDate)), QVariant(qlonglong(afterDate)),
        QVariant(afterTime), QVariant(qlonglong(afterDate)), QVariant(afterTime), QVariant(afterID)};
    if (limit > 0) {
        statement += QStringLiteral(" LIMIT ?");
        values << QVariant(int(limit));
    }
    return runPrepared(statement, values);
}

QMap<QPair<unsigned int, CDBLogType::LogType>, QPair<unsigned int, QDateTime>>
CDBAPI::getLogCountsSinceLastViewTime(
    const QSet<unsigned int> &spaceIDs, const QSet<CDBLogType::LogType> &excludedTypes)
{
    QMap<QPair<unsigned int, CDBLogType::LogType>, QPair<unsigned int, QDateTime>> counts;
    // Julian day 2440588 is 1 January 1970, so the expression turns date and time into
    // milliseconds since then: day 2440589 at 1000 ms gives 86401000.
    QString statement = QStringLiteral(
        "SELECT COUNT(*) AS Num, l.SpaceID, l.Type, MAX(((l.Date - 2440588) * 86400000 + l.Time)) "
        "AS RecentTimeStamp FROM tbl_log l");
    QStringList conditions;
    QVariantList values;
    if (!spaceIDs.isEmpty()) {
        // With Spaces given, each one is measured against its own LastViewTime, hence the join.
        // For a LastViewTime of 86400000, which falls on day 2440589, the date test already admits
        // day 2440588.
        statement += QStringLiteral(", tbl_space s");
        conditions << QStringLiteral("s.ID = l.SpaceID AND s.ID IN (%1)").arg(logQueryIDs(spaceIDs));
        // The date test is a coarse pre-filter with a day of margin; the
        // millisecond test is exact.
        conditions << QStringLiteral(
            "(l.Date >= ((s.LastViewTime / 86400000) + 2440587)) AND (((l.Date - 2440588) * "
            "86400000 + l.Time) >= s.LastViewTime)");
    } else {
        // Without Spaces, one view time from the settings applies to entries of all Spaces. It is
        // read as UTC because the day number taken from it is compared with l.Date, which the
        // millisecond formula also treats as a UTC day.
        const QDateTime lastView = QDateTime::fromMSecsSinceEpoch(
            sSettings()->getSettingAsInt(CSetting::LAST_ACTIVITY_VIEW_TIME), Qt::UTC);
        conditions << QStringLiteral(
            "(l.Date >= ?) AND (((l.Date - 2440588) * 86400000 + l.Time) >= ?)");
        values << QVariant(qlonglong(lastView.date().toJulianDay()))
               << QVariant(CQDateTimeConverter::convertQDateTimeToDouble(lastView));
    }
    if (!excludedTypes.isEmpty())
        conditions << QStringLiteral("l.Type NOT IN (%1)").arg(logQueryTypes(excludedTypes));
    // Both branches above add a condition, so WHERE is never left empty. Grouping by Space and
    // type gives one row per pair, so no map entry overwrites another below.
    statement += QStringLiteral(" WHERE %1 GROUP BY l.SpaceID, l.Type")
                     .arg(conditions.join(QStringLiteral(" AND ")));
    CDBQuery query = logQueryRun(statement, values);
    const bool ok = query.isActive();
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return counts;
    }
    // A pair without entries since the last view has no row and so is missing from the map rather
    // than present with 0.
    while (query.next()) {
        // The timestamp is read as a double, which holds whole milliseconds exactly up to 2 to the
        // power of 53, far beyond present dates.
        const qint64 newest = qint64(query.valueAsDouble(QStringLiteral("RecentTimeStamp"), nullptr, true));
        const unsigned int number = query.valueAsUInt(QStringLiteral("Num"), nullptr, true);
        const auto type = CDBLogType::LogType(query.valueAsUInt(QStringLiteral("Type"), nullptr, true));
        const unsigned int spaceID = query.valueAsUInt(QStringLiteral("SpaceID"), nullptr, true);
        counts.insert(qMakePair(spaceID, type),
            qMakePair(number, QDateTime::fromMSecsSinceEpoch(newest, Qt::UTC)));
    }
    return counts;
}
