#pragma once

// The lines that host-server waits started by API functions stand in (a
// Space's creation, a join's or restore's version ping, a kick's removal at
// the hosts, snapshots, Space settings kept on the server, a short link):
// one line per Host Server, keyed by its host key (logical scheme, host and
// port of its URL), each a thread of its own (CWorkThread) where the
// engine's synchronous calls, unchanged, wait in nested loops of that
// thread while the main thread goes on serving. One slow host never delays
// another's work. A request waits in its line at most the bound (90 s),
// then it is answered with error 60; one whose client left before its turn
// is dropped unstarted; one that started runs to its end. Lines start on
// first use and are stopped by the application's stop (kmStopHostLines);
// once that stop has begun no line starts or takes work again (a request
// is answered with error 60). Main thread.

#include <functional>

#include <QString>

#include "misc/WorkThread.h"

// The line of the host `hostKey` (an empty key is a line of its own).
CWorkThread *kmHostLine(const QString &hostKey);
// The host keys of a Space's server, of a server record (0: the default
// server) and of a URL; empty when unknown.
QString kmHostKeyOfSpace(quint32 spaceID);
QString kmHostKeyOfServer(quint32 serverID);
QString kmHostKeyOfUrlText(const QString &urlText);

// Runs `work` in the line of `hostKey` for the request `guard` (see
// runRequestOnWorkThread): dropped unstarted when the client left before
// its turn, `overdue` (error 60) past the bound; the value is delivered on
// the main thread while `guard` lives, else `dropped` gets it. A null
// guard: work that runs whoever waits (not bounded), always delivered.
template<class T>
Cont<T> runOnHostLine(const QString &hostKey, QObject *guard, std::function<T()> work,
    std::function<void(const T &)> dropped, std::function<void()> overdue = {})
{
    return runRequestOnWorkThread<T>(kmHostLine(hostKey), guard, std::move(work), std::move(dropped),
        std::move(overdue));
}

// Stops every line (what has not started is dropped; the item under way is
// told to quit and waited for up to `boundMs`); returns how many lines did
// not end. The next use starts a line again while the application runs.
// Tests call it between fixtures.
int kmStopHostLines(unsigned long boundMs = 30 * 1000);
// Items waiting or under way in every line.
int kmHostLinesPendingCount();
// Items waiting or under way in the line of `hostKey`.
int kmHostLinePendingCount(const QString &hostKey);
// The time a request may wait in its line (default 90 s); 0 or less puts
// the default back.
void kmSetHostLineBoundMs(int ms);
