/*
 * Exercises how a Space finds, creates and changes its members and devices, and how it works out
 * rights and ownership. A fresh database fixture surrounds every test run; a test adds a Space,
 * then members to that Space, calls the Space's own methods and compares what comes back. Where a
 * call writes, row counts and WHERE conditions on tbl_user, tbl_device and tbl_addressbook are
 * checked next to the objects in memory, so the two cannot drift apart unnoticed. Log capture and
 * statement recorders cover what return values do not show: reported conditions and lookups that
 * must not write. Data functions feed the table-driven tests, and their column names must match
 * the QFETCH names.
 */
#include <QtTest>

#include <memory>

#include <QThread>

#include "core/SoftLocks.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// A fixed instant in UTC, so tests can compare its exact millisecond value with the LeaveTime and
// InviteTime columns instead of allowing for a moving clock.
const QDateTime kSpaceMembersTestTime = QDateTime::fromMSecsSinceEpoch(1750000000000LL, Qt::UTC);

// Leaves the device list and client version at their defaults; tests that depend on those fill
// them in on the returned options. An empty name together with an e-mail address describes a
// member known by e-mail alone.
CSpaceFixture::MemberOptions spaceMembersTestMember(
    const QString &name, const QString &email, CSpaceUser::UStatus status, quint32 rights)
{
    CSpaceFixture::MemberOptions options;
    options.userName = name;
    options.email = email;
    options.status = status;
    options.rights = rights;
    return options;
}

} // namespace

class TestSpaceMembers : public QObject
{
    Q_OBJECT

private:
    // One test object serves the whole run, so the fixture sits behind a pointer that can be
    // replaced between tests.
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // Makes `userID` the owner of the Space (row, then reload).
    static bool makeOwner(const QSharedPointer<CSpace> &space, quint32 userID)
    {
        // The write goes to the row and bypasses the Space object, so the reload is what brings
        // the object in line. If the update fails, && skips the reload and the result is false;
        // callers check it before relying on the new owner.
        return CDBAPI().updateSpaceValueUInt(space->getSpaceID(), QStringLiteral("SpaceOwner"), userID)
            && space->reinitFromDB();
    }

private slots:
    // QtTest calls this before each test function and again for each data row, so no row sees
    // members left by the one before it.
    void init()
    {
        // The new fixture is constructed before reset() would delete an old one. Two fixtures do
        // not overlap here because cleanup() has already emptied the pointer.
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup() { m_Fixture.reset(); }

    // "stored" goes into the local member's rights; "asOwner" is expected from
    // getLocalUserRights(true) and "stored_" from getLocalUserRights(false). The last one can
    // differ from "stored", as the inbox rows show.
    void localUserRights_data()
    {
        QTest::addColumn<quint32>("stored");
        QTest::addColumn<bool>("inbox");
        QTest::addColumn<bool>("master");
        QTest::addColumn<bool>("owner");
        QTest::addColumn<quint32>("asOwner");
        QTest::addColumn<quint32>("stored_");

        // Ownership counts only when asked for: 0x541 is raised to 0x7FF with true and stays 0x541
        // with false.
        QTest::newRow("owner with read/write") << 0x541u << false << false << true << 0x7FFu << 0x541u;
        // An inbox Space overrides both the stored rights and ownership: 0x7FF comes back as 0x541
        // for either argument.
        QTest::newRow("inbox owner") << 0x7FFu << true << false << true << 0x541u << 0x541u;
        QTest::newRow("master user") << 0xFFFu << false << true << true << 0xFFFu << 0xFFFu;
        QTest::newRow("member, not owner") << 0x541u << false << false << false << 0x541u << 0x541u;
        // Shows that the inbox value replaces the stored one and does not mask it: 0x001 & 0x541
        // would give 0x001, yet 0x541 is expected.
        QTest::newRow("inbox member, not owner") << 0x001u << true << false << false << 0x541u << 0x541u;
    }

    void localUserRights()
    {
        QFETCH(quint32, stored);
        QFETCH(bool, inbox);
        QFETCH(bool, master);
        QFETCH(bool, owner);
        QFETCH(quint32, asOwner);
        QFETCH(quint32, stored_);

        CSpaceFixture::SpaceOptions options;
        options.localRights = stored;
        options.localInboxUser = inbox;
        options.localMasterUser = master;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        // The local user owns a new fixture Space, so the rows for a plain member need somebody
        // else to take the ownership over.
        if (!owner) {
            const CSpaceFixture::Member bob = m_Fixture->addMember(space->getSpaceID(),
                spaceMembersTestMember("bob", QString(), CSpaceUser::U_ACTIVE, 0x541));
            QVERIFY(bob.userID != 0);
            QVERIFY(makeOwner(space, bob.userID));
        }
        // Converted through int to quint32 because QCOMPARE needs the same type on both sides and
        // the table column holds quint32.
        QCOMPARE(quint32(int(space->getLocalUserRights(true))), asOwner);
        QCOMPARE(quint32(int(space->getLocalUserRights(false))), stored_);
    }

    // A Space without a local member must answer with empty values: no rights even when ownership
    // is counted, no device, an empty global ID, and not "last administrator".
    void noLocalMemberHasNoRights()
    {
        CSpaceFixture::SpaceOptions options;
        options.localMember = false;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        QCOMPARE(int(space->getLocalUserRights(true)), 0);
        QCOMPARE(int(space->getLocalUserRights(false)), 0);
        QVERIFY(!space->iAmLastAdmin());
        QVERIFY(!space->getLocalDevice());
        QCOMPARE(space->getLocalDeviceGlobalID(), QString());
        // Filled with ones beforehand, so the comparison with CMember() proves that a failed
        // lookup resets the output and does not merely leave it alone.
        CMember member(1, 1, 1);
        QVERIFY(!space->getLocalMember(member));
        QCOMPARE(member, CMember());
    }

    // "iAmLast" and "localIsLast" are the same question asked through two methods, and they agree
    // in every row. In the first row the local user has 0x7FF and bob just 0x541, but bob owns the
    // Space, which makes two administrators.
    void lastAdmin_data()
    {
        QTest::addColumn<quint32>("localRights");
        QTest::addColumn<quint32>("bobRights");
        QTest::addColumn<bool>("bobOwns");
        QTest::addColumn<bool>("iAmLast");
        QTest::addColumn<bool>("localIsLast");
        QTest::addColumn<int>("admins");

        // The owner always counts as administrator.
        QTest::newRow("another owner") << 0x7FFu << 0x541u << true << false << false << 2;
        QTest::newRow("only administrator") << 0x7FFu << 0x541u << false << true << true << 1;
        // One administrator exists, but it is bob through his ownership. The local user has 0x541
        // and is therefore not the last administrator, although the count is 1.
        QTest::newRow("not an administrator") << 0x541u << 0x541u << true << false << false << 1;
        QTest::newRow("two administrators") << 0x7FFu << 0x7FFu << false << false << false << 2;
        // Master-User holds every administrator right.
        QTest::newRow("master user") << 0x7FFu << 0xFFFu << false << false << false << 2;
    }

    void lastAdmin()
    {
        QFETCH(quint32, localRights);
        QFETCH(quint32, bobRights);
        QFETCH(bool, bobOwns);
        QFETCH(bool, iAmLast);
        QFETCH(bool, localIsLast);
        QFETCH(int, admins);

        CSpaceFixture::SpaceOptions options;
        options.localRights = localRights;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        const CSpaceFixture::Member bob = m_Fixture->addMember(
            space->getSpaceID(), spaceMembersTestMember("bob", QString(), CSpaceUser::U_ACTIVE, bobRights));
        QVERIFY(bob.userID != 0);
        // Without this step the local user stays owner and counts as administrator whatever rights
        // are stored, so the rows with bobOwns false rely on that.
        if (bobOwns)
            QVERIFY(makeOwner(space, bob.userID));
        QCOMPARE(space->iAmLastAdmin(), iAmLast);
        QCOMPARE(space->isLastAdmin(space->getLocalUser()), localIsLast);
        QCOMPARE(space->getAdminUsers().size(), admins);
    }

    // "bob" is found and "Bob" is not, unlike the e-mail lookup below, which ignores letter case.
    void userNameLookupIsCaseSensitive()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const CSpaceFixture::Member bob = m_Fixture->addMember(space->getSpaceID(),
            spaceMembersTestMember("bob", "bob@example.org", CSpaceUser::U_ACTIVE, 0x541));
        QVERIFY(bob.userID != 0);
        // Checked for null first, because the next line dereferences the result of the same
        // lookup.
        QVERIFY(space->getUserByUserName(QStringLiteral("bob")));
        QCOMPARE(space->getUserByUserName(QStringLiteral("bob"))->getUserID(), bob.userID);
        QVERIFY(!space->getUserByUserName(QStringLiteral("Bob")));
        // Started after the ordinary lookups, so the one assert condition counted below belongs to
        // the name containing "::". That name is reported as well as not found.
        CLogCapture capture;
        QVERIFY(!space->getUserByUserName(QStringLiteral("bob::x")));
        QCOMPARE(capture.assertConditions().size(), 1);
        QCOMPARE(space->getUserByAddressID(bob.addressID)->getUserID(), bob.userID);
        // With an empty e-mail address the user name alone decides, and an unknown name gives
        // null.
        QCOMPARE(space->getUserByUserNameOrEmail(QStringLiteral("bob"), QString())->getUserID(), bob.userID);
        QVERIFY(!space->getUserByUserNameOrEmail(QStringLiteral("nobody"), QString()));
    }

    // "found" holds a name and not an ID, since IDs exist only once the test has added its
    // members. An empty string means that no user may be returned.
    void emailLookup_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("found");

        QTest::newRow("same letters") << "erin@example.org" << "erin";
        QTest::newRow("other letter case") << "ERIN@Example.ORG" << "erin";
        // bob has a registration user name: never an e-mail member.
        QTest::newRow("registered member") << "bob@example.org" << "";
        QTest::newRow("unknown") << "nobody@example.org" << "";
    }

    // Both members are present for every row, so the "registered member" row tests a refusal and
    // not a missing address: bob has exactly that e-mail address and still must not be returned.
    void emailLookup()
    {
        QFETCH(QString, email);
        QFETCH(QString, found);

        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const CSpaceFixture::Member bob = m_Fixture->addMember(space->getSpaceID(),
            spaceMembersTestMember("bob", "bob@example.org", CSpaceUser::U_ACTIVE, 0x541));
        const CSpaceFixture::Member erin = m_Fixture->addMember(space->getSpaceID(),
            spaceMembersTestMember("", "erin@example.org", CSpaceUser::U_INVITED_NOT_REGISTERED, 0x541));
        QVERIFY(bob.userID != 0 && erin.userID != 0);
        const QSharedPointer<CSpaceUser> user = space->getEmailUser(email);
        // A null user is mapped to 0. Line by line this is unambiguous because both real IDs were
        // just checked to be non-zero.
        QCOMPARE(user ? user->getUserID() : 0u, found == "erin" ? erin.userID : 0u);
    }

    void memberOfDeviceZero()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        // Non-default values, so that the reset on failure can be seen: device ID 0 must give
        // false and turn 4, 5, 6 into CMember().
        CMember member(4, 5, 6);
        CLogCapture capture;
        QVERIFY(!space->getMemberByDeviceID(0, member));
        QCOMPARE(member, CMember());
        QVERIFY(!space->getUserByDeviceID(12345));
    }

    // Looks up the same two devices through their global ID, their database ID, and the user name
    // with the registration server's device ID, then follows owner and creator through a change of
    // ownership.
    void memberAndDeviceLookups()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        CSpaceFixture::MemberOptions options = spaceMembersTestMember("bob", "bob@example.org", CSpaceUser::U_ACTIVE, 0x541);
        CSpaceFixture::DeviceOptions a;
        a.globalID = QStringLiteral("BOBA");
        a.regServerDeviceID = 21;
        a.name = QStringLiteral("desk");
        CSpaceFixture::DeviceOptions b;
        b.globalID = QStringLiteral("BOBB");
        b.regServerDeviceID = 22;
        b.name = QStringLiteral("laptop");
        // The order matters: deviceIDs[0] is used below for BOBA (21, "desk") and deviceIDs[1] for
        // BOBB (22, "laptop").
        options.devices << a << b;
        const CSpaceFixture::Member bob = m_Fixture->addMember(space->getSpaceID(), options);
        QVERIFY(bob.userID != 0);

        CMember member;
        QVERIFY(space->getMemberByGlobalDeviceID(QStringLiteral("BOBB"), member));
        QCOMPARE(member, CMember(bob.addressID, bob.userID, bob.deviceIDs[1]));
        QVERIFY(space->getMemberByDeviceID(bob.deviceIDs[0], member));
        QCOMPARE(member.m_DeviceID, bob.deviceIDs[0]);
        QVERIFY(space->getMemberByUserNameAndRegServerDeviceID(QStringLiteral("bob"), 22, member));
        QCOMPARE(member.m_DeviceID, bob.deviceIDs[1]);
        // Name and number must match together. 23 belongs to none of bob's devices, and 22 exists
        // but not under "nobody", so both calls fail.
        QVERIFY(!space->getMemberByUserNameAndRegServerDeviceID(QStringLiteral("bob"), 23, member));
        QVERIFY(!space->getMemberByUserNameAndRegServerDeviceID(QStringLiteral("nobody"), 22, member));
        QCOMPARE(space->getUserByDeviceID(bob.deviceIDs[1])->getUserID(), bob.userID);
        QCOMPARE(space->getUserNameByDeviceID(QStringLiteral("BOBA")), QStringLiteral("bob"));
        // The map is keyed by user ID and device ID. value() gives an empty string for a missing
        // key, so an absent entry fails the comparison too.
        QCOMPARE(space->getAllUserDeviceNames().value(qMakePair(bob.userID, bob.deviceIDs[1])),
            QStringLiteral("laptop"));

        CLogCapture capture;
        QCOMPARE(space->getUserNameByDeviceID(QStringLiteral("NOPE")), QString());
        QVERIFY(capture.contains(QStringLiteral("Global device ID not found:")));

        // The fixture's local user is owner and creator.
        QCOMPARE(space->getOwnerUserName(false), m_Fixture->userName());
        QCOMPARE(space->getCreatorUserName(false), m_Fixture->userName());
        QCOMPARE(space->getCreatorUserName(true), m_Fixture->userName());
        QCOMPARE(space->getOwnerRegServer(), QStringLiteral("fixture-regserver"));
        // Ownership moves to bob while the creator stays the local user. The owner getters must
        // follow the reloaded row, and the creator getter must not.
        QVERIFY(makeOwner(space, bob.userID));
        QCOMPARE(space->getOwnerUserName(false), QStringLiteral("bob"));
        QCOMPARE(space->getOwnerRegEmail(), QStringLiteral("bob@example.org"));
        QCOMPARE(space->getCreatorUserName(false), m_Fixture->userName());
    }

    // The expected policy is 0 or 3. Joining gives 3 even for an owner with 0x7FF, so the phase
    // outweighs the rights there. In the active phase 0x540 gives 3 for a plain member but 0 for
    // the owner.
    void addressPolicyForNewUsers_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<bool>("owner");
        QTest::addColumn<int>("policy");

        QTest::newRow("active administrator") << int(CSpace::P_ACTIVE) << 0x7FFu << true << 0;
        QTest::newRow("active import") << int(CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS) << 0x001u << false << 0;
        QTest::newRow("joining") << int(CSpace::P_JOINING) << 0x7FFu << true << 3;
        QTest::newRow("active, members hidden") << int(CSpace::P_ACTIVE) << 0x540u << false << 3;
        // The owner counts as administrator.
        QTest::newRow("active owner, members hidden") << int(CSpace::P_ACTIVE) << 0x540u << true << 0;
    }

    void addressPolicyForNewUsers()
    {
        QFETCH(int, phase);
        QFETCH(quint32, rights);
        QFETCH(bool, owner);
        QFETCH(int, policy);

        CSpaceFixture::SpaceOptions options;
        options.phase = CSpace::Phase(phase);
        options.localRights = rights;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        // bob takes over the ownership, so that the local user is judged by the stored rights
        // alone; otherwise the 0x540 row without ownership would behave like the one with it.
        if (!owner) {
            const CSpaceFixture::Member bob = m_Fixture->addMember(space->getSpaceID(),
                spaceMembersTestMember("bob", QString(), CSpaceUser::U_ACTIVE, 0x7FF));
            QVERIFY(makeOwner(space, bob.userID));
        }
        QCOMPARE(int(space->getAddressFlagsPolicyForNewUser()), policy);
    }

    // Each row is a starting state for a device that is still unknown, and "created" says whether
    // resolving it may add the device. Of the member states listed, just the kicked one is
    // refused.
    void resolveDevice_data()
    {
        QTest::addColumn<QString>("userName");
        QTest::addColumn<int>("existingStatus"); // -1: no member, -2: no address
        QTest::addColumn<bool>("created");

        QTest::newRow("no user name") << "" << -2 << false;
        QTest::newRow("invited user") << "ivy" << int(CSpaceUser::U_INVITED) << true;
        QTest::newRow("invited by e-mail") << "ivy" << int(CSpaceUser::U_INVITED_NOT_REGISTERED) << true;
        QTest::newRow("left user") << "ivy" << int(CSpaceUser::U_INACTIVE) << true;
        QTest::newRow("not in the Space") << "ivy" << int(CSpaceUser::U_NOT_IN_SPACE) << true;
        QTest::newRow("active user") << "ivy" << int(CSpaceUser::U_ACTIVE) << true;
        QTest::newRow("kicked user") << "ivy" << int(CSpaceUser::U_KICKED) << false;
        QTest::newRow("address without member") << "ivy" << -1 << true;
        QTest::newRow("unknown person") << "ivy" << -2 << true;
    }

    // Builds the starting state, counts the rows, resolves an unknown device for the user name,
    // and then compares how many address, user and device rows were added.
    void resolveDevice()
    {
        QFETCH(QString, userName);
        QFETCH(int, existingStatus);
        QFETCH(bool, created);

        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        quint32 userID = 0;
        // Values from 0 up are real member states and are cast back to UStatus; the negative
        // markers stay outside that range.
        if (existingStatus >= 0) {
            userID = m_Fixture->addMember(space->getSpaceID(),
                                  spaceMembersTestMember(userName, QString(),
                                      CSpaceUser::UStatus(existingStatus), 0x541))
                         .userID;
            QVERIFY(userID != 0);
        } else if (existingStatus == -1) {
            // Creates the address book entry without a user row, so the call under test has to add
            // the member but must reuse the address.
            quint32 addressID = 0;
            bool changed = false;
            QVERIFY(CUserManager::instance()->updateAddressBook(userName, QString(), QString(), QString(),
                CUserAddress::VP_MakeVisible, addressID, changed, false, false, QString()));
        }
        // Counted after the setup, so the differences checked below come from the resolving call
        // alone.
        const int addresses = CDBFixture::count(QStringLiteral("tbl_addressbook"));
        const int users = CDBFixture::count(QStringLiteral("tbl_user"));
        const int devices = CDBFixture::count(QStringLiteral("tbl_device"));

        CLogCapture capture;
        const quint32 deviceID = space->getDeviceIDByDeviceGlobalID(QStringLiteral("EVENTDEV"), userName);
        // A refusal must leave no trace: the ID is 0, the three tables keep their row counts, and
        // the Space does not know the device afterwards.
        if (!created) {
            QCOMPARE(deviceID, 0u);
            QCOMPARE(CDBFixture::count(QStringLiteral("tbl_device")), devices);
            QCOMPARE(CDBFixture::count(QStringLiteral("tbl_user")), users);
            QCOMPARE(CDBFixture::count(QStringLiteral("tbl_addressbook")), addresses);
            if (existingStatus == int(CSpaceUser::U_KICKED))
                QVERIFY(capture.contains(QStringLiteral("The user has been kicked:")));
            CMember member;
            QVERIFY(!space->getMemberByGlobalDeviceID(QStringLiteral("EVENTDEV"), member));
            return;
        }
        QVERIFY(deviceID != 0);
        QVERIFY(capture.contains(QStringLiteral("Device not found, creating...")));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_device")), devices + 1);
        // The call is given a global ID and a user name and nothing else about the device, so the
        // row is expected with category 3, status 0 and registration server device ID 0.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_device"),
                     QStringLiteral("ID = %1 AND DeviceGlobalID = 'EVENTDEV' AND DeviceCatagory = 3 "
                                    "AND DeviceStatus = 0 AND RegServerDeviceID = 0")
                         .arg(deviceID)),
            1);
        // For -2 both an address and a user are added; for -1 the address exists and just the user
        // is added; for an existing member neither count changes.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_addressbook")), addresses + (existingStatus == -2 ? 1 : 0));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_user")), users + (existingStatus < 0 ? 1 : 0));
        QSharedPointer<CSpaceUser> user = space->getUserByUserName(userName);
        QVERIFY(user);
        // An existing member must be reused under the same user ID, not replaced by a new one.
        if (userID != 0)
            QCOMPARE(user->getUserID(), userID);
        // Whatever the state before, invited or left for example, the user ends up active. The
        // object is checked here and the row (UserStatus 0) right after, because both have to
        // change.
        QCOMPARE(user->getUserStatus(), CSpaceUser::U_ACTIVE);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_user"),
                     QStringLiteral("ID = %1 AND UserStatus = 0").arg(user->getUserID())),
            1);
        // A user created merely because a device turned up gets no rights at all.
        if (existingStatus < 0)
            QCOMPARE(int(user->getUserRights(0, false)), 0);
        CMember member;
        QVERIFY(space->getMemberByGlobalDeviceID(QStringLiteral("EVENTDEV"), member));
        QCOMPARE(member, CMember(user->getAddressID(), user->getUserID(), deviceID));

        // Known now: found without writing.
        CDBStatementRecorder recorder;
        QCOMPARE(space->getDeviceIDByDeviceGlobalID(QStringLiteral("EVENTDEV"), userName), deviceID);
        QCOMPARE(recorder.count(), 0);
    }

    void unknownDeviceWithoutNameWritesNothing()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        CDBStatementRecorder recorder;
        // Without a user name there is nobody to attach a device to, so the result is 0 and no
        // statement is recorded.
        QCOMPARE(space->getDeviceIDByDeviceGlobalID(QStringLiteral("UNKNOWN"), QString()), 0u);
        QCOMPARE(recorder.count(), 0);
        // The local device is found by its global ID.
        const CSpaceFixture::Member local = m_Fixture->localMember(space->getSpaceID());
        // The missing name does not matter when the device is already known.
        QCOMPARE(space->getDeviceIDByDeviceGlobalID(local.deviceGlobalIDs[0], QString()), local.deviceIDs[0]);
    }

    // Two threads that both miss the device must not both create it.
    void concurrentResolutionCreatesOneDevice()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        // Sized before the threads start, so each thread writes its own element and the vector is
        // not resized while they run.
        QVector<quint32> results(8, 0);
        QList<QThread *> threads;
        for (int i = 0; i < 8; ++i) {
            // The index is captured by value because the loop variable moves on; space and results
            // are captured by reference and are shared by the eight threads.
            threads << QThread::create([&space, &results, i] {
                results[i] = space->getDeviceIDByDeviceGlobalID(QStringLiteral("RACEDEV"), QStringLiteral("zoe"));
                // Has to run on the worker thread itself, as its last step, after the lookup has
                // finished with the database.
                CDBConnection::release();
            });
        }
        // Started in a separate loop after all eight exist, which brings the starts close together
        // and makes it likelier that several threads miss the device at once.
        for (QThread *thread : threads)
            thread->start();
        for (QThread *thread : threads) {
            // wait() returns false after 60 seconds, so a deadlock among the threads shows up as a
            // failed check and not as a test that hangs.
            QVERIFY(thread->wait(60000));
            // QThread::create() leaves ownership with the caller. Deleting comes after the wait
            // because destroying a QThread that still runs aborts the program.
            delete thread;
        }
        // Checked first, since eight zeros would also be equal to each other.
        QVERIFY(results[0] != 0);
        for (const quint32 id : results)
            QCOMPARE(id, results[0]);
        // Equal IDs alone would not reveal a surplus row, so the tables are counted as well: one
        // device and one address for zoe.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_device"), QStringLiteral("DeviceGlobalID = 'RACEDEV'")), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_addressbook"), QStringLiteral("UserRegName = 'zoe'")), 1);
        QVERIFY(space->getUserByUserName(QStringLiteral("zoe")));
    }

    // Calling addUser() for an address that already has a user in the Space must change that user
    // and return the existing ID, leaving the number of rows as it was.
    void addUserForAnAddressWithAUserUpdatesIt()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const CSpaceFixture::Member local = m_Fixture->localMember(space->getSpaceID());
        const int users = CDBFixture::count(QStringLiteral("tbl_user"));
        quint32 userID = 0;
        CLogCapture capture;
        QVERIFY(space->addUser(local.addressID, m_Fixture->userName(), CSpaceUser::U_INACTIVE,
            kSpaceMembersTestTime, QFlags<CRightMap::ERightFlag>(0x541), userID, true));
        QCOMPARE(userID, local.userID);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_user")), users);
        // The passed time lands in LeaveTime because the new status is U_INACTIVE, stored as 4.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_user"),
                     QStringLiteral("ID = %1 AND UserStatus = 4 AND UserRights = %2 AND LeaveTime = %3")
                         .arg(local.userID)
                         .arg(0x541)
                         .arg(kSpaceMembersTestTime.toMSecsSinceEpoch())),
            1);
        QCOMPARE(space->getUser(local.userID)->getUserStatus(), CSpaceUser::U_INACTIVE);
        // Updating the local user this way is expected, so no condition may be reported; the
        // second half shows the contrast.
        QVERIFY(capture.assertConditions().isEmpty());

        // Another member's address: reported, and still updated.
        const CSpaceFixture::Member bob = m_Fixture->addMember(
            space->getSpaceID(), spaceMembersTestMember("bob", QString(), CSpaceUser::U_INVITED, 0x541));
        // Drops whatever was logged so far, including while bob was added, so the checks below see
        // the next call alone.
        capture.clear();
        QVERIFY(space->addUser(bob.addressID, QStringLiteral("bob"), CSpaceUser::U_ACTIVE, kSpaceMembersTestTime,
            QFlags<CRightMap::ERightFlag>(0x753), userID, false));
        QCOMPARE(userID, bob.userID);
        QVERIFY(capture.contains(QStringLiteral("Existing user is not creator and not local user:")));
        // Compares the literal text of the asserted condition, so renaming a variable or method
        // inside that assertion breaks this test.
        QCOMPARE(capture.assertConditions(),
            QStringList{QStringLiteral("(user_id == getSpaceCreator()) || (user_id == getLocalUser())")});
        // The reported condition does not stop the update: bob's rights go from 0x541 to 0x753.
        QCOMPARE(int(space->getUser(bob.userID)->getUserRights(0, false)), 0x753);
    }

    // Walks the chain in its required order: the address book entry supplies the address ID for
    // addUser(), which supplies the user ID for addDevice().
    void addUserAndDeviceForANewAddress()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        quint32 addressID = 0;
        bool changed = false;
        QVERIFY(CUserManager::instance()->updateAddressBook(QStringLiteral("nina"), QString(), QString(),
            QString(), CUserAddress::VP_MakeVisible, addressID, changed, false, false, QString()));
        quint32 userID = 0;
        QVERIFY(space->addUser(addressID, QStringLiteral("nina"), CSpaceUser::U_INVITED, kSpaceMembersTestTime,
            QFlags<CRightMap::ERightFlag>(0x541), userID, true));
        QVERIFY(userID != 0);
        // For U_INVITED the passed time is stored as InviteTime, where the U_INACTIVE case above
        // used LeaveTime.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_user"),
                     QStringLiteral("ID = %1 AND InviteTime = %2").arg(userID).arg(kSpaceMembersTestTime.toMSecsSinceEpoch())),
            1);
        quint32 deviceID = 0;
        QVERIFY(space->addDevice(userID, QStringLiteral("NINA1"), 31, CUserDevice::D_ACTIVE, kSpaceMembersTestTime,
            CSettings::DevCatComputer, QStringLiteral("pc"), QStringLiteral("Linux"), deviceID));
        QCOMPARE(space->getUserByDeviceID(deviceID)->getUserID(), userID);
        // A second device with the same global ID for the member is refused
        // by the table and leaves the memory as it was.
        quint32 again = 0;
        QVERIFY(!space->addDevice(userID, QStringLiteral("NINA1"), 31, CUserDevice::D_ACTIVE, kSpaceMembersTestTime,
            CSettings::DevCatComputer, QString(), QString(), again));
        QCOMPARE(space->getUser(userID)->getDevices().size(), 1);
        // No member has this user ID, so the device has nobody to belong to and is refused.
        QVERIFY(!space->addDevice(999999, QStringLiteral("X"), 1, CUserDevice::D_ACTIVE, kSpaceMembersTestTime,
            CSettings::DevCatComputer, QString(), QString(), again));
    }

    void statusChangesByUserID()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        CSpaceFixture::MemberOptions options = spaceMembersTestMember("bob", QString(), CSpaceUser::U_ACTIVE, 0x541);
        CSpaceFixture::DeviceOptions a;
        a.regServerDeviceID = 41;
        CSpaceFixture::DeviceOptions b;
        b.regServerDeviceID = 42;
        options.devices << a << b;
        const CSpaceFixture::Member bob = m_Fixture->addMember(space->getSpaceID(), options);
        QVERIFY(bob.userID != 0);
        bool isNew = false;
        // The lock carries bob's user name and 41, the number of his first device. The second
        // device is the one set inactive next.
        space->getSoftLocks()->setLock(CSoftLock::FileLock, "BOBFILE", "V", QStringLiteral("bob"),
            QStringLiteral("Bob"), 41, isNew);

        // Starts at -1, a value no count can have, so the check for 1 proves that the call filled
        // it in: two devices were active and one was switched off.
        int active = -1;
        QVERIFY(space->setDeviceStatusByUserID(bob.userID, bob.deviceIDs[1], CUserDevice::D_INACTIVE,
            kSpaceMembersTestTime, &active));
        QCOMPARE(active, 1);
        QVERIFY(!space->setDeviceStatusByUserID(999999, bob.deviceIDs[1], CUserDevice::D_INACTIVE,
            kSpaceMembersTestTime, &active));

        // Without dropping: the lock stays.
        QVERIFY(space->setUserStatusByUserID(bob.userID, CSpaceUser::U_INACTIVE, kSpaceMembersTestTime, false));
        QVERIFY(!space->getSoftLocks()->getLock(QByteArray("BOBFILE")).isDeleted());
        // With true the user's locks are dropped together with the status change, even though bob
        // was already inactive and his lock had survived that step.
        QVERIFY(space->setUserStatusByUserID(bob.userID, CSpaceUser::U_KICKED, kSpaceMembersTestTime, true));
        QVERIFY(space->getSoftLocks()->getLock(QByteArray("BOBFILE")).isDeleted());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_user"),
                     QStringLiteral("ID = %1 AND UserStatus = 5").arg(bob.userID)),
            1);
        QVERIFY(!space->setUserStatusByUserID(999999, CSpaceUser::U_KICKED, kSpaceMembersTestTime, true));
    }

    // In "expected" an empty string stands for version number 0, "running" for the version of the
    // program itself, and anything else for the exact four-part text.
    void minimumClientVersionOfTheMembers_data()
    {
        QTest::addColumn<QString>("localVersion");
        QTest::addColumn<QString>("bobVersion");
        QTest::addColumn<QString>("expected");

        QTest::newRow("lowest of both") << "4.5.1.100" << "4.2.0.7" << "4.2.0.7";
        // A member with an unknown version is not skipped: the whole minimum becomes 0 instead of
        // 4.5.1.100.
        QTest::newRow("one unknown") << "4.5.1.100" << "" << "";
        QTest::newRow("never above the running agent") << "99.0.0.0" << "98.1.0.0" << "running";
    }

    void minimumClientVersionOfTheMembers()
    {
        QFETCH(QString, localVersion);
        QFETCH(QString, bobVersion);
        QFETCH(QString, expected);

        // The local user's entry is made by the fixture; give it a version.
        CSpaceFixture::SpaceOptions options;
        // No local member is made, so lou and bob, added with the versions from the row, are the
        // two members the minimum is taken over.
        options.localMember = false;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        CSpaceFixture::MemberOptions local = spaceMembersTestMember("lou", QString(), CSpaceUser::U_ACTIVE, 0x541);
        local.minimumClientVersion = localVersion;
        CSpaceFixture::MemberOptions bob = spaceMembersTestMember("bob", QString(), CSpaceUser::U_ACTIVE, 0x541);
        bob.minimumClientVersion = bobVersion;
        QVERIFY(m_Fixture->addMember(space->getSpaceID(), local).userID != 0);
        QVERIFY(m_Fixture->addMember(space->getSpaceID(), bob).userID != 0);

        const CVersionNumber minimum = space->getMinimumClientVersionNumberOfActiveDevices();
        // CVersionNumber() without arguments supplies the running version used as the cap, so that
        // row needs no edit when the version number changes.
        if (expected.isEmpty())
            QCOMPARE(minimum.toInt(), 0ull);
        else if (expected == "running")
            QCOMPARE(minimum.toInt(), CVersionNumber().toInt());
        else
            QCOMPARE(minimum.toExtendedKernelString(), expected);
    }
};

// The .moc include that follows is needed because a class with Q_OBJECT is defined in a .cpp file;
// without it the class's meta-object code would be missing at link time.
KM_TEST_MAIN(TestSpaceMembers)
#include "tst_spacemembers.moc"
