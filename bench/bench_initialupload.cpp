// The initial upload of a Space of 10,000 small files by a whole agent (the
// two-agent tests' peer program, tests/helpers/e2epeer) through the KMPv3
// Host Server double: the tree is written into the peer's Space folder while
// it is stopped, and the time runs from its start until it reports "IDLE"
// and the double holds every blob and message it uploaded. Beside it, as the
// baseline in the same run on the same tree, rclone uploads the tree through
// a crypt remote to the Apache WebDAV harness, with its default transfers and
// checkers. The summary line gives the peer's files per second over
// rclone's.
//
// Run it through scripts/bench, which installs rclone:
//     scripts/bench initialupload
// KM_BENCH_UPLOAD_FILES=<n> makes the tree smaller for a quick look.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include "BenchSupport.h"
#include "support/ApacheDavHarness.h"
#include "support/E2eSpace.h"
#include "support/PeerProcess.h"

#include "RcloneBaseline.h"

namespace {

const int kBenchUploadDefaultFiles = 10000;
const char kBenchUploadDavUser[] = "bench";
const char kBenchUploadDavPassword[] = "bench-password";
const qint64 kBenchUploadSpid = 51;
// Ten thousand files through a loaded machine: an hour is a safety net.
const int kBenchUploadTimeoutMs = 3600 * 1000;

struct BenchUploadWorld
{
    QTemporaryDir dir;
    // The baseline's copy of the tree.
    QString tree;
    QStringList files;
    bool ready = false;
    QString error;
};

double s_BenchUploadPeerFilesPerSecond = 0;
double s_BenchUploadRcloneFilesPerSecond = 0;

// The tree from a fixed seed: 1 to 8 KiB per file, in folders a0-a7,
// a*/b0-b7 and a*/b*/c0-c7 (depth 1 to 3). Written below every root given.
bool benchUploadWriteTree(const QStringList &roots, QStringList *files)
{
    CBenchStream stream(174);
    const int count = benchFileCount("KM_BENCH_UPLOAD_FILES", kBenchUploadDefaultFiles);
    for (int i = 0; i < count; ++i) {
        const int depth = 1 + stream.bounded(3);
        QString relative;
        for (int level = 0; level < depth; ++level)
            relative += QLatin1Char("abc"[level]) + QString::number(stream.bounded(8)) + QLatin1Char('/');
        relative += QStringLiteral("f%1.bin").arg(i, 5, 10, QLatin1Char('0'));
        const int size = 1024 + stream.bounded(7 * 1024 + 1);
        const QByteArray content = stream.next(size);
        for (const QString &root : roots) {
            const QString path = root + QLatin1Char('/') + relative;
            if (!QDir().mkpath(QFileInfo(path).absolutePath()))
                return false;
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != size || !file.flush())
                return false;
        }
        files->append(relative);
    }
    return true;
}

BenchUploadWorld &benchUploadWorld()
{
    static BenchUploadWorld world;
    return world;
}

// CPU seconds (user and system) and peak RSS in MiB of a running process.
bool benchUploadProcessUse(qint64 pid, double *cpuSeconds, double *peakMiB)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!stat.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly))
        return false;
    // The fields after the command's closing parenthesis; utime and stime
    // are the 14th and 15th of the whole line.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return false;
    *cpuSeconds = double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
    for (const QByteArray &entry : status.readAll().split('\n')) {
        if (entry.startsWith("VmHWM:"))
            *peakMiB = entry.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return true;
}

// Whether the double answered a message of the peer and holds whole every
// blob the peer uploaded; `blobs` is their number.
bool benchUploadHoldsAll(CE2eSpace &space, int *blobs)
{
    CHostServerDouble &server = space.server();
    if (server.kmpv3Requests(QStringLiteral("putlog")).isEmpty())
        return false;
    QSet<QString> uploaded;
    for (const QVariantMap &request : server.kmpv3Requests(QStringLiteral("putblob"))) {
        const QString path = request.value(QStringLiteral("path")).toString();
        const int at = path.indexOf(QStringLiteral("/putblob/"));
        if (at >= 0)
            uploaded << path.mid(at + 9).section(QLatin1Char('/'), 0, 0);
    }
    *blobs = uploaded.size();
    return !uploaded.isEmpty() && space.completeBlobs().contains(uploaded);
}

// Where a run's time went, from the arrival times in the double's journal:
// until the peer was ready, until its first upload (scan and archive of the
// first package), from there to its last message (archive, message building
// and the upload sequence overlapping), and after it until the peer said it
// was idle. `uploadBusy` sums the gaps between consecutive uploads that were
// shorter than a second: the part of the span spent in requests rather than
// waiting for the local road.
struct SBenchUploadSplit
{
    double ready = 0;
    double firstUpload = 0;
    double uploadSpan = 0;
    double afterLastMessage = 0;
    double uploadBusy = 0;
};

void benchUploadSplit(CHostServerDouble &server, double started, double ended, SBenchUploadSplit *split)
{
    QList<double> uploads;
    double lastMessage = 0;
    for (const QVariant &value : server.kmpv3Requests()) {
        const QVariantMap entry = value.toMap();
        const QString command = entry.value(QStringLiteral("command")).toString();
        const double at = entry.value(QStringLiteral("time")).toDouble();
        if (command == QLatin1String("putblob") || command == QLatin1String("lenblob") || command == QLatin1String("putlog"))
            uploads << at;
        if (command == QLatin1String("putlog"))
            lastMessage = qMax(lastMessage, at);
    }
    if (uploads.isEmpty())
        return;
    std::sort(uploads.begin(), uploads.end());
    split->firstUpload = uploads.first() - started;
    split->uploadSpan = lastMessage - uploads.first();
    split->afterLastMessage = ended - lastMessage;
    for (int i = 1; i < uploads.size(); ++i) {
        const double gap = uploads.at(i) - uploads.at(i - 1);
        split->uploadBusy += gap < 1.0 ? gap : 0;
    }
}

void peerInitialUpload(benchmark::State &state)
{
    BenchUploadWorld &world = benchUploadWorld();
    CE2eSpace space(kBenchUploadSpid, QStringLiteral("K51-bench"));
    if (!space.start()) {
        state.SkipWithError(qPrintable(space.lastError()));
        return;
    }
    CPeerProcess peer(QStringLiteral("alice"), QStringLiteral("BENCHDEVICEALICE0000000000000000"));
    const CPeerProcess other(QStringLiteral("bob"), QStringLiteral("BENCHDEVICEBOB000000000000000000"));
    // A first start makes the data folder and the Space folder.
    if (!space.startPeer(peer, other) || !peer.waitUntilIdle() || !peer.stop()) {
        state.SkipWithError("the peer did not come up");
        return;
    }
    world.tree = world.dir.filePath(QStringLiteral("tree"));
    if (!benchUploadWriteTree({world.tree, peer.spaceFolder()}, &world.files)) {
        state.SkipWithError("cannot write the tree");
        return;
    }
    world.ready = true;
    const int files = world.files.size();
    CHostServerDouble &server = space.server();
    server.clearRequests();
    const double serverCpuBefore = server.kmpv3State().value(QStringLiteral("cpuSeconds")).toDouble();
    double peerCpu = 0;
    double peerPeakMiB = 0;
    int blobs = 0;
    SBenchUploadSplit split;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const double started = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        if (!space.startPeer(peer, other, kBenchUploadTimeoutMs)) {
            state.SkipWithError("the peer did not start");
            return;
        }
        split.ready = double(timer.nsecsElapsed()) / 1e9;
        // The peer may report "IDLE" before its first scan begins: a report
        // counts once the peer wrote messages and the double holds whole
        // every blob it uploaded (small files travel packed, several to a
        // blob).
        bool done = false;
        while (!done) {
            if (!peer.waitForLine(QRegularExpression(QStringLiteral("^IDLE$")), kBenchUploadTimeoutMs)) {
                state.SkipWithError(qPrintable(QStringLiteral("the peer did not finish: ") + peer.lastError()));
                return;
            }
            done = benchUploadHoldsAll(space, &blobs);
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        benchUploadSplit(server, started, started + double(timer.nsecsElapsed()) / 1e9, &split);
        s_BenchUploadPeerFilesPerSecond = double(files) / (double(timer.nsecsElapsed()) / 1e9);
        benchUploadProcessUse(peer.processId(), &peerCpu, &peerPeakMiB);
    }
    const double serverCpu = server.kmpv3State().value(QStringLiteral("cpuSeconds")).toDouble() - serverCpuBefore;
    QMap<QString, int> byCommand;
    for (const QVariant &entry : server.kmpv3Requests())
        ++byCommand[entry.toMap().value(QStringLiteral("command")).toString()];
    peer.stop();
    state.counters["files_per_s"] = s_BenchUploadPeerFilesPerSecond;
    state.counters["blobs"] = blobs;
    state.counters["peer_cpu_s"] = peerCpu;
    state.counters["peer_peak_rss_MiB"] = peerPeakMiB;
    state.counters["double_cpu_s"] = serverCpu;
    state.counters["until_ready_s"] = split.ready;
    state.counters["until_first_upload_s"] = split.firstUpload;
    state.counters["upload_span_s"] = split.uploadSpan;
    state.counters["after_last_message_s"] = split.afterLastMessage;
    state.counters["upload_busy_s"] = split.uploadBusy;
    for (auto it = byCommand.constBegin(); it != byCommand.constEnd(); ++it)
        state.counters[("req_" + it.key()).toStdString()] = it.value();
}
BENCHMARK(peerInitialUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void rcloneCryptUploadOverWebdav(benchmark::State &state)
{
    BenchUploadWorld &world = benchUploadWorld();
    if (!world.ready) {
        state.SkipWithError("no tree: the peer's benchmark did not run");
        return;
    }
    CApacheDavHarness dav(QString::fromLatin1(kBenchUploadDavUser), QString::fromLatin1(kBenchUploadDavPassword));
    if (!dav.start()) {
        state.SkipWithError(qPrintable(QStringLiteral("Apache did not start: ") + dav.log()));
        return;
    }
    for (auto _ : state) {
        QString error;
        const double seconds = benchRcloneUpload(world.dir.filePath(QStringLiteral("rclone.conf")), dav.port(),
            QString::fromLatin1(kBenchUploadDavUser), QString::fromLatin1(kBenchUploadDavPassword),
            QStringLiteral("rclone"), world.tree, &error);
        if (seconds < 0) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        state.SetIterationTime(seconds);
        s_BenchUploadRcloneFilesPerSecond = double(world.files.size()) / seconds;
    }
    state.counters["files_per_s"] = s_BenchUploadRcloneFilesPerSecond;
    state.counters["peer_over_rclone"]
        = s_BenchUploadRcloneFilesPerSecond > 0 ? s_BenchUploadPeerFilesPerSecond / s_BenchUploadRcloneFilesPerSecond : 0;
}
benchmark::internal::Benchmark *const s_BenchUploadRcloneBenchmark = [] {
    benchmark::internal::Benchmark *b = benchRegisterRcloneBaseline("rcloneCryptUploadOverWebdav", rcloneCryptUploadOverWebdav);
    if (b)
        b->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    return b;
}();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    const int status = kmBenchRun(argc, argv);
    if (s_BenchUploadPeerFilesPerSecond > 0 && s_BenchUploadRcloneFilesPerSecond > 0)
        std::printf("peer/rclone files per second: %.1f / %.1f = %.2f (nproc %d)\n", s_BenchUploadPeerFilesPerSecond,
            s_BenchUploadRcloneFilesPerSecond, s_BenchUploadPeerFilesPerSecond / s_BenchUploadRcloneFilesPerSecond,
            int(sysconf(_SC_NPROCESSORS_ONLN)));
    return status;
}
