#include "core/Backup.h"

#include <atomic>

namespace {
std::atomic<bool> g_BackupRecryptFails {false};
std::atomic<int> g_BackupSpacesAndServersCount {0};
} // namespace

bool CBackup::recryptBackupFiles()
{
    return !g_BackupRecryptFails.load();
}

void CBackup::setRecryptBackupFilesFailsForTesting(bool fails)
{
    g_BackupRecryptFails.store(fails);
}

bool CBackup::backupSpacesAndServers(bool withUsers, const CParcelList &parcels, CPath *path)
{
    Q_UNUSED(withUsers)
    Q_UNUSED(parcels)
    Q_UNUSED(path)
    g_BackupSpacesAndServersCount.fetch_add(1);
    return true;
}

int CBackup::getBackupSpacesAndServersCount()
{
    return g_BackupSpacesAndServersCount.load();
}
