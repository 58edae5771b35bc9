#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Small helpers for tests that build and compare folder trees on disk. They
// use Qt and POSIX directly, never the classes under test.

// Writes `content` to `path`, creating missing folders; false on failure.
bool fsWriteFile(const QString &path, const QByteArray &content = QByteArray("x"));
QByteArray fsReadFile(const QString &path);
// Creates entries below `root`: a name ending in "/" is a folder, anything
// else a file holding its own name.
bool fsMakeTree(const QString &root, const QStringList &entries);
// Every entry below `root`, relative and sorted: folders end in "/", symbolic
// links are "name -> link text" and are not descended into.
QStringList fsListTree(const QString &root);
// Permission bits (07777) of the entry itself; -1 when it cannot be read.
int fsModeOf(const QString &path);
