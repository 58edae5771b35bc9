#pragma once

#include <QList>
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
    // PENDING(sync): the budget from the cache sizes and the queue of waiting requests; granted unless a test sets a budget or refuses
    bool reserve(CTask *task, qint64 bytes, int type);
    void release(qint64 bytes);
    // The bytes granted and not yet given back.
    qint64 getReservedBytes() const;
    // A budget in bytes for the granted total; -1 grants everything.
    void setBudgetForTesting(qint64 bytes);
    // Refuses every request while set.
    void setRefuseForTesting(bool refuse);

    // One request as reserve() answered it, kept for tests (in order).
    struct Request
    {
        CTask *task = nullptr;
        qint64 bytes = 0;
        int type = 0;
        bool granted = false;
    };
    QList<Request> getRequestsForTesting() const;
    void clearRequestsForTesting();

protected:
    CWorkingCacheManager() = default;
    virtual ~CWorkingCacheManager() = default;

private:
    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    qint64 m_Reserved = 0;
    qint64 m_Budget = -1;
    bool m_Refuse = false;
    QList<Request> m_Requests;
};

// A scoped claim on working-cache room for one task: asks at construction
// (or in reserve()), gives a granted claim back at destruction. Lives on the
// caller's stack.
class CWorkingCacheReservation
{
    Q_DISABLE_COPY(CWorkingCacheReservation)

public:
    enum ReservationType {
        RT_None = 0,
        // Snapshot creation and blob import: may only take a part of the
        // working cache, so that transfers keep their room.
        RT_LowPriority = 1,
        // A version entering the version cache.
        RT_Import = RT_LowPriority,
    };

    // Holds nothing until reserve().
    CWorkingCacheReservation() = default;
    // The default object, then reserve() with the arguments.
    CWorkingCacheReservation(CTask *task, qint64 bytes, ReservationType type);
    ~CWorkingCacheReservation();

    // Asks for the bytes on behalf of the task; true when granted. An
    // object that already holds a grant gives it back first (asserted).
    bool reserve(CTask *task, qint64 bytes, ReservationType type);

    bool isConfirmed() const { return m_Confirmed; }
    qint64 getBytes() const { return m_Bytes; }
    CTask *getTask() const { return m_Task; }
    ReservationType getType() const { return m_Type; }

private:
    CTask *m_Task = nullptr;
    qint64 m_Bytes = -1;
    ReservationType m_Type = RT_LowPriority;
    bool m_Confirmed = false;
};

// The type kept in the process-wide holder; adds nothing.
class CWorkingCacheManagerSingleton : public CWorkingCacheManager
{
public:
    CWorkingCacheManagerSingleton() = default;
    ~CWorkingCacheManagerSingleton() override = default;
};
