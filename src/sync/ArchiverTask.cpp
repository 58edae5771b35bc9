#include "sync/ArchiverTask.h"

#include <QCoreApplication>

#include "core/Space.h"
#include "core/TaskCoordinator.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "fs/FileInfo.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "sync/Archiver.h"
#include "sync/FSDBOperations.h"
#include "sync/FileRecord.h"
#include "sync/GuiEventManager.h"

namespace {

// Rows per run: the coordinator is released between batches.
constexpr int kArchiverTaskBatch = 1000;
// Delayed files are looked at again at most this often unless forced.
constexpr qint64 kArchiverTaskDelayedPassMs = 30000;
// The own automatic locks are looked at this often (unless delayed
// versions exist, which have them looked at every run).
constexpr qint64 kArchiverTaskAutoLockCheckMs = 120000;
constexpr quint64 kArchiverTaskIdleMs = 120000;
constexpr quint64 kArchiverTaskRetryMs = 30000;
constexpr quint64 kArchiverTaskReadConfirmationMs = 30000;

qint64 archiverTaskNow()
{
    return CClock::instance()->currentMSecsSinceEpoch();
}

} // namespace

CArchiverTask::CArchiverTask(quint32 spaceID)
    : CSpaceTask(TaskArchiver, spaceID, QStringLiteral("CArchiverTask"),
        QCoreApplication::translate("CArchiverTask", "Archiving"), 10000)
{
}

CArchiverTask::~CArchiverTask() = default;

bool CArchiverTask::initialize()
{
    KM_ASSERT_RETURN((m_SpaceID != 0), false);
    CArchiver archiver(nullptr, this);
    return archiver.cleanupFSEvents(m_SpaceID);
}

bool CArchiverTask::isRunnable(bool checkExpiry, bool inPerform) const
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    return CSpaceTask::isRunnable(checkExpiry, inPerform) && m_TaskSpace->isArchiverRunnable();
}

bool CArchiverTask::checkEvent(const CEvent &ev) const
{
    switch (ev.getEventType()) {
    case CEventType::ET_FS_FileCreated:
    case CEventType::ET_FS_FileModified:
    case CEventType::ET_FS_FileMoved:
    case CEventType::ET_FS_FileDeleted:
        return true;
    default:
        break;
    }
    if (!CEventType::isLocalEventType(ev.getEventType())) {
        kmPrintAssert("ev.isLocalEventType(ev.getEventType())", __FILE__, __LINE__, nullptr);
        return false;
    }
    KM_CRITICAL << "unexpected event type" << CEventType::eventTypeToString(ev.getEventType());
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
    return false;
}

bool CArchiverTask::deleteEventFS(const QList<CEvent> &events)
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (events.isEmpty())
        return true;
    const bool withHashes = m_TaskSpace->hasAnyRescanError();
    QList<unsigned int> ids;
    QList<QByteArray> hashes;
    ids.reserve(events.size());
    for (const CEvent &event : events) {
        ids << event.m_Header.getEventID();
        if (withHashes)
            hashes << CEvent(event).hashEvent();
    }
    const bool ok = CDBAPI().deleteEventFs(ids);
    if (ok) {
        // The rescan errors of an event are keyed by its hash; they go with
        // its row.
        for (const QByteArray &hash : qAsConst(hashes))
            m_TaskSpace->unsetRescanError(this, hash);
    }
    return ok;
}

void CArchiverTask::applyForcing(CEvent &ev, qint64 delayMinutes, qint64 now) const
{
    const CEventType::EventType type = ev.getEventType();
    if (type != CEventType::ET_FS_FileCreated && type != CEventType::ET_FS_FileModified)
        return;
    bool force = delayMinutes == 0 || (m_TaskSpace && m_TaskSpace->forceLocalChanges());
    if (!force && delayMinutes > 0) {
        const QDateTime modified = type == CEventType::ET_FS_FileCreated ? ev.m_FSFileCreatedEvent.getModifiedTime()
                                                                         : ev.m_FSFileModifiedEvent.getModifiedTime();
        force = modified.isValid() && now >= modified.toMSecsSinceEpoch() + delayMinutes * 60000;
    }
    if (!force)
        return;
    if (type == CEventType::ET_FS_FileCreated)
        ev.m_FSFileCreatedEvent.setForce(true);
    else
        ev.m_FSFileModifiedEvent.setForce(true);
}

CFSDBOperations::Status CArchiverTask::processEvent(CArchiver &archiver, CEvent &ev)
{
    archiver.process(ev);
    return archiver.m_Status;
}

bool CArchiverTask::processDelayedFiles(CArchiver &archiver, qint64 delayMinutes, quint32 &count)
{
    CSpace *space = m_TaskSpace.data();
    const CPath root = space->getSpaceRoot();
    CDBQuery files = CDBAPI().getFilesWithDelayedVersion(m_SpaceID);
    bool ok = true;
    while (files.next()) {
        CPath path = root;
        path.append(CPath(files.valueAsString(QStringLiteral("Path"), nullptr, true)));
        path.append(CPath(files.valueAsString(QStringLiteral("Name"), nullptr, true)));
        CFileInfo info(path, false);
        if (!info.exists(Qt::CaseSensitive)) {
            if (count > 0)
                --count;
            continue;
        }
        const CFileRecord record(info, root, space->getVolumeInfo().data());
        CEvent event = CFileRecord::generateFSFileModified(m_SpaceID, qMakePair(record, record), false);
        applyForcing(event, delayMinutes, archiverTaskNow());
        const CFSDBOperations::Status status = processEvent(archiver, event);
        if (status == CFSDBOperations::Success || status == CFSDBOperations::Skip) {
            if (count > 0)
                --count;
        } else if (status != CFSDBOperations::Delay) {
            ok = false;
            break;
        }
    }
    return ok;
}

void CArchiverTask::performTask()
{
    CSpace *space = spaceForCoordinatedPerform();
    if (!space)
        return;
    CTaskCoordinator *coordinator = space->getSyncCoordinator();
    CTaskCoordinatorGuard guard(coordinator, this);
    if (!guard.lockCoordinator())
        return;

    CDBQuery rows = CDBAPI().getAllEventFsAsc(m_SpaceID, kArchiverTaskBatch);
    const int rowCount = rows.getRows();
    const bool ownLocks = !space->getFileLockList(true).isEmpty();
    const bool forcedAtStart = space->forceLocalChanges();
    qint64 delayMinutes = 0;
    if (!forcedAtStart) {
        CSettings *settings = CKernel::sSettings();
        delayMinutes = settings ? settings->getSettingAsInt(CSetting::OPEN_FILE_VERSIONING_DELAY) : 15;
    }

    if (!m_HasDelayedVersions) {
        if (space->getDelayedVersionsCount() != 0) {
            m_HasDelayedVersions = true;
        } else if (rowCount == 0 && !ownLocks) {
            if (forcedAtStart)
                space->setForceLocalChanges(false, false);
            space->unsetRescanError(this);
            schedule(kArchiverTaskIdleMs);
            return;
        }
    }

    const QSharedPointer<CGuiEventManager> guiEventManager = space->getGuiEventManager();
    if (!guiEventManager) {
        kmPrintAssert("guiEventManager", __FILE__, __LINE__, nullptr);
        return;
    }

    CArchiver archiver(space, this);
    QList<CEvent> processed;
    processed.reserve(rowCount);
    bool normalEnd = true;
    while (rows.next()) {
        // The run's budget yields to nothing while a snapshot waits or API
        // events are queued: those need the rows gone first.
        const bool checkExpiry
            = !space->isSnapshotRequested() && !guiEventManager->hasNext(CGuiEventManager::PS_Queued);
        if (!isRunnable(checkExpiry, true))
            break;
        const unsigned int rowID = rows.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        const QByteArray bytes = rows.valueAsByteArray(QStringLiteral("Event"), nullptr, true);
        CEvent event(CEventType::ET_EndOfStream);
        if (!event.loadEvent(bytes) || !checkEvent(event)) {
            event.m_Header.setEventID(rowID);
            processed << event;
            continue;
        }
        event.m_Header.setEventID(rowID);
        event.m_Header.setEventOrigin(CEventType::EO_Internal);
        applyForcing(event, delayMinutes, archiverTaskNow());
        const CFSDBOperations::Status status = processEvent(archiver, event);
        if (status == CFSDBOperations::Success || status == CFSDBOperations::Skip) {
            processed << event;
        } else if (status == CFSDBOperations::Delay) {
            m_HasDelayedVersions = true;
            if (m_LastDelayedPass == 0)
                m_LastDelayedPass = archiverTaskNow();
            processed << event;
        } else if (status == CFSDBOperations::Rescan) {
            archiver.cleanupFSEvents(m_SpaceID);
            processed.clear();
            normalEnd = false;
            break;
        } else {
            // Abort, Error, WaitForDownload: this row and all later ones
            // stay for the next run.
            normalEnd = false;
            break;
        }
    }
    rows.clear();

    if (!deleteEventFS(processed)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        normalEnd = false;
    }
    processed.clear();

    quint32 delayedCount = 0;
    if (m_HasDelayedVersions) {
        CDBQuery delayed = CDBAPI().getFilesWithDelayedVersion(m_SpaceID);
        while (delayed.next())
            ++delayedCount;
        const qint64 now = archiverTaskNow();
        if (normalEnd && (space->forceLocalChanges() || now > m_LastDelayedPass + kArchiverTaskDelayedPassMs - 1)) {
            if (!processDelayedFiles(archiver, delayMinutes, delayedCount))
                normalEnd = false;
            m_LastDelayedPass = archiverTaskNow();
        }
    }
    m_HasDelayedVersions = delayedCount != 0;
    space->setDelayedVersionsCount(delayedCount);
    if (!m_HasDelayedVersions && forcedAtStart)
        space->setForceLocalChanges(false, false);

    if (archiver.m_EventsSent)
        space->scheduleMessageBuilderAsap();
    if (archiver.m_ScheduleReadConfirmation)
        space->scheduleReadConfirmationTask(kArchiverTaskReadConfirmationMs);

    const qint64 now = archiverTaskNow();
    if (normalEnd
        && (m_HasDelayedVersions || (ownLocks && now > m_LastAutoLockCheck + kArchiverTaskAutoLockCheckMs - 1))) {
        normalEnd = archiver.processAutoSoftLockCheck();
        m_LastAutoLockCheck = archiverTaskNow();
    }

    if (isRunnable(false, true) || (hasExpired() && !hasUnconfirmedCacheReservation()))
        schedule(rowCount > 0 && normalEnd ? 0 : kArchiverTaskRetryMs);
}
