// Outgoing events: the builders that turn file and version rows into the
// events the other members of a Space receive, their queueing, server-side
// deletes, the commit of a new version with its log entry and its event, and
// the clean-up of waiting file-change rows.

#include "sync/FSDBOperations.h"

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "events/EventHeader.h"
#include "events/EventWrapper.h"
#include "kernel/Global.h"
#include "misc/Clock.h"
#include "transfer/TransferManager.h"
#include "transfer/UploadResource.h"

namespace {

// Owner, group and other bits; the per-user bits are never sent.
constexpr int kFsdbEventPermissionMask = 0x7077;

// Applies the mask to the permissions of outgoing events; 0x7644 goes out as 0x7044, for example.
QFileDevice::Permissions fsdbEventPermissions(QFileDevice::Permissions p)
{
    return QFileDevice::Permissions(int(p) & kFsdbEventPermissionMask);
}

// Turns the local device number into the global ID that other members can resolve. Without a Space
// the result is empty, so the builders can run with a null space.
QByteArray fsdbEventDevice(CSpace *space, quint32 deviceID)
{
    return space ? space->getDeviceGlobalIDByDeviceID(deviceID).toLatin1() : QByteArray();
}

// The header every outgoing event starts with.
CEvent fsdbEventNew(CEventType::EventType type, quint32 spaceID, const QByteArray &eventGroupGlobalID)
{
    // The header is initialised before the group ID is set, and the builders add their own fields
    // afterwards. makeDeleteFileVersionEvent() relies on this order when it reads the user from
    // the event.
    CEvent event(type);
    event.m_Header.initHeader(spaceID);
    event.m_Header.setEventGroupGlobalID(eventGroupGlobalID);
    return event;
}

// Reports a failed condition and hands it back, so a builder can test and leave in one statement.
// The line is passed in because __LINE__ used here would point to this helper and not to the
// builder.
bool fsdbEventCheck(bool condition, const char *text, int line)
{
    if (!condition)
        kmPrintAssert(text, __FILE__, line, nullptr);
    return condition;
}

} // namespace

// A missing group ID yields an event of type ET_EndOfStream, the value with which the builders
// here signal failure. They do not set m_Status, so the event type is the sign of failure for a
// caller.
CEvent CFSDBOperations::makeCreateDirectoryEvent(
    const CDBFile &dir, CSpace *space, const QByteArray &eventGroupGlobalID)
{
    if (!fsdbEventCheck(!eventGroupGlobalID.isEmpty(), "!eventGroupGlobalID.isEmpty()", __LINE__))
        return CEvent(CEventType::ET_EndOfStream);
    CEvent event = fsdbEventNew(CEventType::ET_CreateDirectory, dir.getSpaceID(), eventGroupGlobalID);
    CCreateDirectoryEvent &view = event.m_CreateDirectoryEvent;
    view.setPath(dir.getPath());
    view.setName(dir.getName());
    view.setAttributes(dir.getAttributes());
    view.setPermissions(fsdbEventPermissions(dir.getPermissions()));
    view.setFileCreateTime(dir.getCreateTime());
    view.setFileCreatorID(fsdbEventDevice(space, dir.getCreatorID()));
    // The receiver gets the trash state as a flag, and the trasher's device is filled in just for
    // a trashed folder.
    view.setTrashed(dir.isTrashed());
    view.setFileTrashTime(dir.getTrashTime());
    if (dir.isTrashed())
        view.setFileTrasherID(fsdbEventDevice(space, dir.getTrasherID()));
    return event;
}

// Describes a version together with its file, so the event holds what is needed to create either.
// isNewFile picks the event type and changes nothing else in the content.
CEvent CFSDBOperations::makeCreateFileVersionEvent(bool isNewFile, const CDBFile &file, const CDBVersion &version,
    const CDBVersion &parent, CSpace *space, const QByteArray &eventGroupGlobalID)
{
    if (!fsdbEventCheck(!eventGroupGlobalID.isEmpty(), "!eventGroupGlobalID.isEmpty()", __LINE__))
        return CEvent(CEventType::ET_EndOfStream);
    CEvent event = fsdbEventNew(isNewFile ? CEventType::ET_CreateFileVersion : CEventType::ET_NewFileVersion,
        file.getSpaceID(), eventGroupGlobalID);
    // Both event types use this same view, so the fields below are valid for a new file and for a
    // further version.
    CCreateFileVersionEvent &view = event.m_CreateFileVersionEvent;
    view.setPath(file.getPath());
    view.setName(file.getName());
    view.setFileGlobalID(file.getGlobalID());
    view.setVersionGlobalID(version.getGlobalID());
    view.setParentVersionGlobalID(parent.getGlobalID());
    view.setSize(version.getSize());
    view.setFingerPrint(version.getFingerprint());
    view.setFileCreateTime(file.getCreateTime());
    view.setVersionCreateTime(version.getCreateTime());
    view.setFileTrashTime(file.getTrashTime());
    // sendCreateFileVersionEvent() reads these device IDs back from the event to find the acting
    // member, so they are needed locally as well as by the receivers.
    view.setFileCreatorID(fsdbEventDevice(space, file.getCreatorID()));
    if (file.isTrashed())
        view.setFileTrasherID(fsdbEventDevice(space, file.getTrasherID()));
    view.setVersionCreatorID(fsdbEventDevice(space, version.getCreatorID()));
    view.setAttributes(file.getAttributes());
    view.setPermissions(fsdbEventPermissions(file.getPermissions()));
    view.setCompressed(version.getFlags().testFlag(CDBVersionFlag::Compressed));
    view.setTrashed(file.isTrashed());
    view.setResourceGlobalID(version.getResourceID());
    return event;
}

// Announces which version is the current one. The change time is the clock's time at this call,
// not the creation time of the version, which may be much older.
CEvent CFSDBOperations::makeSetCurrentFileVersionEvent(
    const CDBVersion &version, const QByteArray &eventGroupGlobalID, const QList<CDBVersion> &conflicted)
{
    if (!fsdbEventCheck(!eventGroupGlobalID.isEmpty(), "!eventGroupGlobalID.isEmpty()", __LINE__))
        return CEvent(CEventType::ET_EndOfStream);
    CEvent event = fsdbEventNew(CEventType::ET_SetCurrentFileVersion, version.getSpaceID(), eventGroupGlobalID);
    CSetCurrentFileVersionEvent &view = event.m_SetCurrentFileVersionEvent;
    view.setVersionGlobalID(version.getGlobalID());
    view.setChangeTime(CClock::instance()->now());
    // Without conflicted versions the field is left unset instead of being sent as an empty list.
    if (!conflicted.isEmpty()) {
        QList<QByteArray> ids;
        for (const CDBVersion &v : conflicted)
            ids << v.getGlobalID();
        view.setConflictedVersionGlobalIDs(ids);
    }
    return event;
}

// The source tells receivers which entry to look for, the target what it becomes. Moving x from
// /a/ to /b/ gives path /a/, name x and new path /b/, with no new name since it did not change.
CEvent CFSDBOperations::makeMoveFileOrDirEvent(CDBFile &source, CDBFile &target, const QString &deletePath,
    quint32 deletePathCount, CSpace *space, const QByteArray &eventGroupGlobalID)
{
    if (!fsdbEventCheck(source.isValid(true) && target.isValid(true), "source.isValid() && target.isValid()", __LINE__))
        return CEvent(CEventType::ET_EndOfStream);
    if (!fsdbEventCheck(!eventGroupGlobalID.isEmpty(), "!eventGroupGlobalID.isEmpty()", __LINE__))
        return CEvent(CEventType::ET_EndOfStream);
    const bool isDir = target.isDirectory();
    CEvent event = fsdbEventNew(isDir ? CEventType::ET_MoveDirectory : CEventType::ET_MoveFile,
        source.getSpaceID(), eventGroupGlobalID);
    // Empty for a target outside the trash; both branches below use it just when the target is
    // trashed.
    const QByteArray trasher = target.isTrashed() ? fsdbEventDevice(space, target.getTrasherID()) : QByteArray();
    // A folder has no global ID, so the receiver finds it by old path, name and trash state. The
    // event also carries creation data, attributes and permissions, which the file event does not.
    if (isDir) {
        CMoveDirectoryEvent &view = event.m_MoveDirectoryEvent;
        view.setPath(source.getPath());
        view.setName(source.getName());
        view.setSourceTrashed(source.isTrashed());
        view.setTargetTrashed(target.isTrashed());
        view.setFileCreateTime(target.getCreateTime());
        view.setFileCreatorID(fsdbEventDevice(space, target.getCreatorID()));
        view.setAttributes(target.getAttributes());
        view.setPermissions(fsdbEventPermissions(target.getPermissions()));
        // An unset new name or new path means unchanged. A rename in place therefore sends just
        // the name, and a move to or from the trash under the same path sends neither.
        if (target.getName() != source.getName())
            view.setNewName(target.getName());
        if (target.getPath() != source.getPath())
            view.setNewPath(target.getPath());
        if (target.isTrashed()) {
            view.setFileTrashTime(target.getTrashTime());
            view.setFileTrasherID(trasher);
        }
        view.setDeletePath(deletePath);
        view.setDeletePathCount(deletePathCount);
    } else {
        // A file is identified by its global ID in addition to path and name. Type and view must
        // belong together, so both follow from isDir.
        CMoveFileEvent &view = event.m_MoveFileEvent;
        view.setPath(source.getPath());
        view.setName(source.getName());
        view.setFileGlobalID(source.getGlobalID());
        view.setSourceTrashed(source.isTrashed());
        view.setTargetTrashed(target.isTrashed());
        if (target.getName() != source.getName())
            view.setNewName(target.getName());
        if (target.getPath() != source.getPath())
            view.setNewPath(target.getPath());
        if (target.isTrashed()) {
            view.setFileTrashTime(target.getTrashTime());
            view.setFileTrasherID(trasher);
        }
        view.setDeletePath(deletePath);
        view.setDeletePathCount(deletePathCount);
    }
    return event;
}

// Besides the group ID this needs a valid version and delete time; the time is passed in, so
// several events of one action can share it.
CEvent CFSDBOperations::makeDeleteFileVersionEvent(
    const CDBVersion &version, const QByteArray &eventGroupGlobalID, const QDateTime &deleteTime)
{
    // The checks stop at the first failure, so one assertion is reported even when more conditions
    // are broken.
    if (!fsdbEventCheck(version.isValid(true), "version.isValid()", __LINE__)
        || !fsdbEventCheck(deleteTime.isValid(), "deleteTime.isValid()", __LINE__)
        || !fsdbEventCheck(!eventGroupGlobalID.isEmpty(), "!eventGroupGlobalID.isEmpty()", __LINE__))
        return CEvent(CEventType::ET_EndOfStream);
    CEvent event = fsdbEventNew(CEventType::ET_DeleteFileVersion, version.getSpaceID(), eventGroupGlobalID);
    CDeleteFileVersionEvent &view = event.m_DeleteFileVersionEvent;
    view.setVersionGlobalID(version.getGlobalID());
    view.setVersionDeleteTime(deleteTime);
    // The deleter is the user the event itself names, which is known once fsdbEventNew() has
    // initialised the header.
    view.setVersionDeleterID(event.getUserGlobalID());
    return event;
}

// Space, path and name are what identifies the folder to the receivers, since a folder row has no
// global ID to send.
CEvent CFSDBOperations::makeDeleteDirectoryEvent(const CDBFile &dir, const QByteArray &eventGroupGlobalID)
{
    if (!fsdbEventCheck(dir.isValid(true), "file.isValid()", __LINE__)
        || !fsdbEventCheck(dir.isDirectory(), "file.isDirectory()", __LINE__)
        || !fsdbEventCheck(!eventGroupGlobalID.isEmpty(), "!eventGroupGlobalID.isEmpty()", __LINE__))
        return CEvent(CEventType::ET_EndOfStream);
    CEvent event = fsdbEventNew(CEventType::ET_DeleteDirectory, dir.getSpaceID(), eventGroupGlobalID);
    CDeleteDirectoryEvent &view = event.m_DeleteDirectoryEvent;
    view.setPath(dir.getPath());
    view.setName(dir.getName());
    return event;
}

// Queues an event for the current Space through the Space manager and records the outcome in
// m_Status. Callers can thus return false directly when it fails.
bool CFSDBOperations::insertEventOut(CEvent &event)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CSpaceManager *manager = sSpaceManager();
    if (!manager || !manager->insertEventOut(m_Space, event))
        KM_FSDB_RETURN(Error);
    // Set after the manager has accepted the event, so a failed insert does not count as sent.
    m_EventsSent = true;
    KM_FSDB_RETURN(Success);
}

// Asks the server to delete one resource, by registering an upload row that carries the global ID
// and the event but no block list or size.
bool CFSDBOperations::insertTransferDelete(CTransferTypes::Type type, QByteArray globalID, QByteArray event)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    QList<CUploadResource> rows{CUploadResource(0, globalID, m_Space->getSpaceID(), QVector<unsigned int>(), 0,
        type, CDBTransferOutFlag::Flags(), QByteArray(), event)};
    CTransferManager *transfers = CTransferManager::instance();
    // A failed registration is an Error in m_Status too: the owners read the
    // status after each call.
    if (!transfers || !transfers->uploadMessageAndBlobs(m_Space->getSpaceID(), rows))
        KM_FSDB_RETURN(Error);
    // The transfer is scheduled once the row is registered; after a failure there would be nothing
    // new to send.
    m_ScheduleTransferOut = true;
    KM_FSDB_RETURN(Success);
}

// Works on the Space given as argument and not on m_Space. The result is just the return value:
// m_Status is not set here, unlike in the neighbouring methods.
bool CFSDBOperations::cleanupFSEvents(quint32 spaceID)
{
    if (spaceID == 0) {
        kmPrintAssert("(spaceID != 0)", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBAPI api;
    const bool deleted = api.deleteAllEventFs(spaceID);
    // Waiting entries are released after their rows are gone; when the delete fails, nothing is
    // signalled.
    if (deleted)
        signalFileAllUndelayed(spaceID, CDelayedEventManager::FDT_Locked);
    return deleted;
}

// Builds the event first and takes time and acting device from it, then stores version, log entry,
// event and optional comment in one transaction. File and version are changed in memory before the
// transaction begins, so after a failure the caller's objects may differ from their rows.
bool CFSDBOperations::sendCreateFileVersionEvent(bool isNewFile, CDBFile &file, CDBVersion &version,
    const CDBVersion &parent, const CDBLog &causeLog, const QString &comment, const QStringList &emailUsers)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CEvent event = makeCreateFileVersionEvent(isNewFile, file, version, parent, m_Space, getEventGroupGlobalID());
    // One timestamp serves the version, the document date, the log entry and the comment, so they
    // agree with the event the other members receive.
    const QDateTime eventTime = event.getEventTimeStamp();
    version.setAddedToSpaceTime(eventTime);
    version.setOpenTime(eventTime);

    // The acting device: the trasher of a trashed file, the creator of a new
    // file, else the creator of the version.
    const CCreateFileVersionEvent &view = event.m_CreateFileVersionEvent;
    const QByteArray device = file.isTrashed() ? view.getFileTrasherID()
        : isNewFile                            ? view.getFileCreatorID()
                                               : view.getVersionCreatorID();
    CMember member;
    const bool ok = m_Space->getMemberByGlobalDeviceID(QString::fromLatin1(device), member);

    bool documentDateSet = false;
    if (m_Space->isDataRetentionEnabled()) {
        // The date is taken in UTC so that it does not depend on the local time zone. An event at
        // 23:30 on 31 January in a zone two hours behind UTC falls on 1 February, which gives
        // month 2.
        const QDate date = eventTime.toUTC().date();
        if (date.isValid()) {
            file.setDocumentMonth(quint32(date.month()));
            file.setDocumentYear(quint32(date.year()));
            documentDateSet = true;
        }
    }
    // Without a member the log entry would have no user, device or address, so this stops before
    // anything is written.
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }

    // One transaction: nothing of the steps below stays when one fails.
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        KM_FSDB_RETURN(Error);
    // The file row is written here just when the document date was set; otherwise this method
    // leaves it as it is stored.
    if (documentDateSet && !file.commitDB(CDBFile::CommitAuto))
        KM_FSDB_RETURN(Error);
    // Must come before the log entry, which refers to the version by the ID of its row.
    if (!version.commitDB(CDBVersion::CommitAuto))
        KM_FSDB_RETURN(Error);

    CDBLog log;
    log.setTimestamp(eventTime);
    log.setType(isNewFile ? CDBLogType::LT_FileAdded : CDBLogType::LT_VersionAdded);
    log.setSpaceID(m_Space->getSpaceID());
    log.setUserID(member.m_UserID);
    log.setDeviceID(member.m_DeviceID);
    log.setAddressID(member.m_AddressID);
    // Ties this entry to the action that caused it.
    log.setParentLogID(causeLog.getID());
    log.addMeta(CDBLogMetaType::LMT_FileID, version.getFileID());
    log.addMeta(CDBLogMetaType::LMT_VersionID, version.getID());
    // An ID of 0 means the file has no current version yet, and then the field is left out.
    if (file.getCurrentVersionID() != 0)
        log.addMeta(CDBLogMetaType::LMT_CurrentVersionID, file.getCurrentVersionID());
    log.setDetailString(0, file.getPath());
    log.setDetailString(1, file.getName());
    if (!log.insert()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The ID exists once the log row is inserted, and the header must hold it before the event is
    // queued. That fixes the order: version, log, event.
    event.m_Header.setLogID(log.getID());
    // insertEventOut() has recorded its own status, so false is enough.
    if (!insertEventOut(event))
        return false;
    // The comment belongs to the same transaction: if it cannot be created, version, log entry and
    // event are dropped with it. An empty comment is skipped and is no failure.
    if (!comment.isEmpty() && !createAndSendComment(file, version, causeLog, eventTime, comment, emailUsers))
        KM_FSDB_RETURN(Error);
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);
    // Requested after the commit, so a version that was rolled back does not trigger a read
    // confirmation.
    if (m_Space->isReadConfirmationEnabled())
        m_ScheduleReadConfirmation = true;
    KM_FSDB_RETURN(Success);
}
