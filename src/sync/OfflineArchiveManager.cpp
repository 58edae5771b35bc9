#include "sync/OfflineArchiveManager.h"

#include <atomic>

#include <QGlobalStatic>
#include <QRegularExpression>

#include "cryptography/EncryptedFile.h"

#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

Q_GLOBAL_STATIC(COfflineArchiveManagerSingleton, kmOfflineArchiveManager)

COfflineArchiveManager *COfflineArchiveManager::instance()
{
    return kmOfflineArchiveManager();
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

namespace {
std::atomic<bool> g_OfflineArchiveMoveFails {false};
} // namespace

bool COfflineArchiveManager::moveOfflineArchived(quint32 fileID, const QString &oldName, const QString &newName)
{
    if (g_OfflineArchiveMoveFails.load()) {
        KM_CRITICAL << "failed to rename the offline-archived content of file" << fileID << oldName << newName;
        return false;
    }
    return true;
}

void COfflineArchiveManager::setMoveOfflineArchivedFailsForTesting(bool fails)
{
    g_OfflineArchiveMoveFails.store(fails);
}
