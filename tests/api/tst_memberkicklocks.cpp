#include <atomic>
#include <memory>

#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerPollerTask.h"
#include "api/HttpApi.h"
#include "core/HostWork.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "cryptography/HVPG.h"
#include "db/DBAPI.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/WorkThread.h"
#include "platform/qhttp/QHttpServer.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/DeviceMessageFixture.h"
#include "support/HostServerDouble.h"
#include "support/HeldRequestProbe.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// Bob's one device at the double.
const quint64 kMemberKickLocksBobDevice = 50;
// A hang guard for the steps of a client that leaves; each ends long before.
const int kMemberKickLocksWaitMs = 120000;

QString memberKickLocksKeyOf(quint64 device)
{
    return QStringLiteral("%1::%2").arg(device).arg(QLatin1String(CDeviceMessageFixture::s_Server));
}

} // namespace

// "kickMember" over the HTTP API while the registration server keeps its
// answer: the kick holds neither the database lock nor the Space's lock over
// the round trip, so another thread's write to the Space completes while the
// answer is still outstanding. The same for the fetches of the server key
// and of the member's device key that a kick without them makes first. A
// client that leaves during the wait gets nothing, and the agent goes on
// answering.
class TestMemberKickLocks : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    CDeviceMessageFixture m_Fix;
    CHostServerDouble m_Host;
    std::unique_ptr<CApiTestClient> m_Client;

    // A write that takes the database lock and the Space's write lock.
    static bool writeToSpace(quint32 spaceID)
    {
        CSpaceManager *manager = CKernel::sSpaceManager();
        const QSharedPointer<CSpace> space
            = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_DatabaseWrite) : QSharedPointer<CSpace>();
        if (!space)
            return false;
        CSpaceUnlocker unlocker(space, space.data());
        CDBTransactionGuard guard;
        return guard.begin()
            && CDBAPI().updateSpaceValueUInt(spaceID, QStringLiteral("SpaceOwner"), space->getSpaceOwner())
            && guard.commit();
    }

    // Docs with bob as a member, his device known to the double.
    CSpaceFixture::Member addBob(QSharedPointer<CSpace> *space)
    {
        *space = m_Fix.spaces().addSpace(QStringLiteral("Docs"));
        if (!*space)
            return CSpaceFixture::Member();
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.regServerName = QLatin1String(CDeviceMessageFixture::s_Server);
        bob.email = QStringLiteral("bob@example.org");
        bob.rights = 0x541;
        bob.devices << CSpaceFixture::DeviceOptions();
        return m_Fix.spaces().addMember((*space)->getSpaceID(), bob);
    }

    static bool isActiveMember(const QSharedPointer<CSpace> &space, quint32 userID)
    {
        const QSharedPointer<CSpaceUser> user = space->getUser(userID);
        return user && user->getUserStatus() == CSpaceUser::U_ACTIVE;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
        QVERIFY2(m_Fix.start(), qPrintable(m_Fix.lastError()));
        QVERIFY2(m_Host.start(), qPrintable(m_Host.lastError()));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
    }

    void cleanupTestCase()
    {
        m_Host.stop();
        m_Fix.stop();
    }

    void init()
    {
        QVERIFY2(m_Fix.setUp(), qPrintable(m_Fix.lastError()));
        QVERIFY2(m_Fix.addRemoteUser(QStringLiteral("bob"), {kMemberKickLocksBobDevice}),
            qPrintable(m_Fix.lastError()));
        // Logged in as the API wants it, as the double's device 42.
        LoginTestUtil::logInRegistration(m_Fix.spaces().registrationID());
        CKernel::sRegServer()->setRegServerDeviceID(CDeviceMessageFixture::s_OwnDevice);
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanup()
    {
        m_Fix.reg().control(QStringLiteral("release"));
        m_Fix.reg().clearFaults();
        m_Host.release();
        m_Host.clearFaults();
        // Nothing of this function's kicks runs on into the next.
        kmStopHostLines();
        m_Client.reset();
        m_Fix.tearDown();
    }

    void noLockOverTheRoundTrip_data()
    {
        QTest::addColumn<QString>("held");
        // The key the store lacks, so that the kick fetches it first.
        QTest::addColumn<QString>("missingKey");
        QTest::addColumn<bool>("kicks");
        QTest::newRow("the kick message") << QStringLiteral("send") << QString() << true;
        QTest::newRow("the server key") << QStringLiteral("serverkey")
                                        << QStringLiteral("regserver::") + QLatin1String(CDeviceMessageFixture::s_Server)
                                        << false;
        QTest::newRow("the device key") << QStringLiteral("getkey")
                                        << memberKickLocksKeyOf(kMemberKickLocksBobDevice) << true;
    }

    void noLockOverTheRoundTrip()
    {
        QFETCH(QString, held);
        QFETCH(QString, missingKey);
        QFETCH(bool, kicks);
        QSharedPointer<CSpace> space;
        const CSpaceFixture::Member member = addBob(&space);
        QVERIFY(member.userID != 0);
        const quint32 spaceID = space->getSpaceID();
        if (!missingKey.isEmpty()) {
            HVPG hvpg;
            QVERIFY(hvpg.deleteKey(missingKey));
        }
        QVERIFY(m_Fix.reg().addFault(
                    {{QStringLiteral("command"), held}, {QStringLiteral("action"), QStringLiteral("hold")}})
            >= 0);

        CHeldRequestProbe probe(m_Fix.reg(), [spaceID] { return writeToSpace(spaceID); });
        probe.start();
        const CApiTestReply reply = m_Client->postJson(
            QStringLiteral("kickMember"), {{QStringLiteral("spaceId"), spaceID}, {QStringLiteral("addressId"), member.addressID}});
        QVERIFY(probe.finish());
        QVERIFY(reply.received);
        QCOMPARE(reply.status, 200);
        QVERIFY(probe.sawHeld());
        QVERIFY2(probe.workEndedWhileHeld(), qPrintable(probe.describe()));
        QVERIFY(probe.workOk());
        if (kicks) {
            QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), true}}));
            QVERIFY(!isActiveMember(space, member.userID));
            QCOMPARE(m_Fix.queueOf(kMemberKickLocksBobDevice).size(), 1);
        }
    }

    // The client goes while the kick waits for the member's device key: once
    // the agent has dropped the connection, the double lets the fetch go
    // on. The kick still ends (the member is out), its answer goes nowhere,
    // and the agent answers the next request.
    void clientLeavesDuringTheKeyFetch()
    {
        QSharedPointer<CSpace> space;
        const CSpaceFixture::Member member = addBob(&space);
        QVERIFY(member.userID != 0);
        const quint32 spaceID = space->getSpaceID();
        HVPG hvpg;
        QVERIFY(hvpg.deleteKey(memberKickLocksKeyOf(kMemberKickLocksBobDevice)));
        CRegServerDouble &reg = m_Fix.reg();
        QVERIFY(reg.addFault({{QStringLiteral("command"), QStringLiteral("getkey")},
                    {QStringLiteral("action"), QStringLiteral("hold")}})
            >= 0);
        CLogCapture log;

        CRawHttpClient connection;
        QVERIFY(connection.connectTcp(CApiTestClient::port()));
        const QByteArray json = QtJson::serialize(
            QVariantMap {{QStringLiteral("spaceId"), spaceID}, {QStringLiteral("addressId"), member.addressID}});
        connection.send("POST /api/kickMember HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(CApiTestClient::port())
            + "\r\nCookie: " + m_Client->cookie() + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(json.size()) + "\r\n\r\n" + json);

        // Runs on this thread, inside whatever wait the agent runs: the
        // client leaves once the fetch is held, and the fetch goes on once
        // the agent has let go of the connection.
        enum Step { WaitForHold, WaitForDrop, Released };
        Step step = WaitForHold;
        qhttp::server::QHttpServer *http = CHttpApi::instance()->httpServer();
        QVERIFY(http);
        int open = 0;
        QTimer steps;
        steps.setInterval(20);
        connect(&steps, &QTimer::timeout, [&] {
            if (step == WaitForHold && reg.state().value(QStringLiteral("held")).toInt() > 0) {
                open = http->connectionCount();
                connection.abort();
                step = WaitForDrop;
            } else if (step == WaitForDrop && http->connectionCount() < open) {
                reg.control(QStringLiteral("release"));
                step = Released;
                steps.stop();
            }
        });
        steps.start();
        QTRY_VERIFY_WITH_TIMEOUT(step == Released, kMemberKickLocksWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!isActiveMember(space, member.userID), kMemberKickLocksWaitMs);
        // Logged once the removal, off the main thread, is handed back.
        QTRY_VERIFY_WITH_TIMEOUT(
            log.contains(QStringLiteral("Dropped the reply to a member removal whose client left.")),
            kMemberKickLocksWaitMs);

        const CApiTestReply next
            = m_Client->postJson(QStringLiteral("getSpaceMemberIds"), {{QStringLiteral("spaceId"), spaceID}});
        QVERIFY(next.received);
        QCOMPARE(next.status, 200);
        QCOMPARE(next.json.type(), QVariant::List);
    }

    // A kick that comes while another request's exchange waits for the
    // registration server takes its turn after it: its message is sent, the
    // member removed, and both requests answered. (A kick that started
    // inside such a wait had its message refused "busy": the member was
    // removed here and never told.)
    void kickWhileAnExchangeWaits()
    {
        QSharedPointer<CSpace> space;
        const CSpaceFixture::Member member = addBob(&space);
        QVERIFY(member.userID != 0);
        const quint32 spaceID = space->getSpaceID();
        CRegServerDouble &reg = m_Fix.reg();
        QVERIFY(reg.addFault({{QStringLiteral("command"), QStringLiteral("sendPasswd")},
                    {QStringLiteral("action"), QStringLiteral("hold")}})
            >= 0);
        const QByteArray head = "Host: 127.0.0.1:" + QByteArray::number(CApiTestClient::port())
            + "\r\nContent-Type: application/json\r\nContent-Length: ";
        CRawHttpClient waiting;
        QVERIFY(waiting.connectTcp(CApiTestClient::port()));
        const QByteArray resetJson
            = QtJson::serialize(QVariantMap {{QStringLiteral("username"), CKernel::sRegServer()->getRegUserName()}});
        waiting.send("POST /api/requestResetPassword HTTP/1.1\r\n" + head + QByteArray::number(resetJson.size())
            + "\r\n\r\n" + resetJson);
        QTRY_VERIFY_WITH_TIMEOUT(reg.state().value(QStringLiteral("held")).toInt() == 1, kMemberKickLocksWaitMs);

        CRawHttpClient kick;
        QVERIFY(kick.connectTcp(CApiTestClient::port()));
        const QByteArray kickJson = QtJson::serialize(
            QVariantMap {{QStringLiteral("spaceId"), spaceID}, {QStringLiteral("addressId"), member.addressID}});
        kick.send("POST /api/kickMember HTTP/1.1\r\nCookie: " + m_Client->cookie() + "\r\n" + head
            + QByteArray::number(kickJson.size()) + "\r\n\r\n" + kickJson);
        // In the line behind the waiting exchange; nothing removed yet.
        QTRY_VERIFY_WITH_TIMEOUT(CRegExchangeTurn::instance()->queuedCount() == 1, kMemberKickLocksWaitMs);
        QVERIFY(isActiveMember(space, member.userID));
        reg.control(QStringLiteral("release"));

        CRawHttpReply kicked;
        QVERIFY(kick.readReply(&kicked, kMemberKickLocksWaitMs));
        QCOMPARE(kicked.status, 200);
        bool ok = false;
        QCOMPARE(QtJson::parse(kicked.body, ok).toMap().value(QStringLiteral("result")), QVariant(true));
        CRawHttpReply reset;
        QVERIFY(waiting.readReply(&reset, kMemberKickLocksWaitMs));
        QCOMPARE(reset.status, 200);
        QVERIFY(!isActiveMember(space, member.userID));
        const QVariantList queue = m_Fix.queueOf(kMemberKickLocksBobDevice);
        QVERIFY(!queue.isEmpty());
        QCOMPARE(queue.last().toMap().value(QStringLiteral("mtype")).toString(), QStringLiteral("kick-user"));
    }

    // The removal that follows the sent messages may wait (for a host, for
    // the Space's lock): it waits off the main thread, which answers other
    // requests meanwhile; once it can go on the member is removed and the
    // kick answered. Here another thread keeps the Space's lock while the
    // removal is under way.
    void removalWaitLeavesTheMainThreadFree()
    {
        QSharedPointer<CSpace> space;
        const CSpaceFixture::Member member = addBob(&space);
        QVERIFY(member.userID != 0);
        const quint32 spaceID = space->getSpaceID();
        CRegServerDouble &reg = m_Fix.reg();
        QVERIFY(reg.addFault({{QStringLiteral("command"), QStringLiteral("send")},
                    {QStringLiteral("action"), QStringLiteral("hold")}})
            >= 0);
        CRawHttpClient kick;
        QVERIFY(kick.connectTcp(CApiTestClient::port()));
        const QByteArray kickJson = QtJson::serialize(
            QVariantMap {{QStringLiteral("spaceId"), spaceID}, {QStringLiteral("addressId"), member.addressID}});
        kick.send("POST /api/kickMember HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(CApiTestClient::port())
            + "\r\nCookie: " + m_Client->cookie() + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(kickJson.size()) + "\r\n\r\n" + kickJson);
        QTRY_VERIFY_WITH_TIMEOUT(reg.state().value(QStringLiteral("held")).toInt() == 1, kMemberKickLocksWaitMs);

        // Another thread reads the Space until let go (bounded).
        QSemaphore locked;
        QSemaphore letGo;
        std::unique_ptr<QThread> holder(QThread::create([spaceID, &locked, &letGo] {
            CSpaceManager *manager = CKernel::sSpaceManager();
            const QSharedPointer<CSpace> held = KM_GET_SPACE(manager, spaceID, CSpace::LK_Read);
            if (!held)
                return;
            CSpaceUnlocker unlocker(held, held.data());
            locked.release();
            letGo.tryAcquire(1, kMemberKickLocksWaitMs);
        }));
        holder->start();
        QVERIFY(locked.tryAcquire(1, kMemberKickLocksWaitMs));
        reg.control(QStringLiteral("release"));
        QTRY_VERIFY_WITH_TIMEOUT(kmHostLinesPendingCount() == 1, kMemberKickLocksWaitMs);

        const CApiTestReply other = m_Client->get(QStringLiteral("getServers"));
        QVERIFY(other.received);
        QCOMPARE(other.status, 200);
        // The removal still waits for the Space.
        QCOMPARE(kmHostLinesPendingCount(), 1);

        letGo.release();
        QVERIFY(holder->wait(kMemberKickLocksWaitMs));
        CRawHttpReply kicked;
        QVERIFY(kick.readReply(&kicked, kMemberKickLocksWaitMs));
        QCOMPARE(kicked.status, 200);
        bool ok = false;
        QCOMPARE(QtJson::parse(kicked.body, ok).toMap().value(QStringLiteral("result")), QVariant(true));
        QVERIFY(!isActiveMember(space, member.userID));
        const QVariantList queue = m_Fix.queueOf(kMemberKickLocksBobDevice);
        QVERIFY(!queue.isEmpty());
        QCOMPARE(queue.last().toMap().value(QStringLiteral("mtype")).toString(), QStringLiteral("kick-user"));
    }

    // A message about a server record (moved, a new storage server, one
    // removed), polled from the double and handled off the main thread as
    // the poller does, leaves no record locked: getServers and the record's
    // own view answer on the main thread, with the change.
    void serverMessageThenGetServers_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("107 server changed") << "changed";
        QTest::newRow("109 new storage server") << "new";
        QTest::newRow("110 storage server removed") << "removed";
    }

    void serverMessageThenGetServers()
    {
        QFETCH(QString, message);
        const QString own = m_Fix.spaces().userName();
        CSpaceFixture::ServerOptions moving;
        moving.name = QStringLiteral("Moving");
        moving.globalID = "SRV-MOVING";
        moving.ownerName = QStringLiteral("bob");
        moving.url = QStringLiteral("kmp://127.0.0.1:8443/moving");
        const QSharedPointer<CServer> record = m_Fix.spaces().addServer(moving);
        QVERIFY(record);
        const QString depot = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><document>"
                                             "<RepositoryName>Fresh storage</RepositoryName>"
                                             "<HostUrl>kmp://127.0.0.1:8443/fresh</HostUrl>"
                                             "<OwnerName>%1</OwnerName><RepositoryID>78</RepositoryID>"
                                             "<globalDepotID>SRV-FRESH</globalDepotID></document>")
                                  .arg(own);
        // Each message fetched and handled on a thread of its own, as the
        // poller's exchange and task threads do.
        const auto deliver = [this, own](const QString &body, const QVariantMap &origin) {
            if (m_Fix.queueForged(own, CDeviceMessageFixture::armour(body), origin) <= 0)
                return false;
            std::atomic<bool> handled {false};
            std::unique_ptr<QThread> poller(QThread::create([&handled] {
                CRegResult::Code code = CRegResult::Success;
                const QString reply = CKernel::sRegServer()->pollRegServer(
                    QStringLiteral("Kvx"), QString(), QStringLiteral("linux"), 0, code);
                bool needInfo = false;
                bool got = false;
                handled = !reply.isEmpty()
                    && CKernel::sRegServer()->pollerTask()->processRegServerResult(reply, needInfo, got);
            }));
            poller->start();
            // The poll's follow-ups wait for their turn in the registration
            // line, which is granted on this (the main) thread: its events
            // go on while the poller runs.
            const QThread *running = poller.get();
            if (!QTest::qWaitFor([running] { return running->isFinished(); }, kMemberKickLocksWaitMs)) {
                // Left running rather than destroyed under its code.
                poller.release();
                return false;
            }
            poller->wait();
            return handled && m_Fix.queueOf(CDeviceMessageFixture::s_OwnDevice).isEmpty();
        };
        const QVariantMap fromRegServer = CDeviceMessageFixture::regServerOrigin();
        if (message == QLatin1String("changed")) {
            QVERIFY(deliver(QStringLiteral("<Command>107</Command><GlobalServerID>SRV-MOVING</GlobalServerID>"
                                           "<ServerURL>kmp://127.0.0.1:8444/moved</ServerURL><LogPageSize>0</LogPageSize>"
                                           "<GlobalSpaceIds></GlobalSpaceIds>"),
                CDeviceMessageFixture::deviceOrigin(
                    QStringLiteral("bob"), QLatin1String(CDeviceMessageFixture::s_Server), kMemberKickLocksBobDevice)));
        } else {
            QVERIFY(deliver(QStringLiteral("<Command>109</Command><UserName>%1</UserName><File>%2</File>"
                                           "<IsCloud>true</IsCloud>")
                                .arg(own, QString::fromLatin1(depot.toUtf8().toBase64())),
                fromRegServer));
            if (message == QLatin1String("removed"))
                QVERIFY(deliver(QStringLiteral("<Command>110</Command><UserName>%1</UserName><DepotID>78</DepotID>"
                                               "<HostUrl>kmp://127.0.0.1:8443/fresh</HostUrl>")
                                    .arg(own),
                    fromRegServer));
        }

        const CApiTestReply all = m_Client->get(QStringLiteral("getServers"));
        QVERIFY(all.received);
        QCOMPARE(all.status, 200);
        QMap<QString, QString> urls;
        QMap<QString, quint32> ids;
        for (const QVariant &view : all.json.toList()) {
            urls.insert(view.toMap().value(QStringLiteral("name")).toString(),
                view.toMap().value(QStringLiteral("url")).toString());
            ids.insert(view.toMap().value(QStringLiteral("name")).toString(),
                view.toMap().value(QStringLiteral("id")).toUInt());
        }
        const QString listed = QStringList(urls.keys()).join(QLatin1Char(','));
        const QString changedName = message == QLatin1String("new") ? QStringLiteral("Fresh storage")
                                                                    : QStringLiteral("Moving");
        if (message == QLatin1String("new"))
            QCOMPARE(listed, QStringLiteral("Fresh storage,Moving"));
        else
            QCOMPARE(listed, QStringLiteral("Moving"));
        const CApiTestReply ownView
            = m_Client->get(QStringLiteral("getServer"), "id=" + QByteArray::number(ids.value(changedName)));
        QVERIFY(ownView.received);
        QCOMPARE(ownView.status, 200);
        QCOMPARE(ownView.map().value(QStringLiteral("name")).toString(), changedName);
        if (message == QLatin1String("changed"))
            QVERIFY2(ownView.map().value(QStringLiteral("url")).toString().contains(QLatin1String(":8444/moved")),
                qPrintable(ownView.map().value(QStringLiteral("url")).toString()));
    }

    // A registration exchange and a Space creation wait for their servers
    // at the same time: each is answered when its own server answers, not
    // when the other one's does (a creation waiting in a loop of the main
    // thread kept the exchange's answer until the host answered, and the
    // other way round).
    void creationAndExchangeWaitApart()
    {
        CSpaceFixture::ServerOptions options;
        options.name = QStringLiteral("Double");
        options.url = m_Host.serverUrl();
        const QSharedPointer<CServer> server = m_Fix.spaces().addServer(options);
        QVERIFY(server);
        CRegServerDouble &reg = m_Fix.reg();
        QVERIFY(reg.addFault({{QStringLiteral("command"), QStringLiteral("sendPasswd")},
                    {QStringLiteral("action"), QStringLiteral("hold")}})
            >= 0);
        QVERIFY(m_Host.hold(QStringLiteral("ping")) > 0);
        const QByteArray head = "Host: 127.0.0.1:" + QByteArray::number(CApiTestClient::port())
            + "\r\nContent-Type: application/json\r\nContent-Length: ";

        CRawHttpClient exchange;
        QVERIFY(exchange.connectTcp(CApiTestClient::port()));
        const QByteArray resetJson
            = QtJson::serialize(QVariantMap {{QStringLiteral("username"), CKernel::sRegServer()->getRegUserName()}});
        exchange.send("POST /api/requestResetPassword HTTP/1.1\r\n" + head + QByteArray::number(resetJson.size())
            + "\r\n\r\n" + resetJson);
        QTRY_VERIFY_WITH_TIMEOUT(reg.state().value(QStringLiteral("held")).toInt() == 1, kMemberKickLocksWaitMs);

        CRawHttpClient creation;
        QVERIFY(creation.connectTcp(CApiTestClient::port()));
        const QByteArray createJson = QtJson::serialize(
            QVariantMap {{QStringLiteral("spaceName"), QStringLiteral("Apart")}, {QStringLiteral("serverId"), server->getServerID()}});
        creation.send("POST /api/createSpace HTTP/1.1\r\nCookie: " + m_Client->cookie() + "\r\n" + head
            + QByteArray::number(createJson.size()) + "\r\n\r\n" + createJson);
        QTRY_VERIFY_WITH_TIMEOUT(m_Host.heldCount() == 1, kMemberKickLocksWaitMs);

        // The exchange's server answers first: its answer does not wait for
        // the host.
        reg.control(QStringLiteral("release"));
        CRawHttpReply reset;
        QVERIFY(exchange.readReply(&reset, kMemberKickLocksWaitMs));
        QCOMPARE(reset.status, 200);
        QCOMPARE(m_Host.heldCount(), 1);

        QCOMPARE(m_Host.release(), 1);
        CRawHttpReply created;
        QVERIFY(creation.readReply(&created, kMemberKickLocksWaitMs));
        // A Host Server without a hosting service for this test: refused
        // after its ping, with the creation's own text.
        bool ok = false;
        const QVariantMap answer = QtJson::parse(created.body, ok).toMap();
        QVERIFY2(ok, created.body.constData());
        QVERIFY2(answer.value(QStringLiteral("error")).toInt() == 3, created.body.constData());
    }
};

KM_TEST_MAIN(TestMemberKickLocks)
#include "tst_memberkicklocks.moc"
