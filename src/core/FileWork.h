#pragma once

// The line that file work started by API requests stands in: work whose cost
// grows with a file's size (hashing a file of a Space folder to learn whether
// it holds the version asked for, copying a version out of the version cache)
// runs here, on a thread of its own (CWorkThread "FileLine"), so that the main
// thread goes on serving while a large file is read:
//
//   main:   cheap checks (stat, size, remembered digest, flags)
//           --> runOnFileLine(request, work) --> [the line, one item at a time]
//   line:   work(proceed): reads and writes, asking proceed() between pieces
//   main:   the value goes on while the request lives, else `dropped` gets it
//
// A request waits in the line at most the bound (300 s), then `overdue`
// answers (error 60); one whose client left before its turn is dropped
// unstarted; one that started runs to its end unless the stop ends it: its
// work passes `proceed` to its loops, which turns false once the application
// stops running or the line is stopped, so that a stop ends a copy under way
// (the copy's own clean-up removes its temporary file). Once the application
// is no longer running nothing is queued any more (one log line; `overdue`
// answers). The line starts on first use and is stopped by the application's
// stop (kmStopFileLine) before the version caches close. Database access on
// the line is allowed; its connection is dropped after every item. Main
// thread, except the `proceed` tests.

#include <functional>

#include <QPointer>

#include "misc/WorkThread.h"

// The continue test of one item's work: true while it may go on. Any thread.
using KmFileProceed = std::function<bool()>;

// The line; null once the application is no longer running (logged).
CWorkThread *kmFileLine();
// The continue test for work of the line as it is now.
KmFileProceed kmFileLineProceed();

// Runs `work` on the file line for the request `guard` (see the header
// comment); `work` gets the line's continue test. The value is delivered on
// the main thread while `guard` lives, else `dropped` gets it; `overdue`
// runs (while the guard lives) instead of the work when the request waited
// past the bound or the line refused it.
template<class T>
Cont<T> runOnFileLine(QObject *guard, std::function<T(const KmFileProceed &)> work,
    std::function<void(const T &)> dropped, std::function<void()> overdue)
{
    const QPointer<QObject> alive(guard);
    return Cont<T>(guard, [alive, work, dropped, overdue](typename Cont<T>::Callback callback) {
        CWorkThread *line = kmFileLine();
        if (!line) {
            if (overdue && !CLifeGuard::isGone(alive.data())) {
                const CLifeGuard::Hold hold(alive.data());
                overdue();
            }
            return;
        }
        const KmFileProceed proceed = kmFileLineProceed();
        runRequestOnWorkThread<T>(
            line, alive.data(),
            [work, proceed]() -> T {
                // Asked once before the work: an item whose turn comes
                // after the stop began does not start its reading.
                if (!proceed())
                    return T();
                return work(proceed);
            },
            dropped, overdue)
            .runCont1(callback);
    });
}

// Tells the line to stop without waiting: the work under way sees its
// continue test turn false, and nothing more is delivered.
void kmBeginStopFileLine();
// Stops the line (beginning the stop if that was not done) and waits up to
// `boundMs` for the item under way; false when it did not end (counted as a
// hung thread). The next use starts a new line while the application runs.
bool kmStopFileLine(unsigned long boundMs = 30 * 1000);
// Items waiting or under way.
int kmFileLinePendingCount();
// The time a request may wait for its turn (default 300 s); 0 or less puts
// the default back.
void kmSetFileLineBoundMs(int ms);
// Called on the line each time a step asks its continue test (before the
// step and between the pieces it reads), before the answer is given: a hook
// that waits holds the step there. Null for none.
void kmSetFileLineProgressHookForTesting(std::function<void()> hook);
