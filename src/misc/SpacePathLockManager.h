#pragma once

// Which paths of which Space are locked by whom, for the whole process. While
// a user action is turned into events, its event group (the owner, named by
// its global ID) locks the item it changes exclusively and every folder above
// it shared, in one call that never waits: the call either gets every lock or
// answers false at once. Locks taken before a refusal stay held; the owner
// releases all its locks together (after a refusal, or when its event group
// is finished). Nothing expires by time.
//
//     A locks /a/b exclusively:   /a/b  exclusive {A}
//                                 /a    shared    {A}
//     B locks /a/c:               /a/c  exclusive {B},  /a shared {A, B}
//     B asks for /a/b/x:          /a/b/x granted, /a/b refused -> false;
//                                 /a/b/x stays B's until B releases.
//
// Any thread may call; one mutex makes each acquisition and release atomic.
// Process-wide: instance() creates it on first use and is null after its
// destruction at exit.

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QPair>
#include <QSet>

#include "misc/SpacePathKey.h"

class CSpacePathLockManager
{
    Q_DISABLE_COPY(CSpacePathLockManager)

public:
    enum SpacePathLockType {
        // Any number of owners together; taken on every folder above a locked item.
        SharedPathLock = 0,
        // One owner only; taken on the item itself.
        ExclusivePathLock = 1,
    };
    using LockEntry = QPair<SpacePathLockType, QSet<QByteArray>>;
    using LockTable = QHash<CSpacePathKey, LockEntry>;

    static CSpacePathLockManager *instance();
    static bool exists();
    static bool isDestroyed();

    // True when identifier now holds key with at least type and every folder
    // above it shared.
    bool acquireSpacePathAndSubPathLocks(
        const CSpacePathKey &key, SpacePathLockType type, const QByteArray &identifier);
    // Removes identifier from every lock; locks left without owners go.
    void releaseSpacePathLocks(const QByteArray &identifier);

    // A copy of the table, for diagnostics and tests.
    LockTable getSpacePathLocks() const;

protected:
    CSpacePathLockManager();
    ~CSpacePathLockManager();

private:
    // The single-key step; m_Mutex must be held.
    bool acquireSpacePathLock(
        const CSpacePathKey &key, SpacePathLockType type, const QByteArray &identifier);

    mutable QMutex m_Mutex;
    // Guarded by m_Mutex; a key is present only while some owner holds it:
    LockTable m_Locks;
};

// The type kept in the process-wide holder; adds nothing.
class CSpacePathLockManagerSingleton : public CSpacePathLockManager
{
public:
    CSpacePathLockManagerSingleton() = default;
    ~CSpacePathLockManagerSingleton() = default;
};
