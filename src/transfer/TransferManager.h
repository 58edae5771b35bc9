#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QtGlobal>

#include "core/NetworkState.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "db/DownloadResource.h"
#include "db/UploadResource.h"
#include "kernel/Kernel.h"
#include "sync/VersionCache.h"
#include "transfer/ProgressReference.h"
#include "transfer/TransferActivityID.h"
#include "transfer/TransferTypes.h"

class CHostTransfer;

// True when a sorts before b in a Space's download list: user-requested
// first, then fewer retries, then the smaller size (a stable sort keeps
// equal entries in their order).
bool downloadSortOrder(const CDownloadResource &a, const CDownloadResource &b);

// The one registry of the uploads and downloads the agent still has to carry
// out. The durable queue is tbl_transferout and tbl_transferload; the manager
// mirrors their rows as one ordered list per Space and direction, decides
// which entry a task may start next, remembers which entries are handed out
// and which transfer works on each, and removes an entry (row and list item
// together) when its transfer ends. The lists never disagree with the rows:
// memory follows a row change only once it is committed.
//
// Callers: the message builder and the server-side deletes register uploads
// (uploadMessageAndBlobs); the upload and download tasks take entries and
// report on them; the start-up controller and the space manager's
// initialized signal run initialize() on the main thread. Any thread may
// call; the instance lives for the process (kmTransferManager) and belongs to
// the main thread.
//
// Lock order: the process-wide database lock (or a transaction, which takes
// it) comes before the manager's recursive mutex (the QMutex base); the
// mutex is never held while waiting for the database lock. Signals are
// emitted after both are released.
//
// The implementation is split by concern: TransferManager.cpp (life,
// signals, the Space-wide operations still to come), TransferManager_Lists.cpp
// (start-up, hand-out, list maintenance), TransferManager_Uploads.cpp
// (registration and the life of a handed-out upload).
class CTransferManager : public QObject, public CKernel, public QMutex
{
    Q_OBJECT
    Q_DISABLE_COPY(CTransferManager)
    Q_PROPERTY(bool activeTransfers READ activeTransfers NOTIFY activeTransfersChanged)

public:
    // The process-wide manager (or the one a test installed); created on
    // first use, null after its destruction at exit.
    static CTransferManager *instance();
    static bool exists();
    static bool isDestroyed();
    // The same as exists().
    static bool isInitialized();

    // Installs a replacement (null puts the process-wide one back); returns
    // the previous replacement. Prefer CScopedInstanceForTesting.
    static CTransferManager *setInstanceForTesting(CTransferManager *manager);

    // Makes instance() return `manager` while it lives, then puts the one
    // installed before back. For tests.
    class CScopedInstanceForTesting
    {
        Q_DISABLE_COPY(CScopedInstanceForTesting)

    public:
        explicit CScopedInstanceForTesting(CTransferManager *manager);
        ~CScopedInstanceForTesting();

    private:
        CTransferManager *m_Previous;
    };

    bool activeTransfers() const;

    // ---- Hand-out (TransferManager_Lists.cpp) ---------------------------------

    // A copy of the next startable upload of the Space (taken when takeIt),
    // or the empty upload. Nothing while the Space's uploads are paused or,
    // with respectFavourites, while a favourite Space has one to start.
    CUploadResource getNextUpload(quint32 spaceID, bool takeIt, bool respectFavourites);
    CUploadResource getNextUpload(quint32 spaceID) { return getNextUpload(spaceID, true, true); }
    bool hasNextUpload(quint32 spaceID, bool respectFavourites);
    bool hasFavoriteSpaceUpload();
    CDownloadResource getNextDownload(quint32 spaceID, bool takeIt, bool respectFavourites);
    CDownloadResource getNextDownload(quint32 spaceID) { return getNextDownload(spaceID, true, true); }
    bool hasNextDownload(quint32 spaceID, bool respectFavourites);
    bool hasFavoriteSpaceDownload();

    // ---- Uploads (TransferManager_Uploads.cpp) --------------------------------

    // Inserts the rows of one message with its blobs, or of server-side
    // deletes, all of one Space, in one (possibly nested) transaction; the
    // records receive their new IDs. The entries join the Space's list once
    // the outermost transaction has committed; a rollback leaves neither
    // rows nor entries. False, with nothing stored, for an empty list, a
    // missing snapshot row of a snapshot blob or a failed step.
    virtual bool uploadMessageAndBlobs(quint32 spaceID, QList<CUploadResource> &resources);
    // The handed-out upload runs on this transfer.
    void uploadInProgress(quint32 spaceID, quint32 uploadID, CHostTransfer *transfer);
    // The handed-out upload goes back to the queue.
    void uploadStopped(quint32 spaceID, quint32 uploadID);
    // Writes the record's changes to its row and, once written, to its entry;
    // the record then holds the entry as committed.
    bool updateUploadResource(CUploadResource &upload);
    // The upload is done: its package or snapshot is marked, its row deleted
    // and, once committed, its entry removed. When the row work fails the
    // entry is handed back and stays queued.
    bool uploadComplete(quint32 spaceID, CTransferTypes::Type type, quint32 uploadID, const QByteArray &globalID);

    // ---- Space-wide operations ------------------------------------------------

    // Stops the running uploads and downloads of all Spaces.
    void stopCurrentTransfers();
    // Stops the running uploads and downloads of one Space.
    // PENDING(transfer): stopping transfers; nothing is aborted yet
    virtual void stopCurrentTransfers(quint32 spaceID);

    // True when a queued upload of one of the Spaces has a type in the set
    // and is held back (Delayed).
    // PENDING(transfer): delaying uploads; answered from the Spaces' tbl_transferout rows until then
    virtual bool hasDelayedBlobsInTransferOut(
        const QList<unsigned int> &spaceIDs, const QSet<CTransferTypes::Type> &types);

    // Drops the Space's pending downloads of the resources (all of them for
    // an empty list).
    // PENDING(transfer): cancelling downloads; nothing is dropped yet
    virtual void cancelDownloads(quint32 spaceID, const QList<QByteArray> &resourceIDs);

    // Drops the Space's pending uploads of the blobs (all of them for an
    // empty list, so callers never pass one).
    // PENDING(transfer): cancelling uploads; nothing is dropped yet
    virtual void cancelBlobUploads(quint32 spaceID, const QList<QByteArray> &resourceIDs);

    // Aborts the Space's running downloads.
    // PENDING(transfer): stopping downloads; nothing is aborted yet
    virtual void stopCurrentDownloads(quint32 spaceID);

    // Queues the download of one blob of the Space; with scheduleNow the
    // Space's downloader is scheduled at once. False when the request
    // cannot be queued. `out` (may be null) tells whether it was queued.
    // PENDING(transfer): download registration and tbl_transferload rows; the request is only recorded
    virtual bool downloadBlob(quint32 spaceID, const QByteArray &resourceID, qint64 size,
        CTransferTypes::Type type, CDBTransferLoadFlag::Flags flags, bool scheduleNow, bool *out);

    // Queues the downloads of several blobs of the Space, in the order
    // given (each resource once); with scheduleNow the Space's downloader is
    // scheduled once at the end. False when a request cannot be queued.
    // PENDING(transfer): download registration and tbl_transferload rows; the requests are only recorded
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

    // Records the progress of the referenced transfer and emits its
    // progress signal. The transfer facade reports here.
    // PENDING(transfer): progress into the lists and the progress signal; the reports are only recorded
    void updateProgress(const CProgressReference &ref, qint64 done, qint64 total);
    struct ProgressReport
    {
        CProgressReference ref;
        qint64 done = 0;
        qint64 total = 0;
    };
    QList<ProgressReport> getProgressReportsForTesting() const;

    // Holds back (or releases) the blob uploads of the Spaces, as when their
    // depot reached its storage limit; true when the marks are stored.
    // PENDING(transfer): delaying uploads; nothing is marked yet
    virtual bool setUploadDelayed(const QList<quint32> &spaceIDs, bool delayed);

    // Transfers of the Space switched on or off.
    // PENDING(transfer): pausing and resuming transfers; nothing is started or stopped
    virtual void transferEnabled(quint32 spaceID, bool enabled);
    // Drops every queued and running transfer of the Space.
    // PENDING(transfer): removing a Space's transfers; nothing is dropped yet
    virtual void removeTransfersBySpaceID(quint32 spaceID, bool flag);

public slots:
    // Reloads the lists from the tables; what was handed out is queued again.
    void initialize();
    // Sync state 0 stops every running transfer.
    void onSyncStateChanged(CNetworkState::ESyncState state);

signals:
    void activeTransfersChanged();
    void transferCountChanged();
    void versionEntryChanged(CDBVersion version);
    void doProgressChanged(CTransferActivityID groupID, qint64 groupDone, qint64 groupTotal,
        CTransferActivityIDList transfers, qint64 done, qint64 total);

protected:
    CTransferManager();
    ~CTransferManager() override;

    // ---- List maintenance; the caller holds the mutex ----------------------------

    // Rebuilds the Space's lookups after a change of its upload list and
    // drops the keys of an empty list.
    void uploadsUpdated(quint32 spaceID);
    // Sorts the Space's download list, rebuilds its lookup and drops the
    // keys of an empty list.
    void downloadsUpdated(quint32 spaceID);
    // Forgets the past progress of the direction once nothing of it is
    // queued for the Space.
    void pastProgressUpdated(quint32 spaceID, CTransferTypes::Direction direction);
    // Recomputes m_HasActiveTransfers from the handed-out blob transfers.
    void setHasActiveTransfers();

private:
    friend class CTransferManagerTestAccess;

    // Hands a handed-out upload back to the queue; the caller holds the mutex.
    void releaseHandedOutUpload(quint32 spaceID, quint32 uploadID);
    // Adds the completed entry's bytes to the past progress of the direction.
    void addPastProgress(quint32 spaceID, CTransferTypes::Direction direction, qint64 done, qint64 total);
    // Appends registered uploads once their rows are committed.
    void addRegisteredUploads(quint32 spaceID, const QList<CUploadResource> &uploads);
    // Loads one group of upload rows inside its own transaction; false when
    // the transaction could not begin or commit.
    bool loadUploads(const QSet<quint32> &spaceIDs, const QList<CTransferTypes::Type> &types);
    void loadDownloads(const QSet<quint32> &spaceIDs, CTransferTypes::Type type);

    // Guarded by the manager's mutex (the QMutex base):
    QHash<quint32, QList<CDownloadResource>> m_DownloadResources;
    QHash<quint32, QHash<QByteArray, int>> m_DownloadResourceLookup;
    QHash<quint32, QSet<QByteArray>> m_ActiveDownloads;
    QHash<quint32, QList<CUploadResource>> m_UploadResources;
    QHash<quint32, QHash<quint32, int>> m_UploadResourceLookup;
    QHash<quint32, QSet<quint32>> m_ActiveUploads;
    QHash<quint32, QHash<QByteArray, quint32>> m_ActiveBlobUploads;
    QHash<quint32, QMultiHash<QByteArray, quint32>> m_BlobUploadLookup;
    QHash<quint32, QHash<QByteArray, QPair<CVersionCache::ErrorStatus, QDateTime>>> m_ErrorResources;
    QHash<quint32, QHash<int, QPair<qint64, qint64>>> m_PastProgress;
    QList<CTransferActivityID> m_DetailsRequested;
    bool m_HasActiveTransfers = false;

    mutable QMutex m_DownloadRequestMutex;
    // Guarded by m_DownloadRequestMutex:
    QList<DownloadRequest> m_DownloadRequests;
    bool m_DownloadBlobFails = false;
    QList<ProgressReport> m_ProgressReports;
};

// The type kept in the process-wide holder; adds nothing.
class CTransferManagerSingleton : public CTransferManager
{
public:
    CTransferManagerSingleton() = default;
    ~CTransferManagerSingleton() override = default;
};
