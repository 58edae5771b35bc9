#include "sync/SpaceFileCacheManager.h"

#include <QAtomicPointer>
#include <QGlobalStatic>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "kernel/Kernel.h"

Q_GLOBAL_STATIC(CSpaceFileCacheManagerSingleton, kmSpaceFileCacheManager)

namespace {

QAtomicPointer<CSpaceFileCacheManager> spaceFileCacheManagerForTesting;

// Letters, digits, '-' and '_' only: the global ID becomes a path component.
bool spaceFileCacheIsPlainID(const QByteArray &id)
{
    if (id.size() < 2 || id.size() > 64)
        return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_'))
            return false;
    }
    return true;
}

} // namespace

CSpaceFileCacheManager *CSpaceFileCacheManager::instance()
{
    if (CSpaceFileCacheManager *replacement = spaceFileCacheManagerForTesting.loadAcquire())
        return replacement;
    return kmSpaceFileCacheManager();
}

CSpaceFileCacheManager *CSpaceFileCacheManager::setInstanceForTesting(CSpaceFileCacheManager *manager)
{
    return spaceFileCacheManagerForTesting.fetchAndStoreOrdered(manager);
}

bool CSpaceFileCacheManager::exists()
{
    return kmSpaceFileCacheManager.exists() && !kmSpaceFileCacheManager.isDestroyed();
}

bool CSpaceFileCacheManager::isDestroyed()
{
    return kmSpaceFileCacheManager.isDestroyed();
}

CPath CSpaceFileCacheManager::getCacheFile(quint32 spaceID, const QByteArray &versionGlobalID) const
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    if (!spaces || !spaceFileCacheIsPlainID(versionGlobalID))
        return CPath();
    const QSharedPointer<CSpace> space = KM_GET_SPACE(spaces, spaceID, CSpace::LK_None);
    if (!space || !space->getSpaceFileCache())
        return CPath();
    const QString id = QString::fromLatin1(versionGlobalID.toUpper());
    return space->getSpaceRoot()
        .append(CPath(QStringLiteral(".tmp$/current")))
        .append(CPath(id.left(2)))
        .append(CPath(id));
}

bool CSpaceFileCacheManager::exists(quint32 spaceID, const QByteArray &versionGlobalID)
{
    const CPath cached = getCacheFile(spaceID, versionGlobalID);
    return !cached.isEmpty() && CFile::exists(cached, Qt::CaseSensitive);
}

bool CSpaceFileCacheManager::moveOut(
    quint32 spaceID, const QByteArray &versionGlobalID, const CPath &target, bool overwrite)
{
    const CPath cached = getCacheFile(spaceID, versionGlobalID);
    if (cached.isEmpty() || !CFile::exists(cached, Qt::CaseSensitive))
        return false;
    if (overwrite && CFile::exists(target, Qt::CaseSensitive) && !CFile::remove(target))
        return false;
    return CFile::rename(cached, target);
}

bool CSpaceFileCacheManager::moveIn(
    quint32 spaceID, const CPath &source, const QByteArray &versionGlobalID, bool overwrite)
{
    const CPath cached = getCacheFile(spaceID, versionGlobalID);
    if (cached.isEmpty() || source.isEmpty() || !CFile::exists(source, Qt::CaseSensitive))
        return false;
    if (CFile::exists(cached, Qt::CaseSensitive)) {
        if (!overwrite)
            return true;
        if (!CFile::remove(cached))
            return false;
    }
    if (!CDir().mkpath(cached.parent()))
        return false;
    return CFile::rename(source, cached);
}

bool CSpaceFileCacheManager::cleanup(quint32 spaceID)
{
    Q_UNUSED(spaceID)
    return true;
}
