/*
 * Builds the SQL for tbl_version, runs it and mostly hands the open CDBQuery back to the caller.
 * Longer statements are assembled from fragments that rely on the aliases v for tbl_version and f
 * for tbl_file. Single values are bound to placeholders in the order the placeholders appear,
 * while flag filters and ID lists are spliced into the text, so a flags argument must already be
 * valid SQL for the inside of IN (...). The paged listings resume after the last ID seen instead
 * of using an offset.
 */
#include "db/DBAPI.h"

#include <QDateTime>
#include <QStringList>

#include "db/DBQuery.h"
#include "fs/StringHelper.h"
#include "misc/Clock.h"
#include "misc/QDateTimeConverter.h"

namespace {

// The extra FROM table of the per-file and per-Space listings.
QString dbApiVersionConditionTable(CDBVersion::FilterCondition condition)
{
    // CurrentVersionID is a column of tbl_file, so just these two conditions need the second
    // table. Adding it for the others would pair each version with every file row, as their
    // clauses contain no join.
    return (condition == CDBVersion::FC_Current || condition == CDBVersion::FC_NotCurrent)
        ? QStringLiteral(", tbl_file f")
        : QString();
}

// The condition's clause where the listing joins the file itself.
QString dbApiVersionListingCondition(CDBVersion::FilterCondition condition)
{
    // The cases that name f must match those in dbApiVersionConditionTable(), or the statement
    // refers to a table it does not list. An unlisted condition adds no clause and so filters
    // nothing.
    switch (condition) {
    case CDBVersion::FC_Current:
        return QStringLiteral(" AND f.ID = v.FileID AND v.ID = f.CurrentVersionID");
    case CDBVersion::FC_NotCurrent:
        return QStringLiteral(" AND f.ID = v.FileID AND v.ID != f.CurrentVersionID");
    case CDBVersion::FC_Numbered:
        return QStringLiteral(" AND v.VersionNo > 0");
    case CDBVersion::FC_Unnumbered:
        return QStringLiteral(" AND v.VersionNo = 0");
    default:
        return QString();
    }
}

} // namespace

// The condition's clause where the statement already joins tbl_file f.
QString CDBAPI::versionSpaceCondition(CDBVersion::FilterCondition condition)
{
    // Leaves out the join on f.ID, which the calling statement has to supply itself.
    switch (condition) {
    case CDBVersion::FC_Current:
        return QStringLiteral(" AND v.ID = f.CurrentVersionID");
    case CDBVersion::FC_NotCurrent:
        return QStringLiteral(" AND v.ID != f.CurrentVersionID");
    case CDBVersion::FC_Numbered:
        return QStringLiteral(" AND v.VersionNo > 0");
    case CDBVersion::FC_Unnumbered:
        return QStringLiteral(" AND v.VersionNo = 0");
    default:
        return QString();
    }
}

CDBQuery CDBAPI::getVersion(unsigned int id)
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_version WHERE ID = ?"), {QVariant(id)});
}

CDBQuery CDBAPI::getVersion(const QByteArray &globalID)
{
    // A null byte array would be bound as SQL NULL, and a comparison with NULL matches no row.
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_version WHERE GlobalID = ?"), {emptyWhenNull(globalID)});
}

CDBQuery CDBAPI::listVersions(unsigned int fileID, const QString &flags,
    CDBVersion::FilterCondition condition, bool ascending, CDBGlobal::Limit limit,
    unsigned int afterID)
{
    // For file 7 with FC_Numbered, ascending, limit 10 and afterID 40 the text becomes WHERE
    // v.FileID = ? AND v.VersionNo > 0 AND v.ID > ? ORDER BY v.ID ASC LIMIT ?, with 7, 40 and 10
    // bound.
    QString statement = QStringLiteral("SELECT v.* FROM tbl_version v %1 WHERE v.FileID = ?")
                            .arg(dbApiVersionConditionTable(condition));
    statement += dbApiVersionListingCondition(condition);
    // An empty text means no flag filter. The list is spliced in because a placeholder stands for
    // one value only.
    if (!flags.isEmpty())
        statement += QStringLiteral(" AND v.Flags IN (%1)").arg(flags);
    QVariantList values{QVariant(fileID)};
    // Pass the last ID of the previous page to get the next one; 0 starts from the beginning in
    // either direction. Without this test a descending listing would ask for IDs below 0 and find
    // nothing.
    if (afterID != 0) {
        statement += QStringLiteral(" AND v.ID %1 ?").arg(ascending ? QStringLiteral(">")
                                                                    : QStringLiteral("<"));
        values << QVariant(afterID);
    }
    if (limit != 1)
        statement += QStringLiteral(" ORDER BY v.ID %1")
                         .arg(ascending ? QStringLiteral("ASC") : QStringLiteral("DESC"));
    // A limit of 0 or less returns all matching rows.
    if (limit > 0) {
        statement += QStringLiteral(" LIMIT ?");
        values << QVariant(qint32(limit));
    }
    return runPrepared(statement, values);
}

CDBQuery CDBAPI::getFileVersionsAsc(unsigned int fileID, const QString &flags,
    CDBVersion::FilterCondition condition, CDBGlobal::Limit limit, unsigned int afterID)
{
    return listVersions(fileID, flags, condition, true, limit, afterID);
}

CDBQuery CDBAPI::getFileVersionsDesc(unsigned int fileID, const QString &flags,
    CDBVersion::FilterCondition condition, CDBGlobal::Limit limit, unsigned int afterID)
{
    return listVersions(fileID, flags, condition, false, limit, afterID);
}

CDBQuery CDBAPI::getVersionsForSpace(unsigned int spaceID, const QString &fileFlags,
    const QString &versionFlags, CDBVersion::FilterCondition condition)
{
    // The inner join is there even when no file filter is given, so a version whose file row is
    // missing is not listed.
    QString statement = QStringLiteral(
        "SELECT v.* FROM tbl_version v, tbl_file f WHERE v.SpaceID = ? AND v.FileID = f.ID");
    if (!fileFlags.isEmpty())
        statement += QStringLiteral(" AND f.Flags IN (%1)").arg(fileFlags);
    if (!versionFlags.isEmpty())
        statement += QStringLiteral(" AND v.Flags IN (%1)").arg(versionFlags);
    statement += versionSpaceCondition(condition);
    return runPrepared(statement, {QVariant(spaceID)});
}

CDBQuery CDBAPI::getVersionsByIDList(const QList<unsigned int> &ids)
{
    // The rows come back in no promised order, and an ID given twice yields one row, so callers
    // should match results by ID and not by position.
    return runPlain(QStringLiteral("SELECT * FROM tbl_version WHERE ID IN (%1)")
                        .arg(CStringHelper::intContainerToString(ids, QStringLiteral(", "))));
}

// ---- by resource -----------------------------------------------------------

CDBQuery CDBAPI::getFileVersionsByResourceIDAsc(const QByteArray &resourceID)
{
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_version WHERE ResourceID = ? ORDER BY ID ASC"),
        {emptyWhenNull(resourceID)});
}

CDBQuery CDBAPI::getFileVersionsByResourceIDAsc(const QByteArray &resourceID, const QString &flags)
{
    // Unlike listVersions(), this puts the flags in unconditionally: an empty text does not mean
    // "no filter" here.
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_version WHERE ResourceID = ? AND Flags IN (%1) ORDER BY ID ASC")
            .arg(flags),
        {emptyWhenNull(resourceID)});
}

CDBQuery CDBAPI::getFileAndVersionByResourceID(const QByteArray &resourceID)
{
    // v.* already delivers ID and Flags, so the file's columns of the same names get the aliases
    // fID and fFlags to stay distinguishable by name.
    return runPrepared(
        QStringLiteral("SELECT v.*, f.ID AS fID, f.Name, f.CurrentVersionID, f.CurrentVersionIDInFS, "
                       "f.Flags AS fFlags FROM tbl_version v, tbl_file f WHERE v.ResourceID = ? AND "
                       "v.FileID = f.ID"),
        {emptyWhenNull(resourceID)});
}

bool CDBAPI::hasNonDeletedVersionsInPackage(const QByteArray &resourceID)
{
    CDBQuery query = runPrepared(
        QStringLiteral("SELECT COUNT(*) FROM tbl_version WHERE ResourceID = ? AND Flags IN (%1)")
            .arg(CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeletedNotDeleting, true)),
        {QVariant(resourceID)});
    // A failed query also gives false, so false alone does not prove that no such version is left.
    return query.isActive() && query.first() && query.value(0).toLongLong() != 0;
}

QPair<unsigned int, QVector<unsigned int>> CDBAPI::getVersionIDsByResourceID(const QByteArray &resourceID)
{
    // The pair holds the Space ID first and the version IDs in ascending order second. Rows (4, 9)
    // and (6, 9) give 9 and [4, 6]; no rows or a failed query give 0 and an empty list.
    QPair<unsigned int, QVector<unsigned int>> result(0, QVector<unsigned int>());
    CDBQuery query = runPrepared(
        QStringLiteral("SELECT ID, SpaceID FROM tbl_version WHERE ResourceID = ? ORDER BY ID"),
        {emptyWhenNull(resourceID)});
    if (!query.isActive())
        return result;
    const int rows = query.getRows();
    if (rows > 0)
        result.second.reserve(rows);
    while (query.next()) {
        result.second.append(query.value(0).toUInt());
        // The first non-zero SpaceID wins and later ones are ignored, so the result is meaningful
        // only where the versions of a resource share one Space.
        if (result.first == 0)
            result.first = query.value(1).toUInt();
    }
    return result;
}

bool CDBAPI::setVersionArchivedByResource(const QByteArray &resourceID, bool archived)
{
    // The new value is computed from the stored Flags inside the UPDATE, so other bits survive. If
    // Archived were 8 and Received 2, Flags 3 would become 9 on archiving and 1 on undoing it:
    // Received is not restored.
    const QString flags = archived
        ? QStringLiteral("((Flags | %1) & ~%2)")
              .arg(int(CDBVersionFlag::Archived))
              .arg(int(CDBVersionFlag::Received))
        : QStringLiteral("(Flags & ~%1)").arg(int(CDBVersionFlag::Archived));
    // ArchiveTime is set in both directions, so after un-archiving it holds the time of that
    // change.
    const double now = double(CClock::instance()->currentMSecsSinceEpoch());
    return writePrepared(
        QStringLiteral("UPDATE tbl_version SET Flags = %1, ArchiveTime = ? WHERE ResourceID = ?").arg(flags),
        {QVariant(now), emptyWhenNull(resourceID)});
}

// ---- counts, limits and Space walks ----------------------------------------

CDBQuery CDBAPI::getVersionCountForAllFiles(const QList<unsigned int> &spaceIDs)
{
    // Here an empty list means all Spaces. In both forms a file without versions has no row in the
    // result, rather than a count of 0.
    if (spaceIDs.isEmpty())
        return runPlain(QStringLiteral(
            "SELECT FileID, COUNT(ID) AS VersionCount FROM tbl_version GROUP BY FileID"));
    return runPlain(QStringLiteral("SELECT FileID, COUNT(ID) AS VersionCount FROM tbl_version WHERE "
                                   "SpaceID IN(%1) GROUP BY FileID")
                        .arg(CStringHelper::intContainerToString(spaceIDs, QStringLiteral(", "))));
}

CDBQuery CDBAPI::getVersionsBetweenTimestamps(
    const QSet<unsigned int> &spaceIDs, const QDateTime &from, const QDateTime &to)
{
    const QVariant fromValue(CQDateTimeConverter::convertQDateTimeToDouble(from));
    const QVariant toValue(CQDateTimeConverter::convertQDateTimeToDouble(to));
    // BETWEEN includes both ends. A version added before the range but deleted within it is found
    // too, which is why the two bounds are bound twice.
    return runPrepared(QStringLiteral("SELECT * FROM tbl_version WHERE SpaceID IN (%1) AND "
                                      "((AddedToSpaceTime BETWEEN ? AND ?) OR (DeleteTime BETWEEN ? AND ?))")
                           .arg(CStringHelper::intContainerToString(spaceIDs, QStringLiteral(", "))),
        {fromValue, toValue, fromValue, toValue});
}

CDBQuery CDBAPI::getRemainingVersionsByVersionLimit(
    unsigned int fileID, unsigned int keep, const QString &flags)
{
    // The cut is made by version number, not by row count: with a highest number of 10 and keep 3,
    // numbers 1 to 7 are returned, even if some of 8 to 10 no longer exist. Starting at 1 leaves
    // out unnumbered versions, and the current version is excluded wherever it falls. When keep
    // reaches the highest number, the range is empty.
    return runPrepared(
        QStringLiteral("SELECT v.* FROM tbl_version v, (SELECT MAX(VersionNo) AS M FROM tbl_version "
                       "WHERE FileID = ?) AS X , tbl_file f WHERE v.FileID = ? AND f.ID = v.FileID "
                       "AND f.CurrentVersionID != v.ID AND v.Flags IN (%1) AND v.VersionNo BETWEEN "
                       "1 AND (X.M - ?) ORDER BY v.ID ASC")
            .arg(flags),
        {QVariant(fileID), QVariant(fileID), QVariant(keep)});
}

CDBQuery CDBAPI::listVersionsForSpaceOrderedByFileIDVersionID(unsigned int spaceID,
    const QString &flags, CDBVersion::FilterCondition condition, bool ascending,
    CDBGlobal::Limit limit, unsigned int afterFileID, unsigned int afterVersionID)
{
    QString statement = QStringLiteral("SELECT v.* FROM tbl_version v %1 WHERE v.SpaceID = ?")
                            .arg(dbApiVersionConditionTable(condition));
    statement += dbApiVersionListingCondition(condition);
    if (!flags.isEmpty())
        statement += QStringLiteral(" AND v.Flags IN (%1)").arg(flags);
    // Compares the pair (FileID, ID) with the last one seen. Ascending after (5, 12), the rows (5,
    // 13) and (6, 1) follow, while (5, 12) and (4, 99) do not. Unlike in listVersions(), 0 is no
    // special case: an ascending walk can start at 0, 0, but a descending one needs a start above
    // the highest IDs.
    statement += ascending ? QStringLiteral(" AND v.FileID >= ? AND (v.FileID > ? OR v.ID > ?)")
                           : QStringLiteral(" AND v.FileID <= ? AND (v.FileID < ? OR v.ID < ?)");
    if (limit != 1)
        statement += ascending ? QStringLiteral(" ORDER BY v.FileID ASC, v.ID ASC")
                               : QStringLiteral(" ORDER BY v.FileID DESC, v.ID DESC");
    // afterFileID appears twice because the clause above has two placeholders for it.
    QVariantList values{
        QVariant(spaceID), QVariant(afterFileID), QVariant(afterFileID), QVariant(afterVersionID)};
    if (limit > 0) {
        statement += QStringLiteral(" LIMIT ?");
        values << QVariant(qint32(limit));
    }
    return runPrepared(statement, values);
}

bool CDBAPI::getFileVersionCount(unsigned int fileID, unsigned int &count)
{
    CDBQuery query = runPrepared(
        QStringLiteral("SELECT COUNT(ID) FROM tbl_version WHERE FileID = ?"), {QVariant(fileID)});
    // On failure count keeps its old value. A file without versions is no failure: COUNT still
    // returns a row, and count becomes 0.
    if (!query.isActive() || !query.first())
        return false;
    count = query.value(0).toUInt();
    return true;
}

bool CDBAPI::resetVersionsTemporaryPinned()
{
    // Without a WHERE clause this reaches the whole table; rows that lack the bit keep their Flags
    // value.
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("UPDATE tbl_version SET Flags = (Flags & ~%1)")
                                           .arg(int(CDBVersionFlag::TemporaryPinned)));
    return query.execute();
}
