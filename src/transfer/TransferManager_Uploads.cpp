// Registration of uploads and the life of a handed-out upload.

#include "transfer/TransferManager.h"

#include "db/DBConnection.h"
#include "db/DBSnapshot.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "sync/ArchiveManager.h"
#include "sync/Snapshot.h"
#include "transfer/HostTransfer.h"

namespace {

// Snapshot blobs do not count here, unlike in transferOutIsBlobKind of the upload task. Releasing
// or completing one therefore leaves m_ActiveBlobUploads and the past progress alone.
bool transferUploadsIsBlobKind(CTransferTypes::Type type)
{
    return type == CTransferTypes::DB_TRANSFEROUT_BLOB || type == CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB;
}

} // namespace

// Registers all resources in one transaction or none of them. Afterwards the caller's resources
// carry the IDs of their rows, or, on false, the ones inserted here are back at ID 0. An empty
// list is refused. The in-memory list is not touched here but by addRegisteredUploads, once the
// commit is through.
bool CTransferManager::uploadMessageAndBlobs(quint32 spaceID, QList<CUploadResource> &resources)
{
    if (resources.isEmpty()) {
        kmPrintAssert("!list.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    CDBConnection *connection = CDBConnection::aquire();
    bool stored = false;
    // The records this call gave an ID: a failure takes their rows back, and
    // with them the IDs.
    QList<int> inserted;
    {
        CDBTransactionGuard transaction;
        if (connection && transaction.begin()) {
            stored = true;
            for (int i = 0; i < resources.size() && stored; ++i) {
                CUploadResource &resource = resources[i];
                // The snapshot's phase changes in the same transaction as the row of its blob, so
                // neither is stored without the other. uploadComplete later looks for this phase
                // to move the snapshot on to Uploaded.
                if (resource.getType() == CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB) {
                    bool ok = false;
                    CDBSnapshot s = CDBSnapshot::getEntryByResourceID(resource.getGlobalID(), &ok);
                    if (!(ok && s.isValid(true))) {
                        kmPrintAssert("ok && s.isValid()", __FILE__, __LINE__, nullptr);
                        stored = false;
                        break;
                    }
                    s.setPhase(CSnapshot::Uploading);
                    if (!s.commitDB(CDBSnapshot::CommitAuto)) {
                        stored = false;
                        break;
                    }
                }
                if (!resource.commitDB(CUploadResource::CommitInsert)) {
                    stored = false;
                    break;
                }
                // Noted only after the insert succeeded. If the third of three resources fails,
                // the list holds 0 and 1, and just those two get their ID reset below.
                inserted << i;
            }
            if (stored) {
                // The entries join the list only once the rows are durable:
                // after this commit, or the commit of the caller's
                // transaction this one is nested in.
                const QList<CUploadResource> committed = resources;
                // The callback gets its own copy, taken after the inserts so that it includes the
                // new IDs. In a nested transaction it can run after this method has returned, when
                // a reference to the caller's list might be dangling. It has to be registered
                // before the commit that may trigger it.
                connection->onCommit([this, spaceID, committed] { addRegisteredUploads(spaceID, committed); });
                stored = transaction.commit();
            }
        }
    }
    if (!stored) {
        for (int i : qAsConst(inserted))
            resources[i].setID(0);
        KM_CRITICAL << "Failed to register uploads. Space:" << spaceID << "Rows:" << resources.size();
    }
    return stored;
}

// Runs as the commit callback and takes the mutex itself. The signal is emitted after the mutex is
// released, so that a directly connected slot may call back into the manager.
void CTransferManager::addRegisteredUploads(quint32 spaceID, const QList<CUploadResource> &uploads)
{
    {
        QMutexLocker locker(this);
        QList<CUploadResource> &list = m_UploadResources[spaceID];
        const QHash<quint32, int> known = m_UploadResourceLookup.value(spaceID);
        for (const CUploadResource &upload : uploads) {
            // A reload between the commit and this call found the row already.
            if (!known.contains(upload.getID()))
                list.append(upload);
        }
        uploadsUpdated(spaceID);
    }
    emit transferCountChanged();
}

// Attaches the running transfer to an upload that was handed out before. The entry keeps the bare
// pointer until the upload is released or removed, so the transfer has to live that long. The
// upload task passes a local of its run and must therefore settle the upload before the run ends.
void CTransferManager::uploadInProgress(quint32 spaceID, quint32 uploadID, CHostTransfer *transfer)
{
    {
        QMutexLocker locker(this);
        const quint32 transferID = uploadID;
        if (!m_UploadResourceLookup.value(spaceID).contains(transferID)) {
            kmPrintAssert("m_UploadResourceLookup.value(spaceID).contains(transferID)", __FILE__, __LINE__, nullptr);
            return;
        }
        // A missing active mark is just reported and the transfer is set anyway, whereas an
        // unknown ID above ends the call without a signal.
        if (!m_ActiveUploads.value(spaceID).contains(transferID))
            kmPrintAssert("m_ActiveUploads.value(spaceID).contains(transferID)", __FILE__, __LINE__, nullptr);
        // The lookup maps an upload ID to its position in the Space's list. The position holds
        // only while the mutex is held, because a removal shifts the entries behind it.
        const int index = m_UploadResourceLookup.value(spaceID).value(transferID);
        m_UploadResources[spaceID][index].setHostTransfer(transfer);
    }
    emit activeTransfersChanged();
}

// Returns an upload to the queue without touching its row: the entry stays in the list and merely
// loses its active marks and its transfer.
void CTransferManager::uploadStopped(quint32 spaceID, quint32 uploadID)
{
    {
        QMutexLocker locker(this);
        const quint32 transferID = uploadID;
        if (!m_UploadResourceLookup.value(spaceID).contains(transferID)) {
            kmPrintAssert("m_UploadResourceLookup.value(spaceID).contains(transferID)", __FILE__, __LINE__, nullptr);
            return;
        }
        releaseHandedOutUpload(spaceID, uploadID);
    }
    emit activeTransfersChanged();
}

// Expects the mutex to be held, as both uploadStopped and uploadComplete do. An unknown ID is
// ignored, and a second release of the same upload finds nothing left to remove, so uploadStopped
// may follow a failed uploadComplete.
void CTransferManager::releaseHandedOutUpload(quint32 spaceID, quint32 uploadID)
{
    const auto index = m_UploadResourceLookup.value(spaceID).constFind(uploadID);
    if (index == m_UploadResourceLookup.value(spaceID).constEnd())
        return;
    CUploadResource &upload = m_UploadResources[spaceID][*index];
    const auto active = m_ActiveUploads.find(spaceID);
    if (active != m_ActiveUploads.end()) {
        active->remove(uploadID);
        if (active->isEmpty())
            m_ActiveUploads.erase(active);
    }
    upload.setHostTransfer(nullptr);
    // Blobs are marked active twice, by upload ID and by global ID, and both marks must go before
    // the blob can count as idle again.
    if (transferUploadsIsBlobKind(upload.getType())) {
        const auto blobs = m_ActiveBlobUploads.find(spaceID);
        if (blobs != m_ActiveBlobUploads.end())
            blobs->remove(upload.getGlobalID());
        uploadsUpdated(spaceID);
    }
    setHasActiveTransfers();
}

// Writes changed values of a registered upload to its row and then to the list entry. Both the
// Space ID and the upload ID must be set, since an ID of 0 means that there is no row to update.
bool CTransferManager::updateUploadResource(CUploadResource &upload)
{
    CUploadResource &u = upload;
    if (!u.getSpaceID()) {
        kmPrintAssert("u.getSpaceID()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!u.getID()) {
        kmPrintAssert("u.getID()", __FILE__, __LINE__, nullptr);
        return false;
    }
    bool updated = false;
    // The database is locked before the mutex, and uploadComplete likewise begins its transaction
    // first. Taking the two in the opposite order on another thread could deadlock.
    CDBConnection::lockDatabase();
    {
        QMutexLocker locker(this);
        const quint32 spaceID = u.getSpaceID();
        if (!m_UploadResourceLookup.value(spaceID).contains(u.getID())) {
            kmPrintAssert("m_UploadResourceLookup.value(u.getSpaceID()).contains(u.getID())", __FILE__, __LINE__,
                nullptr);
        } else {
            // The commit works on a copy, so a failed write leaves the caller's object and the
            // list entry as they were.
            CUploadResource entry = u;
            updated = entry.commitDB(CUploadResource::CommitAuto);
            // The entry follows the row only once the row was written.
            if (updated) {
                const int index = m_UploadResourceLookup.value(spaceID).value(u.getID());
                m_UploadResources[spaceID][index] = entry;
                uploadsUpdated(spaceID);
                u = entry;
            }
        }
    }
    CDBConnection::unlockDatabase();
    if (updated) {
        emit activeTransfersChanged();
        emit transferCountChanged();
    }
    return updated;
}

// Works in two steps: the database changes in one transaction, then the list entry under the
// mutex. A return from inside the first step leaves the upload marked as active, and the caller
// has to hand it back with uploadStopped, as handleTransferOutComplete does. A failed delete or
// commit is handed back here.
bool CTransferManager::uploadComplete(
    quint32 spaceID, CTransferTypes::Type type, quint32 uploadID, const QByteArray &globalID)
{
    const quint32 transferID = uploadID;
    bool committed = false;
    bool handedBack = false;
    {
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        if (type == CTransferTypes::DB_TRANSFEROUT_BLOB || type == CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB) {
            CArchiveManager *archive = sArchiveManager();
            if (!archive || !archive->uploadComplete(spaceID, globalID))
                return false;
        }
        if (type == CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB) {
            bool ok = false;
            CDBSnapshot dbSnapshot = CDBSnapshot::getEntryByResourceID(globalID, &ok);
            if (!(ok && !dbSnapshot.isEmpty())) {
                kmPrintAssert("ok && !dbSnapshot.isEmpty()", __FILE__, __LINE__, nullptr);
                return false;
            }
            // Syncing can finish before the upload does, so the phase may already be Synced, and
            // the result then has to record both. Any other phase is reported and kept, and the
            // upload still completes.
            if (dbSnapshot.getPhase() == CSnapshot::Uploading)
                dbSnapshot.setPhase(CSnapshot::Uploaded);
            else if (dbSnapshot.getPhase() == CSnapshot::Synced)
                dbSnapshot.setPhase(CSnapshot::Uploaded_And_Synced);
            else
                kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            if (!dbSnapshot.commitDB(CDBSnapshot::CommitAuto))
                return false;
        }

        bool deleted = false;
        {
            QMutexLocker locker(this);
            const QHash<quint32, int> lookup = m_UploadResourceLookup.value(spaceID);
            if (!lookup.contains(transferID)) {
                kmPrintAssert("m_UploadResourceLookup.value(spaceID).contains(transferID)", __FILE__, __LINE__,
                    nullptr);
                return false;
            }
            if (!m_ActiveUploads.value(spaceID).contains(transferID))
                kmPrintAssert("m_ActiveUploads.value(spaceID).contains(transferID)", __FILE__, __LINE__, nullptr);
            // A copy is deleted from the database, which leaves the list entry intact in case the
            // commit fails.
            CUploadResource entry = m_UploadResources.value(spaceID).at(lookup.value(transferID));
            deleted = entry.deleteDB();
        }
        // The list changes only after the commit: until then a failure must
        // leave row and entry together.
        committed = deleted && transaction.commit();
    }

    {
        // The mutex was free during the commit, so the entry is looked up again: its position may
        // have changed or a reload may have dropped it. If it is gone there is nothing left to do,
        // and the upload still counts as complete.
        QMutexLocker locker(this);
        if (!committed) {
            releaseHandedOutUpload(spaceID, transferID);
            handedBack = true;
        } else {
            const auto index = m_UploadResourceLookup.value(spaceID).constFind(transferID);
            if (index != m_UploadResourceLookup.value(spaceID).constEnd()) {
                const int at = *index;
                const CUploadResource entry = m_UploadResources.value(spaceID).at(at);
                const auto active = m_ActiveUploads.find(spaceID);
                if (active != m_ActiveUploads.end()) {
                    active->remove(transferID);
                    if (active->isEmpty())
                        m_ActiveUploads.erase(active);
                }
                if (transferUploadsIsBlobKind(entry.getType())) {
                    const QByteArray resourceID = entry.getGlobalID();
                    const auto blobs = m_ActiveBlobUploads.find(spaceID);
                    if (blobs == m_ActiveBlobUploads.end() || !blobs->contains(resourceID)) {
                        kmPrintAssert("m_ActiveBlobUploads.value(spaceID).contains(resourceID)", __FILE__, __LINE__,
                            nullptr);
                    } else {
                        blobs->remove(resourceID);
                    }
                    // Without a known transfer size the plain size stands in: transfer size 0 and
                    // size 5000 give 5000, while transfer size 5200 gives 5200.
                    const qint64 total = entry.getTransferSize() < 1 ? entry.getSize() : entry.getTransferSize();
                    addPastProgress(spaceID, CTransferTypes::Upload, entry.getTransferredBytes(), total);
                }
                // Everything behind the removed entry moves up one place, so that position 3
                // becomes 2 when 2 is removed. The old positions must not be used after this, and
                // uploadsUpdated follows before the mutex is released.
                m_UploadResources[spaceID].removeAt(at);
                uploadsUpdated(spaceID);
                setHasActiveTransfers();
                pastProgressUpdated(spaceID, CTransferTypes::Upload);
            }
        }
    }
    if (handedBack) {
        KM_WARNING << "Failed to complete upload. Space:" << spaceID << "Upload:" << transferID
                   << "Reason: \"the row could not be removed; the upload stays queued\"";
        emit activeTransfersChanged();
        return false;
    }
    if (transferUploadsIsBlobKind(type)) {
        emit transferCountChanged();
        emit activeTransfersChanged();
    }
    return true;
}
