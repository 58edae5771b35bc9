#include "kernel/Log.h"

#include <cstdio>

#include <QDateTime>
#include <QTextStream>

#include "kernel/LogContext.h"

Q_GLOBAL_STATIC(CLogSingleton, kmLog)

CLog *CLog::instance()
{
    return kmLog();
}

bool CLog::exists()
{
    return kmLog.exists() && !kmLog.isDestroyed();
}

bool CLog::isDestroyed()
{
    return kmLog.isDestroyed();
}

CLog::CLog() = default;

CLog::~CLog()
{
    stop();
}

bool CLog::checkLogLevel(QtMsgType type) const
{
    const int level = m_Level.load(std::memory_order_relaxed);
    switch (type) {
    case QtDebugMsg:
        return level >= LogLevelDebug;
    case QtWarningMsg:
        return level >= LogLevelWarning;
    case QtCriticalMsg:
        return level >= LogLevelCritical;
    case QtFatalMsg:
        return level >= LogLevelFatal;
    default:
        return false;
    }
}

void CLog::changeLogLevel(unsigned int level)
{
    if (level <= LogLevelDebug && static_cast<int>(level) != m_Level.load())
        m_Level.store(static_cast<int>(level));
}

CLog::_Log_Level_ CLog::setLogLevel(_Log_Level_ level)
{
    return static_cast<_Log_Level_>(m_Level.exchange(level));
}

CLog::_Log_Level_ CLog::getLogLevel() const
{
    return static_cast<_Log_Level_>(m_Level.load());
}

CLog::_Log_Channel_ CLog::setLogChannel(_Log_Channel_ channel)
{
    return static_cast<_Log_Channel_>(m_Channel.exchange(channel));
}

CLog::_Log_Channel_ CLog::getLogChannel() const
{
    return static_cast<_Log_Channel_>(m_Channel.load());
}

bool CLog::setMinimalOutput(bool minimal)
{
    return m_MinimalOutput.exchange(minimal);
}

bool CLog::isMinimalOutput() const
{
    return m_MinimalOutput.load();
}

void CLog::start()
{
    QMutexLocker locker(&m_Mutex);
    qInstallMessageHandler(nullptr);
    m_Handling = false;
    qInstallMessageHandler(&CLog::globalMessageHandler);
}

void CLog::stop()
{
    QMutexLocker locker(&m_Mutex);
    m_Handling = false;
    qInstallMessageHandler(nullptr);
}

void CLog::globalMessageHandler(QtMsgType type, const QMessageLogContext &context,
                                const QString &text)
{
    Q_UNUSED(context)
    const QByteArray utf8 = text.toUtf8();
    if (CLog *log = instance())
        log->messageHandler(type, utf8.constData());
}

void CLog::messageHandler(QtMsgType type, const char *text)
{
    QMutexLocker locker(&m_Mutex);
    if (!m_Handling) {
        m_Handling = true;
        handleMessage(type, text);
        m_Handling = false;
        return;
    }
    // A message raised by the handling itself: anything deeper goes to Qt's
    // default output.
    qInstallMessageHandler(nullptr);
    if (type != QtFatalMsg) {
        handleMessage(type, text);
    } else {
        std::FILE *out = m_Channel.load() == LogChannelStdout ? stdout : stderr;
        std::fprintf(out, "[QFatal] %s", text);
        std::fflush(out);
    }
    m_Handling = false;
    qInstallMessageHandler(&CLog::globalMessageHandler);
}

void CLog::handleMessage(QtMsgType type, const char *text)
{
    if (!checkLogLevel(type))
        return;
    QString message = QString::fromUtf8(text).trimmed();
    const CLogContext context = CLogContext::fromMessage(message, type);
    logMessage(context, message, type);
}

void CLog::logMessage(const CLogContext &context, const QString &text, QtMsgType type)
{
    std::FILE *out = nullptr;
    switch (m_Channel.load()) {
    case LogChannelStdout:
        out = stdout;
        break;
    case LogChannelStderr:
        out = stderr;
        break;
    case LogChannelStdoutStderr:
    case LogChannelFileAndConsole:
        out = type == QtDebugMsg ? stdout : stderr;
        break;
    default:
        return;
    }
    const bool minimal = m_MinimalOutput.load();
    const QString time = QDateTime::currentDateTime().toString(
        minimal ? QStringLiteral("mm:ss.zzz") : QStringLiteral("yy-MM-dd hh:mm:ss.zzz"));
    QTextStream stream(out);
    stream << time << ' ' << context.toLogString(minimal, false) << ' ' << text << '\n';
    stream.flush();
}
