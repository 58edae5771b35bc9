/*
 * Redirects Qt's message output into a list that tests can query. The installed handler is a
 * static function, so it finds the living capture through s_Active and appends an entry there. Two
 * locks are involved, taken in the order s_ActiveMutex, then m_Mutex: the first keeps the capture
 * alive during an append, the second guards its list. The query methods filter a copy obtained
 * from entries().
 */
#include "LogCapture.h"

#include <mutex>

#include "kernel/Context.h"

namespace {
// Task threads may still be logging while a test ends its capture: the
// capture is taken and dropped under this mutex, so no thread appends to a
// capture that is already gone.
std::mutex s_ActiveMutex;
CLogCapture *s_Active = nullptr; // guarded by s_ActiveMutex
}

CLogCapture::CLogCapture()
{
    {
        // Set before the handler is installed, so that the very first message already finds its
        // capture.
        std::lock_guard<std::mutex> guard(s_ActiveMutex);
        s_Active = this;
    }
    m_Previous = qInstallMessageHandler(&CLogCapture::handler);
}

CLogCapture::~CLogCapture()
{
    // New messages go to the previous handler first; a thread still inside handler() then either
    // finishes its append before the pointer is cleared or finds null.
    qInstallMessageHandler(m_Previous);
    std::lock_guard<std::mutex> guard(s_ActiveMutex);
    s_Active = nullptr;
}

void CLogCapture::handler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    QString message = text.trimmed();
    const CLogContext context = CLogContext::fromMessage(message, type);
    const QStringList stack = CContext::getStack();
    std::lock_guard<std::mutex> guard(s_ActiveMutex);
    if (!s_Active)
        return;
    QMutexLocker locker(&s_Active->m_Mutex);
    s_Active->m_Entries.append(Entry{type, context, message, stack});
}

QList<CLogCapture::Entry> CLogCapture::entries() const
{
    // Returns a snapshot, so callers can loop over it while other threads go on logging.
    QMutexLocker locker(&m_Mutex);
    return m_Entries;
}

QStringList CLogCapture::texts() const
{
    QStringList result;
    for (const Entry &e : entries())
        result << e.text;
    return result;
}

QList<CLogCapture::Entry> CLogCapture::withTag(const QString &tag) const
{
    QList<Entry> result;
    for (const Entry &e : entries()) {
        if (e.context.tag() == tag)
            result << e;
    }
    return result;
}

QStringList CLogCapture::assertConditions() const
{
    static const QString head = QStringLiteral("ASSERT: \"");
    static const QString tail = QStringLiteral("\" in file ");
    QStringList result;
    for (const Entry &e : withTag(QStringLiteral("[Assert]"))) {
        if (!e.text.startsWith(head))
            continue;
        // For 'ASSERT: "x > 0" in file a.cpp' the head takes 9 characters and the tail is found at
        // 14, so 5 characters, 'x > 0', are kept. Quotes inside a condition do not end it early.
        const int end = e.text.indexOf(tail, head.size());
        if (end >= 0)
            result << e.text.mid(head.size(), end - head.size());
    }
    return result;
}

bool CLogCapture::contains(const QString &fragment) const
{
    for (const Entry &e : entries()) {
        if (e.text.contains(fragment))
            return true;
    }
    return false;
}

void CLogCapture::clear()
{
    QMutexLocker locker(&m_Mutex);
    m_Entries.clear();
}
