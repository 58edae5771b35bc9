/*
 * Checks when a typed password is judged on the device and when the server is asked, and what each
 * answer does to the stored registration. init() stores a fresh registration for anna before each
 * test from the copy in m_Anna, because tests change the one CRegServer instance and its database
 * row. Tests call login() or checkIfPasswordCorrect() and compare the result code and phrase. The
 * double's journal shows the route taken: an empty one proves that the answer was found locally.
 */
#include <QFile>
#include <QtTest>

#include "RegServerCom/LoginData.h"
#include "RegServerCom/RegServer.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "support/DBTestUtil.h"
#include "support/DistributorTestUtil.h"
#include "support/LoginTestUtil.h"
#include "support/RegRequestFixture.h"
#include "support/TestMain.h"

class TestLocalLogin : public QObject
{
    Q_OBJECT

private:
    CRegRequestFixture m_Fixture;
    // Copy of the login data as the fixture set it up. storeAnna() assigns it back, so it must not
    // be changed by a test.
    CLoginData m_Anna;

    CRegServerDouble &server() { return m_Fixture.server(); }
    static CRegServer *regServer() { return CRegServer::instance(); }
    static QString password() { return QLatin1String(CRegRequestFixture::s_Password); }

    // anna's registration (device 7) stored and loaded, logged in.
    unsigned int storeAnna()
    {
        // Drops what the previous test left before the copy goes in. Returns the value of the
        // store call, where init() takes 0 as failure.
        LoginTestUtil::dropRegistration();
        static_cast<CLoginData &>(*regServer()) = m_Anna;
        regServer()->setAccountActive(true);
        return LoginTestUtil::storeCurrentRegistration(QStringLiteral("anna"));
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase() makes Qt Test leave out all test functions of the class.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY2(m_Fixture.setUp(), qPrintable(m_Fixture.lastError()));
        // Must follow setUp(), which provides the login data that is copied here.
        m_Anna = *regServer();
    }

    void cleanupTestCase()
    {
        LoginTestUtil::dropRegistration();
        m_Fixture.tearDown();
    }

    void init()
    {
        QVERIFY2(m_Fixture.resetDouble(), qPrintable(m_Fixture.lastError()));
        regServer()->clearStandInsForTesting();
        regServer()->takeCallsForTesting();
        LoginTestUtil::dropRegistration();
        // Removes rows that an earlier test may have stored, so that anna's is the only
        // registration a login can find.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_registration")));
        QVERIFY(storeAnna() != 0);
        QCOMPARE(regServer()->getRegistrationStatus(), CRegServer::StatusLoggedIn);
        // Needed by lockReleasedBeforeItIsTakenAgain(), which logs in with an e-mail address.
        CKernel::sSettings()->setSetting(CSetting::ALLOW_EMAIL_LOGIN, true);
    }

    // "ANNA" matches the stored "anna", so the user name is compared without regard to case. A
    // matching password is then enough, without asking the server.
    void loggedInWithoutRequest()
    {
        QString url;
        CPhrase phrase;
        QCOMPARE(int(regServer()->login(QStringLiteral("ANNA"), password(), QString(), QString(),
                     url, phrase, nullptr)),
            0);
        QVERIFY(server().journal().isEmpty());
        QCOMPARE(regServer()->getRegistrationStatus(), CRegServer::StatusLoggedIn);
    }

    // While a registration exists, another name is refused with -1001 before a request is made,
    // even when the login has expired. The phrase carries the registered name as its argument, so
    // the message can say whose device it is.
    void otherUserRefused()
    {
        // Takes the device out of the logged-in state first: a password marked as wrong shows up
        // as StatusLoginExpired.
        QVERIFY(regServer()->setAndSavePasswordWrong(true, QString()));
        QCOMPARE(regServer()->getRegistrationStatus(), CRegServer::StatusLoginExpired);
        QString url;
        CPhrase phrase;
        QCOMPARE(int(regServer()->login(QStringLiteral("bob"), password(), QString(), QString(),
                     url, phrase, nullptr)),
            -1001);
        QCOMPARE(int(phrase.phraseID), 61);
        QCOMPARE(phrase.argument, QStringLiteral("anna"));
        QVERIFY(server().journal().isEmpty());
    }

    // The password is the right one, yet a wiped device may not be let in by the local check. The
    // test looks at the route alone, so the result of login() is not compared.
    void wipedOutGoesToServer()
    {
        regServer()->setDeviceWipedOut(true);
        QVERIFY(regServer()->saveRegistrationData(false));
        QCOMPARE(regServer()->getRegistrationStatus(), CRegServer::StatusDeviceWipedOut);
        QString url;
        CPhrase phrase;
        regServer()->login(
            QStringLiteral("anna"), password(), QString(), QString(), url, phrase, nullptr);
        // value(0) gives an empty string when no command was sent, so the comparison fails
        // properly instead of reading past the end.
        QCOMPARE(m_Fixture.serviceCommands().value(0), QStringLiteral("connect"));
    }

    // The server refuses a wrong password in plain or armoured: either way
    // the caller gets -3 with "Password incorrect.".
    void passwordCheck_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("armouredRefusals");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("commands");
        // The hash on the device can confirm a password but not refuse it: on a match no command
        // is sent, otherwise isActivated lets the server decide.
        QTest::newRow("matching hash") << password() << false << 0 << QStringList();
        QTest::newRow("another hash, refused in plain")
            << "not-the-Password" << false << -3 << QStringList {"isActivated"};
        QTest::newRow("another hash, refused armoured")
            << "not-the-Password" << true << -3 << QStringList {"isActivated"};
    }

    // The last argument is false here, and even an armoured refusal leaves the status alone.
    // refusalOfAPasswordCheck() passes true and sees the stored state change.
    void passwordCheck()
    {
        QFETCH(QString, typed);
        QFETCH(bool, armouredRefusals);
        QFETCH(int, result);
        QFETCH(QStringList, commands);
        QVERIFY(server().setSettings({{"armouredRefusals", armouredRefusals}}));
        CPhrase phrase;
        QCOMPARE(int(regServer()->checkIfPasswordCorrect(
                     QStringLiteral("anna"), typed, QString(), QString(), phrase, false)),
            result);
        QCOMPARE(m_Fixture.serviceCommands(), commands);
        if (result == -3)
            QCOMPARE(int(phrase.phraseID), 53);
        // Not marked wrong: the state stays.
        QCOMPARE(regServer()->getRegistrationStatus(), CRegServer::StatusLoggedIn);
    }

    // Every refusal of a typed password reaches the caller with its code
    // and phrase in both forms; only an armoured one changes what is
    // stored (password wrong, registration removed, not activated, login
    // expired), a plain one leaves the registration as it was.
    void refusalOfAPasswordCheck_data()
    {
        QTest::addColumn<int>("primary");
        QTest::addColumn<bool>("armoured");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("phraseID");
        QTest::addColumn<bool>("changesState");
        struct Row {
            const char *name;
            int primary;
            int result;
            int phraseID;
            // False for refusals that change nothing in either form, such as "disabled" and
            // "version expired".
            bool armouredEffect;
        };
        const Row rows[] = {
            {"wrong password", -30101, -3, 53, true},
            {"unknown user", -30100, -2, 84, true},
            {"not activated", -30102, -1000, 113, true},
            {"disabled", -30119, -14, 101, false},
            {"version expired", -11, -11, 107, false},
            {"login expired", -30126, -25, 155, true},
        };
        for (const Row &row : rows) {
            // Gives each refusal two rows, 12 in all. A change is expected when both conditions
            // hold: "wrong password, armoured" gives true, while "wrong password, plain" and
            // "disabled, armoured" give false.
            for (const bool armoured : {false, true}) {
                QTest::addRow("%s, %s", row.name, armoured ? "armoured" : "plain")
                    << row.primary << armoured << row.result << row.phraseID << (armoured && row.armouredEffect);
            }
        }
    }

    void refusalOfAPasswordCheck()
    {
        QFETCH(int, primary);
        QFETCH(bool, armoured);
        QFETCH(int, result);
        QFETCH(int, phraseID);
        QFETCH(bool, changesState);
        // Differs from the stored password, so the local check cannot settle it and the server is
        // asked.
        const QString typed = QStringLiteral("typed-Password-5");
        QVERIFY(server().setSettings({{"armouredRefusals", armoured}}));
        // The wrong password is the double's own refusal; the other codes
        // answer a password it accepts.
        if (primary != -30101) {
            // The double has to accept the typed password here, or its own wrong-password refusal
            // could hide the code under test.
            QVERIFY(server().addUser({{"name", "anna"}, {"password", typed}}));
            QVERIFY(server().addFault({{"command", "isActivated"}, {"action", "exception"}, {"primary", primary},
                        {"plain", !armoured}})
                >= 0);
        }
        CPhrase phrase;
        QCOMPARE(int(regServer()->checkIfPasswordCorrect(
                     QStringLiteral("anna"), typed, QString(), QString(), phrase, true)),
            result);
        QCOMPARE(int(phrase.phraseID), phraseID);
        // An armoured unknown user also has the device removed on the server.
        const QStringList commands = m_Fixture.serviceCommands();
        QCOMPARE(commands.value(0), QStringLiteral("isActivated"));
        // The armoured case is left open, since the number of commands depends on the refusal.
        if (!armoured)
            QCOMPARE(commands.size(), 1);
        // Each code touches something different, so six values are taken together and one that
        // moved is enough to count as a change.
        const bool unchanged = regServer()->getRegistrationStatus() == CRegServer::StatusLoggedIn
            && !regServer()->isPasswordWrong() && !regServer()->isLoginExpired() && regServer()->isAccountActive()
            && regServer()->getRegServerDeviceID() == 7 && regServer()->getRegUserName() == QLatin1String("anna");
        QCOMPARE(!unchanged, changesState);
    }

    // With no registration for the name there is no hash to compare, and the check ends with -1001
    // instead of asking the server.
    void passwordCheckWithoutRegistration()
    {
        CPhrase phrase;
        QCOMPARE(int(regServer()->checkIfPasswordCorrect(
                     QStringLiteral("nobody"), password(), QString(), QString(), phrase, false)),
            -1001);
        QVERIFY(server().journal().isEmpty());
    }

    void distributorCheck_data()
    {
        QTest::addColumn<QString>("allowed");
        QTest::addColumn<int>("result");
        // An empty list places no limit. Otherwise the list is split at commas, spaces around an
        // entry do not matter, as " * " shows, and a code that is not in it gives -18.
        QTest::newRow("no list") << "" << 0;
        QTest::newRow("every distributor") << " * " << 0;
        QTest::newRow("listed") << QStringLiteral("other,")
                + CKernel::sSettings()->getDistributorCode()
                                << 0;
        QTest::newRow("not listed") << "other,beta" << -18;
    }

    void distributorCheck()
    {
        QFETCH(QString, allowed);
        QFETCH(int, result);
        // With an empty code the "listed" row would hold just "other," and prove nothing.
        QVERIFY(!CKernel::sSettings()->getDistributorCode().isEmpty());
        regServer()->setDistributorsAllowed(allowed);
        QString url;
        CPhrase phrase;
        QCOMPARE(int(regServer()->login(QStringLiteral("anna"), password(), QString(), QString(),
                     url, phrase, nullptr)),
            result);
        // The URL is filled exactly when the distributor is refused.
        QCOMPARE(url.isEmpty(), result == 0);
        QVERIFY(server().journal().isEmpty());
        // The password check was applied all the same.
        QVERIFY(!regServer()->isPasswordWrong());
    }

    // Uses the long form of login(), which takes over the cookie, the shadow key and both secrets
    // without a request.
    void externalWithAlternativeSecret()
    {
        QString url;
        CPhrase phrase;
        const QString secret = QStringLiteral("external-Secret-1");
        QCOMPARE(int(regServer()->login(regServer()->getRegServerName(),
                     regServer()->getDistributor(), QStringLiteral("anna"),
                     QStringLiteral("cookie-x"), secret, QString(), QStringLiteral("alt-Secret-2"),
                     QString(), QStringLiteral("shadow-x"), QString(), true, url, phrase, nullptr)),
            0);
        QVERIFY(server().journal().isEmpty());
        QCOMPARE(regServer()->getExternalCookie(), QStringLiteral("cookie-x"));
        QCOMPARE(regServer()->getShadowKey(), QStringLiteral("shadow-x"));
        // The local password hash comes from the main secret, not from the alternative one, which
        // is kept apart and must differ from the shared secret.
        QCOMPARE(regServer()->getLocalUserPasswordMD5(), regServer()->getMD6Hash(secret, nullptr));
        QVERIFY(!regServer()->getAltUserSecret().isEmpty());
        QVERIFY(!regServer()->getAltUserSecret().equals(regServer()->getUserSharedSecret()));
    }

    // The e-mail retry hands the login back to the local path, whose
    // password check takes the request lock again; the recovery code's
    // password change takes it too.
    void lockReleasedBeforeItIsTakenAgain()
    {
        // Supplies the answer to the search for the address. With anna as the single match, the
        // login is tried again under that name.
        regServer()->queueUserListForTesting({QStringLiteral("anna")});
        QString url;
        CPhrase phrase;
        QCOMPARE(
            int(regServer()->login(QStringLiteral("anna@example.org"),
                QStringLiteral("not-the-Password"), QString(), QString(), url, phrase, nullptr)),
            -3);
        // connect belongs to the attempt with the address. The retry as anna finds another hash
        // and sends isActivated, which is refused with -3.
        QCOMPARE(m_Fixture.serviceCommands(), (QStringList {"connect", "isActivated"}));

        // The second half needs a device without a registration, so the loaded data, the table and
        // the shared record are all cleared.
        LoginTestUtil::dropRegistration();
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_registration")));
        regServer()->setRecordForTesting(CLoginSharedData());
        const QString code = LoginTestUtil::recoveryCode();
        // The account's password is the recovery code itself, so the server accepts the code while
        // the typed password is still unknown to it.
        QVERIFY(server().addUser({{"name", "anna"}, {"password", code}}));
        // No super-PIN package on the account.
        QVERIFY(server().setReply(QStringLiteral("superpinexchange"), QVariantList(), 0));
        QString key;
        QString key2;
        QVERIFY(CRegRequestFixture::makeKey(QStringLiteral("8::Alpha"), key, key2));
        QCOMPARE(int(regServer()->login(QStringLiteral("anna"), QStringLiteral("new-Password-9"),
                     QString(), code, url, phrase, nullptr)),
            0);
        // The typed password became the account's new one.
        QVERIFY(m_Fixture.serviceCommands().contains(QStringLiteral("setpassword")));
        // The device must keep the hash of the typed password and not of the recovery code, or the
        // next local login would not match.
        QCOMPARE(regServer()->getLocalUserPasswordMD5(), regServer()->getMD6Hash(QStringLiteral("new-Password-9"), nullptr));
    }
};

KM_TEST_MAIN(TestLocalLogin)
#include "tst_locallogin.moc"
