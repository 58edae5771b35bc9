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

class CAppDataManager;
class CArchiveManager;
class CDiskFreeSpaceCheck;
class CFSFilter;
class CLog;
class COfflineArchiveManager;
class CRegServer;
class CSettings;
class CSpaceFileCacheManager;
class CSpaceManager;
class CSpacePathLockManager;
class CStartUp;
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

    // The start-up controller; null before it was constructed.
    static CStartUp *startUp();
    // True only while the service exists; never creates it.
    bool isSpaceManagerInitialized() const;
    bool isUserManagerInitialized() const;
    bool isWorkingCacheManagerInitialized() const;
};
