#pragma once

#include <QByteArray>
#include <QString>

#include "RegServerCom/RegServerMessage.h"

// A queued refusal of an invitation the local user received: made by
// CRegServer::rejectInvitation from the stored invitation and sent by the
// invitation sender's thread to the inviter's devices. Space ID 0; a refusal
// the inviter's server does not accept is dropped, not retried.
class CRejectMessage : public CRegServerMessage
{
public:
    // Space ID and message ID are the row's when read back from the queue.
    explicit CRejectMessage(quint32 spaceID = 0, quint32 messageID = 0)
        : CRegServerMessage(MT_Reject, spaceID, messageID)
    {
    }
    ~CRejectMessage() override;

    bool prepare() override;
    bool send() override;
    void serialize(CEncryptedXMLWriter &writer) override;
    void deserialize(const CEncryptedXMLReader &reader) override;

    // The inviter's registration user name and server.
    QString rejectUserName;
    QString rejectRegServerName;
    QString rejectSpaceName;
    // ASCII; stored as Latin-1 text.
    QByteArray rejectGlobalSpaceID;
};
