/*
 * Frees disk space held by the version cache and by transfer packages, one run at a time on a task
 * thread. A run measures the cache if its size is unknown, empties the import and export folders
 * on request, removes junk files, asks the Spaces' caches to drop their package logs, and
 * re-judges stored packages page by page. After that it works out how much transfer data has to go
 * and deletes outgoing packages before incoming ones. The two transfer counters, m_AmountToFree
 * and m_FreedSoFar, link the steps: the deletions stop once the target is met, and performTask()
 * picks the delay to the next run from them.
 */
#include "sync/CleanupArchiveTask.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QRegularExpression>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBPackage.h"
#include "db/DBQuery.h"
#include "db/DBSnapshot.h"
#include "db/DBTransactionGuard.h"
#include "db/TransferTypes.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/MainThread.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "misc/PathComponentCheck.h"
#include "sync/ArchiveManager.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/Snapshot.h"
#include "sync/WorkingCacheManager.h"

namespace {

// A failed run, or one that freed too little, tries again after a minute.
constexpr quint64 CleanupArchiveRetryMs = 60000;
// The package pass reads and writes at most this many rows at a time.
constexpr int CleanupArchivePageSize = 1000;
// A caller who waits for the run looks at everything not touched just now.
constexpr qint64 CleanupArchiveUserRequestSeconds = 10;

// The size count and the junk test share this name. If the count included the log, it would report
// bytes that the junk pass refuses to delete.
const QString &cleanupArchivePackageLogName()
{
    static const QString name = QStringLiteral("package-log");
    return name;
}

// Every entry of a folder but links, "." and "..", hidden and system ones
// included, unsorted.
QList<QFileInfo> cleanupArchiveEntries(const QString &path)
{
    QList<QFileInfo> result;
    const QFileInfoList entries = QDir(path).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &entry : entries) {
        // A link to a folder answers isDir() for its target, so leaving links out here stops the
        // recursive junk pass from walking through one into a foreign folder.
        if (!entry.isSymLink())
            result.append(entry);
    }
    return result;
}

// The Space's flags, mode and phase, from the loaded Space or its row.
bool cleanupArchiveSpaceState(
    unsigned int spaceID, QFlags<CSpace::SpaceFlag> &flags, CSpace::Mode &mode, CSpace::Phase &phase)
{
    // Prefers the loaded Space and falls back to the database row when there is no manager or it
    // does not hand out the Space. The three results may be used after a return of true; on false
    // they keep the caller's values. The stored phase number also carries options, which are
    // decoded and dropped here.
    if (CSpaceManager *manager = CKernel::sSpaceManager()) {
        if (const QSharedPointer<CSpace> space = KM_GET_SPACE(manager, spaceID, CSpace::LK_None)) {
            flags = space->getSpaceFlags();
            mode = space->getMode();
            phase = space->getPhase();
            return true;
        }
    }
    CDBQuery row = CDBAPI().getOneSpace(spaceID, 0);
    if (!row.isActive() || !row.next())
        return false;
    flags = QFlags<CSpace::SpaceFlag>(row.value(QStringLiteral("Flags")).toInt());
    mode = CSpace::Mode(row.value(QStringLiteral("Mode")).toInt());
    QFlags<CSpace::PhaseOption> options;
    CSpace::decodePhase(row.value(QStringLiteral("Phase")).toUInt(), phase, options);
    return true;
}

// Raises a status to the floor but does not lower it. It compares the numeric values, so it
// depends on the order of the constants in CVersionCache::Status; reordering them changes which
// packages updateStatus() lets go.
CVersionCache::Status cleanupArchiveAtLeast(CVersionCache::Status current, CVersionCache::Status floor)
{
    return int(current) < int(floor) ? floor : current;
}

} // namespace

// The QObject base gets no parent because Qt refuses to move an object that has one to another
// thread.
CCleanupArchiveTask::CCleanupArchiveTask()
    : QObject(nullptr)
    , CTask(TaskCleanupArchive, QStringLiteral("CCleanupArchiveTask"), QString(), -1)
{
    // Whichever thread made the archive manager, the relay lives with the hub.
    kmMoveToMainThread(this);
    if (CSwitchBoard *hub = CSwitchBoard::instance()) {
        // Signal to signal, queued: performTask() emits on a task thread, and the hub passes the
        // signal on from the event loop of its own thread.
        const bool connect_result = connect(this, SIGNAL(userRequestedCleanupFinished()), hub,
            SIGNAL(userRequestedCleanupFinished()), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
    }
}

CCleanupArchiveTask::~CCleanupArchiveTask()
{
    // Held by value: wait here, before anything of the task goes, for a
    // task thread that still performs it.
    reference()->retire(true);
}

// The options are atomics because a run may read them on a task thread while they are set here.
// Each call replaces all three, so passing false withdraws a request that has not been served yet.
// Nothing is scheduled here.
void CCleanupArchiveTask::setOptions(bool userRequested, bool cleanupImportData, bool cleanupExportData)
{
    m_UserRequested.store(userRequested);
    m_CleanupImportData.store(cleanupImportData);
    m_CleanupExportData.store(cleanupExportData);
}

// Chooses the next start from the outcome. A failure, or a target that was not met, gives 60000
// ms: with 500 MB wanted and 300 MB freed, the next run comes in a minute. Otherwise the
// configured interval applies, converted from seconds: 3600 becomes 3600000 ms. When nothing had
// to be freed both counters are 0, and 0 < 0 selects the interval. The delay must be worked out
// before the counters are reset.
void CCleanupArchiveTask::performTask()
{
    const bool ok = process();
    if (!ok) {
        // The waiting caller keeps waiting for a run that succeeds.
        schedule(CleanupArchiveRetryMs);
        m_FreedSoFar = 0;
        m_AmountToFree = 0;
        return;
    }
    const qint64 interval = CKernel::sSettings()->getSettingAsInt(CSetting::VERSION_CACHE_CLEANUP_INTERVAL);
    const quint64 delay = m_FreedSoFar < m_AmountToFree ? CleanupArchiveRetryMs : quint64(interval) * 1000;
    schedule(delay);
    m_FreedSoFar = 0;
    m_AmountToFree = 0;
    // Reads and clears the request in one step, so several requests made before this point are
    // answered by a single signal.
    if (m_UserRequested.exchange(false))
        emit userRequestedCleanupFinished();
}

bool CCleanupArchiveTask::process()
{
    if (!isSpaceManagerInitialized()) {
        kmPrintAssert("isSpaceManagerInitialized()", __FILE__, __LINE__, nullptr);
        return false;
    }
    bool ok = isRunnable(false, true);
    if (!ok)
        return false;
    CArchiveManager *archive = CArchiveManager::instance();
    if (!archive)
        return false;
    // A size of -1 means not measured yet. Measuring comes before the junk pass, which compares
    // what lies on disk with what the packages account for. A stopped measurement leaves the -1 in
    // place, so the next run measures again.
    if (archive->getActualCacheSize() == -1) {
        const qint64 measured = accumulateSizeInFs(archive->getVersionCacheFolder());
        if (measured == -1)
            ok = false;
        else
            archive->setActualCacheSize(measured);
    }
    const struct {
        std::atomic<bool> *flag;
        CPath folder;
    } folders[] = {{&m_CleanupImportData, archive->getLocalImportDataFolder(false)},
        {&m_CleanupExportData, archive->getLocalExportDataFolder(false)}};
    for (const auto &entry : folders) {
        if (!entry.flag->load())
            continue;
        // The request is cleared once the folder is gone or was removed. After a failed removal
        // the flag stays set and a later run tries again; the result of this run is not affected.
        if (!CDir(entry.folder).exists() || CDir().rmdir(entry.folder, true, true))
            entry.flag->store(false);
    }
    // Each result goes into its own variable so that a failure in one pass does not keep the
    // others from running, as a chain of && calls would.
    const bool junk = cleanupJunk();
    const bool packageLogs = cleanupPackageLog();
    const bool packages = cleanupPackages();
    ok = ok && junk && packageLogs && packages;

    m_FreedSoFar = 0;
    // A negative amount means the sizes could not be determined. It is handled like 0: no transfer
    // package is deleted, and the run does not fail for it.
    const qint64 amount = calculateTransferAmountToFree();
    if (amount <= 0) {
        m_AmountToFree = 0;
    } else {
        m_AmountToFree = amount;
        KM_WARNING << "cleaning up transfers - amountToFree:" << amount;
        // Outgoing packages go first. The second call returns at once if they already met the
        // target, so incoming packages make up what is still lacking.
        const bool outgoing = cleanupTransferPackages(true);
        const bool incoming = cleanupTransferPackages(false);
        ok = ok && outgoing && incoming;
        KM_WARNING << "finished cleaning up transfers - amountToFree:" << m_AmountToFree
                   << "freedSoFar:" << m_FreedSoFar;
    }
    if (CWorkingCacheManager *cache = CWorkingCacheManager::instance())
        cache->cleanUpFinished();
    return ok;
}

// Adds up the file sizes below the folder, links excluded. Being stopped gives -1 rather than a
// partial sum, because the caller would store that sum as the size of the cache.
qint64 CCleanupArchiveTask::accumulateSizeInFs(const CPath &folder)
{
    static const QRegularExpression spaceFolder(QStringLiteral("/versionCache/[A-Z0-9]{32}$"));
    qint64 total = 0;
    QDirIterator it(folder.absolutePathAndName(),
        QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        if (!isRunnable(false, true))
            return -1;
        it.next();
        // Both tests are needed: the log is left out only directly inside a folder named like a
        // Space's global ID below versionCache. A file of the same name deeper down or elsewhere
        // is counted.
        const QFileInfo info = it.fileInfo();
        // The package log is the Space's crash-recovery file, not archive content.
        if (info.fileName() == cleanupArchivePackageLogName() && spaceFolder.match(info.path()).hasMatch())
            continue;
        total += info.size();
    }
    return total;
}

void CCleanupArchiveTask::getLimits(const QDateTime &now, QDateTime &statusLimit, QDateTime &accessLimit) const
{
    if (m_UserRequested.load()) {
        statusLimit = now.addSecs(-CleanupArchiveUserRequestSeconds);
        accessLimit = statusLimit;
        return;
    }
    CSettings *settings = CKernel::sSettings();
    const qint64 timeout = settings->getSettingAsInt(CSetting::VERSION_CACHE_TIMEOUT);
    const qint64 interval = settings->getSettingAsInt(CSetting::VERSION_CACHE_CLEANUP_INTERVAL);
    // Statuses are looked at again after at most half a cleanup interval, while access is measured
    // against the full timeout. With a timeout of 7200 s and an interval of 3600 s, statusLimit
    // lies 1800 s back and accessLimit 7200 s. With a timeout of 600 s both lie 600 s back.
    statusLimit = now.addSecs(-qMin(timeout, interval / 2));
    accessLimit = now.addSecs(-timeout);
}

bool CCleanupArchiveTask::cleanupPackages()
{
    if (!isRunnable(false, true))
        return false;
    CArchiveManager *archive = CArchiveManager::instance();
    if (!archive)
        return false;
    QDateTime statusLimit;
    QDateTime accessLimit;
    getLimits(CClock::instance()->now(), statusLimit, accessLimit);
    // Paging goes by the last ID seen, not by an offset: the pass deletes and updates rows as it
    // goes, and an offset would then skip packages. It also carries the pass beyond packages that
    // are left alone, which would otherwise fill the same page again and again.
    unsigned int after = 0;
    for (;;) {
        bool read = false;
        const QList<CDBPackage> page = CDBPackage::getPackagesForCleanupCheck(
            statusLimit, accessLimit, CDBGlobal::Limit(CleanupArchivePageSize), after, &read);
        if (!read)
            return false;
        if (page.isEmpty())
            return true;
        QMap<unsigned int, QList<CDBPackage>> removals;
        QList<QPair<CDBPackage, CVersionCache::Status>> updates;
        for (const CDBPackage &package : page) {
            // A stop while the page is being judged leaves that page unwritten, since the changes
            // are collected first. Pages before it are already committed.
            if (!isRunnable(false, true))
                return false;
            after = package.getID();
            const CVersionCache::Status next
                = updateStatus(package.getSpaceID(), package.getResourceID(), package.getStatus());
            switch (next) {
            // These four go whatever their access time: nothing refers to the package, the file on
            // disk already is this version, the version is old or its file trashed, or the file is
            // virtual or has an invalid path name.
            case CVersionCache::S_UNUSED:
            case CVersionCache::S_CURRENT_AND_IN_FS:
            case CVersionCache::S_OLD_OR_TRASHED:
            case CVersionCache::S_META:
                removals[package.getSpaceID()].append(package);
                break;
            case CVersionCache::S_UPLOADED:
            case CVersionCache::S_DOWNLOADED:
                // These packages are still of use, so they go by age. With a timeout of 7200 s,
                // one last accessed three hours ago is removed, and one accessed an hour ago stays
                // and gets a new status time.
                if (package.getAccessTime() < accessLimit)
                    removals[package.getSpaceID()].append(package);
                else
                    updates.append(qMakePair(package, next));
                break;
            case CVersionCache::S_OFFLINE_AVAILABLE:
                updates.append(qMakePair(package, next));
                break;
            // updateStatus() also answers S_NEW when a database read failed, so this branch must
            // neither delete nor write anything.
            case CVersionCache::S_NEW:
            case CVersionCache::S_ON_SERVER:
                break;
            }
        }
        if (!isRunnable(false, true))
            return false;
        if (!removals.isEmpty() || !updates.isEmpty()) {
            const double now = double(CClock::instance()->currentMSecsSinceEpoch());
            // The size changes are gathered here and handed to the archive manager after the
            // commit. A page that fails therefore leaves the manager's totals as they were.
            qint64 cleanable = 0;
            qint64 nonCleanable = 0;
            CDBTransactionGuard transaction;
            if (!transaction.begin())
                return false;
            for (auto it = removals.constBegin(); it != removals.constEnd(); ++it) {
                if (!archive->deleteBlobs(it.key(), it.value(), false))
                    return false;
            }
            for (QPair<CDBPackage, CVersionCache::Status> &update : updates) {
                CDBPackage &package = update.first;
                // Taken before setStatus() overwrites it: the size calculation below needs the old
                // status as well as the new one.
                const CVersionCache::Status previous = package.getStatus();
                package.setStatusUpdateTimeDouble(now);
                if (update.second != previous)
                    package.setStatus(update.second);
                if (!package.commitDB(CDBPackage::CommitMode(0)))
                    return false;
                if (update.second != previous)
                    CArchiveManager::calcTotalPackageSizeChange(
                        previous, update.second, package.getSize(), cleanable, nonCleanable);
            }
            if (!transaction.commit())
                return false;
            archive->incCurrentTotalPackageSizes(cleanable, nonCleanable);
        }
        if (!isRunnable(false, true))
            return true;
    }
}

// Judges a package by everything that refers to its resource ID. File versions come first, and a
// snapshot is looked up when there are none. With neither, the package is unused. The caller
// deletes on several of the answers, so changing a return value here can change what is removed
// from disk.
CVersionCache::Status CCleanupArchiveTask::updateStatus(
    unsigned int spaceID, const QByteArray &resourceID, CVersionCache::Status current)
{
    if (current == CVersionCache::S_NEW || current == CVersionCache::S_ON_SERVER) {
        kmPrintAssert("(currStatus != CVersionCache::S_NEW) && (currStatus != CVersionCache::S_ON_SERVER)",
            __FILE__, __LINE__, nullptr);
        return current;
    }
    struct Row
    {
        unsigned int versionID;
        unsigned int currentVersionID;
        unsigned int currentVersionIDInFS;
        QFlags<CDBFileFlag::Flag> fileFlags;
        QFlags<CDBVersionFlag::Flag> versionFlags;
    };
    QList<Row> rows;
    CDBQuery query = CDBAPI().getFileAndVersionByResourceID(resourceID);
    // A package is never judged on a failed read: S_NEW leaves it alone.
    if (!query.isActive())
        return CVersionCache::S_NEW;
    while (query.next()) {
        rows.append({query.value(QStringLiteral("ID")).toUInt(),
            query.value(QStringLiteral("CurrentVersionID")).toUInt(),
            query.value(QStringLiteral("CurrentVersionIDInFS")).toUInt(),
            QFlags<CDBFileFlag::Flag>(query.value(QStringLiteral("fFlags")).toInt()),
            QFlags<CDBVersionFlag::Flag>(query.value(QStringLiteral("Flags")).toInt())});
    }
    CDBSnapshot snapshot;
    if (rows.isEmpty()) {
        bool ok = false;
        snapshot = CDBSnapshot::getEntryByResourceID(resourceID, &ok);
        if (!ok)
            return CVersionCache::S_NEW;
        if (snapshot.getID() == 0)
            return CVersionCache::S_UNUSED;
    }
    QFlags<CSpace::SpaceFlag> spaceFlags;
    CSpace::Mode mode = CSpace::M_Normal;
    CSpace::Phase phase = CSpace::P_ACTIVE;
    if (!cleanupArchiveSpaceState(spaceID, spaceFlags, mode, phase)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return CVersionCache::S_UNUSED;
    }
    const bool active = phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
    if (rows.isEmpty()) {
        switch (snapshot.getPhase()) {
        case CSnapshot::New:
        case CSnapshot::Uploading:
            return active ? CVersionCache::S_NEW : CVersionCache::S_UNUSED;
        case CSnapshot::Uploaded:
        case CSnapshot::Uploaded_And_Synced:
            return active ? CVersionCache::S_UPLOADED : CVersionCache::S_UNUSED;
        case CSnapshot::Synced:
        case CSnapshot::LoadFailed:
            // While the Space is being built from a snapshot, or is in point-in-time recovery, the
            // snapshot's package must outlast the access timeout. cleanupPackages() does not
            // remove S_OFFLINE_AVAILABLE, whereas S_DOWNLOADED expires.
            if (phase == CSpace::P_JOINING_FROM_SNAPSHOT || phase == CSpace::P_RECOVERING_FROM_SNAPSHOT
                || mode == CSpace::M_PointInTimeRecovery)
                return CVersionCache::S_OFFLINE_AVAILABLE;
            return CVersionCache::S_DOWNLOADED;
        case CSnapshot::DownloadFailed:
        case CSnapshot::Deleting:
        case CSnapshot::Deleted:
            return CVersionCache::S_UNUSED;
        }
        return CVersionCache::S_UNUSED;
    }
    CVersionCache::Status result = CVersionCache::S_UNUSED;
    // Several versions may share one package, so the row with the strongest claim decides. Suppose
    // no row is required offline. Version 7 that is both current and on disk gives
    // S_CURRENT_AND_IN_FS. If another row has version 12, current 12 but 0 on disk, with no
    // special flag and in normal mode, the answer becomes S_UPLOADED and the package is kept until
    // it expires. On a web portal agent that second row adds no claim.
    for (const Row &row : rows) {
        if (COfflineArchiveManager::checkPackageRequired(spaceFlags, row.versionID, row.currentVersionID,
                row.currentVersionIDInFS, row.fileFlags, row.versionFlags))
            return CVersionCache::S_OFFLINE_AVAILABLE;
        if (row.versionID == row.currentVersionID && row.versionID == row.currentVersionIDInFS) {
            if (result == CVersionCache::S_UNUSED)
                result = CVersionCache::S_CURRENT_AND_IN_FS;
        } else if (row.versionID != row.currentVersionID) {
            result = cleanupArchiveAtLeast(result, CVersionCache::S_OLD_OR_TRASHED);
        } else if (row.fileFlags.testFlag(CDBFileFlag::Trashed)) {
            result = cleanupArchiveAtLeast(result, CVersionCache::S_OLD_OR_TRASHED);
        } else if (row.fileFlags.testFlag(CDBFileFlag::Virtual)
            || row.fileFlags.testFlag(CDBFileFlag::InvalidPathName)) {
            result = cleanupArchiveAtLeast(result, CVersionCache::S_META);
        } else if (mode == CSpace::M_PointInTimeRecovery) {
            result = CVersionCache::S_DOWNLOADED;
        } else if (!CKernel::sSettings()->isWebportalAgent()) {
            return CVersionCache::S_UPLOADED;
        }
    }
    return result;
}

// Accepts exactly 32 characters from A-Z and 0-9. Lower-case letters, a suffix or a 31-character
// name fail, and cleanupJunk() then treats a folder so named as junk.
bool CCleanupArchiveTask::isGlobalIDName(const QString &name)
{
    if (name.isEmpty()) {
        kmPrintAssert("!name.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    static const QRegularExpression globalID(QStringLiteral("^[A-Z0-9]{32}$"));
    return globalID.match(name).hasMatch();
}

// Decides for a file in a live Space's folder. A name shaped like a global ID is looked up in the
// archive, and a name that is neither such an ID nor one of the protected ones is junk. The age of
// a file is not considered here; removeJunkInDir() checks it.
bool CCleanupArchiveTask::isJunk(unsigned int spaceID, const QString &fileName)
{
    if (spaceID == 0) {
        kmPrintAssert("spaceID", __FILE__, __LINE__, nullptr);
        return true;
    }
    if (fileName.isEmpty()) {
        kmPrintAssert("!fileName.isEmpty()", __FILE__, __LINE__, nullptr);
        return true;
    }
    // The package log and the files of an encrypted file converted in place.
    if (fileName == cleanupArchivePackageLogName() || fileName.endsWith(QLatin1String(".~km.~crypt"))
        || fileName.endsWith(QLatin1String(".~km.~bckup")))
        return false;
    if (isGlobalIDName(fileName)) {
        CArchiveManager *archive = CArchiveManager::instance();
        // Looking is not using: the package's access time must not move.
        return !archive || !archive->packageExists(spaceID, fileName.toLatin1(), false);
    }
    return true;
}

bool CCleanupArchiveTask::cleanupJunk()
{
    CArchiveManager *archive = CArchiveManager::instance();
    if (!archive)
        return false;
    // Junk exists only when more lies on disk than the packages account for.
    if (archive->getTotalCacheSizes().junkSize <= 0)
        return true;
    if (!isRunnable(false, true))
        return false;
    CSpaceManager *manager = CKernel::sSpaceManager();
    const QHash<QByteArray, quint32> spaces = manager ? manager->getAllSpaceGlobalIDsAndIDs() : QHash<QByteArray, quint32>();
    bool result = true;
    const QList<QFileInfo> entries = cleanupArchiveEntries(archive->getVersionCacheFolder().absolutePathAndName());
    for (const QFileInfo &entry : entries) {
        if (!isRunnable(false, true))
            return false;
        const QString path = entry.absoluteFilePath();
        const QString name = entry.fileName();
        // Loose files at the top level belong to no Space, so they go without asking isJunk();
        // even the package log's name gives no protection here.
        if (!entry.isDir()) {
            if (!removeJunk(path))
                result = false;
            continue;
        }
        if (!isGlobalIDName(name)) {
            if (!CDir().rmdir(CPath(path), true, true))
                result = false;
            continue;
        }
        // Global IDs map to Space IDs, and 0 means that the manager does not list this one.
        // Without a manager the map is empty, and each such folder is decided by the database
        // query below.
        const quint32 heldSpaceID = spaces.value(name.toLatin1(), 0);
        if (heldSpaceID != 0) {
            // A live Space's folder: only what its version cache does not hold.
            if (!removeJunkInDir(heldSpaceID, path))
                result = false;
            continue;
        }
        bool ok = false;
        const bool exists = CDBAPI().nonDeletedSpaceGlobalIDExists(name.toLatin1(), &ok);
        // A failed query ends the pass. Going on would take the folder's Space for deleted and
        // empty its folder.
        if (!ok)
            return false;
        if (exists)
            continue;
        if (!removeJunkInDir(0, path))
            result = false;
    }
    return result;
}

// Clears a folder and its subfolders. With a Space ID, files the cache knows or that are still
// young stay; with 0, every file listed is to go. The folder itself is removed when nothing in it
// was kept.
bool CCleanupArchiveTask::removeJunkInDir(unsigned int spaceID, const QString &path)
{
    if (path.isEmpty()) {
        kmPrintAssert("!path.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // A download writes the package file before its row says so: a package
    // file the cache does not know stays until it is older than the timeout.
    const QDateTime youngLimit = CClock::instance()->now().addSecs(
        -CKernel::sSettings()->getSettingAsInt(CSetting::VERSION_CACHE_TIMEOUT));
    bool result = true;
    int kept = 0;
    const QList<QFileInfo> entries = cleanupArchiveEntries(path);
    for (const QFileInfo &entry : entries) {
        if (!isRunnable(false, true))
            return false;
        if (entry.isDir()) {
            if (!removeJunkInDir(spaceID, entry.absoluteFilePath()))
                result = false;
            // A subfolder counts as kept even if the call above has just removed it. The parent
            // therefore stays in this run and can go in a later one that finds it empty.
            ++kept;
            continue;
        }
        const QString name = entry.fileName();
        if (spaceID != 0 && !isJunk(spaceID, name)) {
            ++kept;
            continue;
        }
        // With a timeout of 7200 s, an unknown package file modified an hour ago stays, and one
        // modified three hours ago goes. Junk with other names gets no such grace period.
        if (spaceID != 0 && isGlobalIDName(name) && !(entry.lastModified().toUTC() < youngLimit)) {
            ++kept;
            continue;
        }
        if (!removeJunk(entry.absoluteFilePath()))
            result = false;
    }
    if (kept == 0 && !CDir().rmdir(CPath(path), false, false))
        result = false;
    return result;
}

bool CCleanupArchiveTask::removeJunk(const QString &path)
{
    const qint64 removed = removeFile(path);
    if (removed == -1)
        return false;
    if (CArchiveManager *archive = CArchiveManager::instance())
        archive->setJunkRemoved(removed);
    return true;
}

// Returns the bytes freed, or -1 on failure. A file that has already vanished counts as success
// with 0. The link test must come before exists(), which follows links: a link with a missing
// target would otherwise be reported as gone and stay on disk. The size is read before the removal
// because it cannot be read afterwards.
qint64 CCleanupArchiveTask::removeFile(const QString &path)
{
    if (path.isEmpty()) {
        kmPrintAssert("!path.isEmpty()", __FILE__, __LINE__, nullptr);
        return -1;
    }
    const QFileInfo info(path);
    // A link is removed as a link: its target is never touched or counted.
    if (info.isSymLink())
        return CFile::remove(CPath(path)) ? 0 : -1;
    if (!info.exists())
        return 0;
    const qint64 size = info.size();
    if (!CFile::remove(CPath(path)))
        return -1;
    KM_INFO << "removed:" << path << size;
    return size;
}

qint64 CCleanupArchiveTask::calculateTransferAmountToFree() const
{
    CArchiveManager *archive = CArchiveManager::instance();
    const bool ok = archive && archive->refreshCurrentTotalPackageSizes(false);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return -1;
    }
    CWorkingCacheManager *cache = CWorkingCacheManager::instance();
    if (!cache)
        return -1;
    const WorkingCacheManagerSizeInfo s = cache->getTotalCacheSizes();
    const qint64 half = s.transferCacheLimit / 2;
    if (s.freeWorkingCacheSize >= half)
        return 0;
    // Aims at half the transfer limit plus a tenth of the limit as headroom. With a limit of 1000
    // MB and 300 MB free, that is 500 - 300 + 100 = 300 MB. If the transfer packages hold 250 MB
    // in total, the target is capped at 250, since more could not be freed. With 500 MB or more
    // free, the method has already returned 0.
    const qint64 want = qMax<qint64>(0, (half - s.freeWorkingCacheSize) + s.transferCacheLimit / 10);
    return qMin(want, s.totalTransferInPackageSize + s.totalTransferOutBlobPackageSize);
}

bool CCleanupArchiveTask::cleanupTransferPackages(bool outgoing)
{
    // Returns false when the task has to stop, but true when the target is already met, which is
    // no failure.
    bool result = isRunnable(false, true);
    if (!result || m_FreedSoFar >= m_AmountToFree)
        return result;
    CSpaceManager *manager = CKernel::sSpaceManager();
    if (!manager)
        return false;
    CSpaceIterator spaces = manager->getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (m_FreedSoFar < m_AmountToFree && KM_NEXT_SPACE(spaces, space, CSpace::LK_None)) {
        if (!isRunnable(false, true))
            return false;
        // Asked once per Space and again before each row, because a transfer may become runnable
        // while the files are being deleted.
        const auto transferMayRun
            = [&space, outgoing]() { return outgoing ? space->isTransferOutRunnable() : space->isDownloaderRunnable(); };
        // Its files are in use.
        if (transferMayRun())
            continue;
        CDBQuery rows = CDBAPI().getAllTransferResources(
            {space->getSpaceID()}, {CTransferTypes::DB_TRANSFEROUT_BLOB}, false, outgoing);
        const QString column = outgoing ? QStringLiteral("GlobalID") : QStringLiteral("ResourceID");
        while (rows.next()) {
            if (!isRunnable(false, true))
                return false;
            if (transferMayRun() || m_FreedSoFar >= m_AmountToFree)
                break;
            if (!removeTransferPackage(space, rows.value(column).toByteArray(), outgoing))
                result = false;
        }
    }
    return result;
}

bool CCleanupArchiveTask::removeTransferPackage(QSharedPointer<CSpace> space, const QByteArray &resourceID, bool outgoing)
{
    if (!space) {
        kmPrintAssert("space", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (resourceID.isEmpty()) {
        kmPrintAssert("!resourceID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (outgoing ? space->isTransferOutRunnable() : space->isDownloaderRunnable())
        return false;
    // The ID comes from a queue row: it names a file only when it cannot
    // climb out of the Space's transfer folder.
    if (!CPathComponentCheck::isPathID(resourceID)) {
        KM_WARNING << "Refused a transfer file name. Space:" << space->getSpaceID() << "ID:" << resourceID;
        return false;
    }
    // Lives until the method returns and so covers the removal of the file. If the reservation is
    // not confirmed, the file is left alone and the call fails.
    CResourceReservation reservation(resourceID);
    if (!reservation.isConfirmed())
        return false;
    const QString name = QString::fromLatin1(resourceID);
    const CPath file = outgoing ? space->getTransferOutPath(name) : space->getTransferInPath(name);
    if (file.isEmpty())
        return false;
    const qint64 removed = removeFile(file.absolutePathAndName());
    if (removed == -1)
        return false;
    // A result of 0 means there was no file to free, so neither the run's counter nor the cache
    // manager's sizes may change. The manager takes incoming bytes first and outgoing bytes
    // second.
    if (removed > 0) {
        m_FreedSoFar += removed;
        if (CWorkingCacheManager *cache = CWorkingCacheManager::instance())
            cache->decreaseTransferPackageSize(outgoing ? 0 : removed, outgoing ? removed : 0, 0);
    }
    return true;
}

bool CCleanupArchiveTask::cleanupPackageLog()
{
    if (!isRunnable(false, true))
        return false;
    CSpaceManager *manager = CKernel::sSpaceManager();
    if (!manager)
        return false;
    CSpaceIterator spaces = manager->getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(spaces, space, CSpace::LK_None)) {
        if (!isRunnable(false, true))
            return false;
        // The shared pointer keeps the cache alive during the call. A Space without one is passed
        // over, and what the call achieved does not affect the result of this pass.
        if (const QSharedPointer<CVersionCache> cache = space->getArchiveCache())
            cache->checkAndRemovePackageLog();
    }
    return true;
}
