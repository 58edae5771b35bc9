#include "api/LoginThrottle.h"

#include <cstring>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include "kernel/Logging.h"
#include "misc/Clock.h"
#include "platform/qhttp/QHttpResponse.h"

namespace {

// Failures older than this no longer count overall.
const qint64 kLoginThrottleOverallWindowMs = 60 * 1000;
// A peer's failures go once its last one is this old. Ten guesses (five
// free, five within the 31 s of doubling waits) per pause of this length
// plus 31 s must stay below two a minute, the pace of the longest wait:
// anything above 4.5 minutes would do; a quarter of an hour gives about
// 0.65 a minute.
const qint64 kLoginThrottlePeerMemoryMs = 15 * 60 * 1000;
// One warning per peer within this time.
const qint64 kLoginThrottleWarnEveryMs = 60 * 1000;
// Beyond this many, a target's count only keeps the maximum wait: no more
// memory per peer.
const int kLoginThrottleKeptPerTarget = 64;
// Overall failure times kept: far more than the overall count needs.
const int kLoginThrottleKeptOverall = 1024;
// Peers and targets remembered at once; a new one drops the one whose last
// failure is oldest.
const int kLoginThrottleMaxPeers = 4096;
const int kLoginThrottleMaxTargets = 1024;
// A queued request gets this long beyond the longest wait before it is
// turned away: what a client would wait for at most, as the kit's own
// request deadline.
const qint64 kLoginThrottleQueueGraceMs = 60 * 1000;

qint64 loginThrottleClockMs()
{
    return CClock::instance()->elapsedMSecs();
}

// Makes room for `key` in a table of at most `bound` entries with a
// `lastMs`: the entry whose last failure is oldest goes.
template<class Table>
void loginThrottleMakeRoom(Table &table, const QString &key, int bound)
{
    if (table.size() < bound || table.contains(key))
        return;
    auto oldest = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it.value().lastMs < oldest.value().lastMs)
            oldest = it;
    }
    if (oldest != table.end())
        table.erase(oldest);
}

} // namespace

CLoginThrottle *CLoginThrottle::instance()
{
    static CLoginThrottle throttle;
    return &throttle;
}

QString CLoginThrottle::target(Credential credential, const QString &inboxID)
{
    switch (credential) {
    case AccountPassword:
        return QStringLiteral("account");
    case Pin:
        return QStringLiteral("pin");
    case ApiPassword:
        return QStringLiteral("api");
    case ExternalSecret:
        return QStringLiteral("external");
    case AppPassword:
        // Letter case aside, as the registration's own lock counts a name.
        // A stranger chooses the name (up to a whole request body): kept
        // by a digest of fixed size. Without a name: every name.
        if (inboxID.isEmpty())
            return QStringLiteral("app:");
        return QStringLiteral("app:")
            + QString::fromLatin1(
                QCryptographicHash::hash(inboxID.toLower().toUtf8(), QCryptographicHash::Sha256).toHex());
    case InboxPassword:
        break;
    }
    return QStringLiteral("inbox:") + inboxID;
}

QString CLoginThrottle::peerKey(const QString &kitKey)
{
    static const QString prefix = QStringLiteral("address:");
    if (!kitKey.startsWith(prefix))
        return kitKey;
    QHostAddress address;
    if (!address.setAddress(kitKey.mid(prefix.size())))
        return kitKey;
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return prefix + QHostAddress(v4).toString();
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return kitKey;
    // One machine, or one customer of a provider, usually holds a whole
    // /64 and can use any address of it.
    Q_IPV6ADDR network = address.toIPv6Address();
    std::memset(network.c + 8, 0, 8);
    return prefix + QHostAddress(network).toString() + QStringLiteral("/64");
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

void CLoginThrottle::prune(qint64 nowMs)
{
    while (!m_Overall.isEmpty() && nowMs - m_Overall.first() > kLoginThrottleOverallWindowMs)
        m_Overall.removeFirst();
    // A peer's count holds while it keeps failing: waiting for the longest
    // delay (30 s) must not clear it.
    for (auto it = m_Failures.begin(); it != m_Failures.end();)
        it = nowMs - it.value().lastMs > kLoginThrottlePeerMemoryMs ? m_Failures.erase(it) : std::next(it);
    // A target's as long: a guesser with many networks pauses no longer
    // than one with one.
    for (auto it = m_Targets.begin(); it != m_Targets.end();)
        it = nowMs - it.value().lastMs > kLoginThrottlePeerMemoryMs ? m_Targets.erase(it) : std::next(it);
    for (auto it = m_Warned.begin(); it != m_Warned.end();)
        it = nowMs - it.value() > kLoginThrottleWarnEveryMs ? m_Warned.erase(it) : std::next(it);
}

void CLoginThrottle::pruneQueues(qint64 nowMs)
{
    // Queues with nothing in flight or waiting, whose last end is past any
    // wait, are no longer needed.
    for (auto it = m_Queues.begin(); it != m_Queues.end();) {
        const PeerQueue &queue = it.value();
        const bool idle = queue.running == 0 && queue.waiting.isEmpty()
            && (queue.lastEndMs < 0 || nowMs - queue.lastEndMs > m_MaxMs + kLoginThrottleQueueGraceMs);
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

qint64 CLoginThrottle::peerDelay(const QString &peer) const
{
    return delayAfter(m_Failures.value(peer).total, kPeerFreeFailures, m_BaseMs, m_MaxMs);
}

int CLoginThrottle::overallCount() const
{
    return m_Overall.size() + m_Pending;
}

qint64 CLoginThrottle::overallDelay() const
{
    return delayAfter(overallCount(), kOverallFreeFailures, m_BaseMs, m_MaxMs);
}

int CLoginThrottle::targetCount(const QString &target) const
{
    int failures = 0;
    // A kind's target without its inbox or user name stands for each of them.
    if (target == CLoginThrottle::target(InboxPassword) || target == CLoginThrottle::target(AppPassword)) {
        for (auto it = m_Targets.constBegin(); it != m_Targets.constEnd(); ++it) {
            if (it.key().startsWith(target))
                failures = qMax(failures, it.value().count);
        }
    } else {
        failures = m_Targets.value(target).count;
    }
    return failures + m_PendingByTarget.value(target);
}

bool CLoginThrottle::needsTurn(const Waiting &waiting) const
{
    if (waiting.ownUser)
        return false;
    if (overallCount() >= kOverallFreeFailures)
        return true;
    for (const QString &target : waiting.checked.targets) {
        if (targetCount(target) >= kTargetFreeFailures)
            return true;
    }
    return false;
}

qint64 CLoginThrottle::turnDelay(const Waiting &waiting) const
{
    qint64 delay = overallDelay();
    for (const QString &target : waiting.checked.targets)
        delay = qMax(delay, delayAfter(targetCount(target), kTargetFreeFailures, m_BaseMs, m_MaxMs));
    return delay;
}

void CLoginThrottle::addPending(const Checked &checked, int step)
{
    m_Pending += step;
    for (const QString &target : checked.targets) {
        int &pending = m_PendingByTarget[target];
        pending += step;
        if (pending <= 0)
            m_PendingByTarget.remove(target);
    }
}

qint64 CLoginThrottle::delayFor(const QString &peer, bool ownUser)
{
    prune(loginThrottleClockMs());
    const qint64 own = peerDelay(peerKey(peer));
    // Other users' failures never hold the agent's own user back.
    return ownUser ? own : qMax(own, overallDelay());
}

void CLoginThrottle::schedule(const QString &peer, bool ownUser, const Checked &checked,
                              qhttp::server::QHttpResponse *response, std::function<void()> start,
                              std::function<void()> expire)
{
    PeerQueue &queue = m_Queues[peerKey(peer)];
    Waiting waiting;
    waiting.response = response;
    waiting.start = std::move(start);
    waiting.expire = std::move(expire);
    waiting.arrivedMs = loginThrottleClockMs();
    waiting.ownUser = ownUser;
    waiting.checked = checked;
    queue.waiting.append(waiting);
    if (QObject *owner = context()) {
        // A request that goes away while queued frees its place.
        QObject::connect(response, &QObject::destroyed, owner, [this] { wake(); }, Qt::QueuedConnection);
    }
    wake();
}

void CLoginThrottle::wake()
{
    const qint64 nowMs = loginThrottleClockMs();
    prune(nowMs);
    pruneQueues(nowMs);
    QList<std::function<void()>> due;
    qint64 nextMs = -1;
    const auto later = [&nextMs](qint64 at) { nextMs = nextMs < 0 ? at : qMin(nextMs, at); };
    const auto startCheck = [this, &due](const QString &peer, PeerQueue &queue, int index, bool byTurn) {
        const Waiting next = queue.waiting.takeAt(index);
        const quint64 check = ++m_LastCheck;
        queue.running = check;
        queue.runningOverall = byTurn;
        queue.runningChecked = next.checked;
        queue.runningResponse = next.response;
        // Until its result is in, a check outside the turn may still fail:
        // the next peers' starts count it.
        if (!byTurn)
            addPending(next.checked, 1);
        if (QObject *owner = context()) {
            // The reply going out, or going away, ends a check whose result
            // was never recorded (a request that needed no check after all).
            const auto ended = [this, peer, check] { checkEnded(peer, check); };
            QObject::connect(next.response, &qhttp::server::QHttpResponse::headersWritten, owner, ended);
            QObject::connect(next.response, &qhttp::server::QHttpResponse::done, owner, ended);
            QObject::connect(next.response, &QObject::destroyed, owner, ended);
        }
        due.append(next.start);
    };

    // Past the overall count or a target's, the checks of every peer but
    // the owner's own requests take one turn after another.
    bool overallBusy = false;
    for (const PeerQueue &queue : qAsConst(m_Queues))
        overallBusy = overallBusy || (queue.running != 0 && queue.runningOverall);
    QString turnPeer;
    qint64 turnArrivedMs = 0;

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
        const qint64 peerWait = peerDelay(it.key());
        // In order of arrival; a request that needs no turn (the owner's
        // own, or one of a credential nobody is guessing) may pass one of
        // its peer that only the shared turn holds (a proxy running as the
        // owner must not keep the owner waiting), never the peer's own wait.
        int startIndex = -1;
        bool heldByTurn = false;
        bool turnReady = false;
        for (int i = 0; i < queue.waiting.size(); ++i) {
            const Waiting &waiting = queue.waiting.at(i);
            const qint64 peerReadyMs = qMax(queue.lastEndMs, waiting.arrivedMs) + peerWait;
            if (nowMs < peerReadyMs) {
                later(peerReadyMs);
                break;
            }
            if (!needsTurn(waiting)) {
                startIndex = i;
                break;
            }
            if (heldByTurn)
                continue;
            heldByTurn = true;
            if (overallBusy)
                continue;
            const qint64 turnReadyMs = qMax(m_OverallLastEndMs, waiting.arrivedMs) + turnDelay(waiting);
            if (nowMs < turnReadyMs)
                later(turnReadyMs);
            else
                turnReady = true;
        }
        if (startIndex >= 0) {
            startCheck(it.key(), queue, startIndex, false);
        } else if (turnReady && (turnPeer.isEmpty() || queue.waiting.first().arrivedMs < turnArrivedMs)) {
            turnPeer = it.key();
            turnArrivedMs = queue.waiting.first().arrivedMs;
        }
    }
    // The shared turn goes to the longest waiting, unless checks started
    // in this walk made it due for more than it waited.
    if (!turnPeer.isEmpty()) {
        auto turn = m_Queues.find(turnPeer);
        if (turn != m_Queues.end() && turn.value().running == 0 && !turn.value().waiting.isEmpty()) {
            const Waiting &first = turn.value().waiting.first();
            const qint64 turnReadyMs = qMax(m_OverallLastEndMs, first.arrivedMs) + turnDelay(first);
            if (nowMs >= turnReadyMs)
                startCheck(turnPeer, turn.value(), 0, true);
            else
                later(turnReadyMs);
        }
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
    const qint64 nowMs = loginThrottleClockMs();
    PeerQueue &queue = it.value();
    queue.running = 0;
    queue.lastEndMs = nowMs;
    if (queue.runningOverall)
        m_OverallLastEndMs = nowMs;
    else
        addPending(queue.runningChecked, -1);
    queue.runningOverall = false;
    queue.runningChecked = Checked();
    queue.runningResponse.clear();
    // The next check starts from the event loop, never inside this one.
    if (QObject *owner = context())
        QMetaObject::invokeMethod(owner, [this] { wake(); }, Qt::QueuedConnection);
}

void CLoginThrottle::recordFailure(const QString &peer, const QString &target, quint64 check)
{
    const QString key = peerKey(peer);
    const qint64 nowMs = loginThrottleClockMs();
    prune(nowMs);
    m_Overall.append(nowMs);
    if (m_Overall.size() > kLoginThrottleKeptOverall)
        m_Overall.removeFirst();
    // A full table forgets its quietest peer, never the new one.
    loginThrottleMakeRoom(m_Failures, key, kLoginThrottleMaxPeers);
    PeerFailures &failures = m_Failures[key];
    int &count = failures.byTarget[target];
    if (count < kLoginThrottleKeptPerTarget) {
        ++count;
        ++failures.total;
    }
    failures.lastMs = nowMs;
    if (failures.total >= kPeerFreeFailures && !m_Warned.contains(key)) {
        m_Warned.insert(key, nowMs);
        KM_WARNING << "Failed password checks, slowing down further ones. Peer:" << key
                   << "Failures:" << failures.total << "Overall:" << m_Overall.size();
    }
    loginThrottleMakeRoom(m_Targets, target, kLoginThrottleMaxTargets);
    TargetFailures &agentWide = m_Targets[target];
    if (agentWide.count < kLoginThrottleKeptPerTarget)
        ++agentWide.count;
    agentWide.lastMs = nowMs;
    if (agentWide.count >= kTargetFreeFailures && !m_Warned.contains(target)) {
        m_Warned.insert(target, nowMs);
        // The kind only: an inbox's ID opens it when it has no password.
        KM_WARNING << "Failed checks of one credential, slowing down every stranger's checks of it. Credential:"
                   << target.section(QLatin1Char(':'), 0, 0) << "Failures:" << agentWide.count;
    }
    checkEnded(key, check);
}

void CLoginThrottle::recordSuccess(const QString &peer, const QString &target, quint64 check)
{
    const QString key = peerKey(peer);
    auto it = m_Failures.find(key);
    if (it != m_Failures.end()) {
        // The other targets' guesses stay: one known password opens no
        // free guesses at another.
        it.value().total -= it.value().byTarget.take(target);
        if (it.value().total <= 0)
            m_Failures.erase(it);
    }
    checkEnded(key, check);
}

quint64 CLoginThrottle::checkOf(const QString &peer, const qhttp::server::QHttpResponse *response) const
{
    const auto it = m_Queues.constFind(peerKey(peer));
    if (!response || it == m_Queues.constEnd() || it.value().runningResponse != response)
        return 0;
    return it.value().running;
}

int CLoginThrottle::failureCount(const QString &peer)
{
    prune(loginThrottleClockMs());
    return m_Failures.value(peerKey(peer)).total;
}

int CLoginThrottle::failureCount(const QString &peer, const QString &target)
{
    prune(loginThrottleClockMs());
    return m_Failures.value(peerKey(peer)).byTarget.value(target);
}

int CLoginThrottle::targetFailureCount(const QString &target)
{
    prune(loginThrottleClockMs());
    return m_Targets.value(target).count;
}

void CLoginThrottle::headerNotCompared(const QString &peer, const qhttp::server::QHttpResponse *response)
{
    const QString key = peerKey(peer);
    const auto it = m_Queues.constFind(key);
    if (it == m_Queues.constEnd() || it.value().running == 0 || it.value().runningResponse != response
        || !it.value().runningChecked.headerOnly)
        return;
    checkEnded(key, it.value().running);
}

int CLoginThrottle::queuedCount(const QString &peer) const
{
    return m_Queues.value(peerKey(peer)).waiting.size();
}

int CLoginThrottle::queuedCount() const
{
    int count = 0;
    for (const PeerQueue &queue : m_Queues)
        count += queue.waiting.size();
    return count;
}

qint64 CLoginThrottle::keyBytesForTesting() const
{
    qint64 bytes = 0;
    const auto add = [&bytes](const QString &key) { bytes += key.size() * qint64(sizeof(QChar)); };
    for (auto it = m_Failures.constBegin(); it != m_Failures.constEnd(); ++it) {
        add(it.key());
        for (auto target = it->byTarget.constBegin(); target != it->byTarget.constEnd(); ++target)
            add(target.key());
    }
    for (auto it = m_Targets.constBegin(); it != m_Targets.constEnd(); ++it)
        add(it.key());
    for (auto it = m_PendingByTarget.constBegin(); it != m_PendingByTarget.constEnd(); ++it)
        add(it.key());
    for (auto it = m_Warned.constBegin(); it != m_Warned.constEnd(); ++it)
        add(it.key());
    return bytes;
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
    m_Targets.clear();
    m_Warned.clear();
    // Checks in flight end with their replies; only the memory of past
    // ends goes.
    for (PeerQueue &queue : m_Queues)
        queue.lastEndMs = -1;
    m_OverallLastEndMs = -1;
}
