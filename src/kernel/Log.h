#pragma once

// CLog: the agent's one logger, installed as Qt's process-wide message
// handler. Every message streamed through the logging macros (and every
// warning Qt itself emits) arrives in messageHandler() on the emitting
// thread, synchronously:
//
//   KM_INFO << ...  --shouldLog (level, atomic)--> Qt message output
//     --> messageHandler --> context from the marker, time, stack: the line
//         (formatted without any lock)
//     --> console (stdout / stderr, one write per line)
//     --> file (under m_Mutex: choose or open the file, rotate, write, flush)
//
// Files live in the logging folder ("logs" of the data path): one main file
// named from its start time ("20240131_120000_log.log"), or with per-thread
// logging one file per thread ("MAIN.log", "ASAP0.log"). A file is opened
// when the first message needs it, begins and ends with header lines, and is
// zipped away and restarted once it grows past MaxLogFileSize. While the main
// file is open the SIGSEGV report of the crash handler goes into it.
//
// Driven by the start-up controller (reinitializeLogging at boot,
// stopLogging at shut-down), the data-folder move and the wipe-out (stop and
// restart), and the registration-server poller (changeLogLevel). Owned by its
// process-wide holder; reached through CKernel::sLogger().

#include <atomic>

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include "kernel/Kernel.h"
#include "misc/Path.h"

class QFile;
class CLogContext;
class QTextStream;

class CLog : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CLog)

public:
    // The numbers are what the settings and the registration server deliver.
    enum _Log_Level_ {
        LogLevelNone = 0,
        LogLevelFatal = 1,
        LogLevelCritical = 2,
        LogLevelWarning = 3,
        LogLevelDebug = 4,
    };
    enum _Log_Channel_ {
        LogChannelStdout = 0,
        LogChannelStderr = 1,
        // Debug messages to standard output, all others to standard error.
        LogChannelStdoutStderr = 2,
        LogChannelFile = 3,
        // The file, then the console as for LogChannelStdoutStderr.
        LogChannelFileAndConsole = 4,
    };
    // How a file is named and opened. Unique and AppendLatest derive their
    // names from the main file's name alone, the others from the base name
    // ("log.log", or the thread name + ".log").
    enum _File_Logging_Strategy_ {
        FileLoggingUnique = 0, // a new time-stamped name, appended
        FileLoggingAppend = 1, // the base name, appended
        FileLoggingOverwrite = 2, // the base name, truncated
        FileLoggingAppendLatest = 3, // the newest "*log.log" of the folder, else a new one
    };

    // A file above this size (30 MiB) is zipped away and restarted; one of
    // exactly this size stays.
    static constexpr qint64 MaxLogFileSize = 31457280;

    static CLog *instance();
    static bool exists();
    static bool isDestroyed();

    // --- Life and configuration.
    bool initLogging(const CPath &folder, _Log_Level_ level, _Log_Channel_ channel,
        _File_Logging_Strategy_ strategy, bool perThreadLogging);
    // initLogging, then installs the message handler.
    bool startLogging(const CPath &folder, _Log_Level_ level, _Log_Channel_ channel,
        _File_Logging_Strategy_ strategy, bool perThreadLogging);
    // Uninstalls the handler and closes every file with a stop header.
    void stopLogging();
    // Removes the newest main file and opens a new one; the handler stays
    // uninstalled until start().
    void resetLogging();
    // Restarts from the settings: the data path's "logs", `logging-channel`,
    // `logging-per-thread` and `log-level`.
    bool reinitializeLogging();
    // With the same folder, channel and per-thread flag only the level changes
    // (files stay open); otherwise stop, tidy the folder, start.
    bool reinitializeLogging(
        const CPath &folder, _Log_Level_ level, _Log_Channel_ channel, bool perThreadLogging);

    // Values above LogLevelDebug are ignored.
    void changeLogLevel(unsigned int level);
    // Lock-free: asked before any formatting by every log call site.
    bool checkLogLevel(QtMsgType type) const;

    // Setters return the previous value.
    _Log_Level_ setLogLevel(_Log_Level_ level);
    _Log_Channel_ setLogChannel(_Log_Channel_ channel);
    _File_Logging_Strategy_ setFileLoggingStrategy(_File_Logging_Strategy_ strategy);
    bool setPerThreadLogging(bool perThreadLogging);
    bool setMinimalOutput(bool minimal);
    _Log_Level_ getLogLevel() const;
    _Log_Channel_ getLogChannel() const;
    _File_Logging_Strategy_ getFileLoggingStrategy() const;
    bool getPerThreadLogging() const;
    bool isMinimalOutput() const;
    QString getLogFileName() const;
    CPath getLoggingDir() const;
    QStringList getPerThreadLogFileNames() const;

    // "yyyyMMdd_hhmmss_log.log" for the current local second; when that file
    // exists in the logging folder, the name of the next free second.
    QString getUniqueFileName() const;
    // The newest "*log.log" file of the logging folder, leaving out names with
    // "shell", "fuse" or "Outlook"; empty when there is none.
    QString getLatestLogFile() const;

    // --- Message path.
    static void globalMessageHandler(
        QtMsgType type, const QMessageLogContext &context, const QString &text);
    // The text in UTF-8, possibly starting with a context marker.
    void messageHandler(QtMsgType type, const char *text);
    // While no logging runs (before it starts, after it stops): each line in
    // the normal line format on stderr, never with its raw context marker.
    static void consoleMessageHandler(
        QtMsgType type, const QMessageLogContext &context, const QString &text);
    // Installs consoleMessageHandler() unless another handler is installed.
    static void installConsoleHandler();

public slots:
    // Installs the message handler without changing the settings.
    void start();
    void stop();

protected:
    CLog();
    ~CLog() override;

    virtual void handleMessage(QtMsgType type, const char *text);
    void logMessage(const CLogContext &context, const QString &text, QtMsgType type);
    // The whole line without its line end: time, context, text, stack.
    QString formatLine(const CLogContext &context, const QString &text) const;
    // Writes one finished line (with its line end) to the thread's file.
    bool logMessageToFile(const CLogContext &context, const QByteArray &line);
    bool logHeaderToStream(const QString &header, QTextStream *stream);

    // Callers hold m_Mutex.
    QFile *getThreadLogFile(const QString &threadName, bool mayRotate = true);
    bool initLogFile(const QString &threadName);
    void closeLogFile(QFile *file);

private:
    void writeFatalDirectly(const char *text);
    void forgetLogFile(QFile *file);
    // Points the crash handler's SIGSEGV report at `fd` (see m_CrashFd).
    void redirectCrashReport(int fd);

    // Read without locking:
    std::atomic<int> m_Level {LogLevelWarning};
    std::atomic<int> m_Channel {LogChannelStdoutStderr};
    std::atomic<bool> m_PerThreadLogging {false};
    std::atomic<bool> m_MinimalOutput {false};

    // Recursive: a message raised while this thread writes a file (a failed
    // rotation, an assertion) gets in.
    mutable QRecursiveMutex m_Mutex;
    // Guarded by m_Mutex:
    _File_Logging_Strategy_ m_Strategy = FileLoggingUnique;
    const QString m_LogFileName;
    QStringList m_PerThreadLogFileNames;
    QFile *m_MainLogFile = nullptr;
    QHash<QString, QFile *> m_PerThreadLogFiles;
    CPath m_LoggingDir;
    // Files are written only between start and stop, so a message that was
    // already on its way when logging stopped cannot reopen a file.
    bool m_Started = false;
    // Set while a file is being opened: a message raised meanwhile cannot
    // open another.
    bool m_Opening = false;
    // One descriptor number, kept open for the life of the process, that the
    // crash handler writes its SIGSEGV report to. It is re-pointed (dup3) at
    // the main log file or back at standard error, so the number the signal
    // handler holds never becomes invalid or another file.
    int m_CrashFd = -1;
};

// The type kept in the process-wide holder; adds nothing.
class CLogSingleton : public CLog
{
public:
    CLogSingleton() = default;
    ~CLogSingleton() override = default;
};
