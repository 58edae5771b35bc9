/*
 * Drives the agent's local HTTP API inside the test process and checks what arrives at a
 * registration server double. Requests go through post() as real HTTP over loopback; the handlers
 * run the registration client, which talks to the double, and the tests then compare the JSON
 * reply with the double's state and its list of received commands. The fixture, the HTTP server
 * and the two throttles live as long as the process, so init() puts the double and both throttles
 * back before each test function and data row. The HTTP server has to listen before the first
 * post(), because its port is known only then.
 */
#include <unistd.h>

#include <QFile>
#include <QtTest>

#include "RegServerCom/RegAccount.h"
#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/LoginThrottle.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiHttpTestUtil.h"
#include "support/DistributorTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RegRequestFixture.h"
#include "support/TestMain.h"

// App registration and the password reset through the local API, end to end
// against the registration-server double: the real registration client, its
// requests and the double's accounts.
class TestAccountScenario : public QObject
{
    Q_OBJECT

private:
    // Shared by all test functions: set up once, its double reset before each of them, torn down
    // at the end.
    CRegRequestFixture m_Fixture;

    // Goes with the user name "anna" in appRequest(); both have to fit the account the double
    // knows, or the success cases turn into wrong guesses.
    static QString password() { return QLatin1String(CRegRequestFixture::s_Password); }

    // Sends the body as JSON to /api/<function> and returns the parsed reply. A missing reply
    // gives only a warning, and a body that is not a JSON object gives an empty map, so such a
    // failure shows up in the caller's comparisons. Pass status to tell an HTTP failure from an
    // unexpected answer.
    static QVariantMap post(const QByteArray &function, const QVariantMap &body, int *status = nullptr)
    {
        CRawHttpReply reply;
        if (!ApiHttpTestUtil::request(CHttpApi::instance()->serverPort(), "POST", "/api/" + function,
                "Content-Type: application/json\r\n", &reply, QtJson::serialize(body)))
            qWarning("no reply");
        if (status)
            *status = reply.status;
        bool ok = false;
        return QtJson::parse(reply.body, ok).toMap();
    }

    // The back-off's peer of this test's requests over loopback.
    static QString ownPeer() { return QStringLiteral("uid:%1").arg(::geteuid()); }

    // The distributor code is read from the running settings instead of being fixed here, so the
    // request fits whichever code the test process is configured with. Callers replace single
    // fields, such as the user name, by inserting over them.
    static QVariantMap appRequest(const QString &secret)
    {
        const QString distributor = CKernel::sSettings()->getDistributorCode();
        return {{"app", "Phone"}, {"uuid", "8d1c-44"}, {"username", "anna"}, {"password", secret},
            {"distributorcode", distributor}};
    }

private slots:
    void initTestCase()
    {
        // A skip here makes Qt Test leave out all test functions of the class, since without the
        // key the fixture is not set up.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY2(m_Fixture.setUp(), qPrintable(m_Fixture.lastError()));
        CSwitchBoard::instance();
        CKernel::sSettings()->setIsDaemon();
        // Counted, but without waits: the back-off has tests of its own.
        CLoginThrottle::instance()->setDelaysForTesting(0, 0);
        // Port 0 lets the system pick a free port, so parallel test runs do not collide. It has to
        // be allowed before listen(), and the port really in use is then read from serverPort(),
        // as post() does.
        CHttpApi::setAllowPortZeroForTesting(true);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_API_PORT, QStringLiteral("127.0.0.1:0")));
        QVERIFY(CHttpApi::instance()->listen(false));
        QVERIFY(CHttpApi::instance()->serverPort() != 0);
    }

    // Qt Test calls this also when initTestCase() skipped or failed, so it may run without a
    // listening server.
    void cleanupTestCase()
    {
        LoginTestUtil::dropRegistration();
        m_Fixture.tearDown();
    }

    // Qt Test calls this before each data row too. Without the resets the failures would add up:
    // three rows of registerAppWithAWrongGuess() use "anna", and the second of them would start at
    // AppFreeFailures instead of 0. The app throttle of CRegAccount and the login throttle are
    // separate and both need clearing.
    void init()
    {
        QVERIFY2(m_Fixture.resetDouble(), qPrintable(m_Fixture.lastError()));
        CRegAccount::instance()->resetAppThrottleForTesting();
        CLoginThrottle::instance()->resetForTesting();
    }

    // The right credentials register a new device of the user at the
    // server; the agent keeps nothing of it.
    void registerAppWithTheRightPassword()
    {
        // Opened before the first request, so the check at the end covers the log of the whole
        // registration.
        CLogCapture capture;
        // Earlier guesses: the right password clears those at its own name.
        CLoginThrottle *throttle = CLoginThrottle::instance();
        // Recorded in capitals while the request says "anna": the count can only drop to 0 below
        // if both spellings lead to the same target.
        const QString ownName = CLoginThrottle::target(CLoginThrottle::AppPassword, QStringLiteral("ANNA"));
        const QString otherName = CLoginThrottle::target(CLoginThrottle::AppPassword, QStringLiteral("bert"));
        const QString account = CLoginThrottle::target(CLoginThrottle::AccountPassword);
        // One failure for each of the three targets, so afterwards 0 means cleared and 1 means
        // left alone.
        for (const QString &target : {ownName, otherName, account})
            throttle->recordFailure(ownPeer(), target);
        const quint64 ownDevice = CRegServer::instance()->getRegServerDeviceID();
        int status = 0;
        const QVariantMap reply = post("registerApp", appRequest(password()), &status);
        QVERIFY2(status == 200, qPrintable(QString::fromUtf8(QtJson::serialize(reply))));
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
        QCOMPARE(reply.value(QStringLiteral("registered")), QVariant(true));
        const QString deviceId = reply.value(QStringLiteral("deviceid")).toString();
        const QString shadowKey = reply.value(QStringLiteral("shadowkey")).toString();
        QVERIFY(!deviceId.isEmpty());
        QVERIFY(!shadowKey.isEmpty());
        // Shows that the answer came from an exchange with the server and was not made up by the
        // agent.
        QVERIFY(m_Fixture.serviceCommands().contains(QStringLiteral("connect")));

        // The double keeps a device in two places, in a table keyed by the device ID as text and
        // in the list of its user. Both are checked, as a registration that reached just one of
        // them would be incomplete.
        const QVariantMap state = m_Fixture.server().state();
        const QVariantMap device = state.value(QStringLiteral("devices")).toMap().value(deviceId).toMap();
        QCOMPARE(device.value(QStringLiteral("user")).toString(), QStringLiteral("anna"));
        QVERIFY(device.value(QStringLiteral("name")).toString().startsWith(QStringLiteral("Phone~")));
        QVariantList devices
            = state.value(QStringLiteral("users")).toMap().value(QStringLiteral("anna")).toMap().value(QStringLiteral("devices")).toList();
        // The reply holds the ID as text while the user's list holds numbers, so the ID is looked
        // up in both integer types a list entry may have.
        QVERIFY(devices.contains(QVariant(deviceId.toLongLong())) || devices.contains(QVariant(deviceId.toInt())));
        QCOMPARE(shadowKey,
            state.value(QStringLiteral("users")).toMap().value(QStringLiteral("anna")).toMap().value(QStringLiteral("shadowkey")).toString());
        // This agent's own registration is untouched.
        QCOMPARE(CRegServer::instance()->getRegServerDeviceID(), ownDevice);
        // Success clears the back-off for this user name only. Knowing one app password must not
        // wipe the guesses made at another name or at the account password.
        QCOMPARE(throttle->failureCount(ownPeer(), ownName), 0);
        QCOMPARE(throttle->failureCount(ownPeer(), otherName), 1);
        QCOMPARE(throttle->failureCount(ownPeer(), account), 1);
        // Neither secret may reach the log, at whatever step of the registration it was written.
        for (const QString &text : capture.texts()) {
            QVERIFY2(!text.contains(password()), qPrintable(text.left(200)));
            QVERIFY2(!text.contains(shadowKey), qPrintable(text.left(200)));
        }
    }

    // What an app does with the device it registered: it checks it and
    // removes it at the registration server in use, authorised by the
    // device's ID and shadow key; a wrong shadow key changes nothing.
    void appDeviceIsCheckedAndRemovedAtTheServer()
    {
        // The device's key, made small ahead (the activation check sends it).
        QVERIFY(m_Fixture.prepareNextDeviceKey());
        const QVariantMap registered = post("registerApp", appRequest(password()));
        QCOMPARE(registered.value(QStringLiteral("registered")), QVariant(true));
        const QString deviceId = registered.value(QStringLiteral("deviceid")).toString();
        const QString shadowKey = registered.value(QStringLiteral("shadowkey")).toString();
        QVERIFY(!deviceId.isEmpty());
        QVERIFY(m_Fixture.serviceCommands().contains(QStringLiteral("isActivated")));
        // Reads the double's state anew at each call. It is true if either the device table or the
        // user's list still has the device, so !known() proves that it is gone from both.
        const auto known = [this, &deviceId] {
            const QVariantMap state = m_Fixture.server().state();
            const QVariantList devices = state.value(QStringLiteral("users")).toMap().value(QStringLiteral("anna"))
                                             .toMap().value(QStringLiteral("devices")).toList();
            return state.value(QStringLiteral("devices")).toMap().contains(deviceId)
                || devices.contains(QVariant(deviceId.toLongLong())) || devices.contains(QVariant(deviceId.toInt()));
        };
        QVERIFY(known());
        const QVariantMap device {{"username", "anna"}, {"deviceid", deviceId}, {"shadowkey", shadowKey}};
        // The flags expected from a verification; no case here expects a duplicate registration.
        const auto verified = [](bool password, bool isRegistered) {
            return QVariantMap {{"passwordok", password}, {"duplicate_registration", false},
                {"registered", isRegistered}};
        };
        // Cuts a reply down to the three flags, so that other entries such as "result" do not
        // disturb the comparison with verified().
        const auto flagsOf = [](const QVariantMap &reply) {
            QVariantMap flags;
            for (const char *key : {"passwordok", "duplicate_registration", "registered"})
                flags.insert(QLatin1String(key), reply.value(QLatin1String(key)));
            return flags;
        };

        // A wrong shadow key: the server refuses it, nothing is removed.
        QVariantMap wrong = device;
        wrong.insert(QStringLiteral("shadowkey"), QStringLiteral("not-the-shadow-key"));
        QVariantMap reply = post("verifyAppRegisteration", wrong);
        QVERIFY2(reply.value(QStringLiteral("result")).toBool(), qPrintable(QString::fromUtf8(QtJson::serialize(reply))));
        // A refused verification is still a successful call: "result" is true and the flags carry
        // the refusal. deregisterApp reports the same wrong key as an error instead.
        QCOMPARE(flagsOf(reply), verified(false, false));
        reply = post("deregisterApp", wrong);
        QCOMPARE(reply.value(QStringLiteral("error")).toInt(), 21);
        QVERIFY(known());

        reply = post("verifyAppRegisteration", device);
        QVERIFY2(reply.value(QStringLiteral("result")).toBool(), qPrintable(QString::fromUtf8(QtJson::serialize(reply))));
        QCOMPARE(flagsOf(reply), verified(true, true));
        QVERIFY(m_Fixture.serviceCommands().contains(QStringLiteral("getinfo")));

        int status = 0;
        reply = post("deregisterApp", device, &status);
        QVERIFY2(status == 200, qPrintable(QString::fromUtf8(QtJson::serialize(reply))));
        // The whole map is compared, so an additional entry in the reply fails the test as well.
        QCOMPARE(reply, QVariantMap({{QStringLiteral("result"), true}}));
        QVERIFY(!known());

        // The same, formerly right data now gives the flags of a wrong key: once the device is
        // gone, its shadow key proves nothing.
        reply = post("verifyAppRegisteration", device);
        QVERIFY2(reply.value(QStringLiteral("result")).toBool(), qPrintable(QString::fromUtf8(QtJson::serialize(reply))));
        QCOMPARE(flagsOf(reply), verified(false, false));
        // This agent's own device is untouched.
        QCOMPARE(CRegServer::instance()->getRegServerDeviceID(), quint64(7));
        QVERIFY(m_Fixture.server().state().value(QStringLiteral("devices")).toMap().contains(QStringLiteral("7")));
    }

    // A wrong guess is refused whether the server answers it armoured or in
    // plain (as a server may): the app learns "bad password" or "bad user",
    // the guess counts against the peer for the back-off (under its user
    // name), and after CRegAccount::AppFreeFailures of them the name gets
    // "busy" without the server being asked.
    void registerAppWithAWrongGuess_data()
    {
        // An empty "fault" leaves the double as it is; otherwise the map is handed to its
        // addFault() and changes how it answers "connect".
        QTest::addColumn<QString>("userName");
        QTest::addColumn<QVariantMap>("fault");
        QTest::addColumn<bool>("badUser");
        QTest::addColumn<bool>("badPassword");
        QTest::newRow("wrong password, armoured") << "anna" << QVariantMap() << false << true;
        QTest::newRow("wrong password, in plain")
            << "anna" << QVariantMap {{"command", "connect"}, {"action", "plain"}, {"count", 100}} << false << true;
        QTest::newRow("unknown user, the reply's status") << "nobody" << QVariantMap() << true << false;
        QTest::newRow("unknown user, the reply's status in plain")
            << "nobody" << QVariantMap {{"command", "connect"}, {"action", "plain"}, {"count", 100}} << true << false;
        // The user name is the existing "anna" here, so the expected "bad user" can come only from
        // the exception the fault injects, not from a name the double does not know.
        QTest::newRow("unknown user, in plain")
            << "anna"
            << QVariantMap {{"command", "connect"}, {"action", "exception"}, {"primary", -30100}, {"plain", true},
                   {"count", 100}}
            << true << false;
    }

    void registerAppWithAWrongGuess()
    {
        QFETCH(QString, userName);
        QFETCH(QVariantMap, fault);
        QFETCH(bool, badUser);
        QFETCH(bool, badPassword);
        if (!fault.isEmpty())
            QVERIFY(m_Fixture.server().addFault(fault) >= 0);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        const QString target = CLoginThrottle::target(CLoginThrottle::AppPassword, userName);
        QVariantMap request = appRequest(QStringLiteral("not-the-password"));
        request.insert(QStringLiteral("username"), userName);
        // Uses up the free failures one by one. Each guess is answered with status 200 and
        // "result" true, because a refused registration is a valid answer; the flags tell the app
        // what was wrong, and the count for this name rises by exactly one per guess.
        for (int i = 0; i < CRegAccount::AppFreeFailures; ++i) {
            int status = 0;
            const QVariantMap reply = post("registerApp", request, &status);
            QVERIFY2(status == 200, qPrintable(QString::fromUtf8(QtJson::serialize(reply))));
            QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
            QCOMPARE(reply.value(QStringLiteral("registered")), QVariant(false));
            QCOMPARE(reply.value(QStringLiteral("bad_user")), QVariant(badUser));
            QCOMPARE(reply.value(QStringLiteral("bad_passwd")), QVariant(badPassword));
            QVERIFY(!reply.contains(QStringLiteral("deviceid")));
            QCOMPARE(throttle->failureCount(ownPeer(), target), i + 1);
        }
        // Taken after the last free guess. If the next request were passed on, the number of
        // "connect" commands would grow, so an equal number proves that the agent refused it by
        // itself.
        const int connects = m_Fixture.serviceCommands().count(QStringLiteral("connect"));
        const QVariantMap locked = post("registerApp", request);
        QCOMPARE(locked.value(QStringLiteral("error")).toInt(), 60);
        QCOMPARE(m_Fixture.serviceCommands().count(QStringLiteral("connect")), connects);
        // Not a guess: the server was not asked.
        QCOMPARE(throttle->failureCount(ownPeer(), target), CRegAccount::AppFreeFailures);
    }

    // The reply says only that the request was accepted, so the proof that it reached the server
    // is the mail the double recorded.
    void requestResetPasswordReachesTheServer()
    {
        int status = 0;
        const QVariantMap reply = post("requestResetPassword", {{"username", "anna"}}, &status);
        QVERIFY2(status == 200, qPrintable(QString::fromUtf8(QtJson::serialize(reply))));
        QCOMPARE(reply, QVariantMap({{QStringLiteral("result"), true}}));
        bool recorded = false;
        // Searches all recorded mails, since the wanted one need not be the first or the only one.
        // Kind and user name have to match in the same entry.
        for (const QVariant &email : m_Fixture.server().state().value(QStringLiteral("emails")).toList()) {
            const QVariantMap entry = email.toMap();
            recorded = recorded
                || (entry.value(QStringLiteral("kind")) == QLatin1String("password")
                    && entry.value(QStringLiteral("username")) == QLatin1String("anna"));
        }
        QVERIFY(recorded);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its generated moc source has to be
// included after it.
KM_TEST_MAIN(TestAccountScenario)
#include "tst_accountscenario.moc"
