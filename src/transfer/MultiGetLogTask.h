#pragma once

#include <QList>
#include <QMap>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include <functional>

#include "core/Task.h"
#include "transfer/V3Args.h"

class ATransfer;
class COneSpaceReply;
class CSpace;
class CSpaceManager;
class CStopwatch;
class QBuffer;

// Polls the message logs of all KMPv3 Spaces of a host with one signed
// getlog per host, instead of one request per Space.
//
//   performTask --> groupHostServerSpacesByHostName (due Spaces by host name)
//     --> performForThese(ids of one host): one getlog (halved while too long)
//         --> processResult per reply object: log data --> message crypter,
//             position, meta data (soft locks, settings, task records)
//         --> next poll time per Space; the run reschedules itself for the
//             earliest of them, at most one poll interval ahead
//
// Everything between runs lives in the Spaces (next KMPv3 poll time, log
// position, modification number) and the host records. Owned and created by
// the space manager; runs on a task thread of the ASAP or timed queue, never
// twice at once. The Spaces' own scheduling calls reach it through
// CSpaceManager::scheduleMultiGetLogTaskAsap() or scheduleAsapForSpace().
class CMultiGetLogTask : public CTask
{
    Q_DISABLE_COPY(CMultiGetLogTask)

public:
    // `pollIntervalMs`: the normal interval and the longest sleep;
    // `minBackoffMs`: the shortest wait after a network error;
    // `dueWindowMs`: a Space due within this is polled now.
    CMultiGetLogTask(CSpaceManager *spaceManager, qint64 pollIntervalMs, qint64 minBackoffMs, qint64 dueWindowMs);
    ~CMultiGetLogTask() override;

    void performTask() override;
    // False unless synchronisation is on; then the base test.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;

    // The Space is due at once and the task goes into the ASAP queue.
    void scheduleAsapForSpace(const QSharedPointer<CSpace> &space);

    // The Spaces due now, by the host name of their server URL.
    QMap<QString, QSet<unsigned>> groupHostServerSpacesByHostName() const;
    // One getlog for these Spaces of one host; the time until the earliest
    // next poll among them.
    CKMPv3TimeDiff performForThese(const QList<unsigned> &ids);
    // One object of a getlog reply; its "rlen" bytes are taken from `data`.
    CKMPv3TimeDiff processResult(QBuffer &data, const COneSpaceReply &spaceReply, const CStopwatch &stopwatch,
        unsigned spaceId, CKMPv3Time now);
    void processMetaData(const QSharedPointer<CSpace> &space, const COneSpaceReply &spaceReply);
    CKMPv3TimeDiff handleNetworkError(
        const CStopwatch &stopwatch, const ATransfer &transfer, const QList<unsigned> &ids, CKMPv3Time now);
    CKMPv3TimeDiff handleProtocolError(
        const ATransfer &transfer, const QSharedPointer<CSpace> &space, const CStopwatch &stopwatch, CKMPv3Time now);
    void handleReachEndOfLog(const QSharedPointer<CSpace> &space);

    CKMPv3TimeDiff pollInterval() const { return CKMPv3TimeDiff(m_PollIntervalMs); }

    // Shortens the poll interval and the shortest back-off for runs of whole
    // agents in tests; the due window stays.
    void setIntervalsForTesting(qint64 pollIntervalMs, qint64 minBackoffMs);
    // Runs after each getlog request, before its duration is measured, so
    // that a test can move a fake clock by the time the request "took".
    void setAfterRequestHookForTesting(const std::function<void()> &hook);

private:
    // Set in the constructor, not owned:
    CSpaceManager *const m_SpaceManager;
    // Set in the constructor (or by the test setter before runs):
    qint64 m_PollIntervalMs;
    qint64 m_MinBackoffMs;
    const qint64 m_DueWindowMs;
    std::function<void()> m_AfterRequestHook;
};
