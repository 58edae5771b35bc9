#pragma once

// The frame in which every change of a Space's files, folders and versions is
// carried out, on disk and in the database at once. One instance serves one
// processing run over one Space, as a local object of a task's perform (the
// archiver and the synchronizer derive from it; the scanner, the message
// builder, the transfer-out task, the snapshot and the offline-available
// task make plain instances for one step). It is used only on the thread
// that made it and is never shared.
//
//   owner --event / call--> operation --status--> exitProcessing --> bool
//     |                        |                       '-- "Status changed from A to B"
//     |                        '-- signal*() --queued--> CSwitchBoard --> API, caches
//     '-- after the run: reads the follow-up flags (m_EventsSent ...) and
//         schedules the Space's tasks they ask for
//
// Every operation that reports an outcome ends with KM_FSDB_RETURN(status):
// the return statement's own location is pushed on the thread's CContext
// stack while the status is worked out and handed to exitProcessing(), so
// the log lines written meanwhile say where the operation ended.
//
// The operations are grouped by concern: one marked block of declarations
// here per concern, one source file per concern (FSDBOperations_<Concern>.cpp).

#include <functional>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QFileDevice>
#include <QHash>
#include <QList>
#include <QSet>
#include <QObject>
#include <QString>
#include <QStringList>

#include "core/RescanErrorInfo.h"
#include "db/DBFile.h"
#include "db/DBInbox.h"
#include "db/DBLogType.h"
#include "db/DBPublishedVersion.h"
#include "fs/FileFacts.h"
#include "db/DBVersion.h"
#include "db/TransferTypes.h"
#include "events/Event.h"
#include "kernel/Context.h"
#include "kernel/Kernel.h"
#include "misc/Path.h"
#include "sync/DelayedEventManager.h"

class CDBLog;
class CFile;
class CFileRecord;
class CSpace;
class CTask;

// Ends an operation of CFSDBOperations (or a class derived from it): pushes
// this statement's file, function and line, computes the status with the
// frame pushed, hands it to exitProcessing() and returns its answer.
#define KM_FSDB_RETURN(status)                                                   \
    do {                                                                         \
        const CContext kmFsdbReturnContext(__FILE__, __func__, __LINE__);        \
        return exitProcessing((status), kmFsdbReturnContext);                    \
    } while (false)

class CFSDBOperations : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CFSDBOperations)

public:
    // The outcome of an operation; owners react to it after each call.
    enum Status {
        Success = 0,         // done
        Skip = 1,            // nothing to do, processing goes on
        Abort = 2,           // the run must stop (isRunnable() said no)
        Error = 3,           // the step failed
        Rescan = 4,          // disk and database disagree: scan the Space again
        Delay = 5,           // cannot be done now; try the event again later
        WaitForDownload = 6, // waits for a requested blob download
    };
    Q_ENUM(Status)

    // What the item cache does with a changed record.
    enum ChangeInItemCache {
        Store = 0,      // stored again, but only when it is cached already
        Invalidate = 1, // dropped, so the next reader loads it again
    };
    Q_ENUM(ChangeInItemCache)

    // ---- Frame (FSDBOperations.cpp) -----------------------------------------

    // Neither pointer is owned; the task may be null.
    CFSDBOperations(CSpace *space, CTask *task);
    ~CFSDBOperations() override;

    // Whether the run may go on: the task's own test (with the thread
    // interruption check), else the Space's answer for the offline-available
    // task. Derived processors ask their own question.
    virtual bool isRunnable();

    // Records the outcome of an operation; true for Success and Skip. A
    // change to Abort, Error, Rescan or Delay is logged once.
    bool exitProcessing(Status status, const CContext &context);

    // The group shared by all outgoing events built for the event being
    // processed; made on first request.
    QByteArray getEventGroupGlobalID();

    // The key of a status ("Rescan").
    static QString statusToString(Status status);

    // ---- Change signals (FSDBOperations_Signals.cpp) ------------------------
    // Keep the item cache in step with a changed row and emit the matching
    // signal; silent while the Space is in a phase in which nothing is shown.

    void signalPathChanged(const CDBFile &entry, ChangeInItemCache change);
    void signalFilesChanged(const CDBFileList &entries, ChangeInItemCache change);
    void signalVersionChanged(const CDBVersion &version, ChangeInItemCache change);
    void signalVersionsChanged(const QList<CDBVersion> &versions, ChangeInItemCache change);
    // In every phase, also without a Space.
    void signalVersionArchivedChanged(CDBVersion version);
    void signalNewFileVersionReceived(const CDBFile &file, const CDBVersion &version);
    void signalInboxChanged(const CDBInbox &inbox, const CDBFile &inboxDir, ChangeInItemCache change);
    // Emits when an entry entered or left the trash, or appeared or vanished.
    void signalTrashContentChanged(const CDBFile &before, const CDBFile &after);
    void signalFilePurged(const CDBFile &entry);
    void signalFileUnpurged(const CDBFile &entry);
    void signalFileDelayed(quint32 spaceID, QString path, QString name, bool isDir, bool trashed,
                           CDelayedEventManager::FileDelayType delayType);
    void signalFileUndelayed(quint32 spaceID, QString path, QString name, bool isDir, bool trashed,
                             CDelayedEventManager::FileDelayType delayType);
    void signalFileAllUndelayed(quint32 spaceID, CDelayedEventManager::FileDelayType delayType);

    // ---- Virtual paths (FSDBOperations_Virtual.cpp) --------------------------
    // Switching happens in the database only; the offline-available task
    // makes the disk follow (m_ScheduleOfflineAvailableTask).

    // Makes the target (and a folder's content) virtual or real in one
    // transaction; on success the target holds its committed state.
    bool virtualizeOrDevirtualize(CDBFile &target, bool virtualize);
    // Whether a folder above the entry is virtual. False also after a failed
    // lookup, which m_Status tells (Abort or Error).
    bool isPathVirtual(CDBFile &entry);
    // The entry of a conflict group that stays on disk: the real one, else
    // the newest virtual folder, else the virtual file with the greatest
    // global ID; the empty record when none can be chosen.
    CDBFile getDevirtualizeCandidate(const CDBFileList &paths);

    // ---- Name conflicts and path checks (FSDBOperations_NameConflicts.cpp) ---
    // No entry is renamed: of names equal but for case one stays on disk,
    // the others become virtual; unusable names and paths become virtual.

    // Checks the entry's folder for names equal to its own but for case and
    // resolves what it finds; `entry` takes its committed state.
    bool checkAndHandleNameConflict(CDBFile &entry, const CDBLog &causeLog);
    bool setNameConflict(CDBFile &entry, bool virtualize);
    bool clearNameConflict(CDBFile &entry, bool devirtualize, const CDBLog &causeLog);
    // A name above 255 or a path above 4096 bytes (local encoding) below the
    // Space root; true without a Space.
    bool isPathTooLong(const QString &path, const QString &name, bool isDirectory) const;
    // A path or name the disk cannot hold, including "." and ".." and any
    // path through them.
    static bool isPathOrFileNameInvalid(const QString &path, const QString &name);
    // Sets or clears the path flags in memory only.
    void checkAndCorrectPathInvalid(CDBFile &entry);
    // The same, then stores an entry that has a row.
    bool checkPathInvalidAndUpdateDB(CDBFile &entry);
    // Records the disk's contradiction for the running task (with the hash
    // of the event being processed); a new path makes the Space scan itself.
    bool setRescanErrorAndTriggerScan(const CPath &path, CRescanErrorInfo::Error error);

    // ---- Outgoing events (FSDBOperations_Events.cpp) ------------------------
    // The builders change nothing; a failed check gives the invalid
    // ET_EndOfStream event. `space` turns device numbers into device global
    // IDs; callers pass m_Space.

    CEvent makeCreateDirectoryEvent(const CDBFile &dir, CSpace *space, const QByteArray &eventGroupGlobalID);
    // ET_CreateFileVersion for a new file, else ET_NewFileVersion.
    CEvent makeCreateFileVersionEvent(bool isNewFile, const CDBFile &file, const CDBVersion &version,
        const CDBVersion &parent, CSpace *space, const QByteArray &eventGroupGlobalID);
    CEvent makeSetCurrentFileVersionEvent(
        const CDBVersion &version, const QByteArray &eventGroupGlobalID, const QList<CDBVersion> &conflicted);
    // ET_MoveDirectory when the target is a folder, else ET_MoveFile.
    CEvent makeMoveFileOrDirEvent(CDBFile &source, CDBFile &target, const QString &deletePath,
        quint32 deletePathCount, CSpace *space, const QByteArray &eventGroupGlobalID);
    CEvent makeDeleteFileVersionEvent(
        const CDBVersion &version, const QByteArray &eventGroupGlobalID, const QDateTime &deleteTime);
    CEvent makeDeleteDirectoryEvent(const CDBFile &dir, const QByteArray &eventGroupGlobalID);
    // Queues the event for sending (sets m_EventsSent).
    bool insertEventOut(CEvent &event);
    // Queues a delete of a stored resource on the server (sets m_ScheduleTransferOut).
    bool insertTransferDelete(CTransferTypes::Type type, QByteArray globalID, QByteArray event);
    // Commits a new version with its activity-log entry and its event, in
    // one transaction.
    bool sendCreateFileVersionEvent(bool isNewFile, CDBFile &file, CDBVersion &version, const CDBVersion &parent,
        const CDBLog &causeLog, const QString &comment, const QStringList &emailUsers);
    // Drops the Space's waiting file-change rows and releases its locked files.
    bool cleanupFSEvents(quint32 spaceID);

    // ---- Comments (FSDBOperations_Comments.cpp) -----------------------------

    CEvent makeCreateCommentEvent(const CDBVersion &version, const QByteArray &eventGroupGlobalID,
        const QDateTime &createTime, const QString &comment, const QStringList &emailUsers);
    // Stores, logs and announces a comment on the version, in one transaction.
    bool createAndSendComment(const CDBFile &file, const CDBVersion &version, const CDBLog &causeLog,
        const QDateTime &createTime, const QString &comment, const QStringList &emailUsers);
    // Queues the notification e-mail of a stored comment.
    bool sendCommentAsEmail(const CDBFile &file, const CDBVersion &targetVersion, quint32 commentID,
        const QString &comment, const QStringList &users);

    // ---- Version content (FSDBOperations_Blobs.cpp) ---------------------------
    // Moves a version's content between the Space folder, the version cache,
    // the offline cache and the server, and keeps the version row's record
    // of where it is (not committed here).

    // Copies the file at source into the version cache as the version's
    // content and fills ResourceID, Fingerprint, ArchiveTime and the flags.
    bool importBlob(const CDBFile &file, CDBVersion &version, const CPath &source);
    // The working-cache bytes importBlob() reserves for a file of `size`
    // bytes: what its copy in the version cache may take. Writers that must
    // leave room for that copy (a visitor's upload) count the same.
    static qint64 importReservationBytes(qint64 size);
    // The reason given to whoever asked for an import that finds no room.
    static QString noDiskRoomText();
    // Tells the queue of a GUI event being processed why it failed (or was
    // skipped), for the API request that waits for it; no-op otherwise.
    void noteGuiEventFailure(const QString &text);
    // Whether importBlob() would take a staged entry for source now.
    bool hasUsableStagedImport(const CPath &source) const;
    // Puts the plain content at target from the first source that has it:
    // offline copy, Space folder, version cache, else (with download) asks
    // for the download. No status.
    bool getBlob(CDBVersion version, CDBFile file, CPath target, bool download);
    // The content from the backup copy of the Space folder, when it is
    // the version's. No status.
    bool copyBlobFromBackup(const CDBFile &file, const CDBVersion &version, const CPath &target, bool move);
    // Asks for the content from the server (nothing for an Archived
    // version); a GUI event is parked until the blob has arrived.
    bool scheduleDownloadBlob(const CDBVersion &version, bool userRequested, bool scheduleNow);
    // Sets Archived to whether the version cache holds the package. No status.
    bool checkVersionArchived(CDBVersion &version);
    // The continuation test handed to every archive call: isRunnable().
    std::function<bool()> continuationTest();

    // ---- Writing versions to disk (FSDBOperations_WriteToDisk.cpp) ----------
    // Content reaches its place complete or not at all: it is written to a
    // temporary name of the ignore filters ("~<random>.tmp") and renamed.

    bool restoreFileVersionInFS(CDBFile &file, CDBVersion &version);
    bool exportFileVersionInFS(CDBFile &file, CDBVersion &version, const QString &exportPathAndName);
    // Permissions of the row (masked 0x7077), then the time stamps; equal
    // permissions leave the entry alone. Virtual: a test seam.
    virtual bool setPermissionsAndAttributes(CFile &entry, CDBFile &file, CDBVersion &version);
    bool setPermissionsAndAttributes(CFile &entry, CDBFile &file);
    // The file's modification time from its version row (whole seconds).
    bool correctTimeStampsInFS(CDBFile &file, CDBVersion &version);
    // Nothing to correct without a version.
    bool correctTimeStampsInFS(CDBFile &file);
    // Applies a row's new permissions to its entry on disk; the caller
    // passes the values the row had before.
    bool handlePermissionAndAttributeChange(
        CDBFile &file, QFlags<QFileDevice::Permission> previousPermissions,
        QFlags<CFSInfo::Attribute> previousAttributes);

    // ---- Directories (FSDBOperations_Directories.cpp) ------------------------
    // Folder rows are found by Space, path, name and trash state; two rows
    // for one folder are an Error, never resolved by picking one.

    // Inserts the folder's row, or revives or updates the one row there;
    // `previous` (may be null) receives that row as it was. The target
    // holds the committed row.
    bool createOrUpdateOrReuseDirectory(CDBFile &target, bool inFileSystem, CDBFile *previous);
    // The row, its log entry (a visible row turns LT_FolderAdded into
    // LT_FolderChanged), the name-conflict check and the permission change
    // in one transaction.
    bool createDirectory(CDBFile &target, CDBLog &log, bool inFileSystem);
    // Makes every folder above the entry exist in the database (and with
    // includeSelf a folder entry itself); the entry takes the flags its
    // parent passes on (not committed).
    bool forcePath(CDBFile &entry, bool inFileSystem, bool includeSelf);
    // A default folder row for a folder above the entry (not written).
    CDBFile mkDefaultDirToForce(const CDBFile &entry, const QString &path, const QString &name);

    // ---- File versions (FSDBOperations_Versions.cpp) -------------------------

    // Records the file's current state: a new file, a new version, the
    // completion of a delayed version (one without content), a return to a
    // known version, or changed permissions and attributes. `delayed` (read
    // only): the file is still being written, so no content is taken now.
    // Content below the large-file threshold is imported before the
    // transaction, larger content after its commit; a late import that
    // fails leaves a delayed version and ends with Delay. On return
    // targetFile and version hold the rows as written.
    bool createFileVersion(CDBFile &targetFile, CDBVersion &version, CDBInbox &inbox, bool &delayed,
        const QString &importPathAndName, const QString &comment);
    // From this size on content is imported after the transaction.
    static constexpr qint64 s_LateImportSize = 52428800;

    // Rows from a disk record: a folder gets the present-on-disk marker, a
    // file a new global ID and a version row of its content.
    static bool entryFromFS(const CFileRecord &record, CDBFile &file, CDBVersion &version, CSpace *space);
    bool fileFromFS(const CFileRecord &record, CDBFile &file, CDBVersion &version) const;
    bool dirFromFS(const CFileRecord &record, CDBFile &dir) const;
    // Replaces permissions other members' systems may send but the disk
    // must not get by the default of the kind (not committed).
    static void checkAndCorrectPermissions(CDBFile &file);
    // A legacy spreadsheet held open by another program and changed since
    // its last save.
    static bool isModifiedOpenedLegacyMSOfficeExcelFile(const CPath &filePathAndName);


    // ---- Forced paths on disk (FSDBOperations_Directories.cpp) ---------------

    // Puts the folders above the entry that exist only in the database back
    // on disk, from the top down; a row that claims a folder the disk lacks
    // becomes a rescan error (Rescan).
    bool forcePathInFS(const CDBFile &entry);
    // Makes the row's folder on disk with its permissions and attributes;
    // the row is not changed. When either fails nothing remains: Delay.
    bool restoreDirInFS(CDBFile &dir);

    // ---- Removing and unpurging versions (FSDBOperations_Unpurge.cpp) -------

    // Removes a version without content (and with deleteFile its file row)
    // in one transaction; on success both records become empty. leavingDisk:
    // the file is gone from disk, so nothing of it counts as there.
    bool deleteDelayedFileVersion(CDBFile &file, CDBVersion &delayedVersion, bool deleteFile, bool leavingDisk);
    // Takes the version's file out of the Space folder, into the Space file
    // cache when it takes it; Delay when the file changed since the version.
    bool deleteFileVersionInFS(CDBFile &dbFile, CDBVersion &version);
    // Puts a purged file back on disk as the version; never overwrites a
    // file that matches no known version.
    bool unPurgeFileVersion(CDBFile &dbFile, CDBVersion &dbVersion);

    // ---- Deleting and purging (FSDBOperations_Delete.cpp) ---------------------
    // Only ignored entries are ever removed recursively; symbolic links are
    // removed as links and never followed.

    // Makes empty folders invisible, from the folder (database form)
    // upwards at most depth levels; Skip at the first one with content.
    bool deletePath(const CPath &path, unsigned depth, bool inTrash);
    bool deleteDirInFS(CDBFile &dir, bool removeIgnoredContent);
    bool deleteFilteredDirContentInFS(CDBFile &dir);
    bool deleteFSDir(const CPath &path, bool recursive);
    bool deleteFSFile(const CPath &path);
    // An entry whose name differs from the path's only in letter case (the
    // exact name itself does not count); found by listing the folder.
    static bool caseVariantExists(const CPath &path);
    // Take the entry off the disk; its row stays, visible, marked as not there.
    bool purgeFile(CDBFile &dbFile);
    bool purgeDirectory(CDBFile &dbDir);
    // Puts a purged folder back on disk.
    bool unPurgeDirectory(CDBFile &dbDir);

    // ---- Trash clean-up (FSDBOperations_Trash.cpp) ----------------------------
    // Exactly one of olderThan (automatic: trashed before it) and path
    // (manual: everything below that trashed folder, database form) is
    // given. `worked` tells whether a batch was committed.

    bool deleteFromTrash(const QDateTime &olderThan, const QString &path, bool &worked);
    // Fills the folders that hold a file that may not be deleted yet.
    bool deleteVersionsOfTrashedFiles(
        const QDateTime &olderThan, const QString &path, QSet<QString> &pathsContainingNonDeletable, bool &worked);
    bool deleteTrashedDirs(const QDateTime &olderThan, const QString &path, const QSet<QString> &dirsToKeep, bool &worked);
    // The folder that a move or deletion of target below trashRoot may
    // leave empty, and how many levels upwards may go with it.
    static bool calculateDeletePath(const CDBFile &target, const CDBFile &trashRoot, CPath &deletePath, unsigned &depth);

    // ---- Moves and renames (FSDBOperations_Moves.cpp) --------------------------

    static CDBLogType::LogType logTypeForMove(const QString &sourcePath, const QString &sourceName,
        bool sourceIsDirectory, bool sourceIsTrashed, const QString &targetPath, const QString &targetName,
        bool targetIsDirectory, bool targetIsTrashed);
    static CDBLogType::LogType logTypeForMove(const CDBFile &source, const CDBFile &target);
    // Moves, renames, trashes or untrashes the entry in the database, with
    // its log entry and event; on success target holds the committed row.
    bool moveFileOrDir(CDBFile &source, CDBFile &target, const QString &deletePath, unsigned deleteDepth,
        bool deleteInTrash, bool local);
    // Carries a file's move out on disk.
    bool moveFileInFS(CDBFile &source, CDBFile &target);

signals:
    // Relayed one to one to the signals of the same name on CSwitchBoard;
    // those emitted inside a transaction reach the hub after its outermost
    // commit, all in one queued call, and never after its rollback.
    void fileEntryChanged(CDBFile entry);
    void versionEntryChanged(CDBVersion entry);
    void versionArchivedChanged(CDBVersion entry);
    void newFileVersionReceived(CDBFile file, CDBVersion version);
    void fileVersionImported(quint32 fileID, QString fileName, QString importPathAndName);
    void trashContentChanged(quint32 spaceID);
    void fileUnpurged(CDBFile entry, CPath fileSystemPathAndName);
    void filePurged(CDBFile entry, CPath fileSystemPathAndName);
    void inboxEntryChanged(CDBInbox inbox, CDBFile inboxDir);
    void fileDelayed(quint32 spaceID, QString path, QString name, bool isDir, bool trashed,
                     CDelayedEventManager::FileDelayType delayType);
    void fileUndelayed(quint32 spaceID, QString path, QString name, bool isDir, bool trashed,
                       CDelayedEventManager::FileDelayType delayType);
    void fileAllUndelayed(quint32 spaceID, CDelayedEventManager::FileDelayType delayType);
    void fileVersionCommented(quint32 spaceID, quint32 fileID, quint32 versionID, quint32 commentID);
    void fileVersionUncommented(quint32 spaceID, quint32 fileID, quint32 versionID, quint32 commentID);
    void fileCommentsDeleted(quint32 spaceID, quint32 fileID);
    void fileVersionPublished(CDBPublishedVersion publishedVersion);
    void fileVersionPublishMetaChanged(CDBPublishedVersion publishedVersion);
    void fileVersionUnpublished(quint32 spaceID, quint32 fileID, quint32 versionID);
    void spaceCommented(quint32 spaceID, quint32 commentID);
    void spaceUncommented(quint32 spaceID, quint32 commentID);
    void spaceCommentsDeleted(quint32 spaceID);

public:
    // ---- State (read and reset by the owner) --------------------------------
    // The processors reset m_Status, m_Event and m_EventGroupGlobalID before
    // each event; the follow-up flags collect requests over the whole run and
    // are read once by the owner at its end.

    // Copy of the event being processed; ET_EndOfStream (not valid) until a
    // processor copies one in.
    CEvent m_Event;
    QByteArray m_EventGroupGlobalID;
    // Outcome of the last operation.
    Status m_Status = Success;
    // The current event has begun to change the disk (reset per event by
    // the synchronizer, which then carries the event to its end).
    bool m_FileSystemChanged = false;
    bool m_ScheduleOfflineAvailableTask = false;
    // An outgoing event was queued: schedule the message builder.
    bool m_EventsSent = false;
    // A server-side delete was queued: schedule the transfer-out task.
    bool m_ScheduleTransferOut = false;
    bool m_ScheduleDownloader = false;
    // A read confirmation is due: schedule it 30000 ms ahead.
    bool m_ScheduleReadConfirmation = false;
    // Set in the constructor, not owned:
    CSpace *m_Space;
    CTask *m_Task;

    // ---- An archiver group's entries, written before its transaction ----
    // The archiver task copies a group's contents into the version cache
    // before the transaction that records them (no database lock held while
    // it copies and syncs). Each such entry is staged here by source path:
    // the name (the version global ID its rows will use) and what the file
    // was when it was copied. With m_RecordStaged, importBlob() gives a new
    // version (not written yet) the staged entry and its name while the
    // file is still as copied, or hands the event back when the file changed
    // (m_MayHandBack: m_HandedBack set, status Abort; its entry stays dead
    // bytes that no row names), or else copies itself (into the group).
    struct SStagedImport : SFileFacts
    {
        QByteArray name;
        QByteArray resourceID;
        QByteArray digest;
        bool copied = false;
    };
    // The file facts of path (not following a link); false when unreadable.
    static bool stagedFileFacts(const CPath &path, SStagedImport &facts);
    QHash<QString, SStagedImport> m_StagedImports;
    bool m_RecordStaged = false;
    bool m_MayHandBack = false;
    bool m_HandedBack = false;
    // Entries importBlob() gave versions with m_RecordStaged since the owner
    // last cleared it.
    QList<QByteArray> m_ImportedEntries;

private:
    // The common end of both purges: clears the on-disk marker when the
    // entry left the disk, stores the row and signals it; the removal's
    // status when it did not.
    bool storePurged(CDBFile &entry, bool removed, Status removalStatus);
    // The shared head checks of purgeFile(), purgeDirectory(),
    // unPurgeDirectory() and unPurgeFileVersion(): the status to end with, or
    // empty to go on (FSDBOperations_Delete.cpp).
    std::optional<Status> checkPurgeOperands(
        const CDBFile &entry, const char *name, std::optional<bool> wantDirectory);
    // The listing phases (5, 23, 24, 26) and the active phases (5, 23).
    bool inListingPhase() const;
    bool inActivePhase() const;
    // The purged entry's path below the Space root (or the virtual root);
    // false outside the active phases or for an invalid entry.
    bool purgeSignalPath(const CDBFile &entry, bool virtualRoot, CPath &path) const;
    // isPathVirtual(), telling a failed lookup apart from a real chain.
    bool isPathVirtual(const CDBFile &entry, bool &lookupFailed);
    // The conflict log entry of the type, when the event being processed
    // came from the Space's log with a valid cause entry; true otherwise.
    bool insertNameConflictLog(int logType, const CDBLog &causeLog, const CDBFile &given, const CDBFile &flagged);
};
