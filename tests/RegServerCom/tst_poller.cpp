#include <atomic>
#include <memory>

#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include "IniFile/XMLReader.h"
#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerPollerTask.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBConnection.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/DistributorTestUtil.h"
#include "support/InvitationTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RegRequestFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// One run on the calling thread, as a task thread runs it.
void pollerTestPerform(CTask &task)
{
    task.prepareTask();
    const QSharedPointer<CTaskReference> reference = task.enterPerform();
    task.performTask();
    task.exitPerform();
}

// One whole cycle, its poll answered on the exchange thread.
void pollerTestRunOnce(CRegServerPollerTask &task)
{
    QVERIFY(runPollerCycle(task));
}

// The "lastmessageid" a getMessage body carries; -1 without one.
int pollerTestLastMessageID(const QString &body)
{
    const int start = body.indexOf(QLatin1String("<lastmessageid>"));
    if (start < 0)
        return -1;
    const int from = start + int(qstrlen("<lastmessageid>"));
    return body.mid(from, body.indexOf(QLatin1Char('<'), from) - from).toInt();
}

} // namespace

class TestPoller : public QObject
{
    Q_OBJECT

private:
    CRegRequestFixture m_Fixture;
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    unsigned int m_RegistrationID = 0;
    int m_NextMessageID = 100;

    CRegServerDouble &server() { return m_Fixture.server(); }
    CRegServer *regServer() const { return CKernel::sRegServer(); }
    CRegServerPollerTask *poller() const { return regServer()->pollerTask(); }

    void setPollReply(int status, const QVariantMap &elements = QVariantMap())
    {
        bool ok = false;
        server().control(QStringLiteral("pollreply"),
            {{QStringLiteral("status"), status}, {QStringLiteral("elements"), elements}}, &ok);
        QVERIFY(ok);
    }

    // A message body queued for device 7, encrypted to its key when handed
    // out. IDs keep growing across tests, as the poller's last message ID does.
    int queueMessage(const QString &body, bool foreign = false)
    {
        bool ok = false;
        const QVariantMap message = server().control(QStringLiteral("message"),
            {{QStringLiteral("device"), 7}, {QStringLiteral("id"), ++m_NextMessageID}, {QStringLiteral("message"), body},
                {QStringLiteral("encrypt"), true},
                {QStringLiteral("foreign"), foreign}, {QStringLiteral("mtype"), QStringLiteral("invitation")}},
            &ok);
        return ok ? message.value(QStringLiteral("id")).toInt() : -1;
    }

    int queuedCount() { return server().state().value(QStringLiteral("queues")).toMap().value(QStringLiteral("7")).toList().size(); }

    // Delay of the poller's next run from the fake clock's now; -1 when none.
    qint64 nextRunDelay()
    {
        const CScheduleInfo info = poller()->getCurrentScheduleInfo();
        if (info.isNull())
            return -1;
        return qint64(info.getExecTime()) - m_Clock->currentMSecsSinceEpoch();
    }

    int asapRequests() const { return poller()->asapRequestsForTesting(); }

    void setPollInterval(const QString &value)
    {
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::POLL_INTERVAL, value));
    }

private slots:
    void initTestCase()
    {
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY2(m_Fixture.setUp(), qPrintable(m_Fixture.lastError()));
        m_RegistrationID = LoginTestUtil::storeCurrentRegistration();
        QVERIFY(m_RegistrationID != 0);
        CNetworkState::instance();
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
    }

    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        // Nothing is scheduled while the state is put back.
        CTask::setTasksMayStart(false);
        QVERIFY2(m_Fixture.resetDouble(), qPrintable(m_Fixture.lastError()));
        CRegServer *rs = regServer();
        rs->setRegServerDeviceID(7);
        rs->setAuthenticationCode(QStringLiteral("auth-7"));
        QVERIFY(!rs->isUserDisabled() || rs->setAndSaveUserDisabled(false));
        QVERIFY(!rs->isLoginExpired() || rs->setAndSaveLoginExpired(false));
        QVERIFY(!rs->isDeviceWipedOut() || rs->setAndSaveDeviceWipedOut(false));
        rs->setVersionExpired(false);
        poller()->setDecryptErrorForTesting(0);
        poller()->setInBackground(false);
        poller()->takeMessagesForTesting();
        CRegServerPollerTask::resetWipeOutRegisteredForTesting();
        CSettings *settings = CKernel::sSettings();
        settings->removeSetting(CSetting::POLL_INTERVAL);
        settings->removeSetting(CSetting::BACKGROUND_POLL_FACTOR);
        settings->setMinimumValue(CSetting::POLL_INTERVAL, 0);
        // The clock stands still: a timed run never comes due.
        resetTaskGates();
    }

    void cleanup()
    {
        poller()->unschedule();
        m_Tasks.reset();
        m_Clock.reset();
        CTask::setTasksMayStart(false);
    }

    void cleanupTestCase() { m_Fixture.tearDown(); }

    // ---- Messages ---------------------------------------------------------------

    void messageIsFetchedHandedOnAndDeleted()
    {
        const int id = queueMessage(QStringLiteral("<document>first</document>"));
        QVERIFY(id > 0);
        pollerTestRunOnce(*poller());

        const QList<QPair<unsigned int, QString>> handled = poller()->takeMessagesForTesting();
        QCOMPARE(handled.size(), 1);
        QCOMPARE(int(handled.first().first), id);
        QCOMPARE(handled.first().second, QStringLiteral("<document>first</document>"));
        QCOMPARE(queuedCount(), 0);
        QCOMPARE(int(poller()->lastMessageID()), id);

        const QVariantList requests = m_Fixture.serviceRequests();
        QStringList commands = m_Fixture.serviceCommands();
        QVERIFY(commands.size() >= 3);
        QCOMPARE(commands.mid(0, 3), (QStringList {"getMessage", "deleteMessage", "getMessage"}));
        QCOMPARE(pollerTestLastMessageID(CRegRequestFixture::bodyOf(requests.at(0).toMap())), 0);
        QCOMPARE(pollerTestLastMessageID(CRegRequestFixture::bodyOf(requests.at(2).toMap())), id);
        QVERIFY(CRegRequestFixture::bodyOf(requests.at(1).toMap()).contains(QStringLiteral("<messageid>%1</messageid>").arg(id)));
        // Polled again after the interval.
        QCOMPARE(nextRunDelay(), qint64(60000));
        QCOMPARE(CNetworkState::instance()->getRegServerState(), CNetworkState::NS_Online);
    }

    void wipeOutCodeStillHandlesTheMessage()
    {
        setPollReply(-17);
        const int id = queueMessage(QStringLiteral("<document>wiped</document>"));
        QSignalSpy wiped(poller(), &CRegServerPollerTask::doDeviceWipeOut);
        CLogCapture log;
        pollerTestRunOnce(*poller());
        QVERIFY(log.contains(QStringLiteral("received REG_WIPEOUT_DEVICE")));
        QVERIFY(regServer()->isDeviceWipedOut());
        QCOMPARE(wiped.count(), 1);
        QVERIFY(regServer()->wipeOutRegistrationsForTesting().contains(m_RegistrationID));
        const QList<QPair<unsigned int, QString>> handled = poller()->takeMessagesForTesting();
        QCOMPARE(handled.size(), 1);
        QCOMPARE(int(handled.first().first), id);

        // Once per process: a second -17 registers nothing again.
        const int registrations = regServer()->wipeOutRegistrationsForTesting().size();
        QVERIFY(poller()->handleWipeOut());
        QCOMPARE(regServer()->wipeOutRegistrationsForTesting().size(), registrations);
        QCOMPARE(wiped.count(), 1);
    }

    // A plain reply to the encrypted getMessage request may come from
    // anyone on the path: it neither wipes the device, nor removes the
    // registration, nor moves the server URL.
    void plainReplyChangesNothing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("primary");
        QTest::newRow("wipe-out exception") << "exception" << -24913;
        QTest::newRow("wipe-out status") << "status" << 0;
        QTest::newRow("server URL") << "regserver" << 0;
        QTest::newRow("device removed exception") << "exception" << -24903;
        QTest::newRow("version expired -11") << "exception" << -11;
        QTest::newRow("user disabled -14") << "exception" << -14;
        QTest::newRow("login expired -25") << "exception" << -25;
        QTest::newRow("account inactive -1000") << "exception" << -1000;
        QTest::newRow("wrong password -3") << "exception" << -3;
    }

    void plainReplyChangesNothing()
    {
        QFETCH(QString, kind);
        QFETCH(int, primary);
        QVERIFY(server().setSettings({{"plainReplies", true}}));
        const CRegServer::Status statusBefore = regServer()->getRegistrationStatus();
        if (kind == QLatin1String("exception"))
            QVERIFY(server().failNext(QStringLiteral("getMessage"), primary) > 0);
        else if (kind == QLatin1String("status"))
            setPollReply(-17);
        else
            setPollReply(0, {{"regserver", "http://127.0.0.1:9/elsewhere/"}});
        const QString urlBefore = regServer()->getRegServerUrlList(regServer()->getRegServerName());
        const quint64 deviceBefore = regServer()->getRegServerDeviceID();
        queueMessage(QStringLiteral("<document>x</document>"));
        QSignalSpy wiped(poller(), &CRegServerPollerTask::doDeviceWipeOut);
        QSignalSpy statusChanged(poller(), &CRegServerPollerTask::doRegistrationStatusChanged);
        CLogCapture log;
        pollerTestRunOnce(*poller());
        QVERIFY(server().setSettings({{"plainReplies", false}}));

        QVERIFY(!log.contains(QStringLiteral("received REG_WIPEOUT_DEVICE")));
        QVERIFY(log.contains(QStringLiteral("Refused a plain reply to an encrypted request")));
        QVERIFY(!regServer()->isDeviceWipedOut());
        QCOMPARE(wiped.count(), 0);
        QCOMPARE(statusChanged.count(), 0);
        QCOMPARE(regServer()->getRegServerUrlList(regServer()->getRegServerName()), urlBefore);
        QCOMPARE(regServer()->getRegServerDeviceID(), deviceBefore);
        QVERIFY(poller()->takeMessagesForTesting().isEmpty());
        QCOMPARE(queuedCount(), 1);
        // No stored mark moved either.
        QVERIFY(!regServer()->getVersionExpired());
        QVERIFY(!regServer()->isUserDisabled());
        QVERIFY(!regServer()->isLoginExpired());
        QVERIFY(!regServer()->isPasswordWrong());
        QCOMPARE(regServer()->getRegistrationStatus(), statusBefore);
    }

    // The server refuses the stored password of the poll, in plain (its
    // default) or armoured. Only the armoured refusal sets off the check of
    // the registration status; the plain one is no credential check of the
    // user's and changes nothing.
    void storedPasswordRefused_data()
    {
        QTest::addColumn<bool>("armouredRefusals");
        QTest::newRow("refused in plain") << false;
        QTest::newRow("refused armoured") << true;
    }

    void storedPasswordRefused()
    {
        QFETCH(bool, armouredRefusals);
        QVERIFY(server().setSettings({{"armouredRefusals", armouredRefusals}}));
        QVERIFY(server().addUser({{"name", "anna"}, {"password", "changed-Elsewhere-3"}}));
        const CRegServer::Status statusBefore = regServer()->getRegistrationStatus();
        queueMessage(QStringLiteral("<document>x</document>"));
        QSignalSpy statusCheck(poller(), &CRegServerPollerTask::doGetPreLoginSettingsForChangedRegistrationStatus);
        CLogCapture log;
        pollerTestRunOnce(*poller());
        QCOMPARE(statusCheck.count(), armouredRefusals ? 1 : 0);
        QCOMPARE(log.contains(QStringLiteral("Refused a plain reply to an encrypted request")), !armouredRefusals);
        QVERIFY(poller()->takeMessagesForTesting().isEmpty());
        QCOMPARE(queuedCount(), 1);
        QVERIFY(!regServer()->isPasswordWrong());
        QCOMPARE(regServer()->getRegistrationStatus(), statusBefore);
    }

    // The busy code changes nothing, so it passes even in plain: the
    // request is sent again and its answer read.
    void plainRetryCodeIsHandedOn()
    {
        QVERIFY(server().addFault({{"command", "getMessage"}, {"action", "busy"}, {"plain", true}}) > 0);
        setPollReply(0);
        queueMessage(QStringLiteral("<document>after busy</document>"));
        CLogCapture log;
        pollerTestRunOnce(*poller());
        QVERIFY(!log.contains(QStringLiteral("Refused a plain reply to an encrypted request")));
        // Asked again after the busy answer, and the message came.
        QVERIFY(m_Fixture.serviceCommands().count(QStringLiteral("getMessage")) >= 2);
        QCOMPARE(poller()->takeMessagesForTesting().size(), 1);
    }

    void disabledUserLeavesTheMessage()
    {
        setPollReply(-14);
        queueMessage(QStringLiteral("<document>kept</document>"));
        QSignalSpy deactivated(poller(), &CRegServerPollerTask::doUserDeactivated);
        pollerTestRunOnce(*poller());
        QVERIFY(regServer()->isUserDisabled());
        QCOMPARE(deactivated.count(), 1);
        QVERIFY(poller()->takeMessagesForTesting().isEmpty());
        QCOMPARE(queuedCount(), 1);
        QVERIFY(!m_Fixture.serviceCommands().contains(QStringLiteral("deleteMessage")));

        // The next successful reply clears the mark.
        setPollReply(0);
        QSignalSpy reactivated(poller(), &CRegServerPollerTask::doUserReactivated);
        pollerTestRunOnce(*poller());
        QVERIFY(!regServer()->isUserDisabled());
        QCOMPARE(reactivated.count(), 1);
        QCOMPARE(poller()->takeMessagesForTesting().size(), 1);
    }

    void resultCodes_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("asException");
        QTest::addColumn<QString>("effect");

        QTest::newRow("login expired") << -25 << false << "loginExpired";
        QTest::newRow("user disabled") << -14 << false << "userDisabled";
        QTest::newRow("version expired") << -11 << false << "versionExpired";
        QTest::newRow("password incorrect") << -3 << false << "preLogin";
        QTest::newRow("no status") << -1001 << false << "none";
        QTest::newRow("device reset (exception)") << -24913 << true << "wipeOut";
        QTest::newRow("server encryption (exception)") << -24906 << true << "warning";
        QTest::newRow("other status") << -9 << false << "warning";
    }

    void resultCodes()
    {
        QFETCH(int, code);
        QFETCH(bool, asException);
        QFETCH(QString, effect);
        if (asException)
            QVERIFY(server().failNext(QStringLiteral("getMessage"), code) > 0);
        else if (code == -1001)
            server().setReply(QStringLiteral("getMessage"), QVariantList(), 0);
        else
            setPollReply(code);
        queueMessage(QStringLiteral("<document>x</document>"));
        QSignalSpy statusChanged(poller(), &CRegServerPollerTask::doRegistrationStatusChanged);
        QSignalSpy versionExpired(poller(), &CRegServerPollerTask::doClientVersionExpired);
        QSignalSpy preLogin(poller(), &CRegServerPollerTask::doGetPreLoginSettingsForChangedRegistrationStatus);
        QSignalSpy deactivated(poller(), &CRegServerPollerTask::doUserDeactivated);
        CLogCapture log;
        pollerTestRunOnce(*poller());

        QCOMPARE(regServer()->isLoginExpired(), effect == QLatin1String("loginExpired"));
        QCOMPARE(statusChanged.count(), effect == QLatin1String("loginExpired") ? 1 : 0);
        QCOMPARE(regServer()->isUserDisabled(), effect == QLatin1String("userDisabled"));
        QCOMPARE(deactivated.count(), effect == QLatin1String("userDisabled") ? 1 : 0);
        QCOMPARE(regServer()->getVersionExpired(), effect == QLatin1String("versionExpired"));
        QCOMPARE(versionExpired.count(), effect == QLatin1String("versionExpired") ? 1 : 0);
        QCOMPARE(preLogin.count(), effect == QLatin1String("preLogin") ? 1 : 0);
        QCOMPARE(regServer()->isDeviceWipedOut(), effect == QLatin1String("wipeOut"));
        QCOMPARE(log.contains(QStringLiteral("Got error when polling Reg Server")), effect == QLatin1String("warning"));
        // No code but success lets a message through.
        QVERIFY(poller()->takeMessagesForTesting().isEmpty());
        QCOMPARE(queuedCount(), 1);
        QCOMPARE(nextRunDelay(), qint64(60000));
    }

    void noAnswerSetsTheServerOffline()
    {
        QVERIFY(server().addFault({{"command", "getMessage"}, {"action", "empty"}}) > 0);
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Online);
        pollerTestRunOnce(*poller());
        QCOMPARE(CNetworkState::instance()->getRegServerState(), CNetworkState::NS_Offline);
        QCOMPARE(m_Fixture.serviceCommands(), QStringList {"getMessage"});
        QCOMPARE(nextRunDelay(), qint64(60000));
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Online);
    }

    void withoutDeviceIDOnlyReschedules()
    {
        regServer()->setRegServerDeviceID(0);
        pollerTestRunOnce(*poller());
        QVERIFY(m_Fixture.serviceRequests().isEmpty());
        QCOMPARE(nextRunDelay(), qint64(10000));
    }

    // A login or another exchange of the registration holds the turn: the
    // poll takes its place in the line, the task thread does not wait for
    // it, and it is sent once the turn is free.
    void turnTakenPollWaitsInLine()
    {
        CRegExchangeTurn *turn = CRegExchangeTurn::instance();
        QVERIFY(turn->tryTake());
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Online);
        pollerTestPerform(*poller());
        QVERIFY(poller()->isPollUnderWay());
        QCOMPARE(turn->queuedCount(), 1);
        // A task's exchange in the line is no API request.
        QVERIFY(!turn->isRequestUnderWay());
        // Run again meanwhile (a manual poll, say): nothing is queued twice.
        pollerTestPerform(*poller());
        QCOMPARE(turn->queuedCount(), 1);
        QVERIFY(m_Fixture.serviceRequests().isEmpty());
        QVERIFY(!poller()->isPollOutcomeReady());
        turn->release();
        QVERIFY(QTest::qWaitFor([this] { return poller()->isPollOutcomeReady(); }, 60 * 1000));
        pollerTestRunOnce(*poller());
        QVERIFY(!poller()->isPollUnderWay());
        QCOMPARE(m_Fixture.serviceCommands(), QStringList {"getMessage"});
        QCOMPARE(nextRunDelay(), qint64(60000));
        QVERIFY(!turn->isTaken());
    }

    // The poller's follow-ups (a message's deletion, the read of the
    // registration) wait on their task thread for their place in the line:
    // nothing runs while another exchange holds the turn, and a follow-up
    // the line drops lets the task go on.
    void taskFollowUpWaitsInLine_data()
    {
        QTest::addColumn<bool>("dropped");
        QTest::newRow("runs once the turn is free") << false;
        QTest::newRow("dropped from the line") << true;
    }

    void taskFollowUpWaitsInLine()
    {
        QFETCH(bool, dropped);
        CRegExchangeTurn *turn = CRegExchangeTurn::instance();
        QVERIFY(turn->tryTake());
        std::atomic<bool> ran(false);
        std::atomic<bool> answered(false);
        std::atomic<bool> outcome(false);
        std::unique_ptr<QThread> task(QThread::create([&] {
            outcome = turn->runTaskExchange([&] { ran = true; });
            answered = true;
        }));
        task->start();
        QVERIFY(QTest::qWaitFor([turn] { return turn->queuedCount() == 1; }, 60 * 1000));
        // A task's follow-up is no password change.
        QVERIFY(!turn->isPasswordChangeUnderWay());
        QVERIFY(!ran);
        QVERIFY(!answered);
        if (dropped) {
            turn->resetForTesting();
        } else {
            turn->release();
        }
        QVERIFY(QTest::qWaitFor([&] { return task->isFinished(); }, 60 * 1000));
        task->wait();
        QCOMPARE(bool(ran), !dropped);
        QCOMPARE(bool(outcome), !dropped);
        QVERIFY(QTest::qWaitFor([turn] { return !turn->isTaken(); }, 60 * 1000));
    }

    // Once the stop has begun the poller starts no exchange: the read of
    // the registration that a reply with a changed modification count asks
    // for is dropped, as is the poll of a cycle that begins then; the task
    // thread goes on, neither is tried, no poll stays under way and the
    // registration's line is empty.
    void nothingQueuedOnceTheStopBegan_data()
    {
        QTest::addColumn<bool>("followUp");
        QTest::newRow("read of the registration after a reply") << true;
        QTest::newRow("poll of a new cycle") << false;
    }

    void nothingQueuedOnceTheStopBegan()
    {
        QFETCH(bool, followUp);
        // Logged in (an active account): the reply's changed count asks for
        // the read of the registration.
        const bool wasActive = regServer()->isAccountActive();
        regServer()->setAccountActive(true);
        const auto restored = qScopeGuard([this, wasActive] {
            resetTaskGates();
            regServer()->setAccountActive(wasActive);
        });
        QCOMPARE(regServer()->getRegistrationStatus(), CRegServer::StatusLoggedIn);
        CRegExchangeTurn *turn = CRegExchangeTurn::instance();
        if (followUp) {
            setPollReply(0, {{"prim", 4711}});
            pollerTestPerform(*poller());
            QVERIFY(QTest::qWaitFor([this] { return poller()->isPollOutcomeReady(); }, 60 * 1000));
            QCOMPARE(m_Fixture.serviceCommands(), QStringList {"getMessage"});
        }
        CLogCapture log;
        CTask::setApplicationState(CTask::AppStateStopping);
        // On a thread of its own, as a task thread runs it.
        std::unique_ptr<QThread> task(QThread::create([this] { pollerTestPerform(*poller()); }));
        task->start();
        QVERIFY(QTest::qWaitFor([&task] { return task->isFinished(); }, 60 * 1000));
        task->wait();
        // What the line granted meanwhile has run by now.
        QVERIFY(QTest::qWaitFor([turn] { return !turn->isTaken() && turn->queuedCount() == 0; }, 60 * 1000));
        QCOMPARE(m_Fixture.serviceCommands(), followUp ? QStringList {"getMessage"} : QStringList());
        QVERIFY(!poller()->isPollUnderWay());
        QVERIFY(!poller()->isPollOutcomeReady());
        // Not even tried: the network refuses a request during the stop,
        // and the read would have logged its failure.
        QVERIFY2(log.withTag(QStringLiteral("[Critical]")).isEmpty(), qPrintable(log.texts().join(QLatin1Char('\n'))));
        QVERIFY2(log.withTag(QStringLiteral("[Assert]")).isEmpty(), qPrintable(log.texts().join(QLatin1Char('\n'))));
        QVERIFY(log.contains(QStringLiteral("Dropped a task's registration exchange: the stop has begun.")));
    }

    // A server that keeps its reply alive a byte at a time never meets the
    // transport's wait for progress: the poll ends at its overall bound (set
    // short here), on the exchange thread, and frees the turn.
    void trickledReplyEndsAtTheBound()
    {
        QVERIFY(server().addFault({{"command", "getMessage"}, {"action", "trickle"}, {"seconds", 0.1}}) > 0);
        CRegServer::setPollBoundForTesting(1000);
        pollerTestRunOnce(*poller());
        CRegServer::setPollBoundForTesting(0);
        QVERIFY(!poller()->isPollUnderWay());
        QCOMPARE(m_Fixture.serviceCommands().value(0), QStringLiteral("getMessage"));
        bool trickled = false;
        for (const QVariant &entry : server().journal())
            trickled = trickled || entry.toMap().value(QStringLiteral("code")).toString() == QLatin1String("trickled");
        QVERIFY(trickled);
        QVERIFY(poller()->takeMessagesForTesting().isEmpty());
        QVERIFY(!CRegExchangeTurn::instance()->isTaken());
        QCOMPARE(nextRunDelay(), qint64(60000));
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Online);
    }

    // ---- Reply elements ---------------------------------------------------------

    void replyElementsAreApplied()
    {
        CLog *logger = CKernel::sLogger();
        const auto before = logger->getLogLevel();
        setPollReply(0, {{"debug", 7}, {"versionupdate", 3}});
        pollerTestRunOnce(*poller());
        QCOMPARE(logger->getLogLevel(), before);
        QCOMPARE(regServer()->getUpdateAvailable(), 3);
    }

    void serverIntervalRaisesTheMinimum_data()
    {
        QTest::addColumn<QString>("intervall");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("foreground");
        QTest::addColumn<int>("background");

        QTest::newRow("600 s") << "600" << "60" << 120 << 300;
        QTest::newRow("0 s, small setting") << "0" << "10" << 20 << 50;
        QTest::newRow("0 s") << "0" << "60" << 60 << 300;
    }

    void serverIntervalRaisesTheMinimum()
    {
        QFETCH(QString, intervall);
        QFETCH(QString, stored);
        QFETCH(int, foreground);
        QFETCH(int, background);
        setPollInterval(stored);
        setPollReply(0, {{"intervall", intervall}});
        pollerTestRunOnce(*poller());
        QCOMPARE(poller()->pollInterval(), foreground);
        QCOMPARE(nextRunDelay(), qint64(foreground) * 1000);
        poller()->setInBackground(true);
        QCOMPARE(poller()->pollInterval(), background);
    }

    void backgroundFactor_data()
    {
        QTest::addColumn<QString>("factor");
        QTest::addColumn<int>("background");
        QTest::newRow("default") << QString() << 300;
        QTest::newRow("below one is ignored") << "0.5" << 60;
        QTest::newRow("halves round up") << "1.25" << 75;
        QTest::newRow("factor one") << "1" << 60;
    }

    void backgroundFactor()
    {
        QFETCH(QString, factor);
        QFETCH(int, background);
        if (!factor.isEmpty())
            QVERIFY(CKernel::sSettings()->setSetting(CSetting::BACKGROUND_POLL_FACTOR, factor));
        poller()->setInBackground(true);
        QCOMPARE(poller()->pollInterval(), background);
        poller()->setInBackground(false);
        QCOMPARE(poller()->pollInterval(), 60);
    }

    void backgroundSwitchPollsWhenTheIntervalPassed()
    {
        pollerTestRunOnce(*poller());
        // Requests only counted from here: nothing runs on a task thread.
        CTask::setTasksMayStart(false);
        const int before = asapRequests();
        // 200 s after the poll: the background interval (300 s) has not passed.
        m_Clock->advance(200 * 1000);
        poller()->setInBackground(true);
        QCOMPARE(asapRequests(), before);
        poller()->setInBackground(false);
        QCOMPARE(asapRequests(), before + 1);
        // The same state again does nothing.
        poller()->setInBackground(false);
        QCOMPARE(asapRequests(), before + 1);
        m_Clock->advance(100 * 1000);
        poller()->setInBackground(true);
        QCOMPARE(asapRequests(), before + 2);
    }

    // ---- Messages that do not open ------------------------------------------

    void messageForAnotherKeyIsDeleted()
    {
        const int id = queueMessage(QStringLiteral("<document>not mine</document>"), true);
        CLogCapture log;
        pollerTestRunOnce(*poller());
        QVERIFY(log.contains(QStringLiteral("ERROR")));
        QVERIFY(!log.contains(QStringLiteral("ERROR -7 ")));
        QVERIFY(poller()->takeMessagesForTesting().isEmpty());
        QCOMPARE(queuedCount(), 0);
        QCOMPARE(int(poller()->lastMessageID()), id);
    }

    void libraryFailureKeepsTheMessageForThreeCycles()
    {
        const int id = queueMessage(QStringLiteral("<document>later</document>"));
        poller()->setDecryptErrorForTesting(-7);
        for (int cycle = 1; cycle <= 3; ++cycle) {
            pollerTestRunOnce(*poller());
            QCOMPARE(queuedCount(), 1);
            QVERIFY(!m_Fixture.serviceCommands().contains(QStringLiteral("deleteMessage")));
        }
        CLogCapture log;
        pollerTestRunOnce(*poller());
        QCOMPARE(queuedCount(), 0);
        QVERIFY(log.contains(QStringLiteral("Deleted a message that could not be decrypted.")));
        QVERIFY(log.withTag(QStringLiteral("[Critical]")).size() >= 1);
        QCOMPARE(int(poller()->lastMessageID()), id);
        QVERIFY(poller()->takeMessagesForTesting().isEmpty());
    }

    // ---- Stored invitations -----------------------------------------------------

    void storedInvitationsAreLoaded()
    {
        const QString url = QStringLiteral("dav://127.0.0.1:1/poller-space");
        const QString key = QString::fromLatin1(QByteArray(32, 'p').toBase64());
        QSharedPointer<CInvitation> made = InvitationTestUtil::invitation(
            url, key, QStringLiteral("1345"), {{QStringLiteral("GlobalSpaceID"), QStringLiteral("poller-gsid")}});
        QVERIFY(made);
        CDBAPI db;
        unsigned int good = 0;
        unsigned int bad = 0;
        QVERIFY(db.insertInvitation(m_RegistrationID, 41, made->getInvitationText(), 0, good));
        QVERIFY(db.insertInvitation(m_RegistrationID, 42, QStringLiteral("<not an invitation"), 0, bad));
        QVERIFY(db.setInvitationFlags(good, CInvitation::IF_Read | CInvitation::IF_WebAccessDisabled));
        QVERIFY(db.setInvitationDataRetention(good, CSpace::DR_Legal, 30));
        QVERIFY(db.setInvitationDefaultJoinMode(good, CSpace::JM_OfflineAvailable));

        QSignalSpy got(poller(), &CRegServerPollerTask::doGotNewInvitation);
        poller()->initServerPollerTask();
        const QSharedPointer<CInvitation> loaded = regServer()->getInvitationByID(good);
        QVERIFY(loaded);
        QCOMPARE(int(loaded->getFlags()), int(CInvitation::IF_Read | CInvitation::IF_WebAccessDisabled));
        QCOMPARE(loaded->getServerMessageID(), 41u);
        QCOMPARE(loaded->getDataRetentionType(), qint32(CSpace::DR_Legal));
        QCOMPARE(loaded->getDataRetentionPeriod(), 30u);
        QCOMPARE(loaded->getDefaultJoinMode(), int(CSpace::JM_OfflineAvailable));
        // A row from before the encryption reads as it was and is stored
        // again without its key in clear.
        QCOMPARE(loaded->getSpaceKeyText(), key);
        {
            CDBQuery stored = db.getAllInvitationAsc(m_RegistrationID);
            QVERIFY(stored.next());
            QVERIFY(!stored.value(QStringLiteral("MessageText")).toString().contains(key));
        }
        QVERIFY(!regServer()->getInvitationByID(bad));
        CDBQuery rows = db.getAllInvitationAsc(m_RegistrationID);
        QList<unsigned int> ids;
        while (rows.next())
            ids.append(rows.value(QStringLiteral("ID")).toUInt());
        QCOMPARE(ids, QList<unsigned int> {good});
        QCOMPARE(got.count(), 1);
        QCOMPARE(got.first().first().toBool(), false);
        QVERIFY(regServer()->removeInvitation(good, false));
    }
};

KM_TEST_MAIN(TestPoller)
#include "tst_poller.moc"
