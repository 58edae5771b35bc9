#pragma once

#include <atomic>

#include <QByteArray>
#include <QList>
#include <QMap>

#include "core/SpaceTask.h"
#include "db/TransferTypes.h"
#include "transfer/TransferProtocol.h"

class CEncryptedFile;
class CEvent;
class CHostTransfer;
class CUploadResource;

// Uploads a Space's queued messages, blobs and published files to its server
// and carries out its server-side deletions. One per Space, created and owned
// by the Space; scheduled by the Space (at once after the message builder
// registered a message) and by itself; runs on a task thread.
//
// One run: the transfer manager hands out the Space's uploads one after the
// other; each goes through the one facade of the run and is then settled
// (completed, or handed back for a later run). The run ends with the first
// failure and schedules the next one by the duration of the failed call:
//
//   getNextUpload --> claim global ID --> local file (re-created from the
//   version cache when missing) --> facade call --> uploadComplete or
//   uploadStopped --> next upload ... --> schedule(0 / 60 s / 300 s /
//   max(2 x call, 30 s network or 120 s other))
//
// On a WebDAV Space the blob uploads are gathered into a batch instead of
// the facade call, and sent together (up to "webdav-parallel-transfers" at
// once) when the batch is full, the queue is empty, or an upload of another
// kind comes next: the message that names blobs is sent only after all of
// them were stored.
class CTransferOutTask : public CSpaceTask
{
public:
    explicit CTransferOutTask(quint32 spaceID);
    ~CTransferOutTask() override;

    void performTask() override;
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    // The task base's check and, with checkSpace, sync on, the Space's
    // uploads runnable and no snapshot in progress.
    bool isTransferRunnable(bool checkExpiry, bool checkRunning, bool checkSpace) const;

    // A plain blob none of whose versions is still needed is dropped.
    bool checkIsCancelUploadBlob(const QByteArray &globalID, CTransferTypes::Type type);
    // Settles one upload: completed (true; its local file removed) or
    // handed back to the queue (false).
    bool handleTransferOutComplete(CEncryptedFile &file, unsigned int uploadID, const QByteArray &globalID,
        CTransferTypes::Type type, bool moveToTransferIn, bool success, bool wrongMd5);
    // After a message upload: records that the tasks whose locks the
    // message's task-synchronisation events name ran up to `logPos`, and
    // releases those locks (servers of 3.7.5 and later).
    bool processTaskSynchronization(
        const QList<CEvent> &events, const QSharedPointer<ATransferProtocol::CLogPos> &logPos);

    // Whether the last run ended with a failed upload while uploads still
    // wait; the Space creates no new upload work while it is set. Any thread.
    bool isHavingProblems() const { return m_HavingProblems.load(); }
    void setHavingProblems(bool problems) { m_HavingProblems.store(problems); }
    // How often the server rejected the global ID's blob for a wrong MD5
    // since its last success (task thread).
    int getMd5FailureCount(const QByteArray &globalID) const { return m_Md5FailureCounts.value(globalID); }

private:
    struct Run;
    bool uploadMessage(Run &run, CUploadResource &upload, CEncryptedFile &file);
    bool uploadBlob(Run &run, CUploadResource &upload, CEncryptedFile &file, CEvent &event);
    // The server call of a blob, published file or publish meta record and
    // the settling of the upload.
    bool sendBlob(Run &run, CUploadResource &upload, CEncryptedFile &file, CEvent &event, bool recreated);
    // Sends the run's batched blob uploads (up to its parallel count at once)
    // and settles each; false when one of them failed.
    bool sendBatch(Run &run);
    bool deleteOnServer(Run &run, CUploadResource &upload, CEncryptedFile &file, CEvent &event);
    // Writes a missing blob again; false when that failed or waits for the
    // working cache.
    bool recreateBlob(CUploadResource &upload, CEncryptedFile &file, bool &recreated);
    // Decrypts a publish password or key stored for the local user.
    static bool decryptStored(const QByteArray &stored, QByteArray &plain);

    std::atomic<bool> m_HavingProblems {false};
    // Used by the performing thread only:
    QMap<QByteArray, qint32> m_Md5FailureCounts;
};
