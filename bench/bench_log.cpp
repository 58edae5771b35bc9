// Log lines per second written to a file by ten threads at once, through the
// whole path a call site takes (level test, marker, message handler, line
// format, file write and flush per line). Rotation and its zip run whenever a
// file passes the size limit, as in the agent.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "BenchSupport.h"
#include "kernel/Log.h"
#include "kernel/Logging.h"
#include "misc/Path.h"

namespace {
void logLinesToFile(benchmark::State &state)
{
    qint64 index = 0;
    for (auto _ : state) {
        KM_INFO << "Archived version."
                << "Space:"
                << "N4QZ7T"
                << "Path:"
                << "/Reports/q1.pdf"
                << "Index:" << index;
        ++index;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(logLinesToFile)->Threads(10)->UseRealTime()->MinTime(benchMinTime(2.0));
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    CLog *log = CLog::instance();
    log->startLogging(CPath(folder.path()), CLog::LogLevelWarning, CLog::LogChannelFile,
        CLog::FileLoggingUnique, false);

    const int status = kmBenchRun(argc, argv);

    log->stopLogging();
    return status;
}
