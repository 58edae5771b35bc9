#include "sync/SpaceFileCacheManager.h"

#include <QAtomicPointer>
#include <QFile>
#include <QFileInfo>
#include <QGlobalStatic>

#include "fs/Dir.h"
#include "fs/File.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"

Q_GLOBAL_STATIC(CSpaceFileCacheManager, kmSpaceFileCacheManager)

namespace {
QAtomicPointer<CSpaceFileCacheManager> spaceFileCacheManagerForTesting;

bool spaceFileCacheIsValidName(const QByteArray &versionGlobalID)
{
    // The global ID becomes a file name: letters, digits, '-' and '_' only.
    if (versionGlobalID.isEmpty())
        return false;
    for (const char c : versionGlobalID) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || c == '-' || c == '_';
        if (!plain)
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

CPath CSpaceFileCacheManager::spaceFolder(quint32 spaceID) const
{
    if (!CKernel::sSettings())
        return CPath();
    return CKernel::sSettings()->getDataPath().append(CPath(QStringLiteral("spaceFileCache"))).append(
        CPath(QString::number(spaceID)));
}

bool CSpaceFileCacheManager::exists(quint32 spaceID, const QByteArray &versionGlobalID) const
{
    const CPath folder = spaceFolder(spaceID);
    if (folder.isEmpty() || !spaceFileCacheIsValidName(versionGlobalID))
        return false;
    const CPath entry = CPath(folder).append(CPath(QString::fromLatin1(versionGlobalID)));
    const QFileInfo info(entry.absolutePathAndName(false, false));
    return info.isFile() && !info.isSymLink();
}

bool CSpaceFileCacheManager::moveOut(
    quint32 spaceID, const QByteArray &versionGlobalID, const CPath &target, bool replace)
{
    if (!exists(spaceID, versionGlobalID))
        return false;
    const CPath entry = spaceFolder(spaceID).append(CPath(QString::fromLatin1(versionGlobalID)));
    const QString targetText = target.absolutePathAndName(false, false);
    if (QFileInfo(targetText).exists() || QFileInfo(targetText).isSymLink()) {
        if (!replace || QFileInfo(targetText).isDir() || !QFile::remove(targetText))
            return false;
    }
    return CFile::rename(entry, target);
}

bool CSpaceFileCacheManager::moveIn(
    quint32 spaceID, const CPath &source, const QByteArray &versionGlobalID, bool replace)
{
    const CPath folder = spaceFolder(spaceID);
    if (folder.isEmpty() || !spaceFileCacheIsValidName(versionGlobalID))
        return false;
    const QFileInfo info(source.absolutePathAndName(false, false));
    if (!info.isFile() || info.isSymLink())
        return false;
    if (!CDir().mkpath(folder))
        return false;
    const CPath entry = CPath(folder).append(CPath(QString::fromLatin1(versionGlobalID)));
    if (QFileInfo(entry.absolutePathAndName(false, false)).exists()) {
        if (!replace || !QFile::remove(entry.absolutePathAndName(false, false)))
            return false;
    }
    return CFile::rename(source, entry);
}
