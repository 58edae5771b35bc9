#pragma once

#include <memory>

#include <QMap>
#include <QString>

#include "sync/FileSystemWatcherEngine.h"

class CLinuxWatcherImpl;
class IInotifyKernel;

// The watcher engine on Linux inotify. Keeps the registered Space roots,
// runs the watcher thread's event loop while watching, turns each kernel
// event into a notification of the changed entry's parent folder for its
// Space, and answers a kernel queue overflow with an error scan of every
// registered Space. Its inotify object (CLinuxWatcherImpl) exists between
// initialize() and finalize(); both, and every slot, run on the watcher
// thread, so m_Watchers needs no lock. Other threads reach it only through
// spaceRunnabilityChanged (queued) and the thread's quit/interruption.
class CLinuxFileSystemWatcherEngine : public CFileSystemWatcherEngine
{
    Q_OBJECT

public:
    // Kernel calls go to `kernel` when given (tests), else to the system.
    explicit CLinuxFileSystemWatcherEngine(
        const Timing &timing = Timing(), std::shared_ptr<IInotifyKernel> kernel = nullptr);
    ~CLinuxFileSystemWatcherEngine() override;

    bool isRunnable() override;
    // Has every Space looked at again on the engine's thread.
    bool spaceRunnabilityChanged(quint32 spaceID) override;
    bool initialize() override;
    bool finalize() override;
    bool process() override;
    // Registers the root once its whole tree is watched; a registered root
    // answers true at once.
    bool addWatcher(const CWatchDescriptor &wd) override;
    bool removeWatcher(const CWatchDescriptor &wd) override;

    // For tests (on the engine's thread, or while it does not run).
    CLinuxWatcherImpl *getWatcherImplForTesting() const { return m_Watcher; }
    QList<CWatchDescriptor> getWatchersForTesting() const { return m_Watchers.values(); }

public slots:
    void onNotification(CPath root, CPath relativePath, int mask);
    void onCheckSpaces();
    void onOverflow();
    // A root whose tree could no longer be watched whole was dropped.
    void onWatchFailed(CPath root);

private:
    Q_DISABLE_COPY(CLinuxFileSystemWatcherEngine)

    // The registered roots by their path's text.
    QMap<QString, CWatchDescriptor> m_Watchers;
    CLinuxWatcherImpl *m_Watcher = nullptr;
    std::shared_ptr<IInotifyKernel> m_Kernel;
};
