#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "support/TestMain.h"

// A folder inbox's public page as a visitor uses it: the Node script under
// tests/webgui starts two agents (a member and the inbox user) with the
// loopback doubles through the sandbox launcher, and drives Debian's headless
// Chromium through the inbox's address, its password, an upload of two files
// and the member's file list (see the script for the steps). This test runs
// it and fails with its output.
class TestWebGuiInbox : public QObject
{
    Q_OBJECT

private:
    // The run's own deadline, below QtTest's watchdog (set here, read when
    // the run starts) and ctest's bound: the inbox user joins the Space at
    // its next registration-server poll and the upload crosses to the member
    // with the next log poll, each of which takes up to a minute or more on
    // a loaded machine.
    static constexpr int kRunMs = 16 * 60 * 1000;

    static QString buildFolder()
    {
        return QFileInfo(QFileInfo(QStringLiteral(KM_PALVORINE_PATH)).absolutePath()).absolutePath();
    }

public:
    TestWebGuiInbox() { qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(kRunMs + 3 * 60 * 1000)); }

private slots:
    void visitorRun()
    {
        if (!QFile::exists(buildFolder() + QStringLiteral("/keys/maker-dev-private.pem")))
            QSKIP("release build: no development maker key for the sandbox's DISTRIBUTOR file");
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        QVERIFY2(!node.isEmpty(), "node is missing; scripts/install-deps names what the web GUI tests need");
        const QString script = QStringLiteral(KM_TEST_SOURCE_DIR "/webgui/webgui-inbox-e2e.mjs");
        QVERIFY2(QFileInfo::exists(QStringLiteral(KM_TEST_SOURCE_DIR "/webgui/node_modules/playwright-core")),
                 "tests/webgui/node_modules is missing: run scripts/install-deps");
        QVERIFY2(QFileInfo::exists(QStringLiteral("/usr/bin/chromium")), "/usr/bin/chromium is missing");

        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        // Kept in the build folder for a person to look at.
        const QString shots = buildFolder() + QStringLiteral("/webgui-inbox-screenshots");
        QDir(shots).removeRecursively();

        QProcess run;
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.setWorkingDirectory(QStringLiteral(KM_TEST_SOURCE_DIR "/webgui"));
        run.start(node, {script, QStringLiteral("--build"), buildFolder(), QStringLiteral("--folder"), scratch.path(),
                         QStringLiteral("--shots"), shots});
        QVERIFY2(run.waitForStarted(60000), qPrintable(run.errorString()));
        QByteArray output;
        QDeadlineTimer deadline(kRunMs);
        while (run.state() != QProcess::NotRunning && !deadline.hasExpired()) {
            run.waitForReadyRead(1000);
            output += run.readAll();
        }
        if (run.state() != QProcess::NotRunning) {
            // On SIGTERM the script stops the sandbox it started.
            run.terminate();
            if (!run.waitForFinished(150000)) {
                run.kill();
                run.waitForFinished(10000);
            }
            output += run.readAll();
            QFAIL(("the inbox run did not finish in time:\n" + output).constData());
        }
        output += run.readAll();
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("webguiinbox: passed"), output.constData());

        // Both agents are gone with the launcher: their API ports are closed.
        const QRegularExpression agentLine(QStringLiteral("^webguiinbox: agent (\\w+) was http://127\\.0\\.0\\.1:(\\d+)/$"),
                                           QRegularExpression::MultilineOption);
        int agents = 0;
        for (QRegularExpressionMatchIterator it = agentLine.globalMatch(QString::fromUtf8(output)); it.hasNext();) {
            const QRegularExpressionMatch agent = it.next();
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, quint16(agent.captured(2).toUInt()));
            QVERIFY2(!probe.waitForConnected(10000), qPrintable(agent.captured(1) + QStringLiteral(" still listens")));
            ++agents;
        }
        QCOMPARE(agents, 2);

        // Every screen left its checked screenshot.
        const QRegularExpression shotLine(QStringLiteral("^webguiinbox: screenshot (\\S+\\.png) "),
                                          QRegularExpression::MultilineOption);
        QStringList files;
        for (QRegularExpressionMatchIterator it = shotLine.globalMatch(QString::fromUtf8(output)); it.hasNext();)
            files << it.next().captured(1);
        QCOMPARE(files.size(), 6);
        for (const QString &file : files) {
            QFile png(file);
            QVERIFY2(png.open(QIODevice::ReadOnly), qPrintable(file));
            QCOMPARE(png.read(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
        }
    }
};

KM_TEST_MAIN(TestWebGuiInbox)
#include "tst_webguiinbox.moc"
