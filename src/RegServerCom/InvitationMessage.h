#pragma once

// A queued invitation for the registration server: who is invited to which
// Space with which rights. The user manager enters the invitee as a member
// from it while the message is prepared, and queues the invitation events
// once it was sent.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include "RegServerCom/RegServerMessage.h"
#include "core/RightMap.h"

// PENDING(RegServerCom): the message itself (its serialised form, preparing, sending and when doInvitationFailed is emitted); only its fields
class CInvitationMessage : public QObject, public CRegServerMessage
{
    Q_OBJECT
    Q_DISABLE_COPY(CInvitationMessage)

public:
    CInvitationMessage(quint32 spaceID, quint32 messageID)
        : CRegServerMessage(MT_Invitation, spaceID, messageID)
    {
    }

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
};
