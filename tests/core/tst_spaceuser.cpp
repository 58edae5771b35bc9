/*
 * Checks the members of a Space, their devices and the map between devices and global IDs, both as
 * loaded objects and as the rows stored for them. Most tests build a Space through the shared
 * fixture, call one operation on the member or the Space, then compare the objects in memory with
 * counts taken from the tables. Refused calls are checked through the captured log and a false or
 * empty result. The device map tests need no Space: they work on a map of their own, the last of
 * them from eight threads at once.
 */
#include <QtTest>

#include <atomic>
#include <memory>

#include <QSignalSpy>
#include <QThread>

#include "core/SoftLocks.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserDevice.h"
#include "db/DBAPI.h"
#include "core/SwitchBoard.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// A fixed time in whole milliseconds, so that a time written by the code under test can be
// compared exactly with its database column.
const QDateTime kSpaceUserTestTime = QDateTime::fromMSecsSinceEpoch(1750000000000LL, Qt::UTC);

// Sets only the three fields that the tests vary. The others keep the defaults of DeviceOptions,
// and tests about ordering set joinTime and lastActiveTime on the returned copy.
CSpaceFixture::DeviceOptions spaceUserTestDevice(
    const QString &globalID, quint32 regServerDeviceID, CUserDevice::DStatus status)
{
    CSpaceFixture::DeviceOptions device;
    device.globalID = globalID;
    device.regServerDeviceID = regServerDeviceID;
    device.status = status;
    return device;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data supplies the rows
// for the slot of the same name without that ending. The helper above the slots is private but not
// a slot, so it is not run as a test.
class TestSpaceUser : public QObject
{
    Q_OBJECT

private:
    // Replaced in init() and released in cleanup(), which Qt Test calls around each test function
    // and each data row. Spaces and rows made by one case are therefore made through a fixture
    // that the next case does not share.
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // A Space with the local member and "bob" (devices as given).
    QSharedPointer<CSpace> spaceWithBob(
        const QList<CSpaceFixture::DeviceOptions> &devices, CSpaceFixture::Member *bob)
    {
        // QVERIFY cannot be used in this helper because it returns from the function without a
        // value. Failure is reported as a null pointer instead, and the callers have to check it
        // before they use the Space or bob's IDs.
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        if (!space)
            return {};
        CSpaceFixture::MemberOptions options;
        options.userName = QStringLiteral("bob");
        options.email = QStringLiteral("bob@example.org");
        options.devices = devices;
        *bob = m_Fixture->addMember(space->getSpaceID(), options);
        // A user ID of 0 marks a member that could not be added. *bob is filled in that case too,
        // so the returned pointer is what tells success.
        return bob->userID != 0 ? space : QSharedPointer<CSpace>();
    }

private slots:
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup() { m_Fixture.reset(); }

    // The rows differ in the stored rights, the role of the local member and whether an owner is
    // to be treated as an administrator. With that flag 0x541 is raised to 0x7FF; without it the
    // stored 0x541 comes back.
    void effectiveRights_data()
    {
        QTest::addColumn<quint32>("stored");
        QTest::addColumn<bool>("inbox");
        QTest::addColumn<bool>("master");
        QTest::addColumn<bool>("ownerAsAdmin");
        QTest::addColumn<quint32>("expected");

        QTest::newRow("owner with read/write") << 0x541u << false << false << true << 0x7FFu;
        QTest::newRow("owner, stored rights asked") << 0x541u << false << false << false << 0x541u;
        QTest::newRow("owner with master-user rights") << 0xFFFu << false << false << true << 0xFFFu;
        // Being the inbox user outweighs ownership: 0x7FF is cut down to 0x541 although the owner
        // is asked for as administrator. The next row shows that the cut does not depend on that
        // flag.
        QTest::newRow("inbox owner") << 0x7FFu << true << false << true << 0x541u;
        QTest::newRow("inbox owner, stored rights asked") << 0x7FFu << true << false << false << 0x541u;
        // The master user is never taken for the inbox user.
        QTest::newRow("master and inbox user") << 0xFFFu << true << true << true << 0xFFFu;
    }

    // The local member is the owner of the Space made here, so getUserRights() is asked about the
    // owner in each row.
    void effectiveRights()
    {
        QFETCH(quint32, stored);
        QFETCH(bool, inbox);
        QFETCH(bool, master);
        QFETCH(bool, ownerAsAdmin);
        QFETCH(quint32, expected);

        CSpaceFixture::SpaceOptions options;
        options.localRights = stored;
        options.localInboxUser = inbox;
        options.localMasterUser = master;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        const QSharedPointer<CSpaceUser> local = space->getUser(space->getLocalUser());
        QVERIFY(local);
        // With both options set only the master role may be reported. If both were, the inbox
        // limit would apply and 0xFFF would shrink to 0x541.
        QCOMPARE(local->isInboxUser(), inbox && !master);
        QCOMPARE(local->isMasterUser(), master);
        QCOMPARE(quint32(int(local->getUserRights(space->getSpaceOwner(), ownerAsAdmin))), expected);
    }

    // The flag that raises an owner to 0x7FF must do nothing for another member. Bob is not the
    // owner, so his stored 0x541 comes back unchanged even with true.
    void nonOwnerKeepsStoredRights()
    {
        CSpaceFixture::Member bob;
        QSharedPointer<CSpace> space = spaceWithBob({}, &bob);
        QVERIFY(space);
        const QSharedPointer<CSpaceUser> user = space->getUser(bob.userID);
        QVERIFY(user);
        QCOMPARE(int(user->getUserRights(space->getSpaceOwner(), true)), 0x541);
    }

    // A member who may not see the others gets a neutral label for them but still sees their own
    // name. The label is built from the address ID, not from the user ID.
    void displayNameWithoutMemberVisible()
    {
        CSpaceFixture::Member bob;
        QSharedPointer<CSpace> space = spaceWithBob({}, &bob);
        QVERIFY(space);
        // bob owns the Space; the local user keeps Read/Write less the right
        // to see members.
        QVERIFY(CDBAPI().updateSpaceValueUInt(space->getSpaceID(), QStringLiteral("SpaceOwner"), bob.userID));
        // 0x540 is 0x541 without its lowest bit. Ownership has to move to bob first, since a local
        // owner asked for as administrator would get the raised rights and the missing bit would
        // not show.
        QVERIFY(CDBAPI().updateUserUInt(space->getLocalUser(), QStringLiteral("UserRights"), 0x540u));
        // The two updates above go straight to the database, past the loaded Space. Without this
        // reload the Space would still answer with the old owner and rights.
        QVERIFY(space->reinitFromDB());
        QVERIFY(!space->getLocalUserRights(true).testFlag(CRightMap::eMemberVisible));

        const QSharedPointer<CSpaceUser> other = space->getUser(bob.userID);
        const QSharedPointer<CSpaceUser> local = space->getUser(space->getLocalUser());
        QVERIFY(other && local);
        QCOMPARE(other->getDisplayName(space->getSpaceID()), QStringLiteral("User #%1").arg(bob.addressID));
        QCOMPARE(local->getDisplayName(space->getSpaceID()), m_Fixture->userName());
    }

    // The user name comes first and the e-mail address is the fallback. The last row has a name of
    // a special form, which is passed over as if it were empty, so the address is shown.
    void displayName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("expected");

        QTest::newRow("name and e-mail") << "carol" << "carol@example.org" << "carol";
        QTest::newRow("name only") << "dave" << "" << "dave";
        QTest::newRow("e-mail only") << "" << "erin@example.org" << "erin@example.org";
        QTest::newRow("magic name") << "$AB12-123456" << "frank@example.org" << "frank@example.org";
    }

    void displayName()
    {
        QFETCH(QString, name);
        QFETCH(QString, email);
        QFETCH(QString, expected);

        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        CSpaceFixture::MemberOptions options;
        options.userName = name;
        options.email = email;
        const CSpaceFixture::Member member = m_Fixture->addMember(space->getSpaceID(), options);
        QVERIFY(member.userID != 0);
        const QSharedPointer<CSpaceUser> user = space->getUser(member.userID);
        QVERIFY(user);
        QCOMPARE(user->getDisplayName(space->getSpaceID()), expected);
        // The Space's list of names must agree with the member's own answer, so a change to the
        // fallback order has to reach both.
        QCOMPARE(space->getAllUserDisplayNames().value(member.userID), expected);
    }

    // One installation is recognised by its registration server device ID. Adding an active device
    // with ID 9 retires both older records with 9, while the one with 7 belongs to another
    // installation and stays active.
    void addActiveDeviceRetiresOlderRecordsOfTheInstallation()
    {
        CSpaceFixture::Member bob;
        QSharedPointer<CSpace> space = spaceWithBob(
            {spaceUserTestDevice(QStringLiteral("OLD9A"), 9, CUserDevice::D_ACTIVE),
                spaceUserTestDevice(QStringLiteral("OLD9B"), 9, CUserDevice::D_ACTIVE),
                spaceUserTestDevice(QStringLiteral("OTHER7"), 7, CUserDevice::D_ACTIVE)},
            &bob);
        QVERIFY(space);

        quint32 deviceID = 0;
        // The new record has a global ID that none of the older ones has, so neither of the two
        // records with 9 is spared. deviceID is an output and receives the ID of the new row.
        QVERIFY(space->addDevice(bob.userID, QStringLiteral("NEW9"), 9, CUserDevice::D_ACTIVE,
            kSpaceUserTestTime, CSettings::DevCatComputer, QStringLiteral("laptop"), QStringLiteral("Linux"),
            deviceID));
        QVERIFY(deviceID != 0);

        QSharedPointer<CSpaceUser> user = space->getUser(bob.userID);
        QVERIFY(user);
        QCOMPARE(user->getDevice(bob.deviceIDs[0])->getDeviceStatus(), CUserDevice::D_INACTIVE);
        QCOMPARE(user->getDevice(bob.deviceIDs[1])->getDeviceStatus(), CUserDevice::D_INACTIVE);
        QCOMPARE(user->getDevice(bob.deviceIDs[2])->getDeviceStatus(), CUserDevice::D_ACTIVE);
        QCOMPARE(user->getDevice(deviceID)->getDeviceStatus(), CUserDevice::D_ACTIVE);
        // Four records exist now, two retired and two active: OTHER7 and NEW9.
        QCOMPARE(user->getActiveDeviceCount(), 2);
        // Stored too, with the time of the new device.
        const QString retired = QStringLiteral("DeviceStatus = 4 AND LeaveTime = %1 AND ID IN (%2, %3)")
                                    .arg(kSpaceUserTestTime.toMSecsSinceEpoch())
                                    .arg(bob.deviceIDs[0])
                                    .arg(bob.deviceIDs[1]);
        // Both rows must match the status, the leave time and the ID together, so a device retired
        // only in memory or stored with another time would lower this count.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_device"), retired), 2);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_device"),
                     QStringLiteral("DeviceStatus = 0 AND ID = %1").arg(bob.deviceIDs[2])),
            1);
        // The new device is in the device map.
        CMember member;
        QVERIFY(space->getMemberByGlobalDeviceID(QStringLiteral("NEW9"), member));
        QCOMPARE(member, CMember(bob.addressID, bob.userID, deviceID));
    }

    // Both devices share the registration server ID 9, and the global ID passed to the call names
    // the one to keep. KEEP9 therefore stays active and only OLD9 is retired.
    void deactivationSparesTheSameGlobalID()
    {
        CSpaceFixture::Member bob;
        QSharedPointer<CSpace> space = spaceWithBob(
            {spaceUserTestDevice(QStringLiteral("KEEP9"), 9, CUserDevice::D_ACTIVE),
                spaceUserTestDevice(QStringLiteral("OLD9"), 9, CUserDevice::D_ACTIVE)},
            &bob);
        QVERIFY(space);
        // deactivateLocalDevices() is called directly here, without addDevice() around it, so the
        // test takes the Space's database write lock itself before the call.
        KM_SPACE_LOCKER(locker, space.data(), CSpace::LK_DatabaseWrite);
        QSharedPointer<CSpaceUser> user = space->getUser(bob.userID);
        user->deactivateLocalDevices(9, QStringLiteral("KEEP9"), kSpaceUserTestTime);
        QCOMPARE(user->getDevice(bob.deviceIDs[0])->getDeviceStatus(), CUserDevice::D_ACTIVE);
        QCOMPARE(user->getDevice(bob.deviceIDs[1])->getDeviceStatus(), CUserDevice::D_INACTIVE);
    }

    // Kicking a device has three effects that are checked here: the row gets its status and kick
    // time, the soft locks of that device go, and the change is passed on through the switch
    // board.
    void kickedDeviceDropsItsSoftLocks()
    {
        CSpaceFixture::Member bob;
        QSharedPointer<CSpace> space = spaceWithBob(
            {spaceUserTestDevice(QStringLiteral("BOB9"), 9, CUserDevice::D_ACTIVE),
                spaceUserTestDevice(QStringLiteral("BOB7"), 7, CUserDevice::D_ACTIVE)},
            &bob);
        QVERIFY(space);
        CSoftLocks *locks = space->getSoftLocks();
        bool isNew = false;
        // Both locks carry the same user and differ in the device, 9 and 7. That shows whether the
        // clean-up goes by device: matching on the user alone would drop FILE7 as well.
        locks->setLock(CSoftLock::FileLock, "FILE9", "V1", QStringLiteral("bob"), QStringLiteral("Bob"), 9, isNew);
        locks->setLock(CSoftLock::FileLock, "FILE7", "V1", QStringLiteral("bob"), QStringLiteral("Bob"), 7, isNew);

        // The spy has to exist before the status changes, or an early signal would be missed.
        QSignalSpy relayed(CSwitchBoard::instance(), &CSwitchBoard::doUserModified);
        QSharedPointer<CSpaceUser> user = space->getUser(bob.userID);
        QVERIFY(user->setDeviceStatus(space.data(), bob.deviceIDs[0], CUserDevice::D_KICKED, kSpaceUserTestTime));
        QCOMPARE(user->getDevice(bob.deviceIDs[0])->getDeviceStatus(), CUserDevice::D_KICKED);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_device"),
                     QStringLiteral("DeviceStatus = 5 AND KickTime = %1 AND ID = %2")
                         .arg(kSpaceUserTestTime.toMSecsSinceEpoch())
                         .arg(bob.deviceIDs[0])),
            1);
        QVERIFY(locks->getLock(QByteArray("FILE9")).isDeleted());
        QVERIFY(!locks->getLock(QByteArray("FILE7")).isDeleted());
        // wait() counts only signals that arrive while it runs its event loop. The relay must
        // therefore be delivered after setDeviceStatus() has returned, not from inside it.
        QVERIFY(relayed.wait(60000));
        QCOMPARE(relayed.first().at(0).toUInt(), space->getSpaceID());
        QCOMPARE(relayed.first().at(1).toUInt(), bob.userID);
    }

    // Setting the status a device already has counts as success but must not touch the database.
    // This is checked both through the member and on the device itself.
    void sameDeviceStatusWritesNothing()
    {
        CSpaceFixture::Member bob;
        QSharedPointer<CSpace> space = spaceWithBob(
            {spaceUserTestDevice(QStringLiteral("BOB9"), 9, CUserDevice::D_ACTIVE)}, &bob);
        QVERIFY(space);
        QSharedPointer<CSpaceUser> user = space->getUser(bob.userID);
        // Created after the Space and bob exist, so the statements that set them up are not
        // recorded.
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        QVERIFY(user->setDeviceStatus(space.data(), bob.deviceIDs[0], CUserDevice::D_ACTIVE, kSpaceUserTestTime));
        QVERIFY(user->getDevice(bob.deviceIDs[0])->setDeviceStatus(CUserDevice::D_ACTIVE, kSpaceUserTestTime));
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE")), QStringList());
        // An unknown device and a missing Space are refused.
        QVERIFY(!user->setDeviceStatus(space.data(), 999999, CUserDevice::D_KICKED, kSpaceUserTestTime));
        // The capture starts after the unknown device has been refused, so the single condition
        // expected below can come only from the call with the null Space.
        CLogCapture capture;
        QVERIFY(!user->setDeviceStatus(nullptr, bob.deviceIDs[0], CUserDevice::D_KICKED, kSpaceUserTestTime));
        QCOMPARE(capture.assertConditions(), QStringList{QStringLiteral("space")});
    }

    // Each status has a time column of its own. In the status-only row the column name is left
    // empty, which makes the test below check just the status and the last active time.
    void userStatusWritesItsTimeColumn_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("statusOnly");
        QTest::addColumn<QString>("column");

        QTest::newRow("left") << int(CSpaceUser::U_INACTIVE) << false << "LeaveTime";
        QTest::newRow("kicked") << int(CSpaceUser::U_KICKED) << false << "KickTime";
        QTest::newRow("invited") << int(CSpaceUser::U_INVITED) << false << "InviteTime";
        QTest::newRow("status only") << int(CSpaceUser::U_INACTIVE) << true << "";
    }

    // A status change has to update the object, signal once and store the time in the column that
    // belongs to the status. LastActiveTime gets the same time in each row, also when only the
    // status is asked for.
    void userStatusWritesItsTimeColumn()
    {
        QFETCH(int, status);
        QFETCH(bool, statusOnly);
        QFETCH(QString, column);

        CSpaceFixture::Member bob;
        QSharedPointer<CSpace> space = spaceWithBob({}, &bob);
        QVERIFY(space);
        QSharedPointer<CSpaceUser> user = space->getUser(bob.userID);
        QSignalSpy modified(user.data(), &CSpaceUser::doUserModified);
        QVERIFY(user->setUserStatus(CSpaceUser::UStatus(status), kSpaceUserTestTime, statusOnly));
        QCOMPARE(int(user->getUserStatus()), status);
        QCOMPARE(modified.count(), 1);
        const qint64 ms = kSpaceUserTestTime.toMSecsSinceEpoch();
        QString where = QStringLiteral("ID = %1 AND UserStatus = %2 AND LastActiveTime = %3")
                            .arg(bob.userID)
                            .arg(status)
                            .arg(ms);
        // For "kicked" the filter gains "AND KickTime = 1750000000000". An empty name must be
        // skipped here, since it would give invalid SQL.
        if (!column.isEmpty())
            where += QStringLiteral(" AND %1 = %2").arg(column).arg(ms);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_user"), where), 1);

        // Again: nothing written, nothing signalled.
        CDBStatementRecorder recorder;
        // The time is 60 seconds later and the status is the same. The status alone decides, so
        // the later time is not stored. The recorder starts after the count above and expects no
        // statement of any kind.
        QVERIFY(user->setUserStatus(CSpaceUser::UStatus(status), kSpaceUserTestTime.addSecs(60), false));
        QCOMPARE(recorder.count(), 0);
        QCOMPARE(modified.count(), 1);
    }

    void refusedStatusWriteKeepsMemory_data()
    {
        QTest::addColumn<bool>("device");
        QTest::newRow("member status") << false;
        QTest::newRow("device status") << true;
    }

    // Memory and database must not drift apart: the new status may show in the object only once
    // the row has been written. A refused write returns false, logs one warning and emits no
    // signal.
    void refusedStatusWriteKeepsMemory()
    {
        QFETCH(bool, device);
        CSpaceFixture::Member bob;
        QSharedPointer<CSpace> space = spaceWithBob(
            {spaceUserTestDevice(QStringLiteral("BOB9"), 9, CUserDevice::D_ACTIVE)}, &bob);
        QVERIFY(space);
        const QString table = device ? QStringLiteral("tbl_device") : QStringLiteral("tbl_user");
        const QString column = device ? QStringLiteral("DeviceStatus") : QStringLiteral("UserStatus");
        const quint32 id = device ? bob.deviceIDs[0] : bob.userID;
        // The same filter is counted before and after the refused write. The first count proves
        // that it matches the row, so the second one really shows that the row kept its status.
        const QString unchanged = QStringLiteral("ID = %1 AND %2 = %3")
                                      .arg(id)
                                      .arg(column)
                                      .arg(device ? int(CUserDevice::D_ACTIVE) : int(CSpaceUser::U_ACTIVE));
        QCOMPARE(CDBFixture::count(table, unchanged), 1);
        // The trigger makes SQLite abort each UPDATE on the chosen table, which gives a real write
        // failure. It is made after the Space and bob, so that it cannot disturb the set-up.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TEMP TRIGGER spaceuser_refuse BEFORE UPDATE ON %1 "
                                                     "BEGIN SELECT RAISE(ABORT, 'status frozen'); END")
                                          .arg(table)));
        QSharedPointer<CSpaceUser> user = space->getUser(bob.userID);
        QSignalSpy modified(user.data(), &CSpaceUser::doUserModified);
        CLogCapture capture;
        if (device) {
            QVERIFY(!user->getDevice(id)->setDeviceStatus(CUserDevice::D_KICKED, kSpaceUserTestTime));
            QCOMPARE(user->getDevice(id)->getDeviceStatus(), CUserDevice::D_ACTIVE);
        } else {
            QVERIFY(!user->setUserStatus(CSpaceUser::U_KICKED, kSpaceUserTestTime, false));
            QCOMPARE(user->getUserStatus(), CSpaceUser::U_ACTIVE);
        }
        QCOMPARE(capture.withTag(QStringLiteral("[Warning]")).size(), 1);
        // Dropped before the remaining checks, so the table accepts updates again.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER spaceuser_refuse")));
        QCOMPARE(CDBFixture::count(table, unchanged), 1);
        QCOMPARE(modified.count(), 0);
    }

    // The last two rows are values without a text, one a named status and one a bare number. Both
    // must give a null string and log an assertion.
    void userStatusMessages_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("asserted");

        QTest::newRow("active") << int(CSpaceUser::U_ACTIVE) << "Joined Space" << false;
        QTest::newRow("invited by e-mail") << int(CSpaceUser::U_INVITED_NOT_REGISTERED) << "Invited via email"
                                           << false;
        QTest::newRow("invited") << int(CSpaceUser::U_INVITED) << "Invited" << false;
        QTest::newRow("left") << int(CSpaceUser::U_INACTIVE) << "Left Space" << false;
        QTest::newRow("kicked") << int(CSpaceUser::U_KICKED) << "Kicked" << false;
        QTest::newRow("not in the Space") << int(CSpaceUser::U_NOT_IN_SPACE) << QString() << true;
        QTest::newRow("unused value 3") << 3 << QString() << true;
    }

    void userStatusMessages()
    {
        QFETCH(int, status);
        QFETCH(QString, text);
        QFETCH(bool, asserted);

        // A member made by hand is enough, without a Space or a database row, because the text
        // depends on the status that setUserDetails() stores.
        CSpaceUser user;
        user.setUserDetails(1, 1, 1, QStringLiteral("x"), CSpaceUser::UStatus(status), {}, QDateTime());
        CLogCapture capture;
        const QString message = user.getUserStatusMessage();
        QCOMPARE(message, text);
        // QCOMPARE treats a null and an empty QString as equal, so null has to be compared on its
        // own.
        QCOMPARE(message.isNull(), text.isNull());
        QCOMPARE(capture.assertConditions(), asserted ? QStringList{QStringLiteral("false")} : QStringList());
    }

    // The two lookups treat the status differently. The last active device must be active, whereas
    // the first joined one may be inactive, as all three devices here are inactive or kicked.
    void lastActiveAndFirstJoinedDevice()
    {
        CSpaceFixture::DeviceOptions a = spaceUserTestDevice(QStringLiteral("A"), 1, CUserDevice::D_INACTIVE);
        a.joinTime = 3000;
        a.lastActiveTime = 9000;
        CSpaceFixture::DeviceOptions b = spaceUserTestDevice(QStringLiteral("B"), 2, CUserDevice::D_INACTIVE);
        b.joinTime = 1000;
        CSpaceFixture::DeviceOptions c = spaceUserTestDevice(QStringLiteral("C"), 3, CUserDevice::D_KICKED);
        c.joinTime = 1000;
        CSpaceFixture::Member bob;
        QSharedPointer<CSpace> space = spaceWithBob({a, b, c}, &bob);
        QVERIFY(space);
        QSharedPointer<CSpaceUser> user = space->getUser(bob.userID);
        // Device A has the latest activity, 9000, but is inactive. With no active device the
        // result is null, not the most recent of the others.
        QVERIFY(!user->getLastActiveDevice());
        // Of equal join times the lowest device ID.
        QVERIFY(user->getFirstJoinedDevice());
        // The join times are 3000, 1000 and 1000, so B and C tie and B wins with the lower ID,
        // which is the second entry of the list.
        QCOMPARE(user->getFirstJoinedDevice()->getDeviceID(), bob.deviceIDs[1]);
        QCOMPARE(user->getActiveDeviceCount(), 0);
    }

    // C was active last, at 9000, but is not an active device and drops out. A and B tie at 5000,
    // and the lower device ID decides for A.
    void lastActiveDeviceTakesTheLatestActiveOne()
    {
        CSpaceFixture::DeviceOptions a = spaceUserTestDevice(QStringLiteral("A"), 1, CUserDevice::D_ACTIVE);
        a.lastActiveTime = 5000;
        CSpaceFixture::DeviceOptions b = spaceUserTestDevice(QStringLiteral("B"), 2, CUserDevice::D_ACTIVE);
        b.lastActiveTime = 5000;
        CSpaceFixture::DeviceOptions c = spaceUserTestDevice(QStringLiteral("C"), 3, CUserDevice::D_INACTIVE);
        c.lastActiveTime = 9000;
        CSpaceFixture::Member bob;
        QSharedPointer<CSpace> space = spaceWithBob({a, b, c}, &bob);
        QVERIFY(space);
        const QSharedPointer<CUserDevice> last = space->getUser(bob.userID)->getLastActiveDevice();
        QVERIFY(last);
        QCOMPARE(last->getDeviceID(), bob.deviceIDs[0]);
        // Lookup by global ID does not look at the status: the inactive C is found. An unknown ID
        // gives a null pointer, so callers have to check the result.
        QCOMPARE(space->getUser(bob.userID)->getDeviceByGlobalID(QStringLiteral("C"))->getDeviceID(),
            bob.deviceIDs[2]);
        QVERIFY(!space->getUser(bob.userID)->getDeviceByGlobalID(QStringLiteral("none")));
    }

    // An empty global ID, a device ID of 0 and a member that is not valid are refused by each call
    // here. Lookups then return an empty value, and changes return false and leave the map empty.
    void deviceMapRefusals()
    {
        CDeviceMap map;
        CLogCapture capture;
        QVERIFY(!map.add(QString(), CMember(1, 2, 3)));
        QVERIFY(!map.add(QStringLiteral("G"), CMember(1, 0, 3)));
        QVERIFY(!map.remove(QString()));
        QVERIFY(!map.remove(quint32(0)));
        QCOMPARE(map.getMember(quint32(0)), CMember());
        QCOMPARE(map.getMember(QString()), CMember());
        QCOMPARE(map.getUserID(0), 0u);
        QCOMPARE(map.getDeviceGlobalID(0), QString());
        // One condition for each of the eight calls, in the order of the calls. The texts are the
        // conditions as written in the map's code, so rewording one there, even by a bracket,
        // needs the same change here.
        QCOMPARE(capture.assertConditions(),
            (QStringList{"!deviceGlobalID.isEmpty()", "member.isValid()", "!deviceGlobalID.isEmpty()",
                "(deviceID > 0)", "deviceID", "!deviceGlobalID.isEmpty()", "(deviceID > 0)", "(deviceID > 0)"}));
        QVERIFY(map.getLocalDeviceMap().isEmpty());
    }

    // Entries can be reached by global ID and by device ID, and both ways have to stay in step.
    // Removing by either key must make the entry vanish for the other one too.
    void deviceMapEntries()
    {
        CDeviceMap map;
        const CMember member(1, 2, 3);
        QVERIFY(map.add(QStringLiteral("G"), member));
        // Adding the same pair again succeeds and leaves a single entry, so callers may repeat an
        // add.
        QVERIFY(map.add(QStringLiteral("G"), member));
        QCOMPARE(map.getLocalDeviceMap().size(), 1);
        QCOMPARE(map.getMember(QStringLiteral("G")), member);
        QCOMPARE(map.getMember(3), member);
        QCOMPARE(map.getUserID(3), 2u);
        QCOMPARE(map.getDeviceGlobalID(3), QStringLiteral("G"));
        QVERIFY(!map.remove(QStringLiteral("unknown")));
        QVERIFY(!map.remove(quint32(42)));

        QVERIFY(map.remove(QStringLiteral("G")));
        QCOMPARE(map.getMember(3), CMember());
        QCOMPARE(map.getMember(QStringLiteral("G")), CMember());

        QVERIFY(map.add(QStringLiteral("H"), CMember(1, 2, 4)));
        QVERIFY(map.remove(quint32(4)));
        QCOMPARE(map.getDeviceGlobalID(4), QString());
        QVERIFY(map.getLocalDeviceMap().isEmpty());

        // A global ID moved to another device leaves the first without one.
        QVERIFY(map.add(QStringLiteral("K"), CMember(1, 2, 5)));
        QVERIFY(map.add(QStringLiteral("K"), CMember(1, 2, 6)));
        CLogCapture capture;
        // K now belongs to device 6, so device 5 has no global ID left to remove. The call fails
        // with a logged condition, unlike the unknown device 42 above, which is checked only for
        // its false result.
        QVERIFY(!map.remove(quint32(5)));
        QCOMPARE(capture.assertConditions(), QStringList{"!deviceGlobalID.isEmpty()"});
        map.clear();
        QVERIFY(map.getLocalDeviceMap().isEmpty());
        QCOMPARE(map.getMember(QStringLiteral("K")), CMember());
    }

    // The rows are written before the Space is loaded, so the objects checked here come from the
    // loading code and not from calls that add members to a loaded Space.
    void spaceLoadedFromRowsHoldsMembersAndDevices()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Rows");
        const quint32 spaceID = m_Fixture->addSpaceRow(options);
        QVERIFY(spaceID != 0);
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.devices << spaceUserTestDevice(QStringLiteral("BOB1"), 4, CUserDevice::D_ACTIVE)
                    << spaceUserTestDevice(QStringLiteral("BOB2"), 5, CUserDevice::D_INACTIVE);
        const CSpaceFixture::Member b = m_Fixture->addMember(spaceID, bob);
        CSpaceFixture::MemberOptions erin;
        erin.email = QStringLiteral("erin@example.org");
        erin.status = CSpaceUser::U_INVITED_NOT_REGISTERED;
        const CSpaceFixture::Member e = m_Fixture->addMember(spaceID, erin);
        QVERIFY(b.userID != 0 && e.userID != 0);
        const CSpaceFixture::Member local = m_Fixture->localMember(spaceID);

        // The first request for this Space, which makes the manager build it from the rows. It has
        // to come after both members have been added.
        QSharedPointer<CSpace> space
            = m_Fixture->manager()->debug_getSpace(spaceID, CSpace::LK_None, __FILE__, __LINE__);
        QVERIFY(space);
        const QMap<quint32, QSharedPointer<CSpaceUser>> users = space->getUsers();
        // QMap returns its keys in ascending order, so the list also shows that the user IDs grow
        // in the order in which the members were added.
        QCOMPARE(users.keys(), (QList<quint32>{local.userID, b.userID, e.userID}));
        QCOMPARE(users.value(b.userID)->getDevices().keys(), (QList<quint32>{b.deviceIDs[0], b.deviceIDs[1]}));
        QCOMPARE(users.value(b.userID)->getUserRegName(), QStringLiteral("bob"));
        QCOMPARE(users.value(b.userID)->getDevice(b.deviceIDs[1])->getDeviceStatus(), CUserDevice::D_INACTIVE);
        QCOMPARE(users.value(b.userID)->getDevice(b.deviceIDs[0])->getRegServerDeviceID(), 4u);
        QCOMPARE(users.value(e.userID)->getUserStatus(), CSpaceUser::U_INVITED_NOT_REGISTERED);
        QVERIFY(users.value(e.userID)->getDevices().isEmpty());
        // Bob's options set no join time, so the value expected here is the one the fixture fills
        // in.
        QCOMPARE(users.value(b.userID)->getJoinTime(), QDateTime::fromMSecsSinceEpoch(1700000000000LL, Qt::UTC));

        const QHash<quint32, CMember> devices = space->getAllDeviceAndUserIDs();
        // One local device, two of bob's and none of erin's make three. Bob's inactive device
        // counts as well, since the map holds devices whatever their status.
        QCOMPARE(devices.size(), 3);
        QCOMPARE(devices.value(local.deviceIDs[0]), CMember(local.addressID, local.userID, local.deviceIDs[0]));
        QCOMPARE(devices.value(b.deviceIDs[0]), CMember(b.addressID, b.userID, b.deviceIDs[0]));
        QCOMPARE(devices.value(b.deviceIDs[1]), CMember(b.addressID, b.userID, b.deviceIDs[1]));
        QCOMPARE(space->getDeviceGlobalIDByDeviceID(b.deviceIDs[1]), QStringLiteral("BOB2"));
        QCOMPARE(space->getLocalDeviceGlobalID(), local.deviceGlobalIDs[0]);
        CMember member;
        QVERIFY(space->getLocalMember(member));
        QCOMPARE(member, CMember(local.addressID, local.userID, local.deviceIDs[0]));
    }

    // Readers never see a half-made entry while writers add and remove.
    void deviceMapStress()
    {
        // Four writers and four readers share this map. The threads only raise the broken flag,
        // and the checks are made on the test's own thread after the others have ended.
        CDeviceMap map;
        std::atomic<bool> broken {false};
        std::atomic<int> writersLeft {4};
        QList<QThread *> threads;
        for (int w = 0; w < 4; ++w) {
            // w is captured by value because the loop changes it while the threads are being made.
            // The map and the atomics are captured by reference and outlive the threads, which are
            // waited for below.
            threads << QThread::create([&map, &broken, &writersLeft, w] {
                for (int round = 0; round < 300; ++round) {
                    for (quint32 i = 1; i <= 20; ++i) {
                        // Each writer has its own range of IDs, so no two writers touch the same
                        // entry. Writer 1 with i = 2 makes device 1002, user 2 and the global ID
                        // W1D2.
                        const quint32 deviceID = quint32(w) * 1000 + i;
                        const QString globalID = QStringLiteral("W%1D%2").arg(w).arg(i);
                        if (!map.add(globalID, CMember(7, quint32(w) + 1, deviceID)))
                            broken = true;
                    }
                    // Only odd devices are removed, in turn by global ID (1, 5, 9, 13, 17) and by
                    // device ID (3, 7, 11, 15, 19). Both ways must succeed each time, as the same
                    // writer has just added them.
                    for (quint32 i = 1; i <= 20; i += 2) {
                        const bool removed = (i % 4 == 1)
                            ? map.remove(QStringLiteral("W%1D%2").arg(w).arg(i))
                            : map.remove(quint32(w) * 1000 + i);
                        if (!removed)
                            broken = true;
                    }
                }
                --writersLeft;
            });
        }
        for (int r = 0; r < 4; ++r) {
            threads << QThread::create([&map, &broken, &writersLeft] {
                while (writersLeft > 0) {
                    const QHash<quint32, CMember> all = map.getLocalDeviceMap();
                    for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
                        // The user ID can be worked out from the key: 3004 / 1000 + 1 is 4, the
                        // user of writer 3. An entry mixed from two writes would break this or the
                        // match between key and device ID.
                        if (it.value().m_DeviceID != it.key() || !it.value().isValid()
                            || it.value().m_UserID != it.key() / 1000 + 1)
                            broken = true;
                    }
                    // W1D2 is even and so is never removed. A reader may come before its first add
                    // and get an empty member, but otherwise has to see all three values together.
                    const CMember m = map.getMember(QStringLiteral("W1D2"));
                    if (m != CMember() && m != CMember(7, 2, 1002))
                        broken = true;
                }
            });
        }
        for (QThread *thread : threads)
            thread->start();
        // The threads must have ended before the map is checked and goes out of scope, because
        // their functions hold references to it.
        for (QThread *thread : threads) {
            QVERIFY(thread->wait(120000));
            delete thread;
        }
        QVERIFY(!broken);
        // Each writer leaves its even devices.
        const QHash<quint32, CMember> all = map.getLocalDeviceMap();
        // Ten even devices for each of four writers make 40. The 300 rounds add them again and
        // again without creating duplicates.
        QCOMPARE(all.size(), 40);
        for (int w = 0; w < 4; ++w) {
            for (quint32 i = 2; i <= 20; i += 2) {
                const QString globalID = QStringLiteral("W%1D%2").arg(w).arg(i);
                QCOMPARE(map.getMember(globalID), CMember(7, quint32(w) + 1, quint32(w) * 1000 + i));
                QCOMPARE(map.getDeviceGlobalID(quint32(w) * 1000 + i), globalID);
            }
        }
    }
};

// The test class is declared in this source file, so the moc output has to be included after it.
// Without it the code generated for Q_OBJECT would be missing when linking.
KM_TEST_MAIN(TestSpaceUser)
#include "tst_spaceuser.moc"
