#pragma once

// A key parcel's state on the registration server and what a recorded change
// does to it. The database layer reports parcel changes (CDBHooks) with these.

// State of a parcel on the server; 0 in a recorded change keeps the recorded status.
enum ParcelStatus {
    PS_None = 0,
    PS_Active = 1,
    PS_Archived = 2,
    PS_Removed = 3,
};

// What a recorded change does to a parcel.
enum ParcelAction {
    PA_Insert = 0,
    PA_UpdateStatus = 1,
    PA_Delete = 2,
    PA_UpdateContent = 3,
};
