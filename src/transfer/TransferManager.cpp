#include "transfer/TransferManager.h"

#include <QAtomicPointer>
#include <QGlobalStatic>
#include <QVector>

#include "core/SpaceManager.h"
#include "db/DBConnection.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "db/UploadResource.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/StringHelper.h"

Q_GLOBAL_STATIC(CTransferManagerSingleton, kmTransferManager)

namespace {

QAtomicPointer<CTransferManager> transferManagerForTesting;

} // namespace

CTransferManager *CTransferManager::instance()
{
    if (CTransferManager *replacement = transferManagerForTesting.loadAcquire())
        return replacement;
    return kmTransferManager();
}

CTransferManager *CTransferManager::setInstanceForTesting(CTransferManager *manager)
{
    return transferManagerForTesting.fetchAndStoreOrdered(manager);
}

bool CTransferManager::exists()
{
    return kmTransferManager.exists() && !kmTransferManager.isDestroyed();
}

bool CTransferManager::isDestroyed()
{
    return kmTransferManager.isDestroyed();
}

bool CTransferManager::isInitialized()
{
    return exists();
}

void CTransferManager::cancelDownloads(quint32 spaceID, const QList<QByteArray> &resourceIDs)
{
    KM_TRACE << "Cancelled the downloads. Space:" << spaceID << "Resources:" << resourceIDs.size();
}

void CTransferManager::cancelBlobUploads(quint32 spaceID, const QList<QByteArray> &resourceIDs)
{
    KM_TRACE << "Cancelled the blob uploads. Space:" << spaceID << "Resources:" << resourceIDs.size();
}

void CTransferManager::stopCurrentDownloads(quint32 spaceID)
{
    KM_TRACE << "Stopped the current downloads. Space:" << spaceID;
}

bool CTransferManager::setUploadDelayed(const QList<quint32> &spaceIDs, bool delayed)
{
    KM_TRACE << "Set the uploads delayed. Spaces:" << spaceIDs.size() << "Delayed:" << delayed;
    return true;
}

void CTransferManager::initialize()
{
    KM_TRACE << "Initialised the transfer manager.";
}

void CTransferManager::stopCurrentTransfers()
{
    KM_TRACE << "Stopped the current transfers.";
}

bool CTransferManager::hasDelayedBlobsInTransferOut(
    const QList<unsigned int> &spaceIDs, const QSet<CTransferTypes::Type> &types)
{
    if (spaceIDs.isEmpty() || types.isEmpty())
        return false;
    CDBQuery query = CDBQuery::mkQuery(
        QStringLiteral("SELECT 1 FROM tbl_transferout WHERE SpaceID IN (%1) AND Type IN (%2) AND (Flags & %3) != 0 "
                       "LIMIT 1")
            .arg(CStringHelper::intContainerToString(spaceIDs, QStringLiteral(", ")),
                CStringHelper::intContainerToString(types, QStringLiteral(", ")),
                QString::number(int(CDBTransferOutFlag::Delayed))));
    return query.execute() && query.next();
}

bool CTransferManager::downloadBlob(quint32 spaceID, const QByteArray &resourceID, qint64 size,
    CTransferTypes::Type type, CDBTransferLoadFlag::Flags flags, bool scheduleNow, bool *out)
{
    if (out)
        *out = false;
    {
        QMutexLocker locker(&m_DownloadMutex);
        if (m_DownloadBlobFails || spaceID == 0 || resourceID.isEmpty())
            return false;
        DownloadRequest request;
        request.spaceID = spaceID;
        request.resourceID = resourceID;
        request.size = size;
        request.type = type;
        request.flags = flags;
        request.scheduleNow = scheduleNow;
        m_DownloadRequests.append(request);
    }
    if (out)
        *out = true;
    if (scheduleNow) {
        if (CSpaceManager *spaces = CKernel::sSpaceManager())
            spaces->scheduleDownloaderAsap(spaceID);
    }
    return true;
}

bool CTransferManager::downloadBlobs(quint32 spaceID, const QList<QPair<QByteArray, qint64>> &resources,
    CTransferTypes::Type type, CDBTransferLoadFlag::Flags flags, bool scheduleNow)
{
    QSet<QByteArray> seen;
    for (const auto &resource : resources) {
        if (seen.contains(resource.first))
            continue;
        seen.insert(resource.first);
        if (!downloadBlob(spaceID, resource.first, resource.second, type, flags, false, nullptr))
            return false;
    }
    if (scheduleNow && !seen.isEmpty()) {
        if (CSpaceManager *spaces = CKernel::sSpaceManager())
            spaces->scheduleDownloaderAsap(spaceID);
    }
    return true;
}

QList<CTransferManager::DownloadRequest> CTransferManager::getDownloadRequests() const
{
    QMutexLocker locker(&m_DownloadMutex);
    return m_DownloadRequests;
}

void CTransferManager::clearDownloadRequestsForTesting()
{
    QMutexLocker locker(&m_DownloadMutex);
    m_DownloadRequests.clear();
}

void CTransferManager::setDownloadBlobFailsForTesting(bool fails)
{
    QMutexLocker locker(&m_DownloadMutex);
    m_DownloadBlobFails = fails;
}

bool CTransferManager::uploadMessageAndBlobs(quint32 spaceID, QList<CUploadResource> &resources)
{
    if (resources.isEmpty()) {
        kmPrintAssert("!list.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    bool fails = false;
    {
        QMutexLocker locker(&m_UploadMutex);
        fails = m_UploadFails;
    }
    if (fails) {
        KM_CRITICAL << "Failed to register uploads. Space:" << spaceID << "Rows:" << resources.size();
        QMutexLocker locker(&m_UploadMutex);
        m_UploadCalls.append(UploadCall {spaceID, resources, false});
        return false;
    }
    CDBConnection::lockDatabase();
    bool stored = false;
    // The rows this call inserts: a rollback takes them back, and with them
    // the IDs the resources were given.
    QVector<int> inserted;
    {
        CDBTransactionGuard transaction;
        if (transaction.begin()) {
            stored = true;
            for (int i = 0; i < resources.size(); ++i) {
                CUploadResource &resource = resources[i];
                const bool isNew = resource.getID() == 0;
                if (!resource.commitDB(CUploadResource::CommitAuto)) {
                    stored = false;
                    break;
                }
                if (isNew)
                    inserted << i;
            }
            stored = stored && transaction.commit();
        }
    }
    CDBConnection::unlockDatabase();
    if (!stored) {
        for (int i : qAsConst(inserted))
            resources[i].setID(0);
        KM_CRITICAL << "Failed to register uploads. Space:" << spaceID << "Rows:" << resources.size();
    }
    QMutexLocker locker(&m_UploadMutex);
    m_UploadCalls.append(UploadCall {spaceID, resources, stored});
    return stored;
}

QList<CTransferManager::UploadCall> CTransferManager::getUploadCalls() const
{
    QMutexLocker locker(&m_UploadMutex);
    return m_UploadCalls;
}

void CTransferManager::clearUploadCallsForTesting()
{
    QMutexLocker locker(&m_UploadMutex);
    m_UploadCalls.clear();
}

void CTransferManager::setUploadFailsForTesting(bool fails)
{
    QMutexLocker locker(&m_UploadMutex);
    m_UploadFails = fails;
}

void CTransferManager::transferEnabled(quint32 spaceID, bool enabled)
{
    Q_UNUSED(spaceID)
    Q_UNUSED(enabled)
}

void CTransferManager::stopCurrentTransfers(quint32 spaceID)
{
    Q_UNUSED(spaceID)
}

void CTransferManager::removeTransfersBySpaceID(quint32 spaceID, bool flag)
{
    Q_UNUSED(spaceID)
    Q_UNUSED(flag)
}
