#pragma once

#include <atomic>

#include <QMutex>
#include <QObject>
#include <QString>

#include "kernel/Kernel.h"

class CLogContext;

// The agent's one logger, installed as Qt's process-wide message handler. Any
// thread may log at any time; a message is handled synchronously on the
// emitting thread. The level is read without locking (shouldLog() asks it
// before any formatting).
// PENDING(kernel): full logger (log files, per-thread files, rotation, restart from settings)
class CLog : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CLog)

public:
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
        LogChannelStdoutStderr = 2,
        LogChannelFile = 3,
        LogChannelFileAndConsole = 4,
    };

    static CLog *instance();
    static bool exists();
    static bool isDestroyed();

    bool checkLogLevel(QtMsgType type) const;
    void changeLogLevel(unsigned int level);
    _Log_Level_ setLogLevel(_Log_Level_ level);
    _Log_Level_ getLogLevel() const;
    _Log_Channel_ setLogChannel(_Log_Channel_ channel);
    _Log_Channel_ getLogChannel() const;
    bool setMinimalOutput(bool minimal);
    bool isMinimalOutput() const;

    static void globalMessageHandler(QtMsgType type, const QMessageLogContext &context,
                                     const QString &text);
    void messageHandler(QtMsgType type, const char *text);

public slots:
    void start();
    void stop();

protected:
    CLog();
    ~CLog() override;

    virtual void handleMessage(QtMsgType type, const char *text);
    void logMessage(const CLogContext &context, const QString &text, QtMsgType type);

private:
    std::atomic<int> m_Level{LogLevelWarning};
    std::atomic<int> m_Channel{LogChannelStdoutStderr};
    std::atomic<bool> m_MinimalOutput{false};
    // Guards the output; recursive so a message raised while one is being
    // handled on the same thread gets in.
    QRecursiveMutex m_Mutex;
    bool m_Handling = false;
};

// The type kept in the process-wide holder; adds nothing.
class CLogSingleton : public CLog
{
public:
    CLogSingleton() = default;
    ~CLogSingleton() override = default;
};
