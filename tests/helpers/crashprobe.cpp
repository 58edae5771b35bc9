// Child program for the crash-handling tests. Modes:
//   wait      installs the handlers, prints READY and runs the event loop
//   segv      installs the handlers and dereferences a null pointer
//   terminate installs the handlers and calls std::terminate()
//   coredump  calls kmCoreDump()
#include <cstdio>
#include <exception>

#include <QCoreApplication>

#include "kernel/Global.h"
#include "misc/CrashHandler.h"
#include "support/TestMain.h"

// The deliberate crash: a store through a null pointer, kept out of the
// sanitizers so that a sanitizer build still ends with SIGSEGV in our handler
// instead of the sanitizer's own report.
// The pointer is read at run time, so the optimiser cannot drop the store as
// undefined.
int *volatile g_CrashProbeNowhere = nullptr;

__attribute__((noinline, no_sanitize("address", "undefined"))) void crashProbeStoreThroughNull()
{
    *g_CrashProbeNowhere = 1;
}

static int crashprobeMain(int argc, char **argv)
{
    CCrashHandler crashHandler;
    CCrashHandler::installProcessHandler();
    CCrashHandler::installThreadHandler();
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();

    if (mode == QLatin1String("segv")) {
        crashProbeStoreThroughNull();
        return 2;
    }
    if (mode == QLatin1String("terminate"))
        std::terminate();
    if (mode == QLatin1String("coredump"))
        kmCoreDump("never", __FILE__, __LINE__);

    CCrashHandler::attachToEventLoop();
    std::printf("READY\n");
    std::fflush(stdout);
    return app.exec();
}
KM_HELPER_MAIN(crashprobeMain)
