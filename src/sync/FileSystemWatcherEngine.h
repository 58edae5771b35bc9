#pragma once

#include <QList>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include "kernel/Kernel.h"
#include "sync/WatchDescriptor.h"

class CPath;

// The waits of the watcher thread and of the facade's shut-down; short in
// tests.
struct CFileSystemWatcherTiming
{
    // Looked at again at least this often while idle.
    unsigned long idleWaitMs = 50000;
    // The facade's shutdown(true) waits at most rounds x round wait.
    int shutdownRounds = 5;
    unsigned long roundWaitMs = 2000;
};

// The thread of the file-system watcher ("WATCH") and what its platform
// engines share. Created (not started) with the watcher facade, which the
// space manager owns; startThread() moves the object into its own thread, so
// its slots and the platform objects it makes run there.
//
//   run():  idle wait while no Space can be watched (woken by
//           interruptEngine, else every idle period)
//        -> initialize() -> addAndRemoveWatchers() -> process() (the
//           platform watches until told to stop) -> finalize() -> again,
//           until an interruption was requested.
//
// Results leave as notifications to the Spaces (their buffers), scan
// requests through the space manager and the watcher error (space error bit
// 512) on the Spaces. Spaces are fetched without a Space lock; what is called
// on them locks them itself.
class CFileSystemWatcherEngine : public QThread, public CKernel
{
    Q_OBJECT

public:
    using Timing = CFileSystemWatcherTiming;

    explicit CFileSystemWatcherEngine(const Timing &timing = Timing());
    ~CFileSystemWatcherEngine() override;

    void run() override;
    virtual bool isRunnable() = 0;
    virtual bool spaceRunnabilityChanged(quint32 spaceID) = 0;
    virtual bool initialize() = 0;
    virtual bool finalize() = 0;
    // Watches until told to stop; false on a failure.
    virtual bool process() = 0;
    virtual bool addWatcher(const CWatchDescriptor &wd) = 0;
    virtual bool removeWatcher(const CWatchDescriptor &wd) = 0;

    bool startThread();
    // Wakes the idle wait, then hands the Space to the platform engine.
    bool interruptEngine(quint32 spaceID);
    // Ends the thread's event loop, if one runs; any thread.
    void quitEventLoop();
    bool isAnyWatcherRunnable() const;
    // Adds the watch of every watchable Space and removes the others; a Space
    // whose watch could be set up (or removed) loses the watcher error, any
    // other gets it.
    bool addAndRemoveWatchers();
    bool addAndRemoveWatcher(quint32 spaceID);

    bool isFiltered(const CWatchDescriptor &wd, const CPath &path) const;
    // The folders go to the Space's notification buffer; false when the Space
    // is gone.
    bool setNotifications(const CWatchDescriptor &wd, const QList<CPath> &paths);
    // A full error scan of the descriptor's Space, at once.
    bool triggerRescan(const CWatchDescriptor &wd);
    void setSpaceError(quint32 spaceID);
    void unsetSpaceError(quint32 spaceID);
    void checkResetSpaceError(quint32 spaceID, bool ok);
    void setSpaceErrorAllSpaces();

    const Timing &getTiming() const { return m_Timing; }

protected:
    // Asks the thread to stop and waits until it ended; a derived engine
    // calls it in its destructor, while its operations still exist.
    void stopThreadAndWait();
    // One Space's watch set up or removed, its error bit following. Only on
    // the engine's thread (or while it does not run): the platform's watch
    // list has no lock; other threads ask through queueToEngine().
    void addOrRemoveWatcher(quint32 spaceID, const CPath &root, bool watchable);
    // Queues a call of the named slot on the engine's thread; false while
    // run() does not run (before, or once the thread has ended). Waking the
    // thread's event loop writes to its wake-up descriptor, which the thread
    // makes when it starts and closes when it ends: the post and the start
    // and end of run() are ordered by m_WakeMutex, so no write can reach a
    // closed (or reused) descriptor.
    bool queueToEngine(const char *slot);

    const Timing m_Timing;
    // Held by run() only around its idle wait.
    QMutex m_Mutex;
    QWaitCondition m_WaitCondition;

private:
    // The body of run(), until the thread should end.
    void runPasses();

    // Guards m_Running, and is held over every wake-up of the event loop
    // from another thread. Taken after the facade's mutex; nothing else is
    // taken under it.
    QMutex m_WakeMutex;
    // True from the start of run() to its end: the thread's event dispatcher
    // (and its wake-up descriptor) exists all that time. A wake-up outside
    // it is dropped; run() looks at every Space when it starts anyway.
    bool m_Running = false;
};
