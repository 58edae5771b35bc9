/*
 * Runs the statistics poller on the test thread and checks what one poll leaves behind: the stored
 * host entry, the statistics and errors of the Spaces, and the time of the next run. A test adds
 * Spaces, scripts the reply of a fake transfer facade, calls run() and reads the results; the last
 * test goes through the real facade to a server double instead. Time comes from a fake clock, so
 * an hour or a day passes at once. The fixtures are built anew for each test and taken down in
 * reverse order.
 */
#include <QtTest>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegServer.h"
#include "core/NetworkState.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseTask.h"
#include "core/SpaceStatistics.h"
#include "core/UserManager.h"
#include "cryptography/SAES.h"
#include "db/DBHost.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "support/FakeHostTransfer.h"
#include "support/HostServerDouble.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TransferTestRows.h"
#include "transfer/StatisticsPollerTask.h"
#include "transfer/TransferManager.h"
#include "db/TransferUrl.h"
#include "support/TestMain.h"

namespace {

// Key in the host table of the server that Spaces added without a URL belong to; the tests read
// and change the stored host through it.
const char kStatsTestKey[] = "km2://127.0.0.1:8080";

// A reply for one Space; `spaceXml` and `hostXml` are the children of
// its node and of "host".
QString statsTestReply(quint64 remoteID, const QString &spaceXml,
    const QString &hostXml = QStringLiteral("<sver>3.7.6</sver><pfreq>30</pfreq><sfact>4</sfact>"))
{
    // The arguments are filled in one after another, so `hostXml` must hold no % marker of its
    // own: a %2 in it would be replaced by the Space's ID. An empty `spaceXml` leaves a Space node
    // with nothing but its sid.
    return QStringLiteral("<statistics><host>%1</host><spacelist><space><sid>%2</sid>%3</space></spacelist>"
                          "</statistics>")
        .arg(hostXml)
        .arg(remoteID)
        .arg(spaceXml);
}

} // namespace

class TestStatisticsPoller : public QObject
{
    Q_OBJECT

private:
    // init() fills these in the order they stand in and cleanup() releases them in reverse: the
    // clock outlasts the fixture, and the guard goes before the fake it points to.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CFakeHostTransfer> m_Fake;
    std::unique_ptr<CFakeHostTransferGuard> m_Guard;
    // The setting as init() found it; cleanup() writes it back, since hostValues() changes it.
    QString m_Https;
    CNetworkState::ESyncState m_PreviousSyncState = CNetworkState::SS_On;

    // Valid just between init() and cleanup(), because it reads through m_Fixture.
    CSpaceManager *manager() const { return m_Fixture->manager(); }
    CStatisticsPollerTask *poller() const { return manager()->getStatisticsPoller(); }

    // Adds an enabled Space. The result may be null, so callers check it first. The depot column
    // is set only for a `depot` that is not empty.
    QSharedPointer<CSpace> addSpace(const QString &name, const QString &url = QString(),
        const QByteArray &depot = QByteArray())
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.url = url;
        if (!depot.isEmpty())
            options.columns.insert(QStringLiteral("DepotGlobalID"), depot);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (space)
            space->setEnabled(true);
        return space;
    }

    // One run on the test thread, as a task thread performs it.
    void run()
    {
        CStatisticsPollerTask *task = poller();
        task->prepareTask();
        // Held in a local until the function ends, so the reference outlives both performTask()
        // and exitPerform().
        const QSharedPointer<CTaskReference> reference = task->enterPerform();
        task->performTask();
        task->exitPerform();
    }

    // The delay of the run's own schedule, -1 without one.
    qint64 scheduledDelay() const
    {
        const CScheduleInfo info = poller()->getCurrentScheduleInfo();
        if (info.isNull())
            return -1;
        // The schedule holds a point in time, so the fake clock's present is taken off: a run
        // planned 120 s ahead gives 120000.
        return qint64(info.getExecTime()) - m_Clock->currentMSecsSinceEpoch();
    }

    // One entry for each getStatistics call, taken from its argument 3, the list of remote IDs. A
    // call that names no Space still counts, with an empty entry.
    QStringList askedIDs() const
    {
        QStringList ids;
        for (const CFakeHostTransfer::Call &call : m_Fake->calls(QStringLiteral("getStatistics")))
            ids.append(call.arguments.value(3).toString());
        return ids;
    }

    void script(const QString &reply)
    {
        // The `true` makes the request itself succeed; whether the reply can be used is then for
        // the poller to decide.
        m_Fake->script(QStringLiteral("getStatistics"), true, ATransfer(), {{QStringLiteral("reply"), reply}});
    }

private slots:
    void initTestCase()
    {
        CSAES::aes_sead_openssl(0);
    }

    void init()
    {
        CSwitchBoard::instance();
        // Set up before the fixture, so that whatever the fixture creates already runs on fake
        // time.
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        // Has to be read before the next line overwrites it; otherwise cleanup() would restore the
        // test's own value.
        m_PreviousSyncState = CNetworkState::instance()->getSyncState();
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        m_Fake.reset(new CFakeHostTransfer);
        // From here on the poller's calls reach the fake. Resetting the guard gives the real
        // facade back, which kmpv3HostThroughTheFacade() makes use of.
        m_Guard.reset(new CFakeHostTransferGuard(m_Fake.get()));
        m_Https = CKernel::sSettings()->getSettingAsString(CSetting::ENABLE_HTTPS_HOSTSERVER);
    }

    void cleanup()
    {
        CKernel::sSettings()->setSetting(CSetting::ENABLE_HTTPS_HOSTSERVER, m_Https);
        // Must come before the fixture is released, as poller() goes through it; it also takes
        // back the next run that the test left planned.
        poller()->unschedule();
        if (CNetworkState::exists())
            CNetworkState::instance()->setSyncState(m_PreviousSyncState);
        // No further task may start while the objects below are being taken down.
        CTask::setTasksMayStart(false);
        m_Guard.reset();
        m_Fake.reset();
        m_Tasks.reset();
        m_Fixture.reset();
        m_Clock.reset();
    }

    // Just the two exact lower-case words are accepted. Anything else gives -1, so a caller can
    // tell an unreadable value from a clear "false".
    void boolStrings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");
        QTest::newRow("true") << "true" << 1;
        QTest::newRow("false") << "false" << 0;
        QTest::newRow("capital") << "True" << -1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("one") << "1" << -1;
    }

    void boolStrings()
    {
        QFETCH(QString, text);
        QFETCH(int, value);
        QCOMPARE(boolStringToInt(text), value);
    }

    // The interval is frequency times factor in milliseconds, but no less than 120000: 30000 × 2 =
    // 60000 is raised to that bound, 60000 × 5 = 300000 is kept.
    void interval_data()
    {
        QTest::addColumn<qint64>("frequency");
        QTest::addColumn<qint64>("factor");
        QTest::addColumn<qint64>("interval");
        QTest::newRow("minimum") << qint64(30000) << qint64(2) << qint64(120000);
        QTest::newRow("product") << qint64(60000) << qint64(5) << qint64(300000);
    }

    void interval()
    {
        QFETCH(qint64, frequency);
        QFETCH(qint64, factor);
        QFETCH(qint64, interval);
        CDBHost host;
        host.setPollFrequency(frequency);
        host.setStatisticFactor(factor);
        QCOMPARE(CStatisticsPollerTask::hostInterval(host), interval);
    }

    // Host records loaded from the database are polled, for the Spaces
    // that never had statistics, and the reply reaches host and Space.
    void pollsStoredHostAndReadsTheReply()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"), QString(), QByteArray("depot-1"));
        QVERIFY(space);
        QVERIFY(!space->hasStatisticsRetrievedFromServer());
        // Two meta entries: the one with val 1 is in the list that was asked for, "1,2,3,1000",
        // the one with val 7 is not.
        script(statsTestReply(space->getRemoteSpaceID(),
            QStringLiteral("<straf>77</straf><sdisc>1234</sdisc><clupphase>2</clupphase>"
                           "<meta><m><val>1</val><mid>9</mid><mage>600</mage><mq>1</mq></m>"
                           "<m><val>7</val><mid>5</mid></m></meta>")));
        CLogCapture log;
        run();
        QVERIFY2(log.assertConditions().isEmpty(), qPrintable(log.assertConditions().join(' ')));
        const QList<CFakeHostTransfer::Call> calls = m_Fake->calls(QStringLiteral("getStatistics"));
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].arguments.value(3).toString(), QString::number(space->getRemoteSpaceID()));
        QCOMPARE(calls[0].arguments.value(4).toString(), QStringLiteral("1,2,3,1000"));

        const CDBHost host = manager()->getHostInfo(QLatin1String(kStatsTestKey));
        QCOMPARE(host.getServerVersion(), QStringLiteral("3.7.6"));
        // pfreq comes in seconds and is stored in milliseconds: 30 becomes 30000.
        QCOMPARE(host.getPollFrequency(), qint64(30000));
        QCOMPARE(host.getStatisticFactor(), qint64(4));
        // A poll that went well clears the flag; failures() shows that it is set after one that
        // did not.
        QVERIFY(!host.getStatisticPollFlag());

        QVERIFY(space->hasStatisticsRetrievedFromServer());
        const CSpaceStatistics stats = space->getStatistics();
        QCOMPARE(stats.get<unsigned long long>(CSpaceStatistics::SpaceTraffic, 0), 77ULL);
        QCOMPARE(stats.get<unsigned long long>(CSpaceStatistics::SpaceDisk, 0), 1234ULL);
        // mid and mage of the val 1 entry end up in these two statistics.
        QCOMPARE(stats.get<long long>(CSpaceStatistics::KMPv3SoftLockMaxId, 0), 9LL);
        QCOMPARE(stats.get<long long>(CSpaceStatistics::KMPv3SoftLockMaxAge, 0), 600LL);
        // The caller's default comes back, so nothing was stored here: the reply had no entry for
        // it, and the one with val 7 was not put in its place.
        QCOMPARE(stats.get<long long>(CSpaceStatistics::KMPv3SettingsMaxId, -1), -1LL);
        QVERIFY(!space->getSpaceErrors().testFlag(CSpace::E_StatisticsOffline));
        // 30 s × 4 = 120000 ms.
        QCOMPARE(scheduledDelay(), qint64(120000));
    }

    // A Space with fresh statistics is not asked: its server is then one
    // without Spaces, asked once a day.
    void freshStatisticsAreNotAsked()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const QString remote = QString::number(space->getRemoteSpaceID());
        script(statsTestReply(space->getRemoteSpaceID(), QStringLiteral("<straf>1</straf>")));
        run();
        // Ten seconds later the statistics still count as fresh and the host has just been polled,
        // so the second run adds no call.
        m_Clock->advance(10000);
        run();
        QCOMPARE(askedIDs(), QStringList {remote});
        m_Clock->advance(86400000);
        script(QStringLiteral("<statistics><host/><spacelist/></statistics>"));
        // Makes the statistics count as old. Without it the day that has passed would still bring
        // a poll, but one with an empty list, and the second ID expected below would be missing.
        space->refreshSpaceStatistics();
        run();
        QCOMPARE(askedIDs(), (QStringList {remote, remote}));
    }

    void idleServers_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("webPortal");
        QTest::addColumn<bool>("polledAfterAnHour");
        QTest::addColumn<bool>("polledAfterADay");
        // The flags describe two later runs: one an hour after the first, and one a further 24
        // hours on.
        QTest::newRow("km2") << "km2://0@127.0.0.1:8080/space" << false << false << true;
        QTest::newRow("km2 web portal") << "km2://0@127.0.0.1:8080/space" << true << true << true;
        QTest::newRow("kmp") << "kmp://0@127.0.0.1:8443/space" << false << false << false;
    }

    // Servers whose only Space has the remote ID 0 are servers without
    // Spaces: a km2 server is asked with an empty list once a day (hourly
    // after a failure for a web-portal agent), a kmp server never.
    void idleServers()
    {
        QFETCH(QString, url);
        QFETCH(bool, webPortal);
        QFETCH(bool, polledAfterAnHour);
        QFETCH(bool, polledAfterADay);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Zero"), url);
        QVERIFY(space);
        QCOMPARE(space->getRemoteSpaceID(), quint64(0));
        CSettings *settings = CKernel::sSettings();
        // Only a daemon can be a web-portal agent.
        settings->setIsDaemon();
        // Kept so that the last line can put it back; the setting is global and would otherwise
        // reach the tests that follow.
        const QString agentType = settings->getSettingAsString(CSetting::AGENT_TYPE);
        settings->setSetting(CSetting::AGENT_TYPE, webPortal ? QStringLiteral("webportal") : QStringLiteral("client"));
        QCOMPARE(settings->isWebportalAgent(), webPortal);
        // The first run finds the host never polled; it fails.
        run();
        // Later counts are compared with this one, because the first run already differs: one call
        // for km2, none for kmp.
        const int first = askedIDs().size();
        QCOMPARE(first, url.startsWith(QLatin1String("km2")) ? 1 : 0);
        if (first)
            QCOMPARE(askedIDs().value(0), QString());
        // The next run is planned 120 s ahead in each row, even for kmp, where no server was
        // asked.
        QCOMPARE(scheduledDelay(), qint64(120000));
        m_Clock->advance(3600000);
        run();
        QCOMPARE(askedIDs().size(), first + (polledAfterAnHour ? 1 : 0));
        const int second = askedIDs().size();
        // Measured from the run before, so the web-portal row, polled an hour after the first run,
        // is due again as well.
        m_Clock->advance(86400000);
        run();
        QCOMPARE(askedIDs().size(), second + (polledAfterADay ? 1 : 0));
        settings->setSetting(CSetting::AGENT_TYPE, agentType);
    }

    // A dav Space gives its server no call at all, not even one with an empty list.
    void webDavSpaceIsNeverAsked()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Dav"), QStringLiteral("dav://127.0.0.1:8081/dav/"));
        QVERIFY(space);
        run();
        QVERIFY(askedIDs().isEmpty());
    }

    void failures_data()
    {
        QTest::addColumn<bool>("requestOk");
        QTest::addColumn<QString>("logText");
        QTest::addColumn<int>("status");
        // The two rows separate the kinds of failure: a request that worked but whose reply has no
        // host node is put down as a proxy error, a request that failed as an unknown network
        // error.
        QTest::newRow("reply without host") << true << "No network err: setting UnknownProxyError" << 199;
        QTest::newRow("request failed") << false << "No network err: setting UnknownNetworkError" << 99;
    }

    // A failure the facade reported without an error becomes a network
    // error that reaches every Space asked; the next run comes after 120 s.
    void failures()
    {
        QFETCH(bool, requestOk);
        QFETCH(QString, logText);
        QFETCH(int, status);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        // The empty ATransfer carries no error of its own, so the one found later must have been
        // filled in by the poller.
        m_Fake->script(QStringLiteral("getStatistics"), requestOk, ATransfer(),
            {{QStringLiteral("reply"), QStringLiteral("<statistics><spacelist/></statistics>")}});
        CLogCapture log;
        run();
        bool found = false;
        // Only entries tagged as critical count; the same text at another level would not pass.
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Critical]")))
            found = found || entry.text.contains(logText);
        QVERIFY(found);
        QVERIFY(space->getSpaceErrors().testFlag(CSpace::E_StatisticsOffline));
        // The host stays marked after the failure, in the stored entry and not just in the
        // poller's copy.
        QVERIFY(manager()->getHostInfo(QLatin1String(kStatsTestKey)).getStatisticPollFlag());
        QCOMPARE(scheduledDelay(), qint64(120000));
        Q_UNUSED(status)
    }

    void hostValues_data()
    {
        QTest::addColumn<QString>("hostXml");
        QTest::addColumn<QString>("https");
        QTest::addColumn<qint64>("frequency");
        QTest::addColumn<qint64>("threshold");
        QTest::addColumn<int>("flags");
        // interval stands in for a missing pfreq and is in seconds too: 600 becomes 600000. sshot
        // gives the threshold of 5, and snq sets the snapshot flag.
        QTest::newRow("interval instead of pfreq")
            << "<interval>600</interval><sshot>5</sshot><rnmad>6</rnmad><slmag>7</slmag><snq>true</snq>"
            << "default" << qint64(600000) << qint64(5) << int(CDBHostFlag::PITSnapshots);
        // Neither pfreq nor interval: the 30000 set by the test stays, while the threshold falls
        // from 99 to 0. The empty pubpre element is enough to set its flag.
        QTest::newRow("both missing keep the value")
            << "<pcac>true</pcac><pubpre/>" << "default" << qint64(30000) << qint64(0)
            << int(CDBHostFlag::ProxyCaching | CDBHostFlag::PublicUrlPrefix);
        // With "default" the reply decides: scp sets one HTTPS flag and spub clears the other.
        QTest::newRow("scp and spub") << "<scp>true</scp><spub>false</spub>" << "default" << qint64(30000)
                                      << qint64(0) << int(CDBHostFlag::HttpsUsedByClients);
        // "true" outweighs the reply: both HTTPS flags are set although scp says false. In the
        // next row "false" clears both although the reply asks for them.
        QTest::newRow("setting true") << "<scp>false</scp>" << "true" << qint64(30000) << qint64(0)
                                      << int(CDBHostFlag::HttpsUsedByClients | CDBHostFlag::UseHttpsForPublish);
        QTest::newRow("setting false") << "<scp>true</scp><spub>true</spub>" << "false" << qint64(30000)
                                       << qint64(0) << 0;
    }

    // Host values of a reply: missing sshot, rnmad and slmag give 0, missing
    // flags are cleared, a missing poll frequency keeps its value.
    void hostValues()
    {
        QFETCH(QString, hostXml);
        QFETCH(QString, https);
        QFETCH(qint64, frequency);
        QFETCH(qint64, threshold);
        QFETCH(int, flags);
        CKernel::sSettings()->setSetting(CSetting::ENABLE_HTTPS_HOSTSERVER, https);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        CDBHost host = manager()->getHostInfo(QLatin1String(kStatsTestKey));
        QVERIFY(!host.isEmpty());
        // The start values are chosen so that a change shows: the threshold 99 is no row's result,
        // and the five flags are all on, so one missing later was cleared by the reply.
        host.setPollFrequency(30000);
        host.setSnapshotThreshold(99);
        host.setFlags(CDBHostFlag::PITSnapshots | CDBHostFlag::ProxyCaching | CDBHostFlag::PublicUrlPrefix
            | CDBHostFlag::HttpsUsedByClients | CDBHostFlag::UseHttpsForPublish);
        // The mask leaves other stored bits out, here and in the check of the result. Testing it
        // now proves the start state.
        QCOMPARE(int(host.getStoredFlags()) & 0x37, 0x37);
        // The reply applies to the entry as the table holds it.
        bool stored = false;
        QVERIFY(manager()->setHostInfo(QLatin1String(kStatsTestKey), {}, host, stored, true));
        CXMLReader reader;
        QVERIFY(reader.loadInXMLByString(statsTestReply(space->getRemoteSpaceID(), QString(), hostXml)));
        // Maps the remote ID, as the reply's sid names it, to the local Space ID.
        const QHash<quint64, unsigned int> spaces {{space->getRemoteSpaceID(), space->getSpaceID()}};
        // 0 means that the reply was used; replyWithoutSpaceListChangesNothing() shows a negative
        // result.
        QCOMPARE(poller()->evaluateStatistics(reader, spaces, host, ATransfer()), 0);
        QCOMPARE(host.getPollFrequency(), frequency);
        QCOMPARE(host.getSnapshotThreshold(), threshold);
        QCOMPARE(int(host.getStoredFlags()) & 0x37, flags);
        // The value has to reach the table too, not just the `host` passed in.
        QCOMPARE(manager()->getHostInfo(QLatin1String(kStatsTestKey)).getPollFrequency(), frequency);
    }

    // Another writer changes the host entry while the server is asked (a
    // new name): the change stays, and the poll's own results, read or
    // failed, are applied to the entry as it is then.
    void aChangeDuringThePollSurvives_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::newRow("statistics read") << true;
        QTest::newRow("poll failed") << false;
    }

    void aChangeDuringThePollSurvives()
    {
        QFETCH(bool, answered);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const QString key = QLatin1String(kStatsTestKey);
        const QString renamed = QStringLiteral("renamed.example.org");
        // If the name were already the same, the change below would prove nothing.
        QVERIFY(manager()->getHostInfo(key).getHostName() != renamed);
        if (answered)
            script(statsTestReply(space->getRemoteSpaceID(), QStringLiteral("<straf>5</straf>")));
        else
            m_Fake->script(QStringLiteral("getStatistics"), false, ATransfer());
        bool changedMeanwhile = false;
        // Runs inside the getStatistics call, after the poller has chosen the host and before it
        // stores its results. A poller that wrote back its earlier copy would undo the new name.
        m_Fake->onCall(QStringLiteral("getStatistics"), [&] {
            CDBHost entry = manager()->getHostInfo(key);
            entry.setHostName(renamed);
            bool changed = false;
            // True just when the entry was stored and really differed, so the check after the run
            // also proves that the callback was called.
            changedMeanwhile = manager()->setHostInfo(key, {}, entry, changed, true) && changed;
        });
        run();
        QVERIFY(changedMeanwhile);
        const CDBHost host = manager()->getHostInfo(key);
        QCOMPARE(host.getHostName(), renamed);
        QCOMPARE(host.getStatisticPollFlag(), !answered);
        // The poll time is set in both rows: a failed poll counts as an attempt too.
        QCOMPARE(host.getLastStatisticPollTime(), m_Clock->currentMSecsSinceEpoch());
        if (answered) {
            QCOMPARE(host.getServerVersion(), QStringLiteral("3.7.6"));
            QCOMPARE(host.getPollFrequency(), qint64(30000));
        }
        // And so the stored row.
        manager()->refreshHostInfosFromDB();
        QCOMPARE(manager()->getHostInfo(key).getHostName(), renamed);
    }

    // The reply is refused as a whole: its pfreq of 5 would have given 5000, but the host keeps
    // 1000 and the call returns -1006.
    void replyWithoutSpaceListChangesNothing()
    {
        CDBHost host;
        host.setPollFrequency(1000);
        CXMLReader reader;
        QVERIFY(reader.loadInXMLByString(QStringLiteral("<statistics><host><pfreq>5</pfreq></host></statistics>")));
        QCOMPARE(poller()->evaluateStatistics(reader, {}, host, ATransfer()), -1006);
        QCOMPARE(host.getPollFrequency(), qint64(1000));
    }

    // clupphase missing stores an empty value, straf missing keeps the old
    // one; a changed server version reaches the Space.
    void missingStatistics()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        script(statsTestReply(space->getRemoteSpaceID(), QStringLiteral("<straf>50</straf><clupphase>3</clupphase>")));
        run();
        QCOMPARE(space->getStatistics().get<unsigned long long>(CSpaceStatistics::SpaceTraffic, 0), 50ULL);
        QCOMPARE(space->getStatistics().get<QString>(CSpaceStatistics::BlobCleanupPhase, QString()), QStringLiteral("3"));
        // Needed before the second run, which would otherwise find fresh statistics and not ask
        // for this Space.
        space->refreshSpaceStatistics();
        script(statsTestReply(space->getRemoteSpaceID(), QStringLiteral("<sdisc>1</sdisc>")));
        run();
        QCOMPARE(space->getStatistics().get<unsigned long long>(CSpaceStatistics::SpaceTraffic, 0), 50ULL);
        // The default "none" coming back shows that the 3 of the first reply was replaced by an
        // empty value and not kept, as the traffic above was.
        QCOMPARE(space->getStatistics().get<QString>(CSpaceStatistics::BlobCleanupPhase, QStringLiteral("none")),
            QStringLiteral("none"));
    }

    // A changed server version reaches every Space as a forced update: the
    // phase task is scheduled although the Spaces had statistics already.
    void changedServerVersionForcesTheUpdate_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("forced");
        QTest::newRow("same version") << QStringLiteral("3.7.6") << false;
        QTest::newRow("new version") << QStringLiteral("3.7.7") << true;
    }

    void changedServerVersionForcesTheUpdate()
    {
        QFETCH(QString, version);
        QFETCH(bool, forced);
        const QSharedPointer<CSpace> docs = addSpace(QStringLiteral("Docs"));
        const QSharedPointer<CSpace> notes = addSpace(QStringLiteral("Notes"));
        QVERIFY(docs && notes);
        // Both Spaces belong to the same server, so one reply has to carry a node for each of
        // them.
        const auto reply = [&](const QString &serverVersion) {
            return QStringLiteral("<statistics><host><sver>%1</sver><pfreq>30</pfreq><sfact>4</sfact></host>"
                                  "<spacelist><space><sid>%2</sid><straf>1</straf></space>"
                                  "<space><sid>%3</sid><straf>2</straf></space></spacelist></statistics>")
                .arg(serverVersion)
                .arg(docs->getRemoteSpaceID())
                .arg(notes->getRemoteSpaceID());
        };
        script(reply(QStringLiteral("3.7.6")));
        run();
        QVERIFY(docs->hasStatisticsRetrievedFromServer());
        QVERIFY(notes->hasStatisticsRetrievedFromServer());
        // Clears what the first run may have planned, so that a schedule found at the end can come
        // from the second run alone.
        manager()->getPhaseTask()->unschedule();
        QVERIFY(manager()->getPhaseTask()->getCurrentScheduleInfo().isNull());

        docs->refreshSpaceStatistics();
        notes->refreshSpaceStatistics();
        script(reply(version));
        run();
        // Shows that the second reply was applied in both rows; a missing schedule is then due to
        // the unchanged version and not to a poll left out.
        QCOMPARE(notes->getStatistics().get<unsigned long long>(CSpaceStatistics::SpaceTraffic, 0), 2ULL);
        QCOMPARE(!manager()->getPhaseTask()->getCurrentScheduleInfo().isNull(), forced);
        manager()->getPhaseTask()->unschedule();
    }

    // The depot's Spaces are marked when the depot is over its limit and
    // released by a later reply within it, or one without the values.
    void depotLimit()
    {
        const QByteArray depot("depot-1");
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"), QString(), depot);
        QVERIFY(space);
        const quint64 remote = space->getRemoteSpaceID();
        // Two blob uploads of the depot's Space, loaded by the transfer manager.
        QVERIFY(CTransferTestRows::upload(space->getSpaceID(), CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB-1"));
        QVERIFY(CTransferTestRows::upload(space->getSpaceID(), CTransferTypes::DB_TRANSFEROUT_BLOB, "BLOB-2"));
        // Asked for after the two rows are in the table, so that loading finds them.
        QVERIFY(CTransferManager::instance());
        // Counts the Space's uploads of type 1 that have the lowest flag bit set, the bit this
        // test reads as delayed.
        const QString delayedRows = QStringLiteral(
            "SELECT COUNT(*) FROM tbl_transferout WHERE Type = 1 AND SpaceID = %1 AND (Flags & 1) = 1")
                                        .arg(space->getSpaceID());
        // 1: the status bit set and both rows delayed, 0: neither, -1: apart.
        const auto reached = [&space, &delayedRows]() {
            const bool bit
                = space->getSpaceStatus(CSpace::SST_All).testFlag(ATransfer::HostServerStatusFlag(0x10));
            const qint64 delayed = CTransferTestRows::column(delayedRows);
            if (bit && delayed == 2)
                return 1;
            // A half-done change, such as the status bit without both rows, gives -1 and so fails
            // a check for 1 as well as one for 0.
            return !bit && delayed == 0 ? 0 : -1;
        };
        script(statsTestReply(remote, QStringLiteral("<ddiscl>100</ddiscl><ddiscu>101</ddiscu>")));
        run();
        QCOMPARE(reached(), 1);
        space->refreshSpaceStatistics();
        // Equal values are still within the limit: 101 against 100 marked the Space, 100 against
        // 100 releases it.
        script(statsTestReply(remote, QStringLiteral("<ddiscl>100</ddiscl><ddiscu>100</ddiscu>")));
        run();
        QCOMPARE(reached(), 0);
        space->refreshSpaceStatistics();
        // Goes over the limit again, so that the last reply, which has neither value, has
        // something to release.
        script(statsTestReply(remote, QStringLiteral("<ddiscl>100</ddiscl><ddiscu>200</ddiscu>")));
        run();
        QCOMPARE(reached(), 1);
        space->refreshSpaceStatistics();
        script(statsTestReply(remote, QString()));
        run();
        QCOMPARE(reached(), 0);
    }

    // A depot owner who is no member joins as not in the Space, with an
    // address-book entry of its own; creation time and creator are stored.
    void depotOwnerAndCreator()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        // The depot owner olga is not a member of the Space, while sowner names the fixture's own
        // user, who is.
        script(statsTestReply(space->getRemoteSpaceID(),
            QStringLiteral("<downer>olga</downer><demail>olga@example.org</demail><dregserver>RS</dregserver>"
                           "<sowner>%1</sowner><screated>1700000000</screated>")
                .arg(m_Fixture->userName())));
        run();
        quint32 userID = 0;
        QVERIFY(CKernel::sUserManager()->getUserIDByUserName(space->getSpaceID(), QStringLiteral("olga"), userID));
        QCOMPARE(space->getUser(userID)->getStatus(), CSpaceUser::U_NOT_IN_SPACE);
        // The owner is the one from downer, not the user named in sowner.
        QCOMPARE(space->getSpaceOwner(), userID);
        const quint32 addressID = CKernel::sUserManager()->getAddressBook(QStringLiteral("olga"), QString());
        // 0 means that the address book has no such entry.
        QVERIFY(addressID != 0);
        QCOMPARE(CKernel::sUserManager()->getAddress(addressID).getRegEmail(), QStringLiteral("olga@example.org"));
        // screated is in seconds since 1970, read as UTC.
        QCOMPARE(space->getCreationTime(), QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
        // A member owner with a changed e-mail updates the entry.
        space->refreshSpaceStatistics();
        script(statsTestReply(space->getRemoteSpaceID(),
            QStringLiteral("<downer>olga</downer><demail>olga@example.net</demail>")));
        run();
        // Looked up by the ID from before, so the entry itself was changed and not replaced by a
        // second one.
        QCOMPARE(CKernel::sUserManager()->getAddress(addressID).getRegEmail(), QStringLiteral("olga@example.net"));
    }
    // Through the real facade and the hosting request to the KMPv3 double:
    // one run stores the host record and the Space's statistics, after
    // which the Space's uploads may run.
    void kmpv3HostThroughTheFacade()
    {
        // Has to come first: while the guard is in place, calls end at the fake and would not
        // reach the double.
        m_Guard.reset();
        CHostServerDouble server;
        QVERIFY2(server.start(), qPrintable(server.lastError()));
        QVERIFY(server.createSpace(4711, QStringLiteral("space-key")));
        bool ok = false;
        // Sets what the double will report for the host; the Space's own values follow in a second
        // command.
        server.control(QStringLiteral("kmpv3/settings"),
            {{QStringLiteral("host"),
                QVariantMap {{QStringLiteral("sver"), QStringLiteral("3.8.1")}, {QStringLiteral("pfreq"), 60},
                    {QStringLiteral("sfact"), 5}, {QStringLiteral("snq"), true}}}},
            &ok);
        QVERIFY(ok);
        server.control(QStringLiteral("kmpv3/statistics"),
            {{QStringLiteral("spid"), 4711},
                {QStringLiteral("values"), QVariantMap {{QStringLiteral("straf"), 321}, {QStringLiteral("sdisc"), 654}}}},
            &ok);
        QVERIFY(ok);
        // The remote ID is part of the URL the double hands out, which is why 4711 is expected
        // again below.
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("V3"), server.spaceUrl(4711), QByteArray("depot-v3"));
        QVERIFY(space);
        QCOMPARE(space->getRemoteSpaceID(), quint64(4711));
        QVERIFY(!space->hasStatisticsRetrievedFromServer());
        // Uploads of the Space are held back until its first statistics have arrived; the same
        // check after the run shows them released.
        QVERIFY(!space->isTransferOutRunnable());
        run();
        QVERIFY(space->isTransferOutRunnable());
        // The key comes from the Space, since the double has an address of its own that the key
        // constant at the top does not name.
        const CDBHost host = manager()->getHostInfo(space->getEncodedServerString());
        QCOMPARE(host.getServerVersion(), QStringLiteral("3.8.1"));
        QCOMPARE(host.getPollFrequency(), qint64(60000));
        QCOMPARE(host.getStatisticFactor(), qint64(5));
        QVERIFY(host.getStoredFlags().testFlag(CDBHostFlag::PITSnapshots));
        QVERIFY(space->hasStatisticsRetrievedFromServer());
        QCOMPARE(space->getStatistics().get<unsigned long long>(CSpaceStatistics::SpaceTraffic, 0), 321ULL);
        QCOMPARE(space->getStatistics().get<unsigned long long>(CSpaceStatistics::SpaceDisk, 0), 654ULL);
        QVERIFY(!space->getSpaceErrors().testFlag(CSpace::E_StatisticsOffline));
        // The pause comes from the interval the host had before the reply;
        // the stored host now waits 60 s × 5.
        QCOMPARE(scheduledDelay(), qint64(120000));
        // 60000 × 5 = 300000 ms, above the lower bound of 120000, so it is kept as it is.
        QCOMPARE(CStatisticsPollerTask::hostInterval(host), qint64(300000));
        QStringList paths;
        for (const QVariant &request : server.requests()) {
            // The double records other requests as well, so just the statistics command is picked
            // out. A single path in the result means that one run sent it once.
            if (request.toMap().value(QStringLiteral("command")).toString() == QLatin1String("GetSpaceStatistik"))
                paths.append(request.toMap().value(QStringLiteral("path")).toString());
        }
        QCOMPARE(paths, QStringList {QStringLiteral("/")});
    }
};

KM_TEST_MAIN(TestStatisticsPoller)
#include "tst_statisticspoller.moc"
