/*
 * Exercises the API calls that invite people to a Space and search for users, and checks both the
 * JSON reply and what reaches the registration client's queues. init() builds a task manager,
 * database fixture, registration login and HTTP session for every test row, and cleanup() takes
 * them down again. Where a test means to answer a search, the request goes out through send(),
 * which does not wait, so the test thread can run the lookup task or emit the search signal
 * itself; other requests use the waiting postJson(). The queues, lookup scripts and live search
 * count are shared by the whole process, so each test has to start and end with them empty.
 */
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/InviteMember.h"
#include "RegServerCom/InviteUserLookupTask.h"
#include "RegServerCom/RegLookupPhrase.h"
#include "RegServerCom/RegServer.h"
#include "api/FindOrSearchUser.h"
#include "api/JsonApi.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "kernel/Kernel.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiTestClient.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RawHttpClient.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Rights of the permission levels.
constexpr quint32 kInviteSuperuser = 0x753;
// Holds all the bits of 0x753 plus 0x0AC, so a superuser who grants this level would give away
// rights he does not hold. Both levels contain the invite bit 0x002.
constexpr quint32 kInviteAdministrator = 0x7FF;

// One person as the registration server would report him. The server name is the one addEntry()
// uses, so candidates and address-book entries belong to the same server.
CInviteMember inviteCandidate(const QString &name, const QString &email)
{
    CInviteMember member;
    member.memberUserName = name;
    member.memberEMail = email;
    member.memberRegServerName = QStringLiteral("Alpha");
    return member;
}

// Code 0 makes the lookup itself succeed. An empty candidate list therefore means "nobody found",
// which is a different case from a lookup that fails.
CRegLookupPhrase::Script inviteScript(const CInviteMemberList &candidates)
{
    CRegLookupPhrase::Script script;
    script.code = 0;
    script.candidates = candidates;
    return script;
}

// One queued invitation as "<name>|<e-mail>|<rights>|<send e-mail>|<text>|<password>".
QString inviteQueued(const CInvitationMessage &message)
{
    return QStringLiteral("%1|%2|%3|%4|%5|%6")
        .arg(message.invUserName, message.invUserEMail, QString::number(quint32(message.invUserRights), 16),
            message.invSendEmail ? QStringLiteral("mail") : QStringLiteral("nomail"), message.invMessage,
            message.invPassword);
}

} // namespace

// inviteMember and findUser over loopback with a real "api" session, on a
// Space of a real database: the invitations are read back from the real
// queue of the registration client, the searches from its lookup queue, and
// the lookup task answers them from the lookup seam (or the test reports on
// the signal hub itself where it needs the timing in hand).
class TestInviteMembers : public QObject
{
    Q_OBJECT

private:
    // Declared first and so destroyed last: the directory is removed only after the other members
    // are gone.
    QTemporaryDir m_Home;
    // These are rebuilt for each test row. cleanup() resets them explicitly because the order it
    // needs, with the fixture going before the task manager, is not the order in which the
    // destructor would release them.
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CApiTestClient> m_Client;
    QSharedPointer<CSpace> m_Space;
    // Address-book entries: "kim" with an e-mail, "lee" without one.
    quint32 m_Kim = 0;
    quint32 m_Lee = 0;

    static CRegServer *regServer() { return CRegServer::instance(); }
    // Needs a successful space() call earlier in the same test, as m_Space is null until then and
    // again after cleanup().
    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // A Space whose local user holds `rights` (the owner unless told).
    bool space(quint32 rights, bool owner = false)
    {
        // The tests pass only the rights, so localOwner stays false and the rights value alone
        // decides what the local user may do.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Team");
        options.localRights = rights;
        options.localOwner = owner;
        m_Space = m_Fixture->addSpace(options);
        return !m_Space.isNull();
    }

    // Returns the id of the entry, or 0 if the address book set none; init() checks for 0 so that
    // later requests do not carry an addressId that counts as absent.
    static quint32 addEntry(const QString &name, const QString &email)
    {
        quint32 id = 0;
        bool changed = false;
        CUserManager::instance()->updateAddressBook(name, QStringLiteral("Alpha"), email, QString(),
            CUserAddress::VP_MakeVisible, id, changed, false, false, QString());
        return id;
    }

    // Unexpected messages are not dropped but added as extra text, so a comparison with the
    // expected list fails and shows what was there. An invitation for another Space yields two
    // strings, its own and the "wrong Space" one. The Space id is read only when an invitation is
    // queued, so an empty queue needs no Space.
    QStringList queued() const
    {
        QStringList list;
        for (const QSharedPointer<CRegServerMessage> &message : regServer()->queuedMessagesForTesting()) {
            const CInvitationMessage *invitation = dynamic_cast<const CInvitationMessage *>(message.data());
            list << (invitation ? inviteQueued(*invitation) : QStringLiteral("not an invitation"));
            if (invitation && invitation->getSpaceID() != spaceID())
                list << QStringLiteral("wrong Space %1").arg(invitation->getSpaceID());
        }
        return list;
    }

    // Reading a search text and finishing it are separate steps. Without searchValueComplete() the
    // loop would not move on to the next text.
    static void drainSearches()
    {
        QString value;
        while (regServer()->getSearchValue(value))
            regServer()->searchValueComplete();
    }

    // Performs one round of the lookup task on the calling thread instead of leaving it to a
    // scheduler, so the test decides when a search is answered. The calls keep the order of a
    // normal run: prepare, enter, perform, exit. The reference is held in a local so that it
    // outlives exitPerform().
    static void runLookupTask()
    {
        CTask &task = *regServer()->inviteUserLookupTask();
        task.prepareTask();
        const QSharedPointer<CTaskReference> reference = task.enterPerform();
        task.performTask();
        task.exitPerform();
    }

    // Writes the request by hand with the session cookie of m_Client and returns as soon as it is
    // sent. The caller keeps the connection and can act while the server still works on the
    // request. Content-Length counts the bytes of the encoded body, not characters. False means
    // that the connection could not be opened.
    bool send(CRawHttpClient *connection, const QString &function, const QByteArray &json) const
    {
        if (!connection->connectTcp(CApiTestClient::port()))
            return false;
        // The body follows the empty line that ends the headers, and the cookie is what ties this
        // second connection to the existing session.
        connection->send("POST /api/" + function.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(CApiTestClient::port()) + "\r\nCookie: " + m_Client->cookie()
            + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(json.size())
            + "\r\n\r\n" + json);
        return true;
    }

    // Sends the request and lets the lookup task answer every search it
    // queues, as the engine would, until the reply is there; `searched`
    // receives the search texts in the order they were queued.
    CApiTestReply withLookups(const QString &function, const QByteArray &json, QStringList *searched = nullptr)
    {
        CRawHttpClient connection;
        if (!send(&connection, function, json))
            return CApiTestReply();
        QElapsedTimer timer;
        timer.start();
        // Ends with the first byte of the reply or after kWaitMs, so a request that never gets an
        // answer cannot hang the test. Searches may appear one after another, each only once the
        // previous one is answered, which is why the queue is polled again on each turn.
        while (connection.receivedCount() == 0 && timer.elapsed() < CRawHttpClient::kWaitMs) {
            QString value;
            if (regServer()->getSearchValue(value)) {
                // Recorded before the task runs, because the task works the search off.
                if (searched)
                    searched->append(value);
                runLookupTask();
            }
            // Waits in slices of 20 ms, so a newly queued search is noticed quickly without a busy
            // loop.
            connection.waitForReceived(1, 20);
        }
        return CApiTestClient::readReply(&connection);
    }

    // Joins code and message into one string so that a single comparison covers both, for example
    // "42 Invalid Parameter: 'addressId' = 99999". Success gives an empty string, which is what
    // the tests compare with QString().
    static QString errorOf(const CApiTestReply &reply)
    {
        return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

private slots:
    // Runs once for the whole class. The agent and the online state are shared by all tests, and
    // init() does not set them again.
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Online);
    }

    // Qt Test calls this before every test function and every data row. The task manager comes
    // first and the session last, since the later parts build on the earlier ones. The queues are
    // cleared only after the logins, so whatever those left behind is not counted as a result of
    // the test.
    void init()
    {
        m_Tasks.reset(new CScopedTaskManager);
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        CRegLookupPhrase::resetForTesting();
        regServer()->clearQueuedMessagesForTesting();
        drainSearches();
        m_Kim = addEntry(QStringLiteral("kim"), QStringLiteral("kim@example.org"));
        m_Lee = addEntry(QStringLiteral("lee"), QString());
        QVERIFY(m_Kim != 0 && m_Lee != 0);
    }

    // Releases in dependency order: the session first, then the test's own pointer to the Space,
    // then the fixture that made the Space, and the task manager last. Deadline 0 takes back the
    // 50 ms set by the deadline tests, as later tests need their searches to stay open. The final
    // wait lets search objects disappear, so the next test can count from 0.
    void cleanup()
    {
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_UserSearch, 0);
        CRegLookupPhrase::resetForTesting();
        regServer()->clearQueuedMessagesForTesting();
        drainSearches();
        m_Client.reset();
        m_Space.clear();
        m_Fixture.reset();
        m_Tasks.reset();
        QTRY_COMPARE(CFindOrSearchUser::liveCountForTesting(), 0);
    }

    // ---- The entry checks, in their order: nothing looked up or queued --------

    void entryChecks_data()
    {
        // Qt Test fills this table before init() runs, so the Space and kim have no ids yet. The
        // rows carry the placeholders {space} and {kim}, which the test replaces.
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        const quint32 admin = kInviteAdministrator;
        // The first element is valid, so this row shows that one bad element rejects the whole
        // list.
        QTest::newRow("second element a number")
            << admin << QByteArray("[{\"spaceId\":{space},\"name\":\"kim\"},5]")
            << QStringLiteral("21 Invalid JSON. Expected JSON Object");
        QTest::newRow("spaceId 0") << admin << QByteArray("[{\"spaceId\":0,\"name\":\"kim\"}]")
                                   << QStringLiteral("21 Missing Parameter: 'spaceId'");
        // A bare object instead of a list, and an absent id is reported just like an id of 0.
        QTest::newRow("spaceId absent") << admin << QByteArray("{\"name\":\"kim\"}")
                                        << QStringLiteral("21 Missing Parameter: 'spaceId'");
        // 2147483648 is 2^31, one more than a signed 32-bit integer can hold. It is reported as
        // invalid, with its value, rather than as a missing parameter.
        QTest::newRow("spaceId 2147483648") << admin << QByteArray("[{\"spaceId\":2147483648,\"name\":\"kim\"}]")
                                            << QStringLiteral("21 Invalid Parameter: 'spaceId' = 2147483648");
        // A Space that does not exist gets the same answer as one where the user lacks the right.
        QTest::newRow("unknown Space") << admin << QByteArray("[{\"spaceId\":4711,\"name\":\"kim\"}]")
                                       << QStringLiteral("30 Insufficient rights");
        // 0x541 contains neither 0x002 nor 0x008. The test adds 0x008 before it creates the Space.
        QTest::newRow("no right to invite") << 0x541u << QByteArray("[{\"spaceId\":{space},\"name\":\"kim\"}]")
                                            << QStringLiteral("30 Insufficient rights");
        // An addressId of 0 counts as not given, and so does a name of blanks in the next row.
        QTest::newRow("neither addressId nor name")
            << admin << QByteArray("[{\"spaceId\":{space},\"addressId\":0}]")
            << QStringLiteral("21 Invalid JSON. Expected addressId or name");
        QTest::newRow("blank name") << admin << QByteArray("[{\"spaceId\":{space},\"name\":\"   \"}]")
                                    << QStringLiteral("21 Invalid JSON. Expected addressId or name");
        // Level names are case-sensitive: "readWrite" is accepted in emailNobodyHas(), this
        // spelling is not.
        QTest::newRow("readwrite") << admin
                                   << QByteArray("[{\"spaceId\":{space},\"name\":\"kim\",\"permissionLevel\":\"readwrite\"}]")
                                   << QStringLiteral("21 Invalid parameter");
        QTest::newRow("unknown addressId") << admin << QByteArray("[{\"spaceId\":{space},\"addressId\":99999}]")
                                           << QStringLiteral("42 Invalid Parameter: 'addressId' = 99999");
        // No invitation grants more than the inviter holds.
        QTest::newRow("administrator by a superuser")
            << kInviteSuperuser
            << QByteArray("[{\"spaceId\":{space},\"addressId\":{kim},\"permissionLevel\":\"administrator\"}]")
            << QStringLiteral("30 Insufficient rights");
        QTest::newRow("masterUser by an administrator")
            << admin << QByteArray("[{\"spaceId\":{space},\"name\":\"kim\",\"permissionLevel\":\"masterUser\"}]")
            << QStringLiteral("30 Insufficient rights");
        // The first entry alone would pass, as the default 0x541 lies within 0x753. The second
        // asks for more than the inviter has, and then the first must not be queued either.
        QTest::newRow("second entry beyond own rights")
            << kInviteSuperuser
            << QByteArray("[{\"spaceId\":{space},\"addressId\":{kim}},"
                          "{\"spaceId\":{space},\"name\":\"lee\",\"permissionLevel\":\"administrator\"}]")
            << QStringLiteral("30 Insufficient rights");
    }

    void entryChecks()
    {
        QFETCH(quint32, rights);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        // Changing rights (0x008) is no right to invite (0x002).
        QVERIFY(space(rights == 0x541u ? 0x549u : rights));
        // Must come after space(), which creates the id that is filled in here.
        body.replace("{space}", QByteArray::number(spaceID())).replace("{kim}", QByteArray::number(m_Kim));
        // The lookup counter is not reset here, so the test compares it with its value before the
        // request instead of with 0.
        const int lookups = CRegLookupPhrase::lookupCountForTesting();
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("inviteMember"), body);
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        QVERIFY(reply.status >= 400);
        // A refused request must leave no trace: no invitation, no queued search, no lookup and no
        // live search object.
        QCOMPARE(queued(), QStringList());
        QString value;
        QVERIFY(!regServer()->getSearchValue(value));
        QCOMPARE(CRegLookupPhrase::lookupCountForTesting(), lookups);
        QCOMPARE(CFindOrSearchUser::liveCountForTesting(), 0);
    }

    // ---- Resolving and queueing -------------------------------------------------

    // The request parameters make one entry; without "sendEmail" the
    // e-mail goes out, and the found person's name is the invitee's.
    void oneObjectFromParameters()
    {
        // The body is a single object and the name has blanks around it. The search text "bob"
        // shows that the name is trimmed before it is looked up.
        QVERIFY(space(kInviteAdministrator));
        CRegLookupPhrase::setScriptForTesting(
            inviteScript({inviteCandidate(QStringLiteral("bob"), QStringLiteral("bob@example.org"))}));
        QStringList searched;
        const CApiTestReply reply = withLookups(QStringLiteral("inviteMember"),
            QStringLiteral("{\"spaceId\":%1,\"name\":\" bob \",\"text\":\"Hi\",\"password\":\"pw\"}")
                .arg(spaceID())
                .toUtf8(),
            &searched);
        QCOMPARE(errorOf(reply), QString());
        QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), true}}));
        QCOMPARE(searched, QStringList {QStringLiteral("bob")});
        // The request names no permission level, so the expected rights come from the setting.
        // They are formatted in base 16 to match inviteQueued().
        const QString readWrite = QString::number(
            CKernel::sSettings()->getSettingAsInt(CSetting::DEFAULT_INVITATION_RIGHTS), 16);
        QCOMPARE(queued(), QStringList {QStringLiteral("bob|bob@example.org|%1|mail|Hi|pw").arg(readWrite)});
    }

    void knownInviteeByAddressId_data()
    {
        QTest::addColumn<QString>("sendEmail");
        QTest::addColumn<QString>("flag");
        QTest::newRow("sendEmail absent") << QString() << QStringLiteral("mail");
        QTest::newRow("sendEmail false") << QStringLiteral(",\"sendEmail\":false") << QStringLiteral("nomail");
    }

    void knownInviteeByAddressId()
    {
        QFETCH(QString, sendEmail);
        QFETCH(QString, flag);
        QVERIFY(space(kInviteAdministrator));
        // An invitee given by addressId is already known, so the counter must not move. For the
        // same reason postJson() can be used: no search has to be answered while it waits.
        const int lookups = CRegLookupPhrase::lookupCountForTesting();
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("inviteMember"),
            QStringLiteral("[{\"spaceId\":%1,\"addressId\":%2,\"permissionLevel\":\"read\",\"text\":\"T\",\"password\":\"pw\"%3}]")
                .arg(spaceID())
                .arg(m_Kim)
                .arg(sendEmail)
                .toUtf8());
        QCOMPARE(errorOf(reply), QString());
        QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), true}}));
        QCOMPARE(queued(), QStringList {QStringLiteral("kim|kim@example.org|1|%1|T|pw").arg(flag)});
        QCOMPARE(CRegLookupPhrase::lookupCountForTesting(), lookups);
    }

    // An e-mail address nobody has: invited by e-mail, which carries the
    // Space key and therefore needs the invitation's password.
    void emailNobodyHas_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("invitations");
        QTest::newRow("with password") << QStringLiteral("pw") << QString()
                                       << QStringList {QStringLiteral("|a@b.c|541|mail||pw")};
        QTest::newRow("without password") << QString() << QStringLiteral("20 Missing Parameter: 'password'")
                                          << QStringList();
    }

    void emailNobodyHas()
    {
        QFETCH(QString, password);
        QFETCH(QString, error);
        QFETCH(QStringList, invitations);
        QVERIFY(space(kInviteAdministrator));
        CRegLookupPhrase::setScriptForTesting(inviteScript({}));
        QVariantMap entry {{QStringLiteral("spaceId"), spaceID()}, {QStringLiteral("name"), QStringLiteral("a@b.c")},
            {QStringLiteral("permissionLevel"), QStringLiteral("readWrite")}};
        // The key is left out altogether, so the second row tests an absent password and not an
        // empty one.
        if (!password.isEmpty())
            entry.insert(QStringLiteral("password"), password);
        QStringList searched;
        const CApiTestReply reply = withLookups(
            QStringLiteral("inviteMember"), QtJson::serialize(QVariantList {entry}), &searched);
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        QCOMPARE(searched, QStringList {QStringLiteral("a@b.c")});
        QCOMPARE(queued(), invitations);
    }

    void plainNameNobodyHas()
    {
        // Without an e-mail address there is nothing to send to, so the lookup result is final.
        // The password is supplied so that the error can only be about the unknown user.
        QVERIFY(space(kInviteAdministrator));
        CRegLookupPhrase::setScriptForTesting(inviteScript({}));
        const CApiTestReply reply = withLookups(QStringLiteral("inviteMember"),
            QStringLiteral("[{\"spaceId\":%1,\"name\":\"bob\",\"password\":\"pw\"}]").arg(spaceID()).toUtf8());
        QCOMPARE(errorOf(reply), QStringLiteral("41 User bob unknown"));
        QCOMPARE(queued(), QStringList());
    }

    // The address book answers a name it holds with an e-mail; a name it
    // holds without one is searched for.
    void nameInTheAddressBook_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("searched");
        QTest::newRow("with e-mail") << QStringLiteral("kim") << false;
        QTest::newRow("without e-mail") << QStringLiteral("lee") << true;
    }

    void nameInTheAddressBook()
    {
        QFETCH(QString, name);
        QFETCH(bool, searched);
        QVERIFY(space(kInviteAdministrator));
        // The scripted address for kim equals the one in the address book, so one expected string
        // fits both rows. Only the list of searches tells which source gave the answer.
        CRegLookupPhrase::setScriptForTesting(inviteScript({inviteCandidate(name, name + "@example.org")}));
        QStringList searches;
        const CApiTestReply reply = withLookups(QStringLiteral("inviteMember"),
            QStringLiteral("[{\"spaceId\":%1,\"name\":\"%2\",\"permissionLevel\":\"read\",\"password\":\"pw\"}]")
                .arg(spaceID())
                .arg(name)
                .toUtf8(),
            &searches);
        QCOMPARE(errorOf(reply), QString());
        QCOMPARE(searches, searched ? QStringList {name} : QStringList());
        QCOMPARE(queued(), QStringList {QStringLiteral("%1|%1@example.org|1|mail||pw").arg(name)});
    }

    // mapM looks the last entry up first; the invitations keep the order of
    // the request, known invitees first, with the last entry's text.
    void threeByNameAndOneKnown()
    {
        QVERIFY(space(kInviteAdministrator));
        // Scripts are used up in the order they were queued, so they are queued in lookup order:
        // carl, bea, ann. In request order, ann's search would be answered with carl.
        for (const char *name : {"carl", "bea", "ann"})
            CRegLookupPhrase::queueScriptForTesting(inviteScript(
                {inviteCandidate(QString::fromLatin1(name), QString::fromLatin1(name) + "@example.org")}));
        QVariantList entries;
        for (const char *name : {"ann", "bea"})
            entries << QVariantMap {{"spaceId", spaceID()}, {"name", QString::fromLatin1(name)}, {"text", "first"}};
        entries << QVariantMap {{"spaceId", spaceID()}, {"addressId", m_Kim}, {"permissionLevel", "read"}};
        entries << QVariantMap {{"spaceId", spaceID()}, {"name", "carl"}, {"text", "last"}, {"password", "pw"},
            {"sendEmail", false}};
        QStringList searched;
        const CApiTestReply reply
            = withLookups(QStringLiteral("inviteMember"), QtJson::serialize(entries), &searched);
        QCOMPARE(errorOf(reply), QString());
        QCOMPARE(searched, (QStringList {"carl", "bea", "ann"}));
        // Text and password of the last entry apply to all four: ann and bea asked for "first" but
        // get "last", and kim gets "pw" without having asked for one. Rights and sendEmail stay
        // with their entry, so kim has 1 while the others have 541, and only carl is "nomail". kim
        // moves ahead of ann and bea because she needed no lookup.
        QCOMPARE(queued(),
            (QStringList {"kim|kim@example.org|1|mail|last|pw", "ann|ann@example.org|541|mail|last|pw",
                "bea|bea@example.org|541|mail|last|pw", "carl|carl@example.org|541|nomail|last|pw"}));
    }

    // Inviting oneself queues one's own rights, whatever was asked.
    void invitingOneself()
    {
        QVERIFY(space(kInviteSuperuser));
        const quint32 self = m_Fixture->localMember(spaceID()).addressID;
        const QString selfName = regServer()->getRegUserName();
        QVERIFY(!selfName.isEmpty());
        // Makes sure the entry really is the logged-in user; otherwise the test would check an
        // ordinary invitation.
        QCOMPARE(CUserManager::instance()->getAddress(self).getUserRegName(), selfName);
        // Has to exist before the request is sent, since the warning is looked for among the
        // entries it captured.
        CLogCapture log;
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("inviteMember"),
            QStringLiteral("[{\"spaceId\":%1,\"addressId\":%2,\"permissionLevel\":\"read\",\"password\":\"pw\"}]")
                .arg(spaceID())
                .arg(self)
                .toUtf8());
        QCOMPARE(errorOf(reply), QString());
        const QStringList invitations = queued();
        QCOMPARE(invitations.size(), 1);
        QVERIFY2(invitations.first().startsWith(selfName + QStringLiteral("|")), qPrintable(invitations.first()));
        // Field 2, counted from 0, holds the rights. The request asked for "read", which would be
        // 1, but 753 is queued.
        QCOMPARE(invitations.first().section(QLatin1Char('|'), 2, 2), QString::number(kInviteSuperuser, 16));
        bool warned = false;
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Warning]")))
            warned = warned || entry.text.contains(QStringLiteral("tried to invite self with different rights."));
        QVERIFY(warned);
    }

    // ---- findUser -----------------------------------------------------------------

    void findUserAnswers_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<bool>("searched");
        QTest::newRow("in the address book") << QStringLiteral("kim") << QStringList {"kim"} << false;
        QTest::newRow("looked up") << QStringLiteral(" bob ") << QStringList {"bob", "bobby"} << true;
    }

    void findUserAnswers()
    {
        // The script is set for both rows. In the kim row it must stay unused, so bob or bobby in
        // the answer would mean that a lookup was made.
        QFETCH(QString, query);
        QFETCH(QStringList, names);
        QFETCH(bool, searched);
        CRegLookupPhrase::setScriptForTesting(
            inviteScript({inviteCandidate(QStringLiteral("bob"), QStringLiteral("bob@example.org")),
                inviteCandidate(QStringLiteral("bobby"), QStringLiteral("bobby@example.org"))}));
        QStringList searches;
        const CApiTestReply reply
            = withLookups(QStringLiteral("findUser"), QtJson::serialize(QVariantMap {{"query", query}}), &searches);
        QCOMPARE(reply.status, 200);
        QStringList found;
        for (const QVariant &view : reply.json.toList())
            found << view.toMap().value(QStringLiteral("name")).toString();
        QCOMPARE(found, names);
        QCOMPARE(searches, searched ? QStringList {query.trimmed()} : QStringList());
        // An answer from the address book carries the id of the entry, which a client can pass to
        // inviteMember as addressId.
        if (!searched)
            QCOMPARE(reply.json.toList().first().toMap().value(QStringLiteral("id")).toUInt(), m_Kim);
    }

    void findUserWithoutQuery_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("absent") << QByteArray("{}");
        QTest::newRow("empty") << QByteArray("{\"query\":\"\"}");
        // The doubled backslash reaches the server as the JSON escape for a tab, so tabs are
        // trimmed as well as spaces.
        QTest::newRow("blanks") << QByteArray("{\"query\":\"  \\t \"}");
    }

    void findUserWithoutQuery()
    {
        QFETCH(QByteArray, body);
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("findUser"), body);
        QCOMPARE(errorOf(reply), QStringLiteral("20 Missing Parameter: 'query'"));
        QString value;
        QVERIFY(!regServer()->getSearchValue(value));
        QCOMPARE(CFindOrSearchUser::liveCountForTesting(), 0);
    }

    // Two searches wait side by side; each takes only the report of its own
    // text, a late report finds nobody.
    void twoSearchesSideBySide()
    {
        CRawHttpClient ann;
        CRawHttpClient ben;
        // Waiting for the live count after each request makes sure both searches are listening
        // before the first report is emitted. A signal emitted earlier would be lost.
        QVERIFY(send(&ann, QStringLiteral("findUser"), "{\"query\":\"ann\"}"));
        QTRY_COMPARE(CFindOrSearchUser::liveCountForTesting(), 1);
        QVERIFY(send(&ben, QStringLiteral("findUser"), "{\"query\":\"ben\"}"));
        QTRY_COMPARE(CFindOrSearchUser::liveCountForTesting(), 2);

        CSwitchBoard *hub = CSwitchBoard::instance();
        // Nobody asked for "zed", so neither request may end on it. The reply to ben holding
        // exactly one person, ben, proves that the first report was passed over.
        emit hub->doInviteUserSearchDone(QStringLiteral("zed"), CPhrase(), {inviteCandidate("zed", "")});
        emit hub->doInviteUserSearchDone(QStringLiteral("ben"), CPhrase(), {inviteCandidate("ben", "ben@x.org")});
        const CApiTestReply benReply = CApiTestClient::readReply(&ben);
        QCOMPARE(benReply.status, 200);
        QCOMPARE(benReply.json.toList().size(), 1);
        QCOMPARE(benReply.json.toList().first().toMap().value(QStringLiteral("name")).toString(), QStringLiteral("ben"));
        QCOMPARE(benReply.json.toList().first().toMap().value(QStringLiteral("email")).toString(),
            QStringLiteral("ben@x.org"));
        // ann's connection stays silent for 100 ms and one search object is left, so ben's report
        // has ended only ben's request.
        QVERIFY(!ann.waitForReceived(1, 100));
        QTRY_COMPARE(CFindOrSearchUser::liveCountForTesting(), 1);

        // A report with a failure phrase becomes error 1 with the phrase as its message, not an
        // empty list of people.
        const CPhrase failure(KMPhraseIDLast, QStringLiteral("x"));
        emit hub->doInviteUserSearchDone(QStringLiteral("ann"), failure, {});
        const CApiTestReply annReply = CApiTestClient::readReply(&ann);
        QCOMPARE(annReply.error(), 1);
        QCOMPARE(annReply.errorMessage(), failure.toString());
        emit hub->doInviteUserSearchDone(QStringLiteral("ann"), CPhrase(), {inviteCandidate("ann", "")});
        QTRY_COMPARE(CFindOrSearchUser::liveCountForTesting(), 0);
    }

    // The wait is bounded: error 60 at the deadline, the search object gone.
    void searchDeadline()
    {
        // No lookup task is run here, so the search stays unanswered and the 50 ms deadline is
        // what ends the request.
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_UserSearch, 50);
        const CApiTestReply reply
            = m_Client->postJson(QStringLiteral("findUser"), QVariantMap {{QStringLiteral("query"), "nobody"}});
        QCOMPARE(reply.error(), 60);
        QCOMPARE(reply.status, 503);
        QTRY_COMPARE(CFindOrSearchUser::liveCountForTesting(), 0);
        // A report after the deadline reaches no one.
        emit CSwitchBoard::instance()->doInviteUserSearchDone(QStringLiteral("nobody"), CPhrase(), {});
        // Lets pending events run, so a late delivery to an object already gone would show up
        // inside this test.
        QCoreApplication::processEvents();
    }

    // An invitation whose search passes its deadline invites nobody.
    void inviteSearchDeadline()
    {
        // kim is known by her id and could be invited at once, while bob needs a search that
        // nobody answers. The empty queue shows that kim's invitation is held back until all
        // entries are resolved.
        QVERIFY(space(kInviteAdministrator));
        CJsonApi::setSignalWaitDeadlineForTesting(CJsonApi::SW_UserSearch, 50);
        const CApiTestReply reply = m_Client->postJson(QStringLiteral("inviteMember"),
            QStringLiteral("[{\"spaceId\":%1,\"addressId\":%2},{\"spaceId\":%1,\"name\":\"bob\",\"password\":\"pw\"}]")
                .arg(spaceID())
                .arg(m_Kim)
                .toUtf8());
        QCOMPARE(reply.error(), 60);
        QCOMPARE(queued(), QStringList());
        QTRY_COMPARE(CFindOrSearchUser::liveCountForTesting(), 0);
    }

    // A client that goes away takes its search object along.
    void clientLeavesWhileSearching()
    {
        // The count has to reach 1 before the abort. Otherwise the final 0 could simply mean that
        // the search had not started yet.
        CRawHttpClient connection;
        QVERIFY(send(&connection, QStringLiteral("findUser"), "{\"query\":\"ann\"}"));
        QTRY_COMPARE(CFindOrSearchUser::liveCountForTesting(), 1);
        connection.abort();
        QTRY_COMPARE(CFindOrSearchUser::liveCountForTesting(), 0);
        emit CSwitchBoard::instance()->doInviteUserSearchDone(QStringLiteral("ann"), CPhrase(), {});
        QCoreApplication::processEvents();
    }
};

// Because the Q_OBJECT class is defined in a .cpp file, its generated moc code has to be included
// here, after the class definition. Without that include the program would not link.
KM_TEST_MAIN(TestInviteMembers)
#include "tst_invitemembers.moc"
