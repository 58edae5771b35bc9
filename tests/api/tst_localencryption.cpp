/*
 * Posts JSON requests to a running agent and compares the HTTP status, the error text, the reply
 * map and the order of calls that reached the account object behind the API. Before each row
 * init() opens a new login, whose cookie in m_LoginCookie is what the rows marked "login" send;
 * m_Client supplies the cookie of a session nobody logged in to. Scoped guards put scripted
 * objects in place of the CRegLogin and CRegAccount singletons and must go before the objects they
 * point at, which fixes the order in cleanup(). The log captured from the start is searched at the
 * end for the recovery values.
 */
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegAccount.h"
#include "RegServerCom/RegLogin.h"
#include "RegServerCom/RegServer.h"
#include "api/ApiResponse.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/ApiTestClient.h"
#include "support/LogCapture.h"
#include "support/ScriptedRegAccount.h"
#include "support/TestMain.h"

namespace {

// The scripted account hands out this text and the recovery URL below, and cleanupTestCase()
// searches the log for both.
const char kLocalencryptionSuperPin[] = "ABCDEF-123456-GHJKLM-789012-NPQRST-345678-UVWXYZ-901234-ABCDEF";
const char kLocalencryptionRecoveryUrl[] = "https://reg.example/recover#k=5e7a11c0";
// init() stores this as the API password, and both the login body and the Basic header use it. The
// Basic rows therefore present the password that is set, and their refusal comes from the kind of
// authorization.
const char kLocalencryptionApiPassword[] = "api-pass-6612";

QString localencryptionText(const char *text)
{
    return QString::fromLatin1(text);
}

// A login that the registration client lets through at once, with the
// super PIN in the state a row sets; the steps of CRegLogin run for real.
class CLocalencryptionLogin : public CRegLogin
{
public:
    // Read by superPinStatus() and initServerSuperPackage() alike. exportRecoveryData() sets it
    // after init() has logged in, so that login still ran with the not encrypted state.
    CSuperPIN::EncryptionStatus superPin = CSuperPIN::ES_NotEncrypted;
    // The engine is new for each row, so the count starts at 0 and takes in the login of init() as
    // well as the request under test.
    int serverTests = 0;

protected:
    // Takes whatever credentials come. The redirect is emptied and the phrase stays as the caller
    // passed it, so neither can carry a text into the reply.
    CRegResult::Code serverLogin(const Credentials &, QString &redirectUrl, CPhrase &) override
    {
        redirectUrl.clear();
        return CRegResult::Success;
    }
    CRegResult::Code checkIfRegistrationActivated(CPhrase &, quint64 &, QString &) override
    {
        return CRegResult::Success;
    }
    CRegServer::Status registrationStatus() override { return CRegServer::StatusLoggedIn; }
    bool loginRequired() override { return false; }
    bool userDisabled() override { return false; }
    bool deviceWipedOut() override { return false; }
    bool firstLocalEncryptionDue() override { return false; }
    CSuperPIN::EncryptionStatus superPinStatus() override { return superPin; }
    CSuperPIN::EncryptionStatus initServerSuperPackage(
        QString &, CSuperPIN::Reason &, CRegResult::Code &, quint64, const QString &) override
    {
        return superPin;
    }
    // Drops the password that the login steps hand over, so nothing is kept from one row to the
    // next.
    void setTempPassPhrase(const QString &) override {}
    CRegResult::Code testForSuperPin() override
    {
        ++serverTests;
        return CRegResult::SuperPinRequired;
    }
};

// The export as the server takes it: the flag the login information reads.
class CLocalencryptionAccount : public CScriptedRegAccount
{
public:
    using CScriptedRegAccount::CScriptedRegAccount;

protected:
    // The base call stays because exportTwice() counts its "exported" entries in calls. Setting
    // the flag by hand is what turns superPinExportRequired from true to false in the next login
    // information.
    void markSuperPinExported() override
    {
        CScriptedRegAccount::markSuperPinExported();
        CSuperPIN::instance()->setSuperPinExported(1);
    }
};

} // namespace

// Local encryption, recovery data and Space keys over loopback: sessions
// opened by a real login (with the access-protection value), a session
// without a login, and Basic authorization; the services behind the
// functions are scripted.
class TestLocalEncryption : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CLogCapture> m_Capture;
    std::unique_ptr<CApiLoginFixture> m_Login;
    // The guard below keeps a plain pointer to this engine. The engine must be made first and
    // released last; the order of the two members gives the same when the test object is
    // destroyed.
    std::unique_ptr<CLocalencryptionLogin> m_LoginEngine;
    std::unique_ptr<CRegLogin::CScopedInstanceForTesting> m_LoginGuard;
    // A session without a login.
    std::unique_ptr<CApiTestClient> m_Client;
    // "SessionID=..." of a session a login opened.
    QByteArray m_LoginCookie;

    // Returns a whole header line with its line end, ready to stand in a header block. A word it
    // does not know, such as the empty one init() uses for the login itself, gives no header at
    // all.
    QByteArray credentials(const QString &auth) const
    {
        if (auth == QLatin1String("login"))
            return "Cookie: " + m_LoginCookie + "\r\n";
        if (auth == QLatin1String("session"))
            return "Cookie: " + m_Client->cookie() + "\r\n";
        if (auth == QLatin1String("basic"))
            return "Authorization: Basic "
                + (QStringLiteral("alice:") + localencryptionText(kLocalencryptionApiPassword)).toUtf8().toBase64()
                + "\r\n";
        return QByteArray();
    }

    // Switches off the session that the client would send by itself. Otherwise the rows for Basic
    // authorization and for the login cookie would carry the cookie of m_Client too, and the
    // outcome would not depend on auth alone.
    CApiTestReply post(const QString &function, const QString &auth, const QVariantMap &body = QVariantMap()) const
    {
        m_Client->setSendSession(false);
        return m_Client->request("POST", "/api/" + function.toUtf8(),
            "Content-Type: application/json\r\n" + credentials(auth), QtJson::serialize(body));
    }

    // Puts code and message into one text, so that one table column covers both: code 20 with its
    // message becomes "20 Missing Parameter: 'enable'". Code 0 gives an empty text, which the
    // tests read as success.
    static QString errorOf(const CApiTestReply &reply)
    {
        return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

    static QString authenticationRequired()
    {
        return QStringLiteral("55 %1").arg(CApiResponse::getDefaultMessage(CApiResponse::AE_AuthenticationRequired));
    }

private slots:
    void initTestCase()
    {
        // The capture starts before the agent, so what the agent logs while starting is searched
        // too.
        m_Capture.reset(new CLogCapture);
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    void cleanupTestCase()
    {
        // The texts are copied and the capture is released before the search, because a failing
        // QVERIFY2 leaves the function at once. The failure message shows at most 200 characters
        // of the line that was found.
        const QStringList texts = m_Capture->texts();
        m_Capture.reset();
        for (const QString &text : texts) {
            QVERIFY2(!text.contains(localencryptionText(kLocalencryptionSuperPin)), qPrintable(text.left(200)));
            QVERIFY2(!text.contains(localencryptionText(kLocalencryptionRecoveryUrl)), qPrintable(text.left(200)));
        }
    }

    void init()
    {
        m_Login.reset(new CApiLoginFixture);
        QVERIFY(m_Login->isValid());
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::HTTP_API_PASSWORD, localencryptionText(kLocalencryptionApiPassword)));
        QVERIFY(settings->setSetting(CSetting::ALLOW_LOCAL_ENCRYPTION, QStringLiteral("true")));
        // The flag lives in a singleton that outlasts the row. It has to be 0 here for
        // exportTwice() to see an export asked for at first.
        CSuperPIN::instance()->setSuperPinExported(0);
        // The engine must be in place before the login request below, or the login would go to the
        // real registration client.
        m_LoginEngine.reset(new CLocalencryptionLogin);
        m_LoginGuard.reset(new CRegLogin::CScopedInstanceForTesting(m_LoginEngine.get()));
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());

        // The login of this very session: it sets the access-protection value.
        const CApiTestReply reply = post(QStringLiteral("login"), QString(),
            {{"username", "alice"}, {"password", localencryptionText(kLocalencryptionApiPassword)}});
        QVERIFY2(reply.status == 200, reply.body.constData());
        // Keeps the part before the first semicolon: "SessionID=abc; Path=/" becomes
        // "SessionID=abc".
        m_LoginCookie = reply.headers.value("set-cookie").split(';').value(0).trimmed();
        // "SessionID=" alone has 10 characters, so more than 10 means that a value follows it.
        QVERIFY(m_LoginCookie.startsWith("SessionID=") && m_LoginCookie.size() > 10);
    }

    // Takes down in the reverse order of init(): the client, then the guard, then the engine the
    // guard points at, and the fixture last. The password and the export flag are put back first,
    // since they belong to objects that live on.
    void cleanup()
    {
        CKernel::sSettings()->setSetting(CSetting::HTTP_API_PASSWORD, QString());
        CSuperPIN::instance()->setSuperPinExported(0);
        m_Client.reset();
        m_LoginGuard.reset();
        m_LoginEngine.reset();
        m_Login.reset();
    }

    void setLocalEncryptionEnabled_data()
    {
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QString>("auth");
        QTest::addColumn<QVariantMap>("body");
        QTest::addColumn<QVariantMap>("script");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("calls");

        const QString disabled = QStringLiteral("1 Updating of local encryption settings has been disabled");
        QTest::newRow("disabled") << false << "login" << QVariantMap {{"enable", true}} << QVariantMap() << 500
                                  << disabled << QStringList();
        // With the setting off, a body without "enable" still gets the "disabled" error and not
        // error 20, which shows that the setting is looked at before the parameter.
        QTest::newRow("disabled, without enable")
            << false << "login" << QVariantMap() << QVariantMap() << 500 << disabled << QStringList();
        // The same order against authorization: a session without a login gets the "disabled"
        // error here, but error 55 in the row further down where the setting is on.
        QTest::newRow("disabled, without a login")
            << false << "session" << QVariantMap() << QVariantMap() << 500 << disabled << QStringList();
        QTest::newRow("Basic authorization only")
            << true << "basic" << QVariantMap {{"enable", true}} << QVariantMap() << 400 << authenticationRequired()
            << QStringList();
        QTest::newRow("session without a login")
            << true << "session" << QVariantMap {{"enable", true}} << QVariantMap() << 400
            << authenticationRequired() << QStringList();
        QTest::newRow("without enable")
            << true << "login" << QVariantMap() << QVariantMap() << 400 << "20 Missing Parameter: 'enable'"
            << QStringList();
        QTest::newRow("on") << true << "login" << QVariantMap {{"enable", true}} << QVariantMap() << 200 << ""
                            << QStringList {"encrypt on"};
        QTest::newRow("off") << true << "login" << QVariantMap {{"enable", false}} << QVariantMap() << 200 << ""
                             << QStringList {"encrypt off"};
        // The scripted reason 5 and code -1001 must both turn up in the message. The call is still
        // recorded, since the failure comes from the account object and not from a check before
        // it.
        QTest::newRow("failed")
            << true << "login" << QVariantMap {{"enable", true}}
            << QVariantMap {{"encryptOk", false}, {"encryptReason", 5}, {"encryptCode", -1001}} << 500
            << "1 Failed to change local encryption (response code: 5, server code: -1001)"
            << QStringList {"encrypt on"};
    }

    void setLocalEncryptionEnabled()
    {
        QFETCH(bool, allowed);
        QFETCH(QString, auth);
        QFETCH(QVariantMap, body);
        QFETCH(QVariantMap, script);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QStringList, calls);
        QVERIFY(CKernel::sSettings()->setSetting(
            CSetting::ALLOW_LOCAL_ENCRYPTION, allowed ? QStringLiteral("true") : QStringLiteral("false")));
        // The engine is declared before its guard, so the guard is destroyed first and the
        // singleton is not left pointing at a dead object.
        CScriptedRegAccount engine(script);
        CRegAccount::CScopedInstanceForTesting guard(&engine);
        const CApiTestReply reply = post(QStringLiteral("setLocalEncryptionEnabled"), auth, body);
        QVERIFY(reply.received);
        QVERIFY2(reply.status == status, reply.body.constData());
        QCOMPARE(errorOf(reply), error);
        if (error.isEmpty())
            QCOMPARE(reply.map(), QVariantMap({{QStringLiteral("result"), true}}));
        // For a refused row the list is empty, which proves that the refusal came before the
        // account object was asked.
        QCOMPARE(engine.calls, calls);
    }

    // Switching on what is on answers success, as switching off what is off
    // does, and asks nothing of the services behind it.
    void onWhenOnAnswersSuccess()
    {
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_EncryptedUnlocked);
        // The engine is scripted to fail, so if the request reached it, both the status and the
        // call list would show it.
        CScriptedRegAccount engine({{"encryptOk", false}, {"encryptReason", 12}});
        CRegAccount::CScopedInstanceForTesting guard(&engine);
        const CApiTestReply reply = post(QStringLiteral("setLocalEncryptionEnabled"), QStringLiteral("login"),
            {{"enable", true}});
        // Put back before the first comparison, because a failing one returns from the test and
        // the status would stay set for the rows that follow.
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(reply.map(), QVariantMap({{QStringLiteral("result"), true}}));
        QCOMPARE(engine.calls, QStringList());
    }

    void exportRecoveryData_data()
    {
        QTest::addColumn<QString>("auth");
        QTest::addColumn<int>("superPin");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("calls");

        // The two authorization rows use status 1, which passes in a row further down, so the
        // refusal can only come from the authorization.
        QTest::newRow("session without a login") << "session" << 1 << authenticationRequired() << QStringList();
        QTest::newRow("Basic authorization") << "basic" << 1 << authenticationRequired() << QStringList();
        QTest::newRow("status 0, not asked") << "login" << 0 << "1 Super PIN not activated" << QStringList();
        QTest::newRow("status 2") << "login" << 2 << "1 Super PIN not activated" << QStringList();
        // The order matters: the export is marked last, after both values have been fetched.
        const QStringList exported {"superPin", "recoveryUrl", "exported"};
        QTest::newRow("status 1") << "login" << 1 << "" << exported;
        QTest::newRow("status 3") << "login" << 3 << "" << exported;
    }

    void exportRecoveryData()
    {
        QFETCH(QString, auth);
        QFETCH(int, superPin);
        QFETCH(QString, error);
        QFETCH(QStringList, calls);
        // Set on the engine already in use, after the login of init(), so the request under test
        // is the first to meet this status.
        m_LoginEngine->superPin = CSuperPIN::EncryptionStatus(superPin);
        CScriptedRegAccount engine({{"superPin", localencryptionText(kLocalencryptionSuperPin)},
            {"recoveryUrl", localencryptionText(kLocalencryptionRecoveryUrl)}});
        CRegAccount::CScopedInstanceForTesting guard(&engine);
        const CApiTestReply reply = post(QStringLiteral("exportRecoveryData"), auth);
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        QCOMPARE(engine.calls, calls);
        // An undetermined status is not asked of the server here.
        QCOMPARE(m_LoginEngine->serverTests, 0);
        if (!error.isEmpty()) {
            QVERIFY(reply.status >= 400);
            // An error reply must not hold the super PIN either, whatever its message says.
            QVERIFY(!reply.body.contains(kLocalencryptionSuperPin));
            return;
        }
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map(),
            QVariantMap({{QStringLiteral("superPin"), localencryptionText(kLocalencryptionSuperPin)},
                {QStringLiteral("recoveryUrl"), localencryptionText(kLocalencryptionRecoveryUrl)}}));
    }

    // Both exports answer; after the first the login information no
    // longer asks for one.
    void exportTwice()
    {
        m_LoginEngine->superPin = CSuperPIN::ES_EncryptedLocked;
        CLocalencryptionAccount engine({{"superPin", localencryptionText(kLocalencryptionSuperPin)},
            {"recoveryUrl", localencryptionText(kLocalencryptionRecoveryUrl)}});
        CRegAccount::CScopedInstanceForTesting guard(&engine);
        // Asks through the API and not the singleton, so the test sees what a client would see
        // after each export.
        auto exportRequired = [this]() {
            const CApiTestReply info = m_Client->request(
                "GET", "/api/getLoginInformation", credentials(QStringLiteral("login")), QByteArray());
            return info.map().value(QStringLiteral("superPinExportRequired"));
        };
        QCOMPARE(exportRequired(), QVariant(true));
        for (int i = 0; i < 2; ++i) {
            const CApiTestReply reply = post(QStringLiteral("exportRecoveryData"), QStringLiteral("login"));
            QCOMPARE(reply.status, 200);
            QCOMPARE(reply.map().value(QStringLiteral("superPin")).toString(),
                localencryptionText(kLocalencryptionSuperPin));
            // The reply holds the data itself; there is no "result" key beside it.
            QVERIFY(!reply.map().contains(QStringLiteral("result")));
            QCOMPARE(exportRequired(), QVariant(false));
        }
        // The second export is marked as well, although the flag is already set after the first.
        QCOMPARE(engine.calls.count(QStringLiteral("exported")), 2);
    }

    void importSpaceKeys_data()
    {
        QTest::addColumn<QVariantMap>("script");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("imported");
        QTest::addColumn<QStringList>("calls");

        QTest::newRow("repository not enabled")
            << QVariantMap {{"readOk", false}, {"notEnabled", true}} << "3 Key repository is not enabled" << 0
            << QStringList {"parcels"};
        QTest::newRow("no parcels") << QVariantMap() << "" << 0 << QStringList {"parcels"};
        // Two parcels are scripted, but reading them fails without "notEnabled". The reply is then
        // a success with 0 Spaces, and neither "spaces" nor "import" is called.
        QTest::newRow("read failed: nothing to import")
            << QVariantMap {{"readOk", false}, {"parcels", 2}} << "" << 0 << QStringList {"parcels"};
        QTest::newRow("two Spaces")
            << QVariantMap {{"parcels", 2}, {"importCount", 2}} << "" << 2
            << QStringList {"parcels", "spaces 2", "import 2"};
        // The errors of the single Spaces are joined with a comma and a blank into one message
        // under code 3, and the status is 400.
        QTest::newRow("import failed")
            << QVariantMap {{"parcels", 3}, {"importOk", false},
                   {"importErrors", QStringList {"Failed to import Space A", "Failed to import Space B"}}}
            << "3 Failed to import Space A, Failed to import Space B" << 0
            << QStringList {"parcels", "spaces 3", "import 3"};
    }

    void importSpaceKeys()
    {
        QFETCH(QVariantMap, script);
        QFETCH(QString, error);
        QFETCH(int, imported);
        QFETCH(QStringList, calls);
        CScriptedRegAccount engine(script);
        CRegAccount::CScopedInstanceForTesting guard(&engine);
        // Sent with the session nobody logged in to: this function answers without the
        // access-protection value that the other two demand.
        const CApiTestReply reply = post(QStringLiteral("importSpaceKeys"), QStringLiteral("session"));
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        QCOMPARE(engine.calls, calls);
        if (!error.isEmpty()) {
            QCOMPARE(reply.status, 400);
            return;
        }
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map(),
            QVariantMap({{QStringLiteral("result"), true}, {QStringLiteral("spacesImported"), imported}}));
    }
};

// The test class with Q_OBJECT stands in a source file, so its moc output has to be included after
// it, as the last line does.
KM_TEST_MAIN(TestLocalEncryption)
#include "tst_localencryption.moc"
