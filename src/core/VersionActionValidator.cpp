/*
 * Gathers three flags over a set of versions of one file and combines them with the state of the
 * Space into one answer about deletion. The constructor does the gathering through the item cache.
 * With an empty list, no cache or an invalid file it leaves the flags false, and deletion is then
 * refused, because at least one undeleted version is required.
 */
#include "core/VersionActionValidator.h"

#include "core/GuiItemCache.h"
#include "core/SpaceActionValidator.h"
#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "kernel/Global.h"

CVersionActionValidator::CVersionActionValidator(
    unsigned int fileID, const QList<unsigned int> &versionIDs)
{
    if (versionIDs.isEmpty())
        return;
    CGuiItemCache *cache = CGuiItemCache::instance();
    if (!cache)
        return;
    const CDBFile file = cache->getFile(fileID, true);
    if (!file.isValid(true)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        return;
    }
    for (const unsigned int versionID : versionIDs) {
        const CDBVersion version = cache->getVersion(versionID, true);
        if (!version.isValid(true)) {
            kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
            break;
        }
        const CDBVersionFlag::Flags flags = version.getFlags();
        if (!flags.testFlag(CDBVersionFlag::Deleted))
            m_HasUndeletedVersions = true;
        if (flags.testFlag(CDBVersionFlag::Conflicted))
            m_HasConflictedVersions = true;
        // One match blocks the whole set: with versions 5 and 7 chosen and 7 the file's current
        // version, neither may be deleted.
        if (version.getID() == file.getCurrentVersionID()
            || version.getID() == file.getCurrentVersionIDInFS())
            m_HasUndeletableVersion = true;
    }
}

bool CVersionActionValidator::actnDeleteVersionAllowed(const CSpaceActionValidator &space) const
{
    return !m_HasUndeletableVersion && m_HasUndeletedVersions && !m_HasConflictedVersions
        && space.spacePhaseActive() && space.spaceErrorOnline() && space.hostServerStatusOkOrFull()
        && space.rightFileDeleteFinally();
}
