#include "core/Backup.h"

#include <atomic>

namespace {
std::atomic<bool> g_BackupRecryptFails {false};
std::atomic<CBackup::ImportFunction> g_BackupImportForTesting {nullptr};
std::atomic<int> g_BackupSpacesAndServersCount {0};
std::atomic<CBackup::BackupFunction> g_BackupWriteForTesting {nullptr};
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

bool CBackup::backupSpacesAndServers(bool withUsers, const CParcelList &parcels, CPath *path)
{
    g_BackupSpacesAndServersCount.fetch_add(1);
    if (const BackupFunction function = g_BackupWriteForTesting.load())
        return function(withUsers, parcels, path);
    return true;
}

void CBackup::setBackupSpacesAndServersForTesting(BackupFunction function)
{
    g_BackupWriteForTesting.store(function);
}

int CBackup::getBackupSpacesAndServersCount()
{
    return g_BackupSpacesAndServersCount.load();
}
