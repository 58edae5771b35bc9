/*
 * Runs the cache's listing queries and answers which versions a package holds. A listing by Space
 * IDs and path checks its arguments, queries under the database lock, releases that lock and
 * passes the rows to finishListing(), which stores them in the file cache. The overloads that take
 * a key check it and forward its Space and path. listSoftLockedFiles() differs: it queries in
 * slices and keeps both the database lock and the file mutex until it returns. The package methods
 * take the database lock before the package mutex, and changing that order risks a deadlock
 * between threads.
 */
#include "core/GuiItemCache.h"

#include <QMutexLocker>

#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "kernel/Global.h"
#include "transfer/TransferManager.h"

namespace {

// Global IDs per query of the soft-locked files.
const int guiItemListingGlobalIDSlice = 200;

// Returns the condition it was given, so callers chain several checks with ||: the first one that
// fails is reported, the rest are not evaluated and the caller returns an empty list. The text
// tells the reader of the report which check it was.
bool guiItemListingCheck(bool condition, const char *text)
{
    if (!condition)
        kmPrintAssert(text, "src/core/CGuiItemCache", __LINE__, nullptr);
    return condition;
}

bool guiItemListingKeyValid(const CSpacePathKey &key)
{
    return guiItemListingCheck(key.isValid(), "key.m_SpaceID && !key.m_Path.isEmpty()");
}

QString guiItemListingPath(const CSpacePathKey &key)
{
    return key.getPath().absolutePathAndName(false, false);
}

// Whole name, or anywhere in it.
CDBGlobal::Location guiItemListingLocation(bool exactName)
{
    return exactName ? CDBGlobal::Exact : CDBGlobal::Contains;
}

// The database lock for the listing's scope.
class CGuiItemListingDatabaseLock
{
    Q_DISABLE_COPY(CGuiItemListingDatabaseLock)

public:
    // Locks on construction, so an early return after a failed check still unlocks through the
    // destructor.
    CGuiItemListingDatabaseLock() { CDBConnection::lockDatabase(); }
    ~CGuiItemListingDatabaseLock() { release(); }
    void release()
    {
        // The flag allows one unlock per object: a listing that calls release() itself would
        // otherwise unlock a second time when the destructor runs.
        if (m_Held) {
            m_Held = false;
            CDBConnection::unlockDatabase();
        }
    }

private:
    bool m_Held = true;
};

} // namespace

// The caller has released the database lock: grow the caches for the rows,
// then store them.
QList<CDBFile> CGuiItemCache::finishListing(const QList<CDBFile> &rows, bool ok)
{
    // A failed query leaves the file cache as it was and gives the caller an empty list, which
    // looks the same as a listing without matches.
    if (!guiItemListingCheck(ok, "ok"))
        return {};
    // Comes before the file mutex is taken because the hint concerns the version cache too, and
    // two cache mutexes must not be held together. With 5000 rows the file cache gets room for at
    // least 6000 entries, so storing the last rows does not push out the first.
    setCapacityHint(rows.size());
    QMutexLocker locker(&m_FileMutex);
    storeFiles(rows);
    return rows;
}

QList<CDBFile> CGuiItemCache::listAllEntries(const QList<unsigned int> &spaceIDs, const QString &path,
    const QString &namePattern, const QString &fileFlagCombinationList, CDBFile::FilterCondition condition,
    bool recursive, bool exactName)
{
    if (!CTask::isApplicationRunning())
        return {};
    // Taken before the argument checks; each return below gives it back through the destructor.
    CGuiItemListingDatabaseLock database;
    if (!guiItemListingCheck(!spaceIDs.isEmpty(), "!spaceIDs.isEmpty()")
        || !guiItemListingCheck(!path.isEmpty(), "!path.isEmpty()")
        || !guiItemListingCheck(!fileFlagCombinationList.isEmpty(), "!fileFlagCombinationList.isEmpty()"))
        return {};
    CDBAPI api;
    bool ok = false;
    // The rows are read into a list while the lock is held, so nothing after release() depends on
    // the database.
    const QList<CDBFile> rows = CDBFile::getList(
        api.listFilesWithDetails(spaceIDs, path, fileFlagCombinationList, recursive, true, false, true, condition,
            namePattern, guiItemListingLocation(exactName), Qt::CaseInsensitive, 0, 0, true),
        &ok);
    // Ends the database lock before the caches are touched, so other threads can query while the
    // rows are stored.
    database.release();
    return finishListing(rows, ok);
}

QList<CDBFile> CGuiItemCache::listAllEntries(const CSpacePathKey &key, const QString &namePattern,
    const QString &fileFlagCombinationList, CDBFile::FilterCondition condition, bool recursive, bool exactName)
{
    if (!guiItemListingKeyValid(key)
        || !guiItemListingCheck(!fileFlagCombinationList.isEmpty(), "!fileFlagCombinationList.isEmpty()"))
        return {};
    // The Space list has exactly one element here, so the check for an empty list in the overload
    // cannot fail. The check for a running application is also left to that overload.
    return listAllEntries({key.getSpaceID()}, guiItemListingPath(key), namePattern, fileFlagCombinationList,
        condition, recursive, exactName);
}

QList<CDBFile> CGuiItemCache::listFilesWithUnconfirmedVersionsOrDelayedUploads(
    const QList<unsigned int> &spaceIDs, const QString &path, const QString &namePattern,
    const QString &fileFlagCombinationList, bool recursive, bool exactName)
{
    if (!CTask::isApplicationRunning())
        return {};
    CGuiItemListingDatabaseLock database;
    if (!guiItemListingCheck(!spaceIDs.isEmpty(), "!spaceIDs.isEmpty()")
        || !guiItemListingCheck(!path.isEmpty(), "!path.isEmpty()")
        || !guiItemListingCheck(!fileFlagCombinationList.isEmpty(), "!fileFlagCombinationList.isEmpty()"))
        return {};
    QSet<CTransferTypes::Type> types{CTransferTypes::DB_TRANSFEROUT_BLOB};
    CTransferManager *transfers = CTransferManager::instance();
    // Without a transfer manager the answer is false and the query runs as if no upload were
    // delayed. The value is worked out once for the whole list of Spaces, not per file.
    const bool delayed = transfers && transfers->hasDelayedBlobsInTransferOut(spaceIDs, types);
    CDBAPI api;
    bool ok = false;
    const QList<CDBFile> rows = CDBFile::getList(
        api.listFilesWithUnconfirmedVersionsOrDelayedUploads(spaceIDs, path, fileFlagCombinationList, delayed,
            recursive, true, namePattern, guiItemListingLocation(exactName), Qt::CaseInsensitive, 0),
        &ok);
    database.release();
    return finishListing(rows, ok);
}

QList<CDBFile> CGuiItemCache::listFilesWithUnconfirmedVersionsOrDelayedUploads(const CSpacePathKey &key,
    const QString &namePattern, const QString &fileFlagCombinationList, bool recursive, bool exactName)
{
    if (!guiItemListingKeyValid(key)
        || !guiItemListingCheck(!fileFlagCombinationList.isEmpty(), "!fileFlagCombinationList.isEmpty()"))
        return {};
    return listFilesWithUnconfirmedVersionsOrDelayedUploads({key.getSpaceID()}, guiItemListingPath(key),
        namePattern, fileFlagCombinationList, recursive, exactName);
}

QList<CDBFile> CGuiItemCache::listSoftLockedFiles(const QString &path, const QString &namePattern,
    const QString &fileFlagCombinationList, const QList<QByteArray> &fileGlobalIDs, bool recursive,
    bool exactName)
{
    if (!CTask::isApplicationRunning())
        return {};
    CGuiItemListingDatabaseLock database;
    if (!guiItemListingCheck(!fileGlobalIDs.isEmpty(), "!fileGlobalIDs.isEmpty()")
        || !guiItemListingCheck(!path.isEmpty(), "!path.isEmpty()")
        || !guiItemListingCheck(!fileFlagCombinationList.isEmpty(), "!fileFlagCombinationList.isEmpty()"))
        return {};
    // The number of rows is not known yet, so the number of global IDs asked for sizes the caches.
    // This has to precede the file mutex for the same reason as in finishListing().
    setCapacityHint(fileGlobalIDs.size());
    CDBAPI api;
    QList<CDBFile> result;
    // Held across the slices, since storeFiles() expects its caller to own it. It is declared
    // after the database lock and so is released before it.
    QMutexLocker locker(&m_FileMutex);
    // The loop ends at the first empty slice, as mid() past the end yields an empty list. With 450
    // IDs the slices start at 0, 200 and 400, the last with 50 IDs, and position 600 stops it. An
    // ID given both at index 0 and at index 200 is queried twice, and its rows are appended twice.
    for (int position = 0;; position += guiItemListingGlobalIDSlice) {
        const QList<QByteArray> slice = fileGlobalIDs.mid(position, guiItemListingGlobalIDSlice);
        if (slice.isEmpty())
            break;
        bool ok = false;
        const QList<CDBFile> rows = CDBFile::getList(api.listFilesByGlobalIDs(slice, path, fileFlagCombinationList,
                                                          recursive, namePattern, guiItemListingLocation(exactName),
                                                          Qt::CaseInsensitive),
            &ok);
        // Rows of earlier slices stay in the file cache even though the caller gets nothing: they
        // were read successfully.
        if (!guiItemListingCheck(ok, "ok"))
            return {};
        storeFiles(rows);
        result += rows;
    }
    return result;
}

QList<CDBFile> CGuiItemCache::listSoftLockedFiles(const CSpacePathKey &key, const QString &namePattern,
    const QString &fileFlagCombinationList, const QList<QByteArray> &fileGlobalIDs, bool recursive,
    bool exactName)
{
    if (!guiItemListingKeyValid(key)
        || !guiItemListingCheck(!fileFlagCombinationList.isEmpty(), "!fileFlagCombinationList.isEmpty()"))
        return {};
    return listSoftLockedFiles(
        guiItemListingPath(key), namePattern, fileFlagCombinationList, fileGlobalIDs, recursive, exactName);
}

QList<CDBFile> CGuiItemCache::listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions(
    const QList<unsigned int> &spaceIDs, const QString &path, const QString &namePattern, bool recursive,
    bool exactName)
{
    if (!CTask::isApplicationRunning())
        return {};
    CGuiItemListingDatabaseLock database;
    // There is no flag list to check here, because this query takes none.
    if (!guiItemListingCheck(!spaceIDs.isEmpty(), "!spaceIDs.isEmpty()")
        || !guiItemListingCheck(!path.isEmpty(), "!path.isEmpty()"))
        return {};
    CDBAPI api;
    bool ok = false;
    const QList<CDBFile> rows = CDBFile::getList(
        api.listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions(spaceIDs, CDBAPI::DRC_Files, true, true, path,
            recursive, true, false, true, false, true, namePattern, guiItemListingLocation(exactName),
            Qt::CaseInsensitive, 0, 0),
        &ok);
    database.release();
    return finishListing(rows, ok);
}

QList<CDBFile> CGuiItemCache::listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions(
    const CSpacePathKey &key, const QString &namePattern, bool recursive, bool exactName)
{
    if (!guiItemListingKeyValid(key))
        return {};
    return listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions(
        {key.getSpaceID()}, guiItemListingPath(key), namePattern, recursive, exactName);
}

// ---- package contents ------------------------------------------------------

QPair<unsigned int, QVector<unsigned int>> CGuiItemCache::loadPackage(const QByteArray &resourceID)
{
    // Touches no member. Both callers hold the database lock around it and decide themselves
    // whether the result is cached.
    CDBAPI api;
    return api.getVersionIDsByResourceID(resourceID);
}

QVector<unsigned int> CGuiItemCache::getVersionsInPackage(const QByteArray &resourceID, bool load)
{
    {
        // The inner scope frees the package mutex before the database lock is requested. Keeping
        // it would reverse the lock order and could deadlock with
        // getResourceIDsForSinglePackages(). The returned vector is copied while the mutex is
        // still held.
        QMutexLocker locker(&m_PackageMutex);
        if (const auto *content = m_Packages.object(resourceID))
            return content->second;
    }
    if (!load)
        return {};
    CGuiItemListingDatabaseLock database;
    QMutexLocker locker(&m_PackageMutex);
    // The cache is not looked at again after the wait for the locks. If another thread has loaded
    // the package meanwhile, it is read once more and insert() replaces the entry.
    const QPair<unsigned int, QVector<unsigned int>> content = loadPackage(resourceID);
    // An empty answer is not remembered, so a package without versions is queried again at the
    // next call.
    if (!content.second.isEmpty())
        m_Packages.insert(resourceID, content);
    return content.second;
}

QSet<QByteArray> CGuiItemCache::getResourceIDsForSinglePackages(unsigned int spaceID)
{
    CGuiItemListingDatabaseLock database;
    QMutexLocker locker(&m_PackageMutex);
    CDBAPI api;
    const QSet<QByteArray> resourceIDs = api.getResourceIDsBySpaceID(spaceID);
    // Room for every package of the Space, so that this pass keeps its own entries.
    if (resourceIDs.size() > m_Packages.maxCost())
        m_Packages.setMaxCost(resourceIDs.size());
    QSet<QByteArray> single;
    for (const QByteArray &resourceID : resourceIDs) {
        QVector<unsigned int> versions;
        // A hit becomes the most recent entry, so evictions during this pass fall on entries it
        // has not used yet.
        if (const auto *content = m_Packages.object(resourceID)) {
            versions = content->second;
        } else {
            const QPair<unsigned int, QVector<unsigned int>> loaded = loadPackage(resourceID);
            if (!loaded.second.isEmpty())
                m_Packages.insert(resourceID, loaded);
            versions = loaded.second;
        }
        // A package holding only version 7 counts; one holding 7 and 9, or none at all, does not.
        if (versions.size() == 1)
            single.insert(resourceID);
    }
    return single;
}

void CGuiItemCache::invalidatePackageContentCache()
{
    QMutexLocker locker(&m_PackageMutex);
    // Drops the entries but keeps the maximum, including one raised by
    // getResourceIDsForSinglePackages().
    m_Packages.clear();
}
