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

// PENDING(RegServerCom): the message itself (its serialised form, preparing, sending, doInvitationFailed); only the fields the user manager reads and writes
class CInvitationMessage : public CRegServerMessage
{
public:
    CInvitationMessage(quint32 spaceID, quint32 messageID)
        : CRegServerMessage(MT_Invitation, spaceID, messageID)
    {
    }

    QString invUserEMail;
    QString invUserName;
    QString invRegServerName;
    CRightMap::ERightFlags invUserRights;
    QDateTime invInviteTime;
    // The member the preparation created; 0 when none.
    quint32 invCreatedUserID = 0;
    bool invSendEmail = true;
};
