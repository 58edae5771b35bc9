/*
 * Starts the agent's HTTP server on a free loopback port and checks over real requests what it
 * serves for the web GUI: which file answers which path, which headers go with it, and what comes
 * back when the resources are missing. One listener, opened in initTestCase, serves the whole
 * class. The agent type and the resource root are process-wide state that single tests change and
 * cleanup resets after each of them. Expected bodies are read from the source tree, not from the
 * server, and two tests examine only those source files without sending a request.
 */
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/VersionNumber.h"
#include "api/HttpApi.h"
#include "api/WebGui.h"
#include "api/WebSocketServer.h"
#include "core/Task.h"
#include "kernel/Kernel.h"
#include "IniFile/IniFileSettings.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/ApiHttpTestUtil.h"
#include "support/TestMain.h"

namespace {

// A file that cannot be opened gives an empty array, the same as an empty file, so callers check
// for a non-empty result before they compare with it.
QByteArray webguiSourceFile(const QString &relative)
{
    QFile file(QStringLiteral(KM_TEST_SOURCE_DIR "/../resources/") + relative);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestWebGui : public QObject
{
    Q_OBJECT

private:
    // Has to live as long as the tests run: the agent is prepared on this path, and the directory
    // is deleted together with the object.
    QTemporaryDir m_Home;

    // Asked anew at each call, because the configured port is 0 and the real one is known only
    // once the server listens.
    quint16 port() const { return CHttpApi::instance()->serverPort(); }

    // A failing QVERIFY or QCOMPARE returns from this helper only: the failure is recorded, but
    // the calling test goes on.
    void setPortal(bool portal)
    {
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::AGENT_TYPE,
                                                 portal ? QStringLiteral("webportal") : QStringLiteral("client")));
        QCOMPARE(CKernel::sSettings()->isWebportalAgent(), portal);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        ApiHttpTestUtil::prepareAgent(m_Home.path());
        // Port 0 lets the system pick a free port, so a run does not collide with another agent on
        // the machine. It is allowed before the setting is written and the server listens.
        CHttpApi::setAllowPortZeroForTesting(true);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::HTTP_API_PORT, QStringLiteral("127.0.0.1:0")));
        QVERIFY(CHttpApi::instance()->listen(false));
        // Fails here, once and early, when the built GUI is absent, rather than in each row that
        // compares with the start page.
        QVERIFY(!webguiSourceFile(QStringLiteral("webgui/dist/index.html")).isEmpty());
    }

    // Runs after failed tests too, so one that stops halfway in portal mode or with a false
    // resource root does not spoil the next.
    void cleanup()
    {
        CWebGui::setResourceRootForTesting(QString());
        setPortal(false);
    }

    // The rows that expect the start page for some other path show the fallback: a path that names
    // no GUI file is answered with index.html and status 200, which lets a client-side route be
    // opened directly.
    void files_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("contentType");

        const QString index = QStringLiteral("webgui/dist/index.html");
        const QByteArray html = "text/html";
        QTest::newRow("/") << QByteArray("/") << index << html;
        // The absolute form carries an empty path.
        QTest::newRow("empty path") << QByteArray("http://127.0.0.1") << index << html;
        // The name of the JavaScript type differs between MIME databases, so the expectation is
        // taken from the one on this machine.
        QTest::newRow("/scripts/app.js")
            << QByteArray("/scripts/app.js") << "webgui/dist/scripts/app.js"
            << QMimeDatabase().mimeTypeForFile(QStringLiteral("app.js")).name().toUtf8();
        QTest::newRow("/styles/style.css")
            << QByteArray("/styles/style.css") << "webgui/dist/styles/style.css" << QByteArray("text/css");
        QTest::newRow("/index.html") << QByteArray("/index.html") << index << html;
        QTest::newRow("client-side route") << QByteArray("/settings") << index << html;
        QTest::newRow("inbox page") << QByteArray("/inbox-login/x") << index << html;
        QTest::newRow("inbox data page") << QByteArray("/inbox-data/x/y") << index << html;
        // The icon lies outside webgui/dist and is reachable under this short path. The next row
        // asks for its real folder and gets the start page.
        QTest::newRow("/favicon.ico") << QByteArray("/favicon.ico") << "images/icons/icns/favicon.ico"
                                      << QMimeDatabase().mimeTypeForFile(QStringLiteral("favicon.ico")).name().toUtf8();
        QTest::newRow("icon below its own folder")
            << QByteArray("/images/icons/icns/favicon.ico") << index << html;
        // Dot segments are resolved before the lookup: this path becomes /styles/style.css.
        QTest::newRow("resolved inside") << QByteArray("/scripts/../styles/./style.css")
                                         << "webgui/dist/styles/style.css" << QByteArray("text/css");
        // This row and the next two climb out of the GUI's folder, with encoded dots, plainly, and
        // with encoded slashes; the last decodes to /scripts/../../zip/webgui.tar.gz. Each expects
        // the start page, not the file it points at.
        QTest::newRow("encoded climb to the archive") << QByteArray("/%2e%2e/zip/webgui.tar.gz") << index << html;
        QTest::newRow("climb to the icon") << QByteArray("/../images/icons/icns/favicon.ico") << index << html;
        QTest::newRow("encoded slashes climb") << QByteArray("/scripts%2f..%2f..%2fzip%2fwebgui.tar.gz") << index
                                               << html;
        // archiveOnAPortal gets the archive from this same path; on a client it is a path like any
        // unknown one.
        QTest::newRow("/webguizip on a client") << QByteArray("/webguizip") << index << html;
        QTest::newRow("/api/ alone") << QByteArray("/api/") << index << html;
    }

    void files()
    {
        QFETCH(QByteArray, target);
        QFETCH(QString, file);
        QFETCH(QByteArray, contentType);
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::get(port(), target, &reply));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.headers.value("content-type"), contentType);
        const QByteArray expected = webguiSourceFile(file);
        QVERIFY(!expected.isEmpty());
        QCOMPARE(reply.body, expected);
        QCOMPARE(reply.headers.value("content-length"), QByteArray::number(expected.size()));
        QCOMPARE(reply.headers.value("server"), "Kavrimond/" + CVersionNumber().toExtendedKernelString().toUtf8());
        // No validator, cache rule or encoding is announced, which fits the check above that the
        // body is the file byte for byte.
        QVERIFY(!reply.headers.contains("etag"));
        QVERIFY(!reply.headers.contains("cache-control"));
        QVERIFY(!reply.headers.contains("content-encoding"));
    }

    // Every file of the GUI carries a policy that allows no inline code and
    // no framing and lets the page talk to its own origin and to the web
    // socket on the host it was loaded from, and forbids MIME sniffing.
    void securityHeaders_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<QByteArray>("policyHost");

        // The data function can use port() because initTestCase, where the server starts
        // listening, runs before it.
        const QByteArray self = "127.0.0.1:" + QByteArray::number(port());
        QTest::newRow("start page") << QByteArray("/") << self << QByteArray("127.0.0.1");
        QTest::newRow("script") << QByteArray("/scripts/app.js") << self << QByteArray("127.0.0.1");
        QTest::newRow("style") << QByteArray("/styles/style.css") << self << QByteArray("127.0.0.1");
        QTest::newRow("client-side route") << QByteArray("/activities") << self << QByteArray("127.0.0.1");
        QTest::newRow("icon") << QByteArray("/favicon.ico") << self << QByteArray("127.0.0.1");
        QTest::newRow("localhost") << QByteArray("/") << "localhost:" + QByteArray::number(port())
                                   << QByteArray("localhost");
        // The brackets stay in the policy, and the colons inside them must not be taken for the
        // one before the port: "[::1]:8080" gives "[::1]".
        QTest::newRow("IPv6 loopback") << QByteArray("/") << "[::1]:" + QByteArray::number(port())
                                       << QByteArray("[::1]");
        QTest::newRow("host without port") << QByteArray("/") << QByteArray("127.0.0.1") << QByteArray("127.0.0.1");
    }

    void securityHeaders()
    {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, host);
        QFETCH(QByteArray, policyHost);
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::request(port(), "GET", target, "Host: " + host + "\r\n", &reply));
        QCOMPARE(reply.status, 200);
        const QByteArray socket = policyHost + ':' + QByteArray::number(CWebSocketServer::getPort());
        QCOMPARE(reply.headers.value("content-security-policy"),
                 "default-src 'self'; connect-src 'self' ws://" + socket + " wss://" + socket
                     + "; frame-ancestors 'none'");
        QCOMPARE(reply.headers.value("x-content-type-options"), QByteArray("nosniff"));
        QCOMPARE(reply.headers.value("x-frame-options"), QByteArray("DENY"));
    }

    // The start page loads its code and style from files only, so the
    // policy's ban on inline script and style costs the GUI nothing.
    void startPageHasNoInlineCode()
    {
        const QString page = QString::fromUtf8(webguiSourceFile(QStringLiteral("webgui/dist/index.html")));
        QVERIFY(page.contains(QLatin1String("<base href=\"/\">")));
        QVERIFY(page.contains(QLatin1String("<script type=\"module\" src=\"/scripts/app.js\"></script>")));
        // Matches an opening script tag that has no src before its closing bracket: <script
        // type="module"> is found, the same tag with a src is not.
        QVERIFY(!page.contains(QRegularExpression(QStringLiteral("<script(?![^>]*\\bsrc=)"))));
        QVERIFY(!page.contains(QLatin1String("<style"), Qt::CaseInsensitive));
        QVERIFY(!page.contains(QRegularExpression(QStringLiteral("\\s(on[a-z]+|style)\\s*="))));
        QVERIFY(!page.contains(QLatin1String("javascript:"), Qt::CaseInsensitive));
    }

    // Texts from the agent and from other members go into the page as text:
    // no module of the application parses HTML or evaluates code.
    void scriptsInsertNoMarkup_data()
    {
        QTest::addColumn<QString>("file");
        QDirIterator it(QStringLiteral(KM_TEST_SOURCE_DIR "/../resources/webgui/dist/scripts"),
                        {QStringLiteral("*.js")}, QDir::Files, QDirIterator::Subdirectories);
        int found = 0;
        while (it.hasNext()) {
            const QString path = it.next();
            QTest::newRow(qPrintable(QFileInfo(path).fileName())) << path;
            ++found;
        }
        // A wrong or empty folder would leave the test without rows; this turns that into a
        // failure.
        QVERIFY(found > 0);
    }

    void scriptsInsertNoMarkup()
    {
        QFETCH(QString, file);
        QFile source(file);
        QVERIFY(source.open(QIODevice::ReadOnly));
        const QString code = QString::fromUtf8(source.readAll());
        // Shows that real module code was read; an empty text would pass the search below without
        // proving anything.
        QVERIFY(code.contains(QLatin1String("import ")) || code.contains(QLatin1String("export ")));
        // setTimeout is refused only with a string as its first argument, because a string is run
        // as code: setTimeout('go()') matches, setTimeout(go, 10) does not.
        const QRegularExpression markup(QStringLiteral(
            "\\b(innerHTML|outerHTML|insertAdjacentHTML|createContextualFragment|DOMParser|eval)\\b"
            "|document\\.write|new\\s+Function|setTimeout\\(\\s*['\"`]"));
        const QRegularExpressionMatch found = markup.match(code);
        QVERIFY2(!found.hasMatch(), qPrintable(found.captured(0)));
    }

    void archiveOnAPortal()
    {
        setPortal(true);
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::get(port(), "/webguizip", &reply));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.headers.value("content-disposition"), QByteArray("attachment; filename=\"webgui.tar.gz\""));
        QCOMPARE(reply.headers.value("content-length"), QByteArray::number(reply.body.size()));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile archive(dir.filePath(QStringLiteral("webgui.tar.gz")));
        QVERIFY(archive.open(QIODevice::WriteOnly));
        QCOMPARE(archive.write(reply.body), qint64(reply.body.size()));
        archive.close();
        QProcess tar;
        // Lists the archive with the system's tar, which also proves that it unpacks without
        // error. waitForFinished returns false if tar cannot be started.
        tar.start(QStringLiteral("tar"), {QStringLiteral("-tzf"), archive.fileName()});
        QVERIFY(tar.waitForFinished(60 * 1000));
        QCOMPARE(tar.exitCode(), 0);
        const QStringList entries = QString::fromUtf8(tar.readAllStandardOutput()).split(QLatin1Char('\n'));
        // The names carry no leading folder, so the archive unpacks straight into a web root.
        QVERIFY(entries.contains(QStringLiteral("index.html")));
        QVERIFY(entries.contains(QStringLiteral("scripts/app.js")));
    }

    void startPageMissing()
    {
        // With no file under this root the fallback to the start page fails as well, and only then
        // is the reply a 404 that repeats the requested path.
        CWebGui::setResourceRootForTesting(QStringLiteral(":/no-such-root/"));
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::get(port(), "/x/y", &reply));
        QCOMPARE(reply.status, 404);
        QCOMPARE(reply.body, QByteArray("<html><body>/x/y Not found</body></html>"));
        QVERIFY(reply.headers.value("server").startsWith("Kavrimond/"));
    }

    void archiveMissing()
    {
        // Portal mode is needed to reach the archive at all: a client would look for the start
        // page instead. The 403 thus tells a missing archive from a missing page.
        setPortal(true);
        CWebGui::setResourceRootForTesting(QStringLiteral(":/no-such-root/"));
        CRawHttpReply reply;
        QVERIFY(ApiHttpTestUtil::get(port(), "/webguizip", &reply));
        QCOMPARE(reply.status, 403);
        QCOMPARE(reply.body, QByteArray("<html><body>Unable to load webgui.tar.gz</body></html>"));
    }
};

// The class with Q_OBJECT is defined in a .cpp, so its meta-object code has to be included after
// it.
KM_TEST_MAIN(TestWebGui)
#include "tst_webgui.moc"
