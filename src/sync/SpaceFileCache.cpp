/*
 * Keeps whole files under a version's global ID below a Space's root, hands them back on request,
 * and retires them in two steps: a rename that sets the live folder aside, then a deletion. Paths
 * are built in a chain from the Space root down to the file, and an empty path at one stage ends
 * the chain, which the operations turn into false. The operations settle their paths first and
 * only then take m_Mutex, so the Space is not asked for its root under it. A separate mutex guards
 * the test hook that can make folder removals fail.
 */
#include "sync/SpaceFileCache.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include "core/Space.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "misc/PathComponentCheck.h"
#include "sync/FileRecord.h"

namespace {

const char kSpaceFileCacheFolder[] = ".tmp$";
const char kSpaceFileCacheLive[] = "current";

QMutex spaceFileCacheSeamMutex;
// Guarded by spaceFileCacheSeamMutex:
std::function<bool(const CPath &)> spaceFileCacheRemovalFails;

bool spaceFileCacheRemovalFailsFor(const CPath &path)
{
    // The hook runs while this mutex is held, and a QMutex is not recursive by default, so a hook
    // that calls setRemovalFailsForTesting() would deadlock.
    QMutexLocker locker(&spaceFileCacheSeamMutex);
    return spaceFileCacheRemovalFails && spaceFileCacheRemovalFails(path);
}

bool spaceFileCacheRemoveFolder(const CPath &path, bool recursive, bool force)
{
    // Asked before the disk is touched, so a simulated failure leaves the folder and its contents
    // as they were.
    if (spaceFileCacheRemovalFailsFor(path))
        return false;
    return CDir().rmdir(path, recursive, force);
}

bool spaceFileCacheIsEntry(const CPath &path)
{
    const QFileInfo info(path.absolutePathAndName());
    // QFileInfo::exists() follows symbolic links and answers false for a link whose target is
    // gone. Such a link still occupies the name, so isSymLink() is asked as well.
    return info.exists() || info.isSymLink();
}

// With create, the folder is made with its parents when missing; empty when
// that fails.
CPath spaceFileCacheFolder(const CPath &folder, bool create)
{
    // Without create the path comes back without a look at the disk, so a non-empty result does
    // not mean that the folder exists.
    if (create && !QFileInfo(folder.absolutePathAndName()).isDir() && !CDir().mkpath(folder))
        return CPath();
    return folder;
}

// The version global ID as it names the group folder and the file: only
// letters, digits, "-" and "_", so nothing can climb out of the cache.
bool spaceFileCacheCheckID(const QByteArray &versionGlobalID)
{
    if (versionGlobalID.isEmpty()) {
        kmPrintAssert("!versionGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!CPathComponentCheck::isPathID(versionGlobalID)) {
        kmPrintAssert("CPathComponentCheck::isPathID(versionGlobalID)", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

} // namespace

CSpaceFileCache::CSpaceFileCache(CSpace *space)
    : QObject(nullptr)
    , m_Space(space)
{
}

CSpaceFileCache::~CSpaceFileCache() = default;

void CSpaceFileCache::detachSpace()
{
    m_Space.detach();
}

void CSpaceFileCache::setRemovalFailsForTesting(std::function<bool(const CPath &)> fails)
{
    QMutexLocker locker(&spaceFileCacheSeamMutex);
    spaceFileCacheRemovalFails = std::move(fails);
}

// ---- Paths (no lock of their own) ----------------------------------------------

CPath CSpaceFileCache::getCacheDirPath(bool create) const
{
    const QSharedPointer<CSpace> space = m_Space.lock();
    if (!space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return CPath();
    }
    const CPath root = space->getSpaceRoot();
    // Without a root there is nothing to anchor the cache to, so the chain stops here instead of
    // building a path from the folder name alone.
    if (root.isEmpty())
        return CPath();
    return spaceFileCacheFolder(CPath(root).append(CPath(QLatin1String(kSpaceFileCacheFolder))), create);
}

CPath CSpaceFileCache::getCachePath(bool create) const
{
    const CPath folder = getCacheDirPath(create);
    if (folder.isEmpty())
        return CPath();
    return spaceFileCacheFolder(CPath(folder).append(CPath(QLatin1String(kSpaceFileCacheLive))), create);
}

CPath CSpaceFileCache::getCachePath(const QByteArray &versionGlobalID, bool create) const
{
    // Checked before a folder is made, so a refused ID leaves no empty folders behind, even with
    // create.
    if (!spaceFileCacheCheckID(versionGlobalID))
        return CPath();
    const CPath live = getCachePath(create);
    if (live.isEmpty())
        return CPath();
    // For the ID "ab12" the group is "AB", and getCacheFile() gives ".tmp$/current/AB/AB12" below
    // the root.
    const QString group = QString::fromLatin1(versionGlobalID.left(2).toUpper());
    return spaceFileCacheFolder(CPath(live).append(CPath(group)), create);
}

CPath CSpaceFileCache::getCacheFile(const QByteArray &versionGlobalID, bool create) const
{
    const CPath group = getCachePath(versionGlobalID, create);
    if (group.isEmpty())
        return CPath();
    return CPath(group).append(CPath(QString::fromLatin1(versionGlobalID.toUpper())));
}

// ---- Putting in and taking out -------------------------------------------------

bool CSpaceFileCache::insert(const CPath &source, const QByteArray &versionGlobalID, bool move, bool overwrite)
{
    if (source.isEmpty()) {
        kmPrintAssert("!source.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The path (and with it the Space's lock) is settled before the mutex.
    const CPath cached = getCacheFile(versionGlobalID, false);
    if (cached.isEmpty())
        return false;
    // Held until the return, so the checks, the removal of an earlier file and the transfer are
    // one step for the other operations on this cache.
    QMutexLocker locker(&m_Mutex);
    // A missing source or a folder is refused before a cache folder is made or an earlier cached
    // file is removed.
    if (!QFileInfo(source.absolutePathAndName()).isFile())
        return false;
    // For ".tmp$/current/AB/AB12" the parent's parent is ".tmp$/current". It is made under the
    // mutex and not by getCacheFile() above, because invalidate() could otherwise rename it away
    // before the file arrives.
    if (spaceFileCacheFolder(cached.parent().parent(), true).isEmpty())
        return false;
    if (spaceFileCacheIsEntry(cached)) {
        // The version is here already: the source stays where it is.
        if (!overwrite)
            return true;
        if (!CFile::remove(cached))
            return false;
    }
    CFile file(source);
    return move ? file.rename(cached, true) : file.copy(cached, true);
}

bool CSpaceFileCache::copyIn(const CPath &source, const QByteArray &versionGlobalID, bool overwrite)
{
    return insert(source, versionGlobalID, false, overwrite);
}

bool CSpaceFileCache::moveIn(const CPath &source, const QByteArray &versionGlobalID, bool overwrite)
{
    return insert(source, versionGlobalID, true, overwrite);
}

bool CSpaceFileCache::get(const QByteArray &versionGlobalID, const CPath &target, bool move, bool overwrite)
{
    const QSharedPointer<CSpace> space = m_Space.lock();
    if (!space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (target.isEmpty()) {
        kmPrintAssert("!target.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CPath cached = getCacheFile(versionGlobalID, false);
    if (cached.isEmpty())
        return false;
    // Taken from the Space before the mutex, in the same order as the path.
    const QSharedPointer<const CFSVolumeInfo> volume = space->getVolumeInfo();
    QMutexLocker locker(&m_Mutex);
    // Without a cached file the call fails before the target is touched, so a miss does not cost
    // an existing target, even with overwrite.
    if (!QFileInfo(cached.absolutePathAndName()).isFile())
        return false;
    CFileInfo targetInfo(target, false);
    if (targetInfo.exists() || targetInfo.isSymLink()) {
        if (!overwrite) {
            if (targetInfo.isDir()) {
                kmPrintAssert("!targetInfo.isDir()", __FILE__, __LINE__, nullptr);
                return false;
            }
            // Already there: fine when it is the same content.
            CFileInfo cachedInfo(cached, false);
            // Both records use the same volume information. The comparison reports through ok
            // whether it could be made at all, so a failed one is asserted and not taken for
            // different content.
            const CFileRecord there(targetInfo, volume.data());
            const CFileRecord here(cachedInfo, volume.data());
            bool ok = false;
            const bool equal = CFileRecord::isEqualContent(there, here, &ok);
            if (!ok) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
            return equal;
        }
        if (!CFile::remove(target))
            return false;
    }
    return move ? CFile::rename(cached, target) : CFile::copy(cached, target);
}

bool CSpaceFileCache::copyOut(const QByteArray &versionGlobalID, const CPath &target, bool overwrite)
{
    return get(versionGlobalID, target, false, overwrite);
}

bool CSpaceFileCache::moveOut(const QByteArray &versionGlobalID, const CPath &target, bool overwrite)
{
    return get(versionGlobalID, target, true, overwrite);
}

bool CSpaceFileCache::exists(const QByteArray &versionGlobalID)
{
    const CPath cached = getCacheFile(versionGlobalID, false);
    if (cached.isEmpty())
        return false;
    QMutexLocker locker(&m_Mutex);
    return QFileInfo(cached.absolutePathAndName()).isFile();
}

bool CSpaceFileCache::remove(const QByteArray &versionGlobalID)
{
    const CPath cached = getCacheFile(versionGlobalID, false);
    if (cached.isEmpty())
        return false;
    QMutexLocker locker(&m_Mutex);
    // The entry test, unlike the isFile() in exists(), also finds a dangling link under the name,
    // which is then removed too.
    if (!spaceFileCacheIsEntry(cached))
        return true;
    return CFile::remove(cached);
}

// ---- Setting aside and clearing -------------------------------------------------

bool CSpaceFileCache::invalidate()
{
    const CPath folder = getCacheDirPath(false);
    const CPath live = getCachePath(false);
    if (folder.isEmpty() || live.isEmpty())
        return false;
    QMutexLocker locker(&m_Mutex);
    if (!QFileInfo(live.absolutePathAndName()).isDir())
        return true;
    CPath target = CPath(folder).append(CPath(QStringLiteral("invalid")));
    // With "invalid" and "invalid_1" taken, the loop moves on to "invalid_2" and stops there.
    // Caches that still wait for cleanup() keep their names.
    for (int n = 1; spaceFileCacheIsEntry(target); ++n)
        target = CPath(folder).append(CPath(QStringLiteral("invalid_%1").arg(n)));
    // One rename puts all cached versions out of reach at once and leaves the slow deletion for
    // later. The next insert() makes a new live folder.
    return CDir().rename(live, target, false, false);
}

bool CSpaceFileCache::cleanup()
{
    const CPath folder = getCacheDirPath(false);
    if (folder.isEmpty())
        return false;
    QMutexLocker locker(&m_Mutex);
    if (!QFileInfo(folder.absolutePathAndName()).isDir())
        return true;
    const QDir dir(folder.absolutePathAndName());
    // The pattern leaves "current" out. Hidden and System keep folders from being missed for their
    // attributes, and NoSymLinks keeps links out of the recursive removal.
    const QStringList invalid = dir.entryList({QStringLiteral("invalid*")},
        QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    if (invalid.isEmpty())
        return true;
    bool result = true;
    // A failure does not end the loop: the remaining folders are still tried, and the clean-up
    // task keeps the Space on its list.
    for (const QString &name : invalid) {
        if (!spaceFileCacheRemoveFolder(CPath(folder).append(CPath(name)), true, true))
            result = false;
    }
    // Nothing cached any more anywhere: the cache folder goes as well.
    if (!CDir(folder).contains(QDir::Files | QDir::Hidden | QDir::System, true))
        result = spaceFileCacheRemoveFolder(folder, true, true);
    // If the step above tried to remove the whole cache folder, its outcome has replaced that of
    // the loop, since a folder that failed there goes with it.
    return result;
}

bool CSpaceFileCache::deleteCache()
{
    const CPath folder = getCacheDirPath(false);
    if (folder.isEmpty())
        return false;
    QMutexLocker locker(&m_Mutex);
    if (!spaceFileCacheIsEntry(folder))
        return true;
    return spaceFileCacheRemoveFolder(folder, true, true);
}
