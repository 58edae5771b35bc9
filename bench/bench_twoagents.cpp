// The time a small file needs to go from one real agent to another. Two
// palvorine agents of the sandbox launcher's multi-agent mode share a Space,
// everything through their HTTP API as in the two-agent tests; Alice uploads
// fifty files of 4 KiB one after another through her "/files", and each
// file's latency runs from her reply to the first "getFullFolderContent" of
// Bob's agent that lists it. Reported: the median and the largest latency,
// in seconds and as a ratio of the poll interval in force, over two roads:
//   - the KMPv3 Host Server double, where Bob learns of a message through
//     the multi-Space log poll (a minute);
//   - beside it, a real Apache WebDAV server, where he reads the Space's
//     log at the distributor's "poll-interval" (20 s here, the shortest
//     the agent takes).
// The files go in one message, which crosses in Bob's first poll after it
// arrived. Goal, on a quiet machine: median <= poll interval + 1 s.
//
// Run it through scripts/bench:
//     scripts/bench twoagents
// KM_BENCH_TWOAGENTS_FILES=<n> sets the number of files (default 50);
// KM_BENCH_TWOAGENTS_KMPV3_POLL_MS=<ms> the agents' KMPv3 poll (default the
// agent's own minute). The smoke run of the test build takes the two-agent
// tests' shorter polls and three files. KM_BENCH_TWOAGENTS_KEEP=1 keeps the
// run's folder (the agents' logs) and prints where it is.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include "BenchSupport.h"
#include "RcloneBaseline.h"
#include "support/ApacheDavHarness.h"
#include "support/DistributorTestUtil.h"
#include "support/TwoAgentRoad.h"

namespace {

const int kTwoAgentsBenchFiles = 50;
const int kTwoAgentsBenchFileSize = 4096;
const int kTwoAgentsBenchSmokeFiles = 3;
// The distributor's "poll-interval" the roads run with (seconds): the
// registration server's and the WebDAV Space's poll.
const int kTwoAgentsBenchPollS = 20;
// The agent's own KMPv3 poll interval.
const int kTwoAgentsBenchKMPv3PollMs = 60000;
const char kTwoAgentsBenchDavUser[] = "teamdav";
const char kTwoAgentsBenchDavPassword[] = "bench-dav-password";

QTemporaryDir &twoAgentsBenchDir()
{
    static QTemporaryDir dir;
    return dir;
}

// What each road measured, for the summary; poll 0 until it ran.
struct STwoAgentsBenchFigure
{
    qint64 pollMs = 0;
    qint64 medianMs = 0;
    qint64 largestMs = 0;
};

STwoAgentsBenchFigure s_TwoAgentsBenchKMPv3;
STwoAgentsBenchFigure s_TwoAgentsBenchDav;

int twoAgentsBenchKMPv3PollMs()
{
    return benchSize("KM_BENCH_TWOAGENTS_KMPV3_POLL_MS", kTwoAgentsBenchKMPv3PollMs, CTwoAgentRoad::kKMPv3PollMs);
}

// The WebDAV Space's log poll in force.
qint64 twoAgentsBenchDavPollMs()
{
    return qint64(benchSmoke() ? CTwoAgentRoad::kPollS : kTwoAgentsBenchPollS) * 1000;
}

// The launcher's options: the registration server at the shortest poll the
// agent takes, so that the invitation arrives within 20 s, and the KMPv3
// poll when it is not the agent's own; the tests' polls in smoke mode.
QStringList twoAgentsBenchLauncherOptions()
{
    if (benchSmoke())
        return CTwoAgentRoad::testLauncherOptions();
    QStringList options {QStringLiteral("--poll-interval"), QString::number(kTwoAgentsBenchPollS)};
    if (twoAgentsBenchKMPv3PollMs() != kTwoAgentsBenchKMPv3PollMs)
        options << QStringLiteral("--kmpv3-poll-ms") << QString::number(twoAgentsBenchKMPv3PollMs());
    return options;
}

// Both joined and idle, then the files: the figure and its counters.
void twoAgentsBenchCross(benchmark::State &state, CTwoAgentRoad &road, qint64 pollMs, STwoAgentsBenchFigure &figure)
{
    if (!road.inviteAndJoin() || !road.waitUntilIdle(road.alice(), road.aliceSpace())
        || !road.waitUntilIdle(road.bob(), road.bobSpace())) {
        state.SkipWithError(qPrintable(road.lastError()));
        return;
    }
    const int files = benchSize("KM_BENCH_TWOAGENTS_FILES", kTwoAgentsBenchFiles, kTwoAgentsBenchSmokeFiles);
    CTwoAgentRoad::SCrossing crossing;
    for (int i = 0; i < files; ++i) {
        crossing.names << QStringLiteral("small-%1.bin").arg(i, 2, 10, QLatin1Char('0'));
        CBenchStream stream(quint32(1000 + i));
        crossing.contents << stream.next(kTwoAgentsBenchFileSize);
    }
    for (auto _ : state) {
        if (!road.crossFiles(crossing)) {
            state.SkipWithError(qPrintable(road.lastError()));
            return;
        }
        figure.pollMs = pollMs;
        figure.medianMs = crossing.medianLatency();
        figure.largestMs = crossing.sortedLatencies().last();
        state.SetIterationTime(double(figure.medianMs) / 1000.0);
    }
    // Listed is not yet written: the figure counts only when the bytes came.
    if (!road.waitForBobsBytes(crossing)) {
        state.SkipWithError(qPrintable(road.lastError()));
        return;
    }
    state.counters["files"] = files;
    state.counters["uploads_s"] = double(crossing.replied.last()) / 1000.0;
    state.counters["poll_s"] = double(pollMs) / 1000.0;
    state.counters["median_s"] = double(figure.medianMs) / 1000.0;
    state.counters["largest_s"] = double(figure.largestMs) / 1000.0;
    state.counters["median_over_poll"] = double(figure.medianMs) / double(pollMs);
    state.counters["largest_over_poll"] = double(figure.largestMs) / double(pollMs);
}

void fiftyFilesOverKMPv3(benchmark::State &state)
{
    CTwoAgentRoad road(twoAgentsBenchDir().filePath(QStringLiteral("kmpv3")));
    if (!road.start(twoAgentsBenchLauncherOptions())) {
        state.SkipWithError(qPrintable(road.lastError()));
        return;
    }
    const quint32 serverId = road.aliceServerId([&](const QJsonObject &server) {
        return server.value(QStringLiteral("url")).toString().contains(QStringLiteral(":%1/").arg(road.hostServerPort()));
    });
    if (serverId == 0 || !road.createSpace(serverId)) {
        state.SkipWithError(qPrintable(road.failure(QStringLiteral("no Space on the Host Server double"))));
        return;
    }
    twoAgentsBenchCross(state, road, twoAgentsBenchKMPv3PollMs(), s_TwoAgentsBenchKMPv3);
}
BENCHMARK(fiftyFilesOverKMPv3)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void fiftyFilesOverWebDav(benchmark::State &state)
{
    CApacheDavHarness dav(QString::fromLatin1(kTwoAgentsBenchDavUser), QString::fromLatin1(kTwoAgentsBenchDavPassword));
    if (!dav.start()) {
        state.SkipWithError(qPrintable(QStringLiteral("Apache did not start: ") + dav.log()));
        return;
    }
    CTwoAgentRoad road(twoAgentsBenchDir().filePath(QStringLiteral("webdav")));
    if (!road.start(twoAgentsBenchLauncherOptions())) {
        state.SkipWithError(qPrintable(road.lastError()));
        return;
    }
    const quint32 serverId = road.addDavServer(dav.port(), QString::fromLatin1(kTwoAgentsBenchDavUser),
        QString::fromLatin1(kTwoAgentsBenchDavPassword));
    if (serverId == 0 || !road.createSpace(serverId)) {
        state.SkipWithError(qPrintable(road.lastError()));
        return;
    }
    twoAgentsBenchCross(state, road, twoAgentsBenchDavPollMs(), s_TwoAgentsBenchDav);
}
BENCHMARK(fiftyFilesOverWebDav)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void twoAgentsBenchSummary(const char *road, const STwoAgentsBenchFigure &figure)
{
    if (figure.pollMs <= 0)
        return;
    const bool met = figure.medianMs <= figure.pollMs + 1000;
    std::printf("%s: median %.1f s, largest %.1f s = %.2f / %.2f of the %.0f s poll interval "
                "(goal median <= interval + 1 s: %s)\n",
        road, double(figure.medianMs) / 1000.0, double(figure.largestMs) / 1000.0,
        double(figure.medianMs) / double(figure.pollMs), double(figure.largestMs) / double(figure.pollMs),
        double(figure.pollMs) / 1000.0, met ? "met" : "not met");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kmBenchQuietLog();
    if (qEnvironmentVariableIntValue("KM_BENCH_TWOAGENTS_KEEP") > 0) {
        twoAgentsBenchDir().setAutoRemove(false);
        std::printf("The run's folder is kept: %s\n", qPrintable(twoAgentsBenchDir().path()));
    }
    if (!CApacheDavHarness::isInstalled() || !QFile::exists(devMakerPrivateKey())) {
        // The sandbox signs its agents' files with the development maker key
        // (a release build has none) and the WebDAV road needs Apache
        // (scripts/install-deps).
        std::printf("Skipped: needs Apache and the development maker key of a development build.\n");
        return 0;
    }
    const int status = kmBenchRun(argc, argv);
    twoAgentsBenchSummary("KMPv3 double", s_TwoAgentsBenchKMPv3);
    twoAgentsBenchSummary("Apache WebDAV", s_TwoAgentsBenchDav);
    std::printf("nproc %d\n", int(sysconf(_SC_NPROCESSORS_ONLN)));
    return status;
}
