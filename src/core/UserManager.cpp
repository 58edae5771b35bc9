#include "core/UserManager.h"

#include <QGlobalStatic>

#include "RegServerCom/RegServer.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"

Q_GLOBAL_STATIC(CUserManagerSingleton, kmUserManager)

CUserManager *CUserManager::instance()
{
    return kmUserManager();
}

bool CUserManager::exists()
{
    return kmUserManager.exists() && !kmUserManager.isDestroyed();
}

bool CUserManager::isDestroyed()
{
    return kmUserManager.isDestroyed();
}

void CUserManager::initAddressBook()
{
    KM_TRACE << "Initialised the address book.";
}

bool CUserManager::getUserNameByGlobalDeviceID(
    unsigned int spaceID, const QString &deviceGlobalID, QString &name) const
{
    QMutexLocker locker(&m_Mutex);
    const auto it = m_UserNames.constFind(qMakePair(spaceID, deviceGlobalID.toLatin1()));
    if (it == m_UserNames.constEnd())
        return false;
    name = *it;
    return true;
}

void CUserManager::setUserNameByGlobalDeviceIDForTesting(
    unsigned int spaceID, const QString &deviceGlobalID, const QString &name)
{
    QMutexLocker locker(&m_Mutex);
    m_UserNames.insert(qMakePair(spaceID, deviceGlobalID.toLatin1()), name);
}

void CUserManager::clearForTesting()
{
    QMutexLocker locker(&m_Mutex);
    m_UserNames.clear();
}

bool CUserManager::iAmInboxUser() const
{
    const CRegServer *regServer = CKernel::sRegServer();
    return regServer && regServer->iAmInboxUser();
}
