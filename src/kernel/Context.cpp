#include "kernel/Context.h"

#include <QString>
#include <QVarLengthArray>

namespace {

// One thread's frames, bottom first. Operations nest a few levels deep, so
// the frames nearly always stay in the inline buffer.
struct CContextThreadStack
{
    QVarLengthArray<CContext::CContextInfo, 32> frames;
    ~CContextThreadStack();
};

// Trivially destructible, so it can still be read while the thread's other
// thread-local objects are being destroyed: a line logged by a late
// destructor then simply carries no stack.
thread_local bool contextThreadStackGone = false;
thread_local CContextThreadStack contextThreadStack;

CContextThreadStack::~CContextThreadStack()
{
    contextThreadStackGone = true;
}

} // namespace

CContext::CContext(const char *file, const char *function, int line)
{
    m_Info.file = file;
    m_Info.function = function;
    m_Info.line = line;
    if (m_Info.isEmpty() || contextThreadStackGone)
        return;
    contextThreadStack.frames.append(m_Info);
}

CContext::~CContext()
{
    if (m_Info.isEmpty() || contextThreadStackGone)
        return;
    // Contexts are scoped, so the top is this context's own frame.
    if (!contextThreadStack.frames.isEmpty())
        contextThreadStack.frames.removeLast();
}

QStringList CContext::getStack()
{
    QStringList result;
    if (contextThreadStackGone)
        return result;
    const auto &frames = contextThreadStack.frames;
    for (int i = frames.size() - 1; i >= 0; --i) {
        const CContextInfo &frame = frames.at(i);
        if (frame.isEmpty())
            continue;
        const QString text = QStringLiteral("%1:%2:%3")
                                 .arg(QString::fromUtf8(frame.file), QString::fromUtf8(frame.function))
                                 .arg(frame.line);
        result.append(text.section(QLatin1Char('/'), -1));
    }
    return result;
}
