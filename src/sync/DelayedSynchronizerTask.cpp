/*
 * Replays a Space's stored delayed events through a CSynchronizer, group by group in ascending
 * order. Under the Space's sync coordinator, performTask() loads, checks, updates and processes
 * each event, then removes its row. An event that cannot be settled ends the pass over its group,
 * so no later event of that group overtakes it, while the next group still gets its turn. The task
 * reschedules itself according to the outcome.
 */
#include "sync/DelayedSynchronizerTask.h"

#include <QCoreApplication>

#include "core/Space.h"
#include "core/TaskCoordinator.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "sync/DelayedEventManager.h"
#include "sync/Synchronizer.h"

CDelayedSynchronizerTask::CDelayedSynchronizerTask(quint32 spaceID)
    : CSynchronizerTask(TaskDelayedSynchronizer, spaceID,
        QStringLiteral("CDelayedSynchronizerTask"),
        QCoreApplication::translate("CDelayedSynchronizerTask", "Synchronizing"))
{
}

CDelayedSynchronizerTask::~CDelayedSynchronizerTask() = default;

bool CDelayedSynchronizerTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    return CSynchronizerTask::isRunnable(checkExpiry, calledFromPerform);
}

bool CDelayedSynchronizerTask::checkEvent(const CEvent &ev) const
{
    if (!ev.isValid()) {
        kmPrintAssert("ev.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!CEventType::isGlobalEventType(ev.getEventType())) {
        kmPrintAssert("ev.isGlobalEventType(ev.getEventType())", __FILE__, __LINE__, nullptr);
        return false;
    }
    switch (ev.getEventType()) {
    case CEventType::ET_NewFileVersion:
    case CEventType::ET_CreateFileVersion:
    case CEventType::ET_MoveFile:
    case CEventType::ET_DeleteFileVersion:
    case CEventType::ET_SetCurrentFileVersion:
    case CEventType::ET_SetFileData:
    case CEventType::ET_CreateDirectory:
    case CEventType::ET_MoveDirectory:
        return true;
    default:
        KM_CRITICAL << "unexpected event type" << CEventType::eventTypeToString(ev.getEventType());
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return false;
    }
}

void CDelayedSynchronizerTask::performTask()
{
    CSpace *space = spaceForCoordinatedPerform();
    if (!space)
        return;
    CTaskCoordinatorGuard guard(space->getSyncCoordinator(), this);
    if (!guard.lockCoordinator())
        return;
    const QSharedPointer<CDelayedEventManager> delayedEventManager = space->getDelayedEventManager();
    if (!delayedEventManager) {
        kmPrintAssert("delayedEventManager", __FILE__, __LINE__, nullptr);
        return;
    }
    CSynchronizer synchronizer(space, this);

    CDBAPI api;
    const QList<unsigned int> groups = api.getDelayGroupIDsAsc(m_SpaceID);
    QSet<long long> changedDays;
    bool blocked = false;
    for (const unsigned int groupID : groups) {
        if (!isRunnable(false, true))
            return;
        CDBQuery rows = api.getAllEventDelayedByDelayGroupIDAsc(m_SpaceID, groupID, 0);
        while (isRunnable(true, true) && rows.next()) {
            CEvent ev(CEventType::ET_EndOfStream);
            const bool loaded = ev.loadEvent(rows.value(QStringLiteral("Event")).toByteArray());
            // Set even when loading failed, so that remove() below gets an event carrying the
            // row's ID.
            ev.m_Header.setEventID(rows.value(QStringLiteral("ID")).toUInt());
            // An unreadable or unexpected event is dropped instead of retried. If the removal
            // succeeds, blocked stays false and the rest of the group follows in the next run,
            // scheduled with delay 0.
            if (!loaded || !checkEvent(ev)) {
                if (!delayedEventManager->remove(ev, changedDays))
                    blocked = true;
                break;
            }
            if (!delayedEventManager->update(ev)) {
                blocked = true;
                break;
            }
            synchronizer.process(ev);
            const CFSDBOperations::Status status = synchronizer.m_Status;
            // Skip and WaitForDownload settle an event just as Success does. With another status
            // the row stays stored and is tried again after s_BlockedMs.
            if ((status != CFSDBOperations::Success && status != CFSDBOperations::Skip
                    && status != CFSDBOperations::WaitForDownload)
                || !delayedEventManager->remove(ev, changedDays)) {
                blocked = true;
                break;
            }
        }
    }

    handOverChangedDays(changedDays);
    // A run that merely expired goes on to schedule the remaining work; one stopped for another
    // reason does not.
    if (!isRunnable(false, true) && !hasExpired())
        return;
    // The list was read at the start, so the run that empties the last group still schedules with
    // 0; the next one finds no groups, clears the rescan error and goes idle.
    if (groups.isEmpty()) {
        space->unsetRescanError(this);
        schedule(s_IdleMs);
        return;
    }
    schedule(blocked ? s_BlockedMs : 0);
}
