// Entering the local user and this device into a Space.

#include "core/UserManager.h"

#include "RegServerCom/RegServer.h"
#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

// Works in dependency order: the address-book entry gives the address ID that addUser needs,
// addUser gives the user ID that addDevice needs, and both new IDs are then stored as the Space's
// local user. userID is filled only at the end, so it is 0 on each earlier return.
bool CUserManager::addLocalUser(quint32 spaceID, QDateTime joinTime, QFlags<CRightMap::ERightFlag> rights,
    bool sendUserData, quint32 &userID)
{
    Q_UNUSED(sendUserData)
    userID = 0;
    CRegServer *regServer = CRegServer::instance();
    CSpaceManager *manager = CSpaceManager::instance();
    if (!regServer || !manager)
        return false;
    const QString userName = regServer->getRegUserName();
    QSharedPointer<CSpace> space = KM_GET_SPACE(manager, spaceID, CSpace::LK_DatabaseWrite);
    if (!space) {
        KM_CRITICAL << "Add local user, but space does not exist?:" << spaceID;
        return false;
    }
    // Releases the Space on the early returns below.
    CSpaceUnlocker unlocker(space, space.data());
    quint32 addressID = 0;
    bool changed = false;
    if (!updateAddressBook(userName, regServer->getRegServerName(), regServer->getRegEmail(), QString(),
            CUserAddress::VisibilityChangePolicy(0), addressID, changed, true, false, QString())) {
        KM_CRITICAL << "Cannot create local address book entry:" << spaceID << userName;
        return false;
    }
    if (!space->setSpaceOwnerInDB(0, true))
        return false;
    // A device ID already present means this device has been entered before: the call succeeds,
    // adds no user or device, sends no signal and leaves userID at 0.
    if (!space->getLocalDeviceGlobalID().isEmpty())
        return true;
    quint32 newUserID = 0;
    if (!space->addUser(addressID, userName, CSpaceUser::U_ACTIVE, joinTime, rights, newUserID, false)) {
        KM_CRITICAL << "Failed to add user:" << spaceID << userName;
        return false;
    }
    CSettings::DevCat category = CSettings::DevCatComputer;
    const QString type = CKernel::sSettings() ? CKernel::sSettings()->getPlatform(nullptr, &category) : QString();
    quint32 deviceID = 0;
    if (!space->addDevice(newUserID, QString::fromLatin1(CGlobalIDGenerator::instance()->createGlobalID()),
            quint32(regServer->getRegServerDeviceID()), CUserDevice::DStatus(0), joinTime, category,
            QString(), type, deviceID)) {
        KM_CRITICAL << "Failed to add device:" << spaceID << userName;
        return false;
    }
    if (!space->setSpaceLocalUserInDB(newUserID, deviceID))
        return false;
    // Without eFileChange among the rights the first argument is true, and the Space is marked
    // read-only.
    space->setIsReadOnlySpace(!rights.testFlag(CRightMap::eFileChange), true);
    // The lock goes before the signal, because directly connected slots run inside the emit and
    // may need the Space themselves.
    unlocker.unlock();
    userID = newUserID;
    emit doUserAdded(spaceID, userID);
    return true;
}
