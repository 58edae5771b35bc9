/*
 * Records the first opening of a version: the open time is committed first, and only then do the
 * GUI cache, the signal's listeners and the read confirmation task learn of it.
 */
#include "sync/VersionReadMark.h"

#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "db/DBVersion.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"

CVersionReadMark::Result CVersionReadMark::markOpened(CDBVersion &version, bool askSpaceMode)
{
    // A commit of a record without an ID would insert a new row.
    if (!version.isValid(true))
        return RM_InvalidVersion;
    // 0 stands for not opened yet; a time already set is kept, so a second call changes and
    // announces nothing.
    if (version.getOpenTimeDouble() != 0)
        return RM_AlreadyOpened;
    CSpaceManager *manager = CKernel::sSpaceManager();
    const QSharedPointer<CSpace> space
        = manager ? KM_GET_SPACE(manager, version.getSpaceID(), CSpace::LK_None) : QSharedPointer<CSpace>();
    if (!space)
        return RM_UnknownSpace;
    // Without askSpaceMode the Space's settings are not asked, though the Space must still be
    // found.
    if (askSpaceMode
        && (!space->isReadConfirmationEnabled() || space->getReadConfirmationMode() != CSpace::RM_Automatic))
        return RM_NotAutomatic;
    version.setOpenTime(CClock::instance()->now());
    if (!version.commitDB(CDBVersion::CommitAuto)) {
        KM_WARNING << "Failed to store the open time of a version. Space:" << version.getSpaceID()
                   << "Version:" << version.getID();
        // Back to the 0 tested above, else a retry with the same object would get
        // RM_AlreadyOpened.
        version.setOpenTimeDouble(0);
        return RM_CommitFailed;
    }
    if (CGuiItemCache *cache = CGuiItemCache::instance())
        cache->maybeStoreVersion(version);
    emit CSwitchBoard::instance()->versionEntryChanged(version);
    manager->scheduleReadConfirmationTaskAsap(version.getSpaceID());
    return RM_Marked;
}
