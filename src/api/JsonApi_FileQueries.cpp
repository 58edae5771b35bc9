// The read-only JSON functions on files and folders: single files, folder
// contents, folder sizes, files not yet on the server, and the file search.
// Each reads its parameters, asks the item cache and shapes the records with
// the file views; nothing changes and nothing is waited for. Main thread.

#include "api/JsonApi.h"

#include <QCoreApplication>
#include <QSet>

#include "api/FileSearch.h"
#include "api/FileView.h"
#include "core/GuiItemCache.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "misc/Cont.h"
#include "misc/Path.h"

namespace {

QString fileQueriesTr(const char *text)
{
    return QCoreApplication::translate("CJsonApi", text);
}

// Every listing answers an empty list when the cache is gone (shutdown).
QList<CDBFile> fileQueriesDirContent(const CSpacePathKey &key)
{
    CGuiItemCache *cache = CGuiItemCache::instance();
    return cache ? cache->getDirContent(key) : QList<CDBFile>();
}

} // namespace

QVariant CJsonApi::getFile()
{
    const unsigned int id = getParameter<unsigned int>(QStringLiteral("id")).valueOr(0);
    return getFileByID(id, [this](const CDBFile &file) { return fileToVariant(file); });
}

QVariant CJsonApi::getFiles()
{
    return withFileKey(
        [this](CSpacePathKey key) {
            CGuiItemCache *cache = CGuiItemCache::instance();
            const QList<CDBFile> files = cache ? cache->getFiles(key) : QList<CDBFile>();
            return mapToVariant<CDBFile>([this](const CDBFile &file) { return fileToVariant(file); }, files);
        },
        false);
}

QVariant CJsonApi::getFolderContent()
{
    return withFileKey(
        [](CSpacePathKey key) { return mapToVariant<CDBFile>(fileIdTovariant, fileQueriesDirContent(key)); },
        false);
}

QVariant CJsonApi::getFullFolderContent()
{
    return withFileKey(
        [this](CSpacePathKey key) {
            return mapToVariant<CDBFile>(
                [this](const CDBFile &file) { return fileToVariant(file); }, fileQueriesDirContent(key));
        },
        false);
}

QVariant CJsonApi::getFolderContentState()
{
    return withFileKey(
        [](CSpacePathKey key) {
            return mapToVariant<CDBFile>(fileToFileStateVariant, fileQueriesDirContent(key));
        },
        true);
}

QVariant CJsonApi::getFolderInfo()
{
    return withFileKey(
        [](CSpacePathKey key) {
            CGuiItemCache *cache = CGuiItemCache::instance();
            long long size = 0;
            int files = 0;
            getFolderSizeInfo(cache ? cache->getFile(key) : CDBFile(), &size, &files);
            QVariantMap info;
            info.insert(FileViewKeys::Size, qint64(size));
            info.insert(FileViewKeys::Files, files);
            return QVariant(info);
        },
        true);
}

QVariant CJsonApi::getFilesWithUnconfirmedVersionsOrDelayedUploads()
{
    return withFileKey(
        [](CSpacePathKey key) {
            CGuiItemCache *cache = CGuiItemCache::instance();
            QList<CDBFile> files = cache
                ? cache->listFilesWithUnconfirmedVersionsOrDelayedUploads({key.getSpaceID()},
                      key.getPath().absolutePathAndName(false, false), QString(),
                      CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleEntriesNotTrashed, true), true, false)
                : QList<CDBFile>();
            // Without held-back uploads the listing gives a file once per
            // unconfirmed version; a client lists each file once.
            CFileSearch::removeAdjacentDuplicates(&files);
            return mapToVariant<CDBFile>(fileToFileStatePathVariant, files);
        },
        true);
}

QVariant CJsonApi::findFiles()
{
    QList<unsigned int> spaceIDs
        = getListParameter<unsigned int>(QStringLiteral("spaceIds")).valueOr(QList<unsigned int>());
    if (spaceIDs.isEmpty()) {
        CSpaceManager *manager = sSpaceManager();
        if (manager)
            spaceIDs = manager->getAllNonArchivedSpaceIDs().values();
    }
    const QString path = getStringParameter(QStringLiteral("path")).valueOr(QStringLiteral("/"));
    const QString search = getStringParameter(QStringLiteral("search")).valueOr(QString());
    const bool recursive = getBoolParameter(QStringLiteral("recursive")).valueOr(false);

    CFileSearch::Filters filters;
    QString error;
    if (!CFileSearch::readFilters(
            getListParameter<QString>(QStringLiteral("filters")).valueOr(QList<QString>()), &filters, &error))
        return jsonError(AE_InvalidParameter, error);

    // No Space, no allowed Flags value or no folder: nothing can match, and
    // the listings refuse such arguments.
    QList<CDBFile> rows;
    CGuiItemCache *cache = CGuiItemCache::instance();
    if (cache && !spaceIDs.isEmpty() && !filters.flagValues.isEmpty() && !path.isEmpty()) {
        const QString flags = CFileSearch::flagText(filters.flagValues);
        rows = filters.unconfirmed
            ? cache->listFilesWithUnconfirmedVersionsOrDelayedUploads(spaceIDs, path, search, flags, recursive, false)
            : cache->listAllEntries(spaceIDs, path, search, flags, filters.condition, recursive, false);
    }
    CFileSearch::removeAdjacentDuplicates(&rows);

    const QStringList sortBy
        = getListParameter<QString>(QStringLiteral("sortBy")).valueOr(QList<QString>{QStringLiteral("name")});
    QMap<unsigned int, double> addedTimes;
    if (rows.size() > 1 && CFileSearch::needsAddedTimes(sortBy)) {
        QSet<unsigned int> ids;
        ids.reserve(rows.size());
        for (const CDBFile &file : rows)
            ids.insert(file.getID());
        addedTimes = CDBAPI().getFileAddedTimes(ids);
    }
    const CFileSearch::RecentVersion recentVersion = [cache](const CDBFile &file) {
        return cache ? cache->getRecentVersion(file, true) : CDBVersion();
    };
    QString unknownKey;
    if (!CFileSearch::sort(&rows, sortBy, recentVersion, addedTimes, &unknownKey))
        return jsonError(AE_InvalidParameter, fileQueriesTr("Invalid sortBy parameter: '%1'").arg(unknownKey));

    const QList<CDBFile> page = CFileSearch::page(rows, getParameter<int>(QStringLiteral("start")).valueOr(0),
        getParameter<int>(QStringLiteral("limit")).valueOr(-1));
    QVariantMap result;
    result.insert(FileViewKeys::Files,
        mapToVariant<CDBFile>([this](const CDBFile &file) { return fileToVariant(file); }, page));
    result.insert(FileViewKeys::TotalFiles, rows.size());
    return result;
}
