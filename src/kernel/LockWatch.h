#pragma once

// Catches a thread that waits for the network while it holds a lock. The
// agent waits for servers in nested event loops; a lock held across one
// blocks every other thread that needs it for as long as the server takes,
// and on the main thread the loop runs other requests that take the same
// lock again. So: no lock across a nested loop.
//
// Each thread counts the locks it holds that are watched (the read/write
// locks, CWatchedMutexLocker, CLockWatchGuard), with a short name each. Every
// site that starts a nested loop to wait for a server calls
// checkBeforeNestedLoop() first; when checking is on and the thread holds a
// watched lock, that is a report: a "[Critical]" log line naming the site and
// the locks, the process-wide count, and the hook (the test programs fail
// the test that caused it).
//
// Checking is off in the agent: a lock then costs one atomic read and an
// unlock one thread-local read. The test programs switch it on at start,
// before any lock is taken; a lock taken before that is not counted, and its
// release is ignored.
//
//     CWatchedMutexLocker locker(&m_Mutex, "CMyService");
//     ...                                      // no wait for a server here
//     CLockWatch::checkBeforeNestedLoop("CHttpRequest::download");
//
// A second, separate check, on in every build (the agent included; a test
// program leaves it off with KM_WATCH_NESTED_LOOPS=0): a *nested* loop on
// the main thread is a report, lock or not: one "[Warning]" line naming the
// site ("Started a nested event loop on the main thread while it dispatches
// an event. Where: <site>"), which the sandbox and the end-to-end tests fail
// on, and the hook. It costs nothing per event: the dispatch depth is a
// thread-local counter raised only at the dispatch points below, and the
// check runs only where a wait starts. The main thread serves the HTTP API
// and must not wait for a server at all.
// Nested means started while the thread dispatches an event: inside an outer
// event loop (QThread::loopLevel() > 0), or inside a dispatch point that
// raised the thread's dispatch depth (CLockWatchDispatch: the HTTP kit while
// it hands a request to its handler, the API's entry points, and in the test
// programs every event the application object delivers, which covers the
// timers, queued calls and handlers that QTest::qWait's processEvents runs
// without raising the loop level). Not nested: synchronous engine code that
// a program's own start (or a test function's body) calls at loop level 0
// with no dispatch under way, and anything once the application is closing
// down. The same notion of dispatching decides the sibling report of a bulk
// read of a file's content on the main thread (FileContentWatch.h).
//
// Any thread; the counts are the calling thread's own.

#include <QtGlobal>

#include "kernel/FileContentWatch.h"

class CLockWatch
{
public:
    // What one report tells. The texts live as long as the hook call.
    struct CReport
    {
        const char *where;
        // The held locks, innermost last: "database, Space".
        const char *locks;
        // The call path (one "[bt]" frame a line) when backtraces are on,
        // else empty.
        const char *stack;
    };
    using ReportHook = void (*)(const CReport &report);

    static void setChecking(bool on);
    static bool isChecking();
    // A nested loop on the main thread (see above) is reported, checking
    // on or off (on by default; with checking on and a watched lock held
    // the report names the locks). Shutdown aside: its waits for threads
    // and servers to finish have no request left to serve.
    static void setWatchingMainThreadLoops(bool on);
    static bool isWatchingMainThreadLoops();
    // The calling thread's dispatch depth (CLockWatchDispatch scopes open).
    static int dispatchDepth();
    // True when a loop this thread started now would be nested: it is the
    // main thread (not closing down) and it dispatches an event.
    static bool isDispatchingOnMainThread();
    // Adds the call path to every report (costly: for finding a site), the
    // file-content watch's too.
    static void setBacktraces(bool on);
    static bool isBacktracing();
    // Called on the reporting thread, after the log line; null: none.
    // Returns the hook it replaces.
    static ReportHook setReportHook(ReportHook hook);

    // One hold more (or less) of `lock` by this thread; a re-entrant lock
    // counts its depth. `name` must outlive the hold (a literal).
    static void noteLocked(const void *lock, const char *name);
    static void noteUnlocked(const void *lock);
    // Holds of watched locks by this thread, re-entered ones counted once.
    static int heldCount();

    // True (and reported) when checking is on and this thread holds a
    // watched lock, or (watching main-thread loops) this is the main
    // thread dispatching an event; the caller goes on either way.
    static bool checkBeforeNestedLoop(const char *where);
    // Reports since the process started.
    static int reportCount();
};

// Marks a lock that the code holds anyway (taken and released by other
// means) as held by this thread while the guard lives.
class CLockWatchGuard
{
    Q_DISABLE_COPY(CLockWatchGuard)

public:
    CLockWatchGuard(const void *lock, const char *name);
    ~CLockWatchGuard();

private:
    const void *m_Lock;
};

// Raises the calling thread's dispatch depth while it lives: the code in its
// scope runs on behalf of an event (a request handler, a queued call), so a
// loop it starts on the main thread is nested. A thread-local increment,
// whatever the switches say. It is also one event of the file-content watch
// (FileContentWatch.h): the file content its code moves is counted apart.
class CLockWatchDispatch
{
    Q_DISABLE_COPY(CLockWatchDispatch)

public:
    CLockWatchDispatch();
    ~CLockWatchDispatch();

private:
    const CFileContentEvent m_Event;
};

// QMutexLocker that the watch sees, for a QMutex or QRecursiveMutex whose
// holder must not wait for a server. `name` is a literal.
template<class Mutex>
class CWatchedMutexLocker
{
    Q_DISABLE_COPY(CWatchedMutexLocker)

public:
    CWatchedMutexLocker(Mutex *mutex, const char *name)
        : m_Mutex(mutex)
        , m_Name(name)
    {
        relock();
    }
    ~CWatchedMutexLocker() { unlock(); }

    void unlock()
    {
        if (!m_Locked)
            return;
        m_Locked = false;
        CLockWatch::noteUnlocked(m_Mutex);
        m_Mutex->unlock();
    }
    void relock()
    {
        if (m_Locked || !m_Mutex)
            return;
        m_Mutex->lock();
        m_Locked = true;
        CLockWatch::noteLocked(m_Mutex, m_Name);
    }
    Mutex *mutex() const { return m_Mutex; }

private:
    Mutex *const m_Mutex;
    const char *const m_Name;
    bool m_Locked = false;
};
