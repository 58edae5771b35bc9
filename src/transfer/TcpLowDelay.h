#pragma once

#include <QtGlobal>

// Turns Nagle's algorithm off on the process's TCP connections.
//
// Qt's HTTP client leaves it on and writes a request's head and its body in
// two writes. A body smaller than one segment then waits for the ACK of the
// head, which the server holds back (delayed ACK, 40 ms on Linux) because it
// has nothing to answer yet: every small PUT or POST would take 40 ms on any
// server, loopback included. Qt gives no access to the sockets of its
// connections, so the process's own TCP sockets are looked up in
// /proc/self/fd and get TCP_NODELAY; a connection keeps it for all its later
// requests. Only the first request on a new connection may still wait once.
//
// Called by the HTTP engine before it sends a request with a body; any
// thread; no locks (one atomic time stamp keeps it to a few passes a second).
class CTcpLowDelay
{
public:
    // One pass over the open sockets, unless one ran in the last
    // kMinIntervalMs; returns the number of sockets it changed.
    static int apply();
    // One pass now.
    static int applyNow();

    static constexpr qint64 kMinIntervalMs = 100;
};
