#include "sync/Synchronizer.h"

#include "core/Space.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "db/RightMap.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"

// The automatic trash work of the synchronizer task: old trash goes for
// good, files past the data-retention period go to the trash. Each call
// does one bounded batch and reports through `more` whether the task
// should call again in a later run.

namespace {

// Files trashed per call, so that one run never holds the task for long.
const CDBGlobal::Limit s_SynchronizerTrashBatch = 1000;

QDateTime synchronizerTrashNow()
{
    return QDateTime::fromMSecsSinceEpoch(CClock::instance()->currentMSecsSinceEpoch(), Qt::UTC);
}

} // namespace

bool CSynchronizer::processAutomaticTrashCleanup(bool &more)
{
    more = false;
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!(m_SynchronizerSpace->getLocalUserRights(true) & CRightMap::eFileDeleteFinally))
        KM_FSDB_RETURN(Success);
    KM_TRACE << "checking ...";
    // The deletions of this clean-up form one group of their own.
    m_Status = Success;
    m_EventGroupGlobalID.clear();
    const QDateTime limit = synchronizerTrashNow().addDays(-qint64(m_SynchronizerSpace->getTrashExpiry(nullptr)));
    if (!limit.isValid()) {
        kmPrintAssert("ts.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    return deleteFromTrash(limit, QString(), more);
}

bool CSynchronizer::processAutomaticFileTrashing(bool &more)
{
    more = false;
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!(m_SynchronizerSpace->getLocalUserRights(true) & CRightMap::eFileChange))
        KM_FSDB_RETURN(Success);
    KM_TRACE << "checking ...";
    m_Status = Success;
    m_EventGroupGlobalID.clear();
    const QDateTime trashTime = synchronizerTrashNow();

    // Read the batch first: the moves below write to the same table.
    QList<CDBFile> selection;
    bool readable = true;
    {
        CDBQuery query = CDBAPI().listFilesWithExpiredDataRetention(
            m_SynchronizerSpace->getSpaceID(), m_SynchronizerSpace->getDataRetentionPeriod(), s_SynchronizerTrashBatch);
        if (!query.isActive())
            KM_FSDB_RETURN(Error);
        while (query.next()) {
            CDBFile file;
            if (!file.fromQuery(query)) {
                readable = false;
                break;
            }
            selection.append(file);
        }
    }

    for (CDBFile &source : selection) {
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        if (!source.isValid(true))
            KM_FSDB_RETURN(Error);
        CDBFile target = source;
        target.setFlag(CDBFileFlag::Trashed, true);
        target.setFlag(CDBFileFlag::InvalidPathName, false);
        target.setFlag(CDBFileFlag::Virtual, false);
        target.setFlag(CDBFileFlag::NameConflict, false);
        target.setTrasherID(m_SynchronizerSpace->getLocalDeviceID());
        target.setTrashTime(trashTime);
        if (!CDBFileFlag().isValid(target.getFlags())) {
            kmPrintAssert("CDBFileFlag().isValid(target.getFlags())", __FILE__, __LINE__, nullptr);
            return false;
        }
        if (!forcePath(target, false, false) || !purgeFile(source))
            return false;
        target.setCurrentVersionIDInFS(0);
        target.setFSID(0);
        if (!moveFileOrDir(source, target, QString(), 0, source.isTrashed(), true))
            return false;
        more = true;
    }
    // A row that could not be read ends the batch after the readable ones.
    if (!readable)
        KM_FSDB_RETURN(Error);
    KM_FSDB_RETURN(Success);
}
