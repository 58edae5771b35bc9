#pragma once

// The transfer manager: the upload and download lists of all Spaces.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QMutex>
#include <QSet>
#include <QtGlobal>

#include "db/DBFlags.h"
#include "db/UploadResource.h"
#include "transfer/TransferTypes.h"

// PENDING(transfer): transfer manager; no lists, no transfers
class CTransferManager
{
    Q_DISABLE_COPY(CTransferManager)

public:
    static CTransferManager *instance();
    static bool exists();
    static bool isDestroyed();

    // True once the manager was created.
    static bool isInitialized();
    // Loads the pending uploads and downloads of all Spaces.
    void initialize();
    // Stops the running uploads and downloads of all Spaces.
    void stopCurrentTransfers();
    // Stops the running uploads and downloads of one Space.
    // PENDING(transfer): upload and download lists; nothing runs, so nothing is stopped
    virtual void stopCurrentTransfers(quint32 spaceID);

    // True when a queued upload of one of the Spaces has a type in the set
    // and is held back (Delayed).
    // PENDING(transfer): upload lists; answered from the Spaces' tbl_transferout rows until then
    virtual bool hasDelayedBlobsInTransferOut(
        const QList<unsigned int> &spaceIDs, const QSet<CTransferTypes::Type> &types);

    // Drops the Space's pending downloads of the resources (all of them for
    // an empty list).
    // PENDING(transfer): download lists; nothing is queued yet, so nothing is dropped
    virtual void cancelDownloads(quint32 spaceID, const QList<QByteArray> &resourceIDs);

    // Drops the Space's pending uploads of the blobs (all of them for an
    // empty list, so callers never pass one).
    // PENDING(transfer): upload lists; nothing is queued in a list yet, so nothing is dropped
    virtual void cancelBlobUploads(quint32 spaceID, const QList<QByteArray> &resourceIDs);

    // Aborts the Space's running downloads.
    // PENDING(transfer): download lists; nothing runs yet, so nothing is aborted
    virtual void stopCurrentDownloads(quint32 spaceID);

    // Queues the download of one blob of the Space; with scheduleNow the
    // Space's downloader is scheduled at once. False when the request
    // cannot be queued. `out` (may be null) tells whether it was queued.
    // PENDING(transfer): download lists and tbl_transferload rows; the request is only recorded
    virtual bool downloadBlob(quint32 spaceID, const QByteArray &resourceID, qint64 size,
        CTransferTypes::Type type, CDBTransferLoadFlag::Flags flags, bool scheduleNow, bool *out);

    // Queues the downloads of several blobs of the Space, in the order
    // given (each resource once); with scheduleNow the Space's downloader is
    // scheduled once at the end. False when a request cannot be queued.
    // PENDING(transfer): download lists and tbl_transferload rows; the requests are only recorded
    virtual bool downloadBlobs(quint32 spaceID, const QList<QPair<QByteArray, qint64>> &resources,
        CTransferTypes::Type type, CDBTransferLoadFlag::Flags flags, bool scheduleNow);

    // One recorded download request.
    struct DownloadRequest
    {
        quint32 spaceID = 0;
        QByteArray resourceID;
        qint64 size = 0;
        CTransferTypes::Type type = CTransferTypes::DB_TRANSFER_NONE;
        CDBTransferLoadFlag::Flags flags;
        bool scheduleNow = false;
    };
    QList<DownloadRequest> getDownloadRequests() const;
    void clearDownloadRequestsForTesting();
    // Makes every following request fail (until set back).
    void setDownloadBlobFailsForTesting(bool fails);

    // Commits the rows (tbl_transferout) under the database lock in one
    // transaction; false, with nothing stored, for an empty list, a failed
    // row or a failed transaction.
    // PENDING(transfer): upload lists; the rows are stored but not added to a list and no signal is sent
    virtual bool uploadMessageAndBlobs(quint32 spaceID, QList<CUploadResource> &resources);

    // One recorded uploadMessageAndBlobs() call: the resources as handed
    // in (stored ones with their new IDs) and the answer.
    struct UploadCall
    {
        quint32 spaceID = 0;
        QList<CUploadResource> resources;
        bool stored = false;
    };
    QList<UploadCall> getUploadCalls() const;
    void clearUploadCallsForTesting();
    // Makes every following call fail with nothing stored (until set back).
    void setUploadFailsForTesting(bool fails);

    // Holds back (or releases) the blob uploads of the Spaces, as when their
    // depot reached its storage limit; true when the marks are stored.
    // PENDING(transfer): upload lists; nothing is marked yet
    virtual bool setUploadDelayed(const QList<quint32> &spaceIDs, bool delayed);

    // Transfers of the Space switched on or off.
    // PENDING(transfer): upload and download lists; nothing is started or stopped
    virtual void transferEnabled(quint32 spaceID, bool enabled);
    // Drops every queued and running transfer of the Space.
    // PENDING(transfer): upload and download lists; nothing is queued, so nothing is dropped
    virtual void removeTransfersBySpaceID(quint32 spaceID, bool flag);

    // Installs a replacement (null puts the process-wide one back); returns
    // the previous replacement.
    static CTransferManager *setInstanceForTesting(CTransferManager *manager);

protected:
    CTransferManager() = default;
    virtual ~CTransferManager() = default;

private:
    mutable QMutex m_DownloadMutex;
    // Guarded by m_DownloadMutex:
    QList<DownloadRequest> m_DownloadRequests;
    bool m_DownloadBlobFails = false;

    mutable QMutex m_UploadMutex;
    // Guarded by m_UploadMutex:
    QList<UploadCall> m_UploadCalls;
    bool m_UploadFails = false;
};

// The type kept in the process-wide holder; adds nothing.
class CTransferManagerSingleton : public CTransferManager
{
public:
    CTransferManagerSingleton() = default;
    ~CTransferManagerSingleton() override = default;
};
