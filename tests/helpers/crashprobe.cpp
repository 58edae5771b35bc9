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

int main(int argc, char **argv)
{
    CCrashHandler crashHandler;
    CCrashHandler::installProcessHandler();
    CCrashHandler::installThreadHandler();
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLatin1(argv[1]) : QString();

    if (mode == QLatin1String("segv")) {
        volatile int *nowhere = nullptr;
        *nowhere = 1;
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
