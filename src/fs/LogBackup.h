#pragma once

// CLogBackup: keeps the logs folder from growing without bound and gathers
// into it what a support request needs. The logger (CLog) makes one on the
// stack for each rotation and each logging restart and calls it on the thread
// that logged or restarted:
//   - backupLog: a log file that grew too large is zipped into the logs folder
//     (one archive per file, named after its base name) and removed;
//   - saveAndBackupLogs: the tidy-up at a logging restart: the previous logs
//     folder and the old "logsBackup" folder are merged in, the system crash
//     report of this program and the shell extension's log are collected,
//     the plain logs are archived once they reach 30 MiB, and the archives
//     are pruned to a budget of 29 MiB, newest kept.
// Archives are plain zip files written by its own CZipper, which gives up as
// soon as the application leaves the running state or the thread is asked to
// stop. A file is only removed once its archive was written. Failures are
// "[Critical]" entries.

#include <memory>

#include <QString>

#include "kernel/Kernel.h"
#include "misc/Path.h"

class CZipper;

class CLogBackup : public CKernel
{
public:
    CLogBackup();
    virtual ~CLogBackup();

    // Total of "*.log" and "*.txt" files above which a restart archives them.
    static constexpr qint64 kLogsArchiveThreshold = 31457279;
    // Budget of all "*.zip" files of the logs folder.
    static constexpr qint64 kBackupsBudget = 30408704;
    // Size above which "shellExt_logs.zip" is moved aside and a new one begun.
    static constexpr qint64 kShellExtArchiveLimit = 1048576;

    // Moves the previous folder's logs into the new one, collects crash
    // reports and the shell extension's log, archives and prunes old logs;
    // sets `crashReportCollected`.
    bool saveAndBackupLogs(
        const CPath &previousFolder, const CPath &folder, bool &crashReportCollected);
    // Zips `file` alone into `folder` as "<base name>.zip" (or "<base name>_N.zip"
    // when that exists) and removes it. False when the file is missing or the
    // archive could not be written; a failed removal is logged only.
    bool backupLog(const CPath &file, const CPath &folder);
    // Deletes the oldest "*.zip" files of the folder beyond the budget.
    bool removeOldBackups(const CPath &folder);
    // Zips the system crash report of this program and user into the folder
    // and removes it; `found` tells whether there was one.
    bool collectCrashDumps(const CPath &folder, bool &found);
    // Moves the shell extension's log in and zips the collected ones into
    // "shellExt_logs.zip".
    bool collectShellExtLogs(const CPath &folder);

    // The folder where the system's crash reporter leaves its reports
    // ("/var/crash"); tests point it at a folder of their own. An empty
    // path restores the default.
    static void setCrashReportFolderForTesting(const CPath &folder);

protected:
    CZipper &zipper() const { return *m_Zipper; }

private:
    CLogBackup(const CLogBackup &) = delete;
    CLogBackup &operator=(const CLogBackup &) = delete;

    const std::unique_ptr<CZipper> m_Zipper;
};
