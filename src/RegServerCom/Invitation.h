#pragma once

#include <QByteArray>
#include <QFlags>

// An invitation to a Space that the registration received (a tbl_invitation row).
// PENDING(RegServerCom): invitation record; only the stored flag bits, the ID, the type, the Space's global ID and the settings mark exist
class CInvitation
{
public:
    enum InvitationFlag {
        IF_Read = 1,
        IF_WebAccessEnabled = 2,
        IF_WebAccessDisabled = 4,
    };
    Q_DECLARE_FLAGS(InvitationFlags, InvitationFlag)

    // A plain invitation; another type while a password protects it.
    enum InvitationType {
        INV_TYPE_INVITE = 100,
    };

    int getType() const { return m_Type; }
    void setType(int type) { m_Type = type; }
    QByteArray getSpaceGlobalID() const { return m_SpaceGlobalID; }
    void setSpaceGlobalID(const QByteArray &id) { m_SpaceGlobalID = id; }

    // The row ID of the received invitation.
    unsigned int getID() const { return m_ID; }
    void setID(unsigned int id) { m_ID = id; }
    // The Space's shared settings were read from its server.
    bool isSettingsChecked() const { return m_SettingsChecked; }
    void setSettingsChecked(bool checked) { m_SettingsChecked = checked; }

private:
    int m_Type = INV_TYPE_INVITE;
    QByteArray m_SpaceGlobalID;
    unsigned int m_ID = 0;
    bool m_SettingsChecked = false;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CInvitation::InvitationFlags)
