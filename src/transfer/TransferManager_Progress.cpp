// Progress of running blob transfers, pausing and resuming, and the status
// of one blob.

#include "transfer/TransferManager.h"

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "transfer/ProgressReference.h"

namespace {

// Upload and download entries are both tested with this, since they share the same type values;
// entries of other types add neither bytes nor versions to a progress sum.
bool transferProgressCounts(CTransferTypes::Type type)
{
    return type == CTransferTypes::DB_TRANSFEROUT_BLOB || type == CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB;
}

// Adds (or with `remove` takes away) what one entry contributes to the sum
// of its list: blob and publish-blob entries only, their versions always,
// their bytes while known (the reported total, else the size).
template <class Resource>
void transferProgressAddEntry(
    const Resource &entry, qint64 &done, qint64 &total, unsigned int &versions, bool remove)
{
    if (!transferProgressCounts(entry.getType()))
        return;
    const unsigned int count = unsigned(entry.getVersionIDs().size());
    // The count is unsigned, so taking away is correct only if the same entry was added before
    // with the same number of versions; otherwise it would wrap round.
    versions = remove ? versions - count : versions + count;
    const qint64 bytes = entry.getTransferredBytes();
    // Negative transferred bytes mean the amount is not known: the versions above are already
    // counted, but both byte sums stay as they are.
    if (bytes < 0)
        return;
    qint64 of = 0;
    // A reported total counts only above 0, while a plain size of 0 is accepted as known. With 100
    // bytes done, transfer size 0 and size 500, the sums grow by 100 and 500; with size -1 neither
    // grows, so done bytes are not counted without their total.
    if (entry.getTransferSize() > 0)
        of = entry.getTransferSize();
    else if (entry.getSize() >= 0)
        of = entry.getSize();
    else
        return;
    if (remove) {
        done -= bytes;
        total -= of;
    } else {
        done += bytes;
        total += of;
    }
}

// Sums a whole list from nothing. The version count is reset first, so whatever the caller had in
// it is lost; an empty list gives (0, 0) and 0 versions.
template <class Resource>
QPair<qint64, qint64> transferProgressSum(const QList<Resource> &list, unsigned int &versionCount)
{
    versionCount = 0;
    qint64 done = 0;
    qint64 total = 0;
    for (const Resource &entry : list)
        transferProgressAddEntry(entry, done, total, versionCount, false);
    return qMakePair(done, total);
}

// Appends one activity ID per version of the entry. An entry without versions appends nothing,
// which updateProgress() then treats as nothing to announce.
template <class Resource>
void transferProgressAppendVersions(const Resource &entry, CTransferTypes::Direction direction,
    CTransferActivityIDList &transfers)
{
    const QVector<unsigned int> versions = entry.getVersionIDs();
    for (unsigned int versionID : versions) {
        transfers.append(
            CTransferActivityID(direction, entry.getSpaceID(), entry.getGlobalID(), entry.getID(), versionID));
    }
}

} // namespace

// ---- locks --------------------------------------------------------------------------

CTransferManager::DatabaseThenMutex::DatabaseThenMutex(CTransferManager *manager, bool mutexNow)
    : m_Manager(manager)
{
    // The database lock comes before the manager's mutex, and lockMutex() keeps that order when
    // the mutex is taken later. Taking them the other way round elsewhere could deadlock two
    // threads.
    CDBConnection::lockDatabase();
    if (mutexNow)
        lockMutex();
}

CTransferManager::DatabaseThenMutex::~DatabaseThenMutex()
{
    release();
}

void CTransferManager::DatabaseThenMutex::lockMutex()
{
    // Does nothing if the mutex is already held through this object, or once release() has given
    // up the database lock, so the mutex cannot be taken here without the database lock.
    if (m_HoldsMutex || !m_HoldsDatabase)
        return;
    m_Manager->lock();
    m_HoldsMutex = true;
}

// Unlocks in the reverse order of locking. The two flags make a second call harmless, so the
// destructor may run after an explicit release without unlocking twice.
void CTransferManager::DatabaseThenMutex::release()
{
    if (m_HoldsMutex) {
        m_Manager->unlock();
        m_HoldsMutex = false;
    }
    if (m_HoldsDatabase) {
        CDBConnection::unlockDatabase();
        m_HoldsDatabase = false;
    }
}

// ---- progress -------------------------------------------------------------------------

float CTransferManager::progressFraction(qint64 done, qint64 total)
{
    // Zero and negative values, which stand for nothing done or an unknown amount, give 0 and also
    // keep the division below away from a zero total.
    if (done < 1 || total < 1)
        return 0.0f;
    // Caps the result when more bytes are reported than expected: 300 of 200 gives 1, while 50 of
    // 200 goes on to give 0.25.
    if (done >= total)
        return 1.0f;
    // Divides as double because a float cannot hold large byte counts exactly; only the finished
    // fraction is narrowed.
    return float(double(done) / double(total));
}

QPair<qint64, qint64> CTransferManager::calculateTotalProgress(
    const QList<CUploadResource> &list, unsigned int &versionCount)
{
    return transferProgressSum(list, versionCount);
}

QPair<qint64, qint64> CTransferManager::calculateTotalProgress(
    const QList<CDownloadResource> &list, unsigned int &versionCount)
{
    return transferProgressSum(list, versionCount);
}

// Returns the kept sum of one Space and direction, building it from the resource list on first
// use. The reference points into m_GroupTotals, so the caller must hold the mutex and must not
// keep it across changes to that hash.
CTransferManager::GroupTotals &CTransferManager::groupTotals(quint32 spaceID, CTransferTypes::Direction direction)
{
    QHash<int, GroupTotals> &perSpace = m_GroupTotals[spaceID];
    const auto kept = perSpace.find(int(direction));
    if (kept != perSpace.end())
        return *kept;
    GroupTotals totals;
    // Any direction other than Upload is summed from the downloads; calculateTotalProgress() calls
    // this for Upload and Download only.
    const QPair<qint64, qint64> sum = direction == CTransferTypes::Upload
        ? transferProgressSum(m_UploadResources.value(spaceID), totals.versionCount)
        : transferProgressSum(m_DownloadResources.value(spaceID), totals.versionCount);
    totals.done = sum.first;
    totals.total = sum.second;
    return *perSpace.insert(int(direction), totals);
}

// Forgets a kept sum, so that the next groupTotals() call counts the list afresh. This is what a
// change to the entries needs when it is not carried into the sum as updateProgress() does.
void CTransferManager::dropGroupTotals(quint32 spaceID, CTransferTypes::Direction direction)
{
    const auto perSpace = m_GroupTotals.find(spaceID);
    if (perSpace == m_GroupTotals.end())
        return;
    perSpace->remove(int(direction));
    // Removes the Space's own hash with its last direction, so that Spaces without sums leave no
    // empty entries behind.
    if (perSpace->isEmpty())
        m_GroupTotals.erase(perSpace);
}

QPair<qint64, qint64> CTransferManager::calculateTotalProgress(
    unsigned int spaceID, CTransferTypes::Direction type, unsigned int &versionCount)
{
    // updateProgress() calls this while it already holds the mutex, so the manager's mutex has to
    // be recursive.
    QMutexLocker locker(this);
    versionCount = 0;
    QPair<qint64, qint64> result(0, 0);
    bool hasList = false;
    if (type == CTransferTypes::Upload) {
        const auto list = m_UploadResources.constFind(spaceID);
        hasList = list != m_UploadResources.constEnd() && !list->isEmpty();
    } else if (type == CTransferTypes::Download) {
        const auto list = m_DownloadResources.constFind(spaceID);
        hasList = list != m_DownloadResources.constEnd() && !list->isEmpty();
    }
    // Asks for the group sum only if there are entries, so a missing or empty list does not create
    // a kept sum of zeros.
    if (hasList) {
        const GroupTotals &totals = groupTotals(spaceID, type);
        result = qMakePair(totals.done, totals.total);
        versionCount = totals.versionCount;
    }
    // Past progress is added even if no entries are left in the list. It raises the bytes but not
    // the version count: 30 of 100 running plus 200 of 200 past gives 230 of 300.
    const auto past = m_PastProgress.constFind(spaceID);
    if (past != m_PastProgress.constEnd()) {
        const auto direction = past->constFind(int(type));
        if (direction != past->constEnd()) {
            result.first += direction->first;
            result.second += direction->second;
        }
    }
    return result;
}

// Stores new byte counts in the entry the reference names, keeps the group sum in step and then
// announces both. A reference that matches no entry changes nothing and emits nothing.
void CTransferManager::updateProgress(const CProgressReference &progressReference, qint64 done, qint64 total)
{
    const CTransferTypes::Direction direction = progressReference.direction;
    const quint32 spaceID = progressReference.spaceID;
    // An empty global ID with zero IDs stands for the whole group of this Space and direction, as
    // opposed to the single versions collected in the list below.
    const CTransferActivityID groupID(direction, spaceID, QByteArray(), 0, 0);
    CTransferActivityIDList transfers;
    QPair<qint64, qint64> group(0, 0);
    {
        QMutexLocker locker(this);
        // The kept group sum follows the entry: its old bytes out, the new in.
        const auto store = [this, spaceID, direction, done, total](auto &entry) {
            // Looks the sum up without creating it. If none is kept yet, calculateTotalProgress()
            // builds it further down from the entry that is by then updated.
            const auto perSpace = m_GroupTotals.find(spaceID);
            GroupTotals *kept = nullptr;
            if (perSpace != m_GroupTotals.end()) {
                const auto found = perSpace->find(int(direction));
                if (found != perSpace->end())
                    kept = &*found;
            }
            // The old contribution must go before the setters run, because it is worked out from
            // the entry's present values. With a kept sum of 300 of 1000 and an entry moving from
            // 100 of 500 to 150 of 500, the sum goes to 200 of 500 and then to 350 of 1000.
            if (kept)
                transferProgressAddEntry(entry, kept->done, kept->total, kept->versionCount, true);
            entry.setTransferredBytes(done);
            entry.setTransferSize(total);
            if (kept)
                transferProgressAddEntry(entry, kept->done, kept->total, kept->versionCount, false);
        };
        if (direction == CTransferTypes::Download) {
            const auto lookup = m_DownloadResourceLookup.constFind(spaceID);
            const int index = lookup != m_DownloadResourceLookup.constEnd()
                ? lookup->value(progressReference.globalID, -1)
                : -1;
            if (index >= 0) {
                // A download that is queued but not marked active is reported, yet its entry is
                // still updated.
                if (!m_ActiveDownloads.value(spaceID).contains(progressReference.globalID)) {
                    kmPrintAssert(
                        "m_ActiveDownloads.value(progressReference.spaceID).contains(progressReference.globalID)",
                        __FILE__, __LINE__, nullptr);
                }
                QList<CDownloadResource> &list = m_DownloadResources[spaceID];
                // Guards the list access in case the lookup holds an index beyond the end of the
                // list.
                if (index < list.size()) {
                    CDownloadResource &entry = list[index];
                    store(entry);
                    transferProgressAppendVersions(entry, direction, transfers);
                }
            }
        } else if (direction == CTransferTypes::Upload) {
            // Uploads are found in two steps: the blob's global ID leads to the upload ID through
            // the active blobs, and that ID leads to the list index. A report for a blob that is
            // not active is ignored.
            const auto blobs = m_ActiveBlobUploads.constFind(spaceID);
            if (blobs != m_ActiveBlobUploads.constEnd() && blobs->contains(progressReference.globalID)) {
                const quint32 uploadID = blobs->value(progressReference.globalID);
                if (!m_ActiveUploads.value(spaceID).contains(uploadID)) {
                    kmPrintAssert("m_ActiveUploads.value(progressReference.spaceID).contains(m_ActiveBlobUploads."
                                  "value(progressReference.spaceID).value(progressReference.globalID))",
                        __FILE__, __LINE__, nullptr);
                }
                const int index = m_UploadResourceLookup.value(spaceID).value(uploadID, -1);
                QList<CUploadResource> &list = m_UploadResources[spaceID];
                if (index >= 0 && index < list.size()) {
                    CUploadResource &entry = list[index];
                    store(entry);
                    transferProgressAppendVersions(entry, direction, transfers);
                }
            }
        }
        // The group sum is read under the same lock as the update, so the signal carries totals
        // that match the stored entry.
        if (!transfers.isEmpty()) {
            unsigned int versionCount = 0;
            group = calculateTotalProgress(spaceID, direction, versionCount);
        }
    }
    // Emitted after the locker's scope has ended, so directly connected slots do not run under the
    // lock taken above.
    if (!transfers.isEmpty())
        emit doProgressChanged(groupID, group.first, group.second, transfers, done, total);
}

// Gives the fraction done of one blob, from 0 to 1, or -2 if it is neither in the download list
// nor an active upload. An upload that is only queued therefore gives -2, while a queued download
// gives a fraction.
float CTransferManager::accumulateProgress(unsigned int spaceID, const QByteArray &globalID)
{
    QMutexLocker locker(this);
    qint64 done = 0;
    qint64 total = 0;
    const auto downloads = m_DownloadResourceLookup.constFind(spaceID);
    if (downloads != m_DownloadResourceLookup.constEnd() && downloads->contains(globalID)) {
        const CDownloadResource entry = m_DownloadResources.value(spaceID).value(downloads->value(globalID));
        done = entry.getTransferredBytes();
        // Only the reported total is used, without falling back on the size as the group sum does,
        // so the fraction stays 0 until a total is known.
        total = entry.getTransferSize();
    } else if (m_ActiveBlobUploads.value(spaceID).contains(globalID)) {
        const quint32 uploadID = m_ActiveBlobUploads.value(spaceID).value(globalID);
        const int index = m_UploadResourceLookup.value(spaceID).value(uploadID, -1);
        // QList::value() returns a default-constructed entry for an index of -1 or one out of
        // range, so a failed lookup does not reach outside the list.
        const CUploadResource entry = m_UploadResources.value(spaceID).value(index);
        done = entry.getTransferredBytes();
        total = entry.getTransferSize();
    } else {
        return -2.0f;
    }
    return progressFraction(done, total);
}

// Being in a lookup means queued, and being in the active container as well means running.
// Downloads are tested first, so a blob found in both directions is reported as a download.
int CTransferManager::getTransferStatus(unsigned int spaceID, const QByteArray &globalID)
{
    QMutexLocker locker(this);
    if (m_DownloadResourceLookup.value(spaceID).contains(globalID))
        return m_ActiveDownloads.value(spaceID).contains(globalID) ? TRS_Downloading : TRS_DownloadQueued;
    if (m_BlobUploadLookup.value(spaceID).contains(globalID))
        return m_ActiveBlobUploads.value(spaceID).contains(globalID) ? TRS_Uploading : TRS_UploadQueued;
    return TRS_None;
}

// Counts versions as (downloads, uploads), for one Space or, with spaceID 0, for all Spaces that
// have a list. Unlike the progress sums, it counts entries of every type. Downloads with 2 and 1
// versions and one upload with 4 give (3, 4).
QPair<unsigned int, unsigned int> CTransferManager::getTransferVersionCount(
    unsigned int spaceID, QPair<bool, bool> *running)
{
    QMutexLocker locker(this);
    if (running)
        *running = qMakePair(false, false);
    // A set, because a Space with both downloads and uploads appears in both hashes and would
    // otherwise be counted twice.
    QSet<quint32> spaceIDs;
    if (spaceID) {
        spaceIDs.insert(spaceID);
    } else {
        for (auto it = m_DownloadResources.keyBegin(); it != m_DownloadResources.keyEnd(); ++it)
            spaceIDs.insert(*it);
        for (auto it = m_UploadResources.keyBegin(); it != m_UploadResources.keyEnd(); ++it)
            spaceIDs.insert(*it);
    }
    QPair<unsigned int, unsigned int> counts(0, 0);
    for (quint32 id : qAsConst(spaceIDs)) {
        const auto downloads = m_DownloadResources.constFind(id);
        if (downloads != m_DownloadResources.constEnd()) {
            // One Space with active transfers is enough to set the flag; it is not reset by later
            // Spaces without any.
            if (running && !m_ActiveDownloads.value(id).isEmpty())
                running->first = true;
            for (const CDownloadResource &entry : *downloads)
                counts.first += unsigned(entry.getVersionIDs().size());
        }
        const auto uploads = m_UploadResources.constFind(id);
        if (uploads != m_UploadResources.constEnd()) {
            if (running && !m_ActiveBlobUploads.value(id).isEmpty())
                running->second = true;
            for (const CUploadResource &entry : *uploads)
                counts.second += unsigned(entry.getVersionIDs().size());
        }
    }
    return counts;
}

// ---- pausing and resuming --------------------------------------------------------------

namespace {

// Both identifiers are required in either direction, although uploads are then looked up by the
// numeric ID and downloads by the resource ID.
bool transferPauseArgumentsValid(
    unsigned int spaceID, CTransferTypes::Direction type, unsigned int id, const QByteArray &resourceID)
{
    if (!spaceID) {
        kmPrintAssert("spaceID", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (type == CTransferTypes::None) {
        kmPrintAssert("type != CTransferTypes::None", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!id) {
        kmPrintAssert("id", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (resourceID.isEmpty()) {
        kmPrintAssert("!resourceID.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

bool transferPauseAllArgumentsValid(unsigned int spaceID, CTransferTypes::Direction type)
{
    if (!spaceID) {
        kmPrintAssert("spaceID", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (type == CTransferTypes::None) {
        kmPrintAssert("type != CTransferTypes::None", __FILE__, __LINE__, nullptr);
        return false;
    }
    return true;
}

// Everything but Download maps to the uploads flag, so callers have to turn away the direction
// None first, as transferPauseAllArgumentsValid() does.
QFlags<CSpace::SpaceFlag> transferPauseFlag(CTransferTypes::Direction type)
{
    return type == CTransferTypes::Download ? CSpace::SF_DownloadsPaused : CSpace::SF_UploadsPaused;
}

// Sets or clears the pause flag of the direction in the Space's row; the
// database lock is held by the caller, the Space is held only meanwhile.
bool transferSetSpacePaused(quint32 spaceID, CTransferTypes::Direction type, bool paused)
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    const QSharedPointer<CSpace> found
        = spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_DatabaseWrite) : QSharedPointer<CSpace>();
    // Without a Space manager or the Space itself nothing is written, and the false result makes
    // pauseAll() and resumeAll() stop before they touch any entry.
    if (!found)
        return false;
    CSpaceUnlockingPointer space(found);
    // Starts from the present flags and changes one bit, so the other direction's pause and all
    // other Space flags are kept.
    QFlags<CSpace::SpaceFlag> flags = space->getSpaceFlags();
    if (paused)
        flags |= transferPauseFlag(type);
    else
        flags &= ~transferPauseFlag(type);
    return space->setSpaceFlags(flags);
}

void transferScheduleDirection(quint32 spaceID, CTransferTypes::Direction type)
{
    CSpaceManager *spaces = CKernel::sSpaceManager();
    if (!spaces)
        return;
    if (type == CTransferTypes::Upload)
        spaces->scheduleTransferOutAsap(spaceID);
    else if (type == CTransferTypes::Download)
        spaces->scheduleDownloaderAsap(spaceID);
}

} // namespace

namespace {

// Uploads and downloads keep this flag in different enums. The overload pairs hide that, so the
// template and the generic lambdas below work with both entry types.
bool transferIsUserDelayed(const CUploadResource &entry)
{
    return entry.getFlags().testFlag(CDBTransferOutFlag::UserDelayed);
}

bool transferIsUserDelayed(const CDownloadResource &entry)
{
    return entry.getFlags().testFlag(CDBTransferLoadFlag::UserDelayed);
}

void transferMarkUserDelayed(CUploadResource &entry, bool delayed)
{
    entry.setFlag(CDBTransferOutFlag::UserDelayed, delayed);
}

// A paused download is no longer one the user asked for.
void transferMarkUserDelayed(CDownloadResource &entry, bool delayed)
{
    entry.setFlag(CDBTransferLoadFlag::UserDelayed, delayed);
    // Resuming does not set UserRequested again, so a download that was paused and resumed comes
    // back without it.
    if (delayed)
        entry.setFlag(CDBTransferLoadFlag::UserRequested, false);
}

// Writes the entry's row with UserDelayed set or cleared; the entry changes
// only once the row is written.
template <class Resource>
bool transferStoreUserDelayed(Resource &entry, bool delayed)
{
    // The change is tried on a copy, so that a failed write leaves the entry in the list agreeing
    // with its row.
    Resource changed = entry;
    transferMarkUserDelayed(changed, delayed);
    if (!changed.commitDB(Resource::CommitAuto))
        return false;
    entry = changed;
    return true;
}

// What pausing or resuming one entry came to.
enum TransferPauseOutcome {
    // The entry was not found, the direction is neither upload nor download, or the row could not
    // be written.
    TPO_Failed,
    // The entry was already in the wanted state. The callers report success but emit no signals.
    TPO_Unchanged,
    TPO_Changed,
};

} // namespace

// Returns a pointer into the upload list, or null if the ID is not queued. It is valid only while
// the mutex is held and the list is not changed, and it relies on the lookup matching the list.
CUploadResource *CTransferManager::queuedUpload(quint32 spaceID, quint32 id)
{
    const int index = m_UploadResourceLookup.value(spaceID).value(id, -1);
    if (index < 0) {
        kmPrintAssert("m_UploadResourceLookup.value(spaceID).contains(id)", __FILE__, __LINE__, nullptr);
        return nullptr;
    }
    return &m_UploadResources[spaceID][index];
}

// Counterpart of queuedUpload() keyed by the resource ID, with the same limits on how long the
// pointer may be used.
CDownloadResource *CTransferManager::queuedDownload(quint32 spaceID, const QByteArray &resourceID)
{
    const int index = m_DownloadResourceLookup.value(spaceID).value(resourceID, -1);
    if (index < 0) {
        kmPrintAssert("m_DownloadResourceLookup.value(spaceID).contains(resourceID)", __FILE__, __LINE__, nullptr);
        return nullptr;
    }
    return &m_DownloadResources[spaceID][index];
}

// Pauses one entry through its own UserDelayed flag and leaves the Space's pause flag alone.
// Returns true also if the entry was paused already.
bool CTransferManager::pause(
    unsigned int spaceID, CTransferTypes::Direction type, unsigned int id, const QByteArray &resourceID)
{
    if (!transferPauseArgumentsValid(spaceID, type, id, resourceID))
        return false;
    // A paused entry's transfer is aborted again.
    const auto pauseEntry = [](auto *entry) {
        if (!entry)
            return TPO_Failed;
        // Aborting comes before the flag test, because an entry already marked as delayed would
        // otherwise return early with its transfer still running.
        entry->abortTransfer();
        if (transferIsUserDelayed(*entry))
            return TPO_Unchanged;
        return transferStoreUserDelayed(*entry, true) ? TPO_Changed : TPO_Failed;
    };
    TransferPauseOutcome outcome = TPO_Failed;
    {
        // Writing the row needs the database and changing the entry needs the mutex, so both are
        // held. The block ends before the signals are emitted.
        DatabaseThenMutex locks(this, true);
        outcome = type == CTransferTypes::Upload ? pauseEntry(queuedUpload(spaceID, id))
            : type == CTransferTypes::Download   ? pauseEntry(queuedDownload(spaceID, resourceID))
                                                 : TPO_Failed;
    }
    if (outcome != TPO_Changed)
        return outcome == TPO_Unchanged;
    KM_LOG << "Paused transfer. Space:" << spaceID << "Direction:" << int(type) << "ID:" << id;
    emit activeTransfersChanged();
    emit transferCountChanged();
    return true;
}

// Clears the entry's own UserDelayed flag only. If the whole direction was paused with pauseAll(),
// the Space's flag stays set until resumeAll().
bool CTransferManager::resume(
    unsigned int spaceID, CTransferTypes::Direction type, unsigned int id, const QByteArray &resourceID)
{
    if (!transferPauseArgumentsValid(spaceID, type, id, resourceID))
        return false;
    {
        DatabaseThenMutex locks(this, true);
        const auto resumeEntry = [](auto *entry) {
            if (!entry)
                return TPO_Failed;
            if (!transferIsUserDelayed(*entry))
                return TPO_Unchanged;
            return transferStoreUserDelayed(*entry, false) ? TPO_Changed : TPO_Failed;
        };
        const TransferPauseOutcome outcome = type == CTransferTypes::Upload
            ? resumeEntry(queuedUpload(spaceID, id))
            : type == CTransferTypes::Download ? resumeEntry(queuedDownload(spaceID, resourceID))
                                               : TPO_Failed;
        // Returning from inside the block is fine for the locks, as the destructor releases them.
        if (outcome != TPO_Changed)
            return outcome == TPO_Unchanged;
        if (type == CTransferTypes::Upload)
            uploadsUpdated(spaceID);
        else
            downloadsUpdated(spaceID);
        setHasActiveTransfers();
    }
    KM_LOG << "Resumed transfer. Space:" << spaceID << "Direction:" << int(type) << "ID:" << id;
    emit activeTransfersChanged();
    emit transferCountChanged();
    // Scheduling waits until the flag is cleared in the row and the entry and both locks are
    // released.
    transferScheduleDirection(spaceID, type);
    return true;
}

// Pauses a whole direction through the flag in the Space's row and aborts what is running. The
// entries' own UserDelayed flags are not set, so a pause of a single entry remains distinct.
bool CTransferManager::pauseAll(unsigned int spaceID, CTransferTypes::Direction type)
{
    if (!transferPauseAllArgumentsValid(spaceID, type))
        return false;
    bool aborted = false;
    {
        // Takes the database lock alone at first, so the Space is fetched, written and let go
        // again before the mutex is taken.
        DatabaseThenMutex locks(this, false);
        if (!transferSetSpacePaused(spaceID, type, true))
            return false;
        locks.lockMutex();
        QList<QByteArray> globalIDs;
        // Downloads start from all queued ones and are narrowed to the active ones in the loop;
        // uploads start from the active blobs. The keys are copied, so the loop does not walk the
        // containers themselves.
        if (type == CTransferTypes::Download)
            globalIDs = m_DownloadResourceLookup.value(spaceID).keys();
        else if (type == CTransferTypes::Upload)
            globalIDs = m_ActiveBlobUploads.value(spaceID).keys();
        if (!globalIDs.isEmpty()) {
            for (const QByteArray &globalID : qAsConst(globalIDs)) {
                if (type == CTransferTypes::Upload) {
                    const quint32 uploadID = m_ActiveBlobUploads.value(spaceID).value(globalID);
                    if (!m_ActiveUploads.value(spaceID).contains(uploadID))
                        continue;
                    const int index = m_UploadResourceLookup.value(spaceID).value(uploadID, -1);
                    if (index >= 0)
                        m_UploadResources[spaceID][index].abortTransfer();
                } else {
                    if (!m_ActiveDownloads.value(spaceID).contains(globalID))
                        continue;
                    const int index = m_DownloadResourceLookup.value(spaceID).value(globalID, -1);
                    if (index >= 0)
                        m_DownloadResources[spaceID][index].abortTransfer();
                }
            }
            // Set whenever there were candidates. Three queued downloads with none active abort
            // nothing, yet the signals below are still sent.
            aborted = true;
        }
    }
    if (aborted) {
        emit activeTransfersChanged();
        emit transferCountChanged();
    }
    KM_LOG << "Paused transfers. Space:" << spaceID << "Direction:" << int(type);
    return true;
}

// Undoes both kinds of pause: the Space's flag and the UserDelayed flag of single entries, so
// transfers paused one by one start again too. The rows are changed first and the entries in
// memory follow.
bool CTransferManager::resumeAll(unsigned int spaceID, CTransferTypes::Direction type)
{
    if (!transferPauseAllArgumentsValid(spaceID, type))
        return false;
    {
        DatabaseThenMutex locks(this, false);
        if (!transferSetSpacePaused(spaceID, type, false))
            return false;
        locks.lockMutex();
        CDBAPI api;
        if (!api.userDelayTransferBlobs({spaceID}, type, false))
            return false;
        // Asked after the update, with the same false value, so it lists rows in their new state.
        // Each pair holds the Space ID and a key: the numeric upload ID for uploads, the resource
        // ID bytes for downloads.
        const QList<QPair<unsigned int, QVariant>> rows = api.getUserDelayedBlobs({spaceID}, type, false);
        for (auto it = rows.constBegin(); it != rows.constEnd(); ++it) {
            if (type == CTransferTypes::Upload) {
                bool ok = false;
                const unsigned int id = it->second.toUInt(&ok);
                // A key that is not a number becomes index -1 and ends in the same branch as an
                // unknown upload.
                const int index = ok ? m_UploadResourceLookup.value(it->first).value(id, -1) : -1;
                if (index < 0) {
                    kmPrintAssert("ok && m_UploadResourceLookup.value(it->first).contains(id)", __FILE__, __LINE__,
                        nullptr);
                    return false;
                }
                // Set in memory only, without commitDB(), because the update above has already
                // written the row.
                m_UploadResources[it->first][index].setFlag(CDBTransferOutFlag::UserDelayed, false);
            } else {
                const QByteArray rid = it->second.toByteArray();
                const int index = rid.isEmpty() ? -1 : m_DownloadResourceLookup.value(it->first).value(rid, -1);
                if (index < 0) {
                    kmPrintAssert("!rid.isEmpty() && m_DownloadResourceLookup.value(it->first).contains(rid)",
                        __FILE__, __LINE__, nullptr);
                    return false;
                }
                m_DownloadResources[it->first][index].setFlag(CDBTransferLoadFlag::UserDelayed, false);
            }
        }
        // The row query leaves out download rows whose flags became 0 (it
        // lists valid flag values only), yet the update above cleared them
        // too: every blob entry of the direction follows its row.
        if (type == CTransferTypes::Upload) {
            for (CUploadResource &entry : m_UploadResources[spaceID]) {
                // Only plain blob entries are reset here; publish-blob entries, which the progress
                // sums do include, are passed over.
                if (entry.getType() == CTransferTypes::DB_TRANSFEROUT_BLOB
                    && entry.getFlags().testFlag(CDBTransferOutFlag::UserDelayed))
                    entry.setFlag(CDBTransferOutFlag::UserDelayed, false);
            }
            uploadsUpdated(spaceID);
        } else {
            for (CDownloadResource &entry : m_DownloadResources[spaceID]) {
                if (entry.getType() == CTransferTypes::DB_TRANSFEROUT_BLOB
                    && entry.getFlags().testFlag(CDBTransferLoadFlag::UserDelayed))
                    entry.setFlag(CDBTransferLoadFlag::UserDelayed, false);
            }
            downloadsUpdated(spaceID);
        }
        // Runs after the flags are cleared and still under both locks, so it sees the entries in
        // their resumed state.
        setHasActiveTransfers();
    }
    KM_LOG << "Resumed transfers. Space:" << spaceID << "Direction:" << int(type);
    emit activeTransfersChanged();
    emit transferCountChanged();
    transferScheduleDirection(spaceID, type);
    return true;
}
