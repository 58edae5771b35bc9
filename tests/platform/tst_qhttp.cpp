/*
 * Checks an HTTP server end to end: most tests build a QHttpFixture, listen, set `onRequest`,
 * write raw request bytes with CRawHttpClient and compare the reply with what the fixture
 * recorded. The handlers run on the test's own thread while a wait turns the event loop, so tests
 * and handlers share plain local variables without locks. What the server does on its own, such as
 * refusing a body or cutting off a slow client, shows as a status or a close on the client side
 * and as `done(false)` or a missing `end` in the record. Two tests go below that level: one feeds
 * QHttpParser directly, one asks TPeer who owns a socket pair.
 */
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QEventLoop>
#include <QLocalSocket>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QUuid>
#include <QtTest>

#include "misc/LifeGuard.h"
#include "platform/qhttp/QHttpConnection.h"
#include "platform/qhttp/QHttpParser.h"
#include "platform/qhttp/QHttpPeer.h"
#include "platform/qhttp/QHttpServer.h"
#include "support/LogCapture.h"
#include "support/OtherUidClient.h"
#include "support/RawHttpClient.h"
#include "support/TestMain.h"

using qhttp::server::QHttpConnection;
using qhttp::server::QHttpParser;
using qhttp::server::QHttpRequest;
using qhttp::server::QHttpResponse;
using qhttp::server::QHttpServer;

namespace {

// What a handler saw of one request.
struct QHttpSeen
{
    // Guarded pointers, because the server frees both objects on its own schedule. A test may look
    // at an entry long after that and then finds null instead of a dangling pointer.
    QPointer<QHttpRequest> request;
    QPointer<QHttpResponse> response;
    QString method;
    QUrl url;
    qhttp::THeaderHash headers;
    QString remoteAddress;
    // Starts at a value that is neither a uid nor the -1 used for "no owner", so an entry that was
    // not filled in cannot pass for a real answer.
    qint64 peerUid = -2;
    QString peerKey;
    // Starts as the opposite of what a plain connection reports, so that `!seen.encrypted` proves
    // the value was really read from the request.
    bool encrypted = true;
    QByteArrayList pieces;
    // Counts the `end` signals: 1 means the body came in whole and was reported once, 0 that the
    // request was answered or cut off before its body was complete.
    int ends = 0;
    // A list and not a flag, so that comparing it with `{true}` or `{false}` checks two things at
    // once: how the reply ended and that `done` was emitted exactly once.
    QList<bool> done;
    bool destroyed = false;
};

// A server on a free loopback port whose requests a test answers through
// `onRequest`; every request is recorded in `seen`.
class QHttpFixture
{
public:
    // The first two waits are in milliseconds and generous by default, so that they do not fire in
    // tests about something else; tests of the waits pass a few hundred. The third wait is fixed
    // here.
    explicit QHttpFixture(int headerMs = 30 * 1000, int idleMs = 60 * 1000, int maxConnections = 256)
        : server(headerMs, idleMs, 30 * 1000, maxConnections)
    {
        QObject::connect(&server, &QHttpServer::newRequest, &server,
                         [this](QHttpRequest *request, QHttpResponse *response) {
                             // Shared between `seen` and the slots below. `seen` is destroyed
                             // before `server`, so a response that goes only with the server still
                             // finds its entry when its `destroyed` slot writes to it.
                             auto entry = std::make_shared<QHttpSeen>();
                             entry->request = request;
                             entry->response = response;
                             // Copied now, while the request is known to be alive; the tests
                             // compare these values after the reply, when the request may already
                             // be freed.
                             entry->method = request->methodString();
                             entry->url = request->url();
                             entry->headers = request->headers();
                             entry->remoteAddress = request->remoteAddress();
                             entry->peerUid = request->peer().uid;
                             entry->peerKey = request->peer().key();
                             entry->encrypted = request->isEncrypted();
                             QObject::connect(response, &QHttpResponse::done, response,
                                              [entry](bool flushed) { entry->done.append(flushed); });
                             QObject::connect(response, &QObject::destroyed,
                                              [entry] { entry->destroyed = true; });
                             QObject::connect(request, &QHttpRequest::end, request,
                                              [entry] { ++entry->ends; });
                             // Recorded before the handler runs, so that a request counts even
                             // when no handler is set or its handler waits in a nested loop. The
                             // raw pointer handed to the handler stays valid as long as the list
                             // keeps the entry.
                             seen.append(entry);
                             if (onRequest)
                                 onRequest(request, response, entry.get());
                         });
    }

    // Port 0 lets the system choose a free port, so test programs running side by side do not
    // collide; `server.serverPort()` tells which one it became.
    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }

    QHttpServer server;
    QList<std::shared_ptr<QHttpSeen>> seen;
    // Looked up at each request, so a test may set it after listening and replace it between
    // requests. Left empty, the request is recorded and stays unanswered.
    std::function<void(QHttpRequest *, QHttpResponse *, QHttpSeen *)> onRequest;
};

// Collects the body and answers with it once it is complete.
void qhttpEchoWhenComplete(QHttpRequest *request, QHttpResponse *response, QHttpSeen *)
{
    // Collecting is switched on while the handler runs, so that `collectedData()` holds the whole
    // body by the time `end` fires.
    request->collectData();
    // The response is the context object: when it is destroyed first, as after a refused body, the
    // connection goes with it and the lambda cannot write to a dead response.
    QObject::connect(request, &QHttpRequest::end, response, [request, response] {
        // The length is known only now. Sending it marks where the body ends, which lets the
        // connection stay open for a further request.
        response->addHeader("Content-Length", QByteArray::number(request->collectedData().size()));
        response->end(request->collectedData());
    });
}

// Builds a complete GET head without a body. `extra` must hold whole header lines, each with its
// own line end, such as "Connection: close\r\n"; the blank line that ends the head is added after
// it.
QByteArray qhttpGet(const QByteArray &path, const QByteArray &extra = QByteArray())
{
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// Encodes the body in HTTP's chunked form. "abcdefghi" with a chunk size of 7 gives
// "7\r\nabcdefg\r\n2\r\nhi\r\n0\r\n\r\n". An empty body gives the closing zero chunk alone. The
// chunk size must be above zero, or the loop would not move on.
QByteArray qhttpChunked(const QByteArray &body, int chunkSize)
{
    QByteArray out;
    for (int at = 0; at < body.size(); at += chunkSize) {
        const QByteArray part = body.mid(at, chunkSize);
        // The size line is hexadecimal: a chunk of 600 bytes is announced as "258". The size of
        // the part is used and not `chunkSize`, because the last part may be shorter.
        out += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}


// A TCP port of the address, bound (not listening, not connected) for the
// helper's life: no one else can listen on it or connect from it
// meanwhile. 0 when it could not be had.
class CQHttpTestHeldPort
{
public:
    // Each failing step returns early and leaves the port at 0, which the caller has to check; a
    // socket already opened is still closed by the destructor. An address that is not IPv4 is
    // treated as IPv6.
    explicit CQHttpTestHeldPort(const QHostAddress &address)
    {
        const bool v4 = address.protocol() == QAbstractSocket::IPv4Protocol;
        // Close-on-exec keeps a program started meanwhile from inheriting the socket, which would
        // hold the port beyond this object's life.
        m_Fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_Fd < 0)
            return;
        // Zeroed, so the port stays 0 in both address families and the bind below lets the kernel
        // pick a free one.
        sockaddr_storage bound {};
        socklen_t size = 0;
        if (v4) {
            auto *in = reinterpret_cast<sockaddr_in *>(&bound);
            in->sin_family = AF_INET;
            // `toIPv4Address()` gives the number in host byte order and the socket call wants
            // network order. The IPv6 address below is already a byte array in network order and
            // is copied as it is.
            in->sin_addr.s_addr = htonl(address.toIPv4Address());
            size = sizeof(sockaddr_in);
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&bound);
            in6->sin6_family = AF_INET6;
            const Q_IPV6ADDR raw = address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, raw.c, sizeof(raw.c));
            size = sizeof(sockaddr_in6);
        }
        // `getsockname` writes the address really bound back into `bound`. Without it the port
        // would still read as the 0 that was asked for.
        if (::bind(m_Fd, reinterpret_cast<sockaddr *>(&bound), size) != 0
            || ::getsockname(m_Fd, reinterpret_cast<sockaddr *>(&bound), &size) != 0)
            return;
        m_Port = ntohs(v4 ? reinterpret_cast<sockaddr_in *>(&bound)->sin_port
                          : reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);
    }
    ~CQHttpTestHeldPort()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    // The object owns its descriptor. A copy would close the same number a second time, perhaps
    // after it had been given to another file.
    CQHttpTestHeldPort(const CQHttpTestHeldPort &) = delete;
    CQHttpTestHeldPort &operator=(const CQHttpTestHeldPort &) = delete;

    quint16 port() const { return m_Port; }

private:
    int m_Fd = -1;
    quint16 m_Port = 0;
};

} // namespace

// Each private slot is one test, and a slot ending in `_data` supplies the rows for the test of
// the same name. The tests share no fixture, so each starts with a fresh server and its own port.
class TestQHttp : public QObject
{
    Q_OBJECT

private slots:
    // Follows one request through both directions: the path is decoded, header names are stored in
    // lower case, and of a name given twice the later value wins, for the request as for the
    // reply.
    void requestHeadAndHeaders()
    {
        QHttpFixture f;
        QVERIFY(f.listen());
        f.onRequest = [](QHttpRequest *, QHttpResponse *response, QHttpSeen *) {
            response->addHeader("X-Reply", "first");
            response->addHeader("x-REPLY", "second");
            // Inside a handler a failed check leaves just the handler, not the test. The failure
            // is still recorded, but the response then goes unanswered and the read below fails as
            // well.
            QCOMPARE(response->headers().value("x-reply"), QByteArray("second"));
            QCOMPARE(response->headers().size(), 1);
            response->addHeader("Content-Length", "2");
            response->end("ok");
        };
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        client.send("GET /some/path%20x?a=1&b=two HTTP/1.1\r\nHost: localhost\r\n"
                    "X-Mixed-Case: Value One\r\nX-Repeated: 1\r\nx-repeated: 2\r\n\r\n");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 200 OK"));
        QCOMPARE(reply.body, QByteArray("ok"));
        QCOMPARE(reply.headers.value("x-reply"), QByteArray("second"));
        // Two headers, X-Reply and Content-Length: the server added none of its own to a reply
        // that keeps the connection open. A header added by default would break this count.
        QCOMPARE(reply.headers.size(), 2);

        QCOMPARE(f.seen.size(), 1);
        const QHttpSeen &seen = *f.seen.first();
        QCOMPARE(seen.method, QStringLiteral("GET"));
        // `QUrl::path()` decodes fully, so the "%20" that was sent reads as a space here.
        QCOMPARE(seen.url.path(), QStringLiteral("/some/path x"));
        QCOMPARE(QUrlQuery(seen.url).queryItemValue(QStringLiteral("b")), QStringLiteral("two"));
        QCOMPARE(seen.headers.value("x-mixed-case"), QByteArray("Value One"));
        QCOMPARE(seen.headers.value("x-repeated"), QByteArray("2"));
        QCOMPARE(seen.headers.value("host"), QByteArray("localhost"));
        // Lookups in the handlers use lower-case names, so a single key stored in its original
        // case would be missed. The loop therefore goes through all the keys the request had.
        for (const QByteArray &name : seen.headers.keys())
            QCOMPARE(name, name.toLower());
        QCOMPARE(seen.remoteAddress, QStringLiteral("127.0.0.1"));
        QVERIFY(!seen.encrypted);
    }

    void bodyInPiecesAndCollected()
    {
        QHttpFixture f;
        QVERIFY(f.listen());
        f.onRequest = [](QHttpRequest *request, QHttpResponse *response, QHttpSeen *seen) {
            // Collecting and the `data` signal are used together: having one reader must not take
            // the bytes away from the other.
            request->collectData();
            QObject::connect(request, &QHttpRequest::data, request,
                             [seen](const QByteArray &piece) { seen->pieces.append(piece); });
            QObject::connect(request, &QHttpRequest::end, response, [request, response] {
                QCOMPARE(request->collectedData(), QByteArray("abcdefghi"));
                response->addHeader("Content-Length", "0");
                response->end();
            });
        };
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        client.send("POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\nabc");
        // Waiting for each piece before sending the next is what keeps them apart. TCP keeps no
        // message borders, and "abc" and "def" sent back to back could arrive as one piece.
        QVERIFY(QTest::qWaitFor([&f] { return !f.seen.isEmpty() && f.seen.first()->pieces.size() == 1; },
                                CRawHttpClient::kWaitMs));
        client.send("def");
        QVERIFY(QTest::qWaitFor([&f] { return f.seen.first()->pieces.size() == 2; },
                                CRawHttpClient::kWaitMs));
        // Six of the nine declared bytes are in, so the body must not have been reported as
        // complete yet.
        QCOMPARE(f.seen.first()->ends, 0);
        client.send("ghi");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 200);
        QCOMPARE(f.seen.first()->pieces, QByteArrayList({"abc", "def", "ghi"}));
        QCOMPARE(f.seen.first()->ends, 1);
    }

    // A body that arrives before anyone reads it is kept for the first reader.
    void bodyKeptForLateReader()
    {
        QHttpFixture f;
        QVERIFY(f.listen());
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        client.send("PUT /late HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n\r\n123");
        // The request is announced once its head is complete, while no slot listens for the body
        // yet; no handler is set, so "123" has no reader at this point.
        QVERIFY(QTest::qWaitFor([&f] { return !f.seen.isEmpty(); }, CRawHttpClient::kWaitMs));
        QHttpSeen *seen = f.seen.first().get();
        QObject::connect(seen->request, &QHttpRequest::data, seen->request,
                         [seen](const QByteArray &piece) { seen->pieces.append(piece); });
        client.send("456");
        QVERIFY(QTest::qWaitFor([seen] { return seen->ends == 1; }, CRawHttpClient::kWaitMs));
        // Joined before comparing, because just the bytes and their order are promised: the kept
        // "123" and the later "456" may come as separate pieces or as one.
        QCOMPARE(seen->pieces.join(), QByteArray("123456"));
    }

    void keepAliveAndPipelined()
    {
        QHttpFixture f;
        QVERIFY(f.listen());
        // Responses left unanswered on purpose. The raw pointers hold here because the client
        // stays connected and the test answers the response itself.
        QList<QHttpResponse *> waiting;
        f.onRequest = [&waiting](QHttpRequest *request, QHttpResponse *response, QHttpSeen *) {
            if (request->url().path() == QLatin1String("/hold")) {
                waiting.append(response);
                return;
            }
            const QByteArray body = request->url().path().toUtf8();
            response->addHeader("Content-Length", QByteArray::number(body.size()));
            response->end(body);
        };
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));

        // Two requests one after the other on one connection.
        CRawHttpReply reply;
        client.send(qhttpGet("/one"));
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.body, QByteArray("/one"));
        client.send(qhttpGet("/two"));
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.body, QByteArray("/two"));
        QCOMPARE(f.server.connectionCount(), 1);

        // Two in one write: the second is parsed only after the first reply.
        client.send(qhttpGet("/hold") + qhttpGet("/after"));
        QVERIFY(QTest::qWaitFor([&waiting] { return waiting.size() == 1; }, CRawHttpClient::kWaitMs));
        // Gives the server time to do the wrong thing. The count below must still be 3, for
        // "/one", "/two" and "/hold"; "/after" has arrived but would make it 4.
        QTest::qWait(50);
        QCOMPARE(f.seen.size(), 3);
        waiting.first()->addHeader("Content-Length", "4");
        waiting.first()->end("held");
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.body, QByteArray("held"));
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.body, QByteArray("/after"));
        QCOMPARE(f.seen.size(), 4);
        // Still the one connection from the start, so four requests went through it without a
        // reconnect.
        QCOMPARE(f.server.connectionCount(), 1);
    }

    // A reply that does not wait for the body: the rest of the body is read
    // past and the connection serves the next request.
    void replyBeforeBodyThenNext()
    {
        QHttpFixture f;
        QVERIFY(f.listen());
        f.onRequest = [](QHttpRequest *request, QHttpResponse *response, QHttpSeen *) {
            const QByteArray body = request->url().path().toUtf8();
            response->addHeader("Content-Length", QByteArray::number(body.size()));
            response->end(body);
        };
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        // Two of the five declared bytes are sent, and the handler answers at once without waiting
        // for the other three.
        client.send("POST /early HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nab");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.body, QByteArray("/early"));
        // "cde" completes the old body and the next request follows in the same write. If the
        // server did not count off those three bytes, it would read "cdeGET /next" as a request
        // line.
        client.send("cde" + qhttpGet("/next"));
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.body, QByteArray("/next"));
        QCOMPARE(f.seen.size(), 2);
        // The early answer counts as fully delivered even though the request's body was not
        // complete when it was written.
        QCOMPARE(f.seen.first()->done, QList<bool>({true}));
        QCOMPARE(f.server.connectionCount(), 1);
    }

    void chunkedRequestBody()
    {
        QHttpFixture f;
        QVERIFY(f.listen());
        f.onRequest = qhttpEchoWhenComplete;
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        // 3,021 bytes in chunks of 7 make 432 chunks, the last of 4 bytes, so chunk borders and
        // size lines fall in many places relative to the server's reads.
        const QByteArray body = QByteArray("Wikipedia in chunks, ") + QByteArray(3000, 'x');
        client.send("POST /c HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                    + qhttpChunked(body, 7));
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, body);
    }

    void expectContinue_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("within the limit") << 10 << true;
        // Twice the default limit of 1 MiB, whose exact edge `bodyLimit` tests.
        QTest::newRow("above the limit") << (2 * 1024 * 1024) << false;
    }

    void expectContinue()
    {
        QFETCH(int, length);
        QFETCH(bool, accepted);
        QHttpFixture f;
        QVERIFY(f.listen());
        f.onRequest = qhttpEchoWhenComplete;
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        client.send("PUT /e HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: "
                    + QByteArray::number(length) + "\r\n\r\n");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        // The refusal rests on the declared length alone: no byte of the body was sent. It comes
        // in place of "100 Continue", so the client learns of it before it uploads anything.
        if (!accepted) {
            QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 413 Payload Too Large"));
            QVERIFY(client.waitForClosed());
            QCOMPARE(f.seen.size(), 1);
            // The handler had set up its echo but not answered. The 413 is the server's own, so
            // the handler's response is reported as not delivered.
            QCOMPARE(f.seen.first()->done, QList<bool>({false}));
            QCOMPARE(f.seen.first()->ends, 0);
            return;
        }
        // An interim reply: the client reads it as a first reply, sends the body and then reads
        // the real one for the same request.
        QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 100 Continue"));
        const QByteArray body(length, 'b');
        client.send(body);
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, body);
    }

    void bodyLimit_data()
    {
        QTest::addColumn<qint64>("limit"); // -2: the default
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("status");
        QTest::newRow("length at the limit") << qint64(-2) << false << (1024 * 1024) << 200;
        QTest::newRow("length one above") << qint64(-2) << false << (1024 * 1024 + 1) << 413;
        // In chunks of 600 the total goes to 600 and then 1,200, so the second chunk crosses the
        // limit of 1,000. No length was declared, so the server can notice this only while
        // reading.
        QTest::newRow("chunked passes the limit midway") << qint64(1000) << true << 1800 << 413;
        QTest::newRow("chunked within a lowered limit") << qint64(1000) << true << 1000 << 200;
        QTest::newRow("limit raised to none") << qint64(-1) << false << (3 * 1024 * 1024) << 200;
    }

    // A body exactly at the limit passes and one byte more is refused. The refused request still
    // reaches the handler, but its `end` does not fire and the connection closes after the 413.
    void bodyLimit()
    {
        QFETCH(qint64, limit);
        QFETCH(bool, chunked);
        QFETCH(int, size);
        QFETCH(int, status);
        QHttpFixture f;
        QVERIFY(f.listen());
        qint64 handedOut = 0;
        f.onRequest = [limit, &handedOut](QHttpRequest *request, QHttpResponse *response,
                                          QHttpSeen *seen) {
            // The handler can still change the limit, since the server judges the declared length
            // only afterwards; otherwise the 3 MiB row could not pass. -1 switches the limit off,
            // while -2 is this test's own mark for leaving it alone.
            if (limit != -2)
                request->setBodyLimit(limit);
            QObject::connect(request, &QHttpRequest::data, request,
                             [&handedOut](const QByteArray &piece) { handedOut += piece.size(); });
            qhttpEchoWhenComplete(request, response, seen);
        };
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        const QByteArray body(size, 'L');
        // When a declared length is going to be refused, only the head is sent. Closing a socket
        // with unread data can reset the connection, and the client might then lose the 413 it
        // should read.
        if (chunked)
            client.send("PUT /l HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                        + qhttpChunked(body, 600));
        else if (status == 413)
            client.send("PUT /l HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
                        + QByteArray::number(size) + "\r\n\r\n");
        else
            client.send("PUT /l HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
                        + QByteArray::number(size) + "\r\n\r\n" + body);
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, status);
        QCOMPARE(f.seen.size(), 1);
        if (status == 200) {
            QCOMPARE(reply.body, body);
            QCOMPARE(f.seen.first()->ends, 1);
            return;
        }
        QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 413 Payload Too Large"));
        QVERIFY(client.waitForClosed());
        QCOMPARE(f.seen.first()->done, QList<bool>({false}));
        QCOMPARE(f.seen.first()->ends, 0);
        // What was handed out before the refusal must stay within the limit, so a reader never
        // gets more than it allowed. The row with the default limit carries -2 and skips this
        // check.
        QVERIFY(limit < 0 || handedOut <= limit);
    }

    void headerBlockTooLarge_data()
    {
        QTest::addColumn<int>("headerBytes");
        QTest::newRow("65 KiB") << 65 * 1024;
        QTest::newRow("70 KiB") << 70 * 1024;
    }

    void headerBlockTooLarge()
    {
        QFETCH(int, headerBytes);
        QHttpFixture f;
        QVERIFY(f.listen());
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        QByteArray request = "GET / HTTP/1.1\r\nHost: localhost\r\n";
        int n = 0;
        // Each line adds a little over 1,000 bytes, so the block ends at the wanted size or up to
        // one line above it. Many ordinary lines show that the limit is on the sum and not on one
        // long header.
        while (request.size() < headerBytes)
            request += "X-Filler-" + QByteArray::number(n++) + ": " + QByteArray(1000, 'f') + "\r\n";
        client.send(request + "\r\n");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 431 Request Header Fields Too Large"));
        QVERIFY(client.waitForClosed());
        // The head was refused before it became a request, so no handler saw it, unlike a body
        // that is too large.
        QVERIFY(f.seen.isEmpty());
    }

    // The size verdict is exact and does not depend on how the bytes arrive.
    void headerLimitExact_data()
    {
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<int>("split");
        QTest::addColumn<bool>("accepted");
        // 0 stands for a single feed of the whole block. Pieces of 1 byte also split the closing
        // "\r\n\r\n", so the parser has to recognise the end of the head across several calls.
        for (int split : {0, 1, 7, 4096}) {
            const QByteArray tag = split == 0 ? "whole" : "pieces of " + QByteArray::number(split);
            QTest::newRow("at the limit, " + tag) << QHttpParser::kDefaultMaxHeaderBytes << split << true;
            QTest::newRow("one byte above, " + tag)
                << (QHttpParser::kDefaultMaxHeaderBytes + 1) << split << false;
        }
    }

    void headerLimitExact()
    {
        QFETCH(int, blockSize);
        QFETCH(int, split);
        QFETCH(bool, accepted);
        const QByteArray start = "GET / HTTP/1.1\r\nX-Pad: ";
        // The 4 bytes taken off are the closing "\r\n\r\n". The block counted against the limit
        // thus includes the request line and that ending, and the padding makes it come out at
        // exactly `blockSize`.
        const QByteArray block = start + QByteArray(blockSize - start.size() - 4, 'p') + "\r\n\r\n";
        QCOMPARE(block.size(), blockSize);
        // The parser is used without a socket because TCP may regroup what is sent, and the test
        // has to decide itself where the pieces are cut.
        QHttpParser parser;
        QHttpParser::Event event = QHttpParser::Event::NeedMore;
        int at = 0;
        // Stops at the first event other than NeedMore. `feed` returns how many bytes it took, and
        // the next piece starts there, not at a fixed step.
        while (at < block.size() && event == QHttpParser::Event::NeedMore) {
            const int length = split == 0 ? block.size() - at : qMin(split, block.size() - at);
            QByteArrayList pieces;
            at += parser.feed(block.constData() + at, length, -1, &pieces, &event);
        }
        if (accepted) {
            QCOMPARE(int(event), int(QHttpParser::Event::HeadersComplete));
            QCOMPARE(parser.head().headers.value("x-pad").size(), blockSize - start.size() - 4);
        } else {
            QCOMPARE(int(event), int(QHttpParser::Event::Error));
            QCOMPARE(parser.errorStatus(), 431);
        }
    }

    void malformedRequestLine()
    {
        QHttpFixture f;
        QVERIFY(f.listen());
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        // A control character in the method and a version that is not HTTP. The space after "\x01"
        // also ends the escape; a hex digit there would become part of it.
        client.send("GET\x01 / HTP/9\r\n\r\n");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 400 Bad Request"));
        QVERIFY(client.waitForClosed());
        QVERIFY(f.seen.isEmpty());
    }

    void replyFraming_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<bool>("keeps");
        QTest::newRow("content length") << QByteArray("Content-Length") << true;
        QTest::newRow("chunked by the caller") << QByteArray("Transfer-Encoding") << true;
        // Without a length or chunks only the end of the connection can mark the end of the body,
        // so this reply cannot keep it open.
        QTest::newRow("neither") << QByteArray() << false;
    }

    void replyFraming()
    {
        QFETCH(QByteArray, header);
        QFETCH(bool, keeps);
        QHttpFixture f;
        QVERIFY(f.listen());
        f.onRequest = [header](QHttpRequest *, QHttpResponse *response, QHttpSeen *) {
            if (header == "Content-Length") {
                response->addHeader(header, "5");
                response->write("he");
                response->end("llo");
            } else if (header == "Transfer-Encoding") {
                // The response sends the bytes as given: a handler that announces chunks has to
                // write the size lines and the closing zero chunk itself, as here.
                response->addHeader(header, "chunked");
                response->write("2\r\nhe\r\n");
                response->end("3\r\nllo\r\n0\r\n\r\n");
            } else {
                response->write("he");
                response->end("llo");
            }
        };
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        client.send(qhttpGet("/f"));
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.body, QByteArray("hello"));
        if (!keeps) {
            QCOMPARE(reply.headers.value("connection"), QByteArray("close"));
            QVERIFY(client.waitForClosed());
            return;
        }
        // A second request on the same connection proves more than an open socket: had the first
        // reply been framed wrongly, this one would be read out of step.
        client.send(qhttpGet("/g"));
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.body, QByteArray("hello"));
        QCOMPARE(f.seen.size(), 2);
        QVERIFY(!client.isClosed());
    }

    void doneAfterFlush()
    {
        QHttpFixture f;
        QVERIFY(f.listen());
        // 4 MiB is more than a socket normally takes in one go, so part of the reply has to wait
        // in the server and a `done` sent too early would find bytes pending.
        const QByteArray body(4 * 1024 * 1024, 'd');
        // -1 tells "the slot did not run" apart from the 0 that is expected.
        qint64 pendingAtDone = -1;
        f.onRequest = [&body, &pendingAtDone](QHttpRequest *, QHttpResponse *response, QHttpSeen *) {
            QObject::connect(response, &QHttpResponse::done, response, [response, &pendingAtDone] {
                pendingAtDone = response->connection()->bytesToWrite();
            });
            response->addHeader("Content-Length", QByteArray::number(body.size()));
            response->end(body);
        };
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        client.send(qhttpGet("/big"));
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.body.size(), body.size());
        // The client may have read the last byte before the server has handled its own write
        // notice, so `done` is waited for and not expected at once.
        QVERIFY(QTest::qWaitFor([&f] { return !f.seen.first()->done.isEmpty(); },
                                CRawHttpClient::kWaitMs));
        QCOMPARE(f.seen.first()->done, QList<bool>({true}));
        QCOMPARE(pendingAtDone, qint64(0));
        // Gone once reported done, the connection stays for the next request.
        QVERIFY(QTest::qWaitFor([&f] { return f.seen.first()->destroyed; }, CRawHttpClient::kWaitMs));
        QCOMPARE(f.server.connectionCount(), 1);
    }

    // The status line and headers going out is one signal, at the first
    // write (an empty one too), before a byte of the body.
    void headersWrittenOnce()
    {
        QHttpFixture f;
        QVERIFY(f.listen());
        int written = 0;
        bool sentBefore = true;
        f.onRequest = [&written, &sentBefore](QHttpRequest *, QHttpResponse *response, QHttpSeen *) {
            QObject::connect(response, &QHttpResponse::headersWritten, response, [response, &written, &sentBefore] {
                ++written;
                sentBefore = false;
                Q_UNUSED(response)
            });
            response->addHeader("Transfer-Encoding", "chunked");
            sentBefore = response->headersSent();
            response->write(QByteArray());
            response->write("5\r\nhello\r\n");
            response->end("0\r\n\r\n");
        };
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        client.send(qhttpGet("/h"));
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 200);
        // One signal for two writes and an end, the first write being empty.
        QCOMPARE(written, 1);
        QVERIFY(!sentBefore);
    }

    void clientGoneMidReply()
    {
        QHttpFixture f;
        QVERIFY(f.listen());
        QTimer feeder;
        f.onRequest = [&feeder](QHttpRequest *, QHttpResponse *response, QHttpSeen *) {
            // An endless stream, as event streams are.
            QPointer<QHttpResponse> guard(response);
            // With the response as context the feeder stops calling once the response is
            // destroyed. The checks inside cover the time before that, when the connection may
            // already be gone.
            QObject::connect(&feeder, &QTimer::timeout, response, [guard] {
                // Stops adding at 1 MiB waiting; the timer fires on every turn of the loop and
                // would otherwise pile up data faster than the client reads it.
                if (guard && guard->connection() && guard->connection()->bytesToWrite() < 1024 * 1024)
                    guard->write(QByteArray(64 * 1024, 's'));
            });
            feeder.start(0);
        };
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        client.send(qhttpGet("/stream"));
        // Makes sure the reply is well under way, so the abort hits a stream in progress and not
        // its first bytes.
        QVERIFY(client.waitForReceived(256 * 1024));
        client.abort();
        QVERIFY(QTest::qWaitFor([&f] { return f.seen.first()->destroyed; }, CRawHttpClient::kWaitMs));
        QCOMPARE(f.seen.first()->done, QList<bool>({false}));
        QVERIFY(QTest::qWaitFor([&f] { return f.server.connectionCount() == 0; },
                                CRawHttpClient::kWaitMs));
    }

    // A handler waits in a nested loop (as one asking a server does) and its
    // client leaves meanwhile: the connection goes, but the request and
    // response it holds stay readable under its frame, both marked gone;
    // what it writes then is dropped with one log line. They go once its
    // holds end, and the server answers the next client.
    void heldPairOutlivesItsClient()
    {
        QHttpFixture f;
        QVERIFY(f.listen());
        // Declared outside the handler because the handler itself makes this client leave.
        CRawHttpClient client;
        bool waited = false;
        bool seenGone = false;
        bool goneSignal = false;
        bool pairAliveAfterClose = false;
        QString pathAfterClose;
        int droppedLines = -1;
        f.onRequest = [&](QHttpRequest *request, QHttpResponse *response, QHttpSeen *) {
            const CLifeGuard::Hold requestHold(request);
            const CLifeGuard::Hold responseHold(response);
            // Tell whether the pair survived without touching it: if the holds had failed, using
            // `request` itself to find out would read freed memory.
            const QPointer<QHttpRequest> request2(request);
            const QPointer<QHttpResponse> response2(response);
            QObject::connect(request, &CLifeGuard::gone, request, [&goneSignal] { goneSignal = true; });
            QEventLoop loop;
            QTimer poll;
            // Over once the kit has seen the client go and freed the
            // connection, with whatever it freed along with it.
            QObject::connect(&poll, &QTimer::timeout, &loop, [&f, &loop] {
                if (f.server.connectionCount() == 0)
                    loop.quit();
            });
            // A bound on the nested loop, so the test fails instead of hanging when the connection
            // is not freed. `waited` below tells the two ways out apart.
            QTimer guard;
            guard.setSingleShot(true);
            QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
            client.abort();
            poll.start(10);
            guard.start(CRawHttpClient::kWaitMs);
            loop.exec();
            waited = f.server.connectionCount() == 0;
            pairAliveAfterClose = request2 && response2;
            if (!pairAliveAfterClose)
                return;
            seenGone = request->isGone() && response->isGone();
            pathAfterClose = request->url().path();
            // Started only after the wait, so that it counts just the lines caused by the calls
            // below. Three of them, `addHeader`, `write` and `end`, may cause a single line.
            CLogCapture log;
            response->addHeader("Content-Length", "4");
            response->write("la");
            response->end("te");
            int lines = 0;
            for (const QString &text : log.texts())
                lines += text.contains(QLatin1String("Dropped HTTP reply, the client has gone")) ? 1 : 0;
            droppedLines = lines;
        };
        QVERIFY(client.connectTcp(f.server.serverPort()));
        client.send(qhttpGet("/held"));
        // The response can go only after the handler has returned, since its holds last to the end
        // of that frame.
        QVERIFY(QTest::qWaitFor([&f] { return !f.seen.isEmpty() && f.seen.first()->destroyed; },
                                CRawHttpClient::kWaitMs));
        QVERIFY(waited);
        QVERIFY(pairAliveAfterClose);
        QVERIFY(seenGone);
        QVERIFY(goneSignal);
        QCOMPARE(pathAfterClose, QStringLiteral("/held"));
        QCOMPARE(droppedLines, 1);
        QCOMPARE(f.seen.first()->done, QList<bool>({false}));
        QVERIFY(QTest::qWaitFor([&f] { return f.seen.first()->request.isNull(); }, CRawHttpClient::kWaitMs));

        // Replaced once the first handler has returned; assigning while it still ran would destroy
        // the closure under its own frame.
        f.onRequest = [](QHttpRequest *, QHttpResponse *response, QHttpSeen *) {
            response->addHeader("Content-Length", "4");
            response->end("next");
        };
        CRawHttpClient next;
        QVERIFY(next.connectTcp(f.server.serverPort()));
        next.send(qhttpGet("/next"));
        CRawHttpReply reply;
        QVERIFY(next.readReply(&reply));
        QCOMPARE(reply.body, QByteArray("next"));
    }

    void bytesToWriteGrowsWhileClientStalls()
    {
        QHttpFixture f;
        QVERIFY(f.listen());
        const QByteArray piece(1024 * 1024, 'w');
        // A compile-time constant, so the handler below can use it without capturing it. Nine
        // pieces of 1 MiB make the reply's declared length 9,437,184 bytes.
        const int pieces = 9;
        QPointer<QHttpResponse> held;
        f.onRequest = [&held, &piece](QHttpRequest *, QHttpResponse *response, QHttpSeen *) {
            held = response;
            // Small kernel buffers on both ends: what the client leaves
            // unread stays in the server's socket.
            response->connection()->tcpSocket()->setSocketOption(
                QAbstractSocket::SendBufferSizeSocketOption, 8 * 1024);
            response->addHeader("Content-Length", QByteArray::number(pieces * piece.size()));
        };
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort(), 8 * 1024));
        client.setReading(false);
        client.send(qhttpGet("/slow"));
        QVERIFY(QTest::qWaitFor([&held] { return !held.isNull(); }, CRawHttpClient::kWaitMs));
        // Set up before the first write, so that the notice of what the kernel took cannot be
        // missed.
        QSignalSpy written(held->connection()->tcpSocket(), &QIODevice::bytesWritten);
        for (int i = 0; i < pieces - 1; ++i)
            held->write(piece);
        // The kernel takes what fits; the rest waits.
        QVERIFY(written.wait(CRawHttpClient::kWaitMs));
        const qint64 before = held->connection()->bytesToWrite();
        // Eight pieces were written and more than seven must still wait, so the kernel took less
        // than 1 MiB. This confirms that the small buffers work before growth is measured.
        QVERIFY2(before > (pieces - 2) * piece.size(), qPrintable(QString::number(before)));
        held->write(piece);
        // One turn of the event loop lets the socket pass on what it can; with the client not
        // reading, the new piece has to stay.
        QTest::qWait(0);
        const qint64 after = held->connection()->bytesToWrite();
        QVERIFY2(after > before, qPrintable(QString::number(after)));
        // Ends the reply while megabytes are still waiting. They must all reach the client once it
        // reads again, and `done` must then say true.
        held->end();

        client.setReading(true);
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.body.size(), pieces * piece.size());
        QVERIFY(QTest::qWaitFor([&f] { return !f.seen.first()->done.isEmpty(); },
                                CRawHttpClient::kWaitMs));
        QCOMPARE(f.seen.first()->done, QList<bool>({true}));
    }

    void waitsRunOut_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<bool>("answered");
        QTest::newRow("header block not complete") << QByteArray("GET / HTTP/1.1\r\nHost: l") << false;
        QTest::newRow("nothing sent") << QByteArray() << false;
        QTest::newRow("idle after a reply") << qhttpGet("/idle") << true;
    }

    void waitsRunOut()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, answered);
        // Both waits are 200 ms: the rows without a complete head end by the wait for the head or
        // for a first byte, the answered one by the idle wait after its reply.
        QHttpFixture f(200, 200);
        QVERIFY(f.listen());
        f.onRequest = [](QHttpRequest *, QHttpResponse *response, QHttpSeen *) {
            response->addHeader("Content-Length", "1");
            response->end("i");
        };
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        if (!sent.isEmpty())
            client.send(sent);
        if (answered) {
            CRawHttpReply reply;
            QVERIFY(client.readReply(&reply));
            QCOMPARE(reply.status, 200);
        }
        QVERIFY(client.waitForClosed());
        QCOMPARE(f.seen.size(), answered ? 1 : 0);
        QVERIFY(QTest::qWaitFor([&f] { return f.server.connectionCount() == 0; },
                                CRawHttpClient::kWaitMs));
    }

    void connectionCap()
    {
        QHttpFixture f(30 * 1000, 60 * 1000, 2);
        QVERIFY(f.listen());
        f.onRequest = [](QHttpRequest *, QHttpResponse *response, QHttpSeen *) {
            response->addHeader("Content-Length", "1");
            response->end("c");
        };
        CRawHttpClient first;
        CRawHttpClient second;
        QVERIFY(first.connectTcp(f.server.serverPort()));
        QVERIFY(second.connectTcp(f.server.serverPort()));
        // A client counts as connected as soon as the kernel has completed the handshake, which
        // may be before the server accepts it. The count has to reach 2 before a third one tests
        // the cap.
        QVERIFY(QTest::qWaitFor([&f] { return f.server.connectionCount() == 2; },
                                CRawHttpClient::kWaitMs));
        CRawHttpClient third;
        // Connecting still succeeds, because the kernel accepts on behalf of the listener. The
        // refusal shows as the server closing the connection right after.
        QVERIFY(third.connectTcp(f.server.serverPort()));
        QVERIFY(third.waitForClosed());
        QCOMPARE(f.server.connectionCount(), 2);

        first.abort();
        QVERIFY(QTest::qWaitFor([&f] { return f.server.connectionCount() == 1; },
                                CRawHttpClient::kWaitMs));
        CRawHttpClient fourth;
        QVERIFY(fourth.connectTcp(f.server.serverPort()));
        fourth.send(qhttpGet("/"));
        CRawHttpReply reply;
        // A full reply and not just a connect, since the third client connected too: the place
        // freed by the first must really be usable.
        QVERIFY(fourth.readReply(&reply));
        QCOMPARE(reply.body, QByteArray("c"));
    }

    // A loopback peer is known by its uid, not its address: the test's own
    // connections (TCP and local socket) and another user's.
    void peerIsItsUid()
    {
        QHttpFixture f;
        QVERIFY(f.listen());
        // A fresh name for each run, so a socket left behind or a test running at the same time
        // cannot take it.
        const QString name = QStringLiteral("kmqhttp-") + QUuid::createUuid().toString(QUuid::Id128);
        // The same server now listens on TCP and on a local socket, and both kinds of connection
        // arrive at the one handler.
        QVERIFY(f.server.listen(name));
        f.onRequest = [](QHttpRequest *, QHttpResponse *response, QHttpSeen *) {
            response->addHeader("Content-Length", "1");
            response->addHeader("Connection", "close");
            response->end("p");
        };
        CRawHttpReply reply;
        {
            CRawHttpClient client;
            QVERIFY(client.connectTcp(f.server.serverPort()));
            client.send(qhttpGet("/tcp"));
            QVERIFY(client.readReply(&reply));
        }
        {
            CRawHttpClient client;
            QVERIFY(client.connectLocal(f.server.serverName()));
            client.send(qhttpGet("/local"));
            QVERIFY(client.readReply(&reply));
        }
        QCOMPARE(f.seen.size(), 2);
        for (const auto &seen : qAsConst(f.seen)) {
            QCOMPARE(seen->peerUid, qint64(::geteuid()));
            QCOMPARE(seen->peerKey, QStringLiteral("uid:%1").arg(::geteuid()));
        }
        // The request may be freed by now. The check then passes without saying anything, and the
        // recorded uid and key above carry the test.
        QVERIFY(f.seen.first()->request.isNull() || f.seen.first()->request->peer().isOwnUid());

        const QString why = COtherUidClient::unavailableReason();
        // A client under another uid is not possible on every machine. The checks of the own uid
        // have already run, and only the rest is skipped.
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        COtherUidClient other;
        QVERIFY(other.start(f.server.serverPort(), qhttpGet("/other", "Connection: close\r\n")));
        QVERIFY2(other.waitForReport(), other.errorOutput().constData());
        QVERIFY2(other.firstStatusLine().startsWith("HTTP/1.1 200"), other.firstStatusLine().constData());
        QCOMPARE(f.seen.size(), 3);
        QCOMPARE(f.seen.last()->peerUid, COtherUidClient::otherUid());
    }

    // Both readings of a connection's owner agree: the kernel's lookup of
    // the one socket and the /proc table, over IPv4, IPv6 and IPv4 named as
    // a dual-stack listener names it (::ffff:a.b.c.d); a pair with no
    // socket has none.
    void loopbackOwnerReadings_data()
    {
        // Passed as an int, and cast back in the test, so the enum need not be registered with
        // Qt's meta-type system to be a column.
        QTest::addColumn<int>("source");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("mapped");
        const QList<QPair<int, const char *>> sources {{qhttp::TPeer::OwnerFromKernelQuery, "kernel query"},
                                                       {qhttp::TPeer::OwnerFromProcTable, "proc table"}};
        for (const auto &source : sources) {
            QTest::addRow("%s, IPv4", source.second) << source.first << "127.0.0.1" << false;
            QTest::addRow("%s, IPv6", source.second) << source.first << "::1" << false;
            QTest::addRow("%s, IPv4 as mapped IPv6", source.second) << source.first << "127.0.0.1" << true;
        }
    }

    void loopbackOwnerReadings()
    {
        QFETCH(int, source);
        QFETCH(QString, address);
        QFETCH(bool, mapped);
        const auto how = qhttp::TPeer::OwnerSource(source);
        QTcpServer listener;
        // The IPv6 rows need "::1" on the machine; without it they fail here and are not skipped.
        QVERIFY(listener.listen(QHostAddress(address), 0));
        QTcpSocket client;
        client.connectToHost(QHostAddress(address), listener.serverPort());
        // These waits work without an event loop. The kernel finishes the handshake by itself, so
        // the client can be connected before the listener is asked for its end.
        QVERIFY(client.waitForConnected(CRawHttpClient::kWaitMs));
        QVERIFY(listener.waitForNewConnection(CRawHttpClient::kWaitMs));
        std::unique_ptr<QTcpSocket> accepted(listener.nextPendingConnection());
        QVERIFY(accepted);
        const QString name = mapped ? QStringLiteral("::ffff:") + address : address;
        // As the server sees it: the client's end as its peer.
        QCOMPARE(qhttp::TPeer::loopbackOwnerBy(how, name, accepted->peerPort(), name, accepted->localPort()),
                 qint64(::geteuid()));
        // The pair the other way round is the server's end, ours too.
        QCOMPARE(qhttp::TPeer::loopbackOwnerBy(how, name, accepted->localPort(), name, accepted->peerPort()),
                 qint64(::geteuid()));
        // A port no one connected from: held bound by the test, so that no
        // other program on a busy machine uses it meanwhile.
        const CQHttpTestHeldPort held((QHostAddress(address)));
        QVERIFY(held.port() != 0);
        QCOMPARE(qhttp::TPeer::loopbackOwnerBy(how, name, held.port(), name, accepted->localPort()), qint64(-1));
        // A port someone listens on, but no one connected from: the
        // kernel's lookup of the pair answers with that listener, which is
        // no connection of the pair either.
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress(address), 0));
        QCOMPARE(qhttp::TPeer::loopbackOwnerBy(how, name, other.serverPort(), name, accepted->localPort()),
                 qint64(-1));
    }

    // One peer holds at most its share of the connections; the process's
    // own uid is bounded by the global cap only.
    void perPeerConnectionCap()
    {
        QHttpFixture f;
        f.server.setMaxConnectionsPerPeer(2);
        QVERIFY(f.listen());
        f.onRequest = [](QHttpRequest *, QHttpResponse *response, QHttpSeen *) {
            response->addHeader("Content-Length", "1");
            response->end("c");
        };
        // While this object lives, new connections count as coming from that address and are keyed
        // by it instead of by uid. It is on the heap so that the test can end it halfway.
        std::unique_ptr<CHttpFakeRemoteAddress> fake(
            new CHttpFakeRemoteAddress(&f.server, QStringLiteral("203.0.113.9")));
        CRawHttpClient first;
        CRawHttpClient second;
        QVERIFY(first.connectTcp(f.server.serverPort()));
        QVERIFY(second.connectTcp(f.server.serverPort()));
        QVERIFY(QTest::qWaitFor([&f] { return f.server.connectionCount() == 2; }, CRawHttpClient::kWaitMs));
        CRawHttpClient third;
        QVERIFY(third.connectTcp(f.server.serverPort()));
        QVERIFY(third.waitForClosed());
        // Still 2: the refused third connection left nothing behind in the count.
        QCOMPARE(f.server.connectionCountOf(QStringLiteral("address:203.0.113.9")), 2);

        // The own uid is not that peer.
        fake.reset();
        // Three connections, one above the share of 2, and all stay open at once because the array
        // outlives the loop. The first two clients are still counted under the address they were
        // accepted with.
        CRawHttpClient own[3];
        for (CRawHttpClient &client : own) {
            QVERIFY(client.connectTcp(f.server.serverPort()));
            client.send(qhttpGet("/own"));
            CRawHttpReply reply;
            QVERIFY(client.readReply(&reply));
            QCOMPARE(reply.body, QByteArray("c"));
        }
        first.abort();
        QVERIFY(QTest::qWaitFor(
            [&f] { return f.server.connectionCountOf(QStringLiteral("address:203.0.113.9")) == 1; },
            CRawHttpClient::kWaitMs));
    }

    // Head and body together must come within the header wait (or, for a
    // larger body, at the minimum rate); a client that stops is cut off.
    void requestDeadline_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("status");
        QTest::newRow("declared body never sent")
            << QByteArray("GET /g HTTP/1.1\r\nHost: l\r\nContent-Length: 10\r\n\r\n") << 408;
        QTest::newRow("body stops half way")
            << QByteArray("POST /p HTTP/1.1\r\nHost: l\r\nContent-Length: 4096\r\n\r\nabc") << 408;
        QTest::newRow("chunked body never ends")
            << QByteArray("POST /c HTTP/1.1\r\nHost: l\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n")
            << 408;
        QTest::newRow("complete body") << QByteArray("POST /p HTTP/1.1\r\nHost: l\r\nContent-Length: 3\r\n\r\nabc")
                                       << 200;
    }

    void requestDeadline()
    {
        QFETCH(QByteArray, sent);
        QFETCH(int, status);
        // The idle wait is left at 60 s, so a close after 300 ms can come only from the request's
        // own deadline.
        QHttpFixture f(300, 60 * 1000);
        QVERIFY(f.listen());
        f.onRequest = qhttpEchoWhenComplete;
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        client.send(sent);
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, status);
        if (status == 408) {
            QVERIFY(client.waitForClosed());
            QVERIFY(QTest::qWaitFor([&f] { return f.server.connectionCount() == 0; }, CRawHttpClient::kWaitMs));
            QCOMPARE(f.seen.size(), 1);
            // The request had reached the handler, but its incomplete body must not be reported as
            // finished when time runs out.
            QCOMPARE(f.seen.first()->ends, 0);
        }
    }

    // A body that keeps the minimum rate may take longer than the header
    // wait: the deadline grows with what arrived.
    void requestDeadlineGrowsWithRate()
    {
        QHttpFixture f(300, 60 * 1000);
        f.server.setMinBodyRate(1);
        QVERIFY(f.listen());
        f.onRequest = qhttpEchoWhenComplete;
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        // 1,000 bytes at one byte a second buy 1,000 s.
        client.send("POST /p HTTP/1.1\r\nHost: l\r\nContent-Length: 1001\r\n\r\n" + QByteArray(1000, 'x'));
        // Three times the header wait of 300 ms. With a fixed deadline the connection would be
        // gone by now.
        QTest::qWait(900);
        QVERIFY(!client.isClosed());
        // The 1,001st byte completes the declared length, so the echo answers now.
        client.send("y");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body.size(), 1001);
    }

    void localSocketAndFakeRemoteAddress()
    {
        QHttpFixture f;
        const QString name = QStringLiteral("kmqhttp-") + QUuid::createUuid().toString(QUuid::Id128);
        QVERIFY(f.server.listen(name));
        f.onRequest = [](QHttpRequest *, QHttpResponse *response, QHttpSeen *) {
            response->addHeader("Content-Length", "1");
            response->end("l");
        };
        CRawHttpReply reply;
        {
            CRawHttpClient client;
            QVERIFY(client.connectLocal(f.server.serverName()));
            client.send(qhttpGet("/local"));
            QVERIFY(client.readReply(&reply));
            QCOMPARE(reply.body, QByteArray("l"));
        }
        // A local socket has no network address, and the request reports an empty one.
        QCOMPARE(f.seen.first()->remoteAddress, QString());

        QVERIFY(f.listen());
        // Starts after the local request and before the TCP connect, since the address a
        // connection reports is settled no later than its request. The destructor ends it with the
        // test, ahead of the server it points to.
        CHttpFakeRemoteAddress fake(&f.server, QStringLiteral("203.0.113.9"));
        CRawHttpClient client;
        QVERIFY(client.connectTcp(f.server.serverPort()));
        client.send(qhttpGet("/tcp"));
        QVERIFY(client.readReply(&reply));
        QCOMPARE(f.seen.last()->remoteAddress, QStringLiteral("203.0.113.9"));
    }
};

KM_TEST_MAIN(TestQHttp)
#include "tst_qhttp.moc"
