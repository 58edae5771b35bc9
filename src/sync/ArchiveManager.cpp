#include "sync/ArchiveManager.h"

#include <QGlobalStatic>

#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/SwitchBoard.h"

Q_GLOBAL_STATIC(CArchiveManagerSingleton, kmArchiveManager)

CArchiveManager *CArchiveManager::instance()
{
    return kmArchiveManager();
}

bool CArchiveManager::exists()
{
    return kmArchiveManager.exists() && !kmArchiveManager.isDestroyed();
}

bool CArchiveManager::isDestroyed()
{
    return kmArchiveManager.isDestroyed();
}

void CArchiveManager::cleanupArchive(bool versions, bool caches, bool packages)
{
    KM_TRACE << "Started the archive clean-up. Versions:" << versions << "Caches:" << caches
             << "Packages:" << packages;
    const bool ok = QMetaObject::invokeMethod(
        CSwitchBoard::instance(), "userRequestedCleanupFinished", Qt::QueuedConnection);
    KM_ASSERT(ok);
}
