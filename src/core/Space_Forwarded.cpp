// The operations of a Space that the space manager forwards to, in the least
// form their callers need so far; their own concerns complete them.

#include "core/Space.h"

#include "core/SpacePrivate.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "fs/Dir.h"
#include "kernel/Settings.h"
#include "sync/GuiEventManager.h"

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
