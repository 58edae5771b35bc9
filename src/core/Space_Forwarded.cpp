// The operations of a Space that the space manager forwards to, in the least
// form their callers need so far; their own concerns complete them.

#include "core/Space.h"

#include "core/SpacePrivate.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "fs/Dir.h"
#include "kernel/Settings.h"
#include "snapshots/SnapshotTask.h"
#include "sync/GuiEventManager.h"
#include "sync/ReadConfirmationTask.h"
#include "transfer/DownloaderTask.h"
#include "transfer/LogPollerTask.h"
#include "transfer/MessageBuilderTask.h"
#include "transfer/TransferOutTask.h"

CGuiEventManager *CSpace::getGuiEventManager() const
{
    return &d->m_GuiEventManager;
}

QString CSpace::getLocalDeviceGlobalID() const
{
    quint32 userID = 0;
    quint32 deviceID = 0;
    {
        KM_SPACE_LOCKER(locker, this, LK_Read);
        userID = d->m_LocalUser;
        deviceID = d->m_LocalDevice;
    }
    if (userID == 0 || deviceID == 0)
        return QString();
    CDBQuery devices = CDBAPI().getUserDevices(userID, 0, 0);
    while (devices.next()) {
        if (devices.valueAsUInt(QStringLiteral("ID"), nullptr, true) == deviceID)
            return devices.valueAsString(QStringLiteral("DeviceGlobalID"), nullptr, true);
    }
    return QString();
}

const CFSVolumeInfo *CSpace::getVolumeInfo() const
{
    return &d->m_VolumeInfo;
}

void CSpace::triggerScan(const CScanJob &job)
{
    Q_UNUSED(job)
}

void CSpace::setForceLocalChanges(bool force, bool withoutScan)
{
    Q_UNUSED(withoutScan)
    CSettings *settings = sSettings();
    if (!settings || !settings->isSyncToFileSystemSupported())
        return;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_ForceLocalChanges = force;
}

bool CSpace::forceLocalChanges() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_ForceLocalChanges;
}

void CSpace::scheduleMessageBuilderAsap() { m_MessageBuilderTask->scheduleAsap(false); }
void CSpace::scheduleLogPollerAsap() { m_LogPollerTask->scheduleAsap(false); }
void CSpace::scheduleDownloaderAsap() { m_DownloaderTask->scheduleAsap(false); }
void CSpace::scheduleTransferOutAsap() { m_TransferOutTask->scheduleAsap(false); }
void CSpace::scheduleSnapshotAsap() { m_SnapshotTask->scheduleAsap(false); }
void CSpace::scheduleReadConfirmationTaskAsap() { m_ReadConfirmationTask->scheduleAsap(false); }

quint32 CSpace::getTrashExpiry(bool *fromSharedSetting) const
{
    const int stored = d->m_TrashExpiry;
    if (fromSharedSetting)
        *fromSharedSetting = stored < 0;
    return quint32(stored < 0 ? -qint64(stored) : qint64(stored));
}

namespace {
// The transfer folder, created with its missing parents, with the name appended.
CPath spaceForwardedTransferPath(const CPath &folder, const QString &name)
{
    if (folder.isEmpty())
        return folder;
    if (!CDir(folder).exists())
        CDir().mkpath(folder);
    CPath path = folder;
    if (!name.isEmpty())
        path.append(CPath(name));
    return path;
}
} // namespace

CPath CSpace::getTransferInPath(const QString &name) const
{
    CSettings *settings = sSettings();
    return settings ? spaceForwardedTransferPath(settings->getLocalTransferInFolder(m_SpaceID), name) : CPath();
}

CPath CSpace::getTransferOutPath(const QString &name) const
{
    CSettings *settings = sSettings();
    return settings ? spaceForwardedTransferPath(settings->getLocalTransferOutFolder(m_SpaceID), name) : CPath();
}

bool CSpace::setTransferStateInDB(bool enabled)
{
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (d->m_TransferEnabled == enabled)
            return true;
        if (!CDBAPI().updateSpaceValueUInt(m_SpaceID, QStringLiteral("TransferEnabled"), enabled ? 1u : 0u))
            return false;
        d->m_TransferEnabled = enabled;
    }
    emit doSpaceModified(m_SpaceID);
    return true;
}
