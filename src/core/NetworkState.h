#pragma once

// CNetworkState: the one place that knows whether the agent may synchronise
// and whether the registration server can be reached. Tasks ask it before
// they run (pollers, uploads and downloads need synchronisation on; the
// invitation sender and the key repository need the registration server
// online). It pings the registration server on request, never within 2 s of
// the last report on the server's state, and wakes the waiting work when the
// server comes back online.
//
//   setting "sync-network-connection" --checkSyncState--> sync state,
//                                                         reachability,
//                                                         reg-server state
//   pingNetwork --CRegistration::pingRegServer--> setRegServerState
//   requestPing (a failed exchange, any thread) --> pingNetwork on the
//                                                   registration exchange thread
//   online check (timer, main thread) --> the same
//   setRegServerState(NS_Online) --> CRegServer::justWentOnline,
//                                    space manager toggles transfer tasks
//
// Created on the first instance() during boot on the main thread; one per
// process, held as CNetworkStateSingleton. Any thread calls in. Both signals
// are relayed, queued, to the signal hub, so listeners hear them in the main
// event loop.
//
// The mutex is never held while a ping waits: a ping is decided and marked
// under it, sent without it, and its outcome applied under it again. While
// one ping is under way every other caller gets the state as it stands.

#include <atomic>
#include <functional>

#include <QDateTime>
#include <QObject>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include "kernel/Kernel.h"

class CNetworkState : public QObject, public CKernel
{
    Q_OBJECT
    Q_DISABLE_COPY(CNetworkState)

public:
    enum ESyncState {
        SS_Off = 0, // transfers stop
        SS_On = 1,
    };
    Q_ENUM(ESyncState)

    enum ENetworkState {
        NS_Offline = 0, // the registration server does not answer
        NS_Online = 1,
    };
    Q_ENUM(ENetworkState)

    // Any value other than the two named is some other kind of connection.
    enum NetworkReachability {
        NR_NotReachable = 0,
        NR_WiFi = 1, // what the agent always determines
    };
    Q_ENUM(NetworkReachability)

    // The value type of "sync-network-connection" and
    // "download-network-connection" ("none", "wifi", "any"), and of a Space's
    // own download connection, where NC_Default means the agent-wide setting.
    enum NetworkConnection {
        NC_None = 0,
        NC_Wifi = 1,
        NC_Any = 2,
        NC_Default = 1024,
    };
    Q_ENUM(NetworkConnection)

    // How long a failed online check waits before it looks again.
    static constexpr int CheckOnlineDelayMs = 2000;
    // No ping within this time of the last report on the server's state.
    static constexpr qint64 RegServerCheckThrottleMs = 2000;
    // Spaces on network volumes are checked at most this often.
    static constexpr qint64 VolumeCheckThrottleMs = 2000;

    // Created on the first call; null once destroyed at exit.
    static CNetworkState *instance();
    static bool exists();
    static bool isDestroyed();
    static bool isInitialized() { return exists(); }

    // On the main thread (or the kernel's). `checkOnlineDelayMs` is the wait
    // before a scheduled online check; tests shorten it.
    explicit CNetworkState(int checkOnlineDelayMs = CheckOnlineDelayMs);
    ~CNetworkState() override;

    // Lock-free reads.
    ESyncState getSyncState() const { return ESyncState(m_SyncState.load()); }
    NetworkReachability getNetworkReachability() const
    {
        return NetworkReachability(m_NetworkReachability.load());
    }
    ENetworkState getRegServerState() const;

    void setSyncState(ESyncState state);
    void setNetworkReachability(NetworkReachability reachability);
    // Moves the last check time also when the state does not change.
    void setRegServerState(ENetworkState state);

    // Derives the three values from "sync-network-connection".
    void checkSyncState();
    // "none" becomes "any", anything else "none"; the result of storing it.
    bool toggleSynchronization();
    NetworkReachability checkNetworkReachability() const;
    // Whether the registration server is taken as online; pings it first
    // when a ping is due and none is under way (the ping waits up to
    // 5000 ms, without the mutex). A caller that comes while another
    // caller's ping waits is answered at once with the state as it stands.
    // The ping goes to the server of the registration in use: it carries no
    // account, so `userName` selects nothing.
    bool pingNetwork(const QString &userName, bool force);
    // Any thread: a forced ping, run later on the registration exchange
    // thread (after the exchange that may be there: the main thread never
    // waits for a server). A failed exchange asks for it instead of pinging
    // in its reply slot, where its thread may still hold its registration
    // request.
    void requestPing();
    // No ping for the next 2 s.
    void waitABitWithPing();

    int checkOnlineDelayMs() const { return m_CheckOnlineDelayMs; }
    // Online checks scheduled so far (each runs once, checkOnlineDelayMs later).
    int scheduledOnlineChecksForTesting() const { return m_ScheduledChecks.load(); }
    // 1 or 0 overrides the start-up controller's "registration booted"; -1
    // asks the controller again.
    static void setRegistrationBootedForTesting(int booted);

signals:
    void doSyncStateChanged(CNetworkState::ESyncState);
    void doRegserverStateChanged(CNetworkState::ENetworkState state);

protected slots:
    // An online check; an external one (not `isInternal`) whose ping fails
    // schedules one follow-up, which schedules none.
    void onOnlineStateChanged(bool isInternal = false);
    void onCheckOnline();

private:
    static bool isRegistrationBooted();
    // Runs `work` on the registration exchange thread; the destructor waits
    // for what is handed over and not done yet (its queue drops what it never
    // runs).
    void runOffMainThread(std::function<void()> work);
    void onlineCheckPing(bool isInternal);
    void scheduleCheckOnline();
    // Stores the state and moves the last check time; `endsPing` also ends
    // the ping under way, in the same step.
    void reportRegServerState(ENetworkState state, bool endsPing);

    // Set in the constructor:
    const int m_CheckOnlineDelayMs;
    // Read and written without the mutex:
    std::atomic<int> m_SyncState {SS_On};
    std::atomic<int> m_NetworkReachability {NR_WiFi};
    std::atomic<int> m_ScheduledChecks {0};
    // A requested ping is queued and has not run yet.
    std::atomic<bool> m_PingRequested {false};
    // Work handed to the exchange thread and not ended yet.
    QMutex m_HandedMutex;
    QWaitCondition m_HandedDone;
    int m_Handed = 0;

    // Held only for reads and writes of the values below, never across a
    // ping or a call out.
    mutable QMutex m_Mutex;
    // Guarded by m_Mutex:
    ENetworkState m_RegServerState = NS_Online;
    // An online check runs (no nested checks).
    bool m_Checking = false;
    // A ping has been sent and its outcome is not applied yet.
    bool m_Pinging = false;
    QDateTime m_LastRegServerCheck;
    QDateTime m_LastVolumeCheck;
};

// The type kept in the process-wide holder; adds nothing.
class CNetworkStateSingleton : public CNetworkState
{
public:
    CNetworkStateSingleton() = default;
    ~CNetworkStateSingleton() override = default;
};
