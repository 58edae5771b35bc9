/*
 * Turns a single log file into a zip archive in a backup folder, creating the folder when needed,
 * and deletes the log only after the zip was written.
 */
#include "kernel/LogBackup.h"

#include <JlCompress.h>

#include "fs/Dir.h"
#include "fs/File.h"
#include "kernel/Logging.h"
#include "misc/Path.h"

CLogBackup::CLogBackup() = default;

CLogBackup::~CLogBackup() = default;

bool CLogBackup::saveAndBackupLogs(
    const CPath &previousFolder, const CPath &folder, bool &crashReportCollected)
{
    // PENDING(kernel): log backup and support log collection
    Q_UNUSED(previousFolder)
    Q_UNUSED(folder)
    crashReportCollected = false;
    return true;
}

bool CLogBackup::backupLog(const CPath &file, const CPath &folder)
{
    if (!CFile::exists(file))
        return false;
    if (!QDir(folder.absolutePathAndName()).exists() && !CDir().mkpath(folder)) {
        KM_CRITICAL << "failed to create backup log dir:" << folder;
        return false;
    }

    const QString baseName = file.baseName();
    CPath zipPath = CPath(folder).append(CPath(baseName + QStringLiteral(".zip")));
    // With x.zip taken, tries x_1.zip, then x_2.zip, until a name is free, so an earlier archive
    // is not overwritten.
    for (int i = 1; CFile::exists(zipPath); ++i)
        zipPath = CPath(folder).append(CPath(QStringLiteral("%1_%2.zip").arg(baseName).arg(i)));

    // The entry is stored under the file's own name, without folders.
    if (!JlCompress::compressFile(zipPath.absolutePathAndName(), file.absolutePathAndName())) {
        KM_CRITICAL << "failed to zip log:" << file << zipPath;
        return false;
    }
    // A log that cannot be deleted is only reported: the archive exists by now, so the result
    // stays true.
    if (!CFile::remove(file)) {
        KM_CRITICAL << "failed to remove file" << file;
    }
    return true;
}
