/*
 * Composes SQL text for the offline state of files and versions and hands it to the prepared or
 * plain runners of CDBAPI. Flag filters become number lists pasted into IN (...), while single
 * IDs, paths and names travel as bound values, so the value lists must follow the order of the
 * question marks in the text. Updates report a bool, totals pass through one helper that reads the
 * single result row, and listings return the open query for the caller to step through. Where a
 * method refuses its arguments, it reports the broken condition and returns a default CDBQuery.
 * The scan listings share one pair of helpers for the path clause and its values, which must be
 * given the same recursive flag.
 */
#include "db/DBAPI.h"

#include <algorithm>

#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"

namespace {

// Runs a total and hands its first row's columns back; the out-parameters
// stay as they were when anything fails.
bool dbOfflineTotals(CDBQuery query, unsigned long long *first, unsigned long long *second)
{
    // An aggregate without GROUP BY yields one row even when nothing matches, so an empty Space
    // still gets past this test. SUM is then NULL, which converts to 0: the result is true with a
    // count of 0 and a size of 0.
    if (!query.isActive() || !query.first())
        return false;
    *first = query.value(0).toULongLong();
    // A statement with a single column is run with a null second pointer, and column 1 is then not
    // read.
    if (second)
        *second = query.value(1).toULongLong();
    return true;
}

// Reports a broken precondition. The line number passed on is that of this helper, so it is the
// condition text that points to the check that failed.
bool dbOfflineRefuse(const char *condition)
{
    kmPrintAssert(condition, "src/db/CDBAPI", __LINE__, nullptr);
    return false;
}

} // namespace

// ---- flag updates ----------------------------------------------------------

bool CDBAPI::setFilesOfflineAvailable(unsigned int spaceID, bool on)
{
    const int bit = CDBFileFlag::OfflineAvailable;
    // The test on the bit limits the update to rows that would really change: switching on skips
    // rows that already have it, switching off skips rows without it. The other flag bits of a row
    // are kept.
    const QString statement = on
        ? QStringLiteral("UPDATE tbl_file SET Flags = (Flags | %1) WHERE SpaceID = ? AND (Flags & %2) = 0 AND "
                         "Flags IN (%3)")
        : QStringLiteral("UPDATE tbl_file SET Flags = (Flags & ~%1) WHERE SpaceID = ? AND (Flags & %2) != 0 "
                         "AND Flags IN (%3)");
    // The chained arg() calls fill the lowest remaining placeholder in turn, so the bit goes into
    // %1 and %2 and the flag list into %3.
    return writePrepared(statement.arg(bit).arg(bit).arg(
                             CDBFileFlag().getFlagFilter(CDBFileFlag::AllEntries, true)),
        {QVariant(spaceID)});
}

// Changes all version rows of the file, whatever their other flags and whether or not the bit is
// already as wanted. The bit is combined with the stored value, so the other bits survive: were it
// 8, flags 3 would become 11 and go back to 3.
bool CDBAPI::setVersionOfflineAvailableByFileID(unsigned int fileID, bool on)
{
    const QString flags = (on ? QStringLiteral("(Flags | %1)") : QStringLiteral("(Flags & ~%1)"))
                              .arg(int(CDBVersionFlag::VersionOfflineAvailable));
    return writePrepared(
        QStringLiteral("UPDATE tbl_version SET Flags = %1 WHERE FileID = ?").arg(flags), {QVariant(fileID)});
}

bool CDBAPI::resetVersionsOfflineAvailableAndOfflineArchived(unsigned int spaceID)
{
    // Both bits are cleared in one statement. The != 0 test accepts a row that has either of them,
    // so a version with just one is reset as well.
    const int bits = CDBVersionFlag::VersionOfflineAvailable | CDBVersionFlag::OfflineArchived;
    return writePrepared(QStringLiteral("UPDATE tbl_version SET Flags = (Flags & ~%1) WHERE SpaceID = ? AND "
                                        "(Flags & %2) != 0 AND Flags IN (%3)")
                             .arg(bits)
                             .arg(bits)
                             .arg(CDBVersionFlag().getFlagFilter(CDBVersionFlag::AllVersions, true)),
        {QVariant(spaceID)});
}

// ---- totals ----------------------------------------------------------------

bool CDBAPI::getFileCountAndSize(unsigned int spaceID, unsigned long long &count, unsigned long long &size)
{
    // The join gives one row per version, hence COUNT(DISTINCT f.ID) for the files while SUM runs
    // over the versions. A file with three versions of 10 bytes and another with one of 5 give a
    // count of 2 and a size of 35. A file without a matching version is not counted.
    return dbOfflineTotals(
        runPrepared(QStringLiteral("SELECT COUNT(DISTINCT f.ID), SUM(v.Size) FROM tbl_file f, tbl_version v WHERE "
                                   "f.SpaceID = ? AND v.FileID = f.ID AND f.Flags IN (%1) AND v.Flags IN (%2)")
                        .arg(CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleFilesNotTrashed, true),
                            CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeletedNotDeleting, true)),
            {QVariant(spaceID)}),
        &count, &size);
}

// Counts the version that is in the file system instead of the whole history: the join goes
// through CurrentVersionIDInFS, so older versions of a file add nothing to the size. Version flags
// are not tested here.
bool CDBAPI::getLocalFileCountAndSize(unsigned int spaceID, unsigned long long &count, unsigned long long &size)
{
    return dbOfflineTotals(
        runPrepared(QStringLiteral("SELECT COUNT(DISTINCT f.ID), SUM(v.Size) FROM tbl_file f, tbl_version v WHERE "
                                   "f.SpaceID = ? AND v.ID = f.CurrentVersionIDInFS AND f.Flags IN (%1)")
                        .arg(CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleFilesNotTrashed, true)),
            {QVariant(spaceID)}),
        &count, &size);
}

bool CDBAPI::getTrashedFileCountAndSize(unsigned int spaceID, unsigned long long &count, unsigned long long &size)
{
    // The same sum as getFileCountAndSize(), over trashed files: the size covers all their
    // versions that pass the version filter, not just the current one.
    return dbOfflineTotals(
        runPrepared(QStringLiteral("SELECT COUNT(DISTINCT f.ID), SUM(v.Size) FROM tbl_file f, tbl_version v WHERE "
                                   "f.SpaceID = ? AND v.FileID = f.ID AND f.Flags IN (%1) AND v.Flags IN (%2)")
                        .arg(CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleTrashedFiles, true),
                            CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeletedNotDeleting, true)),
            {QVariant(spaceID)}),
        &count, &size);
}

bool CDBAPI::getOfflineArchivedVersionsTotal(const QList<unsigned int> &spaceIDs, unsigned long long &total)
{
    // The number of Spaces varies, so their IDs are written into the text as decimal numbers and
    // nothing is bound. There is one result column, hence the null second pointer.
    return dbOfflineTotals(
        runPlain(QStringLiteral("SELECT SUM(Size) FROM tbl_version WHERE SpaceID IN (%1) AND Flags IN (%2)")
                     .arg(CStringHelper::intContainerToString(spaceIDs, QStringLiteral(", ")),
                         CDBVersionFlag().getFlagFilter(
                             CDBVersionFlag::OfflineArchivedVersionsNotDeletedNotDeleting, true))),
        &total, nullptr);
}

// ---- lists -----------------------------------------------------------------

CDBQuery CDBAPI::getFilesWithDelayedVersion(unsigned int spaceID)
{
    // The join has no DISTINCT, so a file with several matching versions comes back once for each
    // of them.
    return runPrepared(QStringLiteral("SELECT f.* FROM tbl_file f, tbl_version v WHERE f.SpaceID = ? AND f.ID = "
                                      "v.FileID AND v.ResourceID = ?"),
        {QVariant(spaceID), QVariant(QByteArray(""))});
}

// Gathers the resource IDs of the Space's packages, with duplicates folded by the set. An empty
// result can mean that there are no packages or that the query did not run.
QSet<QByteArray> CDBAPI::getResourceIDsBySpaceID(unsigned int spaceID)
{
    QSet<QByteArray> ids;
    CDBQuery query = getPackagesBySpaceID(spaceID);
    if (!query.isActive())
        return ids;
    const int rows = query.getRows();
    // The row count serves just to size the set beforehand. The loop below relies on next() alone,
    // so a count of zero or less does no harm.
    if (rows > 0)
        ids.reserve(rows);
    while (query.next())
        ids.insert(query.value(QStringLiteral("ResourceID")).toByteArray());
    return ids;
}

// Lists resources of the Space that still have to be fetched, smallest first. The optional
// conditions are appended to the WHERE part one after another, so all of them must come before
// GROUP BY is added.
CDBQuery CDBAPI::getResourceIDsForDownload(unsigned int spaceID, const QString &fileFlags,
    CDBFile::FilterCondition fileCondition, const QString &versionFlags,
    CDBVersion::FilterCondition versionCondition)
{
    QString statement = QStringLiteral(
        "SELECT v.ResourceID, v.Size FROM tbl_version v, tbl_file f WHERE v.SpaceID = ? AND v.FileID = f.ID");
    // Both filters are pasted in as ready-made number lists, and an empty text means no
    // restriction on those flags.
    if (!fileFlags.isEmpty())
        statement += QStringLiteral(" AND f.Flags IN (%1)").arg(fileFlags);
    if (!versionFlags.isEmpty())
        statement += QStringLiteral(" AND v.Flags IN (%1)").arg(versionFlags);
    // A CurrentVersionIDInFS of 0 means that no version of the file is in the file system. Any
    // other value of fileCondition adds no condition.
    if (fileCondition == CDBFile::FC_InFS)
        statement += QStringLiteral(" AND f.CurrentVersionIDInFS != 0");
    else if (fileCondition == CDBFile::FC_NotInFS)
        statement += QStringLiteral(" AND f.CurrentVersionIDInFS = 0");
    // Nothing is bound for this piece, so it must not bring a question mark of its own: the four
    // values at the end would no longer line up.
    statement += versionSpaceCondition(versionCondition);
    // Several versions can share one resource, and grouping returns it once. The Space ID is bound
    // a second time because the subquery on the packages has its own placeholder.
    statement += QStringLiteral(" GROUP BY v.ResourceID HAVING v.ResourceID NOT IN (SELECT ResourceID FROM "
                                "tbl_package WHERE SpaceID = ? AND Status BETWEEN ? AND ?) ORDER BY v.Size ASC");
    // Statuses 1 (current and in the file system) to 7 (offline available):
    // the package is held locally.
    return runPrepared(statement, {QVariant(spaceID), QVariant(spaceID), QVariant(1), QVariant(7)});
}

CDBQuery CDBAPI::listFileVersionsInFS(unsigned int spaceID, const QString &path, bool recursive, bool ascending)
{
    // Both tables have columns such as ID, CreatorID, CreateTime, Flags and GlobalID. The aliases
    // keep them apart for callers that read by name, so renaming one breaks those reads.
    QString statement = QStringLiteral(
        "SELECT f.ID FileID, f.SpaceID, f.CurrentVersionID, f.CurrentVersionIDInFS, f.CreatorID FileCreatorID, "
        "f.TrasherID, f.CreateTime FileCreateTime, f.TrashTime, f.Flags FileFlags, f.FSID, f.Attributes, "
        "f.Permissions, f.GlobalID FileGlobalID, f.Path, f.Name, v.ID VersionID, v.ParentVersionID, "
        "v.ResolvingVersionID, v.CreatorID VersionCreatorID, v.DeleterID, v.CreateTime VersionCreateTime, "
        "v.DeleteTime, v.ArchiveTime, v.Size, v.VersionNo, v.Flags VersionFlags, v.Fingerprint, v.GlobalID "
        "VersionGlobalID, v.ResourceID FROM tbl_file f, tbl_version v WHERE f.SpaceID = ? AND %1 AND f.SpaceID "
        "= v.SpaceID AND f.ID = v.FileID AND f.CurrentVersionIDInFS = v.ID AND f.Flags IN (%2) AND v.Flags IN "
        "(%3)");
    // The clause and the value bound for it further down must be built with the same recursive
    // flag, as they form one comparison.
    statement = statement.arg(filePathClause(QStringLiteral("f.Path"), recursive),
        CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleFilesNotTrashed, true),
        CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeletedNotDeleting, true));
    // The direction applies to the path alone; names within a folder stay ascending either way.
    statement += QStringLiteral(" ORDER BY Path %1, Name ASC")
                     .arg(ascending ? QStringLiteral("ASC") : QStringLiteral("DESC"));
    return runPrepared(statement, {QVariant(spaceID), filePathValue(fileFolderText(path), recursive)});
}

namespace {

// The scanner's listings of a folder: its own rows by equality, or with
// everything below it by the range of texts that begin with the folder's
// ("/docs/" up to "/docs0"), which the (SpaceID, Path ...) index serves
// without a pattern match per row. The range holds every text with that
// beginning, and a few without it (other characters with the same first
// byte in the database's UTF-16 order): the caller keeps only the rows
// whose path begins with the folder's text.
QString dbOfflineScanPathClause(const QString &column, bool recursive)
{
    // arg() replaces both occurrences of %1, so the recursive form names the column twice and
    // needs two bound values, the plain form one.
    return recursive ? QStringLiteral("%1 >= ? AND %1 < ?").arg(column) : QStringLiteral("%1 = ?").arg(column);
}

// Supplies the values for dbOfflineScanPathClause(), in the order of its placeholders.
QVariantList dbOfflineScanPathValues(const QString &folderText, bool recursive)
{
    if (!recursive)
        return {QVariant(folderText)};
    QString upper = folderText;
    // Raising the last character by one gives the first text beyond the folder: '/' is followed by
    // '0'. With "/docs/" as lower bound, "/docs/a/" lies inside, "/docs-old/" sorts below it and
    // "/docsb/" above "/docs0". The text must not be empty, since its last character is indexed.
    upper[upper.size() - 1] = QChar(upper.at(upper.size() - 1).unicode() + 1);
    return {QVariant(folderText), QVariant(upper)};
}

} // namespace

CDBQuery CDBAPI::listFileVersionsInFSForScan(unsigned int spaceID, const QString &path, bool recursive)
{
    // The rows of listFileVersionsInFS(); only the columns a comparison reads,
    // so that a listing of a whole Space stays small.
    QString statement = QStringLiteral(
        "SELECT f.Path, f.Name, f.CreateTime FileCreateTime, f.FSID, f.Attributes, f.Permissions, v.CreateTime "
        "VersionCreateTime, v.Size, v.Fingerprint FROM tbl_file f, tbl_version v WHERE f.SpaceID = ? AND %1 AND "
        "f.SpaceID = v.SpaceID AND f.ID = v.FileID AND f.CurrentVersionIDInFS = v.ID AND f.Flags IN (%2) AND "
        "v.Flags IN (%3) ORDER BY Path ASC, Name ASC");
    statement = statement.arg(dbOfflineScanPathClause(QStringLiteral("f.Path"), recursive),
        CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleFilesNotTrashed, true),
        CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeletedNotDeleting, true));
    // The Space ID comes first because its placeholder precedes those of the path clause in the
    // statement.
    return runPrepared(
        statement, QVariantList{QVariant(spaceID)} + dbOfflineScanPathValues(fileFolderText(path), recursive));
}

// Directories are read without a join to the versions; a CurrentVersionIDInFS other than 0 is what
// marks one as present. Names sort without regard to ASCII case, so "a", "B", "c" come in that
// order, and code that walks this list beside another one must compare names the same way.
CDBQuery CDBAPI::listDirsInFSForScan(unsigned int spaceID, const QString &path, bool recursive)
{
    // The rows of listDirsInFS() in its order, with the columns a comparison reads.
    QString statement = QStringLiteral(
        "SELECT F.Path, F.Name, F.CreateTime, F.FSID, F.Attributes, F.Permissions FROM tbl_file F WHERE "
        "F.SpaceID = ? AND %1 AND F.Flags IN (%2) AND F.CurrentVersionIDInFS != 0 ORDER BY F.Path ASC, F.Name "
        "COLLATE NOCASE ASC");
    statement = statement.arg(dbOfflineScanPathClause(QStringLiteral("F.Path"), recursive),
        CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleDirectoriesNotTrashed, true));
    return runPrepared(
        statement, QVariantList{QVariant(spaceID)} + dbOfflineScanPathValues(fileFolderText(path), recursive));
}

// Returns folders and files in one listing, told apart by IsDirectory (1 or 0). The conditions on
// the version stand in the ON part of the LEFT JOIN, so a folder without a version row is kept,
// with NULL in the version columns. Moved to WHERE, they would drop such folders. A file whose
// version fails them gets a NULL v.ID and is left out by the last test.
CDBQuery CDBAPI::listEntriesInFSForScan(unsigned int spaceID, const QString &path, bool recursive)
{
    // The rows of listDirsInFSForScan() and listFileVersionsInFSForScan() from
    // one pass over the folder's rows: a folder needs no version row, a file
    // its version in the file system.
    QString statement = QStringLiteral(
        "SELECT f.Path, f.Name, f.CreateTime, f.FSID, f.Attributes, f.Permissions, v.CreateTime VersionCreateTime, "
        "v.Size, v.Fingerprint, f.Flags IN (%2) IsDirectory FROM tbl_file f LEFT JOIN tbl_version v ON "
        "f.CurrentVersionIDInFS = v.ID AND f.SpaceID = v.SpaceID AND f.ID = v.FileID AND v.Flags IN (%4) WHERE "
        "f.SpaceID = ? AND %1 AND ((f.Flags IN (%2) AND f.CurrentVersionIDInFS != 0) OR (f.Flags IN (%3) AND "
        "v.ID IS NOT NULL)) ORDER BY f.Path ASC, f.Name ASC");
    // Arguments match placeholders by number, not by place in the text: %4 stands before %1, and
    // %2 is filled in twice.
    statement = statement.arg(dbOfflineScanPathClause(QStringLiteral("f.Path"), recursive),
        CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleDirectoriesNotTrashed, true),
        CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleFilesNotTrashed, true),
        CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeletedNotDeleting, true));
    return runPrepared(
        statement, QVariantList{QVariant(spaceID)} + dbOfflineScanPathValues(fileFolderText(path), recursive));
}

// Lists plain visible files that lack the offline bit. Unlike the larger listing below, it insists
// on a path, and at most one of the two orders may be asked for.
CDBQuery CDBAPI::listFilesNotOfflineAvailable(unsigned int spaceID, const QString &path, bool recursive,
    bool orderByPath, bool orderByFileID, bool ascending, CDBGlobal::Limit limit)
{
    if (orderByFileID && orderByPath) {
        dbOfflineRefuse("!orderByFileID || !orderByPath");
        return CDBQuery();
    }
    if (path.isEmpty()) {
        dbOfflineRefuse("!path.isEmpty()");
        return CDBQuery();
    }
    const QString direction = ascending ? QStringLiteral("ASC") : QStringLiteral("DESC");
    QString statement =
        QStringLiteral("SELECT f.*  FROM tbl_file f WHERE SpaceID = ? AND f.Flags IN (%1) AND %2")
            .arg(CDBFileFlag().getFlagFilter(CDBFileFlag::Visible,
                     CDBFileFlag::Directory | CDBFileFlag::Trashed | CDBFileFlag::Virtual
                         | CDBFileFlag::InvalidPathName | CDBFileFlag::OfflineAvailable,
                     true),
                filePathClause(QStringLiteral("f.Path"), recursive));
    // A limit of exactly 1 skips the sorting, so the caller gets some matching row, not the first
    // in the requested order.
    if (limit != 1) {
        if (orderByPath)
            statement += QStringLiteral(" ORDER BY Path %1, Name COLLATE NOCASE ASC").arg(direction);
        else if (orderByFileID)
            statement += QStringLiteral(" ORDER BY f.ID %1").arg(direction);
    }
    QVariantList values{QVariant(spaceID), filePathValue(fileFolderText(path), recursive)};
    // Zero means no limit. The value is appended last because LIMIT ends the statement.
    if (limit != 0) {
        statement += QStringLiteral(" LIMIT ?");
        values << QVariant(qint32(limit));
    }
    return runPrepared(statement, values);
}

// Joins two selections with UNION: offline available files through their current version, and
// versions pinned on their own account. The shared restrictions are collected once in a tail that
// is added to both halves.
CDBQuery CDBAPI::listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions(const QList<unsigned int> &spaceIDs,
    DbResultColumns columns, bool syncToFileSystem, bool pendingOnly, const QString &path, bool recursive,
    bool orderByPath, bool orderByFileID, bool ascending, bool withPackageStatus, bool skipTrashedAndVirtual,
    const QString &name, CDBGlobal::Location location, Qt::CaseSensitivity cs, CDBGlobal::Limit limit,
    unsigned int afterFileID)
{
    if (spaceIDs.isEmpty()) {
        dbOfflineRefuse("!spaceIDs.isEmpty()");
        return CDBQuery();
    }
    if (orderByFileID && orderByPath) {
        dbOfflineRefuse("!orderByFileID || !orderByPath");
        return CDBQuery();
    }
    // Paging by file ID works only if the rows come in that order. Ascending with a limit of 100,
    // a caller whose last row had ID 250 passes 250 and continues with the next higher ID.
    if (afterFileID != 0 && !orderByFileID) {
        dbOfflineRefuse("orderByFileID");
        return CDBQuery();
    }
    // Version rows carry no Path column for the compound ORDER BY.
    if ((columns == DRC_VersionsWithFileName && orderByPath)
        || (columns != DRC_Files && columns != DRC_FilesWithVersionID && columns != DRC_VersionsWithFileName)) {
        dbOfflineRefuse("false");
        return CDBQuery();
    }

    QString columnList;
    // The ORDER BY of a compound SELECT has to match a result column. Version rows hold no file ID
    // of their own table f, so f.ID is added when the order needs it; p.Status is likewise
    // selected before it can be sorted by.
    if (columns == DRC_Files)
        columnList = QStringLiteral("f.*");
    else if (columns == DRC_FilesWithVersionID)
        columnList = QStringLiteral("f.*, v.id AS vID");
    else
        columnList = orderByFileID ? QStringLiteral("v.*, f.Name, f.ID AS fID") : QStringLiteral("v.*, f.Name");
    if (withPackageStatus)
        columnList += QStringLiteral(", p.Status");

    const bool oneSpace = spaceIDs.size() == 1;
    // The condition has no table prefix, because the two halves put "v." or "f." in front of it. A
    // single Space is bound as a value; several are written into the text.
    const QString spaceCondition = oneSpace
        ? QStringLiteral("SpaceID = ?")
        : QStringLiteral("SpaceID IN (%1)").arg(CStringHelper::intContainerToString(spaceIDs, QStringLiteral(", ")));

    CDBFileFlag::Flags forbiddenFile = CDBFileFlag::Directory;
    if (skipTrashedAndVirtual)
        forbiddenFile |= CDBFileFlag::Trashed | CDBFileFlag::Virtual | CDBFileFlag::InvalidPathName;
    const QString fileFlags = CDBFileFlag().getFlagFilter(
        CDBFileFlag::Visible | CDBFileFlag::OfflineAvailable, forbiddenFile, true);
    // With pendingOnly, versions already archived for offline use are excluded as well, both from
    // the pinned list and from the filter on current versions.
    CDBVersionFlag::Flags forbiddenVersion = CDBVersionFlag::Deleted;
    if (pendingOnly)
        forbiddenVersion |= CDBVersionFlag::OfflineArchived;
    const CDBVersionFlag versionFlagFilter;
    const QString versionFlags = versionFlagFilter.getFlagFilter(CDBVersionFlag::None, forbiddenVersion, true);
    // A version counts as pinned with either of two bits, so the flag values for each are fetched
    // separately and united; the set drops those found in both.
    QSet<unsigned int> pinned =
        versionFlagFilter.getFlagFilterInts(CDBVersionFlag::VersionOfflineAvailable, forbiddenVersion, true);
    pinned.unite(versionFlagFilter.getFlagFilterInts(CDBVersionFlag::TemporaryPinned, forbiddenVersion, true));
    QList<unsigned int> pinnedList = pinned.values();
    // QSet has no fixed iteration order. Sorting makes the same flags produce the same statement
    // text on each run.
    std::sort(pinnedList.begin(), pinnedList.end());
    const QString pinnedFlags = CStringHelper::intContainerToString(pinnedList, QStringLiteral(","));

    // When syncing to the file system, pending means that the version there differs from the
    // current one, and without pendingOnly no further condition is set. Otherwise the flags of the
    // current version decide.
    QString currentClause;
    if (syncToFileSystem) {
        if (pendingOnly)
            currentClause = QStringLiteral("AND f.CurrentVersionIDInFS != f.CurrentVersionID");
    } else {
        currentClause = QStringLiteral("AND v.Flags IN (%1)").arg(versionFlags);
    }
    const QString from = withPackageStatus ? QStringLiteral("FROM tbl_version v, tbl_file f, tbl_package p")
                                           : QStringLiteral("FROM tbl_version v, tbl_file f");

    QString first = QStringLiteral("SELECT %1 %2 WHERE v.%3 AND v.ID = f.CurrentVersionID %4 AND f.Flags IN (%5)")
                        .arg(columnList, from, spaceCondition, currentClause, fileFlags);
    // This half tests version flags but not file flags, so a pinned version is listed even if its
    // file is not marked offline available. It is not tied to the current version either.
    QString second = QStringLiteral("SELECT %1 %2 WHERE %3%4 AND v.FileID = f.ID AND v.Flags IN (%5)")
                         .arg(columnList, from,
                             columns == DRC_FilesWithVersionID ? QStringLiteral("v.") : QStringLiteral("f."),
                             spaceCondition, pinnedFlags);

    // Each question mark added to the tail needs its value pushed at the same step. The Space
    // value goes first, as its placeholder stands before the tail.
    QString tail;
    QVariantList partValues;
    if (oneSpace)
        partValues << QVariant(spaceIDs.first());
    // The status bounds are written into the text, so they add nothing to the values.
    if (withPackageStatus)
        tail += QStringLiteral(" AND p.ResourceID = v.ResourceID AND p.Status BETWEEN %1 AND %2").arg(1).arg(7);
    if (afterFileID != 0) {
        tail += ascending ? QStringLiteral(" AND f.ID > ?") : QStringLiteral(" AND f.ID < ?");
        partValues << QVariant(afterFileID);
    }
    if (!path.isEmpty()) {
        tail += QStringLiteral(" AND ") + filePathClause(QStringLiteral("f.Path"), recursive);
        partValues << filePathValue(fileFolderText(path), recursive);
    }
    if (!name.isEmpty()) {
        tail += fileNameFilterClause(QStringLiteral("f.Name"), cs);
        partValues << fileNameFilterValue(name, location, cs);
    }
    // UNION, unlike UNION ALL, drops equal rows: a file found by both halves appears once when
    // just file columns are selected. With version columns, different versions of it remain
    // separate rows.
    QString statement = QStringLiteral("%1 UNION %2").arg(first + tail, second + tail);

    const QString direction = ascending ? QStringLiteral("ASC") : QStringLiteral("DESC");
    // As above, a limit of 1 leaves the order out. The package status is used for sorting when
    // neither path nor file ID was chosen.
    if (limit != 1) {
        if (orderByPath)
            statement += QStringLiteral(" ORDER BY Path %1, Name COLLATE NOCASE ASC").arg(direction);
        else if (orderByFileID)
            statement += QStringLiteral(" ORDER BY f.ID %1").arg(direction);
        else if (withPackageStatus)
            statement += QStringLiteral(" ORDER BY p.Status %1").arg(direction);
    }
    // The tail occurs in both halves, so its values are needed twice, with the limit for the whole
    // union after them. Space 5, afterFileID 250 and limit 100 bind 5, 250, 5, 250, 100.
    QVariantList values = partValues + partValues;
    if (limit != 0) {
        statement += QStringLiteral(" LIMIT ?");
        values << QVariant(qint32(limit));
    }
    return runPrepared(statement, values);
}
