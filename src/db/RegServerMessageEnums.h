#pragma once

// The kinds of a queued registration-server message (the MessageType
// column). Kept apart from CRegServerMessage so the database layer can name
// them; CRegServerMessage inherits this, so CRegServerMessage::MT_Invitation
// stays the name everywhere.
class CRegServerMessageEnums
{
public:
    enum MessageType {
        MT_Invitation = 0,
        MT_ChangeServer = 1,
        MT_Reject = 2,
    };
};
