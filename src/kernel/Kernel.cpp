#include "kernel/Kernel.h"

#include "RegServerCom/RegServer.h"
#include "core/SpaceManager.h"
#include "core/TaskManager.h"
#include "core/UserManager.h"
#include "fs/FSFilter.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "misc/SpacePathLockManager.h"
#include "sync/WorkingCacheManager.h"

CSettings *CKernel::sSettings()
{
    return CSettings::instance();
}

CLog *CKernel::sLogger()
{
    return CLog::instance();
}

CUserManager *CKernel::sUserManager()
{
    return CUserManager::instance();
}

CArchiveManager *CKernel::sArchiveManager()
{
    // PENDING(sync): CArchiveManager::instance()
    return nullptr;
}

COfflineArchiveManager *CKernel::sOfflineArchiveManager()
{
    // PENDING(sync): COfflineArchiveManager::instance()
    return nullptr;
}

CAppDataManager *CKernel::sAppDataManager()
{
    // PENDING(core): CAppDataManager::instance()
    return nullptr;
}

CDiskFreeSpaceCheck *CKernel::sDiskFreeSpaceCheck()
{
    // PENDING(core): CDiskFreeSpaceCheck::instance()
    return nullptr;
}

CFSFilter *CKernel::sFsFilter()
{
    return CFSFilter::instance();
}

CSpaceManager *CKernel::sSpaceManager()
{
    return CSpaceManager::instance();
}

CRegServer *CKernel::sRegServer()
{
    return CRegServer::instance();
}

CTaskManager *CKernel::sTaskManager()
{
    return CTaskManager::instance();
}

CSpacePathLockManager *CKernel::sSpacePathLockManager()
{
    return CSpacePathLockManager::instance();
}

CWorkingCacheManager *CKernel::sWorkingCacheManager()
{
    return CWorkingCacheManager::instance();
}

CSpaceFileCacheManager *CKernel::sSpaceFileCacheManager()
{
    // PENDING(sync): CSpaceFileCacheManager::instance()
    return nullptr;
}

CStartUp *CKernel::startUp() const
{
    // PENDING(app): CStartUp::s_Self
    return nullptr;
}

bool CKernel::isSpaceManagerInitialized() const
{
    return CSpaceManager::exists();
}

bool CKernel::isUserManagerInitialized() const
{
    return CUserManager::exists();
}

bool CKernel::isWorkingCacheManagerInitialized() const
{
    return CWorkingCacheManager::exists();
}
