#include <memory>

#include <QCoreApplication>
#include <QPointer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "api/JsonApi.h"
#include "core/Server.h"
#include "core/SpaceManager.h"
#include "kernel/Kernel.h"
#include "transfer/ServerTest.h"
#include "kernel/Settings.h"
#include "support/ApiTestClient.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"
#include "db/TransferUrl.h"

namespace {

const QString kServersPassword = QStringLiteral("Dav-Pw-3c9e1a");

// Folds a reply into one comparable string: error 3 with the message "No WebDAV server" becomes "3
// No WebDAV server", and error 0 becomes an empty string whatever the message. The number is
// filled in first and the message last, so a percent sign inside the message is not taken for a
// placeholder.
QString serversErrorOf(const CApiTestReply &reply)
{
    return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
}

// Takes the place of the real server test while it lives: records every
// test started and ends it with the outcome it was given, or never.
class ServersTestStandIn
{
public:
    // The hook captures this, so the object must stay at one address for as long as the hook is
    // set; that is why copying is disabled. The outcome and text are captured by value and apply
    // to each test started during its life.
    explicit ServersTestStandIn(CServerTest::ServerTestResult outcome, const QString &text = QString())
    {
        CJsonApi::setServerTestForTesting([this, outcome, text](CServerTest *test, const CTransferUrl &url) {
            urls << url;
            tests << QPointer<CServerTest>(test);
            // Runs while the request is waiting for its test, which lets a row change the database
            // between the start of the test and its result.
            if (beforeAnswer)
                beforeAnswer();
            // Running means no result is ever reported, so the request can end only through its
            // deadline.
            if (outcome == CServerTest::Running)
                return;
            // The text has to be set before the finish call, because whoever reacts to the finish
            // reads it as the reason, as in "3 No WebDAV server".
            test->m_ResultText = text;
            test->testFinishedWith(outcome);
        });
    }
    ~ServersTestStandIn() { CJsonApi::setServerTestForTesting(nullptr); }
    Q_DISABLE_COPY(ServersTestStandIn)

    QList<CTransferUrl> urls;
    // Guarded pointers, as the tests are not owned here: an entry turns null once its test is
    // deleted, which is how the deadline test sees the cleanup.
    QList<QPointer<CServerTest>> tests;
    std::function<void()> beforeAnswer;
};

} // namespace

// The server functions over loopback with a real "api" session, on server
// records of a real database. The server test is a stand-in where a row
// needs a given outcome, and real where a loopback peer gives it.
class TestApiServers : public QObject
{
    Q_OBJECT

private:
    // Home directory of the agent, which is started once for the whole run, so it has to last as
    // long as this object.
    QTemporaryDir m_Home;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CApiTestClient> m_Client;
    // Id of the server named "Existing" that init() adds. It is set anew before each row, so data
    // functions cannot use it.
    quint32 m_ExistingID = 0;

    CSettings *settings() const { return CKernel::sSettings(); }
    CSpaceManager *manager() const { return m_Fixture->manager(); }

    CApiTestReply post(const QString &function, const QVariantMap &parameters) const
    {
        return m_Client->postJson(function, parameters);
    }

    QList<quint32> serverIds() const { return manager()->getServerIds(false); }

    // Reads the record through the manager and not through the API, so a wrong reply cannot hide a
    // wrong record. An id without a record gives a default-constructed URL.
    CTransferUrl storedUrl(quint32 id) const
    {
        const CServerUnlockingPointer server = KM_GET_SERVER(manager(), id);
        if (!server)
            return CTransferUrl();
        return server->getServerURL();
    }

    // A request that passes the parameter checks as it stands. Its url and path combine to the
    // stored folder "/base/Spaces/". Rows replace single keys of it.
    static QVariantMap davRequest(const QString &name = QStringLiteral("NewDav"))
    {
        return {{"type", "WebDAV"}, {"name", name}, {"url", "davs://127.0.0.1:8443/base/"}, {"path", "Spaces"},
            {"username", "dav-user"}, {"password", kServersPassword}};
    }

    // Switches one server type off for the current row; an empty string changes nothing. A failing
    // QVERIFY here returns from this helper alone, not from the calling test.
    void switchType(const QString &off)
    {
        if (off == QLatin1String("webdav"))
            QVERIFY(settings()->setSetting(CSetting::ENABLE_WEBDAV, QStringLiteral("false")));
        if (off == QLatin1String("kmps"))
            QVERIFY(settings()->setSetting(CSetting::ENABLE_KMPS, QStringLiteral("false")));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    // The order matters: the login needs the registration id that the fixture provides, and the
    // client comes last and must hold a session before a row can post.
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        CSpaceFixture::ServerOptions existing;
        existing.name = QStringLiteral("Existing");
        existing.url = QStringLiteral("davs://127.0.0.1:8443/old/");
        const QSharedPointer<CServer> server = m_Fixture->addServer(existing);
        QVERIFY(server);
        m_ExistingID = server->getServerID();
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    // Resets what is kept outside the fixture: the test hook, the deadline override and the two
    // type settings. Left in place, they would change the result of later rows. The client goes
    // before the fixture, the reverse of how they were made.
    void cleanup()
    {
        CJsonApi::setServerTestForTesting(nullptr);
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_ServerTest, 0);
        settings()->removeSetting(CSetting::ENABLE_WEBDAV);
        settings()->removeSetting(CSetting::ENABLE_KMPS);
        m_Client.reset();
        m_Fixture.reset();
    }

    // ---- Refusals and failures: nothing stored ------------------------------------------

    void addServerRefused_data()
    {
        // Keys laid over davRequest(). An empty value replaces the default one, so the key is
        // still sent, but empty.
        QTest::addColumn<QVariantMap>("changes");
        // "webdav" or "kmps": that type's setting is off.
        QTest::addColumn<QString>("typeOff");
        QTest::addColumn<QString>("error");
        // A server test was made (it fails with "No WebDAV server").
        QTest::addColumn<bool>("tested");

        const QString badUrl = QStringLiteral("21 Invalid Parameter: 'url'");
        const QString badPath = QStringLiteral("21 Invalid Parameter: 'path'");
        QTest::newRow("type in lower case")
            << QVariantMap {{"type", "webdav"}} << "" << "21 Invalid server type" << false;
        QTest::newRow("no type") << QVariantMap {{"type", ""}} << "" << "21 Invalid server type" << false;
        QTest::newRow("WebDAV switched off")
            << QVariantMap {} << "webdav" << "3 Creating WebDAV servers is disabled" << false;
        QTest::newRow("KMPS switched off") << QVariantMap {{"type", "KMPS"}, {"url", "kmps://127.0.0.1:8443/"}}
                                           << "kmps" << "3 Creating KMPS servers is disabled" << false;
        // Clashes with the record that init() adds under the same name.
        QTest::newRow("existing name")
            << QVariantMap {{"name", "Existing"}} << "" << "3 A server with this name already exists." << false;
        QTest::newRow("no name") << QVariantMap {{"name", ""}} << "" << "20 Missing Parameter: 'name'" << false;
        QTest::newRow("no url") << QVariantMap {{"url", ""}} << "" << badUrl << false;
        QTest::newRow("url not a URL") << QVariantMap {{"url", "not a url"}} << "" << badUrl << false;
        // The scheme has to fit the type: a kmps url is refused for WebDAV here, and a davs url
        // for KMPS in a row below.
        QTest::newRow("url of another type") << QVariantMap {{"url", "kmps://127.0.0.1:8443/"}} << "" << badUrl << false;
        QTest::newRow("url over https") << QVariantMap {{"url", "https://127.0.0.1:8443/"}} << "" << badUrl << false;
        QTest::newRow("url without host") << QVariantMap {{"url", "davs:///base/"}} << "" << badUrl << false;
        QTest::newRow("url with a query")
            << QVariantMap {{"url", "davs://127.0.0.1:8443/base/?x=1"}} << "" << badUrl << false;
        // Port 99999 is above the limit of 65535. The url also carries the password, so this row
        // checks that an error about the url does not quote it back.
        QTest::newRow("url with credentials and a bad port")
            << QVariantMap {{"url", "davs://u:" + kServersPassword + "@127.0.0.1:99999/"}} << "" << badUrl << false;
        QTest::newRow("KMPS url over dav")
            << QVariantMap {{"type", "KMPS"}, {"url", "davs://127.0.0.1:8443/"}} << "" << badUrl << false;
        QTest::newRow("path with ..") << QVariantMap {{"path", "Spaces/../.."}} << "" << badPath << false;
        QTest::newRow("path .") << QVariantMap {{"path", "."}} << "" << badPath << false;
        QTest::newRow("absolute path") << QVariantMap {{"path", "/etc"}} << "" << badPath << false;
        // No changes and no type switched off, so the request passes the earlier checks and is
        // refused by the outcome of the server test.
        QTest::newRow("test fails") << QVariantMap {} << "" << "3 No WebDAV server" << true;
    }

    void addServerRefused()
    {
        QFETCH(QVariantMap, changes);
        QFETCH(QString, typeOff);
        QFETCH(QString, error);
        QFETCH(bool, tested);
        switchType(typeOff);
        // Set to fail, so a row that wrongly got past its check would report "3 No WebDAV server"
        // in place of the error it expects.
        ServersTestStandIn standIn(CServerTest::Failed, QStringLiteral("No WebDAV server"));
        QVariantMap request = davRequest();
        // insert() overwrites an existing key, so the row's value wins over the default.
        for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
            request.insert(it.key(), it.value());
        const QList<quint32> before = serverIds();

        const CApiTestReply reply = post(QStringLiteral("addServer"), request);
        QVERIFY(reply.received);
        QCOMPARE(serversErrorOf(reply), error);
        QVERIFY(reply.status >= 400);
        // Zero tests shows that a bad request is turned down before any connection is tried.
        QCOMPARE(standIn.urls.size(), tested ? 1 : 0);
        // Comparing the whole id list covers both directions: nothing was added and the existing
        // server is still there.
        QCOMPARE(serverIds(), before);
        // The caller's secrets are not echoed.
        QVERIFY(!reply.body.contains(kServersPassword.toUtf8()));
    }

    // ---- Added servers ------------------------------------------------------------------

    void addWebDavServerStoresItsFolder()
    {
        ServersTestStandIn standIn(CServerTest::Succeeded);
        const CApiTestReply reply = post(QStringLiteral("addServer"), davRequest());
        QCOMPARE(serversErrorOf(reply), QString());
        QCOMPARE(reply.map().value("result"), QVariant(true));
        const quint32 id = reply.map().value("id").toUInt();
        QVERIFY(id != 0 && id != m_ExistingID);
        QVERIFY(serverIds().contains(id));

        // The URL tested is the URL stored.
        QCOMPARE(standIn.urls.size(), 1);
        // The base "/base/" and the path "Spaces" must have been joined to "/base/Spaces/" before
        // the test started, since both the tested and the stored URL are checked for it.
        const CTransferUrl stored = storedUrl(id);
        QCOMPARE(stored.logicalProtocol(), CTransferUrl::eDAV);
        QCOMPARE(stored.getPath().toString(), QStringLiteral("/base/Spaces/"));
        QCOMPARE(stored.getUserName(), QStringLiteral("dav-user"));
        QCOMPARE(stored.getPassword(), kServersPassword);
        QCOMPARE(standIn.urls.first().getPath().toString(), QStringLiteral("/base/Spaces/"));
        QCOMPARE(standIn.urls.first().getPassword(), kServersPassword);

        const CApiTestReply shown = m_Client->get(QStringLiteral("getServer"), "id=" + QByteArray::number(id));
        QCOMPARE(shown.status, 200);
        QCOMPARE(shown.map().value("name").toString(), QStringLiteral("NewDav"));
        QCOMPARE(shown.map().value("username").toString(), QStringLiteral("dav-user"));
        // The view names the network scheme.
        QCOMPARE(shown.map().value("url").toString(), QStringLiteral("https://127.0.0.1:8443/base/Spaces/"));
        // The view shows the user name but must leave out the password, although the record holds
        // it.
        QVERIFY(!shown.body.contains(kServersPassword.toUtf8()));
    }

    void addServerPathHandling_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("storedPath");
        // An empty path adds no folder, but the missing end slash is supplied: "/dav" is stored as
        // "/dav/".
        QTest::newRow("WebDAV, no path") << "WebDAV" << "dav://127.0.0.1:8080/dav" << "" << "/dav/";
        // The path may span several folders, and its own end slash is not doubled: "/" with "a/b/"
        // gives "/a/b/".
        QTest::newRow("WebDAV, two folders") << "WebDAV" << "dav://127.0.0.1:8080/" << "a/b/" << "/a/b/";
        QTest::newRow("KMPS ignores the path") << "KMPS" << "kmps://127.0.0.1:8443/" << "Spaces" << "/";
        // A path that climbs upwards is an error for WebDAV, but for KMPS it is not even checked,
        // and the stored path stays "/".
        QTest::newRow("KMPS ignores even a bad path") << "KMPS" << "kmp://127.0.0.1:8080/" << "../x" << "/";
    }

    void addServerPathHandling()
    {
        QFETCH(QString, type);
        QFETCH(QString, url);
        QFETCH(QString, path);
        QFETCH(QString, storedPath);
        ServersTestStandIn standIn(CServerTest::Succeeded);
        const CApiTestReply reply = post(QStringLiteral("addServer"),
            {{"type", type}, {"name", "Added"}, {"url", url}, {"path", path}, {"username", "u"}, {"password", "p"}});
        QCOMPARE(serversErrorOf(reply), QString());
        const quint32 id = reply.map().value("id").toUInt();
        QVERIFY(id != 0);
        QCOMPARE(storedUrl(id).getPath().toString(), storedPath);
    }

    // A port nobody listens on: the real test fails and says why.
    void addServerRealTestFails()
    {
        quint16 closedPort = 0;
        {
            // Listening on port 0 lets the system pick a free port. The probe closes at the end of
            // this block, which leaves a port number that was just free and now refuses
            // connections.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            closedPort = probe.serverPort();
        }
        QVariantMap request = davRequest();
        request.insert("url", QStringLiteral("dav://127.0.0.1:%1/").arg(closedPort));
        const QList<quint32> before = serverIds();
        const CApiTestReply reply = post(QStringLiteral("addServer"), request);
        // The message comes from the real test, so the row asks only for error 3 and some text,
        // not for a fixed wording.
        QCOMPARE(reply.error(), 3);
        QVERIFY(!reply.errorMessage().isEmpty());
        QCOMPARE(serverIds(), before);
    }

    // A server that takes the connection and never answers: the request
    // ends at the deadline, and the test object goes with it.
    void serverTestDeadline_data()
    {
        QTest::addColumn<bool>("real");
        QTest::newRow("silent server") << true;
        QTest::newRow("test that never ends") << false;
    }

    void serverTestDeadline()
    {
        QFETCH(bool, real);
        // Listens but never reads or writes, so a client can connect and then waits for an answer
        // that does not come.
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        // Stays empty in the "silent server" row, so that the real test runs against the silent
        // listener.
        std::unique_ptr<ServersTestStandIn> standIn;
        if (!real)
            standIn.reset(new ServersTestStandIn(CServerTest::Running));
        // Has to be set before the request is posted, as the wait happens inside that call.
        // cleanup() sets it back to 0.
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_ServerTest, 1500);
        QVariantMap request = davRequest();
        request.insert("url", QStringLiteral("dav://127.0.0.1:%1/").arg(silent.serverPort()));
        const QList<quint32> before = serverIds();
        const CApiTestReply reply = post(QStringLiteral("addServer"), request);
        QCOMPARE(serversErrorOf(reply), QStringLiteral("3 The server did not answer in time."));
        QCOMPARE(serverIds(), before);
        if (standIn) {
            QCOMPARE(standIn->tests.size(), 1);
            // The test object may be deleted a little after the reply has been sent. The macro
            // keeps the event loop running while it polls, for up to 60 seconds, so a delayed
            // deletion still counts.
            QTRY_VERIFY_WITH_TIMEOUT(standIn->tests.first().isNull(), 60000);
        }
    }

    // ---- editServer ---------------------------------------------------------------------

    void editServerRefused_data()
    {
        QTest::addColumn<QVariantMap>("changes");
        QTest::addColumn<QString>("typeOff");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("tested");
        // Replaces the valid id the test puts in, so the request is otherwise correct and fails on
        // the id alone.
        QTest::newRow("unknown id") << QVariantMap {{"id", 9999}} << "" << "3 Invalid server id" << false;
        QTest::newRow("id 0") << QVariantMap {{"id", 0}} << "" << "3 Invalid server id" << false;
        // Editing names the rejected value in its error, whereas adding answers "21 Invalid server
        // type".
        QTest::newRow("unknown type")
            << QVariantMap {{"type", "Ftp"}} << "" << "21 Invalid Parameter: 'type' = Ftp" << false;
        QTest::newRow("WebDAV switched off")
            << QVariantMap {} << "webdav" << "3 Creating WebDAV servers is disabled" << false;
        QTest::newRow("KMPS switched off") << QVariantMap {{"type", "KMPS"}, {"url", "kmps://127.0.0.1:8443/"}}
                                           << "kmps" << "3 Creating KMPS servers is disabled" << false;
        QTest::newRow("bad url") << QVariantMap {{"url", "ftp://127.0.0.1/"}} << ""
                                 << "21 Invalid Parameter: 'url'" << false;
        QTest::newRow("bad path") << QVariantMap {{"path", "../up"}} << "" << "21 Invalid Parameter: 'path'" << false;
        QTest::newRow("test fails") << QVariantMap {} << "" << "3 No WebDAV server" << true;
    }

    void editServerRefused()
    {
        QFETCH(QVariantMap, changes);
        QFETCH(QString, typeOff);
        QFETCH(QString, error);
        QFETCH(bool, tested);
        switchType(typeOff);
        ServersTestStandIn standIn(CServerTest::Failed, QStringLiteral("No WebDAV server"));
        QVariantMap request = davRequest();
        // An edit finds its record by id, so the name is left out here to show that the errors do
        // not come from a missing one.
        request.remove("name");
        // Inserted before the row's changes, so that the rows about a wrong id can overwrite it.
        request.insert("id", m_ExistingID);
        for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
            request.insert(it.key(), it.value());
        const CTransferUrl before = storedUrl(m_ExistingID);

        const CApiTestReply reply = post(QStringLiteral("editServer"), request);
        QCOMPARE(serversErrorOf(reply), error);
        QCOMPARE(standIn.urls.size(), tested ? 1 : 0);
        // A refused edit must leave the stored URL as it was, also when the request named another
        // id.
        QCOMPARE(storedUrl(m_ExistingID), before);
    }

    void editServerChangesTheUrl()
    {
        ServersTestStandIn standIn(CServerTest::Succeeded);
        QVariantMap request = davRequest();
        request.insert("id", m_ExistingID);
        // Differs from the existing record in port and folder. With the path "Spaces" from
        // davRequest(), "/new" must be stored as "/new/Spaces/".
        request.insert("url", QStringLiteral("davs://127.0.0.1:9443/new"));
        const CApiTestReply reply = post(QStringLiteral("editServer"), request);
        QCOMPARE(serversErrorOf(reply), QString());
        // Compares the whole map, so an extra key would fail; unlike adding, editing returns no
        // id.
        QCOMPARE(reply.map(), (QVariantMap {{"result", true}}));
        const CTransferUrl stored = storedUrl(m_ExistingID);
        QCOMPARE(stored.getPort(), 9443);
        QCOMPARE(stored.getPath().toString(), QStringLiteral("/new/Spaces/"));
        QCOMPARE(stored.getPassword(), kServersPassword);
    }

    // The record goes while its test runs: nothing to change.
    void editServerRecordGoneDuringTest()
    {
        ServersTestStandIn standIn(CServerTest::Succeeded);
        const quint32 id = m_ExistingID;
        CSpaceManager *spaces = manager();
        // Deletes the record after the request has passed its id check and before the test reports
        // success. The edit must look the record up again by then and not rely on what it found
        // earlier.
        standIn.beforeAnswer = [spaces, id] { QVERIFY(spaces->deleteServer(id, 0)); };
        QVariantMap request = davRequest();
        request.insert("id", id);
        const CApiTestReply reply = post(QStringLiteral("editServer"), request);
        // A record that vanished midway is no error: the call answers 200 with the result false,
        // while an id unknown from the start gives "3 Invalid server id".
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map(), (QVariantMap {{"result", false}}));
        QVERIFY(!serverIds().contains(id));
    }

    // ---- Reading and deleting ----------------------------------------------------------

    void listsAndViews()
    {
        CSpaceFixture::ServerOptions second;
        second.name = QStringLiteral("Second");
        const QSharedPointer<CServer> added = m_Fixture->addServer(second);
        QVERIFY(added);
        // The manager's order is the reference: both list functions are expected to return the
        // servers in this same order.
        const QList<quint32> ids = serverIds();
        QCOMPARE(ids.size(), 2);

        const CApiTestReply idsReply = m_Client->get(QStringLiteral("getServerIds"));
        QCOMPARE(idsReply.status, 200);
        QVariantList expectedIds;
        for (const quint32 id : ids)
            expectedIds << id;
        // The size is compared first, because the loop below indexes both lists by the same
        // position.
        QCOMPARE(idsReply.json.toList().size(), expectedIds.size());
        for (int i = 0; i < expectedIds.size(); ++i)
            QCOMPARE(idsReply.json.toList().at(i).toUInt(), expectedIds.at(i).toUInt());

        const CApiTestReply all = m_Client->get(QStringLiteral("getServers"));
        QCOMPARE(all.status, 200);
        const QVariantList views = all.json.toList();
        QCOMPARE(views.size(), 2);
        for (int i = 0; i < views.size(); ++i)
            QCOMPARE(views.at(i).toMap().value("id").toUInt(), ids.at(i));
        // Finds the position of the added server by its id, so the check does not assume that new
        // servers come last.
        QCOMPARE(views.at(ids.indexOf(added->getServerID())).toMap().value("name").toString(),
            QStringLiteral("Second"));

        // Relies on neither of the two records having the id 9.
        const CApiTestReply unknown = m_Client->get(QStringLiteral("getServer"), "id=9");
        QCOMPARE(serversErrorOf(unknown), QStringLiteral("20 Unknown id=9"));
    }

    void deleteServer_data()
    {
        QTest::addColumn<QVariantMap>("request");
        QTest::addColumn<QString>("error");
        // A QVariant, so that the row expecting an error can leave it invalid.
        QTest::addColumn<QVariant>("result");
        QTest::newRow("no id") << QVariantMap {{"other", 1}} << "20 Missing parameter" << QVariant();
        QTest::newRow("id 0") << QVariantMap {{"id", 0}} << "" << QVariant(false);
        QTest::newRow("unknown id") << QVariantMap {{"id", 9999}} << "" << QVariant(false);
        // A placeholder, because Qt Test calls the data function before init() has created the
        // record for the row. The test swaps in the real id.
        QTest::newRow("existing") << QVariantMap {{"id", "{existing}"}} << "" << QVariant(true);
    }

    void deleteServer()
    {
        QFETCH(QVariantMap, request);
        QFETCH(QString, error);
        QFETCH(QVariant, result);
        if (request.value("id") == QVariant("{existing}"))
            request.insert("id", m_ExistingID);
        const CApiTestReply reply = post(QStringLiteral("deleteServer"), request);
        QCOMPARE(serversErrorOf(reply), error);
        // An error reply has no result to compare, so the map is checked just for the rows that
        // expect success.
        if (error.isEmpty())
            QCOMPARE(reply.map(), (QVariantMap {{"result", result}}));
        // The existing server may be gone only when the result is true; for id 0, an unknown id or
        // a missing id it must still be listed.
        QCOMPARE(serverIds().contains(m_ExistingID), result != QVariant(true));
    }

    void getServerInfo()
    {
        const CApiTestReply first = m_Client->get(QStringLiteral("getServerInfo"));
        const CApiTestReply second = m_Client->get(QStringLiteral("getServerInfo"));
        QCOMPARE(first.status, 200);
        // The agent runs inside the test process, so the pid it reports must be that of this
        // application.
        QCOMPARE(first.map(), (QVariantMap {{"pid", QCoreApplication::applicationPid()}}));
        QCOMPARE(second.map().value("pid").toLongLong(), first.map().value("pid").toLongLong());

        // The same function name under the web root must be unknown, so it is not offered there.
        const CApiTestReply web
            = m_Client->get(QStringLiteral("getServerInfo"), QByteArray(), CApiTestClient::WebRoot);
        QCOMPARE(serversErrorOf(web), QStringLiteral("3 Unknown function"));
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so its generated moc
// code has to be included below, after the class.
KM_TEST_MAIN(TestApiServers)
#include "tst_servers.moc"
