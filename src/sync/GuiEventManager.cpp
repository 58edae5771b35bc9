#include "sync/GuiEventManager.h"

CGuiEventManager::CGuiEventManager(CSpace *space, QObject *parent)
    : QObject(parent)
    , m_Space(space)
{
}

CGuiEventManager::~CGuiEventManager() = default;

void CGuiEventManager::removeAll()
{
}

void CGuiEventManager::downloadComplete(const QByteArray &resourceID, bool success)
{
    Q_UNUSED(success)
    ++m_DownloadCompleteCount;
    m_LastResourceID = resourceID;
}
