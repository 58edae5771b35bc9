#include "core/AppDataManager.h"

#include <atomic>

#include <QCoreApplication>
#include <QGlobalStatic>
#include <QMutexLocker>

#include "kernel/Kernel.h"
#include "kernel/Settings.h"

Q_GLOBAL_STATIC(CAppDataManagerSingleton, kmAppDataManager)

static std::atomic<CAppDataManager *> s_AppDataManagerTestInstance {nullptr};

CAppDataManager *CAppDataManager::instance()
{
    if (CAppDataManager *test = s_AppDataManagerTestInstance.load(std::memory_order_acquire))
        return test;
    return kmAppDataManager();
}

bool CAppDataManager::exists()
{
    return s_AppDataManagerTestInstance.load(std::memory_order_acquire)
        || (kmAppDataManager.exists() && !kmAppDataManager.isDestroyed());
}

bool CAppDataManager::isDestroyed()
{
    return kmAppDataManager.isDestroyed();
}

CAppDataManager *CAppDataManager::setInstanceForTesting(CAppDataManager *manager)
{
    return s_AppDataManagerTestInstance.exchange(manager, std::memory_order_acq_rel);
}

QString CAppDataManager::moveDataDirectoryToNewDataDirectory()
{
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return QString();
    const CPath newPath = settings->getSettingAsCPath(CSetting::NEW_DATA_PATH);
    if (newPath.isEmpty() || newPath == settings->getDataPath())
        return QString();
    return QCoreApplication::translate("CAppDataManager", "Could not copy data into the new location.");
}

CFSVolumeInfo CAppDataManager::getVolumeInfo() const
{
    QMutexLocker locker(&m_Mutex);
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return CFSVolumeInfo();
    return CFSVolumeInfo(settings->getDataPath(), false);
}
