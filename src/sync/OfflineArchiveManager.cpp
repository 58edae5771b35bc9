#include "sync/OfflineArchiveManager.h"

#include <QGlobalStatic>

#include "kernel/Kernel.h"
#include "kernel/Settings.h"

Q_GLOBAL_STATIC(COfflineArchiveManagerSingleton, kmOfflineArchiveManager)

COfflineArchiveManager *COfflineArchiveManager::instance()
{
    return kmOfflineArchiveManager();
}

bool COfflineArchiveManager::exists()
{
    return kmOfflineArchiveManager.exists() && !kmOfflineArchiveManager.isDestroyed();
}

bool COfflineArchiveManager::isDestroyed()
{
    return kmOfflineArchiveManager.isDestroyed();
}

CPath COfflineArchiveManager::getLocalOfflineArchivePath() const
{
    return CKernel::sSettings()->getOfflineCacheFolder();
}
