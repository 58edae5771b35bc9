/*
 * Records raw return addresses in the constructor and turns them into text only when getStack() is
 * called, which the stream operator does on printing.
 */
#include "misc/CallStack.h"

#include <cstdlib>
#include <cstring>

#include <execinfo.h>

#include <QDebug>

#include "kernel/Global.h"

CCallStack::CCallStack(int maxFrames)
{
    std::memset(m_Frames, 0, sizeof(m_Frames));
    const int captured = backtrace(m_Frames, MaxFrames);
    // With 20 frames captured, a limit of 5 keeps 5, while 0 or 30 keeps all 20.
    m_Count = (maxFrames <= 0 || maxFrames > captured) ? captured : maxFrames;
}

QStringList CCallStack::getStack() const
{
    QStringList lines;
    if (m_Count <= 0)
        return lines;
    // One allocated block holds all the strings, so a single free releases it. On failure it is
    // null, and the lines then carry only their index.
    char **symbols = backtrace_symbols(m_Frames, m_Count);
    for (int i = 0; i < m_Count; ++i) {
        const QString frame = symbols ? QString::fromLatin1(symbols[i]) : QString();
        lines << QStringLiteral("[bt] %1 %2").arg(i, 3, 10, QLatin1Char(' ')).arg(frame);
    }
    std::free(symbols);
    return lines;
}

QDebug operator<<(QDebug stream, const CCallStack &stack)
{
    stream.nospace();
    stream.noquote() << QStringLiteral("Callstack for \"%1\"(%2):\n%3")
                            .arg(getCurrentThreadName())
                            .arg(static_cast<quint32>(
                                reinterpret_cast<quintptr>(getCurrentThreadID())))
                            .arg(stack.getStack().join(QLatin1Char('\n')));
    stream.space();
    return stream;
}
