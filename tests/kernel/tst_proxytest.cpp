/*
 * Tests the check that a proxy configuration can reach the registration server. A CProxyTest takes
 * a configuration, pings a URL through it and ends with a status and a message. Local HTTP servers
 * stand in for the ping target or for a proxy that stalls, and Tinyproxy serves as a real proxy
 * that asks for credentials. The ping URL and the stored credentials are shared by the whole
 * process, so initTestCase moves the settings to a temporary directory first and cleanup resets
 * both after each test.
 */
#include <QtTest>

#include <QFile>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include "core/NetworkState.h"
#include "cryptography/SAES.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "transfer/ProxyTest.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "RegServerCom/RegServer.h"
#include "transfer/NetworkSettings.h"
#include "transfer/ProxyCredentials.h"
#include "support/HttpTestServer.h"
#include "support/TestMain.h"
#include "support/TinyproxyHarness.h"

namespace {

// An empty root element of this name is enough for the ping to succeed; the HTML page used further
// down is taken for an unknown website.
const QByteArray kProxyTestPingXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tessarovinde></tessarovinde>";

CIniFileSettings::proxyConfig proxytestConfig(
    CIniFileSettings::TProxySettings kind, quint16 port = 0, const QString &pacFile = QString())
{
    CIniFileSettings::proxyConfig config;
    config.proxyType = kind;
    config.proxy = QNetworkProxy(kind == CIniFileSettings::EManualProxy ? QNetworkProxy::HttpProxy
                                                                        : QNetworkProxy::NoProxy,
        port ? QStringLiteral("127.0.0.1") : QString(), port);
    config.pacFile = pacFile;
    return config;
}

// Runs a test until its status is final; the deadline is a safety net.
CProxyTest::ProxyTestResult proxytestRun(CProxyTest &test, const CIniFileSettings::proxyConfig &config)
{
    // Some configurations finish inside startTest; the loop below is then not entered.
    test.startTest(config);
    QElapsedTimer deadline;
    deadline.start();
    // Network replies arrive through the event loop, so it has to be driven here. If the deadline
    // passes, the status returned is still Running and the caller's comparison fails.
    while (test.status() == CProxyTest::Running && deadline.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    return test.status();
}

} // namespace

class TestProxyTest : public QObject
{
    Q_OBJECT

private:
    // Holds the settings file and the PAC scripts, and is deleted with its contents when the test
    // object goes.
    QTemporaryDir m_Home;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        CSwitchBoard::instance();
        CSAES::aes_sead_openssl(0);
        CNetworkState::setRegistrationBootedForTesting(0);
        // Has to come before the tests store or clear credentials, so that these changes go to the
        // temporary file and not to a user's settings.
        CKernel::sSettings()->saved()->setFile(CPath(m_Home.filePath(QStringLiteral("kavrimond.settings"))));
        CKernel::sLogger()->setLogLevel(CLog::LogLevelDebug);
        CNetworkSettings::instance();
        // The signal spies can record a status argument only if its type is known to Qt's
        // meta-type system under this name.
        QVERIFY(QMetaType::type("CProxyTest::ProxyTestResult") != QMetaType::UnknownType);
    }

    // Runs after each data row too. Without it the "no credentials" row would find the credentials
    // stored by the rows before it.
    void cleanup()
    {
        CKernel::sRegServer()->setPingUrlForTesting(QString());
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::PROXY_CREDENTIALS, QString()));
    }

    void noProxyCompletesWithoutRequest()
    {
        CHttpTestServer target;
        CKernel::sRegServer()->setPingUrlForTesting(target.url(QStringLiteral("/ping.xml")));
        CProxyTest test;
        // The spy must be connected before startTest, because without a proxy the signal is
        // already sent during that call.
        QSignalSpy finished(&test, &CProxyTest::doTestFinished);
        test.startTest(proxytestConfig(CIniFileSettings::ENoProxy));
        QCOMPARE(test.status(), CProxyTest::CompletedOK);
        QCOMPARE(test.message(), QString());
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().at(0).value<CProxyTest::ProxyTestResult>(), CProxyTest::CompletedOK);
        // Gives queued work a chance to run, so that a request sent by mistake could still reach
        // the target before the count is checked.
        QCoreApplication::processEvents();
        QCOMPARE(target.requestCount(), 0);
    }

    void pacFailures_data()
    {
        QTest::addColumn<QString>("pacFile");
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty location") << QString() << QByteArray() << int(CProxyTest::UnknownError)
                                        << "Empty Proxy Configuration URI";
        // No script is given, so the file is never written and reading it fails.
        QTest::newRow("unreadable file") << "missing.pac" << QByteArray() << int(CProxyTest::CouldNotReadPacFile)
                                         << "Could not read Pac File";
        QTest::newRow("failing script")
            << "failing.pac" << QByteArray("function FindProxyForURL(url, host) { throw \"no\"; }")
            << int(CProxyTest::RequestProxyFailed) << "Failed to request proxy for \"ping.proxytest.example\"";
    }

    void pacFailures()
    {
        QFETCH(QString, pacFile);
        QFETCH(QByteArray, script);
        QFETCH(int, result);
        QFETCH(QString, message);
        // The host of this URL is the one quoted in the message of the failing script.
        CKernel::sRegServer()->setPingUrlForTesting(QStringLiteral("http://ping.proxytest.example/ping.xml"));
        QString location = pacFile;
        // An empty name must stay empty; joined with the directory it would no longer test an
        // empty location.
        if (!pacFile.isEmpty()) {
            location = m_Home.filePath(pacFile);
            if (!script.isEmpty()) {
                // The file object is local to this block, so the script is flushed and closed
                // before the test reads it.
                QFile file(location);
                QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                file.write(script);
            }
        }
        CProxyTest test;
        QSignalSpy finished(&test, &CProxyTest::doTestFinished);
        test.startTest(proxytestConfig(CIniFileSettings::EPacFile, 0, location));
        // The script is read from the event loop: the test goes on there.
        QVERIFY(finished.count() == 1 || finished.wait(60 * 1000));
        QCOMPARE(int(test.status()), result);
        QCOMPARE(test.message(), message);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().at(1).toString(), message);
    }

    void throughTinyproxy_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<bool>("credentials");
        QTest::addColumn<int>("result");
        QTest::newRow("XML ping") << kProxyTestPingXml << QByteArray("text/xml") << true
                                  << int(CProxyTest::CompletedOK);
        // The reply has status 200 like the good one, so it is the content that makes the test
        // fail.
        QTest::newRow("HTML page") << QByteArray("<!DOCTYPE html>\n<html><body>Welcome</body></html>")
                                   << QByteArray("text/html") << true << int(CProxyTest::UnknownWebSite);
        QTest::newRow("no credentials") << kProxyTestPingXml << QByteArray("text/xml") << false
                                        << int(CProxyTest::ProxyAuthenticationRequiredError);
    }

    void throughTinyproxy()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        QFETCH(bool, credentials);
        QFETCH(int, result);
        // A missing program fails the row with this hint instead of skipping it.
        QVERIFY2(CTinyproxyHarness::isInstalled(), "tinyproxy is installed by scripts/install-deps");
        CTinyproxyHarness proxy(QStringLiteral("kmuser"), QStringLiteral("km-Pa55"));
        QVERIFY2(proxy.start(), qPrintable(proxy.log()));
        CHttpTestServer target;
        target.setDefaultReply(CHttpTestServer::Reply(200, body).header("Content-Type", contentType));
        CKernel::sRegServer()->setPingUrlForTesting(target.url(QStringLiteral("/ping.xml")));
        const CIniFileSettings::proxyConfig config = proxytestConfig(CIniFileSettings::EManualProxy, proxy.port());
        // The credentials are stored for this proxy separately; the configuration itself carries
        // just the host and the port.
        if (credentials)
            CProxyCredentials(nullptr).setCredentials(config.proxy, QStringLiteral("kmuser"), QStringLiteral("km-Pa55"));
        // Connected before the run, since the question for credentials may be asked while the test
        // is still going on.
        QSignalSpy asked(CSwitchBoard::instance(), &CSwitchBoard::doProxyAuthenticationRequired);
        CProxyTest test;
        QSignalSpy statuses(&test, &CProxyTest::doStatusChanged);
        QCOMPARE(int(proxytestRun(test, config)), result);
        // One change from NotStarted to Running and one to the final status.
        QCOMPARE(statuses.count(), 2);
        if (result == CProxyTest::CompletedOK) {
            QCOMPARE(test.message(), QString());
            QCOMPARE(target.requestCount(), 1);
            QVERIFY(target.requests().first().hasQueryItem(QStringLiteral("hv-id")));
        } else if (result == CProxyTest::UnknownWebSite) {
            QCOMPARE(test.message(), QStringLiteral("Kavrimond has been redirected to an unknown website"));
        } else {
            // The proxy itself refuses the request, so the target sees nothing and the message is
            // the network error's own text.
            QCOMPARE(target.requestCount(), 0);
            QCOMPARE(test.pingStatus().error(), QNetworkReply::ProxyAuthenticationRequiredError);
            QCOMPARE(test.message(), test.pingStatus().errorString());
            // The signal may arrive after the status is final, so the check accepts an earlier one
            // or waits for it.
            QVERIFY(asked.count() >= 1 || asked.wait(60000));
            QCOMPARE(asked.first().first().value<QNetworkProxy>().port(), proxy.port());
        }
    }

    void endedFromOutside_data()
    {
        QTest::addColumn<bool>("timeout");
        QTest::newRow("time-out") << true;
        QTest::newRow("abort") << false;
    }

    void endedFromOutside()
    {
        QFETCH(bool, timeout);
        CHttpTestServer target;
        target.setDefaultReply(CHttpTestServer::Reply::stalled());
        CKernel::sRegServer()->setPingUrlForTesting(target.url(QStringLiteral("/ping.xml")));
        CProxyTest test;
        QSignalSpy finished(&test, &CProxyTest::doTestFinished);
        // Through the target itself as a proxy: it reads the request and stalls.
        test.startTest(proxytestConfig(CIniFileSettings::EManualProxy, target.port()));
        QCOMPARE(test.status(), CProxyTest::Running);
        // Waits until the request has arrived, so that the test is ended in the middle of a ping
        // and not before it was sent.
        QTRY_VERIFY_WITH_TIMEOUT(target.requestCount() >= 1, 60000);
        if (timeout)
            test.timedOut();
        else
            test.abort();
        // Both calls set the final status before they return; no event loop is needed in between.
        QCOMPARE(test.status(), timeout ? CProxyTest::TimedOut : CProxyTest::Aborted);
        QCOMPARE(test.message(), timeout ? QStringLiteral("Timeout") : QStringLiteral("Aborted"));
        // Lets late events of the interrupted request arrive: they must not overwrite the status.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        QCOMPARE(test.status(), timeout ? CProxyTest::TimedOut : CProxyTest::Aborted);
        // A test ended from outside does not send doTestFinished, unlike one that ends by itself.
        QCOMPARE(finished.count(), 0);
    }

    // runTest's limit, shortened: a stalled ping ends as a time-out.
    void runTestTimesOut()
    {
        CHttpTestServer target;
        target.setDefaultReply(CHttpTestServer::Reply::stalled());
        CKernel::sRegServer()->setPingUrlForTesting(target.url(QStringLiteral("/ping.xml")));
        // The setter returns the limit it replaces, which is put back below before the results are
        // compared.
        const int previous = CNetworkSettings::setTestLimitForTesting(300);
        QObject context;
        // -1 stands for "no result yet", as the wait below takes any value from 0 up for a
        // reported status.
        int result = -1;
        QString message;
        CNetworkSettings::instance()->runTest(proxytestConfig(CIniFileSettings::EManualProxy, target.port()),
            &context, [&result, &message](int status, QString text) {
                result = status;
                message = text;
            });
        QTRY_VERIFY_WITH_TIMEOUT(result >= 0, 60000);
        CNetworkSettings::setTestLimitForTesting(previous);
        QCOMPARE(result, int(CProxyTest::TimedOut));
        QCOMPARE(message, QStringLiteral("Timeout"));
    }

    void sameStatusEmitsNothing()
    {
        CProxyTest test;
        QSignalSpy statuses(&test, &CProxyTest::doStatusChanged);
        // A new test already stands at NotStarted, so setting that again is no change and sends no
        // signal. Of the two calls with Running below, just the first one counts.
        test.setStatus(CProxyTest::NotStarted);
        QCOMPARE(statuses.count(), 0);
        test.setStatus(CProxyTest::Running);
        test.setStatus(CProxyTest::Running);
        QCOMPARE(statuses.count(), 1);
        QCOMPARE(test.property("status").value<CProxyTest::ProxyTestResult>(), CProxyTest::Running);
    }

    void defaultPingUrl()
    {
        // An empty string drops the override, so pingUrl() falls back to its regular source.
        CKernel::sRegServer()->setPingUrlForTesting(QString());
        const QString before = CKernel::sSettings()->getDistributorData().pingUrl;
        // The registration data's URL when there is one.
        if (!before.isEmpty())
            QCOMPARE(CProxyTest::pingUrl().getHost(), QUrl(before).host());
        // The override wins even when the registration data holds a URL of its own.
        CKernel::sRegServer()->setPingUrlForTesting(QStringLiteral("http://reg.proxytest.example/p"));
        QCOMPARE(CProxyTest::pingUrl().getHost(), QStringLiteral("reg.proxytest.example"));
    }
};

KM_TEST_MAIN(TestProxyTest)
#include "tst_proxytest.moc"
