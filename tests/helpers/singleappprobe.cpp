// Child program for the single-instance tests.
//   singleappprobe <id> serve          first instance: prints SERVING (or
//                                      RUNNING <pid of the running one> and
//                                      exits 3 when another runs),
//                                      then MESSAGE <text> per message, until
//                                      its standard input is closed
//   singleappprobe <id> send <text> <ms>
//                                      prints SENT (exit 0) or FAILED (exit 1);
//                                      FIRST and exit 4 when none runs
//   singleappprobe <id> read <file> <events>
//                                      reads the file through a CFile in
//                                      <events> events of its event loop,
//                                      equal pieces, then prints
//                                      READ <bytes> REPORTS <file-content reports>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>

#include "fs/File.h"
#include "kernel/FileContentWatch.h"
#include "misc/Path.h"
#include "platform/singleapplication/QtSingleCoreApplication.h"
#include "support/TestMain.h"

static int singleappprobeMain(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const QString id = QString::fromLocal8Bit(argv[1]);
    const QByteArray mode = argv[2];
    QtSingleCoreApplication app(id, argc, argv);
    if (mode == "read") {
        if (argc < 5)
            return 2;
        // The agent's application object: each event counts apart.
        auto file = std::make_shared<CFile>(CPath(QString::fromLocal8Bit(argv[3])));
        if (!file->open(QIODevice::ReadOnly))
            return 2;
        const int events = qMax(1, atoi(argv[4]));
        const qint64 piece = (file->size() + events - 1) / events;
        auto read = std::make_shared<qint64>(0);
        auto step = std::make_shared<std::function<void(int)>>();
        *step = [file, piece, read, step](int left) {
            *read += file->read(piece).size();
            if (left > 1) {
                QTimer::singleShot(0, [step, left] { (*step)(left - 1); });
                return;
            }
            std::printf("READ %lld REPORTS %d\n", static_cast<long long>(*read), CFileContentWatch::reportCount());
            std::fflush(stdout);
            QCoreApplication::quit();
        };
        QTimer::singleShot(0, [step, events] { (*step)(events); });
        const int code = app.exec();
        // The closures hold each other through `step`.
        *step = nullptr;
        return code;
    }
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
