/*
 * Checks how the lock of a CSpace nests and how it is tied to the database lock of CDBConnection.
 * The tests lock and unlock CSpace objects directly, without a manager, and after the steps look
 * at the depth counter, the recorded holder and the writer of the database lock. Two helpers
 * answer the question from both sides: whether this thread holds the database lock, and whether
 * another thread can get it. Since that lock is shared by the whole process, each test has to give
 * back every level it took before it ends.
 */
#include <QtTest>

#include <QSemaphore>
#include <QThread>

#include "core/Space.h"
#include "db/DBConnection.h"
#include "support/TestMain.h"

namespace {

// Whether another thread could take the database lock now: it tries, and
// the answer comes back within the deadline only when the lock was free.
bool spaceLockDatabaseFreeForOtherThread()
{
    // Lives on this stack and is used by the thread through a reference, so the thread must have
    // ended before the function returns; the wait below sees to that.
    QSemaphore taken;
    QThread *thread = QThread::create([&taken] {
        CDBConnection::lockDatabase();
        CDBConnection::unlockDatabase();
        taken.release();
    });
    thread->start();
    const bool free = taken.tryAcquire(1, 5000);
    thread->wait();
    delete thread;
    return free;
}

bool spaceLockDatabaseHeldHere()
{
    return CDBConnection::databaseLock().getWriter() == QThread::currentThread();
}

} // namespace

class TestSpaceLock : public QObject
{
    Q_OBJECT

private slots:
    // Each step: "+<type>" locks, "-" unlocks; expected depth and whether
    // this thread still holds the database lock after the step.
    void nesting_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<int>>("depths");
        QTest::addColumn<QList<bool>>("databaseHeld");
        QTest::newRow("database inside database")
            << QStringList{"+3", "+3", "-", "-"} << QList<int>{1, 2, 1, 0}
            << QList<bool>{true, true, true, false};
        QTest::newRow("read inside database")
            << QStringList{"+3", "+1", "-", "-"} << QList<int>{1, 2, 1, 0}
            << QList<bool>{true, true, true, false};
        // Once the database lock is outermost, nested write and read locks count as well: the
        // depth climbs 1, 2, 3 and falls 2, 1, 0, and the database lock goes only at 0.
        QTest::newRow("database, write, read")
            << QStringList{"+3", "+2", "+1", "-", "-", "-"} << QList<int>{1, 2, 3, 2, 1, 0}
            << QList<bool>{true, true, true, true, true, false};
        // Here the outer write lock does not count: "+2" leaves the depth at 0, "+3" makes it 1,
        // and the first "-" brings it back to 0 and frees the database lock while the write lock
        // is still held.
        QTest::newRow("write then database")
            << QStringList{"+2", "+3", "-", "-"} << QList<int>{0, 1, 0, 0}
            << QList<bool>{false, true, false, false};
        QTest::newRow("read and write only")
            << QStringList{"+2", "+1", "-", "-"} << QList<int>{0, 0, 0, 0}
            << QList<bool>{false, false, false, false};
    }

    void nesting()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, depths);
        QFETCH(QList<bool>, databaseHeld);
        CSpace space(1);
        for (int i = 0; i < steps.size(); ++i) {
            const QString step = steps.at(i);
            // The digits after the plus sign are cast to the lock type, so "+3" becomes
            // LockType(3). A "-" names no type, because an unlock takes back the latest level.
            if (step.startsWith(QLatin1Char('+')))
                space.debug_lockSpace(CSpace::LockType(step.mid(1).toInt()), __FILE__, __LINE__);
            else
                space.unlockSpace();
            QCOMPARE(space.getDatabaseLockDepth(), depths.at(i));
            QCOMPARE(spaceLockDatabaseHeldHere(), databaseHeld.at(i));
        }
        QVERIFY(spaceLockDatabaseFreeForOtherThread());
    }

    void databaseLockReleasedOnlyByOutermostUnlock()
    {
        CSpace space(2);
        space.debug_lockSpace(CSpace::LK_DatabaseWrite, __FILE__, __LINE__);
        space.debug_lockSpace(CSpace::LK_Write, __FILE__, __LINE__);
        space.debug_lockSpace(CSpace::LK_Read, __FILE__, __LINE__);
        QCOMPARE(space.getDatabaseLockDepth(), 3);
        // Two of three levels are undone, which brings the depth from 3 to 1, so the database lock
        // must still be here.
        space.unlockSpace();
        space.unlockSpace();
        QVERIFY(spaceLockDatabaseHeldHere());
        space.unlockSpace();
        QVERIFY(!spaceLockDatabaseHeldHere());
        QVERIFY(spaceLockDatabaseFreeForOtherThread());
    }

    void readerWaitsForOutermostRelease()
    {
        CSpace space(3);
        space.debug_lockSpace(CSpace::LK_Write, __FILE__, __LINE__);
        space.debug_lockSpace(CSpace::LK_Write, __FILE__, __LINE__);
        QSemaphore asking;
        QSemaphore got;
        QThread *reader = QThread::create([&] {
            asking.release();
            space.debug_lockSpace(CSpace::LK_Read, __FILE__, __LINE__);
            got.release();
            space.unlockSpace();
        });
        reader->start();
        // Proves that the reader thread runs and is about to ask for the lock; without it the
        // check below could pass just because the thread had not started.
        QVERIFY(asking.tryAcquire(1, 5000));
        space.unlockSpace();
        // Still held once: the reader cannot have got the lock.
        QVERIFY(!got.tryAcquire(1, 0));
        QCOMPARE(space.getDatabaseLockDepth(), 0);
        space.unlockSpace();
        QVERIFY(got.tryAcquire(1, 5000));
        QVERIFY(reader->wait(60000));
        delete reader;
    }

    void holderNamesOutermostWriter()
    {
        CSpace space(4);
        // A read lock leaves no holder behind, so the file name is still empty afterwards.
        space.debug_lockSpace(CSpace::LK_Read, "reader.cpp", 1);
        space.unlockSpace();
        QCOMPARE(space.getLockHolderFile(), QString());
        space.debug_lockSpace(CSpace::LK_DatabaseWrite, "outer.cpp", 10);
        space.debug_lockSpace(CSpace::LK_Write, "inner.cpp", 20);
        QCOMPARE(space.getLockHolderFile(), QStringLiteral("outer.cpp"));
        QCOMPARE(space.getLockHolderLine(), 10u);
        space.unlockSpace();
        space.unlockSpace();
        // Kept after the release.
        QCOMPARE(space.getLockHolderFile(), QStringLiteral("outer.cpp"));
        // An outermost write lock replaces the old record even without a file name: the name
        // becomes empty and the line becomes 30.
        space.debug_lockSpace(CSpace::LK_Write, nullptr, 30);
        QCOMPARE(space.getLockHolderFile(), QString());
        QCOMPARE(space.getLockHolderLine(), 30u);
        space.unlockSpace();
    }

    void unlockingPointerCopiesUnlockOnce()
    {
        QSharedPointer<CSpace> space(new CSpace(5));
        space->debug_lockSpace(CSpace::LK_Write, "fetch.cpp", 1);
        {
            // Takes over the one lock level taken above. The copies share it, so the end of third
            // and the reassignment of first must not unlock while second lives.
            CSpaceUnlockingPointer first(space);
            CSpaceUnlockingPointer second = first;
            {
                CSpaceUnlockingPointer third(second);
                QCOMPARE(third->getSpaceID(), 5u);
            }
            first = CSpaceUnlockingPointer();
            // Still held: a further write lock is nested, not outermost.
            space->debug_lockSpace(CSpace::LK_Write, "probe.cpp", 2);
            QCOMPARE(space->getLockHolderFile(), QStringLiteral("fetch.cpp"));
            space->unlockSpace();
        }
        // Released exactly once: the lock is free and the next writer is
        // outermost; another thread can read once it is released.
        space->debug_lockSpace(CSpace::LK_Write, "again.cpp", 3);
        QCOMPARE(space->getLockHolderFile(), QStringLiteral("again.cpp"));
        space->unlockSpace();
        QSemaphore got;
        QThread *reader = QThread::create([&] {
            space->debug_lockSpace(CSpace::LK_Read, __FILE__, __LINE__);
            got.release();
            space->unlockSpace();
        });
        reader->start();
        QVERIFY(got.tryAcquire(1, 5000));
        QVERIFY(reader->wait(60000));
        delete reader;
    }

    void lockerWithNullSpaceDoesNothing()
    {
        {
            KM_SPACE_LOCKER(locker, nullptr, CSpace::LK_DatabaseWrite);
        }
        QVERIFY(!spaceLockDatabaseHeldHere());
        // Wrapping a null pointer must leave nothing to unlock when it is destroyed.
        CSpaceUnlockingPointer none {QSharedPointer<CSpace>()};
        QVERIFY(none.isNull());
    }
};

KM_TEST_MAIN(TestSpaceLock)
#include "tst_spacelock.moc"
