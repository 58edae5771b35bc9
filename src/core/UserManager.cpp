#include "core/UserManager.h"

#include <QGlobalStatic>
#include <QHash>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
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

bool CUserManager::makeAllVisible(quint32 spaceID)
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    if (!manager || !KM_GET_SPACE(manager, spaceID, CSpace::LK_None))
        return false;
    CDBAPI api;
    QHash<quint32, int> statusByAddress;
    CDBQuery users = api.getSpaceUsers(spaceID, 0, 0);
    while (users.next()) {
        const quint32 addressID = users.valueAsUInt(QStringLiteral("AddressID"), nullptr, true);
        statusByAddress.insert(addressID, users.valueAsInt(QStringLiteral("UserStatus"), nullptr, true));
    }
    CDBQuery addresses = api.getAllAddressesBySpaceID(spaceID, 0, 0);
    while (addresses.next()) {
        const quint32 addressID = addresses.valueAsUInt(QStringLiteral("ID"), nullptr, true);
        const int status = statusByAddress.value(addressID, CSpaceUser::U_NOT_IN_SPACE);
        if (addressID == 0 || status == CSpaceUser::U_INACTIVE || status == CSpaceUser::U_KICKED
            || status == CSpaceUser::U_NOT_IN_SPACE)
            continue;
        const CUserAddress::AFlags flags(
            int(addresses.valueAsUInt(QStringLiteral("AddressFlags"), nullptr, true)));
        if (flags.testFlag(CUserAddress::A_Invisible)
            && !api.updateAddressFlags(addressID, flags & ~CUserAddress::AFlags(CUserAddress::A_Invisible)))
            return false;
    }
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
