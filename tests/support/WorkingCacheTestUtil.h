#pragma once

#include <memory>

#include <QtGlobal>

#include "sync/WorkingCacheManager.h"

class CProbeTask;
class CWorkingCacheTestManager;

// A working-cache manager of the test's own, started as the agent starts it
// (on the current settings and data folder) and installed in place of the
// process-wide one while it lives. The constructor first writes the
// working-set size and the version share to the settings; the destructor
// puts the former values back.
//
//     CScopedWorkingCache cache;          // 1 GiB, 25 %
//     QVERIFY(cache.fill());              // a real shortage: refused from now on
//     ...
//     cache.drain();                      // room again
class CScopedWorkingCache
{
    Q_DISABLE_COPY(CScopedWorkingCache)

public:
    explicit CScopedWorkingCache(qint64 workingSetSize = 1073741824, int versionCachePercentage = 25);
    ~CScopedWorkingCache();

    CWorkingCacheManager *operator->() const;
    CWorkingCacheManager *get() const;

    // A holder task takes the whole free working cache with a real grant:
    // every later request is refused (and asks for a clean-up) until
    // drain(). False when nothing was free or the grant failed.
    bool fill();
    void drain();

private:
    std::unique_ptr<CWorkingCacheTestManager> m_Manager;
    std::unique_ptr<CProbeTask> m_Holder;
    CWorkingCacheManager *m_Previous = nullptr;
    qint64 m_PreviousSize = -1;
    qint64 m_PreviousPercentage = 25;
};
