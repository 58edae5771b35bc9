#include "kernel/Log.h"

#include <cstdio>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include "kernel/Context.h"
#include "kernel/Global.h"
#include "kernel/LogArchiver.h"
#include "kernel/LogContext.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "misc/CrashHandler.h"
#include "misc/FileOps.h"

Q_GLOBAL_STATIC(CLogSingleton, kmLog)

namespace {
// The length comes from the array: QLatin1String(const char *) measures with
// strlen(), which only GCC folds at compile time.
template<int N>
const QLatin1String logLiteral(const char (&text)[N])
{
    return QLatin1String(text, N - 1);
}

// Constant-initialised, so a message logged from a static constructor finds them.
const QLatin1String kMainLogFileName = logLiteral("log.log");
// Line times are "yy-MM-dd hh:mm:ss.zzz", or "mm:ss.zzz" with minimal output;
// the milliseconds are added by lineTime().
const QLatin1String kLineTimeFormat = logLiteral("yy-MM-dd hh:mm:ss");
const QLatin1String kMinimalLineTimeFormat = logLiteral("mm:ss");
// Header times use a colon before the milliseconds.
const QLatin1String kHeaderTimeFormat = logLiteral("yy-MM-dd hh:mm:ss:zzz");
const QLatin1String kFileNameTimeFormat = logLiteral("yyyyMMdd_hhmmss");
constexpr int kHeaderRuleWidth = 80;

// How deep this thread is inside messageHandler(). Qt already sends a message
// raised inside the installed handler on the same thread straight to standard
// error; this covers calls that reach messageHandler() directly. A message
// raised while one is handled (depth 1) is handled once more; anything deeper
// goes to standard error. Per thread, so other threads keep logging meanwhile.
thread_local int t_HandlingDepth = 0;

QDateTime localNow()
{
    return QDateTime::fromMSecsSinceEpoch(
        CClock::instance()->currentMSecsSinceEpoch(), Qt::LocalTime);
}

// Converting to local time asks the C library for the zone, which stats
// /etc/localtime under a process-wide lock, several times per call. So each
// thread formats a second once and adds the milliseconds by hand. Zone
// offsets are whole seconds, so local seconds start with UTC ones.
// Set when this thread's cache below is destroyed: a line logged later in
// the thread's exit (by another thread-local object's destructor) must not
// read it. Trivially destructible, so it stays readable until the end.
thread_local bool t_LogLineTimeCacheGone = false;

struct CLogLineTimeCache
{
    qint64 second = std::numeric_limits<qint64>::min();
    bool minimal = false;
    QString text;
    ~CLogLineTimeCache() { t_LogLineTimeCacheGone = true; }
};

QString lineTime(bool minimal)
{
    const qint64 msecs = CClock::instance()->currentMSecsSinceEpoch();
    const qint64 second = msecs >= 0 ? msecs / 1000 : (msecs - 999) / 1000;
    QString secondText;
    if (t_LogLineTimeCacheGone) {
        secondText = QDateTime::fromMSecsSinceEpoch(second * 1000, Qt::LocalTime)
                         .toString(minimal ? kMinimalLineTimeFormat : kLineTimeFormat);
    } else {
        thread_local CLogLineTimeCache cache;
        if (second != cache.second || minimal != cache.minimal) {
            cache.text = QDateTime::fromMSecsSinceEpoch(second * 1000, Qt::LocalTime)
                             .toString(minimal ? kMinimalLineTimeFormat : kLineTimeFormat);
            cache.second = second;
            cache.minimal = minimal;
        }
        secondText = cache.text;
    }
    const int millis = static_cast<int>(msecs - second * 1000);
    QString text;
    text.reserve(secondText.size() + 4);
    text += secondText;
    text += QLatin1Char('.');
    text += QLatin1Char('0' + millis / 100);
    text += QLatin1Char('0' + millis / 10 % 10);
    text += QLatin1Char('0' + millis % 10);
    return text;
}

// One write per line: stdio locks the stream for it, so lines of different
// threads never interleave.
void writeConsole(std::FILE *out, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), out);
    std::fflush(out);
}

CPath pathIn(const CPath &folder, const QString &name)
{
    return CPath(folder).append(CPath(name));
}
} // namespace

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

CLog::CLog()
    : m_LogFileName(kMainLogFileName)
{
    // The logger writes its stop headers at process exit: make the system
    // clock exist first so that it is destroyed after the logger.
    CClock::instance();
}

CLog::~CLog()
{
    stopLogging();
}

// --- Life and configuration.

bool CLog::initLogging(const CPath &folder, _Log_Level_ level, _Log_Channel_ channel,
    _File_Logging_Strategy_ strategy, bool perThreadLogging)
{
    QMutexLocker locker(&m_Mutex);
    m_LoggingDir = folder;
    m_Level.store(level);
    m_Channel.store(channel);
    m_Strategy = strategy;
    m_PerThreadLogging.store(perThreadLogging);
    return true;
}

bool CLog::startLogging(const CPath &folder, _Log_Level_ level, _Log_Channel_ channel,
    _File_Logging_Strategy_ strategy, bool perThreadLogging)
{
    QMutexLocker locker(&m_Mutex);
    const bool result = initLogging(folder, level, channel, strategy, perThreadLogging);
    start();
    return result;
}

void CLog::start()
{
    QMutexLocker locker(&m_Mutex);
    m_Started = true;
    qInstallMessageHandler(nullptr);
    qInstallMessageHandler(&CLog::globalMessageHandler);
}

void CLog::stop()
{
    stopLogging();
}

void CLog::stopLogging()
{
    QMutexLocker locker(&m_Mutex);
    m_Started = false;
    // The console output takes over; a handler someone else installed stays.
    const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(previous != &CLog::globalMessageHandler ? previous : &CLog::consoleMessageHandler);

    if (m_MainLogFile) {
        closeLogFile(m_MainLogFile);
        delete m_MainLogFile;
        m_MainLogFile = nullptr;
    }
    for (QFile *file : qAsConst(m_PerThreadLogFiles))
        closeLogFile(file);
    qDeleteAll(m_PerThreadLogFiles);
    m_PerThreadLogFiles.clear();
    m_PerThreadLogFileNames.clear();
}

void CLog::resetLogging()
{
    QMutexLocker locker(&m_Mutex);
    const QString latest = getLatestLogFile();
    stopLogging();
    if (!latest.isEmpty())
        CFileOps::remove(pathIn(m_LoggingDir, latest));
    initLogFile(QString());
}

bool CLog::reinitializeLogging()
{
    // Read before the logger takes any lock: the settings store has its own,
    // and a read may log.
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return false;
    const CPath folder = settings->localLogsFolder();
    // The channel words are listed in the order of _Log_Channel_.
    const auto channel
        = static_cast<_Log_Channel_>(settings->getSettingAsInt(CSetting::LOGGING_CHANNEL));
    const bool perThreadLogging = settings->getSettingAsBool(CSetting::LOGGING_PER_THREAD);
    // "debug", "warning", "critical", "fatal", "none" run the other way round.
    _Log_Level_ level = LogLevelWarning;
    switch (settings->getSettingAsInt(CSetting::LOG_LEVEL)) {
    case 0:
        level = LogLevelDebug;
        break;
    case 1:
        level = LogLevelWarning;
        break;
    case 2:
        level = LogLevelCritical;
        break;
    case 3:
        level = LogLevelFatal;
        break;
    case 4:
        level = LogLevelNone;
        break;
    default:
        break;
    }
    return reinitializeLogging(folder, level, channel, perThreadLogging);
}

bool CLog::reinitializeLogging(
    const CPath &folder, _Log_Level_ level, _Log_Channel_ channel, bool perThreadLogging)
{
    CPath previousFolder;
    {
        QMutexLocker locker(&m_Mutex);
        // A stopped log (the wipe-out stops it and removes its folder) starts
        // again even with the same folder.
        if (m_Started && m_LoggingDir == folder && m_Channel.load() == channel
            && m_PerThreadLogging.load() == perThreadLogging) {
            if (m_Level.load() != level)
                m_Level.store(level);
            return true;
        }
        previousFolder = m_LoggingDir;
    }

    stopLogging();
    bool crashReportCollected = false;
    if (ILogArchiver *archiver = ILogArchiver::get())
        archiver->saveAndBackupLogs(previousFolder, folder, crashReportCollected);
    // Per-thread files start afresh; a single log continues the newest one.
    return startLogging(folder, level, channel,
        perThreadLogging ? FileLoggingOverwrite : FileLoggingAppendLatest, perThreadLogging);
}

void CLog::changeLogLevel(unsigned int level)
{
    if (level <= LogLevelDebug && static_cast<int>(level) != m_Level.load())
        m_Level.store(static_cast<int>(level));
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
        // Qt's info type never passes.
        return false;
    }
}

CLog::_Log_Level_ CLog::setLogLevel(_Log_Level_ level)
{
    return static_cast<_Log_Level_>(m_Level.exchange(level));
}

CLog::_Log_Channel_ CLog::setLogChannel(_Log_Channel_ channel)
{
    return static_cast<_Log_Channel_>(m_Channel.exchange(channel));
}

CLog::_File_Logging_Strategy_ CLog::setFileLoggingStrategy(_File_Logging_Strategy_ strategy)
{
    QMutexLocker locker(&m_Mutex);
    const _File_Logging_Strategy_ previous = m_Strategy;
    m_Strategy = strategy;
    return previous;
}

bool CLog::setPerThreadLogging(bool perThreadLogging)
{
    return m_PerThreadLogging.exchange(perThreadLogging);
}

bool CLog::setMinimalOutput(bool minimal)
{
    return m_MinimalOutput.exchange(minimal);
}

CLog::_Log_Level_ CLog::getLogLevel() const
{
    return static_cast<_Log_Level_>(m_Level.load());
}

CLog::_Log_Channel_ CLog::getLogChannel() const
{
    return static_cast<_Log_Channel_>(m_Channel.load());
}

CLog::_File_Logging_Strategy_ CLog::getFileLoggingStrategy() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Strategy;
}

bool CLog::getPerThreadLogging() const
{
    return m_PerThreadLogging.load();
}

bool CLog::isMinimalOutput() const
{
    return m_MinimalOutput.load();
}

QString CLog::getLogFileName() const
{
    return m_LogFileName;
}

CPath CLog::getLoggingDir() const
{
    QMutexLocker locker(&m_Mutex);
    return m_LoggingDir;
}

QStringList CLog::getPerThreadLogFileNames() const
{
    QMutexLocker locker(&m_Mutex);
    return m_PerThreadLogFileNames;
}

QString CLog::getUniqueFileName() const
{
    QMutexLocker locker(&m_Mutex);
    QString name;
    // While the current second's name is taken, wait for the clock to move on.
    do {
        name = localNow().toString(kFileNameTimeFormat) + QLatin1Char('_') + m_LogFileName;
    } while (CFileOps::exists(pathIn(m_LoggingDir, name)));
    return name;
}

QString CLog::getLatestLogFile() const
{
    QMutexLocker locker(&m_Mutex);
    const QDir folder(m_LoggingDir.absolutePathAndName(false, false));
    if (m_LoggingDir.isEmpty() || !folder.exists())
        return QString();
    const QStringList names = folder.entryList({QLatin1Char('*') + m_LogFileName},
        QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Time);
    for (const QString &name : names) {
        // Logs of the shell extension and other helpers share the folder.
        if (name.contains(QLatin1String("shell")) || name.contains(QLatin1String("fuse"))
            || name.contains(QLatin1String("Outlook")))
            continue;
        return name;
    }
    return QString();
}

// --- Message path.

void CLog::globalMessageHandler(
    QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    Q_UNUSED(context) // the context travels in the text's marker
    const QByteArray utf8 = text.toUtf8();
    if (CLog *log = instance())
        log->messageHandler(type, utf8.constData());
}

void CLog::consoleMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    Q_UNUSED(context) // the context travels in the text's marker
    QString message = text.trimmed();
    const CLogContext logContext = CLogContext::fromMessage(message, type);
    // Made here when nothing has logged yet (Qt's own warnings at start-up),
    // so that the line gets its time and tag; only after its destruction at
    // exit does a line go out as it came.
    CLog *log = isDestroyed() ? nullptr : instance();
    if (log && !log->checkLogLevel(type))
        return;
    const QString line = log ? log->formatLine(logContext, message) : message;
    writeConsole(stderr, line.toUtf8() + '\n');
}

void CLog::installConsoleHandler()
{
    // Installing none puts Qt's own output back and hands out the handler
    // before; the second call hands out Qt's own output itself.
    const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    const QtMessageHandler qtOutput = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(previous == qtOutput ? &CLog::consoleMessageHandler : previous);
}

void CLog::messageHandler(QtMsgType type, const char *text)
{
    if (t_HandlingDepth >= 2) {
        // As Qt's default output would: the text and a line end on stderr.
        writeConsole(stderr, QByteArray(text) + '\n');
        return;
    }
    ++t_HandlingDepth;
    if (t_HandlingDepth == 2 && type == QtFatalMsg)
        writeFatalDirectly(text);
    else
        handleMessage(type, text);
    --t_HandlingDepth;
}

void CLog::writeFatalDirectly(const char *text)
{
    const QByteArray bytes = QByteArray("[QFatal] ") + text;
    switch (m_Channel.load()) {
    case LogChannelStdout:
        writeConsole(stdout, bytes);
        break;
    case LogChannelStderr:
    case LogChannelStdoutStderr:
        writeConsole(stderr, bytes);
        break;
    case LogChannelFile:
    case LogChannelFileAndConsole: {
        QMutexLocker locker(&m_Mutex);
        if (m_MainLogFile && m_MainLogFile->isOpen()) {
            m_MainLogFile->write(bytes);
            m_MainLogFile->flush();
        }
        break;
    }
    default:
        break;
    }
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
    const int channel = m_Channel.load();
    if (channel < LogChannelStdout || channel > LogChannelFileAndConsole)
        return;
    // Formatted before any lock is taken; only the file write is serialised.
    const QByteArray line = formatLine(context, text).toUtf8() + '\n';
    std::FILE *console = type == QtDebugMsg ? stdout : stderr;
    switch (channel) {
    case LogChannelStdout:
        writeConsole(stdout, line);
        break;
    case LogChannelStderr:
        writeConsole(stderr, line);
        break;
    case LogChannelStdoutStderr:
        writeConsole(console, line);
        break;
    case LogChannelFile:
        logMessageToFile(context, line);
        break;
    case LogChannelFileAndConsole:
        logMessageToFile(context, line);
        writeConsole(console, line);
        break;
    }
}

QString CLog::formatLine(const CLogContext &context, const QString &text) const
{
    const bool minimal = m_MinimalOutput.load(std::memory_order_relaxed);
    QString line = lineTime(minimal);
    line += QLatin1Char(' ');
    line += context.toLogString(minimal, m_PerThreadLogging.load(std::memory_order_relaxed));
    line += QLatin1Char(' ');
    line += text;
    const QStringList stack = CContext::getStack();
    if (!stack.isEmpty()) {
        line += QLatin1String(" Stack: ");
        line += stack.join(QLatin1Char(';'));
    }
    return line;
}

bool CLog::logMessageToFile(const CLogContext &context, const QByteArray &line)
{
    QMutexLocker locker(&m_Mutex);
    if (!m_Started)
        return false;
    QFile *file = getThreadLogFile(context.threadName());
    if (!file || !file->isOpen())
        return false;
    // Flushed per line, so a crash loses nothing already logged.
    const bool written = file->write(line) == line.size();
    return file->flush() && written;
}

bool CLog::logHeaderToStream(const QString &header, QTextStream *stream)
{
    if (!stream)
        return false;
    stream->setCodec("UTF-8");
    stream->setGenerateByteOrderMark(false);
    const QString rule(kHeaderRuleWidth, QLatin1Char('-'));
    *stream << rule << header << rule << '\n';
    stream->flush();
    return true;
}

// --- Files.

QFile *CLog::getThreadLogFile(const QString &threadName, bool mayRotate)
{
    QMutexLocker locker(&m_Mutex);
    const bool main = threadName.isEmpty() || !m_PerThreadLogging.load();
    QFile *file = nullptr;
    if (main) {
        if (!m_MainLogFile)
            initLogFile(QString());
        file = m_MainLogFile;
    } else {
        if (!m_PerThreadLogFiles.contains(threadName))
            initLogFile(threadName);
        file = m_PerThreadLogFiles.value(threadName);
    }

    // Only one rotation per message: when the archive cannot be written the
    // strategy may open the same large file again.
    ILogArchiver *archiver = ILogArchiver::get();
    if (!mayRotate || !file || !file->isOpen() || file->size() <= MaxLogFileSize || !archiver)
        return file;

    closeLogFile(file);
    const CPath path = CPath::fromNative(QFileInfo(file->fileName()).absoluteFilePath());
    if (!archiver->backupLog(path, m_LoggingDir))
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    forgetLogFile(file);
    return getThreadLogFile(threadName, false);
}

void CLog::forgetLogFile(QFile *file)
{
    if (file == m_MainLogFile) {
        m_MainLogFile = nullptr;
    } else {
        const QString threadName = m_PerThreadLogFiles.key(file);
        m_PerThreadLogFiles.remove(threadName);
        m_PerThreadLogFileNames.removeOne(QFileInfo(file->fileName()).fileName());
    }
    delete file;
}

bool CLog::initLogFile(const QString &threadName)
{
    QMutexLocker locker(&m_Mutex);
    if (m_Opening)
        return false;
    m_Opening = true;

    const QString baseName
        = threadName.isEmpty() ? m_LogFileName : threadName + QStringLiteral(".log");
    QString fileName;
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text;
    switch (m_Strategy) {
    case FileLoggingUnique:
        fileName = getUniqueFileName();
        break;
    case FileLoggingAppend:
        fileName = baseName;
        break;
    case FileLoggingOverwrite:
        fileName = baseName;
        mode = QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text;
        break;
    case FileLoggingAppendLatest:
        fileName = getLatestLogFile();
        if (fileName.isEmpty())
            fileName = getUniqueFileName();
        break;
    default:
        m_Opening = false;
        return false;
    }

    // A folder that cannot be made shows as a failed open. Logs may hold
    // paths and names of the user's files: owner only, whatever the umask.
    if (!QDir(m_LoggingDir.absolutePathAndName()).exists()) {
        CFileOps::mkpath(m_LoggingDir);
        QFile::setPermissions(m_LoggingDir.absolutePathAndName(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    auto *file = new QFile(pathIn(m_LoggingDir, fileName).absolutePathAndName(false, false));
    if (!file->open(mode)) {
        delete file;
        m_Opening = false;
        return false;
    }
    CFileOps::setPermissions(*file, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (threadName.isEmpty()) {
        m_MainLogFile = file;
        redirectCrashReport(file->handle());
    } else {
        m_PerThreadLogFiles.insert(threadName, file);
        m_PerThreadLogFileNames.append(fileName);
    }

    QTextStream stream(file);
    logHeaderToStream(
        QStringLiteral("\nStart logging: %1\n").arg(localNow().toString(kHeaderTimeFormat)),
        &stream);
    file->flush();
    m_Opening = false;
    return true;
}

void CLog::closeLogFile(QFile *file)
{
    QMutexLocker locker(&m_Mutex);
    if (!file || !file->isOpen())
        return;
    QTextStream stream(file);
    logHeaderToStream(
        QStringLiteral("\nStop logging: %1\n").arg(localNow().toString(kHeaderTimeFormat)),
        &stream);
    if (file == m_MainLogFile)
        redirectCrashReport(STDERR_FILENO);
    file->close();
}

void CLog::redirectCrashReport(int fd)
{
    if (fd < 0)
        return;
    if (m_CrashFd < 0) {
        m_CrashFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (m_CrashFd < 0)
            return;
    } else if (::dup3(fd, m_CrashFd, O_CLOEXEC) < 0) {
        return;
    }
    CCrashHandler::setCrashDescriptor(m_CrashFd);
}
