/*
 * Tests the log poller and its task: reading messages out of a Space's log into tbl_eventin,
 * moving the stored position, and choosing the wait before the next poll. Most tests publish
 * encrypted messages to a fake host, script its getLog replies, run a poller inside a perform of
 * the task, then check the pass count, the stored events, the position and the delay. A fake clock
 * supplies the time, so delays can be compared exactly. The last test drops the fake and drives
 * the task against a local Apache WebDAV server from a separate thread. init() builds the shared
 * fixture and cleanup() takes it down in dependency order.
 */
#include <QtTest>

#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "cryptography/SAES.h"
#include "db/DBAPI.h"
#include "db/DBHost.h"
#include "db/DBQuery.h"
#include "events/Event.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/ApacheDavHarness.h"
#include "support/DBFixture.h"
#include "support/EventTestUtil.h"
#include "support/FakeHostTransfer.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "transfer/HTTPImpl.h"
#include "transfer/HostTransfer.h"
#include "transfer/LogPoller.h"
#include "transfer/LogPollerTask.h"
#include "db/TransferUrl.h"
#include "support/TestMain.h"

namespace {

// The two logs polled here. Data tables carry them as int and the tests cast them back to the
// enum.
constexpr CTransferTypes::Type kLogPollerMessages = CTransferTypes::DB_TRANSFERIN_MESSAGE;
constexpr CTransferTypes::Type kLogPollerSnapshots = CTransferTypes::DB_TRANSFERIN_SNAPSHOTMESSAGE;

// HTTP status 0 together with a refused connection means no answer came at all, so
// isNetworkError() holds. The 500 reply below is made by the same factory but must not count as a
// network error; failedPassDelays checks both.
ATransfer logPollerNetworkError()
{
    return ATransfer::makeNetworkError(
        false, ATransfer::eGetLog, CHTTPImpl::CStatus(QNetworkReply::ConnectionRefusedError, 0));
}

// A server that answered, but with an error page.
ATransfer logPollerServerError()
{
    return ATransfer::makeNetworkError(
        false, ATransfer::eGetLog, CHTTPImpl::CStatus(QNetworkReply::InternalServerError, 500));
}

// The event records of a message: `count` folders made.
QByteArray logPollerRecords(const QString &prefix, int count)
{
    // The stored events are joined without a separator. With prefix "page1-" and count 2 the paths
    // are /page1-0/ and /page1-1/, which lets a test tell from a path which message an event came
    // from. A count of 0 gives an empty array.
    QByteArray records;
    for (int i = 0; i < count; ++i) {
        CEvent event = EventTestUtil::storable(CEventType::ET_CreateDirectory);
        event.m_CreateDirectoryEvent.setPath(QStringLiteral("/%1%2/").arg(prefix).arg(i));
        records += event.storeForWeb();
    }
    return records;
}

// The incoming events of a Space, oldest first.
QList<CEvent> logPollerEventsIn(quint32 spaceID)
{
    QList<CEvent> events;
    CDBQuery query
        = CDBQuery::mkPrepared(QStringLiteral("SELECT Event FROM tbl_eventin WHERE SpaceID = ? ORDER BY ID"));
    query.bindValue(0, QVariant(spaceID));
    // A failed query looks the same as an empty table, so a test that expects no events can't tell
    // the two apart.
    if (!query.execute())
        return events;
    while (query.next()) {
        CEvent event;
        // A record that can't be loaded is left out, so it shows up in the tests as a list that is
        // too short.
        if (event.loadEvent(query.value(0).toByteArray()))
            events.append(event);
    }
    return events;
}

// The receiver of the queued work. A class of the test's own, not a plain
// QObject: the thread sanitizer build sees queued deliveries only through
// the virtual tables of the program's classes.
class LogPollerContext : public QObject
{
};

// Runs work on a thread of its own with an event loop, as a task thread.
class LogPollerThread
{
public:
    LogPollerThread()
    {
        // The context must belong to the new thread, because a queued call runs in the thread of
        // its receiver. Moving it before the start means no work can reach it while it still
        // belongs to the test thread.
        m_Context.moveToThread(&m_Thread);
        m_Thread.start();
    }
    // The event loop is ended and the thread joined before any member goes. Members are destroyed
    // in reverse order, so m_Context goes while its thread is already finished, and m_Thread is no
    // longer running when its own destructor comes.
    ~LogPollerThread()
    {
        m_Thread.quit();
        m_Thread.wait();
    }
    LogPollerThread(const LogPollerThread &) = delete;
    LogPollerThread &operator=(const LogPollerThread &) = delete;

    // Returns true once the work has finished and false if that takes longer than 180000 ms (3
    // minutes). The result says nothing about what the work achieved; callers hand that out
    // through captured variables.
    bool run(const std::function<void()> &work)
    {
        // Cleared before the call is queued. Clearing it afterwards could wipe out the mark of
        // work that had already finished, and the wait would run into its timeout.
        m_Done = false;
        QMetaObject::invokeMethod(
            &m_Context,
            [this, work]() {
                work();
                m_Done = true;
            },
            Qt::QueuedConnection);
        // qWaitFor keeps handling events of the calling thread while it waits, so deliveries to
        // that thread still get through. The flag is atomic because the other thread sets it.
        return QTest::qWaitFor([this]() { return m_Done.load(); }, 180000);
    }

private:
    QThread m_Thread;
    LogPollerContext m_Context;
    std::atomic<bool> m_Done {false};
};

} // namespace

class TestLogPoller : public QObject
{
    Q_OBJECT

private:
    // The order of creation in init() matters more than the order here: cleanup() resets these by
    // hand, the users before what they use.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CFakeHostTransfer> m_Fake;
    std::unique_ptr<CFakeHostTransferGuard> m_Guard;
    QSharedPointer<CSpace> m_Space;
    // Sync state found by init() and put back by cleanup(), since CNetworkState is a shared
    // instance that outlives a single test.
    CNetworkState::ESyncState m_PreviousSyncState = CNetworkState::SS_On;

    // The helpers below work on whatever m_Space currently is. A test that assigns another Space
    // to it redirects id(), task(), publish(), position() and run() to that one.
    quint32 id() const { return m_Space->getSpaceID(); }
    CLogPollerTask *task() const
    {
        // Gives null if the Space has no such task or it is of another class. init() checks this
        // once, so the tests use the pointer directly.
        return dynamic_cast<CLogPollerTask *>(CSpaceTestAccess::task(*m_Space, CTask::TaskLogPoller));
    }

    // An active Space whose log poller may run: enabled, transfers on,
    // statistics known, the initial scan done. Host Server 3.5.3 speaks no
    // KMPv3, so the Space's own task polls it.
    QSharedPointer<CSpace> addSpace(const QString &name, const QString &version = QStringLiteral("3.5.3"),
        const QString &url = QString(), const QByteArray &key = QByteArray())
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.hostServerVersion = version;
        options.url = url;
        options.key = key;
        // WebDAV logs are cut into pages of this many messages.
        options.columns.insert(QStringLiteral("LogPageSize"), 10);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        // If the fixture could not make the Space, the null pointer is passed on and the caller's
        // QVERIFY reports it.
        if (space) {
            space->setEnabled(true);
            space->setTransferEnabled(true);
            space->setInitialScanned(true);
            // A set time other than 0 stands for statistics that have been fetched, one of the
            // conditions listed above.
            CSpaceTestAccess::data(*space).m_ServerStatistics.setSetTime(1);
        }
        return space;
    }

    // Changes the poll frequency of the host that m_Space belongs to. getHostInfo's result is
    // edited as a local object, so it has to be stored again under the same key to take effect.
    void setPollFrequency(qint64 ms)
    {
        const QString key = m_Space->getEncodedServerString();
        CDBHost host = m_Fixture->manager()->getHostInfo(key);
        host.setPollFrequency(ms);
        m_Fixture->manager()->setHostInfoForTesting(key, host);
    }

    // Puts one message holding the given number of events into the fake's log for this Space. The
    // message is encrypted for m_Space, so the Space must be set first.
    void publish(CTransferTypes::Type type, const QString &prefix, int events = 1)
    {
        const QByteArray message = CFakeHostTransfer::encryptMessage(*m_Space, logPollerRecords(prefix, events));
        // A QVERIFY in a helper leaves just the helper. The test is marked as failed, but its
        // caller goes on without the message.
        QVERIFY(!message.isEmpty());
        m_Fake->publishMessage(id(), type, message);
    }

    // The stored position as text, or an empty string if the Space has none for this log.
    QString position(CTransferTypes::Type type) const
    {
        const ATransferProtocol::CLogPosPtr pos = m_Space->getLogPosition(type);
        return pos ? pos->toString() : QString();
    }

    // Runs `body` inside a perform of the Space's log poller task, as a
    // task thread does; the schedule is cleared first.
    void withinPerform(const std::function<void()> &body)
    {
        CLogPollerTask *t = task();
        // Clearing the schedule first means that whatever scheduledDelay() reports afterwards was
        // set by the body, not left from an earlier run.
        t->unschedule();
        t->prepareTask();
        // Held in a local until the function returns, so the reference lives through the whole
        // body and the exitPerform() after it.
        const QSharedPointer<CTaskReference> reference = t->enterPerform();
        body();
        t->exitPerform();
    }

    // Calls performTask() without asking isRunnable() first. Tests that expect no pass therefore
    // show that performTask() itself declines to poll.
    void run()
    {
        withinPerform([this]() { task()->performTask(); });
    }

    // One process() of a poller of the task; returns its verdict.
    bool process(CTransferTypes::Type type, bool allowKMPv3, int maxPasses, bool *endOfLog, quint64 *delay,
        ATransfer *last = nullptr)
    {
        bool result = false;
        // The poller is local to the perform, so its verdicts have to be copied out before the
        // lambda ends. The last transfer is copied just for callers that ask for it.
        withinPerform([&]() {
            CLogPoller poller(m_Space, task(), type, allowKMPv3);
            result = poller.process(maxPasses);
            *endOfLog = poller.isEndOfLog();
            *delay = poller.getNextPollDelay();
            if (last)
                *last = poller.getLastTransfer();
        });
        return result;
    }

    // Milliseconds from the fake clock's present until the task is due: -1 without a schedule, 0
    // for a schedule whose execution time is 0, otherwise the difference. A task set for 90 s
    // ahead gives 90000.
    qint64 scheduledDelay() const
    {
        const CScheduleInfo info = task()->getCurrentScheduleInfo();
        if (info.isNull())
            return -1;
        if (info.getExecTime() == 0)
            return 0;
        return qint64(info.getExecTime()) - m_Clock->currentMSecsSinceEpoch();
    }

    // Counts the getLog calls the fake has seen since init(), over all runs and Spaces of the
    // test. A second run adds to the number instead of starting again at 0.
    int passes() const { return m_Fake->calls(QStringLiteral("getLog")).size(); }

    // The task's verdict as a perform asks it (the Space bound).
    bool runnableInPerform()
    {
        bool runnable = false;
        withinPerform([&]() { runnable = task()->isRunnable(false, true); });
        return runnable;
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
    }

    void init()
    {
        // The clock is set up before the tasks and the Space, so times they take come from it from
        // the start.
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_PreviousSyncState = CNetworkState::instance()->getSyncState();
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        m_Fake.reset(new CFakeHostTransfer);
        // The guard gets a plain pointer to the fake and doesn't own it. The fake must be created
        // before it and released after it, as cleanup() does.
        m_Guard.reset(new CFakeHostTransferGuard(m_Fake.get()));
        m_Space = addSpace(QStringLiteral("Logs"));
        QVERIFY(m_Space);
        QVERIFY(!m_Space->useKMPv3());
        QVERIFY(task());
    }

    void cleanup()
    {
        // Also runs after an init() that failed halfway, when there may be no Space or task yet;
        // hence the checks.
        if (m_Space && task())
            task()->unschedule();
        // The test's share in the Space is dropped before the fixture that made it is destroyed.
        m_Space.clear();
        if (CNetworkState::exists())
            CNetworkState::instance()->setSyncState(m_PreviousSyncState);
        CTask::setTasksMayStart(false);
        m_Guard.reset();
        m_Fake.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
    }

    void taskIdentity()
    {
        CLogPollerTask *t = task();
        // The type number is written out, so renumbering the enum makes this test fail.
        QCOMPARE(int(t->getTaskType()), 9);
        QCOMPARE(t->getTaskName(), QStringLiteral("CLogPollerTask-%1").arg(id()));
        QCOMPARE(t->getDescription(), QString());
        QCOMPARE(t->getExpiry(), qint64(-1));
    }

    // ---- Reading the log ----------------------------------------------------------

    // Three pages of messages: three passes meet them, a fourth finds the
    // end; the task then waits the Space's poll interval.
    void threePagesInOneRun_data()
    {
        QTest::addColumn<qint64>("frequency");
        QTest::addColumn<qint64>("interval");
        // The interval follows the host's frequency but doesn't fall below 20000 ms: 90000 stays
        // 90000, while 5000 is raised to 20000.
        QTest::newRow("host 90000 ms") << qint64(90000) << qint64(90000);
        QTest::newRow("host 5000 ms, at least 20000 ms") << qint64(5000) << qint64(20000);
    }

    void threePagesInOneRun()
    {
        QFETCH(qint64, frequency);
        QFETCH(qint64, interval);
        setPollFrequency(frequency);
        for (int page = 0; page < 3; ++page) {
            publish(kLogPollerMessages, QStringLiteral("page%1-").arg(page), 2);
            // One scripted reply serves one getLog call and limits it to a single message. Three
            // replies therefore force three passes; the fourth call is not scripted and finds
            // nothing left.
            m_Fake->script(QStringLiteral("getLog"), true, ATransfer(), {{QStringLiteral("pageSize"), 1}});
        }
        run();
        QCOMPARE(passes(), 4);
        QCOMPARE(position(kLogPollerMessages), QStringLiteral("0_3"));
        // Three messages of two events give six. The paths of the first and the last, /page0-0/
        // and /page2-1/, show that the pages were stored in log order.
        const QList<CEvent> events = logPollerEventsIn(id());
        QCOMPARE(events.size(), 6);
        QCOMPARE(events.first().m_CreateDirectoryEvent.getPath(), QStringLiteral("/page0-0/"));
        QCOMPARE(events.last().m_CreateDirectoryEvent.getPath(), QStringLiteral("/page2-1/"));
        QCOMPARE(scheduledDelay(), interval);

        // The next run starts after the last message and finds the end at once.
        run();
        QCOMPARE(passes(), 5);
        // Argument 2 of the recorded call is the position the pass started from, here the one the
        // first run stored. The event count staying at 6 shows that no message was read twice.
        QCOMPARE(m_Fake->calls(QStringLiteral("getLog")).last().arguments.value(2).toString(), QStringLiteral("0_3"));
        QCOMPARE(logPollerEventsIn(id()).size(), 6);
        QCOMPARE(scheduledDelay(), interval);
    }

    // Every pass goes to the facade with the Space's position, the kind and
    // whether KMPv3 may serve it.
    void passArguments_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("allowKMPv3");
        QTest::newRow("message log, the task's poller") << int(kLogPollerMessages) << false;
        QTest::newRow("snapshot log, the snapshot task's poller") << int(kLogPollerSnapshots) << true;
    }

    void passArguments()
    {
        QFETCH(int, type);
        QFETCH(bool, allowKMPv3);
        const CTransferTypes::Type kind = CTransferTypes::Type(type);
        // A position unlike the one a new Space would start with, so its arrival at the fake
        // proves that it was taken from the Space.
        QVERIFY(m_Space->setLogPosition(kind, QStringLiteral("4_0"), true, nullptr));
        bool end = false;
        quint64 delay = 1;
        QVERIFY(process(kind, allowKMPv3, -1, &end, &delay));
        QVERIFY(end);
        QCOMPARE(delay, quint64(m_Space->getPollInterval()));
        const QList<CFakeHostTransfer::Call> calls = m_Fake->calls(QStringLiteral("getLog"));
        QCOMPARE(calls.size(), 1);
        // Recorded order: Space ID, kind of log, position, KMPv3 permission.
        QCOMPARE(calls.first().arguments,
            QVariantList({QVariant(id()), QVariant(type), QVariant(QStringLiteral("4_0")), QVariant(allowKMPv3)}));
    }

    // ---- Failed passes ------------------------------------------------------------------

    void failedPassDelays_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("network");
        QTest::addColumn<qint64>("takesMs");
        QTest::addColumn<qint64>("frequency");
        QTest::addColumn<quint64>("delay");
        // After a network failure the wait is twice the time the pass took, but at least a base of
        // 30000 ms for the message log and 10000 ms for the snapshot log. A pass of 40 s gives
        // 80000 for both; one of 1 s would give 2000, so the base applies.
        QTest::newRow("message log, network, 40 s") << int(kLogPollerMessages) << true << qint64(40000)
                                                    << qint64(60000) << quint64(80000);
        QTest::newRow("message log, network, 1 s") << int(kLogPollerMessages) << true << qint64(1000)
                                                   << qint64(60000) << quint64(30000);
        QTest::newRow("snapshot log, network, 1 s") << int(kLogPollerSnapshots) << true << qint64(1000)
                                                    << qint64(60000) << quint64(10000);
        QTest::newRow("snapshot log, network, 40 s") << int(kLogPollerSnapshots) << true << qint64(40000)
                                                     << qint64(60000) << quint64(80000);
        // After a server error the base is the poll interval, capped at 120000 ms: 300000 becomes
        // 120000 and 60000 stays. Doubling the duration still wins when it is longer, so 90 s
        // gives 180000.
        QTest::newRow("server error, interval 300000 ms") << int(kLogPollerMessages) << false << qint64(0)
                                                          << qint64(300000) << quint64(120000);
        QTest::newRow("server error, interval 60000 ms") << int(kLogPollerMessages) << false << qint64(1000)
                                                         << qint64(60000) << quint64(60000);
        QTest::newRow("server error, 90 s") << int(kLogPollerMessages) << false << qint64(90000)
                                            << qint64(60000) << quint64(180000);
    }

    void failedPassDelays()
    {
        QFETCH(int, type);
        QFETCH(bool, network);
        QFETCH(qint64, takesMs);
        QFETCH(qint64, frequency);
        QFETCH(quint64, delay);
        setPollFrequency(frequency);
        const ATransfer failure = network ? logPollerNetworkError() : logPollerServerError();
        QCOMPARE(failure.isNetworkError(), network);
        QVERIFY(failure.hasError());
        // advanceMs moves the fake clock during the call, so the poller measures a long pass
        // without the test waiting for it.
        m_Fake->script(QStringLiteral("getLog"), false, failure, {{QStringLiteral("advanceMs"), takesMs}});
        // A message is ready in the log, so the empty event list below results from the failure
        // and not from an empty log.
        publish(CTransferTypes::Type(type), QStringLiteral("late"));
        bool end = true;
        quint64 next = 0;
        ATransfer last;
        QVERIFY(!process(CTransferTypes::Type(type), true, -1, &end, &next, &last));
        QVERIFY(!end);
        QCOMPARE(next, delay);
        QCOMPARE(last.isNetworkError(), network);
        // An ordinary failure ends process() after one pass; there is no retry within the call,
        // even with no pass limit.
        QCOMPARE(passes(), 1);
        // Nothing was read; a network failure marks the Space's poll offline.
        QVERIFY(logPollerEventsIn(id()).isEmpty());
        if (network)
            QVERIFY(m_Space->hasSpaceError(CSpace::E_PollOffline));
    }

    // The task waits what the poller says after a failed run.
    void taskWaitsAfterAFailedRun()
    {
        m_Fake->script(QStringLiteral("getLog"), false, logPollerNetworkError(),
            {{QStringLiteral("advanceMs"), 25000}});
        run();
        QCOMPARE(passes(), 1);
        // The pass took 25 s, and twice that is above the 30000 ms base, so the task must have
        // taken over the poller's delay rather than its normal interval.
        QCOMPARE(scheduledDelay(), qint64(50000));
    }

    // A clock set back by an hour during a failed pass gives a negative
    // duration: the base delay alone holds.
    void clockSetBackDuringAFailedPass()
    {
        m_Fake->script(QStringLiteral("getLog"), false, logPollerNetworkError());
        CFakeClock *clock = m_Clock.get();
        // The hook runs inside the getLog call, between the poller's two looks at the clock. The
        // duration becomes -3600000 ms, and doubling it can't exceed the base of 30000.
        m_Fake->onCall(QStringLiteral("getLog"), [clock]() { clock->advance(-3600000); });
        bool end = true;
        quint64 delay = 0;
        QVERIFY(!process(kLogPollerMessages, false, -1, &end, &delay));
        QCOMPARE(delay, quint64(30000));
    }

    // A failed pass after which setLastResult stored a new restore ID is
    // repeated at once and does not count against the pass limit.
    void repeatedPassDoesNotCount()
    {
        // Any value other than the current one will do; it has to differ for the stored restore ID
        // to count as new.
        const quint64 restoreID = m_Space->getRestoreID() + 6;
        QVariantMap reply;
        reply.insert(QStringLiteral("err"), int(ATransfer::eHostServerErrorClientRecoveryRequired));
        reply.insert(QStringLiteral("rid"), restoreID);
        reply.insert(QStringLiteral("rpos"), QStringLiteral("0_0"));
        reply.insert(QStringLiteral("stat"), 0);
        const ATransfer recovery = ATransfer::parseJsonReply(reply, CHTTPImpl::CStatus(QNetworkReply::NoError, 200));
        QVERIFY(recovery.hasError());
        // Just the first call fails. The repeated call is not scripted and meets the message
        // published below.
        m_Fake->script(QStringLiteral("getLog"), false, recovery);
        publish(kLogPollerMessages, QStringLiteral("after-recovery"));
        bool end = true;
        quint64 delay = 1;
        // With a limit of 1, counting the failed pass would end the call before the message was
        // read. Two calls at the fake and one stored event show that it was not counted.
        QVERIFY(process(kLogPollerMessages, false, 1, &end, &delay));
        QCOMPARE(passes(), 2);
        QCOMPARE(m_Space->getRestoreID(), restoreID);
        // The one counted pass met a message: more may follow at once.
        QVERIFY(!end);
        QCOMPARE(delay, quint64(0));
        QCOMPARE(logPollerEventsIn(id()).size(), 1);
    }

    // ---- Pass limits and the KMPv3 facts -------------------------------------------

    void passLimit_data()
    {
        QTest::addColumn<int>("messages");
        QTest::addColumn<int>("maxPasses");
        QTest::addColumn<int>("passes");
        QTest::addColumn<bool>("end");
        QTest::addColumn<bool>("immediately");
        // With a limit of 0 the log is not asked, yet the verdict is end of log with the normal
        // interval, although a message is waiting.
        QTest::newRow("process(0): no pass") << 1 << 0 << 0 << true << false;
        // Reaching the limit right after a pass that met messages leaves the end unknown, so the
        // next poll is due at once with delay 0. With a limit of 2 the second pass meets nothing
        // and settles it.
        QTest::newRow("process(1) meeting messages") << 1 << 1 << 1 << false << true;
        QTest::newRow("process(1) meeting none") << 0 << 1 << 1 << true << false;
        QTest::newRow("process(2) ending before the limit") << 1 << 2 << 2 << true << false;
    }

    void passLimit()
    {
        QFETCH(int, messages);
        QFETCH(int, maxPasses);
        QFETCH(int, passes);
        QFETCH(bool, end);
        QFETCH(bool, immediately);
        for (int i = 0; i < messages; ++i)
            publish(kLogPollerMessages, QStringLiteral("limit%1-").arg(i));
        bool endOfLog = !end;
        quint64 delay = 1;
        QVERIFY(process(kLogPollerMessages, false, maxPasses, &endOfLog, &delay));
        // The fetched variable hides the member function of the same name, so the call needs
        // this->.
        QCOMPARE(this->passes(), passes);
        QCOMPARE(endOfLog, end);
        QCOMPARE(delay, immediately ? quint64(0) : quint64(m_Space->getPollInterval()));
    }

    // A KMPv3 pass goes on while it moves the Space's stored position; the
    // messages it met do not matter.
    void kmpv3PassesFollowThePosition_data()
    {
        QTest::addColumn<int>("messages");
        QTest::addColumn<int>("maxPasses");
        QTest::addColumn<int>("passes");
        QTest::addColumn<bool>("end");
        QTest::addColumn<bool>("immediately");
        // The published message moves the position in the first pass. The second pass leaves it
        // where it is, which ends the run. With a limit of 1 that second pass is missing, so more
        // may follow at once.
        QTest::newRow("moved, then not") << 1 << -1 << 2 << true << false;
        QTest::newRow("not moved") << 0 << -1 << 1 << true << false;
        QTest::newRow("limit 1, moved") << 1 << 1 << 1 << false << true;
        QTest::newRow("limit 1, not moved") << 0 << 1 << 1 << true << false;
    }

    void kmpv3PassesFollowThePosition()
    {
        QFETCH(int, messages);
        QFETCH(int, maxPasses);
        QFETCH(int, passes);
        QFETCH(bool, end);
        QFETCH(bool, immediately);
        for (int i = 0; i < messages; ++i)
            publish(kLogPollerMessages, QStringLiteral("kmpv3-%1-").arg(i));
        // Three replies are marked as served by KMPv3, more than the two passes any row makes, so
        // no pass falls back to an unmarked reply.
        for (int i = 0; i < 3; ++i)
            m_Fake->script(QStringLiteral("getLog"), true, ATransfer(), {{QStringLiteral("kmpv3"), true}});
        bool endOfLog = !end;
        quint64 delay = 1;
        QVERIFY(process(kLogPollerMessages, true, maxPasses, &endOfLog, &delay));
        QCOMPARE(this->passes(), passes);
        QCOMPARE(endOfLog, end);
        QCOMPARE(delay, immediately ? quint64(0) : quint64(m_Space->getPollInterval()));
    }

    // ---- The task -------------------------------------------------------------------------

    // Spaces that use KMPv3 belong to the multi-Space log poll.
    void kmpv3SpaceIsNotPolledByTheTask()
    {
        // Replaces the Space made by init(), so the helpers now act on this one. Its newer server
        // version is what makes useKMPv3() true.
        m_Space = addSpace(QStringLiteral("Kmpv3"), QStringLiteral("3.7.5"));
        QVERIFY(m_Space);
        QVERIFY(m_Space->useKMPv3());
        // The Space itself is ready for polling, which leaves KMPv3 as the reason why the task
        // refuses below.
        QVERIFY(m_Space->isLogPollerRunnable());
        QVERIFY(!runnableInPerform());
        publish(kLogPollerMessages, QStringLiteral("kmpv3"));
        run();
        QCOMPARE(passes(), 0);
        QVERIFY(logPollerEventsIn(id()).isEmpty());
    }

    void taskNeedsSyncOn()
    {
        // Checked with sync on first, so the refusal afterwards can be put down to the changed
        // sync state alone. cleanup() restores the state.
        QVERIFY(runnableInPerform());
        CNetworkState::instance()->setSyncState(CNetworkState::SS_Off);
        QVERIFY(!runnableInPerform());
        run();
        QCOMPARE(passes(), 0);
    }

    // At the end of the log a requested snapshot may start only when none
    // of the Space's events or uploads wait to go out.
    void readyForSnapshot_data()
    {
        QTest::addColumn<bool>("eventOut");
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("ready");
        QTest::newRow("nothing queued") << false << false << true;
        QTest::newRow("an outgoing event") << true << false << false;
        QTest::newRow("an upload") << false << true << false;
    }

    void readyForSnapshot()
    {
        QFETCH(bool, eventOut);
        QFETCH(bool, upload);
        QFETCH(bool, ready);
        CDBAPI api;
        if (eventOut)
            QVERIFY(api.insertEventOut(id(), logPollerRecords(QStringLiteral("out"), 1), kLogPollerMessages));
        // The row is written straight into the table under this Space's ID, so no file or running
        // upload is needed for the Space to have one waiting.
        if (upload) {
            CDBQuery insert = CDBQuery::mkPrepared(QStringLiteral(
                "INSERT INTO tbl_transferout (SpaceID, Type, Size, BlobMD5, GlobalID) VALUES (?, 4, 10, X'00', 'UPLOAD1')"));
            insert.bindValue(0, QVariant(id()));
            QVERIFY(insert.execute());
        }
        m_Space->setSnapshotRequested(true);
        // The request alone doesn't make the Space ready. The readiness checked afterwards has to
        // come from the run that reached the end of the log.
        QVERIFY(!m_Space->isLogPollerReadyForSnapshot());
        run();
        QCOMPARE(m_Space->isLogPollerReadyForSnapshot(), ready);
    }

    void noReadinessWithoutARequest()
    {
        // The run reaches the end of an empty log with nothing queued, the same state as the ready
        // case above except for the missing request.
        run();
        QVERIFY(!m_Space->isSnapshotRequested());
        QVERIFY(!m_Space->isLogPollerReadyForSnapshot());
    }

    // ---- A real WebDAV server -----------------------------------------------------------

    // A member puts a message into the log of a WebDAV Space; the log
    // poller task of another Space row with the same URL and key, with its
    // own folder, reads it: its events land in tbl_eventin with the
    // message's log position, and the row's position moves past it.
    void webdavMessageReachesTheOtherRow()
    {
        QVERIFY2(CApacheDavHarness::isInstalled(), "apache2-bin and apache2-utils are needed");
        // Takes the fake out of the way, so the facades below and the task talk to the real
        // server. cleanup() resets the guard again, which does nothing on an empty pointer.
        m_Guard.reset();
        CApacheDavHarness dav(QStringLiteral("alice"), QStringLiteral("secret"));
        QVERIFY2(dav.start(), qPrintable(dav.log()));
        // Declared after the server harness and so destroyed before it: the thread is joined while
        // the harness still exists.
        LogPollerThread thread;
        bool made = false;
        CTransferUrl url;
        // The lambdas capture locals by reference. That works because run() waits for the work,
        // and QVERIFY checks that it finished before the results are used.
        QVERIFY(thread.run([&]() {
            CHostTransfer facade;
            made = facade.createSpace(0, CTransferUrl::fromEncoded(dav.url(QStringLiteral("/")).toUtf8()), {}, 0,
                QString(), QStringLiteral("Shared"), 0, QString(), QString(), QString(), QString(), 0, false, url);
        }));
        QVERIFY2(made, qPrintable(dav.log()));
        const QString urlText = url.toLogicalProtocolString(CTransferUrl::UrlComponents(0xFF));
        // Both rows get the same 32-byte key, so the reader can decrypt what is encrypted for the
        // writer.
        const QByteArray key(32, '\x6b');
        const QSharedPointer<CSpace> writer = addSpace(QStringLiteral("Writer"), QStringLiteral("3.5.3"), urlText, key);
        QVERIFY(writer);
        m_Space = addSpace(QStringLiteral("Reader"), QStringLiteral("3.5.3"), urlText, key);
        QVERIFY(m_Space);
        QVERIFY(m_Space->getSpaceID() != writer->getSpaceID());
        QVERIFY(!m_Space->useKMPv3());
        QVERIFY(runnableInPerform());
        // Taken before the upload, to show later that the reader's position moved because of this
        // message.
        const QString before = position(kLogPollerMessages);

        const QByteArray message = CFakeHostTransfer::encryptMessage(*writer, logPollerRecords(QStringLiteral("dav"), 2));
        QVERIFY(!message.isEmpty());
        bool put = false;
        ATransfer putResult;
        QVERIFY(thread.run([&]() {
            CHostTransfer facade;
            ATransferProtocol::CLogPosPtr next;
            put = facade.putLog("DAVLOGPOLLER0123456789abcdef0123", message, url,
                writer->getLogPosition(kLogPollerMessages), {}, writer->getSpaceID(), kLogPollerMessages, next);
            // The facade ends with the lambda, so its result is copied out for the failure message
            // below.
            putResult = facade.getResult();
        }));
        QVERIFY2(put, qPrintable(putResult.toString()));

        // The inner run() is the test's own helper, carried out on the other thread; the outer one
        // belongs to LogPollerThread.
        QVERIFY(thread.run([&]() { run(); }));
        const QList<CEvent> events = logPollerEventsIn(m_Space->getSpaceID());
        QCOMPARE(events.size(), 2);
        QCOMPARE(events.first().m_CreateDirectoryEvent.getPath(), QStringLiteral("/dav0/"));
        const QString after = position(kLogPollerMessages);
        QVERIFY(after != before);
        const QByteArray messagePosition = events.first().m_Header.getLogPosition();
        QVERIFY(!messagePosition.isEmpty());
        // Both events travelled in one message, so they carry the same log position.
        QCOMPARE(events.last().m_Header.getLogPosition(), messagePosition);
        // The stored position must lie beyond the message. If it were equal, the next poll could
        // not be relied on to start after it.
        QVERIFY(CHostTransfer::isLogPosBefore(QString::fromUtf8(messagePosition), after));
        // The normal interval shows that the run went on to the end of the log instead of stopping
        // after the message or failing.
        QCOMPARE(scheduledDelay(), qint64(m_Space->getPollInterval()));
        // The writer's own row read nothing.
        QVERIFY(logPollerEventsIn(writer->getSpaceID()).isEmpty());
    }
};

// The test class with Q_OBJECT is defined in this source file and not in a header, so the moc
// output has to be included below it.
KM_TEST_MAIN(TestLogPoller)
#include "tst_logpoller.moc"
