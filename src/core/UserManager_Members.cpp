// The member lookups of the user manager: questions about the members of a
// Space by ID, each answered under one read lock of the Space, and the
// memberships of a person across Spaces.

#include "core/UserManager.h"

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserDevice.h"
#include "kernel/Global.h"

namespace {

// The Space fetched with its read lock; released when this goes. Every value
// a lookup needs is read before that, so no member or device pointer is used
// after the lock is gone.
CSpaceUnlockingPointer userManagerReadSpace(quint32 spaceID)
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    // Callers must keep the result in a named local, since a temporary would give the lock back at
    // the end of its statement. They declare it before the member pointer: locals are destroyed in
    // reverse order, so the member pointer goes first and the lock last.
    return CSpaceUnlockingPointer(spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_Read) : nullptr);
}

} // namespace

// On failure name keeps the value the caller passed in, so only the return value tells whether it
// was filled. getUserStatusByID treats status the same way.
bool CUserManager::getUserNameByID(quint32 spaceID, quint32 userID, QString &name) const
{
    const CSpaceUnlockingPointer space = userManagerReadSpace(spaceID);
    const QSharedPointer<CSpaceUser> user = space ? space->getUser(userID) : nullptr;
    if (!user)
        return false;
    name = user->getUserRegName();
    return true;
}

bool CUserManager::getUserStatusByID(quint32 spaceID, quint32 userID, CSpaceUser::UStatus &status) const
{
    const CSpaceUnlockingPointer space = userManagerReadSpace(spaceID);
    const QSharedPointer<CSpaceUser> user = space ? space->getUser(userID) : nullptr;
    if (!user)
        return false;
    status = user->getUserStatus();
    return true;
}

// Clears userID before the lookup, so a failure leaves 0 and not an old ID.
bool CUserManager::getUserIDByUserName(quint32 spaceID, const QString &userRegName, quint32 &userID) const
{
    userID = 0;
    const CSpaceUnlockingPointer space = userManagerReadSpace(spaceID);
    const QSharedPointer<CSpaceUser> user = space ? space->getUserByUserName(userRegName) : nullptr;
    if (!user)
        return false;
    userID = user->getUserID();
    return true;
}

// Differs from the lookup by name: userID is left as it was on failure, and a missing Space raises
// an assertion besides returning false.
bool CUserManager::getUserIDByDeviceID(quint32 spaceID, quint32 deviceID, quint32 &userID) const
{
    const CSpaceUnlockingPointer space = userManagerReadSpace(spaceID);
    if (space.isNull()) {
        kmPrintAssert("!space.isNull()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QSharedPointer<CSpaceUser> user = space->getUserByDeviceID(deviceID);
    if (!user)
        return false;
    userID = user->getUserID();
    return true;
}

bool CUserManager::getUserRightsFlag(
    quint32 spaceID, quint32 userID, CRightMap::ERightFlags &rights, bool ownerAsAdmin) const
{
    // Emptied first, so an unknown member or Space leaves the caller with no rights.
    rights = {};
    const CSpaceUnlockingPointer space = userManagerReadSpace(spaceID);
    const QSharedPointer<CSpaceUser> user = space ? space->getUser(userID) : nullptr;
    if (!user)
        return false;
    rights = user->getUserRights(space->getSpaceOwner(), ownerAsAdmin);
    return true;
}

QString CUserManager::getFullNameByID(quint32 spaceID, quint32 userID) const
{
    const CSpaceUnlockingPointer space = userManagerReadSpace(spaceID);
    const QSharedPointer<CSpaceUser> user = space ? space->getUser(userID) : nullptr;
    return user ? user->getDisplayName(spaceID) : QString();
}

// Goes from the device ID to the device's global ID, from that to the member, and then asks for
// the name by user ID. The inner block gives the read lock back before getFullNameByID takes its
// own, so the two locks follow each other and are not nested. A member that goes in between yields
// an empty name.
QString CUserManager::getFullNameByDeviceID(quint32 spaceID, quint32 deviceID) const
{
    if (deviceID == 0)
        return QString();
    CMember member;
    {
        const CSpaceUnlockingPointer space = userManagerReadSpace(spaceID);
        if (!space)
            return QString();
        const QString globalID = space->getDeviceGlobalIDByDeviceID(deviceID);
        if (globalID.isEmpty() || !space->getMemberByGlobalDeviceID(globalID, member))
            return QString();
    }
    return getFullNameByID(spaceID, member.m_UserID);
}

// Prefers the member of the Space. If there is no such member or Space, the name comes from
// getUserDisplayName, called after the block has released the Space.
QString CUserManager::getFullNameByRegName(quint32 spaceID, const QString &userRegName) const
{
    {
        const CSpaceUnlockingPointer space = userManagerReadSpace(spaceID);
        const QSharedPointer<CSpaceUser> user = space ? space->getUserByUserName(userRegName) : nullptr;
        if (user)
            return user->getDisplayName(spaceID);
    }
    return getUserDisplayName(userRegName, QString());
}

CUserAddress CUserManager::getAddressByDeviceID(quint32 spaceID, quint32 deviceID) const
{
    // Member and entry under one read lock: the member cannot go in between.
    const CSpaceUnlockingPointer space = userManagerReadSpace(spaceID);
    if (!space)
        return CUserAddress();
    const QSharedPointer<CSpaceUser> user = space->getUserByDeviceID(deviceID);
    if (!user || user->getAddressID() == 0)
        return CUserAddress();
    return getAddress(user->getAddressID());
}

bool CUserManager::getDeviceByGlobalID(
    quint32 spaceID, const QByteArray &globalID, QSharedPointer<CUserDevice> &device) const
{
    device.reset();
    const CSpaceUnlockingPointer space = userManagerReadSpace(spaceID);
    if (!space)
        return false;
    const QString id = QString::fromLatin1(globalID);
    const QMap<quint32, QSharedPointer<CSpaceUser>> users = space->getUsers();
    for (const QSharedPointer<CSpaceUser> &user : users) {
        // Each miss sets device to null again, so it is null whenever false is returned. On a hit
        // the shared pointer keeps the object alive after the lock is released.
        device = user->getDeviceByGlobalID(id);
        if (device)
            return true;
    }
    return false;
}

bool CUserManager::getUserNameByGlobalDeviceID(quint32 spaceID, QString globalID, QString &name) const
{
    // Device, its member and the name under one read lock of the Space.
    const CSpaceUnlockingPointer space = userManagerReadSpace(spaceID);
    if (!space)
        return false;
    const QMap<quint32, QSharedPointer<CSpaceUser>> users = space->getUsers();
    for (const QSharedPointer<CSpaceUser> &user : users) {
        const QSharedPointer<CUserDevice> device = user->getDeviceByGlobalID(globalID);
        if (!device)
            continue;
        // The name comes from the member whose ID the device itself carries, not from the member
        // being walked. If that ID is not in the map, value() gives a null pointer and the search
        // ends with false.
        const QSharedPointer<CSpaceUser> owner = users.value(device->getUserID());
        if (!owner)
            return false;
        name = owner->getUserRegName();
        return true;
    }
    return false;
}

// Appends to list without clearing it, so entries from an earlier call stay. True means the Space
// was found, even if no name was added.
bool CUserManager::getAllUserNamesBySpaceID(
    quint32 spaceID, QList<SUserAndRegServer> &list, bool activeOnly) const
{
    const CSpaceUnlockingPointer space = userManagerReadSpace(spaceID);
    if (!space)
        return false;
    const QMap<quint32, QSharedPointer<CSpaceUser>> users = space->getUsers();
    for (const QSharedPointer<CSpaceUser> &user : users) {
        if (activeOnly && user->getUserStatus() != CSpaceUser::U_ACTIVE)
            continue;
        list.append(SUserAndRegServer {user->getUserRegName(), user->getRegServerName()});
    }
    return true;
}

// Takes no lock on the Space it is given. rights is empty whenever null is returned. A kicked user
// gives null without an assertion. An active or invited user raises the assertion and is still
// returned, while any other status except U_INVITED_NOT_REGISTERED raises it and gives null.
QSharedPointer<CSpaceUser> CUserManager::getEmailUser(CSpace *space, QString email, CRightMap::ERightFlags &rights)
{
    rights = {};
    QSharedPointer<CSpaceUser> email_user = space ? space->getEmailUser(email) : nullptr;
    if (!email_user)
        return nullptr;
    const CSpaceUser::UStatus status = email_user->getUserStatus();
    if (status == CSpaceUser::U_KICKED)
        return nullptr;
    if (status != CSpaceUser::U_INVITED_NOT_REGISTERED) {
        kmPrintAssert("(email_user->getUserStatus() == CSpaceUser::U_INVITED_NOT_REGISTERED) || "
                      "(email_user->getUserStatus() == CSpaceUser::U_KICKED)",
            __FILE__, __LINE__, nullptr);
        if (status != CSpaceUser::U_ACTIVE && status != CSpaceUser::U_INVITED)
            return nullptr;
    }
    rights = email_user->getUserRights(space->getSpaceOwner(), true);
    return email_user;
}

QSet<quint32> CUserManager::getUserIDsByAddressID(quint32 addressID)
{
    // User IDs are looked up per Space, and the set does not say which Space one came from. A
    // person who is user 3 in two Spaces and user 8 in a third gives {3, 8}.
    QSet<quint32> userIDs;
    const CSpaceManager *spaces = sSpaceManager();
    if (!spaces)
        return userIDs;
    CSpaceIterator it = spaces->getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_Read)) {
        // One Space at a time, released before the next.
        CSpaceUnlocker unlocker(space, space.data());
        if (const QSharedPointer<CSpaceUser> user = space->getUserByAddressID(addressID))
            userIDs.insert(user->getUserID());
    }
    return userIDs;
}
