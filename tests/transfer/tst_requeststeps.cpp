#include <QtTest>

#include <QBuffer>
#include <QFinalState>
#include <QTemporaryDir>

#include "core/Task.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"
#include "transfer/HttpProtocol.h"
#include "transfer/HttpProtocol_p.h"
#include "transfer/Transfer.h"
#include "db/TransferUrl.h"

namespace {

CTransferUrl requeststepsUrl(const CHttpTestServer &server, const QString &path)
{
    return CTransferUrl::fromEncoded(server.url(path).toUtf8());
}

// The protocol with its table steps in reach.
class RequeststepsProtocol : public CHttpProtocol
{
public:
    QState *step(EHttpRequestType type) const { return requestStep(type); }
};

// Records the end of a run and whether the machine still ran at that moment.
class RequeststepsRun
{
public:
    explicit RequeststepsRun(CHttpProtocol &protocol)
        : finished(&protocol, &CHttpProtocol::requestFinished)
    {
        m_Connection = QObject::connect(
            &protocol, &CHttpProtocol::requestFinished, &protocol, [this, &protocol](bool) {
                machineRunningAtReport = protocol.getStateMachine()->isRunning();
                protocolRunningAtReport = protocol.isRunning();
            });
    }
    // A later run of the same protocol must not reach a recorder gone.
    ~RequeststepsRun() { QObject::disconnect(m_Connection); }
    RequeststepsRun(const RequeststepsRun &) = delete;
    RequeststepsRun &operator=(const RequeststepsRun &) = delete;

    // True when the run ended, with its error flag in `error`.
    bool wait(bool *error)
    {
        if (finished.isEmpty() && !finished.wait(120000))
            return false;
        *error = finished.first().first().toBool();
        return true;
    }

    QSignalSpy finished;
    bool machineRunningAtReport = true;
    bool protocolRunningAtReport = true;

private:
    QMetaObject::Connection m_Connection;
};

// Puts the application state back to running when it goes.
class RequeststepsStoppingState
{
public:
    RequeststepsStoppingState() { CTask::setApplicationState(CTask::AppStateStopping); }
    ~RequeststepsStoppingState() { CTask::setApplicationState(CTask::AppStateRunning); }
    RequeststepsStoppingState(const RequeststepsStoppingState &) = delete;
    RequeststepsStoppingState &operator=(const RequeststepsStoppingState &) = delete;
};

} // namespace

class TestRequestSteps : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        CSwitchBoard::instance();
        CKernel::sSettings()->saved()->setFile(
            CPath(m_Home.filePath(QStringLiteral("kavrimond.settings"))));
        // The engine's abort is logged as [Log].
        CKernel::sLogger()->setLogLevel(CLog::LogLevelDebug);
    }

    // A step with the generic finish whose error leads back into itself.
    void genericFinish_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("error");
        QTest::newRow("403 retried three times") << 403 << 4 << true;
        QTest::newRow("404 retried three times") << 404 << 4 << true;
        QTest::newRow("500 ends at once") << 500 << 1 << true;
        QTest::newRow("200 succeeds") << 200 << 1 << false;
    }

    void genericFinish()
    {
        QFETCH(int, status);
        QFETCH(int, requests);
        QFETCH(bool, error);
        CHttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultReply(CHttpTestServer::Reply(status, "answer"));
        CHttpProtocol protocol;
        RequeststepsRun run(protocol);
        protocol.post("payload", requeststepsUrl(server, QStringLiteral("/post")));
        QVERIFY(protocol.isRunning());
        bool failed = !error;
        QVERIFY(run.wait(&failed));
        QCOMPARE(failed, error);
        QCOMPARE(run.finished.count(), 1);
        QCOMPARE(server.requestCount(), requests);
        // The report comes after the machine stopped.
        QVERIFY(!run.machineRunningAtReport);
        QVERIFY(!run.protocolRunningAtReport);

        const QList<ATransfer> results = protocol.getLastResults(ATransfer::eNoJob);
        QCOMPARE(results.size(), requests);
        for (const ATransfer &result : results) {
            QCOMPARE(result.getJob(), ATransfer::eNoJob);
            QCOMPARE(result.getStatus().getHttpStatusCode(), status);
            QCOMPARE(result.getStatus().getMethod(), QStringLiteral("POST"));
        }
        const QList<ATransfer> relabelled = protocol.getLastResults(ATransfer::eGetBlob);
        QCOMPARE(relabelled.size(), requests);
        for (const ATransfer &result : relabelled) {
            QCOMPARE(result.getJob(), ATransfer::eGetBlob);
            QCOMPARE(result.getStatus().getHttpStatusCode(), status);
        }
    }

    // Counters start afresh with every run, and a run drops the last one's results.
    void countersResetPerRun()
    {
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply(403));
        CHttpProtocol protocol;
        for (int pass = 1; pass <= 2; ++pass) {
            RequeststepsRun run(protocol);
            protocol.post("payload", requeststepsUrl(server, QStringLiteral("/post")));
            bool error = false;
            QVERIFY(run.wait(&error));
            QVERIFY(error);
            QCOMPARE(server.requestCount(), 4 * pass);
            QCOMPARE(protocol.getLastResults(ATransfer::eNoJob).size(), 4);
        }
    }

    // One redirect is followed inside the step, without its range.
    void redirectFollowedInsideStep()
    {
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(302).header("Location", "/moved"));
        server.enqueue(CHttpTestServer::Reply(200, "whole resource"));
        RequeststepsProtocol protocol;
        QSignalSpy entered(protocol.step(CHttpProtocol::eHttpGet), &QState::entered);
        RequeststepsRun run(protocol);
        protocol.download(requeststepsUrl(server, QStringLiteral("/original")),
            CHTTPImpl::CDownloadRange(10, 10));
        bool error = true;
        QVERIFY(run.wait(&error));
        QVERIFY(!error);
        QCOMPARE(protocol.getLastContent(), QByteArray("whole resource"));
        QCOMPARE(entered.count(), 1);

        const QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).path, QByteArray("/original"));
        QCOMPARE(requests.at(0).header("Range"), QByteArray("bytes=10-19"));
        QCOMPARE(requests.at(1).path, QByteArray("/moved"));
        QVERIFY(!requests.at(1).hasHeader("Range"));
        QCOMPARE(protocol.getContext()->getRange().length(), quint64(0));
        QCOMPARE(protocol.getLastResults(ATransfer::eNoJob).size(), 2);
    }

    void threeRedirectsFail()
    {
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply(302).header("Location", "/again"));
        CHttpProtocol protocol;
        RequeststepsRun run(protocol);
        protocol.download(requeststepsUrl(server, QStringLiteral("/start")));
        bool error = false;
        QVERIFY(run.wait(&error));
        QVERIFY(error);
        QCOMPARE(server.requestCount(), 3);
        const QList<ATransfer> results = protocol.getLastResults(ATransfer::eNoJob);
        QCOMPARE(results.size(), 3);
        QCOMPARE(results.last().getProtocolError(), ATransfer::eProtocolRedirected);
    }

    // The redirect target of a failed run does not steer the next run.
    void staleRedirectTargetIgnored()
    {
        CHttpTestServer server;
        for (int i = 0; i < 3; ++i)
            server.enqueue(CHttpTestServer::Reply(302).header("Location", "/elsewhere"));
        server.enqueue(CHttpTestServer::Reply(200, "own"));
        CHttpProtocol protocol;
        {
            RequeststepsRun run(protocol);
            protocol.download(requeststepsUrl(server, QStringLiteral("/first")));
            bool error = false;
            QVERIFY(run.wait(&error));
            QVERIFY(error);
        }
        RequeststepsRun run(protocol);
        protocol.download(requeststepsUrl(server, QStringLiteral("/second")));
        bool error = true;
        QVERIFY(run.wait(&error));
        QVERIFY(!error);
        QCOMPARE(server.requests().last().path, QByteArray("/second"));
        QCOMPARE(protocol.getLastContent(), QByteArray("own"));
    }

    void nullInitialStepStartsNothing()
    {
        CHttpTestServer server;
        CHttpProtocol protocol;
        RequeststepsRun run(protocol);
        CLogCapture log;
        const CTransferUrl url = requeststepsUrl(server, QStringLiteral("/post"));
        QVERIFY(!protocol.init(url, url.getPath(), CTransferPath(), QByteArray("x"), nullptr, 0));
        QVERIFY(log.assertConditions().contains(QStringLiteral("initialStep")));
        QVERIFY(!protocol.isRunning());
        QVERIFY(!protocol.getStateMachine()->isRunning());
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(run.finished.count(), 0);
        QCOMPARE(server.requestCount(), 0);
    }

    void initWhileRunningRefused()
    {
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply::stalled());
        RequeststepsProtocol protocol;
        RequeststepsRun run(protocol);
        const CTransferUrl url = requeststepsUrl(server, QStringLiteral("/slow"));
        protocol.post("first", url);
        QTRY_VERIFY_WITH_TIMEOUT(server.requestCount() == 1, 120000);

        CLogCapture log;
        QVERIFY(!protocol.init(url, url.getPath(), CTransferPath(), QByteArray("second"),
            protocol.step(CHttpProtocol::eHttpPost), 0));
        QVERIFY(log.assertConditions().contains(QStringLiteral("!m_StateMachine.isRunning()")));
        QVERIFY(protocol.isRunning());

        // The first run goes on until aborted; without a status it ends at once.
        protocol.abort();
        bool error = false;
        QVERIFY(run.wait(&error));
        QVERIFY(error);
        QCOMPARE(run.finished.count(), 1);
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.requests().first().body, QByteArray("first"));
        const QList<ATransfer> results = protocol.getLastResults(ATransfer::eNoJob);
        QCOMPARE(results.size(), 1);
        QCOMPARE(results.first().getStatus().error(), QNetworkReply::OperationCanceledError);
    }

    void downloadProgressCountsHeldBytes()
    {
        QByteArray served(2000, '\0');
        for (int i = 0; i < served.size(); ++i)
            served[i] = char(i * 7);
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(206, served.mid(1000))
                           .header("Content-Range", "bytes 1000-1999/2000"));
        QByteArray held = served.left(1000);
        QBuffer device(&held);
        QVERIFY(device.open(QIODevice::WriteOnly | QIODevice::Append));
        CHttpProtocol protocol;
        QSignalSpy progress(&protocol, &CHttpProtocol::downloadProgress);
        RequeststepsRun run(protocol);
        protocol.download(requeststepsUrl(server, QStringLiteral("/blob")), &device);
        bool error = true;
        QVERIFY(run.wait(&error));
        QVERIFY(!error);
        QVERIFY(!progress.isEmpty());
        for (const QList<QVariant> &report : qAsConst(progress)) {
            QVERIFY(report.at(0).toLongLong() >= 1000);
            QCOMPARE(report.at(1).toLongLong(), qint64(2000));
        }
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(2000));
        QCOMPARE(held, served);
    }

    void uploadProgressAddsOffsetAndTotal()
    {
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply(200));
        CHttpProtocol protocol;
        QSignalSpy progress(&protocol, &CHttpProtocol::uploadProgress);
        RequeststepsRun run(protocol);
        protocol.post(QByteArray(5000, 'u'), requeststepsUrl(server, QStringLiteral("/up")));
        // Stored after init, in place before the first step runs.
        protocol.getContext()->setProgressOffset(100);
        protocol.getContext()->setProgressTotalAddend(50);
        bool error = true;
        QVERIFY(run.wait(&error));
        QVERIFY(!error);
        // The whole body sent, with the offset and the total addend; the
        // network layer may add a (0, 0) report at the end.
        bool complete = false;
        for (const QList<QVariant> &report : qAsConst(progress)) {
            const qint64 bytes = report.at(0).toLongLong();
            const qint64 total = report.at(1).toLongLong();
            QVERIFY2(bytes >= 100 && total >= 50,
                qPrintable(QStringLiteral("%1 of %2").arg(bytes).arg(total)));
            complete = complete || (bytes == 5100 && total == 5050);
        }
        QVERIFY(complete);
    }

    // Without a network access manager nothing is sent and nothing would
    // ever be reported: the run ends at once.
    void refusedRequestEndsRun()
    {
        CHttpTestServer server;
        CHttpProtocol protocol;
        RequeststepsRun run(protocol);
        {
            RequeststepsStoppingState stopping;
            protocol.post("payload", requeststepsUrl(server, QStringLiteral("/post")));
            bool error = false;
            QVERIFY(run.wait(&error));
            QVERIFY(error);
        }
        QCOMPARE(run.finished.count(), 1);
        QVERIFY(!protocol.isRunning());
        const QList<ATransfer> results = protocol.getLastResults(ATransfer::eNoJob);
        QCOMPARE(results.size(), 1);
        QCOMPARE(results.first().getStatus().error(), QNetworkReply::UnknownNetworkError);
        QCOMPARE(server.requestCount(), 0);

        // Running again, the same object works.
        server.setDefaultReply(CHttpTestServer::Reply(200));
        RequeststepsRun again(protocol);
        protocol.post("payload", requeststepsUrl(server, QStringLiteral("/post")));
        bool error = true;
        QVERIFY(again.wait(&error));
        QVERIFY(!error);
        QCOMPARE(server.requestCount(), 1);
    }

    void contextClearing()
    {
        CTransferRequestContext context;
        const CTransferUrl url = CTransferUrl::fromEncoded("http://127.0.0.1:1/a/b");
        context.clear(url, CTransferPath(QStringLiteral("/a/b")),
            CTransferPath(QStringLiteral("/c")), nullptr);
        context.setData("data");
        context.setRange(CHTTPImpl::CDownloadRange(5, 6));
        context.setLogPageSize(64);
        context.setLastExistsResultSize(7);
        context.setProgressOffset(8);
        context.setProgressTotalAddend(9);
        context.setBlobUploadHash("hash");
        context.setChangeLogPage(true);
        context.appendLastError(ATransfer());
        QCOMPARE(context.url(CHttpProtocol::eDestinationPath).getPath().toString(),
            QStringLiteral("/c"));

        context.clear(url, CTransferPath(QStringLiteral("/x")), CTransferPath(), nullptr);
        QCOMPARE(
            context.url(CHttpProtocol::eSourcePath).getPath().toString(), QStringLiteral("/x"));
        QVERIFY(context.url(CHttpProtocol::eDestinationPath).getPath().isEmpty());
        QVERIFY(context.getData().isEmpty());
        QCOMPARE(context.getRange().start(), quint64(0));
        QCOMPARE(context.getRange().length(), quint64(0));
        QCOMPARE(context.getLastExistsResultSize(), qint64(0));
        QCOMPARE(context.getProgressOffset(), quint64(0));
        QCOMPARE(context.getProgressTotalAddend(), qint64(0));
        QVERIFY(context.getBlobUploadHash().isEmpty());
        QVERIFY(!context.getChangeLogPage());
        QVERIFY(context.getLastErrors().isEmpty());

        CLogCapture log;
        QCOMPARE(context.getLogPageSize(), 0);
        QVERIFY(log.assertConditions().contains(QStringLiteral("m_LogPageSize != 0")));
    }

    void destroyedDuringRun()
    {
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply::stalled());
        CTransferUrl url = requeststepsUrl(server, QStringLiteral("/slow"));
        url.setUserName(QStringLiteral("someone"));
        url.setPassword(QStringLiteral("s3cretWord"));
        auto *protocol = new CHttpProtocol();
        QSignalSpy finished(protocol, &CHttpProtocol::requestFinished);
        protocol->post("payload", url);
        QTRY_VERIFY_WITH_TIMEOUT(server.requestCount() == 1, 120000);

        CLogCapture log;
        delete protocol;
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        bool critical = false;
        for (const CLogCapture::Entry &entry : log.entries()) {
            QVERIFY2(!entry.text.contains(QStringLiteral("s3cretWord")), qPrintable(entry.text));
            if (entry.type == QtCriticalMsg
                && entry.text.contains(QStringLiteral("killing current network request to"))
                && entry.text.contains(QStringLiteral("/slow")))
                critical = true;
        }
        QVERIFY(critical);
        QVERIFY(log.contains(QStringLiteral("aborted")));
        QCOMPARE(finished.count(), 0);
        QCOMPARE(server.requestCount(), 1);
    }
};

KM_TEST_MAIN(TestRequestSteps)
#include "tst_requeststeps.moc"
