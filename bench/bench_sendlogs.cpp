// A support request of a full log folder: prepareLogs (in the file line:
// info.txt, the whole folder zipped, the zip file read into memory whole
// and the multipart form built around it) and sendLogs (the form posted) of
// 30 MiB of log files, as the log rotation lets the folder grow, against
// the scripted HTTP server of the tests on loopback.
//
// Reported per run: the time of each step, the zip file's size and the
// process's peak resident memory above what it held before the first run
// (getrusage). The peak includes the scripted server's own copy of the
// request body, which it keeps until the run clears its journal.
//
//     scripts/bench sendlogs
// KM_BENCH_SENDLOGS_MIB=<n> changes the folder's size.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QTimer>

#include "BenchSupport.h"
#include "RegServerCom/RegServer.h"
#include "core/SendLogFiles.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/HttpTestServer.h"

namespace {

// Log files are rotated at this size; the folder holds a few of them.
const qint64 kBenchSendLogsFileBytes = 10 * 1024 * 1024;
// An upload that takes longer than this has failed.
const int kBenchSendLogsWaitMs = 300000;

qint64 benchSendLogsPeakRssBytes()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_maxrss) * 1024;
}

// Log lines of the agent's shape with varying paths, sizes and times, so
// the zip compresses about as it does real logs.
bool benchSendLogsWriteFolder(const QString &folder, qint64 totalBytes)
{
    if (!QDir().mkpath(folder))
        return false;
    QRandomGenerator random(4711);
    qint64 written = 0;
    int index = 0;
    while (written < totalBytes) {
        QFile file(QDir(folder).filePath(QStringLiteral("palvorine%1.log").arg(index == 0 ? QString() : QString::number(index))));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        const qint64 fileBytes = qMin(kBenchSendLogsFileBytes, totalBytes - written);
        QByteArray chunk;
        qint64 inFile = 0;
        while (inFile < fileBytes) {
            const QByteArray line = QStringLiteral("2026-12-15 21:%1:%2.%3 [Log] Archived version. Space: \"N4QZ%4\" "
                                                   "Path: \"/Reports/%5/q%6.pdf\" Size: %7\n")
                                        .arg(random.bounded(60), 2, 10, QLatin1Char('0'))
                                        .arg(random.bounded(60), 2, 10, QLatin1Char('0'))
                                        .arg(random.bounded(1000), 3, 10, QLatin1Char('0'))
                                        .arg(random.bounded(100000))
                                        .arg(random.bounded(500))
                                        .arg(random.bounded(100))
                                        .arg(random.bounded(10000000))
                                        .toUtf8();
            chunk += line;
            inFile += line.size();
            if (chunk.size() > 1024 * 1024) {
                if (file.write(chunk) != chunk.size())
                    return false;
                chunk.clear();
            }
        }
        if (file.write(chunk) != chunk.size())
            return false;
        written += inFile;
        ++index;
    }
    return true;
}

struct BenchSendLogsWorld
{
    std::unique_ptr<CHttpTestServer> server;
    qint64 rssBefore = 0;
    bool ready = false;
    QString error;
};

BenchSendLogsWorld &benchSendLogsWorld()
{
    static BenchSendLogsWorld world;
    if (world.ready || !world.error.isEmpty())
        return world;
    const qint64 mib = benchSize("KM_BENCH_SENDLOGS_MIB", 30, 1);
    if (!benchSendLogsWriteFolder(CKernel::sSettings()->localLogsFolder().absolutePathAndName(), mib * 1024 * 1024)) {
        world.error = QStringLiteral("cannot write the log folder");
        return world;
    }
    world.server.reset(new CHttpTestServer);
    if (!world.server->isListening()) {
        world.error = QStringLiteral("no upload server");
        return world;
    }
    world.server->setDefaultReply(CHttpTestServer::Reply(200, "ok"));
    CKernel::sRegServer()->setServiceUrlsForTesting(QString(), world.server->url(QStringLiteral("/upload.php")));
    world.rssBefore = benchSendLogsPeakRssBytes();
    world.ready = true;
    return world;
}

void BM_SendLogs(benchmark::State &state)
{
    BenchSendLogsWorld &world = benchSendLogsWorld();
    if (!world.ready) {
        state.SkipWithError(world.error.toUtf8().constData());
        return;
    }
    double prepareMs = 0;
    double sendMs = 0;
    double zipBytes = 0;
    for (auto _ : state) {
        CSendLogFiles support;
        support.initialize();
        support.setContactName(QStringLiteral("Bench"));
        QElapsedTimer timer;
        timer.start();
        {
            // The zip runs in the file line; its end arrives as a state.
            QEventLoop prepared;
            QObject::connect(&support, &CSendLogFiles::stateChanged, &prepared, [&prepared](int s) {
                if (s != CSendLogFiles::S_Preparing)
                    prepared.quit();
            });
            QTimer::singleShot(kBenchSendLogsWaitMs, &prepared, &QEventLoop::quit);
            if (!support.prepareLogs()) {
                state.SkipWithError("prepareLogs failed");
                return;
            }
            if (support.state() == CSendLogFiles::S_Preparing)
                prepared.exec();
            if (support.state() != CSendLogFiles::S_Prepared) {
                state.SkipWithError("prepareLogs failed");
                return;
            }
        }
        prepareMs += timer.nsecsElapsed() / 1e6;
        zipBytes = QFileInfo(QDir(CKernel::sSettings()->localLogsForSend().absolutePathAndName())
                                 .filePath(support.getFileName()))
                       .size();
        timer.restart();
        QEventLoop loop;
        QObject::connect(&support, &CSendLogFiles::stateChanged, &loop, [&loop](int s) {
            if (s == CSendLogFiles::S_Sent || s == CSendLogFiles::S_Aborted)
                loop.quit();
        });
        QTimer::singleShot(kBenchSendLogsWaitMs, &loop, &QEventLoop::quit);
        if (!support.sendLogs()) {
            state.SkipWithError("sendLogs failed");
            return;
        }
        if (support.state() == CSendLogFiles::S_Sending)
            loop.exec();
        sendMs += timer.nsecsElapsed() / 1e6;
        if (support.state() != CSendLogFiles::S_Sent) {
            state.SkipWithError(support.errorMessage().toUtf8().constData());
            return;
        }
        world.server->clearRequests();
    }
    const double runs = double(state.iterations());
    state.counters["prepare_ms"] = prepareMs / runs;
    state.counters["send_ms"] = sendMs / runs;
    state.counters["zip_MiB"] = zipBytes / (1024.0 * 1024.0);
    state.counters["peak_rss_above_start_MiB"] = double(benchSendLogsPeakRssBytes() - world.rssBefore) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = double(benchSendLogsPeakRssBytes()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SendLogs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(benchSmokeSize(3, 1));

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    if (!benchBootSettings())
        return 1;
    return kmBenchRun(argc, argv);
}
