/*
 * Checks how users are looked up, invited to a Space and added through invite events received from
 * other members. A test sets up members and a scripted registration server, calls the user
 * manager, then reads back member state, address entries, queued events and log entries. Inviting
 * has two parts that the tests keep apart: writing the member, and writing the log entries and
 * outgoing events. The tests share the Space that init() makes anew for each run, so nothing
 * carries over from one test to the next. The crash test at the end instead counts rows left by a
 * separate probe run.
 */
#include <QtTest>

#include <memory>

#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/InviteMember.h"
#include "RegServerCom/RegLookupPhrase.h"
#include "core/Space.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "events/Event.h"
#include "support/LogCapture.h"
#include "support/MemberEventTestUtil.h"
#include "support/MemberProbeRunner.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

using namespace MemberEventTestUtil;

// The server name differs from the one in inviteTestEvent(), so an address entry that shows
// other.example.org can only have come from the scripted lookup.
CInviteMember inviteTestCandidate(const QString &name, const QString &email, quint32 flags = 0)
{
    CInviteMember member;
    member.memberUserName = name;
    member.memberEMail = email;
    member.memberRegServerName = QStringLiteral("other.example.org");
    member.memberFlags = flags;
    return member;
}

// The creator is the global ID of a device, not a user name. The handler finds the inviting member
// through it, so a test that cares who invited must first add a member with that device. The
// origin defaults to the log, where the inviter's rights count; inviters() also passes an internal
// one.
CEvent inviteTestEvent(const QByteArray &creator, const QString &name, const QString &email,
    CEventType::EventOrigin origin = CEventType::EO_Log)
{
    CEvent event = memberEvent(CEventType::ET_InviteUser, creator, origin);
    event.m_InviteUserEvent.setInviteUserTime(eventTime());
    event.m_InviteUserEvent.setUserName(name);
    event.m_InviteUserEvent.setRegServerName(QStringLiteral("reg.example.org"));
    event.m_InviteUserEvent.setRegistrationEmail(email);
    return event;
}

} // namespace

// The fields are declared in the order init() fills them. Keep that order: C++ destroys members in
// reverse, so the Space and the fixture still go before the task manager and the clock if
// cleanup() has not emptied them.
class TestInvite : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;
    // ID of m_Space, zero until init() has added the Space. The helpers below pass it on, so they
    // work only after that.
    quint32 m_ID = 0;

    CUserManager *users() const { return CUserManager::instance(); }

    // Adds a member to the test Space with the given status and rights. A device is attached only
    // when an ID is passed, and only members that create events in a test need one. The result
    // holds the user and address IDs to compare with later.
    CSpaceFixture::Member addMember(const QString &name, const QString &email, CSpaceUser::UStatus status,
        quint32 rights, const QString &deviceGlobalID = QString())
    {
        CSpaceFixture::MemberOptions options;
        options.userName = name;
        options.email = email;
        options.status = status;
        options.rights = rights;
        if (!deviceGlobalID.isEmpty()) {
            CSpaceFixture::DeviceOptions device;
            device.globalID = deviceGlobalID;
            options.devices << device;
        }
        return m_Fixture->addMember(m_ID, options);
    }

    // Needs the local member to have at least one device, as first() on an empty list is not
    // allowed. Tests use it both to check who sent an event and to fake an event that this device
    // wrote itself.
    QByteArray localDevice() const { return m_Fixture->localMember(m_ID).deviceGlobalIDs.first().toLatin1(); }

private slots:
    // QtTest runs this before each test function and before each data row. The lookup script is
    // reset first, and the clock and task manager stand before the fixture creates anything.
    void init()
    {
        CRegLookupPhrase::resetForTesting();
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        // A failed check returns from init() at once, so the lines below can rely on a usable
        // fixture.
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Invites"));
        QVERIFY(m_Space);
        m_Space->setEnabled(true);
        m_ID = m_Space->getSpaceID();
    }

    // Takes things down in the reverse order of init(). The shared pointer to the Space is dropped
    // first, so that this class no longer holds the Space when the fixture goes.
    void cleanup()
    {
        m_Space.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
        // The lookup script and its counter are static and outlive the test object, so they are
        // cleared here as well as in init().
        CRegLookupPhrase::resetForTesting();
        CTask::setTasksMayStart(false);
    }

    // ---- Looking users up -------------------------------------------------

    void lookUpKnownName()
    {
        // The name belongs to a member already, so the address comes from the local entries. The
        // lookup count of 0 proves that the server was not asked.
        const CSpaceFixture::Member bob = addMember(QStringLiteral("bob"), QString(), CSpaceUser::U_ACTIVE, 0x541);
        quint32 addressID = 0;
        QVERIFY(users()->lookUpUser(QStringLiteral("bob"), addressID));
        QCOMPARE(addressID, bob.addressID);
        QCOMPARE(CRegLookupPhrase::lookupCountForTesting(), 0);
    }

    // A lookup succeeds only with code 0 and exactly one candidate that has the same name, letter
    // case included, and an e-mail address. An empty failure text means that the row checks no
    // message.
    void lookUpAtServer_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<CInviteMemberList>("candidates");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("failure");
        const CInviteMember ivy = inviteTestCandidate(QStringLiteral("ivy"), QStringLiteral("ivy@example.org"));
        QTest::newRow("one exact candidate") << 0 << CInviteMemberList {ivy} << true << QString();
        // Both candidates are named ivy, so the name alone can't decide between them and neither
        // is taken. The error number in the message is still 0, because the server itself answered
        // without error.
        QTest::newRow("two candidates")
            << 0 << CInviteMemberList {ivy, inviteTestCandidate(QStringLiteral("ivy"), QStringLiteral("i2@example.org"))}
            << false << QStringLiteral("Failed to lookup user: ivy Error: 0");
        QTest::newRow("name differs in case")
            << 0 << CInviteMemberList {inviteTestCandidate(QStringLiteral("Ivy"), QStringLiteral("ivy@example.org"))}
            << false << QStringLiteral("Failed to lookup user: ivy Error: 0");
        QTest::newRow("no candidate") << 0 << CInviteMemberList {} << false
                                      << QStringLiteral("Failed to lookup user: ivy Error: 0");
        // A candidate that would match is supplied on purpose: the failure code must outweigh it.
        QTest::newRow("server failed") << -1001 << CInviteMemberList {ivy} << false
                                       << QStringLiteral("Failed to lookup user: ivy Error: -1001");
        // The name matches, but without an e-mail address the candidate isn't accepted.
        QTest::newRow("candidate without e-mail")
            << 0 << CInviteMemberList {inviteTestCandidate(QStringLiteral("ivy"), QString())} << false << QString();
    }

    void lookUpAtServer()
    {
        QFETCH(int, code);
        QFETCH(CInviteMemberList, candidates);
        QFETCH(bool, found);
        QFETCH(QString, failure);
        CRegLookupPhrase::Script script;
        script.code = code;
        script.candidates = candidates;
        // The script must be in place before lookUpUser() runs, since it supplies the answer for
        // that call.
        CRegLookupPhrase::setScriptForTesting(script);
        CLogCapture log;
        quint32 addressID = 0;

        QCOMPARE(users()->lookUpUser(QStringLiteral("ivy"), addressID), found);

        QCOMPARE(CRegLookupPhrase::lookupCountForTesting(), 1);
        // On failure the ID stays 0 and, as the next lines check, no address entry for ivy is left
        // behind. On success both the returned ID and the stored entry are non-zero and agree.
        QCOMPARE(addressID != 0, found);
        const CUserAddress entry = users()->getAddress(QStringLiteral("ivy"));
        QCOMPARE(entry.getAddressID() != 0, found);
        if (found) {
            QCOMPARE(entry.getAddressID(), addressID);
            QCOMPARE(entry.getRegEmail(), QStringLiteral("ivy@example.org"));
            QCOMPARE(entry.getRegServerName(), QStringLiteral("other.example.org"));
        }
        if (!failure.isEmpty())
            QVERIFY(log.contains(failure));
    }

    // Only the lowest bit of the server's flags makes a user invisible. The value 6 is binary 110,
    // so its lowest bit is clear and the user stays visible although other bits are set.
    void lookUpVisibilityFromFlags_data()
    {
        QTest::addColumn<quint32>("flags");
        QTest::addColumn<bool>("invisible");
        QTest::newRow("bit clear") << 0u << false;
        QTest::newRow("bit set") << 1u << true;
        QTest::newRow("only higher bits") << 6u << false;
    }

    void lookUpVisibilityFromFlags()
    {
        QFETCH(quint32, flags);
        QFETCH(bool, invisible);
        CRegLookupPhrase::Script script;
        script.code = 0;
        script.candidates << inviteTestCandidate(QStringLiteral("ivy"), QStringLiteral("ivy@example.org"), flags);
        CRegLookupPhrase::setScriptForTesting(script);
        quint32 addressID = 0;
        QVERIFY(users()->lookUpUser(QStringLiteral("ivy"), addressID));
        // The masked flag is converted to bool, because the bit's own value need not be 1.
        QCOMPARE(bool(users()->getAddress(addressID).getFlags() & CUserAddress::A_Invisible), invisible);
    }

    void lookUpEmptyName()
    {
        CLogCapture log;
        // Starts at 3 so that the check for 0 below shows that the call clears the output even
        // when it refuses the name.
        quint32 addressID = 3;
        QVERIFY(!users()->lookUpUser(QString(), addressID));
        QCOMPARE(addressID, 0u);
        // The failed condition is logged with its source text and the call returns false.
        // Rewording the condition in the user manager therefore breaks this comparison.
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("!userName.isEmpty()")});
    }

    // ---- Inviting ---------------------------------------------------------

    void inviteEmailAddress()
    {
        // The spy has to exist before the invitation, as it records only signals sent after it was
        // created.
        QSignalSpy added(users(), &CUserManager::doUserAdded);
        const int addresses = users()->getAllAddressIDs().size();
        quint32 created = 0;
        // The false after the time means that no event is sent: the member is written, but nothing
        // is queued or logged. The last argument would be a received event, and there is none
        // here.
        QVERIFY(users()->inviteUser(m_ID, QString(), QString(), QStringLiteral("new@example.org"), eventTime(), false,
            CRightMap::ERightFlags(0x541), &created, nullptr));
        QVERIFY(created != 0);
        QCOMPARE(users()->getAllAddressIDs().size(), addresses + 1);
        QSharedPointer<CSpaceUser> user = m_Space->getUser(created);
        // With only an e-mail address known, the user gets the status for people not yet
        // registered. The same call with a user name gives U_INVITED, as prepareThenSend() shows.
        QCOMPARE(user->getUserStatus(), CSpaceUser::U_INVITED_NOT_REGISTERED);
        QCOMPARE(user->getUserRights(), 0x541u);
        QVERIFY(rowColumn("tbl_user", created, "InviteTime") > 0);
        QCOMPARE(added.size(), 1);
        // The second signal argument is the ID of the new member, the same value that was written
        // to created.
        QCOMPARE(added.first().at(1).toUInt(), created);
        QVERIFY(eventOutTypes(m_ID).isEmpty());
        QVERIFY(logIDs(m_ID).isEmpty());
    }

    // Invites in two steps with one message: the first call writes the member and stores its ID in
    // the message, the second sends the events. The second must find the member made by the first
    // rather than add another, which the last check confirms.
    void prepareThenSend()
    {
        CInvitationMessage message(m_ID, 1);
        message.invUserName = QStringLiteral("ivy");
        message.invRegServerName = QStringLiteral("reg.example.org");
        message.invUserEMail = QStringLiteral("ivy@example.org");
        message.invUserRights = CRightMap::ERightFlags(0x541);
        message.invInviteTime = eventTime();

        QVERIFY(users()->inviteUser(&message, false, &message.invCreatedUserID));
        QVERIFY(message.invCreatedUserID != 0);
        QSharedPointer<CSpaceUser> ivy = m_Space->getUser(message.invCreatedUserID);
        QCOMPARE(ivy->getUserStatus(), CSpaceUser::U_INVITED);
        // After the first step the member exists, but neither the queue nor the log knows of it
        // yet.
        QVERIFY(eventOutTypes(m_ID).isEmpty());
        QVERIFY(logIDs(m_ID).isEmpty());

        QVERIFY(users()->inviteUser(&message, true, nullptr));
        // The order matters to receivers. The invite event creates the member without rights and
        // the set-user-data event then grants them, as receivedInviteOfNonMember() shows from the
        // other side.
        QCOMPARE(eventOutTypes(m_ID), (QList<int> {CEventType::ET_InviteUser, CEventType::ET_SetUserData}));
        const QList<quint32> invited = logIDs(m_ID, CDBLogType::LT_UserInvited);
        const QList<quint32> rights = logIDs(m_ID, CDBLogType::LT_UserRightsChanged);
        QCOMPARE(invited.size(), 1);
        QCOMPARE(rights.size(), 1);
        // Counting all entries as well makes sure that nothing was logged besides the two kinds
        // fetched above.
        QCOMPARE(logIDs(m_ID).size(), 2);
        QCOMPARE(logMeta(invited.first(), CDBLogMetaType::LMT_UserID), qint64(ivy->getUserID()));
        // The rights are recorded in the second entry alone, so here the value reads -1 while the
        // rights entry reads 0x541.
        QCOMPARE(logMeta(invited.first(), CDBLogMetaType::LMT_NewUserRights), qint64(-1));
        QCOMPARE(logMeta(rights.first(), CDBLogMetaType::LMT_NewUserRights), qint64(0x541));
        // The UserID column names the member who invited, here the local one. The invited member
        // is found in the entry's metadata instead.
        QCOMPARE(logColumn(invited.first(), "UserID"), qint64(m_Fixture->localMember(m_ID).userID));
        // An entry written for a local action starts without the synchronized flag. An entry made
        // from a received event has it, see receivedInviteForActiveMember().
        QVERIFY(!(logColumn(invited.first(), "Flags") & CDBLogFlags::LF_Synchronized));

        const QList<CEvent> events = eventsOut(m_ID);
        CEvent invite = events.at(0);
        CEvent data = events.at(1);
        QCOMPARE(invite.m_InviteUserEvent.getUserName(), QStringLiteral("ivy"));
        QCOMPARE(invite.m_InviteUserEvent.getRegistrationEmail(), QStringLiteral("ivy@example.org"));
        QCOMPARE(invite.m_InviteUserEvent.getInviteUserTime(), eventTime());
        // Each queued event carries the ID of its own log entry: the invite that of the invited
        // entry, the user data that of the rights entry. Swapping them would tie an event to the
        // wrong entry.
        QCOMPARE(invite.m_Header.getLogID(), invited.first());
        QCOMPARE(int(data.m_SetUserDataEvent.getUserRights()), 0x541);
        QCOMPARE(data.m_SetUserDataEvent.getUserName(), QStringLiteral("ivy"));
        QCOMPARE(data.getEventTimeStamp(), eventTime());
        QCOMPARE(data.m_Header.getLogID(), rights.first());
        QCOMPARE(invite.getUserGlobalID(), localDevice());
        // Queuing the events must also schedule the message builder of this Space in the queue for
        // urgent tasks.
        QCOMPARE(CSpaceTestAccess::task(*m_Space, CTask::TaskMessageBuilder)->getCurrentScheduleInfo().getQueue(),
            (*m_Tasks)->asapQ());
        // The member stays one.
        QCOMPARE(m_Space->getUserByUserName(QStringLiteral("ivy")), ivy);
    }

    // Someone to invite must be given by name or by e-mail. Sending is requested here, so the
    // empty queue and log show that the call gives up before it writes either.
    void inviteWithNeitherNameNorEmail()
    {
        CLogCapture log;
        QVERIFY(!users()->inviteUser(m_ID, QString(), QString(), QString(), eventTime(), true,
            CRightMap::ERightFlags(0x541), nullptr, nullptr));
        QVERIFY(eventOutTypes(m_ID).isEmpty());
        QVERIFY(logIDs(m_ID).isEmpty());
    }

    // A received event and the wish to send one exclude each other. The call is refused before
    // anything is written, so ivy must not be a member afterwards.
    void sendEventWithReceivedEventRefused()
    {
        CLogCapture log;
        CEvent event = inviteTestEvent("dev-x", QStringLiteral("ivy"), QString());
        QVERIFY(!users()->inviteUser(m_ID, QStringLiteral("ivy"), QString(), QString(), eventTime(), true,
            CRightMap::ERightFlags(0x541), nullptr, &event));
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("!(send_event && event)")});
        QVERIFY(!m_Space->getUserByUserName(QStringLiteral("ivy")));
    }

    // Inviting someone the Space already knows never lowers an active member to invited, while the
    // other three states become invited. Only a user marked as not in the Space counts as newly
    // created and has the ID reported.
    void inviteAgain_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("createdReported");
        QTest::newRow("active stays active") << int(CSpaceUser::U_ACTIVE) << int(CSpaceUser::U_ACTIVE) << false;
        QTest::newRow("inactive") << int(CSpaceUser::U_INACTIVE) << int(CSpaceUser::U_INVITED) << false;
        QTest::newRow("kicked") << int(CSpaceUser::U_KICKED) << int(CSpaceUser::U_INVITED) << false;
        QTest::newRow("not in space") << int(CSpaceUser::U_NOT_IN_SPACE) << int(CSpaceUser::U_INVITED) << true;
    }

    void inviteAgain()
    {
        QFETCH(int, status);
        QFETCH(int, expected);
        QFETCH(bool, createdReported);
        const CSpaceFixture::Member gina
            = addMember(QStringLiteral("gina"), QString(), CSpaceUser::UStatus(status), 0x541);
        // Set beforehand so that the last check can tell that the invitation cleared the flag.
        users()->updateAddressFlag(gina.addressID, CUserAddress::A_Invisible, true);
        // Starts at 77, so the expected 0 for a member who is merely invited again has to be
        // written by the call.
        quint32 created = 77;
        QVERIFY(users()->inviteUser(m_ID, QStringLiteral("gina"), QString(), QString(), eventTime(), false,
            CRightMap::ERightFlags(0x541), &created, nullptr));
        QCOMPARE(created, createdReported ? gina.userID : 0u);
        QCOMPARE(int(m_Space->getUser(gina.userID)->getUserStatus()), expected);
        // The local owner may see members in an active Space.
        QVERIFY(!(users()->getAddress(gina.addressID).getFlags() & CUserAddress::A_Invisible));
    }

    // The counterpart to the end of inviteAgain(): when the local member lacks the right to see
    // others, an invitation must leave the address invisible.
    void invisibleKeptWithoutMemberVisibleRight()
    {
        // Both steps are needed. An owner can do more than the stored rights say, so ownership is
        // removed first; then 0x540 is stored, which is 0x541 without its lowest bit.
        QVERIFY(m_Space->setSpaceOwnerInDB(0, false));
        QVERIFY(m_Space->getUser(m_Fixture->localMember(m_ID).userID)->setUserRights(m_Space.data(), false, 0x540));
        const CSpaceFixture::Member gina = addMember(QStringLiteral("gina"), QString(), CSpaceUser::U_INACTIVE, 0x541);
        users()->updateAddressFlag(gina.addressID, CUserAddress::A_Invisible, true);
        QVERIFY(users()->inviteUser(m_ID, QStringLiteral("gina"), QString(), QString(), eventTime(), false,
            CRightMap::ERightFlags(0x541), nullptr, nullptr));
        QVERIFY(users()->getAddress(gina.addressID).getFlags() & CUserAddress::A_Invisible);
    }

    // ---- Received invite events -------------------------------------------

    void receivedInviteForActiveMember()
    {
        // Bob is active already, so the event can't change his status, but it must still be logged
        // and signalled. Carol gets a device because she is the one who creates the event.
        const CSpaceFixture::Member bob = addMember(QStringLiteral("bob"), QString(), CSpaceUser::U_ACTIVE, 0x541);
        const CSpaceFixture::Member carol
            = addMember(QStringLiteral("carol"), QString(), CSpaceUser::U_ACTIVE, 0x753, QStringLiteral("dev-carol"));
        // Created after both members were added, so the single signal counted below comes from the
        // event.
        QSignalSpy added(users(), &CUserManager::doUserAdded);

        QVERIFY(users()->handleInviteUser(m_ID, inviteTestEvent("dev-carol", QStringLiteral("bob"), QString())));

        QCOMPARE(m_Space->getUser(bob.userID)->getUserStatus(), CSpaceUser::U_ACTIVE);
        const QList<quint32> entries = logIDs(m_ID);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(logColumn(entries.first(), "Type"), qint64(CDBLogType::LT_UserInvited));
        // The entry came in with a received event, so it is marked synchronized from the start,
        // and nothing is queued for sending.
        QVERIFY(logColumn(entries.first(), "Flags") & CDBLogFlags::LF_Synchronized);
        // The creator's device dev-carol was resolved to Carol, who is logged as the inviter. Bob,
        // the invited one, is in the metadata.
        QCOMPARE(logColumn(entries.first(), "UserID"), qint64(carol.userID));
        QCOMPARE(logMeta(entries.first(), CDBLogMetaType::LMT_UserID), qint64(bob.userID));
        QCOMPARE(added.size(), 1);
        QCOMPARE(added.first().at(1).toUInt(), bob.userID);
        QVERIFY(eventOutTypes(m_ID).isEmpty());
    }

    // An invite that this device wrote may come back to it from the log. The member is created if
    // missing, but no log entry is added, since the sending side has already written one, as in
    // prepareThenSend().
    void ownInviteReadBack()
    {
        QVERIFY(users()->handleInviteUser(m_ID, inviteTestEvent(localDevice(), QStringLiteral("ivy"), QString())));
        QSharedPointer<CSpaceUser> ivy = m_Space->getUserByUserName(QStringLiteral("ivy"));
        QVERIFY(ivy);
        QCOMPARE(ivy->getUserStatus(), CSpaceUser::U_INVITED);
        QVERIFY(logIDs(m_ID).isEmpty());
    }

    // A user unknown here gets an address entry and is added as invited, but with rights 0,
    // because an invite event carries no rights.
    void receivedInviteOfNonMember()
    {
        addMember(QStringLiteral("carol"), QString(), CSpaceUser::U_ACTIVE, 0x7FF, QStringLiteral("dev-carol"));
        const int addresses = users()->getAllAddressIDs().size();
        QVERIFY(users()->handleInviteUser(m_ID,
            inviteTestEvent("dev-carol", QStringLiteral("newbie"), QStringLiteral("newbie@example.org"))));
        QSharedPointer<CSpaceUser> newbie = m_Space->getUserByUserName(QStringLiteral("newbie"));
        QVERIFY(newbie);
        QCOMPARE(newbie->getUserStatus(), CSpaceUser::U_INVITED);
        QCOMPARE(newbie->getUserRights(), 0u);
        QCOMPARE(users()->getAllAddressIDs().size(), addresses + 1);

        // The set-user-data event that follows it in the log gives the rights.
        QVERIFY(users()->handleSetUserData(
            m_ID, setUserDataEvent("dev-carol", QStringLiteral("newbie"), QString(), 0x541)));
        // The pointer fetched before the second event shows the new rights, so the handler changed
        // the existing member object and did not replace it.
        QCOMPARE(newbie->getUserRights(), 0x541u);
    }

    // Decides whose invite events count. The inviter must be active and hold the right 0x002:
    // 0x753 contains that bit, 0x541 and 0x001 do not. Three cases pass without the bit: the
    // inviter is the owner, the event is internal, or the Space has no owner.
    void inviters_data()
    {
        QTest::addColumn<quint32>("inviterRights");
        QTest::addColumn<int>("inviterStatus");
        QTest::addColumn<bool>("inviterIsOwner");
        QTest::addColumn<int>("origin");
        QTest::addColumn<bool>("owned");
        QTest::addColumn<bool>("applied");
        const int active = CSpaceUser::U_ACTIVE;
        const int log = CEventType::EO_Log;
        QTest::newRow("superuser") << 0x753u << active << false << log << true << true;
        QTest::newRow("invite right only") << 0x002u << active << false << log << true << true;
        QTest::newRow("read/write") << 0x541u << active << false << log << true << false;
        QTest::newRow("read only") << 0x001u << active << false << log << true << false;
        // The rights would be enough here, so this row shows that an inactive member can't use
        // them.
        QTest::newRow("inactive superuser")
            << 0x753u << int(CSpaceUser::U_INACTIVE) << false << log << true << false;
        QTest::newRow("owner with read/write stored") << 0x541u << active << true << log << true << true;
        QTest::newRow("internal event") << 0x541u << active << false << int(CEventType::EO_Internal) << true << true;
        QTest::newRow("Space without owner") << 0x541u << active << false << log << false << true;
    }

    void inviters()
    {
        QFETCH(quint32, inviterRights);
        QFETCH(int, inviterStatus);
        QFETCH(bool, inviterIsOwner);
        QFETCH(int, origin);
        QFETCH(bool, owned);
        QFETCH(bool, applied);
        const CSpaceFixture::Member inviter = addMember(QStringLiteral("inviter"), QString(),
            CSpaceUser::UStatus(inviterStatus), inviterRights, QStringLiteral("dev-inviter"));
        // The owner is set after the member was added, because the call needs the member's user
        // ID. The rows with owned set to false then remove the owner by setting 0.
        if (inviterIsOwner)
            QVERIFY(m_Space->setSpaceOwnerInDB(inviter.userID, false));
        if (!owned)
            QVERIFY(m_Space->setSpaceOwnerInDB(0, false));
        // Counted after the inviter was added, so a difference at the end could only come from the
        // invited user.
        const int addresses = users()->getAllAddressIDs().size();
        QSignalSpy added(users(), &CUserManager::doUserAdded);
        CLogCapture log;

        // The handler returns true even when it refuses the invitation. The result therefore can't
        // tell the two apart, and the checks below look at the member, the log text and the
        // signal.
        QVERIFY(users()->handleInviteUser(m_ID, inviteTestEvent("dev-inviter", QStringLiteral("ivy"),
            QStringLiteral("ivy@example.org"), CEventType::EventOrigin(origin))));

        QCOMPARE(m_Space->getUserByUserName(QStringLiteral("ivy")) != nullptr, applied);
        QCOMPARE(log.contains(QStringLiteral("Invitation refused")), !applied);
        QCOMPARE(added.size(), applied ? 1 : 0);
        // A refused event must leave no trace in the database: no log entry and no address entry
        // for ivy.
        if (!applied) {
            QVERIFY(logIDs(m_ID).isEmpty());
            QCOMPARE(users()->getAllAddressIDs().size(), addresses);
        }
    }

    // ---- A crash inside the invitation events ------------------------------

    void killedInsideTheTransaction_data()
    {
        // Names the table at whose write the probe is stopped. A suffix such as #2 picks the
        // second write to that table, and an empty name lets the probe run to its end.
        QTest::addColumn<QString>("blockTable");
        QTest::newRow("at the first entry") << QStringLiteral("tbl_log");
        QTest::newRow("at the first queued event") << QStringLiteral("tbl_eventout");
        QTest::newRow("at the second queued event") << QStringLiteral("tbl_eventout#2");
        QTest::newRow("at the second entry") << QStringLiteral("tbl_log#2");
        QTest::newRow("not killed") << QString();
    }

    void killedInsideTheTransaction()
    {
        QFETCH(QString, blockTable);
        CMemberProbeRun run;
        // The counts below are read through the run object once the probe has ended, so they show
        // what the database kept.
        QVERIFY(run.run(QStringLiteral("invite"), blockTable));
        const quint32 space = run.value("SPACE").toUInt();
        const qint64 entries = run.scalar(QStringLiteral("SELECT COUNT(*) FROM tbl_log WHERE SpaceID = %1").arg(space));
        const qint64 events
            = run.scalar(QStringLiteral("SELECT COUNT(*) FROM tbl_eventout WHERE SpaceID = %1").arg(space));
        // Written before the transaction for the events starts, so the member must be there in
        // every row, even when the probe was killed at the first entry.
        const qint64 members = run.scalar(QStringLiteral("SELECT COUNT(*) FROM tbl_user WHERE UserSpaceID = %1 "
                                                         "AND UserStatus = 2")
                                              .arg(space));
        // The member was written before the events began.
        QCOMPARE(members, qint64(1));
        // Either both log entries and both events are stored or none of them. When killed at
        // tbl_log#2, for example, one entry had already been written, yet the count must be 0
        // because the transaction never committed.
        if (blockTable.isEmpty()) {
            QCOMPARE(entries, qint64(2));
            QCOMPARE(events, qint64(2));
        } else {
            QCOMPARE(entries, qint64(0));
            QCOMPARE(events, qint64(0));
        }
    }
};

// The moc file is included below because the class with Q_OBJECT is declared in this source file
// and not in a header.
KM_TEST_MAIN(TestInvite)
#include "tst_invite.moc"
