// The copies of the offline cache: where a version's copy lies, reading it
// back and renaming the copies after a file got a new name.

#include "sync/OfflineArchiveManager.h"

#include <atomic>

#include "core/SpaceManager.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "fs/Dir.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"

namespace {

// One path component of our own making: no separator, not "." or "..".
bool offlineFilesIsPlainName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0))
        && name != QLatin1String(".") && name != QLatin1String("..");
}

} // namespace

CPath COfflineArchiveManager::getOfflineArchiveFile(
    quint32 spaceID, const QByteArray &versionGlobalID, const QString &fileName, bool create) const
{
    if (versionGlobalID.isEmpty()) {
        kmPrintAssert("!versionGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return CPath();
    }
    const QString version = QString::fromLatin1(versionGlobalID.toUpper());
    if (!offlineFilesIsPlainName(version) || !offlineFilesIsPlainName(fileName))
        return CPath();
    CSpaceManager *spaces = CKernel::sSpaceManager();
    bool ok = false;
    const QByteArray spaceGlobalID = spaces ? spaces->getGlobalIDForSpace(spaceID, &ok) : QByteArray();
    if (!ok || spaceGlobalID.isEmpty()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return CPath();
    }
    const CPath folder = CPath(getLocalOfflineArchivePath())
                             .append(CPath(QString::fromLatin1(spaceGlobalID.toUpper())))
                             .append(CPath(version.left(2)))
                             .append(CPath(version));
    if (create && !CDir().mkpath(folder))
        return CPath();
    return CPath(folder).append(CPath(fileName));
}

bool COfflineArchiveManager::copyFromOfflineArchive(CDBVersion &version, const QString &fileName, const CPath &target)
{
    if (!version.testFlag(CDBVersionFlag::OfflineArchived))
        return false;
    const CPath source = getOfflineArchiveFile(version.getSpaceID(), version.getGlobalID(), fileName, false);
    if (source.isEmpty() || !CFile::exists(source, Qt::CaseSensitive))
        return false;
    if (!CFile::forcePath(target.parent()))
        return false;
    return CEncryptedFile::copy(source, target);
}

namespace {
std::atomic<bool> g_OfflineArchiveMoveFails {false};
} // namespace

void COfflineArchiveManager::setMoveOfflineArchivedFailsForTesting(bool fails)
{
    g_OfflineArchiveMoveFails.store(fails);
}

bool COfflineArchiveManager::moveOfflineArchived(quint32 fileID, const QString &oldName, const QString &newName)
{
    if (g_OfflineArchiveMoveFails.load()) {
        KM_CRITICAL << "failed to rename the offline-archived content of file" << fileID << oldName << newName;
        return false;
    }
    bool ok = false;
    const CDBFile file = CDBFile::getEntryByID(fileID, &ok);
    if (!ok || !file.isValid(true)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QList<CDBVersion> versions
        = CDBVersion::getEntries(fileID, CDBVersionFlag::OfflineArchivedVersionsNotDeletedNotDeleting, &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    for (const CDBVersion &version : versions) {
        const CPath from = getOfflineArchiveFile(file.getSpaceID(), version.getGlobalID(), oldName, false);
        const CPath to = getOfflineArchiveFile(file.getSpaceID(), version.getGlobalID(), newName, false);
        if (from.isEmpty() || to.isEmpty() || !CFile::rename(from, to))
            return false;
    }
    return true;
}
