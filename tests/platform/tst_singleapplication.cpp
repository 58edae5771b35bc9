#include <signal.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "support/TestMain.h"

namespace {

QString probeProgram()
{
    return QStringLiteral(KM_TEST_HELPERS_DIR "/singleappprobe");
}

// Reads the child's output until it holds `text`; false at the deadline.
bool waitForOutput(QProcess &process, QByteArray &output, const QByteArray &text, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!output.contains(text)) {
        if (deadline.hasExpired())
            return false;
        if (!process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))
            && process.state() == QProcess::NotRunning) {
            output += process.readAllStandardOutput();
            return output.contains(text);
        }
        output += process.readAllStandardOutput();
    }
    return true;
}

} // namespace

class TestSingleApplication : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Runtime; // private to the user, as the runtime folder must be
    int m_Case = 0;
    QString m_Id;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_Runtime.path());
        return env;
    }

    void startServer(QProcess &server, QByteArray &output)
    {
        server.setProcessEnvironment(environment());
        server.start(probeProgram(), {m_Id, QStringLiteral("serve")});
        QVERIFY(waitForOutput(server, output, "SERVING\n"));
    }

    // Runs a sender; returns its exit code, stdout and stderr.
    int send(const QString &text, int timeoutMs, QByteArray *out = nullptr, QByteArray *err = nullptr,
        qint64 *elapsed = nullptr)
    {
        QProcess sender;
        sender.setProcessEnvironment(environment());
        QElapsedTimer timer;
        timer.start();
        sender.start(probeProgram(), {m_Id, QStringLiteral("send"), text, QString::number(timeoutMs)});
        if (!sender.waitForFinished(120000))
            return -1;
        if (elapsed)
            *elapsed = timer.elapsed();
        if (out)
            *out = sender.readAllStandardOutput();
        if (err)
            *err = sender.readAllStandardError();
        return sender.exitCode();
    }

    static void stop(QProcess &server)
    {
        ::kill(pid_t(server.processId()), SIGCONT);
        server.closeWriteChannel();
        if (!server.waitForFinished(10000))
            server.kill();
        server.waitForFinished(10000);
    }

private slots:
    void initTestCase() { QVERIFY(m_Runtime.isValid()); }
    void init() { m_Id = QStringLiteral("palvorine-test-%1").arg(++m_Case); }

    void messageDelivered()
    {
        QProcess server;
        QByteArray serverOutput;
        startServer(server, serverOutput);
        QByteArray out;
        QByteArray err;
        QCOMPARE(send(QStringLiteral("WAKE_UP"), 500, &out, &err), 0);
        QCOMPARE(out, QByteArray("SENT\n"));
        // The second instance prints nothing of its own.
        QCOMPARE(err, QByteArray());
        QVERIFY(waitForOutput(server, serverOutput, "MESSAGE WAKE_UP\n"));
        // A second server with the same id is the second instance.
        QProcess other;
        QByteArray otherOutput;
        other.setProcessEnvironment(environment());
        other.start(probeProgram(), {m_Id, QStringLiteral("serve")});
        QVERIFY(other.waitForFinished(10000));
        QCOMPARE(other.exitCode(), 3);
        // It knows which process runs: the one that holds the lock.
        QCOMPARE(other.readAllStandardOutput(), QByteArray("RUNNING ") + QByteArray::number(server.processId()) + '\n');
        stop(server);
    }

    void otherIdIsIndependent()
    {
        QProcess server;
        QByteArray serverOutput;
        startServer(server, serverOutput);
        m_Id += QStringLiteral("-other");
        QByteArray out;
        QCOMPARE(send(QStringLiteral("WAKE_UP"), 500, &out), 4);
        QCOMPARE(out, QByteArray("FIRST\n"));
        stop(server);
    }

    // A stopped first instance cannot acknowledge: the send gives up after
    // its time-out.
    void stoppedInstanceTimesOut()
    {
        QProcess server;
        QByteArray serverOutput;
        startServer(server, serverOutput);
        QCOMPARE(::kill(pid_t(server.processId()), SIGSTOP), 0);
        QByteArray out;
        QByteArray err;
        qint64 elapsed = 0;
        QCOMPARE(send(QStringLiteral("WAKE_UP"), 500, &out, &err, &elapsed), 1);
        QCOMPARE(out, QByteArray("FAILED\n"));
        QCOMPARE(err, QByteArray());
        // It waited out its time-out and then gave up (the sender ended
        // while the first instance stayed stopped); how much longer its
        // start took depends on the machine's load.
        QVERIFY2(elapsed >= 450, qPrintable(QString::number(elapsed)));
        stop(server);
    }

    // A first instance killed outright leaves its lock and socket behind;
    // the next start takes them over.
    void killedInstanceIsTakenOver()
    {
        QProcess server;
        QByteArray serverOutput;
        startServer(server, serverOutput);
        server.kill();
        QVERIFY(server.waitForFinished(10000));

        QProcess next;
        QByteArray nextOutput;
        startServer(next, nextOutput);
        QCOMPARE(send(QStringLiteral("hello"), 2000), 0);
        QVERIFY(waitForOutput(next, nextOutput, "MESSAGE hello\n"));
        stop(next);
    }

    // The agent's application object makes every event one event of the
    // file-content watch: 5 MiB read in one event of its loop is one
    // Warning line naming the site and the file; the same bytes read over
    // four events are none. (Run with the agent's watch: no test hook.)
    void fileContentCountedPerEvent_data()
    {
        QTest::addColumn<int>("events");
        QTest::addColumn<int>("reports");
        QTest::newRow("one event") << 1 << 1;
        QTest::newRow("four events") << 4 << 0;
    }
    void fileContentCountedPerEvent()
    {
        QFETCH(int, events);
        QFETCH(int, reports);
        const QString path = m_Runtime.filePath(QStringLiteral("content-%1.bin").arg(m_Case));
        const qint64 size = 5 * 1024 * 1024;
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QVERIFY(file.resize(size));
        }
        QProcess reader;
        QProcessEnvironment env = environment();
        env.insert(QString::fromLatin1(kmTestLockWatchVariable), QStringLiteral("0"));
        reader.setProcessEnvironment(env);
        reader.start(probeProgram(), {m_Id, QStringLiteral("read"), path, QString::number(events)});
        QVERIFY(reader.waitForFinished(120000));
        const QByteArray out = reader.readAllStandardOutput();
        const QByteArray err = reader.readAllStandardError();
        QVERIFY2(reader.exitCode() == 0, (out + err).constData());
        QCOMPARE(out, QByteArray("READ %1 REPORTS %2\n").replace("%1", QByteArray::number(size)).replace("%2", QByteArray::number(reports)));
        const QByteArray line = "Read a file's content on the main thread while it dispatches an event. Where: CFile::read File: \""
            + path.toUtf8() + "\" Bytes: ";
        QVERIFY2(err.count(line) == reports, err.constData());
        QVERIFY2(err.count("[Warning]|FileContentWatch.cpp") == reports, err.constData());
    }
};

KM_TEST_MAIN(TestSingleApplication)

#include "tst_singleapplication.moc"
