// Operations on many entries at once: cancelling, delaying, stopping,
// forgetting a Space and clearing its error list, and two lookups.

#include "transfer/TransferManager.h"

#include <algorithm>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBFile.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "sync/OfflineArchiveManager.h"
#include "transfer/HostTransfer.h"

namespace {

// Changes many queued transfers at once, in the database rows and in the manager's lists.
// Cancelling collects and aborts entries under the mutex, deletes their rows without it, and
// leaves the list changes to a commit hook that looks the entries up again. Delaying, forgetting a
// Space and clearing errors take the database before the mutex, the order that has to be kept
// throughout. Signals are emitted after the mutex is released. Stopping only aborts running
// transfers and leaves the queue as it is.
template <class Resource>
void transferControlAbort(const Resource &entry)
{
    // An entry that is not being transferred has no host transfer, and there is nothing to abort.
    if (CHostTransfer *transfer = entry.getHostTransfer().data())
        transfer->abort();
}

} // namespace

// Only switching off acts here. The entries stay queued, and a change to another state starts
// nothing from this method.
void CTransferManager::onSyncStateChanged(CNetworkState::ESyncState state)
{
    if (state == CNetworkState::SS_Off)
        stopCurrentTransfers();
}

// ---- cancelling ---------------------------------------------------------------------
//
// Rows first, memory after: the running transfers are aborted and the rows
// deleted in one transaction; the entries leave the lists only once it has
// committed (also when it is nested in a caller's transaction, whose commit
// then counts). A row that cannot be deleted keeps its entry, and a
// transaction that does not commit leaves every entry where it was.

void CTransferManager::cancelBlobUploads(quint32 spaceID, const QList<QByteArray> &resourceIDs)
{
    // Zero is refused because it is no wildcard here, whereas the stop methods read it as "all
    // Spaces".
    if (!spaceID) {
        kmPrintAssert("spaceID", __FILE__, __LINE__, nullptr);
        return;
    }
    CDBConnection *connection = CDBConnection::aquire();
    if (!connection)
        return;
    // The transaction begins before the mutex is taken, since the database comes first in the lock
    // order.
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return;
    QList<CUploadResource> doomed;
    {
        QMutexLocker locker(this);
        // One blob can have several uploads queued, hence the multi-hash: if uploads 7 and 9 share
        // a global ID, naming that ID cancels both. An empty resourceIDs selects each upload in
        // this lookup; uploads not registered there are not reached.
        const QMultiHash<QByteArray, quint32> blobs = m_BlobUploadLookup.value(spaceID);
        QList<quint32> ids;
        if (resourceIDs.isEmpty()) {
            ids = blobs.values();
        } else {
            for (const QByteArray &globalID : resourceIDs)
                ids += blobs.values(globalID);
        }
        // Lookup and list are copied under the same lock, so the positions fit the list.
        const QHash<quint32, int> lookup = m_UploadResourceLookup.value(spaceID);
        const QList<CUploadResource> list = m_UploadResources.value(spaceID);
        // The caller may name a global ID twice, which would yield the same upload IDs again.
        // Without this set the entry would be deleted twice, and its second position would harm
        // the removal later.
        QSet<quint32> seen;
        for (quint32 id : qAsConst(ids)) {
            const int index = lookup.value(id, -1);
            if (index < 0 || index >= list.size() || seen.contains(id))
                continue;
            seen.insert(id);
            // The abort is not part of the transaction: if the commit fails, the entry is still
            // queued but its running transfer has been told to stop.
            transferControlAbort(list.at(index));
            doomed << list.at(index);
        }
    }
    QList<quint32> removed;
    // Runs without the mutex, as it works on the database. The loop variable is a copy, so
    // deleteDB does not alter the entry in the manager's list.
    for (CUploadResource entry : qAsConst(doomed)) {
        const quint32 id = entry.getID();
        if (!entry.deleteDB()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            continue;
        }
        removed << id;
    }
    // Must be registered before the commit below. The ID list is captured by value because in a
    // nested transaction the hook runs after this method has returned. When no row was deleted,
    // there is no hook and so no signal.
    if (!removed.isEmpty())
        connection->onCommit([this, spaceID, removed] { removeCancelledUploads(spaceID, removed); });
    if (!transaction.commit()) {
        KM_WARNING << "Failed to cancel uploads. Space:" << spaceID << "Uploads:" << removed.size()
                   << "Reason: \"the transaction did not commit; the uploads stay queued\"";
    }
}

// Commit hook of cancelBlobUploads. It receives IDs, not positions, because the lists may have
// changed between collecting and committing.
void CTransferManager::removeCancelledUploads(quint32 spaceID, const QList<quint32> &uploadIDs)
{
    {
        QMutexLocker locker(this);
        // If the Space was forgotten in the meantime, there is nothing left to remove and no
        // signal is due.
        const auto list = m_UploadResources.find(spaceID);
        if (list == m_UploadResources.end())
            return;
        const QHash<quint32, int> lookup = m_UploadResourceLookup.value(spaceID);
        QList<int> indices;
        // uploadIDs must be free of duplicates. Were index 1 in the list twice, the second removal
        // would take out the entry that had just moved up to position 1.
        for (quint32 id : uploadIDs) {
            const int index = lookup.value(id, -1);
            if (index >= 0 && index < list->size())
                indices << index;
        }
        if (indices.isEmpty())
            return;
        // From the back, so the indices still to come stay valid.
        std::sort(indices.begin(), indices.end(), std::greater<int>());
        // With indices 1 and 3, position 3 goes first and 1 still points at its entry; in the
        // other order the entry from 3 would have moved to 2.
        for (int index : qAsConst(indices)) {
            const CUploadResource entry = list->at(index);
            const auto active = m_ActiveUploads.find(spaceID);
            if (active != m_ActiveUploads.end()) {
                active->remove(entry.getID());
                // The Space's key is dropped along with its last active upload, so no empty
                // container stays behind.
                if (active->isEmpty())
                    m_ActiveUploads.erase(active);
            }
            const auto blobs = m_ActiveBlobUploads.find(spaceID);
            // The table holds one upload ID per blob, and that may be another upload of the same
            // blob. If 9 is active and 7 is cancelled, the slot has to stay with 9.
            if (blobs != m_ActiveBlobUploads.end() && blobs->value(entry.getGlobalID()) == entry.getID())
                blobs->remove(entry.getGlobalID());
            list->removeAt(index);
        }
        // The removals shifted the positions of later entries, so the bookkeeping calls follow
        // before the mutex is released; otherwise another thread could meet changed lists with old
        // positions and totals.
        uploadsUpdated(spaceID);
        setHasActiveTransfers();
        pastProgressUpdated(spaceID, CTransferTypes::Upload);
    }
    KM_LOG << "Cancelled uploads. Space:" << spaceID << "Uploads:" << uploadIDs.size();
    // Emitted outside the mutex, so that directly connected slots may take locks that come before
    // it.
    emit activeTransfersChanged();
    emit transferCountChanged();
}

// Works like cancelBlobUploads, but keyed by global ID and with an extra step for the files behind
// each resource. An empty resourceIDs cancels each download in the Space's lookup.
void CTransferManager::cancelDownloads(quint32 spaceID, const QList<QByteArray> &resourceIDs)
{
    if (!spaceID) {
        kmPrintAssert("spaceID", __FILE__, __LINE__, nullptr);
        return;
    }
    CDBConnection *connection = CDBConnection::aquire();
    if (!connection)
        return;
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return;
    QList<CDownloadResource> doomed;
    {
        QMutexLocker locker(this);
        const QHash<QByteArray, int> lookup = m_DownloadResourceLookup.value(spaceID);
        const QList<QByteArray> globalIDs = resourceIDs.isEmpty() ? lookup.keys() : resourceIDs;
        const QList<CDownloadResource> list = m_DownloadResources.value(spaceID);
        QSet<QByteArray> seen;
        for (const QByteArray &globalID : globalIDs) {
            // An ID that is not queued in this Space is passed over without an error, so a caller
            // may name downloads that have already finished.
            const int index = lookup.value(globalID, -1);
            if (index < 0 || index >= list.size() || seen.contains(globalID))
                continue;
            seen.insert(globalID);
            transferControlAbort(list.at(index));
            doomed << list.at(index);
        }
    }
    // The offline manager takes Space locks of its own: it runs without the
    // mutex, inside the transaction.
    COfflineArchiveManager *offline = sOfflineArchiveManager();
    QList<QByteArray> removed;
    for (CDownloadResource entry : qAsConst(doomed)) {
        const QByteArray globalID = entry.getGlobalID();
        if (!entry.deleteDB()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            continue;
        }
        // Noted before the files are handled: once its row is deleted the download counts as
        // cancelled, even if the file step then fails.
        removed << globalID;
        bool ok = false;
        // The files that refer to this resource are set to not offline available, within the same
        // transaction. Errors here only assert and the loop goes on with the next download.
        CDBFileList files = CDBFile::getEntriesByResourceID(globalID, &ok);
        if (!ok) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            continue;
        }
        // Without files there is nothing to reset. With files, a missing offline manager is
        // treated like a failed call.
        if (!files.isEmpty() && !(offline && offline->setFilesOfflineAvailable(files, false, false, false)))
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
    }
    if (!removed.isEmpty())
        connection->onCommit([this, spaceID, removed] { removeCancelledDownloads(spaceID, removed); });
    if (!transaction.commit()) {
        KM_WARNING << "Failed to cancel downloads. Space:" << spaceID << "Downloads:" << removed.size()
                   << "Reason: \"the transaction did not commit; the downloads stay queued\"";
    }
}

// Commit hook of cancelDownloads and counterpart of removeCancelledUploads, with the same demand
// for IDs without duplicates. Downloads have no blob table, so only the active set and the list
// need care.
void CTransferManager::removeCancelledDownloads(quint32 spaceID, const QList<QByteArray> &resourceIDs)
{
    {
        QMutexLocker locker(this);
        const auto list = m_DownloadResources.find(spaceID);
        if (list == m_DownloadResources.end())
            return;
        const QHash<QByteArray, int> lookup = m_DownloadResourceLookup.value(spaceID);
        QList<int> indices;
        for (const QByteArray &globalID : resourceIDs) {
            const int index = lookup.value(globalID, -1);
            if (index >= 0 && index < list->size())
                indices << index;
        }
        if (indices.isEmpty())
            return;
        // Highest position first, so that removing one entry does not move those still to be
        // removed.
        std::sort(indices.begin(), indices.end(), std::greater<int>());
        for (int index : qAsConst(indices)) {
            const auto active = m_ActiveDownloads.find(spaceID);
            if (active != m_ActiveDownloads.end()) {
                active->remove(list->at(index).getGlobalID());
                if (active->isEmpty())
                    m_ActiveDownloads.erase(active);
            }
            list->removeAt(index);
        }
        downloadsUpdated(spaceID);
        setHasActiveTransfers();
        pastProgressUpdated(spaceID, CTransferTypes::Download);
    }
    KM_LOG << "Cancelled downloads. Space:" << spaceID << "Downloads:" << resourceIDs.size();
    // Called after the mutex is released, because the Space manager works with Space locks, which
    // come before it.
    if (CSpaceManager *spaces = sSpaceManager())
        spaces->scheduleOfflineAvailableSpaceTaskAsap(spaceID);
    emit activeTransfersChanged();
    emit transferCountChanged();
}

// ---- delaying -------------------------------------------------------------------------

bool CTransferManager::setUploadDelayed(const QList<quint32> &spaceIDs, bool delayed)
{
    {
        // With false the mutex is not taken yet: the two database calls run first, and lockMutex
        // adds it for the change in memory. The database stays held in between, so rows and
        // entries are brought into line in one stretch.
        DatabaseThenMutex locks(this, false);
        CDBAPI api;
        // If the rows cannot be changed, the method leaves before touching memory, and no signal
        // is sent.
        if (!api.delayTransferOutBlobs(spaceIDs, delayed))
            return false;
        // The rows are read back after the update, as pairs of Space ID and upload ID. An entry
        // that already has the wanted state can be set again without effect.
        const QList<QPair<unsigned int, unsigned int>> rows = api.getDelayedResourceIDs(spaceIDs, delayed);
        locks.lockMutex();
        for (auto it = rows.constBegin(); it != rows.constEnd(); ++it) {
            const int index = m_UploadResourceLookup.value(it->first).value(it->second, -1);
            // A row without an entry in memory ends the call with false and without signals.
            if (index < 0) {
                kmPrintAssert(
                    "m_UploadResourceLookup.value(it->first).contains(it->second)", __FILE__, __LINE__, nullptr);
                return false;
            }
            // The index operator reaches the stored entry itself; value() would change a copy. It
            // creates no new key, since the lookup has just confirmed the entry.
            m_UploadResources[it->first][index].setFlag(CDBTransferOutFlag::Delayed, delayed);
        }
    }
    KM_LOG << "Set the blob uploads delayed. Spaces:" << spaceIDs.size() << "Delayed:" << delayed;
    emit activeTransfersChanged();
    emit transferCountChanged();
    return true;
}

// Both conditions must hold for the same entry, and the first such entry ends the search. An empty
// list of Spaces or set of types gives false; neither stands for "all".
bool CTransferManager::hasDelayedBlobsInTransferOut(
    const QList<unsigned int> &spaceIDs, const QSet<CTransferTypes::Type> &types)
{
    QMutexLocker locker(this);
    for (unsigned int spaceID : spaceIDs) {
        const auto list = m_UploadResources.constFind(spaceID);
        if (list == m_UploadResources.constEnd())
            continue;
        for (const CUploadResource &entry : *list) {
            if (entry.getFlags().testFlag(CDBTransferOutFlag::Delayed) && types.contains(entry.getType()))
                return true;
        }
    }
    return false;
}

// ---- error list, forgetting, switching ---------------------------------------------------

bool CTransferManager::resetErrorResourceList(quint32 spaceID)
{
    // Takes both locks from the start. The rows are reset first, and if that fails the list in
    // memory is kept so that the two do not drift apart.
    DatabaseThenMutex locks(this, true);
    if (!CDBAPI().updatePackageErrorStatusBySpaceID(spaceID, CVersionCache::ES_None))
        return false;
    m_ErrorResources.remove(spaceID);
    return true;
}

// Drops what the manager holds in memory about the Space; it aborts no running transfer and
// deletes no transfer rows. With flag set, the Space's error list is cleared too.
void CTransferManager::removeTransfersBySpaceID(quint32 spaceID, bool flag)
{
    bool hadLists = false;
    {
        // The database is taken here although the removals need only the mutex:
        // resetErrorResourceList takes both locks again further down, and reaching for the
        // database with just the mutex held would reverse the order. That nested call also means
        // the same thread must be able to take the locks twice.
        DatabaseThenMutex locks(this, true);
        // Remembered before the removals, because afterwards contains() would be false for both
        // directions and the updates and signals below would not happen.
        const bool hadDownloads = m_DownloadResources.contains(spaceID);
        const bool hadUploads = m_UploadResources.contains(spaceID);
        hadLists = hadDownloads || hadUploads;
        m_ActiveDownloads.remove(spaceID);
        m_ActiveUploads.remove(spaceID);
        m_ActiveBlobUploads.remove(spaceID);
        m_BlobUploadLookup.remove(spaceID);
        m_DownloadResources.remove(spaceID);
        m_UploadResources.remove(spaceID);
        m_PastProgress.remove(spaceID);
        m_GroupTotals.remove(spaceID);
        if (flag)
            resetErrorResourceList(spaceID);
        if (hadDownloads)
            downloadsUpdated(spaceID);
        if (hadUploads)
            uploadsUpdated(spaceID);
        setHasActiveTransfers();
        pastProgressUpdated(spaceID, CTransferTypes::Download);
        pastProgressUpdated(spaceID, CTransferTypes::Upload);
    }
    // A Space without lists causes no signals, so displays are not refreshed for nothing.
    if (hadLists) {
        KM_LOG << "Forgot the transfers of a Space. Space:" << spaceID;
        emit activeTransfersChanged();
        emit transferCountChanged();
    }
}

// Applies a Space's switch to both directions. Switching off also clears the error list; switching
// on leaves it as it is.
void CTransferManager::transferEnabled(quint32 spaceID, bool enabled)
{
    if (!spaceID) {
        kmPrintAssert("spaceID", __FILE__, __LINE__, nullptr);
        return;
    }
    if (enabled) {
        resumeAll(spaceID, CTransferTypes::Upload);
        resumeAll(spaceID, CTransferTypes::Download);
    } else {
        pauseAll(spaceID, CTransferTypes::Upload);
        pauseAll(spaceID, CTransferTypes::Download);
        resetErrorResourceList(spaceID);
    }
}

// ---- stopping ----------------------------------------------------------------------------
// The aborts only post requests to the transfers' protocol objects: the
// tasks report back later through operations that take the same mutex.

namespace {

// Zero stands for each Space in the lists: 5 gives just {5}, 0 gives the keys of the hash. A Space
// without a list is skipped. The caller holds the mutex for the whole walk, as the lists are read
// in place and not copied.
template <class Resource>
void transferControlAbortAll(const QHash<quint32, QList<Resource>> &lists, quint32 spaceID)
{
    const QList<quint32> spaceIDs = spaceID ? QList<quint32>({spaceID}) : lists.keys();
    for (quint32 id : spaceIDs) {
        const auto list = lists.constFind(id);
        if (list == lists.constEnd())
            continue;
        for (const Resource &entry : *list)
            transferControlAbort(entry);
    }
}

} // namespace

void CTransferManager::stopCurrentUploads(quint32 spaceID)
{
    QMutexLocker locker(this);
    transferControlAbortAll(m_UploadResources, spaceID);
}

void CTransferManager::stopCurrentDownloads(quint32 spaceID)
{
    QMutexLocker locker(this);
    transferControlAbortAll(m_DownloadResources, spaceID);
}

// Each of the two calls takes the mutex for itself, so it is free for a moment between uploads and
// downloads.
void CTransferManager::stopCurrentTransfers(quint32 spaceID)
{
    stopCurrentUploads(spaceID);
    stopCurrentDownloads(spaceID);
}

void CTransferManager::stopCurrentTransfers()
{
    // The explicit 0 selects the overload with a Space ID, which reads it as "all Spaces".
    stopCurrentTransfers(0);
    KM_TRACE << "Stopped the current transfers.";
}

// ---- lookups ------------------------------------------------------------------------------

bool CTransferManager::isDownloading(quint32 spaceID, const QByteArray &globalID)
{
    // The Space is fetched before the mutex is taken, in keeping with the lock order.
    CSpaceManager *spaces = sSpaceManager();
    const QSharedPointer<CSpace> space
        = spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (space.isNull()) {
        kmPrintAssert("!space.isNull()", __FILE__, __LINE__, nullptr);
        return false;
    }
    QMutexLocker locker(this);
    // Without a queued entry the answer is false, whatever the connection. For a queued one, any
    // of three things suffices: it is active, the Space has a connection for downloads, or the
    // user asked for it. A waiting download can therefore count as downloading.
    const int index = m_DownloadResourceLookup.value(spaceID).value(globalID, -1);
    if (index < 0)
        return false;
    if (m_ActiveDownloads.value(spaceID).contains(globalID))
        return true;
    if (space->getDownloadNetworkConnection(true) != CNetworkState::NC_None)
        return true;
    // Reached only when the entry is idle and automatic downloads have no connection; then only an
    // explicit request by the user makes it count.
    return m_DownloadResources.value(spaceID).value(index).getFlags().testFlag(CDBTransferLoadFlag::UserRequested);
}

// Tells whether the blob is queued, not whether it is being sent: neither the active tables nor
// the delayed flag are consulted.
bool CTransferManager::isBlobUploadScheduled(quint32 spaceID, const QByteArray &globalID)
{
    QMutexLocker locker(this);
    return m_BlobUploadLookup.value(spaceID).contains(globalID);
}
