/*
 * Keeps the soft locks of one Space in a map and works out what has to be done about them on the
 * server and in the file system. Local calls create locks or mark them deleted, updateLocks()
 * merges in the server's list, and checkLocks() sorts the entries into work sets, whose outcome
 * comes back through setSynced() and removeLock(). Deleting takes two steps, first the mark and
 * later the erasure, so that the server can follow in between. Changes to the map happen under a
 * write hold of m_Lock, and signals go out with copies after it is given up.
 */
#include "core/SoftLocks.h"

#include <algorithm>
#include <limits>

#include "core/Space.h"
#include "core/SwitchBoard.h"
#include "kernel/Global.h"
#include "misc/Clock.h"
#include "misc/Path.h"

namespace {

// Holds a CReadWriteLock for reading while it lives.
class CSoftLocksReadGuard
{
    Q_DISABLE_COPY(CSoftLocksReadGuard)

public:
    explicit CSoftLocksReadGuard(const CReadWriteLock &lock)
        : m_Lock(lock)
    {
        m_Lock.lockForRead();
    }
    ~CSoftLocksReadGuard() { m_Lock.unlock(); }

private:
    const CReadWriteLock &m_Lock;
};

// Milliseconds for ordering by time stamp; a null time sorts first.
qint64 softLocksOrderTime(const QDateTime &time)
{
    // The smallest qint64 puts a lock without a time stamp before every dated one, so checkLocks()
    // treats it as the oldest.
    return time.isValid() ? time.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
}

} // namespace

CSoftLocks::CSoftLocks(CSpace *space)
    : m_Space(space)
    , m_SpaceID(space ? space->getSpaceID() : 0)
{
    CSwitchBoard *hub = CSwitchBoard::instance();
    // Without a hub the list works as usual; its signals are just not relayed.
    if (!hub)
        return;
    bool connect_result = bool(connect(
        this, &CSoftLocks::softLockSet, hub, &CSwitchBoard::softLockSet, Qt::QueuedConnection));
    KM_ASSERT(connect_result);
    connect_result = bool(connect(
        this, &CSoftLocks::softLockRemoved, hub, &CSwitchBoard::softLockRemoved, Qt::QueuedConnection));
    KM_ASSERT(connect_result);
}

CSoftLocks::~CSoftLocks() = default;

QString CSoftLocks::softLockID(CSoftLock::Type type, const QByteArray &uniqueID)
{
    KM_ASSERT_RETURN(!uniqueID.isEmpty(), QString());
    const QString text
        = QString::fromUtf8(uniqueID.constData(), int(qstrnlen(uniqueID.constData(), uint(uniqueID.size()))));
    return text + QLatin1Char('x') + CSoftLock::typeToString(type);
}

// Leaves the entry in the map on purpose: checkLocks() reports it in toDelete on each pass until
// removeLock() erases it. The file-system lock does not wait for the server and goes at once.
void CSoftLocks::markDeleted(CSoftLock &lock)
{
    lock.setDeleted(true);
    lock.releaseFsLock();
}

// ---- Reading -----------------------------------------------------------------

QList<QString> CSoftLocks::lockList(bool ownOnly) const
{
    CSoftLocksReadGuard guard(m_Lock);
    QList<QString> ids;
    for (auto it = m_Locks.constBegin(); it != m_Locks.constEnd(); ++it) {
        if (it->getType() == CSoftLock::FileLock && (!ownOnly || it->isOwn()))
            ids.append(it.key());
    }
    return ids;
}

CSoftLock CSoftLocks::getLock(const QString &lockID) const
{
    KM_ASSERT_RETURN(!lockID.isEmpty(), CSoftLock());
    CSoftLocksReadGuard guard(m_Lock);
    // value() yields a default-constructed lock for an unknown ID, so callers tell a miss by the
    // type Invalid.
    return m_Locks.value(lockID);
}

CSoftLock CSoftLocks::getLock(const QByteArray &fileGlobalID) const
{
    KM_ASSERT_RETURN(!fileGlobalID.isEmpty(), CSoftLock());
    return getLock(softLockID(CSoftLock::FileLock, fileGlobalID));
}

bool CSoftLocks::isLocked(CSoftLock::Type type, const QByteArray &primaryUniqueID, bool *held) const
{
    KM_ASSERT_RETURN(type != CSoftLock::Invalid, false);
    KM_ASSERT_RETURN(!primaryUniqueID.isEmpty(), false);
    const QString lockID = softLockID(type, primaryUniqueID);
    CSoftLocksReadGuard guard(m_Lock);
    const auto it = m_Locks.constFind(lockID);
    if (it == m_Locks.constEnd())
        return false;
    // Written only when the lock exists; on a miss the caller's variable keeps what it had.
    if (held)
        *held = type == CSoftLock::FileLock ? it->isFsLocked() : (it->isOwn() && it->isSynced());
    return true;
}

QList<QByteArray> CSoftLocks::getLockedFileGlobalIDs() const
{
    CSoftLocksReadGuard guard(m_Lock);
    QList<QByteArray> ids;
    for (const CSoftLock &lock : m_Locks) {
        if (lock.getType() == CSoftLock::FileLock)
            ids.append(lock.getFileGlobalID());
    }
    return ids;
}

// ---- Changing ----------------------------------------------------------------

bool CSoftLocks::setLock(CSoftLock::Type type, const QByteArray &primaryUniqueID,
    const QByteArray &secondaryUniqueID, const QString &userName, const QString &displayName,
    quint64 deviceID, bool &isNew)
{
    // Cleared before the checks, so a refused call cannot leave an old true behind.
    isNew = false;
    KM_ASSERT_RETURN(type != CSoftLock::Invalid, false);
    KM_ASSERT_RETURN(!primaryUniqueID.isEmpty(), false);
    KM_ASSERT_RETURN(type == CSoftLock::FileLock
            || (type == CSoftLock::TaskLock && secondaryUniqueID.isEmpty()),
        false);
    const QString lockID = softLockID(type, primaryUniqueID);
    KM_ASSERT_RETURN(!lockID.isEmpty(), false);

    // Lookup and insertion share one write hold; otherwise two threads could both miss the ID and
    // both believe they had created the lock.
    CWriteLocker locker(&m_Lock);
    const auto it = m_Locks.constFind(lockID);
    if (it != m_Locks.constEnd())
        return it->isOwn();
    isNew = true;
    CSoftLock lock;
    lock.setID(lockID);
    if (type == CSoftLock::FileLock) {
        lock.setFileGlobalID(primaryUniqueID);
        lock.setVersionGlobalID(secondaryUniqueID);
    }
    lock.setTimeStamp(CClock::instance()->now());
    lock.setUserName(userName);
    lock.setDisplayName(displayName);
    lock.setDeviceID(deviceID);
    lock.setOwn(true);
    lock.setType(type);
    m_Locks.insert(lockID, lock);
    // Released before the signal. The local copy is what gets sent, since the map entry may change
    // as soon as the hold ends.
    locker.unlock();

    emit softLockSet(m_SpaceID, lock);
    return true;
}

void CSoftLocks::removeLock(const QString &lockID)
{
    KM_ASSERT_RETURN_VOID(!lockID.isEmpty());
    CSoftLock removed;
    {
        CWriteLocker locker(&m_Lock);
        const auto it = m_Locks.find(lockID);
        if (it != m_Locks.end()) {
            // Copied before the erasure, which invalidates the iterator; the signal below needs
            // the contents.
            removed = *it;
            // The copy shares the handle: this releases the list's lock too.
            removed.releaseFsLock();
            m_Locks.erase(it);
        }
    }
    emit softLockRemoved(m_SpaceID, removed);
}

bool CSoftLocks::deleteLock(
    CSoftLock::Type type, const QByteArray &primaryUniqueID, const QByteArray &secondaryUniqueID)
{
    KM_ASSERT_RETURN(type != CSoftLock::Invalid, false);
    KM_ASSERT_RETURN(!primaryUniqueID.isEmpty(), false);
    KM_ASSERT_RETURN(type == CSoftLock::FileLock
            || (type == CSoftLock::TaskLock && secondaryUniqueID.isEmpty()),
        false);
    const QString lockID = softLockID(type, primaryUniqueID);
    KM_ASSERT_RETURN(!lockID.isEmpty(), false);

    CWriteLocker locker(&m_Lock);
    const auto it = m_Locks.find(lockID);
    if (it == m_Locks.end())
        return false;
    // A caller that names a version deletes only the lock taken on that version: with V1 stored, a
    // call for V2 returns false and changes nothing, while a call without a version marks the
    // lock.
    if (!secondaryUniqueID.isEmpty() && secondaryUniqueID != it->getVersionGlobalID())
        return false;
    markDeleted(*it);
    return true;
}

bool CSoftLocks::deleteLocks(const QSet<QByteArray> &fileGlobalIDs)
{
    KM_ASSERT_RETURN(!fileGlobalIDs.isEmpty(), false);
    CWriteLocker locker(&m_Lock);
    bool marked = false;
    for (const QByteArray &fileGlobalID : fileGlobalIDs) {
        const QString lockID = softLockID(CSoftLock::FileLock, fileGlobalID);
        KM_ASSERT_RETURN(!lockID.isEmpty(), false);
        const auto it = m_Locks.find(lockID);
        // A file without a lock is passed over. With locks on A and B, a call for B and C marks B
        // and returns true.
        if (it == m_Locks.end())
            continue;
        markDeleted(*it);
        marked = true;
    }
    return marked;
}

bool CSoftLocks::deleteAllLocks(quint64 deviceID)
{
    KM_ASSERT_RETURN(deviceID, false);
    CWriteLocker locker(&m_Lock);
    bool marked = false;
    // Marking changes an entry in place and neither adds nor erases one, so it can be done while
    // walking the map.
    for (CSoftLock &lock : m_Locks) {
        if (lock.getDeviceID() == deviceID) {
            markDeleted(lock);
            marked = true;
        }
    }
    return marked;
}

bool CSoftLocks::deleteAllLocks(const QString &userName)
{
    KM_ASSERT_RETURN(!userName.isEmpty(), false);
    CWriteLocker locker(&m_Lock);
    bool marked = false;
    for (CSoftLock &lock : m_Locks) {
        if (lock.getUserName() == userName) {
            markDeleted(lock);
            marked = true;
        }
    }
    return marked;
}

void CSoftLocks::updateLocks(const QMap<QString, CSoftLock> &serverLocks, bool &added)
{
    // Both lists are filled under the lock and signalled after it, removals before additions.
    QList<CSoftLock> removedLocks;
    QList<CSoftLock> addedLocks;
    {
        CWriteLocker locker(&m_Lock);
        // Starts as the full set of server IDs; the walk over our own locks strikes out those we
        // already have, and the rest are new. With A synced and B not synced here and a server
        // list of A and C, A is replaced, B stays and C is added. Had the list been C alone, A
        // would have been removed.
        QSet<QString> newIDs;
        for (auto it = serverLocks.constBegin(); it != serverLocks.constEnd(); ++it)
            newIDs.insert(it.key());

        // The loop header does not advance the iterator, because erase() already returns the next
        // entry; each branch moves on by itself.
        for (auto it = m_Locks.begin(); it != m_Locks.end();) {
            newIDs.remove(it.key());
            const auto server = serverLocks.constFind(it.key());
            if (server != serverLocks.constEnd()) {
                CSoftLock merged = *server;
                if (it->isDeleted()) {
                    // A list read before our server deletion still names the
                    // lock: the unlock stands, so the next check lists it
                    // for deletion again.
                    merged.setDeleted(true);
                    merged.setOwn(it->isOwn());
                }
                // The file-system lock we hold stays; a deleted lock holds
                // none, so its lock stays released.
                merged.shareFsLock(*it);
                *it = merged;
                ++it;
            } else if (it->isSynced()) {
                // Unlocked before copying, so the lock that travels with the signal carries no
                // handle.
                it->releaseFsLock();
                removedLocks.append(*it);
                it = m_Locks.erase(it);
            } else {
                // Not yet on the server as far as we know, so its absence from the list proves
                // nothing. Dropping it here would lose a lock that is still waiting for its
                // upload.
                ++it;
            }
        }

        for (auto it = serverLocks.constBegin(); it != serverLocks.constEnd(); ++it) {
            if (!newIDs.contains(it.key()))
                continue;
            m_Locks.insert(it.key(), it.value());
            addedLocks.append(it.value());
        }
        added = !addedLocks.isEmpty();
    }
    for (const CSoftLock &lock : qAsConst(removedLocks))
        emit softLockRemoved(m_SpaceID, lock);
    for (const CSoftLock &lock : qAsConst(addedLocks))
        emit softLockSet(m_SpaceID, lock);
}

bool CSoftLocks::checkLocks(QSet<QString> &toDelete, QSet<QString> &toUpload,
    QMap<QString, QByteArray> &toFsLock, const std::function<bool()> &check)
{
    // Asked before m_Lock is taken: CSpace::reset() enters this class with the Space locked, so
    // calling into the Space under m_Lock could take the two locks in the opposite order.
    const bool fsLocking = m_Space && m_Space->isFsLockingEnabled();
    const QDateTime now = CClock::instance()->now();
    CWriteLocker locker(&m_Lock);

    // Oldest first; equal time stamps in descending ID order.
    QList<QMap<QString, CSoftLock>::iterator> order;
    // Holds iterators instead of copies, so the loop below changes the stored locks themselves.
    // They stay valid because nothing is inserted or erased in this method.
    order.reserve(m_Locks.size());
    int synced = 0;
    int ownSynced = 0;
    for (auto it = m_Locks.begin(); it != m_Locks.end(); ++it) {
        order.append(it);
        // Locks already marked deleted are on their way out and do not count towards the limit.
        if (it->isSynced() && !it->isDeleted()) {
            ++synced;
            if (it->isOwn())
                ++ownSynced;
        }
    }
    std::stable_sort(order.begin(), order.end(),
        [](const QMap<QString, CSoftLock>::iterator &a, const QMap<QString, CSoftLock>::iterator &b) {
            const qint64 ta = softLocksOrderTime(a->getTimeStamp());
            const qint64 tb = softLocksOrderTime(b->getTimeStamp());
            if (ta != tb)
                return ta < tb;
            return b.key() < a.key();
        });
    // Beyond the limit only our own synced locks are given up, oldest first;
    // other members' locks belong to them and the server.
    int excess = std::min(std::max(synced - s_MaxSyncedLocks, 0), ownSynced);

    for (const auto &it : qAsConst(order)) {
        // Runs under the write hold, so it should answer quickly. After a false the output sets
        // may be partly filled.
        if (check && !check())
            return false;
        CSoftLock &lock = *it;
        // With file-system locking switched off, handles still held are given up here, but a lock
        // that is not deleted goes on to the upload checks below.
        if (!fsLocking || lock.isDeleted()) {
            lock.releaseFsLock();
            if (lock.isDeleted()) {
                toDelete.insert(it.key());
                continue;
            }
        }
        // An own lock waits for its first upload. It is not measured against the limit or the
        // refresh time, both of which apply to synced locks.
        if (!lock.isSynced()) {
            if (lock.isOwn())
                toUpload.insert(it.key());
            continue;
        }
        if (lock.isOwn()) {
            // With 1003 synced locks, five of them ours, the excess is 3 and our three oldest go.
            // With only two of ours it is capped at 2, and 1001 locks remain. The mark and the
            // entry in toDelete go together, so the deletion can start in this pass.
            if (excess > 0) {
                --excess;
                markDeleted(lock);
                toDelete.insert(it.key());
                continue;
            }
            // A lock without a stamp was never stored by us: due at once.
            const QDateTime stamp = lock.getMetaModified();
            // The limit itself counts as due: a lock stamped 12:00:00 is uploaded again from
            // 12:30:00 on.
            if (!stamp.isValid() || now >= stamp.addSecs(s_RefreshSecs))
                toUpload.insert(it.key());
            continue;
        }
        // What gets this far is foreign, synced and not deleted. One whose file-system lock is
        // already held is left out, so repeated passes do not ask for it again.
        if (fsLocking && lock.getType() == CSoftLock::FileLock && !lock.isFsLocked())
            toFsLock.insert(it.key(), lock.getFileGlobalID());
    }
    return true;
}

void CSoftLocks::setSynced(const QString &lockID, const QDateTime &time)
{
    KM_ASSERT_RETURN_VOID(!lockID.isEmpty());
    CWriteLocker locker(&m_Lock);
    const auto it = m_Locks.find(lockID);
    if (it == m_Locks.end())
        return;
    // checkLocks() counts the refresh time from this stamp, so each reported upload starts the
    // period anew.
    it->setMetaModified(time);
    it->setSynced(true);
}

void CSoftLocks::reset()
{
    CWriteLocker locker(&m_Lock);
    // Clearing the map would only drop the list's share of each handle; the explicit release also
    // unlocks handles that copies elsewhere still hold.
    for (CSoftLock &lock : m_Locks)
        lock.releaseFsLock();
    m_Locks.clear();
}

// ---- File-system locks -----------------------------------------------------------

bool CSoftLocks::aquireFsLock(const QString &lockID, const CPath &filePathAndName)
{
    KM_ASSERT_RETURN(!lockID.isEmpty(), false);
    KM_ASSERT_RETURN(!filePathAndName.isEmpty(), false);
    CWriteLocker locker(&m_Lock);
    const auto it = m_Locks.find(lockID);
    // The lock may have been removed between checkLocks() and this call, which is no failure.
    if (it == m_Locks.end())
        return true;
    return it->aquireFsLock(filePathAndName);
}

bool CSoftLocks::aquireFsLock(const QByteArray &fileGlobalID, const CPath &filePathAndName)
{
    KM_ASSERT_RETURN(!fileGlobalID.isEmpty(), false);
    return aquireFsLock(softLockID(CSoftLock::FileLock, fileGlobalID), filePathAndName);
}

void CSoftLocks::releaseFsLock(const QString &lockID)
{
    KM_ASSERT_RETURN_VOID(!lockID.isEmpty());
    CWriteLocker locker(&m_Lock);
    const auto it = m_Locks.find(lockID);
    if (it != m_Locks.end())
        it->releaseFsLock();
}

void CSoftLocks::releaseFsLock(const QByteArray &fileGlobalID)
{
    KM_ASSERT_RETURN_VOID(!fileGlobalID.isEmpty());
    releaseFsLock(softLockID(CSoftLock::FileLock, fileGlobalID));
}

void CSoftLocks::releaseFsLocks(const QSet<QByteArray> &fileGlobalIDs)
{
    KM_ASSERT_RETURN_VOID(!fileGlobalIDs.isEmpty());
    CWriteLocker locker(&m_Lock);
    for (CSoftLock &lock : m_Locks) {
        if (fileGlobalIDs.contains(lock.getFileGlobalID()))
            lock.releaseFsLock();
    }
}

void CSoftLocks::releaseAllFsLocks()
{
    CWriteLocker locker(&m_Lock);
    for (CSoftLock &lock : m_Locks)
        lock.releaseFsLock();
}
