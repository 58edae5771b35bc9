#include <functional>
#include <memory>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "api/ApiResponse.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/HostWork.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBHost.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Optional.h"
#include "misc/Path.h"
#include "platform/qhttp/QHttpServer.h"
#include "support/ApiTestClient.h"
#include "support/DBFixture.h"
#include "support/HostServerDouble.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/ScopedHttpTimeout.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"
#include "transfer/NetworkSettings.h"

namespace {

QString spacecreationOptional(const COptional<bool> &value)
{
    if (!value.isSet())
        return QStringLiteral("unset");
    return value.get() ? QStringLiteral("true") : QStringLiteral("false");
}

// Records the creation call a request hands on and answers as scripted, in
// place of the space manager, for the rows that check what a request hands
// on; put back when it goes.
class SpacecreationRecorder
{
public:
    struct Outcome
    {
        bool ok = false;
        QString errorText = QStringLiteral("recorded");
        bool networkError = false;
    };

    SpacecreationRecorder()
    {
        CJsonApi::setCreateSpaceForTesting([this](CJsonApi::CreateSpaceCall &call) {
            QVariantMap recorded;
            recorded.insert(QStringLiteral("name"), call.name);
            recorded.insert(QStringLiteral("path"), call.path.absolutePathAndName(false, false));
            recorded.insert(QStringLiteral("serverID"), call.serverID);
            recorded.insert(QStringLiteral("importExisting"), call.importExisting);
            recorded.insert(QStringLiteral("inviteOwnDevices"), call.inviteOwnDevices);
            recorded.insert(QStringLiteral("versionCount"), call.versionCount);
            recorded.insert(QStringLiteral("webAccess"), int(call.webAccess));
            recorded.insert(QStringLiteral("joinMode"), int(call.defaultJoinMode));
            recorded.insert(QStringLiteral("retentionPeriod"), call.dataRetentionPeriod);
            recorded.insert(QStringLiteral("autoTrash"), call.dataRetentionAutoTrash);
            recorded.insert(QStringLiteral("deleteGuard"), call.dataRetentionDeleteGuard);
            recorded.insert(QStringLiteral("fileSystem"), spacecreationOptional(call.fileSystem));
            recorded.insert(QStringLiteral("mount"), spacecreationOptional(call.mountVirtual));
            calls << recorded;
            call.errorText = outcome.errorText;
            call.networkError = outcome.networkError;
            call.spaceID = 0;
            return outcome.ok;
        });
    }
    ~SpacecreationRecorder() { CJsonApi::setCreateSpaceForTesting(CJsonApi::CreateSpaceHook()); }
    Q_DISABLE_COPY(SpacecreationRecorder)

    Outcome outcome;
    QList<QVariantMap> calls;
};

// The arguments a local request hands on when it names only "spaceName":
// "default-space-webaccess" is set to "false" (1) by the test.
QVariantMap spacecreationArgs(const QVariantMap &changes = QVariantMap())
{
    QVariantMap args {{"name", "T"}, {"path", ""}, {"serverID", 0u}, {"importExisting", false},
        {"inviteOwnDevices", false}, {"versionCount", 0u}, {"webAccess", 1}, {"joinMode", -1},
        {"retentionPeriod", 0u}, {"autoTrash", false}, {"deleteGuard", false}, {"fileSystem", "unset"},
        {"mount", "unset"}};
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        args.insert(it.key(), it.value());
    return args;
}

QVariantMap spacecreationBody(const QVariantMap &more = QVariantMap())
{
    QVariantMap body {{"spaceName", "T"}};
    for (auto it = more.cbegin(); it != more.cend(); ++it)
        body.insert(it.key(), it.value());
    return body;
}

// The same values as text, so that a failing row prints them.
QString spacecreationText(const QVariantMap &map)
{
    return QString::fromUtf8(QtJson::serialize(map));
}

// A hang guard for the waits on the double and on a reader thread: they end
// as soon as their condition holds, however loaded the machine.
const int kSpacecreationWaitMs = 120000;
const int kSpacecreationReadMs = 60000;
// The agent's own wait for a held request outlasts both: it gives up only
// when the test has let the request go.
const int kSpacecreationHttpTimeoutMs = 900000;
const QString kSpacecreationKmpsPassword = QStringLiteral("kmpsPass1");

// Steps a test takes while the agent waits for the double in a nested event
// loop of this thread: a timer, which fires in that loop too, polls each
// step until it returns true, one after the other. The test's own code runs
// again only once the agent's wait is over.
class SpacecreationSteps
{
public:
    explicit SpacecreationSteps(const QList<std::function<bool()>> &steps)
        : m_Steps(steps)
    {
        QObject::connect(&m_Timer, &QTimer::timeout, &m_Timer, [this] { poll(); });
        m_Timer.start(20);
    }
    Q_DISABLE_COPY(SpacecreationSteps)

    bool done() const { return m_Next >= m_Steps.size(); }

private:
    void poll()
    {
        while (!done() && m_Steps.at(m_Next)())
            ++m_Next;
        if (done())
            m_Timer.stop();
    }

    const QList<std::function<bool()>> m_Steps;
    int m_Next = 0;
    QTimer m_Timer;
};

int spacecreationConnections()
{
    return CHttpApi::instance()->httpServer()->connectionCount();
}

} // namespace

// createSpace over loopback with a real "api" session on a real database:
// what a request hands to the space manager (recorded), which requests are
// refused before anything is created, and the Space folders that creation
// itself refuses.
class TestSpaceCreation : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    CHostServerDouble m_Host;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CApiTestClient> m_Client;

    static CSettings *settings() { return CKernel::sSettings(); }

    static void setCreateEnabled(bool enabled)
    {
        for (CSetting::ID id : {CSetting::ENABLE_ENTERPRISE_SERVER, CSetting::ENABLE_KMPS, CSetting::ENABLE_WEBDAV,
                 CSetting::ENABLE_IMPORT_SERVER})
            QVERIFY(settings()->setSetting(id, enabled));
    }

    static void setProxyWaiting(bool waiting)
    {
        CNetworkSettings *network = CNetworkSettings::instance();
        if (waiting)
            network->onProxyAuthenticationRequired(
                QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 3128), QStringLiteral("proxy"));
        else
            network->resetAuthentication();
        QCOMPARE(network->isAuthRequired(), waiting);
    }

    int spaceRows() const { return CDBFixture::count(QStringLiteral("tbl_space")); }

    // A server record on the double whose request `held` names: a KMPS
    // server with its host entry ("kmps": the creation is the one request),
    // or a Host Server without one ("ping": the creation asks for its
    // version first). Its ID, 0 on failure.
    unsigned int addDoubleServer(const QString &held)
    {
        CSpaceFixture::ServerOptions options;
        options.name = QStringLiteral("Double");
        const bool kmps = held == QLatin1String("kmps");
        options.url = kmps ? QStringLiteral("kmp://admin:%1@127.0.0.1:%2/srv")
                                 .arg(kSpacecreationKmpsPassword)
                                 .arg(m_Host.port())
                           : m_Host.serverUrl();
        const QSharedPointer<CServer> server = m_Fixture->addServer(options);
        if (!server)
            return 0;
        if (kmps) {
            CDBHost host;
            host.setRegistrationID(m_Fixture->registrationID());
            host.setHostName(QStringLiteral("127.0.0.1"));
            CTransferUrl url;
            url.setEncodedUrl(server->getEncodedServerString().toUtf8());
            host.setUrl(url, CKernel::sRegServer()->getRegUserName());
            host.setServerVersion(QStringLiteral("3.7.5"));
            bool changed = false;
            if (!CKernel::sSpaceManager()->setHostInfo(server->getEncodedServerString(), {}, host, changed, true))
                return 0;
        }
        return server->getServerID();
    }

    // A createSpace request on a connection the test keeps.
    bool sendCreate(CRawHttpClient *connection, unsigned int serverID, const QString &name)
    {
        if (!connection->connectTcp(CApiTestClient::port()))
            return false;
        const QByteArray body = QtJson::serialize(QVariantMap {{"spaceName", name}, {"serverId", serverID}});
        connection->send("POST /api/createSpace HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(CApiTestClient::port())
            + "\r\nCookie: " + m_Client->cookie() + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
        // The test's folders carry no icons.
        QVERIFY(settings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
        QVERIFY2(m_Host.start(), qPrintable(m_Host.lastError()));
        QVERIFY(m_Host.setKmpsPassword(kSpacecreationKmpsPassword));
    }

    void cleanupTestCase() { m_Host.stop(); }

    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        setCreateEnabled(true);
        QVERIFY(settings()->setSetting(CSetting::DEFAULT_SPACE_WEBACCESS, QStringLiteral("false")));
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanup()
    {
        m_Host.release();
        m_Host.clearFaults();
        // Nothing of this function's creations runs on into the next.
        kmStopHostLines();
        setProxyWaiting(false);
        setCreateEnabled(true);
        m_Client.reset();
        CRegServer::instance()->setCurrentLoginID(0);
        m_Fixture.reset();
    }

    // One request: the error it answers (0 for none) and the creation call
    // it made (none when `args` is empty).
    void requests_data()
    {
        QTest::addColumn<bool>("web");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<bool>("session");
        QTest::addColumn<bool>("createEnabled");
        QTest::addColumn<QVariantMap>("body");
        QTest::addColumn<QString>("failText");
        QTest::addColumn<bool>("networkError");
        QTest::addColumn<bool>("proxyWaits");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QVariantMap>("args");

        const QString recorded = QStringLiteral("recorded");
        const QByteArray post("POST");
        auto row = [&](const char *name, const QVariantMap &body, int error, const QString &message,
                       const QVariantMap &args) {
            QTest::newRow(name) << false << post << true << true << body << recorded << false << false << error
                                << message << args;
        };

        // Every request that reaches the manager answers its scripted text.
        row("only a name", spacecreationBody(), 3, recorded, spacecreationArgs());
        row("everything handed on",
            spacecreationBody({{"serverId", 4}, {"dataRetentionPeriod", 30}, {"dataRetentionAutoTrash", true},
                {"dataRetentionDeleteGuard", true}, {"inviteOwnDevices", true}, {"versionCount", 7},
                {"spacePath", "/srv/spaces"}, {"importExisting", true}}),
            3, recorded,
            spacecreationArgs({{"serverID", 4u}, {"retentionPeriod", 30u}, {"autoTrash", true},
                {"deleteGuard", true}, {"inviteOwnDevices", true}, {"versionCount", 7u}, {"path", "/srv/spaces"},
                {"importExisting", true}}));

        row("join mode default", spacecreationBody({{"defaultJoinMode", "default"}}), 3, recorded,
            spacecreationArgs({{"joinMode", 0}}));
        row("join mode offline-available", spacecreationBody({{"defaultJoinMode", "offline-available"}}), 3,
            recorded, spacecreationArgs({{"joinMode", 1}}));
        row("join mode non-offline-available", spacecreationBody({{"defaultJoinMode", "non-offline-available"}}), 3,
            recorded, spacecreationArgs({{"joinMode", 2}}));
        row("join mode virtual", spacecreationBody({{"defaultJoinMode", "virtual"}}), 3, recorded,
            spacecreationArgs({{"joinMode", 3}}));
        row("join mode Virtual", spacecreationBody({{"defaultJoinMode", "Virtual"}}), 21,
            QStringLiteral("Invalid Parameter: 'defaultJoinMode' = Virtual"), QVariantMap());
        row("join mode empty", spacecreationBody({{"defaultJoinMode", ""}}), 3, recorded,
            spacecreationArgs({{"joinMode", -1}}));

        row("web access true", spacecreationBody({{"webAccess", "true"}}), 3, recorded,
            spacecreationArgs({{"webAccess", 2}}));
        row("web access false", spacecreationBody({{"webAccess", "false"}}), 3, recorded,
            spacecreationArgs({{"webAccess", 1}}));
        row("web access default", spacecreationBody({{"webAccess", "default"}}), 3, recorded,
            spacecreationArgs({{"webAccess", 0}}));
        row("web access TRUE", spacecreationBody({{"webAccess", "TRUE"}}), 21,
            QStringLiteral("Invalid Parameter: 'webAccess' = TRUE"), QVariantMap());
        row("web access empty takes the setting", spacecreationBody({{"webAccess", ""}}), 3, recorded,
            spacecreationArgs({{"webAccess", 1}}));

        row("file system disabled", spacecreationBody({{"disableFileSystem", true}}), 3, recorded,
            spacecreationArgs({{"fileSystem", "false"}}));
        row("file system not disabled", spacecreationBody({{"disableFileSystem", false}}), 3, recorded,
            spacecreationArgs({{"fileSystem", "true"}}));

        const QString noVfs = QStringLiteral("Virtual filesystem not supported");
        row("mount true", spacecreationBody({{"mountInVirtualFS", true}}), 21, noVfs, QVariantMap());
        row("mount true with import", spacecreationBody({{"mountInVirtualFS", true}, {"importExisting", true}}), 21,
            noVfs, QVariantMap());
        row("mount true with a relative path",
            spacecreationBody({{"mountInVirtualFS", true}, {"spacePath", "some/where"}}), 21, noVfs, QVariantMap());
        row("mount false", spacecreationBody({{"mountInVirtualFS", false}}), 3, recorded,
            spacecreationArgs({{"mount", "false"}}));

        row("relative Space path", spacecreationBody({{"spacePath", "some/where"}}), 21,
            QStringLiteral("Invalid Parameter: 'spacePath' = some/where"), QVariantMap());
        row("dot Space path", spacecreationBody({{"spacePath", "."}}), 21,
            QStringLiteral("Invalid Parameter: 'spacePath' = ."), QVariantMap());

        QTest::newRow("web API uses fixed values")
            << true << post << true << true
            << spacecreationBody({{"webAccess", "false"}, {"versionCount", 5}, {"inviteOwnDevices", false},
                   {"importExisting", true}, {"spacePath", "/srv/x"}, {"disableFileSystem", true},
                   {"mountInVirtualFS", true}, {"defaultJoinMode", "virtual"}, {"serverId", 2}})
            << recorded << false << false << 3 << recorded
            << spacecreationArgs({{"webAccess", 2}, {"inviteOwnDevices", true}, {"joinMode", 3}, {"serverID", 2u}});
        QTest::newRow("web API checks the join mode")
            << true << post << true << true << spacecreationBody({{"defaultJoinMode", "Virtual"}}) << recorded
            << false << false << 21 << QStringLiteral("Invalid Parameter: 'defaultJoinMode' = Virtual")
            << QVariantMap();

        QTest::newRow("creation disabled") << false << post << true << false << spacecreationBody() << recorded
                                           << false << false << 3 << QStringLiteral("Create Space disabled")
                                           << QVariantMap();
        const QString serverText = QStringLiteral("Failed to create Space on server: unreachable.");
        QTest::newRow("network error, proxy waits")
            << false << post << true << true << spacecreationBody() << serverText << true << true << 52
            << CApiResponse::getDefaultMessage(CApiResponse::AE_ProxyAuthenticationRequired) << spacecreationArgs();
        QTest::newRow("network error, no proxy waits") << false << post << true << true << spacecreationBody()
                                                       << serverText << true << false << 3 << serverText
                                                       << spacecreationArgs();
        QTest::newRow("other error, proxy waits") << false << post << true << true << spacecreationBody()
                                                  << serverText << false << true << 3 << serverText
                                                  << spacecreationArgs();
        QTest::newRow("GET") << false << QByteArray("GET") << true << true << QVariantMap() << recorded << false
                             << false << 2 << QString() << QVariantMap();
        QTest::newRow("no session") << false << post << false << true << spacecreationBody() << recorded << false
                                    << false << 50 << QString() << QVariantMap();
    }

    void requests()
    {
        QFETCH(bool, web);
        QFETCH(QByteArray, method);
        QFETCH(bool, session);
        QFETCH(bool, createEnabled);
        QFETCH(QVariantMap, body);
        QFETCH(QString, failText);
        QFETCH(bool, networkError);
        QFETCH(bool, proxyWaits);
        QFETCH(int, error);
        QFETCH(QString, message);
        QFETCH(QVariantMap, args);

        setCreateEnabled(createEnabled);
        setProxyWaiting(proxyWaits);
        SpacecreationRecorder recorder;
        recorder.outcome.errorText = failText;
        recorder.outcome.networkError = networkError;
        m_Client->setSendSession(session);
        const CApiTestClient::Root root = web ? CApiTestClient::WebRoot : CApiTestClient::ApiRoot;
        const CApiTestReply reply = method == "GET"
            ? m_Client->get(QStringLiteral("createSpace"), "spaceName=T", root)
            : m_Client->postJson(QStringLiteral("createSpace"), body, root);
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), error);
        if (!message.isEmpty())
            QCOMPARE(reply.errorMessage(), message);
        if (args.isEmpty()) {
            QVERIFY2(recorder.calls.isEmpty(), qPrintable(spacecreationText(recorder.calls.value(0))));
        } else {
            QCOMPARE(recorder.calls.size(), 1);
            QCOMPARE(spacecreationText(recorder.calls.first()), spacecreationText(args));
        }
    }

    // A creation that fails without a word answers no Space view.
    void failureWithoutText()
    {
        SpacecreationRecorder recorder;
        recorder.outcome.errorText.clear();
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("createSpace"), spacecreationBody());
        QVERIFY(reply.received);
        QCOMPARE(reply.map(), (QVariantMap {{"result", false}, {"spaceId", 0}}));
        QCOMPARE(recorder.calls.size(), 1);
    }

    // "importExisting" without a folder: the real space manager creates
    // nothing and has nothing to say.
    void importWithoutFolder()
    {
        const int rows = spaceRows();
        const CApiTestReply reply
            = m_Client->postJson(QStringLiteral("createSpace"), spacecreationBody({{"importExisting", true}}));
        QVERIFY(reply.received);
        QCOMPARE(reply.map(), (QVariantMap {{"result", false}, {"spaceId", 0}}));
        QCOMPARE(spaceRows(), rows);
    }

    // The creation waits for the server (the double holds its version ping
    // or the creation) while the client closes its connection: nothing
    // touches the request after the wait, the Space made on the server is
    // kept, and the agent answers the next request.
    void clientLeavesWhileTheServerIsAsked_data()
    {
        QTest::addColumn<QString>("held");
        QTest::newRow("version ping") << "ping";
        QTest::newRow("creation") << "kmps";
    }

    void clientLeavesWhileTheServerIsAsked()
    {
        QFETCH(QString, held);
        CScopedHttpTimeout engineWait(kSpacecreationHttpTimeoutMs);
        const unsigned int serverID = addDoubleServer(held);
        QVERIFY(serverID != 0);
        QVERIFY(m_Host.hold(held) > 0);
        const int rows = spaceRows();
        const int connections = spacecreationConnections();
        CLogCapture log;
        CRawHttpClient connection;
        QVERIFY(sendCreate(&connection, serverID, QStringLiteral("Left")));
        int released = -1;
        SpacecreationSteps steps({[this] { return m_Host.heldCount() == 1; },
            [&connection] {
                connection.abort();
                return true;
            },
            // The agent has seen the client go.
            [connections] { return spacecreationConnections() <= connections; },
            [this, &released] {
                released = m_Host.release();
                return true;
            }});
        QTRY_VERIFY_WITH_TIMEOUT(steps.done(), kSpacecreationWaitMs);
        QCOMPARE(released, 1);
        // The creation ends off the main thread once its server answered.
        QTRY_VERIFY_WITH_TIMEOUT(
            log.contains(QStringLiteral("Dropped the reply to a Space creation whose client left")),
            kSpacecreationWaitMs);

        const CApiTestReply next = m_Client->get(QStringLiteral("getServers"));
        QVERIFY(next.received);
        QCOMPARE(next.status, 200);
        QCOMPARE(next.json.toList().size(), 1);
        // Only the KMPS server makes Spaces here; the other one is a Host
        // Server whose hosting service the test has none of.
        QCOMPARE(spaceRows(), rows + (held == QLatin1String("kmps") ? 1 : 0));
    }

    // A creation waits in the line of its server's host behind another one
    // the double holds; its client leaves before its turn: it is dropped
    // unstarted (no Space made, nothing asked of the server), while the one
    // under way runs to its end and answers.
    void creationWhoseClientLeftBeforeItsTurn()
    {
        CScopedHttpTimeout engineWait(kSpacecreationHttpTimeoutMs);
        const unsigned int serverID = addDoubleServer(QStringLiteral("kmps"));
        QVERIFY(serverID != 0);
        QVERIFY(m_Host.clearRequests());
        QVERIFY(m_Host.hold(QStringLiteral("kmps")) > 0);
        const int rows = spaceRows();
        const int connections = spacecreationConnections();
        CLogCapture log;
        CRawHttpClient first;
        QVERIFY(sendCreate(&first, serverID, QStringLiteral("First")));
        QTRY_VERIFY_WITH_TIMEOUT(m_Host.heldCount() == 1, kSpacecreationWaitMs);
        CRawHttpClient second;
        QVERIFY(sendCreate(&second, serverID, QStringLiteral("Second")));
        // In the line behind the held one.
        QTRY_COMPARE_WITH_TIMEOUT(kmHostLinesPendingCount(), 2, kSpacecreationWaitMs);
        second.abort();
        QTRY_VERIFY_WITH_TIMEOUT(spacecreationConnections() <= connections + 1, kSpacecreationWaitMs);

        QCOMPARE(m_Host.release(), 1);
        const CApiTestReply reply = CApiTestClient::readReply(&first);
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), 0);
        QVERIFY(reply.map().value(QStringLiteral("spaceId")).toUInt() != 0);
        QTRY_COMPARE_WITH_TIMEOUT(kmHostLinesPendingCount(), 0, kSpacecreationWaitMs);
        QVERIFY(log.contains(QStringLiteral("Skipped work whose client left before it started")));
        QCOMPARE(spaceRows(), rows + 1);
        int asked = 0;
        for (const QVariant &request : m_Host.requests()) {
            if (request.toMap().value(QStringLiteral("kind")).toString() == QLatin1String("kmps"))
                ++asked;
        }
        QCOMPARE(asked, 1);
    }

    // While the double holds the version ping or the creation, another
    // thread reads the server records and the host table (as the
    // registration poller and the statistics poller do) and is answered
    // before the release; the creation then answers its client.
    void serverRecordsFreeWhileTheServerIsAsked_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<int>("error");
        QTest::newRow("version ping") << "ping" << 3;
        QTest::newRow("creation") << "kmps" << 0;
    }

    void serverRecordsFreeWhileTheServerIsAsked()
    {
        QFETCH(QString, held);
        CScopedHttpTimeout engineWait(kSpacecreationHttpTimeoutMs);
        QFETCH(int, error);
        const unsigned int serverID = addDoubleServer(held);
        QVERIFY(serverID != 0);
        QVERIFY(m_Host.hold(held) > 0);
        CRawHttpClient connection;
        QVERIFY(sendCreate(&connection, serverID, QStringLiteral("Held")));
        CSpaceManager *manager = CKernel::sSpaceManager();
        std::unique_ptr<QThread> reader;
        QDeadlineTimer readDeadline;
        QStringList names;
        int hosts = -1;
        bool readWhileHeld = false;
        int released = -1;
        SpacecreationSteps steps({[this] { return m_Host.heldCount() == 1; },
            [&] {
                reader.reset(QThread::create([&] {
                    CServerIterator it = manager->getServerIterator(false);
                    CServerUnlockingPointer server;
                    while (it.next(server)) {
                        names << server->getServerName();
                    }
                    hosts = manager->getHostInfos().size();
                }));
                reader->start();
                readDeadline = QDeadlineTimer(kSpacecreationReadMs);
                return true;
            },
            [&] {
                readWhileHeld = reader->isFinished();
                return readWhileHeld || readDeadline.hasExpired();
            },
            [this, &released] {
                released = m_Host.release();
                return true;
            }});
        QTRY_VERIFY_WITH_TIMEOUT(steps.done(), kSpacecreationWaitMs);
        QVERIFY(reader->wait(kSpacecreationWaitMs));
        QVERIFY2(readWhileHeld, "the reader waited for the server's answer");
        QCOMPARE(released, 1);
        QCOMPARE(names, QStringList {QStringLiteral("Double")});
        QVERIFY(hosts >= 0);

        const CApiTestReply reply = CApiTestClient::readReply(&connection);
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), error);
        if (error == 0) {
            QCOMPARE(reply.map().value(QStringLiteral("result")).toBool(), true);
            QVERIFY(reply.map().value(QStringLiteral("spaceId")).toUInt() != 0);
        }
    }

    // The creation's wait for its server (the version ping of a host the
    // agent does not know yet, or the creation itself) runs off the main
    // thread: this test's own code, on the main thread, goes on while the
    // double holds the request (a nested loop here would keep it away until
    // the agent gave up), another request is answered meanwhile, and the
    // creation answers once its server does.
    void serverWaitLeavesTheMainThreadFree_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<int>("error");
        QTest::newRow("version ping") << "ping" << 3;
        QTest::newRow("creation") << "kmps" << 0;
    }

    void serverWaitLeavesTheMainThreadFree()
    {
        QFETCH(QString, held);
        QFETCH(int, error);
        CScopedHttpTimeout engineWait(kSpacecreationHttpTimeoutMs);
        const unsigned int serverID = addDoubleServer(held);
        QVERIFY(serverID != 0);
        QVERIFY(m_Host.hold(held) > 0);
        CRawHttpClient connection;
        QVERIFY(sendCreate(&connection, serverID, QStringLiteral("Free")));
        QTRY_VERIFY_WITH_TIMEOUT(m_Host.heldCount() == 1, kSpacecreationWaitMs);

        const CApiTestReply other = m_Client->get(QStringLiteral("getServers"));
        QVERIFY(other.received);
        QCOMPARE(other.status, 200);
        QCOMPARE(m_Host.heldCount(), 1);

        QCOMPARE(m_Host.release(), 1);
        const CApiTestReply reply = CApiTestClient::readReply(&connection);
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), error);
        if (error == 0)
            QVERIFY(reply.map().value(QStringLiteral("spaceId")).toUInt() != 0);
    }

    // Space folders the agent must never make: refused with the real space
    // manager, no row and no folder left. (Rows of the API security table.)
    void refusedSpaceFolders_data()
    {
        QTest::addColumn<QString>("parent");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("message");
        // Filled in by the test from the fixture's folders.
        QTest::newRow("data folder") << QStringLiteral("@data") << 3 << QString();
        QTest::newRow("home folder") << QStringLiteral("@home") << 3 << QString();
        QTest::newRow("inside another Space") << QStringLiteral("@space") << 3 << QString();
        QTest::newRow("another Space's folder") << QStringLiteral("@spaceparent") << 3 << QString();
        QTest::newRow("relative path") << QStringLiteral("Spaces") << 21
                                       << QStringLiteral("Invalid Parameter: 'spacePath' = Spaces");
        QTest::newRow("relative climb") << QStringLiteral("../..") << 21
                                        << QStringLiteral("Invalid Parameter: 'spacePath' = ../..");
    }

    void refusedSpaceFolders()
    {
        QFETCH(QString, parent);
        QFETCH(int, error);
        QFETCH(QString, message);

        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Other");
        const QSharedPointer<CSpace> other = m_Fixture->addSpace(options);
        QVERIFY(other);
        const CPath otherRoot = other->getSpaceRoot();
        QVERIFY(QDir().mkpath(otherRoot.absolutePathAndName() + QStringLiteral("/inner")));
        // "@spaceparent" with the name "Other" names the other Space's own folder.
        QString name = QStringLiteral("Team");
        if (parent == QLatin1String("@data"))
            parent = m_Fixture->dataPath().absolutePathAndName(false, false);
        else if (parent == QLatin1String("@home"))
            parent = m_Fixture->homePath().absolutePathAndName(false, false);
        else if (parent == QLatin1String("@space"))
            parent = otherRoot.absolutePathAndName(false, false) + QStringLiteral("/inner");
        else if (parent == QLatin1String("@spaceparent")) {
            parent = otherRoot.parent().absolutePathAndName(false, false);
            name = QStringLiteral("Other");
        }
        const int rows = spaceRows();
        const QString folder = QDir(parent).filePath(name);
        const bool existedBefore = QFileInfo::exists(folder);
        const CApiTestReply reply = m_Client->postJson(
            QStringLiteral("createSpace"), QVariantMap {{"spaceName", name}, {"spacePath", parent}});
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), error);
        if (!message.isEmpty()) {
            QCOMPARE(reply.errorMessage(), message);
        } else {
            // The validator names the folder it refused.
            QVERIFY2(reply.errorMessage().startsWith(QStringLiteral("'") + QDir::cleanPath(folder)),
                qPrintable(reply.errorMessage()));
        }
        QCOMPARE(spaceRows(), rows);
        if (!existedBefore)
            QVERIFY2(!QFileInfo::exists(folder), qPrintable(folder));
        QCOMPARE(CKernel::sSpaceManager()->getAllSpaceIDs().size(), 1);
    }
};

KM_TEST_MAIN(TestSpaceCreation)
#include "tst_spacecreation.moc"
