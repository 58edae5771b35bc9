/*
 * Exercises how CUserManager takes members out of a space, both by leaving and by being kicked.
 * Tests either start the action locally or hand in a built event as if it had been read from the
 * log, then compare the space's in-memory state with its database rows, log entries, outgoing
 * events and scheduled tasks. The init slot builds a fresh clock, task manager and active space
 * for each test run, and tests that need another phase replace that space through makeSpace before
 * adding members. The last test runs a leave in a probe that is killed part way and checks what
 * remains in the database.
 */
#include <QtTest>

#include <memory>

#include <QSignalSpy>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseTask.h"
#include "core/SpaceUser.h"
#include "core/UserDevice.h"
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

// Builds a leave event for a sending device. The event names no user, so handleLeaveSpace has to
// find the leaving member through the device. The default origin EO_Log makes it an event that was
// read, not one about to be sent.
CEvent leaveKickLeaveEvent(const QByteArray &device, CEventType::EventOrigin origin = CEventType::EO_Log)
{
    CEvent event = memberEvent(CEventType::ET_LeaveSpace, device, origin);
    event.m_LeaveSpaceEvent.setLeaveSpaceTime(eventTime());
    return event;
}

// The device identifies the kicker, while the target is described only by name, registration
// server and email. Most callers pass an empty email, and bob is still found by name although
// addMember gave him an address.
CEvent leaveKickKickEvent(const QByteArray &kicker, const QString &name, const QString &email,
    CEventType::EventOrigin origin = CEventType::EO_Log)
{
    CEvent event = memberEvent(CEventType::ET_KickUser, kicker, origin);
    event.m_KickUserEvent.setKickUserTime(eventTime());
    event.m_KickUserEvent.setUserName(name);
    event.m_KickUserEvent.setRegServerName(QStringLiteral("reg.example.org"));
    event.m_KickUserEvent.setRegistrationEmail(email);
    return event;
}

} // namespace

// Qt Test runs init before and cleanup after each test function, and does so again for each row of
// a data-driven one. No row therefore sees the statuses, log entries or queued events of the row
// before.
class TestLeaveKick : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // Shared with the fixture's side, so it has to be let go before m_Fixture is destroyed. Both
    // makeSpace and cleanup keep to that order.
    QSharedPointer<CSpace> m_Space;
    // ID of the space made last. It changes with each makeSpace call, so members and events must
    // be created after that call to end up in the right space.
    quint32 m_ID = 0;

    CUserManager *users() const { return CUserManager::instance(); }

    // Replaces any existing space with a new one in the given phase. It reports failure as a bool
    // because QVERIFY returns without a value and cannot be used in a function that returns one;
    // callers wrap the call in QVERIFY instead, which ends the test at once.
    bool makeSpace(CSpace::Phase phase, quint32 localRights = 0x7FF)
    {
        // The space pointer goes first and the old fixture second, and only then is a new fixture
        // built. Calling reset(new ...) directly would construct the new fixture while the old one
        // was still alive.
        m_Space.reset();
        m_Fixture.reset();
        m_Fixture.reset(new CSpaceFixture);
        CSpaceFixture::SpaceOptions options;
        options.phase = phase;
        options.localRights = localRights;
        m_Space = m_Fixture->addSpace(options);
        if (!m_Space)
            return false;
        m_Space->setEnabled(true);
        m_ID = m_Space->getSpaceID();
        return true;
    }

    CSpaceFixture::Member addMember(const QString &name, CSpaceUser::UStatus status, quint32 rights,
        const QStringList &devices = {}, CUserDevice::DStatus deviceStatus = CUserDevice::D_ACTIVE)
    {
        CSpaceFixture::MemberOptions options;
        options.userName = name;
        options.email = name + QStringLiteral("@example.org");
        options.status = status;
        options.rights = rights;
        for (const QString &globalID : devices) {
            CSpaceFixture::DeviceOptions device;
            device.globalID = globalID;
            device.status = deviceStatus;
            options.devices << device;
        }
        return m_Fixture->addMember(m_ID, options);
    }

    CSpaceFixture::Member local() const { return m_Fixture->localMember(m_ID); }
    // Needs a local member with at least one device, since first() must not be called on an empty
    // list.
    QByteArray localDevice() const { return local().deviceGlobalIDs.first().toLatin1(); }
    // Tells whether the phase task has a pending schedule at all, whichever queue it is in.
    bool phaseTaskScheduled() const
    {
        return !m_Fixture->manager()->getPhaseTask()->getCurrentScheduleInfo().isNull();
    }
    // Stricter than phaseTaskScheduled: the task must sit in the as-soon-as-possible queue. A
    // builder that is waiting in some other queue counts as not scheduled here.
    bool messageBuilderScheduled() const
    {
        return CSpaceTestAccess::task(*m_Space, CTask::TaskMessageBuilder)->getCurrentScheduleInfo().getQueue()
            == (*m_Tasks)->asapQ();
    }

private slots:
    // The clock and the task manager must exist before the space, because makeSpace enables the
    // space and the tests later inspect its tasks. Queues and gates are reset first so that what
    // is found scheduled comes from the test itself.
    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        QVERIFY(makeSpace(CSpace::P_ACTIVE));
    }

    // Tears down in the reverse order of init, so the space and fixture go while the task manager
    // and clock still exist. The start flag is static and outlives these objects, which is why it
    // is put back to false for the next test.
    void cleanup()
    {
        m_Space.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
        CTask::setTasksMayStart(false);
    }

    // ---- Leaving ----------------------------------------------------------

    void leaveSpace_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("keepAsArchive");
        QTest::addColumn<bool>("deleteInFileSystem");
        QTest::addColumn<int>("expected");
        const int active = CSpace::P_ACTIVE;
        // The two flags select one of four leaving phases: the first chooses archive or delete,
        // the second adds the DELINFS variant. For example, false and true give
        // P_USER_LEAVING_DEL_DELINFS. The last two rows show that blob clean-up and joining lead
        // to the same phase as active does.
        QTest::newRow("archive") << active << true << false << int(CSpace::P_USER_LEAVING_ARC);
        QTest::newRow("archive, folder deleted") << active << true << true << int(CSpace::P_USER_LEAVING_ARC_DELINFS);
        QTest::newRow("delete") << active << false << false << int(CSpace::P_USER_LEAVING_DEL);
        QTest::newRow("delete, folder deleted") << active << false << true << int(CSpace::P_USER_LEAVING_DEL_DELINFS);
        QTest::newRow("blob clean-up") << int(CSpace::P_CLEANUP_BLOBS) << true << false << int(CSpace::P_USER_LEAVING_ARC);
        QTest::newRow("joining") << int(CSpace::P_JOINING) << true << false << int(CSpace::P_USER_LEAVING_ARC);
    }

    void leaveSpace()
    {
        QFETCH(int, phase);
        QFETCH(bool, keepAsArchive);
        QFETCH(bool, deleteInFileSystem);
        QFETCH(int, expected);
        QVERIFY(makeSpace(CSpace::Phase(phase)));

        QVERIFY(users()->leaveSpace(m_ID, keepAsArchive, deleteInFileSystem));

        // The phase is checked twice, in the object and in its row, since a leave that changed
        // only one of them would be lost or reappear after a reload.
        QCOMPARE(int(m_Space->getPhase()), expected);
        QCOMPARE(rowColumn("tbl_space", m_ID, "Phase"), qint64(expected));
        const QList<quint32> entries = logIDs(m_ID);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(logColumn(entries.first(), "Type"), qint64(CDBLogType::LT_UserLeft));
        // A leave started here is logged without the synchronized flag. The entry written for a
        // leave received from another device has it, as oneOfTwoDevicesLeaves checks.
        QVERIFY(!(logColumn(entries.first(), "Flags") & CDBLogFlags::LF_Synchronized));
        QCOMPARE(logColumn(entries.first(), "UserID"), qint64(local().userID));
        // The UserID column holds who acted and the meta value holds whom it concerns. For a leave
        // both are the local user; for a kick they differ, see kickRights.
        QCOMPARE(logMeta(entries.first(), CDBLogMetaType::LMT_UserID), qint64(local().userID));
        const QList<CEvent> events = eventsOut(m_ID);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().getEventType(), CEventType::ET_LeaveSpace);
        QCOMPARE(events.first().getUserGlobalID(), localDevice());
        // The queued event carries the ID of the log entry written by the same leave, which ties
        // the two together.
        QCOMPARE(CEvent(events.first()).m_Header.getLogID(), entries.first());
        QVERIFY(phaseTaskScheduled());
        // The builder has to be queued only if the space's new phase lets it run, so either
        // outcome is accepted.
        QVERIFY(messageBuilderScheduled() || !m_Space->isMessageBuilderRunnable());
    }

    void leaveFilteredPhases_data()
    {
        QTest::addColumn<int>("phase");
        // In these phases a leave request is accepted but does nothing: leaveSpace returns true
        // while the phase, the log and the outgoing events stay as they were. A true result
        // therefore does not prove that a leave was started.
        for (int phase : {6, 7, 8, 10, 13, 14, 17, 22, 25, 27, 200, 201, 300})
            QTest::newRow(qPrintable(QStringLiteral("phase %1").arg(phase))) << phase;
    }

    void leaveFilteredPhases()
    {
        QFETCH(int, phase);
        QVERIFY(makeSpace(CSpace::Phase(phase)));
        QVERIFY(users()->leaveSpace(m_ID, false, true));
        QCOMPARE(int(m_Space->getPhase()), phase);
        QVERIFY(logIDs(m_ID).isEmpty());
        QVERIFY(eventOutTypes(m_ID).isEmpty());
    }

    void leaveMissingSpace()
    {
        CLogCapture log;
        QVERIFY(!users()->leaveSpace(999, true, false));
        QVERIFY(log.contains(QStringLiteral("Leave space, but space does not exist?:")));
    }

    void leaveRolledBackWhenTheEventCannotBeQueued()
    {
        // Makes each insert into tbl_eventout fail. SQLite's abs() raises an integer overflow
        // error for the smallest 64-bit integer, as its positive value does not fit, and the error
        // aborts the insert that fired the trigger.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral(
            "CREATE TEMP TRIGGER leave_refuse BEFORE INSERT ON tbl_eventout "
            "BEGIN SELECT abs(-9223372036854775808); END")));
        QVERIFY(!users()->leaveSpace(m_ID, true, false));
        // Dropped before the comparisons, so that a failing one does not leave the trigger behind.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER leave_refuse")));
        // The phase change and the log entry must be undone together with the refused event, and
        // the object in memory has to return to P_ACTIVE along with its row.
        QCOMPARE(m_Space->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(rowColumn("tbl_space", m_ID, "Phase"), qint64(CSpace::P_ACTIVE));
        QVERIFY(logIDs(m_ID).isEmpty());
        QVERIFY(eventOutTypes(m_ID).isEmpty());
    }

    // ---- The own leave read back ------------------------------------------

    void ownLeaveReadBack_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("expected");
        QTest::addColumn<bool>("warned");
        QTest::addColumn<bool>("ignored");
        // Three groups of rows. From a leaving phase the read-back moves on by two, such as 8 to
        // 10 or 13 to 15. From 5, 2 or 28 no leave was under way, so it warns and still ends in
        // 10. In the last group the event is ignored without a warning.
        QTest::newRow("leaving, archive") << 8 << 10 << false << false;
        QTest::newRow("leaving, archive, folder deleted") << 9 << 11 << false << false;
        QTest::newRow("leaving, delete") << 12 << 14 << false << false;
        QTest::newRow("leaving, delete, folder deleted") << 13 << 15 << false << false;
        QTest::newRow("active") << 5 << 10 << true << false;
        QTest::newRow("joining") << 2 << 10 << true << false;
        QTest::newRow("joining from snapshot") << 28 << 10 << true << false;
        QTest::newRow("kicked: ignored") << 17 << 17 << false << true;
        QTest::newRow("left already: ignored") << 10 << 10 << false << true;
        QTest::newRow("blob clean-up: ignored") << 310 << 310 << false << true;
    }

    void ownLeaveReadBack()
    {
        QFETCH(int, phase);
        QFETCH(int, expected);
        QFETCH(bool, warned);
        QFETCH(bool, ignored);
        QVERIFY(makeSpace(CSpace::Phase(phase)));
        CLogCapture log;

        // Returns true in every row, also where the event is ignored, so the effects below have to
        // tell the cases apart.
        QVERIFY(users()->handleLeaveSpace(m_ID, leaveKickLeaveEvent(localDevice())));

        QCOMPARE(int(m_Space->getPhase()), expected);
        QCOMPARE(log.contains(QStringLiteral("Left space event should receieved in a leave phase:")), warned);
        // The entry belongs to the moment the leave is started. Reading the own event back must
        // not add one, even in the rows where no leave was started beforehand.
        QVERIFY(logIDs(m_ID).isEmpty());
        // The phase task is needed only when the phase moved: 8 to 10 schedules it, 17 staying 17
        // does not.
        QCOMPARE(phaseTaskScheduled(), expected != phase);
        // An ignored event leaves the statuses the fixture set, so the user and the device stay
        // active. Otherwise both become inactive.
        QCOMPARE(m_Space->getUser(local().userID)->getUserStatus(),
            ignored ? CSpaceUser::U_ACTIVE : CSpaceUser::U_INACTIVE);
        QCOMPARE(m_Space->getLocalDevice()->getDeviceStatus(),
            ignored ? CUserDevice::D_ACTIVE : CUserDevice::D_INACTIVE);
    }

    void oneOfTwoDevicesLeaves()
    {
        const CSpaceFixture::Member bob
            = addMember(QStringLiteral("bob"), CSpaceUser::U_ACTIVE, 0x541, {QStringLiteral("dev-b1"), QStringLiteral("dev-b2")});
        // Leaving works per device. A user stays active as long as another of their devices is
        // active, yet each device's departure gets its own log entry, which names the device in
        // DeviceID.
        QVERIFY(users()->handleLeaveSpace(m_ID, leaveKickLeaveEvent("dev-b1")));
        QSharedPointer<CSpaceUser> user = m_Space->getUser(bob.userID);
        QCOMPARE(user->getDeviceByGlobalID(QStringLiteral("dev-b1"))->getDeviceStatus(), CUserDevice::D_INACTIVE);
        QCOMPARE(user->getDeviceByGlobalID(QStringLiteral("dev-b2"))->getDeviceStatus(), CUserDevice::D_ACTIVE);
        QCOMPARE(user->getUserStatus(), CSpaceUser::U_ACTIVE);
        const QList<quint32> entries = logIDs(m_ID);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(logColumn(entries.first(), "Type"), qint64(CDBLogType::LT_UserLeft));
        QVERIFY(logColumn(entries.first(), "Flags") & CDBLogFlags::LF_Synchronized);
        QCOMPARE(logColumn(entries.first(), "DeviceID"), qint64(bob.deviceIDs.first()));
        QCOMPARE(logMeta(entries.first(), CDBLogMetaType::LMT_UserID), qint64(bob.userID));

        // The second device takes the user along.
        QVERIFY(users()->handleLeaveSpace(m_ID, leaveKickLeaveEvent("dev-b2")));
        QCOMPARE(user->getUserStatus(), CSpaceUser::U_INACTIVE);
        QCOMPARE(rowColumn("tbl_user", bob.userID, "UserStatus"), qint64(CSpaceUser::U_INACTIVE));
        QCOMPARE(logIDs(m_ID).size(), 2);
    }

    void inactiveUserLeaving()
    {
        addMember(QStringLiteral("bob"), CSpaceUser::U_INACTIVE, 0x541, {QStringLiteral("dev-b1")});
        CLogCapture log;
        // A leave from a user who is already inactive is logged as odd but still counts as
        // handled, so the result is true.
        QVERIFY(users()->handleLeaveSpace(m_ID, leaveKickLeaveEvent("dev-b1")));
        QVERIFY(log.contains(QStringLiteral("Strange, inactive user leaving:")));
    }

    void unknownDeviceLeaves()
    {
        CLogCapture log;
        // The result is true here too: an unknown device changes nothing and gets no log entry,
        // only a message.
        QVERIFY(users()->handleLeaveSpace(m_ID, leaveKickLeaveEvent("dev-nobody")));
        QVERIFY(log.contains(QStringLiteral("Unknown device has left space:")));
        QVERIFY(logIDs(m_ID).isEmpty());
    }

    // ---- Kicking ----------------------------------------------------------

    void kickFromInactiveSide_data()
    {
        QTest::addColumn<int>("kickerStatus");
        QTest::addColumn<int>("deviceStatus");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("message");
        // The kicker's user and device must both be active, and a failure of either gives the same
        // message. In the third row dev-k is fine but the event comes from a device nobody has,
        // which gives a different message.
        QTest::newRow("inactive member") << int(CSpaceUser::U_INACTIVE) << int(CUserDevice::D_ACTIVE)
                                         << QStringLiteral("dev-k") << QStringLiteral("Kick user, sender device, incorrect status:");
        QTest::newRow("inactive device") << int(CSpaceUser::U_ACTIVE) << int(CUserDevice::D_INACTIVE)
                                         << QStringLiteral("dev-k") << QStringLiteral("Kick user, sender device, incorrect status:");
        QTest::newRow("unknown device") << int(CSpaceUser::U_ACTIVE) << int(CUserDevice::D_ACTIVE)
                                        << QStringLiteral("dev-unknown") << QStringLiteral("Kick user, source device not found:");
    }

    void kickFromInactiveSide()
    {
        QFETCH(int, kickerStatus);
        QFETCH(int, deviceStatus);
        QFETCH(QString, device);
        QFETCH(QString, message);
        addMember(QStringLiteral("kicker"), CSpaceUser::UStatus(kickerStatus), 0x7FF, {QStringLiteral("dev-k")},
            CUserDevice::DStatus(deviceStatus));
        const CSpaceFixture::Member bob = addMember(QStringLiteral("bob"), CSpaceUser::U_ACTIVE, 0x541, {QStringLiteral("dev-b")});
        CLogCapture log;
        QSignalSpy removed(users(), &CUserManager::doUserRemoved);

        // False means the sender was not accepted. This differs from a known, active sender
        // without the right to remove, where kickRights expects true.
        QVERIFY(!users()->handleKickUser(m_ID, leaveKickKickEvent(device.toLatin1(), QStringLiteral("bob"), QString())));

        QVERIFY(log.contains(message));
        QCOMPARE(m_Space->getUser(bob.userID)->getUserStatus(), CSpaceUser::U_ACTIVE);
        QCOMPARE(removed.size(), 0);
        QVERIFY(logIDs(m_ID).isEmpty());
    }

    void kickRights_data()
    {
        QTest::addColumn<quint32>("kickerRights");
        QTest::addColumn<bool>("kickerIsOwner");
        QTest::addColumn<bool>("kicked");
        // The bit 0x004 decides. 0x541 and 0x753 both lack it and are refused; 0x7FF contains it,
        // and 0x004 alone is enough. Ownership overrides the stored rights, so the owner may kick
        // with 0x541.
        QTest::newRow("read/write") << 0x541u << false << false;
        // Superuser may invite, not remove.
        QTest::newRow("superuser") << 0x753u << false << false;
        QTest::newRow("remove right only") << 0x004u << false << true;
        QTest::newRow("administrator") << 0x7FFu << false << true;
        QTest::newRow("owner with read/write stored") << 0x541u << true << true;
    }

    void kickRights()
    {
        QFETCH(quint32, kickerRights);
        QFETCH(bool, kickerIsOwner);
        QFETCH(bool, kicked);
        const CSpaceFixture::Member kicker
            = addMember(QStringLiteral("kicker"), CSpaceUser::U_ACTIVE, kickerRights, {QStringLiteral("dev-k")});
        if (kickerIsOwner)
            QVERIFY(m_Space->setSpaceOwnerInDB(kicker.userID, false));
        const CSpaceFixture::Member bob = addMember(QStringLiteral("bob"), CSpaceUser::U_ACTIVE, 0x541, {QStringLiteral("dev-b")});
        CLogCapture log;
        QSignalSpy removed(users(), &CUserManager::doUserRemoved);

        // A refused kick is still a handled event and returns true. The refusal shows only in the
        // log message and in the untouched statuses.
        QVERIFY(users()->handleKickUser(m_ID, leaveKickKickEvent("dev-k", QStringLiteral("bob"), QString())));

        QSharedPointer<CSpaceUser> user = m_Space->getUser(bob.userID);
        QCOMPARE(user->getUserStatus(), kicked ? CSpaceUser::U_KICKED : CSpaceUser::U_ACTIVE);
        QCOMPARE(user->getDevice(bob.deviceIDs.first())->getDeviceStatus(),
            kicked ? CUserDevice::D_KICKED : CUserDevice::D_ACTIVE);
        QCOMPARE(rowColumn("tbl_user", bob.userID, "UserStatus"), qint64(user->getUserStatus()));
        QCOMPARE(log.contains(QStringLiteral("Kick refused")), !kicked);
        QCOMPARE(removed.size(), kicked ? 1 : 0);
        const QList<quint32> entries = logIDs(m_ID);
        QCOMPARE(entries.size(), kicked ? 1 : 0);
        if (kicked) {
            QCOMPARE(logColumn(entries.first(), "Type"), qint64(CDBLogType::LT_UserKicked));
            QVERIFY(logColumn(entries.first(), "Flags") & CDBLogFlags::LF_Synchronized);
            // Here actor and subject differ: UserID is the kicker, while the meta value names bob,
            // who was removed.
            QCOMPARE(logColumn(entries.first(), "UserID"), qint64(kicker.userID));
            QCOMPARE(logMeta(entries.first(), CDBLogMetaType::LMT_UserID), qint64(bob.userID));
            // Learnt from elsewhere: no kick time of our own.
            QVERIFY(eventOutTypes(m_ID).isEmpty());
        }
    }

    void kickUnknownName()
    {
        addMember(QStringLiteral("kicker"), CSpaceUser::U_ACTIVE, 0x7FF, {QStringLiteral("dev-k")});
        // Counted beforehand because the members added by the test already have addresses; only
        // the growth by one shows that the kick created an address for zed.
        const int addresses = users()->getAllAddressIDs().size();
        QSignalSpy removed(users(), &CUserManager::doUserRemoved);
        CLogCapture log;

        QVERIFY(users()->handleKickUser(m_ID, leaveKickKickEvent("dev-k", QStringLiteral("zed"), QString())));

        QVERIFY(log.contains(QStringLiteral("Kicking unknown user:")));
        QCOMPARE(users()->getAllAddressIDs().size(), addresses + 1);
        // The kick of an unknown name creates the user, already kicked, with no rights and with
        // the event's time as KickTime. This record is what lets a join that arrives after the
        // kick be recognised and refused.
        QSharedPointer<CSpaceUser> zed = m_Space->getUserByUserName(QStringLiteral("zed"));
        QVERIFY(zed);
        QCOMPARE(zed->getUserStatus(), CSpaceUser::U_KICKED);
        QCOMPARE(zed->getUserRights(), 0u);
        QCOMPARE(rowColumn("tbl_user", zed->getUserID(), "KickTime"), eventTime().toMSecsSinceEpoch());
        QCOMPARE(removed.size(), 1);
        // The second argument of doUserRemoved is the user ID.
        QCOMPARE(removed.first().at(1).toUInt(), zed->getUserID());

        // Its later join is refused.
        QVERIFY(users()->handleJoinSpace(m_ID, joinEvent("dev-zed", QStringLiteral("zed"), QString(), 0x541)));
        QVERIFY(zed->getDevices().isEmpty());
    }

    void kickLocalUser_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("result");
        QTest::addColumn<int>("expected");
        // Being kicked moves an active or leaving space to P_KICKED_DELETE_DELINFS, even if the
        // user had asked to keep an archive. Joining and recovering spaces accept the kick but
        // keep their phase, and the last two rows keep it and return false.
        QTest::newRow("active") << int(CSpace::P_ACTIVE) << true << int(CSpace::P_KICKED_DELETE_DELINFS);
        QTest::newRow("joining") << int(CSpace::P_JOINING) << true << int(CSpace::P_JOINING);
        QTest::newRow("recovering") << int(CSpace::P_RECOVERING) << true << int(CSpace::P_RECOVERING);
        QTest::newRow("leaving") << int(CSpace::P_USER_LEAVING_ARC) << true << int(CSpace::P_KICKED_DELETE_DELINFS);
        QTest::newRow("wiping out") << int(CSpace::P_WIPEING_OUT) << false << int(CSpace::P_WIPEING_OUT);
        QTest::newRow("recovered point in time") << int(CSpace::P_PIT_RECOVERED) << false << int(CSpace::P_PIT_RECOVERED);
    }

    void kickLocalUser()
    {
        QFETCH(int, phase);
        QFETCH(bool, result);
        QFETCH(int, expected);
        QVERIFY(makeSpace(CSpace::Phase(phase)));
        addMember(QStringLiteral("kicker"), CSpaceUser::U_ACTIVE, 0x7FF, {QStringLiteral("dev-k")});
        QSignalSpy removed(users(), &CUserManager::doUserRemoved);

        QCOMPARE(users()->handleKickUser(m_ID, leaveKickKickEvent("dev-k", m_Fixture->userName(), QString())), result);

        // The user and device are marked as kicked in all rows, including those where the call
        // returns false.
        QCOMPARE(m_Space->getUser(local().userID)->getUserStatus(), CSpaceUser::U_KICKED);
        QCOMPARE(m_Space->getLocalDevice()->getDeviceStatus(), CUserDevice::D_KICKED);
        QCOMPARE(int(m_Space->getPhase()), expected);
        // Scheduled only on a phase change: P_USER_LEAVING_ARC moves and needs the task, P_JOINING
        // stays and does not.
        QCOMPARE(phaseTaskScheduled(), expected != phase);
        // The signal and the log entry follow the result, not the status: when the call returns
        // false there is neither, although the user now counts as kicked.
        QCOMPARE(removed.size(), result ? 1 : 0);
        QCOMPARE(logIDs(m_ID).size(), result ? 1 : 0);
    }

    void localKickIsSent()
    {
        const CSpaceFixture::Member bob = addMember(QStringLiteral("bob"), CSpaceUser::U_ACTIVE, 0x541, {QStringLiteral("dev-b")});
        QSignalSpy removed(users(), &CUserManager::doUserRemoved);
        // Sixty seconds away from the time the event helpers use, so a stored or sent time can
        // only match if it came from this argument.
        const QDateTime kickTime = eventTime().addSecs(60);

        // The last two arguments are the flags for sending an event and for reading back an own
        // one. With true and false the kick is carried out here and queued for the others.
        QVERIFY(users()->kickUser(QString::fromLatin1(localDevice()), m_ID, QStringLiteral("bob"),
            QStringLiteral("reg.example.org"), QStringLiteral("bob@example.org"), kickTime, true, false));

        QCOMPARE(m_Space->getUser(bob.userID)->getUserStatus(), CSpaceUser::U_KICKED);
        QCOMPARE(rowColumn("tbl_user", bob.userID, "KickTime"), qint64(kickTime.toMSecsSinceEpoch()));
        const QList<quint32> entries = logIDs(m_ID);
        QCOMPARE(entries.size(), 1);
        QVERIFY(!(logColumn(entries.first(), "Flags") & CDBLogFlags::LF_Synchronized));
        QCOMPARE(logColumn(entries.first(), "UserID"), qint64(local().userID));
        const QList<CEvent> events = eventsOut(m_ID);
        QCOMPARE(events.size(), 1);
        CEvent kick = events.first();
        QCOMPARE(kick.getEventType(), CEventType::ET_KickUser);
        QCOMPARE(kick.m_KickUserEvent.getUserName(), QStringLiteral("bob"));
        QCOMPARE(kick.m_KickUserEvent.getKickUserTime(), kickTime);
        QCOMPARE(kick.m_Header.getLogID(), entries.first());
        QCOMPARE(removed.size(), 1);
        QVERIFY(messageBuilderScheduled());

        // Read back: statuses written again, no second entry, the signal again.
        kick.m_Header.setEventOrigin(CEventType::EO_Log);
        QVERIFY(users()->handleKickUser(m_ID, kick));
        QCOMPARE(logIDs(m_ID).size(), 1);
        // Still one: reading the own kick back must not send it again.
        QCOMPARE(eventOutTypes(m_ID).size(), 1);
        QCOMPARE(removed.size(), 2);
        QCOMPARE(m_Space->getUser(bob.userID)->getUserStatus(), CSpaceUser::U_KICKED);
    }

    void sendAndReadBackTogetherRefused()
    {
        CLogCapture log;
        // Sending an event and reading back an own one exclude each other, since together they
        // would queue again what has just been read. The call returns false.
        QVERIFY(!users()->kickUser(QString::fromLatin1(localDevice()), m_ID, QStringLiteral("bob"), QString(),
            QString(), eventTime(), true, true));
        // Compares the whole list, so exactly this one assertion may have been raised.
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("!(send_event && ownReadBackEvent)")});
    }

    void kickMissingSpace()
    {
        CLogCapture log;
        QVERIFY(!users()->handleKickUser(999, leaveKickKickEvent("dev-k", QStringLiteral("bob"), QString())));
        QVERIFY(log.contains(QStringLiteral("Kick, but space does not exist?:")));
    }

    // ---- A crash inside the leave -----------------------------------------

    void killedInsideTheLeave_data()
    {
        QTest::addColumn<QString>("blockTable");
        // Names the table at which the probe is stopped. The log entry is written before its meta
        // rows, so stopping at tbl_logmeta leaves an entry without its event, and stopping at
        // tbl_eventout comes after both. The empty name lets the leave run through as a control.
        QTest::newRow("after the activity entry") << QStringLiteral("tbl_logmeta");
        QTest::newRow("at the queued event") << QStringLiteral("tbl_eventout");
        QTest::newRow("not killed") << QString();
    }

    void killedInsideTheLeave()
    {
        QFETCH(QString, blockTable);
        CMemberProbeRun run;
        QVERIFY(run.run(QStringLiteral("leave"), blockTable));
        // The space is created inside the probe, so its ID comes from the probe's output. It has
        // nothing to do with m_ID, and the counts are read through the run as well.
        const quint32 space = run.value("SPACE").toUInt();
        const qint64 entries = run.scalar(QStringLiteral("SELECT COUNT(*) FROM tbl_log WHERE SpaceID = %1").arg(space));
        const qint64 events
            = run.scalar(QStringLiteral("SELECT COUNT(*) FROM tbl_eventout WHERE SpaceID = %1").arg(space));
        const qint64 phase = run.scalar(QStringLiteral("SELECT Phase FROM tbl_space WHERE ID = %1").arg(space));
        if (blockTable.isEmpty()) {
            QCOMPARE(entries, qint64(1));
            QCOMPARE(events, qint64(1));
            QCOMPARE(phase, qint64(CSpace::P_USER_LEAVING_ARC));
        } else {
            // All or nothing: wherever the leave is cut off, the entry, the event and the new
            // phase are missing together, and the space is found active as if nothing had been
            // asked.
            QCOMPARE(entries, qint64(0));
            QCOMPARE(events, qint64(0));
            QCOMPARE(phase, qint64(CSpace::P_ACTIVE));
        }
    }
};

// The moc output has to be included below because the Q_OBJECT class is defined in a .cpp file.
KM_TEST_MAIN(TestLeaveKick)
#include "tst_leavekick.moc"
