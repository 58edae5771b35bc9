/*
 * Runs a Node script as a child process and turns its exit status and output into QtTest results.
 * runScript() collects the merged output and hands it back, and verifyScreenshots() later reads
 * the screenshot paths out of that text. verifyClosed() stands apart and only probes a loopback
 * port. Failures are recorded in the current test, not returned, so the caller has to ask QtTest
 * before it uses a result.
 */
#include "WebGuiTestUtil.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace WebGuiTestUtil
{
QString buildFolder()
{
    // Goes up twice from the program's path: /b/agent/prog gives /b/agent, then /b.
    return QFileInfo(QFileInfo(QStringLiteral(KM_PALVORINE_PATH)).absolutePath()).absolutePath();
}

// QVERIFY returns from a void function only: runScript() wraps this one.
static void webGuiRunScriptInto(const QString &script, const QByteArray &tag, const QString &shotsFolder, int runMs,
                                int stopGraceMs, QByteArray *output)
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    QVERIFY2(!node.isEmpty(), "node is missing; scripts/install-deps names what the web GUI tests need");
    QVERIFY2(QFileInfo::exists(QStringLiteral(KM_TEST_SOURCE_DIR "/webgui/node_modules/playwright-core")),
             "tests/webgui/node_modules is missing: run scripts/install-deps");
    QVERIFY2(QFileInfo::exists(QStringLiteral("/usr/bin/chromium")), "/usr/bin/chromium is missing");

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString shots = buildFolder() + QLatin1Char('/') + shotsFolder;
    // Screenshots of an earlier run must not pass for those of this one.
    QDir(shots).removeRecursively();

    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.setWorkingDirectory(QStringLiteral(KM_TEST_SOURCE_DIR "/webgui"));
    run.start(node, {QStringLiteral(KM_TEST_SOURCE_DIR "/webgui/") + script, QStringLiteral("--build"), buildFolder(),
                     QStringLiteral("--folder"), scratch.path(), QStringLiteral("--shots"), shots});
    QVERIFY2(run.waitForStarted(60000), qPrintable(run.errorString()));
    QDeadlineTimer deadline(runMs);
    while (run.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        // Waits at most a second at a time, so a silent script still meets the deadline, about a
        // second late at worst.
        run.waitForReadyRead(1000);
        *output += run.readAll();
    }
    if (run.state() != QProcess::NotRunning) {
        // On SIGTERM the script stops what it started.
        run.terminate();
        if (!run.waitForFinished(stopGraceMs)) {
            run.kill();
            run.waitForFinished(10000);
        }
        *output += run.readAll();
        QFAIL(qPrintable(script + QStringLiteral(" did not finish in time:\n") + QString::fromUtf8(*output)));
    }
    *output += run.readAll();
    QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, output->constData());
    // Exit code 0 alone is not enough: the script must also have reported its pass under this tag.
    QVERIFY2(output->contains(tag + ": passed"), output->constData());
}

QByteArray runScript(const QString &script, const QByteArray &tag, const QString &shotsFolder, int runMs,
                     int stopGraceMs)
{
    QByteArray output;
    // A failed check returns only from the wrapped function, so what was read until then still
    // reaches the caller; it is empty when a prerequisite was missing.
    webGuiRunScriptInto(script, tag, shotsFolder, runMs, stopGraceMs, &output);
    return output;
}

void verifyClosed(quint16 port, const QString &what)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY2(!probe.waitForConnected(10000), qPrintable(what + QStringLiteral(" still listens after the run")));
}

void verifyScreenshots(const QByteArray &output, const QByteArray &tag, int count)
{
    // With the multiline option ^ matches at each line's start. A line "<tag>: screenshot
    // /b/s/a.png ..." yields /b/s/a.png; a path with a blank in it would not match.
    const QRegularExpression shotLine(
        QStringLiteral("^") + QRegularExpression::escape(QString::fromLatin1(tag)) + QStringLiteral(": screenshot (\\S+\\.png) "),
        QRegularExpression::MultilineOption);
    QStringList files;
    for (QRegularExpressionMatchIterator it = shotLine.globalMatch(QString::fromUtf8(output)); it.hasNext();)
        files << it.next().captured(1);
    QCOMPARE(files.size(), count);
    for (const QString &file : files) {
        QFile png(file);
        QVERIFY2(png.open(QIODevice::ReadOnly), qPrintable(file));
        // The eight bytes of the PNG signature; a shorter or empty file fails the comparison too.
        QCOMPARE(png.read(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
    }
}
} // namespace WebGuiTestUtil
