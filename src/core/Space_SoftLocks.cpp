/*
 * Puts a Space's soft-lock operations in front of its m_SoftLocks store. Setting and deleting
 * first ask spaceSoftLocksApply, and where it declines they report true and leave the store alone.
 * The file and task variants turn their arguments into a lock type and byte IDs and go through the
 * same general methods. When the store reports a change, the set and delete paths schedule the
 * soft-locking task. Reads, updates from the server list, sync marks and file-system locks pass
 * straight to the store, with neither the check nor the scheduling.
 */
#include "core/Space.h"

#include "RegServerCom/RegServer.h"
#include "core/SoftLocks.h"
#include "core/SpacePrivate.h"
#include "core/SpaceUser.h"
#include "kernel/Global.h"
#include "misc/Path.h"

// Whether a lock operation applies to the Space at all; deletions only to an
// active Space (a joining Space keeps the locks it set until it is active).
namespace {
bool spaceSoftLocksApply(const CSpace *space, bool deletion)
{
    if (!space->isKMPv3Compatible())
        return false;
    if (!deletion)
        return true;
    const CSpace::Phase phase = space->getPhase();
    return phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
}
} // namespace

// True also comes back when soft locks do not apply to this Space, so it does not prove that a
// lock exists. False means that the logged-in user is not a member here or that the store refused
// the lock.
bool CSpace::setSoftLock(CSoftLock::Type type, const QByteArray &uniqueID, const QByteArray &secondaryID)
{
    if (!spaceSoftLocksApply(this, false))
        return true;
    const CRegServer *login = sRegServer();
    const QString regUserName = login ? login->getRegUserName() : QString();
    const quint64 regDeviceID = login ? login->getRegServerDeviceID() : 0;
    QString userName;
    QString displayName;
    {
        // The member lives only while the Space is held.
        KM_SPACE_LOCKER(locker, this, LK_Read);
        const QSharedPointer<CSpaceUser> user = getUserByUserName(regUserName);
        KM_ASSERT_RETURN(user, false);
        // Both names are copied out so that the store can be called after the read lock has ended.
        userName = user->getUserRegName();
        displayName = user->getDisplayName(m_SpaceID);
    }
    // Success and change are separate answers: setLock may succeed with nothing changed, and then
    // no task is scheduled.
    bool changed = false;
    if (!m_SoftLocks->setLock(type, uniqueID, secondaryID, userName, displayName, regDeviceID, changed))
        return false;
    if (changed)
        scheduleSoftLockingTaskAsap();
    return true;
}

bool CSpace::setFileLock(const QByteArray &fileGlobalID, const QByteArray &versionGlobalID)
{
    return setSoftLock(CSoftLock::FileLock, fileGlobalID, versionGlobalID);
}

bool CSpace::setTaskLock(const QString &taskName)
{
    // The UTF-8 bytes of the name are the lock's unique ID. Deleting, querying and reading a task
    // lock use the same conversion and must keep doing so, or they would look for a different ID.
    return setSoftLock(CSoftLock::TaskLock, taskName.toUtf8(), QByteArray());
}

// A joining Space gets true here although its lock stays. Past the check, the result says whether
// the store deleted something.
bool CSpace::deleteSoftLock(CSoftLock::Type type, const QByteArray &uniqueID, const QByteArray &secondaryID)
{
    if (!spaceSoftLocksApply(this, true))
        return true;
    const bool deleted = m_SoftLocks->deleteLock(type, uniqueID, secondaryID);
    if (deleted)
        scheduleSoftLockingTaskAsap();
    return deleted;
}

bool CSpace::deleteFileLock(const QByteArray &fileGlobalID, const QByteArray &versionGlobalID)
{
    return deleteSoftLock(CSoftLock::FileLock, fileGlobalID, versionGlobalID);
}

bool CSpace::deleteTaskLock(const QString &taskName)
{
    return deleteSoftLock(CSoftLock::TaskLock, taskName.toUtf8(), QByteArray());
}

bool CSpace::deleteFileLocks(const QSet<QByteArray> &fileGlobalIDs)
{
    if (!spaceSoftLocksApply(this, true))
        return true;
    // One store call for the whole set, so many files lead to a single scheduling.
    const bool deleted = m_SoftLocks->deleteLocks(fileGlobalIDs);
    if (deleted)
        scheduleSoftLockingTaskAsap();
    return deleted;
}

bool CSpace::deleteAllSoftLocks(QString userName)
{
    if (!spaceSoftLocksApply(this, true))
        return true;
    const bool deleted = m_SoftLocks->deleteAllLocks(userName);
    if (deleted)
        scheduleSoftLockingTaskAsap();
    return deleted;
}

bool CSpace::deleteAllSoftLocks(quint64 regServerDeviceID)
{
    if (!spaceSoftLocksApply(this, true))
        return true;
    const bool deleted = m_SoftLocks->deleteAllLocks(regServerDeviceID);
    if (deleted)
        scheduleSoftLockingTaskAsap();
    return deleted;
}

void CSpace::updateSoftLocks(const QMap<QString, CSoftLock> &serverLocks)
{
    // updateLocks demands this flag; it is not passed on, and no task is scheduled from here.
    bool added = false;
    m_SoftLocks->updateLocks(serverLocks, added);
}

CSoftLock CSpace::getSoftLock(const QString &lockID) const { return m_SoftLocks->getLock(lockID); }

CSoftLock CSpace::getFileLock(const QByteArray &fileGlobalID) const
{
    return m_SoftLocks->getLock(fileGlobalID);
}

CSoftLock CSpace::getTaskLock(const QString &taskName) const
{
    // The byte-array overload of getLock is the one getFileLock uses with a file ID, so a task
    // lock is looked up by an ID built from type and name.
    return m_SoftLocks->getLock(CSoftLocks::softLockID(CSoftLock::TaskLock, taskName.toUtf8()));
}

QList<QString> CSpace::getFileLockList(bool onlyOwnFileLocks) const
{
    return m_SoftLocks->lockList(onlyOwnFileLocks);
}

QList<QByteArray> CSpace::getLockedFileGlobalIDs() const { return m_SoftLocks->getLockedFileGlobalIDs(); }

bool CSpace::isSoftLocked(CSoftLock::Type type, const QByteArray &uniqueID, bool *byLocalDevice) const
{
    return m_SoftLocks->isLocked(type, uniqueID, byLocalDevice);
}

bool CSpace::isFileLocked(const QByteArray &fileGlobalID, bool *byLocalDevice) const
{
    return isSoftLocked(CSoftLock::FileLock, fileGlobalID, byLocalDevice);
}

bool CSpace::isTaskLocked(const QString &taskName, bool *byLocalDevice) const
{
    return isSoftLocked(CSoftLock::TaskLock, taskName.toUtf8(), byLocalDevice);
}

// Unlike deleteSoftLock, this works in every phase and schedules no task.
void CSpace::removeSoftLock(const QString &lockID) { m_SoftLocks->removeLock(lockID); }

void CSpace::setSoftLockSynced(const QString &lockID, const QDateTime &time)
{
    m_SoftLocks->setSynced(lockID, time);
}

void CSpace::resetAllSoftLocks() { m_SoftLocks->reset(); }

bool CSpace::checkSoftLocks(QSet<QString> &toDelete, QSet<QString> &toUpload,
    QMap<QString, QByteArray> &toFsLock, const std::function<bool()> &check)
{
    return m_SoftLocks->checkLocks(toDelete, toUpload, toFsLock, check);
}

bool CSpace::aquireFsLock(const QString &lockID, const CPath &path) { return m_SoftLocks->aquireFsLock(lockID, path); }

bool CSpace::aquireFsLock(const QByteArray &fileGlobalID, const CPath &path)
{
    return m_SoftLocks->aquireFsLock(fileGlobalID, path);
}

void CSpace::releaseFsLock(const QString &lockID) { m_SoftLocks->releaseFsLock(lockID); }
void CSpace::releaseFsLock(const QByteArray &fileGlobalID) { m_SoftLocks->releaseFsLock(fileGlobalID); }
void CSpace::releaseFsLocks(const QSet<QByteArray> &fileGlobalIDs) { m_SoftLocks->releaseFsLocks(fileGlobalIDs); }
void CSpace::releaseAllFsLocks() { m_SoftLocks->releaseAllFsLocks(); }

bool CSpace::isFsLockingEnabled() const { return false; }
