/*
 * Looks up file rows and turns them into CDBFile records. A record finder makes a CDBAPI for the
 * one call, lets it run the query and hands the result to getList() or getEntry() of the record
 * template, which load the rows and report through ok. Filters first become lists of flag values,
 * and the folder listings share one helper, so they differ only in direction, folder and search.
 * The breadcrumb functions bypass the template and build plain variant maps; the list class
 * removes records in place by ID.
 */
#include "db/DBFile.h"

#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "misc/Path.h"

namespace {

// The filter becomes a comma-separated list of the whole Flags values it accepts, not a bit mask.
// Passing true drops the combinations CDBFileFlag::isValid() refuses, so 0, for example, is never
// listed.
QString dbFileFinderFlags(CDBFileFlag::Filter filter)
{
    return CDBFileFlag().getFlagFilter(filter, true);
}

// Every folder listing: one Space, ordered by path (then name), all columns,
// no limit and no cursor.
QList<CDBFile> dbFileFinderList(unsigned int spaceID, const QString &path, CDBFileFlag::Filter filter,
    bool recursive, CDBFile::FilterCondition condition, bool ascending, const QString &search,
    CDBGlobal::Location location, Qt::CaseSensitivity cs, bool *ok)
{
    CDBAPI api;
    return CDBFile::getList(api.listFilesWithDetails({spaceID}, path, dbFileFinderFlags(filter), recursive,
                                true, false, ascending, condition, search, location, cs, 0, 0, true),
        ok);
}

// CPath does the joining, and its dbPathAndName() form is what the listing takes as the folder
// path.
QString dbFileFinderFolder(const QString &parentPath, const QString &name)
{
    CPath folder(parentPath);
    folder.append(CPath(name));
    return folder.dbPathAndName();
}

// Both breadcrumb functions build their maps here, so the keys stay the same for the reader. The
// values are variants because they come from query columns in one case and from plain arguments in
// the other.
QVariantMap dbFileFinderComponent(
    unsigned int spaceID, const QVariant &fileID, const QVariant &path, const QVariant &name)
{
    QVariantMap component;
    component.insert(QStringLiteral("SpaceID"), spaceID);
    component.insert(QStringLiteral("FileID"), fileID);
    component.insert(QStringLiteral("Path"), path);
    component.insert(QStringLiteral("Name"), name);
    return component;
}

} // namespace

QList<CDBFile> CDBFile::getEntries(unsigned int spaceID, const QString &path, const QString &name,
    CDBFileFlag::Filter filter, bool *ok)
{
    CDBAPI api;
    return getList(api.getFile(spaceID, path, name, dbFileFinderFlags(filter)), ok);
}

QList<CDBFile> CDBFile::listEntriesAsc(unsigned int spaceID, const QString &path,
    CDBFileFlag::Filter filter, bool recursive, FilterCondition condition, bool *ok)
{
    // A null search text asks for the listing without a name match; the location and case
    // arguments only accompany it.
    return dbFileFinderList(
        spaceID, path, filter, recursive, condition, true, QString(), CDBGlobal::Exact, Qt::CaseSensitive, ok);
}

QList<CDBFile> CDBFile::listEntriesDesc(unsigned int spaceID, const QString &path,
    CDBFileFlag::Filter filter, bool recursive, FilterCondition condition, bool *ok)
{
    return dbFileFinderList(
        spaceID, path, filter, recursive, condition, false, QString(), CDBGlobal::Exact, Qt::CaseSensitive, ok);
}

QList<CDBFile> CDBFile::listEntriesAsc(unsigned int spaceID, const QString &parentPath,
    const QString &name, CDBFileFlag::Filter filter, bool recursive, FilterCondition condition,
    const QString &search, CDBGlobal::Location location, Qt::CaseSensitivity cs, bool *ok)
{
    return dbFileFinderList(spaceID, dbFileFinderFolder(parentPath, name), filter, recursive, condition,
        true, search, location, cs, ok);
}

QList<CDBFile> CDBFile::listEntriesDesc(unsigned int spaceID, const QString &parentPath,
    const QString &name, CDBFileFlag::Filter filter, bool recursive, FilterCondition condition,
    const QString &search, CDBGlobal::Location location, Qt::CaseSensitivity cs, bool *ok)
{
    return dbFileFinderList(spaceID, dbFileFinderFolder(parentPath, name), filter, recursive, condition,
        false, search, location, cs, ok);
}

QList<CDBFile> CDBFile::listTrashedDirs(
    unsigned int spaceID, const QDateTime &before, const QString &path, bool *ok)
{
    CDBAPI api;
    return getList(api.listTrashedDirs(spaceID, before, path), ok);
}

QList<CDBFile> CDBFile::getFileEntriesByMinimumVersionNo(unsigned int spaceID, unsigned int count, bool *ok)
{
    CDBAPI api;
    return getList(api.getFileEntriesByMinimumVersionNo(spaceID, count, QString()), ok);
}

CDBFile CDBFile::getEntryByGlobalID(const QByteArray &globalID, bool *ok)
{
    CDBAPI api;
    return getEntry(api.getFile(globalID), ok);
}

CDBFile CDBFile::getEntryByVersionID(unsigned int versionID, bool *ok)
{
    CDBAPI api;
    // The argument's type picks the overload: a number is taken as the version's ID, a byte array
    // as its global ID.
    return getEntry(api.getFileOfVersion(versionID), ok);
}

CDBFile CDBFile::getEntryByVersionGlobalID(const QByteArray &versionGlobalID, bool *ok)
{
    CDBAPI api;
    return getEntry(api.getFileOfVersion(versionGlobalID), ok);
}

QList<CDBFile> CDBFile::getEntriesByResourceID(const QByteArray &resourceID, bool *ok)
{
    CDBAPI api;
    return getList(api.getFilesByResourceID(resourceID), ok);
}

QList<QVariant> CDBFile::getPathComponents(
    unsigned int spaceID, unsigned int fileID, const QString &path, bool trashed)
{
    QList<QVariant> components;
    CDBAPI api;
    CDBQuery query = api.getPathNameIDComponents(spaceID, fileID, path, trashed);
    if (!query.isActive())
        return components;
    // The rows are appended in the order the query delivers them, so the root-first order has to
    // come from the query. SpaceID is the caller's value, not a column.
    while (query.next())
        components.append(dbFileFinderComponent(spaceID, query.value(QStringLiteral("ID")),
            query.value(QStringLiteral("Path")), query.value(QStringLiteral("Name"))));
    return components;
}

QList<QVariant> CDBFile::mkTargetFileComponent(
    unsigned int spaceID, unsigned int rootFileID, unsigned int fileID, const QString &name)
{
    // No query is needed because the parent is known to be the root. With root 1, file 7 and
    // "x.txt" the maps are (1, "", "/") and (7, "/", "x.txt"). For a deeper entry the fixed "/"
    // would be the wrong Path.
    return {dbFileFinderComponent(spaceID, rootFileID, QStringLiteral(""), QStringLiteral("/")),
        dbFileFinderComponent(spaceID, fileID, QStringLiteral("/"), name)};
}

int CDBFileList::removeAll(unsigned int id)
{
    int removed = 0;
    // The iterator moves on only when nothing was erased, since erase() already returns the next
    // element; otherwise the second of two adjacent matches would be skipped. IDs 5, 5, 7 with id
    // 5 leave 7 and return 2. end() is read again on each pass because erasing invalidates the old
    // one.
    for (auto it = begin(); it != end();) {
        if (it->getID() == id) {
            it = erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}
