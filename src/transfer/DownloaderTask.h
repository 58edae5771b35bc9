#pragma once

#include "core/SpaceTask.h"

// Fetches the queued blob downloads of one Space. One per Space, created and
// owned by the Space; runs on a task thread. A run takes the Space's
// downloads one after the other from the transfer manager, fetches each blob
// into the Space's transfer-in folder through one facade (CHostTransfer) for
// the whole run, has it stored and decrypted into the version cache, reports
// the outcome to the transfer manager and at the end schedules its next run:
//
//     getNextDownload ─> reserve ID and cache ─> getBlob ─> store in cache
//           ^                                                    │
//           └──── downloadComplete (or downloadAborted) <────────┘
//
// Network failures hand the download back uncounted; a missing resource, a
// failed decryption or a blob that cannot be stored count as a failed
// attempt.
class CDownloaderTask : public CSpaceTask
{
public:
    explicit CDownloaderTask(quint32 spaceID);
    ~CDownloaderTask() override;

    void performTask() override;
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    // The task's own conditions and, with checkSpace, the sync state and the
    // Space's verdict.
    bool isDownloaderRunnable(bool checkExpiry, bool calledFromPerform, bool checkSpace) const;
};
