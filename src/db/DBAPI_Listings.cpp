/*
 * Builds the larger file listings, with optional filters, sorting and paging, and finds the time
 * at which files were first added. The statement grows clause by clause while the value list grows
 * beside it, so a new clause with a question mark must add its value at the same point. One Space
 * is bound as a value, whereas several are written into the text as an IN list. Listings called
 * without a Space are refused with an assertion and a query that was not executed.
 */
#include "db/DBAPI.h"

#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"
#include "misc/Clock.h"

namespace {

bool dbListingRefuse(const char *condition)
{
    // The line reported is the one in this helper, so the condition text is what tells the refused
    // checks apart.
    kmPrintAssert(condition, "src/db/CDBAPI", __LINE__, nullptr);
    return false;
}

// The clause an entry condition adds; the commented and published
// conditions join their table in the base statement instead.
QString dbListingConditionClause(CDBFile::FilterCondition condition)
{
    switch (condition) {
    case CDBFile::FC_InFS:
        return QStringLiteral(" AND F.CurrentVersionIDInFS != 0");
    case CDBFile::FC_NotInFS:
        return QStringLiteral(" AND F.CurrentVersionIDInFS = 0");
    case CDBFile::FC_Confirmed:
        return QStringLiteral(" AND F.VersionNo > 0");
    case CDBFile::FC_Unconfirmed:
        return QStringLiteral(" AND F.VersionNo = 0");
    default:
        return QString();
    }
}

} // namespace

CDBQuery CDBAPI::listFilesWithDetails(const QList<unsigned int> &spaceIDs, const QString &path,
    const QString &flags, bool recursive, bool orderByPath, bool orderByFileID, bool ascending,
    CDBFile::FilterCondition condition, const QString &name, CDBGlobal::Location location,
    Qt::CaseSensitivity cs, CDBGlobal::Limit limit, unsigned int afterFileID, bool allColumns)
{
    if (spaceIDs.isEmpty()) {
        dbListingRefuse("!spaceIDs.isEmpty()");
        return CDBQuery();
    }
    // Paging by file ID makes sense only for rows in ID order: otherwise the last ID of one page
    // would not separate the rows already seen from the rest.
    if (afterFileID != 0 && !orderByFileID) {
        dbListingRefuse("orderByFileID");
        return CDBQuery();
    }
    QString base;
    // A published version counts while it is not deleted and not expired. An ExpiryTime of 0.0
    // means no expiry: at time 6000, rows with 0.0 or 7000 match and one with 5000 does not.
    if (condition == CDBFile::FC_Commented)
        base = QStringLiteral("SELECT %1 FROM tbl_file F, tbl_comment C WHERE F.SpaceID %2 AND C.SpaceID = "
                              "F.SpaceID AND C.FileID = F.ID AND C.DeleterID = 0 AND %3");
    else if (condition == CDBFile::FC_Published)
        base = QStringLiteral("SELECT %1 FROM tbl_file F, tbl_publishedversion P WHERE F.SpaceID %2 AND "
                              "P.SpaceID = F.SpaceID AND P.FileID = F.ID AND ((P.DeleteTime = 0.0) AND "
                              "((P.ExpiryTime = 0.0) OR (P.ExpiryTime > ?))) AND %3");
    else
        base = QStringLiteral("SELECT %1 FROM tbl_file F WHERE F.SpaceID %2 AND %3");
    // With one Space the statement text is the same whichever Space is asked for, since the ID is
    // bound.
    const bool oneSpace = spaceIDs.size() == 1;
    QString statement = base.arg(allColumns ? QStringLiteral("F.*") : QStringLiteral("F.ID"),
        oneSpace ? QStringLiteral("= ?")
                 : QStringLiteral("IN (%1)").arg(CStringHelper::intContainerToString(spaceIDs, QStringLiteral(", "))),
        filePathClause(QStringLiteral("F.Path"), recursive));

    // The order here is that of the question marks: Space, current time, path, name, last file ID,
    // limit. The time goes before the path because the published base statement has its expiry
    // test ahead of %3.
    QVariantList values;
    if (oneSpace)
        values << QVariant(spaceIDs.first());
    if (condition == CDBFile::FC_Published)
        values << QVariant(double(CClock::instance()->currentMSecsSinceEpoch()));
    values << filePathValue(fileFolderText(path), recursive);
    if (!flags.isEmpty())
        statement += QStringLiteral(" AND F.Flags IN (%1)").arg(flags);
    if (!name.isEmpty()) {
        statement += fileNameFilterClause(QStringLiteral("F.Name"), cs);
        values << fileNameFilterValue(name, location, cs);
    }
    statement += dbListingConditionClause(condition);
    if (afterFileID != 0) {
        // The last ID itself is excluded: after 40, an ascending listing goes on at 41 or above
        // and a descending one at 39 or below.
        statement += ascending ? QStringLiteral(" AND F.ID > ?") : QStringLiteral(" AND F.ID < ?");
        values << QVariant(afterFileID);
    }
    const QString direction = ascending ? QStringLiteral("ASC") : QStringLiteral("DESC");
    // With a limit of 1 nothing is sorted, so the caller gets some matching row, not the first by
    // path or ID. If both orders are requested, the path wins. The direction applies to the path
    // alone; names within a folder ascend, ignoring the case of ASCII letters.
    if (limit != 1) {
        if (orderByPath)
            statement += QStringLiteral(" ORDER BY F.Path %1, F.Name COLLATE NOCASE ASC").arg(direction);
        else if (orderByFileID)
            statement += QStringLiteral(" ORDER BY F.ID %1").arg(direction);
    }
    // A limit of 0 means no limit.
    if (limit != 0) {
        statement += QStringLiteral(" LIMIT ?");
        values << QVariant(qint32(limit));
    }
    return runPrepared(statement, values);
}

CDBQuery CDBAPI::listDirsInFS(unsigned int spaceID, const QString &path, bool recursive, bool ascending)
{
    // Sorted by path and without paging. The name is empty, so the location and case arguments
    // after it have no effect.
    return listFilesWithDetails({spaceID}, path,
        CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleDirectoriesNotTrashed, true), recursive, true, false,
        ascending, CDBFile::FC_InFS, QString(), CDBGlobal::Exact, Qt::CaseSensitive, 0, 0, true);
}

CDBQuery CDBAPI::listFilesWithUnconfirmedVersionsOrDelayedUploads(const QList<unsigned int> &spaceIDs,
    const QString &path, const QString &flags, bool withDelayedUploads, bool recursive, bool ascending,
    const QString &name, CDBGlobal::Location location, Qt::CaseSensitivity cs, CDBGlobal::Limit limit)
{
    if (spaceIDs.isEmpty()) {
        dbListingRefuse("!spaceIDs.isEmpty()");
        return CDBQuery();
    }
    const bool oneSpace = spaceIDs.size() == 1;
    // The table prefix is left off so that the same text serves as F.SpaceID in the first half and
    // T.SpaceID in the second.
    const QString spaceCondition = oneSpace
        ? QStringLiteral("SpaceID = ? ")
        : QStringLiteral("SpaceID IN (%1) ").arg(CStringHelper::intContainerToString(spaceIDs, QStringLiteral(", ")));
    const QString pathClause = filePathClause(QStringLiteral("F.Path"), recursive);

    QString first = QStringLiteral("SELECT F.* FROM tbl_file F, tbl_version V WHERE F.%1 AND V.VersionNo = 0 AND "
                                   "F.ID = V.FileID AND %2")
                        .arg(spaceCondition, pathClause);
    QString second;
    // A delayed upload leads to its file in two steps: the GlobalID of the outgoing transfer
    // equals the ResourceID of a version, and that version names the file.
    if (withDelayedUploads)
        second = QStringLiteral("SELECT F.* FROM tbl_file F, tbl_version V, tbl_transferout T WHERE T.%1 AND "
                                "V.SpaceID = T.SpaceID AND T.Type = %2 AND T.Flags IN (%3) AND T.GlobalID = "
                                "V.ResourceID AND F.ID = V.FileID AND %4")
                     .arg(spaceCondition, QString::number(int(CTransferTypes::DB_TRANSFEROUT_BLOB)),
                         CDBTransferOutFlag().getFlagFilter(CDBTransferOutFlag::DelayedUploads, true), pathClause);

    // These values and the tail belong to either half of the statement. One Space with a name
    // filter makes three values, and the UNION needs them twice, six in all.
    QVariantList partValues;
    if (oneSpace)
        partValues << QVariant(spaceIDs.first());
    partValues << filePathValue(fileFolderText(path), recursive);
    QString tail;
    if (!flags.isEmpty())
        tail += QStringLiteral(" AND F.Flags IN (%1)").arg(flags);
    if (!name.isEmpty()) {
        tail += fileNameFilterClause(QStringLiteral("F.Name"), cs);
        partValues << fileNameFilterValue(name, location, cs);
    }
    QString statement = first + tail;
    QVariantList values = partValues;
    if (withDelayedUploads) {
        // UNION drops equal rows, so a file found by both halves is listed once.
        statement = QStringLiteral("%1 UNION %2").arg(statement, second + tail);
        values += partValues;
    }
    // The sort applies to the result of the whole UNION, so the columns are named without the F
    // prefix, which is known only inside the halves.
    if (limit != 1)
        statement += QStringLiteral(" ORDER BY Path %1, Name COLLATE NOCASE ASC ")
                         .arg(ascending ? QStringLiteral("ASC") : QStringLiteral("DESC"));
    if (limit > 0)
        statement += QStringLiteral(" LIMIT %1").arg(limit);
    return runPrepared(statement, values);
}

QMap<unsigned int, double> CDBAPI::getFileAddedTimes(QSet<unsigned int> fileIDs)
{
    QMap<unsigned int, double> times;
    // The earliest version counts: a file with versions added at 500 and 300 gets 300. A file
    // without versions has no entry in the map, and a failed query leaves the map empty.
    CDBQuery query = runPlain(QStringLiteral("SELECT FileID, MIN(AddedToSpaceTime) AS 'MinAddTime' FROM tbl_version "
                                             "WHERE FileID IN (%1) GROUP BY FileID")
                                  .arg(CStringHelper::intContainerToString(fileIDs, QStringLiteral(", "))));
    if (!query.isActive())
        return times;
    while (query.next())
        times.insert(query.value(0).toUInt(), query.value(1).toDouble());
    return times;
}
