#pragma once

// Backups of Spaces, users and servers in the data folder.

#include <QtGlobal>

#include "RegServerCom/RegRepository.h"

class CPath;

// PENDING(core): backups; only the re-encryption of the backup files exists, which has nothing to convert
class CBackup
{
public:
    // Re-encrypts the backup files for the current local encryption.
    static bool recryptBackupFiles();
    static void setRecryptBackupFilesFailsForTesting(bool fails);

    // Reads a backup file and imports its servers, Spaces and users;
    // `spaceCount` receives the number of Spaces imported. With `rewrite`
    // the backup is written again afterwards. False when the file cannot be
    // read.
    // PENDING(core): reading backup files; until then no file can be read
    static bool importSpacesAndServers(const CPath &file, bool rewrite, int &spaceCount);
    // Test seam: a replacement for importSpacesAndServers; null restores it.
    using ImportFunction = bool (*)(const CPath &file, bool rewrite, int &spaceCount);
    static void setImportSpacesAndServersForTesting(ImportFunction function);
    // Writes the backup file of the servers, Spaces, Space-key parcels and
    // (with `withUsers`) users; `path` null for the configured file.
    // PENDING(core): the backup file; until then the calls are only counted
    static bool backupSpacesAndServers(bool withUsers, const CParcelList &parcels, CPath *path);
    static int getBackupSpacesAndServersCount();
    // Test seam: a replacement for backupSpacesAndServers (still counted);
    // null restores it.
    using BackupFunction = bool (*)(bool withUsers, const CParcelList &parcels, CPath *path);
    static void setBackupSpacesAndServersForTesting(BackupFunction function);
};
