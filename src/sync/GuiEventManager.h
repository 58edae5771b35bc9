#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>

#include "events/Event.h"

class CSpace;

// The queue of a Space's events raised through the local API's file
// operations, applied by the synchronizer. One per Space, owned by the
// Space's private data and guarded by the Space's GUI event lock.
// PENDING(sync): GUI event processing; only an in-memory queue that tests fill (hasNext, removeAll), and a download's completion is only recorded
class CGuiEventManager : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CGuiEventManager)

public:
    // What hasNext() looks at.
    enum ProcessingState {
        PS_QueuedOrWaiting = 0,    // queued or waiting for a download
        PS_Queued = 1,             // ready to be applied
        PS_WaitingForDownload = 2, // waiting for a download
    };

    CGuiEventManager(CSpace *space, QObject *parent);
    ~CGuiEventManager() override;

    // Whether events of the given state wait; other states are refused.
    bool hasNext(ProcessingState state) const;
    // Puts an event into the in-memory queue (ready, or waiting for a download).
    void queueForTesting(const CEvent &event, bool waitingForDownload);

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
    QList<CEvent> getWaitingForDownload() const;

private:
    // The Space's ID only: a holder of the manager may outlive the Space.
    const quint32 m_SpaceID;
    // Guarded by m_Mutex:
    mutable QMutex m_Mutex;
    QList<CEvent> m_Queued;
    QList<CEvent> m_Waiting;
    int m_DownloadCompleteCount = 0;
    QByteArray m_LastResourceID;
};
