#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFlags>
#include <QString>
#include <QtGlobal>

// An invitation to a Space that the registration received (a tbl_invitation row).
// PENDING(RegServerCom): invitation record; only the stored flag bits, the ID, the settings mark and the fields the space creator reads, set by whoever builds one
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

    // The Space's URL with its credentials, the Space key (Base64) and the
    // invitee's rights (decimal), as the invitation carries them.
    QString getSpaceUrlText() const { return m_SpaceUrlText; }
    void setSpaceUrlText(const QString &url) { m_SpaceUrlText = url; }
    QString getSpaceKeyText() const { return m_SpaceKeyText; }
    void setSpaceKeyText(const QString &key) { m_SpaceKeyText = key; }
    QString getRightsText() const { return m_RightsText; }
    void setRightsText(const QString &rights) { m_RightsText = rights; }

    InvitationFlags getFlags() const { return m_Flags; }
    void setFlags(InvitationFlags flags) { m_Flags = flags; }

    // A CSpace::DefaultJoinMode value; -1 (none) when the inviter set none.
    int getDefaultJoinMode() const { return m_DefaultJoinMode; }
    void setDefaultJoinMode(int mode) { m_DefaultJoinMode = mode; }

    QByteArray getSpaceGlobalID() const { return m_SpaceGlobalID; }
    void setSpaceGlobalID(const QByteArray &id) { m_SpaceGlobalID = id; }
    QString getSpaceName() const { return m_SpaceName; }
    void setSpaceName(const QString &name) { m_SpaceName = name; }
    QString getSpaceOrigName() const { return m_SpaceOrigName; }
    void setSpaceOrigName(const QString &name) { m_SpaceOrigName = name; }
    quint32 getVersionCount() const { return m_VersionCount; }
    void setVersionCount(quint32 count) { m_VersionCount = count; }
    QByteArray getGlobalServerID() const { return m_GlobalServerID; }
    void setGlobalServerID(const QByteArray &id) { m_GlobalServerID = id; }
    int getLogPageSize() const { return m_LogPageSize; }
    void setLogPageSize(int size) { m_LogPageSize = size; }
    QDateTime getCreationTime() const { return m_CreationTime; }
    void setCreationTime(const QDateTime &time) { m_CreationTime = time; }
    QString getCreatorUserName() const { return m_CreatorUserName; }
    void setCreatorUserName(const QString &name) { m_CreatorUserName = name; }
    QString getCreatorRegServer() const { return m_CreatorRegServer; }
    void setCreatorRegServer(const QString &server) { m_CreatorRegServer = server; }
    // Flags of the host entry of the Space's server (CDBHostFlag::Flag).
    quint32 getServerFlags() const { return m_ServerFlags; }
    void setServerFlags(quint32 flags) { m_ServerFlags = flags; }

    // The row ID of the received invitation.
    unsigned int getID() const { return m_ID; }
    void setID(unsigned int id) { m_ID = id; }
    // The Space's shared settings were read from its server.
    bool isSettingsChecked() const { return m_SettingsChecked; }
    void setSettingsChecked(bool checked) { m_SettingsChecked = checked; }

private:
    int m_Type = INV_TYPE_INVITE;
    QString m_SpaceUrlText;
    QString m_SpaceKeyText;
    QString m_RightsText;
    InvitationFlags m_Flags;
    int m_DefaultJoinMode = -1;
    QByteArray m_SpaceGlobalID;
    QString m_SpaceName;
    QString m_SpaceOrigName;
    quint32 m_VersionCount = 0xFFFFFFFF;
    QByteArray m_GlobalServerID;
    int m_LogPageSize = 2000;
    QDateTime m_CreationTime;
    QString m_CreatorUserName;
    QString m_CreatorRegServer;
    quint32 m_ServerFlags = 0;
    unsigned int m_ID = 0;
    bool m_SettingsChecked = false;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CInvitation::InvitationFlags)
