/*
 * Drives the JSON API over real HTTP against an agent started in this process, and checks which
 * requests reach a function and what each refusal looks like. The expected attributes and replies
 * are written out by hand here and compared with what the agent reports and answers. One server
 * listens for the whole run, while the database, registration and session cookie are rebuilt
 * before each test and each data row. Where the built-in functions cannot show a detail, a test
 * registers a probe function, calls it by HTTP and looks at what the probe saw.
 */
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "api/WebSessions.h"
#include "core/Task.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "platform/qhttp/QHttpServer.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiHttpTestUtil.h"
#include "support/DBFixture.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/TestMain.h"

namespace {

// The function table as the product documents it: attribute value, kind,
// names. The six state-changing functions that answered GET get FA_PostOnly
// on top.
struct JsondispatchGroup
{
    // Bits that are or-ed together, as they stand before the post-only additions below are
    // applied.
    int attributes;
    // Function names separated by single or repeated spaces; empty pieces are skipped when the
    // string is split.
    const char *names;
};

// Adjacent literals are joined into one string, so a piece that is followed by another has to end
// with a space. Without it the last name of one piece and the first of the next would become a
// single unknown name. Several rows may carry the same attribute value; they are merged by name
// later.
const JsondispatchGroup kJsondispatchTable[] = {
    // 32: explicitly public.
    {32, "about getLoginInformation requestActivationEmail"},
    {33,
        "login registerApp deregisterApp verifyAppRegisteration tempPasswordLogin "
        "requestResetPassword "
        "performExternalAuthentication"},
    {2,
        "getServer getSpace setProfilePicture getComments getSpaceComments getActivities "
        "getActivityDetails "
        "getActivityMetas getAddressbook getAddressbookIds getFile getFiles getFolderContent "
        "getFolderInfo "
        "getFullAddressbook getFullFolderContent getMember getServerIds getServers getSettings "
        "getSpaceIds "
        "findFiles getSpaceStatistics getSpacePermissionLevels getVersion getVersions getSetting "
        "getSpaceSettings getInbox getSnapshots getReadConfirmations"},
    {2, "findUser importLocalFile getSpaceMemberIds getSpaceMembers getSpaces"},
    {2, "getProfilePicture"},
    {3,
        "deleteServer createSpace deleteSpace kickMember setMemberPermissionLevel "
        "clearProfilePicture "
        "setProfileInfo setLastViewTime setAccountEmail setSetting setFeatureChoice "
        "unsetFeatureChoice "
        "setSpaceSetting setSpaceSyncEnabled logout importSpaceKeys createSnapshot "
        "commitCurrentSnapshot "
        "deleteSnapshot sendReadConfirmation exportRecoveryData"},
    {3,
        "addServer editServer createFolder deleteFileFromTrash emptyTrash inviteMember joinSpace "
        "moveFile "
        "publishFile setTrashed unpublishFile setRetentionStartTime setAutoDelete lockFile "
        "unlockFile addComment "
        "addSpaceComment removeComment deleteVersion setCurrentVersion resolveVersionConflict "
        "createInbox "
        "updateInbox deleteInbox sendSupportRequest"},
    {71, "setProxyCredentials cancelProxyAuthentication setProxySettings"},
    {6,
        "contextMenuAction contextMenuItems getFolderContentState getFileOverlay "
        "fuseFileSystemAction "
        "fuseFileSystemLoad fuseFileSystemStat getOverlayHoverText getServerInfo getSpaceList "
        "getFilesWithUnconfirmedVersionsOrDelayedUploads getProxySettings"},
    {7,
        "addAddressbook removeLocallyFile restoreLocallyFile setSpacePath quitApplication "
        "createBackup "
        "setLocalEncryptionEnabled"},
    {40, "loginToInbox getInboxInfo setInboxComment"},
    {23, "openLocalFile showInFileSystem"},
};

// These names must also stand in the table above. Bit 1 is or-ed onto their value there:
// setProfilePicture goes from 2 to 3, contextMenuAction from 6 to 7, loginToInbox from 40 to 41
// and requestActivationEmail from 32 to 33.
const char *const kJsondispatchPostOnlyAdded[] = {"setProfilePicture", "importLocalFile",
    "contextMenuAction", "setInboxComment", "loginToInbox", "requestActivationEmail"};

// Flattens the groups into one map from name to attributes. It supplies the expected side of the
// table test and also the rows and the request form of the dispatch test, so a change to the
// groups affects both.
QMap<QString, int> jsondispatchExpectedTable()
{
    QMap<QString, int> table;
    for (const JsondispatchGroup &group : kJsondispatchTable) {
        // A name listed twice keeps only its last value and lowers the size of the map, which the
        // count in the table test then notices.
        for (const QString &name :
            QString::fromLatin1(group.names).split(QLatin1Char(' '), Qt::SkipEmptyParts))
            table.insert(name, group.attributes);
    }
    // operator[] creates a missing entry with 0, so a misspelled name here would not be ignored:
    // it would appear as an extra function with the value 1 and break the count.
    for (const char *name : kJsondispatchPostOnlyAdded)
        table[QString::fromLatin1(name)] |= 1;
    return table;
}

// Gives an empty map when the body does not parse, and also when it is valid JSON but not an
// object, such as a list or a plain true. Looking up error_message in that map yields an empty
// string, so an empty message alone does not prove success; callers check the status as well.
QVariantMap jsondispatchJson(const CRawHttpReply &reply)
{
    bool ok = false;
    const QVariantMap map = QtJson::parse(reply.body, ok).toMap();
    return ok ? map : QVariantMap();
}

// The same reply serves names that do not exist and functions that are hidden from the caller, so
// a client cannot tell the two apart by the text.
const QString kJsondispatchUnknown = QStringLiteral("Unknown function");
// An address from the block reserved for documentation, so it is neither loopback nor the address
// of a real host.
const QString kJsondispatchRemote = QStringLiteral("192.0.2.7");

// Every function: the error text it answers without parameters
// (empty for a success).
QString jsondispatchBuiltAnswer(const QString &name)
{
    // Built once on the first call and then shared by all data rows. The texts depend on the state
    // that init() sets up: an empty database, a logged-in user and no parameters in the request.
    static const QMap<QString, QString> answers{{"getFile", "File not found"}, {"getFiles", "Invalid file key"},
        {"getFolderContent", "Invalid file key"}, {"getFullFolderContent", "Invalid file key"},
        {"getFolderContentState", "Invalid file key"}, {"getFolderInfo", "Invalid file key"},
        {"getFilesWithUnconfirmedVersionsOrDelayedUploads", "Invalid file key"}, {"findFiles", ""},
        {"getLoginInformation", ""}, {"login", "Invalid parameter"}, {"logout", ""},
        {"performExternalAuthentication", "Registration Server not specified"},
        {"tempPasswordLogin", "Please enter a password"},
        {"requestResetPassword", "Missing Parameter: 'username'"},
        {"requestActivationEmail", "Registration Server unknown"}, {"setAccountEmail", ""},
        {"setProfilePicture", "No profile picture"}, {"clearProfilePicture", ""},
        {"setProfileInfo", "No profile info given"}, {"getProfilePicture", "Missing Parameter: 'id'"},
        {"registerApp", "Missing Parameter: 'app'"}, {"deregisterApp", "Missing Parameter: 'deviceid'"},
        {"verifyAppRegisteration", "Missing Parameter: 'deviceid'"},
        {"setLocalEncryptionEnabled", "Updating of local encryption settings has been disabled"},
        {"exportRecoveryData", "Authentication required"}, {"importSpaceKeys", ""},
        {"getSpace", "Missing Parameter: 'id'"}, {"getSpaceIds", ""}, {"getSpaces", ""}, {"getSpaceList", ""},
        {"getSpaceStatistics", "Missing Parameter: 'id'"}, {"createSpace", "No Space name specified."},
        {"getSpaceMembers", "Invalid Parameter: 'spaceId' = 0"},
        {"getSpaceMemberIds", "Invalid Parameter: 'spaceId' = 0"},
        {"getMember", "Invalid Parameter: 'spaceId' = 0"}, {"kickMember", "Invalid Parameter: 'spaceId' = 0"},
        {"setMemberPermissionLevel", "Invalid Parameter: 'spaceId' = 0"}, {"getSpacePermissionLevels", ""},
        {"getSnapshots", "Missing Parameter: 'id'"}, {"createSnapshot", "Missing Parameter: 'id'"},
        {"commitCurrentSnapshot", "Missing Parameter: 'id'"}, {"deleteSnapshot", "Missing Parameter: 'id'"},
        {"joinSpace", "Space not found"}, {"deleteSpace", ""}, {"setSpacePath", "Missing Parameter: 'id'"},
        {"setSpaceSyncEnabled", "Missing Parameter: 'id'"},
        {"getSettings", ""}, {"getSetting", "Invalid Parameter: ''"}, {"setSetting", "Invalid Parameter: ''"},
        {"setFeatureChoice", "Missing Parameter: 'featureId'"}, {"unsetFeatureChoice", ""},
        {"getSpaceSettings", "Missing Parameter: 'id'"}, {"setSpaceSetting", "Missing Parameter: 'id'"},
        {"getReadConfirmations", "Missing Parameter: 'spaceId'"}, {"sendReadConfirmation", "Missing Parameter: 'id'"},
        {"getComments", "File not found"}, {"getSpaceComments", "Missing Parameter: 'spaceId'"},
        {"addComment", "File not found"}, {"addSpaceComment", "Missing Parameter: 'spaceId'"},
        {"removeComment", "Missing Parameter: 'commentId'"}, {"setLastViewTime", "Missing Parameter: 'spaceId'"},
        {"getActivities", ""}, {"getActivityDetails", "Missing Parameter: 'activityId'"},
        {"getActivityMetas", "Missing Parameter: 'activityId'"},
        {"getFileOverlay", "Invalid file key"}, {"getOverlayHoverText", ""}, {"openLocalFile", "Missing Space id"},
        {"showInFileSystem", "Missing Space id"}, {"fuseFileSystemLoad", "Invalid file key"},
        {"fuseFileSystemStat", "Invalid file key"}, {"fuseFileSystemAction", "Missing action identifier"},
        {"createFolder", "Invalid file key"}, {"moveFile", "File not found"},
        {"importLocalFile", "Invalid Parameter: 'spaceId' = 0"}, {"setTrashed", "File not found"},
        {"deleteFileFromTrash", "File not found"}, {"emptyTrash", "Unknown Space"},
        {"removeLocallyFile", "File not found"}, {"restoreLocallyFile", "File not found"},
        {"setRetentionStartTime", "Invalid file key"}, {"setAutoDelete", "Invalid file key"},
        {"getVersion", "versionId missing"}, {"getVersions", "Unknown fileId=0"},
        {"deleteVersion", "versionId missing"}, {"setCurrentVersion", "versionId missing"},
        {"resolveVersionConflict", "versionId missing"},
        {"publishFile", "File not found"}, {"unpublishFile", "File not found"}, {"lockFile", "File not found"},
        {"unlockFile", "File not found"},
        {"getServers", ""}, {"getServerIds", ""}, {"getServer", "Unknown id=0"}, {"getServerInfo", ""},
        {"addServer", "Invalid server type"}, {"editServer", "Invalid server id"},
        {"deleteServer", "Missing parameter"}, {"getProxySettings", ""}, {"setProxySettings", ""},
        {"setProxyCredentials", ""},
        {"cancelProxyAuthentication", ""},
        {"inviteMember", "Missing Parameter: 'spaceId'"}, {"findUser", "Missing Parameter: 'query'"},
        {"getAddressbook", "Missing Parameter: 'id'"}, {"getAddressbookIds", ""}, {"getFullAddressbook", ""},
        {"addAddressbook", "Missing Parameter: 'name'"}, {"contextMenuAction", ""},
        {"contextMenuItems", "ResultVariant Null"},
        {"getInbox", "Inbox not found"}, {"createInbox", "Invalid file key"}, {"updateInbox", "Unknown inbox ID"},
        {"deleteInbox", "Unknown inbox ID"}, {"loginToInbox", "Unknown inbox"}, {"getInboxInfo", ""},
        {"setInboxComment", "Missing session"},
        {"about", ""}, {"quitApplication", ""}, {"createBackup", ""}, {"sendSupportRequest", ""}};
    // A name without an entry gets an empty string, the same as a listed success. A function added
    // to the attribute table but forgotten here is therefore expected to answer with status 200.
    return answers.value(name, QString());
}

} // namespace

// QtTest runs the private slots in the order they are declared and pairs a slot with the _data
// slot of the same name. init() and cleanup() surround each data row, not just each slot, so a row
// such as logout or deleteSpace does not leave its state to the next one.
class TestJsonDispatch : public QObject
{
    Q_OBJECT

private:
    // Declared first and so destroyed last: the directory is still there while the other members
    // are torn down.
    QTemporaryDir m_Home;
    QScopedPointer<CDBFixture> m_Db;
    // Only the name=value pair of the session cookie, ready for a Cookie header. It is replaced by
    // each init().
    QByteArray m_Cookie;
    // The log-upload address of sendSupportRequest.
    QScopedPointer<CHttpTestServer> m_LogUpload;

    // The server is a process-wide singleton, so the tests share one instance and one port.
    CHttpApi *api() const { return CHttpApi::instance(); }
    // The setting asks for port 0, so the real number is known only from the server and only once
    // it listens.
    quint16 port() const { return api()->serverPort(); }

    // auth: "session", "basic" or "none".
    QByteArray authHeader(const QString &auth) const
    {
        // Each header line carries its own line end, because the result is passed on as a ready
        // block of headers. Any other value of auth than the two tested here yields no header at
        // all.
        if (auth == QLatin1String("session"))
            return "Cookie: " + m_Cookie + "\r\n";
        // The name and password have to match the registration and the HTTP_API_PASSWORD value
        // that init() stores.
        if (auth == QLatin1String("basic"))
            return "Authorization: Basic " + QByteArray("alice:pw1").toBase64() + "\r\n";
        return QByteArray();
    }

    // Sends one request to the agent and hands back the reply. QVERIFY cannot be used here, since
    // it leaves the function with a plain return and this one has to return a value. A failed
    // request is only logged, and it is the caller's comparison of status or body that has to
    // catch it.
    CRawHttpReply ask(const QByteArray &method, const QByteArray &target, const QByteArray &headers,
        const QByteArray &body = QByteArray())
    {
        CRawHttpReply reply;
        if (!ApiHttpTestUtil::request(port(), method, target, headers, &reply, body))
            qWarning("no reply");
        return reply;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // Comes before the first use of the settings and the server, so that both start out with
        // the temporary directory prepared.
        ApiHttpTestUtil::prepareAgent(m_Home.path());
        // Port 0 makes the system choose a free port, so the test does not collide with an agent
        // or another test on the same machine. The permission is given before the setting is
        // written and before listen() reads it.
        CHttpApi::setAllowPortZeroForTesting(true);
        QVERIFY(CKernel::sSettings()->setSetting(
            CSetting::HTTP_API_PORT, QStringLiteral("127.0.0.1:0")));
        QVERIFY(api()->listen(false));
        // Confirms that a real port was assigned; the requests and the Host and Origin headers are
        // built from it.
        QVERIFY(port() != 0);
        // The dispatch test really runs sendSupportRequest, so its upload needs a local server
        // that answers. The address is known only after that server listens, hence the order.
        m_LogUpload.reset(new CHttpTestServer);
        QVERIFY(m_LogUpload->isListening());
        CRegServer::instance()->setServiceUrlsForTesting(QString(), m_LogUpload->url(QStringLiteral("/upload")));
    }

    void init()
    {
        // A new fixture replaces the one before it, so rows start with no Spaces. That is why
        // getSpaces can be compared with an empty list.
        m_Db.reset(new CDBFixture);
        QVERIFY(m_Db->isValid());
        const unsigned int regId = LoginTestUtil::storeCurrentRegistration(QStringLiteral("alice"));
        QVERIFY(regId != 0);
        // A login needs the registration marked current in the service too.
        CRegServer::instance()->setCurrentLoginID(regId);
        // Also undoes the expired login that an edge case may have left behind, as cleanup() does
        // not reset the status itself.
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        // Guards the other tests: while a login is required even a valid cookie is refused with
        // "Missing session", and the failures would point to the wrong place.
        QVERIFY(!CRegServer::instance()->isLoginRequired(false));
        QVERIFY(
            CKernel::sSettings()->setSetting(CSetting::HTTP_API_PASSWORD, QStringLiteral("pw1")));
        // The session is created directly rather than through the login function, so the tests
        // that need one do not depend on login working.
        const QString cookie = CWebSessions::instance()->createSession(QStringLiteral("127.0.0.1"),
            QStringLiteral("test"), CWebSessions::SessionCookie, QStringLiteral("api"),
            "SessionID");
        // The returned text has the form of a Set-Cookie value. A client sends back only the part
        // before the first semicolon: "SessionID=abc; Path=/" becomes "SessionID=abc".
        m_Cookie = cookie.section(QLatin1Char(';'), 0, 0).toUtf8();
        QVERIFY(m_Cookie.startsWith("SessionID="));
    }

    // Runs after a failed test too, so a test may change the agent type or the inbox user and
    // leave early through a failed check. The database is dropped last, after the calls that put
    // the shared objects back.
    void cleanup()
    {
        CKernel::sSettings()->setSetting(CSetting::AGENT_TYPE, QStringLiteral("client"));
        CKernel::sSettings()->setSetting(CSetting::HTTP_API_PASSWORD, QString());
        LoginTestUtil::setInboxUser(false);
        LoginTestUtil::dropRegistration();
        CRegServer::instance()->setCurrentLoginID(0);
        m_Db.reset();
    }

    void tableHasEveryFunctionWithItsAttributes()
    {
        const QMap<QString, int> expected = jsondispatchExpectedTable();
        // Checks the hand-written list itself before it is used, since a doubled or misspelled
        // name would change the count.
        QCOMPARE(expected.size(), 120);
        const QMap<QString, CJsonApi::FunctionAttributes> actual = CJsonApi::functionAttributes();
        QMap<QString, int> actualValues;
        // The attributes are turned into plain integers so that both maps have the same type. The
        // comparison then fails for a missing name, for an extra one and for a differing value.
        for (auto it = actual.constBegin(); it != actual.constEnd(); ++it)
            actualValues.insert(it.key(), int(it.value()));
        QCOMPARE(actualValues, expected);
    }

    // Every name reaches its own function once the checks pass: each
    // answers a request without parameters with its own listed reply.
    void everyFunctionIsDispatched_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("attributes");
        const QMap<QString, int> expected = jsondispatchExpectedTable();
        for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
            QTest::newRow(qPrintable(it.key())) << it.key() << it.value();
    }
    void everyFunctionIsDispatched()
    {
        QFETCH(QString, name);
        QFETCH(int, attributes);
        // Must happen before the request: for a plain user such a function is answered as unknown,
        // as the edge case for getInboxInfo shows.
        if (attributes & CJsonApi::FA_InboxUser)
            QVERIFY(LoginTestUtil::setInboxUser(true));
        // The request is shaped to pass the checks: a GET of a post-only function would end in
        // 405, and a missing cookie in "Missing session", before the function is reached.
        const QByteArray method = (attributes & CJsonApi::FA_PostOnly) ? "POST" : "GET";
        const QByteArray headers = (attributes & CJsonApi::FA_Session)
            ? authHeader(QStringLiteral("session"))
            : QByteArray();
        const CRawHttpReply reply = ask(method, "/api/" + name.toUtf8(), headers);
        const QVariantMap json = jsondispatchJson(reply);
        const QString answer = jsondispatchBuiltAnswer(name);
        // A success has no error_message, so the lookup gives an empty string and matches an empty
        // listed answer.
        QCOMPARE(json.value(QStringLiteral("error_message")).toString(), answer);
        if (answer.isEmpty()) {
            // Needed because an unparsable reply also gives an empty message. For errors the
            // status is left open here, as it differs between them; the edge cases check it for
            // chosen ones.
            QCOMPARE(reply.status, 200);
        }
        QCOMPARE(
            reply.headers.value("content-type"), QByteArray("application/json; charset=utf-8"));
    }

    void edgeCases_data()
    {
        // The flags remote, portal and loggedIn describe the state set up before the request. code
        // is the error number in the JSON reply, with 0 meaning that the function ran; status is
        // the HTTP status. The pairs belong together: 2 goes with 405, 3, 20 and 21 with 400, and
        // 50 with 500.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("auth");
        QTest::addColumn<bool>("remote");
        QTest::addColumn<bool>("portal");
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");

        const QString none = QStringLiteral("none");
        const QString session = QStringLiteral("session");
        const QString basic = QStringLiteral("basic");
        const QString missing = QStringLiteral("Missing session");
        const QString notAllowed = QStringLiteral("HTTP method not allowed");
        QTest::newRow("getSpaces without session")
            << QByteArray("GET") << QByteArray("/api/getSpaces") << none << false << false << true
            << 50 << 500 << missing;
        QTest::newRow("getSpaces with session")
            << QByteArray("GET") << QByteArray("/api/getSpaces") << session << false << false
            << true << 0 << 200 << QString();
        // The credentials stand in for the cookie, so a client needs no session created
        // beforehand.
        QTest::newRow("getSpaces with Basic authorization")
            << QByteArray("GET") << QByteArray("/api/getSpaces") << basic << false << false << true
            << 0 << 200 << QString();
        // The cookie is valid here, yet the reply is the same as without one: the expired
        // registration alone is enough to refuse.
        QTest::newRow("getSpaces while a login is required")
            << QByteArray("GET") << QByteArray("/api/getSpaces") << session << false << false
            << false << 50 << 500 << missing;
        QTest::newRow("GET of login") << QByteArray("GET") << QByteArray("/api/login") << none
                                      << false << false << true << 2 << 405 << notAllowed;
        QTest::newRow("POST of login")
            << QByteArray("POST") << QByteArray("/api/login") << none << false << false << true << 21
            << 400 << QStringLiteral("Invalid parameter");
        // Expects the same reply as the row before it, so the function is reached without the /api
        // prefix as well.
        QTest::newRow("login under the root")
            << QByteArray("POST") << QByteArray("/login") << none << false << false << true << 21
            << 400 << QStringLiteral("Invalid parameter");
        // The next rows differ only in path prefix and agent type: with a session,
        // getProxySettings answers only under /api and only when the agent is not a portal.
        QTest::newRow("web getProxySettings")
            << QByteArray("GET") << QByteArray("/web/getProxySettings") << session << false << false
            << true << 3 << 400 << kJsondispatchUnknown;
        QTest::newRow("api getProxySettings")
            << QByteArray("GET") << QByteArray("/api/getProxySettings") << session << false << false
            << true << 0 << 200 << QString();
        QTest::newRow("api getProxySettings on a portal")
            << QByteArray("GET") << QByteArray("/api/getProxySettings") << session << false << true
            << true << 3 << 400 << kJsondispatchUnknown;
        QTest::newRow("web getProxySettings on a portal")
            << QByteArray("GET") << QByteArray("/web/getProxySettings") << session << false << true
            << true << 3 << 400 << kJsondispatchUnknown;
        // Compare with the same path with a session, which gives 3. Getting 50 here shows that the
        // session is checked before the function is hidden for its path.
        QTest::newRow("web getProxySettings without session")
            << QByteArray("GET") << QByteArray("/web/getProxySettings") << none << false << false
            << true << 50 << 500 << missing;
        QTest::newRow("api getProxySettings without session")
            << QByteArray("GET") << QByteArray("/api/getProxySettings") << none << false << false
            << true << 50 << 500 << missing;
        // This row and the next differ only in the client address. From this machine the call gets
        // as far as the function's own complaint about the missing Space id; from elsewhere the
        // function appears not to exist.
        QTest::newRow("openLocalFile from another machine")
            << QByteArray("POST") << QByteArray("/api/openLocalFile") << session << true << false
            << true << 3 << 400 << kJsondispatchUnknown;
        QTest::newRow("openLocalFile from this machine")
            << QByteArray("POST") << QByteArray("/api/openLocalFile") << session << false << false
            << true << 20 << 400 << QStringLiteral("Missing Space id");
        // Shows that the remote address by itself is no reason to refuse: the same session works
        // for a function without that restriction.
        QTest::newRow("getSpaces from another machine")
            << QByteArray("GET") << QByteArray("/api/getSpaces") << session << true << false << true
            << 0 << 200 << QString();
        QTest::newRow("unknown name") << QByteArray("GET") << QByteArray("/api/nope") << none
                                      << false << false << true << 3 << 400 << kJsondispatchUnknown;
        QTest::newRow("unknown name by POST")
            << QByteArray("POST") << QByteArray("/api/nope") << session << false << false << true
            << 3 << 400 << kJsondispatchUnknown;
        // Without an Origin header it is no CORS preflight, so the function runs and its answer is
        // returned. preflightWithOrigin() covers the other case.
        QTest::newRow("OPTIONS without origin runs like GET")
            << QByteArray("OPTIONS") << QByteArray("/api/about") << none << false << false << true
            << 0 << 200 << QString();
        QTest::newRow("inbox function for a plain user")
            << QByteArray("GET") << QByteArray("/api/getInboxInfo") << none << false << false
            << true << 3 << 400 << kJsondispatchUnknown;
        // State-changing functions that answered GET are POST-only now.
        QTest::newRow("GET of importLocalFile")
            << QByteArray("GET") << QByteArray("/api/importLocalFile") << session << false << false
            << true << 2 << 405 << notAllowed;
        QTest::newRow("GET of setProfilePicture")
            << QByteArray("GET") << QByteArray("/api/setProfilePicture") << session << false
            << false << true << 2 << 405 << notAllowed;
        QTest::newRow("GET of contextMenuAction")
            << QByteArray("GET") << QByteArray("/api/contextMenuAction") << session << false
            << false << true << 2 << 405 << notAllowed;
        QTest::newRow("GET of requestActivationEmail")
            << QByteArray("GET") << QByteArray("/api/requestActivationEmail") << none << false
            << false << true << 2 << 405 << notAllowed;
        // The user is a plain one here, and still the answer is 405 and not "Unknown function".
        // The method is thus checked before the inbox user.
        QTest::newRow("GET of loginToInbox")
            << QByteArray("GET") << QByteArray("/api/loginToInbox") << none << false << false
            << true << 2 << 405 << notAllowed;
        // The method check comes first, then the session.
        QTest::newRow("GET of deleteSpace without session")
            << QByteArray("GET") << QByteArray("/api/deleteSpace") << none << false << false << true
            << 2 << 405 << notAllowed;
        QTest::newRow("POST of deleteSpace without session")
            << QByteArray("POST") << QByteArray("/api/deleteSpace") << none << false << false
            << true << 50 << 500 << missing;
    }
    void edgeCases()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QString, auth);
        QFETCH(bool, remote);
        QFETCH(bool, portal);
        QFETCH(bool, loggedIn);
        QFETCH(int, code);
        QFETCH(int, status);
        QFETCH(QString, message);
        if (portal)
            QVERIFY(CKernel::sSettings()->setSetting(
                CSetting::AGENT_TYPE, QStringLiteral("webportal")));
        // Comes after init() has logged the user in and created the cookie, so the row has a valid
        // cookie with an expired login.
        if (!loggedIn)
            LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoginExpired);
        // The fake address has to stay in force during the request. The scoped pointer removes it
        // on every way out, including the return of a failed check, so the next row sees the real
        // address again.
        QScopedPointer<CHttpFakeRemoteAddress> fake;
        if (remote)
            fake.reset(new CHttpFakeRemoteAddress(api()->httpServer(), kJsondispatchRemote));
        const CRawHttpReply reply = ask(method, target, authHeader(auth));
        // A success carries the bare result without the error fields, so it is checked by content
        // and the function returns before the error checks.
        if (code == 0) {
            // The function's own answer: the list of Spaces, or the proxy
            // configuration.
            QCOMPARE(reply.status, status);
            if (target.endsWith("getProxySettings"))
                QVERIFY(jsondispatchJson(reply).contains(QStringLiteral("passwordSet")));
            else if (target.endsWith("about"))
                QVERIFY(jsondispatchJson(reply).contains(QStringLiteral("versionNumber")));
            else
                QCOMPARE(reply.body.trimmed(), QByteArray("[]"));
            return;
        }
        const QVariantMap json = jsondispatchJson(reply);
        // The status is compared twice, once as the status_code field in the body and once as the
        // real HTTP status, so the two cannot drift apart.
        QCOMPARE(json.value(QStringLiteral("error")).toInt(), code);
        QCOMPARE(json.value(QStringLiteral("error_message")).toString(), message);
        QCOMPARE(json.value(QStringLiteral("status_code")).toInt(), status);
        QCOMPARE(json.value(QStringLiteral("result")), QVariant(false));
        QCOMPARE(reply.status, status);
    }

    void unknownFunctionReplyIsExact()
    {
        const CRawHttpReply reply = ask("GET", "/api/nope", QByteArray());
        QCOMPARE(reply.status, 400);
        // Compared byte by byte, so spacing and key order count too. The keys stand in
        // alphabetical order, which is how a QVariantMap iterates.
        QCOMPARE(reply.body,
            QByteArray(
                "{ \"error\" : 3, \"error_message\" : \"Unknown function\", \"result\" : false, "
                "\"status_code\" : 400 }"));
    }

    void preflightWithOrigin()
    {
        // The origin is the agent's own address and port. No session is sent, although getSpaces
        // needs one: the preflight is answered by itself with an empty body and does not run the
        // function.
        const QByteArray origin = "Origin: http://127.0.0.1:" + QByteArray::number(port()) + "\r\n";
        const CRawHttpReply reply = ask("OPTIONS", "/api/getSpaces", origin);
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.body.isEmpty());
        QVERIFY(reply.headers.contains("access-control-allow-methods"));
    }

    // A refused request is answered from its head alone: the client never
    // has to send the body it announced.
    void refusedBeforeTheBodyIsRead()
    {
        CRawHttpClient client;
        QVERIFY(client.connectTcp(port()));
        // Only the head is sent, announcing 10485760 bytes that never follow. A server that waited
        // for them would not reply and readReply() would fail. No cookie is sent, so the refusal
        // is the one for a missing session.
        client.send("POST /api/getSpaces HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port())
            + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(10 * 1024 * 1024) + "\r\n\r\n");
        CRawHttpReply reply;
        QVERIFY(client.readReply(&reply));
        QCOMPARE(reply.status, 500);
        QCOMPARE(jsondispatchJson(reply).value(QStringLiteral("error")).toInt(), 50);

        // A second connection is used because the first still owes the body it announced; a new
        // request on it could be taken for that body.
        CRawHttpClient unknown;
        QVERIFY(unknown.connectTcp(port()));
        unknown.send("POST /api/nope HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port())
            + "\r\nContent-Length: " + QByteArray::number(10 * 1024 * 1024) + "\r\n\r\n");
        QVERIFY(unknown.readReply(&reply));
        QCOMPARE(reply.status, 400);
        QCOMPARE(jsondispatchJson(reply).value(QStringLiteral("error")).toInt(), 3);
    }

    void bodyLimit_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("status");
        // Taken: the login reads it and finds no user name. A function
        // without a session takes 64 KiB at most.
        QTest::newRow("64 KiB, a public function's limit") << 64 * 1024 << 400;
        QTest::newRow("64 KiB and a byte") << 64 * 1024 + 1 << 413;
        QTest::newRow("4 MiB") << 4 * 1024 * 1024 << 413;
    }
    void bodyLimit()
    {
        QFETCH(int, size);
        QFETCH(int, status);
        // The opening part is 9 bytes and the closing part 2. For 65536 the filler is 65536 - 9 -
        // 2 = 65525 bytes, which brings the whole body to exactly the wanted size. The JSON stays
        // valid, so a refusal can only come from the length.
        QByteArray body = "{\"name\":\"";
        body += QByteArray(size - body.size() - 2, 'x');
        body += "\"}";
        QCOMPARE(body.size(), size);
        const CRawHttpReply reply = ask("POST", "/api/login", QByteArray(), body);
        QCOMPARE(reply.status, status);
        // The message proves that the body was accepted and login itself answered. With 413 the
        // function is not reached, and only the status is checked.
        if (status == 400)
            QCOMPARE(jsondispatchJson(reply).value(QStringLiteral("error_message")).toString(),
                QStringLiteral("Invalid parameter"));
    }

    void bodyForms_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("seen");
        QTest::addColumn<bool>("warned");
        // The expected text shows the decoding: %2F becomes a slash and the plus sign a space, so
        // "%2Fa+b" is read as "/a b".
        QTest::newRow("form body, URL query ignored")
            << QByteArray("spaceId=3&filePath=%2Fa+b") << QStringLiteral("spaceId=3 filePath=/a b")
            << false;
        QTest::newRow("JSON object") << QByteArray("{\"spaceId\": 4, \"filePath\": \"/c\"}")
                                     << QStringLiteral("spaceId=4 filePath=/c") << false;
        // Broken JSON does not fail the request. The parameters are simply absent, shown as a
        // dash, and a warning is logged.
        QTest::newRow("invalid JSON")
            << QByteArray("{\"spaceId\": 4,") << QStringLiteral("spaceId=- filePath=-") << true;
        // An array is valid JSON, so nothing is logged, but it has no named values at the top
        // level and both parameters stay absent.
        QTest::newRow("JSON array")
            << QByteArray("[{\"spaceId\": 4}]") << QStringLiteral("spaceId=- filePath=-") << false;
        QTest::newRow("empty body")
            << QByteArray() << QStringLiteral("spaceId=- filePath=-") << false;
    }
    void bodyForms()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, seen);
        QFETCH(bool, warned);
        QByteArray raw;
        // The probe reports what a function sees: the raw body through the captured variable, and
        // the two parameters through its reply, with a dash for an absent one. It needs no
        // session, so the request goes out without a header.
        CJsonApi::setFunctionForTesting(
            QStringLiteral("probeBody"), CJsonApi::FA_PostOnly, [&raw](CJsonApi *api) {
                raw = api->requestBody();
                const COptional<unsigned int> space
                    = api->getParameter<unsigned int>(QStringLiteral("spaceId"));
                const COptional<QString> path = api->getStringParameter(QStringLiteral("filePath"));
                return pure(QVariant(QStringLiteral("spaceId=%1 filePath=%2")
                                         .arg(space ? QString::number(*space) : QStringLiteral("-"),
                                             path ? *path : QStringLiteral("-"))));
            });
        // Has to exist before the request, as it is the request that may write the warning.
        CLogCapture log;
        // The query holds other values for the same names, 9 and "/q". If the URL were consulted
        // they would show up in the reply, most clearly in the rows that expect dashes.
        const CRawHttpReply reply
            = ask("POST", "/api/probeBody?spaceId=9&filePath=%2Fq", QByteArray(), body);
        // Removed before the comparisons, because a failed one returns at once. The probe would
        // then stay registered with a reference to a local variable that is gone.
        CJsonApi::removeFunctionForTesting(QStringLiteral("probeBody"));
        QCOMPARE(reply.status, 200);
        bool ok = false;
        QCOMPARE(QtJson::parse(reply.body, ok).toString(), seen);
        // Reading the parameters must leave the body as it was sent, byte for byte, even when it
        // cannot be parsed.
        QCOMPARE(raw, body);
        QCOMPARE(log.contains(QStringLiteral("got invalid json")), warned);
    }

    void nothingRunsBeforeTheChecks()
    {
        // Counts the calls, because a status alone would not show whether the function ran before
        // the request was refused.
        int runs = 0;
        CJsonApi::setFunctionForTesting(QStringLiteral("probeRuns"),
            CJsonApi::FA_PostOnly | CJsonApi::FA_Session, [&runs](CJsonApi *) {
                ++runs;
                return pure(QVariant(true));
            });
        // Each of the first two requests breaks one rule only: this one has the session but the
        // wrong method, the next the right method but no session. The third keeps both rules and
        // is the control that the probe can run at all.
        CRawHttpReply reply = ask("GET", "/api/probeRuns", authHeader(QStringLiteral("session")));
        QCOMPARE(reply.status, 405);
        reply = ask("POST", "/api/probeRuns", QByteArray());
        QCOMPARE(reply.status, 500);
        QCOMPARE(runs, 0);
        reply = ask("POST", "/api/probeRuns", authHeader(QStringLiteral("session")));
        CJsonApi::removeFunctionForTesting(QStringLiteral("probeRuns"));
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray("true"));
        QCOMPARE(runs, 1);
    }

    void menuActionReachesTheHubAfterTheHandler()
    {
        // Becomes null by itself when the handler object is destroyed, which lets the test see the
        // end of its life without owning it.
        QPointer<CJsonApi> handler;
        // Starts at -1, so the later comparison with 0 also fails if the probe never ran.
        int seenAtEmit = -1;
        QList<QVariantList> received;
        const QMetaObject::Connection listener = connect(CSwitchBoard::instance(),
            &CSwitchBoard::menuAction, this, [&](quint32 space, quint32 file, QString action) {
                received << QVariantList({space, file, action, handler.isNull()});
            });
        CJsonApi::setFunctionForTesting(
            QStringLiteral("probeMenu"), CJsonApi::FA_None, [&](CJsonApi *api) {
                handler = api;
                // The signal is emitted on the handler, while the listener sits on the switch
                // board. The count taken right after it tells a direct delivery, which would give
                // 1, from a queued one, which gives 0.
                emit api->menuAction(7, 9, QStringLiteral("open"));
                seenAtEmit = received.size();
                return pure(QVariant(true));
            });
        const CRawHttpReply reply = ask("GET", "/api/probeMenu", QByteArray());
        CJsonApi::removeFunctionForTesting(QStringLiteral("probeMenu"));
        QCOMPARE(reply.status, 200);
        // Queued: nothing reached the hub while the handler ran.
        QCOMPARE(seenAtEmit, 0);
        // qWaitFor keeps the event loop running, so the queued signal can be delivered and the
        // handler deleted. Both are awaited, as their completion is not tied to the arrival of the
        // reply.
        QVERIFY(QTest::qWaitFor([&] { return handler.isNull() && received.size() == 1; }, 30000));
        // The connection's context is the test object, which outlives this function, while the
        // lambda refers to local variables. A later menuAction would otherwise write to them after
        // they are gone.
        disconnect(listener);
        // Only Space, file and action are compared; the fourth value, the state of the handler, is
        // left out. The u suffix makes the numbers unsigned like the quint32 arguments, so the
        // variants have the same type.
        QCOMPARE(received.first().mid(0, 3), QVariantList({7u, 9u, QStringLiteral("open")}));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its moc file has to be included below,
// after the class definition; otherwise its meta-object would be missing at link time.
KM_TEST_MAIN(TestJsonDispatch)
#include "tst_jsondispatch.moc"
