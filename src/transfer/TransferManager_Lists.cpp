// Start-up, hand-out and the maintenance of the per-Space lists.

#include "transfer/TransferManager.h"

#include <algorithm>

#include <QFileInfo>

#include "core/GuiItemCache.h"
#include "core/Task.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "db/DBPackage.h"
#include "db/DBQuery.h"
#include "db/DBTransactionGuard.h"
#include "db/DBVersion.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "misc/Path.h"
#include "misc/PathComponentCheck.h"

// Strict order for the hand-out: user requests first, then fewer retries, then smaller size. A
// requested blob of 5 MB with one retry precedes an automatic one of 1 KB with none; between two
// automatic blobs, an untried one of 900 MB precedes a retried one of 1 KB. Equal entries yield
// false both ways, as std::stable_sort requires.
bool downloadSortOrder(const CDownloadResource &a, const CDownloadResource &b)
{
    const bool aRequested = a.getFlags().testFlag(CDBTransferLoadFlag::UserRequested);
    const bool bRequested = b.getFlags().testFlag(CDBTransferLoadFlag::UserRequested);
    if (aRequested != bRequested)
        return aRequested;
    if (a.getRetryCount() != b.getRetryCount())
        return a.getRetryCount() < b.getRetryCount();
    return a.getSize() < b.getSize();
}

// ---- start-up -------------------------------------------------------------------

void CTransferManager::initialize()
{
    // A stopping application hands out no connection: every query would
    // read as empty and the lists would be dropped.
    if (!CTask::isApplicationRunning())
        return;
    // The counter is sampled before the lists are read. If the Spaces are loaded again in the
    // meantime, the stored value is behind and initializeForSpaces loads the lists once more.
    CSpaceManager *loadedSpaces = CSpaceManager::exists() ? sSpaceManager() : nullptr;
    const quint64 spacesLoad = loadedSpaces ? loadedSpaces->getInitSpacesCount() : 0;
    // Database lock first, then the mutex, and both are held until the lists and their lookups
    // agree again. They are taken by hand, so each way out below has to release them.
    CDBConnection::lockDatabase();
    lock();
    // Remembered so that a reload that empties the lists still announces the changed count at the
    // end.
    const bool hadLists = !m_UploadResources.isEmpty() || !m_DownloadResources.isEmpty();

    m_UploadResources.clear();
    m_DownloadResources.clear();
    m_ErrorResources.clear();
    m_DetailsRequested.clear();
    m_ActiveDownloads.clear();
    m_ActiveUploads.clear();
    m_ActiveBlobUploads.clear();
    // Rebuilt below for every Space that still has rows; an index of a Space
    // whose rows have gone must not outlive its list.
    m_UploadResourceLookup.clear();
    m_DownloadResourceLookup.clear();
    m_BlobUploadLookup.clear();
    m_PastProgress.clear();
    m_GroupTotals.clear();
    setHasActiveTransfers();

    CSpaceManager *spaces = sSpaceManager();
    const QSet<quint32> spaceIDs = spaces ? spaces->getAllSpaceIDs() : QSet<quint32>();

    // Without any Space there is nothing to query, and the empty lists count as a complete load.
    bool complete = true;
    if (!spaceIDs.isEmpty()) {
        loadDownloads(spaceIDs, CTransferTypes::DB_TRANSFEROUT_BLOB);
        loadDownloads(spaceIDs, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB);
        // Each call runs its own transaction. If the one for blobs fails, the second is not
        // started.
        complete = loadUploads(spaceIDs, {CTransferTypes::DB_TRANSFEROUT_BLOB})
            && loadUploads(spaceIDs,
                {CTransferTypes::DB_TRANSFEROUT_MESSAGE, CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB,
                    CTransferTypes::DB_TRANSFEROUT_SNAPSHOTMESSAGE, CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB,
                    CTransferTypes::DB_TRANSFEROUT_PUBLISHMETA, CTransferTypes::DB_TRANSFERDEL_BLOB,
                    CTransferTypes::DB_TRANSFERDEL_SNAPSHOTBLOB, CTransferTypes::DB_TRANSFERDEL_PUBLISHBLOB});
    }
    // This exit leaves m_ListsLoaded and the stored counter alone, so a manager that has not
    // loaded yet tries again at the next initializeForSpaces.
    if (!complete) {
        // The lists loaded so far stay; their lookups must still match them.
        for (auto it = m_DownloadResources.keyBegin(); it != m_DownloadResources.keyEnd(); ++it)
            downloadsUpdated(*it);
        const QList<quint32> uploadSpaces = m_UploadResources.keys();
        for (quint32 spaceID : uploadSpaces)
            uploadsUpdated(spaceID);
        unlock();
        CDBConnection::unlockDatabase();
        KM_CRITICAL << "Failed to load the transfer lists. Reason: \"a transaction failed\"";
        return;
    }

    if (!spaceIDs.isEmpty()) {
        bool ok = false;
        const QList<CDBPackage> failed = CDBPackage::getEntriesWithError(&ok);
        for (const CDBPackage &package : failed) {
            // The time of the stored status serves as the failure time, so the retry interval runs
            // on across a restart: a blob that failed 600 s before with an interval of 900 s waits
            // 300 s more.
            m_ErrorResources[package.getSpaceID()].insert(
                package.getResourceID(), qMakePair(package.getErrorStatus(), package.getStatusUpdateTime()));
        }
    }

    // keys() returns a copy, so the loop does not depend on the hash that downloadsUpdated works
    // on. This pass sorts the loaded rows and builds the lookup; before it the entries cannot be
    // found by ID.
    const QList<quint32> downloadSpaces = m_DownloadResources.keys();
    for (quint32 spaceID : downloadSpaces)
        downloadsUpdated(spaceID);
    const QList<quint32> uploadSpaces = m_UploadResources.keys();
    for (quint32 spaceID : uploadSpaces)
        uploadsUpdated(spaceID);
    setHasActiveTransfers();
    const bool hasLists = !m_UploadResources.isEmpty() || !m_DownloadResources.isEmpty();
    // Released ahead of the signals below, so connected slots can query this class without waiting
    // for a lock held here.
    unlock();
    CDBConnection::unlockDatabase();

    KM_LOG << "Loaded the transfer lists. Spaces:" << spaceIDs.size() << "With uploads:" << uploadSpaces.size()
           << "With downloads:" << downloadSpaces.size();
    m_ListsLoaded = true;
    m_ListsLoadedForSpaces = spacesLoad;
    KM_INFO << "Initialised the transfer manager.";
    emit activeTransfersChanged();
    // If the lists were empty before and still are, the count has not changed.
    if (hadLists || hasLists)
        emit transferCountChanged();
}

// Loads the lists once for each load of the Spaces. If they were read at counter 1 and the Spaces
// are loaded again, the counter is 2 and the lists are rebuilt; a repeated call at the same
// counter does nothing. Without a space manager the counter reads as 0.
void CTransferManager::initializeForSpaces()
{
    CSpaceManager *spaces = CSpaceManager::exists() ? sSpaceManager() : nullptr;
    const quint64 spacesLoad = spaces ? spaces->getInitSpacesCount() : 0;
    if (m_ListsLoaded && m_ListsLoadedForSpaces == spacesLoad)
        return;
    initialize();
}

// Appends the rows of one type to the per-Space lists. initialize calls it with both locks held
// and runs downloadsUpdated afterwards, since the entries arrive unsorted and without a lookup. A
// row that cannot be read is reported and left out, and the rest still load.
void CTransferManager::loadDownloads(const QSet<quint32> &spaceIDs, CTransferTypes::Type type)
{
    const bool blob = type == CTransferTypes::DB_TRANSFEROUT_BLOB;
    CDBQuery query = CDBAPI().getAllTransferResources(spaceIDs, {type}, blob, false);
    while (query.next()) {
        CDownloadResource download;
        if (!download.fromQuery(query)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            continue;
        }
        if (blob) {
            if (CGuiItemCache *cache = CGuiItemCache::instance())
                download.setVersionIDs(cache->getVersionsInPackage(download.getGlobalID(), true));
        }
        m_DownloadResources[download.getSpaceID()].append(download);
    }
}

// Appends the stored uploads to the lists and fills in missing sizes on the way, which is why
// reading needs a transaction. False means that the begin or the commit failed; entries may have
// been appended by then, so the caller has to rebuild the lookups in that case too. An unreadable
// row is skipped and does not make the load fail.
bool CTransferManager::loadUploads(const QSet<quint32> &spaceIDs, const QList<CTransferTypes::Type> &types)
{
    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    CSpaceManager *spaces = sSpaceManager();
    CDBQuery query = CDBAPI().getAllTransferResources(spaceIDs, types, false, true);
    while (query.next()) {
        CUploadResource upload;
        if (!upload.fromQuery(query)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            continue;
        }
        const CTransferTypes::Type type = upload.getType();
        // Declared outside the branches because the size fallback further down needs it. It is
        // filled for DB_TRANSFEROUT_PUBLISHBLOB alone.
        CDBVersion version;
        if (type == CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB) {
            bool found = false;
            version = CDBVersion::getEntryByGlobalID(upload.getGlobalID(), &found);
            // An upload without a valid version is reported but stays in the list, just without
            // version IDs.
            if (!version.isValid(true))
                kmPrintAssert("v.isValid()", __FILE__, __LINE__, nullptr);
            else
                upload.setVersionIDs({version.getID()});
        } else if (type == CTransferTypes::DB_TRANSFEROUT_BLOB) {
            if (CGuiItemCache *cache = CGuiItemCache::instance())
                upload.setVersionIDs(cache->getVersionsInPackage(upload.getGlobalID(), true));
        }
        // Repairs a size that was not stored. The comparison relies on the numeric order of the
        // enum: inserting or moving types changes which ones are covered. The file on disk comes
        // first, then the version's size for a published blob. With a stored size of 0 and a file
        // of 2048 bytes, 2048 goes into the entry and its row.
        if (upload.getSize() < 1 && int(type) <= int(CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB)) {
            qint64 size = upload.getSize();
            // The global ID names the file in the transfer-out folder; one that
            // is no plain name names no file there.
            const QString name = QString::fromLatin1(upload.getGlobalID());
            const CPath file = spaces && CPathComponentCheck::isPlainName(name)
                ? spaces->getTransferPathForSpace(upload.getSpaceID(), false, name)
                : CPath();
            const QFileInfo info(file.isEmpty() ? QString() : file.toNative());
            if (!file.isEmpty() && info.exists())
                size = info.size();
            else if (type == CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB && version.isValid(true))
                size = version.getSize();
            // If neither source gives a positive size, entry and row keep the old value. A failed
            // write is reported, while the entry in memory keeps the new size.
            if (size > 0) {
                upload.setSize(size);
                const bool ok = upload.commitDB(CUploadResource::CommitAuto);
                if (!ok)
                    kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            }
        }
        // Uploads stay in the order of the query: uploadsUpdated indexes this list without sorting
        // it, and getNextUpload walks it from the front.
        m_UploadResources[upload.getSpaceID()].append(upload);
    }
    return transaction.commit();
}

// ---- hand-out -------------------------------------------------------------------

CUploadResource CTransferManager::getNextUpload(quint32 spaceID, bool takeIt, bool respectFavourites)
{
    CSpaceManager *spaces = sSpaceManager();
    const QSharedPointer<CSpace> space
        = spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    // A default-constructed entry is the answer for "nothing to hand out" throughout;
    // hasNextUpload and hasFavoriteSpaceUpload compare against it.
    if (!space)
        return CUploadResource();
    const QFlags<CSpace::SpaceFlag> flags = space->getSpaceFlags();
    if (flags.testFlag(CSpace::SF_UploadsPaused))
        return CUploadResource();
    // A Space that is no favourite waits as long as a favourite has something to send. The check
    // calls back into this method for the favourites, and the recursion ends there because the
    // flag test fails for a Space with SF_Favorite. It runs before the mutex is taken here.
    if (respectFavourites && !flags.testFlag(CSpace::SF_Favorite) && hasFavoriteSpaceUpload())
        return CUploadResource();

    QMutexLocker locker(this);
    const auto list = m_UploadResources.constFind(spaceID);
    if (list == m_UploadResources.constEnd())
        return CUploadResource();
    // Uploads are marked by row ID, not by global ID, so two rows for the same blob are handed out
    // independently.
    const QSet<quint32> handedOut = m_ActiveUploads.value(spaceID);
    for (const CUploadResource &upload : *list) {
        if (handedOut.contains(upload.getID()))
            continue;
        const CDBTransferOutFlag::Flags uploadFlags = upload.getFlags();
        if (uploadFlags.testFlag(CDBTransferOutFlag::Delayed) || uploadFlags.testFlag(CDBTransferOutFlag::UserDelayed))
            continue;
        // Search and mark happen under one lock, so two callers cannot take the same upload.
        // Without takeIt the call is a mere look and changes nothing.
        if (takeIt) {
            m_ActiveUploads[spaceID].insert(upload.getID());
            const CTransferTypes::Type type = upload.getType();
            if (type == CTransferTypes::DB_TRANSFEROUT_BLOB || type == CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB) {
                m_ActiveBlobUploads[spaceID].insert(upload.getGlobalID(), upload.getID());
                // Refreshing here does not alter a list that has entries, so the reference to the
                // upload remains valid for the return below.
                uploadsUpdated(spaceID);
                setHasActiveTransfers();
            }
        }
        return upload;
    }
    return CUploadResource();
}

// Asks without taking, so the answer can be outdated once the mutex is released. A caller that
// wants the upload has to call getNextUpload with takeIt and check its result.
bool CTransferManager::hasNextUpload(quint32 spaceID, bool respectFavourites)
{
    return getNextUpload(spaceID, false, respectFavourites) != CUploadResource();
}

// Counts only what could be handed out now: a favourite that is paused, or whose uploads are all
// delayed or already handed out, does not hold back the other Spaces.
bool CTransferManager::hasFavoriteSpaceUpload()
{
    CSpaceManager *spaces = sSpaceManager();
    if (!spaces)
        return false;
    const QList<quint32> favourites = spaces->getActiveSpaces(true, true);
    for (quint32 spaceID : favourites) {
        if (getNextUpload(spaceID, false, true) != CUploadResource())
            return true;
    }
    return false;
}

// Returns the first entry in sort order that is not handed out, delayed or barred by the network
// state. With takeIt the blob is marked by global ID, and later calls pass it over until
// downloadAborted or downloadComplete removes the mark.
CDownloadResource CTransferManager::getNextDownload(quint32 spaceID, bool takeIt, bool respectFavourites)
{
    CSpaceManager *spaces = sSpaceManager();
    const QSharedPointer<CSpace> space
        = spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (!space)
        return CDownloadResource();
    const QFlags<CSpace::SpaceFlag> flags = space->getSpaceFlags();
    if (flags.testFlag(CSpace::SF_DownloadsPaused))
        return CDownloadResource();
    // As for uploads, the nested call ends at a Space with SF_Favorite, because the flag test
    // fails there.
    if (respectFavourites && !flags.testFlag(CSpace::SF_Favorite) && hasFavoriteSpaceDownload())
        return CDownloadResource();

    QMutexLocker locker(this);
    const CNetworkState::NetworkConnection connection = space->getDownloadNetworkConnection(true);
    const auto list = m_DownloadResources.constFind(spaceID);
    if (list == m_DownloadResources.constEnd())
        return CDownloadResource();
    const QSet<QByteArray> handedOut = m_ActiveDownloads.value(spaceID);
    for (const CDownloadResource &download : *list) {
        if (handedOut.contains(download.getGlobalID()))
            continue;
        const CDBTransferLoadFlag::Flags downloadFlags = download.getFlags();
        if (downloadFlags.testFlag(CDBTransferLoadFlag::UserDelayed))
            continue;
        // Without a download connection automatic downloads wait, while user requests and snapshot
        // blobs still go out. The loop continues, as a later entry may be one of these.
        if (connection == CNetworkState::NC_None && !downloadFlags.testFlag(CDBTransferLoadFlag::UserRequested)
            && download.getType() != CTransferTypes::DB_TRANSFEROUT_SNAPSHOTBLOB)
            continue;
        if (takeIt) {
            m_ActiveDownloads[spaceID].insert(download.getGlobalID());
            // The copy first: the maintenance below re-sorts the list.
            const CDownloadResource result = download;
            downloadsUpdated(spaceID);
            setHasActiveTransfers();
            return result;
        }
        return download;
    }
    return CDownloadResource();
}

// A look without a mark, under the same pause, favourite and network rules as the real hand-out.
bool CTransferManager::hasNextDownload(quint32 spaceID, bool respectFavourites)
{
    return getNextDownload(spaceID, false, respectFavourites) != CDownloadResource();
}

// A favourite whose remaining downloads are all delayed or running gives no result here, so other
// Spaces may proceed.
bool CTransferManager::hasFavoriteSpaceDownload()
{
    CSpaceManager *spaces = sSpaceManager();
    if (!spaces)
        return false;
    const QList<quint32> favourites = spaces->getActiveSpaces(true, true);
    for (quint32 spaceID : favourites) {
        if (getNextDownload(spaceID, false, true) != CDownloadResource())
            return true;
    }
    return false;
}

// ---- list maintenance -------------------------------------------------------------

void CTransferManager::uploadsUpdated(quint32 spaceID)
{
    // Runs with the mutex held after each change to the upload list, because the lookup stores
    // positions and one removal shifts all that follow. The totals are dropped ahead of the early
    // return, so an emptied list does not keep old ones.
    dropGroupTotals(spaceID, CTransferTypes::Upload);
    const auto list = m_UploadResources.constFind(spaceID);
    // Once the last upload has gone, everything kept for uploads of this Space goes with it. Only
    // the upload share of the progress is removed; the download share survives, and the Space's
    // entry is erased when neither is left.
    if (list == m_UploadResources.constEnd() || list->isEmpty()) {
        m_UploadResources.remove(spaceID);
        m_UploadResourceLookup.remove(spaceID);
        m_ActiveUploads.remove(spaceID);
        m_ActiveBlobUploads.remove(spaceID);
        m_BlobUploadLookup.remove(spaceID);
        const auto progress = m_PastProgress.find(spaceID);
        if (progress != m_PastProgress.end()) {
            progress->remove(int(CTransferTypes::Upload));
            if (progress->isEmpty())
                m_PastProgress.erase(progress);
        }
        return;
    }
    QHash<quint32, int> &lookup = m_UploadResourceLookup[spaceID];
    // A multi-hash, since several rows can carry the same global ID. Rows 7 and 9 for one blob at
    // positions 0 and 1 give the lookup 7 to 0 and 9 to 1, and two values under the blob's ID
    // here.
    QMultiHash<QByteArray, quint32> &blobs = m_BlobUploadLookup[spaceID];
    lookup.clear();
    blobs.clear();
    for (int i = 0; i < list->size(); ++i) {
        const CUploadResource &upload = list->at(i);
        lookup.insert(upload.getID(), i);
        const CTransferTypes::Type type = upload.getType();
        if (type == CTransferTypes::DB_TRANSFEROUT_BLOB || type == CTransferTypes::DB_TRANSFEROUT_PUBLISHBLOB)
            blobs.insert(upload.getGlobalID(), upload.getID());
    }
    if (m_ActiveBlobUploads.value(spaceID).isEmpty())
        m_ActiveBlobUploads.remove(spaceID);
    // Comes last because removing the entry ends the life of the reference used in the loop.
    // pastProgressUpdated takes a missing entry to mean that no blob upload is left.
    if (blobs.isEmpty())
        m_BlobUploadLookup.remove(spaceID);
}

// Restores the order and the lookup of a Space's downloads after a change and clears its remaining
// state when the list is empty. Call it with the mutex held, and treat references and positions
// into the list as invalid afterwards, because it sorts in place.
void CTransferManager::downloadsUpdated(quint32 spaceID)
{
    dropGroupTotals(spaceID, CTransferTypes::Download);
    const auto list = m_DownloadResources.find(spaceID);
    if (list == m_DownloadResources.end() || list->isEmpty()) {
        m_DownloadResources.remove(spaceID);
        m_DownloadResourceLookup.remove(spaceID);
        m_ActiveDownloads.remove(spaceID);
        const auto progress = m_PastProgress.find(spaceID);
        if (progress != m_PastProgress.end()) {
            progress->remove(int(CTransferTypes::Download));
            if (progress->isEmpty())
                m_PastProgress.erase(progress);
        }
        return;
    }
    // Sorting has to precede the lookup, which records final positions: if A and B swap places,
    // the lookup must say B at 0 and A at 1. The stable sort keeps equal entries in the order in
    // which they were queued.
    std::stable_sort(list->begin(), list->end(), downloadSortOrder);
    QHash<QByteArray, int> &lookup = m_DownloadResourceLookup[spaceID];
    lookup.clear();
    for (int i = 0; i < list->size(); ++i)
        lookup.insert(list->at(i).getGlobalID(), i);
    if (m_ActiveDownloads.value(spaceID).isEmpty())
        m_ActiveDownloads.remove(spaceID);
}

// Drops the progress of finished transfers once a direction has run dry, so the next batch starts
// from zero. For uploads only the blob lookup counts: waiting messages do not keep the progress
// alive, whereas uploadsUpdated clears it only when the whole list is empty. Other directions are
// ignored.
void CTransferManager::pastProgressUpdated(quint32 spaceID, CTransferTypes::Direction direction)
{
    if (direction == CTransferTypes::Download) {
        if (!m_DownloadResources.value(spaceID).isEmpty())
            return;
    } else if (direction == CTransferTypes::Upload) {
        if (!m_BlobUploadLookup.value(spaceID).isEmpty())
            return;
    } else {
        return;
    }
    const auto progress = m_PastProgress.find(spaceID);
    if (progress == m_PastProgress.end())
        return;
    progress->remove(int(direction));
    if (progress->isEmpty())
        m_PastProgress.erase(progress);
}

// Adds a finished transfer to the running sums for its Space and direction. A missing pair is
// created as zeros: 300 of 500 bytes followed by 200 of 200 gives 500 of 700. It takes no lock
// itself; downloadComplete calls it with the mutex held.
void CTransferManager::addPastProgress(
    quint32 spaceID, CTransferTypes::Direction direction, qint64 done, qint64 total)
{
    QPair<qint64, qint64> &past = m_PastProgress[spaceID][int(direction)];
    past.first += done;
    past.second += total;
}
