#include "sync/ArchiverTask.h"

#include <functional>
#include <memory>

#include <malloc.h>

#include <QCoreApplication>

#include "core/Space.h"
#include "core/TaskCoordinator.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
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
#include "sync/VersionCache.h"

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
// A group shares one package sync and one transaction: 256 events or 64 MiB
// of content, whichever comes first; a run never waits for more rows.
constexpr int kArchiverTaskGroupEvents = 256;
constexpr qint64 kArchiverTaskGroupBytes = 64 * 1024 * 1024;

qint64 archiverTaskNow()
{
    return CClock::instance()->currentMSecsSinceEpoch();
}

// The content an event brings into the version cache, as far as it tells.
qint64 archiverTaskContentSize(CEvent &event)
{
    switch (event.getEventType()) {
    case CEventType::ET_FS_FileCreated:
        return event.m_FSFileCreatedEvent.isDirectory() ? 0 : qMax<qint64>(0, event.m_FSFileCreatedEvent.getSize());
    case CEventType::ET_FS_FileModified:
        return event.m_FSFileModifiedEvent.isDirectory() ? 0 : qMax<qint64>(0, event.m_FSFileModifiedEvent.getSize());
    case CEventType::ET_FS_FileMoved:
        return event.m_FSFileMovedEvent.isDirectory() ? 0 : qMax<qint64>(0, event.m_FSFileMovedEvent.getSize());
    default:
        return 0;
    }
}

// The file an event brings in whole, or an empty path: what a group may
// read before it takes the database lock.
CPath archiverTaskWholeSource(CEvent &event, const CPath &root, qint64 wholeLimit)
{
    QString path;
    QString name;
    if (event.getEventType() == CEventType::ET_FS_FileCreated) {
        CFSFileCreatedEvent &view = event.m_FSFileCreatedEvent;
        if (view.isDirectory() || view.getSize() > wholeLimit)
            return CPath();
        path = view.getPath();
        name = view.getName();
    } else if (event.getEventType() == CEventType::ET_FS_FileModified) {
        CFSFileModifiedEvent &view = event.m_FSFileModifiedEvent;
        if (view.isDirectory() || view.getSize() > wholeLimit)
            return CPath();
        path = view.getPath();
        name = view.getName();
    } else {
        return CPath();
    }
    if (name.isEmpty())
        return CPath();
    return CPath(root).append(CPath(path)).append(CPath(name));
}

} // namespace

// One group of the run: the version cache's group of entries inside one
// database transaction, which also deletes the group's file-change rows.
//   begin: transaction, then the cache's group (database lock first)
//   commit: package synced -> rows deleted -> commit -> flag cleared
//   anything else: rollback, then the package written back
class CArchiverTaskGroup
{
    Q_DISABLE_COPY(CArchiverTaskGroup)

public:
    explicit CArchiverTaskGroup(CVersionCache *cache)
        : m_Cache(cache)
    {
    }
    ~CArchiverTaskGroup() { abandon(); }

    bool isOpen() const { return m_Transaction != nullptr; }

    bool begin()
    {
        m_Transaction.reset(new CDBTransactionGuard);
        if (!m_Transaction->begin()) {
            m_Transaction.reset();
            return false;
        }
        if (m_Cache)
            m_Cache->beginBatch();
        events = 0;
        bytes = 0;
        return true;
    }

    bool fits(qint64 size) const
    {
        return events < kArchiverTaskGroupEvents && (events == 0 || bytes + size <= kArchiverTaskGroupBytes)
            && (!m_Cache || m_Cache->batchFits(size));
    }

    bool full() const { return m_Cache && m_Cache->batchFull(); }

    // `rows` deletes the group's file-change rows inside the transaction.
    bool commit(const std::function<bool()> &rows)
    {
        if (!m_Transaction)
            return true;
        if ((m_Cache && (m_Cache->batchBroken() || !m_Cache->syncBatch())) || !rows()) {
            abandon();
            return false;
        }
        const bool committed = m_Transaction->commit();
        m_Transaction.reset();
        if (!committed) {
            if (m_Cache)
                m_Cache->finishBatch(false);
            return false;
        }
        // The rows are in: a flag that stays set is resolved from the batch
        // mark, never by writing the copy back over committed entries.
        if (m_Cache && !m_Cache->finishBatch(true))
            KM_WARNING << "Failed to finish a group of archived versions";
        return true;
    }

    void abandon()
    {
        if (!m_Transaction)
            return;
        // Rolled back first: the package is then written back, as no row
        // names the group's entries.
        m_Transaction->rollback();
        m_Transaction.reset();
        if (m_Cache)
            m_Cache->finishBatch(false);
    }

    int events = 0;
    qint64 bytes = 0;

private:
    CVersionCache *const m_Cache;
    std::unique_ptr<CDBTransactionGuard> m_Transaction;
};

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
    const QSharedPointer<CVersionCache> cache = space->getArchiveCache();
    CArchiverTaskGroup group(cache.data());
    QList<CEvent> processed;
    processed.reserve(qMin(rowCount, kArchiverTaskGroupEvents));
    // The whole-read sources of the rows a group starting at the current row
    // takes, read before the group holds the database lock; a file that
    // changes meanwhile is read again by the group.
    const CPath root = space->getSpaceRoot();
    QList<CPath> ahead;
    const auto beginGroup = [&]() {
        if (cache && rows.isValid()) {
            const int at = rows.at();
            ahead.clear();
            qint64 aheadBytes = 0;
            int aheadRows = 0;
            bool valid = true;
            while (valid && aheadRows < kArchiverTaskGroupEvents) {
                CEvent next(CEventType::ET_EndOfStream);
                if (next.loadEvent(rows.valueAsByteArray(QStringLiteral("Event"), nullptr, true))) {
                    const qint64 size = archiverTaskContentSize(next);
                    // A streamed source starts a group of its own.
                    if (aheadRows > 0
                        && (aheadBytes + size > kArchiverTaskGroupBytes || size > CVersionCache::kBatchWholeRead))
                        break;
                    aheadBytes += size;
                    const CPath source = archiverTaskWholeSource(next, root, CVersionCache::kBatchWholeRead);
                    if (!source.isEmpty())
                        ahead << source;
                }
                ++aheadRows;
                valid = rows.next();
            }
            rows.seek(at);
            cache->prefetchBatchSources(ahead);
        }
        return group.begin();
    };
    const auto commitGroup = [&]() {
        const bool committed = group.commit([&]() { return deleteEventFS(processed); });
        processed.clear();
        return committed;
    };
    bool normalEnd = true;
    bool more = rows.next();
    while (more) {
        // The run's budget yields to nothing while a snapshot waits or API
        // events are queued: those need the rows gone first.
        const bool checkExpiry
            = !space->isSnapshotRequested() && !guiEventManager->hasNext(CGuiEventManager::PS_Queued);
        if (!isRunnable(checkExpiry, true))
            break;
        const unsigned int rowID = rows.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        const QByteArray bytes = rows.valueAsByteArray(QStringLiteral("Event"), nullptr, true);
        CEvent event(CEventType::ET_EndOfStream);
        const bool usable = event.loadEvent(bytes) && checkEvent(event);
        const qint64 size = usable ? archiverTaskContentSize(event) : 0;
        if (group.isOpen() && !group.fits(size) && !commitGroup()) {
            normalEnd = false;
            break;
        }
        if (!group.isOpen() && !beginGroup()) {
            normalEnd = false;
            break;
        }
        // A package without room for the first entry ends before the group.
        if (!group.fits(size) && (!commitGroup() || !beginGroup())) {
            normalEnd = false;
            break;
        }
        event.m_Header.setEventID(rowID);
        if (!usable) {
            processed << event;
            ++group.events;
            more = rows.next();
            continue;
        }
        event.m_Header.setEventOrigin(CEventType::EO_Internal);
        applyForcing(event, delayMinutes, archiverTaskNow());
        CEvent attempt = event;
        CFSDBOperations::Status status = processEvent(archiver, attempt);
        if (status == CFSDBOperations::Error && group.full()) {
            // The package had less room than the event said: the entry goes
            // into the next group, after the package ends.
            if (!commitGroup() || !beginGroup()) {
                normalEnd = false;
                break;
            }
            attempt = event;
            status = processEvent(archiver, attempt);
        }
        if (status == CFSDBOperations::Success || status == CFSDBOperations::Skip) {
            processed << attempt;
        } else if (status == CFSDBOperations::Delay) {
            m_HasDelayedVersions = true;
            if (m_LastDelayedPass == 0)
                m_LastDelayedPass = archiverTaskNow();
            processed << attempt;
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
        ++group.events;
        group.bytes += size;
        more = rows.next();
    }
    rows.clear();

    if (group.isOpen() && !commitGroup()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        normalEnd = false;
    }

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

    // A run's rows, events and result sets were freed in the threads'
    // malloc arenas, which keep such memory: handed back once per run, the
    // agent's size follows the run, not the number of files archived.
    if (rowCount > 0)
        ::malloc_trim(0);

    if (isRunnable(false, true) || (hasExpired() && !hasUnconfirmedCacheReservation()))
        schedule(rowCount > 0 && normalEnd ? 0 : kArchiverTaskRetryMs);
}
