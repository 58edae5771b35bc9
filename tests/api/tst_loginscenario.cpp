#include <QFile>
#include <QtTest>

#include "RegServerCom/LoginData.h"
#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/WebSessions.h"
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

// A login through the local API against the registration-server double, and
// what the session it opens is good for.
class TestLoginScenario : public QObject
{
    Q_OBJECT

private:
    CRegRequestFixture m_Fixture;

    static CRegServer *regServer() { return CRegServer::instance(); }
    static QString password() { return QLatin1String(CRegRequestFixture::s_Password); }

    static bool send(const QByteArray &method, const QByteArray &function, const QByteArray &headers,
        const QByteArray &body, CRawHttpReply *reply)
    {
        return ApiHttpTestUtil::request(
            CHttpApi::instance()->serverPort(), method, "/api/" + function, headers, reply, body);
    }

    static QVariantMap parsed(const CRawHttpReply &reply)
    {
        bool ok = false;
        return QtJson::parse(reply.body, ok).toMap();
    }

private slots:
    void initTestCase()
    {
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY2(m_Fixture.setUp(), qPrintable(m_Fixture.lastError()));
        CSwitchBoard::instance();
        CKernel::sSettings()->setIsDaemon();
        CHttpApi::setAllowPortZeroForTesting(true);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_API_PORT, QStringLiteral("127.0.0.1:0")));
        QVERIFY(CHttpApi::instance()->listen(false));
        QVERIFY(CHttpApi::instance()->serverPort() != 0);
    }

    void cleanupTestCase()
    {
        LoginTestUtil::dropRegistration();
        m_Fixture.tearDown();
    }

    void loginInformationLogout()
    {
        // A user of the double; this device not registered yet.
        QVERIFY(m_Fixture.server().addUser({{"name", "anna"}, {"active", true}}));
        LoginTestUtil::dropRegistration();
        regServer()->setRecordForTesting(CLoginSharedData());
        QVERIFY(m_Fixture.prepareNextDeviceKey());
        CLogCapture capture;

        CRawHttpReply reply;
        QVERIFY(send("GET", "getLoginInformation", QByteArray(), QByteArray(), &reply));
        QCOMPARE(parsed(reply).value(QStringLiteral("isLoginRequired")), QVariant(true));

        const QVariantMap credentials {{"username", "anna"}, {"password", password()}};
        QVERIFY(send("POST", "login", "Content-Type: application/json\r\n", QtJson::serialize(credentials),
            &reply));
        QVERIFY2(reply.status == 200, reply.body.constData());
        QCOMPARE(parsed(reply).value(QStringLiteral("isLoginRequired")), QVariant(false));
        const QByteArray setCookie = reply.headers.value("set-cookie");
        const QByteArray cookie = setCookie.split(';').value(0).trimmed();
        QVERIFY2(cookie.startsWith("SessionID=") && cookie.size() > 10, setCookie.constData());
        const CWebSessions::CWebSession session
            = CWebSessions::instance()->currentSession(QString::fromUtf8(cookie));
        QVERIFY(!session.isNull());
        QCOMPARE(session.m_RealmHash, CWebSessions::realmHash(QStringLiteral("api")));
        QVERIFY(m_Fixture.serviceCommands().contains(QStringLiteral("connect")));
        QCOMPARE(regServer()->getRegUserName(), QStringLiteral("anna"));

        const QByteArray header = "Cookie: " + cookie + "\r\n";
        QVERIFY(send("GET", "getLoginInformation", header, QByteArray(), &reply));
        QVariantMap info = parsed(reply);
        QCOMPARE(info.value(QStringLiteral("isLoginRequired")), QVariant(false));
        QCOMPARE(info.value(QStringLiteral("accessProtectionSettings")), QVariant(true));
        QCOMPARE(info.value(QStringLiteral("username")).toString(), regServer()->getDisplayName(false));
        QVERIFY(!info.value(QStringLiteral("username")).toString().isEmpty());
        QVERIFY(info.contains(QStringLiteral("address")));

        QVERIFY(send("POST", "logout", header, QByteArray(), &reply));
        QCOMPARE(parsed(reply), QVariantMap({{QStringLiteral("result"), true}}));
        QCOMPARE(reply.headers.value("set-cookie").split(';').value(0).trimmed(), QByteArray("SessionID="));
        // The registration stays; only the session has ended.
        QVERIFY(!regServer()->isLoginRequired(false));

        QVERIFY(send("GET", "getLoginInformation", header, QByteArray(), &reply));
        info = parsed(reply);
        QCOMPARE(info.value(QStringLiteral("isLoginRequired")), QVariant(true));
        QVERIFY(!info.contains(QStringLiteral("username")));

        const QString hash = regServer()->getMD6Hash(password(), nullptr);
        for (const QString &text : capture.texts()) {
            QVERIFY2(!text.contains(password()), qPrintable(text.left(200)));
            QVERIFY2(!text.contains(hash), qPrintable(text.left(200)));
            QVERIFY2(!text.contains(QString::fromUtf8(cookie.mid(10))), qPrintable(text.left(200)));
        }
    }
};

KM_TEST_MAIN(TestLoginScenario)
#include "tst_loginscenario.moc"
