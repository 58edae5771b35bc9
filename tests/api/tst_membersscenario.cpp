/*
 * Drives a rights change and a kick of one member from an HTTP request down to what leaves the
 * agent. initTestCase builds the chain once: the server double first, then settings that pin its
 * key, the database with Space and member, and last the agent's tasks and an API client. Both
 * tests post to that client and look at the far end, either the double's request journal and the
 * database or the calls recorded by the registration client. Qt Test runs the slots in declaration
 * order, so the kick meets the member after the rights change.
 */
#include <functional>
#include <memory>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "app/StartUp.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "cryptography/HVPG.h"
#include "db/DBLogType.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/ApiHttpTestUtil.h"
#include "support/ApiTestClient.h"
#include "support/DBFixture.h"
#include "support/DistributorTestUtil.h"
#include "support/HostServerDouble.h"
#include "support/LoginTestUtil.h"
#include "support/RegRequestFixture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "transfer/NetworkSettings.h"

namespace {

const qint64 kMembersScenarioSpid = 41;
const char *const kMembersScenarioKey = "K41-members";
// The depot of the Space, as a Space made on a Host Server records it.
const char *const kMembersScenarioDepot = "MEMBERSDEPOT00000000000000000001";
// A safety net only: the outgoing road runs on task threads of a loaded machine.
const int kMembersScenarioWaitMs = 120000;

// Spins the event loop until the condition holds; false when the deadline passed.
bool membersScenarioWaitFor(const std::function<bool()> &condition, int timeoutMs)
{
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0. Events must be processed between the tests, because a bare wait would block
    // whatever depends on this thread's event loop. One pass is limited to about 50 ms, which
    // bounds how late an expired deadline is noticed.
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

} // namespace

// The member functions end to end: one agent in the test process, started
// as after a login (task threads, address book, Spaces, transfers, the
// Space's tasks), its Space on the Host Server double, its HTTP API on
// loopback with a real "api" session. A rights change travels as an
// outgoing event to the Space's log on the double; a kick goes to the
// registration client.
class TestMembersScenario : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    CHostServerDouble m_Double;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CStartUp> m_Controller;
    std::unique_ptr<CApiTestClient> m_Client;
    // A strong reference to the Space, held for all tests. cleanupTestCase has to clear it before
    // the controller and the fixture go, or the Space would outlive them.
    QSharedPointer<CSpace> m_Space;
    CSpaceFixture::Member m_Bob;

    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // The tests read zero rows here as "nothing left to send" for this Space. It says nothing
    // about whether the server accepted anything, which is why logUploads() exists beside it.
    int outgoingEvents() const
    {
        return CDBFixture::count(QStringLiteral("tbl_eventout"), QStringLiteral("SpaceID = %1").arg(spaceID()));
    }

    // Counts just the "putlog" requests that the double answered with 200 and that carried a body.
    // A refused upload or one with bodySize 0 adds nothing, so a rise in the count means log data
    // arrived.
    int logUploads()
    {
        int uploads = 0;
        for (const QVariantMap &request : m_Double.kmpv3Requests(QStringLiteral("putlog"))) {
            if (request.value(QStringLiteral("status")).toInt() == 200
                && request.value(QStringLiteral("bodySize")).toInt() > 0)
                ++uploads;
        }
        return uploads;
    }

    // Failure text for a wait that timed out: one line per request the double saw, such as "putlog
    // status=200 err=". A value absent from the entry shows as an empty string.
    QString journal()
    {
        QStringList lines;
        for (const QVariant &value : m_Double.kmpv3Requests()) {
            const QVariantMap entry = value.toMap();
            lines << QStringLiteral("%1 status=%2 err=%3")
                         .arg(entry.value(QStringLiteral("command")).toString(),
                             entry.value(QStringLiteral("status")).toString(),
                             entry.value(QStringLiteral("err")).toString());
        }
        return lines.join(QLatin1Char('\n'));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        QVERIFY2(m_Double.start(), qPrintable(m_Double.lastError()));
        QVERIFY(m_Double.reset());
        QVERIFY(m_Double.setServerVersion(QStringLiteral("3.7.5")));
        QVERIFY(m_Double.createSpace(kMembersScenarioSpid, QLatin1String(kMembersScenarioKey)));
        bool named = false;
        // The name given to the double is the host used in the Space's URL and in the key pin
        // below. The three have to stay the same text.
        m_Double.control(
            QStringLiteral("hosting/settings"), {{QStringLiteral("name"), QStringLiteral("127.0.0.1")}}, &named);
        QVERIFY(named);
        const QVariantMap key = m_Double.control(QStringLiteral("hosting/key"));
        QVERIFY(!key.value(QStringLiteral("publickey")).toString().isEmpty());
        // The pin is the SHA-256, in hex, of both public keys' text joined without a separator,
        // publickey first. Swapping the two or adding a separator gives another digest, which
        // would no longer match the keys the double reports.
        const QByteArray digest = QCryptographicHash::hash(
            (key.value(QStringLiteral("publickey")).toString() + key.value(QStringLiteral("publickey2")).toString())
                .toUtf8(),
            QCryptographicHash::Sha256)
                                      .toHex();

        resetTaskGates();
        // Set before the task manager is created, so that the settings, database rows and keys
        // below are in place before enableBackgroundTasks() is called near the end.
        CTask::setTasksMayStart(false);
        m_Tasks.reset(new CScopedTaskManager(true));
        const QString settingsRoot = QDir(m_Root.path()).filePath(QStringLiteral("settings"));
        const QString home = LoginTestUtil::initSettingsIn(settingsRoot);
        QVERIFY(!home.isEmpty());
        QVERIFY(installDistributorWithDevKey("code=members\nserver-key-pins=127.0.0.1=" + digest + "\n", settingsRoot));
        QVERIFY(CApiTestClient::startAgent(home));

        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Team");
        options.url = QStringLiteral("km2://%1:%2@127.0.0.1:%3/srv")
                          .arg(kMembersScenarioSpid)
                          .arg(QLatin1String(kMembersScenarioKey))
                          .arg(m_Double.port());
        options.hostServerVersion = QStringLiteral("3.7.5");
        options.columns.insert(QStringLiteral("DepotGlobalID"), QLatin1String(kMembersScenarioDepot));
        const quint32 id = m_Fixture->addSpaceRow(options);
        QVERIFY(id != 0);
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        // The bits 0x400, 0x100, 0x40 and 0x1. The rights test expects only 0x1 afterwards, so its
        // request makes a real change.
        bob.rights = 0x541;
        CSpaceFixture::DeviceOptions device;
        device.regServerDeviceID = 2;
        device.name = QStringLiteral("bob-device");
        // The same options are added twice on purpose of the count: bob gets two devices, as the
        // size check below confirms.
        bob.devices << device << device;
        m_Bob = m_Fixture->addMember(id, bob);
        QCOMPARE(m_Bob.deviceIDs.size(), 2);

        // The device key a login leaves in the key store.
        HVPG::applicationPass = HVPG::applicationPassPhrase();
        QString publicKey;
        QString publicKey2;
        QVERIFY(CRegRequestFixture::makeKey(
            QStringLiteral("1::") + CRegServer::instance()->getRegServerName(), publicKey, publicKey2));

        // The end of the agent's boot after a login.
        CNetworkSettings::instance()->reinit();
        CNetworkState::instance();
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        m_Controller.reset(new CStartUp);
        QVERIFY(m_Controller->adoptRunningDataBaseForTesting());
        m_Controller->enableBackgroundTasks();
        QVERIFY(m_Controller->isRegistrationBooted());
        m_Space = KM_GET_SPACE(m_Fixture->manager(), id, CSpace::LK_None);
        QVERIFY(m_Space);
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        // Whatever the start sent first is not part of the scenario.
        QVERIFY(membersScenarioWaitFor([this] { return outgoingEvents() == 0; }, kMembersScenarioWaitMs));
        // Drops the calls recorded during start-up. The kick test compares the whole list, so a
        // leftover call would make it fail.
        CRegServer::instance()->takeCallsForTesting();
    }

    // Runs after a failed initTestCase too, hence the check for a controller. The client goes
    // first, then the application stops while Space, fixture and task manager still exist. The
    // double stops last, so the agent has its server until it is down.
    void cleanupTestCase()
    {
        m_Client.reset();
        if (m_Controller)
            m_Controller->stopApplication();
        m_Space.clear();
        m_Controller.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Double.stop();
    }

    void rightsChangeReachesTheSpaceLog()
    {
        // Start-up may already have uploaded a log, so the test waits for a count above this one,
        // not above zero.
        const int uploadsBefore = logUploads();
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("setMemberPermissionLevel"),
            {{QStringLiteral("spaceId"), spaceID()}, {QStringLiteral("addressId"), m_Bob.addressID},
                {QStringLiteral("permissionLevel"), QStringLiteral("read")}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), true}}));
        // The change is an outgoing event first, recorded with bob's old and
        // new rights in the activity log.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_log"),
                     QStringLiteral("SpaceID = %1 AND Type = %2").arg(spaceID()).arg(int(CDBLogType::LT_UserRightsChanged))),
            1);
        // Both halves are needed: an empty queue alone doesn't show that an upload arrived, and an
        // upload alone may leave events of this Space waiting.
        QVERIFY2(membersScenarioWaitFor([&] { return outgoingEvents() == 0 && logUploads() > uploadsBefore; },
                     kMembersScenarioWaitMs),
            qPrintable(journal()));
        const QSharedPointer<CSpaceUser> user = m_Space->getUser(m_Bob.userID);
        QVERIFY(user);
        // "read" leaves just bit 0x1 of the former 0x541. The getMember call below then checks the
        // way back, from these rights to the level name.
        QCOMPARE(user->getUserRights(), 0x1u);
        const CApiTestReply view = m_Client->postJson(QStringLiteral("getMember"),
            {{QStringLiteral("spaceId"), spaceID()}, {QStringLiteral("addressId"), m_Bob.addressID}});
        QCOMPARE(view.map().value(QStringLiteral("permissionLevel")).toString(), QStringLiteral("read"));
    }

    void kickReachesTheRegistrationClient()
    {
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("kickMember"),
            {{QStringLiteral("spaceId"), spaceID()}, {QStringLiteral("addressId"), m_Bob.addressID}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), true}}));
        // The request names bob by address ID, but the recorded call carries his user ID, so the
        // API has to translate between them. Comparing the full list also proves that one call was
        // made, not two.
        QCOMPARE(CRegServer::instance()->takeCallsForTesting(),
            QStringList {QStringLiteral("sendKickUser %1 %2 0").arg(spaceID()).arg(m_Bob.userID)});
    }
};

KM_TEST_MAIN(TestMembersScenario)
#include "tst_membersscenario.moc"
