/*
 * Works through one Space's stored incoming messages and its queued GUI events, applying them one
 * by one with a CSynchronizer while holding the Space's coordinator guard. A run first does the
 * hourly inbox check and the trash step, and either of them can end it before an event is read. In
 * the loop a queued GUI event goes ahead of the next row; an applied row is deleted, and own
 * read-back rows are collected and confirmed together. Days whose activity entries moved are
 * gathered along the way and handed over after the loop, where the synchronizer's flags also
 * decide which other tasks to wake.
 */
#include "sync/SynchronizerTask.h"

#include <QCoreApplication>

#include "core/Activities.h"
#include "core/KMPv3TaskSynchronization.h"
#include "core/Space.h"
#include "core/TaskCoordinator.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "db/RightMap.h"
#include "events/Event.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "sync/DelayedEventManager.h"
#include "sync/GuiEventManager.h"
#include "sync/Synchronizer.h"

namespace {
// The budget of one run.
constexpr qint64 kSynchronizerTaskSliceMs = 10000;
// Upper limit of rows read per run. What is left over waits for the next run, which a successful
// run schedules at once.
constexpr int kSynchronizerTaskRows = 1000;
// Own read-back rows confirmed in one transaction: a page at most.
constexpr int kSynchronizerConfirmRows = kSynchronizerTaskRows;
// One hour between two inbox checks.
constexpr qint64 kSynchronizerInboxCheckMs = 3600000;
// Two and six hours: the bounds for the pause between two trash runs.
constexpr qint64 kSynchronizerTrashMinMs = 7200000;
constexpr qint64 kSynchronizerTrashMaxMs = 21600000;
// Bit of the Space flags that switches automatic file trashing on; it counts only while data
// retention is enabled.
constexpr uint kSynchronizerFileTrashingFlag = 0x400;

qint64 synchronizerNow() { return CClock::instance()->currentMSecsSinceEpoch(); }

// Gates the inbox check and the trash step only. The event loop also runs in other phases, since a
// recovering Space still has to apply its log.
bool synchronizerActivePhase(const CSpace *space)
{
    const CSpace::Phase phase = space->getPhase();
    return phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
}
// No position stored: an empty text reads as the start of the log.
bool synchronizerLogPosEmpty(const ATransferProtocol::CLogPosPtr &pos)
{
    return !pos || (pos->getPage() == 0 && pos->getOffset() == 0);
}
} // namespace

CSynchronizerTask::CSynchronizerTask(quint32 spaceID)
    : CSynchronizerTask(TaskSynchronizer, spaceID, QStringLiteral("CSynchronizerTask"),
        QCoreApplication::translate("CSynchronizerTask", "Synchronizing"))
{
}

CSynchronizerTask::CSynchronizerTask(
    Task taskType, quint32 spaceID, const QString &taskName, const QString &description)
    : CSpaceTask(taskType, spaceID, taskName, description, kSynchronizerTaskSliceMs)
{
}

CSynchronizerTask::~CSynchronizerTask() = default;

// The Space can stop the run as well as the base class. Callers pass checkExpiry false and then
// ask hasExpired() to tell a used-up time slice, which is rescheduled, from a real stop, which is
// not.
bool CSynchronizerTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    return CSpaceTask::isRunnable(checkExpiry, calledFromPerform) && m_TaskSpace->isSynchronizerRunnable();
}

// Decides by event type and origin whether an event may reach the synchronizer at all. A false
// answer is final: performTask() deletes the row, or completes the GUI event as failed, and does
// not retry. The sender's rights are checked later, in CSynchronizer::process().
bool CSynchronizerTask::checkEvent(const CEvent &ev) const
{
    if (!ev.isValid()) {
        kmPrintAssert("ev.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CEventHeader &header = ev.m_Header;
    switch (ev.getEventType()) {
    case CEventType::ET_JoinSpace:
    case CEventType::ET_LeaveSpace:
    case CEventType::ET_KickUser:
    case CEventType::ET_NewFileVersion:
    case CEventType::ET_CreateFileVersion:
    case CEventType::ET_SetWebAccess:
    case CEventType::ET_SetReadConfirmation:
    case CEventType::ET_SetDataRetention:
    case CEventType::ET_SetAutomaticTrashCleanup:
    case CEventType::ET_SetDefaultJoinMode:
        if (!header.isLogEvent()) {
            kmPrintAssert("ev.header.isLogEvent()", __FILE__, __LINE__, nullptr);
            return false;
        }
        return true;
    // These two may also be created on this device as internal events, so the log is not their
    // only valid origin.
    case CEventType::ET_InviteUser:
    case CEventType::ET_SetUserData:
        if (!header.isLogEvent() && !header.isInternalEvent()) {
            kmPrintAssert("ev.header.isLogEvent() || ev.header.isInternalEvent()", __FILE__, __LINE__, nullptr);
            return false;
        }
        return true;
    case CEventType::ET_ImportFileVersion:
    case CEventType::ET_ExportFileVersion:
        // They read or write any local path: only this device's user may
        // ask for them, never the log. Outside input, so no assertion.
        if (!header.isGuiEvent() && !header.isApiEvent()) {
            KM_WARNING << "Refused import or export event from device" << ev.getUserGlobalID() << "type"
                       << CEventType::eventTypeToString(ev.getEventType());
            return false;
        }
        return true;
    case CEventType::ET_MoveFile:
    case CEventType::ET_DeleteFileVersion:
    case CEventType::ET_SetCurrentFileVersion:
    case CEventType::ET_SetFileData:
    case CEventType::ET_CreateDirectory:
    case CEventType::ET_MoveDirectory:
    case CEventType::ET_DeleteDirectory:
    case CEventType::ET_SetPublishData:
    case CEventType::ET_SetCommentData:
    case CEventType::ET_SetServerVersionCount:
    case CEventType::ET_SetSpaceMetaData:
    case CEventType::ET_SetInboxData:
    case CEventType::ET_SetFileLifeCycleData:
        return true;
    // A new event type must be added to one of the lists above, or its rows are dropped here
    // without being applied.
    default:
        KM_CRITICAL << "unexpected event type" << CEventType::eventTypeToString(ev.getEventType());
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return false;
    }
}

void CSynchronizerTask::handOverChangedDays(const QSet<long long> &changedDays) const
{
    if (changedDays.isEmpty())
        return;
    // Without an instance the days are dropped; the database itself is already up to date by then.
    if (CActivities *activities = CActivities::instance())
        activities->accumulateChangedActivityRange(m_SpaceID, changedDays);
}

bool CSynchronizerTask::deleteEventIn(CEvent &ev, QSet<long long> &changedDays) const
{
    return deleteEventsIn(QList<CEvent>{ev}, changedDays);
}

// Deletes the rows and moves the activity entries of own read-backs to the event's time stamp, all
// in one transaction. On failure the rows are still there for the next run, and changedDays is
// left untouched.
bool CSynchronizerTask::deleteEventsIn(const QList<CEvent> &events, QSet<long long> &changedDays) const
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (events.isEmpty())
        return true;
    CDBAPI api;
    QSet<long long> days;
    QList<unsigned int> ids;
    ids.reserve(events.size());
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    for (const CEvent &ev : events) {
        const unsigned int logID = ev.m_Header.getLogID();
        // A log ID of 0 means no activity entry belongs to the event, so only its row is deleted.
        if (ev.m_Header.isOwnReadBackEvent(m_SpaceID) && logID != 0) {
            // Must be read before updateLogSynchronized() changes the time stamps, because the
            // loop below needs the old dates.
            const QList<CDBLog> entries = CDBLog::getEntriesByIDOrParentID(logID);
            const QDateTime stamp = ev.getEventTimeStamp();
            const long long day = stamp.date().toJulianDay();
            // An invalid time is stored as 0, the start of the day.
            const unsigned int msecs = stamp.time().isValid() ? uint(stamp.time().msecsSinceStartOfDay()) : 0;
            if (!api.updateLogSynchronized(logID, day, msecs))
                return false;
            for (const CDBLog &entry : entries) {
                // Collects the day an entry leaves. An entry written on the 3rd at 23:59 whose
                // event is stamped the 4th at 00:01 adds the 3rd; an entry that stays on its day
                // adds nothing.
                const QDate previous = entry.getTimestamp().date();
                if (previous.isValid() && previous.toJulianDay() != day)
                    days.insert(previous.toJulianDay());
            }
        }
        ids << ev.m_Header.getEventID();
    }
    if (!api.deleteEventIn(ids) || !transaction.commit())
        return false;
    // Only after the commit, so the caller never reports days of a batch that was not stored.
    changedDays.unite(days);
    if (m_TaskSpace->hasAnyRescanError()) {
        for (CEvent ev : events)
            m_TaskSpace->unsetRescanError(this, ev.hashEvent());
    }
    return true;
}

// Tells whether this device has caught up with the log position recorded for the last trash task.
// Without a recorded position there is nothing to wait for; with one, an unknown or earlier own
// position means not yet.
bool CSynchronizerTask::isTrashTaskLogPosOk()
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    const ATransferProtocol::CLogPosPtr recorded = m_TaskSpace->getLastTrashTaskLogPos();
    if (synchronizerLogPosEmpty(recorded))
        return true;
    const ATransferProtocol::CLogPosPtr current = m_TaskSpace->getLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE);
    if (synchronizerLogPosEmpty(current))
        return false;
    if (*current < *recorded)
        return false;
    CDBAPI api;
    // The position alone is not enough: messages may have been read from the log and still wait
    // here to be applied.
    return !api.hasRowsByID(QStringLiteral("tbl_eventin"), QStringLiteral("SpaceID"), m_SpaceID);
}

// One turn of automatic file trashing and trash clean-up, spread over several runs by the two
// in-progress flags and, on newer servers, coordinated by a task lock. False makes performTask()
// end before its event loop; true lets the events go on, even when the turn only waits for the
// lock.
bool CSynchronizerTask::processAutoTrashTask()
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    CSpace *space = m_TaskSpace.data();
    const QString taskName = CKMPv3TaskSynchronization::SpaceTrashTask;

    const bool fileTrashing = space->isDataRetentionEnabled()
        && (uint(int(space->getSpaceFlags())) & kSynchronizerFileTrashingFlag) != 0;
    bool shared = false;
    const quint32 expiry = space->getTrashExpiry(&shared);
    const CRightMap::ERightFlags rights = space->getLocalUserRights(true);
    const bool inProgress = space->isAutomaticFileTrashingInProgress() || space->isAutomaticTrashCleanupInProgress();
    const bool server375 = space->isServer375orLater();

    // An expiry of 0 turns the clean-up off, whatever the rights are.
    const bool deleteFinally = expiry != 0 && (rights & CRightMap::eFileDeleteFinally);
    const bool permitted = fileTrashing ? ((rights & CRightMap::eFileChange) || deleteFinally) : deleteFinally;
    qint64 interval = kSynchronizerTrashMaxMs;
    // The lock's maximum age, kept between two and six hours: one hour gives two, three hours stay
    // three, a day gives six. With neither file trashing nor a shared expiry the pause is six
    // hours.
    if (fileTrashing || shared)
        interval = qBound(kSynchronizerTrashMinMs, space->getKMPv3SoftLockMaxAge(), kSynchronizerTrashMaxMs);
    const qint64 now = synchronizerNow();
    bool due = permitted && space->getLastTrashTaskTime() < now - interval;
    if (due && server375)
        due = isTrashTaskLogPosOk();

    CSoftLock lock;
    if (server375)
        lock = space->getTaskLock(taskName);
    const bool hasLock = lock.getType() != CSoftLock::Invalid;
    // A lock that is set but not yet synced does not count as owned, so no trash work starts on
    // the strength of it.
    const bool ownLock = hasLock && lock.isOwn() && lock.isSynced() && !lock.isDeleted();

    // The rights or settings may have changed in the middle of the work, so leftover progress is
    // cleared and an own lock is given back.
    if (!permitted) {
        space->setAutomaticFileTrashingInProgress(false);
        space->setAutomaticTrashCleanupInProgress(false);
        if (ownLock)
            return space->deleteTaskLock(taskName);
        return true;
    }
    if (!due && !inProgress)
        return true;

    // The lock coordinates the devices; an older server never hands it out,
    // so there only the clean-up runs, without it.
    const bool lockPath = server375 && (fileTrashing || shared);
    // Without a lock, one is requested and the task comes back later. A lock held by another
    // device ends this turn, and stamping the time puts the next try a full interval away. An own
    // lock that is not synced yet only needs more waiting.
    if (lockPath && !ownLock) {
        if (!hasLock) {
            const bool ok = space->setTaskLock(taskName);
            KM_ASSERT(ok);
        } else if (!lock.isOwn()) {
            space->setAutomaticFileTrashingInProgress(false);
            space->setAutomaticTrashCleanupInProgress(false);
            space->setLastTrashTaskTime(synchronizerNow());
        }
        schedule(s_RetryMs);
        return true;
    }

    CSynchronizer synchronizer(space, this);
    bool more = false;
    // Shared stop rules after each step: a stop for a reason other than time schedules nothing, a
    // failed step is retried after s_RetryMs, and a used-up slice continues at once.
    const auto afterStep = [this](bool ok) {
        if (!isRunnable(false, true) && !hasExpired())
            return false;
        if (!ok) {
            schedule(s_RetryMs);
            return false;
        }
        if (hasExpired()) {
            schedule(0);
            return false;
        }
        return true;
    };
    if (fileTrashing && ownLock) {
        bool trashMore = false;
        const bool ok = synchronizer.processAutomaticFileTrashing(trashMore);
        if (trashMore)
            space->setAutomaticFileTrashingInProgress(true);
        more = more || trashMore;
        if (!afterStep(ok))
            return false;
    }
    // An expiry that is not shared needs no lock, as it concerns no other device; a shared one
    // needs the lock wherever the server supports it.
    if (expiry != 0 && (!shared || !server375 || ownLock)) {
        bool cleanMore = false;
        const bool ok = synchronizer.processAutomaticTrashCleanup(cleanMore);
        if (cleanMore)
            space->setAutomaticTrashCleanupInProgress(true);
        else if (ok && !shared)
            space->setAutomaticTrashCleanupInProgress(false);
        more = more || cleanMore;
        if (!afterStep(ok))
            return false;
    }
    // Work is left: the lock is kept and the time is not stamped, so the next run carries on.
    if (more)
        return true;
    if (!ownLock) {
        if (!inProgress)
            space->setLastTrashTaskTime(synchronizerNow());
        return true;
    }
    bool ok = true;
    // inProgress was read before the steps, so it tells whether an earlier run left work. If the
    // first run reports more and the second finishes, the second creates the event; a turn
    // finished in a single run just releases the lock.
    if (inProgress) {
        ok = synchronizer.createTaskSynchronizationEvent(taskName, lock);
        if (ok) {
            space->setAutomaticFileTrashingInProgress(false);
            space->setAutomaticTrashCleanupInProgress(false);
        }
    } else {
        ok = space->deleteTaskLock(taskName);
    }
    if (!ok) {
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        schedule(s_RetryMs);
        return false;
    }
    space->setLastTrashTaskTime(synchronizerNow());
    return true;
}

void CSynchronizerTask::performTask()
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
    const QSharedPointer<CGuiEventManager> guiEventManager = space->getGuiEventManager();
    if (!guiEventManager) {
        kmPrintAssert("guiEventManager", __FILE__, __LINE__, nullptr);
        return;
    }
    CSynchronizer synchronizer(space, this);

    CSettings *settings = CKernel::sSettings();
    const bool inboxUser = settings && !settings->getSettingAsString(CSetting::INBOX_USER).isEmpty();
    if (inboxUser && synchronizerActivePhase(space)
        && space->getLastInboxCheckTime() < synchronizerNow() - kSynchronizerInboxCheckMs) {
        const bool ok = synchronizer.processInboxCheck();
        if (!isRunnable(false, true) && !hasExpired())
            return;
        if (!ok) {
            schedule(s_RetryMs);
            return;
        }
        if (hasExpired()) {
            schedule(0);
            return;
        }
    }

    if (synchronizerActivePhase(space) && !processAutoTrashTask())
        return;

    CDBAPI api;
    CDBQuery rows = api.getAllEventInAsc(m_SpaceID, CTransferTypes::DB_TRANSFERIN_MESSAGE, kSynchronizerTaskRows);
    // Nothing to do: the rescan error is cleared and the task goes idle, unless a point-in-time
    // recovery has read the whole log and now needs its local user events.
    if (rows.rowCount() <= 0 && !guiEventManager->hasNext(CGuiEventManager::PS_Queued)) {
        space->unsetRescanError(this);
        if (space->getMode() == CSpace::M_PointInTimeRecovery && space->getPhase() == CSpace::P_RECOVERING
            && space->getPointInTimeSnapshotID() != 0
            && space->hasReachedMaxLogPos(CTransferTypes::DB_TRANSFERIN_MESSAGE, true)) {
            schedule(space->createAndInsertLocalUserEventsForPointInTimeRecovery() ? 0 : s_RetryMs);
            return;
        }
        schedule(s_IdleMs);
        return;
    }

    QSet<long long> changedDays;
    // Own read-back rows applied and not yet confirmed, in page order.
    QList<CEvent> applied;
    // Clears the list even on failure; the rows are then still in the table and are read again by
    // the next run.
    const auto confirmApplied = [&]() {
        const bool confirmed = deleteEventsIn(applied, changedDays);
        applied.clear();
        return confirmed;
    };
    bool ok = true;
    for (;;) {
        // Asked anew on each turn, so a GUI event waits for one row at most. While one is queued,
        // rows.next() is not called and no row gets skipped.
        const bool guiQueued = guiEventManager->hasNext(CGuiEventManager::PS_Queued);
        if (!guiQueued && !rows.next())
            break;
        // The time slice limits rows only; queued GUI events are still handled after it has run
        // out.
        if (!isRunnable(!guiQueued, true))
            break;
        // Rows applied so far are confirmed first, so their deletion does not depend on what the
        // GUI event does.
        if (guiQueued) {
            if (!confirmApplied()) {
                ok = false;
                break;
            }
            CEvent ev = guiEventManager->getNext();
            // Must precede checkEvent(), which accepts import and export only from the GUI or API.
            ev.m_Header.setEventOrigin(CEventType::EO_Gui);
            if (!checkEvent(ev)) {
                guiEventManager->complete(ev, false);
                continue;
            }
            const bool result = synchronizer.process(ev);
            if (synchronizer.m_Status == CFSDBOperations::Rescan)
                guiEventManager->removeAll();
            // An event waiting for a download is not finished, so it is not completed here.
            if (synchronizer.m_Status != CFSDBOperations::WaitForDownload)
                guiEventManager->complete(ev, result);
            continue;
        }
        CEvent ev(CEventType::ET_EndOfStream);
        const bool loaded = ev.loadEvent(rows.value(QStringLiteral("Event")).toByteArray());
        // Set even when loading failed, because the row is deleted by this ID.
        ev.m_Header.setEventID(rows.value(QStringLiteral("ID")).toUInt());
        const bool accepted = loaded && checkEvent(ev);
        const bool delayed = accepted && delayedEventManager->hasToBeDelayed(ev);
        const bool batched = accepted && !delayed && ev.m_Header.isOwnReadBackEvent(m_SpaceID);
        // Whatever is not batched may delete or hand over its own row, so the collected rows
        // before it are confirmed first to keep the order.
        if (!batched && !confirmApplied()) {
            ok = false;
            break;
        }
        // A refused row is deleted, or each later run would read it again.
        if (!accepted) {
            if (ev.getEventType() == CEventType::ET_CreateSnapshot)
                kmPrintAssert("ev.getEventType() != CEventType::ET_CreateSnapshot", __FILE__, __LINE__, nullptr);
            if (ev.getEventType() == CEventType::ET_DeleteSnapshot)
                kmPrintAssert("ev.getEventType() != CEventType::ET_DeleteSnapshot", __FILE__, __LINE__, nullptr);
            ok = deleteEventIn(ev, changedDays);
        } else if (delayed) {
            ok = delayedEventManager->add(ev);
            if (ok)
                space->scheduleDelayedSynchronizerAsap();
        } else {
            synchronizer.process(ev);
            switch (synchronizer.m_Status) {
            case CFSDBOperations::Success:
            case CFSDBOperations::Skip:
            // Unlike a GUI event, a row that waits for a download counts as done and is deleted.
            case CFSDBOperations::WaitForDownload:
                if (!batched) {
                    ok = deleteEventIn(ev, changedDays);
                } else {
                    applied << ev;
                    if (applied.size() >= kSynchronizerConfirmRows)
                        ok = confirmApplied();
                }
                break;
            case CFSDBOperations::Delay:
                ok = confirmApplied() && delayedEventManager->add(ev);
                if (ok)
                    space->scheduleDelayedSynchronizerAsap();
                break;
            // The row stays and the loop ends, so later rows cannot overtake it; the run is
            // repeated after s_RetryMs.
            default:
                ok = false;
                break;
            }
        }
        if (!ok)
            break;
    }
    // What was applied before a stop or a failing row is confirmed still.
    if (!confirmApplied())
        ok = false;

    // Also after a failure, since the set holds only days from committed transactions.
    handOverChangedDays(changedDays);
    if (synchronizer.m_ScheduleDownloader)
        space->scheduleDownloaderAsap();
    if (synchronizer.m_EventsSent)
        space->scheduleMessageBuilderAsap();
    if (synchronizer.m_ScheduleOfflineAvailableTask)
        space->scheduleOfflineAvailableSpaceTaskAsap();
    if (synchronizer.m_ScheduleTransferOut)
        space->scheduleTransferOutAsap();
    if (synchronizer.m_ScheduleReadConfirmation)
        space->scheduleReadConfirmationTask(s_RetryMs);

    // Success schedules the next run at once even when no row is left. With 2500 rows that makes
    // runs of 1000, 1000 and 500, and a fourth that finds nothing and goes idle.
    if (isRunnable(false, true) || hasExpired())
        schedule(ok ? 0 : s_RetryMs);
}
