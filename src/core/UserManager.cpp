#include "core/UserManager.h"

#include <QGlobalStatic>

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
