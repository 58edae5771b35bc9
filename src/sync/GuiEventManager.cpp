#include "sync/GuiEventManager.h"

void CGuiEventManager::downloadComplete(const QByteArray &resourceID, bool success)
{
    Q_UNUSED(success)
    ++m_DownloadCompleteCount;
    m_LastResourceID = resourceID;
}
