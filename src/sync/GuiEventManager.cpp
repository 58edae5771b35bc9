#include "sync/GuiEventManager.h"

#include "core/Space.h"
#include "db/DBFlags.h"
#include "transfer/TransferManager.h"

CGuiEventManager::CGuiEventManager(CSpace *space, QObject *parent)
    : QObject(parent)
    , m_Space(space)
{
}

CGuiEventManager::~CGuiEventManager() = default;

void CGuiEventManager::removeAll() { }

void CGuiEventManager::downloadComplete(const QByteArray &resourceID, bool success)
{
    Q_UNUSED(success)
    ++m_DownloadCompleteCount;
    m_LastResourceID = resourceID;
}

bool CGuiEventManager::waitForDownload(CEvent &event, const QByteArray &resourceID, qint64 size)
{
    CTransferManager *transfers = CTransferManager::instance();
    if (!m_Space || !transfers)
        return false;
    if (!transfers->downloadBlob(m_Space->getSpaceID(), resourceID, size, CTransferTypes::DB_TRANSFEROUT_BLOB,
            CDBTransferLoadFlag::UserRequested, true, nullptr))
        return false;
    m_WaitingForDownload.append(event);
    return true;
}
