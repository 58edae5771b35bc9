#include "transfer/DownloaderTask.h"

#include <QCoreApplication>
#include <QList>

#include <functional>
#include <memory>
#include <vector>

#include "core/NetworkState.h"
#include "core/Space.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "sync/ArchiveManager.h"
#include "sync/VersionCache.h"
#include "sync/WorkingCacheManager.h"
#include "transfer/DownloadResource.h"
#include "transfer/HTTPImpl.h"
#include "transfer/HostTransfer.h"
#include "transfer/ParallelBlobTransfers.h"
#include "transfer/ProgressReference.h"
#include "transfer/TransferManager.h"
#include "transfer/TransferProtocol.h"

namespace {

// Decrypting needs room for the fetched blob and its plain copy.
constexpr qint64 downloaderMinReservation = 4194304;
// Nothing queued: look again in five minutes.
constexpr quint64 downloaderIdleDelayMs = 300000;
// Held back by a favourite Space, or the offline-available task waiting for
// more blobs of this Space.
constexpr quint64 downloaderFavouriteDelayMs = 60000;
// The least wait after a run that ended abnormally.
constexpr quint64 downloaderBackOffMs = 30000;
// Blobs gathered per parallel lane before a batch is fetched.
constexpr int downloaderBatchPerLane = 8;

// A download waiting in the run's batch, with its claim, held until it is
// settled. Its room in the working cache is part of the batch's grant.
struct CDownloaderBatchItem
{
    QByteArray globalID;
    CProgressReference reference;
    std::unique_ptr<CResourceReservation> claim;
};

} // namespace

CDownloaderTask::CDownloaderTask(quint32 spaceID)
    : CSpaceTask(TaskDownloader, spaceID, QStringLiteral("CDownloaderTask"),
        QCoreApplication::translate("CDownloaderTask", "Downloading"), 10000)
{
}

CDownloaderTask::~CDownloaderTask() = default;

bool CDownloaderTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    return isDownloaderRunnable(checkExpiry, calledFromPerform, true);
}

bool CDownloaderTask::isDownloaderRunnable(bool checkExpiry, bool calledFromPerform, bool checkSpace) const
{
    if (!CSpaceTask::isRunnable(checkExpiry, calledFromPerform))
        return false;
    if (!checkSpace)
        return true;
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!CNetworkState::exists() || CNetworkState::instance()->getSyncState() != CNetworkState::SS_On)
        return false;
    return m_TaskSpace->isDownloaderRunnable();
}

void CDownloaderTask::performTask()
{
    if (!isRunnable(false, true))
        return;
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return;
    }
    CTransferManager *transfers = CTransferManager::instance();
    CArchiveManager *archive = sArchiveManager();
    if (!transfers || !archive)
        return;
    const quint32 spaceID = m_SpaceID;
    const QSharedPointer<CSpace> space = m_TaskSpace;
    CClock *clock = CClock::instance();
    CHostTransfer transfer(CHostTransfer::DownloadProgress);
    bool aborted = false;
    // Downloads that failed on the network while others were startable. They
    // stay handed out until the run ends, so that the run goes on with the
    // next download instead of being handed the same blob again (the list
    // order puts it first) and fetching it over and over while the network
    // is down; every exit of the run hands them back.
    QList<QByteArray> putBack;
    const auto handBack = [&putBack, transfers, spaceID] {
        for (const QByteArray &globalID : qAsConst(putBack))
            transfers->downloadAborted(spaceID, globalID);
        putBack.clear();
    };
    struct HandBackAtExit
    {
        const std::function<void()> action;
        ~HandBackAtExit() { action(); }
    } handBackAtExit {handBack};
    bool backOff = false;
    qint64 failedDuration = 0;
    const std::function<bool()> abortCallback = [this] { return isDownloaderRunnable(false, true, false); };

    // On a WebDAV Space the blobs to fetch are gathered and fetched several
    // at once; each is then settled as a single fetch is.
    const int parallel = space->getSpaceURL().logicalProtocol() == CTransferUrl::eDAV
        ? CParallelBlobTransfers::configuredParallelTransfers()
        : 1;
    std::vector<CDownloaderBatchItem> batch;
    // The batch's room in the working cache: a task holds one grant, which
    // grows with each blob gathered; given back once the batch is settled.
    std::unique_ptr<CWorkingCacheReservation> batchRoom;
    struct HandBackBatchAtExit
    {
        std::vector<CDownloaderBatchItem> &items;
        CTransferManager *transfers;
        quint32 spaceID;
        ~HandBackBatchAtExit()
        {
            for (const CDownloaderBatchItem &item : items)
                transfers->downloadAborted(spaceID, item.globalID);
        }
    } handBackBatchAtExit {batch, transfers, spaceID};
    // Fetches and settles the batch; false when the run must end.
    const auto fetchBatch = [&]() -> bool {
        std::vector<CDownloaderBatchItem> items;
        items.swap(batch);
        const std::unique_ptr<CWorkingCacheReservation> room = std::move(batchRoom);
        if (items.empty())
            return true;
        QList<CParallelBlobTransfers::CJob> jobs;
        QList<CProgressReference> references;
        for (const CDownloaderBatchItem &item : items) {
            CParallelBlobTransfers::CJob job;
            job.direction = CParallelBlobTransfers::CJob::Download;
            job.path = space->getTransferInPath(QString());
            // The name is the ID's bytes up to a first 0 byte.
            const int end = item.globalID.indexOf('\0');
            job.name = QString::fromLatin1(end < 0 ? item.globalID : item.globalID.left(end));
            jobs << job;
            references << item.reference;
        }
        const qint64 start = clock->currentMSecsSinceEpoch();
        const bool all = transfer.transferBlobs(
            jobs, references, space->getSpaceURL(), space->getSpaceServerFlags(), spaceID, parallel);
        failedDuration = all ? 0 : qMax<qint64>(0, clock->currentMSecsSinceEpoch() - start);
        bool goOn = true;
        for (size_t i = 0; i < items.size(); ++i) {
            const QByteArray globalID = items[i].globalID;
            const ATransfer &result = jobs.at(int(i)).result;
            space->printDebugResult(result);
            bool stored = false;
            bool decryptionFailed = false;
            if (jobs.at(int(i)).succeeded()) {
                const bool more = transfers->hasNextDownload(spaceID, true) || i + 1 < items.size();
                stored = archive->downloadComplete(abortCallback, spaceID, globalID, true,
                    more ? downloaderFavouriteDelayMs : 0, decryptionFailed);
            } else if (result.isResourceNotFound()) {
                stored = false;
            } else if (result.getStatus().error() == QNetworkReply::OperationCanceledError
                && !space->getTransferEnabled(false)) {
                stored = false;
            } else {
                // Handed back when the run ends; the run ends after this batch.
                aborted = true;
                goOn = false;
                transfers->downloadInProgress(spaceID, globalID, nullptr);
                putBack << globalID;
                continue;
            }
            if (stored || decryptionFailed) {
                CPath fetchedFile = space->getTransferInPath(QString());
                fetchedFile.append(CPath(QString::fromLatin1(globalID)));
                if (CFile::exists(fetchedFile) && !CFile::remove(fetchedFile)) {
                    KM_ERROR << "Failed to delete the fetched blob. Space:" << spaceID << "Path:" << fetchedFile;
                    transfers->downloadAborted(spaceID, globalID);
                    goOn = false;
                    continue;
                }
            }
            if (!transfers->downloadComplete(spaceID, globalID, stored, decryptionFailed)) {
                transfers->downloadAborted(spaceID, globalID);
                goOn = false;
            }
        }
        return goOn;
    };

    for (;;) {
        if (!isRunnable(false, true))
            return;
        const CDownloadResource download = transfers->getNextDownload(spaceID);
        if (download.getGlobalID().isEmpty()) {
            if (!batch.empty()) {
                if (!fetchBatch()) {
                    backOff = true;
                    break;
                }
                continue;
            }
            backOff = aborted;
            break;
        }
        const QByteArray globalID = download.getGlobalID();
        // A global ID that is no blob name must never become a file name:
        // the download ends as failed without a request.
        if (!ATransferProtocol::isValidBlobName(QString::fromLatin1(globalID))) {
            KM_WARNING << "Dropped a download with an invalid blob name. Space:" << spaceID;
            backOff = true;
            if (!transfers->downloadComplete(spaceID, globalID, false, false)) {
                transfers->downloadAborted(spaceID, globalID);
                break;
            }
            continue;
        }
        auto resourceReservation = std::make_unique<CResourceReservation>(globalID);
        if (!resourceReservation->isConfirmed()) {
            transfers->downloadAborted(spaceID, globalID);
            backOff = true;
            break;
        }
        backOff = true;
        bool decryptionFailed = false;
        bool stored = false;
        auto cacheReservation = std::make_unique<CWorkingCacheReservation>();
        if (archive->packageExists(spaceID, globalID)) {
            stored = true;
        } else {
            // The fetched blob and its plain copy.
            const qint64 bytes = qMax(2 * download.getSize(), downloaderMinReservation);
            const bool joinsBatch = parallel > 1 && batchRoom;
            CWorkingCacheReservation &room = joinsBatch ? *batchRoom : *cacheReservation;
            const bool granted = joinsBatch ? room.reserveMore(bytes)
                                            : room.reserve(this, bytes, CWorkingCacheReservation::RT_Transfer);
            if (!granted) {
                transfers->downloadAborted(spaceID, globalID);
                break;
            }
            // What these files hold is in the free space already, not to be
            // taken from it a second time while the blob comes in.
            if (const QSharedPointer<CVersionCache> cache = space->getArchiveCache())
                room.addFiles(cache->downloadFiles(globalID));
            transfers->downloadInProgress(spaceID, globalID, &transfer);
            if (parallel > 1) {
                if (!batchRoom)
                    batchRoom = std::move(cacheReservation);
                // Fetched with the batch, several at once.
                batch.push_back(CDownloaderBatchItem {globalID,
                    CProgressReference(CTransferTypes::Download, spaceID, download.getID(), globalID),
                    std::move(resourceReservation)});
                if (int(batch.size()) >= parallel * downloaderBatchPerLane && !fetchBatch())
                    break;
                if (hasExpired())
                    break;
                continue;
            }
            const qint64 start = clock->currentMSecsSinceEpoch();
            const CProgressReference reference(CTransferTypes::Download, spaceID, download.getID(), globalID);
            // The name is the ID's bytes up to a first 0 byte.
            const int end = globalID.indexOf('\0');
            const QString name = QString::fromLatin1(end < 0 ? globalID : globalID.left(end));
            const bool fetched = transfer.getBlob(reference, name, space->getSpaceURL(),
                space->getTransferInPath(QString()), space->getSpaceServerFlags(), spaceID);
            // A clock set back during the fetch gives no negative duration.
            failedDuration = fetched ? 0 : qMax<qint64>(0, clock->currentMSecsSinceEpoch() - start);
            space->printDebugResult(transfer.getResult());
            const bool more = transfers->hasNextDownload(spaceID, true);
            if (fetched) {
                stored = archive->downloadComplete(abortCallback, spaceID, globalID, true,
                    more ? downloaderFavouriteDelayMs : 0, decryptionFailed);
            } else if (transfer.getResult().isResourceNotFound()) {
                stored = false;
            } else if (transfer.getResult().getStatus().error() == QNetworkReply::OperationCanceledError
                && !space->getTransferEnabled(false)) {
                stored = false;
            } else {
                if (more) {
                    aborted = true;
                    transfers->downloadInProgress(spaceID, globalID, nullptr);
                    putBack << globalID;
                    continue;
                }
                transfers->downloadAborted(spaceID, globalID);
                break;
            }
        }
        if (stored || decryptionFailed) {
            CPath fetchedFile = space->getTransferInPath(QString());
            fetchedFile.append(CPath(QString::fromLatin1(globalID)));
            if (CFile::exists(fetchedFile) && !CFile::remove(fetchedFile)) {
                KM_ERROR << "Failed to delete the fetched blob. Space:" << spaceID << "Path:" << fetchedFile;
                // Handed back rather than left handed out until a restart.
                transfers->downloadAborted(spaceID, globalID);
                break;
            }
        }
        if (!transfers->downloadComplete(spaceID, globalID, stored, decryptionFailed)) {
            // Not left handed out until a restart.
            transfers->downloadAborted(spaceID, globalID);
            break;
        }
        if (hasExpired()) {
            backOff = aborted;
            break;
        }
        backOff = false;
    }
    // What the batch still holds is fetched before the run ends.
    if (!batch.empty() && isRunnable(false, true) && !fetchBatch())
        backOff = true;

    handBack();
    if (!isRunnable(false, true))
        return;
    if (!transfers->hasNextDownload(spaceID, false)) {
        schedule(downloaderIdleDelayMs);
        return;
    }
    if (hasUnconfirmedCacheReservation())
        return;
    if (backOff)
        schedule(qMax<quint64>(quint64(2 * failedDuration), downloaderBackOffMs));
    else
        schedule(transfers->hasNextDownload(spaceID, true) ? 0 : downloaderFavouriteDelayMs);
}
