/*
 * Handles three kinds of version events for a Space: a version announced by an event, a local file
 * taken in as a version, and a version written out to a local path. The handlers read m_Event and
 * m_SynchronizerSpace and end with a code such as Success, Skip, Error or WaitForDownload. An
 * announced version is written in one transaction, then passed to a shared tail that sends signals
 * and may schedule a download. An import builds file and version from disk and hands them to
 * createFileVersion(). An export needs the content on this device first and otherwise waits for
 * its download.
 */
#include "sync/OfflineArchiveManager.h"
#include "sync/Synchronizer.h"

#include <QCoreApplication>
#include <QFile>

#include "core/Space.h"
#include "core/SpaceUser.h"
#include "db/DBFile.h"
#include "db/DBInbox.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "db/DBVersion.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/PathComponentCheck.h"
#include "sync/ArchiveManager.h"
#include "sync/FileRecord.h"

// The versions of the server log reach this device here: the file and the
// version are recorded, conflicts marked, the activity written, name
// clashes resolved, this device's own versions confirmed and numbered in
// log order, and the content asked for when the file must hold it. The
// content itself comes later, through the downloader and the
// offline-available task.
//
//   create event --> known version already current? (applied before)
//                      | no                         '--> download check, signals
//                      v
//     conflict check (existing file) / file row (new file)
//     --> transaction: folders, numbers, rows, entries, name clash --> commit
//     --> [own read-back: version limit] --> download check, signals

namespace {

// Lookups by global ID have two separate outcomes: ok false means the lookup itself failed, while
// a row that does not exist comes back as s_Empty with ok true. Callers test ok first, or a
// database failure would pass for a version not seen before.
bool synchronizerIsEmpty(const CDBVersion &version) { return version == CDBVersion::s_Empty; }

} // namespace

// Works in three stages. The lookups and the conflict check prepare targetFile and targetVersion
// in memory, the transaction writes them together with their log entries, and
// finishCreateFileVersion() does what has to wait for the commit. A return between begin() and
// commit() leaves commit() uncalled, so a new step that writes rows belonging to the version goes
// between those two calls.
bool CSynchronizer::processCreateFileVersion()
{
    // Has to come first: the code below uses m_SynchronizerSpace without a null check, whereas the
    // import and export handlers test the pointer themselves.
    if (!enterHandler())
        return false;
    CCreateFileVersionEvent &view = m_Event.m_CreateFileVersionEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    CSpace *space = m_SynchronizerSpace;
    const quint32 spaceID = space->getSpaceID();
    // Begun only once the rows are written: the conflict markers below stay.
    CDBTransactionGuard transaction;

    bool ok = false;
    CDBVersion targetVersion = CDBVersion::getEntryByGlobalID(view.getVersionGlobalID(), &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CDBFile targetFile = CDBFile::getEntryByGlobalID(view.getFileGlobalID(), &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The two tests are separate because a known file with an unknown version is the ordinary case
    // of a new version, while a new file also needs its own row built from the event.
    const bool isNewFile = targetFile == CDBFile::s_Empty;
    const bool isNewVersion = synchronizerIsEmpty(targetVersion);
    const bool isOwnReadBackEvent = m_Event.m_Header.isOwnReadBackEvent(spaceID);
    // Only reported, not refused: such an event goes on and is stored like any other new version.
    if (isNewVersion && isOwnReadBackEvent)
        kmPrintAssert("!(isNewVersion && isOwnReadBackEvent)", __FILE__, __LINE__, nullptr);
    const bool fromLog = m_Event.m_Header.isLogEvent();
    const bool guiOrApi = m_Event.m_Header.isGuiOrApiEvent();

    const QByteArray sender = m_Event.getUserGlobalID();
    QByteArray fileCreatorID = view.getFileCreatorID();
    // A missing creator does not stop the event. kmPrintAssert() reports it and the sender stands
    // in, since the device ID and the activity entry of a new file are looked up from this value.
    // The trasher below is handled the same way, but only for a trashed file.
    if (fileCreatorID.isEmpty()) {
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        fileCreatorID = sender;
    }
    QByteArray fileTrasherID = view.getFileTrasherID();
    if (view.isTrashed() && fileTrasherID.isEmpty()) {
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        fileTrasherID = sender;
    }
    QByteArray versionCreatorID = view.getVersionCreatorID();
    if (isNewVersion && versionCreatorID.isEmpty()) {
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        versionCreatorID = sender;
    }

    // The same event once more (its row could not be removed after it was
    // applied): the version is recorded and current already. Marking a
    // conflict, numbering or logging it again would change what one
    // application left.
    if (!isNewFile && !isNewVersion && targetFile.getCurrentVersionID() == targetVersion.getID())
        return finishCreateFileVersion(targetFile, targetVersion, false, isOwnReadBackEvent);

    // Both stay empty for a new file. An empty parentVersion then gives the version row no parent,
    // and an empty currentVersion keeps LMT_CurrentVersionID out of the main log entry.
    CDBVersion parentVersion;
    CDBVersion currentVersion;
    if (!isNewFile) {
        if (!targetFile.isValid(true)) {
            kmPrintAssert("targetFile.isValid()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        const QByteArray parentID = view.getParentVersionGlobalID();
        if (!parentID.isEmpty()) {
            parentVersion = CDBVersion::getEntryByGlobalID(parentID, &ok);
            if (!ok) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
            // The event names a parent that has no row here, so the file's newest version stands
            // in for it and the event can still be applied. That second lookup overwrites ok,
            // which is why ok is tested again below, together with the validity of whichever
            // parent was found.
            if (synchronizerIsEmpty(parentVersion)) {
                kmPrintAssert("false", __FILE__, __LINE__, nullptr);
                KM_CRITICAL << QStringLiteral("version %1 not found in db").arg(QString::fromLatin1(parentID));
                parentVersion = CDBVersion::getNewestVersion(targetFile.getID(), &ok);
            }
            if (!ok || !parentVersion.isValid(true)) {
                kmPrintAssert("ok && parentVersion.isValid()", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
        }
        // The plain case: the new version was made from the one that is current now. If the event
        // names no parent and the file has no current version, both IDs are 0 and only an empty
        // version is copied, which the test for an empty currentVersion below deals with.
        if (parentVersion.getID() == targetFile.getCurrentVersionID()) {
            currentVersion = parentVersion;
            // The conflict goes on with the newer version.
            if (!synchronizerIsEmpty(currentVersion) && currentVersion.testFlag(CDBVersionFlag::Conflicted)) {
                currentVersion.setFlag(CDBVersionFlag::Conflicted, false);
                if (!currentVersion.commitDB(CDBVersion::CommitAuto))
                    KM_FSDB_RETURN(Error);
                signalVersionChanged(currentVersion, Store);
                // These two flags are set in memory only and reach the database with the commits
                // inside the transaction, whereas the former current version was committed just
                // above.
                targetVersion.setFlag(CDBVersionFlag::Conflicted, true);
                targetFile.setFlag(CDBFileFlag::VersionConflict, true);
            }
        }
        // Turned off when the file has no current version, because then there is nothing the new
        // version could conflict with.
        bool checkConflict = true;
        if (synchronizerIsEmpty(currentVersion)) {
            if (targetFile.getCurrentVersionID() == 0) {
                checkConflict = false;
            } else {
                currentVersion = CDBVersion::getEntryByID(targetFile.getCurrentVersionID(), &ok);
                if (!ok || !currentVersion.isValid(true)) {
                    kmPrintAssert("ok && currentVersion.isValid()", __FILE__, __LINE__, nullptr);
                    KM_FSDB_RETURN(Error);
                }
                checkConflict = !synchronizerIsEmpty(currentVersion);
            }
        }
        // A conflict means that the new version was not made from the current one. With current
        // version 7, parent 7 passes; parent 5 shows that the work started from an older state, so
        // version 7 and the new version both get Conflicted and the file gets VersionConflict. An
        // event without a parent is not treated as a conflict.
        if (checkConflict && !synchronizerIsEmpty(parentVersion) && parentVersion.getID() != currentVersion.getID()) {
            KM_WARNING << "version conflict detected." << targetVersion.toString() << currentVersion.toString()
                       << parentVersion.toString();
            currentVersion.setFlag(CDBVersionFlag::Conflicted, true);
            if (!currentVersion.commitDB(CDBVersion::CommitAuto))
                KM_FSDB_RETURN(Error);
            signalVersionChanged(currentVersion, Store);
            targetVersion.setFlag(CDBVersionFlag::Conflicted, true);
            targetFile.setFlag(CDBFileFlag::VersionConflict, true);
        }
    } else {
        // No conflict check is needed on this branch, as a file without a row has no current
        // version here. The row is built from the event and the Space's settings, and gets its ID
        // only with the first commitDB() below.
        targetFile.setSpaceID(spaceID);
        targetFile.setPath(view.getPath());
        targetFile.setName(view.getName());
        targetFile.setGlobalID(view.getFileGlobalID());
        targetFile.setAttributes(view.getAttributes());
        // The user bits become a copy of the owner bits.
        const int permissions = int(view.getPermissions());
        // For example, 0x6144 keeps 0x6044 under the first mask, which drops the user bits that
        // came with the event. Shifted right by four it gives 0x614, of which 0x600 remains, so
        // the result is 0x6644: owner and user may read and write, group and others may read.
        targetFile.setPermissions(QFile::Permissions((permissions & 0x7077) | ((permissions >> 4) & 0x700)));
        checkAndCorrectPermissions(targetFile);
        targetFile.setCreateTime(view.getFileCreateTime());
        targetFile.setCreatorID(space->getDeviceIDByDeviceGlobalID(QString::fromLatin1(fileCreatorID), m_Event.getUserName()));
        targetFile.setFlag(CDBFileFlag::Visible, true);
        targetFile.setFlag(CDBFileFlag::Trashed, view.isTrashed());
        if (space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable)
            || space->getPhaseOptions().testFlag(CSpace::PF_Export))
            targetFile.setFlag(CDBFileFlag::OfflineAvailable, true);
        // Needs the path and name set above. The InvalidPathName flag is read again after the main
        // log entry is inserted, to put an LT_FilePathInvalid entry under it.
        checkAndCorrectPathInvalid(targetFile);
        if (targetFile.isTrashed()) {
            targetFile.setTrasherID(
                space->getDeviceIDByDeviceGlobalID(QString::fromLatin1(fileTrasherID), m_Event.getUserName()));
            targetFile.setTrashTime(view.getFileTrashTime());
        } else {
            targetFile.setTrasherID(0);
            targetFile.setTrashTime(QDateTime());
        }
        // Tested before begin(), so a file with a refused combination of flags never reaches
        // commitDB().
        if (!CDBFileFlag().isValid(targetFile.getFlags())) {
            kmPrintAssert("CDBFileFlag().isValid(targetFile.getFlags())", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
    }

    if (!transaction.begin())
        KM_FSDB_RETURN(Error);
    if (!forcePath(targetFile, false, false))
        return false;
    // Numbers follow the order of the log.
    if (fromLog && targetVersion.getVersionNo() == 0)
        targetVersion.setVersionNo(targetFile.getVersionNo() + 1);
    // With the file at number 4, an unnumbered version from the log has just become 5, and since 5
    // is above 4 the file moves to 5 as well. A version whose number is not above the file's
    // leaves the file's number alone.
    if (targetVersion.getVersionNo() > targetFile.getVersionNo())
        targetFile.setVersionNo(targetFile.getVersionNo() + 1);
    // A known version has its ID already, so the file can name it in this first write. A new
    // version gets its ID from its own commit, which needs the file's ID first; hence the order
    // file, version, and then the file once more.
    if (!isNewVersion)
        targetFile.setCurrentVersionID(targetVersion.getID());
    // The month and year are taken in UTC, so that they do not depend on the time zone of the
    // device. An event at 23:30 on 31 January in UTC-2 falls on 1 February and is filed under
    // month 2.
    if (space->isDataRetentionEnabled()) {
        const QDate date = m_Event.getEventTimeStamp().toUTC().date();
        targetFile.setDocumentMonth(quint32(date.month()));
        targetFile.setDocumentYear(quint32(date.year()));
    }
    if (!targetFile.commitDB(CDBFile::CommitAuto))
        KM_FSDB_RETURN(Error);

    // Filled in only for a version without a row. A known version keeps its stored values, apart
    // from the number and the Conflicted flag that may have been set above.
    if (isNewVersion) {
        const QByteArray resourceID = view.getResourceGlobalID();
        targetVersion.setFileID(targetFile.getID());
        targetVersion.setSpaceID(spaceID);
        targetVersion.setGlobalID(view.getVersionGlobalID());
        targetVersion.setResourceID(resourceID);
        targetVersion.setCreateTime(view.getVersionCreateTime());
        targetVersion.setAddedToSpaceTime(m_Event.getEventTimeStamp());
        targetVersion.setCreatorID(
            space->getDeviceIDByDeviceGlobalID(QString::fromLatin1(versionCreatorID), m_Event.getUserName()));
        targetVersion.setSize(view.getSize());
        targetVersion.setFingerprint(view.getFingerPrint());
        targetVersion.setFlag(CDBVersionFlag::Compressed, view.isCompressed());
        CArchiveManager *archive = CArchiveManager::instance();
        // When the package is on this device already, the version counts as archived at once and
        // the tail schedules no download for it. Without an archive manager the content counts as
        // absent, and Received then tells whether the version came through the log.
        if (archive && archive->packageExists(spaceID, resourceID)) {
            targetVersion.setFlag(CDBVersionFlag::Archived, true);
            targetVersion.setArchiveTimeDouble(double(CClock::instance()->currentMSecsSinceEpoch()));
        } else {
            targetVersion.setFlag(CDBVersionFlag::Received, fromLog);
        }
        if (space->getPhaseOptions().testFlag(CSpace::PF_Export))
            targetVersion.setFlag(CDBVersionFlag::VersionOfflineAvailable, true);
        targetVersion.setResolvingVersionID(0);
        targetVersion.setParentVersionID(parentVersion.getID());
    }
    // The argument is false for a new version, which has no ID before its commit, and true for one
    // that was loaded from the database.
    if (!targetVersion.isValid(!isNewVersion)) {
        kmPrintAssert("targetVersion.isValid(!isNewVersion)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!targetVersion.commitDB(CDBVersion::CommitAuto))
        KM_FSDB_RETURN(Error);

    // The activity is credited to the creator of the file or of the version, who need not be the
    // sender of the event. Without a matching member there is no user, device or address for the
    // entry, and the event ends in Error.
    CMember member;
    if (!space->getMemberByGlobalDeviceID(QString::fromLatin1(isNewFile ? fileCreatorID : versionCreatorID), member)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const QFlags<CDBLogFlags::LogFlag> logFlags = fromLog
        ? QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_Synchronized)
        : QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_None);
    // Captures by reference, so each entry gets the path and name that targetFile has at the
    // moment of the call. Both uses come before the name clash is handled.
    const auto newEntry = [&](CDBLogType::LogType type) {
        CDBLog entry;
        entry.setTimestamp(m_Event.getEventTimeStamp());
        entry.setType(type);
        entry.setFlags(logFlags);
        entry.setSpaceID(spaceID);
        entry.setUserID(member.m_UserID);
        entry.setDeviceID(member.m_DeviceID);
        entry.setAddressID(member.m_AddressID);
        entry.setDetailString(0, targetFile.getPath());
        entry.setDetailString(1, targetFile.getName());
        return entry;
    };
    CDBLog mainEntry;
    bool reused = false;
    if (isOwnReadBackEvent && m_Event.m_Header.getLogID() != 0) {
        // Written when the version was made here.
        mainEntry = CDBLog::getEntryByID(m_Event.m_Header.getLogID(), false, &ok);
        reused = ok && mainEntry.getID() != 0;
    }
    // Also taken when the log ID in the header leads to no entry. The code below relies on
    // mainEntry having been stored: its ID becomes the parent of the further entries, and the name
    // clash handling receives it.
    if (!reused) {
        mainEntry = newEntry(isNewFile ? CDBLogType::LT_FileAdded : CDBLogType::LT_VersionAdded);
        mainEntry.addMeta(CDBLogMetaType::LMT_FileID, targetVersion.getFileID());
        mainEntry.addMeta(CDBLogMetaType::LMT_VersionID, targetVersion.getID());
        if (!synchronizerIsEmpty(currentVersion))
            mainEntry.addMeta(CDBLogMetaType::LMT_CurrentVersionID, currentVersion.getID());
        if (!mainEntry.insert()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        // Has to happen before insertEventOut() below: a read-back event finds its existing entry
        // through this ID instead of writing a second one.
        if (guiOrApi)
            m_Event.m_Header.setLogID(mainEntry.getID());
    }
    if (isNewFile && targetFile.testFlag(CDBFileFlag::InvalidPathName)) {
        CDBLog invalid = newEntry(CDBLogType::LT_FilePathInvalid);
        invalid.setParentLogID(mainEntry.getID());
        invalid.addMeta(CDBLogMetaType::LMT_FileID, targetFile.getID());
        if (!invalid.insert()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
    }
    // Copied from mainEntry and not made by newEntry(), because a reused entry has its own
    // timestamp, member and flags, which the conflict entry must match. Of the flags only
    // LF_Synchronized is taken over.
    if (targetVersion.testFlag(CDBVersionFlag::Conflicted)) {
        CDBLog conflict;
        conflict.setTimestamp(mainEntry.getTimestamp());
        conflict.setType(CDBLogType::LT_VersionConflict);
        conflict.setFlags(mainEntry.getFlags() & CDBLogFlags::LF_Synchronized);
        conflict.setSpaceID(mainEntry.getSpaceID());
        conflict.setUserID(mainEntry.getUserID());
        conflict.setDeviceID(mainEntry.getDeviceID());
        conflict.setAddressID(mainEntry.getAddressID());
        conflict.setParentLogID(mainEntry.getID());
        conflict.setDetailString(0, targetFile.getPath());
        conflict.setDetailString(1, targetFile.getName());
        conflict.addMeta(CDBLogMetaType::LMT_FileID, targetVersion.getFileID());
        conflict.addMeta(CDBLogMetaType::LMT_VersionID, targetVersion.getID());
        conflict.addMeta(CDBLogMetaType::LMT_CurrentVersionID, currentVersion.getID());
        if (!conflict.insert()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
    }
    // A trashed file is left out of the name check. The call receives mainEntry, so it has to
    // follow that entry's insertion.
    if (!targetFile.isTrashed() && !checkAndHandleNameConflict(targetFile, mainEntry))
        return false;
    // The version has its ID now, so the file can point to it. Without this second write the file
    // would keep naming its former version, or none, and a repeat of the event would not be
    // recognised by the test near the top.
    if (isNewVersion) {
        targetFile.setCurrentVersionID(targetVersion.getID());
        if (!targetFile.commitDB(CDBFile::CommitAuto))
            KM_FSDB_RETURN(Error);
    }
    // Done before commit(), so that a failure to store the outgoing event also keeps the version's
    // rows from being committed.
    if (guiOrApi && CEventType::isGlobalEventType(m_Event.getEventType()) && !insertEventOut(m_Event))
        return false;
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);
    return finishCreateFileVersion(targetFile, targetVersion, isNewVersion, isOwnReadBackEvent);
}

// Shared by a first application, after its commit, and by a repeated event, which starts no
// transaction. The rows are committed by now, so a failure here does not undo them; if the event
// comes again, the version is found to be current and only this tail runs. It relies on targetFile
// already naming its current version.
bool CSynchronizer::finishCreateFileVersion(
    CDBFile &targetFile, CDBVersion &targetVersion, bool isNewVersion, bool isOwnReadBackEvent)
{
    // False for a repeated event, so the same version is not announced as new a second time.
    if (isNewVersion)
        signalNewFileVersionReceived(targetFile, targetVersion);
    // The version limit is applied only for this device's own read-back. The path signal is sent
    // even on failure, because the file's row may have changed with the commit before.
    if (isOwnReadBackEvent && !checkAndHandleDeleteVersionsByVersionLimit(targetFile)) {
        signalPathChanged(targetFile, Store);
        return false;
    }
    if (!checkAndHandleDownloadOfflineAvailableVersion(targetFile, targetVersion))
        return false;
    m_ScheduleOfflineAvailableTask = true;
    signalPathChanged(targetFile, Store);
    signalVersionChanged(targetVersion, Store);
    KM_FSDB_RETURN(Success);
}

// Turns a file on disk into a version: the file's facts fill a file and a version object, the
// event decides where they belong, and createFileVersion() receives them with the source path.
// Requests that cannot be met end in Skip, several of them with a text noted for the user, while
// failed lookups and writes end in Error.
bool CSynchronizer::processImportFileVersion()
{
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CImportFileVersionEvent &view = m_Event.m_ImportFileVersionEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    // It reads (and may delete) any local file: only this device's user
    // may ask for it.
    if (!m_Event.m_Header.isGuiOrApiEvent()) {
        KM_WARNING << "Import refused: not asked for on this device; sender" << m_Event.getUserGlobalID();
        KM_FSDB_RETURN(Skip);
    }
    const QByteArray inboxGlobalID = view.getInboxGlobalID();
    // An uploader names the file in an inbox; the name stays inside it.
    if (!inboxGlobalID.isEmpty() && !CPathComponentCheck::isPlainName(view.getName())) {
        KM_WARNING << "Inbox import refused: the file name is no plain name";
        noteGuiEventFailure(QCoreApplication::translate("CInboxApi", "Invalid file name"));
        KM_FSDB_RETURN(Skip);
    }
    const QString source = view.getImportPathAndName();
    CFileInfo info(source, false);
    // A folder is refused with the same message as a missing file, since only a single file can
    // become a version.
    if (!info.exists(Qt::CaseSensitive) || info.isDir()) {
        noteGuiEventFailure(QCoreApplication::translate("CInboxApi", "The file to import is gone"));
        KM_FSDB_RETURN(Skip);
    }

    CSpace *space = m_SynchronizerSpace;
    CFileRecord record(info, space->getVolumeInfo().data());
    record.setFingerprintFixed(true);
    CDBFile file;
    CDBVersion version;
    if (!fileFromFS(record, file, version))
        KM_FSDB_RETURN(Error);

    CDBInbox inbox;
    const QByteArray fileGlobalID = view.getFileGlobalID();
    // Tells whether the destination is chosen here. The inbox comes first, then an existing file,
    // then the path of the event; an event that carries both an inbox and a file ID therefore goes
    // to the inbox.
    bool placed = true;
    if (!inboxGlobalID.isEmpty()) {
        bool ok = false;
        inbox = CDBInbox::getEntryByGlobalID(inboxGlobalID, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        // The inbox is gone: there is no place for the file any more.
        if (inbox == CDBInbox::s_Empty) {
            noteGuiEventFailure(QCoreApplication::translate("CInboxApi", "Inbox invalid"));
            KM_FSDB_RETURN(Skip);
        }
        // The folder comes from the inbox's row and not from the event. Only the name is taken
        // from the event, and it was checked above.
        file.setPath(inbox.getPath());
        file.setName(view.getName());
    } else if (!fileGlobalID.isEmpty()) {
        // A new version of that file.
        file.setGlobalID(fileGlobalID);
        placed = false;
    } else {
        file.setPath(view.getPath());
        file.setName(view.getName());
    }
    // A new version of an existing file skips this block, as no path was set for it here. For a
    // placed file setFlag() writes the flag either way, so it is also cleared when neither the
    // Space flag nor the export phase asks for it. The path check needs the path and name set
    // before.
    if (placed) {
        file.setFlag(CDBFileFlag::OfflineAvailable, space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable)
                || space->getPhaseOptions().testFlag(CSpace::PF_Export));
        checkAndCorrectPathInvalid(file);
    }
    checkAndCorrectPermissions(file);
    if (!CDBFileFlag().isValid(file.getFlags())) {
        kmPrintAssert("CDBFileFlag().isValid(targetFile.getFlags())", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    bool delayCreateBlob = false;
    if (!createFileVersion(file, version, inbox, delayCreateBlob, source, view.getComment()))
        KM_FSDB_RETURN(Error);
    if (delayCreateBlob)
        kmPrintAssert("!delayCreateBlob", __FILE__, __LINE__, nullptr);
    // Only after the content is safely in the Space.
    if (view.getImportFileDeleteSource())
        QFile::remove(info.absoluteFilePath());
    m_ScheduleOfflineAvailableTask = true;
    KM_FSDB_RETURN(Success);
}

// May run more than once for one event: while the content is absent it asks for the download and
// waits, and only a run that finds the content writes the activity entry and the target file.
bool CSynchronizer::processExportFileVersion()
{
    CExportFileVersionEvent &view = m_Event.m_ExportFileVersionEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    // It writes to any local path: only this device's user may ask for it.
    if (!m_Event.m_Header.isGuiOrApiEvent()) {
        KM_WARNING << "Export refused: not asked for on this device; sender" << m_Event.getUserGlobalID();
        KM_FSDB_RETURN(Skip);
    }
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    bool ok = false;
    CDBVersion targetVersion = CDBVersion::getEntryByGlobalID(view.getVersionGlobalID(), &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // An unknown version ends in Skip, unlike the failed lookup above, which is an Error.
    if (synchronizerIsEmpty(targetVersion))
        KM_FSDB_RETURN(Skip);
    if (!targetVersion.isValid(true)) {
        kmPrintAssert("targetVersion.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // Either the flag or the check is enough to show that the content can be read here. The
    // activity entry is inserted further down, so a run that only waits leaves no
    // LT_VersionExported behind.
    if (!targetVersion.testFlag(CDBVersionFlag::OfflineArchived) && !checkVersionArchived(targetVersion)) {
        // Processed again once the content has arrived.
        if (!scheduleDownloadBlob(targetVersion, true, true))
            return false;
        KM_FSDB_RETURN(WaitForDownload);
    }
    CDBFile targetFile = CDBFile::getEntryByID(targetVersion.getFileID(), &ok);
    if (!ok || !targetFile.isValid(true)) {
        kmPrintAssert("ok && targetFile.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CMember member;
    if (!m_SynchronizerSpace->getMemberByGlobalDeviceID(QString::fromLatin1(m_Event.getUserGlobalID()), member)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CDBLog entry;
    entry.setTimestamp(m_Event.getEventTimeStamp());
    entry.setType(CDBLogType::LT_VersionExported);
    // Marked as local, whereas the entries of versions from the log carry LF_Synchronized.
    entry.setFlags(QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_Local));
    entry.setSpaceID(m_SynchronizerSpace->getSpaceID());
    entry.setUserID(member.m_UserID);
    entry.setDeviceID(member.m_DeviceID);
    entry.setAddressID(member.m_AddressID);
    entry.setDetailString(0, targetFile.getPath());
    entry.setDetailString(1, targetFile.getName());
    entry.addMeta(CDBLogMetaType::LMT_FileID, targetFile.getID());
    entry.addMeta(CDBLogMetaType::LMT_VersionID, targetVersion.getID());
    if (!entry.insert()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    return exportFileVersionInFS(targetFile, targetVersion, view.getExportPathAndName());
}

// Success also covers the case where nothing had to be scheduled, so a caller cannot tell from the
// result whether a download is on its way. Both rows must be stored already, as they are checked
// with isValid(true).
bool CSynchronizer::checkAndHandleDownloadOfflineAvailableVersion(CDBFile &file, CDBVersion &version)
{
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!file.isValid(true)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const CSpace::Phase phase = m_SynchronizerSpace->getPhase();
    // scheduleDownloadBlob() stands last, so it runs only when all conditions before it hold: a
    // version already marked Archived, for example, ends the chain early and gives Success.
    // checkPackageRequired() is given the version's ID along with the file's current version ID,
    // so the file must name its new current version before this method is called.
    if (!file.isDirectory() && (phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS)
        && !version.testFlag(CDBVersionFlag::Archived) && !version.testFlag(CDBVersionFlag::OfflineArchived)
        && COfflineArchiveManager::checkPackageRequired(m_SynchronizerSpace->getSpaceFlags(), version.getID(),
            file.getCurrentVersionID(), file.getCurrentVersionIDInFS(), file.getFlags(), version.getFlags())
        && !scheduleDownloadBlob(version, false, false))
        return false;
    KM_FSDB_RETURN(Success);
}
