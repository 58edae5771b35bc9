#include "sync/WorkingCacheManager.h"

#include <QGlobalStatic>

#include "core/Task.h"

Q_GLOBAL_STATIC(CWorkingCacheManagerSingleton, kmWorkingCacheManager)

CWorkingCacheManager *CWorkingCacheManager::instance()
{
    return kmWorkingCacheManager();
}

bool CWorkingCacheManager::exists()
{
    return kmWorkingCacheManager.exists() && !kmWorkingCacheManager.isDestroyed();
}

bool CWorkingCacheManager::isDestroyed()
{
    return kmWorkingCacheManager.isDestroyed();
}

void CWorkingCacheManager::resetUnconfirmedCacheReservation(CTask *task)
{
    if (task)
        task->setHasUnconfirmedCacheReservation(false);
}
