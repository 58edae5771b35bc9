#include "transfer/DownloaderTask.h"

#include <QCoreApplication>
#include <QList>

#include <functional>

#include "core/NetworkState.h"
#include "core/Space.h"
#include "db/DownloadResource.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "sync/ArchiveManager.h"
#include "sync/WorkingCacheManager.h"
#include "transfer/HTTPImpl.h"
#include "transfer/HostTransfer.h"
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

    for (;;) {
        if (!isRunnable(false, true))
            return;
        const CDownloadResource download = transfers->getNextDownload(spaceID);
        if (download.getGlobalID().isEmpty()) {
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
        CResourceReservation resourceReservation(globalID);
        if (!resourceReservation.isConfirmed()) {
            transfers->downloadAborted(spaceID, globalID);
            backOff = true;
            break;
        }
        backOff = true;
        bool decryptionFailed = false;
        bool stored = false;
        CWorkingCacheReservation cacheReservation;
        if (archive->packageExists(spaceID, globalID)) {
            stored = true;
        } else {
            const qint64 bytes = qMax(2 * download.getSize(), downloaderMinReservation);
            if (!cacheReservation.reserve(this, bytes, CWorkingCacheReservation::RT_Transfer)) {
                transfers->downloadAborted(spaceID, globalID);
                break;
            }
            transfers->downloadInProgress(spaceID, globalID, &transfer);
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
