#pragma once

// ILogArchiver: what the logger asks of the log archive keeper (CLogBackup,
// which zips and walks folders and so lives with the file-system layer). The
// layer that implements it registers one at load; without one, a full log
// keeps growing and a restart gathers nothing.

class CPath;

class ILogArchiver
{
public:
    virtual ~ILogArchiver() = default;

    // Zips a log file that grew too large into `folder` and removes it.
    // False when it was not archived (it stays).
    virtual bool backupLog(const CPath &file, const CPath &folder) = 0;
    // The tidy-up at a logging restart: the previous folder's logs merged
    // into the new one, crash reports and helper logs collected, old logs
    // archived and pruned; `crashReportCollected` tells whether a crash
    // report was found.
    virtual bool saveAndBackupLogs(
        const CPath &previousFolder, const CPath &folder, bool &crashReportCollected)
        = 0;

    // The registered archiver, or null. Registration happens at library load,
    // before any thread logs; the pointer stays valid until exit.
    static ILogArchiver *get();
    static void setArchiver(ILogArchiver *archiver);
};
