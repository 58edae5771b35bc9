#pragma once

#include <QMutex>
#include <QtGlobal>

class CTask;

// The working-cache budget: grants tasks room in the version cache and keeps
// their pending requests. Process-wide singleton.
// PENDING(sync): working-cache manager; only the reset of a task's unconfirmed reservation exists
class CWorkingCacheManager
{
    Q_DISABLE_COPY(CWorkingCacheManager)

public:
    static CWorkingCacheManager *instance();
    static bool exists();
    static bool isDestroyed();

    // Drops the task's pending request and clears its unconfirmed-reservation flag.
    void resetUnconfirmedCacheReservation(CTask *task);

    // Grants the bytes at once when they fit the budget; a refused request
    // is not kept. Released by CWorkingCacheReservation.
    // PENDING(sync): the budget from the cache sizes and the queue of waiting requests; granted unless a test sets a budget
    bool reserve(CTask *task, qint64 bytes, int type);
    void release(qint64 bytes);
    // The bytes granted and not yet given back.
    qint64 getReservedBytes() const;
    // A budget in bytes for the granted total; -1 grants everything.
    void setBudgetForTesting(qint64 bytes);

protected:
    CWorkingCacheManager() = default;
    virtual ~CWorkingCacheManager() = default;

private:
    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    qint64 m_Reserved = 0;
    qint64 m_Budget = -1;
};

// A scoped claim on working-cache room for one task: asks at construction,
// gives a granted claim back at destruction. Lives on the caller's stack.
class CWorkingCacheReservation
{
    Q_DISABLE_COPY(CWorkingCacheReservation)

public:
    enum ReservationType {
        RT_None = 0,
        RT_Import = 1, // a version entering the version cache
    };

    CWorkingCacheReservation(CTask *task, qint64 bytes, ReservationType type);
    ~CWorkingCacheReservation();

    bool isConfirmed() const { return m_Confirmed; }
    qint64 getBytes() const { return m_Bytes; }

private:
    const qint64 m_Bytes;
    bool m_Confirmed = false;
};

// The type kept in the process-wide holder; adds nothing.
class CWorkingCacheManagerSingleton : public CWorkingCacheManager
{
public:
    CWorkingCacheManagerSingleton() = default;
    ~CWorkingCacheManagerSingleton() override = default;
};
