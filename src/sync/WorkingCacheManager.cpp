#include "sync/WorkingCacheManager.h"

#include <QGlobalStatic>

#include "core/Task.h"
#include "kernel/Global.h"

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
    QMutexLocker locker(&m_Mutex);
    const bool granted
        = bytes >= 0 && !m_Refuse && (m_Budget < 0 || m_Reserved + bytes <= m_Budget);
    m_Requests.append({task, bytes, type, granted});
    if (granted)
        m_Reserved += bytes;
    return granted;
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

void CWorkingCacheManager::setRefuseForTesting(bool refuse)
{
    QMutexLocker locker(&m_Mutex);
    m_Refuse = refuse;
}

QList<CWorkingCacheManager::Request> CWorkingCacheManager::getRequestsForTesting() const
{
    QMutexLocker locker(&m_Mutex);
    return m_Requests;
}

void CWorkingCacheManager::clearRequestsForTesting()
{
    QMutexLocker locker(&m_Mutex);
    m_Requests.clear();
}

CWorkingCacheReservation::CWorkingCacheReservation(CTask *task, qint64 bytes, ReservationType type)
{
    reserve(task, bytes, type);
}

CWorkingCacheReservation::~CWorkingCacheReservation()
{
    if (!m_Confirmed)
        return;
    if (CWorkingCacheManager *manager = CWorkingCacheManager::instance())
        manager->release(m_Bytes);
}

bool CWorkingCacheReservation::reserve(CTask *task, qint64 bytes, ReservationType type)
{
    CWorkingCacheManager *manager = CWorkingCacheManager::instance();
    if (m_Confirmed) {
        kmPrintAssert("!m_Confirmed", __FILE__, __LINE__, nullptr);
        if (manager)
            manager->release(m_Bytes);
        m_Confirmed = false;
    }
    m_Task = task;
    m_Bytes = bytes;
    m_Type = type;
    m_Confirmed = manager && manager->reserve(task, bytes, int(type));
    return m_Confirmed;
}
