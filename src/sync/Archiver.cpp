/*
 * Turns a space's file system events into database rows, versions, log entries and outgoing
 * events. process() keeps the event in m_Event, where the handlers read it, and dispatches by
 * type. Each handler holds the event against the disk and the rows; where they contradict each
 * other it mostly records a rescan error and ends with Rescan instead of changing rows. New,
 * modified and moved files meet in storeVersion(), moves and deletions in moveFileOrDir().
 * stageCreateOrModify() stands apart: it runs similar checks ahead of the recording and fills only
 * m_StagedImports.
 */
#include "sync/Archiver.h"

#include "core/Space.h"
#include "core/SpaceUser.h"
#include "core/GlobalIDGenerator.h"
#include "core/Task.h"
#include "db/DBFlags.h"
#include "db/DBInbox.h"
#include "db/DBLog.h"
#include "db/DBLogType.h"
#include "db/DBTransactionGuard.h"
#include "db/DBVersion.h"
#include "db/DBFile.h"
#include "db/RightMap.h"
#include "events/EventHeader.h"
#include "events/EventWrapper.h"
#include "fs/FSLock.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "sync/FileRecord.h"

namespace {

// What an event says about its entry, whichever of the three views holds it.
struct SArchiverEntryFacts
{
    // While this is false the other fields keep their defaults and say nothing about the entry, so
    // callers test it before reading them.
    bool valid = false;
    QString path;
    QString name;
    bool isDirectory = false;
    bool forced = false;
};

// Any type other than ET_FS_FileModified is read through the created view, so only these two types
// may be passed. process() dispatches on them and stageCreateOrModify() tests for them first.
SArchiverEntryFacts archiverCreateOrModifyFacts(CEvent &event)
{
    SArchiverEntryFacts facts;
    if (event.getEventType() == CEventType::ET_FS_FileModified) {
        CFSFileModifiedEvent &view = event.m_FSFileModifiedEvent;
        facts.valid = view.isValid(&event);
        if (facts.valid) {
            facts.path = view.getPath();
            facts.name = view.getName();
            facts.isDirectory = view.isDirectory();
            facts.forced = view.isForced();
        }
    } else {
        CFSFileCreatedEvent &view = event.m_FSFileCreatedEvent;
        facts.valid = view.isValid(&event);
        if (facts.valid) {
            facts.path = view.getPath();
            facts.name = view.getName();
            facts.isDirectory = view.isDirectory();
            facts.forced = view.isForced();
        }
    }
    return facts;
}

CPath archiverEntryPath(const CPath &root, const QString &path, const QString &name)
{
    // append() works on a copy of root, so the caller can build several paths from the same one,
    // as processMove() does.
    return CPath(root).append(CPath(path)).append(CPath(name));
}

// Trash copies drop the flags only entries outside the trash carry.
void archiverMarkTrashed(CDBFile &entry)
{
    entry.setFlag(CDBFileFlag::Trashed, true);
    entry.setFlag(CDBFileFlag::Virtual, false);
    entry.setFlag(CDBFileFlag::NameConflict, false);
    entry.setFlag(CDBFileFlag::InvalidPathName, false);
    // 0 is what processMove() and processDelete() read as no version on disk. The trashed entry
    // has gone from the space folder, so neither ID may go on pointing to something there.
    entry.setCurrentVersionIDInFS(0);
    entry.setFSID(0);
}

} // namespace

CArchiver::CArchiver(CSpace *space, CTask *task)
    : CFSDBOperations(space, task)
{
}

CArchiver::~CArchiver() = default;

// A task, when there is one, decides alone, and the space is asked only without it. With neither
// the answer is false, which makes the handlers end with Abort.
bool CArchiver::isRunnable()
{
    if (m_Task)
        return m_Task->isRunnable(false, true);
    if (m_Space)
        return m_Space->isArchiverRunnable();
    kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
    return false;
}

// Runs one event from start to end. On return the caller's event is overwritten with m_Event,
// including what the handlers changed in it; the early exits for a missing space or space root
// leave it as it was passed.
bool CArchiver::process(CEvent &ev)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    m_Status = Success;
    m_Event = ev;
    // Cleared so that the group ID used for the previous event is not carried over into the events
    // written for this one.
    m_EventGroupGlobalID.clear();
    KM_TRACE << "processing:" << m_Event;
    // With the root gone, processDelete() would find its entry missing from the disk and move the
    // row to the trash. Stopping before the dispatch prevents that.
    if (!m_Space->checkSpaceRoot(false, false)) {
        KM_CRITICAL << "space root does not exist:" << m_Space->getSpaceRoot();
        KM_FSDB_RETURN(Abort);
    }
    bool result = false;
    switch (m_Event.getEventType()) {
    case CEventType::ET_FS_FileCreated:
    case CEventType::ET_FS_FileModified:
        result = processCreateOrModify();
        break;
    case CEventType::ET_FS_FileMoved:
        result = processMove();
        break;
    case CEventType::ET_FS_FileDeleted:
        result = processDelete();
        break;
    default: {
        KM_CRITICAL << "unexpected event type" << CEventType::eventTypeToString(m_Event.getEventType());
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        // Calls exitProcessing() directly, since KM_FSDB_RETURN would leave the method before the
        // event is handed back below.
        const CContext context(__FILE__, __func__, __LINE__);
        result = exitProcessing(Error, context);
        break;
    }
    }
    ev = m_Event;
    return result;
}

// Compares the disk with the size and time the event carries. For an event with 100 bytes at
// 12:00:05, a file of 80 bytes or one of 100 bytes stamped 12:00:03 is unfinished, while 100 bytes
// stamped 12:00:09 is not. Directories and other event types give false.
bool CArchiver::isUnfinishedWrite(const CEvent &ev, const CFileInfo &info) const
{
    if (info.isDir())
        return false;
    CEvent event = ev;
    qint64 size = -1;
    QDateTime modified;
    switch (event.getEventType()) {
    case CEventType::ET_FS_FileCreated:
        size = event.m_FSFileCreatedEvent.getSize();
        modified = event.m_FSFileCreatedEvent.getModifiedTime();
        break;
    case CEventType::ET_FS_FileModified:
        size = event.m_FSFileModifiedEvent.getSize();
        modified = event.m_FSFileModifiedEvent.getModifiedTime();
        break;
    case CEventType::ET_FS_FileMoved:
        size = event.m_FSFileMovedEvent.getSize();
        modified = event.m_FSFileMovedEvent.getModifiedTime();
        break;
    default:
        return false;
    }
    if (info.size() != size)
        return true;
    // Earlier, not later: a later time is a new write the scanner reports
    // by itself; an earlier one means the writer set it back meanwhile.
    return modified.isValid() && info.lastModified().toUTC() < modified.toUTC();
}

// Callers ask this only for events that are not forced, and for a creation not at all.
bool CArchiver::isHeldByAnotherProcess(const CPath &path)
{
    // checkLockExclusive() answers false also when the holders cannot be
    // read: unknown counts as held, so nothing half-written is archived.
    CFSLock lock(path);
    return !lock.checkLockExclusive();
}

// Builds one record from the disk and one from the row and compares the two. The version matters
// only for files; for a directory row it is ignored and may be empty. The result means nothing
// unless ok is true.
bool CArchiver::isIdenticToRow(const CPath &entry, const CDBFile &row, const CDBVersion &version, bool &ok) const
{
    CFileInfo info(entry, false);
    const CFileRecord disk(info, m_Space->getSpaceRoot(), m_Space->getVolumeInfo().data());
    const CFileRecord database = row.isDirectory() ? CFileRecord::fromDB(row, m_Space->getVolumeInfo().data())
                                                   : CFileRecord::fromDB(row, version, m_Space->getVolumeInfo().data());
    // Without a settings object the comparison runs with hash off, just as with the setting
    // disabled.
    const bool hash = CKernel::sSettings() && CKernel::sSettings()->getSettingAsBool(CSetting::HASH_COMPARE_FILES);
    return CFileRecord::isIdentic(disk, database, hash, &ok);
}

// Prepares a file's import before its event is recorded. False is not an error: it means that
// nothing was staged, and processCreateOrModify() makes its own checks anyway. That is why every
// doubt here ends in a plain false, with no status set and no rescan requested.
bool CArchiver::stageCreateOrModify(const CEvent &ev)
{
    if (!m_Space)
        return false;
    CEvent event = ev;
    const CEventType::EventType type = event.getEventType();
    if (type != CEventType::ET_FS_FileCreated && type != CEventType::ET_FS_FileModified)
        return false;
    const bool modification = type == CEventType::ET_FS_FileModified;
    const SArchiverEntryFacts facts = archiverCreateOrModifyFacts(event);
    if (!facts.valid || facts.isDirectory)
        return false;
    const CPath root = m_Space->getSpaceRoot();
    const CPath entry = archiverEntryPath(root, facts.path, facts.name);
    const QString key = entry.absolutePathAndName();
    // A path that is already staged keeps its entry, so a second event for it does not replace the
    // name given the first time.
    if (m_StagedImports.contains(key))
        return false;
    CFileInfo info(entry, false);
    // An unfinished write is refused here, whereas processCreateOrModify() goes on and records it
    // as a delayed version.
    if (!info.exists(Qt::CaseSensitive) || info.isDir() || info.isSymLink() || isUnfinishedWrite(event, info))
        return false;
    if (modification && !facts.forced && isHeldByAnotherProcess(entry))
        return false;
    // The legacy Excel check and the kind checks stay with the recording.
    if (modification && entry.completeSuffix().toLower() == QLatin1String("xls"))
        return false;

    bool ok = false;
    const QList<CDBFile> rows = CDBFile::getEntries(
        m_Space->getSpaceID(), facts.path, facts.name, CDBFileFlag::VisibleFilesNotTrashedNotVirtual, &ok);
    // No row is fine, it is a new file without versions to look at. More than one visible row for
    // the same path is ambiguous and left to the recording.
    if (!ok || rows.size() > 1)
        return false;
    QByteArray name;
    if (!rows.isEmpty()) {
        const CDBFile &row = rows.first();
        // All versions that are not deleted are examined, not just the current one, because a
        // single delayed version among them is enough to rule out staging.
        const QList<CDBVersion> versions = CDBVersion::getEntriesDesc(row.getID(), CDBVersionFlag::VersionsNotDeleted, &ok);
        if (!ok || versions.isEmpty())
            return false;
        const CFileRecord disk(info, root, m_Space->getVolumeInfo().data());
        for (const CDBVersion &version : versions) {
            // A delayed version waiting for this content is completed by the
            // recording itself: its entry is named by the version's global
            // ID, which an entry that ended up unused must never share.
            if (version.getResourceID().isEmpty())
                return false;
            // The disk still holding the version written there: nothing new
            // to copy (the recording compares in full and copies if needed).
            if (version.getID() == row.getCurrentVersionIDInFS() && version.getSize() == disk.getSize()
                && version.getCreateTimeDouble() == disk.getModifyTimeDouble())
                return false;
        }
    }
    if (name.isEmpty()) {
        CGlobalIDGenerator *generator = CGlobalIDGenerator::instance();
        if (!generator)
            return false;
        name = generator->createGlobalID();
    }
    SStagedImport staged;
    // The size read together with the staged facts must match the one info reports. A difference
    // means the file changed in between, and the facts would then describe other content than the
    // one checked above.
    if (!stagedFileFacts(entry, staged) || staged.size != info.size())
        return false;
    staged.name = name;
    m_StagedImports.insert(key, staged);
    return true;
}

// Records a created or modified entry. The event is checked against the disk first, then the row
// and version objects are filled from what the disk holds now, not from the event. Directories are
// stored right here together with a log entry and an event, files go on to storeVersion(). Content
// that is still being written does not stop the recording, it only makes the version a delayed
// one.
bool CArchiver::processCreateOrModify()
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const bool modification = m_Event.getEventType() == CEventType::ET_FS_FileModified;
    const SArchiverEntryFacts facts = archiverCreateOrModifyFacts(m_Event);
    if (!facts.valid)
        KM_FSDB_RETURN(Skip);
    const CPath root = m_Space->getSpaceRoot();
    const CPath entry = archiverEntryPath(root, facts.path, facts.name);

    CFileInfo info(entry, false);
    // An entry that is gone or of another kind makes the event outdated, so it is skipped without
    // a rescan. The case-sensitive test keeps Report.txt from being taken for report.txt on a file
    // system that ignores case.
    if (!info.exists(Qt::CaseSensitive) || info.isDir() != facts.isDirectory) {
        KM_WARNING << "skipping, file/dir does not exist" << entry;
        KM_FSDB_RETURN(Skip);
    }
    if (info.isSymLink()) {
        KM_WARNING << "skipping symbolic link" << entry;
        KM_FSDB_RETURN(Skip);
    }
    // Uncached: a second look may see another kind.
    const bool wasDirectory = facts.isDirectory;
    if (info.isDir() != wasDirectory) {
        const CRescanErrorInfo::Error error
            = (wasDirectory && !info.isDir()) ? CRescanErrorInfo::NotADirectory : CRescanErrorInfo::NotAFile;
        if (!setRescanErrorAndTriggerScan(entry, error))
            return false;
        KM_FSDB_RETURN(Rescan);
    }

    bool unfinished = false;
    if (!wasDirectory) {
        // One sign is enough, so the holders are looked up only when size and time raise no doubt.
        // A forced modification skips that lookup but can still be unfinished by its size or time.
        unfinished = isUnfinishedWrite(m_Event, info);
        if (!unfinished && modification && !facts.forced)
            unfinished = isHeldByAnotherProcess(entry);
    }

    CFileRecord record(info, root, m_Space->getVolumeInfo().data());
    if (!wasDirectory) {
        // The rows get their fingerprint from the import, not from hashing here.
        record.setFingerprintFixed(true);
        if (modification && isModifiedOpenedLegacyMSOfficeExcelFile(entry)) {
            KM_INFO << "found modified open legacy MS Excel file, skipping..." << entry;
            KM_FSDB_RETURN(Skip);
        }
    }

    CDBFile file;
    CDBVersion version;
    // Only a file fills version; for a directory it stays empty and the branch below does not use
    // it.
    const bool filled = wasDirectory ? dirFromFS(record, file) : fileFromFS(record, file, version);
    if (!filled) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!forcePath(file, true, false))
        return false;

    if (file.isDirectory()) {
        CEvent event = makeCreateDirectoryEvent(file, m_Space, getEventGroupGlobalID());
        const QByteArray device = file.isTrashed() ? event.m_CreateDirectoryEvent.getFileTrasherID()
                                                   : event.m_CreateDirectoryEvent.getFileCreatorID();
        // The ID may be followed by zero bytes, and the lookup needs only the text before the
        // first one: the characters ab12 and two zero bytes become ab12. Without a zero byte the
        // whole array is used.
        const int end = device.indexOf('\0');
        CMember member;
        if (!m_Space->getMemberByGlobalDeviceID(QString::fromLatin1(end < 0 ? device : device.left(end)), member)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        CDBLog log;
        log.setTimestamp(event.getEventTimeStamp());
        log.setType(CDBLogType::LT_FolderAdded);
        log.setFlags(CDBLogFlags::LF_None);
        log.setSpaceID(m_Space->getSpaceID());
        log.setUserID(member.m_UserID);
        log.setDeviceID(member.m_DeviceID);
        log.setAddressID(member.m_AddressID);
        log.setDetailString(0, file.getPath());
        log.setDetailString(1, file.getName());
        // Row, log entry and event together.
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            KM_FSDB_RETURN(Error);
        // The order is fixed. createDirectory() takes the log entry first, then its ID goes into
        // the event's header, and only then is the event written, so the event can refer to the
        // log entry.
        if (!createDirectory(file, log, true))
            return false;
        event.m_Header.setLogID(log.getID());
        if (!insertEventOut(event))
            return false;
        if (!transaction.commit())
            KM_FSDB_RETURN(Error);
        // The disk is touched only after the commit, so a failed transaction does not leave
        // corrected time stamps behind.
        correctTimeStampsInFS(file);
        KM_FSDB_RETURN(Success);
    }

    return storeVersion(file, version, unfinished);
}

// The common end of a creation, a modification and a file move. The unfinished flag decides both
// what createFileVersion() is told and the final status: Success for a complete version, Delay for
// one whose content is still to come.
bool CArchiver::storeVersion(CDBFile &file, CDBVersion &version, bool unfinished)
{
    CDBInbox inbox;
    if (!createFileVersion(file, version, inbox, unfinished, QString(), QString()))
        return false;
    if (!unfinished) {
        correctTimeStampsInFS(file, version);
        KM_FSDB_RETURN(Success);
    }
    // Still being written or held open: a delayed version, and our own
    // lock keeps others from changing the file meanwhile.
    if (!handleAutoLock(file, version))
        return false;
    KM_FSDB_RETURN(Delay);
}

// Follows a move that has already happened on disk. The old path must be free, the new one must
// hold an entry of the event's kind, and the old path must still have a row; otherwise the event
// ends with Skip or Rescan before any row is moved. Then the row moves, for a folder the rows
// below it as well, and for a file the content found at the new path is stored as a version.
bool CArchiver::processMove()
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CFSFileMovedEvent &view = m_Event.m_FSFileMovedEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    const QString path = view.getPath();
    const QString name = view.getName();
    const QString newPath = view.getNewPath();
    const QString newName = view.getNewName();
    const bool isDir = view.isDirectory();
    const bool forced = view.isForced();
    if (newPath == path && newName == name)
        KM_FSDB_RETURN(Skip);

    const CPath root = m_Space->getSpaceRoot();
    const CPath sourcePath = archiverEntryPath(root, path, name);
    const CPath targetPath = archiverEntryPath(root, newPath, newName);

    CFileInfo sourceInfo(sourcePath, false);
    if (sourceInfo.exists(Qt::CaseSensitive)) {
        KM_CRITICAL << "source exists: " << sourcePath;
        const bool sourceIsDir = sourceInfo.isDir();
        // If the entry at the old path is of the event's kind, it is simply still there or back
        // again. Otherwise something else has taken the name: a directory found where a file was
        // moved away gives NotAFile.
        const CRescanErrorInfo::Error error = sourceIsDir == isDir
            ? (isDir ? CRescanErrorInfo::DirectoryExists : CRescanErrorInfo::FileExists)
            : (isDir ? CRescanErrorInfo::NotADirectory : CRescanErrorInfo::NotAFile);
        if (!setRescanErrorAndTriggerScan(sourcePath, error))
            return false;
        KM_FSDB_RETURN(Rescan);
    }
    CFileInfo targetInfo(targetPath, false);
    if (!targetInfo.exists(Qt::CaseSensitive)) {
        KM_CRITICAL << "target does not exists: " << targetPath;
        if (!setRescanErrorAndTriggerScan(
                targetPath, isDir ? CRescanErrorInfo::DirectoryDoesNotExist : CRescanErrorInfo::FileDoesNotExist))
            return false;
        KM_FSDB_RETURN(Rescan);
    }
    if (targetInfo.isDir() != isDir) {
        if (!setRescanErrorAndTriggerScan(targetPath, isDir ? CRescanErrorInfo::NotADirectory : CRescanErrorInfo::NotAFile))
            return false;
        KM_FSDB_RETURN(Rescan);
    }
    if (targetInfo.isSymLink()) {
        KM_WARNING << "skipping symbolic link" << targetPath;
        KM_FSDB_RETURN(Skip);
    }

    const quint32 spaceID = m_Space->getSpaceID();
    const CDBFileFlag::Filter filter
        = isDir ? CDBFileFlag::VisibleDirectoriesNotTrashed : CDBFileFlag::VisibleFilesNotTrashedNotVirtual;
    bool ok = false;
    const QList<CDBFile> sourcePaths = CDBFile::getEntries(spaceID, path, name, filter, &ok);
    if (!ok || sourcePaths.size() > 1) {
        kmPrintAssert("(ok && sourcePaths.size() <= 1)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CDBFile source = sourcePaths.isEmpty() ? CDBFile() : sourcePaths.first();
    const bool sourceFound = !sourcePaths.isEmpty();
    CDBFile moveRoot = (sourceFound && source.isDirectory() && source.isValid(true)) ? source : CDBFile();
    const QList<CDBFile> targetPaths = CDBFile::getEntries(spaceID, newPath, newName, filter, &ok);
    if (!ok || targetPaths.size() > 1) {
        kmPrintAssert("(ok && targetPaths.size() <= 1)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const bool targetFound = !targetPaths.isEmpty();
    const CDBFile targetRow = targetFound ? targetPaths.first() : CDBFile();
    // The row that the disk is compared with: the source row as long as there is one, otherwise
    // the target row, which is present when the move has been recorded before.
    const CDBFile known = sourceFound ? source : targetRow;
    CDBVersion newVersion;
    // Neither path has a row, so there is nothing to move. The entry is new to the database and a
    // scan has to pick it up.
    if (!sourceFound && !targetFound) {
        if (!setRescanErrorAndTriggerScan(
                targetPath, targetInfo.isDir() ? CRescanErrorInfo::DirectoryExists : CRescanErrorInfo::FileExists))
            return false;
        KM_FSDB_RETURN(Rescan);
    }
    CDBVersion currentVersionInFS;
    // An ID of 0 means no version on disk and leaves currentVersionInFS empty. A nonzero ID that
    // does not lead to a valid version is an error.
    if (!known.isDirectory() && known.getCurrentVersionIDInFS() != 0) {
        currentVersionInFS = CDBVersion::getEntryByID(known.getCurrentVersionIDInFS(), &ok);
        if (!ok || !currentVersionInFS.isValid(true)) {
            kmPrintAssert("ok && currentVersionInFS.isValid()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
    }
    const bool identic = isIdenticToRow(targetPath, known, currentVersionInFS, ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The old row is gone and the row at the new path matches the disk, so the move is already
    // recorded and a repeated event changes nothing.
    if (identic && !sourceFound)
        KM_FSDB_RETURN(Skip);
    // For a directory the row at the new path is enough, even when its record differs from the
    // disk.
    if (isDir && targetRow.isDirectory() && targetFound && !sourceFound)
        KM_FSDB_RETURN(Skip);
    if (!sourceFound) {
        if (!setRescanErrorAndTriggerScan(
                sourcePath, isDir ? CRescanErrorInfo::DirectoryDoesNotExist : CRescanErrorInfo::FileDoesNotExist))
            return false;
        KM_FSDB_RETURN(Rescan);
    }

    const CFileRecord targetRecord(targetInfo, root, m_Space->getVolumeInfo().data());
    CDBFile target;
    const bool filled = isDir ? dirFromFS(targetRecord, target) : fileFromFS(targetRecord, target, newVersion);
    if (!filled) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // target was built from the disk. Taking over the ID of the known row keeps it the same entry,
    // and for files the two version IDs keep it tied to its versions.
    target.setID(known.getID());
    if (!isDir) {
        target.setCurrentVersionID(known.getCurrentVersionID());
        target.setCurrentVersionIDInFS(known.getCurrentVersionIDInFS());
    }
    if (!source.isValid(true)) {
        kmPrintAssert("source.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!target.isValid(true)) {
        kmPrintAssert("target.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!forcePath(target, true, false))
        return false;
    // source is passed on by non-const reference, while its old path is still needed for the rows
    // below and for the signals.
    CDBFile sourceBefore = source;
    if (!moveFileOrDir(source, target, moveRoot))
        return false;

    if (isDir) {
        // Every row below, in path order, follows the folder.
        //   /a/b/ moved to /c/b2/:  /a/b/x/y.txt  ->  /c/b2/x/y.txt
        const QList<CDBFile> below = CDBFile::listEntriesAsc(spaceID,
            CPath(sourceBefore.getPath()).append(CPath(sourceBefore.getName())).dbPathAndName(),
            CDBFileFlag::VisibleEntriesNotTrashed, true, CDBFile::FC_None, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        const QString oldPrefix = CPath(sourceBefore.getPath()).append(CPath(sourceBefore.getName())).dbPathAndName();
        const QString newPrefix = CPath(target.getPath()).append(CPath(target.getName())).dbPathAndName();
        for (const CDBFile &row : below) {
            QString movedPath = row.getPath();
            int index = movedPath.indexOf(oldPrefix, 0, Qt::CaseSensitive);
            if (index >= 0) {
                // Only the first match is replaced, so a folder of the same name further down
                // keeps it: moving /a/ to /c/ turns /a/x/a/ into /c/x/a/.
                movedPath.replace(index, oldPrefix.size(), newPrefix);
            } else {
                index = movedPath.indexOf(sourceBefore.getPath(), 0, Qt::CaseSensitive);
                if (index < 0 && !movedPath.contains(sourceBefore.getPath())) {
                    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
                    KM_FSDB_RETURN(Error);
                }
                if (index < 0) {
                    kmPrintAssert("(index >= 0)", __FILE__, __LINE__, nullptr);
                    KM_FSDB_RETURN(Error);
                }
                movedPath.replace(index, sourceBefore.getPath().size(), target.getPath());
            }
            // The folder's own row loses these two in memory; the rows
            // below keep theirs, and the name-conflict checks of each move
            // decide about them.
            target.setFlag(CDBFileFlag::Virtual, false);
            target.setFlag(CDBFileFlag::NameConflict, false);
            if (!CDBFileFlag().isValid(target.getFlags())) {
                kmPrintAssert("CDBFileFlag().isValid(target.getFlags())", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
            CDBFile from = row;
            // Starts as a copy of the row, so path is the only thing that differs between from and
            // to.
            CDBFile to = row;
            to.setPath(movedPath);
            if (!moveFileOrDir(from, to, moveRoot))
                return false;
        }
    }
    // Sent once the whole subtree has moved: the old path is invalidated first, then the new one
    // is stored.
    signalPathChanged(sourceBefore, Invalidate);
    signalPathChanged(target, Store);

    CFileInfo again(targetPath, false);
    // The rows have been moved by now, so a target that has vanished again in the meantime does
    // not turn the result into a failure.
    if (!again.exists(Qt::CaseSensitive))
        KM_FSDB_RETURN(Success);
    if (again.isDir()) {
        correctTimeStampsInFS(target);
        KM_FSDB_RETURN(Success);
    }
    bool unfinished = isUnfinishedWrite(m_Event, again);
    if (!unfinished && !forced)
        unfinished = isHeldByAnotherProcess(targetPath);
    const CFileRecord now(again, root, m_Space->getVolumeInfo().data());
    // newVersion was filled before the row was moved. Time and size are taken again from the
    // second look, because the file may have been written to since.
    newVersion.setCreateTimeDouble(now.getModifyTimeDouble());
    newVersion.setSize(now.getSize());
    return storeVersion(target, newVersion, unfinished);
}

// Moves a deleted entry's row to the trash. An entry that is back on disk is never trashed: it is
// skipped if it still fits its row and scanned again if not. For an entry that is really gone, a
// delayed version is removed first, then the row is marked as trashed through moveFileOrDir(),
// followed by the rows below a folder.
bool CArchiver::processDelete()
{
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CFSFileDeletedEvent &view = m_Event.m_FSFileDeletedEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    const bool isDir = view.isDirectory();
    const CPath entry = archiverEntryPath(m_Space->getSpaceRoot(), view.getPath(), view.getName());
    CFileInfo info(entry, false);
    // An entry of the other kind counts as absent. If a file was deleted and a directory now has
    // its name, the file's row still goes to the trash.
    const bool onDisk = info.exists(Qt::CaseSensitive) && info.isDir() == isDir;

    bool ok = false;
    const QList<CDBFile> rows = CDBFile::getEntries(m_Space->getSpaceID(), view.getPath(), view.getName(),
        isDir ? CDBFileFlag::VisibleDirectoriesNotTrashed : CDBFileFlag::VisibleFilesNotTrashedNotVirtual, &ok);
    if (!ok || rows.size() > 1) {
        kmPrintAssert("(ok && sourcePaths.size() <= 1)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // With neither a row nor an entry both sides agree and nothing is left to do. An entry on disk
    // without a row is unknown to the database and needs a scan.
    if (rows.isEmpty()) {
        if (!onDisk)
            KM_FSDB_RETURN(Skip);
        if (!setRescanErrorAndTriggerScan(
                entry, info.isDir() ? CRescanErrorInfo::DirectoryExists : CRescanErrorInfo::FileExists))
            return false;
        KM_FSDB_RETURN(Rescan);
    }
    CDBFile row = rows.first();

    if (onDisk) {
        // The entry is there again: the deletion is stale.
        const bool entryIsDir = info.isDir();
        if (entryIsDir != isDir) {
            if (!setRescanErrorAndTriggerScan(
                    entry, (isDir && !entryIsDir) ? CRescanErrorInfo::NotADirectory : CRescanErrorInfo::NotAFile))
                return false;
            KM_FSDB_RETURN(Rescan);
        }
        if (entryIsDir != row.isDirectory()) {
            if (!setRescanErrorAndTriggerScan(entry, (!row.isDirectory() || entryIsDir)
                        ? CRescanErrorInfo::NotAFile
                        : CRescanErrorInfo::NotADirectory))
                return false;
            KM_FSDB_RETURN(Rescan);
        }
        if (info.isSymLink()) {
            KM_WARNING << "skipping symbolic link" << entry;
            KM_FSDB_RETURN(Skip);
        }
        CDBVersion currentVersionInFS;
        if (!row.isDirectory() && row.getCurrentVersionIDInFS() != 0) {
            currentVersionInFS = CDBVersion::getEntryByID(row.getCurrentVersionIDInFS(), &ok);
            if (!ok || !currentVersionInFS.isValid(true)) {
                kmPrintAssert("ok && currentVersionInFS.isValid()", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
            // The version on disk is a delayed one still waiting for its content, so there is
            // nothing stored to compare the file with.
            if (currentVersionInFS.getResourceID().isEmpty())
                KM_FSDB_RETURN(Skip);
        }
        const bool identic = isIdenticToRow(entry, row, currentVersionInFS, ok);
        // A comparison that failed is treated like a difference and leads to a scan, while
        // processMove() ends with Error in that case.
        if (ok && identic)
            KM_FSDB_RETURN(Skip);
        if (!setRescanErrorAndTriggerScan(
                entry, row.isDirectory() ? CRescanErrorInfo::NotIdenticDir : CRescanErrorInfo::NotIdenticFile))
            return false;
        KM_FSDB_RETURN(Rescan);
    }

    if (!row.isDirectory()) {
        QList<CDBVersion> versions
            = CDBVersion::getEntriesDesc(row.getID(), CDBVersionFlag::VersionsNotDeletedNotDeleting, &ok);
        if (!ok || versions.isEmpty()) {
            kmPrintAssert("(ok && versions.size() >= 1)", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        // An empty resource ID marks a delayed version, whose content went away with the file, so
        // it is deleted instead of trashed. If it was the only version, nothing remains for the
        // trash and the event ends with Skip. With three versions, one of them delayed, that one
        // is removed and the row goes to the trash with the other two. The loop stops after the
        // first one it finds.
        for (CDBVersion &version : versions) {
            if (!version.getResourceID().isEmpty())
                continue;
            if (version.getID() != row.getCurrentVersionIDInFS())
                kmPrintAssert("i->getID() == existingPath.getCurrentVersionIDInFS()", __FILE__, __LINE__, nullptr);
            const bool onlyVersion = versions.size() == 1;
            if (!deleteDelayedFileVersion(row, version, onlyVersion, true))
                return false;
            if (onlyVersion)
                KM_FSDB_RETURN(Skip);
            break;
        }
    }

    // To the trash, a folder with its whole subtree, under one trasher and
    // one trash time.
    CDBFile moveRoot = (row.isDirectory() && row.isValid(true)) ? row : CDBFile();
    // Path and name stay as they are. The entry is moved to the trash by its flags, trasher and
    // trash time alone.
    CDBFile target = row;
    archiverMarkTrashed(target);
    if (!CDBFileFlag().isValid(target.getFlags())) {
        kmPrintAssert("CDBFileFlag().isValid(target.getFlags())", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    target.setTrasherID(m_Space->getLocalDeviceID());
    target.setTrashTimeDouble(double(CClock::instance()->currentMSecsSinceEpoch()));
    // row is handed to moveFileOrDir() by non-const reference. This copy preserves the path and
    // kind that the listing below depends on.
    const CDBFile original = row;
    if (!forcePath(target, true, false))
        return false;
    if (!moveFileOrDir(row, target, moveRoot))
        return false;
    if (!original.isDirectory())
        KM_FSDB_RETURN(Success);

    // The filter leaves out entries that were trashed earlier, so they keep their own trasher and
    // trash time.
    const QList<CDBFile> below = CDBFile::listEntriesAsc(target.getSpaceID(),
        CPath(original.getPath()).append(CPath(original.getName())).dbPathAndName(), CDBFileFlag::VisibleEntriesNotTrashed,
        true, CDBFile::FC_None, &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    for (const CDBFile &entryRow : below) {
        CDBFile from = entryRow;
        CDBFile targetEntry = entryRow;
        archiverMarkTrashed(targetEntry);
        if (!CDBFileFlag().isValid(targetEntry.getFlags())) {
            kmPrintAssert("CDBFileFlag().isValid(targetEntry.getFlags())", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        // Both values come from the folder's target and not from a new call to the clock, which
        // could already return a later millisecond for the next row.
        targetEntry.setTrasherID(target.getTrasherID());
        targetEntry.setTrashTimeDouble(target.getTrashTimeDouble());
        if (!moveFileOrDir(from, targetEntry, moveRoot))
            return false;
    }
    KM_FSDB_RETURN(Success);
}

// Checks the move of a single row and works out its delete path before the base class carries it
// out. moveRoot is the folder the whole operation began with, passed along unchanged in role for
// each row below it, and it is empty when a file is moved.
bool CArchiver::moveFileOrDir(CDBFile &source, CDBFile &target, CDBFile &moveRoot)
{
    // Asked again for each row, so a stop takes effect in the middle of a large folder too.
    if (!isRunnable())
        KM_FSDB_RETURN(Abort);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // A default-constructed CDBFile, with ID 0 and no name, stands for no move root. The callers
    // pass one for files.
    const bool hasMoveRoot = moveRoot.getID() != 0 || !moveRoot.getName().isEmpty();
    const struct
    {
        bool holds;
        const char *text;
    } checks[] = {
        {source.isValid(true), "source.isValid()"},
        {target.isValid(true), "target.isValid()"},
        {source.isDirectory() == target.isDirectory(), "source.isDirectory() == target.isDirectory()"},
        {!hasMoveRoot || moveRoot.isDirectory(), "(moveRoot.isEmpty() || moveRoot.isDirectory())"},
    };
    // The conditions are all evaluated beforehand. The first one that does not hold is named in
    // the assertion and ends the move with Error, before the base class is called.
    for (const auto &check : checks) {
        if (!check.holds) {
            kmPrintAssert(check.text, __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
    }
    // Moving to the trash keeps path and name, so the trashed flag has to be part of this test.
    // Without it every deletion would look like a move onto itself and be skipped.
    if (source.getPath() == target.getPath() && source.getName() == target.getName()
        && source.isTrashed() == target.isTrashed())
        KM_FSDB_RETURN(Skip);
    CPath deletePath;
    unsigned deleteDepth = 0;
    if (hasMoveRoot && moveRoot.isValid(true) && !calculateDeletePath(source, moveRoot, deletePath, deleteDepth))
        KM_FSDB_RETURN(Error);
    // Without a move root the delete path stays empty and the depth 0, and both are passed on like
    // that.
    const QString deleteDBPath = deletePath.isEmpty() ? QString() : deletePath.dbPathAndName();
    return CFSDBOperations::moveFileOrDir(source, target, deleteDBPath, deleteDepth, source.isTrashed(), true);
}
