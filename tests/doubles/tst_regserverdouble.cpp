#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include "support/RegServerDouble.h"
#include "support/TestCertificate.h"
#include "support/TestMain.h"

namespace {

const int kRegServerDoubleWaitMs = 120000;

// A plain request envelope without command, as the key fetch and the ping
// send it.
const QByteArray kRegServerDoubleKeyRequest = "<?xml version='1.0' encoding='UTF-8' ?><kavrimond>"
                                              "<version>1000</version><requesttime>2026-12-14 12:00:00.00"
                                              "</requesttime></kavrimond>";

struct RegServerDoubleReply
{
    int status = 0;
    QByteArray body;
};

RegServerDoubleReply regServerDoublePost(QNetworkAccessManager &manager, const QString &url, const QByteArray &body)
{
    QNetworkRequest request {QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/xml"));
    QNetworkReply *reply = manager.post(request, body);
    // The double's certificate is made by the test itself.
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError> &) {
        reply->ignoreSslErrors();
    });
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(kRegServerDoubleWaitMs);
    RegServerDoubleReply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    reply->deleteLater();
    return result;
}

// The text of the first element of that name, as an XML reader hands it out.
QString regServerDoubleElement(const QByteArray &xml, const QString &name)
{
    QXmlStreamReader reader(xml);
    while (reader.readNextStartElement() || !reader.atEnd()) {
        if (reader.isStartElement() && reader.name() == name)
            return reader.readElementText();
        if (reader.hasError())
            break;
    }
    return QString();
}

} // namespace

class TestRegServerDouble : public QObject
{
    Q_OBJECT

private slots:
    // The key page hands out both public keys, byte for byte as the double
    // keeps them (CR LF line ends survive the XML reader).
    void serverKeyPage()
    {
        CRegServerDouble server;
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        QVERIFY(server.port() > 0);
        QCOMPARE(server.baseUrl(), QStringLiteral("http://127.0.0.1:%1/reg/").arg(server.port()));
        QNetworkAccessManager manager;
        const RegServerDoubleReply reply =
            regServerDoublePost(manager, server.baseUrl() + QStringLiteral("serverkey.htm"), kRegServerDoubleKeyRequest);
        QCOMPARE(reply.status, 200);
        const QString key = regServerDoubleElement(reply.body, QStringLiteral("publickey"));
        QVERIFY(key.startsWith(QLatin1String("-----BEGIN HVPG PUBLIC KEY BLOCK-----\r\nVersion: 1.0\r\n\r\n")));
        QCOMPARE(key, server.publicKey());
        QCOMPARE(regServerDoubleElement(reply.body, QStringLiteral("publickey2")), server.publicKey2());
        QVERIFY(server.publicKey2().contains(QLatin1String("\r\nVersion: 2.0\r\n\r\n")));
        QCOMPARE(regServerDoubleElement(reply.body, QStringLiteral("intresult")), QStringLiteral("0"));
        const QVariantMap entry = server.journal().value(0).toMap();
        QCOMPARE(entry.value(QStringLiteral("page")).toString(), QStringLiteral("serverkey.htm"));
        QCOMPARE(entry.value(QStringLiteral("code")).toInt(), 0);
    }

    void controlCallsAndFaults()
    {
        CRegServerDouble server;
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        QVERIFY2(server.addUser(QStringLiteral("ann"), QStringLiteral("secret"), QStringLiteral("ann@example.org")),
            qPrintable(server.lastError()));
        QVERIFY(server.addDevice(17, QStringLiteral("ann"), server.publicKey(), server.publicKey2()));
        QVERIFY(server.queueMessage(17, QStringLiteral("armour"), QStringLiteral("invite")));
        QCOMPARE(server.addFault({{QStringLiteral("command"), QStringLiteral("ping")},
                     {QStringLiteral("action"), QStringLiteral("nonsense")}}),
            -1);
        QVERIFY(server.lastError().contains(QLatin1String("400")));
        const QVariantMap state = server.state();
        const QVariantMap ann = state.value(QStringLiteral("users")).toMap().value(QStringLiteral("ann")).toMap();
        // The password as the client sends it: MD5 over the password and the shared salt.
        QCOMPARE(ann.value(QStringLiteral("md5password")).toString(),
            QString::fromLatin1(QCryptographicHash::hash("secretqorimexilu", QCryptographicHash::Md5).toHex()));
        QCOMPARE(ann.value(QStringLiteral("devices")).toList(), QVariantList {17});
        QVERIFY(state.value(QStringLiteral("keys")).toMap().contains(QStringLiteral("17::Alpha")));
        QCOMPARE(state.value(QStringLiteral("queues")).toMap().value(QStringLiteral("17")).toList().size(), 1);

        QVERIFY(server.failNext(QStringLiteral("ping"), -12555, 2) > 0);
        QNetworkAccessManager manager;
        QStringList codes;
        for (int i = 0; i < 3; ++i) {
            const RegServerDoubleReply reply = regServerDoublePost(manager, server.baseUrl(), kRegServerDoubleKeyRequest);
            const QString primary = regServerDoubleElement(reply.body, QStringLiteral("primarycode"));
            codes << (primary.isEmpty() ? regServerDoubleElement(reply.body, QStringLiteral("intresult")) : primary);
        }
        QCOMPARE(codes, QStringList({QStringLiteral("-12555"), QStringLiteral("-12555"), QStringLiteral("0")}));
        QCOMPARE(server.journal().size(), 3);
        QVERIFY(server.clearJournal());
        QVERIFY(server.journal().isEmpty());
        QVERIFY(server.reset());
        QVERIFY(server.state().value(QStringLiteral("users")).toMap().isEmpty());
        server.stop();
        QVERIFY(!server.isRunning());
        QVERIFY(!server.reset());
    }

    void overTls()
    {
        const CTestCertificate certificate = CTestCertificate::make(QStringLiteral("127.0.0.1"));
        QVERIFY(certificate.isValid());
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QFile certificateFile(folder.filePath(QStringLiteral("cert.pem")));
        QFile keyFile(folder.filePath(QStringLiteral("key.pem")));
        QVERIFY(certificateFile.open(QIODevice::WriteOnly) && keyFile.open(QIODevice::WriteOnly));
        QVERIFY(certificateFile.write(certificate.certificate().toPem()) > 0);
        QVERIFY(keyFile.write(certificate.key().toPem()) > 0);
        certificateFile.close();
        keyFile.close();

        CRegServerDouble server;
        server.setTls(certificateFile.fileName(), keyFile.fileName());
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        QVERIFY(server.baseUrl().startsWith(QLatin1String("https://127.0.0.1:")));
        QNetworkAccessManager manager;
        const RegServerDoubleReply reply =
            regServerDoublePost(manager, server.baseUrl() + QStringLiteral("serverkey.htm"), kRegServerDoubleKeyRequest);
        QCOMPARE(reply.status, 200);
        QCOMPARE(regServerDoubleElement(reply.body, QStringLiteral("publickey2")), server.publicKey2());
    }

    // The other registration server of a redirect listens on 127.0.0.2.
    void secondInstance()
    {
        CRegServerDouble first;
        CRegServerDouble second;
        QVERIFY2(first.start(), qPrintable(first.lastError()));
        QVERIFY2(second.start(QStringLiteral("Beta"), QStringLiteral("127.0.0.2")), qPrintable(second.lastError()));
        QVERIFY(second.baseUrl().startsWith(QLatin1String("http://127.0.0.2:")));
        QVERIFY(first.setSettings({{QStringLiteral("preloginRedirect"), true},
            {QStringLiteral("other"), QVariantMap {{QStringLiteral("name"), QStringLiteral("Beta")},
                                          {QStringLiteral("url"), second.baseUrl()}}}}));
        QCOMPARE(first.state().value(QStringLiteral("other")).toMap().value(QStringLiteral("url")).toString(),
            second.baseUrl());
        QCOMPARE(second.state().value(QStringLiteral("name")).toString(), QStringLiteral("Beta"));
    }
};

KM_TEST_MAIN(TestRegServerDouble)
#include "tst_regserverdouble.moc"
