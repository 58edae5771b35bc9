/*
 * Keeps a Space's positions in its message and snapshot logs and runs the work that depends on
 * them: ending a snapshot phase and cleaning up blobs. Positions are stored as text and parsed
 * only to compare or normalise them. A clean-up starts in initBlobCleanup, which gets end marks
 * from the server, stores them with the phase P_CLEANUP_BLOBS and raises the request flag. Once
 * the log poller is flagged ready as well, completeBlobCleanup sends the list of blobs in use and
 * returns the Space to P_ACTIVE. Both methods talk to the server before they take the Space lock
 * for their own changes.
 */
#include "core/Space.h"

#include <algorithm>

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "RegServerCom/RegServer.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "db/DBSnapshot.h"
#include "db/DBTransactionGuard.h"
#include "db/RightMap.h"
#include "kernel/Global.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "platform/qtjson/QtJson.h"
#include "transfer/HostTransfer.h"

namespace {

bool logPositionsActivePhase(CSpace::Phase phase)
{
    return phase == CSpace::P_ACTIVE || phase == CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
}

// The Space's row already holds this log position (read back after an
// update that changed no row).
bool logPositionsRowHolds(unsigned int spaceID, CTransferTypes::Type type, const QString &text)
{
    CDBQuery query = CDBAPI().getOneSpace(spaceID, 0);
    if (!query.isActive() || !query.next())
        return false;
    const QString column = type == CTransferTypes::DB_TRANSFERIN_MESSAGE ? QStringLiteral("LogPosition")
                                                                          : QStringLiteral("SnapshotLogPosition");
    return query.value(column).toString() == text;
}

// Position a has reached position b: a later page, or the same page at an
// offset at least b's.
bool logPositionsReached(const ATransferProtocol::CLogPosPtr &a, const ATransferProtocol::CLogPosPtr &b)
{
    // A position that could not be parsed counts as not reached, so a missing mark never reports
    // the end of a log.
    if (!a || !b)
        return false;
    // The page decides before the offset: page 3 offset 10 has reached page 2 offset 500, while
    // page 2 offset 499 has not.
    if (a->getPage() != b->getPage())
        return a->getPage() > b->getPage();
    return a->getOffset() >= b->getOffset();
}

bool logPositionsCreateSnapshotEnabled()
{
    const CSettings *settings = CKernel::sSettings();
    return settings && settings->getSettingAsBool(CSetting::ENABLE_CREATE_SNAPSHOT);
}

QString logPositionsRegUserName()
{
    const CRegServer *login = CKernel::sRegServer();
    return login ? login->getRegUserName() : QString();
}

} // namespace

// ---- Log positions -----------------------------------------------------------------------

ATransferProtocol::CLogPosPtr CSpace::getLogPositionNoLock(const QString &text) const
{
    // Takes no lock, so the caller must hold the Space lock while the URL and page size are read.
    // The result can be null, and callers have to test it before use.
    return CHostTransfer::getLogPosition(d->m_SpaceURL, text, int(d->m_LogPageSize));
}

// Any type other than DB_TRANSFERIN_MESSAGE gives the snapshot log's position; unlike
// setLogPosition, this does not refuse other types.
ATransferProtocol::CLogPosPtr CSpace::getLogPosition(CTransferTypes::Type type) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return getLogPositionNoLock(
        type == CTransferTypes::DB_TRANSFERIN_MESSAGE ? d->m_LogPosition : d->m_SnapshotLogPosition);
}

ATransferProtocol::CLogPosPtr CSpace::getLogPosition(const QString &text) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return getLogPositionNoLock(text);
}

ATransferProtocol::CLogPosPtr CSpace::getSnapshotLogPosition() const
{
    return getLogPosition(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE);
}

// The end mark that initBlobCleanup got from the server for the given log, not the position the
// Space has reached in it.
ATransferProtocol::CLogPosPtr CSpace::getBlobCleanupLogPosition(CTransferTypes::Type type) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return getLogPositionNoLock(type == CTransferTypes::DB_TRANSFERIN_MESSAGE ? d->m_BlobCleanupLogPosition
                                                                              : d->m_BlobCleanupSnapshotLogPosition);
}

ATransferProtocol::CLogPosPtr CSpace::getPointInTimeRecoveryLogPosition(CTransferTypes::Type type) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return getLogPositionNoLock(type == CTransferTypes::DB_TRANSFERIN_MESSAGE
            ? d->m_PointInTimeRecoveryLogPosition
            : d->m_PointInTimeRecoverySnapshotLogPosition);
}

QString CSpace::getMostRecentSnapshotSpaceLogPosition() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_MostRecentSnapshotLogPosition;
}

// Changes memory only and writes no row. An empty text is refused, and setting the text already
// held succeeds without a signal.
bool CSpace::setMostRecentSnapshotSpaceLogPosition(const QString &text)
{
    if (text.isEmpty()) {
        kmPrintAssert("!logPos.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }
    {
        KM_SPACE_LOCKER(locker, this, LK_Write);
        if (d->m_MostRecentSnapshotLogPosition == text)
            return true;
        d->m_MostRecentSnapshotLogPosition = text;
    }
    // Emitted after the locker's block has ended, so that this method's own write lock is not held
    // while the slots run.
    emit doSpaceModified(m_SpaceID);
    return true;
}

// Moves one of the two log positions, in the row first if storeInDB is set and then in memory. It
// returns true when the position was already there, so a caller that must know whether anything
// moved has to pass changed.
bool CSpace::setLogPosition(CTransferTypes::Type type, const QString &text, bool storeInDB, bool *changed)
{
    // Set before the first return, so that a refused or failed call also reports no change.
    if (changed)
        *changed = false;
    if (type != CTransferTypes::DB_TRANSFERIN_MESSAGE && type != CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE) {
        kmPrintAssert("(logType == CTransferTypes::DB_TRANSFERIN_MESSAGE) || (logType == "
                      "CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE)",
            __FILE__, __LINE__, nullptr);
        return false;
    }
    bool moved = false;
    {
        // The database lock is taken only for a call that writes a row; a change in memory alone
        // does not hold up other database users.
        KM_SPACE_LOCKER(locker, this, storeInDB ? LK_DatabaseWrite : LK_Write);
        // A reference into the Space's data: the assignment to it further down changes the member
        // itself, so it must stay inside this lock.
        QString &stored = type == CTransferTypes::DB_TRANSFERIN_MESSAGE ? d->m_LogPosition : d->m_SnapshotLogPosition;
        // Compared as parsed positions where both parse: two texts that spell the same page and
        // offset count as equal, and the stored spelling stays.
        const ATransferProtocol::CLogPosPtr newPosition = getLogPositionNoLock(text);
        const ATransferProtocol::CLogPosPtr oldPosition = getLogPositionNoLock(stored);
        // A server kind without log positions keeps its texts as they come.
        const bool differs = newPosition && oldPosition
            ? newPosition->getPage() != oldPosition->getPage() || newPosition->getOffset() != oldPosition->getOffset()
            : text != stored;
        if (differs) {
            // The position differs, so the row must change: a write that
            // changed nothing (no row, a refusal) leaves memory where it was.
            if (storeInDB) {
                int rows = 0;
                if (!CDBAPI().updateLogPosition(m_SpaceID, text, type, &rows))
                    return false;
                // No row changed either when the row already holds the
                // position (memory moved ahead of it, as a snapshot preview
                // does) or when the Space's row is missing: only the first
                // is success.
                if (rows != 1 && !logPositionsRowHolds(m_SpaceID, type, text)) {
                    KM_WARNING << "Failed to store the log position. Space:" << m_SpaceID
                               << "Type:" << int(type) << "Reason: \"no row changed\"";
                    return false;
                }
            }
            stored = text;
            moved = true;
        }
    }
    if (changed)
        *changed = moved;
    // Only a move in the message log is announced; a caller that moves the snapshot log learns of
    // it through changed.
    if (moved && type == CTransferTypes::DB_TRANSFERIN_MESSAGE)
        emit doSpaceModified(m_SpaceID);
    return true;
}

// Tells whether a log has been read up to its mark: the recovery mark if pit is set, the clean-up
// mark otherwise. The answer is false outside both states, and pit must fit the state the Space is
// in.
bool CSpace::hasReachedMaxLogPos(CTransferTypes::Type type, bool pit) const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    const bool recovery = d->m_Mode == M_PointInTimeRecovery;
    const bool cleanup = d->m_Phase == P_CLEANUP_BLOBS;
    // A Space in neither state has no mark to reach, which is a normal answer and not reported.
    if (!recovery && !cleanup)
        return false;
    // One of the two states holds, but perhaps not the one asked for: pit during a clean-up
    // without recovery would compare with a mark that does not apply.
    if (pit ? !recovery : !cleanup) {
        kmPrintAssert("pit ? (d->m_Mode == M_PointInTimeRecovery) : (d->m_Phase == P_CLEANUP_BLOBS)", __FILE__,
            __LINE__, nullptr);
        return false;
    }
    const bool messages = type == CTransferTypes::DB_TRANSFERIN_MESSAGE;
    const QString &current = messages ? d->m_LogPosition : d->m_SnapshotLogPosition;
    QString mark;
    if (pit)
        mark = messages ? d->m_PointInTimeRecoveryLogPosition : d->m_PointInTimeRecoverySnapshotLogPosition;
    else
        mark = messages ? d->m_BlobCleanupLogPosition : d->m_BlobCleanupSnapshotLogPosition;
    return logPositionsReached(getLogPositionNoLock(current), getLogPositionNoLock(mark));
}

// ---- Snapshot coordination ---------------------------------------------------------------

void CSpace::setSnapshotRequested(bool on)
{
    // The poller's readiness belongs to a request: it goes before the
    // request does, so that no reader sees it ready without a request.
    if (!on)
        d->m_LogPollerReadyForSnapshot.store(false);
    // One caller of many changes the flag and tells about it.
    if (d->m_SnapshotRequested.exchange(on) == on)
        return;
    // If two threads withdraw the same request, the first exchange returns true and goes on, while
    // the second gets false, equal to its own value, and has returned above. The signal is
    // therefore sent once for each change.
    emit snapshotRequested(on);
    if (!on)
        toggleScannerTask();
}

// Unlike setSnapshotRequested, this signals and toggles the tasks on every call, even when the
// flag already had the value.
void CSpace::setSnapshotInProgress(bool on, bool second)
{
    d->m_SnapshotInProgress = on;
    emit snapshotInProgress(on);
    toggleTasks(false, second);
}

void CSpace::setLogPollerReadyForSnapshot(bool on) { d->m_LogPollerReadyForSnapshot = on; }

// initBlobCleanup adds this option when it starts from P_PIT_RECOVERED with snapshot creation
// enabled, and completeBlobCleanup schedules the snapshot if it finds it set.
bool CSpace::hasToForceSnapshot() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return d->m_PhaseOptions.testFlag(PF_ForceCreateSnapshot);
}

qint64 CSpace::getSnapshotThreshold() const
{
    KM_SPACE_LOCKER(locker, this, LK_Read);
    return 0;
}

// Leaves a from-snapshot phase for the plain one: P_JOINING_FROM_SNAPSHOT becomes P_JOINING and
// P_RECOVERING_FROM_SNAPSHOT becomes P_RECOVERING. With loaded set, the message log goes on from
// the snapshot's position; without it, the fragments are cleaned up and the log is read from its
// start.
bool CSpace::endSnapshotPhase(const CDBSnapshot &snapshot, bool loaded)
{
    const Phase phase = getPhase();
    if (phase != P_JOINING_FROM_SNAPSHOT && phase != P_RECOVERING_FROM_SNAPSHOT) {
        kmPrintAssert("SNAPSHOT_PHASE(getPhase())", __FILE__, __LINE__, nullptr);
        return false;
    }
    bool phaseChanged = false;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        // Fragments, position and phase change in one transaction: a new phase stored with the old
        // position would read the log from the wrong place.
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        QString position;
        if (loaded) {
            // Parsed and written back to give the text its normal form; a text that does not parse
            // is kept as it came.
            const ATransferProtocol::CLogPosPtr parsed = getLogPositionNoLock(snapshot.getSpaceLogPosition());
            position = parsed ? parsed->toString() : snapshot.getSpaceLogPosition();
        } else {
            if (!CDBAPI().cleanUpSnapshotFragments(m_SpaceID, false, false, true))
                return false;
            const ATransferProtocol::CLogPosPtr initial = getLogPositionNoLock(QString());
            position = initial ? initial->toString() : QString();
        }
        const Phase next = phase == P_JOINING_FROM_SNAPSHOT ? P_JOINING : P_RECOVERING;
        // Kept because setLogPosition changes memory as well as the row: if the phase change then
        // fails, the row's change is not committed and memory has to go back too.
        const QString oldPosition = d->m_LogPosition;
        if (!setLogPosition(CTransferTypes::DB_TRANSFERIN_MESSAGE, position, true, nullptr))
            return false;
        if (!setPhase(next, phaseChanged)) {
            d->m_LogPosition = oldPosition;
            return false;
        }
        if (!transaction.commit()) {
            // Memory already moved with the rows that were rolled back.
            reinitFromDB();
            return false;
        }
        if (!reinitFromDB())
            return false;
    }
    // The tasks are started only after the locker's block, when they can find the new phase
    // committed.
    if (phaseChanged) {
        if (CSpaceManager *manager = CKernel::sSpaceManager()) {
            manager->scheduleStatisticsPollerAsap();
            manager->schedulePhaseTaskAsap();
        }
        toggleTasks(false, false);
    }
    return true;
}

// ---- Blob clean-up -------------------------------------------------------------------------

void CSpace::setCleanupBlobsRequested(bool on)
{
    // Readiness first, as for a snapshot request.
    if (!on)
        setLogPollerReadyForCleanupBlobs(false);
    d->m_CleanupBlobsRequested.store(on);
    // The poller is woken at once, because the clean-up cannot be completed before it has reported
    // itself ready.
    if (on)
        scheduleLogPollerAsap();
}

void CSpace::setLogPollerReadyForCleanupBlobs(bool on)
{
    d->m_LogPollerReadyForCleanupBlobs = on;
    // Only readiness wakes the phase task: without cancel, completeBlobCleanup needs both this
    // flag and the request, and this one is the last to come.
    if (on) {
        if (CSpaceManager *manager = CKernel::sSpaceManager())
            manager->schedulePhaseTaskAsap();
    }
}

// Starts a blob clean-up: the server names the end marks, which are then stored with the phase
// P_CLEANUP_BLOBS. It needs admin rights and an active or P_PIT_RECOVERED Space. A clean-up
// already requested counts as success, without another call to the server.
bool CSpace::initBlobCleanup()
{
    const Phase phase = getPhase();
    if (!logPositionsActivePhase(phase) && phase != P_PIT_RECOVERED) {
        kmPrintAssert("ACTIVE_PHASE(getPhase()) || (getPhase() == P_PIT_RECOVERED)", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!CRightMap::isAdmin(getLocalUserRights(true))) {
        kmPrintAssert("CRightMap::isAdmin(getLocalUserRights())", __FILE__, __LINE__, nullptr);
        return false;
    }
    // An unsuitable Space or server is an expected case, so it is turned down without an
    // assertion.
    if (!isKMPv3Compatible() || !isServer37orLater())
        return false;
    if (isCleanupBlobsRequested())
        return true;

    // The options the Space already has are carried over, because setPhaseAndOptions below is
    // given the whole set and not just the addition.
    QFlags<PhaseOption> options = getPhaseOptions();
    if (phase == P_PIT_RECOVERED && logPositionsCreateSnapshotEnabled())
        options |= PF_ForceCreateSnapshot;

    // The server is asked before the lock and the transaction, so that this method does not hold
    // the database for the length of a network call.
    CHostTransfer transfer;
    QPair<QString, QString> endMarks;
    const bool started
        = transfer.initClup(m_SpaceID, getSpaceURL(), getSpaceServerFlags(), getRestoreID(), endMarks);
    printDebugResult(transfer.getResult());
    if (!started)
        return false;
    // Only the message log's mark is required; the snapshot log's may be empty and is stored as it
    // is.
    if (endMarks.first.isEmpty()) {
        kmPrintAssert("!data.first.isEmpty()", __FILE__, __LINE__, nullptr);
        return false;
    }

    bool phaseChanged = false;
    bool snapshotLogAtEnd = false;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        CDBTransactionGuard transaction;
        if (!transaction.begin())
            return false;
        CDBAPI api;
        // The chain stops at the first failure and returns without a commit. The marks in memory
        // have not been touched by then, so there is nothing to set back for them.
        if (!api.updateSpaceValueString(m_SpaceID, QStringLiteral("BlobCleanupLogPosition"), endMarks.first)
            || !api.updateSpaceValueString(
                m_SpaceID, QStringLiteral("BlobCleanupSnapshotLogPosition"), endMarks.second)
            || !setPhaseAndOptions(P_CLEANUP_BLOBS, options, phaseChanged))
            return false;
        if (!transaction.commit()) {
            // Memory already moved with the phase that was rolled back.
            reinitFromDB();
            return false;
        }
        // The marks reach memory only after the commit, so that they never run ahead of the rows.
        d->m_BlobCleanupLogPosition = endMarks.first;
        d->m_BlobCleanupSnapshotLogPosition = endMarks.second;
        d->m_ServerStatistics.setRequestedAsap(true);
        // Must follow the new phase and marks: hasReachedMaxLogPos checks for P_CLEANUP_BLOBS and
        // compares with the marks just set. The result tells toggleTasks whether the snapshot log
        // is already at its end.
        snapshotLogAtEnd = hasReachedMaxLogPos(CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE, false);
    }
    // Raised only when phase and marks are in place, because it wakes the log poller.
    setCleanupBlobsRequested(true);
    if (phaseChanged) {
        toggleTasks(true, snapshotLogAtEnd);
        if (CSpaceManager *manager = CKernel::sSpaceManager()) {
            manager->scheduleStatisticsPollerAsap();
            manager->schedulePhaseTaskAsap();
        }
    }
    return true;
}

// Ends a clean-up by sending the server the list of blobs in use, or, with cancel, a list holding
// only start positions. In both cases the Space goes to P_ACTIVE afterwards. It is also accepted
// in an active phase.
bool CSpace::completeBlobCleanup(bool cancel)
{
    const Phase phase = getPhase();
    if (!logPositionsActivePhase(phase) && phase != P_CLEANUP_BLOBS) {
        kmPrintAssert("ACTIVE_PHASE(getPhase()) || (getPhase() == P_CLEANUP_BLOBS)", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!CRightMap::isAdmin(getLocalUserRights(true))) {
        kmPrintAssert("CRightMap::isAdmin(getLocalUserRights())", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!isKMPv3Compatible() || !isServer37orLater())
        return false;
    // A cancel does not wait for the poller. Otherwise both flags are needed, because the list is
    // only complete once the logs have been read up to the marks.
    if (!cancel && !(isCleanupBlobsRequested() && isLogPollerReadyForCleanupBlobs()))
        return false;

    // The server drops every blob the list does not name: a list that could
    // not be read is never sent, and the request stays for the next try.
    const QByteArray blobList = getBlobListDataForCleanup(cancel);
    if (blobList.isEmpty()) {
        KM_CRITICAL << "Failed to build the blob list of a clean-up. Space:" << m_SpaceID
                    << "Reason: the blobs in use could not be read";
        return false;
    }

    CHostTransfer transfer;
    const bool completed = transfer.compClup(m_SpaceID, getSpaceURL(), getSpaceServerFlags(), getRestoreID(),
        logPositionsRegUserName(), blobList);
    printDebugResult(transfer.getResult());
    if (!completed) {
        // A refusal by the server withdraws the request and, through it, the poller's readiness,
        // whereas a list that could not be built leaves both for another try.
        setCleanupBlobsRequested(false);
        return false;
    }

    bool phaseChanged = false;
    QFlags<PhaseOption> options;
    {
        KM_SPACE_LOCKER(locker, this, LK_DatabaseWrite);
        if (!setPhase(P_ACTIVE, phaseChanged))
            return false;
        // A failure here is only logged: the server has already finished the clean-up, so the
        // change of phase must stand.
        if (!d->m_ServerStatistics.set(CSpaceStatistics::BlobCleanupPhase, qlonglong(cancel ? 0 : 2), true, false)) {
            KM_CRITICAL << "Failed to store the blob clean-up phase. Space:" << m_SpaceID;
        }
        d->m_ServerStatistics.setRequestedAsap(true);
        // Copied under the lock because the options are tested after it has been released.
        options = d->m_PhaseOptions;
    }
    if (phaseChanged) {
        if (CSpaceManager *manager = CKernel::sSpaceManager()) {
            manager->scheduleStatisticsPollerAsap();
            manager->schedulePhaseTaskAsap();
        }
        // Both the setting and the option are needed. Cancel is not looked at, so a cancelled
        // clean-up also gets the snapshot it was due.
        if (logPositionsCreateSnapshotEnabled() && options.testFlag(PF_ForceCreateSnapshot))
            scheduleSnapshotAsap();
        // Active again: the folder's watcher and tasks, dropped for the
        // clean-up (or the preview before it), come back, and a scan picks
        // up what changed in the folder while nothing watched it.
        toggleTasks(false, false);
    }
    return true;
}

// Builds the JSON that completeBlobCleanup sends. An empty result means failure and never "no
// blobs in use", which would still be a list with empty entries; the caller relies on this
// difference.
QByteArray CSpace::getBlobListDataForCleanup(bool cancel) const
{
    QVariantMap list;
    {
        KM_SPACE_LOCKER(locker, this, LK_Read);
        // A cancelled clean-up names the start of both logs instead of the end marks, and gets no
        // "data" or "public" entry at all.
        if (cancel) {
            const ATransferProtocol::CLogPosPtr initial = getLogPositionNoLock(QString());
            const QString start = initial ? initial->toString() : QString();
            list.insert(QStringLiteral("logp"), start);
            list.insert(QStringLiteral("slogp"), start);
        } else {
            list.insert(QStringLiteral("logp"), d->m_BlobCleanupLogPosition);
            list.insert(QStringLiteral("slogp"), d->m_BlobCleanupSnapshotLogPosition);
        }
    }
    // The queries run after the locker's block, so this method does not hold the Space lock while
    // it reads the database.
    if (!cancel) {
        CDBAPI api;
        unsigned int count = 0;
        QSet<QByteArray> inUse;
        if (!api.getBlobsInUse(m_SpaceID, count, &inUse)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return QByteArray();
        }
        // A QSet has no fixed order; sorting makes the same set of blobs give the same list each
        // time.
        QList<QByteArray> sorted = inUse.values();
        std::sort(sorted.begin(), sorted.end());
        QVariantList data;
        for (const QByteArray &id : qAsConst(sorted))
            data << QString::fromLatin1(id);

        CDBQuery published = api.getPublishedBlobsInUse(m_SpaceID);
        // An inactive query has failed and ends the list. One that is active but has no rows is
        // fine and gives an empty "public" list.
        if (!published.isActive()) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return QByteArray();
        }
        QVariantList publicList;
        while (published.next()) {
            QVariantMap entry;
            entry.insert(QStringLiteral("gid"), QString::fromLatin1(published.valueAsByteArray(QStringLiteral("GlobalID"))));
            // Zero stands for no expiry, and the entry is then left out instead of being sent as
            // 0.
            const qint64 expiry = qint64(published.valueAsDouble(QStringLiteral("ExpiryTime")));
            if (expiry != 0)
                entry.insert(QStringLiteral("expi"), qlonglong(expiry));
            // Only the lowest bit counts: flags of 3 give ":1" and flags of 2 give ":0".
            const bool userPassword = published.valueAsUInt(QStringLiteral("PublishFlags")) & 0x1;
            entry.insert(QStringLiteral("u_p"), userPassword ? QStringLiteral(":1") : QStringLiteral(":0"));
            publicList << entry;
        }
        list.insert(QStringLiteral("data"), data);
        list.insert(QStringLiteral("public"), publicList);
    }
    bool ok = false;
    const QByteArray json = QtJson::serialize(list, ok);
    return ok ? json : QByteArray();
}
