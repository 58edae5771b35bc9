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

// The web GUI as a person uses it: the Node script under tests/webgui starts
// the agent with the loopback doubles through the sandbox launcher and drives
// Debian's headless Chromium through every screen (see the script for the
// steps). This test runs it and fails with its output.
class TestWebGuiBrowser : public QObject
{
    Q_OBJECT

private:
    // The build folder, as the sandbox launcher wants it: the agent's folder's parent.
    static QString buildFolder()
    {
        return QFileInfo(QFileInfo(QStringLiteral(KM_PALVORINE_PATH)).absolutePath()).absolutePath();
    }

private slots:
    void browserRun()
    {
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        QVERIFY2(!node.isEmpty(), "node is missing; scripts/install-deps names what the web GUI tests need");
        const QString script = QStringLiteral(KM_TEST_SOURCE_DIR "/webgui/webgui-e2e.mjs");
        QVERIFY2(QFileInfo::exists(QStringLiteral(KM_TEST_SOURCE_DIR "/webgui/node_modules/playwright-core")),
                 "tests/webgui/node_modules is missing: run scripts/install-deps");
        QVERIFY2(QFileInfo::exists(QStringLiteral("/usr/bin/chromium")), "/usr/bin/chromium is missing");

        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        // Kept in the build folder for a person to look at.
        const QString shots = buildFolder() + QStringLiteral("/webgui-screenshots");
        QDir(shots).removeRecursively();

        QProcess run;
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.setWorkingDirectory(QStringLiteral(KM_TEST_SOURCE_DIR "/webgui"));
        run.start(node, {script, QStringLiteral("--build"), buildFolder(), QStringLiteral("--folder"), scratch.path(),
                         QStringLiteral("--shots"), shots});
        QVERIFY2(run.waitForStarted(60000), qPrintable(run.errorString()));
        // The run takes well under two minutes; the deadline is a safety net
        // for a loaded machine. On expiry the script stops what it started.
        QByteArray output;
        QDeadlineTimer deadline(8 * 60 * 1000);
        while (run.state() != QProcess::NotRunning && !deadline.hasExpired()) {
            run.waitForReadyRead(1000);
            output += run.readAll();
        }
        if (run.state() != QProcess::NotRunning) {
            run.terminate();
            if (!run.waitForFinished(120000)) {
                run.kill();
                run.waitForFinished(10000);
            }
            output += run.readAll();
            QFAIL(("the web GUI run did not finish in time:\n" + output).constData());
        }
        output += run.readAll();
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("webgui: passed"), output.constData());

        // The agent is gone with the launcher: its API port is closed again.
        const QRegularExpressionMatch api =
            QRegularExpression(QStringLiteral("API http://127\\.0\\.0\\.1:(\\d+),")).match(QString::fromUtf8(output));
        QVERIFY2(api.hasMatch(), output.constData());
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, quint16(api.captured(1).toUInt()));
        QVERIFY2(!probe.waitForConnected(10000), "the agent still listens after the run");

        // Every screen left its checked screenshot.
        const QRegularExpression shotLine(QStringLiteral("^webgui: screenshot (\\S+\\.png) "),
                                          QRegularExpression::MultilineOption);
        QStringList files;
        for (QRegularExpressionMatchIterator it = shotLine.globalMatch(QString::fromUtf8(output)); it.hasNext();)
            files << it.next().captured(1);
        QCOMPARE(files.size(), 8);
        for (const QString &file : files) {
            QFile png(file);
            QVERIFY2(png.open(QIODevice::ReadOnly), qPrintable(file));
            QCOMPARE(png.read(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
        }
    }
};

KM_TEST_MAIN(TestWebGuiBrowser)
#include "tst_webgui.moc"
