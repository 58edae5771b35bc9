/*
 * Checks how the WebDAV engine copes with refused moves, damaged uploads, redirects and aborts by
 * letting it talk to a scripted test server. A test queues the replies in the order in which it
 * expects the requests, starts one engine operation, waits for requestFinished and then compares
 * the requests the server saw with the expected list. A reply belongs to a request by its place in
 * the queue alone, so one request more or less shifts all the replies after it. Small helpers
 * build the listings, the read-back samples and the text form of the requests.
 */
#include <QtTest>

#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"
#include "transfer/Transfer.h"
#include "db/TransferUrl.h"
#include "transfer/WebDAV2.h"
#include "transfer/WebDAV2_p.h"

namespace {

// The base of the engine's waits. It stays tiny because some tests go through many passes, such as
// seven moves in a row.
const int kWebdavfaultsSleepBase = 2;
// The upload goes to this name first and is then moved onto a slot. It lies in the page folder 0L,
// beside the slots themselves.
const char kWebdavfaultsTemp[] = "/s/log/0L/V6ZJ3QK2X7PLMN4RT8WY5BC9DF0GH1AB";

using WebdavfaultsReply = CHttpTestServer::Reply;

CTransferUrl webdavfaultsUrl(const CHttpTestServer &server, const QString &path)
{
    return CTransferUrl::fromEncoded(server.url(path).toUtf8());
}

// A multistatus reply listing `hrefs`, each with a content length.
WebdavfaultsReply webdavfaultsListing(const QStringList &hrefs, qint64 length = -1)
{
    QByteArray body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">";
    for (const QString &href : hrefs) {
        body += "<D:response><D:href>" + href.toUtf8() + "</D:href><D:propstat><D:prop>";
        // A negative length leaves the property out, as for listings that are only about names. A
        // length of 0 would still be written.
        if (length >= 0)
            body += "<D:getcontentlength>" + QByteArray::number(length) + "</D:getcontentlength>";
        body += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    }
    body += "</D:multistatus>";
    return WebdavfaultsReply(207, body).header("Content-Type", "application/xml");
}

// A partial reply that starts at byte 0 of a resource of `total` bytes. The last position in
// Content-Range is inclusive, hence size - 1: "hello" with a total of 5 gives "bytes 0-4/5".
// `bytes` must not be empty, since that would give a last position of -1.
WebdavfaultsReply webdavfaultsSample(const QByteArray &bytes, qint64 total)
{
    return WebdavfaultsReply(206, bytes)
        .header("Content-Range",
            "bytes 0-" + QByteArray::number(bytes.size() - 1) + '/' + QByteArray::number(total));
}

// Returns true when the engine reports a failure, and also when no report comes within two
// minutes. The wait counts only signals that arrive while it runs, so `call` has to start work
// that reports from the event loop, not before it returns.
bool webdavfaultsRun(CWebDAV2 &engine, const std::function<void()> &call)
{
    QSignalSpy finished(&engine, &CHttpProtocol::requestFinished);
    call();
    if (!finished.wait(120000))
        return true;
    return finished.first().first().toBool();
}

// Replies of an abort row besides plain statuses.
enum EWebdavfaultsReply {
    // The special replies are negative so that they cannot meet an HTTP status: one list of int
    // can then mix both kinds.
    eWebdavfaultsSample = -1, // the read-back sample "hello"
    eWebdavfaultsTakenSlot = -2, // the log page with slot 0 taken
    eWebdavfaultsHeldConflict = -3, // 409 whose body comes two minutes later
    eWebdavfaultsStalled = -4, // read, never answered
};

WebdavfaultsReply webdavfaultsAbortReply(int code)
{
    switch (code) {
    case eWebdavfaultsSample:
        return webdavfaultsSample("hello", 5);
    case eWebdavfaultsTakenSlot:
        // The folder lists itself and slot 0, so the first free slot is 1.
        return webdavfaultsListing({"/s/log/0L/", "/s/log/0L/0M"});
    case eWebdavfaultsHeldConflict:
        // The gap between the two pieces is as long as the tests' own deadline, which leaves the
        // abort time to land after the head and before the end of the body.
        return WebdavfaultsReply(409).inPieces({"conflict: ", "no such folder"}, 120000);
    case eWebdavfaultsStalled:
        return WebdavfaultsReply::stalled();
    default:
        return WebdavfaultsReply(code);
    }
}

// Turns the requests into lines such as "PUT /s/data/b". A MOVE also gets the decoded path of its
// Destination header; the host and port of that header are left out, so the expected lines need
// not know them.
QStringList webdavfaultsJournal(const CHttpTestServer &server)
{
    QStringList lines;
    const QList<CHttpTestServer::Request> requests = server.requests();
    for (const CHttpTestServer::Request &request : requests) {
        QString line = QString::fromUtf8(request.method + ' ' + request.path);
        if (request.method == "MOVE")
            line += " -> " + QUrl(QString::fromUtf8(request.header("Destination"))).path();
        lines.append(line);
    }
    return lines;
}

} // namespace

// Each test builds its own server and its own engine, so nothing carries over from one test or
// data row to the next.
class TestWebdavFaults : public QObject
{
    Q_OBJECT

private slots:
    // Two slots are lost in a row. The first 412 leads to a listing with 0M taken, so slot 1 is
    // tried; the second 412 leads to a listing with 0M and 1M taken, so slot 2 is tried and
    // accepted. The upload under the temporary name is sent once and serves all three moves.
    void slotRace()
    {
        CHttpTestServer server;
        server.enqueue(WebdavfaultsReply(201));
        server.enqueue(WebdavfaultsReply(412));
        server.enqueue(webdavfaultsListing({"/s/log/0L/", "/s/log/0L/0M"}));
        // The listing showed slot 1 free; another device took it meanwhile.
        server.enqueue(WebdavfaultsReply(412));
        server.enqueue(webdavfaultsListing({"/s/log/0L/", "/s/log/0L/0M", "/s/log/0L/1M"}));
        server.enqueue(WebdavfaultsReply(201));
        server.enqueue(webdavfaultsSample("hello", 5));
        CWebDAV2 engine(nullptr, kWebdavfaultsSleepBase);
        QVERIFY(!webdavfaultsRun(engine, [&]() {
            engine.uploadMessage(QByteArray("hello"), webdavfaultsUrl(server, "/s/log/0L/0M"),
                webdavfaultsUrl(server, kWebdavfaultsTemp), 10);
        }));
        const QString temp = QString::fromLatin1(kWebdavfaultsTemp);
        // Even a MOVE answered 201 is read back: two writers that met on a
        // slot may both be told 201.
        QCOMPARE(webdavfaultsJournal(server),
            (QStringList {"PUT " + temp, "MOVE " + temp + " -> /s/log/0L/0M", "PROPFIND /s/log/0L/",
                "MOVE " + temp + " -> /s/log/0L/1M", "PROPFIND /s/log/0L/",
                "MOVE " + temp + " -> /s/log/0L/2M", "GET /s/log/0L/2M"}));
        // Depth 1 asks for the page folder and its direct children, which is all that the choice
        // of a slot needs.
        QCOMPARE(server.requests().at(2).header("Depth"), QByteArray("1"));
        // The range ends are inclusive, so 0-4 covers the five bytes of "hello".
        QCOMPARE(server.requests().at(6).header("Range"), QByteArray("bytes=0-4"));
    }

    // Six refused moves are each followed by a listing and another try; the seventh ends the job
    // as failed, without another listing.
    void seventhMoveFailureFails()
    {
        CHttpTestServer server;
        server.enqueue(WebdavfaultsReply(201));
        for (int i = 0; i < 6; ++i) {
            server.enqueue(WebdavfaultsReply(412));
            // The listing shows an empty page although the move was just refused, so the engine
            // finds a free slot each time and the number of tries is what ends the job.
            server.enqueue(webdavfaultsListing({"/s/log/0L/"}));
        }
        server.enqueue(WebdavfaultsReply(412));
        // These two answer the clean-up: the DELETE of the temporary file, and the PROPFIND that
        // finds it gone.
        server.enqueue(WebdavfaultsReply(204));
        server.enqueue(WebdavfaultsReply(404));
        CWebDAV2 engine(nullptr, kWebdavfaultsSleepBase);
        QVERIFY(webdavfaultsRun(engine, [&]() {
            engine.uploadMessage(QByteArray("hello"), webdavfaultsUrl(server, "/s/log/0L/0M"),
                webdavfaultsUrl(server, kWebdavfaultsTemp), 10);
        }));
        const QStringList journal = webdavfaultsJournal(server);
        QCOMPARE(journal.filter(QRegularExpression("^MOVE ")).size(), 7);
        // One PUT, six pairs of MOVE and PROPFIND, the last MOVE and two requests of clean-up make
        // 16. The clean-up therefore stands at indexes 14 and 15.
        QCOMPARE(journal.size(), 1 + 6 * 2 + 1 + 2);
        QCOMPARE(journal.at(14), "DELETE " + QString::fromLatin1(kWebdavfaultsTemp));
        QCOMPARE(journal.at(15), "PROPFIND " + QString::fromLatin1(kWebdavfaultsTemp));
    }

    void moveServerError_data()
    {
        QTest::addColumn<int>("status");
        // The request expected right after the failed MOVE: a listing of the page means that the
        // engine tries on, a DELETE of the temporary file means that it has given up.
        QTest::addColumn<QString>("next");
        QTest::newRow("500 counts as error") << 500 << "PROPFIND /s/log/0L/";
        QTest::newRow("502 is fatal") << 502 << "DELETE " + QString::fromLatin1(kWebdavfaultsTemp);
        QTest::newRow("403 counts as error") << 403 << "PROPFIND /s/log/0L/";
    }

    void moveServerError()
    {
        QFETCH(int, status);
        QFETCH(QString, next);
        CHttpTestServer server;
        server.enqueue(WebdavfaultsReply(201));
        server.enqueue(WebdavfaultsReply(status));
        // Answers whatever follows the two queued replies, so the job comes to an end in every
        // row. The test looks at the third request and leaves the outcome of the job unchecked.
        server.setDefaultReply(WebdavfaultsReply(502));
        CWebDAV2 engine(nullptr, kWebdavfaultsSleepBase);
        webdavfaultsRun(engine, [&]() {
            engine.uploadMessage(QByteArray("hello"), webdavfaultsUrl(server, "/s/log/0L/0M"),
                webdavfaultsUrl(server, kWebdavfaultsTemp), 10);
        });
        const QStringList journal = webdavfaultsJournal(server);
        QVERIFY(journal.size() > 2);
        QCOMPARE(journal.at(2), next);
    }

    // The server accepts the DELETE but goes on listing the resource with a size of 3. The engine
    // looks five times before it gives up and reports a failure, so a 204 alone does not count as
    // deleted.
    void deletedResourceStillListed()
    {
        CHttpTestServer server;
        server.enqueue(WebdavfaultsReply(204));
        server.setDefaultReply(webdavfaultsListing({"/s/data/b"}, 3));
        CLogCapture capture;
        CWebDAV2 engine(nullptr, 1000);
        // Replaces the base of 1000 given to the constructor; the waits between the five checks
        // would otherwise be far longer.
        engine.setSleepBaseForTesting(kWebdavfaultsSleepBase);
        QVERIFY(
            webdavfaultsRun(engine, [&]() { engine.del(webdavfaultsUrl(server, "/s/data/b")); }));
        QCOMPARE(webdavfaultsJournal(server),
            (QStringList {"DELETE /s/data/b", "PROPFIND /s/data/b", "PROPFIND /s/data/b",
                "PROPFIND /s/data/b", "PROPFIND /s/data/b", "PROPFIND /s/data/b"}));
        QVERIFY(capture.contains("Failed to delete resource."));
    }

    // The slot holds another message of the same size: ours goes again.
    void readBackWithOtherSample()
    {
        CHttpTestServer server;
        server.enqueue(WebdavfaultsReply(201));
        server.enqueue(WebdavfaultsReply(201));
        // Same size, other bytes: a broken upload.
        server.enqueue(webdavfaultsSample("jello", 5));
        // The page is listed as empty again, so slot 0 counts as free and the second round moves
        // onto it once more.
        server.enqueue(webdavfaultsListing({"/s/log/0L/"}));
        // The MOVE has already taken the temporary file away, so its DELETE finds nothing. That
        // 404 must not stop the new PUT.
        server.enqueue(WebdavfaultsReply(404));
        server.enqueue(WebdavfaultsReply(201));
        server.enqueue(WebdavfaultsReply(201));
        server.enqueue(webdavfaultsSample("hello", 5));
        CWebDAV2 engine(nullptr, kWebdavfaultsSleepBase);
        QVERIFY(!webdavfaultsRun(engine, [&]() {
            engine.uploadMessage(QByteArray("hello"), webdavfaultsUrl(server, "/s/log/0L/0M"),
                webdavfaultsUrl(server, kWebdavfaultsTemp), 10);
        }));
        const QString temp = QString::fromLatin1(kWebdavfaultsTemp);
        QCOMPARE(webdavfaultsJournal(server),
            (QStringList {"PUT " + temp, "MOVE " + temp + " -> /s/log/0L/0M", "GET /s/log/0L/0M",
                "PROPFIND /s/log/0L/", "DELETE " + temp, "PUT " + temp,
                "MOVE " + temp + " -> /s/log/0L/0M", "GET /s/log/0L/0M"}));
    }

    // The read-back gets a 404, so the bytes cannot be compared. The engine then asks for the
    // size; the 5 in the listing matches the length of "hello", and the upload counts as done
    // after four requests.
    void sampleUnreadableFallsBackToSize()
    {
        CHttpTestServer server;
        server.enqueue(WebdavfaultsReply(201));
        server.enqueue(WebdavfaultsReply(204));
        server.enqueue(WebdavfaultsReply(404));
        server.enqueue(webdavfaultsListing({"/s/log/0L/0M"}, 5));
        CWebDAV2 engine(nullptr, kWebdavfaultsSleepBase);
        QVERIFY(!webdavfaultsRun(engine, [&]() {
            engine.uploadMessage(QByteArray("hello"), webdavfaultsUrl(server, "/s/log/0L/0M"),
                webdavfaultsUrl(server, kWebdavfaultsTemp), 10);
        }));
        QCOMPARE(server.requestCount(), 4);
    }

    // A 307 keeps the method, so the MOVE is sent again to the new address. The Destination stays
    // the one first asked for, /s/b.
    void redirectFollowed()
    {
        CHttpTestServer server;
        server.enqueue(WebdavfaultsReply(307).header("Location", server.url("/t/a").toUtf8()));
        server.enqueue(WebdavfaultsReply(201));
        CWebDAV2 engine(nullptr, kWebdavfaultsSleepBase);
        QVERIFY(!webdavfaultsRun(engine, [&]() {
            engine.move(webdavfaultsUrl(server, "/s/a"), webdavfaultsUrl(server, "/s/b"));
        }));
        QCOMPARE(
            webdavfaultsJournal(server), (QStringList {"MOVE /s/a -> /s/b", "MOVE /t/a -> /s/b"}));
    }

    // Every reply points to the same address again. The job has to end as failed after a bounded
    // number of requests; the test sets an upper limit of seven and not an exact count.
    void redirectLoopEnds()
    {
        CHttpTestServer server;
        server.setDefaultReply(
            WebdavfaultsReply(307).header("Location", server.url("/t/a").toUtf8()));
        CWebDAV2 engine(nullptr, kWebdavfaultsSleepBase);
        QVERIFY(webdavfaultsRun(engine, [&]() {
            engine.move(webdavfaultsUrl(server, "/s/a"), webdavfaultsUrl(server, "/s/b"));
        }));
        QVERIFY(server.requestCount() <= 7);
    }

    // An abort ends the job where it lands: before its first request went
    // out, at the end of a request (before the step after it), in the wait
    // before a message's MOVE, on the head of a refusal whose body is still
    // coming, or with a request in flight. No later step sends anything (no
    // folder check or creation, no PUT again, no MOVE, no clean-up DELETE),
    // and the job ends failed and cancelled, not as a refusal of the server.
    // `after`: the requests that ended ("end") or reached the server
    // ("flight") when the abort comes.
    void abortSendsNothingMore_data()
    {
        QTest::addColumn<bool>("message");
        QTest::addColumn<QList<int>>("replies");
        QTest::addColumn<QString>("trigger");
        // Read for the triggers "end" and "flight" alone; the rows with "start", "wait" and "head"
        // ignore the number.
        QTest::addColumn<int>("after");
        QTest::addColumn<QStringList>("journal");
        const QString put = "PUT " + QString::fromLatin1(kWebdavfaultsTemp);
        const QString move = "MOVE " + QString::fromLatin1(kWebdavfaultsTemp) + " -> /s/log/0L/0M";
        // In order: the PUT refused, the folder check finding nothing, the folder made, the PUT
        // accepted. The aborted rows use up just the first part of the list.
        const QList<int> missingFolder {409, 404, 201, 201};
        const QList<int> stored {201, 201, eWebdavfaultsSample};
        // The PUT is stored, slot 0 is taken, the listing shows that, the MOVE to the next slot
        // works and the read-back matches.
        const QList<int> takenSlot {201, 412, eWebdavfaultsTakenSlot, 201, eWebdavfaultsSample};
        QTest::newRow("blob: started, then the first PUT")
            << false << missingFolder << "start" << 0 << QStringList();
        QTest::newRow("blob: refused PUT, then the folder check")
            << false << missingFolder << "end" << 1 << QStringList {"PUT /s/data/b"};
        QTest::newRow("blob: folder check, then the folder creation")
            << false << missingFolder << "end" << 2
            << QStringList {"PUT /s/data/b", "PROPFIND /s/data/"};
        QTest::newRow("blob: folder creation, then the PUT again")
            << false << missingFolder << "end" << 3
            << QStringList {"PUT /s/data/b", "PROPFIND /s/data/", "MKCOL /s/data/"};
        QTest::newRow("blob: PUT answered 200, then the read-back")
            << false << QList<int> {200, eWebdavfaultsSample} << "end" << 1
            << QStringList {"PUT /s/data/b"};
        QTest::newRow("blob: head of a refusal, then the folder check")
            << false << QList<int> {eWebdavfaultsHeldConflict, 404, 201, 201} << "head" << 1
            << QStringList {"PUT /s/data/b"};
        QTest::newRow("message: PUT, then the wait before the MOVE")
            << true << stored << "wait" << 1 << QStringList {put};
        QTest::newRow("message: MOVE, then the read-back")
            << true << stored << "end" << 2 << QStringList {put, move};
        QTest::newRow("message: taken slot, then the listing")
            << true << takenSlot << "end" << 2 << QStringList {put, move};
        QTest::newRow("message: listing, then the MOVE to the next slot")
            << true << takenSlot << "end" << 3 << QStringList {put, move, "PROPFIND /s/log/0L/"};
        QTest::newRow("message: PUT in flight, then the clean-up")
            << true << QList<int> {eWebdavfaultsStalled, 204, 404} << "flight" << 1
            << QStringList {put};
    }
    void abortSendsNothingMore()
    {
        QFETCH(bool, message);
        QFETCH(QList<int>, replies);
        QFETCH(QString, trigger);
        QFETCH(int, after);
        QFETCH(QStringList, journal);
        CHttpTestServer server;
        for (int code : replies)
            server.enqueue(webdavfaultsAbortReply(code));
        // What a job that went on would get further on.
        server.setDefaultReply(WebdavfaultsReply(201));
        CWebDAV2 engine(nullptr, kWebdavfaultsSleepBase);
        bool aborted = false;
        auto abortOnce = [&]() {
            // The wait stage or a step may fire again later. The flag keeps it to one abort and is
            // checked at the end.
            if (!aborted) {
                aborted = true;
                engine.abort();
            }
        };
        int ended = 0;
        if (trigger == QLatin1String("end")) {
            // A step is left once its request ended, before the next state
            // is entered.
            const QList<CProtocolTransferStep *> steps
                = engine.getStateMachine()->findChildren<CProtocolTransferStep *>();
            for (CProtocolTransferStep *step : steps) {
                connect(step, &QAbstractState::exited, &engine, [&]() {
                    // Counts the finished steps of all kinds together. With `after` at 2, a
                    // message is aborted when its MOVE step is left, the PUT having been the
                    // first.
                    if (++ended == after)
                        abortOnce();
                });
            }
        } else if (trigger == QLatin1String("wait")) {
            const QList<CWebDavSleepStage *> waits
                = engine.getStateMachine()->findChildren<CWebDavSleepStage *>();
            for (CWebDavSleepStage *wait : waits)
                connect(wait, &QAbstractState::entered, &engine, abortOnce);
        }
        // Created before the upload starts, so that a report is counted no matter how early it
        // comes.
        QSignalSpy finished(&engine, &CHttpProtocol::requestFinished);
        if (message)
            engine.uploadMessage(QByteArray("hello"), webdavfaultsUrl(server, "/s/log/0L/0M"),
                webdavfaultsUrl(server, kWebdavfaultsTemp), 10);
        else
            engine.uploadBlob(QByteArray("hello"), webdavfaultsUrl(server, "/s/data/b"));
        if (trigger == QLatin1String("start")) {
            abortOnce();
        } else if (trigger == QLatin1String("flight")) {
            QTRY_VERIFY_WITH_TIMEOUT(server.requestCount() == after, 60000);
            abortOnce();
        } else if (trigger == QLatin1String("head")) {
            // The head of the refusal came, its body has not.
            QTRY_VERIFY_WITH_TIMEOUT(engine.getLastStatus().getHttpStatusCode() == 409, 60000);
            abortOnce();
        }
        // The report may have arrived already, for instance inside the abort; waiting would then
        // look for a second one and time out.
        QVERIFY(!finished.isEmpty() || finished.wait(120000));
        // Without this, a row whose trigger did not fire could pass for the wrong reason.
        QVERIFY(aborted);
        QCOMPARE(webdavfaultsJournal(server), journal);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toBool(), true);
        // Messages and blobs are both looked up as ePutBlob, since either one starts with a PUT.
        const ATransfer last = engine.getLastResults(ATransfer::ePutBlob).last();
        QCOMPARE(last.getStatus().error(), QNetworkReply::OperationCanceledError);
        // Also holds in the "head" row, where the engine had already seen the 409: the abort
        // replaces that status.
        QCOMPARE(last.getStatus().getHttpStatusCode(), 0);
        QVERIFY(last.hasError());
    }

    // A blob is one PUT under its name; only a 2xx other than 201 and 204
    // is read back, and a refused PUT looks for the data folder.
    void blobRequests_data()
    {
        QTest::addColumn<QList<int>>("replies");
        QTest::addColumn<QStringList>("journal");
        QTest::newRow("201") << QList<int> {201} << QStringList {"PUT /s/data/b"};
        QTest::newRow("204") << QList<int> {204} << QStringList {"PUT /s/data/b"};
        QTest::newRow("200 is read back") << QList<int> {200, -1} << QStringList {"PUT /s/data/b", "GET /s/data/b"};
        QTest::newRow("missing folder made")
            << QList<int> {409, 404, 201, 201}
            << QStringList {"PUT /s/data/b", "PROPFIND /s/data/", "MKCOL /s/data/", "PUT /s/data/b"};
        // The folder exists at each check, so none is created and the PUT is simply sent again.
        // The fourth refusal ends the job after three checks.
        QTest::newRow("folder there, PUT refused again")
            << QList<int> {403, -2, 403, -2, 403, -2, 403}
            << QStringList {"PUT /s/data/b", "PROPFIND /s/data/", "PUT /s/data/b", "PROPFIND /s/data/",
                   "PUT /s/data/b", "PROPFIND /s/data/", "PUT /s/data/b"};
    }
    void blobRequests()
    {
        QFETCH(QList<int>, replies);
        QFETCH(QStringList, journal);
        CHttpTestServer server;
        // -1: the read-back sample; -2: the listing of the data folder.
        for (int status : replies) {
            if (status == -1)
                server.enqueue(webdavfaultsSample("hello", 5));
            else if (status == -2)
                server.enqueue(webdavfaultsListing({"/s/data/"}));
            else
                server.enqueue(WebdavfaultsReply(status));
        }
        CWebDAV2 engine(nullptr, kWebdavfaultsSleepBase);
        const bool failed = webdavfaultsRun(
            engine, [&]() { engine.uploadBlob(QByteArray("hello"), webdavfaultsUrl(server, "/s/data/b")); });
        // A row is meant to fail exactly when its last reply is the 403.
        QCOMPARE(failed, replies.last() == 403);
        QCOMPARE(webdavfaultsJournal(server), journal);
    }
};

KM_TEST_MAIN(TestWebdavFaults)
#include "tst_webdavfaults.moc"
