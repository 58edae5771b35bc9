#pragma once

// The states of a member's device, as the database stores them. Kept apart
// from CUserDevice so the database layer can name them; CUserDevice inherits
// this, so CUserDevice::D_ACTIVE stays the name everywhere.
class CUserDeviceEnums
{
public:
    // Each status writes its own time column (see CDBAPI::getDeviceStateColumn).
    enum DStatus : int {
        D_ACTIVE = 0,
        D_INACTIVE = 4,
        D_KICKED = 5,
    };
};
