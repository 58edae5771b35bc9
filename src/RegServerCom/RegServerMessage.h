#pragma once

#include <QObject>

// A message queued for the registration server (tbl_regservermessage): an
// invitation, a change-server notice or the refusal of an invitation, sent
// later and in queue order by the invitation sender.
// PENDING(RegServerCom): the message classes, their serialised form, preparing and sending
class CRegServerMessage : public QObject
{
public:
    // Stored in the MessageType column.
    enum MessageType {
        MT_Invitation = 0,
        MT_ChangeServer = 1,
        MT_Reject = 2,
    };

    CRegServerMessage() = default;
    ~CRegServerMessage() override = default;

    virtual MessageType getMessageType() const = 0;
};
