// Ending memberships: the local user leaving a Space, the leave events of
// devices (this device's own read back moves the Space on to its left
// phase), and removing a member by kicking it.
//
// Leave and kick events come from other members' devices: a kick is applied
// only when its author is an active member on an active device whose
// rights allow removing members.

#include "core/UserManager.h"

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserDevice.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "events/Event.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

// Phases in which the local user cannot leave (again).
bool userManagerLeaveIsFilteredLeavePhase(CSpace::Phase phase)
{
    // The bare numbers are values of CSpace::Phase, so renumbering that enum silently shifts this
    // filter. Both ends of the range count: 6 and 22 are filtered, while 5, 23, 24 and 26 pass
    // unless one of the named phases has that value.
    const int value = int(phase);
    return (value >= 6 && value <= 22) || value == 25 || value == 27 || phase == CSpace::P_DELETED
        || phase == CSpace::P_WIPEING_OUT || phase == CSpace::P_WIPED_OUT || phase == CSpace::P_PIT_RECOVERED;
}

// Phases in which a received leave changes nothing.
bool userManagerLeaveIsFilteredHandlePhase(CSpace::Phase phase)
{
    // Unlike the filter above, this one does not list 8, 9, 12 and 13 by number, and it adds
    // P_CLEANUP_BLOBS. The four leaving phases must stay outside it: handleLeaveSpace returns
    // early for a filtered phase and could then no longer move the Space from leaving to left.
    const int value = int(phase);
    return value == 6 || value == 7 || value == 10 || value == 11 || (value >= 14 && value <= 22) || value == 25
        || value == 27 || phase == CSpace::P_DELETED || phase == CSpace::P_WIPEING_OUT
        || phase == CSpace::P_WIPED_OUT || phase == CSpace::P_PIT_RECOVERED || phase == CSpace::P_CLEANUP_BLOBS;
}

// The phase alone carries the user's choice until the own leave event is read back. With both
// flags true the result is P_USER_LEAVING_ARC_DELINFS, which handleLeaveSpace later turns into
// P_USER_LEFT_ARCHIVE_DELINFS.
CSpace::Phase userManagerLeavingPhase(bool keepAsArchive, bool deleteInFileSystem)
{
    if (keepAsArchive)
        return deleteInFileSystem ? CSpace::P_USER_LEAVING_ARC_DELINFS : CSpace::P_USER_LEAVING_ARC;
    return deleteInFileSystem ? CSpace::P_USER_LEAVING_DEL_DELINFS : CSpace::P_USER_LEAVING_DEL;
}

// An entry names two parties: the user, device and address columns come from author, the one who
// acted, while the detail strings and metadata describe the member concerned. For a leave both are
// the same person, for a kick they are the kicker and the kicked. The caller inserts the entry.
void userManagerLeaveFillEntry(CDBLog &log, CDBLogType::LogType type, CDBLogFlags::LogFlag flags,
    quint32 spaceID, const QDateTime &time, const CMember &author, const QString &regUserName,
    const QString &regEmail, quint32 userID, quint32 addressID)
{
    log.setTimestamp(time);
    log.setType(type);
    log.setFlags(flags);
    log.setSpaceID(spaceID);
    log.setUserID(author.m_UserID);
    log.setDeviceID(author.m_DeviceID);
    log.setAddressID(author.m_AddressID);
    log.setDetailString(0, regUserName);
    log.setDetailString(1, regEmail);
    log.addMeta(CDBLogMetaType::LMT_UserID, userID);
    log.addMeta(CDBLogMetaType::LMT_AddressID, addressID);
}

} // namespace

// ---- The local user leaves ---------------------------------------------------------

bool CUserManager::leaveSpace(quint32 spaceID, bool keepAsArchive, bool deleteInFileSystem)
{
    CSpaceManager *spaces = sSpaceManager();
    CSpaceUnlockingPointer space(
        spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_DatabaseWrite) : QSharedPointer<CSpace>());
    if (!space) {
        KM_CRITICAL << "Leave space, but space does not exist?:" << spaceID;
        return false;
    }
    // A request in a filtered phase counts as done, so repeating it queues no further leave event.
    if (userManagerLeaveIsFilteredLeavePhase(space->getPhase()))
        return true;
    bool phaseChanged = false;
    // The helper takes no lock of its own and relies on the write lock held here, which stays in
    // place until its transaction has ended.
    if (!createLeaveSpaceEventAndSetPhase(space.data(), keepAsArchive, deleteInFileSystem, phaseChanged))
        return false;
    const QSharedPointer<CSpace> keep = space.get();
    space.unlock();
    // The leave event is queued whether or not the phase changed, so the message builder is woken
    // in either case, while the phase tasks are only scheduled for a real change.
    keep->scheduleMessageBuilderAsap();
    if (phaseChanged) {
        keep->toggleTasks(false, false);
        spaces->schedulePhaseTaskAsap();
    }
    return true;
}

bool CUserManager::createLeaveSpaceEventAndSetPhase(
    CSpace *space, bool keepAsArchive, bool deleteInFileSystem, bool &phaseChanged)
{
    // Reset here and again when the phase change or the commit fails, so that the caller does not
    // schedule tasks for a phase that was not committed.
    phaseChanged = false;
    CSpaceManager *spaces = sSpaceManager();
    if (!space || !spaces) {
        kmPrintAssert("space", __FILE__, __LINE__, nullptr);
        return false;
    }
    const quint32 spaceID = space->getSpaceID();
    CEvent event(CEventType::ET_LeaveSpace);
    // This has to run before the lookup below, which finds the member by the global ID the event
    // itself reports.
    event.m_Header.initHeader(spaceID);
    CMember member;
    if (!space->getMemberByGlobalDeviceID(QString::fromLatin1(event.getUserGlobalID()), member)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QSharedPointer<CSpaceUser> user = space->getUser(member.m_UserID);
    if (!user) {
        kmPrintAssert("user", __FILE__, __LINE__, nullptr);
        return false;
    }

    // The entry, the queued event and the phase go together or not at all.
    CDBTransactionGuard transaction;
    // From here on an early return leaves the guard without a commit, so a failed step also takes
    // back the log entry and the event written before it.
    if (!transaction.begin())
        return false;
    CDBLog log;
    userManagerLeaveFillEntry(log, CDBLogType::LT_UserLeft, CDBLogFlags::LF_None, spaceID,
        event.getEventTimeStamp(), member, user->getUserRegName(), user->getRegEmail(), user->getUserID(),
        user->getAddressID());
    if (!log.insert(CDBLogFlags::LF_None)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The log ID is available only after the insert, which fixes the order: entry first, then the
    // event that refers to it.
    event.m_Header.setLogID(log.getID());
    // insertEventOut logs "Failed to insert an event?" itself.
    if (!spaces->insertEventOut(space, event))
        return false;
    // The Space only enters a leaving phase here. It reaches the matching left phase when the
    // event comes back through handleLeaveSpace.
    if (!space->setPhaseAndOptions(userManagerLeavingPhase(keepAsArchive, deleteInFileSystem), {}, phaseChanged)) {
        KM_CRITICAL << "Could not set space phase!" << spaceID;
        phaseChanged = false;
        return false;
    }
    if (!transaction.commit()) {
        phaseChanged = false;
        return false;
    }
    return true;
}

// ---- A received leave --------------------------------------------------------------

bool CUserManager::handleLeaveSpace(quint32 spaceID, CEvent event)
{
    const QString deviceGlobalID = QString::fromLatin1(event.m_LeaveSpaceEvent.getUserGlobalID());
    const QDateTime leaveTime = event.m_LeaveSpaceEvent.getLeaveSpaceTime();

    CSpaceManager *spaces = sSpaceManager();
    CSpaceUnlockingPointer space(
        spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_DatabaseWrite) : QSharedPointer<CSpace>());
    if (!space) {
        KM_CRITICAL << "Leave, but space does not exist?:" << spaceID << deviceGlobalID;
        return false;
    }
    if (userManagerLeaveIsFilteredHandlePhase(space->getPhase()))
        return true;
    CMember member;
    // A device that was not added, for instance because its user had been kicked before it joined,
    // has no membership to end. The leave therefore counts as handled.
    if (!space->getMemberByGlobalDeviceID(deviceGlobalID, member)) {
        KM_WARNING << "Unknown device has left space:" << spaceID << deviceGlobalID;
        return true;
    }
    // Receives how many of the user's devices are still active. With two active devices the first
    // leave gives 1 and the user stays active; the second gives 0 and the user becomes inactive.
    int activeDevices = 0;
    if (!space->setDeviceStatusByUserID(
            member.m_UserID, member.m_DeviceID, CUserDevice::D_INACTIVE, leaveTime, &activeDevices)) {
        KM_CRITICAL << "Failed to set device status?:" << spaceID << member.m_UserID << member.m_DeviceID;
        return false;
    }
    QSharedPointer<CSpaceUser> user = space->getUser(member.m_UserID);
    if (!user) {
        KM_CRITICAL << "User not found:" << spaceID << member.m_UserID << member.m_DeviceID;
        return false;
    }
    if (activeDevices == 0) {
        switch (user->getUserStatus()) {
        case CSpaceUser::U_ACTIVE:
        case CSpaceUser::U_INVITED_NOT_REGISTERED:
        case CSpaceUser::U_INVITED:
            // Only the status and the last activity: the leave is the device's.
            if (!user->setUserStatus(CSpaceUser::U_INACTIVE, leaveTime, true))
                return false;
            break;
        case CSpaceUser::U_INACTIVE:
        case CSpaceUser::U_NOT_IN_SPACE:
            KM_WARNING << "Strange, inactive user leaving:" << spaceID << member.m_UserID << member.m_DeviceID;
            break;
        // A kick outranks a leave: changing the status to inactive would let a later join set the
        // user active again.
        case CSpaceUser::U_KICKED:
            break;
        }
    }

    // The leave of another device ends here with its own log entry. The local leave was logged by
    // createLeaveSpaceEventAndSetPhase and must not appear twice.
    if (deviceGlobalID != space->getLocalDeviceGlobalID()) {
        CDBLog log;
        userManagerLeaveFillEntry(log, CDBLogType::LT_UserLeft, CDBLogFlags::LF_Synchronized, spaceID,
            event.getEventTimeStamp(), member, user->getUserRegName(), user->getRegEmail(), user->getUserID(),
            user->getAddressID());
        if (!log.insert(CDBLogFlags::LF_None)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        return true;
    }

    // The own leave came back: the Space goes on to its left phase.
    bool phaseChanged = false;
    bool ok = true;
    const CSpace::Phase phase = space->getPhase();
    // Each leaving phase goes on to its left counterpart. A phase without a case keeps ok true and
    // phaseChanged false, so the event is handled and nothing is scheduled.
    switch (phase) {
    case CSpace::P_USER_LEAVING_ARC:
        ok = space->setPhase(CSpace::P_USER_LEFT_ARCHIVE, phaseChanged);
        break;
    case CSpace::P_USER_LEAVING_ARC_DELINFS:
        ok = space->setPhaseAndOptions(CSpace::P_USER_LEFT_ARCHIVE_DELINFS, {}, phaseChanged);
        break;
    case CSpace::P_USER_LEAVING_DEL:
        ok = space->setPhase(CSpace::P_USER_LEFT_DELETE, phaseChanged);
        break;
    case CSpace::P_USER_LEAVING_DEL_DELINFS:
        ok = space->setPhaseAndOptions(CSpace::P_USER_LEFT_DELETE_DELINFS, {}, phaseChanged);
        break;
    // The own leave came back although the Space is not in a leaving phase, so the phase holds no
    // choice between archive and deletion. The Space becomes an archive without the file system
    // deletion variant.
    case CSpace::P_INIT_JOIN:
    case CSpace::P_INIT_RECOVER:
    case CSpace::P_JOINING:
    case CSpace::P_RECOVERING:
    case CSpace::P_UNPURGE_SPACE_IN_FS:
    case CSpace::P_ACTIVE:
    case CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS:
    case CSpace::P_UNPURGING_SPACE_IN_FS:
    case CSpace::P_UNPURGING_SPACE_FROM_BACKUP:
    case CSpace::P_JOINING_FROM_SNAPSHOT:
    case CSpace::P_RECOVERING_FROM_SNAPSHOT:
        KM_WARNING << "Left space event should receieved in a leave phase:" << spaceID << member.m_UserID
                   << member.m_DeviceID;
        ok = space->setPhase(CSpace::P_USER_LEFT_ARCHIVE, phaseChanged);
        break;
    default:
        break;
    }
    if (!ok)
        return false;
    if (phaseChanged) {
        const QSharedPointer<CSpace> keep = space.get();
        space.unlock();
        spaces->schedulePhaseTaskAsap();
        keep->toggleTasks(false, false);
    }
    return true;
}

// ---- Kicking -----------------------------------------------------------------------

bool CUserManager::kickUser(QString kickingDeviceGlobalID, quint32 spaceID, QString regUserName,
    QString regServerName, QString regEmail, QDateTime kickTime, bool sendEvent, bool ownReadBackEvent)
{
    // The flags describe three cases: sendEvent is a kick made on this device, ownReadBackEvent is
    // that kick coming back, and neither is a kick received from another device. Both together
    // would queue again an event that has already been through the Space log.
    if (sendEvent && ownReadBackEvent) {
        kmPrintAssert("!(send_event && ownReadBackEvent)", __FILE__, __LINE__, nullptr);
        return false;
    }
    CSpaceManager *spaces = sSpaceManager();
    CSpaceUnlockingPointer space(
        spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_DatabaseWrite) : QSharedPointer<CSpace>());
    if (!space) {
        KM_CRITICAL << "Kick, but space does not exist?:" << spaceID << regUserName << regEmail;
        return false;
    }

    // The author is checked step by step: known device, existing user, active user, existing
    // device, active device. A failure returns false before a status, an entry or an event is
    // written.
    CMember kicker;
    if (!space->getMemberByGlobalDeviceID(kickingDeviceGlobalID, kicker)) {
        KM_WARNING << "Kick user, source device not found:" << spaceID << regUserName << kickingDeviceGlobalID;
        return false;
    }
    const QSharedPointer<CSpaceUser> kickingUser = space->getUser(kicker.m_UserID);
    if (!kickingUser) {
        KM_WARNING << "Kick user, cannot get sender reference:" << spaceID << regUserName << kicker.m_UserID;
        return false;
    }
    if (kickingUser->getUserStatus() != CSpaceUser::U_ACTIVE) {
        KM_WARNING << "Kick user, sender device, incorrect status:" << spaceID << regUserName << kicker.m_UserID;
        return false;
    }
    const QSharedPointer<CUserDevice> kickingDevice = kickingUser->getDevice(kicker.m_DeviceID);
    if (!kickingDevice) {
        KM_WARNING << "Kick user, cannot get sender device reference:" << spaceID << regUserName
                   << kicker.m_UserID << kicker.m_DeviceID;
        return false;
    }
    // An active user is not enough, because one of its devices may have left while others remain
    // active.
    if (kickingDevice->getDeviceStatus() != CUserDevice::D_ACTIVE) {
        KM_WARNING << "Kick user, sender device, incorrect status:" << spaceID << regUserName << kicker.m_UserID
                   << kicker.m_DeviceID;
        return false;
    }
    // Only a member allowed to remove members may kick; the own kick read
    // back was checked when it was made.
    if (!ownReadBackEvent
        && !(kickingUser->getUserRights(space->getSpaceOwner(), true) & CRightMap::eMemberRemove)) {
        // Unlike the checks above, a refusal for lack of rights returns true: the event counts as
        // handled, but no status changes and nothing is logged to the Space or sent.
        KM_WARNING << "Kick refused: the kicking member may not remove members" << spaceID
                   << kickingUser->getUserRegName() << kickingDeviceGlobalID << regUserName << regEmail;
        return true;
    }

    bool phaseChanged = false;
    quint32 kickedUserID = 0;
    quint32 kickedAddressID = 0;
    QSharedPointer<CSpaceUser> user = space->getUserByUserNameOrEmail(regUserName, regEmail);
    if (user) {
        kickedUserID = user->getUserID();
        kickedAddressID = user->getAddressID();
        // A kick made here dates the member's kick; one learnt from
        // elsewhere only its last activity.
        if (!user->setUserStatus(CSpaceUser::U_KICKED, kickTime, !sendEvent))
            return false;
        // keys() returns a separate list, so the loop does not walk the device container while
        // statuses change. Devices must be marked too, since handleJoinSpace sets active or
        // inactive ones active again.
        const QList<quint32> deviceIDs = user->getDevices().keys();
        for (quint32 deviceID : deviceIDs) {
            if (!space->setDeviceStatusByUserID(kickedUserID, deviceID, CUserDevice::D_KICKED, kickTime, nullptr))
                return false;
        }
        if (kickedUserID == space->getLocalUser()) {
            const CSpace::Phase phase = space->getPhase();
            const int value = int(phase);
            // For the local user these phases end the kick with false, before any phase change,
            // log entry, event or signal.
            if (phase == CSpace::P_WIPEING_OUT || phase == CSpace::P_WIPED_OUT || phase == CSpace::P_PIT_RECOVERED)
                return false;
            // These numbers depend on the values of CSpace::Phase as well. 2, 3 and 17 lie outside
            // the ranges: unless a named phase has such a value, the Space keeps its phase,
            // phaseChanged stays false and the method goes on.
            if (value == 0 || value == 1 || (value >= 4 && value <= 16) || (value >= 18 && value <= 26)
                || phase == CSpace::P_DELETED || phase == CSpace::P_CLEANUP_BLOBS) {
                if (!space->setPhaseAndOptions(CSpace::P_KICKED_DELETE_DELINFS, {}, phaseChanged))
                    return false;
            }
        }
    } else {
        KM_WARNING << "Kicking unknown user:" << spaceID << regUserName << regEmail;
        bool changed = false;
        // A user record needs an address entry, so one is made for the unknown person. A later
        // join that resolves to the same entry finds the kicked user and stops at that branch of
        // handleJoinSpace.
        if (!updateAddressBook(regUserName, regServerName, regEmail, QString(), CUserAddress::VP_MakeVisible,
                kickedAddressID, changed, true, false, QString())) {
            KM_CRITICAL << "Failed to update address book:" << spaceID << regUserName << regEmail;
            return false;
        }
        // A later join of this person is refused.
        if (!space->addUser(kickedAddressID, regUserName, CSpaceUser::U_KICKED, kickTime, {}, kickedUserID, true)) {
            KM_CRITICAL << "Failed to add user:" << spaceID << regUserName << regEmail;
            return false;
        }
    }

    // The own kick was logged when it was made, so reading it back only writes the statuses and,
    // for the local user, the phase again.
    if (!ownReadBackEvent) {
        // The event is built even when it will not be sent, because the log entry takes its
        // timestamp from it.
        CEvent event(CEventType::ET_KickUser);
        event.m_Header.initHeader(spaceID);
        event.m_KickUserEvent.setKickUserTime(kickTime);
        event.m_KickUserEvent.setUserName(regUserName);
        event.m_KickUserEvent.setRegServerName(regServerName);
        event.m_KickUserEvent.setRegistrationEmail(regEmail);
        CDBLog log;
        // The kicker goes in as author and the kicked person as the member concerned. LF_None
        // marks a kick made here, LF_Synchronized one received from elsewhere.
        userManagerLeaveFillEntry(log, CDBLogType::LT_UserKicked,
            sendEvent ? CDBLogFlags::LF_None : CDBLogFlags::LF_Synchronized, spaceID, event.getEventTimeStamp(),
            kicker, regUserName, regEmail, kickedUserID, kickedAddressID);
        if (!log.insert(CDBLogFlags::LF_None)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        event.m_Header.setLogID(log.getID());
        // insertEventOut logs "Failed to insert an event?" itself.
        if (sendEvent && !spaces->insertEventOut(space.data(), event))
            return false;
    }

    const QSharedPointer<CSpace> keep = space.get();
    space.unlock();
    // A local kick is signalled when it is made and can be signalled again when it is read back,
    // so listeners have to accept the same user twice.
    emit doUserRemoved(spaceID, kickedUserID);
    if (sendEvent)
        keep->scheduleMessageBuilderAsap();
    if (phaseChanged) {
        spaces->schedulePhaseTaskAsap();
        keep->toggleTasks(false, false);
    }
    return true;
}

bool CUserManager::handleKickUser(quint32 spaceID, CEvent event)
{
    const CKickUserEvent &kick = event.m_KickUserEvent;
    // The kicker is the author in the event's header, the kicked person comes from its body. With
    // sendEvent false, applying a received kick queues no new event, so kicks do not bounce
    // between devices.
    return kickUser(QString::fromLatin1(event.m_Header.getUserGlobalID()), spaceID, kick.getUserName(),
        kick.getRegServerName(), kick.getRegistrationEmail(), kick.getKickUserTime(), false,
        event.m_Header.isOwnReadBackEvent(spaceID));
}
