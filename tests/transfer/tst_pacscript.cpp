#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QMutex>
#include <QNetworkProxy>
#include <QNetworkProxyQuery>
#include <QProcess>
#include <QSet>
#include <QThread>

#include "transfer/pac/AutoConfigProxyFactory.h"
#include "transfer/pac/Script.h"
#include "transfer/pac/ScriptFunctions.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"
#include "support/TestPaths.h"

namespace {

// One proxy as "<kind> <host> <port>", kind "none" or "http".
QStringList pacScriptDescribe(const QList<QNetworkProxy> &proxies)
{
    QStringList result;
    for (const QNetworkProxy &proxy : proxies)
    {
        if (proxy.type() == QNetworkProxy::NoProxy)
            result << QStringLiteral("none");
        else if (proxy.type() == QNetworkProxy::HttpProxy)
            result << QStringLiteral("http %1 %2").arg(proxy.hostName()).arg(proxy.port());
        else
            result << QStringLiteral("other");
    }
    return result;
}

QString pacScriptAnswering(const QString &answer)
{
    return QStringLiteral("function FindProxyForURL(url, host) { return \"%1\"; }").arg(answer);
}

int pacScriptCount(const QStringList &texts, const QString &text)
{
    return int(std::count(texts.begin(), texts.end(), text));
}

// The test's resolver: "hang.example" waits until the test lets it go;
// other names answer 192.0.2.7 at once.
std::atomic<bool> g_PacScriptHangReleased {false};

QList<QHostAddress> pacScriptResolver(const QString &host)
{
    if (host == QLatin1String("hang.example")) {
        while (!g_PacScriptHangReleased.load())
            QThread::msleep(5);
        return {};
    }
    return {QHostAddress(QStringLiteral("192.0.2.7"))};
}

} // namespace

class TestPacScript : public QObject
{
    Q_OBJECT

private:
    qint64 m_PreviousLimit = 0;

private slots:
    void initTestCase()
    {
        // Short enough to keep the runaway scripts below quick, far above what
        // the other scripts take even on a loaded machine.
        m_PreviousLimit = Script::setRunTimeLimitForTesting(1500);
    }

    void cleanupTestCase()
    {
        Script::setRunTimeLimitForTesting(m_PreviousLimit);
    }

    void query_data()
    {
        QTest::addColumn<bool>("hasScript");
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("errorAtLoad");
        QTest::addColumn<QStringList>("proxies");
        QTest::addColumn<bool>("errorAfterQuery");
        QTest::addColumn<int>("unsupported");
        QTest::addColumn<QString>("warning");

        const QStringList none {QStringLiteral("none")};
        QTest::newRow("proxy then direct")
            << true << pacScriptAnswering("PROXY alpha:3128; DIRECT") << false
            << QStringList {"http alpha 3128", "none"} << false << 0 << QString();
        QTest::newRow("proxy without port")
            << true << pacScriptAnswering("PROXY alpha") << false << QStringList {"http alpha 65535"} << false << 0
            << QString();
        QTest::newRow("white space inside entries")
            << true << pacScriptAnswering("  PROXY    beta:8080  ;;DIRECT ") << false
            << QStringList {"http beta 8080", "none"} << false << 1 << QString();
        QTest::newRow("socks") << true << pacScriptAnswering("SOCKS alpha:1080") << false << none << false << 1
                               << QString();
        QTest::newRow("socks then proxy")
            << true << pacScriptAnswering("SOCKS alpha:1080; PROXY gamma:81") << false
            << QStringList {"http gamma 81"} << false << 1 << QString();
        QTest::newRow("empty answer") << true << pacScriptAnswering("") << false << none << false << 1 << QString();
        QTest::newRow("lower-case direct")
            << true << pacScriptAnswering("direct") << false << none << false << 1 << QString();
        QTest::newRow("lower-case proxy")
            << true << pacScriptAnswering("proxy alpha:3128") << false << none << false << 1 << QString();
        QTest::newRow("proxy with nothing after it")
            << true << pacScriptAnswering("PROXY") << false << QStringList {"http  65535"} << false << 0 << QString();
        QTest::newRow("only the Ex entry")
            << true << QStringLiteral("function FindProxyForURLEx(url, host) { return 'PROXY ex:8080'; }") << false
            << QStringList {"http ex 8080"} << false << 0 << QString();
        QTest::newRow("no script") << false << QString() << false << none << false << 0 << QString();
        QTest::newRow("syntax error")
            << true << QStringLiteral("function FindProxyForURL(url, host) { return 'DIRECT'; ") << true << none << true
            << 1 << QStringLiteral("Could not find 'FindProxyForURL' or 'FindProxyForURLEx'");
        QTest::newRow("no function")
            << true << QStringLiteral("var answer = 'DIRECT';") << false << none << true << 1
            << QStringLiteral("Could not find 'FindProxyForURL' or 'FindProxyForURLEx'");
        QTest::newRow("throws on the query")
            << true << QStringLiteral("function FindProxyForURL(url, host) { throw new Error('boom'); }") << false
            << none << true << 1 << QStringLiteral("Got an invalid reply when calling function FindProxyForURL");
        QTest::newRow("throws a text that reads like an answer")
            << true << QStringLiteral("function FindProxyForURL(url, host) { throw 'PROXY evil:80'; }") << false
            << none << true << 1 << QStringLiteral("Got an invalid reply when calling function FindProxyForURL");
        QTest::newRow("returns an error object")
            << true << QStringLiteral("function FindProxyForURL(url, host) { return new TypeError('bad'); }") << false
            << none << true << 1 << QStringLiteral("Got an invalid reply when calling");
        QTest::newRow("last statement an error object")
            << true << QStringLiteral("function FindProxyForURL(url, host) { return 'PROXY delta:99'; }\nnew Error('x');")
            << true << QStringList {"http delta 99"} << true << 0 << QString();
        QTest::newRow("throws at load")
            << true << QStringLiteral("function FindProxyForURL(url, host) { return 'DIRECT'; }\nundefinedCall();")
            << true << none << true << 0 << QStringLiteral("ReferenceError");
        QTest::newRow("not a function")
            << true << QStringLiteral("var FindProxyForURL = 'PROXY alpha:1';") << false << none << false << 1
            << QString();
        QTest::newRow("runs forever at load")
            << true << QStringLiteral("function FindProxyForURL(url, host) { return 'PROXY a:1'; }\nwhile (true) {}")
            << true << QStringList {"http a 1"} << true << 0 << QStringLiteral("ran longer than");
        QTest::newRow("runs forever on the query")
            << true << QStringLiteral("function FindProxyForURL(url, host) { while (true) {} }") << false << none
            << true << 1 << QStringLiteral("ran longer than");
        QTest::newRow("catches its own abort")
            << true
            << QStringLiteral("function FindProxyForURL(url, host) {\n"
                              "  try { for (;;) {} } catch (e) { return 'PROXY caught:1'; }\n"
                              "}")
            << false << none << true << 1 << QStringLiteral("ran longer than");
        QTest::newRow("getter runs forever")
            << true << QStringLiteral("this.__defineGetter__('FindProxyForURL', function() { while (true) {} });")
            << false << none << true << 1 << QStringLiteral("ran longer than");
        QTest::newRow("answer converts forever")
            << true
            << QStringLiteral("function FindProxyForURL(url, host) {\n"
                              "  return { toString: function() { for (;;) {} } };\n"
                              "}")
            << false << none << true << 1 << QStringLiteral("ran longer than");
        QTest::newRow("answer converts to text")
            << true
            << QStringLiteral("function FindProxyForURL(url, host) {\n"
                              "  return { toString: function() { return 'PROXY obj:7'; } };\n"
                              "}")
            << false << QStringList {"http obj 7"} << false << 0 << QString();
        QTest::newRow("exception converts forever at load")
            << true << QStringLiteral("throw { toString: function() { while (true) {} } };") << true << none << true
            << 1 << QStringLiteral("ran longer than");
        QTest::newRow("this is the global object")
            << true
            << QStringLiteral("Function.prototype.call = null;\n"
                              "function FindProxyForURL(url, host) {\n"
                              "  return typeof this.isInNet == 'function' ? 'PROXY global:1' : 'DIRECT';\n"
                              "}")
            << false << QStringList {"http global 1"} << false << 0 << QString();
        QTest::newRow("recurses without end")
            << true << QStringLiteral("function FindProxyForURL(url, host) { return FindProxyForURL(url, host); }")
            << false << none << true << 1 << QStringLiteral("Got an invalid reply when calling");
    }

    void query()
    {
        QFETCH(bool, hasScript);
        QFETCH(QString, script);
        QFETCH(bool, errorAtLoad);
        QFETCH(QStringList, proxies);
        QFETCH(bool, errorAfterQuery);
        QFETCH(int, unsupported);
        QFETCH(QString, warning);

        CLogCapture log;
        CAutoConfigProxyFactory factory;
        if (hasScript)
            factory.setScript(script);
        QCOMPARE(factory.hasScriptError(), errorAtLoad);

        const QList<QNetworkProxy> answer =
            factory.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://www.example.org/index.html"))));
        QCOMPARE(pacScriptDescribe(answer), proxies);
        QCOMPARE(factory.hasScriptError(), errorAfterQuery);
        QCOMPARE(pacScriptCount(log.texts(), QStringLiteral("unsupported proxy")), unsupported);
        if (!warning.isEmpty())
            QVERIFY2(log.contains(warning), qPrintable(log.texts().join(QLatin1Char('\n'))));
    }

    // The script's last statement is an error object without an exception
    // pending: the load fails with an empty warning text.
    void errorObjectAtLoadWarnsEmpty()
    {
        CLogCapture log;
        Script script(QStringLiteral("function FindProxyForURL(url, host) { return 'DIRECT'; }\nnew Error('x');"));
        QVERIFY(script.hasError());
        QVERIFY(log.texts().contains(QString()));
        QCOMPARE(script.evaluate(QUrl(QStringLiteral("http://a.example/"))), QStringLiteral("DIRECT"));
    }

    void arguments_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expectedUrl");
        QTest::addColumn<QString>("expectedHost");

        QTest::newRow("plain") << "http://www.example.org/a/b.html" << "http://www.example.org/a/b.html"
                               << "www.example.org";
        QTest::newRow("port and path") << "https://Host.Example:8443/dav/x%20y"
                                       << "https://host.example:8443/dav/x y" << "host.example";
        QTest::newRow("user, password, query and fragment stay out")
            << "https://user:secret@host.example/space?P1RID=key#frag" << "https://host.example/space"
            << "host.example";
        QTest::newRow("IPv6 host") << "http://[::1]:8080/" << "http://[::1]:8080/" << "::1";
    }

    void arguments()
    {
        QFETCH(QString, url);
        QFETCH(QString, expectedUrl);
        QFETCH(QString, expectedHost);

        Script script(QStringLiteral("function FindProxyForURL(url, host) { return url + '|' + host; }"));
        QVERIFY(!script.hasError());
        QCOMPARE(script.evaluate(QUrl(url)), expectedUrl + QLatin1Char('|') + expectedHost);
        QVERIFY(!script.hasError());
    }

    void exEntryGetsTheSameArguments()
    {
        Script script(QStringLiteral("function FindProxyForURLEx(url, host) { return url + '|' + host; }"));
        QCOMPARE(script.evaluate(QUrl(QStringLiteral("http://a.example:81/p"))),
            QStringLiteral("http://a.example:81/p|a.example"));
    }

    void failedEvaluationGivesNullText()
    {
        Script script(QStringLiteral("function FindProxyForURL(url, host) { throw new Error('x'); }"));
        QVERIFY(script.evaluate(QUrl(QStringLiteral("http://a.example/"))).isNull());
        Script notAFunction(QStringLiteral("var FindProxyForURL = {};"));
        const QString answer = notAFunction.evaluate(QUrl(QStringLiteral("http://a.example/")));
        QVERIFY(answer.isEmpty());
        QVERIFY(!answer.isNull());
    }

    void globalsSurviveBetweenQueries()
    {
        CAutoConfigProxyFactory factory;
        factory.setScript(QStringLiteral("var calls = 0;\n"
                                         "function FindProxyForURL(url, host) { calls++; return 'PROXY p' + calls + ':1'; }"));
        const QNetworkProxyQuery query(QUrl(QStringLiteral("http://a.example/")));
        QCOMPARE(pacScriptDescribe(factory.queryProxy(query)), QStringList {"http p1 1"});
        QCOMPARE(pacScriptDescribe(factory.queryProxy(query)), QStringList {"http p2 1"});
    }

    void credentialsOfTheProxyEntry()
    {
        CAutoConfigProxyFactory factory;
        factory.setScript(pacScriptAnswering("PROXY user:pw@alpha:3128"));
        const QList<QNetworkProxy> proxies =
            factory.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://a.example/"))));
        QCOMPARE(proxies.size(), 1);
        QCOMPARE(proxies.first().hostName(), QStringLiteral("alpha"));
        QCOMPARE(proxies.first().port(), quint16(3128));
        QCOMPARE(proxies.first().user(), QStringLiteral("user"));
        QCOMPARE(proxies.first().password(), QStringLiteral("pw"));
    }

    void setScriptReplacesTheScript()
    {
        CAutoConfigProxyFactory factory;
        factory.setScript(QStringLiteral("syntax error here ("));
        QVERIFY(factory.hasScriptError());
        factory.setScript(pacScriptAnswering("PROXY beta:1"));
        QVERIFY(!factory.hasScriptError());
        QCOMPARE(pacScriptDescribe(factory.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://a.example/"))))),
            QStringList {"http beta 1"});
    }

    // After a run was cut off the engine answers the next query normally.
    void usableAfterAnAbortedRun()
    {
        CAutoConfigProxyFactory factory;
        factory.setScript(QStringLiteral("var spin = true;\n"
                                         "function FindProxyForURL(url, host) {\n"
                                         "  if (spin) { spin = false; while (true) {} }\n"
                                         "  return 'PROXY after:2';\n"
                                         "}"));
        const QNetworkProxyQuery query(QUrl(QStringLiteral("http://a.example/")));
        QCOMPARE(pacScriptDescribe(factory.queryProxy(query)), QStringList {"none"});
        QVERIFY(factory.hasScriptError());
        QCOMPARE(pacScriptDescribe(factory.queryProxy(query)), QStringList {"http after 2"});
    }

    // A name server that does not answer: each lookup is given up after its
    // time-out, the run is cut off at its limit and answers no proxy with
    // one warning, and the next query is served while the lookups still hang.
    void hangingLookupAnswersTheFallback()
    {
        g_PacScriptHangReleased = false;
        const PacHostResolver previousResolver = setPacHostResolverForTesting(&pacScriptResolver);
        const qint64 previousTimeout = setPacLookupTimeoutForTesting(300);
        CLogCapture log;
        CAutoConfigProxyFactory factory;
        factory.setScript(QStringLiteral("function FindProxyForURL(url, host) {\n"
                                         "  if (host == 'hang.example') { while (true) dnsResolve(host); }\n"
                                         "  return 'PROXY ' + dnsResolve(host) + ':8080';\n"
                                         "}"));
        const QStringList hung
            = pacScriptDescribe(factory.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://hang.example/")))));
        const QStringList next
            = pacScriptDescribe(factory.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://ok.example/")))));
        const bool stillHanging = pacRunningLookupsForTesting() > 0;
        g_PacScriptHangReleased = true;
        const QDeadlineTimer ended(60000);
        while (pacRunningLookupsForTesting() > 0 && !ended.hasExpired())
            QThread::msleep(5);
        setPacHostResolverForTesting(previousResolver);
        setPacLookupTimeoutForTesting(previousTimeout);
        QCOMPARE(pacRunningLookupsForTesting(), 0);

        QCOMPARE(hung, QStringList {"none"});
        // Answered while the name server still kept every lookup; had the
        // caller given up on the run instead, the engine would refuse the
        // next query as still busy.
        QVERIFY(stillHanging);
        QVERIFY2(next == QStringList {"http 192.0.2.7 8080"},
            qPrintable(next.join(QLatin1Char(' ')) + QLatin1Char('\n') + log.texts().join(QLatin1Char('\n'))));
        QCOMPARE(pacScriptCount(log.texts(),
                     QStringLiteral("Stopped the proxy auto-config script: it ran longer than 1500 ms.")),
            1);
        QCOMPARE(log.withTag(QStringLiteral("[Warning]")).size(), 2);
    }

    // A lookup worker still waiting after the script's factory and the
    // process's statics are gone ends without harm: the child's system
    // lookup of "localhost" resolves a loopback address, and the same
    // lookup, let go only during the exit, runs to its end there without
    // a word from Qt, and the child exits 0.
    void abandonedLookupOutlivesTheProcessStatics()
    {
        QProcess probe;
        probe.start(testHelperPath(QStringLiteral("paclookupprobe")), QStringList());
        QVERIFY2(probe.waitForFinished(120000), qPrintable(probe.errorString()));
        const QByteArray out = probe.readAllStandardOutput();
        const QByteArray err = probe.readAllStandardError();
        QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0,
            (out + err).constData());
        const int resolved = out.indexOf("RESOLVED ");
        QVERIFY2(resolved >= 0, out.constData());
        const QByteArray address = out.mid(resolved + 9, out.indexOf('\n', resolved) - resolved - 9);
        QVERIFY2(QHostAddress(QString::fromLatin1(address)).isLoopback(), out.constData());
        QVERIFY2(out.contains("ABANDONED 1\n"), out.constData());
        QVERIFY2(out.contains("WORKER ENDED\n"), out.constData());
        // Nothing of Qt's was touched once the process had begun to exit.
        QVERIFY2(!out.contains("LATE QT MESSAGE"), out.constData());
    }

    // A script that piles up data is cut off once the process has grown by
    // the memory limit; the time limit here is only a safety net.
    void memoryBound()
    {
        const qint64 previousTime = Script::setRunTimeLimitForTesting(300000);
        const qint64 previousMemory = Script::setMemoryLimitForTesting(16LL * 1024 * 1024);
        CLogCapture log;
        CAutoConfigProxyFactory factory;
        factory.setScript(QStringLiteral("function FindProxyForURL(url, host) {\n"
                                         "  var s = 'x';\n"
                                         "  for (var i = 0; i < 18; i++) s += s;\n"
                                         "  var kept = [];\n"
                                         "  for (;;) kept.push((s + kept.length).toUpperCase());\n"
                                         "}"));
        Script::setRunTimeLimitForTesting(previousTime);
        Script::setMemoryLimitForTesting(previousMemory);
        QVERIFY(!factory.hasScriptError());
        const QList<QNetworkProxy> answer =
            factory.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://a.example/"))));
        QCOMPARE(pacScriptDescribe(answer), QStringList {"none"});
        QVERIFY(factory.hasScriptError());
        QVERIFY2(log.contains(QStringLiteral("took more than")), qPrintable(log.texts().join(QLatin1Char('\n'))));
    }

    // The application-wide factory is asked from every thread that opens
    // connections: the queries take turns on the one engine.
    void queriesFromSeveralThreads()
    {
        CAutoConfigProxyFactory factory;
        factory.setScript(QStringLiteral("var calls = 0;\n"
                                         "function FindProxyForURL(url, host) { calls++; return 'PROXY p:' + calls; }"));
        constexpr int threadCount = 4;
        constexpr int queriesPerThread = 25;
        std::vector<std::unique_ptr<QThread>> threads;
        QMutex portsMutex;
        QSet<int> ports;
        for (int t = 0; t < threadCount; ++t)
        {
            threads.emplace_back(QThread::create([&factory, &portsMutex, &ports]() {
                for (int i = 0; i < queriesPerThread; ++i)
                {
                    const QList<QNetworkProxy> proxies =
                        factory.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://a.example/"))));
                    QMutexLocker locker(&portsMutex);
                    ports.insert(proxies.size() == 1 ? int(proxies.first().port()) : -1);
                }
            }));
            threads.back()->start();
        }
        for (const auto &thread : threads)
            QVERIFY(thread->wait(120000));
        QCOMPARE(ports.size(), threadCount * queriesPerThread);
        QVERIFY(!ports.contains(-1));
        QVERIFY(!factory.hasScriptError());
    }

    // The script gets the library, not the host: no file, process or
    // network objects beyond the library's functions.
    void sandbox_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("require") << "require";
        QTest::newRow("XMLHttpRequest") << "XMLHttpRequest";
        QTest::newRow("importExtension") << "importExtension";
        QTest::newRow("qt") << "qt";
        QTest::newRow("File") << "File";
        QTest::newRow("Process") << "Process";
        QTest::newRow("print") << "print";
    }

    void sandbox()
    {
        QFETCH(QString, name);
        Script script(QStringLiteral("function FindProxyForURL(url, host) { return typeof %1; }").arg(name));
        QCOMPARE(script.evaluate(QUrl(QStringLiteral("http://a.example/"))), QStringLiteral("undefined"));
    }
};

KM_TEST_MAIN(TestPacScript)

#include "tst_pacscript.moc"
