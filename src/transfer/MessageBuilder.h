#pragma once

#include <QList>
#include <QSet>
#include <QtGlobal>

#include "db/TransferTypes.h"
#include "kernel/Kernel.h"

class CEvent;
class CSpace;
class CTask;
class CUploadResource;

// Builds one message from a Space's queued outgoing events and registers it,
// with the blobs its events refer to, for upload:
//
//   tbl_eventout rows (queue 2 for messages, 4 for snapshot messages)
//     --load, blobs prepared, exchange form--> plain message file in the
//        Space's transfer-out folder
//     --one transaction--> tbl_transferout rows (blobs by size, then the
//        message) and the consumed events deleted
//
// Made on the stack by the task that prepares the upload (the message
// builder task for kind 1, the snapshot task for kind 2); runs on that
// task's thread and lives for one run.
class CMessageBuilder : public CKernel
{
    Q_DISABLE_COPY(CMessageBuilder)

public:
    // `type` is the message kind: DB_TRANSFERIN_MESSAGE (1) or
    // DB_TRANSFERIN_SNAPSHOTMESSAGE (2).
    CMessageBuilder(CSpace *space, CTask *task, CTransferTypes::Type type);
    virtual ~CMessageBuilder();

    // The task's full check when there is one, else the Space's own.
    virtual bool isRunnable();
    // Sync on, uploads runnable and the upload task without problems.
    bool isTransferOutRunnableAndOk();
    // Whether a message should be built now; when not, the task is
    // rescheduled for the time it should.
    bool shouldPrepareTransfer();
    // Builds at most one message from the queued events and registers it
    // for upload; `more` tells whether another call may find more events.
    // False on failure, with every event still queued.
    bool process(bool &more);
    // Registers the uploads and deletes the events up to lastEventId in
    // one transaction; with expectedEvents >= 0 exactly that many events
    // must go.
    bool commitTransfers(unsigned int lastEventId, QList<CUploadResource> &uploads, int expectedEvents = -1);

    // The queue of tbl_eventout that a builder of the kind reads.
    static CTransferTypes::Type queueType(CTransferTypes::Type kind);

    // Messages close once they exceed this many bytes (checked before each
    // event, so the last event may take a message past it).
    static constexpr int MaxMessageBytes = 262143;

private:
    // Adds the blob of a new version or snapshot to the uploads; false
    // fails the message.
    bool handleBlob(CEvent &event, const QByteArray &queued, QSet<QByteArray> &blobIDs, QList<CUploadResource> &uploads);
    // Adds a published version or its publish data to the uploads.
    bool handlePublish(CEvent &event, const QByteArray &queued, QSet<QByteArray> &blobIDs, QList<CUploadResource> &uploads);
    // The stored publish key and short path are encrypted for the local
    // user; the message carries them plain (the Space key protects it).
    bool decryptPublishData(CEvent &event);
    // Deletes queued events that cannot be read when nothing readable
    // follows them, so that the queue does not stall on them.
    bool dropUnreadableEvents(const QList<unsigned int> &ids);

    CSpace *const m_Space;
    CTask *const m_Task;
    const CTransferTypes::Type m_Type;
};
