#include <atomic>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtTest>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerAccess.h"
#include "core/NetworkState.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "cryptography/SAES.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "support/RegServerDouble.h"
#include "support/TaskTestUtil.h"
#include "transfer/HTTPImpl.h"
#include "transfer/MultiGetLogTask.h"
#include "transfer/StatisticsPollerTask.h"
#include "support/ExchangeThreadTestUtil.h"
#include "support/TestMain.h"

namespace {

using NS = CNetworkState;

// A network state of the test's own; its slots are protected, so they are
// reached through the meta-object system like a queued call would.
class CNetworkStateProbe : public CNetworkState
{
public:
    explicit CNetworkStateProbe(int delayMs = CheckOnlineDelayMs)
        : CNetworkState(delayMs)
    {
    }

    void onlineStateChanged(bool isInternal)
    {
        QVERIFY(QMetaObject::invokeMethod(
            this, "onOnlineStateChanged", Qt::DirectConnection, Q_ARG(bool, isInternal)));
    }
};

void setConnection(const QString &text)
{
    QVERIFY(CKernel::sSettings()->setSetting(CSetting::SYNC_NETWORK_CONNECTION, text));
}

QString connection()
{
    return CKernel::sSettings()->getSettingAsString(CSetting::SYNC_NETWORK_CONNECTION);
}

int toggles()
{
    return CSpaceManager::instance()->transferToggleCountForTesting();
}

int unschedules()
{
    return CSpaceManager::instance()->transferUnscheduleCountForTesting();
}

int volumeChecks()
{
    return CSpaceManager::instance()->networkVolumeCheckCountForTesting();
}

int wakes()
{
    return CKernel::sRegServer()->justWentOnlineCountForTesting();
}

// The registration-server double that answers the pings; the state pings
// the own server's ping URL, which points at it.
CRegServerDouble &networkStateDouble()
{
    static CRegServerDouble server;
    return server;
}

// Every later ping answered with `result`: 0 as the server answers it, -2000
// by an empty reply (a dropped connection would be sent again by the
// network stack and counted twice), any other as its `intresult`.
// The pings counted so far are forgotten.
bool networkStateServePings(int result)
{
    CRegServerDouble &server = networkStateDouble();
    if (!server.clearFaults())
        return false;
    if (result == -2000 && server.addFault({{"command", "ping"}, {"action", "empty"}, {"count", 1000}}) < 0)
        return false;
    if (result != 0 && result != -2000
        && server.addFault({{"command", "ping"}, {"action", "intresult"}, {"value", result}, {"count", 1000}}) < 0)
        return false;
    return server.clearJournal();
}

// The next ping held by the double until networkStateReleasePings(), then
// answered with an empty reply; the pings after it fail the same way at
// once.
bool networkStateHoldPing()
{
    CRegServerDouble &server = networkStateDouble();
    return server.clearFaults()
        && server.addFault({{"command", "ping"}, {"action", "hold"}, {"then", "empty"}}) >= 0
        && server.addFault({{"command", "ping"}, {"action", "empty"}, {"count", 1000}}) >= 0
        && server.clearJournal();
}

bool networkStateReleasePings()
{
    bool ok = false;
    networkStateDouble().control(QStringLiteral("release"), QVariantMap(), &ok);
    return ok;
}

int networkStateHeldPings()
{
    return networkStateDouble().state().value(QStringLiteral("held"), -1).toInt();
}

// The pings the double received since the last networkStateServePings(),
// under any base path or only under `base`.
int networkStatePings(const QString &base = QString())
{
    int count = 0;
    for (const QVariant &entry : networkStateDouble().journal()) {
        const QVariantMap map = entry.toMap();
        if (map.value(QStringLiteral("page")).toString().isEmpty()
            && map.value(QStringLiteral("command")).toString().isEmpty()
            && (base.isEmpty() || map.value(QStringLiteral("base")).toString() == base))
            ++count;
    }
    return count;
}

// The double's second base path: a request there is an exchange with the
// own server that is not a ping of the ping URL.
const QString kNetworkStateOtherBase = QStringLiteral("/notification/");

// Runs `ping` on this thread and, inside its wait once the double holds the
// ping, calls `whileHeld` (which must not need this thread's loop), then
// releases the ping. This thread stays inside the ping's wait all that
// time, so the ping cannot end by its own time-out meanwhile. What
// `whileHeld` answered; false when it was never called.
bool networkStateWhileHeld(const std::function<bool()> &whileHeld, const std::function<bool()> &ping)
{
    bool answered = false;
    bool called = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (called || networkStateHeldPings() != 1)
            return;
        called = true;
        probe.stop();
        answered = whileHeld();
        networkStateReleasePings();
    });
    probe.start(10);
    ping();
    probe.stop();
    return called && answered;
}

// Delivers what the state relayed to the hub.
void deliverRelays()
{
    QCoreApplication::sendPostedEvents();
}

} // namespace

class TestNetworkState : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Home;
    std::unique_ptr<CFakeClock> m_Clock;

private slots:
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        qputenv("HOME", QFile::encodeName(QDir(m_Home.path()).absolutePath()));
        QVERIFY(CSwitchBoard::instance());
        QVERIFY(CSpaceManager::instance());
        QVERIFY(CKernel::sRegServer());
        // The ping envelope draws random bytes.
        CSAES::aes_sead_openssl(0);
        CRegServerDouble &server = networkStateDouble();
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        CKernel::sRegServer()->setPingUrlForTesting(server.baseUrl());
    }

    void cleanupTestCase()
    {
        // Switching transfers on queues the space manager's statistics
        // poller; the process-wide task manager goes before the space
        // manager at exit, so nothing of it may stay queued (the agent's
        // shut-down unschedules every task in the same way).
        CSpaceManager::instance()->getStatisticsPoller()->unschedule();
        CSpaceManager::instance()->getMultiGetLogTask()->unschedule();
        CKernel::sRegServer()->setPingUrlForTesting(QString());
        networkStateDouble().stop();
    }

    void init()
    {
        resetTaskGates();
        m_Clock.reset(new CFakeClock);
        setConnection(QStringLiteral("any"));
        QVERIFY(networkStateServePings(0));
        CNetworkState::setRegistrationBootedForTesting(1);
        CKernel::sRegServer()->resetJustWentOnlineCountForTesting();
        deliverRelays();
    }

    void cleanup()
    {
        QVERIFY(networkStateReleasePings());
        CNetworkState::setRegistrationBootedForTesting(-1);
        m_Clock.reset();
        resetTaskGates();
    }

    void enumerationsArePublished()
    {
        QCOMPARE(int(NS::SS_Off), 0);
        QCOMPARE(int(NS::SS_On), 1);
        QCOMPARE(int(NS::NS_Offline), 0);
        QCOMPARE(int(NS::NS_Online), 1);
        QCOMPARE(int(NS::NR_NotReachable), 0);
        QCOMPARE(int(NS::NR_WiFi), 1);
        QCOMPARE(int(NS::NC_None), 0);
        QCOMPARE(int(NS::NC_Wifi), 1);
        QCOMPARE(int(NS::NC_Any), 2);
        QCOMPARE(int(NS::NC_Default), 1024);
        const QMetaEnum connections = QMetaEnum::fromType<NS::NetworkConnection>();
        QCOMPARE(connections.valueToKey(NS::NC_Default), "NC_Default");
        QCOMPARE(QMetaEnum::fromType<NS::NetworkReachability>().valueToKey(0), "NR_NotReachable");

        CNetworkStateProbe state;
        QVERIFY(QMetaType::type("CNetworkState::ESyncState") != QMetaType::UnknownType);
        QVERIFY(QMetaType::type("CNetworkState::ENetworkState") != QMetaType::UnknownType);
        QCOMPARE(state.checkOnlineDelayMs(), 2000);
        QCOMPARE(state.checkNetworkReachability(), NS::NR_WiFi);
    }

    void singletonHolder()
    {
        QVERIFY(!NS::isDestroyed());
        NS *state = NS::instance();
        QVERIFY(state);
        QVERIFY(NS::exists());
        QVERIFY(NS::isInitialized());
        QCOMPARE(NS::instance(), state);
    }

    void construction_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("syncState");
        QTest::addColumn<int>("emitted");

        QTest::newRow("none") << "none" << int(NS::SS_Off) << 1;
        QTest::newRow("any") << "any" << int(NS::SS_On) << 0;
        QTest::newRow("wifi") << "wifi" << int(NS::SS_On) << 0;
    }

    void construction()
    {
        QFETCH(QString, setting);
        QFETCH(int, syncState);
        QFETCH(int, emitted);

        setConnection(setting);
        QSignalSpy hubSync(CSwitchBoard::instance(), &CSwitchBoard::doSyncStateChanged);
        QSignalSpy hubRegServer(CSwitchBoard::instance(), &CSwitchBoard::doRegserverStateChanged);
        const int unscheduledBefore = unschedules();
        CNetworkStateProbe state;
        QCOMPARE(int(state.getSyncState()), syncState);
        QCOMPARE(state.getRegServerState(), NS::NS_Online);
        QCOMPARE(state.getNetworkReachability(), NS::NR_WiFi);
        // Relayed through the queue: nothing arrives before the loop runs.
        QCOMPARE(hubSync.count(), 0);
        deliverRelays();
        QCOMPARE(hubSync.count(), emitted);
        if (emitted)
            QCOMPARE(hubSync.at(0).at(0).value<NS::ESyncState>(), NS::SS_Off);
        QCOMPARE(hubRegServer.count(), 0);
        QCOMPARE(unschedules() - unscheduledBefore, emitted);
        QCOMPARE(state.scheduledOnlineChecksForTesting(), 0);
    }

    void checkSyncState_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("syncState");
        QTest::addColumn<int>("regServerState");

        // The agent always determines Wi-Fi, so the server counts as reachable.
        QTest::newRow("none") << "none" << int(NS::SS_Off) << int(NS::NS_Online);
        QTest::newRow("wifi") << "wifi" << int(NS::SS_On) << int(NS::NS_Online);
        QTest::newRow("any") << "any" << int(NS::SS_On) << int(NS::NS_Online);
    }

    void checkSyncState()
    {
        QFETCH(QString, setting);
        QFETCH(int, syncState);
        QFETCH(int, regServerState);

        CNetworkStateProbe state;
        // Start from the opposite values, so each one must be derived.
        state.setSyncState(syncState == NS::SS_On ? NS::SS_Off : NS::SS_On);
        state.setRegServerState(NS::NS_Offline);
        setConnection(setting);
        deliverRelays();
        QSignalSpy hubSync(CSwitchBoard::instance(), &CSwitchBoard::doSyncStateChanged);
        QSignalSpy hubRegServer(CSwitchBoard::instance(), &CSwitchBoard::doRegserverStateChanged);

        state.checkSyncState();
        QCOMPARE(int(state.getSyncState()), syncState);
        QCOMPARE(int(state.getRegServerState()), regServerState);
        deliverRelays();
        QCOMPARE(hubSync.count(), 1);
        QCOMPARE(int(hubSync.at(0).at(0).value<NS::ESyncState>()), syncState);
        QCOMPARE(hubRegServer.count(), 1);
        QCOMPARE(int(hubRegServer.at(0).at(0).value<NS::ENetworkState>()), regServerState);

        // Derived again from the same setting, nothing changes.
        state.checkSyncState();
        deliverRelays();
        QCOMPARE(hubSync.count(), 1);
        QCOMPARE(hubRegServer.count(), 1);
    }

    void setNetworkReachability_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("reachability");
        QTest::addColumn<bool>("scheduled");

        QTest::newRow("none, not reachable") << "none" << 0 << false;
        QTest::newRow("none, wifi") << "none" << 1 << false;
        QTest::newRow("none, other") << "none" << 5 << false;
        QTest::newRow("wifi, not reachable") << "wifi" << 0 << false;
        QTest::newRow("wifi, wifi") << "wifi" << 1 << true;
        QTest::newRow("wifi, other") << "wifi" << 5 << false;
        QTest::newRow("any, not reachable") << "any" << 0 << false;
        QTest::newRow("any, wifi") << "any" << 1 << true;
        QTest::newRow("any, other") << "any" << 5 << true;
    }

    void setNetworkReachability()
    {
        QFETCH(QString, setting);
        QFETCH(int, reachability);
        QFETCH(bool, scheduled);

        CNetworkStateProbe state;
        setConnection(setting);
        // From a different value; losing the network schedules nothing.
        state.setNetworkReachability(NS::NetworkReachability(reachability == 0 ? 5 : 0));
        const int before = state.scheduledOnlineChecksForTesting();
        QCOMPARE(before, reachability == 0 && setting == QLatin1String("any") ? 1 : 0);

        state.setNetworkReachability(NS::NetworkReachability(reachability));
        QCOMPARE(int(state.getNetworkReachability()), reachability);
        QCOMPARE(state.scheduledOnlineChecksForTesting() - before, scheduled ? 1 : 0);
        // The same value again schedules nothing.
        state.setNetworkReachability(NS::NetworkReachability(reachability));
        QCOMPARE(state.scheduledOnlineChecksForTesting() - before, scheduled ? 1 : 0);
    }

    void scheduledCheckRuns()
    {
        CNetworkStateProbe state(5);
        state.setRegServerState(NS::NS_Offline);
        QVERIFY(networkStateServePings(0));
        m_Clock->advance(2000);
        state.setNetworkReachability(NS::NR_NotReachable);
        state.setNetworkReachability(NS::NR_WiFi);
        QCOMPARE(state.scheduledOnlineChecksForTesting(), 1);
        QCOMPARE(networkStatePings(), 0);
        // The check runs from the event loop, later.
        QTRY_COMPARE(networkStatePings(), 1);
        // The answer reaches the state from the exchange thread, later still.
        QTRY_COMPARE(state.getRegServerState(), NS::NS_Online);
    }

    void toggleSynchronization_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");

        QTest::newRow("none") << "none" << "any";
        QTest::newRow("any") << "any" << "none";
        QTest::newRow("wifi") << "wifi" << "none";
    }

    void toggleSynchronization()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);

        CNetworkStateProbe state;
        setConnection(before);
        QVERIFY(state.toggleSynchronization());
        QCOMPARE(connection(), after);
    }

    void unchangedValues()
    {
        CNetworkStateProbe state;
        QSignalSpy sync(&state, &CNetworkState::doSyncStateChanged);
        QSignalSpy regServer(&state, &CNetworkState::doRegserverStateChanged);
        const int toggled = toggles();
        const int unscheduled = unschedules();

        state.setSyncState(NS::SS_On);
        state.setNetworkReachability(NS::NR_WiFi);
        m_Clock->advance(3000);
        state.setRegServerState(NS::NS_Online);
        QCOMPARE(sync.count(), 0);
        QCOMPARE(regServer.count(), 0);
        QCOMPARE(state.scheduledOnlineChecksForTesting(), 0);
        QCOMPARE(toggles(), toggled);
        QCOMPARE(unschedules(), unscheduled);
        QCOMPARE(wakes(), 0);

        // ... but the unchanged report moved the last check time.
        m_Clock->advance(1999);
        QVERIFY(state.pingNetwork(QStringLiteral("alice"), true));
        QCOMPARE(networkStatePings(), 0);
        m_Clock->advance(1);
        QVERIFY(state.pingNetwork(QStringLiteral("alice"), true));
        QCOMPARE(networkStatePings(), 1);
    }

    void waitABitWithPing()
    {
        CNetworkStateProbe state;
        m_Clock->advance(5000);
        state.waitABitWithPing();
        m_Clock->advance(1500);
        QVERIFY(state.pingNetwork(QStringLiteral("alice"), true));
        QCOMPARE(networkStatePings(), 0);
        m_Clock->advance(500);
        QVERIFY(state.pingNetwork(QStringLiteral("alice"), true));
        QCOMPARE(networkStatePings(), 1);
    }

    void pingResult_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("regServerState");

        QTest::newRow("answered") << 0 << int(NS::NS_Online);
        QTest::newRow("network failure") << -2000 << int(NS::NS_Offline);
        QTest::newRow("server error") << -1 << int(NS::NS_Online);
        QTest::newRow("other server error") << -1999 << int(NS::NS_Online);
    }

    void pingResult()
    {
        QFETCH(int, result);
        QFETCH(int, regServerState);

        CNetworkStateProbe state;
        // Start from the opposite state.
        state.setRegServerState(regServerState == NS::NS_Online ? NS::NS_Offline : NS::NS_Online);
        deliverRelays();
        QSignalSpy hubRegServer(CSwitchBoard::instance(), &CSwitchBoard::doRegserverStateChanged);
        QVERIFY(networkStateServePings(result));
        m_Clock->advance(2000);
        // "alice" has no stored registration: a ping that selected her would
        // put the pre-login data in place under whoever uses the registration.
        const int resets = CKernel::sRegServer()->resetPreLoginRegDataCountForTesting();

        QCOMPARE(int(state.pingNetwork(QStringLiteral("alice"), true)), int(regServerState == NS::NS_Online));
        QCOMPARE(networkStatePings(), 1);
        QCOMPARE(int(state.getRegServerState()), regServerState);
        QCOMPARE(CKernel::sRegServer()->resetPreLoginRegDataCountForTesting(), resets);
        deliverRelays();
        QCOMPARE(hubRegServer.count(), 1);
        QCOMPARE(int(hubRegServer.at(0).at(0).value<NS::ENetworkState>()), regServerState);
    }

    void pingThrottle_data()
    {
        QTest::addColumn<int>("result");

        QTest::newRow("answered") << 0;
        QTest::newRow("network failure") << -2000;
    }

    void pingThrottle()
    {
        QFETCH(int, result);
        const bool online = result != -2000;

        CNetworkStateProbe state;
        QVERIFY(networkStateServePings(result));
        m_Clock->advance(2000);
        QCOMPARE(state.pingNetwork(QStringLiteral("alice"), true), online);
        QCOMPARE(networkStatePings(), 1);

        // Within 2 s the second forced ping sends nothing and answers what the
        // first left, even when the server now would answer differently.
        QVERIFY(networkStateServePings(online ? -2000 : 0));
        m_Clock->advance(1999);
        QCOMPARE(state.pingNetwork(QStringLiteral("alice"), true), online);
        QCOMPARE(networkStatePings(), 0);

        m_Clock->advance(1);
        QCOMPARE(state.pingNetwork(QStringLiteral("alice"), true), !online);
        QCOMPARE(networkStatePings(), 1);
    }

    void pingOnlyWhenForcedOrOffline_data()
    {
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<int>("pings");

        QTest::newRow("online, not forced") << false << false << 0;
        QTest::newRow("online, forced") << true << false << 1;
        QTest::newRow("offline, not forced") << false << true << 1;
        QTest::newRow("offline, forced") << true << true << 1;
    }

    void pingOnlyWhenForcedOrOffline()
    {
        QFETCH(bool, force);
        QFETCH(bool, offline);
        QFETCH(int, pings);

        CNetworkStateProbe state;
        if (offline)
            state.setRegServerState(NS::NS_Offline);
        m_Clock->advance(2000);
        QVERIFY(state.pingNetwork(QStringLiteral("alice"), force));
        QCOMPARE(networkStatePings(), pings);
    }

    void pingSendsNothing_data()
    {
        QTest::addColumn<bool>("booted");
        QTest::addColumn<int>("appState");

        QTest::newRow("registration not booted") << false << int(CTask::AppStateRunning);
        QTest::newRow("stopping") << true << int(CTask::AppStateStopping);
        QTest::newRow("stopped") << true << int(CTask::AppStateStopped);
    }

    void pingSendsNothing()
    {
        QFETCH(bool, booted);
        QFETCH(int, appState);

        CNetworkStateProbe state;
        state.setRegServerState(NS::NS_Offline);
        m_Clock->advance(5000);
        CNetworkState::setRegistrationBootedForTesting(booted ? 1 : 0);
        CTask::setApplicationState(CTask::ApplicationState(appState));
        QVERIFY(state.pingNetwork(QStringLiteral("alice"), true));
        QCOMPARE(networkStatePings(), 0);
        QCOMPARE(state.getRegServerState(), NS::NS_Offline);
    }

    void goingOnlineWakesWork()
    {
        CNetworkStateProbe state;
        state.setRegServerState(NS::NS_Offline);
        QCOMPARE(wakes(), 0);
        const int toggled = toggles();

        state.setRegServerState(NS::NS_Online);
        QCOMPARE(wakes(), 1);
        QCOMPARE(toggles(), toggled + 1);
        state.setRegServerState(NS::NS_Online);
        QCOMPARE(wakes(), 1);
        QCOMPARE(toggles(), toggled + 1);
        // Going offline wakes nothing.
        state.setRegServerState(NS::NS_Offline);
        QCOMPARE(wakes(), 1);
        QCOMPARE(toggles(), toggled + 1);
    }

    void syncStateTogglesTransfers()
    {
        CNetworkStateProbe state;
        const int toggled = toggles();
        const int unscheduled = unschedules();
        QSignalSpy sync(&state, &CNetworkState::doSyncStateChanged);

        state.setSyncState(NS::SS_Off);
        QCOMPARE(unschedules(), unscheduled + 1);
        QCOMPARE(toggles(), toggled);
        state.setSyncState(NS::SS_On);
        QCOMPARE(toggles(), toggled + 1);
        QCOMPARE(unschedules(), unscheduled + 1);
        QCOMPARE(sync.count(), 2);
        QCOMPARE(sync.at(0).at(0).value<NS::ESyncState>(), NS::SS_Off);
        QCOMPARE(sync.at(1).at(0).value<NS::ESyncState>(), NS::SS_On);
    }

    // The ping runs on the registration exchange thread; the failed one
    // schedules a follow-up, which runs from the loop and pings once more.
    void externalCheckSchedulesOneFollowUp()
    {
        CNetworkStateProbe state(5);
        state.setRegServerState(NS::NS_Offline);
        QVERIFY(networkStateServePings(-2000));
        const int volumes = volumeChecks();
        m_Clock->advance(3000);

        state.onlineStateChanged(false);
        // Let the throttle pass right after the first ping, before the
        // follow-up's, which comes later on the same line.
        CFakeClock *clock = m_Clock.get();
        CRegExchangeTurn::instance()->runOnExchangeThread([clock] { clock->advance(3000); });
        QCOMPARE(volumeChecks(), volumes + 1);
        QTRY_COMPARE_WITH_TIMEOUT(networkStatePings(), 2, 60000);
        QVERIFY(ExchangeThreadTestUtil::drain());
        QCOMPARE(state.scheduledOnlineChecksForTesting(), 1);
        QCOMPARE(volumeChecks(), volumes + 2);
        QCOMPARE(state.getRegServerState(), NS::NS_Offline);
    }

    void checkOutcomes_data()
    {
        QTest::addColumn<bool>("internal");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("scheduled");

        QTest::newRow("external, failed") << false << -2000 << 1;
        QTest::newRow("external, answered") << false << 0 << 0;
        QTest::newRow("internal, failed") << true << -2000 << 0;
        QTest::newRow("internal, answered") << true << 0 << 0;
    }

    void checkOutcomes()
    {
        QFETCH(bool, internal);
        QFETCH(int, result);
        QFETCH(int, scheduled);

        CNetworkStateProbe state;
        state.setRegServerState(NS::NS_Offline);
        QVERIFY(networkStateServePings(result));
        m_Clock->advance(2000);
        state.onlineStateChanged(internal);
        // The main thread does not wait for the ping.
        QVERIFY(ExchangeThreadTestUtil::drain());
        QCOMPARE(networkStatePings(), 1);
        QCOMPARE(state.scheduledOnlineChecksForTesting(), scheduled);
    }

    void volumeCheckThrottled()
    {
        CNetworkStateProbe state;
        const int volumes = volumeChecks();
        // Each check's ping ends before the next check (a check while one
        // runs returns at once).
        m_Clock->advance(1999);
        state.onlineStateChanged(true);
        QVERIFY(ExchangeThreadTestUtil::drain());
        QCOMPARE(volumeChecks(), volumes);
        m_Clock->advance(1);
        state.onlineStateChanged(true);
        QVERIFY(ExchangeThreadTestUtil::drain());
        QCOMPARE(volumeChecks(), volumes + 1);
        state.onlineStateChanged(true);
        QVERIFY(ExchangeThreadTestUtil::drain());
        QCOMPARE(volumeChecks(), volumes + 1);
    }

    void nestedCheckReturnsAtOnce()
    {
        CNetworkStateProbe state;
        state.setRegServerState(NS::NS_Offline);
        QVERIFY(networkStateServePings(0));
        const int volumes = volumeChecks();
        m_Clock->advance(3000);
        std::atomic<int> nested {0};
        // The ping's report arrives on the exchange thread while the check
        // runs.
        connect(&state, &CNetworkState::doRegserverStateChanged, &state,
            [&](CNetworkState::ENetworkState) {
                ++nested;
                m_Clock->advance(3000);
                state.onlineStateChanged(false);
            },
            Qt::DirectConnection);

        state.onlineStateChanged(false);
        QVERIFY(ExchangeThreadTestUtil::drain());
        QCOMPARE(nested.load(), 1);
        QCOMPARE(networkStatePings(), 1);
        QCOMPARE(volumeChecks(), volumes + 1);
        QCOMPARE(state.scheduledOnlineChecksForTesting(), 0);
        QCOMPARE(state.getRegServerState(), NS::NS_Online);
    }

    // The mutex is free while a ping waits: inside this thread's ping, held
    // by the double, another thread asks for a ping, reads the state and
    // holds the pings back, and is through before this thread's wait goes
    // on; its ping call sends nothing and answers the state as it stands.
    void serverThatNeverAnswers()
    {
        CNetworkStateProbe state;
        QVERIFY(networkStateHoldPing());
        m_Clock->advance(2000);

        std::atomic<int> second {-1};
        std::atomic<int> seen {-1};
        std::unique_ptr<QThread> other(QThread::create([&] {
            second.store(state.pingNetwork(QStringLiteral("alice"), true) ? 1 : 0);
            seen.store(int(state.getRegServerState()));
            state.waitABitWithPing();
        }));
        const bool otherDoneWhileHeld = networkStateWhileHeld(
            [&] {
                other->start();
                return other->wait(60000);
            },
            [&] { return state.pingNetwork(QStringLiteral("alice"), true); });

        QVERIFY(other->wait(60000));
        QVERIFY(otherDoneWhileHeld);
        QCOMPARE(second.load(), 1);
        QCOMPARE(seen.load(), int(NS::NS_Online));
        QCOMPARE(networkStatePings(), 1);
        QCOMPARE(state.getRegServerState(), NS::NS_Offline);
    }

    // A failed exchange with the own server on another thread while this
    // thread's ping of the same state is held by the double: the exchange
    // ends without waiting for the ping (it only asks for one), the held
    // ping ends once released, and the ping asked for adds none. Before, the
    // exchange's reply slot pinged itself and waited for the mutex that the
    // held ping kept.
    void failedExchangeBesideHeldPing()
    {
        NS *state = NS::instance();
        state->setRegServerState(NS::NS_Online);
        CRegServerDouble &server = networkStateDouble();
        const QString pingBase = QUrl(server.baseUrl()).path();
        QVERIFY(server.clearFaults());
        QVERIFY(server.addFault({{"command", "ping"}, {"base", pingBase}, {"action", "hold"}, {"then", "empty"}}) >= 0);
        QVERIFY(server.addFault({{"command", "ping"}, {"base", pingBase}, {"action", "empty"}, {"count", 1000}}) >= 0);
        QVERIFY(server.addFault(
                    {{"command", "ping"}, {"base", kNetworkStateOtherBase}, {"action", "stall"}, {"count", 1000}})
            >= 0);
        QVERIFY(server.clearJournal());
        m_Clock->advance(3000);

        std::atomic<int> exchanged {1};
        std::atomic<int> exchangeError {-1};
        const QString otherUrl = QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(kNetworkStateOtherBase);
        std::unique_ptr<QThread> exchanger(QThread::create([&] {
            {
                CRegServerAccess access;
                access.setup(CKernel::sRegServer()->getRegServerName(), QStringLiteral("regserver::NetworkState"),
                    CTransferUrl::fromEncoded(otherUrl.toUtf8()), QString());
                CXMLReader reader;
                exchanged.store(int(access.sendPlainRequest(QString(), nullptr, QByteArray(), nullptr, &reader, 400)));
                exchangeError.store(int(access.getLastTransfer().getStatus().error()));
            }
            CHTTPImpl::releaseThreadNAM();
        }));
        bool pinged = true;
        const bool exchangeDoneWhileHeld = networkStateWhileHeld(
            [&] {
                exchanger->start();
                return exchanger->wait(60000);
            },
            [&] { return pinged = state->pingNetwork(QString(), true); });

        QVERIFY(exchanger->wait(60000));
        QVERIFY(exchangeDoneWhileHeld);
        QCOMPARE(exchanged.load(), int(CRegResult::ConnectionFailed));
        QCOMPARE(exchangeError.load(), int(QNetworkReply::TimeoutError));
        QVERIFY(!pinged);
        QCoreApplication::sendPostedEvents(state);
        QCOMPARE(networkStatePings(pingBase), 1);
        QCOMPARE(state->getRegServerState(), NS::NS_Offline);
    }

    // A failed exchange asks for a forced ping; it is sent later on the
    // registration exchange thread, and the requests made before it runs
    // make one.
    void requestedPingRunsLater()
    {
        CNetworkStateProbe state;
        QVERIFY(networkStateServePings(-2000));
        m_Clock->advance(2000);
        // A second queued ping would find the throttle passed again.
        connect(&state, &CNetworkState::doRegserverStateChanged, &state,
            [&](CNetworkState::ENetworkState) { m_Clock->advance(3000); }, Qt::DirectConnection);
        {
            // The exchange thread is busy with another exchange meanwhile.
            ExchangeThreadTestUtil::CGate busy;
            state.requestPing();
            state.requestPing();
            QCOMPARE(networkStatePings(), 0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(networkStatePings(), 1, 60000);
        QVERIFY(ExchangeThreadTestUtil::drain());
        QCOMPARE(state.getRegServerState(), NS::NS_Offline);
        QCOMPARE(networkStatePings(), 1);
        // Once it ran, a new request pings again.
        state.requestPing();
        QTRY_COMPARE_WITH_TIMEOUT(networkStatePings(), 2, 60000);
    }
};

KM_TEST_MAIN(TestNetworkState)
#include "tst_networkstate.moc"
