#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include "RegServerCom/LoginData.h"
#include "RegServerCom/RegAccount.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegServer.h"
#include "core/Server.h"
#include "core/SpaceManager.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/HVPG.h"
#include "cryptography/KeyAES.h"
#include "cryptography/SuperPIN.h"
#include "db/DBLog.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/DistributorTestUtil.h"
#include "support/LoginTestUtil.h"
#include "support/RegRequestFixture.h"
#include "support/TestMain.h"

namespace {

// The activity entries in insertion order, with details and metas.
QList<CDBLog> accountTestEntries()
{
    QList<CDBLog> entries;
    const QString ids
        = sqlScalar(QStringLiteral("SELECT group_concat(ID) FROM (SELECT ID FROM tbl_log ORDER BY ID)")).toString();
    for (const QString &id : ids.split(QLatin1Char(','), Qt::SkipEmptyParts))
        entries.append(CDBLog::getEntryByID(id.toUInt(), true));
    return entries;
}

// A server record as it travels from the registration server: the plain
// document, Base64 in the reply.
QByteArray accountDepotXml(const QString &name, const QString &url)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><document><RepositoryName>%1</RepositoryName><HostUrl>%2</HostUrl>"
                          "<OwnerName>anna</OwnerName></document>")
        .arg(name, url)
        .toUtf8();
}

// A space manager of its own on the fixture's database, in place of the
// process-wide one while the object lives.
class AccountScopedSpaces
{
    Q_DISABLE_COPY(AccountScopedSpaces)

public:
    AccountScopedSpaces()
        : m_Previous(CSpaceManager::setInstanceForTesting(&m_Manager))
    {
    }
    ~AccountScopedSpaces() { CSpaceManager::setInstanceForTesting(m_Previous); }
    CSpaceManager &manager() { return m_Manager; }

    // The records in the manager: name and flags of each.
    QMap<QString, int> servers()
    {
        QMap<QString, int> found;
        CServerIterator it = m_Manager.getServerIterator(false);
        CServerUnlockingPointer server;
        while (it.next(server)) {
            found.insert(server->getServerName(), int(server->getServerFlags()));
        }
        return found;
    }

private:
    CSpaceManager m_Manager;
    CSpaceManager *m_Previous;
};

} // namespace

class TestAccount : public QObject
{
    Q_OBJECT

private:
    CRegRequestFixture m_Fixture;
    CLoginData m_Anna;

    CRegServerDouble &server() { return m_Fixture.server(); }
    static CRegServer *regServer() { return CRegServer::instance(); }
    static QString password() { return QLatin1String(CRegRequestFixture::s_Password); }

    // The fixture's login data (anna, device 7) as the stored, logged-in
    // registration.
    unsigned int storeAnna()
    {
        LoginTestUtil::dropRegistration();
        static_cast<CLoginData &>(*regServer()) = m_Anna;
        regServer()->setRegEmail(QStringLiteral("anna@example.org"));
        regServer()->setAccountActive(true);
        regServer()->setDefaultToLogin(false);
        return LoginTestUtil::storeCurrentRegistration(QStringLiteral("anna"));
    }

    static bool deviceKeyStored()
    {
        HVPG hvpg;
        return hvpg.keyExist(QStringLiteral("7::Alpha"), 2);
    }

private slots:
    void initTestCase()
    {
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY2(m_Fixture.setUp(), qPrintable(m_Fixture.lastError()));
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
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_registration")));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_log")));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_server")));
        QVERIFY(storeAnna() != 0);
        CKernel::sUserManager()->clearForTesting();
        QVERIFY(CKernel::sUserManager()->addSelf());
        CKernel::sSettings()->setSetting(CSetting::ENABLE_REGISTRATION, true);
        server().clearJournal();
    }

    // ---- E-mail change -----------------------------------------------------

    void newEmail_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("atOnce");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QString>("regEmail");
        QTest::addColumn<QString>("pending");
        QTest::newRow("the current address") << "anna@example.org" << false << 0 << false << "anna@example.org"
                                             << "";
        QTest::newRow("no dot after the at sign")
            << "anna@example" << false << -1001 << false << "anna@example.org" << "";
        QTest::newRow("nothing before the at sign")
            << "@example.org" << false << -1001 << false << "anna@example.org" << "";
        QTest::newRow("nothing after the dot") << "anna@example." << false << -1001 << false << "anna@example.org"
                                               << "";
        QTest::newRow("minimal, confirmation pending") << "a@b.c" << false << 0 << true << "anna@example.org"
                                                       << "a@b.c";
        QTest::newRow("changed at once") << "anna@example.net" << true << -1 << true << "anna@example.net" << "";
    }

    void newEmail()
    {
        QFETCH(QString, email);
        QFETCH(bool, atOnce);
        QFETCH(int, result);
        QFETCH(bool, sent);
        QFETCH(QString, regEmail);
        QFETCH(QString, pending);
        QVERIFY(server().setSettings({{"emailChangeAtOnce", atOnce}}));
        CPhrase phrase;
        QCOMPARE(int(regServer()->sendNewEmail(email, QStringLiteral("anna"), phrase)), result);
        QCOMPARE(m_Fixture.serviceCommands().contains(QStringLiteral("changeEmail")), sent);
        // A pending address is shown until it is confirmed.
        QString confirmed;
        QCOMPARE(regServer()->getRegEmail(&confirmed), pending.isEmpty() ? regEmail : pending);
        QCOMPARE(confirmed, regEmail);
        if (result == -1001)
            QCOMPARE(int(phrase.phraseID), 23);
        const QList<CDBLog> entries = accountTestEntries();
        QCOMPARE(entries.size(), sent ? 1 : 0);
        if (sent) {
            const CDBLog &entry = entries.first();
            QCOMPARE(int(entry.getType()), int(CDBLogType::LT_UserRegEmailChanged));
            QCOMPARE(entry.getAddressID(), CKernel::sUserManager()->getSelf().getAddressID());
            QCOMPARE(entry.getDetail(0).getDetail(), QStringLiteral("anna@example.org"));
            QCOMPARE(entry.getDetail(1).getDetail(), email);
        }
        if (atOnce) {
            // The server holds the new address as well, and so does the row.
            QCOMPARE(server().state().value("users").toMap().value("anna").toMap().value("email").toString(),
                email);
            QVERIFY(LoginTestUtil::loadRegistration(regServer()->getRegistrationID()));
            QCOMPARE(regServer()->getRegEmail(), email);
        }
    }

    // ---- Unregistering the device -------------------------------------------

    void removeRegistration_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("removed");
        QTest::newRow("removed") << 0 << true;
        QTest::newRow("device unknown to the server") << -10 << true;
        QTest::newRow("device removed before") << -1008 << true;
        QTest::newRow("refused") << -1013 << false;
    }

    void removeRegistration()
    {
        QFETCH(int, answer);
        QFETCH(bool, removed);
        if (answer != 0)
            QVERIFY(server().addFault({{"command", "remove"}, {"action", "intresult"}, {"value", answer}}) >= 0);
        QVERIFY(deviceKeyStored());
        const unsigned int id = regServer()->getRegistrationID();
        QCOMPARE(regServer()->removeRegistration(true), removed);
        QCOMPARE(m_Fixture.serviceCommands(), QStringList {"remove"});
        QCOMPARE(regServer()->getRegServerDeviceID(), removed ? quint64(0) : quint64(7));
        QCOMPARE(deviceKeyStored(), !removed);
        QCOMPARE(regServer()->getRegistrationStatus(),
            removed ? CRegServer::StatusNoValidDevice : CRegServer::StatusLoggedIn);
        // The row stays, with its user name, in the state it was left.
        QVERIFY(LoginTestUtil::loadRegistration(id));
        QCOMPARE(regServer()->getRegUserName(), QStringLiteral("anna"));
        QCOMPARE(regServer()->getRegServerDeviceID(), removed ? quint64(0) : quint64(7));
        QCOMPARE(regServer()->isDefaultToLogin(), removed);
        QCOMPARE(regServer()->isAccountActive(), !removed);
    }

    void removeRegistrationWithoutDevice_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("flag");
        QTest::newRow("flag already stored") << true << true;
        QTest::newRow("flag changes") << false << true;
    }

    void removeRegistrationWithoutDevice()
    {
        QFETCH(bool, stored);
        QFETCH(bool, flag);
        regServer()->setRegServerDeviceID(0);
        regServer()->setDefaultToLogin(stored);
        QVERIFY(regServer()->saveRegistrationData(false));
        const unsigned int id = regServer()->getRegistrationID();
        QVERIFY(regServer()->removeRegistration(flag));
        QVERIFY(m_Fixture.serviceCommands().isEmpty());
        QVERIFY(LoginTestUtil::loadRegistration(id));
        QCOMPARE(regServer()->isDefaultToLogin(), flag);
    }

    void removeOtherRegistration()
    {
        QVERIFY(!regServer()->removeRegistration(static_cast<CRegistrationData *>(nullptr)));
        QVERIFY(m_Fixture.serviceCommands().isEmpty());
    }

    // ---- Password changes ----------------------------------------------------

    void temporaryPasswordOnEncryptedInstallation()
    {
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_EncryptedUnlocked);
        const QString hash = regServer()->getLocalUserPasswordMD5();
        CPhrase phrase;
        QCOMPARE(int(regServer()->changePasswordAndLogin(
                     QStringLiteral("anna"), QStringLiteral("new-Password-9"), QStringLiteral("tmp-Pass1"), phrase,
                     true)),
            -30);
        QVERIFY(m_Fixture.serviceCommands().isEmpty());
        QCOMPARE(regServer()->getLocalUserPasswordMD5(), hash);
        QVERIFY(!regServer()->isPasswordWrong());
    }

    void temporaryPasswordChange()
    {
        QVERIFY(server().addUser({{"name", "anna"}, {"tmppassword", "tmp-Pass1"}}));
        regServer()->setPasswordWrong(true, QString());
        CPhrase phrase;
        QCOMPARE(int(regServer()->changePasswordAndLogin(QStringLiteral("anna"), QStringLiteral("new-Password-9"),
                     QStringLiteral("tmp-Pass1"), phrase, true)),
            0);
        QCOMPARE(m_Fixture.serviceCommands(), QStringList {"setpasswordbytmp"});
        const QString hash = regServer()->getMD6Hash(QStringLiteral("new-Password-9"), nullptr);
        QCOMPARE(regServer()->getLocalUserPasswordMD5(), hash);
        QVERIFY(!regServer()->isPasswordWrong());
        QCOMPARE(server().state().value("users").toMap().value("anna").toMap().value("md5password").toString(),
            hash);
    }

    void passwordChangeFailures_data()
    {
        QTest::addColumn<QString>("newPassword");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("phrase");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<bool>("wrong");
        QTest::newRow("super PIN as new password")
            << CSuperPIN::superPintoString(CKeyAES::fromByteArray(QByteArray(32, 'Z'))) << 0 << -2002 << 156
            << false << false;
        QTest::newRow("refused, password marked wrong") << "new-Password-9" << -3 << -3 << -1 << true << true;
        QTest::newRow("accepted") << "new-Password-9" << 0 << 0 << -1 << true << false;
    }

    void passwordChangeFailures()
    {
        QFETCH(QString, newPassword);
        QFETCH(int, answer);
        QFETCH(int, result);
        QFETCH(int, phrase);
        QFETCH(bool, sent);
        QFETCH(bool, wrong);
        if (answer != 0)
            QVERIFY(
                server().addFault({{"command", "setpassword"}, {"action", "intresult"}, {"value", answer}}) >= 0);
        const QString hash = regServer()->getLocalUserPasswordMD5();
        CPhrase text;
        QCOMPARE(int(regServer()->sendChangePassword(password(), newPassword, text)), result);
        QCOMPARE(m_Fixture.serviceCommands().contains(QStringLiteral("setpassword")), sent);
        if (phrase >= 0)
            QCOMPARE(int(text.phraseID), phrase);
        QCOMPARE(regServer()->isPasswordWrong(), wrong);
        QCOMPARE(regServer()->getLocalUserPasswordMD5(),
            result == 0 ? regServer()->getMD6Hash(newPassword, nullptr) : hash);
    }

    // A save that fails takes the change back out of memory.
    void passwordChangeSaveFails()
    {
        QVERIFY(CDBTestDatabase::exec(QStringLiteral(
            "CREATE TRIGGER account_refuse BEFORE UPDATE OF LoginData ON tbl_registration BEGIN SELECT RAISE(ABORT, 'no'); END")));
        const QString hash = regServer()->getLocalUserPasswordMD5();
        CPhrase text;
        const int result = int(regServer()->sendChangePassword(password(), QStringLiteral("new-Password-9"), text));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER account_refuse")));
        QCOMPARE(result, -2002);
        QCOMPARE(int(text.phraseID), 131);
        QCOMPARE(regServer()->getLocalUserPasswordMD5(), hash);
    }

    // ---- Registering ----------------------------------------------------------

    void registerFailures_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("phrase");
        QTest::addColumn<bool>("sent");
        QTest::newRow("registration switched off") << false << "neo" << "neo@example.org" << -1001 << 65 << false;
        QTest::newRow("usable registration here") << true << "anna" << "anna@example.org" << -1 << 66 << false;
        QTest::newRow("name taken") << true << "zoe" << "neo@example.org" << -1 << -1 << true;
        QTest::newRow("e-mail used") << true << "neo" << "ANNA@example.org" << -8 << -1 << true;
    }

    void registerFailures()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, name);
        QFETCH(QString, email);
        QFETCH(int, result);
        QFETCH(int, phrase);
        QFETCH(bool, sent);
        QVERIFY(server().addUser({{"name", "zoe"}, {"password", password()}}));
        CKernel::sSettings()->setSetting(CSetting::ENABLE_REGISTRATION, enabled);
        QString url;
        CPhrase text;
        QCOMPARE(int(regServer()->registerUser(name, QStringLiteral("new-Password-9"), email, QString(), url, text)),
            result);
        QCOMPARE(m_Fixture.serviceCommands().contains(QStringLiteral("register")), sent);
        if (phrase >= 0)
            QCOMPARE(int(text.phraseID), phrase);
    }

    void registerNewUser()
    {
        // A key for the device the server hands out next, so that the
        // request need not make a large one.
        quint64 next = 1;
        const QVariantMap devices = server().state().value(QStringLiteral("devices")).toMap();
        for (auto it = devices.constBegin(); it != devices.constEnd(); ++it)
            next = qMax(next, it.key().toULongLong() + 1);
        QString key;
        QString key2;
        QVERIFY(CRegRequestFixture::makeKey(QStringLiteral("%1::Alpha").arg(next), key, key2));
        CKernel::sSettings()->setSetting(CSetting::ACCEPT_NEWSLETTER, true);
        QString url;
        CPhrase text;
        QCOMPARE(int(regServer()->registerUser(QStringLiteral("neo"), QStringLiteral("new-Password-9"),
                     QStringLiteral("neo@example.org"), QStringLiteral("spring"), url, text)),
            0);
        const QVariantMap user = server().state().value("users").toMap().value("neo").toMap();
        QVERIFY(!user.isEmpty());
        QCOMPARE(user.value("active").toBool(), false);
        QCOMPARE(user.value("canvass").toString(), QStringLiteral("spring"));
        QCOMPARE(user.value("capability").toInt() & 4, 4);
        QCOMPARE(regServer()->getRegUserName(), QStringLiteral("neo"));
        QCOMPARE(regServer()->getRegEmail(), QStringLiteral("neo@example.org"));
        QVERIFY(regServer()->getRegServerDeviceID() != 0);
        QVERIFY(!regServer()->isAccountActive());
        QCOMPARE(regServer()->getRegistrationStatus(), CRegServer::StatusAccountNotActive);
        // The password travels only as its hash.
        QVERIFY(!m_Fixture.lastBody(QStringLiteral("register")).contains(QLatin1String("new-Password-9")));

        CRegResult::Code code = CRegResult::Failed;
        QVERIFY(regServer()->requestActivationEmail(&code));
        QCOMPARE(int(code), 0);
        QVERIFY(m_Fixture.serviceCommands().contains(QStringLiteral("getactivation")));
    }

    // ---- App registration -------------------------------------------------------

    // An app's guess is refused by "connect" armoured or in plain (a server
    // may answer a refusal unencrypted): both reach the app as the refusal
    // they are and count for its user name, so that after
    // CRegAccount::AppFreeFailures of them the name is locked without the
    // server being asked. The right password registers a device.
    void appRegistration_data()
    {
        QTest::addColumn<QString>("userName");
        QTest::addColumn<bool>("rightPassword");
        QTest::addColumn<QVariantMap>("fault");
        QTest::addColumn<bool>("badUser");
        QTest::addColumn<bool>("badPassword");
        const QVariantMap none;
        auto plainException = [](int primary) {
            return QVariantMap {{"command", "connect"}, {"action", "exception"}, {"primary", primary},
                {"plain", true}, {"count", 100}};
        };
        QTest::newRow("wrong password, armoured") << "anna" << false << none << false << true;
        QTest::newRow("wrong password, in plain")
            << "anna" << false << QVariantMap {{"command", "connect"}, {"action", "plain"}, {"count", 100}}
            << false << true;
        QTest::newRow("unknown user, the reply's status") << "nobody" << false << none << true << false;
        QTest::newRow("unknown user, the reply's status in plain")
            << "nobody" << false << QVariantMap {{"command", "connect"}, {"action", "plain"}, {"count", 100}} << true
            << false;
        QTest::newRow("unknown user, in plain") << "anna" << false << plainException(-30100) << true << false;
        QTest::newRow("account disabled, in plain") << "anna" << false << plainException(-30119) << true << false;
        QTest::newRow("right password") << "anna" << true << none << false << false;
    }

    void appRegistration()
    {
        QFETCH(QString, userName);
        QFETCH(bool, rightPassword);
        QFETCH(QVariantMap, fault);
        QFETCH(bool, badUser);
        QFETCH(bool, badPassword);
        if (!fault.isEmpty())
            QVERIFY(server().addFault(fault) >= 0);
        const quint64 ownDevice = regServer()->getRegServerDeviceID();
        const CRegServer::Status ownStatus = regServer()->getRegistrationStatus();
        CRegAccount *account = CRegAccount::instance();
        account->resetAppThrottleForTesting();
        CRegAccount::AppRequest request;
        request.app = QStringLiteral("Phone");
        request.uuid = QStringLiteral("uuid-1");
        request.userName = userName;
        request.password = rightPassword ? password() : QStringLiteral("not-the-Password");
        request.distributorCode = CKernel::sSettings()->getDistributorCode();

        const int attempts = rightPassword ? 1 : CRegAccount::AppFreeFailures;
        for (int i = 0; i < attempts; ++i) {
            const CRegAccount::AppResult result = account->registerApp(request);
            QCOMPARE(int(result.outcome), int(CRegAccount::AO_Answered));
            QCOMPARE(result.registered, rightPassword);
            QCOMPARE(result.badUser, badUser);
            QCOMPARE(result.badPassword, badPassword);
            QCOMPARE(result.deviceId.isEmpty(), !rightPassword);
        }
        const int connects = m_Fixture.serviceCommands().count(QStringLiteral("connect"));
        QVERIFY(connects >= attempts);
        if (!rightPassword) {
            // Locked: the server is not asked again.
            QCOMPARE(int(account->registerApp(request).outcome), int(CRegAccount::AO_Throttled));
            QCOMPARE(m_Fixture.serviceCommands().count(QStringLiteral("connect")), connects);
        }
        account->resetAppThrottleForTesting();
        // A refusal, plain or not, changes nothing of this agent's own
        // registration, and neither does the app's device.
        QCOMPARE(regServer()->getRegServerDeviceID(), ownDevice);
        QCOMPARE(regServer()->getRegistrationStatus(), ownStatus);
        QVERIFY(!regServer()->isPasswordWrong());
    }

    // While another exchange holds the registration's turn, an app
    // registration sends nothing and answers "busy".
    void appRegistrationTakesTheTurn()
    {
        CRegExchangeTurn *turn = CRegExchangeTurn::instance();
        QVERIFY(turn->tryTake());
        CRegAccount::AppRequest request;
        request.app = QStringLiteral("Phone");
        request.uuid = QStringLiteral("uuid-1");
        request.userName = QStringLiteral("anna");
        request.password = password();
        request.distributorCode = CKernel::sSettings()->getDistributorCode();
        const CRegAccount::AppResult result = CRegAccount::instance()->registerApp(request);
        turn->release();
        QCOMPARE(int(result.outcome), int(CRegAccount::AO_TransportFailure));
        QCOMPARE(int(result.code), int(CRegResult::Busy));
        QVERIFY(!result.registered);
        QVERIFY(m_Fixture.serviceCommands().isEmpty());
    }

    // ---- Look-ups ---------------------------------------------------------------

    void userByEmail_data()
    {
        QTest::addColumn<QStringList>("owners");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("userName");
        QTest::addColumn<QString>("regServer");
        QTest::newRow("nobody") << QStringList() << 0 << "untouched" << "untouched";
        QTest::newRow("one user") << QStringList {"bob"} << 1 << "bob" << "Alpha";
        QTest::newRow("two users") << QStringList {"bob", "carl"} << 2 << "untouched" << "untouched";
    }

    void userByEmail()
    {
        QFETCH(QStringList, owners);
        QFETCH(int, result);
        QFETCH(QString, userName);
        QFETCH(QString, regServer);
        for (const QString &owner : owners)
            QVERIFY(server().addUser({{"name", owner}, {"email", "shared@example.org"}}));
        QString name = QStringLiteral("untouched");
        QString serverName = QStringLiteral("untouched");
        QCOMPARE(this->regServer()->getUsernameByRegServerEmail(QStringLiteral("shared@example.org"), name, serverName),
            result);
        QCOMPARE(name, userName);
        QCOMPARE(serverName, regServer);
    }

    void userByEmailFails()
    {
        QVERIFY(server().addFault({{"command", "search"}, {"action", "intresult"}, {"value", -1001}}) >= 0);
        QString name;
        QString serverName;
        QCOMPARE(regServer()->getUsernameByRegServerEmail(QStringLiteral("x@example.org"), name, serverName), -1);
    }

    void checkRegServer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("listFails");
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("phrase");
        QTest::newRow("listed") << "Alpha" << false << true << -1;
        QTest::newRow("list cannot be fetched") << "Omega" << true << false << 63;
        QTest::newRow("not listed") << "Omega" << false << false << 64;
    }

    void checkRegServer()
    {
        QFETCH(QString, name);
        QFETCH(bool, listFails);
        QFETCH(bool, result);
        QFETCH(int, phrase);
        if (listFails)
            QVERIFY(server().failNext(QStringLiteral("getRegServerList"), -1001) >= 0);
        CPhrase text(42);
        QCOMPARE(regServer()->checkRegServer(name, text), result);
        QCOMPARE(int(text.phraseID), phrase >= 0 ? phrase : 42);
        if (!result)
            QCOMPARE(text.argument, name);
    }

    // ---- The cloud server ----------------------------------------------------------

    void cloudServerKnown_data()
    {
        QTest::addColumn<bool>("depotEntry");
        QTest::addColumn<int>("requestsSoFar");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("sent");
        QTest::newRow("entry of that name, first request") << false << 0 << false << false;
        QTest::newRow("entry of that name, a later request") << false << 1 << false << true;
        QTest::newRow("registration-server depot, a later request") << true << 1 << false << false;
        QTest::newRow("forced") << true << 0 << true << true;
    }

    void cloudServerKnown()
    {
        QFETCH(bool, depotEntry);
        QFETCH(int, requestsSoFar);
        QFETCH(bool, force);
        QFETCH(bool, sent);
        AccountScopedSpaces spaces;
        QString name = regServer()->getMyCloudServerName();
        QFlags<CServer::FlagsEnum> flags;
        if (depotEntry)
            flags |= CServer::IsRegServerDepot;
        QVERIFY(spaces.manager().creatDepotFromRegServer(
            accountDepotXml(name, QStringLiteral("kmp://127.0.0.1:8443/")), flags, name, false));
        QCOMPARE(spaces.servers().keys(), QStringList {regServer()->getMyCloudServerName()});
        QSignalSpy changed(regServer(), &CRegServer::hostInfoChanged);

        QVERIFY(regServer()->getMyCloudServer(requestsSoFar, force));
        QCOMPARE(m_Fixture.serviceCommands().contains(QStringLiteral("getrepository")), sent);
        QCOMPARE(changed.count(), 0);
        // The record the look-up found is not left locked.
        CServerUnlockingPointer record = spaces.manager().getServerByName(name);
        QVERIFY(record);
        QCOMPARE(record->getLockDepth(), 1);
    }

    void cloudServerNewDepot()
    {
        AccountScopedSpaces spaces;
        QVERIFY(server().setSettings({{"depot",
            QVariantMap {{"depot", QString::fromLatin1(accountDepotXml(QStringLiteral("Cloud of anna"),
                                                           QStringLiteral("kmp://127.0.0.1:8443/"))
                                                           .toBase64())},
                {"iscloud", true}}}}));
        QSignalSpy changed(regServer(), &CRegServer::hostInfoChanged);
        QVERIFY(regServer()->getMyCloudServer(0, true));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(m_Fixture.serviceCommands(), QStringList {QStringLiteral("getrepository")});
        const QMap<QString, int> servers = spaces.servers();
        QCOMPARE(servers.keys(), QStringList {QStringLiteral("Cloud of anna")});
        const int flags = servers.value(QStringLiteral("Cloud of anna"));
        QCOMPARE(flags & int(CServer::IsRegServerDepot | CServer::IsMyCloudServer),
            int(CServer::IsRegServerDepot | CServer::IsMyCloudServer));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_server")), 1);

        // Known now: the next unforced call asks nobody.
        server().clearJournal();
        QVERIFY(regServer()->getMyCloudServer(1, false));
        QVERIFY(m_Fixture.serviceCommands().isEmpty());
        QCOMPARE(changed.count(), 1);
    }

    void cloudServerNotFetched_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("sent");
        QTest::newRow("inbox user") << "inbox" << true << false;
        QTest::newRow("no device") << "nodevice" << false << false;
        QTest::newRow("server refuses") << "refused" << false << true;
        QTest::newRow("no depot for the user") << "nodepot" << true << true;
        QTest::newRow("unreadable depot") << "unreadable" << false << true;
    }

    void cloudServerNotFetched()
    {
        QFETCH(QString, situation);
        QFETCH(bool, result);
        QFETCH(bool, sent);
        AccountScopedSpaces spaces;
        CSettings *settings = CKernel::sSettings();
        const QString inboxUser = settings->getSettingAsString(CSetting::INBOX_USER);
        auto restore = qScopeGuard([&] {
            settings->setSetting(CSetting::INBOX_USER, inboxUser);
            storeAnna();
        });
        if (situation == QLatin1String("inbox"))
            settings->setSetting(CSetting::INBOX_USER, regServer()->getRegUserName());
        else if (situation == QLatin1String("nodevice"))
            regServer()->setRegServerDeviceID(0);
        else if (situation == QLatin1String("refused"))
            QVERIFY(server().failNext(QStringLiteral("getrepository"), -1001) >= 0);
        else if (situation == QLatin1String("unreadable"))
            QVERIFY(server().setSettings({{"depot", QVariantMap {{"depot", "REVQT1Q="}, {"iscloud", true}}}}));
        if (situation != QLatin1String("unreadable"))
            QVERIFY(server().setSettings({{"depot", QVariantMap()}}));
        QSignalSpy changed(regServer(), &CRegServer::hostInfoChanged);
        QCOMPARE(regServer()->getMyCloudServer(0, true), result);
        QCOMPARE(m_Fixture.serviceCommands().contains(QStringLiteral("getrepository")), sent);
        QCOMPARE(changed.count(), 0);
        QVERIFY(spaces.servers().isEmpty());
    }

    void cloudServerName()
    {
        regServer()->setFullName(QString(), true);
        QCOMPARE(regServer()->getMyCloudServerName(),
            regServer()->getDisplayName(false) + QStringLiteral("'s Kavrimond Server"));
    }
};

KM_TEST_MAIN(TestAccount)
#include "tst_account.moc"
