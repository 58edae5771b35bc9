#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// Crash tests: runs the child program tests/helpers/<name> with TMPDIR set
// to tempPath, collects the "KEY value" lines it prints until it prints
// "BLOCKED" (stopped inside the work under test), then kills it with SIGKILL
// and waits for it. True when the child blocked and died of the kill;
// otherwise false with *error saying why.
bool killProbeWhenBlocked(const QString &name, const QStringList &args, const QString &tempPath,
    QMap<QByteArray, QByteArray> &facts, QString *error, int lineTimeoutMs = 30000);
