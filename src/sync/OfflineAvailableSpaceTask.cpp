/*
 * Brings the offline copies of one space in line with its database: it queues missing downloads,
 * drops archived versions that are no longer pinned, purges and restores files and folders on
 * disk, or fills an export archive. performTask runs these steps in a fixed order under the
 * space's sync coordinator and then picks the delay until the next run. The steps talk to it
 * through shared members: m_Done, m_Rescan and m_Reschedule describe the current run, while
 * m_LastFileID carries the restore position from one run to the next. The path and delayed-version
 * caches must be filled before the steps that read them. The same task also moves a space through
 * its restore phases once a listing has been worked off.
 */
#include "sync/OfflineAvailableSpaceTask.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QPair>

#include <quazip.h>

#include "core/GuiItemCache.h"
#include "core/NetworkState.h"
#include "core/ScanJob.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/TaskCoordinator.h"
#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBGlobal.h"
#include "db/DBQuery.h"
#include "db/DBVersion.h"
#include "db/TransferTypes.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "sync/OfflineArchiveManager.h"
#include "transfer/TransferManager.h"

namespace {

// Five minutes between runs when nothing is left to do, against one minute (OfflineTaskRetryMs)
// when a step failed or work was found.
constexpr quint64 OfflineTaskIdleMs = 300000;
constexpr quint64 OfflineTaskRetryMs = 60000;
// Batch size for removeFromOfflineCache, which compares its row count with this value to tell a
// full batch from a finished one.
constexpr unsigned int OfflineTaskPurgeVersionLimit = 1000;

bool offlineTaskSyncSupported()
{
    // Missing settings count as supported, so file system sync is off just when the settings exist
    // and say so.
    CSettings *settings = CKernel::sSettings();
    return !settings || settings->isSyncToFileSystemSupported();
}

// True when the folder exists and holds a file somewhere below it (links
// are neither followed nor counted).
bool offlineTaskHoldsFile(const QString &folder)
{
    if (!QFileInfo(folder).isDir())
        return false;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
        QDirIterator::Subdirectories);
    return it.hasNext();
}

// On a file system that ignores case, isDir() also accepts a differently cased name, so the name
// is looked up again in the parent's listing. With "Backup" on disk, a path ending in "backup" is
// refused.
bool offlineTaskFolderExistsExactly(const CPath &path)
{
    const QString text = path.absolutePathAndName();
    const QFileInfo info(text);
    if (!info.isDir())
        return false;
    // Case-sensitive: the name as listed by the parent folder.
    const QStringList names = info.dir().entryList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return names.contains(info.fileName(), Qt::CaseSensitive);
}

// Replaces the caller's query and binds the same space ID to each placeholder, so a statement
// passed here may have no other kind of parameter. False means that preparing or executing failed.
bool offlineTaskPrepare(CDBQuery &query, const QString &statement, unsigned int spaceID, int placeholders)
{
    bool ok = false;
    query = CDBQuery::mkPrepared(statement, &ok);
    if (!ok)
        return false;
    for (int i = 0; i < placeholders; ++i)
        query.bindValue(i, QVariant(spaceID));
    return query.execute();
}

} // namespace

COfflineAvailableSpaceTask::COfflineAvailableSpaceTask(quint32 spaceID)
    : CSpaceOfflineAvailableTask(TaskOfflineAvailableSpace, spaceID,
        QStringLiteral("COfflineAvailableSpaceTask"),
        QCoreApplication::translate("COfflineAvailableSpaceTask", "Handle offline available files"),
        120000)
{
}

COfflineAvailableSpaceTask::~COfflineAvailableSpaceTask()
{
    clearCaches();
}

// Adds the space's own condition to the base class check. Without a space the answer is false,
// which is why the steps can dereference m_TaskSpace after a successful check.
bool COfflineAvailableSpaceTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    return CSpaceOfflineAvailableTask::isRunnable(checkExpiry, calledFromPerform)
        && m_TaskSpace->isOfflineAvailableSpaceTaskRunnable();
}

// Keeps the more urgent request: RI_OneMinute followed by RI_Asap ends as RI_Asap, while RI_Asap
// followed by RI_OneMinute stays RI_Asap. Steps can therefore report their wishes in any order.
void COfflineAvailableSpaceTask::setRescheduleInterval(RescheduleInterval interval)
{
    if (m_Reschedule == RI_None || interval == RI_Asap)
        m_Reschedule = interval;
}

// Tells a row handler whether the walk may go on after an operation did not succeed. Abort alone
// ends it; errors and delays ask for a retry in a minute and let the remaining rows have their
// turn.
bool COfflineAvailableSpaceTask::handleStatus(CFSDBOperations::Status status)
{
    switch (status) {
    case CFSDBOperations::Abort:
        return false;
    case CFSDBOperations::Error:
    case CFSDBOperations::Delay:
    case CFSDBOperations::WaitForDownload:
        setRescheduleInterval(RI_OneMinute);
        return true;
    case CFSDBOperations::Rescan:
        // Remembered here and acted on at the end of performTask, which triggers the scan once
        // however many rows asked for it.
        m_Rescan = true;
        return true;
    case CFSDBOperations::Success:
    case CFSDBOperations::Skip:
        return true;
    }
    return true;
}

// The result is false by design, so a failing step can return this call directly and have its
// retry booked at the same time.
bool COfflineAvailableSpaceTask::failAndReschedule()
{
    setRescheduleInterval(RI_OneMinute);
    return false;
}

void COfflineAvailableSpaceTask::clearCaches()
{
    m_FilesWithDelayedVersion.clear();
    m_OfflineAvailablePaths.clear();
}

// True when the run should be dropped without booking another one. An expired run is not dropped:
// the steps refuse further work through isRunnable(true, true), but performTask still reaches its
// end and reschedules at once.
bool COfflineAvailableSpaceTask::mustStop()
{
    return !isRunnable(false, true) && !hasExpired();
}

void COfflineAvailableSpaceTask::performTask()
{
    CSpace *space = spaceForCoordinatedPerform();
    if (!space)
        return;
    CTaskCoordinator *coordinator = space->getSyncCoordinator();
    CTaskCoordinatorGuard guard(coordinator, this);
    if (!guard.lockCoordinator())
        return;

    // These three describe a single run and start fresh. m_LastFileID is left alone here, because
    // a restore spread over several runs continues from it.
    m_Reschedule = RI_None;
    m_Rescan = false;
    m_Done = true;

    // A backup folder that is gone, or holds no file, has nothing to restore from. The space then
    // skips ahead to the file system phase, and the position is reset so that the new phase lists
    // its files from the beginning.
    if (space->getPhase() == CSpace::P_UNPURGING_SPACE_FROM_BACKUP) {
        const CPath backupRoot = space->getBackupSpaceRoot();
        if (!backupRoot.isEmpty()
            && (!offlineTaskFolderExistsExactly(backupRoot)
                || !offlineTaskHoldsFile(backupRoot.absolutePathAndName()))) {
            bool phaseChanged = false;
            if (!space->setPhaseAndOptions(CSpace::P_UNPURGING_SPACE_IN_FS,
                    space->getPhaseOptions() & ~QFlags<CSpace::PhaseOption>(CSpace::PF_MoveFilesFromBackupInFS),
                    phaseChanged)) {
                KM_CRITICAL << "failed to set space phase active";
                return;
            }
            m_LastFileID = 0;
        }
    }

    const bool exporting = space->getPhaseOptions().testFlag(CSpace::PF_Export);
    QSharedPointer<QuaZip> zip;
    // An export needs its archive before any step runs; without one the run ends here.
    if (exporting) {
        zip = space->getExportArchive(false);
        if (!zip)
            return;
    }

    bool ok = downloadMissingOfflineFiles();
    if (mustStop())
        return;
    // Kept in its own variable so that the removal runs even if the download step reported a
    // failure.
    const bool removed = removeFromOfflineCache();
    if (mustStop())
        return;
    ok = ok && removed;

    const bool syncSupported = offlineTaskSyncSupported();
    // The steps in this block work on the space's folder, so they are skipped when that folder is
    // reported as not found. The archive steps before and after the block still run.
    if (syncSupported && !space->hasSpaceError(CSpace::E_PathNotFound)) {
        // The functions that fill the caches return early when they find entries, so leftovers
        // would be taken for the current state.
        clearCaches();
        if (!exporting) {
            // Must come before purgeFiles, which looks up each purged file in this map to find
            // versions whose content is still absent.
            const bool cached = cacheFilesWithDelayedVersion();
            const bool purged = purgeFiles();
            ok = ok && cached && purged;
        }
        if (mustStop())
            return;
        // Must come before purgeDirs and unpurgeDirs: both decide by this set, one leaving the
        // listed folders alone and the other acting on them alone. The call stands left of && so
        // that it runs whatever the earlier steps returned.
        ok = cacheOfflineAvailablePaths() && ok;
        if (mustStop()) {
            clearCaches();
            return;
        }
        if (!exporting)
            ok = purgeDirs() && ok;
        if (mustStop()) {
            clearCaches();
            return;
        }
        ok = unpurgeDirs(zip) && ok;
        clearCaches();
        if (mustStop())
            return;
    }

    const bool unpurged = unpurgeFilesOrCopyToOfflineCache(zip);
    ok = ok && unpurged;

    // Read again rather than reused, since the phase may have been changed at the top of this run.
    const CSpace::Phase phase = space->getPhase();
    const bool restoring
        = phase == CSpace::P_UNPURGING_SPACE_IN_FS || phase == CSpace::P_UNPURGING_SPACE_FROM_BACKUP;
    // A point-in-time recovery leaves this phase only after a run that found no work. A last short
    // batch resets m_LastFileID but also clears m_Done, so one more run has to confirm the result.
    const bool pitWaits = phase == CSpace::P_UNPURGING_SPACE_IN_FS
        && space->getMode() == CSpace::M_PointInTimeRecovery && !m_Done;
    // A zero position after a successful listing means that its end was reached. A run that was
    // cut short returns false instead, so it cannot complete the phase by accident.
    if (restoring && unpurged && m_LastFileID == 0 && !pitWaits) {
        // The phases follow one another: from backup to file system, then to active, or to
        // P_PIT_RECOVERED for a point-in-time recovery.
        CSpace::Phase newPhase = CSpace::P_ACTIVE;
        if (phase == CSpace::P_UNPURGING_SPACE_FROM_BACKUP)
            newPhase = CSpace::P_UNPURGING_SPACE_IN_FS;
        else if (space->getMode() == CSpace::M_PointInTimeRecovery)
            newPhase = CSpace::P_PIT_RECOVERED;
        KM_TRACE << "oldPhase:" << int(phase) << "newPhase:" << int(newPhase);
        const bool becomesActive = newPhase == CSpace::P_ACTIVE || newPhase == CSpace::P_PIT_RECOVERED;
        // Archive folders without a matching version are cleared before the space leaves its
        // restore phases. If that fails the phase stays as it is, and the next run tries again, at
        // once if time ran out and otherwise after a minute.
        if (becomesActive && !cleanupOfflineArchiveCache()) {
            setRescheduleInterval(hasExpired() ? RI_Asap : RI_OneMinute);
            ok = false;
        } else {
            bool phaseChanged = false;
            if (!space->setPhaseAndOptions(newPhase,
                    space->getPhaseOptions() & ~QFlags<CSpace::PhaseOption>(CSpace::PF_MoveFilesFromBackupInFS),
                    phaseChanged)) {
                KM_CRITICAL << "failed to set space phase active";
                setRescheduleInterval(RI_OneMinute);
            }
            // Reaching this point outweighs an earlier step's failure. If the phase change itself
            // failed, the retry still happens, because it is held in m_Reschedule and not in ok.
            ok = true;
            if (phaseChanged) {
                // Once restored, the space's tasks are toggled and its phase task is scheduled.
                // The step from backup to file system merely needs this task to run again soon.
                if (becomesActive) {
                    space->toggleTasks(false, false);
                    if (CSpaceManager *spaces = CKernel::sSpaceManager())
                        spaces->schedulePhaseTaskAsap();
                } else {
                    setRescheduleInterval(RI_Asap);
                }
            }
        }
    }

    // Sampled once, so that the early return and the choice of delay below agree even if the time
    // limit passes between them.
    const bool expired = hasExpired();
    if (!isRunnable(false, true) && !expired)
        return;
    if (m_Rescan)
        space->triggerScan(CScanJob(CScanJob::ST_Error, 0, false));
    else
        space->unsetRescanError(this);
    // The most urgent reason wins. Leftover time pressure or RI_Asap reruns at once; a failure, a
    // pending rescan or found work (m_Done false) waits a minute; a run with none of these waits
    // five minutes.
    if (m_Reschedule == RI_Asap || expired) {
        KM_INFO << "scheduleAsap -" << "ok:" << ok << "m_Reschedule:" << int(m_Reschedule)
                << "hasExpired:" << expired;
        scheduleAsap(false);
    } else if (m_Reschedule == RI_OneMinute || m_Rescan || !ok || !m_Done) {
        KM_INFO << "schedule ONE_MINUTE -" << "ok:" << ok << "m_Done:" << m_Done
                << "m_Reschedule:" << int(m_Reschedule) << "m_Rescan:" << m_Rescan;
        schedule(OfflineTaskRetryMs);
    } else {
        schedule(OfflineTaskIdleMs);
    }
    // The archive is released with `zip` here; the last release closes it.
}

// Merges two listings, current versions of offline files and pinned versions, into one download
// request. The merged list is sorted by size as a whole, and the first listing goes ahead only at
// equal sizes: current blobs of 10 and 50 with a pinned one of 20 are requested as 10, 20, 50.
// True also covers the cases with nothing to do, so a phase without downloads or a missing network
// is not treated as a failure.
bool COfflineAvailableSpaceTask::downloadMissingOfflineFiles()
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    CSpace *space = m_TaskSpace.data();
    const CSpace::Phase phase = space->getPhase();
    if (phase != CSpace::P_ACTIVE && phase != CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS
        && phase != CSpace::P_UNPURGING_SPACE_IN_FS && phase != CSpace::P_UNPURGING_SPACE_FROM_BACKUP)
        return true;
    // With a backup folder at hand, content is taken from there first; downloads wait for the next
    // phase.
    if (phase == CSpace::P_UNPURGING_SPACE_FROM_BACKUP && !space->getBackupSpaceRoot().isEmpty()) {
        KM_TRACE << "skip triggering downloads";
        return true;
    }
    if (space->getDownloadNetworkConnection(true) == CNetworkState::NC_None)
        return true;

    const bool exporting = space->getPhaseOptions().testFlag(CSpace::PF_Export);
    const bool syncSupported = offlineTaskSyncSupported();
    const CDBFileFlag fileFlag;
    const CDBVersionFlag versionFlag;
    CDBFileFlag::Flags forbiddenFile = CDBFileFlag::Directory;
    // An export also takes in trashed, virtual and invalidly named files, which are left out of a
    // normal sync.
    if (!exporting)
        forbiddenFile |= CDBFileFlag::Trashed | CDBFileFlag::Virtual | CDBFileFlag::InvalidPathName;
    CDBVersionFlag::Flags forbiddenVersion = CDBVersionFlag::Deleted | CDBVersionFlag::DeleteInProgress;
    // Without file system sync the offline archive is the destination, so versions already in it
    // need no download. With sync they stay eligible, because the listing then asks for files that
    // are not in the file system.
    if (!syncSupported)
        forbiddenVersion |= CDBVersionFlag::OfflineArchived;

    QList<QPair<QByteArray, qint64>> resources;
    // Shared by both listings, so a blob wanted as current and as pinned is requested once.
    QSet<QByteArray> seen;
    // Returns false for a query that did not run, which is different from one without rows. Rows
    // without a resource ID are passed over, as there is nothing to fetch for them.
    auto collect = [&](CDBQuery query) {
        if (!query.isActive())
            return false;
        while (query.next()) {
            const QByteArray resourceID = query.valueAsByteArray(QStringLiteral("ResourceID"), nullptr, true);
            if (resourceID.isEmpty() || seen.contains(resourceID))
                continue;
            seen.insert(resourceID);
            resources.append(qMakePair(resourceID, query.value(QStringLiteral("Size")).toLongLong()));
        }
        return true;
    };
    CDBAPI api;
    bool ok = collect(api.getResourceIDsForDownload(space->getSpaceID(),
        fileFlag.getFlagFilter(CDBFileFlag::OfflineAvailable, forbiddenFile, true),
        syncSupported ? CDBFile::FC_NotInFS : CDBFile::FC_None,
        versionFlag.getFlagFilter(CDBVersionFlag::None, forbiddenVersion, true), CDBVersion::FC_Current));

    CDBFileFlag::Flags forbiddenPinnedFile = CDBFileFlag::Directory;
    if (!exporting)
        forbiddenPinnedFile |= CDBFileFlag::Trashed;
    const CDBVersionFlag::Flags forbiddenPinned
        = CDBVersionFlag::OfflineArchived | CDBVersionFlag::Deleted | CDBVersionFlag::DeleteInProgress;
    // Either flag is enough to pin a version, so the two filters are built separately and united.
    // The values are then sorted, since a QSet has no fixed order, and joined: a set of 7 and 3
    // becomes "3,7".
    QSet<unsigned int> pinned = versionFlag.getFlagFilterInts(CDBVersionFlag::VersionOfflineAvailable, forbiddenPinned, true);
    pinned.unite(versionFlag.getFlagFilterInts(CDBVersionFlag::TemporaryPinned, forbiddenPinned, true));
    QList<unsigned int> pinnedList = pinned.values();
    std::sort(pinnedList.begin(), pinnedList.end());
    QStringList pinnedTexts;
    for (unsigned int value : pinnedList)
        pinnedTexts << QString::number(value);
    ok = collect(api.getResourceIDsForDownload(space->getSpaceID(),
             fileFlag.getFlagFilter(CDBFileFlag::None, forbiddenPinnedFile, true), CDBFile::FC_None,
             pinnedTexts.join(QLatin1Char(',')), CDBVersion::FC_None))
        && ok;
    if (!ok)
        return failAndReschedule();

    // Both lists come smallest first; the pinned ones follow the current ones.
    std::stable_sort(resources.begin(), resources.end(),
        [](const QPair<QByteArray, qint64> &a, const QPair<QByteArray, qint64> &b) { return a.second < b.second; });
    if (resources.isEmpty())
        return true;
    CTransferManager *transfers = CTransferManager::instance();
    if (!transfers
        || !transfers->downloadBlobs(space->getSpaceID(), resources, CTransferTypes::DB_TRANSFEROUT_BLOB,
            CDBTransferLoadFlag::Flags(), true))
        return failAndReschedule();
    return true;
}

// Common frame of the row-based steps: it prepares the statement, checks before each row that the
// task may still run, and hands the row to the callback. A callback returning false ends the walk
// and makes the step fail; to skip a row it must return true. With anyRowIsWork a non-empty result
// clears m_Done at once, otherwise the callback has to do so for the rows it really acts on.
bool COfflineAvailableSpaceTask::forEachStepRow(const QString &statement, int placeholders, bool anyRowIsWork,
    const std::function<bool(CDBQuery &, CFSDBOperations &)> &row)
{
    if (!isRunnable(true, true))
        return false;
    CDBQuery query;
    if (!offlineTaskPrepare(query, statement, m_SpaceID, placeholders)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return failAndReschedule();
    }
    const int rows = query.getRows();
    if (anyRowIsWork && rows > 0)
        m_Done = false;
    int handled = 0;
    CFSDBOperations operations(m_TaskSpace.data(), this);
    while (query.next()) {
        if (!isRunnable(true, true) || !row(query, operations))
            return false;
        ++handled;
    }
    // The query delivered fewer rows than it announced, so the rest is left to a run a minute
    // later.
    if (handled < rows)
        setRescheduleInterval(RI_OneMinute);
    return true;
}

// Walks versions in batches and removes those whose archived copy is no longer pinned. It keeps
// its own row count, because forEachStepRow does not report one and the size of the batch decides
// whether to rerun at once.
bool COfflineAvailableSpaceTask::removeFromOfflineCache()
{
    COfflineArchiveManager *offline = COfflineArchiveManager::instance();
    int handled = 0;
    const bool ok = forEachStepRow(CDBAPI::mkPurgeVersionStmt(OfflineTaskPurgeVersionLimit), 1, false,
        [&](CDBQuery &query, CFSDBOperations &) {
            CDBVersion version;
            if (!version.fromQuery(query))
                return failAndReschedule();
            if (!version.isValid(true)) {
                kmPrintAssert("dbVersion.isValid()", __FILE__, __LINE__, nullptr);
                return false;
            }
            const CDBVersionFlag::Flags flags = version.getFlags();
            // Either pin flag keeps the archived copy, so both must be unset.
            if (flags.testFlag(CDBVersionFlag::OfflineArchived)
                && !flags.testFlag(CDBVersionFlag::VersionOfflineAvailable)
                && !flags.testFlag(CDBVersionFlag::TemporaryPinned)) {
                const QString name = query.valueAsString(QStringLiteral("Name"), nullptr, true);
                // A failed removal, or a missing manager, books a retry but does not stop the rows
                // that follow.
                if (!offline || !offline->removeOfflineArchived(version, name))
                    setRescheduleInterval(RI_OneMinute);
            }
            ++handled;
            return true;
        });
    if (!ok)
        return false;
    // Exactly 1000 rows means the limit was hit and more may be waiting; 999 or fewer means the
    // listing was exhausted.
    if (handled == int(OfflineTaskPurgeVersionLimit))
        setRescheduleInterval(RI_Asap);
    return true;
}

// Fills the map, keyed by file ID, that purgeFiles consults. An existing map is kept, which is why
// performTask clears it first.
bool COfflineAvailableSpaceTask::cacheFilesWithDelayedVersion()
{
    if (!isRunnable(true, true))
        return false;
    if (!m_FilesWithDelayedVersion.isEmpty())
        return true;
    CDBQuery query = CDBAPI().getFilesWithDelayedVersion(m_SpaceID);
    if (!query.isActive() || !query.isSelect()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return failAndReschedule();
    }
    while (query.next()) {
        CDBFile file;
        if (!file.fromQuery(query))
            return failAndReschedule();
        m_FilesWithDelayedVersion.insert(file.getID(), file);
    }
    return true;
}

// Removes file contents from the file system row by row. If the purged file has a delayed version,
// that version's database entry is dealt with in the same pass.
bool COfflineAvailableSpaceTask::purgeFiles()
{
    return forEachStepRow(CDBAPI::mkPurgeFileStmt(), 1, true, [this](CDBQuery &query, CFSDBOperations &operations) {
        CDBFile file;
        if (!file.fromQuery(query))
            return failAndReschedule();
        if (!file.isValid(true)) {
            kmPrintAssert("dbFile.isValid()", __FILE__, __LINE__, nullptr);
            return failAndReschedule();
        }
        // Remembered before the purge and compared with the delayed version further down. Zero
        // means that no version lies in the file system, so there is nothing to purge.
        const unsigned int inFS = file.getCurrentVersionIDInFS();
        if (inFS == 0)
            return true;
        // A status that handleStatus tolerates falls through to the delayed-version handling
        // below.
        if (!operations.purgeFile(file) && !handleStatus(operations.m_Status))
            return false;
        if (!m_FilesWithDelayedVersion.contains(file.getID()))
            return true;
        bool ok = false;
        QList<CDBVersion> versions = CDBVersion::getEntriesDesc(file.getID(), CDBVersionFlag::VersionsNotDeleted, &ok);
        if (!ok || versions.isEmpty()) {
            kmPrintAssert("(ok && versions.size() >= 1)", __FILE__, __LINE__, nullptr);
            return failAndReschedule();
        }
        // Looks for the first version without a resource ID and ends the row with it. With
        // versions 12 and 9, where 12 has none, just 12 is deleted and the file's entry stays, as
        // the list holds more than one version.
        for (CDBVersion &version : versions) {
            if (!version.getResourceID().isEmpty())
                continue;
            if (version.getID() != inFS)
                kmPrintAssert("i->getID() == currentVersionIDInFS", __FILE__, __LINE__, nullptr);
            // Its content was never stored: the row goes, with the file's
            // when it was the only version.
            return operations.deleteDelayedFileVersion(file, version, versions.size() == 1, true);
        }
        return true;
    });
}

// Adds a folder path and its parents below the root. "/a/b/c/" has size 7, so the search starts at
// index 5, finds the slash at 4 and adds "/a/b/", then the one at 2 and adds "/a/", and stops at
// index 0.
void COfflineAvailableSpaceTask::addPathWithAncestors(QSet<QString> &paths, const QString &path)
{
    if (path.isEmpty())
        return;
    paths.insert(path);
    int from = path.size() - 2;
    // For "/" the start index is -1, which lastIndexOf would read as the end of the string, so the
    // loop must not be entered.
    while (from >= 0) {
        const int slash = path.lastIndexOf(QLatin1Char('/'), from);
        // The shortest folder below the root, such as "/a/", ends at index 2; a smaller index is
        // the root's slash, and the root itself is not added.
        if (slash < 2)
            break;
        paths.insert(path.left(slash + 1));
        from = slash - 1;
    }
}

// Collects the folders that have to exist on disk: those containing an offline file, and those
// marked offline themselves. Parents are added too, so that purgeDirs does not remove a folder
// above one that is needed.
bool COfflineAvailableSpaceTask::cacheOfflineAvailablePaths()
{
    if (!isRunnable(true, true))
        return false;
    if (!m_OfflineAvailablePaths.isEmpty())
        return true;
    const bool exporting = m_TaskSpace && m_TaskSpace->getPhaseOptions().testFlag(CSpace::PF_Export);
    // The two halves of the statement split by type: the first forbids the Directory flag and
    // yields the parent folder of a file, the second requires it and yields the folder's own path.
    // Both results end in a slash, the form used for lookups in the set.
    CDBFileFlag::Flags forbiddenFile = CDBFileFlag::Directory;
    CDBFileFlag::Flags forbiddenDir = CDBFileFlag::None;
    if (!exporting) {
        const CDBFileFlag::Flags skipped = CDBFileFlag::Trashed | CDBFileFlag::Virtual | CDBFileFlag::InvalidPathName;
        forbiddenFile |= skipped;
        forbiddenDir |= skipped;
    }
    const CDBFileFlag fileFlag;
    const QString statement
        = QStringLiteral("SELECT Path AS P FROM tbl_file WHERE SpaceID = ? AND Flags IN (%1) AND Path != '/' GROUP "
                         "BY P UNION SELECT (Path || Name || '/') AS P FROM tbl_file WHERE SpaceID = ? AND Flags IN "
                         "(%2) AND Name != '/' GROUP BY (Path || Name || '/') ")
              .arg(fileFlag.getFlagFilter(CDBFileFlag::Visible | CDBFileFlag::OfflineAvailable, forbiddenFile, true),
                  fileFlag.getFlagFilter(CDBFileFlag::Directory | CDBFileFlag::Visible | CDBFileFlag::OfflineAvailable,
                      forbiddenDir, true));
    CDBQuery query;
    if (!offlineTaskPrepare(query, statement, m_SpaceID, 2)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return failAndReschedule();
    }
    while (query.next())
        addPathWithAncestors(m_OfflineAvailablePaths, query.valueAsString(QStringLiteral("P"), nullptr, true));
    return true;
}

// The statement also returns folders that are still needed, so rows are checked against the path
// set, and m_Done is cleared for the others alone. Otherwise a needed folder would keep the task
// on its one-minute rhythm.
bool COfflineAvailableSpaceTask::purgeDirs()
{
    return forEachStepRow(CDBAPI::mkPurgeDirStmt(), 1, false, [this](CDBQuery &query, CFSDBOperations &operations) {
        CDBFile dir;
        if (!dir.fromQuery(query) || !dir.isValid(true)) {
            kmPrintAssert("dbDir.isValid()", __FILE__, __LINE__, nullptr);
            return failAndReschedule();
        }
        if (m_OfflineAvailablePaths.contains(dir.getPath() + dir.getName() + QLatin1Char('/')))
            return true;
        m_Done = false;
        return operations.purgeDirectory(dir) || handleStatus(operations.m_Status);
    });
}

// Counterpart of purgeDirs: here a folder has to be in the path set to be acted on. An export
// writes it to the archive instead of creating it on disk.
bool COfflineAvailableSpaceTask::unpurgeDirs(QSharedPointer<QuaZip> zip)
{
    const bool exporting = m_TaskSpace && m_TaskSpace->getPhaseOptions().testFlag(CSpace::PF_Export);
    return forEachStepRow(CDBAPI::mkUnpurgeDirStmt(!exporting), 1, false,
        [this, exporting, &zip](CDBQuery &query, CFSDBOperations &operations) {
            CDBFile dir;
            if (!dir.fromQuery(query) || !dir.isValid(true)) {
                kmPrintAssert("dbDir.isValid()", __FILE__, __LINE__, nullptr);
                return failAndReschedule();
            }
            if (!m_OfflineAvailablePaths.contains(dir.getPath() + dir.getName() + QLatin1Char('/')))
                return true;
            m_Done = false;
            // A folder has no content version, so an empty one is passed along.
            if (exporting)
                return addToExportArchive(zip, dir, CDBVersion());
            return operations.unPurgeDirectory(dir) || handleStatus(operations.m_Status);
        });
}

// Handles one batch of files or versions. With file system sync, rows are files, which may be
// written to disk and also copied to the offline archive or the export; without sync, rows are
// versions that go to the archive alone. While restoring, m_LastFileID marks how far the listing
// got, and zero tells performTask that the end was reached.
bool COfflineAvailableSpaceTask::unpurgeFilesOrCopyToOfflineCache(QSharedPointer<QuaZip> zip)
{
    if (!isRunnable(true, true))
        return false;
    CSpace *space = m_TaskSpace.data();
    const CSpace::Phase phase = space->getPhase();
    const bool restoring
        = phase == CSpace::P_UNPURGING_SPACE_IN_FS || phase == CSpace::P_UNPURGING_SPACE_FROM_BACKUP;
    const bool syncSupported = offlineTaskSyncSupported();
    const bool exporting = space->getPhaseOptions().testFlag(CSpace::PF_Export);
    // Restoring uses larger batches, 4000 rows with file system sync or 2000 without, against 1000
    // in normal operation.
    const int limit = restoring ? (syncSupported ? 4000 : 2000) : 1000;
    const CNetworkState::NetworkConnection connection = space->getDownloadNetworkConnection(true);

    bool localOnly = false;
    if (syncSupported) {
        localOnly = phase != CSpace::P_UNPURGING_SPACE_FROM_BACKUP && connection == CNetworkState::NC_None
            && !exporting;
    } else if (phase != CSpace::P_UNPURGING_SPACE_IN_FS) {
        // Without a connection the listing is limited to local content. For NC_Wifi the same holds
        // unless the reachability is really reported as Wi-Fi; a missing network state counts as
        // not reachable.
        if (connection == CNetworkState::NC_None)
            localOnly = true;
        else if (connection == CNetworkState::NC_Wifi)
            localOnly = !CNetworkState::exists()
                || CNetworkState::instance()->getNetworkReachability() != CNetworkState::NR_WiFi;
    }

    // The position is passed on only while restoring; in normal operation each run lists from the
    // start, as finished rows are expected to drop out of the result.
    CDBQuery query = CDBAPI().listFilesNotCurrentInFSOrWithNonOfflineArchivedVersions({m_SpaceID},
        syncSupported ? CDBAPI::DRC_FilesWithVersionID : CDBAPI::DRC_VersionsWithFileName, syncSupported, true,
        QString(), true, false, restoring, restoring || !localOnly, localOnly, !exporting, QString(), CDBGlobal::Exact,
        Qt::CaseSensitive, CDBGlobal::Limit(limit), restoring ? m_LastFileID : 0);
    if (!query.isActive() || !query.isSelect()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return failAndReschedule();
    }
    const int rows = query.getRows();
    if (rows == 0) {
        // An empty listing is the clearest sign of completion. It also leaves m_Done untouched,
        // which is what lets a point-in-time recovery finish.
        m_LastFileID = 0;
        return true;
    }
    m_Done = false;
    int handled = 0;
    COfflineArchiveManager *offline = COfflineArchiveManager::instance();
    if (syncSupported) {
        // A missing folder or a full disk blocks writing to the file system, but copies to the
        // offline archive or the export go on.
        const bool mayWrite = !space->hasSpaceError(CSpace::E_PathNotFound) && !space->hasSpaceError(CSpace::E_DiskFull);
        CFSDBOperations operations(space, this);
        bool loopOk = true;
        while (query.next()) {
            if (!isRunnable(true, true)) {
                loopOk = false;
                break;
            }
            CDBFile file;
            if (!file.fromQuery(query)) {
                loopOk = failAndReschedule();
                break;
            }
            if (!file.isValid(true)) {
                kmPrintAssert("dbFile.isValid()", __FILE__, __LINE__, nullptr);
                loopOk = failAndReschedule();
                break;
            }
            const unsigned int versionID = query.value(QStringLiteral("vID")).toUInt();
            CDBVersion version = CGuiItemCache::exists() ? CGuiItemCache::instance()->getVersion(versionID, true)
                                                         : CDBVersion::getEntryByID(versionID);
            if (!version.isValid(true)) {
                kmPrintAssert("dbVersion.isValid()", __FILE__, __LINE__, nullptr);
                loopOk = failAndReschedule();
                break;
            }
            // Writes a file only if its current version differs from the one on disk: with current
            // version 12 and version 9 in the file system, 12 is restored; with 12 in both places
            // nothing happens.
            if (mayWrite && version.getID() == file.getCurrentVersionID()
                && version.getID() != file.getCurrentVersionIDInFS()
                && file.getFlags().testFlag(CDBFileFlag::OfflineAvailable)) {
                bool ok = false;
                const QList<CDBVersion> unconfirmed = CDBVersion::getUnconfirmedVersions(file.getID(), &ok);
                if (!ok) {
                    kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                    loopOk = failAndReschedule();
                    break;
                }
                // As long as the file has unconfirmed versions, its copy on disk is left as it is.
                if (unconfirmed.isEmpty() && !exporting && !operations.unPurgeFileVersion(file, version)
                    && !handleStatus(operations.m_Status)) {
                    loopOk = false;
                    break;
                }
            }
            const CDBVersionFlag::Flags flags = version.getFlags();
            // Independent of the write above: a pinned version that is not yet archived gets its
            // archive copy even if the file on disk was already up to date.
            if ((flags.testFlag(CDBVersionFlag::VersionOfflineAvailable) || flags.testFlag(CDBVersionFlag::TemporaryPinned))
                && !flags.testFlag(CDBVersionFlag::OfflineArchived)) {
                if (exporting) {
                    if (!addToExportArchive(zip, file, version)) {
                        loopOk = false;
                        break;
                    }
                } else if (!offline || !offline->copyOfflineArchivedIfAvailable(version, file.getName())) {
                    setRescheduleInterval(RI_OneMinute);
                }
            }
            ++handled;
            // Advanced after the row is finished, so a run that is cut short resumes from the last
            // completed file and not from the one it was working on.
            if (restoring)
                m_LastFileID = file.getID();
        }
        // Stands before the check of loopOk, so downloads requested by earlier rows are started
        // even if a later row ended the loop.
        if (operations.m_ScheduleDownloader)
            space->scheduleDownloaderAsap();
        if (!loopOk)
            return false;
    } else {
        while (query.next()) {
            if (!isRunnable(true, true))
                return false;
            CDBVersion version;
            if (!version.fromQuery(query))
                return failAndReschedule();
            if (!version.isValid(true)) {
                kmPrintAssert("dbVersion.isValid()", __FILE__, __LINE__, nullptr);
                return failAndReschedule();
            }
            if (!offline
                || !offline->copyOfflineArchivedIfAvailable(
                    version, query.valueAsString(QStringLiteral("Name"), nullptr, true)))
                setRescheduleInterval(RI_OneMinute);
            ++handled;
            if (restoring)
                m_LastFileID = version.getFileID();
        }
    }
    // A full batch keeps the position and reruns at once, as more rows may follow. For a restore
    // with limit 4000, 4000 handled rows continue from the last file, whereas 120 out of 120 reset
    // the position to zero and so report the end.
    if (handled == limit)
        setRescheduleInterval(RI_Asap);
    if (handled < rows)
        setRescheduleInterval(RI_OneMinute);
    else if (handled < limit)
        m_LastFileID = 0;
    return true;
}

// Deletes archive folders whose name matches no GlobalID of a version flagged OfflineArchived. An
// archive without files counts as success; false keeps performTask from activating the space.
bool COfflineAvailableSpaceTask::cleanupOfflineArchiveCache()
{
    COfflineArchiveManager *offline = COfflineArchiveManager::instance();
    if (!offline)
        return false;
    const QString folder = offline->getOfflineArchivePath(m_SpaceID, false).absolutePathAndName();
    if (!offlineTaskHoldsFile(folder))
        return true;
    CDBQuery query = CDBAPI().getVersionsForSpace(m_SpaceID, QString(),
        CDBVersionFlag().getFlagFilter(CDBVersionFlag::OfflineArchived, CDBVersionFlag::None, true), CDBVersion::FC_None);
    if (!query.isActive() || !query.isSelect()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    // No version claims an archived copy, so the space's whole archive folder can go without
    // comparing names.
    if (query.getRows() == 0)
        return QDir(folder).removeRecursively();
    QSet<QString> globalIDs;
    while (query.next()) {
        if (!isRunnable(true, true))
            return false;
        globalIDs.insert(query.valueAsString(QStringLiteral("GlobalID"), nullptr, true));
    }
    bool ok = true;
    QSet<QString> removedFolders;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    // The folders are gathered before anything is deleted, so that the iterator does not walk a
    // tree that is changing under it.
    QStringList holders;
    while (it.hasNext()) {
        if (!isRunnable(true, true))
            return false;
        it.next();
        holders << it.fileInfo().absolutePath();
    }
    for (const QString &holder : holders) {
        // A folder appears once per file in it: three files give three equal entries, and the
        // second and third are skipped here.
        if (removedFolders.contains(holder))
            continue;
        if (globalIDs.contains(QFileInfo(holder).fileName()))
            continue;
        removedFolders.insert(holder);
        // A folder that cannot be removed does not stop the others, but the result turns false so
        // that the cleanup is tried again.
        if (!QDir(holder).removeRecursively())
            ok = false;
    }
    return ok;
}
