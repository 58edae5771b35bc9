#include <QtTest>

#include <QBuffer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTemporaryDir>

#include "core/SpaceManager.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "transfer/HTTPImpl.h"
#include "db/TransferUrl.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/ScopedHttpTimeout.h"
#include "support/TestCertificate.h"
#include "support/TestMain.h"

namespace {

// The engine's one receiver, and a wait for the end of its request.
class HttpengineRun
{
public:
    explicit HttpengineRun(CHTTPImpl &engine)
        : finished(&engine, &CHTTPImpl::requestFinished)
        , progress(&engine, &CHTTPImpl::downloadProgress)
    {
    }

    // True when the request ended, with the error flag in `error`.
    bool wait(bool *error = nullptr)
    {
        if (finished.isEmpty() && !finished.wait(120000))
            return false;
        if (error)
            *error = finished.first().first().toBool();
        return true;
    }

    QSignalSpy finished;
    QSignalSpy progress;
};

CTransferUrl httpengineUrl(const QString &text)
{
    return CTransferUrl::fromEncoded(text.toUtf8());
}

void httpengineSetSetting(CSetting::ID id, const QString &value)
{
    QVERIFY(CKernel::sSettings()->setSetting(id, value));
}

// Entries of the log that hold the full text of a certificate.
int httpengineFullTextEntries(const CLogCapture &log, const QString &commonName)
{
    int count = 0;
    for (const CLogCapture::Entry &entry : log.entries()) {
        if (entry.text.contains(QStringLiteral("Certificate:")) && entry.text.contains(commonName))
            ++count;
    }
    return count;
}

// A device that takes at most three bytes a call, as a full disk would.
class HttpengineShortDevice : public QIODevice
{
public:
    qint64 written = 0;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 size) override
    {
        const qint64 taken = qMin<qint64>(size, 3);
        written += taken;
        return taken;
    }
};

// What a request body counts once the test marked its request as ended.
class HttpengineLateReads
{
public:
    virtual ~HttpengineLateReads() = default;
    // The client took all there is and waits for more.
    virtual bool waitsForMore() const = 0;
    // The rest of the body, up to its end.
    virtual void giveRest() = 0;
    // More to read, announced after the request ended.
    virtual void announceLate() = 0;

    bool ended = false;
    int readsAfterEnd = 0;
};

// A request body that comes in parts, as a pipe's would: what it holds now,
// more later, the end when `complete` is set.
class HttpengineTrickleBody : public QIODevice, public HttpengineLateReads
{
public:
    QByteArray held;
    bool complete = false;

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return held.size() + QIODevice::bytesAvailable(); }
    void add(const QByteArray &bytes, bool last)
    {
        held += bytes;
        complete = last;
        emit readyRead();
        if (last)
            emit readChannelFinished();
    }
    bool waitsForMore() const override { return held.isEmpty(); }
    void giveRest() override { add("second part", true); }
    void announceLate() override { add("late part", false); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (ended)
            ++readsAfterEnd;
        if (held.isEmpty())
            return complete ? -1 : 0;
        const int taken = int(qMin<qint64>(maxSize, held.size()));
        memcpy(data, held.constData(), size_t(taken));
        held.remove(0, taken);
        return taken;
    }
    qint64 writeData(const char *, qint64) override { return -1; }
};

// A random-access request body, a file of known size (as the blob lanes
// hand over), whose later bytes cannot be read yet: reads stop at
// `readable` until giveRest(), as on a share that delivers a file slowly.
class HttpengineSlowFile : public QFile, public HttpengineLateReads
{
public:
    using QFile::QFile;
    qint64 readable = 0;
    // A read found nothing readable.
    bool waited = false;

    // Writes `content` and opens it for reading, the first `first` bytes readable.
    bool fill(const QByteArray &content, qint64 first)
    {
        if (!open(QIODevice::WriteOnly | QIODevice::Truncate) || write(content) != content.size())
            return false;
        close();
        readable = first;
        return open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool atEnd() const override { return pos() >= size(); }
    bool waitsForMore() const override { return waited; }
    void giveRest() override
    {
        readable = size();
        emit readyRead();
    }
    void announceLate() override { giveRest(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (ended)
            ++readsAfterEnd;
        const qint64 length = qMin(maxSize, readable - pos());
        if (length <= 0) {
            waited = true;
            return 0;
        }
        return QFile::readData(data, length);
    }
};

// Posted events that post others (a signal through queued connections) are
// delivered one hop per round: enough rounds for a body's readyRead to reach
// a read of the body.
void httpengineDeliverPosted()
{
    for (int round = 0; round < 4; ++round)
        QCoreApplication::sendPostedEvents();
}

} // namespace

class TestHttpEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        CSwitchBoard::instance();
        // The settings file holds the confirmed certificates.
        CKernel::sSettings()->saved()->setFile(CPath(m_Home.filePath(QStringLiteral("kavrimond.settings"))));
        httpengineSetSetting(CSetting::IGNORE_SSL_ERRORS, QStringLiteral("false"));
        // The credential answers are logged as [Log].
        CKernel::sLogger()->setLogLevel(CLog::LogLevelDebug);
    }

    void rangeHeader_data()
    {
        QTest::addColumn<quint64>("start");
        QTest::addColumn<quint64>("length");
        QTest::addColumn<QByteArray>("range");
        QTest::newRow("from 100 to the end") << quint64(100) << quint64(0) << QByteArray("bytes=100-");
        QTest::newRow("whole resource") << quint64(0) << quint64(0) << QByteArray();
        QTest::newRow("50 bytes from 100") << quint64(100) << quint64(50) << QByteArray("bytes=100-149");
    }

    void rangeHeader()
    {
        QFETCH(quint64, start);
        QFETCH(quint64, length);
        QFETCH(QByteArray, range);
        CHttpTestServer server;
        QVERIFY(server.isListening());
        server.enqueue(CHttpTestServer::Reply(206, "partial"));
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/file"))));
        HttpengineRun run(engine);
        engine.get(CHTTPImpl::CDownloadRange(start, length));
        bool error = true;
        QVERIFY(run.wait(&error));
        QVERIFY(!error);
        QCOMPARE(engine.getData(), QByteArray("partial"));
        QCOMPARE(engine.getActualDownloadedBytes(), qint64(7));
        const QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().method, QByteArray("GET"));
        QCOMPARE(requests.first().hasHeader("Range"), !range.isNull());
        QCOMPARE(requests.first().header("Range"), range);
    }

    // The host header names the port only when it is not the scheme's own.
    // The requests go through the scripted server as an HTTP proxy, which
    // ends the https tunnel itself, so any host and port can be named.
    void hostHeader_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("host");
        QTest::newRow("https on 443") << QStringLiteral("https://127.0.0.1:443/x") << QByteArray("127.0.0.1");
        QTest::newRow("http on 8080") << QStringLiteral("http://127.0.0.1:8080/x") << QByteArray("127.0.0.1:8080");
        QTest::newRow("http on 443") << QStringLiteral("http://127.0.0.1:443/x") << QByteArray("127.0.0.1:443");
        QTest::newRow("http without port") << QStringLiteral("http://127.0.0.1/x") << QByteArray("127.0.0.1");
    }

    void hostHeader()
    {
        QFETCH(QString, url);
        QFETCH(QByteArray, host);
        const CTestCertificate certificate = CTestCertificate::make(QStringLiteral("httpengine-host"));
        QVERIFY(certificate.isValid());
        CHttpTestServer proxy;
        proxy.setCertificate(certificate);
        proxy.setDefaultReply(CHttpTestServer::Reply(200, "ok"));
        CHTTPImpl::addPinnedCertificate(QStringLiteral("127.0.0.1"), 443, certificate.sha256());
        CHTTPImpl engine;
        CIniFileSettings::proxyConfig config;
        config.proxyType = CIniFileSettings::EManualProxy;
        config.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port());
        engine.setProxy(config);
        engine.setRequestURL(httpengineUrl(url));
        HttpengineRun run(engine);
        engine.get();
        bool error = true;
        QVERIFY(run.wait(&error));
        QVERIFY2(!error, qPrintable(engine.errorString()));
        const QList<CHttpTestServer::Request> requests = proxy.requests();
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.last().method, QByteArray("GET"));
        QCOMPARE(requests.last().header("Host"), host);
    }

    void userAgent()
    {
        CHttpTestServer server;
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/a"))));
        {
            HttpengineRun run(engine);
            engine.head();
            QVERIFY(run.wait());
        }
        httpengineSetSetting(CSetting::HTTP_USER_AGENT, QStringLiteral("Kavrimond-Test/1.0"));
        {
            HttpengineRun run(engine);
            engine.head();
            QVERIFY(run.wait());
        }
        httpengineSetSetting(CSetting::HTTP_USER_AGENT, QString());
        const QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).method, QByteArray("HEAD"));
        // Qt's own agent text is not sent in place of an empty setting.
        QVERIFY(!requests.at(0).header("User-Agent").contains("Kavrimond"));
        QCOMPARE(requests.at(1).header("User-Agent"), QByteArray("Kavrimond-Test/1.0"));
    }

    void timeoutValue_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("initial");
        QTest::addColumn<int>("progress");
        QTest::newRow("0: two minutes") << QStringLiteral("0") << 30000 << 120000;
        QTest::newRow("5000: raised to ten seconds") << QStringLiteral("5000") << 2500 << 10000;
        QTest::newRow("60000: as set") << QStringLiteral("60000") << 15000 << 60000;
    }

    void timeoutValue()
    {
        QFETCH(QString, setting);
        QFETCH(int, initial);
        QFETCH(int, progress);
        // Before the Spaces exist the setting is not read.
        CSpaceManager::instance();
        httpengineSetSetting(CSetting::HTTP_TIMEOUT, setting);
        QCOMPARE(CHTTPImpl::timeoutValue(CHTTPImpl::eInitialTimeout), initial);
        QCOMPARE(CHTTPImpl::timeoutValue(CHTTPImpl::eProgressTimeout), progress);
        {
            // The seam the protocol tests shorten time-outs with wins over it.
            CScopedHttpTimeout shortened(800);
            QCOMPARE(CHTTPImpl::timeoutValue(CHTTPImpl::eInitialTimeout), 200);
            QCOMPARE(CHTTPImpl::timeoutValue(CHTTPImpl::eProgressTimeout), 800);
        }
        QCOMPARE(CHTTPImpl::timeoutValue(CHTTPImpl::eInitialTimeout), initial);
        httpengineSetSetting(CSetting::HTTP_TIMEOUT, QStringLiteral("0"));
    }

    void timeoutEndsRequest()
    {
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply::stalled());
        CHTTPImpl engine;
        engine.setTimeout(200);
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/slow"))));
        HttpengineRun run(engine);
        engine.get();
        bool error = false;
        QVERIFY(run.wait(&error));
        QVERIFY(error);
        QCOMPARE(run.finished.count(), 1);
        QCOMPARE(engine.error(), QNetworkReply::TimeoutError);
        QCOMPARE(engine.errorString(), QStringLiteral("Timeout"));
        QCOMPARE(engine.phraseID().first, 213);
        QVERIFY(engine.getData().isEmpty());
        const CHTTPImpl::CStatus status = engine.getLastStatus();
        QCOMPARE(status.error(), QNetworkReply::TimeoutError);
        QCOMPARE(status.getMethod(), QStringLiteral("GET"));
        QCOMPARE(status.errorString(), QStringLiteral("Timeout"));
        QCOMPARE(status.getPhraseID(), 0);
        QVERIFY(status.getPhraseText().isEmpty());
    }

    // The first reply must come within a quarter of the base.
    void shortenedBaseEndsStalledRequest()
    {
        CScopedHttpTimeout shortened(400);
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply::stalled());
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/slow"))));
        HttpengineRun run(engine);
        engine.get();
        bool error = false;
        QVERIFY(run.wait(&error));
        QVERIFY(error);
        QCOMPARE(engine.error(), QNetworkReply::TimeoutError);
    }

    void shortWriteIsLogged()
    {
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(200, "0123456789"));
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/f"))));
        HttpengineShortDevice target;
        QVERIFY(target.open(QIODevice::WriteOnly));
        CLogCapture log;
        HttpengineRun run(engine);
        engine.get(CHTTPImpl::CDownloadRange::ALL, &target);
        QVERIFY(run.wait());
        // The rest would land at the wrong offset: the request ends there.
        QVERIFY(log.contains(QStringLiteral("Failed to write download.")));
        QVERIFY(engine.hasWriteFailed());
        QCOMPARE(engine.getActualDownloadedBytes(), qint64(target.written));
        QVERIFY(target.written < 10);
    }

    void oneReceiverChecked()
    {
        CHttpTestServer server;
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/f"))));
        QSignalSpy first(&engine, &CHTTPImpl::requestFinished);
        QSignalSpy second(&engine, &CHTTPImpl::requestFinished);
        CLogCapture log;
        engine.head();
        QVERIFY(first.wait(120000));
        QVERIFY(log.assertConditions().contains(QStringLiteral("hasOneReceiver()")));
    }

    void errorBodyKeptFromDevice_data()
    {
        QTest::addColumn<bool>("alsoErrors");
        QTest::newRow("errors not wanted") << false;
        QTest::newRow("errors wanted") << true;
    }

    void errorBodyKeptFromDevice()
    {
        QFETCH(bool, alsoErrors);
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(409, "conflict page"));
        CHTTPImpl engine;
        engine.setAlsoDownloadErrors(alsoErrors);
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/f"))));
        QBuffer target;
        QVERIFY(target.open(QIODevice::ReadWrite));
        HttpengineRun run(engine);
        engine.get(CHTTPImpl::CDownloadRange::ALL, &target);
        bool error = false;
        QVERIFY(run.wait(&error));
        QVERIFY(error);
        QCOMPARE(engine.error(), QNetworkReply::ContentConflictError);
        QCOMPARE(engine.getLastStatusCode(), 409);
        // The caller's device takes only a 2xx body; a wanted error page
        // stays readable in the engine.
        QCOMPARE(target.data(), QByteArray());
        if (alsoErrors)
            QCOMPARE(engine.getData(), QByteArray("conflict page"));
        QVERIFY(!run.progress.isEmpty());
        for (const QList<QVariant> &report : qAsConst(run.progress)) {
            QCOMPARE(report.at(0).toLongLong(), qint64(0));
            QCOMPARE(report.at(1).toLongLong(), qint64(1));
        }
    }

    void rangeNotSatisfiableAbortsDevice()
    {
        CHttpTestServer server;
        // Pieces far apart: only an abort ends the request before the last.
        server.enqueue(CHttpTestServer::Reply(416).inPieces({"first", "second", "third"}, 30000));
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/f"))));
        QBuffer target;
        QVERIFY(target.open(QIODevice::ReadWrite));
        HttpengineRun run(engine);
        engine.get(CHTTPImpl::CDownloadRange(1000, 0), &target);
        bool error = false;
        QVERIFY(run.wait(&error));
        QVERIFY(error);
        QCOMPARE(engine.error(), QNetworkReply::OperationCanceledError);
        QVERIFY(target.data().isEmpty());
    }

    void bodyInPieces()
    {
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(200).inPieces({"abc", "def", "ghi"}, 20).header("P1Length", "9"));
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/f"))));
        HttpengineRun run(engine);
        engine.get();
        bool error = true;
        QVERIFY(run.wait(&error));
        QVERIFY(!error);
        QCOMPARE(engine.getData(), QByteArray("abcdefghi"));
        QVERIFY(!run.progress.isEmpty());
        QCOMPARE(run.progress.last().at(0).toLongLong(), qint64(9));
        QCOMPARE(run.progress.last().at(1).toLongLong(), qint64(9));
        QCOMPARE(engine.getLastStatusHeader(QByteArray("P1Length")), QStringLiteral("9"));
        QVERIFY(engine.getLastStatusHeader(QByteArray("X-Missing")).isNull());
        QString debugText;
        QDebug(&debugText) << engine.getLastStatus();
        QCOMPARE(debugText.trimmed(), QStringLiteral("Status(NoError, 200)"));
    }

    void droppedConnectionFails()
    {
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply::droppedAfter(60, 200, QByteArray(1000, 'x')));
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/f"))));
        HttpengineRun run(engine);
        engine.get();
        bool error = false;
        QVERIFY(run.wait(&error));
        QVERIFY(error);
        QVERIFY(engine.error() != QNetworkReply::NoError);
    }

    // A body is the caller's again once the engine reported the end of its
    // request, also of an aborted one: whatever the reply still gets later
    // (here, more bytes announced by the body) never reads it. Qt's client
    // takes a pipe's body (sequential) in whole before it sends, and reads a
    // file (random access) as it sends.
    void bodyNotReadAfterTheEnd_data()
    {
        QTest::addColumn<bool>("file");
        QTest::addColumn<bool>("abort");
        QTest::newRow("sent whole") << false << false;
        QTest::newRow("aborted while it came in") << false << true;
        QTest::newRow("file, sent whole") << true << false;
        QTest::newRow("file, aborted while it was sent") << true << true;
    }
    void bodyNotReadAfterTheEnd()
    {
        QFETCH(bool, file);
        QFETCH(bool, abort);
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply(201, "stored"));
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/blob"))));
        HttpengineTrickleBody pipe;
        HttpengineSlowFile slowFile(m_Home.filePath(QStringLiteral("slow-body")));
        QIODevice *body = &pipe;
        HttpengineLateReads *late = &pipe;
        if (file) {
            QVERIFY(slowFile.fill("first part,second part", 11));
            body = &slowFile;
            late = &slowFile;
        } else {
            QVERIFY(pipe.open(QIODevice::ReadOnly));
            pipe.held = "first part,";
        }
        HttpengineRun run(engine);
        engine.put(body, true);
        // Taken in by the client, which waits for more.
        QTRY_VERIFY_WITH_TIMEOUT(late->waitsForMore(), 60000);
        QVERIFY(run.finished.isEmpty());
        if (abort)
            engine.abort();
        else
            late->giveRest();
        bool error = !abort;
        QVERIFY(run.wait(&error));
        QCOMPARE(error, abort);
        if (abort) {
            QCOMPARE(engine.error(), QNetworkReply::OperationCanceledError);
        } else {
            QCOMPARE(engine.getLastStatusCode(), 201);
            QVERIFY(server.waitForRequests(1));
            QCOMPARE(server.requests().first().body, QByteArray("first part,second part"));
        }
        late->ended = true;
        late->announceLate();
        httpengineDeliverPosted();
        QCOMPARE(late->readsAfterEnd, 0);
        if (!file)
            QCOMPARE(pipe.held, QByteArray("late part"));
    }

    void removeCredentials_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("url with user, password and fragment")
            << QStringLiteral("Error transferring https://SPACE1:s3cret@host.example:8443/d/f?SeekPos=4#frag - failed")
            << QStringLiteral("Error transferring https://host.example:8443/d/f?SeekPos=4 - failed");
        QTest::newRow("logical scheme shown as its network scheme")
            << QStringLiteral("at km2s://SPACE1:key@host.example/s")
            << QStringLiteral("at https://host.example/s");
        QTest::newRow("double spaces kept")
            << QStringLiteral("a  http://u:p@h/x  b") << QStringLiteral("a  http://h/x  b");
        QTest::newRow("no url") << QStringLiteral("Connection refused") << QStringLiteral("Connection refused");
        QTest::newRow("scheme without host") << QStringLiteral("Error: mailto:x") << QStringLiteral("Error: mailto:x");
        QTest::newRow("empty") << QString() << QString();
    }

    void removeCredentials()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(::removeCredentials(text), expected);
    }

    void followRedirect_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<bool>("checkPath");
        QTest::addColumn<bool>("followed");
        QTest::addColumn<QString>("path");
        QTest::newRow("other depth, same name") << "/a/b/file" << QByteArray("/c/file") << true << true << "/c/file";
        QTest::newRow("other depth, other name") << "/a/b/file" << QByteArray("/c/other") << true << false << "/a/b/file";
        QTest::newRow("same depth") << "/a/b/file" << QByteArray("/a/b/other") << true << true << "/a/b/other";
        QTest::newRow("unchecked") << "/a/b/file" << QByteArray("/c/other") << false << true << "/c/other";
        QTest::newRow("relative") << "/a/b/file" << QByteArray("next") << true << true << "/a/b/next";
    }

    void followRedirect()
    {
        QFETCH(QString, from);
        QFETCH(QByteArray, location);
        QFETCH(bool, checkPath);
        QFETCH(bool, followed);
        QFETCH(QString, path);
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(302).header("Location", location));
        CHTTPImpl engine;
        const CTransferUrl start = CTransferUrl(QUrl(server.url(from)), CTransferUrl::eDAV);
        engine.setRequestURL(start);
        HttpengineRun run(engine);
        engine.get();
        QVERIFY(run.wait());
        QCOMPARE(engine.followRedirect(checkPath), followed);
        QCOMPARE(engine.getUrl().getUrl().path(), path);
        QCOMPARE(engine.getUrl().logicalProtocol(), CTransferUrl::eDAV);
        QCOMPARE(engine.getUrl().getPort(), int(server.port()));
    }

    void noRedirectWithoutTarget()
    {
        CHttpTestServer server;
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/x"))));
        HttpengineRun run(engine);
        engine.get();
        QVERIFY(run.wait());
        QVERIFY(!engine.followRedirect(true));
    }

    void refusedCredentialsNotOfferedAgain()
    {
        CHttpTestServer server;
        const CHttpTestServer::Reply challenge =
            CHttpTestServer::Reply(401, "no").header("WWW-Authenticate", "Basic realm=\"depot\"");
        server.enqueue(challenge);
        server.enqueue(challenge);
        server.enqueue(challenge);
        CHTTPImpl engine;
        engine.addAuthorization(QStringLiteral("alice"), QStringLiteral("wrong"));
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/secret"))));
        CLogCapture log;
        HttpengineRun run(engine);
        engine.get();
        bool error = false;
        QVERIFY(run.wait(&error));
        QVERIFY(error);
        QCOMPARE(engine.error(), QNetworkReply::AuthenticationRequiredError);
        const QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 2);
        QVERIFY(!requests.at(0).hasHeader("Authorization"));
        QCOMPARE(requests.at(1).header("Authorization"), QByteArray("Basic ") + QByteArray("alice:wrong").toBase64());
        QVERIFY(log.contains(QStringLiteral("wrong credentials supplied")));
        QVERIFY(!log.contains(QStringLiteral("wrong\"")));
    }

    // Credentials answer only the scheme, host and port they were given
    // for: a later request to another server gets none.
    void credentialsOnlyForTheirServer()
    {
        const CHttpTestServer::Reply challenge =
            CHttpTestServer::Reply(401, "no").header("WWW-Authenticate", "Basic realm=\"depot\"");
        CHttpTestServer own;
        own.enqueue(challenge);
        own.enqueue(CHttpTestServer::Reply(200, "ok"));
        CHttpTestServer other;
        other.setDefaultReply(challenge);
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(own.url(QStringLiteral("/dav/a"))));
        engine.addAuthorization(QStringLiteral("alice"), QStringLiteral("s3cret"));
        {
            HttpengineRun run(engine);
            engine.get();
            bool error = true;
            QVERIFY(run.wait(&error));
            QVERIFY(!error);
        }
        QCOMPARE(own.requests().last().header("Authorization"), QByteArray("Basic ") + QByteArray("alice:s3cret").toBase64());

        engine.setRequestURL(httpengineUrl(other.url(QStringLiteral("/dav/a"))));
        CLogCapture log;
        HttpengineRun run(engine);
        engine.get();
        bool error = false;
        QVERIFY(run.wait(&error));
        QVERIFY(error);
        QVERIFY(other.requestCount() >= 1);
        for (const CHttpTestServer::Request &request : other.requests())
            QVERIFY(!request.hasHeader("Authorization"));
        QVERIFY(log.contains(QStringLiteral("Refused credentials to another server")));
    }

    // The user and password of a URL never travel with the request itself.
    void urlUserInfoNotSent()
    {
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply(401, "no").header("WWW-Authenticate", "Basic realm=\"x\""));
        CHTTPImpl engine;
        engine.refuseCredentials();
        CTransferUrl url = httpengineUrl(server.url(QStringLiteral("/srv/S1/data/b1")));
        url.setUserName(QStringLiteral("S1"));
        url.setPassword(QStringLiteral("spacekey"));
        engine.setRequestURL(url);
        engine.addAuthorization(url.getUserName(), url.getPassword());
        HttpengineRun run(engine);
        engine.get();
        bool error = false;
        QVERIFY(run.wait(&error));
        QVERIFY(error);
        QVERIFY(server.requestCount() >= 1);
        for (const CHttpTestServer::Request &request : server.requests())
            QVERIFY(!request.hasHeader("Authorization"));
    }

    // A request with credentials or a signature follows a redirect only on
    // its own server and never from https to http.
    void redirectWithSecrets_data()
    {
        QTest::addColumn<QString>("secret");
        QTest::addColumn<bool>("otherServer");
        QTest::addColumn<bool>("followed");
        QTest::newRow("credentials, same server") << "credentials" << false << true;
        QTest::newRow("credentials, other server") << "credentials" << true << false;
        QTest::newRow("signature, other server") << "signature" << true << false;
        QTest::newRow("nothing, other server") << "" << true << true;
    }

    void redirectWithSecrets()
    {
        QFETCH(QString, secret);
        QFETCH(bool, otherServer);
        QFETCH(bool, followed);
        CHttpTestServer server;
        CHttpTestServer other;
        const QString target = (otherServer ? other.url(QStringLiteral("/b")) : server.url(QStringLiteral("/b")));
        server.enqueue(CHttpTestServer::Reply(302).header("Location", target.toUtf8()));
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/a"))));
        if (secret == QLatin1String("credentials"))
            engine.addAuthorization(QStringLiteral("alice"), QStringLiteral("s3cret"));
        else if (secret == QLatin1String("signature"))
            engine.setSignedRequests(true);
        HttpengineRun run(engine);
        engine.get();
        QVERIFY(run.wait());
        QCOMPARE(engine.followRedirect(false), followed);
        QCOMPARE(engine.getUrl().getPort(), int(followed && otherServer ? other.port() : server.port()));
    }

    void httpsToHttpRedirectRefused()
    {
        const CTestCertificate certificate = CTestCertificate::make(QStringLiteral("127.0.0.1"));
        QVERIFY(certificate.isValid());
        CHttpTestServer secure(certificate);
        CHttpTestServer plain;
        secure.enqueue(CHttpTestServer::Reply(302).header("Location", plain.url(QStringLiteral("/b")).toUtf8()));
        CHTTPImpl::addPinnedCertificate(QStringLiteral("127.0.0.1"), secure.port(), certificate.sha256());
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(secure.url(QStringLiteral("/a"))));
        engine.setSignedRequests(true);
        HttpengineRun run(engine);
        engine.get();
        bool error = true;
        QVERIFY(run.wait(&error));
        QCOMPARE(engine.getLastStatusCode(), 302);
        QVERIFY(!engine.followRedirect(false));
        QCOMPARE(engine.getUrl().getScheme(), QStringLiteral("https"));
    }

    void noCredentialsAbort()
    {
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(401, "no").header("WWW-Authenticate", "Basic realm=\"depot\""));
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/secret"))));
        CLogCapture log;
        HttpengineRun run(engine);
        engine.get();
        bool error = false;
        QVERIFY(run.wait(&error));
        QVERIFY(error);
        QCOMPARE(server.requestCount(), 1);
        QVERIFY(log.contains(QStringLiteral("no credentials supplied")));
    }

    void hostServerPut_data()
    {
        QTest::addColumn<qint64>("seekPos");
        QTest::addColumn<bool>("device");
        QTest::addColumn<QByteArray>("seekHeader");
        QTest::addColumn<QString>("seekItem");
        QTest::newRow("append") << qint64(-1) << false << QByteArray("EOF") << QString();
        QTest::newRow("no position") << qint64(0) << false << QByteArray() << QString();
        QTest::newRow("position") << qint64(4096) << false << QByteArray("4096") << QStringLiteral("4096");
        QTest::newRow("append from a device") << qint64(-1) << true << QByteArray("EOF") << QString();
    }

    void hostServerPut()
    {
        QFETCH(qint64, seekPos);
        QFETCH(bool, device);
        QFETCH(QByteArray, seekHeader);
        QFETCH(QString, seekItem);
        CHttpTestServer server;
        CHTTPImpl engine;
        CTransferUrl url = httpengineUrl(server.url(QStringLiteral("/space/data/blob")));
        // A position left from an earlier request is not sent again.
        url.setSeekPos(77);
        engine.setRequestURL(url);
        const QByteArray hash = QByteArray::fromHex("00AB10FF00AB10FF00AB10FF00AB10FF");
        QBuffer source;
        source.setData("skip:payload");
        QVERIFY(source.open(QIODevice::ReadOnly));
        QVERIFY(source.seek(5));
        HttpengineRun run(engine);
        if (device)
            engine.hostServerPut(&source, hash, seekPos);
        else
            engine.hostServerPut(QByteArray("payload"), hash, seekPos);
        bool error = true;
        QVERIFY(run.wait(&error));
        QVERIFY(!error);
        const QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        const CHttpTestServer::Request &request = requests.first();
        QCOMPARE(request.method, QByteArray("PUT"));
        QCOMPARE(request.body, QByteArray("payload"));
        QCOMPARE(request.header("Content-Length"), QByteArray("7"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/octet-stream"));
        QCOMPARE(request.header("P1MD5Check"), QByteArray("00ab10ff00ab10ff00ab10ff00ab10ff"));
        QCOMPARE(request.hasHeader("Seek-Pos"), !seekHeader.isNull());
        QCOMPARE(request.header("Seek-Pos"), seekHeader);
        QCOMPARE(request.hasQueryItem(QStringLiteral("SeekPos")), !seekItem.isNull());
        QCOMPARE(request.queryItem(QStringLiteral("SeekPos")), seekItem);
    }

    void km2SessionHeaders()
    {
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(200, "page").header("P1Session", "S-42").header("P1NextCode", "0102030405"));
        server.setDefaultReply(CHttpTestServer::Reply(200, "ok").header("P1NextCode", "0a0b0c0d0e"));
        CHTTPImpl engine;
        CTransferUrl url = httpengineUrl(server.url(QStringLiteral("/SPACE1/protolog/last.log")));
        url.setUserName(QStringLiteral("SPACE1"));
        url.setPassword(QStringLiteral("00112233445566778899aabbccddeeff"));
        engine.setRequestURL(url);
        QVERIFY(!engine.hasValidKM2Session());
        {
            HttpengineRun run(engine);
            engine.hostServerGet(CHTTPImpl::CDownloadRange(10, 20));
            QVERIFY(run.wait());
        }
        QVERIFY(engine.hasValidKM2Session());
        {
            HttpengineRun run(engine);
            engine.hostServerPost(QByteArray("LOGIN\r\n"));
            QVERIFY(run.wait());
        }
        {
            HttpengineRun run(engine);
            engine.hostServerPut(QByteArray("record"), QByteArray(), -1);
            QVERIFY(run.wait());
        }
        const QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 3);
        const CHttpTestServer::Request &get = requests.at(0);
        QCOMPARE(get.method, QByteArray("GET"));
        QCOMPARE(get.header("Seek-Pos"), QByteArray("10"));
        QCOMPARE(get.header("Maximum-Length"), QByteArray("20"));
        QCOMPARE(get.header("Redirect"), QByteArray("T"));
        QCOMPARE(get.queryItem(QStringLiteral("SeekPos")), QStringLiteral("10"));
        QCOMPARE(get.queryItem(QStringLiteral("MaximumLength")), QStringLiteral("20"));
        QVERIFY(!get.hasHeader("P1Session"));
        QVERIFY(!get.hasHeader("P1KeyCode"));
        const CHttpTestServer::Request &post = requests.at(1);
        QCOMPARE(post.method, QByteArray("POST"));
        QCOMPARE(post.body, QByteArray("LOGIN\r\n"));
        QCOMPARE(post.header("Content-Type"), QByteArray("application/octet-stream"));
        QCOMPARE(post.header("P1Session"), QByteArray("S-42"));
        QCOMPARE(post.header("P1KeyCode").size(), 32);
        const CHttpTestServer::Request &put = requests.at(2);
        QCOMPARE(put.header("P1Session"), QByteArray("S-42"));
        QCOMPARE(put.header("P1KeyCode").size(), 32);
        // The next code of the POST's reply went into the PUT's key code.
        QVERIFY(put.header("P1KeyCode") != post.header("P1KeyCode"));
        QVERIFY(!put.hasHeader("P1MD5Check"));
    }

    void completeSize_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("ok");
        QTest::newRow("content range") << QByteArray("Content-Range") << QByteArray("bytes 0-99/1234") << qint64(1234)
                                       << true;
        QTest::newRow("unknown total") << QByteArray("Content-Range") << QByteArray("bytes 0-99/*") << qint64(0)
                                       << false;
        QTest::newRow("host server length") << QByteArray("P1Length") << QByteArray("777") << qint64(777) << true;
        QTest::newRow("content length only") << QByteArray("X-Other") << QByteArray("1") << qint64(100) << true;
    }

    void completeSize()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        QFETCH(qint64, size);
        QFETCH(bool, ok);
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(206, QByteArray(100, 'z')).header(name, value));
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/f"))));
        bool found = !ok;
        QCOMPARE(engine.getCompleteSizeFromHeaders(&found), qint64(0));
        QVERIFY(!found);
        HttpengineRun run(engine);
        engine.get(CHTTPImpl::CDownloadRange(0, 100));
        QVERIFY(run.wait());
        found = !ok;
        QCOMPARE(engine.getCompleteSizeFromHeaders(&found), size);
        QCOMPARE(found, ok);
    }

    void moveDestination()
    {
        CHttpTestServer server;
        CHTTPImpl engine;
        CTransferUrl from(QUrl(server.url(QStringLiteral("/dav/data/blob_part"))), CTransferUrl::eDAV);
        from.setUserName(QStringLiteral("user"));
        from.setPassword(QStringLiteral("secret"));
        CTransferUrl to(QUrl(server.url(QStringLiteral("/dav/data/blob name"))), CTransferUrl::eDAV);
        to.setUserName(QStringLiteral("user"));
        to.setPassword(QStringLiteral("secret"));
        engine.setRequestURL(from);
        HttpengineRun run(engine);
        engine.move(to);
        QVERIFY(run.wait());
        const QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().method, QByteArray("MOVE"));
        QCOMPARE(requests.first().header("Destination"),
            QStringLiteral("http://127.0.0.1:%1/dav/data/blob%20name").arg(server.port()).toUtf8());
        QCOMPARE(requests.first().header("Overwrite"), QByteArray("F"));
    }

    void propfindBody_data()
    {
        QTest::addColumn<int>("query");
        QTest::addColumn<int>("depth");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("all properties")
            << int(CHTTPImpl::eAllProperties) << 1
            << QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
                          "<D:displayname/><D:getcontentlength/><D:getcontenttype/><D:resourcetype/></D:prop>"
                          "</D:propfind>");
        QTest::newRow("display name only")
            << int(CHTTPImpl::eDisplayNameOnly) << 0
            << QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
                          "<D:displayname/></D:prop></D:propfind>");
    }

    void propfindBody()
    {
        QFETCH(int, query);
        QFETCH(int, depth);
        QFETCH(QByteArray, body);
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(207, "<multistatus/>"));
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/dav/"))));
        HttpengineRun run(engine);
        engine.propfind(CHTTPImpl::CPropfindQuery(query), depth);
        QVERIFY(run.wait());
        const QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().method, QByteArray("PROPFIND"));
        QCOMPARE(requests.first().header("Depth"), QByteArray::number(depth));
        QCOMPARE(requests.first().body, body);
        QCOMPARE(engine.getData(), QByteArray("<multistatus/>"));
    }

    void otherMethods()
    {
        CHttpTestServer server;
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/dav/folder/"))));
        const QList<QByteArray> expected = {"MKCOL", "DELETE", "PUT", "POST"};
        for (const QByteArray &method : expected) {
            HttpengineRun run(engine);
            if (method == "MKCOL")
                engine.mkcol();
            else if (method == "DELETE")
                engine.del();
            else if (method == "PUT")
                engine.put(QByteArray("content"), false);
            else
                engine.post(QByteArray("form"));
            QVERIFY(run.wait());
        }
        const QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(requests.at(i).method, expected.at(i));
        QCOMPARE(requests.at(2).header("Overwrite"), QByteArray("F"));
        QCOMPARE(requests.at(2).body, QByteArray("content"));
        QCOMPARE(requests.at(3).header("Content-Type"), QByteArray("application/octet-stream"));
    }

    void selfSignedFailsAndLogsOnce()
    {
        const QString name = QStringLiteral("httpengine-selfsigned-%1").arg(QDateTime::currentMSecsSinceEpoch());
        const CTestCertificate certificate = CTestCertificate::make(name);
        QVERIFY(certificate.isValid());
        CHttpTestServer server(certificate);
        QVERIFY(server.isTls());
        CLogCapture log;
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/f"))));
        for (int i = 0; i < 2; ++i) {
            HttpengineRun run(engine);
            engine.get();
            bool error = false;
            QVERIFY(run.wait(&error));
            QVERIFY(error);
            QCOMPARE(engine.error(), QNetworkReply::SslHandshakeFailedError);
            QVERIFY(!engine.getLastStatus().getSslErrors().isEmpty());
        }
        QCOMPARE(server.requestCount(), 0);
        QCOMPARE(httpengineFullTextEntries(log, name), 1);
        const QString digest = QString::fromLatin1(certificate.sha256().toHex().toUpper());
        QVERIFY(log.contains(QStringLiteral("associated certificate SHA-256: %1").arg(digest)));
        QVERIFY(log.contains(QStringLiteral("associated certificate: ")));
    }

    void pinnedCertificatePasses()
    {
        const CTestCertificate certificate = CTestCertificate::make(QStringLiteral("httpengine-pinned"));
        const CTestCertificate other = CTestCertificate::make(QStringLiteral("httpengine-changed"));
        QVERIFY(certificate.isValid() && other.isValid());
        CHttpTestServer server(certificate);
        server.setDefaultReply(CHttpTestServer::Reply(200, "trusted"));
        CHTTPImpl::addPinnedCertificate(QStringLiteral("127.0.0.1"), server.port(), certificate.sha256());
        QVERIFY(CHTTPImpl::pinnedCertificates(QStringLiteral("127.0.0.1"), server.port()).contains(certificate.sha256()));
        // The pin holds for its port only.
        QVERIFY(CHTTPImpl::pinnedCertificates(QStringLiteral("127.0.0.1"), server.port() + 1).isEmpty());
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/f"))));
        {
            HttpengineRun run(engine);
            engine.get();
            bool error = true;
            QVERIFY(run.wait(&error));
            QVERIFY2(!error, qPrintable(engine.errorString()));
            QCOMPARE(engine.getData(), QByteArray("trusted"));
        }
        // Another certificate behind the same pin fails.
        server.setCertificate(other);
        QVERIFY(engine.manager());
        engine.manager()->clearConnectionCache();
        {
            HttpengineRun run(engine);
            engine.get();
            bool error = false;
            QVERIFY(run.wait(&error));
            QVERIFY(error);
            QCOMPARE(engine.error(), QNetworkReply::SslHandshakeFailedError);
        }
        QCOMPARE(server.requestCount(), 1);
    }

    void ignoringSslErrorsPasses()
    {
        const CTestCertificate certificate = CTestCertificate::make(QStringLiteral("httpengine-ignored"));
        CHttpTestServer server(certificate);
        server.setDefaultReply(CHttpTestServer::Reply(200, "anyway"));
        httpengineSetSetting(CSetting::IGNORE_SSL_ERRORS, QStringLiteral("true"));
        CHTTPImpl engine;
        engine.setRequestURL(httpengineUrl(server.url(QStringLiteral("/f"))));
        HttpengineRun run(engine);
        engine.get();
        bool error = true;
        const bool finished = run.wait(&error);
        httpengineSetSetting(CSetting::IGNORE_SSL_ERRORS, QStringLiteral("false"));
        QVERIFY(finished);
        QVERIFY2(!error, qPrintable(engine.errorString()));
        QCOMPARE(engine.getData(), QByteArray("anyway"));
    }

    // Last: the pool stays released for the rest of the process.
    void nothingAfterRelease()
    {
        CHttpTestServer server;
        CHTTPImpl before;
        before.setRequestURL(httpengineUrl(server.url(QStringLiteral("/before"))));
        QSignalSpy beforeFinished(&before, &CHTTPImpl::requestFinished);
        CHTTPImpl::releaseNAMPool();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!before.manager());

        CLogCapture log;
        CHTTPImpl after;
        after.setRequestURL(httpengineUrl(server.url(QStringLiteral("/after"))));
        QSignalSpy afterFinished(&after, &CHTTPImpl::requestFinished);
        before.get();
        after.get();
        QVERIFY(!after.isRunning());
        QCOMPARE(after.error(), QNetworkReply::UnknownNetworkError);

        // A request of a manager outside the pool passes the same server:
        // once it arrived, anything the engines had sent would have too.
        QNetworkAccessManager outside;
        QNetworkReply *barrier = outside.get(QNetworkRequest(QUrl(server.url(QStringLiteral("/barrier")))));
        QSignalSpy barrierDone(barrier, &QNetworkReply::finished);
        QVERIFY(barrierDone.wait(120000));
        barrier->deleteLater();
        const QList<CHttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().path, QByteArray("/barrier"));
        QCOMPARE(beforeFinished.count(), 0);
        QCOMPARE(afterFinished.count(), 0);
        QVERIFY(log.assertConditions().contains(QStringLiteral("!CTask::isApplicationRunning()")));
    }
};

KM_TEST_MAIN(TestHttpEngine)
#include "tst_httpengine.moc"
