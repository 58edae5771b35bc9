#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMultiHash>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QVariant>
#include <QtGlobal>

#include "core/NetworkState.h"
#include "db/DBFlags.h"
#include "db/DBVersion.h"
#include "db/TransferTypes.h"
#include "kernel/Kernel.h"
#include "sync/VersionCache.h"
#include "transfer/DownloadResource.h"
#include "transfer/TransferActivityID.h"
#include "transfer/UploadResource.h"

class CHostTransfer;
class CProgressReference;
class CSpace;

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
// signals), TransferManager_Lists.cpp (start-up, hand-out, list
// maintenance), TransferManager_Uploads.cpp (registration and the life of a
// handed-out upload), TransferManager_Downloads.cpp (registration, the retry
// gate and the end of a handed-out download), TransferManager_Progress.cpp (progress,
// pausing and status), TransferManager_Control.cpp (cancelling, delaying,
// stopping and forgetting) and TransferManager_Activities.cpp (the records
// of a display of transfers).
//
// Progress of a Space and direction: the group total is kept per Space and
// direction (m_GroupTotals) and adjusted by every progress report, so a
// report costs the same with one queued blob as with ten thousand; any
// other change of a list drops the kept total, and the next report sums the
// list once:
//
//     list changed ──> uploadsUpdated/downloadsUpdated ──> total dropped
//     updateProgress ──> total missing? sum the list : old bytes out, new in
//                    ──> group (done, total) = kept total + past progress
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

    // Status of one blob (getTransferStatus).
    enum TransferStatus {
        TRS_None = 0,
        TRS_UploadQueued = 1,
        TRS_Uploading = 2,
        TRS_DownloadQueued = 3,
        TRS_Downloading = 4,
    };

    // Keys of an activity record (getActivity); 0 to 4 are not used.
    enum TransferActivityKey {
        TAK_ActivityID = 5,
        TAK_Direction = 6,
        TAK_Icon = 7,
        TAK_SpaceName = 8,
        TAK_Text = 9,
        TAK_VersionCount = 10,
        TAK_DetailsRequested = 11,
        TAK_Reserved = 12,
        TAK_IsDetail = 13,
        TAK_Progress = 14,
        TAK_DoneText = 15,
        TAK_TotalText = 16,
        TAK_RemainingText = 17,
        TAK_Offline = 18,
        TAK_Warning = 19,
        TAK_StatusText = 20,
        TAK_Paused = 21,
        TAK_TransferEnabled = 22,
        TAK_SizeText = 23,
    };
    using ActivityRecord = QMap<int, QVariant>;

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

    // ---- Progress, pausing and status (TransferManager_Progress.cpp) -----------

    // A progress report of a running blob transfer (task thread): stores the
    // bytes in the entry and, for an entry that carries versions, emits
    // doProgressChanged after the mutex is released.
    void updateProgress(const CProgressReference &progressReference, qint64 done, qint64 total);
    // (done, total) of the Space's blob and publish-blob entries of the
    // direction plus its past progress; versionCount receives their versions.
    QPair<qint64, qint64> calculateTotalProgress(
        unsigned int spaceID, CTransferTypes::Direction type, unsigned int &versionCount);
    // The same sum over a list, without past progress; takes no lock.
    static QPair<qint64, qint64> calculateTotalProgress(
        const QList<CUploadResource> &list, unsigned int &versionCount);
    static QPair<qint64, qint64> calculateTotalProgress(
        const QList<CDownloadResource> &list, unsigned int &versionCount);
    // The fraction done of a queued download or handed-out blob upload;
    // -2.0 for any other blob.
    float accumulateProgress(unsigned int spaceID, const QByteArray &globalID);
    // A TransferStatus value.
    int getTransferStatus(unsigned int spaceID, const QByteArray &globalID);
    // (versions queued for download, versions queued for upload) of the
    // Space, or of every Space with a list for 0; `running` (may be null)
    // tells whether each direction has a handed-out blob.
    QPair<unsigned int, unsigned int> getTransferVersionCount(unsigned int spaceID, QPair<bool, bool> *running);
    // Pauses or resumes one queued transfer (its row's UserDelayed); both
    // the row ID and the global ID must be given.
    bool pause(unsigned int spaceID, CTransferTypes::Direction type, unsigned int id, const QByteArray &resourceID);
    bool resume(unsigned int spaceID, CTransferTypes::Direction type, unsigned int id, const QByteArray &resourceID);
    // Pauses or resumes a whole direction of the Space (its Space flag);
    // resuming also resumes the blobs paused one by one.
    bool pauseAll(unsigned int spaceID, CTransferTypes::Direction type);
    bool resumeAll(unsigned int spaceID, CTransferTypes::Direction type);

    // ---- Space-wide operations (TransferManager_Control.cpp) ----------------------

    // Stops the running uploads and downloads of all Spaces.
    void stopCurrentTransfers();
    // Stops the running uploads and downloads of one Space (every Space for 0):
    // asks their transfers to abort; the entries stay queued.
    virtual void stopCurrentTransfers(quint32 spaceID);
    void stopCurrentUploads(quint32 spaceID);

    // True when a queued upload of one of the Spaces has a type in the set
    // and is held back (Delayed; UserDelayed does not count).
    virtual bool hasDelayedBlobsInTransferOut(
        const QList<unsigned int> &spaceIDs, const QSet<CTransferTypes::Type> &types);

    // Drops the Space's queued downloads of the resources (all of them for
    // an empty list) and takes the offline availability of their files away.
    virtual void cancelDownloads(quint32 spaceID, const QList<QByteArray> &resourceIDs);

    // Drops the Space's queued blob and publish-blob uploads of the global
    // IDs (all of them for an empty list).
    virtual void cancelBlobUploads(quint32 spaceID, const QList<QByteArray> &resourceIDs);

    // Aborts the Space's running downloads (every Space for 0).
    virtual void stopCurrentDownloads(quint32 spaceID);

    // Sets every package error status of the Space to ES_None and forgets
    // its error list; false, list kept, when the rows were not written.
    bool resetErrorResourceList(quint32 spaceID);
    // Whether the blob is a queued download the Space would fetch now.
    virtual bool isDownloading(quint32 spaceID, const QByteArray &globalID);
    // Whether a blob or publish-blob upload of the global ID is queued.
    bool isBlobUploadScheduled(quint32 spaceID, const QByteArray &globalID);

    // ---- Activity records (TransferManager_Activities.cpp) ----------------------

    // The group records of the Spaces (every Space for an empty set);
    // groups without versions are left out.
    QList<ActivityRecord> getActivities(const QSet<unsigned int> &spaceIDs);
    // The record of a group, transfer or version. The records read the Space
    // and the item cache, whose locks come before the mutex: call these
    // without holding it (they take it only to copy the lists).
    ActivityRecord getActivity(const CTransferActivityID &activityID);
    // The record of one version carried by an entry.
    ActivityRecord getActivityDetail(
        const CTransferActivityID &activityID, const CUploadResource &entry, unsigned int versionID);
    ActivityRecord getActivityDetail(
        const CTransferActivityID &activityID, const CDownloadResource &entry, unsigned int versionID);
    // One record per version of every entry of the group, in list order.
    QList<ActivityRecord> getActivityDetails(const CTransferActivityID &activityID);
    QList<CTransferActivityID> getDetailActivityIDs(const CTransferActivityID &activityID);
    bool detailsRequested(const CTransferActivityID &activityID);
    void setDetailsRequested(const QList<CTransferActivityID> &activityIDs);
    // A group ID acts on the whole direction, another ID on its transfer.
    bool pauseTransfer(const CTransferActivityID &activityID);
    bool resumeTransfer(const CTransferActivityID &activityID);
    // Downloads only.
    void cancelTransfer(const CTransferActivityID &activityID);

    // ---- Downloads (TransferManager_Downloads.cpp) ------------------------------

    // Queues downloads of blobs of the Space (global ID, size; each global ID
    // once, the first size wins): a row in tbl_transferload, a package row
    // with status S_ON_SERVER when the blob has none, and an entry in the
    // Space's list once the outermost transaction has committed. A queued
    // blob only gains UserRequested; a blob whose last download failed waits
    // for its retry time unless the request carries UserRequested; a global
    // ID that is no blob name is skipped. `committed` (may be null) is set
    // once the rows are committed. False when the Space may not download or
    // a database step failed; true, with nothing done, for an empty list.
    virtual bool downloadBlobs(quint32 spaceID, const QList<QPair<QByteArray, qint64>> &blobs,
        CTransferTypes::Type type, CDBTransferLoadFlag::Flags flags, bool scheduleDownloader,
        bool *committed = nullptr);
    bool downloadBlob(quint32 spaceID, const QByteArray &globalID, qint64 size, CTransferTypes::Type type,
        CDBTransferLoadFlag::Flags flags, bool scheduleDownloader, bool *committed);
    // Queues the version's blob on the user's request and, once queued,
    // emits versionEntryChanged with the version.
    bool downloadVersion(CDBVersion &version);
    // The retry gate: whether a blob of the Space's error list may be queued
    // again at `now`.
    bool shouldBeDownloadedNow(quint32 spaceID, const QByteArray &globalID, const QDateTime &now,
        bool storageLimitReached);
    // The handed-out download runs on this transfer.
    void downloadInProgress(quint32 spaceID, const QByteArray &globalID, CHostTransfer *transfer);
    // The handed-out download goes back to the queue; no failure is counted.
    void downloadAborted(quint32 spaceID, const QByteArray &globalID);
    // The handed-out download ended. A blob gets two attempts each time it is
    // queued: the first failure keeps it queued, the second (or a success)
    // deletes its row and entry and records the error status in its package
    // rows and the Space's error list. False when the entry is unknown or a
    // database step failed.
    bool downloadComplete(quint32 spaceID, const QByteArray &globalID, bool success, bool decryptionFailed);
    // Writes the record's changes to its row and, once written, to its entry.
    bool updateDownloadResource(CDownloadResource &download);

    // Holds back (or releases) the blob uploads of the Spaces, as when their
    // depot reached its storage limit; true when the marks are stored.
    virtual bool setUploadDelayed(const QList<quint32> &spaceIDs, bool delayed);

    // Transfers of the Space switched on (both directions resumed) or off
    // (both paused, the error list cleared).
    virtual void transferEnabled(quint32 spaceID, bool enabled);
    // Forgets the Space's lists (and with `flag` its error list); its rows
    // and running transfers are the caller's to delete and stop first.
    virtual void removeTransfersBySpaceID(quint32 spaceID, bool flag);

public slots:
    // Reloads the lists from the tables; what was handed out is queued again.
    void initialize();
    // initialize() unless the lists were loaded since the Spaces were last
    // loaded (CSpaceManager::initSpaces): start-up and the hub's notice of
    // the loaded Spaces load the lists once between them.
    void initializeForSpaces();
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
    // Takes the database lock and, now or later, the manager's mutex;
    // releases what it holds (mutex first) at release() or when it goes.
    class DatabaseThenMutex
    {
        Q_DISABLE_COPY(DatabaseThenMutex)

    public:
        DatabaseThenMutex(CTransferManager *manager, bool mutexNow);
        ~DatabaseThenMutex();
        void lockMutex();
        void release();

    private:
        CTransferManager *const m_Manager;
        bool m_HoldsDatabase = true;
        bool m_HoldsMutex = false;
    };

    // The queued entry pause and resume act on, or null (reported); the
    // caller holds the mutex.
    CUploadResource *queuedUpload(quint32 spaceID, quint32 id);
    CDownloadResource *queuedDownload(quint32 spaceID, const QByteArray &resourceID);

    // 0 when either figure is below 1, 1 when done reaches total, else the
    // fraction.
    static float progressFraction(qint64 done, qint64 total);

    // The kept sum of a Space's list of one direction (see the class comment).
    struct GroupTotals
    {
        qint64 done = 0;
        qint64 total = 0;
        unsigned int versionCount = 0;
    };
    // The kept sum, made from the list when missing; the caller holds the
    // mutex and the Space has a non-empty list of the direction.
    GroupTotals &groupTotals(quint32 spaceID, CTransferTypes::Direction direction);
    void dropGroupTotals(quint32 spaceID, CTransferTypes::Direction direction);
    // Removes committed cancellations from the lists and emits; runs after
    // the outermost commit.
    void removeCancelledUploads(quint32 spaceID, const QList<quint32> &uploadIDs);
    void removeCancelledDownloads(quint32 spaceID, const QList<QByteArray> &resourceIDs);
    // The status columns (TAK_StatusText, TAK_Offline, TAK_Warning) of a group.
    static void fillGroupStatus(ActivityRecord &record, const CSpace &space, CTransferTypes::Direction direction);
    template <class Resource>
    ActivityRecord makeActivityDetail(
        const CTransferActivityID &activityID, const Resource &entry, unsigned int versionID);

    friend class CTransferManagerTestAccess;

    // Hands a handed-out upload back to the queue; the caller holds the mutex.
    void releaseHandedOutUpload(quint32 spaceID, quint32 uploadID);
    // Adds the completed entry's bytes to the past progress of the direction.
    void addPastProgress(quint32 spaceID, CTransferTypes::Direction direction, qint64 done, qint64 total);
    // Appends registered downloads and applies the flag changes of queued
    // ones once their rows are committed.
    void addRegisteredDownloads(quint32 spaceID, const QList<CDownloadResource> &added,
        const QList<CDownloadResource> &updated);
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
    QHash<quint32, QHash<int, GroupTotals>> m_GroupTotals;
    bool m_HasActiveTransfers = false;
    // Main thread only: whether initialize() loaded the lists, and after which
    // load of the Spaces (CSpaceManager::getInitSpacesCount()).
    bool m_ListsLoaded = false;
    quint64 m_ListsLoadedForSpaces = 0;
};

// The type kept in the process-wide holder; adds nothing.
class CTransferManagerSingleton : public CTransferManager
{
public:
    CTransferManagerSingleton() = default;
    ~CTransferManagerSingleton() override = default;
};
