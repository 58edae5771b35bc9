// The archive's byte totals and the package rows that move bytes between
// them: a package's state decides whether its bytes count as cleanable,
// non-cleanable or not at all, and the versions of a package held locally
// carry the archived flag.

#include "sync/ArchiveManager.h"

#include <QDateTime>
#include <QMutexLocker>

#include "core/GuiItemCache.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBPackage.h"
#include "db/DBTransactionGuard.h"
#include "db/DBVersion.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"

namespace {

// Which of the two running totals a package's bytes belong to. A package that has no row yet is
// treated as not counted too, so adding one uses the same arithmetic as changing its state.
enum ArchiveTotalsBucket { ArchiveTotalsNotCounted, ArchiveTotalsCleanable, ArchiveTotalsNonCleanable };

ArchiveTotalsBucket archiveTotalsBucket(CVersionCache::Status status)
{
    // There is no default label, so a compiler with switch warnings on points here when a status
    // is added to the enum. A value outside the listed ones reaches the return at the end and
    // counts in neither total.
    switch (status) {
    case CVersionCache::S_UNUSED:
    case CVersionCache::S_ON_SERVER:
        return ArchiveTotalsNotCounted;
    case CVersionCache::S_NEW:
    case CVersionCache::S_OFFLINE_AVAILABLE:
        return ArchiveTotalsNonCleanable;
    case CVersionCache::S_CURRENT_AND_IN_FS:
    case CVersionCache::S_OLD_OR_TRASHED:
    case CVersionCache::S_META:
    case CVersionCache::S_UPLOADED:
    case CVersionCache::S_DOWNLOADED:
        return ArchiveTotalsCleanable;
    }
    return ArchiveTotalsNotCounted;
}

} // namespace

// Takes the size out of the old state's bucket and puts it into the new state's one, adding to
// what the two references already hold. A package of 500 bytes going from S_NEW to S_UPLOADED
// gives cleanable +500 and non-cleanable -500. Going from S_UPLOADED to S_OLD_OR_TRASHED stays in
// one bucket, so -500 and +500 cancel out.
void CArchiveManager::calcTotalPackageSizeChange(CVersionCache::Status from, CVersionCache::Status to,
    qint64 size, qint64 &cleanableDelta, qint64 &nonCleanableDelta)
{
    switch (archiveTotalsBucket(from)) {
    case ArchiveTotalsCleanable:
        cleanableDelta -= size;
        break;
    case ArchiveTotalsNonCleanable:
        nonCleanableDelta -= size;
        break;
    case ArchiveTotalsNotCounted:
        break;
    }
    switch (archiveTotalsBucket(to)) {
    case ArchiveTotalsCleanable:
        cleanableDelta += size;
        break;
    case ArchiveTotalsNonCleanable:
        nonCleanableDelta += size;
        break;
    case ArchiveTotalsNotCounted:
        break;
    }
}

void CArchiveManager::updateTotalPackageSizeChange(CVersionCache::Status from, CVersionCache::Status to, qint64 size)
{
    // Both must start at zero, because calcTotalPackageSizeChange() accumulates into them instead
    // of assigning.
    qint64 cleanable = 0;
    qint64 nonCleanable = 0;
    calcTotalPackageSizeChange(from, to, size, cleanable, nonCleanable);
    incCurrentTotalPackageSizes(cleanable, nonCleanable);
}

void CArchiveManager::incCurrentTotalPackageSizes(qint64 cleanableDelta, qint64 nonCleanableDelta)
{
    // A change within one bucket ends here, with no lock, log line or signal for numbers that stay
    // as they are.
    if (cleanableDelta == 0 && nonCleanableDelta == 0)
        return;
    {
        QMutexLocker locker(&m_Mutex);
        // The next refresh reads the database; until then nothing to add to.
        if (!m_TotalsInitialized)
            return;
        KM_ASSERT(m_TotalCleanablePackageSize >= 0);
        KM_ASSERT(m_TotalNonCleanablePackageSize >= 0);
        m_TotalCleanablePackageSize += cleanableDelta;
        m_TotalNonCleanablePackageSize += nonCleanableDelta;
        // A total that drops below zero is reported and set to 0, since getCurrentArchiveSize()
        // expects both to be non-negative. A total of 300 with a delta of -500 ends at 0, not at
        // -200.
        if (m_TotalCleanablePackageSize < 0) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            m_TotalCleanablePackageSize = 0;
        }
        if (m_TotalNonCleanablePackageSize < 0) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            m_TotalNonCleanablePackageSize = 0;
        }
        // -1 means that the amount on disk is unknown, and a delta must not turn it into something
        // that looks like a size. A known amount moves by both deltas together, so bytes that only
        // change their bucket leave it alone. It is raised to the sum of the totals if it would
        // end below it.
        if (m_AmountInFS != -1) {
            m_AmountInFS += cleanableDelta + nonCleanableDelta;
            const qint64 sum = m_TotalCleanablePackageSize + m_TotalNonCleanablePackageSize;
            if (m_AmountInFS < sum) {
                kmPrintAssert("false", __FILE__, __LINE__, nullptr);
                m_AmountInFS = sum;
            }
        }
        KM_INFO << QStringLiteral("TotalCleanablePackageSize: %1 (%2) TotalNonCleanablePackageSize: %3 (%4) "
                                  "AmountInFS: %5")
                       .arg(m_TotalCleanablePackageSize)
                       .arg(cleanableDelta)
                       .arg(m_TotalNonCleanablePackageSize)
                       .arg(nonCleanableDelta)
                       .arg(m_AmountInFS);
    }
    // Sent after the locker's scope has closed, so a directly connected slot that calls the
    // getters does not run with m_Mutex held from here.
    emit currentArchiveSizeChanged();
}

qint64 CArchiveManager::getTotalCleanablePackageSize() const
{
    QMutexLocker locker(&m_Mutex);
    return m_TotalCleanablePackageSize;
}

qint64 CArchiveManager::getTotalNonCleanablePackageSize() const
{
    QMutexLocker locker(&m_Mutex);
    return m_TotalNonCleanablePackageSize;
}

bool CArchiveManager::totalsInitialized() const
{
    QMutexLocker locker(&m_Mutex);
    return m_TotalsInitialized;
}

namespace {

// The process-wide database lock, taken before the manager's mutex.
class CArchiveTotalsDatabaseLock
{
public:
    CArchiveTotalsDatabaseLock() { CDBConnection::lockDatabase(); }
    ~CArchiveTotalsDatabaseLock() { CDBConnection::unlockDatabase(); }
    Q_DISABLE_COPY(CArchiveTotalsDatabaseLock)
};

} // namespace

// Loads both totals from the database, without force only if that has not happened yet. A failed
// query returns false and leaves the totals, the flag and the amount on disk as they were. True
// without a signal means the totals were already there.
bool CArchiveManager::refreshCurrentTotalPackageSizes(bool force)
{
    // A cheap test before taking the database lock. Another thread may complete a refresh between
    // this test and the locks below, which is why the flag is tested again there.
    if (!force && totalsInitialized())
        return true;
    qint64 cleanable = 0;
    qint64 nonCleanable = 0;
    {
        // The order of these two declarations is the lock order, and the destructors release in
        // reverse. Swapped, this thread could hold the mutex and wait for the database while
        // another one does the opposite.
        CArchiveTotalsDatabaseLock databaseLock;
        QMutexLocker locker(&m_Mutex);
        if (m_TotalsInitialized && !force)
            return true;
        CDBAPI api;
        // Both sums go into locals first, so a failing second query cannot leave one new total
        // beside an old one.
        if (!api.getCleanablePackageTotal(cleanable) || !api.getNonCleanablePackageTotal(nonCleanable))
            return false;
        // The amount on disk is dropped with the old totals and stays unknown until
        // setActualCacheSize() delivers a new one.
        m_AmountInFS = -1;
        m_TotalsInitialized = true;
        m_TotalCleanablePackageSize = cleanable;
        m_TotalNonCleanablePackageSize = nonCleanable;
        KM_INFO << "m_TotalCleanablePackageSize:" << cleanable << "m_TotalNonCleanablePackageSize:" << nonCleanable;
    }
    emit currentArchiveSizeChanged();
    return true;
}

// Returns -1 until the totals are loaded, so the result is not a size in every case. With
// withAmountInFS the larger value wins: totals of 400 and 300 with 1000 on disk give 1000, while
// an unknown amount of -1 loses and gives 700.
qint64 CArchiveManager::getCurrentArchiveSize(bool withAmountInFS) const
{
    QMutexLocker locker(&m_Mutex);
    if (!m_TotalsInitialized)
        return -1;
    KM_ASSERT(m_TotalCleanablePackageSize >= 0);
    KM_ASSERT(m_TotalNonCleanablePackageSize >= 0);
    const qint64 sum = m_TotalCleanablePackageSize + m_TotalNonCleanablePackageSize;
    return withAmountInFS ? qMax(sum, m_AmountInFS) : sum;
}

ArchiveManagerSizeInfo CArchiveManager::getTotalCacheSizes() const
{
    QMutexLocker locker(&m_Mutex);
    ArchiveManagerSizeInfo info;
    info.totalCleanablePackageSize = m_TotalCleanablePackageSize;
    info.totalNonCleanablePackageSize = m_TotalNonCleanablePackageSize;
    info.junkSize = m_AmountInFS == 0
        ? 0
        : m_AmountInFS - m_TotalCleanablePackageSize - m_TotalNonCleanablePackageSize;
    return info;
}

void CArchiveManager::setActualCacheSize(qint64 size)
{
    {
        QMutexLocker locker(&m_Mutex);
        if (size == m_AmountInFS)
            return;
        m_AmountInFS = size;
    }
    emit currentArchiveSizeChanged();
}

qint64 CArchiveManager::getActualCacheSize() const
{
    QMutexLocker locker(&m_Mutex);
    return m_AmountInFS;
}

void CArchiveManager::setJunkRemoved(qint64 bytes)
{
    {
        QMutexLocker locker(&m_Mutex);
        if (m_AmountInFS == 0 || bytes <= 0)
            return;
        m_AmountInFS -= bytes;
    }
    emit currentArchiveSizeChanged();
}

// ---- package rows -----------------------------------------------------------

bool CArchiveManager::addPackageToDB(
    quint32 spaceID, const QByteArray &resourceID, qint64 size, CVersionCache::Status status)
{
    // The row and the archived flags are written under this guard. The totals in memory and the
    // signals follow only after commit(), so a failure before it changes neither.
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    bool ok = false;
    // ok tells a failed query from a missing row: a missing row comes back with ok set and ID 0.
    CDBPackage package = CDBPackage::getEntryByResourceID(resourceID, &ok);
    if (!ok)
        return false;
    const double now = double(CClock::instance()->currentMSecsSinceEpoch());
    const bool newRow = package.getID() == 0;
    // Serves as the old state of a new row. It is in neither total, so nothing is subtracted for
    // bytes that were never added: a new download of 300 bytes gives cleanable +300.
    CVersionCache::Status previous = CVersionCache::S_ON_SERVER;
    qint64 sizeChange = size;
    if (newRow) {
        package = CDBPackage();
        package.setSpaceID(spaceID);
        package.setResourceID(resourceID);
        package.setStatusUpdateTimeDouble(now);
        package.setAccessTimeDouble(now);
        // Only a finished download creates a row with bytes. Any other status starts as
        // S_ON_SERVER with size 0, whatever was passed in, and adds nothing to the totals.
        if (status == CVersionCache::S_DOWNLOADED) {
            package.setSize(size);
            package.setStatus(CVersionCache::S_DOWNLOADED);
        } else {
            package.setSize(0);
            package.setStatus(CVersionCache::S_ON_SERVER);
        }
    } else {
        previous = package.getStatus();
        package.setStatus(status);
        package.setStatusUpdateTimeDouble(now);
        if (status == CVersionCache::S_DOWNLOADED) {
            const bool unexpected = previous != CVersionCache::S_ON_SERVER
                || (package.getSize() > 0 && package.getSize() != size);
            KM_ASSERT(!unexpected);
            sizeChange = previous == CVersionCache::S_ON_SERVER ? size : size - package.getSize();
            package.setSize(size);
        } else {
            // Here the row's own size changes its bucket and the size parameter is ignored.
            // uploadComplete() relies on this, as it passes 0.
            sizeChange = package.getSize();
        }
    }
    const CVersionCache::Status next = package.getStatus();
    if (!package.commitDB(CDBPackage::CommitMode(0)))
        return false;
    QList<QPair<CDBVersion, bool>> changed;
    // The archived flag follows whether the row is anything but S_ON_SERVER, so for an existing
    // row it is written only when that answer changes. S_NEW to S_UPLOADED leaves the versions
    // alone, S_ON_SERVER to S_DOWNLOADED sets the flag.
    const bool flagChange = newRow
        || ((previous == CVersionCache::S_ON_SERVER) != (next == CVersionCache::S_ON_SERVER));
    if (flagChange && !setVersionArchived(resourceID, next != CVersionCache::S_ON_SERVER, changed))
        return false;
    if (!transaction.commit())
        return false;
    if (newRow)
        KM_INFO << "package added to db:" << spaceID << resourceID << package.getSize();
    updateTotalPackageSizeChange(previous, next, sizeChange);
    signalChangedVersions(changed);
    return true;
}

bool CArchiveManager::uploadComplete(quint32 spaceID, const QByteArray &resourceID)
{
    CArchiveManager *manager = instance();
    return (manager ? manager : this)->addPackageToDB(spaceID, resourceID, 0, CVersionCache::S_UPLOADED);
}

// Collects the versions whose flags change. The bool is true when Archived itself changed and
// false when only Received was cleared. The list is filled before the commit, so a caller may pass
// it to signalChangedVersions() only once its own commit has succeeded.
bool CArchiveManager::setVersionArchived(
    const QByteArray &resourceID, bool archived, QList<QPair<CDBVersion, bool>> &changed)
{
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    CDBAPI api;
    bool ok = false;
    QList<CDBVersion> versions = CDBVersion::getList(api.getFileVersionsByResourceIDAsc(resourceID), &ok);
    if (!ok)
        return false;
    if (versions.isEmpty())
        return transaction.commit();
    if (!api.setVersionArchivedByResource(resourceID, archived))
        return false;
    // Edits the loaded copies that go to the listeners; the rows themselves are left to the
    // statement above. A version that already has the wanted flags is not added, so nothing is
    // announced for it.
    for (CDBVersion &version : versions) {
        const CDBVersionFlag::Flags flags = version.getFlags();
        const bool wasArchived = flags.testFlag(CDBVersionFlag::Archived);
        if (archived && flags.testFlag(CDBVersionFlag::Received)) {
            version.setFlag(CDBVersionFlag::Received, false);
            if (!wasArchived) {
                version.setFlag(CDBVersionFlag::Archived, true);
                changed.append(qMakePair(version, true));
            } else {
                changed.append(qMakePair(version, false));
            }
        } else if (archived) {
            if (!wasArchived) {
                version.setFlag(CDBVersionFlag::Archived, true);
                changed.append(qMakePair(version, true));
            }
        } else if (wasArchived) {
            version.setFlag(CDBVersionFlag::Archived, false);
            changed.append(qMakePair(version, true));
        }
    }
    return transaction.commit();
}

void CArchiveManager::signalChangedVersions(const QList<QPair<CDBVersion, bool>> &changed)
{
    for (const QPair<CDBVersion, bool> &entry : changed) {
        // The cache is offered the version before the signals go out, and instance() is not called
        // where no cache exists.
        if (CGuiItemCache::exists())
            CGuiItemCache::instance()->maybeStoreVersion(entry.first);
        emit versionEntryChanged(entry.first);
        if (entry.second)
            emit versionArchivedChanged(entry.first);
    }
}
