/*
 * Answers lookups of file, version and inbox records from memory and goes to the database for what
 * is not held. Each kind of record has its own cache with a cost limit and its own mutex. A lookup
 * by ID tries the cache first, then takes the database lock to query and stores the rows under the
 * mutex; lookups of files by Space path query each time and refresh the cache on the way. Locks
 * are taken in the order database, inboxes, then files or versions, and new code has to keep to
 * it. The maybeStore and invalidate methods bring in changes, and a load is refused once the
 * application no longer runs.
 */
#include "core/GuiItemCache.h"

#include <cmath>

#include <QMutexLocker>

#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "kernel/Global.h"

Q_GLOBAL_STATIC(CGuiItemCache, kmGuiItemCache)

namespace {

// 1000 entries of each kind until results ask for more.
const int guiItemCacheInitialCost = 1000;
// File IDs per query when a list of misses is loaded.
const int guiItemCacheFileSlice = 500;

void guiItemCacheAssert(const char *condition)
{
    // __LINE__ is the line of this call whichever check failed, so only the condition text tells
    // the checks apart. The code goes on after the report, so a caller has to return by itself
    // when its data cannot be used.
    kmPrintAssert(condition, "src/core/CGuiItemCache", __LINE__, nullptr);
}

bool guiItemCacheKeyValid(const CSpacePathKey &key)
{
    if (key.isValid())
        return true;
    guiItemCacheAssert("key.m_SpaceID && !key.m_Path.isEmpty()");
    return false;
}

CDBFileFlag::Filter guiItemCacheKeyFilter(const CSpacePathKey &key)
{
    return key.isTrashed() ? CDBFileFlag::VisibleTrashedEntries : CDBFileFlag::VisibleEntriesNotTrashed;
}

} // namespace

// The process-wide database lock for a scope, released early on request.
class CGuiItemCacheDatabaseLock
{
    Q_DISABLE_COPY(CGuiItemCacheDatabaseLock)

public:
    CGuiItemCacheDatabaseLock() { CDBConnection::lockDatabase(); }
    ~CGuiItemCacheDatabaseLock() { release(); }
    // May be called before the scope ends; m_Held then keeps the destructor from unlocking a
    // second time. That matters because these locks nest: a surplus unlock could give up the hold
    // of an outer scope, such as getInbox() around getFilesByIDList().
    void release()
    {
        if (m_Held) {
            m_Held = false;
            CDBConnection::unlockDatabase();
        }
    }

private:
    bool m_Held = true;
};

CGuiItemCache::CGuiItemCache()
    : m_Files(guiItemCacheInitialCost)
    , m_Versions(guiItemCacheInitialCost)
    , m_Inboxes(guiItemCacheInitialCost)
    , m_Packages(guiItemCacheInitialCost)
{
}

CGuiItemCache::~CGuiItemCache() = default;

CGuiItemCache *CGuiItemCache::instance()
{
    return kmGuiItemCache();
}

// Unlike instance(), this does not create the cache, so it can be asked at exit or before first
// use.
bool CGuiItemCache::exists()
{
    return kmGuiItemCache.exists() && !kmGuiItemCache.isDestroyed();
}

bool CGuiItemCache::isDestroyed()
{
    return kmGuiItemCache.isDestroyed();
}

// ---- storing ---------------------------------------------------------------

void CGuiItemCache::storeFile(const CDBFile &file)
{
    // Takes no lock itself: the caller holds m_FileMutex, so that a load or a contains() test and
    // the storing form one step.
    m_Files.insert(file.getID(), file);
}

void CGuiItemCache::storeFiles(const QList<CDBFile> &files)
{
    for (const CDBFile &file : files)
        storeFile(file);
}

void CGuiItemCache::storeVersion(const CDBVersion &version)
{
    // As with files, the caller already holds the mutex, here m_VersionMutex.
    m_Versions.insert(version.getID(), version);
}

void CGuiItemCache::storeVersions(const QList<CDBVersion> &versions)
{
    for (const CDBVersion &version : versions)
        storeVersion(version);
}

// Builds the key an inbox is cached under from its folder's record, after checking that the two
// belong together. Any mismatch of Space, type or path is reported and gives an invalid key, which
// the callers take as "do nothing".
CSpacePathKey CGuiItemCache::inboxKey(const CDBInbox &inbox, const CDBFile &inboxDir)
{
    if (inbox.getSpaceID() != inboxDir.getSpaceID()) {
        guiItemCacheAssert("inbox.getSpaceID() == inboxDir.getSpaceID()");
        return CSpacePathKey();
    }
    if (!inboxDir.isDirectory()) {
        guiItemCacheAssert("inboxDir.isDirectory()");
        return CSpacePathKey();
    }
    // Only reported, not refused: the key carries the trashed state, so an inbox in a trashed
    // folder still gets a key of its own.
    if (inboxDir.isTrashed())
        guiItemCacheAssert("!inboxDir.isTrashed()");
    // A folder record keeps its parent path and its name apart, while the inbox has the whole
    // path. A folder "Inbox" in "/Team" therefore has to match an inbox path of "/Team/Inbox".
    CPath inboxPath(inboxDir.getPath());
    inboxPath.append(CPath(inboxDir.getName()));
    if (!(inboxPath == CPath(inbox.getPath()))) {
        guiItemCacheAssert("inboxPath == CPath(inbox.getPath())");
        return CSpacePathKey();
    }
    return CSpacePathKey(inboxDir.getSpaceID(), inboxPath, inboxDir.isTrashed());
}

void CGuiItemCache::storeInbox(const CDBInbox &inbox, const CDBFile &inboxDir)
{
    // The caller holds m_InboxMutex. An inbox that does not fit its folder is left out of the
    // cache.
    const CSpacePathKey key = inboxKey(inbox, inboxDir);
    if (key.isValid())
        m_Inboxes.insert(key, inbox);
}

// Makes room before a list is stored, so that its last records do not push out its first. Limits
// only grow here: a count of 1500 on fresh caches lifts files from 1000 to 2500 and versions to 2
// * 1500 + 1000 = 4000. Call it without m_FileMutex held, since it also takes m_VersionMutex and
// the two are otherwise not nested.
void CGuiItemCache::setCapacityHint(int count)
{
    {
        QMutexLocker locker(&m_FileMutex);
        if (count > m_Files.maxCost())
            m_Files.setMaxCost(count + guiItemCacheInitialCost);
    }
    QMutexLocker locker(&m_VersionMutex);
    const int versions = 2 * count + guiItemCacheInitialCost;
    if (versions > m_Versions.maxCost())
        m_Versions.setMaxCost(versions);
}

void CGuiItemCache::squeeze(float factor)
{
    // A factor of 0.25 on a total cost of 800 sets the limit to 200, while 1 or more changes
    // nothing. NaN needs its own test, as it fails both comparisons and would otherwise leave the
    // cache full. The lowered limit stays until setCapacityHint() or, for inboxes, getInbox()
    // raises it again.
    auto squeezeOne = [factor](auto &cache) {
        if (std::isnan(factor) || factor <= 0.0f)
            cache.clear();
        else if (factor < 1.0f)
            cache.setMaxCost(int(float(cache.totalCost()) * factor));
    };
    {
        QMutexLocker locker(&m_FileMutex);
        squeezeOne(m_Files);
    }
    {
        QMutexLocker locker(&m_VersionMutex);
        squeezeOne(m_Versions);
    }
    QMutexLocker locker(&m_InboxMutex);
    squeezeOne(m_Inboxes);
}

// ---- files -----------------------------------------------------------------

CDBFile CGuiItemCache::getFile(unsigned int id, bool load)
{
    if (id == 0)
        return CDBFile();
    {
        QMutexLocker locker(&m_FileMutex);
        // The pointer belongs to the cache and may go with the next change, so the record is
        // copied while the mutex is still held.
        if (const CDBFile *file = m_Files.object(id))
            return *file;
    }
    if (!load || !CTask::isApplicationRunning())
        return CDBFile();
    // The file mutex was let go above and is taken again only after the database lock. Waiting for
    // the database while holding the mutex could deadlock with a thread that holds the database
    // and wants the mutex.
    CGuiItemCacheDatabaseLock database;
    QMutexLocker locker(&m_FileMutex);
    bool ok = false;
    const CDBFile file = CDBFile::getEntryByID(id, &ok);
    // A failed or empty load is not remembered, so the next call for this ID queries again.
    if (!ok || !file.isValid(true))
        return CDBFile();
    storeFile(file);
    return file;
}

// Does not look in the cache first, because that is keyed by ID and cannot be searched by path. On
// the two early returns `ok` is not written, so the caller sets it to false beforehand, as
// getFile() below does.
QList<CDBFile> CGuiItemCache::getFiles(const CSpacePathKey &key, bool *ok)
{
    if (!CTask::isApplicationRunning())
        return {};
    CGuiItemCacheDatabaseLock database;
    if (!guiItemCacheKeyValid(key))
        return {};
    const QList<CDBFile> files = CDBFile::getEntries(key.getSpaceID(), key.getPath().dbPath(),
        key.getPath().dbName(), guiItemCacheKeyFilter(key), ok);
    // The query is done, so other threads may use the database while the rows are stored.
    database.release();
    QMutexLocker locker(&m_FileMutex);
    storeFiles(files);
    return files;
}

CDBFile CGuiItemCache::getFile(const CSpacePathKey &key)
{
    bool ok = false;
    const QList<CDBFile> files = getFiles(key, &ok);
    if (!ok || files.isEmpty())
        return CDBFile();
    // Several entries can share one path. The last one with a current version in the file system
    // wins, then the first that is not virtual, then simply the first. Of a virtual A, a plain B
    // and a C with file system version 7, C is returned; without C it is B, and with A alone it is
    // A.
    const CDBFile *candidate = nullptr;
    for (const CDBFile &file : files) {
        if (file.getCurrentVersionIDInFS() != 0)
            candidate = &file;
        else if (!candidate && !file.testFlag(CDBFileFlag::Virtual))
            candidate = &file;
    }
    return candidate ? *candidate : files.first();
}

QList<CDBFile> CGuiItemCache::getDirContent(const CSpacePathKey &key, bool *ok)
{
    if (!CTask::isApplicationRunning())
        return {};
    CGuiItemCacheDatabaseLock database;
    if (!guiItemCacheKeyValid(key))
        return {};
    bool loaded = false;
    const QList<CDBFile> files = CDBFile::listEntriesAsc(key.getSpaceID(), key.getPath().absolutePathAndName(),
        guiItemCacheKeyFilter(key), false, CDBFile::FC_None, &loaded);
    if (ok)
        *ok = loaded;
    if (ok && !*ok) {
        guiItemCacheAssert("!ok || *ok");
        return {};
    }
    database.release();
    // Comes before the storing, so that a folder with more entries than the limit still fits as a
    // whole.
    setCapacityHint(files.size());
    QMutexLocker locker(&m_FileMutex);
    storeFiles(files);
    return files;
}

// Returns the cached matches first and the loaded rows after them, so the result does not follow
// the order of `ids`. An unset `trashed` accepts both states. An empty `ids` counts as success.
QList<CDBFile> CGuiItemCache::getFilesByIDList(
    const QList<unsigned int> &ids, COptional<bool> trashed, bool *ok)
{
    if (ok)
        *ok = true;
    if (ids.isEmpty() || !CTask::isApplicationRunning())
        return {};
    QList<CDBFile> result;
    QList<unsigned int> missing;
    {
        QMutexLocker locker(&m_FileMutex);
        for (unsigned int id : ids) {
            const CDBFile *file = id ? m_Files.object(id) : nullptr;
            if (!file) {
                missing << id;
                continue;
            }
            // A cached file that fails the test is dropped and not added to `missing`: its record
            // is known, and a query would only filter it out again.
            if (file->testFlag(CDBFileFlag::Visible)
                && (!trashed.isSet() || file->isTrashed() == trashed.get()))
                result << *file;
        }
    }
    if (missing.isEmpty())
        return result;
    if (!CTask::isApplicationRunning())
        return {};
    CGuiItemCacheDatabaseLock database;
    // Counts all the requested IDs, not just the missing ones, so that the records found in the
    // cache and the loaded ones fit side by side.
    setCapacityHint(ids.size());
    const CDBFileFlag::Filter filter = !trashed.isSet()
        ? CDBFileFlag::VisibleEntries
        : (trashed.get() ? CDBFileFlag::VisibleTrashedEntries : CDBFileFlag::VisibleEntriesNotTrashed);
    const QString flags = CDBFileFlag().getFlagFilter(filter, true);
    CDBAPI api;
    QMutexLocker locker(&m_FileMutex);
    // Ends at the first empty slice. 1200 missing IDs give slices of 500, 500 and 200 at positions
    // 0, 500 and 1000, and the one at 1500 is empty.
    for (int position = 0;; position += guiItemCacheFileSlice) {
        const QList<unsigned int> slice = missing.mid(position, guiItemCacheFileSlice);
        if (slice.isEmpty())
            break;
        const QList<CDBFile> rows = CDBFile::getList(api.getFilesByIDList(slice, flags), ok);
        storeFiles(rows);
        result += rows;
    }
    return result;
}

// Like getFilesByIDList(), but keeps only files directly in the folder `key` names and in its
// trashed state. Cached records are compared here; for the others the query gets the key.
QList<CDBFile> CGuiItemCache::getFilesInPath(const QList<unsigned int> &ids, const CSpacePathKey &key, bool *ok)
{
    if (!guiItemCacheKeyValid(key))
        return {};
    if (ok)
        *ok = true;
    if (ids.isEmpty() || !CTask::isApplicationRunning())
        return {};
    QList<CDBFile> result;
    QList<unsigned int> missing;
    {
        QMutexLocker locker(&m_FileMutex);
        for (unsigned int id : ids) {
            const CDBFile *file = id ? m_Files.object(id) : nullptr;
            if (!file) {
                missing << id;
                continue;
            }
            if (file->testFlag(CDBFileFlag::Visible) && CPath(file->getPath()) == key.getPath()
                && file->isTrashed() == key.isTrashed())
                result << *file;
        }
    }
    if (missing.isEmpty())
        return result;
    if (!CTask::isApplicationRunning())
        return {};
    CGuiItemCacheDatabaseLock database;
    setCapacityHint(ids.size());
    CDBAPI api;
    QMutexLocker locker(&m_FileMutex);
    const QList<CDBFile> rows = CDBFile::getList(api.getFilesInPath(missing, key), ok);
    storeFiles(rows);
    result += rows;
    return result;
}

// ---- versions --------------------------------------------------------------

CDBVersion CGuiItemCache::getVersion(unsigned int id, bool load)
{
    // ID 0 stands for no version and gives an empty record without a query.
    if (id == 0)
        return CDBVersion();
    {
        QMutexLocker locker(&m_VersionMutex);
        if (const CDBVersion *version = m_Versions.object(id))
            return *version;
    }
    if (!load || !CTask::isApplicationRunning())
        return CDBVersion();
    CGuiItemCacheDatabaseLock database;
    QMutexLocker locker(&m_VersionMutex);
    bool ok = false;
    const CDBVersion version = CDBVersion::getEntryByID(id, &ok);
    if (!ok || !version.isValid(true))
        return CDBVersion();
    storeVersion(version);
    return version;
}

QList<CDBVersion> CGuiItemCache::getVersions(unsigned int fileID, CDBVersionFlag::Filter filter, bool *ok)
{
    if (!CTask::isApplicationRunning())
        return {};
    CGuiItemCacheDatabaseLock database;
    const QList<CDBVersion> versions = CDBVersion::getEntries(fileID, filter, ok);
    // The hint also lifts the file limit when the file has more versions than that limit.
    setCapacityHint(versions.size());
    QMutexLocker locker(&m_VersionMutex);
    storeVersions(versions);
    return versions;
}

// No filter is applied, neither to cached versions nor in the query. Cached ones come first, so
// the result can differ from `ids` in order.
QList<CDBVersion> CGuiItemCache::getVersionsByIdList(const QList<unsigned int> &ids, bool *ok)
{
    if (ok)
        *ok = true;
    if (ids.isEmpty() || !CTask::isApplicationRunning())
        return {};
    QList<CDBVersion> result;
    QList<unsigned int> missing;
    {
        QMutexLocker locker(&m_VersionMutex);
        for (unsigned int id : ids) {
            if (const CDBVersion *version = id ? m_Versions.object(id) : nullptr)
                result << *version;
            else
                missing << id;
        }
    }
    if (missing.isEmpty())
        return result;
    if (!CTask::isApplicationRunning())
        return {};
    CGuiItemCacheDatabaseLock database;
    const QList<CDBVersion> loaded = CDBVersion::getEntriesByIDList(missing, ok);
    setCapacityHint(loaded.size());
    QMutexLocker locker(&m_VersionMutex);
    storeVersions(loaded);
    result += loaded;
    return result;
}

CDBVersion CGuiItemCache::getRecentVersion(const CDBFile &file, bool load)
{
    if (!CTask::isApplicationRunning())
        return CDBVersion();
    // Taken before m_VersionMutex although the query comes later: getVersion() below locks the
    // database again when it loads, and without this outer lock the order would be version mutex,
    // then database. Without `load` no database is needed, so none is locked.
    QScopedPointer<CGuiItemCacheDatabaseLock> database(load ? new CGuiItemCacheDatabaseLock : nullptr);
    // getVersion() locks this mutex again on the same thread, so it has to be a recursive one.
    QMutexLocker locker(&m_VersionMutex);
    if (file.isDirectory()) {
        guiItemCacheAssert("false");
        return CDBVersion();
    }
    // The version present in the file system goes before the file's current version. Only when
    // both are 0 is the newest one looked up in the database.
    const unsigned int id = file.getCurrentVersionIDInFS() ? file.getCurrentVersionIDInFS() : file.getCurrentVersionID();
    if (id != 0)
        return getVersion(id, load);
    if (!load || !CTask::isApplicationRunning())
        return CDBVersion();
    bool ok = false;
    const CDBVersion newest = CDBVersion::getNewestVersion(file.getID(), &ok);
    // An invalid result is still returned to the caller but never cached.
    if (ok && newest.isValid(true))
        storeVersion(newest);
    return newest;
}

// ---- inboxes ---------------------------------------------------------------

CDBInbox CGuiItemCache::getInbox(const CSpacePathKey &key, bool load)
{
    if (!guiItemCacheKeyValid(key))
        return CDBInbox();
    {
        QMutexLocker locker(&m_InboxMutex);
        if (const CDBInbox *inbox = m_Inboxes.object(key))
            return *inbox;
    }
    if (!load || !CTask::isApplicationRunning())
        return CDBInbox();
    // The database lock stays held until the folder records are loaded:
    // waiting for it while holding the inbox mutex would invert the lock
    // order against callers that update inboxes under the database lock.
    CGuiItemCacheDatabaseLock database;
    QMutexLocker locker(&m_InboxMutex);
    bool ok = false;
    const QList<CDBInbox> inboxes =
        CDBInbox::getEntriesBySpaceID(key.getSpaceID(), CDBInboxFlag::InboxesNotDeleted, &ok);
    if (!ok) {
        guiItemCacheAssert("ok");
        return CDBInbox();
    }
    if (inboxes.isEmpty())
        return CDBInbox();
    const QHash<unsigned int, unsigned int> dirs =
        CDBInbox::lookupInboxDirs(key.getSpaceID(), CDBInboxFlag::InboxesNotDeleted);
    if (dirs.isEmpty())
        return CDBInbox();
    // Called for its side effect: it puts the folder records into the file cache, where the loop
    // below picks them up by ID.
    getFilesByIDList(dirs.values(), COptional<bool>(), &ok);
    database.release();
    if (!ok) {
        guiItemCacheAssert("ok");
        return CDBInbox();
    }
    // Without the extra room, the inbox asked for could be pushed out by the others of its Space
    // before it is read back below.
    if (inboxes.size() > m_Inboxes.maxCost())
        m_Inboxes.setMaxCost(inboxes.size() + guiItemCacheInitialCost);
    // getFile() is called with load off because the database lock has been given up while
    // m_InboxMutex is held; a load here would take the two in the wrong order. An inbox without a
    // known folder gets ID 0 and thus an empty record.
    for (const CDBInbox &inbox : inboxes)
        storeInbox(inbox, getFile(dirs.value(inbox.getID(), 0), false));
    if (const CDBInbox *inbox = m_Inboxes.object(key))
        return *inbox;
    return CDBInbox();
}

// ---- updates ---------------------------------------------------------------

void CGuiItemCache::maybeStoreFile(const CDBFile &file)
{
    QMutexLocker locker(&m_FileMutex);
    // Only a record already cached is replaced. Changes to files nobody has looked up thus take no
    // room from those in use.
    if (m_Files.contains(file.getID()))
        storeFile(file);
}

void CGuiItemCache::maybeStoreFiles(const CDBFileList &files)
{
    QMutexLocker locker(&m_FileMutex);
    for (const CDBFile &file : files) {
        if (m_Files.contains(file.getID()))
            storeFile(file);
    }
}

void CGuiItemCache::invalidateFile(unsigned int id)
{
    QMutexLocker locker(&m_FileMutex);
    m_Files.remove(id);
}

void CGuiItemCache::invalidateFiles(const CDBFileList &files)
{
    // One lock for the whole list, so other threads see either none or all of these files removed.
    QMutexLocker locker(&m_FileMutex);
    for (const CDBFile &file : files)
        m_Files.remove(file.getID());
}

void CGuiItemCache::maybeStoreVersion(const CDBVersion &version)
{
    QMutexLocker locker(&m_VersionMutex);
    if (m_Versions.contains(version.getID()))
        storeVersion(version);
}

void CGuiItemCache::maybeStoreVersions(const QList<CDBVersion> &versions)
{
    // Held over the test and the storing of the whole list, so no version can be removed in
    // between and then put back.
    QMutexLocker locker(&m_VersionMutex);
    for (const CDBVersion &version : versions) {
        if (m_Versions.contains(version.getID()))
            storeVersion(version);
    }
}

void CGuiItemCache::invalidateVersion(unsigned int id)
{
    QMutexLocker locker(&m_VersionMutex);
    m_Versions.remove(id);
}

void CGuiItemCache::invalidateVersions(const QSet<unsigned int> &ids)
{
    QMutexLocker locker(&m_VersionMutex);
    for (unsigned int id : ids)
        m_Versions.remove(id);
}

void CGuiItemCache::maybeStoreInbox(const CDBInbox &inbox, const CDBFile &inboxDir)
{
    const CSpacePathKey key = inboxKey(inbox, inboxDir);
    if (!key.isValid())
        return;
    QMutexLocker locker(&m_InboxMutex);
    // An inbox not cached yet stays out, and the next getInbox() loads it with its Space.
    if (m_Inboxes.contains(key))
        m_Inboxes.insert(key, inbox);
}

void CGuiItemCache::invalidateInbox(const CDBInbox &inbox, const CDBFile &inboxDir)
{
    // Without the folder record its trashed state is unknown, so both possible keys are removed,
    // with the path taken from the inbox itself.
    if (inboxDir == CDBFile::s_Empty) {
        QMutexLocker locker(&m_InboxMutex);
        m_Inboxes.remove(CSpacePathKey(inbox.getSpaceID(), CPath(inbox.getPath()), true));
        m_Inboxes.remove(CSpacePathKey(inbox.getSpaceID(), CPath(inbox.getPath()), false));
        return;
    }
    const CSpacePathKey key = inboxKey(inbox, inboxDir);
    if (!key.isValid())
        return;
    QMutexLocker locker(&m_InboxMutex);
    m_Inboxes.remove(key);
}

void CGuiItemCache::invalidateInbox(const CSpacePathKey &key)
{
    QMutexLocker locker(&m_InboxMutex);
    m_Inboxes.remove(key);
}

// The caches are emptied of the Space one after the other, each under its own mutex and never two
// at once, which keeps clear of the lock order. In between, another thread can still find a
// version whose file is already gone.
void CGuiItemCache::invalidateSpace(unsigned int spaceID)
{
    {
        QMutexLocker locker(&m_FileMutex);
        for (unsigned int id : m_Files.keys()) {
            if (m_Files.peek(id)->getSpaceID() == spaceID)
                m_Files.remove(id);
        }
    }
    {
        QMutexLocker locker(&m_VersionMutex);
        for (unsigned int id : m_Versions.keys()) {
            if (m_Versions.peek(id)->getSpaceID() == spaceID)
                m_Versions.remove(id);
        }
    }
    {
        QMutexLocker locker(&m_PackageMutex);
        for (const QByteArray &id : m_Packages.keys()) {
            // The first part of a package entry is the Space ID it is matched by.
            if (m_Packages.peek(id)->first == spaceID)
                m_Packages.remove(id);
        }
    }
    QMutexLocker locker(&m_InboxMutex);
    for (const CSpacePathKey &key : m_Inboxes.keys()) {
        // The Space ID is part of the inbox key, so the record itself need not be read.
        if (key.getSpaceID() == spaceID)
            m_Inboxes.remove(key);
    }
}

// ---- inspection ------------------------------------------------------------

int CGuiItemCache::maxCost(CacheKind cache) const
{
    switch (cache) {
    case FileCache: {
        QMutexLocker locker(&m_FileMutex);
        return m_Files.maxCost();
    }
    case VersionCache: {
        QMutexLocker locker(&m_VersionMutex);
        return m_Versions.maxCost();
    }
    case InboxCache: {
        QMutexLocker locker(&m_InboxMutex);
        return m_Inboxes.maxCost();
    }
    // Every kind not named above means the package cache, which also gives each path a return
    // value.
    default: {
        QMutexLocker locker(&m_PackageMutex);
        return m_Packages.maxCost();
    }
    }
}

int CGuiItemCache::totalCost(CacheKind cache) const
{
    switch (cache) {
    case FileCache: {
        QMutexLocker locker(&m_FileMutex);
        return m_Files.totalCost();
    }
    case VersionCache: {
        QMutexLocker locker(&m_VersionMutex);
        return m_Versions.totalCost();
    }
    case InboxCache: {
        QMutexLocker locker(&m_InboxMutex);
        return m_Inboxes.totalCost();
    }
    default: {
        QMutexLocker locker(&m_PackageMutex);
        return m_Packages.totalCost();
    }
    }
}

// The mutex is free again on return, so the answer may be out of date by the time it is used. To
// get the record, call getFile() with load off instead of testing first.
bool CGuiItemCache::isFileCached(unsigned int id) const
{
    QMutexLocker locker(&m_FileMutex);
    return m_Files.contains(id);
}

bool CGuiItemCache::isVersionCached(unsigned int id) const
{
    QMutexLocker locker(&m_VersionMutex);
    return m_Versions.contains(id);
}

bool CGuiItemCache::isInboxCached(const CSpacePathKey &key) const
{
    QMutexLocker locker(&m_InboxMutex);
    return m_Inboxes.contains(key);
}

bool CGuiItemCache::isPackageCached(const QByteArray &resourceID) const
{
    QMutexLocker locker(&m_PackageMutex);
    return m_Packages.contains(resourceID);
}
