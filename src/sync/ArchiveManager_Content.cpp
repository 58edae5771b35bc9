// The version content of the archive: storing a file as a version's entry,
// reading it back and asking whether a package is there go to the Space's
// version cache; the package records and files are dropped here.

#include "sync/ArchiveManager.h"

#include <cerrno>

#include <unistd.h>

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/HashMd5.h"
#include "db/DBAPI.h"
#include "db/DBPackage.h"
#include "db/DBTransactionGuard.h"
#include "db/DBVersion.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/PathComponentCheck.h"
#include "sync/VersionCache.h"

namespace {

QMutex archiveContentDamageMutex;
// Guarded by archiveContentDamageMutex:
std::function<QByteArray(const QByteArray &)> archiveContentDamage;

// The Space's version cache; null for an unknown Space.
QSharedPointer<CVersionCache> archiveContentCache(quint32 spaceID)
{
    // A Space that is not loaded and a loaded one without a cache look the same to callers: both
    // give null. The shared pointer keeps the cache alive for the length of the call even if the
    // Space lets go of it meanwhile.
    CSpaceManager *spaces = CKernel::sSpaceManager();
    if (!spaces || spaceID == 0)
        return QSharedPointer<CVersionCache>();
    const QSharedPointer<CSpace> space = KM_GET_SPACE(spaces, spaceID, CSpace::LK_None);
    return space ? space->getArchiveCache() : QSharedPointer<CVersionCache>();
}

// The global ID in the Space's row, for a Space no longer loaded; empty
// without a row.
QByteArray archiveContentSpaceRowGlobalID(quint32 spaceID)
{
    // A failed query and a missing row both give an empty ID, which callers treat as a failure.
    CDBQuery query = CDBAPI().getOneSpace(spaceID, 0);
    if (!query.isActive() || !query.first())
        return QByteArray();
    return query.value(QStringLiteral("GlobalID")).toByteArray();
}

// Writes bytes to target complete or not at all.
bool archiveContentWriteWhole(const CPath &target, const QByteArray &bytes)
{
    // The bytes go to a work file in the target's own folder, so that the closing rename stays
    // within one file system and replaces the target in a single step. For "a.txt" the work file
    // is "~a.txt.~km.tmp".
    const QString targetPath = target.absolutePathAndName();
    const QFileInfo info(targetPath);
    const QString workPath = info.path() + QStringLiteral("/~") + info.fileName() + QStringLiteral(".~km.tmp");
    // Clears away what an interrupted earlier write may have left under this name.
    QFile::remove(workPath);
    bool written = false;
    // The target decides the form, not the work file: a rename moves the stored bytes as they are,
    // so they must already be encrypted when the target's place calls for it.
    if (CEncryptedFile::isInEncryptedArea(target)) {
        CEncryptedFile out(workPath);
        written = out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(bytes) == bytes.size()
            && out.closeChecked();
    } else {
        QFile out(workPath);
        // A short write counts as failed, for example 3 of 5 bytes. flush() empties Qt's buffer
        // into the system and fdatasync() then brings the data to disk; without both, a crash
        // after the rename could leave the target's name on incomplete content.
        written = out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(bytes) == bytes.size()
            && out.flush() && ::fdatasync(out.handle()) == 0;
        out.close();
    }
    // Skipped after any failure above, so an existing target then keeps its old content and only
    // the work file has to go.
    written = written
        && ::rename(QFile::encodeName(workPath).constData(), QFile::encodeName(targetPath).constData()) == 0;
    if (!written)
        QFile::remove(workPath);
    return written;
}

} // namespace

bool CArchiveManager::copyToArchive(std::function<bool()> continuation, quint32 spaceID,
    const CPath &source, const QByteArray &versionGlobalID, QByteArray &resourceID, QByteArray &md5, bool separate)
{
    const QSharedPointer<CVersionCache> cache = archiveContentCache(spaceID);
    if (!cache)
        return false;
    return cache->copyIn(std::move(continuation), this, source, versionGlobalID, resourceID, md5, separate);
}

bool CArchiveManager::copyFromArchive(std::function<bool()> continuation, quint32 spaceID,
    const QByteArray &resourceID, const QByteArray &versionGlobalID, const CPath &target,
    QByteArray &md5, qint64 &size, bool replace)
{
    const QSharedPointer<CVersionCache> cache = archiveContentCache(spaceID);
    if (!cache)
        return false;
    std::function<QByteArray(const QByteArray &)> damage;
    {
        // The function is copied under the lock and called after it is released, so a slow damage
        // function blocks nobody and a change made meanwhile applies only to later copies.
        QMutexLocker locker(&archiveContentDamageMutex);
        damage = archiveContentDamage;
    }
    // The usual path: the cache writes the target itself and handles replace. The continuation is
    // moved in one branch or the other, never in both.
    if (!damage)
        return cache->copyOut(std::move(continuation), resourceID, versionGlobalID, target, md5, size, replace);
    // A test's damaged copy: what the entry holds, changed, written whole.
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QByteArray digest;
    qint64 length = 0;
    // The whole content is gathered in memory. Its digest and length describe the undamaged entry
    // and are dropped.
    if (!cache->copyOut(std::move(continuation), &buffer, resourceID, versionGlobalID, digest, length))
        return false;
    // copyOut() into a buffer knows nothing of the target, so the rule about existing files is
    // applied here.
    if (!replace && QFileInfo::exists(target.absolutePathAndName()))
        return false;
    const QByteArray damaged = damage(buffer.data());
    if (!archiveContentWriteWhole(target, damaged))
        return false;
    // Both results describe the bytes really written, so a caller that compares them with the
    // expected values notices the damage. They are filled only once the target is in place.
    md5 = CHashMd5::hash(damaged);
    size = damaged.size();
    return true;
}

void CArchiveManager::setCopyFromArchiveDamageForTesting(std::function<QByteArray(const QByteArray &)> damage)
{
    QMutexLocker locker(&archiveContentDamageMutex);
    archiveContentDamage = std::move(damage);
}

bool CArchiveManager::packageExists(quint32 spaceID, const QByteArray &resourceID, bool markAccessed)
{
    const QSharedPointer<CVersionCache> cache = archiveContentCache(spaceID);
    return cache && cache->exists(resourceID, markAccessed);
}

bool CArchiveManager::findCompressionFilter(const CPath &path, CFilterItem &item) const
{
    return m_CompressionFilter.findFilter(path, item);
}

// Row and archived flags change in one transaction; totals and signals follow only after the
// commit. When the row is kept, the caller's record is altered in place to S_ON_SERVER.
bool CArchiveManager::removePackageFromDB(CDBPackage &package, bool deleteRow)
{
    if (package.getSpaceID() == 0) {
        kmPrintAssert("package.getSpaceID()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (package.getResourceID().isEmpty()) {
        kmPrintAssert("!package.getResourceID().isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Both are read before the record is changed, because the flag step and the totals below
    // depend on the state it had.
    const CVersionCache::Status previous = package.getStatus();
    const bool hadRow = package.getID() != 0;
    const double now = double(CClock::instance()->currentMSecsSinceEpoch());
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    bool written = false;
    if (!deleteRow) {
        package.setStatus(CVersionCache::S_ON_SERVER);
        // A record without a row gets one here, with no bytes counted for it and the present
        // moment as its access time.
        if (!hadRow) {
            package.setSize(0);
            package.setAccessTimeDouble(now);
        }
        // The time marks a change of state, so a row already at S_ON_SERVER keeps its earlier
        // time.
        if (previous != CVersionCache::S_ON_SERVER)
            package.setStatusUpdateTimeDouble(now);
        written = package.commitDB(CDBPackage::CommitMode(0));
    } else {
        // Without a row there is nothing to delete (an insert of the record
        // as it is would be refused for its state).
        written = hadRow ? package.deleteDB() : true;
    }
    if (!written) {
        KM_CRITICAL << QStringLiteral("Failed to %1").arg(deleteRow ? QStringLiteral("deletePackage")
                                                                     : QStringLiteral("updatePackageStatus"))
                    << package.getResourceID();
        return false;
    }
    QList<QPair<CDBVersion, bool>> changed;
    // Only a row that already stood at S_ON_SERVER skips this step. A package without a row still
    // has the flag of its versions cleared, since they may be marked as archived all the same.
    if (!(hadRow && previous == CVersionCache::S_ON_SERVER)
        && !setVersionArchived(package.getResourceID(), false, changed)) {
        KM_CRITICAL << "Failed set archive bit in database" << package.getResourceID();
        return false;
    }
    if (!transaction.commit())
        return false;
    KM_INFO << "package removed from db:" << package.getResourceID() << package.getSize();
    // A deleted row is booked like a move to S_ON_SERVER, as neither is counted. An S_NEW package
    // of 500 bytes thus takes 500 off the non-cleanable total. Without a row nothing had been
    // counted, so nothing is taken off.
    if (hadRow)
        updateTotalPackageSizeChange(previous, CVersionCache::S_ON_SERVER, package.getSize());
    // Announced after the commit, so that a listener reading the database finds the new flags.
    signalChangedVersions(changed);
    return true;
}

bool CArchiveManager::removePackageFromDB(quint32 spaceID, const QByteArray &resourceID, qint64 size, bool deleteRow)
{
    bool ok = false;
    CDBPackage package = CDBPackage::getEntryByResourceID(resourceID, &ok);
    if (!ok)
        return false;
    // ID 0 means the lookup worked but found no row; a failed lookup has already returned above.
    // The fresh record needs the Space and resource IDs because the other overload refuses one
    // without them.
    if (package.getID() == 0) {
        package = CDBPackage();
        package.setSpaceID(spaceID);
        package.setResourceID(resourceID);
    } else {
        KM_ASSERT(size == package.getSize());
    }
    package.setSize(size);
    return removePackageFromDB(package, deleteRow);
}

namespace {

// The package file below the Space's folder of the version cache; empty
// unless both IDs may become path components.
CPath archiveContentPackageFile(const CArchiveManager *manager, const QByteArray &globalSpaceID,
    const QByteArray &resourceID)
{
    if (!CPathComponentCheck::isPathID(globalSpaceID) || !CPathComponentCheck::isPathID(resourceID)) {
        KM_CRITICAL << "Refusing a package path. Space:" << globalSpaceID << "Resource:" << resourceID;
        return CPath();
    }
    // The first two characters of the resource ID form a folder level: a resource starting "ab12"
    // lies under "AB" in a file starting "AB12". reencryptVersionCache() finds package files by a
    // pattern for this same layout, so the two have to change together.
    return manager->getVersionCacheFolder()
        .append(CPath(QString::fromLatin1(globalSpaceID.toUpper())))
        .append(CPath(QString::fromLatin1(resourceID.left(2).toUpper())))
        .append(CPath(QString::fromLatin1(resourceID.toUpper())));
}

} // namespace

bool CArchiveManager::removePackages(
    quint32 spaceID, const QByteArray &globalSpaceID, const QList<CDBPackage> &packages, bool deleteRow)
{
    if (spaceID == 0) {
        kmPrintAssert("spaceID", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (globalSpaceID.isEmpty()) {
        kmPrintAssert("!globalSpaceID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (packages.isEmpty()) {
        kmPrintAssert("!packages.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Packages are handled one after another, each with a transaction of its own. A false answer
    // can therefore come after earlier entries of the list have been removed.
    for (const CDBPackage &package : packages) {
        // An ID that cannot name a file stops here, before its row changes.
        const CPath file = archiveContentPackageFile(this, globalSpaceID, package.getResourceID());
        if (file.isEmpty())
            return false;
        // The list is const, while dropping the record may change its state and times, so a copy
        // is passed on.
        CDBPackage copy = package;
        if (!removePackageFromDB(copy, deleteRow))
            return false;
        // The file goes after its record. Its removal decides only whether the line is logged, not
        // the result of the call, unlike in removePackage().
        if (QFile::exists(file.absolutePathAndName())
            && QFile::remove(file.absolutePathAndName()))
            KM_INFO << "package succesfully removed from fs:" << package.getResourceID();
    }
    return true;
}

bool CArchiveManager::removePackage(
    quint32 spaceID, const QByteArray &globalSpaceID, const QByteArray &resourceID, bool deleteRow)
{
    if (spaceID == 0) {
        kmPrintAssert("spaceID", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (globalSpaceID.isEmpty()) {
        kmPrintAssert("!globalSpaceID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (resourceID.isEmpty()) {
        kmPrintAssert("!resourceID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CPath file = archiveContentPackageFile(this, globalSpaceID, resourceID);
    if (file.isEmpty())
        return false;
    // Presence and size are taken before the record is dropped, and the same answer later decides
    // whether there is a file to delete.
    const bool onDisk = QFile::exists(file.absolutePathAndName());
    const qint64 size = onDisk ? CEncryptedFile(file).size() : 0;
    // A negative size, as a file that cannot be measured may report, is passed on as 0 so that it
    // cannot turn the totals' subtraction into an addition.
    if (!removePackageFromDB(spaceID, resourceID, qMax<qint64>(size, 0), deleteRow))
        return false;
    // A package without a file is done once its record is dropped.
    if (!onDisk)
        return true;
    KM_INFO << "removing package in fs:" << resourceID;
    // The record is already gone when this fails. A repeated call still gets this far, because
    // deleting a record that has no row counts as done.
    if (!QFile::remove(file.absolutePathAndName()))
        return false;
    KM_INFO << "package succesfully removed from fs:" << resourceID;
    return true;
}

// ---- Transfers ---------------------------------------------------------------

bool CArchiveManager::downloadComplete(std::function<bool()> continuation, quint32 spaceID,
    const QByteArray &resourceID, bool schedule, quint64 delay, bool &discard)
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    if (!spaces || spaceID == 0)
        return false;
    // The Space itself is held here, not just its cache, because the task is scheduled on it
    // afterwards.
    const QSharedPointer<CSpace> space = KM_GET_SPACE(spaces, spaceID, CSpace::LK_None);
    const QSharedPointer<CVersionCache> cache = space ? space->getArchiveCache() : QSharedPointer<CVersionCache>();
    if (!cache)
        return false;
    if (!cache->copyInAndDecrypt(std::move(continuation), resourceID, discard))
        return false;
    // Reached only when the package was stored, so a failed or stopped copy starts no task.
    if (schedule)
        space->scheduleOfflineAvailableSpaceTask(delay);
    return true;
}

bool CArchiveManager::prepareForUpload(std::function<bool()> continuation, quint32 spaceID,
    const QByteArray &resourceID, QByteArray &blobDigest, bool &toUpload, qint64 &size)
{
    // Set before anything can fail, so it stays true on a false return; callers must look at the
    // return value first.
    toUpload = true;
    bool ok = false;
    CDBPackage package = CDBPackage::getEntryByResourceID(resourceID, &ok);
    if (!ok)
        return false;
    const bool hasRow = package.getID() != 0;
    // A package without a row is not turned away here: its file may still be in the cache, and the
    // copy below finds that out.
    if (hasRow && package.getStatus() != CVersionCache::S_NEW) {
        toUpload = false;
        return true;
    }
    const QSharedPointer<CVersionCache> cache = archiveContentCache(spaceID);
    if (!cache)
        return false;
    bool exists = false;
    // A missing file is not a failure of this call: it answers true with exists false, which leads
    // to the clean-up below. False ends the upload without touching the record.
    if (!cache->copyOutAndEncrypt(std::move(continuation), resourceID, blobDigest, exists, size))
        return false;
    if (exists)
        return true;
    // An empty record would be refused by removePackageFromDB(), so it is given both IDs first.
    if (!hasRow) {
        package.setSpaceID(spaceID);
        package.setResourceID(resourceID);
    }
    // With a row this deletes it; without one it only clears the archived flag of the versions
    // that point to the lost package.
    if (!removePackageFromDB(package, true))
        return false;
    toUpload = false;
    return true;
}

bool CArchiveManager::deleteBlobs(quint32 spaceID, const QList<CDBPackage> &packages, bool deleteRow)
{
    // A loaded Space removes packages through its own cache. Only when there is none are the
    // records and files dropped directly by this manager.
    if (const QSharedPointer<CVersionCache> cache = archiveContentCache(spaceID))
        return cache->remove(packages, deleteRow);
    // A deleted Space: its row still names the folder of its packages.
    const QByteArray globalID = archiveContentSpaceRowGlobalID(spaceID);
    if (globalID.isEmpty())
        return false;
    return removePackages(spaceID, globalID, packages, deleteRow);
}

bool CArchiveManager::deleteBlob(quint32 spaceID, const QByteArray &resourceID, bool deleteRow)
{
    // The same choice as in deleteBlobs(), but with only an ID at hand: removePackage() looks the
    // record up and measures the file itself, where removePackages() works from the records in its
    // list.
    if (const QSharedPointer<CVersionCache> cache = archiveContentCache(spaceID))
        return cache->remove(resourceID, deleteRow);
    const QByteArray globalID = archiveContentSpaceRowGlobalID(spaceID);
    if (globalID.isEmpty())
        return false;
    return removePackage(spaceID, globalID, resourceID, deleteRow);
}
