#include <memory>

#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "support/ApiTestClient.h"
#include "support/RegRequestFixture.h"
#include "support/ScenarioFixture.h"
#include "support/TestMain.h"

namespace {

// Bob's one device on the registration double.
constexpr quint64 kInviteScenarioBobDevice = 77;
// A safety net only: the lookup and the sender run on task threads of a
// loaded machine.
constexpr int kInviteScenarioWaitMs = 180000;

} // namespace

// Inviting end to end: the logged-in agent runs its engine with a Space on
// the Host Server double; an invitation by e-mail address through the JSON
// API is resolved by the invitee lookup task on the registration double,
// queued, and delivered by the invitation sender to the devices of the
// account the double knows; findUser then finds that person.
class TestInviteScenario : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScenarioFixture> m_Scenario;
    std::unique_ptr<CApiTestClient> m_Client;
    quint32 m_SpaceID = 0;

    // The messages the double holds for Bob's device, as "<mtype> <sender>".
    QStringList bobsMessages()
    {
        QStringList found;
        const QVariantList queue = m_Scenario->registration()
                                       .state()
                                       .value(QStringLiteral("queues"))
                                       .toMap()
                                       .value(QString::number(kInviteScenarioBobDevice))
                                       .toList();
        for (const QVariant &message : queue) {
            const QVariantMap map = message.toMap();
            found << map.value(QStringLiteral("mtype")).toString() + QLatin1Char(' ')
                    + map.value(QStringLiteral("senderusername")).toString();
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        m_Scenario.reset(new CScenarioFixture);
        QVERIFY2(m_Scenario->setUp(), qPrintable(m_Scenario->lastError()));
        QVERIFY(CApiTestClient::startApi());
        CRegServerDouble &registration = m_Scenario->registration();
        QVERIFY(registration.addUser(QStringLiteral("bob"), QStringLiteral("pw-bob"), QStringLiteral("bob@example.org")));
        QString key;
        QString key2;
        QVERIFY(CRegRequestFixture::makeKey(QStringLiteral("%1::Alpha").arg(kInviteScenarioBobDevice), key, key2));
        QVERIFY2(registration.addDevice(kInviteScenarioBobDevice, QStringLiteral("bob"), key, key2),
            qPrintable(registration.lastError()));
        m_SpaceID = m_Scenario->createSpace(QStringLiteral("Team"));
        QVERIFY2(m_SpaceID != 0, qPrintable(m_Scenario->lastError()));
        QVERIFY2(m_Scenario->startEngine(), qPrintable(m_Scenario->lastError()));
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    void cleanupTestCase()
    {
        m_Client.reset();
        if (m_Scenario)
            m_Scenario->stopEngine();
        m_Scenario.reset();
    }

    void inviteByEmailReachesBobsDevices()
    {
        QVERIFY(bobsMessages().isEmpty());
        const QByteArray body = QStringLiteral("[{\"spaceId\": %1, \"name\": \"bob@example.org\", "
                                               "\"permissionLevel\": \"readWrite\"}]")
                                    .arg(m_SpaceID)
                                    .toUtf8();
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("inviteMember"), body);
        QVERIFY(reply.received);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), true}}));

        // The sender takes the queued invitation to every device of Bob's.
        QVERIFY2(CScenarioFixture::waitUntil([this] { return !bobsMessages().isEmpty(); }, kInviteScenarioWaitMs),
            qPrintable(QStringLiteral("Queue: %1").arg(CRegServer::instance()->queuedMessagesForTesting().size())));
        QCOMPARE(bobsMessages(), QStringList {QStringLiteral("invite-user ") + m_Scenario->userName()});
        QVERIFY(CScenarioFixture::waitUntil(
            [] { return CRegServer::instance()->queuedMessagesForTesting().isEmpty(); }, kInviteScenarioWaitMs));
    }

    void findUserFindsBob()
    {
        const CApiTestReply reply
            = m_Client->postJson(QStringLiteral("findUser"), QVariantMap {{QStringLiteral("query"), "bob"}});
        QCOMPARE(reply.status, 200);
        const QVariantList found = reply.json.toList();
        QCOMPARE(found.size(), 1);
        const QVariantMap bob = found.first().toMap();
        QCOMPARE(bob.value(QStringLiteral("email")).toString(), QStringLiteral("bob@example.org"));
        QVERIFY2(bob.value(QStringLiteral("name")).toString().contains(QStringLiteral("bob")),
            qPrintable(bob.value(QStringLiteral("name")).toString()));
    }
};

KM_TEST_MAIN(TestInviteScenario)
#include "tst_invitescenario.moc"
