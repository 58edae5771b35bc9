// Child program for the start-up controller's failure rows that need a
// process without a Qt application object (a test program always has one).
//
//   noappprobe
//     Prints "TRANSLATIONS <0|1>" (the result of loading the translations)
//     and "INITKM <0|1>" (the result of the initialisation), then the
//     number of log lines both wrote, "LOGGED <n>"; those lines go to
//     stderr.
#include <cstdio>

#include "app/StartUp.h"
#include "support/LogCapture.h"
#include "support/TestMain.h"

static int noappprobeMain(int, char **)
{
    int logged = 0;
    bool translations = true;
    bool initialised = true;
    {
        // The constructor's own report of the missing object is not counted.
        CStartUp controller;
        CLogCapture log;
        translations = controller.loadTranslations(QString());
        initialised = controller.initKM();
        logged = log.entries().size();
        for (const QString &text : log.texts())
            std::fprintf(stderr, "%s\n", qPrintable(text));
    }
    std::printf("TRANSLATIONS %d\nINITKM %d\nLOGGED %d\n", int(translations), int(initialised), logged);
    std::fflush(stdout);
    return 0;
}
KM_HELPER_MAIN(noappprobeMain)
