#include "core/Backup.h"

#include <atomic>

namespace {
std::atomic<bool> g_BackupRecryptFails {false};
} // namespace

bool CBackup::recryptBackupFiles()
{
    return !g_BackupRecryptFails.load();
}

void CBackup::setRecryptBackupFilesFailsForTesting(bool fails)
{
    g_BackupRecryptFails.store(fails);
}
