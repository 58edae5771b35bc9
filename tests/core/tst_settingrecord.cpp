#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "core/KMPv3SpaceSetting.h"
#include "kernel/Kernel.h"
#include "support/LogCapture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

using Setting = CKMPv3SpaceSetting;

namespace {

// The common part of every golden document: author "u"/"U", device 7,
// made at 1970-01-01T00:00:01Z.
QByteArray settingRecordDocument(const QByteArray &id, const QByteArray &body)
{
    return "<?xml version=\"1.0\"?><setting><id>" + id
        + "</id><ts>1000</ts><user>u</user><displayname>U</displayname><dev>7</dev>" + body
        + "</setting>\n";
}

Setting settingRecordAuthored(Setting setting)
{
    setting.setUserName(QStringLiteral("u"));
    setting.setDisplayName(QStringLiteral("U"));
    setting.setDeviceID(7);
    setting.setTimeStamp(QDateTime(QDate(1970, 1, 1), QTime(0, 0, 1), Qt::UTC));
    return setting;
}

} // namespace

class TestSettingRecord : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        qputenv("HOME", QFile::encodeName(QDir(m_Home.path()).absolutePath()));
        CKernel::sRegServer()->setRegUserName(QStringLiteral("me"));
        CKernel::sRegServer()->setRegServerDeviceID(3);
    }

    void golden_data()
    {
        QTest::addColumn<Setting>("setting");
        QTest::addColumn<QByteArray>("xml");

        QTest::newRow("webAccessEnabled") << Setting::webAccessEnabled(2)
                                          << settingRecordDocument("webAccessEnabled", "<value>2</value>");
        QTest::newRow("readConfirmationEnabled")
            << Setting::readConfirmationEnabled(true, -5, 3, QDateTime::fromMSecsSinceEpoch(1893456000123, Qt::UTC))
            << settingRecordDocument("readConfirmationEnabled",
                                     "<values><enabled>true</enabled><maxAge>-5</maxAge><mode>3</mode>"
                                     "<startTime>1893456000123</startTime></values>");
        QTest::newRow("dataRetentionEnabled")
            << Setting::dataRetentionEnabled(1, 30, true, false)
            << settingRecordDocument("dataRetentionEnabled",
                                     "<values><autoTrash>true</autoTrash><deleteGuard>false</deleteGuard>"
                                     "<period>30</period><type>1</type></values>");
        QTest::newRow("automaticTrashCleanupEnabled")
            << Setting::automaticTrashCleanupEnabled(4294967295u)
            << settingRecordDocument("automaticTrashCleanupEnabled", "<value>4294967295</value>");
        QTest::newRow("defaultJoinMode") << Setting::defaultJoinMode(0)
                                         << settingRecordDocument("defaultJoinMode", "<value>0</value>");
    }

    void golden()
    {
        QFETCH(Setting, setting);
        QFETCH(QByteArray, xml);
        QCOMPARE(settingRecordAuthored(setting).toXML(), xml);
    }

    void factoriesMakeLocalRecords()
    {
        CFakeClock clock(1893456000000);
        const Setting setting = Setting::defaultJoinMode(1);
        QCOMPARE(setting.getUserName(), QStringLiteral("me"));
        QCOMPARE(setting.getDeviceID(), quint64(3));
        QCOMPARE(setting.getTimeStamp(), clock.now());
        QCOMPARE(setting.type(), Setting::DefaultJoinMode);
        QCOMPARE(setting.getValue(), QVariant(1u));
        const QVariantMap retention = Setting::dataRetentionEnabled(1, 30, true, false).getValue().toMap();
        QCOMPARE(retention.value("autoTrash"), QVariant(true));
        QCOMPARE(retention.value("period"), QVariant(30u));
    }

    void readBack_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QVariant>("value");

        QVariantMap retention;
        retention.insert("autoTrash", "true");
        retention.insert("deleteGuard", "false");
        retention.insert("period", "30");
        retention.insert("type", "1");
        QTest::newRow("map as texts") << settingRecordAuthored(Setting::dataRetentionEnabled(1, 30, true, false)).toXML()
                                      << QVariant(retention);
        QTest::newRow("single value as text") << settingRecordAuthored(Setting::webAccessEnabled(2)).toXML()
                                              << QVariant(QStringLiteral("2"));
        QTest::newRow("neither value nor values") << settingRecordDocument("webAccessEnabled", "")
                                                  << QVariant(QString());
        QTest::newRow("empty values") << settingRecordDocument("x", "<values/>") << QVariant(QVariantMap());
        QTest::newRow("values deeper down is no map")
            << settingRecordDocument("x", "<other><values><a>1</a></values></other><value>v</value>")
            << QVariant(QStringLiteral("v"));
    }

    void readBack()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QVariant, value);
        Setting setting = Setting::webAccessEnabled(9);
        QVERIFY(setting.fromXML(xml));
        QCOMPARE(setting.getValue(), value);
        QCOMPARE(setting.getValue().type(), value.type());
        QCOMPARE(setting.getUserName(), QStringLiteral("u"));
        QCOMPARE(setting.getDisplayName(), QStringLiteral("U"));
        QCOMPARE(setting.getDeviceID(), quint64(7));
        QCOMPARE(setting.getTimeStamp(), QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC));
    }

    void malformedDocument()
    {
        Setting setting = Setting::webAccessEnabled(2);
        setting.setMetaID(6);
        const QByteArray before = setting.toXML();
        const QByteArray broken = "<setting><id>webAccessEnabled</id><value>1</setting>";
        CLogCapture log;
        QVERIFY(!setting.fromXML(broken));
        QCOMPARE(setting.toXML(), before);
        QCOMPARE(setting.getMetaID(), qint64(6));
        const QList<CLogCapture::Entry> critical = log.withTag(QStringLiteral("[Critical]"));
        QVERIFY(!critical.isEmpty());
        const QString line = critical.last().text;
        QVERIFY2(line.startsWith(QLatin1String("Invalid Space Setting XML")), qPrintable(line));
        QVERIFY2(line.contains(QLatin1String(broken)), qPrintable(line));
    }

    void typeNames_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        QTest::newRow("0") << 0 << "";
        QTest::newRow("1") << 1 << "webAccessEnabled";
        QTest::newRow("2") << 2 << "readConfirmationEnabled";
        QTest::newRow("3") << 3 << "dataRetentionEnabled";
        QTest::newRow("4") << 4 << "automaticTrashCleanupEnabled";
        QTest::newRow("5") << 5 << "defaultJoinMode";
        QTest::newRow("6") << 6 << "";
    }

    void typeNames()
    {
        QFETCH(int, type);
        QFETCH(QString, name);
        QCOMPARE(Setting::typeToString(static_cast<Setting::Type>(type)), name);
        QCOMPARE(Setting::isKnownSetting(name), !name.isEmpty());
        Setting setting;
        setting.setID(name);
        QCOMPARE(int(setting.type()), name.isEmpty() ? 0 : type);
    }

    void namesAreCaseSensitive()
    {
        Setting setting = Setting::webAccessEnabled(1);
        setting.setID(QStringLiteral("WebAccessEnabled"));
        QCOMPARE(setting.type(), Setting::UnknownSetting);
        QVERIFY(!Setting::isKnownSetting(QStringLiteral("WebAccessEnabled")));
        QVERIFY(!Setting::isKnownSetting(QStringLiteral("defaultjoinmode")));
    }
};

KM_TEST_MAIN(TestSettingRecord)
#include "tst_settingrecord.moc"
