#include "sync/GuiEventManager.h"

#include "core/Space.h"
#include "db/DBFlags.h"
#include "transfer/TransferManager.h"
#include <QMutexLocker>

#include "kernel/Global.h"

CGuiEventManager::CGuiEventManager(CSpace *space, QObject *parent)
    : QObject(parent)
    , m_SpaceID(space ? space->getSpaceID() : 0)
{
}

CGuiEventManager::~CGuiEventManager() = default;

void CGuiEventManager::removeAll()
{
    QMutexLocker locker(&m_Mutex);
    m_Queued.clear();
    m_Waiting.clear();
}

bool CGuiEventManager::hasNext(ProcessingState state) const
{
    QMutexLocker locker(&m_Mutex);
    switch (state) {
    case PS_QueuedOrWaiting:
        return !m_Queued.isEmpty() || !m_Waiting.isEmpty();
    case PS_Queued:
        return !m_Queued.isEmpty();
    case PS_WaitingForDownload:
        return !m_Waiting.isEmpty();
    default:
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return false;
    }
}

void CGuiEventManager::queueForTesting(const CEvent &event, bool waitingForDownload)
{
    QMutexLocker locker(&m_Mutex);
    (waitingForDownload ? m_Waiting : m_Queued).append(event);
}

void CGuiEventManager::downloadComplete(const QByteArray &resourceID, bool success)
{
    Q_UNUSED(success)
    ++m_DownloadCompleteCount;
    m_LastResourceID = resourceID;
}

QList<CEvent> CGuiEventManager::getWaitingForDownload() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Waiting;
}

bool CGuiEventManager::waitForDownload(CEvent &event, const QByteArray &resourceID, qint64 size)
{
    CTransferManager *transfers = CTransferManager::instance();
    if (m_SpaceID == 0 || !transfers)
        return false;
    if (!transfers->downloadBlob(m_SpaceID, resourceID, size, CTransferTypes::DB_TRANSFEROUT_BLOB,
            CDBTransferLoadFlag::UserRequested, true, nullptr))
        return false;
    QMutexLocker locker(&m_Mutex);
    m_Waiting.append(event);
    return true;
}
