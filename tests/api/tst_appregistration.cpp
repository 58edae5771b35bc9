/*
 * Drives registerApp, deregisterApp and verifyAppRegisteration with JSON requests and checks two
 * things for each: the reply the app gets, and the exact list of calls made to the registration
 * engine. A test fills a CScriptedRegAccount with the answers to give, installs it through a
 * scoped guard before posting, and compares engine.calls afterwards. init() and cleanup() give
 * each test and each data row a new login fixture, a new client and a reset throttle. One log
 * capture spans the whole run, and cleanupTestCase() searches it for the password and the shadow
 * key.
 */
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegAccount.h"
#include "api/ApiResponse.h"
#include "api/LoginThrottle.h"
#include "RegServerCom/RegServer.h"
#include "kernel/Phrase.h"
#include "support/ApiTestClient.h"
#include "support/LogCapture.h"
#include "support/ScriptedRegAccount.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Both values are used in requests and scripts and are searched for in the log at the end. They
// must stay unusual enough not to turn up there by chance.
const char kAppregistrationPassword[] = "App-Pass-9931";
const char kAppregistrationShadowKey[] = "shadow-5f0e27c4";

QString appregistrationText(const char *text)
{
    return QString::fromLatin1(text);
}

// Takes the expected text from the translation function itself, so the tables do not repeat its
// wording. The second argument is the user name in most rows and "?" where the request had none.
QString appregistrationPhrase(int code, const QString &text)
{
    return CRegServer::translateServerStatus(CRegResult::Code(code), text, CRegServer::PT_Password).toString();
}

// A complete body with all five parameters. Tests remove or replace single keys to get the faulty
// ones.
QVariantMap appregistrationRequest(const QString &userName = QStringLiteral("anna"))
{
    return {{"app", "Phone"}, {"uuid", "uuid-1"}, {"username", userName},
        {"password", appregistrationText(kAppregistrationPassword)}, {"distributorcode", "D1"}};
}

} // namespace

// The app registration functions over loopback, without a session as the
// apps call them; the registration client and key store behind them are
// scripted.
class TestAppRegistration : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    // Lives from initTestCase() to cleanupTestCase(), not per test, so that the final search
    // covers the log of all tests.
    std::unique_ptr<CLogCapture> m_Capture;
    std::unique_ptr<CApiLoginFixture> m_Login;
    std::unique_ptr<CApiTestClient> m_Client;

    static QString hashOf(const QString &text) { return CRegServer::instance()->getMD6Hash(text, nullptr); }

    // The device name of the user name the app gave.
    static QString deviceName(const QString &userName = QStringLiteral("anna"))
    {
        // User name and uuid are joined without a separator, so the default hashes "annauuid-1".
        // The prefix is the "app" value of the request, followed by a tilde.
        return QStringLiteral("Phone~") + hashOf(userName + QStringLiteral("uuid-1"));
    }

    // Builds the line the scripted engine records for a connect: server, user name, password hash,
    // device name and distributor code. userName is the name sent to the server, while given is
    // the one the app supplied and affects only the device name. The two differ when an e-mail
    // address was resolved to a user.
    static QString connectCall(const QString &server, const QString &userName, const QString &given = QStringLiteral("anna"))
    {
        // The arg() overload with several strings replaces all markers in one pass, so a percent
        // sign inside a value cannot be taken for a marker.
        return QStringLiteral("connect %1|%2|%3|%4|D1")
            .arg(server, userName, hashOf(appregistrationText(kAppregistrationPassword)), deviceName(given));
    }

    // Gives code and message as one string, such as "60 ..." for a throttled call, and a null
    // string when there was no error.
    static QString errorOf(const CApiTestReply &reply)
    {
        return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

    // The reply of a refused registration: no device, the flags.
    static QVariantMap refused(bool badUser, bool badPassword, bool duplicate, const QString &message = QString())
    {
        // A refusal is still a successful API call, so result is true and the flags carry the
        // reason. bad_app and bad_distributor are false in all rows of the table.
        return {{"result", true}, {"result_message", message}, {"registered", false}, {"bad_app", false},
            {"bad_user", badUser}, {"bad_passwd", badPassword}, {"duplicate_registration", duplicate},
            {"bad_distributor", false}};
    }

private slots:
    void initTestCase()
    {
        // Started before the agent, so that its start-up entries are searched too.
        m_Capture.reset(new CLogCapture);
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
        // The table's refusals count for the back-off; its waits have tests
        // of their own.
        CLoginThrottle::instance()->setDelaysForTesting(0, 0);
    }

    void cleanupTestCase()
    {
        // The texts are copied out before the capture is destroyed.
        const QStringList texts = m_Capture->texts();
        m_Capture.reset();
        // An empty list would let the loop below pass without having checked anything.
        QVERIFY(!texts.isEmpty());
        for (const QString &text : texts) {
            QVERIFY2(!text.contains(appregistrationText(kAppregistrationPassword)), qPrintable(text.left(200)));
            QVERIFY2(!text.contains(appregistrationText(kAppregistrationShadowKey)), qPrintable(text.left(200)));
        }
    }

    // Runs before each data row as well. Most rows use the name "anna", so without the reset their
    // refusals would add up and later rows would get the throttle's 503 instead of the scripted
    // answer.
    void init()
    {
        CLoginThrottle::instance()->resetForTesting();
        m_Login.reset(new CApiLoginFixture);
        QVERIFY(m_Login->isValid());
        m_Client.reset(new CApiTestClient);
        // Apps have no session.
        m_Client->setSendSession(false);
    }

    void cleanup()
    {
        // Taken down in the reverse order of init(), so the client is gone before the login
        // fixture it was created under.
        m_Client.reset();
        m_Login.reset();
    }

    // The "connect" list of a script holds the engine's answers in order, and its last one is
    // repeated when more calls come. An answer with "status" is a normal result from the server,
    // one with "code" is a failure of the call.
    void registerApp_data()
    {
        QTest::addColumn<QVariantMap>("body");
        QTest::addColumn<QVariantMap>("script");
        QTest::addColumn<int>("status");
        QTest::addColumn<QVariantMap>("reply");
        QTest::addColumn<QStringList>("calls");

        const QString shadow = appregistrationText(kAppregistrationShadowKey);
        const QVariantMap registered {{"status", 0}, {"deviceid", "17"}, {"shadowkey", shadow}};
        const QVariantMap success {{"result", true}, {"result_message", ""}, {"registered", true},
            {"deviceid", "17"}, {"shadowkey", shadow}};
        // The first call of each row that uses the plain user name. It goes to server Alpha, and
        // the rows with a switch append their calls to it.
        const QString first = connectCall(QStringLiteral("Alpha"), QStringLiteral("anna"));
        auto status = [](int value) { return QVariantMap {{"connect", QVariantList {QVariantMap {{"status", value}}}}}; };

        // A registration is followed by an activation that names the new device ID and the server
        // that accepted it. Refused rows have no such call.
        QTest::newRow("0: registered") << appregistrationRequest() << QVariantMap {{"connect", QVariantList {registered}}}
                                       << 200 << success << QStringList {first, "activated 17|Alpha"};
        // Statuses -2, -14, -22 and -23 all count as a wrong user, -3 as a wrong password and -29
        // as a duplicate. Another one, here -7, sets no flag but is still a refusal with HTTP
        // status 200.
        QTest::newRow("-2: unknown user") << appregistrationRequest() << status(-2) << 200
                                          << refused(true, false, false) << QStringList {first};
        QTest::newRow("-3: wrong password") << appregistrationRequest() << status(-3) << 200
                                            << refused(false, true, false) << QStringList {first};
        QTest::newRow("-14") << appregistrationRequest() << status(-14) << 200 << refused(true, false, false)
                             << QStringList {first};
        QTest::newRow("-22") << appregistrationRequest() << status(-22) << 200 << refused(true, false, false)
                             << QStringList {first};
        QTest::newRow("-23") << appregistrationRequest() << status(-23) << 200 << refused(true, false, false)
                             << QStringList {first};
        QTest::newRow("-29: duplicate") << appregistrationRequest() << status(-29) << 200
                                        << refused(false, false, true) << QStringList {first};
        QTest::newRow("another status") << appregistrationRequest() << status(-7) << 200
                                        << refused(false, false, false) << QStringList {first};
        // The same -3 can come as the call's failure code instead of its status; the app must not
        // see a difference.
        QTest::newRow("-3 as the server's exception")
            << appregistrationRequest() << QVariantMap {{"connect", QVariantList {QVariantMap {{"code", -3}}}}} << 200
            << refused(false, true, false) << QStringList {first};
        // Status -13 can name another server to go to. Without a name there is nowhere to switch,
        // so the engine is not even asked for an authorization.
        QTest::newRow("-13 without another server's name")
            << appregistrationRequest() << status(-13) << 200 << refused(false, false, false) << QStringList {first};
        QTest::newRow("-13, server not authorized")
            << appregistrationRequest()
            << QVariantMap {{"connect", QVariantList {QVariantMap {{"status", -13}, {"servername", "Beta"}}}}}
            << 200 << refused(false, false, false) << QStringList {first, "authorized Beta"};
        // After the authorization the same request is sent to Beta, with the same device name. The
        // activation then has to name Beta too, since that is where the device was registered.
        QTest::newRow("-13, then registered at the other server")
            << appregistrationRequest()
            << QVariantMap {{"authorized", true},
                   {"connect", QVariantList {QVariantMap {{"status", -13}, {"servername", "Beta"}}, registered}}}
            << 200 << success
            << QStringList {first, "authorized Beta", connectCall(QStringLiteral("Beta"), QStringLiteral("anna")),
                   "activated 17|Beta"};
        // A failure during the switch ends as a plain refusal, unlike a failure of the first
        // connect, which is reported as an error further down.
        QTest::newRow("-13, the switch fails")
            << appregistrationRequest()
            << QVariantMap {{"authorized", true},
                   {"connect", QVariantList {QVariantMap {{"status", -13}, {"servername", "Beta"}},
                                   QVariantMap {{"code", -1018}}}}}
            << 200 << refused(false, false, false)
            << QStringList {first, "authorized Beta", connectCall(QStringLiteral("Beta"), QStringLiteral("anna"))};
        // Gamma is neither checked nor contacted. The limit of one switch keeps servers that point
        // at each other from sending a request round in circles.
        QTest::newRow("-13 twice: one switch only")
            << appregistrationRequest()
            << QVariantMap {{"authorized", true},
                   {"connect", QVariantList {QVariantMap {{"status", -13}, {"servername", "Beta"}},
                                   QVariantMap {{"status", -13}, {"servername", "Gamma"}}}}}
            << 200 << refused(false, false, false)
            << QStringList {first, "authorized Beta", connectCall(QStringLiteral("Beta"), QStringLiteral("anna"))};

        // An e-mail address as the user name.
        const QString email = QStringLiteral("anna@example.org");
        // Here both names are the address, so the device name is made from it as well.
        const QString byEmail = connectCall(QStringLiteral("Alpha"), email, email);
        // The device name stays the one of the name given.
        const QString retried = connectCall(QStringLiteral("Alpha"), QStringLiteral("anna"), email);
        // A -2 for an address leads to a look-up of its users. With exactly one hit the
        // registration is tried again under that name.
        QTest::newRow("e-mail, one user: one retry with that name")
            << appregistrationRequest(email)
            << QVariantMap {{"emailLogin", true}, {"users", QStringList {"anna"}},
                   {"connect", QVariantList {QVariantMap {{"status", -2}}, registered}}}
            << 200 << success
            << QStringList {byEmail, "users " + email, retried,
                   "activated 17|Alpha"};
        // The script's single -2 answers both connects. The second refusal is final: there is no
        // further look-up.
        QTest::newRow("e-mail, one user, unknown again")
            << appregistrationRequest(email)
            << QVariantMap {{"emailLogin", true}, {"users", QStringList {"anna"}}, {"connect", QVariantList {QVariantMap {{"status", -2}}}}}
            << 200 << refused(true, false, false)
            << QStringList {byEmail, "users " + email, retried};
        // With two hits the choice is the user's, so nothing is retried and the message asks for
        // it.
        QTest::newRow("e-mail, two users")
            << appregistrationRequest(email)
            << QVariantMap {{"emailLogin", true}, {"users", QStringList {"anna", "anna2"}}, {"connect", QVariantList {QVariantMap {{"status", -2}}}}}
            << 200 << refused(true, false, false, appregistrationPhrase(CRegResult::SelectUser, email))
            << QStringList {byEmail, "users " + email};
        // A failed look-up is not reported as such; the refusal of the first connect stands,
        // without a message.
        QTest::newRow("e-mail, look-up failed")
            << appregistrationRequest(email)
            << QVariantMap {{"emailLogin", true}, {"usersCode", -2000}, {"connect", QVariantList {QVariantMap {{"status", -2}}}}}
            << 200 << refused(true, false, false) << QStringList {byEmail, "users " + email};
        QTest::newRow("e-mail, setting off")
            << appregistrationRequest(email) << QVariantMap {{"connect", QVariantList {QVariantMap {{"status", -2}}}}}
            << 200 << refused(true, false, false) << QStringList {byEmail};

        // A failure code that is no known refusal becomes an API error: status 400, code 21 and
        // the translated text, where a refusal would give 200 with flags.
        QTest::newRow("transport failure")
            << appregistrationRequest() << QVariantMap {{"connect", QVariantList {QVariantMap {{"code", -2000}}}}}
            << 400
            << QVariantMap {{"result", false}, {"error", 21},
                   {"error_message", appregistrationPhrase(-2000, QStringLiteral("anna"))}}
            << QStringList {first};

        // The first missing key in the table's order.
        const QStringList keys {"app", "uuid", "username", "password", "distributorcode"};
        // Row i lacks key i and all keys after it, except that key i + 1 is put back with an empty
        // value. For i = 1, "app" is present, "uuid" is missing and "username" is empty, and the
        // error must name "uuid". The last row has no next key, so only "distributorcode" is
        // missing. No row may reach the engine.
        for (int i = 0; i < keys.size(); ++i) {
            QVariantMap body = appregistrationRequest();
            for (int j = i; j < keys.size(); ++j)
                body.remove(keys.at(j));
            if (i + 1 < keys.size())
                body.insert(keys.at(i + 1), QString());
            QTest::addRow("missing %s", qPrintable(keys.at(i)))
                << body << QVariantMap() << 400
                << QVariantMap {{"result", false}, {"error", 20},
                       {"error_message", QStringLiteral("Missing Parameter: '%1'").arg(keys.at(i))}}
                << QStringList();
        }
        QVariantMap emptyPassword = appregistrationRequest();
        emptyPassword.insert(QStringLiteral("password"), QString());
        QTest::newRow("empty password")
            << emptyPassword << QVariantMap() << 400
            << QVariantMap {{"result", false}, {"error", 20}, {"error_message", "Missing Parameter: 'password'"}}
            << QStringList();
    }

    void registerApp()
    {
        QFETCH(QVariantMap, body);
        QFETCH(QVariantMap, script);
        QFETCH(int, status);
        QFETCH(QVariantMap, reply);
        QFETCH(QStringList, calls);
        CScriptedRegAccount engine(script);
        // Declared after the engine and therefore destroyed first, so the guard does not outlive
        // the object it points to. Both have to exist before the request is posted.
        CRegAccount::CScopedInstanceForTesting guard(&engine);
        const CApiTestReply answer = m_Client->postJson(QStringLiteral("registerApp"), body);
        QVERIFY(answer.received);
        QVERIFY2(answer.status == status, answer.body.constData());
        // An error object also names its HTTP status.
        if (reply.contains(QStringLiteral("error")))
            reply.insert(QStringLiteral("status_code"), status);
        // Compares the whole map, so an extra key in the reply fails as well; the body is printed
        // to show which one.
        QVERIFY2(answer.map() == reply, answer.body.constData());
        QCOMPARE(engine.calls, calls);
    }

    // The same user and installation always give the same device name.
    void sameDeviceNameTwice()
    {
        // The engine refuses each time, but three refusals stay below the limit, so all three
        // requests reach it and leave a call to compare.
        CScriptedRegAccount engine({{"connect", QVariantList {QVariantMap {{"status", -29}}}}});
        CRegAccount::CScopedInstanceForTesting guard(&engine);
        for (int i = 0; i < 2; ++i)
            QCOMPARE(m_Client->postJson(QStringLiteral("registerApp"), appregistrationRequest()).status, 200);
        QCOMPARE(engine.calls.size(), 2);
        QCOMPARE(engine.calls.at(0), engine.calls.at(1));
        QVERIFY(engine.calls.at(0).contains(deviceName()));
        // Another installation is another device.
        QVariantMap other = appregistrationRequest();
        other.insert(QStringLiteral("uuid"), QStringLiteral("uuid-2"));
        QCOMPARE(m_Client->postJson(QStringLiteral("registerApp"), other).status, 200);
        QVERIFY(!engine.calls.at(2).contains(deviceName()));
    }

    // After five refusals of one user name the server is not asked for a
    // quarter of an hour; other names and correct callers see no change.
    void repeatedFailuresAreThrottled()
    {
        // Lets the test pass the lock time without waiting for it.
        CFakeClock clock;
        CScriptedRegAccount engine({{"connect", QVariantList {QVariantMap {{"status", -3}}}}});
        CRegAccount::CScopedInstanceForTesting guard(&engine);
        for (int i = 0; i < CRegAccount::AppFreeFailures; ++i) {
            const CApiTestReply reply = m_Client->postJson(QStringLiteral("registerApp"), appregistrationRequest());
            QCOMPARE(reply.map().value(QStringLiteral("bad_passwd")), QVariant(true));
        }
        QCOMPARE(engine.calls.size(), CRegAccount::AppFreeFailures);

        // The name is locked now. The reply is a 503 with code 60, and the unchanged call count
        // below shows that the engine was not asked.
        CApiTestReply reply = m_Client->postJson(QStringLiteral("registerApp"), appregistrationRequest());
        QCOMPARE(reply.status, 503);
        QCOMPARE(errorOf(reply), QStringLiteral("60 %1").arg(CApiResponse::getDefaultMessage(CApiResponse::AE_TemporarilyUnavailable)));
        // The letter case of the name changes nothing.
        reply = m_Client->postJson(QStringLiteral("registerApp"), appregistrationRequest(QStringLiteral("ANNA")));
        QCOMPARE(reply.error(), 60);
        QCOMPARE(engine.calls.size(), CRegAccount::AppFreeFailures);

        // Another name is asked.
        engine.setScript({{"connect", QVariantList {QVariantMap {{"status", 0}, {"deviceid", "4"}}}}});
        // The lock belongs to the user name, so "bob" gets through while "anna" is still refused.
        reply = m_Client->postJson(QStringLiteral("registerApp"), appregistrationRequest(QStringLiteral("bob")));
        QCOMPARE(reply.map().value(QStringLiteral("registered")), QVariant(true));

        // One second before the end the name is still locked; after exactly AppLockMs it is free.
        // The attempts made in between must not extend the lock, or the request after the second
        // step would fail.
        clock.advance(CRegAccount::AppLockMs - 1000);
        QCOMPARE(m_Client->postJson(QStringLiteral("registerApp"), appregistrationRequest()).error(), 60);
        clock.advance(1000);
        reply = m_Client->postJson(QStringLiteral("registerApp"), appregistrationRequest());
        QCOMPARE(reply.map().value(QStringLiteral("registered")), QVariant(true));

        // Four refusals and a success: the count starts again.
        engine.setScript({{"connect", QVariantList {QVariantMap {{"status", -2}}, QVariantMap {{"status", -3}},
                                          QVariantMap {{"status", -2}}, QVariantMap {{"status", -3}},
                                          QVariantMap {{"status", 0}}, QVariantMap {{"status", -3}}}}});
        // The answers are four refusals, a success and another refusal. Had the success not
        // cleared the count, the last would be the fifth refusal and the request after the loop
        // would get 503.
        for (int i = 0; i < 6; ++i)
            QCOMPARE(m_Client->postJson(QStringLiteral("registerApp"), appregistrationRequest()).status, 200);
        // Five refusals in all, but not in a row.
        QCOMPARE(m_Client->postJson(QStringLiteral("registerApp"), appregistrationRequest()).status, 200);
        // The first phase made AppFreeFailures calls. "bob" and the unlocked "anna" add a connect
        // and an activation each, which makes 4. The loop adds six connects and one activation,
        // and the last request one connect, which makes 8.
        QCOMPARE(engine.calls.size(), CRegAccount::AppFreeFailures + 4 + 8);
    }

    void deviceFunctions_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QVariantMap>("body");
        QTest::addColumn<QVariantMap>("script");
        QTest::addColumn<int>("status");
        QTest::addColumn<QVariantMap>("reply");
        QTest::addColumn<QStringList>("calls");

        const QString shadow = appregistrationText(kAppregistrationShadowKey);
        const QVariantMap device {{"username", "anna"}, {"deviceid", "17"}, {"shadowkey", shadow}};
        const QVariantMap ok {{"result", true}};
        // A verification that could be carried out is a successful call, whatever it found; the
        // outcome is in the three flags and the message.
        auto verified = [](const QString &message, bool password, bool duplicate, bool registered) {
            return QVariantMap {{"result", true}, {"result_message", message}, {"passwordok", password},
                {"duplicate_registration", duplicate}, {"registered", registered}};
        };
        auto error = [](int code, const QString &text) {
            return QVariantMap {{"result", false}, {"error", code}, {"error_message", text}};
        };

        // Both functions need the same two parameters. One row leaves the parameter out and the
        // other sends it empty, and both must count as missing.
        for (const char *function : {"deregisterApp", "verifyAppRegisteration"}) {
            const QString name = QString::fromLatin1(function);
            QTest::addRow("%s without deviceid", function)
                << name << QVariantMap {{"shadowkey", shadow}} << QVariantMap() << 400
                << error(20, "Missing Parameter: 'deviceid'") << QStringList();
            QTest::addRow("%s without shadowkey", function)
                << name << QVariantMap {{"deviceid", "17"}, {"shadowkey", ""}} << QVariantMap() << 400
                << error(20, "Missing Parameter: 'shadowkey'") << QStringList();
        }
        // Nothing is sent without the device's key, so nothing is removed:
        // a refusal, not a success.
        QTest::newRow("deregisterApp without a private key")
            << "deregisterApp" << device << QVariantMap() << 400
            << error(21, "Private key for device not found") << QStringList {"key 17::Alpha"};
        QTest::newRow("deregisterApp removed")
            << "deregisterApp" << device << QVariantMap {{"privateKey", true}} << 200 << ok
            << QStringList {"key 17::Alpha", "remove 17"};
        // The key was found but the server refused the removal, so the app gets error 21 with the
        // translated reason. The user name serves only for that text, and the next row shows that
        // "?" takes its place when it is not given.
        QTest::newRow("deregisterApp refused")
            << "deregisterApp" << device << QVariantMap {{"privateKey", true}, {"removeCode", -10}} << 400
            << error(21, appregistrationPhrase(-10, QStringLiteral("anna"))) << QStringList {"key 17::Alpha", "remove 17"};
        QTest::newRow("deregisterApp refused, no username")
            << "deregisterApp" << QVariantMap {{"deviceid", "17"}, {"shadowkey", shadow}}
            << QVariantMap {{"privateKey", true}, {"removeCode", -10}} << 400
            << error(21, appregistrationPhrase(-10, QStringLiteral("?"))) << QStringList {"key 17::Alpha", "remove 17"};

        // An ID that is no number is looked up as 0, for which no key exists. Unlike
        // deregisterApp, which answers 400 without a key, the verification reports the device as
        // not registered with status 200.
        QTest::newRow("verify: device abc has ID 0")
            << "verifyAppRegisteration" << QVariantMap {{"deviceid", "abc"}, {"shadowkey", shadow}} << QVariantMap()
            << 200 << verified("Private key for device not found", true, false, false) << QStringList {"key 0::Alpha"};
        const QStringList asked {"key 17::Alpha", "info 17"};
        // Only code 0 together with a description that parses counts as registered. With code 0
        // and broken XML, as in the next row, the reply is error 1 with status 500; the trailing
        // space belongs to the expected message.
        QTest::newRow("verify: 0, description parses")
            << "verifyAppRegisteration" << device << QVariantMap {{"privateKey", true}, {"info", "<kavrimond><a>1</a></kavrimond>"}}
            << 200 << verified("", true, false, true) << asked;
        QTest::newRow("verify: 0, description does not parse")
            << "verifyAppRegisteration" << device << QVariantMap {{"privateKey", true}, {"info", "<open"}} << 500
            << error(1, "Could not parse XML ") << asked;
        QTest::newRow("verify: -29")
            << "verifyAppRegisteration" << device << QVariantMap {{"privateKey", true}, {"infoCode", -29}} << 200
            << verified(appregistrationPhrase(-29, QStringLiteral("anna")), true, true, false) << asked;
        // Only -3 clears passwordok. The -29 above sets the duplicate flag, and -1013 below
        // changes nothing but registered.
        QTest::newRow("verify: -3")
            << "verifyAppRegisteration" << device << QVariantMap {{"privateKey", true}, {"infoCode", -3}} << 200
            << verified(appregistrationPhrase(-3, QStringLiteral("anna")), false, false, false) << asked;
        QTest::newRow("verify: -1013")
            << "verifyAppRegisteration" << device << QVariantMap {{"privateKey", true}, {"infoCode", -1013}} << 200
            << verified(appregistrationPhrase(-1013, QStringLiteral("anna")), true, false, false) << asked;
        // For a code without a meaning of its own the description decides: if it is empty the call
        // fails with status 500, and if there is one the same code gives a normal reply with the
        // translated text.
        QTest::newRow("verify: another code, empty description")
            << "verifyAppRegisteration" << device << QVariantMap {{"privateKey", true}, {"infoCode", -1001}} << 500
            << error(1, appregistrationPhrase(-1001, QStringLiteral("anna"))) << asked;
        QTest::newRow("verify: another code with a description")
            << "verifyAppRegisteration" << device
            << QVariantMap {{"privateKey", true}, {"infoCode", -1001}, {"info", "<x/>"}} << 200
            << verified(appregistrationPhrase(-1001, QStringLiteral("anna")), true, false, false) << asked;
    }

    void deviceFunctions()
    {
        QFETCH(QString, function);
        QFETCH(QVariantMap, body);
        QFETCH(QVariantMap, script);
        QFETCH(int, status);
        QFETCH(QVariantMap, reply);
        QFETCH(QStringList, calls);
        CScriptedRegAccount engine(script);
        CRegAccount::CScopedInstanceForTesting guard(&engine);
        // The function name comes from the table, so the rows of both device functions go through
        // the same steps and checks.
        const CApiTestReply answer = m_Client->postJson(function, body);
        QVERIFY(answer.received);
        QVERIFY2(answer.status == status, answer.body.constData());
        // An error object also names its HTTP status.
        if (reply.contains(QStringLiteral("error")))
            reply.insert(QStringLiteral("status_code"), status);
        QVERIFY2(answer.map() == reply, answer.body.constData());
        QCOMPARE(engine.calls, calls);
    }

    // All three are POST only; a GET reaches no server.
    void postOnly_data()
    {
        QTest::addColumn<QString>("function");
        for (const char *name : {"registerApp", "deregisterApp", "verifyAppRegisteration"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void postOnly()
    {
        QFETCH(QString, function);
        CScriptedRegAccount engine;
        CRegAccount::CScopedInstanceForTesting guard(&engine);
        // The query holds a device ID and a shadow key, so a missing parameter cannot be what
        // stops the two device functions. Code 2 with status 405 shows that the method was
        // refused.
        const CApiTestReply reply = m_Client->get(function, "deviceid=1&shadowkey=x");
        QCOMPARE(reply.status, 405);
        QCOMPARE(reply.error(), 2);
        // The engine has no script here, but any call to it would still be recorded.
        QVERIFY(engine.calls.isEmpty());
    }
};

KM_TEST_MAIN(TestAppRegistration)
#include "tst_appregistration.moc"
