#pragma once

#include <functional>

#include "core/SoftLock.h"
#include "sync/FSDBOperations.h"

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

private:
    // The common start of a handler: Abort when not runnable, Error without
    // a Space; true when the handler may go on.
    bool enterHandler();
    bool handlerNotBuilt();
    QString senderRefusal(const CEvent &ev);
    static QString nameAndPathRefusal(const CEvent &ev);

    CSpace *m_SynchronizerSpace;
    CTask *m_SynchronizerTask;
};
