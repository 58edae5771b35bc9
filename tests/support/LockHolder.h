#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

// Another process holding an fcntl record lock on a whole file (the helper
// program "lockholder"), as a second agent holds its data-folder lock. The
// lock is released when the object is destroyed or release() is called.
class CLockHolder
{
public:
    CLockHolder() = default;
    ~CLockHolder();

    // Creates the file when missing and waits until the lock is held; false
    // when the helper did not report it within the deadline.
    bool hold(const QString &path, bool write = true, int timeoutMs = 60000);
    void release();

    // Whether another process could take the lock right now: "LOCKED" when
    // it could (and let go again at once), "BUSY" when not.
    static QByteArray probe(const QString &path, bool write = true);

private:
    QProcess m_Process;
};
