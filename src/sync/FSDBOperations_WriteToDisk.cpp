// Writing a version's content to disk, into the Space folder (restore) or
// to a path an export asked for, and bringing an entry's permissions and
// time stamps in line with its row.
//
// Content never appears half-written: it goes to a temporary file of our
// own first, created exclusively in the target's folder under a name the
// ignore filters cover ("~<random>.tmp", so the watcher and the scanner
// never report it), and is renamed into place once complete. A file this
// call did not create is never removed.
//
//   source --copy--> <folder>/~1a2b3c4d5e6f.tmp --rename--> <folder>/<name>

#include "sync/FSDBOperations.h"

#include <cerrno>
#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include "core/SoftLock.h"
#include "core/SoftLocks.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBFlags.h"
#include "fs/Dir.h"
#include "fs/FSInfo.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "sync/ArchiveManager.h"
#include "sync/FileRecord.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/SpaceFileCacheManager.h"

namespace {

// Owner, group and other bits: what is compared and written.
const int kWriteToDiskPermissionMask = 0x7077;

QFileDevice::Permissions writeToDiskMasked(QFileDevice::Permissions permissions)
{
    return QFileDevice::Permissions(int(permissions) & kWriteToDiskPermissionMask);
}

// Creates "~<random>.tmp" exclusively in the folder; false when no name
// could be taken. The file is ours from here on.
bool writeToDiskReserveTemporary(const CPath &folder, CPath &temporary)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString name = QStringLiteral("~%1.tmp").arg(QRandomGenerator::global()->generate64(), 16, 16,
            QLatin1Char('0'));
        const CPath candidate = CPath(folder).append(CPath(name));
        QFile file(candidate.absolutePathAndName());
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            file.close();
            temporary = candidate;
            return true;
        }
        // Only a name that is taken is worth another try.
        if (!QFileInfo::exists(candidate.absolutePathAndName()))
            break;
    }
    return false;
}

// Removes our temporary file when it is still there.
void writeToDiskDropTemporary(const CPath &temporary)
{
    if (!temporary.isEmpty() && QFileInfo::exists(temporary.absolutePathAndName()))
        QFile::remove(temporary.absolutePathAndName());
}

// An absolute, cleaned path whose existing folders are resolved through
// their symbolic links (the last component itself is not resolved).
QString writeToDiskResolveFolder(const QString &folder)
{
    QString existing = QDir::cleanPath(folder);
    QStringList rest;
    while (!existing.isEmpty() && !QFileInfo(existing).exists()) {
        const int slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0) {
            rest.prepend(existing.mid(slash + 1));
            existing = QStringLiteral("/");
            break;
        }
        rest.prepend(existing.mid(slash + 1));
        existing = existing.left(slash);
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    if (resolved.isEmpty())
        resolved = existing;
    for (const QString &part : qAsConst(rest))
        resolved = QDir::cleanPath(resolved + QLatin1Char('/') + part);
    return resolved;
}

// The canonical form of a folder for the "lies inside" tests.
QString writeToDiskCanonical(const CPath &folder)
{
    const QString text = folder.absolutePathAndName(false, false);
    const QString canonical = QFileInfo(text).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(text) : canonical;
}

bool writeToDiskIsInside(const QString &path, const QString &folder)
{
    if (folder.isEmpty())
        return false;
    if (folder == QLatin1String("/"))
        return true;
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// The root of a loaded Space that holds the path; empty when none does.
QString writeToDiskSpaceRootOf(const QString &path)
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    if (!spaces)
        return QString();
    const QSet<quint32> ids = spaces->getAllSpaceIDs();
    for (const quint32 id : ids) {
        const QSharedPointer<CSpace> space = KM_GET_SPACE(spaces, id, CSpace::LK_None);
        if (!space)
            continue;
        const CPath root = space->getSpaceRoot();
        if (root.isEmpty())
            continue;
        const QString canonical = writeToDiskCanonical(root);
        if (writeToDiskIsInside(path, canonical))
            return canonical;
    }
    return QString();
}

} // namespace

bool CFSDBOperations::restoreFileVersionInFS(CDBFile &file, CDBVersion &version)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!file.isValid(true)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (file.isDirectory()) {
        kmPrintAssert("!file.isDirectory()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!file.testFlag(CDBFileFlag::Visible)) {
        kmPrintAssert("file.isVisible()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (file.testFlag(CDBFileFlag::Virtual)) {
        kmPrintAssert("!file.isVirtual()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (file.isTrashed()) {
        kmPrintAssert("!file.isTrashed()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (isPathTooLong(file.getPath(), file.getName(), false)) {
        kmPrintAssert("!isPathTooLong(file.getPath(), file.getName(), file.isDirectory())", __FILE__, __LINE__,
            nullptr);
        KM_FSDB_RETURN(Skip);
    }
    if (isPathOrFileNameInvalid(file.getPath(), file.getName())) {
        kmPrintAssert("!isPathOrFileNameInvalid(file.getPath(), file.getName())", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Skip);
    }
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (file.getID() != version.getFileID()) {
        kmPrintAssert("(file.getID() == version.getFileID())", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (version.testFlag(CDBVersionFlag::Deleted)) {
        kmPrintAssert("!version.isDeleted()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }

    const CPath folder = m_Space->getSpaceRoot().append(CPath(file.getPath()));
    const CPath target = CPath(folder).append(CPath(file.getName()));
    if (!CFile::forcePath(folder))
        KM_FSDB_RETURN(Delay);
    CPath temporary;
    if (!writeToDiskReserveTemporary(folder, temporary)) {
        KM_WARNING << "Failed to create a temporary file. Folder:" << folder;
        KM_FSDB_RETURN(Delay);
    }

    CSpaceFileCacheManager *fileCache = CKernel::sSpaceFileCacheManager();
    bool fromCache = false;
    if (fileCache && fileCache->exists(version.getSpaceID(), version.getGlobalID())) {
        // The cache moves its file without replacing: hand it the free name.
        QFile::remove(temporary.absolutePathAndName());
        if (!fileCache->moveOut(version.getSpaceID(), version.getGlobalID(), temporary, false)) {
            // Whatever stands at that name now is not ours.
            KM_FSDB_RETURN(Delay);
        }
        // Content of another size is not this version's, whatever name it
        // was kept under: it is not written out as the version.
        fromCache = QFileInfo(temporary.absolutePathAndName()).size() == version.getSize();
        if (!fromCache) {
            KM_WARNING << "The file cache held content of another size for a version; it is fetched again."
                       << "Version:" << version.getID() << "| Path:" << target;
            if (!QFile::remove(temporary.absolutePathAndName()) || !writeToDiskReserveTemporary(folder, temporary))
                KM_FSDB_RETURN(Delay);
        }
    }
    if (!fromCache) {
        checkVersionArchived(version);
        bool fetched = false;
        if (version.testFlag(CDBVersionFlag::OfflineArchived)) {
            fetched = COfflineArchiveManager::instance()->copyFromOfflineArchive(version, file.getName(), temporary);
        } else if (version.testFlag(CDBVersionFlag::Archived)) {
            QByteArray md5;
            qint64 size = 0;
            fetched = CArchiveManager::instance()->copyFromArchive(continuationTest(), version.getSpaceID(),
                version.getResourceID(), version.getGlobalID(), temporary, md5, size, true);
            if (fetched && (!md5.isEmpty() || size != 0)) {
                version.setSize(size);
                version.setFingerprint(md5);
            }
        } else if (m_Space->getPhase() == CSpace::P_UNPURGING_SPACE_FROM_BACKUP
            && !m_Space->getBackupSpaceRoot().isEmpty()) {
            // Moves and copies do not replace: hand over the free name.
            QFile::remove(temporary.absolutePathAndName());
            const bool move = m_Space->getPhaseOptions().testFlag(CSpace::PF_MoveFilesFromBackupInFS);
            fetched = copyBlobFromBackup(file, version, temporary, move);
            if (!fetched)
                KM_FSDB_RETURN(Skip);
        } else {
            writeToDiskDropTemporary(temporary);
            if (scheduleDownloadBlob(version, false, false))
                KM_FSDB_RETURN(WaitForDownload);
            return false;
        }
        if (!fetched) {
            writeToDiskDropTemporary(temporary);
            KM_FSDB_RETURN(Skip);
        }
        if (!version.commitDB(CDBVersion::CommitAuto)) {
            writeToDiskDropTemporary(temporary);
            KM_FSDB_RETURN(Error);
        }
    }

    // The version's time before the file takes its name: with the time of
    // this copy the next scan would take the restored file for a change made
    // here and archive it all over again.
    const CFileRecord recorded = CFileRecord::fromDB(file, version, m_Space->getVolumeInfo().data());
    CFSInfo stamped(temporary);
    if (!stamped.setTimeStamps(QDateTime(), recorded.getModifyTime(), QDateTime()))
        KM_WARNING << "failed to set timestamps" << temporary;

    CFile entry(temporary);
    if (!entry.rename(target, true)) {
        // Something appeared at the target: it stays, ours goes.
        writeToDiskDropTemporary(temporary);
        KM_FSDB_RETURN(Delay);
    }
    if (!setPermissionsAndAttributes(entry, file, version)) {
        // The target is what this call wrote.
        QFile::remove(target.absolutePathAndName());
        writeToDiskDropTemporary(temporary);
        KM_FSDB_RETURN(Delay);
    }
    KM_FSDB_RETURN(Success);
}

bool CFSDBOperations::exportFileVersionInFS(CDBFile &file, CDBVersion &version, const QString &exportPathAndName)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (exportPathAndName.isEmpty()) {
        kmPrintAssert("!exportPathAndName.isEmpty()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!file.isValid(true)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (file.isDirectory()) {
        kmPrintAssert("!file.isDirectory()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!file.testFlag(CDBFileFlag::Visible)) {
        kmPrintAssert("file.isVisible()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (file.getID() != version.getFileID()) {
        kmPrintAssert("(file.getID() == version.getFileID())", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (version.testFlag(CDBVersionFlag::Deleted)) {
        kmPrintAssert("!version.isDeleted()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }

    // The path comes from a request: resolve it before deciding anything.
    const QFileInfo given(QDir::cleanPath(QDir(QDir::rootPath()).absoluteFilePath(exportPathAndName)));
    const QString name = given.fileName();
    const QString folderText = writeToDiskResolveFolder(given.absolutePath());
    const CPath folder(folderText);
    const CPath exportPath = CPath(folder).append(CPath(name));
    const QString exportText = exportPath.absolutePathAndName(false, false);
    if (name.isEmpty() || exportPath.isTooLong(false) || isPathOrFileNameInvalid(folderText + QLatin1Char('/'), name))
        KM_FSDB_RETURN(Skip);

    const auto refuse = [&](const char *reason) {
        KM_WARNING << "Refused to export version." << "Reason:" << reason << "| Path:" << exportPath;
    };
    if (writeToDiskIsInside(exportText, writeToDiskCanonical(CKernel::sSettings()->getDataPath()))) {
        refuse("inside the data folder");
        KM_FSDB_RETURN(Skip);
    }
    const QFileInfo standing(exportText);
    if (standing.isSymLink()) {
        refuse("a symbolic link stands there");
        KM_FSDB_RETURN(Skip);
    }
    if (standing.exists() && standing.isDir()) {
        refuse("a folder stands there");
        KM_FSDB_RETURN(Skip);
    }
    if (standing.exists() && !writeToDiskSpaceRootOf(exportText).isEmpty()) {
        refuse("a file of a Space stands there");
        KM_FSDB_RETURN(Skip);
    }
    if (!standing.exists() && !CDir(folder).exists(Qt::CaseSensitive) && !CDir().mkpath(folder))
        KM_FSDB_RETURN(Delay);

    // An existing file is replaced only once the new content is complete.
    CPath temporary;
    if (!writeToDiskReserveTemporary(folder, temporary)) {
        KM_WARNING << "Failed to create a temporary file. Folder:" << folder;
        KM_FSDB_RETURN(Delay);
    }
    checkVersionArchived(version);
    bool copied = false;
    if (version.testFlag(CDBVersionFlag::OfflineArchived)) {
        copied = COfflineArchiveManager::instance()->copyFromOfflineArchive(version, file.getName(), temporary);
    } else if (version.testFlag(CDBVersionFlag::Archived)) {
        QByteArray md5;
        qint64 size = 0;
        copied = CArchiveManager::instance()->copyFromArchive(continuationTest(), version.getSpaceID(),
            version.getResourceID(), version.getGlobalID(), temporary, md5, size, true);
    } else {
        writeToDiskDropTemporary(temporary);
        if (scheduleDownloadBlob(version, true, true))
            KM_FSDB_RETURN(WaitForDownload);
        return false;
    }
    if (!copied) {
        writeToDiskDropTemporary(temporary);
        KM_FSDB_RETURN(Skip);
    }

    // Time stamps and permissions go with the content through the rename.
    CFSInfo info(temporary);
    if (!info.setTimeStamps(file.getCreateTime(), version.getCreateTime(), QDateTime()))
        KM_WARNING << "failed to set timestamps" << info.getUpdatedErrorString();
    if (!CFile::setPermissions(temporary, writeToDiskMasked(file.getPermissions())))
        KM_WARNING << "failed to set permissions" << CFSErrorInfo::getCurrentErrorString();
    if (std::rename(QFile::encodeName(temporary.absolutePathAndName()).constData(),
            QFile::encodeName(exportText).constData())
        != 0) {
        KM_WARNING << "Failed to export version." << "Reason:" << CFSErrorInfo::getCurrentErrorString()
                   << "| Path:" << exportPath;
        writeToDiskDropTemporary(temporary);
        KM_FSDB_RETURN(Skip);
    }
    KM_FSDB_RETURN(Success);
}

bool CFSDBOperations::setPermissionsAndAttributes(CFile &entry, CDBFile &file, CDBVersion &version)
{
    const QFileDevice::Permissions wanted = writeToDiskMasked(file.getPermissions());
    if (writeToDiskMasked(entry.permissions()) == wanted)
        KM_FSDB_RETURN(Success);
    if (!entry.setPermissions(wanted))
        KM_FSDB_RETURN(Delay);
    if (version.getID() == 0)
        return correctTimeStampsInFS(file);
    return correctTimeStampsInFS(file, version);
}

bool CFSDBOperations::setPermissionsAndAttributes(CFile &entry, CDBFile &file)
{
    CDBVersion none;
    return setPermissionsAndAttributes(entry, file, none);
}

bool CFSDBOperations::correctTimeStampsInFS(CDBFile &file)
{
    Q_UNUSED(file)
    KM_FSDB_RETURN(Success);
}

bool CFSDBOperations::correctTimeStampsInFS(CDBFile &file, CDBVersion &version)
{
    if (file.isDirectory()) {
        kmPrintAssert("!file.isDirectory()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const CPath root = m_Space->getSpaceRoot();
    const CPath path = CPath(root).append(CPath(file.getPath())).append(CPath(file.getName()));
    if (!CFile::exists(path, Qt::CaseSensitive))
        KM_FSDB_RETURN(Success);
    CFileInfo info(path, false);
    const CFileRecord disk(info, root, m_Space->getVolumeInfo().data());
    const CFileRecord database = CFileRecord::fromDB(file, version, m_Space->getVolumeInfo().data());
    bool ok = false;
    if (!CFileRecord::isEqualTimeStamp(disk, database, false, &ok)) {
        CFSInfo entry(path);
        if (!entry.setTimeStamps(QDateTime(), database.getModifyTime(), QDateTime()))
            KM_WARNING << "failed to correct timestamps in fs" << path;
    }
    KM_FSDB_RETURN(Success);
}

bool CFSDBOperations::handlePermissionAndAttributeChange(CDBFile &file,
    QFlags<QFileDevice::Permission> previousPermissions, QFlags<CFSInfo::Attribute> previousAttributes)
{
    if (file.getCurrentVersionIDInFS() == 0)
        KM_FSDB_RETURN(Success);
    if (writeToDiskMasked(previousPermissions) == writeToDiskMasked(file.getPermissions())
        && previousAttributes == file.getAttributes())
        KM_FSDB_RETURN(Success);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const CPath root = m_Space->getSpaceRoot();
    const CPath path = CPath(root).append(CPath(file.getPath())).append(CPath(file.getName()));
    CDBVersion currentVersionInFS;
    if (!file.isDirectory()) {
        bool ok = false;
        currentVersionInFS = CDBVersion::getEntryByID(file.getCurrentVersionIDInFS(), &ok);
        if (!ok || !currentVersionInFS.isValid(true)) {
            kmPrintAssert("ok && currentVersionInFS.isValid()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
    }
    CFileInfo info(path, false);
    const bool present = info.exists(Qt::CaseSensitive);
    if (!present || info.isDir() != file.isDirectory()) {
        const CRescanErrorInfo::Error error
            = present && info.isDir() ? CRescanErrorInfo::NotAFile : CRescanErrorInfo::FileDoesNotExist;
        if (setRescanErrorAndTriggerScan(path, error))
            KM_FSDB_RETURN(Rescan);
        return false;
    }

    CFile entry(path);
    bool done = false;
    if (!file.isDirectory()) {
        const CFileRecord disk(info, root, m_Space->getVolumeInfo().data());
        const CFileRecord database = CFileRecord::fromDB(file, currentVersionInFS, m_Space->getVolumeInfo().data());
        const bool hash = CKernel::sSettings()->getSettingAsBool(CSetting::HASH_COMPARE_FILES);
        bool ok = false;
        bool modified = CFileRecord::isModified(disk, database, hash, &ok);
        // Setting the permissions writes the version's time back onto the
        // file: a time of its own is an edit of the same size the scanner
        // has not seen yet, which would then look like the version and never
        // be uploaded.
        if (ok && !modified)
            modified = !CFileRecord::isEqualTimeStamp(disk, database, false, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        if (modified)
            KM_FSDB_RETURN(Delay);
        // A foreign soft lock's file-system lock would refuse the change.
        CSoftLocks *locks = m_Space->getSoftLocks();
        bool fsLocked = false;
        const QByteArray globalID = file.getGlobalID();
        if (locks && locks->isLocked(CSoftLock::FileLock, globalID, &fsLocked) && fsLocked) {
            locks->releaseFsLock(globalID);
            done = setPermissionsAndAttributes(entry, file, currentVersionInFS);
            locks->aquireFsLock(globalID, path);
        } else {
            done = setPermissionsAndAttributes(entry, file, currentVersionInFS);
        }
    } else {
        done = setPermissionsAndAttributes(entry, file);
    }
    if (done)
        KM_FSDB_RETURN(Success);
    KM_WARNING << "failed to set timestamps and/or attributes/permissions" << path;
    KM_FSDB_RETURN(Delay);
}
