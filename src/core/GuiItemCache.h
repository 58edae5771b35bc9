#pragma once

#include <list>
#include <utility>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QVector>

#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBInbox.h"
#include "db/DBVersion.h"
#include "misc/Optional.h"
#include "misc/SpacePathKey.h"

// A least-recently-used cache in which every entry costs 1: a lookup through
// object() makes the entry the most recent one, contains() and peek() do not.
// Inserting evicts the least recent entries until the new one fits; a
// maximum below 1 keeps nothing. Not thread-safe: its owner locks.
template<class K, class V>
class CGuiItemLruCache
{
public:
    explicit CGuiItemLruCache(int maxCost)
        : m_MaxCost(maxCost)
    {
    }

    int maxCost() const { return m_MaxCost; }
    int totalCost() const { return m_Index.size(); }
    bool contains(const K &key) const { return m_Index.contains(key); }
    QList<K> keys() const { return m_Index.keys(); }

    const V *object(const K &key)
    {
        const auto it = m_Index.constFind(key);
        if (it == m_Index.constEnd())
            return nullptr;
        m_Order.splice(m_Order.end(), m_Order, it.value());
        return &it.value()->second;
    }
    const V *peek(const K &key) const
    {
        const auto it = m_Index.constFind(key);
        return it == m_Index.constEnd() ? nullptr : &it.value()->second;
    }
    void insert(const K &key, const V &value)
    {
        remove(key);
        if (m_MaxCost < 1)
            return;
        while (totalCost() >= m_MaxCost)
            evictOldest();
        m_Order.emplace_back(key, value);
        m_Index.insert(key, std::prev(m_Order.end()));
    }
    bool remove(const K &key)
    {
        const auto it = m_Index.find(key);
        if (it == m_Index.end())
            return false;
        m_Order.erase(it.value());
        m_Index.erase(it);
        return true;
    }
    void clear()
    {
        m_Index.clear();
        m_Order.clear();
    }
    // Growing never evicts; shrinking evicts the least recent entries.
    void setMaxCost(int cost)
    {
        m_MaxCost = cost;
        while (totalCost() > qMax(cost, 0))
            evictOldest();
    }

private:
    void evictOldest()
    {
        m_Index.remove(m_Order.front().first);
        m_Order.pop_front();
    }

    // Least recent first.
    std::list<std::pair<K, V>> m_Order;
    QHash<K, typename std::list<std::pair<K, V>>::iterator> m_Index;
    int m_MaxCost;
};

// The process-wide cache of the records the local API, its server-sent
// events and the transfer code read over and over: files and versions by ID,
// folder inboxes by their folder's key, and which versions a package holds.
// Lookups by ID answer from memory and load a miss on request; lookups by
// path and the listings always query and refresh every row they return. The
// owners of changes keep it current (maybeStore..., invalidate...); a Space
// drops its entries after bulk changes.
//
// Any thread. Each cache has its own recursive mutex. Lock order: the
// database lock before any cache mutex, and the inbox mutex before the file
// mutex; no operation holds two other cache mutexes at once. A miss releases
// the cache mutex, takes the database lock and then the mutex again.
//
// While the application is not running, every lookup that would query
// answers empty.
class CGuiItemCache
{
    Q_DISABLE_COPY(CGuiItemCache)

public:
    enum CacheKind {
        FileCache,
        VersionCache,
        InboxCache,
        PackageContentCache,
    };

    // The singleton is made by instance(); tests make instances of their own.
    CGuiItemCache();
    ~CGuiItemCache();

    static CGuiItemCache *instance();
    static bool exists();
    static bool isDestroyed();

    // ---- files ----------------------------------------------------------
    // Cache first; a miss is loaded only with load set. 0: the empty record.
    CDBFile getFile(unsigned int id, bool load);
    // The visible entries at the key's place (trashed ones for a trash key).
    QList<CDBFile> getFiles(const CSpacePathKey &key, bool *ok = nullptr);
    // The one entry at the place: the last that is in the file system, else
    // the first that is not virtual, else the first.
    CDBFile getFile(const CSpacePathKey &key);
    // The visible entries directly in the key's folder, by name.
    QList<CDBFile> getDirContent(const CSpacePathKey &key, bool *ok = nullptr);
    // The visible records among the IDs (cached ones first), optionally only
    // in or outside the trash; misses load in slices of 500.
    QList<CDBFile> getFilesByIDList(
        const QList<unsigned int> &ids, COptional<bool> trashed, bool *ok = nullptr);
    // The same, limited to the entries directly in the key's folder.
    QList<CDBFile> getFilesInPath(
        const QList<unsigned int> &ids, const CSpacePathKey &key, bool *ok = nullptr);

    // ---- versions -------------------------------------------------------
    CDBVersion getVersion(unsigned int id, bool load);
    QList<CDBVersion> getVersions(unsigned int fileID, CDBVersionFlag::Filter filter, bool *ok = nullptr);
    // Cached ones first, then the loaded ones; each once.
    QList<CDBVersion> getVersionsByIdList(const QList<unsigned int> &ids, bool *ok = nullptr);
    // The version in the file system, else the current one, else (with load)
    // the newest one.
    CDBVersion getRecentVersion(const CDBFile &file, bool load);

    // ---- inboxes --------------------------------------------------------
    // A miss loads and caches every live inbox of the Space.
    CDBInbox getInbox(const CSpacePathKey &key, bool load);

    // ---- updates (no database) -----------------------------------------
    void maybeStoreFile(const CDBFile &file);
    void maybeStoreFiles(const CDBFileList &files);
    void invalidateFile(unsigned int id);
    void invalidateFiles(const CDBFileList &files);
    void maybeStoreVersion(const CDBVersion &version);
    void maybeStoreVersions(const QList<CDBVersion> &versions);
    void invalidateVersion(unsigned int id);
    void invalidateVersions(const QSet<unsigned int> &ids);
    void maybeStoreInbox(const CDBInbox &inbox, const CDBFile &inboxDir);
    // With the empty folder record both keys of the inbox's path go.
    void invalidateInbox(const CDBInbox &inbox, const CDBFile &inboxDir);
    void invalidateInbox(const CSpacePathKey &key);
    void invalidateSpace(unsigned int spaceID);
    // Grows the file cache to n + 1000 and the version cache to 2n + 1000
    // when they are smaller, so that n records just read do not evict
    // each other.
    void setCapacityHint(int count);
    // 0 < factor < 1 shrinks the file, version and inbox caches to that share
    // of their entries; 0 or less empties them; 1 or more does nothing.
    void squeeze(float factor);

    // ---- listings (GuiItemCache_Listings.cpp) ---------------------------
    // Name patterns match case-insensitively, as a part of the name or, with
    // exactName, the whole name; flag lists are CDBFileFlag value lists and
    // must not be empty. Every returned row refreshes the file cache.
    QList<CDBFile> listAllEntries(const QList<unsigned int> &spaceIDs, const QString &path,
        const QString &namePattern, const QString &fileFlagCombinationList,
        CDBFile::FilterCondition condition, bool recursive, bool exactName);
    QList<CDBFile> listAllEntries(const CSpacePathKey &key, const QString &namePattern,
        const QString &fileFlagCombinationList, CDBFile::FilterCondition condition, bool recursive,
        bool exactName);
    QList<CDBFile> listFilesWithUnconfirmedVersionsOrDelayedUploads(const QList<unsigned int> &spaceIDs,
        const QString &path, const QString &namePattern, const QString &fileFlagCombinationList,
        bool recursive, bool exactName);
    QList<CDBFile> listFilesWithUnconfirmedVersionsOrDelayedUploads(const CSpacePathKey &key,
        const QString &namePattern, const QString &fileFlagCombinationList, bool recursive, bool exactName);
    // Queries in slices of 200 global IDs under one database lock; a failed
    // slice empties the whole answer. The key's Space does not enter the query.
    QList<CDBFile> listSoftLockedFiles(const QString &path, const QString &namePattern,
        const QString &fileFlagCombinationList, const QList<QByteArray> &fileGlobalIDs, bool recursive,
        bool exactName);
    QList<CDBFile> listSoftLockedFiles(const CSpacePathKey &key, const QString &namePattern,
        const QString &fileFlagCombinationList, const QList<QByteArray> &fileGlobalIDs, bool recursive,
        bool exactName);
    QList<CDBFile> listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions(const QList<unsigned int> &spaceIDs,
        const QString &path, const QString &namePattern, bool recursive, bool exactName);
    QList<CDBFile> listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions(
        const CSpacePathKey &key, const QString &namePattern, bool recursive, bool exactName);

    // ---- package contents ------------------------------------------------
    // The package's version IDs, ascending; a miss is loaded with load set
    // and cached unless empty.
    QVector<unsigned int> getVersionsInPackage(const QByteArray &resourceID, bool load);
    // The Space's packages that hold exactly one version.
    QSet<QByteArray> getResourceIDsForSinglePackages(unsigned int spaceID);
    void invalidatePackageContentCache();

    // ---- inspection, without making anything recent ---------------------
    int maxCost(CacheKind cache) const;
    int totalCost(CacheKind cache) const;
    bool isFileCached(unsigned int id) const;
    bool isVersionCached(unsigned int id) const;
    bool isInboxCached(const CSpacePathKey &key) const;
    bool isPackageCached(const QByteArray &resourceID) const;

private:
    // The caller holds the matching mutex.
    void storeFile(const CDBFile &file);
    void storeFiles(const QList<CDBFile> &files);
    void storeVersion(const CDBVersion &version);
    void storeVersions(const QList<CDBVersion> &versions);
    void storeInbox(const CDBInbox &inbox, const CDBFile &inboxDir);
    // The key of the inbox's folder record, or an invalid key after the
    // reported check that failed.
    static CSpacePathKey inboxKey(const CDBInbox &inbox, const CDBFile &inboxDir);
    // Without the package mutex: the Space and version IDs of the package.
    static QPair<unsigned int, QVector<unsigned int>> loadPackage(const QByteArray &resourceID);
    QList<CDBFile> finishListing(const QList<CDBFile> &rows, bool ok);

    // Guarded by m_FileMutex:
    mutable QRecursiveMutex m_FileMutex;
    CGuiItemLruCache<unsigned int, CDBFile> m_Files;
    // Guarded by m_VersionMutex:
    mutable QRecursiveMutex m_VersionMutex;
    CGuiItemLruCache<unsigned int, CDBVersion> m_Versions;
    // Guarded by m_InboxMutex:
    mutable QRecursiveMutex m_InboxMutex;
    CGuiItemLruCache<CSpacePathKey, CDBInbox> m_Inboxes;
    // Guarded by m_PackageMutex:
    mutable QRecursiveMutex m_PackageMutex;
    CGuiItemLruCache<QByteArray, QPair<unsigned int, QVector<unsigned int>>> m_Packages;
};
