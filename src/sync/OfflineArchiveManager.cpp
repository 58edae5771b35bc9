#include "sync/OfflineArchiveManager.h"

#include <atomic>

#include <QAtomicPointer>
#include <QGlobalStatic>
#include <QRegularExpression>

#include "cryptography/EncryptedFile.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"

#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

Q_GLOBAL_STATIC(COfflineArchiveManagerSingleton, kmOfflineArchiveManager)

namespace {
QAtomicPointer<COfflineArchiveManager> offlineArchiveManagerForTesting;
} // namespace

COfflineArchiveManager *COfflineArchiveManager::instance()
{
    if (COfflineArchiveManager *replacement = offlineArchiveManagerForTesting.loadAcquire())
        return replacement;
    return kmOfflineArchiveManager();
}

COfflineArchiveManager *COfflineArchiveManager::setInstanceForTesting(COfflineArchiveManager *manager)
{
    return offlineArchiveManagerForTesting.fetchAndStoreOrdered(manager);
}

bool COfflineArchiveManager::exists()
{
    return kmOfflineArchiveManager.exists() && !kmOfflineArchiveManager.isDestroyed();
}

bool COfflineArchiveManager::isDestroyed()
{
    return kmOfflineArchiveManager.isDestroyed();
}

CPath COfflineArchiveManager::getLocalOfflineArchivePath() const
{
    return CKernel::sSettings()->getOfflineCacheFolder();
}

namespace {
std::atomic<bool> g_OfflineArchiveReencryptFails {false};
} // namespace

bool COfflineArchiveManager::reencryptOfflineCache(bool encrypt)
{
    if (g_OfflineArchiveReencryptFails.load())
        return false;
    static const QRegularExpression files(
        QStringLiteral("/offlineCache/[A-Z0-9]{32}/[A-Z0-9]{2}/[A-Z0-9]{32}/[^/]+$"));
    CEncryptedFile::reencryptDirectory(encrypt, getLocalOfflineArchivePath(), files);
    return true;
}

void COfflineArchiveManager::setReencryptOfflineCacheFailsForTesting(bool fails)
{
    g_OfflineArchiveReencryptFails.store(fails);
}

bool COfflineArchiveManager::resetVersionsTemporaryPinned()
{
    // True only once the rows lost their pins: a pin left in the database
    // would keep its version in the offline cache for good.
    CDBConnection::lockDatabase();
    const bool cleared = CDBAPI().resetVersionsTemporaryPinned();
    CDBConnection::unlockDatabase();
    if (!cleared)
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    return cleared;
}
