#pragma once

#include <atomic>
#include <functional>
#include <future>

#include <QString>
#include <QtGlobal>

class CPacScriptWorker;
struct CPacRunOutcome;
class QThread;
class QUrl;

// A proxy auto-config script loaded into a script engine of its own, with the
// script function library installed. The text runs once, at construction; each
// evaluate() then calls the script's "FindProxyForURL" (or "FindProxyForURLEx")
// in the same engine, so globals the script changes survive between calls.
//
// The script is downloaded code that runs on the threads that open
// connections, so every run (the load, each evaluation) is bounded: the engine
// lives on a thread of its own, where it may process events while it runs;
// timers there abort a run that takes longer than the limit or grows the
// process by more than the memory limit. Host lookups, the only native calls
// that may block, are given up after their own time-out, so a run ends
// within the limit and a lookup's time-out; the caller stops waiting for a
// run past that (and refuses later runs until it has ended). Besides
// the function library the script reaches nothing outside its engine. A run
// that fails or is cut off sets the error flag, which is never reset.
//
// Owned by a CAutoConfigProxyFactory; one call at a time.
class Script
{
    Q_DISABLE_COPY(Script)

public:
    explicit Script(const QString &text);
    ~Script();

    // The script's answer for the URL, or a null text after a failure.
    QString evaluate(const QUrl &url);
    bool hasError() const { return m_Error.load(); }

    // How long one load or one evaluation may run.
    static constexpr qint64 kDefaultRunTimeLimitMs = 5000;
    // How much the process may grow while one run goes on.
    static constexpr qint64 kDefaultMemoryLimitBytes = 256LL * 1024 * 1024;
    // Set the limits of Scripts created afterwards; return the previous ones.
    static qint64 setRunTimeLimitForTesting(qint64 limitMs);
    static qint64 setMemoryLimitForTesting(qint64 limitBytes);

private:
    // Runs `job` on the engine's thread and waits for it within the limit;
    // false (error flag set, warning written) when no outcome came in time.
    bool runOnEngine(const std::function<void(CPacScriptWorker &, CPacRunOutcome &)> &job, CPacRunOutcome &outcome);

    const qint64 m_LimitMs;
    QThread *m_Thread;
    // Set once the destructor has asked the thread to quit; the ending thread
    // waits for it before it closes its event loop's descriptors, so that the
    // quit request's wake-up is ordered before they go, for every checker.
    std::promise<void> m_QuitPosted;
    // Lives on m_Thread and is deleted there when the thread ends.
    CPacScriptWorker *m_Worker;
    std::atomic<bool> m_Error {false};
};
