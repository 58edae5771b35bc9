#include "transfer/TransferManager.h"

#include <QGlobalStatic>

#include "kernel/Logging.h"

Q_GLOBAL_STATIC(CTransferManagerSingleton, kmTransferManager)

CTransferManager *CTransferManager::instance()
{
    return kmTransferManager();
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

void CTransferManager::initialize()
{
    KM_TRACE << "Initialised the transfer manager.";
}

void CTransferManager::stopCurrentTransfers()
{
    KM_TRACE << "Stopped the current transfers.";
}
