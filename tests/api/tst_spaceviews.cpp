/*
 * Exercises the converters that turn Spaces, invitations, members, comments, read confirmations,
 * addresses, rights and snapshots into the QVariant maps of the JSON API. Some converters are
 * called directly. Those that need a CJsonApi object run as a probe inside a real request, which
 * copies its results out through captured references. Each test builds its Spaces through a fresh
 * fixture and mostly compares whole maps, so a surplus key fails as surely as a missing one. Agent
 * type, invitations and the item cache live in shared kernel objects and singletons, which is why
 * init() and cleanup() reset them around each test.
 */
#include <functional>
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "api/VariantConverter.h"
#include "core/GuiItemCache.h"
#include "core/GuiVersionStatusCache.h"
#include "core/Space.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "fs/StringHelper.h"
#include "platform/qtjson/QtJson.h"
#include "support/ApiHttpTestUtil.h"
#include "support/ApiStepRunner.h"
#include "support/InvitationTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

using SpaceviewsProbe = std::function<QVariant(CJsonApi *)>;

// The invitation ID bit.
constexpr unsigned int kSpaceviewsInvitation = 0x80000000u;

// A result row of the test's own, with the columns a view reads.
CDBQuery spaceviewsRow(const QString &select)
{
    // Selects literals under column aliases, so no table has to be filled. The query is handed
    // back already standing on its first row, and callers pass it on without calling next() again.
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT ") + select);
    if (!query.execute() || !query.next())
        qWarning("row not read");
    return query;
}

} // namespace

// QtTest runs the private slots as tests. A slot with the suffix _data fills the table for the
// slot of the same name, which then runs once per row, with init() and cleanup() around each run.
class TestSpaceViews : public QObject
{
    Q_OBJECT

private:
    // Held as a member because QTemporaryDir deletes the directory in its destructor, and the API
    // started on this path has to keep it for the whole run.
    QTemporaryDir m_Home;
    // Created in init() and dropped in cleanup(), so Spaces and members added by one test or data
    // row don't reach the next.
    std::unique_ptr<CSpaceFixture> m_Fixture;

    quint16 port() const { return CHttpApi::instance()->serverPort(); }

    // Runs the probe inside a JSON handler of a real request (API type of
    // the root) and returns what it returned.
    QVariant inHandler(const SpaceviewsProbe &probe, QVariantMap *reply = nullptr, int *status = nullptr,
        const QByteArray &root = "/api/")
    {
        // The reply and status pointers are optional outputs. Tests that need just the probe's
        // return value leave them null.
        return CApiStepRunner::inHandler(probe, root, QByteArray(), reply, status);
    }

    // The defaults describe a Space with nothing restricted for these tests: rights 0x7FF (bits 0
    // to 10), active phase, local user as owner, and server 3.7.5, which lies above both version
    // limits checked in serverVersions(). A test overrides just the property it is about.
    QSharedPointer<CSpace> addSpace(const QString &name, quint32 rights = 0x7FF,
        CSpace::Phase phase = CSpace::P_ACTIVE, const QString &version = QStringLiteral("3.7.5"),
        bool localOwner = true)
    {
        CSpaceFixture::SpaceOptions options;
        options.localOwner = localOwner;
        options.name = name;
        options.localRights = rights;
        options.phase = phase;
        options.hostServerVersion = version;
        return m_Fixture->addSpace(options);
    }

    // Switches the agent type through the stored setting. A failing check inside this helper marks
    // the test as failed but returns from the helper alone, so the calling test goes on.
    void setPortal(bool portal)
    {
        QVERIFY(CKernel::sSettings()->setSetting(
            CSetting::AGENT_TYPE, portal ? QStringLiteral("webportal") : QStringLiteral("client")));
        // Reads the value back through the predicate, to prove that the stored text is really
        // understood as the wanted agent type.
        QCOMPARE(CKernel::sSettings()->isWebportalAgent(), portal);
    }

private slots:
    // Runs once before all tests. The temporary directory is checked first because its path is
    // what the API is started with.
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        // Called for its effect of bringing up the instance; the result is not needed here.
        CSwitchBoard::instance();
        QVERIFY(CApiStepRunner::startApi(m_Home.path()));
    }

    // Runs before each test and each data row. reset() constructs the new fixture before it would
    // delete an old one, so it relies on cleanup() having released the previous fixture; otherwise
    // two would exist at once.
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        // The item cache is a singleton and not part of the fixture, so replacing the fixture
        // doesn't touch it and it has to be squeezed separately.
        CGuiItemCache::instance()->squeeze(0);
    }

    // QtTest calls this after a failed test too, so a test that returns early in portal mode or
    // with invitations set doesn't influence the following ones.
    void cleanup()
    {
        setPortal(false);
        CKernel::sRegServer()->setInvitationsForTesting({});
        m_Fixture.reset();
    }

    // The first four rows pin the precedence: an archived phase wins over disabled transfers, and
    // disabled transfers win over the status code. Code 14 shows the latter: with transfers on it
    // gives "error", with transfers off "inactive".
    void spaceStatus_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("transfers");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("archived wins over disabled transfers") << int(CSpace::P_ARCHIVED) << false << 0 << "archived";
        QTest::newRow("left, archived") << int(CSpace::P_USER_LEFT_ARCHIVE) << true << 0 << "archived";
        QTest::newRow("disabled transfers, code 0") << int(CSpace::P_ACTIVE) << false << 0 << "inactive";
        QTest::newRow("disabled transfers, error code") << int(CSpace::P_ACTIVE) << false << 14 << "inactive";
        // The position in the array is the status code, so the order matters: 3 is "archived", 7
        // is "active", 8 to 14 are "error". The 17 entries must match the loop bound of 16 below;
        // a new code needs both extended.
        const char *texts[] = {"active", "deleted", "deleted", "archived", "activating", "activating",
            "activating", "active", "error", "error", "error", "error", "error", "error", "error", "active",
            "active"};
        for (int code = 0; code <= 16; ++code)
            QTest::newRow(qPrintable(QStringLiteral("code %1").arg(code)))
                << int(CSpace::P_ACTIVE) << true << code << QString::fromLatin1(texts[code]);
    }

    void spaceStatus()
    {
        QFETCH(int, phase);
        QFETCH(bool, transfers);
        QFETCH(int, code);
        QFETCH(QString, text);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Status"), 0x7FF, CSpace::Phase(phase));
        QVERIFY(space);
        space->setTransferEnabled(transfers);
        // Capturing starts after the Space is set up, so messages from the setup don't count and
        // the check covers the conversion itself.
        CLogCapture log;
        QCOMPARE(CVariantConverter::spaceStatusToString(space, CSpace::StatusCode(code)), text);
        QVERIFY(log.withTag(QStringLiteral("[Critical]")).isEmpty());
        // Inactivity depends on transfers and phase, not on the status code. In the row "left,
        // archived" transfers are on, yet the phase is not P_ACTIVE, so the Space counts as
        // inactive.
        QCOMPARE(INACTIVE_SPACE(space.data()), !transfers || phase != int(CSpace::P_ACTIVE));
    }

    // 17 is the first value after the table in spaceStatus_data(). It must give a usable text and
    // exactly one critical message, so that a code added without a text gets noticed.
    void unknownStatusCode()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Unknown"));
        CLogCapture log;
        QCOMPARE(CVariantConverter::spaceStatusToString(space, CSpace::StatusCode(17)), QStringLiteral("unknown"));
        QCOMPARE(log.withTag(QStringLiteral("[Critical]")).size(), 1);
        QVERIFY(log.contains(QStringLiteral("Unknown status code")));
        // A null Space is accepted and doesn't count as inactive.
        QVERIFY(!INACTIVE_SPACE(nullptr));
    }

    void spaceObject()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Whole"));
        QVERIFY(space);
        CSpace::Icon icon = CSpace::I_OK;
        CSpace::StatusCode code = CSpace::SC_OK;
        // Has to come before the expected map, which reads icon and code for its "icon" and
        // "status" entries.
        const QString message = space->getStatusMessage(icon, code);
        // Compared as a whole map, so a key added to the converter has to be added here as well.
        // Some values follow from the defaults of addSpace(): server 3.7.5 makes both "supports"
        // entries true, and the owner's rights give "administrator".
        QVariantMap expected{{"name", QStringLiteral("Whole")}, {"id", space->getSpaceID()},
            {"fileId", space->getLocalSpaceRootFileID()}, {"creator", space->getCreatorUserName(true)},
            {"icon", CSpace::iconToString(icon)},
            {"status", CVariantConverter::spaceStatusToString(space, code)}, {"status_message", message},
            {"hasTrashedFiles", false}, {"time", space->getRecentActivityTime()},
            {"permissionLevel", QStringLiteral("administrator")}, {"hasComments", false}, {"newComments", 0u},
            {"webAccessAllowed", true}, {"supportsSnapshots", true}, {"currentSnapshotId", quint64(0)},
            {"supportsReadConfirmations", true}, {"readConfirmationMode", 0}, {"dataRetentionEnabled", false},
            {"dataRetentionDeleteGuard", false}, {"virtualSpace", false},
            {"depotId", QString::fromLatin1(space->getGlobalServerID())}};
        // Without this check the "fileId" comparison would also pass if both sides were 0.
        QVERIFY(space->getLocalSpaceRootFileID() != 0);
        QCOMPARE(CVariantConverter::spaceToVariant(space, false).toMap(), expected);
        // Passing true as second argument adds two keys about the local machine to the same map;
        // the other entries stay as they are.
        expected.insert(QStringLiteral("spaceRoot"), space->getSpaceRoot().absolutePathAndName(false, false));
        expected.insert(QStringLiteral("isOfflineAvailable"), false);
        QCOMPARE(CVariantConverter::spaceToVariant(space, true).toMap(), expected);

        // Through the handler: local keys unless the web API asks.
        const QVariantMap local = inHandler([&](CJsonApi *api) { return api->spaceToVariant(space->getSpaceID()); }).toMap();
        QVERIFY(local.contains(QStringLiteral("spaceRoot")));
        const QVariantMap web = inHandler([&](CJsonApi *api) { return api->spaceToVariant(space->getSpaceID()); },
            nullptr, nullptr, "/web/").toMap();
        QVERIFY(!web.contains(QStringLiteral("spaceRoot")));
        // Shows that the web call really returned the Space. An empty map would also lack
        // "spaceRoot" and satisfy the previous check.
        QCOMPARE(web.value(QStringLiteral("id")).toUInt(), space->getSpaceID());
    }

    // The rows sit on both sides of two limits: snapshots start with server 3.7.0, read
    // confirmations with 3.7.2. Hence 3.7.0 and 3.7.1 have the first without the second, and 4.0.0
    // guards against comparing just the last part of the version.
    void serverVersions_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("snapshots");
        QTest::addColumn<bool>("confirmations");
        QTest::newRow("3.6.9") << "3.6.9" << false << false;
        QTest::newRow("3.7.0") << "3.7.0" << true << false;
        QTest::newRow("3.7.1") << "3.7.1" << true << false;
        QTest::newRow("3.7.2") << "3.7.2" << true << true;
        QTest::newRow("4.0.0") << "4.0.0" << true << true;
    }

    void serverVersions()
    {
        QFETCH(QString, version);
        QFETCH(bool, snapshots);
        QFETCH(bool, confirmations);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Server"), 0x7FF, CSpace::P_ACTIVE, version);
        QVERIFY(space);
        // Holds for each row, 3.6.9 included, so a missing feature in the map comes from the
        // version limit and not from an incompatible Space.
        QVERIFY(space->isKMPv3Compatible());
        const QVariantMap map = CVariantConverter::spaceToVariant(space, false).toMap();
        QCOMPARE(map.value(QStringLiteral("supportsSnapshots")).toBool(), snapshots);
        QCOMPARE(map.value(QStringLiteral("supportsReadConfirmations")).toBool(), confirmations);
    }

    // An ID with the top bit set is looked up among the invitations of the RegServer instead of
    // the Spaces. The test goes through three states: invitation 5 present, replaced by the
    // protected invitation 6, and then 5 requested although it is gone.
    void invitationByID()
    {
        QSharedPointer<CInvitation> invitation = InvitationTestUtil::invitation(QStringLiteral("kmp://1@127.0.0.1:9/x"),
            QStringLiteral("a2V5"), QStringLiteral("1345"),
            {{QStringLiteral("SpaceName"), QStringLiteral("Invited")}, {QStringLiteral("Comment"), QStringLiteral("Join us")}},
            5);
        QVERIFY(invitation);
        // Web access is disabled on the invitation itself, yet the first expected map says it is
        // allowed, because the agent is still a client at that point.
        invitation->setFlags(CInvitation::IF_WebAccessDisabled);
        invitation->setDefaultJoinMode(CSpace::JM_OfflineAvailable);
        CKernel::sRegServer()->setInvitationsForTesting({invitation});
        // 0x80000000 + 5 = 2147483653, the number that appears again in the reply and in the error
        // message.
        const unsigned int id = kSpaceviewsInvitation + 5;
        QVariantMap reply;
        const QVariantMap map = inHandler([id](CJsonApi *api) { return api->spaceToVariant(id); }, &reply).toMap();
        // The invited Space has no folder yet, so its "spaceRoot" is the general Spaces path with
        // the Space name appended.
        CPath root = CKernel::sSettings()->getSpacesPath();
        root.append(CPath(QStringLiteral("Invited")));
        const QVariantMap expected{{"id", id}, {"name", invitation->getSpaceName()},
            {"spaceRoot", root.absolutePathAndName(false, false)}, {"invitor", invitation->getInvitorDisplayName()},
            {"creator", invitation->getCreatorUserName()}, {"icon", QStringLiteral("invited")},
            {"status", QStringLiteral("invited")}, {"status_message", QStringLiteral("OK")},
            {"time", invitation->getInvitationTime()}, {"text", QStringLiteral("Join us")}, {"webAccessAllowed", true},
            {"defaultJoinMode", QStringLiteral("offline-available")}};
        QCOMPARE(map, expected);
        // The ID exceeds 2147483647, the largest signed 32-bit value. Had the reply been written
        // through a signed int, it would hold -2147483643, so the value is read as 64-bit.
        QCOMPARE(reply.value(QStringLiteral("id")).toLongLong(), 2147483653LL);

        // On a web-portal agent the disabled web access shows.
        setPortal(true);
        QCOMPARE(inHandler([id](CJsonApi *api) { return api->spaceToVariant(id); }).toMap().value(QStringLiteral("webAccessAllowed")),
            QVariant(false));
        // Back to client before the protected invitation is examined; cleanup() would do this too
        // late for the rest of this test.
        setPortal(false);

        // A protected invitation says so.
        QSharedPointer<CInvitation> sealed = InvitationTestUtil::protectedInvitation(QStringLiteral("pw"),
            QStringLiteral("kmp://1@127.0.0.1:9/x"), QStringLiteral("a2V5"), QStringLiteral("1345"),
            {{QStringLiteral("SpaceName"), QStringLiteral("Sealed")}}, 6);
        QVERIFY(sealed);
        // Replaces the whole list, so from here on invitation 5 can't be found. The error check at
        // the end depends on this.
        CKernel::sRegServer()->setInvitationsForTesting({sealed});
        const QVariantMap protectedMap
            = inHandler([](CJsonApi *api) { return api->spaceToVariant(kSpaceviewsInvitation + 6); }).toMap();
        QCOMPARE(protectedMap.value(QStringLiteral("isPasswordProtected")), QVariant(true));
        // Unlike invitation 5, this one was built without a Comment entry, and its object then has
        // no "text" key.
        QVERIFY(!protectedMap.contains(QStringLiteral("text")));
        QCOMPARE(protectedMap.value(QStringLiteral("defaultJoinMode")), QVariant(QString()));

        // Once invitation 5 is gone: the error object of code 40.
        int status = 0;
        // The probe's return value is ignored here, since the failure shows in the HTTP status and
        // the reply body. The message prints the ID in decimal, with the invitation bit included.
        inHandler([id](CJsonApi *api) { return api->spaceToVariant(id); }, &reply, &status);
        QCOMPARE(status, 404);
        QCOMPARE(reply.value(QStringLiteral("error")).toInt(), 40);
        QCOMPARE(reply.value(QStringLiteral("error_message")).toString(), QStringLiteral("Unknown Space: 2147483653"));
    }

    // 0x541 is 0x400 + 0x100 + 0x40 + 0x1. Ownership raises these rights to "administrator",
    // whereas 0xFFF, which adds 0x800 to the usual 0x7FF, is reported as "masterUser" even for the
    // owner.
    void memberPermissionLevel_data()
    {
        QTest::addColumn<uint>("rights");
        QTest::addColumn<QString>("level");
        QTest::newRow("owner with Read/Write") << 0x541u << "administrator";
        QTest::newRow("Master-User owner") << 0xFFFu << "masterUser";
    }

    void memberPermissionLevel()
    {
        QFETCH(uint, rights);
        QFETCH(QString, level);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Members"), rights);
        QVERIFY(space);
        const CSpaceFixture::Member local = m_Fixture->localMember(space->getSpaceID());
        QSharedPointer<CSpaceUser> owner = space->getUser(local.userID);
        QVERIFY(owner);
        // Precondition for the expected levels: the local member must really be the owner, or the
        // first row would test ordinary rights.
        QCOMPARE(space->getSpaceOwner(), local.userID);
        QCOMPARE(CVariantConverter::memberToVariant(space, owner),
            (QVariantMap{{"spaceId", space->getSpaceID()}, {"addressId", local.addressID},
                {"status", QStringLiteral("active")}, {"status_message", owner->getUserStatusMessage()},
                {"permissionLevel", level}}));
        // Another member keeps its own rights.
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        // The same value as in the first data row. The owner gets "administrator" for it and bob
        // "readWrite", so the difference comes from ownership alone.
        bob.rights = 0x541;
        bob.status = CSpaceUser::U_INVITED;
        const CSpaceFixture::Member member = m_Fixture->addMember(space->getSpaceID(), bob);
        const QVariantMap bobMap = CVariantConverter::memberToVariant(space, space->getUser(member.userID));
        QCOMPARE(bobMap.value(QStringLiteral("permissionLevel")).toString(), QStringLiteral("readWrite"));
        QCOMPARE(bobMap.value(QStringLiteral("status")).toString(), QStringLiteral("invited"));
    }

    void userStatusTexts()
    {
        QCOMPARE(userStatusToString(CSpaceUser::U_ACTIVE), QStringLiteral("active"));
        QCOMPARE(userStatusToString(CSpaceUser::U_INVITED_NOT_REGISTERED), QStringLiteral("not_registered"));
        QCOMPARE(userStatusToString(CSpaceUser::U_INVITED), QStringLiteral("invited"));
        QCOMPARE(userStatusToString(CSpaceUser::U_INACTIVE), QStringLiteral("inactive"));
        QCOMPARE(userStatusToString(CSpaceUser::U_KICKED), QStringLiteral("kicked"));
        QCOMPARE(userStatusToString(CSpaceUser::U_NOT_IN_SPACE), QStringLiteral("not_in_space"));
        // 3 has no text of its own and must end in the fallback instead of borrowing a
        // neighbour's.
        QCOMPARE(userStatusToString(CSpaceUser::UStatus(3)), QStringLiteral("unknown error"));
    }

    // Covers both forms of commentToVariant(), with separate arguments and with a result row, and
    // what the object reveals about the creator. The two Spaces differ in whether the local user
    // may see members: 0x7FE is 0x7FF without bit 0x1.
    void comments()
    {
        QSharedPointer<CSpace> seen = addSpace(QStringLiteral("Seen"));
        // Everything but seeing members, and not the owner (who sees all).
        QSharedPointer<CSpace> hidden = addSpace(QStringLiteral("Unseen"), 0x7FE, CSpace::P_ACTIVE, QStringLiteral("3.7.5"), false);
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        // A comment names its creator by device ID, not by user ID, so bob needs at least one
        // device in each Space.
        bob.devices << CSpaceFixture::DeviceOptions();
        const CSpaceFixture::Member seenBob = m_Fixture->addMember(seen->getSpaceID(), bob);
        const CSpaceFixture::Member hiddenBob = m_Fixture->addMember(hidden->getSpaceID(), bob);
        // Guards the first() calls below, which must not be made on an empty list.
        QVERIFY(!seenBob.deviceIDs.isEmpty() && !hiddenBob.deviceIDs.isEmpty());
        const QString bobName = CKernel::sUserManager()->getFullNameByDeviceID(seen->getSpaceID(), seenBob.deviceIDs.first());
        QVERIFY(!bobName.isEmpty());
        const QDateTime created(QDate(2030, 5, 6), QTime(7, 8, 9), Qt::UTC);

        QVariantMap visible;
        QVariantMap deleted;
        QVariantMap anonymous;
        QVariantMap fromRow;
        // The CJsonApi object is available inside the handler, so the four maps are filled there
        // and compared after the request.
        inHandler([&](CJsonApi *api) {
            visible = api->commentToVariant(QStringLiteral("hello"), 11, 99, seen->getSpaceID(), seenBob.deviceIDs.first(), 0, created);
            // A deleter ID other than 0 marks the comment as deleted. The text is passed in all
            // the same, to prove that the converter leaves it out.
            deleted = api->commentToVariant(QStringLiteral("gone"), 12, 0, seen->getSpaceID(), seenBob.deviceIDs.first(),
                seenBob.deviceIDs.first(), created);
            anonymous = api->commentToVariant(QStringLiteral("psst"), 13, 0, hidden->getSpaceID(), hiddenBob.deviceIDs.first(), 0, created);
            // The column aliases are what the converter looks up, so they have to match its names
            // exactly. CreateTime 0 stands for no time and must come out as a null date, as
            // checked at the end.
            fromRow = api->commentToVariant(spaceviewsRow(QStringLiteral("'row text' AS Comment, 14 AS ID, %1 AS SpaceID, "
                                                                         "%2 AS CreatorID, 0 AS DeleterID, 0 AS CreateTime")
                                                              .arg(seen->getSpaceID())
                                                              .arg(seenBob.deviceIDs.first())));
            return QVariant(true);
        });
        const QVariantMap visibleExpected{{"commentId", 11u}, {"text", QStringLiteral("hello")}, {"creator", bobName},
            {"creatorAddressId", seenBob.addressID}, {"initials", CStringHelper::computeUserInitials(bobName)},
            {"created", created}};
        QCOMPARE(visible, visibleExpected);
        // Derived from the visible comment to show that deletion changes nothing else: apart from
        // the ID, "text" goes and "deleted" comes, while creator, initials and time stay.
        QVariantMap deletedExpected = visibleExpected;
        deletedExpected.insert(QStringLiteral("commentId"), 12u);
        deletedExpected.remove(QStringLiteral("text"));
        deletedExpected.insert(QStringLiteral("deleted"), true);
        QCOMPARE(deleted, deletedExpected);
        // A hidden creator: no address and the initials of what is shown.
        QCOMPARE(anonymous,
            (QVariantMap{{"commentId", 13u}, {"text", QStringLiteral("psst")}, {"creator", QStringLiteral("Anonymous")},
                {"initials", CStringHelper::computeUserInitials(QStringLiteral("Anonymous"))}, {"created", created}}));
        // Makes the check above meaningful. If both names had the same initials, a converter that
        // leaked the real creator's initials would still pass.
        QVERIFY(CStringHelper::computeUserInitials(QStringLiteral("Anonymous"))
            != CStringHelper::computeUserInitials(bobName));
        QCOMPARE(fromRow.value(QStringLiteral("text")).toString(), QStringLiteral("row text"));
        QCOMPARE(fromRow.value(QStringLiteral("commentId")).toUInt(), 14u);
        QVERIFY(fromRow.value(QStringLiteral("created")).toDateTime().isNull());
    }

    // Converts two rows that differ in user, time and detail count. A member's confirmation
    // carries "addressId" and "totalConfirmations"; the unconfirmed row for an unknown user has
    // neither key.
    void readConfirmations()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Confirm"));
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        const CSpaceFixture::Member member = m_Fixture->addMember(space->getSpaceID(), bob);
        QVariantMap present;
        QVariantMap left;
        inHandler([&](CJsonApi *api) {
            present = api->readConfirmationToVariant(
                spaceviewsRow(QStringLiteral("3 AS VNo, 7 AS FileID, 8 AS VersionID, %1 AS UserID, '/a/' AS Path, "
                                             "'x.txt' AS Name, 1893456000000.0 AS ConfirmationTime, 2 AS DetailCount")
                                  .arg(member.userID)),
                space);
            // User 4711 is not added to the Space, so no address can be given. ConfirmationTime 0
            // means not confirmed, yet "time" stays in the map as 0.0.
            left = api->readConfirmationToVariant(
                spaceviewsRow(QStringLiteral("3 AS VNo, 7 AS FileID, 8 AS VersionID, 4711 AS UserID, '/a/' AS Path, "
                                             "'x.txt' AS Name, 0 AS ConfirmationTime, 0 AS DetailCount")),
                space);
            return QVariant(true);
        });
        QCOMPARE(present,
            (QVariantMap{{"versionNo", 3u}, {"fileId", 7u}, {"versionId", 8u}, {"addressId", member.addressID},
                {"path", QStringLiteral("/a/")}, {"name", QStringLiteral("x.txt")}, {"confirmed", true},
                {"time", 1893456000000.0}, {"totalConfirmations", 2}}));
        QCOMPARE(left,
            (QVariantMap{{"versionNo", 3u}, {"fileId", 7u}, {"versionId", 8u}, {"path", QStringLiteral("/a/")},
                {"name", QStringLiteral("x.txt")}, {"confirmed", false}, {"time", 0.0}}));
    }

    void addressObjects()
    {
        addSpace(QStringLiteral("Book"));
        const CUserAddress self = CKernel::sUserManager()->getSelf();
        // An entry without an address ID gets no "id" key, as the end of this test shows, so the
        // comparison below needs a real self entry.
        QVERIFY(self.getAddressID() != 0);
        QVariantMap map;
        inHandler([&](CJsonApi *api) {
            map = api->addressToVariant(self);
            return QVariant(true);
        });
        // The initials are expected to be computed from the same display name that is sent as
        // "name", hence one variable for both.
        const QString name = self.getDisplayName(nullptr);
        QCOMPARE(map,
            (QVariantMap{{"id", self.getAddressID()}, {"name", name}, {"email", self.getRegEmail()},
                {"icon", QStringLiteral("self")},
                {"profile",
                    QVariantMap{{"email", self.getProfileEmail()}, {"phone", self.getPhone()}, {"mobile", self.getMobile()}}},
                {"initials", CStringHelper::computeUserInitials(name)}}));
        // The empty entry has no id.
        QVariantMap empty;
        inHandler([&](CJsonApi *api) {
            empty = api->addressToVariant(CUserAddress());
            return QVariant(true);
        });
        QVERIFY(!empty.contains(QStringLiteral("id")));
    }

    // The text column is a QVariant and not a QString, so that the last row can expect an invalid
    // value: icon 4 must not turn into "default" or an empty text.
    void addressIcons_data()
    {
        QTest::addColumn<int>("icon");
        QTest::addColumn<QVariant>("text");
        QTest::newRow("0") << 0 << QVariant(QStringLiteral("default"));
        QTest::newRow("1") << 1 << QVariant(QStringLiteral("self"));
        QTest::newRow("2") << 2 << QVariant(QStringLiteral("email_invited"));
        QTest::newRow("3") << 3 << QVariant(QStringLiteral("invited"));
        QTest::newRow("unknown") << 4 << QVariant();
    }

    void addressIcons()
    {
        QFETCH(int, icon);
        QFETCH(QVariant, text);
        QCOMPARE(CJsonApi::addressIconToVariant(icon), text);
    }

    // One row per bit from 0x2 to 0x400, each switching on exactly one key. The last row sets
    // 0x801, which is 0x800 + 0x1, and expects all keys to be false.
    void rightKeys_data()
    {
        QTest::addColumn<uint>("bit");
        QTest::addColumn<QString>("key");
        QTest::newRow("0x2") << 0x2u << "memberInvite";
        QTest::newRow("0x4") << 0x4u << "memberKick";
        QTest::newRow("0x8") << 0x8u << "memberSetRights";
        QTest::newRow("0x10") << 0x10u << "spaceRename";
        QTest::newRow("0x20") << 0x20u << "spaceDeleteOnServer";
        QTest::newRow("0x40") << 0x40u << "filePublish";
        QTest::newRow("0x80") << 0x80u << "fileDeleteOnServer";
        QTest::newRow("0x100") << 0x100u << "fileRename";
        QTest::newRow("0x200") << 0x200u << "fileRestoreFromTrash";
        QTest::newRow("0x400") << 0x400u << "fileChange";
        QTest::newRow("0x1 and 0x800 have no key") << 0x801u << "";
    }

    void rightKeys()
    {
        QFETCH(uint, bit);
        QFETCH(QString, key);
        QVariantMap map;
        inHandler([&](CJsonApi *api) {
            map = api->rightFlagsToVariant(QFlags<CRightMap::ERightFlag>(int(bit)));
            return QVariant(true);
        });
        const QStringList keys{"memberInvite", "memberKick", "memberSetRights", "spaceRename", "spaceDeleteOnServer",
            "filePublish", "fileDeleteOnServer", "fileRename", "fileRestoreFromTrash", "fileChange"};
        QVariantMap expected;
        // All ten keys are expected in each row, and those not granted as false. A converter that
        // merely left out missing rights would fail. For 0x40, "filePublish" is true and the other
        // nine are false.
        for (const QString &k : keys)
            expected.insert(k, k == key);
        QCOMPARE(map, expected);
    }

    void snapshots()
    {
        // No "dels" entry is given, so the size is unknown and reported as -1, which keeps it
        // apart from a real size of 0. The times are milliseconds since the epoch, in UTC.
        ATransfer::CSpacePITSnapshotData data = ATransfer::CSpacePITSnapshotData::fromVariantMap(
            {{"snid", 77}, {"ctim", 1000}, {"mtim", 2000}, {"flag", 1}});
        QCOMPARE(snapshotToVariant(data).toMap(),
            (QVariantMap{{"id", quint64(77)}, {"createTime", QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC)},
                {"modifyTime", QDateTime::fromMSecsSinceEpoch(2000, Qt::UTC)}, {"isUserCreated", true},
                {"size", qint64(-1)}}));
        // Flag 2 in place of 1 gives a snapshot that isn't user-created, and "dels" now supplies
        // the size.
        data = ATransfer::CSpacePITSnapshotData::fromVariantMap({{"snid", 78}, {"flag", 2}, {"dels", 4096}});
        const QVariantMap sized = snapshotToVariant(data).toMap();
        QCOMPARE(sized.value(QStringLiteral("size")), QVariant(qint64(4096)));
        QCOMPARE(sized.value(QStringLiteral("isUserCreated")), QVariant(false));
    }

    // On a desktop client access is allowed even for WA_Disabled. On a portal an explicit value
    // beats the default setting, as the enabled and disabled rows show with the opposite default,
    // and WA_Default follows the setting.
    void webAccess_data()
    {
        QTest::addColumn<bool>("portal");
        QTest::addColumn<int>("access");
        QTest::addColumn<bool>("byDefault");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("desktop, disabled") << false << int(CSpace::WA_Disabled) << false << true;
        QTest::newRow("desktop, default") << false << int(CSpace::WA_Default) << false << true;
        QTest::newRow("portal, enabled") << true << int(CSpace::WA_Enabled) << false << true;
        QTest::newRow("portal, disabled") << true << int(CSpace::WA_Disabled) << true << false;
        QTest::newRow("portal, default, allowed by default") << true << int(CSpace::WA_Default) << true << true;
        QTest::newRow("portal, default, not by default") << true << int(CSpace::WA_Default) << false << false;
    }

    void webAccess()
    {
        QFETCH(bool, portal);
        QFETCH(int, access);
        QFETCH(bool, byDefault);
        QFETCH(bool, allowed);
        setPortal(portal);
        // Remembered and put back at the end because cleanup() resets the agent type but not this
        // setting.
        const bool previous = CKernel::sSettings()->getSettingAsBool(CSetting::ALLOW_WEBACCESS_BY_DEFAULT);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ALLOW_WEBACCESS_BY_DEFAULT, byDefault));
        QCOMPARE(checkSpaceAccess(CSpace::WebAccess(access)), allowed);
        CKernel::sSettings()->setSetting(CSetting::ALLOW_WEBACCESS_BY_DEFAULT, previous);
    }

    // The three known values become strings, also "true" and "false", since a boolean would have
    // no room for "default".
    void webAccessTexts()
    {
        CLogCapture log;
        QCOMPARE(CJsonApi::webAccessToVariant(CSpace::WA_Default), QVariant(QStringLiteral("default")));
        QCOMPARE(CJsonApi::webAccessToVariant(CSpace::WA_Disabled), QVariant(QStringLiteral("false")));
        QCOMPARE(CJsonApi::webAccessToVariant(CSpace::WA_Enabled), QVariant(QStringLiteral("true")));
        // Must come before the unknown value is converted: the same capture runs on, and the next
        // conversion adds the one critical message counted below.
        QVERIFY(log.withTag(QStringLiteral("[Critical]")).isEmpty());
        QCOMPARE(CJsonApi::webAccessToVariant(CSpace::WebAccess(7)), QVariant(QStringLiteral("default")));
        QCOMPARE(log.withTag(QStringLiteral("[Critical]")).size(), 1);
        QVERIFY(log.contains(QStringLiteral("Unknown CSpace::WebAccess enum value:")));
    }

    void spaceOverlay()
    {
        // Asked before this test adds a Space: an unknown ID gives 0, whereas the active Space
        // added next gives 7.
        QCOMPARE(getSpaceOverlay(4711), 0);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Overlay"));
        QCOMPARE(getSpaceOverlay(space->getSpaceID()), 7);
    }
};

// The moc include that follows is needed because the Q_OBJECT class is declared in a .cpp file:
// its generated meta-object code has to be compiled where the class is visible.
KM_TEST_MAIN(TestSpaceViews)

#include "tst_spaceviews.moc"
