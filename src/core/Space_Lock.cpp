/*
 * Takes and releases a Space's lock, together with the database lock when asked, and wraps the
 * release in objects that do it on destruction. Every lock taken other than LK_None needs one
 * unlockSpace, which tells from the depth alone whether the database lock goes too.
 * LK_DatabaseWrite takes the database lock before the Space lock, and the release goes the other
 * way round.
 */
#include "core/Space.h"

#include "db/DBConnection.h"

// The database-lock depth counts every Space lock taken since the first
// LK_DatabaseWrite, so that the database lock, taken only once for the
// whole nesting, goes with the outermost release.
void CSpace::debug_lockSpace(LockType lockType, const char *file, quint32 line) const
{
    switch (lockType) {
    case LK_None:
        return;
    case LK_Read:
        m_SpaceLock.lockForRead();
        if (m_DatabaseLockDepth != 0)
            ++m_DatabaseLockDepth;
        return;
    case LK_Write:
        m_SpaceLock.lockForWrite();
        if (m_DatabaseLockDepth != 0)
            ++m_DatabaseLockDepth;
        break;
    case LK_DatabaseWrite:
        CDBConnection::lockDatabase();
        m_SpaceLock.lockForWrite();
        // LK_DatabaseWrite, LK_Read, LK_DatabaseWrite bring the depth to 1, 2, 3: the third gives
        // its extra database lock straight back, and three releases count down to 0.
        if (m_DatabaseLockDepth > 0)
            CDBConnection::unlockDatabase();
        ++m_DatabaseLockDepth;
        break;
    }
    if (m_SpaceLock.getDepth() == 1) {
        m_LockHolderFile = file ? QString::fromUtf8(file) : QString();
        m_LockHolderLine = line;
    }
}

void CSpace::unlockSpace() const
{
    if (m_DatabaseLockDepth > 0) {
        --m_DatabaseLockDepth;
        if (m_DatabaseLockDepth == 0) {
            m_SpaceLock.unlock();
            CDBConnection::unlockDatabase();
            return;
        }
    }
    m_SpaceLock.unlock();
}

CSpaceUnlocker::CSpaceUnlocker(const QSharedPointer<CSpace> &keep, const CSpace *space)
    : m_Keep(keep)
    , m_Space(space)
{
}

CSpaceUnlocker::~CSpaceUnlocker()
{
    unlock();
}

void CSpaceUnlocker::unlock()
{
    if (m_Space) {
        const CSpace *space = m_Space;
        // Cleared before the release, so that a second call, such as the destructor's, unlocks
        // nothing.
        m_Space = nullptr;
        space->unlockSpace();
    }
    // Dropped last, as this may be the final reference to the Space just unlocked.
    m_Keep.clear();
}

CSpaceLocker::CSpaceLocker(const CSpace *space, CSpace::LockType lockType, const char *file, quint32 line)
    : CSpaceUnlocker(QSharedPointer<CSpace>(), lockType == CSpace::LK_None ? nullptr : space)
{
    if (m_Space)
        m_Space->debug_lockSpace(lockType, file, line);
}

// Takes no lock: the caller must already hold the one that is released here.
CSpaceUnlockingPointer::CSpaceUnlockingPointer(const QSharedPointer<CSpace> &space)
    : m_Space(space)
    , m_Unlocker(new CSpaceUnlocker(space, space.data()))
{
}

void CSpaceUnlockingPointer::unlock()
{
    if (m_Unlocker)
        m_Unlocker->unlock();
}
