/*
 * Turns a Space's queued outgoing events into one message file plus the upload entries that belong
 * to it. A caller first asks shouldPrepareTransfer(), which agrees or reschedules the task, and
 * then calls process(). That method copies the queued rows, lets handleBlob() and handlePublish()
 * collect uploads for the content the events refer to, and appends the events' bytes to a buffer.
 * The buffer is written to a file before commitTransfers() registers the uploads and deletes the
 * consumed rows in one transaction. The file must exist before that commit and is removed again
 * when the commit fails.
 */
#include "transfer/MessageBuilder.h"

#include <algorithm>

#include <QDataStream>
#include <QVector>

#include "RegServerCom/RegServer.h"
#include "core/GlobalIDGenerator.h"
#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/UserDataCrypter.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "sync/ArchiveManager.h"
#include "sync/FSDBOperations.h"
#include "sync/WorkingCacheManager.h"
#include "transfer/MessageCrypter.h"
#include "transfer/TransferManager.h"
#include "transfer/UploadResource.h"

namespace {

// At most this many events go into one message.
constexpr unsigned int messageBuilderMaxEvents = 2000;
// A young first event waits for more events to join it.
constexpr qint64 messageBuilderQuietMs = 3000;
// Delay before the next look when no transfer may be created at present.
constexpr quint64 messageBuilderNotRunnableMs = 60000;
// Delay when the queue holds nothing to send.
constexpr quint64 messageBuilderIdleMs = 180000;
// How often a first event stamped ahead of the clock is looked at again.
constexpr quint64 messageBuilderWaitMs = 2000;
constexpr quint64 messageBuilderFailureMs = 30000;

} // namespace

CMessageBuilder::CMessageBuilder(CSpace *space, CTask *task, CTransferTypes::Type type)
    : m_Space(space)
    , m_Task(task)
    , m_Type(type)
{
}

CMessageBuilder::~CMessageBuilder() = default;

CTransferTypes::Type CMessageBuilder::queueType(CTransferTypes::Type kind)
{
    // Every kind but the snapshot kind maps to the plain message queue. process(),
    // commitTransfers() and dropUnreadableEvents() all derive the queue from here, so rows are
    // deleted from the same queue they were read from. The value also serves as the transfer type
    // of the message's own upload.
    return kind == CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE ? CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE
                                                                : CTransferTypes::DB_TRANSFEROUT_MESSAGE;
}

bool CMessageBuilder::isRunnable()
{
    // The arguments leave out the expiry check and mark the call as coming from within
    // performTask().
    if (m_Task)
        return m_Task->isRunnable(false, true);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    return m_Space->isMessageBuilderRunnable();
}

bool CMessageBuilder::isTransferOutRunnableAndOk()
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    return m_Space->shouldCreateTransferOut();
}

bool CMessageBuilder::shouldPrepareTransfer()
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    // A missing task is reported but does not change the answer: the method still returns true or
    // false as usual, only nothing gets rescheduled.
    if (!m_Task)
        kmPrintAssert("m_Task", __FILE__, __LINE__, nullptr);
    const auto reschedule = [this](quint64 ms) {
        if (m_Task)
            m_Task->schedule(ms);
    };
    if (!isTransferOutRunnableAndOk()) {
        reschedule(messageBuilderNotRunnableMs);
        return false;
    }
    // Snapshot messages skip the tests of queue size and event age below, so they are not held
    // back for more events to join.
    if (m_Type == CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE)
        return true;
    // Outside these two phases the quiet window does not apply either. The queue has not been
    // looked at yet, so it may be empty; process() then finds no rows and sets `more` to false.
    const CSpace::Phase phase = m_Space->getPhase();
    if (phase != CSpace::P_ACTIVE && phase != CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS)
        return true;

    CDBAPI api;
    CDBQuery summary = api.getFirstEventOutAndMaxMessageSize(m_Space->getSpaceID(), queueType(m_Type));
    if (!summary.next()) {
        reschedule(messageBuilderIdleMs);
        return false;
    }
    const qint64 size = summary.valueAsLongLong(QStringLiteral("Size"), nullptr, true);
    if (size <= 0) {
        reschedule(messageBuilderIdleMs);
        return false;
    }
    // Enough is queued to fill a message, so waiting for more gains nothing. A size of 262144
    // builds at once, while 262143 still goes through the age test below.
    if (size > MaxMessageBytes)
        return true;
    CEvent first;
    // A first event that cannot be read has no age to wait for, and waiting
    // would hold every event behind it for good: building takes it off the
    // queue (alone, or with the message of the readable events behind it).
    if (!first.loadEvent(summary.valueAsByteArray(QStringLiteral("Event"), nullptr, true)))
        return true;
    // A first event stamped ahead of the clock (the clock was set back)
    // holds building until the clock has passed it.
    const QDateTime due = first.getEventTimeStamp().addMSecs(messageBuilderQuietMs);
    const QDateTime now = CClock::instance()->now();
    // The comparison is strict: at exactly the due time the event still waits, and the extra
    // millisecond added below makes the next look fall after it.
    if (due < now)
        return true;
    // Woken just past the due time, not on a fixed beat: a beat would add up
    // to its own length on top of the quiet window. A due time further off
    // than the window itself is a stamp ahead of the clock, looked at again
    // on the beat.
    const qint64 untilPastDue = now.msecsTo(due) + 1;
    // With a first event stamped 1000 ms ago, the due time is 2000 ms away and the task wakes in
    // 2001 ms. With one stamped 60 s ahead, it is 63000 ms away, more than the 3001 allowed, so
    // the task looks again after 2000 ms.
    reschedule(untilPastDue <= messageBuilderQuietMs + 1 ? quint64(untilPastDue) : messageBuilderWaitMs);
    return false;
}

bool CMessageBuilder::process(bool &more)
{
    // Only an empty queue turns this to false. After a built message, a dropped batch or an early
    // stop it stays true, and the caller is expected to check its own state before calling again.
    more = true;
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    const quint32 spaceID = m_Space->getSpaceID();
    const CTransferTypes::Type messageType = queueType(m_Type);
    // The message gets its global ID now, as the file name is derived from it later, but its size
    // stays 0 until all events are in the buffer.
    CUploadResource message(0, CGlobalIDGenerator::instance()->createGlobalID(), spaceID,
        QVector<unsigned int>(), 0, messageType, CDBTransferOutFlag::Flags(), QByteArray(), QByteArray());

    CDBAPI api;
    CDBQuery rows = api.getAllEventOutAsc(spaceID, messageType, 0);
    QList<QPair<unsigned int, QByteArray>> queued;
    // The limit applies to rows read, not to events written, so unreadable rows count towards it
    // too. Rows beyond it stay queued for the next call.
    while (rows.next() && queued.size() < int(messageBuilderMaxEvents)) {
        queued << qMakePair(rows.valueAsUInt(QStringLiteral("ID"), nullptr, true),
            rows.valueAsByteArray(QStringLiteral("Event"), nullptr, true));
    }
    // The rows are held in memory from here on, and the query is released before blobs are
    // prepared and before the same table is changed.
    rows.clear();
    if (queued.isEmpty()) {
        more = false;
        return true;
    }

    QByteArray buffer;
    QSet<QByteArray> blobIDs;
    QList<CUploadResource> uploads;
    // These four values decide what leaves the queue. Take rows 10 and 12 readable, 11 and 13 not:
    // after the loop lastEventID is 12, consumed is 3 (row 11 goes along with its neighbours),
    // readRows is 4 and `unreadable` holds only 13. Row 13 stays queued and is met again by the
    // next run.
    unsigned int lastEventID = 0;
    int consumed = 0;
    int readRows = 0;
    QList<unsigned int> unreadable;
    bool stoppedEarly = false;
    for (const QPair<unsigned int, QByteArray> &row : qAsConst(queued)) {
        // Stopping here is no failure: the events already in the buffer still become a message,
        // and the rest wait in the queue.
        if (!isRunnable()) {
            stoppedEarly = true;
            break;
        }
        // The size is tested before an event is added. A buffer of 262143 bytes takes one more
        // event whatever its length; one of 262144 bytes is closed.
        if (!isTransferOutRunnableAndOk() || buffer.size() > MaxMessageBytes) {
            stoppedEarly = true;
            break;
        }
        ++readRows;
        CEvent event;
        if (!event.loadEvent(row.second)) {
            KM_CRITICAL << "Builder ignoring event that cannot be unpacked!" << row.first;
            unreadable << row.first;
            continue;
        }
        // The row's ID becomes the event's ID before the event is stored, so the bytes in the
        // message carry it.
        event.m_Header.setEventID(row.first);
        const CEventType::EventType type = event.getEventType();
        if (type == CEventType::ET_NewFileVersion || type == CEventType::ET_CreateFileVersion
            || type == CEventType::ET_CreateSnapshot) {
            // A blob that cannot be prepared fails the whole message, because otherwise the event
            // would be sent without the content it refers to. No message file has been written at
            // this point and all rows are still queued.
            if (!handleBlob(event, row.second, blobIDs, uploads))
                return false;
        } else if (type == CEventType::ET_SetPublishData) {
            // The upload is given the row's original bytes, while decryptPublishData() changes
            // only the loaded event. The message thus carries the plain values and the upload
            // entry keeps the stored form.
            if (!handlePublish(event, row.second, blobIDs, uploads))
                return false;
            if (!decryptPublishData(event)) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
        }
        // Task synchronization events keep their database form because
        // CMessageCrypter::updateEventTimestamps() takes them out of a message again instead of
        // passing them on in the web form.
        const QByteArray bytes
            = type == CEventType::ET_TaskSynchronization ? event.storeForDB() : event.storeForWeb();
        // An event that loads but yields no bytes is treated like an unreadable one, since
        // appending nothing and still counting it as sent would lose it without a trace in the
        // log.
        if (bytes.isEmpty()) {
            KM_CRITICAL.noquote() << "Builder ignoring event that cannot be stored for web" << event.toString();
            unreadable << row.first;
            continue;
        }
        buffer += bytes;
        // Both values move only once the bytes are in the buffer. Unreadable rows before this one
        // are covered by the deletion up to lastEventID, so they no longer need dropping on their
        // own.
        lastEventID = row.first;
        consumed = readRows;
        unreadable.clear();
    }

    if (buffer.isEmpty()) {
        // Only unreadable events were read: they leave the queue on their
        // own, or the next run would meet them again and again.
        if (!stoppedEarly && !unreadable.isEmpty())
            return dropUnreadableEvents(unreadable);
        return true;
    }

    message.setSize(buffer.size());
    // Room in the working cache is reserved before the file is written; when it is refused, the
    // method fails with nothing on disk for the message.
    CWorkingCacheReservation reservation(m_Task,
        CUploadResourceData::getReservationSize(messageType, message.getSize()), CWorkingCacheReservation::RT_Transfer);
    if (!reservation.isConfirmed())
        return false;
    CResourceReservation messageClaim(message.getGlobalID());
    if (!messageClaim.isConfirmed()) {
        kmPrintAssert("messageResourceReservation.isConfirmed()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CPath path = m_Space->getTransferOutPath(QString::fromLatin1(message.getGlobalID()));
    // The file is made known to the reservation before it is created.
    reservation.addFiles({path});
    CFile file;
    file.setFileName(path);
    CMessageCrypter crypter(file);
    if (!crypter.writeUnencryptedMessageFile(buffer, path)) {
        CFile::remove(path);
        KM_ERROR << "Failed to write message file. Space:" << spaceID << "Events:" << queued.size();
        return false;
    }
    // The size is read through CEncryptedFile so that it is comparable with the plain message size
    // even when the file is stored encrypted. A mismatch is reported but does not stop the build.
    if (CEncryptedFile(path).size() != message.getSize())
        kmPrintAssert("file.size() == message.getSize()", __FILE__, __LINE__, nullptr);
    // The total counts what lies on disk, as the removal subtracts it: with
    // local encryption that is more than the message's plain size.
    const qint64 messageOnDisk = CWorkingCacheManager::transferPackageSize(path);
    reservation.moveReservationToTransfer(reservation.getSize(), 0, 0, messageOnDisk);
    messageClaim.release();

    // Smaller uploads come first, and the stable sort keeps event order among equal sizes: 500,
    // 20, 500 becomes 20, 500, 500 with the two larger ones in their old order. The message is
    // appended after sorting, so it stays last even when it is smaller than the blobs.
    std::stable_sort(uploads.begin(), uploads.end(),
        [](const CUploadResource &a, const CUploadResource &b) { return a.getSize() < b.getSize(); });
    uploads << message;
    // On failure the file has no upload entry that would ever remove it, so it is deleted here and
    // the amount just added to the transfer total is taken off again.
    if (!commitTransfers(lastEventID, uploads, consumed)) {
        CFile::remove(path);
        if (CWorkingCacheManager *cache = CKernel::sWorkingCacheManager())
            cache->decreaseTransferPackageSize(0, 0, messageOnDisk);
        return false;
    }
    // The uploads are already committed, so leaving this call out while the upload task has
    // problems loses nothing.
    if (!m_Space->isTransferOutHavingProblems())
        m_Space->scheduleTransferOutAsap();
    return true;
}

bool CMessageBuilder::handleBlob(
    CEvent &event, const QByteArray &queued, QSet<QByteArray> &blobIDs, QList<CUploadResource> &uploads)
{
    // Each event type belongs to one kind of builder: snapshots to the snapshot kind, file
    // versions to the message kind. An event in the wrong queue fails the message and stays
    // queued.
    const bool snapshot = event.getEventType() == CEventType::ET_CreateSnapshot;
    if (snapshot && m_Type != CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE) {
        kmPrintAssert("m_Type == CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!snapshot && m_Type != CTransferTypes::DB_TRANSFERIN_MESSAGE) {
        kmPrintAssert("m_Type == CTransferTypes::DB_TRANSFERIN_MESSAGE", __FILE__, __LINE__, nullptr);
        return false;
    }
    const quint32 spaceID = m_Space->getSpaceID();
    const QByteArray resourceID = snapshot ? event.m_CreateSnapshotEvent.getResourceGlobalID()
                                           : event.m_CreateFileVersionEvent.getResourceGlobalID();
    const qint64 eventSize
        = snapshot ? event.m_CreateSnapshotEvent.getSize() : event.m_CreateFileVersionEvent.getSize();
    const CTransferTypes::Type type
        = snapshot ? CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB : CTransferTypes::DB_TRANSFEROUT_BLOB;
    // Only a snapshot blob keeps the queued event with its upload. The size given here is the
    // event's own figure and is replaced once the encrypted size is known.
    CUploadResource blob(0, resourceID, spaceID, QVector<unsigned int>(), eventSize, type,
        CDBTransferOutFlag::Flags(), QByteArray(), snapshot ? queued : QByteArray());

    // Several events may refer to the same resource. Returning true lets the event into the
    // message without a second upload of the blob.
    if (blobIDs.contains(resourceID))
        return true;
    CTransferManager *manager = CTransferManager::instance();
    // The upload exists from an earlier message. Remembering the ID spares later events in this
    // run the same question.
    if (manager && manager->isBlobUploadScheduled(spaceID, resourceID)) {
        blobIDs.insert(resourceID);
        return true;
    }
    // The encrypted size is not known before prepareForUpload(), so the reservation is based on
    // the size in the event.
    const qint64 reserved = CUploadResourceData::getReservationSize(type, eventSize);
    CWorkingCacheReservation reservation(m_Task, reserved, CWorkingCacheReservation::RT_Transfer);
    if (!reservation.isConfirmed())
        return false;
    CResourceReservation claim(resourceID);
    if (!claim.isConfirmed())
        return false;
    if (CSpaceManager *spaces = CKernel::sSpaceManager())
        reservation.addFiles({spaces->getTransferPathForSpace(spaceID, false, QString::fromLatin1(resourceID))});
    CArchiveManager *archive = CKernel::sArchiveManager();
    QByteArray md5;
    bool toUpload = true;
    qint64 encryptedSize = 0;
    if (!archive
        || !archive->prepareForUpload([this] { return isRunnable(); }, spaceID, resourceID, md5, toUpload,
            encryptedSize)) {
        KM_CRITICAL << "failed to prepareForUpload" << resourceID;
        return false;
    }
    // From here on the blob counts with its encrypted size, which is also what process() sorts by.
    blob.setSize(encryptedSize);
    blob.setBlobMD5(md5);
    reservation.moveReservationToTransfer(reserved, 0, encryptedSize, 0);
    // The server has the content already: the event still goes into the message, but no upload is
    // added.
    if (!toUpload) {
        KM_LOG << "blob already on server" << resourceID;
        blobIDs.insert(resourceID);
        return true;
    }
    // The versions sharing this package are attached to the upload. Without a cache the list stays
    // empty and the upload goes ahead.
    if (!snapshot) {
        if (CGuiItemCache *cache = CGuiItemCache::instance())
            blob.setVersionIDs(cache->getVersionsInPackage(resourceID, true));
    }
    uploads << blob;
    blobIDs.insert(resourceID);
    return true;
}

bool CMessageBuilder::handlePublish(
    CEvent &event, const QByteArray &queued, QSet<QByteArray> &blobIDs, QList<CUploadResource> &uploads)
{
    if (m_Type != CTransferTypes::DB_TRANSFERIN_MESSAGE) {
        kmPrintAssert("m_Type == CTransferTypes::DB_TRANSFERIN_MESSAGE", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CSetPublishDataEvent &view = event.m_SetPublishDataEvent;
    const bool published = view.isPublished();
    // Withdrawing a publication without touching its expiry time or flags needs no upload; the
    // event in the message is enough.
    if (!published && !view.hasPublishExpiryTime() && !view.hasPublishFlags())
        return true;
    bool ok = false;
    const CDBVersion version = CDBVersion::getEntryByGlobalID(view.getVersionGlobalID(), &ok);
    if (!ok) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CDBFile file = CDBFile::getEntryByID(version.getFileID(), &ok);
    if (!ok || !file.isValid(true)) {
        kmPrintAssert("ok && targetFile.isValid()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const quint32 spaceID = m_Space->getSpaceID();
    // Here the event is known to change the expiry time or the flags. The entry has size 0 and no
    // file, so it needs neither a reservation nor a claim.
    if (!published) {
        uploads << CUploadResource(0, version.getGlobalID(), spaceID, QVector<unsigned int>(), 0,
            CTransferTypes::DB_TRANSFEROUT_PUBLISHMETA, CDBTransferOutFlag::Flags(), QByteArray(), queued);
        blobIDs.insert(version.getGlobalID());
        return true;
    }
    CWorkingCacheReservation reservation(m_Task, version.getSize(), CWorkingCacheReservation::RT_Transfer);
    if (!reservation.isConfirmed())
        return false;
    CResourceReservation claim(version.getGlobalID());
    if (!claim.isConfirmed())
        return false;
    CSpaceManager *spaces = CKernel::sSpaceManager();
    if (!spaces)
        return false;
    const CPath path = spaces->getTransferPathForSpace(spaceID, false, QString::fromLatin1(version.getGlobalID()));
    if (!path.isEmpty())
        reservation.addFiles({path});
    // An upload of a published version needs a file of its own in the transfer folder; getBlob()
    // has to deliver it there before the entry is added.
    CFSDBOperations operations(m_Space, m_Task);
    if (path.isEmpty() || !operations.getBlob(version, file, path, true))
        return false;
    // Counted as the upload will remove it: by its size on disk (larger than
    // the version when the outgoing folder is locally encrypted).
    reservation.moveReservationToTransfer(CUploadResourceData::getReservationSize(
                                              CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB, version.getSize()),
        0, CWorkingCacheManager::transferPackageSize(path), 0);
    // The entry carries the version's own size and fingerprint, whereas the cache total above was
    // raised by the size on disk. The two may differ and must not be swapped.
    uploads << CUploadResource(0, version.getGlobalID(), spaceID, QVector<unsigned int> {version.getID()},
        version.getSize(), CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB, CDBTransferOutFlag::Flags(),
        version.getFingerprint(), queued);
    blobIDs.insert(version.getGlobalID());
    return true;
}

bool CMessageBuilder::decryptPublishData(CEvent &event)
{
    CSetPublishDataEvent &view = event.m_SetPublishDataEvent;
    // A field that is present but empty counts as absent, so it is left as it is and not handed to
    // the decrypter.
    const bool hasKey = view.hasPublishEncryptionKey() && !view.getPublishEncryptionKey().isEmpty();
    const bool hasPath = view.hasPublishShortUrlPath() && !view.getPublishShortUrlPath().isEmpty();
    if (!hasKey && !hasPath)
        return true;
    const CRegServer *login = CKernel::sRegServer();
    CUserDataCrypter crypter(login ? login->getRegUserName() : QString());
    if (hasKey) {
        QByteArray plain;
        if (!crypter.decrypt(&CTask::isApplicationRunning, view.getPublishEncryptionKey(), plain))
            return false;
        // Each value is replaced only after it was decrypted. If the path then fails, the event is
        // left half converted, which does no harm because process() gives up the message and the
        // row in the queue is unchanged.
        view.setPublishEncryptionKey(plain);
    }
    if (hasPath) {
        QByteArray plain;
        if (!crypter.decrypt(&CTask::isApplicationRunning, view.getPublishShortUrlPath(), plain))
            return false;
        view.setPublishShortUrlPath(plain);
    }
    return true;
}

bool CMessageBuilder::dropUnreadableEvents(const QList<unsigned int> &ids)
{
    QStringList names;
    for (unsigned int id : ids)
        names << QString::number(id);
    KM_CRITICAL.noquote() << "Dropped outgoing events that cannot be sent. Space:" << m_Space->getSpaceID()
                          << "IDs:" << names.join(QLatin1Char(','));
    CDBTransactionGuard transaction;
    // The deletion covers everything up to the last ID, not the listed IDs one by one. That fits
    // because process() calls this only when every row it read was unreadable: for 7, 8 and 9 it
    // deletes up to 9. The list must not be empty, as last() needs an element.
    if (!transaction.begin() || !CDBAPI().deleteEventOut(m_Space->getSpaceID(), queueType(m_Type), ids.last()))
        return false;
    return transaction.commit();
}

bool CMessageBuilder::commitTransfers(
    unsigned int lastEventId, QList<CUploadResource> &uploads, int expectedEvents)
{
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    // The message itself is part of the list, so an empty one means a mistake by the caller; going
    // on would delete events without sending them.
    if (uploads.isEmpty()) {
        kmPrintAssert("!res.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    const quint32 spaceID = m_Space->getSpaceID();
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    CTransferManager *manager = CTransferManager::instance();
    // Registering and deleting share the transaction. Each return before commit() gives up both,
    // so events do not leave the queue without their uploads, nor the reverse.
    if (!manager || !manager->uploadMessageAndBlobs(spaceID, uploads))
        return false;
    int deleted = 0;
    if (!CDBAPI().deleteEventOut(spaceID, queueType(m_Type), lastEventId, &deleted))
        return false;
    // The message carries exactly the events it read: a row that stayed
    // behind would be sent twice.
    if (expectedEvents >= 0 && deleted != expectedEvents) {
        KM_WARNING << "Outgoing events changed while a message was built. Space:" << spaceID
                   << "Read:" << expectedEvents << "Deleted:" << deleted;
        return false;
    }
    return transaction.commit();
}
