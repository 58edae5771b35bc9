#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

// The sandbox launcher (tests/sandbox/sandbox.py) with the build's
// binaries, as `scripts/run --sandbox` starts it, with a runtime folder and
// home of its own under `root` (the agent allows one instance per user).
// Without agent names it runs the one-agent mode; with two or more names
// the multi-agent mode, whose agents it announces on AGENT lines and which
// it stops or starts again when asked through its standard input.
//
//     CSandboxRun run(root.path(), root.filePath("sandbox"), {"alice", "bob"});
//     run.write("Alice-Password-1\nBob-Password-1\n", false);
//     QVERIFY2(run.waitForAgents(), run.output().constData());
//     const QUrl alice = run.agentUrl("alice");
//     QVERIFY(run.restartAgent("bob"));
//
// Its destructor stops the launcher (SIGTERM, then SIGKILL), which stops
// what it started. One thread; waits read the output with a deadline.
class CSandboxRun
{
    Q_DISABLE_COPY(CSandboxRun)

public:
    // `launcherOptions` go to the launcher, `agentOptions` to every agent.
    CSandboxRun(const QString &root, const QString &folder, const QStringList &agents = QStringList(),
        const QStringList &launcherOptions = QStringList(), const QStringList &agentOptions = QStringList());
    ~CSandboxRun();

    // Writes to the launcher's standard input; `close` ends it (the
    // one-agent mode reads its account lines and nothing more; in the
    // multi-agent mode the end of the input stops everything).
    void write(const QByteArray &input, bool close = true);

    // Reads the output until it holds `text`.
    bool waitFor(const QByteArray &text, int timeoutMs = 120000);

    // The ports the launcher announced: registration double, Host Server double.
    bool ports(quint16 &regServer, quint16 &hostServer);

    // Multi-agent mode: waits for the AGENT line of every agent.
    bool waitForAgents(int timeoutMs = 300000);
    // The latest announced PID and API base URL ("http://127.0.0.1:P/").
    qint64 agentPid(const QString &name);
    QUrl agentUrl(const QString &name);
    // The agent's own folder below the sandbox folder (home, spaces, log).
    QString agentFolder(const QString &name) const;
    // "stop NAME": SIGTERM and wait; true when it ended in order (exit 0).
    // `code` receives the launcher's word for the end ("0", "-9" for a
    // killed agent, "none" for one it had reaped before); empty when no
    // answer came. Also the way to wait until a killed agent is gone.
    // `interrupt` sends SIGINT instead, as Ctrl-C in the agent's terminal.
    bool stopAgent(const QString &name, int timeoutMs = 120000, QString *code = nullptr, bool interrupt = false);
    // "start NAME" on a stopped or killed agent, and waits for its new
    // AGENT line.
    bool restartAgent(const QString &name, int timeoutMs = 120000);
    // The last lines of the agent's log, for a failure message.
    QByteArray agentLogTail(const QString &name, int lines = 60) const;
    // Multi-agent mode: the agent's reports of work its main thread did
    // while it dispatched an event (its Warning lines: a nested event loop
    // naming the site, a file's content read or written in bulk naming the
    // site and the file), every one in its log so far.
    QStringList mainThreadReports(const QString &name) const;

    // SIGTERM, as Ctrl-C in the launcher's terminal; its exit code.
    int stop();

    // Everything the launcher wrote (and, in the one-agent mode, the
    // account program and the agent).
    QByteArray output();

private:
    void readAgentLines();

    QProcess m_Process;
    QByteArray m_Output;
    QString m_Folder;
    QStringList m_Agents;
    // How far readAgentLines() has parsed m_Output.
    int m_Parsed = 0;
    struct Announced
    {
        qint64 pid = 0;
        QUrl url;
        int count = 0;
    };
    QMap<QString, Announced> m_Announced;
};
