#include <functional>
#include <limits>
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "api/WebSessions.h"
#include "core/NotificationManager.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceStatistics.h"
#include "cryptography/SuperPIN.h"
#include "db/DBFlags.h"
#include "db/DBInbox.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/DateTimeHelper.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiHttpTestUtil.h"
#include "support/ApiStepRunner.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

using SettingviewsProbe = std::function<QVariant(CJsonApi *)>;

// The user's own keys of the login object.
const QStringList kSettingviewsUserKeys = {QStringLiteral("username"), QStringLiteral("initials"),
    QStringLiteral("address"), QStringLiteral("superPinActivated"),
    QStringLiteral("superPinExportRequired"), QStringLiteral("accessProtectionSettings")};

} // namespace

class TestSettingViews : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QByteArray m_Cookie;
    QMap<CSetting::ID, QString> m_Saved;

    void setSetting(CSetting::ID id, const QString &value)
    {
        CSettings *settings = CKernel::sSettings();
        if (!m_Saved.contains(id))
            m_Saved.insert(id, settings->getSettingAsString(id));
        QVERIFY(settings->setSetting(id, value));
    }

    // Runs the probe inside a JSON handler of a real request with the
    // given header lines and returns what it returned.
    QVariant inHandler(const SettingviewsProbe &probe, const QByteArray &headers = QByteArray(),
        QVariantMap *reply = nullptr, int *status = nullptr)
    {
        return CApiStepRunner::inHandler(probe, "/api/", headers, reply, status);
    }

    QVariantMap setting(CSetting::ID id)
    {
        return inHandler([id](CJsonApi *api) {
            return QVariant(api->settingToVariant(id));
        }).toMap();
    }

    QVariantMap login(int status, bool required, const QByteArray &headers)
    {
        return inHandler(
            [status, required](CJsonApi *api) {
                return QVariant(api->loginInfoToVariant(CRegServer::Status(status), required, api->isSuperPinActive(false)));
            },
            headers)
            .toMap();
    }

    QByteArray authHeader(const QString &auth) const
    {
        if (auth == QLatin1String("session"))
            return "Cookie: " + m_Cookie + "\r\n";
        if (auth == QLatin1String("basic") || auth == QLatin1String("wrongbasic"))
            return "Authorization: Basic "
                + (m_Fixture->userName()
                    + (auth == QLatin1String("basic") ? QStringLiteral(":pw1")
                                                      : QStringLiteral(":pw2")))
                      .toUtf8()
                      .toBase64()
                + "\r\n";
        return QByteArray();
    }

    quint32 addServer(const QString &name, const QString &url)
    {
        CSpaceFixture::ServerOptions options;
        options.name = name;
        options.url = url;
        const QSharedPointer<CServer> server = m_Fixture->addServer(options);
        return server ? server->getServerID() : 0;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        CSwitchBoard::instance();
        QVERIFY(CApiStepRunner::startApi(m_Home.path()));
    }

    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        setSetting(CSetting::HTTP_API_PASSWORD, QStringLiteral("pw1"));
        const QString cookie = CWebSessions::instance()->createSession(QStringLiteral("127.0.0.1"),
            QStringLiteral("test"), CWebSessions::SessionCookie, QStringLiteral("api"),
            "SessionID");
        m_Cookie = cookie.section(QLatin1Char(';'), 0, 0).toUtf8();
        QVERIFY(m_Cookie.startsWith("SessionID="));
    }

    void cleanup()
    {
        CSettings *settings = CKernel::sSettings();
        for (auto it = m_Saved.constBegin(); it != m_Saved.constEnd(); ++it)
            settings->setSetting(it.key(), it.value());
        m_Saved.clear();
        m_Fixture.reset();
    }

    // ---- Settings
    // ----------------------------------------------------------------------------------

    void settingTypes_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("set");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("string") << int(CSetting::WEBGUI_HEADER) << "Hello"
                                << "string" << QVariant("Hello");
        QTest::newRow("integer") << int(CSetting::POLL_INTERVAL) << "77"
                                 << "integer" << QVariant(77);
        QTest::newRow("enum") << int(CSetting::DEFAULT_SERVER_MODE) << "ignore-user"
                              << "enum" << QVariant("ignore-user");
        QTest::newRow("bool") << int(CSetting::CHECK_FOR_UPDATES) << "false"
                              << "bool" << QVariant(false);
        QTest::newRow("a password is never shown") << int(CSetting::HTTP_API_PASSWORD) << "s3cret"
                                                   << "string" << QVariant(QString());
    }

    void settingTypes()
    {
        QFETCH(int, id);
        QFETCH(QString, set);
        QFETCH(QString, type);
        QFETCH(QVariant, value);
        setSetting(CSetting::ID(id), set);
        const QVariantMap map = setting(CSetting::ID(id));
        QCOMPARE(map.value(QStringLiteral("key")).toString(),
            CKernel::sSettings()->getSettingKey(CSetting::ID(id)));
        QVERIFY(map.contains(QStringLiteral("label")));
        QVERIFY(map.contains(QStringLiteral("help")));
        QCOMPARE(map.value(QStringLiteral("type")).toString(), type);
        QCOMPARE(map.value(QStringLiteral("value")).toString(), value.toString());
        QCOMPARE(map.value(QStringLiteral("value")).userType() == QMetaType::Bool,
            type == QLatin1String("bool"));
        QCOMPARE(map.contains(QStringLiteral("options")), type == QLatin1String("enum"));
        QVERIFY(!map.contains(QStringLiteral("flags")));
        if (type == QLatin1String("enum"))
            QCOMPARE(map.value(QStringLiteral("options")).toStringList(),
                (QStringList {"default", "ignore-server", "ignore-user", "use-selected"}));
    }

    void pathSettingEndsWithSlash()
    {
        const QString folder = m_Home.path() + QStringLiteral("/moved");
        setSetting(CSetting::NEW_DATA_PATH, folder);
        const QVariantMap map = setting(CSetting::NEW_DATA_PATH);
        QCOMPARE(map.value(QStringLiteral("type")).toString(), QStringLiteral("path"));
        QCOMPARE(map.value(QStringLiteral("value")).toString(), folder + QLatin1Char('/'));
    }

    void unknownTypeFallsBackToString()
    {
        setSetting(CSetting::WEBGUI_HEADER, QStringLiteral("Top"));
        CLogCapture log;
        const QVariantMap map = inHandler([](CJsonApi *api) {
            return QVariant(api->settingToVariantOfType(CSetting::WEBGUI_HEADER, 9));
        }).toMap();
        QCOMPARE(map.value(QStringLiteral("type")).toString(), QStringLiteral("string"));
        QCOMPARE(map.value(QStringLiteral("value")).toString(), QStringLiteral("Top"));
        QVERIFY(log.contains(QStringLiteral("Unable to convert setting type 9 to string")));
    }

    void notificationKindsAreBitmasks_data()
    {
        QTest::addColumn<int>("id");
        QTest::newRow("notification-types") << int(CSetting::NOTIFICATION_TYPES);
        QTest::newRow("immediate-email-notification-types")
            << int(CSetting::IMMEDIATE_EMAIL_NOTIFICATION_TYPES);
        QTest::newRow("daily-email-notification-types")
            << int(CSetting::DAILY_EMAIL_NOTIFICATION_TYPES);
    }

    void notificationKindsAreBitmasks()
    {
        QFETCH(int, id);
        setSetting(CSetting::ID(id), QStringLiteral("5"));
        QVariantMap written;
        const QVariantMap map = inHandler(
            [id](CJsonApi *api) { return QVariant(api->settingToVariant(CSetting::ID(id))); },
            QByteArray(), &written)
                                    .toMap();
        QCOMPARE(map.value(QStringLiteral("type")).toString(), QStringLiteral("bitmask"));
        QCOMPARE(written.value(QStringLiteral("value")), QVariant(5));
        const QVariantList flags = written.value(QStringLiteral("flags")).toList();
        QCOMPARE(flags.size(), 5);
        const int bits[] = {1, 2, 4, 8, 16};
        for (int i = 0; i < 5; ++i) {
            const QVariantMap flag = flags.at(i).toMap();
            QCOMPARE(flag.value(QStringLiteral("bit")).toInt(), bits[i]);
            QCOMPARE(flag.value(QStringLiteral("label")).toString(),
                CNotificationManager::displayTextByType(
                    CNotificationManager::NotificationType(bits[i])));
        }
    }

    // ---- Login state
    // --------------------------------------------------------------------------------

    void loginUserKeysNeedTheUser_data()
    {
        QTest::addColumn<QString>("auth");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("required");
        QTest::addColumn<bool>("userKeys");
        QTest::newRow("no session") << "none" << int(CRegServer::StatusLoggedIn) << false << false;
        QTest::newRow("no session, status 0")
            << "none" << int(CRegServer::StatusNoValidDevice) << false << false;
        QTest::newRow("api session")
            << "session" << int(CRegServer::StatusLoggedIn) << false << true;
        QTest::newRow("api session, status 0")
            << "session" << int(CRegServer::StatusNoValidDevice) << false << true;
        QTest::newRow("Basic authorization")
            << "basic" << int(CRegServer::StatusLoggedIn) << false << true;
        QTest::newRow("wrong Basic password")
            << "wrongbasic" << int(CRegServer::StatusLoggedIn) << false << false;
        QTest::newRow("session, login required")
            << "session" << int(CRegServer::StatusLoggedIn) << true << false;
    }

    void loginUserKeysNeedTheUser()
    {
        QFETCH(QString, auth);
        QFETCH(int, status);
        QFETCH(bool, required);
        QFETCH(bool, userKeys);
        const QVariantMap map = login(status, required, authHeader(auth));
        QCOMPARE(map.value(QStringLiteral("isLoginRequired")), QVariant(required));
        QCOMPARE(map.value(QStringLiteral("apiUrl")).toString(), QStringLiteral("/"));
        QVERIFY(map.contains(QStringLiteral("isWebApi")));
        QCOMPARE(map.value(QStringLiteral("isWebApi")), QVariant(false));
        QVERIFY(map.contains(QStringLiteral("canMountFileSystem")));
        QVERIFY(map.contains(QStringLiteral("websocketUrl")));
        QCOMPARE(map.value(QStringLiteral("isLocal")), QVariant(true));
        QVERIFY(!map.contains(QStringLiteral("reason")));
        for (const QString &key : kSettingviewsUserKeys)
            QVERIFY2(map.contains(key) == userKeys, qPrintable(key));
        if (userKeys) {
            QVERIFY(!map.value(QStringLiteral("username")).toString().isEmpty());
            QVERIFY(!map.value(QStringLiteral("initials")).toString().isEmpty());
            QCOMPARE(map.value(QStringLiteral("superPinActivated")), QVariant(false));
            QCOMPARE(map.value(QStringLiteral("superPinExportRequired")), QVariant(false));
        }
    }

    // The depot figures of the own cloud server's statistics, each only when
    // the statistics hold it, and only for a caller with a session.
    void loginDepotFigures_data()
    {
        QTest::addColumn<bool>("myCloud");
        QTest::addColumn<QString>("auth");
        QTest::addColumn<QVariant>("used");
        QTest::addColumn<QVariant>("limit");
        const QVariant none;
        const QVariant used = QVariant::fromValue<qulonglong>(250);
        const QVariant limit = QVariant::fromValue<qulonglong>(1000);
        const QVariant large = QVariant::fromValue<qulonglong>(Q_UINT64_C(6000000000));
        QTest::newRow("used and limit") << true << "session" << used << limit;
        QTest::newRow("beyond 32 bits") << true << "basic" << large << large;
        QTest::newRow("only the limit") << true << "session" << none << limit;
        QTest::newRow("only the used storage") << true << "session" << used << none;
        QTest::newRow("no statistics") << true << "session" << none << none;
        QTest::newRow("no own cloud server") << false << "session" << used << limit;
        QTest::newRow("no session") << true << "none" << used << limit;
    }

    void loginDepotFigures()
    {
        QFETCH(bool, myCloud);
        QFETCH(QString, auth);
        QFETCH(QVariant, used);
        QFETCH(QVariant, limit);
        CSpaceFixture::ServerOptions server;
        server.name = QStringLiteral("Cloud");
        server.globalID = "SETTINGVIEWS-CLOUD";
        if (myCloud)
            server.flags = CServer::IsMyCloudServer;
        QVERIFY(m_Fixture->addServer(server));
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Mine");
        options.columns.insert(QStringLiteral("DepotGlobalID"), QByteArray("SETTINGVIEWS-CLOUD"));
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        space->setEnabled(true);
        CSpaceStatistics::CStatisticValues values;
        if (used.isValid())
            values.insert(CSpaceStatistics::DepotDiskUsed, used);
        if (limit.isValid())
            values.insert(CSpaceStatistics::DepotDiskLimit, limit);
        if (!values.isEmpty())
            space->setStatisticValues(values, false);

        const QVariantMap map = login(CRegServer::StatusLoggedIn, false, authHeader(auth));
        const bool shown = myCloud && auth != QLatin1String("none");
        QCOMPARE(map.contains(QStringLiteral("address")), auth != QLatin1String("none"));
        QCOMPARE(map.contains(QStringLiteral("DepotUsed")), shown && used.isValid());
        QCOMPARE(map.contains(QStringLiteral("DepotLimit")), shown && limit.isValid());
        if (map.contains(QStringLiteral("DepotUsed")))
            QCOMPARE(map.value(QStringLiteral("DepotUsed")).toULongLong(), used.toULongLong());
        if (map.contains(QStringLiteral("DepotLimit")))
            QCOMPARE(map.value(QStringLiteral("DepotLimit")).toULongLong(), limit.toULongLong());
    }

    void loginReasonAndTexts_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not activated") << int(CRegServer::StatusAccountNotActive) << "notActivated";
        QTest::newRow("wrong password") << int(CRegServer::StatusLoginExpired) << "wrongPassword";
        QTest::newRow("logged in") << int(CRegServer::StatusLoggedIn) << QString();
    }

    void loginReasonAndTexts()
    {
        QFETCH(int, status);
        QFETCH(QString, reason);
        setSetting(CSetting::HTTP_API_EXTERNAL_REGISTER_URL,
            QStringLiteral("https://example.org/register"));
        setSetting(CSetting::WEBGUI_HEADER, QStringLiteral("Head"));
        setSetting(CSetting::WEBGUI_FOOTER, QString());
        setSetting(CSetting::WEBGUI_BANNER_URL, QStringLiteral("https://example.org/banner"));
        setSetting(CSetting::INBOX_HEADER, QString());
        setSetting(CSetting::INBOX_FOOTER, QStringLiteral("Inbox foot"));
        setSetting(CSetting::HTTP_WEBSOCKET_PORT, QStringLiteral("0"));
        QVariantMap map;
        inHandler(
            [status, &map](CJsonApi *api) {
                // The web socket listens beside the API, one port above it.
                CKernel::sSettings()->setSetting(
                    CSetting::HTTP_API_PORT, QStringLiteral("127.0.0.1:45455"));
                map = api->loginInfoToVariant(CRegServer::Status(status), true, api->isSuperPinActive(false));
                CKernel::sSettings()->setSetting(
                    CSetting::HTTP_API_PORT, QStringLiteral("127.0.0.1:0"));
                return QVariant(map);
            },
            authHeader(QStringLiteral("session")));
        QCOMPARE(map.value(QStringLiteral("isLoginRequired")), QVariant(true));
        QCOMPARE(map.contains(QStringLiteral("reason")), !reason.isEmpty());
        QCOMPARE(map.value(QStringLiteral("reason")).toString(), reason);
        QCOMPARE(map.value(QStringLiteral("registerUrl")).toString(),
            QStringLiteral("https://example.org/register"));
        QCOMPARE(map.value(QStringLiteral("header")).toString(), QStringLiteral("Head"));
        QCOMPARE(map.value(QStringLiteral("footer")).toString(),
            QStringLiteral("https://example.org/banner"));
        QVERIFY(!map.contains(QStringLiteral("inboxHeader")));
        QCOMPARE(map.value(QStringLiteral("inboxFooter")).toString(), QStringLiteral("Inbox foot"));
        QVERIFY(!map.contains(QStringLiteral("loginUrl")));
        QVERIFY(!map.contains(QStringLiteral("enableInbox")));
        QCOMPARE(map.value(QStringLiteral("websocketUrl")).toString(), QStringLiteral(":45456"));
        for (const QString &key : kSettingviewsUserKeys)
            QVERIFY2(!map.contains(key), qPrintable(key));
    }

    void loginLocalEncryption_data()
    {
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<int>("encryption");
        QTest::addColumn<QVariant>("enabled");
        QTest::newRow("not allowed") << false << int(CSuperPIN::ES_EncryptedLocked) << QVariant();
        QTest::newRow("undetermined") << true << int(CSuperPIN::ES_Undetermined) << QVariant(true);
        QTest::newRow("locked") << true << int(CSuperPIN::ES_EncryptedLocked) << QVariant(true);
        QTest::newRow("not encrypted")
            << true << int(CSuperPIN::ES_NotEncrypted) << QVariant(false);
        QTest::newRow("unlocked") << true << int(CSuperPIN::ES_EncryptedUnlocked) << QVariant(true);
    }

    void loginLocalEncryption()
    {
        QFETCH(bool, allowed);
        QFETCH(int, encryption);
        QFETCH(QVariant, enabled);
        setSetting(CSetting::ALLOW_LOCAL_ENCRYPTION,
            allowed ? QStringLiteral("true") : QStringLiteral("false"));
        CSuperPIN *superPin = CSuperPIN::instance();
        const CSuperPIN::EncryptionStatus before = superPin->getEncryptionStatus();
        superPin->setEncryptionStatus(CSuperPIN::EncryptionStatus(encryption));
        const QVariantMap map
            = login(CRegServer::StatusLoggedIn, false, authHeader(QStringLiteral("session")));
        superPin->setEncryptionStatus(before);
        QCOMPARE(map.contains(QStringLiteral("localEncryptionEnabled")), enabled.isValid());
        if (enabled.isValid())
            QCOMPARE(map.value(QStringLiteral("localEncryptionEnabled")), enabled);
    }

    void loginFooterWins()
    {
        setSetting(CSetting::WEBGUI_FOOTER, QStringLiteral("Foot"));
        setSetting(CSetting::WEBGUI_BANNER_URL, QStringLiteral("https://example.org/banner"));
        const QVariantMap map = login(CRegServer::StatusLoggedIn, true, QByteArray());
        QCOMPARE(map.value(QStringLiteral("footer")).toString(), QStringLiteral("Foot"));
    }

    // ---- Servers
    // ------------------------------------------------------------------------------------

    void serverType_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("type");
        QTest::newRow("Host Server") << "km2://127.0.0.1:8080/"
                                     << "Kavrimond";
        QTest::newRow("WebDAV") << "davs://127.0.0.1:8443/dav/"
                                << "WebDAV";
        QTest::newRow("KMPS") << "kmp://127.0.0.1:8443/"
                              << "KMPS";
        QTest::newRow("legacy Host Server") << "https://127.0.0.1:8080/" << QString();
    }

    void serverType()
    {
        QFETCH(QString, url);
        QFETCH(QString, type);
        const quint32 id = addServer(QStringLiteral("Storage"), url);
        QVERIFY(id != 0);
        QVariantMap written;
        const QVariantMap map = inHandler(
            [id](CJsonApi *api) { return api->serverToVariant(id); }, QByteArray(), &written)
                                    .toMap();
        QCOMPARE(map.value(QStringLiteral("name")).toString(), QStringLiteral("Storage"));
        QCOMPARE(map.value(QStringLiteral("id")).toUInt(), id);
        QCOMPARE(map.contains(QStringLiteral("type")), !type.isEmpty());
        QCOMPARE(map.value(QStringLiteral("type")).toString(), type);
        QVERIFY(map.contains(QStringLiteral("isDefault")));
        QCOMPARE(written.value(QStringLiteral("id")).toUInt(), id);
    }

    void serverUrlWithoutPassword()
    {
        const quint32 id = addServer(
            QStringLiteral("Dav"), QStringLiteral("davs://carl:hunter2@127.0.0.1:8443/dav/"));
        QVERIFY(id != 0);
        const QVariantMap map
            = inHandler([id](CJsonApi *api) { return api->serverToVariant(id); }).toMap();
        QCOMPARE(map.value(QStringLiteral("username")).toString(), QStringLiteral("carl"));
        const QString url = map.value(QStringLiteral("url")).toString();
        QVERIFY2(url.startsWith(QLatin1String("https://127.0.0.1:8443/dav")), qPrintable(url));
        QVERIFY(!url.contains(QLatin1String("hunter2")));
        QVERIFY(!url.contains(QLatin1String("carl")));
    }

    void unknownServer()
    {
        QVariantMap written;
        int status = 0;
        inHandler([](CJsonApi *api) { return api->serverToVariant(4711); }, QByteArray(), &written,
            &status);
        QCOMPARE(written.value(QStringLiteral("error")).toInt(), 20);
        QCOMPARE(written.value(QStringLiteral("error_message")).toString(),
            QStringLiteral("Unknown id=4711"));
        QCOMPARE(status, 400);
    }

    // ---- Inboxes
    // ------------------------------------------------------------------------------------

    void inboxView_data()
    {
        QTest::addColumn<bool>("restricted");
        QTest::newRow("full") << false;
        QTest::newRow("restricted") << true;
    }

    void inboxView()
    {
        QFETCH(bool, restricted);
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Drop"));
        QVERIFY(space);
        const unsigned int id
            = m_Fixture->db().addInbox(space->getSpaceID(), 1, QStringLiteral("/in/"),
                {{"MaxFileCount", qint64(std::numeric_limits<quint32>::max())},
                    {"MaxFileCountInterval", 2}, {"LastResetDate", 0}, {"Description", "Papers"},
                    {"PasswordHash", QByteArray("h")}, {"MaxFileSize", 1000}, {"MaxSize", 5000},
                    {"UploadSize", 12}, {"UploadCount", 3}});
        QVERIFY(id != 0);
        const QList<CDBInbox> inboxes
            = CDBInbox::getEntriesBySpaceID(space->getSpaceID(), CDBInboxFlag::AllInboxes);
        QCOMPARE(inboxes.size(), 1);
        const CDBInbox inbox = inboxes.first();
        QCOMPARE(inbox.getID(), id);
        QVariantMap written;
        const QVariantMap map = inHandler(
            [inbox, restricted](
                CJsonApi *api) { return QVariant(api->inboxToVariant(inbox, restricted)); },
            QByteArray(), &written)
                                    .toMap();
        QCOMPARE(map.value(QStringLiteral("maxFileCount")).toInt(), -1);
        QCOMPARE(written.value(QStringLiteral("maxFileCount")).toInt(), -1);
        QCOMPARE(
            map.value(QStringLiteral("maxFileCountInterval")).toString(), QStringLiteral("Week"));
        QCOMPARE(map.value(QStringLiteral("uploadCount")).toUInt(), 3u);
        QVERIFY(!map.value(QStringLiteral("lastResetDate")).toDateTime().isValid());
        QCOMPARE(map.value(QStringLiteral("maxFileSize")).toLongLong(), 1000);
        QCOMPARE(map.value(QStringLiteral("maxSize")).toLongLong(), 5000);
        QCOMPARE(map.value(QStringLiteral("uploadSize")).toLongLong(), 12);
        QCOMPARE(map.value(QStringLiteral("description")).toString(), QStringLiteral("Papers"));
        QVERIFY(map.contains(QStringLiteral("url")));
        QVERIFY(map.contains(QStringLiteral("createTime")));
        QVERIFY(map.contains(QStringLiteral("expiryTime")));
        const QStringList privateKeys = {QStringLiteral("id"), QStringLiteral("path"),
            QStringLiteral("hasPassword"), QStringLiteral("space")};
        for (const QString &key : privateKeys)
            QVERIFY2(map.contains(key) == !restricted, qPrintable(key));
        if (!restricted) {
            QCOMPARE(map.value(QStringLiteral("id")).toUInt(), id);
            QCOMPARE(map.value(QStringLiteral("path")).toString(), QStringLiteral("/in/"));
            QCOMPARE(map.value(QStringLiteral("hasPassword")), QVariant(true));
            QCOMPARE(map.value(QStringLiteral("space")).toString(), QStringLiteral("Drop"));
        }
    }

    void inboxResetDateAndLimit()
    {
        CDBInbox inbox;
        inbox.setMaxFileCount(10);
        inbox.setMaxFileCountInterval(CDateTimeHelper::DateInterval(42));
        inbox.setLastResetDate(QDate(2026, 3, 1).toJulianDay());
        const QVariantMap map = inHandler([inbox](CJsonApi *api) {
            return QVariant(api->inboxToVariant(inbox, true));
        }).toMap();
        QCOMPARE(map.value(QStringLiteral("maxFileCount")).toUInt(), 10u);
        QCOMPARE(map.value(QStringLiteral("maxFileCountInterval")).toString(), QString());
        QCOMPARE(map.value(QStringLiteral("lastResetDate")).toDateTime(),
            QDateTime(QDate(2026, 3, 1), QTime(0, 0), Qt::LocalTime));
        // An empty record: the record's own defaults (no limits), no dates, no description.
        const QVariantMap empty = inHandler([](CJsonApi *api) {
            return QVariant(api->inboxToVariant(CDBInbox(), false));
        }).toMap();
        QCOMPARE(empty.value(QStringLiteral("maxFileCount")).toInt(), -1);
        QCOMPARE(empty.value(QStringLiteral("uploadCount")).toUInt(), 0u);
        QCOMPARE(empty.value(QStringLiteral("description")).toString(), QString());
        QVERIFY(!empty.value(QStringLiteral("lastResetDate")).toDateTime().isValid());
    }
};

KM_TEST_MAIN(TestSettingViews)

#include "tst_settingviews.moc"
