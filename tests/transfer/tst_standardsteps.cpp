/*
 * Runs downloads, a size probe and posts of the HTTP protocol against a test server with scripted
 * replies, then checks the requests the server saw, the bytes that arrived and the error flag of
 * requestFinished. A test queues replies, spies on the signal, starts the request and waits in the
 * event loop for the end. Helper classes keep that order: one holds the spy, one a temporary file
 * with the protocol that fills it, one a protocol that does just the size probe. The block setting
 * lives in the global settings, so it is switched off before each test.
 */
#include <QtTest>

#include <QFile>
#include <QFileInfo>
#include <QFinalState>
#include <QTemporaryDir>

#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/ScopedHttpTimeout.h"
#include "support/TestMain.h"
#include "transfer/HttpProtocol.h"
#include "transfer/HttpProtocol_p.h"
#include "transfer/MultipartFormData.h"
#include "transfer/Transfer.h"
#include "db/TransferUrl.h"

namespace {

// Four stalled passes take seconds, not minutes: only replies that never
// come are waited for under this base.
const int kStandardstepsStallBaseMs = 2000;

CTransferUrl standardstepsUrl(const CHttpTestServer &server, const QString &path)
{
    return CTransferUrl::fromEncoded(server.url(path).toUtf8());
}

// Bytes that differ from position to position, so a misplaced block shows.
QByteArray standardstepsContent(int size)
{
    QByteArray bytes(size, '\0');
    // A fixed start makes the bytes the same on each call, so a test can build its expected
    // content again. It must not be 0: shifts and XORs would keep it there and the bytes would no
    // longer differ.
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Keeps the low 8 bits of the 32-bit state.
        bytes[i] = char(x);
    }
    return bytes;
}

// Both ends are inclusive: the second block of 256000 bytes out of 600000 is "bytes
// 256000-511999/600000".
QByteArray standardstepsContentRange(qint64 first, qint64 last, qint64 total)
{
    return "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
        + QByteArray::number(total);
}

QByteArray standardstepsReadFile(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened apart from an empty one, so a test that
    // expects empty content still fails.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

// The size probe of the Host Server layer inside a stage of its own, ended
// by the stage's signals.
class StandardstepsSizeProtocol : public CHttpProtocol
{
public:
    // Signals climb two levels: the step's succeeded or fatal leads to a final state of the stage,
    // and the stage's own signal then leads to the protocol's success() or fail(), which ends the
    // run.
    StandardstepsSizeProtocol()
    {
        m_Stage = new CProtocolTransferStage(getStateMachine());
        auto *size = new CHttpGetSize(httpImpl(), getContext(), m_Stage);
        m_Stage->setInitialState(size);
        size->addTransition(
            size, &CProtocolTransferStep::succeeded, finalState(m_Stage, SIGNAL(succeeded())));
        // An error enters the same step again, which sends the request once more. No counter
        // stands here, so the loop ends when the step reports fatal instead:
        // getSizeTimeoutsRetried() sees that after four requests.
        size->addTransition(size, &CProtocolTransferStep::error, size);
        size->addTransition(
            size, &CProtocolTransferStep::fatal, finalState(m_Stage, SIGNAL(fatal())));
        // Queued, so success() is called from the event loop and not while the state machine is
        // still handling the transition.
        m_Stage->addTransition(m_Stage, &CProtocolTransferStage::succeeded,
            finalState(this, SLOT(success()), Qt::QueuedConnection, nullptr));
        m_Stage->addTransition(m_Stage, &CProtocolTransferStage::fatal,
            finalState(this, SLOT(fail()), Qt::QueuedConnection, nullptr));
    }

    // The result is that of init(), not of the probe itself; the outcome comes later with
    // requestFinished.
    bool probe(const CTransferUrl &url)
    {
        return init(url, url.getPath(), CTransferPath(), QByteArray(), m_Stage, 0);
    }

private:
    CProtocolTransferStage *m_Stage;
};

// The end of a run.
class StandardstepsRun
{
public:
    // The spy starts to listen here, so a run object has to exist before its request is started; a
    // signal sent earlier would be lost.
    explicit StandardstepsRun(CHttpProtocol &protocol)
        : finished(&protocol, &CHttpProtocol::requestFinished)
    {
    }

    // Returns false, with `error` left untouched, when no signal comes within 120 s. `error` must
    // not be null.
    bool wait(bool *error)
    {
        // QSignalSpy::wait() waits for a further signal. If the run has ended already, calling it
        // would block for the full 120 s and report a failure.
        if (finished.isEmpty() && !finished.wait(120000))
            return false;
        *error = finished.first().first().toBool();
        return true;
    }

    // Open to the tests, which also count the signals to show that a run ends once.
    QSignalSpy finished;
};

// A blob file in a folder of its own and the protocol that downloads into it.
class StandardstepsBlob
{
public:
    // Names the file but does not open it: each test picks the open mode, since that decides what
    // is kept and where writing starts.
    StandardstepsBlob()
        : path(dir.filePath(QStringLiteral("blob")))
        , file(path)
    {
    }

    // Downloads "/blob" of the server into the file: true when the run
    // ended, with its error flag in `error`.
    bool download(const CHttpTestServer &server, bool *error)
    {
        // A new spy for each call, so that a second download into the same blob waits for its own
        // end and does not read the first one's flag.
        StandardstepsRun run(protocol);
        protocol.download(standardstepsUrl(server, QStringLiteral("/blob")), &file);
        return run.wait(error);
    }

    // What the file holds, once closed.
    QByteArray content()
    {
        // Closing writes out the buffered bytes before the file is read through a second handle.
        // The device has to be opened again before another download.
        file.close();
        return standardstepsReadFile(path);
    }

    // The order of these members matters: path is built from dir and file from path. They are
    // destroyed the other way round, so the protocol goes before the device it writes to, and the
    // folder is removed last.
    QTemporaryDir dir;
    QString path;
    QFile file;
    CHttpProtocol protocol;
};

// One entry for each request, in the server's order; a request without a Range header gives an
// empty entry, which keeps the positions comparable.
QList<QByteArray> standardstepsRanges(const CHttpTestServer &server)
{
    QList<QByteArray> ranges;
    for (const CHttpTestServer::Request &request : server.requests())
        ranges.append(request.header("Range"));
    return ranges;
}

} // namespace

class TestStandardSteps : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;

    // A failed QVERIFY leaves this helper but not its caller: the test is marked as failed and
    // still runs on.
    void setUseBlocks(bool on)
    {
        QVERIFY(CKernel::sSettings()->setSetting(
            CSetting::USE_BLOCKS, on ? QStringLiteral("true") : QStringLiteral("false")));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        CSwitchBoard::instance();
        // Moves the saved settings into the temporary folder before the first test writes
        // USE_BLOCKS.
        CKernel::sSettings()->saved()->setFile(
            CPath(m_Home.filePath(QStringLiteral("kavrimond.settings"))));
    }

    // QtTest calls this before each test function and each data row, so blocks switched on by one
    // row do not reach the next.
    void init() { setUseBlocks(false); }

    void calculateRange_data()
    {
        QTest::addColumn<bool>("useBlocks");
        QTest::addColumn<bool>("force");
        QTest::addColumn<quint64>("length");
        QTest::addColumn<quint64>("expected");
        // A length of 0 asks for everything up to the end; with blocks off it stays 0.
        QTest::newRow("blocks off: to the end") << false << false << quint64(0) << quint64(0);
        QTest::newRow("blocks off: as asked")
            << false << false << quint64(900000) << quint64(900000);
        // `force` cuts into blocks even with the setting off, so the open length 0 becomes 256000.
        QTest::newRow("forced: one block") << false << true << quint64(0) << quint64(256000);
        QTest::newRow("blocks on: one block") << true << false << quint64(0) << quint64(256000);
        // The smaller of the two lengths counts: 300000 is cut to 256000, while 1000 in the next
        // row stays.
        QTest::newRow("blocks on: longer cut")
            << true << false << quint64(300000) << quint64(256000);
        QTest::newRow("blocks on: shorter kept") << true << false << quint64(1000) << quint64(1000);
    }

    void calculateRange()
    {
        QFETCH(bool, useBlocks);
        QFETCH(bool, force);
        QFETCH(quint64, length);
        QFETCH(quint64, expected);
        setUseBlocks(useBlocks);
        // The leading :: is needed because the slot of the same name hides the free function
        // inside this class.
        const CHTTPImpl::CDownloadRange range = ::calculateRange(77, length, force);
        QCOMPARE(range.start(), quint64(77));
        QCOMPARE(range.length(), expected);
    }

    // With blocks on, one download becomes a chain of range requests, each starting where the
    // block before it ended.
    void blobInBlocks()
    {
        setUseBlocks(true);
        const QByteArray served = standardstepsContent(600000);
        CHttpTestServer server;
        QVERIFY(server.isListening());
        const qint64 starts[] = {0, 256000, 512000};
        for (qint64 start : starts) {
            // The last block is the rest: min(256000, 600000 - 512000) = 88000 bytes, which makes
            // its range 512000-599999.
            const qint64 length = qMin<qint64>(256000, served.size() - start);
            server.enqueue(CHttpTestServer::Reply(206, served.mid(int(start), int(length)))
                               .header("Content-Range",
                                   standardstepsContentRange(start, start + length - 1, 600000)));
        }
        StandardstepsBlob blob;
        QVERIFY(blob.file.open(QIODevice::WriteOnly));
        // Starts as the opposite of the expected result, so the check below passes just when the
        // run has really set the flag.
        bool error = true;
        QVERIFY(blob.download(server, &error));
        QVERIFY(!error);

        // The first range is sent before any size is known. The third ends at 599999 and not at
        // 767999, because the total has been read from Content-Range by then.
        const QList<QByteArray> expected
            = {"bytes=0-255999", "bytes=256000-511999", "bytes=512000-599999"};
        QCOMPARE(standardstepsRanges(server), expected);
        for (const CHttpTestServer::Request &request : server.requests())
            QCOMPARE(request.method, QByteArray("GET"));
        QVERIFY(blob.content() == served);
        QCOMPARE(QFileInfo(blob.path).size(), qint64(600000));
        // Each request leaves a result of its own. Downloads into a device are listed under
        // eGetBlob, those into the buffer under eNoJob.
        QCOMPARE(blob.protocol.getLastResults(ATransfer::eGetBlob).size(), 3);
    }

    // What the device holds is not fetched again, wherever its position stands.
    void resumeWithoutBlocks_data()
    {
        QTest::addColumn<bool>("append");
        QTest::newRow("opened to append") << true;
        QTest::newRow("opened at the start") << false;
    }

    // The file already holds the first half, so the request must be "bytes=1000-", with no end
    // since blocks are off. The opened at the start row stands at position 0: writing there would
    // put the second half over the first and the contents would differ.
    void resumeWithoutBlocks()
    {
        QFETCH(bool, append);
        const QByteArray served = standardstepsContent(2000);
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(206, served.mid(1000))
                           .header("Content-Range", standardstepsContentRange(1000, 1999, 2000)));
        StandardstepsBlob blob;
        QVERIFY(blob.file.open(QIODevice::WriteOnly));
        QCOMPARE(blob.file.write(served.left(1000)), qint64(1000));
        blob.file.close();
        // Neither mode may empty the file. WriteOnly alone would truncate it on opening, and
        // nothing would be left to resume.
        QVERIFY(blob.file.open(
            append ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::ReadWrite));
        bool error = true;
        QVERIFY(blob.download(server, &error));
        QVERIFY(!error);
        QCOMPARE(standardstepsRanges(server), QList<QByteArray>({"bytes=1000-"}));
        QVERIFY(blob.content() == served);
    }

    // A 416 without a known total halves the length still to fetch; no
    // retry is spent, so more than four requests may go out.
    void rangeNotSatisfiableHalves()
    {
        const QByteArray served = standardstepsContent(1000);
        CHttpTestServer server;
        // The first reply tells the total: 900 bytes remain to be asked for.
        server.enqueue(CHttpTestServer::Reply(206, served.left(100))
                           .header("Content-Range", standardstepsContentRange(0, 99, 1000)));
        // Each refusal halves the length with integer division: 900, 450, 225, 112, 56, 28. The
        // five refusals use up the first five of these, and the sixth request is answered.
        for (int i = 0; i < 5; ++i)
            server.enqueue(CHttpTestServer::Reply(416).header("Content-Range", "bytes */*"));
        // The reply carries all 900 missing bytes although 28 were asked for; the run takes them
        // by the reply's own range and is complete.
        server.enqueue(CHttpTestServer::Reply(206, served.mid(100))
                           .header("Content-Range", standardstepsContentRange(100, 999, 1000)));
        StandardstepsBlob blob;
        QVERIFY(blob.file.open(QIODevice::WriteOnly));
        bool error = true;
        QVERIFY(blob.download(server, &error));
        QVERIFY(!error);
        // The first entry is empty: blocks are off and the file holds nothing, so that request has
        // no Range header.
        const QList<QByteArray> expected = {QByteArray(), "bytes=100-999", "bytes=100-549",
            "bytes=100-324", "bytes=100-211", "bytes=100-155", "bytes=100-127"};
        QCOMPARE(standardstepsRanges(server), expected);
        QVERIFY(blob.content() == served);
    }

    // A first block refused (416) before any size is known: an empty blob
    // is complete when the server says its size is 0, else the whole
    // resource is asked for once without a range. Nothing is truncated and
    // the run does not fail.
    void rangeNotSatisfiableAtTheStart_data()
    {
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<QByteArray>("served");
        QTest::addColumn<QList<QByteArray>>("ranges");
        QTest::newRow("empty blob, size 0")
            << QByteArray("bytes */0") << QByteArray() << QList<QByteArray> {"bytes=0-255999"};
        QTest::newRow("no size: asked again without a range")
            << QByteArray("bytes */*") << QByteArray("whole content")
            << QList<QByteArray> {"bytes=0-255999", QByteArray()};
        QTest::newRow("no size, empty reply without a range")
            << QByteArray("bytes */*") << QByteArray() << QList<QByteArray> {"bytes=0-255999", QByteArray()};
    }

    void rangeNotSatisfiableAtTheStart()
    {
        QFETCH(QByteArray, contentRange);
        QFETCH(QByteArray, served);
        QFETCH(QList<QByteArray>, ranges);
        // Blocks make the first request carry a range; without them it would ask for the whole
        // resource and a 416 would make no sense.
        setUseBlocks(true);
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(416).header("Content-Range", contentRange));
        // The number of expected requests decides whether a second reply is queued. For size 0
        // there is none, as the run has to end with the refusal.
        if (ranges.size() > 1)
            server.enqueue(CHttpTestServer::Reply(200, served));
        StandardstepsBlob blob;
        QVERIFY(blob.file.open(QIODevice::WriteOnly));
        bool error = true;
        QVERIFY(blob.download(server, &error));
        QVERIFY(!error);
        QCOMPARE(standardstepsRanges(server), ranges);
        QCOMPARE(blob.content(), served);
    }

    // P1Length is taken as the size to expect. A body of 1500 bytes against 1000 fails the run,
    // empties the device and is not tried again.
    void oversizedReplyTruncates()
    {
        CHttpTestServer server;
        server.enqueue(
            CHttpTestServer::Reply(200, standardstepsContent(1500)).header("P1Length", "1000"));
        StandardstepsBlob blob;
        QVERIFY(blob.file.open(QIODevice::WriteOnly));
        CLogCapture log;
        bool error = false;
        QVERIFY(blob.download(server, &error));
        QVERIFY(error);
        QCOMPARE(server.requestCount(), 1);
        // Read while the device is still open, so the emptying is the work of the run and not of
        // closing.
        QCOMPARE(blob.file.size(), qint64(0));
        QVERIFY(blob.content().isEmpty());
        QVERIFY(log.contains(QStringLiteral("more than expected")));
    }

    void getStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("error");
        QTest::newRow("404 ends at once") << 404 << 1 << true;
        // One request and three retries make 4.
        QTest::newRow("403 retried three times") << 403 << 4 << true;
        QTest::newRow("503 ends at once") << 503 << 1 << true;
        QTest::newRow("200 read into the buffer") << 200 << 1 << false;
    }

    void getStatus()
    {
        QFETCH(int, status);
        QFETCH(int, requests);
        QFETCH(bool, error);
        CHttpTestServer server;
        // A default reply answers any number of requests, so how many arrive is up to the
        // protocol.
        server.setDefaultReply(CHttpTestServer::Reply(status, "body"));
        CHttpProtocol protocol;
        StandardstepsRun run(protocol);
        protocol.download(standardstepsUrl(server, QStringLiteral("/file")));
        bool failed = !error;
        QVERIFY(run.wait(&failed));
        QCOMPARE(failed, error);
        QCOMPARE(server.requestCount(), requests);
        QCOMPARE(protocol.getLastResults(ATransfer::eNoJob).size(), requests);
        if (!error)
            QCOMPARE(protocol.getLastContent(), QByteArray("body"));
    }

    // The probe asks for two bytes and takes the size from the number after the slash: "bytes
    // 0-1/5000" gives 5000, not the 2 bytes of the body.
    void getSizeReadsTotal()
    {
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(206, "ab").header("Content-Range", "bytes 0-1/5000"));
        StandardstepsSizeProtocol protocol;
        StandardstepsRun run(protocol);
        QVERIFY(protocol.probe(standardstepsUrl(server, QStringLiteral("/file"))));
        bool error = true;
        QVERIFY(run.wait(&error));
        QVERIFY(!error);
        QCOMPARE(protocol.getLastExistsResultSize(), qint64(5000));
        QCOMPARE(standardstepsRanges(server), QList<QByteArray>({"bytes=0-1"}));
    }

    void getSizeTimeoutsRetried()
    {
        CScopedHttpTimeout timeout(kStandardstepsStallBaseMs);
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply::stalled());
        StandardstepsSizeProtocol protocol;
        StandardstepsRun run(protocol);
        QVERIFY(protocol.probe(standardstepsUrl(server, QStringLiteral("/file"))));
        bool error = false;
        QVERIFY(run.wait(&error));
        QVERIFY(error);
        // The first request and three retries, each of which runs into its own time-out and leaves
        // a result of its own.
        QCOMPARE(server.requestCount(), 4);
        const QList<ATransfer> results = protocol.getLastResults(ATransfer::eNoJob);
        QCOMPARE(results.size(), 4);
        for (const ATransfer &result : results)
            QCOMPARE(result.getStatus().error(), QNetworkReply::TimeoutError);
    }

    void nullDestinationFailsAtOnce()
    {
        CHttpTestServer server;
        CHttpProtocol protocol;
        QSignalSpy finished(&protocol, &CHttpProtocol::requestFinished);
        CLogCapture log;
        // The cast selects the overload that takes a device.
        protocol.download(
            standardstepsUrl(server, QStringLiteral("/blob")), static_cast<QIODevice *>(nullptr));
        // No waiting here: requestFinished is sent from inside download(), so the spy holds it as
        // soon as the call returns.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), true);
        QVERIFY(log.contains(QStringLiteral("dest must be nonzero")));
        QVERIFY(log.assertConditions().contains(QStringLiteral("dest")));
        QVERIFY(!protocol.isRunning());
        // Gives a queued second signal the chance to arrive; the count must stay at 1.
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(server.requestCount(), 0);
    }

    // A cut connection fails the run and keeps what arrived; the next
    // download into the same device asks only for the rest.
    void cutConnectionResumes()
    {
        const QByteArray served = standardstepsContent(4000);
        CHttpTestServer server;
        // About half of the body goes out with the head, then the connection closes.
        server.enqueue(CHttpTestServer::Reply::droppedAfter(2100, 200, served));
        StandardstepsBlob blob;
        QVERIFY(blob.file.open(QIODevice::WriteOnly | QIODevice::Append));
        bool error = false;
        QVERIFY(blob.download(server, &error));
        QVERIFY(error);
        QVERIFY(blob.file.flush());
        // How many body bytes fit into the cut reply depends on the length of its head, so the
        // number is measured and not fixed.
        const qint64 held = blob.file.size();
        // With nothing or everything held, the second download would not show a resume.
        QVERIFY2(held > 0 && held < served.size(), qPrintable(QString::number(held)));
        QCOMPARE(server.requestCount(), 1);

        // Can be queued no earlier, as its range starts at `held`: with 1950 bytes held it would
        // be "bytes 1950-3999/4000".
        server.enqueue(CHttpTestServer::Reply(206, served.mid(int(held)))
                           .header("Content-Range",
                               standardstepsContentRange(held, served.size() - 1, served.size())));
        QVERIFY(blob.download(server, &error));
        QVERIFY(!error);
        QCOMPARE(
            server.requests().last().header("Range"), "bytes=" + QByteArray::number(held) + '-');
        QVERIFY(blob.content() == served);
    }

    // Headers, then nothing: a pass that adds no bytes spends a retry, so a
    // server that stalls every time ends the run after four passes.
    void stalledAfterHeaders_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        // The two rows differ in what the client learns: a 200 with Content-Length tells the size,
        // while a total of * leaves it open.
        QTest::newRow("size known") << 200 << QByteArray();
        QTest::newRow("size unknown") << 206 << QByteArray("bytes 0-999/*");
    }

    void stalledAfterHeaders()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);
        CScopedHttpTimeout timeout(kStandardstepsStallBaseMs);
        CHttpTestServer server;
        // The announced body never comes.
        CHttpTestServer::Reply reply(status);
        // Announces 1000 bytes for a reply that has no body, so the client goes on waiting until
        // its time-out.
        reply.header("Content-Length", "1000");
        if (!contentRange.isEmpty())
            reply.header("Content-Range", contentRange);
        server.setDefaultReply(reply);
        StandardstepsBlob blob;
        QVERIFY(blob.file.open(QIODevice::WriteOnly));
        bool error = false;
        QVERIFY(blob.download(server, &error));
        QVERIFY(error);
        QCOMPARE(server.requestCount(), 4);
        QCOMPARE(blob.file.size(), qint64(0));
    }

    void postBodyArrives_data()
    {
        QTest::addColumn<bool>("multipart");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentType");
        QByteArray bytes = standardstepsContent(3000);
        // A zero byte inside the body shows that it is sent by its length and not cut at the first
        // zero.
        bytes[10] = '\0';
        QTest::newRow("bytes") << false << bytes << QByteArray("application/octet-stream");
        CMultipartFormData form;
        form.appendFormInput(QStringLiteral("subject"), QStringLiteral("logs"));
        form.appendFile(QStringLiteral("file"), QStringLiteral("logs.zip"),
            QStringLiteral("application/zip"), standardstepsContent(5000));
        QTest::newRow("support form")
            << true << QByteArray(form)
            << QByteArray("multipart/form-data; boundary=") + CMultipartFormData::boundary();
    }

    void postBodyArrives()
    {
        QFETCH(bool, multipart);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentType);
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply(200, "thanks"));
        CHttpProtocol protocol;
        StandardstepsRun run(protocol);
        const CTransferUrl url = standardstepsUrl(server, QStringLiteral("/service"));
        if (multipart) {
            CMultipartFormData form;
            // Puts the finished bytes of the data row into a new form, so what is sent can be
            // compared with `body` as it stands.
            form.append(body);
            protocol.uploadSupportForm(form, url);
        } else {
            protocol.post(body, url);
        }
        bool error = true;
        QVERIFY(run.wait(&error));
        QVERIFY(!error);
        QCOMPARE(server.requestCount(), 1);
        const CHttpTestServer::Request request = server.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/service"));
        QCOMPARE(request.header("Content-Type"), contentType);
        QVERIFY(request.body == body);
        QCOMPARE(protocol.getLastContent(), QByteArray("thanks"));
    }

    // A server reads the post and never answers. A time-out of the post's
    // own bounds the whole exchange: the run ends with a time-out, once and
    // without sending again, long before the engine's own time-outs (made
    // huge here) would end it. Without one the engine's time-outs apply as
    // before. Either way the next run of the protocol is not bound by it.
    void postStalledTimesOut_data()
    {
        QTest::addColumn<int>("baseMs");
        QTest::addColumn<int>("timeoutMs");
        // With a base of 900000 ms the engine could not end the run within the 120 s of wait(), so
        // the end must come from the 500 ms. In the next row 0 stands for no time-out of its own.
        QTest::newRow("own time-out") << 900000 << 500;
        QTest::newRow("engine time-out") << 6000 << 0;
    }

    void postStalledTimesOut()
    {
        QFETCH(int, baseMs);
        QFETCH(int, timeoutMs);
        CScopedHttpTimeout timeout(baseMs);
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply::stalled());
        // Longer than the post's time-out in all.
        server.enqueue(CHttpTestServer::Reply(200).inPieces({"sl", "ow", "ly"}, 400));
        CHttpProtocol protocol;
        StandardstepsRun run(protocol);
        protocol.post("ping", standardstepsUrl(server, QStringLiteral("/service")), timeoutMs);
        bool error = false;
        QVERIFY(run.wait(&error));
        QVERIFY(error);
        QCoreApplication::processEvents();
        // Checked before the second run starts, because this spy listens to the same protocol and
        // would count that end too.
        QCOMPARE(run.finished.count(), 1);
        QVERIFY(!protocol.isRunning());
        const QList<ATransfer> results = protocol.getLastResults(ATransfer::eNoJob);
        // A single result: a post that times out is not sent again, unlike the downloads and the
        // size probe above.
        QCOMPARE(results.size(), 1);
        QCOMPARE(results.first().getStatus().error(), QNetworkReply::TimeoutError);

        StandardstepsRun next(protocol);
        protocol.download(standardstepsUrl(server, QStringLiteral("/file")));
        QVERIFY(next.wait(&error));
        QVERIFY(!error);
        // The three pieces come 400 ms apart. A 500 ms limit left over from the post would have
        // cut them off.
        QCOMPARE(protocol.getLastContent(), QByteArray("slowly"));
        const QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).method, QByteArray("POST"));
        QCOMPARE(requests.at(0).body, QByteArray("ping"));
        QCOMPARE(requests.at(1).method, QByteArray("GET"));
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
KM_TEST_MAIN(TestStandardSteps)
#include "tst_standardsteps.moc"
