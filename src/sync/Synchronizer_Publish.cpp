/*
 * Applies publication and comment events to the local database and tells the rest of the program
 * about the result. Both event handlers check the event, find the version it names, change the row
 * inside a transaction, add a history entry unless the event is this device's own read-back, queue
 * events made through the GUI or API for sending, and emit signals once the commit has succeeded.
 * A return before the commit gives up the row, the entry and the outgoing event together. The
 * deletion of a published version takes a shorter path, which works on the current deletion event
 * and opens no transaction itself.
 */
#include "sync/Synchronizer.h"

#include "core/Space.h"
#include "core/SpaceUser.h"
#include "cryptography/LocalCrypter.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBLog.h"
#include "db/DBPublishedVersion.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "db/DBVersion.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/QDateTimeConverter.h"
#include "transfer/TransferManager.h"

// Publications and comments. A version is published, its publish data
// changed, and unpublished (also by the deletion of the version); its
// blob is deleted on the server only by the device whose own unpublish or
// deletion comes back from the log. A comment is inserted once and deleted
// once.
//
//   GUI publish, content not here --> row + entry committed, download asked,
//     WaitForDownload --> (download done) same event again, naming its
//     entry --> forwarded once
//
// Keys and short paths arrive encrypted for the sender's side and are stored
// under this installation's local key.

QByteArray recrypt(const QByteArray &value)
{
    // An absent key or short path stays absent instead of turning into an encrypted empty string.
    if (value.isEmpty())
        return value;
    CLocalCrypter crypter;
    const auto goOn = [] { return true; };
    QByteArray plain;
    // When either step fails the value is returned as it came, so callers get no error from here
    // and store what they are given.
    if (!crypter.decrypt(goOn, value, plain))
        return value;
    QByteArray encrypted;
    if (!crypter.encrypt(goOn, plain, encrypted))
        return value;
    return encrypted;
}

// The event's flags choose one of three changes: publish, unpublish, or new expiry time and flags
// for a version already published. An event with none of these changes no row and adds no entry,
// but it still commits and signals the version as changed.
bool CSynchronizer::processSetPublishData()
{
    if (!enterHandler())
        return false;
    CSetPublishDataEvent &view = m_Event.m_SetPublishDataEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    CSpace *space = m_SynchronizerSpace;
    const quint32 spaceID = space->getSpaceID();
    const bool guiOrApi = m_Event.m_Header.isGuiOrApiEvent();
    const bool ownReadBack = m_Event.m_Header.isOwnReadBackEvent(spaceID);

    bool ok = false;
    CDBVersion targetVersion = CDBVersion::getEntryByGlobalID(view.getVersionGlobalID(), &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // A version unknown here is skipped rather than treated as an error, unlike a failed lookup.
    if (targetVersion == CDBVersion::s_Empty) {
        kmPrintAssert("!targetVersion.isEmpty()", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Skip);
    }
    // A failed file lookup is tolerated, because the file mostly supplies the path and name for
    // the history. Only a publication made through the GUI or API needs a valid file, and it
    // checks for one below.
    CDBFile targetFile = CDBFile::getEntryByID(targetVersion.getFileID(), &ok);
    if (!ok)
        targetFile = CDBFile();

    // Publishing wins when both flags are set, so the two constants are never true together.
    const bool publish = view.isPublished();
    const bool unpublish = !publish && view.isUnPublished();
    QByteArray publisher = view.getPublisherID();
    // A change of expiry or flags may come without a publisher. For a publish or unpublish it is
    // reported, and the sender of the event stands in.
    if (publisher.isEmpty()) {
        if (view.isPublished() || view.isUnPublished())
            kmPrintAssert("!ev.isPublished() && !ev.isUnPublished()", __FILE__, __LINE__, nullptr);
        publisher = m_Event.getUserGlobalID();
    }

    CDBTransactionGuard transaction;
    // The transaction starts before the row is read, so the comparison with the row's times and
    // the writes that follow belong to one unit.
    if (!transaction.begin())
        KM_FSDB_RETURN(Error);
    CDBPublishedVersion published = CDBPublishedVersion::getEntryByVersionID(targetVersion.getID(), false, &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The lambda holds the row by reference and takes the publish flags from it, but the expiry
    // time from the event. It must therefore run after the new flags are set on the row, or the
    // history would show the old ones.
    const auto newEntry = [&](CDBLogType::LogType type) {
        CDBLog entry;
        entry.setType(type);
        entry.addMeta(CDBLogMetaType::LMT_FileID, targetVersion.getFileID());
        entry.addMeta(CDBLogMetaType::LMT_VersionID, targetVersion.getID());
        if (type != CDBLogType::LT_VersionUnpublished && view.hasPublishExpiryTime())
            entry.addMeta(CDBLogMetaType::LMT_PublishExpiryTime,
                quint64(CQDateTimeConverter::convertQDateTimeToInt64(view.getPublishExpiryTime())));
        if (view.hasPublishFlags() && type != CDBLogType::LT_VersionUnpublished)
            entry.addMeta(CDBLogMetaType::LMT_PublishFlags, quint64(int(published.getPublishFlags())));
        entry.setDetailString(0, targetFile.getPath());
        entry.setDetailString(1, targetFile.getName());
        return entry;
    };
    // An own read-back adds no entry, since the history got one when the change was made on this
    // device. That case counts as success, so callers treat false purely as failure.
    const auto writeEntry = [&](CDBLogType::LogType type) {
        if (ownReadBack)
            return true;
        CMember member;
        if (!findEventSender(member))
            return false;
        CDBLog entry = newEntry(type);
        return insertEventActivity(entry, member);
    };

    // This device's own publish or unpublish, read back from the log: it
    // was applied when it was made. A row already at its state, or at a
    // later one, stays as it is (the row would go back for a while).
    if (ownReadBack && (publish || unpublish) && !published.isEmpty()) {
        // Example: published at 10:00 and withdrawn at 10:05. The read-back of the publish finds a
        // withdrawal at or after 10:00, so it is superseded and the row stays withdrawn. The
        // read-back of the unpublish finds exactly 10:05, so it is unchanged and queues the blob's
        // deletion. Had the version been published again at 10:10, that same unpublish would be
        // superseded and the blob kept.
        const QDateTime at = view.getPublishTime();
        const QDateTime rowPublished = published.getPublishTime();
        const QDateTime rowWithdrawn = published.getDeleteTime();
        // A withdrawal counts when it is not earlier than the publication, so equal times mean
        // withdrawn.
        const bool withdrawn = rowWithdrawn.isValid() && rowWithdrawn >= rowPublished;
        bool unchanged = false;
        bool superseded = false;
        // Without a valid time nothing can be compared. Both results stay false and the event is
        // applied like any other.
        if (at.isValid()) {
            if (publish) {
                superseded = rowPublished > at || (rowWithdrawn.isValid() && rowWithdrawn >= at);
                unchanged = !withdrawn && rowPublished == at;
            } else {
                // The comparison with the withdrawal is strict here, while the publish case uses
                // "at or after": an equal time is this very unpublish, which has to reach the
                // unchanged case to get its blob deleted.
                superseded = rowPublished > at || (rowWithdrawn.isValid() && rowWithdrawn > at);
                unchanged = withdrawn && rowWithdrawn == at;
            }
        }
        if (superseded || unchanged) {
            // The blob of an unpublish still goes with its read-back, unless
            // the version was published again since.
            if (unpublish && unchanged
                && !insertTransferDelete(
                    CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB, targetVersion.getGlobalID(), m_Event.storeForDB()))
                return false;
            // The row is untouched, but a queued blob deletion is kept only by this commit.
            if (!transaction.commit())
                KM_FSDB_RETURN(Error);
            KM_FSDB_RETURN(Success);
        }
    }

    // Remembers what was done, so that the matching signal can wait until the commit has
    // succeeded.
    enum { Published, Unpublished, MetaChanged, Nothing } change = Nothing;
    if (publish) {
        // A version published for the first time and one published again take the same path.
        // Clearing the deleter and the deletion time is what makes a withdrawn publication live
        // again.
        published.setSpaceID(targetVersion.getSpaceID());
        published.setFileID(targetVersion.getFileID());
        published.setVersionID(targetVersion.getID());
        published.setPublisherID(space->getDeviceIDByDeviceGlobalID(QString::fromLatin1(publisher), m_Event.getUserName()));
        published.setPublishFlags(view.getPublishFlags());
        published.setDeleterID(0);
        published.setPublishTime(view.getPublishTime());
        published.setExpiryTime(view.getPublishExpiryTime());
        published.setDeleteTime(QDateTime());
        published.setKey(recrypt(view.getPublishEncryptionKey()));
        published.setShortUrlPath(recrypt(view.getPublishShortUrlPath()));
        published.setPublishName(view.getPublishName());
        if (!published.commitDB(CDBPublishedVersion::CommitAuto))
            KM_FSDB_RETURN(Error);
        // A publication that waited for its content comes again naming the
        // entry of its first pass.
        const bool logged = guiOrApi && m_Event.m_Header.getLogID() != 0;
        if (!logged && !writeEntry(CDBLogType::LT_VersionPublished))
            return false;
        if (guiOrApi) {
            if (!targetFile.isValid(true)) {
                kmPrintAssert("ok && targetFile.isValid()", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
            // The content counts as present when the version is the file's current one on disk, is
            // flagged as archived offline, or is found by the archive check. That check runs last,
            // only if the first two fail.
            const bool local = targetVersion.getID() == targetFile.getCurrentVersionIDInFS()
                || targetVersion.testFlag(CDBVersionFlag::OfflineArchived) || checkVersionArchived(targetVersion);
            if (!local) {
                // The event is parked (with the entry's ID) until the
                // content has arrived; it is forwarded then.
                if (!scheduleDownloadBlob(targetVersion, true, true))
                    KM_FSDB_RETURN(Error);
                // The row and its entry are kept while the content is fetched. This pass ends
                // before any signal, so listeners hear of the publication when the event comes
                // again and finds the content here.
                if (!transaction.commit())
                    KM_FSDB_RETURN(Error);
                KM_FSDB_RETURN(WaitForDownload);
            }
            if (!insertEventOut(m_Event))
                return false;
        }
        change = Published;
    } else if (unpublish) {
        // There is nothing to withdraw, and nothing has been written in the transaction so far.
        if (published.isEmpty()) {
            kmPrintAssert("!publishedVersion.isEmpty()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Skip);
        }
        // Only the deleter and the deletion time change. The name, key and publication time stay
        // in the row, where the read-back check above compares the times.
        published.setDeleterID(space->getDeviceIDByDeviceGlobalID(QString::fromLatin1(publisher), m_Event.getUserName()));
        published.setDeleteTime(view.getPublishTime());
        if (!published.commitDB(CDBPublishedVersion::CommitAuto))
            KM_FSDB_RETURN(Error);
        if (!writeEntry(CDBLogType::LT_VersionUnpublished))
            return false;
        if (guiOrApi) {
            if (!insertEventOut(m_Event))
                return false;
            // Transfers of this blob that are still under way are cancelled at once, while its
            // deletion on the server waits for the read-back handled in the next branch.
            const QList<QByteArray> blob {targetVersion.getGlobalID()};
            if (CTransferManager *transfers = CTransferManager::instance()) {
                transfers->cancelBlobUploads(targetVersion.getSpaceID(), blob);
                transfers->cancelDownloads(targetVersion.getSpaceID(), blob);
            }
        } else if (ownReadBack
            && !insertTransferDelete(
                CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB, targetVersion.getGlobalID(), m_Event.storeForDB())) {
            return false;
        }
        change = Unpublished;
    } else if (view.hasPublishExpiryTime() || view.hasPublishFlags()) {
        if (published.isEmpty()) {
            kmPrintAssert("!publishedVersion.isEmpty()", __FILE__, __LINE__, nullptr);
            KM_FSDB_RETURN(Skip);
        }
        // Only what the event carries is changed: an event with just a new expiry time leaves the
        // flags as they were.
        if (view.hasPublishFlags())
            published.setPublishFlags(view.getPublishFlags());
        if (view.hasPublishExpiryTime())
            published.setExpiryTime(view.getPublishExpiryTime());
        if (!published.commitDB(CDBPublishedVersion::CommitAuto))
            KM_FSDB_RETURN(Error);
        if (!writeEntry(CDBLogType::LT_VersionPublishMetaChanged))
            return false;
        if (guiOrApi && !insertEventOut(m_Event))
            return false;
        change = MetaChanged;
    }

    // Signals follow the commit, so a listener that reads the database finds the new state and is
    // not told of a change that was rolled back.
    if (!transaction.commit())
        KM_FSDB_RETURN(Error);
    switch (change) {
    case Published:
        emit fileVersionPublished(published);
        break;
    case Unpublished:
        emit fileVersionUnpublished(targetVersion.getSpaceID(), targetVersion.getFileID(), targetVersion.getID());
        break;
    case MetaChanged:
        emit fileVersionPublishMetaChanged(published);
        break;
    case Nothing:
        break;
    }
    signalVersionChanged(targetVersion, Store);
    KM_FSDB_RETURN(Success);
}

// Withdraws the publication of a version that is being deleted. The current event must be a file
// version deletion, since the deleter and the time are read from it. No history entry is written
// and no signal is emitted here.
bool CSynchronizer::deletePublishedVersion(bool ownReadBack, const CDBVersion &version)
{
    CDeleteFileVersionEvent &view = m_Event.m_DeleteFileVersionEvent;
    if (!m_SynchronizerSpace || !view.isValid(&m_Event))
        KM_FSDB_RETURN(Error);
    QByteArray deleter = view.getVersionDeleterID();
    if (deleter.isEmpty()) {
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        deleter = m_Event.getUserGlobalID();
    }
    bool ok = false;
    CDBPublishedVersion published = CDBPublishedVersion::getEntryByVersionID(version.getID(), false, &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    // The version was not published, so its deletion needs nothing more here.
    if (published.isEmpty())
        return true;
    published.setDeleterID(
        m_SynchronizerSpace->getDeviceIDByDeviceGlobalID(QString::fromLatin1(deleter), m_Event.getUserName()));
    published.setDeleteTime(view.getVersionDeleteTime());
    if (!published.commitDB(CDBPublishedVersion::CommitAuto))
        KM_FSDB_RETURN(Error);
    if (!ownReadBack)
        return true;
    // The blob on the server goes with the event that would have
    // unpublished it.
    CEvent unpublish(CEventType::ET_SetPublishData);
    // The event is built only to be stored with the blob's deletion and is not queued for sending.
    // It carries the deleter as publisher and the version's deletion time as its publish time, the
    // same fields processSetPublishData reads for an unpublish.
    unpublish.m_Header.initHeader(version.getSpaceID());
    CSetPublishDataEvent &out = unpublish.m_SetPublishDataEvent;
    out.setVersionGlobalID(version.getGlobalID());
    out.setPublishName(published.getPublishName());
    out.setPublishTime(view.getVersionDeleteTime());
    out.setPublisherID(deleter);
    out.setUnPublished(true);
    return insertTransferDelete(
        CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB, version.getGlobalID(), unpublish.storeForDB());
}

// Inserts or deletes one comment, on a version or, when the event names no version, on the Space
// itself. The comment's global ID is looked up first, so an event that arrives twice does not
// insert a second comment.
bool CSynchronizer::processSetCommentData()
{
    if (!enterHandler())
        return false;
    CSetCommentDataEvent &view = m_Event.m_SetCommentDataEvent;
    if (!view.isValid(&m_Event))
        KM_FSDB_RETURN(Skip);
    CSpace *space = m_SynchronizerSpace;
    const quint32 spaceID = space->getSpaceID();
    const bool ownReadBack = m_Event.m_Header.isOwnReadBackEvent(spaceID);
    const bool guiOrApi = m_Event.m_Header.isGuiOrApiEvent();

    bool ok = false;
    CDBVersion targetVersion;
    CDBFile targetFile;
    const bool onVersion = !view.getVersionGlobalID().isEmpty();
    if (onVersion) {
        // The loader leaves its reason in the status: a skipped event counts as handled, anything
        // else as a failure.
        if (!loadEventVersion(view.getVersionGlobalID(), targetVersion))
            return m_Status == Skip;
        targetFile = CDBFile::getEntryByID(targetVersion.getFileID(), &ok);
        if (!ok)
            targetFile = CDBFile();
    } else {
        // A comment on the Space has no version or file, so these two stay empty apart from the
        // Space, and the code below can use them in both cases.
        targetVersion.setSpaceID(spaceID);
        targetFile.setSpaceID(spaceID);
    }

    CDBAPI api;
    CDBQuery known = api.getCommentByGlobalID(view.getCommentGlobalID());
    // Finding no row is a normal answer here, as for a new comment; only a failed query ends the
    // handler.
    if (!known.checkRows(CDBQuery::ZeroOrMore)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        KM_FSDB_RETURN(Error);
    }
    const bool exists = known.next();
    const quint32 knownID = exists ? known.value(QStringLiteral("ID")).toUInt() : 0;

    // The comment's ID is a parameter because a new comment has none until it is inserted, while a
    // deletion uses the ID found above.
    const auto entryFor = [&](CDBLogType::LogType type, quint32 commentID) {
        CDBLog entry;
        entry.setType(type);
        entry.addMeta(CDBLogMetaType::LMT_FileID, targetVersion.getFileID());
        entry.addMeta(CDBLogMetaType::LMT_VersionID, targetVersion.getID());
        entry.addMeta(CDBLogMetaType::LMT_CommentID, commentID);
        entry.setDetailString(0, targetFile.getPath());
        entry.setDetailString(1, targetFile.getName());
        return entry;
    };

    if (view.isCommented()) {
        // Applied before.
        if (exists)
            KM_FSDB_RETURN(Success);
        QByteArray commenter = view.getCommenterID();
        if (commenter.isEmpty()) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            commenter = m_Event.getUserGlobalID();
        }
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            KM_FSDB_RETURN(Error);
        quint32 commentID = 0;
        const QString text = view.getComment();
        // The insert hands back the new row's ID, which the entry, the email and the signals need,
        // so an ID of 0 is treated as a failure too.
        if (!api.insertComment(spaceID, targetVersion.getFileID(), targetVersion.getID(),
                space->getDeviceIDByDeviceGlobalID(QString::fromLatin1(commenter), m_Event.getUserName()),
                view.getCommentTime(), CDBCommentFlag::None, view.getCommentGlobalID(), text, commentID)
            || commentID == 0)
            KM_FSDB_RETURN(Error);
        if (!ownReadBack) {
            // The entry is the commenter's, whoever sent the event.
            CMember member;
            if (!space->getMemberByGlobalDeviceID(QString::fromLatin1(commenter), member)) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                KM_FSDB_RETURN(Error);
            }
            CDBLog entry
                = entryFor(onVersion ? CDBLogType::LT_CommentCreated : CDBLogType::LT_SpaceCommentCreated, commentID);
            entry.setDetailString(2, text);
            if (!insertEventActivity(entry, member))
                return false;
        }
        if (guiOrApi && CEventType::isGlobalEventType(m_Event.getEventType())) {
            if (!insertEventOut(m_Event))
                return false;
            // Emails go out only where the comment was made through the GUI or API. Members who
            // receive the event from the log do not send them again.
            const QStringList recipients = view.getEmailUsers();
            // Rolled back with the comment when it cannot be sent.
            if (!recipients.isEmpty() && !sendCommentAsEmail(targetFile, targetVersion, commentID, text, recipients))
                KM_FSDB_RETURN(Error);
        }
        if (!transaction.commit())
            KM_FSDB_RETURN(Error);
        if (onVersion) {
            emit fileVersionCommented(spaceID, targetVersion.getFileID(), targetVersion.getID(), commentID);
            signalVersionChanged(targetVersion, Store);
        } else {
            emit spaceCommented(spaceID, commentID);
        }
        KM_FSDB_RETURN(Success);
    }

    if (view.isUnCommented() && exists) {
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            KM_FSDB_RETURN(Error);
        // The deleter and the time come from the event itself, so the sender is recorded as the
        // one who deleted the comment, even if someone else wrote it.
        const quint32 deleterID = space->getDeviceIDByDeviceGlobalID(
            QString::fromLatin1(m_Event.getUserGlobalID()), m_Event.getUserName());
        if (!api.setCommentDeleted(knownID, deleterID, m_Event.getEventTimeStamp()))
            KM_FSDB_RETURN(Error);
        if (!ownReadBack) {
            CMember member;
            // The entry of a deletion belongs to the sender, whereas that of a new comment belongs
            // to the commenter.
            if (!findEventSender(member))
                return false;
            CDBLog entry
                = entryFor(onVersion ? CDBLogType::LT_CommentDeleted : CDBLogType::LT_SpaceCommentDeleted, knownID);
            if (!insertEventActivity(entry, member))
                return false;
        }
        // This comes before the commit, so a deletion that cannot be forwarded is not kept here
        // either.
        if (!forwardEvent())
            return false;
        if (!transaction.commit())
            KM_FSDB_RETURN(Error);
        if (onVersion) {
            emit fileVersionUncommented(spaceID, targetVersion.getFileID(), targetVersion.getID(), knownID);
            signalVersionChanged(targetVersion, Store);
        } else {
            emit spaceUncommented(spaceID, knownID);
        }
        KM_FSDB_RETURN(Success);
    }
    // A deletion of an unknown comment, or neither flag.
    KM_FSDB_RETURN(Success);
}
