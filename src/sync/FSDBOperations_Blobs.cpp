// A version's content ("blob") lives in the Space folder while that version
// is on disk, in a package of the version cache, in the offline cache, or
// only on the server. These operations move it between those places and
// keep the version row's account of where it is; the caller commits the row.

#include "sync/FSDBOperations.h"


#include <QCoreApplication>
#include <QFile>

#include "core/Space.h"
#include "cryptography/EncryptedFile.h"
#include "db/DBFlags.h"
#include "fs/File.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "sync/ArchiveManager.h"
#include "sync/FileRecord.h"
#include "sync/GuiEventManager.h"
#include "sync/OfflineArchiveManager.h"
#include "sync/WorkingCacheManager.h"
#include "transfer/TransferManager.h"

// 1 % head room over the version's size: the cache's own overhead.
qint64 CFSDBOperations::importReservationBytes(qint64 size)
{
    // The product is cut to whole bytes, not rounded: a size of 1050 gives 1060.5 and so reserves
    // 1060. Below 100 bytes the extra vanishes altogether (50 gives 50.5, then 50), and a size of
    // 0 reserves nothing.
    return qint64(double(size) * 1.01);
}

QString CFSDBOperations::noDiskRoomText()
{
    return QCoreApplication::translate("CInboxApi", "Not enough free disk space for this file");
}

// Attaches the text to the event group of the GUI event being handled. Without a Space, a valid
// GUI event or a queue it does nothing, so failure paths can call it without checking first. It
// does not choose the operation's outcome; callers still return Abort or Error themselves.
void CFSDBOperations::noteGuiEventFailure(const QString &text)
{
    if (!m_Space || !m_Event.isValid() || !m_Event.m_Header.isGuiEvent())
        return;
    if (const QSharedPointer<CGuiEventManager> queue = m_Space->getGuiEventManager())
        queue->noteFailure(m_Event.m_Header.getEventGroupGlobalID(), text);
}

// Fills `facts` from the file as it is now. importBlob() compares them with the facts kept for the
// staged copy and takes a false result as "changed".
bool CFSDBOperations::stagedFileFacts(const CPath &path, SStagedImport &facts)
{
    return SFileFacts::ofPath(QFile::encodeName(path.absolutePathAndName()), facts);
}

// Tells whether a finished staged copy is on record for this path. It does not look at the file
// again, so true is no promise that the copy will be used: importBlob() repeats the lookup and
// also compares the file's present facts and the version's ID and size.
bool CFSDBOperations::hasUsableStagedImport(const CPath &source) const
{
    if (!m_RecordStaged)
        return false;
    const auto staged = m_StagedImports.constFind(source.absolutePathAndName());
    return staged != m_StagedImports.constEnd() && staged->copied;
}

// The returned test captures `this`, so it must not be called once this object is gone.
// importBlob() and getBlob() hand it to the archive manager along with each copy.
std::function<bool()> CFSDBOperations::continuationTest()
{
    return [this]() { return isRunnable(); };
}

// Gets the version's content into the version cache, either by adopting a copy staged earlier or
// by copying the file now. The version is changed only after the content has been accepted, so
// after Abort or Error it is as the caller passed it. Both ways set the same flags, resource ID,
// fingerprint and archive time.
bool CFSDBOperations::importBlob(const CDBFile &file, CDBVersion &version, const CPath &source)
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (file.isDirectory()) {
        kmPrintAssert("!file.isDirectory()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (m_RecordStaged) {
        // A staged copy has three ways out. An unchanged file with an unwritten version of equal
        // size adopts it. A changed file is handed back if m_MayHandBack permits. Everything else,
        // such as an unchanged file whose version already has an ID, falls through to the ordinary
        // copy below.
        const auto staged = m_StagedImports.constFind(source.absolutePathAndName());
        if (staged != m_StagedImports.constEnd() && staged->copied) {
            SStagedImport now;
            const bool unchanged = stagedFileFacts(source, now) && now.sameFile(*staged);
            // Only a version not written yet takes the entry's name (each
            // staged name is new and used once, so no two entries share one).
            if (unchanged && version.getID() == 0 && staged->size == version.getSize()) {
                // getBlob() asks the archive for an entry by resource ID and global ID together,
                // so the version has to take over both from the staged copy.
                version.setGlobalID(staged->name);
                version.setFlag(CDBVersionFlag::Archived, true);
                version.setFlag(CDBVersionFlag::Compressed, true);
                version.setResourceID(staged->resourceID);
                version.setFingerprint(staged->digest);
                version.setArchiveTimeDouble(double(CClock::instance()->currentMSecsSinceEpoch()));
                m_ImportedEntries << staged->name;
                KM_FSDB_RETURN(Success);
            }
            if (!unchanged && m_MayHandBack) {
                KM_INFO << "File changed since it was copied, archived by the next group:" << source;
                // Sets this Abort apart from those for an operation that may no longer run or that
                // found no cache room.
                m_HandedBack = true;
                KM_FSDB_RETURN(Abort);
            }
        }
    }
    // Held until this call ends, whatever the outcome.
    const CWorkingCacheReservation reservation(
        m_Task, importReservationBytes(version.getSize()), CWorkingCacheReservation::RT_LowPriority);
    if (!reservation.isConfirmed()) {
        KM_WARNING << "importing blob aborted, no free working cache" << "Bytes:" << reservation.getSize()
                   << "| Path:" << source;
        noteGuiEventFailure(noDiskRoomText());
        KM_FSDB_RETURN(Abort);
    }
    QByteArray resourceID;
    QByteArray sourceMD5;
    const bool ok = CArchiveManager::instance()->copyToArchive(continuationTest(), file.getSpaceID(), source,
        version.getGlobalID(), resourceID, sourceMD5, false);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        noteGuiEventFailure(QCoreApplication::translate("CInboxApi", "Failed to copy the file into the version cache"));
        KM_FSDB_RETURN(Error);
    }
    // A copy that reports success must still deliver both values: without the resource ID
    // getBlob() could not name the package, and without the digest it could not verify a copy
    // taken from the Space folder.
    if (resourceID.isEmpty()) {
        kmPrintAssert("!resourceID.isEmpty()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (sourceMD5.isEmpty()) {
        kmPrintAssert("!sourceMD5.isEmpty()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    version.setFlag(CDBVersionFlag::Archived, true);
    version.setFlag(CDBVersionFlag::Compressed, true);
    version.setResourceID(resourceID);
    version.setFingerprint(sourceMD5);
    version.setArchiveTimeDouble(double(CClock::instance()->currentMSecsSinceEpoch()));
    if (m_RecordStaged)
        m_ImportedEntries << version.getGlobalID();
    KM_FSDB_RETURN(Success);
}

// Tries the sources in order and returns true only when one of them has filled `target`. False
// also covers a download that has just been requested. The version and file are taken by value, so
// a source that fails does not clear its flag in the caller's version.
bool CFSDBOperations::getBlob(CDBVersion version, CDBFile file, CPath target, bool download)
{
    // 1. The offline copy; when the version claims one that is missing,
    // no other source is trusted.
    if (version.testFlag(CDBVersionFlag::OfflineArchived)) {
        const quint32 spaceID = m_Space ? m_Space->getSpaceID() : version.getSpaceID();
        const CPath blobName = COfflineArchiveManager::instance()->getOfflineArchiveFile(
            spaceID, version.getGlobalID(), file.getName(), false);
        if (blobName.isEmpty() || !CFile::exists(blobName, Qt::CaseSensitive)) {
            kmPrintAssert("CFile(blobName).exists()", __FILE__, __LINE__, nullptr);
            return false;
        }
        // A copy that exists but cannot be copied is treated differently from a missing one: the
        // search goes on with the next source.
        if (CEncryptedFile::copy(blobName, target))
            return true;
        KM_CRITICAL << "failed to copy file" << blobName << "|" << target;
    }

    // 2. The Space folder, while it holds this version and its content
    // still is the version's.
    if (m_Space && file.getCurrentVersionIDInFS() == version.getID() && version.getID() != 0) {
        const CPath source
            = m_Space->getSpaceRoot().append(CPath(file.getPath())).append(CPath(file.getName()));
        if (!CEncryptedFile::copy(source, target)) {
            KM_CRITICAL << "failed to copy file" << source << "|" << target;
        } else {
            // The fingerprint is taken from the copy, not from the source, because the file in the
            // Space folder can change even while it is being copied. A fingerprint that cannot be
            // computed counts as a mismatch.
            CFileInfo info(target, false);
            const CFileRecord copy(info, nullptr);
            bool ok = false;
            const QByteArray fingerprint = copy.getFingerprint(&ok);
            if (ok && fingerprint == version.getFingerprint())
                return true;
            KM_CRITICAL << "incorrenct file hash, removing" << target;
            // Wrong content must not stay in `target`, where it could pass for the version. The
            // version cache is tried next.
            if (!CFile::remove(target))
                KM_CRITICAL << "failed to remove file" << target;
        }
    }

    // 3. The version cache.
    if (version.testFlag(CDBVersionFlag::Archived)) {
        QByteArray md5;
        qint64 size = 0;
        const quint32 spaceID = m_Space ? m_Space->getSpaceID() : version.getSpaceID();
        if (CArchiveManager::instance()->copyFromArchive(continuationTest(), spaceID, version.getResourceID(),
                version.getGlobalID(), target, md5, size, true))
            return true;
        KM_CRITICAL << "failed to copy from archive" << spaceID << version.getResourceID()
                    << version.getGlobalID() << target;
    }

    // 4. The server: ask for it; the caller comes back later.
    if (download) {
        if (!CTransferManager::instance()->downloadBlob(version.getSpaceID(), version.getResourceID(),
                version.getSize(), CTransferTypes::DB_TRANSFEROUT_BLOB, CDBTransferLoadFlag::UserRequested, true,
                nullptr))
            KM_CRITICAL << "failed to schedule download blob" << version.toString();
    }
    return false;
}

// Serves a version from the backup folder, where the file is looked up by the same path and name
// as in the Space. `target` is not touched until the file's content has been found equal to what
// the database records.
bool CFSDBOperations::copyBlobFromBackup(
    const CDBFile &file, const CDBVersion &version, const CPath &target, bool move)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CPath backupRoot = m_Space->getBackupSpaceRoot();
    if (backupRoot.isEmpty())
        return false;
    const CPath backupPath = CPath(backupRoot).append(CPath(file.getPath())).append(CPath(file.getName()));
    CFileInfo info(backupPath, false);
    if (!info.exists(Qt::CaseSensitive) || info.isDir())
        return false;
    const CFileRecord disk(info, backupRoot, nullptr);
    const CFileRecord database = CFileRecord::fromDB(file, version, m_Space->getVolumeInfo().data());
    bool ok = false;
    // `ok` tells whether the comparison could be made at all; a file that could not be compared is
    // treated as different.
    if (!CFileRecord::isEqualContent(disk, database, &ok) || !ok)
        return false;
    // A failed rename is not final: the file is copied instead, and the backup then stays in
    // place.
    if (move && CFile::rename(backupPath, target))
        return true;
    return CFile::copy(backupPath, target);
}

// Success means that the row calls the blob archived or that its arrival has been arranged, not
// that it can be read now. For a GUI event the queue does the waiting, and `userRequested` and
// `scheduleNow` have no effect.
bool CFSDBOperations::scheduleDownloadBlob(const CDBVersion &version, bool userRequested, bool scheduleNow)
{
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The flag is believed without a look into the cache; checkVersionArchived() is what brings it
    // in line with the packages.
    if (version.testFlag(CDBVersionFlag::Archived))
        KM_FSDB_RETURN(Success);
    if (m_Event.isValid() && m_Event.m_Header.isGuiEvent()) {
        // The GUI event waits in its queue until the blob has arrived.
        const QSharedPointer<CGuiEventManager> queue = m_Space->getGuiEventManager();
        if (queue && queue->waitForDownload(m_Event, version.getResourceID(), version.getSize()))
            KM_FSDB_RETURN(Success);
        KM_FSDB_RETURN(Error);
    }
    const CDBTransferLoadFlag::Flags flags
        = userRequested ? CDBTransferLoadFlag::Flags(CDBTransferLoadFlag::UserRequested) : CDBTransferLoadFlag::Flags();
    if (!CTransferManager::instance()->downloadBlob(version.getSpaceID(), version.getResourceID(),
            version.getSize(), CTransferTypes::DB_TRANSFEROUT_BLOB, flags, scheduleNow, nullptr)) {
        KM_CRITICAL << "failed to schedule download blob" << version.toString();
        // A download that was never queued never arrives: the caller must
        // not wait for it.
        KM_FSDB_RETURN(Error);
    }
    // Set only after the request was accepted, so a failed one leaves no note that the downloader
    // is still to be scheduled.
    if (!scheduleNow)
        m_ScheduleDownloader = true;
    KM_FSDB_RETURN(Success);
}

// Sets the Archived flag to what the cache holds, in either direction, and returns the same
// answer. The lookup names only the package, not the version's entry in it. False also comes back
// for an invalid version or an empty resource ID, and then the flag keeps its old value.
bool CFSDBOperations::checkVersionArchived(CDBVersion &version)
{
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (version.getResourceID().isEmpty()) {
        kmPrintAssert("!version.getResourceID().isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const bool present = CArchiveManager::instance()->packageExists(version.getSpaceID(), version.getResourceID());
    version.setFlag(CDBVersionFlag::Archived, present);
    return present;
}
