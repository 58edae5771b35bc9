/*
 * Sends the queued uploads of one Space: messages, blobs, publications and deletions on the
 * server. performTask takes one upload after another from CTransferManager, claims its package and
 * passes it to the method for its type. Most outcomes end in handleTransferOutComplete, which
 * either completes the upload and removes its file or returns it to the queue. In WebDAV Spaces
 * ordinary blobs may first gather in the Run and go out together through sendBatch, ahead of any
 * later upload of another type. The Run owns the transfer object that the manager points to, so
 * handed-out uploads must be settled before it goes. A run that is still runnable at its end
 * usually picks the delay until the next one from how it went.
 */
#include "transfer/TransferOutTask.h"

#include <algorithm>
#include <list>
#include <memory>
#include <vector>

#include <QFileInfo>

#include "RegServerCom/RegServer.h"
#include "core/KMPv3TaskSynchronization.h"
#include "core/NetworkState.h"
#include "core/SoftLock.h"
#include "core/SoftLocks.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "cryptography/AESVerify.h"
#include "cryptography/EncryptedFile.h"
#include "cryptography/UserDataCrypter.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "events/Event.h"
#include "fs/File.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Optional.h"
#include "misc/Stopwatch.h"
#include "sync/FSDBOperations.h"
#include "sync/VersionCache.h"
#include "sync/WorkingCacheManager.h"
#include "transfer/HostTransfer.h"
#include "transfer/MessageCrypter.h"
#include "transfer/ParallelBlobTransfers.h"
#include "transfer/ProgressReference.h"
#include "transfer/TransferManager.h"
#include "transfer/UploadResource.h"

namespace {

// Delays before the next run, in milliseconds. The first, 5 minutes, applies when no upload is
// left to start, the second, 1 minute, when some remain but are held back for now. The other two,
// 30 seconds and 2 minutes, are lower limits after a failure.
constexpr quint64 transferOutNothingStartableMs = 300000;
constexpr quint64 transferOutHeldBackMs = 60000;
constexpr qint64 transferOutNetworkRetryMs = 30000;
constexpr qint64 transferOutOtherRetryMs = 120000;
// The fifth MD5 rejection in a row makes the blob be written anew.
constexpr qint32 transferOutMaxMd5Failures = 4;
// Blobs gathered per parallel lane before a batch is sent: a lane that is
// done takes the next blob at once, so a slow blob holds up no other lane.
constexpr int transferOutBatchPerLane = 8;
// The key kind of a Space key blob.
constexpr int transferOutSpaceKeyBlob = 1;

// Covers snapshot blobs too. The answer decides which working-cache total a file is taken from and
// whether repeated MD5 failures may delete it.
bool transferOutIsBlobKind(CTransferTypes::Type type)
{
    return type == CTransferTypes::DB_TRANSFEROUT_BLOB || type == CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB
        || type == CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB;
}

// Removes the local file of an upload and lowers the working-cache totals
// by its size.
void transferOutRemoveFile(CEncryptedFile &file, CTransferTypes::Type type)
{
    if (!file.exists())
        return;
    // Measured before the removal, since afterwards there is no file to measure. The totals are
    // lowered only if the removal worked, so they keep matching the disk.
    const qint64 size = CWorkingCacheManager::transferPackageSize(CPath(file.fileName()));
    if (!file.remove())
        return;
    if (CWorkingCacheManager *cache = CKernel::sWorkingCacheManager()) {
        const bool blob = transferOutIsBlobKind(type);
        // The second argument takes blob bytes, the third those of other packages: 4096 bytes of a
        // blob give 0, 4096, 0 and of a message 0, 0, 4096.
        cache->decreaseTransferPackageSize(0, blob ? size : 0, blob ? 0 : size);
    }
}

// Counts a running upload for the working cache while it lives.
class CTransferOutRunningUpload
{
public:
    // The cache is looked up once and remembered, so the destructor lowers the same counter that
    // was raised here. Without a cache nothing is counted.
    CTransferOutRunningUpload()
        : m_Cache(CKernel::sWorkingCacheManager())
    {
        if (m_Cache)
            ++m_Cache->m_ActiveUploads;
    }
    ~CTransferOutRunningUpload()
    {
        if (m_Cache)
            --m_Cache->m_ActiveUploads;
    }
    // A copy would lower the counter a second time for one increment. sendBatch can still keep
    // several in a std::list, which constructs its elements in place.
    Q_DISABLE_COPY(CTransferOutRunningUpload)

private:
    CWorkingCacheManager *m_Cache;
};

} // namespace

// A blob upload waiting in the run's batch, with the claim on its package
// and its local file, both held until it is settled.
struct CTransferOutBatchItem
{
    // Members are destroyed in reverse order, so the file object goes before the claim on its
    // package is given up. Both sit behind pointers, which lets an item move into and within the
    // vector without moving the objects themselves.
    CUploadResource upload;
    std::unique_ptr<CResourceReservation> claim;
    std::unique_ptr<CEncryptedFile> file;
};

// The locals of one run.
struct CTransferOutTask::Run
{
    // Shared by all server calls of the run. uploadInProgress gives its address to the manager,
    // which is why each upload put in progress has to be completed or stopped while the Run
    // exists.
    CHostTransfer facade {CHostTransfer::UploadProgress};
    CStopwatch stopwatch;
    // Of the last server call: 0 after a success.
    qint64 duration = 0;
    bool networkError = false;
    // Blob uploads sent at once (WebDAV Spaces; 1 sends each on its own).
    int parallel = 1;
    // Set by uploadBlob when the upload joined the batch instead of being sent.
    bool joinedBatch = false;
    std::vector<CTransferOutBatchItem> batch;
};

CTransferOutTask::CTransferOutTask(quint32 spaceID)
    : CSpaceTask(TaskTransferOut, spaceID, QStringLiteral("CTransferOutTask"), QString(), -1)
{
}

CTransferOutTask::~CTransferOutTask() = default;

bool CTransferOutTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    return isTransferRunnable(checkExpiry, calledFromPerform, true);
}

// With checkSpace false the network state and the state of the Space are left out, and just the
// task's own conditions count. Otherwise sync must be on, and a snapshot in progress holds uploads
// back.
bool CTransferOutTask::isTransferRunnable(bool checkExpiry, bool checkRunning, bool checkSpace) const
{
    if (!CSpaceTask::isRunnable(checkExpiry, checkRunning))
        return false;
    if (!checkSpace)
        return true;
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CNetworkState *network = CNetworkState::instance();
    if (!network || network->getSyncState() != CNetworkState::SS_On)
        return false;
    return m_TaskSpace->isTransferOutRunnable() && !m_TaskSpace->isSnapshotInProgress();
}

// An ordinary blob is no longer needed once its package has no version that is not deleted.
// Callers treat true as success, so that row and file go away. They ask before sending and again
// after a failed send, because the last version may be deleted in between.
bool CTransferOutTask::checkIsCancelUploadBlob(const QByteArray &globalID, CTransferTypes::Type type)
{
    if (type != CTransferTypes::DB_TRANSFEROUT_BLOB)
        return false;
    return !CDBAPI().hasNonDeletedVersionsInPackage(globalID);
}

// Every upload taken from the manager must be completed or stopped on each way out, or it stays
// marked as active. A false ok ends the loop and leads to a retry delay, whereas an empty queue
// ends it with ok still true.
void CTransferOutTask::performTask()
{
    if (!m_TaskSpace) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return;
    }
    CSpace *space = m_TaskSpace.data();
    CTransferManager *manager = CTransferManager::instance();
    if (!manager)
        return;
    Run run;
    // Other protocols keep parallel at 1, and uploadBlob then sends each blob on its own.
    if (space->getSpaceURL().logicalProtocol() == CTransferUrl::eDAV)
        run.parallel = CParallelBlobTransfers::configuredParallelTransfers();
    bool ok = true;
    // Uploads of a type this task does not know; handed back once the run
    // is over, so that the loop does not meet them again.
    QList<quint32> unknownTypes;
    while (ok) {
        // Asked before each upload, as the task may be stopped or the network switched off during
        // a long run. Batched blobs are handed back unsent, and nothing is scheduled on this path.
        if (!isRunnable(false, true)) {
            for (const CTransferOutBatchItem &item : run.batch)
                manager->uploadStopped(m_SpaceID, item.upload.getID());
            for (quint32 id : qAsConst(unknownTypes))
                manager->uploadStopped(m_SpaceID, id);
            return;
        }
        CUploadResource upload = manager->getNextUpload(m_SpaceID);
        if (upload == CUploadResource())
            break;
        const CTransferTypes::Type type = upload.getType();
        const QByteArray globalID = upload.getGlobalID();
        // Every upload after the batched blobs (above all the message that
        // names them) waits until they are stored; after a failed one the run
        // ends and it is handed back.
        if (!run.batch.empty() && type != CTransferTypes::DB_TRANSFEROUT_BLOB && !sendBatch(run)) {
            // sendBatch has already settled the batched blobs, including the failed ones, so only
            // the upload just fetched is left to hand back.
            manager->uploadStopped(m_SpaceID, upload.getID());
            ok = false;
            break;
        }
        // A failure to load is just reported here. For publishing uploads uploadBlob compares the
        // event with the upload and drops the job if they disagree.
        CEvent event(CEventType::ET_EndOfStream);
        if (!upload.getEvent().isEmpty()) {
            const bool loaded = event.loadEvent(upload.getEvent());
            if (!loaded || !event.isValid())
                kmPrintAssert("ok && event.isValid()", __FILE__, __LINE__, nullptr);
        }
        // Freed at the end of this pass, unless the upload joins the batch and the claim moves
        // along with it.
        auto claim = std::make_unique<CResourceReservation>(globalID);
        if (!claim->isConfirmed()) {
            // Someone else works on this package: it waits for a later run.
            KM_INFO << "Upload postponed, resource in use. Space:" << m_SpaceID << "GlobalID:" << globalID;
            manager->uploadStopped(m_SpaceID, upload.getID());
            ok = false;
            break;
        }
        // On the heap so that it can move into the batch. The reference below stays valid for the
        // handler calls, because the object itself keeps its address.
        auto filePtr = std::make_unique<CEncryptedFile>();
        CEncryptedFile &file = *filePtr;
        // The order of the enum matters: types from DB_TRANSFEROUT_PUBLISHMETA on get no file name
        // here, so a new type with a package must be placed before it.
        if (type < CTransferTypes::DB_TRANSFEROUT_PUBLISHMETA) {
            file.setFileName(space->getTransferOutPath(QString::fromLatin1(globalID)));
            if (file.exists()) {
                // An empty or unreadable file is removed so that the handlers see it as missing: a
                // blob can then be written anew, while a message without its file is dropped from
                // the queue.
                const qint64 size = file.size();
                if (size == 0) {
                    KM_CRITICAL << "Try to upload 0 Bytes" << globalID << int(type);
                    transferOutRemoveFile(file, type);
                } else if (size < 0) {
                    KM_CRITICAL << "error reading size" << globalID << int(type) << file.errorString()
                                << qt_error_string();
                    transferOutRemoveFile(file, type);
                }
            }
        }
        switch (type) {
        case CTransferTypes::DB_TRANSFEROUT_MESSAGE:
        case CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE:
            ok = uploadMessage(run, upload, file);
            break;
        case CTransferTypes::DB_TRANSFEROUT_BLOB:
        case CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB:
        case CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB:
        case CTransferTypes::DB_TRANSFEROUT_PUBLISHMETA:
            ok = uploadBlob(run, upload, file, event);
            break;
        case CTransferTypes::DB_TRANSFERDEL_BLOB:
        case CTransferTypes::DB_TRANSFERDEL_SNAPSHOTBLOB:
        case CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB:
            ok = deleteOnServer(run, upload, file, event);
            break;
        default:
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            unknownTypes << upload.getID();
            break;
        }
        // The flag is cleared at once so that it cannot apply to the next upload. From here on the
        // batch owns claim and file, and the local pointers are empty.
        if (run.joinedBatch) {
            run.joinedBatch = false;
            run.batch.push_back(CTransferOutBatchItem {upload, std::move(claim), std::move(filePtr)});
            // With 4 parallel transfers the batch goes out at 4 * 8 = 32 blobs.
            if (int(run.batch.size()) >= run.parallel * transferOutBatchPerLane)
                ok = sendBatch(run);
        }
    }
    // Blobs may still be waiting when the queue runs dry or when a later upload ended the loop,
    // for example because its package was in use. They are sent even then, and a success does not
    // turn an earlier failure back into ok.
    if (!run.batch.empty()) {
        if (!isRunnable(false, true)) {
            for (const CTransferOutBatchItem &item : run.batch)
                manager->uploadStopped(m_SpaceID, item.upload.getID());
            run.batch.clear();
        } else if (!sendBatch(run)) {
            ok = false;
        }
    }
    for (quint32 id : qAsConst(unknownTypes))
        manager->uploadStopped(m_SpaceID, id);

    // A task that may not run now sets no time for the next run.
    if (!isRunnable(false, true))
        return;
    // With nothing to start, the problem state is cleared even if an upload failed in this run.
    if (!manager->hasNextUpload(m_SpaceID, false)) {
        m_HavingProblems = false;
        schedule(transferOutNothingStartableMs);
        return;
    }
    const bool more = manager->hasNextUpload(m_SpaceID, true);
    // An upload that lacks room depends on the working cache and not on elapsed time, so no delay
    // is set for it here.
    if (hasUnconfirmedCacheReservation())
        return;
    m_HavingProblems = !ok;
    if (ok) {
        schedule(more ? 0 : transferOutHeldBackMs);
        return;
    }
    // Waits twice as long as the last failed server call took, but at least the limit for its
    // kind. A network error after 5 seconds gives max(10000, 30000), so 30 seconds, and one after
    // 20 seconds gives 40 seconds. A failure without a timed call, such as a package in use, gives
    // 2 minutes.
    const qint64 minimum = run.networkError ? transferOutNetworkRetryMs : transferOutOtherRetryMs;
    schedule(quint64(std::max<qint64>(2 * run.duration, minimum)));
}

// Encrypts the message file in memory, appends it to the log of the Space and settles the upload.
// The return value tells the run whether to go on, which can be true for a failed message if the
// Space has handled the error.
bool CTransferOutTask::uploadMessage(Run &run, CUploadResource &upload, CEncryptedFile &file)
{
    CSpace *space = m_TaskSpace.data();
    const CTransferTypes::Type type = upload.getType();
    const QByteArray globalID = upload.getGlobalID();
    // Without its file the message cannot be sent in a later run either. It is reported as success
    // so that the row leaves the queue and does not stop each run at the same place.
    if (!file.exists()) {
        KM_CRITICAL << "message file missing" << int(type) << globalID;
        return handleTransferOutComplete(file, upload.getID(), globalID, type, run.facade.isWebDAV(), true, false);
    }
    QList<CEvent> events;
    const QByteArray data = CMessageCrypter::encryptMessageFromFile(
        [this] { return isRunnable(false, true); }, space->getSpaceKeyBytes(), CPath(file.fileName()), events);
    // Empty data is a failure if no events were collected, and for a snapshot message in any case.
    // The upload then returns to the queue.
    if (data.isEmpty()) {
        // Only task-synchronisation events: nothing to send, and done.
        const bool success = type == CTransferTypes::DB_TRANSFEROUT_MESSAGE && !events.isEmpty();
        return handleTransferOutComplete(file, upload.getID(), globalID, type, run.facade.isWebDAV(), success, false);
    }
    // The log is named by its incoming kind, both for the position to write after and for the call
    // itself.
    const CTransferTypes::Type log = type == CTransferTypes::DB_TRANSFEROUT_MESSAGE
        ? CTransferTypes::DB_TRANSFERIN_MESSAGE
        : CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE;
    ATransferProtocol::CLogPosPtr newLogPos;
    bool sent = false;
    run.stopwatch.start();
    {
        // The inner scope ends the count as soon as the server call returns, so the follow-up work
        // is not counted as a running upload.
        CTransferOutRunningUpload running;
        sent = run.facade.putLog(globalID, data, space->getSpaceURL(), space->getLogPosition(log),
            space->getSpaceServerFlags(), m_SpaceID, log, newLogPos);
    }
    run.duration = sent ? 0 : run.stopwatch.stop();
    const ATransfer result = run.facade.getResult();
    run.networkError = result.isNetworkError();
    if (sent)
        KM_TRACE << "Message Uploaded:" << m_SpaceID << globalID;
    bool ok = handleTransferOutComplete(
        file, upload.getID(), globalID, type, run.facade.isWebDAV(), sent, result.isWrongMd5());
    space->printDebugResult(result);
    bool handled = false;
    space->setLastResult(result, handled, CSpace::SST_TransferOut, CSpace::E_UploadOffline);
    if (ok) {
        // Done only after the upload was completed, because the events refer to the log position
        // the message received. A failure is reported without changing ok, since the message is
        // already on the server.
        if (!processTaskSynchronization(events, newLogPos))
            kmPrintAssert("_ok", __FILE__, __LINE__, nullptr);
        if (type == CTransferTypes::DB_TRANSFEROUT_MESSAGE)
            space->scheduleLogPollerAsap();
        else
            space->scheduleSnapshotAsap();
    }
    // Applied last on purpose: set any earlier, it would start the follow-up steps above for a
    // message that was not sent.
    if (handled)
        ok = true;
    return ok;
}

// The crypter is set up with the user name of the registration server login. The output is to be
// used only on true, and on false sendBlob postpones the upload.
bool CTransferOutTask::decryptStored(const QByteArray &stored, QByteArray &plain)
{
    const CRegServer *login = CKernel::sRegServer();
    CUserDataCrypter crypter(login ? login->getRegUserName() : QString());
    return crypter.decrypt(&CTask::isApplicationRunning, stored, plain);
}

// Writes a missing package again. A publish blob is fetched through its version, other blobs are
// copied from the archive cache and encrypted anew. Only the second way changes the upload's MD5
// and size and sets recreated. On false the caller has to return the upload to the queue.
bool CTransferOutTask::recreateBlob(CUploadResource &upload, CEncryptedFile &file, bool &recreated)
{
    CSpace *space = m_TaskSpace.data();
    const CTransferTypes::Type type = upload.getType();
    const QByteArray globalID = upload.getGlobalID();
    recreated = false;
    CWorkingCacheReservation reservation;
    if (type == CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB) {
        bool found = false;
        const CDBVersion version = CDBVersion::getEntryByGlobalID(globalID, &found);
        const CDBFile dbFile = found ? CDBFile::getEntryByID(version.getFileID(), &found) : CDBFile();
        // Room in the working cache is reserved before anything is written. Without it the blob is
        // left for a later run.
        if (!reservation.reserve(this, version.getSize(), CWorkingCacheReservation::RT_Transfer))
            return false;
        reservation.addFiles({CPath(file.fileName())});
        CFSDBOperations operations(space, this);
        if (!found || !operations.getBlob(version, dbFile, CPath(file.fileName()), false))
            return false;
        // Counted as the upload will remove it: by its size on disk.
        reservation.moveReservationToTransfer(
            version.getSize(), 0, CWorkingCacheManager::transferPackageSize(CPath(file.fileName())), 0);
        return true;
    }
    // The final size is unknown until the file is written, so an estimate is reserved first.
    // moveReservationToTransfer then replaces it with the real size.
    const qint64 reserved = CUploadResourceData::getReservationSize(type, upload.getSize());
    if (!reservation.reserve(this, reserved, CWorkingCacheReservation::RT_Transfer))
        return false;
    reservation.addFiles({CPath(file.fileName())});
    const QSharedPointer<CVersionCache> cache = space->getArchiveCache();
    QByteArray md5;
    bool written = false;
    qint64 newSize = 0;
    // Leaves out network and Space checks: copying and encrypting are local work that need not be
    // abandoned when sync is switched off.
    const auto keepGoing = [this] { return isTransferRunnable(false, true, false); };
    // Success alone is not enough, since the copy must also report that it has written a file.
    if (!cache || !cache->copyOutAndEncrypt(keepGoing, globalID, md5, written, newSize) || !written)
        return false;
    reservation.moveReservationToTransfer(reserved, 0, newSize, 0);
    CAESVerify verify(transferOutSpaceKeyBlob);
    // The new file is checked with the Space key before it can be sent. If that fails the file
    // goes, and because its size was already moved to the transfer total, that total has to be
    // lowered by the same newSize.
    if (!verify.verifyBlob(keepGoing, space->getSpaceKeyBytes(), file.fileName())) {
        KM_ERROR << "Failed to verify re-created blob. Space:" << m_SpaceID << "GlobalID:" << globalID;
        file.remove();
        if (CWorkingCacheManager *working = CKernel::sWorkingCacheManager())
            working->decreaseTransferPackageSize(0, newSize, 0);
        return false;
    }
    KM_LOG << "recreated missing blob" << globalID << upload.getBlobMD5().toHex() << md5.toHex();
    // The new encryption can produce other bytes than the lost file had, so the old MD5 would no
    // longer match what is sent. The row is updated as well, for a later run that finds this file.
    // If that update fails, this run still sends with the values set here.
    upload.setBlobMD5(md5);
    upload.setSize(newSize);
    CTransferManager *manager = CTransferManager::instance();
    if (!manager || !manager->updateUploadResource(upload))
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    recreated = true;
    return true;
}

// Decides whether a blob is still wanted and available, then adds it to the batch or passes it to
// sendBlob. True means that the run may continue and not that the blob was sent: dropped and
// batched uploads return it too.
bool CTransferOutTask::uploadBlob(Run &run, CUploadResource &upload, CEncryptedFile &file, CEvent &event)
{
    CTransferManager *manager = CTransferManager::instance();
    const CTransferTypes::Type type = upload.getType();
    const QByteArray globalID = upload.getGlobalID();
    const bool publishing
        = type == CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB || type == CTransferTypes::DB_TRANSFEROUT_PUBLISHMETA;
    const CSetPublishDataEvent &publish = event.m_SetPublishDataEvent;

    if (publishing) {
        // The event must agree with the type: a publish blob needs isPublished to be true, a
        // metadata upload needs it to be false. It must also name this very version and a publish
        // name.
        const bool consistent = event.getEventType() == CEventType::ET_SetPublishData
            && (type == CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB) == publish.isPublished()
            && publish.isValid(&event) && publish.getVersionGlobalID() == globalID && !publish.getPublishName().isEmpty();
        if (!consistent)
            kmPrintAssert("event consistent with the upload", __FILE__, __LINE__, nullptr);
        bool versionFound = false;
        const CDBVersion version = CDBVersion::getEntryByGlobalID(globalID, &versionFound);
        bool fileFound = false;
        const CDBFile dbFile = version.getID() ? CDBFile::getEntryByID(version.getFileID(), &fileFound) : CDBFile();
        const bool live = versionFound && fileFound && dbFile.isValid(true) && version.isValid(true)
            && !version.getFlags().testFlag(CDBVersionFlag::Deleted)
            && !version.getFlags().testFlag(CDBVersionFlag::DeleteInProgress)
            && CDBAPI().isVersionPublished(version.getID());
        // Counted as success so that the job leaves the queue. Handed back, it would meet the same
        // event and fail again in each run.
        if (!consistent) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            KM_CRITICAL << "Dropped invalid publishing job. Space:" << m_SpaceID << "GlobalID:" << globalID
                        << "Version:" << version.getID() << "File:" << dbFile.getID();
            return handleTransferOutComplete(file, upload.getID(), globalID, type, false, true, false);
        }
        // Withdrawn, or its version deleted, while the job waited: an ordinary
        // race with the user, nothing is left to upload.
        if (!live) {
            KM_INFO << "Dropped publishing job of a withdrawn publication. Space:" << m_SpaceID
                    << "GlobalID:" << globalID << "Version:" << version.getID() << "File:" << dbFile.getID();
            return handleTransferOutComplete(file, upload.getID(), globalID, type, false, true, false);
        }
    }

    // A metadata upload has no package, so it skips the file checks, is not marked as in progress
    // and goes straight to sendBlob.
    if (type != CTransferTypes::DB_TRANSFEROUT_PUBLISHMETA) {
        // Checked before the file, so that no blob is written again just to be dropped.
        if (checkIsCancelUploadBlob(globalID, type)) {
            KM_INFO << "Canceling Blob upload" << globalID;
            return handleTransferOutComplete(file, upload.getID(), globalID, type, false, true, false);
        }
        bool recreated = false;
        if (!file.exists()) {
            KM_WARNING << "re-creating missing blob" << int(type) << globalID;
            const bool made = recreateBlob(upload, file, recreated);
            if (!made || hasUnconfirmedCacheReservation()) {
                // Tried again in a later run (or once the working cache has
                // room): the upload goes back to the queue.
                manager->uploadStopped(m_SpaceID, upload.getID());
                return false;
            }
        }
        if (!file.exists()) {
            KM_CRITICAL << "blob file missing" << int(type) << globalID;
            return manager->uploadComplete(m_SpaceID, type, upload.getID(), globalID);
        }
        // Comes before the batch decision, so blobs waiting in the batch already point to the
        // transfer object of the run.
        manager->uploadInProgress(m_SpaceID, upload.getID(), &run.facade);
        if (run.parallel > 1 && type == CTransferTypes::DB_TRANSFEROUT_BLOB) {
            // Sent with the run's batch; performTask keeps the claim and the file.
            run.joinedBatch = true;
            return true;
        }
        return sendBlob(run, upload, file, event, recreated);
    }
    return sendBlob(run, upload, file, event, false);
}

// Sends a single blob or the metadata of a publication and settles the upload. For publications
// the stored options are decrypted first, and the upload is postponed if that fails.
bool CTransferOutTask::sendBlob(Run &run, CUploadResource &upload, CEncryptedFile &file, CEvent &event, bool recreated)
{
    CSpace *space = m_TaskSpace.data();
    CTransferManager *manager = CTransferManager::instance();
    const CTransferTypes::Type type = upload.getType();
    const QByteArray globalID = upload.getGlobalID();
    const CSetPublishDataEvent &publish = event.m_SetPublishDataEvent;

    // Unset and empty are different for the metadata call, which receives the optionals
    // themselves. publishBlob gets an empty value in both cases.
    COptional<QDateTime> expiry;
    COptional<QString> password;
    QByteArray key;
    if (type == CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB || type == CTransferTypes::DB_TRANSFEROUT_PUBLISHMETA) {
        if (publish.hasPublishExpiryTime())
            expiry = publish.getPublishExpiryTime();
        bool decrypted = true;
        if (publish.hasPublishFlags() && publish.hasPublishPassword()) {
            const QByteArray stored = publish.getPublishPassword();
            QByteArray plain;
            // An empty stored value gives a password that is set but empty. A decrypted one ends
            // at its first zero byte: the bytes of abc followed by two zeros give abc, and without
            // a zero byte the whole value is used.
            if (stored.isEmpty())
                password = QString();
            else if (decryptStored(stored, plain))
                password = QString::fromUtf8(plain.left(plain.indexOf('\0') < 0 ? plain.size() : plain.indexOf('\0')));
            else
                decrypted = false;
        }
        // Skipped after a failed password, since a key that decrypts would otherwise overwrite
        // that failure. Metadata uploads send no file and need no key.
        if (decrypted && type == CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB && publish.hasPublishFlags()
            && publish.hasPublishEncryptionKey() && !publish.getPublishEncryptionKey().isEmpty()) {
            decrypted = decryptStored(publish.getPublishEncryptionKey(), key);
        }
        if (!decrypted) {
            // Never published without the protection the user chose: the
            // upload waits until the stored value decrypts again.
            KM_WARNING << "Failed to decrypt publishing options, upload postponed. Space:" << m_SpaceID
                       << "GlobalID:" << globalID;
            manager->uploadStopped(m_SpaceID, upload.getID());
            return false;
        }
    }

    const CProgressReference progress(CTransferTypes::Upload, m_SpaceID, upload.getID(), globalID);
    const CPath path(file.fileName());
    bool sent = false;
    run.stopwatch.start();
    // The metadata call carries no file, so it is not counted as a running upload.
    if (type == CTransferTypes::DB_TRANSFEROUT_PUBLISHMETA) {
        sent = run.facade.setPublicMeta(m_SpaceID, space->getSpaceURL(), globalID, publish.getPublishName(),
            space->getSpaceServerFlags(), password, expiry, space->getRestoreID());
    } else {
        CTransferOutRunningUpload running;
        if (type == CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB) {
            sent = run.facade.publishBlob(progress, path, space->getSpaceURL(), QString::fromLatin1(globalID),
                publish.getPublishName(), upload.getBlobMD5(), password ? *password : QString(),
                expiry ? *expiry : QDateTime(), key, space->getSpaceServerFlags(), m_SpaceID, space->getRestoreID());
        } else {
            sent = run.facade.putBlob(progress, path, space->getSpaceURL(), upload.getBlobMD5(),
                space->getSpaceServerFlags(), m_SpaceID, recreated);
        }
    }
    const ATransfer result = run.facade.getResult();
    run.duration = sent ? 0 : run.stopwatch.stop();
    run.networkError = sent ? false : result.isNetworkError();
    // A full depot concerns more than this upload, so the Space manager is told to delay by
    // server. If it cannot, that is logged and the upload is settled as usual.
    if (result.isDepotLimitExceeded()) {
        CSpaceManager *spaces = CKernel::sSpaceManager();
        if (!spaces || !spaces->handleDepotLimitReached(space->getGlobalServerID(), COptional<bool>(), true))
            KM_CRITICAL << "Failed to delay the uploads of a full depot. Server:" << space->getGlobalServerID()
                        << (space->isKMPv3Compatible() ? "true" : "false");
    }
    if (sent)
        KM_TRACE << "Blob Uploaded:" << int(type) << globalID << upload.getBlobMD5().toHex();
    space->printDebugResult(result);
    const bool success = sent || checkIsCancelUploadBlob(globalID, type);
    bool ok = handleTransferOutComplete(file, upload.getID(), globalID, type, false, success, result.isWrongMd5());
    // The result of a metadata upload is not passed to the Space, so a failure there cannot be
    // marked as handled and ends the run.
    if (type != CTransferTypes::DB_TRANSFEROUT_PUBLISHMETA) {
        bool handled = false;
        space->setLastResult(result, handled, CSpace::SST_TransferOut, CSpace::E_UploadOffline);
        if (handled)
            ok = true;
    }
    return ok;
}

// Sends the gathered blobs together and settles each one, whether it was stored or not. The batch
// of the run is empty afterwards, so callers have no blob of it to hand back. An empty batch
// counts as success.
bool CTransferOutTask::sendBatch(Run &run)
{
    CSpace *space = m_TaskSpace.data();
    std::vector<CTransferOutBatchItem> batch;
    // The items move to a local vector, which keeps claims and files until all blobs are settled
    // and releases them on return.
    batch.swap(run.batch);
    if (batch.empty())
        return true;
    QList<CParallelBlobTransfers::CJob> jobs;
    QList<CProgressReference> refs;
    // Jobs and progress references are built in the order of the batch. The loop that settles the
    // blobs relies on this, as it finds the job of an item by its index.
    for (const CTransferOutBatchItem &item : batch) {
        CParallelBlobTransfers::CJob job;
        job.path = CPath(item.file->fileName());
        job.name = job.path.name();
        job.md5 = item.upload.getBlobMD5();
        jobs << job;
        refs << CProgressReference(CTransferTypes::Upload, m_SpaceID, item.upload.getID(), item.upload.getGlobalID());
    }
    run.stopwatch.start();
    bool all = false;
    {
        // The working cache counts every upload on the wire.
        std::list<CTransferOutRunningUpload> running(batch.size());
        all = run.facade.transferBlobs(
            jobs, refs, space->getSpaceURL(), space->getSpaceServerFlags(), m_SpaceID, run.parallel);
    }
    const ATransfer result = run.facade.getResult();
    // The time covers the whole batch: if one that took 90 seconds fails, the next run waits at
    // least 180 seconds.
    run.duration = all ? 0 : run.stopwatch.stop();
    run.networkError = all ? false : result.isNetworkError();
    // Each blob is settled on its own: the stored ones are done, a failed one
    // goes back to the queue (and the run ends before any message).
    bool ok = true;
    for (size_t i = 0; i < batch.size(); ++i) {
        CTransferOutBatchItem &item = batch[i];
        const CParallelBlobTransfers::CJob &job = jobs.at(int(i));
        const bool sent = job.succeeded();
        const QByteArray globalID = item.upload.getGlobalID();
        const CTransferTypes::Type type = item.upload.getType();
        if (sent)
            KM_TRACE << "Blob Uploaded:" << int(type) << globalID << item.upload.getBlobMD5().toHex();
        else
            space->printDebugResult(job.result);
        const bool success = sent || checkIsCancelUploadBlob(globalID, type);
        if (!handleTransferOutComplete(*item.file, item.upload.getID(), globalID, type, false, success,
                job.result.isWrongMd5()))
            ok = false;
    }
    // The Space hears one result for the whole batch, after all its blobs are settled.
    bool handled = false;
    space->setLastResult(result, handled, CSpace::SST_TransferOut, CSpace::E_UploadOffline);
    if (handled)
        ok = true;
    return ok;
}

// Has a blob deleted or a publication withdrawn on the server. On success the row and any local
// package go too, otherwise the upload returns to the queue and the run ends.
bool CTransferOutTask::deleteOnServer(Run &run, CUploadResource &upload, CEncryptedFile &file, CEvent &event)
{
    CSpace *space = m_TaskSpace.data();
    const CTransferTypes::Type type = upload.getType();
    const QByteArray globalID = upload.getGlobalID();
    const CSetPublishDataEvent &publish = event.m_SetPublishDataEvent;
    // Disagreements between event and upload are just reported, and the request is sent
    // regardless.
    if (type == CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB) {
        if (event.getEventType() != CEventType::ET_SetPublishData || !publish.isUnPublished())
            kmPrintAssert("event.isUnPublished()", __FILE__, __LINE__, nullptr);
        if (publish.getVersionGlobalID() != globalID)
            kmPrintAssert("versionGlobalID == GlobalID", __FILE__, __LINE__, nullptr);
        if (publish.getPublishName().isEmpty())
            kmPrintAssert("!publishName.isEmpty()", __FILE__, __LINE__, nullptr);
    }
    run.stopwatch.start();
    bool sent = false;
    if (type == CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB) {
        sent = run.facade.unpublishBlob(space->getSpaceURL(), QString::fromLatin1(globalID), publish.getPublishName(),
            space->getSpaceServerFlags(), m_SpaceID);
    } else {
        sent = run.facade.deleteBlob(
            space->getSpaceURL(), QString::fromLatin1(globalID), space->getSpaceServerFlags(), m_SpaceID);
    }
    run.duration = sent ? 0 : run.stopwatch.stop();
    if (sent)
        KM_TRACE << "Blob Deleted:" << int(type) << globalID;
    space->printDebugResult(run.facade.getResult());
    return handleTransferOutComplete(file, upload.getID(), globalID, type, false, sent, false);
}

// Common end of an upload. True means that the row is gone and the removal of the local file was
// attempted. On false the upload is back in the queue, which can happen after a successful send
// too, when uploadComplete could not store the result.
bool CTransferOutTask::handleTransferOutComplete(CEncryptedFile &file, unsigned int uploadID,
    const QByteArray &globalID, CTransferTypes::Type type, bool moveToTransferIn, bool success, bool wrongMd5)
{
    CTransferManager *manager = CTransferManager::instance();
    CSpace *space = m_TaskSpace.data();
    if (success) {
        // A success clears the count. Failures for other reasons leave it as it is.
        m_Md5FailureCounts.remove(globalID);
        bool settled = true;
        // Where the Space demands it, the recovery snapshot must exist before the upload is
        // closed. If creating it fails, the blob stays queued and is sent again.
        if (type == CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB && space
            && space->getPhaseOptions().testFlag(CSpace::PF_ForceCreatePitSnapshot))
            settled = space->createPointInTimeRecoverySnapshot();
        // A message sent over WebDAV goes like every other sent file: nothing
        // reads it back from the transfer folders.
        Q_UNUSED(moveToTransferIn)
        if (settled && manager && manager->uploadComplete(m_SpaceID, type, uploadID, globalID)) {
            // The file goes only after the deletion of the row is committed. The other way round,
            // a failed commit would leave a queued upload without its package.
            transferOutRemoveFile(file, type);
            return true;
        }
    } else if (wrongMd5) {
        const qint32 count = m_Md5FailureCounts.value(globalID, 0) + 1;
        m_Md5FailureCounts.insert(globalID, count);
        KM_WARNING << "MD5 check failed" << count << "times";
    }
    KM_INFO << "Canceling upload" << globalID;
    // Rejections one to four keep the file for another try. The fifth makes the count 5, which is
    // above 4, so the file is removed and uploadBlob finds it missing in the next run. The count
    // is not reset here, so another rejection before a success removes the new file as well.
    if (transferOutIsBlobKind(type) && m_Md5FailureCounts.value(globalID, 0) > transferOutMaxMd5Failures)
        transferOutRemoveFile(file, type);
    if (manager)
        manager->uploadStopped(m_SpaceID, uploadID);
    return false;
}

// For each task named in the events, records the log position of the message just sent and then
// gives up the task lock. Without events or a position there is nothing to record, and that counts
// as success.
bool CTransferOutTask::processTaskSynchronization(
    const QList<CEvent> &events, const QSharedPointer<ATransferProtocol::CLogPos> &logPos)
{
    if (events.isEmpty() || !logPos)
        return true;
    CSpace *space = m_TaskSpace.data();
    if (!space) {
        kmPrintAssert("m_TaskSpace", __FILE__, __LINE__, nullptr);
        return false;
    }
    const CVersionNumber server = space->getServerVersion();
    // Recording starts with server version 3.7.5, so 3.7.4 is left out. Events for older servers
    // are still checked, but then skipped.
    const bool recordable = !(server < CVersionNumber(3, 7, 5));
    bool ok = true;
    for (CEvent event : events) {
        if (event.getEventType() != CEventType::ET_TaskSynchronization) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            continue;
        }
        const CTaskSynchronizationEvent &view = event.m_TaskSynchronizationEvent;
        // An invalid event ends the whole call, while what earlier events recorded stays. Events
        // of a wrong type or for an unknown task are merely skipped.
        if (!view.isValid(&event))
            return false;
        const QString lockID = view.getTaskLockID();
        if (!CKMPv3TaskSynchronization::isKnownTask(lockID)) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            continue;
        }
        if (!recordable)
            continue;
        const CSoftLock lock = space->getTaskLock(lockID);
        // The lock must still be the one the event was written under: own, synced and with the
        // same remote ID. If it was lost in the meantime, another holder may be at work, so no
        // position is recorded for it.
        const bool held = !lock.getID().isEmpty()
            && lock.getID() == CSoftLocks::softLockID(CSoftLock::TaskLock, lockID.toUtf8()) && lock.isOwn()
            && lock.isSynced() && lock.getMetaID() == view.getTaskLockRemoteID();
        if (!held) {
            KM_CRITICAL << "taskLock not locked anymore" << lockID << view.getTaskLockRemoteID();
            continue;
        }
        // The position is recorded before the lock is released, so the next holder does not start
        // without it. If recording fails, the lock is released all the same and the call returns
        // false at the end.
        if (!space->setKMPV3TaskSynchronization(CKMPv3TaskSynchronization(lockID, logPos->toString()), true))
            ok = false;
        if (!space->deleteTaskLock(lockID))
            ok = false;
    }
    return ok;
}
