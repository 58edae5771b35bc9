/*
 * Checks an HTTP server's TLS support from the client side, over real loopback connections. A
 * one-time setup step has the openssl tool write a key and a self-signed certificate into a
 * temporary directory, and the tests load them from there. The TLS tests start their own server
 * through one shared helper, whose handler counts requests and reports whether each arrived
 * encrypted. That count lets the refusal tests prove that a failed handshake never reaches the
 * handler. The remaining tests cover the PEM loaders and a server given a certificate without a
 * key.
 */
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/qhttp/QHttpServer.h"
#include "support/RawHttpClient.h"
#include "support/TestMain.h"

using qhttp::server::QHttpRequest;
using qhttp::server::QHttpResponse;
using qhttp::server::QHttpServer;

class TestQHttpTls : public QObject
{
    Q_OBJECT

private:
    // Removes the directory and both PEM files when the test object is destroyed, so the paths
    // below stay usable for the whole run.
    QTemporaryDir m_Dir;
    QString m_KeyPath;
    QString m_CertificatePath;

    // A server on a free loopback port with the test's key and certificate.
    bool startServer(QHttpServer *server, int *requests)
    {
        qhttp::ssl::Config config;
        config.key = qhttp::ssl::loadKey(m_KeyPath, QSsl::Rsa, QSsl::Pem);
        config.certificate = qhttp::ssl::loadCertificate(m_CertificatePath, QSsl::Pem);
        // Stops here because a server with half a configuration still listens, but in plain HTTP.
        // The result is a bool since QVERIFY in a helper would only leave the helper, not the
        // calling test.
        if (config.key.isNull() || config.certificate.isNull())
            return false;
        server->setSslConfig(config);
        // Port 0 lets the system choose a free port, so callers must read serverPort() afterwards.
        return server->listen(QHostAddress::LocalHost, 0,
                              [requests](QHttpRequest *request, QHttpResponse *response) {
                                  ++*requests;
                                  const QByteArray body = "secure:"
                                      + QByteArray(request->isEncrypted() ? "yes" : "no");
                                  // Taken from the body itself: "secure:yes" gives 10, "secure:no"
                                  // gives 9.
                                  response->addHeader("Content-Length",
                                                      QByteArray::number(body.size()));
                                  response->end(body);
                              });
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Dir.isValid());
        m_KeyPath = m_Dir.filePath(QStringLiteral("key.pem"));
        m_CertificatePath = m_Dir.filePath(QStringLiteral("certificate.pem"));
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        QVERIFY2(!openssl.isEmpty(), "openssl (Debian package openssl) is needed");
        // A self-signed key pair made for this run only.
        QProcess process;
        process.start(openssl,
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                       m_KeyPath, QStringLiteral("-out"), m_CertificatePath, QStringLiteral("-days"),
                       QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                       QStringLiteral("-addext"),
                       QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")});
        // Also false when the process could not be started.
        QVERIFY(process.waitForFinished(CRawHttpClient::kWaitMs));
        // Checked before the exit code, which means nothing after a crash.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
    }

    void replyOverHttps()
    {
        QHttpServer server;
        int requests = 0;
        QVERIFY(startServer(&server, &requests));
        QVERIFY(server.sslConfig().hasKeyAndCertificate());

        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1/secret?x=1")
                                         .arg(server.serverPort())));
        // Trust exactly the test's certificate.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Replaces the whole CA list instead of adding to it. The certificate is self-signed, so
        // it serves as its own root.
        tls.setCaCertificates({qhttp::ssl::loadCertificate(m_CertificatePath)});
        request.setSslConfiguration(tls);
        QNetworkReply *reply = manager.get(request);
        // Attaching the spy after get() loses nothing, as the reply finishes only once the event
        // loop runs inside wait().
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(CRawHttpClient::kWaitMs));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QCOMPARE(reply->readAll(), QByteArray("secure:yes"));
        QCOMPARE(requests, 1);
        // After an earlier failed check this line is skipped, and the manager, the reply's parent,
        // frees it instead.
        delete reply;
    }

    void untrustedClientRefusesServer()
    {
        QHttpServer server;
        int requests = 0;
        QVERIFY(startServer(&server, &requests));
        QNetworkAccessManager manager;
        // The system's trust store does not know the test's certificate.
        QNetworkReply *reply = manager.get(
            QNetworkRequest(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(server.serverPort()))));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(CRawHttpClient::kWaitMs));
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        QCOMPARE(requests, 0);
        delete reply;
    }

    void plainClientOnTlsPort()
    {
        QHttpServer server;
        int requests = 0;
        QVERIFY(startServer(&server, &requests));
        CRawHttpClient client;
        QVERIFY(client.connectTcp(server.serverPort()));
        client.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        QVERIFY(client.waitForClosed());
        // Looks for an HTTP status line, not for an empty buffer, so TLS alert bytes sent before
        // closing are acceptable.
        QVERIFY(!client.buffered().contains("HTTP/"));
        QCOMPARE(requests, 0);
        // The client can see the close before the server has updated its count, so this polls
        // while running the event loop.
        QVERIFY(QTest::qWaitFor([&server] { return server.connectionCount() == 0; },
                                CRawHttpClient::kWaitMs));
    }

    void handshakeNotStarted()
    {
        // A client that connects and says nothing is dropped when the
        // handshake wait runs out.
        QHttpServer server(30 * 1000, 60 * 1000, 200);
        int requests = 0;
        QVERIFY(startServer(&server, &requests));
        CRawHttpClient client;
        QVERIFY(client.connectTcp(server.serverPort()));
        QVERIFY(client.waitForClosed());
        QVERIFY(QTest::qWaitFor([&server] { return server.connectionCount() == 0; },
                                CRawHttpClient::kWaitMs));
    }

    void loadersGiveNullForBadFiles_data()
    {
        QTest::addColumn<QByteArray>("content"); // null: no file at all
        QTest::newRow("missing") << QByteArray();
        QTest::newRow("garbage") << QByteArray("-----BEGIN NOTHING-----\n\x01\x02 not pem\n");
        // Empty but not null, so unlike the "missing" row this one creates a file of zero bytes.
        QTest::newRow("empty") << QByteArray("");
    }

    void loadersGiveNullForBadFiles()
    {
        QFETCH(QByteArray, content);
        // The row's tag keeps the names apart: "missing" looks for bad-missing.pem, which no other
        // row writes.
        const QString path = m_Dir.filePath(QStringLiteral("bad-%1.pem").arg(QTest::currentDataTag()));
        if (!content.isNull()) {
            // Scoped to this block so that the destructor flushes and closes the file before the
            // loaders read it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), qint64(content.size()));
        }
        QVERIFY(qhttp::ssl::loadKey(path, QSsl::Rsa, QSsl::Pem).isNull());
        QVERIFY(qhttp::ssl::loadCertificate(path, QSsl::Pem).isNull());
        // A good file of the other kind is no key and no certificate either.
        QVERIFY(qhttp::ssl::loadKey(m_CertificatePath).isNull());
        QVERIFY(qhttp::ssl::loadCertificate(m_KeyPath).isNull());
        // Loading the right files shows that the nulls above come from the content, not from
        // loaders that always fail.
        QVERIFY(!qhttp::ssl::loadKey(m_KeyPath).isNull());
        QVERIFY(!qhttp::ssl::loadCertificate(m_CertificatePath).isNull());
    }

    void incompleteConfigServesPlain()
    {
        QHttpServer server;
        qhttp::ssl::Config config;
        // The key stays null, which makes hasKeyAndCertificate() false below.
        config.certificate = qhttp::ssl::loadCertificate(m_CertificatePath);
        server.setSslConfig(config);
        QVERIFY(!server.sslConfig().hasKeyAndCertificate());
        // Listening still succeeds without a key; the server then answers unencrypted.
        QVERIFY(server.listen(QHostAddress::LocalHost, 0, [](QHttpRequest *request,
                                                               QHttpResponse *response) {
            // Either body, "e" or "p", is one byte long.
            response->addHeader("Content-Length", "1");
            response->end(request->isEncrypted() ? "e" : "p");
        }));
        CRawHttpClient client;
        QVERIFY(client.connectTcp(server.serverPort()));
        client.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.body, QByteArray("p"));
    }
};

// The Q_OBJECT class is defined in a source file, so its moc output has to be included after it.
KM_TEST_MAIN(TestQHttpTls)
#include "tst_qhttptls.moc"
