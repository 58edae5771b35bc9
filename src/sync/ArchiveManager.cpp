#include "sync/ArchiveManager.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <QAtomicPointer>
#include <QFileInfo>
#include <QGlobalStatic>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include "core/SpacePhaseUtils.h"
#include "core/Space.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBAPI.h"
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
    // Only the package files of the version cache: the package logs and
    // whatever else lies there keep their form. Every file of the export
    // and import folders is converted.
    CEncryptedFile::reencryptDirectory(encrypt, getVersionCacheFolder(),
        QRegularExpression(QStringLiteral("/versionCache/[A-Z0-9]{32}/[A-Z0-9]{2}/[A-Z0-9]{32}$")));
    CEncryptedFile::reencryptDirectory(encrypt, getLocalExportDataFolder(false), QRegularExpression());
    return true;
}

void CArchiveManager::setReencryptVersionCacheFailsForTesting(bool fails)
{
    g_ArchiveManagerReencryptFails.store(fails);
}

namespace {

QMutex archiveRemovalSeamMutex;
// Guarded by archiveRemovalSeamMutex:
std::function<bool(const QString &, const CPath &)> archiveRemovalFails;

bool archiveRemovalFailsFor(const char *operation, const CPath &path)
{
    QMutexLocker locker(&archiveRemovalSeamMutex);
    return archiveRemovalFails && archiveRemovalFails(QLatin1String(operation), path);
}

bool archiveEntryExists(const CPath &path)
{
    const QFileInfo entry(path.absolutePathAndName());
    return entry.exists() || entry.isSymLink();
}

} // namespace

void CArchiveManager::setRemovalFailsForTesting(std::function<bool(const QString &, const CPath &)> fails)
{
    QMutexLocker locker(&archiveRemovalSeamMutex);
    archiveRemovalFails = std::move(fails);
}

CPath CArchiveManager::getLocalToDeleteFolder(bool create) const
{
    const CPath folder = getVersionCacheFolder().append(CPath(QStringLiteral("toDelete")));
    if (create && !CDir().mkpath(folder))
        return CPath();
    return folder;
}

CPath CArchiveManager::getUniqueJunkDirectory() const
{
    // The to-delete folder is made on the way, for the junk to sit beside.
    getLocalToDeleteFolder(true);
    const CPath base = getLocalToDeleteFolder(false);
    for (int number = 1;; ++number) {
        CPath candidate = base;
        candidate.appendToLast(QStringLiteral("Junk_%1").arg(number));
        if (!archiveEntryExists(candidate))
            return candidate;
    }
}

bool CArchiveManager::getRidOfFile(const CPath &path)
{
    if (!archiveEntryExists(path)) {
        KM_WARNING << "File does not exist:" << path;
        return true;
    }
    if (!archiveRemovalFailsFor("remove", path) && CFile::remove(path))
        return true;
    const CPath junk = getUniqueJunkDirectory();
    KM_WARNING << "Failed to delete file, moving" << path << "to" << junk;
    QString error;
    if (archiveRemovalFailsFor("rename", path)) {
        error = QStringLiteral("Operation not permitted");
    } else if (CFile::rename(path, junk)) {
        return true;
    } else {
        error = QString::fromLocal8Bit(strerror(errno));
    }
    KM_CRITICAL << "Failed to move file" << path << "to" << junk << error;
    return false;
}

bool CArchiveManager::getRidOfDirectory(const CPath &path, int attempts, bool recursive)
{
    if (!archiveEntryExists(path)) {
        KM_WARNING << "Directory does not exist:" << path;
        return true;
    }
    // CDir::rmdir removes a link as a link and never walks through one.
    if (!archiveRemovalFailsFor("remove", path) && CDir().rmdir(path, recursive, false))
        return true;
    if (recursive) {
        const CPath junk = getUniqueJunkDirectory();
        KM_WARNING << "Cannot remove directory, moving..." << path << "-->" << junk;
        if (!archiveRemovalFailsFor("rename", path) && CDir().rename(path, junk, false, false))
            return true;
    } else {
        KM_WARNING << "Removing directory failed:" << path;
    }
    if (attempts <= 2)
        return false;
    const CPath target = CSpacePhaseUtils::makeDirectoryUnique(path, QStringLiteral("removed"));
    KM_WARNING << "Failed to move/remove directory, renaming..." << path << "-->" << target;
    if (!archiveRemovalFailsFor("rename", path) && CDir().rename(path, target, false, false))
        return true;
    KM_WARNING << "Failed to rename" << path << "-->" << target;
    if (attempts <= 5)
        return false;
    // Left in place: a folder that never goes must not block its caller.
    KM_WARNING << "Failed to delete/move/rename directory, IGNORING!..." << path;
    return true;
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
    if (!space) {
        kmPrintAssert("space", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The restored Space's new packages are on the server already.
    int rows = 0;
    if (!CDBAPI().updatePackageStatusForRestore(space->getSpaceID(), &rows))
        return false;
    if (rows > 0)
        return refreshCurrentTotalPackageSizes(true);
    return true;
}
