#pragma once

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QReadWriteLock>
#include <QSharedPointer>
#include <QString>
#include <QtGlobal>

#include "core/UserDevice.h"
#include "db/RightMap.h"
#include "db/SpaceUserEnums.h"
#include "kernel/Kernel.h"

class CDBQuery;
class CDeviceMap;
class CSpace;
class CUserAddress;
class CUserProfile;

// One member device of a Space: (address ID, user ID, device ID). Valid when
// all three are set; the empty member is (0, 0, 0).
class CMember
{
public:
    CMember() = default;
    CMember(quint32 addressID, quint32 userID, quint32 deviceID)
        : m_AddressID(addressID)
        , m_UserID(userID)
        , m_DeviceID(deviceID)
    {
    }

    bool isValid() const { return m_AddressID != 0 && m_UserID != 0 && m_DeviceID != 0; }
    bool operator==(const CMember &other) const
    {
        return m_AddressID == other.m_AddressID && m_UserID == other.m_UserID
            && m_DeviceID == other.m_DeviceID;
    }
    bool operator!=(const CMember &other) const { return !(*this == other); }

    quint32 m_AddressID = 0;
    quint32 m_UserID = 0;
    quint32 m_DeviceID = 0;
};

// A member of a Space listed by name.
struct SUserAndRegServer
{
    QString m_UserName;
    QString m_RegServerName;
};

// The devices of one Space by device global ID and by device ID, for turning
// the author of an event into a member. One per Space, filled by the members
// as they load and add devices. Any thread: its own non-recursive lock
// guards both indexes, and no operation calls another while holding it.
class CDeviceMap
{
    Q_DISABLE_COPY(CDeviceMap)

public:
    CDeviceMap() = default;

    // Maps the device ID to the member and the global ID to the device ID,
    // replacing older entries. Refuses an empty ID or an invalid member.
    bool add(const QString &globalID, const CMember &member);
    bool remove(const QString &globalID);
    bool remove(quint32 deviceID);
    // The empty member when unknown.
    CMember getMember(quint32 deviceID) const;
    CMember getMember(const QString &globalID) const;
    quint32 getUserID(quint32 deviceID) const;
    // The first global ID in key order that maps to the device.
    QString getDeviceGlobalID(quint32 deviceID) const;
    // A copy of the device index, to use without the lock.
    QHash<quint32, CMember> getLocalDeviceMap() const;
    void clear();

private:
    mutable QReadWriteLock m_Lock;
    // Guarded by m_Lock:
    QMap<QString, quint32> m_DeviceIDs;
    QHash<quint32, CMember> m_Members;
};

// One person's membership in one Space (a tbl_user row): the link to the
// person's address-book entry, the member's status, rights and join time,
// and the member's devices. The Space keeps its members in its user map
// and shares them (and they their devices) with whoever looks them up; they
// are read only under the Space's read lock and changed under its write
// lock. doUserModified leaves queued
// through the signal hub.
class CSpaceUser : public QObject, public CKernel, public CSpaceUserEnums
{
    Q_OBJECT
    Q_DISABLE_COPY(CSpaceUser)

public:
    CSpaceUser();
    ~CSpaceUser() override;

    void setUserDetails(quint32 userID, quint32 spaceID, quint32 addressID, QString userRegName,
        UStatus status, CRightMap::ERightFlags rights, const QDateTime &joinTime);
    // From a row of CDBAPI::getSpaceUsers(), then the member's devices from
    // their rows, each entered in `map`.
    void setUserDetails(CDBQuery &row, CDeviceMap &map);

    // The translated status text; null for a status without one.
    QString getUserStatusMessage() const;
    // Writes the status (with its time column unless `statusOnly`), then the
    // field; the same status writes nothing and is true.
    bool setUserStatus(UStatus status, QDateTime time, bool statusOnly);
    // Changes the member's rights; with `sendEvent` also writes the activity
    // entry and queues the set-user-data event, all in one transaction. A
    // Master-User's rights never change. The caller holds `space` for
    // writing; doUserModified follows a change.
    bool setUserRights(CSpace *space, bool sendEvent, quint32 rights);

    // Effective rights: Read/Write for an inbox user, Administrator for the
    // owner (with `ownerAsAdmin`, unless Master-User is stored), else stored.
    CRightMap::ERightFlags getUserRights(quint32 ownerUserID, bool ownerAsAdmin) const;
    bool isInboxUser() const;
    bool isMasterUser() const;
    // The entry's server, else the logged-in user's.
    QString getRegServerName() const;
    QString getRegEmail() const;
    CUserProfile getUserProfile() const;
    // What the Space shows for the member; anonymous ("User #<address ID>")
    // to a local user without the right to see members.
    QString getDisplayName(quint32 spaceID) const;

    // ---- Devices -----------------------------------------------------------

    // In memory only: the caller stored the row. An active device retires
    // the installation's older records (deactivateLocalDevices).
    void addDevice(quint32 deviceID, quint32 userID, quint32 addressID, QString globalID,
        CUserDevice::DStatus status, quint32 regServerDeviceID, QDateTime time,
        CSettings::DevCat category, QString name, QString type, CDeviceMap &map);
    // Leaving or being kicked drops the soft locks of the device's
    // installation; becoming active retires its older records.
    bool setDeviceStatus(CSpace *space, quint32 deviceID, CUserDevice::DStatus status, QDateTime time);
    // Sets every other record of the installation (same registration-server
    // device ID, another global ID) inactive.
    void deactivateLocalDevices(quint32 regServerDeviceID, QString globalID, QDateTime time);
    // Drops the devices (a holder keeps its own); the Space's device map is
    // not touched.
    void deleteAllDevices();
    // Devices are shared with the caller: valid as long as it keeps them.
    QSharedPointer<CUserDevice> getDeviceByGlobalID(const QString &globalID) const;
    QSharedPointer<CUserDevice> getDevice(quint32 deviceID) const { return m_Devices.value(deviceID); }
    QMap<quint32, QSharedPointer<CUserDevice>> getDevices() const { return m_Devices; }
    int getActiveDeviceCount();
    // The active device used last; of equal times the lowest device ID.
    QSharedPointer<CUserDevice> getLastActiveDevice() const;
    // The device joined first, whatever its status; of equal times the lowest ID.
    QSharedPointer<CUserDevice> getFirstJoinedDevice() const;

    // ---- Fields ------------------------------------------------------------

    quint32 getUserID() const { return m_UserID; }
    quint32 getSpaceID() const { return m_SpaceID; }
    quint32 getAddressID() const { return m_AddressID; }
    QString getUserRegName() const { return m_UserRegName; }
    UStatus getUserStatus() const { return m_Status; }
    UStatus getStatus() const { return m_Status; }
    // The stored rights.
    quint32 getUserRights() const { return quint32(int(m_Rights)); }
    QDateTime getJoinTime() const { return m_JoinTime; }

signals:
    void doUserModified(quint32 spaceID, quint32 userID);

private:
    CUserAddress address() const;

    quint32 m_UserID = 0;
    quint32 m_SpaceID = 0;
    quint32 m_AddressID = 0;
    QString m_UserRegName;
    UStatus m_Status = U_INACTIVE;
    CRightMap::ERightFlags m_Rights;
    QDateTime m_JoinTime;
    // Shared with the callers of the device lookups.
    QMap<quint32, QSharedPointer<CUserDevice>> m_Devices;
};
