#include "app/QtLockedFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <QtGlobal>

namespace {

// The whole file, however it grows.
bool lockedFileRequest(int fd, short type, bool block)
{
    struct flock request;
    memset(&request, 0, sizeof(request));
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;
    return ::fcntl(fd, block ? F_SETLKW : F_SETLK, &request) != -1;
}

} // namespace

QtLockedFile::QtLockedFile()
    : QFile()
{
}

QtLockedFile::QtLockedFile(const QString &name)
    : QFile(name)
{
}

QtLockedFile::~QtLockedFile()
{
    close();
}

bool QtLockedFile::open(QIODevice::OpenMode mode, Flags flags)
{
    m_Flags = flags;
    if (mode & QIODevice::Truncate) {
        qWarning("QtLockedFile::open(): Truncate mode not allowed.");
        return false;
    }
    return QFile::open(mode);
}

bool QtLockedFile::open(QIODevice::OpenMode mode)
{
    return open(mode, Flags());
}

bool QtLockedFile::lock(LockMode mode, bool block, LockScope scope)
{
    if (!isOpen()) {
        qWarning("QtLockedFile::lock(): file is not opened");
        return false;
    }
    if (mode == LockNone)
        return unlock();
    if (mode == m_LockMode && scope == m_LockScope)
        return true;
    if (m_LockMode != LockNone)
        unlock();

    if (!lockedFileRequest(handle(), mode == LockRead ? F_RDLCK : F_WRLCK, block)) {
        const int error = errno;
        // Another process holds a conflicting lock, or a signal came: no
        // fault of this object, so no warning.
        if (error != EINTR && error != EAGAIN)
            qWarning("QtLockedFile::lock(): fcntl: %s", strerror(error));
        return false;
    }
    m_LockMode = mode;
    m_LockScope = scope;
    return true;
}

bool QtLockedFile::unlock()
{
    if (!isOpen()) {
        qWarning("QtLockedFile::unlock(): file is not opened");
        return false;
    }
    if (!isLocked())
        return true;
    if (!lockedFileRequest(handle(), F_UNLCK, true)) {
        qWarning("QtLockedFile::unlock(): fcntl: %s", strerror(errno));
        return false;
    }
    m_LockMode = LockNone;
    m_LockScope = 0;
    return true;
}

void QtLockedFile::close()
{
    // The path is unlinked while the lock is still held: a process that
    // waited for the lock then finds its inode gone from the folder (the
    // data-folder lock checks this) instead of locking a file that is about
    // to vanish. The static remove: QFile::remove() would call close() again.
    if (m_Flags & RemoveOnClose) {
        if (isOpen()) {
            QFile::remove(fileName());
            unlock();
            QFileDevice::close();
        } else {
            QFile::remove(fileName());
        }
        return;
    }
    if (!isOpen()) {
        QFileDevice::close();
        return;
    }
    if ((m_Flags & RemoveOnCloseIfLocked) && isLocked())
        QFile::remove(fileName());
    unlock();
    QFileDevice::close();
}
