#include <atomic>
#include <list>
#include <memory>
#include <optional>

#include <QMutex>
#include <QMutexLocker>
#include <QRecursiveMutex>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include "kernel/LockWatch.h"
#include "misc/Cont.h"
#include "misc/ReadWriteLock.h"
#include "support/TestMain.h"

namespace {

// Set in a child run of this program: the test function does the child's part.
const char *const kLockWatchTestChild = "KM_LOCK_WATCH_TEST_CHILD";
// A hang guard; the child is done long before.
const int kLockWatchTestChildMs = 120000;

QMutex g_LockWatchTestMutex;
// Guarded by g_LockWatchTestMutex: "<where>|<locks>" per report.
QStringList g_LockWatchTestReports;

void lockWatchTestRecord(const CLockWatch::CReport &report)
{
    QMutexLocker locker(&g_LockWatchTestMutex);
    g_LockWatchTestReports << QString::fromLatin1(report.where) + QLatin1Char('|')
            + QString::fromUtf8(report.locks);
}

// Takes the reports for the test while it lives, with checking on, instead
// of the runner (which would fail the test on them).
class CLockWatchTestCapture
{
    Q_DISABLE_COPY(CLockWatchTestCapture)

public:
    CLockWatchTestCapture()
        : m_WasChecking(CLockWatch::isChecking())
        , m_Previous(CLockWatch::setReportHook(&lockWatchTestRecord))
    {
        CLockWatch::setChecking(true);
        QMutexLocker locker(&g_LockWatchTestMutex);
        g_LockWatchTestReports.clear();
    }
    ~CLockWatchTestCapture()
    {
        CLockWatch::setChecking(m_WasChecking);
        CLockWatch::setReportHook(m_Previous);
    }
    QStringList reports() const
    {
        QMutexLocker locker(&g_LockWatchTestMutex);
        return g_LockWatchTestReports;
    }

private:
    const bool m_WasChecking;
    const CLockWatch::ReportHook m_Previous;
};

// A real wait of the agent's kind: a continuation answered from a zero
// timer, waited for in evalWithEventLoop's nested loop.
int lockWatchTestNestedLoop()
{
    const Cont<int> later(nullptr, [](Cont<int>::Callback callback) {
        QTimer::singleShot(0, [callback] { callback(7); });
    });
    return evalWithEventLoop(later);
}

// Holds a lock on a thread of its own while it runs; optionally waits in a
// nested loop under it.
class CLockWatchTestThread : public QThread
{
public:
    CLockWatchTestThread(const CReadWriteLock &lock, bool waitUnderLock)
        : m_Lock(lock)
        , m_WaitUnderLock(waitUnderLock)
    {
    }
    ~CLockWatchTestThread() override
    {
        m_Release = true;
        wait();
    }
    std::atomic<bool> locked {false};
    std::atomic<int> value {0};
    void release() { m_Release = true; }

protected:
    void run() override
    {
        m_Lock.lockForWrite();
        locked = true;
        if (m_WaitUnderLock)
            value = lockWatchTestNestedLoop();
        while (!m_Release)
            QThread::yieldCurrentThread();
        m_Lock.unlock();
    }

private:
    const CReadWriteLock &m_Lock;
    const bool m_WaitUnderLock;
    std::atomic<bool> m_Release {false};
};

// Runs this program again for one test function (and row) as a child with
// `variables` set; its output and exit code.
bool lockWatchTestRunChild(const QString &function, const QStringList &variables, QByteArray *output,
    int *exitCode, bool nestedLoopsUnset = false)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kLockWatchTestChild), QStringLiteral("1"));
    if (nestedLoopsUnset)
        env.remove(QString::fromLatin1(kmTestNestedLoopsVariable));
    for (const QString &variable : variables)
        env.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), kmTestSelfArguments({function}));
    if (!child.waitForFinished(kLockWatchTestChildMs))
        return false;
    *output = child.readAll();
    *exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    return true;
}

} // namespace

class TestLockWatch : public QObject
{
    Q_OBJECT

private slots:
    // Steps on a read/write lock ("W" write, "R" read, "U" unlock), a
    // watched mutex locker ("M" made, "m" unlock, "r" relock), lockers of a
    // recursive mutex ("Q" one more, "q" the last one gone) and a guard
    // ("G" made, "g" gone), then a nested loop, then the `after` steps.
    void nestedLoopUnderLock_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("locks");

        QTest::newRow("write lock held") << "W" << "U" << "test rw lock";
        QTest::newRow("read lock held") << "R" << "U" << "test rw lock";
        QTest::newRow("write lock released") << "WU" << "" << "";
        QTest::newRow("write re-entered, one released") << "WWU" << "U" << "test rw lock";
        QTest::newRow("write re-entered, both released") << "WWUU" << "" << "";
        QTest::newRow("writer reads, read released") << "WRU" << "U" << "test rw lock";
        QTest::newRow("writer reads, both released") << "WRUU" << "" << "";
        QTest::newRow("read re-entered, one released") << "RRU" << "U" << "test rw lock";
        QTest::newRow("read re-entered, both released") << "RRUU" << "" << "";
        QTest::newRow("mutex locker held") << "M" << "m" << "test mutex";
        QTest::newRow("mutex locker unlocked") << "Mm" << "" << "";
        QTest::newRow("mutex locker relocked") << "Mmr" << "m" << "test mutex";
        QTest::newRow("recursive mutex re-entered, one released") << "QQq" << "q" << "test recursive mutex";
        QTest::newRow("recursive mutex re-entered, both released") << "QQqq" << "" << "";
        QTest::newRow("guard") << "G" << "g" << "test guard";
        QTest::newRow("guard gone") << "Gg" << "" << "";
        QTest::newRow("two locks, in the order taken") << "WM" << "mU" << "test rw lock, test mutex";
        QTest::newRow("two locks, one left") << "MWm" << "U" << "test rw lock";
        QTest::newRow("nothing held") << "" << "" << "";
    }
    void nestedLoopUnderLock()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(QString, locks);

        CLockWatchTestCapture capture;
        CReadWriteLock lock("test rw lock");
        QMutex mutex;
        std::optional<CWatchedMutexLocker<QMutex>> locker;
        QRecursiveMutex recursive;
        std::list<CWatchedMutexLocker<QRecursiveMutex>> recursiveLockers;
        std::optional<CLockWatchGuard> guard;
        const int guarded = 0;
        const auto run = [&](const QString &steps) {
            for (const QChar step : steps) {
                switch (step.toLatin1()) {
                case 'W': lock.lockForWrite(); break;
                case 'R': lock.lockForRead(); break;
                case 'U': lock.unlock(); break;
                case 'M': locker.emplace(&mutex, "test mutex"); break;
                case 'm': locker->unlock(); break;
                case 'r': locker->relock(); break;
                case 'Q': recursiveLockers.emplace_back(&recursive, "test recursive mutex"); break;
                case 'q': recursiveLockers.pop_back(); break;
                case 'G': guard.emplace(&guarded, "test guard"); break;
                case 'g': guard.reset(); break;
                default: QFAIL("unknown step");
                }
            }
        };
        const int reportsBefore = CLockWatch::reportCount();
        run(before);
        QCOMPARE(CLockWatch::heldCount(), locks.isEmpty() ? 0 : locks.count(QLatin1Char(',')) + 1);
        QCOMPARE(lockWatchTestNestedLoop(), 7);
        run(after);

        const QStringList expected = locks.isEmpty()
            ? QStringList()
            : QStringList(QStringLiteral("evalWithEventLoop|") + locks);
        QCOMPARE(capture.reports(), expected);
        QCOMPARE(CLockWatch::reportCount() - reportsBefore, expected.size());
        QCOMPARE(CLockWatch::heldCount(), 0);
        // Every hold was given back: another thread takes the lock at once.
        CLockWatchTestThread other(lock, false);
        other.start();
        QTRY_VERIFY_WITH_TIMEOUT(other.locked, 60000);
    }

    // The counts are per thread: a lock another thread holds is no wait of
    // this one, and that thread's own wait under it is reported.
    void locksOfOtherThreads()
    {
        CLockWatchTestCapture capture;
        CReadWriteLock lock("test rw lock");
        CLockWatchTestThread holder(lock, true);
        holder.start();
        QTRY_VERIFY_WITH_TIMEOUT(holder.value == 7, 60000);
        QCOMPARE(CLockWatch::heldCount(), 0);
        QCOMPARE(lockWatchTestNestedLoop(), 7);
        QCOMPARE(capture.reports(), QStringList(QStringLiteral("evalWithEventLoop|test rw lock")));
    }

    // Watching main-thread loops, a loop the main thread starts while it
    // dispatches an event is a report with no lock held: inside an outer
    // loop, inside a dispatch point (a request handler), or in an event that
    // QTest::qWait's processEvents delivers (no loop level, but the test
    // application's delivery). One started by the test function's own body
    // at loop level 0 is not, nor one on another thread (even inside its
    // own loop and a dispatch), nor any while the switch is off.
    void mainThreadLoop_data()
    {
        QTest::addColumn<bool>("watching");
        QTest::addColumn<bool>("mainThread");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QStringList>("reports");
        const QStringList one {QStringLiteral("evalWithEventLoop|")};
        QTest::newRow("main thread, top level") << true << true << "body" << QStringList();
        QTest::newRow("main thread, inside an outer loop") << true << true << "outer loop" << one;
        QTest::newRow("main thread, inside a handler") << true << true << "dispatch" << one;
        QTest::newRow("main thread, event run by qWait") << true << true << "qWait" << one;
        QTest::newRow("other thread, top level") << true << false << "body" << QStringList();
        QTest::newRow("other thread, inside its loop") << true << false << "outer loop" << QStringList();
        QTest::newRow("other thread, inside a handler") << true << false << "dispatch" << QStringList();
        QTest::newRow("not watching, inside a handler") << false << true << "dispatch" << QStringList();
        QTest::newRow("not watching, inside an outer loop") << false << true << "outer loop" << QStringList();
    }

    void mainThreadLoop()
    {
        QFETCH(bool, watching);
        QFETCH(bool, mainThread);
        QFETCH(QString, from);
        QFETCH(QStringList, reports);
        CLockWatchTestCapture capture;
        const bool wasWatching = CLockWatch::isWatchingMainThreadLoops();
        CLockWatch::setWatchingMainThreadLoops(watching);
        // The body runs at loop level 0 and dispatches nothing.
        QCOMPARE(QThread::currentThread()->loopLevel(), 0);
        QCOMPARE(CLockWatch::dispatchDepth(), 0);
        std::atomic<int> value {0};
        const auto run = [&value, from] {
            if (from == QLatin1String("outer loop")) {
                QEventLoop outer;
                QTimer::singleShot(0, &outer, [&value, &outer] {
                    value = lockWatchTestNestedLoop();
                    outer.quit();
                });
                outer.exec();
            }
            else if (from == QLatin1String("dispatch")) {
                const CLockWatchDispatch dispatch;
                value = lockWatchTestNestedLoop();
            }
            else {
                value = lockWatchTestNestedLoop();
            }
        };
        if (!mainThread) {
            std::unique_ptr<QThread> thread(QThread::create(run));
            thread->start();
            QVERIFY(thread->wait(60000));
        }
        else if (from == QLatin1String("qWait")) {
            QTimer::singleShot(0, [&value] { value = lockWatchTestNestedLoop(); });
            QTRY_VERIFY_WITH_TIMEOUT(value == 7, 60000);
        }
        else {
            run();
        }
        CLockWatch::setWatchingMainThreadLoops(wasWatching);
        QCOMPARE(value.load(), 7);
        QCOMPARE(CLockWatch::dispatchDepth(), 0);
        QCOMPARE(capture.reports(), reports);
    }

    // Switched off, holds are not counted; a hold counted before the switch
    // went off is still given back.
    void switchedOff()
    {
        CLockWatchTestCapture capture;
        CReadWriteLock lock("test rw lock");
        lock.lockForWrite();
        CLockWatch::setChecking(false);
        lock.lockForRead();
        QCOMPARE(CLockWatch::heldCount(), 1);
        QVERIFY(!CLockWatch::checkBeforeNestedLoop("switchedOff"));
        lock.unlock();
        lock.unlock();
        QCOMPARE(CLockWatch::heldCount(), 0);
        lock.lockForWrite();
        QCOMPARE(CLockWatch::heldCount(), 0);
        CLockWatch::setChecking(true);
        // Taken before the switch: not counted, and its release is ignored.
        lock.unlock();
        QCOMPARE(CLockWatch::heldCount(), 0);
        QCOMPARE(lockWatchTestNestedLoop(), 7);
        QVERIFY(capture.reports().isEmpty());
    }

    // The agent's defaults (the child runs with KM_LOCK_WATCH=0, so the
    // runner leaves the watch as a process starts): lock holds are not
    // counted, a loop at the top level is nothing, and a loop the main
    // thread starts while it dispatches an event is one Warning line naming
    // the site; nothing fails.
    void agentDefaults()
    {
        if (qEnvironmentVariableIsSet(kLockWatchTestChild)) {
            QVERIFY(!CLockWatch::isChecking());
            QVERIFY(CLockWatch::isWatchingMainThreadLoops());
            CReadWriteLock lock("test rw lock");
            lock.lockForWrite();
            QCOMPARE(CLockWatch::heldCount(), 0);
            QCOMPARE(lockWatchTestNestedLoop(), 7);
            lock.unlock();
            QCOMPARE(CLockWatch::reportCount(), 0);
            int value = 0;
            QTimer::singleShot(0, [&value] { value = lockWatchTestNestedLoop(); });
            QTRY_VERIFY_WITH_TIMEOUT(value == 7, 60000);
            QCOMPARE(CLockWatch::reportCount(), 1);
            return;
        }
        QVERIFY(CLockWatch::isChecking());
        QByteArray output;
        int exitCode = -1;
        QVERIFY(lockWatchTestRunChild(QStringLiteral("agentDefaults"),
            {QString::fromLatin1(kmTestLockWatchVariable) + QStringLiteral("=0")}, &output, &exitCode, true));
        QVERIFY2(exitCode == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TestLockWatch::agentDefaults()"), output.constData());
        const QByteArray line = "Started a nested event loop on the main thread while it dispatches an event.";
        QVERIFY2(output.count(line) == 1, output.constData());
        const int at = output.indexOf(line);
        const int start = output.lastIndexOf('\n', at) + 1;
        const QByteArray reported = output.mid(start, output.indexOf('\n', at) - start);
        QVERIFY2(reported.contains("[Warning]|LockWatch.cpp"), reported.constData());
        QVERIFY2(reported.contains("Where: evalWithEventLoop"), reported.constData());
        QVERIFY2(!output.contains("FAIL!"), output.constData());
    }

    // In a test program a report fails the test function it happened in,
    // also when another thread made it while the function waited.
    void reportFailsItsTestFunction_data()
    {
        QTest::addColumn<bool>("otherThread");
        QTest::addColumn<QString>("backtrace");
        QTest::newRow("test thread") << false << "";
        QTest::newRow("other thread") << true << "";
        QTest::newRow("test thread, call path") << false << "backtrace";
    }
    void reportFailsItsTestFunction()
    {
        QFETCH(bool, otherThread);
        QFETCH(QString, backtrace);
        if (qEnvironmentVariableIsSet(kLockWatchTestChild)) {
            CReadWriteLock lock("test rw lock");
            if (otherThread) {
                CLockWatchTestThread holder(lock, true);
                holder.start();
                QTRY_VERIFY_WITH_TIMEOUT(holder.value == 7, 60000);
                // The report's event comes after the value; let it arrive.
                QCoreApplication::processEvents();
                return;
            }
            lock.lockForWrite();
            lockWatchTestNestedLoop();
            lock.unlock();
            return;
        }
        const QString row = QString::fromLatin1(QTest::currentDataTag());
        QByteArray output;
        int exitCode = -1;
        const QString mode = backtrace.isEmpty() ? QStringLiteral("1") : backtrace;
        QVERIFY(lockWatchTestRunChild(QStringLiteral("reportFailsItsTestFunction:") + row,
            {QString::fromLatin1(kmTestLockWatchVariable) + QLatin1Char('=') + mode}, &output, &exitCode));
        QVERIFY2(exitCode == 1, output.constData());
        const QByteArray failure = "FAIL!  : TestLockWatch::reportFailsItsTestFunction(" + row.toUtf8()
            + ") Started a nested event loop while holding a lock. Where: evalWithEventLoop Locks: test rw lock";
        QVERIFY2(output.contains(failure), output.constData());
        // The log line, as the agent would write it.
        QVERIFY2(output.contains("[Critical]|LockWatch.cpp"), output.constData());
        // The call path comes only when asked for.
        QVERIFY2(output.contains("[bt]") == !backtrace.isEmpty(), output.constData());
    }

    // The runner watches main-thread loops unless KM_WATCH_NESTED_LOOPS=0:
    // a timer that waits in a nested loop while the function's QTRY_ waits
    // fails that function.
    void nestedLoopFailsItsTestFunction_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("reported");
        QTest::newRow("default") << "" << true;
        QTest::newRow("switched on") << "1" << true;
        QTest::newRow("switched off") << "0" << false;
    }
    void nestedLoopFailsItsTestFunction()
    {
        QFETCH(QString, setting);
        QFETCH(bool, reported);
        if (qEnvironmentVariableIsSet(kLockWatchTestChild)) {
            int value = 0;
            QTimer::singleShot(0, [&value] { value = lockWatchTestNestedLoop(); });
            QTRY_VERIFY_WITH_TIMEOUT(value == 7, 60000);
            return;
        }
        const QString row = QString::fromLatin1(QTest::currentDataTag());
        QStringList variables {QString::fromLatin1(kmTestLockWatchVariable) + QStringLiteral("=1")};
        if (!setting.isEmpty())
            variables << QString::fromLatin1(kmTestNestedLoopsVariable) + QLatin1Char('=') + setting;
        QByteArray output;
        int exitCode = -1;
        QVERIFY(lockWatchTestRunChild(QStringLiteral("nestedLoopFailsItsTestFunction:") + row, variables,
            &output, &exitCode, setting.isEmpty()));
        QVERIFY2(exitCode == (reported ? 1 : 0), output.constData());
        const QByteArray failure = "FAIL!  : TestLockWatch::nestedLoopFailsItsTestFunction(" + row.toUtf8()
            + ") Started a nested event loop on the main thread while it dispatches an event. "
              "Where: evalWithEventLoop";
        QVERIFY2(output.contains(failure) == reported, output.constData());
        QVERIFY2(output.contains("Started a nested event loop") == reported, output.constData());
    }
};

KM_TEST_MAIN(TestLockWatch)

#include "tst_lockwatch.moc"
