// The data-folder move of the start-up controller, run by boot after the old
// data folder was locked and before the database is opened.

#include "app/StartUp.h"

#include <QDir>
#include <QFileInfo>

#include "app/QtLockedFile.h"
#include "core/AppDataManager.h"
#include "fs/Dir.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

namespace {

CPath dataDirMoveLockFile(const CPath &folder)
{
    CPath lockFile = folder;
    lockFile.append(CPath(".lock"));
    return lockFile;
}

CPath dataDirMoveDatabaseFile(const CPath &folder)
{
    CPath file = folder;
    file.append(CPath(CSettings::getSQLiteFileName()));
    return file;
}

// Removes a data folder the move's clean-up emptied. Only an empty folder
// goes (rmdir refuses any other), and never through a link: a folder that
// is a symbolic link stays, and so does the folder it names.
void dataDirMoveRemoveEmptied(const CPath &folder)
{
    const QString text = folder.absolutePathAndName();
    const QFileInfo info(text);
    if (info.isSymLink() || !info.isDir())
        return;
    if (QDir().rmdir(text))
        KM_INFO << "Removed emptied data folder. Path:" << folder;
    else
        KM_TRACE << "Kept old data folder: not empty. Path:" << folder;
}

} // namespace

bool CStartUp::moveDataDir()
{
    CSettings *settings = CKernel::sSettings();
    const CPath newPath = settings->getSettingAsCPath(CSetting::NEW_DATA_PATH);
    const CPath cleanupPath = settings->getSettingAsCPath(CSetting::CLEANUP_DATA_PATH);
    const CPath dataPath = settings->getDataPath();
    if (newPath.isEmpty() && cleanupPath.isEmpty())
        return true;

    // Released, and their ".lock" files removed, when the move ends, unless
    // the new folder's lock is handed over to the controller.
    QScopedPointer<QtLockedFile> newDataPathLock;
    QScopedPointer<QtLockedFile> cleanupPathLock;

    if (!newPath.isEmpty()) {
        if (!QFileInfo(newPath.absolutePathAndName()).isDir() && !CDir(newPath).mkpath(newPath)) {
            KM_CRITICAL << "failed to create newDataPath:" << newPath;
            m_MoveDataDirError
                = tr("Failed to create new data path: %1").arg(newPath.absolutePathAndName(true));
            return false;
        }
        const CPath lockFile = dataDirMoveLockFile(newPath);
        if (!checkDataDirLock(newDataPathLock, lockFile)) {
            KM_CRITICAL << "failed to get lock:" << lockFile;
            m_MoveDataDirError = tr("Failed to create lock-file in new data path: %1")
                                     .arg(newPath.absolutePathAndName(true));
            return false;
        }
    }

    if (!cleanupPath.isEmpty() && QFileInfo(cleanupPath.absolutePathAndName()).isDir()) {
        const CPath lockFile = dataDirMoveLockFile(cleanupPath);
        if (!checkDataDirLock(cleanupPathLock, lockFile)) {
            KM_CRITICAL << "failed to get lock:" << lockFile;
            m_MoveDataDirError = tr("Failed to create lock-file in old data path: %1")
                                     .arg(cleanupPath.absolutePathAndName(true));
            return false;
        }
    }

    // A target whose database is far larger than ours, or one while we have
    // none, belongs to another installation; a smaller one is the leftover
    // of an earlier, unfinished move.
    const QFileInfo current(dataDirMoveDatabaseFile(dataPath).absolutePathAndName());
    const QFileInfo target(dataDirMoveDatabaseFile(newPath).absolutePathAndName());
    KM_TRACE << "Database sizes. Current:" << (current.exists() ? current.size() : qint64(-1))
             << "Target:" << (target.exists() ? target.size() : qint64(-1));
    if (!newPath.isEmpty() && target.exists()
        && (!current.exists() || 3 * current.size() < target.size())) {
        KM_CRITICAL << newPath << " already exists and seems to be a valid location, aborting ...";
        m_MoveDataDirError = tr("The destination of the new Kavrimond Data location seems to be "
                                "already in use by another installation.");
        return false;
    }

    showStartupMessage(tr("Moving Kavrimond Data location"));
    CAppDataManager *manager = CKernel::sAppDataManager();
    const QString error = manager ? manager->moveDataDirectoryToNewDataDirectory() : QString();
    if (!error.isEmpty()) {
        m_MoveDataDirError = error;
        return false;
    }

    if (!newPath.isEmpty() && settings->getDataPath() == newPath) {
        KM_ASSERT(!m_DataDirLock.isNull() && m_DataDirLock->isLocked());
        KM_ASSERT(!newDataPathLock.isNull() && newDataPathLock->isLocked());
        // Deleting the old object releases the old folder's lock and removes
        // its ".lock".
        m_DataDirLock.reset(newDataPathLock.take());
        KM_ASSERT(!m_DataDirLock.isNull() && m_DataDirLock->isLocked());
    }

    // The clean-up ran while the ".lock" files were still in the folders it
    // emptied, so it had to leave the folders themselves. With the locks
    // released they go too, unless the clean-up is still pending (it failed
    // and is tried again at the next start) or the folder is in use.
    cleanupPathLock.reset();
    const CPath currentPath = settings->getDataPath();
    const CPath pendingPath = settings->getSettingAsCPath(CSetting::CLEANUP_DATA_PATH);
    for (const CPath &folder : {cleanupPath, dataPath}) {
        if (!folder.isEmpty() && folder != currentPath && folder != newPath && folder != pendingPath)
            dataDirMoveRemoveEmptied(folder);
    }
    return true;
}
