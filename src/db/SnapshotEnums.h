#pragma once

// The phases of a snapshot row (tbl_snapshot.SnapshotPhase), held apart from
// CSnapshot so that the database layer can name them without the engine.
// CSnapshot derives from this class: CSnapshot::Phase and CSnapshot::New
// remain the names the code uses.

#include <QObject>

class CSnapshotEnums
{
    Q_GADGET

public:
    enum Phase : int {
        New = 0,
        Uploading = 1,
        Uploaded = 2,
        Synced = 3,
        Uploaded_And_Synced = 4,
        DownloadFailed = 5,
        LoadFailed = 6,
        Deleting = 7,
        Deleted = 8,
    };
    Q_ENUM(Phase)
};
