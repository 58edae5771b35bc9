// The records a display of transfers reads: one per group (all uploads or
// all downloads of a Space) and one per version a queued transfer carries.

#include "transfer/TransferManager.h"

#include <algorithm>

#include "core/GuiItemCache.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBFile.h"
#include "db/DBVersion.h"
#include "fs/StringHelper.h"
#include "kernel/Global.h"
#include "transfer/Transfer.h"

namespace {

// Turns the manager's upload and download lists into key-value records for display, and passes
// pause, resume and cancel requests on by activity ID. An ID names either a group (one Space, one
// direction) or a single version of one queued entry, and getActivity takes a different route for
// each. Groups get summed progress plus a status line from the Space; versions go through
// makeActivityDetail, which reads the item cache. The list readers copy what they need under the
// mutex and build records after releasing it. setDetailsRequested keeps a sorted list that
// detailsRequested searches when a group record is built.
QString transferActivityBytes(qint64 bytes)
{
    return CStringHelper::bytesToTextRepresentation(bytes, 0, 'f', 1, QLatin1Char(' '));
}

// Download is the only direction tested, so whatever else comes in is answered with the uploads
// flag.
QFlags<CSpace::SpaceFlag> transferActivityPauseFlag(CTransferTypes::Direction direction)
{
    return direction == CTransferTypes::Download ? CSpace::SF_DownloadsPaused : CSpace::SF_UploadsPaused;
}

} // namespace

// Picks one status for the group by descending priority and inserts text, offline and warning
// together, so a record never holds only part of the three. When no condition applies, the text
// stays empty and both flags false.
void CTransferManager::fillGroupStatus(
    ActivityRecord &record, const CSpace &space, CTransferTypes::Direction direction)
{
    const ATransfer::HostServerStatus status = space.getSpaceStatus(CSpace::SST_All);
    // The read-only bit is masked out of the first test because it concerns uploads alone. With
    // status 0x80, 0x80 & ~0x80 is 0 and the later tests decide; with 0x81, 0x01 is left over and
    // the first branch takes the text for the whole status.
    const ATransfer::HostServerStatus readOnly(ATransfer::HostServerStatusFlag(0x80));
    CNetworkState *network = CNetworkState::instance();
    // Without a network state object, synchronization counts as not switched off, and the Space's
    // own setting decides alone.
    const bool syncOff = network && network->getSyncState() == CNetworkState::SS_Off;
    QString text;
    bool offline = false;
    bool warning = false;
    // First match wins.
    if (status && (status & ~readOnly)) {
        text = ATransfer::hostServerStatusToString(status);
        warning = true;
    } else if (space.isOffline(CSpace::Errors())) {
        text = tr("Offline");
        offline = true;
    } else if (!space.getTransferEnabled(false) || syncOff) {
        // Two switches lead to the same text: the one of this Space and the global sync state.
        // Neither raises the warning flag.
        text = tr("Synchronization Off");
    } else if (direction == CTransferTypes::Upload && (status & readOnly)) {
        // Only the read-only bit can still be set here, since other bits were caught by the first
        // branch. A download group of the same Space passes on to the connection test, because
        // reading is still possible.
        text = tr("Space is Read Only", "SPACEFOLDER");
        warning = true;
    } else if (direction == CTransferTypes::Download
        && space.getDownloadNetworkConnection(true) == CNetworkState::NC_None) {
        text = tr("Automatic File Download Off");
    }
    // The keys are inserted even with their default values, so a reader finds them in each group
    // record.
    record.insert(TAK_StatusText, text);
    record.insert(TAK_Offline, offline);
    record.insert(TAK_Warning, warning);
}

// The Space's texts and the item cache take locks that come before the
// manager's mutex (the Space lock, the database lock): the records are built
// from copies taken under the mutex, after it is released.

QList<CTransferManager::ActivityRecord> CTransferManager::getActivities(const QSet<unsigned int> &spaceIDs)
{
    // Only IDs are gathered under the mutex. An empty spaceIDs set means no filter, not an empty
    // result; upload groups come before download groups, and within a direction the order follows
    // the hash and is not fixed.
    QList<CTransferActivityID> groups;
    {
        QMutexLocker locker(this);
        // Exactly one of the two pointers must be set: the non-null one selects both the list to
        // read and the direction of the IDs. With both null, the downloads pointer would be
        // dereferenced.
        const auto collect = [&spaceIDs, &groups](
                                 const QHash<quint32, QList<CUploadResource>> *uploads,
                                 const QHash<quint32, QList<CDownloadResource>> *downloads) {
            const QList<quint32> withList = uploads ? uploads->keys() : downloads->keys();
            for (quint32 spaceID : withList) {
                if (!spaceIDs.isEmpty() && !spaceIDs.contains(spaceID))
                    continue;
                // A Space can have a key with an empty list behind it, so the key alone does not
                // earn it a group.
                if (uploads ? uploads->value(spaceID).isEmpty() : downloads->value(spaceID).isEmpty())
                    continue;
                // The empty global ID and the zero transfer and version IDs leave only Space and
                // direction, which is what addresses a group.
                groups.append(CTransferActivityID(
                    uploads ? CTransferTypes::Upload : CTransferTypes::Download, spaceID, QByteArray(), 0, 0));
            }
        };
        collect(&m_UploadResources, nullptr);
        collect(nullptr, &m_DownloadResources);
    }
    QList<ActivityRecord> records;
    for (const CTransferActivityID &group : qAsConst(groups)) {
        const ActivityRecord record = getActivity(group);
        // The mutex was free in between, so a group may have lost its last entry since it was
        // collected. getActivity then returns an empty record, which is dropped here.
        if (!record.isEmpty())
            records.append(record);
    }
    return records;
}

// Returns an empty record for whatever it cannot resolve, so callers test isEmpty(). Call it
// without holding the manager's mutex: it takes that mutex for short reads and then goes to the
// Space and the item cache, whose locks come first.
CTransferManager::ActivityRecord CTransferManager::getActivity(const CTransferActivityID &activityID)
{
    if (!activityID.isValid()) {
        kmPrintAssert("activityID.isValid()", __FILE__, __LINE__, nullptr);
        return ActivityRecord();
    }
    const CTransferTypes::Direction type = activityID.getType();
    const quint32 spaceID = activityID.getSpaceID();
    if (!activityID.isGroup()) {
        if (type == CTransferTypes::Upload) {
            CUploadResource entry;
            int index = -1;
            {
                QMutexLocker locker(this);
                // The lookup maps a transfer ID to a position in the upload list. Position and
                // entry are read under one lock, since a removal between the two reads would shift
                // the list. For an unknown ID the index is -1, and value(-1) gives a default entry
                // that is never used, because the index is tested below.
                index = m_UploadResourceLookup.value(spaceID).value(activityID.getTransferID(), -1);
                entry = m_UploadResources.value(spaceID).value(index);
            }
            if (index < 0) {
                kmPrintAssert("m_UploadResourceLookup.value(activityID.getSpaceID()).contains(activityID."
                              "getTransferID())",
                    __FILE__, __LINE__, nullptr);
                return ActivityRecord();
            }
            // The entry is a copy, so it stays usable after the mutex is released, even if the
            // queue changes meanwhile.
            return getActivityDetail(activityID, entry, activityID.getVersionID());
        }
        if (type == CTransferTypes::Download) {
            CDownloadResource entry;
            int index = -1;
            {
                QMutexLocker locker(this);
                // Downloads are found by global ID, where uploads are found by transfer ID; an
                // activity ID therefore carries both.
                index = m_DownloadResourceLookup.value(spaceID).value(activityID.getGlobalID(), -1);
                entry = m_DownloadResources.value(spaceID).value(index);
            }
            if (index < 0) {
                kmPrintAssert("m_DownloadResourceLookup.value(activityID.getSpaceID()).contains(activityID."
                              "getGlobalID())",
                    __FILE__, __LINE__, nullptr);
                return ActivityRecord();
            }
            return getActivityDetail(activityID, entry, activityID.getVersionID());
        }
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return ActivityRecord();
    }

    unsigned int versionCount = 0;
    QPair<qint64, qint64> progress(0, 0);
    {
        QMutexLocker locker(this);
        // A type that is neither upload nor download yields false here and ends in an empty record
        // without an assertion.
        const bool hasList = type == CTransferTypes::Upload ? !m_UploadResources.value(spaceID).isEmpty()
            : type == CTransferTypes::Download              ? !m_DownloadResources.value(spaceID).isEmpty()
                                                            : false;
        if (!hasList)
            return ActivityRecord();
        // Runs while the mutex is still held, so that the sums and the count belong to the same
        // state of the lists. The count comes back through versionCount; if it stays 0, no record
        // is made.
        progress = calculateTotalProgress(spaceID, type, versionCount);
    }
    if (!versionCount)
        return ActivityRecord();
    CSpaceManager *spaces = sSpaceManager();
    const QSharedPointer<CSpace> space
        = spaces ? KM_GET_SPACE(spaces, spaceID, CSpace::LK_None) : QSharedPointer<CSpace>();
    if (space.isNull()) {
        kmPrintAssert("!space.isNull()", __FILE__, __LINE__, nullptr);
        return ActivityRecord();
    }
    // For a group, paused is a flag of the Space and direction. Single entries take it from their
    // own flags instead.
    const bool paused = bool(space->getSpaceFlags() & transferActivityPauseFlag(type));
    const qint64 done = progress.first;
    const qint64 total = progress.second;

    ActivityRecord record;
    record.insert(TAK_SpaceName, space->getSpaceName());
    fillGroupStatus(record, *space, type);
    record.insert(TAK_IsDetail, false);
    record.insert(TAK_DetailsRequested, detailsRequested(activityID));
    record.insert(TAK_Reserved, false);
    record.insert(TAK_ActivityID, QVariant::fromValue(activityID));
    record.insert(TAK_Direction, QVariant::fromValue(type));
    // Paused outranks direction: a paused upload group shows "pause", and only a running one gets
    // the icon of its direction.
    const char *icon = paused ? "pause" : type == CTransferTypes::Upload ? "ic_kontext_aktiv" : "ic_kontext_offline";
    record.insert(TAK_Icon, QString::fromLatin1(icon));
    record.insert(TAK_VersionCount, versionCount);
    record.insert(TAK_Text,
        type == CTransferTypes::Upload ? tr("%n file(s) uploading.", "SPACEFOLDER", int(versionCount))
                                       : tr("%n file(s) downloading.", "SPACEFOLDER", int(versionCount)));
    record.insert(TAK_Progress, progressFraction(done, total));
    record.insert(TAK_DoneText, transferActivityBytes(done));
    record.insert(TAK_TotalText, transferActivityBytes(total));
    record.insert(TAK_RemainingText, transferActivityBytes(total - done));
    record.insert(TAK_Paused, paused);
    record.insert(TAK_TransferEnabled, space->getTransferEnabled(false));
    record.insert(TAK_SizeText, transferActivityBytes(total));
    return record;
}

// One body for both resource types, which only need the same getters. It must run without the
// mutex, as it asks the item cache and the Space. versionID is separate from activityID because
// getActivityDetails passes IDs whose version part is 0.
template <class Resource>
CTransferManager::ActivityRecord CTransferManager::makeActivityDetail(
    const CTransferActivityID &activityID, const Resource &entry, unsigned int versionID)
{
    if (!versionID) {
        kmPrintAssert("vid", __FILE__, __LINE__, nullptr);
        return ActivityRecord();
    }
    CGuiItemCache *cache = CGuiItemCache::instance();
    // A missing cache gives a default version, which the validity check turns away; that is why
    // cache can be used below without another null test.
    const CDBVersion version = cache ? cache->getVersion(versionID, true) : CDBVersion();
    if (!version.isValid(true)) {
        kmPrintAssert("!vid || version.isValid()", __FILE__, __LINE__, nullptr);
        return ActivityRecord();
    }
    const CDBFile file = cache->getFile(version.getFileID(), true);
    // The version was found valid, so it is not the empty one: its file must be.
    if (!file.isValid(true)) {
        kmPrintAssert("version.isEmpty() || file.isValid()", __FILE__, __LINE__, nullptr);
        return ActivityRecord();
    }
    CSpaceManager *spaces = sSpaceManager();
    const QSharedPointer<CSpace> space
        = spaces ? KM_GET_SPACE(spaces, activityID.getSpaceID(), CSpace::LK_None) : QSharedPointer<CSpace>();
    if (space.isNull()) {
        kmPrintAssert("!space.isNull()", __FILE__, __LINE__, nullptr);
        return ActivityRecord();
    }
    const qint64 done = entry.getTransferredBytes();
    // A transfer size below 1 is replaced by the entry's size, so the texts still have a total.
    // With transfer size 0, size 5000 and 0 bytes done, total and remaining both come out as 5000.
    const qint64 total = entry.getTransferSize() < 1 ? entry.getSize() : entry.getTransferSize();

    ActivityRecord record;
    record.insert(TAK_IsDetail, true);
    record.insert(TAK_DetailsRequested, false);
    record.insert(TAK_Reserved, false);
    record.insert(TAK_ActivityID, QVariant::fromValue(activityID));
    record.insert(TAK_Direction, QVariant::fromValue(activityID.getType()));
    record.insert(TAK_Icon, QString());
    record.insert(TAK_SpaceName, space->getSpaceName());
    record.insert(TAK_VersionCount, 0);
    record.insert(TAK_Text, file.getPath() + file.getName());
    // The fraction takes the raw transfer size and not the replacement in total, so for a transfer
    // size of 0 progressFraction receives 0 as its second argument.
    record.insert(TAK_Progress, progressFraction(done, entry.getTransferSize()));
    record.insert(TAK_DoneText, transferActivityBytes(done));
    record.insert(TAK_TotalText, transferActivityBytes(total));
    record.insert(TAK_RemainingText, transferActivityBytes(total - done));
    // Offline state, warning and status text belong to the group. A detail fills these keys with
    // neutral values so that both kinds of record have the same set of keys.
    record.insert(TAK_Offline, false);
    record.insert(TAK_Warning, false);
    record.insert(TAK_StatusText, QString());
    // The cast to int lets the same test work on the flag types of uploads and downloads.
    record.insert(TAK_Paused, bool(int(entry.getFlags()) & 0x2));
    record.insert(TAK_TransferEnabled, space->getTransferEnabled(false));
    // This is the size of the one version, while the progress values describe the whole entry.
    // Records for several versions of an entry share their progress and can differ here.
    record.insert(TAK_SizeText, transferActivityBytes(version.getSize()));
    return record;
}

CTransferManager::ActivityRecord CTransferManager::getActivityDetail(
    const CTransferActivityID &activityID, const CUploadResource &entry, unsigned int versionID)
{
    return makeActivityDetail(activityID, entry, versionID);
}

CTransferManager::ActivityRecord CTransferManager::getActivityDetail(
    const CTransferActivityID &activityID, const CDownloadResource &entry, unsigned int versionID)
{
    return makeActivityDetail(activityID, entry, versionID);
}

// Gives one record per version of each entry in the group. Unlike getActivities it does not
// filter: a version whose file or Space cannot be read adds an empty record, which the caller has
// to expect.
QList<CTransferManager::ActivityRecord> CTransferManager::getActivityDetails(const CTransferActivityID &activityID)
{
    QList<ActivityRecord> records;
    if (!activityID.isValid() || !activityID.isGroup()) {
        kmPrintAssert("activityID.isValid() && activityID.isGroup()", __FILE__, __LINE__, nullptr);
        return records;
    }
    const CTransferTypes::Direction type = activityID.getType();
    const quint32 spaceID = activityID.getSpaceID();
    // Generic because the two lists hold different types; the entry's type selects the
    // getActivityDetail overload.
    const auto walk = [this, &records, type, spaceID](const auto &list) {
        for (const auto &entry : list) {
            const CTransferActivityID transferID(type, spaceID, entry.getGlobalID(), entry.getID(), 0);
            const QVector<unsigned int> versions = entry.getVersionIDs();
            for (unsigned int versionID : versions)
                records.append(getActivityDetail(transferID, entry, versionID));
        }
    };
    QList<CUploadResource> uploads;
    QList<CDownloadResource> downloads;
    {
        // The lists are copied under the mutex and walked after its release, since building a
        // detail reaches the cache and the Space. The list of the other direction stays empty, so
        // its walk below does nothing.
        QMutexLocker locker(this);
        if (type == CTransferTypes::Upload)
            uploads = m_UploadResources.value(spaceID);
        else if (type == CTransferTypes::Download)
            downloads = m_DownloadResources.value(spaceID);
    }
    walk(uploads);
    walk(downloads);
    return records;
}

// Here the mutex can be held throughout, because only values stored in the entries are read. The
// IDs carry the version as well, so each can be passed to getActivity on its own.
QList<CTransferActivityID> CTransferManager::getDetailActivityIDs(const CTransferActivityID &activityID)
{
    QMutexLocker locker(this);
    QList<CTransferActivityID> ids;
    if (!activityID.isValid() || !activityID.isGroup()) {
        kmPrintAssert("activityID.isValid() && activityID.isGroup()", __FILE__, __LINE__, nullptr);
        return ids;
    }
    const CTransferTypes::Direction type = activityID.getType();
    const quint32 spaceID = activityID.getSpaceID();
    const auto walk = [&ids, type, spaceID](const auto &list) {
        for (const auto &entry : list) {
            const QVector<unsigned int> versions = entry.getVersionIDs();
            for (unsigned int versionID : versions)
                ids.append(CTransferActivityID(type, spaceID, entry.getGlobalID(), entry.getID(), versionID));
        }
    };
    if (type == CTransferTypes::Upload)
        walk(m_UploadResources.value(spaceID));
    else if (type == CTransferTypes::Download)
        walk(m_DownloadResources.value(spaceID));
    return ids;
}

// Binary search, which relies on setDetailsRequested having sorted the list with the same
// less-than operator.
bool CTransferManager::detailsRequested(const CTransferActivityID &activityID)
{
    QMutexLocker locker(this);
    if (m_DetailsRequested.isEmpty())
        return false;
    const auto found = std::lower_bound(m_DetailsRequested.constBegin(), m_DetailsRequested.constEnd(), activityID);
    // lower_bound returns the first element not less than the ID, which may be a larger one, so
    // equality is checked too.
    return found != m_DetailsRequested.constEnd() && *found == activityID;
}

// Replaces the earlier request as a whole; an empty list withdraws it. Sorting happens on the
// manager's own copy under the mutex, so no search sees it half sorted.
void CTransferManager::setDetailsRequested(const QList<CTransferActivityID> &activityIDs)
{
    QMutexLocker locker(this);
    m_DetailsRequested = activityIDs;
    std::sort(m_DetailsRequested.begin(), m_DetailsRequested.end());
}

bool CTransferManager::pauseTransfer(const CTransferActivityID &activityID)
{
    if (activityID.isGroup())
        return pauseAll(activityID.getSpaceID(), activityID.getType());
    // Both IDs are passed on, since uploads are looked up by transfer ID and downloads by global
    // ID.
    return pause(activityID.getSpaceID(), activityID.getType(), activityID.getTransferID(), activityID.getGlobalID());
}

bool CTransferManager::resumeTransfer(const CTransferActivityID &activityID)
{
    if (activityID.isGroup())
        return resumeAll(activityID.getSpaceID(), activityID.getType());
    return resume(
        activityID.getSpaceID(), activityID.getType(), activityID.getTransferID(), activityID.getGlobalID());
}

// Accepts downloads only; an upload ID triggers the assertion and changes nothing.
void CTransferManager::cancelTransfer(const CTransferActivityID &activityID)
{
    if (activityID.getType() != CTransferTypes::Download) {
        kmPrintAssert("id.getType() == CTransferTypes::Download", __FILE__, __LINE__, nullptr);
        return;
    }
    // For cancelDownloads an empty list means the whole Space. The single case must therefore pass
    // a list with its one ID, never an empty one.
    if (activityID.isGroup())
        cancelDownloads(activityID.getSpaceID(), QList<QByteArray>());
    else
        cancelDownloads(activityID.getSpaceID(), {activityID.getGlobalID()});
}
