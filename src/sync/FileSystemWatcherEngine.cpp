/*
 * Drives the virtual steps of a platform engine in a loop on one thread: each pass idles until
 * some Space can be watched, sets the platform up, brings the watches in line with the Spaces,
 * watches, and tears down again. Other threads reach it through the wait condition while it idles
 * and through its event loop, the latter only while m_Running is true. Outcomes go to the Spaces
 * as notifications, error scans or the E_MonitoringFailed error, and without a space manager these
 * steps do nothing.
 */
#include "FileSystemWatcherEngine.h"

#include <QMutexLocker>

#include "core/ScanJob.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "fs/FSFilter.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

CFileSystemWatcherEngine::CFileSystemWatcherEngine(const Timing &timing)
    : QThread(nullptr)
    , m_Timing(timing)
{
    setObjectName(QStringLiteral("WATCH"));
}

CFileSystemWatcherEngine::~CFileSystemWatcherEngine() = default;

void CFileSystemWatcherEngine::stopThreadAndWait()
{
    // Set before the two wake-ups, since the woken thread decides by this flag whether to end.
    requestInterruption();
    quitEventLoop();
    m_WaitCondition.wakeAll();
    // Also for a thread that already ended: wait() returns at once then, and
    // orders the thread's last steps before the destruction that follows.
    if (QThread::currentThread() != this)
        wait();
}

void CFileSystemWatcherEngine::run()
{
    {
        QMutexLocker locker(&m_WakeMutex);
        // Set before the first pass, so a slot queued while the thread still sets up is accepted
        // and stays posted until an event loop runs.
        m_Running = true;
    }
    runPasses();
    // From here on the thread tears down its event dispatcher (and closes its
    // wake-up descriptor): no other thread may wake it any more.
    QMutexLocker locker(&m_WakeMutex);
    // Taking the mutex waits for a wake-up in progress; a later one finds false and is dropped.
    m_Running = false;
}

void CFileSystemWatcherEngine::runPasses()
{
    for (;;) {
        if (!isRunning() || isInterruptionRequested())
            return;
        {
            QMutexLocker locker(&m_Mutex);
            // A wake-up only says that something may have changed, so the condition is tested
            // again each time. With the default timing, a change that came without a wake-up is
            // noticed after 50 seconds at most.
            while (isRunning() && !isInterruptionRequested() && !isAnyWatcherRunnable()) {
                m_WaitCondition.wait(&m_Mutex, m_Timing.idleWaitMs);
                if (isInterruptionRequested())
                    break;
            }
        }
        if (isInterruptionRequested())
            return;
        // A failure here ends the thread without finalize(), whereas a failed process() still goes
        // through finalize() and on to the next pass.
        if (!initialize()) {
            KM_CRITICAL << "failed to initialize ...";
            setSpaceErrorAllSpaces();
            return;
        }
        // The result needs no check: a watch that fails marks its own Space with the error, and
        // the other Spaces are still watched.
        addAndRemoveWatchers();
        // False counts as a failure only while the engine is still runnable; a process() that
        // ended because it should stop sets no error.
        if (!process() && isRunnable()) {
            KM_CRITICAL << "error while watching ...";
            setSpaceErrorAllSpaces();
        }
        // The loop goes on after this error too; the next pass clears it again for each Space
        // whose watch is then set up or removed successfully.
        if (!finalize()) {
            KM_CRITICAL << "failed to finalize ...";
            setSpaceErrorAllSpaces();
        }
    }
}

bool CFileSystemWatcherEngine::startThread()
{
    // Must happen before the start and on the thread the object lives in, as Qt lets an object
    // only be pushed away from its current thread. Without it, queued slots would run on the
    // creator's thread.
    moveToThread(this);
    start(QThread::HighPriority);
    return true;
}

bool CFileSystemWatcherEngine::interruptEngine(quint32 spaceID)
{
    m_WaitCondition.wakeAll();
    return spaceRunnabilityChanged(spaceID);
}

void CFileSystemWatcherEngine::quitEventLoop()
{
    QMutexLocker locker(&m_WakeMutex);
    if (m_Running)
        quit();
}

bool CFileSystemWatcherEngine::queueToEngine(const char *slot)
{
    QMutexLocker locker(&m_WakeMutex);
    if (!m_Running)
        return false;
    // The slot is looked up by name at run time and called without arguments, so it must be known
    // to the meta-object system. It is queued even when the caller is the engine's own thread.
    const bool ok = QMetaObject::invokeMethod(this, slot, Qt::QueuedConnection);
    KM_ASSERT(ok);
    return ok;
}

bool CFileSystemWatcherEngine::isAnyWatcherRunnable() const
{
    if (!CTask::isApplicationRunning())
        return false;
    CSpaceManager *manager = sSpaceManager();
    if (!manager)
        return false;
    CSpaceIterator it = manager->getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        if (space->isWatcherRunnable())
            return true;
    }
    return false;
}

// Spaces that are not watchable come here whether or not they ever had a watch, so removeWatcher()
// has to report success when there is nothing to remove; otherwise such a Space would get the
// monitoring error.
void CFileSystemWatcherEngine::addOrRemoveWatcher(quint32 spaceID, const CPath &root, bool watchable)
{
    KM_ASSERT(QThread::currentThread() == this || !isRunning());
    const CWatchDescriptor wd(spaceID, root, true);
    const bool ok = watchable ? addWatcher(wd) : removeWatcher(wd);
    KM_ASSERT(ok);
    checkResetSpaceError(spaceID, ok);
}

bool CFileSystemWatcherEngine::addAndRemoveWatchers()
{
    CSpaceManager *manager = sSpaceManager();
    if (!manager)
        return true;
    CSpaceIterator it = manager->getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None))
        addOrRemoveWatcher(space->getSpaceID(), space->getSpaceRoot(), space->isWatcherRunnable());
    return true;
}

// Returns true also when the Space or the manager is gone; a watch that failed shows only in the
// Space's error.
bool CFileSystemWatcherEngine::addAndRemoveWatcher(quint32 spaceID)
{
    CSpaceManager *manager = sSpaceManager();
    if (!manager)
        return true;
    if (QSharedPointer<CSpace> space = KM_GET_SPACE(manager, spaceID, CSpace::LK_None))
        addOrRemoveWatcher(spaceID, space->getSpaceRoot(), space->isWatcherRunnable());
    return true;
}

bool CFileSystemWatcherEngine::isFiltered(const CWatchDescriptor &wd, const CPath &path) const
{
    Q_UNUSED(wd)
    CFSFilter *filter = CFSFilter::instance();
    // Without a filter instance no path is filtered.
    return filter && filter->isFiltered(path);
}

bool CFileSystemWatcherEngine::setNotifications(const CWatchDescriptor &wd, const QList<CPath> &paths)
{
    KM_ASSERT_RETURN(wd.isValid(), false);
    CSpaceManager *manager = sSpaceManager();
    if (!manager)
        return false;
    QSharedPointer<CSpace> space = KM_GET_SPACE(manager, wd.getSpaceID(), CSpace::LK_None);
    if (!space)
        return false;
    return space->setFSNotifications(paths);
}

bool CFileSystemWatcherEngine::triggerRescan(const CWatchDescriptor &wd)
{
    KM_ASSERT_RETURN(wd.isValid(), false);
    CSpaceManager *manager = sSpaceManager();
    // Having no manager counts as done here, while setNotifications() reports it as false.
    if (!manager)
        return true;
    KM_INFO << "Requested an error scan of the Space. Space:" << wd.getSpaceID();
    manager->triggerScan(wd.getSpaceID(), CScanJob(CScanJob::ST_Error, 0, false));
    return true;
}

void CFileSystemWatcherEngine::setSpaceError(quint32 spaceID)
{
    // Zero is refused, as it names no Space here; a Space that has gone in the meantime is skipped
    // silently.
    KM_ASSERT_RETURN_VOID(spaceID);
    CSpaceManager *manager = sSpaceManager();
    if (!manager)
        return;
    if (QSharedPointer<CSpace> space = KM_GET_SPACE(manager, spaceID, CSpace::LK_None))
        space->setSpaceError(CSpace::E_MonitoringFailed, true);
}

void CFileSystemWatcherEngine::unsetSpaceError(quint32 spaceID)
{
    KM_ASSERT_RETURN_VOID(spaceID);
    CSpaceManager *manager = sSpaceManager();
    if (!manager)
        return;
    if (QSharedPointer<CSpace> space = KM_GET_SPACE(manager, spaceID, CSpace::LK_None))
        space->unsetSpaceError(CSpace::E_MonitoringFailed, true);
}

void CFileSystemWatcherEngine::checkResetSpaceError(quint32 spaceID, bool ok)
{
    if (ok)
        unsetSpaceError(spaceID);
    else
        setSpaceError(spaceID);
}

void CFileSystemWatcherEngine::setSpaceErrorAllSpaces()
{
    CSpaceManager *manager = sSpaceManager();
    if (!manager)
        return;
    CSpaceIterator it = manager->getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None))
        space->setSpaceError(CSpace::E_MonitoringFailed, true);
}
