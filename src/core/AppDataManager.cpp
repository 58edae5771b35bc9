/*
 * Looks after one data folder: remembers its volume, mirrors its error bits onto the Spaces, moves
 * it and judges a proposed replacement. Copying and removing share the single m_Dir, so
 * attachDir() has to point it at the right folder before each use. A cancel sets m_Cancelled,
 * which the clean-up and the copy loop poll. The settings change only after the copy loop has
 * ended without a failure, so an earlier stop leaves the old folder in use.
 */
#include "core/AppDataManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGlobalStatic>
#include <QMutexLocker>
#include <QSharedPointer>

#include "IniFile/IniFileSettings.h"
#include "core/PathValidator.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "db/DBAPI.h"
#include "fs/File.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"
#include "kernel/Log.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Path.h"

// The first instance() call creates the object, thread-safely; after its destruction at exit the
// holder yields null. A derived type is kept because the constructor and destructor of
// CAppDataManager are protected.
Q_GLOBAL_STATIC(CAppDataManagerSingleton, kmAppDataManager)

namespace {

// Not owned: whoever installs a manager also deletes it, and has to take it out of here first.
std::atomic<CAppDataManager *> s_AppDataManagerTestInstance {nullptr};

// Every kind of entry, hidden ones included; names compared exactly, so a
// user's "Logs" is never taken for the agent's "logs".
constexpr QDir::Filters kAppDataAllEntries
    = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::CaseSensitive;
// What a listing of the Part shows: no hidden entries, so neither ".lock"
// nor the move's marker.
constexpr QDir::Filters kAppDataVisibleEntries = QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot;

CPath appDataChild(const CPath &folder, const QString &name)
{
    CPath child(folder);
    child.append(CPath(name));
    return child;
}

// The volume that holds the folder itself (a mount point gives its own
// volume); the volume of its parent's folder while it does not exist.
CFSVolumeInfo appDataVolumeOf(const CPath &folder)
{
    if (QFileInfo(folder.absolutePathAndName()).isDir()) {
        // The marker's name only serves as a path inside the folder; no file is created. An
        // invalid answer falls through to the question about the folder itself.
        const CFSVolumeInfo inside
            = CFSVolumeInfo::getVolumeInfoByPath(appDataChild(folder, CAppDataManager::moveMarkerFileName()), false);
        if (inside.isValid())
            return inside;
    }
    return CFSVolumeInfo::getVolumeInfoByPath(folder, false);
}

QString appDataSizeText(qint64 bytes)
{
    return CStringHelper::bytesToTextRepresentation(bytes, 0, 'f', 3, QLatin1Char(' '));
}

bool appDataHoldsItem(const QStringList &entries, const QStringList &items)
{
    for (const QString &entry : entries) {
        if (items.contains(entry, Qt::CaseSensitive))
            return true;
    }
    return false;
}

// Not the opposite of appDataHoldsItem(): for the entries "logs" and "photos" with the item "logs"
// both are true, and for an empty folder both are false.
bool appDataHoldsOther(const QStringList &entries, const QStringList &items)
{
    for (const QString &entry : entries) {
        if (!items.contains(entry, Qt::CaseSensitive))
            return true;
    }
    return false;
}

// A missing folder gives the same empty list as an empty one, so cleanup() asks isDir() as well
// before it takes the folder away.
QStringList appDataVisibleEntries(const CPath &folder)
{
    const QDir dir(folder.absolutePathAndName());
    return dir.exists() ? dir.entryList(kAppDataVisibleEntries) : QStringList();
}

CSpaceManager *appDataSpaceManager()
{
    return CSpaceManager::exists() ? CKernel::sSpaceManager() : nullptr;
}

} // namespace

CAppDataManager *CAppDataManager::instance()
{
    // The test instance wins over the singleton. Acquire pairs with the release in
    // setInstanceForTesting(), so a thread that sees the pointer also sees the finished object.
    if (CAppDataManager *test = s_AppDataManagerTestInstance.load(std::memory_order_acquire))
        return test;
    return kmAppDataManager();
}

bool CAppDataManager::exists()
{
    // Asks the holder without creating the singleton, which instance() would do.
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

QString CAppDataManager::moveMarkerFileName()
{
    return QStringLiteral(".kavrimond-data-move");
}

QStringList CAppDataManager::dataFolderItemNames()
{
    QStringList names;
    if (CSettings *settings = CKernel::sSettings())
        names = settings->getAListOfPossibleFilesInTheDataPath();
    // A folder listed as "logs/" becomes "logs", the form a directory listing gives; with the
    // slash left on, the comparisons with listed entries would never match it. Without settings
    // the list is empty and nothing counts as an agent's item.
    for (QString &name : names)
        name.remove(QLatin1Char('/'));
    return names;
}

CAppDataManager::CAppDataManager()
    : m_Dir(CPath())
{
    // The first caller may be a task thread that ends; the signals belong to
    // the main thread.
    if (QCoreApplication *application = QCoreApplication::instance()) {
        // m_Dir is a member and not a child object, so moving the manager does not take it along.
        // Both moves are allowed here because the constructing thread still owns the objects.
        if (thread() != application->thread()) {
            moveToThread(application->thread());
            m_Dir.moveToThread(application->thread());
        }
    }
    {
        QMutexLocker locker(&m_Mutex);
        if (CSettings *settings = CKernel::sSettings())
            m_VolumeInfo = appDataVolumeOf(settings->getDataPath());
    }
    // Queued, so the switch board gets the signal from its own thread's event loop and not inside
    // setError(), where m_ErrorMirrorMutex is still held.
    const bool connect_result = bool(connect(this, &CAppDataManager::appDataErrorsChanged,
        CSwitchBoard::instance(), &CSwitchBoard::appDataErrorsChanged, Qt::QueuedConnection));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

CAppDataManager::~CAppDataManager() = default;

CFSVolumeInfo CAppDataManager::getVolumeInfo() const
{
    QMutexLocker locker(&m_Mutex);
    return m_VolumeInfo;
}

bool CAppDataManager::hasError(Error errors) const
{
    const int current = m_Errors.load();
    if (int(errors) == 0)
        return current == 0;
    // Every bit asked for has to be set: with 1 stored, asking for 3 gives 1 & 3 = 1, which is not
    // 3, hence false.
    return (current & int(errors)) == int(errors);
}

void CAppDataManager::setError(Error errors)
{
    // A quick way out without a lock. The same question is asked again under m_Mutex, as another
    // thread may have set the bits in between.
    if (hasError(errors))
        return;
    // The bits change under the short mutex, which is let go before any
    // Space lock is taken: getVolumeInfo() is asked under Space locks.
    QMutexLocker mirror(&m_ErrorMirrorMutex);
    {
        QMutexLocker locker(&m_Mutex);
        const int before = m_Errors.load();
        if ((before & int(errors)) == int(errors))
            return;
        m_Errors.store(before | int(errors));
    }
    // m_ErrorMirrorMutex stays held to the end: otherwise a set and an unset could overlap and
    // leave the Spaces with the opposite of m_Errors. It is not recursive, so a directly connected
    // slot must not change an error from here.
    setSpaceErrors(true);
    emit appDataErrorsChanged();
}

void CAppDataManager::unsetError(Error errors)
{
    // Acts only when all given bits are set and clears just those: with 1 stored, 1 & ~1 = 0. A
    // repeated call therefore emits nothing.
    if (!hasError(errors))
        return;
    QMutexLocker mirror(&m_ErrorMirrorMutex);
    {
        QMutexLocker locker(&m_Mutex);
        const int before = m_Errors.load();
        if ((before & int(errors)) != int(errors))
            return;
        m_Errors.store(before & ~int(errors));
    }
    setSpaceErrors(false);
    emit appDataErrorsChanged();
}

void CAppDataManager::setSpaceErrors(bool set)
{
    CSpaceManager *manager = appDataSpaceManager();
    if (!manager)
        return;
    // The IDs are a snapshot: a Space may be gone by the time it is looked up, hence the null
    // test, and one added afterwards is not reached by this pass.
    const QSet<quint32> ids = manager->getAllSpaceIDs();
    for (const quint32 id : ids) {
        const QSharedPointer<CSpace> space = KM_GET_SPACE(manager, id, CSpace::LK_None);
        if (!space)
            continue;
        if (set)
            space->setSpaceError(CSpace::E_DataVolumeFull, true);
        else
            space->unsetSpaceError(CSpace::E_DataVolumeFull, true);
    }
}

void CAppDataManager::onSubProgress(int done, int total)
{
    // A step without finer progress counts as (0, 1).
    if (total <= 0) {
        done = 0;
        total = 1;
    }
    // Each step owns an equal share: at m_Step 2 of 4, 30 of 100 becomes 30 + 200 = 230 of 400,
    // and a plain (0, 1) becomes 2 of 4.
    emit moveProgress(done + total * m_Step, total * m_StepCount);
}

void CAppDataManager::attachDir(const CPath &folder)
{
    m_Dir.setPath(folder);
    // setPath() clears the abort switch; a cancel that came first still holds.
    if (m_Cancelled.loadAcquire() == 1)
        m_Dir.abort();
    // One move attaches m_Dir several times; without this each time would add a connection and one
    // piece of progress would be reported repeatedly. The direct connection runs the slot in the
    // thread that emits.
    disconnect(&m_Dir, nullptr, this, nullptr);
    const bool connect_result = bool(
        connect(&m_Dir, &CProgressEnabledDir::progress, this, &CAppDataManager::onSubProgress, Qt::DirectConnection));
    if (!connect_result)
        kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
}

bool CAppDataManager::removeDataFolderItems(const CPath &folder)
{
    attachDir(folder);
    const QStringList items = dataFolderItemNames();
    // Counted over all items, the database included, before the first of the two removals below.
    m_Dir.initProgress(items, kAppDataAllEntries, true);
    // The database goes last: while it is there, the folder is still known
    // as the agent's, so that a clean-up cut short is taken up again.
    const QString database = CSettings::getSQLiteFileName();
    QStringList first = items;
    first.removeAll(database);
    if (!m_Dir.remove(first, kAppDataAllEntries, true, false))
        return false;
    return m_Dir.remove(QStringList {database}, kAppDataAllEntries, true, false);
}

QString CAppDataManager::cleanup()
{
    // After a cancel nothing is removed and the setting stays, so the clean-up can be taken up
    // again later.
    if (m_Cancelled.loadAcquire() == 1)
        return QString();
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return QString();
    const CPath folder = settings->getSettingAsCPath(CSetting::CLEANUP_DATA_PATH);
    if (folder.isEmpty())
        return QString();

    const QString folderText = folder.absolutePathAndName();
    const CPath marker = appDataChild(folder, moveMarkerFileName());
    if (QFileInfo(folderText).isDir()) {
        const bool owned = QFileInfo::exists(marker.absolutePathAndName())
            || QFileInfo::exists(appDataChild(folder, CSettings::getSQLiteFileName()).absolutePathAndName());
        if (!owned) {
            // Items of these names without the agent's database or a move's
            // marker may be a user's own: they stay.
            if (appDataHoldsItem(appDataVisibleEntries(folder), dataFolderItemNames()))
                KM_WARNING << "Left the clean-up folder alone: it holds neither the agent's database nor a move's "
                              "marker. Folder:"
                           << folder;
            // The setting goes although nothing was removed; otherwise every later clean-up would
            // come back to this folder.
            settings->removeSetting(CSetting::CLEANUP_DATA_PATH);
            return QString();
        }
        if (!removeDataFolderItems(folder)) {
            KM_WARNING << "not everything could be cleaned  up. Try on next start";
            return QString();
        }
    }

    // Reached with the items gone or with no folder at all. The folder itself goes only when
    // nothing is left in it; next to visible entries of others just the marker is removed.
    settings->removeSetting(CSetting::CLEANUP_DATA_PATH);
    if (QFileInfo(folderText).isDir() && appDataVisibleEntries(folder).isEmpty()) {
        if (QFileInfo::exists(marker.absolutePathAndName()))
            CFile::remove(marker);
        // Hidden entries of others (or a held ".lock") keep the folder.
        if (CDir::content(QDir(folderText)).isEmpty())
            m_Dir.rmdir(folder, false, false);
    } else if (QFileInfo::exists(marker.absolutePathAndName())) {
        CFile::remove(marker);
    }
    return QString();
}

QString CAppDataManager::moveDataDirectoryToNewDataDirectory()
{
    // Drops a cancel from before this move; otherwise the cleanup() below would return at once and
    // the copy loop would stop at its first item.
    m_Cancelled.fetchAndStoreOrdered(0);
    m_Step = 0;
    m_StepCount = 4;
    onSubProgress(0, 1);
    // The settings have room for one clean-up folder, and a finished move writes the old data
    // folder there, so an earlier one gets its turn first.
    cleanup();

    m_Step = 1;
    onSubProgress(0, 1);
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return QString();
    const CPath oldPath = settings->getDataPath();
    const CPath newPath = settings->getSettingAsCPath(CSetting::NEW_DATA_PATH);
    const CPath cleanupPath = settings->getSettingAsCPath(CSetting::CLEANUP_DATA_PATH);
    if (newPath.isEmpty() || newPath == oldPath)
        return QString();
    // Still set only when the clean-up above did not finish, so this folder may hold items that
    // are waiting to be removed.
    if (!cleanupPath.isEmpty() && newPath == cleanupPath)
        return tr("Invalid new data path.");
    const QString oldText = oldPath.absolutePathAndName();
    const QString newText = newPath.absolutePathAndName();
    // Refuses nested folders: if the new one lay inside an item of the old one, such as "logs",
    // the final clean-up would delete the fresh copy.
    if (oldText.startsWith(newText, Qt::CaseInsensitive) || newText.startsWith(oldText, Qt::CaseInsensitive))
        return tr("Invalid new data path.");
    if (!QFileInfo(newText).isDir() && !CDir(newPath).mkpath(newPath))
        return tr("Unable to create new data path");
    {
        // Comes after mkpath(), so that the validator meets an existing folder.
        CPathValidator validator(newPath, false);
        if (!validator.checkDataDir())
            return validator.getErrorMsg();
    }

    m_Step = 2;
    onSubProgress(0, 1);
    const QStringList items = dataFolderItemNames();
    const CPath marker = appDataChild(newPath, moveMarkerFileName());
    const bool marked = QFileInfo::exists(marker.absolutePathAndName());
    // Only data-folder items can stop the move here; other visible entries of the new folder are
    // not judged.
    if (appDataHoldsItem(appDataVisibleEntries(newPath), items)) {
        // Only the leftovers of an earlier attempt of this move (the folder
        // carries our marker) are ours to remove.
        if (!marked) {
            KM_WARNING << "Refused to move the data folder into a folder that holds data-folder items of another "
                          "origin. Folder:"
                       << newPath;
            return tr("Invalid new data path.");
        }
        if (!removeDataFolderItems(newPath)) {
            if (m_Cancelled.loadAcquire() == 1)
                return QString();
            KM_WARNING << "Failed to remove the leftovers of an earlier move. Folder:" << newPath;
            return tr("Could not copy data into the new location.");
        }
    }

    // Removing leftovers may have left m_Dir pointing at the new folder.
    attachDir(oldPath);
    const qint64 total = m_Dir.initProgress(items, kAppDataAllEntries, true);
    // Measured after the leftovers are gone, so that their space counts as free, and before the
    // marker is written, so that a refusal adds none. With 500 MB to copy and 400 MB free the move
    // ends here.
    const CFSVolumeInfo newVolume = appDataVolumeOf(newPath);
    // A volume that reports no figures (-1) is not judged.
    if (total > 0 && newVolume.isValid() && newVolume.size() != 0 && newVolume.freeSize() >= 0
        && newVolume.freeSize() < total) {
        return tr("There is not enough free disk space on %1.\nAvailable: %2\nRequired: %3", "OTHER")
            .arg(newVolume.rootPath().absolutePathAndName(), appDataSizeText(newVolume.freeSize()),
                appDataSizeText(total));
    }

    if (!marked) {
        QFile markerFile(marker.absolutePathAndName());
        // No copy may start without the marker: a half-filled folder lacking it would be refused
        // at the next try. flush() brings a write error to light before the first copy. The checks
        // in this class ask only whether the file exists, not for the path written into it.
        if (!markerFile.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || markerFile.write(oldText.toUtf8()) < 0 || !markerFile.flush()) {
            KM_CRITICAL << "Failed to write the marker of a data-folder move. Error:" << markerFile.errorString()
                        << "Path:" << marker;
            return tr("Could not copy data into the new location.");
        }
        markerFile.close();
    }
    for (const QString &item : items) {
        // A cancel leaves the marker and the NEW_DATA_PATH setting in place, so the next move
        // removes the partial copy and begins again.
        if (m_Cancelled.loadAcquire() == 1)
            return QString();
        const CPath source = appDataChild(oldPath, item);
        const CPath target = appDataChild(newPath, item);
        const QFileInfo info(source.absolutePathAndName());
        // The list names possible items; one that is absent is no error.
        if (!info.exists())
            continue;
        m_Dir.processing(info.absoluteFilePath());
        const bool ok = info.isDir() ? m_Dir.copy(source, target, false, false) : CFile::copy(source, target);
        if (!ok) {
            // The copy may have failed because of a cancel, which returns no text; anything else
            // is reported to the user.
            if (m_Cancelled.loadAcquire() == 1)
                return QString();
            KM_CRITICAL << "Failed to copy a data-folder item. Item:" << item << "Target:" << newPath;
            return tr("Could not copy data into the new location.");
        }
    }

    m_Step = 3;
    onSubProgress(0, 1);
    // The old folder becomes the clean-up folder. One without a database
    // gets the marker, so that the clean-up knows it as the agent's.
    const CPath oldDatabase = appDataChild(oldPath, CSettings::getSQLiteFileName());
    // Its presence is enough, so the file stays empty.
    if (!QFileInfo::exists(oldDatabase.absolutePathAndName())) {
        QFile oldMarker(appDataChild(oldPath, moveMarkerFileName()).absolutePathAndName());
        if (oldMarker.open(QIODevice::WriteOnly | QIODevice::Truncate))
            oldMarker.close();
    }
    settings->setSetting(CSetting::CLEANUP_DATA_PATH, oldPath.absolutePathAndName(true));
    settings->setSetting(CSetting::DATA_PATH, newPath.absolutePathAndName(true));
    settings->removeSetting(CSetting::NEW_DATA_PATH);
    // Saved before the marker goes. In the reverse order, a process that ended in between would
    // leave settings that still ask for this move and a new folder with unmarked items, which the
    // next try would refuse.
    if (CIniFileSettings *saved = settings->saved())
        saved->sync();
    // The settings name the new folder now: it is no longer a move's leftover.
    CFile::remove(marker);
    // Logging is set up anew before the clean-up below removes the old folder's items.
    if (CLog *log = CKernel::sLogger())
        log->reinitializeLogging();
    {
        // Asked before m_Mutex is taken, so that callers of getVolumeInfo(), who may hold a Space
        // lock, do not wait for the query.
        const CFSVolumeInfo volume = appDataVolumeOf(newPath);
        QMutexLocker locker(&m_Mutex);
        m_VolumeInfo = volume;
    }
    KM_INFO << "moved data dir" << oldText << "->" << newText;

    // The move already counts as done: if this fails or is cancelled, the old folder stays named
    // in CLEANUP_DATA_PATH and the new one stays in use.
    cleanup();

    // Reports 4 of 4. The early returns above do not get here, so the progress then ends short of
    // the total.
    m_Step = 4;
    onSubProgress(0, 1);
    return QString();
}

// abort() stops what m_Dir is doing; the flag stops the copy loop and outlasts a later setPath().
// It stays set until the next move clears it, and until then cleanup() on its own does nothing.
void CAppDataManager::cancelMoveDirectory()
{
    m_Dir.abort();
    m_Cancelled.fetchAndStoreOrdered(1);
}

// The first test that fails decides the result. An accepted path is not stored here. Title and
// text begin as a general refusal and still hold it on CR_Ok, so the caller has to go by the
// result.
int CAppDataManager::checkNewDataDirectory(const CPath &path, bool acceptExistingData, QString &title, QString &text)
{
    title = tr("Error");
    text = tr("Please choose a different path");
    if (path.isEmpty())
        return CR_PleaseChooseAnother;
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return CR_PleaseChooseAnother;
    const CPath dataPath = settings->getDataPath();
    if (path == dataPath) {
        // Choosing the folder in use withdraws a pending move, though the answer is still a
        // refusal.
        settings->removeSetting(CSetting::NEW_DATA_PATH);
        return CR_PleaseChooseAnother;
    }
    const CPath cleanupPath = settings->getSettingAsCPath(CSetting::CLEANUP_DATA_PATH);
    if (!cleanupPath.isEmpty() && path == cleanupPath)
        return CR_CleanupFolder;
    const CPath newPath = settings->getSettingAsCPath(CSetting::NEW_DATA_PATH);
    if (!newPath.isEmpty() && path == newPath)
        return CR_PleaseChooseAnother;

    // The getKMHome() folder is spared the nesting and content tests, but not the validator and
    // the space test.
    if (!(path == settings->getKMHome())) {
        const QString pathText = path.absolutePathAndName();
        const QString dataText = dataPath.absolutePathAndName();
        if (pathText.startsWith(dataText, Qt::CaseInsensitive) || dataText.startsWith(pathText, Qt::CaseInsensitive)) {
            title = tr("Invalid Path");
            return CR_InsideOrContains;
        }
        if (QFileInfo(pathText).isDir()) {
            const QStringList entries = appDataVisibleEntries(path);
            const QStringList items = dataFolderItemNames();
            // "logs" alone gives CR_AlreadyDataFolder unless existing data is accepted; "logs"
            // beside "photos" gives CR_NotEmpty either way. Hidden entries do not count.
            const bool others = appDataHoldsOther(entries, items);
            if (!entries.isEmpty() && !others && !acceptExistingData) {
                title = tr("Path Already Exists");
                text = tr("'%1' seems to be already used as a Kavrimond Data location.\nPlease choose a different path")
                           .arg(pathText);
                return CR_AlreadyDataFolder;
            }
            if (others) {
                title = tr("Path Already Exists");
                return CR_NotEmpty;
            }
        }
    }

    {
        CPathValidator validator(path, false);
        if (!validator.checkDataDir()) {
            text = tr("%1\nPlease choose a different path").arg(validator.getErrorMsg());
            return CR_ValidatorFailed;
        }
    }

    const CFSVolumeInfo volume = CFSVolumeInfo::getVolumeInfoByPath(path, false);
    if (volume.isValid() && volume.size() != 0 && volume.freeSize() >= 0) {
        qint64 packages = 0;
        CDBAPI api;
        // The reserve is 300 * 1024 * 1024 bytes: with packages of 1,000,000,000 bytes the volume
        // needs 1,314,572,800 free. When the package total cannot be had, the folder passes
        // without this test.
        if (api.getPackageTotal(packages) && volume.freeSize() < packages + s_NewDataFolderReserve) {
            title = tr("Not enough free disk space", "OTHER");
            text = tr("There is not enough free disk space on %1.\n\nDelete one or more files to free disk space, "
                      "and then try again.\n\nAvailable: %2\nRequired: %3")
                       .arg(volume.rootPath().absolutePathAndName(), appDataSizeText(volume.freeSize()),
                           appDataSizeText(packages + s_NewDataFolderReserve));
            return CR_NotEnoughSpace;
        }
    }
    return CR_Ok;
}
