// The Space export archive: the folders and versions of a restored Space
// written as entries of one zip file, each carrying its file and version IDs
// as a JSON comment. The database marks what was written, so that a later
// run skips it:
//   folder           CurrentVersionIDInFS = 4294967295
//   current version  the file's CurrentVersionIDInFS = CurrentVersionID
//   every version    OfflineArchived

#include "sync/OfflineAvailableSpaceTask.h"

#include <QCoreApplication>
#include <QVariantList>
#include <QVariantMap>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>
#include <zlib.h>

#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "cryptography/Zipper.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "db/TransferTypes.h"
#include "fs/FSVolumeInfo.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Path.h"
#include "platform/qtjson/QtJson.h"
#include "sync/ArchiveManager.h"
#include "sync/FileRecord.h"
#include "sync/VersionCache.h"
#include "transfer/TransferManager.h"

namespace {

// A folder entry is marked written with every bit of the ID set.
constexpr unsigned int OfflineExportFolderWritten = 4294967295u;

// QuaZip's own defaults for a new entry.
constexpr int OfflineExportWindowBits = -15;
constexpr int OfflineExportMemLevel = 8;

// Opens every entry of the archive alike: deflated, with no password, and not in raw mode, so
// QuaZip compresses the bytes and works out the checksum itself; the 0 passed as checksum would
// count only for raw data.
bool offlineExportOpen(QuaZipFile &entry, const QuaZipNewInfo &info)
{
    return entry.open(QIODevice::WriteOnly, info, nullptr, 0, Z_DEFLATED, Z_DEFAULT_COMPRESSION, false,
        OfflineExportWindowBits, OfflineExportMemLevel, Z_DEFAULT_STRATEGY);
}

// Marks the file as written (its CurrentVersionIDInFS) and refreshes the
// item cache; a failed commit is reported.
bool offlineExportMarkFile(CDBFile &file, unsigned int versionID)
{
    // The reference leads to the copy that addToExportArchive() holds, so the object its caller
    // passed in does not change.
    file.setCurrentVersionIDInFS(versionID);
    const bool ok = file.commitDB(CDBFile::CommitAuto);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Done only after the commit, so that the cache never shows a file as written when the
    // database does not say so.
    if (CGuiItemCache::exists())
        CGuiItemCache::instance()->maybeStoreFile(file);
    return true;
}

// Both export calls work only while the Space is exported.
bool offlineExportExporting(const QSharedPointer<CSpace> &space)
{
    // A null Space ends in the same report and the same false as a Space that is not being
    // exported.
    if (space && space->getPhaseOptions().testFlag(CSpace::PF_Export))
        return true;
    kmPrintAssert("m_TaskSpace->getPhaseOptions().testFlag(CSpace::PF_Export)", __FILE__, __LINE__, nullptr);
    return false;
}

} // namespace

// Builds the name from the row's path, which must end in "/" because the name is joined to it
// directly. "Trash" and "version" are translated, so entry names depend on the language the
// application runs in.
QString COfflineAvailableSpaceTask::getExportEntryName(const CDBFile &file, const CDBVersion &version)
{
    QString path = file.getPath();
    if (file.isTrashed())
        path = QStringLiteral("/%1").arg(QCoreApplication::translate("COfflineAvailableSpaceTask", "Trash")) + path;
    QString name = file.getName();
    // The current version keeps the plain name, and the suffix keeps older versions of the same
    // file from colliding with it. A folder comes with the empty version, ID 0, and gets no
    // suffix.
    if (version.getID() != 0 && version.getID() != file.getCurrentVersionID()) {
        // The suffix goes before the first dot, so a compound extension stays whole: version 3 of
        // "a.tar.gz" becomes "a_version_3.tar.gz", and "README" without a dot becomes
        // "README_version_3".
        const int dot = name.indexOf(QLatin1Char('.'));
        const QString stem = dot < 0 ? name : name.left(dot);
        const QString rest = dot < 0 ? QString() : name.mid(dot);
        name = QStringLiteral("%1_%2_%3%4")
                   .arg(stem, QCoreApplication::translate("COfflineAvailableSpaceTask", "version"),
                       QString::number(version.getVersionNo()), rest);
    }
    return CPath(path + name).relativePathAndName(file.isDirectory(), false);
}

QString COfflineAvailableSpaceTask::getCommentJSON(const CDBFile &file, const CDBVersion &version) const
{
    QVariantList list;
    QVariantMap fileID;
    fileID.insert(QStringLiteral("fileId"), QVariant::fromValue(uint(file.getID())));
    list.append(fileID);
    if (version.isValid(true)) {
        QVariantMap versionID;
        versionID.insert(QStringLiteral("versionId"), QVariant::fromValue(uint(version.getID())));
        list.append(versionID);
    }
    const QByteArray text = QtJson::serialize(list);
    // Only the text before a null byte is kept, so that none gets into the entry's comment.
    const int end = text.indexOf('\0');
    return QString::fromUtf8(end < 0 ? text : text.left(end));
}

// Both rows are taken by value: the flags and IDs set below stay in these copies until a commit
// stores them. A version's content comes from the local package, else from the backup folder while
// the Space is restored from one, else it is requested from the server.
bool COfflineAvailableSpaceTask::addToExportArchive(QSharedPointer<QuaZip> zip, CDBFile file, CDBVersion version)
{
    if (!offlineExportExporting(m_TaskSpace))
        return false;
    if (!zip) {
        kmPrintAssert("zip", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (file.getID() == 0) {
        kmPrintAssert("!file.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (version.getID() == 0 && !file.isDirectory()) {
        kmPrintAssert("!version.isEmpty() || file.isDirectory()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QString entryPath = getExportEntryName(file, version);
    QuaZipNewInfo info(entryPath);
    // A zip entry's time carries no time zone and is read as local time by convention, hence the
    // conversion.
    info.dateTime = (file.isDirectory() ? file.getCreateTime() : version.getCreateTime()).toLocalTime();
    info.comment = getCommentJSON(file, version);
    QuaZipFile entry(zip.data());

    // A folder has no content: opening and closing the entry is enough to record its name, time
    // and comment.
    if (file.isDirectory()) {
        if (!offlineExportOpen(entry, info)) {
            KM_CRITICAL << "Failed to open zip archive for writing" << entryPath << entry.getZipError();
            return false;
        }
        // The entry is finished before the row is marked, since a marked folder is skipped by
        // later runs.
        entry.close();
        return offlineExportMarkFile(file, OfflineExportFolderWritten);
    }

    CArchiveManager *archive = CArchiveManager::instance();
    const quint32 spaceID = m_TaskSpace->getSpaceID();
    // Asks the archive itself instead of relying on the flag in the row. The corrected Archived
    // flag reaches the database only with the commit at the end, so a run that leaves earlier does
    // not store it.
    const bool present = archive && archive->packageExists(spaceID, version.getResourceID());
    version.setFlag(CDBVersionFlag::Archived, present);
    if (present) {
        const QSharedPointer<CVersionCache> cache = m_TaskSpace->getArchiveCache();
        if (!offlineExportOpen(entry, info)) {
            KM_CRITICAL << "Failed to open zip archive for writing" << entryPath << entry.getZipError();
            return false;
        }
        const bool ok = cache
            && cache->copyOutForExport(CTask::isApplicationRunning, version.getResourceID(), version.getGlobalID(),
                &entry);
        if (!ok) {
            KM_CRITICAL << "Failed copy version for export" << entryPath << entry.getZipError();
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
    } else if (m_TaskSpace->getPhase() == CSpace::P_UNPURGING_SPACE_FROM_BACKUP
        && !m_TaskSpace->getBackupSpaceRoot().isEmpty()) {
        // Not local yet: a later run writes it once it is.
        if (!copyToExportArchive(file, version, info, entry))
            return true;
    } else {
        // The entry has not been opened on this path and no row is marked, so the archive gets
        // nothing for this version and a later run selects it again.
        bool queued = false;
        CTransferManager *transfers = CTransferManager::instance();
        if (!transfers
            || !transfers->downloadBlob(spaceID, version.getResourceID(), version.getSize(),
                CTransferTypes::DB_TRANSFEROUT_BLOB, CDBTransferLoadFlag::Flags(), false, &queued)) {
            KM_CRITICAL << "failed to schedule download blob" << version;
            return false;
        }
        return true;
    }
    // Reached only after one of the two copying branches has written the content; the marks below
    // follow the closing of the entry.
    entry.close();

    // Only the current version touches the file's row. With current version 9, writing version 9
    // sets CurrentVersionIDInFS to 9 and flags the version, while writing version 7 only flags
    // version 7.
    if (version.getID() == file.getCurrentVersionID() && !offlineExportMarkFile(file, version.getID()))
        return false;
    version.setFlag(CDBVersionFlag::OfflineArchived, true);
    const bool ok = version.commitDB(CDBVersion::CommitAuto);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (CGuiItemCache::exists())
        CGuiItemCache::instance()->maybeStoreVersion(version);
    return true;
}

// The entry comes in unopened and is not touched until the file on disk has proved to be the
// wanted version, so a missing or different file leaves no trace in the archive. False covers
// every reason alike, and the caller treats it as content that is not there yet.
bool COfflineAvailableSpaceTask::copyToExportArchive(
    const CDBFile &file, const CDBVersion &version, const QuaZipNewInfo &entryInfo, QuaZipFile &entry)
{
    if (!offlineExportExporting(m_TaskSpace))
        return false;
    if (file.getID() == 0) {
        kmPrintAssert("!file.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (file.isDirectory()) {
        kmPrintAssert("!file.isDirectory()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (version.getID() == 0) {
        kmPrintAssert("!version.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CPath root = m_TaskSpace->getBackupSpaceRoot();
    // The row's path and name went through the synchronizer's name checks.
    const CPath copy = CPath(root).append(CPath(file.getPath() + file.getName()));
    CFileInfo info(copy);
    // The exact case is asked for, so that "A.txt" does not stand in for "a.txt"; a folder with
    // the file's name does not count either.
    if (!info.exists(Qt::CaseSensitive) || info.isDir())
        return false;
    const QSharedPointer<const CFSVolumeInfo> volume = m_TaskSpace->getVolumeInfo();
    // Both records are built with the same volume information, so that disk and database are
    // compared on equal terms.
    const CFileRecord onDisk(info, root, volume.data());
    const CFileRecord inDatabase = CFileRecord::fromDB(file, version, volume.data());
    bool compared = false;
    // An equal result alone is not enough: `compared` starts as false and must have been set as
    // well, otherwise the file is treated as not matching.
    if (!CFileRecord::isEqualContent(onDisk, inDatabase, &compared) || !compared)
        return false;
    CFile source(copy);
    return CZipper::writeFile(CTask::isApplicationRunning, source, entry, entryInfo, QString());
}
