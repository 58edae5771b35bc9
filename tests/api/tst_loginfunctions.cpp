/*
 * Checks the login functions of the HTTP API on a running agent, first on top of a scripted
 * CRegLogin and then with the real registration client talking to a registration double. The table
 * tests send one raw HTTP request and compare the reply, the calls the engine recorded and the
 * session cookie. In the later tests the double holds one exchange while a list of timed steps
 * sends more requests, which shows who waits, who is answered and in what order. Agent, settings
 * and singletons are shared, so init(), cleanup() and the ends of the long tests put state back.
 * Tests that use realRegistration() must come last, since it moves the settings to another folder.
 */
#include <memory>

#include <unistd.h>

#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QtTest>

#include "RegServerCom/PublicUserData.h"
#include "RegServerCom/RegAccount.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegLogin.h"
#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "api/LoginThrottle.h"
#include "api/WebSessions.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "core/NetworkState.h"
#include "core/SwitchBoard.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/SuperPIN.h"
#include "db/DBConnection.h"
#include "platform/qhttp/QHttpServer.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiHttpTestUtil.h"
#include "support/ApiStepRunner.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/DistributorTestUtil.h"
#include "support/LoginTestUtil.h"
#include "support/RegRepoFixture.h"
#include "support/RawHttpClient.h"
#include "support/RegServerDouble.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/ExchangeThreadTestUtil.h"
#include "support/TestMain.h"
#include "transfer/NetworkSettings.h"

namespace {

// What the table sends and what must never show in the log.
const char kLoginfunctionsPassword[] = "Secret-Pass-1";
// Longer than the 8 characters tempPasswordLogin asks for, so the rows that use it get past the
// length check.
const char kLoginfunctionsNewPassword[] = "Fresh-Pass-22";
// Long enough to pass the check that refuses a temporary password of 3 characters, so it reaches
// the server call.
const char kLoginfunctionsTempPassword[] = "tmp-7781";
// Digits and nothing else, which is why cleanupTestCase() looks for it by a stricter rule than for
// the other texts.
const char kLoginfunctionsPin[] = "40917";
// The engine hands this out in place of the login password when the super PIN is unlocked. Finding
// it in setTempPassPhrase and encrypt shows that the login steps went on with the key and not with
// what the user typed.
const char kLoginfunctionsSuperPinKey[] = "super-pin-key-text-5521";
const char kLoginfunctionsToken[] = "auth-token-6633";
const char kLoginfunctionsAuthCookie[] = "auth-cookie-8141";
const char kLoginfunctionsUserSecret[] = "user-secret-9902";
const char kLoginfunctionsAltSecret[] = "alt-secret-4410";
// init() stores it as the API password. The "basic" header carries it, while "wrongbasic" carries
// another text.
const char kLoginfunctionsApiPassword[] = "api-pass-3377";
const char kLoginfunctionsRedirect[] = "https://login.example/next";
const char kLoginfunctionsLoginUrl[] = "https://login.example/start";

QString loginfunctionsText(const char *text)
{
    return QString::fromLatin1(text);
}

// The registration client's primitives as a row scripts them; the steps
// of CRegLogin run for real on top. Every call is recorded, the server
// login and the password uses with the credentials they were given.
class CLoginfunctionsEngine : public CRegLogin
{
public:
    // The script maps a key to the answer of one primitive, and a key left out falls back to the
    // good case. An empty script is therefore a login that succeeds: login and activation answer
    // 0, the status is logged in, no flag is set, the super PIN is not encrypted, and encrypting
    // and saving the profile work.
    explicit CLoginfunctionsEngine(const QVariantMap &script)
        : m_Script(script)
    {
    }

    // Compared as a whole list, so the order and number of calls count. The plain state questions,
    // such as loginRequired() or superPinStatus(), leave no entry; the login steps may ask them
    // more or less often without changing a row's expected list.
    QStringList calls;

protected:
    int value(const char *key, int fallback) const
    {
        return m_Script.value(QLatin1String(key), fallback).toInt();
    }
    bool flag(const char *key, bool fallback = false) const
    {
        return m_Script.value(QLatin1String(key), fallback).toBool();
    }

    CRegResult::Code serverLogin(const Credentials &c, QString &redirectUrl, CPhrase &phrase) override
    {
        // Writes the four fields with bars between them, so an empty field shows as two bars in a
        // row. A login by PIN alone reads "name||pin|", with the password and the temporary
        // password empty.
        calls << QStringLiteral("serverLogin %1|%2|%3|%4")
                     .arg(c.userName, c.password, c.pin, c.temporaryPassword);
        redirectUrl.clear();
        // The phrase is written when the row scripts one. In the other rows the caller's own
        // phrase stays, which lets a row see the message that the API falls back to.
        if (m_Script.contains(QStringLiteral("loginPhrase")))
            phrase = CPhrase(quint32(value("loginPhrase", 0)));
        return CRegResult::Code(value("login", 0));
    }
    CRegResult::Code checkIfRegistrationActivated(CPhrase &phrase, quint64 &, QString &) override
    {
        calls << QStringLiteral("checkActivated");
        // As for the login phrase: without an entry in the script the caller's phrase is left
        // alone.
        if (m_Script.contains(QStringLiteral("activationPhrase")))
            phrase = CPhrase(quint32(value("activationPhrase", 0)));
        return CRegResult::Code(value("activation", 0));
    }
    CRegServer::Status registrationStatus() override
    {
        return CRegServer::Status(value("status", CRegServer::StatusLoggedIn));
    }
    bool loginRequired() override { return flag("required"); }
    bool userDisabled() override { return flag("disabled"); }
    bool deviceWipedOut() override { return flag("wiped"); }
    bool firstLocalEncryptionDue() override { return flag("encryptionDue"); }
    CSuperPIN::EncryptionStatus superPinStatus() override
    {
        return CSuperPIN::EncryptionStatus(value("superPin", CSuperPIN::ES_NotEncrypted));
    }
    // Fills its output parameters by the scripted status. An unlocked super PIN replaces the
    // password with the key; a status below "not encrypted" reports a server error and a failed
    // code. With the other states the password stays the caller's, which is why most successful
    // rows expect setTempPassPhrase with the login password.
    CSuperPIN::EncryptionStatus initServerSuperPackage(QString &password, CSuperPIN::Reason &reason,
        CRegResult::Code &code, quint64, const QString &) override
    {
        calls << QStringLiteral("initServerSuperPackage");
        const CSuperPIN::EncryptionStatus status = superPinStatus();
        if (status == CSuperPIN::ES_EncryptedUnlocked)
            password = loginfunctionsText(kLoginfunctionsSuperPinKey);
        if (int(status) < int(CSuperPIN::ES_NotEncrypted)) {
            reason = CSuperPIN::R_ServerError;
            code = CRegResult::Failed;
        }
        return status;
    }
    void setTempPassPhrase(const QString &password) override
    {
        calls << QStringLiteral("setTempPassPhrase %1").arg(password);
    }
    bool encryptLocalInstallation(
        const QString &password, CSuperPIN::Reason &reason, CRegResult::Code &) override
    {
        calls << QStringLiteral("encrypt %1").arg(password);
        if (flag("encryptOk", true))
            return true;
        // The reason is written on failure alone, so a success hands back whatever the caller had
        // in it.
        reason = CSuperPIN::Reason(value("encryptReason", CSuperPIN::R_Failed));
        return false;
    }
    CRegResult::Code testForSuperPin() override
    {
        calls << QStringLiteral("testForSuperPin");
        return CRegResult::Code(value("superPinTest", 0));
    }
    CRegResult::Code serverAuthenticate(
        const ExternalCredentials &c, QString &redirectUrl, CPhrase &) override
    {
        // The fields follow the order of this list, with the cookie before the token. The expected
        // text in requests_data() has to use the same order, although its request body names the
        // token first.
        calls << QStringLiteral("authenticate %1|%2|%3|%4|%5|%6")
                     .arg(c.regServer, c.distCode, c.authCookie, c.authToken, c.userSecret, c.altUserSecret);
        // Set whatever code follows. Without a "redirect" in the script it becomes empty, and the
        // reply then must not have a redirectUrl.
        redirectUrl = m_Script.value(QStringLiteral("redirect")).toString();
        return CRegResult::Code(value("auth", 0));
    }
    bool saveProfileData(const CUserProfile &profile) override
    {
        // Recorded even when the row lets the saving fail, so the call list is the same with and
        // without "profileOk".
        calls << QStringLiteral("saveProfile %1|%2|%3|%4|%5")
                     .arg(profile.m_Name, profile.m_Email, profile.m_Phone, profile.m_Mobile, profile.m_Notes);
        return flag("profileOk", true);
    }
    CRegResult::Code sendChangePassword(
        const QString &oldPassword, const QString &newPassword, CPhrase &) override
    {
        calls << QStringLiteral("changePassword %1|%2").arg(oldPassword, newPassword);
        return CRegResult::Code(value("change", 0));
    }

private:
    QVariantMap m_Script;
};


// A JSON POST to the API as a client sends it.
QByteArray loginfunctionsPost(quint16 port, const QString &function, const QVariantMap &body)
{
    const QByteArray json = QtJson::serialize(body);
    // Content-Length is taken from the serialized bytes, not from the number of characters. The
    // header block ends in one blank line, which later tests replace to slip a Cookie header into
    // a finished request.
    return "POST /api/" + function.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size()) + "\r\n\r\n"
        + json;
}

// Steps that act while the agent waits for the registration server: the
// agent runs in this thread, and a request that waits does so in the event
// loop, so a timer runs each step once its condition holds, in whatever loop
// is running. A step may spin the loop itself (it is not entered twice).
class CLoginfunctionsSteps : public QObject
{
public:
    // One step of a scene: ready is asked again and again until it holds, then act runs once. The
    // name is what a timed-out test prints.
    struct Step
    {
        QString name;
        std::function<bool()> ready;
        std::function<void()> act;
    };

    explicit CLoginfunctionsSteps(QList<Step> steps)
        : m_Steps(std::move(steps))
    {
        // The condition is looked at every 20 ms. Nothing runs before an event loop does, so the
        // first step starts inside the caller's qWaitFor() and not in this constructor.
        m_Timer.setInterval(20);
        QObject::connect(&m_Timer, &QTimer::timeout, this, [this] { tick(); });
        m_Timer.start();
    }

    bool done() const { return m_Next >= m_Steps.size(); }
    // Names the step whose condition has not come true yet, for the message of a wait that ran
    // out. It is empty once the last step has started.
    QString waitingFor() const { return done() ? QString() : m_Steps.at(m_Next).name; }
    // The steps whose action ran, in order.
    QStringList ran() const { return m_Ran; }

private:
    // Runs in order as many steps as are ready, so steps whose condition is simply true follow
    // each other within one tick.
    void tick()
    {
        // An action may spin the event loop, and the timer then fires again inside it. Without
        // this test the next step would start while the current one is still at work.
        if (m_Busy)
            return;
        m_Busy = true;
        while (!done() && m_Steps.at(m_Next).ready()) {
            // The step is copied and the index moves on before the action runs. done() is
            // therefore already true during the last action, and a nested look at the list sees
            // the step behind.
            const Step step = m_Steps.at(m_Next++);
            m_Ran << step.name;
            // A QVERIFY that fails inside an action leaves that lambda alone. The failure is
            // recorded, but the steps go on until the scene ends or the wait around it runs out.
            step.act();
        }
        m_Busy = false;
    }

    QList<Step> m_Steps;
    QTimer m_Timer;
    // Index of the step being waited for; equal to the size of the list when the scene is over.
    int m_Next = 0;
    bool m_Busy = false;
    QStringList m_Ran;
};

// A step that connects `client` and sends `request` at once.
CLoginfunctionsSteps::Step loginfunctionsSendStep(
    const QString &name, CRawHttpClient &client, quint16 port, const QByteArray &request)
{
    // The client and the request are held by reference and read when the step runs. Both must
    // therefore be variables that outlive the step list; a request built in the call itself would
    // be gone by then.
    return {name, [] { return true; },
        [&client, port, &request] {
            QVERIFY(client.connectTcp(port));
            client.send(request);
        }};
}

// A reply complete in the client's buffer, read without waiting for more.
bool loginfunctionsAnswered(CRawHttpClient &client, CRawHttpReply *reply)
{
    // A timeout of 0 makes this usable as a step's condition: it looks at what has arrived and
    // returns, leaving the event loop free to bring the rest.
    return client.readReply(reply, 0);
}
} // namespace

class TestLoginFunctions : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CLogCapture> m_Capture;
    // New for each row. realRegistration() drops it, so it is null for the rest of such a row, and
    // authHeaders() can then serve just the "session" and empty cases.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // Cookie pair of the session that init() creates straight in the store. No login stands behind
    // it, so the access-protection value is not set.
    QByteArray m_SessionCookie;
    // The value each setting had before the row touched it; cleanup() writes the values back and
    // empties the map.
    QMap<CSetting::ID, QString> m_Saved;
    // The registration double and the agent folder of the tests that run
    // the real registration client; kept until the end, since the settings
    // then live in that folder.
    std::unique_ptr<CRegServerDouble> m_Registration;
    // Made once, together with the double, and kept for the rows that follow, which use the same
    // "agent" folder inside it.
    std::unique_ptr<QTemporaryDir> m_RegistrationFolder;

    void setSetting(CSetting::ID id, const QString &value)
    {
        CSettings *settings = CKernel::sSettings();
        // Just the first value is kept. init() empties the external login URL and a row may then
        // set it; saving again at the second call would put the empty text of init() in the place
        // of the real original.
        if (!m_Saved.contains(id))
            m_Saved.insert(id, settings->getSettingAsString(id));
        QVERIFY(settings->setSetting(id, value));
    }

    // Turns the word in a table's auth column into a header line with its line end. "wrongbasic"
    // has the right user name with a wrong password; a word not listed here, such as the empty
    // one, gives no header.
    QByteArray authHeaders(const QString &auth) const
    {
        if (auth == QLatin1String("session"))
            return "Cookie: " + m_SessionCookie + "\r\n";
        if (auth == QLatin1String("basic") || auth == QLatin1String("wrongbasic"))
            return "Authorization: Basic "
                + (m_Fixture->userName() + QLatin1Char(':')
                      + (auth == QLatin1String("basic") ? loginfunctionsText(kLoginfunctionsApiPassword)
                                                        : QStringLiteral("not-the-password")))
                      .toUtf8()
                      .toBase64()
                + "\r\n";
        return QByteArray();
    }

    static bool send(const QByteArray &method, const QString &function, const QVariantMap &body,
        const QByteArray &headers, CRawHttpReply *reply)
    {
        const QByteArray target = "/api/" + function.toUtf8();
        // A GET goes out without a body, so what a row gives as body is dropped for that method.
        // In attributes() the rows by GET are thus refused for their method, with no credentials
        // on the way.
        if (method == "GET")
            return ApiHttpTestUtil::request(CHttpApi::instance()->serverPort(), method, target, headers, reply);
        return ApiHttpTestUtil::request(CHttpApi::instance()->serverPort(), method, target,
            headers + "Content-Type: application/json\r\n", reply, QtJson::serialize(body));
    }

    static QVariantMap parsed(const CRawHttpReply &reply)
    {
        bool ok = false;
        // The parser's success flag is not passed on. A JSON value that is no object turns into an
        // empty map, and the caller's comparison then fails on the keys it looks for.
        return QtJson::parse(reply.body, ok).toMap();
    }

    // "SessionID=<value>" of the reply's cookie; empty without one.
    static QByteArray replyCookie(const CRawHttpReply &reply)
    {
        return reply.headers.value("set-cookie").split(';').value(0).trimmed();
    }

    // What the reply's cookie is: "" none, "deleted", "none" for a cookie
    // that names no stored session (a refused login's), the realm of the
    // session it names ("none", "api"), "unknown" for anything else.
    static QString cookieKind(const CRawHttpReply &reply)
    {
        if (!reply.headers.contains("set-cookie"))
            return QString();
        const QByteArray cookie = replyCookie(reply);
        // A cookie with a name but no value is how the reply tells the client to forget it; the
        // logout row expects this.
        if (cookie == "SessionID=")
            return QStringLiteral("deleted");
        // The agent runs in this process, so its session store can be asked directly what the
        // cookie stands for. The lookup must come before the session ends.
        const CWebSessions::CWebSession session
            = CWebSessions::instance()->currentSession(QString::fromUtf8(cookie));
        if (session.isNull())
            return QStringLiteral("none");
        // A session keeps its realm as a hash, so the name cannot be read back. The two names the
        // tests expect are hashed and compared instead.
        for (const QString &realm : {QStringLiteral("none"), QStringLiteral("api")}) {
            if (session.m_RealmHash == CWebSessions::realmHash(realm))
                return realm;
        }
        return QStringLiteral("unknown");
    }

    // The real registration client against the registration double, user
    // "anna" logged in on device 7; null (with the failure recorded) when
    // it cannot be set up. The fixture brings Spaces of its own on the same
    // database layer, so the table's fixture goes first.
    void realRegistration(std::unique_ptr<CRegRepoFixture> *out)
    {
        // QSKIP leaves this function and not the test. The output pointer stays null, and that is
        // what the callers test before they go on.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        // The double is started by the first row that needs it and then kept. What a row changes
        // on it, such as a user's password, is still there for the next one.
        if (!m_Registration) {
            m_Registration.reset(new CRegServerDouble);
            QVERIFY2(m_Registration->start(), qPrintable(m_Registration->lastError()));
            m_RegistrationFolder.reset(new QTemporaryDir);
            QVERIFY(m_RegistrationFolder->isValid());
        }
        m_Fixture.reset();
        // Held in a local pointer until the last line, so a failure on the way leaves the caller's
        // pointer null and takes the half-built fixture down.
        std::unique_ptr<CRegRepoFixture> login(new CRegRepoFixture(m_RegistrationFolder->filePath(QStringLiteral("agent")),
            CRegRepoFixture::describe(*m_Registration), 7, QStringLiteral("anna")));
        QVERIFY2(login->setUp(), qPrintable(login->lastError()));
        CRegServer *regServer = CRegServer::instance();
        // The API accepts sessions when the current login is the registration itself and its
        // status is logged in. Device 7 matches the number given to the fixture, and
        // wrongPasswordThroughTheServer() expects to find it unchanged.
        regServer->setCurrentLoginID(login->spaces().registrationID());
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        regServer->setRegServerDeviceID(7);
        // Clears a hold or an exception that an earlier row may have left behind, as happens when
        // that row failed before its end.
        QVERIFY(m_Registration->clearFaults());
        *out = std::move(login);
    }

private slots:
    void initTestCase()
    {
        // Started before the API, so the lines of the start are part of the search at the end.
        m_Capture.reset(new CLogCapture);
        QVERIFY(m_Home.isValid());
        CSwitchBoard::instance();
        QVERIFY(CApiStepRunner::startApi(m_Home.path()));
    }

    void cleanupTestCase()
    {
        if (m_Registration)
            m_Registration->stop();
        // Nothing the table sent as a credential shows in the log.
        const QStringList texts = m_Capture->texts();
        m_Capture.reset();
        // With nothing captured, the loops below would pass without having looked at a single
        // line.
        QVERIFY(!texts.isEmpty());
        for (const char *secret : {kLoginfunctionsPassword, kLoginfunctionsNewPassword,
                 kLoginfunctionsTempPassword, kLoginfunctionsPin, kLoginfunctionsSuperPinKey,
                 kLoginfunctionsToken, kLoginfunctionsAuthCookie, kLoginfunctionsUserSecret,
                 kLoginfunctionsAltSecret, kLoginfunctionsApiPassword}) {
            // A short all-digit PIN also turns up by chance inside random hex
            // (session hashes), so it counts only where it stands on its own.
            const QString plain = QRegularExpression::escape(QLatin1String(secret));
            const bool digits = QString::fromLatin1(secret).contains(QRegularExpression(QStringLiteral("^[0-9]+$")));
            // Digits must not touch another letter or digit. With 12345 as the PIN, "pin=12345" is
            // found, but "a12345f" inside a hash is not. The other texts are looked for anywhere
            // in a line.
            const QRegularExpression standalone(
                digits ? QStringLiteral("(?<![0-9A-Za-z])%1(?![0-9A-Za-z])").arg(plain) : plain);
            for (const QString &text : texts)
                QVERIFY2(!text.contains(standalone), qPrintable(text.left(200)));
        }
    }

    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        // The registration itself logged in, as the session checks of the
        // dispatcher demand; the scripted client decides the rest.
        CRegServer *regServer = CRegServer::instance();
        // The current login has to be the registration of this row's fixture. The fixture is new
        // each time, so the ID is read anew here.
        regServer->setCurrentLoginID(regServer->getRegistrationID());
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        QVERIFY(!regServer->isLoginRequired(false));
        setSetting(CSetting::HTTP_API_PASSWORD, loginfunctionsText(kLoginfunctionsApiPassword));
        // Emptied so that a value from the settings cannot reach a row. The row that wants one
        // scripts "externalLoginUrl" and sets it itself.
        setSetting(CSetting::HTTP_API_EXTERNAL_LOGIN_URL, QString());
        // The session goes into the store without any request, with the realm "api" that the
        // dispatcher expects for this API. The returned text carries cookie attributes, and the
        // part before the first semicolon is what a client sends back.
        const QString cookie = CWebSessions::instance()->createSession(QStringLiteral("127.0.0.1"),
            QStringLiteral("test"), CWebSessions::SessionCookie, QStringLiteral("api"), "SessionID");
        m_SessionCookie = cookie.section(QLatin1Char(';'), 0, 0).toUtf8();
        QVERIFY(m_SessionCookie.startsWith("SessionID="));
    }

    void cleanup()
    {
        // A row may have left a proxy waiting for its password. If it stayed, a later login
        // answered with -2000 would report the proxy and not a refusal.
        CNetworkSettings::instance()->resetAuthentication();
        CSettings *settings = CKernel::sSettings();
        // The settings are written back before the fixture goes at the end of this function.
        for (auto it = m_Saved.constBegin(); it != m_Saved.constEnd(); ++it)
            settings->setSetting(it.key(), it.value());
        m_Saved.clear();
        CRegServer::instance()->setCurrentLoginID(0);
        // Gives the line for registration exchanges a fresh start, so that the counts of waiting
        // requests in the next row begin at zero.
        CRegExchangeTurn::instance()->resetForTesting();
        m_Fixture.reset();
    }

    // One request against the scripted registration client: the reply's
    // status, the entries it must hold (and the keys it must not), the
    // client's calls in order, and the cookie the reply sets.
    void requests_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QVariantMap>("body");
        QTest::addColumn<QString>("auth");
        QTest::addColumn<QVariantMap>("script");
        QTest::addColumn<int>("status");
        // Entries the reply must hold with these values. Further keys in the reply are accepted,
        // unless the row names them under "absent".
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        QTest::addColumn<QStringList>("calls");
        // One of the words cookieKind() returns. An empty text means that the reply sets no cookie
        // at all.
        QTest::addColumn<QString>("cookie");

        const QString user = QStringLiteral("anna");
        const QString pw = loginfunctionsText(kLoginfunctionsPassword);
        const QString newPw = loginfunctionsText(kLoginfunctionsNewPassword);
        const QString tmp = loginfunctionsText(kLoginfunctionsTempPassword);
        const QString pin = loginfunctionsText(kLoginfunctionsPin);
        const QString key = loginfunctionsText(kLoginfunctionsSuperPinKey);
        const QVariantMap credentials {{"username", user}, {"password", pw}};
        const QStringList userKeys {"username", "address", "accessProtectionSettings"};
        const QVariantMap loggedIn {{"isLoginRequired", false}, {"accessProtectionSettings", true}};
        // The two bars at the end stand for the empty PIN and the empty temporary password.
        const QString loginCall = QStringLiteral("serverLogin %1|%2||").arg(user, pw);
        // The calls of a plain login that succeeds. A row that is stopped earlier expects a
        // beginning of this list, and a row with first encryption expects more behind it.
        const QStringList loginCalls {loginCall, "checkActivated", "initServerSuperPackage",
            QStringLiteral("setTempPassPhrase %1").arg(pw)};
        // Without a message just the code is compared, for rows where the wording is not the
        // point.
        auto error = [](int code, const QString &message = QString()) {
            QVariantMap map {{"result", false}, {"error", code}};
            if (!message.isEmpty())
                map.insert(QStringLiteral("error_message"), message);
            return map;
        };
        // Takes the map by value and returns the changed copy, so the shared maps of credentials
        // stay as they are for the next row.
        auto with = [](QVariantMap map, const QString &name, const QVariant &value) {
            map.insert(name, value);
            return map;
        };

        // Texts of the phrase table show without their final full stop.
        // ---- login
        QTest::newRow("login: tempPassword given")
            << "login" << with(credentials, "tempPassword", tmp) << "" << QVariantMap() << 400
            << error(20, "Invalid Parameter: 'tempPassword'") << QStringList() << QStringList()
            << QStringList() << "none";
        // Name and password or PIN are demanded before the server is asked: the call list is
        // empty.
        QTest::newRow("login: no username")
            << "login" << QVariantMap {{"password", pw}} << "" << QVariantMap() << 400
            << error(21, "Invalid parameter") << QStringList() << QStringList() << QStringList()
            << "none";
        QTest::newRow("login: neither password nor PIN")
            << "login" << QVariantMap {{"username", user}} << "" << QVariantMap() << 400
            << error(21, "Invalid parameter") << QStringList() << QStringList() << QStringList()
            << "none";
        // Compare the row above: without a session a refused login brings a cookie that names no
        // stored session, but with a session cookie in the request the reply sets none.
        QTest::newRow("login: refused with a cookie, no new cookie")
            << "login" << QVariantMap {{"username", user}} << "session" << QVariantMap() << 400
            << error(21, "Invalid parameter") << QStringList() << QStringList() << QStringList()
            << "";
        // The PIN goes into the third field. No password was given, so setTempPassPhrase gets an
        // empty text and the expected entry ends in a blank.
        QTest::newRow("login: user name and PIN passed on")
            << "login" << QVariantMap {{"username", user}, {"pin", pin}} << "" << QVariantMap() << 200
            << loggedIn << userKeys << QStringList {"reason"}
            << QStringList {QStringLiteral("serverLogin %1||%2|").arg(user, pin), "checkActivated",
                   "initServerSuperPackage", "setTempPassPhrase "}
            << "api";
        QTest::newRow("login: success") << "login" << credentials << "" << QVariantMap() << 200
                                        << loggedIn << userKeys << QStringList() << loginCalls << "api";
        // A login that succeeds opens a new session even though the request already had one.
        QTest::newRow("login: success with a cookie, a new one")
            << "login" << credentials << "session" << QVariantMap() << 200 << loggedIn << userKeys
            << QStringList() << loginCalls << "api";
        // -7 goes the same way as 0: the later steps run and the reply says that no login is
        // required.
        QTest::newRow("login: -7 logs in like 0")
            << "login" << credentials << "" << QVariantMap {{"login", -7}} << 200 << loggedIn << userKeys
            << QStringList() << loginCalls << "api";
        // The message comes from the phrase the server login filled in. None of the keys about the
        // user may appear in a refusal.
        QTest::newRow("login: refused by the server")
            << "login" << credentials << "" << QVariantMap {{"login", -3}, {"loginPhrase", 53}} << 400
            << error(21, CPhrase(53).toString()) << QStringList() << userKeys << QStringList {loginCall}
            << "none";
        QTest::newRow("login: -30")
            << "login" << credentials << "" << QVariantMap {{"login", -30}} << 500 << error(54)
            << QStringList() << QStringList() << QStringList {loginCall} << "none";
        // -2000 alone is treated as a refusal with code 21. It becomes code 52 with the proxy's
        // host, as in the next row, when a proxy is waiting for its password.
        QTest::newRow("login: -2000 without a waiting proxy")
            << "login" << credentials << "" << QVariantMap {{"login", -2000}} << 400 << error(21)
            << QStringList() << QStringList {"proxyHost"} << QStringList {loginCall} << "none";
        QTest::newRow("login: -2000 while a proxy waits")
            << "login" << credentials << "" << QVariantMap {{"login", -2000}, {"proxyWaiting", true}}
            << 500 << with(error(52), "proxyHost", "proxy.example") << QStringList() << QStringList()
            << QStringList {loginCall} << "none";
        // Login and activation are separate calls. When the second one fails, the super-PIN
        // package is not asked for and no pass phrase is set.
        QTest::newRow("login: not activated")
            << "login" << credentials << "" << QVariantMap {{"activation", -1000}} << 400
            << error(53, "Registration not yet activated") << QStringList() << QStringList()
            << QStringList {loginCall, "checkActivated"} << "none";
        QTest::newRow("login: activation check failed")
            << "login" << credentials << "" << QVariantMap {{"activation", -1001}, {"activationPhrase", 114}}
            << 400 << error(51, CPhrase(114).toString()) << QStringList() << QStringList()
            << QStringList {loginCall, "checkActivated"} << "none";
        // This flag and the two in the rows below are looked at after the activation. They share
        // code 51, and the deactivated user gets a message of its own.
        QTest::newRow("login: user disabled")
            << "login" << credentials << "" << QVariantMap {{"disabled", true}} << 400
            << error(51, "Your user account has been deactivated on the Registration Server")
            << QStringList() << QStringList() << QStringList {loginCall, "checkActivated"} << "none";
        QTest::newRow("login: device wiped out")
            << "login" << credentials << "" << QVariantMap {{"wiped", true}} << 400
            << error(51, "Failed to login") << QStringList() << QStringList()
            << QStringList {loginCall, "checkActivated"} << "none";
        QTest::newRow("login: login still required")
            << "login" << credentials << "" << QVariantMap {{"required", true}} << 400
            << error(51, "Failed to login") << QStringList() << QStringList()
            << QStringList {loginCall, "checkActivated"} << "none";
        // Status 0 with an encryption that is due: the login has to find out whether a super PIN
        // exists, or get the client's consent, before it encrypts.
        const QVariantMap firstEncryption {{"encryptionDue", true}, {"superPin", 0}};
        // The server's test answers 0, no super PIN, so the client has to confirm first. The reply
        // is 409 with code 71, no "encrypt" is recorded and no session is opened, although the
        // pass phrase was already set.
        QTest::newRow("login: first encryption waits for confirmation")
            << "login" << with(credentials, "requireSuperPinConfirm", true) << "" << firstEncryption
            << 409 << error(71, "Confirmation required for super PIN activation") << QStringList()
            << QStringList() << (QStringList(loginCalls) << "testForSuperPin") << "none";
        QTest::newRow("login: first encryption agreed")
            << "login" << credentials << "" << firstEncryption << 200 << loggedIn << userKeys
            << QStringList()
            // The last test is the view's: the status is still undetermined.
            << (QStringList(loginCalls) << QStringLiteral("encrypt %1").arg(pw) << "testForSuperPin")
            << "api";
        // Here the test answers -30, which counts as an existing super PIN: no confirmation is
        // needed and the encryption runs. The second test belongs to the login information in the
        // reply, since the status is still 0.
        QTest::newRow("login: first encryption, super PIN found by the server")
            << "login" << with(credentials, "requireSuperPinConfirm", true) << ""
            << with(firstEncryption, "superPinTest", -30) << 200 << loggedIn << userKeys << QStringList()
            << (QStringList(loginCalls) << "testForSuperPin" << QStringLiteral("encrypt %1").arg(pw)
                   << "testForSuperPin")
            << "api";
        // With status 3 the package brings a key, and that key takes the place of the password in
        // both later calls. The status is known, so the server's test is not called at all.
        QTest::newRow("login: first encryption under an unlocked super PIN")
            << "login" << with(credentials, "requireSuperPinConfirm", true) << ""
            << QVariantMap {{"encryptionDue", true}, {"superPin", 3}} << 200 << loggedIn << userKeys
            << QStringList()
            << QStringList {loginCall, "checkActivated", "initServerSuperPackage",
                   QStringLiteral("setTempPassPhrase %1").arg(key), QStringLiteral("encrypt %1").arg(key)}
            << "api";
        // Reason 5 turns into the text of phrase 53 under code 3. The login itself had gone
        // through, but no session may come of it.
        QTest::newRow("login: first encryption fails")
            << "login" << credentials << ""
            << QVariantMap {{"encryptionDue", true}, {"encryptOk", false}, {"encryptReason", 5}} << 400
            << error(3, CPhrase(53).toString()) << QStringList() << QStringList()
            << (QStringList(loginCalls) << QStringLiteral("encrypt %1").arg(pw)) << "none";

        // ---- tempPasswordLogin
        const QVariantMap change {{"username", user}, {"password", newPw}, {"verifyPassword", newPw},
            {"tempPassword", tmp}};
        // The new password, the temporary one and the repetition are checked before any call. This
        // row and the next three expect an empty call list and no cookie.
        QTest::newRow("tempPasswordLogin: 7 characters")
            << "tempPasswordLogin" << with(with(change, "password", "Short-7"), "verifyPassword", "Short-7")
            << "" << QVariantMap() << 400 << error(21, "Password must be at least 8 characters long")
            << QStringList() << QStringList() << QStringList() << "";
        QTest::newRow("tempPasswordLogin: no temporary password")
            << "tempPasswordLogin" << with(change, "tempPassword", "") << "" << QVariantMap() << 400
            << error(21, "Please enter the temporary password you received via email") << QStringList()
            << QStringList() << QStringList() << "";
        QTest::newRow("tempPasswordLogin: 3-character temporary password")
            << "tempPasswordLogin" << with(change, "tempPassword", "abc") << "" << QVariantMap() << 400
            << error(21, "Temporary password is incorrect") << QStringList() << QStringList()
            << QStringList() << "";
        QTest::newRow("tempPasswordLogin: repetition differs")
            << "tempPasswordLogin" << with(change, "verifyPassword", pw) << "" << QVariantMap() << 400
            << error(21, "The verification password does not match the new password") << QStringList()
            << QStringList() << QStringList() << "";
        // With a session that is logged in, the temporary password serves as the old password of a
        // change. No login takes place, so no new session is opened.
        QTest::newRow("tempPasswordLogin: logged in, the password changes")
            << "tempPasswordLogin" << change << "session" << QVariantMap() << 200
            << QVariantMap {{"isLoginRequired", false}} << QStringList {"username", "address"}
            << QStringList() << QStringList {QStringLiteral("changePassword %1|%2").arg(tmp, newPw)} << "";
        QTest::newRow("tempPasswordLogin: logged in, the change fails")
            << "tempPasswordLogin" << change << "session" << QVariantMap {{"change", -1001}} << 400
            << error(3) << QStringList() << QStringList()
            << QStringList {QStringLiteral("changePassword %1|%2").arg(tmp, newPw)} << "";
        // Without a session the same body is a login: the new password goes into the second field
        // and the temporary one into the fourth, with the PIN between them empty.
        QTest::newRow("tempPasswordLogin: without a session, a login")
            << "tempPasswordLogin" << change << "" << QVariantMap() << 200 << loggedIn << userKeys
            << QStringList()
            << QStringList {QStringLiteral("serverLogin %1|%2||%3").arg(user, newPw, tmp), "checkActivated",
                   "initServerSuperPackage", QStringLiteral("setTempPassPhrase %1").arg(newPw)}
            << "api";
        // The session alone does not decide. While a login is still required, the function takes
        // the way of the login, and its refusal comes after the activation check.
        QTest::newRow("tempPasswordLogin: session but a login required")
            << "tempPasswordLogin" << change << "session" << QVariantMap {{"required", true}} << 400
            << error(51, "Failed to login") << QStringList() << QStringList()
            << QStringList {QStringLiteral("serverLogin %1|%2||%3").arg(user, newPw, tmp), "checkActivated"}
            << "";
        QTest::newRow("tempPasswordLogin: without a session, no user name")
            << "tempPasswordLogin" << with(change, "username", "") << "" << QVariantMap() << 400
            << error(21, "Invalid parameter") << QStringList() << QStringList() << QStringList() << "none";

        // ---- performExternalAuthentication
        const QVariantMap external {{"regServer", "Alpha"}, {"distCode", "D1"},
            {"authToken", loginfunctionsText(kLoginfunctionsToken)},
            {"authCookie", loginfunctionsText(kLoginfunctionsAuthCookie)},
            {"userSecret", loginfunctionsText(kLoginfunctionsUserSecret)},
            {"altUserSecret", loginfunctionsText(kLoginfunctionsAltSecret)}, {"fullName", "Anna A"},
            {"eMail", "anna@example.org"}, {"phone", "11"}, {"mobile", "22"}, {"miscellaneous", "notes"}};
        // Follows the engine's order of fields, with the cookie before the token.
        const QString authCall = QStringLiteral("authenticate Alpha|D1|%1|%2|%3|%4")
                                     .arg(loginfunctionsText(kLoginfunctionsAuthCookie),
                                         loginfunctionsText(kLoginfunctionsToken),
                                         loginfunctionsText(kLoginfunctionsUserSecret),
                                         loginfunctionsText(kLoginfunctionsAltSecret));
        // The user secret takes the part the password has in a normal login: it becomes the pass
        // phrase.
        const QStringList externalCalls {authCall, "saveProfile Anna A|anna@example.org|11|22|notes",
            "initServerSuperPackage",
            QStringLiteral("setTempPassPhrase %1").arg(loginfunctionsText(kLoginfunctionsUserSecret))};
        // The URL in the settings is not repeated in the reply. The next row shows that a loginUrl
        // from the request body is.
        QTest::newRow("performExternalAuthentication: no loginUrl, the setting set")
            << "performExternalAuthentication" << external << ""
            << QVariantMap {{"externalLoginUrl", kLoginfunctionsLoginUrl}} << 200 << loggedIn << userKeys
            << QStringList {"loginUrl"} << externalCalls << "api";
        QTest::newRow("performExternalAuthentication: loginUrl given")
            << "performExternalAuthentication" << with(external, "loginUrl", "https://other.example/")
            << "" << QVariantMap() << 200 << with(loggedIn, "loginUrl", "https://other.example/")
            << userKeys << QStringList() << externalCalls << "api";
        // A profile that cannot be saved does not stop the login; the later calls and the session
        // are the same as in the good case.
        QTest::newRow("performExternalAuthentication: profile not saved")
            << "performExternalAuthentication" << external << "" << QVariantMap {{"profileOk", false}}
            << 200 << loggedIn << userKeys << QStringList() << externalCalls << "api";
        // The redirect is handed to the client together with the refusal. The row below shows that
        // the key is left out when there is none.
        QTest::newRow("performExternalAuthentication: refused with a redirect")
            << "performExternalAuthentication" << external << ""
            << QVariantMap {{"auth", -3}, {"redirect", kLoginfunctionsRedirect}} << 400
            << with(error(21), "redirectUrl", kLoginfunctionsRedirect) << QStringList()
            << QStringList() << QStringList {authCall} << "";
        QTest::newRow("performExternalAuthentication: refused without a redirect")
            << "performExternalAuthentication" << external << "" << QVariantMap {{"auth", -3}} << 400
            << error(21) << QStringList() << QStringList {"redirectUrl"} << QStringList {authCall} << "";

        // ---- getLoginInformation
        QTest::newRow("getLoginInformation: Basic authorization, no cookie")
            << "getLoginInformation" << QVariantMap() << "basic" << QVariantMap() << 200
            << QVariantMap {{"isLoginRequired", false}, {"apiUrl", "/"}} << userKeys << QStringList()
            << QStringList() << "";
        // Without any authorization the function still answers 200, but it says that a login is
        // required and names no user.
        QTest::newRow("getLoginInformation: neither")
            << "getLoginInformation" << QVariantMap() << "" << QVariantMap() << 200
            << QVariantMap {{"isLoginRequired", true}} << QStringList {"apiUrl"} << userKeys
            << QStringList() << "";
        QTest::newRow("getLoginInformation: session")
            << "getLoginInformation" << QVariantMap() << "session" << QVariantMap() << 200
            << QVariantMap {{"isLoginRequired", false}} << QStringList {"username"} << QStringList()
            << QStringList() << "";
        QTest::newRow("getLoginInformation: session, login required")
            << "getLoginInformation" << QVariantMap() << "session" << QVariantMap {{"required", true}} << 200
            << QVariantMap {{"isLoginRequired", true}} << QStringList() << userKeys << QStringList() << "";
        // The stored status alone gives the reason, so the server is not asked.
        QTest::newRow("getLoginInformation: password wrong")
            << "getLoginInformation" << QVariantMap() << "session" << QVariantMap {{"status", 2}} << 200
            << QVariantMap {{"isLoginRequired", true}, {"reason", "wrongPassword"}} << QStringList()
            << userKeys << QStringList() << "";
        // Status 1 makes the function ask for the activation again. The check answers 0, but the
        // scripted status stays 1, so the reason is still "notActivated".
        QTest::newRow("getLoginInformation: not activated, asked again")
            << "getLoginInformation" << QVariantMap() << "" << QVariantMap {{"status", 1}} << 200
            << QVariantMap {{"isLoginRequired", true}, {"reason", "notActivated"}} << QStringList()
            << userKeys << QStringList {"checkActivated"} << "";

        // ---- logout
        QTest::newRow("logout: Basic authorization only")
            << "logout" << QVariantMap() << "basic" << QVariantMap() << 200 << QVariantMap {{"result", false}}
            << QStringList() << QStringList() << QStringList() << "";
        QTest::newRow("logout: session cookie")
            << "logout" << QVariantMap() << "session" << QVariantMap() << 200 << QVariantMap {{"result", true}}
            << QStringList() << QStringList() << QStringList() << "deleted";
        // The row for Basic authorization gets a 200 with result false, because there is no
        // session to end. Without any authorization the request is refused with code 50.
        QTest::newRow("logout: no authorization")
            << "logout" << QVariantMap() << "" << QVariantMap() << 500 << error(50) << QStringList()
            << QStringList() << QStringList() << "";
    }

    void requests()
    {
        QFETCH(QString, function);
        QFETCH(QVariantMap, body);
        QFETCH(QString, auth);
        QFETCH(QVariantMap, script);
        QFETCH(int, status);
        QFETCH(QVariantMap, values);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        QFETCH(QStringList, calls);
        QFETCH(QString, cookie);

        // Puts the agent into the state of waiting for a proxy password, as a real proxy's demand
        // would. cleanup() takes it back.
        if (script.value(QStringLiteral("proxyWaiting")).toBool())
            CNetworkSettings::instance()->onProxyAuthenticationRequired(
                QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 3128),
                QStringLiteral("corp"));
        if (script.contains(QStringLiteral("externalLoginUrl")))
            setSetting(CSetting::HTTP_API_EXTERNAL_LOGIN_URL,
                script.value(QStringLiteral("externalLoginUrl")).toString());

        // The engine comes before its guard, so that the guard is gone before the engine is.
        CLoginfunctionsEngine engine(script);
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        CRawHttpReply reply;
        const QByteArray method = function == QLatin1String("getLoginInformation") ? "GET" : "POST";
        QVERIFY(send(method, function, body, authHeaders(auth), &reply));
        const QVariantMap map = parsed(reply);
        // Compared first, with the body as message, since the body usually tells why a row went
        // another way.
        QVERIFY2(reply.status == status, reply.body.constData());
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            QVERIFY2(map.value(it.key()) == it.value(),
                qPrintable(it.key() + QLatin1String(": ") + QString::fromUtf8(reply.body)));
        for (const QString &name : qAsConst(present))
            QVERIFY2(map.contains(name), qPrintable(name));
        for (const QString &name : qAsConst(absent))
            QVERIFY2(!map.contains(name), qPrintable(name));
        // Exact comparison: a call too many, too few or in another order fails the row.
        QCOMPARE(engine.calls, calls);
        QCOMPARE(cookieKind(reply), cookie);
    }

    // A refused password, PIN or temporary password counts against the
    // peer; a failure of the server or the link does not; a success clears
    // its own credential's count. Two failures of the account password are
    // on the count before each row.
    void refusedCredentialsCount_data()
    {
        // The body decides which credential is tried, and "login" is the code the server answers
        // with. Starting from two failures, 3 means one more was counted, 2 means the count was
        // left alone, and 0 means it was cleared.
        QTest::addColumn<QString>("function");
        QTest::addColumn<QVariantMap>("body");
        QTest::addColumn<int>("login");
        QTest::addColumn<int>("countAfter");
        const QString pw = loginfunctionsText(kLoginfunctionsPassword);
        const QVariantMap password {{"username", "anna"}, {"password", pw}};
        const QVariantMap pin {{"username", "anna"}, {"pin", loginfunctionsText(kLoginfunctionsPin)}};
        const QVariantMap temporary {{"username", "anna"}, {"password", loginfunctionsText(kLoginfunctionsNewPassword)},
            {"verifyPassword", loginfunctionsText(kLoginfunctionsNewPassword)},
            {"tempPassword", loginfunctionsText(kLoginfunctionsTempPassword)}};
        QTest::newRow("wrong password") << "login" << password << -3 << 3;
        QTest::newRow("wrong PIN") << "login" << pin << -3 << 3;
        QTest::newRow("wrong temporary password") << "tempPasswordLogin" << temporary << -3 << 3;
        // An unknown user counts like a wrong password.
        QTest::newRow("unknown user") << "login" << password << -2 << 3;
        QTest::newRow("server unreachable") << "login" << password << -2000 << 2;
        QTest::newRow("server failure") << "login" << password << -1001 << 2;
        // The two failures on the count are for the account password, so a success with that
        // password brings the count to 0.
        QTest::newRow("success") << "login" << password << 0 << 0;
        // The PIN's success clears the PIN's failures only.
        QTest::newRow("success by PIN") << "login" << pin << 0 << 2;
    }

    void refusedCredentialsCount()
    {
        QFETCH(QString, function);
        QFETCH(QVariantMap, body);
        QFETCH(int, login);
        QFETCH(int, countAfter);
        CLoginThrottle *throttle = CLoginThrottle::instance();
        throttle->resetForTesting();
        // A client on this machine is counted under the user its process runs as, and here the
        // test process is the client. The text must match the one the API builds, or the count
        // read below would belong to another peer.
        const QString peer = QStringLiteral("uid:%1").arg(::geteuid());
        const QString account = CLoginThrottle::target(CLoginThrottle::AccountPassword);
        throttle->recordFailure(peer, account);
        throttle->recordFailure(peer, account);
        CLoginfunctionsEngine engine {QVariantMap {{"login", login}}};
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        CRawHttpReply reply;
        QVERIFY(send("POST", function, body, QByteArray(), &reply));
        // Read first, then reset, and compared last: a failing comparison returns from the test,
        // and the failures would otherwise count in later rows.
        const int count = throttle->failureCount(peer);
        throttle->resetForTesting();
        QVERIFY2(count == countAfter, qPrintable(QString::number(count) + QLatin1Char(' ') + QString::fromUtf8(reply.body)));
        // The status is 200 for code 0 and for no other code in this table.
        QCOMPARE(reply.status == 200, login == 0);
    }

    // The session a login opened authorises the next requests, with the
    // access-protection value set; logging out ends it.
    void loginSessionThenLogout()
    {
        CLoginfunctionsEngine engine {QVariantMap()};
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        CRawHttpReply reply;
        QVERIFY(send("POST", QStringLiteral("login"),
            {{"username", "anna"}, {"password", loginfunctionsText(kLoginfunctionsPassword)}}, QByteArray(),
            &reply));
        QCOMPARE(reply.status, 200);
        const QByteArray cookie = replyCookie(reply);
        // The cookie's name and the equals sign make 10 characters, so a longer text holds a
        // value.
        QVERIFY(cookie.startsWith("SessionID=") && cookie.size() > 10);
        QCOMPARE(CWebSessions::instance()->getSessionValue(
                     QString::fromUtf8(cookie), CWebSessions::AccessProtectionSettings),
            QVariant(true));

        // The same header is used before and after the logout. What changes between the two
        // replies can then only come from the session behind it.
        const QByteArray header = "Cookie: " + cookie + "\r\n";
        QVERIFY(send("GET", QStringLiteral("getLoginInformation"), QVariantMap(), header, &reply));
        QVariantMap map = parsed(reply);
        QCOMPARE(map.value(QStringLiteral("isLoginRequired")), QVariant(false));
        QCOMPARE(map.value(QStringLiteral("accessProtectionSettings")), QVariant(true));

        // The session a test opened without a login has no such value.
        QVERIFY(send("GET", QStringLiteral("getLoginInformation"), QVariantMap(), authHeaders("session"), &reply));
        QCOMPARE(parsed(reply).value(QStringLiteral("accessProtectionSettings")).toBool(), false);

        QVERIFY(send("POST", QStringLiteral("logout"), QVariantMap(), header, &reply));
        QCOMPARE(parsed(reply).value(QStringLiteral("result")), QVariant(true));
        // The old cookie is sent once more: the request still gets an answer, but without a user,
        // like one from a stranger.
        QVERIFY(send("GET", QStringLiteral("getLoginInformation"), QVariantMap(), header, &reply));
        map = parsed(reply);
        QCOMPARE(map.value(QStringLiteral("isLoginRequired")), QVariant(true));
        QVERIFY(!map.contains(QStringLiteral("username")));
    }

    // The methods and sessions the dispatcher demands of these functions,
    // checked before the registration client is asked anything.
    void attributes_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("auth");
        QTest::addColumn<int>("error");
        // Code 2 stands for a method the function does not accept. It comes before the credentials
        // are looked at, as the call list in attributes() proves.
        QTest::newRow("login by GET") << "login" << QByteArray("GET") << "" << 2;
        QTest::newRow("tempPasswordLogin by GET") << "tempPasswordLogin" << QByteArray("GET") << "" << 2;
        QTest::newRow("performExternalAuthentication by GET")
            << "performExternalAuthentication" << QByteArray("GET") << "" << 2;
        // A good session does not help: the wrong method is reported all the same.
        QTest::newRow("logout by GET") << "logout" << QByteArray("GET") << "session" << 2;
        QTest::newRow("logout without a session") << "logout" << QByteArray("POST") << "" << 50;
        QTest::newRow("logout with a wrong Basic password")
            << "logout" << QByteArray("POST") << "wrongbasic" << 50;
        // 0 means no error. This function takes POST as well as GET and needs no session.
        QTest::newRow("getLoginInformation by POST, no session")
            << "getLoginInformation" << QByteArray("POST") << "" << 0;
    }

    void attributes()
    {
        QFETCH(QString, function);
        QFETCH(QByteArray, method);
        QFETCH(QString, auth);
        QFETCH(int, error);
        CLoginfunctionsEngine engine {QVariantMap()};
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        CRawHttpReply reply;
        const QVariantMap body {{"username", "anna"},
            {"password", loginfunctionsText(kLoginfunctionsPassword)}};
        QVERIFY(send(method, function, body, authHeaders(auth), &reply));
        const QVariantMap map = parsed(reply);
        QCOMPARE(map.value(QStringLiteral("error")).toInt(), error);
        // A row that is let through may ask the registration client; a refused one must not have
        // touched it.
        if (error != 0)
            QVERIFY(engine.calls.isEmpty());
    }

    void superPinActive_data()
    {
        QTest::addColumn<int>("superPin");
        QTest::addColumn<bool>("askServer");
        QTest::addColumn<int>("serverAnswer");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("asked");
        // Status 0 is the one case where the question of asking matters. The states 1 to 3 decide
        // by themselves: 1 and 3 are active, 2 is not.
        for (const bool ask : {false, true}) {
            const char *how = ask ? "asking" : "not asking";
            // Active and asked both equal the ask flag. If the server may not be asked, the
            // undetermined status counts as not active; if it may, -30 makes it active.
            QTest::addRow("0, %s, server -30", how) << 0 << ask << -30 << ask << ask;
            QTest::addRow("0, %s, server 0", how) << 0 << ask << 0 << false << ask;
            QTest::addRow("1, %s", how) << 1 << ask << 0 << true << false;
            // The server would say -30 here, but it must not be asked, so the answer stays "not
            // active" either way.
            QTest::addRow("2, %s, server -30", how) << 2 << ask << -30 << false << false;
            QTest::addRow("3, %s", how) << 3 << ask << 0 << true << false;
        }
    }

    void superPinActive()
    {
        QFETCH(int, superPin);
        QFETCH(bool, askServer);
        QFETCH(int, serverAnswer);
        QFETCH(bool, active);
        QFETCH(bool, asked);
        CLoginfunctionsEngine engine(QVariantMap {{"superPin", superPin}, {"superPinTest", serverAnswer}});
        CRegLogin::CScopedInstanceForTesting guard(&engine);
        // isSuperPinActive() is a method of the request object, so it is called from within a
        // handler of the running API and not on an object of the test's own.
        const QVariant result = CApiStepRunner::inHandler(
            [askServer](CJsonApi *api) { return QVariant(api->isSuperPinActive(askServer)); });
        QCOMPARE(result, QVariant(active));
        QCOMPARE(engine.calls.contains(QStringLiteral("testForSuperPin")), asked);
    }

    // The real registration client checks a wrong password with the
    // registration double, which refuses it in plain (as a server may) or
    // armoured: both reach the caller as "Password incorrect" (error 21)
    // and count against the peer, and the registration stays as it was.
    // Last in the table: its fixture moves the settings into its folder.
    void wrongPasswordThroughTheServer_data()
    {
        QTest::addColumn<bool>("armouredRefusals");
        QTest::newRow("refused in plain") << false;
        QTest::newRow("refused armoured") << true;
    }

    void wrongPasswordThroughTheServer()
    {
        QFETCH(bool, armouredRefusals);
        std::unique_ptr<CRegRepoFixture> login;
        realRegistration(&login);
        // The skip or failure in realRegistration() ended that function alone, so the test has to
        // stop by itself.
        if (!login)
            return;
        CRegServer *regServer = CRegServer::instance();
        QVERIFY(m_Registration->setSettings({{"armouredRefusals", armouredRefusals}}));
        // The double lives across rows. With an emptied journal the isActivated found further down
        // must come from this request.
        QVERIFY(m_Registration->clearJournal());

        CLoginThrottle *throttle = CLoginThrottle::instance();
        throttle->resetForTesting();
        const QString peer = QStringLiteral("uid:%1").arg(::geteuid());
        CRawHttpReply reply;
        QVERIFY(send("POST", QStringLiteral("login"),
            {{"username", "anna"}, {"password", QStringLiteral("not-the-Password")}}, QByteArray(), &reply));
        // One wrong password on a throttle that was just reset has to give exactly 1.
        const int count = throttle->failureCount(peer);
        throttle->resetForTesting();
        const QVariantMap map = parsed(reply);
        QCOMPARE(map.value(QStringLiteral("error")).toInt(), 21);
        QCOMPARE(map.value(QStringLiteral("error_message")).toString(), QStringLiteral("Password incorrect"));
        QCOMPARE(count, 1);
        // The server was asked.
        bool asked = false;
        // Without this the test would also pass if the agent had refused the password by itself,
        // without a word to the server.
        for (const QVariant &entry : m_Registration->journal())
            asked = asked || entry.toMap().value(QStringLiteral("command")).toString() == QLatin1String("isActivated");
        QVERIFY(asked);
        // A wrong password typed by a client must not mark the stored registration as wrong or log
        // it out; the device number stays too.
        QCOMPARE(regServer->getRegistrationStatus(), CRegServer::StatusLoggedIn);
        QVERIFY(!regServer->isPasswordWrong());
        QCOMPARE(regServer->getRegServerDeviceID(), quint64(7));
    }

    // While a password check waits for the registration server (the double
    // holds it), the agent goes on answering: a client that gives up is
    // never touched again, another peer's check waits for its turn instead
    // of entering the waiting one, and a check that meets the poller's
    // exchange waits for it. Every request is answered as it would be alone.
    void serverWaitsServeTheApi_data()
    {
        // The scene chooses the steps. In "gone" the client leaves while its own exchange is held;
        // in "line" it leaves while it still waits behind the poll. In the other scenes the client
        // stays and its answer is compared.
        QTest::addColumn<QString>("scene");
        // For "gone": the function whose client gives up, its body, the
        // command the double holds and whether it needs the session.
        QTest::addColumn<QString>("function");
        QTest::addColumn<QVariantMap>("body");
        QTest::addColumn<QString>("held");
        QTest::addColumn<bool>("session");
        const QVariantMap wrongLogin {{"username", "anna"}, {"password", QStringLiteral("not-the-Password")}};
        QTest::newRow("login: client gives up")
            << QStringLiteral("gone") << QStringLiteral("login") << wrongLogin << QStringLiteral("isActivated") << false;
        // The body gives the stored password as the temporary one, and the session makes it a
        // change of password, so the command held is setpassword.
        QTest::newRow("tempPasswordLogin: client gives up")
            << QStringLiteral("gone") << QStringLiteral("tempPasswordLogin")
            << QVariantMap {{"tempPassword", QLatin1String(CRegRepoFixture::s_Password)},
                   {"password", loginfunctionsText(kLoginfunctionsNewPassword)},
                   {"verifyPassword", loginfunctionsText(kLoginfunctionsNewPassword)}}
            << QStringLiteral("setpassword") << true;
        QTest::newRow("performExternalAuthentication: client gives up")
            << QStringLiteral("gone") << QStringLiteral("performExternalAuthentication")
            << QVariantMap {{"authToken", loginfunctionsText(kLoginfunctionsToken)},
                   {"userSecret", loginfunctionsText(kLoginfunctionsUserSecret)}}
            << QStringLiteral("authenticate") << false;
        QTest::newRow("requestResetPassword: client gives up")
            << QStringLiteral("gone") << QStringLiteral("requestResetPassword") << QVariantMap {{"username", "anna"}}
            << QStringLiteral("sendPasswd") << false;
        QTest::newRow("registerApp: client gives up")
            << QStringLiteral("gone") << QStringLiteral("registerApp")
            << QVariantMap {{"app", "Phone"}, {"uuid", "uuid-1"}, {"username", "anna"},
                   {"password", QStringLiteral("not-the-Password")},
                   {"distributorcode", CKernel::sSettings()->getDistributorCode()}}
            << QStringLiteral("connect") << false;
        // An empty function means that the first request is the login with the wrong password, and
        // an empty command means that isActivated is held.
        QTest::newRow("two peers' checks") << QStringLiteral("peers") << QString() << QVariantMap() << QString() << false;
        QTest::newRow("check while the poll waits")
            << QStringLiteral("poll") << QString() << QVariantMap() << QString() << false;
        QTest::newRow("another user's login meanwhile")
            << QStringLiteral("nested") << QString() << QVariantMap() << QString() << false;
        QTest::newRow("poll outlasts the wait's bound")
            << QStringLiteral("bound") << QString() << QVariantMap() << QString() << false;
        // A request whose answer needs no server: the owner's password as
        // stored here is answered at once, whatever exchange waits.
        QTest::newRow("owner's password while the poll waits")
            << QStringLiteral("local") << QStringLiteral("login")
            << QVariantMap {{"username", "anna"}, {"password", QLatin1String(CRegRepoFixture::s_Password)}}
            << QString() << false;
        // Another user's wrong password waits behind the held poll for the
        // server's verdict; the owner's right one does not wait behind it.
        QTest::newRow("owner's password while another user's wrong one waits")
            << QStringLiteral("localbehind") << QStringLiteral("login")
            << QVariantMap {{"username", "anna"}, {"password", QLatin1String(CRegRepoFixture::s_Password)}}
            << QString() << false;
        // A password the server must check meets the network check's ping:
        // it waits for the ping, then gets the server's verdict.
        QTest::newRow("check while the network check's ping waits")
            << QStringLiteral("ping") << QString() << QVariantMap() << QStringLiteral("ping") << false;
        // Asking for the login information of an account not activated yet
        // asks the server: in its turn, after the poll; its client may leave.
        QTest::newRow("getLoginInformation: activation check waits for the poll")
            << QStringLiteral("turn") << QStringLiteral("getLoginInformation") << QVariantMap() << QString()
            << false;
        QTest::newRow("getLoginInformation: client gives up")
            << QStringLiteral("gone") << QStringLiteral("getLoginInformation") << QVariantMap()
            << QStringLiteral("isActivated") << false;
        // The user's own view with a super-PIN state this device cannot
        // tell asks the server's super-PIN test.
        QTest::newRow("getLoginInformation: client gives up, super-PIN state unknown")
            << QStringLiteral("gone") << QStringLiteral("getLoginInformation") << QVariantMap()
            << QStringLiteral("testsuperpin") << true;
        // The owner's password decides the login here, but the super-PIN
        // package could not be loaded: the answer asks the server's test.
        QTest::newRow("login: client gives up, super-PIN state unknown")
            << QStringLiteral("gone") << QStringLiteral("login")
            << QVariantMap {{"username", "anna"}, {"password", QLatin1String(CRegRepoFixture::s_Password)}}
            << QStringLiteral("testsuperpin") << false;
        // The owner's password, but the super PIN is locked: bringing it up
        // fetches its package from the server, so the login waits in the line.
        QTest::newRow("login: client gives up, super PIN locked")
            << QStringLiteral("gone") << QStringLiteral("login")
            << QVariantMap {{"username", "anna"}, {"password", QLatin1String(CRegRepoFixture::s_Password)}}
            << QStringLiteral("superpinexchange") << false;
        // The app functions wait for their turn; a client that leaves
        // meanwhile is dropped unseen.
        const QVariantMap app {{"deviceid", "70"}, {"shadowkey", "SHADOW"}, {"username", "anna"}};
        QTest::newRow("deregisterApp: client gives up in the line")
            << QStringLiteral("line") << QStringLiteral("deregisterApp") << app << QString() << false;
        QTest::newRow("verifyAppRegisteration: client gives up in the line")
            << QStringLiteral("line") << QStringLiteral("verifyAppRegisteration") << app << QString() << false;
    }

    void serverWaitsServeTheApi()
    {
        QFETCH(QString, scene);
        QFETCH(QString, function);
        QFETCH(QVariantMap, body);
        QFETCH(QString, held);
        QFETCH(bool, session);
        std::unique_ptr<CRegRepoFixture> login;
        realRegistration(&login);
        if (!login)
            return;
        CRegServer *regServer = CRegServer::instance();
        // The rows send wrong passwords on purpose. Left on the count, they could make the
        // throttle answer in place of the server.
        CLoginThrottle::instance()->resetForTesting();
        CRegAccount::instance()->resetAppThrottleForTesting();
        // Cleared so that the message about a dropped answer, looked for near the end, has to come
        // from this row.
        m_Capture->clear();
        const quint16 port = CHttpApi::instance()->serverPort();
        qhttp::server::QHttpServer *server = CHttpApi::instance()->httpServer();
        // The owner's password decided on this device.
        const bool local = scene == QLatin1String("local") || scene == QLatin1String("localbehind");
        // In these scenes a thread polls the server first and is held there, so the client's
        // request meets an exchange that is already under way.
        const bool polling = scene == QLatin1String("poll") || scene == QLatin1String("bound") || local
            || scene == QLatin1String("turn") || scene == QLatin1String("line");
        // The account's activation is still open: the login information asks.
        const bool information = function == QLatin1String("getLoginInformation");
        const bool superPinTest = held == QLatin1String("testsuperpin");
        // The login information asks the server in two cases: for the activation of an account
        // that is not active, or for the super-PIN test. A row that holds the test leaves the
        // account active.
        const bool activation = information && !superPinTest;
        if (activation)
            regServer->setAccountActive(false);
        // The command to hold. A polling scene holds getMessage, a row with its own command holds
        // that one, and the rest hold isActivated. So "peers" waits in isActivated, while "ping"
        // waits in the ping.
        const QString command
            = polling ? QStringLiteral("getMessage") : (held.isEmpty() ? QStringLiteral("isActivated") : held);
        // With a bound of 0 a request behind the poll is given up at once, so the test need not
        // sit out the 90 seconds that are set again below.
        if (scene == QLatin1String("bound"))
            CRegExchangeTurn::instance()->setBoundForTesting(0);
        // A count of 1 holds the first such exchange and lets later ones through. In "peers" the
        // second password check therefore runs freely after the release.
        QVERIFY(m_Registration->addFault({{"command", command}, {"action", "hold"}, {"count", 1}}) >= 0);
        const auto heldCount = [this] { return m_Registration->state().value(QStringLiteral("held")).toInt(); };

        // The owner's agent knows its super-PIN state once booted; a row
        // that asks the server's test starts from an undetermined one.
        CSuperPIN *superPin = CSuperPIN::instance();
        // Status and password hash belong to singletons that outlive the row. Both are read before
        // anything is changed and written back after the scene.
        const CSuperPIN::EncryptionStatus superPinBefore = superPin->getSuperPinStatus();
        const QString storedHash = regServer->getLocalUserPasswordMD5();
        // The login is decided here with the stored password (below: a
        // row before changed it, and the server would refuse the table's),
        // then loads the super-PIN package at the server: that fails.
        const bool failedLoad = superPinTest && !information;
        const bool lockedSuperPin = held == QLatin1String("superpinexchange");
        if (superPinTest)
            superPin->setSuperPinStatus(CSuperPIN::ES_Undetermined);
        if (lockedSuperPin)
            superPin->setSuperPinStatus(CSuperPIN::ES_EncryptedLocked);
        if (failedLoad) {
            QVERIFY(m_Registration->clearJournal());
            // Goes with the hold set above: superpinexchange ends in an exception, the status
            // stays undetermined, and the reply then asks testsuperpin, which is held. The empty
            // journal lets the order of the two be compared later.
            QVERIFY(m_Registration->addFault(
                        {{"command", "superpinexchange"}, {"action", "exception"}, {"count", 1}})
                >= 0);
        }
        // Not encrypted means that no package has to be fetched. Otherwise the login decided on
        // this device would need the server after all and wait behind the poll.
        if (local)
            superPin->setSuperPinStatus(CSuperPIN::ES_NotEncrypted);
        if (local || failedLoad || lockedSuperPin) {
            // The password stored here (rows before may have changed it on
            // the server; the hash is put back after the row).
            QVERIFY(regServer->setLocalUserPasswordMD5(
                regServer->getMD6Hash(QLatin1String(CRegRepoFixture::s_Password), nullptr), nullptr));
        }

        // The network check's ping, asked for as a failed exchange does.
        std::unique_ptr<CFakeClock> clock;
        if (scene == QLatin1String("ping")) {
            CNetworkState *network = CNetworkState::instance();
            QVERIFY(m_Registration->clearJournal());
            // The fake clock starts at the present time and is moved one second past the throttle
            // period, or the ping could be put off because a check took place shortly before.
            clock.reset(new CFakeClock(CClock::instance()->currentMSecsSinceEpoch()));
            clock->advance(CNetworkState::RegServerCheckThrottleMs + 1000);
            CNetworkState::setRegistrationBootedForTesting(1);
            // Sends the ping to the double, where it can be held and where it shows in the
            // journal.
            regServer->setPingUrlForTesting(m_Registration->baseUrl());
            network->requestPing();
            // The ping must be held before the login is sent, since the row is about a check that
            // comes second.
            QVERIFY(QTest::qWaitFor([&] { return heldCount() == 1; }, 60 * 1000));
        }

        // The poller's exchange, on a thread of its own as the poller's.
        std::unique_ptr<QThread> poller;
        if (polling) {
            // The poll blocks its thread until the release. The agent is served by the test's own
            // thread, so the poll in that thread would stop the answers this test is waiting for.
            poller.reset(QThread::create([regServer] {
                CRegResult::Code code = CRegResult::Success;
                // The result code is not looked at; the poll is here to occupy the exchange.
                regServer->pollRegServer(regServer->getDistributor(), QString(), QStringLiteral("linux"), 0, code);
                CDBConnection::release();
            }));
            poller->start();
            // Goes on when the double really holds the poll. Otherwise the client's request could
            // overtake it and there would be nothing to wait for.
            QVERIFY(QTest::qWaitFor([&] { return heldCount() == 1; }, 60 * 1000));
        }

        // Clients and replies are declared before the steps, whose lambdas refer to them until the
        // scene is over.
        CRawHttpClient owner;
        CRawHttpClient other;
        CRawHttpClient unrelated;
        CRawHttpReply ownerReply;
        CRawHttpReply otherReply;
        CRawHttpReply unrelatedReply;
        std::unique_ptr<CHttpFakeRemoteAddress> foreign;
        // Taken before any client of this row connects, so that a count back at this number shows
        // that the server has noticed the client's leaving.
        const int connectionsBefore = server->connectionCount();
        const QByteArray wrong = loginfunctionsPost(
            port, QStringLiteral("login"), {{"username", "anna"}, {"password", QStringLiteral("not-the-Password")}});
        QByteArray first = wrong;
        if (information) {
            // A GET has no body, so it is written out here and not built by loginfunctionsPost().
            first = "GET /api/" + function.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
                + "\r\n\r\n";
            if (session)
                first.replace("\r\n\r\n", "\r\nCookie: " + m_SessionCookie + "\r\n\r\n");
        } else if (!function.isEmpty()) {
            first = loginfunctionsPost(port, function, body);
            if (session)
                first.replace("\r\n\r\n", "\r\nCookie: " + m_SessionCookie + "\r\n\r\n");
        }
        // A request that needs nothing from the registration server. Its answer during the hold
        // proves that the waiting request does not block the agent.
        const QByteArray about = "GET /api/about HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
        // Both flags start as false and are set from the held count at the moment the answer is
        // there. An answer that came after the release would leave them false.
        bool unrelatedWhileHeld = false;
        bool ownerWhileHeld = false;
        QList<CLoginfunctionsSteps::Step> steps;
        if (scene == QLatin1String("localbehind")) {
            // Another local user's wrong password, from another peer: it
            // waits for the server behind the poll.
            steps << CLoginfunctionsSteps::Step {QStringLiteral("other user sends a wrong password"),
                [] { return true; },
                [&] {
                    // While this object exists, the server takes new connections as coming from
                    // another address. It is removed as soon as the check stands in the line, so
                    // that the owner's connection is not given that address too.
                    foreign.reset(new CHttpFakeRemoteAddress(server, QStringLiteral("203.0.113.42")));
                    QVERIFY(other.connectTcp(port));
                    other.send(wrong);
                }};
            steps << CLoginfunctionsSteps::Step {QStringLiteral("other user waits for the poll"),
                [] { return CRegExchangeTurn::instance()->queuedCount() == 1; }, [&] { foreign.reset(); }};
        }
        steps << loginfunctionsSendStep(QStringLiteral("owner sends"), owner, port, first);
        if (scene == QLatin1String("bound")) {
            // Answered "busy" while the poll still waits.
            steps << CLoginfunctionsSteps::Step {QStringLiteral("owner answered busy"),
                [&] { return loginfunctionsAnswered(owner, &ownerReply); }, [] {}};
        } else if (scene == QLatin1String("poll") || scene == QLatin1String("turn") || scene == QLatin1String("line")) {
            // The check cannot ask before the poll ends: it waits for the turn.
            steps << CLoginfunctionsSteps::Step {QStringLiteral("check waits for the poll"),
                [] { return CRegExchangeTurn::instance()->queuedCount() == 1; }, [] {}};
        } else if (local) {
            // The answer has to come while the poll is still held, and the action notes whether it
            // was.
            steps << CLoginfunctionsSteps::Step {QStringLiteral("owner answered"),
                [&] { return loginfunctionsAnswered(owner, &ownerReply); },
                [&] { ownerWhileHeld = heldCount() == 1; }};
        } else if (scene == QLatin1String("ping")) {
            // The check's exchange waits behind the ping on the exchange
            // thread, holding the turn.
            steps << CLoginfunctionsSteps::Step {QStringLiteral("check waits for the ping"),
                [] { return CRegExchangeTurn::instance()->isTaken(); }, [] {}};
        } else {
            // The client's own request is what the double holds here, so nobody stands in the line
            // yet.
            steps << CLoginfunctionsSteps::Step {QStringLiteral("check held"), [&] { return heldCount() == 1; }, [] {}};
        }
        if (scene == QLatin1String("gone") || scene == QLatin1String("line")) {
            // Closes the connection without waiting for an answer, in the middle of the held
            // exchange or while still in the line.
            steps << CLoginfunctionsSteps::Step {QStringLiteral("owner gives up"), [] { return true; },
                [&] { owner.abort(); }};
            // The release must come after the server has seen the client go; otherwise the answer
            // might still be written to the open connection.
            steps << CLoginfunctionsSteps::Step {QStringLiteral("connection gone"),
                [&] { return server->connectionCount() <= connectionsBefore; }, [] {}};
        }
        if (scene == QLatin1String("peers")) {
            steps << CLoginfunctionsSteps::Step {QStringLiteral("other peer sends"), [] { return true; },
                [&] {
                    foreign.reset(new CHttpFakeRemoteAddress(server, QStringLiteral("203.0.113.41")));
                    QVERIFY(other.connectTcp(port));
                    other.send(wrong);
                }};
            // One request in the line means that the second check waits its turn and has not
            // started an exchange inside the first one's wait.
            steps << CLoginfunctionsSteps::Step {QStringLiteral("other peer waits for its turn"),
                [] { return CRegExchangeTurn::instance()->queuedCount() == 1; }, [&] { foreign.reset(); }};
        }
        // Rows before may have changed the stored password: the row's own.
        const QString hashBefore = regServer->getLocalUserPasswordMD5();
        CRegResult::Code nestedCode = CRegResult::Success;
        QString loadedDuringNested;
        if (scene == QLatin1String("nested")) {
            // Before boot a login of another stored user would load that
            // user's registration under the waiting one, which would then
            // store its answer into the other row: it is not started.
            steps << CLoginfunctionsSteps::Step {QStringLiteral("another user's login"), [] { return true; },
                [&] {
                    QString redirect;
                    CPhrase phrase;
                    // Called straight on the registration client while the owner's check is
                    // waiting. The expected answer is Busy, and the user loaded must still be the
                    // first one, both right after the call and at the end.
                    nestedCode = regServer->login(QStringLiteral("bert"), QStringLiteral("bert-Password-1"), QString(),
                        QString(), redirect, phrase, nullptr);
                    loadedDuringNested = regServer->getRegUserName();
                }};
        }
        // This step stands behind the waiting ones, so the request is sent at a time when the
        // exchange is known to be under way.
        steps << loginfunctionsSendStep(QStringLiteral("unrelated request"), unrelated, port, about);
        steps << CLoginfunctionsSteps::Step {QStringLiteral("unrelated answered"),
            [&] { return loginfunctionsAnswered(unrelated, &unrelatedReply); },
            [&] { unrelatedWhileHeld = heldCount() == 1; }};
        // The double reports the release in its answer. From here on the held exchange ends, and
        // those waiting behind it follow.
        steps << CLoginfunctionsSteps::Step {QStringLiteral("release"), [] { return true; },
            [&] { QVERIFY(m_Registration->control(QStringLiteral("release")).contains(QStringLiteral("released"))); }};
        CLoginfunctionsSteps script(steps);
        // The wait spins the event loop, which both the agent and the step timer need. If it runs
        // out, the failure names the step whose condition did not come true.
        QVERIFY2(QTest::qWaitFor([&] { return script.done(); }, 120 * 1000), qPrintable(script.waitingFor()));
        QCOMPARE(unrelatedReply.status, 200);
        QVERIFY(unrelatedWhileHeld);

        if (scene == QLatin1String("bound")) {
            // Put back before the comparisons, so that a failing one does not leave the bound at 0
            // for later rows.
            CRegExchangeTurn::instance()->setBoundForTesting(90 * 1000);
            QCOMPARE(parsed(ownerReply).value(QStringLiteral("error")).toInt(), 60);
            QCOMPARE(parsed(ownerReply).value(QStringLiteral("error_message")).toString(),
                QStringLiteral("The agent is busy with another request to the Registration Server. Please try again."));
        } else if (scene == QLatin1String("turn")) {
            QVERIFY(owner.readReply(&ownerReply, 120 * 1000));
            QCOMPARE(ownerReply.status, 200);
            QVERIFY(parsed(ownerReply).contains(QStringLiteral("isLoginRequired")));
            // Asked after the poll, in its turn.
            QStringList commands;
            for (const QVariant &entry : m_Registration->journal())
                commands << entry.toMap().value(QStringLiteral("command")).toString();
            // The journal was not emptied in this row and may hold commands of earlier ones. The
            // last entry of each command is this row's, so the last positions are compared.
            QVERIFY2(commands.lastIndexOf(QStringLiteral("isActivated")) > commands.lastIndexOf(QStringLiteral("getMessage")),
                qPrintable(commands.join(QLatin1Char(' '))));
        } else if (scene != QLatin1String("gone") && scene != QLatin1String("line") && !local) {
            // In "poll", "ping", "peers" and "nested" the owner sent the wrong password and must
            // get the same verdict as without the wait.
            QVERIFY(owner.readReply(&ownerReply, 120 * 1000));
            QCOMPARE(parsed(ownerReply).value(QStringLiteral("error")).toInt(), 21);
            QCOMPARE(parsed(ownerReply).value(QStringLiteral("error_message")).toString(), QStringLiteral("Password incorrect"));
        }
        if (scene == QLatin1String("ping")) {
            // The exchange thread is emptied before the hooks below are taken back, so that no
            // exchange is still using them.
            QVERIFY(ExchangeThreadTestUtil::drain());
            CNetworkState::setRegistrationBootedForTesting(-1);
            regServer->setPingUrlForTesting(QString());
            clock.reset();
            // The ping went first, then the check.
            QStringList order;
            for (const QVariant &entry : m_Registration->journal()) {
                const QString name = entry.toMap().value(QStringLiteral("command")).toString();
                // Fetching the key page has no command either and would be taken for a ping, so it
                // is left out. An entry without a command that remains counts as the ping.
                if (entry.toMap().value(QStringLiteral("page")).toString() == QLatin1String("serverkey.htm"))
                    continue;
                if (name.isEmpty() || name == QLatin1String("isActivated"))
                    order << (name.isEmpty() ? QStringLiteral("ping") : name);
            }
            // Tests that there was a ping at all, since indexOf() gives -1 for none, and -1 would
            // count as coming before any position.
            QVERIFY2(order.indexOf(QStringLiteral("ping")) >= 0
                    && order.indexOf(QStringLiteral("ping")) < order.indexOf(QStringLiteral("isActivated")),
                qPrintable(order.join(QLatin1Char(' '))));
        }
        // The second client's wrong password had to wait, but it gets the server's own verdict and
        // not an error about being busy.
        if (scene == QLatin1String("peers") || scene == QLatin1String("localbehind")) {
            QVERIFY(other.readReply(&otherReply, 120 * 1000));
            QCOMPARE(parsed(otherReply).value(QStringLiteral("error")).toInt(), 21);
            QCOMPARE(parsed(otherReply).value(QStringLiteral("error_message")).toString(), QStringLiteral("Password incorrect"));
        }
        if (poller) {
            // Waits with the event loop running, so that the agent can go on serving while the
            // poll comes to its end. The wait() after it joins a thread that has already finished.
            QVERIFY(QTest::qWaitFor([&] { return poller->isFinished(); }, 120 * 1000));
            poller->wait();
        }
        superPin->setSuperPinStatus(superPinBefore);
        if (local || failedLoad || lockedSuperPin)
            QVERIFY(regServer->setLocalUserPasswordMD5(storedHash, nullptr));
        if (local) {
            // The owner's right password was answered during the hold, which shows that it needed
            // no exchange with the server.
            QVERIFY(ownerWhileHeld);
            QVERIFY2(ownerReply.status == 200, ownerReply.body.constData());
            QCOMPARE(parsed(ownerReply).value(QStringLiteral("isLoginRequired")), QVariant(false));
            QCOMPARE(cookieKind(ownerReply), QStringLiteral("api"));
        }
        // In the scenes where the client left, its exchange still runs to its end. The row must
        // not finish before the turn is free, or the next one would start behind it.
        QVERIFY(QTest::qWaitFor([] { return !CRegExchangeTurn::instance()->isTaken(); }, 120 * 1000));
        if (scene == QLatin1String("gone"))
            QVERIFY(QTest::qWaitFor(
                [this] { return m_Capture->contains(QStringLiteral("Dropped the answer of a request whose client left.")); },
                60 * 1000));
        if (failedLoad) {
            // The package was asked for in the login, then the test.
            QStringList commands;
            for (const QVariant &entry : m_Registration->journal())
                commands << entry.toMap().value(QStringLiteral("command")).toString();
            // The first package request has to come before the first test. The journal was emptied
            // when the fault was set, so both belong to this login.
            const int exchanged = commands.indexOf(QStringLiteral("superpinexchange"));
            QVERIFY2(exchanged >= 0 && commands.indexOf(QStringLiteral("testsuperpin")) > exchanged,
                qPrintable(commands.join(QLatin1Char(' '))));
        }
        if (scene == QLatin1String("nested")) {
            // The refused login must leave the loaded user, the login ID and the stored hash as
            // they were before the scene.
            QCOMPARE(int(nestedCode), int(CRegResult::Busy));
            QCOMPARE(loadedDuringNested, QStringLiteral("anna"));
            QCOMPARE(regServer->getRegUserName(), QStringLiteral("anna"));
            QCOMPARE(regServer->getCurrentLoginID(), login->spaces().registrationID());
            QCOMPARE(regServer->getLocalUserPasswordMD5(), hashBefore);
        }
        // What the server said of the activation (of a stored password that
        // rows before may have changed on the server) is no part of the row.
        if (activation)
            LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        // The agent still answers.
        CRawHttpReply after;
        // A last plain request shows that the agent still works after clients have left and waits
        // have been broken off.
        QVERIFY(send("GET", QStringLiteral("about"), QVariantMap(), QByteArray(), &after));
        QCOMPARE(after.status, 200);
        QCOMPARE(regServer->getRegistrationStatus(), CRegServer::StatusLoggedIn);
        QVERIFY(!regServer->isPasswordWrong());
        CLoginThrottle::instance()->resetForTesting();
        QVERIFY(m_Registration->clearFaults());
    }

    // A function of the account whose registration exchange the double
    // holds stands in the registration's line: a wrong password from
    // another client meanwhile waits and is checked after it (never two
    // exchanges at once), a second client's call of the same function
    // waits behind the first and gets what the first one stored, and an
    // unrelated request is answered while the exchange waits.
    void accountExchangesWaitInLine_data()
    {
        // Each row names the function that is called and the server command it has to wait for,
        // which is the one the double holds.
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("held");
        QTest::newRow("member's profile picture") << QStringLiteral("getProfilePicture") << QStringLiteral("getUserBlob");
        QTest::newRow("recovery data") << QStringLiteral("exportRecoveryData") << QStringLiteral("querycapability");
        QTest::newRow("Space keys") << QStringLiteral("importSpaceKeys") << QStringLiteral("getparcels");
    }

    void accountExchangesWaitInLine()
    {
        QFETCH(QString, function);
        QFETCH(QString, held);
        std::unique_ptr<CRegRepoFixture> login;
        realRegistration(&login);
        if (!login)
            return;
        CRegServer *regServer = CRegServer::instance();
        CLoginThrottle::instance()->resetForTesting();
        // The commands are counted at the end, so the journal has to start empty.
        QVERIFY(m_Registration->clearJournal());
        const quint16 port = CHttpApi::instance()->serverPort();
        qhttp::server::QHttpServer *server = CHttpApi::instance()->httpServer();
        const QByteArray cookie = "Cookie: " + m_SessionCookie + "\r\n";
        CSuperPIN *superPin = CSuperPIN::instance();
        const CSuperPIN::EncryptionStatus superPinBefore = superPin->getSuperPinStatus();
        const int exportedBefore = superPin->getSuperPinExported();
        // Rows before may have changed the password on the server and here:
        // the device's exchanges go out with the one both know.
        const QString storedHash = regServer->getLocalUserPasswordMD5();
        // Gives the user the known password on the double, and the next statement stores its hash
        // here. With two different passwords the server would refuse the device's own exchanges.
        QVERIFY(m_Registration->addUser({{"name", "anna"}, {"password", QLatin1String(CRegRepoFixture::s_Password)}}));
        QVERIFY(regServer->setLocalUserPasswordMD5(
            regServer->getMD6Hash(QLatin1String(CRegRepoFixture::s_Password), nullptr), nullptr));

        QByteArray call;
        // The length is given because the bytes hold a zero, where a plain C string would end.
        const QByteArray picture("\x89PNG\r\n\x1a\n\x00\x01 member picture", 24);
        // The time in the name makes the picture and the member new in each run. A picture already
        // stored here would be answered without an exchange.
        const QString pictureID = QStringLiteral("pic-carla-%1").arg(QDateTime::currentMSecsSinceEpoch());
        if (function == QLatin1String("getProfilePicture")) {
            // A member whose picture is not stored here yet.
            const QString member = QStringLiteral("carla%1").arg(QDateTime::currentMSecsSinceEpoch());
            QVERIFY(m_Registration->addUser({{"name", member}, {"pubdatasecret", "carla-secret"}}));
            QVERIFY(m_Registration->addUserBlob(member, pictureID, picture));
            CUserManager *users = CKernel::sUserManager();
            QVERIFY(users);
            quint32 id = 0;
            bool changed = false;
            // Makes an address book entry for the member and hands back its id, which the request
            // below uses.
            users->updateAddressBook(member, regServer->getRegServerName(), member + QStringLiteral("@example.org"),
                QString(), CUserAddress::VP_MakeVisible, id, changed, false, false, QString());
            QVERIFY(id != 0);
            // The profile is written straight into the table. Its picture ID and secret match what
            // the double was given for the member, so the agent can fetch the picture from it.
            QVERIFY(CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_addressbook SET UserProfile = "
                                                         "'<UserProfile><UserID>9</UserID><ProfilePic>%1</ProfilePic>"
                                                         "<PubDataSecret>carla-secret</PubDataSecret></UserProfile>' "
                                                         "WHERE ID = %2")
                                              .arg(pictureID)
                                              .arg(id)));
            // The row was changed behind the user manager's back, so the address book has to be
            // read in again before the agent can see the picture ID.
            users->initAddressBook();
            QVERIFY(!CPublicUserData::profilePictureExists(pictureID));
            call = "GET /api/getProfilePicture?id=" + QByteArray::number(id) + " HTTP/1.1\r\nHost: 127.0.0.1:"
                + QByteArray::number(port) + "\r\n" + cookie + "\r\n";
        } else if (function == QLatin1String("importSpaceKeys")) {
            // The account's key repository holds no parcel: nothing made.
            call = loginfunctionsPost(port, function, QVariantMap());
            // The cookie line brings its own line end. Put between the end of the last header and
            // another line end, it leaves the blank line before the body intact.
            call.replace("\r\n\r\n", "\r\n" + cookie + "\r\n");
        } else {
            // Recovery data of an installation under a super PIN, not
            // exported yet: the export marks it at the server.
            superPin->setSuperPinStatus(CSuperPIN::ES_EncryptedUnlocked);
            superPin->setSuperPinExported(0);
            // The export demands a session with the access-protection value. The one from init()
            // was made without a login and does not have it, so it is set by hand.
            CWebSessions::instance()->setSessionValue(
                QString::fromUtf8(m_SessionCookie), CWebSessions::AccessProtectionSettings, true);
            call = loginfunctionsPost(port, function, QVariantMap());
            call.replace("\r\n\r\n", "\r\n" + cookie + "\r\n");
        }
        // The first call's exchange is held; a second one with the same command, as for the Space
        // keys, passes.
        QVERIFY(m_Registration->addFault({{"command", held}, {"action", "hold"}, {"count", 1}}) >= 0);
        const auto heldCount = [this] { return m_Registration->state().value(QStringLiteral("held")).toInt(); };
        const auto commands = [this] {
            QStringList list;
            for (const QVariant &entry : m_Registration->journal())
                list << entry.toMap().value(QStringLiteral("command")).toString();
            return list;
        };

        CRawHttpClient first;
        CRawHttpClient other;
        CRawHttpClient second;
        CRawHttpClient unrelated;
        CRawHttpReply firstReply;
        CRawHttpReply otherReply;
        CRawHttpReply secondReply;
        CRawHttpReply unrelatedReply;
        std::unique_ptr<CHttpFakeRemoteAddress> foreign;
        const QByteArray wrong = loginfunctionsPost(
            port, QStringLiteral("login"), {{"username", "anna"}, {"password", QStringLiteral("not-the-Password")}});
        const QByteArray about = "GET /api/about HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
        // Starts as true so that the test fails unless the step really ran and found no password
        // check on the server. The flag below starts as false for the same reason.
        bool checkedWhileHeld = true;
        bool unrelatedWhileHeld = false;
        QList<CLoginfunctionsSteps::Step> steps;
        steps << loginfunctionsSendStep(QStringLiteral("first client calls"), first, port, call);
        steps << CLoginfunctionsSteps::Step {QStringLiteral("exchange held"), [&] { return heldCount() == 1; }, [] {}};
        steps << CLoginfunctionsSteps::Step {QStringLiteral("other user sends a wrong password"), [] { return true; },
            [&] {
                foreign.reset(new CHttpFakeRemoteAddress(server, QStringLiteral("203.0.113.43")));
                QVERIFY(other.connectTcp(port));
                other.send(wrong);
            }};
        // The other address is taken off when the check stands in the line, before the second
        // client connects.
        steps << CLoginfunctionsSteps::Step {QStringLiteral("the check waits in the line"),
            [] { return CRegExchangeTurn::instance()->queuedCount() == 1; }, [&] { foreign.reset(); }};
        steps << loginfunctionsSendStep(QStringLiteral("second client calls"), second, port, call);
        // Two in the line: the password check and the second call. Neither may have started an
        // exchange of its own.
        steps << CLoginfunctionsSteps::Step {QStringLiteral("second call waits in the line"),
            [] { return CRegExchangeTurn::instance()->queuedCount() == 2; }, [] {}};
        steps << loginfunctionsSendStep(QStringLiteral("unrelated request"), unrelated, port, about);
        steps << CLoginfunctionsSteps::Step {QStringLiteral("unrelated answered"),
            [&] { return loginfunctionsAnswered(unrelated, &unrelatedReply); },
            [&] {
                // Both facts are read at the moment the unrelated answer arrives, before the
                // release changes them.
                unrelatedWhileHeld = heldCount() == 1;
                // Nothing reached the server beside the held exchange.
                checkedWhileHeld = commands().contains(QStringLiteral("isActivated"));
            }};
        steps << CLoginfunctionsSteps::Step {QStringLiteral("release"), [] { return true; },
            [&] { QVERIFY(m_Registration->control(QStringLiteral("release")).contains(QStringLiteral("released"))); }};
        CLoginfunctionsSteps script(steps);
        QVERIFY2(QTest::qWaitFor([&] { return script.done(); }, 120 * 1000), qPrintable(script.waitingFor()));
        QCOMPARE(unrelatedReply.status, 200);
        QVERIFY(unrelatedWhileHeld);
        QVERIFY(!checkedWhileHeld);

        QVERIFY(first.readReply(&firstReply, 120 * 1000));
        QVERIFY(other.readReply(&otherReply, 120 * 1000));
        QVERIFY(second.readReply(&secondReply, 120 * 1000));
        QVERIFY2(firstReply.status == 200, firstReply.body.constData());
        QVERIFY2(secondReply.status == 200, secondReply.body.constData());
        QCOMPARE(parsed(otherReply).value(QStringLiteral("error")).toInt(), 21);
        QCOMPARE(parsed(otherReply).value(QStringLiteral("error_message")).toString(), QStringLiteral("Password incorrect"));
        const QStringList asked = commands();
        // The held exchange first, once (each call reads the parcels
        // afresh); the password check after it.
        QCOMPARE(asked.count(held), function == QLatin1String("importSpaceKeys") ? 2 : 1);
        // The first positions are compared: the held exchange was there before the password check,
        // although both had been waiting.
        QVERIFY2(asked.indexOf(held) < asked.indexOf(QStringLiteral("isActivated")),
            qPrintable(asked.join(QLatin1Char(' '))));
        if (function == QLatin1String("getProfilePicture")) {
            // Both clients get the same bytes, the zero included, and the second one without a
            // second exchange.
            QCOMPARE(firstReply.body, picture);
            QCOMPARE(secondReply.body, picture);
            // Removes the stored picture, whose name is not used again after this run.
            CPublicUserData::deleteProfilePicture(pictureID);
        } else if (function == QLatin1String("importSpaceKeys")) {
            // Compared as a whole map: an empty repository is a success with 0 Spaces and not an
            // error.
            const QVariantMap nothing {{QStringLiteral("result"), true}, {QStringLiteral("spacesImported"), 0}};
            QCOMPARE(parsed(firstReply), nothing);
            QCOMPARE(parsed(secondReply), nothing);
        } else {
            // The flag was set to 0 before the calls, so 1 shows that the export was marked.
            QCOMPARE(superPin->getSuperPinExported(), 1);
            QVERIFY(parsed(firstReply).contains(QStringLiteral("recoveryUrl")));
            QVERIFY(parsed(secondReply).contains(QStringLiteral("recoveryUrl")));
            QVERIFY(!m_Capture->contains(QStringLiteral("Unabled to write capabilities")));
        }
        // Status, export flag and hash go back to what they were at the start, since they outlive
        // the row.
        superPin->setSuperPinStatus(superPinBefore);
        superPin->setSuperPinExported(exportedBefore);
        QVERIFY(regServer->setLocalUserPasswordMD5(storedHash, nullptr));
        // The last exchange may still be closing after its reply was read. The next row needs a
        // free turn.
        QVERIFY(QTest::qWaitFor([] { return !CRegExchangeTurn::instance()->isTaken(); }, 120 * 1000));
        QCOMPARE(regServer->getRegistrationStatus(), CRegServer::StatusLoggedIn);
        QVERIFY(!regServer->isPasswordWrong());
        CLoginThrottle::instance()->resetForTesting();
        QVERIFY(m_Registration->clearFaults());
    }
};

// The moc output for the class above has to be included in this source file, which the last line
// does.
KM_TEST_MAIN(TestLoginFunctions)
#include "tst_loginfunctions.moc"
