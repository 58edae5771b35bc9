/*
 * Drives the account and profile calls of the agent's API over HTTP and checks both sides of each
 * call: the reply the client gets and the calls that reach the registration client. One agent is
 * started for the whole run, while login, session and address book are set up anew for each data
 * row. Data-driven tests take their rows from the matching _data function, whose script map tells
 * a CScriptedRegAccount how to answer. That object is put in place through a scoped guard before
 * the request is sent. The process-wide singletons are shared between tests, so what a row changes
 * there has to be undone afterwards.
 */
#include <memory>

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/PublicUserData.h"
#include "RegServerCom/RegAccount.h"
#include "RegServerCom/RegServer.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "support/ApiTestClient.h"
#include "support/DBTestUtil.h"
#include "support/ScriptedRegAccount.h"
#include "support/TestMain.h"
#include "transfer/NetworkSettings.h"

namespace {

// The largest picture the agent takes.
const int kAccountprofileMaxPicture = 1048576;

// Pictures made in code, as their first bytes tell their type; the rest
// is filler up to the size asked for.
QByteArray accountprofilePicture(const QByteArray &kind, int size = 64)
{
    // The lengths are passed explicitly because the literals hold zero bytes, at which the
    // one-argument constructor would stop. For "png" that is 8 signature bytes, 4 length bytes and
    // "IHDR", 16 in all. An unknown kind leaves head empty, so the result is filler only.
    QByteArray head;
    if (kind == "png")
        head = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    else if (kind == "jpeg")
        head = QByteArray("\xff\xd8\xff\xe0\0\x10JFIF\0", 11);
    else if (kind == "gif")
        head = QByteArray("GIF89a\x01\0\x01\0", 10);
    else if (kind == "svg")
        head = QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"><script>alert(2)</script>");
    // The 6 subtracted are the bytes of the closing tag, so the total comes out at the size asked
    // for. With size 200 and a head of 83 bytes, 111 spaces are added. The qMax keeps the count
    // from going negative: with the default of 64 there are no spaces and the result is 89 bytes,
    // longer than asked.
    if (kind == "svg")
        return head + QByteArray(qMax(0, size - head.size() - 6), ' ') + "</svg>";
    // The total is exact as long as size is at least the head's length, which the size limit rows
    // of uploadPicture_data() depend on: a "png" of 64 gets 48 zero bytes.
    return head + QByteArray(qMax(0, size - head.size()), '\0');
}

} // namespace

// The account and profile functions over loopback with a real "api"
// session; the registration client behind them is scripted.
class TestAccountProfile : public QObject
{
    Q_OBJECT

private:
    // Declared first and so destroyed last: the directory is removed only after the client and the
    // login fixture are gone.
    QTemporaryDir m_Home;
    std::unique_ptr<CApiLoginFixture> m_Login;
    // Needs the session of m_Login, so it is created after it and released before it.
    std::unique_ptr<CApiTestClient> m_Client;

    static CUserManager *users() { return CUserManager::instance(); }

    // An address-book entry of another user with a stored picture (none
    // for an empty one); its ID.
    static quint32 addEntry(const QString &name, const QByteArray &picture, bool invisible)
    {
        // Stays 0 if no entry comes about. The function returns 0 for each failed step as well, so
        // callers need just one check.
        quint32 id = 0;
        bool changed = false;
        users()->updateAddressBook(name, QStringLiteral("Alpha"), name + QStringLiteral("@example.org"), QString(),
            CUserAddress::VP_MakeVisible, id, changed, false, false, QString());
        if (id == 0)
            return 0;
        if (!picture.isEmpty()) {
            // The same ID names the stored picture and goes into the profile's ProfilePic element,
            // which ties the entry to its picture: "bob" gets "pic-bob". The profile is written by
            // SQL, past the user manager, so callers run initAddressBook() again before they ask
            // for the picture.
            const QString pictureID = QStringLiteral("pic-") + name;
            if (!CPublicUserData::saveProfilePicture(pictureID, picture))
                return 0;
            // The profile as the agent stores it; the secret in clear as
            // older rows hold it.
            if (!CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_addressbook SET UserProfile = "
                                                      "'<UserProfile><UserID>9</UserID><ProfilePic>%1</ProfilePic>"
                                                      "<PubDataSecret>s3cr3t</PubDataSecret></UserProfile>' WHERE ID = %2")
                                           .arg(pictureID)
                                           .arg(id)))
                return 0;
        }
        // Set last, so that an invisible entry has a complete profile and picture. A refusal then
        // comes from the flag and not from a picture that isn't there.
        if (invisible)
            users()->updateAddressFlag(id, CUserAddress::A_Invisible, true);
        return id;
    }

    static quint32 selfID()
    {
        // The own entry is found by the registered user name, so this works only after the login
        // and the address book have been set up in init().
        const QString name = CRegServer::instance()->getRegUserName();
        return users()->getAddress(name).getAddressID();
    }

    // Joins code and message into one string to compare, such as "20 Missing Parameter: 'id'", and
    // gives an empty string for code 0. The message is filled in last, so a percent sign in it
    // can't be taken for a placeholder.
    static QString errorOf(const CApiTestReply &reply)
    {
        return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

    // Sends the raw bytes as the body, unlike postJson(). The method is a parameter so that
    // refused methods can be tried on the same path.
    CApiTestReply upload(const QByteArray &method, const QByteArray &picture) const
    {
        return m_Client->request(
            method, "/api/setProfilePicture", "Content-Type: application/octet-stream\r\n", picture);
    }

private slots:
    // Qt Test runs this once before all tests and skips them if it fails, so no test runs without
    // an agent.
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    // Runs before each test function and again before each data row, so address-book entries added
    // by one row aren't there for the next.
    void init()
    {
        users()->clearForTesting();
        // The order matters: the fixture provides the login, and the client created below must
        // find a session. If a check fails here, the test function isn't run.
        m_Login.reset(new CApiLoginFixture);
        QVERIFY(m_Login->isValid());
        users()->initAddressBook();
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
    }

    // Runs after failed rows too, which is why shared state is reset here and not at the end of
    // the tests, where a failed check would have returned already.
    void cleanup()
    {
        // The row with proxyWaiting reports a waiting proxy to this singleton, which outlives the
        // row.
        CNetworkSettings::instance()->resetAuthentication();
        m_Client.reset();
        m_Login.reset();
        users()->clearForTesting();
    }

    // One account function against the scripted client: the reply's
    // error (empty for success), its status and the client's calls.
    void accountFunctions_data()
    {
        // Column names and types must match the QFETCH lines of accountFunctions(), and each row
        // must give its values in this order. An empty script leaves the scripted client at its
        // defaults, with which the calls succeed.
        QTest::addColumn<QString>("function");
        QTest::addColumn<QVariantMap>("body");
        QTest::addColumn<QVariantMap>("script");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("calls");

        // A missing and an empty username must give the same error, and the empty call list shows
        // that neither reaches the registration client.
        QTest::newRow("requestResetPassword without username")
            << "requestResetPassword" << QVariantMap() << QVariantMap() << 400
            << "20 Missing Parameter: 'username'" << QStringList();
        QTest::newRow("requestResetPassword with an empty username")
            << "requestResetPassword" << QVariantMap {{"username", ""}} << QVariantMap() << 400
            << "20 Missing Parameter: 'username'" << QStringList();
        QTest::newRow("requestResetPassword sent")
            << "requestResetPassword" << QVariantMap {{"username", "anna"}} << QVariantMap() << 200 << ""
            << QStringList {"reset anna"};
        // The expected text is built by the same translation function, so the row doesn't depend
        // on its wording. It is built for "alice", not for the "anna" of the body.
        QTest::newRow("requestResetPassword -30")
            << "requestResetPassword" << QVariantMap {{"username", "anna"}} << QVariantMap {{"resetCode", -30}}
            << 500 << QStringLiteral("54 %1").arg(CRegServer::translateServerStatus(CRegResult::SuperPinRequired,
                                                      QStringLiteral("alice"), CRegServer::PT_Password)
                                                      .toString())
            << QStringList {"reset anna"};
        // Just the code is given here, since accountFunctions() compares the message only for
        // longer strings.
        QTest::newRow("requestResetPassword -2000 while a proxy waits")
            << "requestResetPassword" << QVariantMap {{"username", "anna"}}
            << QVariantMap {{"resetCode", -2000}, {"proxyWaiting", true}} << 500 << "52"
            << QStringList {"reset anna"};
        // The scripted phrase number 53 must come back as the text of that phrase behind error
        // code 21.
        QTest::newRow("requestResetPassword refused with its phrase")
            << "requestResetPassword" << QVariantMap {{"username", "anna"}}
            << QVariantMap {{"resetCode", -2}, {"resetPhrase", 53}} << 400
            << QStringLiteral("21 %1").arg(CPhrase(53).toString()) << QStringList {"reset anna"};
        QTest::newRow("requestActivationEmail sent")
            << "requestActivationEmail" << QVariantMap() << QVariantMap() << 200 << ""
            << QStringList {"activationEmail"};
        QTest::newRow("requestActivationEmail failed")
            << "requestActivationEmail" << QVariantMap()
            << QVariantMap {{"activationOk", false}, {"activationCode", -1001}} << 400
            << QStringLiteral("3 %1").arg(CRegServer::translateServerStatus(CRegResult::Failed,
                                              QStringLiteral("alice"), CRegServer::PT_Password)
                                              .toString())
            << QStringList {"activationEmail"};
        QTest::newRow("setAccountEmail changed")
            << "setAccountEmail" << QVariantMap {{"email", "new@example.org"}} << QVariantMap() << 200 << ""
            << QStringList {"email new@example.org"};
        QTest::newRow("setAccountEmail refused")
            << "setAccountEmail" << QVariantMap {{"email", "new@example.org"}}
            << QVariantMap {{"emailCode", -8}, {"emailPhrase", 53}} << 400
            << QStringLiteral("21 %1").arg(CPhrase(53).toString()) << QStringList {"email new@example.org"};
        // The registration client's own checks: no request for either.
        QTest::newRow("setAccountEmail with the current address")
            << "setAccountEmail" << QVariantMap {{"email", "{current}"}} << QVariantMap {{"realEmail", true}}
            << 200 << "" << QStringList {"email {current}"};
        // Texts of the phrase table show without their final full stop.
        QTest::newRow("setAccountEmail with a@b")
            << "setAccountEmail" << QVariantMap {{"email", "a@b"}} << QVariantMap {{"realEmail", true}} << 400
            << "21 Email address is invalid" << QStringList {"email a@b"};
        // Clearing shows up as a picture call with size 0, in the same "picture <size>" form that
        // uploadPicture() expects for an upload.
        QTest::newRow("clearProfilePicture") << "clearProfilePicture" << QVariantMap() << QVariantMap() << 200
                                             << "" << QStringList {"picture 0"};
        QTest::newRow("setProfileInfo without parameters")
            << "setProfileInfo" << QVariantMap() << QVariantMap() << 400 << "20 No profile info given"
            << QStringList();
        // The call lists the five fields in the order full name, email, phone, mobile,
        // miscellaneous, with a bar between them. Fields not given arrive empty, so a phone alone
        // makes "||+49 1||".
        QTest::newRow("setProfileInfo with only phone")
            << "setProfileInfo" << QVariantMap {{"phone", "+49 1"}} << QVariantMap() << 200 << ""
            << QStringList {"profile ||+49 1||"};
        // An empty value still counts as given: this succeeds with five empty fields, while a body
        // without parameters is refused with code 20.
        QTest::newRow("setProfileInfo with an empty fullName")
            << "setProfileInfo" << QVariantMap {{"fullName", ""}} << QVariantMap() << 200 << ""
            << QStringList {"profile ||||"};
        QTest::newRow("setProfileInfo with all five")
            << "setProfileInfo"
            << QVariantMap {{"fullName", "Anna A"}, {"email", "a@example.org"}, {"phone", "1"}, {"mobile", "2"},
                   {"miscellaneous", "notes"}}
            << QVariantMap() << 200 << "" << QStringList {"profile Anna A|a@example.org|1|2|notes"};
    }

    // QFETCH makes local copies, so body and calls can be changed below without touching the
    // table.
    void accountFunctions()
    {
        QFETCH(QString, function);
        QFETCH(QVariantMap, body);
        QFETCH(QVariantMap, script);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QStringList, calls);
        // Must come before the request, as the row expects the error for a proxy that is already
        // waiting.
        if (script.value(QStringLiteral("proxyWaiting")).toBool())
            CNetworkSettings::instance()->onProxyAuthenticationRequired(
                QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 3128),
                QStringLiteral("corp"));
        const QString current = QStringLiteral("alice@example.org");
        CRegServer::instance()->setRegEmail(current);
        // Rows write "{current}" for the registered address. It is replaced in the request and in
        // the expected calls alike, so both hold the address set just above.
        if (body.value(QStringLiteral("email")) == QLatin1String("{current}")) {
            body.insert(QStringLiteral("email"), current);
            calls.replaceInStrings(QStringLiteral("{current}"), current);
        }
        // The engine is declared before the guard, so the guard ends first and the engine outlives
        // its time as the installed instance. The same order is kept in the other tests.
        CScriptedRegAccount engine(script);
        CRegAccount::CScopedInstanceForTesting guard(&engine);
        const CApiTestReply reply = m_Client->postJson(function, body);
        QVERIFY(reply.received);
        QVERIFY2(reply.status == status, reply.body.constData());
        // A string of two characters is a bare code, such as "52", and only the number is
        // compared. Longer strings are compared with the message, and an empty one demands code 0.
        if (error.size() == 2)
            QCOMPARE(QString::number(reply.error()), error);
        else
            QCOMPARE(errorOf(reply), error);
        // The whole map is compared, so a further key in the reply fails the test as well.
        if (error.isEmpty())
            QCOMPARE(reply.map(), QVariantMap({{QStringLiteral("result"), true}}));
        // Checked for refused requests too: those turned down before the registration client must
        // leave an empty list.
        QCOMPARE(engine.calls, calls);
    }

    // A false result of the stores is an answer, no error.
    void storeRefusalIsFalse()
    {
        CScriptedRegAccount engine({{"pictureOk", false}, {"profileOk", false}});
        CRegAccount::CScopedInstanceForTesting guard(&engine);
        // Both functions get the same body. setProfileInfo needs the fullName, as without
        // parameters it would answer with error 20 and never get to the false result.
        for (const QString &function : {QStringLiteral("clearProfilePicture"), QStringLiteral("setProfileInfo")}) {
            const CApiTestReply reply = m_Client->postJson(function, QVariantMap {{"fullName", "x"}});
            QCOMPARE(reply.status, 200);
            QCOMPARE(reply.map(), QVariantMap({{QStringLiteral("result"), false}}));
        }
    }

    void uploadPicture_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("picture");
        QTest::addColumn<QString>("error");

        QTest::newRow("GET") << QByteArray("GET") << QByteArray() << "2 HTTP method not allowed";
        // The body is an acceptable PNG, so nothing but the method can be the reason for the
        // refusal.
        QTest::newRow("PUT, refused by the table")
            << QByteArray("PUT") << accountprofilePicture("png") << "2 HTTP method not allowed";
        QTest::newRow("empty") << QByteArray("POST") << QByteArray() << "21 No profile picture";
        // This row and the next enclose the limit: 1048576 bytes are accepted, 1048577 are
        // refused.
        QTest::newRow("PNG of the largest size")
            << QByteArray("POST") << accountprofilePicture("png", kAccountprofileMaxPicture) << "";
        QTest::newRow("PNG one byte over")
            << QByteArray("POST") << accountprofilePicture("png", kAccountprofileMaxPicture + 1)
            << "21 Profile picture too big";
        QTest::newRow("JPEG") << QByteArray("POST") << accountprofilePicture("jpeg") << "";
        // A GIF is a picture, yet it is refused like plain text: of the kinds tried here, PNG and
        // JPEG are accepted.
        QTest::newRow("GIF") << QByteArray("POST") << accountprofilePicture("gif") << "21 Unsupported profile picture";
        // Refused on upload, although getPicture_data() expects an SVG stored for another user to
        // be delivered, as an attachment.
        QTest::newRow("SVG with a script")
            << QByteArray("POST") << accountprofilePicture("svg", 300) << "21 Unsupported profile picture";
        QTest::newRow("text") << QByteArray("POST") << QByteArray("just some text")
                              << "21 Unsupported profile picture";
    }

    void uploadPicture()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, picture);
        QFETCH(QString, error);
        CScriptedRegAccount engine;
        CRegAccount::CScopedInstanceForTesting guard(&engine);
        const CApiTestReply reply = upload(method, picture);
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        // For a refused upload the exact status is left open, but nothing may have been passed on
        // to the registration client.
        if (!error.isEmpty()) {
            QVERIFY(reply.status >= 400);
            QVERIFY(engine.calls.isEmpty());
            return;
        }
        QCOMPARE(reply.map(), QVariantMap({{QStringLiteral("result"), true}}));
        // The size in the call and the stored bytes are both compared, so a picture cut short or
        // altered on its way is noticed. The default JPEG gives "picture 64".
        QCOMPARE(engine.calls, QStringList {QStringLiteral("picture %1").arg(picture.size())});
        QCOMPARE(engine.storedPicture, picture);
    }

    // Errors of getProfilePicture are JSON text with the error's status,
    // never cached; pictures go out with their type, every reply with
    // nosniff and the sandboxing policy, an SVG as an attachment.
    void getPicture_data()
    {
        // A keyword that getPicture() turns into an address-book entry and its ID. The "{id}" in
        // an expected error is filled in there too, as the ID is known only at run time.
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QVariantMap>("script");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<bool>("attachment");
        QTest::addColumn<bool>("lastModified");

        // Given in UTC, so the expected header text doesn't depend on the time zone of the
        // machine.
        const QDateTime stamp(QDate(2030, 5, 6), QTime(7, 8, 9), Qt::UTC);
        QTest::newRow("no id") << "none" << QVariantMap() << 400 << "20 Missing Parameter: 'id'"
                               << QByteArray("application/json; charset=utf-8") << false << false;
        QTest::newRow("id 0") << "zero" << QVariantMap() << 400 << "20 Missing Parameter: 'id'"
                              << QByteArray("application/json; charset=utf-8") << false << false;
        QTest::newRow("unknown") << "unknown" << QVariantMap() << 404 << "42 Unknown id={id}"
                                 << QByteArray("application/json; charset=utf-8") << false << false;
        // Expects the same status and error as for an unknown ID, so the reply doesn't reveal that
        // the entry exists.
        QTest::newRow("invisible with a picture")
            << "invisible" << QVariantMap() << 404 << "42 Unknown id={id}"
            << QByteArray("application/json; charset=utf-8") << false << false;
        QTest::newRow("without picture") << "plain" << QVariantMap() << 500 << "1 Empty picture"
                                         << QByteArray("application/json; charset=utf-8") << false << false;
        QTest::newRow("another user's PNG")
            << "png" << QVariantMap() << 200 << "" << QByteArray("image/png") << false << false;
        QTest::newRow("another user's SVG")
            << "svg" << QVariantMap() << 200 << "" << QByteArray("image/svg+xml") << true << false;
        QTest::newRow("own, no file")
            << "self" << QVariantMap {{"ownPicture", accountprofilePicture("jpeg")}} << 200 << ""
            << QByteArray("image/jpeg") << false << false;
        // The only row with ownModified, and so the only one to expect a Last-Modified header. The
        // row before has picture bytes but no time and must go without it.
        QTest::newRow("own, file stored")
            << "self" << QVariantMap {{"ownPicture", accountprofilePicture("png")}, {"ownModified", stamp}} << 200
            << "" << QByteArray("image/png") << false << true;
        QTest::newRow("own, empty") << "self" << QVariantMap() << 500 << "1 Empty picture"
                                    << QByteArray("application/json; charset=utf-8") << false << false;
    }

    void getPicture()
    {
        QFETCH(QString, entry);
        QFETCH(QVariantMap, script);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QByteArray, contentType);
        QFETCH(bool, attachment);
        QFETCH(bool, lastModified);

        // Built with fixed sizes here, since the same bytes are stored by addEntry() and later
        // compared with the body of the reply.
        const QByteArray png = accountprofilePicture("png", 100);
        const QByteArray svg = accountprofilePicture("svg", 200);
        quint32 id = 0;
        if (entry == QLatin1String("unknown"))
            id = 99999;
        else if (entry == QLatin1String("invisible"))
            id = addEntry(QStringLiteral("hal"), png, true);
        else if (entry == QLatin1String("plain"))
            id = addEntry(QStringLiteral("kim"), QByteArray(), false);
        else if (entry == QLatin1String("png"))
            id = addEntry(QStringLiteral("bob"), png, false);
        else if (entry == QLatin1String("svg"))
            id = addEntry(QStringLiteral("eve"), svg, false);
        else if (entry == QLatin1String("self"))
            id = selfID();
        // Catches a failed setup, such as addEntry() returning 0, which would otherwise look like
        // the "id 0" case. The two entries left out keep 0 on purpose.
        if (entry != QLatin1String("none") && entry != QLatin1String("zero"))
            QVERIFY(id != 0);
        // addEntry() has written the profile straight to the database, so the address book is
        // initialised again. "unknown" and "self" have added no entry and don't need it.
        if (entry != QLatin1String("unknown") && entry != QLatin1String("self") && id != 0)
            users()->initAddressBook();
        // For "unknown" the expected error becomes "42 Unknown id=99999".
        error.replace(QStringLiteral("{id}"), QString::number(id));

        CScriptedRegAccount engine(script);
        CRegAccount::CScopedInstanceForTesting guard(&engine);
        // "none" sends no query at all, while "zero" sends "id=0". Both must give the error for a
        // missing parameter.
        const QByteArray query = entry == QLatin1String("none") ? QByteArray() : "id=" + QByteArray::number(id);
        const CApiTestReply reply = m_Client->get(QStringLiteral("getProfilePicture"), query);
        QVERIFY(reply.received);
        QVERIFY2(reply.status == status, reply.body.constData());
        QCOMPARE(errorOf(reply), error);
        QCOMPARE(reply.headers.value("content-type"), contentType);
        // This and the policy are checked before the return for errors below, so they are required
        // of error replies as well.
        QCOMPARE(reply.headers.value("x-content-type-options"), QByteArray("nosniff"));
        QCOMPARE(reply.headers.value("content-security-policy"), QByteArray("default-src 'none'; sandbox"));
        // A missing header reads as an empty value, which doesn't start with "attachment", so rows
        // that expect none pass without a case of their own.
        QCOMPARE(reply.headers.value("content-disposition").startsWith("attachment"), attachment);
        QCOMPARE(reply.headers.contains("last-modified"), lastModified);
        // Either directive is accepted. Errors end here, since the comparisons below are for
        // picture bytes.
        if (!error.isEmpty()) {
            QVERIFY(reply.headers.value("cache-control").contains("no-cache")
                || reply.headers.value("cache-control").contains("no-store"));
            return;
        }
        // Pictures of other users must equal what addEntry() stored, the own one what the script
        // handed out.
        if (entry == QLatin1String("png"))
            QCOMPARE(reply.body, png);
        else if (entry == QLatin1String("svg"))
            QCOMPARE(reply.body, svg);
        else
            QCOMPARE(reply.body, script.value(QStringLiteral("ownPicture")).toByteArray());
        if (lastModified)
            QCOMPARE(reply.headers.value("last-modified"),
                QByteArray("Mon, 06 May 2030 07:08:09 GMT"));
        // Only the own picture is asked of the registration client, and just once. Those of other
        // users must be served without any call to it.
        QCOMPARE(engine.calls, entry == QLatin1String("self") ? QStringList {"ownPicture"} : QStringList());
    }

    // The own picture's time comes from its file: none without the file.
    void ownPictureFileTime()
    {
        // Called directly and not through the API, so no guard is needed here.
        CScriptedRegAccount engine;
        CRegServer *regServer = CRegServer::instance();
        regServer->setProfilePictureID(QStringLiteral("pic-own"), true);
        // Starts as a valid time on purpose: that it is invalid afterwards proves that the call
        // has reset it and not just left it alone.
        QDateTime modified = QDateTime::currentDateTimeUtc();
        QVERIFY(engine.realOwnPicture(&modified).isEmpty());
        QVERIFY(!modified.isValid());
        QVERIFY(!regServer->getProfilePictureModified().isValid());

        QVERIFY(CPublicUserData::saveProfilePicture(QStringLiteral("pic-own"), accountprofilePicture("png")));
        const QDateTime stored = regServer->getProfilePictureModified();
        QVERIFY(stored.isValid());
        // Last-Modified is written in GMT, so a time in local time would have to be converted
        // first.
        QCOMPARE(stored.timeSpec(), Qt::UTC);
        // With the ID still set, the time must be gone once the file is, which shows that it is
        // read from the file and not remembered.
        CPublicUserData::deleteProfilePicture(QStringLiteral("pic-own"));
        QVERIFY(!regServer->getProfilePictureModified().isValid());
        // The ID sits in a singleton that cleanup() doesn't reset, so it is taken back here for
        // the tests that follow.
        regServer->setProfilePictureID(QString(), true);
    }
};

// The moc output is included below because the Q_OBJECT class is defined in a .cpp file. Without
// it the class's meta-object, through which Qt Test finds the slots, would be undefined.
KM_TEST_MAIN(TestAccountProfile)
#include "tst_accountprofile.moc"
