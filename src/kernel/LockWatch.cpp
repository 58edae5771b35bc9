#include "kernel/LockWatch.h"

#include <atomic>

#include <QByteArray>
#include <QCoreApplication>
#include <QStringList>
#include <QThread>

#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/CallStack.h"

namespace {

struct CLockWatchHeld
{
    const void *lock;
    const char *name;
    int depth;
};

// Locks one thread holds at once are few; a hold past the table is not
// counted (its thread already holds sixteen, so a wait is reported anyway).
constexpr int kLockWatchMaxHeld = 16;

// Plain data: no constructor or destructor runs per thread, so the counts
// stay readable while a thread ends and its exit hooks take locks.
thread_local CLockWatchHeld t_LockWatchHeld[kLockWatchMaxHeld];
thread_local int t_LockWatchHeldCount = 0;
thread_local int t_LockWatchDispatchDepth = 0;

std::atomic<bool> s_LockWatchChecking {false};
std::atomic<bool> s_LockWatchBacktraces {false};
// On in every build: the agent reports a nested loop of its main thread
// itself (a Warning line), so a site shows the first time anyone runs it.
std::atomic<bool> s_LockWatchMainLoops {true};

bool lockWatchOnMainThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && !QCoreApplication::closingDown()
        && QThread::currentThread() == application->thread();
}

// QTest::qWait and other processEvents calls deliver events without an
// event loop of their own, so the loop level alone misses them.
bool lockWatchDispatching()
{
    return t_LockWatchDispatchDepth > 0 || QThread::currentThread()->loopLevel() > 0;
}
std::atomic<CLockWatch::ReportHook> s_LockWatchHook {nullptr};
std::atomic<int> s_LockWatchReports {0};

} // namespace

void CLockWatch::setChecking(bool on)
{
    s_LockWatchChecking.store(on);
}

bool CLockWatch::isChecking()
{
    return s_LockWatchChecking.load(std::memory_order_relaxed);
}

void CLockWatch::setBacktraces(bool on)
{
    s_LockWatchBacktraces.store(on);
}

bool CLockWatch::isBacktracing()
{
    return s_LockWatchBacktraces.load();
}

CLockWatch::ReportHook CLockWatch::setReportHook(ReportHook hook)
{
    return s_LockWatchHook.exchange(hook);
}

void CLockWatch::noteLocked(const void *lock, const char *name)
{
    if (!s_LockWatchChecking.load(std::memory_order_relaxed))
        return;
    for (int i = t_LockWatchHeldCount - 1; i >= 0; --i) {
        if (t_LockWatchHeld[i].lock == lock) {
            ++t_LockWatchHeld[i].depth;
            return;
        }
    }
    if (t_LockWatchHeldCount < kLockWatchMaxHeld)
        t_LockWatchHeld[t_LockWatchHeldCount++] = CLockWatchHeld {lock, name, 1};
}

void CLockWatch::noteUnlocked(const void *lock)
{
    // Not tied to the switch: a hold counted while checking was on is
    // released even after it went off.
    const int count = t_LockWatchHeldCount;
    for (int i = count - 1; i >= 0; --i) {
        if (t_LockWatchHeld[i].lock != lock)
            continue;
        if (--t_LockWatchHeld[i].depth == 0) {
            for (int j = i + 1; j < count; ++j)
                t_LockWatchHeld[j - 1] = t_LockWatchHeld[j];
            t_LockWatchHeldCount = count - 1;
        }
        return;
    }
}

int CLockWatch::heldCount()
{
    return t_LockWatchHeldCount;
}

void CLockWatch::setWatchingMainThreadLoops(bool on)
{
    s_LockWatchMainLoops.store(on);
}

bool CLockWatch::isWatchingMainThreadLoops()
{
    return s_LockWatchMainLoops.load();
}

int CLockWatch::dispatchDepth()
{
    return t_LockWatchDispatchDepth;
}

bool CLockWatch::isDispatchingOnMainThread()
{
    return lockWatchOnMainThread() && lockWatchDispatching();
}

bool CLockWatch::checkBeforeNestedLoop(const char *where)
{
    // Called only where a wait starts: no cost per event or per lock.
    const bool held = s_LockWatchChecking.load(std::memory_order_relaxed) && t_LockWatchHeldCount > 0;
    const bool mainLoop
        = s_LockWatchMainLoops.load(std::memory_order_relaxed) && isDispatchingOnMainThread();
    if (!held && !mainLoop)
        return false;
    QByteArray locks;
    for (int i = 0; held && i < t_LockWatchHeldCount; ++i) {
        if (i > 0)
            locks += ", ";
        locks += t_LockWatchHeld[i].name;
    }
    QByteArray stack;
    if (s_LockWatchBacktraces.load())
        stack = CCallStack().getStack().join(QLatin1Char('\n')).toUtf8();
    s_LockWatchReports.fetch_add(1);
    if (held) {
        KM_CRITICAL << "Started a nested event loop while holding a lock." << "Where:"
                    << QString::fromLatin1(where) << "Locks:" << QString::fromUtf8(locks)
                    << "Thread:" << getCurrentThreadName();
    } else {
        // One line the sandbox and the end-to-end tests look for.
        KM_WARNING << "Started a nested event loop on the main thread while it dispatches an event."
                   << "Where:" << QString::fromLatin1(where);
    }
    if (!stack.isEmpty())
        KM_CRITICAL << "Call path of the nested event loop:\n" << stack.constData();
    if (const ReportHook hook = s_LockWatchHook.load())
        hook(CReport {where, locks.constData(), stack.constData()});
    return true;
}

int CLockWatch::reportCount()
{
    return s_LockWatchReports.load();
}

CLockWatchGuard::CLockWatchGuard(const void *lock, const char *name)
    : m_Lock(lock)
{
    CLockWatch::noteLocked(lock, name);
}

CLockWatchGuard::~CLockWatchGuard()
{
    CLockWatch::noteUnlocked(m_Lock);
}

CLockWatchDispatch::CLockWatchDispatch()
{
    ++t_LockWatchDispatchDepth;
}

CLockWatchDispatch::~CLockWatchDispatch()
{
    --t_LockWatchDispatchDepth;
}
