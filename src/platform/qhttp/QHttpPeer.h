#pragma once

// Who is at the other end of a connection of the HTTP server kit (and of the
// API's web-socket listener). A local machine has many users: a loopback
// address says only that the client runs here, not as whom. So a peer is
//   - on a Unix-domain socket: the uid the kernel reports (SO_PEERCRED);
//   - on loopback TCP: the uid that owns the client's end of the connection,
//     looked up by the client's address and port and the server's own: asked
//     of the kernel's socket diagnostics (one socket, whatever the machine
//     holds), read from /proc/net/tcp and /proc/net/tcp6 where that is
//     unavailable;
//   - otherwise: the client's address.
// The key names the peer for per-peer caps and counters. Any thread.

#include <QString>

class QLocalSocket;
class QTcpSocket;

namespace qhttp {

class TPeer
{
public:
    // Address text as the kit reports it; empty for a Unix-domain socket.
    QString address;
    // The peer's uid where the kernel tells it; -1 when unknown.
    qint64 uid = -1;

    bool hasUid() const { return uid >= 0; }
    // The uid this process runs as (the effective one).
    bool isOwnUid() const;
    // "uid:<n>" or "address:<text>".
    QString key() const;

    // The peer of an accepted TCP socket; `address` is the text to report.
    static TPeer ofTcp(qintptr descriptor, const QString &address);
    // The peer of an accepted Unix-domain socket.
    static TPeer ofLocal(qintptr descriptor);
    // The owner of the TCP connection from `client` to `server` (both in
    // host terms: address text and port); -1 unknown.
    static qint64 loopbackOwner(const QString &clientAddress, quint16 clientPort,
                                const QString &serverAddress, quint16 serverPort);

    enum OwnerSource { OwnerFromKernelQuery, OwnerFromProcTable };
    // The same by one source only; -2 when the kernel query is unavailable.
    static qint64 loopbackOwnerBy(OwnerSource source, const QString &clientAddress, quint16 clientPort,
                                  const QString &serverAddress, quint16 serverPort);
};

} // namespace qhttp
