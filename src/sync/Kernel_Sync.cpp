// The CKernel accessors of the sync services (see kernel/Kernel.h).
#include "kernel/Kernel.h"

#include "sync/ArchiveManager.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/SpaceFileCacheManager.h"
#include "sync/WorkingCacheManager.h"

// The four service accessors keep no pointer of their own; each call asks the service's class for
// its instance.
CArchiveManager *CKernel::sArchiveManager()
{
    return CArchiveManager::instance();
}

COfflineArchiveManager *CKernel::sOfflineArchiveManager()
{
    return COfflineArchiveManager::instance();
}

CWorkingCacheManager *CKernel::sWorkingCacheManager()
{
    return CWorkingCacheManager::instance();
}

CSpaceFileCacheManager *CKernel::sSpaceFileCacheManager()
{
    return CSpaceFileCacheManager::instance();
}

// Asks exists() instead of using sWorkingCacheManager(), so the question itself does not go
// through instance().
bool CKernel::isWorkingCacheManagerInitialized() const
{
    return CWorkingCacheManager::exists();
}
