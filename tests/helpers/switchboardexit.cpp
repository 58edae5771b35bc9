// Child program for the signal-hub tests: prints the hub's holder state
// before the first instance(), while alive, and after the hub was destroyed
// at process exit.
#include <cstdio>

#include <QCoreApplication>

#include "core/SwitchBoard.h"
#include "support/TestMain.h"

namespace {
void printState(const char *when, bool asksInstance)
{
    const bool exists = CSwitchBoard::exists();
    const bool destroyed = CSwitchBoard::isDestroyed();
    std::printf("%s: exists=%d destroyed=%d", when, int(exists), int(destroyed));
    if (asksInstance)
        std::printf(" null=%d", int(CSwitchBoard::instance() == nullptr));
    std::printf("\n");
    std::fflush(stdout);
}

// Constructed before the hub, so destroyed after it.
struct CExitProbe
{
    ~CExitProbe() { printState("exit", true); }
};
}

static int switchboardexitMain(int argc, char **argv)
{
    static CExitProbe probe;
    QCoreApplication app(argc, argv);
    printState("before", false);
    const bool created = CSwitchBoard::instance() != nullptr;
    printState(created ? "alive" : "missing", false);
    return 0;
}
KM_HELPER_MAIN(switchboardexitMain)
