/*
 * Qt Test suite that drives the process-wide logger CLog and checks what ends up in its log files
 * and on the console. In-process tests configure CLog::instance(), log through the KM_ macros and
 * read the files back with the helpers below. Tests that need separate console streams, an
 * untouched logger or a crash run the logprobe helper as a child process and inspect its output.
 * The in-process tests share one logger, so cleanup() stops and reconfigures it after each of
 * them. Values put into the settings store are not undone, so tests that read their configuration
 * from it first set the entries they depend on.
 */
#include <atomic>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <quazip.h>
#include <quazipfileinfo.h>

#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Logging.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {
// Matches a stamp such as "24-01-02 03:04:05.678 ". It is anchored at the start only, so tests
// append the rest of the line and close the pattern with their own $.
const QString kLineTime = QStringLiteral(R"(^\d\d-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
// The line above and below the start and stop headers. The size sum in rotation() counts on its 80
// characters.
const QString kRule = QString(80, QLatin1Char('-'));

// Moves one millisecond on every reading, so a loop that waits for the next
// second gets there without sleeping.
class CSteppingClock : public CClock
{
public:
    // The start keeps its milliseconds, so a test can choose how many readings are left before the
    // second changes.
    explicit CSteppingClock(const QDateTime &start)
        : m_Now(start.toMSecsSinceEpoch())
    {
    }
    // fetch_add() returns the value before the addition, so the first reading is exactly the start
    // time and the second is one millisecond later.
    qint64 currentMSecsSinceEpoch() const override { return m_Now.fetch_add(1); }

private:
    // Mutable because reading is const yet advances the time; atomic so that readings from several
    // threads each get their own value.
    mutable std::atomic<qint64> m_Now;
};

// A file that cannot be opened reads as empty, just like an empty one. Tests that look for missing
// text therefore also check that the file exists or that other text is present.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Empty parts are kept, so text ending in a line end gives one extra empty string: "a\nb\n"
// becomes three entries. lineLayout() includes that entry in its count.
QStringList lines(const QString &path)
{
    return QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'));
}

// Finds the time-stamped names only. The "log.log" of the append strategy has no underscore before
// "log", and per-thread files such as MAIN.log do not match either. A missing folder gives an
// empty list.
QStringList mainLogFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*_log.log")}, QDir::Files, QDir::Name);
}

// Returns an empty string for no file as well as for several, so one isEmpty() check in a test
// covers both a missing log and an unexpected second one.
QString onlyMainLogFile(const QString &folder)
{
    const QStringList names = mainLogFiles(folder);
    return names.size() == 1 ? folder + QLatin1Char('/') + names.first() : QString();
}

// Append mode creates a missing file and leaves an existing one's content alone; latestLogFile()
// relies on this to make its files. A failing QVERIFY here marks the test as failed but returns
// only from this helper.
void setModificationTime(const QString &path, const QDateTime &time)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    // setFileTime() works only on an open file, hence the open above.
    QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
}
} // namespace

class TestLog : public QObject
{
    Q_OBJECT

private:
    // A member, so the folder outlives the single test functions and is removed with the test
    // object.
    QTemporaryDir m_Home;

private slots:
    void initTestCase()
    {
        // The settings store derives its folders from the home folder.
        QVERIFY(m_Home.isValid());
        // Runs once before the test functions, so HOME already points to the temporary folder when
        // they call CKernel::sSettings().
        qputenv("HOME", QFile::encodeName(m_Home.path()));
    }

    // Qt Test calls this after every test function and every data row, also after a failed check,
    // so a test may return early without stopping the logger itself.
    void cleanup()
    {
        CLog *log = CLog::instance();
        // Stops first, so that a file still open from the test is finished under the configuration
        // it was started with.
        log->stopLogging();
        log->initLogging(CPath(), CLog::LogLevelWarning, CLog::LogChannelStdoutStderr,
            CLog::FileLoggingUnique, false);
        log->setMinimalOutput(false);
        CClock::setInstanceForTesting(nullptr);
    }

    // Qt Test runs the _data function once and then the test of the same name for each row. The
    // levels are cumulative: level 3 lets warning, critical and fatal through and holds back
    // debug, and level 0 lets nothing through.
    void levelTable_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("debug");
        QTest::addColumn<bool>("warning");
        QTest::addColumn<bool>("critical");
        QTest::addColumn<bool>("fatal");
        QTest::newRow("none") << 0 << false << false << false << false;
        QTest::newRow("fatal") << 1 << false << false << false << true;
        QTest::newRow("critical") << 2 << false << false << true << true;
        QTest::newRow("warning") << 3 << false << true << true << true;
        QTest::newRow("debug") << 4 << true << true << true << true;
    }

    // Asks the filter directly without logging anything. QTEST compares each answer with the
    // column of that name in the current row.
    void levelTable()
    {
        QFETCH(int, level);
        CLog *log = CLog::instance();
        log->setLogLevel(CLog::_Log_Level_(level));
        QTEST(log->checkLogLevel(QtDebugMsg), "debug");
        QTEST(log->checkLogLevel(QtWarningMsg), "warning");
        QTEST(log->checkLogLevel(QtCriticalMsg), "critical");
        QTEST(log->checkLogLevel(QtFatalMsg), "fatal");
        // Qt's info type never passes.
        QVERIFY(!log->checkLogLevel(QtInfoMsg));
    }

    // Uses the warning level as a known start, so that an ignored value can be told from an
    // accepted one. 7 lies outside the levels 0 to 4 and changes nothing; 4 switches to debug.
    void changeLogLevelIgnoresUnknownLevels()
    {
        CLog *log = CLog::instance();
        log->setLogLevel(CLog::LogLevelWarning);
        log->changeLogLevel(7);
        QCOMPARE(log->getLogLevel(), CLog::LogLevelWarning);
        // shouldLog() is checked along with the stored level, to show that the new level also
        // reaches the function that decides on a message by its type and tag.
        QVERIFY(!shouldLog(QtDebugMsg, QStringLiteral("[Log]")));
        log->changeLogLevel(4);
        QCOMPARE(log->getLogLevel(), CLog::LogLevelDebug);
        QVERIFY(shouldLog(QtDebugMsg, QStringLiteral("[Log]")));
    }

    // Each row names the complete set of targets; a letter left out means the line must be absent
    // there.
    void channelRouting_data()
    {
        QTest::addColumn<int>("channel");
        // Where the "[Log]" (debug) and the "[Warning]" line must appear:
        // o = standard output, e = standard error, f = log file.
        QTest::addColumn<QString>("debugTo");
        QTest::addColumn<QString>("warningTo");
        QTest::newRow("stdout") << 0 << "o"
                                << "o";
        QTest::newRow("stderr") << 1 << "e"
                                << "e";
        QTest::newRow("stdout-stderr") << 2 << "o"
                                       << "e";
        QTest::newRow("file") << 3 << "f"
                              << "f";
        // Adds the file to the split of channel 2: both lines go to the file, debug also to
        // standard output and warning also to standard error.
        QTest::newRow("file-and-console") << 4 << "fo"
                                          << "fe";
        // A number outside the known channels gives no output at all, neither on the console nor
        // in a file.
        QTest::newRow("unknown") << 5 << ""
                                 << "";
    }

    // Runs in a child process because the two standard streams belong to the whole process;
    // QProcess captures them separately.
    void channelRouting()
    {
        QFETCH(int, channel);
        QFETCH(QString, debugTo);
        QFETCH(QString, warningTo);
        QTemporaryDir temp;
        const QString folder = temp.path() + QStringLiteral("/logs");

        QProcess probe;
        probe.start(testHelperPath(QStringLiteral("logprobe")),
            {QStringLiteral("channel"), QString::number(channel), folder});
        // Also false if the helper could not be started, so a missing helper fails here and not in
        // the output checks.
        QVERIFY(probe.waitForFinished(20000));
        // The exit code means something only after a normal exit, so the status is checked before
        // it.
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);

        // Empty for the channels that write no file; the third output below is then empty too and
        // must contain neither line.
        const QString logFile = onlyMainLogFile(folder);
        const QByteArray outputs[3] = {probe.readAllStandardOutput(), probe.readAllStandardError(),
            logFile.isEmpty() ? QByteArray() : readFile(logFile)};
        // Same order as outputs, so index i picks the stream and its letter in the table.
        const char where[3] = {'o', 'e', 'f'};
        for (int i = 0; i < 3; ++i) {
            const QByteArray &output = outputs[i];
            // Comparing two booleans checks presence and absence at once. For channel 4 with "fo",
            // the debug line must be in outputs 0 and 2 and must not be in output 1.
            QCOMPARE(output.contains("Probe debug line."), debugTo.contains(QLatin1Char(where[i])));
            QCOMPARE(
                output.contains("Probe warning line."), warningTo.contains(QLatin1Char(where[i])));
            QVERIFY2(!output.contains("Probe info line."), output.constData());
        }
        // Console channels never create the folder.
        QCOMPARE(QDir(folder).exists(), debugTo.contains(QLatin1Char('f')));
    }

    // Qt's own warning before anything made the logger (the single-instance
    // guard's "QStandardPaths: ..." at start-up) is a line in the line format
    // on stderr, and a debug line stays below the default level.
    void qtWarningBeforeLogger()
    {
        QProcess probe;
        probe.start(testHelperPath(QStringLiteral("logprobe")), {QStringLiteral("console-first")});
        QVERIFY(probe.waitForFinished(20000));
        QCOMPARE(probe.exitCode(), 0);
        // Both streams are joined, so a debug line that slipped through on either of them would
        // raise the line count above one.
        const QByteArray output = probe.readAllStandardError() + probe.readAllStandardOutput();
        const QRegularExpression whole(QStringLiteral(
            "^\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\[QWarning\\] .*Probe Qt warning before the logger\\.$"));
        QStringList lines;
        for (const QByteArray &line : output.split('\n')) {
            // Splitting at line ends leaves an empty last part, which is not a logged line.
            if (!line.isEmpty())
                lines.append(QString::fromUtf8(line));
        }
        // Exactly one line: the warning came out once and the debug line not at all.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(whole.match(lines.first()).hasMatch(), qPrintable(lines.first()));
    }

    // A line logged while a thread ends, after its cached time text is
    // gone, is a whole line like any other.
    void lineAtThreadExit()
    {
        QTemporaryDir temp;
        QProcess probe;
        probe.start(testHelperPath(QStringLiteral("logprobe")),
            {QStringLiteral("thread-exit"), temp.path() + QStringLiteral("/logs")});
        QVERIFY(probe.waitForFinished(20000));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
        const QByteArray output = probe.readAllStandardOutput();
        // Accepts either of the two probe texts, so one pattern checks the line from the running
        // thread and the one from its end.
        const QRegularExpression whole(QStringLiteral(
            "^\\d\\d-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\[Log\\] .* Probe line (in the thread|at thread exit)\\.$"));
        int matched = 0;
        for (const QByteArray &line : output.split('\n')) {
            if (line.isEmpty())
                continue;
            // Every non-empty line has to match, so a line with a broken or missing time fails
            // even if the expected number of good lines is there.
            QVERIFY2(whole.match(QString::fromUtf8(line)).hasMatch(), line.constData());
            ++matched;
        }
        QCOMPARE(matched, 2);
    }

    void lineLayout_data()
    {
        QTest::addColumn<bool>("perThread");
        QTest::newRow("one file") << false;
        QTest::newRow("per thread") << true;
    }

    // Logs one line from the main thread and one from a named worker, stops, and compares the
    // whole file line by line. With one file both lines share it and carry the thread name; with
    // per-thread files each thread has its own file and the name is left out of the line.
    void lineLayout()
    {
        QFETCH(bool, perThread);
        QTemporaryDir temp;
        const QString folder = temp.path() + QStringLiteral("/logs");
        CLog *log = CLog::instance();
        QVERIFY(log->reinitializeLogging(
            CPath(folder), CLog::LogLevelWarning, CLog::LogChannelFile, perThread));

        // KM_INFO lines are written although the level is warning, unlike Qt's own info type. The
        // streamed parts are joined with single blanks, giving "Layout probe. Key: 42".
        KM_INFO << "Layout probe."
                << "Key:" << 42;
        QThread *worker = QThread::create([] { KM_INFO << "Worker probe."; });
        // Set before the start, because the object name is what the line and the per-thread file
        // name show for this thread.
        worker->setObjectName(QStringLiteral("WORKER0"));
        worker->start();
        // A QThread must not be deleted while it runs, and the worker's line has to be written
        // before logging stops.
        QVERIFY(worker->wait(60000));
        delete worker;
        // Writes the stop header, which the checks below expect at the end of the file.
        log->stopLogging();

        QString mainFile;
        if (perThread) {
            mainFile = folder + QStringLiteral("/MAIN.log");
            // Compares the complete listing, so any additional file in the folder fails the test
            // as well.
            QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name),
                QStringList({QStringLiteral("MAIN.log"), QStringLiteral("WORKER0.log")}));
        } else {
            mainFile = onlyMainLogFile(folder);
            QVERIFY(!mainFile.isEmpty());
            QVERIFY(QRegularExpression(QStringLiteral(R"(^\d{8}_\d{6}_log\.log$)"))
                        .match(QFileInfo(mainFile).fileName())
                        .hasMatch());
        }

        const QStringList text = lines(mainFile);
        // Start header, the line(s), stop header, and the final line end.
        QCOMPARE(text.value(0), kRule);
        // The header puts a colon before the milliseconds, while message lines use a dot, so
        // kLineTime cannot be used here.
        QVERIFY(QRegularExpression(
            QStringLiteral(R"(^Start logging: \d\d-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}$)"))
                    .match(text.value(1))
                    .hasMatch());
        QCOMPARE(text.value(2), kRule);
        // The tag padded to ten characters, then a blank.
        const QString layout = perThread ? kLineTime
                + QStringLiteral(
                    R"(\[Info\] {4} tst_log\.cpp:lineLayout\(\d+\) Layout probe\. Key: 42$)")
                                         : kLineTime
                + QStringLiteral(
                    R"(\[Info\] {4} MAIN tst_log\.cpp:lineLayout\(\d+\) Layout probe\. Key: 42$)");
        QVERIFY2(
            QRegularExpression(layout).match(text.value(3)).hasMatch(), qPrintable(text.value(3)));
        // Index of the rule that opens the stop header. Entries 0 to 2 are the start header and 3
        // is the main thread's line; in the shared file the worker's line takes 4 and moves the
        // rule to 5.
        const int stop = perThread ? 4 : 5;
        if (!perThread)
            QVERIFY2(text.value(4).contains(QStringLiteral("[Info]     WORKER0 ")),
                qPrintable(text.value(4)));
        QCOMPARE(text.value(stop), kRule);
        QVERIFY(text.value(stop + 1).startsWith(QStringLiteral("Stop logging: ")));
        QCOMPARE(text.value(stop + 2), kRule);
        // Three header lines plus the empty string after the last line end follow from index stop
        // on: 8 entries per thread, 9 for the shared file.
        QCOMPARE(text.size(), stop + 4);

        if (perThread) {
            const QStringList worker = lines(folder + QStringLiteral("/WORKER0.log"));
            // The worker logs from a lambda, so the function name in its line is operator().
            QVERIFY2(QRegularExpression(kLineTime
                         + QStringLiteral(
                             R"(\[Info\] {4} tst_log\.cpp:operator\(\)\(\d+\) Worker probe\.$)"))
                         .match(worker.value(3))
                         .hasMatch(),
                qPrintable(worker.value(3)));
        }
    }

    // Minimal output shortens the time, with no date and one two-digit group less, and drops the
    // thread name even in a shared file. The tag stays padded to ten characters.
    void minimalOutput()
    {
        QTemporaryDir temp;
        CLog *log = CLog::instance();
        QVERIFY(log->startLogging(CPath(temp.path()), CLog::LogLevelWarning, CLog::LogChannelFile,
            CLog::FileLoggingAppend, false));
        log->setMinimalOutput(true);
        KM_WARNING << "Minimal probe.";
        // The append strategy uses the fixed name log.log. Index 3 is the first line after the
        // three-line start header.
        const QString line = lines(temp.path() + QStringLiteral("/log.log")).value(3);
        QVERIFY2(
            QRegularExpression(
                QStringLiteral(
                    R"(^\d\d:\d\d\.\d{3} \[Warning\]  tst_log\.cpp:minimalOutput\(\d+\) Minimal probe\.$)"))
                .match(line)
                .hasMatch(),
            qPrintable(line));
    }

    void perThreadFilesStartAfresh()
    {
        QTemporaryDir temp;
        {
            // The inner block closes the file, and so writes out its content, before the logger
            // opens the same path.
            QFile old(temp.path() + QStringLiteral("/MAIN.log"));
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("left from the last run\n");
        }
        CLog *log = CLog::instance();
        QVERIFY(log->reinitializeLogging(
            CPath(temp.path()), CLog::LogLevelWarning, CLog::LogChannelFile, true));
        KM_WARNING << "Fresh probe.";
        // The list holds plain file names without the folder, here only that of the one thread
        // that has logged.
        QCOMPARE(log->getPerThreadLogFileNames(), QStringList(QStringLiteral("MAIN.log")));
        // Read while logging is still running, so a line has to reach the file when it is logged
        // and not only at the stop.
        const QByteArray content = readFile(temp.path() + QStringLiteral("/MAIN.log"));
        QVERIFY(!content.contains("left from the last run"));
        QVERIFY(content.contains("Fresh probe."));
    }

    // Ten threads append to one file at the same time. Matching each probe line as a whole finds
    // torn or mixed lines, and the final count finds lost ones.
    void manyThreadsWriteWholeLines()
    {
        QTemporaryDir temp;
        CLog *log = CLog::instance();
        QVERIFY(log->startLogging(CPath(temp.path()), CLog::LogLevelWarning, CLog::LogChannelFile,
            CLog::FileLoggingAppend, false));
        const int threads = 10;
        const int perThread = 200;
        QList<QThread *> workers;
        for (int t = 0; t < threads; ++t) {
            QThread *worker = QThread::create([perThread] {
                for (int i = 0; i < perThread; ++i)
                    KM_WARNING << "Concurrent probe."
                               << "Index:" << i;
            });
            // Gives T0 to T9. The pattern below allows a single digit, so more than ten threads
            // would need a wider one.
            worker->setObjectName(QStringLiteral("T%1").arg(t));
            workers << worker;
        }
        // All threads exist before the first one starts, which lets their loops overlap as much as
        // possible.
        for (QThread *worker : workers)
            worker->start();
        for (QThread *worker : workers) {
            QVERIFY(worker->wait(60000));
            delete worker;
        }
        log->stopLogging();

        const QRegularExpression whole(kLineTime
            + QStringLiteral(
                R"(\[Warning\]  T\d tst_log\.cpp:operator\(\)\(\d+\) Concurrent probe\. Index: \d+$)"));
        int count = 0;
        for (const QString &line : lines(temp.path() + QStringLiteral("/log.log"))) {
            // Skips the headers and the empty last entry. Two messages run together would still
            // contain the text, but then fail the pattern, which ends after one index.
            if (!line.contains(QStringLiteral("Concurrent probe.")))
                continue;
            QVERIFY2(whole.match(line).hasMatch(), qPrintable(line));
            ++count;
        }
        // 10 threads with 200 lines each, so 2000 lines must have arrived.
        QCOMPARE(count, threads * perThread);
    }

    // The name carries the time to the second. If that name is taken, the logger has to move on to
    // the next second instead of using the existing file.
    void uniqueFileName_data()
    {
        QTest::addColumn<bool>("secondTaken");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << false << "20300101_120000_log.log";
        QTest::newRow("taken") << true << "20300101_120001_log.log";
    }

    void uniqueFileName()
    {
        QFETCH(bool, secondTaken);
        QTemporaryDir temp;
        if (secondTaken) {
            // Opening for writing is enough to create the file, and leaving the block closes it.
            QFile taken(temp.path() + QStringLiteral("/20300101_120000_log.log"));
            QVERIFY(taken.open(QIODevice::WriteOnly));
        }
        // Ten readings, .990 to .999, still give 120000; the eleventh is 12:00:01.000 and gives
        // 120001. The start is in local time because the expected names are written in local time.
        CSteppingClock clock(QDateTime(QDate(2030, 1, 1), QTime(12, 0, 0, 990), Qt::LocalTime));
        CClock::setInstanceForTesting(&clock);
        CLog *log = CLog::instance();
        log->initLogging(CPath(temp.path()), CLog::LogLevelWarning, CLog::LogChannelFile,
            CLog::FileLoggingUnique, false);
        QTEST(log->getUniqueFileName(), "expected");
    }

    // The first column is the file with the latest modification time. Names containing "shell",
    // "fuse" or "Outlook" and files with another suffix are passed over, and the answer is then
    // the next newest, 20240102_000000_log.log.
    void latestLogFile_data()
    {
        QTest::addColumn<QString>("newest");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "20240103_000000_log.log"
                               << "20240103_000000_log.log";
        QTest::newRow("shell") << "20240103_shell_log.log"
                               << "20240102_000000_log.log";
        QTest::newRow("fuse") << "fuse_log.log"
                              << "20240102_000000_log.log";
        QTest::newRow("Outlook") << "Outlook_log.log"
                                 << "20240102_000000_log.log";
        // The test is case-sensitive.
        QTest::newRow("SHELL") << "SHELL_log.log"
                               << "SHELL_log.log";
        QTest::newRow("other suffix") << "20240103_000000_log.txt"
                                      << "20240102_000000_log.log";
    }

    void latestLogFile()
    {
        QFETCH(QString, newest);
        QTemporaryDir temp;
        const QDateTime base(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
        const QStringList names = {QStringLiteral("20240101_000000_log.log"),
            QStringLiteral("20240102_000000_log.log"), newest};
        // Creates the files and dates them one day apart: index 0 gets 1 January, index 1 gets 2
        // January and the row's file, at index 2, gets 3 January.
        for (int i = 0; i < names.size(); ++i)
            setModificationTime(temp.path() + QLatin1Char('/') + names.at(i), base.addDays(i));
        CLog *log = CLog::instance();
        log->initLogging(CPath(temp.path()), CLog::LogLevelWarning, CLog::LogChannelFile,
            CLog::FileLoggingAppendLatest, false);
        QTEST(log->getLatestLogFile(), "expected");
    }

    // An empty folder and a folder that does not exist give the same answer, an empty name, so a
    // caller need not tell them apart.
    void latestLogFileWithoutLogs()
    {
        QTemporaryDir temp;
        CLog *log = CLog::instance();
        log->initLogging(CPath(temp.path()), CLog::LogLevelWarning, CLog::LogChannelFile,
            CLog::FileLoggingAppendLatest, false);
        QCOMPARE(log->getLatestLogFile(), QString());
        log->initLogging(CPath(temp.path() + QStringLiteral("/missing")), CLog::LogLevelWarning,
            CLog::LogChannelFile, CLog::FileLoggingAppendLatest, false);
        QCOMPARE(log->getLatestLogFile(), QString());
    }

    // The limit itself, 30 * 1024 * 1024 bytes, does not rotate; one byte more does. The sizes are
    // written out as numbers, so a change of the limit in CLog shows up as a failure here.
    void rotation_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("rotated");
        QTest::newRow("at the limit") << qint64(31457280) << false;
        QTest::newRow("one byte above") << qint64(31457281) << true;
    }

    void rotation()
    {
        QFETCH(qint64, size);
        QFETCH(bool, rotated);
        QTemporaryDir temp;
        const QString folder = temp.path() + QStringLiteral("/logs");
        CLog *log = CLog::instance();
        QVERIFY(log->reinitializeLogging(
            CPath(folder), CLog::LogLevelWarning, CLog::LogChannelFile, false));
        // Creates the file that is then blown up, and leaves a text by which old and new content
        // can be told apart.
        KM_WARNING << "Before the rotation.";
        const QString first = onlyMainLogFile(folder);
        QVERIFY(!first.isEmpty());
        // Sparse: the size costs no disk space.
        QVERIFY(QFile::resize(first, size));

        // The size is examined when a message arrives, so this line triggers the rotation and must
        // itself land in the new file.
        KM_WARNING << "After the rotation.";
        // baseName() ends at the first dot, so 20240101_120000_log.log belongs to
        // 20240101_120000_log.zip.
        const QString zipName = QFileInfo(first).baseName() + QStringLiteral(".zip");
        const QString zipPath = folder + QLatin1Char('/') + zipName;
        QCOMPARE(QFile::exists(zipPath), rotated);
        // Must find exactly one log again: after a rotation the old file is left only inside the
        // archive.
        const QString current = onlyMainLogFile(folder);
        QVERIFY(!current.isEmpty());
        if (!rotated) {
            QCOMPARE(current, first);
            // At the limit the message is still appended to the same file, which thereby grows
            // past the limit.
            QVERIFY(QFileInfo(current).size() > size);
            return;
        }

        // The new file starts afresh; the old one is in the archive, closed
        // with its stop header.
        const QStringList text = lines(current);
        QCOMPARE(text.value(0), kRule);
        QVERIFY(text.value(1).startsWith(QStringLiteral("Start logging: ")));
        QVERIFY(text.value(3).endsWith(QStringLiteral("After the rotation.")));
        QVERIFY(!readFile(current).contains("Before the rotation."));
        // The new file holds a header and one line; a small bound shows that none of the enlarged
        // content came along.
        QVERIFY(QFileInfo(current).size() < 4096);

        QuaZip zip(zipPath);
        QVERIFY(zip.open(QuaZip::mdUnzip));
        const QList<QuaZipFileInfo64> entries = zip.getFileInfoList64();
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries.first().name, QFileInfo(first).fileName());
        // Only the length counts, so the zeros stand in for any time. The text has 37 characters
        // with both line ends.
        const QByteArray stopHeader = "\nStop logging: 00-00-00 00:00:00:000\n";
        // The stop header adds two rules of 80, the 37 characters between them and a final line
        // end, 198 bytes in all: 31457281 bytes become 31457479.
        QCOMPARE(qint64(entries.first().uncompressedSize), size + 2 * 80 + stopHeader.size() + 1);
    }

    // When the archive cannot be written, the log must carry on in the old file. That file is
    // still too large, so the logger must not rotate again and again for one message.
    void rotationWithFailedArchiveRotatesOnce()
    {
        QTemporaryDir temp;
        const QString logFile = temp.path() + QStringLiteral("/log.log");
        CLog *log = CLog::instance();
        QVERIFY(log->startLogging(CPath(temp.path()), CLog::LogLevelWarning, CLog::LogChannelFile,
            CLog::FileLoggingAppend, false));
        KM_WARNING << "Before the rotation.";
        // The archive's name leads into a folder that does not exist, so
        // writing it fails, even for root.
        QVERIFY(QFile::link(temp.path() + QStringLiteral("/missing/log.zip"),
            temp.path() + QStringLiteral("/log.zip")));
        QVERIFY(QFile::resize(logFile, CLog::MaxLogFileSize + 1));

        KM_WARNING << "After the failed rotation.";
        log->stopLogging();
        // The strategy reopened the same large file; it was not rotated again
        // for the same message.
        const QByteArray content = readFile(logFile);
        // One stop header comes from the rotation and one from stopLogging() above; the two start
        // headers come from the first message and the reopening. A second rotation would raise
        // both counts.
        QCOMPARE(content.count("Stop logging: "), 2);
        QCOMPARE(content.count("Start logging: "), 2);
        // The message that triggered the rotation follows the second start header, so it was
        // neither lost nor written before the file was closed.
        QVERIFY(
            content.indexOf("After the failed rotation.") > content.lastIndexOf("Start logging: "));
        // The failed attempt must not have created the link's target folder either.
        QVERIFY(!QFileInfo::exists(temp.path() + QStringLiteral("/missing")));
    }

    // Reinitializing a running logger with the same folder and channel keeps the open file and
    // only takes over the new level.
    void restartInSameFolderChangesOnlyLevel()
    {
        QTemporaryDir temp;
        CLog *log = CLog::instance();
        QVERIFY(log->reinitializeLogging(
            CPath(temp.path()), CLog::LogLevelWarning, CLog::LogChannelFile, false));
        KM_WARNING << "First probe.";
        // KM_LOG writes at debug level, so this line is held back now, while the one after the
        // change passes.
        KM_LOG << "Hidden probe.";
        QVERIFY(log->reinitializeLogging(
            CPath(temp.path()), CLog::LogLevelDebug, CLog::LogChannelFile, false));
        QCOMPARE(log->getLogLevel(), CLog::LogLevelDebug);
        KM_LOG << "Debug probe.";

        const QString file = onlyMainLogFile(temp.path());
        QVERIFY(!file.isEmpty());
        const QByteArray content = readFile(file);
        // One start and no stop header show that the file was not closed and reopened in between.
        QCOMPARE(content.count("Start logging: "), 1);
        QCOMPARE(content.count("Stop logging: "), 0);
        QVERIFY(content.contains("First probe."));
        QVERIFY(!content.contains("Hidden probe."));
        QVERIFY(content.contains("Debug probe."));
    }

    // The arguments are the same before and after, but a stopped logger has no file to continue.
    // It must do a full start and make the deleted folder again, not treat the call as a mere
    // level change.
    void restartAfterStopStartsAgain()
    {
        QTemporaryDir temp;
        CLog *log = CLog::instance();
        QVERIFY(log->reinitializeLogging(
            CPath(temp.path()), CLog::LogLevelWarning, CLog::LogChannelFile, false));
        KM_WARNING << "Before the stop.";
        log->stopLogging();
        // The folder goes while the log is stopped (as in a wipe-out).
        QVERIFY(QDir(temp.path()).removeRecursively());
        QVERIFY(log->reinitializeLogging(
            CPath(temp.path()), CLog::LogLevelWarning, CLog::LogChannelFile, false));
        KM_WARNING << "After the restart.";
        const QString file = onlyMainLogFile(temp.path());
        QVERIFY(!file.isEmpty());
        const QByteArray content = readFile(file);
        QVERIFY(content.contains("After the restart."));
        QVERIFY(!content.contains("Before the stop."));
    }

    // Follows one log file through two changes of folder. Each change closes the file with a stop
    // header, moves it to the new folder and continues it there under a new start header.
    void restartElsewhereAndBackContinuesNewestFile()
    {
        QTemporaryDir first;
        QTemporaryDir second;
        CLog *log = CLog::instance();
        QVERIFY(log->reinitializeLogging(
            CPath(first.path()), CLog::LogLevelWarning, CLog::LogChannelFile, false));
        KM_WARNING << "In the first folder.";
        const QString file = onlyMainLogFile(first.path());
        QVERIFY(!file.isEmpty());

        QVERIFY(log->reinitializeLogging(
            CPath(second.path()), CLog::LogLevelWarning, CLog::LogChannelFile, false));
        KM_WARNING << "In the second folder.";
        QVERIFY(!onlyMainLogFile(second.path()).isEmpty());

        QVERIFY(log->reinitializeLogging(
            CPath(first.path()), CLog::LogLevelWarning, CLog::LogChannelFile, false));
        KM_WARNING << "Back in the first folder.";
        // The same path as at the beginning: the file kept its name on both moves, and no second
        // log was started beside it.
        QCOMPARE(onlyMainLogFile(first.path()), file);
        // Each restart moved the previous folder's logs along, so the file
        // carries the whole history, continued in order.
        const QByteArray content = readFile(file);
        // One start for each of the three calls, and one stop for each of the two moves; the last
        // section is still open.
        QCOMPARE(content.count("Start logging: "), 3);
        QCOMPARE(content.count("Stop logging: "), 2);
        QVERIFY(content.indexOf("In the second folder.") > content.indexOf("In the first folder."));
        QVERIFY(
            content.indexOf("Back in the first folder.") > content.indexOf("In the second folder."));
        // The folder that was left is removed, not just emptied.
        QVERIFY(!QFileInfo::exists(second.path()));
    }

    // Maps the words in the settings to the numbers used in levelTable_data() and
    // channelRouting_data(). Together the rows use each level word once.
    void reinitializeFromSettings_data()
    {
        QTest::addColumn<QString>("levelWord");
        QTest::addColumn<QString>("channelWord");
        QTest::addColumn<QString>("perThreadWord");
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("channel");
        QTest::addColumn<bool>("perThread");
        QTest::newRow("debug file") << "debug"
                                    << "file"
                                    << "false" << 4 << 3 << false;
        QTest::newRow("warning stderr") << "warning"
                                        << "stderr"
                                        << "false" << 3 << 1 << false;
        QTest::newRow("critical stdout") << "critical"
                                         << "stdout"
                                         << "true" << 2 << 0 << true;
        QTest::newRow("fatal stdout-stderr") << "fatal"
                                             << "stdout-stderr"
                                             << "false" << 1 << 2 << false;
        QTest::newRow("none file per thread") << "none"
                                              << "file"
                                              << "true" << 0 << 3 << true;
    }

    void reinitializeFromSettings()
    {
        QFETCH(QString, levelWord);
        QFETCH(QString, channelWord);
        QFETCH(QString, perThreadWord);
        QTemporaryDir data;
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings);
        // All four settings are written for every row, because values from earlier rows and tests
        // stay in the shared store.
        QVERIFY(settings->initSetting(CSetting::DATA_PATH, true, data.path(), false, false));
        QVERIFY(settings->initSetting(CSetting::LOG_LEVEL, true, levelWord, false, false));
        QVERIFY(settings->initSetting(CSetting::LOGGING_CHANNEL, true, channelWord, false, false));
        QVERIFY(
            settings->initSetting(CSetting::LOGGING_PER_THREAD, true, perThreadWord, false, false));

        CLog *log = CLog::instance();
        // Without arguments the logger takes folder, level, channel and per-thread mode from the
        // settings just written.
        QVERIFY(log->reinitializeLogging());
        QCOMPARE(log->getLoggingDir(), CPath(data.path() + QStringLiteral("/logs")));
        QTEST(int(log->getLogLevel()), "level");
        QTEST(int(log->getLogChannel()), "channel");
        QTEST(log->getPerThreadLogging(), "perThread");
        // The strategy has no setting of its own but follows from the mode: per-thread files are
        // overwritten, a single file continues the latest one.
        QCOMPARE(log->getFileLoggingStrategy(),
            log->getPerThreadLogging() ? CLog::FileLoggingOverwrite
                                       : CLog::FileLoggingAppendLatest);
    }

    // Goes the whole way from the settings to a line on disk, where reinitializeFromSettings()
    // only looks at the resulting configuration.
    void dataPathHoldsTheLog()
    {
        QTemporaryDir data;
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->initSetting(CSetting::DATA_PATH, true, data.path(), false, false));
        QVERIFY(settings->initSetting(CSetting::LOG_LEVEL, true, "warning", false, false));
        QVERIFY(settings->initSetting(CSetting::LOGGING_CHANNEL, true, "file", false, false));
        QVERIFY(settings->initSetting(CSetting::LOGGING_PER_THREAD, true, "false", false, false));
        QVERIFY(CLog::instance()->reinitializeLogging());
        KM_INFO << "Data path probe.";

        const QString folder = data.path() + QStringLiteral("/logs");
        // Lists without a name filter, so a stray file of any name in the log folder fails the
        // count.
        const QStringList names = QDir(folder).entryList(QDir::Files);
        QCOMPARE(names.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^\d{8}_\d{6}_log\.log$)"))
                     .match(names.first())
                     .hasMatch(),
            qPrintable(names.first()));
        const QString line = lines(folder + QLatin1Char('/') + names.first()).value(3);
        QVERIFY2(
            QRegularExpression(kLineTime
                + QStringLiteral(
                    R"(\[Info\] {4} MAIN tst_log\.cpp:dataPathHoldsTheLog\(\d+\) Data path probe\.$)"))
                .match(line)
                .hasMatch(),
            qPrintable(line));
    }

    // resetLogging() replaces the current log by a new file but leaves message handling off until
    // start() is called.
    void resetStartsANewFileAndWaitsForStart()
    {
        QTemporaryDir temp;
        CLog *log = CLog::instance();
        QVERIFY(log->startLogging(CPath(temp.path()), CLog::LogLevelWarning, CLog::LogChannelFile,
            CLog::FileLoggingAppendLatest, false));
        KM_WARNING << "Before the reset.";
        QVERIFY(!onlyMainLogFile(temp.path()).isEmpty());

        log->resetLogging();
        const QString file = onlyMainLogFile(temp.path());
        QVERIFY(!file.isEmpty());
        QVERIFY(!readFile(file).contains("Before the reset."));
        // The handler is not installed until start().
        QVERIFY(qInstallMessageHandler(nullptr) != &CLog::globalMessageHandler);
        log->start();
        KM_WARNING << "After the restart.";
        const QByteArray content = readFile(file);
        // The reset and the following start() together produce a single start header.
        QCOMPARE(content.count("Start logging: "), 1);
        QVERIFY(content.contains("After the restart."));
    }

    // Nothing is logged between start and stop, so log.log could only come from the late message,
    // which must not create it.
    void stoppedLoggerWritesNoFile()
    {
        QTemporaryDir temp;
        CLog *log = CLog::instance();
        QVERIFY(log->startLogging(CPath(temp.path()), CLog::LogLevelWarning, CLog::LogChannelFile,
            CLog::FileLoggingAppend, false));
        log->stopLogging();
        // A message already on its way when logging stopped.
        log->messageHandler(QtWarningMsg, "<@[[Warning]|f.cpp|f|1]@> Late probe.");
        QVERIFY(!QFile::exists(temp.path() + QStringLiteral("/log.log")));
        // A second stop in a row must be harmless too, now that a message has arrived in between.
        log->stopLogging();
    }

    // The report goes to one place only: into the log file while logging runs, to standard error
    // once it has been stopped.
    void crashReportGoesToOpenLogFile_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("inFile");
        QTest::newRow("logging") << "segv" << true;
        QTest::newRow("stopped") << "segv-stopped" << false;
    }

    // The crash has to happen in a child process, as it ends the process that raises it.
    void crashReportGoesToOpenLogFile()
    {
        QFETCH(QString, mode);
        QFETCH(bool, inFile);
        QTemporaryDir temp;
        QProcess probe;
        probe.start(testHelperPath(QStringLiteral("logprobe")), {mode, temp.path()});
        QVERIFY(probe.waitForFinished(20000));
        // The helper must still die from the signal after writing the report; a handler that ended
        // with a plain exit would give NormalExit.
        QCOMPARE(probe.exitStatus(), QProcess::CrashExit);

        const QString file = onlyMainLogFile(temp.path());
        // A file exists in both modes, because the helper logs a line before it stops or crashes.
        QVERIFY(!file.isEmpty());
        const QByteArray content = readFile(file);
        const QByteArray err = probe.readAllStandardError();
        QVERIFY(content.contains("Probe line before the crash."));
        QCOMPARE(content.contains("SIGSEGV. Callstack for thread ("), inFile);
        // The negation makes sure the report is not written twice and not lost: it is in exactly
        // one of the two outputs.
        QCOMPARE(err.contains("SIGSEGV. Callstack for thread ("), !inFile);
        if (inFile)
            QVERIFY(content.indexOf("SIGSEGV.") > content.indexOf("Probe line before the crash."));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the generated moc code has to be included
// here, after the definition.
KM_TEST_MAIN(TestLog)
#include "tst_log.moc"
