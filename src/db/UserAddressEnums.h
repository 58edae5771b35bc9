#pragma once

#include <QFlags>
#include <QObject>

// The flags of an address-book row and the visibility policies that set them.
// Kept apart from CUserAddress so the database and record layers can name
// them; CUserAddress inherits this, so CUserAddress::A_Invisible stays the
// name everywhere (and its meta-object finds AFlags through this one).
class CUserAddressEnums
{
    Q_GADGET

public:
    enum AFlagsEnum {
        A_None = 0,
        // Hidden from the user's address book.
        A_Invisible = 1,
        // The e-mail is used by more than one entry: a magic name then shows
        // its middle part beside the e-mail.
        A_DupEmail = 2,
        // Due for a check of its public profile (unless invisible).
        A_CheckForModification = 4,
    };
    Q_DECLARE_FLAGS(AFlags, AFlagsEnum)
    Q_FLAG(AFlags)

    // How adding or updating an entry changes its visibility.
    enum VisibilityChangePolicy {
        VP_MakeVisible = 0,
        VP_MakeInvisible = 1,
        VP_KeepNewVisible = 2,
        VP_KeepNewInvisible = 3,
    };
    Q_ENUM(VisibilityChangePolicy)
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CUserAddressEnums::AFlags)
