/*
 * Tests changes to a member's rights in a space through three entries: CSpaceUser::setUserRights
 * directly, CUserManager::setUserRights as the local user's request, and
 * CUserManager::handleSetUserData for events. A change that goes through is checked in the member
 * object, the tbl_user row, the activity log and, for local requests, the outgoing event queue; a
 * refused one must leave these as they were. Tests share a space built by init, add members with
 * addMember, and start a CLogCapture after the setup so that it sees just the call under test. The
 * last test runs the change in a separate probe and reads back what its database holds.
 */
#include <QtTest>

#include <memory>

#include <QSignalSpy>

#include "core/Space.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "events/Event.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/MemberEventTestUtil.h"
#include "support/MemberProbeRunner.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

using namespace MemberEventTestUtil;

// Compared as a substring of the captured log. In authors its presence must be the exact opposite
// of the change being applied, so a reworded log message fails that test.
const char *const kRightsRefused = "Set user data refused";

} // namespace

// QtTest calls init and cleanup around each test function, and again for each row of a function
// that has a _data partner, so members, log entries and rights do not carry over between rows.
class TestUserRights : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // A second strong reference to the space beside the fixture. It has to be dropped before
    // m_Fixture, or the CSpace object would outlive the fixture that made it.
    QSharedPointer<CSpace> m_Space;
    quint32 m_ID = 0;

    // Asks for the instance on each call, so no manager pointer is held across the fixture swap in
    // useInboxSpace.
    CUserManager *users() const { return CUserManager::instance(); }

    // Without deviceGlobalID the member gets no device here. Members that send events need one,
    // because setUserDataEvent names the sender by that ID.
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
        // Adds to whatever space m_ID names at this moment, so useInboxSpace has to run before
        // members are added.
        return m_Fixture->addMember(m_ID, options);
    }

    // A fresh fixture whose local user is the inbox user.
    bool useInboxSpace()
    {
        m_Space.reset();
        // Destroyed in a step of its own: reset(new CSpaceFixture) alone would construct the new
        // fixture while the old one still exists.
        m_Fixture.reset();
        m_Fixture.reset(new CSpaceFixture);
        CSpaceFixture::SpaceOptions options;
        options.localInboxUser = true;
        options.localRights = 0x541;
        m_Space = m_Fixture->addSpace(options);
        // Reports failure by return value because QVERIFY is meant for void functions; callers
        // wrap the whole call in QVERIFY instead.
        if (!m_Space)
            return false;
        m_Space->setEnabled(true);
        m_ID = m_Space->getSpaceID();
        return true;
    }

    // Looks the member up again on each call, so assertions read the space's present state and not
    // a handle taken before the change.
    QSharedPointer<CSpaceUser> user(quint32 userID) const { return m_Space->getUser(userID); }
    // Takes the first device of the local member; first() must not be called on an empty list, so
    // the fixture has to give that member a device.
    QByteArray localDevice() const { return m_Fixture->localMember(m_ID).deviceGlobalIDs.first().toLatin1(); }

private slots:
    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        // Gates are reset before a space exists, so one left open or closed by an earlier test
        // cannot affect tasks of the new space.
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Rights"));
        QVERIFY(m_Space);
        m_Space->setEnabled(true);
        m_ID = m_Space->getSpaceID();
    }

    void cleanup()
    {
        // Releases in the reverse order of init: space handle, fixture, task manager, clock.
        // Whatever the fixture still does while being destroyed finds the task manager and clock
        // in place.
        m_Space.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
        // This switch is static, so destroying the objects above does not restore it, and its
        // value would reach the next test.
        CTask::setTasksMayStart(false);
    }

    // ---- CSpaceUser::setUserRights ----------------------------------------

    void equalRightsWriteNothing()
    {
        const CSpaceFixture::Member bob = addMember(QStringLiteral("bob"), QString(), CSpaceUser::U_ACTIVE, 0x541);
        // The pointer comes from a temporary shared pointer, so the spy relies on the space
        // keeping the member object alive and on later user() calls returning that same object.
        QSignalSpy modified(user(bob.userID).data(), &CSpaceUser::doUserModified);
        // Returns true although nothing is done: 0x541 onto 0x541 counts as success, without
        // signal, log entry or event.
        QVERIFY(user(bob.userID)->setUserRights(m_Space.data(), true, 0x541));
        QCOMPARE(modified.size(), 0);
        QVERIFY(logIDs(m_ID).isEmpty());
        QVERIFY(eventOutTypes(m_ID).isEmpty());
    }

    // A member holding 0xFFF is left alone. The call still returns true, so a caller cannot read
    // true as proof that the rights now have the requested value.
    void masterUserNeverChanges()
    {
        const CSpaceFixture::Member boss = addMember(QStringLiteral("boss"), QString(), CSpaceUser::U_ACTIVE, 0xFFF);
        QVERIFY(user(boss.userID)->setUserRights(m_Space.data(), true, 0x001));
        QCOMPARE(user(boss.userID)->getUserRights(), 0xFFFu);
        QCOMPARE(rowColumn("tbl_user", boss.userID, "UserRights"), qint64(0xFFF));
        QVERIFY(logIDs(m_ID).isEmpty());
        QVERIFY(eventOutTypes(m_ID).isEmpty());
    }

    void nullSpaceRefused()
    {
        const CSpaceFixture::Member bob = addMember(QStringLiteral("bob"), QString(), CSpaceUser::U_ACTIVE, 0x541);
        CLogCapture log;
        QVERIFY(!user(bob.userID)->setUserRights(nullptr, false, 0x7FF));
        // The captured entry is the text of the asserted condition, so renaming the parameter or
        // rewording the assertion changes the expected string. Comparing the whole list also shows
        // that no second assertion fired.
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("space")});
        QCOMPARE(user(bob.userID)->getUserRights(), 0x541u);
    }

    // The trigger relies on SQLite's abs() raising an integer overflow error for the smallest
    // 64-bit integer, whose positive value does not fit. The insert into tbl_eventout then fails
    // after the trigger has been created successfully.
    void failedWriteKeepsEverything()
    {
        const CSpaceFixture::Member bob = addMember(QStringLiteral("bob"), QString(), CSpaceUser::U_ACTIVE, 0x541);
        // The queue refuses the event: the rights column goes back too.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral(
            "CREATE TEMP TRIGGER rights_refuse BEFORE INSERT ON tbl_eventout "
            "BEGIN SELECT abs(-9223372036854775808); END")));
        QSignalSpy modified(user(bob.userID).data(), &CSpaceUser::doUserModified);
        QVERIFY(!user(bob.userID)->setUserRights(m_Space.data(), true, 0x7FF));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER rights_refuse")));
        // Memory and table are checked separately: a rollback restores the row, but the member
        // object has to be kept at 0x541 by the code itself.
        QCOMPARE(user(bob.userID)->getUserRights(), 0x541u);
        QCOMPARE(rowColumn("tbl_user", bob.userID, "UserRights"), qint64(0x541));
        QVERIFY(logIDs(m_ID).isEmpty());
        QVERIFY(eventOutTypes(m_ID).isEmpty());
        QCOMPARE(modified.size(), 0);
    }

    void refusedRightsRowKeepsEverything_data()
    {
        QTest::addColumn<QString>("refusal");
        // A trigger that refuses the rights update, and a row that is gone:
        // either way no rights row changed.
        QTest::newRow("RAISE(ABORT)") << QStringLiteral(
            "CREATE TEMP TRIGGER rights_abort BEFORE UPDATE ON tbl_user "
            "BEGIN SELECT RAISE(ABORT, 'rights frozen'); END");
        // SQLite reports success for an UPDATE that matches no row, so this case fails only if the
        // code also looks at how many rows were changed.
        QTest::newRow("row gone") << QString();
    }

    void refusedRightsRowKeepsEverything()
    {
        QFETCH(QString, refusal);
        const CSpaceFixture::Member bob = addMember(QStringLiteral("bob"), QString(), CSpaceUser::U_ACTIVE, 0x541);
        // The row is deleted after addMember, behind the back of the loaded space, so user() still
        // returns bob while tbl_user no longer has him.
        if (refusal.isEmpty())
            QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_user WHERE ID = %1").arg(bob.userID)));
        else
            QVERIFY(CDBTestDatabase::exec(refusal));
        QSignalSpy modified(user(bob.userID).data(), &CSpaceUser::doUserModified);
        CLogCapture log;
        QVERIFY(!user(bob.userID)->setUserRights(m_Space.data(), true, 0x7FF));
        QCOMPARE(log.withTag(QStringLiteral("[Warning]")).size(), 1);
        // The column can be compared just in the trigger case; with the row deleted there is
        // nothing to read, and the member object alone shows the old value.
        if (!refusal.isEmpty()) {
            QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER rights_abort")));
            QCOMPARE(rowColumn("tbl_user", bob.userID, "UserRights"), qint64(0x541));
        }
        QCOMPARE(user(bob.userID)->getUserRights(), 0x541u);
        QVERIFY(logIDs(m_ID).isEmpty());
        QVERIFY(eventOutTypes(m_ID).isEmpty());
        QCOMPARE(modified.size(), 0);
    }

    // The space's read-only state follows the local member's rights in both directions on the same
    // CSpace object: 0x001 makes it read-only, 0x541 makes it writable again.
    void localUserReadOnlyFollowsRights()
    {
        // Not the owner, so that the stored rights count.
        QVERIFY(m_Space->setSpaceOwnerInDB(0, false));
        const quint32 local = m_Fixture->localMember(m_ID).userID;
        QVERIFY(user(local)->setUserRights(m_Space.data(), false, 0x001));
        QVERIFY(m_Space->isReadOnlySpace());
        QVERIFY(user(local)->setUserRights(m_Space.data(), false, 0x541));
        QVERIFY(!m_Space->isReadOnlySpace());
    }

    // ---- The local user's request -----------------------------------------

    void localAdministratorCannotLowerItself()
    {
        const quint32 local = m_Fixture->localMember(m_ID).userID;
        // The local member holds 0x7FF, so asking for 0x541 is refused with false, unlike an
        // ignored event in handleSetUserData, which returns true.
        QVERIFY(!users()->setUserRights(m_ID, local, CRightMap::ERightFlags(0x541)));
        QCOMPARE(user(local)->getUserRights(), 0x7FFu);
        // Its current rights again: nothing to refuse.
        QVERIFY(users()->setUserRights(m_ID, local, CRightMap::ERightFlags(0x7FF)));
        QVERIFY(eventOutTypes(m_ID).isEmpty());
        QVERIFY(logIDs(m_ID).isEmpty());
    }

    // The two unknown IDs differ in result: a missing member in an existing space gives true with
    // nothing queued, a missing space gives false.
    void localRequestForUnknownMember()
    {
        QVERIFY(users()->setUserRights(m_ID, 4242, CRightMap::ERightFlags(0x7FF)));
        QVERIFY(!users()->setUserRights(999, 1, CRightMap::ERightFlags(0x7FF)));
        QVERIFY(eventOutTypes(m_ID).isEmpty());
    }

    void localRequestForInboxUser()
    {
        QVERIFY(useInboxSpace());
        QVERIFY(m_Space->setSpaceOwnerInDB(0, false));
        const quint32 inbox = m_Fixture->localMember(m_ID).userID;
        QVERIFY(user(inbox)->isInboxUser());
        // The request is for more rights, 0x541 to 0x7FF, so this refusal is separate from the
        // rule that stops an administrator from lowering itself.
        QVERIFY(!users()->setUserRights(m_ID, inbox, CRightMap::ERightFlags(0x7FF)));
        QCOMPARE(user(inbox)->getUserRights(), 0x541u);
        QVERIFY(eventOutTypes(m_ID).isEmpty());
    }

    void readWriteToAdministrator_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        // Both identifiers are set here, yet the event must carry just the user name; the e-mail
        // is used in the second row, where the name is empty.
        QTest::newRow("by user name") << QStringLiteral("bob") << QStringLiteral("bob@example.org");
        QTest::newRow("by e-mail") << QString() << QStringLiteral("bob@example.org");
    }

    void readWriteToAdministrator()
    {
        QFETCH(QString, name);
        QFETCH(QString, email);
        const CSpaceFixture::Member bob = addMember(name, email, CSpaceUser::U_ACTIVE, 0x541);
        QVERIFY(bob.userID != 0);
        QSignalSpy modified(user(bob.userID).data(), &CSpaceUser::doUserModified);

        QVERIFY(users()->setUserRights(m_ID, bob.userID, CRightMap::ERightFlags(0x7FF)));

        QCOMPARE(rowColumn("tbl_user", bob.userID, "UserRights"), qint64(0x7FF));
        QCOMPARE(user(bob.userID)->getUserRights(), 0x7FFu);
        QCOMPARE(modified.size(), 1);
        const QList<quint32> entries = logIDs(m_ID);
        QCOMPARE(entries.size(), 1);
        const quint32 entry = entries.first();
        QCOMPARE(logColumn(entry, "Type"), qint64(CDBLogType::LT_UserRightsChanged));
        // The entry's own UserID and DeviceID columns tell who made the change, here the local
        // member; the member whose rights changed is in the LMT_UserID and LMT_AddressID metadata.
        QCOMPARE(logColumn(entry, "UserID"), qint64(m_Fixture->localMember(m_ID).userID));
        QCOMPARE(logColumn(entry, "DeviceID"), qint64(m_Fixture->localMember(m_ID).deviceIDs.first()));
        // Old and new rights are stored side by side, 0x541 and 0x7FF, so the entry can be
        // understood without the member's present row.
        QCOMPARE(logMeta(entry, CDBLogMetaType::LMT_UserRights), qint64(0x541));
        QCOMPARE(logMeta(entry, CDBLogMetaType::LMT_NewUserRights), qint64(0x7FF));
        QCOMPARE(logMeta(entry, CDBLogMetaType::LMT_UserID), qint64(bob.userID));
        QCOMPARE(logMeta(entry, CDBLogMetaType::LMT_AddressID), qint64(bob.addressID));

        const QList<CEvent> events = eventsOut(m_ID);
        QCOMPARE(events.size(), 1);
        // A non-const copy, because the same event is given another origin below and passed to
        // handleSetUserData.
        CEvent event = events.first();
        QCOMPARE(event.getEventType(), CEventType::ET_SetUserData);
        if (name.isEmpty()) {
            QCOMPARE(event.m_SetUserDataEvent.getRegistrationEmail(), email);
            QVERIFY(event.m_SetUserDataEvent.getUserName().isEmpty());
        } else {
            QCOMPARE(event.m_SetUserDataEvent.getUserName(), name);
            QVERIFY(event.m_SetUserDataEvent.getRegistrationEmail().isEmpty());
        }
        QVERIFY(event.m_SetUserDataEvent.hasUserRights());
        QCOMPARE(int(event.m_SetUserDataEvent.getUserRights()), 0x7FF);
        // The queued event refers to the activity entry by ID, so the entry has to be written
        // before the event header is completed.
        QCOMPARE(event.m_Header.getLogID(), entry);
        QCOMPARE(event.getUserGlobalID(), localDevice());
        // Besides the row in tbl_eventout, the change must place the space's TaskMessageBuilder
        // task in the asap queue.
        QCOMPARE(CSpaceTestAccess::task(*m_Space, CTask::TaskMessageBuilder)->getCurrentScheduleInfo().getQueue(),
            (*m_Tasks)->asapQ());

        // The own event read back: applied (unchanged), no second entry.
        event.m_Header.setEventOrigin(CEventType::EO_Log);
        QVERIFY(users()->handleSetUserData(m_ID, event));
        QCOMPARE(logIDs(m_ID).size(), 1);
        QCOMPARE(user(bob.userID)->getUserRights(), 0x7FFu);
    }

    // ---- Received events --------------------------------------------------

    void lastAdministratorKept()
    {
        // The local owner is the only administrator; carol may change rights.
        addMember(QStringLiteral("carol"), QString(), CSpaceUser::U_ACTIVE, 0x549, QStringLiteral("dev-carol"));
        CLogCapture log;
        // 0x549 is 0x541 plus the bit 0x008, which the first row of authors shows is enough to
        // change rights. The sender is therefore acceptable, and the last-administrator rule is
        // what keeps the local 0x7FF. The result is true because an ignored event still counts as
        // handled.
        QVERIFY(users()->handleSetUserData(m_ID, setUserDataEvent("dev-carol", m_Fixture->userName(), QString(), 0x541)));
        QVERIFY(log.contains(QStringLiteral("Ignoring remove last Admin ")));
        const quint32 local = m_Fixture->localMember(m_ID).userID;
        QCOMPARE(user(local)->getUserRights(), 0x7FFu);
        QVERIFY(logIDs(m_ID).isEmpty());
    }

    void inboxUserKept()
    {
        QVERIFY(useInboxSpace());
        addMember(QStringLiteral("carol"), QString(), CSpaceUser::U_ACTIVE, 0x7FF, QStringLiteral("dev-carol"));
        CLogCapture log;
        // Carol has 0x7FF, so her rights are no reason to ignore the event; the target being the
        // inbox user is.
        QVERIFY(users()->handleSetUserData(m_ID, setUserDataEvent("dev-carol", m_Fixture->userName(), QString(), 0x7FF)));
        QVERIFY(log.contains(QStringLiteral("Ignoring change of inbox user rights ")));
        QCOMPARE(user(m_Fixture->localMember(m_ID).userID)->getUserRights(), 0x541u);
        // Exactly Read/Write is taken.
        QVERIFY(users()->handleSetUserData(m_ID, setUserDataEvent("dev-carol", m_Fixture->userName(), QString(), 0x541)));
        // The one entry comes from the second event. It is written although the inbox user already
        // had 0x541, whereas setUserRights with equal rights writes none.
        QCOMPARE(logIDs(m_ID, CDBLogType::LT_UserRightsChanged).size(), 1);
    }

    // Frank has an address but no membership. The event must make him a member on that existing
    // address, so the address count stays the same.
    void nonMemberWithAddress()
    {
        addMember(QStringLiteral("carol"), QString(), CSpaceUser::U_ACTIVE, 0x7FF, QStringLiteral("dev-carol"));
        quint32 addressID = 0;
        bool changed = false;
        QVERIFY(users()->updateAddressBook(QStringLiteral("frank"), QStringLiteral("reg.example.org"), QString(),
            QString(), CUserAddress::VP_MakeVisible, addressID, changed, false, false, QString()));
        QVERIFY(addressID != 0);
        const int addresses = users()->getAllAddressIDs().size();
        CLogCapture log;

        QVERIFY(users()->handleSetUserData(m_ID, setUserDataEvent("dev-carol", QStringLiteral("frank"), QString(), 0x541)));

        QVERIFY(log.contains(QStringLiteral("Set user data: user not found, creating...")));
        QCOMPARE(users()->getAllAddressIDs().size(), addresses);
        QCOMPARE(users()->getAddress(addressID).getUserPublicDataSecret(), secretOf(QStringLiteral("frank")));
        QSharedPointer<CSpaceUser> frank = m_Space->getUserByAddressID(addressID);
        QVERIFY(frank);
        QCOMPARE(frank->getUserStatus(), CSpaceUser::U_ACTIVE);
        QCOMPARE(frank->getUserRights(), 0x541u);
        // Exact equality needs a clock that does not advance between the join and this read, which
        // the fake clock from init provides.
        QCOMPARE(frank->getJoinTime(), CClock::instance()->now());
        const QList<quint32> entries = logIDs(m_ID, CDBLogType::LT_UserRightsChanged);
        QCOMPARE(entries.size(), 1);
        // A member created by the event has no earlier rights to record, so old and new both read
        // 0x541.
        QCOMPARE(logMeta(entries.first(), CDBLogMetaType::LMT_UserRights), qint64(0x541));
        QCOMPARE(logMeta(entries.first(), CDBLogMetaType::LMT_NewUserRights), qint64(0x541));
        // The sending device's member record.
        QCOMPARE(logColumn(entries.first(), "DeviceID"),
            qint64(m_Space->getDeviceIDByDeviceGlobalID(QStringLiteral("dev-carol"), QString())));
    }

    void eventWithoutRights()
    {
        const CSpaceFixture::Member bob = addMember(QStringLiteral("bob"), QString(), CSpaceUser::U_ACTIVE, 0x541);
        addMember(QStringLiteral("carol"), QString(), CSpaceUser::U_ACTIVE, 0x7FF, QStringLiteral("dev-carol"));
        // Passing -1 builds the event without rights; bob is found but keeps 0x541 and no entry is
        // written.
        QVERIFY(users()->handleSetUserData(m_ID, setUserDataEvent("dev-carol", QStringLiteral("bob"), QString(), -1)));
        QCOMPARE(user(bob.userID)->getUserRights(), 0x541u);
        QVERIFY(logIDs(m_ID).isEmpty());
        // Neither name nor e-mail: dropped.
        CLogCapture log;
        QVERIFY(users()->handleSetUserData(m_ID, setUserDataEvent("dev-carol", QString(), QString(), 0x7FF)));
        QCOMPARE(log.assertConditions(),
            QStringList {QStringLiteral("(!reg_user_name.isEmpty() || !reg_email.isEmpty())")});
    }

    // The local rights go from 0x540 to 0x541, a difference of just the bit 0x001. Gaining it
    // clears A_Invisible on the address of the active member gina, while the kicked member's
    // address stays hidden.
    void makeAllVisibleOnMemberVisible()
    {
        // Not the owner, so that its stored rights count.
        QVERIFY(m_Space->setSpaceOwnerInDB(0, false));
        const quint32 local = m_Fixture->localMember(m_ID).userID;
        QVERIFY(user(local)->setUserRights(m_Space.data(), false, 0x540));
        const CSpaceFixture::Member gina = addMember(QStringLiteral("gina"), QString(), CSpaceUser::U_ACTIVE, 0x541);
        const CSpaceFixture::Member gone = addMember(QStringLiteral("gone"), QString(), CSpaceUser::U_KICKED, 0x541);
        users()->updateAddressFlag(gina.addressID, CUserAddress::A_Invisible, true);
        users()->updateAddressFlag(gone.addressID, CUserAddress::A_Invisible, true);
        // Confirms that the flag was really set; otherwise the check after the event would pass
        // without anything having been cleared.
        QVERIFY(users()->getAddress(gina.addressID).getFlags() & CUserAddress::A_Invisible);

        // No member owns the device dev-x. The event is still applied because the space has no
        // owner; in an owned space unknownAuthorRefused expects a refusal.
        QVERIFY(users()->handleSetUserData(m_ID, setUserDataEvent("dev-x", m_Fixture->userName(), QString(), 0x541)));

        QCOMPARE(user(local)->getUserRights(), 0x541u);
        QVERIFY(!(users()->getAddress(gina.addressID).getFlags() & CUserAddress::A_Invisible));
        QVERIFY(users()->getAddress(gone.addressID).getFlags() & CUserAddress::A_Invisible);
    }

    void missingSpace()
    {
        CLogCapture log;
        // A missing space is the case where handleSetUserData returns false; refused and ignored
        // events in the other tests return true.
        QVERIFY(!users()->handleSetUserData(999, setUserDataEvent("dev-x", QStringLiteral("bob"), QString(), 0x541)));
        QVERIFY(log.contains(QStringLiteral("Invite, but space does not exist?:")));
    }

    // ---- Who may change rights --------------------------------------------

    void authors_data()
    {
        // Each row pairs an author with a target that starts at 0x541 if it is a member. "Within
        // its rights" is a bit test: 0x541 & ~0x753 is 0, so a superuser may give 0x541, while
        // 0x7FF & ~0x753 leaves 0x0AC, bits the author does not hold.
        QTest::addColumn<quint32>("authorRights");
        QTest::addColumn<int>("authorStatus");
        QTest::addColumn<int>("targetStatus"); // -1: not a member yet
        QTest::addColumn<quint32>("newRights");
        QTest::addColumn<int>("origin");
        QTest::addColumn<bool>("owned");
        QTest::addColumn<bool>("applied");
        // Held as int because the values streamed into a row must have exactly the column's type;
        // the enum values would not match the int columns. The u suffix on the rights serves the
        // quint32 columns in the same way.
        const int active = CSpaceUser::U_ACTIVE;
        const int invited = CSpaceUser::U_INVITED;
        const int log = CEventType::EO_Log;
        QTest::newRow("may change rights") << 0x549u << active << active << 0x7FFu << log << true << true;
        QTest::newRow("administrator") << 0x7FFu << active << active << 0x001u << log << true << true;
        QTest::newRow("superuser, invited target within its rights")
            << 0x753u << active << invited << 0x541u << log << true << true;
        QTest::newRow("superuser, invited not registered")
            << 0x753u << active << int(CSpaceUser::U_INVITED_NOT_REGISTERED) << 0x753u << log << true << true;
        QTest::newRow("superuser, new member within its rights")
            << 0x753u << active << -1 << 0x541u << log << true << true;
        QTest::newRow("superuser raising an active member")
            << 0x753u << active << active << 0x7FFu << log << true << false;
        // 0x001 lies within 0x753, so here the refusal comes from the target being active and not
        // from the rights given.
        QTest::newRow("superuser lowering an active member")
            << 0x753u << active << active << 0x001u << log << true << false;
        QTest::newRow("superuser, invited target beyond its rights")
            << 0x753u << active << invited << 0x7FFu << log << true << false;
        QTest::newRow("plain member") << 0x541u << active << active << 0x7FFu << log << true << false;
        // 0x001 is also contained in 0x541, so staying within one's own rights is not enough for a
        // plain member to bring in a new one.
        QTest::newRow("plain member, new member") << 0x541u << active << -1 << 0x001u << log << true << false;
        QTest::newRow("inactive administrator")
            << 0x7FFu << int(CSpaceUser::U_INACTIVE) << active << 0x7FFu << log << true << false;
        // The same author, target and rights as the "plain member" row; the internal origin alone
        // turns the refusal into an applied change.
        QTest::newRow("internal event of a plain member")
            << 0x541u << active << active << 0x7FFu << int(CEventType::EO_Internal) << true << true;
        // Again the "plain member" values, this time applied because the space has no owner.
        QTest::newRow("Space without owner") << 0x541u << active << active << 0x7FFu << log << false << true;
    }

    void authors()
    {
        QFETCH(quint32, authorRights);
        QFETCH(int, authorStatus);
        QFETCH(int, targetStatus);
        QFETCH(quint32, newRights);
        QFETCH(int, origin);
        QFETCH(bool, owned);
        QFETCH(bool, applied);
        addMember(QStringLiteral("author"), QString(), CSpaceUser::UStatus(authorStatus), authorRights,
            QStringLiteral("dev-author"));
        // A second administrator, so that no change meets the last-administrator rule.
        addMember(QStringLiteral("admin2"), QString(), CSpaceUser::U_ACTIVE, 0x7FF);
        quint32 targetID = 0;
        const quint32 oldRights = 0x541;
        // For a target status of -1 no member is created and targetID stays 0; the event itself
        // then has to create the member or be refused.
        if (targetStatus >= 0)
            targetID = addMember(QStringLiteral("target"), QString(), CSpaceUser::UStatus(targetStatus), oldRights).userID;
        if (!owned)
            QVERIFY(m_Space->setSpaceOwnerInDB(0, false));
        // Counted after all members are added, so a refused event that left a new address behind
        // would show up as a difference.
        const int addresses = users()->getAllAddressIDs().size();
        CLogCapture log;

        QVERIFY(users()->handleSetUserData(m_ID, setUserDataEvent("dev-author", QStringLiteral("target"), QString(),
            newRights, CEventType::EventOrigin(origin))));

        QSharedPointer<CSpaceUser> target = m_Space->getUserByUserName(QStringLiteral("target"));
        QCOMPARE(log.contains(QLatin1String(kRightsRefused)), !applied);
        if (applied) {
            QVERIFY(target);
            QCOMPARE(target->getUserRights(), newRights);
            QCOMPARE(logIDs(m_ID, CDBLogType::LT_UserRightsChanged).size(), 1);
        } else {
            // No type filter here, unlike the applied branch: a refusal must not leave a log entry
            // of any kind.
            QCOMPARE(logIDs(m_ID).size(), 0);
            QCOMPARE(users()->getAllAddressIDs().size(), addresses);
            if (targetStatus < 0) {
                QVERIFY(!target);
            } else {
                QCOMPARE(target->getUserID(), targetID);
                QCOMPARE(target->getUserRights(), oldRights);
            }
        }
    }

    // Complements authors, where the sending device belongs to a member; here no member has the
    // device at all.
    void unknownAuthorRefused()
    {
        const CSpaceFixture::Member bob = addMember(QStringLiteral("bob"), QString(), CSpaceUser::U_ACTIVE, 0x541);
        CLogCapture log;
        QVERIFY(users()->handleSetUserData(m_ID, setUserDataEvent("dev-nobody", QStringLiteral("bob"), QString(), 0x7FF)));
        QVERIFY(log.contains(QLatin1String(kRightsRefused)));
        QCOMPARE(user(bob.userID)->getUserRights(), 0x541u);
    }

    // ---- A crash inside the change ----------------------------------------

    void killedInsideTheTransaction_data()
    {
        QTest::addColumn<QString>("blockTable");
        // The block sits at the table written after tbl_log, so the activity row already exists
        // inside the open transaction when the run is stopped.
        QTest::newRow("after the activity entry") << QStringLiteral("tbl_logmeta");
        QTest::newRow("at the queued event") << QStringLiteral("tbl_eventout");
        QTest::newRow("not killed") << QString();
    }

    // Rights, log entry, metadata and queued event must be stored together or not at all. The
    // probe makes the change, is stopped at blockTable if one is given, and its database is then
    // read through run.
    void killedInsideTheTransaction()
    {
        QFETCH(QString, blockTable);
        CMemberProbeRun run;
        QVERIFY(run.run(QStringLiteral("rights"), blockTable));
        const quint32 space = run.value("SPACE").toUInt();
        const quint32 bob = run.value("USER").toUInt();
        // toUInt gives 0 for a missing or unreadable value, so this catches a probe that never
        // reported its member.
        QVERIFY(bob != 0);
        const qint64 rights = run.scalar(QStringLiteral("SELECT UserRights FROM tbl_user WHERE ID = %1").arg(bob));
        const qint64 entries
            = run.scalar(QStringLiteral("SELECT COUNT(*) FROM tbl_log WHERE SpaceID = %1 AND Type = 5").arg(space));
        const qint64 metas = run.scalar(QStringLiteral("SELECT COUNT(*) FROM tbl_logmeta WHERE LogID IN "
                                                       "(SELECT ID FROM tbl_log WHERE SpaceID = %1)")
                                            .arg(space));
        const qint64 events = run.scalar(QStringLiteral("SELECT COUNT(*) FROM tbl_eventout WHERE SpaceID = %1").arg(space));
        if (blockTable.isEmpty()) {
            QCOMPARE(rights, qint64(0x7FF));
            QCOMPARE(entries, qint64(1));
            // Four is the number of metadata values that readWriteToAdministrator reads: old
            // rights, new rights, user ID and address ID.
            QCOMPARE(metas, qint64(4));
            QCOMPARE(events, qint64(1));
        } else {
            QCOMPARE(rights, qint64(0x541));
            QCOMPARE(entries, qint64(0));
            QCOMPARE(metas, qint64(0));
            QCOMPARE(events, qint64(0));
        }
    }
};

// The .moc include has to follow the class, because the Q_OBJECT class is defined in this source
// file and its generated code needs the full definition.
KM_TEST_MAIN(TestUserRights)
#include "tst_userrights.moc"
