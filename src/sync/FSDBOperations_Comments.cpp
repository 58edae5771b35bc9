// Comments: a comment that comes with a new version (or a comment on the
// Space) is stored, announced to the Space with an ET_SetCommentData event,
// recorded in the activity log and, when receivers are named, mailed.

#include "sync/FSDBOperations.h"

#include <QCoreApplication>

#include "RegServerCom/SendMessage.h"
#include "core/GlobalIDGenerator.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "events/EventHeader.h"
#include "events/EventWrapper.h"
#include "kernel/Global.h"

// Builds a comment as an event first, then stores, logs, queues and mails it from that event. The
// event fixes the text, time, commenter and new global ID, and the comment row reads them back
// from it, so both agree. The later steps depend on each other: the row yields the comment ID that
// the log and the mail need, and the log entry yields the log ID that the event must carry before
// it is queued. These steps run between the begin and the commit of one transaction, and a failing
// step returns before the commit.
CEvent CFSDBOperations::makeCreateCommentEvent(const CDBVersion &version, const QByteArray &eventGroupGlobalID,
    const QDateTime &createTime, const QString &comment, const QStringList &emailUsers)
{
    if (!createTime.isValid()) {
        kmPrintAssert("createTime.isValid()", __FILE__, __LINE__, nullptr);
        return CEvent(CEventType::ET_EndOfStream);
    }
    if (eventGroupGlobalID.isEmpty()) {
        kmPrintAssert("!eventGroupGlobalID.isEmpty()", __FILE__, __LINE__, nullptr);
        return CEvent(CEventType::ET_EndOfStream);
    }
    CEvent event(CEventType::ET_SetCommentData);
    event.m_Header.initHeader(version.getSpaceID());
    event.m_Header.setEventGroupGlobalID(eventGroupGlobalID);
    CSetCommentDataEvent &view = event.m_SetCommentDataEvent;
    view.setComment(comment);
    // Read after initHeader() has run. createAndSendComment() later looks this value up as a
    // global device ID to find the member.
    view.setCommenterID(event.getUserGlobalID());
    view.setCommentTime(createTime);
    CGlobalIDGenerator *generator = CGlobalIDGenerator::instance();
    // Without a generator the comment gets an empty global ID; the event is still built.
    view.setCommentGlobalID(generator ? generator->createGlobalID() : QByteArray());
    // A comment on the Space has no version.
    if (!version.getGlobalID().isEmpty())
        view.setVersionGlobalID(version.getGlobalID());
    view.setEmailUsers(emailUsers);
    view.setCommented(true);
    return event;
}

bool CFSDBOperations::createAndSendComment(const CDBFile &file, const CDBVersion &version,
    const CDBLog &causeLog, const QDateTime &createTime, const QString &comment, const QStringList &emailUsers)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CEvent event = makeCreateCommentEvent(version, getEventGroupGlobalID(), createTime, comment, emailUsers);
    CSetCommentDataEvent &view = event.m_SetCommentDataEvent;
    CMember member;
    // Done before the transaction begins, so an unknown commenter leaves nothing to undo. The
    // member supplies the device ID for the row and the user, device and address IDs for the log.
    const bool ok = m_Space->getMemberByGlobalDeviceID(QString::fromLatin1(view.getCommenterID()), member);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        KM_FSDB_RETURN(Error);
    CDBAPI api;
    unsigned int commentID = 0;
    // An ID of 0 counts as failure even when the insert reports success, because the log and the
    // mail refer to the comment by this ID and sendCommentAsEmail() refuses 0.
    if (!api.insertComment(version.getSpaceID(), version.getFileID(), version.getID(), member.m_DeviceID,
            view.getCommentTime(), CDBCommentFlag::Flags(), view.getCommentGlobalID(), view.getComment(),
            commentID)
        || commentID == 0)
        KM_FSDB_RETURN(Error);

    CDBLog log;
    // The log takes the event's own timestamp, while the comment row takes `createTime`; the two
    // can differ.
    log.setTimestamp(event.getEventTimeStamp());
    log.setType(CDBLogType::LT_CommentCreated);
    log.setSpaceID(m_Space->getSpaceID());
    log.setUserID(member.m_UserID);
    log.setDeviceID(member.m_DeviceID);
    log.setAddressID(member.m_AddressID);
    log.setParentLogID(causeLog.getID());
    log.addMeta(CDBLogMetaType::LMT_FileID, version.getFileID());
    log.addMeta(CDBLogMetaType::LMT_VersionID, version.getID());
    log.addMeta(CDBLogMetaType::LMT_CommentID, commentID);
    log.setDetailString(0, file.getPath());
    log.setDetailString(1, file.getName());
    log.setDetailString(2, view.getComment());
    if (!log.insert()) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The log ID is available only after the insert and has to be in the header before
    // insertEventOut() takes the event.
    event.m_Header.setLogID(log.getID());
    if (!insertEventOut(event))
        return false;
    // An empty receiver list is normal here but an error inside sendCommentAsEmail(), hence the
    // test before the call. A mail that cannot be handed over also keeps the comment from being
    // committed.
    if (!emailUsers.isEmpty() && !sendCommentAsEmail(file, version, commentID, view.getComment(), emailUsers))
        KM_FSDB_RETURN(Error);
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);
    KM_FSDB_RETURN(Success);
}

// Composes the mail and hands it to the sender. A version ID of 0 selects the Space form, which
// names no file and passes 0 as the file ID.
bool CFSDBOperations::sendCommentAsEmail(const CDBFile &file, const CDBVersion &targetVersion, quint32 commentID,
    const QString &comment, const QStringList &users)
{
    // The empty version of a Space comment passes: it has no ID by design.
    if (!targetVersion.isValid(false) && !(targetVersion.getID() == 0 && targetVersion.getSpaceID() != 0)) {
        kmPrintAssert("targetVersion.isValid()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (commentID == 0) {
        kmPrintAssert("commentID", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (comment.isEmpty()) {
        kmPrintAssert("!comment.isEmpty()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    if (users.isEmpty()) {
        kmPrintAssert("!users.isEmpty()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    bool ok = false;
    CSpaceManager *manager = sSpaceManager();
    // `ok` stays false when there is no manager, so the one check below covers both a missing
    // manager and an unknown Space.
    const QString spaceName = manager ? manager->getSpaceNameForSpace(targetVersion.getSpaceID(), &ok) : QString();
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    QString subject;
    QString body;
    quint32 fileID = 0;
    if (targetVersion.getID() != 0) {
        // Callers may pass an empty file; the row is then loaded through the version's file ID
        // into this copy, as the mail needs its name and path.
        CDBFile named = file;
        if (named.getID() == 0) {
            named = CDBFile::getEntryByID(targetVersion.getFileID(), &ok);
            if (!ok || named.getID() == 0) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
        }
        fileID = named.getID();
        CPath pathAndName = named.getPath() == QLatin1String("/") ? CPath(named.getName())
                                                                  : CPath(named.getPath()).append(CPath(named.getName()));
        // Both values go into a single arg() call, which replaces the markers in one pass. A file
        // named "a%2.txt" therefore keeps its "%2" instead of having the Space name put there.
        subject = QCoreApplication::translate("CFSDBOperations", "Kavrimond notification for file %1 in Space %2",
            "SPACEFOLDER")
                      .arg(named.getName(), spaceName);
        // The comment is appended after arg() has run, so a "%1" typed by the user stays as
        // written.
        body = QCoreApplication::translate("CFSDBOperations", "Space:\t%1\nFile:\t%2\n\n", "SPACEFOLDER")
                   .arg(spaceName, pathAndName.absolutePathAndName(false, false))
            + comment;
    } else {
        subject = QCoreApplication::translate("CFSDBOperations", "Kavrimond notification in Space %2", "SPACEFOLDER")
                      .arg(spaceName);
        body = QCoreApplication::translate("CFSDBOperations", "Space:\t%1\n\n", "SPACEFOLDER").arg(spaceName) + comment;
    }
    CSendMessage *sender = CSendMessage::instance();
    if (!sender
        || !sender->sendEmail(CSendMessage::NT_Comment, targetVersion.getSpaceID(), fileID, targetVersion.getID(),
            commentID, subject, body, users, true))
        KM_FSDB_RETURN(Error);
    KM_FSDB_RETURN(Success);
}
