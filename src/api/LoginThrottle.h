#pragma once

// CLoginThrottle: slows down password guessing against the local API. Every
// failed password check (HTTP Basic, the login functions with a password,
// PIN or temporary password, an inbox's password, the API password) is
// counted for the peer that made it (a qhttp::TPeer key: a local uid, or an
// address) and overall. Once a peer failed kPeerFreeFailures times, every
// further check of that peer waits: base, twice that, four times ... up to
// the maximum (1 s and 30 s); a peer's count is forgotten only after a
// minute without a failure (waiting for the maximum never clears it) or at
// a success. Once every peer together failed kOverallFreeFailures times
// within a minute, every check waits like that, except those of the agent's
// own user (another local user must not keep the owner waiting; the owner's
// own count still applies). One warning per minute names the peer and its
// count.
//
// Checks run one at a time per peer: the router hands every request that
// carries a credential to schedule(), which starts it at once when the peer
// has nothing in flight and its wait has passed, and otherwise queues it.
// A check ends when its result is recorded (recordFailure/recordSuccess),
// when its reply's headers go out, or when its reply is gone; the next of
// the peer starts no earlier than that end plus the wait then due. A
// request that cannot start within the queue deadline is handed back to
// `expire`. Queued requests keep their connection, so the kit's per-peer
// connection cap bounds each queue.
//
//   request --> schedule --> [peer idle, wait passed] --> start: route
//                        \-> queued -- timer / check ended --> wake()
//
// Main thread; times come from CClock (a test moves its fake clock and
// calls wake()), the timer only wakes the throttle up.

#include <functional>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

class QObject;
class QTimer;

namespace qhttp {
namespace server {
class QHttpResponse;
} // namespace server
} // namespace qhttp

class CLoginThrottle
{
    Q_DISABLE_COPY(CLoginThrottle)

public:
    static CLoginThrottle *instance();

    // Runs `start` once `peer` may have its next check (maybe before this
    // returns); `response` is the reply of the request, whose headers or
    // end end the check. `ownUser`: the agent's own user, directly (no
    // proxy): the overall count does not delay it. `expire` runs instead
    // of `start` when the request waited past the queue deadline.
    void schedule(const QString &peer, bool ownUser, qhttp::server::QHttpResponse *response,
                  std::function<void()> start, std::function<void()> expire);
    // Starts what is due and arms the timer for the rest.
    void wake();

    // The wait in ms between the end of `peer`'s previous check (or the
    // arrival of its request, if later) and the start of its next; 0: none.
    qint64 delayFor(const QString &peer, bool ownUser = false);
    void recordFailure(const QString &peer);
    void recordSuccess(const QString &peer);
    // Failures of `peer` still counted.
    int failureCount(const QString &peer);
    // Requests of `peer` waiting for their turn.
    int queuedCount(const QString &peer) const;

    // Tests shorten the waits and start from a clean slate.
    void setDelaysForTesting(qint64 baseMs, qint64 maxMs);
    void resetForTesting();

    static constexpr int kPeerFreeFailures = 5;
    static constexpr int kOverallFreeFailures = 50;

private:
    struct Waiting
    {
        QPointer<qhttp::server::QHttpResponse> response;
        std::function<void()> start;
        std::function<void()> expire;
        qint64 arrivedMs = 0;
    };
    struct PeerQueue
    {
        bool ownUser = false;
        // The check in flight, by its number; 0: none.
        quint64 running = 0;
        // When the last check ended (CClock::elapsedMSecs); -1: none yet.
        qint64 lastEndMs = -1;
        QList<Waiting> waiting;
    };

    CLoginThrottle() = default;
    void prune(const QDateTime &now);
    // Only where no walk over the queues is under way.
    void pruneQueues();
    static qint64 delayAfter(int failures, int free, qint64 baseMs, qint64 maxMs);
    void checkEnded(const QString &peer, quint64 check);
    QObject *context();
    // How long a request may wait in its queue.
    qint64 queueDeadlineMs() const;

    qint64 m_BaseMs = 1000;
    qint64 m_MaxMs = 30 * 1000;
    // Failure times: per peer since its last quiet minute, overall within
    // the last minute.
    QHash<QString, QList<QDateTime>> m_Failures;
    QList<QDateTime> m_Overall;
    // When the warning of a peer last went out.
    QHash<QString, QDateTime> m_Warned;
    // Peers with a check in flight or waiting, and those whose last check
    // ended recently.
    QHash<QString, PeerQueue> m_Queues;
    quint64 m_LastCheck = 0;
    // Lives with the application: the timer and the connections' context.
    QPointer<QObject> m_Context;
    QPointer<QTimer> m_Timer;
};
