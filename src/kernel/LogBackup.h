#pragma once

// CLogBackup: keeps the logs folder from growing without bound. The logger
// (CLog) makes one on the stack for each rotation and each logging restart and
// calls it on the thread that logged or restarted:
//   - backupLog: a log file that grew too large is zipped into the logs folder
//     (one archive per file, named after its base name) and removed;
//   - saveAndBackupLogs: the tidy-up at a logging restart.
// Failures are "[Critical]" entries; a file is only removed once its archive
// was written.

#include "kernel/Kernel.h"

class CPath;

class CLogBackup : public CKernel
{
public:
    CLogBackup();
    virtual ~CLogBackup();

    // Moves the previous folder's logs into the new one, collects crash
    // reports, archives and prunes old logs; sets `crashReportCollected`.
    bool saveAndBackupLogs(
        const CPath &previousFolder, const CPath &folder, bool &crashReportCollected);
    // Zips `file` alone into `folder` as "<base name>.zip" (or "<base name>_N.zip"
    // when that exists) and removes it. False when the file is missing or the
    // archive could not be written; a failed removal is logged only.
    bool backupLog(const CPath &file, const CPath &folder);
};
