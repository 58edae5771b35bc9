/*
 * Runs the WebDAV compatibility test end to end, first against a real Apache and then against a
 * scripted server that hands out queued replies, and compares what the manager reports with what
 * the server received. Reply lists are built by step name, queued in request order, and consumed
 * by a run whose signals are recorded in one event structure. The scripted cases depend on this
 * order: the replies must be queued before the run starts, and one pass takes exactly 6 + 16 + 6 =
 * 28 of them. The Apache cases share one harness, started before the first case and deleted after
 * the last, so folders left by one case are still there for the next.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>

#include "kernel/Log.h"
#include "support/ApacheDavHarness.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"
#include "db/TransferUrl.h"
#include "transfer/WebDAVCompatibilityTest.h"
#include "transfer/WebDAVCompatibilityTestManager.h"
#include "transfer/WebDavTestStep.h"

namespace {

using DavcompatReply = CHttpTestServer::Reply;

// The password contains characters that delimit parts of a URL (@, : and /), so a run only
// authenticates if they survive the way into the URL and back out of it.
const char kDavcompatUser[] = "dora";
const char kDavcompatPassword[] = "p@ss:w/rd";
const char kDavcompatDevice[] = "laptop";
// Generous: every run is up to 60 requests on a loaded machine.
const int kDavcompatDeadline = 120000;

// The replies of a compatible server, in the order of a run that passes:
// six clean-up DELETEs, the 16 requests of the test stage, six DELETEs.
QList<DavcompatReply> davcompatCleanup()
{
    // 204 and 404 are mixed on purpose of the expected result: a clean-up step passes whether its
    // target was deleted or was not there, so a run with these replies still ends with a positive
    // verdict.
    return QList<DavcompatReply>() << DavcompatReply(204) << DavcompatReply(404) << DavcompatReply(204)
                                   << DavcompatReply(404) << DavcompatReply(204) << DavcompatReply(204);
}

// The test stage by step name ("Pre1a", "Pre1b", "Pre2", "Test1" ... "Test13").
QList<QPair<QString, DavcompatReply>> davcompatTestStage()
{
    // The suffixes a and b exist only in this list. Both requests come from steps with the object
    // name TestStage_Pre1, and a replacement map needs distinct keys. The 405 of Pre1a answers an
    // MKCOL on a folder that already exists and counts as passed, like the 201 of Pre1b.
    return {
        {"Pre1a", DavcompatReply(405)},
        {"Pre1b", DavcompatReply(201)},
        {"Pre2", DavcompatReply(201)},
        {"Test1", DavcompatReply(404)},
        {"Test2", DavcompatReply(201)},
        {"Test3", DavcompatReply(207, "<multistatus/>")},
        {"Test4", DavcompatReply(405)},
        {"Test5", DavcompatReply(201)},
        {"Test6", DavcompatReply(204)},
        {"Test7", DavcompatReply(201)},
        {"Test8", DavcompatReply(201)},
        {"Test9", DavcompatReply(412)},
        {"Test10", DavcompatReply(200).header("Content-Length", "32")},
        {"Test11", DavcompatReply(206, CWebDavTestStep::SecondContent.left(16))},
        {"Test12", DavcompatReply(200, CWebDavTestStep::SecondContent)},
        {"Test13", DavcompatReply(204)},
    };
}

// The test stage with some replies replaced, up to and including `until`
// (all when empty).
QList<DavcompatReply> davcompatStage(const QMap<QString, DavcompatReply> &changes, const QString &until = QString())
{
    // The stop check comes after the append, so the reply of the named step is included: with
    // "Test9" the list has 3 + 9 = 12 entries. An empty name equals no step and gives all 16. A
    // key in the changes that matches no step has no effect.
    QList<DavcompatReply> replies;
    for (const auto &step : davcompatTestStage()) {
        replies.append(changes.value(step.first, step.second));
        if (step.first == until)
            break;
    }
    return replies;
}

// Replies are matched to requests by position, not by path or method. One reply too many or too
// few shifts all later ones onto the wrong steps.
void davcompatEnqueue(CHttpTestServer &server, const QList<DavcompatReply> &replies)
{
    for (const DavcompatReply &reply : replies)
        server.enqueue(reply);
}

// What a manager reported, in order.
struct DavcompatEvents
{
    // Holds one entry per signal of the three end signals, so a test can compare both their
    // sequence and their number in a single list comparison.
    QStringList order;
    QList<int> progress;
    QStringList texts;
    QStringList failedHosts;

    // The lambdas capture this structure by address, so it must stay in place as long as the
    // manager can emit. The manager is also the context object, which ends the connections
    // together with it.
    void watch(CWebDAVCompatibilityTestManager *manager)
    {
        QObject::connect(manager, &CWebDAVCompatibilityTestManager::progress, manager,
            [this](int current, const QString &what) {
                progress.append(current);
                texts.append(what);
            });
        QObject::connect(manager, &CWebDAVCompatibilityTestManager::doTestFailed, manager,
            [this](const QString &host) {
                order.append(QStringLiteral("failed"));
                failedHosts.append(host);
            });
        QObject::connect(manager, &CWebDAVCompatibilityTestManager::finished, manager,
            [this](bool success) { order.append(success ? QStringLiteral("finished(true)") : QStringLiteral("finished(false)")); });
        QObject::connect(manager, &CWebDAVCompatibilityTestManager::doTestFinished, manager,
            [this]() { order.append(QStringLiteral("doTestFinished")); });
    }
    // Waits for doTestFinished, not for finished, because the latter comes earlier in the
    // sequence.
    bool done() const { return order.contains(QStringLiteral("doTestFinished")); }
};

} // namespace

class TestDavCompat : public QObject
{
    Q_OBJECT

private:
    // Owned by this class through a plain pointer; created in initTestCase() and null outside the
    // time between that and cleanupTestCase().
    CApacheDavHarness *m_Dav = nullptr;

    QUrl apacheUrl(const QString &path = QStringLiteral("/")) const
    {
        return CTransferUrl::fromEncoded(m_Dav->url(path).toUtf8()).getUrl();
    }
    // The setters take the decoded form and encode what a URL cannot hold as it stands, so the raw
    // constants can be passed. The URL is the only way the credentials reach the manager.
    static QUrl scriptedUrl(const CHttpTestServer &server)
    {
        QUrl url(server.url(QStringLiteral("/dav/")));
        url.setUserName(QString::fromLatin1(kDavcompatUser));
        url.setPassword(QString::fromLatin1(kDavcompatPassword));
        return url;
    }
    // Runs one manager over the URLs to its doTestFinished(); false when
    // that did not come.
    static bool runManager(const QList<QUrl> &urls, DavcompatEvents &events, bool *verdict = nullptr)
    {
        CWebDAVCompatibilityTestManager manager(urls, QString::fromLatin1(kDavcompatDevice));
        events.watch(&manager);
        // The signals are connected before the start, since a manager may emit from within
        // onStartTests(), as it does for an empty list.
        manager.onStartTests();
        QElapsedTimer timer;
        timer.start();
        // qWait() keeps the event loop running, which both the manager and the scripted server in
        // this same thread need to make progress. The deadline bounds a run that never reports its
        // end.
        while (!events.done() && timer.elapsed() < kDavcompatDeadline)
            QTest::qWait(20);
        // The verdict must be read here, while the manager and its tests still exist. It covers
        // the first test only, and without any test the caller's value stays unchanged, so callers
        // preset it to the opposite of what they expect.
        if (verdict && !manager.tests().isEmpty())
            *verdict = manager.tests().first()->getVerdict();
        return events.done();
    }

private slots:
    void initTestCase()
    {
        // A failure in this slot makes Qt Test skip all test functions, so none of them has to
        // check m_Dav.
        QVERIFY2(CApacheDavHarness::isInstalled(), "apache2-bin and apache2-utils are needed");
        m_Dav = new CApacheDavHarness(QString::fromLatin1(kDavcompatUser), QString::fromLatin1(kDavcompatPassword));
        QVERIFY2(m_Dav->start(), qPrintable(m_Dav->log()));
    }

    void cleanupTestCase()
    {
        // Also runs when initTestCase() stopped before creating the harness; deleting a null
        // pointer does nothing.
        delete m_Dav;
        m_Dav = nullptr;
    }

    // ---- The test folder --------------------------------------------------------

    void subfolder()
    {
        const QString user = QStringLiteral("dora");
        const QString device = QStringLiteral("laptop");
        // Builds the expected name independently of the tested function: the MD5 of
        // host_scheme_user_device as 32 hex digits plus a slash. A port belongs to the host part
        // only when the URL spells it out, even if it is the default, so :443 changes the hash.
        const auto md5 = [](const QString &text) {
            return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex())
                + QLatin1Char('/');
        };
        QCOMPARE(generateSubfolder(QUrl("https://dav.example.org/x/"), user, device),
            md5(QStringLiteral("dav.example.org_https_dora_laptop")));
        QCOMPARE(generateSubfolder(QUrl("https://dav.example.org:443/x/"), user, device),
            md5(QStringLiteral("dav.example.org:443_https_dora_laptop")));
        // An explicit port gives another folder; the path does not count.
        QVERIFY(generateSubfolder(QUrl("https://dav.example.org/x/"), user, device)
            != generateSubfolder(QUrl("https://dav.example.org:443/x/"), user, device));
        QCOMPARE(generateSubfolder(QUrl("https://dav.example.org/a/"), user, device),
            generateSubfolder(QUrl("https://dav.example.org/b/"), user, device));
        QVERIFY(generateSubfolder(QUrl("https://dav.example.org/"), QStringLiteral("eve"), device)
            != generateSubfolder(QUrl("https://dav.example.org/"), user, device));
    }

    void structure()
    {
        CWebDAVCompatibilityTest test(QUrl("http://127.0.0.1:1/dav/"), QString(), QString(), QStringLiteral("d"), 1);
        // 6 clean-up steps, 16 test steps and 6 clean-up steps. No request is sent here, the steps
        // exist from construction on.
        QCOMPARE(test.getNumberOfTests(), 28);
        QCOMPARE(test.getUrl().path(), QStringLiteral("/dav/.kavrimond/"));
        QVERIFY(test.getStage(QStringLiteral("CleanupBeforeStage")));
        QVERIFY(test.getStage(QStringLiteral("TestStage")));
        QVERIFY(test.getStage(QStringLiteral("CleanupAfterStage")));
        QVERIFY(!test.getStage(QStringLiteral("Other")));
        QStringList names;
        for (const CWebDavTestStep *step : test.getStage(QStringLiteral("TestStage"))->getSteps())
            names.append(step->objectName());
        QCOMPARE(names.size(), 16);
        QCOMPARE(names.mid(0, 4),
            (QStringList {"TestStage_Pre1", "TestStage_Pre1", "TestStage_Pre2", "TestStage_Test1"}));
        QCOMPARE(test.getStage(QStringLiteral("TestStage"))->getStep(QStringLiteral("Test13"))->objectName(),
            QStringLiteral("TestStage_Test13"));
        QCOMPARE(test.getResults(QStringLiteral("CleanupAfterStage")).size(), 6);
        // The capture has to be in place before the next call: asking for the results of an
        // unknown stage returns an empty list but also trips an assertion with the condition
        // "stage", which is expected here.
        CLogCapture log;
        QVERIFY(test.getResults(QStringLiteral("Other")).isEmpty());
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("stage")});
    }

    // ---- Against Apache -----------------------------------------------------------

    void apacheIsCompatible()
    {
        DavcompatEvents events;
        bool verdict = false;
        QVERIFY(runManager({apacheUrl()}, events, &verdict));
        QVERIFY2(verdict, qPrintable(m_Dav->log()));
        // The comparison is exact, so it also proves that no "failed" came in between.
        QCOMPARE(events.order, (QStringList {"finished(true)", "doTestFinished"}));
        QCOMPARE(events.progress.first(), 1);
        QCOMPARE(events.progress.last(), 28);
        QCOMPARE(events.texts.last(), QStringLiteral("CleanupAfterStage_Cleanup6"));
        // Steps of exactly one from 1 to 28 mean that no step was repeated; a restart would make
        // the value fall back to 1.
        for (int i = 1; i < events.progress.size(); ++i)
            QCOMPARE(events.progress.at(i), events.progress.at(i - 1) + 1);

        // The test folder went; the base folder stays, empty.
        const QString base = m_Dav->root() + QStringLiteral("/.kavrimond");
        QVERIFY(QFileInfo(base).isDir());
        QCOMPARE(QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        // The user's credentials answered Apache's challenge (the run passed)
        // and never stood in a request.
        const QString sub = generateSubfolder(apacheUrl(), QString::fromLatin1(kDavcompatUser),
            QString::fromLatin1(kDavcompatDevice));
        // Of the 28 requests, Pre1 sends one to the tested URL and one to the base folder, which
        // leaves 26 below the hashed folder. It is a lower bound because a request answered by a
        // challenge is sent again. The wait allows for log lines that appear late.
        QTRY_VERIFY_WITH_TIMEOUT(m_Dav->requests().filter(QStringLiteral("/.kavrimond/") + sub).size() >= 26, 60000);
        for (const QString &line : m_Dav->requests())
            QVERIFY2(!line.contains(QString::fromLatin1(kDavcompatPassword)), qPrintable(line));

        // A second run of the same user and device meets the same folder.
        const int before = m_Dav->requests().filter(QStringLiteral("DELETE /.kavrimond/") + sub + QLatin1Char(' ')).size();
        DavcompatEvents second;
        QVERIFY(runManager({apacheUrl()}, second, &verdict));
        QVERIFY(verdict);
        // The subfolder name ends in a slash and the filter adds a blank, so only requests for the
        // folder itself count, not those for entries in it. Each of the two clean-up stages
        // deletes it once, hence two more than before.
        QTRY_VERIFY_WITH_TIMEOUT(
            m_Dav->requests().filter(QStringLiteral("DELETE /.kavrimond/") + sub + QLatin1Char(' ')).size() >= before + 2,
            30000);
    }

    void apacheBelowAFolder()
    {
        QVERIFY(QDir().mkpath(m_Dav->root() + QStringLiteral("/inner")));
        // Called after mkpath() so that the new folder is already there when the root is handed
        // over.
        m_Dav->handOver(m_Dav->root());
        DavcompatEvents events;
        bool verdict = false;
        QVERIFY(runManager({apacheUrl(QStringLiteral("/inner/"))}, events, &verdict));
        QVERIFY(verdict);
        QVERIFY(QFileInfo(m_Dav->root() + QStringLiteral("/inner/.kavrimond")).isDir());
    }

    // ---- Against the scripted server ----------------------------------------------

    void credentialsAnswerTheChallenge()
    {
        CHttpTestServer server;
        // Queued ahead of the regular replies. The challenged DELETE is repeated with credentials,
        // so the run takes 1 + 28 = 29 requests and the later ones move up by one.
        server.enqueue(DavcompatReply(401).header("WWW-Authenticate", "Basic realm=\"dav\""));
        davcompatEnqueue(server, davcompatCleanup() + davcompatStage({}) + davcompatCleanup());
        DavcompatEvents events;
        bool verdict = false;
        QVERIFY(runManager({scriptedUrl(server)}, events, &verdict));
        QVERIFY(verdict);
        const QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 29);
        QVERIFY(!requests.first().hasHeader("Authorization"));
        // The header carries the decoded password, not its percent-encoded form from the URL.
        const QByteArray expected
            = "Basic " + (QByteArray(kDavcompatUser) + ':' + QByteArray(kDavcompatPassword)).toBase64();
        QCOMPARE(requests.at(1).header("Authorization"), expected);
        for (const CHttpTestServer::Request &request : requests) {
            QVERIFY2(!request.path.contains("dora") && !request.header("Host").contains("dora"), request.path.constData());
            QVERIFY(request.path.startsWith("/dav/"));
        }
        // Pre1 works on the tested URL, the second on the base folder.
        QCOMPARE(requests.at(7).method, QByteArray("MKCOL"));
        QCOMPARE(requests.at(7).path, QByteArray("/dav/"));
        QCOMPARE(requests.at(8).path, QByteArray("/dav/.kavrimond/"));
    }

    // One pass with some replies changed: every step passes, the verdict
    // still depends on what the replies tell apart.
    void verdictOfOnePass_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("verdict");
        // An empty step name means no replacement; the status and body of this row are not used.
        QTest::newRow("as it should") << "" << 0 << QByteArray() << true;
        QTest::newRow("missing folder found like the created one") << "Test1" << 207 << QByteArray() << false;
        QTest::newRow("second MKCOL like the first") << "Test4" << 201 << QByteArray() << false;
        // This row and the next spoil one of two signs each, and the verdict stays positive:
        // either one is enough. headAndRangeBothUnusable() spoils both and gets a negative one.
        QTest::newRow("HEAD without size, range honoured") << "Test10" << 200 << QByteArray() << true;
        QTest::newRow("HEAD with size, range ignored")
            << "Test11" << 200 << CWebDavTestStep::SecondContent << true;
    }

    void verdictOfOnePass()
    {
        QFETCH(QString, step);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, verdict);
        CHttpTestServer server;
        QMap<QString, DavcompatReply> changes;
        if (!step.isEmpty())
            changes.insert(step, DavcompatReply(status, body));
        davcompatEnqueue(server, davcompatCleanup() + davcompatStage(changes) + davcompatCleanup());
        DavcompatEvents events;
        // Starts as the opposite of the expected value, so a verdict that was never written cannot
        // pass for a right one.
        bool result = !verdict;
        CLogCapture log;
        QVERIFY(runManager({scriptedUrl(server)}, events, &result));
        QCOMPARE(result, verdict);
        // A negative verdict does not restart anything here: every step accepts its reply, and
        // only the evaluation at the end compares them.
        QCOMPARE(server.requestCount(), 28);
        QCOMPARE(log.contains(QStringLiteral("Server incompatible!")), !verdict);
        QCOMPARE(events.failedHosts, verdict ? QStringList() : QStringList {QStringLiteral("127.0.0.1")});
        QCOMPARE(events.progress.last(), 28);
        // On a negative verdict the last progress report keeps its number, 28, but its text
        // replaces the name of the last step.
        QCOMPARE(events.texts.last(), verdict ? QStringLiteral("CleanupAfterStage_Cleanup6") : QStringLiteral("Test Failed"));
    }

    void headAndRangeBothUnusable()
    {
        CHttpTestServer server;
        QMap<QString, DavcompatReply> changes;
        changes.insert(QStringLiteral("Test10"), DavcompatReply(200));
        changes.insert(QStringLiteral("Test11"), DavcompatReply(200, CWebDavTestStep::SecondContent));
        davcompatEnqueue(server, davcompatCleanup() + davcompatStage(changes) + davcompatCleanup());
        DavcompatEvents events;
        bool verdict = true;
        QVERIFY(runManager({scriptedUrl(server)}, events, &verdict));
        QVERIFY(!verdict);
    }

    // A server that moves onto a taken name although told not to: the step
    // fails three times, each time after a fresh clean-up.
    void overwritingMove()
    {
        CHttpTestServer server;
        QMap<QString, DavcompatReply> changes;
        changes.insert(QStringLiteral("Test9"), DavcompatReply(201));
        const QList<DavcompatReply> toMove = davcompatStage(changes, QStringLiteral("Test9"));
        davcompatEnqueue(server,
            davcompatCleanup() + toMove + davcompatCleanup() + toMove + davcompatCleanup() + toMove + davcompatCleanup());
        // The queue holds exactly the expected 60 replies. A further request would get this 500
        // and show up in the request count.
        server.setDefaultReply(DavcompatReply(500));
        DavcompatEvents events;
        bool verdict = true;
        const CLog::_Log_Level_ level = CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture log;
        // The result is kept in a variable so that the log level is restored before the first
        // check; a failing QVERIFY returns at once and would leave the debug level on for the
        // following tests.
        const bool ran = runManager({scriptedUrl(server)}, events, &verdict);
        CLog::instance()->setLogLevel(level);
        QVERIFY(ran);
        QVERIFY(!verdict);
        // The evaluation names the step that did not pass, with its form.
        QVERIFY(log.contains(QStringLiteral("TestResult for")));
        QVERIFY(log.contains(QStringLiteral("Server incompatible!")));
        QVERIFY2(log.contains(QStringLiteral("127.0.0.1 TestStage_Test9")), qPrintable(log.texts().join('|')));
        QVERIFY(log.contains(QStringLiteral("MOVE error Status: 201")));
        // Test8 passed, so the evaluation must not name it.
        QVERIFY(!log.contains(QStringLiteral("TestStage_Test8")));
        QVERIFY(!log.texts().join('|').contains(QString::fromLatin1(kDavcompatPassword)));
        QCOMPARE(server.requestCount(), 6 + 12 + 6 + 12 + 6 + 12 + 6);
        // finished(true) says that the run came to its end, not that the server is compatible;
        // that is told by the failed signal before it and by the verdict.
        QCOMPARE(events.order, (QStringList {"failed", "finished(true)", "doTestFinished"}));
        // The last pass sent only 6 + 12 + 6 = 24 requests, yet the progress closes at 28, so a
        // progress bar reaches its end after a failure too.
        QCOMPARE(events.progress.last(), 28);
        QCOMPARE(events.texts.last(), QStringLiteral("Test Failed"));
    }

    void failedStepRestartsTheRun()
    {
        CHttpTestServer server;
        QMap<QString, DavcompatReply> changes;
        changes.insert(QStringLiteral("Test5"), DavcompatReply(500));
        davcompatEnqueue(server,
            davcompatCleanup() + davcompatStage(changes, QStringLiteral("Test5")) + davcompatCleanup()
                + davcompatStage({}) + davcompatCleanup());
        DavcompatEvents events;
        bool verdict = false;
        QVERIFY(runManager({scriptedUrl(server)}, events, &verdict));
        QVERIFY(verdict);
        // Test5 is the eighth step of the test stage: 14; then back to 1.
        const int restart = events.progress.indexOf(14);
        QVERIFY(restart > 0);
        // The clean-up after the failed step is the first stage of the new run, so counting starts
        // over with it.
        QCOMPARE(events.progress.at(restart + 1), 1);
        QCOMPARE(events.progress.last(), 28);
        QCOMPARE(events.texts.last(), QStringLiteral("CleanupAfterStage_Cleanup6"));
        // 42 requests in all: the first run stops after its eighth test step and the second goes
        // through completely.
        QCOMPARE(server.requestCount(), 6 + 8 + 6 + 16 + 6);
    }

    void twoServers()
    {
        CHttpTestServer good;
        davcompatEnqueue(good, davcompatCleanup() + davcompatStage({}) + davcompatCleanup());
        // The other refuses every delete: its clean-up fails three times.
        CHttpTestServer bad;
        bad.setDefaultReply(DavcompatReply(403));
        // Built here rather than by runManager(), because the maximum and debugStatus() are needed
        // from the manager itself.
        CWebDAVCompatibilityTestManager manager({scriptedUrl(good), scriptedUrl(bad)}, QString::fromLatin1(kDavcompatDevice));
        QCOMPARE(manager.getMaximumProgress(), 56);
        DavcompatEvents events;
        events.watch(&manager);
        manager.onStartTests();
        QTRY_VERIFY_WITH_TIMEOUT(events.done(), kDavcompatDeadline);
        // One failed signal for the refusing server, but a single end for both: finished and
        // doTestFinished belong to the manager, not to a test.
        QCOMPARE(events.order, (QStringList {"failed", "finished(true)", "doTestFinished"}));
        QCOMPARE(events.failedHosts, QStringList {QStringLiteral("127.0.0.1")});
        // Each of the three attempts ends at its first DELETE, so no other step is ever sent.
        QCOMPARE(bad.requestCount(), 3);
        // Both reached 28: the sum is the maximum.
        QCOMPARE(events.progress.last(), 56);
        // A restart may lower the sum, but never below 1 or above the maximum.
        for (int value : events.progress)
            QVERIFY(value >= 1 && value <= 56);
        // Each line compares with the maximum of all tests (56).
        const CLog::_Log_Level_ level = CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture log;
        manager.debugStatus();
        CLog::instance()->setLogLevel(level);
        QVERIFY2(log.contains(QStringLiteral("127.0.0.1: 28\n127.0.0.1: 28")), qPrintable(log.texts().join('|')));
    }

    void emptyList()
    {
        CWebDAVCompatibilityTestManager manager(QList<QUrl>(), QString::fromLatin1(kDavcompatDevice));
        QCOMPARE(manager.getMaximumProgress(), 0);
        QSignalSpy finished(&manager, &CWebDAVCompatibilityTestManager::finished);
        QSignalSpy done(&manager, &CWebDAVCompatibilityTestManager::doTestFinished);
        manager.onStartTests();
        // Checked without running the event loop: finished(true) comes from within onStartTests(),
        // and doTestFinished has not been emitted by then. A caller that waits for the latter, as
        // runManager() does, cannot rely on it for an empty list.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toBool(), true);
        QCOMPARE(done.size(), 0);
    }

    void receiverDeletesTheManager()
    {
        CHttpTestServer server;
        davcompatEnqueue(server, davcompatCleanup() + davcompatStage({}) + davcompatCleanup());
        // On the heap because the handler below deletes it while it is still emitting. The manager
        // must therefore not touch its own members after this signal.
        auto *manager = new CWebDAVCompatibilityTestManager({scriptedUrl(server)}, QString::fromLatin1(kDavcompatDevice));
        QPointer<CWebDAVCompatibilityTest> test = manager->tests().first();
        QPointer<CWebDAVCompatibilityTestManager> guard = manager;
        int calls = 0;
        QObject::connect(manager, &CWebDAVCompatibilityTestManager::doTestFinished, [&]() {
            ++calls;
            // Aborting a run that has already ended must not emit doTestFinished again; a second
            // emission would raise the call count above 1.
            guard->onAbort();
            delete guard.data();
        });
        manager->onStartTests();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), kDavcompatDeadline);
        QCOMPARE(calls, 1);
        // The test object must go as well once its manager is deleted, though possibly only after
        // some turns of the event loop, hence the wait.
        QTRY_VERIFY_WITH_TIMEOUT(test.isNull(), kDavcompatDeadline);
    }
};

// The class with Q_OBJECT is defined in this source file, so the moc output is included below,
// after the class definition it refers to.
KM_TEST_MAIN(TestDavCompat)
#include "tst_davcompat.moc"
