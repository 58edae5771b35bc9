/*
 * Records in the database which files and versions have to stay local, and gets the rest of the
 * program to act on it. A switch or a pin changes flags on CDBFile or CDBVersion rows inside a
 * transaction; after the commit the changed records go to the GUI item cache and out as signals,
 * and the Spaces concerned can be asked to run their offline-available task. Downloads that have
 * lost their reason may be cancelled through the transfer manager. In memory the manager keeps who
 * holds which pin and a running byte total, both changed under m_Mutex, which is taken after the
 * database lock.
 */
#include "sync/OfflineArchiveManager.h"

#include <atomic>

#include <QAtomicPointer>
#include <QGlobalStatic>
#include <QRegularExpression>

#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/MainThread.h"
#include "kernel/Settings.h"
#include "transfer/TransferManager.h"

// Built on first use. The holder needs a type with a public constructor and destructor; those of
// COfflineArchiveManager are protected, hence the derived singleton type.
Q_GLOBAL_STATIC(COfflineArchiveManagerSingleton, kmOfflineArchiveManager)

namespace {
QAtomicPointer<COfflineArchiveManager> offlineArchiveManagerForTesting;
} // namespace

COfflineArchiveManager *COfflineArchiveManager::instance()
{
    // The acquire load pairs with the ordered exchange in setInstanceForTesting(), so a thread
    // that sees the replacement also sees it fully built.
    if (COfflineArchiveManager *replacement = offlineArchiveManagerForTesting.loadAcquire())
        return replacement;
    // Q_GLOBAL_STATIC yields null once the object has been destroyed, so code that may run during
    // shutdown has to check isDestroyed() or the pointer.
    return kmOfflineArchiveManager();
}

COfflineArchiveManager *COfflineArchiveManager::setInstanceForTesting(COfflineArchiveManager *manager)
{
    // Swaps in one atomic step and hands back the former pointer, so that a test can put it back
    // afterwards. Ownership stays with the caller: nothing here deletes either object.
    return offlineArchiveManagerForTesting.fetchAndStoreOrdered(manager);
}

COfflineArchiveManager::COfflineArchiveManager()
    : QObject(nullptr)
{
    kmMoveToMainThread(this);
    // Queued connections copy their arguments into an event, which needs both record types
    // registered by name before the connections below are made.
    qRegisterMetaType<CDBFile>("CDBFile");
    qRegisterMetaType<CDBVersion>("CDBVersion");
    // The hub's signals are wired straight to this object's signals. Being queued, an emit returns
    // before the hub's receivers run. SIGNAL() strings are matched at run time only, which is why
    // each result is asserted.
    if (CSwitchBoard *hub = CSwitchBoard::instance()) {
        bool connect_result = connect(this, SIGNAL(fileEntryChanged(CDBFile)), hub,
            SIGNAL(fileEntryChanged(CDBFile)), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
        connect_result = connect(this, SIGNAL(versionEntryChanged(CDBVersion)), hub,
            SIGNAL(versionEntryChanged(CDBVersion)), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
        connect_result = connect(this, SIGNAL(versionOfflineArchivedChanged(CDBVersion)), hub,
            SIGNAL(versionOfflineArchivedChanged(CDBVersion)), Qt::QueuedConnection);
        KM_ASSERT(connect_result);
    }
}

COfflineArchiveManager::~COfflineArchiveManager() = default;

bool COfflineArchiveManager::exists()
{
    // Asks about the process-wide object without building it, unlike instance(). A replacement set
    // for testing does not count here.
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
    // Matches a file exactly three folders below offlineCache: Space ID, first two characters of
    // the version ID, version ID. The folder names must be upper case, as getOfflineArchivePath()
    // makes them. A file lying directly in a Space folder does not match. Static, so the pattern
    // is built once.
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

// The process-wide database lock, taken before the manager's mutex.
class COfflineArchiveDatabaseLock
{
public:
    COfflineArchiveDatabaseLock() { CDBConnection::lockDatabase(); }
    ~COfflineArchiveDatabaseLock() { CDBConnection::unlockDatabase(); }
    Q_DISABLE_COPY(COfflineArchiveDatabaseLock)
};

} // namespace

bool COfflineArchiveManager::resetVersionsTemporaryPinned()
{
    // True only once the rows lost their pins: a pin left in the database
    // would keep its version in the offline cache for good.
    COfflineArchiveDatabaseLock databaseLock;
    // Locals are destroyed in reverse order, so the mutex is released before the database lock.
    // Keep the two declarations in this order: a thread taking them the other way round could
    // deadlock with this one.
    QMutexLocker locker(&m_Mutex);
    // The rows go first. If that fails, the holders are kept, and a later unpin by one holder
    // still respects the others.
    const bool cleared = CDBAPI().resetVersionsTemporaryPinned();
    if (cleared)
        m_TemporaryPinHolders.clear();
    else
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    return cleared;
}

// Works on two levels: m_TemporaryPinHolders remembers who wants a version, while the row carries
// a single TemporaryPinned flag. If holders A and B both pin version 7, the row is written once.
// When A lets go, B is left and the row stays as it is; when B lets go, the entry is removed and
// the flag cleared.
bool COfflineArchiveManager::setVersionsTemporaryPinned(const QList<unsigned int> &versionIDs,
    CDBVersionFlag::TemporaryPinHolder holder, bool pin, bool cancelDownloads)
{
    if (versionIDs.isEmpty()) {
        kmPrintAssert("!versionIDs.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Per Space met: the downloads nobody needs any more.
    QMap<unsigned int, QList<QByteArray>> spaces;
    // 1200 IDs make chunks of 500, 500 and 200, each with its own transaction. A failure in the
    // third returns false, but the first two are already committed and announced.
    for (int start = 0; start < versionIDs.size(); start += 500) {
        const QList<unsigned int> chunk = versionIDs.mid(start, 500);
        QList<CDBVersion> changed;
        {
            // This scope ends before the signals below, so the item cache and the receivers are
            // not called with the database lock or the mutex held.
            COfflineArchiveDatabaseLock databaseLock;
            QMutexLocker locker(&m_Mutex);
            CDBTransactionGuard transaction;
            if (!transaction.begin())
                return false;
            bool ok = false;
            QList<CDBVersion> versions = CDBVersion::getEntriesByIDList(chunk, &ok);
            if (!ok) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
            for (CDBVersion &version : versions) {
                const CDBVersionFlag::Flags before = version.getFlags();
                const unsigned int id = version.getID();
                if (pin) {
                    m_TemporaryPinHolders[id] |= holder;
                    version.setFlag(CDBVersionFlag::TemporaryPinned, true);
                } else if (!m_TemporaryPinHolders.contains(id)) {
                    // The holders live in memory only, so a row can still be pinned with no holder
                    // known, for instance after a restart. The unpin then simply clears the flag.
                    version.setFlag(CDBVersionFlag::TemporaryPinned, false);
                } else {
                    CDBVersionFlag::TemporaryPinHolders &holders = m_TemporaryPinHolders[id];
                    holders &= ~CDBVersionFlag::TemporaryPinHolders(holder);
                    if (holders == CDBVersionFlag::TemporaryPinHolders()) {
                        m_TemporaryPinHolders.remove(id);
                        version.setFlag(CDBVersionFlag::TemporaryPinned, false);
                    }
                }
                // Nothing to write when another holder already had the pin, or still has it.
                // Skipping here also spares the Space a needless task and the receivers a needless
                // signal.
                if (version.getFlags() == before)
                    continue;
                // Has to come before canCancelDownload() below, which reads the rows from the
                // database: with the old row still there, the version's own pin would keep its
                // download alive.
                if (!version.commitDB(CDBVersion::CommitAuto))
                    return false;
                // The lookup creates the Space's entry even if no download gets added to it, and
                // the loop at the end relies on that to schedule the task.
                QList<QByteArray> &cancel = spaces[version.getSpaceID()];
                // If two versions share a resource and both are unpinned here, the first check
                // still finds the second one pinned and answers no; the second check finds no pin
                // left and adds the resource. The contains() test keeps it from being listed
                // twice.
                if (!pin && cancelDownloads && canCancelDownload(version.getResourceID())
                    && !cancel.contains(version.getResourceID()))
                    cancel.append(version.getResourceID());
                changed.append(version);
            }
            if (!transaction.commit())
                return false;
        }
        signalVersionsChanged(changed);
    }
    CSpaceManager *spaceManager = CKernel::sSpaceManager();
    // Runs once after the last chunk, so a Space met in several chunks gets one cancel call and
    // one task request.
    for (auto it = spaces.cbegin(); it != spaces.cend(); ++it) {
        if (!it.value().isEmpty()) {
            if (CTransferManager *transfers = CTransferManager::instance())
                transfers->cancelDownloads(it.key(), it.value());
        }
        if (spaceManager)
            spaceManager->scheduleOfflineAvailableSpaceTaskAsap(it.key());
    }
    return true;
}

// Collects what has to follow per Space while the rows are changed, and acts on it afterwards. Any
// database failure returns false before a signal goes out. The records in `files` are changed in
// place, so after a failure the caller's copies may differ from the database.
bool COfflineArchiveManager::setFilesOfflineAvailable(
    CDBFileList &files, bool on, bool cancelDownloads, bool scheduleTask)
{
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    // Per Space met: the downloads that may go and the file locks to drop.
    QMap<unsigned int, QList<QByteArray>> resources;
    QMap<unsigned int, QSet<QByteArray>> fileGlobalIDs;
    QList<CDBVersion> changed;
    for (CDBFile &file : files) {
        // An entry already in the wanted state needs no write, and its Space is not noted on its
        // account.
        if (file.testFlag(CDBFileFlag::OfflineAvailable) == on)
            continue;
        file.setFlag(CDBFileFlag::OfflineAvailable, on);
        if (!file.commitDB(CDBFile::CommitAuto)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        const unsigned int spaceID = file.getSpaceID();
        // The bare lookup is intended: it creates the key, so that the last loop visits this
        // Space. A file being switched off gets its key from its versions further down instead.
        if (on || file.isDirectory())
            resources[spaceID];
        if (on)
            continue;
        // Folders carry no versions of their own, so the flag on the folder is enough. The entries
        // below it must be in `files` themselves to be switched.
        if (!file.isDirectory()) {
            bool ok = false;
            QList<CDBVersion> versions
                = CDBVersion::getEntries(file.getID(), CDBVersionFlag::OfflineAvailableVersions, &ok);
            if (!ok) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
            // Taken before the newest version is appended, because that one alone is no reason for
            // the bulk update below.
            const bool hadOfflineVersions = !versions.isEmpty();
            // The newest version was kept local by the file's flag, not by one of its own, so it
            // has to be added by hand for its download to be considered. An ID of 0 means the file
            // has no version.
            const CDBVersion newest = CDBVersion::getNewestVersion(file.getID(), &ok);
            if (!ok) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
            if (newest.getID() != 0)
                versions.append(newest);
            for (CDBVersion &version : versions) {
                // Changes just the record in memory, for the signal later on. The rows themselves
                // are written by setVersionOfflineAvailableByFileID() after the loop, in one go
                // for the file.
                version.setFlag(CDBVersionFlag::VersionOfflineAvailable, false);
                changed.append(version);
                QList<QByteArray> &cancel = resources[version.getSpaceID()];
                // The newest version may also be among the offline ones; contains() then keeps its
                // resource from being listed twice.
                if (cancelDownloads && !version.getResourceID().isEmpty()
                    && !cancel.contains(version.getResourceID()))
                    cancel.append(version.getResourceID());
            }
            if (hadOfflineVersions && !CDBAPI().setVersionOfflineAvailableByFileID(file.getID(), false)) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
            fileGlobalIDs[spaceID].insert(file.getGlobalID());
        }
    }
    if (!on && cancelDownloads) {
        for (auto it = resources.cbegin(); it != resources.cend(); ++it) {
            if (it.value().isEmpty())
                continue;
            if (CTransferManager *transfers = CTransferManager::instance())
                transfers->cancelDownloads(it.key(), it.value());
        }
    }
    if (!transaction.commit())
        return false;
    // Announced after the commit, so that a receiver reading the database finds the new state. The
    // file list goes out whole, with the entries that were skipped above.
    signalFilesChanged(files);
    signalVersionsChanged(changed);
    // Without a task there is nothing left to do when switching on, as file locks are dropped just
    // when switching off. When switching off, the loop below still releases locks even if
    // scheduleTask is false.
    if (on && !scheduleTask)
        return true;
    CSpaceManager *spaces = CKernel::sSpaceManager();
    for (auto it = resources.cbegin(); it != resources.cend(); ++it) {
        // Without a Space manager the pointer stays null and the Space is passed over. The flags
        // are committed by then, so the answer is still true.
        const QSharedPointer<CSpace> space
            = spaces ? KM_GET_SPACE(spaces, it.key(), CSpace::LK_None) : QSharedPointer<CSpace>();
        if (!space)
            continue;
        const QSet<QByteArray> locked = fileGlobalIDs.value(it.key());
        if (!on && space->isFsLockingEnabled() && !locked.isEmpty())
            space->releaseFsLocks(locked);
        if (scheduleTask)
            space->scheduleOfflineAvailableSpaceTaskAsap();
    }
    return true;
}

// Turns one ID into the list that setFilesOfflineAvailable() works on. For a folder, entries
// already in the wanted state are not filtered here but skipped there, so a folder with nothing to
// change still answers true.
bool COfflineArchiveManager::setOfflineFileAccess(unsigned int fileID, bool on, bool recursive, bool cancelDownloads)
{
    bool ok = false;
    const CDBFile file = CDBFile::getEntryByID(fileID, &ok);
    if (!ok || !file.isValid(true)) {
        kmPrintAssert("ok && file.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBFileList list;
    if (file.isDirectory()) {
        // The root is stored with an empty path and the name "/". Joining the two as for other
        // folders is avoided, and the root itself is left out of the list.
        const bool root = file.getPath().isEmpty() && file.getName() == QLatin1String("/");
        const QString folder = root ? QStringLiteral("/")
                                    : CPath(file.getPath()).append(CPath(file.getName())).dbPathAndName();
        const QList<CDBFile> entries = CDBFile::listEntriesAsc(
            file.getSpaceID(), folder, CDBFileFlag::VisibleEntriesNotTrashed, recursive, CDBFile::FC_None, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        if (!root)
            list.append(file);
        for (const CDBFile &entry : entries)
            list.append(entry);
    } else {
        if (file.testFlag(CDBFileFlag::OfflineAvailable) == on)
            return false;
        list.append(file);
    }
    return setFilesOfflineAvailable(list, on, cancelDownloads, true);
}

bool COfflineArchiveManager::setOfflineFileVersionAccess(CDBVersion &version, bool on, bool cancelDownload)
{
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CDBVersionFlag::Flags before = version.getFlags();
    version.setFlag(CDBVersionFlag::VersionOfflineAvailable, on);
    // Already in the wanted state counts as success here, whereas setOfflineFileAccess() answers
    // false for a single file in that case.
    if (version.getFlags() == before)
        return true;
    if (!version.commitDB(CDBVersion::CommitAuto))
        return false;
    signalVersionChanged(version);
    // Asked after the commit, since canCancelDownload() reads the stored flags and would otherwise
    // still find this version switched on.
    if (!on && cancelDownload && canCancelDownload(version.getResourceID())) {
        if (CTransferManager *transfers = CTransferManager::instance())
            transfers->cancelDownloads(version.getSpaceID(), {version.getResourceID()});
    }
    if (CSpaceManager *spaces = CKernel::sSpaceManager())
        spaces->scheduleOfflineAvailableSpaceTaskAsap(version.getSpaceID());
    return true;
}

bool COfflineArchiveManager::setOfflineFileVersionAccess(unsigned int versionID, bool on, bool cancelDownload)
{
    bool ok = false;
    CDBVersion version = CDBVersion::getEntryByID(versionID, &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    return setOfflineFileVersionAccess(version, on, cancelDownload);
}

// Goes through the rows that use the resource and answers false at the first one that still needs
// it, so one user is enough to keep a download running. An empty ID is refused with false, which
// leaves downloads alone.
bool COfflineArchiveManager::canCancelDownload(const QByteArray &resourceID)
{
    if (resourceID.isEmpty()) {
        kmPrintAssert("!resourceID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBQuery rows = CDBAPI().getFileAndVersionByResourceID(resourceID);
    while (rows.isActive() && rows.next()) {
        const CDBFileFlag::Flags fileFlags(rows.value(QStringLiteral("fFlags")).toInt());
        if (fileFlags.testFlag(CDBFileFlag::Trashed))
            continue;
        const CDBVersionFlag::Flags flags(rows.value(QStringLiteral("Flags")).toInt());
        if (flags.testFlag(CDBVersionFlag::VersionOfflineAvailable) || flags.testFlag(CDBVersionFlag::TemporaryPinned))
            return false;
        // A file's own flag covers just its current version. With CurrentVersionID 12, the row
        // with ID 12 keeps the resource, while the row with ID 9 does not unless it has a flag of
        // its own.
        if (fileFlags.testFlag(CDBFileFlag::OfflineAvailable)
            && rows.value(QStringLiteral("ID")).toUInt() == rows.value(QStringLiteral("CurrentVersionID")).toUInt())
            return false;
    }
    return true;
}

bool COfflineArchiveManager::checkPackageRequired(QFlags<CSpace::SpaceFlag> spaceFlags, unsigned int versionID,
    unsigned int currentVersionID, unsigned int currentVersionIDInFS, QFlags<CDBFileFlag::Flag> fileFlags,
    QFlags<CDBVersionFlag::Flag> versionFlags)
{
    // Comes first because trash and deletion outweigh every reason below, pins included.
    if (fileFlags.testFlag(CDBFileFlag::Trashed) || versionFlags.testFlag(CDBVersionFlag::Deleted))
        return false;
    // A version wanted for itself needs its package until the offline cache has the content. Once
    // OfflineArchived is set this rule no longer applies, but the next one can still ask for the
    // package.
    if ((versionFlags.testFlag(CDBVersionFlag::VersionOfflineAvailable)
            || versionFlags.testFlag(CDBVersionFlag::TemporaryPinned))
        && !versionFlags.testFlag(CDBVersionFlag::OfflineArchived))
        return true;
    if (spaceFlags.testFlag(CSpace::SF_OfflineAvailable) || fileFlags.testFlag(CDBFileFlag::OfflineAvailable)) {
        // Availability of the Space or file concerns the current version alone. With current
        // version 12, version 9 is not required; version 12 is required while the file system
        // holds 9, and no longer once it holds 12. Virtual files and invalid path names are left
        // out.
        if (versionID != currentVersionID)
            return false;
        return !fileFlags.testFlag(CDBFileFlag::Virtual) && !fileFlags.testFlag(CDBFileFlag::InvalidPathName)
            && versionID != currentVersionIDInFS;
    }
    return false;
}

// ---- Totals ---------------------------------------------------------------------

void COfflineArchiveManager::incTotalOfflineAvailableCacheSize(qint64 size)
{
    QMutexLocker locker(&m_Mutex);
    if (size < 0) {
        kmPrintAssert("(size >= 0)", __FILE__, __LINE__, nullptr);
        return;
    }
    // Load and store are two steps; the mutex keeps another writer from slipping in between and
    // losing its change. Readers need no lock and see either the old or the new total.
    m_TotalOfflineAvailableCacheSize.store(m_TotalOfflineAvailableCacheSize.load() + size);
}

void COfflineArchiveManager::decTotalOfflineAvailableCacheSize(qint64 size)
{
    QMutexLocker locker(&m_Mutex);
    if (size < 0) {
        kmPrintAssert("(size >= 0)", __FILE__, __LINE__, nullptr);
        return;
    }
    // Stops at zero: taking 150 from a total of 100 gives 0, not -50.
    m_TotalOfflineAvailableCacheSize.store(qMax<qint64>(0, m_TotalOfflineAvailableCacheSize.load() - size));
}

void COfflineArchiveManager::setTotalOfflineAvailableCacheSize(qint64 size)
{
    QMutexLocker locker(&m_Mutex);
    // Does not mark the total as known, so the next unforced refresh may still replace it with the
    // database's figure.
    m_TotalOfflineAvailableCacheSize.store(size);
}

qint64 COfflineArchiveManager::getTotalOfflineAvailableCacheSize() const
{
    return m_TotalOfflineAvailableCacheSize.load();
}

bool COfflineArchiveManager::refreshTotalOfflineAvailableCacheSize(bool force)
{
    {
        // The mutex is let go again before the database lock is taken below. Holding on to it
        // would reverse the lock order used elsewhere.
        QMutexLocker locker(&m_Mutex);
        if (m_TotalOfflineAvailableCacheSizeKnown && !force)
            return true;
    }
    // The known mark stays unset when this fails on a first call, so a later call tries again.
    if (!isSpaceManagerInitialized())
        return false;
    const QList<quint32> spaces = CKernel::sSpaceManager()->getActiveSpaces(false, false);
    COfflineArchiveDatabaseLock databaseLock;
    // Held from the query to the store, so that a size added or removed by another thread in
    // between is not overwritten by an older sum.
    QMutexLocker locker(&m_Mutex);
    unsigned long long total = 0;
    if (!CDBAPI().getOfflineArchivedVersionsTotal(QList<unsigned int>(spaces.cbegin(), spaces.cend()), total))
        return false;
    m_TotalOfflineAvailableCacheSize.store(qint64(total));
    m_TotalOfflineAvailableCacheSizeKnown = true;
    return true;
}

// ---- Signals ----------------------------------------------------------------------

void COfflineArchiveManager::signalVersionChanged(const CDBVersion &version)
{
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    // The cache is brought up to date before the signal, so receivers that look there find the new
    // record. Asking exists() first avoids creating the cache just for this.
    if (CGuiItemCache::exists())
        CGuiItemCache::instance()->maybeStoreVersion(version);
    emit versionEntryChanged(version);
}

void COfflineArchiveManager::signalVersionOfflineArchivedChanged(const CDBVersion &version)
{
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    if (CGuiItemCache::exists())
        CGuiItemCache::instance()->maybeStoreVersion(version);
    // Both signals go out: the first for listeners interested in any change to the version, the
    // second for those who care about the offline copy.
    emit versionEntryChanged(version);
    emit versionOfflineArchivedChanged(version);
}

void COfflineArchiveManager::signalFilesChanged(const CDBFileList &files)
{
    if (CGuiItemCache::exists())
        CGuiItemCache::instance()->maybeStoreFiles(files);
    for (const CDBFile &f : files) {
        // The first invalid record ends the loop, so the entries behind it are not announced,
        // although the whole list was already offered to the item cache.
        if (!f.isValid(true)) {
            kmPrintAssert("f.isValid()", __FILE__, __LINE__, nullptr);
            break;
        }
        emit fileEntryChanged(f);
    }
}

void COfflineArchiveManager::signalVersionsChanged(const QList<CDBVersion> &versions)
{
    if (CGuiItemCache::exists())
        CGuiItemCache::instance()->maybeStoreVersions(versions);
    for (const CDBVersion &v : versions) {
        // Stops at the first invalid version, as signalFilesChanged() does for files.
        if (!v.isValid(true)) {
            kmPrintAssert("v.isValid()", __FILE__, __LINE__, nullptr);
            break;
        }
        emit versionEntryChanged(v);
    }
}
