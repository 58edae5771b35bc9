// Child program for the proxy auto-config rows whose lookup worker outlives
// the script and the process's statics.
//
//   paclookupprobe
//     Runs a script whose "dnsResolve('localhost')" goes to the system
//     resolver. The first query's lookup runs at once and prints
//     "RESOLVED <address>" (the proxy host the script made of it). The
//     second query's worker is held before its lookup, abandoned after
//     200 ms, and the script's factory destroyed. The worker is let go only
//     while the process exits, after the statics made since the start
//     (Qt's globals among them) are gone, and then asks the system resolver;
//     the exit waits (at most 60 s) for the worker to end. Prints
//     "ABANDONED <n>" (names still looked up after the factory went),
//     "LATE QT MESSAGE <text>" for each message of Qt's after main returned,
//     and, from that last step, "WORKER ENDED" once the worker has ended.
//     Exit code 0.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <unistd.h>

#include <QCoreApplication>
#include <QMessageLogContext>
#include <QNetworkProxy>
#include <QNetworkProxyQuery>
#include <QUrl>

#include "support/TestMain.h"
#include "transfer/pac/AutoConfigProxyFactory.h"
#include "transfer/pac/ScriptFunctions.h"

namespace {

// Plain atomics: nothing to destroy, so they outlive every static.
std::atomic<bool> g_PacLookupProbeHold {false};
std::atomic<bool> g_PacLookupProbeReleased {false};
std::atomic<bool> g_PacLookupProbeEntered {false};

// Holds a worker before its system lookup while the probe asks for it.
void pacLookupProbeGate(const QString &)
{
    if (!g_PacLookupProbeHold.load())
        return;
    g_PacLookupProbeEntered.store(true);
    while (!g_PacLookupProbeReleased.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void pacLookupProbeWrite(const char *text)
{
    // stdio may be flushed already: straight to the descriptor.
    const ssize_t written = ::write(1, text, std::strlen(text));
    (void)written;
}

// Qt's messages once main has returned: a worker that touches Qt's
// objects then (an application gone, a global made again) makes Qt warn.
void pacLookupProbeMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    pacLookupProbeWrite("LATE QT MESSAGE ");
    pacLookupProbeWrite(text.toLatin1().constData());
    pacLookupProbeWrite("\n");
}

// Made first in main, so destroyed last: after the statics made later
// (the lookup registry's users, Qt's globals) are gone.
struct PacLookupProbeRelease
{
    ~PacLookupProbeRelease()
    {
        g_PacLookupProbeReleased.store(true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pacRunningLookupsForTesting() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (pacRunningLookupsForTesting() == 0)
            pacLookupProbeWrite("WORKER ENDED\n");
    }
};

} // namespace

static int paclookupprobeMain(int argc, char **argv)
{
    static PacLookupProbeRelease release;
    QCoreApplication app(argc, argv);
    setPacLookupGateForTesting(&pacLookupProbeGate);
    setPacLookupTimeoutForTesting(200);
    {
        CAutoConfigProxyFactory factory;
        factory.setScript(QStringLiteral("function FindProxyForURL(url, host) {\n"
                                         "  return 'PROXY ' + dnsResolve('localhost') + ':8080';\n"
                                         "}"));
        // This lookup runs at once: a loopback name, from the hosts file.
        const QList<QNetworkProxy> first
            = factory.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://first.example/"))));
        std::printf("RESOLVED %s\n", first.isEmpty() ? "" : qPrintable(first.first().hostName()));
        std::fflush(stdout);
        g_PacLookupProbeHold.store(true);
        factory.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://second.example/"))));
    }
    std::printf("ABANDONED %d\n", pacRunningLookupsForTesting());
    std::fflush(stdout);
    qInstallMessageHandler(&pacLookupProbeMessage);
    return g_PacLookupProbeEntered.load() ? 0 : 2;
}
KM_HELPER_MAIN(paclookupprobeMain)
