// Inviting members: looking a user up, entering an invitee as a member, the
// invite and set-user-data events of a local invitation, and the invite
// events of other members' devices.
//
// A received invite event is outside input: it is applied only when its
// author is an active member allowed to invite (or the event needs no such
// check, see isEventAuthorExempt).

#include "core/UserManager.h"

#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/InviteMember.h"
#include "RegServerCom/RegLookupPhrase.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "events/Event.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"

namespace {

// The invitee's metas of an invitation entry, when it is a member.
void userManagerInviteAddInviteeMetas(CDBLog &log, const CSpaceUser *invitee)
{
    // Without a member the log entry is still written, only without these two metas.
    if (!invitee)
        return;
    log.addMeta(CDBLogMetaType::LMT_UserID, invitee->getUserID());
    log.addMeta(CDBLogMetaType::LMT_AddressID, invitee->getAddressID());
}

// Shared by the received and the two local log entries. The user, device and address ids set here
// are those of the author; the invitee appears in the two detail strings, name first and e-mail
// second, and in the metas added separately.
void userManagerInviteFillEntry(CDBLog &log, CDBLogType::LogType type, CDBLogFlags::LogFlag flags,
    quint32 spaceID, const QDateTime &time, const CMember &author, const QString &regUserName,
    const QString &regEmail)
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
}

} // namespace

// ---- Looking a user up -------------------------------------------------------------

bool CUserManager::lookUpUser(const QString &userRegName, quint32 &addressID)
{
    // The address book is asked first, and the servers only for a name it does not have. An answer
    // from the servers is stored, so the next lookup of that name ends at the book.
    addressID = 0;
    if (userRegName.isEmpty()) {
        kmPrintAssert("!userName.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    addressID = getAddress(userRegName).getAddressID();
    if (addressID != 0)
        return true;
    return storeLookedUpUser(userRegName, askServersForUser(userRegName), addressID);
}

// Does not touch the address book, so it needs none of its locks. The error phrase is dropped; the
// code and the candidates are all that storeLookedUpUser() judges by.
CUserManager::ServerUserLookup CUserManager::askServersForUser(const QString &userRegName)
{
    ServerUserLookup answer;
    CPhrase error;
    answer.code = CRegLookupPhrase().lookupPhrase(false, userRegName, answer.candidates, error);
    return answer;
}

// Takes an answer obtained earlier, so time may have passed since the question. It returns true
// only with a non-zero addressID.
bool CUserManager::storeLookedUpUser(const QString &userRegName, const ServerUserLookup &answer, quint32 &addressID)
{
    addressID = 0;
    if (userRegName.isEmpty()) {
        kmPrintAssert("!userName.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    // Entered meanwhile (a join, an invitation, another lookup): that entry
    // stands, whatever the servers said.
    addressID = getAddress(userRegName).getAddressID();
    if (addressID != 0)
        return true;
    const int code = answer.code;
    const CInviteMemberList &candidates = answer.candidates;
    // Only one exact answer counts: a name that merely resembles the one
    // asked for must not become that person.
    if (code != 0 || candidates.size() != 1 || candidates.first().memberUserName != userRegName) {
        // Also reached with code 0, when the servers answered but gave no candidate, several, or
        // one with another name. An error of 0 in the log therefore means that there was no single
        // exact match.
        KM_CRITICAL << QStringLiteral("Failed to lookup user: %1 Error: %2").arg(userRegName).arg(code);
        return false;
    }
    const CInviteMember &candidate = candidates.first();
    if (candidate.memberUserName.isEmpty() || candidate.memberEMail.isEmpty())
        return false;
    bool changed = false;
    // Only the lowest bit of the flags selects the policy: flags of 6 give policy 0 and flags of 7
    // give policy 1.
    const auto policy = CUserAddress::VisibilityChangePolicy(candidate.memberFlags & 1u);
    // The empty version and secret bring in no such data. Backup is off, and updateOnly is false
    // so that a new entry may be created.
    if (!updateAddressBook(candidate.memberUserName, candidate.memberRegServerName, candidate.memberEMail,
            QString(), policy, addressID, changed, false, false, QString())) {
        KM_CRITICAL << "Failed to update address book" << candidate.memberUserName
                    << candidate.memberRegServerName << candidate.memberEMail;
        return false;
    }
    return addressID != 0;
}

// ---- Inviting ----------------------------------------------------------------------

bool CUserManager::inviteUser(quint32 spaceID, QString regUserName, QString regServerName, QString regEmail,
    QDateTime inviteTime, bool sendEvent, QFlags<CRightMap::ERightFlag> rights, quint32 *createdUserID,
    CEvent *event)
{
    quint32 ownCreatedUserID = 0;
    // The reference is valid whether or not the caller wants the id, so the code below needs no
    // null check. It is set to 0 at once, so an early return does not leave an old value behind.
    quint32 &created = createdUserID ? *createdUserID : ownCreatedUserID;
    created = 0;
    // An event means the invitation was received, sendEvent means it starts here. Both together
    // would answer a received invitation by sending out another one.
    if (sendEvent && event) {
        kmPrintAssert("!(send_event && event)", __FILE__, __LINE__, nullptr);
        return false;
    }
    CSpaceManager *spaces = sSpaceManager();
    CSpaceUnlockingPointer space(
        spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_DatabaseWrite) : QSharedPointer<CSpace>());
    if (!space) {
        KM_CRITICAL << "Invite, but space does not exist?:" << spaceID << regUserName << regEmail;
        return false;
    }

    if (event && !isEventAuthorExempt(space.data(), *event)) {
        CRightMap::ERightFlags authorRights;
        // The author is empty unless an active member sent the event. The rights are filled in by
        // the same call, so they are tested only after the author.
        const QSharedPointer<CSpaceUser> author = getActiveEventAuthor(space.data(), *event, authorRights);
        if (!author || !(authorRights & CRightMap::eMemberInvite)) {
            KM_WARNING << "Invitation refused: the author may not invite" << spaceID << event->getUserName()
                       << QString::fromLatin1(event->getUserGlobalID()) << regUserName << regEmail;
            // Refused, yet true: the event has been dealt with and must not look like a failure to
            // the caller. No member, address entry or log entry has been made at this point.
            return true;
        }
    }

    // Someone invited by e-mail alone has no account name yet and gets a status of their own.
    const CSpaceUser::UStatus invitedStatus
        = regUserName.isEmpty() ? CSpaceUser::U_INVITED_NOT_REGISTERED : CSpaceUser::U_INVITED;
    QSharedPointer<CSpaceUser> user = space->getUserByUserNameOrEmail(regUserName, regEmail);
    if (!user) {
        quint32 addressID = 0;
        bool changed = false;
        // The entry must exist before the member, because addUser() needs its address id. The
        // Space decides how visible a new entry is, and a backup is asked for.
        if (!updateAddressBook(regUserName, regServerName, regEmail, QString(),
                space->getAddressFlagsPolicyForNewUser(), addressID, changed, true, false, QString())) {
            KM_CRITICAL << "Failed to update address book:" << spaceID << regUserName << regEmail;
            return false;
        }
        if (!space->addUser(addressID, regUserName, invitedStatus, inviteTime, rights, created, true)) {
            KM_CRITICAL << "Failed to add user:" << spaceID << regUserName << regEmail;
            return false;
        }
        user = space->getUser(created);
        if (!user) {
            kmPrintAssert("user", __FILE__, __LINE__, nullptr);
            return false;
        }
    } else {
        // For a known member an id is reported only if that member was not in the Space until now.
        // This has to be read before setUserStatusByUserID() below changes the status.
        created = user->getUserStatus() == CSpaceUser::U_NOT_IN_SPACE ? user->getUserID() : 0;
        const CSpace::Phase phase = space->getPhase();
        // The address entry is made visible only in an active phase and if the local user may see
        // the members at all.
        if ((phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS)
            && (space->getLocalUserRights(true) & CRightMap::eMemberVisible))
            updateAddressFlag(user->getAddressID(), CUserAddress::A_Invisible, false);
        // An active member stays active.
        if (user->getUserStatus() != CSpaceUser::U_ACTIVE
            && !space->setUserStatusByUserID(user->getUserID(), invitedStatus, inviteTime, false))
            return false;
    }

    // The member is in place from here on. If the outgoing events cannot be created, only the
    // result changes and doUserAdded is still emitted.
    bool result = true;
    if (!sendEvent) {
        // A log entry is written only for an invitation received from elsewhere. The own event
        // read back already got its entry in createInviteUserEvents(), and a second one would show
        // the invitation twice.
        if (event && !event->m_Header.isOwnReadBackEvent(spaceID)) {
            CMember author;
            if (!space->getMemberByGlobalDeviceID(QString::fromLatin1(event->getUserGlobalID()), author)) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
            CDBLog log;
            // The time and author come from the event, not from this device, so the entry tells
            // when and by whom the invitation was made.
            userManagerInviteFillEntry(log, CDBLogType::LT_UserInvited, CDBLogFlags::LF_Synchronized, spaceID,
                event->getEventTimeStamp(), author, regUserName, regEmail);
            userManagerInviteAddInviteeMetas(log, user.data());
            if (!log.insert(CDBLogFlags::LF_None)) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
        }
    } else if (regUserName.isEmpty() && regEmail.isEmpty()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        result = false;
    } else {
        result = createInviteUserEvents(space.data(), regUserName, regServerName, regEmail, inviteTime, rights);
    }

    const quint32 userID = user->getUserID();
    // The extra pointer keeps the Space alive after the unlock, because it is still needed to
    // schedule the sending.
    const QSharedPointer<CSpace> keep = space.get();
    // Released before the signal, so directly connected slots do not run while this call holds the
    // Space.
    space.unlock();
    emit doUserAdded(spaceID, userID);
    // The message builder is started only when createInviteUserEvents() has committed, so it finds
    // both events or is not asked at all.
    if (sendEvent && result)
        keep->scheduleMessageBuilderAsap();
    return result;
}

// Unpacks an invitation message for the full overload. It passes no event, so the author's rights
// are not checked and no entry for a received event is written.
bool CUserManager::inviteUser(CInvitationMessage *message, bool sendEvent, quint32 *createdUserID)
{
    if (!message) {
        kmPrintAssert("inv", __FILE__, __LINE__, nullptr);
        return false;
    }
    return inviteUser(message->getSpaceID(), message->invUserName, message->invRegServerName,
        message->invUserEMail, message->invInviteTime, sendEvent, message->invUserRights, createdUserID, nullptr);
}

// Stores two events for one invitation: the first names the invitee, the second carries the
// rights, which the first has no field for here. Each gets its own log entry.
bool CUserManager::createInviteUserEvents(CSpace *space, QString regUserName, QString regServerName,
    QString regEmail, QDateTime inviteTime, QFlags<CRightMap::ERightFlag> rights)
{
    if (!space) {
        kmPrintAssert("space", __FILE__, __LINE__, nullptr);
        return false;
    }
    CSpaceManager *spaces = sSpaceManager();
    if (!spaces)
        return false;
    const quint32 spaceID = space->getSpaceID();
    // Both entries and both events, or none of them.
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;

    CEvent invite(CEventType::ET_InviteUser);
    invite.m_Header.initHeader(spaceID);
    invite.m_InviteUserEvent.setInviteUserTime(inviteTime);
    invite.m_InviteUserEvent.setUserName(regUserName);
    invite.m_InviteUserEvent.setRegServerName(regServerName);
    invite.m_InviteUserEvent.setRegistrationEmail(regEmail);

    const QSharedPointer<CSpaceUser> invitee = space->getUserByUserNameOrEmail(regUserName, regEmail);
    // A missing invitee does not stop the events; the two log entries are then written without the
    // invitee's metas.
    if (!invitee)
        kmPrintAssert("user", __FILE__, __LINE__, nullptr);
    CMember author;
    // The author is looked up by the id in the event itself, so initHeader() has to have run
    // before. Both log entries use this author.
    if (!space->getMemberByGlobalDeviceID(QString::fromLatin1(invite.getUserGlobalID()), author)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }

    CDBLog inviteLog;
    userManagerInviteFillEntry(inviteLog, CDBLogType::LT_UserInvited, CDBLogFlags::LF_None, spaceID,
        invite.getEventTimeStamp(), author, regUserName, regEmail);
    userManagerInviteAddInviteeMetas(inviteLog, invitee.data());
    if (!inviteLog.insert(CDBLogFlags::LF_None)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The log entry has to be inserted first, since its id exists only then, and the header must
    // carry it before the event is stored.
    invite.m_Header.setLogID(inviteLog.getID());
    // insertEventOut logs "Failed to insert an event?" itself.
    if (!spaces->insertEventOut(space, invite))
        return false;

    CEvent data(CEventType::ET_SetUserData);
    data.m_Header.initHeader(spaceID);
    // This event is dated with the invitation time, and its log entry takes the same time from it.
    // The invite event keeps the time of its header and carries the invitation time as a field.
    data.m_Header.setEventTimeStamp(inviteTime);
    data.m_SetUserDataEvent.setUserName(regUserName);
    data.m_SetUserDataEvent.setRegServerName(regServerName);
    data.m_SetUserDataEvent.setRegistrationEmail(regEmail);
    data.m_SetUserDataEvent.setUserRights(rights);

    CDBLog rightsLog;
    userManagerInviteFillEntry(rightsLog, CDBLogType::LT_UserRightsChanged, CDBLogFlags::LF_None, spaceID,
        data.getEventTimeStamp(), author, regUserName, regEmail);
    userManagerInviteAddInviteeMetas(rightsLog, invitee.data());
    // The rights are stored as the plain number of the combined flags, so bits 1 and 4 together
    // become 5.
    rightsLog.addMeta(CDBLogMetaType::LMT_NewUserRights, quint32(int(rights)));
    if (!rightsLog.insert(CDBLogFlags::LF_None)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    data.m_Header.setLogID(rightsLog.getID());
    if (!spaces->insertEventOut(space, data))
        return false;
    // The events and log entries count only once this succeeds; each earlier return leaves the
    // transaction uncommitted.
    return transaction.commit();
}

// Applies a received invite event. The rights are empty because this event brings none, sendEvent
// is false so nothing goes out again, and the event is passed along so that its author is checked.
// The pointer to the local copy is valid for the length of the call.
bool CUserManager::handleInviteUser(quint32 spaceID, CEvent event)
{
    const CInviteUserEvent &invite = event.m_InviteUserEvent;
    return inviteUser(spaceID, invite.getUserName(), invite.getRegServerName(), invite.getRegistrationEmail(),
        invite.getInviteUserTime(), false, {}, nullptr, &event);
}
