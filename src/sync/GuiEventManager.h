#pragma once

#include <QByteArray>
#include <QObject>

class CSpace;

// The queue of a Space's events raised through the local API's file
// operations, applied by the synchronizer. One per Space, owned by the
// Space's private data and guarded by the Space's GUI event lock.
// PENDING(sync): the queued API events themselves; nothing is ever queued, so nothing is removed, and a download's completion is only recorded
class CGuiEventManager : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CGuiEventManager)

public:
    CGuiEventManager(CSpace *space, QObject *parent);
    ~CGuiEventManager() override;

    // Drops every queued event of the Space.
    void removeAll();
    // A download the queue waited for has ended.
    void downloadComplete(const QByteArray &resourceID, bool success);

    int getDownloadCompleteCount() const { return m_DownloadCompleteCount; }
    QByteArray getLastCompletedResourceID() const { return m_LastResourceID; }

private:
    CSpace *m_Space;
    int m_DownloadCompleteCount = 0;
    QByteArray m_LastResourceID;
};
