#pragma once

// The line that file work started by API requests stands in: steps whose
// cost grows with a file's size (zipping, hashing, copying, reading a file
// whole, syncing it to disk), which the main thread must not run while it
// serves requests (kernel/FileContentWatch.h reports one that does). One
// thread of its own (a CWorkThread named "FileLine"), one item at a time:
//
//   main:  cheap checks --> queue the request's step --> [the line]
//   line:  work(proceed): reads and writes, asking proceed() between pieces
//   main:  the request goes on while it lives (its Cont, or its own object
//          looking at a QPointer)
//
// A request waits in the line at most the bound (300 s), then its `overdue`
// answers; one whose client left before its turn is dropped unstarted; one
// that started runs to its end unless the stop ends it: its work passes the
// line's continue test (kmFileLineProceed()) to its loops, which turns false
// once the application stops running or the line is stopped. Once the
// application is no longer running nothing is queued (kmFileLine() is null,
// one log line). The line starts on first use; the application's stop ends
// it (kmStopFileLine) before the version caches and the database go. A
// database connection the work opens is dropped after every item. Main
// thread, except the continue tests.

#include <functional>

#include "misc/WorkThread.h"

// The continue test of one item's work: true while it may go on. Any thread.
using KmFileProceed = std::function<bool()>;

// The line; null once the application is no longer running (logged).
CWorkThread *kmFileLine();
// The continue test for work of the line as it is now; take it on the main
// thread when the item is queued.
KmFileProceed kmFileLineProceed();
// Tells the line to stop without waiting: the work under way sees its
// continue test turn false, and nothing more is delivered.
void kmBeginStopFileLine();
// Stops the line (beginning the stop if that was not done) and waits up to
// `boundMs` for the item under way; false when it did not end. The next use
// starts a new line while the application runs.
bool kmStopFileLine(unsigned long boundMs = 30 * 1000);
// Items waiting or under way.
int kmFileLinePendingCount();
