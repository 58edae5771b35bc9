#pragma once

#include <QFlags>

// An invitation to a Space that the registration received (a tbl_invitation row).
// PENDING(RegServerCom): invitation record; only the stored flag bits exist
class CInvitation
{
public:
    enum InvitationFlag {
        IF_Read = 1,
        IF_WebAccessEnabled = 2,
        IF_WebAccessDisabled = 4,
    };
    Q_DECLARE_FLAGS(InvitationFlags, InvitationFlag)
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CInvitation::InvitationFlags)
