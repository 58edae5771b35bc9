#include "core/DiskRoom.h"

#include "core/AppDataManager.h"
#include "core/DiskFreeSpaceCheck.h"
#include "kernel/Kernel.h"
#include "misc/Path.h"

CDiskRoom::CDiskRoom(const CPath &folder)
{
    if (folder.isEmpty())
        return;
    // A name inside the folder: a folder that is a mount point itself holds
    // its files on its own volume, not on its parent's.
    CPath inside(folder);
    inside.append(CPath(QStringLiteral("room")));
    m_Volume = CFSVolumeInfo::getVolumeInfoByPath(inside, false);
    const CAppDataManager *appData = CKernel::sAppDataManager();
    const CFSVolumeInfo appDataVolume = appData ? appData->getVolumeInfo() : CFSVolumeInfo();
    m_AppDataVolume = m_Volume.isValid() && appDataVolume.isValid()
        && appDataVolume.serialNumber() == m_Volume.serialNumber();
}

qint64 CDiskRoom::bytesLeft()
{
    if (!m_Volume.refreshSizes() || m_Volume.size() < 0 || m_Volume.freeSize() < 0)
        return -1;
    const qint64 full = CDiskFreeSpaceCheck::fullBelow(m_Volume.size(), m_AppDataVolume);
    return qMax<qint64>(0, m_Volume.freeSize() - full);
}

bool CDiskRoom::sameVolumeAs(const CDiskRoom &other) const
{
    return m_Volume.isValid() && other.m_Volume.isValid() && m_Volume.serialNumber() == other.m_Volume.serialNumber();
}
