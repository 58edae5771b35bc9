/*
 * Routes cache requests, given by Space ID, to the cache of that Space and keeps the list of
 * Spaces whose caches were set aside. The forwards look the Space up anew and hold it for the
 * call, so the manager itself keeps no Space alive in between. Setting a cache aside lists the
 * Space and schedules the clean-up task, which walks a copy of the list, deletes what it can and
 * schedules its next run. m_Mutex guards the list alone and is not held during disk work.
 */
#include "sync/SpaceFileCacheManager.h"

#include <QAtomicPointer>
#include <QGlobalStatic>
#include <QMutexLocker>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/MainThread.h"
#include "sync/GuiEventManager.h"
#include "sync/SpaceFileCache.h"

// Created on first use; the accessor returns null once the object has been destroyed. The derived
// type is needed because the manager's constructor and destructor are protected.
Q_GLOBAL_STATIC(CSpaceFileCacheManagerSingleton, kmSpaceFileCacheManager)

namespace {
QAtomicPointer<CSpaceFileCacheManager> spaceFileCacheManagerForTesting;
} // namespace

// ---- The clean-up task ----------------------------------------------------------

CCleanupSpaceFileCacheTask::CCleanupSpaceFileCacheTask(CSpaceFileCacheManager *manager)
    : QObject(nullptr)
    , CTask(TaskCleanupSpaceFileCache, QStringLiteral("CCleanupSpaceFileCacheTask"), QString(), -1)
    , m_Manager(manager)
{
}

CCleanupSpaceFileCacheTask::~CCleanupSpaceFileCacheTask()
{
    // Held by value: wait here, before anything of the task goes, for a
    // task thread that still performs it.
    reference()->retire(true);
}

void CCleanupSpaceFileCacheTask::performTask()
{
    if (!m_Manager) {
        kmPrintAssert("m_Manager", __FILE__, __LINE__, nullptr);
        return;
    }
    bool complete = true;
    // A copy, so entries can be removed from the manager's list while the loop runs, and the
    // list's mutex is free during the deletions.
    const QList<quint32> spaceIDs = m_Manager->getCleanupList();
    for (quint32 spaceID : spaceIDs) {
        // Stopping here leaves the remaining Spaces on the list and does not reach the schedule()
        // at the end.
        if (!isRunnable(false, true))
            return;
        // The Space is held while its cache is cleaned.
        CSpaceManager *spaces = CKernel::sSpaceManager();
        const QSharedPointer<CSpace> space
            = spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
        const QSharedPointer<CSpaceFileCache> cache
            = space ? space->getSpaceFileCache() : QSharedPointer<CSpaceFileCache>();
        // A Space that is gone or has no cache leaves the list too, since there is nothing to
        // clean through it. After a failed cleanup() the entry stays for the next run.
        if (!cache || cache->cleanup())
            m_Manager->removeFromCleanupList(spaceID);
        else
            complete = false;
    }
    // With Spaces 3 and 7 listed and only 7 failing, 3 leaves the list, 7 stays, and the next run
    // is due in 10000 ms.
    schedule(complete ? 300000 : 10000);
}

// ---- The manager ------------------------------------------------------------------

CSpaceFileCacheManager::CSpaceFileCacheManager()
    : QObject(nullptr)
    , m_CleanupTask(this)
{
    kmMoveToMainThread(this);
    // The task is a member without a QObject parent, so moving the manager does not take it along.
    kmMoveToMainThread(&m_CleanupTask);
}

CSpaceFileCacheManager::~CSpaceFileCacheManager() = default;

CSpaceFileCacheManager *CSpaceFileCacheManager::instance()
{
    // The acquire load pairs with the ordered exchange in setInstanceForTesting(), so a thread
    // that sees a replacement also sees what was written to it before it was installed.
    if (CSpaceFileCacheManager *replacement = spaceFileCacheManagerForTesting.loadAcquire())
        return replacement;
    return kmSpaceFileCacheManager();
}

CSpaceFileCacheManager *CSpaceFileCacheManager::setInstanceForTesting(CSpaceFileCacheManager *manager)
{
    // Neither the old nor the new replacement is deleted here; their lifetime stays with the
    // caller.
    return spaceFileCacheManagerForTesting.fetchAndStoreOrdered(manager);
}

bool CSpaceFileCacheManager::exists()
{
    // Looks at the process-wide object without creating it. An installed replacement is not
    // counted.
    return kmSpaceFileCacheManager.exists() && !kmSpaceFileCacheManager.isDestroyed();
}

bool CSpaceFileCacheManager::isDestroyed()
{
    return kmSpaceFileCacheManager.isDestroyed();
}

QSharedPointer<CSpaceFileCache> CSpaceFileCacheManager::cacheOf(quint32 spaceID, QSharedPointer<CSpace> &space) const
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    // An ID of 0 is not looked up. The caller's pointer is assigned in both cases, so an earlier
    // value in it does not survive.
    space = spaces && spaceID != 0 ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    return space ? space->getSpaceFileCache() : QSharedPointer<CSpaceFileCache>();
}

CSpaceFileCache *CSpaceFileCacheManager::getCache(quint32 spaceID) const
{
    QSharedPointer<CSpace> space;
    // Both shared pointers end with this call, so the raw pointer rests on the caller's own hold
    // on the Space.
    return cacheOf(spaceID, space).data();
}

bool CSpaceFileCacheManager::copyIn(
    quint32 spaceID, const CPath &source, const QByteArray &versionGlobalID, bool overwrite)
{
    // Declared before the cache pointer and so destroyed after it: the cache reference goes first,
    // then the hold on the Space. The other forwards keep this order.
    QSharedPointer<CSpace> space;
    const QSharedPointer<CSpaceFileCache> cache = cacheOf(spaceID, space);
    return cache && cache->copyIn(source, versionGlobalID, overwrite);
}

bool CSpaceFileCacheManager::moveIn(
    quint32 spaceID, const CPath &source, const QByteArray &versionGlobalID, bool overwrite)
{
    QSharedPointer<CSpace> space;
    const QSharedPointer<CSpaceFileCache> cache = cacheOf(spaceID, space);
    return cache && cache->moveIn(source, versionGlobalID, overwrite);
}

bool CSpaceFileCacheManager::copyOut(
    quint32 spaceID, const QByteArray &versionGlobalID, const CPath &target, bool overwrite)
{
    QSharedPointer<CSpace> space;
    const QSharedPointer<CSpaceFileCache> cache = cacheOf(spaceID, space);
    return cache && cache->copyOut(versionGlobalID, target, overwrite);
}

bool CSpaceFileCacheManager::moveOut(
    quint32 spaceID, const QByteArray &versionGlobalID, const CPath &target, bool overwrite)
{
    QSharedPointer<CSpace> space;
    const QSharedPointer<CSpaceFileCache> cache = cacheOf(spaceID, space);
    return cache && cache->moveOut(versionGlobalID, target, overwrite);
}

bool CSpaceFileCacheManager::exists(quint32 spaceID, const QByteArray &versionGlobalID)
{
    QSharedPointer<CSpace> space;
    const QSharedPointer<CSpaceFileCache> cache = cacheOf(spaceID, space);
    return cache && cache->exists(versionGlobalID);
}

bool CSpaceFileCacheManager::remove(quint32 spaceID, const QByteArray &versionGlobalID)
{
    QSharedPointer<CSpace> space;
    const QSharedPointer<CSpaceFileCache> cache = cacheOf(spaceID, space);
    return cache && cache->remove(versionGlobalID);
}

bool CSpaceFileCacheManager::invalidate(quint32 spaceID)
{
    QSharedPointer<CSpace> space;
    const QSharedPointer<CSpaceFileCache> cache = cacheOf(spaceID, space);
    // The cache also reports success when there is no live folder. The Space is then listed all
    // the same, which gives caches set aside earlier another clean-up.
    if (!cache || !cache->invalidate())
        return false;
    addToCleanupList(spaceID);
    return true;
}

bool CSpaceFileCacheManager::cleanup(quint32 spaceID)
{
    QSharedPointer<CSpace> space;
    const QSharedPointer<CSpaceFileCache> cache = cacheOf(spaceID, space);
    if (!cache)
        return true;
    // This takes the live cache as well as those set aside, so a list entry has no purpose
    // afterwards. On failure an existing entry stays.
    const bool removed = cache->deleteCache();
    if (removed)
        removeFromCleanupList(spaceID);
    return removed;
}

void CSpaceFileCacheManager::reachedEndOfLog(quint32 spaceID)
{
    QSharedPointer<CSpace> space;
    const QSharedPointer<CSpaceFileCache> cache = cacheOf(spaceID, space);
    if (!space)
        return;
    // Still to apply: an event of the API waiting in the queue or for its
    // download needs what the cache holds.
    if (const QSharedPointer<CGuiEventManager> queue = space->getGuiEventManager()) {
        if (queue->hasNext(CGuiEventManager::PS_QueuedOrWaiting))
            return;
    }
    const CDBAPI::EventTables tables = CDBAPI::TBL_EVENTIN | CDBAPI::TBL_EVENTOUT | CDBAPI::TBL_EVENTDELAYED
        | CDBAPI::TBL_EVENTFS | CDBAPI::TBL_TRANSFEROUT;
    // A single event left in one of these tables is enough to keep the cache live.
    if (!CDBAPI().isEventCountZero(spaceID, tables))
        return;
    if (!invalidate(spaceID))
        KM_CRITICAL << "unable to invalidate/cleanup space file cache:" << spaceID;
}

QList<quint32> CSpaceFileCacheManager::getCleanupList() const
{
    QMutexLocker locker(&m_Mutex);
    return m_CleanupList;
}

void CSpaceFileCacheManager::addToCleanupList(quint32 spaceID)
{
    {
        // The inner block frees the mutex before schedule(), so the scheduling does not run under
        // it.
        QMutexLocker locker(&m_Mutex);
        if (!m_CleanupList.contains(spaceID))
            m_CleanupList.append(spaceID);
    }
    m_CleanupTask.schedule(5000);
}

void CSpaceFileCacheManager::removeFromCleanupList(quint32 spaceID)
{
    QMutexLocker locker(&m_Mutex);
    // Does nothing when the Space is not listed, so callers need not check first.
    m_CleanupList.removeAll(spaceID);
}
