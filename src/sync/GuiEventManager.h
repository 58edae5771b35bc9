#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include "events/Event.h"
#include "kernel/Kernel.h"

class CSpace;

// One event of a user action on its way between event generation and the
// GUI event queue of its Space (the Space's local ID and the event).
struct CGuiEvent
{
    CGuiEvent() = default;
    CGuiEvent(quint32 id, const CEvent &ev)
        : spaceID(id)
        , event(ev)
    {
    }

    quint32 spaceID = 0;
    CEvent event;
};

// The queue of a Space's events raised by user actions through the local
// API, which the Space's synchronizer applies before any event of the server
// log. Event generation hands in the events of one action as one event group
// (named by its global ID, which also owns the path locks the action took);
// the queue hands them out one group after the other in turn, parks an event
// whose content must be downloaded first until the download ends, records
// the result of every event and group, and when the last unfinished event of
// a group is completed releases the group's path locks and announces the
// group's result:
//
//   add --> queued --getNext--> in process --complete--> finished
//                                   |                        ^
//                          waitForDownload          downloadComplete(false),
//                                   v                   removeAll, detachSpace
//                                parked --downloadComplete(true)--> queued
//
// Any thread may call: the API adds and cancels, the synchronizer's task
// thread takes and completes, the transfer manager ends downloads. One mutex
// guards all state; the signals are raised while it is held (except the
// start of an event, whose text reads the database) and reach the signal hub
// through queued connections, so no receiver runs inside it. The mutex is a
// short mutex of the lock order (src/core/SpaceManager.h): no query runs
// under it unless the database lock was taken first (a Space's reset).
// Owned by the Space (shared with whoever asks); the Space detaches itself
// when it goes, after which the calls that need it do nothing.
class CGuiEventManager : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CGuiEventManager)

public:
    // What hasNext() looks at.
    enum ProcessingState {
        PS_QueuedOrWaiting = 0, // queued or waiting for a download
        PS_Queued = 1, // ready to be applied
        PS_WaitingForDownload = 2, // waiting for a download
    };

    CGuiEventManager(CSpace *space, QObject *parent);
    ~CGuiEventManager() override;

    // Queues the events of one action; the answer maps each accepted event
    // ID to its entry (an event already queued or parked is accepted without
    // change). Schedules the synchronizer.
    QMap<unsigned int, CGuiEvent> add(QList<CGuiEvent> &guiEvents);
    // Whether events of the given state wait; other states are refused.
    bool hasNext(ProcessingState state) const;
    // The next event to apply, one group after the other in turn; an event
    // of type ET_EndOfStream when none is queued.
    CEvent getNext();
    // Records the result of an applied (or refused) event.
    void complete(CEvent &ev, bool result);
    // Completes queued events of this Space with one result (a cancel).
    void complete(const QList<CGuiEvent> &guiEvents, bool result);
    // Requests the blob's download for the user (the downloader scheduled
    // at once) and parks the event until it ends; false, with nothing
    // parked, when the Space is gone or the request fails.
    bool waitForDownload(CEvent &ev, const QByteArray &resourceID, qint64 size);
    // Ends the wait of every event parked for the resource: queued again on
    // success, completed as failed otherwise.
    void downloadComplete(const QByteArray &resourceID, bool ok);
    // Drops every queued and parked event as failed; an event being applied
    // stays open until it is completed.
    void removeAll();
    // 0 never seen, 1 still open, 2 finished with success, 3 finished with
    // a failure.
    int getProcessResult(const QByteArray &eventGroupGlobalID) const;
    // Why an event of an open group failed or was skipped, for the request
    // that waits for the group; the first text of a group is kept.
    void noteFailure(const QByteArray &eventGroupGlobalID, const QString &text);
    // The group's text, forgotten with this call; empty when none was noted.
    QString takeFailure(const QByteArray &eventGroupGlobalID);
    // The progress text of an event; empty for other types and where the
    // file is not in the database.
    QString getDisplayInfo(const CEvent &ev) const;

    // The owning Space is going; called from its destructor. Drops what is
    // queued and parked as removeAll() does.
    void detachSpace();

signals:
    void doGuiEventProcessingStarted(
        QByteArray eventGroupGlobalID, quint32 guiEventID, QString displayInfo);
    void doGuiEventProcessingFinished(QByteArray eventGroupGlobalID, quint32 eventID, bool result);
    void doGuiEventProcessingWaitForDownload(QByteArray eventGroupGlobalID, quint32 eventID);
    void doGuiEventGroupProcessingFinished(QByteArray eventGroupGlobalID, bool result);

private:
    // Each runs with m_Mutex held by its caller.
    bool addEvent(CEvent &ev);
    void completeEvent(CEvent &ev, bool result);
    // Completes every queued and parked event as failed.
    void dropQueuedAndParked();
    void addToEventGroup(const QByteArray &eventGroupGlobalID, unsigned int eventID);
    void removeFromEventGroup(const QByteArray &eventGroupGlobalID, unsigned int eventID);

    // Set in the constructor, read without locking:
    const quint32 m_SpaceID;
    // Guards every member below; not recursive.
    mutable QMutex m_Mutex;
    // Rotating position over the queued groups for getNext().
    int m_NextGroupIndex = 0;
    // Ready to be applied, by group and event ID; a group's entry exists
    // only while it holds events.
    QMap<QByteArray, QMap<unsigned int, CEvent>> m_QueuedEvents;
    // Parked until a download ends, by event ID, with the awaited resource.
    QMap<unsigned int, CEvent> m_WaitingEvents;
    QMap<unsigned int, QByteArray> m_AwaitedDownloads;
    // Null once the Space went.
    CSpace *m_Space;
    // The open groups with their unfinished (queued, in process or parked)
    // events.
    QMap<QByteArray, QSet<unsigned int>> m_EventGroups;
    // The result of every group that completed an event; never removed.
    QMap<QByteArray, bool> m_GroupResults;
    // Texts of noteFailure() until taken; a request whose client left never
    // takes its own, so the oldest go beyond a bound.
    QMap<QByteArray, QString> m_GroupFailures;
    QList<QByteArray> m_GroupFailureOrder;
};
