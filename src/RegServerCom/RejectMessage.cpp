/*
 * Tells a registration server that an invitation to a space was declined and records this in the
 * local log. The four reject fields are all the state a message has: serialize writes them out and
 * deserialize restores them under the same element names. From them, send makes the call to
 * CRegServer, and only after that has succeeded does it add the log entry.
 */
#include "RegServerCom/RejectMessage.h"

#include "RegServerCom/RegServer.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/EncryptedXMLReader.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "db/DBLog.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"

CRejectMessage::~CRejectMessage() = default;

// There is nothing to do ahead of send, which works from the fields alone.
bool CRejectMessage::prepare()
{
    return true;
}

// The result does not say whether the refusal went out: a failed refusal also returns true, and
// false comes only from a failed log insert.
bool CRejectMessage::send()
{
    CRegServer *regServer = sRegServer();
    if (!regServer
        || !regServer->sendRefuseInvitation(rejectUserName, rejectRegServerName, rejectSpaceName, rejectGlobalSpaceID)) {
        KM_CRITICAL << "Decline invitation failed. User:" << rejectUserName << "Server:" << rejectRegServerName
                    << "Space:" << rejectGlobalSpaceID;
        // Dropped: a refusal is not worth a retry.
        return true;
    }
    CUserManager *users = sUserManager();
    // Without a user manager the entry is logged with address ID 0.
    const quint32 addressID = users ? users->getSelf().getAddressID() : 0;
    CDBLog entry;
    entry.setTimestamp(CClock::instance()->now());
    entry.setType(CDBLogType::LT_InvitationDeclined);
    entry.setFlags(CDBLogFlags::LF_Local);
    entry.setSpaceID(0);
    entry.setUserID(0);
    entry.setDeviceID(0);
    entry.setAddressID(addressID);
    entry.addMeta(CDBLogMetaType::LMT_AddressID, addressID);
    entry.setDetailString(0, rejectUserName);
    entry.setDetailString(3, rejectSpaceName);
    const bool inserted = entry.insert();
    if (!inserted)
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    return inserted;
}

void CRejectMessage::serialize(CEncryptedXMLWriter &writer)
{
    beginSerialization(writer);
    writer.writeTextElement(QStringLiteral("rejectUserName"), rejectUserName);
    writer.writeTextElement(QStringLiteral("rejectRegServerName"), rejectRegServerName);
    writer.writeTextElement(QStringLiteral("rejectSpaceName"), rejectSpaceName);
    // The ID is a byte array; deserialize turns it back with toLatin1, so both sides must keep the
    // same encoding.
    writer.writeTextElement(QStringLiteral("rejectGlobalSpaceID"), QString::fromLatin1(rejectGlobalSpaceID));
    endSerialization(writer);
}

void CRejectMessage::deserialize(const CEncryptedXMLReader &reader)
{
    rejectUserName = readText(reader, QStringLiteral("rejectUserName"));
    rejectRegServerName = readText(reader, QStringLiteral("rejectRegServerName"));
    rejectSpaceName = readText(reader, QStringLiteral("rejectSpaceName"));
    rejectGlobalSpaceID = readText(reader, QStringLiteral("rejectGlobalSpaceID")).toLatin1();
}
