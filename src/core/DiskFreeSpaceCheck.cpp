#include "core/DiskFreeSpaceCheck.h"

#include <QGlobalStatic>

#include "kernel/Logging.h"

Q_GLOBAL_STATIC(CDiskFreeSpaceCheckSingleton, kmDiskFreeSpaceCheck)

CDiskFreeSpaceCheck *CDiskFreeSpaceCheck::instance()
{
    return kmDiskFreeSpaceCheck();
}

bool CDiskFreeSpaceCheck::exists()
{
    return kmDiskFreeSpaceCheck.exists() && !kmDiskFreeSpaceCheck.isDestroyed();
}

bool CDiskFreeSpaceCheck::isDestroyed()
{
    return kmDiskFreeSpaceCheck.isDestroyed();
}

void CDiskFreeSpaceCheck::initialize()
{
    KM_TRACE << "Initialised the disk free-space check.";
}

bool CDiskFreeSpaceCheck::check()
{
    return true;
}
