// Child program for the proxy auto-config rows whose lookup worker outlives
// the script and the process's statics.
//
//   paclookupprobe
//     Runs a script whose "dnsResolve" hangs in the test's resolver until
//     it is let go; the lookup is abandoned after 200 ms and the script's
//     factory destroyed. The resolver is let go only while the process
//     exits, after the statics made since the start are gone; the exit waits
//     (at most 60 s) for the worker to end. Prints "ABANDONED <n>" (names
//     still looked up after the factory went) and, from that last step,
//     "WORKER ENDED" once the worker has ended. Exit code 0.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <unistd.h>

#include <QCoreApplication>
#include <QNetworkProxyQuery>
#include <QUrl>

#include "support/TestMain.h"
#include "transfer/pac/AutoConfigProxyFactory.h"
#include "transfer/pac/ScriptFunctions.h"

namespace {

// Plain atomics: nothing to destroy, so they outlive every static.
std::atomic<bool> g_PacLookupProbeReleased {false};
std::atomic<bool> g_PacLookupProbeEntered {false};

QList<QHostAddress> pacLookupProbeResolver(const QString &)
{
    g_PacLookupProbeEntered.store(true);
    while (!g_PacLookupProbeReleased.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {QHostAddress(QStringLiteral("192.0.2.9"))};
}

void pacLookupProbeWrite(const char *text)
{
    // stdio may be flushed already: straight to the descriptor.
    const ssize_t written = ::write(1, text, std::strlen(text));
    (void)written;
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
    setPacHostResolverForTesting(&pacLookupProbeResolver);
    setPacLookupTimeoutForTesting(200);
    {
        CAutoConfigProxyFactory factory;
        factory.setScript(QStringLiteral("function FindProxyForURL(url, host) {\n"
                                         "  return 'PROXY ' + dnsResolve(host) + ':8080';\n"
                                         "}"));
        factory.queryProxy(QNetworkProxyQuery(QUrl(QStringLiteral("http://hang.example/"))));
    }
    std::printf("ABANDONED %d\n", pacRunningLookupsForTesting());
    std::fflush(stdout);
    return g_PacLookupProbeEntered.load() ? 0 : 2;
}
KM_HELPER_MAIN(paclookupprobeMain)
