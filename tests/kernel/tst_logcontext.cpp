/*
 * Tests how a log message carries its origin from the logging statement to the log line. The
 * location and tag travel as a marker at the front of the message text; CLogContext::fromMessage
 * takes a well-formed marker out again and otherwise derives the tag from the Qt message type.
 * Further cases check the prefix that toLogString lays out from such a context, and the last ones
 * log through the real macros into a CLogCapture. The log level belongs to the shared CLog
 * instance, so it is set before and after each test function.
 */
#include <QThread>
#include <QtTest>

#include "kernel/Log.h"
#include "kernel/LogContext.h"
#include "kernel/Logging.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

class TestLogContext : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test also runs this before each data row, so a level changed inside a test, as
    // macrosFilterByLevel does, does not reach the next one.
    void init() { CLog::instance()->setLogLevel(CLog::LogLevelDebug); }
    void cleanup() { CLog::instance()->setLogLevel(CLog::LogLevelWarning); }

    void fromMessage_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("tag");

        QTest::newRow("marker") << "<@[[Info]|a.cpp|run|12]@> hello world" << int(QtWarningMsg)
                                << "hello world" << "a.cpp" << "run" << "12" << "[Info]";
        // The marker still has four fields, so the location is used; just the empty tag is
        // replaced by the one for the message type.
        QTest::newRow("empty tag") << "<@[|a.cpp|run|12]@> x" << int(QtWarningMsg) << "x"
                                   << "a.cpp" << "run" << "12" << "[QWarning]";
        // A marker needs exactly four fields. With three or five the text stays whole, the
        // location stays empty and the tag comes from the message type.
        QTest::newRow("three parts") << "<@[[Info]|a.cpp|12]@> x" << int(QtDebugMsg)
                                     << "<@[[Info]|a.cpp|12]@> x" << "" << "" << ""
                                     << "[QDebug]";
        QTest::newRow("five parts") << "<@[[Info]|a|b|c|d]@> x" << int(QtCriticalMsg)
                                    << "<@[[Info]|a|b|c|d]@> x" << "" << "" << ""
                                    << "[QCritical]";
        QTest::newRow("no end") << "<@[[Info]|a|b|1 x" << int(QtFatalMsg) << "<@[[Info]|a|b|1 x"
                                << "" << "" << "" << "[QFatal]";
        // An info message without a marker gets the plain tag "[Qt]", unlike the other types,
        // whose tags name the type.
        QTest::newRow("no marker") << "plain" << int(QtInfoMsg) << "plain" << "" << "" << ""
                                   << "[Qt]";
        // Empty text gets no tag at all, even though the type is a warning. The next row shows
        // that a few characters are enough to get one.
        QTest::newRow("empty") << "" << int(QtWarningMsg) << "" << "" << "" << "" << "";
        QTest::newRow("lower-case start") << "<@[" << int(QtWarningMsg) << "<@[" << "" << ""
                                          << "" << "[QWarning]";
    }

    void fromMessage()
    {
        QFETCH(QString, input);
        QFETCH(int, type);
        // fromMessage removes the marker from the string it is given, so it works on a copy and
        // the copy is compared afterwards.
        QString text = input;
        const CLogContext context = CLogContext::fromMessage(text, QtMsgType(type));
        QTEST(text, "text");
        QTEST(context.file(), "file");
        QTEST(context.function(), "function");
        QTEST(context.line(), "line");
        QTEST(context.tag(), "tag");
    }

    void layout_data()
    {
        QTest::addColumn<bool>("minimal");
        QTest::addColumn<bool>("perThread");
        QTest::addColumn<QString>("info");
        QTest::addColumn<QString>("expected");

        // The tag column is ten characters and a blank: "[Info]" has six, so five blanks follow.
        // The minimal form drops the thread name and the info; the per-thread form drops just the
        // name.
        QTest::newRow("minimal") << true << false << "Scanner" << "[Info]     F:f(516)";
        QTest::newRow("plain") << false << false << "" << "[Info]     WORKER F:f(516)";
        QTest::newRow("plain with info")
            << false << false << "Scanner" << "[Info]     WORKER Scanner F:f(516)";
        QTest::newRow("per thread") << false << true << "" << "[Info]     F:f(516)";
        QTest::newRow("per thread with info")
            << false << true << "Scanner" << "[Info]     Scanner F:f(516)";
    }

    void layout()
    {
        QFETCH(bool, minimal);
        QFETCH(bool, perThread);
        QFETCH(QString, info);
        QString result;
        // The thread fields come from the thread that builds the context.
        QThread *thread = QThread::create([&] {
            // Name and property must be set before the context is built, because it picks them up
            // at construction.
            QThread::currentThread()->setObjectName(QStringLiteral("WORKER"));
            if (!info.isEmpty())
                QThread::currentThread()->setProperty("info", info);
            const CLogContext context(QStringLiteral("F"), QStringLiteral("f"),
                                      QStringLiteral("516"), QStringLiteral("[Info]"));
            result = context.toLogString(minimal, perThread);
        });
        thread->start();
        // The result is written by the other thread, so it may be read only after wait() has
        // returned; a QThread must also not be deleted while it runs.
        QVERIFY(thread->wait(60000));
        delete thread;
        QTEST(result, "expected");
    }

    void mainThreadLayout()
    {
        // This constructor takes a full path and a numeric line; only the file name "F.cpp" shows
        // up in the output.
        const CLogContext context("/src/kernel/F.cpp", "f", 516, QStringLiteral("[Info]"));
        QCOMPARE(context.toLogString(false, false), QStringLiteral("[Info]     MAIN F.cpp:f(516)"));
    }

    void noLocationEndsInBlank()
    {
        // An empty tag still fills its eleven columns, and the blank after the thread name stays
        // although no location follows.
        const CLogContext context;
        QCOMPARE(context.toLogString(false, false), QStringLiteral("           MAIN "));
    }

    void longTagIsNotCut()
    {
        // "[QCritical]" has eleven characters, one more than the column holds: it is kept whole
        // and still followed by one blank.
        const CLogContext context(QString(), QString(), QString(), QStringLiteral("[QCritical]"));
        QCOMPARE(context.toLogString(true, false), QStringLiteral("[QCritical] "));
    }

    void markerRoundTrip()
    {
        // The capture has to exist before the message is logged.
        CLogCapture capture;
        getLogMessageTemplate("/deep/dir/Source.cpp", "doIt", 42, QtWarningMsg,
                              QStringLiteral("[Warning]"))
            << "A" << "B";
        const auto entries = capture.entries();
        QCOMPARE(entries.size(), 1);
        // The marker is gone from the text, and the two streamed parts are joined by a blank.
        QCOMPARE(entries.first().text, QStringLiteral("A B"));
        QCOMPARE(entries.first().context.file(), QStringLiteral("Source.cpp"));
        QCOMPARE(entries.first().context.function(), QStringLiteral("doIt"));
        QCOMPARE(entries.first().context.line(), QStringLiteral("42"));
        QCOMPARE(entries.first().context.tag(), QStringLiteral("[Warning]"));
        QCOMPARE(entries.first().type, QtWarningMsg);
    }

    void macrosFilterByLevel()
    {
        CLogCapture capture;
        // KM_INFO still passes at the warning level; KM_LOG does not.
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
        KM_LOG << "hidden";
        KM_INFO << "shown";
        KM_ERROR << "error";
        QCOMPARE(capture.texts(), QStringList({"shown", "error"}));
        QCOMPARE(capture.withTag("[Info]").size(), 1);
        QCOMPARE(capture.withTag("[Error]").first().type, QtCriticalMsg);
    }

    void shouldLogIgnoresTag()
    {
        // The message type alone decides: a warning tagged "[Error]" is dropped at the critical
        // level, while a critical message tagged "[Trace]" passes.
        CLog::instance()->setLogLevel(CLog::LogLevelCritical);
        QVERIFY(!shouldLog(QtWarningMsg, QStringLiteral("[Error]")));
        QVERIFY(shouldLog(QtCriticalMsg, QStringLiteral("[Trace]")));
        QVERIFY(!shouldLog(QtInfoMsg, QStringLiteral("[Critical]")));
    }
};

KM_TEST_MAIN(TestLogContext)
#include "tst_logcontext.moc"
