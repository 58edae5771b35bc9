#include <memory>

#include <QScopeGuard>
#include <QTcpServer>
#include <QtTest>

#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/HostWork.h"
#include "core/KMPv3SpaceSetting.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/SAESWrapper.h"
#include "db/DBFlags.h"
#include "db/DBHost.h"
#include "kernel/Kernel.h"
#include "kernel/LockWatch.h"
#include "kernel/Settings.h"
#include "platform/qtjson/QtJson.h"
#include "platform/qhttp/QHttpServer.h"
#include "support/ApiTestClient.h"
#include "support/HostServerDouble.h"
#include "support/LogCapture.h"
#include "support/RawHttpClient.h"
#include "support/ScenarioFixture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

const qint64 kSpaceSettingsScenarioSpid = 51;
const char *const kSpaceSettingsScenarioKey = "K51-settings";
// The Space on a second Host Server double.
const qint64 kSpaceSettingsScenarioOtherSpid = 52;
const char *const kSpaceSettingsScenarioOtherKey = "K52-other";
// Hang guard of the waits below.
const int kSpaceSettingsScenarioWaitMs = 120000;

int spaceSettingsScenarioConnections()
{
    return CHttpApi::instance()->httpServer()->connectionCount();
}

// While it lives, a nested event loop started on the main thread is
// reported, which fails the test function: a request that waits for a
// server must leave the main thread free.
class SpaceSettingsScenarioLoopWatch
{
    Q_DISABLE_COPY(SpaceSettingsScenarioLoopWatch)

public:
    SpaceSettingsScenarioLoopWatch()
        : m_Before(CLockWatch::isWatchingMainThreadLoops())
    {
        CLockWatch::setWatchingMainThreadLoops(true);
    }
    ~SpaceSettingsScenarioLoopWatch() { CLockWatch::setWatchingMainThreadLoops(m_Before); }

private:
    const bool m_Before;
};

} // namespace

// Space settings end to end: the logged-in agent changes the settings of a
// Space on the KMPv3 Host Server double through its JSON API, and the
// double holds what the members read back.
class TestSpaceSettingsScenario : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScenarioFixture> m_Scenario;
    quint32 m_SpaceID = 0;
    // A second Host Server with a Space of its own (started on first use).
    std::unique_ptr<CHostServerDouble> m_OtherHost;
    quint32 m_OtherSpaceID = 0;

    bool addOtherHostSpace()
    {
        if (m_OtherSpaceID != 0)
            return true;
        m_OtherHost.reset(new CHostServerDouble);
        if (!m_OtherHost->start() || !m_OtherHost->setServerVersion(QStringLiteral("3.7.5"))
            || !m_OtherHost->createSpace(kSpaceSettingsScenarioOtherSpid, QLatin1String(kSpaceSettingsScenarioOtherKey)))
            return false;
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Other host");
        options.url = QStringLiteral("km2://%1:%2@127.0.0.1:%3/srv")
                          .arg(kSpaceSettingsScenarioOtherSpid)
                          .arg(QLatin1String(kSpaceSettingsScenarioOtherKey))
                          .arg(m_OtherHost->port());
        options.hostServerVersion = QStringLiteral("3.7.5");
        const QSharedPointer<CSpace> added = m_Scenario->spaces().addSpace(options);
        if (!added)
            return false;
        added->setEnabled(true);
        m_OtherSpaceID = added->getSpaceID();
        return true;
    }

    QSharedPointer<CSpace> space() const
    {
        return KM_GET_SPACE(m_Scenario->manager(), m_SpaceID, CSpace::LK_None);
    }

    // The Space's entry in the double's KMPv3 state.
    QVariantMap onServer() const
    {
        const QString spid = space()->getSpaceURL().getUserName();
        return m_Scenario->host().kmpv3State().value(QStringLiteral("spaces")).toMap().value(spid).toMap();
    }

    // The shared setting record of that name on the double, decrypted.
    CKMPv3SpaceSetting settingOnServer(const QString &id) const
    {
        CKMPv3SpaceSetting setting;
        for (const QVariant &record : onServer().value(QStringLiteral("meta")).toList()) {
            const QVariantMap map = record.toMap();
            if (map.value(QStringLiteral("gid")).toString() != id)
                continue;
            QByteArray xml;
            const QByteArray data = QByteArray::fromBase64(map.value(QStringLiteral("data")).toByteArray());
            if (CSAESWrapper::decryptWithKey([] { return true; }, data, space()->getSpaceKeyBytes(), &xml))
                setting.fromXML(xml);
        }
        return setting;
    }

    CApiTestReply set(CApiTestClient &client, const QString &key, const QVariant &value) const
    {
        return client.postJson(
            QStringLiteral("setSpaceSetting"), QVariantMap {{"id", m_SpaceID}, {"key", key}, {"value", value}});
    }

    // A setSpaceSetting over a connection the test keeps, to leave before
    // the answer or read it later.
    bool sendSet(CRawHttpClient *connection, const CApiTestClient &client, const QString &key,
        const QVariant &value) const
    {
        if (!connection->connectTcp(CApiTestClient::port()))
            return false;
        const QByteArray json = QtJson::serialize(QVariantMap {{"id", m_SpaceID}, {"key", key}, {"value", value}});
        connection->send("POST /api/setSpaceSetting HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(CApiTestClient::port()) + "\r\nCookie: " + client.cookie()
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size())
            + "\r\n\r\n" + json);
        return true;
    }

private slots:
    void initTestCase()
    {
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS, false));
        // A KMPv3 Space on the double, as the agent holds it after a join.
        CHostServerDouble &host = m_Scenario->host();
        QVERIFY(host.setServerVersion(QStringLiteral("3.7.5")));
        QVERIFY(host.createSpace(kSpaceSettingsScenarioSpid, QLatin1String(kSpaceSettingsScenarioKey)));
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Settings");
        options.url = QStringLiteral("km2://%1:%2@127.0.0.1:%3/srv")
                          .arg(kSpaceSettingsScenarioSpid)
                          .arg(QLatin1String(kSpaceSettingsScenarioKey))
                          .arg(host.port());
        options.hostServerVersion = QStringLiteral("3.7.5");
        const QSharedPointer<CSpace> added = m_Scenario->spaces().addSpace(options);
        QVERIFY(added);
        added->setEnabled(true);
        m_SpaceID = added->getSpaceID();
        QVERIFY(space()->isKMPv3Compatible());
        QVERIFY(!onServer().isEmpty());
    }

    void cleanupTestCase()
    {
        CKernel::sSettings()->removeSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS);
        m_Scenario.reset();
        m_OtherHost.reset();
    }

    // Web access goes to the server as the Space's shared setting record.
    void webAccessReachesServer()
    {
        CApiTestClient client;
        QVERIFY(client.hasSession());
        QCOMPARE(settingOnServer(QStringLiteral("webAccessEnabled")).getID(), QString());

        const CApiTestReply reply = set(client, QStringLiteral("webAccessEnabled"), QStringLiteral("true"));
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));

        const CKMPv3SpaceSetting stored = settingOnServer(QStringLiteral("webAccessEnabled"));
        QCOMPARE(stored.getID(), QStringLiteral("webAccessEnabled"));
        QCOMPARE(stored.getValue().toUInt(), uint(CSpace::WA_Enabled));
        QCOMPARE(space()->getWebAccess(), CSpace::WA_Enabled);

        const CApiTestReply settings
            = client.get(QStringLiteral("getSpaceSettings"), "id=" + QByteArray::number(m_SpaceID));
        QCOMPARE(settings.status, 200);
        QCOMPARE(settings.map().value(QStringLiteral("webAccessEnabled")).toString(), QStringLiteral("true"));
    }

    // A snapshot setting goes to the server as its snapshot-settings
    // command; the other two values stay the server's.
    void snapshotSettingsReachServer()
    {
        CApiTestClient client;
        QVERIFY(space()->isKMPv3Compatible());
        // The server offers point-in-time snapshots, as its statistics
        // reply tells the agent's statistics poll.
        CSpaceManager *manager = m_Scenario->manager();
        const QString server = space()->getEncodedServerString();
        CDBHost host = manager->getHostInfo(server);
        host.setFlag(CDBHostFlag::PITSnapshots, true);
        manager->setHostInfoForTesting(server, host);
        QVERIFY(!space()->isPITRecoveryEnabled());

        const CApiTestReply reply = set(client, QStringLiteral("snapshotsEnabled"), true);
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        const QList<QVariantMap> commands = m_Scenario->host().kmpv3Requests(QStringLiteral("modisnap"));
        QCOMPARE(commands.size(), 1);
        QVERIFY(!CHostServerDouble::kmpv3Arg(commands.first(), QStringLiteral("snq")).isNull());
        QVERIFY(CHostServerDouble::kmpv3Arg(commands.first(), QStringLiteral("snfreq")).isNull());
        QVERIFY(CHostServerDouble::kmpv3Arg(commands.first(), QStringLiteral("snmage")).isNull());
        const QVariantMap recorded = onServer().value(QStringLiteral("snapshotSettings")).toMap();
        QCOMPARE(recorded.keys(), QStringList {QStringLiteral("snq")});
        QCOMPARE(recorded.value(QStringLiteral("snq")).toInt(), 1);

        const CApiTestReply settings
            = client.get(QStringLiteral("getSpaceSettings"), "id=" + QByteArray::number(m_SpaceID));
        QCOMPARE(settings.status, 200);
        QCOMPARE(settings.map().value(QStringLiteral("snapshotsEnabled")).toBool(), true);
        QCOMPARE(settings.map().value(QStringLiteral("webAccessEnabled")).toString(), QStringLiteral("true"));
    }

    void sharedSettingOnlyOnAKmpv3Server_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("error");
        const QString notOffered = QStringLiteral("3 The Space's server does not offer an automatic trash clean-up");
        QTest::newRow("KMPv3 server") << "kmpv3" << "trashExpiry" << "30" << QString();
        QTest::newRow("KM2 server before KMPv3") << "old" << "trashExpiry" << "30" << notOffered;
        QTest::newRow("WebDAV server") << "dav" << "trashExpiry" << "30" << notOffered;
        const QList<QStringList> others {
            {"webAccessEnabled", "true", "3 The Space's server does not offer a web access setting"},
            {"defaultJoinMode", "offline-available", "3 The Space's server does not offer a default join mode"},
            {"dataRetentionPeriod", "36", "3 The Space's server does not offer data retention settings"},
            {"dataRetentionAutoTrash", "true", "3 The Space's server does not offer data retention settings"}};
        for (const QStringList &other : others) {
            for (const char *server : {"old", "dav"})
                QTest::addRow("%s on %s", qPrintable(other.at(0)), server)
                    << server << other.at(0) << other.at(1) << other.at(2);
        }
    }

    // The trash clean-up, web access, the default join mode and data
    // retention are setting records that only a KMPv3 server keeps: on
    // another server they are refused with a text that says so, before the
    // user is asked or anything is sent, and nothing changes.
    void sharedSettingOnlyOnAKmpv3Server()
    {
        QFETCH(QString, server);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, error);
        // Off a KMPv3 server the user's question (error 70) would come first
        // if the refusal came late.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS, !error.isEmpty()));
        quint32 id = m_SpaceID;
        if (server != QLatin1String("kmpv3")) {
            // Neither is ever contacted: a port nobody listens on.
            quint16 closedPort = 0;
            {
                QTcpServer probe;
                QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
                closedPort = probe.serverPort();
            }
            CSpaceFixture::SpaceOptions options;
            // A server of its own: a change of the double's address later
            // leaves it alone.
            options.columns.insert(QStringLiteral("DepotGlobalID"), server.toLatin1() + "-depot");
            options.columns.insert(QStringLiteral("DataRetentionType"), 1);
            options.columns.insert(QStringLiteral("DataRetentionPeriod"), 24);
            if (server == QLatin1String("old")) {
                options.name = QStringLiteral("Old KM2 ") + key;
                options.url = QStringLiteral("km2://77:K77@127.0.0.2:%1/srv").arg(closedPort);
                options.hostServerVersion = QStringLiteral("3.5.3");
            } else {
                options.name = QStringLiteral("WebDAV ") + key;
                options.url = QStringLiteral("dav://127.0.0.1:%1/dav/").arg(closedPort);
            }
            const QSharedPointer<CSpace> added = m_Scenario->spaces().addSpace(options);
            QVERIFY(added);
            added->setEnabled(true);
            id = added->getSpaceID();
        }
        const QSharedPointer<CSpace> target = KM_GET_SPACE(m_Scenario->manager(), id, CSpace::LK_None);
        QVERIFY(target);
        QCOMPARE(target->isKMPv3Compatible(), error.isEmpty());
        QCOMPARE(target->getTrashExpiry(nullptr), 0u);
        QVERIFY(m_Scenario->host().clearRequests());

        CApiTestClient client;
        const CApiTestReply settingsBefore = client.get(QStringLiteral("getSpaceSettings"), "id=" + QByteArray::number(id));
        QCOMPARE(settingsBefore.status, 200);
        CLogCapture log;
        const CApiTestReply reply = client.postJson(
            QStringLiteral("setSpaceSetting"), QVariantMap {{"id", id}, {"key", key}, {"value", value}});
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_API_ENABLE_FEATURE_ALERTS, false));
        QVERIFY(reply.received);
        QCOMPARE(reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage()),
            error);
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Assert]")))
            QVERIFY2(!entry.text.contains(QLatin1String("HostTransfer")), qPrintable(entry.text));
        if (!error.isEmpty()) {
            QVERIFY(reply.status >= 400);
            QVERIFY(m_Scenario->host().requests().isEmpty());
            QCOMPARE(target->getTrashExpiry(nullptr), 0u);
            const CApiTestReply settingsAfter
                = client.get(QStringLiteral("getSpaceSettings"), "id=" + QByteArray::number(id));
            QCOMPARE(settingsAfter.map(), settingsBefore.map());
            return;
        }
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QCOMPARE(settingOnServer(QStringLiteral("automaticTrashCleanupEnabled")).getValue().toUInt(), 30u);
        QCOMPARE(target->getTrashExpiry(nullptr), 30u);
    }

    // A new server address is taken only after the server answered there.
    void spaceUrlAfterServerTest()
    {
        CApiTestClient client;
        CHostServerDouble &host = m_Scenario->host();
        const quint16 second = host.secondListenerPort();
        QVERIFY(second != 0);
        QVERIFY(host.clearRequests());
        const QString moved = QStringLiteral("kmp://admin:scenarioKmps1@127.0.0.2:%1/srv").arg(second);

        const CApiTestReply reply = set(client, QStringLiteral("spaceUrl"), moved);
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        bool pinged = false;
        for (const QVariant &request : host.requests()) {
            const QVariantMap entry = request.toMap();
            pinged = pinged
                || (entry.value(QStringLiteral("kind")).toString() == QLatin1String("kmps")
                    && entry.value(QStringLiteral("command")).toString() == QLatin1String("ping"));
        }
        QVERIFY(pinged);
        const CTransferUrl url = space()->getSpaceURL();
        QCOMPARE(url.getHost(), QStringLiteral("127.0.0.2"));
        QCOMPARE(int(url.getPort()), int(second));

        // A server that refuses the test leaves the address as it is.
        QVERIFY(host.failNext(QStringLiteral("kmps"), 503) >= 0);
        const QString back = QStringLiteral("kmp://admin:scenarioKmps1@127.0.0.1:%1/srv").arg(host.port());
        const CApiTestReply refused = set(client, QStringLiteral("spaceUrl"), back);
        QCOMPARE(refused.error(), 3);
        QCOMPARE(space()->getSpaceURL().getHost(), QStringLiteral("127.0.0.2"));

        QCOMPARE(set(client, QStringLiteral("spaceUrl"), back).map(), (QVariantMap {{"result", true}}));
        QCOMPARE(space()->getSpaceURL().getHost(), QStringLiteral("127.0.0.1"));
        QCOMPARE(int(space()->getSpaceURL().getPort()), int(host.port()));
    }

    void serverTestWaitServesTheApi_data()
    {
        QTest::addColumn<bool>("clientLeaves");
        QTest::newRow("answered when the held test ends") << false;
        QTest::newRow("client leaves while the test waits") << true;
    }

    // The test of a new address waits for the server without a nested loop
    // on the main thread: another request is answered while the server
    // holds the ping, and a client that leaves takes its test along (the
    // held ping's connection closes) and changes nothing.
    void serverTestWaitServesTheApi()
    {
        QFETCH(bool, clientLeaves);
        CApiTestClient client;
        CHostServerDouble &host = m_Scenario->host();
        const quint16 second = host.secondListenerPort();
        QVERIFY(second != 0);
        const CTransferUrl before = space()->getSpaceURL();
        QVERIFY(int(before.getPort()) != int(second));
        QVERIFY(host.clearRequests());
        QVERIFY(host.hold(QStringLiteral("kmps")) >= 0);
        const QString moved = QStringLiteral("kmp://admin:scenarioKmps1@127.0.0.2:%1/srv").arg(second);
        const QByteArray query = "id=" + QByteArray::number(m_SpaceID);
        {
            const SpaceSettingsScenarioLoopWatch watch;
            CRawHttpClient connection;
            QVERIFY(sendSet(&connection, client, QStringLiteral("spaceUrl"), moved));
            QTRY_COMPARE_WITH_TIMEOUT(host.heldCount(), 1, CRawHttpClient::kWaitMs);

            const CApiTestReply meanwhile = client.get(QStringLiteral("getSpaceSettings"), query);
            QCOMPARE(meanwhile.status, 200);
            QVERIFY(meanwhile.map().contains(QStringLiteral("serverVersionCount")));

            if (clientLeaves) {
                connection.abort();
                QTRY_COMPARE_WITH_TIMEOUT(host.heldCount(), 0, CRawHttpClient::kWaitMs);
                const CApiTestReply next = client.get(QStringLiteral("getSpaceSettings"), query);
                QCOMPARE(next.status, 200);
            } else {
                QCOMPARE(host.release(), 1);
                const CApiTestReply reply = CApiTestClient::readReply(&connection);
                QVERIFY(reply.received);
                QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
            }
        }
        QVERIFY(host.clearFaults());
        if (clientLeaves) {
            QCOMPARE(space()->getSpaceURL().getHost(), before.getHost());
            QCOMPARE(int(space()->getSpaceURL().getPort()), int(before.getPort()));
            return;
        }
        QCOMPARE(space()->getSpaceURL().getHost(), QStringLiteral("127.0.0.2"));
        QCOMPARE(int(space()->getSpaceURL().getPort()), int(second));
        const QString back = QStringLiteral("kmp://admin:scenarioKmps1@127.0.0.1:%1/srv").arg(host.port());
        QCOMPARE(set(client, QStringLiteral("spaceUrl"), back).map(), (QVariantMap {{"result", true}}));
    }

    void serverWaitLeavesTheMainThreadFree_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("clientLeaves");
        QTest::newRow("web access") << "webAccessEnabled" << "false" << "putmeta" << false;
        QTest::newRow("trash expiry") << "trashExpiry" << "45" << "putmeta" << false;
        QTest::newRow("snapshot frequency") << "snapshotFrequency" << "7200" << "modisnap" << false;
        QTest::newRow("web access, client gone") << "webAccessEnabled" << "true" << "putmeta" << true;
    }

    // While the double holds the setting's command, the test's own code (on
    // the main thread, as the agent's API) goes on: another request is
    // answered meanwhile, and the setting answers as usual once the server
    // does. A client that leaves meanwhile gets nothing, the change is
    // still made, and the next request is answered.
    void serverWaitLeavesTheMainThreadFree()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, command);
        QFETCH(bool, clientLeaves);
        CHostServerDouble &host = m_Scenario->host();
        // The server offers point-in-time snapshots.
        CSpaceManager *manager = m_Scenario->manager();
        const QString server = space()->getEncodedServerString();
        CDBHost hostInfo = manager->getHostInfo(server);
        hostInfo.setFlag(CDBHostFlag::PITSnapshots, true);
        manager->setHostInfoForTesting(server, hostInfo);
        CApiTestClient client;
        QVERIFY(client.hasSession());
        QVERIFY(host.addKmpv3Fault(QVariantMap {{QStringLiteral("command"), command}, {QStringLiteral("action"), "wait"}})
            >= 0);
        // No connection of an earlier request is left open: the count below
        // then tells when the agent has seen this client go.
        QTRY_COMPARE_WITH_TIMEOUT(spaceSettingsScenarioConnections(), 0, kSpaceSettingsScenarioWaitMs);
        CLogCapture log;
        CRawHttpClient connection;
        QVERIFY(client.sendPostJson(
            &connection, QStringLiteral("setSpaceSetting"), QVariantMap {{"id", m_SpaceID}, {"key", key}, {"value", value}}));
        QTRY_VERIFY_WITH_TIMEOUT(host.heldCount() == 1, kSpaceSettingsScenarioWaitMs);

        const CApiTestReply other = client.get(QStringLiteral("getSpaceSettings"), "id=" + QByteArray::number(m_SpaceID));
        QVERIFY2(other.status == 200, other.body.constData());
        QCOMPARE(host.heldCount(), 1);

        if (clientLeaves) {
            connection.abort();
            QTRY_COMPARE_WITH_TIMEOUT(spaceSettingsScenarioConnections(), 0, kSpaceSettingsScenarioWaitMs);
            QCOMPARE(host.release(), 1);
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Dropped the reply to a Space setting whose client left")),
                kSpaceSettingsScenarioWaitMs);
        } else {
            QCOMPARE(host.release(), 1);
            const CApiTestReply reply = CApiTestClient::readReply(&connection);
            QVERIFY(reply.received);
            QVERIFY2(reply.status == 200, reply.body.constData());
            QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        }
        // The change was made, whoever waited for it.
        const CApiTestReply settings
            = client.get(QStringLiteral("getSpaceSettings"), "id=" + QByteArray::number(m_SpaceID));
        QVERIFY2(settings.status == 200, settings.body.constData());
        QCOMPARE(settings.map().value(key).toString(), value);
    }

    // One slow Host Server holds up no other: while the double holds a
    // setting of this Space, a Space on another Host Server gets its
    // setting answered (and its server saw it); the held one answers once
    // its own server does.
    void anotherHostAnsweredWhileOneIsHeld()
    {
        QVERIFY(addOtherHostSpace());
        CHostServerDouble &host = m_Scenario->host();
        CApiTestClient client;
        QVERIFY(client.hasSession());
        QVERIFY(host.addKmpv3Fault(QVariantMap {{QStringLiteral("command"), "putmeta"}, {QStringLiteral("action"), "wait"}})
            >= 0);
        CRawHttpClient held;
        QVERIFY(client.sendPostJson(
            &held, QStringLiteral("setSpaceSetting"), QVariantMap {{"id", m_SpaceID}, {"key", "webAccessEnabled"}, {"value", "false"}}));
        QTRY_VERIFY_WITH_TIMEOUT(host.heldCount() == 1, kSpaceSettingsScenarioWaitMs);

        const int before = m_OtherHost->kmpv3Requests(QStringLiteral("putmeta")).size();
        const CApiTestReply other = client.postJson(QStringLiteral("setSpaceSetting"),
            QVariantMap {{"id", m_OtherSpaceID}, {"key", "webAccessEnabled"}, {"value", "false"}});
        QVERIFY2(other.status == 200, other.body.constData());
        QCOMPARE(other.map(), (QVariantMap {{"result", true}}));
        QCOMPARE(m_OtherHost->kmpv3Requests(QStringLiteral("putmeta")).size(), before + 1);
        // Answered while the first host still holds its request.
        QCOMPARE(host.heldCount(), 1);

        QCOMPARE(host.release(), 1);
        const CApiTestReply reply = CApiTestClient::readReply(&held);
        QVERIFY(reply.received);
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
    }

    // A request that waits in its host's line past the line's bound gets
    // error 60 ("busy, try again") and is never asked of the server; the
    // one under way runs to its end. The bound is shortened for the test.
    void waitPastTheLineBoundIsBusy()
    {
        CHostServerDouble &host = m_Scenario->host();
        CApiTestClient client;
        QVERIFY(client.hasSession());
        QVERIFY(host.addKmpv3Fault(QVariantMap {{QStringLiteral("command"), "putmeta"}, {QStringLiteral("action"), "wait"}})
            >= 0);
        CRawHttpClient first;
        QVERIFY(client.sendPostJson(
            &first, QStringLiteral("setSpaceSetting"), QVariantMap {{"id", m_SpaceID}, {"key", "webAccessEnabled"}, {"value", "true"}}));
        QTRY_VERIFY_WITH_TIMEOUT(host.heldCount() == 1, kSpaceSettingsScenarioWaitMs);
        const int asked = host.kmpv3Requests(QStringLiteral("putmeta")).size();

        const auto restore = qScopeGuard([] { kmSetHostLineBoundMs(0); });
        kmSetHostLineBoundMs(200);
        CLogCapture log;
        const CApiTestReply second = client.postJson(QStringLiteral("setSpaceSetting"),
            QVariantMap {{"id", m_SpaceID}, {"key", "trashExpiry"}, {"value", "46"}});
        QVERIFY(second.received);
        QCOMPARE(second.error(), 60);
        QCOMPARE(second.errorMessage(), CJsonApi::hostLineBusyText());
        QVERIFY(log.contains(QStringLiteral("Refused a request that waited too long in its line")));
        QCOMPARE(host.heldCount(), 1);

        QCOMPARE(host.release(), 1);
        const CApiTestReply reply = CApiTestClient::readReply(&first);
        QVERIFY(reply.received);
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        QTRY_COMPARE_WITH_TIMEOUT(kmHostLinesPendingCount(), 0, kSpaceSettingsScenarioWaitMs);
        // Only the first was asked of the server.
        QCOMPARE(host.kmpv3Requests(QStringLiteral("putmeta")).size(), asked);
    }

    void statisticsListSnapshotsOffTheMainThread_data()
    {
        QTest::addColumn<bool>("clientLeaves");
        QTest::newRow("answered") << false;
        QTest::newRow("client gone") << true;
    }

    // The statistics count the snapshots the server lists; while the double
    // holds that list, another request is answered, with no nested loop on
    // the main thread. A client that leaves meanwhile gets nothing and the
    // next request is answered.
    void statisticsListSnapshotsOffTheMainThread()
    {
        QFETCH(bool, clientLeaves);
        CHostServerDouble &host = m_Scenario->host();
        QVERIFY(space()->isServer37orLater());
        QVERIFY(space()->createPointInTimeRecoverySnapshot());
        QVERIFY(space()->createPointInTimeRecoverySnapshot());
        const int listed = onServer().value(QStringLiteral("snapshots")).toList().size();
        QVERIFY(listed >= 2);
        CApiTestClient client;
        QVERIFY(client.hasSession());
        QVERIFY(host.addKmpv3Fault(
                    QVariantMap {{QStringLiteral("command"), "listsnap"}, {QStringLiteral("action"), "wait"}})
            >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(spaceSettingsScenarioConnections(), 0, kSpaceSettingsScenarioWaitMs);
        CLogCapture log;
        {
            const SpaceSettingsScenarioLoopWatch watch;
            CRawHttpClient connection;
            QVERIFY(client.sendPostJson(
                &connection, QStringLiteral("getSpaceStatistics"), QVariantMap {{"id", m_SpaceID}}));
            QTRY_COMPARE_WITH_TIMEOUT(host.heldCount(), 1, kSpaceSettingsScenarioWaitMs);

            const CApiTestReply meanwhile = client.get(QStringLiteral("getSpaces"));
            QVERIFY2(meanwhile.status == 200, meanwhile.body.constData());
            QVERIFY(!meanwhile.json.toList().isEmpty());
            QCOMPARE(host.heldCount(), 1);

            if (clientLeaves) {
                connection.abort();
                QTRY_COMPARE_WITH_TIMEOUT(spaceSettingsScenarioConnections(), 0, kSpaceSettingsScenarioWaitMs);
                QCOMPARE(host.release(), 1);
                QTRY_VERIFY_WITH_TIMEOUT(
                    log.contains(QStringLiteral("Dropped the statistics of a Space whose client left")),
                    kSpaceSettingsScenarioWaitMs);
                const CApiTestReply next = client.get(QStringLiteral("getSpaces"));
                QVERIFY2(next.status == 200, next.body.constData());
            } else {
                QCOMPARE(host.release(), 1);
                const CApiTestReply reply = CApiTestClient::readReply(&connection);
                QVERIFY(reply.received);
                QVERIFY2(reply.status == 200, reply.body.constData());
                const QVariantMap map = reply.map();
                QCOMPARE(map.value(QStringLiteral("pointInTimeSnapshotCount")).toULongLong(), quint64(listed));
                // The double reports each snapshot's size as 0.
                QCOMPARE(map.value(QStringLiteral("pointInTimeSnapshotSize")).toULongLong(), 0ull);
                QVERIFY(map.contains(QStringLiteral("totalFileCount")));
                QVERIFY(map.contains(QStringLiteral("localFileCount")));
                QCOMPARE(map.value(QStringLiteral("idOnServer")).toString(),
                    QString::number(kSpaceSettingsScenarioSpid));
            }
        }
        QCOMPARE(host.kmpv3Requests(QStringLiteral("listsnap")).isEmpty(), false);
        QCOMPARE(space()->getPointInTimeSnapshotCount(), quint64(listed));
    }
};

KM_TEST_MAIN(TestSpaceSettingsScenario)
#include "tst_spacesettingsscenario.moc"
