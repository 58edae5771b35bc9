// Registration of downloads, the retry gate and the end of a handed-out
// download.

#include "transfer/TransferManager.h"

#include "core/GuiItemCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/UserManager.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBPackage.h"
#include "db/DBSnapshot.h"
#include "db/DBTransactionGuard.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "sync/Snapshot.h"
#include "transfer/HostTransfer.h"
#include "transfer/TransferProtocol.h"

namespace {

// The phases in which a Space fetches file contents.
bool transferDownloadsPhaseAllows(CSpace::Phase phase)
{
    // This is a whitelist: a phase not named here, including one added to the enum later, ends in
    // the default branch, and downloadBlobs then returns false before it opens a transaction.
    switch (phase) {
    case CSpace::P_INIT_JOIN:
    case CSpace::P_INIT_RECOVER:
    case CSpace::P_JOINING:
    case CSpace::P_RECOVERING:
    case CSpace::P_UNPURGE_SPACE_IN_FS:
    case CSpace::P_ACTIVE:
    case CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS:
    case CSpace::P_UNPURGING_SPACE_IN_FS:
    case CSpace::P_UNPURGING_SPACE_FROM_BACKUP:
    case CSpace::P_JOINING_FROM_SNAPSHOT:
    case CSpace::P_RECOVERING_FROM_SNAPSHOT:
    case CSpace::P_PIT_RECOVERED:
        return true;
    default:
        return false;
    }
}

// Retry intervals of a blob whose download failed, in seconds.
constexpr qint64 transferDownloadsDayS = 86400;
// A short error list means a passing server fault: try again soon.
constexpr qint64 transferDownloadsFewErrorsS = 900;
// shouldBeDownloadedNow picks between the two short intervals by the number of failed blobs
// recorded for the Space: 9 records give 900 s, 10 give 3600 s.
constexpr qint64 transferDownloadsManyErrorsS = 3600;
constexpr int transferDownloadsManyErrors = 10;

} // namespace

// Wraps the blob in a list of one and passes on the result of downloadBlobs. True therefore does
// not prove that the blob is queued: one with an invalid name or one held back by the retry gate
// is skipped without an error.
bool CTransferManager::downloadBlob(quint32 spaceID, const QByteArray &globalID, qint64 size,
    CTransferTypes::Type type, CDBTransferLoadFlag::Flags flags, bool scheduleDownloader, bool *committed)
{
    QList<QPair<QByteArray, qint64>> blobs;
    blobs << qMakePair(globalID, size);
    return downloadBlobs(spaceID, blobs, type, flags, scheduleDownloader, committed);
}

// Passes UserRequested, so the retry gate is bypassed and an entry that is already queued moves
// ahead of the automatic ones. The signal goes out for such an entry too, because downloadBlobs
// also returns true when the blob was in the list before.
bool CTransferManager::downloadVersion(CDBVersion &version)
{
    const bool queued = downloadBlob(version.getSpaceID(), version.getResourceID(), version.getSize(),
        CTransferTypes::DB_TRANSFEROUT_BLOB, CDBTransferLoadFlag::UserRequested, true, nullptr);
    if (queued)
        emit versionEntryChanged(version);
    return queued;
}

// Writes the rows for all blobs in one transaction and lets addRegisteredDownloads bring the lists
// in line after the commit. The first database error ends the loop and leaves the transaction
// uncommitted, so the call registers either everything it accepted or nothing. Blobs skipped for
// their name, as duplicates or by the retry gate do not count as errors.
bool CTransferManager::downloadBlobs(quint32 spaceID, const QList<QPair<QByteArray, qint64>> &blobs,
    CTransferTypes::Type type, CDBTransferLoadFlag::Flags flags, bool scheduleDownloader, bool *committed)
{
    // Cleared before the first return, so a caller sees false on each early exit, including the
    // empty list that is answered with true.
    if (committed)
        *committed = false;
    if (blobs.isEmpty()) {
        kmPrintAssert("!resources.isEmpty()", __FILE__, __LINE__, nullptr);
        return true;
    }
    CSpaceManager *spaces = sSpaceManager();
    const QSharedPointer<CSpace> space
        = spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (!space || !transferDownloadsPhaseAllows(space->getPhase()))
        return false;
    // Only this type is refused for an inbox user; the other types go on to registration.
    if (type == CTransferTypes::DB_TRANSFEROUT_BLOB) {
        CUserManager *users = sUserManager();
        if (users && users->iAmInboxUser()) {
            kmPrintAssert("(type != CTransferTypes::DB_TRANSFEROUT_BLOB) || !regServer()->iAmInboxUser()",
                __FILE__, __LINE__, nullptr);
            return false;
        }
    }
    // Read once, so that every blob of this call is measured against the same moment in the retry
    // gate and new package rows share one timestamp.
    const QDateTime now = CClock::instance()->now();
    const bool storageLimitReached = space->getSpaceStatus(CSpace::SST_All).testFlag(ATransfer::OutOfDiskSpace);

    // The item cache's lock comes before the database lock and the mutex:
    // the versions each blob carries are read before either is taken.
    QHash<QByteArray, QVector<unsigned int>> versionIDs;
    // Names that fail the check are not looked up, as the loop below skips them anyway, and a
    // repeated ID is looked up once. For the other types the hash stays empty and value() later
    // yields an empty vector.
    if (type == CTransferTypes::DB_TRANSFEROUT_BLOB) {
        if (CGuiItemCache *cache = CGuiItemCache::instance()) {
            for (const auto &blob : blobs) {
                if (!versionIDs.contains(blob.first)
                    && ATransferProtocol::isValidBlobName(QString::fromLatin1(blob.first)))
                    versionIDs.insert(blob.first, cache->getVersionsInPackage(blob.first, true));
            }
        }
    }

    CDBConnection *connection = CDBConnection::aquire();
    QList<CDownloadResource> added;
    QList<CDownloadResource> updated;
    bool stored = false;
    {
        CDBTransactionGuard transaction;
        if (!connection || !transaction.begin())
            return false;
        // The mutex comes after the transaction has begun, the same database-then-mutex order as
        // in initialize. Taking them the other way round on another thread could deadlock.
        QMutexLocker locker(this);
        // Lookup and list are read as copies. The loop changes no live entry; it collects its
        // results in added and updated, so a failure halfway leaves the lists as they were.
        const QHash<QByteArray, int> lookup = m_DownloadResourceLookup.value(spaceID);
        const QList<CDownloadResource> list = m_DownloadResources.value(spaceID);
        // New rows reach the lookup only after the commit, so the lookup cannot reveal a blob
        // named twice in the same call. Without this set the second mention would insert a second
        // row.
        QSet<QByteArray> seen;
        stored = true;
        for (const auto &blob : blobs) {
            const QByteArray &globalID = blob.first;
            if (seen.contains(globalID))
                continue;
            seen.insert(globalID);
            // The ID names a file in the transfer-in folder: only blob names
            // are taken.
            if (!ATransferProtocol::isValidBlobName(QString::fromLatin1(globalID))) {
                KM_WARNING << "Skipped a download with an invalid blob name. Space:" << spaceID;
                continue;
            }
            const int index = lookup.value(globalID, -1);
            if (index >= 0 && index < list.size()) {
                CDownloadResource entry = list.at(index);
                // An existing entry can only be raised: a user request sets UserRequested and
                // clears UserDelayed, which makes getNextDownload stop passing it over. An
                // automatic request for a queued blob changes nothing.
                if (flags.testFlag(CDBTransferLoadFlag::UserRequested)
                    && !entry.getFlags().testFlag(CDBTransferLoadFlag::UserRequested)) {
                    entry.setFlag(CDBTransferLoadFlag::UserRequested, true);
                    entry.setFlag(CDBTransferLoadFlag::UserDelayed, false);
                    if (!entry.commitDB(CDownloadResource::CommitAuto)) {
                        stored = false;
                        break;
                    }
                    updated << entry;
                }
                continue;
            }
            // The retry gate holds back automatic requests alone. A blob refused here is left out
            // while the rest of the call goes on.
            if (!flags.testFlag(CDBTransferLoadFlag::UserRequested)
                && !shouldBeDownloadedNow(spaceID, globalID, now, storageLimitReached))
                continue;
            CDownloadResource download;
            download.setGlobalID(globalID);
            download.setSpaceID(spaceID);
            download.setSize(blob.second);
            download.setType(type);
            download.setFlags(flags);
            download.setVersionIDs(versionIDs.value(globalID));
            if (!download.commitDB(CDownloadResource::CommitInsert)) {
                stored = false;
                break;
            }
            // A zero ID means "no such package" only if the query itself worked, hence the
            // separate flag. Without it a failed query would lead to an insert for a package that
            // may exist.
            bool ok = false;
            const CDBPackage existing = CDBPackage::getEntryByResourceID(globalID, &ok);
            if (!ok) {
                stored = false;
                break;
            }
            if (!existing.getID()) {
                // The package row starts with size 0 and the status S_ON_SERVER; the expected size
                // is kept in the download entry. downloadComplete later updates the error status
                // of the package by this resource ID.
                CDBPackage package;
                package.setSpaceID(spaceID);
                package.setResourceID(globalID);
                package.setSize(0);
                package.setStatus(CVersionCache::S_ON_SERVER);
                package.setStatusUpdateTime(now);
                package.setAccessTime(now);
                if (!package.commitDB(CDBPackage::CommitInsert)) {
                    KM_CRITICAL << "failed to insertPackage:" << spaceID << globalID;
                    stored = false;
                    break;
                }
            }
            added << download;
        }
        // With nothing added or raised there is no callback, but the transaction is still
        // committed and the call succeeds.
        if (stored && (!added.isEmpty() || !updated.isEmpty())) {
            // The entries follow the rows only once they are durable: after
            // this commit, or the commit of the caller's transaction this
            // one is nested in.
            connection->onCommit([this, spaceID, added, updated] { addRegisteredDownloads(spaceID, added, updated); });
        }
        // Released before the commit because the callback registered above can run from within it
        // and emits signals. Slots connected to them should not run while this mutex is held.
        locker.unlock();
        if (stored)
            stored = transaction.commit();
    }
    if (!stored) {
        KM_CRITICAL << "Failed to register downloads. Space:" << spaceID << "Blobs:" << blobs.size();
        return false;
    }
    // Also set when every blob was skipped or already queued. If the caller has a transaction of
    // its own open, the rows become durable only with that outer commit.
    if (committed)
        *committed = true;
    if (scheduleDownloader && spaces)
        spaces->scheduleDownloaderAsap(spaceID);
    return true;
}

// Runs as the commit callback of downloadBlobs and takes the mutex itself. The lists may have
// changed since the rows were prepared, so entries are found again by global ID. For a raised
// entry just the two flags are copied, which keeps the counters and the host transfer the live
// entry has gained in the meantime.
void CTransferManager::addRegisteredDownloads(
    quint32 spaceID, const QList<CDownloadResource> &added, const QList<CDownloadResource> &updated)
{
    {
        QMutexLocker locker(this);
        // The index operator creates the list for a Space without downloads. If it stays empty,
        // downloadsUpdated below removes it again.
        QList<CDownloadResource> &list = m_DownloadResources[spaceID];
        // These positions stay valid through both loops, since flags are changed in place and new
        // entries go to the end. Sorting waits for downloadsUpdated.
        const QHash<QByteArray, int> known = m_DownloadResourceLookup.value(spaceID);
        for (const CDownloadResource &entry : updated) {
            const int index = known.value(entry.getGlobalID(), -1);
            if (index < 0 || index >= list.size())
                continue;
            list[index].setFlag(CDBTransferLoadFlag::UserRequested, true);
            list[index].setFlag(CDBTransferLoadFlag::UserDelayed, false);
        }
        for (const CDownloadResource &entry : added) {
            // A reload between the commit and this call found the row already.
            if (!known.contains(entry.getGlobalID()))
                list.append(entry);
        }
        // Has to follow the appends: until it runs, the lookup lacks the new entries and the list
        // is not in hand-out order.
        downloadsUpdated(spaceID);
        setHasActiveTransfers();
    }
    emit activeTransfersChanged();
    emit transferCountChanged();
}

// Decides whether an automatic download may be tried again after a failure; a blob without an
// error record passes at once. Take a failure 1000 s ago: with 3 failed blobs in the Space the
// interval is 900 s and the answer is true, with 12 it is 3600 s and the answer is false. When
// storage has run out, the full day applies whatever the count.
bool CTransferManager::shouldBeDownloadedNow(
    quint32 spaceID, const QByteArray &globalID, const QDateTime &now, bool storageLimitReached)
{
    // downloadBlobs calls this with the mutex already held, so the nested lock relies on the mutex
    // being recursive.
    QMutexLocker locker(this);
    const QHash<QByteArray, QPair<CVersionCache::ErrorStatus, QDateTime>> errors = m_ErrorResources.value(spaceID);
    const auto error = errors.constFind(globalID);
    if (error == errors.constEnd())
        return true;
    const CVersionCache::ErrorStatus status = error->first;
    const QDateTime time = error->second;
    qint64 interval = transferDownloadsDayS;
    // Past the first day the interval stays at 86400 s, which the elapsed time has then reached.
    // If the clock was set back behind the failure time, the elapsed time is negative and the blob
    // keeps waiting.
    if (!storageLimitReached && now < time.addSecs(transferDownloadsDayS))
        interval = errors.size() < transferDownloadsManyErrors ? transferDownloadsFewErrorsS
                                                               : transferDownloadsManyErrorsS;
    if (status == CVersionCache::ES_ResourceNotFound || status == CVersionCache::ES_DecryptionFailed)
        return time.secsTo(now) >= interval;
    // An unexpected status is reported but does not block the blob.
    kmPrintAssert("false", __FILE__, __LINE__, nullptr);
    return true;
}

// Attaches the running transfer to the queued entry, where downloadComplete later reads its result
// to tell a missing resource from other failures. An unknown blob ends the call without a signal;
// a blob that was not handed out is reported and gets the transfer all the same. The host transfer
// is no sort key, so the list needs no maintenance.
void CTransferManager::downloadInProgress(quint32 spaceID, const QByteArray &globalID, CHostTransfer *transfer)
{
    {
        QMutexLocker locker(this);
        const int index = m_DownloadResourceLookup.value(spaceID).value(globalID, -1);
        if (index < 0) {
            kmPrintAssert("m_DownloadResourceLookup.value(spaceID).contains(resourceID)", __FILE__, __LINE__, nullptr);
            return;
        }
        if (!m_ActiveDownloads.value(spaceID).contains(globalID))
            kmPrintAssert("m_ActiveDownloads.value(spaceID).contains(resourceID)", __FILE__, __LINE__, nullptr);
        m_DownloadResources[spaceID][index].setHostTransfer(transfer);
    }
    emit activeTransfersChanged();
}

// Takes back a hand-out without judging it: the entry stays queued with its failure and retry
// counts unchanged, and getNextDownload may give it out again. A blob that is no longer listed is
// ignored without a report.
void CTransferManager::downloadAborted(quint32 spaceID, const QByteArray &globalID)
{
    {
        QMutexLocker locker(this);
        const int index = m_DownloadResourceLookup.value(spaceID).value(globalID, -1);
        if (index < 0)
            return;
        const auto active = m_ActiveDownloads.find(spaceID);
        if (active == m_ActiveDownloads.end() || !active->contains(globalID)) {
            kmPrintAssert("m_ActiveDownloads.value(spaceID).contains(resourceID)", __FILE__, __LINE__, nullptr);
        } else {
            active->remove(globalID);
            // No empty set is left behind for a Space.
            if (active->isEmpty())
                m_ActiveDownloads.erase(active);
        }
        m_DownloadResources[spaceID][index].setHostTransfer(nullptr);
        downloadsUpdated(spaceID);
        setHasActiveTransfers();
    }
    emit activeTransfersChanged();
}

// Writes the caller's entry to its row and then replaces the listed one as a whole, so fields the
// caller holds in an old state overwrite the live ones. The work is done on a copy: if the write
// fails, neither the list nor the caller's object changes. Entries without a Space ID or row ID
// are refused.
bool CTransferManager::updateDownloadResource(CDownloadResource &download)
{
    CDownloadResource &d = download;
    if (!d.getSpaceID()) {
        kmPrintAssert("d.getSpaceID()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!d.getID()) {
        kmPrintAssert("d.getID()", __FILE__, __LINE__, nullptr);
        return false;
    }
    bool updated = false;
    {
        // Both locks stay held from the lookup to the replacement, so the position cannot shift
        // while the row is written.
        DatabaseThenMutex locks(this, true);
        const quint32 spaceID = d.getSpaceID();
        const int index = m_DownloadResourceLookup.value(spaceID).value(d.getGlobalID(), -1);
        if (index < 0) {
            kmPrintAssert(
                "m_DownloadResourceLookup.value(d.getSpaceID()).contains(d.getGlobalID())", __FILE__, __LINE__, nullptr);
        } else {
            CDownloadResource entry = d;
            updated = entry.commitDB(CDownloadResource::CommitAuto);
            // The entry follows the row only once the row was written.
            if (updated) {
                m_DownloadResources[spaceID][index] = entry;
                downloadsUpdated(spaceID);
                d = entry;
            }
        }
    }
    if (updated) {
        emit activeTransfersChanged();
        emit transferCountChanged();
    }
    return updated;
}

// Ends a hand-out. The first failure keeps the entry queued for another try; success or a second
// failure deletes the row, stores the error status in the package and drops the entry. True means
// the outcome was recorded, not that the download worked.
bool CTransferManager::downloadComplete(quint32 spaceID, const QByteArray &globalID, bool success, bool decryptionFailed)
{
    CVersionCache::ErrorStatus errorStatus = CVersionCache::ES_None;
    CTransferTypes::Type type = CTransferTypes::DB_TRANSFER_NONE;
    {
        // Merely constructed here. It is begun further down, on the path that removes the entry,
        // so a download that stays queued needs no transaction.
        CDBTransactionGuard transaction;
        DatabaseThenMutex locks(this, true);
        int index = m_DownloadResourceLookup.value(spaceID).value(globalID, -1);
        if (index < 0) {
            kmPrintAssert("m_DownloadResourceLookup.value(spaceID).contains(resourceID)", __FILE__, __LINE__, nullptr);
            return false;
        }
        if (!m_ActiveDownloads.value(spaceID).contains(globalID))
            kmPrintAssert("m_ActiveDownloads.value(spaceID).contains(resourceID)", __FILE__, __LINE__, nullptr);
        CDownloadResource &entry = m_DownloadResources[spaceID][index];
        type = entry.getType();
        if (!success) {
            if (decryptionFailed) {
                errorStatus = CVersionCache::ES_DecryptionFailed;
            } else {
                // Must be read before the host transfer is reset below. The QPointer is null if
                // the transfer object has been destroyed, and the status then stays ES_None.
                const QPointer<CHostTransfer> running = entry.getHostTransfer();
                if (running && running->getResult().isResourceNotFound())
                    errorStatus = CVersionCache::ES_ResourceNotFound;
            }
        }
        entry.setHostTransfer(nullptr);
        entry.setFailureCount(success ? 0 : entry.getFailureCount() + 1);
        // With a failure count of 0, a first failure makes it 1 and the entry stays; the next
        // makes it 2 and the entry leaves the queue.
        const bool keepQueued = !success && entry.getFailureCount() < 2;
        if (keepQueued) {
            // A higher retry count sorts the entry behind untried ones of the same priority, so a
            // failing blob does not hold up the others. This path writes no row.
            entry.setRetryCount(entry.getRetryCount() + 1);
        } else {
            // The database lock is held: the transaction takes no other lock
            // that could wait for the mutex.
            if (!transaction.begin())
                return false;
            // The snapshot is marked in the same transaction that deletes the row, so the two
            // cannot disagree after a failed commit. A snapshot that no longer exists is no error.
            if (errorStatus != CVersionCache::ES_None && type == CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB) {
                bool ok = false;
                CDBSnapshot snapshot = CDBSnapshot::getEntryByResourceID(globalID, &ok);
                if (!ok)
                    return false;
                if (snapshot.getID()) {
                    snapshot.setPhase(CSnapshot::DownloadFailed);
                    if (!snapshot.commitDB(CDBSnapshot::CommitAuto))
                        return false;
                }
            }
            CDownloadResource row = entry;
            // The status is written on success as well, where ES_None replaces an earlier error.
            if (!row.deleteDB() || !CDBAPI().updatePackageErrorStatusByResourceID(globalID, errorStatus)
                || !transaction.commit())
                return false;
            // The list changes only once the commit succeeded.
            index = m_DownloadResourceLookup.value(spaceID).value(globalID, -1);
            const CDownloadResource done = m_DownloadResources[spaceID].at(index);
            if (type == CTransferTypes::DB_TRANSFEROUT_BLOB || type == CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB) {
                // The size stands in when no transfer size is known: a transfer size of 0 and a
                // size of 5000 count as a total of 5000.
                const qint64 total = done.getTransferSize() < 1 ? done.getSize() : done.getTransferSize();
                addPastProgress(spaceID, CTransferTypes::Download, done.getTransferredBytes(), total);
            }
            m_DownloadResources[spaceID].removeAt(index);
            // Keeps the records that shouldBeDownloadedNow reads in step with the package row.
            // Their number also selects the retry interval, so a finished blob has to leave the
            // hash.
            if (errorStatus != CVersionCache::ES_None)
                m_ErrorResources[spaceID].insert(globalID, qMakePair(errorStatus, CClock::instance()->now()));
            else if (m_ErrorResources.contains(spaceID)) {
                m_ErrorResources[spaceID].remove(globalID);
                if (m_ErrorResources.value(spaceID).isEmpty())
                    m_ErrorResources.remove(spaceID);
            }
        }
        // Both outcomes give up the hand-out mark; a kept entry would otherwise be passed over by
        // getNextDownload.
        const auto active = m_ActiveDownloads.find(spaceID);
        if (active != m_ActiveDownloads.end()) {
            active->remove(globalID);
            if (active->isEmpty())
                m_ActiveDownloads.erase(active);
        }
        downloadsUpdated(spaceID);
        setHasActiveTransfers();
        pastProgressUpdated(spaceID, CTransferTypes::Download);
    }
    // Reached after the block has released its locks, so the space manager can call back into this
    // class without either being held.
    if (CSpaceManager *spaces = sSpaceManager()) {
        if (type != CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB)
            spaces->guiEventDownloadComplete(spaceID, globalID, errorStatus == CVersionCache::ES_None);
        else if (errorStatus == CVersionCache::ES_None)
            spaces->scheduleSnapshotTaskAsap(spaceID);
    }
    emit activeTransfersChanged();
    emit transferCountChanged();
    return true;
}
