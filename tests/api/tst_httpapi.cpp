/*
 * Tests the agent's HTTP API over real sockets: the addresses it binds, TLS, the choice of a
 * handler by path, and the checks on Host and Origin. Slots store an address in the settings and
 * make the shared CHttpApi instance listen again, then send requests to the port it really got. A
 * hook on requestRouted records which handler was created for the last request. Settings and
 * application state are global to the process, so cleanup() puts back those that slots change, and
 * each slot sets up its own listener.
 */
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/VersionNumber.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "api/WebSocketServer.h"
#include "core/Task.h"
#include "kernel/Kernel.h"
#include "IniFile/IniFileSettings.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "platform/qhttp/QHttpResponse.h"
#include "platform/qhttp/QHttpServer.h"
#include "support/ApiHttpTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestCertificate.h"
#include "support/TestMain.h"

namespace {

// A port nobody listens on right now.
quint16 httpapiFreePort()
{
    QTcpServer probe;
    // Port 0 asks the system for any free port. As a result, 0 means failure and callers have to
    // check for it. The probe closes on return, which leaves the port free again.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

QByteArray httpapiServerHeader()
{
    // Built from the running version, so the expected header follows a version change by itself.
    return "Kavrimond/" + CVersionNumber().toExtendedKernelString().toUtf8();
}

} // namespace

class TestHttpApi : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    // What the router created for the last request.
    QString m_Routed;

    // There is one instance for all slots, so a listener from an earlier slot stays until the next
    // listen().
    CHttpApi *api() const { return CHttpApi::instance(); }

    // A failing QVERIFY leaves just this helper: the slot is marked as failed but carries on with
    // its next line.
    void setSetting(CSetting::ID id, const QString &value)
    {
        QVERIFY(CKernel::sSettings()->setSetting(id, value));
    }

    // Returns false both for a setting that was refused and for an address that could not be
    // bound. The false passed to listen() rules out the built-in address when the setting is
    // empty.
    bool listenOn(const QString &address)
    {
        if (!CKernel::sSettings()->setSetting(CSetting::HTTP_API_PORT, address))
            return false;
        return api()->listen(false);
    }

    // Makes a self-signed RSA key and certificate for 127.0.0.1.
    bool makeRsaCertificate(const QString &keyPath, const QString &certificatePath)
    {
        return CTestCertificate::writeRsaPemFiles(keyPath, certificatePath);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        ApiHttpTestUtil::prepareAgent(m_Home.path());
        CHttpApi::setAllowPortZeroForTesting(true);
        // The signal passes a plain QObject, so the meta object supplies the real class name. For
        // a CJsonApi the root and the type are added: /api/about on a client gives "CJsonApi /api/
        // 0", the form used in routing_data().
        connect(api(), &CHttpApi::requestRouted, this, [this](QObject *response) {
            m_Routed = QString::fromLatin1(response->metaObject()->className());
            if (CJsonApi *json = qobject_cast<CJsonApi *>(response))
                m_Routed += QStringLiteral(" %1 %2").arg(json->root()).arg(json->apiType());
        });
    }

    void cleanup()
    {
        // The state must be running again, since listen() refuses to start while the application
        // is stopping.
        CTask::setApplicationState(CTask::AppStateRunning);
        // The paths point into a temporary directory that is removed with its slot; left in place,
        // they would make the next listen() look for missing files.
        setSetting(CSetting::HTTP_API_PRIVATE_KEY, QString());
        setSetting(CSetting::HTTP_API_CERTIFICATE, QString());
        setSetting(CSetting::HTTP_API_ALLOWED_ORIGINS, QString());
        setSetting(CSetting::AGENT_TYPE, QStringLiteral("client"));
    }

    void addresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("listens");
        QTest::addColumn<QString>("boundAddress");

        // The port is what follows the last colon, so ::1:0 is the address ::1 with port 0.
        // Brackets and host names are refused, even localhost.
        QTest::newRow("IPv4 loopback") << "127.0.0.1:0" << true << "127.0.0.1";
        QTest::newRow("IPv6 loopback without brackets") << "::1:0" << true << "::1";
        QTest::newRow("host name") << "localhost:8080" << false << QString();
        QTest::newRow("bracketed IPv6") << "[::1]:8080" << false << QString();
        // Port 0 needs an address in front of it; on its own it is refused even with the test
        // switch on.
        QTest::newRow("port 0") << "0" << false << QString();
        // One above 65535, the highest port there is.
        QTest::newRow("port beyond range") << "127.0.0.1:65536" << false << QString();
        QTest::newRow("no port") << "127.0.0.1:" << false << QString();
        QTest::newRow("garbage") << "abc" << false << QString();
    }

    void addresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, listens);
        QFETCH(QString, boundAddress);
        CLogCapture log;
        QCOMPARE(listenOn(address), listens);
        // The start is logged before the address proves usable, so this line appears for refused
        // addresses too.
        QVERIFY(log.contains(QStringLiteral("Starting api on port")));
        if (listens) {
            QCOMPARE(api()->httpServer()->serverAddress(), QHostAddress(boundAddress));
            QVERIFY(api()->serverPort() != 0);
            QVERIFY(!log.contains(QStringLiteral("Failed to listen to")));
        } else {
            // An earlier row may have left a working listener. Port 0 shows that a refused address
            // does not leave the old one running.
            QCOMPARE(api()->serverPort(), quint16(0));
            // Both texts must stand in the same log entry, so a failure reported for another
            // address does not count.
            bool found = false;
            for (const QString &text : log.texts())
                found = found || (text.contains(QStringLiteral("Failed to listen to")) && text.contains(address));
            QVERIFY(found);
            QVERIFY(log.assertConditions().contains(QStringLiteral("ok")));
        }
    }

    void barePortListensOnLoopbackOnly()
    {
        // A port picked and let go may be taken by another program before
        // the API binds it: a failed listen tries other ports.
        quint16 port = 0;
        bool listens = false;
        // Up to five attempts, each with a new pair of ports, ending with the first that works.
        for (int attempt = 0; attempt < 5 && !listens; ++attempt) {
            port = httpapiFreePort();
            QVERIFY(port != 0);
            // The web socket beside it gets a free port of its own: the port
            // after the API's may be taken on a busy machine.
            const quint16 webSocketPort = httpapiFreePort();
            // The first probe is closed by the time the second one runs, so the system could hand
            // out the same port twice.
            QVERIFY(webSocketPort != 0 && webSocketPort != port);
            QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_WEBSOCKET_PORT, int(webSocketPort)));
            listens = listenOn(QString::number(port));
            // Reset straight after the attempt, because cleanup() does not touch this setting.
            QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_WEBSOCKET_PORT, 0));
        }
        QVERIFY(listens);
        // A bare port must not open the API to the network: both servers have to be bound to
        // loopback.
        QCOMPARE(api()->webSocketServer()->serverAddress(), QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(api()->httpServer()->serverAddress(), QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(api()->serverPort(), port);
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::get(port, "/settings", &reply));
        QCOMPARE(reply.status, 200);
    }

    void portInUse()
    {
        QTcpServer holder;
        // The holder keeps its port until the slot ends, so the bind that follows has to fail.
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        const QString address = QStringLiteral("127.0.0.1:%1").arg(holder.serverPort());
        CLogCapture log;
        QVERIFY(!listenOn(address));
        QVERIFY(log.contains(QStringLiteral("Failed to listen to")));
    }

    void emptyAddress()
    {
        CLogCapture log;
        // An empty address means no HTTP listener, and it is not logged as a start. The web socket
        // server object exists all the same, without TLS.
        QVERIFY(!listenOn(QString()));
        QVERIFY(!log.contains(QStringLiteral("Starting api on port")));
        QVERIFY(api()->webSocketServer());
        QVERIFY(!api()->webSocketServer()->isSecure());
    }

    void emptyAddressWithTheDefault()
    {
        // Only a start that asks for it gets the built-in address; whether
        // that port is free on this machine does not matter here.
        CLogCapture log;
        // Stored directly, because listenOn() passes false to listen(). The result of listen(true)
        // is not checked, as the port may be taken.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_API_PORT, QString()));
        api()->listen(true);
        bool found = false;
        for (const QString &text : log.texts())
            found = found || (text.contains(QStringLiteral("Starting api on port")) && text.contains("127.0.0.1:45455"));
        QVERIFY(found);
        // Moves the API to a port chosen by the system, so the built-in one is not held during the
        // slots that follow.
        QVERIFY(listenOn(QStringLiteral("127.0.0.1:0")));
    }

    void noListenerOnceStopping()
    {
        CTask::setApplicationState(CTask::AppStateStopping);
        CLogCapture log;
        QVERIFY(!listenOn(QStringLiteral("127.0.0.1:0")));
        // The missing start line shows that listen() gave up before it tried the address.
        QVERIFY(!log.contains(QStringLiteral("Starting api on port")));
    }

    void tls()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
        const QString certificatePath = dir.filePath(QStringLiteral("cert.pem"));
        QVERIFY(makeRsaCertificate(keyPath, certificatePath));
        // Both paths must be set before listenOn(), since the choice between TLS and plain HTTP is
        // made when listening starts.
        setSetting(CSetting::HTTP_API_PRIVATE_KEY, keyPath);
        setSetting(CSetting::HTTP_API_CERTIFICATE, certificatePath);
        CLogCapture log;
        QVERIFY(listenOn(QStringLiteral("127.0.0.1:0")));
        QVERIFY(!log.contains(QStringLiteral("Failed to load SSL")));
        QVERIFY(api()->webSocketServer()->isSecure());

        QSslSocket socket;
        // The certificate is self-signed and would fail verification; what matters here is that
        // the server speaks TLS.
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        QSignalSpy encrypted(&socket, &QSslSocket::encrypted);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), api()->serverPort());
        QVERIFY(encrypted.wait(CRawHttpClient::kWaitMs));
        // An origin consists of scheme, host and port. It has to be https with the bound port to
        // match this connection.
        const QByteArray origin = "https://127.0.0.1:" + QByteArray::number(api()->serverPort());
        socket.write("GET /api/about HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(api()->serverPort())
                     + "\r\nOrigin: " + origin + "\r\nConnection: close\r\n\r\n");
        QByteArray received;
        // The reply can arrive in pieces, so each round adds to what was read before. The wait
        // ends when the server closes the connection, as the request asked, or when the end of an
        // HTML page has come in.
        QVERIFY(QTest::qWaitFor(
            [&] {
                received += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState || received.contains("</html>");
            },
            CRawHttpClient::kWaitMs));
        // Picks up bytes that came in between the last read and the end of the wait.
        received += socket.readAll();
        // The https origin of the connection is the agent's own.
        QVERIFY2(received.startsWith("HTTP/1.1 200"), received.constData());
        // Header names are case-insensitive in HTTP, and this reply is searched as raw bytes, so
        // both spellings are accepted.
        QVERIFY(received.contains("server: " + httpapiServerHeader() + "\r\n")
                || received.contains("Server: " + httpapiServerHeader() + "\r\n"));
    }

    void tlsFilesMissing_data()
    {
        QTest::addColumn<bool>("keyMissing");
        QTest::addColumn<bool>("certificateMissing");
        // The critical log lines expected: one for the configuration as a whole and one for each
        // missing file, so 1 + 2 = 3 for both and 1 + 1 = 2 for a single one.
        QTest::addColumn<int>("lines");

        QTest::newRow("both") << true << true << 3;
        QTest::newRow("key") << true << false << 2;
        QTest::newRow("certificate") << false << true << 2;
    }

    void tlsFilesMissing()
    {
        QFETCH(bool, keyMissing);
        QFETCH(bool, certificateMissing);
        QFETCH(int, lines);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
        const QString certificatePath = dir.filePath(QStringLiteral("cert.pem"));
        QVERIFY(makeRsaCertificate(keyPath, certificatePath));
        const QString missing = dir.filePath(QStringLiteral("missing.pem"));
        setSetting(CSetting::HTTP_API_PRIVATE_KEY, keyMissing ? missing : keyPath);
        setSetting(CSetting::HTTP_API_CERTIFICATE, certificateMissing ? missing : certificatePath);
        CLogCapture log;
        QVERIFY(listenOn(QStringLiteral("127.0.0.1:0")));
        QCOMPARE(log.withTag(QStringLiteral("[Critical]")).size(), lines);
        QVERIFY(log.contains(QStringLiteral("Failed to load SSL configuration")));
        // Checked in both directions: the message must appear for a missing file and must not
        // appear for one that loaded.
        QCOMPARE(log.contains(QStringLiteral("Failed to load SSL key:")), keyMissing);
        QCOMPARE(log.contains(QStringLiteral("Failed to load SSL certificate:")), certificateMissing);
        // A single missing file is enough to turn TLS off. listen() still succeeds, so a wrong
        // path leaves the agent reachable over plain HTTP.
        QVERIFY(!api()->webSocketServer()->isSecure());
        // Plain HTTP is served.
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::get(api()->serverPort(), "/settings", &reply));
        QCOMPARE(reply.status, 200);
    }

    void routing_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<bool>("webPortal");
        QTest::addColumn<QString>("routed");

        // The number after the root is the API type. It is 0 on a client and 1 on a portal, but
        // /web/ gives 1 on a client as well.
        QTest::newRow("/api/about") << QByteArray("/api/about") << false << "CJsonApi /api/ 0";
        QTest::newRow("/api/about on a portal") << QByteArray("/api/about") << true << "CJsonApi /api/ 1";
        // Without a function name after it, /api/ falls through to the web GUI.
        QTest::newRow("/api/ alone") << QByteArray("/api/") << false << "CWebGui";
        QTest::newRow("/web/") << QByteArray("/web/getSpaces") << false << "CJsonApi /web/ 1";
        QTest::newRow("/webdav") << QByteArray("/webdav/1/a.txt") << false << "CFilesApi";
        QTest::newRow("/files") << QByteArray("/files/1/a.txt") << false << "CFilesApi";
        // /files matches as a mere prefix, so /filesystem lands there too. /sse is stricter: it
        // must be followed by nothing, a slash or a query, and /ssex goes to the web GUI.
        QTest::newRow("/filesystem") << QByteArray("/filesystem") << false << "CFilesApi";
        QTest::newRow("/inboxUpload") << QByteArray("/inboxUpload/G/1/a.txt") << false << "CInboxApi";
        QTest::newRow("/backup") << QByteArray("/backup") << false << "CBackupApi";
        QTest::newRow("/preview") << QByteArray("/preview/1/a.png") << false << "CPreviewApi";
        QTest::newRow("/csvexport") << QByteArray("/csvexport/activities") << false << "CCSVExportApi";
        QTest::newRow("/qrcode") << QByteArray("/qrcode?text=x") << false << "CQRCodeApi";
        QTest::newRow("/zip") << QByteArray("/zip/zip") << false << "CZipApi";
        QTest::newRow("/login") << QByteArray("/login") << false << "CJsonApi / 0";
        QTest::newRow("/loginToInbox") << QByteArray("/loginToInbox") << false << "CJsonApi / 0";
        QTest::newRow("/getLoginInformation on a portal")
            << QByteArray("/getLoginInformation") << true << "CJsonApi / 1";
        QTest::newRow("/performExternalAuthentication")
            << QByteArray("/performExternalAuthentication") << false << "CJsonApi / 0";
        QTest::newRow("/requestResetPassword") << QByteArray("/requestResetPassword") << false << "CJsonApi / 0";
        QTest::newRow("/tempPasswordLogin") << QByteArray("/tempPasswordLogin") << false << "CJsonApi / 0";
        QTest::newRow("/requestActivationEmail")
            << QByteArray("/requestActivationEmail") << false << "CJsonApi / 0";
        QTest::newRow("/sse") << QByteArray("/sse") << false << "CServerSideEvents";
        QTest::newRow("/sse/") << QByteArray("/sse/") << false << "CServerSideEvents";
        QTest::newRow("/sse?events=menu") << QByteArray("/sse?events=menu") << false << "CServerSideEvents";
        QTest::newRow("/ssex") << QByteArray("/ssex") << false << "CWebGui";
        // %61 is the letter a: the path is decoded before it is matched.
        QTest::newRow("encoded /api/") << QByteArray("/%61pi/about") << false << "CJsonApi /api/ 0";
        QTest::newRow("/API/ is case-sensitive") << QByteArray("/API/about") << false << "CWebGui";
        // The same path has two outcomes: it has a handler of its own on a portal and belongs to
        // the web GUI elsewhere.
        QTest::newRow("/webguizip on a portal") << QByteArray("/webguizip") << true << "CWebGuiZip";
        QTest::newRow("/webguizip elsewhere") << QByteArray("/webguizip") << false << "CWebGui";
        QTest::newRow("/settings") << QByteArray("/settings") << false << "CWebGui";
    }

    void routing()
    {
        QFETCH(QByteArray, target);
        QFETCH(bool, webPortal);
        QFETCH(QString, routed);
        setSetting(CSetting::AGENT_TYPE, webPortal ? QStringLiteral("webportal") : QStringLiteral("client"));
        // Makes sure the kernel has taken up the agent type; otherwise a wrong route below would
        // be hard to explain.
        QCOMPARE(CKernel::sSettings()->isWebportalAgent(), webPortal);
        QVERIFY(listenOn(QStringLiteral("127.0.0.1:0")));
        // Cleared so that a request that is not routed cannot pass with the value of the row
        // before.
        m_Routed.clear();
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::get(api()->serverPort(), target, &reply));
        QCOMPARE(m_Routed, routed);
        QCOMPARE(reply.headers.value("server"), httpapiServerHeader());
        // The comparison above accepts whatever string CVersionNumber builds; this pins its form
        // to four numbers separated by dots.
        QVERIFY(QRegularExpression(QStringLiteral("^Kavrimond/\\d+\\.\\d+\\.\\d+\\.\\d+$"))
                    .match(QString::fromUtf8(reply.headers.value("server")))
                    .hasMatch());
        // Stand-ins answer 501, the JSON stand-ins 500, POST-only functions
        // 405 and the inbox upload 400 for an inbox that does not exist.
        QVERIFY(reply.status == 200 || reply.status == 405 || reply.status == 500 || reply.status == 501
                || (reply.status == 400 && routed == QLatin1String("CInboxApi")));
    }

    void noReplyOnceStopping()
    {
        // Listening has to start while the application is still running, as listen() refuses once
        // it is stopping.
        QVERIFY(listenOn(QStringLiteral("127.0.0.1:0")));
        // The spy must exist before the request is sent. The second argument of newRequest is the
        // response object, which is read from it below.
        QSignalSpy announced(api()->httpServer(), &qhttp::server::QHttpServer::newRequest);
        CTask::setApplicationState(CTask::AppStateStopping);
        m_Routed.clear();
        CRawHttpClient client;
        QVERIFY(client.connectTcp(api()->serverPort()));
        client.send("GET /api/about HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // Proves that the request reached the server, so the silence checked afterwards is a
        // decision and not a request still on its way.
        QVERIFY(announced.wait(CRawHttpClient::kWaitMs));
        QCoreApplication::processEvents();
        auto *response = announced.first().at(1).value<qhttp::server::QHttpResponse *>();
        QVERIFY(!response->headersSent());
        QVERIFY(m_Routed.isEmpty());
        QCOMPARE(client.receivedCount(), qint64(0));
    }

    void hostAndOrigin_data()
    {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("allowed");
        QTest::addColumn<int>("status");
        // Part of the body for status 200, the text of the refusal page otherwise. An empty value
        // skips the body check.
        QTest::addColumn<QByteArray>("text");

        const QByteArray own = "Host: 127.0.0.1:PORT\r\n";
        const QByteArray api = "/api/about";
        const QByteArray refused = "Cross-origin request refused";
        // The key only about's own reply has.
        const QByteArray about = "\"versionNumber\"";
        QTest::newRow("own origin") << own + "Origin: http://127.0.0.1:PORT\r\n" << api << QString() << 200
                                    << about;
        QTest::newRow("no origin") << own << api << QString() << 200 << about;
        QTest::newRow("foreign origin") << own + "Origin: http://evil.example\r\n" << api << QString() << 403
                                        << refused;
        // Host and port match here; the scheme alone makes it another origin.
        QTest::newRow("https origin over plain HTTP")
            << own + "Origin: https://127.0.0.1:PORT\r\n" << api << QString() << 403 << refused;
        QTest::newRow("foreign origin to the web GUI")
            << own + "Origin: http://evil.example\r\n" << QByteArray("/settings") << QString() << 403 << refused;
        // Sec-Fetch-Site does not block the web GUI, so a link from another site can open it. The
        // same header is refused for /api/ below, while a foreign Origin is refused for both.
        QTest::newRow("cross-site navigation to the web GUI")
            << own + "Sec-Fetch-Site: cross-site\r\n" << QByteArray("/settings") << QString() << 200 << QByteArray();
        QTest::newRow("listed origin") << own + "Origin: https://sync.example.org\r\n" << api
                                       << "https://sync.example.org" << 200 << about;
        QTest::newRow("cross-site fetch") << own + "Sec-Fetch-Site: cross-site\r\n" << api << QString() << 403
                                          << refused;
        // same-site is refused as well: another port or subdomain can be the same site without
        // being the same origin.
        QTest::newRow("same-site fetch") << own + "Sec-Fetch-Site: same-site\r\n" << api << QString() << 403
                                         << refused;
        QTest::newRow("same-origin fetch") << own + "Sec-Fetch-Site: same-origin\r\n" << api << QString() << 200
                                           << about;
        QTest::newRow("localhost") << QByteArray("Host: localhost:PORT\r\nOrigin: http://localhost:PORT\r\n") << api
                                   << QString() << 200 << about;
        QTest::newRow("foreign host") << QByteArray("Host: attacker.example:PORT\r\n") << api << QString() << 403
                                      << QByteArray("Host not allowed");
        QTest::newRow("foreign host to the web GUI") << QByteArray("Host: attacker.example:PORT\r\n")
                                                     << QByteArray("/settings") << QString() << 403
                                                     << QByteArray("Host not allowed");
        // Listing an origin also admits its host name. This Host is not a loopback name and would
        // otherwise be refused like the two above.
        QTest::newRow("host of a listed origin")
            << QByteArray("Host: sync.example.org\r\nOrigin: https://sync.example.org\r\n") << api
            << "https://sync.example.org" << 200 << about;
    }

    void hostAndOrigin()
    {
        QFETCH(QByteArray, headers);
        QFETCH(QByteArray, target);
        QFETCH(QString, allowed);
        QFETCH(int, status);
        QFETCH(QByteArray, text);
        setSetting(CSetting::HTTP_API_ALLOWED_ORIGINS, allowed);
        QVERIFY(listenOn(QStringLiteral("127.0.0.1:0")));
        // Has to wait until listenOn() has bound a port. Both Host and Origin are filled in, as
        // replace() changes each occurrence.
        headers.replace("PORT", QByteArray::number(api()->serverPort()));
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::get(api()->serverPort(), target, &reply, headers));
        QCOMPARE(reply.status, status);
        // The server header is expected on refusals as well as on normal replies.
        QCOMPARE(reply.headers.value("server"), httpapiServerHeader());
        // The JSON function answers with its own reply, the router's
        // refusals with a page.
        if (status == 200 && !text.isEmpty())
            QVERIFY(reply.body.contains(text));
        else if (!text.isEmpty())
            QCOMPARE(reply.body, "<html><body>" + text + "</body></html>");
    }
};

KM_TEST_MAIN(TestHttpApi)
#include "tst_httpapi.moc"
