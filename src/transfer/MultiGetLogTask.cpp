/*
 * Polls the message logs of many Spaces with one request per host server and feeds each Space its
 * part of the reply. A run groups the due Spaces by host, sends each group's log positions,
 * restore IDs and modification numbers, then walks the reply entries in order, since their data
 * lie one behind the other in a shared buffer. Each step returns a wait; the shortest one decides
 * when the task runs next, while each Space's own next poll time decides whether that run includes
 * it. Stored log positions and modification numbers move on only after the data they cover were
 * handled, so an interrupted step is asked for again.
 */
#include "transfer/MultiGetLogTask.h"

#include <QBuffer>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <tuple>

#include "RegServerCom/RegServer.h"
#include "core/KMPv3SpaceSetting.h"
#include "core/KMPv3TaskSynchronization.h"
#include "core/NetworkState.h"
#include "core/SoftLock.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "db/DBAPI.h"
#include "db/DBHost.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/Kernel.h"
#include "kernel/Logging.h"
#include "kernel/Settings.h"
#include "misc/Stopwatch.h"
#include "sync/SpaceFileCacheManager.h"
#include "transfer/HostServerProtocolV3.h"
#include "transfer/HostServerProtocolV3Private.h"
#include "transfer/KM2Protocol.h"
#include "transfer/SpacesReply.h"
#include "transfer/Transfer.h"

namespace {

// Request, stored position and deserialization must name the same log, so all of them take the
// type from here.
const CTransferTypes::Type kMultiGetLogType = CTransferTypes::DB_TRANSFERIN_MESSAGE;

// Same clock as the next poll times stored in the Spaces, so the due check compares like with
// like.
qint64 multiGetLogNowMs()
{
    return CKMPv3Time::now().getMsSinceEpoch();
}

CKMPv3TimeDiff multiGetLogShorter(const CKMPv3TimeDiff &a, const CKMPv3TimeDiff &b)
{
    return b < a ? b : a;
}

// Text for the log only: IDs 3 and 7 give "(3, 7)", an empty list gives "()".
QString multiGetLogIdList(const QList<unsigned> &ids)
{
    QStringList texts;
    for (unsigned id : ids)
        texts << QString::number(id);
    return QStringLiteral("(%1)").arg(texts.join(QStringLiteral(", ")));
}

// The Space the poller works on: unlocked, as the Space's setters lock themselves.
QSharedPointer<CSpace> multiGetLogSpace(CSpaceManager *manager, unsigned spaceId)
{
    return manager && spaceId != 0 ? KM_GET_SPACE(manager, spaceId, CSpace::LK_None) : QSharedPointer<CSpace>();
}

} // namespace

CMultiGetLogTask::CMultiGetLogTask(
    CSpaceManager *spaceManager, qint64 pollIntervalMs, qint64 minBackoffMs, qint64 dueWindowMs)
    : CTask(TaskMultiGetLog, QStringLiteral("CMultiGetLogTask"), QString(), -1)
    , m_SpaceManager(spaceManager)
    , m_PollIntervalMs(pollIntervalMs)
    , m_MinBackoffMs(minBackoffMs)
    , m_DueWindowMs(dueWindowMs)
{
}

CMultiGetLogTask::~CMultiGetLogTask() = default;

// Leaves the due window as the constructor set it.
void CMultiGetLogTask::setIntervalsForTesting(qint64 pollIntervalMs, qint64 minBackoffMs)
{
    m_PollIntervalMs = pollIntervalMs;
    m_MinBackoffMs = minBackoffMs;
}

// The hook runs before the stopwatch stops, so time spent in it counts as request time and
// lengthens the backoff after a network error.
void CMultiGetLogTask::setAfterRequestHookForTesting(const std::function<void()> &hook)
{
    m_AfterRequestHook = hook;
}

// Adds the synchronization state to the base check. The run repeats this check between hosts and
// while decrypting, so switching synchronization off also ends a run under way.
bool CMultiGetLogTask::isRunnable(bool checkExpiry, bool calledFromPerform) const
{
    const CNetworkState *network = CNetworkState::instance();
    if (!network || network->getSyncState() != CNetworkState::SS_On)
        return false;
    return CTask::isRunnable(checkExpiry, calledFromPerform);
}

// A next poll time of 0 lies before any due limit, so the next grouping picks the Space up unless
// it is excluded for another reason. Without a Space the task is still scheduled, but only Spaces
// already due are polled.
void CMultiGetLogTask::scheduleAsapForSpace(const QSharedPointer<CSpace> &space)
{
    if (space)
        space->setKMPv3NextPollTime(0);
    scheduleAsap(false);
}

// Starts from the normal poll interval, which a group can only shorten: with 60 s as the interval
// and groups returning 60 s, 8 s and 20 s, the next run comes after 8 s. A run stopped midway does
// not schedule the next one here.
void CMultiGetLogTask::performTask()
{
    if (!isRunnable(false, true))
        return;
    CKMPv3TimeDiff interval = pollInterval();
    const QMap<QString, QSet<unsigned>> groups = groupHostServerSpacesByHostName();
    for (auto it = groups.constBegin(); it != groups.constEnd(); ++it) {
        if (!isRunnable(false, true))
            return;
        QList<unsigned> ids = it.value().values();
        // Ascending, so that requests (and their halves) repeat run by run.
        std::sort(ids.begin(), ids.end());
        interval = multiGetLogShorter(interval, performForThese(ids));
    }
    if (isRunnable(false, true))
        schedule(quint64(interval.toMsec()));
}

// Collects the Spaces due now or within the due window, so that Spaces falling due close together
// share a request. With a window of 1000 ms at time 10000, a Space due at 10999 is taken and one
// due at 11000 is left for a later run.
QMap<QString, QSet<unsigned>> CMultiGetLogTask::groupHostServerSpacesByHostName() const
{
    QMap<QString, QSet<unsigned>> groups;
    if (!m_SpaceManager)
        return groups;
    const qint64 now = multiGetLogNowMs();
    CSpaceIterator it = m_SpaceManager->getSpaceIterator(QList<quint32>());
    QSharedPointer<CSpace> space;
    while (KM_NEXT_SPACE(it, space, CSpace::LK_None)) {
        // A Space with a snapshot in progress is left out whatever its poll time says.
        if (!space->isMultiGetLogPollerRunnable() || space->isSnapshotInProgress())
            continue;
        if (space->getKMPv3NextPollTime() >= now + m_DueWindowMs)
            continue;
        groups[space->getSpaceURL().getHost()].insert(space->getSpaceID());
    }
    return groups;
}

// Sends one request for the given Spaces and returns the wait until the next run. The IDs must
// belong to one host, because a single host record serves them all. Calls itself with halves of
// the list when the request turns out too long.
CKMPv3TimeDiff CMultiGetLogTask::performForThese(const QList<unsigned> &ids)
{
    if (ids.isEmpty()) {
        kmPrintAssert("!ids.isEmpty()", __FILE__, __LINE__, nullptr);
        return pollInterval();
    }
    if (!isRunnable(false, true))
        return pollInterval();

    QVector<CHostServerProtocolV3Private::CSpaceInfo> infos;
    CDBHost hostInfo;
    // One ID without a Space ends the call before anything is sent; the poll times of the others
    // stay as they are, so they remain due.
    for (unsigned id : ids) {
        const QSharedPointer<CSpace> space = multiGetLogSpace(m_SpaceManager, id);
        if (!space) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            return pollInterval();
        }
        // Looked up for the first Space and then reused for the rest of the group.
        if (hostInfo.isEmpty())
            hostInfo = m_SpaceManager->getHostInfo(space->getEncodedServerString());
        CHostServerProtocolV3Private::CSpaceInfo info;
        info.spaceId = id;
        info.url = space->getSpaceURL();
        const ATransferProtocol::CLogPosPtr position = space->getLogPosition(kMultiGetLogType);
        // A Space without a stored position sends an empty one.
        info.logPos = position ? position->toString() : QString();
        info.rid = qint64(space->getRestoreID());
        info.mmod = space->getModNo();
        infos << info;
    }
    const CRegServer *regServer = CKernel::sRegServer();
    const QString userName = regServer ? regServer->getRegUserName() : QString();
    if (hostInfo.isEmpty() || !hostInfo.supportsKMPv3(userName))
        kmPrintAssert("!hostInfo.isEmpty() && hostInfo.supportsKMPv3()", __FILE__, __LINE__, nullptr);

    CStopwatch stopwatch;
    CSpacesReply reply;
    QByteArray data;
    bool urlTooLong = false;
    int requestSize = 0;
    // Filled by the request: maps the server's Space identifier to the local ID, the only link
    // from a reply entry back to its Space.
    QMap<QString, KMID> lookupId;
    {
        const std::unique_ptr<CHostServerProtocolV3> client(new CHostServerProtocolV3(
            std::make_tuple(hostInfo.getServerVersionMajor(), hostInfo.getServerVersionMinor(),
                hostInfo.getServerVersionPatch()),
            hostInfo.getTimeDiffFromServerTime()));
        // The stopwatch is new for each call, so a half sent after a split is timed on its own.
        stopwatch.start(multiGetLogNowMs());
        client->d_func()->getlogInternal(
            kMultiGetLogType, hostInfo.getFlags(), infos, reply, data, urlTooLong, lookupId, &requestSize);
        if (m_AfterRequestHook)
            m_AfterRequestHook();
        stopwatch.stop(multiGetLogNowMs());
    }

    if (urlTooLong) {
        if (ids.size() == 1) {
            // Halving cannot shorten a single Space's request: wait a poll
            // interval instead of asking again and again.
            const CKMPv3TimeDiff wait = pollInterval();
            KM_WARNING << "Failed to poll a Space: its getlog request is too long. Space:" << ids.first()
                       << "Size:" << requestSize;
            if (const QSharedPointer<CSpace> space = multiGetLogSpace(m_SpaceManager, ids.first()))
                space->setKMPv3NextPollTime((CKMPv3Time::now() + wait).getMsSinceEpoch());
            return wait;
        }
        // Five IDs split into the last three and the first two. A single ID must have returned
        // above: its half would be 0 and mid(0) the same list again, without end.
        const int half = ids.size() / 2;
        const CKMPv3TimeDiff second = performForThese(ids.mid(half));
        const CKMPv3TimeDiff first = performForThese(ids.mid(0, half));
        return multiGetLogShorter(first, second);
    }

    // An error of the whole request applies to all its Spaces; errors of single entries are
    // handled in processResult.
    if (reply.transfer.hasError()) {
        if (!reply.transfer.isNetworkError())
            KM_CRITICAL << "parseAndHandleSpacesReply failed" << multiGetLogIdList(ids) << reply.transfer;
        return handleNetworkError(stopwatch, reply.transfer, ids, CKMPv3Time::now());
    }

    // One buffer serves all entries, and its read position carries over from one processResult
    // call to the next. Entries must therefore be handled in reply order, with none skipped.
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    CKMPv3TimeDiff result = pollInterval();
    const CKMPv3Time now = CKMPv3Time::now();
    for (const COneSpaceReply &object : qAsConst(reply.slist)) {
        // A spid the request did not hold gives 0, for which no Space exists.
        const unsigned id = unsigned(lookupId.value(object.spid).m_ID);
        result = multiGetLogShorter(result, processResult(buffer, object, stopwatch, id, now));
    }
    return result;
}

// Handles one reply entry and returns how long its Space can wait. Metadata come before log data,
// so an entry with changed locks or settings but no new events still applies them.
CKMPv3TimeDiff CMultiGetLogTask::processResult(QBuffer &data, const COneSpaceReply &spaceReply,
    const CStopwatch &stopwatch, unsigned spaceId, CKMPv3Time now)
{
    // The entry's bytes are taken first, whatever follows: every later
    // entry's data start behind them.
    QByteArray oneSpace;
    if (spaceReply.rlen)
        oneSpace = data.read(qint64(*spaceReply.rlen));

    const ATransfer &result = spaceReply.transfer;
    if (result.hasError())
        return handleNetworkError(stopwatch, result, {spaceId}, CKMPv3Time::now());

    const QSharedPointer<CSpace> space = multiGetLogSpace(m_SpaceManager, spaceId);
    if (!space) {
        KM_CRITICAL << "processResult: no Space" << result << spaceId;
        kmPrintAssert("false", __FILE__, __LINE__, nullptr);
        return pollInterval();
    }
    bool changed = false;
    space->setLastResult(result, changed, CSpace::SST_HostServer, CSpace::E_PollOffline);

    // Without a length or a next position there is nothing to advance to; metadata of such an
    // entry are not looked at either.
    if (!spaceReply.rlen || spaceReply.npos.isEmpty()) {
        KM_INFO << "no playload" << spaceReply.spid << result;
        space->setKMPv3NextPollTime((now + pollInterval()).getMsSinceEpoch());
        return pollInterval();
    }
    const quint64 rlen = *spaceReply.rlen;
    // Fewer bytes were left than announced, for instance 300 of 500. The log position stays, so
    // the same stretch is requested again.
    if (quint64(oneSpace.length()) != rlen) {
        KM_CRITICAL << "oneSpace.length() != spaceReply.rlen" << oneSpace.length() << rlen << result << spaceId;
        return handleNetworkError(stopwatch, result, {spaceId}, CKMPv3Time::now());
    }

    processMetaData(space, spaceReply);

    // No new data: a position that did not move either means the end of the log is reached, which
    // may release work waiting for it.
    if (rlen == 0) {
        bool modified = false;
        space->setLogPosition(kMultiGetLogType, spaceReply.npos, true, &modified);
        CKMPv3TimeDiff wait;
        if (!modified) {
            wait = pollInterval();
            handleReachEndOfLog(space);
        }
        space->setKMPv3NextPollTime((now + wait).getMsSinceEpoch());
        return wait;
    }

    // The data end at "npos": they start rlen bytes before it.
    const CKM2Protocol::CKM2LogPos end(spaceReply.npos);
    // With "npos" at offset 5000 and 1200 bytes received, the data start at offset 3800 of the
    // same page.
    const CKM2Protocol::CKM2LogPos start(end.getLogPage(), end.getLogOffset() - qint64(rlen), 0);
    const int status = CKM2Protocol::simpleDeserialize(space, oneSpace, kMultiGetLogType, start);
    // The position moves only after the data were read; any other status keeps it, so no events
    // are passed over. Junk at the end still moves it, or the same junk would come back with each
    // poll.
    if (status == ATransfer::eProtocolNoError || status == ATransfer::eProtocolJunkAtEndOfLog) {
        bool modified = false;
        if (!space->setLogPosition(kMultiGetLogType, spaceReply.npos, true, &modified)) {
            kmPrintAssert("ok", __FILE__, __LINE__, nullptr);
            return pollInterval();
        }
        if (modified)
            KM_INFO << spaceId << "logpos was modified to" << spaceReply.npos;
    }
    // The reply entry is const, so the deserialization status goes into a copy, from which
    // handleProtocolError chooses the wait.
    ATransfer outcome = result;
    outcome.setProtocolError(ATransfer::ProtocolError(status));
    return handleProtocolError(outcome, space, stopwatch, now);
}

// Turns the outcome of reading log data into a wait and stores the matching next poll time.
CKMPv3TimeDiff CMultiGetLogTask::handleProtocolError(
    const ATransfer &transfer, const QSharedPointer<CSpace> &space, const CStopwatch &stopwatch, CKMPv3Time now)
{
    CKMPv3TimeDiff wait = pollInterval();
    switch (transfer.getProtocolError()) {
    case ATransfer::eProtocolNoError:
        // Data were read, so more may follow: the Space is due at once, and the 0 returned becomes
        // the shortest wait of the run.
        scheduleAsapForSpace(space);
        return CKMPv3TimeDiff(0);
    case ATransfer::eProtocolJunkAtEndOfLog:
    case ATransfer::eProtocolUnexpectedHTMLPage:
    case ATransfer::eProtocolRedirected:
        KM_LOG << "Failed to read a Space's log data." << transfer << "Space:" << space->getSpaceID();
        wait = multiGetLogShorter(wait, handleNetworkError(stopwatch, transfer, {space->getSpaceID()}, now));
        break;
    case ATransfer::eProtocolNoData:
        handleReachEndOfLog(space);
        break;
    default:
        break;
    }
    if (!wait.isZero())
        space->setKMPv3NextPollTime((now + wait).getMsSinceEpoch());
    return wait;
}

// Records the failure in each Space and sets when it is polled again. Also used for entries whose
// data came short, not just for failed connections.
CKMPv3TimeDiff CMultiGetLogTask::handleNetworkError(
    const CStopwatch &stopwatch, const ATransfer &transfer, const QList<unsigned> &ids, CKMPv3Time now)
{
    if (transfer.getJob() != ATransfer::eGetLog)
        kmPrintAssert("transfer.getJob() == ATransfer::eGetLog", __FILE__, __LINE__, nullptr);
    CKMPv3TimeDiff result = pollInterval();
    for (unsigned id : ids) {
        // Taken with the database write lock, unlike elsewhere in the poller; the unlocker below
        // releases it at the end of each pass.
        const QSharedPointer<CSpace> space
            = m_SpaceManager && id != 0 ? KM_GET_SPACE(m_SpaceManager, id, CSpace::LK_DatabaseWrite)
                                        : QSharedPointer<CSpace>();
        if (!space) {
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            break;
        }
        CSpaceUnlocker unlocker(space, space.data());
        bool changed = false;
        space->setLastResult(transfer, changed, CSpace::SST_HostServer, CSpace::E_PollOffline);
        if (transfer.isResourceNotFound()) {
            // Gone from the KMPv3 side: the Space's own log poller takes over.
            space->setKMPv3SpaceIsCompatible(false);
        } else if (transfer.isNetworkError()) {
            // Twice the longest request, so that a slow server is not flooded.
            const CKMPv3TimeDiff wait(qMax(qint64(stopwatch.getMax()) * 2, m_MinBackoffMs));
            // A request of 4 s with a minimum backoff of 5 s gives 8 s; one of 1 s gives 5 s, as
            // the doubled 2 s lie below the minimum.
            space->setKMPv3NextPollTime((now + wait).getMsSinceEpoch());
            // A backoff longer than the poll interval does not lengthen the result. The task may
            // then run earlier, but the Space's own poll time keeps it out of the group.
            result = multiGetLogShorter(result, wait);
        } else {
            space->setKMPv3NextPollTime((now + pollInterval()).getMsSinceEpoch());
        }
    }
    return result;
}

// Tells a requested snapshot, point-in-time recovery snapshot or blob cleanup that the log has
// been read to its end. At most one is told per call, a requested snapshot first.
void CMultiGetLogTask::handleReachEndOfLog(const QSharedPointer<CSpace> &space)
{
    if (!space)
        return;
    const unsigned spaceId = space->getSpaceID();
    // Snapshot and cleanup also need all own events sent: while either table holds one, they are
    // told "not ready".
    const CDBAPI::EventTables unsent = CDBAPI::TBL_EVENTOUT | CDBAPI::TBL_TRANSFEROUT;
    const CSpace::Phase phase = space->getPhase();
    if (space->isSnapshotRequested())
        space->setLogPollerReadyForSnapshot(CDBAPI().isEventCountZero(spaceId, unsent));
    else if (phase == CSpace::P_PIT_RECOVERED && space->isRecoverPointInTimeSnapshotRequested())
        space->setLogPollerReadyForRecoverPointInTimeSnapshot(true);
    else if (phase == CSpace::P_CLEANUP_BLOBS && space->isCleanupBlobsRequested())
        space->setLogPollerReadyForCleanupBlobs(CDBAPI().isEventCountZero(spaceId, unsent));
    const CSettings *settings = CKernel::sSettings();
    if (settings && settings->isSyncToFileSystemSupported()) {
        if (CSpaceFileCacheManager *caches = CKernel::sSpaceFileCacheManager())
            caches->reachedEndOfLog(spaceId);
    }
}

// Decrypts the records of a reply and replaces the Space's soft locks and settings with them. A
// missing or zero modification number, or a Space in point-in-time recovery, leaves everything
// unchanged.
void CMultiGetLogTask::processMetaData(const QSharedPointer<CSpace> &space, const COneSpaceReply &spaceReply)
{
    if (!space || space->getMode() == CSpace::M_PointInTimeRecovery || !spaceReply.mmod || *spaceReply.mmod == 0)
        return;
    const quint64 modNo = *spaceReply.mmod;
    KM_TRACE << "spaceID:" << space->getSpaceID() << "ModNo:" << modNo;
    // The number we sent back is still the server's: it leaves "meta" out,
    // and the reply says nothing about locks and settings. A changed number
    // states the whole set, even without records (every lock gone).
    const bool wholeSet = spaceReply.metaSent || modNo != space->getModNo();
    // With 7 stored, a reply of 7 without "meta" stops here, while a reply of 8 without records
    // goes on and empties both sets.
    if (!wholeSet)
        return;

    const CKeyAES key = space->getSpaceKeyBytes();
    // Handed to each decryption so that it can stop early once the task may no longer run.
    const std::function<bool()> check = [this] { return isRunnable(false, true); };
    QMap<QString, CSoftLock> softLocks;
    QMap<QString, CKMPv3SpaceSetting> settings;
    for (const ATransfer::CSpaceMetaData &record : spaceReply.meta) {
        switch (record.mType) {
        case CKMPv3SpaceMeta::SoftLocks: {
            // A lock that does not decrypt is missing from the new set, and so counts as gone.
            CSoftLock lock;
            if (lock.fromEncryptedTransferData(record, key, check))
                softLocks.insert(lock.getID(), lock);
            break;
        }
        case CKMPv3SpaceMeta::SpaceSettings: {
            if (!CKMPv3SpaceSetting::isKnownSetting(record.mGid))
                break;
            CKMPv3SpaceSetting setting;
            if (setting.fromEncryptedTransferData(record, key, check)) {
                settings.insert(setting.getID(), setting);
                space->setSpaceSetting(setting, false, COptional<quint64>());
            }
            break;
        }
        case CKMPv3SpaceMeta::TaskSynchronizations: {
            if (!CKMPv3TaskSynchronization::isKnownTask(record.mGid))
                break;
            // Applied one at a time and not gathered into a set: a task absent from the reply
            // keeps its state.
            CKMPv3TaskSynchronization task;
            if (task.fromEncryptedTransferData(record, key, check))
                space->setKMPV3TaskSynchronization(task, false);
            break;
        }
        case CKMPv3SpaceMeta::ReadConfirmations:
            // Never part of a log reply.
            kmPrintAssert("false", __FILE__, __LINE__, nullptr);
            break;
        default:
            break;
        }
    }
    // A task stopped during the decryption holds only part of the set: the
    // old one stays, and so does the old number, so that the next poll
    // fetches the records again.
    if (!check())
        return;
    // Both sets go in before the number is stored; the other way round, an interruption between
    // them would leave the Space reporting a state it does not hold.
    space->updateSoftLocks(softLocks);
    space->setKMPV3SpaceSettings(settings);
    // Sent back as "mmod": the server sends meta records only when they changed.
    space->setModNo(modNo);
}
