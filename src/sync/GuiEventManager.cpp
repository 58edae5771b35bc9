/*
 * Queues the user-made change events of one Space, hands them out one at a time and reports how
 * each event and each group of events ended. An event enters through add(), is taken by getNext(),
 * may be parked by waitForDownload() until downloadComplete() queues it again, and ends in
 * complete(). Meanwhile its ID stays in its group's set in m_EventGroups; once that set is empty,
 * the group's path locks are released and its result is announced. m_Mutex guards all of these
 * containers. The helpers in the last section expect it to be held, while getNext() and
 * waitForDownload() release it before they read the database or ask for a download.
 */
#include "sync/GuiEventManager.h"

#include <QFile>
#include <QMutexLocker>

#include "core/Space.h"
#include "core/SwitchBoard.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBObject.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/SpacePathLockManager.h"
#include "transfer/TransferManager.h"

namespace {

// "<path><name>" of the file row, or empty when there is none.
QString guiEventFilePathAndName(const CDBFile &file)
{
    // An ID of 0 marks a row that was not found, so a file that is already gone gives an empty
    // name instead of a bare path.
    if (file.getID() == 0)
        return QString();
    return file.getPath() + file.getName();
}

// Fills the text with the file's path and name; empty without a file.
QString guiEventFileText(const QString &text, const CDBFile &file)
{
    const QString pathAndName = guiEventFilePathAndName(file);
    // Without this test a missing file would show as a label with nothing after the colon.
    return pathAndName.isEmpty() ? QString() : text.arg(pathAndName);
}

// An inbox upload's import owns its temporary file: an applied import
// removes it, and one that ends in any other way (failed, skipped, dropped
// from the queue) removes it here, whether or not the visitor still waits
// for the answer. Nobody could take the file up again: its name is the
// upload's own.
void guiEventDropInboxUpload(CEvent &ev)
{
    CImportFileVersionEvent &view = ev.m_ImportFileVersionEvent;
    // All three conditions are needed: the event is an import, it came from an inbox, and it was
    // told to delete its source. An import of a user's own file fails the inbox test, so its
    // source is never touched here.
    if (!view.isValid(&ev) || view.getInboxGlobalID().isEmpty() || !view.getImportFileDeleteSource())
        return;
    const QString source = view.getImportPathAndName();
    // After an applied import the file is already gone, so the existence test keeps the normal
    // case from logging a warning.
    if (!source.isEmpty() && QFile::exists(source) && !QFile::remove(source))
        KM_WARNING << "Failed to remove the file of an inbox upload not imported:" << source;
}

} // namespace

// A null Space gives ID 0 and a manager that refuses add(), just as after detachSpace(). The ID is
// stored separately, so it stays usable once the Space pointer has been cleared.
CGuiEventManager::CGuiEventManager(CSpace *space, QObject *parent)
    : QObject(parent)
    , m_SpaceID(space ? space->getSpaceID() : 0)
    , m_Space(space)
{
    CSwitchBoard *hub = CSwitchBoard::instance();
    if (!hub)
        return;
    // The signals are emitted mostly with m_Mutex held. A queued connection posts them to the
    // hub's event loop, so no hub slot runs inside the emitting call, where calling back into this
    // class would meet the locked mutex.
    bool connect_result = connect(this, &CGuiEventManager::doGuiEventProcessingStarted, hub,
        &CSwitchBoard::doGuiEventProcessingStarted, Qt::QueuedConnection);
    KM_ASSERT(connect_result);
    connect_result = connect(this, &CGuiEventManager::doGuiEventProcessingFinished, hub,
        &CSwitchBoard::doGuiEventProcessingFinished, Qt::QueuedConnection);
    KM_ASSERT(connect_result);
    connect_result = connect(this, &CGuiEventManager::doGuiEventProcessingWaitForDownload, hub,
        &CSwitchBoard::doGuiEventProcessingWaitForDownload, Qt::QueuedConnection);
    KM_ASSERT(connect_result);
    connect_result = connect(this, &CGuiEventManager::doGuiEventGroupProcessingFinished, hub,
        &CSwitchBoard::doGuiEventGroupProcessingFinished, Qt::QueuedConnection);
    KM_ASSERT(connect_result);
}

CGuiEventManager::~CGuiEventManager() = default;

void CGuiEventManager::detachSpace()
{
    // Clearing the pointer and dropping the events happen under one lock, so no add() can slip an
    // event in between. An event already taken by getNext() is not dropped; its taker still
    // completes it.
    QMutexLocker locker(&m_Mutex);
    m_Space = nullptr;
    // What is still queued or parked is never applied now: its groups end
    // as failed, so that their path locks go and whoever waits for them
    // (the request, an inbox upload's claim on the disk room) hears of it.
    dropQueuedAndParked();
}

// ---- Public operations -------------------------------------------------------

QMap<unsigned int, CGuiEvent> CGuiEventManager::add(QList<CGuiEvent> &guiEvents)
{
    QMap<unsigned int, CGuiEvent> accepted;
    // Held for the whole list, so no event can be taken and completed while its siblings are still
    // being added. Otherwise a group could run empty and be announced as finished after its first
    // event.
    QMutexLocker locker(&m_Mutex);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return accepted;
    }
    if (guiEvents.isEmpty()) {
        kmPrintAssert("!guiEvents.isEmpty()", __FILE__, __LINE__, nullptr);
        return accepted;
    }
    // Iterates by reference because addEvent() sets the origin in the caller's event too, and the
    // accepted copy made afterwards carries it.
    for (CGuiEvent &guiEvent : guiEvents) {
        if (guiEvent.spaceID != m_SpaceID) {
            kmPrintAssert("false", __FILE__, __LINE__, "event of another Space");
            continue;
        }
        // A refused event is not listed: the caller must not count on a
        // group that the queue will never finish.
        if (addEvent(guiEvent.event))
            accepted.insert(guiEvent.event.m_Header.getEventID(), guiEvent);
    }
    m_Space->scheduleSynchronizerAsap();
    return accepted;
}

// Events already taken by getNext() and not yet completed count in no state here;
// getProcessResult() still shows their group as open.
bool CGuiEventManager::hasNext(ProcessingState state) const
{
    QMutexLocker locker(&m_Mutex);
    switch (state) {
    case PS_QueuedOrWaiting:
        return !m_QueuedEvents.isEmpty() || !m_WaitingEvents.isEmpty();
    case PS_Queued:
        return !m_QueuedEvents.isEmpty();
    case PS_WaitingForDownload:
        return !m_WaitingEvents.isEmpty();
    }
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
    return false;
}

CEvent CGuiEventManager::getNext()
{
    QMutexLocker locker(&m_Mutex);
    // An event of type ET_EndOfStream tells the caller that nothing is queued. Parked events do
    // not count, so hasNext(PS_QueuedOrWaiting) can be true while this is returned.
    CEvent next(CEventType::ET_EndOfStream);
    if (m_QueuedEvents.isEmpty())
        return next;
    // One event of each group in turn, so a large action does not hold the
    // others back.
    m_NextGroupIndex = m_NextGroupIndex % m_QueuedEvents.size();
    auto group = std::next(m_QueuedEvents.begin(), m_NextGroupIndex);
    ++m_NextGroupIndex;
    const QByteArray groupID = group.key();
    auto first = group.value().begin();
    const unsigned int eventID = first.key();
    // Copied before the erase, which destroys the stored event.
    next = first.value();
    group.value().erase(first);
    if (group.value().isEmpty())
        m_QueuedEvents.erase(group);
    // The event stays in its group's set until it is completed, which only
    // its taker does: nothing else announces it meanwhile. The display text
    // reads the database, whose lock comes before this mutex, so it is made
    // and announced after the mutex is released.
    locker.unlock();
    emit doGuiEventProcessingStarted(groupID, eventID, getDisplayInfo(next));
    return next;
}

// Needs no attached Space, unlike the list overload, so an event taken before detachSpace() can
// still be completed and its group closed.
void CGuiEventManager::complete(CEvent &ev, bool result)
{
    QMutexLocker locker(&m_Mutex);
    completeEvent(ev, result);
}

void CGuiEventManager::complete(const QList<CGuiEvent> &guiEvents, bool result)
{
    QMutexLocker locker(&m_Mutex);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return;
    }
    for (const CGuiEvent &guiEvent : guiEvents) {
        if (guiEvent.spaceID != m_SpaceID) {
            kmPrintAssert("false", __FILE__, __LINE__, "event of another Space");
            continue;
        }
        // completeEvent() takes a non-const reference, so it works on a copy and the caller's list
        // stays as it is.
        CEvent ev = guiEvent.event;
        completeEvent(ev, result);
    }
}

// Called with an event that getNext() has taken. True means it is parked and downloadComplete()
// will decide what follows; false means it is not parked by this call, and it stays open in its
// group until the caller completes it.
bool CGuiEventManager::waitForDownload(CEvent &ev, const QByteArray &resourceID, qint64 size)
{
    const unsigned int eventID = ev.m_Header.getEventID();
    bool inserted = false;
    {
        QMutexLocker locker(&m_Mutex);
        if (!m_Space) {
            kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
            return false;
        }
        // Parked before the download is asked for, so that a download that
        // ends at once still finds the event.
        if (!m_WaitingEvents.contains(eventID)) {
            m_WaitingEvents.insert(eventID, ev);
            m_AwaitedDownloads.insert(eventID, resourceID);
            inserted = true;
        }
    }
    // Not under the mutex: asking for a download takes the Space lock, and
    // resetting a Space takes this mutex under its Space lock.
    CTransferManager *transfers = CTransferManager::instance();
    if (!transfers
        || !transfers->downloadBlob(m_SpaceID, resourceID, size,
            CTransferTypes::DB_TRANSFEROUT_BLOB, CDBTransferLoadFlag::UserRequested, true, nullptr)) {
        // Undoes only what this call inserted. The mutex was free in between, so the entry may be
        // gone already; removing a missing key does nothing.
        if (inserted) {
            QMutexLocker locker(&m_Mutex);
            m_WaitingEvents.remove(eventID);
            m_AwaitedDownloads.remove(eventID);
        }
        return false;
    }
    emit doGuiEventProcessingWaitForDownload(ev.m_Header.getEventGroupGlobalID(), eventID);
    return true;
}

void CGuiEventManager::downloadComplete(const QByteArray &resourceID, bool ok)
{
    QMutexLocker locker(&m_Mutex);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return;
    }
    // The IDs are collected first because the loop below removes entries from the map being
    // searched. Several events can wait for one resource: if 5 and 9 both await it, both are
    // handled by this one call.
    QList<unsigned int> eventIDs;
    for (auto it = m_AwaitedDownloads.cbegin(); it != m_AwaitedDownloads.cend(); ++it) {
        if (it.value() == resourceID)
            eventIDs.append(it.key());
    }
    for (unsigned int eventID : qAsConst(eventIDs)) {
        m_AwaitedDownloads.remove(eventID);
        auto waiting = m_WaitingEvents.find(eventID);
        if (waiting == m_WaitingEvents.end())
            continue;
        // The copy must come before the erase, since the iterator's value ends with it.
        CEvent ev = waiting.value();
        m_WaitingEvents.erase(waiting);
        if (ok) {
            // Goes straight into the queue without addToEventGroup(): the event never left its
            // group's set while it was parked.
            m_QueuedEvents[ev.m_Header.getEventGroupGlobalID()].insert(eventID, ev);
            m_Space->scheduleSynchronizerAsap();
        } else {
            // A failed download ends the event, and with it the group's chance of success, without
            // its being handed out again.
            completeEvent(ev, false);
        }
    }
}

void CGuiEventManager::removeAll()
{
    QMutexLocker locker(&m_Mutex);
    dropQueuedAndParked();
}

// Returns 0 for a group with no record, 1 while any of its events is open, 2 when all succeeded
// and 3 when one failed.
int CGuiEventManager::getProcessResult(const QByteArray &eventGroupGlobalID) const
{
    QMutexLocker locker(&m_Mutex);
    // Tested before the results, because a result is recorded from the first completed event on. A
    // group with one event done and one open must still answer 1.
    if (m_EventGroups.contains(eventGroupGlobalID))
        return 1;
    const auto result = m_GroupResults.constFind(eventGroupGlobalID);
    if (result == m_GroupResults.constEnd())
        return 0;
    return result.value() ? 2 : 3;
}

// Has to be called before the group's last event is completed, as a closed group is refused. The
// first text is kept and later ones are ignored, so the original cause is what gets reported.
void CGuiEventManager::noteFailure(const QByteArray &eventGroupGlobalID, const QString &text)
{
    // Enough for every request that can wait at once.
    constexpr int kGuiEventFailureBound = 256;
    QMutexLocker locker(&m_Mutex);
    if (text.isEmpty() || !m_EventGroups.contains(eventGroupGlobalID)
        || m_GroupFailures.contains(eventGroupGlobalID))
        return;
    m_GroupFailures.insert(eventGroupGlobalID, text);
    m_GroupFailureOrder.append(eventGroupGlobalID);
    // The order list and the map hold the same IDs. A 257th entry pushes out the oldest one, so
    // texts that nobody takes cannot pile up.
    while (m_GroupFailureOrder.size() > kGuiEventFailureBound)
        m_GroupFailures.remove(m_GroupFailureOrder.takeFirst());
}

// Hands the text out once: a second call for the same group gets an empty string. The text
// outlives the group's end, so it can be fetched after the finish has been announced.
QString CGuiEventManager::takeFailure(const QByteArray &eventGroupGlobalID)
{
    QMutexLocker locker(&m_Mutex);
    if (!m_GroupFailures.contains(eventGroupGlobalID))
        return QString();
    m_GroupFailureOrder.removeOne(eventGroupGlobalID);
    return m_GroupFailures.take(eventGroupGlobalID);
}

// File moves, version changes and comments look up the file's row in the database, so m_Mutex must
// not be held here; the other texts come from the event itself. The result is empty when the row
// is missing or the type has no text.
QString CGuiEventManager::getDisplayInfo(const CEvent &ev) const
{
    switch (ev.getEventType()) {
    case CEventType::ET_MoveFile: {
        const CMoveFileEvent &move = ev.m_MoveFileEvent;
        // Only a change of the trashed state counts as trashing or untrashing. A move within the
        // trash has both flags set and reads as a plain move.
        const bool source = move.isSourceTrashed();
        const bool target = move.isTargetTrashed();
        QString text;
        if (source && !target)
            text = tr("Untrashing File: %1");
        else if (!source && target)
            text = tr("Trashing File: %1");
        else
            text = tr("Moving File: %1");
        return guiEventFileText(text, CDBFile::getEntryByGlobalID(move.getFileGlobalID()));
    }
    case CEventType::ET_DeleteFileVersion:
        return guiEventFileText(tr("Deleting File Version: %1"),
            CDBFile::getEntryByVersionGlobalID(ev.m_DeleteFileVersionEvent.getVersionGlobalID()));
    case CEventType::ET_SetCurrentFileVersion:
        return guiEventFileText(tr("Changing Current Version of File: %1"),
            CDBFile::getEntryByVersionGlobalID(
                ev.m_SetCurrentFileVersionEvent.getVersionGlobalID()));
    case CEventType::ET_CreateDirectory: {
        const CCreateDirectoryEvent &create = ev.m_CreateDirectoryEvent;
        return tr("Creating Folder: %1").arg(create.getPath() + create.getName());
    }
    case CEventType::ET_MoveDirectory: {
        const CMoveDirectoryEvent &move = ev.m_MoveDirectoryEvent;
        const bool source = move.isSourceTrashed();
        const bool target = move.isTargetTrashed();
        const QString pathAndName = move.getPath() + move.getName();
        if (source && !target)
            return tr("Untrashing Folder: %1").arg(pathAndName);
        if (!source && target)
            return tr("Trashing Folder: %1").arg(pathAndName);
        return tr("Moving Folder: %1").arg(pathAndName);
    }
    case CEventType::ET_DeleteDirectory: {
        const CDeleteDirectoryEvent &remove = ev.m_DeleteDirectoryEvent;
        return tr("Deleting Folder: %1").arg(remove.getPath() + remove.getName());
    }
    case CEventType::ET_SetPublishData: {
        const CSetPublishDataEvent &publish = ev.m_SetPublishDataEvent;
        return (publish.isPublished() ? tr("Publishing File Version: %1")
                                      : tr("Unpublishing File Version: %1"))
            .arg(publish.getPublishName());
    }
    case CEventType::ET_SetCommentData: {
        const CSetCommentDataEvent &comment = ev.m_SetCommentDataEvent;
        return guiEventFileText(comment.isCommented() ? tr("Adding Comment for File: %1")
                                                      : tr("Removing Comment for File: %1"),
            CDBFile::getEntryByVersionGlobalID(comment.getVersionGlobalID()));
    }
    case CEventType::ET_ImportFileVersion:
        return tr("Copying File: %1").arg(ev.m_ImportFileVersionEvent.getImportPathAndName());
    case CEventType::ET_ExportFileVersion:
        return tr("Exporting File: %1").arg(ev.m_ExportFileVersionEvent.getExportPathAndName());
    default:
        return QString();
    }
}

// ---- Internal operations (m_Mutex held) -------------------------------------------

bool CGuiEventManager::addEvent(CEvent &ev)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!ev.m_Header.isGuiEvent()) {
        kmPrintAssert("ev.header.isGuiEvent()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QByteArray groupID = ev.m_Header.getEventGroupGlobalID();
    const unsigned int eventID = ev.m_Header.getEventID();
    const auto group = m_QueuedEvents.constFind(groupID);
    // An event that is already queued or parked is left as it is and still reported as accepted,
    // because its group is open and will finish.
    if ((group != m_QueuedEvents.constEnd() && group.value().contains(eventID))
        || m_WaitingEvents.contains(eventID))
        return true;
    // Set before the insert, so that the queued copy carries the origin.
    ev.m_Header.setEventOrigin(CEventType::EO_Gui);
    m_QueuedEvents[groupID].insert(eventID, ev);
    addToEventGroup(groupID, eventID);
    return true;
}

void CGuiEventManager::completeEvent(CEvent &ev, bool result)
{
    if (!ev.m_Header.isGuiEvent()) {
        kmPrintAssert("ev.header.isGuiEvent()", __FILE__, __LINE__, nullptr);
        return;
    }
    const QByteArray groupID = ev.m_Header.getEventGroupGlobalID();
    const unsigned int eventID = ev.m_Header.getEventID();
    // Only an open event counts: completing one twice, or one never queued,
    // must not turn the result of a group that already answered.
    const auto group = m_EventGroups.constFind(groupID);
    if (group == m_EventGroups.constEnd() || !group.value().contains(eventID))
        return;
    // Usually the event has been taken and is in neither container. The list overload can also end
    // events that are still queued, and these must go or getNext() would hand them out later. An
    // emptied group is erased because getNext() expects every group to hold an event.
    auto queued = m_QueuedEvents.find(groupID);
    if (queued != m_QueuedEvents.end()) {
        queued.value().remove(eventID);
        if (queued.value().isEmpty())
            m_QueuedEvents.erase(queued);
    }
    m_WaitingEvents.remove(eventID);
    m_AwaitedDownloads.remove(eventID);
    guiEventDropInboxUpload(ev);
    // One failed event fails the whole group.
    auto recorded = m_GroupResults.find(groupID);
    if (recorded == m_GroupResults.end())
        m_GroupResults.insert(groupID, result);
    else
        recorded.value() = recorded.value() && result;
    // Sent before removeFromEventGroup(), so the last event's finish comes ahead of its group's.
    // The result has to be recorded by then as well, since the group's signal reads it.
    emit doGuiEventProcessingFinished(groupID, eventID, result);
    removeFromEventGroup(groupID, eventID);
}

// Ends every queued and parked event as failed. Events in the hands of a taker stay open; if their
// group lost an event here, the false recorded now keeps its result false when they complete.
void CGuiEventManager::dropQueuedAndParked()
{
    // Loops over copies of the keys, since the containers shrink inside the loops.
    const QList<QByteArray> groups = m_QueuedEvents.keys();
    for (const QByteArray &groupID : groups) {
        const QList<unsigned int> eventIDs = m_QueuedEvents.value(groupID).keys();
        for (unsigned int eventID : eventIDs) {
            CEvent dropped = m_QueuedEvents[groupID].take(eventID);
            guiEventDropInboxUpload(dropped);
            emit doGuiEventProcessingFinished(groupID, eventID, false);
            // Overwrites an earlier success. It must precede removeFromEventGroup(), which may
            // close the group and announce this value.
            m_GroupResults.insert(groupID, false);
            removeFromEventGroup(groupID, eventID);
        }
        m_QueuedEvents.remove(groupID);
    }
    const QList<unsigned int> parked = m_WaitingEvents.keys();
    for (unsigned int eventID : parked) {
        CEvent ev = m_WaitingEvents.take(eventID);
        guiEventDropInboxUpload(ev);
        m_AwaitedDownloads.remove(eventID);
        const QByteArray groupID = ev.m_Header.getEventGroupGlobalID();
        emit doGuiEventProcessingFinished(groupID, eventID, false);
        m_GroupResults.insert(groupID, false);
        removeFromEventGroup(groupID, eventID);
    }
    m_AwaitedDownloads.clear();
    m_NextGroupIndex = 0;
}

void CGuiEventManager::addToEventGroup(const QByteArray &eventGroupGlobalID, unsigned int eventID)
{
    m_EventGroups[eventGroupGlobalID].insert(eventID);
}

// Closes the group when its last open event goes. An event that is not in the set changes nothing,
// so a group's end is announced once for each time it empties.
void CGuiEventManager::removeFromEventGroup(
    const QByteArray &eventGroupGlobalID, unsigned int eventID)
{
    auto group = m_EventGroups.find(eventGroupGlobalID);
    if (group == m_EventGroups.end() || !group.value().remove(eventID))
        return;
    if (!group.value().isEmpty())
        return;
    m_EventGroups.erase(group);
    // Event generation took the group's path locks under its global ID.
    if (CSpacePathLockManager *locks = sSpacePathLockManager())
        locks->releaseSpacePathLocks(eventGroupGlobalID);
    emit doGuiEventGroupProcessingFinished(
        eventGroupGlobalID, m_GroupResults.value(eventGroupGlobalID, false));
}
