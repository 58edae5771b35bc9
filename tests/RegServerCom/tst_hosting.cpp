#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/VersionNumber.h"
#include "IniFile/XMLReader.h"
#include "RegServerCom/Hosting.h"
#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "cryptography/HVPG.h"
#include "cryptography/SAES.h"
#include "cryptography/SAsymKey.h"
#include "cryptography/SuperPIN.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/DistributorTestUtil.h"
#include "support/HostServerDouble.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/TestMain.h"
#include "transfer/KM2Protocol.h"
#include "transfer/Transfer.h"
#include "db/TransferUrl.h"

namespace {

// The hosting service names its key after its server name.
const char kHostingKeyName[] = "HostOne";

bool hostingTestGoOn()
{
    return true;
}

} // namespace

class TestHosting : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    QScopedPointer<CDBFixture> m_Db;
    CHostServerDouble m_Host;

    CTransferUrl hostingUrl() const
    {
        return CTransferUrl::fromEncoded(
            QStringLiteral("km2://admin:00ff@127.0.0.1:%1/hvas/p1_as/p1a/").arg(m_Host.port()).toUtf8());
    }

    CTransferUrl km2Url() const
    {
        return CTransferUrl::fromEncoded(QStringLiteral("km2://admin:00ff@127.0.0.1:%1/srv").arg(m_Host.port()).toUtf8());
    }

    // The hosting entries of the double's journal.
    QList<QVariantMap> hostingRequests()
    {
        QList<QVariantMap> found;
        for (const QVariant &entry : m_Host.requests()) {
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("protocol")).toString() == QLatin1String("hosting"))
                found.append(map);
        }
        return found;
    }

    QStringList hostingCommands()
    {
        QStringList commands;
        for (const QVariantMap &entry : hostingRequests()) {
            if (!entry.value(QStringLiteral("command")).isNull())
                commands.append(entry.value(QStringLiteral("command")).toString());
        }
        return commands;
    }

    QString lastRequest()
    {
        const QList<QVariantMap> entries = hostingRequests();
        return entries.isEmpty() ? QString() : entries.last().value(QStringLiteral("request")).toString();
    }

    CRegResult::Code newSpace(const QString &title, quint64 device = 7, QString *reply = nullptr)
    {
        QString text;
        return CHosting::newSpace(device, hostingUrl(), 3, QStringLiteral("c1"), QStringLiteral("p&1"), title, 10,
            QLatin1String(kHostingKeyName), QStringLiteral("anna"), QStringLiteral("anna@example.org"),
            QStringLiteral("de"), 0xffffffffu, true, reply ? reply : &text, COptional<QString>());
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
        QVERIFY(m_Root.isValid());
        const QString home = LoginTestUtil::initSettingsIn(m_Root.path());
        QVERIFY(!home.isEmpty());
        QVERIFY(QDir().mkpath(m_Root.filePath(QStringLiteral("program"))));
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        CTask::setApplicationState(CTask::AppStateRunning);
        HVPG::applicationPass = HVPG::applicationPassPhrase();
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        QVERIFY2(m_Host.start(), qPrintable(m_Host.lastError()));

        // The hosting key, pinned under the name it is stored by.
        const QVariantMap key = m_Host.control(QStringLiteral("hosting/key"));
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash((key.value(QStringLiteral("publickey")).toString()
                                         + key.value(QStringLiteral("publickey2")).toString())
                                         .toUtf8(),
                QCryptographicHash::Sha256)
                .toHex());
        const QByteArray ini = "code=acme\nreg-server-name=Alpha\nserver-key-pins=" + QByteArray(kHostingKeyName)
            + "=" + digest.toLatin1() + "\n";
        QVERIFY(installDistributorWithDevKey(ini, m_Root.path()));
        QCOMPARE(CKernel::sSettings()->getDistributorData().serverKeyPins.size(), 1);

        // Device 7 of Alpha with a small key pair.
        HVPG hvpg;
        const QByteArray pass = HVPG::defaultKeyPassPhrase();
        QVERIFY(hvpg.generateAKey(&hostingTestGoOn, CSAsymKey::KT_DH, 256, QStringLiteral("7::Alpha"), pass));
        QVERIFY(hvpg.generateAKey(&hostingTestGoOn, CSAsymKey::KT_RSA, 1024, QStringLiteral("7::Alpha"), pass));
        CSuperPIN::instance()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        CRegServer::instance()->setRegServerName(QStringLiteral("Alpha"));
    }

    void init()
    {
        QVERIFY(m_Host.reset());
        QVERIFY(m_Host.clearRequests());
    }

    void cleanupTestCase()
    {
        m_Host.stop();
        m_Db.reset();
        CSuperPIN::instance()->resetForTesting();
        CSettings::setProgramDirectoryForTesting(CPath());
    }

    // "newspace": the elements in order, the title by the data-tag rule,
    // 5000 ms, and a Space the double made.
    void newSpaceRequest_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("written");
        QTest::newRow("plain") << "Reports" << "<title>Reports</title>";
        QTest::newRow("cdata") << "a<b" << "<title><![CDATA[a<b]]></title>";
        QTest::newRow("entities") << "x]]>y<z" << "<title>x]]&gt;y&lt;z</title>";
    }

    void newSpaceRequest()
    {
        QFETCH(QString, title);
        QFETCH(QString, written);
        QString reply;
        QCOMPARE(int(newSpace(title, 7, &reply)), 0);
        QCOMPARE(CHosting::lastTimeoutForTesting(), 5000);
        QCOMPARE(hostingCommands(), QStringList({"newspace"}));
        const QString request = lastRequest();
        QVERIFY2(request.contains(QStringLiteral("<command>newspace</command>")), qPrintable(request));
        QVERIFY(request.contains(QStringLiteral(
            "<enduser><deviceid>7</deviceid><email>anna@example.org</email><language>de</language>"
            "<username>anna</username><firstname></firstname><lastname></lastname><birthday></birthday>"
            "<gender></gender><id>-1</id><publickey>")));
        QVERIFY(request.contains(QStringLiteral("</publickey2></enduser><repository><id>3</id><contract>c1</contract>"
                                                "<password><![CDATA[p&1]]></password></repository><space>")
            + written + QStringLiteral("<sizeestimate>10</sizeestimate><version>")
            + CVersionNumber().toKernelString() + QStringLiteral("</version><hdrp>true</hdrp></space></kavrimond>")));
        CXMLReader xml;
        QVERIFY(xml.loadInXMLByString(reply));
        const CTransferUrl space = CTransferUrl::fromEncoded(xml.getStringValue(QStringLiteral("spaceurl")).toUtf8());
        QCOMPARE(space.logicalProtocol(), CTransferUrl::eKM2);
        QVERIFY(m_Host.state().value(QStringLiteral("spaces")).toMap().contains(space.getUserName()));
    }

    // The KM2 protocol's Space creation through the hosting service: the
    // new Space's URL is one the double serves.
    void km2CreateSpaceRoad()
    {
        CKM2Protocol protocol;
        QSignalSpy finished(&protocol, &ATransferProtocol::doRequestFinished);
        protocol.createSpace(7, hostingUrl(), 1, QString(), QStringLiteral("Hosted"), 0,
            QLatin1String(kHostingKeyName), QStringLiteral("anna"), QString(), QString(), 0, false);
        if (finished.isEmpty())
            QVERIFY(finished.wait(120000));
        const ATransfer result = finished.first().first().value<ATransfer>();
        QVERIFY(!result.hasError());
        const CTransferUrl space = protocol.getCreateSpaceNewUrl();
        QCOMPARE(space.logicalProtocol(), CTransferUrl::eKM2);
        QCOMPARE(m_Host.spaceKey(space.getUserName()), space.getPassword());
        QVERIFY(lastRequest().contains(QStringLiteral("<title>Hosted</title>")));
    }

    // A device key that cannot be exported: its code, nothing sent.
    void missingDeviceKey()
    {
        QCOMPARE(int(newSpace(QStringLiteral("T"), 99)), -2004);
        CLogCapture capture;
        QString server = QStringLiteral("HostOne");
        CXMLReader reader;
        ATransfer transfer;
        QCOMPARE(int(CHosting::getSpaceStatistic(99, server, km2Url(), QStringLiteral("s1"), QString(), reader,
                     transfer)),
            -2004);
        QVERIFY(capture.contains(QStringLiteral("getSpaceStatistic: public key not found for 99::Alpha")));
        QVERIFY(hostingRequests().isEmpty());
    }

    // A WebDAV host is not asked.
    void webDavSendsNothing()
    {
        QString server;
        CXMLReader reader;
        ATransfer transfer;
        const CTransferUrl dav
            = CTransferUrl::fromEncoded(QStringLiteral("dav://u:p@127.0.0.1:%1/dav/").arg(m_Host.port()).toUtf8());
        QCOMPARE(int(CHosting::getSpaceStatistic(7, server, dav, QStringLiteral("s1"), QString(), reader, transfer)), 0);
        QVERIFY(server.isEmpty());
        QVERIFY(m_Host.requests().isEmpty());
    }

    // Statistics of a KM2 host: the name first, then the encrypted request
    // with list and meta inserted unchanged; the engine's default time-out.
    void km2Statistics()
    {
        QString server;
        CXMLReader reader;
        ATransfer transfer;
        const QString meta = QStringLiteral("<m a='1'>&amp;</m>");
        QCOMPARE(int(CHosting::getSpaceStatistic(7, server, km2Url(), QStringLiteral("s1,s2"), meta, reader,
                     transfer)),
            0);
        QCOMPARE(server, QStringLiteral("HostOne"));
        QCOMPARE(CHosting::lastTimeoutForTesting(), 0);
        QCOMPARE(hostingCommands(), QStringList({"getServerName", "getSpaceStatistic"}));
        const QList<QVariantMap> entries = hostingRequests();
        QCOMPARE(entries.first().value(QStringLiteral("encrypted")).toBool(), false);
        QCOMPARE(entries.last().value(QStringLiteral("encrypted")).toBool(), true);
        const QString request = lastRequest();
        QVERIFY(request.contains(QStringLiteral("<enduser><deviceid>7</deviceid><publickey>-----BEGIN ")));
        QVERIFY(request.contains(QStringLiteral("</publickey2></enduser><space><version>")
            + CVersionNumber().toKernelString() + QStringLiteral("</version><list>s1,s2</list><meta>") + meta
            + QStringLiteral("</meta></space>")));
        QCOMPARE(reader.getDocument().documentElement().elementsByTagName(QStringLiteral("space")).count(), 2);

        // A known name skips "getServerName".
        QVERIFY(m_Host.clearRequests());
        QCOMPARE(int(CHosting::getSpaceStatistic(7, server, km2Url(), QStringLiteral("s3"), QString(), reader,
                     transfer)),
            0);
        QCOMPARE(hostingCommands(), QStringList({"getSpaceStatistic"}));
    }

    // An unexpected "getServerName" reply: -1006, logged, no statistics.
    void badServerName_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("line");
        QTest::newRow("two elements") << "tworoots" << "getSpaceStatistic: expected <kavrimond><servername>, URL:";
        QTest::newRow("child element") << "child" << "getSpaceStatistic: <kavrimond><servername> invalid, URL:";
        QTest::newRow("blanks") << "blank" << "getSpaceStatistic: <kavrimond><servername> invalid, URL:";
    }

    void badServerName()
    {
        QFETCH(QString, fault);
        QFETCH(QString, line);
        bool ok = false;
        m_Host.control(QStringLiteral("hosting/fault"), {{"command", "getServerName"}, {"action", fault}}, &ok);
        QVERIFY(ok);
        QString server;
        CXMLReader reader;
        ATransfer transfer;
        CLogCapture capture;
        QCOMPARE(int(CHosting::getSpaceStatistic(7, server, km2Url(), QStringLiteral("s1"), QString(), reader,
                     transfer)),
            -1006);
        QVERIFY(capture.contains(line));
        QVERIFY(server.isEmpty());
        QCOMPARE(hostingCommands(), QStringList({"getServerName"}));
    }

    // A KMPS host: the plain "GetSpaceStatistik" at the server's root.
    void kmpsStatistics()
    {
        QString server;
        CXMLReader reader;
        ATransfer transfer;
        const CTransferUrl kmp
            = CTransferUrl::fromEncoded(QStringLiteral("kmp://1:k@127.0.0.1:%1/srv").arg(m_Host.port()).toUtf8());
        QCOMPARE(int(CHosting::getSpaceStatistic(7, server, kmp, QStringLiteral("1"), QStringLiteral("m"), reader,
                     transfer)),
            0);
        QCOMPARE(CHosting::lastTimeoutForTesting(), 0);
        const QVariantList journal = m_Host.requests();
        QCOMPARE(journal.size(), 1);
        const QVariantMap entry = journal.first().toMap();
        QCOMPARE(entry.value(QStringLiteral("command")).toString(), QStringLiteral("GetSpaceStatistik"));
        QCOMPARE(entry.value(QStringLiteral("path")).toString(), QStringLiteral("/"));
    }
};

KM_TEST_MAIN(TestHosting)
#include "tst_hosting.moc"
