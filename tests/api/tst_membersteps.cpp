/*
 * Runs single steps of the JSON API inside a request and checks what they reply and what they hand
 * on. A step is a continuation: it either delivers a value to the next step through >>= or writes
 * the reply itself and ends the chain. The run() helper makes both outcomes visible, so a test can
 * tell a delivered result from an early end. The API is started once, while each test gets a fresh
 * database fixture from init(). The invitation tests replace lookups and sending with lambdas that
 * record their calls, so they need no registration server.
 */
#include <atomic>
#include <functional>
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/InviteMember.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegServer.h"
#include "api/FileView.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "db/DBFlags.h"
#include "db/DBInbox.h"
#include "kernel/Kernel.h"
#include "transfer/ServerTest.h"
#include "core/SwitchBoard.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiStepRunner.h"
#include "support/DBFixture.h"
#include "support/InvitationTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

using MemberstepsStep = std::function<Cont<QVariant>(CJsonApi *)>;

// Offset that marks an invitation in the list of Spaces: invitation 7 is listed with the ID
// 0x80000000 + 7 = 0x80000007, clear of the small IDs of real Spaces in these tests.
constexpr unsigned int kMemberstepsInvitation = 0x80000000u;

// The registration server name is the same for every address, so entries differ only in ID, name
// and e-mail. An empty e-mail is allowed, as findUserEntries() shows.
CUserAddress memberstepsAddress(quint32 id, const QString &name, const QString &email)
{
    CUserAddress address;
    address.setAddressDetails(
        id, name, QStringLiteral("reg.example.org"), email, QString(), nullptr);
    return address;
}

// The registration server's answer for an invitee's address where a test
// needs no server: nobody registered under it.
CJsonApi::EmailLookup memberstepsNobodyByEmail()
{
    // Only the asked flag is set, which separates "asked, nobody there" from "not asked". The
    // other fields keep their defaults.
    return [](QString) {
        CInviteeEmailLookup answer;
        answer.asked = true;
        return answer;
    };
}

} // namespace

class TestMemberSteps : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    CApiStepRunner m_Runner;

    // Runs the step in a request; `delivered` receives the value the step
    // delivered (invalid when the chain ended with a written reply).
    QVariantMap run(
        const MemberstepsStep &step, QVariant *delivered = nullptr, int *status = nullptr)
    {
        // Starts invalid and is set only by the continuation appended below. If the step writes
        // its reply and ends the chain, that continuation doesn't run and the value stays invalid.
        // The continuation hands the value on unchanged, so the runner still produces the normal
        // reply from it. Capturing by reference relies on the request being finished when
        // m_Runner.run() returns.
        QVariant value;
        const QVariantMap reply = m_Runner.run(
            [step, &value](CJsonApi *api) {
                return step(api) >>= [&value](QVariant v) {
                    value = v;
                    return pure(v);
                };
            },
            QSharedPointer<CSpace>(), CApiStepRunner::Apply(), QByteArray(), status);
        // Written in both cases, so a value the caller left in the variable can't be mistaken for
        // a result of this run.
        if (delivered)
            *delivered = value;
        return reply;
    }

    static QString errorOf(const QVariantMap &reply) { return CApiStepRunner::errorOf(reply); }

    // Returns 0 when the fixture could not create the server; callers check for that before they
    // use the ID.
    quint32 addServer(const QString &name, const QString &url)
    {
        CSpaceFixture::ServerOptions options;
        options.name = name;
        options.url = url;
        const QSharedPointer<CServer> server = m_Fixture->addServer(options);
        return server ? server->getServerID() : 0;
    }

    // Adds bob and carol, each with one device. The tests count three users, since a Space from
    // the fixture already has one. A null pointer reports failure, and callers must check it
    // before use.
    QSharedPointer<CSpace> spaceWithThreeMembers()
    {
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Team"));
        if (!space)
            return space;
        for (const QString &name : {QStringLiteral("bob"), QStringLiteral("carol")}) {
            CSpaceFixture::MemberOptions member;
            member.userName = name;
            member.devices << CSpaceFixture::DeviceOptions();
            // A user ID of 0 is the fixture's sign that the member wasn't added. Giving up here
            // keeps a test from running against a Space with too few members.
            if (m_Fixture->addMember(space->getSpaceID(), member).userID == 0)
                return QSharedPointer<CSpace>();
        }
        return space;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        CSwitchBoard::instance();
        QVERIFY(CApiStepRunner::startApi(m_Home.path()));
    }

    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup()
    {
        // The invitations are held by the kernel's registration client and not by the fixture, so
        // resetting the fixture alone would leave them in the Space list of the next test.
        CKernel::sRegServer()->setInvitationsForTesting({});
        m_Fixture.reset();
    }

    // ---- Members
    // -------------------------------------------------------------------------------------

    void memberIdsInInputOrder()
    {
        const QSharedPointer<CSpace> space = spaceWithThreeMembers();
        QVERIFY(space);
        QList<QSharedPointer<CSpaceUser>> members = space->getUsers().values();
        QCOMPARE(members.size(), 3);
        // Reversed so that the input order differs from the order in which the Space returns its
        // users. A step that ignored the list and walked the Space's own users would deliver the
        // IDs the wrong way round and fail.
        std::reverse(members.begin(), members.end());
        QVariantList expected;
        for (const QSharedPointer<CSpaceUser> &member : members)
            expected << member->getAddressID();
        QVariant delivered;
        run([members](CJsonApi *api) { return api->getSpaceMemberIdsStep(members); }, &delivered);
        const QVariantList ids = delivered.toList();
        QCOMPARE(ids.size(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(ids.at(i).toUInt(), expected.at(i).toUInt());
    }

    void memberObjects()
    {
        const QSharedPointer<CSpace> space = spaceWithThreeMembers();
        QVERIFY(space);
        const QList<QSharedPointer<CSpaceUser>> members = space->getUsers().values();
        const quint32 spaceID = space->getSpaceID();
        QVariant delivered;
        run([spaceID, members](
                CJsonApi *api) { return api->getSpaceMembersStep(spaceID, members); },
            &delivered);
        const QVariantList list = delivered.toList();
        QCOMPARE(list.size(), 3);
        // Compared position by position: entry i has to describe members.at(i), so both the
        // content and the order of the input list are checked.
        for (int i = 0; i < 3; ++i) {
            const QVariantMap map = list.at(i).toMap();
            QCOMPARE(map.value(QStringLiteral("spaceId")).toUInt(), spaceID);
            QCOMPARE(
                map.value(QStringLiteral("addressId")).toUInt(), members.at(i)->getAddressID());
        }
    }

    void spacesThenInvitations()
    {
        QVERIFY(m_Fixture->addSpace(QStringLiteral("One")));
        QVERIFY(m_Fixture->addSpace(QStringLiteral("Two")));
        // The last argument is the invitation's ID, 7, and the SpaceName entry is the text the
        // list has to show as its name.
        const QSharedPointer<CInvitation> invitation = InvitationTestUtil::invitation(
            QStringLiteral("kmp://1@127.0.0.1:9/x"), QStringLiteral("a2V5"), QStringLiteral("1345"),
            {{QStringLiteral("SpaceName"), QStringLiteral("Invited")}}, 7);
        QVERIFY(invitation);
        CKernel::sRegServer()->setInvitationsForTesting({invitation});
        QVariant delivered;
        run([](CJsonApi *api) { return api->getSpacesStep(); }, &delivered);
        const QVariantList list = delivered.toList();
        QCOMPARE(list.size(), 3);
        // Only the invitation's place, after the Spaces, is fixed here. The order between the two
        // Spaces isn't part of the test, so their names are sorted before the comparison.
        QStringList spaces;
        for (int i = 0; i < 2; ++i)
            spaces << list.at(i).toMap().value(QStringLiteral("name")).toString();
        spaces.sort();
        QCOMPARE(spaces, (QStringList {QStringLiteral("One"), QStringLiteral("Two")}));
        const QVariantMap last = list.last().toMap();
        // 0x80000000 + 7 = 2147483655, which fits only an unsigned 32-bit value; hence toUInt()
        // and not toInt().
        QCOMPARE(last.value(QStringLiteral("id")).toUInt(), kMemberstepsInvitation + 7);
        QCOMPARE(last.value(QStringLiteral("name")).toString(), QStringLiteral("Invited"));
    }

    // ---- User lookups
    // --------------------------------------------------------------------------------

    void findUserLookupError()
    {
        // A phrase with an ID stands for a failed lookup, while the default CPhrase() in the other
        // tests stands for success. Its text comes back in the reply after the error code 1.
        const CPhrase failure(KMPhraseIDLast, QStringLiteral("x"));
        QVariant delivered;
        int status = 0;
        const QVariantMap reply = run(
            [failure](CJsonApi *api) {
                return api->findUserStep(CJsonApi::UserLookupResult(failure, {}));
            },
            &delivered, &status);
        QCOMPARE(errorOf(reply), QStringLiteral("1 ") + failure.toString());
        // This step delivers its error as a map with an "error" entry, and the chain goes on to
        // the continuation in run(). That differs from the steps below that end the chain, where
        // the delivered value stays invalid. The HTTP status has to show the failure as well.
        QCOMPARE(delivered.toMap().value(QStringLiteral("error")).toInt(), 1);
        QVERIFY(status >= 400);
    }

    // Finding nobody is a valid answer for this step: it gives status 200 and an empty list, not
    // an error.
    void findUserEntries_data()
    {
        QTest::addColumn<int>("found");
        QTest::newRow("none found") << 0;
        QTest::newRow("two found") << 2;
    }

    void findUserEntries()
    {
        QFETCH(int, found);
        QList<CUserAddress> entries;
        for (int i = 0; i < found; ++i)
            entries << memberstepsAddress(100 + i, QStringLiteral("user%1").arg(i), QString());
        QVariant delivered;
        int status = 0;
        run(
            [entries](CJsonApi *api) {
                return api->findUserStep(CJsonApi::UserLookupResult(CPhrase(), entries));
            },
            &delivered, &status);
        QCOMPARE(status, 200);
        // The type is checked first because toList() on an invalid QVariant also gives an empty
        // list. Without this line the "none found" row would pass even if nothing had been
        // delivered.
        QCOMPARE(delivered.userType(), int(QMetaType::QVariantList));
        const QVariantList list = delivered.toList();
        QCOMPARE(list.size(), found);
        for (int i = 0; i < found; ++i)
            QCOMPARE(list.at(i).toMap().value(QStringLiteral("id")).toUInt(), quint32(100 + i));
    }

    // An invalid sendEmail stands for a request without that parameter. The rows show the rule:
    // exactly one entry supplies name and e-mail; otherwise a text that is an e-mail address is
    // kept as the address with no user name; any other text ends with error 41. Without the
    // parameter sendEmail counts as true.
    void findUnknownUser_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("found");
        QTest::addColumn<QVariant>("sendEmail");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("userName");
        QTest::addColumn<QString>("email");
        QTest::addColumn<bool>("sent");
        QTest::newRow("one entry") << "dora" << 1 << QVariant() << QString() << "dora"
                                   << "dora@example.org" << true;
        QTest::newRow("one entry, no e-mail")
            << "dora" << 1 << QVariant(false) << QString() << "dora"
            << "dora@example.org" << false;
        QTest::newRow("e-mail, none found") << "eve@example.org" << 0 << QVariant() << QString()
                                            << QString() << "eve@example.org" << true;
        QTest::newRow("e-mail, sendEmail true")
            << "eve@example.org" << 0 << QVariant(true) << QString() << QString()
            << "eve@example.org" << true;
        QTest::newRow("e-mail, sendEmail false")
            << "eve@example.org" << 0 << QVariant(false) << QString() << QString()
            << "eve@example.org" << false;
        // Two matches don't identify a user, so neither entry is taken: the result has no name and
        // keeps the address that was typed, just as with no match.
        QTest::newRow("e-mail, two found") << "eve@example.org" << 2 << QVariant() << QString()
                                           << QString() << "eve@example.org" << true;
        QTest::newRow("unknown name") << "frank" << 0 << QVariant() << "41 User frank unknown"
                                      << QString() << QString() << false;
        QTest::newRow("name of two entries") << "dora" << 2 << QVariant() << "41 User dora unknown"
                                             << QString() << QString() << false;
    }

    void findUnknownUser()
    {
        QFETCH(QString, text);
        QFETCH(int, found);
        QFETCH(QVariant, sendEmail);
        QFETCH(QString, error);
        QFETCH(QString, userName);
        QFETCH(QString, email);
        QFETCH(bool, sent);
        // The entries share name and e-mail and differ only in their IDs, 200 and 201. Two of them
        // are therefore ambiguous even though the name matches both.
        QList<CUserAddress> entries;
        for (int i = 0; i < found; ++i)
            entries << memberstepsAddress(
                200 + i, QStringLiteral("dora"), QStringLiteral("dora@example.org"));
        QVariantMap invitee {{QStringLiteral("name"), text}};
        // The key is left out altogether for an invalid value, so the step meets a missing
        // parameter and not one that is present but empty.
        if (sendEmail.isValid())
            invitee.insert(QStringLiteral("sendEmail"), sendEmail);
        const CRightMap::ERightFlags rights(CRightMap::eMemberInvite);
        bool delivered = false;
        CInviteMember result;
        const QVariantMap reply = run([&, invitee, entries, text, rights](CJsonApi *api) {
            // The outer parentheses are needed: >>= groups from the right in C++, so without them
            // the two lambdas would be combined first. The first step settles who the invitee is,
            // the second applies sendEmail from the request, and the last lambda records the
            // member that came out.
            return (api->findUnknownUserLookedUpStep(
                        text, rights, CJsonApi::UserLookupResult(CPhrase(), entries))
                       >>=
                       [api, invitee](CInviteMember member) {
                           return api->findUnknownUserSendEmailStep(invitee, member);
                       })
                >>= [&](CInviteMember member) {
                        delivered = true;
                        result = member;
                        return pure(boolToVariant(true));
                    };
        });
        // In the error rows the reply comes from the first step and the chain ends there, so the
        // recording lambda must not have run and result holds nothing worth checking.
        if (!error.isEmpty()) {
            QCOMPARE(errorOf(reply), error);
            QVERIFY(!delivered);
            return;
        }
        QVERIFY(delivered);
        QCOMPARE(result.memberUserName, userName);
        QCOMPARE(result.memberEMail, email);
        QCOMPARE(result.memberSendEmail, sent);
        QCOMPARE(result.memberRights, rights);
    }

    void findUnknownUserLookupError()
    {
        // The text is an e-mail address, which would be accepted if the lookup had merely found
        // nobody. A lookup that failed has to win over that rule and end the chain with its own
        // message.
        const CPhrase failure(KMPhraseIDLast, QStringLiteral("x"));
        const QVariantMap reply = run([failure](CJsonApi *api) {
            return api->findUnknownUserLookedUpStep(QStringLiteral("eve@example.org"),
                       CRightMap::ERightFlags(), CJsonApi::UserLookupResult(failure, {}))
                >>= [](CInviteMember) { return pure(boolToVariant(true)); };
        });
        QCOMPARE(errorOf(reply), QStringLiteral("1 ") + failure.toString());
    }

    void inviteMembersWithoutInvitees()
    {
        // Both invitee lists are empty, and so is the password. With nobody to invite the step
        // succeeds and doesn't ask for a password.
        const QVariantMap reply = run([](CJsonApi *api) {
            return api->inviteMembersStep(1, {}, {}, QStringLiteral("Welcome"), QString());
        });
        QCOMPARE(reply, (QVariantMap {{"result", true}}));
    }

    // A lookup that fails ends the chain with its own error: nobody is
    // invited, so the reply is not the invitation failure.
    void inviteMembersStopsAtALookup_data()
    {
        QTest::addColumn<bool>("knownInvitee");
        QTest::newRow("known invitee") << true;
        QTest::newRow("other invitee") << false;
    }

    // One of the two lookups fails, the other finds kim. In the "other invitee" row the known
    // invitee is found first, yet the count has to stay 0: all lookups must be done before the
    // first invitation goes out.
    void inviteMembersStopsAtALookup()
    {
        QFETCH(bool, knownInvitee);
        const QList<QVariantMap> known {{{QStringLiteral("addressId"), 4711}}};
        const QList<QVariantMap> others {{{QStringLiteral("name"), QStringLiteral("x")}}};
        // Shared, because the lambda is copied into a std::function and on into the chain. All
        // copies then raise the same counter, which the test reads afterwards.
        auto invited = std::make_shared<int>(0);
        const CJsonApi::InviteeLookup found = [](QVariantMap) {
            CInviteMember member;
            member.memberUserName = QStringLiteral("kim");
            return pure(member);
        };
        // A function that makes the lookup, not the lookup itself: the error has to be written
        // through the CJsonApi of the running request, which exists only inside the step.
        const auto fails = [](CJsonApi *api) {
            return CJsonApi::InviteeLookup([api](QVariantMap) {
                return api->jsonErrorCont<CInviteMember>(CApiResponse::AE_UnknownUser, QStringLiteral("User x unknown"));
            });
        };
        const CJsonApi::InviteOne inviteOne = [invited](unsigned int, CInviteMember, CInviteeEmailLookup, QString,
                                                  QString) {
            ++*invited;
            return true;
        };
        QVariant delivered;
        const QVariantMap reply = run(
            [knownInvitee, known, others, found, fails, inviteOne](CJsonApi *api) {
                return api->inviteMembersStepWith(knownInvitee ? fails(api) : found, knownInvitee ? found : fails(api),
                    memberstepsNobodyByEmail(), inviteOne, 1, known, others, QStringLiteral("Welcome"),
                    QStringLiteral("pw"));
            },
            &delivered);
        QCOMPARE(errorOf(reply), QStringLiteral("41 User x unknown"));
        QCOMPARE(*invited, 0);
        // The invalid value shows that the chain ended at the error and delivered nothing, not
        // even a result of false.
        QVERIFY(!delivered.isValid());
    }

    // An invitee known only by e-mail is reached with the Space key in
    // store and forward or an e-mail, which go out only under a password:
    // without one nobody is invited, whatever the order.
    void inviteMembersByEmailNeedAPassword_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("emailKnown");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("invitations");
        const QString missing = QStringLiteral("20 Missing Parameter: 'password'");
        QTest::newRow("looked-up e-mail, no password") << QString() << false << missing << 0;
        QTest::newRow("known e-mail, no password") << QString() << true << missing << 0;
        QTest::newRow("looked-up e-mail, password") << QStringLiteral("pw") << false << QString() << 2;
    }

    // emailKnown swaps the two lookups, so the invitee without a user name is once the known one
    // and once the other. Each run has one invitee with a name and one with only an address.
    // Without a password even kim, who has a name, isn't invited; with one both are, which makes
    // 2.
    void inviteMembersByEmailNeedAPassword()
    {
        QFETCH(QString, password);
        QFETCH(bool, emailKnown);
        QFETCH(QString, error);
        QFETCH(int, invitations);
        const QList<QVariantMap> known {{{QStringLiteral("addressId"), 1}}};
        const QList<QVariantMap> others {{{QStringLiteral("name"), QStringLiteral("otto@example.org")}}};
        const CJsonApi::InviteeLookup byName = [](QVariantMap) {
            CInviteMember member;
            member.memberUserName = QStringLiteral("kim");
            return pure(member);
        };
        const CJsonApi::InviteeLookup byEmail = [](QVariantMap) {
            CInviteMember member;
            member.memberEMail = QStringLiteral("otto@example.org");
            return pure(member);
        };
        auto invited = std::make_shared<int>(0);
        const CJsonApi::InviteOne inviteOne = [invited](unsigned int, CInviteMember, CInviteeEmailLookup, QString,
                                                  QString) {
            ++*invited;
            return true;
        };
        const QVariantMap reply = run([=](CJsonApi *api) {
            return api->inviteMembersStepWith(emailKnown ? byEmail : byName, emailKnown ? byName : byEmail,
                memberstepsNobodyByEmail(), inviteOne,
                1, known, others, QStringLiteral("Welcome"), password);
        });
        // An empty error column means success. The number of invitations is checked in both cases,
        // because the error reply alone wouldn't show that nothing had been sent before it.
        if (error.isEmpty())
            QCOMPARE(reply, (QVariantMap {{"result", true}}));
        else
            QCOMPARE(errorOf(reply), error);
        QCOMPARE(*invited, invitations);
    }

    // The known invitees first, then the others, in list order; the first
    // failed invitation ends the chain and the ones before it stay sent.
    void inviteMembersInOrder_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QStringList>("invited");
        QTest::addColumn<bool>("succeeded");
        QTest::newRow("all invited") << QString() << QStringList {"kim", "kai", "otto@example.org"} << true;
        QTest::newRow("second fails") << "kai" << QStringList {"kim", "kai"} << false;
        QTest::newRow("other fails") << "otto@example.org" << QStringList {"kim", "kai", "otto@example.org"}
                                     << false;
    }

    void inviteMembersInOrder()
    {
        QFETCH(QString, failing);
        QFETCH(QStringList, invited);
        QFETCH(bool, succeeded);
        const QStringList knownNames {QStringLiteral("kim"), QStringLiteral("kai")};
        const QList<QVariantMap> known {{{QStringLiteral("addressId"), 1}}, {{QStringLiteral("addressId"), 2}}};
        const QList<QVariantMap> others {{{QStringLiteral("name"), QStringLiteral("otto@example.org")}}};
        auto calls = std::make_shared<QStringList>();
        const CJsonApi::InviteeLookup findKnown = [knownNames](QVariantMap invitee) {
            CInviteMember member;
            // Address ID 1 gives index 0, "kim", and 2 gives index 1, "kai". value() returns an
            // empty string for an index outside the list, so a wrong ID would show up as a wrong
            // name in the calls.
            member.memberUserName = knownNames.value(invitee.value(QStringLiteral("addressId")).toInt() - 1);
            return pure(member);
        };
        const CJsonApi::InviteeLookup findOther = [](QVariantMap invitee) {
            CInviteMember member;
            member.memberEMail = invitee.value(QStringLiteral("name")).toString();
            return pure(member);
        };
        const CJsonApi::InviteOne inviteOne = [calls, failing](unsigned int spaceId, CInviteMember member,
                                                  CInviteeEmailLookup,
                                                  QString text, QString password) {
            // An invitee found by e-mail has no user name, so the address identifies it in the
            // recorded calls.
            const QString who = member.memberUserName.isEmpty() ? member.memberEMail : member.memberUserName;
            // Records Space ID, invitee, text and password, for example "7 kim Welcome pw". A
            // value that got lost or swapped on its way through the chain therefore breaks the
            // comparison.
            calls->append(QStringLiteral("%1 %2 %3 %4").arg(spaceId).arg(who, text, password));
            // In the "all invited" row the failing name is empty. It equals none of the three
            // invitees, so each invitation succeeds.
            return who != failing;
        };
        QVariant delivered;
        const QVariantMap reply = run(
            [findKnown, findOther, inviteOne, known, others](CJsonApi *api) {
                return api->inviteMembersStepWith(findKnown, findOther, memberstepsNobodyByEmail(), inviteOne, 7,
                    known, others, QStringLiteral("Welcome"), QStringLiteral("pw"));
            },
            &delivered);
        QStringList expected;
        for (const QString &who : invited)
            expected.append(QStringLiteral("7 %1 Welcome pw").arg(who));
        QCOMPARE(*calls, expected);
        if (succeeded) {
            QCOMPARE(reply, (QVariantMap {{"result", true}}));
        } else {
            // The reply names no invitee, only that an invitation failed. Which ones were tried
            // can be seen just from the recorded calls.
            QCOMPARE(errorOf(reply), QStringLiteral("1 Failed to invite member"));
            QVERIFY(!delivered.isValid());
        }
    }

    // The addresses of the invitees known only by e-mail are asked for on
    // the exchange thread, each once and only when there is one; every
    // invitation gets its own address's answer, the others none, and they
    // keep the request's order.
    void inviteMembersAskEmailsInTheLine_data()
    {
        QTest::addColumn<QStringList>("others");
        QTest::addColumn<QStringList>("asked");
        QTest::addColumn<QStringList>("invited");
        QTest::newRow("names only") << QStringList {"bob"} << QStringList()
                                    << QStringList {"kim -", "bob -"};
        QTest::newRow("two addresses, one twice")
            << QStringList {"otto@example.org", "bob", "eve@example.org", "otto@example.org"}
            << QStringList {"otto@example.org", "eve@example.org"}
            << QStringList {"kim -", "otto@example.org otto 1", "bob -", "eve@example.org  0",
                   "otto@example.org otto 1"};
    }

    void inviteMembersAskEmailsInTheLine()
    {
        QFETCH(QStringList, others);
        QFETCH(QStringList, asked);
        QFETCH(QStringList, invited);
        const QList<QVariantMap> known {{{QStringLiteral("addressId"), 1}}};
        QList<QVariantMap> entries;
        for (const QString &other : others)
            entries << QVariantMap {{QStringLiteral("name"), other}};
        const CJsonApi::InviteeLookup findKnown = [](QVariantMap) {
            CInviteMember member;
            member.memberUserName = QStringLiteral("kim");
            return pure(member);
        };
        const CJsonApi::InviteeLookup findOther = [](QVariantMap invitee) {
            CInviteMember member;
            const QString name = invitee.value(QStringLiteral("name")).toString();
            // An "@" decides here whether the entry becomes an e-mail-only invitee, whose address
            // is to be asked for, or one with a user name, for whom no question is due.
            if (name.contains(QLatin1Char('@')))
                member.memberEMail = name;
            else
                member.memberUserName = name;
            return pure(member);
        };
        // Written on the exchange thread, read once the reply is here.
        auto lookups = std::make_shared<QStringList>();
        // Starts true and is cleared by a lookup that runs outside the exchange thread; nothing
        // sets it back, so one wrong call is enough to fail. With "names only" no lookup runs and
        // it simply stays true.
        auto offMain = std::make_shared<std::atomic<bool>>(true);
        const CJsonApi::EmailLookup lookUpEmail = [lookups, offMain](QString email) {
            if (!CRegExchangeTurn::onExchangeThread())
                offMain->store(false);
            lookups->append(email);
            CInviteeEmailLookup answer;
            answer.asked = true;
            // Only addresses that start with "otto" are registered in this answer. For eve the
            // asked flag is still set, with no user found, so "asked and unknown" can be told from
            // "not asked".
            if (email.startsWith(QLatin1String("otto"))) {
                answer.found = 1;
                answer.userName = QStringLiteral("otto");
                answer.regServerName = QStringLiteral("reg.example.org");
            }
            return answer;
        };
        auto calls = std::make_shared<QStringList>();
        const CJsonApi::InviteOne inviteOne = [calls](unsigned int, CInviteMember member,
                                                  CInviteeEmailLookup answer, QString, QString) {
            const QString who = member.memberUserName.isEmpty() ? member.memberEMail : member.memberUserName;
            calls->append(answer.asked ? QStringLiteral("%1 %2 %3").arg(who, answer.userName).arg(answer.found)
                                       : who + QStringLiteral(" -"));
            return true;
        };
        const QVariantMap reply = run([=](CJsonApi *api) {
            return api->inviteMembersStepWith(findKnown, findOther, lookUpEmail, inviteOne, 7, known, entries,
                QStringLiteral("Welcome"), QStringLiteral("pw"));
        });
        QCOMPARE(reply, (QVariantMap {{"result", true}}));
        // The exact list checks two things at once: no address is asked for twice, and the
        // questions follow the order of first appearance, otto before eve.
        QCOMPARE(*lookups, asked);
        QVERIFY(offMain->load());
        QCOMPARE(*calls, invited);
    }

    // ---- Servers
    // -------------------------------------------------------------------------------------

    void serverTested_data()
    {
        // Only Succeeded lets the URL through to the next step. The row with the plain number 3
        // checks that another result is treated as a failure too, not just Failed.
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("passed");
        QTest::newRow("passed") << int(CServerTest::Succeeded) << true;
        QTest::newRow("result 3") << 3 << false;
        QTest::newRow("failed") << int(CServerTest::Failed) << false;
    }

    void serverTested()
    {
        QFETCH(int, result);
        QFETCH(bool, passed);
        CTransferUrl url;
        url.setEncodedUrl("davs://127.0.0.1:8443/dav/");
        QString deliveredUrl;
        const QVariantMap reply = run([result, url, &deliveredUrl](CJsonApi *api) {
            // On success the step hands on the URL it was given. On failure it writes the message
            // as an error and the lambda isn't reached, so deliveredUrl stays empty. The URLs are
            // compared as strings made with the same component mask, so both sides have the same
            // form.
            return api->serverTestedStep(result, QStringLiteral("No WebDAV server"), url) >>=
                [&deliveredUrl](CTransferUrl tested) {
                    deliveredUrl
                        = tested.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF));
                    return pure(boolToVariant(true));
                };
        });
        if (passed) {
            QCOMPARE(reply, (QVariantMap {{"result", true}}));
            QCOMPARE(deliveredUrl, url.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF)));
        } else {
            // The leading 3 is the API's error code and not the test result: the row with Failed
            // expects the same text.
            QCOMPARE(errorOf(reply), QStringLiteral("3 No WebDAV server"));
            QVERIFY(deliveredUrl.isEmpty());
        }
    }

    // The page size of 2000 depends on the exact type text "WebDAV". The comparison is
    // case-sensitive, so "webdav" gets 0, as does "KMPS".
    void addServerLogPageSize_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("pageSize");
        QTest::newRow("WebDAV") << "WebDAV" << 2000;
        QTest::newRow("another case") << "webdav" << 0;
        QTest::newRow("KMPS") << "KMPS" << 0;
    }

    void addServerLogPageSize()
    {
        QFETCH(QString, type);
        QFETCH(int, pageSize);
        CTransferUrl url;
        url.setEncodedUrl("davs://127.0.0.1:8443/dav/");
        QVariant delivered;
        const QVariantMap reply = run(
            [type, url](
                CJsonApi *api) { return api->addServerStep(QStringLiteral("NewDav"), type, url); },
            &delivered);
        // Written at once: nothing is delivered after the write.
        QVERIFY(!delivered.isValid());
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
        const quint32 id = reply.value(QStringLiteral("id")).toUInt();
        QVERIFY(id != 0);
        // One query checks ID, name and page size together. A count of 1 means the ID in the reply
        // belongs to the row that was written with these values.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_server"),
                     QStringLiteral("ID = %1 AND ServerName = 'NewDav' AND LogPageSize = %2")
                         .arg(id)
                         .arg(pageSize)),
            1);
    }

    void editServer()
    {
        const quint32 id
            = addServer(QStringLiteral("Dav"), QStringLiteral("davs://127.0.0.1:8443/old/"));
        QVERIFY(id != 0);
        CTransferUrl url;
        url.setEncodedUrl("davs://127.0.0.1:8443/new/");
        const QVariantMap reply
            = run([id, url](CJsonApi *api) { return api->editServerStep(id, url); });
        QCOMPARE(reply, (QVariantMap {{"result", true}}));
        // Fetched anew from the manager, so the test sees the URL that is in effect after the edit
        // and not just a reply of true. Only the path differs between the old and the new URL, so
        // "/new" is enough to tell them apart.
        const CServerUnlockingPointer server = KM_GET_SERVER(m_Fixture->manager(), id);
        QVERIFY(server);
        QVERIFY(server->getServerURL()
                    .toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF))
                    .contains(QLatin1String("/new")));
    }

    void editServerRecordGone()
    {
        CTransferUrl url;
        url.setEncodedUrl("davs://127.0.0.1:8443/new/");
        // Has to exist before the step runs, since the failed condition is logged during the run
        // and read from this object afterwards.
        CLogCapture log;
        QVariant delivered;
        // No server with the ID 4711 was added to this test's fresh fixture. The step then answers
        // with a result of false, not with an error object, and ends the chain, so nothing is
        // delivered. The failed condition on "server" has to appear in the log.
        const QVariantMap reply
            = run([url](CJsonApi *api) { return api->editServerStep(4711, url); }, &delivered);
        QCOMPARE(reply, (QVariantMap {{"result", false}}));
        QVERIFY(!delivered.isValid());
        QVERIFY(log.assertConditions().contains(QStringLiteral("server")));
    }

    // ---- Inboxes
    // -------------------------------------------------------------------------------------

    void createInbox()
    {
        const QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Drop"));
        QVERIFY(space);
        // The row is written straight to the database, as if the inbox had just been made. The
        // step under test creates nothing; it gets the global ID and has to build the reply from
        // the stored record.
        const unsigned int id = m_Fixture->db().addInbox(
            space->getSpaceID(), 1, QStringLiteral("/in/"), {{"Description", "New"}});
        QVERIFY(id != 0);
        // addInbox() returns only the numeric ID, while the step wants the global one, so the
        // record is read back. The check for exactly one entry makes first() valid and certain to
        // be the new inbox.
        const QList<CDBInbox> inboxes
            = CDBInbox::getEntriesBySpaceID(space->getSpaceID(), CDBInboxFlag::AllInboxes);
        QCOMPARE(inboxes.size(), 1);
        const QByteArray globalID = inboxes.first().getGlobalID();
        const QVariantMap reply
            = run([globalID](CJsonApi *api) { return api->createInboxStep(globalID); });
        QCOMPARE(reply.value(QStringLiteral("result")), QVariant(true));
        const QVariantMap inbox = reply.value(QStringLiteral("inbox")).toMap();
        QCOMPARE(inbox.value(QStringLiteral("id")).toUInt(), id);
        QCOMPARE(inbox.value(QStringLiteral("description")).toString(), QStringLiteral("New"));
        // The inbox row holds only the Space's ID. The name "Drop" in the reply shows that the
        // step looked the Space up as well.
        QCOMPARE(inbox.value(QStringLiteral("space")).toString(), QStringLiteral("Drop"));
    }

    void inboxChanged()
    {
        // The step takes no argument, so it can report only that the change went through: a plain
        // result of true, without the inbox object that createInboxStep() adds.
        const QVariantMap reply = run([](CJsonApi *api) { return api->inboxChangedStep(); });
        QCOMPARE(reply, (QVariantMap {{"result", true}}));
    }
};

KM_TEST_MAIN(TestMemberSteps)

#include "tst_membersteps.moc"
