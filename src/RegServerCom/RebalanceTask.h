#pragma once

#include <atomic>

#include <QDateTime>
#include <QRecursiveMutex>
#include <QString>

#include "RegServerCom/RegServerTask.h"
#include "misc/RegResult.h"

class CRegServerData;

// Keeps the registration with the registration server and distributor the
// service balances it to. A run refreshes the stored server list, asks the
// own server for the balanced server ("getBalanceServer": `url` and
// `distributor`), takes over a new URL or distributor, requests the user's
// cloud server and refreshes the registration information; the next run
// comes after a random number of whole minutes (10 to 29 after a failed
// refresh, else 60 to 239).
//
// The list refresh (getNewRegServerList) also serves
// CRegServer::restoreRegServerUrl on the thread of a request that found its
// server moved: the first caller claims the refresh under the list lock and
// asks the servers without it; a refresh started less than 300 seconds ago
// (also one still waiting for its answer) answers true at once.
//
// Owned by the registration service; runs on one task thread at a time. The
// last refresh time and the cloud server request count live in memory only.
class CRebalanceTask : public CRegServerTask
{
    Q_OBJECT
    Q_DISABLE_COPY(CRebalanceTask)

public:
    explicit CRebalanceTask(CRegServer *owner);
    ~CRebalanceTask() override;

    // The service's rule (isRebalancerRunnable) on top of the task base's checks.
    bool isRunnable(bool checkExpiry, bool calledFromPerform) const override;
    void performTask() override;

    // Refreshes the stored registration server list from the own server's
    // registration URLs in turn, or from the distributor's default server
    // when the own server is not listed or every URL answers -1009. Any
    // thread; blocks for the requests.
    bool getNewRegServerList();
    // Fetches the list from one server record (its next URL) and stores it;
    // -1001 for a reply without a list or a list that is not taken.
    CRegResult::Code loadAndSaveRegServerList(CRegServerData *record);
    // Asks the own registration server for the balanced server; false for
    // no answer or an unreadable one.
    bool getBalancedRegServerURL(QString &url, QString &distributor);

    // Calls of getNewRegServerList (including those the 300 s rule ends).
    int getNewRegServerListCountForTesting() const { return m_NewListCount.load(); }
    int cloudServerRequestsForTesting() const { return m_CloudServerRequests.load(); }
    // The start of the last refresh; a null time forgets it.
    QDateTime lastListRefreshForTesting() const;
    void setLastListRefreshForTesting(const QDateTime &when);
    // The delay of the last self-scheduled run; -1 for none since the reset.
    qint64 lastDelayForTesting() const { return m_LastDelayMs.load(); }
    void resetLastDelayForTesting() { m_LastDelayMs.store(-1); }
    // The random source of the run delays; null restores CSAES::aes_get_rand.
    static void setRandomSourceForTesting(quint32 (*source)());

private:
    void scheduleNextRun(qint64 delayMs);
    // A fresh random delay of `base` plus (r mod `spread`) whole minutes.
    static qint64 randomMinutes(quint32 spread, quint32 base);
    // Stores a new distributor in one login-data group; false (the old
    // distributor kept in memory and in the row) when it cannot be saved.
    bool saveDistributor(const QString &distributor);

    // Guards m_LastListRefresh; never held while a server is asked.
    mutable QRecursiveMutex m_ListMutex;
    QDateTime m_LastListRefresh;
    std::atomic<int> m_CloudServerRequests {0};
    std::atomic<int> m_NewListCount {0};
    std::atomic<qint64> m_LastDelayMs {-1};
};
