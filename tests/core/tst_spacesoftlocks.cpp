/*
 * Exercises how a Space sets, deletes, reports and resets soft locks on files and tasks, and which
 * of these changes put the soft-locking task into a queue. Each case gets a fake clock, a task
 * manager and a fixture from init(), creates its Space through addSpace() and then works on it
 * through CSpace. Locks set locally carry the fixture's user name and the device ID that init()
 * installs on the registration server, so those two values are the reference for ownership.
 * cleanup() restores the device ID and tears everything down in reverse order.
 */
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "core/SoftLock.h"
#include "core/SoftLocks.h"
#include "core/Space.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "core/TaskQueue.h"
#include "kernel/Kernel.h"
#include "core/SwitchBoard.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {
const QByteArray kSoftLocksFile = QByteArrayLiteral("FILE-G1");
const QByteArray kSoftLocksVersion = QByteArrayLiteral("VERSION-G1");
// The soft-locking task's type.
constexpr int kSoftLocksTaskType = 30;
// Own locks must carry this ID; the foreign lock in serverListSchedulesNothing() uses 99 to differ
// from it.
constexpr quint64 kSoftLocksRegDevice = 4711;
} // namespace

class TestSpaceSoftLocks : public QObject
{
    Q_OBJECT

private:
    // Members are destroyed in reverse order of declaration, so this order, like cleanup(), lets
    // the fixture go before the task manager and the clock.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // Device ID found by init() and written back by cleanup(), so the test value does not leak
    // into the next case.
    quint64 m_PreviousRegDevice = 0;

    // Returns a null pointer when the fixture cannot add the Space, which is why callers check the
    // result first. With localMember false the registration user has no member in the Space, the
    // situation registrationUserWithoutMemberIsAsserted() needs.
    QSharedPointer<CSpace> addSpace(CSpace::Phase phase = CSpace::P_ACTIVE, bool localMember = true)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Locks");
        options.phase = phase;
        options.localMember = localMember;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (!space)
            return space;
        space->setEnabled(true);
        // Statistics arrived: the soft-locking task may run.
        CSpaceTestAccess::data(*space).m_ServerStatistics.setSetTime(1);
        return space;
    }

    static CTask *lockingTask(const QSharedPointer<CSpace> &space)
    {
        return CSpaceTestAccess::task(*space, kSoftLocksTaskType);
    }

    // A task counts as scheduled when its current schedule info names a queue. The task pointer is
    // used unchecked, so the Space must have its soft-locking task.
    static bool scheduled(const QSharedPointer<CSpace> &space)
    {
        return lockingTask(space)->getCurrentScheduleInfo().getQueue() != nullptr;
    }

private slots:
    void initTestCase()
    {
        CSwitchBoard::instance();
    }

    void init()
    {
        // The clock goes in first, so the task manager and the fixture are built with the fake
        // time already in place.
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        // Has to be read before the next line overwrites it, or cleanup() would restore the test
        // value.
        m_PreviousRegDevice = CKernel::sRegServer()->getRegServerDeviceID();
        CKernel::sRegServer()->setRegServerDeviceID(kSoftLocksRegDevice);
    }

    void cleanup()
    {
        CKernel::sRegServer()->setRegServerDeviceID(m_PreviousRegDevice);
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    // The holder's display name comes from the Space member with the lock's user name. The check
    // that it is not empty keeps two empty names from passing as equal.
    void holderIsTheRegisteredMember()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QVERIFY(space->setFileLock(kSoftLocksFile, kSoftLocksVersion));
        const CSoftLock lock = space->getFileLock(kSoftLocksFile);
        QCOMPARE(lock.getType(), CSoftLock::FileLock);
        QCOMPARE(lock.getVersionGlobalID(), kSoftLocksVersion);
        QCOMPARE(lock.getUserName(), m_Fixture->userName());
        QCOMPARE(lock.getDeviceID(), kSoftLocksRegDevice);
        const QSharedPointer<CSpaceUser> member = space->getUserByUserName(m_Fixture->userName());
        QVERIFY(member);
        QVERIFY(!lock.getDisplayName().isEmpty());
        QCOMPARE(lock.getDisplayName(), member->getDisplayName(space->getSpaceID()));
        QVERIFY(lock.isOwn());
        bool byLocalDevice = true;
        QVERIFY(space->isFileLocked(kSoftLocksFile, &byLocalDevice));
        // The one lock is read back through the ID list, the lock list and the ID built from type
        // and file, so these views must agree.
        QCOMPARE(space->getLockedFileGlobalIDs(), QList<QByteArray> {kSoftLocksFile});
        QCOMPARE(space->getFileLockList(true).size(), 1);
        QCOMPARE(space->getSoftLock(CSoftLocks::softLockID(CSoftLock::FileLock, kSoftLocksFile)).getVersionGlobalID(),
            kSoftLocksVersion);
    }

    // File and task locks are kept apart: with only a task lock set, the list of locked files
    // stays empty.
    void taskLockByName()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QVERIFY(space->setTaskLock(QStringLiteral("SpaceTrashTask")));
        const CSoftLock lock = space->getTaskLock(QStringLiteral("SpaceTrashTask"));
        QCOMPARE(lock.getType(), CSoftLock::TaskLock);
        QVERIFY(space->isTaskLocked(QStringLiteral("SpaceTrashTask"), nullptr));
        QVERIFY(space->getLockedFileGlobalIDs().isEmpty());
        QVERIFY(space->deleteTaskLock(QStringLiteral("SpaceTrashTask")));
        // Deleted and never locked are different answers: after a delete the lookup gives a lock
        // with isDeleted() true, while an unknown name gives one of type Invalid.
        QVERIFY(space->getTaskLock(QStringLiteral("SpaceTrashTask")).isDeleted());
        QCOMPARE(space->getTaskLock(QStringLiteral("OtherTask")).getType(), CSoftLock::Invalid);
    }

    // On a Space that is not KMPv3 compatible, setting and deleting still return true but leave
    // the locks as they were. A true result therefore does not prove that a lock was stored or
    // removed.
    void notKMPv3CompatibleChangesNothing()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QVERIFY(space->setFileLock(kSoftLocksFile, kSoftLocksVersion));
        // Cleared only after the first lock is in, since a lock set later would not be stored and
        // the deletions below would have nothing to leave alone.
        CSpaceTestAccess::data(*space).m_KMPv3Compatible = false;
        QVERIFY(!space->isKMPv3Compatible());
        QVERIFY(space->setFileLock(QByteArrayLiteral("FILE-G2"), kSoftLocksVersion));
        QCOMPARE(space->getFileLock(QByteArrayLiteral("FILE-G2")).getType(), CSoftLock::Invalid);
        QVERIFY(space->deleteFileLock(kSoftLocksFile, kSoftLocksVersion));
        QVERIFY(space->deleteFileLocks({kSoftLocksFile}));
        QVERIFY(space->deleteAllSoftLocks(m_Fixture->userName()));
        QVERIFY(space->deleteAllSoftLocks(kSoftLocksRegDevice));
        QVERIFY(!space->getFileLock(kSoftLocksFile).isDeleted());
    }

    // While joining, a lock can be set, but the deletions by file, user name, device ID and file
    // list all return true and leave it undeleted.
    void joiningSpaceSetsButDoesNotDelete()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_JOINING);
        QVERIFY(space);
        QVERIFY(space->setFileLock(kSoftLocksFile, kSoftLocksVersion));
        QCOMPARE(space->getFileLock(kSoftLocksFile).getType(), CSoftLock::FileLock);
        QVERIFY(space->deleteFileLock(kSoftLocksFile, kSoftLocksVersion));
        QVERIFY(space->deleteAllSoftLocks(m_Fixture->userName()));
        QVERIFY(space->deleteAllSoftLocks(kSoftLocksRegDevice));
        QVERIFY(space->deleteFileLocks({kSoftLocksFile}));
        QVERIFY(!space->getFileLock(kSoftLocksFile).isDeleted());
    }

    // The phase travels as int and is cast back in the test, so the column needs no metatype for
    // the enum.
    void deletionsApplyInActivePhases_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("deletes");
        QTest::newRow("active") << int(CSpace::P_ACTIVE) << true;
        QTest::newRow("active import") << int(CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS) << true;
        QTest::newRow("unpurge") << int(CSpace::P_UNPURGE_SPACE_IN_FS) << false;
        QTest::newRow("recovering") << int(CSpace::P_RECOVERING) << false;
    }

    // The outcome is read from the lock, because deleteAllSoftLocks() returns true in all four
    // phases. In the "unpurge" row, for instance, it returns true and the lock stays undeleted.
    void deletionsApplyInActivePhases()
    {
        QFETCH(int, phase);
        QFETCH(bool, deletes);
        QSharedPointer<CSpace> space = addSpace(CSpace::Phase(phase));
        QVERIFY(space);
        QVERIFY(space->setFileLock(kSoftLocksFile, kSoftLocksVersion));
        QVERIFY(space->deleteAllSoftLocks(kSoftLocksRegDevice));
        QCOMPARE(space->getFileLock(kSoftLocksFile).isDeleted(), deletes);
    }

    // setFileLock() needs the member of the registration user. Without one it asserts once on the
    // condition "user", returns false and stores nothing. The log capture must exist before the
    // call to record the assertion.
    void registrationUserWithoutMemberIsAsserted()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE, false);
        QVERIFY(space);
        CLogCapture log;
        QVERIFY(!space->setFileLock(kSoftLocksFile, kSoftLocksVersion));
        QCOMPARE(log.assertConditions(), QStringList {"user"});
        QCOMPARE(space->getFileLock(kSoftLocksFile).getType(), CSoftLock::Invalid);
    }

    // The task is taken out of its queue after each change that scheduled it, so the next
    // scheduled() check speaks only for the call just before it.
    void schedulingFollowsChanges()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QVERIFY(space->isSoftLockingRunnable());
        QVERIFY(!scheduled(space));

        QVERIFY(space->setFileLock(kSoftLocksFile, kSoftLocksVersion));
        QVERIFY(scheduled(space));
        lockingTask(space)->unschedule();
        // The same lock again: nothing changed, nothing scheduled.
        QVERIFY(space->setFileLock(kSoftLocksFile, kSoftLocksVersion));
        QVERIFY(!scheduled(space));

        QVERIFY(space->deleteFileLock(kSoftLocksFile, kSoftLocksVersion));
        QVERIFY(scheduled(space));
        lockingTask(space)->unschedule();
        // Deleting a lock that is gone changes nothing.
        QVERIFY(!space->deleteFileLock(QByteArrayLiteral("FILE-NONE"), QByteArray()));
        QVERIFY(!scheduled(space));
        // No lock belongs to this user, so the result is false, unlike on an incompatible Space,
        // where the same call returns true without changing anything.
        QVERIFY(!space->deleteAllSoftLocks(QStringLiteral("nobody")));
        QVERIFY(!scheduled(space));

        // FILE-G1 is already deleted at this point, so a fresh lock gives the deletion by user
        // name something to change. The schedule caused by setting it is cleared first.
        QVERIFY(space->setFileLock(QByteArrayLiteral("FILE-G2"), kSoftLocksVersion));
        lockingTask(space)->unschedule();
        QVERIFY(space->deleteAllSoftLocks(m_Fixture->userName()));
        QVERIFY(scheduled(space));
    }

    // A lock handed in through updateSoftLocks() shows up in the lookups but does not schedule the
    // task, whereas setFileLock() does. The lock is filled in by hand as another user's on another
    // device, already synced.
    void serverListSchedulesNothing()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        CSoftLock foreign;
        foreign.setType(CSoftLock::FileLock);
        foreign.setFileGlobalID(QByteArrayLiteral("FILE-B"));
        foreign.setVersionGlobalID(QByteArrayLiteral("VERSION-B"));
        foreign.setUserName(QStringLiteral("bob"));
        foreign.setDeviceID(99);
        foreign.setSynced(true);
        // The ID is derived from type and file ID, and the same value serves as map key, as the
        // lock's own ID and as the argument of removeSoftLock().
        const QString id = CSoftLocks::softLockID(CSoftLock::FileLock, foreign.getFileGlobalID());
        foreign.setID(id);
        space->updateSoftLocks({{id, foreign}});
        QVERIFY(!scheduled(space));
        bool byLocalDevice = true;
        QVERIFY(space->isFileLocked(QByteArrayLiteral("FILE-B"), &byLocalDevice));
        QCOMPARE(space->getFileLock(QByteArrayLiteral("FILE-B")).getUserName(), QStringLiteral("bob"));
        // Removing drops the entry altogether: the lookup gives type Invalid, not a lock marked as
        // deleted.
        space->removeSoftLock(id);
        QCOMPARE(space->getFileLock(QByteArrayLiteral("FILE-B")).getType(), CSoftLock::Invalid);
    }

    // A reset differs from a deletion in that no deleted lock is left to be found; it also leaves
    // file system locking disabled.
    void resetDropsEverything()
    {
        QSharedPointer<CSpace> space = addSpace();
        QVERIFY(space);
        QVERIFY(space->setFileLock(kSoftLocksFile, kSoftLocksVersion));
        space->resetAllSoftLocks();
        QCOMPARE(space->getFileLock(kSoftLocksFile).getType(), CSoftLock::Invalid);
        QVERIFY(!space->isFsLockingEnabled());
    }
};

KM_TEST_MAIN(TestSpaceSoftLocks)
#include "tst_spacesoftlocks.moc"
