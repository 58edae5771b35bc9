// The upload of a tree of small files by a whole agent into a Space on a
// real WebDAV server: a palvorine started by the sandbox launcher, given the
// Apache harness as a server ("addServer" with its dav:// URL) and a Space
// on it ("createSpace"), all through its HTTP API. The time runs from the
// first file written into the Space folder until the agent counts every
// file ("getSpaceStatistics") and has none left unconfirmed or delayed
// ("getFilesWithUnconfirmedVersionsOrDelayedUploads" empty): every blob and
// the messages that name them are on the server. Beside it, as the baseline
// in the same run on the same tree, rclone syncs the tree through a crypt
// remote to another folder of the same Apache. Both sides' requests per
// file come from Apache's access log. The summary line gives the agent's
// files per second over rclone's.
//
// Run it through scripts/bench, which installs rclone:
//     scripts/bench webdavagent
// KM_BENCH_DAVAGENT_FILES=<n> sets the tree's size (default 1,000);
// KM_BENCH_DAVAGENT_KEEP=1 keeps the run's folder (the agents' logs, the
// server's files) and prints where it is.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>

#include "BenchSupport.h"
#include "support/ApacheDavHarness.h"
#include "support/DistributorTestUtil.h"
#include "support/TwoAgentRoad.h"

#include "RcloneBaseline.h"

namespace {

const int kDavAgentDefaultFiles = 1000;
const char kDavAgentUser[] = "bench";
const char kDavAgentPassword[] = "bench-password";
// Ten thousand files through a loaded machine: an hour is a safety net.
const int kDavAgentTimeoutMs = 3600 * 1000;
// How often the agent is asked whether it is done: often enough that the
// figure is not the asking's, seldom enough that the asking costs little.
const int kDavAgentPollMs = 100;

struct DavAgentWorld
{
    QTemporaryDir dir;
    std::unique_ptr<CApacheDavHarness> dav;
    // The baseline's copy of the tree.
    QString tree;
    int files = 0;
    bool ready = false;
};

DavAgentWorld &davAgentWorld()
{
    static DavAgentWorld world;
    return world;
}

double s_DavAgentFilesPerSecond = 0;
double s_DavAgentRcloneFilesPerSecond = 0;

// One file of the tree: its place and its bytes.
struct SDavAgentFile
{
    QString relative;
    QByteArray content;
};

// The tree from a fixed seed: 1 to 8 KiB per file, in folders a0-a7,
// a*/b0-b7 and a*/b*/c0-c7 (depth 1 to 3), as the KMPv3 upload benchmark's.
QList<SDavAgentFile> davAgentTree()
{
    CBenchStream stream(174);
    const int count = benchFileCount("KM_BENCH_DAVAGENT_FILES", kDavAgentDefaultFiles);
    QList<SDavAgentFile> files;
    files.reserve(count);
    for (int i = 0; i < count; ++i) {
        const int depth = 1 + stream.bounded(3);
        QString relative;
        for (int level = 0; level < depth; ++level)
            relative += QLatin1Char("abc"[level]) + QString::number(stream.bounded(8)) + QLatin1Char('/');
        relative += QStringLiteral("f%1.bin").arg(i, 5, 10, QLatin1Char('0'));
        const int size = 1024 + stream.bounded(7 * 1024 + 1);
        files.append({relative, stream.next(size)});
    }
    return files;
}

// Writes the files below `root`; with `staging` each is written there first
// and renamed into place, so that the agent never sees half a file.
bool davAgentWrite(const QString &root, const QList<SDavAgentFile> &files, const QString &staging = QString())
{
    for (const SDavAgentFile &entry : files) {
        const QString path = root + QLatin1Char('/') + entry.relative;
        if (!QDir().mkpath(QFileInfo(path).absolutePath()))
            return false;
        QFile file(staging.isEmpty() ? path : staging);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(entry.content) != entry.content.size()
            || !file.flush())
            return false;
        file.close();
        if (!staging.isEmpty()
            && ::rename(QFile::encodeName(staging).constData(), QFile::encodeName(path).constData()) != 0)
            return false;
    }
    return true;
}

// The requests Apache answered from index `from` on, by "<method>_<status>".
QMap<QString, int> davAgentRequestsByKind(const QStringList &requests, int from)
{
    QMap<QString, int> kinds;
    for (int i = from; i < requests.size(); ++i) {
        const QStringList words = requests.at(i).split(QLatin1Char(' '));
        if (words.size() >= 3)
            ++kinds[words.first() + QLatin1Char('_') + words.last()];
    }
    return kinds;
}

// Whether the agent counts `files` files in the Space and has none left to
// confirm. The count comes first: the listing of unconfirmed files is long
// while the upload runs.
bool davAgentDone(CTwoAgentRoad &road, int files)
{
    const CAgentApiReply statistics = road.alice().call(
        QStringLiteral("getSpaceStatistics"), {{QStringLiteral("id"), qint64(road.aliceSpace())}});
    if (!statistics.ok() || statistics.object().value(QStringLiteral("totalFileCount")).toDouble() < files)
        return false;
    const CAgentApiReply pending = road.alice().call(QStringLiteral("getFilesWithUnconfirmedVersionsOrDelayedUploads"),
        {{QStringLiteral("spaceId"), qint64(road.aliceSpace())}, {QStringLiteral("filePath"), QStringLiteral("/")}});
    return pending.ok() && pending.json.isArray() && pending.array().isEmpty();
}

void agentUploadToWebdavSpace(benchmark::State &state)
{
    DavAgentWorld &world = davAgentWorld();
    world.dav.reset(new CApacheDavHarness(QString::fromLatin1(kDavAgentUser), QString::fromLatin1(kDavAgentPassword)));
    if (!world.dav->start()) {
        state.SkipWithError(qPrintable(QStringLiteral("Apache did not start: ") + world.dav->log()));
        return;
    }
    CTwoAgentRoad road(world.dir.filePath(QStringLiteral("agents")));
    if (!road.start({QStringLiteral("--poll-interval"), QStringLiteral("20")})) {
        state.SkipWithError(qPrintable(road.lastError()));
        return;
    }
    const CAgentApiReply added = road.alice().call(QStringLiteral("addServer"),
        {{QStringLiteral("url"), QStringLiteral("dav://127.0.0.1:%1/").arg(world.dav->port())},
            {QStringLiteral("name"), QStringLiteral("Bench DAV")}, {QStringLiteral("type"), QStringLiteral("WebDAV")},
            {QStringLiteral("username"), QString::fromLatin1(kDavAgentUser)},
            {QStringLiteral("password"), QString::fromLatin1(kDavAgentPassword)}, {QStringLiteral("path"), QString()}},
        CTwoAgentRoad::kStepMs);
    const quint32 serverId = quint32(added.object().value(QStringLiteral("id")).toDouble());
    if (!added.ok() || serverId == 0) {
        state.SkipWithError(qPrintable(QStringLiteral("addServer: ") + added.describe()));
        return;
    }
    if (!road.createSpace(serverId) || !road.waitUntilIdle(road.alice(), road.aliceSpace())) {
        state.SkipWithError(qPrintable(road.lastError()));
        return;
    }

    const QList<SDavAgentFile> files = davAgentTree();
    world.tree = world.dir.filePath(QStringLiteral("tree"));
    if (!davAgentWrite(world.tree, files)) {
        state.SkipWithError("cannot write the baseline's tree");
        return;
    }
    world.files = files.size();
    world.ready = true;
    // Beside the Space folder, on the same file system.
    const QString staging = QFileInfo(road.aliceRoot()).absolutePath() + QStringLiteral("/.davagent-staging");
    const int requestsBefore = world.dav->requests().size();
    const int connectionsBefore = world.dav->connectionsOpened();
    double writeSeconds = 0;
    double firstRequestSeconds = 0;
    double lastRequestSeconds = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        if (!davAgentWrite(road.aliceRoot(), files, staging)) {
            state.SkipWithError("cannot write the tree into the Space folder");
            return;
        }
        writeSeconds = double(timer.nsecsElapsed()) / 1e9;
        // When Apache answered the first request of the upload and when its
        // count last grew, seen at each poll.
        int requestsSeen = requestsBefore;
        const auto done = [&] {
            const int count = world.dav->requests().size();
            if (count != requestsSeen) {
                const double at = double(timer.nsecsElapsed()) / 1e9;
                if (requestsSeen == requestsBefore)
                    firstRequestSeconds = at;
                lastRequestSeconds = at;
                requestsSeen = count;
            }
            return davAgentDone(road, world.files);
        };
        if (!CAgentApiClient::spinUntil(done, kDavAgentTimeoutMs)) {
            state.SkipWithError(qPrintable(road.failure(QStringLiteral("the agent did not finish the upload"))));
            return;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        s_DavAgentFilesPerSecond = double(world.files) / seconds;
    }
    const QStringList requests = world.dav->requests();
    const QMap<QString, int> kinds = davAgentRequestsByKind(requests, requestsBefore);
    state.counters["files_per_s"] = s_DavAgentFilesPerSecond;
    state.counters["write_s"] = writeSeconds;
    state.counters["until_first_request_s"] = firstRequestSeconds;
    state.counters["until_last_request_s"] = lastRequestSeconds;
    state.counters["requests_per_file"] = double(requests.size() - requestsBefore) / double(qMax(1, world.files));
    state.counters["connections"] = world.dav->connectionsOpened() - connectionsBefore;
    for (auto it = kinds.constBegin(); it != kinds.constEnd(); ++it)
        state.counters[("req_" + it.key()).toStdString()] = it.value();
}
BENCHMARK(agentUploadToWebdavSpace)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void rcloneCryptSyncOverSameWebdav(benchmark::State &state)
{
    DavAgentWorld &world = davAgentWorld();
    if (!world.ready || !world.dav) {
        state.SkipWithError("no tree: the agent's benchmark did not run");
        return;
    }
    const int requestsBefore = world.dav->requests().size();
    for (auto _ : state) {
        QString error;
        const double seconds = benchRcloneUpload(world.dir.filePath(QStringLiteral("rclone.conf")), world.dav->port(),
            QString::fromLatin1(kDavAgentUser), QString::fromLatin1(kDavAgentPassword), QStringLiteral("rclone"),
            world.tree, &error);
        if (seconds < 0) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        state.SetIterationTime(seconds);
        s_DavAgentRcloneFilesPerSecond = double(world.files) / seconds;
    }
    const QStringList requests = world.dav->requests();
    state.counters["files_per_s"] = s_DavAgentRcloneFilesPerSecond;
    state.counters["requests_per_file"] = double(requests.size() - requestsBefore) / double(qMax(1, world.files));
    state.counters["agent_over_rclone"]
        = s_DavAgentRcloneFilesPerSecond > 0 ? s_DavAgentFilesPerSecond / s_DavAgentRcloneFilesPerSecond : 0;
}
benchmark::internal::Benchmark *const s_DavAgentRcloneBenchmark = [] {
    benchmark::internal::Benchmark *b
        = benchRegisterRcloneBaseline("rcloneCryptSyncOverSameWebdav", rcloneCryptSyncOverSameWebdav);
    if (b)
        b->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    return b;
}();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    if (qEnvironmentVariableIntValue("KM_BENCH_DAVAGENT_KEEP") > 0) {
        davAgentWorld().dir.setAutoRemove(false);
        std::printf("The run's folder is kept: %s\n", qPrintable(davAgentWorld().dir.path()));
    }
    if (!CApacheDavHarness::isInstalled() || !QFile::exists(devMakerPrivateKey())) {
        // The sandbox signs its agents' files with the development maker key
        // (a release build has none) and needs Apache (scripts/install-deps).
        std::printf("Skipped: needs Apache and the development maker key of a development build.\n");
        return 0;
    }
    const int status = kmBenchRun(argc, argv);
    davAgentWorld().dav.reset();
    if (s_DavAgentFilesPerSecond > 0 && s_DavAgentRcloneFilesPerSecond > 0)
        std::printf("agent/rclone files per second: %.1f / %.1f = %.2f (nproc %d)\n", s_DavAgentFilesPerSecond,
            s_DavAgentRcloneFilesPerSecond, s_DavAgentFilesPerSecond / s_DavAgentRcloneFilesPerSecond,
            int(sysconf(_SC_NPROCESSORS_ONLN)));
    return status;
}
