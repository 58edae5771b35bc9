#pragma once

#include <QFlags>

// The flags of a stored invitation. Kept apart from CInvitation so the
// database layer can name them; CInvitation inherits this, so
// CInvitation::IF_Read stays the name everywhere.
class CInvitationEnums
{
public:
    enum InvitationFlag {
        IF_Read = 1,
        IF_WebAccessEnabled = 2,
        IF_WebAccessDisabled = 4,
    };
    Q_DECLARE_FLAGS(InvitationFlags, InvitationFlag)
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CInvitationEnums::InvitationFlags)
