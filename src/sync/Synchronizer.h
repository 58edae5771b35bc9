#pragma once

#include <functional>

#include "core/SoftLock.h"
#include "sync/FSDBOperations.h"

class CDBLog;
class CDBTransactionGuard;
class CMember;
class CSpace;
class CTask;

// Applies one event at a time to a Space's database and folder: the events
// of the server log, of the GUI queue and the held-back ones. Events from
// the log are outside input: before a handler runs, process() refuses
// import and export events from anywhere but this device's API, events of
// a sender that is no active member with the right for the change, and
// names and paths that could leave the Space folder.
//
//   task --process(ev)--> checks --Skip (refused)
//                           '--> user manager (member events) / handler
//                                  '--> m_Status, event copied back
//
// Lives on the stack of one task run (or one trash step).
class CSynchronizer : public CFSDBOperations
{
    Q_OBJECT
    Q_DISABLE_COPY(CSynchronizer)

public:
    CSynchronizer(CSpace *space, CTask *task);
    ~CSynchronizer() override;

    // True while the must-finish flag is set (the disk was changed for the
    // current event); otherwise the task's answer, else the Space's.
    bool isRunnable() override;

    // Applies one event; true for Success and Skip. The status stays
    // readable; the caller's event receives what a handler changed.
    bool process(CEvent &ev);

    // Why process() refused an event before dispatch; empty when accepted.
    QString refusalOf(const CEvent &ev);

    // The trash and inbox steps of the synchronizer task.
    bool processInboxCheck();
    bool processAutomaticTrashCleanup(bool &more);
    bool processAutomaticFileTrashing(bool &more);
    bool createTaskSynchronizationEvent(const QString &taskName, const CSoftLock &lock);
    // Invites the inbox user into the Space unless it is a member already
    // or invited; Skip then.
    bool inviteInboxUser();

    // Tests only: while an instance lives, the function decides the status
    // of the events it answers true for, in place of their handler (the
    // checks still run first). It may change the current event.
    using StatusHook = std::function<bool(CSynchronizer &synchronizer, Status &status)>;
    class CScopedStatusHook
    {
        Q_DISABLE_COPY(CScopedStatusHook)

    public:
        explicit CScopedStatusHook(StatusHook hook);
        ~CScopedStatusHook();
    };

    // Handlers: each works on the current event and returns the bool of its
    // final status.
    bool processCreateFileVersion();
    bool processMoveFile();
    bool processDeleteFileVersion();
    bool processSetCurrentFileVersion();
    bool processSetFileData();
    bool processCreateDirectory();
    bool processMoveDirectory();
    bool processDeleteDirectory();
    bool processSetPublishData();
    bool processSetCommentData();
    bool processSetServerVersionCount();
    bool processSetSpaceMetaData();
    bool processSetInboxData();
    bool processSetWebAccess();
    bool processSetReadConfirmation();
    bool processSetDataRetention();
    bool processSetAutomaticTrashCleanup();
    bool processSetFileLifeCycle();
    bool processSetDefaultJoinMode();
    bool processImportFileVersion();
    bool processExportFileVersion();

    // ---- Versions (Synchronizer_Versions.cpp, _VersionDeletion.cpp,
    // _VersionLimit.cpp) ------------------------------------------------------

    // Asks for the version's package when the file must be present locally
    // (an ordinary download); Success when nothing was needed.
    bool checkAndHandleDownloadOfflineAvailableVersion(CDBFile &file, CDBVersion &version);
    // Queues the deletion of a Deleted version's blob on the server once no
    // version that is not Deleted shares it.
    bool checkAndHandleDeleteBlobOnServer(CDBVersion &version);
    // Marks the oldest versions beyond the Space's server version count
    // DeleteInProgress, one deletion event each: of one file, or of every
    // file of the Space.
    bool checkAndHandleDeleteVersionsByVersionLimit(CDBFile &file);
    bool checkAndHandleDeleteVersionsByVersionLimit();
    // Marks the version's publication deleted (with own, also on the
    // server).
    bool deletePublishedVersion(bool ownReadBack, const CDBVersion &version);

    // The steps every file handler shares: the member behind the current
    // event's sender; the event's activity entry (nothing for the own
    // read-back; the entry's ID goes into a GUI or API event); and the
    // forwarding of a GUI or API event to the server.
    bool findEventSender(CMember &member);
    bool insertEventActivity(CDBLog &entry, const CMember &member);
    bool forwardEvent();

    // ---- Tree (Synchronizer_Folders.cpp) -------------------------------------

    // The folder row an event describes (not written); Error with the
    // assertion text when its flags do not go together.
    bool folderFromEvent(CDBFile &folder, const QString &path, const QString &name, bool trashed,
        CFSInfo::Attributes attributes, QFileDevice::Permissions permissions, const QDateTime &createTime,
        QByteArray creatorID, QByteArray trasherID, const QDateTime &trashTime, const char *flagAssertion);
    // The activity entry of a folder event, not inserted: the one written
    // already for the own read-back (empty when it is gone), else a new one
    // with the sender's member.
    bool prepareFolderActivity(CDBLog &entry);
    // Forwards a GUI or API event naming the entry.
    bool forwardFolderEvent(const CDBLog &entry);

    // ---- Entry properties (Synchronizer_FileData.cpp) ---------------------------

    // The entry an event names; false with Skip when there is none, with
    // Error when it cannot be read or is not valid (the handler names its
    // variable in the assertion).
    bool loadEventFile(const QByteArray &globalID, CDBFile &file, const char *invalidAssertion = "targetFile.isValid()");
    // The same for the version an event names.
    bool loadEventVersion(const QByteArray &globalID, CDBVersion &version,
        const char *invalidAssertion = "targetVersion.isValid()");
    // The common end of an entry property handler: forward, commit, tell.
    bool finishFileEvent(CDBTransactionGuard &transaction, const CDBFile &file);

private:
    // The common start of a handler: Abort when not runnable, Error without
    // a Space; true when the handler may go on.
    bool enterHandler();
    QString senderRefusal(const CEvent &ev);
    static QString nameAndPathRefusal(const CEvent &ev);
    // Cancels the Space's pending transfers of a blob that no live version
    // uses any more.
    void cancelTransfersOfUnusedResource(const QByteArray &resourceID);
    // Signals the file and the versions the limit marked; passes result on.
    bool signalLimitHandled(const CDBFile &file, const QList<CDBVersion> &handled, bool result);
    // The end of a create event: the version limit for the own read-back,
    // the download check and the signals.
    bool finishCreateFileVersion(
        CDBFile &targetFile, CDBVersion &targetVersion, bool isNewVersion, bool isOwnReadBackEvent);

    CSpace *m_SynchronizerSpace;
    CTask *m_SynchronizerTask;
};

// A key or short path received encrypted, stored again under the local key;
// an empty value, or one that cannot be decrypted or encrypted, comes back
// unchanged.
QByteArray recrypt(const QByteArray &value);
