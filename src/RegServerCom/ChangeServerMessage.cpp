/*
 * Tells one member about a storage server's changed access data and records the outcome in the
 * activity log. send() resolves the recipient, sends, collects one log entry per Space it can
 * still find, and only then writes them all in one transaction. serialize() and deserialize()
 * carry the same five fields through encrypted XML and must stay in step with each other.
 */
#include "RegServerCom/ChangeServerMessage.h"

#include <QList>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/EncryptedXMLReader.h"
#include "cryptography/EncryptedXMLWriter.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "misc/Clock.h"

CChangeServerMessage::~CChangeServerMessage() = default;

bool CChangeServerMessage::prepare()
{
    return true;
}

bool CChangeServerMessage::send()
{
    CUserManager *users = sUserManager();
    CSpaceManager *spaces = sSpaceManager();
    CRegServer *regServer = sRegServer();
    // Checked before anything goes out, so a missing manager leaves nothing half done.
    if (!users || !spaces || !regServer)
        return false;
    const CUserAddress address = users->getAddress(svrAddressID);
    if (address.getUserRegName().isEmpty()) {
        // Nobody to tell: dropped unsent.
        kmPrintAssert("!address.getRegUserName().isEmpty()", __FILE__, __LINE__, nullptr);
        return true;
    }
    // The outcome only picks the log type below. send() itself returns whether the entries were
    // stored, so a failed delivery that was logged still returns true.
    const bool sent
        = regServer->sendDepotDataChanged(svrAddressID, svrServerGlobalID, srvUrl, srvPageSize, globalSpaceIds);
    const QDateTime now = CClock::instance()->now();

    // The Spaces are looked up before the transaction, which holds no
    // Space lock.
    QList<CDBLog> entries;
    for (const QString &globalID : globalSpaceIds) {
        const QSharedPointer<CSpace> space = spaces->getSpaceByGlobalID(globalID);
        // A Space no longer known here, or one without a local member, gets no entry; the others
        // are still logged.
        if (space.isNull())
            continue;
        CMember local;
        if (!space->getLocalMember(local))
            continue;
        const QSharedPointer<CSpaceUser> user = space->getUserByAddressID(svrAddressID);
        if (!user)
            kmPrintAssert("user", __FILE__, __LINE__, nullptr);
        CDBLog entry;
        entry.setTimestamp(now);
        entry.setType(sent ? CDBLogType::LT_ServerAccessSent : CDBLogType::LT_ServerAccessFailedToSend);
        entry.setFlags(CDBLogFlags::LF_Local);
        // The entry's own IDs are those of the local member, who did the sending; the member being
        // told goes into the metadata and detail strings.
        entry.setSpaceID(space->getSpaceID());
        entry.setUserID(local.m_UserID);
        entry.setDeviceID(local.m_DeviceID);
        entry.setAddressID(local.m_AddressID);
        if (user)
            entry.addMeta(CDBLogMetaType::LMT_UserID, user->getUserID());
        entry.addMeta(CDBLogMetaType::LMT_AddressID, svrAddressID);
        entry.setDetailString(0, address.getUserRegName());
        entry.setDetailString(1, address.getRegEmail());
        entry.setDetailString(3, srvUrl);
        entries.append(entry);
    }

    CDBTransactionGuard guard;
    // A false from here on comes after the sending attempt, so calling send() again would send the
    // notice again.
    if (!guard.begin())
        return false;
    for (CDBLog &entry : entries) {
        if (!entry.insert()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return false;
        }
    }
    // Reached only when every insert succeeded, so the entries are committed together; with no
    // entries an empty transaction is committed.
    return guard.commit();
}

void CChangeServerMessage::serialize(CEncryptedXMLWriter &writer)
{
    beginSerialization(writer);
    // Element names mix "svr" and "srv"; deserialize() looks them up by exactly these spellings,
    // so change both sides together.
    writer.writeTextElement(QStringLiteral("svrServerGlobalID"), svrServerGlobalID);
    writer.writeTextElement(QStringLiteral("svrAddressID"), QString::number(svrAddressID));
    writer.writeTextElement(QStringLiteral("srvUrl"), srvUrl);
    writer.writeTextElement(QStringLiteral("srvPageSize"), QString::number(srvPageSize));
    // The comma is the separator, so a global ID must not contain one.
    writer.writeTextElement(QStringLiteral("globalSpaceIds"), globalSpaceIds.join(QLatin1Char(',')));
    endSerialization(writer);
}

void CChangeServerMessage::deserialize(const CEncryptedXMLReader &reader)
{
    svrServerGlobalID = readText(reader, QStringLiteral("svrServerGlobalID"));
    svrAddressID = reader.getUIntValue(QStringLiteral("svrAddressID"), 0);
    srvUrl = readText(reader, QStringLiteral("srvUrl"));
    srvPageSize = reader.getUIntValue(QStringLiteral("srvPageSize"), 0);
    // An empty list is written as empty text; skipping empty parts turns that back into an empty
    // list instead of one holding an empty ID.
    globalSpaceIds = readText(reader, QStringLiteral("globalSpaceIds"))
                         .split(QLatin1Char(','), Qt::SkipEmptyParts, Qt::CaseSensitive);
}
