/*
 * Fills a Space member's device, from single values or from a database row, and changes its
 * status. The row form only reads columns and hands them to the value form, so both end by
 * entering the device in the Space's device map. A status change goes to the database first and
 * reaches the fields only when that succeeded.
 */
#include "core/UserDevice.h"

#include "core/SpaceUser.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"

namespace {

// Device rows always hold a time: 0 is the epoch itself.
QDateTime userDeviceRowTime(const CDBQuery &row, const char *column)
{
    // Milliseconds since the epoch, read as a double, which holds whole numbers exactly up to
    // 2^53; 1500 gives 1.5 seconds after the epoch, in UTC.
    const double ms = row.valueAsDouble(QLatin1String(column), nullptr, true);
    return QDateTime::fromMSecsSinceEpoch(qint64(ms), Qt::UTC);
}

} // namespace

void CUserDevice::setDeviceDetails(quint32 deviceID, quint32 userID, quint32 addressID,
    const QString &globalID, DStatus status, quint32 regServerDeviceID,
    const QDateTime &lastActiveTime, const QDateTime &joinTime, CSettings::DevCat category,
    QString name, QString type, CDeviceMap &map)
{
    m_DeviceID = deviceID;
    m_UserID = userID;
    m_DeviceGlobalID = globalID;
    m_Status = status;
    m_RegServerDeviceID = regServerDeviceID;
    m_LastActiveTime = lastActiveTime;
    m_JoinTime = joinTime;
    m_Category = category;
    m_DeviceName = name;
    m_DeviceType = type;
    // The map entry takes address, user, device, the reverse of this method's parameter order; all
    // three are quint32, so the compiler would not notice a swap.
    map.add(globalID, CMember(addressID, userID, deviceID));
}

void CUserDevice::setDeviceDetails(quint32 addressID, CDBQuery &row, CDeviceMap &map)
{
    const QString type = row.valueAsString(QStringLiteral("DeviceType"), nullptr, true);
    const QString name = row.valueAsString(QStringLiteral("DeviceName"), nullptr, true);
    const auto category
        = CSettings::DevCat(row.valueAsInt(QStringLiteral("DeviceCatagory"), nullptr, true));
    const QDateTime joinTime = userDeviceRowTime(row, "JoinTime");
    const QDateTime lastActiveTime = userDeviceRowTime(row, "LastActiveTime");
    const quint32 regServerDeviceID = row.valueAsUInt(QStringLiteral("RegServerDeviceID"), nullptr, true);
    const auto status = DStatus(row.valueAsInt(QStringLiteral("DeviceStatus"), nullptr, true));
    const QString globalID = row.valueAsString(QStringLiteral("DeviceGlobalID"), nullptr, true);
    const quint32 userID = row.valueAsUInt(QStringLiteral("DeviceUserID"), nullptr, true);
    const quint32 deviceID = row.valueAsUInt(QStringLiteral("ID"), nullptr, true);
    setDeviceDetails(deviceID, userID, addressID, globalID, status, regServerDeviceID, lastActiveTime,
        joinTime, category, name, type, map);
}

bool CUserDevice::setDeviceStatus(DStatus status, QDateTime time)
{
    // An unchanged status counts as success and leaves the join time alone, even when `time`
    // differs.
    if (m_Status == status)
        return true;
    // On failure the fields keep their old values, so a later call with the same status tries the
    // write again.
    if (!CDBAPI().updateDeviceStatus(m_DeviceID, status, time))
        return false;
    m_Status = status;
    if (status == D_ACTIVE)
        m_JoinTime = time;
    return true;
}
