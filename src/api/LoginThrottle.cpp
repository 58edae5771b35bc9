#include "api/LoginThrottle.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "platform/qhttp/QHttpResponse.h"

namespace {

// Failures older than this no longer count overall; a peer's count goes
// once its last failure is this old.
const qint64 kLoginThrottleWindowSecs = 60;
// Beyond this many, a peer's count only keeps the maximum wait: no more
// memory per peer.
const int kLoginThrottleKeptPerPeer = 64;
// Peers remembered at once; the overall count covers the rest.
const int kLoginThrottleMaxPeers = 4096;
// A queued request gets this long beyond the longest wait before it is
// turned away: what a client would wait for at most, as the kit's own
// request deadline.
const qint64 kLoginThrottleQueueGraceMs = 60 * 1000;

qint64 loginThrottleClockMs()
{
    return CClock::instance()->elapsedMSecs();
}

} // namespace

CLoginThrottle *CLoginThrottle::instance()
{
    static CLoginThrottle throttle;
    return &throttle;
}

QObject *CLoginThrottle::context()
{
    if (!m_Context && QCoreApplication::instance()) {
        m_Context = new QObject(QCoreApplication::instance());
        m_Timer = new QTimer(m_Context);
        m_Timer->setSingleShot(true);
        QObject::connect(m_Timer, &QTimer::timeout, m_Context, [this] { wake(); });
    }
    return m_Context;
}

qint64 CLoginThrottle::queueDeadlineMs() const
{
    return m_MaxMs + kLoginThrottleQueueGraceMs;
}

void CLoginThrottle::prune(const QDateTime &now)
{
    const QDateTime since = now.addSecs(-kLoginThrottleWindowSecs);
    while (!m_Overall.isEmpty() && m_Overall.first() < since)
        m_Overall.removeFirst();
    // A peer's count holds while it keeps failing: waiting for the longest
    // delay (30 s) must not clear it.
    for (auto it = m_Failures.begin(); it != m_Failures.end();)
        it = it.value().isEmpty() || it.value().last() < since ? m_Failures.erase(it) : std::next(it);
    for (auto it = m_Warned.begin(); it != m_Warned.end();)
        it = it.value() < since ? m_Warned.erase(it) : std::next(it);
}

void CLoginThrottle::pruneQueues()
{
    // Queues with nothing in flight or waiting, whose last end is past any
    // wait, are no longer needed.
    const qint64 nowMs = loginThrottleClockMs();
    for (auto it = m_Queues.begin(); it != m_Queues.end();) {
        const PeerQueue &queue = it.value();
        const bool idle = queue.running == 0 && queue.waiting.isEmpty()
            && (queue.lastEndMs < 0 || nowMs - queue.lastEndMs > m_MaxMs + kLoginThrottleWindowSecs * 1000);
        it = idle && !m_Failures.contains(it.key()) ? m_Queues.erase(it) : std::next(it);
    }
}

qint64 CLoginThrottle::delayAfter(int failures, int free, qint64 baseMs, qint64 maxMs)
{
    if (failures < free)
        return 0;
    const int doublings = qMin(failures - free, 30);
    return qMin(maxMs, baseMs << doublings);
}

qint64 CLoginThrottle::delayFor(const QString &peer, bool ownUser)
{
    const QDateTime now = CClock::instance()->now();
    prune(now);
    const qint64 own = delayAfter(m_Failures.value(peer).size(), kPeerFreeFailures, m_BaseMs, m_MaxMs);
    // Other users' failures never hold the agent's own user back.
    const qint64 all = ownUser ? 0 : delayAfter(m_Overall.size(), kOverallFreeFailures, m_BaseMs, m_MaxMs);
    return qMax(own, all);
}

void CLoginThrottle::schedule(const QString &peer, bool ownUser, qhttp::server::QHttpResponse *response,
                              std::function<void()> start, std::function<void()> expire)
{
    PeerQueue &queue = m_Queues[peer];
    queue.ownUser = ownUser;
    Waiting waiting;
    waiting.response = response;
    waiting.start = std::move(start);
    waiting.expire = std::move(expire);
    waiting.arrivedMs = loginThrottleClockMs();
    queue.waiting.append(waiting);
    if (QObject *owner = context()) {
        // A request that goes away while queued frees its place.
        QObject::connect(response, &QObject::destroyed, owner, [this] { wake(); }, Qt::QueuedConnection);
    }
    wake();
}

void CLoginThrottle::wake()
{
    prune(CClock::instance()->now());
    pruneQueues();
    const qint64 nowMs = loginThrottleClockMs();
    QList<std::function<void()>> due;
    qint64 nextMs = -1;
    const auto later = [&nextMs](qint64 at) { nextMs = nextMs < 0 ? at : qMin(nextMs, at); };
    for (auto it = m_Queues.begin(); it != m_Queues.end(); ++it) {
        PeerQueue &queue = it.value();
        // Gone, or waited too long: never started.
        for (int i = 0; i < queue.waiting.size();) {
            Waiting &waiting = queue.waiting[i];
            if (!waiting.response || waiting.response->isEnded()) {
                queue.waiting.removeAt(i);
            } else if (nowMs - waiting.arrivedMs >= queueDeadlineMs()) {
                KM_INFO << "Turned away a password check that waited too long for its turn. Peer:" << it.key()
                        << "Waiting:" << queue.waiting.size();
                due.append(waiting.expire);
                queue.waiting.removeAt(i);
            } else {
                later(waiting.arrivedMs + queueDeadlineMs());
                ++i;
            }
        }
        if (queue.running != 0 || queue.waiting.isEmpty())
            continue;
        const Waiting &head = queue.waiting.first();
        const qint64 from = qMax(queue.lastEndMs, head.arrivedMs);
        const qint64 readyMs = from + delayFor(it.key(), queue.ownUser);
        if (nowMs < readyMs) {
            later(readyMs);
            continue;
        }
        const Waiting next = queue.waiting.takeFirst();
        const quint64 check = ++m_LastCheck;
        queue.running = check;
        const QString peer = it.key();
        if (QObject *owner = context()) {
            // The reply going out, or going away, ends a check whose result
            // was never recorded (a request that needed no check after all).
            const auto ended = [this, peer, check] { checkEnded(peer, check); };
            QObject::connect(next.response, &qhttp::server::QHttpResponse::headersWritten, owner, ended);
            QObject::connect(next.response, &qhttp::server::QHttpResponse::done, owner, ended);
            QObject::connect(next.response, &QObject::destroyed, owner, ended);
        }
        due.append(next.start);
    }
    if (m_Timer) {
        if (nextMs < 0)
            m_Timer->stop();
        else
            m_Timer->start(int(qBound<qint64>(1, nextMs - nowMs, 24 * 3600 * 1000)));
    }
    // After the walk: a start routes the request, which may record a
    // result and so come back here.
    for (const std::function<void()> &run : qAsConst(due)) {
        if (run)
            run();
    }
}

void CLoginThrottle::checkEnded(const QString &peer, quint64 check)
{
    auto it = m_Queues.find(peer);
    if (it == m_Queues.end() || it.value().running != check || check == 0)
        return;
    it.value().running = 0;
    it.value().lastEndMs = loginThrottleClockMs();
    // The next check starts from the event loop, never inside this one.
    if (QObject *owner = context())
        QMetaObject::invokeMethod(owner, [this] { wake(); }, Qt::QueuedConnection);
}

void CLoginThrottle::recordFailure(const QString &peer)
{
    const QDateTime now = CClock::instance()->now();
    prune(now);
    m_Overall.append(now);
    if (m_Overall.size() > kLoginThrottleKeptPerPeer * 16)
        m_Overall.removeFirst();
    if (m_Failures.contains(peer) || m_Failures.size() < kLoginThrottleMaxPeers) {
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
    checkEnded(peer, m_Queues.value(peer).running);
}

void CLoginThrottle::recordSuccess(const QString &peer)
{
    m_Failures.remove(peer);
    checkEnded(peer, m_Queues.value(peer).running);
}

int CLoginThrottle::failureCount(const QString &peer)
{
    prune(CClock::instance()->now());
    return m_Failures.value(peer).size();
}

int CLoginThrottle::queuedCount(const QString &peer) const
{
    return m_Queues.value(peer).waiting.size();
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
    // Checks in flight end with their replies; only the memory of past
    // ends goes.
    for (PeerQueue &queue : m_Queues)
        queue.lastEndMs = -1;
}
