#include <memory>

#include <QDir>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/IniFileSettings.h"
#include "RegServerCom/RegServer.h"
#include "api/JsonApi.h"
#include "core/Server.h"
#include "core/SpaceManager.h"
#include "cryptography/SAES.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/ApacheDavHarness.h"
#include "support/ApiTestClient.h"
#include "support/HostServerDouble.h"
#include "support/HttpTestServer.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"
#include "support/TinyproxyHarness.h"
#include "transfer/NetworkSettings.h"
#include "db/TransferUrl.h"

namespace {

const QString kServersScenarioDavUser = QStringLiteral("alice");
const QString kServersScenarioDavPassword = QStringLiteral("Dav-Secret-62f0");
const QString kServersScenarioKmpsPassword = QStringLiteral("Kmps-Ping-Pw-18d4");
const QString kServersScenarioProxyUser = QStringLiteral("kmuser");
const QString kServersScenarioProxyPassword = QStringLiteral("Proxy-Pa55-a7c3");

QString serversScenarioErrorOf(const CApiTestReply &reply)
{
    return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
}

} // namespace

// The server and proxy functions end to end against real servers that the
// test starts: Apache with mod_dav for a WebDAV server (its compatibility
// test runs in full), the Host Server double for a KMPS ping, and
// tinyproxy with Basic authentication for a proxy. The agent's API is
// reached over loopback with a real "api" session.
class TestApiServersScenario : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CApiTestClient> m_Client;

    CSpaceManager *manager() const { return m_Fixture->manager(); }

    CTransferUrl storedUrl(quint32 id) const
    {
        const CServerUnlockingPointer server = KM_GET_SERVER(manager(), id);
        if (!server)
            return CTransferUrl();
        return server->getServerURL();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        CSAES::aes_sead_openssl(0);
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanup()
    {
        m_Client.reset();
        m_Fixture.reset();
    }

    void webDavServerAdded()
    {
        QVERIFY2(CApacheDavHarness::isInstalled(), "apache2 is installed by scripts/install-deps");
        CApacheDavHarness dav(kServersScenarioDavUser, kServersScenarioDavPassword);
        QVERIFY2(dav.start(), qPrintable(dav.log()));
        const QString spaces = QDir(dav.root()).filePath(QStringLiteral("Spaces"));
        QVERIFY(QDir().mkpath(spaces));
        dav.handOver(spaces);

        const CApiTestReply reply = m_Client->postJson(QStringLiteral("addServer"),
            QVariantMap {{"type", "WebDAV"}, {"name", "dav"},
                {"url", QStringLiteral("dav://127.0.0.1:%1/").arg(dav.port())}, {"path", "Spaces"},
                {"username", kServersScenarioDavUser}, {"password", kServersScenarioDavPassword}});
        QVERIFY2(serversScenarioErrorOf(reply).isEmpty(), qPrintable(serversScenarioErrorOf(reply) + dav.log()));
        QCOMPARE(reply.map().value("result"), QVariant(true));
        const quint32 id = reply.map().value("id").toUInt();
        QVERIFY(id != 0);
        // The compatibility test worked in the folder named.
        bool inSpaces = false;
        for (const QString &line : dav.requests())
            inSpaces = inSpaces || line.contains(QLatin1String(" /Spaces/"));
        QVERIFY2(inSpaces, qPrintable(dav.requests().join('\n')));

        const CApiTestReply shown = m_Client->get(QStringLiteral("getServer"), "id=" + QByteArray::number(id));
        QCOMPARE(shown.status, 200);
        QCOMPARE(shown.map().value("url").toString(), QStringLiteral("http://127.0.0.1:%1/Spaces/").arg(dav.port()));
        QCOMPARE(shown.map().value("username").toString(), kServersScenarioDavUser);
        QVERIFY(!shown.body.contains(kServersScenarioDavPassword.toUtf8()));
        QCOMPARE(storedUrl(id).getPassword(), kServersScenarioDavPassword);
    }

    void closedPortAddsNothing()
    {
        quint16 closedPort = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            closedPort = probe.serverPort();
        }
        const QList<quint32> before = manager()->getServerIds(false);
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("addServer"),
            QVariantMap {{"type", "WebDAV"}, {"name", "dav"},
                {"url", QStringLiteral("dav://127.0.0.1:%1/").arg(closedPort)}, {"path", "Spaces"},
                {"username", kServersScenarioDavUser}, {"password", kServersScenarioDavPassword}});
        QCOMPARE(reply.error(), 3);
        QVERIFY(!reply.errorMessage().isEmpty());
        QCOMPARE(manager()->getServerIds(false), before);
    }

    // The ping of a Host Server decides a KMPS server; a wrong password
    // fails it.
    void kmpsServerPinged_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("added");
        QTest::newRow("right password") << kServersScenarioKmpsPassword << true;
        QTest::newRow("wrong password") << QStringLiteral("not-the-password") << false;
    }

    void kmpsServerPinged()
    {
        QFETCH(QString, password);
        QFETCH(bool, added);
        CHostServerDouble host;
        QVERIFY2(host.start(), qPrintable(host.lastError()));
        QVERIFY(host.setKmpsPassword(kServersScenarioKmpsPassword));
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("addServer"),
            QVariantMap {{"type", "KMPS"}, {"name", "host"}, {"url", host.serverUrl(QStringLiteral("kmp"))},
                {"path", "ignored"}, {"username", "ping"}, {"password", password}});
        if (added) {
            QCOMPARE(serversScenarioErrorOf(reply), QString());
            const quint32 id = reply.map().value("id").toUInt();
            QVERIFY(id != 0);
            QCOMPARE(storedUrl(id).logicalProtocol(), CTransferUrl::eKMP);
            QVERIFY(!storedUrl(id).getPath().toString().contains(QLatin1String("ignored")));
        } else {
            QCOMPARE(reply.error(), 3);
            QVERIFY(!reply.errorMessage().isEmpty());
            QVERIFY(manager()->getServerIds(false).isEmpty());
        }
    }

    // A manual proxy that asks for credentials: those entered with the
    // configuration are stored first, so its test passes through it.
    void proxyThroughTinyproxy()
    {
        QVERIFY2(CTinyproxyHarness::isInstalled(), "tinyproxy is installed by scripts/install-deps");
        CTinyproxyHarness proxy(kServersScenarioProxyUser, kServersScenarioProxyPassword);
        QVERIFY2(proxy.start(), qPrintable(proxy.log()));
        CHttpTestServer target;
        target.setDefaultReply(
            CHttpTestServer::Reply(200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tessarovinde></tessarovinde>")
                .header("Content-Type", "text/xml"));
        CKernel::sRegServer()->setPingUrlForTesting(target.url(QStringLiteral("/ping.xml")));
        CNetworkSettings::instance()->resetAuthentication();
        CNetworkSettings::instance()->askAgainForMissingCredentials();

        const CApiTestReply reply = m_Client->postJson(QStringLiteral("setProxySettings"),
            QVariantMap {{"type", "manual"}, {"host", "127.0.0.1"}, {"port", proxy.port()},
                {"username", kServersScenarioProxyUser}, {"password", kServersScenarioProxyPassword}});
        CKernel::sRegServer()->setPingUrlForTesting(QString());
        QVERIFY2(serversScenarioErrorOf(reply).isEmpty(), qPrintable(serversScenarioErrorOf(reply) + proxy.log()));
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QCOMPARE(target.requestCount(), 1);

        const CApiTestReply shown = m_Client->get(QStringLiteral("getProxySettings"));
        QCOMPARE(shown.map(),
            (QVariantMap {{"type", "manual"}, {"host", "127.0.0.1"}, {"port", proxy.port()},
                {"username", kServersScenarioProxyUser}, {"password", ""}, {"passwordSet", true}, {"pacFile", ""}}));
        QVERIFY(!shown.body.contains(kServersScenarioProxyPassword.toUtf8()));

        // Back to no proxy, so that nothing later goes through it.
        CIniFileSettings::proxyConfig none;
        none.proxyType = CIniFileSettings::ENoProxy;
        CKernel::sSettings()->saved()->writeProxySettings(none, true);
        CKernel::sSettings()->setSetting(CSetting::PROXY_CREDENTIALS, QString());
    }
};

KM_TEST_MAIN(TestApiServersScenario)
#include "tst_serversscenario.moc"
