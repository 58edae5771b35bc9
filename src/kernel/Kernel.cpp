#include "kernel/Kernel.h"

#include <atomic>

#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "kernel/StartUpController.h"
#include "misc/SpacePathLockManager.h"

// The accessors of the foundation's own services; the others are defined in
// the tiers of their services (see Kernel.h).

namespace {
// Set and cleared by the controller on the main thread; read from any thread.
std::atomic<IStartUpController *> kernelStartUpController{nullptr};
} // namespace

CSettings *CKernel::sSettings()
{
    return CSettings::instance();
}

CLog *CKernel::sLogger()
{
    return CLog::instance();
}

CSpacePathLockManager *CKernel::sSpacePathLockManager()
{
    return CSpacePathLockManager::instance();
}

IStartUpController *CKernel::startUp()
{
    return kernelStartUpController.load();
}

void CKernel::setStartUp(IStartUpController *controller)
{
    kernelStartUpController.store(controller);
}
