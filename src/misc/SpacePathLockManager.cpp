/*
 * Keeps a table from Space path to lock type and owner identifiers, guarded by one mutex.
 * Acquiring locks the item with the wanted type and its parent folders as shared, so another owner
 * cannot take a folder exclusively while something below it is locked. A conflict returns false at
 * once instead of waiting, and the locks taken up to then stay until releaseSpacePathLocks() is
 * called with the same identifier.
 */
#include "misc/SpacePathLockManager.h"

#include <QGlobalStatic>
#include <QMutexLocker>

#include "kernel/Global.h"

namespace {
// The Space root itself is never locked: every lock would otherwise share it.
bool isSpaceRoot(const CPath &path)
{
    return !path.root().isEmpty() && path.components(true).isEmpty();
}
} // namespace

Q_GLOBAL_STATIC(CSpacePathLockManagerSingleton, kmSpacePathLockManager)

CSpacePathLockManager *CSpacePathLockManager::instance()
{
    // Gives null once the global object has been destroyed.
    return kmSpacePathLockManager();
}

bool CSpacePathLockManager::exists()
{
    return kmSpacePathLockManager.exists() && !kmSpacePathLockManager.isDestroyed();
}

bool CSpacePathLockManager::isDestroyed()
{
    return kmSpacePathLockManager.isDestroyed();
}

CSpacePathLockManager::CSpacePathLockManager() = default;

CSpacePathLockManager::~CSpacePathLockManager() = default;

bool CSpacePathLockManager::acquireSpacePathAndSubPathLocks(
    const CSpacePathKey &key, SpacePathLockType type, const QByteArray &identifier)
{
    QMutexLocker locker(&m_Mutex);
    KM_ASSERT(!identifier.isEmpty());

    if (!acquireSpacePathLock(key, type, identifier))
        return false;
    CPath path = key.getPath();
    // An exclusive request for "/a/b/c" also takes "/a/b" and "/a" as shared.
    while (path.hasParent()) {
        path = path.parent();
        if (!acquireSpacePathLock(
                CSpacePathKey(key.getSpaceID(), path, key.isTrashed()), SharedPathLock, identifier))
            return false;
    }
    return true;
}

bool CSpacePathLockManager::acquireSpacePathLock(
    const CSpacePathKey &key, SpacePathLockType type, const QByteArray &identifier)
{
    // This method takes no mutex itself, so the caller must hold m_Mutex.
    KM_ASSERT(!identifier.isEmpty());

    if (isSpaceRoot(key.getPath()))
        return true;

    const LockTable::iterator it = m_Locks.find(key);
    if (it == m_Locks.end()) {
        m_Locks.insert(key, LockEntry(type, QSet<QByteArray> {identifier}));
        return true;
    }

    LockEntry &entry = it.value();
    // Locks are not counted: a repeated request changes nothing, and one release drops the lock.
    if (entry.first == type && entry.second.contains(identifier))
        return true;

    const bool soleOwner = entry.second.size() == 1 && entry.second.contains(identifier);
    if (entry.first == SharedPathLock) {
        if (type == ExclusivePathLock) {
            if (!soleOwner)
                return false;
        } else if (type != SharedPathLock) {
            return false;
        }
    } else if (entry.first == ExclusivePathLock) {
        // The sole owner of an exclusive "/a" can still lock "/a/b": the shared request for "/a"
        // passes here and the entry stays exclusive.
        if (!soleOwner)
            return false;
    }

    entry.second.insert(identifier);
    // An owner may upgrade its sole shared lock; an exclusive lock never drops
    // back to shared while it is held.
    if (entry.first != ExclusivePathLock)
        entry.first = type;
    return true;
}

void CSpacePathLockManager::releaseSpacePathLocks(const QByteArray &identifier)
{
    QMutexLocker locker(&m_Mutex);
    KM_ASSERT(!identifier.isEmpty());

    for (LockTable::iterator it = m_Locks.begin(); it != m_Locks.end();) {
        QSet<QByteArray> &owners = it.value().second;
        owners.remove(identifier);
        // An entry without owners must not stay, or a later request would meet an exclusive lock
        // that nobody could be the sole owner of.
        if (owners.isEmpty())
            it = m_Locks.erase(it);
        else
            ++it;
    }
}

CSpacePathLockManager::LockTable CSpacePathLockManager::getSpacePathLocks() const
{
    QMutexLocker locker(&m_Mutex);
    // The copy is made under the mutex, so the caller can walk it while other threads lock and
    // release.
    return m_Locks;
}
