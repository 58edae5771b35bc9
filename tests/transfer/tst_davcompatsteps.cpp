/*
 * Drives WebDAV test steps against a local HTTP server and checks the request each one sends, the
 * verdict it draws from a canned reply and the signal it leaves with. A table of makers builds a
 * step by class name, and a small state machine runs it until one of its three signals leads to
 * the final state. The data tables use the same class names as keys, so a row and its maker have
 * to agree on the spelling. The server holds the default reply and the request log, which is why a
 * reply has to be set before the machine starts and why a new server is made for each test
 * function or row.
 */
#include <QtTest>

#include <QFinalState>
#include <QRegularExpression>
#include <QStateMachine>

#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"
#include "transfer/HTTPImpl.h"
#include "db/TransferUrl.h"
#include "transfer/WebDavTestStep.h"

namespace {

using DavcompatstepsMaker = std::function<CWebDavTestStep *(QSharedPointer<CHTTPImpl>, const QUrl &, QState *)>;

// Binds a step class to a common signature, so that the tables can choose the class at run time.
// The title "Step" and the number 3 are fixed here, and requests() expects exactly these two
// values back in the progress signal.
template<class TStep>
DavcompatstepsMaker davcompatstepsMaker()
{
    return [](QSharedPointer<CHTTPImpl> http, const QUrl &url, QState *parent) {
        return new TStep(QStringLiteral("Step"), http, url, TStep::resultName(), 3, parent);
    };
}

// The maker of each step class by name, for the tables.
DavcompatstepsMaker davcompatstepsStep(const QString &name)
{
    // Built on the first call and kept for the whole run. The makers hold no state, so sharing
    // them between tests carries nothing over.
    static const QMap<QString, DavcompatstepsMaker> makers = {
        {"CPre1", davcompatstepsMaker<CPre1>()},
        {"CTest1", davcompatstepsMaker<CTest1>()},
        {"CTest2", davcompatstepsMaker<CTest2>()},
        {"CTest3", davcompatstepsMaker<CTest3>()},
        {"CTest4", davcompatstepsMaker<CTest4>()},
        {"CTest5", davcompatstepsMaker<CTest5>()},
        {"CTest6", davcompatstepsMaker<CTest6>()},
        {"CTest7", davcompatstepsMaker<CTest7>()},
        {"CTest8", davcompatstepsMaker<CTest8>()},
        {"CTest9", davcompatstepsMaker<CTest9>()},
        {"CTest10", davcompatstepsMaker<CTest10>()},
        {"CTest11", davcompatstepsMaker<CTest11>()},
        {"CTest12", davcompatstepsMaker<CTest12>()},
        {"CTest13", davcompatstepsMaker<CTest13>()},
        {"CCleanup1Test", davcompatstepsMaker<CCleanup1Test>()},
        {"CCleanup2Test", davcompatstepsMaker<CCleanup2Test>()},
        {"CCleanup3Test", davcompatstepsMaker<CCleanup3Test>()},
        {"CCleanup4Test", davcompatstepsMaker<CCleanup4Test>()},
        {"CCleanup5Test", davcompatstepsMaker<CCleanup5Test>()},
        {"CCleanup6Test", davcompatstepsMaker<CCleanup6Test>()},
    };
    // An unknown name gives an empty std::function, and calling that throws
    // std::bad_function_call. A new step class therefore needs an entry above before a table row
    // can name it.
    return makers.value(name);
}

// One step in a machine of its own: each of its three signals ends the run.
struct DavcompatstepsRun
{
    // Owns the step and the final state as their parent, so the two raw pointers below are valid
    // as long as this struct is and must not be deleted.
    QStateMachine machine;
    CWebDavTestStep *step = nullptr;
    QFinalState *done = nullptr;

    // The final state has to exist before connectState() can take it as a target, and the step has
    // to be a child of the machine before it can be its initial state.
    DavcompatstepsRun(const DavcompatstepsMaker &make, QSharedPointer<CHTTPImpl> http, const QUrl &url)
    {
        step = make(http, url, &machine);
        done = new QFinalState(&machine);
        // The third target is the one for a retry. Sending it to the final state as well keeps a
        // failing step from being entered again, so one run makes one attempt.
        step->connectState(done, done, done);
        machine.setInitialState(step);
    }

    // Runs the machine until it finishes, or returns false after 60 seconds. start() only
    // schedules the start, so the wait has to spin the event loop, and the spy is made first so
    // that the finish cannot be missed.
    bool runOnce()
    {
        QSignalSpy finished(&machine, &QStateMachine::finished);
        machine.start();
        return finished.wait(60000);
    }
};

} // namespace

class TestDavCompatSteps : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CHttpTestServer> m_Server;

    // Makes a new engine for each call, so no two runs share connection state.
    QSharedPointer<CHTTPImpl> engine() const { return QSharedPointer<CHTTPImpl>(new CHTTPImpl()); }
    // Asks the server for the address at each call, so it may only be used between init() and
    // cleanup(). The trailing slash matters because the tests expect names to be appended directly
    // below this folder.
    QUrl folderUrl() const { return QUrl(m_Server->url(QStringLiteral("/base/.kavrimond/tst/"))); }

private slots:
    void init()
    {
        m_Server.reset(new CHttpTestServer);
        // A failure here makes Qt Test skip the test function, so no step runs against a server
        // that does not listen.
        QVERIFY(m_Server->isListening());
    }

    void cleanup() { m_Server.reset(); }

    void contents()
    {
        const QList<QByteArray> contents
            = {CWebDavTestStep::FirstContent, CWebDavTestStep::SecondContent, CWebDavTestStep::ThirdContent};
        // Each content has to be exactly 32 lowercase hex digits. The length counts as much as the
        // alphabet: the HEAD rows further down compare with 32, and the range request takes the
        // first half.
        const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
        for (const QByteArray &content : contents)
            QVERIFY2(hex.match(QString::fromLatin1(content)).hasMatch(), content.constData());
        QVERIFY(contents.at(0) != contents.at(1) && contents.at(1) != contents.at(2) && contents.at(0) != contents.at(2));
        // The first 16 bytes alone have to tell the two contents apart. CTest11 fetches just bytes
        // 0 to 15 and decides from them whether the second upload replaced the first; with a
        // common prefix it could not decide.
        QVERIFY(contents.at(0).left(16) != contents.at(1).left(16));
    }

    void result()
    {
        CWebDavTestStep::CResult result(QStringLiteral("GET"));
        // The status -1 stands for no reply yet, which no HTTP status can be mistaken for.
        QCOMPARE(result.m_Status, -1);
        QVERIFY(!result.m_Passed);
        QCOMPARE(result.m_Name, QStringLiteral("GET"));
        result.m_Status = 200;
        result.m_Passed = true;
        result.m_Data = "body";
        result.m_NetworkError = QNetworkReply::ContentNotFoundError;
        result.insertAttribute(QLatin1String("PROGRESSENABLED"), true);
        // A second insert under the same name has to replace the value, not add another one.
        result.insertAttribute(QLatin1String("PROGRESSENABLED"), false);
        QCOMPARE(result.getAttribute(QStringLiteral("PROGRESSENABLED")), QVariant(false));
        QVERIFY(!result.getAttribute(QStringLiteral("OTHER")).isValid());
        // Clears the status, the verdict, the attributes and the body. The name and the network
        // error stay, as the last two checks pin down, so code that reuses a result cannot rely on
        // reset() to clear an old error.
        result.reset();
        QCOMPARE(result.m_Status, -1);
        QVERIFY(!result.m_Passed);
        QVERIFY(result.m_Attributes.isEmpty());
        QVERIFY(result.m_Data.isEmpty());
        QCOMPARE(result.m_Name, QStringLiteral("GET"));
        QCOMPARE(result.m_NetworkError, QNetworkReply::ContentNotFoundError);
    }

    void nullEngineIsReported()
    {
        CLogCapture log;
        // Declared before the step so that the step is destroyed first and leaves its parent. In
        // the other order the parent would try to delete an object on the stack.
        QState parent;
        CTest1 step(QStringLiteral("T"), QSharedPointer<CHTTPImpl>(), QUrl(), QStringLiteral("PROPFIND"), 1, &parent);
        // The constructor only reports the missing engine and still returns, so the step exists
        // afterwards but is never entered here.
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("m_HttpImpl")});
    }

    // The request of each step: method, path below the folder and, for
    // moves and puts, the destination or body.
    void requests_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        // For the other methods this is a header line in the form "Name: value". An empty value
        // means that requests() checks nothing beyond the method and path.
        QTest::addColumn<QByteArray>("extra");
        // Folder names end with a slash and file names do not, because the path is compared byte
        // by byte.
        const QByteArray created = "60ca9306988b4de5ae4bb263c60a051e/";
        const QByteArray missing = "4d98c940d9697757a80c7ce73e09a69b/";
        const QByteArray a = "fffa41cae6086dff93debe2dd77e9e9f";
        const QByteArray b = "1569766deb602efe4166623aeafb0738";
        const QByteArray c = "599e5aa77d4f1e6df2ca3fce84c7b1fa";
        // The empty path means the folder itself. CCleanup6Test, the last row, uses it too and so
        // removes what this step creates.
        QTest::newRow("CPre1") << "CPre1" << QByteArray("MKCOL") << QByteArray() << QByteArray();
        QTest::newRow("CTest1") << "CTest1" << QByteArray("PROPFIND") << missing << QByteArray("Depth: 0");
        QTest::newRow("CTest2") << "CTest2" << QByteArray("MKCOL") << created << QByteArray();
        QTest::newRow("CTest3") << "CTest3" << QByteArray("PROPFIND") << created << QByteArray("Depth: 0");
        // Sends the same request as CTest2 on purpose: the folder is there by then, and
        // verdicts_data() accepts the 405 that answers a repeated MKCOL.
        QTest::newRow("CTest4") << "CTest4" << QByteArray("MKCOL") << created << QByteArray();
        QTest::newRow("CTest5") << "CTest5" << QByteArray("PUT") << a << CWebDavTestStep::FirstContent;
        QTest::newRow("CTest6") << "CTest6" << QByteArray("PUT") << a << CWebDavTestStep::SecondContent;
        QTest::newRow("CTest7") << "CTest7" << QByteArray("PUT") << b << CWebDavTestStep::ThirdContent;
        // Run in order, the steps write file a twice, write b once, move a to c and then try to
        // move c onto the existing b. That second move should be refused, so the later reads of c
        // should meet the second content.
        QTest::newRow("CTest8") << "CTest8" << QByteArray("MOVE") << a << c;
        QTest::newRow("CTest9") << "CTest9" << QByteArray("MOVE") << c << b;
        QTest::newRow("CTest10") << "CTest10" << QByteArray("HEAD") << c << QByteArray();
        QTest::newRow("CTest11") << "CTest11" << QByteArray("GET") << c << QByteArray("Range: bytes=0-15");
        QTest::newRow("CTest12") << "CTest12" << QByteArray("GET") << c << QByteArray();
        QTest::newRow("CTest13") << "CTest13" << QByteArray("DELETE") << c << QByteArray();
        QTest::newRow("CCleanup1Test") << "CCleanup1Test" << QByteArray("DELETE") << created << QByteArray();
        QTest::newRow("CCleanup2Test") << "CCleanup2Test" << QByteArray("DELETE") << missing << QByteArray();
        QTest::newRow("CCleanup3Test") << "CCleanup3Test" << QByteArray("DELETE") << a << QByteArray();
        QTest::newRow("CCleanup4Test") << "CCleanup4Test" << QByteArray("DELETE") << b << QByteArray();
        QTest::newRow("CCleanup5Test") << "CCleanup5Test" << QByteArray("DELETE") << c << QByteArray();
        QTest::newRow("CCleanup6Test") << "CCleanup6Test" << QByteArray("DELETE") << QByteArray() << QByteArray();
    }

    void requests()
    {
        QFETCH(QString, step);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, extra);
        // One reply serves all rows, although some steps do not accept a 200. That does no harm
        // here, as success and retry both end the run and only the request is examined.
        m_Server->setDefaultReply(CHttpTestServer::Reply(200, "ok"));
        DavcompatstepsRun run(davcompatstepsStep(step), engine(), folderUrl());
        QSignalSpy progress(run.step, &CWebDavTestStep::progress);
        QVERIFY(run.runOnce());
        // Exactly one request also shows that no step sends a probe of its own before the real
        // request.
        QCOMPARE(m_Server->requestCount(), 1);
        const CHttpTestServer::Request request = m_Server->requests().first();
        QCOMPARE(request.method, method);
        QCOMPARE(request.path, "/base/.kavrimond/tst/" + path);
        QCOMPARE(progress.size(), 1);
        QCOMPARE(progress.first().at(0).toInt(), 3);
        QCOMPARE(progress.first().at(1).toString(), QStringLiteral("Step"));
        if (method == "PUT") {
            QCOMPARE(request.body, extra);
            QCOMPARE(request.header("Overwrite"), QByteArray("T"));
        } else if (method == "MOVE") {
            // Only the end of the destination is compared, so the test does not depend on the
            // scheme, host and port in front of the path.
            QVERIFY2(request.header("Destination").endsWith("/base/.kavrimond/tst/" + extra),
                request.header("Destination").constData());
            // With "F" a server has to refuse a move onto an existing target, which is the 412
            // that CTest9 counts as a pass.
            QCOMPARE(request.header("Overwrite"), QByteArray("F"));
        } else if (!extra.isEmpty()) {
            // Splits the header line at the colon and skips the space after it. For "Depth: 0" the
            // colon is at index 5, so the name is "Depth" and the value starts at index 7 with
            // "0".
            const QByteArray name = extra.left(extra.indexOf(':'));
            QCOMPARE(request.header(name), extra.mid(extra.indexOf(':') + 2));
        }
        // The row has no header to compare, so the absence is checked here: CTest12 needs the
        // whole file, while CTest11 asks for a range of the same one.
        if (step == QLatin1String("CTest12"))
            QVERIFY(!request.hasHeader("Range"));
    }

    // (step class, reply) -> verdict and attributes. The error flag comes
    // from the engine: a status it counts as a network error sets it.
    void verdicts_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<int>("status");
        // An empty value leaves the header to the server; verdicts() sets it only when a row gives
        // one.
        QTest::addColumn<QByteArray>("contentLength");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("passed");
        QTest::addColumn<QVariantMap>("attributes");
        const QVariantMap none;
        QTest::newRow("CPre1 201") << "CPre1" << 201 << QByteArray() << QByteArray() << true << none;
        // A folder that already exists is as good as a new one, so 405 passes like 201, while 409
        // does not.
        QTest::newRow("CPre1 405 exists") << "CPre1" << 405 << QByteArray() << QByteArray() << true << none;
        QTest::newRow("CPre1 409") << "CPre1" << 409 << QByteArray() << QByteArray() << false << none;
        // Both 404 and 207 are clear answers about a folder that may or may not exist, so both
        // pass. CTest3 asks about a folder that must exist, and there 404 fails.
        QTest::newRow("CTest1 404") << "CTest1" << 404 << QByteArray() << QByteArray() << true << none;
        QTest::newRow("CTest1 207") << "CTest1" << 207 << QByteArray() << QByteArray() << true << none;
        QTest::newRow("CTest1 500") << "CTest1" << 500 << QByteArray() << QByteArray() << false << none;
        QTest::newRow("CTest2 405") << "CTest2" << 405 << QByteArray() << QByteArray() << true << none;
        QTest::newRow("CTest3 207") << "CTest3" << 207 << QByteArray() << QByteArray() << true << none;
        QTest::newRow("CTest3 404") << "CTest3" << 404 << QByteArray() << QByteArray() << false << none;
        QTest::newRow("CTest4 405") << "CTest4" << 405 << QByteArray() << QByteArray() << true << none;
        QTest::newRow("CTest5 201") << "CTest5" << 201 << QByteArray() << QByteArray() << true << none;
        QTest::newRow("CTest6 204") << "CTest6" << 204 << QByteArray() << QByteArray() << true << none;
        QTest::newRow("CTest6 403") << "CTest6" << 403 << QByteArray() << QByteArray() << false << none;
        // A plain 200 is not enough for this upload; it takes 201 or 204.
        QTest::newRow("CTest7 200") << "CTest7" << 200 << QByteArray() << QByteArray() << false << none;
        QTest::newRow("CTest7 201") << "CTest7" << 201 << QByteArray() << QByteArray() << true << none;
        QTest::newRow("CTest7 204") << "CTest7" << 204 << QByteArray() << QByteArray() << true << none;
        QTest::newRow("CTest8 201") << "CTest8" << 201 << QByteArray() << QByteArray() << true << none;
        QTest::newRow("CTest8 200") << "CTest8" << 200 << QByteArray() << QByteArray() << false << none;
        // The verdict is turned round for this step: the refusal passes, and a move that goes
        // through fails, because it would have overwritten the existing file.
        QTest::newRow("CTest9 412") << "CTest9" << 412 << QByteArray() << QByteArray() << true << none;
        QTest::newRow("CTest9 201") << "CTest9" << 201 << QByteArray() << QByteArray() << false << none;
        QTest::newRow("CTest9 204") << "CTest9" << 204 << QByteArray() << QByteArray() << false << none;
        // A 200 passes whatever the length is. The length only decides the attribute, which is
        // true for 32, the size of each test content, and false for 31 or none.
        QTest::newRow("CTest10 with length 32")
            << "CTest10" << 200 << QByteArray("32") << QByteArray() << true
            << QVariantMap {{"VERIFICATIONWITHHEAD", true}};
        QTest::newRow("CTest10 with length 31")
            << "CTest10" << 200 << QByteArray("31") << QByteArray() << true
            << QVariantMap {{"VERIFICATIONWITHHEAD", false}};
        QTest::newRow("CTest10 length 0")
            << "CTest10" << 200 << QByteArray() << QByteArray() << true
            << QVariantMap {{"VERIFICATIONWITHHEAD", false}};
        // The right length does not help without a good status: the step fails, and the attribute
        // is still recorded as false.
        QTest::newRow("CTest10 404") << "CTest10" << 404 << QByteArray("32") << QByteArray() << false
                                     << QVariantMap {{"VERIFICATIONWITHHEAD", false}};
        const QByteArray first16 = CWebDavTestStep::FirstContent.left(16);
        const QByteArray second16 = CWebDavTestStep::SecondContent.left(16);
        // Two facts come from one reply. Bytes of the second content show that the overwrite
        // worked, and a 206 with just 16 bytes shows that the range was honoured; the full 32
        // bytes in the next row turn only the second fact to false.
        QTest::newRow("CTest11 range of the second")
            << "CTest11" << 206 << QByteArray() << second16 << true
            << QVariantMap {{"UPLOADOVERWRITEENABLED", true}, {"PROGRESSENABLED", true}};
        QTest::newRow("CTest11 full body")
            << "CTest11" << 200 << QByteArray() << CWebDavTestStep::SecondContent << true
            << QVariantMap {{"UPLOADOVERWRITEENABLED", true}, {"PROGRESSENABLED", false}};
        QTest::newRow("CTest11 first content kept")
            << "CTest11" << 206 << QByteArray() << first16 << true
            << QVariantMap {{"UPLOADOVERWRITEENABLED", false}, {"PROGRESSENABLED", true}};
        QTest::newRow("CTest11 404") << "CTest11" << 404 << QByteArray() << QByteArray() << false
                                     << QVariantMap {{"UPLOADOVERWRITEENABLED", false}, {"PROGRESSENABLED", false}};
        QTest::newRow("CTest12 first") << "CTest12" << 200 << QByteArray() << CWebDavTestStep::FirstContent << true
                                       << none;
        QTest::newRow("CTest12 second") << "CTest12" << 200 << QByteArray() << CWebDavTestStep::SecondContent
                                        << true << none;
        // The whole body has to equal the first or the second content. The third belongs to
        // another file, and the 16 bytes of the next row but one are a correct start but not the
        // whole.
        QTest::newRow("CTest12 third") << "CTest12" << 200 << QByteArray() << CWebDavTestStep::ThirdContent
                                       << false << none;
        QTest::newRow("CTest12 cut") << "CTest12" << 200 << QByteArray() << second16 << false << none;
        QTest::newRow("CTest13 404") << "CTest13" << 404 << QByteArray() << QByteArray() << true << none;
        QTest::newRow("CTest13 403") << "CTest13" << 403 << QByteArray() << QByteArray() << false << none;
        // Three rows for each of the six cleanup steps, 18 in all. A target that is already gone
        // counts as cleaned up, so 404 passes like 204, and only the refusal with 403 fails.
        for (int i = 1; i <= 6; ++i) {
            const QString name = QStringLiteral("CCleanup%1Test").arg(i);
            QTest::newRow(qPrintable(name + " 404")) << name << 404 << QByteArray() << QByteArray() << true << none;
            QTest::newRow(qPrintable(name + " 204")) << name << 204 << QByteArray() << QByteArray() << true << none;
            QTest::newRow(qPrintable(name + " 403")) << name << 403 << QByteArray() << QByteArray() << false << none;
        }
    }

    void verdicts()
    {
        QFETCH(QString, step);
        QFETCH(int, status);
        QFETCH(QByteArray, contentLength);
        QFETCH(QByteArray, body);
        QFETCH(bool, passed);
        QFETCH(QVariantMap, attributes);
        CHttpTestServer::Reply reply(status, body);
        if (!contentLength.isEmpty())
            reply.header("Content-Length", contentLength);
        m_Server->setDefaultReply(reply);
        DavcompatstepsRun run(davcompatstepsStep(step), engine(), folderUrl());
        QSignalSpy succeeded(run.step, &CWebDavTestStep::succeeded);
        QSignalSpy retry(run.step, &CWebDavTestStep::retry);
        QVERIFY(run.runOnce());
        // A single failure has to end in a retry, not in the final failure, since that comes only
        // with the third one. So exactly one of the two spies sees a signal.
        QCOMPARE(succeeded.size(), passed ? 1 : 0);
        QCOMPARE(retry.size(), passed ? 0 : 1);
        const CWebDavTestStep::CResult &result = run.step->getResult();
        QCOMPARE(result.m_Passed, passed);
        QCOMPARE(result.m_Status, status);
        // Compares the whole map, so an attribute that a row does not name fails the test as well.
        QCOMPARE(result.m_Attributes, attributes);
        // The body stays only for a reply outside 200 to 299.
        QCOMPARE(result.m_Data, (status >= 200 && status <= 299) ? QByteArray() : body);
    }

    // Follows the failure count of one step over several entries. The first and second 500 each
    // give a retry that enters the step again, and the third gives the final failure: two retries,
    // one failure, three requests.
    void threeFailuresThenFailedAtOnce()
    {
        m_Server->setDefaultReply(CHttpTestServer::Reply(500, "broken"));
        QStateMachine machine;
        auto *step = new CTest3(QStringLiteral("Test3"), engine(), folderUrl(), QStringLiteral("PROPFIND"), 1, &machine);
        auto *done = new QFinalState(&machine);
        // A retry enters the step again.
        step->connectState(done, done, step);
        machine.setInitialState(step);
        QSignalSpy retry(step, &CWebDavTestStep::retry);
        QSignalSpy failed(step, &CWebDavTestStep::failed);
        QSignalSpy finished(&machine, &QStateMachine::finished);
        machine.start();
        QVERIFY(finished.wait(60000));
        QCOMPARE(retry.size(), 2);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(m_Server->requestCount(), 3);
        QCOMPARE(step->getResult().m_Data, QByteArray("broken"));

        // The count survives: a fourth entry fails at once.
        machine.start();
        QVERIFY(finished.wait(60000));
        // The spies add up over both runs. The fourth entry adds a request and a failure but no
        // retry, so failing at once means without another attempt, not without asking the server.
        QCOMPARE(retry.size(), 2);
        QCOMPARE(failed.size(), 2);
        QCOMPARE(m_Server->requestCount(), 4);
    }

    // A redirect has to end in the final failure on the first attempt, with the result still at
    // its starting values. The target is on the same server, so a followed redirect would show up
    // as a second request.
    void redirectFailsWithoutJudgement()
    {
        m_Server->setDefaultReply(CHttpTestServer::Reply(301).header("Location", m_Server->url("/elsewhere").toUtf8()));
        DavcompatstepsRun run(davcompatstepsStep(QStringLiteral("CTest1")), engine(), folderUrl());
        QSignalSpy failed(run.step, &CWebDavTestStep::failed);
        QSignalSpy retry(run.step, &CWebDavTestStep::retry);
        QVERIFY(run.runOnce());
        QCOMPARE(failed.size(), 1);
        QCOMPARE(retry.size(), 0);
        QCOMPARE(run.step->getResult().m_Status, -1);
        QVERIFY(!run.step->getResult().m_Passed);
        QCOMPARE(m_Server->requestCount(), 1);
    }

    void debugForm()
    {
        m_Server->setDefaultReply(CHttpTestServer::Reply(404, "gone"));
        DavcompatstepsRun run(davcompatstepsStep(QStringLiteral("CTest3")), engine(), folderUrl());
        QVERIFY(run.runOnce());
        QString text;
        QDebug(&text) << static_cast<const CWebDavTestStep *>(run.step);
        // The second quoted field is "error" for a failed step and empty for one that passed, as
        // the HEAD run below shows.
        QVERIFY2(text.startsWith(QStringLiteral("\"PROPFIND\" \"error\" Status: 404 Error: ContentNotFoundError")),
            qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("\nData: ")) && text.contains(QStringLiteral("gone")), qPrintable(text));

        m_Server->setDefaultReply(CHttpTestServer::Reply(200).header("Content-Length", "32"));
        DavcompatstepsRun head(davcompatstepsStep(QStringLiteral("CTest10")), engine(), folderUrl());
        QVERIFY(head.runOnce());
        // QDebug appends to the string, so the earlier text has to go before startsWith() can mean
        // anything.
        text.clear();
        QDebug(&text) << static_cast<const CWebDavTestStep *>(head.step);
        QVERIFY2(text.startsWith(QStringLiteral("\"HEAD\" \"\" Status: 200")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Attribute  : \"VERIFICATIONWITHHEAD\" -> QVariant(bool, true)")),
            qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral("Data:")));

        text.clear();
        // A null step has to be accepted and print nothing; trimmed() allows for spacing that the
        // stream may add.
        QDebug(&text) << static_cast<const CWebDavTestStep *>(nullptr);
        QVERIFY(text.trimmed().isEmpty());
    }
};

KM_TEST_MAIN(TestDavCompatSteps)
#include "tst_davcompatsteps.moc"
