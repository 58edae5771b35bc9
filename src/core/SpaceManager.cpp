#include "core/SpaceManager.h"

#include <algorithm>
#include <atomic>

#include <QGlobalStatic>

#include "kernel/Logging.h"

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

QByteArray CSpaceManager::getGlobalIDForSpace(unsigned int spaceID, bool *ok) const
{
    QMutexLocker locker(&m_Mutex);
    const bool held = spaceID != 0 && m_Spaces.contains(spaceID);
    if (ok)
        *ok = held;
    return held ? m_SpaceGlobalIDs.value(spaceID) : QByteArray();
}

void CSpaceManager::setGlobalIDForSpaceForTesting(unsigned int spaceID, const QByteArray &globalID)
{
    QMutexLocker locker(&m_Mutex);
    m_SpaceGlobalIDs.insert(spaceID, globalID);
}

void CSpaceManager::removeSpaceForTesting(quint32 spaceID)
{
    QMutexLocker locker(&m_Mutex);
    m_Spaces.remove(spaceID);
}

QList<QSharedPointer<CSpace>> CSpaceManager::getSpaceIterator(const QList<quint32> &spaceIDs) const
{
    QMutexLocker locker(&m_Mutex);
    QList<quint32> ids = spaceIDs.isEmpty() ? m_Spaces.keys() : spaceIDs;
    std::sort(ids.begin(), ids.end());
    QList<QSharedPointer<CSpace>> spaces;
    for (quint32 id : qAsConst(ids)) {
        if (QSharedPointer<CSpace> space = m_Spaces.value(id))
            spaces.append(space);
    }
    return spaces;
}

// The Space life cycle is not built yet: these only say that they ran.
void CSpaceManager::initSpaces()
{
    KM_TRACE << "Initialised the Spaces.";
}

void CSpaceManager::initSpaceTasks()
{
    KM_TRACE << "Initialised the Space tasks.";
}

void CSpaceManager::toggleSpaceTasks()
{
    KM_TRACE << "Toggled the Space tasks.";
}

void CSpaceManager::shutdownWatcher(bool wait)
{
    KM_TRACE << "Stopped the file-system watcher. Wait:" << wait;
}

void CSpaceManager::closeVersionCaches()
{
    KM_TRACE << "Closed the version caches.";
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

namespace {
std::atomic<bool> g_SpaceManagerReencryptFails {false};
} // namespace

bool CSpaceManager::reencryptDatabase()
{
    return !g_SpaceManagerReencryptFails.load();
}

void CSpaceManager::setReencryptDatabaseFailsForTesting(bool fails)
{
    g_SpaceManagerReencryptFails.store(fails);
}

void CSpaceManager::writeBackupFile()
{
}

CDBHost CSpaceManager::getHostInfo(const QString &encodedServerString) const
{
    QMutexLocker locker(&m_HostInfoMutex);
    return m_HostInfos.value(encodedServerString);
}

void CSpaceManager::setHostInfoForTesting(const QString &encodedServerString, const CDBHost &host)
{
    QMutexLocker locker(&m_HostInfoMutex);
    m_HostInfos.insert(encodedServerString, host);
}
