#pragma once

// A member of a Space (a tbl_user row).
// PENDING(core): member record; only the stored status values exist
class CSpaceUser
{
public:
    // Value 3 is unused; it has no status time column.
    enum UStatus {
        U_ACTIVE = 0,
        U_INVITED_NOT_REGISTERED = 1,
        U_INVITED = 2,
        U_INACTIVE = 4,
        U_KICKED = 5,
        U_NOT_IN_SPACE = 6,
    };
};
