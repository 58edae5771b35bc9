// Member rights: the local user's change of a member's rights, and the
// set-user-data events of other members, which also introduce members this
// device does not know yet.
//
// A received set-user-data event is outside input: it is applied only when
// its author may make the change (isEventAuthorExempt, or an active author
// with the right to change rights, or with the right to invite for an
// invited or new member and rights within its own).

#include "core/UserManager.h"

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "db/DBLog.h"
#include "events/Event.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"

namespace {

// What an inbox user holds whatever is stored.
constexpr int kUserRightsInboxRights = 0x541;

// An author that may only invite may set rights only on the member it
// invites: one still invited, or one this device does not know yet.
bool userRightsIsInviteTarget(const QSharedPointer<CSpaceUser> &target)
{
    if (!target)
        return true;
    const CSpaceUser::UStatus status = target->getUserStatus();
    return status == CSpaceUser::U_INVITED || status == CSpaceUser::U_INVITED_NOT_REGISTERED;
}

} // namespace

// ---- Authors of membership events --------------------------------------------------

bool CUserManager::isEventAuthorExempt(CSpace *space, const CEvent &event)
{
    // One of the three is enough. The first two look at the event, the third at the Space alone:
    // while its owner is 0, handleSetUserData skips the author check.
    return event.m_Header.isOwnReadBackEvent(space->getSpaceID()) || event.m_Header.isInternalEvent()
        || space->getSpaceOwner() == 0;
}

// Finds the author through the device named in the event: global device ID to member, member to
// user. Null means the device is unknown to the Space or its user is missing or not active. rights
// is then empty, so a test of the rights alone fails as well.
QSharedPointer<CSpaceUser> CUserManager::getActiveEventAuthor(
    CSpace *space, const CEvent &event, CRightMap::ERightFlags &rights)
{
    rights = {};
    CMember member;
    if (!space->getMemberByGlobalDeviceID(QString::fromLatin1(event.getUserGlobalID()), member))
        return nullptr;
    QSharedPointer<CSpaceUser> author = space->getUser(member.m_UserID);
    if (!author || author->getUserStatus() != CSpaceUser::U_ACTIVE)
        return nullptr;
    rights = author->getUserRights(space->getSpaceOwner(), true);
    return author;
}

// ---- The local user's change -------------------------------------------------------

bool CUserManager::setUserRights(quint32 spaceID, quint32 userID, QFlags<CRightMap::ERightFlag> rights)
{
    // For the local user as an administrator, only a mask equal to the stored one gets through;
    // any other gives false, even one that keeps administration. An unknown member gives true with
    // nothing changed, while a missing Space or an inbox user gives false.
    CSpaceManager *spaces = sSpaceManager();
    CSpaceUnlockingPointer space(
        spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_DatabaseWrite) : QSharedPointer<CSpace>());
    if (!space)
        return false;
    QSharedPointer<CSpaceUser> user = space->getUser(userID);
    if (!user)
        return true;
    // An administrator cannot take its own administration away.
    if (userID == space->getLocalUser() && CRightMap::isAdmin(space->getLocalUserRights(true))
        && user->getUserRights() != quint32(int(rights)))
        return false;
    if (user->isInboxUser())
        return false;
    if (!user->setUserRights(space.data(), true, quint32(int(rights))))
        return false;
    // The second pointer keeps the Space alive past unlock(), so that the message builder is
    // scheduled with the lock already released.
    const QSharedPointer<CSpace> keep = space.get();
    space.unlock();
    keep->scheduleMessageBuilderAsap();
    return true;
}

// ---- A received set-user-data event ------------------------------------------------

bool CUserManager::handleSetUserData(quint32 spaceID, CEvent event)
{
    // The result says whether the event is dealt with, not whether it was applied. Events that are
    // refused, ignored or name nobody give true; false is for a missing Space or a step that
    // failed.
    const CSetUserDataEvent &data = event.m_SetUserDataEvent;
    const QString userName = data.getUserName();
    const QString regEmail = data.getRegistrationEmail();
    const QString regServerName = data.getRegServerName();
    const bool hasRights = data.hasUserRights();
    const CRightMap::ERightFlags newRights = hasRights ? data.getUserRights() : CRightMap::ERightFlags();
    const QString publicSecret = data.getUserPublicSecret();

    if (userName.isEmpty() && regEmail.isEmpty()) {
        kmPrintAssert("(!reg_user_name.isEmpty() || !reg_email.isEmpty())", __FILE__, __LINE__, nullptr);
        return true;
    }
    CSpaceManager *spaces = sSpaceManager();
    CSpaceUnlockingPointer space(
        spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_DatabaseWrite) : QSharedPointer<CSpace>());
    if (!space) {
        KM_CRITICAL << "Invite, but space does not exist?:" << spaceID << userName << regEmail;
        return false;
    }

    // Looked up before the author check, which needs to know whether the target is an invited, a
    // new or an established member.
    QSharedPointer<CSpaceUser> user = space->getUserByUserNameOrEmail(userName, regEmail);

    if (!isEventAuthorExempt(space.data(), event)) {
        CRightMap::ERightFlags authorRights;
        const QSharedPointer<CSpaceUser> author = getActiveEventAuthor(space.data(), event, authorRights);
        // An author holding the invite right but not the right to change rights passes for a
        // U_INVITED member if the new rights lie within its own, and is refused for the same
        // change to a U_ACTIVE member. An event without rights is checked too, with newRights
        // empty.
        const bool allowed = author
            && ((authorRights & CRightMap::eMemberChangeRights)
                || ((authorRights & CRightMap::eMemberInvite) && userRightsIsInviteTarget(user)
                    && CRightMap::isSubOrEqualMask(authorRights, newRights)));
        if (!allowed) {
            KM_WARNING << "Set user data refused: the author may not change these rights" << spaceID
                       << event.getUserName() << QString::fromLatin1(event.getUserGlobalID()) << userName
                       << regEmail << quint32(int(newRights));
            return true;
        }
    }

    if (!user) {
        KM_WARNING << "Set user data: user not found, creating..." << spaceID << userName << regEmail;
        const QDateTime now = CClock::instance()->now();
        // An address ID of 0 means there is no entry for this person yet, so one is created; an
        // existing entry only gets the public secret from the event.
        quint32 addressID = getAddressBook(userName, regEmail);
        if (addressID == 0) {
            bool changed = false;
            if (!updateAddressBook(userName, regServerName, regEmail, QString(),
                    space->getAddressFlagsPolicyForNewUser(), addressID, changed, false, false, publicSecret)) {
                KM_CRITICAL << "Failed to create address:" << spaceID << userName;
                return false;
            }
        } else if (!updateAddressBook(addressID, publicSecret)) {
            KM_CRITICAL << "Failed to update address:" << spaceID << addressID << userName;
            return false;
        }
        quint32 userID = 0;
        if (!space->addUser(addressID, userName, CSpaceUser::U_ACTIVE, now, newRights, userID, true)) {
            KM_CRITICAL << "Failed to add user:" << spaceID << addressID << userName;
            return false;
        }
        user = space->getUser(userID);
        if (!user) {
            KM_CRITICAL << "Cannot get user:" << spaceID << userID << userName;
            return false;
        }
    }
    if (!hasRights)
        return true;

    const bool inboxUser = user->isInboxUser();
    // Read before setUserRights below, as the last-administrator test and the log both need the
    // rights from before the change.
    const CRightMap::ERightFlags oldRights = user->getUserRights(space->getSpaceOwner(), true);
    // Demoting one of two administrators goes through; demoting the one that is then left is
    // ignored.
    if (CRightMap::isAdmin(oldRights) && !CRightMap::isAdmin(newRights)
        && space->isLastAdmin(user->getUserID())) {
        KM_WARNING << "Ignoring remove last Admin " << spaceID << userName << regEmail;
        return true;
    }
    // For an inbox user the mask 0x541 goes on to be written, while 0x540 is ignored.
    if (inboxUser && int(newRights) != kUserRightsInboxRights) {
        KM_WARNING << "Ignoring change of inbox user rights " << spaceID << userName << regEmail;
        return true;
    }
    if (!user->setUserRights(space.data(), false, quint32(int(newRights))))
        return false;

    const CSpace::Phase phase = space->getPhase();
    // Applies only when the event concerns the local user itself. The rights are already set here,
    // so a failure of makeAllVisible is only logged.
    if (user->getUserID() == space->getLocalUser() && (newRights & CRightMap::eMemberVisible)
        && (phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS)) {
        if (!makeAllVisible(spaceID)) {
            KM_WARNING << "unable to set address flags for space" << spaceID;
        }
    }

    // The log entry's user, device and address are the author's; the changed member goes into the
    // detail strings and the metadata. An author that had to pass the check above was resolved
    // there by the same lookup, so only an exempt event can lack a creator and go unlogged for
    // that.
    CMember creator;
    if (!event.m_Header.isOwnReadBackEvent(spaceID)
        && space->getMemberByGlobalDeviceID(QString::fromLatin1(event.getUserGlobalID()), creator)) {
        CDBLog log;
        log.setTimestamp(event.getEventTimeStamp());
        log.setType(CDBLogType::LT_UserRightsChanged);
        log.setFlags(CDBLogFlags::LF_None);
        log.setSpaceID(spaceID);
        log.setUserID(creator.m_UserID);
        log.setDeviceID(creator.m_DeviceID);
        log.setAddressID(creator.m_AddressID);
        log.setDetailString(0, userName);
        log.setDetailString(1, regEmail);
        log.addMeta(CDBLogMetaType::LMT_UserID, user->getUserID());
        log.addMeta(CDBLogMetaType::LMT_AddressID, user->getAddressID());
        log.addMeta(CDBLogMetaType::LMT_UserRights, quint32(int(oldRights)));
        log.addMeta(CDBLogMetaType::LMT_NewUserRights, quint32(int(newRights)));
        // The rights have been set by now, so false here does not mean that nothing changed.
        if (!log.insert(CDBLogFlags::LF_None)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
    }
    return true;
}
