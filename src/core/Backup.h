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

    // Writes the backup file of the servers, Spaces, Space-key parcels and
    // (with `withUsers`) users; `path` null for the configured file.
    // PENDING(core): the backup file; until then the calls are only counted
    static bool backupSpacesAndServers(bool withUsers, const CParcelList &parcels, CPath *path);
    static int getBackupSpacesAndServersCount();
};
