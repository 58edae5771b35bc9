// The space manager's per-Space forwarders: each fetches the Space without a
// lock and asks it; an ID without a Space gives the result its header names.

#include "core/SpaceManager.h"

#include "core/ScanJob.h"
#include "core/Space.h"
#include "fs/Dir.h"
#include "fs/FSVolumeInfo.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "sync/GuiEventManager.h"

// Unlike the getters below, this one writes its output even without a Space: userID becomes 0 and
// does not keep an earlier value.
bool CSpaceManager::getLocalUserForSpace(quint32 spaceID, quint32 &userID) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    userID = space ? space->getLocalUser() : 0;
    return !space.isNull();
}

// Without a Space the output keeps the caller's value, so the return value must be checked before
// userID is used. The other getters here with a bool result and one output follow the same rule.
bool CSpaceManager::getSpaceOwner(quint32 spaceID, quint32 &userID) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    if (!space)
        return false;
    userID = space->getSpaceOwner();
    return true;
}

bool CSpaceManager::getTransferEnabledForSpace(quint32 spaceID, bool &enabled) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    if (!space)
        return false;
    enabled = space->getTransferEnabled(false);
    return true;
}

bool CSpaceManager::getModeForSpace(quint32 spaceID, CSpace::Mode &mode) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    if (!space)
        return false;
    mode = space->getMode();
    return true;
}

bool CSpaceManager::getSpaceFlagsForSpace(quint32 spaceID, QFlags<CSpace::SpaceFlag> &flags) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    if (!space)
        return false;
    flags = space->getSpaceFlags();
    return true;
}

bool CSpaceManager::getPhaseForSpace(const quint32 &spaceID, CSpace::Phase &phase) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    if (!space)
        return false;
    phase = space->getPhase();
    return true;
}

bool CSpaceManager::getGlobalIDForSpace(quint32 spaceID, QString &globalID) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    if (!space)
        return false;
    const QByteArray id = space->getGlobalSpaceID();
    // Keeps a null ID null in the text form, so a caller can tell an ID that was not set from an
    // empty one.
    globalID = id.isNull() ? QString() : QString::fromUtf8(id);
    return true;
}

// Builds on the overload above; the QString argument selects it. The optional exists flag
// separates an unknown Space from one whose ID is empty, since both give an empty array.
QByteArray CSpaceManager::getGlobalIDForSpace(quint32 spaceID, bool *exists) const
{
    QString text;
    const bool found = getGlobalIDForSpace(spaceID, text);
    if (exists)
        *exists = found;
    return found ? text.toLatin1() : QByteArray();
}

// An empty name alone does not say whether the Space is missing; a caller who needs to know passes
// exists.
QString CSpaceManager::getSpaceNameForSpace(quint32 spaceID, bool *exists) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    if (exists)
        *exists = !space.isNull();
    return space ? space->getSpaceName() : QString();
}

bool CSpaceManager::getOriginalSpaceNameForSpace(quint32 spaceID, QString &name) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    if (!space)
        return false;
    name = space->getOrignalName();
    return true;
}

bool CSpaceManager::getLocalUserRights(
    quint32 spaceID, QFlags<CRightMap::ERightFlag> &rights, bool ownerIsAdmin) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    if (!space)
        return false;
    // Goes through int because the flags are rebuilt as the type of the output parameter.
    rights = QFlags<CRightMap::ERightFlag>(int(space->getLocalUserRights(ownerIsAdmin)));
    return true;
}

// Gives a text in either case, so the result can be shown directly. For the unknown ID 42 the
// untranslated text reads "Unknown Space: 42" and the icon is I_ERROR.
QString CSpaceManager::getStatusTextForSpace(quint32 spaceID, CSpace::Icon &icon) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    if (!space) {
        icon = CSpace::I_ERROR;
        return tr("Unknown Space: %1", "SPACEFOLDER").arg(spaceID);
    }
    return space->getStatusMessage(icon);
}

// The flag picks the incoming or the outgoing path of the Space. An empty path means that the
// Space is unknown, so test for it before appending to the result.
CPath CSpaceManager::getTransferPathForSpace(quint32 spaceID, bool in, QString name) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    if (!space)
        return CPath();
    return in ? space->getTransferInPath(name) : space->getTransferOutPath(name);
}

CFSVolumeInfo CSpaceManager::getVolumeInfoForSpace(quint32 spaceID) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    // Two things can be missing here, the Space or its volume information; both lead to a
    // default-constructed result. The local shared pointer keeps the information alive while the
    // return value is built from it.
    const QSharedPointer<const CFSVolumeInfo> info = space ? space->getVolumeInfo() : nullptr;
    return info ? *info : CFSVolumeInfo();
}

// True for the logical protocol 2 alone. An unknown Space gives false as well, so false does not
// prove that the Space exists.
bool CSpaceManager::isWebDAV(quint32 spaceID) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    return space && space->getSpaceURL().logicalProtocol() == 2;
}

QString CSpaceManager::getLocalDeviceGlobalID(quint32 spaceID) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    return space ? space->getLocalDeviceGlobalID() : QString();
}

CPath CSpaceManager::getSpaceRoot(quint32 spaceID) const
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    return space ? space->getSpaceRoot() : CPath();
}

// An unknown Space and a Space without a root both yield an empty path, which answers false before
// the file system is asked.
bool CSpaceManager::spaceRootExists(quint32 spaceID) const
{
    const CPath root = getSpaceRoot(spaceID);
    return !root.isEmpty() && CDir(root).exists(Qt::CaseSensitive);
}

// The ID 0 stands for the active Spaces and gives their sum: two Spaces with 3 and 4 delayed
// versions give 7. Any other ID gives the count of that one Space.
int CSpaceManager::getDelayedVersionsCount(quint32 spaceID) const
{
    const QList<quint32> ids = spaceID == 0 ? getActiveSpaces(true, false) : QList<quint32>{spaceID};
    int count = 0;
    for (quint32 id : ids) {
        // A Space that left the registry after the list was made is skipped and adds nothing.
        if (QSharedPointer<CSpace> space = KM_GET_SPACE(this, id, CSpace::LK_None))
            count += int(space->getDelayedVersionsCount());
    }
    return count;
}

// Works through instance() and so copes with a manager that does not exist, returning null as for
// an unknown Space. Callers have to test the pointer.
QSharedPointer<CGuiEventManager> CSpaceManager::getGuiEventManager(quint32 spaceID)
{
    CSpaceManager *manager = instance();
    QSharedPointer<CSpace> space = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    return space ? space->getGuiEventManager() : nullptr;
}

// Returns 0 without a manager or without a Space, which looks the same as a Space that reports 0
// itself.
int CSpaceManager::getTrashExpiry(quint32 spaceID)
{
    CSpaceManager *manager = instance();
    QSharedPointer<CSpace> space = manager ? KM_GET_SPACE(manager, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    return space ? int(space->getTrashExpiry(nullptr)) : 0;
}

// An unknown Space counts as success because there is no state to store; false comes only from the
// store of an existing Space.
bool CSpaceManager::setTransferChanged(bool enabled, quint32 spaceID)
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    return space ? space->setTransferStateInDB(enabled) : true;
}

void CSpaceManager::guiEventDownloadComplete(quint32 spaceID, const QByteArray &resourceID, bool success)
{
    QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None);
    // The event is dropped without a report if the Space is gone or has no event manager.
    if (const QSharedPointer<CGuiEventManager> events = space ? space->getGuiEventManager() : nullptr)
        events->downloadComplete(resourceID, success);
}

void CSpaceManager::triggerScan(quint32 spaceID, const CScanJob &job)
{
    // The setting is tested before the lookup: without settings or without support for syncing to
    // the file system, the job is dropped for any Space.
    CSettings *settings = sSettings();
    if (!settings || !settings->isSyncToFileSystemSupported())
        return;
    if (QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None))
        space->triggerScan(job);
}

// An unknown ID is ignored without a log entry, as in the scheduling methods that follow. The
// shared pointer declared in the condition lives until the call returns, so the Space stays valid
// even if it is removed from the registry meanwhile.
void CSpaceManager::scheduleMessageBuilderAsap(quint32 spaceID)
{
    if (QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None))
        space->scheduleMessageBuilderAsap();
}

void CSpaceManager::scheduleLogPollerAsap(quint32 spaceID)
{
    if (QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None))
        space->scheduleLogPollerAsap();
}

void CSpaceManager::scheduleDownloaderAsap(quint32 spaceID)
{
    if (QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None))
        space->scheduleDownloaderAsap();
}

void CSpaceManager::scheduleTransferOutAsap(quint32 spaceID)
{
    if (QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None))
        space->scheduleTransferOutAsap();
}

void CSpaceManager::scheduleOfflineAvailableSpaceTaskAsap(quint32 spaceID)
{
    if (QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None))
        space->scheduleOfflineAvailableSpaceTaskAsap();
}

// The method of the Space has a slightly different name than this one; a search for callers has to
// cover both.
void CSpaceManager::scheduleSnapshotTaskAsap(quint32 spaceID)
{
    if (QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None))
        space->scheduleSnapshotAsap();
}

void CSpaceManager::scheduleReadConfirmationTaskAsap(quint32 spaceID)
{
    if (QSharedPointer<CSpace> space = KM_GET_SPACE(this, spaceID, CSpace::LK_None))
        space->scheduleReadConfirmationTaskAsap();
}
