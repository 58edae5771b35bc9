#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RebalanceTask.h"
#include "RegServerCom/RegServer.h"
#include "system/Translations.h"
#include "cryptography/SAES.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "support/DistributorTestUtil.h"
#include "support/LoginTestUtil.h"
#include "support/TestMain.h"

Q_DECLARE_METATYPE(CRegServer::GotoUrl)

class TestGotoUrl : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;

    CRegServer *regServer() { return CRegServer::instance(); }

    // The common part as the link's reader expects it.
    QString common(const QString &redirector, const QString &distributor)
    {
        return QStringLiteral("%1?lang=%2&distr=%3&platf=%4")
            .arg(redirector, CTranslations::instance()->currentAppLanguageCode(), distributor,
                CKernel::sSettings()->getPlatform());
    }

    // anna on device 42 of Alpha, registered, no cookie.
    void annaOnDevice42()
    {
        CRegServer *rs = regServer();
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        rs->setRegUserName(QStringLiteral("anna"));
        rs->setRegServerDeviceID(42);
        rs->setRegServerName(QStringLiteral("Alpha"));
        rs->setDistributor(QStringLiteral("regdist"));
        rs->setExternalCookie(QString());
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Root.isValid());
        const QString home = LoginTestUtil::initSettingsIn(m_Root.path());
        QVERIFY(!home.isEmpty());
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        const QByteArray ini = "code=acme\nreg-server-name=Alpha\n"
                               "reg-server-url=https://alpha.example/reg/\n"
                               "redirector-url=https://alpha.example/goto\n";
        QVERIFY(installDistributorWithDevKey(ini, m_Root.path()));
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        // Alpha from the DISTRIBUTOR file; Beta with a redirector of its own.
        QVERIFY(regServer()->unpackRegServerList(
            "[Beta]\nreg-server-url=https://beta.example/reg/\nredirector-url=https://beta.example/goto?x=1\n",
            QString(), QStringLiteral("test"), false, false));
    }

    void init() { annaOnDevice42(); }

    void cleanupTestCase()
    {
        CSuperPIN::instance()->resetForTesting();
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    // Every page without cookie: the user and device items for the pages
    // that take them, nothing else for the others.
    void pages_data()
    {
        QTest::addColumn<CRegServer::GotoUrl>("page");
        QTest::addColumn<QString>("tail");
        const QString ud = QStringLiteral("&user=YW5uYQ%3D%3D&dev=42");
        QTest::newRow("forum") << CRegServer::GU_Forum << "&page=forum" + ud;
        QTest::newRow("tutorials") << CRegServer::GU_Tutorials << "&page=tutorials" + ud;
        QTest::newRow("faq") << CRegServer::GU_FAQ << "&page=faq" + ud;
        QTest::newRow("login") << CRegServer::GU_Login << "&page=login";
        QTest::newRow("userinviteuser") << CRegServer::GU_UserInviteUser << "&page=userinviteuser";
        QTest::newRow("register") << CRegServer::GU_Register << "&page=register";
        QTest::newRow("lostpassword") << CRegServer::GU_LostPassword << "&page=lostpassword";
        QTest::newRow("changeemail") << CRegServer::GU_ChangeEmail << "&page=changeemail";
        QTest::newRow("download") << CRegServer::GU_Download << "&page=download" + ud;
        QTest::newRow("help") << CRegServer::GU_Help << "&page=help" + ud;
        QTest::newRow("privacy") << CRegServer::GU_Privacy << "&page=privacy";
        QTest::newRow("recovery") << CRegServer::GU_Recovery << "&p=recovery&u=YW5uYQ";
        QTest::newRow("unknown") << CRegServer::GotoUrl(4) << "";
    }

    void pages()
    {
        QFETCH(CRegServer::GotoUrl, page);
        QFETCH(QString, tail);
        QCOMPARE(regServer()->getGotoUrl(page, 0, 0, QString(), QString(), QString()),
            common(QStringLiteral("https://alpha.example/goto"), QStringLiteral("regdist")) + tail);
    }

    // The help page with a cookie: cookie, "&req=ro", then the device item only.
    void helpWithCookie()
    {
        QCOMPARE(regServer()->getGotoUrl(CRegServer::GU_Help, 0, 0, QString(), QString(), QStringLiteral("c00kie")),
            common(QStringLiteral("https://alpha.example/goto"), QStringLiteral("regdist"))
                + QStringLiteral("&cookie=c00kie&req=ro&page=help&dev=42"));
        // The registration's own cookie stands in for an empty argument.
        regServer()->setExternalCookie(QStringLiteral("own"));
        QVERIFY(regServer()
                    ->getGotoUrl(CRegServer::GU_Help, 0, 0, QString(), QString(), QString())
                    .endsWith(QStringLiteral("&cookie=own&req=ro&page=help&dev=42")));
    }

    // Sound form: the cookie is percent-encoded, so "&" and "=" add no items.
    void cookieEncoded()
    {
        const QString link
            = regServer()->getGotoUrl(CRegServer::GU_Login, 0, 0, QString(), QString(), QStringLiteral("a&b=c d+/"));
        QVERIFY2(link.endsWith(QStringLiteral("&cookie=a%26b%3Dc%20d%2B%2F&req=ro&page=login")), qPrintable(link));
        QCOMPARE(QUrlQuery(QUrl(link).query()).queryItemValue(QStringLiteral("cookie"), QUrl::FullyDecoded),
            QStringLiteral("a&b=c d+/"));
    }

    // Without a registered device: no "&req=ro" and no device item.
    void unregisteredWithCookie()
    {
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusNoValidDevice);
        QCOMPARE(regServer()->getRegistrationStatus(), CRegServer::StatusNoValidDevice);
        QCOMPARE(regServer()->getGotoUrl(CRegServer::GU_Download, 0, 0, QString(), QString(), QStringLiteral("k")),
            common(QStringLiteral("https://alpha.example/goto"), QStringLiteral("regdist"))
                + QStringLiteral("&cookie=k&page=download"));
    }

    // A size goes before the page item, only with both dimensions.
    void sizeItem()
    {
        const QString base = common(QStringLiteral("https://alpha.example/goto"), QStringLiteral("regdist"));
        QCOMPARE(regServer()->getGotoUrl(CRegServer::GU_Login, 640, 480, QString(), QString(), QString()),
            base + QStringLiteral("&size=640x480&page=login"));
        QCOMPARE(regServer()->getGotoUrl(CRegServer::GU_Login, 640, 0, QString(), QString(), QString()),
            base + QStringLiteral("&page=login"));
    }

    // A named server and distributor are used; the provider page ignores
    // both and names the configured ones.
    void serverAndDistributor()
    {
        QCOMPARE(regServer()->getGotoUrl(
                     CRegServer::GU_Privacy, 0, 0, QStringLiteral("Beta"), QStringLiteral("other"), QString()),
            common(QStringLiteral("https://beta.example/goto?x=1"), QStringLiteral("other"))
                + QStringLiteral("&page=privacy"));
        QCOMPARE(regServer()->getGotoUrl(
                     CRegServer::GU_ProviderInfo, 0, 0, QStringLiteral("Beta"), QStringLiteral("other"), QString()),
            // The configured code, as the settings hand it out.
            common(QStringLiteral("https://alpha.example/goto"), QStringLiteral("ACME"))
                + QStringLiteral("&page=providerinfo"));
    }

    // A server the list does not hold: no redirector, the link still made.
    void unlistedServer()
    {
        const QString link
            = regServer()->getGotoUrl(CRegServer::GU_Help, 0, 0, QStringLiteral("Gamma"), QString(), QString());
        QVERIFY2(link.startsWith(QStringLiteral("?lang=")), qPrintable(link));
        QVERIFY(link.endsWith(QStringLiteral("&page=help&user=YW5uYQ%3D%3D&dev=42")));
    }

    // Only the own server's name asks the rebalancing for a new list.
    void restoreRegServerUrl_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("fetches");
        QTest::newRow("own server") << "Alpha" << 1;
        QTest::newRow("another server") << "Beta" << 0;
        QTest::newRow("no name") << "" << 0;
    }

    void restoreRegServerUrl()
    {
        QFETCH(QString, name);
        QFETCH(int, fetches);
        // A refresh just made: the call is counted and ends without asking
        // the (unreachable) servers of this test.
        regServer()->rebalanceTask()->setLastListRefreshForTesting(CClock::instance()->now());
        const int before = regServer()->rebalanceTask()->getNewRegServerListCountForTesting();
        regServer()->restoreRegServerUrl(name);
        QCOMPARE(regServer()->rebalanceTask()->getNewRegServerListCountForTesting() - before, fetches);
        QCOMPARE(regServer()->takeRestoreRegServerUrlCallsForTesting(), QStringList({name}));
    }
};

KM_TEST_MAIN(TestGotoUrl)
#include "tst_gotourl.moc"
