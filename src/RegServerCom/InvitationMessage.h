#pragma once

// A queued invitation for the registration server: who is invited to which
// Space with which rights. The user manager enters the invitee as a member
// from it while the message is prepared, and queues the invitation events
// once it was sent.

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include "RegServerCom/RegServerMessage.h"
#include "core/RightMap.h"

// PENDING(RegServerCom): the message itself (its serialised form, preparing, sending and when doInvitationFailed is emitted); only its fields
class CInvitationMessage : public CRegServerMessage
{
    Q_OBJECT

public:
    CInvitationMessage(quint32 spaceID, quint32 messageID)
        : m_SpaceID(spaceID)
        , m_MessageID(messageID)
    {
    }

    MessageType getMessageType() const override { return MT_Invitation; }

    quint32 getSpaceID() const { return m_SpaceID; }
    quint32 getMessageID() const { return m_MessageID; }

    QString invUserEMail;
    QString invUserName;
    QString invRegServerName;
    CRightMap::ERightFlags invUserRights;
    QString invMessage;
    QString invPassword;
    // The inviter's own devices are invited (the invitee is the inviter).
    bool invOwnInvitation = false;
    bool invIsNewSpace = false;
    bool invRegisteredDevices = false;
    bool invFutureDevices = false;
    QDateTime invInviteTime;
    // The candidates a lookup found for the invitee.
    QString invFoundUsers;
    // The member the preparation created; 0 when none.
    quint32 invCreatedUserID = 0;
    bool invHideLocalSpaceName = false;
    bool invSendEmail = true;

signals:
    // The invitation could not be delivered: the Space, who was invited and why.
    void doInvitationFailed(quint32 spaceID, QString identity, QString message);

private:
    quint32 m_SpaceID;
    quint32 m_MessageID;
};
