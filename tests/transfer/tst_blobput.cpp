#include <QtTest>

#include <QBuffer>
#include <QFile>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "IniFile/IniFileSettings.h"
#include "core/SwitchBoard.h"
#include "db/TransferUrl.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "transfer/HTTPImpl.h"
#include "transfer/HttpBlobPut.h"
#include "support/HttpTestServer.h"
#include "support/ScopedHttpTimeout.h"
#include "support/TestCertificate.h"
#include "support/TestMain.h"

namespace {

const char kBlobputUser[] = "dora";
const char kBlobputPassword[] = "s3cret";
const int kBlobputDeadline = 120000;
// Just above the size from which a PUT takes the engine's own connection.
const qint64 kBlobputLargeSize = CHttpBlobPut::kMinimumBodySize + 123457;
const qint64 kBlobputSmallSize = 4096;

// Bytes that differ from offset to offset.
QByteArray blobputBytes(qint64 size)
{
    QByteArray bytes(int(size), '\0');
    quint32 x = 2463534242u;
    for (int k = 0; k < bytes.size(); ++k) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[k] = char(x & 0xff);
    }
    return bytes;
}

// The outcome of one request as the layers above read it.
struct BlobputOutcome
{
    bool ended = false;
    bool error = false;
    QNetworkReply::NetworkError code = QNetworkReply::NoError;
    int status = 0;
    QByteArray data;
    qint64 mostProgress = 0;
    qint64 progressTotal = 0;
    // The end came before put() returned (Qt's manager never does that).
    bool endedInsidePut = false;
};

// A raw loopback server for one request: it records the request head,
// counts the body bytes and answers with scripted bytes once it has read
// the head, a number of body bytes, or the whole body (by Content-Length);
// then it closes the connection, or resets it when the answer is empty.
class BlobputRawServer
{
public:
    enum EWhen { eAfterHead, eAfterBodyBytes, eAfterBody, eNever };

    BlobputRawServer(EWhen when, const QByteArray &answer, qint64 bodyBytes = 0, bool closeAfter = true)
        : m_When(when)
        , m_Answer(answer)
        , m_TriggerBytes(bodyBytes)
        , m_CloseAfter(closeAfter)
    {
        m_Server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_Server, &QTcpServer::newConnection, &m_Server, [this] { onConnection(); });
    }

    quint16 port() const { return m_Server.serverPort(); }
    QByteArray head() const { return m_Head; }
    qint64 bodyBytes() const { return m_BodyBytes; }
    int connections() const { return m_Connections; }

private:
    void onConnection()
    {
        QTcpSocket *socket = m_Server.nextPendingConnection();
        ++m_Connections;
        QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket] { onData(socket); });
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    }

    void onData(QTcpSocket *socket)
    {
        const QByteArray data = socket->readAll();
        if (m_HeadDone) {
            m_BodyBytes += data.size();
        } else {
            m_In += data;
            const int end = m_In.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            m_HeadDone = true;
            m_Head = m_In.left(end);
            m_BodyBytes = m_In.size() - end - 4;
            m_In.clear();
            for (const QByteArray &line : m_Head.split('\n')) {
                if (line.toLower().startsWith("content-length:"))
                    m_Length = line.mid(15).trimmed().toLongLong();
            }
        }
        if (m_Answered)
            return;
        const bool due = m_When == eAfterHead || (m_When == eAfterBodyBytes && m_BodyBytes >= m_TriggerBytes)
            || (m_When == eAfterBody && m_BodyBytes >= m_Length);
        if (!due)
            return;
        m_Answered = true;
        if (m_Answer.isEmpty()) {
            socket->abort();
            return;
        }
        socket->write(m_Answer);
        if (m_CloseAfter)
            socket->disconnectFromHost();
    }

    QTcpServer m_Server;
    EWhen m_When;
    QByteArray m_Answer;
    qint64 m_TriggerBytes;
    bool m_CloseAfter;
    QByteArray m_In;
    QByteArray m_Head;
    bool m_HeadDone = false;
    bool m_Answered = false;
    qint64 m_Length = -1;
    qint64 m_BodyBytes = 0;
    int m_Connections = 0;
};

} // namespace

// Large PUTs over the HTTP engine's own connection: the same head, TLS
// policy, outcome and status mapping as a PUT through Qt's manager, and a
// clean end on every malformed or broken answer.
class TestBlobPut : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Dir;
    QString m_SmallPath;
    QString m_LargePath;
    QByteArray m_LargeBytes;

    QString bodyPath(qint64 size) const { return size == kBlobputLargeSize ? m_LargePath : m_SmallPath; }

    // One PUT of a body file through a fresh engine; `abortAt` > 0 aborts at
    // the first progress report at or above it.
    BlobputOutcome put(const QString &url, qint64 size, bool credentials = true, qint64 abortAt = 0,
        const CIniFileSettings::proxyConfig *proxy = nullptr)
    {
        BlobputOutcome outcome;
        CHTTPImpl engine;
        if (proxy)
            engine.setProxy(*proxy);
        engine.setRequestURL(CTransferUrl::fromEncoded(url.toUtf8()));
        if (credentials)
            engine.addAuthorization(QString::fromLatin1(kBlobputUser), QString::fromLatin1(kBlobputPassword));
        QFile file(bodyPath(size));
        if (!file.open(QIODevice::ReadOnly))
            return outcome;
        QSignalSpy finished(&engine, &CHTTPImpl::requestFinished);
        connect(&engine, &CHTTPImpl::uploadProgress, &engine, [&](qint64 sent, qint64 total) {
            outcome.mostProgress = qMax(outcome.mostProgress, sent);
            outcome.progressTotal = qMax(outcome.progressTotal, total);
            if (abortAt > 0 && sent >= abortAt && engine.isRunning())
                engine.abort();
        });
        engine.put(&file, true);
        outcome.endedInsidePut = !finished.isEmpty();
        if (finished.isEmpty() && !finished.wait(kBlobputDeadline))
            return outcome;
        // Exactly one end.
        QTest::qWait(0);
        outcome.ended = finished.size() == 1;
        outcome.error = finished.first().first().toBool();
        outcome.code = engine.error();
        outcome.status = engine.getLastStatusCode();
        outcome.data = engine.getData();
        return outcome;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Dir.isValid());
        CSwitchBoard::instance();
        CKernel::sSettings()->saved()->setFile(CPath(m_Dir.filePath(QStringLiteral("kavrimond.settings"))));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::IGNORE_SSL_ERRORS, QStringLiteral("false")));
        m_LargeBytes = blobputBytes(kBlobputLargeSize);
        m_SmallPath = m_Dir.filePath(QStringLiteral("small"));
        m_LargePath = m_Dir.filePath(QStringLiteral("large"));
        QFile small(m_SmallPath);
        QVERIFY(small.open(QIODevice::WriteOnly));
        QCOMPARE(small.write(m_LargeBytes.left(int(kBlobputSmallSize))), kBlobputSmallSize);
        QFile large(m_LargePath);
        QVERIFY(large.open(QIODevice::WriteOnly));
        QCOMPARE(large.write(m_LargeBytes), kBlobputLargeSize);
    }

    // The large PUT sends the head a PUT through the manager sends (request
    // target, host, agent, overwrite, length), with Basic credentials once
    // the server chose Basic, and the body whole; over TLS with a confirmed
    // certificate too.
    void sameRequestAsManager_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::newRow("http") << false;
        QTest::newRow("https, confirmed certificate") << true;
    }
    void sameRequestAsManager()
    {
        QFETCH(bool, tls);
        const CTestCertificate certificate = tls ? CTestCertificate::make(QStringLiteral("blobput-same")) : CTestCertificate();
        QVERIFY(!tls || certificate.isValid());
        CHttpTestServer server(certificate);
        QVERIFY(server.isListening());
        if (tls)
            CHTTPImpl::addPinnedCertificate(QStringLiteral("127.0.0.1"), server.port(), certificate.sha256());
        // A challenge to each first try, so that both send their credentials.
        server.enqueue(CHttpTestServer::Reply(401).header("WWW-Authenticate", "Basic realm=\"dav\""));
        server.enqueue(CHttpTestServer::Reply(201, "made"));
        server.enqueue(CHttpTestServer::Reply(401).header("WWW-Authenticate", "Basic realm=\"dav\""));
        server.setDefaultReply(CHttpTestServer::Reply(201, "made"));
        const QString url = server.url(QStringLiteral("/dav/a b+c/%C3%A9t%C3%A9/./x/../blob"));

        const BlobputOutcome small = put(url, kBlobputSmallSize);
        QVERIFY(small.ended);
        QVERIFY2(!small.error, qPrintable(QString::number(small.code)));
        const BlobputOutcome large = put(url, kBlobputLargeSize);
        QVERIFY(large.ended);
        QVERIFY2(!large.error, qPrintable(QString::number(large.code)));
        QCOMPARE(large.status, 201);
        QCOMPARE(large.code, small.code);
        QCOMPARE(large.data, QByteArray("made"));
        QCOMPARE(large.mostProgress, kBlobputLargeSize);
        QCOMPARE(large.progressTotal, kBlobputLargeSize);

        const QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 4);
        const CHttpTestServer::Request &viaManager = requests.at(1);
        const CHttpTestServer::Request &own = requests.at(3);
        QCOMPARE(own.method, QByteArray("PUT"));
        QCOMPARE(own.path, viaManager.path);
        QCOMPARE(own.query, viaManager.query);
        for (const QByteArray &name : {QByteArray("Host"), QByteArray("User-Agent"), QByteArray("Overwrite"),
                 QByteArray("Authorization")})
            QCOMPARE(own.header(name), viaManager.header(name));
        QCOMPARE(own.header("Authorization"),
            QByteArray("Basic ") + QByteArray(kBlobputUser).append(':').append(kBlobputPassword).toBase64());
        QCOMPARE(own.header("Content-Length"), QByteArray::number(kBlobputLargeSize));
        // The own connection carries one request.
        QCOMPARE(own.header("Connection"), QByteArray("close"));
        QVERIFY(own.body == m_LargeBytes);
    }

    // Refusals and server errors end the large PUT as they end the small one
    // through the manager: the same error, status and error flag.
    void refusedLikeManager_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("challenge");
        QTest::newRow("wrong credentials") << 401 << QByteArray("Basic realm=\"dav\"");
        QTest::newRow("read-only") << 403 << QByteArray();
        QTest::newRow("missing folder") << 409 << QByteArray();
        QTest::newRow("not a resource") << 405 << QByteArray();
        QTest::newRow("insufficient storage") << 507 << QByteArray();
        QTest::newRow("server error") << 500 << QByteArray();
        QTest::newRow("stored, 204") << 204 << QByteArray();
    }
    void refusedLikeManager()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, challenge);
        CHttpTestServer server;
        CHttpTestServer::Reply reply(status, status == 204 ? QByteArray() : QByteArray("<html>no</html>"));
        if (!challenge.isEmpty())
            reply.header("WWW-Authenticate", challenge);
        server.setDefaultReply(reply);
        const QString url = server.url(QStringLiteral("/dav/data/blob"));
        const BlobputOutcome small = put(url, kBlobputSmallSize);
        const BlobputOutcome large = put(url, kBlobputLargeSize);
        QVERIFY(small.ended && large.ended);
        QCOMPARE(large.status, status);
        QCOMPARE(large.status, small.status);
        QCOMPARE(large.code, small.code);
        QCOMPARE(large.error, small.error);
        QCOMPARE(large.error, status >= 300);
    }

    // A challenge the own connection cannot answer (Digest only, or no
    // credentials) sends the PUT again through the manager, which ends it as
    // it ends a small one.
    void challengeGoesToManager_data()
    {
        QTest::addColumn<bool>("credentials");
        QTest::addColumn<QByteArray>("challenge");
        QTest::newRow("digest only") << true << QByteArray("Digest realm=\"dav\", nonce=\"abc\", qop=\"auth\"");
        QTest::newRow("no credentials") << false << QByteArray("Basic realm=\"dav\"");
    }
    void challengeGoesToManager()
    {
        QFETCH(bool, credentials);
        QFETCH(QByteArray, challenge);
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply(401, "who").header("WWW-Authenticate", challenge));
        const QString url = server.url(QStringLiteral("/dav/blob"));
        const BlobputOutcome small = put(url, kBlobputSmallSize, credentials);
        const int smallRequests = server.requestCount();
        const BlobputOutcome large = put(url, kBlobputLargeSize, credentials);
        QVERIFY(small.ended && large.ended);
        QCOMPARE(large.code, small.code);
        // Without credentials the manager aborts the request in its
        // challenge; whether the status had reached the reply by then is
        // Qt's timing.
        if (credentials)
            QCOMPARE(large.status, small.status);
        else
            QVERIFY(large.status == 0 || large.status == 401);
        QVERIFY(large.error);
        // The own try, then the manager's requests for the same challenge.
        const QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 2 * smallRequests + 1);
        QCOMPARE(requests.at(smallRequests).header("Connection"), QByteArray("close"));
        // A server that asked for another scheme never gets the password in
        // Basic form.
        for (const CHttpTestServer::Request &request : requests)
            QVERIFY(!request.header("Authorization").toLower().startsWith("basic"));
        QCOMPARE(requests.last().body, m_LargeBytes);
    }

    // Credentials go on the own connection only once the server chose
    // Basic: the first large PUT to an unknown server goes without them, and
    // its Basic challenge is answered on the own connection; the next one
    // carries them at once.
    void basicChallengeAnsweredOnOwnConnection()
    {
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(401, "who").header("WWW-Authenticate", "Basic realm=\"dav\""));
        server.setDefaultReply(CHttpTestServer::Reply(201, "made"));
        const QString url = server.url(QStringLiteral("/dav/blob"));
        const QByteArray basic
            = QByteArray("Basic ") + QByteArray(kBlobputUser).append(':').append(kBlobputPassword).toBase64();

        const BlobputOutcome first = put(url, kBlobputLargeSize);
        QVERIFY(first.ended);
        QVERIFY2(!first.error, qPrintable(QString::number(first.code)));
        QCOMPARE(first.status, 201);
        QCOMPARE(first.data, QByteArray("made"));
        QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 2);
        QVERIFY(requests.at(0).header("Authorization").isEmpty());
        QCOMPARE(requests.at(1).header("Authorization"), basic);
        QCOMPARE(requests.at(1).header("Connection"), QByteArray("close"));
        QVERIFY(requests.at(1).body == m_LargeBytes);

        const BlobputOutcome second = put(url, kBlobputLargeSize);
        QVERIFY(second.ended && !second.error);
        requests = server.requests();
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests.at(2).header("Authorization"), basic);
    }

    // The certificate policy of the manager holds: a certificate nobody
    // confirmed fails the handshake (nothing reaches the server), a confirmed
    // one or "ignore-ssl-errors" passes.
    void tlsPolicy_data()
    {
        QTest::addColumn<bool>("pinned");
        QTest::addColumn<bool>("ignoreErrors");
        QTest::addColumn<bool>("passes");
        QTest::newRow("unconfirmed") << false << false << false;
        QTest::newRow("confirmed") << true << false << true;
        QTest::newRow("errors ignored") << false << true << true;
    }
    void tlsPolicy()
    {
        QFETCH(bool, pinned);
        QFETCH(bool, ignoreErrors);
        QFETCH(bool, passes);
        const CTestCertificate certificate = CTestCertificate::make(QStringLiteral("blobput-tls"));
        QVERIFY(certificate.isValid());
        CHttpTestServer server(certificate);
        QVERIFY(server.isTls());
        server.setDefaultReply(CHttpTestServer::Reply(201));
        if (pinned)
            CHTTPImpl::addPinnedCertificate(QStringLiteral("127.0.0.1"), server.port(), certificate.sha256());
        QVERIFY(CKernel::sSettings()->setSetting(
            CSetting::IGNORE_SSL_ERRORS, ignoreErrors ? QStringLiteral("true") : QStringLiteral("false")));
        const BlobputOutcome large = put(server.url(QStringLiteral("/blob")), kBlobputLargeSize);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::IGNORE_SSL_ERRORS, QStringLiteral("false")));
        QVERIFY(large.ended);
        QCOMPARE(!large.error, passes);
        if (passes) {
            QCOMPARE(large.status, 201);
            QCOMPARE(server.requestCount(), 1);
            QVERIFY(server.requests().first().body == m_LargeBytes);
        } else {
            QCOMPARE(large.code, QNetworkReply::SslHandshakeFailedError);
            QCOMPARE(large.status, 0);
            QCOMPARE(server.requestCount(), 0);
        }
    }

    // Broken and malformed answers end the request once, cleanly: never as
    // stored unless a whole answer came after the whole body.
    void brokenAnswers_data()
    {
        QTest::addColumn<int>("when");
        QTest::addColumn<qint64>("afterBytes");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("closeAfter");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("data");
        const int ok = QNetworkReply::NoError;
        const int closed = QNetworkReply::RemoteHostClosedError;
        const int protocol = QNetworkReply::ProtocolFailure;
        const QByteArray created("HTTP/1.1 201 Created\r\n");
        QTest::newRow("closed mid-body")
            << int(BlobputRawServer::eAfterBodyBytes) << qint64(1024 * 1024) << QByteArray() << true << closed << 0
            << QByteArray();
        QTest::newRow("closed before answering")
            << int(BlobputRawServer::eAfterBody) << qint64(0) << QByteArray() << true << closed << 0 << QByteArray();
        QTest::newRow("stored before the body came")
            << int(BlobputRawServer::eAfterHead) << qint64(0) << created + "Content-Length: 0\r\n\r\n" << false
            << protocol << 0 << QByteArray();
        QTest::newRow("refused before the body came")
            << int(BlobputRawServer::eAfterBodyBytes) << qint64(64 * 1024)
            << QByteArray("HTTP/1.1 413 Too Large\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbig") << false
            << int(QNetworkReply::UnknownContentError) << 413 << QByteArray("big");
        QTest::newRow("garbage status line")
            << int(BlobputRawServer::eAfterBody) << qint64(0) << QByteArray("HELLO THERE\r\n\r\n") << true << protocol
            << 0 << QByteArray();
        QTest::newRow("status out of range")
            << int(BlobputRawServer::eAfterBody) << qint64(0) << QByteArray("HTTP/1.1 999 What\r\n\r\n") << true
            << protocol << 0 << QByteArray();
        QTest::newRow("header line without colon")
            << int(BlobputRawServer::eAfterBody) << qint64(0) << created + "Broken header\r\n\r\n" << true << protocol
            << 0 << QByteArray();
        QTest::newRow("head without end")
            << int(BlobputRawServer::eAfterBody) << qint64(0) << created + "X: " + QByteArray(100 * 1024, 'x')
            << false << protocol << 0 << QByteArray();
        QTest::newRow("bad length")
            << int(BlobputRawServer::eAfterBody) << qint64(0) << created + "Content-Length: -5\r\n\r\n" << true
            << protocol << 0 << QByteArray();
        QTest::newRow("two lengths")
            << int(BlobputRawServer::eAfterBody) << qint64(0)
            << created + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc" << true << protocol << 0 << QByteArray();
        QTest::newRow("bad chunk size")
            << int(BlobputRawServer::eAfterBody) << qint64(0)
            << created + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n" << true << protocol << 0
            << QByteArray();
        QTest::newRow("other transfer coding")
            << int(BlobputRawServer::eAfterBody) << qint64(0)
            << created + "Transfer-Encoding: gzip\r\n\r\nmade" << true << protocol << 0 << QByteArray();
        QTest::newRow("HTTP/2 status line")
            << int(BlobputRawServer::eAfterBody) << qint64(0) << QByteArray("HTTP/2.0 201 Created\r\n\r\n") << true
            << protocol << 0 << QByteArray();
        QTest::newRow("chunked answer cut off")
            << int(BlobputRawServer::eAfterBody) << qint64(0)
            << created + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel" << true << closed << 0 << QByteArray("hel");
        QTest::newRow("length answer cut off")
            << int(BlobputRawServer::eAfterBody) << qint64(0) << created + "Content-Length: 10\r\n\r\nabc" << true
            << closed << 0 << QByteArray("abc");
        QTest::newRow("chunked answer")
            << int(BlobputRawServer::eAfterBody) << qint64(0)
            << created + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nT: v\r\n\r\n" << false
            << ok << 201 << QByteArray("hello");
        QTest::newRow("chunked beside a length")
            << int(BlobputRawServer::eAfterBody) << qint64(0)
            << created + "Content-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" << false << ok
            << 201 << QByteArray("abc");
        QTest::newRow("answer ends with the connection")
            << int(BlobputRawServer::eAfterBody) << qint64(0) << created + "Connection: close\r\n\r\nmade" << true
            << ok << 201 << QByteArray("made");
        QTest::newRow("interim answer first")
            << int(BlobputRawServer::eAfterBody) << qint64(0)
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") + created + "Content-Length: 2\r\n\r\nok" << false << ok
            << 201 << QByteArray("ok");
    }
    void brokenAnswers()
    {
        QFETCH(int, when);
        QFETCH(qint64, afterBytes);
        QFETCH(QByteArray, answer);
        QFETCH(bool, closeAfter);
        QFETCH(int, code);
        QFETCH(int, status);
        QFETCH(QByteArray, data);
        BlobputRawServer server(BlobputRawServer::EWhen(when), answer, afterBytes, closeAfter);
        QVERIFY(server.port() != 0);
        const BlobputOutcome large
            = put(QStringLiteral("http://127.0.0.1:%1/blob").arg(server.port()), kBlobputLargeSize);
        QVERIFY(large.ended);
        QCOMPARE(int(large.code), code);
        QCOMPARE(large.error, code != QNetworkReply::NoError && code != QNetworkReply::UnknownContentError);
        QCOMPARE(large.status, status);
        QCOMPARE(large.data, data);
        QVERIFY(server.head().startsWith("PUT /blob HTTP/1.1\r\n"));
        QCOMPARE(server.connections(), 1);
    }

    // Nobody listens on the port: the request ends once, refused, and only
    // after put() returned.
    void noServer()
    {
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        const BlobputOutcome large = put(QStringLiteral("http://127.0.0.1:%1/blob").arg(port), kBlobputLargeSize);
        QVERIFY(large.ended);
        QVERIFY(!large.endedInsidePut);
        QVERIFY(large.error);
        QCOMPARE(large.code, QNetworkReply::ConnectionRefusedError);
        QCOMPARE(large.status, 0);
    }

    // An abort ends the request at once as cancelled (also in the middle of
    // TLS records); a server that takes the body and never answers ends it by
    // the time-out.
    void abortAndTimeout_data()
    {
        QTest::addColumn<bool>("abort");
        QTest::addColumn<bool>("tls");
        QTest::newRow("aborted") << true << false;
        QTest::newRow("aborted over TLS") << true << true;
        QTest::newRow("no answer") << false << false;
    }
    void abortAndTimeout()
    {
        QFETCH(bool, abort);
        QFETCH(bool, tls);
        const CScopedHttpTimeout timeout(abort ? 0 : 12000);
        BlobputRawServer server(BlobputRawServer::eNever, QByteArray());
        const CTestCertificate certificate = tls ? CTestCertificate::make(QStringLiteral("blobput-abort")) : CTestCertificate();
        QVERIFY(!tls || certificate.isValid());
        CHttpTestServer tlsServer(certificate);
        tlsServer.setDefaultReply(CHttpTestServer::Reply::stalled());
        if (tls)
            CHTTPImpl::addPinnedCertificate(QStringLiteral("127.0.0.1"), tlsServer.port(), certificate.sha256());
        const QString url = tls ? tlsServer.url(QStringLiteral("/blob"))
                                : QStringLiteral("http://127.0.0.1:%1/blob").arg(server.port());
        const BlobputOutcome large = put(url, kBlobputLargeSize, true, abort ? 1 : 0);
        QVERIFY(large.ended);
        QVERIFY(large.error);
        QCOMPARE(large.status, 0);
        QCOMPARE(large.code, abort ? QNetworkReply::OperationCanceledError : QNetworkReply::TimeoutError);
        if (abort)
            QVERIFY(large.mostProgress < kBlobputLargeSize);
        if (tls)
            QCOMPARE(tlsServer.requestCount(), 0);
    }

    // An abort that lands after the head of a challenge came (its body is
    // still on the way) ends the request there, cancelled: it is not sent
    // again with the credentials.
    void abortAfterChallengeHead()
    {
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(401)
                           .header("WWW-Authenticate", "Basic realm=\"dav\"")
                           .inPieces({"denied", " for now"}, 120000));
        server.setDefaultReply(CHttpTestServer::Reply(201, "made"));
        CHTTPImpl engine;
        engine.setRequestURL(
            CTransferUrl::fromEncoded(server.url(QStringLiteral("/blob")).toUtf8()));
        engine.addAuthorization(
            QString::fromLatin1(kBlobputUser), QString::fromLatin1(kBlobputPassword));
        QFile file(m_LargePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QSignalSpy finished(&engine, &CHTTPImpl::requestFinished);
        engine.put(&file, true);
        QTRY_VERIFY_WITH_TIMEOUT(engine.getLastStatusCode() == 401, kBlobputDeadline);
        QVERIFY(finished.isEmpty());
        engine.abort();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toBool(), true);
        QCOMPARE(engine.error(), QNetworkReply::OperationCanceledError);
        QCOMPARE(server.requestCount(), 1);
    }

    // With a proxy the large PUT stays on the manager's path: the proxy gets
    // the request in its absolute form.
    void proxyKeepsManagerPath()
    {
        BlobputRawServer proxy(BlobputRawServer::eAfterBody, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 0, false);
        CIniFileSettings::proxyConfig config;
        config.proxyType = CIniFileSettings::EManualProxy;
        config.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port());
        const BlobputOutcome large
            = put(QStringLiteral("http://127.0.0.1:9/blob"), kBlobputLargeSize, true, 0, &config);
        QVERIFY(large.ended);
        QVERIFY2(!large.error, qPrintable(QString::number(large.code)));
        QCOMPARE(large.status, 201);
        QVERIFY2(proxy.head().startsWith("PUT http://127.0.0.1:9/blob HTTP/1.1\r\n"), proxy.head().constData());
        QCOMPARE(proxy.bodyBytes(), kBlobputLargeSize);
    }

    // The thread's pooled manager keeps its HTTP thread and that thread's TLS
    // state until it is released: end it here, not at process exit.
    void cleanupTestCase()
    {
        CHTTPImpl::releaseThreadNAM();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

KM_TEST_MAIN(TestBlobPut)
#include "tst_blobput.moc"
