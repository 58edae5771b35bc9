#include <QtTest>

#include <QDir>
#include <QTemporaryDir>

#include <functional>

#include "cryptography/SAES.h"
#include "cryptography/SAESWrapper.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/HostServerDouble.h"
#include "support/HttpTestServer.h"
#include "support/TestMain.h"
#include "transfer/KM2Protocol.h"
#include "transfer/TransferProtocol.h"

namespace {

const QString kKm2createspacePassword = QStringLiteral("kmpsPass1");
const QByteArray kKm2createspacePrefix = "<?xml version='1.0' encoding='utf-8'?><kavrimond><version>1000</version>"
                                         "<command>newspace</command><requesttime>";

bool km2createspaceGoOn()
{
    return true;
}

QByteArray km2createspaceEncrypted(const QByteArray &plain)
{
    QByteArray blob;
    CSAESWrapper::encryptForKMPS(&km2createspaceGoOn, plain, kKm2createspacePassword, &blob);
    return blob;
}

// createSpace with only the URL and the title set; every report it made.
QList<ATransfer> km2createspaceRun(CKM2Protocol &protocol, const CTransferUrl &url, const QString &title)
{
    QSignalSpy finished(&protocol, &ATransferProtocol::doRequestFinished);
    protocol.createSpace(7, url, 1, QString(), title, 0, QString(), QString(), QString(), QString(), 0, false);
    if (finished.isEmpty())
        finished.wait(120000);
    // A second report would follow at once.
    QCoreApplication::processEvents();
    QList<ATransfer> results;
    for (const QList<QVariant> &arguments : finished)
        results.append(arguments.first().value<ATransfer>());
    return results;
}

CTransferUrl km2createspaceServer(quint16 port)
{
    return CTransferUrl::fromEncoded(
        QStringLiteral("kmp://admin:%1@127.0.0.1:%2/srv").arg(kKm2createspacePassword).arg(port).toUtf8());
}

} // namespace

class TestKM2CreateSpace : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        const QString home = m_Root.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home));
        CSettings::setProgramDirectoryForTesting(CPath(m_Root.filePath(QStringLiteral("program"))));
        CKernel::sSettings()->initSettings({ QStringLiteral("--kavrimond-home=") + home });
        CSwitchBoard::instance();
        // The hv-id cookie and the command's key take random bytes.
        CSAES::aes_sead_openssl(0);
    }

    void cleanupTestCase() { CSettings::setProgramDirectoryForTesting(CPath()); }

    // The command as the server sees it, and a reply with a zero byte after its document.
    void command()
    {
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(200,
            km2createspaceEncrypted("<?xml version=\"1.0\"?><kavrimond><intresult>0</intresult>"
                                    "<spaceurl>https://NEW1:00ff@127.0.0.1:1/srv</spaceurl></kavrimond>"
                                    + QByteArray(1, '\0') + "<junk"))
                           .header("Content-Type", "application/octet-stream"));
        CKM2Protocol protocol;
        const QList<ATransfer> results = km2createspaceRun(protocol, km2createspaceServer(server.port()),
            QStringLiteral("Projects"));
        QCOMPARE(results.size(), 1);
        QVERIFY(!results.first().hasError());
        QCOMPARE(results.first().getJob(), ATransfer::eCreateSpace);
        QCOMPARE(protocol.getCreateSpaceNewUrl().logicalProtocol(), CTransferUrl::eKMP);
        QCOMPARE(protocol.getCreateSpaceNewUrl().getUserName(), QStringLiteral("NEW1"));

        QCOMPARE(server.requestCount(), 1);
        const CHttpTestServer::Request request = server.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/srv"));
        QByteArray plain;
        QVERIFY(CSAESWrapper::decryptFromKMPS(&km2createspaceGoOn, request.body, kKm2createspacePassword, &plain));
        QVERIFY2(plain.startsWith(kKm2createspacePrefix), plain.constData());
        QVERIFY(plain.contains("</requesttime><space><title>Projects</title><version>"));
        QVERIFY(plain.endsWith("</version></space></kavrimond>"));
    }

    void unusableReplies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("no spaceurl")
            << km2createspaceEncrypted("<?xml version=\"1.0\"?><kavrimond><intresult>0</intresult></kavrimond>");
        QTest::newRow("empty spaceurl")
            << km2createspaceEncrypted("<?xml version=\"1.0\"?><kavrimond><spaceurl></spaceurl></kavrimond>");
        QTest::newRow("not encrypted") << QByteArray("<kavrimond/>");
        QTest::newRow("empty") << QByteArray();
    }

    void unusableReplies()
    {
        QFETCH(QByteArray, body);
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(200, body).header("Content-Type", "application/octet-stream"));
        CKM2Protocol protocol;
        const QList<ATransfer> results
            = km2createspaceRun(protocol, km2createspaceServer(server.port()), QStringLiteral("Projects"));
        QCOMPARE(results.size(), 1);
        QVERIFY(results.first().hasError());
        QCOMPARE(results.first().getProtocolError(), ATransfer::eProtocolWritingDestination);
        QVERIFY(protocol.getCreateSpaceNewUrl().isEmpty());
    }

    void titles_data()
    {
        QTest::addColumn<QString>("title");
        QTest::newRow("plain") << QStringLiteral("Projects");
        QTest::newRow("markup characters") << QStringLiteral("a<b & c");
        QTest::newRow("elements") << QStringLiteral("</title><version>9</version><title>");
        QTest::newRow("quotes") << QStringLiteral("it's \"ours\"");
    }

    // The double parses the command: the title arrives as it was typed, and
    // the new Space takes a message.
    void titles()
    {
        QFETCH(QString, title);
        CHostServerDouble server;
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        QVERIFY(server.setKmpsPassword(kKm2createspacePassword));
        CKM2Protocol protocol;
        const QList<ATransfer> results = km2createspaceRun(protocol, km2createspaceServer(server.port()), title);
        QCOMPARE(results.size(), 1);
        QVERIFY(!results.first().hasError());
        const QVariantList journal = server.requests();
        QCOMPARE(journal.size(), 1);
        const QVariantMap entry = journal.first().toMap();
        QCOMPARE(entry.value(QStringLiteral("command")).toString(), QStringLiteral("newspace"));
        QCOMPARE(entry.value(QStringLiteral("title")).toString(), title);

        // The double names the Space with https; it serves plain HTTP.
        CTransferUrl space = protocol.getCreateSpaceNewUrl();
        QCOMPARE(space.logicalProtocol(), CTransferUrl::eKMP);
        space.setScheme(QStringLiteral("http"), CTransferUrl::eKMP);
        QSignalSpy finished(&protocol, &ATransferProtocol::doRequestFinished);
        protocol.putLog("M1", "first message", space,
            ATransferProtocol::CLogPosPtr(new CKM2Protocol::CKM2LogPos(0, 0, -1)),
            CTransferTypes::DB_TRANSFERIN_MESSAGE);
        QVERIFY(finished.wait(120000));
        QVERIFY(!finished.first().first().value<ATransfer>().hasError());
        QCOMPARE(server.readFile(space.getUserName(), QStringLiteral("protolog/last.log")),
            CLogMessage::serialize("M1", "first message"));
    }
};

KM_TEST_MAIN(TestKM2CreateSpace)
#include "tst_km2createspace.moc"
