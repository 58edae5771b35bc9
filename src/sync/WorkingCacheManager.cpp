#include "sync/WorkingCacheManager.h"

#include <QGlobalStatic>

#include "core/Task.h"

Q_GLOBAL_STATIC(CWorkingCacheManagerSingleton, kmWorkingCacheManager)

CWorkingCacheManager *CWorkingCacheManager::instance()
{
    return kmWorkingCacheManager();
}

bool CWorkingCacheManager::exists()
{
    return kmWorkingCacheManager.exists() && !kmWorkingCacheManager.isDestroyed();
}

bool CWorkingCacheManager::isDestroyed()
{
    return kmWorkingCacheManager.isDestroyed();
}

void CWorkingCacheManager::resetUnconfirmedCacheReservation(CTask *task)
{
    if (task)
        task->setHasUnconfirmedCacheReservation(false);
}

bool CWorkingCacheManager::reserve(CTask *task, qint64 bytes, int type)
{
    Q_UNUSED(task)
    Q_UNUSED(type)
    if (bytes < 0)
        return false;
    QMutexLocker locker(&m_Mutex);
    if (m_Budget >= 0 && m_Reserved + bytes > m_Budget)
        return false;
    m_Reserved += bytes;
    return true;
}

void CWorkingCacheManager::release(qint64 bytes)
{
    QMutexLocker locker(&m_Mutex);
    m_Reserved = qMax<qint64>(0, m_Reserved - bytes);
}

qint64 CWorkingCacheManager::getReservedBytes() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Reserved;
}

void CWorkingCacheManager::setBudgetForTesting(qint64 bytes)
{
    QMutexLocker locker(&m_Mutex);
    m_Budget = bytes;
}

CWorkingCacheReservation::CWorkingCacheReservation(CTask *task, qint64 bytes, ReservationType type)
    : m_Bytes(bytes)
{
    if (CWorkingCacheManager *manager = CWorkingCacheManager::instance())
        m_Confirmed = manager->reserve(task, bytes, int(type));
}

CWorkingCacheReservation::~CWorkingCacheReservation()
{
    if (!m_Confirmed)
        return;
    if (CWorkingCacheManager *manager = CWorkingCacheManager::instance())
        manager->release(m_Bytes);
}
