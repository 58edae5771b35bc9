/*
 * Carries one outgoing invitation through the queue of registration server messages. prepare() and
 * send() both hand the object to the registration server; send() then reports a failure, takes
 * back a member who was entered for it, and records the activity in the log. serialize() and
 * deserialize() save and restore the inv fields, so a message can be sent from a restored object.
 * The fields are the only link between these steps: invCreatedUserID, for one, decides whether
 * there is a member to take back.
 */
#include "RegServerCom/InvitationMessage.h"

#include <QCoreApplication>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/SwitchBoard.h"
#include "core/UserManager.h"
#include "cryptography/EncryptedXMLReader.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "db/DBLog.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"

CInvitationMessage::CInvitationMessage(quint32 spaceID, quint32 messageID)
    : CRegServerMessage(MT_Invitation, spaceID, messageID)
{
    // Queued, so that the hub re-emits a failure on its own thread.
    if (CSwitchBoard *hub = CSwitchBoard::instance()) {
        // Signal arguments are copied into the queued event, so the hub can still deliver the
        // failure after this message object is gone.
        const bool connect_result = QObject::connect(this, &CInvitationMessage::doInvitationFailed, hub,
            &CSwitchBoard::doInvitationFailed, Qt::QueuedConnection);
        if (!connect_result)
            kmPrintAssert("connect_result", __FILE__, __LINE__, nullptr);
    }
}

CInvitationMessage::~CInvitationMessage() = default;

bool CInvitationMessage::prepare()
{
    KM_TRACE << "Preparing invitation. Space:" << getSpaceID() << "Own:" << invOwnInvitation
             << "E-mail:" << invUserEMail << "User:" << invUserName;
    CRegServer *regServer = sRegServer();
    if (!regServer || !regServer->prepareInvitation(this)) {
        KM_CRITICAL << "Failed to prepare invitation. Space:" << getSpaceID() << "Own:" << invOwnInvitation
                    << "E-mail:" << invUserEMail << "User:" << invUserName;
        return false;
    }
    return true;
}

// Codes with a text of their own win whatever the number of users found. For other codes the count
// decides: 0 or 1 gives the general failure, 2 or more says that the e-mail address is ambiguous.
QString CInvitationMessage::failureText(int code, int foundUsers, const QString &displayName)
{
    switch (code) {
    case -2:
        // Translations are looked up by the context "CCreateNewSpace" together with the source
        // text, and for one entry also by its disambiguation "SPACEFOLDER.". Changing any of these
        // loses the existing translation.
        return QCoreApplication::translate("CCreateNewSpace", "User is unknown.");
    case -8:
        return QCoreApplication::translate(
            "CCreateNewSpace", "Invitation email cannot be sent, the daily email quota has been exceeded.");
    case -10:
        return QCoreApplication::translate("CCreateNewSpace", "User has not installed Kavrimond.");
    case -12:
        return QCoreApplication::translate("CCreateNewSpace", "User has no active devices.");
    case -2001:
        return QCoreApplication::translate("CCreateNewSpace", "Space is not active", "SPACEFOLDER.");
    case -2002:
        return QCoreApplication::translate("CCreateNewSpace", "Internal error.");
    case -2003:
        return QCoreApplication::translate(
            "CCreateNewSpace", "Not authorized to invite user on a foreign Registration Servers.");
    default:
        break;
    }
    if (foundUsers < 2)
        return QCoreApplication::translate("CCreateNewSpace", "Failed to send invitation to %1.").arg(displayName);
    return QCoreApplication::translate("CCreateNewSpace", "Invitation failed, more than one user registered for email %1.")
        .arg(displayName);
}

// The return value does not tell whether the invitation went out: a failed sending that was
// reported and cleaned up returns true. False means that a manager, the Space, its local member or
// the entered user was not available, or that the status change or the log entry failed.
bool CInvitationMessage::send()
{
    const quint32 spaceID = getSpaceID();
    KM_TRACE << "Sending invitation. Space:" << spaceID << "Own:" << invOwnInvitation << "E-mail:" << invUserEMail
             << "User:" << invUserName;
    if (invUserName.contains(QStringLiteral("::")))
        kmPrintAssert("!invUserName.contains(\"::\")", __FILE__, __LINE__, nullptr);

    CUserManager *users = sUserManager();
    CSpaceManager *spaces = sSpaceManager();
    CRegServer *regServer = sRegServer();
    if (!users || !spaces || !regServer)
        return false;
    // Without a registration name the e-mail address stands in, so the failure text still names
    // the invitee.
    const QString displayName
        = invUserName.isEmpty() ? invUserEMail : users->getFullNameByRegName(spaceID, invUserName);

    CRegResult::Code code = CRegResult::Success;
    bool sent = false;
    // The call gives two separate results. `ok` decides whether a failure is announced, and not
    // for an own invitation; `sent` decides about the member and the log entry.
    const bool ok = regServer->sendInvitation(this, code, sent);
    if (!ok && !invOwnInvitation)
        emit doInvitationFailed(spaceID, displayName, failureText(int(code), invFoundUsers, displayName));

    CMember local;
    QSharedPointer<CSpaceUser> invitee;
    // An ID of 0 means that no member was entered for this invitation, so there is nothing to take
    // back and the other branch runs even after a failure.
    if (!sent && invCreatedUserID != 0) {
        // The member entered while the message was queued leaves again.
        const CSpaceUnlockingPointer space(KM_GET_SPACE(spaces, spaceID, CSpace::LK_DatabaseWrite));
        if (space.isNull()) {
            kmPrintAssert("!space.isNull()", __FILE__, __LINE__, nullptr);
            return false;
        }
        if (!space->getLocalMember(local)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        invitee = space->getUser(invCreatedUserID);
        if (!invitee) {
            KM_CRITICAL << "Failed to find user: Space:" << spaceID << "User:" << invCreatedUserID;
            return false;
        }
        // Only a user who is still in one of the two invited states is taken out. Anyone whose
        // status has moved on in the meantime, for example by joining, keeps it.
        const CSpaceUser::UStatus status = invitee->getUserStatus();
        if ((status == CSpaceUser::U_INVITED_NOT_REGISTERED || status == CSpaceUser::U_INVITED)
            && !invitee->setUserStatus(CSpaceUser::U_NOT_IN_SPACE, CClock::instance()->now(), false)) {
            KM_CRITICAL << "Failed to set user status: Space:" << spaceID << "User:" << invCreatedUserID;
            return false;
        }
    } else {
        const QSharedPointer<CSpace> space = KM_GET_SPACE(spaces, spaceID, CSpace::LK_None);
        if (space.isNull()) {
            kmPrintAssert("!space.isNull()", __FILE__, __LINE__, nullptr);
            return false;
        }
        if (!space->getLocalMember(local)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
        // May find nobody. That is no error: the log entry is then written without the address and
        // user ID of the invitee.
        invitee = space->getUserByUserNameOrEmail(invUserName, invUserEMail);
    }

    // Failures and the own invitations of a new Space leave no activity.
    if (!sent && (!invOwnInvitation || invIsNewSpace))
        return true;

    CDBLog entry;
    // The entry carries the time of the invitation, not of this sending, so a message that waited
    // in the queue appears at the moment the user invited.
    entry.setTimestamp(invInviteTime);
    entry.setType(CDBLogType::LT_InvitationSent);
    entry.setFlags(CDBLogFlags::LF_Local);
    entry.setSpaceID(spaceID);
    // User, device and address of the entry are those of the local member, who invites. The
    // invitee appears only in the meta values and the detail strings, name at index 0 and e-mail
    // at index 1.
    entry.setUserID(local.m_UserID);
    entry.setDeviceID(local.m_DeviceID);
    entry.setAddressID(local.m_AddressID);
    entry.addMeta(CDBLogMetaType::LMT_NewUserRights, quint32(invUserRights));
    if (invitee) {
        entry.addMeta(CDBLogMetaType::LMT_AddressID, invitee->getAddressID());
        entry.addMeta(CDBLogMetaType::LMT_UserID, invitee->getUserID());
    }
    entry.setDetailString(0, invUserName);
    entry.setDetailString(1, invUserEMail);
    const bool inserted = entry.insert();
    if (!inserted)
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    return inserted;
}

// The element names are the stored format, and deserialize() looks them up by the same names. A
// new field must be added to both, and renaming one makes messages already saved lose that value.
// The fields have to stay between the begin and end calls.
void CInvitationMessage::serialize(CEncryptedXMLWriter &writer)
{
    beginSerialization(writer);
    writer.writeTextElement(QStringLiteral("invUserEMail"), invUserEMail);
    writer.writeTextElement(QStringLiteral("invUserName"), invUserName);
    writer.writeTextElement(QStringLiteral("invRegServerName"), invRegServerName);
    writer.writeTextElement(QStringLiteral("invUserRights"), QString::number(quint32(invUserRights)));
    writer.writeTextElement(QStringLiteral("invMessage"), invMessage);
    writer.writeTextElement(QStringLiteral("invPassword"), invPassword);
    writeBool(writer, QStringLiteral("invOwnInvitation"), invOwnInvitation);
    writeBool(writer, QStringLiteral("invIsNewSpace"), invIsNewSpace);
    writeBool(writer, QStringLiteral("invRegisteredDevices"), invRegisteredDevices);
    writeBool(writer, QStringLiteral("invFutureDevices"), invFutureDevices);
    writeTime(writer, QStringLiteral("invInviteTime"), invInviteTime);
    writer.writeTextElement(QStringLiteral("invFoundUsers"), QString::number(invFoundUsers));
    writer.writeTextElement(QStringLiteral("invCreatedUserID"), QString::number(invCreatedUserID));
    writeBool(writer, QStringLiteral("invHideLocalSpaceName"), invHideLocalSpaceName);
    writeBool(writer, QStringLiteral("invSendEmail"), invSendEmail);
    endSerialization(writer);
}

void CInvitationMessage::deserialize(const CEncryptedXMLReader &reader)
{
    invUserEMail = readText(reader, QStringLiteral("invUserEMail"));
    invUserName = readText(reader, QStringLiteral("invUserName"));
    invRegServerName = readText(reader, QStringLiteral("invRegServerName"));
    // Rights are written as an unsigned decimal number and turned back into flags here; a missing
    // element gives no rights.
    invUserRights = CRightMap::ERightFlags(reader.getIntValue(QStringLiteral("invUserRights"), 0));
    invMessage = readText(reader, QStringLiteral("invMessage"));
    invPassword = readText(reader, QStringLiteral("invPassword"));
    invOwnInvitation = readBool(reader, QStringLiteral("invOwnInvitation"));
    invIsNewSpace = readBool(reader, QStringLiteral("invIsNewSpace"));
    invRegisteredDevices = readBool(reader, QStringLiteral("invRegisteredDevices"));
    invFutureDevices = readBool(reader, QStringLiteral("invFutureDevices"));
    invInviteTime = readTime(reader, QStringLiteral("invInviteTime"));
    invFoundUsers = reader.getIntValue(QStringLiteral("invFoundUsers"), 0);
    // The default 0 matches what send() takes as no entered member, so a message saved without
    // this element never removes anyone.
    invCreatedUserID = reader.getUIntValue(QStringLiteral("invCreatedUserID"), 0);
    invHideLocalSpaceName = readBool(reader, QStringLiteral("invHideLocalSpaceName"));
    invSendEmail = readBool(reader, QStringLiteral("invSendEmail"));
}
