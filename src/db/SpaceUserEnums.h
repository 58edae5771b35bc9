#pragma once

#include <QObject>

// The membership states of a Space user, as the database stores them. Kept
// apart from CSpaceUser so the database layer can name them; CSpaceUser
// inherits this, so CSpaceUser::U_ACTIVE stays the name everywhere.
class CSpaceUserEnums
{
    Q_GADGET

public:
    // Value 3 is unused; it has no status time column.
    enum UStatus : int {
        U_ACTIVE = 0,
        U_INVITED_NOT_REGISTERED = 1,
        U_INVITED = 2,
        U_INACTIVE = 4,
        U_KICKED = 5,
        U_NOT_IN_SPACE = 6,
    };
    Q_ENUM(UStatus)
};
