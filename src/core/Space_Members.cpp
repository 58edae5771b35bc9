#include "core/Space.h"

#include "core/SpaceUser.h"
#include "db/DBQuery.h"

bool CSpace::getMemberByGlobalDeviceID(QString globalID, CMember &member)
{
    member = CMember();
    if (globalID.isEmpty())
        return false;
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral(
        "SELECT u.AddressID AS AddressID, u.ID AS UserID, d.ID AS DeviceID FROM tbl_device d, tbl_user u "
        "WHERE d.DeviceGlobalID = ? AND u.ID = d.DeviceUserID AND u.UserSpaceID = ?"));
    query.bindValue(0, globalID.toLatin1());
    query.bindValue(1, QVariant(getSpaceID()));
    if (!query.execute() || !query.next())
        return false;
    member.m_AddressID = query.value(QStringLiteral("AddressID")).toUInt();
    member.m_UserID = query.value(QStringLiteral("UserID")).toUInt();
    member.m_DeviceID = query.value(QStringLiteral("DeviceID")).toUInt();
    return member.m_AddressID != 0 && member.m_UserID != 0 && member.m_DeviceID != 0;
}

QString CSpace::getDeviceGlobalIDByDeviceID(quint32 deviceID)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT DeviceGlobalID FROM tbl_device WHERE ID = ?"));
    query.bindValue(0, QVariant(deviceID));
    if (!query.execute() || !query.next())
        return QString();
    return query.value(QStringLiteral("DeviceGlobalID")).toString();
}
