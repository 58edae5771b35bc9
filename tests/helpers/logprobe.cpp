// Child program for the logger tests. Modes:
//   channel <n> <folder>  logs a "[Log]" line, a "[Warning]" line and a Qt info
//                         message at debug level on channel n, then stops
//   segv <folder>         logs a line to a file in <folder>, then crashes
//   segv-stopped <folder> the same, but stops logging before the crash
//   thread-exit           on stdout: a thread logs a line, and one more from a
//                         thread-local object's destructor while it ends
//   console-first         a Qt warning and a Qt debug line before the logger
//                         exists, through the console handler only
#include <thread>

#include <QCoreApplication>
#include <QString>

#include "kernel/Log.h"
#include "kernel/Logging.h"
#include "misc/CrashHandler.h"
#include "misc/Path.h"
#include "support/TestMain.h"

// The deliberate crash: a store through a null pointer, kept out of the
// sanitizers so that a sanitizer build still ends with SIGSEGV in our handler
// instead of the sanitizer's own report.
// The pointer is read at run time, so the optimiser cannot drop the store as
// undefined.
int *volatile g_LogProbeNowhere = nullptr;

__attribute__((noinline, no_sanitize("address", "undefined"))) void logProbeStoreThroughNull()
{
    *g_LogProbeNowhere = 1;
}

// Logs while its thread ends, after the thread's other thread-local
// objects made later than it are gone.
struct CLogProbeExitLine
{
    ~CLogProbeExitLine() { KM_LOG << "Probe line at thread exit."; }
};

static int logprobeMain(int argc, char **argv)
{
    CCrashHandler crashHandler;
    CCrashHandler::installProcessHandler();
    CCrashHandler::installThreadHandler();
    if (argc >= 2 && QByteArray(argv[1]) == "console-first") {
        // As the agent starts: the console handler before anything made the
        // logger, then Qt's own messages.
        CLog::installConsoleHandler();
        qWarning("Probe Qt warning before the logger.");
        qDebug("Probe Qt debug line before the logger.");
        return 0;
    }
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    CLog *log = CLog::instance();

    if (mode == QLatin1String("channel")) {
        if (argc < 4)
            return 2;
        const auto channel = static_cast<CLog::_Log_Channel_>(QString::fromLatin1(argv[2]).toInt());
        log->startLogging(CPath(QString::fromLocal8Bit(argv[3])), CLog::LogLevelDebug, channel,
            CLog::FileLoggingUnique, false);
        KM_LOG << "Probe debug line.";
        KM_WARNING << "Probe warning line.";
        qInfo("Probe info line.");
        log->stopLogging();
        return 0;
    }

    if (mode == QLatin1String("thread-exit")) {
        log->startLogging(CPath(QString::fromLocal8Bit(argv[2])), CLog::LogLevelDebug, CLog::LogChannelStdout,
            CLog::FileLoggingUnique, false);
        std::thread worker([] {
            // Made before the first line: destroyed after what that line made.
            thread_local CLogProbeExitLine exitLine;
            (void)&exitLine;
            KM_LOG << "Probe line in the thread.";
        });
        worker.join();
        log->stopLogging();
        return 0;
    }

    if (mode == QLatin1String("segv") || mode == QLatin1String("segv-stopped")) {
        log->startLogging(CPath(QString::fromLocal8Bit(argv[2])), CLog::LogLevelWarning,
            CLog::LogChannelFile, CLog::FileLoggingUnique, false);
        KM_WARNING << "Probe line before the crash.";
        if (mode == QLatin1String("segv-stopped"))
            log->stopLogging();
        logProbeStoreThroughNull();
        return 3;
    }
    return 2;
}
KM_HELPER_MAIN(logprobeMain)
