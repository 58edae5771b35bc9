#pragma once

// One client connection of the HTTP server kit: a TCP socket (a QSslSocket,
// plain or encrypted) or a local socket, its request parser and the
// request/response pair being served.
//
// Requests are served one after the other: a pipelined request waits, unread,
// until the reply before it is flushed. The connection closes after a reply
// the client cannot delimit otherwise, after a refusal (400, 408, 413, 431),
// when the client wants it, and when a wait runs out: the header block not
// complete in time, the whole request (head and body) not complete within the
// header wait or, for a larger body, at the minimum body rate; idle between
// requests too long, a TLS handshake not done in time. Closing flushes what was written, then (plain TCP) shuts the
// sending side and reads on until the client closes, so that unread request
// bytes cannot make the kernel reset the connection under the reply.
//
// Created and owned by QHttpServer; deletes itself once the socket is gone,
// but not while one of its own calls is on the stack: a handler called from
// it (newRequest, a body piece, end()) may wait in a nested loop while the
// client leaves. The request and response go with it unless a handler holds
// them (CLifeGuard::Hold). Main thread.

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "platform/qhttp/QHttpParser.h"
#include "platform/qhttp/QHttpPeer.h"

class QIODevice;
class QLocalSocket;
class QSslSocket;
class QTcpSocket;

namespace qhttp {
namespace server {

class QHttpRequest;
class QHttpResponse;
class QHttpServer;

class QHttpConnection : public QObject
{
    Q_OBJECT

public:
    ~QHttpConnection() override;
    Q_DISABLE_COPY(QHttpConnection)

    // The TCP socket (a QSslSocket), or null for a local socket.
    QTcpSocket *tcpSocket() const;
    // The local socket, or null for TCP.
    QLocalSocket *localSocket() const { return m_Local; }
    // Bytes written but not yet handed to the operating system.
    qint64 bytesToWrite() const;
    bool isConnected() const;
    bool isEncrypted() const;
    // Drops the connection at once; the current response reports done(false).
    void abort();

signals:
    // The client has gone (or the connection was dropped); emitted once,
    // before the object is deleted.
    void closed();

private:
    friend class QHttpServer;
    friend class QHttpRequest;
    friend class QHttpResponse;

    struct Waits
    {
        int headerMs;
        int idleMs;
        int handshakeMs;
        // Body bytes per second a request must average once the header
        // wait has passed.
        int minBodyRate;
    };

    QHttpConnection(QHttpServer *server, QSslSocket *socket, bool encrypt, const Waits &waits,
                    const TPeer &peer);
    QHttpConnection(QHttpServer *server, QLocalSocket *socket, const Waits &waits,
                    const TPeer &peer);
    void setUp(const Waits &waits);
    void start();

    void onReadyRead();
    void onDisconnected();
    void onWritten();
    void onHandshakeDone();
    void onSocketError();
    void onHeaderTimeout();
    void onIdleTimeout();
    void onHandshakeTimeout();

    void scheduleProcess();
    void process();
    bool canFeed() const;
    void startRequest();
    // Starts the wait for a request's head (and then its body).
    void armRequestWait();
    // Bytes of the current request's body the client may have taken until
    // now: the rest of its wait, in ms; <= 0 when it is late.
    qint64 requestWaitLeft() const;
    void refuse(int status);
    void startNextRequest();
    void finishPair(bool flushed);
    void closeGracefully();
    void shutdownSending();
    void writeRaw(const QByteArray &bytes);
    bool isFlushed() const;
    void responseEnded();

    QHttpServer *m_Server;
    QSslSocket *m_Ssl = nullptr;
    QLocalSocket *m_Local = nullptr;
    QIODevice *m_Device = nullptr;
    const bool m_Encrypt = false;
    const TPeer m_Peer;
    const int m_HeaderMs;
    const int m_MinBodyRate;

    QHttpParser m_Parser;
    // Read from the socket, not yet parsed.
    QByteArray m_Input;
    QPointer<QHttpRequest> m_Request;
    QPointer<QHttpResponse> m_Response;

    QTimer m_HeaderTimer;
    QTimer m_IdleTimer;
    QTimer m_HandshakeTimer;
    // Since the current request's wait began.
    QElapsedTimer m_RequestAge;
    bool m_Ready = false;
    bool m_Processing = false;
    bool m_ProcessQueued = false;
    // Closing: nothing more is parsed or written by the handlers.
    bool m_Closing = false;
    // Closing once the last bytes are flushed.
    bool m_CloseWhenFlushed = false;
    // Sending side shut, reading (and dropping) until the client closes.
    bool m_Draining = false;
    bool m_Gone = false;
    // Gone while process() was on the stack: deleted once it returns.
    bool m_DeleteAfterProcess = false;
    bool m_ClosedEmitted = false;
};

} // namespace server
} // namespace qhttp
