// The members and devices of a Space: lookups of users, members and devices,
// effective rights and names, and the changes of the member and device
// tables. The Space keeps the CSpaceUser objects in its user map and shares
// them with the callers of its lookups; the device map resolves device IDs
// and device global IDs to members.

#include "core/Space.h"

#include "core/SpacePrivate.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/RightMap.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"

namespace {

// Read/Write, the rights of an inbox user whatever is stored.
constexpr int kSpaceMembersInboxRights = 0x541;

// Passes the owner along just as getLocalUserRights(true) does, so that the admin counts here and
// the rights reported there follow the same rule.
bool spaceMembersIsAdmin(const QSharedPointer<CSpaceUser> &user, quint32 ownerID)
{
    return CRightMap::isAdmin(user->getUserRights(ownerID, true));
}

} // namespace

// ---- Users -----------------------------------------------------------------------

QSharedPointer<CSpaceUser> CSpace::getUser(quint32 userID) const
{
    // An unknown ID gives a null pointer and adds nothing to the map. The pointer stays usable
    // after the lock is gone, but it leads to the shared object, so later changes to the user show
    // through it.
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_Users.value(userID);
}

// The map is the caller's own copy and can be walked without the lock; the users in it are still
// the shared objects.
QMap<quint32, QSharedPointer<CSpaceUser>> CSpace::getUsers() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_Users;
}

// Walks all users, as the map is keyed by user ID and not by address. Null means that the address
// has no user in this Space.
QSharedPointer<CSpaceUser> CSpace::getUserByAddressID(quint32 addressID) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    for (const QSharedPointer<CSpaceUser> &user : qAsConst(d->m_Users)) {
        if (user->getAddressID() == addressID)
            return user;
    }
    return {};
}

QSharedPointer<CSpaceUser> CSpace::getUserByUserName(const QString &name) const
{
    // A registration user name never holds it; compared all the same.
    if (name.contains(QLatin1String("::")))
        kmPrintAssert("!name.contains(\"::\")", __FILE__, __LINE__, nullptr);
    KM_SPACE_LOCKER(locker, this, LK_Read);
    for (const QSharedPointer<CSpaceUser> &user : qAsConst(d->m_Users)) {
        // An exact comparison that heeds case, unlike the one for addresses in getEmailUser.
        if (user->getUserRegName() == name)
            return user;
    }
    return {};
}

QSharedPointer<CSpaceUser> CSpace::getEmailUser(const QString &email) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    for (const QSharedPointer<CSpaceUser> &user : qAsConst(d->m_Users)) {
        // Only users without a registration name are looked at, so a registered user with the same
        // email address is not found here.
        if (user->getUserRegName().isEmpty()
            && user->getRegEmail().compare(email, Qt::CaseInsensitive) == 0)
            return user;
    }
    return {};
}

// Goes through the address book instead of comparing names itself: name and email give an address
// ID, and that ID gives the user. An ID of 0 means no such address, and the Space is then not
// searched.
QSharedPointer<CSpaceUser> CSpace::getUserByUserNameOrEmail(const QString &name, const QString &email)
{
    CUserManager *manager = sUserManager();
    const quint32 addressID = manager ? manager->getAddressBook(name, email) : 0;
    return addressID != 0 ? getUserByAddressID(addressID) : QSharedPointer<CSpaceUser>();
}

QSharedPointer<CSpaceUser> CSpace::getUserByDeviceID(quint32 deviceID) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // The device map gives only the user's ID, with 0 for an unknown device. Both lookups share
    // one lock, so the user cannot leave the map in between.
    const quint32 userID = d->m_DeviceMap.getUserID(deviceID);
    return userID != 0 ? d->m_Users.value(userID) : QSharedPointer<CSpaceUser>();
}

QList<QSharedPointer<CSpaceUser>> CSpace::getAdminUsers() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    QList<QSharedPointer<CSpaceUser>> admins;
    for (const QSharedPointer<CSpaceUser> &user : qAsConst(d->m_Users)) {
        if (spaceMembersIsAdmin(user, d->m_SpaceOwner))
            admins.append(user);
    }
    return admins;
}

// True only if the local user is an admin and nobody else is; a local user who is missing or has
// no admin rights gives false.
bool CSpace::iAmLastAdmin() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const QSharedPointer<CSpaceUser> local = d->m_Users.value(d->m_LocalUser);
    if (!local || !spaceMembersIsAdmin(local, d->m_SpaceOwner))
        return false;
    for (const QSharedPointer<CSpaceUser> &user : qAsConst(d->m_Users)) {
        if (user != local && spaceMembersIsAdmin(user, d->m_SpaceOwner))
            return false;
    }
    return true;
}

// Asks only whether anybody else is an admin and does not check userID itself. With user 1 as
// admin and user 2 without rights, it is true for 1 and false for 2; with no admin at all it is
// true for any ID.
bool CSpace::isLastAdmin(quint32 userID)
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    for (const QSharedPointer<CSpaceUser> &user : qAsConst(d->m_Users)) {
        if (user->getUserID() != userID && spaceMembersIsAdmin(user, d->m_SpaceOwner))
            return false;
    }
    return true;
}

// ---- Members and devices ---------------------------------------------------------

bool CSpace::getMemberByGlobalDeviceID(QString globalID, CMember &member)
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // The caller's member is overwritten even when nothing is found, so its old content is lost
    // when the result is false.
    member = d->m_DeviceMap.getMember(globalID);
    return member.isValid();
}

bool CSpace::getMemberByDeviceID(quint32 deviceID, CMember &member)
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    member = d->m_DeviceMap.getMember(deviceID);
    return member.isValid();
}

// Locks twice on the same thread, here and in getMemberByDeviceID; the outer lock keeps the local
// device ID from changing before it is looked up.
bool CSpace::getLocalMember(CMember &member)
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // No local device (a Space made without one) is no member, not a fault.
    if (d->m_LocalDevice == 0) {
        member = CMember();
        return false;
    }
    return getMemberByDeviceID(d->m_LocalDevice, member);
}

// Finds a member by the device's ID at the registration server, which the device map does not
// know: the user's own devices are searched for it, and the device ID found there leads to the
// member.
bool CSpace::getMemberByUserNameAndRegServerDeviceID(
    const QString &name, quint32 regServerDeviceID, CMember &member) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // Reset first, so that an unknown user or device leaves an invalid member and not the caller's
    // old one.
    member = CMember();
    const QSharedPointer<CSpaceUser> user = getUserByUserName(name);
    if (!user)
        return false;
    for (const QSharedPointer<CUserDevice> &device : user->getDevices()) {
        if (device->getRegServerDeviceID() == regServerDeviceID) {
            member = d->m_DeviceMap.getMember(device->getDeviceID());
            break;
        }
    }
    return member.isValid();
}

QHash<quint32, CMember> CSpace::getAllDeviceAndUserIDs() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_DeviceMap.getLocalDeviceMap();
}

QString CSpace::getDeviceGlobalIDByDeviceID(quint32 deviceID)
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_DeviceMap.getDeviceGlobalID(deviceID);
}

// Takes the global ID despite its name. An unknown device and a member whose user is not in the
// map both give an empty name, but each logs its own warning.
QString CSpace::getUserNameByDeviceID(QString globalID)
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    CMember member;
    if (!getMemberByGlobalDeviceID(globalID, member)) {
        KM_WARNING << "Global device ID not found:" << m_SpaceID << globalID;
        return QString();
    }
    const QSharedPointer<CSpaceUser> user = d->m_Users.value(member.m_UserID);
    if (!user) {
        KM_WARNING << "User not found?:" << m_SpaceID << globalID << member.m_UserID;
        return QString();
    }
    return user->getUserRegName();
}

// Null if the local user is not in the map or the user does not have the device, so callers have
// to test it.
QSharedPointer<CUserDevice> CSpace::getLocalDevice() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const QSharedPointer<CSpaceUser> user = d->m_Users.value(d->m_LocalUser);
    return user ? user->getDevice(d->m_LocalDevice) : QSharedPointer<CUserDevice>();
}

QString CSpace::getLocalDeviceGlobalID() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const QSharedPointer<CUserDevice> device = getLocalDevice();
    return device ? device->getDeviceGlobalID() : QString();
}

// The key is the user ID followed by the device ID: user 4 with devices 7 and 9 gives the keys (4,
// 7) and (4, 9).
QHash<QPair<quint32, quint32>, QString> CSpace::getAllUserDeviceNames() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    QHash<QPair<quint32, quint32>, QString> names;
    for (const QSharedPointer<CSpaceUser> &user : qAsConst(d->m_Users)) {
        for (const QSharedPointer<CUserDevice> &device : user->getDevices())
            names.insert(qMakePair(user->getUserID(), device->getDeviceID()), device->getDeviceName());
    }
    return names;
}

QHash<quint32, QString> CSpace::getAllUserDisplayNames() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    QHash<quint32, QString> names;
    for (const QSharedPointer<CSpaceUser> &user : qAsConst(d->m_Users))
        names.insert(user->getUserID(), user->getDisplayName(m_SpaceID));
    return names;
}

// The addresses are collected under the lock and the user manager is asked after it, so that this
// method does not hold the Space lock during a call into another object.
CVersionNumber CSpace::getMinimumClientVersionNumberOfActiveDevices() const
{
    QList<quint32> addressIDs;
    {
        KM_SPACE_LOCKER(locker, this, LK_Read);
        for (const QSharedPointer<CSpaceUser> &user : qAsConst(d->m_Users))
            addressIDs.append(user->getAddressID());
    }
    CUserManager *manager = sUserManager();
    // Nobody to ask: no version is known.
    if (addressIDs.isEmpty() || !manager)
        return CVersionNumber::s_Empty;
    return manager->getMinimumClientVersionNumber(addressIDs);
}

// ---- Rights and names ------------------------------------------------------------

QFlags<CRightMap::ERightFlag> CSpace::getLocalUserRights(bool ownerIsAdmin) const
{
    // The order of the tests matters: an inbox user gets the fixed rights even when ownerIsAdmin
    // is set, and a Space without its local user gives no rights at all.
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const QSharedPointer<CSpaceUser> user = d->m_Users.value(d->m_LocalUser);
    if (!user)
        return {};
    if (user->isInboxUser())
        return QFlags<CRightMap::ERightFlag>(kSpaceMembersInboxRights);
    if (ownerIsAdmin)
        return user->getUserRights(d->m_SpaceOwner, true);
    return QFlags<CRightMap::ERightFlag>(int(user->getUserRights()));
}

CUserAddress::VisibilityChangePolicy CSpace::getAddressFlagsPolicyForNewUser()
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const bool active = d->m_Phase == P_ACTIVE || d->m_Phase == P_ACTIVE_IMPORT_SPACE_FROM_FS;
    // New users become visible only if the Space is active and the local user holds
    // eMemberVisible. In any other phase they stay invisible, whatever the rights.
    if (active && getLocalUserRights(true).testFlag(CRightMap::eMemberVisible))
        return CUserAddress::VP_MakeVisible;
    return CUserAddress::VP_KeepNewInvisible;
}

QString CSpace::getCreatorUserName(bool displayName) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // The creator's ID may name a user who is not in the map; the name is then empty, as it is for
    // the owner below.
    const QSharedPointer<CSpaceUser> user = d->m_Users.value(d->m_SpaceCreator);
    if (!user)
        return QString();
    return displayName ? user->getDisplayName(m_SpaceID) : user->getUserRegName();
}

QString CSpace::getCreatorRegServer() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const QSharedPointer<CSpaceUser> user = d->m_Users.value(d->m_SpaceCreator);
    return user ? user->getRegServerName() : QString();
}

QString CSpace::getOwnerUserName(bool displayName) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const QSharedPointer<CSpaceUser> user = d->m_Users.value(d->m_SpaceOwner);
    if (!user)
        return QString();
    return displayName ? user->getDisplayName(m_SpaceID) : user->getUserRegName();
}

QString CSpace::getOwnerRegServer() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const QSharedPointer<CSpaceUser> user = d->m_Users.value(d->m_SpaceOwner);
    return user ? user->getRegServerName() : QString();
}

QString CSpace::getOwnerRegEmail() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const QSharedPointer<CSpaceUser> user = d->m_Users.value(d->m_SpaceOwner);
    return user ? user->getRegEmail() : QString();
}

// ---- Changes ---------------------------------------------------------------------

bool CSpace::addUser(quint32 addressID, QString name, CSpaceUser::UStatus status, QDateTime time,
    QFlags<CRightMap::ERightFlag> rights, quint32 &userID, bool setStatusTime)
{
    // One lock covers the search and the insertion. With a lock for each, two threads could both
    // find the address missing and add its user twice.
    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    userID = 0;
    QSharedPointer<CSpaceUser> user = getUserByAddressID(addressID);
    if (user) {
        userID = user->getUserID();
        // Only the creator and the local user are expected to be here before they are added. Any
        // other user is reported, yet still updated like them.
        if (userID != d->m_SpaceCreator && userID != d->m_LocalUser) {
            KM_CRITICAL << "Existing user is not creator and not local user:" << userID << addressID
                        << d->m_SpaceCreator << d->m_LocalUser;
            kmPrintAssert("(user_id == getSpaceCreator()) || (user_id == getLocalUser())", __FILE__,
                __LINE__, nullptr);
        }
        // CDBAPI's last argument leaves the status time out.
        if (!CDBAPI().updateUser(userID, status, time, rights, !setStatusTime))
            return false;
        // The row is written before the object, so a failed update leaves the user in memory as it
        // was.
        user->setUserDetails(userID, m_SpaceID, addressID, name, status, rights, time);
        return true;
    }
    unsigned int newID = 0;
    if (!CDBAPI().insertUser(m_SpaceID, addressID, status, time, rights, newID, !setStatusTime))
        return false;
    userID = newID;
    // Made only after insertUser has succeeded, as the user needs the ID from the new row both for
    // itself and as its key in the map.
    user.reset(new CSpaceUser);
    user->setUserDetails(userID, m_SpaceID, addressID, name, status, rights, time);
    d->m_Users.insert(userID, user);
    return true;
}

// Adds a device to a user the Space already has; an unknown user gives false, and deviceID is then
// left as the caller set it.
bool CSpace::addDevice(quint32 userID, QString globalID, quint32 regServerDeviceID,
    CUserDevice::DStatus status, QDateTime time, CSettings::DevCat category, QString name,
    QString type, quint32 &deviceID)
{
    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    QSharedPointer<CSpaceUser> user = getUser(userID);
    if (!user)
        return false;
    unsigned int newID = 0;
    if (!CDBAPI().insertDevice(
            userID, globalID, status, regServerDeviceID, time, category, name, type, newID))
        return false;
    deviceID = newID;
    // The device map is handed along with the new device, because the lookups by device ID and
    // global ID go through that map and not through the user.
    user->addDevice(deviceID, userID, user->getAddressID(), globalID, status, regServerDeviceID, time,
        category, name, type, d->m_DeviceMap);
    return true;
}

// Looks a device up by its global ID and, if a user name is given, creates the device and where
// needed its address and user. An empty name makes it a pure lookup. The result is 0 if the device
// is unknown or could not be made.
quint32 CSpace::getDeviceIDByDeviceGlobalID(QString globalID, QString userName)
{
    {
        // The common case needs only the read lock. It has to be released before the next one is
        // taken: LK_DatabaseWrite waits for the database lock first, and waiting for that with the
        // Space locked would turn the locking order round.
        KM_SPACE_LOCKER(locker, this, LK_Read);
        const quint32 deviceID = d->m_DeviceMap.getMember(globalID).m_DeviceID;
        if (deviceID != 0 || userName.isEmpty())
            return deviceID;
    }
    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    // Another thread may have created the device between the two locks.
    {
        const quint32 deviceID = d->m_DeviceMap.getMember(globalID).m_DeviceID;
        if (deviceID != 0)
            return deviceID;
    }
    KM_WARNING << "Device not found, creating..." << m_SpaceID << globalID << userName;
    const QDateTime now = CClock::instance()->now();

    CUserManager *manager = sUserManager();
    quint32 addressID = manager ? manager->getAddressBook(userName, QString()) : 0;
    // An address already in the book is used as it is. A new one needs both a successful call and
    // an ID other than 0, since 0 means no address.
    if (addressID == 0) {
        bool changed = false;
        if (!manager
            || !manager->updateAddressBook(userName, QString(), QString(), QString(),
                getAddressFlagsPolicyForNewUser(), addressID, changed, false, false, QString())
            || addressID == 0) {
            KM_CRITICAL << "Failed to create address:" << m_SpaceID << userName;
            return 0;
        }
    }

    quint32 userID = 0;
    QSharedPointer<CSpaceUser> user = getUserByAddressID(addressID);
    if (user) {
        userID = user->getUserID();
        // A device turning up shows that its user takes part, so invited, inactive and absent
        // users become active. A failure to store that is only logged, and the device is still
        // made.
        switch (user->getUserStatus()) {
        case CSpaceUser::U_INVITED_NOT_REGISTERED:
        case CSpaceUser::U_INVITED:
        case CSpaceUser::U_INACTIVE:
        case CSpaceUser::U_NOT_IN_SPACE:
            if (!setUserStatusByUserID(userID, CSpaceUser::U_ACTIVE, now, false))
                KM_WARNING << "Failed to set user status:" << m_SpaceID << userID << globalID << userName;
            break;
        case CSpaceUser::U_KICKED:
            KM_WARNING << "The user has been kicked:" << m_SpaceID << userID << globalID << userName;
            // A kicked user must not come back through an event, so no device is made and the
            // status stays.
            return 0;
        case CSpaceUser::U_ACTIVE:
        default:
            break;
        }
    } else if (!addUser(addressID, userName, CSpaceUser::U_ACTIVE, now, {}, userID, false)) {
        KM_CRITICAL << "Failed to add user:" << m_SpaceID << addressID << userName;
        return 0;
    }

    // The category of a device known only from its events.
    constexpr auto kSpaceMembersEventDeviceCategory = CSettings::DevCat(3);
    quint32 deviceID = 0;
    // Nothing but the global ID is known here, so the registration server's ID is 0 and name and
    // type are empty.
    if (!addDevice(userID, globalID, 0, CUserDevice::D_ACTIVE, now, kSpaceMembersEventDeviceCategory,
            QString(), QString(), deviceID)) {
        KM_CRITICAL << "Failed to create default device:" << m_SpaceID << userID << globalID;
        return 0;
    }
    return deviceID;
}

bool CSpace::setUserStatusByUserID(
    quint32 userID, CSpaceUser::UStatus status, QDateTime time, bool dropSoftLocks)
{
    // Copied under the lock for the soft locks, which are deleted after the locker's block and
    // belong to a name, not to a user ID.
    QString name;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        QSharedPointer<CSpaceUser> user = getUser(userID);
        if (!user || !user->setUserStatus(status, time, false))
            return false;
        name = user->getUserRegName();
    }
    // Only U_INACTIVE and U_KICKED drop the soft locks, and only after the status was stored. A
    // user without a registration name has none to look for.
    if (dropSoftLocks && (status == CSpaceUser::U_INACTIVE || status == CSpaceUser::U_KICKED)
        && !name.isEmpty())
        deleteAllSoftLocks(name);
    return true;
}

// Unknown users and a failed change both give false, and activeDevices is then not written.
bool CSpace::setDeviceStatusByUserID(quint32 userID, quint32 deviceID,
    CUserDevice::DStatus status, QDateTime time, int *activeDevices)
{
    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    QSharedPointer<CSpaceUser> user = getUser(userID);
    if (!user || !user->setDeviceStatus(this, deviceID, status, time))
        return false;
    // Counted under the same lock as the change, so the number includes it and no other thread's
    // change comes in between.
    if (activeDevices)
        *activeDevices = user->getActiveDeviceCount();
    return true;
}
