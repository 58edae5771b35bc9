#pragma once

// The one place through which code reaches the process-wide services. Each
// accessor forwards to the service's own lazily created singleton: the first
// call creates it, later calls return the same object, and after it was
// destroyed at process exit the accessor returns null. Callable from any
// thread. Going through here, rather than each service's instance(), is what
// lets a test swap a service out.
//
// Service classes derive from CKernel (mostly as the second base behind
// QObject); it has no data and no virtual operations. Code outside that
// family calls the static accessors as CKernel::sSettings() and so on.
//
// Each accessor is defined beside its service, in that service's tier
// (kernel/Kernel.cpp, fs/Kernel_Storage.cpp, core/Kernel_Engine.cpp,
// sync/Kernel_Sync.cpp, RegServerCom/Kernel_RegServer.cpp), so the kernel
// names no higher class: a lower tier that called an engine accessor would
// fail to link on its own.

class CAppDataManager;
class CArchiveManager;
class CDiskFreeSpaceCheck;
class CFSFilter;
class IStartUpController;
class CLog;
class COfflineArchiveManager;
class CRegServer;
class CSettings;
class CSpaceFileCacheManager;
class CSpaceManager;
class CSpacePathLockManager;
class CTaskManager;
class CUserManager;
class CWorkingCacheManager;

class CKernel
{
public:
    static CSettings *sSettings();
    static CLog *sLogger();
    static CUserManager *sUserManager();
    static CArchiveManager *sArchiveManager();
    static COfflineArchiveManager *sOfflineArchiveManager();
    static CAppDataManager *sAppDataManager();
    static CDiskFreeSpaceCheck *sDiskFreeSpaceCheck();
    static CFSFilter *sFsFilter();
    static CSpaceManager *sSpaceManager();
    static CRegServer *sRegServer();
    static CTaskManager *sTaskManager();
    static CSpacePathLockManager *sSpacePathLockManager();
    static CWorkingCacheManager *sWorkingCacheManager();
    static CSpaceFileCacheManager *sSpaceFileCacheManager();

    // The start-up controller; null before it was constructed and after it
    // was destroyed. The controller registers itself through setStartUp().
    static IStartUpController *startUp();
    static void setStartUp(IStartUpController *controller);
    // True only while the service exists; never creates it.
    bool isSpaceManagerInitialized() const;
    bool isUserManagerInitialized() const;
    bool isWorkingCacheManagerInitialized() const;
};
