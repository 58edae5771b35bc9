#include "LocalRoadRun.h"

#include <memory>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <QDir>
#include <QDirIterator>
#include <QHash>
#include <QFile>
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
    , m_Clock(&clock)
    , m_Tasks(tasks)
{
}

CLocalRoadRun::CLocalRoadRun(CSpaceFixture &fixture, CScopedTaskManager &tasks)
    : m_Fixture(fixture)
    , m_Clock(nullptr)
    , m_Tasks(tasks)
{
}

CLocalRoadRun::~CLocalRoadRun()
{
    if (m_Running)
        stop();
}

void CLocalRoadRun::start(bool loadFromDatabase, const std::function<void()> &beforeToggle)
{
    resetTaskGates();
    CSpaceManager *manager = m_Fixture.manager();
    if (loadFromDatabase) {
        CUserManager::instance()->initAddressBook();
        manager->initSpaces();
    }
    m_Tasks->initialize();
    manager->initSpaceTasks();
    if (beforeToggle)
        beforeToggle();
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
    // While still stopping, as the agent notes it.
    m_Fixture.manager()->noteOrderlyStop();
    resetTaskGates();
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
            if (m_Clock && quiet())
                m_Clock->advance(kLocalRoadClockStep);
            return false;
        },
        timeoutMs);
}

namespace {

// Whether an inotify descriptor of this process watches the folder: the
// kernel lists each watch's inode and device in the descriptor's fdinfo, so
// the test asks the kernel instead of reaching into the engine's thread.
bool localRoadRunInotifyWatches(const QString &folder)
{
    struct stat info;
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0)
        return false;
    const QByteArray inode = "ino:" + QByteArray::number(qulonglong(info.st_ino), 16) + ' ';
    // The kernel prints its own device encoding: major above bit 20.
    const qulonglong kernelDevice = (qulonglong(major(info.st_dev)) << 20) | minor(info.st_dev);
    const QByteArray device = "sdev:" + QByteArray::number(kernelDevice, 16);
    const QDir fds(QStringLiteral("/proc/self/fdinfo"));
    for (const QString &fd : fds.entryList(QDir::Files)) {
        QFile file(fds.filePath(fd));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith("inotify wd:") && line.contains(' ' + inode) && line.contains(device))
                return true;
        }
    }
    return false;
}

} // namespace

bool CLocalRoadRun::waitForWatch(quint32 spaceID, int timeoutMs)
{
    QString root;
    {
        QSharedPointer<CSpace> space = KM_GET_SPACE(m_Fixture.manager(), spaceID, CSpace::LK_None);
        if (!space)
            return false;
        root = space->getSpaceRoot().absolutePathAndName();
    }
    return localRoadWaitForWatch(root, timeoutMs);
}

bool localRoadWaitForWatch(const QString &folder, int timeoutMs)
{
    return waitUntil([&] { return localRoadRunInotifyWatches(folder); }, timeoutMs);
}

bool CLocalRoadRun::drained(CSpace &space)
{
    if (space.hasFSNotifications() || !space.getCurrentScanJob().isNull() || !space.getNextScanJob().isNull())
        return false;
    CDBQuery rows
        = localRoadQuery(QStringLiteral("SELECT COUNT(*) FROM tbl_eventfs WHERE SpaceID = ?"), space.getSpaceID());
    return rows.next() && rows.value(0).toInt() == 0;
}

bool CLocalRoadRun::idle(CSpace &space)
{
    if (!drained(space))
        return false;
    for (const char *table : {"tbl_eventout", "tbl_eventin", "tbl_transferout", "tbl_transferload"}) {
        CDBQuery rows = localRoadQuery(
            QStringLiteral("SELECT COUNT(*) FROM %1 WHERE SpaceID = ?").arg(QLatin1String(table)), space.getSpaceID());
        if (!rows.next() || rows.value(0).toInt() != 0)
            return false;
    }
    return true;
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
