#pragma once

// CTransactionData<T>: one implicitly shared data block with begin, commit
// and rollback, so that a group of changes can be written to the database
// and then kept or undone as a whole (the login data is the one user).
//
// A transaction belongs to one thread: the outermost begin takes the
// owner's recursive lock and the outermost commit or rollback releases it,
// so another thread's setters and begins wait until the group has ended
// and a rollback can only discard changes the rolling-back thread made.
// Commit or rollback from a thread that does not own the open transaction
// is refused with an assertion.
//
// Readers never take that lock: they copy the block pointer under a small
// leaf mutex, which writers also hold while they detach and write, so a
// reader gets one consistent block and never waits for a transaction.
//
//     begin ──> current shared with saved (nothing copied)
//     setter ─> current detaches, saved keeps the state of the begin
//     commit ─> saved released          rollback ─> current = saved

#include <atomic>
#include <mutex>

#include <QMutex>
#include <QRecursiveMutex>
#include <QSharedDataPointer>
#include <QThread>

#include "kernel/Global.h"
#include "misc/TransactionGuard.h"

template<class T>
class CTransactionData : public CTransactional
{
public:
    bool beginTransaction() override
    {
        m_Lock.lock();
        if (m_Nesting.fetch_add(1) == 0) {
            m_Owner.store(QThread::currentThread());
            std::lock_guard<std::mutex> guard(m_LeafMutex);
            m_Saved = m_Current;
        }
        return true;
    }

    bool commitTransaction() override
    {
        if (!ownsTransaction()) {
            kmPrintAssert("commit by the owner of an open transaction", __FILE__, __LINE__, nullptr);
            return false;
        }
        if (m_Nesting.fetch_sub(1) == 1) {
            m_Owner.store(nullptr);
            std::lock_guard<std::mutex> guard(m_LeafMutex);
            m_Saved = QSharedDataPointer<T>();
        }
        m_Lock.unlock();
        return true;
    }

    bool rollbackTransaction() override
    {
        QMutexLocker locker(&m_TransactionMutex);
        if (m_Nesting.load() <= 0)
            return true;
        if (!ownsTransaction()) {
            kmPrintAssert("rollback by the owner of an open transaction", __FILE__, __LINE__, nullptr);
            return false;
        }
        // Every nesting level ends at once; each began with one lock.
        const int levels = m_Nesting.exchange(0);
        m_Owner.store(nullptr);
        {
            std::lock_guard<std::mutex> guard(m_LeafMutex);
            m_Current = m_Saved;
            m_Saved = QSharedDataPointer<T>();
        }
        for (int i = 0; i < levels; ++i)
            m_Lock.unlock();
        return true;
    }

    bool isTransactionRunning() const override { return m_Nesting.load() > 0; }

    // The nesting level of the open transaction; 0 without one.
    int transactionNesting() const { return m_Nesting.load(); }

protected:
    CTransactionData()
        : m_Current(new T)
    {
    }
    ~CTransactionData() override = default;

    // The lock of transactions and setters; recursive, so a setter inside
    // the own transaction passes.
    QRecursiveMutex *transactionLock() const { return &m_Lock; }

    // One consistent block; const, so that reading never detaches.
    const QSharedDataPointer<T> snapshot() const
    {
        std::lock_guard<std::mutex> guard(m_LeafMutex);
        return m_Current;
    }

    // Lets `change` alter a new copy of the current block, which then
    // becomes the current one (a saved block and readers' snapshots keep
    // their state). A published block is never written again: a reader on
    // another thread may still be reading it, and its share count alone does
    // not order that read before a write in place. The caller holds
    // transactionLock(); setters are rare, so the copy costs nothing that
    // matters.
    template<class Change>
    void writeBlock(Change change)
    {
        std::lock_guard<std::mutex> guard(m_LeafMutex);
        QSharedDataPointer<T> next(new T(*m_Current.constData()));
        change(*next.data());
        m_Current.swap(next);
    }

    // Replaces the whole current block (the caller holds transactionLock()).
    void replaceBlock(const T &block)
    {
        QSharedDataPointer<T> next(new T(block));
        std::lock_guard<std::mutex> guard(m_LeafMutex);
        m_Current.swap(next);
    }

private:
    bool ownsTransaction() const
    {
        return m_Nesting.load() > 0 && m_Owner.load() == QThread::currentThread();
    }

    // Guarded by m_LeafMutex (held only for a pointer copy or one write):
    QSharedDataPointer<T> m_Current;
    QSharedDataPointer<T> m_Saved;
    mutable std::mutex m_LeafMutex;
    // Changed atomically; the owner is set and cleared at the outermost level.
    std::atomic<int> m_Nesting {0};
    std::atomic<QThread *> m_Owner {nullptr};
    // Taken only by rollbackTransaction.
    QMutex m_TransactionMutex;
    mutable QRecursiveMutex m_Lock;
};
