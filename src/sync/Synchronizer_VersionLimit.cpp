/*
 * Trims files to the number of versions the space allows. One overload handles a single file, the
 * other walks the files of the space and calls it for each; two helpers stop transfers that are no
 * longer needed and signal what was done. Each version gets its own transaction, holding the
 * DeleteInProgress mark, the activity entry and the outgoing event, so a run can stop between two
 * versions and keep what it has finished. With data retention enabled, trimming is refused with an
 * error.
 */
#include "sync/Synchronizer.h"

#include "core/Space.h"
#include "core/SpaceUser.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "transfer/TransferManager.h"

// The server keeps at most "server version count" versions of a file; the
// oldest ones beyond it are deleted here the way a user deletes them: marked
// DeleteInProgress, one deletion event each. They become Deleted (and their
// blobs go on the server) when this device reads its own events back.

bool CSynchronizer::checkAndHandleDeleteVersionsByVersionLimit(CDBFile &file)
{
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!file.isValid(true)) {
        kmPrintAssert("file.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (file.isDirectory()) {
        kmPrintAssert("!file.isDirectory()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Skip);
    }
    const quint32 limit = m_SynchronizerSpace->getServerVersionCount();
    // quint32(-1), that is 4294967295, stands for no limit. With a limit of 5, a file at version
    // number 5 is skipped and one at 6 goes on.
    if (limit == quint32(-1) || limit >= file.getVersionNo())
        KM_FSDB_RETURN(Skip);
    // Zero gets this far only for a file whose version number is at least 1. It is refused, as it
    // would leave no version to keep.
    if (limit == 0) {
        kmPrintAssert("(m_Space->getServerVersionCount() >= 1)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (m_SynchronizerSpace->isDataRetentionEnabled()) {
        kmPrintAssert("!m_Space->isDataRetentionEnabled()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }

    CDBAPI api;
    bool ok = false;
    // Versions already marked DeleteInProgress are filtered out, so a second run before the
    // read-back does not send another event for them.
    QList<CDBVersion> candidates = CDBVersion::getList(api.getRemainingVersionsByVersionLimit(file.getID(), limit,
                                                           CDBVersionFlag().getFlagFilter(
                                                               CDBVersionFlag::VersionsNotDeletedNotDeleting, true)),
        &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }

    const quint32 spaceID = m_SynchronizerSpace->getSpaceID();
    const quint32 localDeviceID = m_SynchronizerSpace->getLocalDeviceID();
    // Collects the versions whose transaction was committed, so that every exit below, early or
    // not, signals just those.
    QList<CDBVersion> handled;
    for (CDBVersion &candidate : candidates) {
        if (!isRunnable())
            break;
        // Its content leaves the folder before the row says it is going.
        if (candidate.getID() == file.getCurrentVersionIDInFS() && !purgeFile(file))
            return signalLimitHandled(file, handled, false);

        // One reading of the clock serves both the row and the event, so that the devices reading
        // the event store the same delete time.
        const QDateTime now = CClock::instance()->now().toUTC();
        candidate.setDeleteTime(now);
        candidate.setDeleterID(localDeviceID);
        candidate.setFlag(CDBVersionFlag::DeleteInProgress, true);

        CDBTransactionGuard guard;
        // The signal has to come before KM_FSDB_RETURN, which leaves the method; its own return
        // value is not needed here.
        if (!guard.begin() || !candidate.commitDB(CDBVersion::CommitAuto)) {
            signalLimitHandled(file, handled, false);
            KM_FSDB_RETURN(Error);
        }
        CEvent event(CEventType::ET_DeleteFileVersion);
        event.m_Header.initHeader(candidate.getSpaceID());
        event.m_Header.setEventGroupGlobalID(getEventGroupGlobalID());
        event.m_DeleteFileVersionEvent.setVersionDeleteTime(now);
        event.m_DeleteFileVersionEvent.setVersionDeleterID(
            m_SynchronizerSpace->getDeviceGlobalIDByDeviceID(candidate.getDeleterID()).toLatin1());
        event.m_DeleteFileVersionEvent.setVersionGlobalID(candidate.getGlobalID());

        CMember member;
        if (!m_SynchronizerSpace->getMemberByGlobalDeviceID(QString::fromLatin1(event.getUserGlobalID()), member)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            signalLimitHandled(file, handled, false);
            KM_FSDB_RETURN(Error);
        }
        // The entry is filled by hand because insertEventActivity() works on m_Event, while this
        // deletion has an event of its own.
        CDBLog entry;
        entry.setTimestamp(event.getEventTimeStamp());
        entry.setType(CDBLogType::LT_VersionDeleted);
        entry.setFlags(QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_None));
        entry.setSpaceID(spaceID);
        entry.setUserID(member.m_UserID);
        entry.setDeviceID(member.m_DeviceID);
        entry.setAddressID(member.m_AddressID);
        entry.addMeta(CDBLogMetaType::LMT_FileID, file.getID());
        entry.addMeta(CDBLogMetaType::LMT_VersionID, candidate.getID());
        entry.setDetailString(0, file.getPath());
        entry.setDetailString(1, file.getName());
        if (!entry.insert()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            signalLimitHandled(file, handled, false);
            KM_FSDB_RETURN(Error);
        }
        // The entry's ID exists only after the insert and must be in the header before the event
        // is queued.
        event.m_Header.setLogID(entry.getID());
        if (!insertEventOut(event))
            return signalLimitHandled(file, handled, false);
        cancelTransfersOfUnusedResource(candidate.getResourceID());
        if (!guard.commit()) {
            signalLimitHandled(file, handled, false);
            KM_FSDB_RETURN(Error);
        }
        handled.append(candidate);
    }
    // The two sizes can differ only after the break at the top of the loop, because the other
    // early exits return directly.
    if (handled.size() < candidates.size()) {
        // Stopped between two candidates: those handled stay handled.
        signalLimitHandled(file, handled, false);
        KM_FSDB_RETURN(Abort);
    }
    signalLimitHandled(file, handled, true);
    KM_FSDB_RETURN(Success);
}

// Applies the limit to the files of the space. A file that fails is remembered and turns the final
// result into Error after the others have had their turn; a stop request ends the loop at once
// with Abort.
bool CSynchronizer::checkAndHandleDeleteVersionsByVersionLimit()
{
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const quint32 limit = m_SynchronizerSpace->getServerVersionCount();
    if (limit == quint32(-1))
        KM_FSDB_RETURN(Skip);
    if (m_SynchronizerSpace->isDataRetentionEnabled()) {
        kmPrintAssert("!m_Space->isDataRetentionEnabled()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    bool ok = false;
    // This list is only a preselection; the call for each file compares the limit with the version
    // number again.
    QList<CDBFile> files = CDBFile::getFileEntriesByMinimumVersionNo(m_SynchronizerSpace->getSpaceID(), limit, &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    bool failed = false;
    for (CDBFile &file : files) {
        if (!isRunnable())
            KM_FSDB_RETURN(Abort);
        // One file that cannot be trimmed does not keep the others.
        if (!checkAndHandleDeleteVersionsByVersionLimit(file))
            failed = true;
    }
    if (failed)
        KM_FSDB_RETURN(Error);
    KM_FSDB_RETURN(Success);
}

// Cancels uploads and downloads of the resource unless a version that is not deleted still refers
// to it. With an empty ID or no transfer manager it does nothing. It reports no failure, so
// callers carry on either way.
void CSynchronizer::cancelTransfersOfUnusedResource(const QByteArray &resourceID)
{
    if (!m_SynchronizerSpace || resourceID.isEmpty())
        return;
    CDBAPI api;
    if (api.hasNonDeletedVersionsInPackage(resourceID))
        return;
    CTransferManager *transfers = CTransferManager::instance();
    if (!transfers)
        return;
    const quint32 spaceID = m_SynchronizerSpace->getSpaceID();
    transfers->cancelBlobUploads(spaceID, QList<QByteArray>() << resourceID);
    transfers->cancelDownloads(spaceID, QList<QByteArray>() << resourceID);
}

// Hands result back unchanged, so a caller can signal and return in one statement. It sets no
// status of its own, which leaves the reason for a failed purgeFile() or insertEventOut() to those
// methods.
bool CSynchronizer::signalLimitHandled(const CDBFile &file, const QList<CDBVersion> &handled, bool result)
{
    if (!handled.isEmpty()) {
        signalPathChanged(file, Store);
        signalVersionsChanged(handled, Store);
    }
    return result;
}
