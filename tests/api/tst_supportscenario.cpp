#include <memory>

#include <QBuffer>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>

#include "RegServerCom/RegServer.h"
#include "core/SendLogFiles.h"
#include "core/Space.h"
#include "cryptography/SAES.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/ApiTestClient.h"
#include "support/HttpTestServer.h"
#include "support/LoginTestUtil.h"
#include "support/MultipartTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

const int kSupportScenarioWaitMs = 60000;
// The upload server answers late, in two pieces: the client's reply must
// wait for it.
const int kSupportScenarioReplyDelayMs = 300;

QMap<QString, QByteArray> supportScenarioUnzip(const QByteArray &archive)
{
    QMap<QString, QByteArray> entries;
    QBuffer buffer;
    buffer.setData(archive);
    QuaZip zip(&buffer);
    if (!zip.open(QuaZip::mdUnzip))
        return {{QStringLiteral("<cannot open>"), QByteArray()}};
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly))
            return {{QStringLiteral("<cannot read>"), QByteArray()}};
        entries.insert(zip.getCurrentFileName(), entry.readAll());
        entry.close();
    }
    return entries;
}

} // namespace

// A support request end to end: the web GUI's POST, the agent's facts and
// the zipped log folder, uploaded to the address the registration data
// hands out, the reply after the server's.
class TestSupportScenario : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CApiTestClient> m_Client;
    std::unique_ptr<CHttpTestServer> m_Support;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        CSAES::aes_sead_openssl(0);
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        m_Support.reset(new CHttpTestServer);
        QVERIFY(m_Support->isListening());
    }

    void cleanup()
    {
        CKernel::sRegServer()->setServiceUrlsForTesting(QString(), QString());
        m_Client.reset();
        m_Support.reset();
        m_Fixture.reset();
    }

    void supportRequestWithLogs()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Projects");
        options.url = QStringLiteral("km2://8123:space-secret@127.0.0.1:8080/space");
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);

        CSettings *settings = CKernel::sSettings();
        const QString logs = settings->localLogsFolder().absolutePathAndName();
        QVERIFY(QDir().mkpath(logs));
        const QByteArray logText = QByteArray("Started the agent.\n").repeated(1000);
        QFile log(QDir(logs).filePath(QStringLiteral("palvorine.log")));
        QVERIFY(log.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(log.write(logText), qint64(logText.size()));
        log.close();

        // The registration data names the log-upload address.
        CKernel::sRegServer()->setServiceUrlsForTesting(QString(), m_Support->url(QStringLiteral("/support/upload.php")));
        QCOMPARE(CKernel::sRegServer()->getLogUploadrUrl().getUrl().port(), int(m_Support->port()));
        m_Support->enqueue(CHttpTestServer::Reply(200).inPieces({"tha", "nks"}, kSupportScenarioReplyDelayMs));

        const CApiTestReply reply = m_Client->postJson(QStringLiteral("sendSupportRequest"),
            QVariantMap({{"contactName", "Ann"}, {"contactEmail", "ann@example.org"}, {"description", "help"}}));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json, QVariant(QVariantMap({{"result", true}})));

        QCOMPARE(m_Support->requestCount(), 1);
        const CHttpTestServer::Request request = m_Support->requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/support/upload.php"));
        const CMultipartTestBody form = CMultipartTestBody::parse(request.header("Content-Type"), request.body);
        QVERIFY(form.valid);
        QVERIFY(form.closed);
        QCOMPARE(form.fieldNames(),
            QStringList({QStringLiteral("version"), QStringLiteral("OS"), QStringLiteral("usb"),
                QStringLiteral("language"), QStringLiteral("deviceName"), QStringLiteral("userName"),
                QStringLiteral("registrationEmail"), QStringLiteral("contactPerson"), QStringLiteral("contactEmail"),
                QStringLiteral("contactTel"), QStringLiteral("description"), QStringLiteral("sentByKMClient")}));
        QCOMPARE(form.field(QStringLiteral("sentByKMClient")), QStringLiteral("yes"));
        QCOMPARE(form.field(QStringLiteral("contactPerson")), QStringLiteral("Ann"));
        QCOMPARE(form.field(QStringLiteral("contactEmail")), QStringLiteral("ann@example.org"));
        QCOMPARE(form.field(QStringLiteral("contactTel")), QStringLiteral(""));
        QCOMPARE(form.field(QStringLiteral("description")), QStringLiteral("help"));
        QCOMPARE(form.field(QStringLiteral("userName")), m_Fixture->userName());

        const CMultipartTestPart file = form.file(QStringLiteral("fileUpload_1"));
        QCOMPARE(file.fileName, QStringLiteral("palvorine-logs.zip"));
        QCOMPARE(file.contentType, QByteArray("application/zip"));
        const QMap<QString, QByteArray> entries = supportScenarioUnzip(file.data);
        QCOMPARE(entries.value(QStringLiteral("logs/palvorine.log")), logText);
        const QByteArray info = entries.value(QStringLiteral("logs/info.txt"));
        QVERIFY(info.contains("Kavrimond Support Request Information"));
        QVERIFY(info.contains(QStringLiteral("\n\t%1: \"").arg(space->getSpaceID()).toUtf8()));
        QVERIFY(!info.contains("space-secret"));

        // The support object and its zip file are gone once the reply is out.
        const QDir sendFolder(settings->localLogsForSend().absolutePathAndName());
        QVERIFY(QTest::qWaitFor(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return CSendLogFiles::liveCountForTesting() == 0;
            },
            kSupportScenarioWaitMs));
        QVERIFY(sendFolder.exists());
        QCOMPARE(sendFolder.entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList());
    }
};

KM_TEST_MAIN(TestSupportScenario)
#include "tst_supportscenario.moc"
