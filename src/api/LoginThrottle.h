#pragma once

// CLoginThrottle: slows down password guessing against the local API. Every
// failed password check (HTTP Basic, the login functions, an inbox's
// password, the API password) is counted for the peer that made it (a
// qhttp::TPeer key: a local uid, or an address) and overall. Once a peer
// failed kPeerFreeFailures times within a minute, every further check of
// that peer waits: base, twice that, four times ... up to the maximum (1 s
// and 30 s); once every peer together failed kOverallFreeFailures times
// within a minute, every check waits like that. A success clears the peer's
// count. One warning per minute names the peer and its count.
//
// The router asks delayFor() before it routes a request that carries a
// credential and routes it that much later (no thread ever sleeps); the
// checks report with recordFailure()/recordSuccess(). Main thread; times
// come from CClock.

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

class CLoginThrottle
{
    Q_DISABLE_COPY(CLoginThrottle)

public:
    static CLoginThrottle *instance();

    // The wait in ms before the next check of `peer` may run; 0: none.
    qint64 delayFor(const QString &peer);
    void recordFailure(const QString &peer);
    void recordSuccess(const QString &peer);
    // Failures of `peer` within the last minute.
    int failureCount(const QString &peer);

    // Tests shorten the waits and start from a clean slate.
    void setDelaysForTesting(qint64 baseMs, qint64 maxMs);
    void resetForTesting();

    static constexpr int kPeerFreeFailures = 5;
    static constexpr int kOverallFreeFailures = 50;

private:
    CLoginThrottle() = default;
    void prune(const QDateTime &now);
    static qint64 delayAfter(int failures, int free, qint64 baseMs, qint64 maxMs);

    qint64 m_BaseMs = 1000;
    qint64 m_MaxMs = 30 * 1000;
    // Failure times within the last minute, per peer and overall.
    QHash<QString, QList<QDateTime>> m_Failures;
    QList<QDateTime> m_Overall;
    // When the warning of a peer last went out.
    QHash<QString, QDateTime> m_Warned;
};
