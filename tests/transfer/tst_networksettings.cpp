/*
 * Drives the shared network settings object: which proxy applies to the application, how
 * auto-config scripts are fetched, cached and reloaded, and how missing proxy credentials are
 * requested and tested. A typical test stores a configuration, calls reinit() and asks Qt's
 * application-wide lookup for the result. Settings, cache, pending credentials and the system
 * proxy list outlive a single test, so init() clears what could leak over, and a test that applies
 * a script calls off its reload before it ends. Local servers that can hold or split a reply make
 * the overlap of fetches repeatable.
 */
#include <QtTest>

#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "core/NetworkState.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "kernel/Kernel.h"
#include "kernel/LockWatch.h"
#include "kernel/Log.h"
#include "transfer/ProxyTest.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "RegServerCom/RegServer.h"
#include "transfer/HTTPImpl.h"
#include "transfer/NetworkSettings.h"
#include "transfer/pac/AutoConfigProxyFactory.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "support/TinyproxyHarness.h"

namespace {

// What the replaced system proxy query answers. initTestCase() installs the function that reads it
// and init() empties it, so a test that sets nothing sees a system without proxies.
QList<QNetworkProxy> g_NetworkSettingsTestSystemProxies;

QList<QNetworkProxy> networksettingsSystemProxies(const QNetworkProxyQuery &)
{
    return g_NetworkSettingsTestSystemProxies;
}

QByteArray networksettingsScript(const QByteArray &proxy)
{
    return "function FindProxyForURL(url, host) { return \"PROXY " + proxy + "\"; }";
}

// What a factory answers for an outside URL, as "host:port" or "DIRECT".
QString networksettingsAnswer(QNetworkProxyFactory *factory)
{
    // The first entry alone decides. An empty list and a first proxy that is not of the HTTP type
    // both read as "DIRECT", so a SOCKS proxy would not be told apart from none.
    const QList<QNetworkProxy> proxies =
        factory->queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://example.org/index.html"))));
    if (proxies.isEmpty() || proxies.first().type() != QNetworkProxy::HttpProxy)
        return QStringLiteral("DIRECT");
    return QStringLiteral("%1:%2").arg(proxies.first().hostName()).arg(proxies.first().port());
}

// The same through the application-wide lookup.
QString networksettingsAppAnswer()
{
    // This lookup covers both an installed factory and a fixed application proxy, so the same
    // helper serves the tests of scripts and those of manual proxies.
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(
        QNetworkProxyQuery(QUrl(QStringLiteral("http://example.org/index.html"))));
    if (proxies.isEmpty() || proxies.first().type() != QNetworkProxy::HttpProxy)
        return QStringLiteral("DIRECT");
    return QStringLiteral("%1:%2").arg(proxies.first().hostName()).arg(proxies.first().port());
}

// A loopback HTTP server on the test's thread that holds every request
// until release(), then answers it, and every later one at once, with the
// script. The agent's waits run this thread's loop, so it serves them.
class CNetworkSettingsHeldServer
{
public:
    explicit CNetworkSettingsHeldServer(const QByteArray &script)
        : m_Script(script)
    {
        QObject::connect(&m_Server, &QTcpServer::newConnection, [this] { accept(); });
        // Port 0 lets the system choose a free port. url() reads it back, so its result is of use
        // only once isListening() is true.
        m_Server.listen(QHostAddress::LocalHost, 0);
    }
    // The connected lambdas hold `this`, so the object has to stay where it was built.
    CNetworkSettingsHeldServer(const CNetworkSettingsHeldServer &) = delete;
    CNetworkSettingsHeldServer &operator=(const CNetworkSettingsHeldServer &) = delete;

    bool isListening() const { return m_Server.isListening(); }
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_Server.serverPort()).arg(path);
    }
    // Counts complete request heads, held or answered, and is not reset by release(). heldCount()
    // drops to 0 there, so the two together tell "has arrived" from "is still waiting".
    int requestCount() const { return m_Requests; }
    int heldCount() const { return m_Held.size(); }

    void release()
    {
        // Set before the held sockets are answered: from here on read() answers by itself, and
        // nothing is added to a list that would not be worked off again.
        m_Released = true;
        // A held client may have gone away meanwhile; its QPointer is then null and the entry is
        // skipped.
        for (const QPointer<QTcpSocket> &socket : qAsConst(m_Held)) {
            if (socket)
                answer(socket);
        }
        m_Held.clear();
    }

private:
    void accept()
    {
        // One newConnection signal can stand for several waiting connections, so the loop takes
        // them until none is left.
        while (QTcpSocket *socket = m_Server.nextPendingConnection()) {
            // With the socket as context the connection ends together with it. The direct read()
            // that follows picks up bytes that arrived before the connection was made, for which
            // no further signal need come.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
            read(socket);
        }
    }

    void read(QTcpSocket *socket)
    {
        // A request head can arrive in pieces, so each socket collects its bytes until the empty
        // line. With "GET /a HTTP/1.1\r\n" alone, `end` is -1 and the function waits for the next
        // readyRead.
        QByteArray &buffer = m_Buffers[socket];
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // Drops the head together with its four-byte end mark: found at 50, it makes 54 bytes go.
        // The scripts are fetched without a request body, so nothing else has to be skipped.
        buffer.remove(0, end + 4);
        ++m_Requests;
        if (m_Released)
            answer(socket);
        else
            m_Held.append(socket);
    }

    void answer(QTcpSocket *socket)
    {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: "
            + QByteArray::number(m_Script.size()) + "\r\nConnection: close\r\n\r\n" + m_Script);
        // Closes the connection after the bytes still waiting have been written, so the reply is
        // not cut off, and keeps the promise of "Connection: close".
        socket->disconnectFromHost();
    }

    QTcpServer m_Server;
    const QByteArray m_Script;
    QHash<QTcpSocket *, QByteArray> m_Buffers;
    QList<QPointer<QTcpSocket>> m_Held;
    int m_Requests = 0;
    bool m_Released = false;
};

// How a proxy test run through the network settings ended; status -1
// until then.
struct NetworksettingsTestOutcome
{
    // The waits test for >= 0, so 0 already counts as an outcome and just a negative value means
    // that nothing has come.
    int status = -1;
    QString message;
};

// Runs the test without waiting and collects its outcome into `outcome`.
void networksettingsStartTest(
    const CIniFileSettings::proxyConfig &config, QObject *context, NetworksettingsTestOutcome *outcome)
{
    // The callback writes through the raw pointer after this function has returned, so the caller
    // must keep `outcome` alive until the result is in.
    CNetworkSettings::instance()->runTest(config, context, [outcome](int status, QString message) {
        outcome->status = status;
        outcome->message = message;
    });
}

// The same, waited for in the test's own loop.
NetworksettingsTestOutcome networksettingsRunTest(const CIniFileSettings::proxyConfig &config)
{
    QObject context;
    NetworksettingsTestOutcome outcome;
    // The wait below runs the event loop, which the test needs to make progress on this thread; it
    // ends with the outcome or after two minutes.
    networksettingsStartTest(config, &context, &outcome);
    // Unset (status -1) when nothing came: the caller's comparison fails.
    static_cast<void>(QTest::qWaitFor([&outcome] { return outcome.status >= 0; }, 120000));
    return outcome;
}

// With no proxy pending, this comes back as CompletedOK without a request having been sent, so the
// status alone does not prove that a test ran. Callers that need the proof also count the requests
// at the server.
NetworksettingsTestOutcome networksettingsAuthenticate(const QString &user, const QString &password)
{
    QObject context;
    NetworksettingsTestOutcome outcome;
    CNetworkSettings::instance()->authenticate(user, password, &context, [&outcome](int status, QString message) {
        outcome.status = status;
        outcome.message = message;
    });
    // Unset (status -1) when nothing came: the caller's comparison fails.
    static_cast<void>(QTest::qWaitFor([&outcome] { return outcome.status >= 0; }, 120000));
    return outcome;
}

// Writes the stored configuration; a test that wants it applied calls reinit() afterwards. The
// configuration is built anew, so a proxy or script location left out is handed over empty rather
// than carried over from an earlier call.
void networksettingsStore(CIniFileSettings::TProxySettings kind, const QNetworkProxy &proxy = QNetworkProxy(),
    const QString &pacFile = QString())
{
    CIniFileSettings::proxyConfig config;
    config.proxyType = kind;
    config.proxy = proxy;
    config.pacFile = pacFile;
    CKernel::sSettings()->saved()->writeProxySettings(config, false);
}

} // namespace

class TestNetworkSettings : public QObject
{
    Q_OBJECT

private:
    // Holds the settings file and the local scripts of the tests, and is removed with the test
    // object.
    QTemporaryDir m_Home;

    CNetworkSettings *net() { return CNetworkSettings::instance(); }

    // Stores no proxy and applies it: the reload of the script applied
    // before is called off, and a fetch still under way applies nothing
    // when it ends (a later reinit ran). That fetch still stores its script
    // when it ends: it is let end (its server is still there) and the cache
    // emptied, so nothing of this test's chain reaches the next one.
    void endReloadChain()
    {
        networksettingsStore(CIniFileSettings::ENoProxy);
        // Set up after the store, so the count covers the reinit() and what follows it. A failing
        // check in this helper returns from the helper alone; the calling test goes on, though it
        // is marked as failed.
        QSignalSpy changed(net(), &CNetworkSettings::networkSettingsChanged);
        net()->reinit();
        // Applying "no proxy" needs no fetch, so the signal has come by the time reinit() returns
        // and no wait is needed.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
        QVERIFY(!net()->isPacReloadScheduledForTesting());
        QTRY_COMPARE_WITH_TIMEOUT(net()->pacFetchesUnderWayForTesting(), 0, 60000);
        net()->clearPacCache();
        // Still one: a fetch that ended during the wait stored its script but did not apply it.
        QCOMPARE(changed.count(), 1);
        QVERIFY(!net()->isPacReloadScheduledForTesting());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        CSwitchBoard::instance();
        CSAES::aes_sead_openssl(0);
        CNetworkState::setRegistrationBootedForTesting(0);
        // Points the settings at a file in the temporary directory.
        // changedSystemProxyWrittenBackOnce() opens the same name to look at the raw bytes, so the
        // two must agree.
        CKernel::sSettings()->saved()->setFile(CPath(m_Home.filePath(QStringLiteral("kavrimond.settings"))));
        // Several tests look for texts in the log; this level keeps messages down to debug from
        // being filtered out.
        CKernel::sLogger()->setLogLevel(CLog::LogLevelDebug);
        CNetworkSettings::setSystemProxyQueryForTesting(&networksettingsSystemProxies);
        // Short enough for a reload or retry to happen within the waits below. Tests that must not
        // see a reload raise the value to 60 * 60 * 1000, which is one hour in milliseconds, and
        // set it back to 200.
        CNetworkSettings::setPacReloadIntervalForTesting(200);
        CNetworkSettings::setPacRetryIntervalForTesting(200);
    }

    void init()
    {
        // QtTest calls init() before each test function and again before each data row, so rows do
        // not see one another's proxies, scripts or credentials either.
        g_NetworkSettingsTestSystemProxies.clear();
        net()->clearPacCache();
        // Two separate memories: the request now pending, and the proxies for which the user
        // cancelled. Were the second kept, a proxy cancelled in one test would stay silent in
        // another.
        net()->resetAuthentication();
        net()->askAgainForMissingCredentials();
    }

    void cleanupTestCase()
    {
        networksettingsStore(CIniFileSettings::ENoProxy);
        net()->reinit();
        // Taken away after the last reinit(), so that the final change of configuration still runs
        // against the list of the tests and not the proxies of the machine.
        CNetworkSettings::setSystemProxyQueryForTesting(nullptr);
    }

    void proxyTypeNames()
    {
        // The position in the list is the number passed in. 0 to 5 follow QNetworkProxy's own
        // types, 6 is an addition for scripts, and 7 and -1 lie outside the range on either side.
        const QStringList names = {"DefaultProxy", "Socks5Proxy", "NoProxy", "HttpProxy", "HttpCachingProxy",
            "FtpCachingProxy", "PacProxy", "Unknown"};
        for (int type = 0; type < names.size(); ++type)
            QCOMPARE(CNetworkSettings::proxyTypeToString(type), names.at(type));
        QCOMPARE(CNetworkSettings::proxyTypeToString(-1), QStringLiteral("Unknown"));
    }

    void pacFileInstalledAndReloaded()
    {
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply(200, networksettingsScript("192.0.2.7:8080")));
        networksettingsStore(CIniFileSettings::EPacFile, QNetworkProxy(), server.url(QStringLiteral("/proxy.pac")));
        QSignalSpy changed(net(), &CNetworkSettings::networkSettingsChanged);
        net()->reinit();
        // Applied when the script has come.
        QVERIFY(changed.count() == 1 || changed.wait(60000));
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(networksettingsAppAnswer(), QStringLiteral("192.0.2.7:8080"));
        // Loopback destinations never go through the application-wide lookup.
        const QList<QNetworkProxy> loopback =
            QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(server.url(QStringLiteral("/x")))));
        // An empty list and a NoProxy entry both mean a direct connection, so either is accepted.
        QVERIFY(loopback.isEmpty() || loopback.first().type() == QNetworkProxy::NoProxy);
        // The reload fetches the script afresh.
        QTRY_VERIFY_WITH_TIMEOUT(server.requestCount() >= 2, 60000);
        // The script applied keeps a reload going. Without this call it would run on into the next
        // test, after the server here is gone.
        endReloadChain();
    }

    void unreachablePacFallsBackAndRetries()
    {
        CHttpTestServer server;
        // The queued reply is used up by the first request and the default reply serves the later
        // ones: the first fetch gets the 404, the retry gets the script.
        server.enqueue(CHttpTestServer::Reply(404, "gone"));
        server.setDefaultReply(CHttpTestServer::Reply(200, networksettingsScript("192.0.2.8:3128")));
        networksettingsStore(CIniFileSettings::EPacFile, QNetworkProxy(), server.url(QStringLiteral("/proxy.pac")));
        CLogCapture log;
        QSignalSpy changed(net(), &CNetworkSettings::networkSettingsChanged);
        net()->reinit();
        QVERIFY(changed.count() == 1 || changed.wait(60000));
        // Until a retry succeeds, the application uses the system configuration instead of being
        // left without any setting.
        QVERIFY(QNetworkProxyFactory::usesSystemConfiguration());
        // A failed fetch leaves nothing in the cache; a stored failure would be handed to the
        // retry in place of a new request.
        QCOMPARE(net()->pacCacheSizeForTesting(), 0);
        QVERIFY(log.contains(QStringLiteral("Failed to download the proxy auto-config file.")));
        // The retry finds the script.
        QTRY_COMPARE_WITH_TIMEOUT(networksettingsAppAnswer(), QStringLiteral("192.0.2.8:3128"), 60000);
        endReloadChain();
    }

    void localLocations_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("found");
        QTest::newRow("file URL in capitals") << "FILE://" << true;
        QTest::newRow("plain path") << "" << true;
        // The whole text, scheme included, is taken as a file name. No such file exists, so the
        // call gives null and logs the location as it was passed.
        QTest::newRow("ftp taken as a path") << "ftp://" << false;
    }

    void localLocations()
    {
        QFETCH(QString, prefix);
        QFETCH(bool, found);
        const QString path = m_Home.filePath(QStringLiteral("proxy.pac"));
        QFile file(path);
        // Truncate replaces what the row before has written under the same name.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(networksettingsScript("192.0.2.9:81"));
        file.close();
        CLogCapture log;
        // The caller owns the factory it gets, hence the scoped pointer here and in the tests
        // below.
        QScopedPointer<CAutoConfigProxyFactory> factory(net()->getProxyFactoryForPacfile(prefix + path));
        QCOMPARE(!factory.isNull(), found);
        if (found) {
            QCOMPARE(networksettingsAnswer(factory.data()), QStringLiteral("192.0.2.9:81"));
        } else {
            QVERIFY(log.contains(QStringLiteral("failed to read local pac file \"%1\"").arg(prefix + path)));
            QCOMPARE(net()->pacCacheSizeForTesting(), 0);
        }
    }

    void fetchedOnceUntilCleared()
    {
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply(200, networksettingsScript("192.0.2.10:8080")));
        const QString location = server.url(QStringLiteral("/once.pac"));
        QScopedPointer<CAutoConfigProxyFactory> first(net()->getProxyFactoryForPacfile(location));
        QScopedPointer<CAutoConfigProxyFactory> second(net()->getProxyFactoryForPacfile(location));
        QVERIFY(first && second);
        // The script is shared through the cache but the factories are not: each caller may delete
        // its own without touching the other's.
        QVERIFY(first.data() != second.data());
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(networksettingsAnswer(second.data()), QStringLiteral("192.0.2.10:8080"));
        net()->clearPacCache();
        QScopedPointer<CAutoConfigProxyFactory> third(net()->getProxyFactoryForPacfile(location));
        QVERIFY(third);
        // One request for the first two calls and one after the cache was emptied.
        QCOMPARE(server.requestCount(), 2);
    }

    void zeroByteCutsScript()
    {
        CHttpTestServer server;
        // The text after the zero byte would be a syntax error if it were parsed, so the missing
        // script error proves that the script ends at the zero byte. QByteArray(1, '\0') is needed
        // because a "\0" literal would add nothing.
        server.setDefaultReply(
            CHttpTestServer::Reply(200, networksettingsScript("192.0.2.11:8080") + QByteArray(1, '\0') + "((("));
        QScopedPointer<CAutoConfigProxyFactory> factory(
            net()->getProxyFactoryForPacfile(server.url(QStringLiteral("/zero.pac"))));
        QVERIFY(factory);
        QCOMPARE(networksettingsAnswer(factory.data()), QStringLiteral("192.0.2.11:8080"));
        QVERIFY(!factory->hasScriptError());
    }

    void findSystemProxy_data()
    {
        QTest::addColumn<QList<QNetworkProxy>>("system");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        const QNetworkProxy socks(QNetworkProxy::Socks5Proxy, QStringLiteral("socks.example"), 1080);
        // Port 1 makes an HTTP proxy unusable here even though it has a host name.
        const QNetworkProxy portOne(QNetworkProxy::HttpProxy, QStringLiteral("one.example"), 1);
        const QNetworkProxy noHost(QNetworkProxy::HttpProxy, QString(), 3128);
        const QNetworkProxy good(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 3128);
        const QNetworkProxy later(QNetworkProxy::HttpProxy, QStringLiteral("later.example"), 8080);
        QTest::newRow("none") << QList<QNetworkProxy>() << QString() << 0;
        QTest::newRow("only SOCKS") << QList<QNetworkProxy>{socks} << QString() << 0;
        QTest::newRow("HTTP on port 1") << QList<QNetworkProxy>{portOne} << QString() << 0;
        QTest::newRow("HTTP without host") << QList<QNetworkProxy>{noHost} << QString() << 0;
        // Takes the skipping and the order together: the SOCKS proxy and the one on port 1 are
        // passed over, proxy.example:3128 is taken, and later.example is not reached.
        QTest::newRow("first usable HTTP") << QList<QNetworkProxy>{socks, portOne, good, later} << "proxy.example"
                                           << 3128;
    }

    void findSystemProxy()
    {
        QFETCH(QList<QNetworkProxy>, system);
        QFETCH(QString, host);
        QFETCH(int, port);
        g_NetworkSettingsTestSystemProxies = system;
        const QNetworkProxy found = CNetworkSettings::findSystemProxy();
        // An empty host column stands for "nothing usable found", which the function reports as
        // NoProxy with an empty host and port 0, not as a default-constructed proxy.
        QCOMPARE(found.type(), host.isEmpty() ? QNetworkProxy::NoProxy : QNetworkProxy::HttpProxy);
        QCOMPARE(found.hostName(), host);
        QCOMPARE(int(found.port()), port);
    }

    // The write-back goes through the settings file's writer: no signal, and
    // the password encrypted.
    void changedSystemProxyWrittenBackOnce()
    {
        // The stored proxy differs from what the system will report in host, port and credentials,
        // so reinit() has a change to write back.
        networksettingsStore(
            CIniFileSettings::EFindProxy, QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("old.example"), 80));
        QNetworkProxy found(QNetworkProxy::HttpProxy, QStringLiteral("new.example"), 3128);
        found.setUser(QStringLiteral("nsuser"));
        found.setPassword(QStringLiteral("ns-Secr3t"));
        g_NetworkSettingsTestSystemProxies = {found};
        QSignalSpy changed(net(), &CNetworkSettings::networkSettingsChanged);
        // Watches the settings' own change signal. It must stay silent although the file is
        // written, whereas networkSettingsChanged comes once.
        QSignalSpy stored(CKernel::sSettings()->saved(), &CIniFileSettings::proxySettingsChanged);
        CLogCapture log;
        net()->reinit();
        QCOMPARE(changed.count(), 1);
        const CIniFileSettings::proxyConfig config = CKernel::sSettings()->saved()->readIncompleteProxySettings();
        QCOMPARE(config.proxyType, CIniFileSettings::EFindProxy);
        // Read back through the settings, the proxy equals the one found, while the file itself is
        // checked further down for the bare password.
        QVERIFY(CNetworkSettings::isEqualNetworkProxy(config.proxy, found));
        QVERIFY(log.contains(QStringLiteral("automatic updating Proxy")));
        QVERIFY(!log.contains(QStringLiteral("ns-Secr3t")));
        QVERIFY(QNetworkProxyFactory::usesSystemConfiguration());
        // Two passes, because events handled in the first may post others that are delivered in
        // the second; a late signal would then show in the counts below.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(stored.count(), 0);
        QCOMPARE(changed.count(), 1);
        QFile file(m_Home.filePath(QStringLiteral("kavrimond.settings")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("ns-Secr3t"));
        // The same system proxy again writes nothing.
        net()->reinit();
        // The capture has been running since before the first reinit(), so a second write-back
        // would raise the number of matching texts to 2.
        QCOMPARE(log.texts().filter(QStringLiteral("automatic updating Proxy")).size(), 1);
    }

    void reinitWhileStoppingDoesNothing()
    {
        networksettingsStore(CIniFileSettings::ENoProxy);
        // Leaves a request for credentials pending. A reinit() that did its work would clear it,
        // so finding it again at the end shows that nothing was touched.
        net()->onProxyAuthenticationRequired(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("p.example"), 3128), QStringLiteral("r"));
        QSignalSpy changed(net(), &CNetworkSettings::networkSettingsChanged);
        CTask::setApplicationState(CTask::AppStateStopping);
        net()->reinit();
        // Back to running before the checks, because a failing check returns at once and would
        // leave the later tests in the stopping state.
        CTask::setApplicationState(CTask::AppStateRunning);
        QCOMPARE(changed.count(), 0);
        QVERIFY(net()->isAuthRequired());
    }

    void reinitClearsPendingAndSignals_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("find") << int(CIniFileSettings::EFindProxy);
        QTest::newRow("none") << int(CIniFileSettings::ENoProxy);
        QTest::newRow("manual") << int(CIniFileSettings::EManualProxy);
        QTest::newRow("pac") << int(CIniFileSettings::EPacFile);
        // A number that none of the named cases below matches: it has no proxy to check, but it
        // must still clear the pending request and signal once.
        QTest::newRow("other kind") << 7;
    }

    void reinitClearsPendingAndSignals()
    {
        QFETCH(int, kind);
        const QString pac = m_Home.filePath(QStringLiteral("all.pac"));
        QFile file(pac);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(networksettingsScript("192.0.2.12:8080"));
        file.close();
        // Each row stores the same proxy and the same script location, so the kind alone decides
        // which of them takes effect.
        networksettingsStore(CIniFileSettings::TProxySettings(kind),
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("manual.example"), 8081), pac);
        net()->onProxyAuthenticationRequired(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("p.example"), 3128), QStringLiteral("r"));
        QVERIFY(net()->isAuthRequired());
        QSignalSpy changed(net(), &CNetworkSettings::networkSettingsChanged);
        QSignalSpy hub(CSwitchBoard::instance(), &CSwitchBoard::networkSettingsChanged);
        net()->reinit();
        // The script is a local file, read without waiting, so even the script row has signalled
        // when reinit() returns. A remote script would signal later.
        QCOMPARE(changed.count(), 1);
        QVERIFY(!net()->isAuthRequired());
        // The hub passes the signal on and may do so after reinit() has returned, hence the wait
        // if it has not come yet.
        QVERIFY(hub.count() == 1 || hub.wait(60000));
        switch (kind) {
        case CIniFileSettings::ENoProxy:
            QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
            break;
        case CIniFileSettings::EManualProxy:
            QCOMPARE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("manual.example"));
            QCOMPARE(int(QNetworkProxy::applicationProxy().port()), 8081);
            QCOMPARE(networksettingsAppAnswer(), QStringLiteral("manual.example:8081"));
            break;
        case CIniFileSettings::EPacFile:
            QCOMPARE(networksettingsAppAnswer(), QStringLiteral("192.0.2.12:8080"));
            // This row alone applies a script and so leaves a reload behind.
            endReloadChain();
            break;
        default:
            break;
        }
    }

    // The reload belongs to the script applied: a configuration that
    // replaces it calls the reload off (else it would run reinit again
    // later, and repeated reinits would keep reload chains side by side);
    // another script schedules its own.
    void replacedScriptLeavesNoReload_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("scheduled");
        QTest::newRow("find") << int(CIniFileSettings::EFindProxy) << false;
        QTest::newRow("none") << int(CIniFileSettings::ENoProxy) << false;
        QTest::newRow("manual") << int(CIniFileSettings::EManualProxy) << false;
        QTest::newRow("pac again") << int(CIniFileSettings::EPacFile) << true;
    }

    void replacedScriptLeavesNoReload()
    {
        QFETCH(int, kind);
        QFETCH(bool, scheduled);
        const QString pac = m_Home.filePath(QStringLiteral("replaced.pac"));
        QFile file(pac);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(networksettingsScript("192.0.2.16:8080"));
        file.close();
        // No reload fires within the test.
        CNetworkSettings::setPacReloadIntervalForTesting(60 * 60 * 1000);
        // The local path makes reinit() apply the script at once, so its answer and the scheduled
        // reload can be checked without waiting.
        networksettingsStore(CIniFileSettings::EPacFile, QNetworkProxy(), pac);
        net()->reinit();
        QCOMPARE(networksettingsAppAnswer(), QStringLiteral("192.0.2.16:8080"));
        QVERIFY(net()->isPacReloadScheduledForTesting());
        // The proxy and the script path are stored in each row. "pac again" applies the same file
        // a second time and must end with a reload scheduled; the other kinds must end with none.
        networksettingsStore(CIniFileSettings::TProxySettings(kind),
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("manual.example"), 8081), pac);
        net()->reinit();
        QCOMPARE(net()->isPacReloadScheduledForTesting(), scheduled);
        // The interval is shared by the whole program, so it goes back to the short value that the
        // reload tests count on.
        CNetworkSettings::setPacReloadIntervalForTesting(200);
        endReloadChain();
    }

    void getProxySettingsKeepsCredentials_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("type");
        QTest::newRow("manual") << int(CIniFileSettings::EManualProxy) << "proxy.example" << 8080
                                << int(QNetworkProxy::HttpProxy);
        // Without a host the port is dropped too: 8080 is passed in, 0 comes back. The type stays
        // HTTP and the stored credentials are still filled in.
        QTest::newRow("manual without host") << int(CIniFileSettings::EManualProxy) << "" << 0
                                             << int(QNetworkProxy::HttpProxy);
        // The typed host and port are kept, but the type becomes NoProxy, so the configuration
        // describes a direct connection and still remembers what was entered.
        QTest::newRow("none") << int(CIniFileSettings::ENoProxy) << "proxy.example" << 8080
                              << int(QNetworkProxy::NoProxy);
        QTest::newRow("pac") << int(CIniFileSettings::EPacFile) << "" << 0 << int(QNetworkProxy::NoProxy);
    }

    void getProxySettingsKeepsCredentials()
    {
        QFETCH(int, kind);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(int, type);
        // The stored host differs from the typed one, so a mix-up would show: the user and
        // password must come from here, the host and port from the arguments.
        QNetworkProxy stored(QNetworkProxy::HttpProxy, QStringLiteral("stored.example"), 3128);
        stored.setUser(QStringLiteral("user1"));
        stored.setPassword(QStringLiteral("pass1"));
        networksettingsStore(CIniFileSettings::EManualProxy, stored);
        // The port argument is 8080 in each row; the port column holds what is expected back, not
        // what is passed in.
        const CIniFileSettings::proxyConfig config = net()->getProxySettings(
            CIniFileSettings::TProxySettings(kind), host, 8080, QStringLiteral("http://pac.example/p.pac"));
        QCOMPARE(int(config.proxyType), kind);
        QCOMPARE(config.proxy.hostName(), host);
        QCOMPARE(int(config.proxy.port()), port);
        QCOMPARE(int(config.proxy.type()), type);
        QCOMPARE(config.proxy.user(), QStringLiteral("user1"));
        QCOMPARE(config.proxy.password(), QStringLiteral("pass1"));
        QCOMPARE(config.pacFile, QStringLiteral("http://pac.example/p.pac"));
    }

    void getProxySettingsFindsSystemProxy()
    {
        g_NetworkSettingsTestSystemProxies = {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("sys.example"), 3128)};
        // For this kind the typed host and port 1 are ignored and the proxy reported by the system
        // takes their place.
        const CIniFileSettings::proxyConfig config =
            net()->getProxySettings(CIniFileSettings::EFindProxy, QStringLiteral("typed.example"), 1, QString());
        QCOMPARE(config.proxy.hostName(), QStringLiteral("sys.example"));
        QCOMPARE(int(config.proxy.port()), 3128);
    }

    void cancellationRememberedForADay()
    {
        // Made before the first request, so that the cancellation and the later checks are all
        // timed by this clock and no real day has to pass.
        CFakeClock clock;
        const QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("office.example"), 3128);
        // Differs from the other proxy in the port alone, to show that host name and realm are not
        // enough to recognise a cancelled one.
        const QNetworkProxy other(QNetworkProxy::HttpProxy, QStringLiteral("office.example"), 8080);
        net()->onProxyAuthenticationRequired(proxy, QStringLiteral("office"));
        QVERIFY(net()->isAuthRequired());
        QString realm;
        // Returns the pending proxy and fills `realm` through the reference.
        QCOMPARE(net()->getUnauthenticatedProxy(realm).port(), quint16(3128));
        QCOMPARE(realm, QStringLiteral("office"));
        net()->cancelAuthentication();
        QVERIFY(!net()->isAuthRequired());
        // 23 hours after the cancellation the same proxy must still not be asked about.
        clock.advance(23 * 3600 * 1000);
        net()->onProxyAuthenticationRequired(proxy, QStringLiteral("office"));
        QVERIFY(!net()->isAuthRequired());
        // Another port is another proxy.
        net()->onProxyAuthenticationRequired(other, QStringLiteral("office"));
        QVERIFY(net()->isAuthRequired());
        // Drops the request left by the other proxy; otherwise the last check would pass whatever
        // the next call does.
        net()->resetAuthentication();
        // Adds one hour and one second to the 23 hours: 86,401,000 ms in total, just past the
        // 86,400,000 ms of a day, so the cancellation has lapsed.
        clock.advance(3600 * 1000 + 1000);
        net()->onProxyAuthenticationRequired(proxy, QStringLiteral("office"));
        QVERIFY(net()->isAuthRequired());

        // A login asks again at once.
        net()->cancelAuthentication();
        net()->onProxyAuthenticationRequired(proxy, QStringLiteral("office"));
        QVERIFY(!net()->isAuthRequired());
        // Forgets the cancellation without any time passing; the same call just before it was
        // still ignored.
        net()->askAgainForMissingCredentials();
        net()->onProxyAuthenticationRequired(proxy, QStringLiteral("office"));
        QVERIFY(net()->isAuthRequired());
    }

    void authenticateWithoutPendingRunsNoTest()
    {
        CHttpTestServer server;
        CKernel::sRegServer()->setPingUrlForTesting(server.url(QStringLiteral("/ping.xml")));
        // The proxy and the ping address both lead to this server, so a test would be counted
        // whether it went through the proxy or directly.
        networksettingsStore(CIniFileSettings::EManualProxy,
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), server.port()));
        const NetworksettingsTestOutcome outcome = networksettingsAuthenticate(QStringLiteral("u"), QStringLiteral("p"));
        QCOMPARE(outcome.status, int(CProxyTest::CompletedOK));
        QCOMPARE(outcome.message, QString());
        // Lets a request that was merely queued go out before the count is taken.
        QCoreApplication::processEvents();
        QCOMPARE(server.requestCount(), 0);
        CKernel::sRegServer()->setPingUrlForTesting(QString());
    }

    // A proxy that asks for credentials: the test fails with 9 and the hub's
    // request makes it pending; the credentials then pass the test.
    void authenticateThroughProxy()
    {
        // A missing tinyproxy fails the test rather than skipping it, so the gap cannot go
        // unnoticed.
        QVERIFY2(CTinyproxyHarness::isInstalled(), "tinyproxy is installed by scripts/install-deps");
        CTinyproxyHarness proxy(QStringLiteral("kmuser"), QStringLiteral("km-Pa55"));
        QVERIFY2(proxy.start(), qPrintable(proxy.log()));
        CHttpTestServer target;
        target.setDefaultReply(
            CHttpTestServer::Reply(200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tessarovinde></tessarovinde>")
                .header("Content-Type", "text/xml"));
        CKernel::sRegServer()->setPingUrlForTesting(target.url(QStringLiteral("/ping.xml")));
        const CIniFileSettings::proxyConfig config = net()->getProxySettings(
            CIniFileSettings::EManualProxy, QStringLiteral("127.0.0.1"), proxy.port(), QString());
        CKernel::sSettings()->saved()->writeProxySettings(config, false);

        const NetworksettingsTestOutcome refused = networksettingsRunTest(config);
        QCOMPARE(refused.status, int(CProxyTest::ProxyAuthenticationRequiredError));
        QVERIFY(!refused.message.isEmpty());
        // The request for credentials reaches the network settings by way of the hub and may come
        // later than the outcome of the test, so it is polled for.
        QTRY_VERIFY_WITH_TIMEOUT(net()->isAuthRequired(), 60000);
        QString realm;
        QCOMPARE(net()->getUnauthenticatedProxy(realm).port(), proxy.port());
        const NetworksettingsTestOutcome passed
            = networksettingsAuthenticate(QStringLiteral("kmuser"), QStringLiteral("km-Pa55"));
        QCOMPARE(passed.status, int(CProxyTest::CompletedOK));
        QVERIFY(passed.message.isEmpty());
        // The refused attempt ended at the proxy, so the run with credentials is the only one that
        // reached the target.
        QCOMPARE(target.requestCount(), 1);
        QVERIFY(target.requests().first().hasQueryItem(QStringLiteral("hv-id")));
        CKernel::sRegServer()->setPingUrlForTesting(QString());
        networksettingsStore(CIniFileSettings::ENoProxy);
    }

    // A timer that fires inside the wait of a fetch on the same thread (a
    // second proxy test, the reload) empties the cache and asks for the same
    // script: it joins the fetch under way and gets the script; the fetch is
    // neither sent again nor lost.
    void nestedRequestJoinsFetch()
    {
        // The nesting is the point here: this call shape remains only for a
        // connection made while a script is still on its way (task threads
        // in the agent), so the main-thread loop report stays off meanwhile.
        const bool watching = CLockWatch::isWatchingMainThreadLoops();
        CLockWatch::setWatchingMainThreadLoops(false);
        // Puts back the value found at the start, not simply true, and does so as well when a
        // check fails and returns early.
        const auto restoreWatch = qScopeGuard([watching] { CLockWatch::setWatchingMainThreadLoops(watching); });
        CNetworkSettingsHeldServer server(networksettingsScript("192.0.2.13:8080"));
        QVERIFY(server.isListening());
        const QString location = server.url(QStringLiteral("/held.pac"));
        // Differs from "none", which means asked but given no factory, so a failure tells whether
        // the inner call ran at all.
        QString innerAnswer = QStringLiteral("not asked");
        QTimer releaser;
        // Polls until the server holds the request and then releases it once; stopping the timer
        // first keeps the answer from being given twice.
        connect(&releaser, &QTimer::timeout, this, [&] {
            if (server.heldCount() == 1) {
                releaser.stop();
                server.release();
            }
        });
        // Fires as soon as an event loop runs, and the first to run is the one inside the outer
        // call, so the inner call starts while the outer one is waiting.
        QTimer::singleShot(0, this, [&] {
            // Runs inside the inner wait, so both wait when the reply comes.
            releaser.start(10);
            // Emptying the cache must not drop the fetch under way. If it did, the inner call
            // would send a second request and the count below would be 2.
            net()->clearPacCache();
            QScopedPointer<CAutoConfigProxyFactory> inner(net()->getProxyFactoryForPacfile(location));
            innerAnswer = inner ? networksettingsAnswer(inner.data()) : QStringLiteral("none");
        });
        CLogCapture log;
        QScopedPointer<CAutoConfigProxyFactory> outer(net()->getProxyFactoryForPacfile(location));
        QVERIFY(outer);
        QCOMPARE(networksettingsAnswer(outer.data()), QStringLiteral("192.0.2.13:8080"));
        QCOMPARE(innerAnswer, QStringLiteral("192.0.2.13:8080"));
        QCOMPARE(server.requestCount(), 1);
        // The cache was emptied during the fetch, yet the script is stored when the fetch ends,
        // and once for both callers.
        QCOMPARE(net()->pacCacheSizeForTesting(), 1);
        QCOMPARE(log.withTag(QStringLiteral("[Critical]")).size(), 0);
    }

    // While the server holds the first proxy test's script, the reload runs
    // and a second proxy test starts, each emptying the cache: all three get
    // the one script the held server sends, and neither test answers "Could
    // not read Pac File".
    void secondTestAndReloadJoinHeldFetch()
    {
        // The script answers "DIRECT", so both proxy tests go straight to the ping server and can
        // succeed without a real proxy.
        CNetworkSettingsHeldServer pac("function FindProxyForURL(url, host) { return \"DIRECT\"; }");
        QVERIFY(pac.isListening());
        CHttpTestServer ping;
        ping.setDefaultReply(
            CHttpTestServer::Reply(200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tessarovinde></tessarovinde>")
                .header("Content-Type", "text/xml"));
        CKernel::sRegServer()->setPingUrlForTesting(ping.url(QStringLiteral("/ping.xml")));
        const QString location = pac.url(QStringLiteral("/auto.pac"));
        networksettingsStore(CIniFileSettings::EPacFile, QNetworkProxy(), location);
        // No reload within the test: every request the server sees is one
        // of the run above.
        CNetworkSettings::setPacReloadIntervalForTesting(60 * 60 * 1000);
        const CIniFileSettings::proxyConfig config
            = net()->getProxySettings(CIniFileSettings::EPacFile, QString(), 0, location);

        QSignalSpy changed(net(), &CNetworkSettings::networkSettingsChanged);
        QObject context;
        NetworksettingsTestOutcome first;
        // Started without waiting: the script is held back until release(), so a waiting call
        // would sit here until it timed out.
        networksettingsStartTest(config, &context, &first);
        // The next two steps must meet a fetch already under way, so the test goes on only when
        // the server holds its request.
        QTRY_COMPARE_WITH_TIMEOUT(pac.heldCount(), 1, 60000);
        net()->onReinitPac();
        NetworksettingsTestOutcome second;
        networksettingsStartTest(config, &context, &second);
        // The reload has been asked for but has no script yet, so nothing may be applied or
        // signalled.
        QCOMPARE(changed.count(), 0);
        pac.release();
        // Waits for the three parties together, since the order in which they finish does not
        // matter.
        QTRY_VERIFY_WITH_TIMEOUT(first.status >= 0 && second.status >= 0 && changed.count() == 1, 120000);

        QCOMPARE(first.status, int(CProxyTest::CompletedOK));
        QCOMPARE(first.message, QString());
        QCOMPARE(second.status, int(CProxyTest::CompletedOK));
        QCOMPARE(second.message, QString());
        QCOMPARE(pac.requestCount(), 1);
        // Tells the script's "DIRECT" from the fallback after a failed fetch, which would switch
        // to the system configuration.
        QVERIFY(!QNetworkProxyFactory::usesSystemConfiguration());
        QCOMPARE(networksettingsAppAnswer(), QStringLiteral("DIRECT"));
        // One ping for each proxy test; the reload sends none.
        QCOMPARE(ping.requestCount(), 2);
        CKernel::sRegServer()->setPingUrlForTesting(QString());
        CNetworkSettings::setPacReloadIntervalForTesting(200);
        networksettingsStore(CIniFileSettings::ENoProxy);
        // Applying "no proxy" also calls off the reload that the script scheduled with the long
        // interval.
        net()->reinit();
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    }

    void remoteScriptAppliedWhenItComes_data()
    {
        QTest::addColumn<bool>("changedMeanwhile");
        QTest::newRow("applied when it comes") << false;
        QTest::newRow("a later configuration wins") << true;
    }

    // Applying a remote script that is not cached leaves the thread free:
    // reinit returns without a nested loop, the configuration applied
    // before stays while the server holds the script, and the script's
    // proxy is applied, with the change signal, when it comes; unless a
    // later reinit applied another configuration meanwhile.
    void remoteScriptAppliedWhenItComes()
    {
        QFETCH(bool, changedMeanwhile);
        const QNetworkProxy manual(QNetworkProxy::HttpProxy, QStringLiteral("manual.example"), 8081);
        // A proxy with a recognisable name goes in first, so the lookup can tell "still the old
        // one" from "the script's" at any point.
        networksettingsStore(CIniFileSettings::EManualProxy, manual);
        net()->reinit();
        QCOMPARE(networksettingsAppAnswer(), QStringLiteral("manual.example:8081"));
        CNetworkSettingsHeldServer server(networksettingsScript("192.0.2.15:8080"));
        QVERIFY(server.isListening());
        networksettingsStore(CIniFileSettings::EPacFile, QNetworkProxy(), server.url(QStringLiteral("/slow.pac")));
        CNetworkSettings::setPacReloadIntervalForTesting(60 * 60 * 1000);
        QSignalSpy changed(net(), &CNetworkSettings::networkSettingsChanged);
        const bool watching = CLockWatch::isWatchingMainThreadLoops();
        // The watch is on for this one call, to have a nested event loop inside reinit() reported.
        // The waits below run loops on purpose, so the former value is put back first.
        CLockWatch::setWatchingMainThreadLoops(true);
        net()->reinit();
        CLockWatch::setWatchingMainThreadLoops(watching);
        // reinit() has returned and nothing is applied yet; the request itself goes out when the
        // loop runs in the next wait.
        QCOMPARE(changed.count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(server.heldCount(), 1, 60000);
        QCOMPARE(networksettingsAppAnswer(), QStringLiteral("manual.example:8081"));
        if (changedMeanwhile) {
            // The configuration equals the one in force, yet applying it again is enough to
            // outdate the fetch: what counts is that a later reinit() ran.
            networksettingsStore(CIniFileSettings::EManualProxy, manual);
            net()->reinit();
            QCOMPARE(changed.count(), 1);
        }
        QCOMPARE(changed.count(), changedMeanwhile ? 1 : 0);

        server.release();
        if (changedMeanwhile) {
            // The fetch ends (and fills the cache) without applying anything.
            QTRY_COMPARE_WITH_TIMEOUT(net()->pacCacheSizeForTesting(), 1, 60000);
            // Gives an application of the script that is still queued the chance to show before
            // the count is checked again.
            QCoreApplication::processEvents();
            QCOMPARE(changed.count(), 1);
            QCOMPARE(networksettingsAppAnswer(), QStringLiteral("manual.example:8081"));
        } else {
            // No signal can slip by before this wait: release() just writes to the sockets, and
            // the reply is read once the loop runs.
            QVERIFY(changed.wait(60000));
            QCOMPARE(networksettingsAppAnswer(), QStringLiteral("192.0.2.15:8080"));
        }
        QCOMPARE(server.requestCount(), 1);
        CNetworkSettings::setPacReloadIntervalForTesting(200);
        networksettingsStore(CIniFileSettings::ENoProxy);
        net()->reinit();
        QCOMPARE(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
    }

    void taskThreadFetchWhileMainWaits()
    {
        CHttpTestServer server;
        // Sends the first 20 bytes and the rest after a pause, so the fetch is still running when
        // the main thread asks for the same script.
        server.setDefaultReply(CHttpTestServer::Reply(200).inPieces(
            {networksettingsScript("192.0.2.14:8080").left(20), networksettingsScript("192.0.2.14:8080").mid(20)},
            300));
        const QString location = server.url(QStringLiteral("/thread.pac"));
        QString threadAnswer;
        // The lambda writes to locals by reference, so the thread has to be joined before they go
        // out of scope or are read.
        QScopedPointer<QThread> thread(QThread::create([&] {
            QScopedPointer<CAutoConfigProxyFactory> factory(net()->getProxyFactoryForPacfile(location));
            threadAnswer = factory ? networksettingsAnswer(factory.data()) : QStringLiteral("none");
            // Gives up this thread's manager, made for the fetch, while the thread is still
            // running.
            CHTTPImpl::releaseThreadNAM();
        }));
        thread->start();
        // Waits for the thread's request to reach the server. Without this the main thread could
        // ask first, and the test would no longer show it joining another thread's fetch.
        QVERIFY(server.waitForRequests(1));
        // Joins the task thread's fetch: waits in an event loop, no lock held.
        QScopedPointer<CAutoConfigProxyFactory> mainFactory(net()->getProxyFactoryForPacfile(location));
        // Blocks without an event loop, which is possible because the main thread's own wait for
        // the script is over. Once joined, threadAnswer can be read without a lock.
        QVERIFY(thread->wait(120000));
        QVERIFY(mainFactory);
        QCOMPARE(networksettingsAnswer(mainFactory.data()), QStringLiteral("192.0.2.14:8080"));
        QCOMPARE(threadAnswer, QStringLiteral("192.0.2.14:8080"));
        QCOMPARE(server.requestCount(), 1);
    }
};

KM_TEST_MAIN(TestNetworkSettings)
#include "tst_networksettings.moc"
