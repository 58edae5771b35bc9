/*
 * Runs the login side of the CRegServer singleton against a server double and a test database.
 * Test functions prepare an account on the double, put the client either into a stored
 * registration or into none, call one CRegServer operation, and then compare its result code with
 * the client state, the commands and bodies the double received, and what was stored. The client
 * object, the settings and the database are shared by the whole run, so init() puts them back
 * before each data row. The fixture must be set up first, because the snapshot that tests start
 * from is taken from it.
 */
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include "IniFile/XMLReader.h"
#include "RegServerCom/LoginData.h"
#include "RegServerCom/PublicUserData.h"
#include "RegServerCom/RegLookupPhrase.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "core/Task.h"
#include "cryptography/KeyAES.h"
#include "cryptography/StaticMasterCrypter.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "support/DBTestUtil.h"
#include "support/DistributorTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RegRequestFixture.h"
#include "support/TestMain.h"

namespace {

// The public data as the server keeps it: encrypted, base64.
QString loginTestPublicData(const QString &xml)
{
    // The crypter takes a continue callback; this one returns true each time, so encryption is not
    // cancelled. On failure the caller gets a null string, which would go to the double as empty
    // public data.
    CStaticPasswordCrypter crypter(CRegistration::publicUserDataPassPhrase());
    QByteArray encrypted;
    if (!crypter.encrypt([] { return true; }, xml.toUtf8(), encrypted))
        return QString();
    return QString::fromLatin1(encrypted.toBase64());
}

// The stored login data of a registration row as XML text.
QByteArray loginTestStoredLoginData(unsigned int id)
{
    // Reads the row from the database instead of asking CRegServer, so a test sees what was really
    // saved. No row gives an empty array, a failed decryption gives a marker text, and otherwise
    // the plain XML is returned.
    CDBQuery row = CDBAPI().getRegistration(id);
    if (!row.next())
        return QByteArray();
    CStaticMasterCrypter crypter;
    QByteArray plain;
    // The marker keeps a row that cannot be decrypted apart from a missing row, and it contains
    // none of the XML a test searches for.
    if (!crypter.decrypt(&CTask::isApplicationRunning,
            row.value(QStringLiteral("LoginData")).toByteArray(), plain))
        return QByteArray("<undecryptable>");
    return plain;
}

} // namespace

// Qt Test calls initTestCase() once, then init() before each test function and each of its data
// rows. A slot ending in _data fills the table that the slot of the same name reads with QFETCH.
class TestLogin : public QObject
{
    Q_OBJECT

private:
    CRegRequestFixture m_Fixture;
    // Snapshot of the login data right after the fixture was set up. init() and storeAnna() copy
    // it back, so tests must not change it.
    CLoginData m_Anna;

    CRegServerDouble &server() { return m_Fixture.server(); }
    // One object serves all tests, so whatever a test changes in it stays until init() or a helper
    // overwrites it.
    static CRegServer *regServer() { return CRegServer::instance(); }
    static QString password() { return QLatin1String(CRegRequestFixture::s_Password); }
    static QString pictureFile(const QString &id)
    {
        // The settings path is used as the directory and the picture id as the bare file name in
        // it, without an extension.
        return QDir(CKernel::sSettings()->profilePicturePath(false).absolutePathAndName())
                   .absolutePath()
            + QLatin1Char('/') + id;
    }

    // No registration on this device: the next login registers it anew.
    void forgetRegistration()
    {
        // Both steps are needed: the first drops the registration through the test utility, the
        // second replaces the record in memory with a default one. With the old record still in
        // memory, the client would go on with its former device instead of sending "connect".
        LoginTestUtil::dropRegistration();
        regServer()->setRecordForTesting(CLoginSharedData());
    }

    // The login data of the fixture (anna, device 7) as a stored row.
    unsigned int storeAnna()
    {
        LoginTestUtil::dropRegistration();
        // The cast assigns just the CLoginData part of the singleton; its other members keep their
        // values. The copy must come before the store call, which saves whatever registration is
        // current. Callers treat a returned id of 0 as failure.
        static_cast<CLoginData &>(*regServer()) = m_Anna;
        return LoginTestUtil::storeCurrentRegistration(QStringLiteral("anna"));
    }

    // A key for the next device the double hands out, so that its requests
    // need not make a large one.
    void prepareNextDeviceKey() { QVERIFY(m_Fixture.prepareNextDeviceKey()); }

private slots:
    void initTestCase()
    {
        // A skip here keeps all test functions from running, since the fixture needs the
        // development maker key.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY2(m_Fixture.setUp(), qPrintable(m_Fixture.lastError()));
        // Copies the CLoginData part of the singleton. It has to follow setUp(), which provides
        // the registration of anna, and precede the first init(), which copies the snapshot back.
        m_Anna = *regServer();
    }

    void cleanupTestCase()
    {
        // The registration is dropped while the fixture is still up.
        LoginTestUtil::dropRegistration();
        m_Fixture.tearDown();
    }

    void init()
    {
        // The double starts afresh, so accounts, faults and replies a previous row added do not
        // reach the next one.
        QVERIFY2(m_Fixture.resetDouble(), qPrintable(m_Fixture.lastError()));
        regServer()->clearStandInsForTesting();
        // The returned calls are dropped on purpose: taking them empties the record for the coming
        // test.
        regServer()->takeCallsForTesting();
        LoginTestUtil::dropRegistration();
        // Rows left by an earlier test would otherwise remain beside the one storeAnna() writes.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_registration")));
        static_cast<CLoginData &>(*regServer()) = m_Anna;
        // plainPassword() and emailLogin() change these two settings and do not restore them, so
        // the defaults of the tests are set here.
        CKernel::sSettings()->setSetting(CSetting::SEND_PLAINTEXT_PASSWORD, false);
        CKernel::sSettings()->setSetting(CSetting::ALLOW_EMAIL_LOGIN, true);
    }

    // ---- Result handling -------------------------------------------------

    void regServerStatus_data()
    {
        // Each row gives a server code, the user name passed with it and the flag asking to mark
        // the password wrong; the remaining columns are the client state expected afterwards.
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("markWrong");
        // The registration ended on this device; the default-to-login flag
        // then stored.
        QTest::addColumn<bool>("removed");
        QTest::addColumn<bool>("defaultToLogin");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("expired");
        QTest::addColumn<bool>("wrong");
        // markWrong is true here and in "other code", yet both expect wrong to be false: the flag
        // counts only together with -3.
        QTest::newRow("success") << 0 << "anna" << true << false << false << true << false << false;
        QTest::newRow("device removed")
            << -1008 << "anna" << false << true << true << false << false << false;
        QTest::newRow("not activated")
            << -1000 << "anna" << false << false << false << false << false << false;
        QTest::newRow("login expired")
            << -25 << "anna" << false << false << false << true << true << false;
        QTest::newRow("wrong, marked")
            << -3 << "anna" << true << false << false << true << false << true;
        QTest::newRow("wrong, not marked")
            << -3 << "anna" << false << false << false << true << false << false;
        // Code -2 depends on the name. "anna" is the stored user, so the registration ends on this
        // device; "bob" in the next row is someone else, and the stored registration stays
        // untouched.
        QTest::newRow("own user unknown")
            << -2 << "anna" << false << true << false << false << false << false;
        QTest::newRow("other user unknown")
            << -2 << "bob" << false << false << false << true << false << false;
        QTest::newRow("other code")
            << -1013 << "anna" << true << false << false << true << false << false;
    }

    void regServerStatus()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(bool, markWrong);
        QFETCH(bool, removed);
        QFETCH(bool, defaultToLogin);
        QFETCH(bool, active);
        QFETCH(bool, expired);
        QFETCH(bool, wrong);
        // Sets a known start: a stored row, an active account and default-to-login off, all saved.
        // Each difference found below then comes from the status handling.
        QVERIFY(storeAnna() != 0);
        regServer()->setAccountActive(true);
        regServer()->setDefaultToLogin(false);
        QVERIFY(regServer()->saveRegistrationData(false));
        // 42 is a preset the handler has to replace; the expected phrase is the one
        // translateServerStatus() gives for the same code and name.
        CPhrase phrase(42);
        QCOMPARE(int(regServer()->handleRegServerStatus(
                     CRegResult::Code(code), text, phrase, markWrong, CRegServer::PT_Password)),
            code);
        QCOMPARE(int(phrase.phraseID),
            int(CRegServer::translateServerStatus(
                CRegResult::Code(code), text, CRegServer::PT_Password)
                    .phraseID));
        // Device id 0 stands for no registration. The "device removed" and "own user unknown" rows
        // both reach it, but only the first also turns default-to-login on.
        QCOMPARE(regServer()->getRegServerDeviceID() == 0, removed);
        QCOMPARE(regServer()->isDefaultToLogin(), defaultToLogin);
        // The server forgot the device too.
        QCOMPARE(m_Fixture.serviceCommands().contains(QStringLiteral("remove")), removed);
        QCOMPARE(regServer()->isAccountActive(), active);
        QCOMPARE(regServer()->isLoginExpired(), expired);
        QCOMPARE(regServer()->isPasswordWrong(), wrong);
        // Marked wrong or removed, the shadow key goes too.
        QCOMPARE(regServer()->getShadowKey().isEmpty(), wrong || removed);
    }

    void superPinError_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("result");
        // -1: the phrase of the server result; 42: left as it was.
        QTest::addColumn<int>("phrase");
        // For reasons 0 and 13 the server code -3 is ignored: the result is -1001 and the phrase
        // keeps its preset 42.
        QTest::newRow("no reason") << 0 << -3 << -1001 << 42;
        QTest::newRow("unknown reason") << 13 << -3 << -1001 << 42;
        // Reasons 1 and 3 pass the server code through, so -1014 and -25 come back unchanged, with
        // the phrase that belongs to them.
        QTest::newRow("not supported") << 1 << -1014 << -1014 << -1;
        QTest::newRow("server error") << 3 << -25 << -25 << -1;
        // These five reasons share one outcome, -1001 with phrase 114, although no server code is
        // given.
        QTest::newRow("no package") << 2 << 0 << -1001 << 114;
        QTest::newRow("corrupt") << 4 << 0 << -1001 << 114;
        QTest::newRow("credential missing") << 10 << 0 << -1001 << 114;
        QTest::newRow("super PIN missing") << 11 << 0 << -1001 << 114;
        QTest::newRow("failed") << 12 << 0 << -1001 << 114;
        // From here on the user entered something wrong or left it out. The result is -3 each
        // time, and the phrase tells which input it was, for example 56 for the super PIN and 55
        // for the PIN.
        QTest::newRow("wrong password") << 5 << 0 << -3 << 53;
        QTest::newRow("wrong super PIN") << 6 << 0 << -3 << 56;
        QTest::newRow("wrong recovery code") << 7 << 0 << -3 << 57;
        QTest::newRow("wrong PIN") << 8 << 0 << -3 << 55;
        QTest::newRow("super PIN required") << 9 << 0 << -3 << 58;
    }

    void superPinError()
    {
        QFETCH(int, reason);
        QFETCH(int, code);
        QFETCH(int, result);
        QFETCH(int, phrase);
        CPhrase got(42);
        QCOMPARE(int(regServer()->handleSuperPinError(
                     CSuperPIN::Reason(reason), CRegResult::Code(code), got, false)),
            result);
        // A phrase of 0 or more is compared as it stands; -1 means the expected id is worked out
        // from the server code, as for reason 3 with -25.
        const int expected = phrase >= 0
            ? phrase
            : int(CRegServer::translateServerStatus(
                CRegResult::Code(code), QStringLiteral("anna"), CRegServer::PT_Password)
                      .phraseID);
        QCOMPARE(int(got.phraseID), expected);
    }

    // ---- Server login ----------------------------------------------------

    void freshLoginThenActivation()
    {
        // The account exists but is not activated, so login succeeds and the missing activation
        // shows up in the registration status instead of the result code.
        QVERIFY(server().addUser({{"name", "anna"}, {"active", false}}));
        forgetRegistration();
        // A failing QVERIFY in this helper returns from the helper alone: the test is marked as
        // failed, but the lines below still run.
        prepareNextDeviceKey();
        // Opened before the login so that the check at the end covers the log text of the whole
        // sequence.
        CLogCapture capture;
        QString url;
        CPhrase phrase;
        QCOMPARE(int(regServer()->login(QStringLiteral("anna"), password(), QString(), QString(),
                     url, phrase, nullptr)),
            0);
        QCOMPARE(regServer()->getRegistrationStatus(), CRegServer::StatusAccountNotActive);
        QCOMPARE(regServer()->getRegUserName(), QStringLiteral("anna"));
        QVERIFY(regServer()->getRegServerDeviceID() != 0);
        const unsigned int id = regServer()->getRegistrationID();
        QVERIFY(id != 0);

        quint64 capability = 0;
        QString package;
        // While the account is inactive the check returns -1000 and leaves the status alone, so it
        // can be repeated.
        QCOMPARE(
            int(regServer()->checkIfRegistrationActivated(phrase, capability, package)), -1000);
        QCOMPARE(regServer()->getRegistrationStatus(), CRegServer::StatusAccountNotActive);

        // Adding anna again with active set plays the activation on the server side; the client
        // learns of it with its next check.
        QVERIFY(server().addUser({{"name", "anna"}, {"active", true}}));
        QCOMPARE(int(regServer()->checkIfRegistrationActivated(phrase, capability, package)), 0);
        QCOMPARE(regServer()->getRegistrationStatus(), CRegServer::StatusLoggedIn);
        // "connect" comes from the login and one "isActivated" from each of the two checks. The
        // "getinfo" follows the check that succeeded.
        QCOMPARE(m_Fixture.serviceCommands(),
            (QStringList {"connect", "isActivated", "isActivated", "getinfo"}));
        // Looks into the saved row, since the flag has to be in the database and not just in
        // memory.
        QVERIFY(loginTestStoredLoginData(id).contains("<Activated>true</Activated>"));
        // An active account is not asked again.
        QCOMPARE(int(regServer()->checkIfRegistrationActivated(phrase, capability, package)), 0);
        QCOMPARE(m_Fixture.serviceCommands().size(), 4);

        // The hash is searched for as well as the password, because it is what the connect request
        // carries in place of the password.
        const QString hash = regServer()->getMD6Hash(password(), nullptr);
        for (const QString &text : capture.texts()) {
            QVERIFY(!text.contains(password()));
            QVERIFY(!text.contains(hash));
            QVERIFY(!text.contains(QLatin1String(CRegRequestFixture::s_ShadowKey)));
        }
    }

    // A device without registration logs in with "connect"; the server
    // refuses a wrong password there in plain or armoured to the temporary
    // key. Either way the caller gets -3 "Password incorrect." and nothing
    // is stored.
    void freshLoginWrongPassword_data()
    {
        QTest::addColumn<bool>("plain");
        QTest::newRow("refused in plain") << true;
        QTest::newRow("refused armoured") << false;
    }

    void freshLoginWrongPassword()
    {
        QFETCH(bool, plain);
        forgetRegistration();
        // With the fault the double refuses in plain; without it the refusal takes the armoured
        // way. The expectations below are the same for both rows.
        if (plain)
            QVERIFY(server().addFault({{"command", "connect"}, {"action", "plain"}}) >= 0);
        QString url;
        CPhrase phrase;
        QCOMPARE(int(regServer()->login(QStringLiteral("anna"), QStringLiteral("not-the-Password"), QString(),
                     QString(), url, phrase, nullptr)),
            -3);
        // 53 is also the phrase superPinError() expects for a wrong password.
        QCOMPARE(int(phrase.phraseID), 53);
        QCOMPARE(m_Fixture.serviceCommands(), QStringList {"connect"});
        QCOMPARE(regServer()->getRegServerDeviceID(), quint64(0));
        QCOMPARE(regServer()->getRegistrationID(), 0u);
        // With no registration stored there is no password to mark, unlike the "wrong, marked" row
        // of regServerStatus().
        QVERIFY(!regServer()->isPasswordWrong());
    }

    void plainPassword_data()
    {
        QTest::addColumn<bool>("plain");
        QTest::newRow("hash only") << false;
        QTest::newRow("with the password") << true;
    }

    void plainPassword()
    {
        QFETCH(bool, plain);
        // Has to be set before the login, which builds the request from it.
        CKernel::sSettings()->setSetting(CSetting::SEND_PLAINTEXT_PASSWORD, plain);
        forgetRegistration();
        prepareNextDeviceKey();
        QString url;
        CPhrase phrase;
        QCOMPARE(int(regServer()->login(QStringLiteral("anna"), password(), QString(), QString(),
                     url, phrase, nullptr)),
            0);
        const QString body = m_Fixture.lastBody(QStringLiteral("connect"));
        // The hash is sent in both rows. The search text has no closing tag, so it matches the
        // start of the element.
        QVERIFY(body.contains(
            QLatin1String("<md5password>") + regServer()->getMD6Hash(password(), nullptr)));
        // Comparing with the flag checks both directions: the password must be present when the
        // setting is on and absent when it is off.
        QCOMPARE(
            body.contains(QLatin1String("<password>") + password() + QLatin1String("</password>")),
            plain);
        QVERIFY(body.contains(QLatin1String("<removedevice>true</removedevice>")));
    }

    void superPinField_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("superPin");
        // The field is 2 + 53 + 1 = 56 characters with its spaces, and the test expects all of it
        // in tmppassword, untrimmed.
        QTest::newRow("53 characters")
            << QStringLiteral("  ") + QString(53, QLatin1Char('x')) + QStringLiteral(" ") << false;
        // A real super PIN made from a fixed 32-byte key, so that the login recognises the field
        // by its form.
        QTest::newRow("a super PIN")
            << CSuperPIN::superPintoString(CKeyAES::fromByteArray(QByteArray(32, 'Z'))) << true;
    }

    void superPinField()
    {
        QFETCH(QString, field);
        QFETCH(bool, superPin);
        forgetRegistration();
        QString url;
        CPhrase phrase;
        // The result is ignored, since only the request that was sent matters here.
        regServer()->login(
            QStringLiteral("anna"), password(), QString(), field, url, phrase, nullptr);
        const QString body = m_Fixture.lastBody(QStringLiteral("connect"));
        // An empty body means that no connect request arrived, which would make the checks below
        // pointless.
        QVERIFY(!body.isEmpty());
        // A super PIN travels as its hash, with a package under the password.
        QCOMPARE(
            body.contains(QLatin1String("<tmppassword>") + field + QLatin1String("</tmppassword>")),
            !superPin);
        QCOMPARE(body.contains(QLatin1String("<superpinpackage>")), superPin);
    }

    void recoveryCodeLogin()
    {
        // The typed password is the new one and the extra field holds the recovery code. The login
        // has to authenticate with the code and then change the password.
        const QString code = LoginTestUtil::recoveryCode();
        QVERIFY(CSuperPIN::isRecoveryCode(code));
        // The account's password is the recovery code now.
        QVERIFY(server().addUser({{"name", "anna"}, {"password", code}}));
        // The password change that follows the login finds no super-PIN
        // package on the account, and is then refused.
        QVERIFY(server().setReply(QStringLiteral("superpinexchange"), QVariantList(), 0));
        // The refused password change gives its code to the whole login, hence -1001 below
        // although the connect itself is accepted.
        QVERIFY(server().addFault({{"command", "setpassword"}, {"action", "intresult"}, {"value", -1001}}) >= 0);
        forgetRegistration();
        prepareNextDeviceKey();
        QString url;
        CPhrase phrase;
        QCOMPARE(int(regServer()->login(QStringLiteral("anna"), QStringLiteral("new-Password-9"),
                     QString(), code, url, phrase, nullptr)),
            -1001);
        // Exactly one attempt: the refused change is not tried again.
        QCOMPARE(m_Fixture.serviceCommands().count(QStringLiteral("setpassword")), 1);
        const QString body = m_Fixture.lastBody(QStringLiteral("connect"));
        // The hash is that of the recovery code, not of "new-Password-9", because the account
        // still has the code as its password.
        QVERIFY(
            body.contains(QLatin1String("<md5password>") + regServer()->getMD6Hash(code, nullptr)));
        QVERIFY(!body.contains(QLatin1String("tmppassword")));
    }

    void emailLogin_data()
    {
        // "lookups" holds one name list for each lookup expected, "withList" tells whether the
        // caller passes a list to fill, and "listed" is what that list holds afterwards.
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<QVariantList>("lookups");
        QTest::addColumn<bool>("withList");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("one user") << true << QVariantList {QStringList {"anna"}} << false << 0
                                  << QStringList();
        // The found name is no e-mail address: it is not looked up again.
        QTest::newRow("one unknown user")
            << true << QVariantList {QStringList {"ghost"}} << false << -2 << QStringList();
        QTest::newRow("nobody") << true << QVariantList {QStringList()} << false << -2
                                << QStringList();
        // Two users share the address. With a list to fill, the caller gets both names and -1011;
        // without one the next row expects -1017, as the names cannot be handed over.
        QTest::newRow("several, list") << true << QVariantList {QStringList {"a1", "a2"}} << true
                                       << -1011 << QStringList {"a1", "a2"};
        QTest::newRow("several, no list")
            << true << QVariantList {QStringList {"a1", "a2"}} << false << -1017 << QStringList();
        // Nothing is queued because no lookup may happen; the login ends with -2.
        QTest::newRow("e-mail login off")
            << false << QVariantList() << false << -2 << QStringList();
    }

    void emailLogin()
    {
        QFETCH(bool, allowed);
        QFETCH(QVariantList, lookups);
        QFETCH(bool, withList);
        QFETCH(int, result);
        QFETCH(QStringList, listed);
        CKernel::sSettings()->setSetting(CSetting::ALLOW_EMAIL_LOGIN, allowed);
        // The lists stand in for lookup answers and must be queued before the login asks for them.
        for (const QVariant &names : lookups)
            regServer()->queueUserListForTesting(names.toStringList());
        forgetRegistration();
        prepareNextDeviceKey();
        QString url;
        CPhrase phrase;
        QStringList users;
        QCOMPARE(int(regServer()->login(QStringLiteral("Anna@Example.org"), password(), QString(),
                     QString(), url, phrase, withList ? &users : nullptr)),
            result);
        QCOMPARE(users, listed);
        // One lookup for each queued list: 1 in the rows that allow e-mail login, 0 in the row
        // that does not.
        QCOMPARE(CRegLookupPhrase::lookupCountForTesting(), lookups.size());
        // After a successful login the user name is the one that was found, while the e-mail keeps
        // the address as typed, capitals included.
        if (result == 0) {
            QCOMPARE(regServer()->getRegUserName(), QStringLiteral("anna"));
            QCOMPARE(regServer()->getRegEmail(), QStringLiteral("Anna@Example.org"));
        }
    }

    void otherServerNotAuthorized()
    {
        // zoe's home is Beta, and the settings below tell the double where Beta is to be found.
        // The login is expected to end with -13.
        QVERIFY(server().addUser({{"name", "zoe"}, {"home", "Beta"}, {"password", password()}}));
        QVERIFY(server().setSettings(
            {{"other", QVariantMap {{"name", "Beta"}, {"url", "http://127.0.0.2:1/reg/"}}}}));
        forgetRegistration();
        QString url;
        CPhrase phrase;
        QCOMPARE(int(regServer()->login(QStringLiteral("zoe"), password(), QString(), QString(),
                     url, phrase, nullptr)),
            -13);
        // One connect is all that was recorded, so the login was not repeated after the
        // redirection failed.
        QCOMPARE(m_Fixture.serviceCommands().count(QStringLiteral("connect")), 1);
    }

    void authenticateThroughToken()
    {
        QVERIFY(server().setSettings({{"authtokens", QVariantMap {{"TOKEN-1", "anna"}}}}));
        forgetRegistration();
        prepareNextDeviceKey();
        QString url;
        CPhrase phrase;
        // The first two arguments are empty: the name has to come from the server, which maps the
        // token to anna.
        QCOMPARE(int(regServer()->authenticate(QString(), QString(), QStringLiteral("cookie-1"),
                     QStringLiteral("TOKEN-1"), password(), QString(), url, phrase)),
            0);
        QVERIFY(regServer()->isUseAuthService());
        QCOMPARE(regServer()->getExternalCookie(), QStringLiteral("cookie-1"));
        QCOMPARE(regServer()->getRegUserName(), QStringLiteral("anna"));
        // The token is resolved first, and the ordinary connect for the found user follows.
        QCOMPARE(m_Fixture.serviceCommands(), (QStringList {"authenticate", "connect"}));

        // Without this the device registered above would still be there when the unknown token is
        // tried.
        forgetRegistration();
        QCOMPARE(int(regServer()->authenticate(QString(), QString(), QString(),
                     QStringLiteral("NO-TOKEN"), password(), QString(), url, phrase)),
            -3);
    }

    // ---- Registration info ------------------------------------------------

    void registrationInfoWithoutPublicData()
    {
        QVERIFY(storeAnna() != 0);
        QVERIFY(server().addUser({{"name", "anna"}, {"pubdatasecret", "PDS-A"}}));
        // The spy must exist before the call, as it counts only the signals sent after its
        // creation.
        QSignalSpy profile(regServer(), SIGNAL(doProfileChanged()));
        QCOMPARE(int(regServer()->getRegistrationInfo()), 0);
        // The account has no public data, so no profile change is signalled, but the secret is
        // still taken over.
        QCOMPARE(profile.count(), 0);
        QCOMPARE(regServer()->getPubDataSecret(), QStringLiteral("PDS-A"));
        QCOMPARE(regServer()->getRegEmail(), QStringLiteral("anna@example.org"));
    }

    void registrationInfoNewPicture()
    {
        QVERIFY(storeAnna() != 0);
        // The old picture exists both as a file and as the id in the record, so the test can see
        // that the two are replaced.
        QVERIFY(CPublicUserData::saveProfilePicture(QStringLiteral("OLD1"), QByteArray("old")));
        regServer()->setProfilePictureID(QStringLiteral("OLD1"), true);
        QVERIFY(server().addUser({{"name", "anna"}, {"pubdatasecret", "PDS-A"},
            {"pubuserdata",
                loginTestPublicData(
                    QStringLiteral("<puddata><profilepic>NEW1</profilepic><fullname>Anna "
                                   "A.</fullname></puddata>"))}}));
        // The public data names NEW1 only by id; the picture itself is a separate blob, which
        // explains the "getUserBlob" after "getinfo" at the end.
        QVERIFY(server().addUserBlob(
            QStringLiteral("anna"), QStringLiteral("NEW1"), QByteArray("new picture")));
        QSignalSpy profile(regServer(), SIGNAL(doProfileChanged()));
        QCOMPARE(int(regServer()->getRegistrationInfo()), 0);
        QCOMPARE(profile.count(), 1);
        QCOMPARE(regServer()->getProfilePicureID(), QStringLiteral("NEW1"));
        QCOMPARE(regServer()->getFullName(), QStringLiteral("Anna A."));
        // Once the new data is saved the old file is removed; registrationInfoFailedSave() covers
        // the opposite case.
        QVERIFY(!QFile::exists(pictureFile(QStringLiteral("OLD1"))));
        QCOMPARE(CPublicUserData().loadProfilePicture(QStringLiteral("NEW1")),
            QByteArray("new picture"));
        QCOMPARE(m_Fixture.serviceCommands(), (QStringList {"getinfo", "getUserBlob"}));
    }

    void registrationInfoFailedSave()
    {
        QVERIFY(storeAnna() != 0);
        QVERIFY(CPublicUserData::saveProfilePicture(QStringLiteral("OLD2"), QByteArray("old")));
        regServer()->setProfilePictureID(QStringLiteral("OLD2"), true);
        // Saves the old picture id before updates are blocked, so memory and database agree at the
        // start.
        QVERIFY(regServer()->saveRegistrationData(false));
        QVERIFY(server().addUser({{"name", "anna"}, {"pubdatasecret", "PDS-B"},
            {"pubuserdata",
                loginTestPublicData(
                    QStringLiteral("<puddata><profilepic>NEW2</profilepic></puddata>"))}}));
        QVERIFY(server().addUserBlob(
            QStringLiteral("anna"), QStringLiteral("NEW2"), QByteArray("new")));
        // The trigger aborts each UPDATE of the table. It is created after the setup has been
        // saved, so what it hits is the save inside getRegistrationInfo().
        QVERIFY(CDBTestDatabase::exec(
            QStringLiteral("CREATE TRIGGER login_refuse BEFORE UPDATE ON tbl_registration "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        const QString secret = regServer()->getPubDataSecret();
        QCOMPARE(int(regServer()->getRegistrationInfo()), -2002);
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER login_refuse")));
        // A failed save has to undo everything: the old id and secret are back in memory, the old
        // file is kept and the newly fetched one is gone.
        QCOMPARE(regServer()->getProfilePicureID(), QStringLiteral("OLD2"));
        QCOMPARE(regServer()->getPubDataSecret(), secret);
        QVERIFY(QFile::exists(pictureFile(QStringLiteral("OLD2"))));
        QVERIFY(!QFile::exists(pictureFile(QStringLiteral("NEW2"))));
        // A transaction left open would also take in the database work that follows.
        QVERIFY(!regServer()->isTransactionRunning());
    }

    // ---- Key data and profile upload --------------------------------------

    void userKeyData()
    {
        const unsigned int id = storeAnna();
        QVERIFY(id != 0);
        // Sets an alternative secret and the changed flag, so the test can see that a new key
        // clears both.
        regServer()->setAltUserSecret(CKeyAES::fromByteArray(QByteArray(32, 'a')));
        regServer()->setSecretChanged(true);
        bool changed = false;
        // KEY-1 with 11 is accepted without reporting a change; KEY-2 with 12 is the one that
        // counts as a new key.
        QVERIFY(regServer()->setUserKeyData(QStringLiteral("KEY-1"), 11, changed));
        QVERIFY(!changed);
        QVERIFY(regServer()->setUserKeyData(QStringLiteral("KEY-2"), 12, changed));
        QVERIFY(changed);
        QVERIFY(regServer()->getAltUserSecret().isEmpty());
        QVERIFY(!regServer()->isSecretChanged());
        // Loads the row again, so the two compares below check the saved key and not the values
        // left in memory.
        QVERIFY(LoginTestUtil::loadRegistration(id));
        QCOMPARE(regServer()->getUserKeyGlobalID(), QStringLiteral("KEY-2"));
        QCOMPARE(regServer()->getUserPublicKeyID(), quint64(12));
    }

    void profileUpload_data()
    {
        QTest::addColumn<bool>("withPicture");
        QTest::newRow("with the picture") << true;
        QTest::newRow("without") << false;
    }

    void profileUpload()
    {
        QFETCH(bool, withPicture);
        // No row is stored here: the upload works with the login data init() put into memory.
        QVERIFY(server().addUser({{"name", "anna"}, {"pubdatasecret", "PDS-U"}}));
        QVERIFY(CPublicUserData::saveProfilePicture(
            QStringLiteral("UP1"), QByteArray("uploaded face")));
        CPublicUserData data;
        data.setFullName(QStringLiteral("Anna Upload"));
        data.setProfilePic(QStringLiteral("UP1"));
        QCOMPARE(int(regServer()->setRegistrationInfo(QStringLiteral("fr"), withPicture, data)), 0);
        // Reads the account from the state of the double, so the checks see what arrived there and
        // not what the client believes it sent.
        const QVariantMap anna = server()
                                     .state()
                                     .value(QStringLiteral("users"))
                                     .toMap()
                                     .value(QStringLiteral("anna"))
                                     .toMap();
        QCOMPARE(anna.value(QStringLiteral("language")).toString(), QStringLiteral("fr"));
        QVERIFY(!anna.value(QStringLiteral("pubuserdata")).toString().isEmpty());
        // The public data is uploaded in both rows, but the picture blob only when it was asked
        // for.
        QCOMPARE(anna.value(QStringLiteral("userblobs")).toMap().contains(QStringLiteral("UP1")),
            withPicture);
        if (withPicture) {
            QByteArray back;
            CRegistration registration(QStringLiteral("Alpha"));
            // Fetches the blob with the account's secret and compares the bytes, which shows that
            // the upload can be read back.
            QCOMPARE(
                int(registration.getUserBlob(QStringLiteral("PDS-U"), QStringLiteral("UP1"), back)),
                0);
            QCOMPARE(back, QByteArray("uploaded face"));
        }
        // init() does not remove picture files, so the test deletes its own.
        QFile::remove(pictureFile(QStringLiteral("UP1")));
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// below, after the class.
KM_TEST_MAIN(TestLogin)
#include "tst_login.moc"
