#pragma once

// QtLockedFile: a file that can hold a POSIX record lock (fcntl) on its whole
// length, read or write, taken with or without waiting, plus flags given at
// opening that make closing remove the file. The agent uses it for the
// data-folder lock ".lock": opened read/write with RemoveOnCloseIfLocked and
// write-locked without waiting, so the owner removes the file when it lets
// go while a process that failed to get the lock leaves it in place.
//
// Record locks belong to the process: they exclude other processes only, and
// closing any descriptor of the file in this process releases them. One
// thread uses an object at a time; it has no mutex.

#include <QFile>
#include <QFlags>
#include <QString>

class QtLockedFile : public QFile
{
    Q_OBJECT
    Q_DISABLE_COPY(QtLockedFile)

public:
    enum LockMode {
        LockNone = 0,
        LockRead = 1, // shared
        LockWrite = 2, // exclusive
    };
    // A tag kept with the held lock; asking again with the held mode and
    // another scope takes the lock anew.
    using LockScope = int;
    enum Flag {
        RemoveOnClose = 1,
        RemoveOnCloseIfLocked = 2,
    };
    Q_DECLARE_FLAGS(Flags, Flag)

    QtLockedFile();
    explicit QtLockedFile(const QString &name);
    ~QtLockedFile() override;

    // Truncate is refused: it would empty a file another process has locked.
    bool open(QIODevice::OpenMode mode, Flags flags);
    bool open(QIODevice::OpenMode mode) override;
    void close() override;

    bool lock(LockMode mode, bool block = true, LockScope scope = 0);
    bool unlock();

    bool isLocked() const { return m_LockMode != LockNone; }
    LockMode lockMode() const { return m_LockMode; }
    LockScope lockScope() const { return m_LockScope; }
    Flags flags() const { return m_Flags; }

private:
    LockMode m_LockMode = LockNone;
    LockScope m_LockScope = 0;
    Flags m_Flags;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(QtLockedFile::Flags)
