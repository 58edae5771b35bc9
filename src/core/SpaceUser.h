#pragma once

#include <QString>
#include <QtGlobal>

class CDBQuery;
class CDeviceMap;
class CSpace;

// A member of a Space (a tbl_user row), owned by its Space's user map.
// PENDING(core): member record; only the stored fields, the status values and the rights write exist
class CSpaceUser
{
public:
    // Value 3 is unused; it has no status time column.
    enum UStatus : int {
        U_ACTIVE = 0,
        U_INVITED_NOT_REGISTERED = 1,
        U_INVITED = 2,
        U_INACTIVE = 4,
        U_KICKED = 5,
        U_NOT_IN_SPACE = 6,
    };

    // Reads the member columns of a getSpaceUsers() row; no devices yet.
    void setUserDetails(CDBQuery &row, CDeviceMap &devices);
    // Writes UserRights, then the field.
    bool setUserRights(CSpace *space, bool emitSignal, quint32 rights);

    quint32 getUserID() const { return m_UserID; }
    quint32 getAddressID() const { return m_AddressID; }
    UStatus getStatus() const { return m_Status; }
    quint32 getUserRights() const { return m_Rights; }
    QString getUserRegName() const { return m_UserRegName; }
    // The member's user name is the setting "inbox-user" (and not the
    // Master-User) / "master-user".
    // PENDING(core): read from the member's address-book entry; until then the user name against the settings
    bool isInboxUser() const;
    bool isMasterUser() const;

private:
    quint32 m_UserID = 0;
    quint32 m_AddressID = 0;
    UStatus m_Status = U_ACTIVE;
    quint32 m_Rights = 0;
    QString m_UserRegName;
};

// The devices of a Space by global ID and by device ID.
// PENDING(core): device map; an empty container until then
class CDeviceMap
{
public:
    bool isEmpty() const { return true; }
};
