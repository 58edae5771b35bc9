#include "platform/qhttp/QHttpConnection.h"

#include <sys/socket.h>

#include <QLocalSocket>
#include <QSslSocket>

#include <http_parser.h>

#include "kernel/LockWatch.h"
#include "kernel/Logging.h"
#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"
#include "platform/qhttp/QHttpServer.h"

namespace qhttp {
namespace server {

namespace {

// Bytes taken from the socket at a time; with the read buffer bound below, a
// connection whose input waits stops reading and TCP holds the client back.
constexpr qint64 kQHttpConnectionReadChunk = 16 * 1024;
constexpr qint64 kQHttpConnectionReadBuffer = 64 * 1024;
// Body bytes kept for a request that nobody reads yet; beyond it the
// connection stops reading until a reader comes or the limit decides.
constexpr qint64 kQHttpConnectionUnreadCap = 1024 * 1024;
// Body bytes of an answered request still read (and dropped) so that the
// connection can serve the next one; a longer rest closes it.
constexpr qint64 kQHttpConnectionDiscardCap = 1024 * 1024;
// Bytes dropped while waiting for the client to close after our last reply.
constexpr qint64 kQHttpConnectionDrainCap = 1024 * 1024;

QByteArray qhttpConnectionStatusLine(int status)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' '
        + http_status_str(http_status(status)) + "\r\n";
}

} // namespace

QHttpConnection::QHttpConnection(QHttpServer *server, QSslSocket *socket, bool encrypt,
                                 const Waits &waits, const TPeer &peer)
    : QObject(server)
    , m_Server(server)
    , m_Ssl(socket)
    , m_Device(socket)
    , m_Encrypt(encrypt)
    , m_Peer(peer)
    , m_HeaderMs(waits.headerMs)
    , m_MinBodyRate(waits.minBodyRate)
{
    socket->setParent(this);
    socket->setReadBufferSize(kQHttpConnectionReadBuffer);
    connect(socket, &QSslSocket::disconnected, this, &QHttpConnection::onDisconnected);
    connect(socket, &QSslSocket::encryptedBytesWritten, this, &QHttpConnection::onWritten);
    connect(socket, &QSslSocket::encrypted, this, &QHttpConnection::onHandshakeDone);
    connect(socket, &QSslSocket::errorOccurred, this, &QHttpConnection::onSocketError);
    setUp(waits);
}

QHttpConnection::QHttpConnection(QHttpServer *server, QLocalSocket *socket, const Waits &waits,
                                 const TPeer &peer)
    : QObject(server)
    , m_Server(server)
    , m_Local(socket)
    , m_Device(socket)
    , m_Peer(peer)
    , m_HeaderMs(waits.headerMs)
    , m_MinBodyRate(waits.minBodyRate)
{
    socket->setParent(this);
    socket->setReadBufferSize(kQHttpConnectionReadBuffer);
    connect(socket, &QLocalSocket::disconnected, this, &QHttpConnection::onDisconnected);
    connect(socket, &QLocalSocket::errorOccurred, this, &QHttpConnection::onSocketError);
    setUp(waits);
}

void QHttpConnection::setUp(const Waits &waits)
{
    connect(m_Device, &QIODevice::readyRead, this, &QHttpConnection::onReadyRead);
    connect(m_Device, &QIODevice::bytesWritten, this, &QHttpConnection::onWritten);
    m_HeaderTimer.setSingleShot(true);
    m_HeaderTimer.setInterval(waits.headerMs);
    m_IdleTimer.setSingleShot(true);
    m_IdleTimer.setInterval(waits.idleMs);
    m_HandshakeTimer.setSingleShot(true);
    m_HandshakeTimer.setInterval(waits.handshakeMs);
    connect(&m_HeaderTimer, &QTimer::timeout, this, &QHttpConnection::onHeaderTimeout);
    connect(&m_IdleTimer, &QTimer::timeout, this, &QHttpConnection::onIdleTimeout);
    connect(&m_HandshakeTimer, &QTimer::timeout, this, &QHttpConnection::onHandshakeTimeout);
}

QHttpConnection::~QHttpConnection()
{
    // The server going away takes its connections: whoever waits for the
    // reply learns that it was not delivered.
    m_Gone = true;
    finishPair(false);
    if (!m_ClosedEmitted) {
        m_ClosedEmitted = true;
        emit closed();
    }
}

void QHttpConnection::start()
{
    if (m_Encrypt) {
        m_HandshakeTimer.start();
        m_Ssl->startServerEncryption();
        return;
    }
    m_Ready = true;
    armRequestWait();
    scheduleProcess();
}

QTcpSocket *QHttpConnection::tcpSocket() const
{
    return m_Ssl;
}

qint64 QHttpConnection::bytesToWrite() const
{
    if (m_Ssl)
        return m_Ssl->bytesToWrite() + m_Ssl->encryptedBytesToWrite();
    return m_Local->bytesToWrite();
}

bool QHttpConnection::isFlushed() const
{
    return bytesToWrite() == 0;
}

bool QHttpConnection::isConnected() const
{
    if (m_Gone)
        return false;
    if (m_Ssl)
        return m_Ssl->state() == QAbstractSocket::ConnectedState;
    return m_Local->state() == QLocalSocket::ConnectedState;
}

bool QHttpConnection::isEncrypted() const
{
    return m_Ssl && m_Ssl->isEncrypted();
}

void QHttpConnection::abort()
{
    if (m_Gone)
        return;
    m_Closing = true;
    if (m_Ssl)
        m_Ssl->abort();
    else
        m_Local->abort();
    onDisconnected();
}

void QHttpConnection::onDisconnected()
{
    if (m_Gone)
        return;
    m_Gone = true;
    m_Closing = true;
    m_HeaderTimer.stop();
    m_IdleTimer.stop();
    m_HandshakeTimer.stop();
    finishPair(false);
    m_ClosedEmitted = true;
    emit closed();
    // A handler called from process() may still be waiting under it.
    if (m_Processing)
        m_DeleteAfterProcess = true;
    else
        deleteLater();
}

void QHttpConnection::onSocketError()
{
    if (m_Gone)
        return;
    if (m_Encrypt && !m_Ready) {
        KM_WARNING << "Failed TLS handshake. Peer:" << m_Peer.key()
                   << "Reason:" << m_Device->errorString();
        abort();
        return;
    }
    // Closing by the client is reported by disconnected(); anything else
    // ends the connection here.
    const bool remoteClosed = m_Ssl
        ? m_Ssl->error() == QAbstractSocket::RemoteHostClosedError
        : m_Local->error() == QLocalSocket::PeerClosedError;
    if (!remoteClosed || !isConnected())
        abort();
}

void QHttpConnection::onHandshakeDone()
{
    if (m_Gone)
        return;
    m_HandshakeTimer.stop();
    m_Ready = true;
    armRequestWait();
    scheduleProcess();
}

void QHttpConnection::armRequestWait()
{
    m_RequestAge.start();
    m_HeaderTimer.start(m_HeaderMs);
}

qint64 QHttpConnection::requestWaitLeft() const
{
    // The header wait, or longer for a body that keeps the minimum rate.
    qint64 allowed = m_HeaderMs;
    if (m_MinBodyRate > 0)
        allowed = qMax(allowed, m_Parser.bodyReceived() * 1000 / m_MinBodyRate);
    return allowed - m_RequestAge.elapsed();
}

void QHttpConnection::onHeaderTimeout()
{
    if (m_Draining) {
        abort();
        return;
    }
    if (m_Request && !m_Parser.messageComplete()) {
        const qint64 left = requestWaitLeft();
        // While the kit itself holds the client back, the wait is ours.
        if (left > 0 || !canFeed()) {
            m_HeaderTimer.start(left > 0 ? int(qMin<qint64>(left, m_HeaderMs)) : m_HeaderMs);
            return;
        }
        KM_INFO << "Closed HTTP connection, request body not complete in time. Peer:" << m_Peer.key()
                << "Received:" << m_Parser.bodyReceived();
        refuse(408);
        return;
    }
    KM_INFO << "Closed HTTP connection, header block not complete in time. Peer:"
            << m_Peer.key();
    abort();
}

void QHttpConnection::onIdleTimeout()
{
    KM_TRACE << "Closed idle HTTP connection. Peer:" << m_Peer.key();
    closeGracefully();
}

void QHttpConnection::onHandshakeTimeout()
{
    KM_WARNING << "Failed TLS handshake. Peer:" << m_Peer.key() << "Reason:"
               << "not complete in time";
    abort();
}

void QHttpConnection::onReadyRead()
{
    if (m_Gone)
        return;
    if (m_Draining) {
        const qint64 dropped = m_Device->read(kQHttpConnectionDrainCap).size();
        if (dropped >= kQHttpConnectionDrainCap)
            abort();
        return;
    }
    if (!m_Request && m_IdleTimer.isActive()) {
        // The first bytes of the next request.
        m_IdleTimer.stop();
        armRequestWait();
    }
    process();
}

void QHttpConnection::scheduleProcess()
{
    if (m_ProcessQueued || m_Gone)
        return;
    m_ProcessQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_ProcessQueued = false;
            process();
        },
        Qt::QueuedConnection);
}

bool QHttpConnection::canFeed() const
{
    if (m_Closing || m_Gone || !m_Ready)
        return false;
    if (!m_Request)
        return !m_Response;
    if (m_Parser.messageComplete())
        return false;
    return m_Request->isReading() || m_Request->unreadSize() < kQHttpConnectionUnreadCap;
}

void QHttpConnection::process()
{
    if (m_Processing || m_Gone)
        return;
    // The handlers run from here: a loop one of them starts is nested.
    const CLockWatchDispatch dispatch;
    m_Processing = true;
    while (!m_Closing && !m_Gone) {
        // A limit lowered after the body was read.
        if (m_Request && !m_Parser.messageComplete()) {
            const qint64 limit = m_Request->effectiveLimit();
            if (limit >= 0 && m_Parser.bodyReceived() > limit) {
                refuse(413);
                break;
            }
        }
        if (!canFeed())
            break;
        if (m_Input.isEmpty()) {
            // What is buffered, up to a chunk: a read of a whole chunk
            // allocates the chunk for a request of a few hundred bytes.
            const qint64 buffered = m_Device->bytesAvailable();
            m_Input = m_Device->read(buffered > 0 ? qMin(buffered, kQHttpConnectionReadChunk)
                                                  : kQHttpConnectionReadChunk);
            if (m_Input.isEmpty())
                break;
        }
        if (!m_Request && !m_HeaderTimer.isActive()) {
            m_IdleTimer.stop();
            armRequestWait();
        }

        QByteArrayList pieces;
        QHttpParser::Event event = QHttpParser::Event::NeedMore;
        // With no request but a parsed head, the body of a request whose
        // reply is done is being read past.
        const bool discarding = !m_Request && m_Parser.headersComplete();
        const qint64 limit = m_Request ? m_Request->effectiveLimit()
                                       : (discarding ? kQHttpConnectionDiscardCap : -1);
        const int taken = m_Parser.feed(m_Input.constData(), m_Input.size(), limit, &pieces, &event);
        m_Input.remove(0, taken);
        for (const QByteArray &piece : qAsConst(pieces)) {
            if (!m_Request || m_Closing || m_Gone)
                break;
            m_Request->deliverBody(piece);
        }
        if (m_Closing || m_Gone)
            break;
        switch (event) {
        case QHttpParser::Event::HeadersComplete:
            startRequest();
            break;
        case QHttpParser::Event::MessageComplete:
            if (m_Request) {
                // The client's part is done; the reply takes what it takes.
                m_HeaderTimer.stop();
                m_Request->finishBody();
            }
            else
                startNextRequest();
            break;
        case QHttpParser::Event::Error:
            if (discarding)
                closeGracefully();
            else
                refuse(m_Parser.errorStatus());
            break;
        case QHttpParser::Event::NeedMore:
            break;
        }
    }
    m_Processing = false;
    if (m_DeleteAfterProcess)
        deleteLater();
}

void QHttpConnection::startRequest()
{
    // A body to come keeps the request's wait running (see onHeaderTimeout).
    if (m_Parser.messageComplete())
        m_HeaderTimer.stop();
    const QHttpParser::Head &head = m_Parser.head();
    auto *request = new QHttpRequest(this, QUrl::fromEncoded(head.target), head.method,
                                     head.methodName, head.headers, m_Peer,
                                     isEncrypted());
    auto *response = new QHttpResponse(this, head.method == THttpMethod::Head,
                                       head.keepAlive && !head.upgrade,
                                       head.httpMajor == 1 && head.httpMinor == 0);
    m_Request = request;
    m_Response = response;
    emit m_Server->newRequest(request, response);
    if (m_Closing || m_Gone || !m_Request)
        return;

    // The handlers have had their say on the limit: a declared body above it
    // is refused before a byte of it is read.
    const qint64 limit = m_Request->effectiveLimit();
    if (head.hasContentLength && limit >= 0 && head.contentLength > quint64(limit)) {
        refuse(413);
        return;
    }
    if (head.expectContinue && m_Response && !m_Response->headersSent()
        && !m_Response->isEnded())
        writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
}

void QHttpConnection::refuse(int status)
{
    if (m_Closing || m_Gone)
        return;
    KM_INFO << "Refused HTTP request. Status:" << status << "Peer:" << m_Peer.key();
    m_Closing = true;
    m_HeaderTimer.stop();
    m_IdleTimer.stop();
    if (!m_Response || !m_Response->headersSent())
        writeRaw(qhttpConnectionStatusLine(status)
                 + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    finishPair(false);
    closeGracefully();
}

void QHttpConnection::finishPair(bool flushed)
{
    const QPointer<QHttpRequest> request = m_Request;
    const QPointer<QHttpResponse> response = m_Response;
    m_Request = nullptr;
    m_Response = nullptr;
    if (!flushed) {
        // Marked before done(false): whoever learns of it sees the request
        // gone already.
        if (request) {
            request->m_Stopped = true;
            request->markGone();
        }
        if (response)
            response->markGone();
    }
    if (response)
        response->finish(flushed);
    // A handler may still hold them (its code waits, or its continuation
    // does): they outlive this connection until the last hold ends.
    for (CLifeGuard *object : {static_cast<CLifeGuard *>(request.data()),
             static_cast<CLifeGuard *>(response.data())}) {
        if (!object)
            continue;
        if (object->holdCount() > 0) {
            object->setParent(nullptr);
            object->deleteWhenReleased();
        } else {
            object->deleteLater();
        }
    }
}

void QHttpConnection::responseEnded()
{
    // Usually bytesWritten() reports the flush; this catches a reply whose
    // bytes went out before end() was called.
    QMetaObject::invokeMethod(this, &QHttpConnection::onWritten, Qt::QueuedConnection);
}

void QHttpConnection::onWritten()
{
    if (m_Gone)
        return;
    if (m_Response && m_Response->isEnded() && !m_Closing && isFlushed()) {
        const bool keep = m_Response->m_KeepAlive;
        finishPair(true);
        if (m_Closing || m_Gone)
            return;
        if (!keep) {
            closeGracefully();
        } else if (m_Parser.messageComplete()) {
            startNextRequest();
        } else {
            // The reply came before the whole body: read past the rest, in
            // bounded time, before the next request.
            m_HeaderTimer.start(m_HeaderMs);
            scheduleProcess();
        }
        return;
    }
    if (m_CloseWhenFlushed && isFlushed()) {
        m_CloseWhenFlushed = false;
        shutdownSending();
    }
}

void QHttpConnection::startNextRequest()
{
    m_HeaderTimer.stop();
    if (!m_Parser.nextRequest()) {
        closeGracefully();
        return;
    }
    if (m_Input.isEmpty() && m_Device->bytesAvailable() == 0)
        m_IdleTimer.start();
    else
        armRequestWait();
    scheduleProcess();
}

void QHttpConnection::closeGracefully()
{
    m_Closing = true;
    m_HeaderTimer.stop();
    m_IdleTimer.stop();
    m_Input.clear();
    if (isFlushed())
        shutdownSending();
    else
        m_CloseWhenFlushed = true;
}

void QHttpConnection::shutdownSending()
{
    if (m_Gone || m_Draining)
        return;
    if (m_Ssl && !m_Encrypt && m_Ssl->state() == QAbstractSocket::ConnectedState
        && m_Ssl->socketDescriptor() >= 0) {
        // Half-close: the client sees the end of the reply at once, and what
        // it still sends is read and dropped instead of making the kernel
        // reset the connection under the reply.
        ::shutdown(int(m_Ssl->socketDescriptor()), SHUT_WR);
        m_Draining = true;
        m_HeaderTimer.start(m_HeaderMs);
        m_Device->readAll();
        return;
    }
    if (m_Ssl)
        m_Ssl->disconnectFromHost();
    else
        m_Local->disconnectFromServer();
}

void QHttpConnection::writeRaw(const QByteArray &bytes)
{
    if (m_Gone || bytes.isEmpty())
        return;
    m_Device->write(bytes);
}

} // namespace server
} // namespace qhttp
