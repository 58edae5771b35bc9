#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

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

// Nine entries: files at the top and two levels down, a hidden file and an
// empty folder. The files hold their own names, 47 bytes in all.
extern const QStringList kFsSampleTree;
constexpr qint64 kFsSampleTreeBytes = 47;
constexpr int kFsSampleTreeEntries = 9;

// One temporary folder for a test class that hands out a new empty folder
// per call, so that rows and tests never see each other's files.
class CFsScratch
{
public:
    bool isValid() const { return m_Temp.isValid(); }
    QString fresh();

private:
    QTemporaryDir m_Temp;
    int m_Serial = 0;
};
