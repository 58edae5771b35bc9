// The figures a Space keeps about itself: the statistics its server reports
// (with the one-time warning near the depot limits and the work they start),
// the counts and sizes of its files from the database, and the counters of
// unseen comments and activities.

#include "core/Space.h"

#include "core/Activities.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "db/DBAPI.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"

namespace {

// Above this percentage of a depot limit the user is warned once.
constexpr double kSpaceCountersWarningPercent = 80.0;
// The logical protocol of WebDAV URLs.
constexpr int kSpaceCountersWebDAV = 2;

// Milliseconds since 1970 as the REAL columns store them.
double spaceCountersMSecs(const QDateTime &time)
{
    // A double holds whole numbers exactly up to 2^53, far above a present-day value such as
    // 1700000000000, so no millisecond is lost.
    return double(time.toMSecsSinceEpoch());
}

} // namespace

// ---- Server statistics ------------------------------------------------------------

void CSpace::setStatisticValues(const CSpaceStatistics::CStatisticValues &values, bool force)
{
    // An empty set of values is no news: it neither replaces the stored figures nor sends a
    // signal.
    if (values.isEmpty())
        return;
    qint64 setTimeBefore = 0;
    quint64 readConfirmationMaxID = 0;
    quint64 lastReadConfirmationID = 0;
    qint64 lastServerChangeID = -1;
    quint64 lastServerChangeRemoteID = 0;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        CSpaceStatistics &stats = d->m_ServerStatistics;
        // Read before updateStats(), because 0 here means that no statistics had arrived so far,
        // which decides below whether the transfer work is started.
        setTimeBefore = stats.getSetTime();
        if (!stats.updateStats(values)) {
            KM_CRITICAL << "failed to update statistics:" << m_SpaceID;
            return;
        }
        // The defaults are chosen so that a figure the server did not report starts nothing: 0 is
        // below no confirmation ID, and -1 fails the sign test further down.
        readConfirmationMaxID
            = stats.get<unsigned long long>(CSpaceStatistics::KMPv3ReadConfirmationMaxId, 0ULL);
        lastReadConfirmationID = getLastReadConfirmationRemoteID();
        lastServerChangeID = stats.get<long long>(CSpaceStatistics::LastServerChangeId, -1LL);
        lastServerChangeRemoteID = getLastServerChangeRemoteID();

        // Once the warning is sent, later statistics skip this block, even if usage falls and
        // rises again.
        if (!d->m_NearMaximumWarningSent) {
            const quint64 trafficLimit
                = stats.get<unsigned long long>(CSpaceStatistics::DepotTrafficLimit, 0ULL);
            const quint64 trafficUsed = stats.get<unsigned long long>(CSpaceStatistics::DepotTrafficUsed, 0ULL);
            const quint64 diskLimit = stats.get<unsigned long long>(CSpaceStatistics::DepotDiskLimit, 0ULL);
            const quint64 diskUsed = stats.get<unsigned long long>(CSpaceStatistics::DepotDiskUsed, 0ULL);
            // In double precision: a limit of 0 gives infinity (warns) for any
            // use, or not-a-number (never warns) for none.
            bool due = double(trafficUsed) / double(trafficLimit) * 100.0 > kSpaceCountersWarningPercent;
            // Disk use is looked at only when traffic alone gives no reason to warn. Exactly 80
            // percent is not enough for either of them.
            if (!due) {
                const double diskPercent = double(diskUsed) / double(diskLimit) * 100.0;
                // The setting can raise the disk threshold but not lower it, and it has no effect
                // on traffic. With 90, a disk 85 percent full stays silent and one at 95 percent
                // warns; with 50, the limit remains 80. Without a settings object the value is 0.
                const qint64 suppressBelow
                    = sSettings() ? sSettings()->getSettingAsInt(CSetting::SUPPRESS_DEPOT_LIMIT_WARNING) : 0;
                due = diskPercent > kSpaceCountersWarningPercent && diskPercent > double(suppressBelow);
            }
            if (due) {
                emit doSpaceTrafficOrUsageNearMaximum(
                    m_SpaceID, trafficLimit, trafficUsed, diskLimit, diskUsed);
                d->m_NearMaximumWarningSent = true;
            }
        }
        emit doSpaceModified(m_SpaceID);
    }
    // The follow-up work runs after the lock is released and uses the values copied above. The
    // first statistics, or a forced call, get the phase task and the transfers going; later ones
    // leave them alone.
    if (setTimeBefore == 0 || force) {
        if (CSpaceManager *manager = sSpaceManager())
            manager->schedulePhaseTaskAsap();
        toggleTransferTasks();
    }
    // With confirmations known up to 40 and a server maximum of 42, the task is scheduled to fetch
    // the rest; at 42 it is not.
    if (lastReadConfirmationID < readConfirmationMaxID)
        scheduleReadConfirmationTaskAsap();
    // The sign test must come first: -1 cast to unsigned would be the largest 64-bit number and
    // would start the import every time. The import takes the write lock itself, so it is called
    // outside the block.
    if (lastServerChangeID >= 0 && lastServerChangeRemoteID < quint64(lastServerChangeID))
        refreshHostServerChangeList();
}

// Returns a copy made under the lock, so the caller can read several figures that belong together
// without holding it.
CSpaceStatistics CSpace::getStatistics() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_ServerStatistics;
}

void CSpace::refreshSpaceStatistics()
{
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        // Marked before the poller is woken, so the request is already in place when the poller
        // runs.
        d->m_ServerStatistics.setRequestedAsap(true);
    }
    if (CSpaceManager *manager = sSpaceManager())
        manager->scheduleStatisticsPollerAsap();
}

bool CSpace::shouldFetchSpaceStatistics() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    if (!isEnabled() || !getTransferEnabled(true))
        return false;
    const Phase phase = d->m_Phase;
    // Two phases outside SYNC_PHASE also qualify; in any other phase the Space does not ask for
    // statistics.
    return SYNC_PHASE(phase) || phase == P_PIT_RECOVERED || phase == P_CLEANUP_BLOBS;
}

// Tells whether there is nothing left to wait for, so Spaces that cannot get statistics answer
// true although their set time may still be 0.
bool CSpace::hasStatisticsRetrievedFromServer() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // WebDAV servers and Spaces without remote ID report no statistics.
    if (d->m_SpaceURL.logicalProtocol() == kSpaceCountersWebDAV || getRemoteSpaceID() == 0)
        return true;
    return d->m_ServerStatistics.getSetTime() != 0;
}

qint64 CSpace::getStatsSetTime() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_ServerStatistics.getSetTime();
}

bool CSpace::statsOlderThan(quint32 seconds) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const qint64 now = CClock::instance()->now().toMSecsSinceEpoch();
    // Widened before multiplying, since 5000000 seconds in milliseconds exceed 32 bits. For 60
    // seconds, an age of 61000 ms is older and exactly 60000 ms is not. A set time of 0 makes the
    // age run from 1970, so missing statistics count as old.
    return qint64(seconds) * 1000 < now - d->m_ServerStatistics.getSetTime();
}

quint64 CSpace::getDepotVolumeLimit() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // 0 can mean a reported limit of 0 as well as no report at all.
    return d->m_ServerStatistics.get<unsigned long long>(CSpaceStatistics::DepotDiskLimit, 0ULL);
}

quint64 CSpace::getDepotVolumeAct() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_ServerStatistics.get<unsigned long long>(CSpaceStatistics::DepotDiskUsed, 0ULL);
}

// ---- Counts and sizes -------------------------------------------------------------

bool CSpace::refreshTotalFileCountAndSize()
{
    unsigned long long count = 0;
    unsigned long long size = 0;
    // The query runs before the lock is taken, so readers are not held up by it. On failure the
    // previous figures stay in place.
    if (!CDBAPI().getFileCountAndSize(m_SpaceID, count, size))
        return false;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    // Flag, count and size are replaced in one step under the lock, so a reader holding it cannot
    // see a new count with an old size.
    d->m_TotalFiles = {true, count, size};
    return true;
}

bool CSpace::refreshLocalFileCountAndSize()
{
    unsigned long long count = 0;
    unsigned long long size = 0;
    if (!CDBAPI().getLocalFileCountAndSize(m_SpaceID, count, size))
        return false;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_LocalFiles = {true, count, size};
    return true;
}

bool CSpace::refreshTrashedFileCountAndSize()
{
    unsigned long long count = 0;
    unsigned long long size = 0;
    if (!CDBAPI().getTrashedFileCountAndSize(m_SpaceID, count, size))
        return false;
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_TrashedFiles = {true, count, size};
    return true;
}

bool CSpace::refreshPointInTimeSnapshotCountAndSize()
{
    // A server without snapshots is no failure: the result is true, and
    // hasPointInTimeCountAndSizeInfo() is left unchanged.
    if (!isKMPv3Compatible() || !isServer37orLater())
        return true;
    // The list has to be refreshed first, because the sum below is made from the stored snapshots.
    if (!refreshPointInTimeRecoverySnapshots())
        return false;
    const QMap<quint64, ATransfer::CSpacePITSnapshotData> snapshots = getPITRecoverySnapshots();
    quint64 size = 0;
    for (const ATransfer::CSpacePITSnapshotData &snapshot : snapshots) {
        // A negative size would wrap to a huge number in the unsigned sum. Such a snapshot still
        // counts: sizes 100, -1 and 50 give 3 snapshots and 150 bytes.
        if (snapshot.mSize > 0)
            size += quint64(snapshot.mSize);
    }
    KM_SPACE_LOCKER(locker, this, LK_Write);
    d->m_PointInTimeSnapshotFiles = {true, quint64(snapshots.size()), size};
    return true;
}

bool CSpace::hasTotalCountAndSizeInfo() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // Set by a successful refresh. Ask this before using the count or size, which do not show by
    // themselves whether they were ever determined.
    return d->m_TotalFiles.HasValue;
}
bool CSpace::hasLocalCountAndSizeInfo() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_LocalFiles.HasValue;
}
bool CSpace::hasTrashedCountAndSizeInfo() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_TrashedFiles.HasValue;
}
bool CSpace::hasPointInTimeCountAndSizeInfo() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_PointInTimeSnapshotFiles.HasValue;
}
quint64 CSpace::getTotalFileCount() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_TotalFiles.Count;
}
quint64 CSpace::getLocalFileCount() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_LocalFiles.Count;
}
quint64 CSpace::getTrashedFileCount() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_TrashedFiles.Count;
}
quint64 CSpace::getPointInTimeSnapshotCount() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_PointInTimeSnapshotFiles.Count;
}
// Count and size getters lock separately, so a refresh may fall between two calls. Where the pair
// must match, use getLocalSpaceStatistics().
quint64 CSpace::getTotalSize() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_TotalFiles.Size;
}
quint64 CSpace::getLocalSize() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_LocalFiles.Size;
}
quint64 CSpace::getTrashedSize() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_TrashedFiles.Size;
}
quint64 CSpace::getPointInTimeSnapshotSize() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_PointInTimeSnapshotFiles.Size;
}

CLocalSpaceStatistics CSpace::getLocalSpaceStatistics() const
{
    // One lock spans all four groups, so no refresh can change a figure halfway through the copy.
    KM_SPACE_LOCKER(locker, this, LK_Read);
    CLocalSpaceStatistics out;
    const auto take = [](const CSpacePrivate::LocalStatistic &from, std::optional<quint64> &count,
                          std::optional<quint64> &size) {
        // Figures not determined yet leave the optionals empty, which a caller can tell apart from
        // a real 0.
        if (from.HasValue) {
            count = from.Count;
            size = from.Size;
        }
    };
    take(d->m_TotalFiles, out.totalFileCount, out.totalSize);
    take(d->m_LocalFiles, out.localFileCount, out.localSize);
    take(d->m_TrashedFiles, out.trashedFileCount, out.trashedSize);
    take(d->m_PointInTimeSnapshotFiles, out.pointInTimeSnapshotCount, out.pointInTimeSnapshotSize);
    return out;
}

// ---- Activity counters ------------------------------------------------------------

quint32 CSpace::getNewCommentsCount() const { return d->m_NewCommentsCount; }
quint32 CSpace::getNewActivitiesCount() const { return d->m_NewActivitiesCount; }

// Changes the counter in memory only, and the result is true in every case. An unchanged count
// sends no signal, not even with `force`.
bool CSpace::setNewCommentsCount(quint32 count, bool force)
{
    if (count == d->m_NewCommentsCount)
        return true;
    // A count other than 0 is always announced. A drop to 0 without `force` is announced only if
    // the last activity is newer than the last view: viewed at 12:00 with activity at 11:00 stays
    // silent, with activity at 12:30 it signals.
    bool signal = true;
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        d->m_NewCommentsCount = count;
        // Back to none because the user looked: nothing new to tell.
        if (count == 0 && !force)
            signal = d->m_LastViewTime < d->m_RecentActivityTime;
    }
    if (signal)
        emit doNewActivities(m_SpaceID);
    return true;
}

// Follows the same rules as setNewCommentsCount() and sends the same signal, so a receiver has to
// read both counters to learn which one changed.
bool CSpace::setNewActivitiesCount(quint32 count, bool force)
{
    if (count == d->m_NewActivitiesCount)
        return true;
    bool signal = true;
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        d->m_NewActivitiesCount = count;
        if (count == 0 && !force)
            signal = d->m_LastViewTime < d->m_RecentActivityTime;
    }
    if (signal)
        emit doNewActivities(m_SpaceID);
    return true;
}

QDateTime CSpace::getLastViewTime() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_LastViewTime;
}

QDateTime CSpace::getRecentActivityTime() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_RecentActivityTime;
}

bool CSpace::setLastViewTime(const QDateTime &time, bool emitSignal)
{
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        // The view time only moves forward. An equal or earlier time is a success without a write,
        // a recount or a signal; while no valid time is stored, any time is taken.
        if (d->m_LastViewTime.isValid() && !(time > d->m_LastViewTime))
            return true;
        // The column is written first, so a failed write leaves the old time in memory too.
        if (!CDBAPI().updateSpaceValueDouble(m_SpaceID, QStringLiteral("LastViewTime"), spaceCountersMSecs(time)))
            return false;
        d->m_LastViewTime = time;
    }
    if (emitSignal) {
        // What was new before this time is no longer: the counts are made
        // again, down to 0 where nothing newer is left.
        if (!CActivities::isDestroyed())
            CActivities::instance()->recountNewActivities(m_SpaceID);
        emit doNewActivities(m_SpaceID);
    }
    return true;
}

bool CSpace::setRecentActivityTime(const QDateTime &time, bool emitSignal)
{
    bool signal = false;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        // Like the view time, this one only moves forward, so activities arriving out of order
        // cannot set it back.
        if (d->m_RecentActivityTime.isValid() && !(time > d->m_RecentActivityTime))
            return true;
        if (!CDBAPI().updateSpaceValueDouble(
                m_SpaceID, QStringLiteral("RecentActivityTime"), spaceCountersMSecs(time)))
            return false;
        d->m_RecentActivityTime = time;
        // Activity newer than the last view is announced even if the caller did not ask: viewed at
        // 10:00, activity at 10:05 signals. Activity at 9:55 signals only with `emitSignal`.
        // Decided under the lock, sent after it.
        signal = emitSignal || d->m_LastViewTime < time;
    }
    if (signal)
        emit doNewActivities(m_SpaceID);
    return true;
}

// ---- Other figures ----------------------------------------------------------------

quint64 CSpace::getModNo() const { return d->m_ModNo; }
// Sets the value in memory only; no column is written and no signal is sent here.
void CSpace::setModNo(quint64 modNo) { d->m_ModNo = modNo; }
quint32 CSpace::getLogPageSize() const { return d->m_LogPageSize; }
