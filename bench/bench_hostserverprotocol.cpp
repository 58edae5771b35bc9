// Blob transfers of the legacy Host Server protocol against the Host Server
// double, beside the least a transfer of the same bytes costs: one GET of
// the double's plain store route through the HTTP engine.
//
//   HostServer_upload/<use-blocks>        uploadBlob of 50 MB (the size probe,
//                                          one login, blocks of 256000)
//   HostServer_download/<use-blocks>      downloadBlob of the same blob, block
//                                          by block from the Host Server
//   HostServer_downloadStore/<use-blocks> downloadBlob of a blob held in the
//                                          store: every Host Server read is
//                                          redirected; with "use-blocks" on the
//                                          store is read one block at a time
//
// Each iteration also fetches the blob once from the plain route (the
// baseline), so a change of load hits both figures. Counters: "MBps" of the
// operation, "baselineMBps", "ratio" (operation / baseline throughput),
// "requests" (Host Server and store requests of one operation, from the
// double's journal) and "peakRSS_MB" (the benchmark process).
//
// KM_BENCH_HOSTSERVER_MB sets another blob size in MB.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

#include "BenchSupport.h"
#include "cryptography/SAES.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "misc/Path.h"
#include "support/HostServerDouble.h"
#include "transfer/HTTPImpl.h"
#include "transfer/HostServerProtocol.h"
#include "transfer/KM2Protocol.h"
#include "db/TransferUrl.h"

namespace {

// Times CHostServerProtocol transfers against a CHostServerDouble and sets each beside a plain GET
// of the same bytes. The first benchmark to run builds the shared state (temporary home, double,
// blob content and its MD5), and later ones reuse it. Each iteration prepares the double, clears
// its journal, times one operation, reads the request count and then runs the baseline. Only the
// operation's own time is handed to the benchmark library. main takes the double and the home down
// before the application object goes.
const QString kBenchHostServerSpace = QStringLiteral("BENCH1");
const QString kBenchHostServerKey = QStringLiteral("00112233445566778899aabbccddeeff");

int benchHostServerMegabytes()
{
    return benchSize("KM_BENCH_HOSTSERVER_MB", 50, 1);
}

// Three states are told apart: not tried yet (ready false, reason empty), usable (ready true) and
// failed (reason set).
struct SBenchHostServerState
{
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<CHostServerDouble> server;
    QByteArray content;
    QByteArray hash;
    bool ready = false;
    QString reason;
};

SBenchHostServerState &benchHostServerState()
{
    static SBenchHostServerState state;
    return state;
}

// Does the work once and remembers the outcome. After a failure each later call returns false at
// once, so the remaining benchmarks skip with the same reason instead of trying again.
bool benchHostServerSetUp()
{
    SBenchHostServerState &state = benchHostServerState();
    if (state.ready || !state.reason.isEmpty())
        return state.ready;
    state.home.reset(new QTemporaryDir());
    CSAES::aes_sead_openssl(0);
    CSwitchBoard::instance();
    // The saved settings are pointed into the temporary home before a benchmark changes
    // USE_BLOCKS.
    CKernel::sSettings()->saved()->setFile(CPath(state.home->filePath(QStringLiteral("kavrimond.settings"))));
    state.server.reset(new CHostServerDouble());
    if (!state.server->start() || !state.server->createSpace(kBenchHostServerSpace, kBenchHostServerKey)) {
        state.reason = QStringLiteral("no Host Server double: ") + state.server->lastError();
        return false;
    }
    // A megabyte is 1,000,000 bytes here, matching the 1e6 in benchHostServerReport: 50 gives
    // 50,000,000 bytes.
    const int size = benchHostServerMegabytes() * 1000 * 1000;
    state.content.resize(size);
    // A 32-bit xorshift generator with a fixed seed, so each run sends the same bytes. The seed
    // must not be 0, since xorshift would then yield nothing but zeros.
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        state.content[i] = char(x);
    }
    // Hashed once here, so that the upload timings don't include computing the MD5 passed to
    // uploadBlob.
    state.hash = QCryptographicHash::hash(state.content, QCryptographicHash::Md5);
    state.ready = true;
    return true;
}

CTransferUrl benchHostServerBlobUrl(const QString &name)
{
    const CTransferUrl space = CTransferUrl::fromEncoded(
        benchHostServerState().server->spaceUrl(kBenchHostServerSpace).toUtf8());
    return CKM2Protocol::createBlobUrl(space, name, ATransferProtocol::eBlobData, 0);
}

// Runs one operation of the protocol to its end; false on a failure.
bool benchHostServerRun(CHostServerProtocol &protocol, const std::function<void()> &start)
{
    QEventLoop loop;
    // Starts as true so that an operation ending without requestFinished counts as failed.
    bool failed = true;
    // The loop is the context object: the connection ends with it, so the lambda can't run after
    // its captured locals are gone.
    QObject::connect(&protocol, &CHttpProtocol::requestFinished, &loop, [&](bool error) {
        failed = error;
        loop.quit();
    });
    start();
    // An operation may finish inside start(). Its quit() would then come before exec() and be
    // lost, and the loop would wait for a signal already sent.
    if (protocol.isRunning())
        loop.exec();
    return !failed;
}

// The baseline: the blob in one GET of the plain store route; seconds.
double benchHostServerBaseline(const QString &name)
{
    SBenchHostServerState &state = benchHostServerState();
    // Marks the blob as held in the store for the plain GET; the mark is taken off again after the
    // clock is read.
    state.server->setHeldInStore(kBenchHostServerSpace, name, true);
    CHTTPImpl engine;
    engine.setRequestURL(CTransferUrl::fromEncoded(
        state.server->httpUrl(QStringLiteral("/plain/%1/%2").arg(kBenchHostServerSpace, name)).toUtf8()));
    QBuffer target;
    target.open(QIODevice::WriteOnly);
    QEventLoop loop;
    QObject::connect(&engine, &CHTTPImpl::requestFinished, &loop, [&loop](bool) { loop.quit(); });
    QElapsedTimer timer;
    timer.start();
    engine.get(CHTTPImpl::CDownloadRange::ALL, &target);
    if (engine.isRunning())
        loop.exec();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    state.server->setHeldInStore(kBenchHostServerSpace, name, false);
    // The signal's error flag is ignored, as the byte count decides: a body of another length
    // yields -1.0 instead of a time.
    return target.data().size() == state.content.size() ? seconds : -1.0;
}

// Takes average seconds per operation. For 50 MB, 2 s against a baseline of 0.5 s gives 25 and 100
// MBps and a ratio of 0.25. Times of zero or below give a throughput of 0, and the ratio is then 0
// instead of a division by zero.
void benchHostServerReport(benchmark::State &state, double seconds, double baselineSeconds, int requests)
{
    const double megabytes = double(benchHostServerState().content.size()) / 1e6;
    const double mbps = seconds > 0 ? megabytes / seconds : 0;
    const double baselineMbps = baselineSeconds > 0 ? megabytes / baselineSeconds : 0;
    state.counters["MBps"] = mbps;
    state.counters["baselineMBps"] = baselineMbps;
    state.counters["ratio"] = baselineMbps > 0 ? mbps / baselineMbps : 0;
    state.counters["requests"] = requests;
    struct rusage usage = {};
    // Linux reports ru_maxrss in kilobytes. It is the peak of the whole process so far, so a later
    // benchmark can't show less than an earlier one.
    if (::getrusage(RUSAGE_SELF, &usage) == 0)
        state.counters["peakRSS_MB"] = double(usage.ru_maxrss) / 1024.0;
    state.SetBytesProcessed(qint64(state.iterations()) * benchHostServerState().content.size());
}

// The setting outlives a benchmark, so each one sets it from its own argument before its loop.
void benchHostServerUseBlocks(bool on)
{
    CKernel::sSettings()->setSetting(CSetting::USE_BLOCKS, on ? QStringLiteral("true") : QStringLiteral("false"));
}

// The blob "name" on the double, uploaded once.
bool benchHostServerEnsureBlob(const QString &name)
{
    static QStringList uploaded;
    if (uploaded.contains(name))
        return true;
    SBenchHostServerState &state = benchHostServerState();
    QBuffer source(&state.content);
    source.open(QIODevice::ReadOnly);
    CHostServerProtocol protocol;
    const bool ok = benchHostServerRun(
        protocol, [&] { protocol.uploadBlob(&source, benchHostServerBlobUrl(name), state.hash); });
    // Only a successful upload is remembered; after a failure the next call uploads again.
    if (ok)
        uploaded.append(name);
    return ok;
}

void HostServer_upload(benchmark::State &state)
{
    if (!benchHostServerSetUp()) {
        state.SkipWithError(qPrintable(benchHostServerState().reason));
        return;
    }
    SBenchHostServerState &shared = benchHostServerState();
    benchHostServerUseBlocks(state.range(0) != 0);
    double seconds = 0;
    double baseline = 0;
    int requests = 0;
    for (auto _ : state) {
        // Removes the blob left by the iteration before, so that each upload starts without one on
        // the double.
        shared.server->removeFile(kBenchHostServerSpace, QStringLiteral("data/up"));
        shared.server->clearRequests();
        QBuffer source(&shared.content);
        source.open(QIODevice::ReadOnly);
        CHostServerProtocol protocol;
        QElapsedTimer timer;
        timer.start();
        const bool ok = benchHostServerRun(protocol,
            [&] { protocol.uploadBlob(&source, benchHostServerBlobUrl(QStringLiteral("up")), shared.hash); });
        const double elapsed = double(timer.nsecsElapsed()) / 1e9;
        if (!ok) {
            state.SkipWithError("upload failed");
            return;
        }
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        // Read before the baseline runs, so its GET can't be counted. The value is that of the
        // last iteration, not a sum.
        requests = shared.server->requests().size();
        baseline += benchHostServerBaseline(QStringLiteral("up"));
    }
    benchHostServerReport(state, seconds / double(state.iterations()), baseline / double(state.iterations()), requests);
}

void benchHostServerDownload(benchmark::State &state, bool redirected)
{
    if (!benchHostServerSetUp()) {
        state.SkipWithError(qPrintable(benchHostServerState().reason));
        return;
    }
    SBenchHostServerState &shared = benchHostServerState();
    const QString name = QStringLiteral("down");
    // Runs before use-blocks is set and outside the timed loop, so this upload affects no figure.
    if (!benchHostServerEnsureBlob(name)) {
        state.SkipWithError("upload of the blob failed");
        return;
    }
    benchHostServerUseBlocks(state.range(0) != 0);
    double seconds = 0;
    double baseline = 0;
    int requests = 0;
    for (auto _ : state) {
        // Needed in every iteration, because the baseline ends by clearing the mark; without it a
        // second redirected download would no longer be redirected.
        shared.server->setHeldInStore(kBenchHostServerSpace, name, redirected);
        shared.server->clearRequests();
        QBuffer target;
        target.open(QIODevice::WriteOnly);
        CHostServerProtocol protocol;
        QElapsedTimer timer;
        timer.start();
        const bool ok = benchHostServerRun(protocol, [&] { protocol.downloadBlob(benchHostServerBlobUrl(name), &target); });
        const double elapsed = double(timer.nsecsElapsed()) / 1e9;
        // The whole content is compared, but only after the clock was read, so the check costs no
        // measured time.
        if (!ok || target.data() != shared.content) {
            state.SkipWithError("download failed");
            return;
        }
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        requests = shared.server->requests().size();
        baseline += benchHostServerBaseline(name);
    }
    benchHostServerReport(state, seconds / double(state.iterations()), baseline / double(state.iterations()), requests);
}

void HostServer_download(benchmark::State &state)
{
    benchHostServerDownload(state, false);
}

void HostServer_downloadStore(benchmark::State &state)
{
    benchHostServerDownload(state, true);
}

} // namespace

// The arguments 0 and 1 turn use-blocks off and on. Manual time keeps the baseline and the
// preparation of the double out of the reported time.
BENCHMARK(HostServer_upload)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HostServer_download)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HostServer_downloadStore)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    const int status = kmBenchRun(argc, argv);
    // The state is a function static that would otherwise be destroyed after main returns, when
    // the QCoreApplication is gone. The double goes first, then the home.
    benchHostServerState().server.reset();
    benchHostServerState().home.reset();
    return status;
}
