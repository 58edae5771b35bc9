#include <atomic>
#include <memory>

#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QEventLoop>
#include <QScopeGuard>
#include <QThread>
#include <QtTest>

#include "kernel/ApplicationState.h"
#include "misc/LifeGuard.h"
#include "misc/WorkThread.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

const int kWorkThreadWaitMs = 60 * 1000;

// Records, when its last copy goes, on which thread that was; optionally
// opens a gate then.
struct WorkThreadDropProbe
{
    std::atomic<QThread *> *freedOn = nullptr;
    QSemaphore *gate = nullptr;
    ~WorkThreadDropProbe()
    {
        if (freedOn)
            freedOn->store(QThread::currentThread());
        if (gate)
            gate->release();
    }
};

} // namespace

// CWorkThread: work runs on the worker, one item after another in the order
// queued, while the main thread goes on; each answer runs on the main
// thread after its work, only for a living guard; every closure is freed on
// the main thread; a stop drops what has not started.
class TestWorkThread : public QObject
{
    Q_OBJECT

private slots:
    void itemsRunInOrderAndAnswerOnTheMainThread()
    {
        CWorkThread thread(QStringLiteral("TestWork"));
        QMutex mutex;
        QStringList worked;
        QStringList answered;
        QList<QThread *> workThreads;
        QSemaphore gate;
        std::atomic<QThread *> workFreedOn(nullptr);
        std::atomic<QThread *> thenFreedOn(nullptr);
        for (int i = 0; i < 3; ++i) {
            const auto workProbe = std::make_shared<WorkThreadDropProbe>();
            const auto thenProbe = std::make_shared<WorkThreadDropProbe>();
            if (i == 0) {
                workProbe->freedOn = &workFreedOn;
                thenProbe->freedOn = &thenFreedOn;
            }
            thread.queue(
                nullptr,
                [i, &mutex, &worked, &workThreads, &gate, workProbe] {
                    // The first item waits for the main thread, which can
                    // only let it go while it is not waiting itself.
                    if (i == 0)
                        gate.acquire();
                    QMutexLocker locker(&mutex);
                    worked.append(QString::number(i));
                    workThreads.append(QThread::currentThread());
                },
                [i, &mutex, &worked, &answered, thenProbe] {
                    QVERIFY(QThread::currentThread() == QCoreApplication::instance()->thread());
                    // Its own work is done and seen here.
                    QMutexLocker locker(&mutex);
                    QVERIFY(worked.contains(QString::number(i)));
                    answered.append(QString::number(i));
                });
        }
        QCOMPARE(thread.pendingCount(), 3);
        QCoreApplication::processEvents();
        QVERIFY(answered.isEmpty());
        gate.release();
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 3, kWorkThreadWaitMs);
        QCOMPARE(answered, QStringList({"0", "1", "2"}));
        QMutexLocker locker(&mutex);
        QCOMPARE(worked, QStringList({"0", "1", "2"}));
        for (QThread *workThread : workThreads)
            QVERIFY(workThread != QThread::currentThread());
        QCOMPARE(thread.pendingCount(), 0);
        QCOMPARE(workFreedOn.load(), QThread::currentThread());
        QCOMPARE(thenFreedOn.load(), QThread::currentThread());
    }

    void answerOnlyForALivingGuard_data()
    {
        QTest::addColumn<QString>("guard");
        QTest::addColumn<bool>("answered");
        QTest::newRow("lives") << "lives" << true;
        QTest::newRow("no guard") << "none" << true;
        QTest::newRow("marked gone before the work") << "gone first" << false;
        QTest::newRow("marked gone while the work runs") << "gone meanwhile" << false;
        QTest::newRow("deleted while the work runs") << "deleted" << false;
    }

    void answerOnlyForALivingGuard()
    {
        QFETCH(QString, guard);
        QFETCH(bool, answered);
        CWorkThread thread(QStringLiteral("TestWork"));
        auto handler = std::make_unique<CLifeGuard>();
        if (guard == QLatin1String("gone first"))
            handler->markGone();
        QSemaphore started;
        QSemaphore gate;
        std::atomic<bool> worked(false);
        bool ran = false;
        int holdsInAnswer = -1;
        CLifeGuard *raw = handler.get();
        std::atomic<QThread *> thenFreedOn(nullptr);
        auto thenProbe = std::make_shared<WorkThreadDropProbe>();
        thenProbe->freedOn = &thenFreedOn;
        thread.queue(
            guard == QLatin1String("none") ? nullptr : handler.get(),
            [&started, &gate, &worked] {
                started.release();
                gate.acquire();
                worked.store(true);
            },
            [&ran, &holdsInAnswer, raw, probe = std::move(thenProbe)] {
                ran = true;
                holdsInAnswer = raw->holdCount();
            });
        QVERIFY(started.tryAcquire(1, kWorkThreadWaitMs));
        if (guard == QLatin1String("gone meanwhile"))
            handler->markGone();
        else if (guard == QLatin1String("deleted"))
            handler.reset();
        gate.release();
        QTRY_COMPARE_WITH_TIMEOUT(thread.pendingCount(), 0, kWorkThreadWaitMs);
        // Once queued the work runs, whoever waits for it.
        QVERIFY(worked.load());
        QCOMPARE(ran, answered);
        if (answered && guard == QLatin1String("lives"))
            QCOMPARE(holdsInAnswer, 1);
        QCOMPARE(thenFreedOn.load(), QThread::currentThread());
    }

    // A stop lets the item under way end and drops the rest unstarted, its
    // closures freed on the stopping thread; nothing is answered any more;
    // the next item starts a new thread.
    void stopDropsWhatHasNotStarted()
    {
        CWorkThread thread(QStringLiteral("TestWork"));
        QSemaphore started;
        QSemaphore gate;
        std::atomic<bool> firstEnded(false);
        std::atomic<int> laterWorked(0);
        int answers = 0;
        std::atomic<QThread *> droppedOn(nullptr);
        thread.queue(
            nullptr,
            [&started, &gate, &firstEnded] {
                started.release();
                // Let go when the stop drops the items behind this one.
                firstEnded.store(gate.tryAcquire(1, kWorkThreadWaitMs));
            },
            [&answers] { ++answers; });
        QVERIFY(started.tryAcquire(1, kWorkThreadWaitMs));
        {
            const auto probe = std::make_shared<WorkThreadDropProbe>();
            probe->freedOn = &droppedOn;
            probe->gate = &gate;
            thread.queue(nullptr, [&laterWorked, probe] { ++laterWorked; }, [&answers] { ++answers; });
            thread.queue(nullptr, [&laterWorked] { ++laterWorked; }, [&answers, probe] { ++answers; });
        }
        thread.stop();
        QVERIFY(firstEnded.load());
        QCOMPARE(droppedOn.load(), QThread::currentThread());
        QCOMPARE(laterWorked.load(), 0);
        QCOMPARE(thread.pendingCount(), 0);
        QCoreApplication::processEvents();
        QCOMPARE(answers, 0);

        bool again = false;
        thread.queue(nullptr, [] {}, [&again] { again = true; });
        QTRY_VERIFY_WITH_TIMEOUT(again, kWorkThreadWaitMs);
        QCOMPARE(laterWorked.load(), 0);
    }

    // A request's item waits in the line behind a held one: gone before
    // its turn, it never starts; past the line's bound it is answered by
    // its overdue step instead; alive and in time, it runs and answers.
    void requestItemsWaitInTheLine_data()
    {
        QTest::addColumn<QString>("fate");
        QTest::newRow("runs") << "runs";
        QTest::newRow("client left before its turn") << "gone";
        QTest::newRow("deleted before its turn") << "deleted";
        QTest::newRow("waited past the bound") << "overdue";
    }

    void requestItemsWaitInTheLine()
    {
        QFETCH(QString, fate);
        CWorkThread thread(QStringLiteral("TestWork"));
        QSemaphore started;
        QSemaphore gate;
        thread.queue(
            nullptr,
            [&started, &gate] {
                started.release();
                gate.acquire();
            },
            [] {});
        QVERIFY(started.tryAcquire(1, kWorkThreadWaitMs));
        auto handler = std::make_unique<CLifeGuard>();
        std::atomic<bool> worked(false);
        bool answered = false;
        bool overdue = false;
        if (fate == QLatin1String("overdue"))
            thread.setBoundMs(50);
        thread.queueRequest(
            handler.get(), [&worked] { worked.store(true); }, [&answered] { answered = true; },
            [&overdue] { overdue = true; });
        QCOMPARE(thread.pendingCount(), 2);
        if (fate == QLatin1String("gone"))
            handler->markGone();
        else if (fate == QLatin1String("deleted"))
            handler.reset();
        else if (fate == QLatin1String("overdue"))
            QTRY_VERIFY_WITH_TIMEOUT(overdue, kWorkThreadWaitMs);
        gate.release();
        QTRY_COMPARE_WITH_TIMEOUT(thread.pendingCount(), 0, kWorkThreadWaitMs);
        QCOMPARE(worked.load(), fate == QLatin1String("runs"));
        QCOMPARE(answered, fate == QLatin1String("runs"));
        QCOMPARE(overdue, fate == QLatin1String("overdue"));
    }

    // Once the application's stop has begun the line starts no thread and
    // hands nothing more to its worker: an item queued then, or still
    // waiting behind the one under way, is dropped unrun with a log line,
    // a request's waiting client answered by its overdue step; the item
    // under way ends and answers. Running again, the line works as before.
    void nothingStartsOnceTheStopHasBegun_data()
    {
        QTest::addColumn<bool>("itemUnderWay");
        QTest::addColumn<bool>("request");
        QTest::newRow("item queued, no thread yet") << false << false;
        QTest::newRow("request queued, no thread yet") << false << true;
        QTest::newRow("item waiting behind one under way") << true << false;
        QTest::newRow("request waiting behind one under way") << true << true;
    }

    void nothingStartsOnceTheStopHasBegun()
    {
        QFETCH(bool, itemUnderWay);
        QFETCH(bool, request);
        const auto running = qScopeGuard([] { CApplicationState::set(CApplicationState::Running); });
        CWorkThread thread(QStringLiteral("TestWork"));
        QSemaphore started;
        QSemaphore gate;
        bool firstAnswered = false;
        if (itemUnderWay) {
            thread.queue(
                nullptr,
                [&started, &gate] {
                    started.release();
                    gate.acquire();
                },
                [&firstAnswered] { firstAnswered = true; });
            QVERIFY(started.tryAcquire(1, kWorkThreadWaitMs));
        }
        CLifeGuard client;
        std::atomic<bool> worked(false);
        bool answered = false;
        bool overdue = false;
        const auto queueItem = [&] {
            if (request)
                thread.queueRequest(
                    &client, [&worked] { worked.store(true); }, [&answered] { answered = true; },
                    [&overdue] { overdue = true; });
            else
                thread.queue(nullptr, [&worked] { worked.store(true); }, [&answered] { answered = true; });
        };
        CLogCapture log;
        if (itemUnderWay)
            queueItem();
        CApplicationState::set(CApplicationState::Stopping);
        if (itemUnderWay)
            gate.release();
        else
            queueItem();
        QTRY_COMPARE_WITH_TIMEOUT(thread.pendingCount(), 0, kWorkThreadWaitMs);
        if (request)
            QTRY_VERIFY_WITH_TIMEOUT(overdue, kWorkThreadWaitMs);
        QCOMPARE(firstAnswered, itemUnderWay);
        QVERIFY(!worked.load());
        QVERIFY(!answered);
        QVERIFY(!thread.isBusy());
        QVERIFY(log.contains(QStringLiteral("Dropped work that had not started when the stop began. Line: TestWork")));

        CApplicationState::set(CApplicationState::Running);
        bool again = false;
        thread.queue(nullptr, [] {}, [&again] { again = true; });
        QTRY_VERIFY_WITH_TIMEOUT(again, kWorkThreadWaitMs);
        QVERIFY(!worked.load());
    }

    // The item under way waits in a nested loop of its own (as a server
    // wait does): the stop tells it to quit, the loop ends at once as "told
    // to quit", and the thread is waited for.
    void stopQuitsTheLoopUnderWay()
    {
        CWorkThread thread(QStringLiteral("TestWork"));
        QSemaphore started;
        std::atomic<bool> ended(false);
        thread.queue(
            nullptr,
            [&started, &ended] {
                QEventLoop loop;
                started.release();
                // Nothing ends this loop but the thread's quit.
                loop.exec();
                ended.store(true);
            },
            [] {});
        QVERIFY(started.tryAcquire(1, kWorkThreadWaitMs));
        QVERIFY(thread.stop(kWorkThreadWaitMs));
        QVERIFY(ended.load());
    }
};

KM_TEST_MAIN(TestWorkThread)
#include "tst_workthread.moc"
