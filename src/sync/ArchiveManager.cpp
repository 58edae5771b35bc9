#include "sync/ArchiveManager.h"

#include <atomic>

#include <QAtomicPointer>
#include <QFileInfo>
#include <QGlobalStatic>
#include <QRegularExpression>

#include "cryptography/EncryptedFile.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "kernel/SwitchBoard.h"

Q_GLOBAL_STATIC(CArchiveManagerSingleton, kmArchiveManager)

namespace {
QAtomicPointer<CArchiveManager> archiveManagerForTesting;
} // namespace

CArchiveManager *CArchiveManager::instance()
{
    if (CArchiveManager *replacement = archiveManagerForTesting.loadAcquire())
        return replacement;
    return kmArchiveManager();
}

CArchiveManager *CArchiveManager::setInstanceForTesting(CArchiveManager *manager)
{
    return archiveManagerForTesting.fetchAndStoreOrdered(manager);
}

bool CArchiveManager::exists()
{
    return kmArchiveManager.exists() && !kmArchiveManager.isDestroyed();
}

bool CArchiveManager::isDestroyed()
{
    return kmArchiveManager.isDestroyed();
}

void CArchiveManager::cleanupArchive(bool versions, bool caches, bool packages)
{
    KM_TRACE << "Started the archive clean-up. Versions:" << versions << "Caches:" << caches
             << "Packages:" << packages;
    const bool ok = QMetaObject::invokeMethod(
        CSwitchBoard::instance(), "userRequestedCleanupFinished", Qt::QueuedConnection);
    KM_ASSERT(ok);
}

namespace {

CPath archiveManagerDataFolder(const QString &name, bool create)
{
    const CPath folder = CKernel::sSettings()->getDataPath().append(CPath(name));
    if (create && !CDir().mkpath(folder))
        return CPath();
    return folder;
}

} // namespace

CPath CArchiveManager::getLocalImportDataFolder(bool create) const
{
    return archiveManagerDataFolder(QStringLiteral("importData"), create);
}

CPath CArchiveManager::getLocalExportDataFolder(bool create) const
{
    return archiveManagerDataFolder(QStringLiteral("exportData"), create);
}

namespace {
std::atomic<bool> g_ArchiveManagerReencryptFails {false};
} // namespace

bool CArchiveManager::reencryptVersionCache(bool encrypt)
{
    if (g_ArchiveManagerReencryptFails.load())
        return false;
    // Every file of these folders is converted: no filter.
    CEncryptedFile::reencryptDirectory(encrypt, getLocalImportDataFolder(false), QRegularExpression());
    CEncryptedFile::reencryptDirectory(encrypt, getLocalExportDataFolder(false), QRegularExpression());
    return true;
}

void CArchiveManager::setReencryptVersionCacheFailsForTesting(bool fails)
{
    g_ArchiveManagerReencryptFails.store(fails);
}

bool CArchiveManager::getRidOfDirectory(const CPath &path, int attempts, bool flag)
{
    Q_UNUSED(flag)
    const QFileInfo entry(path.absolutePathAndName());
    if (!entry.exists() && !entry.isSymLink())
        return true;
    // CDir::rmdir removes a link as a link and never walks through one.
    if (CDir().rmdir(path, true, false))
        return true;
    KM_WARNING << "Failed to remove folder. Attempts:" << attempts << "Path:" << path;
    return false;
}

bool CArchiveManager::getRidOfFile(const CPath &path)
{
    return CFile::remove(path);
}

bool CArchiveManager::deleteSpaceCache(CSpace *space)
{
    Q_UNUSED(space)
    return true;
}

bool CArchiveManager::deleteSpaceOfflineArchive(CSpace *space)
{
    Q_UNUSED(space)
    return true;
}

bool CArchiveManager::updateCacheForRestore(CSpace *space)
{
    Q_UNUSED(space)
    return true;
}
