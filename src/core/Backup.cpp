#include "core/Backup.h"

#include <atomic>

namespace {
std::atomic<bool> g_BackupRecryptFails {false};
std::atomic<CBackup::ImportFunction> g_BackupImportForTesting {nullptr};
} // namespace

bool CBackup::recryptBackupFiles()
{
    return !g_BackupRecryptFails.load();
}

void CBackup::setRecryptBackupFilesFailsForTesting(bool fails)
{
    g_BackupRecryptFails.store(fails);
}

bool CBackup::importSpacesAndServers(const CPath &file, bool rewrite, int &spaceCount)
{
    spaceCount = 0;
    if (const ImportFunction function = g_BackupImportForTesting.load())
        return function(file, rewrite, spaceCount);
    return false;
}

void CBackup::setImportSpacesAndServersForTesting(ImportFunction function)
{
    g_BackupImportForTesting.store(function);
}
