// The CKernel accessors of the engine's core services (see kernel/Kernel.h).
#include "kernel/Kernel.h"

#include "core/AppDataManager.h"
#include "core/DiskFreeSpaceCheck.h"
#include "core/SpaceManager.h"
#include "core/TaskManager.h"
#include "core/UserManager.h"

CUserManager *CKernel::sUserManager()
{
    return CUserManager::instance();
}

CAppDataManager *CKernel::sAppDataManager()
{
    return CAppDataManager::instance();
}

CDiskFreeSpaceCheck *CKernel::sDiskFreeSpaceCheck()
{
    return CDiskFreeSpaceCheck::instance();
}

CSpaceManager *CKernel::sSpaceManager()
{
    return CSpaceManager::instance();
}

CTaskManager *CKernel::sTaskManager()
{
    return CTaskManager::instance();
}

// Not static, unlike the accessors above, so a caller without a CKernel object makes a temporary
// one, as CNotificationManager::isNotificationEnabledSpace() does. It answers through exists() and
// leaves instance() alone, so asking is separate from fetching the manager.
bool CKernel::isSpaceManagerInitialized() const
{
    return CSpaceManager::exists();
}

bool CKernel::isUserManagerInitialized() const
{
    return CUserManager::exists();
}
