#include "api/LoginThrottle.h"

#include "kernel/Logging.h"
#include "misc/Clock.h"

namespace {

// Failures older than this no longer count.
const qint64 kLoginThrottleWindowSecs = 60;
// Beyond this many, a peer's count only keeps the maximum wait: no more
// memory per peer.
const int kLoginThrottleKeptPerPeer = 64;
// Peers remembered at once; the overall count covers the rest.
const int kLoginThrottleMaxPeers = 4096;

} // namespace

CLoginThrottle *CLoginThrottle::instance()
{
    static CLoginThrottle throttle;
    return &throttle;
}

void CLoginThrottle::prune(const QDateTime &now)
{
    const QDateTime since = now.addSecs(-kLoginThrottleWindowSecs);
    while (!m_Overall.isEmpty() && m_Overall.first() < since)
        m_Overall.removeFirst();
    for (auto it = m_Failures.begin(); it != m_Failures.end();) {
        QList<QDateTime> &times = it.value();
        while (!times.isEmpty() && times.first() < since)
            times.removeFirst();
        it = times.isEmpty() ? m_Failures.erase(it) : std::next(it);
    }
    for (auto it = m_Warned.begin(); it != m_Warned.end();)
        it = it.value() < since ? m_Warned.erase(it) : std::next(it);
}

qint64 CLoginThrottle::delayAfter(int failures, int free, qint64 baseMs, qint64 maxMs)
{
    if (failures < free)
        return 0;
    const int doublings = qMin(failures - free, 30);
    return qMin(maxMs, baseMs << doublings);
}

qint64 CLoginThrottle::delayFor(const QString &peer)
{
    const QDateTime now = CClock::instance()->now();
    prune(now);
    const qint64 own = delayAfter(m_Failures.value(peer).size(), kPeerFreeFailures, m_BaseMs, m_MaxMs);
    const qint64 all = delayAfter(m_Overall.size(), kOverallFreeFailures, m_BaseMs, m_MaxMs);
    return qMax(own, all);
}

void CLoginThrottle::recordFailure(const QString &peer)
{
    const QDateTime now = CClock::instance()->now();
    prune(now);
    m_Overall.append(now);
    if (m_Overall.size() > kLoginThrottleKeptPerPeer * 16)
        m_Overall.removeFirst();
    if (!m_Failures.contains(peer) && m_Failures.size() >= kLoginThrottleMaxPeers)
        return;
    QList<QDateTime> &times = m_Failures[peer];
    times.append(now);
    if (times.size() > kLoginThrottleKeptPerPeer)
        times.removeFirst();
    if (times.size() >= kPeerFreeFailures && !m_Warned.contains(peer)) {
        m_Warned.insert(peer, now);
        KM_WARNING << "Failed password checks, slowing down further ones. Peer:" << peer
                   << "Failures:" << times.size() << "Overall:" << m_Overall.size();
    }
}

void CLoginThrottle::recordSuccess(const QString &peer)
{
    m_Failures.remove(peer);
}

int CLoginThrottle::failureCount(const QString &peer)
{
    prune(CClock::instance()->now());
    return m_Failures.value(peer).size();
}

void CLoginThrottle::setDelaysForTesting(qint64 baseMs, qint64 maxMs)
{
    m_BaseMs = baseMs;
    m_MaxMs = maxMs;
}

void CLoginThrottle::resetForTesting()
{
    m_Failures.clear();
    m_Overall.clear();
    m_Warned.clear();
}
