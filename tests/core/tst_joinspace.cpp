/*
 * Checks how CUserManager changes a Space when somebody joins, whether the join is read back as an
 * event through handleJoinSpace() or started locally through addLocalUser() and the related calls
 * for the creator and an inactive local user. A test builds a Space and its members with the
 * fixture, makes the call and then compares the Space in memory with table rows, log entries,
 * outgoing events and signals, as the case needs. Spies and log captures start after the setup, so
 * they hold just the effects of that call.
 */
#include <QtTest>

#include <memory>

#include <QSignalSpy>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseTask.h"
#include "core/SpaceUser.h"
#include "core/UserDevice.h"
#include "core/UserManager.h"
#include "db/DBLogFlags.h"
#include "db/DBLogType.h"
#include "events/Event.h"
#include "support/LogCapture.h"
#include "support/MemberEventTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

using namespace MemberEventTestUtil;

// Used for the placeholder and for carol's join event alike, because the address is what ties the
// two together in placeholderReplaced().
const QString kJoinTestEmail = QStringLiteral("carol@example.org");

// Reads the phase from the row, so a test can tell a phase that was saved from one that was
// changed in memory alone.
qint64 joinTestPhaseColumn(quint32 spaceID)
{
    return rowColumn("tbl_space", spaceID, "Phase");
}

} // namespace

class TestJoinSpace : public QObject
{
    Q_OBJECT

private:
    // The three are declared in the order of their creation, so implicit destruction takes them
    // down in reverse, as cleanup() does.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;

    CUserManager *users() const { return CUserManager::instance(); }

    // Gives null when the fixture could not add the Space, so callers check the pointer first. The
    // other overload ends here too, so both give an enabled Space.
    QSharedPointer<CSpace> space(const CSpaceFixture::SpaceOptions &options)
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (space)
            space->setEnabled(true);
        return space;
    }

    QSharedPointer<CSpace> space(CSpace::Phase phase = CSpace::P_ACTIVE)
    {
        CSpaceFixture::SpaceOptions options;
        options.phase = phase;
        return space(options);
    }

    // With an empty name the member is a placeholder known by e-mail alone. An empty
    // deviceGlobalID puts no device into the options. Callers take a userID of 0 in the result as
    // failure.
    CSpaceFixture::Member addMember(quint32 spaceID, const QString &name, const QString &email,
        CSpaceUser::UStatus status, quint32 rights, const QString &deviceGlobalID = QString())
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
        return m_Fixture->addMember(spaceID, options);
    }

    // Compares with the asap queue itself, so a task that waits in another queue does not count as
    // scheduled here.
    bool messageBuilderScheduled(CSpace &space) const
    {
        return CSpaceTestAccess::task(space, CTask::TaskMessageBuilder)->getCurrentScheduleInfo().getQueue()
            == (*m_Tasks)->asapQ();
    }

    // The phase task belongs to the Space manager and not to a Space, so this does not tell which
    // Space it was scheduled for.
    bool phaseTaskScheduled() const
    {
        return !m_Fixture->manager()->getPhaseTask()->getCurrentScheduleInfo().isNull();
    }

private slots:
    // Clock and task manager exist before the fixture makes its first Space. Queues and gates are
    // reset in between, so that nothing left by an earlier test can show up in the checks on
    // scheduling.
    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    // Takes things down in the reverse order of init(), so the fixture goes while task manager and
    // clock still exist. The start flag is static and would otherwise carry over to the next test.
    void cleanup()
    {
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
        CTask::setTasksMayStart(false);
    }

    // ---- The own join read back -------------------------------------------

    void ownJoinReadBack_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("expectedPhase");
        // Joining and recovering both move on to P_UNPURGE_SPACE_IN_FS, while joining from a
        // snapshot and active have to keep their phase.
        QTest::newRow("joining") << int(CSpace::P_JOINING) << int(CSpace::P_UNPURGE_SPACE_IN_FS);
        QTest::newRow("recovering") << int(CSpace::P_RECOVERING) << int(CSpace::P_UNPURGE_SPACE_IN_FS);
        QTest::newRow("joining from snapshot")
            << int(CSpace::P_JOINING_FROM_SNAPSHOT) << int(CSpace::P_JOINING_FROM_SNAPSHOT);
        QTest::newRow("active") << int(CSpace::P_ACTIVE) << int(CSpace::P_ACTIVE);
    }

    // The event is the user's own join because it carries the local device's global ID and the
    // local user name. It makes the invited user active and moves a joining Space on. The device
    // is already known, so there is no log entry and no signal.
    void ownJoinReadBack()
    {
        QFETCH(int, phase);
        QFETCH(int, expectedPhase);
        QSharedPointer<CSpace> s = space(CSpace::Phase(phase));
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const CSpaceFixture::Member local = m_Fixture->localMember(id);
        // Not yet active, as after the invitation was accepted.
        QVERIFY(s->setUserStatusByUserID(local.userID, CSpaceUser::U_INVITED, eventTime(), false));
        QSignalSpy added(users(), &CUserManager::doUserAdded);

        const CEvent own = joinEvent(local.deviceGlobalIDs.first().toLatin1(), m_Fixture->userName(),
            QString(), 0x7FF);
        QVERIFY(users()->handleJoinSpace(id, own));

        QCOMPARE(s->getUser(local.userID)->getUserStatus(), CSpaceUser::U_ACTIVE);
        QCOMPARE(int(s->getPhase()), expectedPhase);
        QCOMPARE(joinTestPhaseColumn(id), qint64(expectedPhase));
        QVERIFY(logIDs(id).isEmpty());
        QCOMPARE(added.size(), 0);
        // The phase task is needed just when the phase changed; for an active Space or one joining
        // from a snapshot nothing may be scheduled.
        QCOMPARE(phaseTaskScheduled(), expectedPhase != phase);
        // Still one device, the same.
        QCOMPARE(s->getUser(local.userID)->getDevices().size(), 1);
    }

    // The own join does not bring a kicked user back. It turns an active Space towards deletion:
    // the status stays U_KICKED, the phase becomes P_KICKED_DELETE_DELINFS without phase options,
    // and the phase task is scheduled.
    void ownJoinReadBackOfKickedUser()
    {
        QSharedPointer<CSpace> s = space(CSpace::P_ACTIVE);
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const CSpaceFixture::Member local = m_Fixture->localMember(id);
        QVERIFY(s->setUserStatusByUserID(local.userID, CSpaceUser::U_KICKED, eventTime(), false));
        const CEvent own = joinEvent(local.deviceGlobalIDs.first().toLatin1(), m_Fixture->userName(),
            QString(), 0x541);
        QVERIFY(users()->handleJoinSpace(id, own));
        QCOMPARE(s->getPhase(), CSpace::P_KICKED_DELETE_DELINFS);
        QCOMPARE(s->getPhaseOptions(), QFlags<CSpace::PhaseOption>());
        QCOMPARE(s->getUser(local.userID)->getUserStatus(), CSpaceUser::U_KICKED);
        QVERIFY(phaseTaskScheduled());
    }

    // ---- Phases that take no join -----------------------------------------

    void phaseFilter_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("applied");
        // The two lists cover the phase numbers 0 to 29 without gap or overlap, plus 200, 201, 300
        // and 310. A new phase has to be added to one of them by hand.
        const QList<int> filtered {0, 1, 6, 7, 10, 11, 14, 15, 16, 17, 18, 19, 20, 21, 22, 25, 27, 200, 201,
            300, 310};
        const QList<int> applied {2, 3, 4, 5, 8, 9, 12, 13, 23, 24, 26, 28, 29};
        for (int phase : filtered)
            QTest::newRow(qPrintable(QStringLiteral("phase %1").arg(phase))) << phase << false;
        for (int phase : applied)
            QTest::newRow(qPrintable(QStringLiteral("phase %1").arg(phase))) << phase << true;
    }

    // handleJoinSpace() returns true even in a phase that takes no join, so the result does not
    // tell whether carol was added. In such a phase she becomes no member, and neither a signal
    // nor a log entry appears.
    void phaseFilter()
    {
        QFETCH(int, phase);
        QFETCH(bool, applied);
        QSharedPointer<CSpace> s = space(CSpace::Phase(phase));
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        QSignalSpy added(users(), &CUserManager::doUserAdded);

        QVERIFY(users()->handleJoinSpace(id, joinEvent("dev-carol", QStringLiteral("carol"), kJoinTestEmail, 0)));

        // The address book learns the person in every phase.
        QVERIFY(users()->getAddress(QStringLiteral("carol")).getAddressID() != 0);
        QCOMPARE(s->getUserByUserName(QStringLiteral("carol")) != nullptr, applied);
        QCOMPARE(added.size(), applied ? 1 : 0);
        QCOMPARE(logIDs(id, CDBLogType::LT_UserJoined).size(), applied ? 1 : 0);
        // Somebody else's join leaves the phase alone, unlike the own join.
        QCOMPARE(int(s->getPhase()), phase);
    }

    // Accepts two outcomes, depending on whether the manager still hands out a Space for the row.
    // If it does, the join must succeed without adding a member; if it does not, the join must
    // fail with a log message.
    void deletedSpaceTakesNoJoin()
    {
        // A deleted Space is not loaded again: it is a missing one.
        CSpaceFixture::SpaceOptions options;
        options.phase = CSpace::P_DELETED;
        const quint32 id = m_Fixture->addSpaceRow(options);
        QVERIFY(id != 0);
        CLogCapture log;
        const bool result = users()->handleJoinSpace(id, joinEvent("dev-carol", QStringLiteral("carol"), kJoinTestEmail, 0));
        if (m_Fixture->manager()->debug_getSpace(id, CSpace::LK_None, __FILE__, __LINE__)) {
            QVERIFY(result);
            // The local member's address is left out, so that just a foreign member would be
            // counted.
            QCOMPARE(rowCount("tbl_user", QStringLiteral("UserSpaceID = %1 AND AddressID != %2")
                                              .arg(id)
                                              .arg(m_Fixture->localMember(id).addressID)),
                0);
        } else {
            QVERIFY(!result);
            QVERIFY(log.contains(QStringLiteral("Join, but space does not exist?:")));
        }
    }

    // ---- New devices ------------------------------------------------------

    void newDeviceOfKnownAddress()
    {
        QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        // Bob has the rights 0x541 and the event below brings 0x7FF, so a change of rights by the
        // join would show.
        const CSpaceFixture::Member bob
            = addMember(id, QStringLiteral("bob"), QString(), CSpaceUser::U_ACTIVE, 0x541, QStringLiteral("dev-bob-1"));
        QVERIFY(bob.userID != 0);
        const int members = s->getUsers().size();
        QSignalSpy added(users(), &CUserManager::doUserAdded);

        // The user name leads to the known member, and the new global ID then gives him a second
        // device instead of making a second user.
        QVERIFY(users()->handleJoinSpace(id, joinEvent("dev-bob-2", QStringLiteral("bob"), QString(), 0x7FF)));

        QCOMPARE(s->getUsers().size(), members);
        QSharedPointer<CSpaceUser> user = s->getUser(bob.userID);
        QCOMPARE(user->getDevices().size(), 2);
        QVERIFY(user->getDeviceByGlobalID(QStringLiteral("dev-bob-2")));
        // A join does not change a member's rights.
        QCOMPARE(user->getUserRights(), 0x541u);
        QCOMPARE(added.size(), 1);
        // The signal carries the Space ID first and the user ID second.
        QCOMPARE(added.first().at(0).toUInt(), id);
        QCOMPARE(added.first().at(1).toUInt(), bob.userID);

        const QList<quint32> entries = logIDs(id);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(logColumn(entries.first(), "Type"), qint64(CDBLogType::LT_UserJoined));
        // An entry made from a received join is flagged LF_Synchronized; the entry for a local
        // join is not, as addLocalUser() checks.
        QVERIFY(logColumn(entries.first(), "Flags") & CDBLogFlags::LF_Synchronized);
        QCOMPARE(logColumn(entries.first(), "UserID"), qint64(bob.userID));
        QCOMPARE(logColumn(entries.first(), "DeviceID"),
            qint64(user->getDeviceByGlobalID(QStringLiteral("dev-bob-2"))->getDeviceID()));
        QCOMPARE(logMeta(entries.first(), CDBLogMetaType::LMT_UserID), qint64(bob.userID));
        QCOMPARE(logMeta(entries.first(), CDBLogMetaType::LMT_AddressID), qint64(bob.addressID));
    }

    // Member and device both start inactive. A join with the known device global ID has to set
    // both back to active, and for the device the row is checked as well.
    void returningDeviceIsActiveAgain()
    {
        QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        CSpaceFixture::MemberOptions options;
        options.userName = QStringLiteral("bob");
        options.status = CSpaceUser::U_INACTIVE;
        CSpaceFixture::DeviceOptions device;
        device.globalID = QStringLiteral("dev-bob");
        device.status = CUserDevice::D_INACTIVE;
        options.devices << device;
        const CSpaceFixture::Member bob = m_Fixture->addMember(id, options);
        QSignalSpy added(users(), &CUserManager::doUserAdded);

        QVERIFY(users()->handleJoinSpace(id, joinEvent("dev-bob", QStringLiteral("bob"), QString(), 0x541)));

        QSharedPointer<CSpaceUser> user = s->getUser(bob.userID);
        QCOMPARE(user->getUserStatus(), CSpaceUser::U_ACTIVE);
        QCOMPARE(user->getDevice(bob.deviceIDs.first())->getDeviceStatus(), CUserDevice::D_ACTIVE);
        QCOMPARE(rowColumn("tbl_device", bob.deviceIDs.first(), "DeviceStatus"), qint64(0));
        // A known device: no entry, no signal.
        QVERIFY(logIDs(id).isEmpty());
        QCOMPARE(added.size(), 0);
    }

    // In the known case carol is already an invited member with this device, so the join finds her
    // next to the placeholder. In the new case just the placeholder is there.
    void placeholderReplaced_data()
    {
        QTest::addColumn<bool>("knownDevice");
        QTest::newRow("new device") << false;
        QTest::newRow("known device") << true;
    }

    // A person invited by e-mail stands in the Space as a member without a name. When somebody
    // with this address joins, the real member takes over the rights, the placeholder becomes
    // U_KICKED and doUserRemoved reports it. doUserAdded comes just for a new device.
    void placeholderReplaced()
    {
        QFETCH(bool, knownDevice);
        QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const CSpaceFixture::Member placeholder
            = addMember(id, QString(), kJoinTestEmail, CSpaceUser::U_INVITED_NOT_REGISTERED, 0x753);
        QVERIFY(placeholder.userID != 0);
        quint32 carolID = 0;
        if (knownDevice) {
            // Her own rights and those of the event are both 0x001, so the 0x753 checked below can
            // come from the placeholder alone.
            carolID = addMember(id, QStringLiteral("carol"), kJoinTestEmail, CSpaceUser::U_INVITED, 0x001,
                QStringLiteral("dev-carol"))
                          .userID;
            QVERIFY(carolID != 0);
        }
        QSignalSpy removed(users(), &CUserManager::doUserRemoved);
        QSignalSpy added(users(), &CUserManager::doUserAdded);

        QVERIFY(users()->handleJoinSpace(id, joinEvent("dev-carol", QStringLiteral("carol"), kJoinTestEmail, 0x001)));

        QSharedPointer<CSpaceUser> carol = s->getUserByUserName(QStringLiteral("carol"));
        QVERIFY(carol);
        QVERIFY(carol->getUserID() != placeholder.userID);
        if (knownDevice)
            QCOMPARE(carol->getUserID(), carolID);
        // The placeholder's rights, not the event's.
        QCOMPARE(carol->getUserRights(), 0x753u);
        QCOMPARE(rowColumn("tbl_user", carol->getUserID(), "UserRights"), qint64(0x753));
        QCOMPARE(carol->getUserStatus(), CSpaceUser::U_ACTIVE);
        QCOMPARE(s->getUser(placeholder.userID)->getUserStatus(), CSpaceUser::U_KICKED);
        QCOMPARE(removed.size(), 1);
        QCOMPARE(removed.first().at(1).toUInt(), placeholder.userID);
        QCOMPARE(added.size(), knownDevice ? 0 : 1);
    }

    // The call returns true, but a kicked user gets no new device: his status and device count
    // stay as they were, and no signal or log entry follows.
    void kickedUserNewDevice()
    {
        QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const CSpaceFixture::Member bob
            = addMember(id, QStringLiteral("bob"), QString(), CSpaceUser::U_KICKED, 0x541, QStringLiteral("dev-bob-1"));
        QSignalSpy added(users(), &CUserManager::doUserAdded);
        CLogCapture log;

        QVERIFY(users()->handleJoinSpace(id, joinEvent("dev-bob-2", QStringLiteral("bob"), QString(), 0x541)));

        QVERIFY(log.contains(QStringLiteral("Kicked user trying to join the space:")));
        QSharedPointer<CSpaceUser> user = s->getUser(bob.userID);
        QCOMPARE(user->getUserStatus(), CSpaceUser::U_KICKED);
        QCOMPARE(user->getDevices().size(), 1);
        // The table is checked too, since a stray row would not show in getDevices().
        QCOMPARE(rowCount("tbl_device", QStringLiteral("DeviceGlobalID = 'dev-bob-2'")), 0);
        QCOMPARE(added.size(), 0);
        QVERIFY(logIDs(id).isEmpty());
    }

    // With no local member the Space starts without an owner, which reads as 0. The first join
    // then makes dave the owner, in memory and in the row, and raises his rights from the event's
    // 0x541 to 0x7FF.
    void firstJoinMakesOwner()
    {
        CSpaceFixture::SpaceOptions options;
        options.localMember = false;
        QSharedPointer<CSpace> s = space(options);
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        QCOMPARE(s->getSpaceOwner(), 0u);

        QVERIFY(users()->handleJoinSpace(id, joinEvent("dev-dave", QStringLiteral("dave"), QString(), 0x541)));

        QSharedPointer<CSpaceUser> dave = s->getUserByUserName(QStringLiteral("dave"));
        QVERIFY(dave);
        QCOMPARE(s->getSpaceOwner(), dave->getUserID());
        QCOMPARE(rowColumn("tbl_space", id, "SpaceOwner"), qint64(dave->getUserID()));
        // Raised for the owner.
        QCOMPARE(dave->getUserRights(), 0x7FFu);
        const QList<quint32> entries = logIDs(id, CDBLogType::LT_UserJoined);
        QCOMPARE(entries.size(), 1);
        // The rights the join gave, before the owner's were raised.
        QCOMPARE(logMeta(entries.first(), CDBLogMetaType::LMT_NewUserRights), qint64(0x541));
    }

    // ---- Rights of unknown users -------------------------------------------

    void joinRightsOfUnknownUsers_data()
    {
        QTest::addColumn<bool>("owned");
        QTest::addColumn<int>("origin");
        QTest::addColumn<quint32>("expectedRights");
        QTest::addColumn<bool>("warned");
        // Once the Space has an owner, a join from the log cannot give an unknown user rights: the
        // event's 0x753 becomes 0 and a warning is logged. The rights are taken from an internal
        // event, and also from the log while there is no owner.
        QTest::newRow("owned Space: none") << true << int(CEventType::EO_Log) << 0u << true;
        QTest::newRow("owned Space, internal event") << true << int(CEventType::EO_Internal) << 0x753u << false;
        QTest::newRow("no owner yet: the event's") << false << int(CEventType::EO_Log) << 0x753u << false;
    }

    // The local member gives the Space its owner, so leaving it out makes the row without one. The
    // join succeeds in every row; what differs is the rights and the warning.
    void joinRightsOfUnknownUsers()
    {
        QFETCH(bool, owned);
        QFETCH(int, origin);
        QFETCH(quint32, expectedRights);
        QFETCH(bool, warned);
        CSpaceFixture::SpaceOptions options;
        options.localMember = owned;
        QSharedPointer<CSpace> s = space(options);
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        CLogCapture log;

        QVERIFY(users()->handleJoinSpace(id,
            joinEvent("dev-mallory", QStringLiteral("mallory"), QString(), 0x753, CEventType::EventOrigin(origin))));

        QSharedPointer<CSpaceUser> mallory = s->getUserByUserName(QStringLiteral("mallory"));
        QVERIFY(mallory);
        QCOMPARE(mallory->getUserStatus(), CSpaceUser::U_ACTIVE);
        QCOMPARE(rowColumn("tbl_user", mallory->getUserID(), "JoinTime"), eventTime().toMSecsSinceEpoch());
        const QList<quint32> entries = logIDs(id, CDBLogType::LT_UserJoined);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(logMeta(entries.first(), CDBLogMetaType::LMT_NewUserRights), qint64(expectedRights));
        // Without an owner mallory becomes the owner and gets raised rights, as in
        // firstJoinMakesOwner(). The 0x753 of the event then shows in the log entry and no longer
        // in the member.
        if (owned)
            QCOMPARE(mallory->getUserRights(), expectedRights);
        QCOMPARE(log.contains(QStringLiteral("rights of the event not taken")), warned);
    }

    // The rule that drops the rights of an event is for unknown users. The local user is already a
    // member, so the read back leaves 0x7FF in place and logs no warning, although the Space has
    // an owner.
    void ownReadBackKeepsRights()
    {
        QSharedPointer<CSpace> s = space(CSpace::P_JOINING);
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const CSpaceFixture::Member local = m_Fixture->localMember(id);
        CLogCapture log;
        QVERIFY(users()->handleJoinSpace(
            id, joinEvent(local.deviceGlobalIDs.first().toLatin1(), m_Fixture->userName(), QString(), 0x7FF)));
        QCOMPARE(s->getUser(local.userID)->getUserRights(), 0x7FFu);
        QVERIFY(!log.contains(QStringLiteral("rights of the event not taken")));
    }

    // Without a Space the call reports failure, in contrast to a phase that takes no join, where
    // it returns true.
    void joinOfMissingSpace()
    {
        CLogCapture log;
        QVERIFY(!users()->handleJoinSpace(999, joinEvent("dev-x", QStringLiteral("x"), QString(), 0)));
        QVERIFY(log.contains(QStringLiteral("Join, but space does not exist?:")));
    }

    // ---- The local user ----------------------------------------------------

    void addLocalUserWithLocalDevice()
    {
        // This Space already has a local member with a device, so addLocalUser() adds no user and
        // gives back the ID 0. It still succeeds and queues both events.
        QSharedPointer<CSpace> s = space();
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const int members = s->getUsers().size();
        QSignalSpy added(users(), &CUserManager::doUserAdded);
        // Starts with a value other than 0, to show that the call itself sets it.
        quint32 userID = 99;

        QVERIFY(users()->addLocalUser(id, eventTime(), CRightMap::ERightFlags(0x541), true, userID));

        QCOMPARE(userID, 0u);
        QCOMPARE(s->getUsers().size(), members);
        QCOMPARE(added.size(), 0);
        QCOMPARE(eventOutTypes(id), (QList<int> {CEventType::ET_SetUserData, CEventType::ET_JoinSpace}));
        // The owner is cleared for the first join to set.
        QCOMPARE(s->getSpaceOwner(), 0u);
        QVERIFY(messageBuilderScheduled(*s));
    }

    // The rights 0x001 make the Space read only, while 0x541 and 0x7FF do not. sendUserData
    // decides whether an ET_SetUserData event goes out before the join.
    void addLocalUser_data()
    {
        QTest::addColumn<quint32>("rights");
        QTest::addColumn<bool>("sendUserData");
        QTest::addColumn<bool>("readOnly");
        QTest::newRow("read/write with user data") << 0x541u << true << false;
        QTest::newRow("read only with user data") << 0x001u << true << true;
        QTest::newRow("administrator, join only") << 0x7FFu << false << false;
    }

    // Follows a local join through both halves: addLocalUser() makes the user, device, events and
    // log entry, and the join event it queued is then handed to handleJoinSpace() as if it had
    // been read back.
    void addLocalUser()
    {
        QFETCH(quint32, rights);
        QFETCH(bool, sendUserData);
        QFETCH(bool, readOnly);
        CSpaceFixture::SpaceOptions options;
        options.localMember = false;
        options.phase = CSpace::P_JOINING;
        QSharedPointer<CSpace> s = space(options);
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        // The registration data sits in a shared instance. The result of the call is therefore
        // kept in ok, and the data is reset before the first check that can fail and return.
        CRegServer::instance()->setRegEmail(QStringLiteral("me@example.org"));
        // The public secret is packed from three members of the login data.
        const quint64 userIDBefore = CRegServer::instance()->getRegServerUserID();
        CRegServer::instance()->setPrivModCount(5);
        CRegServer::instance()->setRegServerUserID(77);
        CRegServer::instance()->setPubDataSecret(QStringLiteral("my-public-secret"));
        QSignalSpy added(users(), &CUserManager::doUserAdded);
        quint32 userID = 0;

        const bool ok = users()->addLocalUser(id, eventTime(), CRightMap::ERightFlags(int(rights)), sendUserData, userID);
        CRegServer::instance()->setRegEmail(QString());
        CRegServer::instance()->setPrivModCount(0);
        CRegServer::instance()->setRegServerUserID(userIDBefore);
        CRegServer::instance()->setPubDataSecret(QString());
        QVERIFY(ok);

        QVERIFY(userID != 0);
        QSharedPointer<CSpaceUser> user = s->getUser(userID);
        QVERIFY(user);
        QCOMPARE(user->getUserStatus(), CSpaceUser::U_ACTIVE);
        QCOMPARE(user->getUserRights(), rights);
        QCOMPARE(s->getLocalUser(), userID);
        QCOMPARE(user->getDevices().size(), 1);
        const QSharedPointer<CUserDevice> device = user->getDevices().first();
        QCOMPARE(s->getLocalDeviceID(), device->getDeviceID());
        QCOMPARE(device->getDeviceGlobalID().size(), 32);
        QCOMPARE(s->isReadOnlySpace(), readOnly);
        QCOMPARE(added.size(), 1);
        QCOMPARE(added.first().at(1).toUInt(), userID);

        QList<int> expectedTypes;
        // The user data has to be queued before the join, so the order of this list matters.
        if (sendUserData)
            expectedTypes << CEventType::ET_SetUserData;
        expectedTypes << CEventType::ET_JoinSpace;
        QCOMPARE(eventOutTypes(id), expectedTypes);
        const QList<CEvent> events = eventsOut(id);
        CEvent join = events.last();
        // The join names the user by the global ID of the new device, both in its own data and in
        // the common part of the event.
        QCOMPARE(join.m_JoinSpaceEvent.getUserGlobalID(), device->getDeviceGlobalID().toLatin1());
        QCOMPARE(join.getUserGlobalID(), device->getDeviceGlobalID().toLatin1());
        QCOMPARE(join.m_JoinSpaceEvent.getUserName(), m_Fixture->userName());
        QCOMPARE(join.m_JoinSpaceEvent.getRegistrationEmail(), QStringLiteral("me@example.org"));
        // The mod count 5, the user ID 77 and the secret set above, joined by colons.
        QCOMPARE(join.m_JoinSpaceEvent.getUserPublicSecret(), QStringLiteral("5:77:my-public-secret"));
        QCOMPARE(quint32(int(join.m_JoinSpaceEvent.getUserRights())), rights);
        QCOMPARE(join.m_JoinSpaceEvent.getJoinSpaceTime(), eventTime());
        if (sendUserData) {
            CEvent data = events.first();
            QCOMPARE(data.m_SetUserDataEvent.getUserName(), m_Fixture->userName());
            QCOMPARE(quint32(int(data.m_SetUserDataEvent.getUserRights())), rights);
            QCOMPARE(data.getEventTimeStamp(), eventTime());
            // No activity entry of its own.
            QCOMPARE(data.m_Header.getLogID(), 0u);
        }
        // The local join's entry, linked from the event.
        const QList<quint32> entries = logIDs(id);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(join.m_Header.getLogID(), entries.first());
        QCOMPARE(logColumn(entries.first(), "Type"), qint64(CDBLogType::LT_UserJoined));
        QCOMPARE(logColumn(entries.first(), "Flags") & CDBLogFlags::LF_Synchronized, qint64(0));
        QCOMPARE(logColumn(entries.first(), "UserID"), qint64(userID));
        QCOMPARE(logColumn(entries.first(), "DeviceID"), qint64(device->getDeviceID()));
        QCOMPARE(logMeta(entries.first(), CDBLogMetaType::LMT_UserID), qint64(userID));
        QCOMPARE(logMeta(entries.first(), CDBLogMetaType::LMT_NewUserRights), qint64(rights));
        // The builder has to be queued just where it is able to run, so a Space that does not
        // allow it passes as well.
        QVERIFY(messageBuilderScheduled(*s) || !s->isMessageBuilderRunnable());

        // Reading the own join back makes the user owner and the Space go on.
        join.m_Header.setEventOrigin(CEventType::EO_Log);
        QVERIFY(users()->handleJoinSpace(id, join));
        QCOMPARE(s->getPhase(), CSpace::P_UNPURGE_SPACE_IN_FS);
        QCOMPARE(s->getSpaceOwner(), userID);
        // This is still the entry written by addLocalUser(); reading back the join of a known
        // device adds none.
        QCOMPARE(logIDs(id).size(), 1);
    }

    // In this mode the user and the device are made locally, but nothing is announced: no event is
    // queued, no log entry is written and the message builder stays unscheduled.
    void addLocalUserInPointInTimeRecovery()
    {
        CSpaceFixture::SpaceOptions options;
        options.localMember = false;
        options.mode = CSpace::M_PointInTimeRecovery;
        QSharedPointer<CSpace> s = space(options);
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        quint32 userID = 0;

        QVERIFY(users()->addLocalUser(id, eventTime(), CRightMap::ERightFlags(0x541), true, userID));

        QVERIFY(userID != 0);
        QCOMPARE(s->getLocalUser(), userID);
        QVERIFY(s->getLocalDevice());
        QVERIFY(eventOutTypes(id).isEmpty());
        QVERIFY(logIDs(id).isEmpty());
        QVERIFY(CSpaceTestAccess::task(*s, CTask::TaskMessageBuilder)->getCurrentScheduleInfo().isNull());
    }

    // The output ID is set to 0 on failure too, so the caller is not left with its old value.
    void addLocalUserOfMissingSpace()
    {
        CLogCapture log;
        quint32 userID = 5;
        QVERIFY(!users()->addLocalUser(999, eventTime(), CRightMap::ERightFlags(0x541), true, userID));
        QCOMPARE(userID, 0u);
        QVERIFY(log.contains(QStringLiteral("Add local user, but space does not exist?:")));
    }

    // The creator is recorded when both name and registration server are given. A missing one is
    // no error: the call returns true and gives the ID 0.
    void addCreatorUser_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("recorded");
        QTest::newRow("creator") << QStringLiteral("erin") << QStringLiteral("reg.example.org") << true;
        QTest::newRow("empty name") << QString() << QStringLiteral("reg.example.org") << false;
        QTest::newRow("empty server") << QStringLiteral("erin") << QString() << false;
    }

    // The creator becomes an inactive member without devices, and neither a signal nor an event
    // follows. The Space has no local member here, so the member count is 1 or 0.
    void addCreatorUser()
    {
        QFETCH(QString, name);
        QFETCH(QString, server);
        QFETCH(bool, recorded);
        CSpaceFixture::SpaceOptions options;
        options.localMember = false;
        QSharedPointer<CSpace> s = space(options);
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        QSignalSpy added(users(), &CUserManager::doUserAdded);
        quint32 userID = 77;

        QVERIFY(users()->addCreatorUser(id, eventTime(), name, server, userID));

        QCOMPARE(userID != 0, recorded);
        QCOMPARE(s->getUsers().size(), recorded ? 1 : 0);
        if (recorded) {
            QSharedPointer<CSpaceUser> creator = s->getUser(userID);
            QCOMPARE(creator->getUserStatus(), CSpaceUser::U_INACTIVE);
            // Only the status and the last activity are dated.
            QCOMPARE(rowColumn("tbl_user", userID, "LeaveTime"), qint64(0));
            QCOMPARE(rowColumn("tbl_user", userID, "LastActiveTime"), eventTime().toMSecsSinceEpoch());
            QCOMPARE(s->getSpaceCreator(), userID);
            QCOMPARE(rowColumn("tbl_space", id, "SpaceCreator"), qint64(userID));
            QVERIFY(creator->getDevices().isEmpty());
            QCOMPARE(users()->getAddress(name).getRegServerName(), server);
        }
        QCOMPARE(added.size(), 0);
        QVERIFY(eventOutTypes(id).isEmpty());
    }

    void addLocalUserInactive_data()
    {
        QTest::addColumn<bool>("withLocalDevice");
        QTest::newRow("no local device") << false;
        QTest::newRow("local device") << true;
    }

    // Without a local device the local user is entered as inactive, with the given rights but no
    // device. With a local device the call gives back 0 and leaves the local user as he was. No
    // event is queued either way.
    void addLocalUserInactive()
    {
        QFETCH(bool, withLocalDevice);
        CSpaceFixture::SpaceOptions options;
        options.localMember = withLocalDevice;
        QSharedPointer<CSpace> s = space(options);
        QVERIFY(s);
        const quint32 id = s->getSpaceID();
        const quint32 localBefore = s->getLocalUser();
        quint32 userID = 12;

        QVERIFY(users()->addLocalUserInactive(id, eventTime(), CRightMap::ERightFlags(0x541), userID));

        const CUserAddress self = users()->getAddress(m_Fixture->userName());
        QVERIFY(self.getAddressID() != 0);
        if (withLocalDevice) {
            QCOMPARE(userID, 0u);
            QCOMPARE(s->getLocalUser(), localBefore);
        } else {
            QVERIFY(userID != 0);
            QSharedPointer<CSpaceUser> user = s->getUser(userID);
            QCOMPARE(user->getUserStatus(), CSpaceUser::U_INACTIVE);
            QCOMPARE(user->getUserRights(), 0x541u);
            QCOMPARE(s->getLocalUser(), userID);
            QCOMPARE(s->getLocalDeviceID(), 0u);
            // The own address keeps the minimum client version of a default CVersionNumber.
            QCOMPARE(self.getMinimumClientVersionNumber().toRegServerString(), CVersionNumber().toRegServerString());
        }
        QVERIFY(eventOutTypes(id).isEmpty());
    }
};

KM_TEST_MAIN(TestJoinSpace)
#include "tst_joinspace.moc"
