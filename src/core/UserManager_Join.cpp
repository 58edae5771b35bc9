// Joining a Space: the join events of other members' devices (and this
// device's own, read back from the Space log), and the local, creator and
// inactive local members written when a Space is created or joined.
//
// A received join event is outside input: its author claims a name, a device
// and rights. Rights carried by the event are taken only where nobody else
// could have given them (see userManagerJoinTakesEventRights); every other
// member gets its rights through an invitation or an authorised
// set-user-data event.
//
// CSpace::addUser's last flag writes the status's time column: a joining
// member gets its JoinTime, the creator and an inactive local user only
// their status and last activity.

#include "core/UserManager.h"

#include "RegServerCom/RegServer.h"
#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserDevice.h"
#include "db/DBLog.h"
#include "events/Event.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

// The phases in which a received join changes no member: the Space is not
// yet set up, on its way out, or gone.
bool userManagerJoinIsFilteredPhase(CSpace::Phase phase)
{
    // Together with the range in the default branch these cases form one set. handleJoinSpace
    // answers a join in such a phase with true after the address book was updated, and touches no
    // member, device or log entry.
    switch (phase) {
    case CSpace::P_INIT_JOIN:
    case CSpace::P_INIT_RECOVER:
    case CSpace::P_RECOVER_DELINFS:
    case CSpace::P_RECOVER_BACKUPFS:
    case CSpace::P_USER_LEFT_ARCHIVE:
    case CSpace::P_USER_LEFT_ARCHIVE_DELINFS:
    case CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS:
    case CSpace::P_CANCEL_JOINING:
    case CSpace::P_DELETED:
    case CSpace::P_WIPEING_OUT:
    case CSpace::P_WIPED_OUT:
    case CSpace::P_PIT_RECOVERED:
    case CSpace::P_CLEANUP_BLOBS:
        return true;
    default:
        // The range relies on the numeric order of the enumerators: a phase added between these
        // two is filtered without being named, while one added outside them lets joins through
        // until it gets its own case.
        return phase >= CSpace::P_USER_LEFT_DELETE && phase <= CSpace::P_SERVER_GONE;
    }
}

// A person who is neither a member nor an e-mail placeholder keeps the rights
// its own join event claims only where no member could have given rights:
// the first join of a Space without owner (its creator), this device's own
// event read back, and internal recovery events.
bool userManagerJoinTakesEventRights(CSpace *space, CEvent &event)
{
    // One of the three conditions is enough. Owner ID 0 stands for a Space without owner, so once
    // handleJoinSpace has set an owner, the next unknown person no longer passes by the first
    // condition.
    return space->getSpaceOwner() == 0 || event.m_Header.isOwnReadBackEvent(space->getSpaceID())
        || event.m_Header.isInternalEvent();
}

// Sets the placeholder's successor's rights; a failure is only logged.
void userManagerJoinGiveRights(CSpace *space, const QSharedPointer<CSpaceUser> &user, CRightMap::ERightFlags rights)
{
    if (!user->setUserRights(space, false, quint32(int(rights)))) {
        KM_WARNING << "Unable to set rights" << user->getUserRegName() << user->getUserID();
    }
}

// Kicks the e-mail placeholder a registered user replaces; true when kicked.
bool userManagerJoinKickPlaceholder(const QSharedPointer<CSpaceUser> &placeholder, const QDateTime &joinTime)
{
    // The join time becomes the time of the kick, so the placeholder ends when its successor
    // joins. A failed kick does not stop the join; it only keeps doUserRemoved from being emitted.
    if (placeholder->setUserStatus(CSpaceUser::U_KICKED, joinTime, false))
        return true;
    KM_WARNING << "Unable to kick email user" << placeholder->getRegEmail() << placeholder->getUserID();
    return false;
}

} // namespace

// ---- A received join ---------------------------------------------------------------

bool CUserManager::handleJoinSpace(quint32 spaceID, CEvent event)
{
    // A reference into the by-value event, valid for the whole call. Of the values read from it,
    // only rights is changed later, when a placeholder or the rule for non-members overrides the
    // claim.
    CJoinSpaceEvent &join = event.m_JoinSpaceEvent;
    const QString deviceGlobalID = QString::fromLatin1(join.getUserGlobalID());
    const QDateTime joinTime = join.getJoinSpaceTime();
    const QString regEmail = join.getRegistrationEmail();
    const QString userName = join.getUserName();
    const QString regServerName = join.getRegServerName();
    const quint32 regDeviceID = join.getRegDeviceID();
    const QString deviceName = join.getDeviceName();
    const QString deviceType = join.getDeviceType();
    CRightMap::ERightFlags rights = join.getUserRights();
    const auto category = CSettings::DevCat(int(join.getDeviceCatagory()));
    const QString publicSecret = join.getUserPublicSecret();

    CSpaceManager *spaces = sSpaceManager();
    // The Space is held under a database write lock until unlock(). Without a Space manager the
    // pointer is empty, so the test below covers that case as well as an unknown Space ID.
    CSpaceUnlockingPointer space(
        spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_DatabaseWrite) : QSharedPointer<CSpace>());
    if (!space) {
        KM_CRITICAL << "Join, but space does not exist?:" << spaceID << deviceGlobalID;
        return false;
    }

    quint32 addressID = 0;
    bool changed = false;
    // The address book comes first because addressID, filled here, is what later finds or creates
    // the user. It also runs ahead of the phase filter, so even a join that changes no member
    // reaches the address book.
    if (!updateAddressBook(userName, regServerName, regEmail, QString(),
            space->getAddressFlagsPolicyForNewUser(), addressID, changed, true, false, publicSecret)) {
        KM_CRITICAL << "Cannot create address book entry:" << spaceID << deviceGlobalID;
        return false;
    }

    if (userManagerJoinIsFilteredPhase(space->getPhase()))
        return true;

    // An invitation by e-mail before the person registered: the registered
    // user takes the placeholder's place and rights.
    CRightMap::ERightFlags placeholderRights;
    QSharedPointer<CSpaceUser> placeholder
        = regEmail.isEmpty() ? nullptr : getEmailUser(space.data(), regEmail, placeholderRights);
    // From here on the event's claim is gone: if the event claims full rights and the placeholder
    // may only read, the user ends up with reading only. The known-device and the new-device path
    // both use this value.
    if (placeholder)
        rights = placeholderRights;

    CMember member;
    // The device's global ID decides between the two halves of this method. A match updates the
    // stored device and user and writes no log entry; otherwise the code further down looks for
    // the person by address and adds the device.
    if (space->getMemberByGlobalDeviceID(deviceGlobalID, member)) {
        // A known device: it joined before, or this is the own join read back.
        QSharedPointer<CSpaceUser> user = space->getUser(member.m_UserID);
        if (!user) {
            KM_CRITICAL << "Failed to find user:" << spaceID << member.m_UserID;
            return false;
        }
        bool placeholderKicked = false;
        quint32 placeholderID = 0;
        if (placeholder) {
            userManagerJoinGiveRights(space.data(), user, rights);
            placeholderID = placeholder->getUserID();
            placeholderKicked = userManagerJoinKickPlaceholder(placeholder, joinTime);
        }
        QSharedPointer<CUserDevice> device = user->getDevice(member.m_DeviceID);
        if (!device) {
            KM_CRITICAL << "Failed to find device:" << spaceID << member.m_UserID << member.m_DeviceID;
            return false;
        }
        const CUserDevice::DStatus deviceStatus = device->getDeviceStatus();
        // Active and inactive devices are set active with the new join time. A kicked device is
        // passed over unchanged, so a repeated join cannot bring it back.
        if (deviceStatus == CUserDevice::D_ACTIVE || deviceStatus == CUserDevice::D_INACTIVE) {
            if (!space->setDeviceStatusByUserID(
                    member.m_UserID, member.m_DeviceID, CUserDevice::D_ACTIVE, joinTime, nullptr))
                return false;
        }
        const bool ownEvent = deviceGlobalID == space->getLocalDeviceGlobalID();
        bool phaseChanged = false;
        switch (user->getUserStatus()) {
        case CSpaceUser::U_ACTIVE:
        case CSpaceUser::U_INVITED_NOT_REGISTERED:
        case CSpaceUser::U_INVITED:
        case CSpaceUser::U_INACTIVE:
        case CSpaceUser::U_NOT_IN_SPACE:
            if (!space->setUserStatusByUserID(member.m_UserID, CSpaceUser::U_ACTIVE, joinTime, false))
                return false;
            // The own join came back: the joining (or recovering) Space goes on.
            if (ownEvent && int(space->getPhase()) < int(CSpace::P_UNPURGE_SPACE_IN_FS)) {
                // The comparison above uses the numeric order of the phases, so only a Space still
                // before P_UNPURGE_SPACE_IN_FS moves forward. Reading the own join a second time
                // cannot pull a later phase back.
                if (!space->setPhase(CSpace::P_UNPURGE_SPACE_IN_FS, phaseChanged))
                    return false;
            }
            break;
        case CSpaceUser::U_KICKED:
            // The local user was kicked before its own join came back: the status stays kicked and
            // the Space moves to deletion instead of going on. For another member's device nothing
            // changes.
            if (ownEvent) {
                if (!space->setPhaseAndOptions(CSpace::P_KICKED_DELETE_DELINFS, {}, phaseChanged))
                    return false;
            }
            break;
        }
        // addLocalUser resets the owner to 0 when it queues the local join. If the Space still has
        // no owner when that join is read back, this step makes the local user its owner; an owner
        // already set is left alone.
        if (space->getSpaceOwner() == 0 && !space->setSpaceOwnerInDB(member.m_UserID, true))
            return false;

        // The extra shared pointer keeps the Space object alive for toggleTasks once the lock is
        // gone.
        const QSharedPointer<CSpace> keep = space.get();
        // The lock goes before the signal because a directly connected slot runs inside emit and
        // would otherwise run with the Space still locked. The new-device paths below keep the
        // same order.
        space.unlock();
        if (placeholderKicked)
            emit doUserRemoved(spaceID, placeholderID);
        if (phaseChanged) {
            spaces->schedulePhaseTaskAsap();
            keep->toggleTasks(false, false);
        }
        return true;
    }

    // A new device.
    bool placeholderKicked = false;
    // Zero stands for no placeholder. The ID is taken now because the signal that needs it is sent
    // after the kick and the unlock.
    const quint32 placeholderID = placeholder ? placeholder->getUserID() : 0;
    // The device is new but the person may not be: the address entry found above ties a second
    // device to the user who already joined with the first.
    QSharedPointer<CSpaceUser> user = space->getUserByAddressID(addressID);
    quint32 userID = 0;
    if (user) {
        userID = user->getUserID();
        if (placeholder)
            userManagerJoinGiveRights(space.data(), user, rights);
        // A kick outlasts a change of device: no device and no log entry are added, and the status
        // stays kicked. The placeholder is still removed, and true marks the event as handled.
        if (user->getUserStatus() == CSpaceUser::U_KICKED) {
            KM_WARNING << "Kicked user trying to join the space:" << spaceID << userID << deviceGlobalID;
            if (placeholder)
                placeholderKicked = userManagerJoinKickPlaceholder(placeholder, joinTime);
            space.unlock();
            if (placeholderKicked)
                emit doUserRemoved(spaceID, placeholderID);
            return true;
        }
        // Whether it was written matters less than adding the device.
        space->setUserStatusByUserID(userID, CSpaceUser::U_ACTIVE, joinTime, false);
    }
    // The placeholder's rights were copied into rights above, so kicking it before its successor
    // is added does not lose them.
    if (placeholder)
        placeholderKicked = userManagerJoinKickPlaceholder(placeholder, joinTime);
    if (!user) {
        // Example: in a Space with an owner, a non-member's device sends a join that claims file
        // rights, with no placeholder, not read back and not internal. The rights become empty and
        // the person is added as a member without any. In a Space without owner the same event
        // keeps its claim. The test for non-zero rights only avoids a warning when there is
        // nothing to drop.
        if (!placeholder && !userManagerJoinTakesEventRights(space.data(), event) && int(rights) != 0) {
            KM_WARNING << "Join of a person who is not a member: rights of the event not taken" << spaceID
                       << userName << deviceGlobalID;
            rights = {};
        }
        if (!space->addUser(addressID, userName, CSpaceUser::U_ACTIVE, joinTime, rights, userID, true)) {
            KM_CRITICAL << "Failed to add user:" << spaceID << deviceGlobalID;
            return false;
        }
        // The user is fetched again so that the log entry can show the stored rights rather than
        // the local variable.
        user = space->getUser(userID);
    }
    // Before an ownerless Space raises them for its new owner.
    const quint32 givenRights = user ? user->getUserRights() : quint32(int(rights));
    quint32 deviceID = 0;
    // From now on a repeated join of this device is found by its global ID and takes the first
    // half of the method, so the device is not added twice.
    if (!space->addDevice(userID, deviceGlobalID, regDeviceID, CUserDevice::D_ACTIVE, joinTime, category,
            deviceName, deviceType, deviceID)) {
        KM_CRITICAL << "Failed to add device:" << spaceID << deviceGlobalID;
        return false;
    }
    // This has to follow the decision on the event's rights, which itself asks whether there is an
    // owner. Set earlier, it would make the first joiner of an ownerless Space count as a
    // non-member and lose its claimed rights.
    if (space->getSpaceOwner() == 0 && !space->setSpaceOwnerInDB(userID, true))
        return false;

    // addLocalUser already wrote the entry for the local join, so a join read back is not logged
    // again. Entries written here carry LF_Synchronized, the local one LF_None.
    if (!event.m_Header.isOwnReadBackEvent(spaceID)) {
        CDBLog log;
        log.setTimestamp(event.getEventTimeStamp());
        log.setType(CDBLogType::LT_UserJoined);
        log.setFlags(CDBLogFlags::LF_Synchronized);
        log.setSpaceID(spaceID);
        log.setUserID(userID);
        log.setDeviceID(deviceID);
        log.setAddressID(addressID);
        log.setDetailString(0, userName);
        log.setDetailString(1, regEmail);
        log.addMeta(CDBLogMetaType::LMT_UserID, userID);
        log.addMeta(CDBLogMetaType::LMT_AddressID, addressID);
        log.addMeta(CDBLogMetaType::LMT_NewUserRights, givenRights);
        if (!log.insert(CDBLogFlags::LF_None)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
    }

    space.unlock();
    // The placeholder is reported gone before its successor is reported, so a listener that keeps
    // a member list does not hold the same person twice.
    if (placeholderKicked)
        emit doUserRemoved(spaceID, placeholderID);
    emit doUserAdded(spaceID, userID);
    return true;
}

// ---- The local side ----------------------------------------------------------------

bool CUserManager::addLocalUser(quint32 spaceID, QDateTime joinTime,
    QFlags<CRightMap::ERightFlag> rights, bool sendUserData, quint32 &userID)
{
    // Zero stays the answer when the local member exists already, and the end of the method uses
    // it to decide whether doUserAdded is due.
    userID = 0;
    CRegServer *regServer = sRegServer();
    if (!regServer) {
        kmPrintAssert("regServer", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QString userName = regServer->getRegUserName();
    const QString regServerName = regServer->getRegServerName();
    const QString regEmail = regServer->getRegEmail();
    const QString publicSecret = regServer->getUserPublicSecret();
    const auto regDeviceID = quint32(regServer->getRegServerDeviceID());
    CSettings::DevCat category = CSettings::DevCatNone;
    QString deviceName;
    QString deviceType;
    regServer->getLocalDeviceDetails(category, deviceName, deviceType);

    CSpaceManager *spaces = sSpaceManager();
    CSpaceUnlockingPointer space(
        spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_DatabaseWrite) : QSharedPointer<CSpace>());
    if (!space) {
        KM_CRITICAL << "Add local user, but space does not exist?:" << spaceID;
        return false;
    }

    quint32 addressID = 0;
    bool changed = false;
    // The local user's entry is made visible whatever the Space's policy for new users says. The
    // public secret is not passed here; it goes into the join event below.
    if (!updateAddressBook(userName, regServerName, regEmail, QString(),
            CUserAddress::VP_MakeVisible, addressID, changed, true, false, QString())) {
        KM_CRITICAL << "Cannot create local address book entry:" << spaceID << userName;
        return false;
    }
    // The first join event applied afterwards makes its user the owner.
    if (!space->setSpaceOwnerInDB(0, true))
        return false;

    // An empty ID means that this device is not a member yet. Otherwise user, device and read-only
    // flag stay as they are, and the method goes on to queue a join under the existing ID.
    if (space->getLocalDeviceGlobalID().isEmpty()) {
        if (!space->addUser(addressID, userName, CSpaceUser::U_ACTIVE, joinTime, rights, userID, true)) {
            KM_CRITICAL << "Failed to add user:" << spaceID << userName;
            return false;
        }
        CGlobalIDGenerator *generator = CGlobalIDGenerator::instance();
        const QString deviceGlobalID
            = generator ? QString::fromLatin1(generator->createGlobalID()) : QString();
        quint32 deviceID = 0;
        // Without a generator the ID stays empty and the test stops before addDevice. A device
        // stored without a global ID could not be found again by join, leave or kick events, which
        // look it up by that ID.
        if (deviceGlobalID.isEmpty()
            || !space->addDevice(userID, deviceGlobalID, regDeviceID, CUserDevice::D_ACTIVE, joinTime,
                category, deviceName, deviceType, deviceID)) {
            KM_CRITICAL << "Failed to add device:" << spaceID << userName;
            return false;
        }
        if (!space->setSpaceLocalUserInDB(userID, deviceID))
            return false;
        // The Space is read-only when the eFileChange bit is not set. With empty rights the mask
        // gives 0, so the flag becomes true.
        space->setIsReadOnlySpace(!(rights & CRightMap::eFileChange), true);
    }

    // The lookup goes by address because userID is 0 when the member existed before. Finding no
    // user does not end the join; the log entry then lacks its LMT_UserID.
    const QSharedPointer<CSpaceUser> localUser = space->getUserByAddressID(addressID);
    if (!localUser)
        kmPrintAssert("user", __FILE__, __LINE__, nullptr);

    // A point-in-time recovery stays local: no event is queued, no log entry is written,
    // sendUserData has no effect and the message builder is not woken.
    const bool recovery = space->getMode() == CSpace::M_PointInTimeRecovery;
    if (!recovery) {
        const QString localDeviceGlobalID = spaces->getLocalDeviceGlobalID(spaceID);
        CMember member;
        if (!space->getMemberByGlobalDeviceID(localDeviceGlobalID, member)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        // The user data is queued ahead of the join and carries the same time and rights.
        if (sendUserData) {
            CEvent userData(CEventType::ET_SetUserData);
            userData.m_Header.initHeader(spaceID);
            userData.m_Header.setEventTimeStamp(joinTime);
            userData.m_SetUserDataEvent.setUserName(userName);
            userData.m_SetUserDataEvent.setRegServerName(regServerName);
            userData.m_SetUserDataEvent.setRegistrationEmail(regEmail);
            userData.m_SetUserDataEvent.setUserRights(rights);
            // insertEventOut logs "Failed to insert an event?" itself.
            if (!spaces->insertEventOut(space.data(), userData))
                return false;
        }

        CEvent joinEvent(CEventType::ET_JoinSpace);
        joinEvent.m_Header.initHeader(spaceID);
        CJoinSpaceEvent &join = joinEvent.m_JoinSpaceEvent;
        join.setJoinSpaceTime(joinTime);
        join.setUserName(userName);
        join.setRegServerName(regServerName);
        join.setRegistrationEmail(regEmail);
        // handleJoinSpace recognises the join by this ID when it is read back. It is written as
        // UTF-8 here and decoded as Latin-1 there, which agree only for ASCII characters.
        join.setUserGlobalID(localDeviceGlobalID.toUtf8());
        join.setRegDeviceID(regDeviceID);
        join.setDeviceCatagory(unsigned(category));
        join.setDeviceName(deviceName);
        join.setDeviceType(deviceType);
        // The rights travel as a claim: a receiving device whose Space has an owner drops them for
        // a person who is neither a member nor invited by e-mail.
        join.setUserRights(rights);
        if (!publicSecret.isEmpty())
            join.setUserPublicSecret(publicSecret);

        CDBLog log;
        log.setTimestamp(joinEvent.getEventTimeStamp());
        log.setType(CDBLogType::LT_UserJoined);
        log.setFlags(CDBLogFlags::LF_None);
        log.setSpaceID(spaceID);
        log.setUserID(member.m_UserID);
        log.setDeviceID(member.m_DeviceID);
        log.setAddressID(member.m_AddressID);
        log.setDetailString(0, userName);
        log.setDetailString(1, regEmail);
        if (localUser)
            log.addMeta(CDBLogMetaType::LMT_UserID, localUser->getUserID());
        log.addMeta(CDBLogMetaType::LMT_AddressID, addressID);
        log.addMeta(CDBLogMetaType::LMT_NewUserRights, quint32(int(rights)));
        if (!log.insert(CDBLogFlags::LF_None)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        // The event refers to its log entry, whose ID is available only after the insert, so the
        // entry has to be written before the event is queued.
        joinEvent.m_Header.setLogID(log.getID());
        if (!spaces->insertEventOut(space.data(), joinEvent))
            return false;
    }

    const QSharedPointer<CSpace> keep = space.get();
    space.unlock();
    if (userID != 0)
        emit doUserAdded(spaceID, userID);
    if (!recovery)
        keep->scheduleMessageBuilderAsap();
    return true;
}

bool CUserManager::addCreatorUser(quint32 spaceID, QDateTime creationTime, QString creatorRegName,
    QString creatorRegServer, quint32 &userID)
{
    userID = 0;
    // A creator without a known name or server is no error: nothing is written, userID stays 0 and
    // the caller gets true.
    if (creatorRegName.isEmpty() || creatorRegServer.isEmpty())
        return true;
    CSpaceManager *spaces = sSpaceManager();
    CSpaceUnlockingPointer space(
        spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_DatabaseWrite) : QSharedPointer<CSpace>());
    if (!space) {
        KM_CRITICAL << "Add creator user, but space does not exist?:" << spaceID;
        return false;
    }
    quint32 addressID = 0;
    bool changed = false;
    if (!updateAddressBook(creatorRegName, creatorRegServer, QString(), QString(),
            space->getAddressFlagsPolicyForNewUser(), addressID, changed, false, false, QString())) {
        KM_CRITICAL << "Cannot create address book entry for creator:" << creatorRegName << creatorRegServer;
        return false;
    }
    // The creator is only a record at this point: inactive, without rights and without a device.
    // If a later join resolves to the same address entry, handleJoinSpace finds this user, sets it
    // active and adds the device, without taking rights from the event.
    if (!space->addUser(addressID, creatorRegName, CSpaceUser::U_INACTIVE, creationTime, {}, userID, false)) {
        KM_CRITICAL << "Failed to add user:" << spaceID << creatorRegName;
        return false;
    }
    return space->setSpaceCreatorInDB(userID);
}

bool CUserManager::addLocalUserInactive(
    quint32 spaceID, QDateTime time, QFlags<CRightMap::ERightFlag> rights, quint32 &userID)
{
    userID = 0;
    CRegServer *regServer = sRegServer();
    if (!regServer) {
        kmPrintAssert("regServer", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QString userName = regServer->getRegUserName();
    const QString regServerName = regServer->getRegServerName();
    const QString regEmail = regServer->getRegEmail();

    CSpaceManager *spaces = sSpaceManager();
    CSpaceUnlockingPointer space(
        spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_DatabaseWrite) : QSharedPointer<CSpace>());
    if (!space) {
        KM_CRITICAL << "Add local user, but space does not exist?:" << spaceID;
        return false;
    }
    quint32 addressID = 0;
    bool changed = false;
    if (!updateAddressBook(userName, regServerName, regEmail, CVersionNumber().toRegServerString(),
            CUserAddress::VP_MakeVisible, addressID, changed, true, false, QString())) {
        KM_CRITICAL << "Cannot create local address book entry:" << spaceID << userName;
        return false;
    }
    // A local device in the Space means that the full local member is already there, so it must
    // not be written again as inactive. The address book has been updated by then, and the caller
    // gets true with userID 0.
    if (!space->getLocalDeviceGlobalID().isEmpty())
        return true;
    // No event, log entry or signal follows, so this method tells neither the other members nor
    // local listeners about the inactive user.
    if (!space->addUser(addressID, userName, CSpaceUser::U_INACTIVE, time, rights, userID, false)) {
        KM_CRITICAL << "Failed to add user:" << spaceID << userName;
        return false;
    }
    // The local user has no device in this Space.
    return space->setSpaceLocalUserInDB(userID, 0);
}
