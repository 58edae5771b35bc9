/*
 * Runs the agent program as a child process and judges it from outside, by its exit code, its
 * output, and the lock and database files in its data folder. CAgentProcess wraps one run and
 * gathers what it prints. Before each test or data row init() lays out a new case folder, which
 * the agents of that test share. Where an agent is to be signalled, the test first waits for
 * kStarted in its output, then sends the signal and collects the rest with finish().
 */
#include <signal.h>
#include <sys/stat.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "support/LockHolder.h"
#include "support/TestMain.h"

namespace {

// The macro has to expand to a string literal, as QStringLiteral accepts nothing else.
QString agentProgram()
{
    return QStringLiteral(KM_PALVORINE_PATH);
}

// The agent, run as a user would: its own home, runtime folder and log on
// standard output.
class CAgentProcess
{
public:
    // The data folder is passed apart from root so that a test can point it at an impossible
    // place, as homeUnderPlainFile() does. The rest of the environment is inherited, with only the
    // three variables replaced.
    CAgentProcess(const QString &root, const QString &home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
        env.insert(QStringLiteral("HOME"), root + QStringLiteral("/user"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        m_Process.setProcessEnvironment(env);
        // Standard error lands in the same stream, so the one-line check in secondStart() covers
        // both channels.
        m_Process.setProcessChannelMode(QProcess::MergedChannels);
        m_Args = QStringList {QStringLiteral("--kavrimond-home=") + home,
            QStringLiteral("--logging-channel=stdout")};
    }

    ~CAgentProcess()
    {
        // A failed check returns from the test early, so the agent may still be running, or be
        // held by SIGSTOP. It is ended here so that it does not outlive its test.
        if (m_Process.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_Process.processId()), SIGCONT);
            m_Process.kill();
            m_Process.waitForFinished(10000);
        }
    }

    // Does not wait for the launch; a program that cannot be started shows up as false from
    // waitFor() or finish().
    void start() { m_Process.start(agentProgram(), m_Args); }

    // Reads the output until it holds `text`.
    bool waitFor(const QByteArray &text, int timeoutMs = 30000)
    {
        QDeadlineTimer deadline(timeoutMs);
        // Searches everything gathered so far, so a text split over two reads is found, and one
        // that was read earlier returns at once.
        while (!m_Output.contains(text)) {
            if (deadline.hasExpired())
                return false;
            // At least 1 ms, in case the deadline passes after the check above. A false result
            // from a live process only means that the time ran out, and the loop then ends through
            // hasExpired().
            if (!m_Process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))
                && m_Process.state() == QProcess::NotRunning) {
                // The process has ended, so nothing more will come; what it left in the pipe
                // decides.
                m_Output += m_Process.readAll();
                return m_Output.contains(text);
            }
            m_Output += m_Process.readAll();
        }
        return true;
    }

    // Call it once per run, and not after waitFor() has seen the process end: waitForFinished()
    // also returns false when nothing is running. The output is collected even on a timeout, for
    // use in failure messages.
    bool finish(int timeoutMs = 60000)
    {
        const bool done = m_Process.waitForFinished(timeoutMs);
        m_Output += m_Process.readAll();
        return done;
    }

    // Meant for the pid, the state and the exit result; reading output through it would take that
    // text away from m_Output.
    QProcess &process() { return m_Process; }
    // Holds only what waitFor() and finish() have read up to now.
    QByteArray output() const { return m_Output; }

private:
    QProcess m_Process;
    QStringList m_Args;
    QByteArray m_Output;
};

// What the agent logs once it runs after boot and start.
const QByteArray kStarted = "Starting background tasks";

} // namespace

class TestProcess : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    int m_Case = 0;
    // Set anew by init(), which Qt Test runs before each data row as well, so no row sees
    // another's files.
    QString m_CaseRoot;

    // Not created by init(): the agent makes it, or the test does, as in dataFolderLocked().
    QString home() const { return m_CaseRoot + QStringLiteral("/home"); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        // A skip in initTestCase() skips all the tests of the class.
        if (!QFileInfo::exists(QFileInfo(agentProgram()).absolutePath() + QStringLiteral("/DISTRIBUTOR")))
            QSKIP("no development DISTRIBUTOR file next to the agent (release build)");
    }

    void init()
    {
        m_CaseRoot = m_Root.filePath(QStringLiteral("case%1").arg(++m_Case));
        QVERIFY(QDir().mkpath(m_CaseRoot + QStringLiteral("/user")));
        QVERIFY(QDir().mkpath(m_CaseRoot + QStringLiteral("/run")));
        // Mode 0700, since a runtime directory is expected to be open to its owner alone and
        // mkpath() follows the umask.
        QVERIFY(QFile::setPermissions(m_CaseRoot + QStringLiteral("/run"),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // Without an API port the agent says so and runs unattended until
    // SIGTERM or SIGINT (Ctrl-C), either of which stops it in order with
    // exit code 0; started again on the same folder it runs as before.
    void runsUntilTerminated_data()
    {
        QTest::addColumn<int>("stopSignal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void runsUntilTerminated()
    {
        QFETCH(int, stopSignal);
        CAgentProcess agent(m_CaseRoot, home());
        agent.start();
        QVERIFY2(agent.waitFor(kStarted), agent.output().constData());
        // A copy taken before the signal, so the next checks concern what was said while starting,
        // not while stopping.
        const QByteArray out = agent.output();
        QVERIFY(out.contains("API not started. There is no way to administrate this Agent directly.\n"
                             "\tYou can enable the API by adding 'http-api-port=<port> to settings file."));
        QVERIFY(out.contains("Version:"));
        QVERIFY(out.contains("Distributor-Information: DEV"));
        QVERIFY(QFileInfo::exists(home() + QStringLiteral("/.lock")));
        QCOMPARE(CLockHolder::probe(home() + QStringLiteral("/.lock")), QByteArray("BUSY"));

        QCOMPARE(::kill(pid_t(agent.process().processId()), stopSignal), 0);
        QVERIFY(agent.finish());
        // Death by the signal itself would be CrashExit; NormalExit shows that the agent caught it
        // and left by its own path.
        QCOMPARE(agent.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(agent.process().exitCode(), 0);
        QVERIFY2(agent.output().contains("old: 0 new: 2"), agent.output().constData());
        QVERIFY(!QFileInfo::exists(home() + QStringLiteral("/.lock")));

        // The folder it left is taken again as it was: the same database
        // file (not one made afresh or put back from a backup), nothing
        // critical said.
        QVERIFY2(!agent.output().contains("[Critical]"), agent.output().constData());
        const QByteArray database = QFile::encodeName(home() + QStringLiteral("/kavrimond.sqlite"));
        // Taken between the two runs, when the first agent has ended and the second has not
        // started.
        struct stat before {};
        QCOMPARE(::stat(database.constData(), &before), 0);
        CAgentProcess again(m_CaseRoot, home());
        again.start();
        QVERIFY2(again.waitFor(kStarted), again.output().constData());
        QVERIFY2(!again.output().contains("[Critical]"), again.output().constData());
        QCOMPARE(CLockHolder::probe(home() + QStringLiteral("/.lock")), QByteArray("BUSY"));
        QCOMPARE(::kill(pid_t(again.process().processId()), stopSignal), 0);
        QVERIFY(again.finish());
        QCOMPARE(again.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(again.process().exitCode(), 0);
        QVERIFY(!QFileInfo::exists(home() + QStringLiteral("/.lock")));
        struct stat after {};
        QCOMPARE(::stat(database.constData(), &after), 0);
        // A file created anew or moved into place beside the old one would have another inode
        // number.
        QCOMPARE(after.st_ino, before.st_ino);
    }

    // The exit code tells a script the outcome: 0 when the running agent took the message, 1 when
    // it did not answer.
    void secondStart_data()
    {
        QTest::addColumn<bool>("firstStopped");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("first takes the message") << false << 0;
        QTest::newRow("first is stopped") << true << 1;
    }

    // A second start says in one line that another agent runs, with its
    // pid, and what became of its command line; it leaves the first agent
    // as it was.
    void secondStart()
    {
        QFETCH(bool, firstStopped);
        QFETCH(int, exitCode);
        CAgentProcess first(m_CaseRoot, home());
        first.start();
        QVERIFY2(first.waitFor(kStarted), first.output().constData());
        // A stopped process keeps its pid and its file lock but cannot answer, which makes it a
        // hung agent for the second start.
        if (firstStopped)
            QCOMPARE(::kill(pid_t(first.process().processId()), SIGSTOP), 0);

        CAgentProcess second(m_CaseRoot, home());
        second.start();
        QVERIFY(second.finish(30000));
        QCOMPARE(second.process().exitCode(), exitCode);
        const QByteArray said = second.output();
        // Exactly one newline in both channels together, so any extra log line fails the test.
        QCOMPARE(said.count('\n'), 1);
        QVERIFY2(said.contains("Another agent of this user is running (pid "
                               + QByteArray::number(first.process().processId()) + ")"),
                 said.constData());
        QVERIFY2(said.contains(firstStopped ? "did not answer; this command line was not used."
                                            : "it was asked to wake up, this command line was not used."),
                 said.constData());

        // Must come before the SIGTERM below, which a stopped process would not act on until
        // continued.
        if (firstStopped)
            QCOMPARE(::kill(pid_t(first.process().processId()), SIGCONT), 0);
        QCOMPARE(first.process().state(), QProcess::Running);
        // Probed from another process: BUSY proves that the second start did not take or release
        // the first agent's lock.
        QCOMPARE(CLockHolder::probe(home() + QStringLiteral("/.lock")), QByteArray("BUSY"));
        QCOMPARE(::kill(pid_t(first.process().processId()), SIGTERM), 0);
        QVERIFY(first.finish());
        QCOMPARE(first.process().exitCode(), 0);
    }

    // A folder cannot be made below a regular file, whatever the user's rights, so this fails for
    // root too.
    void homeUnderPlainFile()
    {
        QFile plain(m_CaseRoot + QStringLiteral("/plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        CAgentProcess agent(m_CaseRoot, m_CaseRoot + QStringLiteral("/plain/home"));
        agent.start();
        QVERIFY(agent.finish());
        QCOMPARE(agent.process().exitCode(), 1);
        QVERIFY(agent.output().contains("Failed to create folder:"));
    }

    // Another process holds the data folder: boot gives up, exit code 1.
    void dataFolderLocked()
    {
        // The holder needs the folder to exist for its lock file, and no agent has run yet to
        // create it.
        QVERIFY(QDir().mkpath(home()));
        CLockHolder holder;
        QVERIFY(holder.hold(home() + QStringLiteral("/.lock")));
        CAgentProcess agent(m_CaseRoot, home());
        agent.start();
        QVERIFY(agent.finish());
        QCOMPARE(agent.process().exitCode(), 1);
        QVERIFY(agent.output().contains("Data dir is locked. Exit."));
        // An agent removes the lock file when it stops in order, but one that never got the lock
        // must leave the holder's file alone.
        QVERIFY(QFileInfo::exists(home() + QStringLiteral("/.lock")));
    }
};

KM_TEST_MAIN(TestProcess)

#include "tst_process.moc"
