/*
 * Runs the launcher script as a child process and talks to it in text: commands go to its standard
 * input, and answers are found by searching its merged output. Bytes read are appended to
 * m_Output, which is not trimmed, so a search also finds text that came before the wait began.
 * AGENT lines are parsed from m_Parsed onwards into a map by name, which serves the PID and URL
 * getters and the waits for a start. Waits poll in slices of at most a second until their deadline
 * or the process's end. Stop and restart compare counts taken before and after the command, so
 * older answers don't satisfy them.
 */
#include "support/SandboxRun.h"

#include <signal.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

// Returns without waiting for the process to start. A failed start shows later, when the waits
// find the state NotRunning and return false.
CSandboxRun::CSandboxRun(const QString &root, const QString &folder, const QStringList &agents,
    const QStringList &launcherOptions, const QStringList &agentOptions)
    : m_Folder(folder)
    , m_Agents(agents)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A runtime folder with other rights is ignored for a shared one.
    QDir().mkpath(root + QStringLiteral("/run"));
    // mkpath() leaves the rights to the umask, so they are set to 0700 in a step of their own,
    // which also covers a folder that existed before.
    QFile::setPermissions(root + QStringLiteral("/run"),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir().mkpath(root + QStringLiteral("/user"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/user"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    m_Process.setProcessEnvironment(env);
    m_Process.setProcessChannelMode(QProcess::MergedChannels);
    // Goes up two levels from the binary: "/b/bin/x" gives "/b/bin" and then "/b", the folder
    // passed as --build.
    const QString build = QFileInfo(QFileInfo(QStringLiteral(KM_PALVORINE_PATH)).absolutePath()).absolutePath();
    QStringList arguments {QStringLiteral("-B"), QStringLiteral(KM_TEST_SOURCE_DIR "/sandbox/sandbox.py"),
        QStringLiteral("--build"), build, QStringLiteral("--folder"), folder};
    for (const QString &agent : agents)
        arguments << QStringLiteral("--agent") << agent;
    arguments << launcherOptions;
    if (!agentOptions.isEmpty())
        arguments << QStringLiteral("--") << agentOptions;
    m_Process.start(QStringLiteral("/usr/bin/python3"), arguments);
}

CSandboxRun::~CSandboxRun()
{
    if (m_Process.state() != QProcess::NotRunning) {
        m_Process.terminate();
        // The launcher has to end what it started before it ends itself, hence the long wait.
        // SIGKILL comes last because it leaves the launcher no chance to do that.
        if (!m_Process.waitForFinished(180000)) {
            m_Process.kill();
            m_Process.waitForFinished(10000);
        }
    }
}

void CSandboxRun::write(const QByteArray &input, bool close)
{
    m_Process.write(input);
    // QProcess buffers writes, and without a running event loop the bytes move on during such a
    // wait.
    m_Process.waitForBytesWritten(10000);
    if (close)
        m_Process.closeWriteChannel();
}

bool CSandboxRun::waitFor(const QByteArray &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!m_Output.contains(text)) {
        if (deadline.hasExpired() || m_Process.state() == QProcess::NotRunning)
            break;
        m_Process.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 1000)));
        m_Output += m_Process.readAll();
    }
    // Takes in what arrived together with the process's end, so a last line still counts for the
    // result.
    m_Output += m_Process.readAll();
    return m_Output.contains(text);
}

bool CSandboxRun::ports(quint16 &regServer, quint16 &hostServer)
{
    if (!waitFor("SANDBOX regserver "))
        return false;
    waitFor("\n");
    const int at = m_Output.indexOf("SANDBOX regserver ");
    const QList<QByteArray> words = m_Output.mid(at, m_Output.indexOf('\n', at) - at).split(' ');
    // A line such as "SANDBOX regserver 4001 x 4002" splits into five words, with the ports at 2
    // and 4. toUInt() gives 0 for a word that is no number, which the last check refuses.
    if (words.size() != 5)
        return false;
    regServer = quint16(words.at(2).toUInt());
    hostServer = quint16(words.at(4).toUInt());
    return regServer != 0 && hostServer != 0;
}

void CSandboxRun::readAgentLines()
{
    m_Output += m_Process.readAll();
    for (;;) {
        // A line still without its newline stays unparsed, and m_Parsed keeps pointing at its
        // start until a later call finds it whole.
        const int end = m_Output.indexOf('\n', m_Parsed);
        if (end < 0)
            return;
        const QByteArray line = m_Output.mid(m_Parsed, end - m_Parsed);
        m_Parsed = end + 1;
        const QList<QByteArray> words = line.split(' ');
        if (words.size() == 4 && words.at(0) == "AGENT") {
            // A restarted agent overwrites its PID and URL here, while the count goes up, so
            // restartAgent() can tell a new announcement from the old one.
            Announced &agent = m_Announced[QString::fromUtf8(words.at(1))];
            agent.pid = words.at(2).toLongLong();
            agent.url = QUrl(QString::fromUtf8(words.at(3)));
            ++agent.count;
        }
    }
}

bool CSandboxRun::waitForAgents(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readAgentLines();
        // Without agent names this stays false, so the wait runs to its end instead of succeeding
        // at once.
        bool all = !m_Agents.isEmpty();
        for (const QString &name : qAsConst(m_Agents))
            all = all && m_Announced.value(name).count > 0;
        if (all)
            return true;
        if (deadline.hasExpired() || m_Process.state() == QProcess::NotRunning)
            return false;
        m_Process.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 1000)));
    }
}

qint64 CSandboxRun::agentPid(const QString &name)
{
    readAgentLines();
    return m_Announced.value(name).pid;
}

QUrl CSandboxRun::agentUrl(const QString &name)
{
    readAgentLines();
    return m_Announced.value(name).url;
}

QString CSandboxRun::agentFolder(const QString &name) const
{
    return m_Folder + QStringLiteral("/agents/") + name;
}

bool CSandboxRun::stopAgent(const QString &name, int timeoutMs, QString *code, bool interrupt)
{
    if (code)
        code->clear();
    // The space after the name keeps "bob" from matching an answer about "bob2".
    const QByteArray done = "STOPPED " + name.toUtf8() + ' ';
    const int before = output().count(done);
    write("stop " + name.toUtf8() + (interrupt ? " INT\n" : "\n"), false);
    QDeadlineTimer deadline(timeoutMs);
    while (output().count(done) == before) {
        if (deadline.hasExpired() || m_Process.state() == QProcess::NotRunning)
            return false;
        m_Process.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 1000)));
    }
    const int at = m_Output.lastIndexOf(done);
    // The marker can arrive before the rest of its line. This second wait has a deadline of its
    // own, so a call can take about twice timeoutMs.
    QDeadlineTimer lineEnd(timeoutMs);
    while (m_Output.indexOf('\n', at) < 0 && !lineEnd.hasExpired() && m_Process.state() != QProcess::NotRunning) {
        m_Process.waitForReadyRead(1000);
        m_Output += m_Process.readAll();
    }
    const int end = m_Output.indexOf('\n', at);
    if (end < 0)
        return false;
    // From "STOPPED bob -9" this cuts "-9", which goes to `code` and makes the result false.
    const QByteArray word = m_Output.mid(at + done.size(), end - at - done.size());
    if (code)
        *code = QString::fromUtf8(word);
    return word == "0";
}

bool CSandboxRun::restartAgent(const QString &name, int timeoutMs)
{
    readAgentLines();
    const int before = m_Announced.value(name).count;
    write("start " + name.toUtf8() + '\n', false);
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readAgentLines();
        if (m_Announced.value(name).count > before)
            return true;
        if (deadline.hasExpired() || m_Process.state() == QProcess::NotRunning)
            return false;
        m_Process.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 1000)));
    }
}

QByteArray CSandboxRun::agentLogTail(const QString &name, int lines) const
{
    QFile file(agentFolder(name) + QStringLiteral("/agent.log"));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // A debug log grows large: only its end is read.
    file.seek(qMax<qint64>(0, file.size() - 256 * 1024));
    const QList<QByteArray> all = file.readAll().split('\n');
    return all.mid(qMax(0, all.size() - lines)).join('\n');
}

// Reads the log from its start, unlike agentLogTail(), so early reports are found too. A log that
// can't be opened gives an empty list.
QStringList CSandboxRun::mainThreadReports(const QString &name) const
{
    QFile file(agentFolder(name) + QStringLiteral("/agent.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList reports;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        // The match rests on the wording of the log messages, so a change of that wording has to
        // be made here as well.
        if (line.contains("Started a nested event loop on the main thread while it dispatches an event.")
            || line.contains(" a file's content on the main thread while it dispatches an event."))
            reports.append(QString::fromUtf8(line).trimmed());
    }
    return reports;
}

int CSandboxRun::stop()
{
    ::kill(pid_t(m_Process.processId()), SIGTERM);
    if (!m_Process.waitForFinished(180000))
        return -1;
    m_Output += m_Process.readAll();
    // A launcher ended by a signal has no exit code of its own, so it gives -1, as the timeout
    // above does.
    return m_Process.exitStatus() == QProcess::NormalExit ? m_Process.exitCode() : -1;
}

QByteArray CSandboxRun::output()
{
    m_Output += m_Process.readAll();
    return m_Output;
}
