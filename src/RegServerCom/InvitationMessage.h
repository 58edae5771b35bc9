#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include "RegServerCom/InviteMember.h"
#include "RegServerCom/RegServerMessage.h"
#include "db/RightMap.h"

// A queued invitation of a user (or of the local user's own other devices)
// to a Space. Made by the JSON API, Space creation and folder inboxes and
// queued with CRegServer::addInvitationJob: prepare() completes it and
// enters the invitee as a member without events; send() (the invitation
// sender's thread) hands it to CRegServer::sendInvitation, signals a
// failure to the hub, puts back the pre-entered member of a failed
// invitation and records the activity of a sent one.
class CInvitationMessage : public QObject, public CRegServerMessage
{
    Q_OBJECT
    Q_DISABLE_COPY(CInvitationMessage)

public:
    // Connects doInvitationFailed queued to the hub's signal of that name.
    CInvitationMessage(quint32 spaceID, quint32 messageID);
    ~CInvitationMessage() override;

    bool prepare() override;
    bool send() override;
    void serialize(CEncryptedXMLWriter &writer) override;
    void deserialize(const CEncryptedXMLReader &reader) override;

    // The user text of a failed invitation by its result code.
    static QString failureText(int code, int foundUsers, const QString &displayName);

    QString invUserEMail;
    // Never contains "::".
    QString invUserName;
    QString invRegServerName;
    CRightMap::ERightFlags invUserRights;
    // The inviter's personal text, in the invitation and its e-mail.
    QString invMessage;
    // Protects the Space's URL, key and rights in the invitation; a secret.
    QString invPassword;
    // The inviter's own devices are invited (the invitee is the inviter).
    bool invOwnInvitation = false;
    bool invIsNewSpace = false;
    bool invRegisteredDevices = false;
    bool invFutureDevices = false;
    // Set when the message is prepared.
    QDateTime invInviteTime;
    // Registered users found for the e-mail address, set when prepared.
    qint32 invFoundUsers = 0;
    // For an invitee known only by e-mail (no invUserName): the registration
    // server's answer, asked before the message is queued; prepare() takes
    // the invitee's name and the count from it and refuses a message
    // without it. Kept in memory only: a queued message is prepared.
    CInviteeEmailLookup invEmailLookup;
    // The member the preparation created; 0 when none.
    quint32 invCreatedUserID = 0;
    bool invHideLocalSpaceName = false;
    bool invSendEmail = true;

signals:
    // The invitation could not be delivered: the Space, who was invited and why.
    void doInvitationFailed(quint32 spaceID, QString identity, QString message);

private:
    // Sets a failed invitation's pre-entered member to U_NOT_IN_SPACE.
    bool withdrawCreatedUser();
};
