#include <atomic>
#include <memory>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include "core/FileWork.h"
#include "core/Task.h"
#include "misc/LifeGuard.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

namespace {

const int kFileWorkWaitMs = 60 * 1000;

// The file line's continue test, asked on the line: the `holdAt`-th call
// waits until the test opens the gate.
struct FileWorkGate
{
    QSemaphore entered;
    QSemaphore open;
    std::atomic<int> calls {0};
    int holdAt = 0;
};

} // namespace

// The file line: work runs off the main thread and its value comes back on
// it while the request lives; the stop turns the continue test of the work
// under way false; once the application is no longer running nothing is
// queued.
class TestFileWork : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<FileWorkGate> m_Gate;

    void holdAt(int call)
    {
        m_Gate = std::make_shared<FileWorkGate>();
        m_Gate->holdAt = call;
        const std::shared_ptr<FileWorkGate> gate = m_Gate;
        kmSetFileLineProgressHookForTesting([gate] {
            if (++gate->calls == gate->holdAt) {
                gate->entered.release();
                gate->open.acquire();
            }
        });
    }

private slots:
    void init() { CTask::setApplicationState(CTask::AppStateRunning); }

    void cleanup()
    {
        if (m_Gate)
            m_Gate->open.release(1000);
        kmSetFileLineProgressHookForTesting(nullptr);
        QVERIFY(kmStopFileLine());
        m_Gate.reset();
        CTask::setApplicationState(CTask::AppStateRunning);
    }

    void workRunsOffTheMainThreadAndAnswersOnIt()
    {
        CLifeGuard request;
        std::atomic<QThread *> workedOn(nullptr);
        QThread *answeredOn = nullptr;
        int value = 0;
        runOnFileLine<int>(
            &request,
            [&workedOn](const KmFileProceed &proceed) {
                workedOn.store(QThread::currentThread());
                return proceed() ? 7 : -1;
            },
            [](const int &) {}, [] {})
            .runCont1([&answeredOn, &value](int result) {
                answeredOn = QThread::currentThread();
                value = result;
            });
        QVERIFY(QTest::qWaitFor([&value] { return value != 0; }, kFileWorkWaitMs));
        QCOMPARE(value, 7);
        QVERIFY(workedOn.load() != nullptr);
        QVERIFY(workedOn.load() != QCoreApplication::instance()->thread());
        QCOMPARE(answeredOn, QCoreApplication::instance()->thread());
        QCOMPARE(kmFileLinePendingCount(), 0);
    }

    // The work's value arrives after its request went: it goes to
    // `dropped`, never to the chain.
    void valueOfAGoneRequestIsDropped()
    {
        auto request = std::make_unique<CLifeGuard>();
        holdAt(1);
        bool answered = false;
        std::atomic<int> dropped(0);
        runOnFileLine<int>(
            request.get(), [](const KmFileProceed &) { return 5; },
            [&dropped](const int &value) { dropped.store(value); }, [] {})
            .runCont1([&answered](int) { answered = true; });
        QVERIFY(QTest::qWaitFor([this] { return m_Gate->entered.available() > 0; }, kFileWorkWaitMs));
        request->markGone();
        m_Gate->open.release();
        QVERIFY(QTest::qWaitFor([&dropped] { return dropped.load() == 5; }, kFileWorkWaitMs));
        QVERIFY(!answered);
    }

    // The stop begun while the work is under way: its next question gets
    // false, so it ends early; nothing is delivered.
    void stopTurnsTheContinueTestFalse()
    {
        CLifeGuard request;
        holdAt(2);
        std::atomic<int> pieces(-1);
        bool answered = false;
        runOnFileLine<int>(
            &request,
            [&pieces](const KmFileProceed &proceed) {
                int read = 0;
                while (read < 1000 && proceed())
                    ++read;
                pieces.store(read);
                return read;
            },
            [](const int &) {}, [] {})
            .runCont1([&answered](int) { answered = true; });
        QVERIFY(QTest::qWaitFor([this] { return m_Gate->entered.available() > 0; }, kFileWorkWaitMs));
        kmBeginStopFileLine();
        m_Gate->open.release();
        QVERIFY(kmStopFileLine());
        QCOMPARE(pieces.load(), 0);
        QCOMPARE(m_Gate->calls.load(), 2);
        QCoreApplication::processEvents();
        QVERIFY(!answered);
        QCOMPARE(kmFileLinePendingCount(), 0);
    }

    // Once the application stops running, no line is started for new work:
    // it is refused with one log line and `overdue` answers instead.
    void nothingIsQueuedOnceTheApplicationStops()
    {
        QVERIFY(kmStopFileLine());
        CTask::setApplicationState(CTask::AppStateStopping);
        CLogCapture log;
        CLifeGuard request;
        std::atomic<bool> worked(false);
        bool overdue = false;
        runOnFileLine<int>(
            &request,
            [&worked](const KmFileProceed &) {
                worked.store(true);
                return 1;
            },
            [](const int &) {}, [&overdue] { overdue = true; })
            .evalCont();
        QVERIFY(overdue);
        QCOMPARE(log.texts().filter(QStringLiteral("Refused file work: the application is stopping.")).size(), 1);
        QCOMPARE(kmFileLinePendingCount(), 0);
        QCoreApplication::processEvents();
        QVERIFY(!worked.load());
        // And a continue test taken before the stop answers false.
        CTask::setApplicationState(CTask::AppStateRunning);
        QVERIFY(kmFileLine() != nullptr);
        const KmFileProceed proceed = kmFileLineProceed();
        QVERIFY(proceed());
        CTask::setApplicationState(CTask::AppStateStopping);
        QVERIFY(!proceed());
    }
};

KM_TEST_MAIN(TestFileWork)
#include "tst_filework.moc"
