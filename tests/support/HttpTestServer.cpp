/*
 * Answers HTTP requests on a loopback port from a script of replies and keeps a journal of what
 * the clients sent. The test's thread fills the script and reads the journal while a thread of the
 * server's own runs the sockets; the two share a State under its mutex, and a promise hands the
 * bound port back. A connection gathers input until a whole request is there, records it, takes
 * the next scripted reply or the default one, and sends that in pieces. A plain connection can
 * turn into a TLS one through CONNECT, after which the same parser goes on.
 */
#include "support/HttpTestServer.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <QHostAddress>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

// Shared between the test's thread and the server's thread; every member is
// guarded by `mutex`.
struct CHttpTestServer::State
{
    std::mutex mutex;
    // Signalled after each new journal entry; waitForRequests() sleeps on it.
    std::condition_variable recorded;
    // Used up from the front, one reply for each request, whichever connection it came in on. Once
    // it is empty, defaultReply answers.
    QList<Reply> script;
    Reply defaultReply;
    QList<Request> journal;
    CTestCertificate certificate;
};

namespace {

QByteArray httpTestServerReason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 409: return "Conflict";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    // Any other status still gets a complete status line; clients go by the number, not by this
    // text.
    default: return "Status";
    }
}

bool httpTestServerSameName(const QByteArray &a, const QByteArray &b)
{
    // HTTP header names are case-insensitive, so "content-length" must match "Content-Length".
    return a.toLower() == b.toLower();
}

// One connection: reads requests one after the other and answers each by
// the script. Lives on the server's thread, a child of the listener.
class CHttpTestServerConnection : public QObject
{
public:
    CHttpTestServerConnection(QTcpSocket *socket, const std::shared_ptr<CHttpTestServer::State> &state)
        : QObject(socket)
        , m_Socket(socket)
        , m_State(state)
    {
        QObject::connect(socket, &QIODevice::readyRead, this, [this] { onReadyRead(); });
        // The connection object is a child of the socket and goes with it. Timers that have the
        // object as their context are dropped then too, so a delayed piece cannot reach a deleted
        // connection.
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    void onReadyRead()
    {
        m_Input += m_Socket->readAll();
        // One reply at a time: while it is being sent, further requests stay in the input, so
        // replies leave in the order of the requests. sendChunks() comes back here when it is
        // done.
        while (!m_Busy && !m_Stalled && parseOne()) {
        }
    }

    // Takes one whole request off the input, records and answers it.
    bool parseOne()
    {
        // A false result means "wait for more bytes". Nothing is taken off the input until the
        // request is complete, so each attempt can start again from the beginning.
        const int end = m_Input.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QList<QByteArray> lines = m_Input.left(end).split('\n');
        CHttpTestServer::Request request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        const QByteArray target = first.value(1);
        // "GET /a?b=1 HTTP/1.1" gives the path "/a" and the query "b=1"; both stay
        // percent-encoded.
        const int question = target.indexOf('?');
        request.path = question < 0 ? target : target.left(question);
        request.query = question < 0 ? QByteArray() : target.mid(question + 1);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append(qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
        }
        int consumed = end + 4;
        if (httpTestServerSameName(request.header("Transfer-Encoding"), "chunked")) {
            QByteArray body;
            // Traced with "3\r\nabc\r\n0\r\n\r\n" from position 0: the size line ends at 1, the
            // chunk needs 1 + 2 + 3 + 2 = 8 bytes, and pos becomes 8. The next size line ends at 9
            // with size 0 and needs 13 bytes, so the request ends at 13.
            int pos = consumed;
            for (;;) {
                const int lineEnd = m_Input.indexOf("\r\n", pos);
                if (lineEnd < 0)
                    return false;
                bool ok = false;
                // The size is hexadecimal, and anything after a semicolon is an extension to
                // ignore: "1A;x=1" means 26 bytes.
                const int size = m_Input.mid(pos, lineEnd - pos).split(';').value(0).trimmed().toInt(&ok, 16);
                if (!ok)
                    return false;
                if (m_Input.size() < lineEnd + 2 + size + 2)
                    return false;
                body += m_Input.mid(lineEnd + 2, size);
                pos = lineEnd + 2 + size + 2;
                if (size == 0)
                    break;
            }
            request.body = body;
            consumed = pos;
        } else {
            // Without the header this is 0, so a plain GET is complete as soon as its head is.
            const int length = request.header("Content-Length").toInt();
            if (m_Input.size() < consumed + length)
                return false;
            request.body = m_Input.mid(consumed, length);
            consumed += length;
        }
        m_Input.remove(0, consumed);

        CHttpTestServer::Reply reply;
        {
            // Reply and journal entry are handled under one lock, so the order of the journal is
            // the order in which replies were taken, even with several connections. The entry is
            // made before anything is sent: a client that has its answer can rely on the request
            // being in the journal.
            std::lock_guard<std::mutex> lock(m_State->mutex);
            reply = m_State->script.isEmpty() ? m_State->defaultReply : m_State->script.takeFirst();
            m_State->journal.append(request);
        }
        m_State->recorded.notify_all();
        // By now the CONNECT is in the journal and has taken a reply from the script, which is not
        // used. A test that scripts a tunnel has to count it.
        if (request.method == "CONNECT") {
            tunnel();
            return true;
        }
        answer(request, reply);
        return true;
    }

    // A client that takes the server for a proxy asks for a tunnel: the
    // tunnel ends here, in TLS with the server's certificate, and the
    // requests inside it are answered by the script like any other.
    void tunnel()
    {
        auto *socket = qobject_cast<QSslSocket *>(m_Socket);
        CTestCertificate certificate;
        {
            std::lock_guard<std::mutex> lock(m_State->mutex);
            certificate = m_State->certificate;
        }
        // Goes out unencrypted and before the handshake, since the client starts TLS only after
        // reading it.
        m_Socket->write("HTTP/1.1 200 Connection established\r\n\r\n");
        if (!socket || !certificate.isValid()) {
            m_Socket->disconnectFromHost();
            // Stops the parsing of whatever still arrives while the socket closes.
            m_Stalled = true;
            return;
        }
        // Plain bytes left over must not become the start of the first request inside the tunnel.
        m_Input.clear();
        socket->setLocalCertificate(certificate.certificate());
        socket->setPrivateKey(certificate.key());
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket->startServerEncryption();
    }

    void answer(const CHttpTestServer::Request &request, const CHttpTestServer::Reply &reply)
    {
        if (reply.stall) {
            // Never reset: the connection stays open and silent until the client gives up.
            m_Stalled = true;
            return;
        }
        QByteArray body;
        for (const QByteArray &piece : reply.pieces)
            body += piece;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + httpTestServerReason(reply.status)
            + "\r\n";
        bool hasLength = false;
        for (const auto &h : reply.headers) {
            head += h.first + ": " + h.second + "\r\n";
            // A scripted Content-Length takes the place of the computed one, so a test can
            // announce a length that differs from the body it sends.
            hasLength = hasLength || httpTestServerSameName(h.first, "Content-Length");
        }
        if (reply.chunkedBody)
            head += "Transfer-Encoding: chunked\r\n";
        else if (!hasLength)
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        head += "\r\n";

        QList<QByteArray> pieces = reply.pieces;
        if (reply.chunkedBody) {
            for (QByteArray &piece : pieces)
                piece = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
            // An empty piece would end the body early; the last chunk ends it.
            pieces.removeAll(QByteArray("0\r\n\r\n"));
            if (pieces.isEmpty())
                pieces.append(QByteArray());
            // The end marker joins the last piece and so adds no further delay: "ab" and "c"
            // become "2\r\nab\r\n" and "1\r\nc\r\n0\r\n\r\n".
            pieces.last() += "0\r\n\r\n";
        }
        // The first piece goes out with the head; the delays lie between pieces.
        QList<QByteArray> chunks;
        chunks.append(head);
        // A HEAD reply keeps the headers, with the length the body would have, but sends no body.
        if (request.method != "HEAD" && !pieces.isEmpty()) {
            chunks.first() += pieces.first();
            chunks += pieces.mid(1);
        }
        // Counts every byte of the reply from the status line on, the head included; a negative
        // value means no limit.
        m_Budget = reply.dropAfter;
        m_Busy = true;
        sendChunks(chunks, reply.pieceDelayMs);
    }

    void sendChunks(QList<QByteArray> chunks, int delayMs)
    {
        while (!chunks.isEmpty()) {
            QByteArray chunk = chunks.takeFirst();
            // With a budget of 120 and chunks of 100 and 50 bytes, the first leaves 20, so 20
            // bytes of the second go out before the close. A budget equal to the size of the whole
            // reply sends all of it and then closes.
            if (m_Budget >= 0 && chunk.size() >= m_Budget) {
                m_Socket->write(chunk.left(int(m_Budget)));
                m_Socket->disconnectFromHost();
                m_Stalled = true;
                return;
            }
            if (m_Budget >= 0)
                m_Budget -= chunk.size();
            m_Socket->write(chunk);
            if (delayMs > 0 && !chunks.isEmpty()) {
                // m_Busy stays true during the pause, so no other request is answered between two
                // pieces.
                QTimer::singleShot(delayMs, this, [this, chunks, delayMs] { sendChunks(chunks, delayMs); });
                return;
            }
        }
        // Without delays this still runs inside the loop of onReadyRead(), so the call below goes
        // through the event loop and does not nest.
        m_Busy = false;
        // The next request may already wait in the input.
        if (!m_Input.isEmpty())
            QTimer::singleShot(0, this, [this] { onReadyRead(); });
    }

    QTcpSocket *m_Socket;
    std::shared_ptr<CHttpTestServer::State> m_State;
    QByteArray m_Input;
    bool m_Busy = false;
    bool m_Stalled = false;
    qint64 m_Budget = -1;
};

class CHttpTestServerListener : public QTcpServer
{
public:
    CHttpTestServerListener(const std::shared_ptr<CHttpTestServer::State> &state, bool tls)
        : m_State(state)
        , m_Tls(tls)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        // A TLS socket in either case: a plain connection may become a
        // tunnel (CONNECT) that ends in TLS.
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        if (!m_Tls) {
            new CHttpTestServerConnection(socket, m_State);
            return;
        }
        CTestCertificate certificate;
        {
            // Read for each connection, so a certificate set later holds for new connections and
            // leaves the open ones alone.
            std::lock_guard<std::mutex> lock(m_State->mutex);
            certificate = m_State->certificate;
        }
        socket->setLocalCertificate(certificate.certificate());
        socket->setPrivateKey(certificate.key());
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        // Created before the handshake starts, so its readyRead handler is in place for the first
        // decrypted bytes.
        new CHttpTestServerConnection(socket, m_State);
        // A client that refuses the certificate just closes the connection.
        QObject::connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), socket,
            [socket](const QList<QSslError> &) { socket->ignoreSslErrors(); });
        socket->startServerEncryption();
    }

private:
    std::shared_ptr<CHttpTestServer::State> m_State;
    bool m_Tls;
};

} // namespace

class CHttpTestServer::Thread : public QThread
{
public:
    Thread(const std::shared_ptr<State> &state, bool tls)
        : m_State(state)
        , m_Tls(tls)
    {
    }

    // Must be set on every way through run(), because the constructor blocks until it has a value.
    std::promise<quint16> bound;

protected:
    void run() override
    {
        {
            // Created inside run() so that the listener and its sockets belong to this thread,
            // whose event loop serves them.
            CHttpTestServerListener listener(m_State, m_Tls);
            // Port 0 lets the system choose a free port, so servers can run side by side. If
            // listening fails, the port is reported as 0 and the thread ends.
            const bool ok = listener.listen(QHostAddress::LocalHost, 0);
            bound.set_value(ok ? listener.serverPort() : 0);
            if (ok)
                exec();
            // The connections are children of the listener and go with it.
        }
    }

private:
    std::shared_ptr<State> m_State;
    bool m_Tls;
};

CHttpTestServer::Reply::Reply(int status, const QByteArray &body)
    : status(status)
{
    // An empty body adds no piece, and answer() then sends "Content-Length: 0".
    if (!body.isEmpty())
        pieces.append(body);
}

CHttpTestServer::Reply &CHttpTestServer::Reply::header(const QByteArray &name, const QByteArray &value)
{
    // Appends without replacing, so the same header can be sent several times.
    headers.append(qMakePair(name, value));
    return *this;
}

CHttpTestServer::Reply &CHttpTestServer::Reply::inPieces(const QList<QByteArray> &bodyPieces, int delayMs)
{
    // Replaces a body given to the constructor.
    pieces = bodyPieces;
    pieceDelayMs = delayMs;
    return *this;
}

CHttpTestServer::Reply &CHttpTestServer::Reply::chunked()
{
    chunkedBody = true;
    return *this;
}

CHttpTestServer::Reply CHttpTestServer::Reply::stalled()
{
    Reply reply;
    reply.stall = true;
    return reply;
}

CHttpTestServer::Reply CHttpTestServer::Reply::droppedAfter(qint64 bytes, int status, const QByteArray &body)
{
    Reply reply(status, body);
    reply.dropAfter = bytes;
    return reply;
}

QByteArray CHttpTestServer::Request::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (httpTestServerSameName(h.first, name))
            return h.second;
    }
    return QByteArray();
}

bool CHttpTestServer::Request::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (httpTestServerSameName(h.first, name))
            return true;
    }
    return false;
}

QString CHttpTestServer::Request::queryItem(const QString &key) const
{
    const QUrlQuery items(QString::fromUtf8(query));
    // Decodes the value: "a%20b" comes back as "a b".
    return items.hasQueryItem(key) ? items.queryItemValue(key, QUrl::FullyDecoded) : QString();
}

bool CHttpTestServer::Request::hasQueryItem(const QString &key) const
{
    return QUrlQuery(QString::fromUtf8(query)).hasQueryItem(key);
}

CHttpTestServer::CHttpTestServer(const CTestCertificate &certificate)
    : m_State(std::make_shared<State>())
    , m_Tls(certificate.isValid())
{
    // Needs no lock, as the server's thread does not run yet.
    m_State->certificate = certificate;
    m_Thread.reset(new Thread(m_State, m_Tls));
    std::future<quint16> bound = m_Thread->bound.get_future();
    m_Thread->start();
    // Waits until the listener is bound, so url() is usable as soon as the constructor returns.
    m_Port = bound.get();
}

CHttpTestServer::~CHttpTestServer()
{
    m_Thread->quit();
    // The listener and its connections are destroyed at the end of run(), so after this no other
    // thread of this server touches the state.
    m_Thread->wait();
    m_Thread.reset();
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->script.clear();
    m_State->journal.clear();
}

QString CHttpTestServer::url(const QString &path) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(m_Tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(m_Port)
        .arg(path);
}

void CHttpTestServer::enqueue(const Reply &reply)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->script.append(reply);
}

void CHttpTestServer::setDefaultReply(const Reply &reply)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->defaultReply = reply;
}

void CHttpTestServer::setCertificate(const CTestCertificate &certificate)
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->certificate = certificate;
}

QList<CHttpTestServer::Request> CHttpTestServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    // A copy made under the lock, so the caller can walk through it while new requests come in.
    return m_State->journal;
}

int CHttpTestServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    return m_State->journal.size();
}

void CHttpTestServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_State->mutex);
    m_State->journal.clear();
}

bool CHttpTestServer::waitForRequests(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_State->mutex);
    // Counts the whole journal, not just new entries: after 2 recorded requests, waiting for one
    // more takes a count of 3, or clearRequests() first. Returns at once if enough are there, and
    // false when the time runs out.
    return m_State->recorded.wait_for(lock, std::chrono::milliseconds(timeoutMs),
        [this, count] { return m_State->journal.size() >= count; });
}
