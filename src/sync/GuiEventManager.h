#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

#include "events/Event.h"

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
    // PENDING(sync): the queued events waiting for the download; until then the calls are only recorded
    void downloadComplete(const QByteArray &resourceID, bool success);
    int getDownloadCompleteCount() const { return m_DownloadCompleteCount; }
    QByteArray getLastCompletedResourceID() const { return m_LastResourceID; }

    // Requests the blob's download for the user (the downloader scheduled
    // at once) and parks the event until the blob has arrived; false when
    // the Space is gone or the request fails.
    // PENDING(sync): replaying the parked events once their download completed; they are only kept
    bool waitForDownload(CEvent &event, const QByteArray &resourceID, qint64 size);
    // The parked events, oldest first.
    QList<CEvent> getWaitingForDownload() const { return m_WaitingForDownload; }

private:
    CSpace *m_Space;
    QList<CEvent> m_WaitingForDownload;
    int m_DownloadCompleteCount = 0;
    QByteArray m_LastResourceID;
};
