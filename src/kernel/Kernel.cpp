#include "kernel/Kernel.h"

#include "RegServerCom/RegServer.h"
#include "app/StartUp.h"
#include "core/AppDataManager.h"
#include "core/DiskFreeSpaceCheck.h"
#include "core/UserManager.h"
#include "core/SpaceManager.h"
#include "core/TaskManager.h"
#include "core/UserManager.h"
#include "fs/FSFilter.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "misc/SpacePathLockManager.h"
#include "sync/ArchiveManager.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/SpaceFileCacheManager.h"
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
    return CArchiveManager::instance();
}

COfflineArchiveManager *CKernel::sOfflineArchiveManager()
{
    return COfflineArchiveManager::instance();
}

CAppDataManager *CKernel::sAppDataManager()
{
    return CAppDataManager::instance();
}

CDiskFreeSpaceCheck *CKernel::sDiskFreeSpaceCheck()
{
    return CDiskFreeSpaceCheck::instance();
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
    return CSpaceFileCacheManager::instance();
}

CStartUp *CKernel::startUp()
{
    return CStartUp::s_Self;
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
