// Automatic soft locks: a file stored as a delayed version because another
// program still writes it or holds it open gets an own file lock, so that
// the other members see it is being edited; the periodic check releases
// the lock once the file is free, trashed, off the disk or gone.

#include "sync/Archiver.h"

#include <algorithm>

#include "core/SoftLock.h"
#include "core/Space.h"
#include "db/DBFlags.h"
#include "db/RightMap.h"
#include "fs/FSLock.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

namespace {

// The four conditions both lock operations share; false after the
// assertion of the first that fails.
bool autoSoftLockChecks(CSpace *space, const CDBFile &file, const CDBVersion &version)
{
    const struct
    {
        bool holds;
        const char *text;
    } checks[] = {
        {space != nullptr, "m_Space"},
        {!file.isDirectory(), "!file.isDirectory()"},
        {!file.getGlobalID().isEmpty(), "!file.getGlobalID().isEmpty()"},
        {!version.getGlobalID().isEmpty(), "!version.getGlobalID().isEmpty()"},
    };
    for (const auto &check : checks) {
        if (!check.holds) {
            kmPrintAssert(check.text, __FILE__, __LINE__, nullptr);
            return false;
        }
    }
    return true;
}

} // namespace

bool CArchiver::handleAutoLock(const CDBFile &file, const CDBVersion &version)
{
    if (!autoSoftLockChecks(m_Space, file, version))
        KM_FSDB_RETURN(Error);
    // Without the KMPv3 features nothing is set; that is no failure.
    m_Space->setFileLock(file.getGlobalID(), version.getGlobalID());
    return true;
}

bool CArchiver::handleAutoUnlock(const CDBFile &file, const CDBVersion &version)
{
    if (!autoSoftLockChecks(m_Space, file, version))
        KM_FSDB_RETURN(Error);
    m_Space->deleteFileLock(file.getGlobalID(), version.getGlobalID());
    return true;
}

bool CArchiver::processAutoSoftLockCheck()
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!m_Space->getLocalUserRights(true).testFlag(CRightMap::eFileChange)) {
        kmPrintAssert("m_Space->getLocalUserRights().testFlag(CRightMap::eFileChange)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    KM_TRACE << "checking ...";
    m_Status = Success;
    m_EventGroupGlobalID.clear();
    QList<QString> lockIDs = m_Space->getFileLockList(true);
    std::sort(lockIDs.begin(), lockIDs.end());
    const CPath root = m_Space->getSpaceRoot();
    for (const QString &lockID : lockIDs) {
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        const CSoftLock lock = m_Space->getSoftLock(lockID);
        // Only locks set for a delayed version are automatic.
        if (lock.getVersionGlobalID().isEmpty())
            continue;
        if (lock.getFileGlobalID().isEmpty())
            kmPrintAssert("!l.fileGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        bool ok = false;
        const CDBFile file = CDBFile::getEntryByGlobalID(lock.getFileGlobalID(), &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        bool release = file.getID() == 0 || file.isTrashed() || file.getCurrentVersionIDInFS() == 0;
        if (!release) {
            // Unknown holders count as holding: the lock stays.
            CFSLock holders(CPath(root).append(CPath(file.getPath())).append(CPath(file.getName())));
            release = holders.checkLockExclusive();
        }
        if (release) {
            KM_LOG << "releasing automatic soft lock" << lockID;
            m_Space->deleteFileLock(lock.getFileGlobalID(), lock.getVersionGlobalID());
        }
    }
    KM_FSDB_RETURN(Success);
}
