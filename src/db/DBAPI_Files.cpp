/*
 * Looks up rows of tbl_file singly or as lists, answers a few questions about them, and sets a
 * file's current version. A method builds its SELECT text, lists the values in the order of the
 * question marks and hands both to runPrepared; getFilesByIDList has nothing to bind and uses
 * runPlain. Flag lists and numeric ID lists go into the text itself, so a flags argument must be
 * ready text for an IN condition, as getFlagFilter delivers it. Where filePathClause writes the
 * folder condition, filePathValue supplies its value, and both must get the same recursive
 * argument.
 */
#include "db/DBAPI.h"

#include <QStringList>

#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"

// ---- single lookups --------------------------------------------------------

CDBQuery CDBAPI::getFile(unsigned int id)
{
    return runPrepared(QStringLiteral("SELECT * FROM tbl_file WHERE ID = ?"), {QVariant(id)});
}

CDBQuery CDBAPI::getFile(const QByteArray &globalID)
{
    // In SQL a comparison with NULL is never true, so the ID passes through emptyWhenNull before
    // it is bound; the path and name lookups below do the same.
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_file WHERE GlobalID = ?"), {emptyWhenNull(globalID)});
}

CDBQuery CDBAPI::getFile(unsigned int spaceID, const QString &path, const QString &name)
{
    return runPrepared(
        QStringLiteral("SELECT * FROM tbl_file WHERE SpaceID = ? AND Path = ? AND Name = ?"),
        {QVariant(spaceID), emptyWhenNull(path), emptyWhenNull(name)});
}

CDBQuery CDBAPI::getFile(
    unsigned int spaceID, const QString &path, const QString &name, const QString &flags)
{
    // The flag condition is fixed here: an empty list does not lift it, unlike in getFilesByIDList
    // and listFilesByGlobalIDs, where empty flags drop the condition.
    return runPrepared(QStringLiteral("SELECT * FROM tbl_file WHERE SpaceID = ? AND Path = ? AND "
                                      "Name = ? AND Flags IN (%1)")
                           .arg(flags),
        {QVariant(spaceID), emptyWhenNull(path), emptyWhenNull(name)});
}

CDBQuery CDBAPI::getFileOfVersion(unsigned int versionID)
{
    // The version only serves to find its file through v.FileID; the columns returned are those of
    // tbl_file.
    return runPrepared(QStringLiteral("SELECT f.* FROM tbl_file f, tbl_version v WHERE f.ID = "
                                      "v.FileID AND v.ID = ?"),
        {QVariant(versionID)});
}

CDBQuery CDBAPI::getFileOfVersion(const QByteArray &versionGlobalID)
{
    return runPrepared(QStringLiteral("SELECT f.* FROM tbl_file f, tbl_version v WHERE f.ID = "
                                      "v.FileID AND v.GlobalID = ?"),
        {emptyWhenNull(versionGlobalID)});
}

CDBQuery CDBAPI::getFilesByResourceID(const QByteArray &resourceID)
{
    // DISTINCT matters because the join yields one row per matching version: a file with two
    // versions of the same resource would otherwise be returned twice.
    return runPrepared(QStringLiteral("SELECT DISTINCT f.* FROM tbl_file f, tbl_version v WHERE "
                                      "v.ResourceID  = ? AND f.ID = v.FileID"),
        {emptyWhenNull(resourceID)});
}

// ---- lists -----------------------------------------------------------------

CDBQuery CDBAPI::getFilesByIDList(const QList<unsigned int> &ids, const QString &flags)
{
    // The IDs are unsigned integers, so they can be written into the text: 3 and 7 give "ID IN (3,
    // 7)".
    QString statement = QStringLiteral("SELECT * FROM tbl_file WHERE ID IN (%1)")
                            .arg(CStringHelper::intContainerToString(ids, QStringLiteral(", ")));
    if (!flags.isEmpty())
        statement += QStringLiteral(" AND Flags IN (%1)").arg(flags);
    return runPlain(statement);
}

CDBQuery CDBAPI::getFilesInPath(const QList<unsigned int> &fileIDs, const CSpacePathKey &key)
{
    // Without IDs or a valid key there is nothing to look up, so the caller gets a
    // default-constructed query that was never executed.
    if (!(!fileIDs.isEmpty() && key.isValid())) {
        kmPrintAssert("!fileIDs.isEmpty() && key.isValid()", __FILE__, __LINE__, nullptr);
        return CDBQuery();
    }
    // The key decides which side of the trash is searched, so an ID whose entry lies on the other
    // side is left out of the result.
    const CDBFileFlag::Filter filter = key.isTrashed() ? CDBFileFlag::VisibleTrashedEntries
                                                       : CDBFileFlag::VisibleEntriesNotTrashed;
    // Path is compared for equality with the key's whole path, so just the entries directly in
    // that folder match and those in its subfolders do not. Both lists are filled in by a single
    // arg call, which does not search inserted text for further places.
    return runPrepared(QStringLiteral("SELECT * FROM tbl_file WHERE SpaceID = ? AND Path = ? AND "
                                      "ID IN (%1) AND Flags IN (%2)")
                           .arg(CStringHelper::intContainerToString(fileIDs, QStringLiteral(", ")),
                               CDBFileFlag().getFlagFilter(filter, true)),
        {QVariant(key.getSpaceID()), QVariant(key.getPath().dbPathAndName())});
}

CDBQuery CDBAPI::listFilesByGlobalIDs(const QList<QByteArray> &globalIDs, const QString &path,
    const QString &flags, bool recursive, const QString &name, CDBGlobal::Location location,
    Qt::CaseSensitivity cs)
{
    if (globalIDs.isEmpty()) {
        kmPrintAssert("!globalIDs.isEmpty()", __FILE__, __LINE__, nullptr);
        return CDBQuery();
    }
    // Hex digits only: the IDs cannot change the statement.
    QStringList literals;
    // Each byte becomes two hex digits: the bytes 0A FF are written as x'0aff', a blob literal
    // that compares with the binary column.
    for (const QByteArray &id : globalIDs)
        literals << QStringLiteral("x'%1'").arg(QString::fromLatin1(id.toHex()));
    QString statement = QStringLiteral("SELECT * FROM tbl_file WHERE GlobalID IN (%1) AND %2")
                            .arg(literals.join(QLatin1Char(',')),
                                filePathClause(QStringLiteral("Path"), recursive));
    if (!flags.isEmpty())
        statement += QStringLiteral(" AND Flags IN (%1)").arg(flags);
    // The path value comes first because its place is in the base statement. The flag condition
    // adds no place, and the name value follows only if its clause was added.
    QVariantList values{filePathValue(fileFolderText(path), recursive)};
    // An empty name means no name filter. The clause and the value both depend on cs and must be
    // given the same one.
    if (!name.isEmpty()) {
        statement += fileNameFilterClause(QStringLiteral("Name"), cs);
        values << fileNameFilterValue(name, location, cs);
    }
    return runPrepared(statement, values);
}

CDBQuery CDBAPI::getFileEntriesByMinimumVersionNo(
    unsigned int spaceID, unsigned int count, const QString &flags)
{
    // Empty flags select the AllFiles filter here instead of dropping the condition.
    const QString fileFlags
        = flags.isEmpty() ? CDBFileFlag().getFlagFilter(CDBFileFlag::AllFiles, true) : flags;
    // The join gives one row per version that passes the version filter, and GROUP BY with
    // COUNT(*) counts them per file. Both tests are strict: with a count of 3, a file at VersionNo
    // 5 of which three such versions remain is left out, and with four it is returned. Count is
    // therefore bound twice.
    const QString statement
        = QStringLiteral("SELECT F.* FROM tbl_file F, tbl_version V WHERE F.SpaceID = ? AND "
                         "F.VersionNo > ? AND F.CurrentVersionID > 0 AND F.Flags IN (%1) AND "
                         "V.FileID = F.ID AND V.Flags IN (%2) GROUP BY F.ID HAVING COUNT(*) > ?")
              .arg(fileFlags,
                  CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeletedNotDeleting, true));
    return runPrepared(statement, {QVariant(spaceID), QVariant(count), QVariant(count)});
}

CDBQuery CDBAPI::getPathNameIDComponents(
    unsigned int spaceID, unsigned int fileID, const QString &path, bool trashed)
{
    // The folders above the path: /, /a and /a/b for /a/b/c. Each is bound
    // as a value, since the path comes from the caller.
    QVariantList values{QVariant(spaceID), QVariant(fileID)};
    // One mark is added for each level bound, so marks and values stay in step: three levels give
    // "?, ?, ?" and five values, the Space and file ID being the first two.
    QStringList marks;
    const QList<QPair<QString, QString>> levels = CPath(path).decomposed(false, true, false, false);
    for (const QPair<QString, QString> &level : levels) {
        marks << QStringLiteral("?");
        values << QVariant(level.first);
    }
    const CDBFileFlag::Filter filter
        = trashed ? CDBFileFlag::TrashedDirectories : CDBFileFlag::DirectoriesNotTrashed;
    // Three kinds of rows match within the Space: the file itself whatever its flags, the folders
    // above it that pass the filter, and the root entry, which has an empty Path. A text sorts
    // after its own prefix, so ORDER BY Path puts the root first and an outer folder before the
    // ones inside it.
    const QString statement
        = QStringLiteral("SELECT ID, Path, Name FROM tbl_file WHERE SpaceID = ? AND (ID = ? OR "
                         "((Path || Name) IN (%1) AND Flags IN (%2)) OR (Path = '' AND NAME = "
                         "'/')) ORDER BY Path")
              .arg(marks.join(QStringLiteral(", ")), CDBFileFlag().getFlagFilter(filter, true));
    return runPrepared(statement, values);
}

// ---- values ----------------------------------------------------------------

bool CDBAPI::hasMatchingFileFlags(unsigned int spaceID, const QString &flags)
{
    // The answer is whether a first row can be fetched, so LIMIT 1 spares the search for more.
    // With empty flags the question becomes whether the Space has any file row.
    QString statement = QStringLiteral("SELECT ID FROM tbl_file F WHERE F.SpaceID = ?");
    if (!flags.isEmpty())
        statement += QStringLiteral(" AND F.Flags IN (%1)").arg(flags);
    statement += QStringLiteral(" LIMIT 1");
    return runPrepared(statement, {QVariant(spaceID)}).next();
}

int CDBAPI::getListFilesCount(unsigned int spaceID, const QString &path, const QString &name,
    const QString &flags, const QString &search, Qt::CaseSensitivity cs)
{
    // The count always covers the whole tree: clause and value are both built with recursive set
    // to true.
    QString statement = QStringLiteral("SELECT COUNT(*) FROM tbl_file WHERE SpaceID = ? AND %1")
                            .arg(filePathClause(QStringLiteral("Path"), true));
    // The name is a folder inside path, and the entries below that folder are counted, not the
    // folder's namesakes.
    CPath folder(path);
    folder.append(CPath(name));
    QVariantList values{QVariant(spaceID), filePathValue(folder.dbPathAndName(), true)};
    if (!search.isEmpty()) {
        statement += fileNameFilterClause(QStringLiteral("Name"), cs);
        values << fileNameFilterValue(search, CDBGlobal::Contains, cs);
    }
    if (!flags.isEmpty())
        statement += QStringLiteral(" AND Flags IN (%1)").arg(flags);
    CDBQuery query = runPrepared(statement, values);
    // COUNT(*) delivers a row even when nothing matches, so 0 is a real count, while -1 tells the
    // caller that the query failed.
    if (!query.isActive() || !query.next())
        return -1;
    return query.valueAsInt(0, nullptr, true);
}

bool CDBAPI::setFileCurrentVersionID(unsigned int fileID, unsigned int versionID)
{
    return setValueByID(
        fileID, QStringLiteral("tbl_file"), QStringLiteral("CurrentVersionID"), QVariant(versionID));
}
