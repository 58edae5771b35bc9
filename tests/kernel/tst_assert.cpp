/*
 * Checks how failed assertions are reported in the log, when they stay silent, and the thread and
 * call stack helpers that such reports draw on. Most tests call a reporting function while a
 * CLogCapture is alive and then look at the entries tagged [Assert]. The call that ends the
 * process runs in a separate helper program, whose error output is examined instead.
 */
#include <QProcess>
#include <QThread>
#include <QtTest>

#include "kernel/Global.h"
#include "kernel/Log.h"
#include "misc/CallStack.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

class TestAssert : public QObject
{
    Q_OBJECT

private slots:
    // The log level is global, and silentAtFatalAndNone() changes it. Resetting it here also works
    // when a test has failed halfway.
    void cleanup() { CLog::instance()->setLogLevel(CLog::LogLevelWarning); }

    void texts_data()
    {
        QTest::addColumn<int>("reporter");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no message") << 0 << "ASSERT: \"x > 0\" in file Path.cpp, line 17";
        QTest::newRow("message") << 1 << "ASSERT: \"x > 0\" in file Path.cpp, line 17, msg bad index";
        // An empty message is not the same as none: a null pointer leaves out the "msg" part,
        // while "" keeps the word with nothing after it.
        QTest::newRow("empty message") << 2 << "ASSERT: \"x > 0\" in file Path.cpp, line 17, msg";
        QTest::newRow("return") << 3
                                << "ASSERT: \"x > 0\" in file Path.cpp, line 17. will return \"false\"";
    }

    void texts()
    {
        QFETCH(int, reporter);
        CLogCapture capture;
        // A full path, although the expected texts show just "Path.cpp": the directories must be
        // cut off.
        const char *file = "/home/dev/src/misc/Path.cpp";
        switch (reporter) {
        case 0: kmPrintAssert("x > 0", file, 17, nullptr); break;
        case 1: kmPrintAssert("x > 0", file, 17, "bad index"); break;
        case 2: kmPrintAssert("x > 0", file, 17, ""); break;
        case 3: kmReturnAssertMsg("x > 0", file, 17, "false"); break;
        }
        const auto entries = capture.withTag("[Assert]");
        QCOMPARE(entries.size(), 1);
        // QTEST compares with the data column of that name directly, so "expected" needs no
        // QFETCH.
        QTEST(entries.first().text, "expected");
        QCOMPARE(entries.first().type, QtCriticalMsg);
    }

    // kmDebugBreak() returns here and the test runs on; what it adds to the plain text is the
    // thread's name and its stack, starting at frame 0.
    void debugBreakAddsStack()
    {
        CLogCapture capture;
        kmDebugBreak("ok", "Dir.cpp", 3);
        const auto entries = capture.withTag("[Assert]");
        QCOMPARE(entries.size(), 1);
        QVERIFY(entries.first().text.startsWith("ASSERT: \"ok\" in file Dir.cpp, line 3 Callstack for \"MAIN\"("));
        QVERIFY(entries.first().text.contains("\n[bt]   0 "));
    }

    void macroReportsConditionText()
    {
        CLogCapture capture;
        const int index = 5;
        KM_ASSERT(index < 3);
        // True for 5, so it must log nothing; the single entry comes from the failed condition
        // above, quoted as it stands in the source.
        KM_ASSERT(index > 3);
        const auto entries = capture.withTag("[Assert]");
        QCOMPARE(entries.size(), 1);
        QVERIFY(entries.first().text.startsWith("ASSERT: \"index < 3\" in file tst_assert.cpp, line "));
    }

    void silentAtFatalAndNone_data()
    {
        QTest::addColumn<int>("level");
        QTest::newRow("fatal") << int(CLog::LogLevelFatal);
        QTest::newRow("none") << int(CLog::LogLevelNone);
    }

    void silentAtFatalAndNone()
    {
        QFETCH(int, level);
        CLogCapture capture;
        CLog::instance()->setLogLevel(CLog::_Log_Level_(level));
        kmPrintAssert("a", "b", 1, "c");
        kmReturnAssertMsg("a", "b", 1, "c");
        kmDebugBreak("a", "b", 1);
        // Looks at all entries and not just the tagged ones, so the three calls may not log
        // anything under another tag either.
        QVERIFY(capture.entries().isEmpty());
    }

    void coreDumpEndsProcess()
    {
        QProcess probe;
        probe.start(testHelperPath("crashprobe"), {"coredump"});
        QVERIFY(probe.waitForFinished(20000));
        QCOMPARE(probe.exitStatus(), QProcess::CrashExit);
        const QString err = QString::fromUtf8(probe.readAllStandardError());
        QVERIFY2(err.contains("ASSERT: \"never\" in file crashprobe.cpp"), qPrintable(err));
        // The log line gives Global.cpp as its own origin, while the assertion text inside it
        // names the file of the failed check.
        QVERIFY2(err.contains("] [ Global.cpp : "), qPrintable(err));
    }

    void threadNames()
    {
        QCOMPARE(getCurrentThreadName(), QStringLiteral("MAIN"));
        // The object name must not influence the main thread's reported name. It is reset below so
        // that later tests don't see it.
        QThread::currentThread()->setObjectName("SOMETHING");
        QCOMPARE(getCurrentThreadName(), QStringLiteral("MAIN"));
        QThread::currentThread()->setObjectName(QString());
        QVERIFY(kmCheckMainThread());
        QVERIFY(kmCheckMainThreadOrKernelMainThread());
        QVERIFY(!kmCheckGuiThread());
        QVERIFY(isCurrentThreadRunningNotInteruptRequested());

        QString unnamed, named, info, infoAfter;
        // The start values are the opposite of the results expected below, so a check that was
        // never run in the thread shows up as a failure.
        bool mainCheck = true, kern = false, fetch = false, notInterrupted = false,
             interrupted = false;
        // The lambda fills the locals by reference. They are read only after wait() has returned,
        // when the thread can no longer write to them.
        QThread *thread = QThread::create([&] {
            unnamed = getCurrentThreadName();
            info = getCurrentThreadInfo().toString();
            mainCheck = kmCheckMainThread();
            setCurrentThreadName("ASAP0");
            named = getCurrentThreadName();
            setCurrentThreadInfo(QStringLiteral("Scanner"));
            infoAfter = getCurrentThreadInfo().toString();
            // The kernel and fetcher checks go by the thread's name: the same thread passes one as
            // "KERN" and the other as "FETCH".
            setCurrentThreadName("KERN");
            kern = kmCheckKernelMainThread() && kmCheckMainThreadOrKernelMainThread();
            setCurrentThreadName("FETCH");
            fetch = kmCheckModelDataFetcherThread();
            notInterrupted = isCurrentThreadRunningNotInteruptRequested();
            // Only sets a flag; the thread keeps running, so both interruption checks can still be
            // made in it.
            QThread::currentThread()->requestInterruption();
            interrupted = isCurrentThreadRunningInteruptRequested()
                && !isCurrentThreadRunningNotInteruptRequested();
        });
        thread->start();
        QVERIFY(thread->wait(60000));
        QVERIFY(unnamed.startsWith('(') && unnamed.endsWith(')'));
        bool numeric = false;
        // Strips the parentheses: a thread without a name is shown as a number, such as "(123)".
        unnamed.mid(1, unnamed.size() - 2).toULongLong(&numeric);
        QVERIFY(numeric);
        QVERIFY(info.isEmpty());
        QVERIFY(!mainCheck);
        QCOMPARE(named, QStringLiteral("ASAP0"));
        QCOMPARE(infoAfter, QStringLiteral("Scanner"));
        QVERIFY(kern);
        QVERIFY(fetch);
        QVERIFY(notInterrupted);
        QVERIFY(interrupted);
        delete thread;
    }

    void callStackLimits()
    {
        // More than three frames must exist, or the limit of 3 in the next check would prove
        // nothing.
        QVERIFY(CCallStack(0).count() > 3);
        QCOMPARE(CCallStack(3).count(), 3);
        // Zero and negative limits both mean the whole stack.
        QCOMPARE(CCallStack(-1).count(), CCallStack(0).count());
        const QStringList lines = CCallStack(2).getStack();
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(0).startsWith("[bt]   0 "));
        QVERIFY(lines.at(1).startsWith("[bt]   1 "));
    }
};

// The moc include after this is needed because the Q_OBJECT class is defined in a .cpp file, so
// its generated code has to be compiled here.
KM_TEST_MAIN(TestAssert)
#include "tst_assert.moc"
