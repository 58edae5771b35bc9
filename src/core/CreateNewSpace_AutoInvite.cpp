// The invitations a new Space sends without being asked: the master user
// ("master-user"), the users of "auto-invite-users" and the creator's own
// devices. Names are looked up before anything is created; the messages are
// queued inside the creation transaction and sent later by the invitation
// sender.

#include "core/CreateNewSpace.h"

#include <QStringList>

#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/InviteMember.h"
#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"

// Merges both settings into one name list and resolves each name to an address ID for
// autoInviteUsers(). IDs are appended without clearing the caller's list, and those found before
// or after a miss stay in it even when the result is false.
bool CCreateNewSpace::lookUpUsersForAutoInvite(QList<unsigned int> &userIDs)
{
    const CSettings *settings = sSettings();
    CUserManager *users = sUserManager();
    // Nothing can be resolved without these two, so the lookup counts as done with no users and
    // the creation can go on.
    if (!settings || !users)
        return true;
    const QString masterUser = settings->getSettingAsString(CSetting::MASTER_USER);
    const QString autoInvite = settings->getSettingAsString(CSetting::AUTO_INVITE_USERS);
    QStringList names;
    if (!masterUser.isEmpty())
        names << masterUser;
    // split() on an empty string would still give one empty entry, hence the check. "anna;bob"
    // gives two names, "anna;;bob" three with an empty one in the middle.
    if (!autoInvite.isEmpty())
        names << autoInvite.split(QLatin1Char(';'));
    // A master user spelled the same way in the second setting is kept once, at the front, and so
    // gets a single invitation.
    names.removeDuplicates();
    const CRegServer *login = sRegServer();
    // The creator is in the Space already. Without a login the null QString compares equal to
    // empty entries, so only those are dropped here.
    names.removeAll(login ? login->getRegUserName() : QString());
    if (names.isEmpty())
        return true;

    bool result = true;
    QStringList failed;
    for (const QString &entry : qAsConst(names)) {
        const QString name = entry.trimmed();
        quint32 addressID = 0;
        // An address ID of 0 counts as not found, even when the lookup itself reports success.
        if (users->lookUpUser(name, addressID) && addressID != 0) {
            userIDs.append(addressID);
            continue;
        }
        // The loop goes on after a miss, so the log entry below can name every failed user, not
        // just the master.
        failed << name;
        // An empty entry of the list is no master user when none is set.
        if (!masterUser.isEmpty() && name == masterUser)
            result = false;
    }
    if (!result) {
        m_ErrorText = tr("Failed to lookup Master-User: %1").arg(masterUser);
        KM_CRITICAL << "failed to lookup users:" << failed;
    }
    return result;
}

// Turns each address ID into its own message and adds one more for the creator's devices. Whether
// an address is the master user is read from the address itself, not from its position in the
// list.
bool CCreateNewSpace::autoInviteUsers(
    QSharedPointer<CSpace> space, const QList<unsigned int> &userIDs, bool registeredDevices, bool futureDevices)
{
    if (space.isNull()) {
        kmPrintAssert("!space.isNull()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CRegServer *regServer = sRegServer();
    CUserManager *users = sUserManager();
    const CSettings *settings = sSettings();
    if (!regServer || !users || !settings)
        return false;
    const quint32 spaceID = space->getSpaceID();

    QString userText;
    QString masterText;
    // Both texts are the same for each recipient, so they are built once; the invitation to the
    // own devices carries neither.
    if (!userIDs.isEmpty()) {
        const QString displayName = regServer->getDisplayName(false);
        const QString regName = regServer->getRegUserName();
        userText = tr("User: %1 has invited you to Space: %2", "SPACEFOLDER").arg(displayName, space->getOrignalName());
        // Display name "Anna" with registered name "anna7" gives "Anna (anna7)"; when both are
        // equal the name appears once.
        const QString inviter
            = displayName == regName ? displayName : QStringLiteral("%1 (%2)").arg(displayName, regName);
        masterText = tr("User: %1 has created a new Space: %2\n\nThis is an automatically generated invitation.",
            "SPACEFOLDER")
                         .arg(inviter, space->getOrignalName());
    }

    for (const unsigned int addressID : userIDs) {
        const CUserAddress address = users->getAddress(addressID);
        const bool master = address.isMasterUser();
        // The master user gets all twelve low right bits whatever the setting says; other users
        // get the configured default rights.
        const CRightMap::ERightFlags rights = master
            ? CRightMap::ERightFlags(0xFFF)
            : CRightMap::ERightFlags(int(settings->getSettingAsInt(CSetting::DEFAULT_INVITATION_RIGHTS)));
        const CInviteMember invitee = CInviteMember::fromUserAddress(address, rights);

        QSharedPointer<CInvitationMessage> message(new CInvitationMessage(spaceID, 0));
        message->invUserEMail = invitee.memberEMail;
        message->invUserName = invitee.memberUserName;
        message->invRegServerName = invitee.memberRegServerName;
        message->invUserRights = invitee.memberRights;
        message->invMessage = master ? masterText : userText;
        message->invPassword.clear();
        message->invOwnInvitation = false;
        message->invIsNewSpace = false;
        message->invRegisteredDevices = true;
        message->invFutureDevices = false;
        message->invHideLocalSpaceName = true;
        message->invSendEmail = true;
        // The job is queued before the master test, so it is attempted for each address. A failure
        // for an ordinary user is passed over; one for the master ends the call, leaving later
        // addresses and the own devices without a message.
        if (!regServer->addInvitationJob(message, false) && master) {
            m_ErrorText = tr("Failed to lookup Master-User: %1").arg(address.getUserRegName());
            return false;
        }
    }

    // With both flags false no message goes to the creator's own account.
    if (registeredDevices || futureDevices) {
        QSharedPointer<CInvitationMessage> own(new CInvitationMessage(spaceID, 0));
        own->invUserName = regServer->getRegUserName();
        own->invRegServerName = regServer->getRegServerName();
        // The own devices receive the rights the local user holds in this Space, not the default
        // invitation rights.
        own->invUserRights = space->getLocalUserRights(true);
        own->invOwnInvitation = true;
        own->invIsNewSpace = true;
        own->invRegisteredDevices = registeredDevices;
        own->invFutureDevices = futureDevices;
        own->invHideLocalSpaceName = false;
        own->invSendEmail = true;
        // The result is not checked: a failure here still lets the call return true.
        regServer->addInvitationJob(own, false);
    }
    return true;
}
