/*
 * Builds and runs one query that returns a page of log entries and marks in the column Search
 * those that match a search. The page and the match query are put together separately from shared
 * date, start and Space conditions, then joined by entry ID. Sets of IDs and types are written
 * into the SQL as number lists, while dates, single filter values, the pattern and the limits are
 * bound. The value list therefore grows in step with the text, and moving a part of the statement
 * means moving its values too.
 */
#include "db/DBAPI.h"

#include "fs/StringHelper.h"
#include "kernel/Global.h"

namespace {

QString logSearchList(const QSet<unsigned int> &values)
{
    return CStringHelper::intContainerToString(values, QStringLiteral(", "));
}

QString logSearchList(const QSet<CDBLogType::LogType> &values)
{
    return CStringHelper::intContainerToString(values, QStringLiteral(", "));
}

} // namespace

// The statement, with %1 the page and %2 the IDs of the matching entries:
//
//   SELECT r.*, (CASE WHEN s.ID NOT NULL THEN 1 ELSE 0 END) AS Search
//     FROM (<page>) AS r LEFT OUTER JOIN (<match>) AS s ON s.ID = r.ID
//
//   <match> = <text search> [UNION <filter>]  |  <filter>
//
// The text search matches the pattern once against tbl_logdetail and then
// entries by the detail IDs of their searchable slots (per type). Both match
// statements carry the page's Spaces, so that their LIMIT keeps the first
// matches the page can hold rather than those of other Spaces.
CDBQuery CDBAPI::getLogAndSearch(long long fromDate, long long toDate,
    const QSet<unsigned int> &spaceIDs, const QPair<unsigned int, bool> &addressIDFilter,
    const QPair<unsigned int, bool> &userIDFilter,
    const QPair<CDBLogMetaType::LogMetaType, unsigned long long> &logMetaFilter,
    const QString &pattern, CDBGlobal::Location location, Qt::CaseSensitivity cs,
    const QSet<unsigned int> &searchSpaceIDs, const QSet<unsigned int> &searchUserIDs,
    const QSet<unsigned int> &searchAddressIDs, const QSet<CDBLogType::LogType> &filterTypes,
    const QSet<CDBLogType::LogType> &excludedTypes,
    const QVarLengthArray<QSet<CDBLogType::LogType>, 4> &searchableTypes, bool ascending,
    CDBGlobal::Limit limit, unsigned int startID)
{
    // At least one search criterion is needed, as there would be no match query to join otherwise.
    // Space limits, dates and excluded types don't count, because they only narrow the page.
    if (!(!pattern.isEmpty() || !searchSpaceIDs.isEmpty() || !searchUserIDs.isEmpty()
            || !searchAddressIDs.isEmpty() || addressIDFilter.first || userIDFilter.first
            || logMetaFilter.first || !filterTypes.isEmpty())) {
        kmPrintAssert("!pattern.isEmpty() || !searchSpaceIDs.isEmpty() || !searchUserIDs.isEmpty() "
                      "|| !searchAddressIDs.isEmpty() || addressIDFilter.first || "
                      "userIDFilter.first || logMetaFilter.first || !filterTypes.isEmpty()",
            __FILE__, __LINE__, nullptr);
        return CDBQuery();
    }

    // 1, 2: conditions and order shared by the page and the match.
    QStringList common;
    // Holds the values for the placeholders in common, in the same order. Both are used again in
    // each part of the statement, so a condition added to one needs its value added to the other.
    QVariantList commonValues;
    // The range applies only when both ends are set; a 0 at either end drops it. BETWEEN includes
    // both ends.
    if (fromDate && toDate) {
        common << QStringLiteral("l.Date BETWEEN ? AND ?");
        commonValues << QVariant(qlonglong(fromDate)) << QVariant(qlonglong(toDate));
    }
    // Paging continues strictly after startID in the direction of the order: with startID 100,
    // ascending starts above 100 and descending below it. 0 starts from the end that comes first.
    if (startID != 0) {
        common << QStringLiteral("l.ID %1 ?").arg(ascending ? QStringLiteral(">") : QStringLiteral("<"));
        commonValues << QVariant(startID);
    }
    const QString order = QStringLiteral(" ORDER BY l.ID %1")
                              .arg(ascending ? QStringLiteral("ASC") : QStringLiteral("DESC"));
    const QString spaceCondition = spaceIDs.isEmpty()
        ? QString()
        : QStringLiteral("l.SpaceID IN (%1)").arg(logSearchList(spaceIDs));

    // 3: the page.
    QStringList pageConditions;
    if (!spaceCondition.isEmpty())
        pageConditions << spaceCondition;
    pageConditions << common;
    if (!excludedTypes.isEmpty())
        pageConditions << QStringLiteral("l.Type NOT IN (%1)").arg(logSearchList(excludedTypes));
    QString page = QStringLiteral("SELECT l.* FROM tbl_log l WHERE %1")
                       .arg(pageConditions.join(QStringLiteral(" AND ")))
        + order;
    // The page comes first in the final text, so its values open the list, followed by its limit.
    // With dates and a limit of 50 the list is now from, to, 50.
    QVariantList values = commonValues;
    // A limit below 1 means no LIMIT clause, and so no value for it either.
    if (limit >= 1) {
        page += QStringLiteral(" LIMIT ?");
        values << QVariant(int(limit));
    }

    // 4: one column per slot: the slot's detail ID where the type makes it searchable.
    QStringList slotAliases;
    QStringList slotColumns;
    QStringList slotZeros;
    for (int n = 1; n <= searchableTypes.size(); ++n) {
        slotAliases << QStringLiteral("detail%1").arg(n);
        // The first arg fills %1 with the types, the second fills both %2 with the slot number.
        // For slot 1 and types 3 and 5 the result is (CASE WHEN l.Type IN (3, 5) THEN l.DetailID1
        // ELSE 0 END) AS detail1. Entries of other types give 0, so their detail in that slot is
        // not searched.
        slotColumns << QStringLiteral("(CASE WHEN l.Type IN (%1) THEN l.DetailID%2 ELSE 0 END) AS detail%2")
                           .arg(logSearchList(searchableTypes.at(n - 1)))
                           .arg(n);
        // The filter has no slot columns of its own, and both sides of a UNION need the same
        // number of columns. One zero per slot fills the gap.
        slotZeros << QStringLiteral("0");
    }

    // 5 to 7: the entry conditions of both match statements.
    QString typeCondition;
    // Exclusion wins over the filter: filtering by types 3 and 5 while 5 is excluded searches type
    // 3 alone.
    if (!filterTypes.isEmpty())
        typeCondition = QStringLiteral("l.Type IN (%1)").arg(logSearchList(filterTypes - excludedTypes));
    else if (!excludedTypes.isEmpty())
        typeCondition = QStringLiteral("l.Type NOT IN (%1)").arg(logSearchList(excludedTypes));
    QStringList entryConditions;
    QVariantList entryValues;
    if (!typeCondition.isEmpty())
        entryConditions << typeCondition;
    // An ID of 0 turns the filter off. The second member picks between entries with this address
    // and entries with any other; the member filter below works the same way.
    if (addressIDFilter.first) {
        entryConditions << QStringLiteral("l.AddressID %1 ?")
                               .arg(addressIDFilter.second ? QStringLiteral("=") : QStringLiteral("!="));
        entryValues << QVariant(addressIDFilter.first);
    }
    if (userIDFilter.first) {
        entryConditions << QStringLiteral("l.UserID %1 ?")
                               .arg(userIDFilter.second ? QStringLiteral("=") : QStringLiteral("!="));
        entryValues << QVariant(userIDFilter.first);
    }
    // Adds two values at once, type before value. The condition uses the alias m, which exists
    // only because from is switched to tbl_logmeta under the same test.
    if (logMetaFilter.first) {
        entryConditions << QStringLiteral("m.Type = ? AND m.Value = ?");
        entryValues << QVariant(uint(logMetaFilter.first)) << QVariant(qulonglong(logMetaFilter.second));
    }
    const QString from = logMetaFilter.first
        ? QStringLiteral("tbl_logmeta m LEFT JOIN tbl_log l ON m.LogID = l.ID")
        : QStringLiteral("tbl_log l");

    // 8: the text search.
    QString textSearch;
    if (!pattern.isEmpty()) {
        // Refers to the aliases made by slotColumns, so with two slots the condition reads d.ID IN
        // (detail1,detail2): the entry matches when one of its searchable slots holds a detail
        // found by the pattern.
        QStringList conditions {QStringLiteral("d.ID IN (%1)").arg(slotAliases.join(QLatin1Char(',')))};
        if (!spaceCondition.isEmpty())
            conditions << spaceCondition;
        conditions << common << entryConditions;
        // The arg overload with several texts replaces all markers in one pass, so a percent sign
        // inside an inserted part is not taken for a marker.
        textSearch = QStringLiteral("SELECT DISTINCT l.ID, %1 FROM %2, (SELECT ID FROM tbl_logdetail "
                                    "WHERE %3) AS d WHERE %4")
                         .arg(slotColumns.join(QLatin1Char(',')), from,
                             CDBGlobal::makeBindedLike(QStringLiteral("Detail"), false, cs),
                             conditions.join(QStringLiteral(" AND ")));
        // The pattern is bound ahead of the conditions because its placeholder is in the inner
        // SELECT, which stands before the outer WHERE.
        values << QVariant(CDBGlobal::escapeLikePattern(pattern, location, true, cs));
        values << commonValues << entryValues;
    }

    // 9: the filter by Spaces, members, addresses, meta value or types.
    const bool bySearchIDs
        = !searchSpaceIDs.isEmpty() || !searchUserIDs.isEmpty() || !searchAddressIDs.isEmpty();
    // With a pattern, the entry conditions already narrow the text search. Adding them as a filter
    // of their own would bring in entries that don't contain the pattern.
    const bool byEntry = pattern.isEmpty()
        && (addressIDFilter.first || userIDFilter.first || logMetaFilter.first || !filterTypes.isEmpty());
    QString filter;
    if (bySearchIDs || byEntry) {
        QStringList conditions;
        if (!spaceCondition.isEmpty())
            conditions << spaceCondition;
        conditions << common;
        // Search IDs widen each other: an entry needs to fit just one of the Space, member or
        // address sets. The brackets added below keep the OR apart from the surrounding AND
        // conditions.
        QStringList group;
        if (!searchSpaceIDs.isEmpty())
            group << QStringLiteral("l.SpaceID IN (%1)").arg(logSearchList(searchSpaceIDs));
        if (!searchUserIDs.isEmpty())
            group << QStringLiteral("l.UserID IN (%1)").arg(logSearchList(searchUserIDs));
        if (!searchAddressIDs.isEmpty())
            group << QStringLiteral("l.AddressID IN (%1)").arg(logSearchList(searchAddressIDs));
        // No search IDs: no group at all ("()" is no SQL).
        if (!group.isEmpty())
            conditions << QStringLiteral("(%1)").arg(group.join(QStringLiteral(" OR ")));
        conditions << entryConditions;
        // The zero columns are added only beside a text search. With two slots the select list is
        // l.ID ,0,0, and without a pattern it is l.ID alone.
        filter = QStringLiteral("SELECT l.ID %1 FROM %2 WHERE %3")
                     .arg(pattern.isEmpty() ? QString() : QLatin1Char(',') + slotZeros.join(QLatin1Char(',')),
                         from, conditions.join(QStringLiteral(" AND ")));
        // The filter repeats the shared and entry conditions, so their values are needed a second
        // time when a text search came before it.
        values << commonValues << entryValues;
    }

    // 10: the match query.
    QString match;
    if (!textSearch.isEmpty() && !filter.isEmpty())
        match = QStringLiteral("%1 UNION %2").arg(textSearch, filter);
    else
        match = textSearch.isEmpty() ? filter : textSearch;
    if (match.isEmpty()) {
        kmPrintAssert("!stmt.isEmpty()", __FILE__, __LINE__, nullptr);
        return CDBQuery();
    }
    match += order;
    // The match's limit is the last placeholder. With dates, a limit of 50, a pattern and search
    // Spaces, the list holds nine values: from, to, 50, pattern, from, to, from, to, 50.
    if (limit >= 1) {
        match += QStringLiteral(" LIMIT ?");
        values << QVariant(int(limit));
    }

    const QString statement = QStringLiteral("SELECT r.*, (CASE WHEN s.ID NOT NULL THEN 1 ELSE 0 END) "
                                             "AS Search FROM (%1) AS r LEFT OUTER JOIN (%2) AS s ON "
                                             "s.ID = r.ID")
                                  .arg(page, match);
    // 11, 12: prepared exactly when something is bound.
    if (values.isEmpty())
        return runPlain(statement);
    // Reached as soon as a date range, start ID, limit, pattern or single-value filter is used;
    // searches by ID or type sets alone bind nothing.
    return runPrepared(statement, values);
}
