/*
 * Hands out a budget of disk space for the agent's working files: a task asks for bytes before it
 * writes, and is either granted them or put on a waiting list. A grant lives as long as its
 * CWorkingCacheReservation, whose destructor gives it back; moveReservationToTransfer() turns
 * reserved bytes into transfer totals, which decreaseTransferPackageSize() lowers again.
 * cleanUpFinished() empties the waiting list and schedules its tasks to ask anew. m_Mutex guards
 * the tables and totals; where the database lock is needed as well, it is taken first. With an
 * automatic size, the budget follows the free disk space from request to request.
 */
#include "sync/WorkingCacheManager.h"

#include <QAtomicPointer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGlobalStatic>
#include <QMutexLocker>

#include "core/AppDataManager.h"
#include "core/Task.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBLog.h"
#include "db/DBQuery.h"
#include "db/TransferTypes.h"
#include "fs/Dir.h"
#include "fs/FSVolumeInfo.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "kernel/StartUpController.h"
#include "misc/Clock.h"
#include "misc/PathComponentCheck.h"
#include "sync/ArchiveManager.h"

// Built on first use, so the constructor's measuring runs in whichever thread asks first. Once
// destroyed it yields null, which is why the reservation handles test instance() before they use
// it.
Q_GLOBAL_STATIC(CWorkingCacheManagerSingleton, kmWorkingCacheManager)

namespace {

// Goes before the global object in instance() and exists(). Atomic, because both read it without a
// lock.
QAtomicPointer<CWorkingCacheManager> workingCacheManagerForTesting;

// The smallest working set that is accepted: 500 MiB.
constexpr qint64 WorkingCacheMinimumSize = 524288000;
// A shortage is written to the activity log once it lasted this long.
constexpr qint64 WorkingCacheFullLogDelayMs = 120 * 1000;
// A waiting task tries again after this while nothing is free.
constexpr quint64 WorkingCacheRetryMs = 5000;
// How many of the latest requests the record keeps.
constexpr int WorkingCacheRequestRecordSize = 64;

// A caller error is reported and the operation goes on.
void workingCacheExpect(bool holds, const char *condition)
{
    // The file and line reported are those of this helper, whoever called it, so the condition
    // text is what tells the cases apart.
    if (!holds)
        kmPrintAssert(condition, __FILE__, __LINE__, nullptr);
}

// The amounts a producer moves into the transfer totals.
void workingCacheExpectIncreases(qint64 decreaseReservation, qint64 increaseTransferInPackageSize,
    qint64 increaseTransferOutBlobPackageSize, qint64 increaseTransferOutMessagePackageSize)
{
    // The handle and the manager both run these checks, so a negative amount that comes through a
    // handle is reported by each of them.
    workingCacheExpect(decreaseReservation >= 0, "decreaseReservation >= 0");
    workingCacheExpect(increaseTransferInPackageSize >= 0, "increaseTransferInPackageSize >= 0");
    workingCacheExpect(increaseTransferOutBlobPackageSize >= 0, "increaseTransferOutBlobPackageSize >= 0");
    workingCacheExpect(increaseTransferOutMessagePackageSize >= 0, "increaseTransferOutMessagePackageSize >= 0");
}

} // namespace

// ---- CWorkingCacheReservation ------------------------------------------------

CWorkingCacheReservation::CWorkingCacheReservation(CTask *task, qint64 size, ReservationType type)
{
    // A refusal is no error here: the object stays unconfirmed and the task is on the manager's
    // waiting list.
    reserve(task, size, type);
}

CWorkingCacheReservation::~CWorkingCacheReservation()
{
    // Only a grant is given back, and then the whole of it, including what reserveMore() added. A
    // refused request stays on the waiting list until cleanUpFinished(),
    // resetUnconfirmedCacheReservation() or a new request of the task takes it off.
    if (!m_Confirmed)
        return;
    if (CWorkingCacheManager *manager = CWorkingCacheManager::instance())
        manager->resetConfirmedCacheReservation(m_Task);
}

bool CWorkingCacheReservation::reserve(CTask *task, qint64 size, ReservationType type)
{
    if (m_Confirmed)
        kmPrintAssert("!m_Confirmed", __FILE__, __LINE__, nullptr);
    m_Task = task;
    m_Size = size;
    m_Type = type;
    CWorkingCacheManager *manager = CWorkingCacheManager::instance();
    // Without a manager, as late in the shutdown, the request counts as refused.
    m_Confirmed = manager && manager->reserveCache(task, size, type);
    return m_Confirmed;
}

bool CWorkingCacheReservation::reserveMore(qint64 size)
{
    // There must be a grant to add to. When the manager refuses the extension, the grant and
    // m_Size stay as they were, but the task now waits with the extra amount: 100 held and 50
    // refused leaves 100 granted and 50 on the waiting list.
    if (!m_Confirmed) {
        kmPrintAssert("m_Confirmed", __FILE__, __LINE__, nullptr);
        return false;
    }
    CWorkingCacheManager *manager = CWorkingCacheManager::instance();
    if (!manager || !manager->reserveMoreCache(m_Task, size, m_Type))
        return false;
    m_Size += size;
    return true;
}

void CWorkingCacheReservation::addFiles(const QList<CPath> &files)
{
    // Naming the files measures nothing yet. The manager reads their sizes at its next measuring,
    // to tell how much of the grant is on the disk already.
    workingCacheExpect(m_Confirmed, "m_Confirmed");
    if (!m_Confirmed || files.isEmpty())
        return;
    if (CWorkingCacheManager *manager = CWorkingCacheManager::instance())
        manager->addReservationFiles(m_Task, files);
}

void CWorkingCacheReservation::moveReservationToTransfer(qint64 decreaseReservation,
    qint64 increaseTransferInPackageSize, qint64 increaseTransferOutBlobPackageSize,
    qint64 increaseTransferOutMessagePackageSize)
{
    workingCacheExpect(m_Confirmed, "m_Confirmed");
    workingCacheExpect(decreaseReservation <= m_Size, "decreaseReservation <= m_Size");
    workingCacheExpectIncreases(decreaseReservation, increaseTransferInPackageSize,
        increaseTransferOutBlobPackageSize, increaseTransferOutMessagePackageSize);
    // Keeps the handle in step with the grant in the manager: of 100 reserved, moving 60 leaves 40
    // in both.
    m_Size -= decreaseReservation;
    if (CWorkingCacheManager *manager = CWorkingCacheManager::instance())
        manager->moveReservationToTransfer(m_Task, decreaseReservation, increaseTransferInPackageSize,
            increaseTransferOutBlobPackageSize, increaseTransferOutMessagePackageSize);
}

// ---- CResourceReservation ----------------------------------------------------

QSet<QByteArray> CResourceReservation::s_Reservations;
// Guards s_Reservations, the one set that all handles of the process share.
QMutex CResourceReservation::s_Mutex;

CResourceReservation::CResourceReservation(const QByteArray &resourceID)
    : m_ResourceID(resourceID)
{
    // Does not wait for the resource: if the ID is taken, the handle stays unconfirmed, and the
    // caller has to look at isConfirmed() before it touches the resource. Test and insert happen
    // under one lock, so of two handles made at once for the same ID only one is confirmed.
    QMutexLocker locker(&s_Mutex);
    if (s_Reservations.contains(m_ResourceID))
        return;
    s_Reservations.insert(m_ResourceID);
    m_Confirmed = true;
}

CResourceReservation::~CResourceReservation()
{
    // An unconfirmed handle must leave the set alone, since the ID in it belongs to another
    // handle. That also covers a handle after release(), when somebody else may have taken the ID.
    QMutexLocker locker(&s_Mutex);
    if (m_Confirmed)
        s_Reservations.remove(m_ResourceID);
}

void CResourceReservation::release()
{
    // Gives the ID up before the handle itself ends; a second call is reported and changes
    // nothing.
    QMutexLocker locker(&s_Mutex);
    if (!m_Confirmed) {
        kmPrintAssert("m_Confirmed", __FILE__, __LINE__, nullptr);
        return;
    }
    s_Reservations.remove(m_ResourceID);
    m_Confirmed = false;
}

// ---- CWorkingCacheManager ----------------------------------------------------

CWorkingCacheManager *CWorkingCacheManager::instance()
{
    if (CWorkingCacheManager *replacement = workingCacheManagerForTesting.loadAcquire())
        return replacement;
    return kmWorkingCacheManager();
}

bool CWorkingCacheManager::exists()
{
    // Asks without creating anything: on first use, instance() would build the manager and with it
    // read the database and the disk.
    return workingCacheManagerForTesting.loadAcquire()
        || (kmWorkingCacheManager.exists() && !kmWorkingCacheManager.isDestroyed());
}

bool CWorkingCacheManager::isDestroyed()
{
    // Looks at the global object alone; a replacement set for testing makes no difference here.
    return kmWorkingCacheManager.isDestroyed();
}

CWorkingCacheManager *CWorkingCacheManager::setInstanceForTesting(CWorkingCacheManager *manager)
{
    // Hands back the former replacement so that a test can restore it; null brings the global
    // object back into use. Nothing is deleted here.
    return workingCacheManagerForTesting.fetchAndStoreOrdered(manager);
}

CWorkingCacheManager::CWorkingCacheManager()
    : QObject(nullptr)
{
    // The measuring at the end of the constructor reads the upload rows, so the database has to be
    // up by now.
    const IStartUpController *controller = startUp();
    if (!controller || !controller->dataBaseStarted())
        kmPrintAssert("startUp()->dataBaseStarted()", __FILE__, __LINE__, nullptr);
    // What a former run could not delete goes first, or it would be measured.
    if (CArchiveManager *archive = CArchiveManager::instance())
        CDir().rmdir(archive->getLocalToDeleteFolder(false), true, false);
    // Measures the folders once to get the starting totals. From then on the calls that move and
    // decrease package sizes keep them current, and a changed setting passes false.
    updateConfiguredCacheSizes(true);
}

CWorkingCacheManager::~CWorkingCacheManager() = default;

bool CWorkingCacheManager::reserveCache(CTask *task, qint64 size, CWorkingCacheReservation::ReservationType type)
{
    // A first request: if the task still holds a grant, that is reported and the old grant is
    // replaced, not added to.
    return reserveCacheImpl(task, size, type, false);
}

bool CWorkingCacheManager::reserveMoreCache(
    CTask *task, qint64 size, CWorkingCacheReservation::ReservationType type)
{
    // The size is the extra amount alone, and it is added to the grant the task holds.
    return reserveCacheImpl(task, size, type, true);
}

// Works in three stages: the disk is measured without m_Mutex, the request is decided and recorded
// under it, and a clean-up is started after it is released. A refusal is recorded too, so that
// cleanUpFinished() can find the task.
bool CWorkingCacheManager::reserveCacheImpl(
    CTask *task, qint64 size, CWorkingCacheReservation::ReservationType type, bool more)
{
    // What the grants' files hold is read before the free space: a byte
    // written in between is then counted twice rather than not at all.
    measureWrittenReservations();
    // The free space is read outside the mutex: a data folder on a network
    // volume may keep the call waiting.
    qint64 freeNow = -1;
    {
        // A copy of the volume is refreshed, so the shared one is touched only under the mutex. If
        // no reading comes about, freeNow keeps its -1 and followFreeSpaceNoLock() leaves the
        // budget alone.
        CFSVolumeInfo volume;
        {
            QMutexLocker locker(&m_Mutex);
            if (m_AutomaticSize)
                volume = m_AutomaticVolume;
        }
        if (volume.isValid() && volume.refreshSizes())
            freeNow = volume.freeSize();
    }
    bool trigger = false;
    bool granted = false;
    {
        QMutexLocker locker(&m_Mutex);
        const bool held = confirmedCacheReservations.contains(task);
        if (more && !held) {
            kmPrintAssert("confirmedCacheReservations.contains(task)", __FILE__, __LINE__, nullptr);
        } else if (!more && held) {
            kmPrintAssert("!confirmedCacheReservations.contains(task)", __FILE__, __LINE__, nullptr);
            // The old grant goes together with its files and their measured bytes. Left behind,
            // they would make the new grant look partly written before its task has started.
            confirmedCacheReservations.remove(task);
            m_GrantFiles.remove(task);
            m_GrantWritten.remove(task);
        }
        // A task has at most one waiting entry. A new request replaces the former one, and if it
        // is refused again the task goes to the end of the order.
        if (unconfirmedCacheReservations.remove(task))
            m_UnconfirmedOrder.removeAll(task);
        // A null task is accepted and keyed like any other; only the calls on it are left out.
        if (task)
            task->setHasUnconfirmedCacheReservation(false);
        // A budget worked out when the configuration was read would grant
        // what the disk no longer holds, or refuse what it holds again.
        followFreeSpaceNoLock(freeNow);
        // The request is in neither table at this point, so check() sees what is free without it.
        granted = check(size, type, trigger);
        if (granted) {
            // A missing entry starts at 0, so this serves first requests and extensions alike: 100
            // held and 50 more make 150.
            confirmedCacheReservations[task] += size;
        } else {
            // The size goes into the unconfirmed total, and the type later decides how
            // cleanUpFinished() schedules the task.
            unconfirmedCacheReservations.insert(task, qMakePair(size, type));
            m_UnconfirmedOrder.append(task);
            if (task)
                task->setHasUnconfirmedCacheReservation(true);
        }
        m_Requests.append({task, size, int(type), granted});
        // Only the latest requests are of interest.
        while (m_Requests.size() > WorkingCacheRequestRecordSize)
            m_Requests.removeFirst();
    }
    // Outside the mutex: the clean-up's scheduling takes task and queue locks.
    if (trigger) {
        if (CArchiveManager *archive = CArchiveManager::instance())
            archive->cleanupArchive(true, false, false);
    }
    return granted;
}

// Decides in two stages. A request that fits the free budget is granted at once; one that does not
// may still pass on the real free disk space, unless a branch has refused it outright.
// triggerCleanup only reports that a clean-up is wanted: the caller starts it, because m_Mutex is
// held here.
bool CWorkingCacheManager::check(
    qint64 size, CWorkingCacheReservation::ReservationType type, bool &triggerCleanup) const
{
    const WorkingCacheManagerSizeInfo s = getTotalCacheSizesNoLock();
    triggerCleanup = false;
    // Low priority needs more than half of the transfer share free. With a size of 1000 and 25
    // percent for versions the transfer share is 750: at 375 free the request is refused and a
    // clean-up wanted; at 400 free a request of 300 is granted, and one of 500 goes on to the disk
    // test.
    if (type == CWorkingCacheReservation::RT_LowPriority) {
        if (s.freeWorkingCacheSize > s.transferCacheLimit / 2) {
            if (s.freeWorkingCacheSize >= size)
                return true;
        } else {
            triggerCleanup = true;
            return false;
        }
    } else if (type == CWorkingCacheReservation::RT_Transfer && s.freeWorkingCacheSize > 0) {
        if (s.freeWorkingCacheSize >= size)
            return true;
    } else if (type == CWorkingCacheReservation::RT_Transfer) {
        // With no budget left, a refusal makes sense only if waiting can help: a grant that will
        // end or a package that can be cleaned. With neither, the task could wait for ever, so the
        // request goes on instead.
        if (!confirmedCacheReservations.isEmpty() || s.totalCleanablePackageSize != 0) {
            triggerCleanup = true;
            return false;
        }
        KM_WARNING << "working cache size bigger than configured and no active tasks with a reservation -> "
                      "allowing current request and triggering cleanup";
        // Stays set on the way through the disk test, so a clean-up follows even when the request
        // is granted.
        triggerCleanup = true;
        if (size <= s.freeWorkingCacheSize)
            return true;
    } else {
        triggerCleanup = true;
        return false;
    }
    // The request does not fit the budget: it may still go when the disk
    // has the room, with a tenth to spare.
    CAppDataManager *appData = CAppDataManager::instance();
    // This asks the disk and not the budget, so it applies to configured and automatic sizes
    // alike. A volume that cannot be read means refusal.
    CFSVolumeInfo volume = appData ? appData->getVolumeInfo() : CFSVolumeInfo();
    if (!volume.refresh())
        return false;
    // What the grants' tasks have not written yet takes from the disk as
    // soon as they write: the free space does not show it.
    const qint64 freeAfterGrants = volume.freeSize() - unwrittenCacheReservationSizeNoLock();
    if (freeAfterGrants >= diskBytesNeeded(size))
        return true;
    KM_WARNING << "not enough free disk space:" << qint64(double(size) * 1.1) << freeAfterGrants;
    triggerCleanup = true;
    return false;
}

// A size of 1000 needs 1101 bytes. The added 1 makes up for the fraction that the conversion cuts
// off, and means that even a size of 0 needs a byte free.
qint64 CWorkingCacheManager::diskBytesNeeded(qint64 size)
{
    // More than a tenth above the request.
    return qint64(double(size) * 1.1) + 1;
}

void CWorkingCacheManager::resetConfirmedCacheReservation(CTask *task)
{
    // Nobody is woken here: the waiting tasks learn of the room only when cleanUpFinished()
    // schedules them.
    QMutexLocker locker(&m_Mutex);
    if (!confirmedCacheReservations.remove(task))
        kmPrintAssert("confirmedCacheReservations.contains(task)", __FILE__, __LINE__, nullptr);
    // The tables are keyed by the bare pointer, so entries left behind could be taken for those of
    // a later task at the same address.
    m_GrantFiles.remove(task);
    m_GrantWritten.remove(task);
}

void CWorkingCacheManager::addReservationFiles(CTask *task, const QList<CPath> &files)
{
    QMutexLocker locker(&m_Mutex);
    const bool held = confirmedCacheReservations.contains(task);
    workingCacheExpect(held, "confirmedCacheReservations.contains(task)");
    if (!held)
        return;
    QList<CPath> &named = m_GrantFiles[task];
    // Each file is kept once. Listed twice, its bytes would count twice as written, and the part
    // still to come would look too small.
    for (const CPath &file : files) {
        if (!named.contains(file))
            named.append(file);
    }
}

// Brings m_GrantWritten up to date. The file lists are copied under m_Mutex, the sizes read
// without it, and the results stored under it again, so a slow disk does not hold up other tasks.
// It takes the mutex itself, so callers run it before they lock.
void CWorkingCacheManager::measureWrittenReservations()
{
    QHash<CTask *, QList<CPath>> files;
    {
        QMutexLocker locker(&m_Mutex);
        files = m_GrantFiles;
    }
    if (files.isEmpty())
        return;
    QHash<CTask *, qint64> written;
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        qint64 bytes = 0;
        for (const CPath &file : it.value())
            bytes += transferPackageSize(file);
        written.insert(it.key(), bytes);
    }
    QMutexLocker locker(&m_Mutex);
    for (auto it = written.constBegin(); it != written.constEnd(); ++it) {
        // A grant given back meanwhile, or named other files since, keeps
        // what it had: the reading is not its own.
        const auto named = m_GrantFiles.constFind(it.key());
        if (named != m_GrantFiles.constEnd() && named.value() == files.value(it.key()))
            m_GrantWritten.insert(it.key(), it.value());
    }
}

// Withdraws a waiting request. Unlike a missing grant, a missing entry is not reported:
// cleanUpFinished() may have taken it off already.
void CWorkingCacheManager::resetUnconfirmedCacheReservation(CTask *task)
{
    QMutexLocker locker(&m_Mutex);
    if (unconfirmedCacheReservations.remove(task))
        m_UnconfirmedOrder.removeAll(task);
    if (task)
        task->setHasUnconfirmedCacheReservation(false);
}

// Turns reserved bytes into transfer bytes under one lock, so that no other request sees them
// missing or counted twice in between. The amounts need not be equal: taking 100 off the grant for
// a package of 80 gives 20 back to the budget.
void CWorkingCacheManager::moveReservationToTransfer(CTask *task, qint64 decreaseReservation,
    qint64 increaseTransferInPackageSize, qint64 increaseTransferOutBlobPackageSize,
    qint64 increaseTransferOutMessagePackageSize)
{
    QMutexLocker locker(&m_Mutex);
    const bool held = confirmedCacheReservations.contains(task);
    workingCacheExpect(held, "confirmedCacheReservations.contains(task)");
    workingCacheExpectIncreases(decreaseReservation, increaseTransferInPackageSize,
        increaseTransferOutBlobPackageSize, increaseTransferOutMessagePackageSize);
    if (held) {
        qint64 &granted = confirmedCacheReservations[task];
        workingCacheExpect(decreaseReservation <= granted, "decreaseReservation <= confirmedCacheReservations[task]");
        // A grant that reaches 0 keeps its entry, because the handle's destructor expects to find
        // and remove it.
        granted -= decreaseReservation;
        // The package written moved into a transfer total: its bytes are
        // no longer part of what is left of the grant.
        m_GrantFiles.remove(task);
        m_GrantWritten.remove(task);
    }
    // Outside the test above: the totals rise even when no grant was found for the task.
    m_TotalTransferInPackageSize += increaseTransferInPackageSize;
    m_TotalTransferOutBlobPackageSize += increaseTransferOutBlobPackageSize;
    m_TotalTransferOutMessagePackageSize += increaseTransferOutMessagePackageSize;
}

// Takes packages out of the transfer totals again. The amounts have to match what
// moveReservationToTransfer() or the measuring added, or the budget stays wrong until the folders
// are measured again.
void CWorkingCacheManager::decreaseTransferPackageSize(qint64 decreaseTransferInPackageSize,
    qint64 decreaseTransferOutBlobPackageSize, qint64 decreaseTransferOutMessagePackageSize)
{
    QMutexLocker locker(&m_Mutex);
    workingCacheExpect(decreaseTransferInPackageSize >= 0, "decreaseTransferInPackageSize >= 0");
    workingCacheExpect(decreaseTransferOutBlobPackageSize >= 0, "decreaseTransferOutBlobPackageSize >= 0");
    workingCacheExpect(decreaseTransferOutMessagePackageSize >= 0, "decreaseTransferOutMessagePackageSize >= 0");
    workingCacheExpect(decreaseTransferInPackageSize <= m_TotalTransferInPackageSize,
        "decreaseTransferInPackageSize <= m_TotalTransferInPackageSize");
    workingCacheExpect(decreaseTransferOutBlobPackageSize <= m_TotalTransferOutBlobPackageSize,
        "decreaseTransferOutBlobPackageSize <= m_TotalTransferOutBlobPackageSize");
    workingCacheExpect(decreaseTransferOutMessagePackageSize <= m_TotalTransferOutMessagePackageSize,
        "decreaseTransferOutMessagePackageSize <= m_TotalTransferOutMessagePackageSize");
    m_TotalTransferInPackageSize -= decreaseTransferInPackageSize;
    m_TotalTransferOutBlobPackageSize -= decreaseTransferOutBlobPackageSize;
    m_TotalTransferOutMessagePackageSize -= decreaseTransferOutMessagePackageSize;
}

qint64 CWorkingCacheManager::transferPackageSize(const CPath &file)
{
    // A file that does not exist yet counts 0, so a grant whose task has named its files but not
    // begun to write is wholly unwritten.
    const QFileInfo info(file.absolutePathAndName());
    return info.isFile() ? info.size() : 0;
}

qint64 CWorkingCacheManager::totalConfirmedCacheReservationSize() const
{
    QMutexLocker locker(&m_Mutex);
    return totalConfirmedCacheReservationSizeNoLock();
}

qint64 CWorkingCacheManager::totalUnconfirmedCacheReservationSize() const
{
    QMutexLocker locker(&m_Mutex);
    return totalUnconfirmedCacheReservationSizeNoLock();
}

qint64 CWorkingCacheManager::totalUnwrittenCacheReservationSize()
{
    // Comes before the lock, because it reads the disk and takes m_Mutex itself.
    measureWrittenReservations();
    QMutexLocker locker(&m_Mutex);
    return unwrittenCacheReservationSizeNoLock();
}

qint64 CWorkingCacheManager::unwrittenCacheReservationSizeNoLock() const
{
    qint64 total = 0;
    // Cut off at 0 for each grant by itself: a task that wrote 120 of its 100 must not lower what
    // the others still have to write. A grant without a measured size counts in full.
    for (auto it = confirmedCacheReservations.constBegin(); it != confirmedCacheReservations.constEnd(); ++it)
        total += qMax<qint64>(0, it.value() - m_GrantWritten.value(it.key()));
    return total;
}

qint64 CWorkingCacheManager::totalConfirmedCacheReservationSizeNoLock() const
{
    qint64 total = 0;
    for (auto it = confirmedCacheReservations.constBegin(); it != confirmedCacheReservations.constEnd(); ++it)
        total += it.value();
    return total;
}

qint64 CWorkingCacheManager::totalUnconfirmedCacheReservationSizeNoLock() const
{
    qint64 total = 0;
    for (auto it = unconfirmedCacheReservations.constBegin(); it != unconfirmedCacheReservations.constEnd(); ++it)
        total += it.value().first;
    return total;
}

WorkingCacheManagerSizeInfo CWorkingCacheManager::getTotalCacheSizes() const
{
    QMutexLocker locker(&m_Mutex);
    return getTotalCacheSizesNoLock();
}

WorkingCacheManagerSizeInfo CWorkingCacheManager::getTotalCacheSizesNoLock() const
{
    WorkingCacheManagerSizeInfo s;
    if (CArchiveManager *archive = CArchiveManager::instance()) {
        const ArchiveManagerSizeInfo a = archive->getTotalCacheSizes();
        s.totalCleanablePackageSize = a.totalCleanablePackageSize;
        s.totalNonCleanablePackageSize = a.totalNonCleanablePackageSize;
        s.junkSize = a.junkSize;
    }
    s.totalConfirmedCacheReservationSize = totalConfirmedCacheReservationSizeNoLock();
    s.totalUnconfirmedCacheReservationSize = totalUnconfirmedCacheReservationSizeNoLock();
    s.totalTransferInPackageSize = m_TotalTransferInPackageSize;
    s.totalTransferOutBlobPackageSize = m_TotalTransferOutBlobPackageSize;
    s.totalTransferOutMessagePackageSize = m_TotalTransferOutMessagePackageSize;
    const qint64 w = m_ConfiguredTotalCacheSize;
    // The version share is a percentage of the whole and the transfer share is the rest, so the
    // two add up exactly: 25 percent of 1000 gives 250 and 750.
    s.versionCacheLimit = qint64(double(m_ConfiguredVersionCachePercentage) / 100.0 * double(w));
    s.transferCacheLimit = w - s.versionCacheLimit;
    const qint64 archive = s.totalCleanablePackageSize + s.totalNonCleanablePackageSize + s.junkSize;
    // The version share is set aside even while the archive is smaller; a larger archive eats into
    // the transfer share. With a size of 1000, a share of 250 and 300 in grants and transfers, an
    // archive of 100 leaves 450 free and one of 400 leaves 300. The result may be negative.
    // Refused requests are not subtracted.
    s.freeWorkingCacheSize = w - s.totalTransferInPackageSize - s.totalConfirmedCacheReservationSize
        - s.totalTransferOutBlobPackageSize - s.totalTransferOutMessagePackageSize
        - qMax(s.versionCacheLimit, archive);
    return s;
}

// Sends the refused tasks back to ask again and notes a shortage that lasts. Nothing is granted
// here: each task has to make its request anew.
void CWorkingCacheManager::cleanUpFinished()
{
    // The shortage entry is written after m_Mutex is released: its insert
    // takes the database lock, which comes before m_Mutex in the lock order.
    bool logShortage = false;
    QDateTime shortageTime;
    qint64 shortageUnconfirmed = 0;
    {
        QMutexLocker locker(&m_Mutex);
        const WorkingCacheManagerSizeInfo s = getTotalCacheSizesNoLock();
        // All three conditions have to hold. As soon as one fails at a call, the start time goes
        // back to null and the 120 seconds count from the beginning.
        if (s.freeWorkingCacheSize <= 0 && m_ActiveUploads.load() == 0 && !unconfirmedCacheReservations.isEmpty()) {
            const QDateTime now = CClock::instance()->now();
            if (m_WorkingDirFullSince.isNull())
                m_WorkingDirFullSince = now;
            if (m_WorkingDirFullSince.msecsTo(now) > WorkingCacheFullLogDelayMs) {
                // Starting over means that a shortage that goes on is logged again only after
                // another 120 seconds, not at every call.
                m_WorkingDirFullSince = QDateTime();
                logShortage = true;
                shortageTime = now;
                shortageUnconfirmed = s.totalUnconfirmedCacheReservationSize;
            }
        } else {
            m_WorkingDirFullSince = QDateTime();
        }
        // In the order in which the requests were refused.
        const QList<CTask *> waiting = m_UnconfirmedOrder;
        for (CTask *task : waiting) {
            // Read before the entry is removed at the end of the turn.
            const CWorkingCacheReservation::ReservationType type = unconfirmedCacheReservations.value(task).second;
            if (task) {
                task->setHasUnconfirmedCacheReservation(false);
                // The same figure serves all tasks, though together they may want more than is
                // free; those refused again simply join a new waiting list. With nothing free they
                // come back after five seconds, since asking at once would only be refused again.
                if (s.freeWorkingCacheSize > 0)
                    task->scheduleAsap(type == CWorkingCacheReservation::RT_Transfer);
                else
                    task->schedule(WorkingCacheRetryMs);
            }
            unconfirmedCacheReservations.remove(task);
        }
        m_UnconfirmedOrder.clear();
    }
    if (!logShortage)
        return;
    CDBLog entry;
    entry.setType(CDBLogType::LT_WorkingDirFull);
    entry.setFlags(CDBLogFlags::LF_Local);
    entry.setSpaceID(0);
    entry.setUserID(0);
    entry.setDeviceID(0);
    entry.setAddressID(CUserManager::exists() ? CKernel::sUserManager()->getSelf().getAddressID() : 0);
    entry.setTimestamp(shortageTime);
    // This sum was taken before the waiting list was emptied; read now, it would miss the very
    // requests that ran short.
    entry.addMeta(CDBLogMetaType::LMT_TotalUnconfirmedCacheReservationSize, (unsigned long long)(shortageUnconfirmed));
    const bool ok = entry.insert();
    if (!ok)
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
}

namespace {

// The process-wide database lock, held for a scope when asked for.
class CWorkingCacheDatabaseLock
{
public:
    explicit CWorkingCacheDatabaseLock(bool take)
        : m_Taken(take)
    {
        if (m_Taken)
            CDBConnection::lockDatabase();
    }
    ~CWorkingCacheDatabaseLock()
    {
        if (m_Taken)
            CDBConnection::unlockDatabase();
    }
    // A copy would unlock the database a second time.
    Q_DISABLE_COPY(CWorkingCacheDatabaseLock)

private:
    const bool m_Taken;
};

} // namespace

qint64 CWorkingCacheManager::archiveSizeForAutomaticSize() const
{
    CArchiveManager *archive = CArchiveManager::instance();
    return archive ? archive->getCurrentArchiveSize(true) : 0;
}

// With `measure` the transfer folders are summed anew and replace the running totals. Without it
// the totals stay, and only the two settings are read again.
void CWorkingCacheManager::updateConfiguredCacheSizes(bool measure)
{
    // Before any lock: W automatic takes the grants' written parts from it.
    measureWrittenReservations();
    // Measuring reads the archive totals and the upload rows under the
    // database lock. The archiver reserves cache while it holds that lock,
    // so the database lock comes first here too, never under m_Mutex.
    CWorkingCacheDatabaseLock databaseLock(measure);
    // Declared after the database lock, so it is also released before it.
    QMutexLocker locker(&m_Mutex);
    CSettings *settings = CKernel::sSettings();
    if (measure) {
        CArchiveManager *archive = CArchiveManager::instance();
        const bool ok = archive && archive->refreshCurrentTotalPackageSizes(true);
        if (!ok)
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        m_TotalTransferInPackageSize = settings ? sumSizesInPath(settings->getLocalTransferInFolder(), nullptr) : 0;
        // Set to 0 first, because cleanUpTransferOutFolder() adds the matched files to these two.
        m_TotalTransferOutBlobPackageSize = 0;
        m_TotalTransferOutMessagePackageSize = 0;
        QList<QPair<CPath, qint64>> files;
        // At first every file in the folder counts as unknown. The matching then takes off each
        // size as its file is assigned or deleted, so 0 is what remains when everything worked.
        m_TotalTransferOutUnknownPackageSize
            = settings ? sumSizesInPath(settings->getLocalTransferOutFolder(), &files) : 0;
        cleanUpTransferOutFolder(files);
    }
    // -1 stands for automatic, also when there are no settings; clampConfigurationNoLock()
    // replaces it with a real size before the mutex is released.
    m_ConfiguredTotalCacheSize = settings ? settings->getSettingAsInt(CSetting::WORKING_SET_SIZE) : -1;
    m_ConfiguredVersionCachePercentage = settings ? int(settings->getSettingAsInt(CSetting::VERSION_CACHE_PERCENTAGE)) : 25;
    clampConfigurationNoLock();
}

// Corrects the values in use only: a setting out of range is reported, but stays stored as it is.
void CWorkingCacheManager::clampConfigurationNoLock()
{
    if (m_ConfiguredTotalCacheSize != -1 && m_ConfiguredTotalCacheSize < WorkingCacheMinimumSize) {
        kmPrintAssert("m_ConfiguredTotalCacheSize >= 524288000", __FILE__, __LINE__, nullptr);
        m_ConfiguredTotalCacheSize = WorkingCacheMinimumSize;
    }
    if (m_ConfiguredVersionCachePercentage < 0 || m_ConfiguredVersionCachePercentage > 50) {
        kmPrintAssert("m_ConfiguredVersionCachePercentage >= 0 && m_ConfiguredVersionCachePercentage <= 50",
            __FILE__, __LINE__, nullptr);
        // 80 becomes 50 and -5 becomes 0.
        m_ConfiguredVersionCachePercentage = qBound(0, m_ConfiguredVersionCachePercentage, 50);
    }
    // Has to be noted before the -1 is overwritten below. Later requests know only from this flag
    // that the size must follow the free space.
    m_AutomaticSize = m_ConfiguredTotalCacheSize == -1;
    if (!m_AutomaticSize)
        return;
    // Automatic: what the agent holds now and most of the free disk space.
    CAppDataManager *appData = CAppDataManager::instance();
    CFSVolumeInfo volume = appData ? appData->getVolumeInfo() : CFSVolumeInfo();
    const bool ok = volume.refresh();
    if (!ok)
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    // Kept so that reserveCacheImpl() can refresh a copy of the same volume without holding
    // m_Mutex.
    m_AutomaticVolume = volume;
    m_ConfiguredTotalCacheSize = automaticSizeNoLock(volume.freeSize());
}

qint64 CWorkingCacheManager::automaticSizeNoLock(qint64 freeSize) const
{
    // Grants are counted as held, and the free space does not show what
    // their tasks have not written yet: that part is taken from the free
    // space, or every grant would come back as budget for the next request.
    // What they have written the free space shows already: taken again, a
    // large download would leave nothing to anyone else until it ends.
    const qint64 granted = totalConfirmedCacheReservationSizeNoLock();
    const qint64 freeAfterGrants = qMax<qint64>(0, freeSize - unwrittenCacheReservationSizeNoLock());
    // A fifth of the remaining free space stays out of the budget. With 1000 free and a grant of
    // 300 of which 100 are written, 200 are still to come and 800 remain; 0.8 of that is 640, and
    // with the grant the size is 940, plus transfers and archive.
    const double size = double(granted) + double(m_TotalTransferInPackageSize)
        + double(m_TotalTransferOutBlobPackageSize) + double(m_TotalTransferOutMessagePackageSize)
        + double(archiveSizeForAutomaticSize()) + 0.8 * double(freeAfterGrants);
    return qint64(size);
}

void CWorkingCacheManager::followFreeSpaceNoLock(qint64 freeSize)
{
    // A volume that could not be read keeps the last size.
    if (!m_AutomaticSize || freeSize < 0)
        return;
    // The 500 MiB minimum is not applied here, so on a nearly full disk an automatic size may fall
    // below it.
    m_ConfiguredTotalCacheSize = automaticSizeNoLock(freeSize);
}

// Adds up the files of a folder and of all folders below it; a missing folder counts 0. If a list
// is passed, it receives every counted file with its size, from all levels.
qint64 CWorkingCacheManager::sumSizesInPath(const CPath &folder, QList<QPair<CPath, qint64>> *files) const
{
    const CDir dir(folder);
    if (!dir.exists())
        return 0;
    qint64 total = 0;
    // Links are neither measured nor listed: nothing outside the folder is
    // counted, and the start-up matching never deletes through one.
    const QList<CFileInfo> entries
        = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const CFileInfo &entry : entries) {
        // Skipping links also keeps the recursion from running in circles through a link to a
        // folder further up.
        if (entry.isSymLink())
            continue;
        const CPath path(entry.absoluteFilePath());
        if (entry.isDir()) {
            total += sumSizesInPath(path, files);
            continue;
        }
        const qint64 size = entry.size();
        total += size;
        if (files)
            files->append(qMakePair(path, size));
    }
    return total;
}

// Matches the files in the outgoing folder with the upload rows in the database. A path ending in
// 12/abc is read as resource abc of Space 12. The size of a matched file moves from the unknown
// total to the blob or message total, and files without a row are deleted.
void CWorkingCacheManager::cleanUpTransferOutFolder(const QList<QPair<CPath, qint64>> &files)
{
    if (files.isEmpty())
        return;
    // Keyed by the file name (the resource's global ID); list order kept.
    QHash<QByteArray, QPair<CPath, qint64>> table;
    QList<QByteArray> order;
    QSet<unsigned int> spaceIDs;
    for (const QPair<CPath, qint64> &file : files) {
        const QStringList components = file.first.components(true);
        if (components.size() < 3) {
            // A path this short does not have the expected form, so the matching is given up for
            // the whole list. Nothing has been deleted at this point.
            kmPrintAssert("components.size() >= 3", __FILE__, __LINE__, nullptr);
            return;
        }
        const QByteArray key = components.last().toLatin1();
        // A name met twice is listed once, and the later path and size replace the earlier ones.
        if (!table.contains(key))
            order.append(key);
        table.insert(key, file);
        bool parsed = false;
        // A folder name that is not a number only keeps its Space out of the query. The file stays
        // in the table, and is deleted with the others if no row names it.
        const unsigned int spaceID = components.at(components.size() - 2).toUInt(&parsed, 10);
        if (parsed)
            spaceIDs.insert(spaceID);
        else
            KM_WARNING << "QPair(" << file.first.absolutePathAndName() << "," << file.second << ")";
    }
    // Without a Space ID there is nothing to ask the database, and without its answer no file may
    // be deleted.
    if (spaceIDs.isEmpty() || table.isEmpty()) {
        if (m_TotalTransferOutUnknownPackageSize != 0)
            kmPrintAssert("m_TotalTransferOutUnknownPackageSize == 0", __FILE__, __LINE__, nullptr);
        return;
    }
    CDBQuery rows = CDBAPI().getAllTransferResources(spaceIDs, QList<CTransferTypes::Type>(), false, true);
    // Ends early once every file has found its row.
    while (!table.isEmpty() && rows.next()) {
        const int type = rows.value(QStringLiteral("Type")).toInt();
        const QByteArray globalID = rows.value(QStringLiteral("GlobalID")).toByteArray();
        // Only an ID that can name a file names one of the listed files.
        if (!CPathComponentCheck::isPathID(globalID) || !table.contains(globalID))
            continue;
        const qint64 size = table.value(globalID).second;
        m_TotalTransferOutUnknownPackageSize -= size;
        switch (type) {
        case CTransferTypes::DB_TRANSFEROUT_BLOB:
        case CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB:
        case CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB:
            m_TotalTransferOutBlobPackageSize += size;
            break;
        case CTransferTypes::DB_TRANSFEROUT_MESSAGE:
        case CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE:
            m_TotalTransferOutMessagePackageSize += size;
            break;
        // These count in neither outgoing total, but their file still leaves the table below and
        // so stays on the disk.
        case CTransferTypes::DB_TRANSFEROUT_PUBLISHMETA:
        case CTransferTypes::DB_TRANSFERDEL_BLOB:
        case CTransferTypes::DB_TRANSFERDEL_SNAPSHOTBLOB:
        case CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB:
            break;
        default:
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            break;
        }
        // Whatever is left in the table after the loop gets deleted, so each match has to leave
        // it, whatever its type. It also keeps a second row with the same ID from counting the
        // size twice.
        table.remove(globalID);
        order.removeOne(globalID);
        if (table.isEmpty() && m_TotalTransferOutUnknownPackageSize != 0)
            kmPrintAssert("m_TotalTransferOutUnknownPackageSize == 0", __FILE__, __LINE__, nullptr);
    }
    if (table.isEmpty())
        return;
    // No queued upload wants these files any more.
    for (const QByteArray &key : order) {
        const QPair<CPath, qint64> file = table.value(key);
        // Holds the resource while its file is deleted, and gives it back at the end of each turn.
        // If somebody else holds it, the file may be in use, and the clean-up stops with the rest
        // left in place.
        CResourceReservation resourceReservation(key);
        if (!resourceReservation.isConfirmed()) {
            kmPrintAssert("resourceReservation.isConfirmed()", __FILE__, __LINE__, nullptr);
            return;
        }
        // A file that cannot be deleted still takes up space, so its size stays in the unknown
        // total and the check after the loop reports it.
        const bool ok = CFile::remove(file.first);
        if (ok)
            m_TotalTransferOutUnknownPackageSize -= file.second;
        else
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    }
    if (m_TotalTransferOutUnknownPackageSize != 0)
        kmPrintAssert("m_TotalTransferOutUnknownPackageSize == 0", __FILE__, __LINE__, nullptr);
}

void CWorkingCacheManager::setWorkingSetSize(qint64 size)
{
    CSettings *settings = CKernel::sSettings();
    // Read before the new value replaces it, for the comparison at the end.
    const qint64 old = settings->getSettingAsInt(CSetting::WORKING_SET_SIZE);
    settings->setSetting(CSetting::WORKING_SET_SIZE, size);
    updateConfiguredCacheSizes(false);
    // Taken after the update, so the version share is already the one of the new size.
    const WorkingCacheManagerSizeInfo s = getTotalCacheSizes();
    CArchiveManager *archive = CArchiveManager::instance();
    if (!archive)
        return;
    const qint64 a = archive->getCurrentArchiveSize(true);
    // An archive that fills or exceeds its new share is cleaned first of all. Otherwise a clean-up
    // follows only when the size shrank. The comparison is unsigned, so an old value of -1
    // (automatic) is larger than any fixed size: going from automatic to 1 GiB counts as
    // shrinking.
    if (s.versionCacheLimit <= a)
        archive->cleanupArchive(true, false, false);
    else if (size != -1 && quint64(size) < quint64(old))
        archive->cleanupArchive(false, false, false);
}

void CWorkingCacheManager::setVersionCachePercentage(int percentage)
{
    CKernel::sSettings()->setSetting(CSetting::VERSION_CACHE_PERCENTAGE, percentage);
    // Reads the percentage back from the settings, so it has to follow the store above and come
    // before the clean-up, which then meets the new share.
    updateConfiguredCacheSizes(false);
    if (CArchiveManager *archive = CArchiveManager::instance())
        archive->cleanupArchive(true, false, false);
}

QList<qint64> CWorkingCacheManager::getDefaultWorkingSetSizeLimits()
{
    // In bytes: 500 MiB, then 1, 2, 5, 10 and 20 GiB, and -1 for automatic. The first equals the
    // smallest size accepted, so none of these choices is corrected afterwards.
    return {524288000LL, 1073741824LL, 2147483648LL, 5368709120LL, 10737418240LL, 21474836480LL, -1LL};
}

QMap<int, QString> CWorkingCacheManager::getDefaultVersionCacheLimits() const
{
    // The keys are percentages within the accepted range of 0 to 50. 25 is also the value used
    // when there are no settings.
    QMap<int, QString> limits;
    limits.insert(0, QCoreApplication::translate("CWorkingCacheManager", "None"));
    limits.insert(10, QCoreApplication::translate("CWorkingCacheManager", "Minimum"));
    limits.insert(25, QCoreApplication::translate("CWorkingCacheManager", "Default"));
    limits.insert(50, QCoreApplication::translate("CWorkingCacheManager", "Maximum"));
    return limits;
}

qint64 CWorkingCacheManager::getTotalTransferOutUnknownPackageSize() const
{
    QMutexLocker locker(&m_Mutex);
    // 0 when each file found in the outgoing folder could be matched or deleted.
    return m_TotalTransferOutUnknownPackageSize;
}

QDateTime CWorkingCacheManager::getWorkingDirFullSince() const
{
    QMutexLocker locker(&m_Mutex);
    // Null while there is no shortage, and also just after one was logged.
    return m_WorkingDirFullSince;
}

QList<CWorkingCacheManager::Request> CWorkingCacheManager::getRequestsForTesting() const
{
    QMutexLocker locker(&m_Mutex);
    // Granted and refused requests alike, oldest first, and no more than the latest 64.
    return m_Requests;
}

void CWorkingCacheManager::clearRequestsForTesting()
{
    QMutexLocker locker(&m_Mutex);
    m_Requests.clear();
}
