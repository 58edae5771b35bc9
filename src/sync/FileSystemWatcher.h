#pragma once

#include <QMutex>
#include <QtGlobal>

class CFileSystemWatcherEngine;
class CFileSystemWatcherPrivate;

// Watches the folders of the Spaces and reports changed folders to their
// Spaces, in a thread of its own ("WATCH", the engine). The space manager
// creates the facade when it loads the Spaces, starts it with the Space
// tasks, tells it whenever a Space's watchability changed, shuts it down and
// deletes it once isFinished() holds. Every call serialises on the facade's
// mutex (a short mutex of the lock order in core/SpaceManager.h), except a
// waiting shutdown(), which delivers pending events without it; the engine
// object lives in its own thread once started and as long as the facade.
class CFileSystemWatcher
{
public:
    // The platform's engine.
    CFileSystemWatcher();
    // A given engine, owned from then on (tests).
    explicit CFileSystemWatcher(CFileSystemWatcherEngine *engine);
    virtual ~CFileSystemWatcher();

    virtual bool startUp();
    virtual bool spaceRunnabilityChanged(quint32 spaceID);
    // Asks the thread to stop; with wait, waits a bounded number of rounds
    // for it to end (finished or not afterwards).
    virtual void shutdown(bool wait);
    virtual bool isRunning() const;
    // Also true for a thread that was never started: nothing runs that the
    // owner would have to wait for.
    virtual bool isFinished() const;

    CFileSystemWatcherEngine *getEngineForTesting() const;

private:
    Q_DISABLE_COPY(CFileSystemWatcher)

    CFileSystemWatcherPrivate *d;
    mutable QMutex m_Mutex;
    bool m_Started = false;
};
