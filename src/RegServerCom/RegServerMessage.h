#pragma once

#include <QtGlobal>

// A message queued for the registration server (tbl_regservermessage): an
// invitation, a change-server notice or the refusal of an invitation, sent
// later and in queue order by the invitation sender. Held through
// QSharedPointer<CRegServerMessage>.
// PENDING(RegServerCom): the message classes, their serialised form, preparing and sending
class CRegServerMessage
{
public:
    // Stored in the MessageType column.
    enum MessageType {
        MT_Invitation = 0,
        MT_ChangeServer = 1,
        MT_Reject = 2,
    };

    CRegServerMessage() = default;
    // `spaceID` 0 for none; `messageID` the queue row's ID, 0 for a message
    // that was not read back from the queue.
    CRegServerMessage(MessageType type, quint32 spaceID, quint32 messageID)
        : m_MessageType(type)
        , m_SpaceID(spaceID)
        , m_MessageID(messageID)
    {
    }
    virtual ~CRegServerMessage() = default;

    MessageType getMessageType() const { return m_MessageType; }
    quint32 getSpaceID() const { return m_SpaceID; }
    quint32 getMessageID() const { return m_MessageID; }

private:
    MessageType m_MessageType = MT_Invitation;
    quint32 m_SpaceID = 0;
    quint32 m_MessageID = 0;
};
