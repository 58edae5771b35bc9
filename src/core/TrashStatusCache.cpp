/*
 * Remembers for each Space whether its trash has visible entries, filling in the answer from the
 * database on demand. getTrashStatus() looks in the map first and loads only if asked to. The
 * hub's change signals drop the entry and are passed on as trashStatusChanged(), so a listener
 * that asks again with load gets a fresh answer.
 */
#include "core/TrashStatusCache.h"

#include <QGlobalStatic>

#include "core/SwitchBoard.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBFlags.h"
#include "kernel/Global.h"
#include "kernel/MainThread.h"

Q_GLOBAL_STATIC(CTrashStatusCacheSingleton, kmTrashStatusCache)

CTrashStatusCache *CTrashStatusCache::instance()
{
    return kmTrashStatusCache();
}

bool CTrashStatusCache::exists()
{
    return kmTrashStatusCache.exists() && !kmTrashStatusCache.isDestroyed();
}

bool CTrashStatusCache::isDestroyed()
{
    return kmTrashStatusCache.isDestroyed();
}

CTrashStatusCache::CTrashStatusCache()
{
    kmMoveToMainThread(this);
    CSwitchBoard *hub = CSwitchBoard::instance();
    bool connect_result = true;
    connect_result &= bool(connect(
        hub, &CSwitchBoard::doSpaceModified, this, &CTrashStatusCache::onTrashContentChanged));
    connect_result &= bool(connect(
        hub, &CSwitchBoard::trashContentChanged, this, &CTrashStatusCache::onTrashContentChanged));
    KM_ASSERT(connect_result);
}

CTrashStatusCache::~CTrashStatusCache() = default;

int CTrashStatusCache::getTrashStatus(quint32 spaceID, bool load)
{
    QMutexLocker locker(&m_Mutex);
    const auto known = m_TrashStatus.constFind(spaceID);
    if (known != m_TrashStatus.constEnd())
        return *known ? TS_HasEntries : TS_Empty;
    if (!load || !CTask::isApplicationRunning())
        return TS_Unknown;
    // The database lock comes first: let go of the mutex while waiting for it.
    locker.unlock();
    CDBConnection::lockDatabase();
    // The mutex stays held from the query to the insert. A change reported meanwhile waits in
    // onTrashContentChanged() and then removes this answer, instead of being overwritten by it.
    locker.relock();
    const bool hasEntries = CDBAPI().hasMatchingFileFlags(
        spaceID, CDBFileFlag().getFlagFilter(CDBFileFlag::VisibleTrashedEntries, true));
    m_TrashStatus.insert(spaceID, hasEntries);
    CDBConnection::unlockDatabase();
    return hasEntries ? TS_HasEntries : TS_Empty;
}

void CTrashStatusCache::onTrashContentChanged(quint32 spaceID)
{
    {
        // Released before the emit: a directly connected slot may call getTrashStatus(), which
        // locks this non-recursive mutex again.
        QMutexLocker locker(&m_Mutex);
        m_TrashStatus.remove(spaceID);
    }
    emit trashStatusChanged(spaceID);
}
