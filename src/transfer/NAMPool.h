#pragma once

#include <QMap>
#include <QMutex>

class QNetworkAccessManager;
class QThread;

// One network access manager per thread, shared by every HTTP engine of that
// thread: a manager works only on the thread that made it, and the agent
// sends requests from the main thread and every task thread. A manager is
// made on a thread's first request, with a proxy-credential handler as its
// child. Once released for good (shut-down) the pool gives out nothing for
// the rest of the process, and nothing while the application is not running.
// Any thread calls in; the map is guarded by m_Mutex. The one pool of the
// process is CHTTPImpl's; tests make their own.
class CNAMPool
{
    Q_DISABLE_COPY(CNAMPool)

public:
    CNAMPool() = default;
    // The exit path: released, every manager deleted at once.
    ~CNAMPool();

    // The calling thread's manager, made on first use; null when the
    // application is not running or the pool was released.
    QNetworkAccessManager *aquire();
    // Drops the calling thread's manager (deleted later, on its thread).
    void release();
    // Releases the pool for good; every manager is deleted later.
    void releaseAll();
    bool isReleased() const;

private:
    void deleteAllNow();

    // Guarded by m_Mutex:
    QMap<QThread *, QNetworkAccessManager *> m_Managers;
    mutable QMutex m_Mutex;
    bool m_Released = false;
};
