/*
 * Applies the events that choose a file's current version or delete one of its versions, and holds
 * the helpers for sender lookup, activity entries, forwarding and blob removal. Both handlers load
 * the version and its file, change the rows in a transaction together with the activity entry and
 * the outgoing event, and signal the change once it is committed. The origin of m_Event steers
 * them: whether it came from the GUI or API, from the log, or is this device's own read-back
 * decides what is written, forwarded and removed.
 */
#include "sync/Synchronizer.h"

#include "core/Space.h"
#include "core/SpaceUser.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBLog.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"

// A version deletion travels in two stages: the deleting device marks the
// version DeleteInProgress and sends the event; every device reading the
// event from the log marks it Deleted, and the deleting device, reading its
// own event back, has the blob deleted on the server. When a file has no
// version left that is not Deleted, its rows go.
//
//   GUI/API event --> DeleteInProgress, LT_VersionDeleted, event out
//   log event     --> Deleted [own: published copy and blob on the server]
//                       '--> last version gone: file, versions, comments,
//                            publications removed, LT_FileDeleted

// ---- The steps the file handlers share -------------------------------------

bool CSynchronizer::findEventSender(CMember &member)
{
    // The sender is looked up by the global device ID in the event. A failure is reported here, so
    // callers simply return false.
    if (!m_SynchronizerSpace
        || !m_SynchronizerSpace->getMemberByGlobalDeviceID(QString::fromLatin1(m_Event.getUserGlobalID()), member)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    return true;
}

// Fills in what the entry takes from the event and the member, then inserts it; type, metas and
// detail strings must already be set by the caller. For an own read-back nothing is written and
// true is returned. It has to run before forwardEvent(), since the ID of the new row goes into the
// header of the event that is sent.
bool CSynchronizer::insertEventActivity(CDBLog &entry, const CMember &member)
{
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const quint32 spaceID = m_SynchronizerSpace->getSpaceID();
    // Logged when it was first applied here.
    if (m_Event.m_Header.isOwnReadBackEvent(spaceID))
        return true;
    entry.setTimestamp(m_Event.getEventTimeStamp());
    // Only an event read from the log gives a synchronized entry. A GUI or API event is applied
    // here before it is sent, so its entry starts with LF_None.
    entry.setFlags(m_Event.m_Header.isLogEvent() ? QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_Synchronized)
                                                 : QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_None));
    entry.setSpaceID(spaceID);
    entry.setUserID(member.m_UserID);
    entry.setDeviceID(member.m_DeviceID);
    entry.setAddressID(member.m_AddressID);
    if (!entry.insert()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The sent event names the entry, so that its read-back finds it.
    if (m_Event.m_Header.isGuiOrApiEvent())
        m_Event.m_Header.setLogID(entry.getID());
    return true;
}

// Queues m_Event only if it started here through the GUI or API and has a global type. For other
// events true means that there was nothing to send; an event read from the log must not go out a
// second time.
bool CSynchronizer::forwardEvent()
{
    if (!m_Event.m_Header.isGuiOrApiEvent() || !CEventType::isGlobalEventType(m_Event.getEventType()))
        return true;
    return insertEventOut(m_Event);
}

// ---- Current version ---------------------------------------------------------

bool CSynchronizer::processSetCurrentFileVersion()
{
    if (!enterHandler())
        return false;
    if (!m_Event.m_SetCurrentFileVersionEvent.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);

    CDBVersion targetVersion;
    // A version that cannot be loaded counts as handled only if m_Status is Skip; other failures
    // return false.
    if (!loadEventVersion(m_Event.m_SetCurrentFileVersionEvent.getVersionGlobalID(), targetVersion))
        return m_Status == Skip;
    bool ok = false;
    CDBFile targetFile = CDBFile::getEntryByID(targetVersion.getFileID(), &ok);
    if (!ok || !targetFile.isValid(true)) {
        kmPrintAssert("ok && targetFile.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }

    const QList<QByteArray> named = m_Event.m_SetCurrentFileVersionEvent.getConflictedVersionGlobalIDs();
    // The rows are left alone when the event names no conflicts and the version is already the
    // current one, as after a repeat of the same event.
    if (!named.isEmpty() || targetFile.getCurrentVersionID() != targetVersion.getID()) {
        QList<CDBVersion> conflicted = CDBVersion::getEntries(targetFile.getID(), CDBVersionFlag::ConflictedVersions, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Error);
        }
        CDBTransactionGuard guard;
        if (!guard.begin())
            KM_FSDB_RETURN(Error);
        QList<CDBVersion> resolved;
        if (!named.isEmpty()) {
            // The index moves on only past versions that stay, because removeAt() shifts the rest
            // down. With v1, v2, v3 in conflict and v1, v3 named, v1 goes at index 0, v2 is
            // passed, v3 goes at index 1, and v2 is left, so the file keeps its conflict flag.
            for (int i = 0; i < conflicted.size();) {
                CDBVersion version = conflicted.at(i);
                if (!named.contains(version.getGlobalID())) {
                    ++i;
                    continue;
                }
                version.setFlag(CDBVersionFlag::Conflicted, false);
                if (!version.commitDB(CDBVersion::CommitAuto))
                    KM_FSDB_RETURN(Error);
                resolved.append(version);
                conflicted.removeAt(i);
            }
            // Versions the event did not name stay in conflict.
            targetFile.setFlag(CDBFileFlag::VersionConflict, !conflicted.isEmpty());
        }
        // Taken before the next line overwrites it: the activity entry names the version that was
        // current until now.
        const unsigned int previousCurrent = targetFile.getCurrentVersionID();
        targetFile.setCurrentVersionID(targetVersion.getID());
        if (!targetFile.commitDB(CDBFile::CommitAuto))
            KM_FSDB_RETURN(Error);

        CMember member;
        if (!findEventSender(member))
            return false;
        CDBLog entry;
        // The type follows what was resolved here, not what the event named. If none of the named
        // versions was still in conflict, the entry is a plain change of the current version.
        entry.setType(resolved.isEmpty() ? CDBLogType::LT_FileCurrentVersionChanged
                                         : CDBLogType::LT_VersionConflictResolved);
        entry.addMeta(CDBLogMetaType::LMT_FileID, targetFile.getID());
        entry.addMeta(CDBLogMetaType::LMT_VersionID, targetVersion.getID());
        if (resolved.isEmpty()) {
            entry.addMeta(CDBLogMetaType::LMT_CurrentVersionID, previousCurrent);
        } else {
            for (const CDBVersion &version : resolved)
                entry.addMeta(CDBLogMetaType::LMT_ConflictedVersionID, version.getID());
        }
        entry.setDetailString(0, targetFile.getPath());
        entry.setDetailString(1, targetFile.getName());
        // Entry and outgoing event belong to the same transaction as the rows; if either fails,
        // the method returns before commit().
        if (!insertEventActivity(entry, member) || !forwardEvent())
            return false;
        if (!guard.commit())
            KM_FSDB_RETURN(Error);
        // The signals wait for the commit, so that a listener reading the database finds the new
        // state.
        if (!resolved.isEmpty()) {
            signalPathChanged(targetFile, Store);
            signalVersionsChanged(resolved, Store);
        }
    }

    // From here on the steps also run for an event that changed no row above.
    if (!checkAndHandleDownloadOfflineAvailableVersion(targetFile, targetVersion))
        return false;
    // The offline-available task writes the new current version to disk.
    m_ScheduleOfflineAvailableTask = true;
    signalPathChanged(targetFile, Store);
    KM_FSDB_RETURN(Success);
}

// ---- Version deletion ----------------------------------------------------------

bool CSynchronizer::processDeleteFileVersion()
{
    if (!enterHandler())
        return false;
    CDeleteFileVersionEvent &view = m_Event.m_DeleteFileVersionEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);

    CDBVersion sourceVersion;
    if (!loadEventVersion(view.getVersionGlobalID(), sourceVersion, "sourceVersion.isValid()"))
        return m_Status == Skip;
    bool ok = false;
    CDBFile targetFile = CDBFile::getEntryByID(sourceVersion.getFileID(), &ok);
    if (!ok || !targetFile.isValid(true)) {
        kmPrintAssert("ok && targetFile.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // Under data retention only versions of trashed files may go.
    if (m_SynchronizerSpace->isDataRetentionEnabled() && !targetFile.isTrashed()) {
        kmPrintAssert("!m_Space->isDataRetentionEnabled() || targetFile.isTrashed()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }

    const bool fromLog = m_Event.m_Header.isLogEvent();
    // The changes go into a copy. sourceVersion keeps the flags as they were loaded, which the
    // tests for wasDeleted and wasDeleting below depend on.
    CDBVersion version = sourceVersion;
    if (fromLog)
        version.setFlag(CDBVersionFlag::Deleted, true);
    else if (m_Event.m_Header.isGuiOrApiEvent())
        version.setFlag(CDBVersionFlag::DeleteInProgress, true);
    // The event names the deleting device separately from its sender. If that name is empty, this
    // is reported and the sender takes its place.
    QByteArray deleter = view.getVersionDeleterID();
    if (deleter.isEmpty()) {
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        deleter = m_Event.getUserGlobalID();
    }
    version.setDeleteTime(view.getVersionDeleteTime());
    version.setDeleterID(
        m_SynchronizerSpace->getDeviceIDByDeviceGlobalID(QString::fromLatin1(deleter), m_Event.getUserName()));

    // The content leaves the folder first; a file that cannot go now holds
    // the event back.
    if (sourceVersion.getID() == targetFile.getCurrentVersionIDInFS() && !purgeFile(targetFile)) {
        // The changed version row has not been committed yet, so a delayed event finds the version
        // with its earlier flags when it is processed again.
        signalPathChanged(targetFile, Store);
        m_ScheduleOfflineAvailableTask = true;
        KM_FSDB_RETURN(Delay);
    }

    const bool wasDeleted = sourceVersion.testFlag(CDBVersionFlag::Deleted);
    const bool wasDeleting = sourceVersion.testFlag(CDBVersionFlag::DeleteInProgress);
    // For a deletion started in the GUI or API this block runs twice on the deleting device: first
    // to mark DeleteInProgress, then at the read-back, when wasDeleting is true and only the row
    // is updated. Another device passes once, marking Deleted and writing the entry together. An
    // event met again after that skips the block but still reaches the clean-up below.
    if (!wasDeleted) {
        CDBTransactionGuard guard;
        if (!guard.begin() || !version.commitDB(CDBVersion::CommitAuto))
            KM_FSDB_RETURN(Error);
        if (!wasDeleting) {
            CMember member;
            if (!findEventSender(member))
                return false;
            CDBLog entry;
            entry.setType(CDBLogType::LT_VersionDeleted);
            entry.addMeta(CDBLogMetaType::LMT_FileID, targetFile.getID());
            entry.addMeta(CDBLogMetaType::LMT_VersionID, version.getID());
            entry.setDetailString(0, targetFile.getPath());
            entry.setDetailString(1, targetFile.getName());
            if (!insertEventActivity(entry, member) || !forwardEvent())
                return false;
            // This follows commitDB(), so that the check for other users of the resource sees the
            // new flag of this version.
            cancelTransfersOfUnusedResource(version.getResourceID());
        }
        if (!guard.commit())
            KM_FSDB_RETURN(Error);
        signalPathChanged(targetFile, Store);
        signalVersionChanged(version, Store);
        if (!wasDeleting)
            m_SynchronizerSpace->deleteFileLock(targetFile.getGlobalID(), version.getGlobalID());
    }
    // A GUI or API deletion ends here. Removing the blob and, for a last version, the rows of the
    // file waits until the event is read from the log.
    if (!fromLog)
        KM_FSDB_RETURN(Success);

    // Only the device that deleted the version has its blob deleted.
    const bool own = m_Event.m_Header.isOwnReadBackEvent(m_SynchronizerSpace->getSpaceID());
    if (!deletePublishedVersion(own, version))
        return false;
    if (own && !checkAndHandleDeleteBlobOnServer(version))
        return false;

    // Versions that are merely DeleteInProgress still count as remaining. If versions 1 and 2 are
    // both being deleted, the read-back for 1 still finds 2 and keeps the file; the read-back for
    // 2 finds none and removes it.
    const QList<CDBVersion> remaining = CDBVersion::getEntries(targetFile.getID(), CDBVersionFlag::VersionsNotDeleted, &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (!remaining.isEmpty()) {
        m_ScheduleOfflineAvailableTask = true;
        signalPathChanged(targetFile, Store);
        signalVersionChanged(version, Store);
        KM_FSDB_RETURN(Success);
    }

    // The last version is gone: so is the file.
    CDBTransactionGuard guard;
    if (!guard.begin())
        KM_FSDB_RETURN(Error);
    CMember member;
    if (!findEventSender(member))
        return false;
    // Written directly and not through insertEventActivity(), which would leave the entry out on
    // the device that deleted the version, because there the event is an own read-back.
    CDBLog entry;
    entry.setTimestamp(m_Event.getEventTimeStamp());
    entry.setType(CDBLogType::LT_FileDeleted);
    entry.setFlags(QFlags<CDBLogFlags::LogFlag>(CDBLogFlags::LF_Synchronized));
    entry.setSpaceID(m_SynchronizerSpace->getSpaceID());
    entry.setUserID(member.m_UserID);
    entry.setDeviceID(member.m_DeviceID);
    entry.setAddressID(member.m_AddressID);
    entry.addMeta(CDBLogMetaType::LMT_FileID, targetFile.getID());
    entry.setDetailString(0, targetFile.getPath());
    entry.setDetailString(1, targetFile.getName());
    if (!entry.insert()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // Deleting the row empties the record: a copy goes, the original is
    // still signalled.
    CDBAPI api;
    const unsigned int fileID = targetFile.getID();
    CDBFile removed = targetFile;
    // The chain stops at the first failure and commit() stands last, so it is reached only when
    // versions, file, comments and publications have all been removed.
    if (!api.deleteAllFileVersions(fileID) || !removed.deleteDB() || !api.deleteCommentsByFileID(fileID)
        || !api.deletePublishByFileID(fileID) || !guard.commit())
        KM_FSDB_RETURN(Error);
    // The lock and the signals follow the commit. They use targetFile, which still has its path
    // and IDs, and pass Invalidate instead of Store because the rows no longer exist.
    m_SynchronizerSpace->deleteFileLock(targetFile.getGlobalID(), version.getGlobalID());
    signalPathChanged(targetFile, Invalidate);
    signalVersionChanged(version, Invalidate);
    signalTrashContentChanged(CDBFile(), CDBFile());
    emit fileCommentsDeleted(m_SynchronizerSpace->getSpaceID(), fileID);
    KM_FSDB_RETURN(Success);
}

// Queues the removal of the version's blob, but only when no other version needs it, since several
// versions can share one resource ID. If versions 4 and 9 share one, deleting 4 still finds 9 and
// queues nothing; once 9 is Deleted too, no row is found and one delete transfer is queued.
bool CSynchronizer::checkAndHandleDeleteBlobOnServer(CDBVersion &version)
{
    if (!m_SynchronizerSpace) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The version must already be stored as Deleted. Otherwise the query below would count the
    // version itself, and its blob would stay.
    if (!version.testFlag(CDBVersionFlag::Deleted)) {
        kmPrintAssert("version.isDeleted()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (version.getResourceID().isEmpty()) {
        kmPrintAssert("!version.getResourceID().isEmpty()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Skip);
    }
    // A version that is only being deleted still uses the blob.
    CDBAPI api;
    CDBQuery query = api.getFileVersionsByResourceIDAsc(
        version.getResourceID(), CDBVersionFlag().getFlagFilter(CDBVersionFlag::VersionsNotDeleted, true));
    if (!query.checkRows(CDBQuery::ZeroOrMore)) {
        kmPrintAssert("query.checkRows(CDBQuery::NoneOrMore)", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (query.rowCount() == 0
        && !insertTransferDelete(CTransferTypes::DB_TRANSFERDEL_BLOB, version.getResourceID(), QByteArray()))
        return false;
    KM_FSDB_RETURN(Success);
}
