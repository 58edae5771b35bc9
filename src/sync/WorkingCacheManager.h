#pragma once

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

protected:
    CWorkingCacheManager() = default;
    virtual ~CWorkingCacheManager() = default;
};

// The type kept in the process-wide holder; adds nothing.
class CWorkingCacheManagerSingleton : public CWorkingCacheManager
{
public:
    CWorkingCacheManagerSingleton() = default;
    ~CWorkingCacheManagerSingleton() override = default;
};
