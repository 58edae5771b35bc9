#include "misc/ReadWriteLock.h"

#include <QThread>

#include "kernel/Global.h"
#include "kernel/LockWatch.h"

CReadWriteLock::CReadWriteLock(const char *watchName)
    : m_WatchName(watchName)
    , m_Lock(QReadWriteLock::Recursive)
    , m_Writer(nullptr)
    , m_LockCount(0)
{
}

void CReadWriteLock::lockForRead() const
{
    if (m_Writer.loadRelaxed() == QThread::currentThread())
        m_LockCount.ref();
    else
        m_Lock.lockForRead();
    CLockWatch::noteLocked(this, m_WatchName);
}

void CReadWriteLock::lockForWrite() const
{
    QThread *self = QThread::currentThread();
    if (m_Writer.loadRelaxed() == self) {
        m_LockCount.ref();
    } else {
        m_Lock.lockForWrite();
        m_Writer.storeRelaxed(self);
        m_LockCount.storeRelaxed(1);
    }
    CLockWatch::noteLocked(this, m_WatchName);
}

void CReadWriteLock::unlock() const
{
    if (m_Writer.loadRelaxed() == QThread::currentThread()) {
        // An unbalanced unlock leaves the lock as it is: dropping the
        // underlying lock here would free it under the writer's other holds.
        KM_ASSERT_RETURN_VOID(m_LockCount > 0);
        CLockWatch::noteUnlocked(this);
        if (!m_LockCount.deref()) {
            // Clear the writer before releasing, so that a thread that takes
            // the lock next never sees its mark overwritten.
            m_Writer.storeRelaxed(nullptr);
            m_Lock.unlock();
        }
        return;
    }
    CLockWatch::noteUnlocked(this);
    m_Lock.unlock();
}

QThread *CReadWriteLock::getWriter() const
{
    return m_Writer.loadRelaxed();
}

int CReadWriteLock::getDepth() const
{
    return m_LockCount.loadRelaxed();
}

CWriteLocker::CWriteLocker(const CReadWriteLock *lock)
    : m_Value(reinterpret_cast<quintptr>(lock))
{
    // The lowest bit is free because the lock is at least word-aligned.
    KM_ASSERT((m_Value & quintptr(1u)) == quintptr(0));
    relock();
}

CWriteLocker::~CWriteLocker()
{
    unlock();
}

void CWriteLocker::unlock()
{
    if (m_Value & quintptr(1u)) {
        m_Value &= ~quintptr(1u);
        readWriteLock()->unlock();
    }
}

void CWriteLocker::relock()
{
    if (m_Value && !(m_Value & quintptr(1u))) {
        readWriteLock()->lockForWrite();
        m_Value |= quintptr(1u);
    }
}

const CReadWriteLock *CWriteLocker::readWriteLock() const
{
    return reinterpret_cast<const CReadWriteLock *>(m_Value & ~quintptr(1u));
}
