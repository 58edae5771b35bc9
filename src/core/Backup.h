#pragma once

// Backups of Spaces, users and servers in the data folder.

#include <QtGlobal>

// PENDING(core): backups; only the re-encryption of the backup files exists, which has nothing to convert
class CBackup
{
public:
    // Re-encrypts the backup files for the current local encryption.
    static bool recryptBackupFiles();
    static void setRecryptBackupFilesFailsForTesting(bool fails);
};
