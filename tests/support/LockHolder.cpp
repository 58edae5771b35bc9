/*
 * Drives a helper process over its pipes: hold() starts it and collects its output until the lock
 * is reported, release() ends it, and probe() runs a separate short-lived one to its end.
 */
#include "LockHolder.h"

#include <QDeadlineTimer>

namespace {

QString lockHolderProgram()
{
    return QStringLiteral(KM_TEST_HELPERS_DIR "/lockholder");
}

} // namespace

CLockHolder::~CLockHolder()
{
    release();
}

bool CLockHolder::hold(const QString &path, bool write, int timeoutMs)
{
    m_Process.start(lockHolderProgram(),
        {path, write ? QStringLiteral("w") : QStringLiteral("r"), QStringLiteral("hold")});
    QDeadlineTimer deadline(timeoutMs);
    QByteArray output;
    // Output is added up across reads, because the report may arrive in pieces.
    while (!output.contains("LOCKED\n")) {
        if (deadline.hasExpired() || m_Process.state() == QProcess::NotRunning)
            return false;
        // Waits at least 1 ms, as the remaining time can reach 0 after the check above.
        m_Process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        output += m_Process.readAllStandardOutput();
    }
    return true;
}

void CLockHolder::release()
{
    if (m_Process.state() == QProcess::NotRunning)
        return;
    // Closing its input asks the helper to end. One still running after 10 seconds is killed, and
    // the system drops a process's fcntl locks when it ends.
    m_Process.closeWriteChannel();
    if (!m_Process.waitForFinished(10000)) {
        m_Process.kill();
        m_Process.waitForFinished(10000);
    }
}

QByteArray CLockHolder::probe(const QString &path, bool write)
{
    QProcess process;
    process.start(lockHolderProgram(),
        {path, write ? QStringLiteral("w") : QStringLiteral("r"), QStringLiteral("try")});
    if (!process.waitForFinished(10000))
        return QByteArray();
    return process.readAllStandardOutput().trimmed();
}
