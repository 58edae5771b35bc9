#pragma once

// A read/write lock that the thread holding it for writing may take again, for
// writing or for reading, without blocking itself. Used for the lock of each
// Space, the process-wide database lock and other shared lists. Shared between
// threads; a thread that holds only a read lock must not ask for the write lock
// (it would wait for itself). Every hold is counted by CLockWatch under the
// lock's name, so that a wait for a server under it is reported.

#include <QAtomicInt>
#include <QAtomicPointer>
#include <QReadWriteLock>
#include <QtGlobal>

class QThread;

class CReadWriteLock
{
    Q_DISABLE_COPY(CReadWriteLock)

public:
    // `watchName` names the lock in CLockWatch reports; a literal.
    explicit CReadWriteLock(const char *watchName = "read/write lock");

    void lockForRead() const;
    void lockForWrite() const;
    // Releases one hold: a nested hold of the writer, or one read hold of
    // another thread.
    void unlock() const;

    QThread *getWriter() const;
    int getDepth() const;

private:
    const char *const m_WatchName;
    mutable QReadWriteLock m_Lock;
    // Written only by the thread that holds m_Lock for writing. Other threads
    // merely compare their own identity with m_Writer, which can only match
    // what they stored themselves; atomics keep that read free of data races.
    mutable QAtomicPointer<QThread> m_Writer;
    // Write and read holds of the writer together.
    mutable QAtomicInt m_LockCount;
};

// Holds a CReadWriteLock for writing while it lives. Packs the lock's address
// and, in the lowest bit, whether this guard holds it into one word. Belongs to
// one thread.
class CWriteLocker
{
    Q_DISABLE_COPY(CWriteLocker)

public:
    explicit CWriteLocker(const CReadWriteLock *lock);
    ~CWriteLocker();

    void unlock();
    void relock();
    const CReadWriteLock *readWriteLock() const;

private:
    quintptr m_Value;
};
