/*
 * Sends the agent's proxy functions real HTTP requests and checks each reply against the settings
 * file and the stored credentials. Before each row init() builds a fresh login, client and
 * loopback HTTP server, in that order, and empties the stored proxy state; cleanup() undoes what
 * lives in process-wide objects, because the agent itself runs on from row to row. A typical test
 * writes a starting configuration past the API, sends a request, and compares the stored text from
 * before and after. Tests of a client that leaves write their request on a raw connection, as they
 * must not wait for the reply.
 */
#include <memory>

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/IniFileSettings.h"
#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "kernel/Kernel.h"
#include "kernel/LockWatch.h"
#include "transfer/ProxyTest.h"
#include "kernel/Settings.h"
#include "support/ApiTestClient.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/ScopedHttpTimeout.h"
#include "support/TestMain.h"
#include "transfer/NetworkSettings.h"
#include "transfer/ProxyCredentials.h"

namespace {

// The two passwords are searched for as raw bytes in reply bodies and as text in log lines. They
// hold just letters, digits and hyphens, which JSON does not escape; a quote or backslash in them
// could hide a leak from the search.
const QString kProxySettingsOldPassword = QStringLiteral("Old-Proxy-Pw-41c7");
const QString kProxySettingsNewPassword = QStringLiteral("New-Proxy-Pw-9b2e");
// An address from a block reserved for documentation. session() lends it to the HTTP server so
// that a loopback caller counts as one from afar.
const QString kProxySettingsRemote = QStringLiteral("198.51.100.23");

// Empty on success, otherwise code and message in one text: code 50 with its message gives "50
// Missing session". Comparing this text instead of the bare code makes a failed QCOMPARE print the
// API's own words.
QString proxySettingsErrorOf(const CApiTestReply &reply)
{
    return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
}

CIniFileSettings *proxySettingsFile()
{
    return CKernel::sSettings()->saved();
}

// Gives a test its starting state by writing the file directly, past the API and the proxy test
// that would guard the change there. Host and port may be left out for kinds that name no server
// of their own.
void proxySettingsStore(CIniFileSettings::TProxySettings kind, const QString &host = QString(), quint16 port = 0)
{
    CIniFileSettings::proxyConfig config;
    config.proxyType = kind;
    config.proxy = QNetworkProxy(proxytypeToProxyType(kind), host, port);
    proxySettingsFile()->writeProxySettings(config, false);
    proxySettingsFile()->sync();
}

// Kind, host and port as stored in the settings file.
QString proxySettingsStored()
{
    const CIniFileSettings::proxyConfig config = proxySettingsFile()->readIncompleteProxySettings();
    // One text for all three values, so a single comparison before and after a request covers
    // them. Credentials are not part of it and need a check of their own.
    return QStringLiteral("%1 %2:%3").arg(int(config.proxyType)).arg(config.proxy.hostName()).arg(config.proxy.port());
}

// A proxy on the test's thread that takes every connection and its request
// and never answers; after dropAll() it closes them and every later one.
class CProxySettingsSilentProxy
{
public:
    CProxySettingsSilentProxy()
    {
        QObject::connect(&m_Server, &QTcpServer::newConnection, [this] {
            // One newConnection signal can stand for several waiting sockets, so the loop runs
            // until nextPendingConnection() returns null.
            while (QTcpSocket *socket = m_Server.nextPendingConnection()) {
                if (m_Dropping) {
                    socket->abort();
                    continue;
                }
                m_Sockets.append(socket);
                // The socket is also the context object, so the handler goes away with it. The
                // bytes are counted and dropped: the tests need to know that a request arrived,
                // not what it said.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_Received += socket->readAll().size();
                });
            }
        });
        // Port 0 lets the system choose a free port, which port() reads back. A constructor cannot
        // return a failure, so callers ask isListening() first.
        m_Server.listen(QHostAddress::LocalHost, 0);
    }
    // The newConnection handler holds this object's address, so the object must not be copied to
    // another place.
    CProxySettingsSilentProxy(const CProxySettingsSilentProxy &) = delete;
    CProxySettingsSilentProxy &operator=(const CProxySettingsSilentProxy &) = delete;

    bool isListening() const { return m_Server.isListening(); }
    quint16 port() const { return m_Server.serverPort(); }
    qint64 received() const { return m_Received; }
    int openConnections() const
    {
        // A socket leaves ConnectedState once the event loop has handled the other side's closing,
        // so a caller waiting for 0 has to poll instead of reading the count once.
        int open = 0;
        for (const QPointer<QTcpSocket> &socket : m_Sockets)
            open += socket && socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
        return open;
    }
    void dropAll()
    {
        // The flag comes before the loop, so a connection accepted from here on is aborted on
        // arrival. Nothing sets it back: after this call the object is of no more use as a waiting
        // proxy.
        m_Dropping = true;
        for (const QPointer<QTcpSocket> &socket : qAsConst(m_Sockets)) {
            if (socket)
                socket->abort();
        }
    }

private:
    QTcpServer m_Server;
    // The sockets are children of m_Server, which deletes them. A QPointer turns null when its
    // socket is gone, hence the test before each use.
    QList<QPointer<QTcpSocket>> m_Sockets;
    qint64 m_Received = 0;
    bool m_Dropping = false;
};

} // namespace

// The proxy functions over loopback with a real "api" session. The proxy
// test runs for real: its ping goes to a loopback HTTP server, which also
// serves as the manual proxy where a test must pass (it answers the
// proxied request like a direct one), and stalls where it must time out.
class TestApiProxySettings : public QObject
{
    Q_OBJECT

private:
    // The agent works in this folder from initTestCase() on. QTemporaryDir removes it when
    // destroyed, so it belongs to the test object and not to a single row.
    QTemporaryDir m_Home;
    std::unique_ptr<CApiLoginFixture> m_Login;
    std::unique_ptr<CApiTestClient> m_Client;
    std::unique_ptr<CHttpTestServer> m_Ping;

    CNetworkSettings *net() const { return CNetworkSettings::instance(); }

    CApiTestReply set(const QVariantMap &parameters) const
    {
        return m_Client->postJson(QStringLiteral("setProxySettings"), parameters);
    }

    // QVERIFY cannot be used in a function that returns a value, so a leak or a failed call comes
    // back as a map without the usual keys. The caller's comparison of "type" or "port" then fails
    // and the reason is in the map.
    QVariantMap read() const
    {
        const CApiTestReply reply = m_Client->get(QStringLiteral("getProxySettings"));
        // The password never comes back, whatever is stored.
        if (reply.body.contains(kProxySettingsOldPassword.toUtf8())
            || reply.body.contains(kProxySettingsNewPassword.toUtf8()))
            return {{"leaked", reply.body}};
        return reply.status == 200 ? reply.map() : QVariantMap {{"failed", reply.body}};
    }

    // Credentials are kept by host and port. value() gives an empty pair for a key that is not
    // there, so an empty result means that none are stored for this proxy.
    static QString credentialUser(const QString &host, quint16 port)
    {
        return CProxyCredentials(nullptr).read().value(CProxyCredentials::TKey(host, port)).first;
    }

private slots:
    // One agent serves all rows. If it does not start, QtTest skips the rest, so the other
    // functions can rely on it.
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    // The client needs the login for its session, and the ping URL needs the new server's port, so
    // these steps keep their order. The ping target has to be set anew for each row because each
    // row has its own server.
    void init()
    {
        m_Login.reset(new CApiLoginFixture);
        QVERIFY(m_Login->isValid());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        m_Ping.reset(new CHttpTestServer);
        QVERIFY(m_Ping->isListening());
        m_Ping->setDefaultReply(
            CHttpTestServer::Reply(200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tessarovinde></tessarovinde>")
                .header("Content-Type", "text/xml"));
        CKernel::sRegServer()->setPingUrlForTesting(m_Ping->url(QStringLiteral("/ping.xml")));
        CKernel::sSettings()->setSetting(CSetting::PROXY_CREDENTIALS, QString());
        proxySettingsStore(CIniFileSettings::ENoProxy);
        // CNetworkSettings is a single object that outlives a row. Other rows tell it that a proxy
        // wants credentials; left in place, that would break nothingWaitsForCredentials(), which
        // needs a state where none does.
        net()->resetAuthentication();
        net()->askAgainForMissingCredentials();
    }

    // QtTest calls this after a failed row too, so resets of shared state belong here and not at
    // the end of a test, which a failed check never reaches. The client goes before the login its
    // session came from.
    void cleanup()
    {
        CNetworkSettings::setTestLimitForTesting(0);
        CKernel::sRegServer()->setPingUrlForTesting(QString());
        CKernel::sSettings()->setSetting(CSetting::PROXY_CREDENTIALS, QString());
        proxySettingsStore(CIniFileSettings::ENoProxy);
        net()->resetAuthentication();
        m_Client.reset();
        m_Login.reset();
        m_Ping.reset();
    }

    // ---- Kinds and ports ----------------------------------------------------------------

    void kinds_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("stored");
        // The kind is compared with regard to case: a capital M makes the request one for no
        // proxy, and it is accepted, not refused.
        QTest::newRow("Manual is no kind") << "Manual" << "none" << int(CIniFileSettings::ENoProxy);
        QTest::newRow("empty") << "" << "none" << int(CIniFileSettings::ENoProxy);
        QTest::newRow("none") << "none" << "none" << int(CIniFileSettings::ENoProxy);
        QTest::newRow("manual") << "manual" << "manual" << int(CIniFileSettings::EManualProxy);
    }

    // A new kind is stored once its test passed.
    void kinds()
    {
        QFETCH(QString, type);
        QFETCH(QString, shown);
        QFETCH(int, stored);
        // Something else before, so that the change shows.
        proxySettingsStore(CIniFileSettings::EFindProxy);
        const CApiTestReply reply = set({{"type", type}, {"host", "127.0.0.1"}, {"port", m_Ping->port()}});
        QCOMPARE(proxySettingsErrorOf(reply), QString());
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        // Checked in the file as well as in the reply of getProxySettings, since the two name the
        // kind differently: a number here, a word there.
        QCOMPARE(int(proxySettingsFile()->readIncompleteProxySettings().proxyType), stored);
        QCOMPARE(read().value("type").toString(), shown);
    }

    // Only the low 16 bits of "port" count.
    void portLow16Bits()
    {
        // Adding 65536 leaves the low 16 bits alone, so the port taken is the ping server's own
        // and the proxy test can pass.
        const CApiTestReply reply
            = set({{"type", "manual"}, {"host", "127.0.0.1"}, {"port", 65536u + m_Ping->port()}});
        QCOMPARE(proxySettingsErrorOf(reply), QString());
        QCOMPARE(read().value("port").toInt(), int(m_Ping->port()));
        // The proxy served the test's ping.
        QVERIFY(m_Ping->requestCount() >= 1);

        // 70000 names port 4464: the credentials entered go there.
        CNetworkSettings::setTestLimitForTesting(1000);
        set({{"type", "manual"}, {"host", "127.0.0.1"}, {"port", 70000}, {"username", "low-bits"}});
        // 70000 - 65536 = 4464. The reply is not looked at, because credentials are stored for the
        // proxy they were entered for even when its test fails.
        QCOMPARE(credentialUser(QStringLiteral("127.0.0.1"), 4464), QStringLiteral("low-bits"));
    }

    void manualPortZeroShownAs8080()
    {
        // Written directly, so that a port of 0 really stands in the file when getProxySettings
        // reads it.
        proxySettingsStore(CIniFileSettings::EManualProxy, QStringLiteral("proxy.invalid"), 0);
        const QVariantMap shown = read();
        QCOMPARE(shown.value("type").toString(), QStringLiteral("manual"));
        QCOMPARE(shown.value("host").toString(), QStringLiteral("proxy.invalid"));
        QCOMPARE(shown.value("port").toInt(), 8080);
        QCOMPARE(shown.value("pacFile").toString(), QString());
    }

    // ---- Failed tests -------------------------------------------------------------------

    // The old configuration stays; the credentials entered are stored for
    // the proxy they were entered for.
    void failedTestKeepsConfiguration_data()
    {
        QTest::addColumn<bool>("sameProxy");
        QTest::newRow("same host and port") << true;
        QTest::newRow("another port") << false;
    }

    void failedTestKeepsConfiguration()
    {
        QFETCH(bool, sameProxy);
        quint16 closedPort = 0;
        {
            // The system picks a free port and the probe gives it back at the end of the block.
            // Nothing listens there afterwards, so a connection is refused at once and the test
            // need not run into its time limit.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            closedPort = probe.serverPort();
        }
        proxySettingsStore(CIniFileSettings::EManualProxy, QStringLiteral("127.0.0.1"), closedPort);
        const QNetworkProxy old(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), closedPort);
        // Stored under the old host and port. The row with the same proxy must replace this entry,
        // the row with another port must leave it alone.
        CProxyCredentials(nullptr).setCredentials(old, QStringLiteral("old-user"), kProxySettingsOldPassword);
        const QString before = proxySettingsStored();

        // The other port has to stay a valid one: 40000 gives 40001, but 65535 gives 1, as one
        // more would wrap round to 0.
        const quint16 port = sameProxy ? closedPort : quint16(closedPort == 65535 ? 1 : closedPort + 1);
        const CApiTestReply reply = set({{"type", "manual"}, {"host", "127.0.0.1"}, {"port", port},
            {"username", "new-user"}, {"password", kProxySettingsNewPassword}});
        QCOMPARE(reply.error(), 3);
        QVERIFY(!reply.errorMessage().isEmpty());
        QVERIFY(!reply.body.contains(kProxySettingsNewPassword.toUtf8()));
        QCOMPARE(proxySettingsStored(), before);

        const QVariantMap shown = read();
        QCOMPARE(shown.value("type").toString(), QStringLiteral("manual"));
        QCOMPARE(shown.value("port").toInt(), int(closedPort));
        // The reply shows the user of the configured proxy, which is still the old one. With the
        // same port the new credentials took over its entry, so "new-user" appears; with another
        // port they lie under a key that is not shown here.
        QCOMPARE(shown.value("username").toString(), sameProxy ? QStringLiteral("new-user") : QStringLiteral("old-user"));
        QCOMPARE(shown.value("password").toString(), QString());
        // The blank password above would look the same with none stored; this flag is what tells
        // the two apart.
        QCOMPARE(shown.value("passwordSet"), QVariant(true));
        QCOMPARE(credentialUser(QStringLiteral("127.0.0.1"), port), QStringLiteral("new-user"));
    }

    // A proxy that takes the request and never answers: the test ends at
    // its (shortened) limit and says so.
    void timedOutTest()
    {
        // A server of its own instead of m_Ping: the ping target still answers, and just the way
        // through this proxy hangs. A test that went round the proxy would pass and give no error.
        CHttpTestServer silent;
        silent.setDefaultReply(CHttpTestServer::Reply::stalled());
        CNetworkSettings::setTestLimitForTesting(1500);
        const QString before = proxySettingsStored();
        const CApiTestReply reply = set({{"type", "manual"}, {"host", "127.0.0.1"}, {"port", silent.port()}});
        QCOMPARE(reply.error(), 3);
        QVERIFY(!reply.errorMessage().isEmpty());
        QCOMPARE(proxySettingsStored(), before);
    }

    // Registration data may name a folder as the ping target. Through a
    // proxy that cannot be reached the test is refused clearly and raises
    // no assertion; through one that answers, that very folder is asked for.
    void pingTargetKinds_data()
    {
        QTest::addColumn<QString>("pingPath");
        QTest::newRow("document") << "/ping.xml";
        QTest::newRow("root folder") << "/";
        QTest::newRow("folder") << "/ping/";
    }

    void pingTargetKinds()
    {
        QFETCH(QString, pingPath);
        CKernel::sRegServer()->setPingUrlForTesting(m_Ping->url(pingPath));
        quint16 closedPort = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            closedPort = probe.serverPort();
        }
        const QString before = proxySettingsStored();
        CLogCapture log;
        // Both requests run under one log capture, so the list of failed assertions has to be
        // empty after each of them.
        const CApiTestReply refused = set({{"type", "manual"}, {"host", "127.0.0.1"}, {"port", closedPort}});
        QCOMPARE(refused.error(), 3);
        QVERIFY(!refused.errorMessage().isEmpty());
        QCOMPARE(proxySettingsStored(), before);
        QCOMPARE(log.assertConditions(), QStringList());

        // Makes sure that the first request looked at below belongs to the accepted call.
        m_Ping->clearRequests();
        const CApiTestReply accepted = set({{"type", "manual"}, {"host", "127.0.0.1"}, {"port", m_Ping->port()}});
        QCOMPARE(proxySettingsErrorOf(accepted), QString());
        QCOMPARE(accepted.map(), (QVariantMap {{"result", true}}));
        QCOMPARE(log.assertConditions(), QStringList());
        const QList<CHttpTestServer::Request> requests = m_Ping->requests();
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.first().method, QByteArray("GET"));
        // Through a proxy the request names the whole URL.
        const QByteArray sent = requests.first().path;
        // With the ping server on port 5000 and the path "/ping/", the request target has to end
        // in ":5000/ping/". The bare path is accepted too. The final slash is part of the
        // comparison, so a folder asked for without it fails.
        QVERIFY2(sent.endsWith(QStringLiteral("127.0.0.1:%1%2").arg(m_Ping->port()).arg(pingPath).toUtf8())
                || sent == pingPath.toUtf8(),
            sent.constData());
    }

    // A client that leaves while its proxy test waits for a proxy that never
    // answers: the test goes with the request (the proxy sees its
    // connection closed), nothing is stored, and the next request is
    // answered while the test would still be waiting.
    void clientLeavesWhileTestWaits_data()
    {
        QTest::addColumn<QString>("function");
        QTest::newRow("setProxySettings") << "setProxySettings";
        QTest::newRow("setProxyCredentials") << "setProxyCredentials";
    }

    void clientLeavesWhileTestWaits()
    {
        QFETCH(QString, function);
        CProxySettingsSilentProxy proxy;
        QVERIFY(proxy.isListening());
        // Far beyond the hang guard, the test's limit and the engine's wait
        // for the proxy: only the client's leaving ends the test.
        CNetworkSettings::setTestLimitForTesting(60 * 60 * 1000);
        CScopedHttpTimeout engineWait(3600000);
        proxySettingsStore(CIniFileSettings::EManualProxy, QStringLiteral("127.0.0.1"), proxy.port());
        const QNetworkProxy silent(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port());
        // setProxyCredentials runs a test just while a proxy waits for credentials. This call puts
        // the silent proxy in that state; without it no byte would reach the proxy and the wait
        // below would time out.
        if (function == QLatin1String("setProxyCredentials"))
            net()->onProxyAuthenticationRequired(silent, QStringLiteral("office"));
        const QString before = proxySettingsStored();
        // The hang guard: a request that kept the thread inside its test
        // is let go by the proxy dropping the test's connection.
        bool guardFired = false;
        QTimer guard;
        guard.setSingleShot(true);
        // The handler refers to guardFired and proxy by reference. The timer is declared after
        // both, so it is destroyed before them, also when a failed check leaves the function
        // early.
        connect(&guard, &QTimer::timeout, this, [&] {
            guardFired = true;
            proxy.dropAll();
        });
        guard.start(60000);

        const QByteArray json = QtJson::serialize(QVariantMap {{"type", "manual"}, {"host", "127.0.0.1"},
            {"port", proxy.port()}, {"username", "u"}, {"password", kProxySettingsNewPassword}});
        // postJson() hands back a finished reply, while here the client must leave before there is
        // one. So the request is written by hand, with the session cookie of m_Client and a length
        // counted from the JSON bytes.
        CRawHttpClient connection;
        QVERIFY(connection.connectTcp(CApiTestClient::port()));
        connection.send("POST /api/" + function.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(CApiTestClient::port()) + "\r\nCookie: " + m_Client->cookie()
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size())
            + "\r\n\r\n" + json);
        // Bytes at the proxy prove that the test is under way. Leaving sooner could end the
        // request before its test had begun, and the row would show nothing.
        QTRY_VERIFY_WITH_TIMEOUT(proxy.received() > 0, 120000);
        connection.abort();

        const CApiTestReply next = m_Client->get(QStringLiteral("getProxySettings"));
        QCOMPARE(next.status, 200);
        QCOMPARE(next.map().value("port").toInt(), int(proxy.port()));
        QTRY_COMPARE_WITH_TIMEOUT(proxy.openConnections(), 0, 120000);
        // The guard's dropAll() would bring the number of open connections to 0 as well, so
        // without this check a hanging test could pass.
        QVERIFY(!guardFired);
        QCOMPARE(proxySettingsStored(), before);
        guard.stop();
    }

    void automaticConfiguration_data()
    {
        QTest::addColumn<bool>("scriptHeld");
        QTest::newRow("script served") << false;
        QTest::newRow("script held, client leaves") << true;
    }

    // An automatic configuration is tested with the script its server
    // sends, and nothing on the main thread waits for that server: while it
    // holds the script another request is answered, and a client that
    // leaves then takes its test along and stores nothing. A passed test
    // stores the configuration, which is applied with the script it read.
    void automaticConfiguration()
    {
        QFETCH(bool, scriptHeld);
        CHttpTestServer served;
        served.setDefaultReply(CHttpTestServer::Reply(200, "function FindProxyForURL(url, host) { return \"DIRECT\"; }")
                                   .header("Content-Type", "application/x-ns-proxy-autoconfig"));
        CProxySettingsSilentProxy held;
        QVERIFY(served.isListening() && held.isListening());
        const QString pacFile = scriptHeld ? QStringLiteral("http://127.0.0.1:%1/held.pac").arg(held.port())
                                           : served.url(QStringLiteral("/proxy.pac"));
        const QString before = proxySettingsStored();
        // Set up before the request goes out. The signal may come while the reply is still being
        // read, so further down the count is looked at first and wait() is used just if it is
        // still 0.
        QSignalSpy changed(net(), &CNetworkSettings::networkSettingsChanged);
        // The switch is static and shared with the other tests, so its old value is kept and put
        // back once the requests are done.
        const bool watching = CLockWatch::isWatchingMainThreadLoops();
        CLockWatch::setWatchingMainThreadLoops(true);

        const QByteArray json = QtJson::serialize(QVariantMap {{"type", "automatic"}, {"pacFile", pacFile}});
        CRawHttpClient connection;
        QVERIFY(connection.connectTcp(CApiTestClient::port()));
        connection.send("POST /api/setProxySettings HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(CApiTestClient::port()) + "\r\nCookie: " + m_Client->cookie()
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size())
            + "\r\n\r\n" + json);
        if (scriptHeld) {
            QTRY_VERIFY_WITH_TIMEOUT(held.received() > 0, 60000);
            // Sent while the first client is still connected and its script held; the request
            // after abort() checks the same for a client that has left.
            const CApiTestReply meanwhile = m_Client->get(QStringLiteral("getProxySettings"));
            QCOMPARE(meanwhile.status, 200);
            connection.abort();
            const CApiTestReply next = m_Client->get(QStringLiteral("getProxySettings"));
            QCOMPARE(next.status, 200);
            CLockWatch::setWatchingMainThreadLoops(watching);
            QCOMPARE(next.map().value("type").toString(), QStringLiteral("none"));
            QCOMPARE(proxySettingsStored(), before);
            held.dropAll();
            return;
        }
        CRawHttpReply raw;
        const bool received = connection.readReply(&raw);
        QVERIFY(received);
        QCOMPARE(raw.status, 200);
        // The stored configuration is applied with the script the test read.
        QVERIFY(changed.count() > 0 || changed.wait(60000));
        CLockWatch::setWatchingMainThreadLoops(watching);
        // One fetch covers both the test and the applying of the configuration. Asking the server
        // again for the script would make it 2.
        QCOMPARE(served.requestCount(), 1);
        QCOMPARE(read().value("type").toString(), QStringLiteral("automatic"));
        QCOMPARE(read().value("pacFile").toString(), pacFile);
        QVERIFY(!QNetworkProxyFactory::usesSystemConfiguration());
        // The script is in effect by now. cleanup() stores the kind again but does not call
        // reinit() itself, so it is done here, after the store it has to pick up.
        proxySettingsStore(CIniFileSettings::ENoProxy);
        net()->reinit();
    }

    // ---- Credentials --------------------------------------------------------------------

    void nothingWaitsForCredentials_data()
    {
        QTest::addColumn<QString>("function");
        QTest::newRow("setProxyCredentials") << "setProxyCredentials";
        QTest::newRow("cancelProxyAuthentication") << "cancelProxyAuthentication";
    }

    void nothingWaitsForCredentials()
    {
        QFETCH(QString, function);
        // The ping server is also the configured proxy, so a proxy test started by mistake would
        // show up in its request count, whichever way it went.
        proxySettingsStore(CIniFileSettings::EManualProxy, QStringLiteral("127.0.0.1"), m_Ping->port());
        const QString before = proxySettingsStored();
        const CApiTestReply reply
            = m_Client->postJson(function, QVariantMap {{"username", "u"}, {"password", kProxySettingsNewPassword}});
        QCOMPARE(proxySettingsErrorOf(reply), QString());
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        // Lets work that was queued during the request run first, so that a test started late is
        // still counted.
        QCoreApplication::processEvents();
        QCOMPARE(m_Ping->requestCount(), 0);
        QVERIFY(!net()->isAuthRequired());
        QCOMPARE(proxySettingsStored(), before);
        // The call answered true, yet the credentials were dropped: with no proxy waiting there is
        // none to store them for.
        QCOMPARE(credentialUser(QStringLiteral("127.0.0.1"), m_Ping->port()), QString());
    }

    // A proxy waits for credentials and the test with them fails.
    void credentialsRefused()
    {
        quint16 closedPort = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            closedPort = probe.serverPort();
        }
        proxySettingsStore(CIniFileSettings::EManualProxy, QStringLiteral("127.0.0.1"), closedPort);
        // Stands in for a proxy that asks for credentials, as nothing listens at this port. The
        // host and port given here are the key under which the credentials are found again below.
        net()->onProxyAuthenticationRequired(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), closedPort), QStringLiteral("office"));
        QVERIFY(net()->isAuthRequired());
        CLogCapture log;
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("setProxyCredentials"),
            QVariantMap {{"username", "u"}, {"password", kProxySettingsNewPassword}});
        QCOMPARE(reply.error(), 3);
        QVERIFY(!reply.errorMessage().isEmpty());
        bool logged = false;
        // One pass checks two things: the password is in none of the lines, and at least one line
        // reports the failure.
        for (const QString &text : log.texts()) {
            QVERIFY2(!text.contains(kProxySettingsNewPassword), qPrintable(text));
            logged = logged || text.contains(QLatin1String("Proxy authentication failed with:"));
        }
        QVERIFY(logged);
        // As with setProxySettings, a failed test does not throw the entered credentials away.
        QCOMPARE(credentialUser(QStringLiteral("127.0.0.1"), closedPort), QStringLiteral("u"));

        // A refusal ends the wait.
        QCOMPARE(m_Client->postJson(QStringLiteral("cancelProxyAuthentication"), QVariantMap()).map(),
            (QVariantMap {{"result", true}}));
        QVERIFY(!net()->isAuthRequired());
    }

    void passwordNeverAnswered()
    {
        proxySettingsStore(CIniFileSettings::EManualProxy, QStringLiteral("127.0.0.1"), 3128);
        const QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 3128);
        QCOMPARE(read().value("passwordSet"), QVariant(false));
        CProxyCredentials(nullptr).setCredentials(proxy, QStringLiteral("office-user"), kProxySettingsOldPassword);
        const QVariantMap shown = read();
        // The whole map is compared, so a field too many in the reply fails the test just as a
        // wrong value does.
        QCOMPARE(shown,
            (QVariantMap {{"type", "manual"}, {"host", "127.0.0.1"}, {"port", 3128}, {"username", "office-user"},
                {"password", ""}, {"passwordSet", true}, {"pacFile", ""}}));
    }

    // ---- Who may call -------------------------------------------------------------------

    void session_data()
    {
        QTest::addColumn<QString>("function");
        // "session", "none" (loopback), "remote" (no session, from afar),
        // "loginRequired" (loopback, no session, before any login),
        // "remoteLoginRequired" (from afar, no session, before any login), "web".
        QTest::addColumn<QString>("caller");
        QTest::addColumn<QString>("error");
        const QStringList functions {"setProxySettings", "setProxyCredentials", "cancelProxyAuthentication"};
        for (const QString &function : functions) {
            const QByteArray name = function.toUtf8();
            QTest::newRow(name + ", session") << function << "session" << "";
            QTest::newRow(name + ", no session") << function << "none" << "50 Missing session";
            QTest::newRow(name + ", no session from afar") << function << "remote" << "50 Missing session";
            // The first start: a proxy may be needed to reach the registration server.
            QTest::newRow(name + ", no session before login") << function << "loginRequired" << "";
            QTest::newRow(name + ", no session before login from afar")
                << function << "remoteLoginRequired" << "50 Missing session";
            QTest::newRow(name + ", web API") << function << "web" << "3 Unknown function";
        }
        QTest::newRow("getProxySettings, web API") << "getProxySettings" << "web" << "3 Unknown function";
        QTest::newRow("getProxySettings, no session") << "getProxySettings" << "none" << "50 Missing session";
        QTest::newRow("getProxySettings, no session before login")
            << "getProxySettings" << "loginRequired" << "50 Missing session";
    }

    // Changing the proxy re-routes all the agent's traffic: it takes a
    // session like every other change, but before the first login, when no
    // session can exist, the machine's own user may set it.
    void session()
    {
        QFETCH(QString, function);
        QFETCH(QString, caller);
        QFETCH(QString, error);
        // The requests ask for "none", so the stored kind starts as a different one. A refused
        // call that still wrote something would then show.
        proxySettingsStore(CIniFileSettings::EFindProxy);
        const QString before = proxySettingsStored();
        std::unique_ptr<CHttpFakeRemoteAddress> remote;
        if (caller == QLatin1String("remote") || caller == QLatin1String("remoteLoginRequired"))
            remote.reset(new CHttpFakeRemoteAddress(CHttpApi::instance()->httpServer(), kProxySettingsRemote));
        if (caller == QLatin1String("loginRequired") || caller == QLatin1String("remoteLoginRequired")) {
            LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoginExpired);
            // The rows before login depend on this state. Without the check a status that did not
            // take would look like an ordinary missing session.
            QVERIFY(CRegServer::instance()->isLoginRequired(false));
        }
        // The web rows send a valid session on purpose: their refusal then comes from the function
        // being unknown there, not from a missing session.
        m_Client->setSendSession(caller == QLatin1String("session") || caller == QLatin1String("web"));
        const CApiTestClient::Root root = caller == QLatin1String("web") ? CApiTestClient::WebRoot
                                                                         : CApiTestClient::ApiRoot;
        const QVariantMap parameters {{"type", "none"}, {"username", "who"}, {"password", kProxySettingsNewPassword}};
        const CApiTestReply reply = function == QLatin1String("getProxySettings")
            ? m_Client->get(function, QByteArray(), root)
            : m_Client->postJson(function, parameters, root);
        remote.reset();
        QVERIFY(reply.received);
        QCOMPARE(proxySettingsErrorOf(reply), error);
        if (!error.isEmpty()) {
            // Refused before anything changed.
            QCOMPARE(proxySettingsStored(), before);
            // init() emptied this setting, so anything in it now would have come from the refused
            // request.
            QVERIFY(CKernel::sSettings()->getSettingAsString(CSetting::PROXY_CREDENTIALS).isEmpty());
        }
    }
};

KM_TEST_MAIN(TestApiProxySettings)
#include "tst_proxysettings.moc"
