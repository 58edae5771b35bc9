// Loading the Spaces and servers at login, starting their tasks and the
// file-system watcher, the toggles over every Space, the check of Spaces on
// network volumes and the automatic scan interval shared by all Spaces.

#include "core/SpaceManager.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>

#include "RegServerCom/RegServer.h"
#include "core/ScanJob.h"
#include "core/Server.h"
#include "core/Space.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "fs/FSVolumeInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "sync/FileSystemWatcher.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/WorkingCacheManager.h"
#include "transfer/MultiGetLogTask.h"
#include "transfer/StatisticsPollerTask.h"

namespace {
// Decides whether the watcher, the marker of running tasks and the clearing of tbl_eventfs come
// into play. Without settings the answer is false, so those steps are skipped rather than run on a
// guess.
bool spaceStartupSyncToFS()
{
    CSettings *settings = CKernel::sSettings();
    return settings && settings->isSyncToFileSystemSupported();
}

// Selects the rows that belong to this registration when Spaces and servers are read; 0 while
// there is no registration server object.
quint32 spaceStartupRegistrationID()
{
    CRegServer *server = CKernel::sRegServer();
    return server ? server->getRegistrationID() : 0;
}

// The canonical text of a path; the cleaned absolute text when it does not
// exist (nothing below it can then be a real folder).
QString spaceStartupCanonical(const CPath &path)
{
    const QString text = path.absolutePathAndName();
    // Symbolic links are resolved here, so two spellings of one folder compare equal. Qt returns
    // an empty text for a path that does not exist.
    const QString canonical = QFileInfo(text).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(text) : canonical;
}

// `inner` is `outer` or lies below it.
bool spaceStartupAtOrBelow(const QString &inner, const QString &outer)
{
    // The root needs its own case: adding a separator to it would give "//", which no cleaned path
    // starts with.
    if (outer == QLatin1String("/"))
        return true;
    // The added separator keeps siblings apart: "/data/work/a" lies below "/data/work", but
    // "/data/work2" does not, although the plain text is a prefix.
    return inner == outer || inner.startsWith(outer + QLatin1Char('/'));
}

// 1.5 for periodic scans; automatic scans cost more on a network volume and
// less where the watcher works.
float spaceStartupScanWeight(const CSpace &space)
{
    // Decided before the volume is looked at, so a periodic Space weighs 1.5 on a network volume
    // too.
    if (space.getScanMode() == CSpace::SM_Periodic)
        return 1.5f;
    const QSharedPointer<const CFSVolumeInfo> volume = space.getVolumeInfo();
    const bool network = volume && volume->driveType() == CFSVolumeInfo::NetworkDrive;
    const bool monitoringFailed = space.hasSpaceError(CSpace::E_MonitoringFailed);
    if (network)
        return monitoringFailed ? 2.0f : 3.0f;
    return monitoringFailed ? 1.5f : 1.0f;
}

// Spaces in other phases add nothing to the shared scan interval and get no rescheduled scan from
// it.
bool spaceStartupIsActive(CSpace::Phase phase)
{
    return phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
}

// At least 5 minutes between automatic scans of every Space together.
const quint64 kSpaceStartupMinScanInterval = 300000;
// A rescheduled scan never runs sooner than 2 s from now.
const quint64 kSpaceStartupMinScanDelay = 2000;
} // namespace

// ---- Loading ---------------------------------------------------------------------

void CSpaceManager::initSpaces()
{
    CKernel::sWorkingCacheManager();
    // The result is not looked at: loading goes on even when the delayed events could not be
    // moved.
    initEventTables();
    refreshHostInfosFromDB();
    bool hasVirtualSpaces = false;
    refreshSpacesFromDB(hasVirtualSpaces);
    refreshServersFromDB();

    COfflineArchiveManager *offline = CKernel::sOfflineArchiveManager();
    const bool pinsReset = offline && offline->resetVersionsTemporaryPinned();
    if (!pinsReset)
        kmPrintAssert("ok", __FILE__, __LINE__, "resetVersionsTemporaryPinned");

    // Has to follow refreshSpacesFromDB: the check before the removal compares the folder with the
    // roots of the loaded Spaces, and an empty registry would protect none of them.
    removeTemporaryExportFolder();

    QList<quint32> spacesWithoutRoot;
    checkAllSpaceRoots(spacesWithoutRoot, false);

    if (spaceStartupSyncToFS()) {
        // The watcher is only created here; initSpaceTasks starts it. One that is already set is
        // kept.
        QMutexLocker locker(&m_WatcherMutex);
        if (!m_Watcher)
            m_Watcher.reset(new CFileSystemWatcher);
    }
    // Raised before the signal, so a directly connected slot already sees the new count.
    ++m_InitSpacesCount;
    KM_TRACE << "Initialised the Spaces.";
    emit doSpaceManagerInitialized();
}

// Decides whether the folder may be deleted with its content. It is refused when it equals or
// contains a protected folder, not when it lies inside one: with the home folder "/home/u", both
// "/home" and "/home/u" are refused, while "/home/u/tmp" passes that test. An empty path and the
// file-system root are refused outright.
bool CSpaceManager::isSafeTemporaryExportPath(const CPath &folder) const
{
    const QString text = folder.absolutePathAndName();
    if (text.isEmpty())
        return false;
    // Both sides are compared in canonical form; otherwise a link that points to a protected
    // folder would look like an unrelated path.
    const QString target = spaceStartupCanonical(folder);
    if (target.isEmpty() || target == QLatin1String("/"))
        return false;
    // None of the agent's own folders, nor a folder that holds one of them.
    QList<CPath> protectedFolders;
    protectedFolders << CPath(QDir::homePath());
    if (CSettings *settings = CKernel::sSettings()) {
        protectedFolders << settings->getSettingAsCPath(CSetting::KAVRIMOND_HOME) << settings->getDataPath()
                         << settings->getSpacesPath() << settings->getVirtualSpacesPath()
                         << settings->getSettingAsCPath(CSetting::BACKUP_PATH);
    }
    for (const CPath &other : qAsConst(protectedFolders)) {
        // An unset path names no folder to protect, so it is left out before it is turned into
        // text.
        if (other.isEmpty())
            continue;
        // The protected folder is the inner argument and the target the outer one. Swapping them
        // would refuse every folder below home and let a parent of home through.
        if (spaceStartupAtOrBelow(spaceStartupCanonical(other), target))
            return false;
    }
    // No Space root (nor a previous or backup root) at or below it.
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        const QList<CPath> roots {space->getSpaceRoot(), space->getPreviousSpaceRoot(), space->getBackupSpaceRoot()};
        for (const CPath &root : roots) {
            if (!root.isEmpty() && spaceStartupAtOrBelow(spaceStartupCanonical(root), target))
                return false;
        }
    }
    return true;
}

void CSpaceManager::removeTemporaryExportFolder()
{
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return;
    const CPath folder = settings->getSettingAsCPath(CSetting::TEMPORARY_EXPORT_PATH);
    if (folder.isEmpty() || !QFileInfo(folder.absolutePathAndName()).exists())
        return;
    // The value may come from the registration server: a wrong one must not
    // take the user's folders with it.
    if (!isSafeTemporaryExportPath(folder)) {
        KM_WARNING << "Kept the temporary export folder: it holds or is a folder of the agent. Path:" << folder;
        return;
    }
    // A failed removal is reported and nothing more; the start continues and the next one tries
    // again while the folder exists.
    const bool ok = CDir().rmdir(folder, true, true);
    if (!ok)
        kmPrintAssert("ok", __FILE__, __LINE__, "temporary-export-path");
}

// Prepares the event tables for a new run: old file-system events are dropped, then delayed events
// move to the incoming events. False means that the move was not committed.
bool CSpaceManager::initEventTables()
{
    CDBAPI api;
    // Runs before the transaction and on its own, so a failure costs only a warning and the
    // delayed events are still moved. Without sync to the file system the rows stay as they are.
    if (spaceStartupSyncToFS() && !api.deleteAllEventFs()) {
        KM_WARNING << "Unable to delete all events from tbl_eventfs";
    }
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    // The copy must come first, since the delete leaves nothing to copy. Both reach the commit
    // together or not at all, so an event is neither lost nor taken twice.
    if (!api.copyAllEventDelayedToEventIn() || !api.deleteAllEventDelayed())
        return false;
    return transaction.commit();
}

void CSpaceManager::refreshSpacesFromDB(bool &hasVirtualSpaces)
{
    // Takes over the references held by the registry, so that a Space whose last reference goes is
    // destroyed after the registry mutex is released and not under it.
    QList<QSharedPointer<CSpace>> dropped;
    {
        QMutexLocker locker(&m_RegistryMutex);
        dropped << m_Spaces.values() << m_DeletedSpaces.values();
        m_Spaces.clear();
        m_DeletedSpaces.clear();
    }
    // Dropped before the rows are read, so old objects that nobody else holds are gone before new
    // ones are made for the same IDs.
    dropped.clear();
    hasVirtualSpaces = false;
    CDBQuery rows = CDBAPI().getAllSpacesAsc(spaceStartupRegistrationID());
    while (rows.next()) {
        const quint32 spaceID = rows.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        // The Space comes back locked, hence the unlockSpace at the end of the loop body. A row
        // that yields no Space is skipped and leaves nothing to unlock.
        QSharedPointer<CSpace> space = debug_getSpacePointer(spaceID, CSpace::LK_DatabaseWrite, &rows, __FILE__, __LINE__);
        if (!space)
            continue;
        if (space->isVirtualSpace())
            hasVirtualSpaces = true;
        space->unlockSpace();
    }
}

void CSpaceManager::refreshServersFromDB()
{
    // The registry mutex only around the map itself: the rows are read and
    // the records locked after it is released (the order in SpaceManager.h).
    QMap<quint32, QSharedPointer<CServer>> dropped;
    {
        QMutexLocker locker(&m_RegistryMutex);
        // The swap empties the registry in one short step; the old records are released after the
        // mutex.
        dropped.swap(m_Servers);
    }
    dropped.clear();
    CDBQuery rows = CDBAPI().getAllServers(spaceStartupRegistrationID());
    while (rows.next()) {
        const quint32 serverID = rows.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        // Loaded into the registry; the holder unlocks it at once.
        debug_getServerPointer(serverID, &rows, __FILE__, __LINE__);
    }
    // Comes after the loop, when the server rows have been loaded.
    setDefaultServer(QString());
}

// Fills the list with the IDs of the Spaces whose root check fails; whatever the caller had in it
// is discarded. Virtual Spaces pass false as the first argument of the check, the others true.
void CSpaceManager::checkAllSpaceRoots(QList<quint32> &spacesWithoutRoot, bool flag)
{
    spacesWithoutRoot.clear();
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (!space->checkSpaceRoot(!space->isVirtualSpace(), flag))
            spacesWithoutRoot.append(space->getSpaceID());
    }
}

// ---- Tasks -------------------------------------------------------------------------

namespace {

// Present while the Space tasks run; one left from an earlier run tells
// that it did not stop in order.
CPath spaceStartupRunningMarker()
{
    // Without settings or a data folder the path is empty. Callers take that as "no marker" and
    // return, so an unclean stop is not detected then.
    const CSettings *settings = CKernel::sSettings();
    if (!settings)
        return CPath();
    const CPath data = settings->getDataPath();
    if (data.isEmpty())
        return CPath();
    return CPath(QDir(data.absolutePathAndName()).filePath(QStringLiteral("tasks-running")));
}

} // namespace

// Either reports an unclean stop or starts watching for one. A marker that already exists flags
// each Space for a full scan; otherwise the marker is written. Needs the Spaces in the registry,
// as only those found there are flagged.
void CSpaceManager::markSpaceTasksRunning()
{
    const CPath marker = spaceStartupRunningMarker();
    if (marker.isEmpty())
        return;
    if (QFileInfo::exists(marker.absolutePathAndName())) {
        CSpaceIterator it = getSpaceIterator(QList<quint32>());
        QSharedPointer<CSpace> space;
        while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
            space->setUncleanStopScan(true);
            KM_WARNING << "Found an unclean stop: the Space scans fully, whatever the scan settings say. Space:"
                       << space->getSpaceID();
        }
        // The old marker stays in place. If this run also breaks off before the full scans are
        // done, the next start still finds it.
        return;
    }
    CFile file(marker);
    // The methods here test only that the file exists; its text is not read back.
    if (!file.writeFile(QByteArray("running\n"))) {
        KM_CRITICAL << "Failed to mark the Space tasks running; a crash would go unnoticed. Marker:" << marker;
    }
}

// Keeps the set of Spaces that still owe a scan after an unclean stop, under a mutex of its own.
// Setting or clearing the same ID twice changes nothing.
void CSpaceManager::setUncleanStopScanPending(quint32 spaceID, bool pending)
{
    QMutexLocker locker(&m_UncleanStopMutex);
    if (pending)
        m_UncleanStopSpaces.insert(spaceID);
    else
        m_UncleanStopSpaces.remove(spaceID);
}

bool CSpaceManager::isUncleanStopScanPending(quint32 spaceID) const
{
    QMutexLocker locker(&m_UncleanStopMutex);
    return m_UncleanStopSpaces.contains(spaceID);
}

// Removes the marker only when no Space still owes its unclean-stop scan and tbl_eventfs is proved
// empty. In doubt, as when the count fails, the marker stays: that costs a full scan at the next
// start, while a wrong removal could leave changes unnoticed.
void CSpaceManager::noteOrderlyStop()
{
    if (!spaceStartupSyncToFS())
        return;
    const CPath marker = spaceStartupRunningMarker();
    if (marker.isEmpty() || !QFileInfo::exists(marker.absolutePathAndName()))
        return;
    {
        // The block ends the walk and lets go of the last Space before the database is used.
        CSpaceIterator it = getSpaceIterator(QList<quint32>());
        QSharedPointer<CSpace> space;
        while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
            if (space->hasUncleanStopScan()) {
                KM_INFO << "Kept the unclean-stop marker: a Space has not scanned since. Space:"
                        << space->getSpaceID();
                return;
            }
        }
    }
    // Called while the application stops, after every task has ended: the
    // count reads the final rows through a stop-time scope.
    unsigned int waitingRows = 0;
    {
        CDBConnection::CStoppingScope stopping;
        bool counted = false;
        CDBQuery waiting = CDBQuery::mkPrepared(QStringLiteral("SELECT COUNT(*) FROM tbl_eventfs"), &counted);
        QString reason;
        // Each step needs the one before it, so the chain ends at the first failure. A failed
        // count must be told apart from a real zero, because zero permits the removal.
        if (!counted)
            reason = QStringLiteral("no database connection for the count");
        else if (!waiting.execute())
            reason = waiting.lastError().text();
        else if (!waiting.next())
            reason = QStringLiteral("the count gave no row");
        if (!reason.isEmpty()) {
            KM_WARNING << "Kept the unclean-stop marker: the waiting file changes could not be counted. Reason:"
                       << reason;
            return;
        }
        waitingRows = waiting.valueAsUInt(0, nullptr, true);
    }
    // These rows do not survive: initEventTables deletes them at the next start. With even one row
    // waiting, the full scan that the marker brings about is what finds the change again.
    if (waitingRows != 0) {
        KM_INFO << "Kept the unclean-stop marker: file changes wait unarchived. Rows:" << waitingRows;
        return;
    }
    if (!CFile::remove(marker)) {
        KM_CRITICAL << "Failed to remove the marker of running Space tasks; the next start scans fully. Marker:"
                    << marker;
    }
}

// Starts the work on loaded Spaces: enables each one, starts the watcher, then schedules the
// shared tasks. Belongs after initSpaces, which fills the registry and checks the roots.
void CSpaceManager::initSpaceTasks()
{
    bool pathNotFound = false;
    {
        CSpaceIterator it = getSpaceIterator(QList<quint32>());
        QSharedPointer<CSpace> space;
        while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
            // Only remembered here. The signal goes out once, at the end, after the walk is over
            // and the tasks are scheduled.
            if (space->hasSpaceError(CSpace::E_PathNotFound))
                pathNotFound = true;
            space->setEnabled(true);
        }
    }
    if (spaceStartupSyncToFS()) {
        // Before the watcher starts, so that a crash during its first events is noticed. Also
        // before the watcher mutex is taken, since marking may walk all the Spaces and that mutex
        // is meant to be held briefly.
        markSpaceTasksRunning();
        QMutexLocker locker(&m_WatcherMutex);
        // Usually created by initSpaces; made anew when it is missing, for instance after
        // shutdownWatcher has dropped it.
        if (!m_Watcher)
            m_Watcher.reset(new CFileSystemWatcher);
        m_Watcher->startUp();
    }
    scheduleStatisticsPollerAsap();
    schedulePhaseTaskAsap();
    KM_TRACE << "Initialised the Space tasks.";
    if (pathNotFound)
        emit doSpacesNotFound();
}

void CSpaceManager::toggleSpaceTasks()
{
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None))
        space->toggleTasks(false, false);
    KM_TRACE << "Toggled the Space tasks.";
}

void CSpaceManager::toggleTransferTasks()
{
    // Counts calls, not Spaces: it rises by one even when the registry is empty.
    m_TransferToggleCount.fetch_add(1);
    scheduleStatisticsPollerAsap();
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None))
        space->toggleTransferTasks();
}

void CSpaceManager::toggleDownloaderAndOfflineAvailableTask()
{
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None))
        space->toggleDownloaderAndOfflineAvailableTask();
}

void CSpaceManager::toggleScannerTasks()
{
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None))
        space->toggleScannerTask();
}

// Takes the two shared tasks off the schedule first, then the transfer tasks of each Space. Both
// shared tasks must exist before this is called, as their pointers are used directly.
void CSpaceManager::unscheduleTransferTasks()
{
    m_TransferUnscheduleCount.fetch_add(1);
    m_MultiGetLogTask->unschedule();
    m_StatisticsPoller->unschedule();
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None))
        space->unscheduleTransferTasks();
}

// Changes the option on the Spaces that the walk finds now; one loaded later is not touched by
// this call.
void CSpaceManager::setScanOnStartUp(bool on)
{
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (on)
            space->setScanOption(CSpace::SO_ScanOnStartUp);
        else
            space->unsetScanOption(CSpace::SO_ScanOnStartUp);
    }
}

void CSpaceManager::signalAllSpacesModified()
{
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None))
        space->signalSpaceModified();
}

void CSpaceManager::closeVersionCaches()
{
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None))
        space->closeVersionCache();
    KM_TRACE << "Closed the version caches.";
}

// ---- The watcher -------------------------------------------------------------------

bool CSpaceManager::isWatcherRunning() const
{
    if (!spaceStartupSyncToFS())
        return false;
    QMutexLocker locker(&m_WatcherMutex);
    return m_Watcher && m_Watcher->isRunning();
}

// No sync and no watcher both count as finished, so a caller that waits for the end is not held up
// by a watcher that does not exist. For the same cases isWatcherRunning gives false.
bool CSpaceManager::isWatcherFinished() const
{
    if (!spaceStartupSyncToFS())
        return true;
    QMutexLocker locker(&m_WatcherMutex);
    return !m_Watcher || m_Watcher->isFinished();
}

void CSpaceManager::shutdownWatcher(bool wait)
{
    KM_TRACE << "Stopped the file-system watcher. Wait:" << wait;
    if (!spaceStartupSyncToFS())
        return;
    CFileSystemWatcher *watcher = nullptr;
    {
        QMutexLocker locker(&m_WatcherMutex);
        // Ownership stays with m_Watcher; the plain pointer only carries the object past the end
        // of the lock.
        watcher = m_Watcher.get();
    }
    if (!watcher)
        return;
    // Not under the watcher mutex, a short mutex of the lock order: a
    // waiting shut-down delivers pending events, whose slots take Spaces and
    // the database. The watcher guards itself; only this thread replaces it.
    if (watcher->isRunning())
        watcher->shutdown(wait);
    // Taken again because the shut-down ran without it. The pointer comparison makes sure that the
    // watcher dropped is the one stopped above.
    QMutexLocker locker(&m_WatcherMutex);
    // One that has not ended yet stays for a later call or the destructor.
    if (m_Watcher.get() == watcher && watcher->isFinished())
        m_Watcher.reset();
}

// Passes the change on to the watcher and returns its answer. False also stands for a zero ID, for
// sync being off and for no watcher, so a caller cannot tell these apart.
bool CSpaceManager::setWatcherSpaceRunabilityChanged(quint32 spaceID)
{
    KM_ASSERT_RETURN(spaceID, false);
    if (!spaceStartupSyncToFS())
        return false;
    QMutexLocker locker(&m_WatcherMutex);
    return m_Watcher ? m_Watcher->spaceRunnabilityChanged(spaceID) : false;
}

// Takes ownership of the given watcher and destroys the one held before. A null pointer leaves the
// manager without a watcher until initSpaces or initSpaceTasks makes one.
void CSpaceManager::setWatcherForTesting(CFileSystemWatcher *watcher)
{
    QMutexLocker locker(&m_WatcherMutex);
    m_Watcher.reset(watcher);
}

// The manager keeps ownership; the pointer is good only until the watcher is replaced or dropped.
CFileSystemWatcher *CSpaceManager::getWatcherForTesting() const
{
    QMutexLocker locker(&m_WatcherMutex);
    return m_Watcher.get();
}

// ---- Network volumes and the scan interval ---------------------------------------------

void CSpaceManager::checkNetworkVolumeSpaces()
{
    m_NetworkVolumeCheckCount.fetch_add(1);
    // Gathered over the whole walk, so that one request for the phase task serves however many
    // roots failed.
    bool failed = false;
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        const QSharedPointer<const CFSVolumeInfo> volume = space->getVolumeInfo();
        // A Space whose volume is unknown is passed over like one on a local volume.
        if (!volume || volume->driveType() != CFSVolumeInfo::NetworkDrive)
            continue;
        if (!space->checkSpaceRoot(false, false))
            failed = true;
        // Monitoring failed earlier but the watcher may run for this Space now, so the watcher is
        // told to look at it again.
        if (space->hasSpaceError(CSpace::E_MonitoringFailed) && space->isWatcherRunnable())
            setWatcherSpaceRunabilityChanged(space->getSpaceID());
    }
    // A network volume that came back late is looked at again soon.
    if (failed)
        schedulePhaseTask(30000);
}

// Sums the last full scan times of the active Spaces, each weighted, and uses the sum as the
// shared interval, with 5 minutes as the floor. A periodic Space with 100000 ms counts 150000;
// with a locally watched automatic one of 250000 ms the sum is 400000, which becomes the interval.
// When the interval changes, pending interval scans are set anew.
void CSpaceManager::updateAutomaticScanInterval()
{
    quint64 sum = 0;
    {
        CSpaceIterator it = getSpaceIterator(QList<quint32>());
        QSharedPointer<CSpace> space;
        while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
            if (!spaceStartupIsActive(space->getPhase()))
                continue;
            const float product = float(space->getLastFullScanTime()) * spaceStartupScanWeight(*space);
            sum = quint64(float(sum) + product);
        }
    }
    const quint64 interval = qMax(sum, kSpaceStartupMinScanInterval);
    // Stores and compares in one atomic step. An unchanged interval leaves the scheduled scans
    // alone: sums of 20000 and later 40000 both give 300000, so the second call moves nothing.
    if (m_AutomaticScanInterval.exchange(interval) == interval)
        return;
    // Read once, so that all Spaces are measured against the same moment.
    const QDateTime now = CClock::instance()->now().toUTC();
    CSpaceIterator it = getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (!spaceStartupIsActive(space->getPhase()) || space->getScanMode() != CSpace::SM_Automatic
            || space->hasFSNotifications())
            continue;
        const QSharedPointer<const CFSVolumeInfo> volume = space->getVolumeInfo();
        const bool network = volume && volume->driveType() == CFSVolumeInfo::NetworkDrive;
        // On a local volume without a monitoring error, no interval scan is triggered here.
        if (!space->hasSpaceError(CSpace::E_MonitoringFailed) && !network)
            continue;
        const QDateTime last = space->getLastFullScanTimeStamp();
        // Without a valid time of the last scan nothing counts as elapsed, and the delay is the
        // full interval.
        const qint64 elapsed = last.isValid() ? last.msecsTo(now) : 0;
        // Asked after the exchange above, so a Space that consults the shared value gets the new
        // one.
        const quint64 spaceInterval = space->getAutomaticScanInterval();
        quint64 delay = spaceInterval;
        // The time already passed is taken off: an interval of 300000 with 120000 elapsed leaves
        // 180000. The subtraction is unsigned and would wrap to a huge delay if more than the
        // interval were taken off, hence the test.
        if (elapsed >= 0 && quint64(elapsed) <= spaceInterval)
            delay = spaceInterval - quint64(elapsed);
        // With 299500 of 300000 elapsed, the remaining 500 ms are raised to 2000.
        delay = qMax(delay, kSpaceStartupMinScanDelay);
        space->triggerScan(CScanJob(CScanJob::ST_Interval, delay, false));
    }
}

quint64 CSpaceManager::getAutomaticScanInterval() const
{
    // An atomic read without a mutex, so it adds nothing to the lock order and may be called while
    // a Space is locked.
    return m_AutomaticScanInterval.load();
}
