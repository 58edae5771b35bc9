/*
 * Tests how a chain of continuations in the API ends early: by an error, by a feature upgrade
 * reply or by the deadline of a signal wait. The tests that need a request register a lambda under
 * one probe name, call it through the HTTP client and compare status, body and error code. Most of
 * them also bind a step behind the error and check through a flag that it never ran. The agent is
 * started once, while the login and the probe last for a single row.
 */
#include <functional>
#include <memory>

#include <QPointer>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QTimer>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/InviteMember.h"
#include "api/JsonApi.h"
#include "core/Space.h"
#include "core/SpaceUser.h"
#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "kernel/DontShowAgainAlerts.h"
#include "misc/EnumToString.h"
#include "misc/Path.h"
#include "platform/qhttp/QHttpResponse.h"
#include "support/ApiTestClient.h"
#include "support/TestMain.h"
#include "db/TransferUrl.h"

namespace {

// One name for all tests, so there is one probe at a time and cleanup() knows what to remove.
const QString kErrorcontProbe = QStringLiteral("probeErrorCont");

// An error continuation of element type T with a step bound after it that
// must never run; the step's value would be the reply.
template<class T>
Cont<QVariant> errorcontChain(CJsonApi *api, bool *stepRan)
{
    // T is what the failed part would have delivered, while the step returns a QVariant. That is
    // how chains of different element types all fit the one return type a probe must have.
    return api->jsonErrorCont<T>(CApiResponse::AE_InvalidParameter, QStringLiteral("typed")) >>= [stepRan](T) {
        *stepRan = true;
        // Should the step run after all, this text shows up in the reply and the flag is set, so
        // the failure is visible in two places.
        return pure(QVariant(QStringLiteral("step ran")));
    };
}

// The keys of a JSON object text in the order they were written.
QStringList errorcontKeyOrder(const QByteArray &body)
{
    // Works on the raw text, because a parsed QVariantMap sorts its keys and would hide the
    // written order. From "error":70 it takes error; a value such as "Upgrade required" is passed
    // over, as no colon follows its closing quote.
    QStringList keys;
    QRegularExpressionMatchIterator it
        = QRegularExpression(QStringLiteral("\"([A-Za-z_]+)\"\\s*:")).globalMatch(QString::fromUtf8(body));
    while (it.hasNext())
        keys << it.next().captured(1);
    return keys;
}

} // namespace

// The home folder and the agent started in it live as long as the object, whereas init() creates a
// new login before each row.
class TestErrorCont : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CApiLoginFixture> m_Login;

    void setProbe(const CJsonApi::TestFunction &probe)
    {
        CJsonApi::setFunctionForTesting(kErrorcontProbe, CJsonApi::FA_Session, probe);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    void init()
    {
        m_Login.reset(new CApiLoginFixture);
        QVERIFY(m_Login->isValid());
    }

    void cleanup()
    {
        // The probes capture local variables of the test by reference. These are gone once the
        // test function has returned, so the probe must not stay registered.
        CJsonApi::removeFunctionForTesting(kErrorcontProbe);
        m_Login.reset();
    }

    // A failed lookup ends the chain: one error body, the step never runs.
    void unknownSpaceStopsTheChain()
    {
        bool stepRan = false;
        setProbe([&stepRan](CJsonApi *api) {
            return api->getSpaceNoLockByIDCont(999) >>= [&stepRan](QSharedPointer<CSpace> space) {
                stepRan = true;
                // Handles a null Space, so that a step that runs by mistake produces a readable
                // reply and not a crash.
                return pure(QVariant(space ? space->getSpaceName() : QStringLiteral("null Space")));
            };
        });
        CApiTestClient client;
        CRawHttpClient raw;
        QVERIFY(client.sendGet(&raw, kErrorcontProbe));
        const CApiTestReply reply = CApiTestClient::readReply(&raw);
        QVERIFY(reply.received);
        QCOMPARE(reply.status, 404);
        const QVariantMap body = reply.map();
        QCOMPARE(body.value(QStringLiteral("error")).toInt(), 40);
        // The message carries the id that was asked for, unlike the plain default text "Unknown
        // Space" of the same code.
        QCOMPARE(body.value(QStringLiteral("error_message")).toString(), QStringLiteral("Unknown Space: 999"));
        QCOMPARE(body.value(QStringLiteral("result")), QVariant(false));
        QVERIFY(!stepRan);
        // Nothing follows the one body on the connection.
        QVERIFY(!raw.waitForReceived(raw.receivedCount() + 1, 200));
        // The wait above only notices bytes that arrive later. Anything that came in together with
        // the body would already be in the buffer.
        QVERIFY(raw.buffered().isEmpty());
    }

    // The body goes out while jsonErrorCont runs; the reply ends only when
    // the returned continuation runs, and nothing bound after it runs.
    void bodyIsWrittenBeforeTheContinuationRuns()
    {
        QPointer<CJsonApi> handler;
        // The continuation has to outlive the call of the probe, because the test runs it later by
        // hand. The lambda holds its own reference to the same object.
        std::shared_ptr<Cont<QVariant>> kept = std::make_shared<Cont<QVariant>>();
        bool stepRan = false;
        setProbe([&handler, kept, &stepRan](CJsonApi *api) {
            // Calling jsonErrorCont is enough to write the body; its result is only stored here
            // and not run.
            handler = api;
            *kept = errorcontChain<QVariant>(api, &stepRan);
            // The function itself never delivers: nothing else is written.
            return Cont<QVariant>(nullptr, [](Cont<QVariant>::Callback) {});
        });
        // The connection stays open, so that only the end of the reply can
        // end the handler.
        CApiTestClient client;
        CRawHttpClient raw;
        QVERIFY(client.sendGet(&raw, kErrorcontProbe));
        const CApiTestReply reply = CApiTestClient::readReply(&raw);
        QVERIFY(reply.received);
        // The full error body is readable although kept has not been evaluated yet.
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.error(), 21);
        QCOMPARE(reply.errorMessage(), QStringLiteral("typed"));
        // Not ended: the handler, deleted once its reply is done, still lives.
        QTest::qWait(50);
        // The QPointer turns null when the handler is deleted, so this shows that the written body
        // alone did not end the reply.
        QVERIFY(handler);
        // Connected before evalCont, because the handler may be deleted during that call. The
        // check below therefore accepts a signal that was already counted as well as one that
        // arrives through the event loop.
        QSignalSpy gone(handler.data(), &QObject::destroyed);
        kept->evalCont();
        QVERIFY(gone.count() == 1 || gone.wait());
        QVERIFY(!handler);
        // Checked after the evaluation, which is the moment when a step bound behind the error
        // would have had its chance.
        QVERIFY(!stepRan);
    }

    // Every element type the API's chains carry ends the same way.
    void everyElementType_data()
    {
        QTest::addColumn<QString>("type");
        // These names must match the comparisons in everyElementType letter for letter.
        for (const char *type : {"Unit", "QVariant", "QSharedPointer<CSpace>", "CDBFile", "CDBVersion",
                                 "CInviteMember", "QList<CSpaceUser*>", "CTransferUrl", "QByteArray", "CPath"})
            QTest::newRow(type) << QString::fromLatin1(type);
    }
    void everyElementType()
    {
        QFETCH(QString, type);
        bool stepRan = false;
        // A template argument is fixed at compile time, so the type named by the row has to be
        // picked by comparing strings.
        setProbe([type, &stepRan](CJsonApi *api) -> Cont<QVariant> {
            if (type == QLatin1String("Unit"))
                return errorcontChain<Unit>(api, &stepRan);
            if (type == QLatin1String("QVariant"))
                return errorcontChain<QVariant>(api, &stepRan);
            if (type == QLatin1String("QSharedPointer<CSpace>"))
                return errorcontChain<QSharedPointer<CSpace>>(api, &stepRan);
            if (type == QLatin1String("CDBFile"))
                return errorcontChain<CDBFile>(api, &stepRan);
            if (type == QLatin1String("CDBVersion"))
                return errorcontChain<CDBVersion>(api, &stepRan);
            if (type == QLatin1String("CInviteMember"))
                return errorcontChain<CInviteMember>(api, &stepRan);
            if (type == QLatin1String("QList<CSpaceUser*>"))
                return errorcontChain<QList<CSpaceUser *>>(api, &stepRan);
            if (type == QLatin1String("CTransferUrl"))
                return errorcontChain<CTransferUrl>(api, &stepRan);
            if (type == QLatin1String("QByteArray"))
                return errorcontChain<QByteArray>(api, &stepRan);
            // Serves the row "CPath", but a name that matches none of the comparisons would end
            // here as well.
            return errorcontChain<CPath>(api, &stepRan);
        });
        CApiTestClient client;
        const CApiTestReply reply = client.postJson(kErrorcontProbe, QByteArray("{}"));
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.error(), 21);
        QCOMPARE(reply.errorMessage(), QStringLiteral("typed"));
        QVERIFY(!stepRan);
    }

    // An empty text asks for the default message of the code, and a given text replaces it without
    // touching the status: 40 stays 404 in both rows. Codes without a text of their own get their
    // number in a generic message, yet still have a status, such as 500 for 17 and 400 for 53.
    void messages_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("status");
        QTest::newRow("40, default") << 40 << QString() << "Unknown Space" << 404;
        QTest::newRow("40, given") << 40 << "Space gone" << "Space gone" << 404;
        QTest::newRow("43, default") << 43 << QString() << "Invalid file key" << 404;
        QTest::newRow("3, given") << 3 << "Nope" << "Nope" << 400;
        QTest::newRow("70, default") << 70 << QString() << "Upgrade required" << 409;
        QTest::newRow("17 has no text") << 17 << QString() << "CJsonApi::ApiError (17)" << 500;
        QTest::newRow("0 has no text") << 0 << QString() << "CJsonApi::ApiError (0)" << 500;
        QTest::newRow("53 has no text") << 53 << QString() << "CJsonApi::ApiError (53)" << 400;
    }
    void messages()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(QString, message);
        QFETCH(int, status);
        setProbe([code, text](CJsonApi *api) {
            // The cast lets numbers through that have no text of their own, which the last rows
            // depend on.
            return api->jsonErrorCont<QVariant>(CApiResponse::ApiError(code), text);
        });
        CApiTestClient client;
        const CApiTestReply reply = client.get(kErrorcontProbe);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.error(), code);
        QCOMPARE(reply.errorMessage(), message);
        // The status stands in the HTTP reply and again in the body, and the two must agree.
        QCOMPARE(reply.map().value(QStringLiteral("status_code")).toInt(), status);
        QCOMPARE(reply.map().value(QStringLiteral("result")), QVariant(false));
    }

    void featureUpgradeReply()
    {
        bool stepRan = false;
        setProbe([&stepRan](CJsonApi *api) {
            // The 7 is the Space id and comes back as featureSpaceId; the Inbox feature is
            // reported as featureId 100.
            return api->featureUpgradeResponseCont(CDontShowAgainAlerts::Inbox, 7) >>= [&stepRan](QVariant) {
                stepRan = true;
                return pure(QVariant(true));
            };
        });
        CApiTestClient client;
        const CApiTestReply reply = client.postJson(kErrorcontProbe, QVariantMap {{QStringLiteral("x"), 1}});
        QCOMPARE(reply.status, 409);
        const QVariantMap body = reply.map();
        QCOMPARE(body.value(QStringLiteral("error")).toInt(), 70);
        QCOMPARE(body.value(QStringLiteral("error_message")).toString(), QStringLiteral("Upgrade required"));
        QCOMPARE(body.value(QStringLiteral("featureId")).toInt(), 100);
        QCOMPARE(body.value(QStringLiteral("featureSpaceId")).toUInt(), 7u);
        QCOMPARE(body.value(QStringLiteral("status_code")).toInt(), 409);
        QCOMPARE(body.value(QStringLiteral("result")), QVariant(false));
        CDontShowAgainAlerts *alerts = CDontShowAgainAlerts::instance();
        QVERIFY(alerts);
        // Question and old-behaviour flag are compared with what the alerts object returns, so the
        // test does not break when the wording changes.
        QCOMPARE(body.value(QStringLiteral("featureQuestion")).toString(),
                 alerts->featureUpgradeQuestion(CDontShowAgainAlerts::Inbox));
        QCOMPARE(body.value(QStringLiteral("featureHasOldBehaviour")),
                 QVariant(alerts->featureHasOldBehaviour(CDontShowAgainAlerts::Inbox)));
        // Lists the complete set of keys in alphabetical order. An additional key would fail here,
        // even if all values checked above were right.
        QCOMPARE(errorcontKeyOrder(reply.body),
                 (QStringList {"error", "error_message", "featureHasOldBehaviour", "featureId", "featureQuestion",
                               "featureSpaceId", "result", "status_code"}));
        QVERIFY(!stepRan);
    }

    // The values are milliseconds, from two to five minutes. An override applies to its own kind
    // of wait only, so SW_ServerTest keeps 180000, and setting 0 brings the built-in value back.
    void signalWaitDeadlines()
    {
        QCOMPARE(CJsonApi::signalWaitDeadlineMs(CJsonApi::SW_KeyRepository), 120000);
        QCOMPARE(CJsonApi::signalWaitDeadlineMs(CJsonApi::SW_SpaceActivation), 300000);
        QCOMPARE(CJsonApi::signalWaitDeadlineMs(CJsonApi::SW_UserSearch), 120000);
        QCOMPARE(CJsonApi::signalWaitDeadlineMs(CJsonApi::SW_ServerTest), 180000);
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_UserSearch, 25);
        QCOMPARE(CJsonApi::signalWaitDeadlineMs(CJsonApi::SW_UserSearch), 25);
        QCOMPARE(CJsonApi::signalWaitDeadlineMs(CJsonApi::SW_ServerTest), 180000);
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_UserSearch, 0);
        QCOMPARE(CJsonApi::signalWaitDeadlineMs(CJsonApi::SW_UserSearch), 120000);
    }

    // A wait for a signal inside a request, guarded by the request's
    // response object: the fallback answers at the deadline, and a client
    // that goes away takes the receivers with its response.
    void boundedWaitInARequest_data()
    {
        QTest::addColumn<bool>("clientLeaves");
        QTest::newRow("deadline") << false;
        QTest::newRow("client leaves") << true;
    }
    void boundedWaitInARequest()
    {
        QFETCH(bool, clientLeaves);
        // The two rows must end for different reasons. With 50 ms the deadline comes quickly; with
        // one hour (3600000 ms) it cannot be what removes the receivers when the client leaves.
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_UserSearch, clientLeaves ? 60 * 60 * 1000 : 50);
        // Not started until the end of the test, so the awaited signal cannot arrive during the
        // wait.
        QTimer neverFires;
        // Follows the object that owns the receivers and turns null when it is destroyed.
        QPointer<QObject> holder;
        bool signalStep = false;
        setProbe([&neverFires, &holder, &signalStep](CJsonApi *api) {
            return waitWithDeadline<QVariant>(
                api->response(), CJsonApi::signalWaitDeadlineMs(CJsonApi::SW_UserSearch),
                [&neverFires, &holder, &signalStep](QObject *parent) {
                    holder = parent;
                    // The receiver is created as a child of the given parent, so it disappears
                    // together with it and needs no separate disconnect.
                    return waitForQObjectSignal0c(&neverFires, &QTimer::timeout, [] {}, parent) >> [&signalStep] {
                        signalStep = true;
                        return pure(QVariant(true));
                    };
                },
                [api] { return api->jsonErrorCont<QVariant>(CApiResponse::AE_TemporarilyUnavailable, QString()); });
        });
        CApiTestClient client;
        CRawHttpClient raw;
        QVERIFY(client.sendGet(&raw, kErrorcontProbe));
        // The request is handled while the event loop runs, so the probe may not have been called
        // yet when sendGet returns.
        QTRY_VERIFY(holder);
        QCOMPARE(holder->children().size(), 2); // the receiver and the deadline
        if (clientLeaves) {
            // Drops the connection without reading a reply. The holder must then go away by
            // itself, long before the deadline.
            raw.abort();
            QTRY_VERIFY(!holder);
        } else {
            const CApiTestReply reply = CApiTestClient::readReply(&raw);
        QVERIFY(reply.received);
            // Comes from the fallback: AE_TemporarilyUnavailable is code 60 and is sent with
            // status 503.
            QCOMPARE(reply.status, 503);
            QCOMPARE(reply.error(), 60);
            // By the time the reply has been read, the receivers are already gone, so no polling
            // is needed as in the other branch.
            QVERIFY(!holder);
        }
        // The override is shared by the whole process and would otherwise carry over into later
        // waits.
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_UserSearch, 0);
        // A late signal reaches no one.
        QSignalSpy fired(&neverFires, &QTimer::timeout);
        // Fires once, on the next pass of the event loop. The spy proves that the signal was
        // really sent, so an unset flag means that nobody was listening any more.
        neverFires.setSingleShot(true);
        neverFires.start(0);
        QVERIFY(fired.wait());
        QVERIFY(!signalStep);
    }

    // Asks for the texts directly, without a request. For 17, enumToString finds no name and
    // returns the bare number, which appears in brackets in the generic message; a listed code
    // such as AE_UnknownSpace has its own text.
    void defaultMessagesOfUnlistedCodes()
    {
        QCOMPARE(CApiResponse::getDefaultMessage(CApiResponse::ApiError(0)), QStringLiteral("CJsonApi::ApiError (0)"));
        QCOMPARE(CApiResponse::getDefaultMessage(CApiResponse::ApiError(17)),
                 QStringLiteral("CJsonApi::ApiError (17)"));
        QCOMPARE((enumToString<CJsonApi, CApiResponse::ApiError>(CApiResponse::ApiError(17), "ApiError", false, true)),
                 QStringLiteral("17"));
        QCOMPARE(CApiResponse::getDefaultMessage(CApiResponse::AE_UnknownSpace), QStringLiteral("Unknown Space"));
    }
};

KM_TEST_MAIN(TestErrorCont)
#include "tst_errorcont.moc"
