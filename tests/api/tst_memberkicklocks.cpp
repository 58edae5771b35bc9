#include <atomic>
#include <memory>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "cryptography/HVPG.h"
#include "db/DBAPI.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Kernel.h"
#include "support/ApiTestClient.h"
#include "support/DeviceMessageFixture.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// How long the double keeps a request at most before the test lets it go;
// a write that needs a lock the kick holds would wait all that time. A hang
// guard: a write that needs no such lock ends long before, however loaded
// the machine.
const int kMemberKickLocksHoldMs = 60000;
// A safety net only, for the double to report the request it holds.
const int kMemberKickLocksWaitMs = 120000;

} // namespace

// "kickMember" over the HTTP API while the registration server keeps its
// answer: the kick holds neither the database lock nor the Space's lock over
// the round trip, so another thread's write to the Space completes while the
// answer is still outstanding. The same for the fetch of the server key that
// a request without it makes first.
class TestMemberKickLocks : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    CDeviceMessageFixture m_Fix;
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

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
        QVERIFY2(m_Fix.start(), qPrintable(m_Fix.lastError()));
    }

    void cleanupTestCase() { m_Fix.stop(); }

    void init()
    {
        QVERIFY2(m_Fix.setUp(), qPrintable(m_Fix.lastError()));
        QVERIFY2(m_Fix.addRemoteUser(QStringLiteral("bob"), {50}), qPrintable(m_Fix.lastError()));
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
        m_Client.reset();
        m_Fix.tearDown();
    }

    void noLockOverTheRoundTrip_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<bool>("withoutServerKey");
        QTest::newRow("the kick message") << QStringLiteral("send") << false;
        QTest::newRow("the server key") << QStringLiteral("serverkey") << true;
    }

    void noLockOverTheRoundTrip()
    {
        QFETCH(QString, held);
        QFETCH(bool, withoutServerKey);
        const QSharedPointer<CSpace> space = m_Fix.spaces().addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 spaceID = space->getSpaceID();
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.regServerName = QLatin1String(CDeviceMessageFixture::s_Server);
        bob.email = QStringLiteral("bob@example.org");
        bob.rights = 0x541;
        bob.devices << CSpaceFixture::DeviceOptions();
        const CSpaceFixture::Member member = m_Fix.spaces().addMember(spaceID, bob);
        QVERIFY(member.userID != 0);
        if (withoutServerKey) {
            HVPG hvpg;
            QVERIFY(hvpg.deleteKey(QStringLiteral("regserver::") + QLatin1String(CDeviceMessageFixture::s_Server)));
        }
        QVERIFY(m_Fix.reg().addFault(
                    {{QStringLiteral("command"), held}, {QStringLiteral("action"), QStringLiteral("hold")}})
            >= 0);

        // Watches the double; once it holds the request, a write to the
        // Space on a thread of its own, and the request goes on when the
        // write is done or the hold time is over.
        std::atomic<bool> sawHeld {false};
        std::atomic<bool> wroteWhileHeld {false};
        std::atomic<bool> writeOk {false};
        std::atomic<qint64> writeMs {-1};
        CRegServerDouble &reg = m_Fix.reg();
        QThread *watcher = QThread::create([&] {
            const QDeadlineTimer deadline(kMemberKickLocksWaitMs);
            while (!deadline.hasExpired()) {
                if (reg.state().value(QStringLiteral("held")).toInt() > 0) {
                    sawHeld = true;
                    break;
                }
                QThread::msleep(20);
            }
            if (sawHeld) {
                std::atomic<bool> done {false};
                QThread *writer = QThread::create([&] {
                    QElapsedTimer timer;
                    timer.start();
                    writeOk = writeToSpace(spaceID);
                    writeMs = timer.elapsed();
                    done = true;
                });
                writer->start();
                writer->wait(kMemberKickLocksHoldMs);
                wroteWhileHeld = done.load();
                reg.control(QStringLiteral("release"));
                writer->wait();
                delete writer;
            }
        });
        watcher->start();
        const CApiTestReply reply = m_Client->postJson(
            QStringLiteral("kickMember"), {{QStringLiteral("spaceId"), spaceID}, {QStringLiteral("addressId"), member.addressID}});
        QVERIFY(watcher->wait(kMemberKickLocksWaitMs));
        delete watcher;
        QVERIFY(reply.received);
        QCOMPARE(reply.status, 200);
        QVERIFY(sawHeld.load());
        QVERIFY2(wroteWhileHeld.load(), qPrintable(QStringLiteral("write took %1 ms").arg(writeMs.load())));
        QVERIFY(writeOk.load());
        if (!withoutServerKey) {
            QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), true}}));
            const QSharedPointer<CSpaceUser> user = space->getUser(member.userID);
            QVERIFY(!user || user->getUserStatus() != CSpaceUser::U_ACTIVE);
        }
    }
};

KM_TEST_MAIN(TestMemberKickLocks)
#include "tst_memberkicklocks.moc"
