/*
 * Links a Space's delay model to the signal hub and performs the reset that sends held-back events
 * back to the incoming queue. The reset works on the tables first and clears the model after the
 * commit, because clearing memory cannot be rolled back.
 */
#include "sync/DelayedEventManager.h"

#include <QMutexLocker>

#include "core/Space.h"
#include "core/SwitchBoard.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/ReadWriteLock.h"
#include "sync/DelayedEventManagerPrivate.h"

CDelayedEventManager::CDelayedEventManager(CSpace *space)
    : d(new CDelayedEventManagerPrivate(this, space))
{
    CSwitchBoard *hub = CSwitchBoard::instance();
    bool connect_result = hub != nullptr;
    if (hub) {
        // The connect call stands left of &&, so one failure does not keep the later signals from
        // being connected.
        connect_result = bool(connect(this, &CDelayedEventManager::fileDelayed, hub, &CSwitchBoard::fileDelayed,
                              Qt::QueuedConnection))
            && connect_result;
        connect_result = bool(connect(this, &CDelayedEventManager::fileUndelayed, hub,
                              &CSwitchBoard::fileUndelayed, Qt::QueuedConnection))
            && connect_result;
        connect_result = bool(connect(this, &CDelayedEventManager::fileAllUndelayed, hub,
                              &CSwitchBoard::fileAllUndelayed, Qt::QueuedConnection))
            && connect_result;
    }
    KM_ASSERT(connect_result);
}

CDelayedEventManager::~CDelayedEventManager()
{
    // Whoever shows delayed places forgets this Space's (also once the
    // Space itself has gone).
    if (d->m_SpaceID != 0)
        emit fileAllUndelayed(d->m_SpaceID, FDT_Delayed);
    else
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
}

void CDelayedEventManager::detachSpace()
{
    // m_SpaceID keeps its value, so the destructor can still name the Space in its signal.
    d->m_Space.detach();
}

bool CDelayedEventManager::initialize()
{
    if (!d->m_Space.isAttached()) {
        kmPrintAssert("d->m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    const quint32 spaceID = d->m_SpaceID;
    CDBTransactionGuard guard;
    // The transaction takes the database lock before the mutex.
    if (!guard.begin())
        return false;
    // Declared after the guard, so it is released first: the reverse of the order in which both
    // were taken.
    QMutexLocker locker(&m_Mutex);
    CDBAPI api;
    int copied = 0;
    // The copy must come before the delete, which removes the rows it reads.
    if (!api.copyAllEventDelayedToEventIn(spaceID, &copied)) {
        KM_CRITICAL << "failed to copyAllEventDelayedToEventIn" << spaceID;
        return false;
    }
    if (!api.deleteAllEventDelayed(spaceID)) {
        KM_CRITICAL << "failed to deleteAllEventDelayed" << spaceID;
        return false;
    }
    if (!guard.commit())
        return false;
    d->reset();
    // reset() signals nothing for single places, so this one signal covers them together.
    emit fileAllUndelayed(spaceID, FDT_Delayed);
    if (copied > 0) {
        if (const QSharedPointer<CSpace> space = d->m_Space.lock())
            space->scheduleSynchronizerAsap();
    }
    return true;
}
