/*
 * Checks the HTTP replies of CApiResponse by sending real requests to a server on the loopback
 * address and comparing status, headers and body. A test hands over a probe function, through
 * ask() or by setting m_Probe itself; the server's newRequest handler then builds an
 * ApiresponseProbe, whose constructor runs the probe on the response. The probe must therefore be
 * in place before the request goes out, and locals it captures by reference must live until the
 * reply is in. The server and m_Probe are shared by the tests.
 */
#include <cstring>
#include <functional>

#include <QNetworkProxy>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "IniFile/IniFileSettings.h"
#include "api/ApiResponse.h"
#include "core/Space.h"
#include "db/DBVersion.h"
#include "core/SwitchBoard.h"
#include "kernel/DontShowAgainAlerts.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "misc/SpacePathKey.h"
#include "platform/qhttp/QHttpRequest.h"
#include "platform/qhttp/QHttpResponse.h"
#include "platform/qhttp/QHttpServer.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiHttpTestUtil.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"
#include "transfer/NetworkSettings.h"

namespace {

using ApiresponseProbeFunction = std::function<void(CApiResponse *)>;

// The test's route: runs the probe on a response of the API base.
class ApiresponseProbe : public CApiResponse
{
public:
    ApiresponseProbe(qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response,
                     const ApiresponseProbeFunction &probe)
        : CApiResponse(request, response, nullptr, false)
    {
        // The base class is fully constructed at this point, so the probe can call any public
        // method of CApiResponse. It runs inside the constructor, which means before the handler
        // calls releaseCreationHold().
        probe(this);
    }
};

// A body that does not parse, or that is no JSON object, gives an empty map. Comparisons of
// expected values then fail by themselves, but a bare check that a key is absent would pass, so
// such checks stand next to a comparison of a present key.
QVariantMap apiresponseJson(const CRawHttpReply &reply)
{
    bool ok = false;
    const QVariantMap map = QtJson::parse(reply.body, ok).toMap();
    return ok ? map : QVariantMap();
}

} // namespace

class TestApiResponse : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    qhttp::server::QHttpServer m_Server;
    // Read anew for each request. It keeps the last test's function, with its references to that
    // test's locals, so every test sets it before sending anything.
    ApiresponseProbeFunction m_Probe;

    // Sends a GET for /probe and returns what came back. A failed request only prints a warning
    // here, because QVERIFY expands to a plain return and cannot be used in a function with a
    // return value; the caller's comparisons have to notice the failure.
    CRawHttpReply ask(const ApiresponseProbeFunction &probe, const QByteArray &headers = QByteArray())
    {
        m_Probe = probe;
        CRawHttpReply reply;
        if (!ApiHttpTestUtil::get(m_Server.serverPort(), "/probe", &reply, headers))
            qWarning("no reply");
        return reply;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // The settings are pointed at a file in the temporary directory before the server starts,
        // so what the tests save goes there and is removed along with the directory.
        CKernel::sSettings()->saved()->setFile(CPath(m_Home.filePath(QStringLiteral("kavrimond.settings"))));
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The tests ask
        // serverPort() for the real one.
        QVERIFY(m_Server.listen(QHostAddress::LocalHost, 0));
        // The lambda captures this and not the probe, so it uses whatever m_Probe holds when the
        // request arrives. One connection made here thus serves all tests.
        connect(&m_Server, &qhttp::server::QHttpServer::newRequest, this,
                [this](qhttp::server::QHttpRequest *request, qhttp::server::QHttpResponse *response) {
                    // The router's part: the object frees itself once
                    // its reply is done.
                    (new ApiresponseProbe(request, response, m_Probe))->releaseCreationHold();
                });
    }

    void codeTable_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");

        // Codes 0, 17 and 53 have no text of their own, so the expected message is built from the
        // number. Status and text are chosen separately: 0 and 17 fall to 500, while 53 gives 400
        // although it has no text.
        QTest::newRow("0") << 0 << 500 << "CJsonApi::ApiError (0)";
        QTest::newRow("1") << 1 << 500 << "Internal error";
        QTest::newRow("2") << 2 << 405 << "HTTP method not allowed";
        QTest::newRow("3") << 3 << 400 << "Unknown error";
        QTest::newRow("17") << 17 << 500 << "CJsonApi::ApiError (17)";
        QTest::newRow("20") << 20 << 400 << "Missing parameter";
        QTest::newRow("21") << 21 << 400 << "Invalid parameter";
        QTest::newRow("30") << 30 << 400 << "Insufficient rights";
        QTest::newRow("40") << 40 << 404 << "Unknown Space";
        QTest::newRow("41") << 41 << 404 << "Unknown user";
        QTest::newRow("42") << 42 << 404 << "Unknown address id";
        QTest::newRow("43") << 43 << 404 << "Invalid file key";
        QTest::newRow("44") << 44 << 404 << "Requested resource not found";
        QTest::newRow("50") << 50 << 500 << "Missing session";
        QTest::newRow("51") << 51 << 400 << "Invalid login";
        QTest::newRow("52") << 52 << 500 << "Proxy authentication required";
        QTest::newRow("53") << 53 << 400 << "CJsonApi::ApiError (53)";
        QTest::newRow("54") << 54 << 500 << "Super PIN required";
        QTest::newRow("55") << 55 << 400 << "Authentication required";
        QTest::newRow("60") << 60 << 503 << "Requested resource temporarily unavailable";
        QTest::newRow("61") << 61 << 500 << "Upgrade in progress, please try again shortly";
        QTest::newRow("62") << 62 << 500 << "This web-login has been disabled";
        QTest::newRow("63") << 63 << 500 << "This inbox has been disabled";
        QTest::newRow("70") << 70 << 409 << "Upgrade required";
        QTest::newRow("71") << 71 << 409 << "Confirmation required for super PIN activation";
    }

    // Each code is checked twice: first through the two static functions, then in a real reply.
    // The empty message passed to jsonErrorCont must be replaced by the same default text that
    // getDefaultMessage returns.
    void codeTable()
    {
        QFETCH(int, code);
        QFETCH(int, status);
        QFETCH(QString, message);
        const CApiResponse::ApiError error = CApiResponse::ApiError(code);
        QCOMPARE(CApiResponse::getDefaultMessage(error), message);
        QCOMPARE(int(CApiResponse::errorToStatusCode(error)), status);
        // Over the wire: the error continuation writes at once, and a step
        // bound after it never runs.
        bool stepRan = false;
        // The QVariant type argument is only what the bound step would receive. The flag can be
        // captured by reference because ask() returns after the exchange is over.
        const CRawHttpReply reply = ask([error, &stepRan](CApiResponse *r) {
            (r->jsonErrorCont<QVariant>(error, QString()) >>= [&stepRan](QVariant) {
                stepRan = true;
                return pure(Unit());
            }).evalCont();
        });
        QVERIFY(!stepRan);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.headers.value("content-type"), QByteArray("application/json; charset=utf-8"));
        const QVariantMap json = apiresponseJson(reply);
        QCOMPARE(json.value(QStringLiteral("result")), QVariant(false));
        QCOMPARE(json.value(QStringLiteral("error")).toInt(), code);
        QCOMPARE(json.value(QStringLiteral("error_message")).toString(), message);
        QCOMPARE(json.value(QStringLiteral("status_code")).toInt(), status);
        // Matters for row 52, the proxy code: while no proxy waits for credentials, its reply has
        // the same keys as other errors.
        QVERIFY(!json.contains(QStringLiteral("proxyHost")));
    }

    // A text given by the caller replaces the default, while the status still follows the code.
    // jsonError only builds the object; writeVariantResult has to take the 400 from it.
    void callerMessageWins()
    {
        const CRawHttpReply reply = ask([](CApiResponse *r) {
            r->writeVariantResult(r->jsonError(CApiResponse::AE_InvalidParameter, QStringLiteral("bad id")))
                .evalCont();
        });
        QCOMPARE(reply.status, 400);
        QCOMPARE(apiresponseJson(reply).value(QStringLiteral("error_message")).toString(), QStringLiteral("bad id"));
    }

    void proxyWaitingForCredentials()
    {
        // The proxy request is reported by a direct call, so no real proxy is needed. Host, port
        // and realm stay in the singleton until resetAuthentication() and are what the error reply
        // must repeat.
        CNetworkSettings::instance()->onProxyAuthenticationRequired(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 3128), QStringLiteral("corp"));
        const CRawHttpReply reply = ask([](CApiResponse *r) {
            r->jsonErrorCont<Unit>(CApiResponse::AE_ProxyAuthenticationRequired, QString()).evalCont();
        });
        // Reset before the first comparison: a failing QCOMPARE returns from the test at once, and
        // the waiting proxy would then leak into later tests. The second request below also
        // depends on it.
        CNetworkSettings::instance()->resetAuthentication();
        const QVariantMap json = apiresponseJson(reply);
        QCOMPARE(reply.status, 500);
        QCOMPARE(json.value(QStringLiteral("proxyHost")).toString(), QStringLiteral("proxy.example"));
        QCOMPARE(json.value(QStringLiteral("proxyPort")).toInt(), 3128);
        QCOMPARE(json.value(QStringLiteral("proxyRealm")).toString(), QStringLiteral("corp"));
        // The same code without a waiting proxy has no proxy keys.
        const QVariantMap plain = apiresponseJson(ask([](CApiResponse *r) {
            r->jsonErrorCont<Unit>(CApiResponse::AE_ProxyAuthenticationRequired, QString()).evalCont();
        }));
        QVERIFY(!plain.contains(QStringLiteral("proxyHost")));
        QCOMPARE(plain.value(QStringLiteral("error")).toInt(), 52);
    }

    void successReply()
    {
        const CRawHttpReply reply = ask([](CApiResponse *r) {
            r->writeVariantResult(QVariantMap {{QStringLiteral("result"), true}, {QStringLiteral("a"), 1}})
                .evalCont();
        });
        QCOMPARE(reply.status, 200);
        // Compared byte for byte, so spacing counts too. QVariantMap sorts by key, which puts "a"
        // before "result" although the probe lists them the other way round.
        QCOMPARE(reply.body, QByteArray("{ \"a\" : 1, \"result\" : true }"));
        QCOMPARE(reply.headers.value("content-length"), QByteArray::number(reply.body.size()));
        QCOMPARE(reply.headers.value("cache-control"), QByteArray("no-cache, no-store, must-revalidate"));
        QVERIFY(!reply.headers.contains("content-encoding"));
    }

    // An invalid QVariant is no answer a caller could use, so it has to become error 1 with status
    // 500 and also leave a trace in the log.
    void nullResultIsAnInternalError()
    {
        // Must exist before the request, since the entry is written while the reply is made.
        CLogCapture log;
        const CRawHttpReply reply = ask([](CApiResponse *r) { r->writeVariantResult(QVariant()).evalCont(); });
        QCOMPARE(reply.status, 500);
        const QVariantMap json = apiresponseJson(reply);
        QCOMPARE(json.value(QStringLiteral("error")).toInt(), 1);
        QCOMPARE(json.value(QStringLiteral("error_message")).toString(), QStringLiteral("ResultVariant Null"));
        bool logged = false;
        // Other error entries may be present, so one match is enough. All three parts have to be
        // in the same entry: the failure, the path that was called and the reason.
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Error]")))
            logged = logged || (entry.text.contains(QLatin1String("Returning from API call"))
                                && entry.text.contains(QLatin1String("/probe"))
                                && entry.text.contains(QLatin1String("ResultVariant Null")));
        QVERIFY(logged);
    }

    // QPoint is a valid variant but has no JSON form, so this failure appears only on serializing,
    // later than the null check. The client must still get a proper error object with code 1
    // instead of a broken body.
    void unserializableResultIsAnInternalError()
    {
        const CRawHttpReply reply
            = ask([](CApiResponse *r) { r->writeVariantResult(QVariant(QPoint(1, 2))).evalCont(); });
        QCOMPARE(reply.status, 500);
        QCOMPARE(apiresponseJson(reply).value(QStringLiteral("error")).toInt(), 1);
    }

    // Shows that a reply can be written while the request is still coming in, but that the
    // response ends only with the request body. The header promises 4 bytes and only "ab" is sent
    // at first; "cd" completes it. m_Probe is set directly because ask() sends a complete GET and
    // could not pause in the middle.
    void replyEndsAfterTheBody()
    {
        // QPointer turns null when the response is deleted, so the check below can tell a response
        // that is still open from one already gone.
        QPointer<qhttp::server::QHttpResponse> response;
        bool afterWrite = false;
        m_Probe = [&response, &afterWrite](CApiResponse *r) {
            response = r->response();
            (r->writeVariantResult(QVariantMap {{QStringLiteral("ok"), true}}) >> [&afterWrite] {
                afterWrite = true;
                return pure(Unit());
            }).evalCont();
        };
        CRawHttpClient client;
        QVERIFY(client.connectTcp(m_Server.serverPort()));
        client.send("POST /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nab");
        const QByteArray expected = "{ \"ok\" : true }";
        QVERIFY(client.waitForReceived(expected.size()));
        QVERIFY(client.buffered().endsWith(expected));
        QVERIFY(response);
        QVERIFY(!response->isEnded());
        // The spy is set up before the last bytes go out, or the signal could be missed.
        QSignalSpy done(response.data(), &qhttp::server::QHttpResponse::done);
        client.send("cd");
        // The signal may have come already during send(). wait() only reacts to a new one, so the
        // count is looked at first.
        QVERIFY(done.count() > 0 || done.wait(CRawHttpClient::kWaitMs));
        QVERIFY(!afterWrite);
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, expected);
    }

    // Two waiters are registered before the result is written. With one of the two promised body
    // bytes missing, neither may run, even though reply data has already arrived; after the second
    // byte they run in the order of registration.
    void waitersRunInOrder()
    {
        QStringList order;
        QPointer<qhttp::server::QHttpResponse> response;
        m_Probe = [&order, &response](CApiResponse *r) {
            response = r->response();
            r->waitForOnEnd().runCont1([&order](Unit) { order << QStringLiteral("first"); });
            r->waitForOnEnd().runCont1([&order](Unit) { order << QStringLiteral("second"); });
            r->writeVariantResult(QVariantMap()).evalCont();
        };
        CRawHttpClient client;
        QVERIFY(client.connectTcp(m_Server.serverPort()));
        client.send("POST /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nx");
        QVERIFY(client.waitForReceived(2));
        QVERIFY(order.isEmpty());
        client.send("y");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        // The client can have the whole reply before the waiters have run, so the list is polled
        // instead of compared once.
        QTRY_COMPARE(order, (QStringList {"first", "second"}));
    }

    // The Space ID 12 and the feature pass through to the reply unchanged. Question and
    // old-behaviour flag are compared with what CDontShowAgainAlerts returns, so a new wording
    // there does not break this test.
    void featureUpgrade()
    {
        const CRawHttpReply reply = ask([](CApiResponse *r) {
            r->writeVariantResult(r->featureUpgradeResponse(CDontShowAgainAlerts::ReadConfirmation, 12)).evalCont();
        });
        QCOMPARE(reply.status, 409);
        const QVariantMap json = apiresponseJson(reply);
        QCOMPARE(json.value(QStringLiteral("error")).toInt(), 70);
        QCOMPARE(json.value(QStringLiteral("featureSpaceId")).toUInt(), 12u);
        QCOMPARE(json.value(QStringLiteral("featureId")).toInt(), int(CDontShowAgainAlerts::ReadConfirmation));
        QCOMPARE(json.value(QStringLiteral("featureQuestion")).toString(),
                 CDontShowAgainAlerts::instance()->featureUpgradeQuestion(CDontShowAgainAlerts::ReadConfirmation));
        QCOMPARE(json.value(QStringLiteral("featureHasOldBehaviour")).toBool(),
                 CDontShowAgainAlerts::instance()->featureHasOldBehaviour(CDontShowAgainAlerts::ReadConfirmation));
    }

    void errnoReplies_data()
    {
        QTest::addColumn<int>("err");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("internal");
        QTest::addColumn<QString>("text");

        // Without a message of its own the reply takes the system's text for the number.
        // strerror() returns it in the local 8-bit encoding, hence the conversion. The next rows
        // cover -1, which is flagged as internal, and a given message, which wins over the
        // system's text.
        QTest::newRow("ENOENT") << 2 << QString() << false << QString::fromLocal8Bit(std::strerror(2));
        QTest::newRow("-1") << -1 << QString() << true << "Internal error";
        QTest::newRow("own message") << 13 << "no access" << false << "no access";
    }

    void errnoReplies()
    {
        QFETCH(int, err);
        QFETCH(QString, message);
        QFETCH(bool, internal);
        QFETCH(QString, text);
        const CRawHttpReply reply
            = ask([err, message](CApiResponse *r) { r->writeVariantResult(r->errnoReply(err, message)).evalCont(); });
        // An errno reply is a successful API call: status 200 and result true, even for a failed
        // operation. Callers have to look at errno to learn the outcome.
        QCOMPARE(reply.status, 200);
        const QVariantMap json = apiresponseJson(reply);
        QCOMPARE(json.value(QStringLiteral("result")), QVariant(true));
        QCOMPARE(json.value(QStringLiteral("errno")).toInt(), err);
        QCOMPARE(json.value(QStringLiteral("internalError")).toBool(), internal);
        QCOMPARE(json.value(QStringLiteral("error_message")).toString(), text);
    }

    void preflight_data()
    {
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<bool>("allowed");
        // PORT is replaced in the test by the port the server really listens on.
        QTest::newRow("own origin") << QByteArray("http://127.0.0.1:PORT") << true;
        QTest::newRow("foreign origin") << QByteArray("http://evil.example") << false;
    }

    void preflight()
    {
        QFETCH(QByteArray, origin);
        QFETCH(bool, allowed);
        origin.replace("PORT", QByteArray::number(m_Server.serverPort()));
        CRawHttpReply reply;
        // This call writes the reply itself, so there is no continuation to run with evalCont().
        m_Probe = [](CApiResponse *r) { r->writeDevelopmentOptionsReply(); };
        QVERIFY(ApiHttpTestUtil::request(m_Server.serverPort(), "OPTIONS", "/probe", "Origin: " + origin + "\r\n",
                                         &reply));
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.body.isEmpty());
        QCOMPARE(reply.headers.value("content-length"), QByteArray("0"));
        QCOMPARE(reply.headers.value("access-control-allow-methods"), QByteArray("POST, GET, OPTIONS, PUT, DELETE"));
        QCOMPARE(reply.headers.value("access-control-allow-headers"),
                 QByteArray("Content-Type, Cache-Control, Origin, X-PINGOTHER"));
        // Both origins get the same status, methods and headers; only this header tells them
        // apart. value() returns an empty array for a header that is absent, which is the expected
        // result for the foreign origin.
        QCOMPARE(reply.headers.value("access-control-allow-origin"), allowed ? origin : QByteArray());
    }

    void fileKeyChecks_data()
    {
        QTest::addColumn<uint>("spaceID");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("code");
        // An incomplete key is reported as 43 before the Space is looked up: ID 0 gives 43 and not
        // the 40 of an unknown Space. Only a key with both an ID and a path gets as far as that.
        QTest::newRow("no Space") << 0u << "/a.txt" << 43;
        QTest::newRow("no path") << 5u << QString() << 43;
        QTest::newRow("unknown Space") << 999u << "/a.txt" << 40;
    }

    void fileKeyChecks()
    {
        QFETCH(uint, spaceID);
        QFETCH(QString, path);
        QFETCH(int, code);
        bool stepRan = false;
        const CSpacePathKey key(spaceID, CPath(path), false);
        const CRawHttpReply reply = ask([key, &stepRan](CApiResponse *r) {
            (r->getFileByFileKeyCont(key) >>= [&stepRan](CDBFile) {
                stepRan = true;
                return pure(Unit());
            }).evalCont();
        });
        QVERIFY(!stepRan);
        // Both errors share status 404, so only the code shows which check refused the key.
        QCOMPARE(apiresponseJson(reply).value(QStringLiteral("error")).toInt(), code);
        QCOMPARE(reply.status, 404);
    }

    void markFileRead_data()
    {
        QTest::addColumn<bool>("automatic");
        QTest::addColumn<bool>("alreadyOpened");
        QTest::addColumn<bool>("commitFails");
        QTest::addColumn<bool>("marked");
        // "stored": the version as loaded; "no ID": the same record without
        // its ID; "empty": no record at all; "confirmations off": the Space
        // does not confirm.
        QTest::addColumn<QString>("variant");

        // The first row meets all conditions for marking. Each later row changes exactly one of
        // them and expects no mark, so a failing row points to the condition that was missed.
        QTest::newRow("automatic") << true << false << false << true << "stored";
        QTest::newRow("manual") << false << false << false << false << "stored";
        QTest::newRow("opened before") << true << true << false << false << "stored";
        QTest::newRow("commit fails") << true << false << true << false << "stored";
        QTest::newRow("read confirmations off") << true << false << false << false << "confirmations off";
        QTest::newRow("no ID") << true << false << false << false << "no ID";
        QTest::newRow("empty record") << true << false << false << false << "empty";
    }

    // Stores a version, lets the probe mark it as read, then looks at the database row, the change
    // signal, the log and the number of rows. The reply must be the same in all rows, since
    // marking is a side effect that may not disturb it.
    void markFileRead()
    {
        QFETCH(bool, automatic);
        QFETCH(bool, alreadyOpened);
        QFETCH(bool, commitFails);
        QFETCH(bool, marked);
        QFETCH(QString, variant);
        CFakeClock clock;
        CSpaceFixture fixture;
        QVERIFY(fixture.isValid());
        CSpaceFixture::SpaceOptions options;
        if (variant != QLatin1String("confirmations off"))
            options.flags = CSpace::SF_ReadConfirmations;
        const QSharedPointer<CSpace> space = fixture.addSpace(options);
        QVERIFY(space);
        QCOMPARE(space->isReadConfirmationEnabled(), variant != QLatin1String("confirmations off"));
        if (!automatic)
            QVERIFY(space->setReadConfirmationMode(CSpace::RM_Manual));
        const quint32 spaceID = space->getSpaceID();
        // An OpenTime of 0 means not opened yet. The value 1000 is far from the clock's time, so
        // an overwritten first opening would show.
        const double openedBefore = alreadyOpened ? 1000.0 : 0.0;
        const quint32 file = fixture.db().addFile(spaceID, QStringLiteral("/"), QStringLiteral("read.txt"));
        const quint32 versionID = fixture.db().addVersion(spaceID, file, 1, {{"OpenTime", openedBefore}});
        QVERIFY(versionID != 0);
        CDBVersion version = CDBVersion::getEntryByID(versionID);
        QCOMPARE(version.getID(), versionID);
        // Only the record in memory is altered here. versionID still names the stored row, which
        // is read again at the end to prove that it was left alone.
        if (variant == QLatin1String("no ID"))
            version.setID(0);
        else if (variant == QLatin1String("empty"))
            version = CDBVersion();
        const int versions = CDBFixture::count(QStringLiteral("tbl_version"));
        // The trigger makes SQLite abort each UPDATE of the table. It is created after the fixture
        // has written its row, and it does not stop an INSERT, so the row count below keeps its
        // meaning.
        if (commitFails) {
            QVERIFY(execSql(QStringLiteral("CREATE TRIGGER apiresponse_keep BEFORE UPDATE ON tbl_version "
                                           "BEGIN SELECT RAISE(ABORT, 'kept'); END")));
        }
        QSignalSpy changed(CSwitchBoard::instance(), &CSwitchBoard::versionEntryChanged);
        CLogCapture log;
        const CRawHttpReply reply = ask([version](CApiResponse *r) {
            r->markFileRead(version);
            r->writeVariantResult(QVariantMap {{QStringLiteral("result"), true}}).evalCont();
        });
        // The reply says nothing of it either way.
        QCOMPARE(reply.status, 200);
        // Delivers calls that are still queued for objects of this thread, so that a count of 0
        // means no signal and not one that is merely late.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        const double stored
            = sqlScalar(QStringLiteral("SELECT OpenTime FROM tbl_version WHERE ID = %1").arg(versionID)).toDouble();
        if (marked) {
            // An exact comparison works because the fake clock does not move on by itself between
            // the mark and this line.
            QCOMPARE(stored, double(clock.currentMSecsSinceEpoch()));
            QCOMPARE(changed.count(), 1);
            QCOMPARE(changed.first().first().value<CDBVersion>().getID(), versionID);
        } else {
            QCOMPARE(stored, openedBefore);
            QCOMPARE(changed.count(), 0);
        }
        // A failed commit shows up as a logged assertion on the condition "ok", and in the other
        // rows that assertion must be absent.
        QCOMPARE(log.assertConditions().contains(QStringLiteral("ok")), commitFails);
        // Never a new row.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_version")), versions);
    }
};

KM_TEST_MAIN(TestApiResponse)
#include "tst_apiresponse.moc"
