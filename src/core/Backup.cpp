#include "core/Backup.h"

#include <atomic>

#include <QDomDocument>
#include <QDomElement>

#include "core/CreateNewSpace.h"
#include "core/SpaceManager.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"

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

namespace {
std::atomic<int> g_BackupImportSpacesFailures {0};
} // namespace

QList<QDomElement> CBackup::getSpacesFromParcels(const CParcelList &parcels)
{
    QList<QDomElement> elements;
    for (const CParcel &parcel : parcels) {
        if (parcel.getType() != QLatin1String(CParcel::TypeSpaceKey))
            continue;
        QDomDocument document;
        if (!document.setContent(parcel.getContents())) {
            KM_WARNING << "Skipped space-key parcel whose content is not XML." << "Global ID:" << parcel.getGlobalID();
            continue;
        }
        QDomElement space = document.documentElement();
        if (space.tagName() != QLatin1String("Space"))
            space = space.firstChildElement(QStringLiteral("Space"));
        if (space.isNull()) {
            KM_WARNING << "Skipped space-key parcel without Space element." << "Global ID:" << parcel.getGlobalID();
            continue;
        }
        elements.append(space);
    }
    return elements;
}

bool CBackup::importSpaces(const QList<QDomElement> &elements, bool skipDeleted, int &count,
    std::function<bool()> shouldContinue, QStringList *names)
{
    count = 0;
    int failures = g_BackupImportSpacesFailures.load();
    while (failures > 0) {
        if (g_BackupImportSpacesFailures.compare_exchange_weak(failures, failures - 1))
            return false;
    }
    if (elements.isEmpty())
        return true;
    CCreateNewSpace creator;
    const bool imported = creator.importSpaces(elements, skipDeleted, count, std::move(shouldContinue), names);
    CSpaceManager *manager = CKernel::sSpaceManager();
    if (imported && count > 0 && manager)
        manager->schedulePhaseTaskAsap();
    return imported;
}

void CBackup::setImportSpacesFailsForTesting(int times)
{
    g_BackupImportSpacesFailures.store(times);
}
