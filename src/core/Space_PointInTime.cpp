/*
 * Manages the point-in-time snapshots of a Space and the return to one of them. Listing, creating,
 * deleting, configuring and restoring go to the server first, and local data follows its answer. A
 * recovery has stages: a snapshot is made current, startCurrentPointInTimeRecovery() raises a
 * request, the log poller reports that it is ready, and commitCurrentPointInTimeRecovery()
 * restores the server, moves the local log positions and starts the blob clean-up. For a Space
 * still being rebuilt in M_PointInTimeRecovery mode, the last method queues the events that make
 * the local user an administrator member again.
 */
#include "core/Space.h"

#include <QSet>

#include "RegServerCom/RegServer.h"
#include "core/GuiItemCache.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "core/SpaceUser.h"
#include "core/UserDevice.h"
#include "db/DBAPI.h"
#include "db/DBLog.h"
#include "db/DBTransactionGuard.h"
#include "db/RightMap.h"
#include "events/Event.h"
#include "events/EventHeader.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Clock.h"
#include "transfer/HostTransfer.h"

namespace {

// Administrator: every right but that of the master user.
const int kPointInTimeAdministratorRights = 0x7FF;

QString pointInTimeRegUserName()
{
    // Without a CRegServer object the name is empty, and the server calls that take it are made
    // with an empty name.
    const CRegServer *login = CKernel::sRegServer();
    return login ? login->getRegUserName() : QString();
}

// 0.0 stands for "no time" in the columns; setPhaseAndOptions() writes the same value when a
// recovery ends. A double holds present-day millisecond counts exactly.
double pointInTimeMsecs(const QDateTime &time) { return time.isValid() ? double(time.toMSecsSinceEpoch()) : 0.0; }

// The local user's entry of a recovery event: the sender as the author, the
// local user as the subject.
CDBLog pointInTimeLogEntry(CDBLogType::LogType type, quint32 spaceID, const QDateTime &time,
    const CSpaceUser *sender, const CUserDevice *senderDevice, const CSpaceUser *localUser, bool withRights)
{
    CDBLog entry;
    entry.setTimestamp(time);
    entry.setType(type);
    entry.setFlags(CDBLogFlags::LF_None);
    entry.setSpaceID(spaceID);
    entry.setUserID(sender->getUserID());
    entry.setAddressID(sender->getAddressID());
    entry.setDeviceID(senderDevice->getDeviceID());
    entry.setDetailString(0, localUser->getUserRegName());
    entry.setDetailString(1, localUser->getRegEmail());
    entry.addMeta(CDBLogMetaType::LMT_UserID, localUser->getUserID());
    entry.addMeta(CDBLogMetaType::LMT_AddressID, localUser->getAddressID());
    // Only entries about rights carry this value: the invitation is logged without it, the rights
    // change and the join with it.
    if (withRights)
        entry.addMeta(CDBLogMetaType::LMT_NewUserRights, quint32(kPointInTimeAdministratorRights));
    return entry;
}

// Stores the event for both queues: uploaded as an ordinary message and
// applied locally like one read from the log.
bool pointInTimeQueueEvent(quint32 spaceID, CEvent &event)
{
    // Both queues get the same bytes, so what is applied here equals what is uploaded. The header
    // must be complete before this call, since later changes would not reach the stored data. If
    // the second insert fails, the first is already done; the caller therefore needs an open
    // transaction that it does not commit.
    const QByteArray data = event.storeForDB();
    if (data.isEmpty())
        return false;
    CDBAPI api;
    return api.insertEventOut(spaceID, data, CTransferTypes::DB_TRANSFEROUT_MESSAGE)
        && api.insertEventIn(spaceID, data, CTransferTypes::DB_TRANSFERIN_MESSAGE);
}

// Starting and committing a recovery both need an administrator, a Space
// whose data was rolled back, and the snapshot it was rolled back to.
bool pitRecoveryArgumentsHold(CSpace &space)
{
    // The first condition that fails is the one reported, and the later ones are then not
    // evaluated. Start and commit each run these checks, because rights, phase and current
    // snapshot can change in between.
    const char *failed = nullptr;
    if (!CRightMap::isAdmin(space.getLocalUserRights(true)))
        failed = "CRightMap::isAdmin(getLocalUserRights())";
    else if (space.getPhase() != CSpace::P_PIT_RECOVERED)
        failed = "getPhase() == P_PIT_RECOVERED";
    else if (!space.getPointInTimeSnapshotID())
        failed = "getPointInTimeSnapshotID()";
    if (!failed)
        return true;
    kmPrintAssert(failed, __FILE__, __LINE__, nullptr);
    return false;
}

} // namespace

// ---- Settings and the snapshot list ---------------------------------------------------------

qint64 CSpace::getLastPITRecoverySnapshotID() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // -1 is returned while nothing is stored, which isPITRecoveryEnabled() reads as switched off.
    return d->m_ServerStatistics.get<long long>(CSpaceStatistics::PitLastSnapshotId, -1LL);
}

qint64 CSpace::getPITRecoverySnapshotFrequency() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_ServerStatistics.get<long long>(CSpaceStatistics::PitSnapshotFrequency, -1LL);
}

qint64 CSpace::getPITRecoverySnapshotMaxAge() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_ServerStatistics.get<long long>(CSpaceStatistics::PitSnapshotMaxAge, -1LL);
}

// The last snapshot ID doubles as the switch: -1 is off, 0 is on without a known snapshot, and a
// higher number is on with that snapshot as the last.
bool CSpace::isPITRecoveryEnabled() const { return getLastPITRecoverySnapshotID() >= 0; }

bool CSpace::setPointInTimeRecoverySnapshotSettings(
    const COptional<bool> &enabled, const COptional<qint64> &frequency, const COptional<qint64> &maxAge)
{
    if (!CRightMap::isAdmin(getLocalUserRights(true))) {
        kmPrintAssert("CRightMap::isAdmin(getLocalUserRights())", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!isKMPv3Compatible() || !isServer37orLater())
        return false;
    // An unset option means "leave as it is", so three unset ones are refused as a request for
    // nothing.
    if (!enabled && !frequency && !maxAge)
        return false;
    // Succeeds without a server call when each option that is set equals the current value. With a
    // stored frequency of 10 and maximum age of 30, a request for 10 and 30 ends here, while one
    // for 10 and 60 goes to the server with both values.
    if ((!enabled || *enabled == isPITRecoveryEnabled())
        && (!frequency || *frequency == getPITRecoverySnapshotFrequency())
        && (!maxAge || *maxAge == getPITRecoverySnapshotMaxAge()))
        return true;

    CHostTransfer transfer;
    const bool ok = transfer.modiSnap(m_SpaceID, getSpaceURL(), getSpaceServerFlags(), getRestoreID(),
        pointInTimeRegUserName(), enabled, frequency, maxAge);
    printDebugResult(transfer.getResult());
    if (!ok)
        return false;

    // Only the options that were set enter the hash, so the others keep their stored values.
    // Switching on is noted as 0 and switching off as -1, matching the test in
    // isPITRecoveryEnabled().
    QHash<CSpaceStatistics::Type, QVariant> values;
    if (enabled)
        values.insert(CSpaceStatistics::PitLastSnapshotId, QVariant(*enabled ? 0 : -1));
    if (frequency)
        values.insert(CSpaceStatistics::PitSnapshotFrequency, QVariant(qlonglong(*frequency)));
    if (maxAge)
        values.insert(CSpaceStatistics::PitSnapshotMaxAge, QVariant(qlonglong(*maxAge)));
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        // The server has already accepted the settings, so a failed local write is only logged and
        // the call still succeeds. The statistics are requested again below in either case.
        if (!d->m_ServerStatistics.updateStats(values)) {
            KM_CRITICAL << "Failed to store the snapshot settings. Space:" << m_SpaceID;
        }
        d->m_ServerStatistics.setRequestedAsap(true);
    }
    if (CSpaceManager *manager = CKernel::sSpaceManager())
        manager->scheduleStatisticsPollerAsap();
    emit doSpaceModified(m_SpaceID);
    return true;
}

bool CSpace::refreshPointInTimeRecoverySnapshots()
{
    if (!isKMPv3Compatible() || !isServer37orLater())
        return false;
    CHostTransfer transfer;
    QList<ATransfer::CSpacePITSnapshotData> list;
    // The transfer runs before the lock is taken, so other threads are not held up by the network.
    const bool listed = transfer.listSnap(m_SpaceID, getSpaceURL(), getSpaceServerFlags(), getRestoreID(), list);
    bool changed = false;
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        // The map is emptied first because updateSnapshotListNoLock() only adds or replaces;
        // otherwise snapshots deleted on the server would stay listed. After a failed call the map
        // is left empty, and the signals below still go out.
        d->m_PointInTimeSnapshots.clear();
        updateSnapshotListNoLock(listed ? list : QList<ATransfer::CSpacePITSnapshotData>(), changed);
        if (listed && changed)
            d->m_ServerStatistics.setRequestedAsap(true);
    }
    if (listed && changed) {
        if (CSpaceManager *manager = CKernel::sSpaceManager())
            manager->scheduleStatisticsPollerAsap();
    }
    emit pointInTimeRecoverySnapshotsChanged(m_SpaceID);
    emit doSpaceModified(m_SpaceID);
    // An emptied list after a failed call is no answer of the server.
    return listed;
}

// Call it with the Space locked for writing. `changed` is set to true but never to false, so the
// caller must initialise it.
void CSpace::updateSnapshotListNoLock(const QList<ATransfer::CSpacePITSnapshotData> &list, bool &changed)
{
    for (const ATransfer::CSpacePITSnapshotData &snapshot : list)
        d->m_PointInTimeSnapshots.insert(snapshot.mSnapshotID, snapshot);
    // An empty map leaves the statistic alone; a stored 0, enabled without a snapshot, thus
    // survives an empty list.
    if (d->m_PointInTimeSnapshots.isEmpty())
        return;
    // The map is sorted, so its last key is the highest ID. With snapshots 4 and 7 and a stored
    // last ID of 5, the statistic becomes 7 and `changed` true; with 7 stored nothing happens.
    const quint64 highest = d->m_PointInTimeSnapshots.lastKey();
    const qint64 last = d->m_ServerStatistics.get<long long>(CSpaceStatistics::PitLastSnapshotId, -1LL);
    if (last < 0 || quint64(last) != highest) {
        KM_CRITICAL << "mismatch of last pit snapshot id" << highest << last;
        d->m_ServerStatistics.set(CSpaceStatistics::PitLastSnapshotId, qulonglong(highest), false, false);
        d->m_ServerStatistics.setRequestedAsap(true);
        changed = true;
    }
}

QMap<quint64, ATransfer::CSpacePITSnapshotData> CSpace::getPITRecoverySnapshots() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    // Returns a copy, which the caller can walk through after the lock is released.
    return d->m_PointInTimeSnapshots;
}

bool CSpace::createPointInTimeRecoverySnapshot()
{
    if (!isKMPv3Compatible() || !isServer37orLater())
        return false;
    CHostTransfer transfer;
    ATransfer::CSpacePITSnapshotData created;
    const bool ok = transfer.newSnap(m_SpaceID, getSpaceURL(), getSpaceServerFlags(), getRestoreID(), created);
    printDebugResult(transfer.getResult());
    if (!ok)
        return false;

    bool changed = false;
    // Decides the kind of lock below. Clearing the option goes through setPhaseAndOptions(), which
    // asks for LK_DatabaseWrite itself, so the outer lock has to be of that kind already.
    const bool forced = getPhaseOptions().testFlag(PF_ForceCreatePitSnapshot);
    {
        KM_SPACE_LOCKER(locker, this, forced ? LK_DatabaseWrite : LK_Write);
        // The one new snapshot is merged into the map and the others stay, unlike in a refresh.
        updateSnapshotListNoLock({created}, changed);
        if (forced) {
            bool phaseChanged = false;
            // Same phase with one option less: this takes the path of setPhaseAndOptions() that
            // changes options only. Without it the option would stay set after the snapshot it
            // demands was made. A failure is only logged, because the snapshot exists on the
            // server by now.
            if (!setPhaseAndOptions(
                    d->m_Phase, d->m_PhaseOptions & ~PhaseOptions(PF_ForceCreatePitSnapshot), phaseChanged)) {
                KM_CRITICAL << "Failed to clear the forced point-in-time snapshot. Space:" << m_SpaceID;
            }
        }
        if (changed)
            d->m_ServerStatistics.setRequestedAsap(true);
    }
    if (changed) {
        if (CSpaceManager *manager = CKernel::sSpaceManager())
            manager->scheduleStatisticsPollerAsap();
    }
    emit pointInTimeRecoverySnapshotsChanged(m_SpaceID);
    emit doSpaceModified(m_SpaceID);
    return true;
}

bool CSpace::deletePointInTimeSnapshot(quint64 snapshotID)
{
    // 0 stands for "no snapshot" throughout, so it cannot name one to delete.
    if (!snapshotID) {
        kmPrintAssert("snapshotID", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!CRightMap::isAdmin(getLocalUserRights(true))) {
        kmPrintAssert("CRightMap::isAdmin(getLocalUserRights())", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!isKMPv3Compatible() || !isServer37orLater())
        return false;
    CHostTransfer transfer;
    const bool ok = transfer.delSnap(m_SpaceID, getSpaceURL(), getSpaceServerFlags(), getRestoreID(),
        quint32(snapshotID), pointInTimeRegUserName());
    printDebugResult(transfer.getResult());
    // The list is fetched again even when the deletion failed, so that the map shows what the
    // server holds. The result still tells about the deletion, not about the refresh.
    refreshPointInTimeRecoverySnapshots();
    return ok;
}

// ---- The current snapshot --------------------------------------------------------------------

bool CSpace::setCurrentPointInTimeRecoverySnapshotInfoInDB(quint64 snapshotID)
{
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        // 0 is allowed and clears the choice: the default snapshot used then has invalid times,
        // which are written as 0.0. Any other ID must be in the map, as times and positions are
        // taken from there.
        if (snapshotID && !d->m_PointInTimeSnapshots.contains(snapshotID)) {
            kmPrintAssert("!snapshotID || d->m_PointInTimeRecoverySnapshots.contains(snapshotID)", __FILE__,
                __LINE__, nullptr);
            return false;
        }
        // The commit of a recovery reads the current ID and positions later on. Changing them
        // while a request is open would lead it to another snapshot than the one it was started
        // for.
        if (d->m_RecoverPointInTimeSnapshotRequested) {
            kmPrintAssert("!d_func()->m_RecoverPointInTimeSnapshotRequested", __FILE__, __LINE__, nullptr);
            return false;
        }
        ATransfer::CSpacePITSnapshotData snapshot;
        if (snapshotID)
            snapshot = d->m_PointInTimeSnapshots.value(snapshotID);
        snapshot.mSnapshotID = snapshotID;

        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        CDBAPI api;
        if (!api.updateSpaceValueUInt(
                m_SpaceID, QStringLiteral("PointInTimeSnapshotID"), static_cast<unsigned long long>(snapshotID))
            || !api.updateSpaceValueDouble(
                m_SpaceID, QStringLiteral("PointInTimeSnapshotCreateTime"), pointInTimeMsecs(snapshot.mCreated))
            || !api.updateSpaceValueDouble(
                m_SpaceID, QStringLiteral("PointInTimeSnapshotModifyTime"), pointInTimeMsecs(snapshot.mModified))
            || !api.updateSpaceValueString(
                m_SpaceID, QStringLiteral("PointInTimeRecoveryLogPosition"), snapshot.mLogPosition)
            || !api.updateSpaceValueString(m_SpaceID, QStringLiteral("PointInTimeRecoverySnapshotLogPosition"),
                snapshot.mSnapshotLogPosition)
            || !transaction.commit())
            return false;

        // Memory follows only after the commit, one field for each column written above. On a
        // failure the earlier choice remains in both places.
        d->m_PointInTimeSnapshotID = snapshotID;
        d->m_PointInTimeSnapshotCreateTime = snapshot.mCreated;
        d->m_PointInTimeSnapshotModifyTime = snapshot.mModified;
        d->m_PointInTimeRecoveryLogPosition = snapshot.mLogPosition;
        d->m_PointInTimeRecoverySnapshotLogPosition = snapshot.mSnapshotLogPosition;
    }
    emit pointInTimeRecoverySnapshotsChanged(m_SpaceID);
    emit doSpaceModified(m_SpaceID);
    return true;
}

// 0 while no snapshot is chosen; pitRecoveryArgumentsHold() relies on this.
quint64 CSpace::getPointInTimeSnapshotID() const { return d->m_PointInTimeSnapshotID; }

QDateTime CSpace::getPointInTimeSnapshotModifyTime() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_PointInTimeSnapshotModifyTime;
}

ATransferProtocol::CLogPosPtr CSpace::getMostRecentPointInTimeRecoveryLogPosition(CTransferTypes::Type type) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const qint64 last = d->m_ServerStatistics.get<long long>(CSpaceStatistics::PitLastSnapshotId, -1LL);
    QString text;
    // The text stays empty when recovery is off or the map does not hold the last ID, for example
    // after a failed refresh has emptied it. Otherwise DB_TRANSFERIN_MESSAGE selects the message
    // position and each other type the snapshot message position.
    if (last >= 0) {
        const auto it = d->m_PointInTimeSnapshots.constFind(quint64(last));
        if (it != d->m_PointInTimeSnapshots.constEnd())
            text = type == CTransferTypes::DB_TRANSFERIN_MESSAGE ? it->mLogPosition : it->mSnapshotLogPosition;
    }
    return getLogPositionNoLock(text);
}

// ---- Recovery request and commit ---------------------------------------------------------------

bool CSpace::startCurrentPointInTimeRecovery()
{
    // This only raises the request and wakes the workers. The server is restored in
    // commitCurrentPointInTimeRecovery(), which insists on both the request and the readiness of
    // the log poller.
    if (!pitRecoveryArgumentsHold(*this))
        return false;
    // The guard that keeps setPhaseAndOptions() from entering the server deletion phases blocks a
    // recovery as well.
    if (isDataRetentionDeleteGuardEnabled()) {
        kmPrintAssert("!isDataRetentionDeleteGuardEnabled()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!isKMPv3Compatible() || !isServer37orLater())
        return false;
    setRecoverPointInTimeSnapshotRequested(true);
    if (CSpaceManager *manager = CKernel::sSpaceManager())
        manager->schedulePhaseTaskAsap();
    return true;
}

void CSpace::setRecoverPointInTimeSnapshotRequested(bool on)
{
    // Readiness first, as for a snapshot request.
    if (!on)
        setLogPollerReadyForRecoverPointInTimeSnapshot(false);
    // Stored before the signals and before the poller is scheduled, so that whoever reacts to them
    // finds the new value.
    d->m_RecoverPointInTimeSnapshotRequested.store(on);
    emit doSpaceModified(m_SpaceID);
    emit recoverToPointInTimeSnapshotRequested(on);
    emit pointInTimeRecoverySnapshotsChanged(m_SpaceID);
    if (on)
        scheduleLogPollerAsap();
}

// The log poller's answer to a request. Becoming ready wakes the phase task; withdrawing readiness
// wakes nobody.
void CSpace::setLogPollerReadyForRecoverPointInTimeSnapshot(bool on)
{
    d->m_LogPollerReadyForRecoverPointInTimeSnapshot = on;
    if (on) {
        if (CSpaceManager *manager = CKernel::sSpaceManager())
            manager->schedulePhaseTaskAsap();
    }
}

// Missing request or readiness gives a plain false without an assertion, since that is the normal
// state while the poller is still working. When the server refuses, the request is cleared. On
// success it stays set here and is cleared by setPhaseAndOptions() when the Space leaves
// P_PIT_RECOVERED.
bool CSpace::commitCurrentPointInTimeRecovery()
{
    if (!pitRecoveryArgumentsHold(*this))
        return false;
    if (!isKMPv3Compatible() || !isServer37orLater() || !isRecoverPointInTimeSnapshotRequested()
        || !isLogPollerReadyForRecoverPointInTimeSnapshot())
        return false;

    quint64 snapshotID = 0;
    QDateTime recoveryTime;
    QString messageEnd;
    QString snapshotMessageEnd;
    {
        // The values are copied under a short read lock, because the server call that follows must
        // not run with the Space locked.
        KM_SPACE_LOCKER(locker, this, LK_Read);
        snapshotID = d->m_PointInTimeSnapshotID;
        if (!snapshotID || !d->m_PointInTimeSnapshots.contains(snapshotID)) {
            kmPrintAssert("d->m_PointInTimeSnapshotID && "
                          "d->m_PointInTimeRecoverySnapshots.contains(d->m_PointInTimeSnapshotID)",
                __FILE__, __LINE__, nullptr);
            return false;
        }
        const ATransfer::CSpacePITSnapshotData &snapshot = d->m_PointInTimeSnapshots[snapshotID];
        // The modification time is preferred and the creation time is the fallback. The result is
        // the point in time used for resetting open times and read confirmations below.
        recoveryTime = snapshot.mModified.isValid() ? snapshot.mModified : snapshot.mCreated;
        messageEnd = d->m_PointInTimeRecoveryLogPosition;
        snapshotMessageEnd = d->m_PointInTimeRecoverySnapshotLogPosition;
    }

    // The server goes first: until it has returned to the snapshot, the
    // local positions and read confirmations stay as they are.
    CHostTransfer transfer;
    const bool restored = transfer.restSnap(m_SpaceID, getSpaceURL(), getSpaceServerFlags(), getRestoreID(),
        quint32(snapshotID), pointInTimeRegUserName());
    const ATransfer result = transfer.getResult();
    printDebugResult(result);
    bool statusChanged = false;
    setLastResult(result, statusChanged, SST_HostServer, E_PollOffline);
    if (!restored) {
        // Ends the request together with the poller's readiness, so a new attempt has to start
        // from the beginning. The list is then fetched again to show what the server still offers.
        setRecoverPointInTimeSnapshotRequested(false);
        refreshPointInTimeRecoverySnapshots();
        return false;
    }

    const bool readConfirmations = isReadConfirmationEnabled();
    QSet<unsigned int> versionIDs;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        const QString oldMessagePosition = d->m_LogPosition;
        const QString oldSnapshotPosition = d->m_SnapshotLogPosition;
        // setLogPosition() changes the positions in memory before the commit. A database rollback
        // does not reach them, so each failed exit has to put the old values back by hand.
        const auto failed = [&]() {
            d->m_LogPosition = oldMessagePosition;
            d->m_SnapshotLogPosition = oldSnapshotPosition;
            KM_CRITICAL << "Failed to commit the point-in-time recovery locally. Space:" << m_SpaceID
                        << "Snapshot:" << snapshotID;
            return false;
        };
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return failed();
        // Message and snapshot message positions move in the same transaction; a Space with only
        // one of them set back would read its two logs from different states.
        if (!setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, messageEnd, true, nullptr)
            || !setLogPosition(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, snapshotMessageEnd, true, nullptr))
            return failed();
        unsigned long long maxRemoteID = 0;
        if (readConfirmations) {
            CDBAPI api;
            // Both calls get the same recoveryTime, so open times and read confirmations are cut
            // at the same point. `versionIDs` collects the versions whose cached state is dropped
            // after the commit.
            if (!api.resetVersionOpenTimes(m_SpaceID, recoveryTime, false, versionIDs)
                || !api.deleteReadConfirmationsBySpaceID(m_SpaceID, recoveryTime, false)
                || !api.getAndSetReadConfirmationMaxRemoteID(m_SpaceID, maxRemoteID))
                return failed();
        }
        if (!transaction.commit())
            return failed();
        // Set only after the commit, which is why failed() has no need to restore it.
        if (readConfirmations)
            d->m_LastReadConfirmationRemoteID = maxRemoteID;
    }

    if (!versionIDs.isEmpty()) {
        // The cache is cleared before the signal, so that slots asking for these versions do not
        // get the old state.
        if (CGuiItemCache *cache = CGuiItemCache::instance())
            cache->invalidateVersions(versionIDs);
        CSpaceVersionIDList ids;
        for (unsigned int id : qAsConst(versionIDs))
            ids << id;
        emit readConfirmationsChanged(m_SpaceID, ids);
    }
    // The result is that of starting the clean-up. False at this point does not take back the
    // recovery, which is already committed on the server and locally.
    return initBlobCleanup();
}

// ---- Membership at the snapshot ------------------------------------------------------------------

bool CSpace::createAndInsertLocalUserEventsForPointInTimeRecovery()
{
    KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
    static const QSet<Phase> recoveryPhases {P_INIT_JOIN, P_INIT_RECOVER, P_JOINING, P_RECOVERING,
        P_UNPURGE_SPACE_IN_FS, P_UNPURGING_SPACE_IN_FS, P_UNPURGING_SPACE_FROM_BACKUP, P_JOINING_FROM_SNAPSHOT,
        P_RECOVERING_FROM_SNAPSHOT};
    // P_PIT_RECOVERED is not among the phases: the events have to be queued while the Space is
    // still joining, recovering or being unpurged, and a later call is refused.
    if (d->m_Mode != M_PointInTimeRecovery || !recoveryPhases.contains(d->m_Phase)) {
        kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QSharedPointer<CSpaceUser> localUser = getUser(getLocalUser());
    if (!localUser) {
        kmPrintAssert("user", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QSharedPointer<CUserDevice> localDevice = localUser->getDevice(getLocalDeviceID());
    if (!localDevice) {
        kmPrintAssert("dev", __FILE__, __LINE__, nullptr);
        return false;
    }
    const quint32 ownerID = getSpaceOwner();
    const quint32 creatorID = getSpaceCreator();
    const bool kicked = localUser->getStatus() == CSpaceUser::U_KICKED;
    const bool localIsAdmin = CRightMap::isAdmin(localUser->getUserRights(ownerID, true));

    // The sender of the invitation and the rights: preferably the local user
    // itself, else a member who could have given them.
    QSharedPointer<CUserDevice> senderDevice;
    // The candidates are tried in order: the local user unless kicked, the configured master user,
    // the owner, the creator, then the administrators. The first with a last active device wins,
    // so a member without one is passed over. A kicked local user is not asked again as owner or
    // creator, because the ID comparisons below exclude it.
    if (!kicked)
        senderDevice = localUser->getLastActiveDevice();
    if (!senderDevice) {
        const CSettings *settings = CKernel::sSettings();
        const QString masterUser = settings ? settings->getSettingAsString(CSetting::MASTER_USER) : QString();
        if (!masterUser.isEmpty()) {
            if (const QSharedPointer<CSpaceUser> master = getUserByUserName(masterUser))
                senderDevice = master->getLastActiveDevice();
        }
    }
    if (!senderDevice && ownerID != localUser->getUserID()) {
        if (const QSharedPointer<CSpaceUser> owner = getUser(ownerID))
            senderDevice = owner->getLastActiveDevice();
    }
    if (!senderDevice && creatorID != localUser->getUserID()) {
        const QSharedPointer<CSpaceUser> creator = getUser(creatorID);
        // Having created the Space is not enough: the creator may have lost the administrator
        // rights since, and could then not have given them.
        if (creator && CRightMap::isAdmin(creator->getUserRights(creatorID, true)))
            senderDevice = creator->getLastActiveDevice();
    }
    if (!senderDevice) {
        for (const QSharedPointer<CSpaceUser> &admin : getAdminUsers()) {
            if ((senderDevice = admin->getLastActiveDevice()))
                break;
        }
    }
    if (!senderDevice) {
        kmPrintAssert("senderDev", __FILE__, __LINE__, nullptr);
        return false;
    }
    const QSharedPointer<CSpaceUser> sender = getUser(senderDevice->getUserID());
    if (!sender) {
        kmPrintAssert("sender", __FILE__, __LINE__, nullptr);
        return false;
    }

    CDBTransactionGuard transaction;
    if (!transaction.begin())
        return false;
    // One time in UTC serves all events and entries. As they carry equal times, the sequence of
    // invitation, rights and join comes from the order in which they are inserted below.
    const QDateTime now = CClock::instance()->now().toUTC();
    const QString name = localUser->getUserRegName();
    const QString regServer = localUser->getRegServerName();
    const QString email = localUser->getRegEmail();
    const QByteArray senderGlobalID = senderDevice->getDeviceGlobalID().toLatin1();

    // The invitation and the rights are logged only when this device sends
    // them; from another sender they are internal, as if read back.
    const auto logAndQueue = [&](CEvent &event, CDBLogType::LogType type, bool withRights, bool alwaysLog) {
        // isOwnEvent() judges by the header, so the sender must be set before this lambda is
        // called. Log ID and origin in turn must be set before pointInTimeQueueEvent() turns the
        // event into bytes.
        if (alwaysLog || event.m_Header.isOwnEvent(m_SpaceID)) {
            CDBLog entry = pointInTimeLogEntry(
                type, m_SpaceID, now, sender.data(), senderDevice.data(), localUser.data(), withRights);
            if (!entry.insert()) {
                kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
                return false;
            }
            event.m_Header.setLogID(entry.getID());
            event.m_Header.setEventOrigin(CEventType::EO_Log);
        } else {
            event.m_Header.setEventOrigin(CEventType::EO_Internal);
        }
        return pointInTimeQueueEvent(m_SpaceID, event);
    };

    // What is queued depends on the membership found: a kicked user gets invitation, rights and
    // join; a member without administrator rights gets rights and join; an administrator gets the
    // join alone.
    if (kicked) {
        CEvent invite(CEventType::ET_InviteUser);
        invite.m_Header.initHeader(m_SpaceID);
        // Sender and time are set after initHeader(), so that the chosen sender stands in the
        // header instead of this device.
        invite.m_Header.setUserGlobalID(senderGlobalID);
        invite.m_Header.setEventTimeStamp(now);
        invite.m_InviteUserEvent.setInviteUserTime(now);
        invite.m_InviteUserEvent.setUserName(name);
        invite.m_InviteUserEvent.setRegServerName(regServer);
        invite.m_InviteUserEvent.setRegistrationEmail(email);
        if (!logAndQueue(invite, CDBLogType::LT_UserInvited, false, false))
            return false;
    }
    if (kicked || !localIsAdmin) {
        // Needed after an invitation as well, since the invitation itself carries no rights.
        CEvent rights(CEventType::ET_SetUserData);
        rights.m_Header.initHeader(m_SpaceID);
        rights.m_Header.setUserGlobalID(senderGlobalID);
        rights.m_Header.setEventTimeStamp(now);
        rights.m_SetUserDataEvent.setUserName(name);
        rights.m_SetUserDataEvent.setRegServerName(regServer);
        rights.m_SetUserDataEvent.setRegistrationEmail(email);
        rights.m_SetUserDataEvent.setUserRights(CRightMap::ERightFlags(kPointInTimeAdministratorRights));
        if (!logAndQueue(rights, CDBLogType::LT_UserRightsChanged, true, false))
            return false;
    }

    CEvent join(CEventType::ET_JoinSpace);
    // No other sender is set here, unlike for the two events above: the join comes from this
    // device. It is also logged in each case, whoever was chosen as sender.
    join.m_Header.initHeader(m_SpaceID);
    join.m_Header.setEventTimeStamp(now);
    CJoinSpaceEvent &view = join.m_JoinSpaceEvent;
    view.setJoinSpaceTime(now);
    view.setUserName(name);
    view.setRegServerName(regServer);
    view.setRegistrationEmail(email);
    // Names the local device as the one joining; the fields that follow describe that same device.
    view.setUserGlobalID(localDevice->getDeviceGlobalID().toUtf8());
    view.setRegDeviceID(localDevice->getRegServerDeviceID());
    view.setDeviceCatagory(unsigned(localDevice->getDeviceCategory()));
    view.setDeviceName(localDevice->getDeviceName());
    view.setDeviceType(localDevice->getDeviceType());
    view.setUserRights(CRightMap::ERightFlags(kPointInTimeAdministratorRights));
    if (const CRegServer *login = CKernel::sRegServer()) {
        // The secret is optional, and without one the field is left unset instead of being filled
        // with an empty text.
        const QString secret = login->getUserPublicSecret();
        if (!secret.isEmpty())
            view.setUserPublicSecret(secret);
    }
    if (!logAndQueue(join, CDBLogType::LT_UserJoined, true, true))
        return false;
    // Events and entries become visible together here. Each earlier failure returns without a
    // commit, so no invitation is kept without the join that belongs to it.
    return transaction.commit();
}
