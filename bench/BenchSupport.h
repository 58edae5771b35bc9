#pragma once

// What every benchmark program shares: its main(), a quiet log, and the
// smoke mode in which the test run starts each program once.
//
// KM_BENCH_SMOKE=1 asks for the smallest run that still goes through every
// stage: benchMinTime() and benchSize() shrink what the program measures,
// and the numbers mean nothing. Without it a program measures as before.
//
// kmBenchMain() fails the program (exit 1) when a benchmark reports an
// error, so a benchmark that no longer runs is seen in the test run.
//
// The engine logs through Qt's message handler. With nobody installed, Qt
// would print each line with its raw context marker; benchmarks print only
// lines of warning level and above, formatted, and the first few of them:
// some benchmarks feed the engine junk on purpose.

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMessageLogContext>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/LogContext.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DistributorTestUtil.h"

inline bool benchSmoke()
{
    static const bool smoke = qEnvironmentVariableIntValue("KM_BENCH_SMOKE") > 0;
    return smoke;
}

// A benchmark's minimum measuring time: as given, or the shortest in smoke mode.
inline double benchMinTime(double seconds)
{
    return benchSmoke() ? 0.001 : seconds;
}

// A size: the environment variable when it holds a positive number, else
// `smoke` in smoke mode, else `fallback`.
inline int benchSize(const char *variable, int fallback, int smoke)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(variable, &ok);
    if (ok && value > 0)
        return value;
    return benchSmoke() ? smoke : fallback;
}

// A size without an environment variable: `smoke` in smoke mode, else `normal`.
inline int benchSmokeSize(int normal, int smoke)
{
    return benchSmoke() ? smoke : normal;
}

// At most this many log lines are shown; the rest are only counted.
constexpr int kBenchShownLogLines = 20;

inline std::atomic<int> &benchLogLineCount()
{
    static std::atomic<int> count{0};
    return count;
}

inline void benchMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    // The engine's level travels as the tag of the line's marker.
    QString plain = text;
    const QString tag = CLogContext::fromMessage(plain, type).tag();
    if (tag == QLatin1String("[Info]") || tag == QLatin1String("[Debug]") || tag == QLatin1String("[Trace]"))
        return;
    if (benchLogLineCount().fetch_add(1) < kBenchShownLogLines)
        CLog::consoleMessageHandler(type, context, text);
}

// Counts the runs that reported an error; prints as the console reporter does.
class CBenchErrorReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &reports) override
    {
        for (const Run &run : reports) {
            if (run.error_occurred)
                ++m_Errors;
        }
        benchmark::ConsoleReporter::ReportRuns(reports);
    }
    int errors() const { return m_Errors; }

private:
    int m_Errors = 0;
};

// Settings read anew in "<root>/home" and "<root>/program", as the
// tests boot them, with a DISTRIBUTOR file signed by the build's development
// maker key (a release build has none: the settings then boot without one).
inline bool benchBootSettingsIn(const QString &root)
{
    const QString home = QDir(root).filePath(QStringLiteral("home"));
    const QString program = QDir(root).filePath(QStringLiteral("program"));
    if (!QDir().mkpath(home) || !QDir().mkpath(program))
        return false;
    qputenv("HOME", QFile::encodeName(home));
    CSettings::setProgramDirectoryForTesting(CPath(program));
    if (QFile::exists(devMakerPrivateKey()) && installDistributorWithDevKey("code=bench\n", root))
        return CKernel::sSettings()->resetDone();
    CKernel::sSettings()->initSettings({QStringLiteral("--kavrimond-home=") + home});
    return CKernel::sSettings()->resetDone();
}

// The same in a temporary folder kept for the life of the program.
inline bool benchBootSettings()
{
    static QTemporaryDir root;
    return root.isValid() && benchBootSettingsIn(root.path());
}

// Runs the registered benchmarks: 0 when all ran, 1 on unknown arguments or
// when any reported an error. Call after the program's own set-up.
inline int kmBenchRun(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CBenchErrorReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const int hidden = benchLogLineCount().load() - kBenchShownLogLines;
    if (hidden > 0)
        std::printf("%d more log lines not shown\n", hidden);
    if (reporter.errors() > 0) {
        std::printf("%d benchmark(s) reported an error\n", reporter.errors());
        return 1;
    }
    return 0;
}

// The start of every benchmark program's main(): the quiet log.
inline void kmBenchQuietLog()
{
    qInstallMessageHandler(benchMessageHandler);
}
