#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include "db/UserDeviceEnums.h"
#include "kernel/Settings.h"

class CDBQuery;
class CDeviceMap;

// One device of a member of a Space: one installation's participation, a
// tbl_device row. Owned by its CSpaceUser, which deletes it with itself; read
// and changed only while the caller holds the Space's lock. Filling a device
// also enters it in the Space's device map.
class CUserDevice : public CUserDeviceEnums
{
public:
    CUserDevice() = default;
    virtual ~CUserDevice() = default;

    // Sets the fields, then maps `globalID` to (address, user, device) in `map`.
    void setDeviceDetails(quint32 deviceID, quint32 userID, quint32 addressID, const QString &globalID,
        DStatus status, quint32 regServerDeviceID, const QDateTime &lastActiveTime,
        const QDateTime &joinTime, CSettings::DevCat category, QString name, QString type,
        CDeviceMap &map);
    // From a tbl_device row; stored times of 0 become the epoch.
    void setDeviceDetails(quint32 addressID, CDBQuery &row, CDeviceMap &map);
    // Writes status, status time and last active time, then the field (and
    // the join time for D_ACTIVE). The same status writes nothing.
    bool setDeviceStatus(DStatus status, QDateTime time);

    quint32 getDeviceID() const { return m_DeviceID; }
    quint32 getUserID() const { return m_UserID; }
    QString getDeviceGlobalID() const { return m_DeviceGlobalID; }
    DStatus getDeviceStatus() const { return m_Status; }
    quint32 getRegServerDeviceID() const { return m_RegServerDeviceID; }
    QDateTime getLastActiveTime() const { return m_LastActiveTime; }
    QDateTime getJoinTime() const { return m_JoinTime; }
    CSettings::DevCat getDeviceCategory() const { return m_Category; }
    QString getDeviceName() const { return m_DeviceName; }
    QString getDeviceType() const { return m_DeviceType; }

private:
    quint32 m_DeviceID = 0;
    quint32 m_UserID = 0;
    QString m_DeviceGlobalID;
    DStatus m_Status = D_INACTIVE;
    quint32 m_RegServerDeviceID = 0;
    QDateTime m_LastActiveTime;
    QDateTime m_JoinTime;
    CSettings::DevCat m_Category = CSettings::DevCatNone;
    QString m_DeviceName;
    QString m_DeviceType;
};
