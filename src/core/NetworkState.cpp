/*
 * Derives the synchronisation and reachability state from one setting and from pings to the
 * registration server, and passes changes on to the space manager, the registration server object
 * and the signal hub. The setters act only on a real change, so repeated reports cause no repeated
 * wake-ups. A ping takes three steps: pingNetwork() claims it under the mutex, sends it unlocked,
 * and reportRegServerState() stores the outcome and frees the claim. Online checks that start on
 * the main thread are handed to the exchange thread, and the destructor waits for such work to
 * end.
 */
#include "core/NetworkState.h"

#include <memory>

#include <QCoreApplication>
#include <QGlobalStatic>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "core/SpaceManager.h"
#include "core/SwitchBoard.h"
#include "core/Task.h"
#include "db/TransferUrl.h"
#include "kernel/Global.h"
#include "kernel/LockWatch.h"
#include "kernel/Settings.h"
#include "kernel/StartUpController.h"
#include "misc/Clock.h"

Q_GLOBAL_STATIC(CNetworkStateSingleton, kmNetworkState)

namespace {
// -1: ask the start-up controller.
std::atomic<int> g_NetworkStateBootedOverride {-1};
// What CRegistration::pingRegServer() answers on a network failure.
constexpr int NetworkStatePingNetworkFailure = -2000;

bool networkStateOnMainThread()
{
    // Without an application object there is no main thread to compare with; the answer is then
    // false and an online check pings in the calling thread.
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}
} // namespace

CNetworkState *CNetworkState::instance()
{
    return kmNetworkState();
}

bool CNetworkState::exists()
{
    return kmNetworkState.exists() && !kmNetworkState.isDestroyed();
}

bool CNetworkState::isDestroyed()
{
    return kmNetworkState.isDestroyed();
}

CNetworkState::CNetworkState(int checkOnlineDelayMs)
    : QObject(nullptr)
    , m_CheckOnlineDelayMs(checkOnlineDelayMs)
{
    // Both checks count as just done, so neither a ping nor a volume check happens in the first 2
    // s.
    const QDateTime now = CClock::instance()->now();
    m_LastRegServerCheck = now;
    m_LastVolumeCheck = now;

    KM_ASSERT(kmCheckMainThreadOrKernelMainThread());
    // Queued connections copy their arguments, which needs the types registered under the very
    // names that the signal signatures use.
    qRegisterMetaType<CNetworkState::ESyncState>("CNetworkState::ESyncState");
    qRegisterMetaType<CNetworkState::ENetworkState>("CNetworkState::ENetworkState");

    if (CSwitchBoard *hub = CSwitchBoard::instance()) {
        bool connected = connect(this, SIGNAL(doSyncStateChanged(CNetworkState::ESyncState)), hub,
            SIGNAL(doSyncStateChanged(CNetworkState::ESyncState)), Qt::QueuedConnection);
        KM_ASSERT(connected);
        connected = connect(this, SIGNAL(doRegserverStateChanged(CNetworkState::ENetworkState)), hub,
            SIGNAL(doRegserverStateChanged(CNetworkState::ENetworkState)), Qt::QueuedConnection);
        KM_ASSERT(connected);
    }

    // Comes last because it can emit signals, which need the connections above. With the
    // connection "any" the results equal the member defaults and nothing is emitted.
    checkSyncState();
}

CNetworkState::~CNetworkState()
{
    // A ping still handed over uses this object: it ends within its own
    // bound (or is dropped unrun when the exchange thread stops).
    QMutexLocker locker(&m_HandedMutex);
    // A loop, because wait() may return while work is still counted. It releases m_HandedMutex
    // while it sleeps; otherwise the count could not fall.
    while (m_Handed > 0)
        m_HandedDone.wait(&m_HandedMutex);
}

void CNetworkState::runOffMainThread(std::function<void()> work)
{
    {
        QMutexLocker locker(&m_HandedMutex);
        // Counted before the work is queued, so the destructor cannot see zero while an item is on
        // its way.
        ++m_Handed;
    }
    // Ends the hand-over when the item is done or dropped unrun, whichever
    // happens to it.
    const std::shared_ptr<void> handed(nullptr, [this](void *) {
        QMutexLocker locker(&m_HandedMutex);
        // Done under the mutex, so the destructor cannot go on to destroy the wait condition
        // before wakeAll() has returned.
        if (--m_Handed == 0)
            m_HandedDone.wakeAll();
    });
    // The lambda captures `handed` only to keep a copy alive: the deleter runs when the last copy
    // goes, which a shared_ptr does even for a null pointer.
    CRegExchangeTurn::instance()->runOnExchangeThread([handed, work] { work(); });
}

CNetworkState::ENetworkState CNetworkState::getRegServerState() const
{
    CWatchedMutexLocker locker(&m_Mutex, "network state");
    return m_RegServerState;
}

void CNetworkState::setSyncState(ESyncState state)
{
    // exchange() reads and writes in one step, so when several threads set the same state only one
    // of them sees a change and goes on to emit it and switch the transfers.
    const int old = m_SyncState.exchange(state);
    if (old == state)
        return;
    emit doSyncStateChanged(state);
    if (!CSpaceManager::exists())
        return;
    if (state == SS_On)
        CSpaceManager::instance()->toggleTransferTasks();
    else
        CSpaceManager::instance()->unscheduleTransferTasks();
}

void CNetworkState::setNetworkReachability(NetworkReachability reachability)
{
    const int old = m_NetworkReachability.exchange(reachability);
    if (old == reachability)
        return;
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return;
    const auto connection
        = NetworkConnection(settings->getSettingAsInt(CSetting::SYNC_NETWORK_CONNECTION));
    // Looks again only where the setting allows the network now in use: "wifi" needs NR_WiFi,
    // "any" takes everything but NR_NotReachable, "none" takes nothing.
    if (connection != NC_None && reachability != NR_NotReachable
        && (connection != NC_Wifi || reachability == NR_WiFi))
        scheduleCheckOnline();
}

void CNetworkState::setRegServerState(ENetworkState state)
{
    reportRegServerState(state, false);
}

void CNetworkState::reportRegServerState(ENetworkState state, bool endsPing)
{
    {
        CWatchedMutexLocker locker(&m_Mutex, "network state");
        // Set before the early return below, since the 2 s pause in pingNetwork() counts from the
        // last report, changed or not.
        m_LastRegServerCheck = CClock::instance()->now();
        // Freed in the same locked step that stores the state, so no caller can see the ping as
        // ended and still read the old state. setRegServerState() passes false, so a report from
        // elsewhere leaves a running ping's claim alone.
        if (endsPing)
            m_Pinging = false;
        if (m_RegServerState == state)
            return;
        m_RegServerState = state;
    }
    // Outside the mutex: the woken work and the listeners may call back.
    if (state == NS_Online) {
        if (CRegServer *regServer = CKernel::sRegServer())
            regServer->justWentOnline();
        if (CSpaceManager::exists())
            CSpaceManager::instance()->toggleTransferTasks();
    }
    emit doRegserverStateChanged(state);
}

void CNetworkState::checkSyncState()
{
    const NetworkReachability reachability = checkNetworkReachability();
    setNetworkReachability(reachability);
    CSettings *settings = CKernel::sSettings();
    const auto connection = settings
        ? NetworkConnection(settings->getSettingAsInt(CSetting::SYNC_NETWORK_CONNECTION))
        : NC_Any;
    if (connection == NC_Wifi) {
        setSyncState(reachability == NR_WiFi ? SS_On : SS_Off);
        setRegServerState(reachability == NR_WiFi ? NS_Online : NS_Offline);
    } else {
        // "none" stops the transfers here, yet the registration server still counts as online
        // while a network is reachable.
        setSyncState(connection == NC_Any ? SS_On : SS_Off);
        setRegServerState(reachability != NR_NotReachable ? NS_Online : NS_Offline);
    }
}

bool CNetworkState::toggleSynchronization()
{
    CSettings *settings = CKernel::sSettings();
    if (!settings)
        return false;
    const auto connection
        = NetworkConnection(settings->getSettingAsInt(CSetting::SYNC_NETWORK_CONNECTION));
    // The earlier choice is not remembered: "wifi" becomes "none", and the next toggle gives
    // "any".
    return settings->setSetting(
        CSetting::SYNC_NETWORK_CONNECTION, qint64(connection == NC_None ? NC_Any : NC_None));
}

CNetworkState::NetworkReachability CNetworkState::checkNetworkReachability() const
{
    return NR_WiFi;
}

bool CNetworkState::isRegistrationBooted()
{
    const int override = g_NetworkStateBootedOverride.load();
    if (override >= 0)
        return override != 0;
    const IStartUpController *controller = CKernel::startUp();
    return controller && controller->isRegistrationBooted();
}

void CNetworkState::setRegistrationBootedForTesting(int booted)
{
    g_NetworkStateBootedOverride.store(booted);
}

bool CNetworkState::pingNetwork(const QString &userName, bool force)
{
    Q_UNUSED(userName)
    CRegServer *regServer = CKernel::sRegServer();
    {
        CWatchedMutexLocker locker(&m_Mutex, "network state");
        // Before the registration has booted, or when the application is not running, the answer
        // is true whatever the stored state, and no ping is sent.
        if (!CTask::isApplicationRunning() || !isRegistrationBooted())
            return true;
        const QDateTime now = CClock::instance()->now();
        // `force` lifts only the need for an offline state, not the pause. With the last report
        // 1500 ms ago even a forced call sends nothing; from 2000 ms on a forced one does, and an
        // unforced one does if the state is offline.
        const bool due = (force || m_RegServerState == NS_Offline)
            && m_LastRegServerCheck.msecsTo(now) >= RegServerCheckThrottleMs;
        if (!due || !regServer || m_Pinging)
            return m_RegServerState == NS_Online;
        m_Pinging = true;
    }
    CRegistration registration(regServer->getRegServerName());
    registration.setURL(regServer->getPingUrl());
    const int result = registration.pingRegServer();
    // Any answer, a server error included, shows the server is there.
    reportRegServerState(result == NetworkStatePingNetworkFailure ? NS_Offline : NS_Online, true);
    // Read again instead of derived from `result`, since another thread may have reported a newer
    // state meanwhile.
    return getRegServerState() == NS_Online;
}

void CNetworkState::requestPing()
{
    // One queued request stands for all that come before it runs.
    if (m_PingRequested.exchange(true))
        return;
    runOffMainThread([this] {
        // Cleared before the ping, so a request made while this one runs is queued anew instead of
        // being swallowed.
        m_PingRequested.store(false);
        CRegServer *regServer = CKernel::sRegServer();
        pingNetwork(regServer ? regServer->getRegUserName() : QString(), true);
    });
}

void CNetworkState::waitABitWithPing()
{
    CWatchedMutexLocker locker(&m_Mutex, "network state");
    m_LastRegServerCheck = CClock::instance()->now();
}

void CNetworkState::onOnlineStateChanged(bool isInternal)
{
    bool checkVolumes = false;
    {
        CWatchedMutexLocker locker(&m_Mutex, "network state");
        // Lets in one online check at a time. Each path that sets m_Checking must end in
        // onlineCheckPing(), which clears it; otherwise later checks would all return here.
        if (m_Checking)
            return;
        const QDateTime now = CClock::instance()->now();
        if (CSpaceManager::exists() && m_LastVolumeCheck.msecsTo(now) >= VolumeCheckThrottleMs) {
            checkVolumes = true;
            m_LastVolumeCheck = now;
        }
        m_Checking = true;
    }
    if (checkVolumes)
        CSpaceManager::instance()->checkNetworkVolumeSpaces();
    if (networkStateOnMainThread()) {
        // The main thread never waits for a server.
        runOffMainThread([this, isInternal] { onlineCheckPing(isInternal); });
        return;
    }
    onlineCheckPing(isInternal);
}

void CNetworkState::onlineCheckPing(bool isInternal)
{
    CRegServer *regServer = CKernel::sRegServer();
    const bool ok = pingNetwork(regServer ? regServer->getRegUserName() : QString(), false);
    if (!ok && !isInternal)
        scheduleCheckOnline();
    CWatchedMutexLocker locker(&m_Mutex, "network state");
    m_Checking = false;
}

void CNetworkState::onCheckOnline()
{
    onOnlineStateChanged(true);
}

void CNetworkState::scheduleCheckOnline()
{
    m_ScheduledChecks.fetch_add(1);
    // The timer must run in this object's thread: a task thread has no event
    // loop of its own.
    const int delay = m_CheckOnlineDelayMs;
    // Runs the lambda at once if the caller is already in this object's thread, else queues it
    // there. With `this` as the context, both the queued call and the timer are dropped when the
    // object is destroyed.
    QMetaObject::invokeMethod(
        this, [this, delay] { QTimer::singleShot(delay, this, &CNetworkState::onCheckOnline); },
        Qt::AutoConnection);
}
