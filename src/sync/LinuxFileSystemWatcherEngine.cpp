/*
 * Turns the inotify events of registered roots into change notifications and rescans for their
 * Spaces. Between initialize() and finalize(), process() stays in the thread's event loop while
 * addWatcher() and removeWatcher() keep the map of roots in step with the kernel watches. The
 * inotify object signals over direct connections, so a slot here runs inside the emit and has
 * finished before the next event record is decoded.
 */
#include "LinuxFileSystemWatcherEngine.h"

#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "sync/InotifyKernel.h"
#include "sync/LinuxWatcherImpl.h"

CLinuxFileSystemWatcherEngine::CLinuxFileSystemWatcherEngine(
    const Timing &timing, std::shared_ptr<IInotifyKernel> kernel)
    : CFileSystemWatcherEngine(timing)
    , m_Kernel(std::move(kernel))
{
}

CLinuxFileSystemWatcherEngine::~CLinuxFileSystemWatcherEngine()
{
    // The thread still calls this object's operations until it ends.
    stopThreadAndWait();
    delete m_Watcher;
    m_Watcher = nullptr;
    m_Watchers.clear();
}

bool CLinuxFileSystemWatcherEngine::isRunnable()
{
    return isCurrentThreadRunningNotInteruptRequested() && isAnyWatcherRunnable();
}

// The ID is not used: the queued slot goes over the watchers as a whole, not over one Space.
bool CLinuxFileSystemWatcherEngine::spaceRunnabilityChanged(quint32 spaceID)
{
    Q_UNUSED(spaceID)
    // After the thread ended there is nothing left to look at again.
    queueToEngine("onCheckSpaces");
    return true;
}

bool CLinuxFileSystemWatcherEngine::initialize()
{
    // An object left from an earlier call goes first, which closes its inotify instance before a
    // new one is opened.
    delete m_Watcher;
    m_Watcher = new CLinuxWatcherImpl(this, nullptr, m_Kernel.get());
    const bool ok = bool(connect(m_Watcher, &CLinuxWatcherImpl::notification, this,
        &CLinuxFileSystemWatcherEngine::onNotification, Qt::DirectConnection));
    KM_ASSERT(ok);
    connect(m_Watcher, &CLinuxWatcherImpl::overflow, this, &CLinuxFileSystemWatcherEngine::onOverflow,
        Qt::DirectConnection);
    connect(m_Watcher, &CLinuxWatcherImpl::watchFailed, this, &CLinuxFileSystemWatcherEngine::onWatchFailed,
        Qt::DirectConnection);
    return true;
}

bool CLinuxFileSystemWatcherEngine::finalize()
{
    delete m_Watcher;
    m_Watcher = nullptr;
    // The kernel watches went with the instance: every root must be watched
    // anew by the next pass.
    m_Watchers.clear();
    return true;
}

// Blocks in the event loop, which serves the socket notifier and the queued slots, until exit() or
// quit() ends it; onCheckSpaces() does so once the thread is to stop.
bool CLinuxFileSystemWatcherEngine::process()
{
    exec();
    return true;
}

bool CLinuxFileSystemWatcherEngine::addWatcher(const CWatchDescriptor &wd)
{
    KM_ASSERT_RETURN(m_Watcher, false);
    KM_ASSERT_RETURN(wd.isValid(), false);
    const QString key = wd.getRoot().absolutePathAndName();
    if (m_Watchers.contains(key))
        return true;
    // Registered only once watched: a failed root is tried again next pass.
    if (!m_Watcher->addWatchPath(wd.getRoot(), wd.isRecursive()))
        return false;
    m_Watchers.insert(key, wd);
    return true;
}

bool CLinuxFileSystemWatcherEngine::removeWatcher(const CWatchDescriptor &wd)
{
    KM_ASSERT_RETURN(m_Watcher, false);
    KM_ASSERT_RETURN(wd.isValid(), false);
    // The answer is ignored: a root whose watching failed has already been dropped on both sides,
    // and removing it again changes nothing.
    m_Watcher->removeWatchPath(wd.getRoot());
    m_Watchers.remove(wd.getRoot().absolutePathAndName());
    return true;
}

void CLinuxFileSystemWatcherEngine::onNotification(CPath root, CPath relativePath, int mask)
{
    Q_UNUSED(mask)
    const CWatchDescriptor wd = m_Watchers.value(root.absolutePathAndName());
    // Event paths are relative to the root, but a Space's paths start at "/": "docs/a.txt" becomes
    // "/docs/a.txt", and the folder reported is its parent "/docs".
    const CPath path = relativePath.absoluteTo(CPath("/"));
    if (path.isEmpty())
        return;
    if (isFiltered(wd, path))
        return;
    setNotifications(wd, QList<CPath>() << path.parent());
}

void CLinuxFileSystemWatcherEngine::onCheckSpaces()
{
    if (isCurrentThreadRunningNotInteruptRequested())
        addAndRemoveWatchers();
    else
        exit(0);
}

void CLinuxFileSystemWatcherEngine::onOverflow()
{
    for (const CWatchDescriptor &wd : qAsConst(m_Watchers))
        triggerRescan(wd);
}

void CLinuxFileSystemWatcherEngine::onWatchFailed(CPath root)
{
    const QString key = root.absolutePathAndName();
    // Copied out before the entry goes, because the Space's ID is still needed below. With the
    // entry gone, addWatcher() no longer takes the root for watched and can try it again.
    const CWatchDescriptor wd = m_Watchers.value(key);
    m_Watchers.remove(key);
    if (wd.isValid())
        setSpaceError(wd.getSpaceID());
}
