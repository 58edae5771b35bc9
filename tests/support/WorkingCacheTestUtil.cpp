/*
 * Replaces the process-wide working-cache manager with one built on chosen settings, and can use
 * up its free space through a reservation held by a probe task. The constructor saves the settings
 * and the former manager, and the destructor restores both. fill() and drain() work on the one
 * holder task in between.
 */
#include "support/WorkingCacheTestUtil.h"

#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/TaskTestUtil.h"

// The manager's constructor and destructor are for its holders only.
class CWorkingCacheTestManager : public CWorkingCacheManager
{
public:
    CWorkingCacheTestManager() = default;
    ~CWorkingCacheTestManager() override = default;
};

CWorkingCacheManager *CScopedWorkingCache::operator->() const
{
    return m_Manager.get();
}

CWorkingCacheManager *CScopedWorkingCache::get() const
{
    return m_Manager.get();
}

CScopedWorkingCache::CScopedWorkingCache(qint64 workingSetSize, int versionCachePercentage)
{
    CSettings *settings = CKernel::sSettings();
    m_PreviousSize = settings->getSettingAsInt(CSetting::WORKING_SET_SIZE);
    m_PreviousPercentage = settings->getSettingAsInt(CSetting::VERSION_CACHE_PERCENTAGE);
    settings->setSetting(CSetting::WORKING_SET_SIZE, workingSetSize);
    settings->setSetting(CSetting::VERSION_CACHE_PERCENTAGE, versionCachePercentage);
    m_Manager.reset(new CWorkingCacheTestManager);
    m_Previous = CWorkingCacheManager::setInstanceForTesting(m_Manager.get());
}

CScopedWorkingCache::~CScopedWorkingCache()
{
    // The holder's reservation is given back while its manager still exists, and the former
    // manager is installed before this one is deleted, so the process-wide pointer never dangles.
    drain();
    CWorkingCacheManager::setInstanceForTesting(m_Previous);
    m_Manager.reset();
    CSettings *settings = CKernel::sSettings();
    settings->setSetting(CSetting::WORKING_SET_SIZE, m_PreviousSize);
    settings->setSetting(CSetting::VERSION_CACHE_PERCENTAGE, m_PreviousPercentage);
}

bool CScopedWorkingCache::fill()
{
    // A second fill() releases the first holder's share before it measures what is free.
    drain();
    const qint64 free = m_Manager->getTotalCacheSizes().freeWorkingCacheSize;
    if (free <= 0)
        return false;
    m_Holder.reset(new CProbeTask(CTask::TaskTransferOut, QStringLiteral("CWorkingCacheHolder")));
    return m_Manager->reserveCache(m_Holder.get(), free, CWorkingCacheReservation::RT_Transfer)
        && m_Manager->getTotalCacheSizes().freeWorkingCacheSize == 0;
}

void CScopedWorkingCache::drain()
{
    if (!m_Holder)
        return;
    // The reservation is looked up by the task's pointer, so it goes before the task does.
    m_Manager->resetConfirmedCacheReservation(m_Holder.get());
    m_Holder.reset();
}
