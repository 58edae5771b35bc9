/*
 * Drives a child program through its standard output: start it, gather facts line by line, and
 * kill it once it reports that it is blocked. The failure paths after a successful start kill or
 * reap the child before returning, and facts read up to then stay in the map.
 */
#include "BlockedProbe.h"

#include <QProcess>
#include <QProcessEnvironment>

#include "TestPaths.h"

bool killProbeWhenBlocked(const QString &name, const QStringList &args, const QString &tempPath,
    QMap<QByteArray, QByteArray> &facts, QString *error, int lineTimeoutMs)
{
    QString ignored;
    QString &why = error ? *error : ignored;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), tempPath);
    child.setProcessEnvironment(environment);
    child.start(testHelperPath(name), args);
    if (!child.waitForStarted()) {
        why = QStringLiteral("%1 did not start: %2").arg(name, child.errorString());
        return false;
    }
    for (;;) {
        // Lines already buffered are used up before waiting, as no new signal comes for them. The
        // timeout limits each wait for data, not the whole run.
        while (!child.canReadLine()) {
            if (!child.waitForReadyRead(lineTimeoutMs)) {
                why = QStringLiteral("%1 stopped talking: %2")
                          .arg(name, QString::fromLocal8Bit(child.readAllStandardError()));
                child.kill();
                child.waitForFinished();
                return false;
            }
        }
        const QByteArray line = child.readLine().trimmed();
        if (line == "BLOCKED")
            break;
        // "SIZE 10 20" gives key SIZE and value "10 20"; a repeated key keeps its last value.
        const int gap = line.indexOf(' ');
        if (gap <= 0) {
            why = QStringLiteral("%1 printed a line without a value: %2")
                      .arg(name, QString::fromLocal8Bit(line));
            child.kill();
            child.waitForFinished();
            return false;
        }
        facts.insert(line.left(gap), line.mid(gap + 1));
    }
    child.kill(); // SIGKILL
    // A child that exits by itself after "BLOCKED" reports NormalExit and fails here.
    if (!child.waitForFinished() || child.exitStatus() != QProcess::CrashExit) {
        why = QStringLiteral("%1 did not die of the kill").arg(name);
        return false;
    }
    return true;
}
