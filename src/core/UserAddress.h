#pragma once

#include <QFlags>

// A person in the address book of a registration (a tbl_addressbook row).
// PENDING(core): address book entry; only the stored flag bits exist
class CUserAddress
{
public:
    enum AFlagsEnum {
        A_None = 0,
        A_Invisible = 1,
        A_DupEmail = 2,
        // Due for a check of its registration data (unless invisible).
        A_CheckForModification = 4,
    };
    Q_DECLARE_FLAGS(AFlags, AFlagsEnum)
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CUserAddress::AFlags)
