#pragma once

#include <QByteArray>

// The queue of events a Space raised for the API's file operations, owned by
// the Space.
// PENDING(sync): the GUI event queue; only the completion report of a download exists, which records its calls
class CGuiEventManager
{
public:
    CGuiEventManager() = default;
    virtual ~CGuiEventManager() = default;

    // A download the queue waited for has ended.
    void downloadComplete(const QByteArray &resourceID, bool success);

    int getDownloadCompleteCount() const { return m_DownloadCompleteCount; }
    QByteArray getLastCompletedResourceID() const { return m_LastResourceID; }

private:
    int m_DownloadCompleteCount = 0;
    QByteArray m_LastResourceID;
};
