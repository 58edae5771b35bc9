/*
 * Finds what can be cleaned up in a Space: trashed directories and files, files whose data
 * retention has run out, and local copies that can be purged. The list methods run their query and
 * bind its values, which must be appended in the order in which the placeholders appear in the
 * text. The mk methods only build the text and leave a single placeholder, the Space ID, for the
 * caller to bind. Flag conditions become IN lists of the flag values that qualify.
 */
#include "db/DBAPI.h"

#include <algorithm>

#include <QDate>
#include <QDateTime>

#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/QDateTimeConverter.h"

namespace {

// The condition on a file's document date (DocumentYear, DocumentMonth)
// under which its data retention has run out, and the value it binds.
struct CDBTrashRetention
{
    // Refers to the table alias f and holds exactly one placeholder, so it fits only statements
    // that name tbl_file f and bind value at that position.
    QString clause;
    // A year when the clause compares years, otherwise a running month number.
    int value = 0;
};

// Today (local date, through the clock seam) against the period in months.
// Up to 11 months the comparison is by month. Longer periods compare whole
// years only, because files carry their document year for them; the period
// is then rounded up to whole years, so that a file is never selected before
// its period has run out (18 months in March 2030: documents before 2028,
// not before 2029, which would take a December 2028 document after 15).
CDBTrashRetention dbTrashRetention(unsigned int retentionMonths)
{
    const QDate today = CClock::instance()->now().toLocalTime().date();
    CDBTrashRetention retention;
    if (retentionMonths > 11) {
        // Adding 11 before the division rounds up: 12 months give 1 year, 13 give 2.
        const int years = int((retentionMonths + 11) / 12);
        retention.clause = QStringLiteral("f.DocumentYear < ?");
        retention.value = today.year() - years;
    } else {
        retention.clause = QStringLiteral("(((f.DocumentYear - 1) * 12) + f.DocumentMonth) < ?");
        // Months are numbered in one run, so a period may cross the turn of the year. In March
        // 2030 with 3 months the value is 2029 * 12 + 3 - 3 = 24348. December 2029 also gives
        // 24348 and is kept, while November 2029 gives 24347 and is selected.
        retention.value = (today.year() - 1) * 12 + today.month() - int(retentionMonths);
    }
    return retention;
}

// Both or neither of the time and the path is a caller's mistake.
bool dbTrashOneOfTimeAndPath(const QDateTime &ts, const QString &path)
{
    // The two tests agree exactly in the wrong cases: both are true when neither argument is
    // given, and both are false when both are.
    if (ts.isNull() == path.isEmpty()) {
        kmPrintAssert("ts.isNull() != path.isEmpty()", "src/db/CDBAPI", __LINE__, nullptr);
        return false;
    }
    return true;
}

// Flag values as a sorted ", "-joined list: sorted so that a builder always
// yields the same text for the statement cache.
QString dbTrashFlagList(const QSet<unsigned int> &values)
{
    QList<unsigned int> sorted = values.values();
    std::sort(sorted.begin(), sorted.end());
    return CStringHelper::intContainerToString(sorted, QStringLiteral(", "));
}

} // namespace

CDBQuery CDBAPI::listTrashedDirs(unsigned int spaceID, const QDateTime &ts, const QString &path)
{
    if (!dbTrashOneOfTimeAndPath(ts, path))
        return CDBQuery();
    QString statement = QStringLiteral("SELECT f.* FROM tbl_file f WHERE f.SpaceID = ? AND f.Flags IN (%1)")
                            .arg(CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleTrashedDirectories, true));
    QVariantList values{QVariant(spaceID)};
    if (!ts.isNull()) {
        statement += QStringLiteral(" AND f.TrashTime < ?");
        values << QVariant(CQDateTimeConverter::convertQDateTimeToDouble(ts));
    }
    if (!path.isEmpty()) {
        // filePathClause and filePathValue get the same flag, true, so that the condition and its
        // bound value belong together.
        statement += QStringLiteral(" AND %1").arg(filePathClause(QStringLiteral("f.Path"), true));
        values << filePathValue(fileFolderText(path), true);
    }
    // A longer path sorts after its own prefix, so descending order puts nested directories ahead
    // of the ones that contain them.
    statement += QStringLiteral(" ORDER BY f.Path DESC, f.Name DESC");
    return runPrepared(statement, values);
}

// Returns one row for each remaining version of a trashed file, with CanBeDeleted as 1 or 0. A
// given time does not narrow the rows: files trashed at or after it are listed too, with 0. A
// given path does narrow them, through the WHERE clause.
CDBQuery CDBAPI::listExistingVersionsOfTrashedFiles(unsigned int spaceID, const QDateTime &ts,
    const QString &path, unsigned int retentionMonths, bool deleteGuard, CDBGlobal::Limit limit,
    unsigned int afterFileID)
{
    if (!dbTrashOneOfTimeAndPath(ts, path))
        return CDBQuery();
    const bool byTime = !ts.isNull();
    const CDBFileFlag fileFlags;

    // Placeholders of the expression come first in the text, so first in
    // the bound values.
    QVariantList values;
    if (byTime)
        values << QVariant(CQDateTimeConverter::convertQDateTimeToDouble(ts));
    QString condition;
    // Retention 0 switches the check off. A call by time applies any other period, a call by path
    // only when deleteGuard is set.
    if (retentionMonths != 0 && (byTime || deleteGuard)) {
        const CDBTrashRetention retention = dbTrashRetention(retentionMonths);
        condition = retention.clause;
        // The delete-blocked flags are tested only together with a retention period; without one,
        // a call by time decides on the trash time alone.
        if (byTime)
            condition += QStringLiteral(" AND f.Flags IN (%1)")
                             .arg(fileFlags.getFlagFilter(CDBFileFlag::VisibleTrashedFilesNotDeleteBlocked, true));
        values << QVariant(retention.value);
    }

    QString canBeDeleted;
    // By time with retention, the expression has two placeholders, first the trash time and then
    // the retention value, as they were appended above. By path without a condition it is the
    // constant 1.
    if (byTime)
        canBeDeleted = condition.isEmpty()
            ? QStringLiteral("(CASE WHEN f.TrashTime < ? THEN 1 ELSE 0 END)")
            : QStringLiteral("(CASE WHEN f.TrashTime < ? AND %1 THEN 1 ELSE 0 END)").arg(condition);
    else
        canBeDeleted = condition.isEmpty() ? QStringLiteral("1")
                                           : QStringLiteral("(CASE WHEN %1 THEN 1 ELSE 0 END)").arg(condition);

    QString statement =
        QStringLiteral("SELECT f.GlobalID AS FileGlobalID, f.Path, f.Name, v.*, %1 AS CanBeDeleted FROM "
                       "tbl_version v, tbl_file f WHERE f.SpaceID = ? AND f.Flags IN (%2) AND v.FileID = "
                       "f.ID AND v.Flags IN (%3)")
            .arg(canBeDeleted,
                fileFlags.getFlagFilter(CDBFileFlag::VisibleTrashedFiles, true),
                CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeletedNotDeleting, true));
    values << QVariant(spaceID);
    if (!byTime) {
        statement += QStringLiteral(" AND %1").arg(filePathClause(QStringLiteral("f.Path"), true));
        values << filePathValue(fileFolderText(path), true);
    }
    // Continues a listing after the given file. LIMIT counts versions, not files, so a page can
    // end in the middle of a file, and passing that file's ID here would skip its remaining
    // versions.
    if (afterFileID != 0) {
        statement += QStringLiteral(" AND f.ID > ?");
        values << QVariant(afterFileID);
    }
    // With a limit of 1 the sorting is left out, so which matching row comes back is up to the
    // database.
    if (limit != 1)
        statement += QStringLiteral(" ORDER BY v.FileID ASC, v.ID ASC");
    if (limit > 0) {
        statement += QStringLiteral(" LIMIT ?");
        values << QVariant(qint32(limit));
    }
    return runPrepared(statement, values);
}

CDBQuery CDBAPI::listFilesWithExpiredDataRetention(
    unsigned int spaceID, unsigned int retentionMonths, CDBGlobal::Limit limit)
{
    // Retention 0 is no special case here: documents dated before the current month are then
    // selected. The query looks at files that are not in the trash.
    const CDBTrashRetention retention = dbTrashRetention(retentionMonths);
    QString statement = QStringLiteral("SELECT f.* FROM tbl_file f WHERE f.SpaceID = ? AND f.Flags IN (%1) ")
                            .arg(CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleFilesNotTrashed, true));
    statement += QStringLiteral("AND ") + retention.clause;
    statement += QStringLiteral(" ORDER BY f.ID ASC");
    if (limit != 0)
        statement += QStringLiteral(" LIMIT %1").arg(qint64(limit));
    return runPrepared(statement, {QVariant(spaceID), QVariant(retention.value)});
}

// Selects archived versions that are available offline, leaving out those marked as offline
// available or temporarily pinned. Limit 0 means no limit.
QString CDBAPI::mkPurgeVersionStmt(unsigned int limit)
{
    const CDBVersionFlag versionFlags;
    QString statement =
        QStringLiteral("SELECT v.*, f.Name FROM tbl_version v, tbl_file f WHERE f.SpaceID = ? AND "
                       "v.FileID = f.ID AND v.Flags IN (%1)")
            .arg(versionFlags.getFlagFilter(CDBVersionFlag::OfflineArchived,
                CDBVersionFlag::VersionOfflineAvailable | CDBVersionFlag::TemporaryPinned, true));
    const CSettings *settings = CKernel::sSettings();
    // Without a settings object the extra condition is not added, so current versions are then
    // selected like others.
    if (settings && !settings->isSyncToFileSystemSupported()) {
        // Without a Space folder the cache is the only copy an offline-available
        // file has: its current version stays.
        statement += QStringLiteral(" AND NOT (v.ID = f.CurrentVersionID AND f.Flags IN (%1))")
                         .arg(CDBFileFlag().getFlagFilter(CDBFileFlag::Visible | CDBFileFlag::OfflineAvailable,
                             CDBFileFlag::Directory | CDBFileFlag::Trashed | CDBFileFlag::Virtual
                                 | CDBFileFlag::InvalidPathName,
                             true));
    }
    if (limit != 0)
        statement += QStringLiteral(" LIMIT %1").arg(limit);
    return statement;
}

QString CDBAPI::mkPurgeFileStmt()
{
    const CDBFileFlag fileFlags;
    QSet<unsigned int> values = fileFlags.getFlagFilterInts(
        CDBFileFlag::None, CDBFileFlag::Directory | CDBFileFlag::OfflineAvailable, true);
    // Virtual files are added even when they are marked offline available, which the first filter
    // excludes. The set union keeps values found by both filters from appearing twice.
    values.unite(fileFlags.getFlagFilterInts(CDBFileFlag::Virtual, CDBFileFlag::Directory, true));
    return QStringLiteral("SELECT f.* FROM tbl_file f WHERE f.SpaceID = ? AND f.Flags IN (%1) AND "
                          "f.CurrentVersionIDInFS != 0")
        .arg(dbTrashFlagList(values));
}

QString CDBAPI::mkPurgeDirStmt()
{
    const CDBFileFlag fileFlags;
    QSet<unsigned int> values =
        fileFlags.getFlagFilterInts(CDBFileFlag::Directory, CDBFileFlag::OfflineAvailable, true);
    // As for files, the virtual flag outweighs the offline mark: a virtual directory qualifies
    // with or without it.
    values.unite(fileFlags.getFlagFilterInts(
        CDBFileFlag::Directory | CDBFileFlag::Virtual, CDBFileFlag::None, true));
    // The root, named '/', is never selected. Descending order lists nested directories before
    // their parents, so they can be handled from the inside out.
    return QStringLiteral("SELECT f.* FROM tbl_file f WHERE f.SpaceID = ? AND f.Flags IN (%1) AND "
                          "f.CurrentVersionIDInFS != 0 AND f.Name != '/' ORDER BY f.Path DESC, f.Name DESC")
        .arg(dbTrashFlagList(values));
}

// The counterpart of mkPurgeDirStmt: it selects visible directories whose CurrentVersionIDInFS is
// 0, in ascending order so that parents come before what they contain. Without
// skipTrashedAndVirtual, trashed and virtual directories and those with invalid path names are
// included.
QString CDBAPI::mkUnpurgeDirStmt(bool skipTrashedAndVirtual)
{
    const CDBFileFlag::Flags forbidden = skipTrashedAndVirtual
        ? (CDBFileFlag::Trashed | CDBFileFlag::Virtual | CDBFileFlag::InvalidPathName)
        : CDBFileFlag::Flags(CDBFileFlag::None);
    return QStringLiteral("SELECT f.* FROM tbl_file f WHERE f.SpaceID = ? AND f.Flags IN (%1) AND "
                          "f.CurrentVersionIDInFS = 0 AND f.Name != '/' ORDER BY f.Path ASC, f.Name ASC")
        .arg(CDBFileFlag().getFlagFilter(CDBFileFlag::Directory | CDBFileFlag::Visible, forbidden, true));
}

// Removes the version rows of the file whatever their flags are; the call addresses tbl_version,
// not the row in tbl_file.
bool CDBAPI::deleteAllFileVersions(unsigned int fileID)
{
    return deleteRowsByID(QStringLiteral("tbl_version"), QStringLiteral("FileID"), fileID);
}
