/*
 * Carries a message's origin from the call site's marker to the finished log line. fromMessage()
 * cuts the marker off the text and builds a context from its four parts; toLogString() then lays
 * these out beside the thread fields. Each of the three constructors reads those fields from the
 * current thread, so a context has to be made on the thread that raised the message.
 */
#include "kernel/LogContext.h"

#include <QStringList>
#include <QVariant>

#include "kernel/Global.h"

namespace {
const QString kMarkerStart = QStringLiteral("<@[");
const QString kMarkerEnd = QStringLiteral("]@>");
const int kTagWidth = 10;
}

CLogContext::CLogContext()
{
    fillThreadFields();
}

CLogContext::CLogContext(const char *sourcePath, const char *function, unsigned line,
                         const QString &tag)
    : m_File(fileNameOf(sourcePath))
    , m_Function(QString::fromLatin1(function))
    , m_Line(QString::number(line))
    , m_Tag(tag)
{
    fillThreadFields();
}

CLogContext::CLogContext(const QString &file, const QString &function, const QString &line,
                         const QString &tag)
    : m_File(file)
    , m_Function(function)
    , m_Line(line)
    , m_Tag(tag)
{
    fillThreadFields();
}

CLogContext::~CLogContext() = default;

void CLogContext::fillThreadFields()
{
    // Keeps only the low 32 bits of the thread ID.
    m_ThreadId = QString::number(
        static_cast<quint32>(reinterpret_cast<quintptr>(getCurrentThreadID())));
    m_ThreadName = getCurrentThreadName();
    m_ThreadInfo = getCurrentThreadInfo().toString();
}

QString CLogContext::fileNameOf(const char *sourcePath)
{
    if (!sourcePath)
        return QString();
    const QString path = QString::fromLocal8Bit(sourcePath);
    // Keeping empty parts means the list has at least one element, so last() is valid even for an
    // empty path; "a/b/" gives an empty name.
    return path.split(QLatin1Char('/'), Qt::KeepEmptyParts).last();
}

QString CLogContext::qtMsgTypeToString(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("[QDebug]");
    case QtWarningMsg:
        return QStringLiteral("[QWarning]");
    case QtCriticalMsg:
        return QStringLiteral("[QCritical]");
    case QtFatalMsg:
        return QStringLiteral("[QFatal]");
    default:
        return QStringLiteral("[Qt]");
    }
}

CLogContext CLogContext::fromMessage(QString &text, QtMsgType type)
{
    if (text.isEmpty())
        return CLogContext();
    if (text.startsWith(kMarkerStart)) {
        // For "<@[[Info]|a.cpp|run|12]@> hi" end is 22: mid(3, 19) holds the four parts and
        // mid(26) leaves "hi". With another number of parts the text stays whole and the Qt type
        // serves as tag.
        const int end = text.indexOf(kMarkerEnd);
        if (end >= 0) {
            const QStringList parts =
                text.mid(3, end - 3).split(QLatin1Char('|'), Qt::KeepEmptyParts);
            if (parts.size() == 4) {
                // Skip "]@>" and the one blank the stream put behind it.
                text = text.mid(end + 4).trimmed();
                const QString tag = parts.at(0).isEmpty() ? qtMsgTypeToString(type) : parts.at(0);
                return CLogContext(parts.at(1), parts.at(2), parts.at(3), tag);
            }
        }
    }
    return CLogContext(QString(), QString(), QString(), qtMsgTypeToString(type));
}

QString CLogContext::toLogString(bool minimalOutput, bool perThreadLogging) const
{
    QString location;
    if (!m_File.isEmpty() || !m_Line.isEmpty() || !m_Function.isEmpty())
        location = QStringLiteral("%1:%2(%3)").arg(m_File, m_Function, m_Line);
    // Pads short tags so the columns line up: "[Info]" gets four blanks, "[Critical]" fills the
    // width exactly, and the longer "[QCritical]" is not cut.
    const QString tag = m_Tag.leftJustified(kTagWidth, QLatin1Char(' '), false);

    if (minimalOutput)
        return tag + QLatin1Char(' ') + location;
    if (!perThreadLogging) {
        if (m_ThreadInfo.isEmpty())
            return tag + QLatin1Char(' ') + m_ThreadName + QLatin1Char(' ') + location;
        return tag + QLatin1Char(' ') + m_ThreadName + QLatin1Char(' ') + m_ThreadInfo
            + QLatin1Char(' ') + location;
    }
    // Per-thread files carry the thread name in their file name.
    if (m_ThreadInfo.isEmpty())
        return tag + QLatin1Char(' ') + location;
    return tag + QLatin1Char(' ') + m_ThreadInfo + QLatin1Char(' ') + location;
}
