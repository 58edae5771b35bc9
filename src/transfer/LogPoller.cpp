/*
 * Runs log passes through one CHostTransfer until a pass brings nothing new, the pass limit is
 * reached, a pass fails or the poller may no longer run. Every pass starts from the position the
 * Space holds at that moment, so progress lives in the Space and not in the poller. Each way out
 * leaves the end-of-log flag and the next delay set for the caller to read after process().
 */
#include "transfer/LogPoller.h"

#include "core/Space.h"
#include "core/Task.h"
#include "kernel/Global.h"
#include "misc/Clock.h"
#include "misc/Path.h"
#include "transfer/HostTransfer.h"

namespace {
// Waits after a failed pass: the snapshot log is needed by a waiting
// snapshot, so it is asked again sooner than the message log.
constexpr qint64 kLogPollerSnapshotNetworkDelayMs = 10000;
constexpr qint64 kLogPollerNetworkDelayMs = 30000;
// Other errors wait the poll interval, but no longer than this.
constexpr qint64 kLogPollerMaxErrorDelayMs = 120000;
} // namespace

CLogPoller::CLogPoller(const QSharedPointer<CSpace> &space, CTask *task, CTransferTypes::Type type, bool allowKMPv3)
    : m_Space(space)
    , m_Task(task)
    , m_Type(type)
    , m_AllowKMPv3(allowKMPv3)
{
}

CLogPoller::~CLogPoller() = default;

bool CLogPoller::isRunnable() const
{
    // The task is asked as from within its own run and without the expiry check.
    if (m_Task)
        return m_Task->isRunnable(false, true);
    if (!m_Space) {
        kmPrintAssert("m_Space", __FILE__, __LINE__, nullptr);
        return false;
    }
    return m_Space->isLogPollerRunnable();
}

bool CLogPoller::process(int maxPasses)
{
    if (m_Space.isNull()) {
        kmPrintAssert("!m_Space.isNull()", __FILE__, __LINE__, nullptr);
        return false;
    }
    if (!m_Task) {
        kmPrintAssert("m_Task", __FILE__, __LINE__, nullptr);
        return false;
    }
    CHostTransfer transfer(CHostTransfer::UploadProgress | CHostTransfer::DownloadProgress);
    const qint64 pollInterval = qint64(m_Space->getPollInterval());
    m_EndOfLogReached = false;
    // Set before the first pass, so a run that stops because it is no longer runnable reports the
    // normal interval and no end of log.
    m_PollInterval = pollInterval;
    m_LastResult = ATransfer();
    const quint32 spaceID = m_Space->getSpaceID();
    int passes = 0;
    for (;;) {
        if (!isRunnable())
            return false;
        if (maxPasses >= 0 && passes == maxPasses)
            break;
        const qint64 started = CClock::instance()->currentMSecsSinceEpoch();
        const bool ok = transfer.getLog(m_Space, m_Space->getLogPosition(m_Type), m_Space->getSpaceURL(),
            m_Space->getTransferInPath(QString()), m_Type, spaceID, m_AllowKMPv3);
        m_LastResult = transfer.getResult();
        m_Space->printDebugResult(m_LastResult);
        bool repeat = false;
        // Recording the result also decides `repeat`, which is looked at only when the pass
        // failed.
        m_Space->setLastResult(m_LastResult, repeat, CSpace::SST_HostServer, CSpace::E_PollOffline);
        if (!ok) {
            // A repeated pass is not counted against maxPasses and is made without a delay, but
            // isRunnable() is asked again first.
            if (repeat)
                continue;
            m_EndOfLogReached = false;
            qint64 base = qMin(pollInterval, kLogPollerMaxErrorDelayMs);
            if (m_LastResult.isNetworkError()) {
                base = m_Type == CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE ? kLogPollerSnapshotNetworkDelayMs
                                                                               : kLogPollerNetworkDelayMs;
            }
            // A clock set back during the pass gives a negative duration:
            // then the base delay alone holds.
            const qint64 took = qMax<qint64>(0, CClock::instance()->currentMSecsSinceEpoch() - started);
            // Waiting at least twice as long as the failed pass took keeps slow failures from
            // filling the time. A message log pass that fails on the network after 20 s waits
            // 40000 ms; one that fails after 5 s waits the base 30000 ms.
            m_PollInterval = qMax(base, 2 * took);
            return false;
        }
        ++passes;
        // The two protocols show progress differently: a KMPv3 pass by a moved log position, the
        // other by messages found.
        const bool more = transfer.lastLogPassWasKMPv3() ? transfer.logPosModified()
                                                         : transfer.lastLogPassFoundMessages();
        if (!more) {
            m_EndOfLogReached = true;
            m_PollInterval = pollInterval;
            return true;
        }
    }
    // The pass limit was reached.
    if (passes == 0) {
        // Only a limit of 0 leads here; no pass has run, so the transfer has no last pass to ask
        // about.
        m_EndOfLogReached = true;
        m_PollInterval = pollInterval;
        return true;
    }
    const bool more
        = transfer.lastLogPassWasKMPv3() ? transfer.logPosModified() : transfer.lastLogPassFoundMessages();
    m_EndOfLogReached = !more;
    // With a limit of 1 and a pass that found messages, the delay is 0 and the caller can go on at
    // once.
    m_PollInterval = more ? 0 : pollInterval;
    return true;
}
