/*
 * Hands the calls of the watcher's owner to one engine object, which does the watching in its own
 * thread. A private holder keeps the engine given to the constructor, or makes the Linux one, and
 * deletes it together with the facade. Starting, stopping and the two state queries combine the
 * engine's thread state with a flag that remembers whether a start was asked for.
 */
#include "FileSystemWatcher.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "sync/LinuxFileSystemWatcherEngine.h"

// The facade's engine holder; the platform factory picks the engine.
class CFileSystemWatcherPrivate
{
public:
    CFileSystemWatcherPrivate(CFileSystemWatcher *watcher, CFileSystemWatcherEngine *engine)
        : q(watcher)
        , m_Engine(engine)
    {
        initialize();
    }
    virtual ~CFileSystemWatcherPrivate() { finalize(); }

    CFileSystemWatcherEngine *createEngine() { return new CLinuxFileSystemWatcherEngine; }
    void initialize()
    {
        // A given engine is kept; only a null one is replaced by the platform's, so m_Engine is
        // set once the constructor is through.
        if (!m_Engine)
            m_Engine = createEngine();
    }
    void finalize()
    {
        delete m_Engine;
        m_Engine = nullptr;
    }

    CFileSystemWatcher *q;
    CFileSystemWatcherEngine *m_Engine;

private:
    Q_DISABLE_COPY(CFileSystemWatcherPrivate)
};

CFileSystemWatcher::CFileSystemWatcher()
    : d(new CFileSystemWatcherPrivate(this, nullptr))
{
}

CFileSystemWatcher::CFileSystemWatcher(CFileSystemWatcherEngine *engine)
    : d(new CFileSystemWatcherPrivate(this, engine))
{
}

CFileSystemWatcher::~CFileSystemWatcher()
{
    delete d;
}

bool CFileSystemWatcher::startUp()
{
    QMutexLocker locker(&m_Mutex);
    KM_ASSERT_RETURN(d->m_Engine, false);
    // Never reset: from here on isFinished() depends on the thread alone.
    m_Started = true;
    return d->m_Engine->startThread();
}

bool CFileSystemWatcher::spaceRunnabilityChanged(quint32 spaceID)
{
    QMutexLocker locker(&m_Mutex);
    KM_ASSERT_RETURN(d->m_Engine, false);
    return d->m_Engine->interruptEngine(spaceID);
}

void CFileSystemWatcher::shutdown(bool wait)
{
    CFileSystemWatcherEngine *engine = nullptr;
    {
        QMutexLocker locker(&m_Mutex);
        KM_ASSERT_RETURN_VOID(d->m_Engine);
        engine = d->m_Engine;
        // The request comes first, so that a thread woken by the next two calls, from its event
        // loop or its idle wait, already finds it set.
        engine->requestInterruption();
        engine->quitEventLoop();
        engine->interruptEngine(0);
    }
    if (!wait)
        return;
    // Waited for without the mutex: the events delivered meanwhile run slots
    // that take Spaces and the database, and a Space's phase change asks this
    // facade (under that Space's lock) to interrupt the engine. The engine
    // lives as long as the facade.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    const CFileSystemWatcherEngine::Timing &timing = engine->getTiming();
    // With the default timing the waits add up to 5 x 2000 ms, so 10 seconds at most, plus the
    // time the delivered events take.
    for (int round = 0; round < timing.shutdownRounds; ++round) {
        if (engine->isFinished())
            break;
        // A wait condition does not remember a wake-up, so every round sends a new one.
        engine->interruptEngine(0);
        if (engine->wait(timing.roundWaitMs))
            break;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    if (!engine->isFinished())
        KM_WARNING << "The file-system watcher did not end in time.";
}

bool CFileSystemWatcher::isRunning() const
{
    QMutexLocker locker(&m_Mutex);
    KM_ASSERT_RETURN(d->m_Engine, false);
    // Between the stop request and the end of the thread, both this and isFinished() are false.
    return d->m_Engine->isRunning() && !d->m_Engine->isInterruptionRequested();
}

bool CFileSystemWatcher::isFinished() const
{
    QMutexLocker locker(&m_Mutex);
    KM_ASSERT_RETURN(d->m_Engine, false);
    return d->m_Engine->isFinished() || !m_Started;
}

CFileSystemWatcherEngine *CFileSystemWatcher::getEngineForTesting() const
{
    QMutexLocker locker(&m_Mutex);
    return d->m_Engine;
}
