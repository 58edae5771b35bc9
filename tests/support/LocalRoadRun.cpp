#include "LocalRoadRun.h"

#include <atomic>
#include <memory>

#include <QDir>
#include <QDirIterator>
#include <QHash>
#include <QMetaObject>
#include <QVariant>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/TaskQueue.h"
#include "core/UserManager.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "events/EventWrapper.h"
#include "fs/FSFilter.h"
#include "misc/Path.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "sync/FileSystemWatcher.h"
#include "sync/LinuxFileSystemWatcherEngine.h"

namespace {

// Small enough that a 2000 ms quiet time takes several looks at the
// threads, large enough that idle periods pass quickly.
const qint64 kLocalRoadClockStep = 250;

CDBQuery localRoadQuery(const QString &sql, quint32 spaceID)
{
    CDBQuery query = CDBQuery::mkPrepared(sql);
    query.bindValue(0, spaceID);
    query.execute();
    return query;
}

} // namespace

CLocalRoadRun::CLocalRoadRun(CSpaceFixture &fixture, CFakeClock &clock, CScopedTaskManager &tasks)
    : m_Fixture(fixture)
    , m_Clock(clock)
    , m_Tasks(tasks)
{
}

CLocalRoadRun::~CLocalRoadRun()
{
    if (m_Running)
        stop();
}

void CLocalRoadRun::start(bool loadFromDatabase)
{
    resetTaskGates();
    CSpaceManager *manager = m_Fixture.manager();
    if (loadFromDatabase) {
        CUserManager::instance()->initAddressBook();
        manager->initSpaces();
    }
    m_Tasks->initialize();
    manager->initSpaceTasks();
    manager->toggleSpaceTasks();
    m_Running = true;
}

void CLocalRoadRun::stop()
{
    m_Running = false;
    m_Fixture.manager()->shutdownWatcher(true);
    // Nothing reschedules itself into queues that go away.
    CTask::setApplicationState(CTask::AppStateStopping);
    CTask::unscheduleAllTasks();
    m_Tasks->shutdownTasks(true);
    CTask::unscheduleAllTasks();
    resetTaskGates();
    m_Fixture.manager()->noteOrderlyStop();
}

bool CLocalRoadRun::quiet() const
{
    CTaskManager *manager = m_Tasks.get();
    const CTaskQueue *queues[] = {manager->asapQ(), manager->terminQ(), manager->scanAsapQ(),
        manager->offlineAvailableAsapQ()};
    for (const CTaskQueue *queue : queues) {
        if (!queue || queue->waitingThreadCount() != queue->threadCount())
            return false;
    }
    return true;
}

bool CLocalRoadRun::settle(const std::function<bool()> &condition, int timeoutMs)
{
    return waitUntil(
        [&] {
            if (condition())
                return true;
            if (quiet())
                m_Clock.advance(kLocalRoadClockStep);
            return false;
        },
        timeoutMs);
}

bool CLocalRoadRun::waitForWatch(quint32 spaceID, int timeoutMs)
{
    // The engine's table lives on the watcher thread: it is read there.
    auto answer = std::make_shared<std::atomic<int>>(-1);
    return waitUntil(
        [&] {
            const int seen = answer->load();
            if (seen == 1)
                return true;
            if (seen == -2)
                return false;
            answer->store(-2);
            CFileSystemWatcher *watcher = m_Fixture.manager()->getWatcherForTesting();
            auto *engine = watcher ? dynamic_cast<CLinuxFileSystemWatcherEngine *>(watcher->getEngineForTesting())
                                   : nullptr;
            if (!engine) {
                answer->store(0);
                return false;
            }
            QMetaObject::invokeMethod(engine, [engine, answer, spaceID] {
                bool watched = false;
                for (const CWatchDescriptor &wd : engine->getWatchersForTesting())
                    watched = watched || wd.getSpaceID() == spaceID;
                answer->store(watched ? 1 : 0);
            });
            return false;
        },
        timeoutMs);
}

bool CLocalRoadRun::drained(CSpace &space)
{
    if (space.hasFSNotifications() || !space.getCurrentScanJob().isNull() || !space.getNextScanJob().isNull())
        return false;
    CDBQuery rows
        = localRoadQuery(QStringLiteral("SELECT COUNT(*) FROM tbl_eventfs WHERE SpaceID = ?"), space.getSpaceID());
    return rows.next() && rows.value(0).toInt() == 0;
}

CLocalRoadState CLocalRoadState::read(quint32 spaceID)
{
    CLocalRoadState state;
    QHash<quint32, int> indexByFile;
    QHash<QByteArray, int> indexByGlobalID;
    // Visible (4), neither trashed (2) nor a folder (1).
    CDBQuery files = localRoadQuery(QStringLiteral("SELECT ID, Path, Name, GlobalID FROM tbl_file WHERE SpaceID = ? "
                                                   "AND (Flags & 7) = 4 ORDER BY Path, Name, ID"),
        spaceID);
    while (files.next()) {
        const int index = state.visibleFiles.size();
        indexByFile.insert(files.value(0).toUInt(), index);
        const QByteArray globalID = files.value(3).toByteArray();
        indexByGlobalID.insert(globalID, index);
        state.visibleFiles << files.value(1).toString() + files.value(2).toString();
        state.globalIDs << QString::fromLatin1(globalID);
        state.versions << 0;
        state.archivedVersions << 0;
        state.createEvents << 0;
    }
    CDBQuery versions = localRoadQuery(
        QStringLiteral("SELECT FileID, ResourceID, Flags FROM tbl_version WHERE SpaceID = ?"), spaceID);
    while (versions.next()) {
        const bool content = !versions.value(1).toByteArray().isEmpty();
        if (!content)
            ++state.delayedVersions;
        const int index = indexByFile.value(versions.value(0).toUInt(), -1);
        if (index < 0)
            continue;
        ++state.versions[index];
        if (content && (versions.value(2).toUInt() & 4) != 0)
            ++state.archivedVersions[index];
    }
    CDBQuery events = localRoadQuery(QStringLiteral("SELECT Event FROM tbl_eventout WHERE SpaceID = ?"), spaceID);
    while (events.next()) {
        CEvent event(CEventType::ET_EndOfStream);
        if (!event.loadEvent(events.value(0).toByteArray())
            || event.getEventType() != CEventType::ET_CreateFileVersion)
            continue;
        const int index = indexByGlobalID.value(event.m_CreateFileVersionEvent.getFileGlobalID(), -1);
        if (index < 0)
            ++state.strayCreateEvents;
        else
            ++state.createEvents[index];
    }
    return state;
}

QStringList localRoadFilesOnDisk(const QString &root)
{
    QStringList files;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (CFSFilter::instance()->isFiltered(CPath(path)))
            continue;
        files << QLatin1Char('/') + base.relativeFilePath(path);
    }
    files.sort();
    return files;
}
