/*
 * Sends joinSpace requests over loopback HTTP to the running API and checks the answers and what
 * each request hands to the engine. Every test function runs on a fresh fixture whose invitation 5
 * and Space 5 share a number, so the high bit of the ID decides between acceptance and restore.
 * Many tests put a recorder in the engine's place and script its outcome; the refused folders and
 * the host ping go through the real engine. The "sync" tests count the receivers of the
 * Space-change signal to see a wait begin and end, so they take that count before they send the
 * request.
 */
#include <functional>
#include <memory>

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "api/ApiResponse.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/HostWork.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Optional.h"
#include "misc/Path.h"
#include "platform/qhttp/QHttpServer.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/HostServerDouble.h"
#include "support/InvitationTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// Set in a request's "id", this bit makes the rest an invitation's number instead of a Space's.
// 2147483653 is 0x80000000 + 5 and so names invitation 5, while a plain 5 names Space 5.
constexpr unsigned int kJoinspaceInvitationBit = 0x80000000u;
const char kJoinspaceSpaceUrl[] = "km2://5001:pw@127.0.0.1:8080/space";
// The row "password right" spells this text out in its JSON body, so the two have to change
// together.
const QString kJoinspacePassword = QStringLiteral("join-pw-41");

// Keeps the three states of an option apart in the recorded text: "unset" means the request did
// not carry the key, which differs from an explicit false.
QString joinspaceOptional(const COptional<bool> &value)
{
    // The set state is asked first, so that get() is reached only with a value present.
    if (!value.isSet())
        return QStringLiteral("unset");
    return value.get() ? QStringLiteral("true") : QStringLiteral("false");
}

// The number of connections to the hub's Space-change signal: a waiting
// join holds one.
struct JoinspaceSignalPeek : public CSwitchBoard
{
    static int modifiedReceivers()
    {
        CSwitchBoard *board = CSwitchBoard::instance();
        // QObject::receivers() is protected. Naming it through the derived struct satisfies the
        // access rule, and the resulting pointer has the type of a QObject member, so it can be
        // called on the plain CSwitchBoard without a cast.
        return (board->*(&JoinspaceSignalPeek::receivers))(SIGNAL(doSpaceModified(quint32)));
    }
};

// Records the acceptance or restore a request hands on, in place of the
// registration client and the space manager, and answers as scripted.
class JoinspaceRecorder
{
public:
    // The hook captures this object, so the recorder has to live until the request under test is
    // answered. The tests keep it as a local of the test function for that reason.
    JoinspaceRecorder()
    {
        CJsonApi::setJoinSpaceForTesting([this](CJsonApi::JoinSpaceCall &call) {
            // The strings go in through one arg() call, which fills their places in a single pass,
            // so a path that holds a "%" and a digit is not taken for a placeholder. With a Space
            // path of /t/Spaces/Team for invitation 5 the text starts "accept 5 name=Team
            // path=/t/Spaces".
            QString text = QStringLiteral("%1 %2 name=%3 path=%4 backup=%5 fs=%6 mount=%7")
                               .arg(call.invitation ? QStringLiteral("accept") : QStringLiteral("restore"))
                               .arg(call.id)
                               .arg(call.name, call.path.absolutePathAndName(false, false),
                                   call.backupPath.absolutePathAndName(false, false),
                                   joinspaceOptional(call.fileSystem), joinspaceOptional(call.mountVirtual));
            // These options belong to the restore alone, so the expected texts of acceptances end
            // at "mount=".
            if (!call.invitation)
                text += QStringLiteral(" full=%1 snapshot=%2").arg(int(call.fullRestore)).arg(call.snapshotID);
            calls << text;
            call.errorText = errorText;
            // A restore reports no new Space. An acceptance reports newSpaceID, whose default of 0
            // means that no Space was made, and the reply then has neither "spaceId" nor "space".
            call.spaceID = call.invitation ? newSpaceID : 0;
            // Runs inside the request's handler, after the call is recorded and its results are
            // filled in. A test uses it to change the Space's phase before the API looks at it, or
            // to hold the handler in a nested event loop.
            if (onCall)
                onCall();
            return ok;
        });
    }
    // Puts an empty hook back, so that no later request calls into a destroyed recorder and tests
    // without a recorder reach the real engine.
    ~JoinspaceRecorder() { CJsonApi::setJoinSpaceForTesting(CJsonApi::JoinSpaceHook()); }
    // A copy would not be the object the hook points to, and its destructor would take away the
    // hook of the one still recording.
    Q_DISABLE_COPY(JoinspaceRecorder)

    bool ok = true;
    QString errorText;
    unsigned int newSpaceID = 0;
    std::function<void()> onCall;
    QStringList calls;
};

} // namespace

// joinSpace over loopback with a real "api" session on the Space test
// fixture: what a request hands to the acceptance or the restore (recorded),
// which requests are refused before anything changes, the folders the
// engine refuses itself, and the wait of "sync".
class TestJoinSpace : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    QTemporaryDir m_T;
    CHostServerDouble m_Host;
    // Built anew by init() and dropped by cleanup() for each test function and data row, unlike
    // the temporary folders and the host double, which last for the whole run.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CApiTestClient> m_Client;
    // Space 5: offline-available, so that a restore keeps its folders.
    QSharedPointer<CSpace> m_Space;

    static CSettings *settings() { return CKernel::sSettings(); }
    static CRegServer *regServer() { return CKernel::sRegServer(); }

    // Cleaned because the result is compared as text with the paths the API hands on.
    QString t() const { return QDir::cleanPath(m_T.path()); }
    // The argument is a copy, so the row's own data stays as written. This overload serves the
    // JSON bodies, the next one the expected texts.
    QByteArray withT(QByteArray text) const { return text.replace("@T", t().toUtf8()); }
    QString withT(QString text) const { return text.replace(QStringLiteral("@T"), t()); }

    // Takes the number without the invitation bit; requests add it. The number also goes into the
    // GlobalSpaceID, which keeps the invitations of one list distinct.
    static QSharedPointer<CInvitation> plainInvitation(unsigned int id, CInvitation::InvitationFlags flags = {})
    {
        QSharedPointer<CInvitation> inv = InvitationTestUtil::invitation(QLatin1String(kJoinspaceSpaceUrl),
            QString::fromLatin1(QByteArray(32, 'k').toBase64()), QStringLiteral("1345"),
            {{QStringLiteral("GlobalSpaceID"), QStringLiteral("JOINSPACE%1").arg(id)},
                {QStringLiteral("SpaceName"), QStringLiteral("Invited")}},
            id);
        // A failed creation is handed back as null instead of being dereferenced here.
        if (inv)
            inv->setFlags(flags);
        return inv;
    }

    // A failing QVERIFY leaves just this helper: the failure is recorded, but the calling test
    // runs on. Tests that need a waiting join to notice the new phase emit doSpaceModified
    // themselves.
    void setSpacePhase(const QSharedPointer<CSpace> &space, CSpace::Phase phase)
    {
        bool changed = false;
        QVERIFY(space->setPhase(phase, changed));
    }

    // Sends the request and returns without reading an answer, so that the caller can act while
    // the join is still pending. The result tells only whether the connection was made.
    bool sendJoin(CRawHttpClient *connection, const QVariantMap &body) const
    {
        if (!connection->connectTcp(CApiTestClient::port()))
            return false;
        const QByteArray json = QtJson::serialize(body);
        // The raw connection has no login of its own and borrows the session cookie of m_Client,
        // which therefore has to exist. Content-Length counts the bytes of the serialized JSON,
        // not its characters.
        connection->send("POST /api/joinSpace HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(CApiTestClient::port())
            + "\r\nCookie: " + m_Client->cookie() + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(json.size()) + "\r\n\r\n" + json);
        return true;
    }

private slots:
    // The agent and the host double start once for all tests; what a test may change is set up in
    // init().
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(m_T.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
        QVERIFY2(m_Host.start(), qPrintable(m_Host.lastError()));
        // The test's folders carry no icons (the build has none for them).
        QVERIFY(settings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
    }

    void cleanupTestCase() { m_Host.stop(); }

    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        // Spaces 1 to 4 in rows only: the one the rows use is Space 5.
        for (int i = 1; i <= 4; ++i) {
            // The filler takes up an ID in the table but gets no folder and no local member.
            CSpaceFixture::SpaceOptions filler;
            filler.name = QStringLiteral("Filler%1").arg(i);
            filler.folderOnDisk = false;
            filler.localMember = false;
            QVERIFY(m_Fixture->addSpaceRow(filler) != 0);
        }
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Docs");
        options.flags = CSpace::SF_OfflineAvailable;
        m_Space = m_Fixture->addSpace(options);
        QVERIFY(m_Space);
        // The data rows spell this ID out. It also has to equal the number of an invitation, since
        // that shows that the bit, and not the number, picks the kind of join.
        QCOMPARE(m_Space->getSpaceID(), 5u);
        // Invitation 6 opens only with its password, which the password rows leave out, get wrong
        // and get right.
        QSharedPointer<CInvitation> locked = InvitationTestUtil::protectedInvitation(kJoinspacePassword,
            QLatin1String(kJoinspaceSpaceUrl), QString::fromLatin1(QByteArray(32, 'k').toBase64()),
            QStringLiteral("1345"), {{QStringLiteral("GlobalSpaceID"), QStringLiteral("JOINSPACELOCKED")}}, 6);
        QVERIFY(locked);
        // Invitation 5 has no web flag and follows the default setting, while 7 and 8 carry an
        // explicit refusal and permission. Number 9 stays unused here, for the row "unknown
        // invitation".
        regServer()->setInvitationsForTesting({plainInvitation(5), locked,
            plainInvitation(7, CInvitation::IF_WebAccessDisabled), plainInvitation(8, CInvitation::IF_WebAccessEnabled)});
        // The parent for new Spaces and a folder that can serve as a backup. "@T/Missing" is left
        // out on purpose, as a row needs it absent. mkpath() also succeeds on a folder left by an
        // earlier row.
        QVERIFY(QDir().mkpath(m_T.filePath(QStringLiteral("Spaces"))));
        QVERIFY(QDir().mkpath(m_T.filePath(QStringLiteral("Old/Team"))));
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    // Also runs after a failed test, which leaves its function at the failing check, so state that
    // outlives the function is put back here and not at the end of each test.
    void cleanup()
    {
        // A test that stops between hold() and release() leaves a request held at the double. It
        // is let go before the host lines are stopped.
        m_Host.release();
        m_Host.clearFaults();
        // Nothing of this function's joins runs on into the next.
        kmStopHostLines();
        // Takes back the short deadline that syncDeadline sets.
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_SpaceActivation, 0);
        // The portal rows set these; left behind, they would turn the following local requests
        // into portal requests.
        for (CSetting::ID id : {CSetting::AGENT_TYPE, CSetting::ALLOW_WEBACCESS_BY_DEFAULT})
            settings()->removeSetting(id);
        // The client and the shared pointer to the Space go before the fixture they were built on.
        m_Client.reset();
        regServer()->setInvitationsForTesting({});
        m_Space.clear();
        CRegServer::instance()->setCurrentLoginID(0);
        m_Fixture.reset();
    }

    // One request: the error it answers (0 for none) and the call it made
    // (none when `call` is empty). "@T" stands for an absolute temporary
    // folder of the test's own.
    void requests_data()
    {
        QTest::addColumn<bool>("web");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("portal");
        QTest::addColumn<int>("error");
        // An empty message means that the text is not compared, not that it has to be empty.
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("call");

        const QString invalid = QStringLiteral("Invalid parameters");
        const QString accept5 = QStringLiteral("accept 5 name=Team path=@T/Spaces backup= fs=unset mount=unset");
        // Covers the usual case of a local API request on an agent that is no portal. Rows that
        // need "web" or "portal" call newRow() themselves.
        auto row = [](const char *name, const char *body, int error, const QString &message, const QString &call) {
            QTest::newRow(name) << false << QByteArray(body) << false << error << message << call;
        };

        // The last part of "spacePath" becomes the Space's name and the rest the folder that will
        // hold it: "@T/Spaces/Team" gives name=Team and path=@T/Spaces.
        row("invitation 5", R"({"id": 2147483653, "spacePath": "@T/Spaces/Team"})", 0, QString(), accept5);
        // The same number without the invitation bit goes to the restore.
        row("Space 5", R"({"id": 5, "spacePath": "@T/Spaces/Team"})", 0, QString(),
            QStringLiteral("restore 5 name=Team path=@T/Spaces backup= fs=unset mount=unset full=0 snapshot=0"));
        // The root has no last part to split off, so the name stays empty and the path stays "/".
        row("root only", R"({"id": 2147483653, "spacePath": "/"})", 0, QString(),
            QStringLiteral("accept 5 name= path=/ backup= fs=unset mount=unset"));
        row("no path", R"({"id": 2147483653})", 0, QString(),
            QStringLiteral("accept 5 name= path= backup= fs=unset mount=unset"));
        row("relative Space path", R"({"id": 2147483653, "spacePath": "Spaces/Team"})", 20, invalid, QString());
        row("relative backup path", R"({"id": 2147483653, "spacePath": "@T/Spaces/Team", "backupPath": "Old/Team"})",
            20, invalid, QString());
        // The backup path is checked by itself, even when no Space path comes with it.
        row("relative backup path alone", R"({"id": 5, "backupPath": "Old/Team"})", 20, invalid, QString());
        row("backup folder", R"({"id": 2147483653, "spacePath": "@T/Spaces/Team", "backupPath": "@T/Old/Team"})", 0,
            QString(), QStringLiteral("accept 5 name=Team path=@T/Spaces backup=@T/Old/Team fs=unset mount=unset"));
        // "disableFileSystem" is handed on inverted: true becomes fs=false. Both paths are
        // dropped, but the name taken from the Space path survives.
        row("file system off drops the paths",
            R"({"id": 2147483653, "spacePath": "@T/Spaces/Team", "backupPath": "@T/Old/Team", "disableFileSystem": true})",
            0, QString(), QStringLiteral("accept 5 name=Team path= backup= fs=false mount=unset"));
        // An explicit false gives fs=true, which is not the same as leaving the key out, where fs
        // stays unset.
        row("file system on keeps the paths", R"({"id": 2147483653, "spacePath": "@T/Spaces/Team", "disableFileSystem": false})",
            0, QString(), QStringLiteral("accept 5 name=Team path=@T/Spaces backup= fs=true mount=unset"));
        row("mount false", R"({"id": 2147483653, "spacePath": "@T/Spaces/Team", "mountInVirtualFS": false})", 0,
            QString(), QStringLiteral("accept 5 name=Team path=@T/Spaces backup= fs=unset mount=false"));
        // Asking for the mount is refused before the engine is called, while an explicit false, as
        // in the row above, is passed on.
        row("mount true", R"({"id": 2147483653, "mountInVirtualFS": true})", 21,
            QStringLiteral("Virtual filesystem not supported"), QString());
        row("mount true on a Space", R"({"id": 5, "mountInVirtualFS": true})", 21,
            QStringLiteral("Virtual filesystem not supported"), QString());
        row("restore options", R"({"id": 5, "fullRestore": true, "disableFileSystem": false})", 0, QString(),
            QStringLiteral("restore 5 name= path= backup= fs=true mount=unset full=1 snapshot=0"));
        row("restore without a folder drops the paths",
            R"({"id": 5, "spacePath": "@T/Spaces/Team", "disableFileSystem": true})", 0, QString(),
            QStringLiteral("restore 5 name=Team path= backup= fs=false mount=unset full=0 snapshot=0"));
        // The Space's server has no point-in-time snapshots.
        row("snapshot refused", R"({"id": 5, "snapshotId": 4})", 3,
            QStringLiteral("Point-in-time snapshots are disabled on the server"), QString());
        // A missing password answers 20 and a wrong one 21, so a caller can tell when to ask for
        // one.
        row("password missing", R"({"id": 2147483654})", 20, QStringLiteral("Invitation is password protected"),
            QString());
        row("password wrong", R"({"id": 2147483654, "password": "nope"})", 21,
            QStringLiteral("Failed to decrypt invitation"), QString());
        // The unlocked invitation is handed on under its own number, 6.
        row("password right", R"({"id": 2147483654, "password": "join-pw-41"})", 0, QString(),
            QStringLiteral("accept 6 name= path= backup= fs=unset mount=unset"));
        // 2147483657 is the bit plus 9, a number that init() gives to no invitation.
        row("unknown invitation", R"({"id": 2147483657})", 21, QStringLiteral("Unknown invitation"), QString());
        row("unknown Space", R"({"id": 99})", 21, QStringLiteral("Space not found"), QString());
        // Without an ID the request is treated as one for a Space and not for an invitation.
        row("no ID", R"({})", 21, QStringLiteral("Space not found"), QString());

        // The web API joins without a local folder, whatever is asked.
        QTest::newRow("web API invitation")
            << true
            << QByteArray(R"({"id": 2147483653, "spacePath": "@T/Spaces/Team", "backupPath": "Old", "mountInVirtualFS": true, "disableFileSystem": false})")
            << false << 0 << QString() << QStringLiteral("accept 5 name= path= backup= fs=false mount=false");
        // The web API leaves even the name empty, where the local row without a folder keeps
        // name=Team. In the row above, a relative backup path and a wanted mount pass, though the
        // local API refuses them with 20 and 21: here they are overridden, not checked.
        QTest::newRow("web API Space")
            << true << QByteArray(R"({"id": 5, "spacePath": "@T/Spaces/Team", "disableFileSystem": false})") << false
            << 0 << QString() << QStringLiteral("restore 5 name= path= backup= fs=false mount=false full=0 snapshot=0");

        // A web portal serves only Spaces open to the web.
        const QString portal = QStringLiteral("This Space can't be accessed from the WebPortal");
        // Invitation 7 carries the flag that closes it to the web.
        QTest::newRow("portal, invitation closed to the web")
            << false << QByteArray(R"({"id": 2147483655})") << true << 3 << portal << QString();
        // A web portal answers the local API as the web API.
        QTest::newRow("portal, invitation open to the web")
            << false << QByteArray(R"({"id": 2147483656})") << true << 0 << QString()
            << QStringLiteral("accept 8 name= path= backup= fs=false mount=false");
        // Invitation 5 has no flag, so the default decides, which requests() sets to false for the
        // portal rows.
        QTest::newRow("portal, default invitation") << false << QByteArray(R"({"id": 2147483653})") << true << 3
                                                    << portal << QString();
        QTest::newRow("portal, default Space") << false << QByteArray(R"({"id": 5})") << true << 3 << portal
                                               << QString();
    }

    void requests()
    {
        QFETCH(bool, web);
        QFETCH(QByteArray, body);
        QFETCH(bool, portal);
        QFETCH(int, error);
        QFETCH(QString, message);
        QFETCH(QString, call);

        // Both settings have to be in place before the request goes out. cleanup() removes them.
        if (portal) {
            QVERIFY(settings()->setSetting(CSetting::AGENT_TYPE, QStringLiteral("webportal")));
            QVERIFY(settings()->setSetting(CSetting::ALLOW_WEBACCESS_BY_DEFAULT, false));
        }
        JoinspaceRecorder recorder;
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("joinSpace"), withT(body), QByteArray(),
            web ? CApiTestClient::WebRoot : CApiTestClient::ApiRoot);
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), error);
        if (!message.isEmpty())
            QCOMPARE(reply.errorMessage(), withT(message));
        // For a refused request it is not enough that an error came back; the engine must not have
        // been asked at all.
        if (call.isEmpty()) {
            QVERIFY2(recorder.calls.isEmpty(), qPrintable(recorder.calls.join(QLatin1Char('\n'))));
            return;
        }
        // Comparing the whole list also proves that the request made exactly one call.
        QCOMPARE(recorder.calls, QStringList {withT(call)});
        QCOMPARE(reply.map().value(QStringLiteral("result")), QVariant(true));
        // The answer to a restore shows the Space named in the request, although the recorder
        // reports spaceID 0 for it.
        if (call.startsWith(QLatin1String("restore"))) {
            QCOMPARE(reply.map().value(QStringLiteral("space")).toMap().value(QStringLiteral("id")).toUInt(), 5u);
        } else {
            // The recorder made no Space: no "spaceId" and no view.
            QVERIFY(!reply.map().contains(QStringLiteral("spaceId")));
            QVERIFY(!reply.map().contains(QStringLiteral("space")));
        }
    }

    // What comes back after the call: the new Space's view with an
    // acceptance, the engine's text on failure.
    void answers_data()
    {
        QTest::addColumn<unsigned int>("id");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("message");
        QTest::newRow("accepted") << (kJoinspaceInvitationBit | 5) << true << QString() << 0 << QString();
        // The same kind of failure answers 3 for an acceptance and 21 for a restore.
        QTest::newRow("acceptance failed") << (kJoinspaceInvitationBit | 5) << false
                                           << QStringLiteral("No room.") << 3 << QStringLiteral("No room.");
        // An engine that fails without a text still gives the caller a message.
        QTest::newRow("acceptance failed without a word")
            << (kJoinspaceInvitationBit | 5) << false << QString() << 3 << QStringLiteral("Unknown error");
        QTest::newRow("restore failed") << 5u << false << QStringLiteral("Refused.") << 21
                                        << QStringLiteral("Refused.");
    }

    void answers()
    {
        QFETCH(unsigned int, id);
        QFETCH(bool, ok);
        QFETCH(QString, errorText);
        QFETCH(int, error);
        QFETCH(QString, message);
        JoinspaceRecorder recorder;
        recorder.ok = ok;
        recorder.errorText = errorText;
        // Space 5 of the fixture stands in for the newly made one, so the reply has a real Space
        // to show. Its name "Docs" proves that the view was looked up by this ID.
        recorder.newSpaceID = 5;
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("joinSpace"), QVariantMap {{"id", id}});
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), error);
        // Checked before the error branch, so the failure rows also prove that the error came from
        // the call and not from an earlier refusal.
        QCOMPARE(recorder.calls.size(), 1);
        if (error != 0) {
            QCOMPARE(reply.errorMessage(), message);
            return;
        }
        QCOMPARE(reply.map().value(QStringLiteral("result")), QVariant(true));
        QCOMPARE(reply.map().value(QStringLiteral("spaceId")).toUInt(), 5u);
        QCOMPARE(reply.map().value(QStringLiteral("space")).toMap().value(QStringLiteral("name")).toString(),
            QStringLiteral("Docs"));
    }

    // Folders the engine refuses itself (the restore's check), and backup
    // folders refused here: nothing changes. (Rows of the API security
    // table.)
    void refusedFolders_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<unsigned int>("id");
        QTest::addColumn<int>("error");
        // The words after "@" stand for folders known only once the fixture exists;
        // refusedFolders() fills them in.
        QTest::newRow("Space path: data folder") << "spacePath" << "@data/Team" << 5u << 21;
        QTest::newRow("Space path: home folder") << "spacePath" << "@home/Team" << 5u << 21;
        QTest::newRow("Space path: inside another Space") << "spacePath" << "@other/inner/Team" << 5u << 21;
        QTest::newRow("Space path: another Space's folder") << "spacePath" << "@other" << 5u << 21;
        QTest::newRow("backup path: data folder") << "backupPath" << "@data" << 5u << 21;
        QTest::newRow("backup path: home folder") << "backupPath" << "@home" << 5u << 21;
        QTest::newRow("backup path: inside another Space") << "backupPath" << "@other/inner" << 5u << 21;
        QTest::newRow("backup path: another Space's folder") << "backupPath" << "@other" << 5u << 21;
        // Expects 21, although a failed acceptance answers 3: the folder is refused before the
        // invitation is accepted.
        QTest::newRow("backup path of an invitation: a Space's folder")
            << "backupPath" << "@space" << (kJoinspaceInvitationBit | 5) << 21;
        QTest::newRow("backup path of an invitation: data folder")
            << "backupPath" << "@data" << (kJoinspaceInvitationBit | 5) << 21;
        QTest::newRow("backup path: missing folder") << "backupPath" << "@T/Missing" << 5u << 21;
    }

    void refusedFolders()
    {
        QFETCH(QString, key);
        QFETCH(QString, folder);
        QFETCH(unsigned int, id);
        QFETCH(int, error);

        // There is no recorder in this test, so the request reaches the real checks. The second
        // Space gives the "@other" rows a folder that is already taken.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Other");
        const QSharedPointer<CSpace> other = m_Fixture->addSpace(options);
        QVERIFY(other);
        const QString otherRoot = other->getSpaceRoot().absolutePathAndName(false, false);
        QVERIFY(QDir().mkpath(otherRoot + QStringLiteral("/inner")));
        folder.replace(QStringLiteral("@data"), m_Fixture->dataPath().absolutePathAndName(false, false))
            .replace(QStringLiteral("@home"), m_Fixture->homePath().absolutePathAndName(false, false))
            .replace(QStringLiteral("@other"), otherRoot)
            .replace(QStringLiteral("@space"), m_Space->getSpaceRoot().absolutePathAndName(false, false))
            .replace(QStringLiteral("@T"), t());

        // The number of Space rows, the root and the phase are noted before the request and
        // compared after it, to show that the refusal left nothing behind.
        const int rows = CDBFixture::count(QStringLiteral("tbl_space"));
        const QString root = m_Space->getSpaceRoot().absolutePathAndName(false, false);
        const CSpace::Phase phase = m_Space->getPhase();
        const CApiTestReply reply
            = m_Client->postJson(QStringLiteral("joinSpace"), QVariantMap {{"id", id}, {key, folder}});
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), error);
        // The two checks word their messages differently. For "@T/Missing" as backup path the text
        // has to begin with "Invalid path: '" and the full folder; for a Space path it begins with
        // the quote.
        const QString prefix = key == QLatin1String("backupPath") ? QStringLiteral("Invalid path: '") : QStringLiteral("'");
        QVERIFY2(reply.errorMessage().startsWith(prefix + QDir::cleanPath(folder)), qPrintable(reply.errorMessage()));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_space")), rows);
        QCOMPARE(m_Space->getSpaceRoot().absolutePathAndName(false, false), root);
        QCOMPARE(m_Space->getPhase(), phase);
        QCOMPARE(regServer()->takeCallsForTesting().filter(QStringLiteral("acceptInvitation")), QStringList());
        // The refused invitation is still there and can be used for another try.
        QVERIFY(regServer()->getInvitationByID(5));
    }

    // ---- "sync" ------------------------------------------------------------

    // A join whose Space is already past joining answers its view at once.
    void syncAlreadyActive()
    {
        JoinspaceRecorder recorder;
        // Other parts of the agent may be connected to the signal too, so the tests compare with
        // this starting count instead of with 0.
        const int before = JoinspaceSignalPeek::modifiedReceivers();
        const CApiTestReply reply
            = m_Client->postJson(QStringLiteral("joinSpace"), QVariantMap {{"id", 5}, {"sync", true}});
        QVERIFY(reply.received);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map().value(QStringLiteral("id")).toUInt(), 5u);
        // With "sync" the reply is the Space's view itself. Without it, the view sits under
        // "space" next to "result".
        QVERIFY(!reply.map().contains(QStringLiteral("result")));
        QCOMPARE(JoinspaceSignalPeek::modifiedReceivers(), before);
    }

    // The answer comes once the Space leaves the joining states (4, 5, 6),
    // and it is the Space's view alone; changes of other Spaces and of the
    // joining states keep it waiting.
    void syncWaitsForTheSpace_data()
    {
        QTest::addColumn<int>("joining");
        QTest::newRow("joining") << int(CSpace::P_JOINING);
        QTest::newRow("recovering") << int(CSpace::P_RECOVERING);
        QTest::newRow("restoring local files") << int(CSpace::P_UNPURGING_SPACE_IN_FS);
    }

    void syncWaitsForTheSpace()
    {
        QFETCH(int, joining);
        JoinspaceRecorder recorder;
        // The phase changes inside the recorded call, so the API finds the Space joining when it
        // decides whether to wait.
        recorder.onCall = [this, joining] { setSpacePhase(m_Space, CSpace::Phase(joining)); };
        const int before = JoinspaceSignalPeek::modifiedReceivers();
        // A raw connection lets the test go on while the answer is outstanding; postJson() returns
        // only with a reply.
        CRawHttpClient connection;
        QVERIFY(sendJoin(&connection, QVariantMap {{"id", 5}, {"sync", true}}));
        // One more receiver means that the wait has begun. Signals sent before this point would
        // reach nobody.
        QTRY_COMPARE(JoinspaceSignalPeek::modifiedReceivers(), before + 1);
        QCOMPARE(recorder.calls.size(), 1);

        // First a change of another Space, then one of the right Space that is still joining.
        // Neither may end the wait.
        emit CSwitchBoard::instance()->doSpaceModified(4);
        emit CSwitchBoard::instance()->doSpaceModified(5);
        QCoreApplication::processEvents();
        QCOMPARE(JoinspaceSignalPeek::modifiedReceivers(), before + 1);
        // No byte may have arrived yet, not even the start of a response.
        QVERIFY(connection.buffered().isEmpty());

        // The phase has to change before the signal, because the waiting join looks at the phase
        // when the signal arrives.
        setSpacePhase(m_Space, CSpace::P_ACTIVE);
        emit CSwitchBoard::instance()->doSpaceModified(5);
        const CApiTestReply reply = CApiTestClient::readReply(&connection);
        QVERIFY(reply.received);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map().value(QStringLiteral("id")).toUInt(), 5u);
        QCOMPARE(reply.map().value(QStringLiteral("name")).toString(), QStringLiteral("Docs"));
        QVERIFY(!reply.map().contains(QStringLiteral("result")));
        // The receiver may go a little after the reply was read, so this check is repeated until
        // it holds.
        QTRY_COMPARE(JoinspaceSignalPeek::modifiedReceivers(), before);
    }

    // A failed join answers its error at once, without a wait.
    void syncFailedJoin()
    {
        JoinspaceRecorder recorder;
        recorder.ok = false;
        recorder.errorText = QStringLiteral("Refused.");
        // The Space is left in a joining phase on purpose: a handler that looked at the phase
        // before the result would start to wait here.
        recorder.onCall = [this] { setSpacePhase(m_Space, CSpace::P_JOINING); };
        const int before = JoinspaceSignalPeek::modifiedReceivers();
        const CApiTestReply reply
            = m_Client->postJson(QStringLiteral("joinSpace"), QVariantMap {{"id", 5}, {"sync", true}});
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), 21);
        QCOMPARE(reply.errorMessage(), QStringLiteral("Refused."));
        QCOMPARE(JoinspaceSignalPeek::modifiedReceivers(), before);
    }

    // The wait is bounded: error 60 at the deadline, and nothing is left.
    void syncDeadline()
    {
        // Nothing in this test moves the Space out of the joining phase or emits the signal, so
        // the deadline alone can end the wait.
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_SpaceActivation, 50);
        JoinspaceRecorder recorder;
        recorder.onCall = [this] { setSpacePhase(m_Space, CSpace::P_JOINING); };
        const int before = JoinspaceSignalPeek::modifiedReceivers();
        const CApiTestReply reply
            = m_Client->postJson(QStringLiteral("joinSpace"), QVariantMap {{"id", 5}, {"sync", true}});
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), 60);
        QCOMPARE(reply.errorMessage(), QStringLiteral("Requested resource temporarily unavailable"));
        // Error 60 also changes the HTTP status, to 503.
        QCOMPARE(reply.status, 503);
        QTRY_COMPARE(JoinspaceSignalPeek::modifiedReceivers(), before);
    }

    // A client that goes away takes the wait with its response.
    void syncClientLeaves()
    {
        JoinspaceRecorder recorder;
        recorder.onCall = [this] { setSpacePhase(m_Space, CSpace::P_JOINING); };
        const int before = JoinspaceSignalPeek::modifiedReceivers();
        CRawHttpClient connection;
        QVERIFY(sendJoin(&connection, QVariantMap {{"id", 5}, {"sync", true}}));
        // The client may leave only once the wait exists; leaving earlier would test something
        // else.
        QTRY_COMPARE(JoinspaceSignalPeek::modifiedReceivers(), before + 1);
        connection.abort();
        QTRY_COMPARE(JoinspaceSignalPeek::modifiedReceivers(), before);
        // The change the join was waiting for now comes too late. There is nothing to compare: the
        // point is that the signal no longer reaches the freed response.
        setSpacePhase(m_Space, CSpace::P_ACTIVE);
        emit CSwitchBoard::instance()->doSpaceModified(5);
        QCoreApplication::processEvents();
    }

    // The acceptance or the restore waits in a nested loop (as one asking a
    // server does) while its client closes the connection: the handler is
    // freed, nothing is written for the gone request, and the agent answers
    // the next request.
    void clientLeavesWhileTheJoinWaits_data()
    {
        QTest::addColumn<unsigned int>("id");
        QTest::newRow("acceptance") << (5u | kJoinspaceInvitationBit);
        QTest::newRow("restore") << 5u;
    }

    void clientLeavesWhileTheJoinWaits()
    {
        QFETCH(unsigned int, id);
        JoinspaceRecorder recorder;
        recorder.newSpaceID = 5;
        qhttp::server::QHttpServer *server = CHttpApi::instance()->httpServer();
        // Taken before the test's connection opens, so a return to this count means that the
        // server has noticed the close.
        const int connections = server->connectionCount();
        // Becomes null by itself when the handler is destroyed, which is how the test sees that it
        // was freed.
        QPointer<QObject> handler;
        const QMetaObject::Connection routed = connect(CHttpApi::instance(), &CHttpApi::requestRouted, this,
            [&handler](QObject *routedHandler) { handler = routedHandler; });
        CRawHttpClient connection;
        bool sawClose = false;
        // Runs within the handler of the very request whose client it disconnects, so the
        // handler's connection goes away while its code is still on the stack.
        recorder.onCall = [&] {
            QEventLoop loop;
            QTimer poll;
            connect(&poll, &QTimer::timeout, &loop, [&] {
                if (server->connectionCount() <= connections)
                    loop.quit();
            });
            // Ends the nested loop if the close is never noticed, so that the test fails instead
            // of hanging.
            QTimer guard;
            guard.setSingleShot(true);
            connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
            connection.abort();
            poll.start(10);
            guard.start(CRawHttpClient::kWaitMs);
            // The server can notice the closed connection only while events are processed, which
            // this loop does in place of the blocked handler.
            loop.exec();
            // Asked again because the guard may have ended the loop instead of the close.
            sawClose = server->connectionCount() <= connections;
        };
        CLogCapture log;
        QVERIFY(sendJoin(&connection, QVariantMap {{"id", id}}));
        QTRY_VERIFY_WITH_TIMEOUT(sawClose, CRawHttpClient::kWaitMs);
        // The pointer is also null before a request is routed. It means "freed" only because
        // sawClose has already shown that the handler ran.
        QTRY_VERIFY_WITH_TIMEOUT(handler.isNull(), CRawHttpClient::kWaitMs);
        disconnect(routed);
        QCOMPARE(recorder.calls.size(), 1);
        QVERIFY2(log.contains(QStringLiteral("Dropped the answer to a join whose client left")),
            qPrintable(log.texts().join('\n')));

        // A new request on the session client shows that the agent still serves after the dropped
        // answer.
        const CApiTestReply next = m_Client->get(QStringLiteral("getSpaceIds"));
        QVERIFY(next.received);
        QCOMPARE(next.status, 200);
    }

    // A real acceptance of an invitation to a Space on a host the agent
    // does not know yet: its version ping waits for the Host Server double
    // off the main thread, which answers another request meanwhile; the
    // acceptance answers once the host does, or, with its client gone,
    // drops the answer while the agent answers the next request.
    void acceptancePingLeavesTheMainThreadFree_data()
    {
        QTest::addColumn<bool>("leaves");
        QTest::newRow("client waits") << false;
        QTest::newRow("client leaves") << true;
    }

    void acceptancePingLeavesTheMainThreadFree()
    {
        QFETCH(bool, leaves);
        // The list set below replaces the invitations of init(), so number 9 is free to use here.
        const unsigned int invitationID = 9;
        const QString url = QStringLiteral("km2://5001:pw@127.0.0.1:%1/srv").arg(m_Host.port());
        QSharedPointer<CInvitation> invitation = InvitationTestUtil::invitation(url,
            QString::fromLatin1(QByteArray(32, 'k').toBase64()), QStringLiteral("1345"),
            {{QStringLiteral("GlobalSpaceID"), QStringLiteral("JOINSPACEHOST")},
                {QStringLiteral("SpaceName"), QStringLiteral("Hosted")}},
            invitationID);
        QVERIFY(invitation);
        regServer()->setInvitationsForTesting({invitation});
        // The host has to be unknown at the start, since that is what makes the acceptance ping
        // it. The lookup uses the address without the login and path of the invitation's URL.
        QVERIFY(CKernel::sSpaceManager()
                    ->getHostInfo(QStringLiteral("km2://127.0.0.1:%1").arg(m_Host.port()))
                    .isEmpty());
        // The hold has to be in place before the request goes out, or the ping could be answered
        // at once.
        QVERIFY(m_Host.hold(QStringLiteral("ping")) > 0);
        CLogCapture log;
        CRawHttpClient connection;
        QVERIFY(sendJoin(&connection,
            QVariantMap {{"id", invitationID | kJoinspaceInvitationBit},
                {"spacePath", t() + QStringLiteral("/Spaces/Hosted")}}));
        // One held request means that the acceptance is now waiting for its ping.
        QTRY_VERIFY2_WITH_TIMEOUT(m_Host.heldCount() == 1, qPrintable(log.texts().join('\n')), 60000);

        const CApiTestReply other = m_Client->get(QStringLiteral("getSpaceIds"));
        QVERIFY(other.received);
        QCOMPARE(other.status, 200);
        // The ping is still held after the other answer came, so the two really overlapped.
        QCOMPARE(m_Host.heldCount(), 1);

        // The client leaves while the ping is still held, so the acceptance ends with nobody to
        // answer.
        if (leaves)
            connection.abort();
        QCOMPARE(m_Host.release(), 1);
        if (leaves) {
            QTRY_VERIFY_WITH_TIMEOUT(
                log.contains(QStringLiteral("Dropped the answer to a join whose client left")), 60000);
            const CApiTestReply next = m_Client->get(QStringLiteral("getSpaceIds"));
            QVERIFY(next.received);
            QCOMPARE(next.status, 200);
        } else {
            const CApiTestReply reply = CApiTestClient::readReply(&connection);
            QVERIFY(reply.received);
            QVERIFY2(reply.error() == 0, reply.body.constData());
            // With no recorder the engine makes a real Space, whose number is not fixed; it just
            // must not be 0.
            QVERIFY(reply.map().value(QStringLiteral("spaceId")).toUInt() != 0);
        }
        // The version the host told is kept with its entry.
        QTRY_VERIFY_WITH_TIMEOUT(!CKernel::sSpaceManager()
                                      ->getHostInfo(QStringLiteral("km2://127.0.0.1:%1").arg(m_Host.port()))
                                      .isEmpty(),
            60000);
    }

    // The Space watched goes away while the join waits: error 40.
    void syncSpaceGone()
    {
        JoinspaceRecorder recorder;
        recorder.onCall = [this] { setSpacePhase(m_Space, CSpace::P_JOINING); };
        const int before = JoinspaceSignalPeek::modifiedReceivers();
        CRawHttpClient connection;
        QVERIFY(sendJoin(&connection, QVariantMap {{"id", 5}, {"sync", true}}));
        // The join found its Space and is waiting, so the Space disappears during the wait and not
        // before it.
        QTRY_COMPARE(JoinspaceSignalPeek::modifiedReceivers(), before + 1);
        // The row moves to another registration, and a manager that has
        // not loaded the Space finds no Space 5.
        const QString move = QStringLiteral("UPDATE tbl_space SET RegistrationID = RegistrationID %1 1000 WHERE ID = 5");
        // Adding 1000 and later taking it away again brings the old registration back without
        // having to know it: 3 would become 1003 and then 3 again.
        QVERIFY(CDBTestDatabase::exec(move.arg(QLatin1Char('+'))));
        CSpaceManager empty;
        // From here on lookups go to a manager with nothing loaded, which has to turn to the table
        // and finds no row for this registration.
        CSpaceManager *previous = CSpaceManager::setInstanceForTesting(&empty);
        emit CSwitchBoard::instance()->doSpaceModified(5);
        // The reply is read while the empty manager is still in place, since the signal's lookup
        // has to meet it.
        const CApiTestReply reply = CApiTestClient::readReply(&connection);
        // The old manager goes back before the next check. A failing QVERIFY returns from the
        // function and would leave the instance pointing to the destroyed local one.
        CSpaceManager::setInstanceForTesting(previous);
        QVERIFY(CDBTestDatabase::exec(move.arg(QLatin1Char('-'))));
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), 40);
        QCOMPARE(reply.errorMessage(), QStringLiteral("Unknown Space: 5"));
        QTRY_COMPARE(JoinspaceSignalPeek::modifiedReceivers(), before);
    }
};

// The class uses Q_OBJECT inside a source file, so the moc output has to be included after it for
// its slots to be linked in.
KM_TEST_MAIN(TestJoinSpace)
#include "tst_joinspace.moc"
