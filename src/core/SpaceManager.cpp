#include "core/SpaceManager.h"

#include <QGlobalStatic>

Q_GLOBAL_STATIC(CSpaceManagerSingleton, kmSpaceManager)

CSpaceManager *CSpaceManager::instance()
{
    return kmSpaceManager();
}

bool CSpaceManager::exists()
{
    return kmSpaceManager.exists() && !kmSpaceManager.isDestroyed();
}

bool CSpaceManager::isDestroyed()
{
    return kmSpaceManager.isDestroyed();
}

QSharedPointer<CSpace> CSpaceManager::debug_getSpace(
    quint32 spaceID, CSpace::LockType lockType, const char *file, quint32 line) const
{
    Q_UNUSED(lockType)
    Q_UNUSED(file)
    Q_UNUSED(line)
    if (spaceID == 0)
        return {};
    QMutexLocker locker(&m_Mutex);
    return m_Spaces.value(spaceID);
}

void CSpaceManager::addSpaceForTesting(const QSharedPointer<CSpace> &space)
{
    if (!space)
        return;
    QMutexLocker locker(&m_Mutex);
    m_Spaces.insert(space->getSpaceID(), space);
}

void CSpaceManager::removeSpaceForTesting(quint32 spaceID)
{
    QMutexLocker locker(&m_Mutex);
    m_Spaces.remove(spaceID);
}

QString CSpaceManager::getLocalDeviceGlobalID(unsigned int spaceID) const
{
    QMutexLocker locker(&m_Mutex);
    return m_LocalDeviceGlobalIDs.value(spaceID);
}

void CSpaceManager::setLocalDeviceGlobalIDForTesting(
    unsigned int spaceID, const QString &deviceGlobalID)
{
    QMutexLocker locker(&m_Mutex);
    if (deviceGlobalID.isEmpty())
        m_LocalDeviceGlobalIDs.remove(spaceID);
    else
        m_LocalDeviceGlobalIDs.insert(spaceID, deviceGlobalID);
}
