/*
 * Decides whether a message is wanted and opens its stream with the context marker that
 * CLogContext::fromMessage() later parses.
 */
#include "kernel/Logging.h"

#include "kernel/Log.h"
#include "kernel/LogContext.h"

bool shouldLog(QtMsgType type, const QString &tag)
{
    Q_UNUSED(tag)
    CLog *log = CLog::instance();
    // Once the logger is gone at exit, let everything through to Qt's output.
    return log ? log->checkLogLevel(type) : true;
}

QDebug getLogMessageTemplate(const char *sourceFile, const char *function, unsigned line,
                             QtMsgType type, const QString &tag)
{
    QDebug stream(type);
    // Without this the marker would be streamed in quotes, and fromMessage(), which expects it at
    // the very start, would not find it.
    stream.noquote();
    const QString marker = QStringLiteral("<@[%1|%2|%3|%4]@>")
                               .arg(tag, CLogContext::fileNameOf(sourceFile),
                                    function ? QString::fromLatin1(function) : QString(),
                                    QString::number(line));
    stream << marker;
    return stream;
}
