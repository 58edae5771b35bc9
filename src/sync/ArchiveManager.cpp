/*
 * Hands out the process-wide archive manager, settles where its version cache, import and export
 * folders lie, and removes files and folders that may resist deletion. The constructor links the
 * manager to the hub and runs onSettingsReset(), which stores the three paths under m_FolderMutex;
 * later path queries go through fixedFolder(). Deleting a Space's data builds a checked folder
 * path, then calls getRidOfDirectory(), whose fallbacks grow with the failures the Space has
 * counted. The settings must be booted before the first instance is made. Test replacements and
 * simulated failures are kept in file-level variables, apart from the manager's own state.
 */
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

#include "core/Space.h"
#include "core/SpacePhaseUtils.h"
#include "core/SwitchBoard.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBAPI.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/MainThread.h"
#include "kernel/Settings.h"
#include "misc/PathComponentCheck.h"
#include "sync/OfflineArchiveManager.h"

Q_GLOBAL_STATIC(CArchiveManagerSingleton, kmArchiveManager)

namespace {
QAtomicPointer<CArchiveManager> archiveManagerForTesting;
} // namespace

// A replacement is looked up first, so while one is installed this call does not construct the
// process-wide object. Without one, the first call constructs it, and after its destruction at
// process exit the result is null.
CArchiveManager *CArchiveManager::instance()
{
    if (CArchiveManager *replacement = archiveManagerForTesting.loadAcquire())
        return replacement;
    return kmArchiveManager();
}

CArchiveManager *CArchiveManager::setInstanceForTesting(CArchiveManager *manager)
{
    // The pointer is swapped in one atomic step and nothing is deleted: both the new and the
    // previous replacement still belong to the caller.
    return archiveManagerForTesting.fetchAndStoreOrdered(manager);
}

bool CArchiveManager::exists()
{
    // Asks only about the process-wide object and does not create it; an installed replacement
    // plays no part in the answer.
    return kmArchiveManager.exists() && !kmArchiveManager.isDestroyed();
}

bool CArchiveManager::isDestroyed()
{
    return kmArchiveManager.isDestroyed();
}

CArchiveManager::CArchiveManager()
    : QObject(nullptr)
{
    // Whichever thread asks first, the settings-reset slot runs with the hub.
    kmMoveToMainThread(this);
    // Queued connections store their arguments by type name, so CDBVersion has to be registered
    // before the connects below or Qt refuses them.
    qRegisterMetaType<CDBVersion>("CDBVersion");
    if (CSwitchBoard *hub = CSwitchBoard::instance()) {
        // Signal is linked to signal: the emitting thread only posts an event, and the hub emits
        // again from its own thread's event loop. Listeners therefore do not run inside the
        // emitter's call or under its locks.
        bool connect_result = connect(this, SIGNAL(versionEntryChanged(CDBVersion)), hub,
            SIGNAL(versionEntryChanged(CDBVersion)), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
        connect_result = connect(this, SIGNAL(versionArchivedChanged(CDBVersion)), hub,
            SIGNAL(versionArchivedChanged(CDBVersion)), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
        connect_result = connect(this, SIGNAL(currentArchiveSizeChanged()), hub,
            SIGNAL(currentArchiveSizeChanged()), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
        // Connected before the settings are checked below, so a reset that comes later still
        // reaches the slot. Running the slot twice is harmless because it returns once the folders
        // are set.
        connect_result = connect(hub, SIGNAL(settingsReset()), this, SLOT(onSettingsReset()));
        KM_ASSERT(connect_result);
    }
    CSettings *settings = CKernel::sSettings();
    if (!settings || !settings->resetDone())
        kmPrintAssert("settings()->resetDone()", __FILE__, __LINE__, "Settings not booted");
    else
        onSettingsReset();
    CKernel::sOfflineArchiveManager();
}

CArchiveManager::~CArchiveManager() = default;

void CArchiveManager::onSettingsReset()
{
    // Copies for the deletion further down, which runs after the mutex is released because
    // m_FolderMutex may not be held while other work is done.
    CPath importFolder;
    CPath exportFolder;
    {
        QMutexLocker locker(&m_FolderMutex);
        // Fixed for the life of the process: a later reset changes nothing.
        if (!m_VersionCachePath.isEmpty() || !m_ExportDataPath.isEmpty() || !m_ImportDataPath.isEmpty())
            return;
        const CPath data = CKernel::sSettings()->getDataPath();
        m_VersionCachePath = CPath(data).append(CPath(QStringLiteral("versionCache")));
        m_ExportDataPath = CPath(data).append(CPath(QStringLiteral("exportData")));
        m_ImportDataPath = CPath(data).append(CPath(QStringLiteral("importData")));
        importFolder = m_ImportDataPath;
        exportFolder = m_ExportDataPath;
    }
    // What an earlier run imported or exported is not wanted any more.
    for (const CPath &folder : {importFolder, exportFolder}) {
        if (CDir(folder).exists())
            CDir().rmdir(folder, true, true);
    }
    m_CleanupTask.schedule(10000);
}

void CArchiveManager::unfixFoldersForTesting()
{
    // The check keeps this call from constructing the manager; before the manager exists the call
    // has no effect.
    if (exists())
        kmArchiveManager()->m_FoldersFollowSettings.store(true);
}

// The parameter is a reference to a guarded member, so callers pass the member itself and it is
// first read here, under the mutex. The settings are asked only after the lock is gone.
CPath CArchiveManager::fixedFolder(const CPath &fixed, const QString &name) const
{
    if (!m_FoldersFollowSettings.load()) {
        QMutexLocker locker(&m_FolderMutex);
        if (!fixed.isEmpty())
            return fixed;
    }
    return CKernel::sSettings()->getDataPath().append(CPath(name));
}

void CArchiveManager::cleanupArchive(bool userRequested, bool cleanupImportData, bool cleanupExportData)
{
    // The options go in before the task is scheduled, since a run that starts at once must already
    // find them.
    m_CleanupTask.setOptions(userRequested, cleanupImportData, cleanupExportData);
    m_CleanupTask.scheduleAsap(false);
}

int CArchiveManager::getArchiveCacheTimeout() const
{
    return int(CKernel::sSettings()->getSettingAsInt(CSetting::VERSION_CACHE_TIMEOUT));
}

void CArchiveManager::setArchiveCacheTimeout(unsigned int seconds)
{
    CKernel::sSettings()->setSetting(CSetting::VERSION_CACHE_TIMEOUT, qint64(seconds));
}

namespace {

// Without create the path is returned whether or not the folder exists, so a caller has to test
// for it. An empty result occurs for a folder that could not be made.
CPath archiveManagerCreated(const CPath &folder, bool create)
{
    if (create && !CDir().mkpath(folder))
        return CPath();
    return folder;
}

} // namespace

CPath CArchiveManager::getLocalImportDataFolder(bool create) const
{
    return archiveManagerCreated(fixedFolder(m_ImportDataPath, QStringLiteral("importData")), create);
}

CPath CArchiveManager::getLocalExportDataFolder(bool create) const
{
    return archiveManagerCreated(fixedFolder(m_ExportDataPath, QStringLiteral("exportData")), create);
}

CPath CArchiveManager::getVersionCacheFolder() const
{
    return fixedFolder(m_VersionCachePath, QStringLiteral("versionCache"));
}

namespace {
std::atomic<bool> g_ArchiveManagerReencryptFails {false};
} // namespace

bool CArchiveManager::reencryptVersionCache(bool encrypt)
{
    // Asked before the first folder is touched, so a simulated failure leaves all three folders in
    // the form they had.
    if (g_ArchiveManagerReencryptFails.load())
        return false;
    // Only the package files of the version cache: the package logs and
    // whatever else lies there keep their form. Every file of the export
    // and import folders is converted.
    CEncryptedFile::reencryptDirectory(encrypt, getVersionCacheFolder(),
        QRegularExpression(QStringLiteral("/versionCache/[A-Z0-9]{32}/[A-Z0-9]{2}/[A-Z0-9]{32}$")));
    // Passing false keeps a conversion from creating folders that are not there.
    CEncryptedFile::reencryptDirectory(encrypt, getLocalExportDataFolder(false), QRegularExpression());
    CEncryptedFile::reencryptDirectory(encrypt, getLocalImportDataFolder(false), QRegularExpression());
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

// The predicate runs with the mutex held, so it must not call setRemovalFailsForTesting() itself:
// the mutex is not recursive and the thread would wait for itself.
bool archiveRemovalFailsFor(const char *operation, const CPath &path)
{
    QMutexLocker locker(&archiveRemovalSeamMutex);
    return archiveRemovalFails && archiveRemovalFails(QLatin1String(operation), path);
}

bool archiveEntryExists(const CPath &path)
{
    const QFileInfo entry(path.absolutePathAndName());
    // exists() follows a link and answers false when its target is gone; the second test still
    // finds such a dangling link, which has to be removable too.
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
    // Asked again without create because the call above gives an empty path when the folder cannot
    // be made, and the junk name needs a base in that case as well.
    const CPath base = getLocalToDeleteFolder(false);
    // With toDeleteJunk_1 and toDeleteJunk_2 present the answer is toDeleteJunk_3. Only the name
    // is chosen; nothing is created under it, so the caller's rename takes the place.
    for (int number = 1;; ++number) {
        CPath candidate = base;
        candidate.appendToLast(QStringLiteral("Junk_%1").arg(number));
        if (!archiveEntryExists(candidate))
            return candidate;
    }
}

bool CArchiveManager::getRidOfFile(const CPath &path)
{
    // A missing entry counts as removed, so a repeated deletion succeeds.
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
        // The error text is taken before the logging below, which could overwrite errno.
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
    // Only a recursive call may carry a folder off together with its content; otherwise the folder
    // stays where it is at this stage.
    if (recursive) {
        const CPath junk = getUniqueJunkDirectory();
        KM_WARNING << "Cannot remove directory, moving..." << path << "-->" << junk;
        if (!archiveRemovalFailsFor("rename", path) && CDir().rename(path, junk, false, false))
            return true;
    } else {
        KM_WARNING << "Removing directory failed:" << path;
    }
    // With attempts at 0 to 2 the call ends here and the caller tries again later. From 3 to 5 the
    // rename beside the folder is tried too, and from 6 on even its failure is answered with true.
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

namespace {

// The Space's folder below a cache root; empty (reported) for a global ID
// that cannot name a folder: an empty one would name the root itself.
CPath archiveManagerSpaceFolder(const CPath &root, const QByteArray &globalSpaceID)
{
    if (root.isEmpty() || !CPathComponentCheck::isPathID(globalSpaceID)) {
        KM_CRITICAL << "Refusing a Space folder. Space:" << globalSpaceID;
        return CPath();
    }
    // Folder names are upper case, so an ID given in any letter case leads to the same folder.
    return CPath(root).append(CPath(QString::fromLatin1(globalSpaceID.toUpper())));
}

} // namespace

bool CArchiveManager::deleteSpaceCache(CSpace *space)
{
    if (!space) {
        kmPrintAssert("space", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The path is checked before the cache is closed, so a refused ID changes nothing.
    const CPath folder = archiveManagerSpaceFolder(getVersionCacheFolder(), space->getGlobalSpaceID());
    if (folder.isEmpty())
        return false;
    // No package may be written while its folder goes.
    if (const QSharedPointer<CVersionCache> cache = space->getArchiveCache())
        cache->closeCache();
    // The count of earlier failures picks the fallbacks, and each failure here raises it for the
    // next try. The rows go only after the folder; if deleting them fails, a retry finds the
    // folder missing, takes that as success and comes back to the rows.
    if (!getRidOfDirectory(folder, space->getDeleteState().CacheAttempts, true)) {
        space->incrementDeleteAttempts(CSpace::DA_Cache);
        return false;
    }
    if (!CDBAPI().deletePackages(space->getSpaceID()))
        return false;
    return refreshCurrentTotalPackageSizes(true);
}

bool CArchiveManager::deleteSpaceOfflineArchive(CSpace *space)
{
    if (!space) {
        kmPrintAssert("!space.isNull()", __FILE__, __LINE__, nullptr);
        return false;
    }
    COfflineArchiveManager *offline = CKernel::sOfflineArchiveManager();
    // Without an offline manager the root is empty, which the helper refuses. Failures are counted
    // under the same DA_Cache as in deleteSpaceCache(), so trouble with either folder brings the
    // later fallbacks nearer for both.
    const CPath folder = archiveManagerSpaceFolder(
        offline ? offline->getLocalOfflineArchivePath() : CPath(), space->getGlobalSpaceID());
    if (folder.isEmpty())
        return false;
    if (!getRidOfDirectory(folder, space->getDeleteState().CacheAttempts, true)) {
        space->incrementDeleteAttempts(CSpace::DA_Cache);
        return false;
    }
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
    // The bulk update passes by the running totals, so they are read again from the database, but
    // only when at least one row changed.
    if (rows > 0)
        return refreshCurrentTotalPackageSizes(true);
    return true;
}
