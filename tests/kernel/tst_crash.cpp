#include <csignal>

#include <QDeadlineTimer>
#include <QProcess>
#include <QtTest>

#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {
// Reads the child's standard error until the fragment has appeared `count`
// times or the deadline passes.
bool waitForCount(QProcess &process, QByteArray &collected, const QByteArray &fragment, int count)
{
    QDeadlineTimer deadline(20000);
    while (collected.count(fragment) < count && !deadline.hasExpired()) {
        process.waitForReadyRead(200);
        collected += process.readAllStandardError();
    }
    return collected.count(fragment) >= count;
}
}

class TestCrash : public QObject
{
    Q_OBJECT

private slots:
    // SIGUSR2 logs the call stack and goes on; SIGTERM and SIGINT (Ctrl-C)
    // stop the event loop in order, exit code 0.
    void usr2TwiceThenStop_data()
    {
        QTest::addColumn<int>("stopSignal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void usr2TwiceThenStop()
    {
        QFETCH(int, stopSignal);
        QProcess probe;
        probe.start(testHelperPath("crashprobe"), {"wait"});
        QVERIFY(probe.waitForStarted());
        QVERIFY(probe.waitForReadyRead(20000));
        QCOMPARE(probe.readAllStandardOutput().trimmed(), QByteArray("READY"));

        QByteArray err;
        ::kill(probe.processId(), SIGUSR2);
        QVERIFY(waitForCount(probe, err, "Callstack for \"MAIN\"", 1));
        ::kill(probe.processId(), SIGUSR2);
        QVERIFY(waitForCount(probe, err, "Callstack for \"MAIN\"", 2));
        QVERIFY(err.contains("[bt]   0 "));
        QCOMPARE(probe.state(), QProcess::Running);

        ::kill(probe.processId(), stopSignal);
        QVERIFY(probe.waitForFinished(60000));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
    }

    void segvDiesBySegv()
    {
        QProcess probe;
        probe.start(testHelperPath("crashprobe"), {"segv"});
        QVERIFY(probe.waitForFinished(20000));
        QCOMPARE(probe.exitStatus(), QProcess::CrashExit);
        const QByteArray err = probe.readAllStandardError();
        QVERIFY2(err.contains("SIGSEGV. Callstack for thread ("), err.constData());
        // backtrace_symbols_fd writes one line per frame naming the module.
        QVERIFY2(err.contains("crashprobe"), err.constData());
        // The default action ran: the wait status names SIGSEGV.
        QCOMPARE(probe.exitCode(), int(SIGSEGV));
    }

    void terminateExitsOne()
    {
        QProcess probe;
        probe.start(testHelperPath("crashprobe"), {"terminate"});
        QVERIFY(probe.waitForFinished(20000));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 1);
        QVERIFY(probe.readAllStandardError().contains("Callstack for \"MAIN\""));
    }
};

KM_TEST_MAIN(TestCrash)
#include "tst_crash.moc"
