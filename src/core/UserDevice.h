#pragma once

// A device of a member of a Space (a tbl_device row).
// PENDING(core): device record; only the stored status values with a status time exist
class CUserDevice
{
public:
    enum DStatus : int {
        D_ACTIVE = 0,
        D_INACTIVE = 4,
        D_KICKED = 5,
    };
};
