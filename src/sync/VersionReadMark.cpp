#include "sync/VersionReadMark.h"

#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBVersion.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/SwitchBoard.h"
#include "misc/Clock.h"

bool CVersionReadMark::markOpened(CDBVersion &version, bool automaticModeOnly)
{
    CSpaceManager *manager = CKernel::sSpaceManager();
    if (!manager)
        return false;
    const QSharedPointer<CSpace> space = KM_GET_SPACE(manager, version.getSpaceID(), CSpace::LK_None);
    if (!space || !space->isReadConfirmationEnabled())
        return false;
    if (automaticModeOnly && space->getReadConfirmationMode() != CSpace::RM_Automatic)
        return false;
    version.setOpenTime(CClock::instance()->now());
    const bool ok = version.commitDB(CDBVersion::CommitAuto);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (CGuiItemCache *cache = CGuiItemCache::instance())
        cache->maybeStoreVersion(version);
    emit CSwitchBoard::instance()->versionEntryChanged(version);
    manager->scheduleReadConfirmationTaskAsap(version.getSpaceID());
    return true;
}
