#include "sync/Synchronizer.h"

#include "core/Space.h"
#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

// Whether the version's package must be present locally.
// PENDING(sync): offline cache; the offline archive manager's own answer replaces this copy of its rule
bool synchronizerPackageRequired(QFlags<CSpace::SpaceFlag> spaceFlags, unsigned int versionID,
    unsigned int currentVersionID, unsigned int currentVersionIDInFS, QFlags<CDBFileFlag::Flag> fileFlags,
    QFlags<CDBVersionFlag::Flag> versionFlags)
{
    if (fileFlags.testFlag(CDBFileFlag::Trashed) || versionFlags.testFlag(CDBVersionFlag::Deleted))
        return false;
    if ((versionFlags.testFlag(CDBVersionFlag::VersionOfflineAvailable)
            || versionFlags.testFlag(CDBVersionFlag::TemporaryPinned))
        && !versionFlags.testFlag(CDBVersionFlag::OfflineArchived))
        return true;
    if (!spaceFlags.testFlag(CSpace::SF_OfflineAvailable) && !fileFlags.testFlag(CDBFileFlag::OfflineAvailable))
        return false;
    return versionID == currentVersionID && !fileFlags.testFlag(CDBFileFlag::Virtual)
        && !fileFlags.testFlag(CDBFileFlag::InvalidPathName) && versionID != currentVersionIDInFS;
}

} // namespace

bool CSynchronizer::checkAndHandleDownloadOfflineAvailableVersion(CDBFile &file, CDBVersion &version)
{
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!file.isValid(true)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!version.isValid(true)) {
        kmPrintAssert("version.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const CSpace::Phase phase = m_SynchronizerSpace->getPhase();
    if (!file.isDirectory() && (phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS)
        && !version.testFlag(CDBVersionFlag::Archived) && !version.testFlag(CDBVersionFlag::OfflineArchived)
        && synchronizerPackageRequired(m_SynchronizerSpace->getSpaceFlags(), version.getID(),
            file.getCurrentVersionID(), file.getCurrentVersionIDInFS(), file.getFlags(), version.getFlags())
        && !scheduleDownloadBlob(version, false, false))
        return false;
    KM_FSDB_RETURN(Success);
}
