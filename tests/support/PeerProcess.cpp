/*
 * Starts a helper program in a private folder and follows it through the lines it prints. Output
 * passes from the process into m_Partial, then as whole lines into m_Lines, where m_Next marks the
 * first line waitForLine() has not yet looked at. start() resets all three, so each run is matched
 * on its own output, while the folder and its data stay for the next run. The waits block on the
 * process itself and do not spin an event loop.
 */
#include "PeerProcess.h"

#include <signal.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include "TestPaths.h"

CPeerProcess::CPeerProcess(const QString &user, const QString &device)
    : m_User(user)
    , m_Device(device)
{
}

CPeerProcess::~CPeerProcess()
{
    // The process must be gone before the members are destroyed, as the temporary folder it works
    // in is removed with them.
    if (isRunning())
        kill();
}

bool CPeerProcess::start(
    const QString &otherUser, const QString &otherDevice, const QString &spaceUrl, const QString &keyPin,
    int timeoutMs)
{
    if (!isValid() || isRunning()) {
        m_LastError = QStringLiteral("no folder, or already running");
        return false;
    }
    const QDir folder(m_Folder.path());
    // mkpath() also succeeds for a folder that exists, which lets a restart reuse the data of the
    // run before.
    for (const char *sub : {"user", "run", "tmp", "agent"}) {
        if (!folder.mkpath(QLatin1String(sub))) {
            m_LastError = QStringLiteral("cannot make ") + QLatin1String(sub);
            return false;
        }
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), folder.filePath(QStringLiteral("user")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder.filePath(QStringLiteral("run")));
    environment.insert(QStringLiteral("TMPDIR"), folder.filePath(QStringLiteral("tmp")));
    m_Process.setProcessEnvironment(environment);
    m_Process.setProcessChannelMode(QProcess::SeparateChannels);
    // Appending keeps the errors of earlier runs, so errorTail() can reach back past a restart.
    m_Process.setStandardErrorFile(folder.filePath(QStringLiteral("stderr.log")), QIODevice::Append);
    m_Lines.clear();
    m_Next = 0;
    m_Partial.clear();
    // The arguments are positional, so an unset block size is passed as "-" to keep the key pin in
    // its place.
    m_Process.start(testHelperPath(QStringLiteral("e2epeer")),
        {folder.filePath(QStringLiteral("agent")), m_User, m_Device, otherUser, otherDevice, spaceUrl,
            m_BlockSize.isEmpty() ? QStringLiteral("-") : m_BlockSize, keyPin});
    if (!m_Process.waitForStarted(timeoutMs)) {
        m_LastError = QStringLiteral("did not start: ") + m_Process.errorString();
        return false;
    }
    QString database;
    // DB has to be waited for before READY: waitForLine() passes over lines that do not match, so
    // the other order would lose the database path. Each wait gets the full timeout, so start()
    // can take about three times timeoutMs.
    if (!waitForLine(QRegularExpression(QStringLiteral("^DB ")), timeoutMs, &database)) {
        m_LastError = QStringLiteral("no database: ") + m_LastError;
        return false;
    }
    m_DatabasePath = database.mid(3);
    QString ready;
    if (!waitForLine(QRegularExpression(QStringLiteral("^READY ")), timeoutMs, &ready)) {
        m_LastError = QStringLiteral("no READY: ") + m_LastError;
        return false;
    }
    m_SpaceFolder = ready.mid(6);
    return true;
}

// Returns true when bytes were read, even if they completed no line. With "READY /a\nID" one line
// is stored and "ID" stays in m_Partial for the next read. Decoding whole lines only also keeps a
// UTF-8 character split between two reads intact.
bool CPeerProcess::readLines(int timeoutMs)
{
    if (m_Process.bytesAvailable() == 0 && !m_Process.waitForReadyRead(timeoutMs))
        return false;
    m_Partial += m_Process.readAllStandardOutput();
    int end;
    while ((end = m_Partial.indexOf('\n')) >= 0) {
        m_Lines << QString::fromUtf8(m_Partial.left(end)).trimmed();
        m_Partial.remove(0, end + 1);
    }
    return true;
}

bool CPeerProcess::waitForLine(const QRegularExpression &pattern, int timeoutMs, QString *line)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // A line is used up whether it matches or not, so a later wait never returns to it.
        while (m_Next < m_Lines.size()) {
            const QString candidate = m_Lines.at(m_Next++);
            if (pattern.match(candidate).hasMatch()) {
                if (line)
                    *line = candidate;
                return true;
            }
        }
        // Checked after the stored lines, so a line that arrived with the last read still counts
        // when the time is up.
        if (deadline.hasExpired()) {
            m_LastError = QStringLiteral("no line matching %1 in time").arg(pattern.pattern());
            return false;
        }
        // A failed read alone may be just a timeout; it means the end only when the process is no
        // longer running.
        if (!readLines(int(qMax<qint64>(1, deadline.remainingTime()))) && !isRunning()) {
            m_LastError = QStringLiteral("the peer ended (exit %1) before a line matching %2")
                              .arg(m_Process.exitCode())
                              .arg(pattern.pattern());
            return false;
        }
    }
}

bool CPeerProcess::waitUntilIdle(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Searches from the newest line back and stops at the first IDLE or BUSY. It neither uses
        // nor moves m_Next, so lines already matched or skipped still tell the state.
        for (int i = m_Lines.size() - 1; i >= 0; --i) {
            if (m_Lines.at(i) == QLatin1String("IDLE"))
                return true;
            if (m_Lines.at(i) == QLatin1String("BUSY"))
                break;
        }
        if (deadline.hasExpired()) {
            m_LastError = QStringLiteral("not idle in time");
            return false;
        }
        if (!readLines(int(qMax<qint64>(1, deadline.remainingTime()))) && !isRunning()) {
            m_LastError = QStringLiteral("the peer ended (exit %1) before it was idle").arg(m_Process.exitCode());
            return false;
        }
    }
}

void CPeerProcess::skipLines()
{
    // Takes in what has already arrived without waiting, so that those lines are skipped too.
    while (m_Process.bytesAvailable() > 0 && readLines(0)) {
    }
    m_Next = m_Lines.size();
}

bool CPeerProcess::stop(int timeoutMs)
{
    // A peer that ended earlier is judged by how it ended, so a crash before this call still gives
    // false.
    if (!isRunning())
        return m_Process.exitStatus() == QProcess::NormalExit && m_Process.exitCode() == 0;
    ::kill(pid_t(m_Process.processId()), SIGTERM);
    if (!m_Process.waitForFinished(timeoutMs)) {
        m_LastError = QStringLiteral("did not stop in time");
        kill();
        return false;
    }
    m_Partial += m_Process.readAllStandardOutput();
    if (m_Process.exitStatus() != QProcess::NormalExit || m_Process.exitCode() != 0) {
        m_LastError = QStringLiteral("stopped with exit %1").arg(m_Process.exitCode());
        return false;
    }
    return true;
}

void CPeerProcess::kill()
{
    if (!isRunning())
        return;
    m_Process.kill(); // SIGKILL of its own PID
    // Waiting reaps the process, so isRunning() turns false and start() can be used again.
    m_Process.waitForFinished(30000);
}

QString CPeerProcess::errorTail(int lines) const
{
    QFile file(QDir(m_Folder.path()).filePath(QStringLiteral("stderr.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QStringList all = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Text ending in a newline splits into a last empty entry, which counts as one of the lines.
    // With 100 entries and a limit of 40, the result starts at index 60.
    return all.mid(qMax(0, all.size() - lines)).join(QLatin1Char('\n'));
}
