// Child program for the single-instance tests.
//   singleappprobe <id> serve          first instance: prints SERVING (or
//                                      RUNNING <pid of the running one> and
//                                      exits 3 when another runs),
//                                      then MESSAGE <text> per message, until
//                                      its standard input is closed
//   singleappprobe <id> send <text> <ms>
//                                      prints SENT (exit 0) or FAILED (exit 1);
//                                      FIRST and exit 4 when none runs
#include <cstdio>
#include <unistd.h>

#include <QSocketNotifier>

#include "platform/singleapplication/QtSingleCoreApplication.h"
#include "support/TestMain.h"

static int singleappprobeMain(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const QString id = QString::fromLocal8Bit(argv[1]);
    const QByteArray mode = argv[2];
    QtSingleCoreApplication app(id, argc, argv);
    if (mode == "send") {
        if (argc < 5)
            return 2;
        if (!app.isRunning()) {
            std::printf("FIRST\n");
            return 4;
        }
        const bool sent = app.sendMessage(QString::fromLocal8Bit(argv[3]), atoi(argv[4]));
        std::printf(sent ? "SENT\n" : "FAILED\n");
        return sent ? 0 : 1;
    }
    if (app.isRunning()) {
        std::printf("RUNNING %lld\n", static_cast<long long>(app.runningPid()));
        return 3;
    }
    QObject::connect(&app, &QtSingleCoreApplication::messageReceived, [](const QString &text) {
        std::printf("MESSAGE %s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    std::printf("SERVING\n");
    std::fflush(stdout);
    return app.exec();
}
KM_HELPER_MAIN(singleappprobeMain)
