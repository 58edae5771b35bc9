#include <QtTest>

#include <QBuffer>
#include <QFile>
#include <QFinalState>
#include <QSignalTransition>
#include <QTemporaryDir>

#include <functional>

#include "cryptography/SAES.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/ScopedHttpTimeout.h"
#include "support/TestMain.h"
#include "transfer/HostServerStages.h"
#include "transfer/HostServerSteps.h"
#include "transfer/HttpProtocol.h"
#include "transfer/HttpProtocol_p.h"
#include "transfer/Transfer.h"
#include "db/TransferUrl.h"

namespace {

// The setting "block-size" at its default, which is also its floor.
const int kHostserverstepsBlock = 256000;

const QString kHostserverstepsKey = QStringLiteral("00112233445566778899aabbccddeeff");

CTransferUrl hostserverstepsUrl(const CHttpTestServer &server, const QString &path)
{
    CTransferUrl url = CTransferUrl::fromEncoded(server.url(path).toUtf8());
    url.setUserName(QStringLiteral("SPACE1"));
    url.setPassword(kHostserverstepsKey);
    return url;
}

// Bytes that differ from position to position, so a misplaced block shows.
QByteArray hostserverstepsContent(int size)
{
    QByteArray bytes(size, '\0');
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

// The answer to "LOGIN\r\n": a session and its first next code.
CHttpTestServer::Reply hostserverstepsLogin()
{
    return CHttpTestServer::Reply(200, "ok").header("P1Session", "S-1").header("P1NextCode", "0102030405");
}

CHttpTestServer::Reply hostserverstepsOk(const QByteArray &body = QByteArray())
{
    return CHttpTestServer::Reply(200, body)
        .header("Content-Type", "application/octet-stream")
        .header("P1NextCode", "0a0b0c0d0e");
}

// A Host Server status document with an error code.
CHttpTestServer::Reply hostserverstepsCode(int status, int code)
{
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tessarovinde><errorcode>"
        + QByteArray::number(code) + "</errorcode></tessarovinde>";
    return CHttpTestServer::Reply(status, xml).header("Content-Type", "text/xml");
}

QList<CHttpTestServer::Request> hostserverstepsOf(const CHttpTestServer &server, const QByteArray &method)
{
    QList<CHttpTestServer::Request> result;
    for (const CHttpTestServer::Request &request : server.requests()) {
        if (request.method == method && request.body != "LOGIN\r\n")
            result.append(request);
    }
    return result;
}

int hostserverstepsLogins(const CHttpTestServer &server)
{
    int count = 0;
    for (const CHttpTestServer::Request &request : server.requests())
        count += request.body == "LOGIN\r\n" ? 1 : 0;
    return count;
}

QByteArray hostserverstepsReadFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

// The transition on the signal `name` of a step or stage.
QSignalTransition *hostserverstepsTransition(QState *state, const QString &name, QAbstractState *target)
{
    if (auto *step = qobject_cast<CProtocolTransferStep *>(state)) {
        if (name == QLatin1String("succeeded"))
            return state->addTransition(step, &CProtocolTransferStep::succeeded, target);
        if (name == QLatin1String("error"))
            return state->addTransition(step, &CProtocolTransferStep::error, target);
        if (name == QLatin1String("fatal"))
            return state->addTransition(step, &CProtocolTransferStep::fatal, target);
    }
    if (auto *stage = qobject_cast<CProtocolTransferStage *>(state)) {
        if (name == QLatin1String("succeeded"))
            return state->addTransition(stage, &CProtocolTransferStage::succeeded, target);
        if (name == QLatin1String("error"))
            return state->addTransition(stage, &CProtocolTransferStage::error, target);
        if (name == QLatin1String("fatal"))
            return state->addTransition(stage, &CProtocolTransferStage::fatal, target);
    }
    if (auto *log = qobject_cast<CHostServerGetLog *>(state)) {
        if (name == QLatin1String("nextBlock"))
            return state->addTransition(log, &CHostServerGetLog::nextBlock, target);
        if (name == QLatin1String("empty"))
            return state->addTransition(log, &CHostServerGetLog::empty, target);
        if (name == QLatin1String("notFound"))
            return state->addTransition(log, &CHostServerGetLog::notFound, target);
    }
    if (auto *put = qobject_cast<CHostServerPutBlob *>(state)) {
        if (name == QLatin1String("retry"))
            return state->addTransition(put, &CHostServerPutBlob::retry, target);
    }
    if (auto *get = qobject_cast<CHostServerGetBlob *>(state)) {
        if (name == QLatin1String("retry"))
            return state->addTransition(get, &CHostServerGetBlob::retry, target);
        if (name == QLatin1String("redirect"))
            return state->addTransition(get, &CHostServerGetBlob::redirect, target);
    }
    if (auto *size = qobject_cast<CHostServerGetSize *>(state)) {
        if (name == QLatin1String("redirect"))
            return state->addTransition(size, &CHostServerGetSize::redirect, target);
    }
    return nullptr;
}

// A small machine around one step or stage: the signals in `loops` lead back
// into it, every other one ends the run in a final state that records its name.
class HostserverstepsMachine : public CHttpProtocol
{
public:
    template<class TStep>
    TStep *addStep(CHttpProtocol::ETransferPath kind, bool needsSession, bool htmlIsNetworkError,
        const QStringList &ends, const QStringList &loops = QStringList())
    {
        auto *step = new TStep(
            httpImpl(), getContext(), getStateMachine(), kind, needsSession, htmlIsNetworkError);
        wire(step, ends, loops);
        return step;
    }

    CHostServerCheckMoveStage *addCheckMove()
    {
        auto *stage = new CHostServerCheckMoveStage(
            eSourcePath, httpImpl(), getContext(), getStateMachine());
        wire(stage, { QStringLiteral("succeeded"), QStringLiteral("error"), QStringLiteral("fatal") },
            QStringList());
        return stage;
    }

    template<class TStage>
    TStage *addStage()
    {
        auto *stage = new TStage(getContext(), getStateMachine());
        wire(stage, { QStringLiteral("succeeded"), QStringLiteral("error"), QStringLiteral("fatal") },
            QStringList());
        return stage;
    }

    // Runs from `first`; `prepare` fills the context before the first step
    // runs. True when the run ended.
    bool run(QState *first, const CTransferUrl &url, QIODevice *device = nullptr,
        const std::function<void(CTransferRequestContext *)> &prepare = {},
        const CTransferPath &destination = CTransferPath())
    {
        outcome.clear();
        QSignalSpy finished(this, &CHttpProtocol::requestFinished);
        if (!init(url, url.getPath(), destination, device, first, 0))
            return false;
        if (prepare)
            prepare(getContext());
        return finished.wait(120000) || !finished.isEmpty();
    }

    QString outcome;

private:
    void wire(QState *state, const QStringList &ends, const QStringList &loops)
    {
        for (const QString &name : loops)
            QVERIFY(hostserverstepsTransition(state, name, state));
        for (const QString &name : ends) {
            QFinalState *end = finalState(this, SLOT(success()), Qt::QueuedConnection, nullptr);
            connect(end, &QAbstractState::entered, this, [this, name] { outcome = name; });
            QVERIFY(hostserverstepsTransition(state, name, end));
        }
    }
};

QStringList hostserverstepsEnds(const QStringList &signalsOfStep, const QStringList &loops)
{
    QStringList ends;
    for (const QString &name : signalsOfStep) {
        if (!loops.contains(name))
            ends.append(name);
    }
    return ends;
}

} // namespace

class TestHostServerSteps : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;

    static QStringList getLogSignals()
    {
        return { QStringLiteral("succeeded"), QStringLiteral("error"), QStringLiteral("fatal"),
            QStringLiteral("nextBlock"), QStringLiteral("empty"), QStringLiteral("notFound") };
    }

    static QStringList putBlobSignals()
    {
        return { QStringLiteral("succeeded"), QStringLiteral("error"), QStringLiteral("fatal"),
            QStringLiteral("retry") };
    }

    static QStringList plainSignals()
    {
        return { QStringLiteral("succeeded"), QStringLiteral("error"), QStringLiteral("fatal") };
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // The hv-id cookie takes random bytes.
        CSAES::aes_sead_openssl(0);
        CSwitchBoard::instance();
        CKernel::sSettings()->saved()->setFile(
            CPath(m_Home.filePath(QStringLiteral("kavrimond.settings"))));
    }

    void incrementLogPage_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("numbered") << "/srv/S1/protolog/17.log" << "/srv/S1/protolog/18.log";
        QTest::newRow("first") << "/srv/S1/protolog/0.log" << "/srv/S1/protolog/1.log";
        QTest::newRow("last") << "/srv/S1/protolog/last.log" << "/srv/S1/protolog/last.log";
    }

    void incrementLogPage()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        CTransferUrl url = CTransferUrl::fromEncoded("http://S1:key@127.0.0.1:1/x");
        url.setPath(path);
        const CTransferUrl next = ::incrementLogPage(url);
        QCOMPARE(next.getPath().toString(), CTransferPath(expected).toString());
        QCOMPARE(next.getHost(), url.getHost());
        QCOMPARE(next.getPassword(), url.getPassword());
    }

    void getLogVerdicts_data()
    {
        QTest::addColumn<int>("bodySize");
        QTest::addColumn<bool>("sizeKnown");
        QTest::addColumn<qint64>("seekPos");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("moreThanExpected");
        QTest::newRow("a full block") << kHostserverstepsBlock << false << qint64(0) << "nextBlock" << false;
        QTest::newRow("one byte less") << kHostserverstepsBlock - 1 << false << qint64(0) << "succeeded" << false;
        QTest::newRow("one byte more") << kHostserverstepsBlock + 1 << false << qint64(0) << "fatal" << true;
        QTest::newRow("nothing new") << 0 << true << qint64(500) << "empty" << false;
        QTest::newRow("known end") << 60 << true << qint64(500) << "succeeded" << false;
    }

    // One log read without loops: the verdict on what one reply brought.
    void getLogVerdicts()
    {
        QFETCH(int, bodySize);
        QFETCH(bool, sizeKnown);
        QFETCH(qint64, seekPos);
        QFETCH(QString, expected);
        QFETCH(bool, moreThanExpected);
        const QByteArray body = hostserverstepsContent(bodySize);
        CHttpTestServer server;
        CHttpTestServer::Reply reply = hostserverstepsOk(body);
        if (sizeKnown)
            reply.header("P1Length", QByteArray::number(seekPos + bodySize));
        else
            reply.chunked();
        server.enqueue(reply);

        QTemporaryDir dir;
        QFile target(dir.filePath(QStringLiteral("page")));
        QVERIFY(target.open(QIODevice::WriteOnly));
        QCOMPARE(target.write("old page bytes"), qint64(14));
        HostserverstepsMachine machine;
        auto *step = machine.addStep<CHostServerGetLog>(
            CHttpProtocol::eSourcePath, false, true, getLogSignals());
        CLogCapture log;
        QVERIFY(machine.run(step,
            hostserverstepsUrl(server, QStringLiteral("/srv/S1/protolog/last.log")), &target,
            [seekPos](CTransferRequestContext *context) {
                context->setRange(CHTTPImpl::CDownloadRange(quint64(seekPos), 0));
            }));
        QCOMPARE(machine.outcome, expected);
        QCOMPARE(log.contains(QStringLiteral("more than expected")), moreThanExpected);
        const QList<CHttpTestServer::Request> gets = hostserverstepsOf(server, "GET");
        QCOMPARE(gets.size(), 1);
        QCOMPARE(gets.first().header("Seek-Pos"), QByteArray::number(seekPos));
        QCOMPARE(gets.first().header("Maximum-Length"), QByteArray::number(kHostserverstepsBlock));
        QCOMPARE(gets.first().header("Redirect"), QByteArray("T"));
        QVERIFY(!gets.first().hasHeader("P1Session"));
        if (!moreThanExpected) {
            target.close();
            // The old bytes went before the first data arrived.
            QCOMPARE(hostserverstepsReadFile(target.fileName()), body);
        }
    }

    // The second block starts after the bytes held; the device is emptied once.
    void getLogNextBlock()
    {
        const QByteArray first = hostserverstepsContent(kHostserverstepsBlock);
        const QByteArray second = hostserverstepsContent(kHostserverstepsBlock + 40).mid(kHostserverstepsBlock);
        CHttpTestServer server;
        server.enqueue(hostserverstepsOk(first).chunked());
        server.enqueue(hostserverstepsOk(second).chunked());
        QTemporaryDir dir;
        QFile target(dir.filePath(QStringLiteral("page")));
        QVERIFY(target.open(QIODevice::WriteOnly));
        QCOMPARE(target.write("old"), qint64(3));
        HostserverstepsMachine machine;
        const QStringList loops = { QStringLiteral("nextBlock") };
        auto *step = machine.addStep<CHostServerGetLog>(CHttpProtocol::eSourcePath, false, true,
            hostserverstepsEnds(getLogSignals(), loops), loops);
        QVERIFY(machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/protolog/4.log")),
            &target, [](CTransferRequestContext *context) {
                context->setRange(CHTTPImpl::CDownloadRange(1000, 0));
            }));
        QCOMPARE(machine.outcome, QStringLiteral("succeeded"));
        const QList<CHttpTestServer::Request> gets = hostserverstepsOf(server, "GET");
        QCOMPARE(gets.size(), 2);
        QCOMPARE(gets.at(0).header("Seek-Pos"), QByteArray("1000"));
        QCOMPARE(gets.at(1).header("Seek-Pos"), QByteArray::number(1000 + kHostserverstepsBlock));
        QCOMPARE(gets.at(1).queryItem(QStringLiteral("SeekPos")), QString::number(1000 + kHostserverstepsBlock));
        // Every entry has an hv-id of its own.
        QVERIFY(!gets.at(0).queryItem(QStringLiteral("hv-id")).isEmpty());
        QVERIFY(gets.at(0).queryItem(QStringLiteral("hv-id")) != gets.at(1).queryItem(QStringLiteral("hv-id")));
        target.close();
        QCOMPARE(hostserverstepsReadFile(target.fileName()), first + second);
    }

    // A read that times out goes on from the bytes the device holds.
    void getLogTimeout()
    {
        const QByteArray page = hostserverstepsContent(300);
        CHttpTestServer server;
        server.enqueue(hostserverstepsOk(page.left(100)).header("P1Length", "300"));
        server.enqueue(hostserverstepsOk()
                           .header("P1Length", "300")
                           .header("Content-Length", "100")
                           .inPieces({ page.mid(100, 50), page.mid(150, 50) }, 600000));
        server.enqueue(hostserverstepsOk(page.mid(100)).header("P1Length", "300"));
        CScopedHttpTimeout timeout(8000);
        QTemporaryDir dir;
        QFile target(dir.filePath(QStringLiteral("page")));
        QVERIFY(target.open(QIODevice::WriteOnly));
        HostserverstepsMachine machine;
        const QStringList loops = { QStringLiteral("nextBlock") };
        auto *step = machine.addStep<CHostServerGetLog>(CHttpProtocol::eSourcePath, false, true,
            hostserverstepsEnds(getLogSignals(), loops), loops);
        QVERIFY(machine.run(
            step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/protolog/4.log")), &target));
        QCOMPARE(machine.outcome, QStringLiteral("succeeded"));
        const QList<CHttpTestServer::Request> gets = hostserverstepsOf(server, "GET");
        QCOMPARE(gets.size(), 3);
        QCOMPARE(gets.at(1).header("Seek-Pos"), QByteArray("100"));
        QCOMPARE(gets.at(2).header("Seek-Pos"), QByteArray("100"));
        target.close();
        QCOMPARE(hostserverstepsReadFile(target.fileName()), page);
    }

    void getLogRedirect()
    {
        CHttpTestServer server;
        server.enqueue(CHttpTestServer::Reply(302).header(
            "Location", server.url(QStringLiteral("/portal/login")).toUtf8()));
        QTemporaryDir dir;
        QFile target(dir.filePath(QStringLiteral("page")));
        QVERIFY(target.open(QIODevice::WriteOnly));
        HostserverstepsMachine machine;
        auto *step = machine.addStep<CHostServerGetLog>(
            CHttpProtocol::eSourcePath, false, true, getLogSignals());
        CLogCapture log;
        QVERIFY(machine.run(
            step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/protolog/last.log")), &target));
        QCOMPARE(machine.outcome, QStringLiteral("fatal"));
        QCOMPARE(server.requestCount(), 1);
        QVERIFY(log.contains(QStringLiteral("Please Whitelist */protolog/* in your Firewall")));
        QVERIFY(!log.contains(kHostserverstepsKey));
    }

    void getSizeProbe_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("requests");
        QTest::addColumn<qint64>("known");
        QTest::newRow("below the threshold") << 9999 << 0 << qint64(0);
        QTest::newRow("at the threshold") << 10000 << 1 << qint64(4321);
    }

    void getSizeProbe()
    {
        QFETCH(int, size);
        QFETCH(int, requests);
        QFETCH(qint64, known);
        CHttpTestServer server;
        server.setDefaultReply(hostserverstepsOk("x").header("P1Length", "4321"));
        QTemporaryDir dir;
        QFile source(dir.filePath(QStringLiteral("blob")));
        QVERIFY(source.open(QIODevice::WriteOnly));
        QCOMPARE(source.write(hostserverstepsContent(size)), qint64(size));
        source.close();
        QVERIFY(source.open(QIODevice::ReadOnly));
        HostserverstepsMachine machine;
        auto *step = machine.addStep<CHostServerGetSize>(CHttpProtocol::eSourcePath, false, true,
            { QStringLiteral("succeeded"), QStringLiteral("error"), QStringLiteral("fatal"),
                QStringLiteral("redirect") });
        QVERIFY(machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/data/b1")),
            &source, [](CTransferRequestContext *context) { context->setLastExistsResultSize(77); }));
        QCOMPARE(machine.outcome, QStringLiteral("succeeded"));
        QCOMPARE(server.requestCount(), requests);
        QCOMPARE(machine.getLastExistsResultSize(), known);
        if (requests > 0) {
            const CHttpTestServer::Request probe = server.requests().first();
            QCOMPARE(probe.method, QByteArray("GET"));
            QCOMPARE(probe.header("Seek-Pos"), QByteArray("0"));
            QCOMPARE(probe.header("Maximum-Length"), QByteArray("1"));
            QCOMPARE(probe.header("Redirect"), QByteArray("T"));
        }
    }

    void getSizeAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("expected");
        QTest::newRow("-4 with 417") << 417 << -4 << "error";
        QTest::newRow("-4 with 500") << 500 << -4 << "fatal";
        QTest::newRow("redirected") << 302 << 0 << "redirect";
    }

    void getSizeAnswers()
    {
        QFETCH(int, status);
        QFETCH(int, code);
        QFETCH(QString, expected);
        CHttpTestServer server;
        if (code != 0)
            server.enqueue(hostserverstepsCode(status, code));
        else
            server.enqueue(CHttpTestServer::Reply(status).header(
                "Location", server.url(QStringLiteral("/s3/b1")).toUtf8()));
        QBuffer source;
        source.setData(hostserverstepsContent(20000));
        QVERIFY(source.open(QIODevice::ReadOnly));
        HostserverstepsMachine machine;
        auto *step = machine.addStep<CHostServerGetSize>(CHttpProtocol::eSourcePath, false, true,
            { QStringLiteral("succeeded"), QStringLiteral("error"), QStringLiteral("fatal"),
                QStringLiteral("redirect") });
        QVERIFY(machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/data/b1")), &source));
        QCOMPARE(machine.outcome, expected);
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(machine.getLastResults(ATransfer::ePutBlob).size(), 1);
        QCOMPARE(int(machine.getLastResults(ATransfer::ePutBlob).first().getErrorCode()), code);
    }

    // 600,000 bytes in blocks of 256000: only the last block carries the MD5.
    void putBlobBlocks()
    {
        const QByteArray content = hostserverstepsContent(600000);
        const QByteArray hash = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        CHttpTestServer server;
        server.enqueue(hostserverstepsLogin());
        server.setDefaultReply(hostserverstepsOk());
        QBuffer source;
        source.setData(content);
        QVERIFY(source.open(QIODevice::ReadOnly));
        HostserverstepsMachine machine;
        const QStringList loops = { QStringLiteral("retry") };
        auto *step = machine.addStep<CHostServerPutBlob>(CHttpProtocol::eSourcePath, true, true,
            hostserverstepsEnds(putBlobSignals(), loops), loops);
        QVERIFY(machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/data/b1")),
            &source, [hash](CTransferRequestContext *context) { context->setBlobUploadHash(hash); }));
        QCOMPARE(machine.outcome, QStringLiteral("succeeded"));
        QCOMPARE(hostserverstepsLogins(server), 1);
        QCOMPARE(server.requests().first().body, QByteArray("LOGIN\r\n"));
        QVERIFY(!server.requests().first().hasHeader("P1Session"));
        const QList<CHttpTestServer::Request> puts = hostserverstepsOf(server, "PUT");
        QCOMPARE(puts.size(), 3);
        QVERIFY(!puts.at(0).hasHeader("Seek-Pos"));
        QCOMPARE(puts.at(1).header("Seek-Pos"), QByteArray("256000"));
        QCOMPARE(puts.at(2).header("Seek-Pos"), QByteArray("512000"));
        QVERIFY(!puts.at(0).hasHeader("P1MD5Check"));
        QVERIFY(!puts.at(1).hasHeader("P1MD5Check"));
        QCOMPARE(puts.at(2).header("P1MD5Check"), hash.toHex());
        QCOMPARE(puts.at(0).body + puts.at(1).body + puts.at(2).body, content);
        for (const CHttpTestServer::Request &put : puts)
            QCOMPARE(put.header("P1Session"), QByteArray("S-1"));
    }

    // An upload goes on after the bytes the server already holds.
    void putBlobResumes()
    {
        const QByteArray content = hostserverstepsContent(300000);
        CHttpTestServer server;
        server.setDefaultReply(hostserverstepsOk());
        QBuffer source;
        source.setData(content);
        QVERIFY(source.open(QIODevice::ReadOnly));
        HostserverstepsMachine machine;
        const QStringList loops = { QStringLiteral("retry") };
        auto *step = machine.addStep<CHostServerPutBlob>(CHttpProtocol::eSourcePath, false, true,
            hostserverstepsEnds(putBlobSignals(), loops), loops);
        QVERIFY(machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/data/b1")),
            &source, [](CTransferRequestContext *context) {
                context->setLastExistsResultSize(100000);
                context->setBlobUploadHash("h");
            }));
        QCOMPARE(machine.outcome, QStringLiteral("succeeded"));
        const QList<CHttpTestServer::Request> puts = hostserverstepsOf(server, "PUT");
        QCOMPARE(puts.size(), 1);
        QCOMPARE(puts.first().header("Seek-Pos"), QByteArray("100000"));
        QCOMPARE(puts.first().body, content.mid(100000));
    }

    void putBlobErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("logged");
        QTest::newRow("wrong md5") << 200 << -2 << "error" << "wrong md5";
        QTest::newRow("wrong post checksum") << 200 << -3 << "error" << "wrong md5";
        QTest::newRow("client error") << 403 << 0 << "error" << "reset upload";
        QTest::newRow("access denied") << 200 << -25012 << "fatal" << "";
    }

    // A failed block puts the device back to its start: the size is probed again.
    void putBlobErrors()
    {
        QFETCH(int, status);
        QFETCH(int, code);
        QFETCH(QString, expected);
        QFETCH(QString, logged);
        CHttpTestServer server;
        server.enqueue(code != 0 ? hostserverstepsCode(status, code) : CHttpTestServer::Reply(status));
        QBuffer source;
        source.setData(hostserverstepsContent(400000));
        QVERIFY(source.open(QIODevice::ReadOnly));
        HostserverstepsMachine machine;
        auto *step = machine.addStep<CHostServerPutBlob>(
            CHttpProtocol::eSourcePath, false, true, putBlobSignals());
        CLogCapture log;
        QVERIFY(machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/data/b1")),
            &source, [](CTransferRequestContext *context) { context->setLastExistsResultSize(300000); }));
        QCOMPARE(machine.outcome, expected);
        QCOMPARE(hostserverstepsOf(server, "PUT").size(), 1);
        QCOMPARE(hostserverstepsOf(server, "PUT").first().header("Seek-Pos"), QByteArray("300000"));
        if (expected == QLatin1String("error"))
            QCOMPARE(source.pos(), qint64(0));
        if (code == -2 || code == -3)
            QCOMPARE(machine.getLastExistsResultSize(), qint64(0));
        if (!logged.isEmpty())
            QVERIFY(log.contains(logged));
        QVERIFY(!log.contains(kHostserverstepsKey));
    }

    void putBlobRepeats_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("code");
        QTest::newRow("413") << 413 << 0;
        QTest::newRow("verify time-out") << 200 << -6;
    }

    // A server that asks for the same block again and again: ten repeats of
    // that block, then fatal().
    void putBlobRepeats()
    {
        QFETCH(int, status);
        QFETCH(int, code);
        const int previousUnit = CHostServerPutBlob::setRepeatDelayUnitForTesting(1);
        const QByteArray content = hostserverstepsContent(5000);
        CHttpTestServer server;
        server.setDefaultReply(code != 0 ? hostserverstepsCode(status, code) : CHttpTestServer::Reply(status));
        QBuffer source;
        source.setData(content);
        QVERIFY(source.open(QIODevice::ReadOnly));
        HostserverstepsMachine machine;
        const QStringList loops = { QStringLiteral("retry") };
        auto *step = machine.addStep<CHostServerPutBlob>(CHttpProtocol::eSourcePath, false, true,
            hostserverstepsEnds(putBlobSignals(), loops), loops);
        CLogCapture log;
        const bool ended = machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/data/b1")),
            &source, [](CTransferRequestContext *context) { context->setBlobUploadHash("h"); });
        CHostServerPutBlob::setRepeatDelayUnitForTesting(previousUnit);
        QVERIFY(ended);
        QCOMPARE(machine.outcome, QStringLiteral("fatal"));
        const QList<CHttpTestServer::Request> puts = hostserverstepsOf(server, "PUT");
        QCOMPARE(puts.size(), 11);
        // Each repeat sends the same block again.
        for (const CHttpTestServer::Request &put : puts)
            QCOMPARE(put.body, content);
        QCOMPARE(step->freeRepeats(), 10);
        QVERIFY(log.contains(QStringLiteral("Failed to upload blob block.")));
        QVERIFY(log.contains(QStringLiteral("/srv/S1/data/b1")));
        QVERIFY(!log.contains(kHostserverstepsKey));
    }

    // Successes never spend the counter: three refusals, then 200.
    void putLogAfterRefusals()
    {
        CHttpTestServer server;
        for (int i = 0; i < 3; ++i) {
            server.enqueue(hostserverstepsLogin());
            server.enqueue(CHttpTestServer::Reply(429));
        }
        server.enqueue(hostserverstepsLogin());
        server.enqueue(hostserverstepsOk());
        HostserverstepsMachine machine;
        const QStringList loops = { QStringLiteral("error") };
        auto *step = machine.addStep<CHostServerPutLog>(
            CHttpProtocol::eSourcePath, true, true, hostserverstepsEnds(plainSignals(), loops), loops);
        QVERIFY(machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/protolog/last.log")),
            nullptr, [](CTransferRequestContext *context) { context->setData("message"); }));
        QCOMPARE(machine.outcome, QStringLiteral("succeeded"));
        const QList<CHttpTestServer::Request> puts = hostserverstepsOf(server, "PUT");
        QCOMPARE(puts.size(), 4);
        for (const CHttpTestServer::Request &put : puts) {
            QCOMPARE(put.body, QByteArray("message"));
            QCOMPARE(put.header("Seek-Pos"), QByteArray("EOF"));
        }
        // Each refusal ended the session; the logins spent nothing.
        QCOMPARE(hostserverstepsLogins(server), 4);
        QCOMPARE(machine.getLastResults(ATransfer::ePutLog).size(), 8);
    }

    // Four refusals: the fourth spending signal becomes fatal().
    void putLogGivesUp()
    {
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply(429));
        HostserverstepsMachine machine;
        const QStringList loops = { QStringLiteral("error") };
        auto *step = machine.addStep<CHostServerPutLog>(
            CHttpProtocol::eSourcePath, false, true, hostserverstepsEnds(plainSignals(), loops), loops);
        QVERIFY(machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/protolog/last.log")),
            nullptr, [](CTransferRequestContext *context) { context->setData("message"); }));
        QCOMPARE(machine.outcome, QStringLiteral("fatal"));
        QCOMPARE(hostserverstepsOf(server, "PUT").size(), 4);
    }

    // A live session is used as it is; the first run logs in.
    void sessions()
    {
        CHttpTestServer server;
        server.enqueue(hostserverstepsLogin());
        server.setDefaultReply(hostserverstepsOk());
        HostserverstepsMachine machine;
        auto *step = machine.addStep<CHostServerPutLog>(CHttpProtocol::eSourcePath, true, true, plainSignals());
        const CTransferUrl url = hostserverstepsUrl(server, QStringLiteral("/srv/S1/protolog/last.log"));
        const auto message = [](CTransferRequestContext *context) { context->setData("message"); };
        QVERIFY(machine.run(step, url, nullptr, message));
        QCOMPARE(machine.outcome, QStringLiteral("succeeded"));
        QCOMPARE(server.requestCount(), 2);
        const CHttpTestServer::Request login = server.requests().first();
        QCOMPARE(login.method, QByteArray("POST"));
        QCOMPARE(login.body, QByteArray("LOGIN\r\n"));
        QCOMPARE(login.header("Content-Type"), QByteArray("application/octet-stream"));
        QVERIFY(!login.hasHeader("P1Session"));
        QVERIFY(!login.hasHeader("P1KeyCode"));

        server.clearRequests();
        QVERIFY(machine.run(step, url, nullptr, message));
        QCOMPARE(machine.outcome, QStringLiteral("succeeded"));
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.requests().first().method, QByteArray("PUT"));
        QCOMPARE(server.requests().first().header("P1Session"), QByteArray("S-1"));
        QCOMPARE(server.requests().first().header("P1KeyCode").size(), 32);
    }

    // A Host Server code in the login reply goes to the step's own rule.
    void loginRefused()
    {
        CHttpTestServer server;
        server.enqueue(hostserverstepsCode(200, -25012));
        HostserverstepsMachine machine;
        auto *step = machine.addStep<CHostServerDeleteSpace>(CHttpProtocol::eSourcePath, true, true, plainSignals());
        QVERIFY(machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1"))));
        QCOMPARE(machine.outcome, QStringLiteral("fatal"));
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(machine.getLastResults(ATransfer::eDeleteSpace).first().getErrorCode(),
            ATransfer::eHostServerErrorAccessDenied);
    }

    void deleteFile_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("expected");
        QTest::newRow("deleted") << 200 << 0 << "succeeded";
        QTest::newRow("missing blob") << 404 << 0 << "succeeded";
        QTest::newRow("-4") << 200 << -4 << "succeeded";
        QTest::newRow("-25012") << 200 << -25012 << "fatal";
        QTest::newRow("server error") << 500 << 0 << "fatal";
    }

    void deleteFile()
    {
        QFETCH(int, status);
        QFETCH(int, code);
        QFETCH(QString, expected);
        CHttpTestServer server;
        server.enqueue(hostserverstepsLogin());
        server.enqueue(code != 0 ? hostserverstepsCode(status, code) : CHttpTestServer::Reply(status));
        HostserverstepsMachine machine;
        auto *step = machine.addStep<CHostServerDeleteFile>(CHttpProtocol::eSourcePath, true, true, plainSignals());
        QVERIFY(machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/data/b1")), nullptr,
            [](CTransferRequestContext *context) { context->setLastExistsResultSize(99); }));
        QCOMPARE(machine.outcome, expected);
        const QList<CHttpTestServer::Request> posts = hostserverstepsOf(server, "POST");
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts.first().body, QByteArray("REMOVE"));
        QCOMPARE(machine.getLastExistsResultSize(), qint64(0));
    }

    void commandBodies_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("rename") << "move" << QByteArray("RENAME\r\n7.log");
        QTest::newRow("delete Space") << "deleteSpace" << QByteArray("DELETE");
        QTest::newRow("post") << "post" << QByteArray("SETMETA\r\nx=1");
    }

    void commandBodies()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, body);
        CHttpTestServer server;
        server.enqueue(hostserverstepsLogin());
        server.setDefaultReply(hostserverstepsOk());
        HostserverstepsMachine machine;
        QState *step = nullptr;
        bool session = true;
        if (kind == QLatin1String("move")) {
            step = machine.addStep<CHostServerMove>(CHttpProtocol::eSourcePath, true, true, plainSignals());
        } else if (kind == QLatin1String("deleteSpace")) {
            step = machine.addStep<CHostServerDeleteSpace>(CHttpProtocol::eSourcePath, true, true, plainSignals());
        } else {
            session = false;
            step = machine.addStep<CHostServerPost>(CHttpProtocol::eSourcePath, false, true, plainSignals());
        }
        QVERIFY(machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/protolog/last.log")),
            nullptr, [](CTransferRequestContext *context) { context->setData("SETMETA\r\nx=1"); },
            CTransferPath(QStringLiteral("/srv/S1/protolog/7.log"))));
        QCOMPARE(machine.outcome, QStringLiteral("succeeded"));
        QCOMPARE(hostserverstepsLogins(server), session ? 1 : 0);
        const CHttpTestServer::Request last = server.requests().last();
        QCOMPARE(last.method, QByteArray("POST"));
        QCOMPARE(last.path, QByteArray("/srv/S1/protolog/last.log"));
        QCOMPARE(last.body, body);
        QCOMPARE(last.header("Content-Type"), QByteArray("application/octet-stream"));
    }

    void getBlobBlocks()
    {
        const QByteArray content = hostserverstepsContent(600000);
        CHttpTestServer server;
        for (int offset = 0; offset < content.size(); offset += kHostserverstepsBlock)
            server.enqueue(hostserverstepsOk(content.mid(offset, kHostserverstepsBlock)).header("P1Length", "600000"));
        QTemporaryDir dir;
        QFile target(dir.filePath(QStringLiteral("blob")));
        QVERIFY(target.open(QIODevice::WriteOnly));
        HostserverstepsMachine machine;
        const QStringList loops = { QStringLiteral("retry") };
        auto *step = machine.addStep<CHostServerGetBlob>(CHttpProtocol::eSourcePath, false, false,
            { QStringLiteral("succeeded"), QStringLiteral("error"), QStringLiteral("fatal"),
                QStringLiteral("redirect") },
            loops);
        QVERIFY(machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/data/b1")), &target));
        QCOMPARE(machine.outcome, QStringLiteral("succeeded"));
        const QList<CHttpTestServer::Request> gets = hostserverstepsOf(server, "GET");
        QCOMPARE(gets.size(), 3);
        QCOMPARE(gets.at(0).header("Seek-Pos"), QByteArray("0"));
        QCOMPARE(gets.at(1).header("Seek-Pos"), QByteArray("256000"));
        QCOMPARE(gets.at(2).header("Seek-Pos"), QByteArray("512000"));
        QCOMPARE(gets.at(2).header("Maximum-Length"), QByteArray("256000"));
        target.close();
        QCOMPARE(hostserverstepsReadFile(target.fileName()), content);
    }

    // A pass that brings no bytes spends the counter: a stalling server ends the run.
    void getBlobStalls()
    {
        CHttpTestServer server;
        server.setDefaultReply(hostserverstepsOk().header("P1Length", "2500"));
        QTemporaryDir dir;
        QFile target(dir.filePath(QStringLiteral("blob")));
        QVERIFY(target.open(QIODevice::WriteOnly));
        HostserverstepsMachine machine;
        const QStringList loops = { QStringLiteral("retry") };
        auto *step = machine.addStep<CHostServerGetBlob>(CHttpProtocol::eSourcePath, false, false,
            { QStringLiteral("succeeded"), QStringLiteral("error"), QStringLiteral("fatal"),
                QStringLiteral("redirect") },
            loops);
        QVERIFY(machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/data/b1")), &target));
        QCOMPARE(machine.outcome, QStringLiteral("fatal"));
        QCOMPARE(hostserverstepsOf(server, "GET").size(), 4);
    }

    // The same for a log page that is known to be longer than what arrives.
    void getLogStalls()
    {
        CHttpTestServer server;
        server.setDefaultReply(hostserverstepsOk().header("P1Length", "2500"));
        QTemporaryDir dir;
        QFile target(dir.filePath(QStringLiteral("page")));
        QVERIFY(target.open(QIODevice::WriteOnly));
        HostserverstepsMachine machine;
        const QStringList loops = { QStringLiteral("nextBlock") };
        auto *step = machine.addStep<CHostServerGetLog>(CHttpProtocol::eSourcePath, false, true,
            hostserverstepsEnds(getLogSignals(), loops), loops);
        QVERIFY(machine.run(
            step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/protolog/4.log")), &target));
        QCOMPARE(machine.outcome, QStringLiteral("fatal"));
        QCOMPARE(hostserverstepsOf(server, "GET").size(), 4);
    }

    // An abort while the step waits before repeating a block ends the run
    // at once, and the block is not sent again.
    void putBlobAbortWhileWaiting()
    {
        // Ten minutes per unit: the run could only end by the abort.
        const int previousUnit = CHostServerPutBlob::setRepeatDelayUnitForTesting(600000);
        CHttpTestServer server;
        server.setDefaultReply(CHttpTestServer::Reply(413));
        QBuffer source;
        source.setData(hostserverstepsContent(5000));
        QVERIFY(source.open(QIODevice::ReadOnly));
        HostserverstepsMachine machine;
        const QStringList loops = { QStringLiteral("retry") };
        auto *step = machine.addStep<CHostServerPutBlob>(CHttpProtocol::eSourcePath, false, true,
            hostserverstepsEnds(putBlobSignals(), loops), loops);
        // The first repeat goes at once, the second waits a unit.
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            if (step->freeRepeats() >= 2) {
                watch.stop();
                machine.abort();
            }
        });
        watch.start(5);
        const bool ended = machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/data/b1")),
            &source, [](CTransferRequestContext *context) { context->setBlobUploadHash("h"); });
        CHostServerPutBlob::setRepeatDelayUnitForTesting(previousUnit);
        QVERIFY(ended);
        QCOMPARE(machine.outcome, QStringLiteral("fatal"));
        QCOMPARE(step->freeRepeats(), 2);
        QCOMPARE(hostserverstepsOf(server, "PUT").size(), 2);
    }

    void compareLength_data()
    {
        QTest::addColumn<qint64>("held");
        QTest::addColumn<QString>("expected");
        QTest::newRow("equal") << qint64(5000) << "succeeded";
        QTest::newRow("different") << qint64(4999) << "error";
    }

    void compareLength()
    {
        QFETCH(qint64, held);
        QFETCH(QString, expected);
        QBuffer source;
        source.setData(hostserverstepsContent(5000));
        QVERIFY(source.open(QIODevice::ReadOnly));
        HostserverstepsMachine machine;
        auto *stage = machine.addStage<CHostServerCompareLengthStage>();
        CLogCapture log;
        QVERIFY(machine.run(stage, CTransferUrl::fromEncoded("http://127.0.0.1:1/srv/S1/data/b1"), &source,
            [held](CTransferRequestContext *context) { context->setLastExistsResultSize(held); }));
        QCOMPARE(machine.outcome, expected);
        QVERIFY(log.contains(QStringLiteral("Blob Already on S3")));
    }

    void checkMove_data()
    {
        QTest::addColumn<quint64>("offset");
        QTest::addColumn<int>("renames");
        QTest::newRow("at the limit") << quint64(8388608) << 0;
        QTest::newRow("above the limit") << quint64(8388609) << 1;
    }

    void checkMove()
    {
        QFETCH(quint64, offset);
        QFETCH(int, renames);
        CHttpTestServer server;
        server.enqueue(hostserverstepsLogin());
        server.setDefaultReply(hostserverstepsOk());
        HostserverstepsMachine machine;
        auto *stage = machine.addCheckMove();
        QVERIFY(machine.run(stage, hostserverstepsUrl(server, QStringLiteral("/srv/S1/protolog/last.log")),
            nullptr,
            [offset](CTransferRequestContext *context) {
                context->setRange(CHTTPImpl::CDownloadRange(offset, 0));
            },
            CTransferPath(QStringLiteral("/srv/S1/protolog/12.log"))));
        QCOMPARE(machine.outcome, QStringLiteral("succeeded"));
        const QList<CHttpTestServer::Request> posts = hostserverstepsOf(server, "POST");
        QCOMPARE(posts.size(), renames);
        if (renames > 0)
            QCOMPARE(posts.first().body, QByteArray("RENAME\r\n12.log"));
    }

    void changeLogPage()
    {
        HostserverstepsMachine machine;
        auto *stage = machine.addStage<CHostServerChangeLogPageStage>();
        QVERIFY(machine.run(stage, CTransferUrl::fromEncoded("http://127.0.0.1:1/srv/S1/protolog/3.log"),
            nullptr));
        QCOMPARE(machine.outcome, QStringLiteral("succeeded"));
        QVERIFY(machine.getContext()->getChangeLogPage());
    }

    // With the change-log-page flag set, the read goes to the next page from its start.
    void getLogNextPage()
    {
        CHttpTestServer server;
        server.enqueue(hostserverstepsOk("record").header("P1Length", "6"));
        QTemporaryDir dir;
        QFile target(dir.filePath(QStringLiteral("page")));
        QVERIFY(target.open(QIODevice::WriteOnly));
        HostserverstepsMachine machine;
        auto *step = machine.addStep<CHostServerGetLog>(
            CHttpProtocol::eSourcePath, false, true, getLogSignals());
        QVERIFY(machine.run(step, hostserverstepsUrl(server, QStringLiteral("/srv/S1/protolog/17.log")),
            &target, [](CTransferRequestContext *context) {
                context->setRange(CHTTPImpl::CDownloadRange(4000, 0));
                context->setChangeLogPage(true);
            }));
        QCOMPARE(machine.outcome, QStringLiteral("succeeded"));
        QCOMPARE(server.requests().first().path, QByteArray("/srv/S1/protolog/18.log"));
        QCOMPARE(server.requests().first().header("Seek-Pos"), QByteArray("0"));
    }
};

KM_TEST_MAIN(TestHostServerSteps)
#include "tst_hostserversteps.moc"
