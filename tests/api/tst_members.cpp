/*
 * Exercises the HTTP API functions that list, show and kick the members of a Space or change their
 * permission level. Requests go through a client to a running agent, and the tests compare the
 * reply and, for changes, the rights stored in the Space and the calls recorded by CRegServer.
 * init() builds a new fixture, login and client for each data row; a test then calls space() to
 * choose the local user's rights before it uses spaceID(), addressOf() or storedRights().
 * CRegServer is process-wide, so cleanup() resets what a row left there. The tests at the end call
 * CJsonApi directly instead of posting.
 */
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "db/RightMap.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Cont.h"
#include "support/ApiStepRunner.h"
#include "support/ApiTestClient.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TestMain.h"

// Who a request names in a Space made by space().
enum MembersTarget {
    MembersTargetSelf, // the local user
    MembersTargetPlain, // "bob", stored rights readWrite
    MembersTargetMaster, // "max", stored rights Master-User
    MembersTargetOwner, // "olivia", the Space's owner, stored rights read
    MembersTargetUnknown, // an address ID no member has
};

namespace {

// Has to stay clear of the address IDs the fixture hands out, or the "unknown member" rows would
// hit a real member. The expected error texts in the kick and permission level rows spell the
// number out, so change them together.
constexpr quint32 kMembersUnknownAddress = 99999;
// The low eleven bits. The Master-User value 0xFFF has one bit more, 0x800, so an administrator's
// rights do not cover a Master-User's.
constexpr quint32 kMembersAdministrator = 0x7FF;

} // namespace

// Lets the enum travel through QVariant, which QTest::addColumn and QFETCH need for the "target"
// columns. The macro has to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(MembersTarget)

// The member functions over loopback with a real "api" session, on Spaces
// of a real database whose local user (the fixture's) has chosen rights.
class TestMembers : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CApiTestClient> m_Client;
    // Null until space() has run in the current test; spaceID() and storedRights() dereference it
    // without a check.
    QSharedPointer<CSpace> m_Space;
    // Filled by space() for four of the five targets. MembersTargetUnknown has no entry, so
    // value() would give a default-constructed Member for it; addressOf() handles that target
    // separately.
    QMap<MembersTarget, CSpaceFixture::Member> m_Members;

    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // Adds a member with one default device to the current Space. The result is not entered in
    // m_Members, so tests that add further members keep the returned value themselves. A userID of
    // 0 in it means that adding failed.
    CSpaceFixture::Member addMember(
        const QString &name, quint32 rights, CSpaceUser::UStatus status = CSpaceUser::U_ACTIVE)
    {
        CSpaceFixture::MemberOptions options;
        options.userName = name;
        options.rights = rights;
        options.status = status;
        options.devices << CSpaceFixture::DeviceOptions();
        return m_Fixture->addMember(spaceID(), options);
    }

    // A Space whose local user holds `localRights` (not its owner) with the
    // members "bob" (readWrite), "max" (Master-User) and "olivia", the owner
    // with stored rights "read".
    bool space(quint32 localRights)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Team");
        options.localRights = localRights;
        // Ownership goes to "olivia" below, so that the local user's abilities come from
        // localRights alone. An owner counts as administrator whatever its stored rights, which
        // would make rows such as space(0) meaningless.
        options.localOwner = false;
        m_Space = m_Fixture->addSpace(options);
        if (!m_Space)
            return false;
        m_Members.clear();
        m_Members.insert(MembersTargetSelf, m_Fixture->localMember(spaceID()));
        m_Members.insert(MembersTargetPlain, addMember(QStringLiteral("bob"), 0x541));
        m_Members.insert(MembersTargetMaster, addMember(QStringLiteral("max"), 0xFFF));
        m_Members.insert(MembersTargetOwner, addMember(QStringLiteral("olivia"), 0x001));
        // Covers the local member as well as the three added ones, so a fixture problem shows up
        // as a failed space() and not as a puzzling API answer later.
        for (const CSpaceFixture::Member &member : qAsConst(m_Members)) {
            if (member.userID == 0)
                return false;
        }
        // Written straight into the Space's data, and last, because olivia's user ID is known only
        // once she has been added. The return value reads it back through the public getter, which
        // is what confirms the change took effect.
        CSpaceTestAccess::data(*m_Space).m_SpaceOwner = m_Members.value(MembersTargetOwner).userID;
        return m_Space->getSpaceOwner() == m_Members.value(MembersTargetOwner).userID;
    }

    quint32 addressOf(MembersTarget target) const
    {
        // The request parameters carry address IDs, while the Space and the registration server
        // calls work with user IDs. A Member holds both, and this helper gives the one that goes
        // into a request.
        return target == MembersTargetUnknown ? kMembersUnknownAddress : m_Members.value(target).addressID;
    }

    quint32 storedRights(MembersTarget target) const
    {
        const QSharedPointer<CSpaceUser> user = m_Space->getUser(m_Members.value(target).userID);
        // The fallback for a user the Space does not have lies outside the twelve bits used for
        // rights here, so it cannot equal an expected value. Zero would not do, since it is the
        // valid level "none".
        return user ? user->getUserRights() : 0xDEAD;
    }

    CApiTestReply post(const QString &function, const QVariantMap &parameters) const
    {
        return m_Client->postJson(function, parameters);
    }

    static QString errorOf(const CApiTestReply &reply)
    {
        // Joins code and text so that one comparison checks both, for example "30 Insufficient
        // rights". Error code 0 gives an empty string, which is also how the data rows say that
        // success is expected.
        return reply.error() == 0 ? QString() : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

    // The address IDs of a list answer, sorted.
    static QList<quint32> addressIDs(const QVariant &answer)
    {
        QList<quint32> ids;
        // getSpaceMembers answers with objects and getSpaceMemberIds with bare numbers; taking
        // both forms lets one test body serve the two functions. Duplicates are kept, so a member
        // listed twice makes the comparison fail.
        for (const QVariant &element : answer.toList())
            ids << (element.type() == QVariant::Map ? element.toMap().value(QStringLiteral("addressId")).toUInt()
                                                    : element.toUInt());
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    QList<quint32> addresses(std::initializer_list<quint32> ids) const
    {
        // Sorted in the same way as addressIDs(), so the comparison does not depend on the order
        // in which the members are listed or named.
        QList<quint32> list(ids);
        std::sort(list.begin(), list.end());
        return list;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // The agent is started once for the whole run, while the fixture and the client are
        // rebuilt for each data row in init().
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        // The login has to match the registration the fixture has just created, so it follows the
        // fixture and comes before the client, whose session is checked right after it is made.
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        // The result is dropped on purpose: it clears calls recorded while logging in and opening
        // the session, so that tests can compare the complete list with what their own request
        // caused.
        CRegServer::instance()->takeCallsForTesting();
    }

    void cleanup()
    {
        // Takes back the failure ordered by the "kick fails" row. If the request never got as far
        // as the call, the order would otherwise still be pending and hit a later row.
        CRegServer::instance()->setCallFailsForTesting(QStringLiteral("sendKickUser"), 0);
        CRegServer::instance()->takeCallsForTesting();
        m_Client.reset();
        // The test's reference to the Space is dropped before the fixture that created it goes
        // away, and the client before both.
        m_Space.clear();
        m_Fixture.reset();
    }

    // ---- Space IDs --------------------------------------------------------------

    void spaceIdChecked_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QVariant>("spaceId");
        QTest::addColumn<QString>("error");
        const QString absent = QStringLiteral("40 Invalid Parameter: 'spaceId' = 0");
        const QString huge = QStringLiteral("21 Invalid parameter");
        const QString unknown = QStringLiteral("40 Invalid Parameter: 'spaceId' = 4711");
        // Five functions with five kinds of ID give 25 rows. An absent ID is reported exactly like
        // 0. 4294967295 and 2147483648 (2^31, one more than a signed 32-bit number holds) are
        // refused with error 21, while 4711 is well formed but names no Space and gets error 40.
        for (const char *function :
            {"getSpaceMembers", "getSpaceMemberIds", "getMember", "kickMember", "setMemberPermissionLevel"}) {
            QTest::addRow("%s absent", function) << QString::fromLatin1(function) << QVariant() << absent;
            QTest::addRow("%s zero", function) << QString::fromLatin1(function) << QVariant(0) << absent;
            QTest::addRow("%s 4294967295", function)
                << QString::fromLatin1(function) << QVariant(4294967295u) << huge;
            QTest::addRow("%s 2147483648", function)
                << QString::fromLatin1(function) << QVariant(2147483648u) << huge;
            QTest::addRow("%s unknown", function) << QString::fromLatin1(function) << QVariant(4711) << unknown;
        }
    }

    void spaceIdChecked()
    {
        QFETCH(QString, function);
        QFETCH(QVariant, spaceId);
        QFETCH(QString, error);
        QVERIFY(space(kMembersAdministrator));
        // The other parameters are valid and the caller is an administrator, so the Space ID is
        // the one thing that can be refused. Both are sent to all five functions, including those
        // that have no use for them.
        QVariantMap parameters {{QStringLiteral("addressId"), addressOf(MembersTargetPlain)},
            {QStringLiteral("permissionLevel"), QStringLiteral("read")}};
        // An invalid QVariant stands for "absent": the key is left out of the request instead of
        // being sent with a null value.
        if (spaceId.isValid())
            parameters.insert(QStringLiteral("spaceId"), spaceId);
        const CApiTestReply reply = post(function, parameters);
        QVERIFY(reply.received);
        QCOMPARE(errorOf(reply), error);
        QVERIFY(reply.status >= 400);
        // A refused request must leave no trace: bob keeps his rights and no call went to the
        // registration server. This matters for kickMember and setMemberPermissionLevel, which run
        // through the same rows.
        QCOMPARE(storedRights(MembersTargetPlain), 0x541u);
        QVERIFY(CRegServer::instance()->takeCallsForTesting().isEmpty());
    }

    // ---- The lists --------------------------------------------------------------

    void listsSkipHiddenEntries_data()
    {
        QTest::addColumn<QString>("function");
        QTest::newRow("getSpaceMembers") << QStringLiteral("getSpaceMembers");
        QTest::newRow("getSpaceMemberIds") << QStringLiteral("getSpaceMemberIds");
    }

    void listsSkipHiddenEntries()
    {
        QFETCH(QString, function);
        QVERIFY(space(kMembersAdministrator));
        // Two separate reasons for hiding an entry: "gone" has a member status that says it is not
        // in the Space, while "ghost" is an active member whose address carries the invisible flag
        // in the user manager. Neither is in m_Members.
        const CSpaceFixture::Member gone = addMember(QStringLiteral("gone"), 0x541, CSpaceUser::U_NOT_IN_SPACE);
        const CSpaceFixture::Member ghost = addMember(QStringLiteral("ghost"), 0x541);
        QVERIFY(gone.userID != 0 && ghost.userID != 0);
        CUserManager::instance()->updateAddressFlag(ghost.addressID, CUserAddress::A_Invisible, true);
        // Reads the flag back, so that a flag that was not set is reported here and not as a wrong
        // list further down.
        QVERIFY(CUserManager::instance()->getAddress(ghost.addressID).getFlags().testFlag(CUserAddress::A_Invisible));

        const CApiTestReply reply = post(function, {{QStringLiteral("spaceId"), spaceID()}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(addressIDs(reply.json),
            addresses({addressOf(MembersTargetSelf), addressOf(MembersTargetPlain), addressOf(MembersTargetMaster),
                addressOf(MembersTargetOwner)}));
        // Each member once.
        QCOMPARE(reply.json.toList().size(), 4);

        // getMember answers both to a user who may see members.
        for (const CSpaceFixture::Member &member : {gone, ghost}) {
            const CApiTestReply one = post(QStringLiteral("getMember"),
                {{QStringLiteral("spaceId"), spaceID()}, {QStringLiteral("addressId"), member.addressID}});
            QCOMPARE(errorOf(one), QString());
            QCOMPARE(one.map().value(QStringLiteral("addressId")).toUInt(), member.addressID);
        }
    }

    void memberViews()
    {
        QVERIFY(space(kMembersAdministrator));
        const CApiTestReply reply = post(QStringLiteral("getSpaceMembers"), {{QStringLiteral("spaceId"), spaceID()}});
        QCOMPARE(reply.status, 200);
        QMap<quint32, QString> levels;
        for (const QVariant &element : reply.json.toList()) {
            const QVariantMap view = element.toMap();
            QCOMPARE(view.value(QStringLiteral("spaceId")).toUInt(), spaceID());
            QCOMPARE(view.value(QStringLiteral("status")).toString(), QStringLiteral("active"));
            // Keyed by address ID, so list order does not matter. A repeated member would
            // overwrite its own entry unnoticed here; listsSkipHiddenEntries() checks the count
            // for that.
            levels.insert(view.value(QStringLiteral("addressId")).toUInt(),
                view.value(QStringLiteral("permissionLevel")).toString());
        }
        QMap<quint32, QString> expected;
        expected.insert(addressOf(MembersTargetSelf), QStringLiteral("administrator"));
        expected.insert(addressOf(MembersTargetPlain), QStringLiteral("readWrite"));
        expected.insert(addressOf(MembersTargetMaster), QStringLiteral("masterUser"));
        // The owner counts as administrator whatever its stored rights.
        expected.insert(addressOf(MembersTargetOwner), QStringLiteral("administrator"));
        QCOMPARE(levels, expected);
    }

    void withoutReadOnlyTheLocalUser_data()
    {
        QTest::addColumn<QString>("function");
        QTest::newRow("getSpaceMembers") << QStringLiteral("getSpaceMembers");
        QTest::newRow("getSpaceMemberIds") << QStringLiteral("getSpaceMemberIds");
    }

    void withoutReadOnlyTheLocalUser()
    {
        QFETCH(QString, function);
        // With no rights at all the lists still answer 200 and contain the caller's own entry;
        // they shorten the result rather than refuse the request.
        QVERIFY(space(0));
        const CApiTestReply reply = post(function, {{QStringLiteral("spaceId"), spaceID()}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(addressIDs(reply.json), addresses({addressOf(MembersTargetSelf)}));
    }

    // A user who may not see the members cannot read them one by one either.
    void getMemberHidesWhatTheListHides_data()
    {
        QTest::addColumn<quint32>("localRights");
        QTest::addColumn<MembersTarget>("target");
        QTest::addColumn<QString>("error");
        // The %1 is filled in by the test body, because the address ID does not exist until
        // space() has run. A hidden member gets the same error as an unknown one, so the answer
        // does not reveal that the member exists.
        QTest::newRow("no read: other member") << 0u << MembersTargetPlain
                                               << QStringLiteral("42 Invalid Parameter: 'addressId' = %1");
        QTest::newRow("no read: master") << 0u << MembersTargetMaster
                                         << QStringLiteral("42 Invalid Parameter: 'addressId' = %1");
        QTest::newRow("no read: itself") << 0u << MembersTargetSelf << QString();
        // The single bit 0x1 is enough to see the others; with 0 the caller can fetch just itself.
        QTest::newRow("read: other member") << 1u << MembersTargetPlain << QString();
        QTest::newRow("unknown member") << kMembersAdministrator << MembersTargetUnknown
                                        << QStringLiteral("42 Invalid Parameter: 'addressId' = %1");
    }

    void getMemberHidesWhatTheListHides()
    {
        QFETCH(quint32, localRights);
        QFETCH(MembersTarget, target);
        QFETCH(QString, error);
        QVERIFY(space(localRights));
        const CApiTestReply reply = post(QStringLiteral("getMember"),
            {{QStringLiteral("spaceId"), spaceID()}, {QStringLiteral("addressId"), addressOf(target)}});
        QVERIFY(reply.received);
        if (!error.isEmpty()) {
            QCOMPARE(errorOf(reply), error.arg(addressOf(target)));
            return;
        }
        QCOMPARE(errorOf(reply), QString());
        QCOMPARE(reply.map().value(QStringLiteral("addressId")).toUInt(), addressOf(target));
        QCOMPARE(reply.map().value(QStringLiteral("spaceId")).toUInt(), spaceID());
    }

    // ---- Removing a member ------------------------------------------------------

    void kickMember_data()
    {
        QTest::addColumn<quint32>("localRights");
        QTest::addColumn<MembersTarget>("target");
        QTest::addColumn<bool>("kickFails");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("result");
        const QString refused = QStringLiteral("30 Insufficient rights");
        QTest::newRow("member") << kMembersAdministrator << MembersTargetPlain << false << QString() << true;
        // Olivia owns the Space but has stored rights 0x001, and the kick is accepted. The
        // Master-User row below, with 0xFFF, is refused.
        QTest::newRow("owner with lower rights")
            << kMembersAdministrator << MembersTargetOwner << false << QString() << true;
        // A failure at the registration server is not an API error: the reply is still 200, with
        // "result" set to false.
        QTest::newRow("kick fails") << kMembersAdministrator << MembersTargetPlain << true << QString() << false;
        QTest::newRow("local user") << kMembersAdministrator << MembersTargetSelf << false << refused << false;
        QTest::newRow("master user") << kMembersAdministrator << MembersTargetMaster << false << refused << false;
        // 0x753 lacks the bits 0x80, 0x20, 0x08 and 0x04 of an administrator's 0x7FF. That is
        // enough to lose the right to kick, although it covers bob's 0x541 completely.
        QTest::newRow("without the kick right") << 0x753u << MembersTargetPlain << false << refused << false;
        QTest::newRow("unknown member") << kMembersAdministrator << MembersTargetUnknown << false
                                        << QStringLiteral("42 Invalid Parameter: 'addressId' = 99999") << false;
    }

    void kickMember()
    {
        QFETCH(quint32, localRights);
        QFETCH(MembersTarget, target);
        QFETCH(bool, kickFails);
        QFETCH(QString, error);
        QFETCH(bool, result);
        QVERIFY(space(localRights));
        if (kickFails)
            CRegServer::instance()->setCallFailsForTesting(QStringLiteral("sendKickUser"), 1);
        const CApiTestReply reply = post(QStringLiteral("kickMember"),
            {{QStringLiteral("spaceId"), spaceID()}, {QStringLiteral("addressId"), addressOf(target)}});
        QVERIFY(reply.received);
        // Taken before the checks because both outcomes need it: a refusal must have made no call,
        // a success exactly one.
        const QStringList calls = CRegServer::instance()->takeCallsForTesting();
        if (!error.isEmpty()) {
            QCOMPARE(errorOf(reply), error);
            QVERIFY2(calls.isEmpty(), qPrintable(calls.join(QLatin1Char('\n'))));
            return;
        }
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), result}}));
        // In this row just the reply is checked, not whether the failed call was recorded.
        if (kickFails)
            return;
        // The request named the member by address ID, but the call carries the Space ID and the
        // member's user ID. Comparing the whole list also rules out a second call.
        QCOMPARE(calls,
            QStringList {QStringLiteral("sendKickUser %1 %2 0").arg(spaceID()).arg(m_Members.value(target).userID)});
    }

    // ---- Changing a member's permission level -----------------------------------

    void setMemberPermissionLevel_data()
    {
        QTest::addColumn<quint32>("localRights");
        QTest::addColumn<MembersTarget>("target");
        QTest::addColumn<QVariant>("level");
        QTest::addColumn<QString>("error");
        QTest::addColumn<quint32>("rightsAfter");
        const QString refused = QStringLiteral("30 Insufficient rights");
        // Bob's starting rights, expected after each refusal aimed at him. In the unknown member
        // row the value is a filler, as the test returns before it compares rights.
        const quint32 unchanged = 0x541;
        QTest::newRow("superuser by an administrator")
            << kMembersAdministrator << MembersTargetPlain << QVariant(QStringLiteral("superuser")) << QString()
            << 0x753u;
        QTest::newRow("read by an administrator")
            << kMembersAdministrator << MembersTargetPlain << QVariant(QStringLiteral("read")) << QString() << 0x1u;
        // The name is known, so the answer is 30 and not the 21 of an unreadable level. A
        // Master-User's 0xFFF includes bit 0x800, which the administrator's 0x7FF does not have.
        QTest::newRow("masterUser") << kMembersAdministrator << MembersTargetPlain
                                    << QVariant(QStringLiteral("masterUser")) << refused << unchanged;
        // Level names are case-sensitive, and the error repeats the text as it was sent.
        QTest::newRow("capital R") << kMembersAdministrator << MembersTargetPlain
                                   << QVariant(QStringLiteral("ReadWrite"))
                                   << QStringLiteral("21 Invalid Parameter: 'permissionLevel' = ReadWrite") << unchanged;
        // Here the key is sent with an empty text, while the next row leaves it out. Both give the
        // same error.
        QTest::newRow("empty level") << kMembersAdministrator << MembersTargetPlain << QVariant(QString())
                                     << QStringLiteral("21 Invalid Parameter: 'permissionLevel' = ") << unchanged;
        QTest::newRow("no level") << kMembersAdministrator << MembersTargetPlain << QVariant()
                                  << QStringLiteral("21 Invalid Parameter: 'permissionLevel' = ") << unchanged;
        // Both parameters are wrong and the member is the one reported, which fixes the order of
        // the checks: address ID first, then level.
        QTest::newRow("unknown member and level")
            << kMembersAdministrator << MembersTargetUnknown << QVariant(QStringLiteral("bogus"))
            << QStringLiteral("42 Invalid Parameter: 'addressId' = 99999") << unchanged;
        QTest::newRow("superuser by readWrite") << 0x541u << MembersTargetPlain
                                                << QVariant(QStringLiteral("superuser")) << refused << unchanged;
        // The right to change rights, but only within one's own.
        QTest::newRow("beyond own rights") << 0x549u << MembersTargetPlain
                                           << QVariant(QStringLiteral("superuser")) << refused << unchanged;
        QTest::newRow("within own rights")
            << 0x549u << MembersTargetPlain << QVariant(QStringLiteral("read")) << QString() << 0x1u;
        // Even lowering one's own level is refused, and the local user keeps 0x7FF.
        QTest::newRow("local user") << kMembersAdministrator << MembersTargetSelf
                                    << QVariant(QStringLiteral("read")) << refused << kMembersAdministrator;
        QTest::newRow("master user") << kMembersAdministrator << MembersTargetMaster
                                     << QVariant(QStringLiteral("read")) << refused << 0xFFFu;
    }

    void setMemberPermissionLevel()
    {
        QFETCH(quint32, localRights);
        QFETCH(MembersTarget, target);
        QFETCH(QVariant, level);
        QFETCH(QString, error);
        QFETCH(quint32, rightsAfter);
        QVERIFY(space(localRights));
        QVariantMap parameters {{QStringLiteral("spaceId"), spaceID()}, {QStringLiteral("addressId"), addressOf(target)}};
        if (level.isValid())
            parameters.insert(QStringLiteral("permissionLevel"), level);
        const CApiTestReply reply = post(QStringLiteral("setMemberPermissionLevel"), parameters);
        QVERIFY(reply.received);
        if (!error.isEmpty()) {
            QCOMPARE(errorOf(reply), error);
        } else {
            QCOMPARE(reply.status, 200);
            QCOMPARE(reply.map(), (QVariantMap {{QStringLiteral("result"), true}}));
        }
        // An unknown member has no stored rights to compare; storedRights() would look up a
        // default-constructed Member.
        if (target == MembersTargetUnknown)
            return;
        QCOMPARE(storedRights(target), rightsAfter);
        if (error.isEmpty()) {
            // Reads the change back through the API as well, so the stored bits must translate
            // into the same level name that was sent: 0x753 has to come back as "superuser".
            const CApiTestReply view = post(QStringLiteral("getMember"),
                {{QStringLiteral("spaceId"), spaceID()}, {QStringLiteral("addressId"), addressOf(target)}});
            QCOMPARE(view.map().value(QStringLiteral("permissionLevel")), level);
        }
    }

    // ---- Dispatch ----------------------------------------------------------------

    void changesRefuseGet_data()
    {
        QTest::addColumn<QString>("function");
        QTest::newRow("kickMember") << QStringLiteral("kickMember");
        QTest::newRow("setMemberPermissionLevel") << QStringLiteral("setMemberPermissionLevel");
    }

    void changesRefuseGet()
    {
        QFETCH(QString, function);
        QVERIFY(space(kMembersAdministrator));
        // Carries the same valid parameters a POST would, so the HTTP method is the one thing
        // wrong. Error 2 must come before any change is made, as the two checks at the end
        // confirm.
        const QByteArray query = QStringLiteral("spaceId=%1&addressId=%2&permissionLevel=read")
                                     .arg(spaceID())
                                     .arg(addressOf(MembersTargetPlain))
                                     .toUtf8();
        const CApiTestReply reply = m_Client->get(function, query);
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), 2);
        QCOMPARE(storedRights(MembersTargetPlain), 0x541u);
        QVERIFY(CRegServer::instance()->takeCallsForTesting().isEmpty());
    }

    void sessionRequired_data()
    {
        QTest::addColumn<QString>("function");
        for (const char *function : {"getSpaceMembers", "getSpaceMemberIds", "getMember", "kickMember",
                 "setMemberPermissionLevel", "getSpacePermissionLevels"})
            QTest::newRow(function) << QString::fromLatin1(function);
    }

    void sessionRequired()
    {
        QFETCH(QString, function);
        QVERIFY(space(kMembersAdministrator));
        // Stays in force for this client; the next row gets a new one from init(). The parameters
        // below are valid, so error 50 can come from nothing but the absent session.
        m_Client->setSendSession(false);
        const CApiTestReply reply = post(function,
            {{QStringLiteral("spaceId"), spaceID()}, {QStringLiteral("addressId"), addressOf(MembersTargetPlain)},
                {QStringLiteral("permissionLevel"), QStringLiteral("read")}});
        QVERIFY(reply.received);
        QCOMPARE(reply.error(), 50);
        QCOMPARE(storedRights(MembersTargetPlain), 0x541u);
        QVERIFY(CRegServer::instance()->takeCallsForTesting().isEmpty());
    }

    // ---- Shared helpers ---------------------------------------------------------

    // The members are collected under the Space's read lock, which is gone
    // before the steps bound after getSpaceUsers run: those steps run
    // queries, and the database lock comes before a Space's. A writer on
    // another thread gets the Space while the step is still running.
    void spaceUsersDeliveredAfterTheReadLock()
    {
        QVERIFY(space(kMembersAdministrator));
        const QSharedPointer<CSpace> target = m_Space;
        std::atomic<bool> stepEnded {false};
        // The starting values are the failing ones: true here, -1 for delivered and false for
        // writerInsideStep. If the step or the writer does not run, the checks at the end fail
        // instead of passing by default.
        std::atomic<bool> writerSawStepEnded {true};
        std::atomic<int> delivered {-1};
        bool writerInsideStep = false;
        std::promise<void> writerIn;
        std::future<void> writerInFuture = writerIn.get_future();
        std::unique_ptr<std::thread> writer;
        CApiStepRunner runner;
        const QVariantMap reply = runner.run(
            [&](CJsonApi *api) {
                // The bound lambda is the step that runs after the members have been collected. It
                // starts the writer and then waits for it, so it can finish in time only if the
                // read lock has already been released.
                return api->getSpaceUsers(target->getSpaceID()) >>= [&](QList<QSharedPointer<CSpaceUser>> users) {
                    delivered = users.size();
                    writer.reset(new std::thread([&] {
                        target->debug_lockSpace(CSpace::LK_Write, __FILE__, __LINE__);
                        writerSawStepEnded = stepEnded.load();
                        target->unlockSpace();
                        // Set after the unlock, so once the future is ready the writer has both
                        // obtained the write lock and given it back.
                        writerIn.set_value();
                    }));
                    // The writer gets through while the step still runs.
                    writerInsideStep
                        = writerInFuture.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
                    stepEnded = true;
                    return pure(QVariant(true));
                };
            },
            QSharedPointer<CSpace>(), CApiStepRunner::Apply());
        // Null if the step did not run, and then there is nothing to join. The join comes before
        // the remaining checks because a failing check returns at once, and destroying a
        // std::thread that is still joinable ends the process.
        QVERIFY(writer);
        writer->join();
        QCOMPARE(reply.value(QStringLiteral("error")).toInt(), 0);
        QCOMPARE(delivered.load(), 4);
        QVERIFY(writerInsideStep);
        QVERIFY(!writerSawStepEnded.load());
    }

    void getRights_data()
    {
        QTest::addColumn<QVariantMap>("entry");
        QTest::addColumn<QString>("defaultRights");
        QTest::addColumn<bool>("known");
        QTest::addColumn<quint32>("rights");
        // Put into the flags before the call and different from the other expected values, so it
        // shows that getRights() leaves its output alone when it returns false.
        const quint32 untouched = 0xABC;
        QTest::newRow("read") << QVariantMap {{QStringLiteral("permissionLevel"), QStringLiteral("read")}}
                              << QString() << true << 0x1u;
        QTest::newRow("none") << QVariantMap {{QStringLiteral("permissionLevel"), QStringLiteral("none")}}
                              << QString() << true << 0x0u;
        QTest::newRow("administrator")
            << QVariantMap {{QStringLiteral("permissionLevel"), QStringLiteral("administrator")}} << QString()
            << true << 0x7FFu;
        QTest::newRow("capital letter")
            << QVariantMap {{QStringLiteral("permissionLevel"), QStringLiteral("Superuser")}} << QString() << false
            << untouched;
        // An empty text counts as an unknown level and fails; the default applies just when the
        // key itself is absent, as in the two rows below.
        QTest::newRow("empty text") << QVariantMap {{QStringLiteral("permissionLevel"), QString()}} << QString()
                                    << false << untouched;
        QTest::newRow("no key: built-in default") << QVariantMap() << QString() << true << 0x541u;
        // The setting holds the rights as decimal text: 1875 is 0x753. The entry is not empty but
        // has no "permissionLevel" key, so the "read" under the other key is ignored.
        QTest::newRow("no key: configured default")
            << QVariantMap {{QStringLiteral("other"), QStringLiteral("read")}} << QStringLiteral("1875") << true
            << 0x753u;
    }

    void getRights()
    {
        QFETCH(QVariantMap, entry);
        QFETCH(QString, defaultRights);
        QFETCH(bool, known);
        QFETCH(quint32, rights);
        CSettings *settings = CKernel::sSettings();
        const QString before = settings->getSettingAsString(CSetting::DEFAULT_INVITATION_RIGHTS);
        // An empty column leaves the setting as it is, so the built-in default row relies on no
        // other value having been configured before.
        if (!defaultRights.isEmpty())
            QVERIFY(settings->setSetting(CSetting::DEFAULT_INVITATION_RIGHTS, defaultRights));
        CRightMap::ERightFlags flags(0xABC);
        const bool ok = CJsonApi::getRights(entry, flags);
        // Restored before the comparisons, because a failing QCOMPARE returns from the function
        // and would leave the changed default in place for later rows.
        settings->setSetting(CSetting::DEFAULT_INVITATION_RIGHTS, before);
        QCOMPARE(ok, known);
        QCOMPARE(quint32(int(flags)), rights);
    }

    void missingRightsError()
    {
        QVariantMap reply;
        int status = 0;
        // Runs the error step inside a request handler without going through the network, and
        // collects the reply and the HTTP status through the two pointers.
        CApiStepRunner::inHandler([](CJsonApi *api) { return api->missingRightsError(); }, "/api/", QByteArray(),
            &reply, &status);
        QCOMPARE(reply.value(QStringLiteral("error")).toInt(), 30);
        QCOMPARE(reply.value(QStringLiteral("error_message")).toString(), QStringLiteral("Insufficient rights"));
        // Compared with the API's own mapping from error to status, so the test ties the two
        // together without fixing a particular HTTP number.
        QCOMPARE(status, int(CApiResponse::errorToStatusCode(CApiResponse::AE_InsufficientRights)));
    }
};

// The class has Q_OBJECT and is defined in a .cpp, so the moc output is included below, after the
// full class definition; without it the meta-object would be undefined at link time.
KM_TEST_MAIN(TestMembers)
#include "tst_members.moc"
