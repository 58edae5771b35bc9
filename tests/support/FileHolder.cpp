/*
 * Runs a helper process that holds a file open; start() returns true only after its READY line,
 * and stop() closes its input, then waits for exit.
 */
#include "support/FileHolder.h"

#include "support/TestPaths.h"

CFileHolder::~CFileHolder()
{
    if (m_Process.state() != QProcess::NotRunning)
        stop();
}

bool CFileHolder::start(const QString &path)
{
    m_Process.start(testHelperPath(QStringLiteral("fileholder")), {QStringLiteral("r"), path});
    return m_Process.waitForStarted(10000) && m_Process.waitForReadyRead(10000)
        && m_Process.readLine().trimmed() == "READY";
}

bool CFileHolder::stop()
{
    m_Process.closeWriteChannel();
    return m_Process.waitForFinished(10000);
}
