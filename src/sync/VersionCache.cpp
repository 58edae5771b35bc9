// The version cache: zip packages of version contents, the current package
// that new entries are appended to, and the crash recovery through the
// package log.
//
// Write order of one new entry (each step on disk before the next):
//   1. the package is copied into the package log, and the log's header
//      names its length with the backup flag clear;
//   2. the flag is set;
//   3. the entry is written and the package closed;
//   4. the flag is cleared.
// A crash during 3 (flag set) brings the package back to its state before
// the entry at the next start; a crash at any other moment leaves it as it
// is, complete either way. A failed entry is undone the same way at once.

#include "sync/VersionCache.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QThread>
#include <QtEndian>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

#include "core/CompressionFilter.h"
#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/AESCrypter.h"
#include "cryptography/AESMd5Crypter.h"
#include "cryptography/BlobFileFormat.h"
#include "cryptography/KeyAES.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/HashMd5.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBPackage.h"
#include "db/DBVersion.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "kernel/FileContentWatch.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/PathComponentCheck.h"
#include "misc/ReadWriteLock.h"
#include "sync/ArchiveManager.h"

namespace {

const qint64 kVersionCacheCopyBuffer = 4194304;
const qint64 kVersionCacheBackupBlock = 65536;
// A package this small holds no entry worth keeping.
const qint64 kVersionCacheEmptyZipSize = 62;
const int kVersionCacheCorruptLimit = 3;
const qint64 kVersionCacheAccessRefreshMSecs = 60;
// Sources up to this size join a group read whole, before the package is
// touched: the size of the copy buffer, which streaming would use anyway.
const qint64 kVersionCacheBatchWholeRead = CVersionCache::kBatchWholeRead;
// What a group's sources read before the group may hold at most.
const qint64 kVersionCacheBatchPrefetchBytes = 16777216;
// What an entry adds to a package besides its bytes: local header, central
// directory record (both with the 32-character name) and zip64 extras.
const qint64 kVersionCacheBatchEntryOverhead = 30 + 46 + 2 * 32 + 64;
const int kVersionCacheBatchMarkLength = 32;
// A group asks for its bytes to go to the disk every this many: the disk then
// writes while the group copies, and syncBatch() waits for the tail only.
const qint64 kVersionCacheWritebackStep = 1048576;

// A source on its way into a package: files in the locally encrypted area
// are read through their decryption.
std::unique_ptr<QIODevice> versionCacheSourceDevice(const CPath &source)
{
    if (CEncryptedFile::isInEncryptedArea(source))
        return std::unique_ptr<QIODevice>(new CEncryptedFile(source));
    return std::unique_ptr<QIODevice>(new CFile(source));
}

// An entry as the file-content warning names it: "<package>/<entry>".
QString versionCacheEntryText(const QuaZipFile &entry)
{
    QString package = entry.getZipName();
    if (package.isEmpty() && entry.getZip()) {
        // A package opened on a device of ours (the encrypted-file device).
        if (const QFileDevice *device = qobject_cast<const QFileDevice *>(entry.getZip()->getIoDevice()))
            package = device->fileName();
    }
    return package.isEmpty() ? entry.getActualFileName() : package + QLatin1Char('/') + entry.getActualFileName();
}

// The bytes an entry will take in its package, by the source's compression
// rule (which `filter` receives): a compressed entry is reckoned at half.
qint64 versionCacheEstimate(
    const CArchiveManager *manager, const CPath &source, qint64 sourceSize, CFilterItem &filter)
{
    if (manager)
        manager->findCompressionFilter(source, filter);
    return filter.getLevel() == 0 ? sourceSize : sourceSize / 2;
}

QMutex versionCacheHookMutex;
// Guarded by versionCacheHookMutex:
std::function<void(const char *)> versionCacheHook;
std::function<void(const CPath &)> versionCacheSourceHook;

// Whether the calling thread holds the process-wide database lock for
// writing (a transaction or a locked section).
bool versionCacheHoldsDatabaseLock()
{
    return CDBConnection::databaseLock().getWriter() == QThread::currentThread();
}

// Takes the process-wide database lock for a scope; declared before a
// QMutexLocker so that the mutex is released first.
class CVersionCacheDatabaseLock
{
public:
    CVersionCacheDatabaseLock() { CDBConnection::lockDatabase(); }
    ~CVersionCacheDatabaseLock() { CDBConnection::unlockDatabase(); }
    Q_DISABLE_COPY(CVersionCacheDatabaseLock)
};

// A zip over a device of its own: the device goes after the archive.
QSharedPointer<QuaZip> versionCacheNewZip(const CPath &path)
{
    QuaZip *zip = CSuperPIN::instance()->newZipFile(path.absolutePathAndName());
    zip->setFileNameCodec("UTF-8");
    return QSharedPointer<QuaZip>(zip, [](QuaZip *archive) {
        QIODevice *device = archive->getIoDevice();
        if (archive->isOpen())
            archive->close();
        delete archive;
        delete device;
    });
}

// Puts a file's written bytes on disk (any descriptor of the file will do).
bool versionCacheSyncFile(const CPath &path)
{
    QFile file(path.absolutePathAndName());
    return file.open(QIODevice::ReadOnly) && ::fdatasync(file.handle()) == 0;
}

// Puts a folder's entries (a new package file's name) on disk.
bool versionCacheSyncFolder(const CPath &folder)
{
    const int descriptor = ::open(QFile::encodeName(folder.absolutePathAndName()).constData(), O_RDONLY | O_DIRECTORY);
    if (descriptor < 0)
        return false;
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return synced;
}

qint64 versionCacheNow()
{
    return CClock::instance()->currentMSecsSinceEpoch();
}

} // namespace

CVersionCache::CVersionCache(CSpace *space)
    : m_Space(space)
    , m_SpaceID(space ? space->getSpaceID() : 0)
{
}

CVersionCache::~CVersionCache() = default;

void CVersionCache::detachSpace()
{
    m_Space.detach();
}

void CVersionCache::setCrashPointHookForTesting(std::function<void(const char *)> hook)
{
    QMutexLocker locker(&versionCacheHookMutex);
    versionCacheHook = std::move(hook);
}

void CVersionCache::setBatchSourceHookForTesting(std::function<void(const CPath &)> hook)
{
    QMutexLocker locker(&versionCacheHookMutex);
    versionCacheSourceHook = std::move(hook);
}

void CVersionCache::crashPoint(const char *name)
{
    std::function<void(const char *)> hook;
    {
        QMutexLocker locker(&versionCacheHookMutex);
        hook = versionCacheHook;
    }
    if (hook)
        hook(name);
}

QByteArray CVersionCache::spaceGlobalID()
{
    QMutexLocker locker(&m_GlobalIDMutex);
    if (m_GlobalID.isEmpty()) {
        if (const QSharedPointer<CSpace> space = m_Space.lock())
            m_GlobalID = space->getGlobalSpaceID();
    }
    return m_GlobalID;
}

// ---- Paths -----------------------------------------------------------------

CPath CVersionCache::getPackagePath(const QByteArray &resourceID, bool create)
{
    const QByteArray globalID = spaceGlobalID();
    CArchiveManager *archive = CArchiveManager::instance();
    // Resource IDs come from other members' events and from downloads: only
    // plain IDs become path components, so that none leads out of the cache.
    if (!archive || !CPathComponentCheck::isPathID(globalID) || !CPathComponentCheck::isPathID(resourceID)) {
        KM_CRITICAL << "Refusing a package path. Space:" << globalID << "Resource:" << resourceID;
        return CPath();
    }
    const CPath folder = archive->getVersionCacheFolder()
                             .append(CPath(QString::fromLatin1(globalID.toUpper())))
                             .append(CPath(QString::fromLatin1(resourceID.left(2).toUpper())));
    if (create && !CDir(folder).exists(Qt::CaseSensitive))
        CDir().mkpath(folder);
    return folder;
}

CPath CVersionCache::getPackageFile(const QByteArray &resourceID, bool create)
{
    const CPath folder = getPackagePath(resourceID, create);
    if (folder.isEmpty())
        return CPath();
    return CPath(folder).append(CPath(QString::fromLatin1(resourceID.toUpper())));
}

CPath CVersionCache::getPackageLogPath()
{
    return CPackageLog::logPath(spaceGlobalID());
}

QByteArray CVersionCache::currentResourceID() const
{
    QMutexLocker locker(&m_Mutex);
    return m_CurrentResourceID;
}

int CVersionCache::entryCount() const
{
    QMutexLocker locker(&m_Mutex);
    return m_EntryCount;
}

int CVersionCache::packageWaiters() const
{
    QMutexLocker locker(&m_Mutex);
    return m_PackageWaiters;
}

bool CVersionCache::openLog()
{
    return m_PackageLog.openPackageLog(spaceGlobalID());
}

// ---- Package lock ----------------------------------------------------------

bool CVersionCache::lockPackage(const QByteArray &resourceID)
{
    if (resourceID.isEmpty() || resourceID != m_CurrentResourceID)
        return false;
    while (m_PackageLocked) {
        ++m_PackageWaiters;
        m_PackageFree.wait(&m_Mutex);
        --m_PackageWaiters;
        if (resourceID != m_CurrentResourceID)
            return false;
    }
    m_PackageLocked = true;
    return true;
}

void CVersionCache::unlockPackage(bool mutexHeld)
{
    if (!mutexHeld)
        m_Mutex.lock();
    m_PackageLocked = false;
    m_PackageFree.wakeAll();
    if (!mutexHeld)
        m_Mutex.unlock();
}

bool CVersionCache::sealedByOtherGroup() const
{
    return !m_SealedResourceID.isEmpty() && m_SealedResourceID == m_CurrentResourceID
        && m_BatchOwner.load() != QThread::currentThreadId();
}

bool CVersionCache::writeBackPending(const QByteArray &current)
{
    CVersionCacheDatabaseLock database;
    {
        QMutexLocker locker(&m_Mutex);
        if (sealedByOtherGroup() || !lockPackage(current))
            return false;
    }
    bool pending = true;
    if (recoverPackage()) {
        QMutexLocker locker(&m_Mutex);
        pending = m_PackageLog.containsBackup;
        m_EntryCount = -1;
    }
    unlockPackage(false);
    return !pending;
}

// ---- Start and end of a package --------------------------------------------

bool CVersionCache::startPackage()
{
    spaceGlobalID();
    CVersionCacheDatabaseLock database;
    QMutexLocker locker(&m_Mutex);
    if (!m_CurrentResourceID.isEmpty())
        return true;
    if (!openLog()) {
        m_CurrentResourceID.clear();
        m_EntryCount = -1;
        return false;
    }
    m_CurrentResourceID = m_PackageLog.resourceID;
    if (!m_CurrentResourceID.isEmpty()) {
        m_EntryCount = -1;
        bool ok = false;
        const CDBPackage row = CDBPackage::getEntryByResourceID(m_CurrentResourceID, &ok);
        if (!ok) {
            // Unknown whether it was ended: never append to a recorded package.
            m_CurrentResourceID.clear();
            return false;
        }
        if (row.getID() != 0) {
            KM_CRITICAL << "package already exists in db:" << m_CurrentResourceID;
            m_CurrentResourceID.clear();
        }
        if (!m_CurrentResourceID.isEmpty())
            return true;
    }
    CGlobalIDGenerator *generator = CGlobalIDGenerator::instance();
    if (!generator) {
        m_EntryCount = -1;
        return false;
    }
    m_CurrentResourceID = generator->createGlobalID();
    m_EntryCount = 0;
    m_PackageLog.resourceID = m_CurrentResourceID;
    m_PackageLog.containsBackup = false;
    m_PackageLog.packageSize = 0;
    m_PackageLog.batchMark.clear();
    const bool written = m_PackageLog.writeHeader();
    KM_INFO << "starting new package:" << m_CurrentResourceID;
    if (!written) {
        m_CurrentResourceID.clear();
        m_EntryCount = -1;
        return false;
    }
    return true;
}

bool CVersionCache::endPackage(const QByteArray &resourceID, bool corrupt)
{
    KM_ASSERT(!resourceID.isEmpty());
    spaceGlobalID();
    for (;;) {
        {
            // A group's synced package waits for the group's rows; waited for
            // without the database lock, which the group takes next.
            QMutexLocker locker(&m_Mutex);
            while (!m_SealedResourceID.isEmpty() && m_SealedResourceID == resourceID) {
                if (versionCacheHoldsDatabaseLock()) {
                    KM_WARNING << "Package is sealed by a group, ended later:" << resourceID;
                    return false;
                }
                ++m_PackageWaiters;
                m_PackageFree.wait(&m_Mutex);
                --m_PackageWaiters;
            }
        }
        CVersionCacheDatabaseLock database;
        QMutexLocker locker(&m_Mutex);
        if (!lockPackage(resourceID))
            return true;
        if (m_SealedResourceID != resourceID)
            return endLockedPackage(resourceID, corrupt);
        // Sealed while this waited for the package lock.
        unlockPackage(true);
    }
}

bool CVersionCache::endLockedPackage(const QByteArray &resourceID, bool corrupt)
{
    const CPath file = getPackageFile(resourceID, false);
    const QFileInfo info(file.absolutePathAndName());
    const bool onDisk = !file.isEmpty() && info.exists();
    const qint64 size = onDisk ? info.size() : 0;
    if (!corrupt || (m_EntryCount != 0 && size > kVersionCacheEmptyZipSize)) {
        // A package that never got a file has nothing to record: a row for it
        // would name a blob that does not exist.
        if (onDisk) {
            const double now = double(versionCacheNow());
            CDBPackage package;
            package.setSpaceID(m_SpaceID);
            package.setResourceID(resourceID);
            package.setSize(size);
            package.setStatus(S_NEW);
            package.setStatusUpdateTimeDouble(now);
            package.setAccessTimeDouble(now);
            if (!package.commitDB(CDBPackage::CommitMode(0))) {
                unlockPackage(true);
                return false;
            }
            crashPoint("end-row-inserted");
            m_LastEndedWithRow = resourceID;
            if (CArchiveManager *archive = CArchiveManager::instance())
                archive->incCurrentTotalPackageSizes(0, size);
        }
    } else {
        const bool removed = QFile::remove(file.absolutePathAndName());
        KM_WARNING << "Package is corrupt and empty, removing:" << file.absolutePathAndName() << removed;
    }
    if (!openLog()) {
        KM_WARNING << "Unable to open package log file, to end current package" << resourceID;
    } else {
        m_PackageLog.resourceID.clear();
        m_PackageLog.containsBackup = false;
        m_PackageLog.packageSize = 0;
        m_PackageLog.batchMark.clear();
        if (!m_PackageLog.writeHeader())
            KM_WARNING << "Unable to wrote package log file header, to end current package" << resourceID;
    }
    m_CurrentResourceID.clear();
    m_EntryCount = -1;
    unlockPackage(true);
    return true;
}

// ---- Opening and closing the current package -------------------------------

QSharedPointer<QuaZip> CVersionCache::openPackage(bool &corrupted)
{
    corrupted = false;
    const CPath path = getPackageFile(m_CurrentResourceID, true);
    if (path.isEmpty())
        return QSharedPointer<QuaZip>();
    const QString text = path.absolutePathAndName();
    const QFileInfo info(text);
    const bool onDisk = info.exists();
    const qint64 size = onDisk ? info.size() : 0;
    bool probe = false;
    if (onDisk && m_EntryCount == -1) {
        if (size == 0) {
            m_EntryCount = 0;
        } else {
            QSharedPointer<QuaZip> reader = versionCacheNewZip(path);
            if (!reader->open(QuaZip::mdUnzip)) {
                KM_CRITICAL << "Failed to open zip file" << reader->getZipError() << path;
                probe = true;
            } else {
                int count = 0;
                for (bool more = reader->goToFirstFile(); more; more = reader->goToNextFile())
                    ++count;
                m_EntryCount = count;
            }
        }
    } else if (!onDisk && m_EntryCount == -1) {
        m_EntryCount = 0;
    }
    if (!probe) {
        QSharedPointer<QuaZip> zip = versionCacheNewZip(path);
        zip->setZip64Enabled(true);
        zip->setDataDescriptorWritingEnabled(false);
        if (zip->open((!onDisk || size == 0) ? QuaZip::mdCreate : QuaZip::mdAdd))
            return zip;
        KM_CRITICAL << "Failed to open zip file" << zip->getZipError() << path;
    }
    if (onDisk) {
        QFile plain(text);
        if (!plain.open(QIODevice::ReadWrite)) {
            KM_CRITICAL << "Failed to open zip file for read/write" << plain.errorString() << path;
        } else {
            const qint64 wanted = qMin<qint64>(size, 200);
            const QByteArray head = plain.read(wanted);
            if (head.size() == wanted) {
                corrupted = true;
                KM_CRITICAL << "Package is corrupted" << path;
            } else {
                KM_CRITICAL << "Failed to read zip file" << plain.errorString() << path;
            }
        }
    }
    return QSharedPointer<QuaZip>();
}

bool CVersionCache::closePackage(QSharedPointer<QuaZip> &zip)
{
    if (!zip) {
        kmPrintAssert("zip", __FILE__, __LINE__, nullptr);
        return false;
    }
    zip->close();
    const int error = zip->getZipError();
    // QuaZip closes its device without looking at the result.
    bool written = true;
    if (CEncryptedFile *device = dynamic_cast<CEncryptedFile *>(zip->getIoDevice()))
        written = device->isOpen() ? device->closeChecked() : !device->closeFailed();
    zip.reset();
    if (error != 0 || !written) {
        KM_CRITICAL << "Error when closing zip file" << m_CurrentResourceID << error;
        return false;
    }
    return true;
}

// ---- Storing an entry ------------------------------------------------------

bool CVersionCache::copyIn(Abort abort, CArchiveManager *manager, const CPath &source, const QByteArray &name,
    QByteArray &resourceID, QByteArray &digest, bool separate)
{
    spaceGlobalID();
    if (m_BatchOwner.load() == QThread::currentThreadId()) {
        if (separate) {
            kmPrintAssert("!separate", __FILE__, __LINE__, nullptr);
            return false;
        }
        return copyInBatch(abort, manager, source, name, resourceID, digest);
    }
    std::unique_ptr<QIODevice> in = versionCacheSourceDevice(source);
    if (!in->open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "Unable to open for reading" << in->errorString() << source;
        return false;
    }
    const qint64 sourceSize = in->size();
    CFilterItem filter;
    const qint64 estimate = versionCacheEstimate(manager, source, sourceSize, filter);

    bool startSeparate = separate;
    bool endAfter = false;
    QSharedPointer<QuaZip> zip;
    QByteArray current;
    // Whether the package file is made (or was left empty) by this entry:
    // only then does its folder's entry need putting on disk.
    bool newFile = false;
    for (;;) {
        if (abort && !abort())
            return false;
        m_Mutex.lock();
        if (m_CurrentResourceID.isEmpty()) {
            m_Mutex.unlock();
            if (!startPackage())
                return false;
            continue;
        }
        current = m_CurrentResourceID;
        const CPath currentFile = getPackageFile(current, false);
        const QFileInfo info(currentFile.absolutePathAndName());
        const qint64 packageSize = info.exists() ? info.size() : 0;
        newFile = packageSize == 0;
        if ((startSeparate && packageSize > 0) || packageSize > kMaxPackageSize || m_EntryCount > kMaxEntries) {
            m_Mutex.unlock();
            if (!endPackage(current, false) || !startPackage())
                return false;
            endAfter = startSeparate;
            startSeparate = false;
            continue;
        }
        if (packageSize > 0 && packageSize + estimate > kMaxPackageSize) {
            m_Mutex.unlock();
            if (!endPackage(current, false) || !startPackage())
                return false;
            continue;
        }
        if (sealedByOtherGroup()) {
            // Callers of one Space take turns: never reached.
            m_Mutex.unlock();
            KM_WARNING << "Package is sealed by a group, entry not stored:" << source;
            return false;
        }
        if (m_PackageLog.containsBackup) {
            m_Mutex.unlock();
            if (!writeBackPending(current))
                return false;
            continue;
        }
        bool corrupted = false;
        zip = openPackage(corrupted);
        if (!zip) {
            bool restart = false;
            if (corrupted) {
                const qint32 count = ++m_CorruptOpenCounts[current];
                if (count >= kVersionCacheCorruptLimit) {
                    KM_INFO << "Starting new package";
                    restart = true;
                }
            }
            m_Mutex.unlock();
            if (restart && endPackage(current, true) && startPackage()) {
                QMutexLocker locker(&m_Mutex);
                m_CorruptOpenCounts.remove(current);
            }
            return false;
        }
        if (!lockPackage(current)) {
            zip.reset();
            m_Mutex.unlock();
            continue;
        }
        m_Mutex.unlock();
        break;
    }

    const CPath packagePath = getPackageFile(current, false);
    std::unique_ptr<QuaZipFile> entry;
    bool backedUp = false;
    bool stored = false;
    // A copy left flagged by a failed restore is written back before the
    // package changes again: a new backup must never replace it while the
    // package may be damaged.
    bool pending = false;
    {
        QMutexLocker locker(&m_Mutex);
        // Written back before the package lock was taken; flagged again
        // meanwhile only by a failure, which the next copy sees.
        pending = m_PackageLog.containsBackup;
        // A single entry is never taken for a committed group.
        if (!pending)
            m_PackageLog.batchMark.clear();
    }
    if (!zip || pending) {
        KM_CRITICAL << "Failed to backup package" << packagePath;
    } else if (!(backedUp = backupPackage(current))) {
        KM_CRITICAL << "Failed to backup package" << packagePath;
    } else {
        entry.reset(new QuaZipFile(zip.data()));
        QuaZipNewInfo newInfo(QString::fromUtf8(name));
        if (!entry->open(QIODevice::WriteOnly, newInfo, nullptr, 0, Z_DEFLATED, filter.getLevel(), false,
                filter.getWindowBits(), filter.getMemLevel(), filter.getStrategy())) {
            KM_CRITICAL << "Failed to open zip archive for writing" << entry->errorString() << packagePath;
        } else if (!copyData(abort, in.get(), entry.get(), sourceSize, &digest)) {
            KM_CRITICAL << "Failed to copy" << source << packagePath;
        } else if (zip->getZipError() != 0) {
            KM_CRITICAL << "Error writing to zip file" << zip->getZipError() << packagePath;
        } else {
            crashPoint("entry-half-written");
            entry->close();
            if (entry->getZipError() != 0) {
                KM_CRITICAL << "Error writing to zip file" << entry->getZipError() << packagePath;
            } else {
                entry.reset();
                in->close();
                if (!closePackage(zip)) {
                    KM_CRITICAL << "Failed to close zip file" << packagePath;
                } else if (!versionCacheSyncFile(packagePath)
                    || (newFile && !versionCacheSyncFolder(packagePath.parent()))) {
                    // The flag is cleared only once the new entry is on disk.
                    KM_CRITICAL << "Failed to close zip file" << packagePath;
                } else {
                    crashPoint("package-closed");
                    stored = setContainsBackup(false);
                }
            }
        }
    }

    if (!stored) {
        // Clean-up: nothing of the entry may stay, and the package must be
        // whole again before anyone else touches it.
        if (entry && entry->isOpen())
            entry->close();
        entry.reset();
        if (in->isOpen())
            in->close();
        if (zip) {
            zip->close();
            zip.reset();
        }
        if (backedUp) {
            recoverPackage();
            QMutexLocker locker(&m_Mutex);
            m_EntryCount = -1;
        }
        unlockPackage(false);
        return false;
    }
    {
        QMutexLocker locker(&m_Mutex);
        if (m_EntryCount >= 0)
            ++m_EntryCount;
    }
    resourceID = current;
    unlockPackage(false);
    if (endAfter && !endPackage(current, false))
        return false;
    return true;
}

// ---- Groups of entries -----------------------------------------------------

void CVersionCache::beginBatch()
{
    if (m_BatchOwner.load() != nullptr) {
        kmPrintAssert("!m_BatchOwner", __FILE__, __LINE__, nullptr);
        return;
    }
    spaceGlobalID();
    m_Batch = SVersionCacheBatch();
    {
        QMutexLocker locker(&m_Mutex);
        if (m_PrefetchOwner == QThread::currentThreadId()) {
            m_Batch.prefetched.swap(m_Prefetched);
            m_PrefetchOwner = nullptr;
        }
    }
    m_BatchOwner.store(QThread::currentThreadId());
}


void CVersionCache::prefetchBatchSources(const QList<CPath> &sources)
{
    if (m_BatchOwner.load() == QThread::currentThreadId()) {
        kmPrintAssert("!m_BatchOwner", __FILE__, __LINE__, nullptr);
        return;
    }
    // The group ends where the package has no more room: what lies beyond
    // would be read for nothing. What an empty group handed back is kept,
    // not read again (the group checks the file before it takes the bytes).
    qint64 packageSize = 0;
    int packageEntries = 0;
    QHash<QString, SVersionCachePrefetched> previous;
    {
        QMutexLocker locker(&m_Mutex);
        if (!m_CurrentResourceID.isEmpty()) {
            const QFileInfo info(getPackageFile(m_CurrentResourceID, false).absolutePathAndName());
            packageSize = info.exists() ? info.size() : 0;
            packageEntries = qMax(0, m_EntryCount);
        }
        if (m_PrefetchOwner == QThread::currentThreadId())
            previous.swap(m_Prefetched);
    }
    QHash<QString, SVersionCachePrefetched> prefetched;
    prefetched.reserve(sources.size());
    qint64 total = 0;
    qint64 groupBytes = 0;
    for (const CPath &source : sources) {
        if (CEncryptedFile::isInEncryptedArea(source))
            continue;
        const QString path = source.absolutePathAndName();
        if (prefetched.contains(path))
            continue;
        const auto kept = previous.find(path);
        int descriptor = -1;
        SVersionCachePrefetched facts;
        if (kept != previous.end()) {
            facts = std::move(kept.value());
        } else {
            descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
            if (descriptor < 0)
                continue;
            if (!SFileFacts::ofDescriptor(descriptor, facts)) {
                ::close(descriptor);
                continue;
            }
        }
        const qint64 entryBytes = facts.size + kVersionCacheBatchEntryOverhead;
        if (groupBytes == 0 && packageSize > 0
            && (packageSize + entryBytes > kMaxPackageSize || packageEntries >= kMaxEntries)) {
            // The package ends before the group: the group starts a new one.
            packageSize = 0;
            packageEntries = 0;
        }
        const bool room = groupBytes == 0
            || (packageSize + groupBytes + entryBytes <= kMaxPackageSize
                && packageEntries + prefetched.size() < kMaxEntries);
        groupBytes += entryBytes;
        if (room && descriptor < 0) {
            total += facts.size;
            prefetched.insert(path, std::move(facts));
        } else if (room && facts.size <= kVersionCacheBatchWholeRead
            && total + facts.size <= kVersionCacheBatchPrefetchBytes) {
            facts.bytes.resize(int(facts.size));
            qint64 done = 0;
            while (done < facts.size) {
                const ssize_t got = ::read(descriptor, facts.bytes.data() + done, size_t(facts.size - done));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                done += got;
            }
            // Bytes of a file that changed while it was read are left to the
            // group, which reads the source again.
            SVersionCachePrefetched after;
            if (done == facts.size && SFileFacts::ofDescriptor(descriptor, after) && facts.sameFile(after)) {
                CHashMd5Lease md5;
                md5.md5().addData(facts.bytes.constData(), int(facts.size));
                facts.digest = md5.md5().digest();
                if (!facts.digest.isEmpty()) {
                    total += facts.size;
                    prefetched.insert(path, std::move(facts));
                }
            }
        }
        if (descriptor >= 0)
            ::close(descriptor);
        if (!room)
            break;
    }
    QMutexLocker locker(&m_Mutex);
    m_Prefetched.swap(prefetched);
    m_PrefetchOwner = QThread::currentThreadId();
}

const CVersionCache::SVersionCachePrefetched *CVersionCache::batchPrefetched(
    const CPath &source, QIODevice *in) const
{
    if (m_Batch.prefetched.isEmpty())
        return nullptr;
    const auto found = m_Batch.prefetched.constFind(source.absolutePathAndName());
    if (found == m_Batch.prefetched.constEnd())
        return nullptr;
    const QFile *file = qobject_cast<const QFile *>(in);
    SVersionCachePrefetched now;
    if (!file || file->handle() < 0 || !SFileFacts::ofDescriptor(file->handle(), now) || !now.sameFile(*found))
        return nullptr;
    return &found.value();
}

bool CVersionCache::batchBroken() const
{
    return m_Batch.broken;
}

bool CVersionCache::batchFull() const
{
    return m_Batch.full;
}

int CVersionCache::batchEntries() const
{
    return m_Batch.entries;
}

bool CVersionCache::batchRoomFor(qint64 estimate) const
{
    QMutexLocker locker(&m_Mutex);
    return m_Batch.bytes + estimate + kVersionCacheBatchEntryOverhead <= kMaxPackageSize
        && m_EntryCount + m_Batch.entries < kMaxEntries;
}

bool CVersionCache::batchFits(qint64 size)
{
    if (m_BatchOwner.load() != QThread::currentThreadId())
        return true;
    if (m_Batch.full || m_Batch.broken)
        return false;
    // A source that streams in starts a group of its own: when its copy
    // fails half-way, only it is thrown away.
    if (m_Batch.entries > 0 && size > kVersionCacheBatchWholeRead)
        return false;
    if (m_Batch.zip || m_Batch.backedUp) {
        if (m_Batch.entries == 0 || batchRoomFor(size))
            return true;
        // No room left: the package ends with the group, as when a copy
        // finds it full.
        m_Batch.full = true;
        return false;
    }
    // Not opened yet: a package that has no room ends before the group
    // begins, never inside it (its row would join the caller's transaction).
    QMutexLocker locker(&m_Mutex);
    if (m_CurrentResourceID.isEmpty())
        return true;
    const QFileInfo info(getPackageFile(m_CurrentResourceID, false).absolutePathAndName());
    const qint64 packageSize = info.exists() ? info.size() : 0;
    if (packageSize > 0 && (packageSize + size > kMaxPackageSize || m_EntryCount >= kMaxEntries)) {
        m_Batch.full = true;
        return false;
    }
    return true;
}

bool CVersionCache::openBatchPackage(const Abort &abort, qint64 estimate, const QByteArray &name)
{
    if (name.size() != kVersionCacheBatchMarkLength) {
        KM_CRITICAL << "Failed to start a group of entries, the name is no mark:" << name;
        return false;
    }
    QSharedPointer<QuaZip> zip;
    QByteArray current;
    qint64 packageSize = 0;
    for (;;) {
        if (abort && !abort())
            return false;
        m_Mutex.lock();
        if (m_CurrentResourceID.isEmpty()) {
            m_Mutex.unlock();
            if (!startPackage())
                return false;
            continue;
        }
        current = m_CurrentResourceID;
        const QFileInfo info(getPackageFile(current, false).absolutePathAndName());
        packageSize = info.exists() ? info.size() : 0;
        if (packageSize > 0
            && (packageSize > kMaxPackageSize || m_EntryCount > kMaxEntries
                || packageSize + estimate > kMaxPackageSize)) {
            // Ended by finishBatch(), outside the caller's transaction.
            m_Mutex.unlock();
            m_Batch.full = true;
            return false;
        }
        if (sealedByOtherGroup()) {
            m_Mutex.unlock();
            KM_WARNING << "Package is sealed by another group:" << current;
            return false;
        }
        if (m_PackageLog.containsBackup) {
            // Before the package lock: the write-back may ask the database.
            m_Mutex.unlock();
            if (!writeBackPending(current))
                return false;
            continue;
        }
        bool corrupted = false;
        zip = openPackage(corrupted);
        if (!zip) {
            if (corrupted && ++m_CorruptOpenCounts[current] >= kVersionCacheCorruptLimit) {
                KM_INFO << "Starting new package";
                m_CorruptOpenCounts.remove(current);
                m_Batch.full = true;
                m_Batch.corrupt = true;
            }
            m_Mutex.unlock();
            return false;
        }
        if (!lockPackage(current)) {
            zip.reset();
            m_Mutex.unlock();
            continue;
        }
        m_Mutex.unlock();
        break;
    }
    m_Batch.locked = true;
    m_Batch.resourceID = current;
    m_Batch.newFile = packageSize == 0;
    m_Batch.bytes = packageSize;
    bool pending = false;
    {
        QMutexLocker locker(&m_Mutex);
        // Written back before the package lock was taken (see the loop).
        pending = m_PackageLog.containsBackup;
        if (!pending)
            m_PackageLog.batchMark = name;
    }
    if (!zip || pending || !backupPackage(current)) {
        KM_CRITICAL << "Failed to backup package" << getPackageFile(current, false);
        zip.reset();
        {
            QMutexLocker locker(&m_Mutex);
            m_PackageLog.batchMark.clear();
        }
        m_Batch.locked = false;
        unlockPackage(false);
        return false;
    }
    m_Batch.backedUp = true;
    m_Batch.mark = name;
    m_Batch.zip = zip;
    return true;
}

bool CVersionCache::reopenBatchPackage()
{
    QMutexLocker locker(&m_Mutex);
    if (!lockPackage(m_Batch.resourceID))
        return false;
    // Still the group's: current, its copy flagged under its mark.
    if (!m_PackageLog.containsBackup || m_PackageLog.batchMark != m_Batch.mark
        || m_PackageLog.resourceID != m_Batch.resourceID) {
        unlockPackage(true);
        return false;
    }
    bool corrupted = false;
    QSharedPointer<QuaZip> zip = openPackage(corrupted);
    if (!zip) {
        unlockPackage(true);
        return false;
    }
    m_Batch.zip = zip;
    m_Batch.locked = true;
    m_Batch.synced = false;
    return true;
}

bool CVersionCache::copyInBatch(const Abort &abort, CArchiveManager *manager, const CPath &source,
    const QByteArray &name, QByteArray &resourceID, QByteArray &digest)
{
    if (m_Batch.broken || m_Batch.full)
        return false;
    std::function<void(const CPath &)> sourceHook;
    {
        QMutexLocker locker(&versionCacheHookMutex);
        sourceHook = versionCacheSourceHook;
    }
    if (sourceHook)
        sourceHook(source);
    std::unique_ptr<QIODevice> in = versionCacheSourceDevice(source);
    if (!in->open(QIODevice::ReadOnly)) {
        KM_WARNING << "Unable to open for reading" << in->errorString() << source;
        return false;
    }
    const qint64 sourceSize = in->size();
    CFilterItem filter;
    const qint64 estimate = versionCacheEstimate(manager, source, sourceSize, filter);
    const bool whole = sourceSize <= kVersionCacheBatchWholeRead;
    const SVersionCachePrefetched *early = whole ? batchPrefetched(source, in.get()) : nullptr;
    if (early && early->size == sourceSize) {
        crashPoint("batch-entry-prefetched");
        in->close();
    } else if (whole) {
        early = nullptr;
        if (m_BatchBuffer.size() < sourceSize)
            m_BatchBuffer.resize(int(sourceSize));
        qint64 total = 0;
        while (total < sourceSize) {
            const qint64 read = in->read(m_BatchBuffer.data() + total, sourceSize - total);
            if (read <= 0)
                break;
            total += read;
        }
        if (total != sourceSize) {
            KM_WARNING << "Unable to read" << in->errorString() << total << "of" << sourceSize << "bytes" << source;
            return false;
        }
        in->close();
    }
    if (!m_Batch.zip && m_Batch.backedUp) {
        // Sealed by syncBatch(): reopened, under the caller's transaction.
        if (!batchRoomFor(estimate)) {
            m_Batch.full = true;
            return false;
        }
        if (!reopenBatchPackage()) {
            KM_WARNING << "Failed to reopen the group's package" << m_Batch.resourceID;
            return false;
        }
    } else if (!m_Batch.zip) {
        if (!openBatchPackage(abort, estimate, name))
            return false;
    } else if (!batchRoomFor(estimate)) {
        m_Batch.full = true;
        return false;
    }
    const CPath packagePath = getPackageFile(m_Batch.resourceID, false);
    QuaZipFile entry(m_Batch.zip.data());
    QuaZipNewInfo newInfo(QString::fromUtf8(name));
    bool written = false;
    if (!entry.open(QIODevice::WriteOnly, newInfo, nullptr, 0, Z_DEFLATED, filter.getLevel(), false,
            filter.getWindowBits(), filter.getMemLevel(), filter.getStrategy())) {
        KM_CRITICAL << "Failed to open zip archive for writing" << entry.errorString() << packagePath;
    } else if (whole) {
        const char *bytes = early ? early->bytes.constData() : m_BatchBuffer.constData();
        if (early) {
            digest = early->digest;
        } else {
            CHashMd5Lease md5;
            md5.md5().addData(bytes, int(sourceSize));
            digest = md5.md5().digest();
        }
        // A digest the crypto library failed fails the copy.
        written = !digest.isEmpty() && entry.write(bytes, sourceSize) == sourceSize;
        if (!written)
            KM_CRITICAL << "Unable to write to zip file" << entry.errorString() << packagePath;
    } else {
        written = copyData(abort, in.get(), &entry, sourceSize, &digest, &m_BatchBuffer, true);
        if (!written)
            KM_CRITICAL << "Failed to copy" << source << packagePath;
    }
    if (entry.isOpen())
        entry.close();
    if (!written || entry.getZipError() != 0 || m_Batch.zip->getZipError() != 0) {
        // Half an entry: the package is written back when the group ends.
        KM_CRITICAL << "Error writing to zip file" << entry.getZipError() << packagePath;
        m_Batch.broken = true;
        return false;
    }
    crashPoint("batch-entry-written");
    ++m_Batch.entries;
    m_Batch.bytes += estimate + kVersionCacheBatchEntryOverhead;
    if (whole)
        batchStartWriteback(sourceSize);
    resourceID = m_Batch.resourceID;
    return true;
}

void CVersionCache::batchStartWriteback(qint64 written)
{
    m_Batch.unwritten += written;
    if (m_Batch.unwritten < kVersionCacheWritebackStep || m_Batch.resourceID.isEmpty())
        return;
    m_Batch.unwritten = 0;
    if (m_Batch.writeback < 0) {
        const CPath packagePath = getPackageFile(m_Batch.resourceID, false);
        m_Batch.writeback =
            ::open(QFile::encodeName(packagePath.absolutePathAndName()).constData(), O_RDONLY | O_CLOEXEC);
        if (m_Batch.writeback < 0)
            return;
    }
    // Only a hint: the bytes are on disk after syncBatch(), not before.
    ::sync_file_range(m_Batch.writeback, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool CVersionCache::syncBatch()
{
    if (m_BatchOwner.load() != QThread::currentThreadId()) {
        kmPrintAssert("m_BatchOwner == current", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (m_Batch.broken)
        return false;
    if (!m_Batch.zip)
        return true;
    const CPath packagePath = getPackageFile(m_Batch.resourceID, false);
    if (!closePackage(m_Batch.zip) || !versionCacheSyncFile(packagePath)
        || (m_Batch.newFile && !versionCacheSyncFolder(packagePath.parent()))) {
        KM_CRITICAL << "Failed to close zip file" << packagePath;
        m_Batch.broken = true;
        return false;
    }
    m_Batch.newFile = false;
    crashPoint("batch-synced");
    m_Batch.synced = true;
    // Sealed: readers may open the package while the caller records its
    // rows; nobody writes it, ends it or writes its copy back meanwhile.
    {
        QMutexLocker locker(&m_Mutex);
        m_SealedResourceID = m_Batch.resourceID;
        m_Batch.locked = false;
        unlockPackage(true);
    }
    crashPoint("batch-sealed");
    return true;
}

QByteArray CVersionCache::batchMark() const
{
    return m_Batch.backedUp ? m_Batch.mark : QByteArray();
}

bool CVersionCache::remarkBatch(const QByteArray &name)
{
    if (m_BatchOwner.load() != QThread::currentThreadId() || !m_Batch.backedUp
        || name.size() != kVersionCacheBatchMarkLength) {
        kmPrintAssert("m_BatchOwner == current && backedUp", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (name == m_Batch.mark)
        return true;
    QMutexLocker locker(&m_Mutex);
    if (!m_PackageLog.containsBackup || m_PackageLog.batchMark != m_Batch.mark
        || m_PackageLog.resourceID != m_Batch.resourceID)
        return false;
    m_PackageLog.batchMark = name;
    if (!m_PackageLog.writeHeaderDurably()) {
        // Unknown which mark the disk holds: the group must not commit.
        KM_WARNING << "Failed to move the batch mark" << m_Batch.resourceID;
        m_Batch.broken = true;
        return false;
    }
    m_Batch.mark = name;
    return true;
}

bool CVersionCache::finishBatch(bool committed)
{
    if (m_BatchOwner.load() != QThread::currentThreadId()) {
        kmPrintAssert("m_BatchOwner == current", __FILE__, __LINE__, nullptr);
        return false;
    }
    bool ok = true;
    if (m_Batch.zip) {
        m_Batch.zip->close();
        m_Batch.zip.reset();
    }
    if (m_Batch.writeback >= 0)
        ::close(m_Batch.writeback);
    m_Batch.writeback = -1;
    // A committed group that filled its package ends it below, its row in a
    // transaction of its own. The database lock is held from here to that
    // row: no other transaction commits in between, so a flagged header
    // still on disk names a mark whose row names the package (a start keeps
    // the package); once the package has its row, a start ignores the log
    // for it (startPackage()). The flag's clear then needs no sync of its
    // own: the next header sync carries it, always before the log's copy is
    // written over (backupPackage()).
    const bool endsHere = committed && m_Batch.full && !m_Batch.corrupt && m_Batch.backedUp && m_Batch.synced
        && !m_Batch.broken;
    std::unique_ptr<CVersionCacheDatabaseLock> endingLock;
    if (endsHere)
        endingLock.reset(new CVersionCacheDatabaseLock);
    bool clearDeferred = false;
    if (m_Batch.backedUp) {
        // The package lock again (a sealed group gave it up): readers may
        // hold it, none of them waits for the database lock.
        bool ours = false;
        {
            QMutexLocker locker(&m_Mutex);
            if (!m_Batch.locked)
                m_Batch.locked = lockPackage(m_Batch.resourceID);
            ours = m_Batch.locked && m_PackageLog.containsBackup && m_PackageLog.batchMark == m_Batch.mark
                && m_PackageLog.resourceID == m_Batch.resourceID;
        }
        if (!ours) {
            KM_WARNING << "The group's package copy is gone:" << m_Batch.resourceID;
        } else if (committed && m_Batch.synced && !m_Batch.broken) {
            // The mark stays until the flag is known clear: until then a
            // write-back asks the database first.
            crashPoint("batch-committed");
            ok = setContainsBackup(false, !endsHere);
            clearDeferred = endsHere && ok;
            if (clearDeferred)
                crashPoint("batch-clear-written");
            QMutexLocker locker(&m_Mutex);
            if (ok) {
                // A clear not yet on disk keeps the mark (see the end).
                if (!clearDeferred)
                    m_PackageLog.batchMark.clear();
                if (m_EntryCount >= 0)
                    m_EntryCount += m_Batch.entries;
            }
        } else {
            // Nothing of the group was committed: no need to ask the
            // database (which a package lock holder never waits for).
            ok = recoverPackage(true);
            QMutexLocker locker(&m_Mutex);
            m_EntryCount = -1;
        }
    }
    {
        QMutexLocker locker(&m_Mutex);
        if (!m_SealedResourceID.isEmpty() && m_SealedResourceID == m_Batch.resourceID) {
            m_SealedResourceID.clear();
            m_PackageFree.wakeAll();
        }
        if (m_Batch.locked)
            unlockPackage(true);
        m_Batch.locked = false;
    }
    const bool full = m_Batch.full;
    const bool corrupt = m_Batch.corrupt;
    const QByteArray deferredMark = m_Batch.mark;
    const QByteArray current = currentResourceID();
    if (m_Batch.entries == 0 && !m_Batch.prefetched.isEmpty()) {
        // A group that ended before its first entry (the package was full)
        // hands its bytes to the thread's next group.
        QMutexLocker locker(&m_Mutex);
        m_Prefetched.swap(m_Batch.prefetched);
        m_PrefetchOwner = QThread::currentThreadId();
    }
    m_Batch = SVersionCacheBatch();
    m_BatchOwner.store(nullptr);
    // A full package ends now, its row in a transaction of its own.
    if (ok && full && !current.isEmpty() && !endPackage(current, corrupt))
        ok = false;
    if (clearDeferred) {
        QMutexLocker locker(&m_Mutex);
        if (current.isEmpty() || m_LastEndedWithRow != current) {
            // Not ended with a row: the clear must be on disk before the
            // database lock goes.
            const bool ours = m_PackageLog.resourceID == current && m_PackageLog.batchMark == deferredMark;
            if (openLog() && m_PackageLog.writeHeaderDurably()) {
                if (ours)
                    m_PackageLog.batchMark.clear();
            } else {
                KM_WARNING << "Failed to write the package log after a group" << current;
                // Unknown on disk: still flagged for a write-back, which
                // asks the database for the mark first.
                if (ours)
                    m_PackageLog.containsBackup = true;
                ok = false;
            }
        }
    }
    return ok;
}

bool CVersionCache::copyData(const Abort &abort, QIODevice *in, QIODevice *out, qint64 size, QByteArray *digest,
    QByteArray *reuse, bool writeback)
{
    if (!in) {
        kmPrintAssert("inFile", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!out) {
        kmPrintAssert("outFile", __FILE__, __LINE__, nullptr);
        return false;
    }
    const int wanted = int(qMin<qint64>(kVersionCacheCopyBuffer, qMax<qint64>(size, 1)));
    QByteArray own;
    QByteArray &buffer = reuse ? *reuse : own;
    if (buffer.size() < wanted)
        buffer.resize(wanted);
    const qint64 piece = qMin<qint64>(buffer.size(), kVersionCacheCopyBuffer);
    CHashMd5Lease md5;
    // An entry's bytes are counted for the file-content warning here; a
    // source or target file counts its own (CFile).
    const QuaZipFile *const entry = qobject_cast<const QuaZipFile *>(in);
    qint64 total = 0;
    while (total < size && !in->atEnd()) {
        if (abort && !abort())
            return false;
        const qint64 read = in->read(buffer.data(), qMin<qint64>(piece, size - total));
        if (read <= 0) {
            KM_CRITICAL << "Unexpected EOF" << in->errorString();
            return false;
        }
        if (entry) {
            CFileContentWatch::noteRead(
                entry, read, "CVersionCache::copyData", [entry] { return versionCacheEntryText(*entry); });
        }
        if (digest)
            md5.md5().addData(buffer.constData(), int(read));
        if (out->write(buffer.constData(), read) != read) {
            KM_CRITICAL << "Unable to write to zip file" << out->errorString();
            return false;
        }
        total += read;
        if (writeback)
            batchStartWriteback(read);
    }
    // A source that shrank, or an entry shorter than its recorded size, is
    // a failed copy, never a short version.
    if (total != size) {
        KM_CRITICAL << "Short copy:" << total << "of" << size << "bytes";
        return false;
    }
    if (digest) {
        // A digest the crypto library failed fails the copy, never an
        // empty fingerprint handed on.
        *digest = md5.md5().digest();
        if (digest->isEmpty())
            return false;
    }
    return true;
}

// ---- Reading an entry ------------------------------------------------------

bool CVersionCache::copyOut(Abort abort, QIODevice *out, const QByteArray &resourceID, const QByteArray &name,
    QByteArray &digest, qint64 &size)
{
    if (!out) {
        kmPrintAssert("out_file", __FILE__, __LINE__, nullptr);
        return false;
    }
    spaceGlobalID();
    bool locked = false;
    {
        QMutexLocker locker(&m_Mutex);
        locked = lockPackage(resourceID);
    }
    const auto finish = [&](bool result) {
        if (out->isOpen())
            out->close();
        if (locked)
            unlockPackage(false);
        return result;
    };
    const CPath path = getPackageFile(resourceID, false);
    if (path.isEmpty())
        return finish(false);
    QSharedPointer<QuaZip> zip = versionCacheNewZip(path);
    if (!zip->open(QuaZip::mdUnzip)) {
        // endPackage() holds the database lock while it waits for the
        // package lock: never the other way round.
        if (locked) {
            unlockPackage(false);
            locked = false;
        }
        CVersionCacheDatabaseLock database;
        if (!QFileInfo::exists(path.absolutePathAndName())) {
            KM_WARNING << "Resource does not exist" << name << path;
            if (CArchiveManager *archive = CArchiveManager::instance())
                archive->removePackageFromDB(m_SpaceID, resourceID, 0, true);
        } else {
            KM_CRITICAL << "Failed to open zip file" << zip->getZipError() << path;
        }
        zip.reset();
        return finish(false);
    }
    QuaZipFile entry(zip.data());
    if (!zip->setCurrentFile(QString::fromUtf8(name), QuaZip::csSensitive) || !entry.open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "Failed to open component" << name << entry.errorString() << path;
        zip.reset();
        return finish(false);
    }
    if (entry.getZipError() != 0) {
        KM_CRITICAL << "Failed to open component" << name << entry.getZipError() << path;
        entry.close();
        zip.reset();
        return finish(false);
    }
    QuaZipFileInfo64 info;
    if (!entry.getFileInfo(&info)) {
        // Without the entry's size there is nothing sound to copy.
        KM_CRITICAL << "Failed to get zip info" << name << path;
        entry.close();
        zip.reset();
        return finish(false);
    }
    const qint64 expected = qint64(info.uncompressedSize);
    if (!copyData(abort, &entry, out, expected, &digest)) {
        KM_CRITICAL << "Failed to copy" << name << path;
        entry.close();
        zip.reset();
        return finish(false);
    }
    size = expected;
    if (zip->getZipError() != 0) {
        KM_CRITICAL << "Error reading zip file" << zip->getZipError() << path;
        entry.close();
        zip.reset();
        return finish(false);
    }
    out->close();
    entry.close();
    // Closing the entry checks its CRC.
    if (entry.getZipError() != 0 || zip->getZipError() != 0) {
        KM_CRITICAL << "Error closing zip file" << entry.getZipError() << path;
        zip.reset();
        return finish(false);
    }
    zip.reset();
    if (locked) {
        unlockPackage(false);
        locked = false;
    }
    CDBAPI().updatePackageAccessTime(resourceID);
    return true;
}

bool CVersionCache::copyOut(Abort abort, const QByteArray &resourceID, const QByteArray &name, const CPath &target,
    QByteArray &digest, qint64 &size, bool overwrite)
{
    const QString targetPath = target.absolutePathAndName();
    if (targetPath.isEmpty() || getPackageFile(resourceID, false).isEmpty())
        return false;
    if (!overwrite && QFileInfo::exists(targetPath)) {
        KM_CRITICAL << "Unable to open file for writing" << "target exists" << target;
        return false;
    }
    // Written beside the target under a name the scanner's filters hide,
    // and renamed over it once complete and on disk.
    const QFileInfo targetInfo(targetPath);
    const QString workPath =
        targetInfo.path() + QStringLiteral("/~") + targetInfo.fileName() + QStringLiteral(".~km.tmp");
    QFile::remove(workPath);
    std::unique_ptr<QIODevice> out;
    if (CEncryptedFile::isInEncryptedArea(target))
        out.reset(new CEncryptedFile(workPath));
    else
        out.reset(new CFile(CPath(workPath)));
    if (!out->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        KM_CRITICAL << "Unable to open file for writing" << out->errorString() << target;
        QFile::remove(workPath);
        return false;
    }
    QByteArray written;
    qint64 length = 0;
    QIODevice *device = out.get();
    bool copied = copyOut(abort, device, resourceID, name, written, length);
    if (CEncryptedFile *encrypted = dynamic_cast<CEncryptedFile *>(device))
        copied = copied && !encrypted->closeFailed();
    else if (QFile *plain = dynamic_cast<QFile *>(device))
        copied = copied && plain->error() == QFileDevice::NoError;
    out.reset();
    if (copied) {
        QFile work(workPath);
        copied = work.open(QIODevice::ReadOnly) && ::fdatasync(work.handle()) == 0;
        work.close();
        copied = copied && ::rename(QFile::encodeName(workPath).constData(), QFile::encodeName(targetPath).constData()) == 0;
        if (!copied)
            KM_CRITICAL << "Unable to open file for writing" << "rename failed" << target;
    }
    if (!copied) {
        QFile::remove(workPath);
        return false;
    }
    digest = written;
    size = length;
    return true;
}

bool CVersionCache::copyOutForExport(Abort abort, const QByteArray &resourceID, const QByteArray &name,
    QuaZipFile *target)
{
    QByteArray digest;
    qint64 size = 0;
    return copyOut(std::move(abort), target, resourceID, name, digest, size);
}

// ---- Asking and removing ---------------------------------------------------

bool CVersionCache::exists(const QByteArray &resourceID, bool markAccessed)
{
    spaceGlobalID();
    {
        QMutexLocker locker(&m_Mutex);
        if (!resourceID.isEmpty() && resourceID == m_CurrentResourceID)
            return true;
    }
    if (!CPathComponentCheck::isPathID(resourceID))
        return false;
    bool ok = false;
    CDBPackage package = CDBPackage::getEntryByResourceID(resourceID, &ok);
    if (!ok || package.getID() == 0 || package.getStatus() == S_ON_SERVER)
        return false;
    const CPath path = getPackageFile(resourceID, false);
    if (!path.isEmpty() && QFileInfo::exists(path.absolutePathAndName())) {
        const qint64 now = versionCacheNow();
        if (markAccessed && now - qint64(package.getAccessTimeDouble()) > kVersionCacheAccessRefreshMSecs) {
            package.setAccessTimeDouble(double(now));
            package.commitDB(CDBPackage::CommitMode(0));
        }
        return true;
    }
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
    KM_CRITICAL << "(!packageExistsInFS && packageExistsInDB):" << resourceID;
    if (CArchiveManager *archive = CArchiveManager::instance())
        archive->removePackageFromDB(package, package.getStatus() == S_NEW);
    return false;
}

qint64 CVersionCache::getPackageSize(const QByteArray &resourceID)
{
    QByteArray id = resourceID;
    if (id.isEmpty())
        id = currentResourceID();
    if (id.isEmpty())
        return 0;
    const CPath path = getPackageFile(id, false);
    if (path.isEmpty())
        return 0;
    const QFileInfo info(path.absolutePathAndName());
    return info.exists() ? info.size() : 0;
}

bool CVersionCache::remove(const QByteArray &resourceID, bool deleteRow)
{
    const QByteArray globalID = spaceGlobalID();
    CVersionCacheDatabaseLock database;
    QMutexLocker locker(&m_Mutex);
    if (!resourceID.isEmpty() && resourceID == m_CurrentResourceID) {
        locker.unlock();
        if (!endPackage(resourceID, false))
            return false;
        locker.relock();
    }
    m_CorruptOpenCounts.remove(resourceID);
    CArchiveManager *archive = CArchiveManager::instance();
    if (!archive)
        return false;
    return archive->removePackage(m_SpaceID, globalID, resourceID, deleteRow);
}

bool CVersionCache::remove(const QList<CDBPackage> &packages, bool deleteRow)
{
    const QByteArray globalID = spaceGlobalID();
    CVersionCacheDatabaseLock database;
    QMutexLocker locker(&m_Mutex);
    for (const CDBPackage &package : packages) {
        const QByteArray id = package.getResourceID();
        if (!id.isEmpty() && id == m_CurrentResourceID) {
            locker.unlock();
            if (!endPackage(id, false))
                return false;
            locker.relock();
        }
        m_CorruptOpenCounts.remove(id);
    }
    CArchiveManager *archive = CArchiveManager::instance();
    if (!archive)
        return false;
    return archive->removePackages(m_SpaceID, globalID, packages, deleteRow);
}

// ---- Package log -----------------------------------------------------------

bool CVersionCache::backupPackage(const QByteArray &resourceID)
{
    QMutexLocker locker(&m_Mutex);
    if (!openLog())
        return false;
    KM_ASSERT(m_PackageLog.resourceID == resourceID);
    KM_ASSERT(!m_PackageLog.containsBackup);
    m_PackageLog.resourceID = resourceID;
    m_PackageLog.containsBackup = false;
    const CPath packagePath = getPackageFile(resourceID, true);
    CFile package(packagePath);
    const auto fail = [&]() {
        if (package.isOpen())
            package.close();
        m_PackageLog.closePackageLog();
        return false;
    };
    qint64 copySize = 0;
    if (package.exists()) {
        if (!package.open(QIODevice::ReadOnly)) {
            KM_CRITICAL << "Backup: unable to open for rading" << package.errorString() << packagePath;
            return fail();
        }
        copySize = package.size();
    }
    // The flag must be clear on disk before the copy is overwritten; after
    // the previous entry it already is. An empty copy overwrites nothing: a
    // flagged header that may still be on disk is one whose package is kept
    // (its group committed, or the package has its row), and a copy it
    // names that is cut short below is not written back.
    if (copySize != 0 && !m_PackageLog.flagDurablyClear()
        && !m_PackageLog.writeHeaderDurably())
        return fail();
    m_PackageLog.packageSize = copySize;
    if (m_PackageLog.dataOffset == 0)
        m_PackageLog.dataOffset = CPackageLog::kDefaultDataOffset;
    if (!m_PackageLog.file.flush()) {
        KM_CRITICAL << "Backup: failed to seek package log" << m_PackageLog.file.errorString() << m_PackageLog.path;
        return fail();
    }
    // The log still holds the copy taken before the previous entry, and an
    // appended entry leaves most of the package as it was: blocks the log
    // already holds are compared, not written again. The copy goes through
    // the descriptor, leaving the device's position and buffer alone.
    const int descriptor = m_PackageLog.file.handle();
    const qint64 logSize = m_PackageLog.file.size();
    if (m_PackageBlock.size() != kVersionCacheBackupBlock)
        m_PackageBlock.resize(int(kVersionCacheBackupBlock));
    if (m_LogBlock.size() != kVersionCacheBackupBlock)
        m_LogBlock.resize(int(kVersionCacheBackupBlock));
    qint64 copied = 0;
    while (copied < m_PackageLog.packageSize) {
        const qint64 left = m_PackageLog.packageSize - copied;
        const qint64 length = qMin(left, kVersionCacheBackupBlock);
        if (package.read(m_PackageBlock.data(), length) != length) {
            KM_CRITICAL << "Backup: unable to read package" << packagePath << length << left << m_PackageLog.dataOffset;
            return fail();
        }
        const qint64 at = qint64(m_PackageLog.dataOffset) + copied;
        const bool held = at + length <= logSize
            && ::pread(descriptor, m_LogBlock.data(), size_t(length), off_t(at)) == ssize_t(length)
            && std::memcmp(m_LogBlock.constData(), m_PackageBlock.constData(), size_t(length)) == 0;
        if (!held && ::pwrite(descriptor, m_PackageBlock.constData(), size_t(length), off_t(at)) != ssize_t(length)) {
            KM_CRITICAL << "Backup: unable write package log" << qt_error_string(errno) << length << left
                        << m_PackageLog.dataOffset << m_PackageLog.path;
            return fail();
        }
        copied += length;
    }
    if (package.isOpen())
        package.close();
    // The log reaches to the end of the copy even when it is empty: a
    // shorter log counts as an incomplete copy and would not be restored.
    const qint64 end = qint64(m_PackageLog.dataOffset) + m_PackageLog.packageSize;
    if (m_PackageLog.file.size() < end && !m_PackageLog.file.resize(end)) {
        KM_CRITICAL << "Backup: unable write package log" << m_PackageLog.file.errorString() << 0 << 0
                    << m_PackageLog.dataOffset << m_PackageLog.path;
        return fail();
    }
    // Size and ID (and the copy) on disk first, the flag after them. An
    // empty copy has nothing the flag must wait for: one header write, a
    // single sector (as every header write here relies on), carries ID,
    // size, mark and flag together, and nothing is written to the package
    // before that sync returns.
    if (m_PackageLog.packageSize != 0 && !m_PackageLog.writeHeaderDurably())
        return fail();
    crashPoint("backup-copied");
    m_PackageLog.containsBackup = true;
    if (!m_PackageLog.writeHeaderDurably()) {
        // Without the flag on disk a crash while writing would not be undone:
        // the entry is not written.
        KM_WARNING << "Failed to remove contains Backup bit";
        m_PackageLog.containsBackup = false;
        return fail();
    }
    crashPoint("backup-flagged");
    return true;
}

bool CVersionCache::setContainsBackup(bool flag, bool durable)
{
    QMutexLocker locker(&m_Mutex);
    const bool previous = m_PackageLog.containsBackup;
    m_PackageLog.containsBackup = flag;
    if (!m_PackageLog.writeHeader() || (durable && !m_PackageLog.sync())) {
        KM_WARNING << "Failed to set the contains backup flag to zero!!";
        // What the disk holds is unknown: treated as still flagged, so the
        // package is written back before it changes again.
        m_PackageLog.containsBackup = previous || flag;
        return false;
    }
    return true;
}

bool CVersionCache::recoverPackage(bool uncommitted)
{
    // A group's rows name its first entry (the batch mark) once the group
    // was committed: then the package holds what the rows say, and writing
    // the copy back would lose committed entries. The database is asked
    // before m_Mutex is taken (lock order).
    QByteArray mark;
    QByteArray logged;
    {
        QMutexLocker locker(&m_Mutex);
        if (!openLog() || !m_PackageLog.containsBackup)
            return true;
        mark = m_PackageLog.batchMark;
        logged = m_PackageLog.resourceID;
    }
    bool committed = false;
    if (!mark.isEmpty() && !uncommitted) {
        bool found = false;
        const CDBVersion version = CDBVersion::getEntryByGlobalID(mark, &found);
        if (!found) {
            KM_CRITICAL << "Recovery: unable to look up the batch mark" << mark;
            return false;
        }
        committed = version.getID() != 0 && !logged.isEmpty() && version.getResourceID() == logged;
    }
    QMutexLocker locker(&m_Mutex);
    if (!openLog() || !m_PackageLog.containsBackup)
        return true;
    if (committed && m_PackageLog.batchMark == mark) {
        m_PackageLog.containsBackup = false;
        m_PackageLog.packageSize = 0;
        if (m_PackageLog.writeHeaderDurably()) {
            KM_INFO << "Recovery: kept the package of a committed group" << logged;
            m_PackageLog.batchMark.clear();
            m_EntryCount = -1;
            return true;
        }
        m_PackageLog.containsBackup = true;
        return false;
    }
    const CPath packagePath = getPackageFile(m_PackageLog.resourceID, true);
    if (packagePath.isEmpty())
        return false;
    QFile package(packagePath.absolutePathAndName());
    bool done = false;
    if (!package.open(QIODevice::ReadWrite)) {
        KM_CRITICAL << "Recovery: unable to open for writing" << package.errorString() << packagePath;
    } else if (!m_PackageLog.file.seek(m_PackageLog.dataOffset)) {
        KM_CRITICAL << "Failed to seek package backup" << m_PackageLog.file.errorString() << m_PackageLog.path;
    } else if (!package.resize(0)) {
        KM_CRITICAL << "Recovery: unable set package size to 0" << package.errorString() << packagePath;
    } else {
        qint64 left = m_PackageLog.packageSize;
        bool copied = true;
        bool first = true;
        if (m_PackageBlock.size() != kVersionCacheBackupBlock)
            m_PackageBlock.resize(int(kVersionCacheBackupBlock));
        // Read through the descriptor, as the copy was written.
        const int descriptor = m_PackageLog.file.handle();
        while (left > 0) {
            const qint64 length = qMin(left, kVersionCacheBackupBlock);
            const off_t at = off_t(m_PackageLog.dataOffset + m_PackageLog.packageSize - left);
            if (::pread(descriptor, m_PackageBlock.data(), size_t(length), at) != ssize_t(length)) {
                KM_CRITICAL << "Unable to read package backup" << length << left << m_PackageLog.dataOffset
                            << m_PackageLog.path;
                copied = false;
                break;
            }
            if (package.write(m_PackageBlock.constData(), length) != length) {
                KM_CRITICAL << "Recovery: unable write package" << package.errorString() << length << left
                            << m_PackageLog.dataOffset << packagePath;
                copied = false;
                break;
            }
            left -= length;
            if (first) {
                first = false;
                if (!package.flush()) {
                    copied = false;
                    break;
                }
                crashPoint("recovery-copying");
            }
        }
        if (copied) {
            if (!package.flush() || ::fdatasync(package.handle()) != 0) {
                KM_CRITICAL << "Recovery: failed to flush package" << package.errorString() << packagePath;
            } else {
                const qint64 size = m_PackageLog.packageSize;
                const QByteArray keptMark = m_PackageLog.batchMark;
                m_PackageLog.containsBackup = false;
                m_PackageLog.packageSize = 0;
                m_PackageLog.batchMark.clear();
                if (m_PackageLog.writeHeaderDurably()) {
                    done = true;
                } else {
                    // Unknown on disk: the copy is still there and is
                    // written back again.
                    m_PackageLog.containsBackup = true;
                    m_PackageLog.packageSize = size;
                    m_PackageLog.batchMark = keptMark;
                }
            }
        }
    }
    if (package.isOpen())
        package.close();
    return done;
}

void CVersionCache::initVersionCache()
{
    m_Open = true;
    spaceGlobalID();
    CPath logFile;
    {
        QMutexLocker locker(&m_Mutex);
        logFile = getPackageLogPath();
        if (logFile.isEmpty() || !QFileInfo::exists(logFile.absolutePathAndName()))
            return;
    }
    if (startPackage()) {
        recoverPackage();
        return;
    }
    KM_CRITICAL << "Failed to start package!" << logFile;
    QMutexLocker locker(&m_Mutex);
    m_PackageLog.closePackageLog();
    if (!QFile::remove(logFile.absolutePathAndName())) {
        KM_WARNING << "Correction of previous bug that created a directory:" << logFile;
        if (!CDir().rmdir(logFile, true, false))
            KM_CRITICAL << "Failed to remove package!?" << logFile;
    }
}

void CVersionCache::closeCache()
{
    QMutexLocker locker(&m_Mutex);
    m_PackageLog.closePackageLog();
    m_Open = false;
}

void CVersionCache::checkAndRemovePackageLog()
{
    // Tested under the mutex: the log's members change on other threads.
    QMutexLocker locker(&m_Mutex);
    if (m_PackageLog.removable(m_CurrentResourceID))
        m_PackageLog.removePackageLog();
}

// ---- Blobs -----------------------------------------------------------------

namespace {

// A transfer file of the Space named by the resource ID; empty (logged)
// unless the ID is a plain one.
CPath versionCacheTransferFile(quint32 spaceID, const QByteArray &resourceID, bool incoming)
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    if (spaceID == 0 || !spaces || !CPathComponentCheck::isPathID(resourceID)) {
        KM_CRITICAL << "Refusing a transfer path. Resource:" << resourceID;
        return CPath();
    }
    return spaces->getTransferPathForSpace(spaceID, incoming, QString::fromLatin1(resourceID));
}

// An entry name of a package that may become a file name in a folder: one
// plain component.
bool versionCachePlainEntryName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && !name.contains(QChar(0));
}

} // namespace

bool CVersionCache::copyOutAndEncrypt(
    Abort abort, const QByteArray &resourceID, QByteArray &digest, bool &exists, qint64 &size)
{
    exists = true;
    size = 0;
    const CPath packagePath = getPackageFile(resourceID, false);
    const CPath transferPath = versionCacheTransferFile(m_SpaceID, resourceID, false);
    if (packagePath.isEmpty() || transferPath.isEmpty())
        return false;
    // Held for the whole copy: its key encrypts the blob.
    const QSharedPointer<CSpace> space = m_Space.lock();
    if (!space) {
        KM_WARNING << "Failed to prepare a blob: its Space is gone. Resource:" << resourceID;
        return false;
    }
    bool current = false;
    {
        QMutexLocker locker(&m_Mutex);
        current = m_CurrentResourceID == resourceID;
    }
    if (current && !endPackage(resourceID, false))
        return false;

    CEncryptedFile package(packagePath);
    if (!package.open(QIODevice::ReadOnly)) {
        if (!QFileInfo::exists(packagePath.absolutePathAndName())) {
            KM_WARNING << "Resource does not exist" << packagePath << package.errorString();
            exists = false;
            return true;
        }
        KM_CRITICAL << "Unable to open for reading" << packagePath << package.errorString();
        return false;
    }
    CDir().mkpath(transferPath.parent());
    CFile transfer(transferPath);
    if (!transfer.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        KM_CRITICAL << "Unable to open for writing" << transferPath << transfer.errorString();
        return false;
    }
    const quint32 word = BlobFileFormat::versionWord(1);
    char prefix[4];
    qToLittleEndian(word, prefix);
    if (transfer.write(prefix, 4) != 4) {
        KM_CRITICAL << "Failed to write header" << 4 << transfer.errorString() << transfer.fileName();
        return false;
    }
    CAESMd5Crypter crypter(1);
    const CKeyAES key = space->getSpaceKeyBytes();
    QByteArray md5;
    if (!crypter.copyAndEncryptWithPrefix(abort, key, package, transfer, md5, prefix, 4)) {
        KM_CRITICAL << "Failed to encrypt," << crypter.getErrorString() << package.fileName() << transfer.fileName();
        return false;
    }
    if (!transfer.flush()) {
        KM_CRITICAL << "Failed to flush" << transferPath << transfer.errorString();
        return false;
    }
    size = transfer.size();
    transfer.close();
    package.close();
    digest = md5;
    return true;
}

namespace {

// Where copyInAndDecrypt writes the package before renaming it into place.
QString versionCacheIncomingWorkFile(const CPath &packagePath)
{
    const QFileInfo packageInfo(packagePath.absolutePathAndName());
    return packageInfo.path() + QStringLiteral("/~") + packageInfo.fileName() + QStringLiteral(".~km.tmp");
}

} // namespace

QList<CPath> CVersionCache::downloadFiles(const QByteArray &resourceID)
{
    const CPath transferPath = versionCacheTransferFile(m_SpaceID, resourceID, true);
    const CPath packagePath = getPackageFile(resourceID, false);
    if (transferPath.isEmpty() || packagePath.isEmpty())
        return QList<CPath>();
    return {transferPath, CPath(versionCacheIncomingWorkFile(packagePath)), packagePath};
}

bool CVersionCache::copyInAndDecrypt(Abort abort, const QByteArray &resourceID, bool &discard)
{
    KM_INFO << "adding package to fs:" << resourceID;
    const CPath transferPath = versionCacheTransferFile(m_SpaceID, resourceID, true);
    if (transferPath.isEmpty())
        return false;
    // Held for the whole copy: its key decrypts the blob.
    const QSharedPointer<CSpace> space = m_Space.lock();
    if (!space) {
        KM_WARNING << "Failed to add a package: its Space is gone. Resource:" << resourceID;
        return false;
    }
    CFile transfer(transferPath);
    if (!transfer.open(QIODevice::ReadOnly)) {
        KM_CRITICAL << "Unable to open for reading" << transferPath << transfer.errorString();
        return false;
    }
    const CPath packagePath = getPackageFile(resourceID, true);
    if (packagePath.isEmpty())
        return false;
    // Decrypted beside the package and renamed over it once whole and on
    // disk: no step, crash included, leaves a partial package under its name.
    const QString workPath = versionCacheIncomingWorkFile(packagePath);
    QFile::remove(workPath);
    std::unique_ptr<CEncryptedFile> package(new CEncryptedFile(workPath));
    auto cleanUp = [&]() {
        transfer.close();
        package.reset();
        QFile::remove(workPath);
        return false;
    };
    if (!package->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        KM_CRITICAL << "Unable to open for writing" << packagePath << package->errorString();
        return cleanUp();
    }
    char wordBytes[4];
    if (transfer.read(wordBytes, 4) != 4) {
        KM_WARNING << "Failed to read version" << transfer.errorString() << transfer.fileName() << transfer.size();
        discard = true;
        return cleanUp();
    }
    const quint32 word = qFromLittleEndian<quint32>(wordBytes);
    const quint32 version = BlobFileFormat::decodeVersion(word);
    if (version > BlobFileFormat::MaxVersion) {
        KM_WARNING << "Discarding blob with invalid version" << version << word << transfer.fileName();
        discard = true;
        return cleanUp();
    }
    if (version >= 2) {
        char checkBytes[4];
        if (transfer.read(checkBytes, 4) != 4) {
            KM_WARNING << "Failed to read check bytes" << transfer.errorString() << transfer.fileName();
            if (transfer.size() <= 7)
                discard = true;
            return cleanUp();
        }
        const quint32 check = qFromLittleEndian<quint32>(checkBytes);
        if (check != BlobFileFormat::checkWord(word)) {
            KM_WARNING << "Discarding blob with invalid header" << word << check << transfer.fileName();
            discard = true;
            return cleanUp();
        }
        KM_WARNING << "Blob with unsupported version received (upgrade required)" << version << transfer.fileName();
        space->setUpgradeRequired();
        return cleanUp();
    }
    CAESCrypter crypter(1);
    if (!crypter.decrypt(abort, space->getSpaceKeyBytes(), transfer, *package)) {
        KM_CRITICAL << "Failed to decrypt," << crypter.getErrorString() << transferPath << packagePath;
        discard = true;
        return cleanUp();
    }
    if (!package->flush() || !package->closeChecked()) {
        KM_CRITICAL << "Failed to flush" << packagePath << package->errorString();
        return cleanUp();
    }
    package.reset();
    transfer.close();
    const qint64 plainSize = CEncryptedFile(workPath).size();
    if (plainSize < 0 || !versionCacheSyncFile(CPath(workPath))
        || ::rename(QFile::encodeName(workPath).constData(),
               QFile::encodeName(packagePath.absolutePathAndName()).constData())
            != 0) {
        KM_CRITICAL << "Failed to flush" << packagePath << "rename";
        QFile::remove(workPath);
        return false;
    }
    KM_INFO << "package sucessfully added to fs:" << resourceID;
    CArchiveManager *archive = CArchiveManager::instance();
    if (!archive || !archive->addPackageToDB(m_SpaceID, resourceID, plainSize, S_DOWNLOADED)) {
        // Not recorded: the file must not outlive the failure unaccounted.
        QFile::remove(packagePath.absolutePathAndName());
        return false;
    }
    return true;
}

bool CVersionCache::verifyPackage(Abort abort, const QByteArray &resourceID)
{
    const CPath path = getPackageFile(resourceID, false);
    if (path.isEmpty())
        return false;
    QStringList names;
    {
        QSharedPointer<QuaZip> zip = versionCacheNewZip(path);
        zip->setZip64Enabled(true);
        if (!zip->open(QuaZip::mdUnzip)) {
            KM_CRITICAL << "Failed to open zip file" << path << zip->getZipError();
            return false;
        }
        for (bool more = zip->goToFirstFile(); more; more = zip->goToNextFile())
            names.append(zip->getCurrentFileName());
        const int count = zip->getEntriesCount();
        if (names.size() != count) {
            KM_CRITICAL << "Incorrect number in director" << names.size() << count;
            return false;
        }
    }
    // Entry names come from packages other members made: a name that is not
    // one plain component could write outside the scratch folder.
    for (const QString &name : names) {
        if (!versionCachePlainEntryName(name)) {
            KM_CRITICAL << "Failed to copy out" << "entry name refused" << name;
            return false;
        }
    }
    const CPath scratch = CKernel::sSettings()->getDataPath().append(CPath(QStringLiteral("_unzip")));
    CDir().rmdir(scratch, true, true);
    CDir().mkpath(scratch);
    bool copied = true;
    for (const QString &name : names) {
        QByteArray digest;
        qint64 size = 0;
        if (!copyOut(abort, resourceID, name.toUtf8(), CPath(scratch).append(CPath(name)), digest, size, true)) {
            KM_CRITICAL << "Failed to copy out";
            copied = false;
            break;
        }
    }
    CDir().rmdir(scratch, true, true);
    return copied;
}
