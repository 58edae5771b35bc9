/*
 * Tests the file system watcher facade, the engine thread behind it and the space manager that
 * holds the facade, with a recording probe in place of the platform part. A probe test adds a
 * Space, installs the probe, starts the facade, waits until the expected watch is recorded, and
 * then changes the Space or shuts the thread down. The two threads share the probe's lists,
 * guarded by a mutex, and its atomic flags; those that steer the start have to be set before
 * startUp(). The engine works asynchronously, so its progress is polled with waitUntil() instead
 * of being read at once.
 */
#include <QtTest>

#include <atomic>
#include <memory>

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "kernel/Global.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "sync/FileSystemWatcher.h"
#include "sync/FileSystemWatcherEngine.h"
#include "sync/WatchDescriptor.h"
#include "support/TestMain.h"

namespace {

// An engine whose platform part only records: the watches it was asked to
// add and remove, and how often it was initialised. Its process() runs the
// thread's event loop, or, when told to hang, ignores every request to stop
// until released.
class CWatcherProbeEngine : public CFileSystemWatcherEngine
{
    Q_OBJECT

public:
    explicit CWatcherProbeEngine(const CFileSystemWatcherTiming &timing)
        : CFileSystemWatcherEngine(timing)
    {
    }
    // The thread has to end here, while the lists, the mutex and the overrides it uses still
    // exist; a base class destructor would be too late. The flag is set first because a hanging
    // process() looks at nothing else, and the wait would not return without it.
    ~CWatcherProbeEngine() override
    {
        release = true;
        stopThreadAndWait();
    }

    bool isRunnable() override { return isCurrentThreadRunningNotInteruptRequested() && isAnyWatcherRunnable(); }
    // The ID is not needed, since onCheck() looks at the Spaces afresh. The slot is found by its
    // name, so renaming onCheck() means changing this string too. The result tells whether the
    // wake-up was accepted, which is false once the thread has ended.
    bool spaceRunnabilityChanged(quint32 spaceID) override
    {
        Q_UNUSED(spaceID)
        return queueToEngine("onCheck");
    }
    // Counts the call before answering, so that a failed attempt is counted as well; the tests
    // compare the counter with exactly 1.
    bool initialize() override
    {
        ++initializations;
        return initializeResult;
    }
    bool finalize() override { return true; }
    // The flag is read once on entry, so setting it later does not stop a running event loop.
    // While hanging, the loop polls every millisecond and ignores interruption requests and
    // exit(), which is what makes a shut-down run out of rounds. Otherwise exec() lasts until
    // onCheck() calls exit(0).
    bool process() override
    {
        if (hang) {
            while (!release)
                QThread::msleep(1);
            return true;
        }
        exec();
        return true;
    }
    // A watch asked for twice is listed once, so a test can compare the list with a single
    // expected descriptor even if the engine repeats its request.
    bool addWatcher(const CWatchDescriptor &wd) override
    {
        QMutexLocker locker(&mutex);
        if (!watched.contains(wd))
            watched << wd;
        return true;
    }
    // Each request is recorded, even for a watch that is not listed. The number of removals may
    // therefore exceed the number of watches that existed, and tests check it with a lower bound.
    bool removeWatcher(const CWatchDescriptor &wd) override
    {
        QMutexLocker locker(&mutex);
        removals << wd;
        watched.removeAll(wd);
        return true;
    }

    // A copy of its own: a list sharing the engine's data would be changed
    // in place by the engine thread once this thread dropped its reference.
    QList<CWatchDescriptor> watchedNow() const
    {
        QMutexLocker locker(&mutex);
        QList<CWatchDescriptor> copy;
        for (const CWatchDescriptor &wd : watched)
            copy << wd;
        return copy;
    }
    int removalCount() const
    {
        QMutexLocker locker(&mutex);
        return removals.size();
    }

    // Atomic because the test thread and the engine thread both use them without taking the mutex.
    std::atomic<int> initializations {0};
    std::atomic<bool> initializeResult {true};
    std::atomic<bool> hang {false};
    std::atomic<bool> release {false};

private slots:
    // Runs for each accepted wake-up. While the thread may go on, the base class compares the
    // Spaces with the watches and calls addWatcher() and removeWatcher() as needed; after a
    // request to stop, exit(0) makes the exec() in process() return.
    void onCheck()
    {
        if (isCurrentThreadRunningNotInteruptRequested())
            addAndRemoveWatchers();
        else
            exit(0);
    }

private:
    // Guards both lists, which the engine thread changes while the test thread reads them. It is
    // mutable so that the const readers can lock it.
    mutable QMutex mutex;
    QList<CWatchDescriptor> watched;
    QList<CWatchDescriptor> removals;
};

// Short times keep the tests quick: a shut-down that finds a stuck thread gives up after 3 rounds
// of 100 ms, about 300 ms. Tests that need the thread to end within the shut-down raise
// roundWaitMs, so that a slow machine does not make it give up.
CFileSystemWatcherTiming watcherTestTiming()
{
    CFileSystemWatcherTiming timing;
    timing.idleWaitMs = 10;
    timing.shutdownRounds = 3;
    timing.roundWaitMs = 100;
    return timing;
}

} // namespace

class TestWatcher : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // Enabled, writable and left in its initial scan mode, the Space is watchable as it stands; a
    // test that wants it idle sets the periodic mode. The result is null when the fixture could
    // not add the Space, so callers check it first.
    QSharedPointer<CSpace> addWatchableSpace(const QString &name)
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(name);
        if (space) {
            space->setEnabled(true);
            space->setIsReadOnlySpace(false, false);
        }
        return space;
    }

    // A facade on a probe engine, installed in the space manager so that the
    // Spaces' own changes reach it.
    CWatcherProbeEngine *installProbe(const CFileSystemWatcherTiming &timing = watcherTestTiming())
    {
        // The engine goes to the facade and the facade to the space manager; the returned pointer
        // is for steering and observing. No test uses it after the manager has dropped its
        // watcher.
        CWatcherProbeEngine *engine = new CWatcherProbeEngine(timing);
        m_Fixture->manager()->setWatcherForTesting(new CFileSystemWatcher(engine));
        return engine;
    }
    CFileSystemWatcher *facade() const { return m_Fixture->manager()->getWatcherForTesting(); }

private slots:
    void init()
    {
        m_Tasks.reset(new CScopedTaskManager(true));
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup()
    {
        // The watcher goes before the fixture, because its engine works on the fixture's Spaces.
        // The check covers an init() that stopped before the fixture was made, and the task
        // manager goes last because it was made first.
        if (m_Fixture)
            m_Fixture->manager()->setWatcherForTesting(nullptr);
        m_Fixture.reset();
        m_Tasks.reset();
    }

    void descriptorText_data()
    {
        QTest::addColumn<bool>("recursive");
        QTest::addColumn<QString>("text");
        // The expected text ends with a blank after the bracket. It belongs to toString() itself
        // and matters for the streamed form below.
        QTest::newRow("recursive") << true << QStringLiteral("[3] \"/data/space\" (recursive) ");
        QTest::newRow("non recursive") << false << QStringLiteral("[3] \"/data/space\" (non recursive) ");
    }

    void descriptorText()
    {
        QFETCH(bool, recursive);
        QFETCH(QString, text);
        const CWatchDescriptor wd(3, CPath("/data/space"), recursive);
        QCOMPARE(wd.toString(), text);
        QString streamed;
        // The temporary QDebug is destroyed at the end of this statement, so its text has reached
        // the string before the comparison. QDebug adds a blank after each item, which together
        // with the descriptor's own trailing blank gives two blanks before "next".
        QDebug(&streamed) << wd << "next";
        QCOMPARE(streamed, text + QStringLiteral(" next "));
        QVERIFY(wd.isValid());
        QVERIFY(!CWatchDescriptor().isValid());
        // Equality takes in all three parts: a different Space ID or a different recursive flag
        // alone makes two descriptors unequal.
        QVERIFY(wd == CWatchDescriptor(3, CPath("/data/space"), recursive));
        QVERIFY(wd != CWatchDescriptor(4, CPath("/data/space"), recursive));
        QVERIFY(wd != CWatchDescriptor(3, CPath("/data/space"), !recursive));
    }

    void idleUntilASpaceBecomesWatchable()
    {
        QSharedPointer<CSpace> space = addWatchableSpace(QStringLiteral("Idle"));
        QVERIFY(space);
        // Has to come before the start, or the engine would find a watchable Space at once and
        // initialise without having been idle.
        QVERIFY(space->setScanMode(CSpace::SM_Periodic));
        QVERIFY(!space->isWatcherRunnable());
        CWatcherProbeEngine *engine = installProbe();
        QVERIFY(facade()->startUp());
        QVERIFY(facade()->isRunning());
        // Many idle rounds of 10 ms pass without any set-up.
        QVERIFY(!waitUntil([&] { return engine->initializations.load() > 0; }, 300));

        // No call to the facade is needed here: the change of mode reaches the engine through the
        // space manager, which is why the probe is installed there. The watch expected is the
        // Space's root, recursive.
        QVERIFY(space->setScanMode(CSpace::SM_Automatic));
        QVERIFY(space->isWatcherRunnable());
        const CWatchDescriptor expected(space->getSpaceID(), space->getSpaceRoot(), true);
        QVERIFY(waitUntil([&] { return engine->watchedNow() == QList<CWatchDescriptor>{expected}; }));
        QCOMPARE(engine->initializations.load(), 1);
        QVERIFY(!space->hasSpaceError(CSpace::E_MonitoringFailed));
    }

    void periodicModeRemovesTheWatch()
    {
        QSharedPointer<CSpace> space = addWatchableSpace(QStringLiteral("Periodic"));
        QVERIFY(space);
        CWatcherProbeEngine *engine = installProbe();
        QVERIFY(facade()->startUp());
        QVERIFY(waitUntil([&] { return engine->watchedNow().size() == 1; }));
        // Set by hand, so that the check at the end proves that leaving the automatic mode clears
        // the error together with the watch.
        QVERIFY(space->setSpaceError(CSpace::E_MonitoringFailed, true));

        QVERIFY(space->setScanMode(CSpace::SM_Periodic));
        QVERIFY(waitUntil([&] { return engine->watchedNow().isEmpty(); }));
        QVERIFY(engine->removalCount() >= 1);
        QVERIFY(!space->hasSpaceError(CSpace::E_MonitoringFailed));
    }

    void failedInitializationMarksEverySpaceAndEnds()
    {
        QSharedPointer<CSpace> a = addWatchableSpace(QStringLiteral("A"));
        QSharedPointer<CSpace> b = addWatchableSpace(QStringLiteral("B"));
        QVERIFY(a && b);
        // B is not watchable itself, yet it must carry the error too: a failed initialisation
        // marks Spaces regardless of their scan mode. A stays watchable, as otherwise the engine
        // would stay idle and not try to initialise.
        QVERIFY(b->setScanMode(CSpace::SM_Periodic));
        CWatcherProbeEngine *engine = installProbe();
        // Set before the start, because the thread may call initialize() as soon as it runs. The
        // thread then ends by itself, with no shut-down and no second attempt.
        engine->initializeResult = false;
        CLogCapture log;
        QVERIFY(facade()->startUp());
        QVERIFY(waitUntil([&] { return engine->isFinished(); }));
        QCOMPARE(engine->initializations.load(), 1);
        QVERIFY(a->hasSpaceError(CSpace::E_MonitoringFailed));
        QVERIFY(b->hasSpaceError(CSpace::E_MonitoringFailed));
        QVERIFY(log.contains(QStringLiteral("failed to initialize ...")));
        QVERIFY(facade()->isFinished());
        QVERIFY(!facade()->isRunning());
    }

    void shutdownOfAPromptThread()
    {
        QSharedPointer<CSpace> space = addWatchableSpace(QStringLiteral("Prompt"));
        QVERIFY(space);
        CFileSystemWatcherTiming timing = watcherTestTiming();
        // With rounds of ten minutes, a shut-down that slept through a round instead of returning
        // at the thread's end would be noticed by the time limit below.
        timing.roundWaitMs = 600000;
        CWatcherProbeEngine *engine = installProbe(timing);
        QVERIFY(facade()->startUp());
        QVERIFY(waitUntil([&] { return engine->watchedNow().size() == 1; }));
        QElapsedTimer elapsed;
        elapsed.start();
        facade()->shutdown(true);
        QVERIFY(facade()->isFinished());
        QVERIFY(!facade()->isRunning());
        // Far below one round of ten minutes, however loaded the machine.
        QVERIFY2(elapsed.elapsed() < 300000, qPrintable(QString::number(elapsed.elapsed())));
        // The thread has ended, so the manager can let go of the watcher and holds none
        // afterwards.
        m_Fixture->manager()->shutdownWatcher(true);
        QVERIFY(!m_Fixture->manager()->getWatcherForTesting());
    }

    void wakeUpsDuringShutdownStopAtTheThreadsEnd()
    {
        // A second thread keeps waking the engine while the facade shuts it
        // down: every wake-up reaches the thread before it ends or is refused.
        QSharedPointer<CSpace> space = addWatchableSpace(QStringLiteral("Waker"));
        QVERIFY(space);
        CFileSystemWatcherTiming timing = watcherTestTiming();
        timing.roundWaitMs = 20000;
        CWatcherProbeEngine *engine = installProbe(timing);
        QVERIFY(facade()->startUp());
        QVERIFY(waitUntil([&] { return engine->watchedNow().size() == 1; }));
        // Released after the first wake-up, so that the shut-down cannot start before at least one
        // has been sent. Without it a fast shut-down could end the thread before the waker had
        // run.
        QSemaphore started;
        std::atomic<int> wakeUps {0};
        QThread *waker = QThread::create([&] {
            // One wake-up surely lands before the shutdown begins.
            engine->interruptEngine(space->getSpaceID());
            ++wakeUps;
            started.release();
            // Keeps sending until the thread has ended, so that wake-ups fall before, during and
            // right at the end of the shut-down.
            while (!engine->isFinished()) {
                engine->interruptEngine(space->getSpaceID());
                ++wakeUps;
                QThread::yieldCurrentThread();
            }
        });
        waker->start();
        started.acquire();
        facade()->shutdown(true);
        // The waker uses the local variables and the engine by reference, so it must have ended
        // before it is deleted and before they go out of scope.
        QVERIFY(waker->wait(60000));
        delete waker;
        QVERIFY(facade()->isFinished());
        QVERIFY(wakeUps.load() > 0);
        // Once the thread has ended a wake-up is refused and answered with false, not queued for a
        // loop that no longer runs.
        QVERIFY(!engine->spaceRunnabilityChanged(space->getSpaceID()));
    }

    void shutdownOfAThreadThatDoesNotEnd()
    {
        QSharedPointer<CSpace> space = addWatchableSpace(QStringLiteral("Stuck"));
        QVERIFY(space);
        CWatcherProbeEngine *engine = installProbe();
        // Must be set before the start, since process() reads it on entry. The watch is still
        // recorded, because the engine adds it without needing the probe's event loop.
        engine->hang = true;
        QVERIFY(facade()->startUp());
        QVERIFY(waitUntil([&] { return engine->watchedNow().size() == 1; }));
        QElapsedTimer elapsed;
        elapsed.start();
        facade()->shutdown(true);
        const qint64 took = elapsed.elapsed();
        QVERIFY(!facade()->isFinished());
        // Three rounds of 100 ms at least; the upper bound only proves that
        // it gives up, with room for a loaded machine.
        QVERIFY2(took >= 290 && took < 60000, qPrintable(QString::number(took)));
        // The space manager keeps a watcher that has not ended.
        m_Fixture->manager()->shutdownWatcher(false);
        QVERIFY(m_Fixture->manager()->getWatcherForTesting());
        // Lets process() return, so that the thread can end and the manager can then drop the
        // watcher it kept.
        engine->release = true;
        QVERIFY(waitUntil([&] { return engine->isFinished(); }));
        m_Fixture->manager()->shutdownWatcher(true);
        QVERIFY(!m_Fixture->manager()->getWatcherForTesting());
    }

    // A waiting shut-down delivers pending events; their slots may take a
    // Space whose phase change asks the facade to interrupt the engine, on
    // this or another thread. The facade's mutex is not held meanwhile.
    void eventsDeliveredDuringShutdownMayCallTheFacade()
    {
        QSharedPointer<CSpace> space = addWatchableSpace(QStringLiteral("Delivered"));
        QVERIFY(space);
        CWatcherProbeEngine *engine = installProbe();
        engine->hang = true;
        QVERIFY(facade()->startUp());
        QVERIFY(waitUntil([&] { return engine->watchedNow().size() == 1; }));
        QSemaphore answered;
        // Plain variables are enough: the queued call runs on the test's own thread during the
        // shut-down, and the asker touches only the semaphore.
        bool delivered = false;
        bool answeredInTime = false;
        QThread *asker = nullptr;
        // Queued, so it does not run here but when the shut-down below delivers events. The
        // hanging engine keeps the shut-down waiting long enough for that.
        QMetaObject::invokeMethod(
            this,
            [&] {
                delivered = true;
                asker = QThread::create([&] {
                    facade()->spaceRunnabilityChanged(space->getSpaceID());
                    answered.release();
                });
                asker->start();
                // Blocks the shutting-down thread until the asker has got through the facade. If
                // the shut-down held the facade's mutex while delivering events, the asker would
                // wait for it and this call would time out with false.
                answeredInTime = answered.tryAcquire(1, 60000);
            },
            Qt::QueuedConnection);
        facade()->shutdown(true);
        QVERIFY(delivered);
        // The pointer is still null if the event was not delivered, so it is checked before the
        // wait.
        QVERIFY(asker && asker->wait(60000));
        delete asker;
        QVERIFY(answeredInTime);
        engine->release = true;
        QVERIFY(waitUntil([&] { return engine->isFinished(); }));
        m_Fixture->manager()->shutdownWatcher(true);
        QVERIFY(!m_Fixture->manager()->getWatcherForTesting());
    }

    void notificationsReachOnlyExistingSpaces()
    {
        QSharedPointer<CSpace> space = addWatchableSpace(QStringLiteral("Notes"));
        QVERIFY(space);
        // The thread of this engine is not started; its methods are called directly from the test,
        // and its destructor copes with a thread that did not run.
        CWatcherProbeEngine engine(watcherTestTiming());
        QVERIFY(engine.setNotifications(CWatchDescriptor(space->getSpaceID(), space->getSpaceRoot(), true),
            {CPath("/a")}));
        QCOMPARE(space->getFSNotifications(), QList<CPath>{CPath("/a")});

        // Far above the only ID the test has added, so that no Space answers to it.
        const quint32 gone = space->getSpaceID() + 1000;
        QVERIFY(!engine.setNotifications(CWatchDescriptor(gone, CPath("/nowhere"), true), {CPath("/a")}));
        // Reading the notifications above also took them from the Space, and the refused call has
        // added none.
        QVERIFY(!space->hasFSNotifications());

        CLogCapture log;
        QVERIFY(!engine.setNotifications(CWatchDescriptor(), {CPath("/a")}));
        QVERIFY(!engine.triggerRescan(CWatchDescriptor()));
        engine.setSpaceError(0);
        // The conditions come in the order of the three calls: an invalid descriptor twice, then a
        // Space ID of 0.
        QCOMPARE(log.assertConditions(),
            (QStringList{QStringLiteral("wd.isValid()"), QStringLiteral("wd.isValid()"), QStringLiteral("spaceID")}));
        // The error bit of a Space that is gone changes nothing.
        engine.setSpaceError(gone);
        // False sets the monitoring error and true clears it, as the two checks show.
        engine.checkResetSpaceError(space->getSpaceID(), false);
        QVERIFY(space->hasSpaceError(CSpace::E_MonitoringFailed));
        engine.checkResetSpaceError(space->getSpaceID(), true);
        QVERIFY(!space->hasSpaceError(CSpace::E_MonitoringFailed));
    }

    void managerRunsItsOwnWatcher()
    {
        // The space manager's own watcher starts, runs and ends with it.
        CSpaceManager *manager = m_Fixture->manager();
        QSharedPointer<CSpace> space = addWatchableSpace(QStringLiteral("Managed"));
        QVERIFY(space);
        manager->initSpaces();
        QVERIFY(manager->getWatcherForTesting());
        // A watcher that exists but has not been started counts as finished. initSpaces() only
        // creates it; initSpaceTasks() starts the thread.
        QVERIFY(manager->isWatcherFinished());
        manager->initSpaceTasks();
        QVERIFY(manager->isWatcherRunning());
        QVERIFY(manager->setWatcherSpaceRunabilityChanged(space->getSpaceID()));
        manager->shutdownWatcher(true);
        // With no watcher left the manager still answers that it is finished, so callers need not
        // check for one first.
        QVERIFY(manager->isWatcherFinished());
        QVERIFY(!manager->getWatcherForTesting());
    }
};

// The moc output is included after this line because classes with Q_OBJECT are defined in this
// source file and not in a header.
KM_TEST_MAIN(TestWatcher)
#include "tst_watcher.moc"
