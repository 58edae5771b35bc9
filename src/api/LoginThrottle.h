#pragma once

// CLoginThrottle: slows down password guessing against the local API. Every
// failed password check (HTTP Basic, the login functions with a password,
// PIN or temporary password, a logged-in password change's current
// password, an external authentication's secret, an inbox's password, an
// app registration's password) is counted for the peer that made it and for
// the credential it tried (its target: the account password, the PIN, the
// API password, the external secret, each inbox, each user name an app
// registration names), and overall. A success clears only its own target's
// failures: knowing one inbox's password wipes nothing of the guesses at
// the account's.
//
// A peer is a qhttp::TPeer key as peerKey() folds it: a local uid as it
// is, an IPv4 address (also when it comes IPv4-mapped), a remote IPv6
// address by its /64, which one machine usually holds whole.
//
// Once a peer failed kPeerFreeFailures times (all its targets together),
// every further check of that peer waits: base, twice that, four times ...
// up to the maximum (1 s and 30 s). A peer's failures are kept until 15
// minutes after its last one (waiting for the maximum never clears them),
// so "five at once, five with waits, a pause, again" gets at most two
// guesses a minute for as long as the pauses are shorter than that, and
// ten per quarter of an hour when they are longer.
//
// Once every peer together failed kOverallFreeFailures times within a
// minute, or one target failed kTargetFreeFailures times from any peers
// (kept, like a peer's, until 15 minutes after its last failure), the
// checks of all peers (of that target) run one at a time as well: one
// global next start, the longest wait due (the same doubling over the
// overall count, over the target's) after the end of the previous one,
// the longest waiting first, so many peers, or many networks of one
// guesser, cannot each wait out their own wait and then guess together. A
// check in flight outside that turn counts as a failure to come, so a
// burst of parallel guesses does not pass before the first is recorded.
// The agent's own user, asking directly (no proxy, decided per request),
// is not held back by that: another local user must not keep the owner
// waiting; the owner's own count still applies. A success clears nothing
// of a target's agent-wide count: one right answer says nothing of the
// others' guesses. One warning per minute names a peer (a target) and its
// count.
//
// At most 4,096 peers and 1,024 targets are remembered; a new one drops
// the one whose last failure is oldest, so a guesser with many addresses
// is still counted.
//
// Checks run one at a time per peer: the router hands every request that
// carries a credential to schedule(), which starts it at once when the peer
// has nothing in flight and its waits have passed, and otherwise queues it.
// A check ends when its own result is recorded (recordFailure/recordSuccess
// with the number checkOf() gave its request), when its reply's headers go
// out, or when its reply is gone; the next of
// the peer starts no earlier than that end plus the wait then due. A
// request that cannot start within the queue deadline is handed back to
// `expire`. Queued requests keep their connection, so the kit's per-peer
// connection cap bounds each queue. A check held for an Authorization
// header alone also ends once the request's handler knows it will not
// compare it (a valid session stands in for it): a long upload of a
// script that sends both holds nobody back. Only a check started by the
// shared turn holds that turn.
//
//   request --> schedule --> [peer idle, its wait passed, and
//                             (own user, or no turn needed, or the turn
//                              idle and its wait passed)]
//                        |       --> start: route
//                        \-> queued -- timer / check ended --> wake()
//
// Main thread; times come from CClock (a test moves its fake clock and
// calls wake()), the timer only wakes the throttle up.

#include <functional>

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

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
    // What a checked credential opens.
    enum Credential {
        AccountPassword, // also a temporary password standing in for it
        Pin, // the screen-lock PIN, super PIN or recovery code
        ApiPassword,
        ExternalSecret,
        InboxPassword, // one per inbox: target(InboxPassword, its global ID)
        // An account's password typed for an app registration, which may
        // name any user: one per user name, target(AppPassword, the name),
        // kept by a digest of the lower-case name.
        AppPassword,
    };

    // What the check of a request may compare.
    struct Checked
    {
        // target() of each; target(InboxPassword) without an ID stands for
        // every inbox, target(AppPassword) without a name for every user
        // name (the router does not read the body that names them).
        QStringList targets;
        // Held for its Authorization header alone: no function of the
        // request takes a password.
        bool headerOnly = false;
    };

    static CLoginThrottle *instance();

    // The target a failure or success is kept under; `inboxID` also takes
    // the user name of AppPassword.
    static QString target(Credential credential, const QString &inboxID = QString());
    // The peer the throttle counts for a kit peer key (qhttp::TPeer::key()):
    //   "uid:1000"                         -> "uid:1000"
    //   "address:::ffff:203.0.113.7"       -> "address:203.0.113.7"
    //   "address:2001:db8:1:2:aa::5"       -> "address:2001:db8:1:2::/64"
    // Every function below takes either form.
    static QString peerKey(const QString &kitKey);

    // Runs `start` once `peer` may have its next check (maybe before this
    // returns); `response` is the reply of the request, whose headers or
    // end end the check. `ownUser`: this request comes from the agent's own
    // user, directly (no proxy): the overall count does not delay it.
    // `expire` runs instead of `start` when the request waited past the
    // queue deadline.
    // `checked`: what it may compare; its targets past their agent-wide
    // count send it through the shared turn.
    void schedule(const QString &peer, bool ownUser, const Checked &checked, qhttp::server::QHttpResponse *response,
                  std::function<void()> start, std::function<void()> expire);
    // The handler of `response` will not compare its request's
    // Authorization header: a check held for that header alone ends now.
    void headerNotCompared(const QString &peer, const qhttp::server::QHttpResponse *response);
    // Starts what is due and arms the timer for the rest.
    void wake();

    // The wait in ms between the end of `peer`'s previous check (or the
    // arrival of its request, if later) and the start of its next; 0: none.
    // Unless `ownUser`, at least the overall wait, which counts from the
    // end of the previous check of any peer.
    qint64 delayFor(const QString &peer, bool ownUser = false);
    // The check that `response`'s request runs now for `peer`; 0 when it
    // runs none (it needed none, or its check ended). Taken when the
    // request is handled, and handed back with its result: a result that
    // comes late (its client left, the peer's next check started) ends no
    // other check.
    quint64 checkOf(const QString &peer, const qhttp::server::QHttpResponse *response) const;
    // `target`: see target(). `check` (checkOf()) ends when its result is
    // recorded; 0 ends none.
    void recordFailure(const QString &peer, const QString &target, quint64 check = 0);
    void recordSuccess(const QString &peer, const QString &target, quint64 check = 0);
    // Failures of `peer` still counted: all its targets, or one.
    int failureCount(const QString &peer);
    int failureCount(const QString &peer, const QString &target);
    // Failures of `target` from every peer still counted.
    int targetFailureCount(const QString &target);
    // Requests of `peer` waiting for their turn; of every peer.
    int queuedCount(const QString &peer) const;
    int queuedCount() const;

    // Tests shorten the waits and start from a clean slate.
    void setDelaysForTesting(qint64 baseMs, qint64 maxMs);
    // The bytes of the keys of the failure tables (peers, targets).
    qint64 keyBytesForTesting() const;
    void resetForTesting();

    static constexpr int kPeerFreeFailures = 5;
    static constexpr int kOverallFreeFailures = 50;
    static constexpr int kTargetFreeFailures = 10;

private:
    struct Waiting
    {
        QPointer<qhttp::server::QHttpResponse> response;
        std::function<void()> start;
        std::function<void()> expire;
        qint64 arrivedMs = 0;
        Checked checked;
        // Exempt from the overall wait: this request's own, never its
        // queue's (a proxy running as the owner shares the owner's key).
        bool ownUser = false;
    };
    struct PeerQueue
    {
        // The check in flight, by its number; 0: none.
        quint64 running = 0;
        // The check in flight was started by the shared turn and holds it.
        bool runningOverall = false;
        // What the check in flight may compare; counted as pending unless
        // the turn started it.
        Checked runningChecked;
        QPointer<qhttp::server::QHttpResponse> runningResponse;
        // When the last check ended (CClock::elapsedMSecs); -1: none yet.
        qint64 lastEndMs = -1;
        QList<Waiting> waiting;
    };
    struct TargetFailures
    {
        int count = 0;
        qint64 lastMs = 0;
    };
    struct PeerFailures
    {
        // Failures per target; their sum.
        QHash<QString, int> byTarget;
        int total = 0;
        qint64 lastMs = 0;
    };

    CLoginThrottle() = default;
    void prune(qint64 nowMs);
    // Only where no walk over the queues is under way.
    void pruneQueues(qint64 nowMs);
    static qint64 delayAfter(int failures, int free, qint64 baseMs, qint64 maxMs);
    qint64 peerDelay(const QString &peer) const;
    int overallCount() const;
    qint64 overallDelay() const;
    // Failures of a target (every inbox's most failed one for the bare
    // inbox target) and its checks in flight outside the turn.
    int targetCount(const QString &target) const;
    // The waiting request must take the shared turn; the wait of that turn.
    bool needsTurn(const Waiting &waiting) const;
    qint64 turnDelay(const Waiting &waiting) const;
    void addPending(const Checked &checked, int step);
    void checkEnded(const QString &peer, quint64 check);
    QObject *context();
    // How long a request may wait in its queue.
    qint64 queueDeadlineMs() const;

    qint64 m_BaseMs = 1000;
    qint64 m_MaxMs = 30 * 1000;
    // Failures per peer, kept until the peer has been quiet long enough;
    // failure times overall within the last minute (CClock::elapsedMSecs).
    QHash<QString, PeerFailures> m_Failures;
    QList<qint64> m_Overall;
    // Failures per target from every peer, kept like a peer's.
    QHash<QString, TargetFailures> m_Targets;
    // Checks in flight that the shared turn did not start: per target they
    // may compare, and all of them.
    QHash<QString, int> m_PendingByTarget;
    int m_Pending = 0;
    // When the warning of a peer last went out.
    QHash<QString, qint64> m_Warned;
    // Peers with a check in flight or waiting, and those whose last check
    // ended recently.
    QHash<QString, PeerQueue> m_Queues;
    // When the last check that held the shared turn ended; -1: none yet.
    qint64 m_OverallLastEndMs = -1;
    quint64 m_LastCheck = 0;
    // Lives with the application: the timer and the connections' context.
    QPointer<QObject> m_Context;
    QPointer<QTimer> m_Timer;
};
