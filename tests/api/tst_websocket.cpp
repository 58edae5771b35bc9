/*
 * Runs real web socket clients over loopback against the API's web socket server, raises events on
 * the switch board and compares the JSON text that arrives. One agent serves the whole run, while
 * init() and cleanup() put a fresh login around each test and wait for the server's client list to
 * empty. A test that expects events waits first for its client's connect and then for the server's
 * count, since an event raised sooner could miss the client. Settings belong to the shared kernel,
 * so tests put them back before comparing results: a failed check leaves the function at once.
 */
#include <memory>

#include <QNetworkRequest>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocket>
#include <QtTest>

#include "api/HttpApi.h"
#include "api/VariantConverter.h"
#include "api/WebSessions.h"
#include "api/WebSocketServer.h"
#include "core/Space.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "platform/qhttp/QHttpServer.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/LogCapture.h"
#include "support/OtherUidClient.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/TestCertificate.h"
#include "support/TestMain.h"

namespace {

// One browser-like client of the web socket: it connects with the given
// cookie and origin and collects what arrives.
class WebsocketClient
{
public:
    // The spies are attached here, before open() can be called, so no early signal is lost, not
    // even an error raised during the handshake.
    WebsocketClient()
        : m_Connected(&m_Socket, &QWebSocket::connected)
        , m_Disconnected(&m_Socket, &QWebSocket::disconnected)
        , m_Messages(&m_Socket, &QWebSocket::textMessageReceived)
        , m_Errors(&m_Socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error))
    {
        // ignoreSslErrors() has to be called while sslErrors is being delivered, otherwise the TLS
        // handshake is aborted. That lets secureMode() connect with a certificate made for the
        // test. Plain ws connections do not raise this signal.
        QObject::connect(&m_Socket, QOverload<const QList<QSslError> &>::of(&QWebSocket::sslErrors),
                         &m_Socket, [this](const QList<QSslError> &) { m_Socket.ignoreSslErrors(); });
    }

    // Starts the handshake and returns without waiting; the result shows up in the spies. An empty
    // cookie or origin means that the header is left out, not that it is sent empty.
    void open(const QByteArray &cookie, const QByteArray &origin = QByteArray(), bool secure = false)
    {
        // Read anew at each open, because listenAgain() may leave the server on another port than
        // before.
        const quint16 port = CHttpApi::instance()->webSocketServer()->serverPort();
        QNetworkRequest request(QUrl(QStringLiteral("%1://127.0.0.1:%2/").arg(secure ? "wss" : "ws").arg(port)));
        if (!cookie.isEmpty())
            request.setRawHeader("Cookie", cookie);
        if (!origin.isEmpty())
            request.setRawHeader("Origin", origin);
        m_Socket.open(request);
    }

    // Connected, and the server has taken it into its list (or closed it).
    bool waitConnected()
    {
        // A refusal ends the wait through the error or disconnect spy, so a test that expects one
        // need not sit out the full timeout. The second condition then decides. The spies keep
        // history: a client that connected and was closed again still counts as connected here.
        return QTest::qWaitFor(
                   [this] { return !m_Connected.isEmpty() || !m_Disconnected.isEmpty() || !m_Errors.isEmpty(); },
                               CRawHttpClient::kWaitMs)
            && !m_Connected.isEmpty();
    }
    bool waitDisconnected()
    {
        return QTest::qWaitFor([this] { return !m_Disconnected.isEmpty(); }, CRawHttpClient::kWaitMs);
    }
    // Waits for at least this many messages in total since the client was made, not for further
    // ones. A test that must rule out extra messages compares the size itself.
    bool waitMessages(int count)
    {
        return QTest::qWaitFor([this, count] { return m_Messages.size() >= count; }, CRawHttpClient::kWaitMs);
    }

    // The texts in order of arrival, which the tests compare by index. Each spy entry holds the
    // arguments of one signal, and textMessageReceived has a single one.
    QStringList messages() const
    {
        QStringList texts;
        for (const QList<QVariant> &args : m_Messages)
            texts << args.first().toString();
        return texts;
    }
    bool isConnected() const { return m_Socket.state() == QAbstractSocket::ConnectedState; }
    bool wasDisconnected() const { return !m_Disconnected.isEmpty(); }
    QWebSocket &socket() { return m_Socket; }

private:
    // Must stay the first member: the spies are constructed on it, and as members are destroyed in
    // reverse order they are gone before the socket is.
    QWebSocket m_Socket;
    QSignalSpy m_Connected;
    QSignalSpy m_Disconnected;
    QSignalSpy m_Messages;
    QSignalSpy m_Errors;
};

// Builds the expected text with the serializer of the API. QVariantMap sorts its keys, so "data"
// comes before "event" whatever the order of insertion, and an invalid QVariant is written as
// null.
QString websocketMessage(const QString &event, const QVariant &data)
{
    QVariantMap map;
    map.insert(QStringLiteral("event"), event);
    map.insert(QStringLiteral("data"), data);
    return QString::fromUtf8(QtJson::serialize(map));
}

// Asked for at each use, so that no test keeps a pointer across a new listen().
CWebSocketServer *websocketServer()
{
    return CHttpApi::instance()->webSocketServer();
}

// The server took the client into its list: the handshake and the session
// test on the server side are complete.
bool websocketWaitClients(int count)
{
    // Waits for the exact count, so it serves for clients leaving as well as arriving: cleanup()
    // waits for 0, and a test with three clients steps through 1, 2 and 3.
    return QTest::qWaitFor([count] { return websocketServer()->clientCount() == count; }, CRawHttpClient::kWaitMs);
}

} // namespace

class TestWebsocket : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CApiLoginFixture> m_Login;

    // Starts the listeners again so that changed key and certificate settings take effect. A
    // successful listen() is not enough for the tests, the web socket server must have a port too.
    static bool listenAgain()
    {
        return CHttpApi::instance()->listen(false) && websocketServer()->serverPort() != 0;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
        QVERIFY(websocketServer());
        QVERIFY(websocketServer()->serverPort() != 0);
    }

    void init()
    {
        // A new login for each test, so a session ended in one test cannot affect the next.
        m_Login.reset(new CApiLoginFixture);
        QVERIFY(m_Login->isValid());
    }

    void cleanup()
    {
        // The clients of the last test went with it.
        QVERIFY(websocketWaitClients(0));
        // The login goes last, after the server has dropped its clients, so their closing still
        // happens within it.
        m_Login.reset();
    }

    void port_data()
    {
        QTest::addColumn<int>("webSocketPort");
        QTest::addColumn<QString>("apiPort");
        QTest::addColumn<int>("expected");
        // With the web socket port set to 0 the port is the API's plus one: 45455 + 1 = 45456. The
        // host part plays no role, as the next row shows.
        QTest::newRow("derived from address") << 0 << "127.0.0.1:45455" << 45456;
        QTest::newRow("derived from bare port") << 0 << "45455" << 45456;
        QTest::newRow("built-in address") << 0 << "" << 45456;
        // The text after the colon gives no number, and the expected 1 is what 0 + 1 yields.
        QTest::newRow("not a number") << 0 << "127.0.0.1:x" << 1;
        // A port other than 0 is taken as it is, and the API address is then not used for it.
        QTest::newRow("set") << 5000 << "127.0.0.1:45455" << 5000;
        QTest::newRow("set, address empty") << 7001 << "" << 7001;
    }

    void port()
    {
        QFETCH(int, webSocketPort);
        QFETCH(QString, apiPort);
        QFETCH(int, expected);
        CSettings *settings = CKernel::sSettings();
        // Kept to be put back below, as the agent's own address may differ from the built-in one.
        const QString oldApi = settings->getSettingAsString(CSetting::HTTP_API_PORT);
        QVERIFY(settings->setSetting(CSetting::HTTP_WEBSOCKET_PORT, webSocketPort));
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PORT, apiPort));
        // Just computes the number from the settings. The running server is not restarted and
        // keeps its port.
        const int port = CWebSocketServer::getPort();
        // Both settings are restored before the comparison, since a failing QCOMPARE returns and
        // would leave the row's values to the following tests.
        QVERIFY(settings->setSetting(CSetting::HTTP_WEBSOCKET_PORT, 0));
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PORT, oldApi));
        QCOMPARE(port, expected);
    }

    // On the HTTP listener's address, never on every interface.
    void boundLikeTheHttpListener()
    {
        QCOMPARE(websocketServer()->serverAddress(), CHttpApi::instance()->httpServer()->serverAddress());
        QCOMPARE(websocketServer()->serverAddress(), QHostAddress(QHostAddress::LocalHost));
        QVERIFY(!websocketServer()->isSecure());
    }

    void withoutSessionRefused_data()
    {
        QTest::addColumn<QByteArray>("cookie");
        QTest::newRow("no cookie") << QByteArray();
        // Well formed but not known to the server: having a cookie must not be enough, the session
        // has to exist.
        QTest::newRow("unknown session") << QByteArray("SessionID=0123456789abcdef");
    }

    // The handshake itself is refused: the client never connects.
    void withoutSessionRefused()
    {
        QFETCH(QByteArray, cookie);
        WebsocketClient client;
        client.open(cookie);
        // Must be false because of an error or a disconnect. The count below then shows that the
        // server kept nothing of the attempt.
        QVERIFY(!client.waitConnected());
        QCOMPARE(websocketServer()->clientCount(), 0);
    }

    void eventsWithoutData_data()
    {
        QTest::addColumn<QString>("event");
        QTest::newRow("invitation") << "NewInvitation";
        QTest::newRow("profile") << "ProfileChanged";
        QTest::newRow("space settings") << "SpaceSettingsChanged";
    }

    void eventsWithoutData()
    {
        QFETCH(QString, event);
        CApiTestClient session;
        WebsocketClient client;
        client.open(session.cookie());
        QVERIFY(client.waitConnected());
        // The client's connected signal does not yet mean that the server has listed it, and
        // events go to listed clients.
        QVERIFY(websocketWaitClients(1));
        // The argument true does not appear in the message: the expected data is null for this
        // event as for the other two.
        if (event == QLatin1String("NewInvitation"))
            emit CSwitchBoard::instance()->doGotNewInvitation(true);
        else if (event == QLatin1String("ProfileChanged"))
            emit CSwitchBoard::instance()->doProfileChanged();
        else
            emit CSwitchBoard::instance()->spaceSettingsChanged();
        QVERIFY(client.waitMessages(1));
        // The literal pins the wire format down to its blanks. The second comparison ties
        // websocketMessage() to it, so the other tests can rely on that helper.
        QCOMPARE(client.messages().first(), QStringLiteral("{ \"data\" : null, \"event\" : \"%1\" }").arg(event));
        QCOMPARE(client.messages().first(), websocketMessage(event, QVariant()));
    }

    void eventsWithData()
    {
        CApiTestClient session;
        WebsocketClient client;
        client.open(session.cookie());
        QVERIFY(client.waitConnected());
        QVERIFY(websocketWaitClients(1));
        // A client's own messages change nothing.
        client.socket().sendTextMessage(QStringLiteral("{\"event\":\"ProfileChanged\"}"));
        // Both messages go out before the events, so an answer or an echo would show as an
        // additional message, or as a lost connection, in the checks at the end.
        client.socket().sendBinaryMessage("junk");
        emit CSwitchBoard::instance()->doNewActivities(7);
        emit CSwitchBoard::instance()->doInvitationFailed(3, QStringLiteral("bob@example.org"), QStringLiteral("No"));
        QVERIFY(client.waitMessages(2));
        QCOMPARE(client.messages().at(0), websocketMessage(QStringLiteral("NewActivity"), QVariantMap{{"spaceId", 7}}));
        QCOMPARE(client.messages().at(1), websocketMessage(QStringLiteral("InvitationFailed"),
            QVariantMap{{"spaceId", 3}, {"user", "bob@example.org"}, {"message", "No"}}));
        QVERIFY(client.isConnected());
        QCOMPARE(client.messages().size(), 2);
    }

    void spaceAndMemberEvents()
    {
        // The plain login is dropped before the Space fixture is set up in its place. cleanup()
        // can reset the empty pointer again without harm.
        m_Login.reset();
        // Declared before the session and the client, and so destroyed after them.
        CSpaceFixture fixture;
        QVERIFY(fixture.isValid());
        const QSharedPointer<CSpace> space = fixture.addSpace(QStringLiteral("Sockets"));
        QVERIFY(space);
        const quint32 userID = fixture.localMember(space->getSpaceID()).userID;
        QVERIFY(userID != 0);
        CApiTestClient session;
        WebsocketClient client;
        client.open(session.cookie());
        QVERIFY(client.waitConnected());
        QVERIFY(websocketWaitClients(1));

        // Gone Spaces and members send nothing.
        emit CSwitchBoard::instance()->doSpaceModified(99999);
        // An unknown Space with a real member, then a real Space with an unknown member. These
        // come before the valid events on purpose: if one of them sent something, it would take
        // index 0 and the comparisons below would fail.
        emit CSwitchBoard::instance()->doUserModified(99999, userID);
        emit CSwitchBoard::instance()->doUserModified(space->getSpaceID(), 99999);
        emit CSwitchBoard::instance()->doSpaceModified(space->getSpaceID());
        emit CSwitchBoard::instance()->doUserModified(space->getSpaceID(), userID);
        QVERIFY(client.waitMessages(2));
        // The expected data comes from the converter itself, so what is tested is which object is
        // sent and in which order, not the fields of the conversion.
        QCOMPARE(client.messages().at(0),
                 websocketMessage(QStringLiteral("SpaceModified"), CVariantConverter::spaceToVariant(space, false)));
        QCOMPARE(client.messages().at(1),
                 websocketMessage(QStringLiteral("UserModified"),
                                  CVariantConverter::memberToVariant(space, space->getUser(userID))));
    }

    // A task thread raises the hub signals; they reach the clients queued,
    // through the server on the main thread.
    void signalsFromTaskThread()
    {
        CApiTestClient session;
        WebsocketClient client;
        client.open(session.cookie());
        QVERIFY(client.waitConnected());
        QVERIFY(websocketWaitClients(1));
        // Queued delivery needs the server to live on this thread, not on the one that emits.
        QCOMPARE(websocketServer()->thread(), QThread::currentThread());
        std::unique_ptr<QThread> worker(QThread::create([] {
            emit CSwitchBoard::instance()->doNewActivities(11);
            emit CSwitchBoard::instance()->doProfileChanged();
        }));
        worker->start();
        // Blocks this thread without running its event loop, so the queued calls pile up until
        // waitMessages() spins the loop. Calls queued by one thread to one receiver keep their
        // order, which the indexes below depend on.
        QVERIFY(worker->wait(CRawHttpClient::kWaitMs));
        QVERIFY(client.waitMessages(2));
        QCOMPARE(client.messages().at(0), websocketMessage(QStringLiteral("NewActivity"), QVariantMap{{"spaceId", 11}}));
        QCOMPARE(client.messages().at(1), websocketMessage(QStringLiteral("ProfileChanged"), QVariant()));
        QCOMPARE(client.messages().size(), 2);
    }

    void sessionEndedBetweenEvents()
    {
        CApiTestClient session;
        WebsocketClient client;
        client.open(session.cookie());
        QVERIFY(client.waitConnected());
        QVERIFY(websocketWaitClients(1));
        emit CSwitchBoard::instance()->doProfileChanged();
        // Proves that the session worked before it is ended, so the later silence is due to the
        // ending.
        QVERIFY(client.waitMessages(1));
        // Takes the same text that the client sent as its Cookie header.
        CWebSessions::instance()->invalidateCurrentSession(QString::fromUtf8(session.cookie()));
        emit CSwitchBoard::instance()->doProfileChanged();
        QVERIFY(client.waitDisconnected());
        QCOMPARE(client.socket().closeCode(), QWebSocketProtocol::CloseCodeNormal);
        QCOMPARE(client.socket().closeReason(), QStringLiteral("Invalid/missing session"));
        // Still the one message from before: the second event brought the close and no data.
        QCOMPARE(client.messages().size(), 1);
        QCOMPARE(websocketServer()->clientCount(), 0);
    }

    void threeClientsSecondEnded()
    {
        CApiTestClient first;
        CApiTestClient second;
        CApiTestClient third;
        WebsocketClient a;
        WebsocketClient b;
        WebsocketClient c;
        a.open(first.cookie());
        QVERIFY(a.waitConnected());
        // Waiting for each count in turn makes the server list the clients in the order a, b, c,
        // so that b really is in the middle.
        QVERIFY(websocketWaitClients(1));
        b.open(second.cookie());
        QVERIFY(b.waitConnected());
        QVERIFY(websocketWaitClients(2));
        c.open(third.cookie());
        QVERIFY(c.waitConnected());
        QVERIFY(websocketWaitClients(3));
        CWebSessions::instance()->invalidateCurrentSession(QString::fromUtf8(second.cookie()));

        emit CSwitchBoard::instance()->doNewActivities(1);
        // Compared without waiting: no event loop runs between the emit and this line, so the
        // server must have dropped b by the time the emit returns.
        QCOMPARE(websocketServer()->clientCount(), 2);
        QVERIFY(a.waitMessages(1));
        QVERIFY(c.waitMessages(1));
        QVERIFY(b.waitDisconnected());
        // A second event after the removal shows that the list is still intact for the neighbours
        // of the removed client.
        emit CSwitchBoard::instance()->doNewActivities(2);
        QVERIFY(a.waitMessages(2));
        QVERIFY(c.waitMessages(2));
        const QStringList expected{websocketMessage(QStringLiteral("NewActivity"), QVariantMap{{"spaceId", 1}}),
                                   websocketMessage(QStringLiteral("NewActivity"), QVariantMap{{"spaceId", 2}})};
        // Comparing whole lists also catches an event that was delivered twice or skipped.
        QCOMPARE(a.messages(), expected);
        QCOMPARE(c.messages(), expected);
        QVERIFY(b.messages().isEmpty());
    }

    void origins_data()
    {
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<bool>("accepted");
        // The port of the HTTP API, where the pages come from, not that of the web socket. An
        // origin is therefore compared with another port than the socket's own.
        const QByteArray port = QByteArray::number(CHttpApi::instance()->serverPort());
        QTest::newRow("foreign site") << QByteArray("http://evil.example") << false;
        QTest::newRow("foreign site on the port") << QByteArray("http://evil.example:" + port) << false;
        QTest::newRow("loopback, other port") << QByteArray("http://127.0.0.1:1") << false;
        QTest::newRow("own origin") << QByteArray("http://127.0.0.1:" + port) << true;
        // The page must sit on the host the socket was asked for: another
        // loopback name or address may be another user's server.
        QTest::newRow("localhost, socket on 127.0.0.1") << QByteArray("http://localhost:" + port) << false;
        QTest::newRow("other loopback address") << QByteArray("http://127.0.0.2:" + port) << false;
        // Same host and port but another scheme, while the server listens without TLS here: the
        // scheme is part of an origin.
        QTest::newRow("own origin over https") << QByteArray("https://127.0.0.1:" + port) << false;
        // Accepted because of the setting made in origins(), although neither host, scheme nor
        // port match the server's.
        QTest::newRow("allowed origin") << QByteArray("https://portal.example") << true;
    }

    void origins()
    {
        QFETCH(QByteArray, origin);
        QFETCH(bool, accepted);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_API_ALLOWED_ORIGINS,
                                                 QStringLiteral("https://portal.example")));
        CApiTestClient session;
        WebsocketClient client;
        client.open(session.cookie(), origin);
        // Stored rather than checked at once, so that the setting is cleared even when the outcome
        // is wrong.
        const bool connected = client.waitConnected();
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_API_ALLOWED_ORIGINS, QString()));
        QCOMPARE(connected, accepted);
        if (accepted) {
            QVERIFY(websocketWaitClients(1));
            emit CSwitchBoard::instance()->doProfileChanged();
            QVERIFY(client.waitMessages(1));
        } else {
            QCOMPARE(websocketServer()->clientCount(), 0);
        }
    }

    // Another user's connections are capped at 16: the rest are closed at
    // once, with one warning naming that user; the agent's own user still
    // connects while they are held.
    void perPeerConnectionCap()
    {
        // The test needs connections from a second user id, which not every machine can provide,
        // so it is skipped with the reason given.
        const QString why = COtherUidClient::unavailableReason();
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        CLogCapture log;
        const quint16 port = websocketServer()->serverPort();
        // A handshake head without its end: held until the handshake wait.
        const QByteArray partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
        COtherUidClient other;
        // Opens 20 connections, of which 16 should stay open and 20 - 16 = 4 be closed.
        QVERIFY(other.start(port, partial, 20));
        QVERIFY2(other.waitForReport(), other.errorOutput().constData());
        CApiTestClient session;
        WebsocketClient own;
        // Tried before release(), as the point is that this user gets in while the other's
        // connections are still held.
        own.open(session.cookie());
        const bool ownConnected = own.waitConnected();
        other.release();
        QCOMPARE(other.openCount(), 16);
        QCOMPARE(other.closedCount(), 4);
        QVERIFY(ownConnected);
        const QString peer = QStringLiteral("Peer: uid:%1").arg(COtherUidClient::otherUid());
        QStringList refusals;
        for (const QString &line : log.texts()) {
            if (line.contains(QLatin1String("Refused web socket connection, too many open.")))
                refusals << line;
        }
        // The empty check guards first(). On failure the collected lines are printed.
        QVERIFY2(!refusals.isEmpty() && refusals.first().contains(peer), qPrintable(refusals.join('\n')));
        own.socket().close();
        QVERIFY(websocketWaitClients(0));
    }

    // Clients only listen: a large message closes the socket.
    void largeIncomingMessageCloses()
    {
        CApiTestClient session;
        WebsocketClient client;
        client.open(session.cookie());
        QVERIFY(client.waitConnected());
        QVERIFY(websocketWaitClients(1));
        // 1024 * 1024 ASCII characters make a payload of 1 MiB in UTF-8.
        client.socket().sendTextMessage(QString(1024 * 1024, QLatin1Char('x')));
        QVERIFY(client.waitDisconnected());
        QVERIFY(websocketWaitClients(0));
    }

    void secureMode()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
        const QString certificatePath = dir.filePath(QStringLiteral("cert.pem"));
        QVERIFY(CTestCertificate::writeRsaPemFiles(keyPath, certificatePath));
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PRIVATE_KEY, keyPath));
        QVERIFY(settings->setSetting(CSetting::HTTP_API_CERTIFICATE, certificatePath));
        // Key and certificate are read from the settings while listening starts. They can
        // therefore be cleared right after it, and the server stays secure, as the check below
        // expects.
        const bool listens = listenAgain();
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PRIVATE_KEY, QString()));
        QVERIFY(settings->setSetting(CSetting::HTTP_API_CERTIFICATE, QString()));
        QVERIFY(listens);
        QVERIFY(websocketServer()->isSecure());
        {
            CApiTestClient session;
            WebsocketClient client;
            client.open(session.cookie(), QByteArray(), true);
            QVERIFY(client.waitConnected());
            QVERIFY(websocketWaitClients(1));
            emit CSwitchBoard::instance()->doProfileChanged();
            QVERIFY(client.waitMessages(1));
            QCOMPARE(client.messages().first(), websocketMessage(QStringLiteral("ProfileChanged"), QVariant()));
        }
        // With both paths empty this brings back the plain mode that the other tests expect.
        QVERIFY(listenAgain());
        QVERIFY(!websocketServer()->isSecure());
    }
};

KM_TEST_MAIN(TestWebsocket)
#include "tst_websocket.moc"
