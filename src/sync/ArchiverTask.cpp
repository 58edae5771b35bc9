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
#include "sync/ArchiveManager.h"
#include "sync/Archiver.h"
#include "sync/FSDBOperations.h"
#include "sync/FileRecord.h"
#include "sync/GuiEventManager.h"
#include "sync/VersionCache.h"
#include "sync/WorkingCacheManager.h"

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

// The entry a created or modified event names.
struct SArchiverTaskFacts
{
    QString path;
    QString name;
};

SArchiverTaskFacts archiverTaskFacts(CEvent &event)
{
    if (event.getEventType() == CEventType::ET_FS_FileModified)
        return {event.m_FSFileModifiedEvent.getPath(), event.m_FSFileModifiedEvent.getName()};
    return {event.m_FSFileCreatedEvent.getPath(), event.m_FSFileCreatedEvent.getName()};
}

CPath archiverTaskEntryPath(const CPath &root, const SArchiverTaskFacts &facts)
{
    return CPath(root).append(CPath(facts.path)).append(CPath(facts.name));
}

} // namespace

// One group of the run, in three steps, so that no database lock is held
// while its contents are copied and synced:
//   begin: the cache's group (no lock; its first entry takes the package lock)
//     -> the staged contents copied into the package
//   seal: package synced, package lock given up ("batch-sealed")
//   record: transaction -> rows and events of each event (an entry that is
//     still needed is copied into the reopened package, under the
//     transaction) -> commit: the batch mark moved to a recorded entry if
//     need be -> package synced again if it grew -> rows deleted -> commit
//     -> flag cleared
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

    bool isOpen() const { return m_Open; }

    void begin()
    {
        if (m_Cache)
            m_Cache->beginBatch();
        m_Open = true;
        m_Recorded.clear();
    }

    bool seal() { return !m_Cache || (!m_Cache->batchBroken() && m_Cache->syncBatch()); }

    bool record()
    {
        m_Transaction.reset(new CDBTransactionGuard);
        if (!m_Transaction->begin()) {
            m_Transaction.reset();
            return false;
        }
        return true;
    }

    bool full() const { return m_Cache && m_Cache->batchFull(); }

    // Entries whose rows commit with the group.
    void recorded(const QList<QByteArray> &names) { m_Recorded << names; }

    // `rows` deletes the group's file-change rows inside the transaction.
    bool commit(const std::function<bool()> &rows)
    {
        if (!m_Open)
            return true;
        if (!m_Transaction) {
            abandon();
            return false;
        }
        // A start after a crash between the commit and the cleared flag
        // keeps the package only when the mark's entry has its row.
        if (m_Cache && !m_Recorded.isEmpty()) {
            const QByteArray mark = m_Cache->batchMark();
            if (!mark.isEmpty() && !m_Recorded.contains(mark) && !m_Cache->remarkBatch(m_Recorded.first())) {
                abandon();
                return false;
            }
        }
        if ((m_Cache && (m_Cache->batchBroken() || !m_Cache->syncBatch())) || !rows()) {
            abandon();
            return false;
        }
        const bool committed = m_Transaction->commit();
        m_Transaction.reset();
        m_Open = false;
        if (!committed) {
            if (m_Cache)
                m_Cache->finishBatch(false);
            return false;
        }
        // The rows are in: a flag that stays set is resolved from the batch
        // mark, never by writing the copy back over committed entries. When
        // no row names an entry of the group (its events were handed back or
        // found nothing new), the package is written back instead.
        if (m_Cache && !m_Cache->finishBatch(!m_Recorded.isEmpty()) && !m_Recorded.isEmpty())
            KM_WARNING << "Failed to finish a group of archived versions";
        return true;
    }

    void abandon()
    {
        if (!m_Open)
            return;
        m_Open = false;
        // Rolled back first: the package is then written back, as no row
        // names the group's entries.
        if (m_Transaction) {
            m_Transaction->rollback();
            m_Transaction.reset();
        }
        if (m_Cache)
            m_Cache->finishBatch(false);
    }

private:
    CVersionCache *const m_Cache;
    std::unique_ptr<CDBTransactionGuard> m_Transaction;
    bool m_Open = false;
    QList<QByteArray> m_Recorded;
};

// One file-change row of a group.
struct SArchiverTaskItem
{
    int at = -1;
    unsigned int rowID = 0;
    CEvent event {CEventType::ET_EndOfStream};
    bool usable = false;
    qint64 size = 0;
    // Its file staged for the group's copy (m_StagedImports key), or empty.
    QString staged;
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

bool CArchiverTask::stageEvent(CArchiver &archiver, const CEvent &ev)
{
    return archiver.stageCreateOrModify(ev);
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
    CArchiveManager *archive = CArchiveManager::instance();
    CArchiverTaskGroup group(cache.data());
    const CPath root = space->getSpaceRoot();
    const auto keepGoing = [this]() { return isRunnable(false, true); };
    QList<SArchiverTaskItem> items;
    items.reserve(qMin(rowCount, kArchiverTaskGroupEvents));
    QList<CEvent> processed;
    processed.reserve(qMin(rowCount, kArchiverTaskGroupEvents));
    QList<CPath> ahead;
    bool handedBackInRun = false;
    int emptyGroups = 0;
    bool normalEnd = true;
    bool more = rows.next();
    while (more) {
        // The run's budget yields to nothing while a snapshot waits or API
        // events are queued: those need the rows gone first.
        const bool checkExpiry
            = !space->isSnapshotRequested() && !guiEventManager->hasNext(CGuiEventManager::PS_Queued);
        if (!isRunnable(checkExpiry, true))
            break;

        // 1. The group's rows: 256 events or 64 MiB, a streamed source
        // joining no group that holds others.
        items.clear();
        qint64 groupBytes = 0;
        while (more && items.size() < kArchiverTaskGroupEvents) {
            SArchiverTaskItem item;
            item.at = rows.at();
            item.rowID = rows.valueAsUInt(QStringLiteral("ID"), nullptr, true);
            item.usable = item.event.loadEvent(rows.valueAsByteArray(QStringLiteral("Event"), nullptr, true))
                && checkEvent(item.event);
            item.size = item.usable ? archiverTaskContentSize(item.event) : 0;
            if (!items.isEmpty()
                && (groupBytes + item.size > kArchiverTaskGroupBytes || item.size > CVersionCache::kBatchWholeRead))
                break;
            groupBytes += item.size;
            item.event.m_Header.setEventID(item.rowID);
            if (item.usable) {
                item.event.m_Header.setEventOrigin(CEventType::EO_Internal);
                applyForcing(item.event, delayMinutes, archiverTaskNow());
            }
            items << item;
            more = rows.next();
        }
        // Where the run goes on when the group stops before its end.
        const auto resumeAt = [&](int index) {
            if (index < items.size()) {
                rows.seek(items.at(index).at);
                more = rows.isValid();
            }
        };

        // 2. Preparation, without the database lock between reads: which
        // files bring content, and the names their versions will get. The
        // run's budget bounds it: the group ends before the first event the
        // budget leaves unprepared, and the next run begins there. Else a
        // run whose preparation alone outlasts the budget records one event
        // and prepares all the others again in the next run.
        archiver.m_StagedImports.clear();
        ahead.clear();
        int prepared = 0;
        for (; prepared < items.size(); ++prepared) {
            if (prepared > 0 && !isRunnable(checkExpiry, true))
                break;
            SArchiverTaskItem &item = items[prepared];
            if (!item.usable || !stageEvent(archiver, item.event))
                continue;
            const SArchiverTaskFacts facts = archiverTaskFacts(item.event);
            item.staged = archiverTaskEntryPath(root, facts).absolutePathAndName();
            if (item.size <= CVersionCache::kBatchWholeRead)
                ahead << CPath(item.staged);
        }
        if (prepared < items.size()) {
            resumeAt(prepared);
            items.erase(items.begin() + prepared, items.end());
        }

        // 3. The contents into the package, holding the package lock only.
        if (cache && !ahead.isEmpty())
            cache->prefetchBatchSources(ahead);
        group.begin();
        int cut = items.size();
        for (int i = 0; i < items.size() && archive; ++i) {
            if (items.at(i).staged.isEmpty())
                continue;
            if (!keepGoing())
                break;
            const auto staged = archiver.m_StagedImports.find(items.at(i).staged);
            if (staged == archiver.m_StagedImports.end())
                continue;
            const CWorkingCacheReservation reservation(
                this, qint64(double(staged->size) * 1.01), CWorkingCacheReservation::RT_LowPriority);
            if (!reservation.isConfirmed())
                break;
            QByteArray resourceID;
            QByteArray digest;
            if (!archive->copyToArchive(
                    keepGoing, m_SpaceID, CPath(items.at(i).staged), staged->name, resourceID, digest, false)) {
                if (group.full()) {
                    // The package has no room: the group ends before this
                    // event, and the package with it.
                    cut = i;
                    break;
                }
                continue;
            }
            // Only bytes of the file as staged count; else the recording
            // copies it again and this entry stays dead bytes.
            CFSDBOperations::SStagedImport after;
            if (CFSDBOperations::stagedFileFacts(CPath(items.at(i).staged), after)
                && after.sameFile(*staged) && !resourceID.isEmpty() && !digest.isEmpty()) {
                staged->resourceID = resourceID;
                staged->digest = digest;
                staged->copied = true;
            }
        }
        if (cut == 0) {
            // Not even the first entry fitted: the package ends, and the
            // same rows make the next group.
            group.abandon();
            resumeAt(0);
            if (++emptyGroups > 2) {
                normalEnd = false;
                break;
            }
            continue;
        }
        emptyGroups = 0;
        if (!group.seal() || !group.record()) {
            group.abandon();
            resumeAt(0);
            normalEnd = false;
            break;
        }

        // 4. The rows, events and log of each event, in one transaction. The
        // recording has a budget of its own: the time the preparation took is
        // not charged to the events it prepared.
        CElapsedTimer recording;
        recording.start();
        archiver.m_RecordStaged = true;
        processed.clear();
        int stop = cut;
        bool endRun = false;
        bool budgetEnd = false;
        // Files handed back: later rows of the group that may depend on
        // them wait for the next run with them.
        QSet<QString> handedBackFiles;
        for (int i = 0; i < cut; ++i) {
            SArchiverTaskItem &item = items[i];
            if (!handedBackFiles.isEmpty() && item.usable
                && (item.staged.isEmpty() || handedBackFiles.contains(item.staged))) {
                stop = i;
                break;
            }
            if (i > 0) {
                const bool expiry = !space->isSnapshotRequested()
                    && !guiEventManager->hasNext(CGuiEventManager::PS_Queued) && getExpiry() > 0
                    && recording.elapsed() > getExpiry();
                if (!isRunnable(false, true) || expiry) {
                    // The rest of the group waits for the next run.
                    budgetEnd = true;
                    stop = i;
                    break;
                }
            }
            if (!item.usable) {
                processed << item.event;
                continue;
            }
            archiver.m_MayHandBack = !item.staged.isEmpty() && !m_HandedBackRows.contains(item.rowID);
            archiver.m_HandedBack = false;
            archiver.m_ImportedEntries.clear();
            CEvent attempt = item.event;
            const CFSDBOperations::Status status = processEvent(archiver, attempt);
            if (archiver.m_HandedBack) {
                // Changed since its copy: its row stays for the next run,
                // which copies it again (its entry here stays dead bytes).
                m_HandedBackRows.insert(item.rowID);
                handedBackFiles.insert(item.staged);
                handedBackInRun = true;
                continue;
            }
            if (status == CFSDBOperations::Success || status == CFSDBOperations::Skip) {
                processed << attempt;
                group.recorded(archiver.m_ImportedEntries);
            } else if (status == CFSDBOperations::Delay) {
                m_HasDelayedVersions = true;
                if (m_LastDelayedPass == 0)
                    m_LastDelayedPass = archiverTaskNow();
                processed << attempt;
                group.recorded(archiver.m_ImportedEntries);
            } else if (status == CFSDBOperations::Error && group.full()) {
                // The package had less room than the event said: the event
                // goes into the next group, after the package ends.
                stop = i;
                break;
            } else if (status == CFSDBOperations::Rescan) {
                archiver.cleanupFSEvents(m_SpaceID);
                processed.clear();
                endRun = true;
                stop = items.size();
                break;
            } else {
                // Abort, Error, WaitForDownload: this row and all later ones
                // stay for the next run.
                endRun = true;
                stop = i;
                break;
            }
        }
        archiver.m_RecordStaged = false;
        archiver.m_MayHandBack = false;
        archiver.m_ImportedEntries.clear();
        const bool committed = group.commit([&]() { return deleteEventFS(processed); });
        processed.clear();
        archiver.m_StagedImports.clear();
        if (!committed) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            normalEnd = false;
            break;
        }
        if (endRun) {
            normalEnd = false;
            break;
        }
        // After a hand-back the run ends: the next one takes the rows left
        // in their order.
        if (budgetEnd || !handedBackFiles.isEmpty())
            break;
        resumeAt(stop);
    }
    if (!handedBackInRun)
        m_HandedBackRows.clear();
    rows.clear();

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
