#include "transfer/TransferManager.h"

#include <QAtomicPointer>
#include <QGlobalStatic>

#include "db/DBConnection.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "db/UploadResource.h"
#include "kernel/Global.h"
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

bool CTransferManager::uploadMessageAndBlobs(quint32 spaceID, QList<CUploadResource> &resources)
{
    if (resources.isEmpty()) {
        kmPrintAssert("!list.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBConnection::lockDatabase();
    bool stored = false;
    {
        CDBTransactionGuard transaction;
        if (transaction.begin()) {
            stored = true;
            for (CUploadResource &resource : resources) {
                if (!resource.commitDB(CUploadResource::CommitAuto)) {
                    stored = false;
                    break;
                }
            }
            stored = stored && transaction.commit();
        }
    }
    CDBConnection::unlockDatabase();
    if (!stored)
        KM_CRITICAL << "Failed to register uploads. Space:" << spaceID << "Rows:" << resources.size();
    return stored;
}
