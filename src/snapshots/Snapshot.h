#pragma once

#include <QByteArray>
#include <QObject>

// A snapshot of a Space's database that a member wrote and uploaded as a
// blob, and its life cycle. The phase is stored with every snapshot record
// (tbl_snapshot.SnapshotPhase) and named by its key in log lines.
// PENDING(snapshots): the snapshot task itself (writing, uploading, loading and deleting snapshots); only the phase list exists
class CSnapshot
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

    // Removes the local snapshot folder of a Space (by its global ID).
    // PENDING(snapshots): the local snapshot folder; there is none yet, so nothing is removed
    static bool cleanupSnapshotDir(const QByteArray &globalSpaceID, bool flag)
    {
        Q_UNUSED(globalSpaceID)
        Q_UNUSED(flag)
        return true;
    }
};
