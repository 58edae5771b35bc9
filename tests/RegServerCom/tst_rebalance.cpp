/*
 * Tests CRebalanceTask against a local double of the registration server: fetching the server
 * list, asking for another server and distributor, and choosing the delay until the next run. init
 * puts Alpha under three alias paths, while the list the double serves names Alpha at its main
 * path plus a server Gamma; a known Gamma therefore proves that a list was received and stored.
 * Tests arm faults or settings on the double, call getNewRegServerList or a whole run through
 * runOnce, and compare the double's journal with the expected requests. Clock and random numbers
 * are replaced, so delays are exact.
 */
#include <QFile>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>

#include "RegServerCom/LoginData.h"
#include "RegServerCom/RebalanceTask.h"
#include "misc/RegResult.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerData.h"
#include "core/Task.h"
#include "kernel/Kernel.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/DistributorTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RegRequestFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Sits in a global because the task draws from a plain function, which cannot reach the members of
// the test object; init sets it to 0.
std::atomic<quint32> g_RebalanceTestRandom {0};

quint32 rebalanceTestRandom()
{
    return g_RebalanceTestRandom.load();
}

// The list the double hands out: Alpha at its main path and a server
// "Gamma" that only a received list knows.
QString rebalanceServedList(const QString &baseUrl)
{
    return QStringLiteral("[Alpha]\nreg-server-url=%1\n[Gamma]\nreg-server-url=http://127.0.0.3:9/reg/\n").arg(baseUrl);
}

} // namespace

class TestRebalance : public QObject
{
    Q_OBJECT

private:
    CRegRequestFixture m_Fixture;
    // The login data right after the fixture's setup; init copies it back so that each test starts
    // from the same registration.
    CLoginData m_Anna;
    unsigned int m_Registration = 0;
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Manager;
    std::unique_ptr<CRebalanceTask, CTaskDeleter> m_Task;

    CRegServerDouble &server() { return m_Fixture.server(); }
    static CRegServer *regServer() { return CRegServer::instance(); }

    // The URL of one of the double's alternative paths.
    QString pathUrl(const QString &path)
    {
        // The copy is needed since replace() changes the string it is called on. With /r2/ the
        // part /reg/ of the base URL becomes /r2/ and the rest stays.
        return QString(server().baseUrl()).replace(QStringLiteral("/reg/"), path);
    }

    // "command@base" of every request the double received, in order (the
    // server key fetches left out).
    QStringList requests()
    {
        QStringList seen;
        for (const QVariant &entry : server().journal()) {
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("page")).toString() != QLatin1String("service.htm"))
                continue;
            seen.append(map.value(QStringLiteral("command")).toString() + QLatin1Char('@')
                + map.value(QStringLiteral("base")).toString());
        }
        return seen;
    }
    QStringList commands() { return m_Fixture.serviceCommands(); }

    // The own record's three paths in the order its rotation takes them.
    static QStringList rotation()
    {
        const QStringList paths {"/r1/", "/r2/", "/r3/"};
        const CRegServerData record = regServer()->getRegServerByName(QStringLiteral("Alpha"));
        // An index of 4 gives 4 % 3 = 1, so the order is /r2/, /r3/, /r1/. Tests have to call this
        // before the refresh, because the received list replaces the three URLs.
        const int first = int(record.getSelectedIndex(CRegServerData::UL_RegServer) % 3);
        return paths.mid(first) + paths.mid(0, first);
    }
    static QStringList listRequestsAt(const QStringList &paths)
    {
        QStringList seen;
        for (const QString &path : paths)
            seen.append(QStringLiteral("getRegServerList@") + path);
        return seen;
    }

    bool failListAt(const QString &path, const QString &action, int primary)
    {
        // The base limits the fault to one path, so the others go on answering. The error code is
        // added only when it is not 0.
        QVariantMap fault {{"command", "getRegServerList"}, {"base", path}, {"action", action}, {"count", 10}};
        if (primary != 0)
            fault.insert(QStringLiteral("primary"), primary);
        return server().addFault(fault) > 0;
    }

    // One run on this thread, as a task thread performs it; the delay of
    // the next run (-1: not rescheduled).
    qint64 runOnce()
    {
        // Clears the delay of an earlier run, so a run that does not reschedule shows as -1 and
        // not as the old value.
        m_Task->resetLastDelayForTesting();
        m_Task->prepareTask();
        // Enter, perform and exit have to come in this order. The reference is held in a local
        // until the function returns, so it outlives exitPerform().
        const QSharedPointer<CTaskReference> reference = m_Task->enterPerform();
        m_Task->performTask();
        m_Task->exitPerform();
        return m_Task->lastDelayForTesting();
    }

    void dropRunParts()
    {
        // The reverse of the order in init: the task goes while its manager and the fake clock
        // still exist.
        m_Task.reset();
        m_Manager.reset();
        m_Clock.reset();
    }

private slots:
    void initTestCase()
    {
        // A QSKIP in initTestCase skips every test of the class, so none of them runs on a fixture
        // that was not set up.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY2(m_Fixture.setUp(), qPrintable(m_Fixture.lastError()));
        m_Anna = *regServer();
    }

    void cleanupTestCase()
    {
        CRebalanceTask::setRandomSourceForTesting(nullptr);
        LoginTestUtil::dropRegistration();
        m_Fixture.tearDown();
    }

    void init()
    {
        dropRunParts();
        QVERIFY2(m_Fixture.resetDouble(), qPrintable(m_Fixture.lastError()));
        m_Clock.reset(new CFakeClock);
        m_Manager.reset(new CScopedTaskManager);
        resetTaskGates();
        LoginTestUtil::dropRegistration();
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_registration")));
        // Assigns only the CLoginData base of the service object. The old registration is dropped
        // first, so that the copied data is what stays.
        static_cast<CLoginData &>(*regServer()) = m_Anna;
        CRebalanceTask::setRandomSourceForTesting(&rebalanceTestRandom);
        // 0 picks the shortest delays: 60 minutes after a run, 10 after a failed refresh.
        g_RebalanceTestRandom.store(0);
        // Alpha is known under three paths of the double.
        QVERIFY(regServer()->unpackRegServerList(QStringLiteral("[Alpha]\nreg-server-url=%1|%2|%3\n")
                                                     .arg(pathUrl("/r1/"), pathUrl("/r2/"), pathUrl("/r3/"))
                                                     .toUtf8(),
            QStringLiteral("Alpha"), QStringLiteral("test"), false, false));
        m_Registration = LoginTestUtil::storeCurrentRegistration(QStringLiteral("anna"));
        QVERIFY(m_Registration != 0);
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        regServer()->setRegServerDeviceID(m_Anna.getRegServerDeviceID());
        QVERIFY(regServer()->saveRegistrationData(false));
        // The aliases make the double answer at the three paths as well. Its list names only the
        // main path for Alpha, so after a refresh the three URLs give way to one.
        QVERIFY(server().setSettings({{"aliases", QStringList {"/r1/", "/r2/", "/r3/"}},
            {"regserverlist", rebalanceServedList(server().baseUrl())}}));
        QCOMPARE(regServer()->getRegServerUrlList(QStringLiteral("Alpha")),
            QStringList({pathUrl("/r1/"), pathUrl("/r2/"), pathUrl("/r3/")}).join(QLatin1Char('|')));
        m_Task.reset(new CRebalanceTask(regServer()));
        // Comes last, so that no request of the setup is in the journal the tests compare.
        QVERIFY(server().clearJournal());
    }

    void cleanup()
    {
        dropRunParts();
        // This trigger is part of the database schema, so a test that ended early would leave it
        // behind and saves in later tests would fail.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER IF EXISTS rebalance_refuse")));
        LoginTestUtil::dropRegistration();
    }

    void isRunnableAsksTheService()
    {
        std::unique_ptr<CRebalanceTask, CTaskDeleter> orphan(new CRebalanceTask(nullptr));
        CLogCapture capture;
        QVERIFY(!orphan->isRunnable(false, false));
        QCOMPARE(capture.assertConditions(), QStringList {"m_RegServer"});
        QCOMPARE(m_Task->isRunnable(false, false), regServer()->isRebalancerRunnable());
        QCOMPARE(int(m_Task->getTaskType()), 12);
    }

    // ---- The list refresh ----------------------------------------------------

    void secondRefreshWithin300Seconds()
    {
        const QStringList paths = rotation();
        QVERIFY(m_Task->getNewRegServerList());
        QCOMPARE(requests(), listRequestsAt(paths.mid(0, 1)));
        QVERIFY(regServer()->getRegServerByName(QStringLiteral("Gamma")).isValid());
        // At 299 s the call succeeds without a request; one second later, at exactly 300 s, the
        // list is fetched again. Only the number of requests is compared, as the first refresh has
        // replaced the three paths.
        m_Clock->advance(299 * 1000);
        QVERIFY(m_Task->getNewRegServerList());
        QCOMPARE(requests().size(), 1);
        m_Clock->advance(1000);
        QVERIFY(m_Task->getNewRegServerList());
        QCOMPARE(requests().size(), 2);
    }

    // A refresh waiting for its answer holds no lock: a second caller (a
    // request that found its server moved) answers at once, as within 300 s
    // of any refresh, instead of waiting for the first one's server.
    void secondCallerDoesNotWaitForARefresh()
    {
        // The double keeps the answer back until it is told to release it, which leaves the
        // refresh thread waiting in the middle of its request.
        QVERIFY(server().addFault({{"command", "getRegServerList"}, {"action", "hold"}}) > 0);
        std::atomic<int> first {-1};
        std::unique_ptr<QThread> refresh(
            QThread::create([this, &first] { first = m_Task->getNewRegServerList() ? 1 : 0; }));
        refresh->start();
        // Waits until the request has arrived; a call made earlier could turn the main thread into
        // the one that refreshes.
        QTRY_VERIFY_WITH_TIMEOUT(server().state().value(QStringLiteral("held")).toInt() == 1, 60000);
        QVERIFY(m_Task->getNewRegServerList());
        // Still -1, so the second call returned while the first was waiting.
        QCOMPARE(first.load(), -1);
        QCOMPARE(server().control(QStringLiteral("release")).value(QStringLiteral("released")).toInt(), 1);
        QVERIFY(refresh->wait(60000));
        QCOMPARE(first.load(), 1);
        QCOMPARE(requests().size(), 1);
    }

    void failingUrlsAreTriedInTurn_data()
    {
        QTest::addColumn<QString>("firstAction");
        QTest::addColumn<int>("firstCode");
        QTest::addColumn<QString>("secondAction");
        QTest::addColumn<int>("secondCode");
        QTest::newRow("two errors") << "exception" << -1001 << "exception" << -1021;
        // A -1009 is passed over like another failure as long as a later path answers.
        QTest::newRow("unknown, then an error") << "exception" << -1009 << "exception" << -1001;
    }

    void failingUrlsAreTriedInTurn()
    {
        QFETCH(QString, firstAction);
        QFETCH(int, firstCode);
        QFETCH(QString, secondAction);
        QFETCH(int, secondCode);
        const QStringList paths = rotation();
        QVERIFY(failListAt(paths.at(0), firstAction, firstCode));
        QVERIFY(failListAt(paths.at(1), secondAction, secondCode));
        QVERIFY(m_Task->getNewRegServerList());
        QCOMPARE(requests(), listRequestsAt(paths));
        QVERIFY(regServer()->getRegServerByName(QStringLiteral("Gamma")).isValid());
        QCOMPARE(regServer()->getRegServerUrlList(QStringLiteral("Alpha")), server().baseUrl());
    }

    void everyUrlUnknown_data()
    {
        QTest::addColumn<int>("thirdCode");
        QTest::addColumn<bool>("refreshed");
        // The default server is asked only if every URL says -1009; with one -1001 among them the
        // refresh fails after three requests.
        QTest::newRow("-1009 on every URL: the default server") << -1009 << true;
        QTest::newRow("one other failure: no default server") << -1001 << false;
    }

    void everyUrlUnknown()
    {
        QFETCH(int, thirdCode);
        QFETCH(bool, refreshed);
        const QStringList paths = rotation();
        QVERIFY(failListAt(paths.at(0), QStringLiteral("exception"), -1009));
        QVERIFY(failListAt(paths.at(1), QStringLiteral("exception"), -1009));
        QVERIFY(failListAt(paths.at(2), QStringLiteral("exception"), thirdCode));
        QCOMPARE(m_Task->getNewRegServerList(), refreshed);
        QCOMPARE(requests(),
            listRequestsAt(refreshed ? paths + QStringList {QStringLiteral("/reg/")} : paths));
        QCOMPARE(regServer()->getRegServerByName(QStringLiteral("Gamma")).isValid(), refreshed);
    }

    void emptyListIsAFailure()
    {
        QVERIFY(server().setSettings({{"regserverlist", ""}}));
        CRegServerData record = regServer()->getRegServerByName(QStringLiteral("Alpha"));
        // The direct call makes one request and the refresh below one for each of the three paths,
        // hence 4. An empty list is not the -1009 case, so the default server is not asked, and
        // Alpha keeps its three URLs.
        QCOMPARE(int(m_Task->loadAndSaveRegServerList(&record)), int(CRegResult::Failed));
        QVERIFY(!m_Task->getNewRegServerList());
        QCOMPARE(requests().size(), 4);
        QCOMPARE(regServer()->getRegServerByName(QStringLiteral("Alpha")).getRegServerUrlCount(), 3);
    }

    // ---- A run ---------------------------------------------------------------

    void runWithoutDistributorChange_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QStringList>("expected");
        // A run asks for the list first and then for the balance server; the cloud and info
        // requests follow only while logged in.
        const QStringList asked {"getRegServerList", "getBalanceServer"};
        const QStringList cloudAndInfo {"getrepository", "getinfo"};
        QTest::newRow("same distributor, no URL") << "same" << true << (asked + cloudAndInfo);
        QTest::newRow("no answer") << "fail" << true << (asked + cloudAndInfo);
        QTest::newRow("not logged in") << "same" << false << asked;
    }

    void runWithoutDistributorChange()
    {
        QFETCH(QString, answer);
        QFETCH(bool, loggedIn);
        QFETCH(QStringList, expected);
        // Served back as the distributor of the answer, so the run sees no change.
        const QString distributor = regServer()->getDistributor();
        QVERIFY(!distributor.isEmpty());
        QVERIFY(server().setSettings({{"balance", QVariantMap {{"url", ""}, {"distributor", distributor}}}}));
        // A failing balance request does not end the run; it is logged and the later requests
        // still follow.
        if (answer == QLatin1String("fail"))
            QVERIFY(server().failNext(QStringLiteral("getBalanceServer"), -1001) > 0);
        if (!loggedIn) {
            LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoginExpired);
            regServer()->setRegServerDeviceID(m_Anna.getRegServerDeviceID());
        }
        CLogCapture capture;
        const qint64 delay = runOnce();
        QCOMPARE(commands(), expected);
        QCOMPARE(capture.contains(QStringLiteral("Failed to getBalanceServer")), answer == QLatin1String("fail"));
        QCOMPARE(regServer()->getDistributor(), distributor);
        QCOMPARE(regServer()->getRegServerUrlList(QStringLiteral("Alpha")), server().baseUrl());
        QCOMPARE(m_Task->cloudServerRequestsForTesting(), loggedIn ? 1 : 0);
        QCOMPARE(delay, qint64(60 * 60000));
    }

    void balancedUrlIsStored()
    {
        const QString moved = pathUrl("/r2/");
        QVERIFY(server().setSettings({{"balance", QVariantMap {{"url", moved}, {"distributor", ""}}}}));
        runOnce();
        QCOMPARE(regServer()->getRegServerUrlList(QStringLiteral("Alpha")), moved);
        // Loads the stored row again, so the second comparison is about the database and not about
        // the object in memory.
        QVERIFY(LoginTestUtil::loadRegistration(m_Registration));
        QCOMPARE(regServer()->getRegServerUrlList(QStringLiteral("Alpha")), moved);
    }

    void newDistributorIsSaved()
    {
        QVERIFY(server().setSettings({{"balance", QVariantMap {{"url", ""}, {"distributor", "northwind"}}}}));
        runOnce();
        // The extra parentheses keep the preprocessor from taking the commas in the braces as
        // separators of macro arguments.
        QCOMPARE(commands(), (QStringList {"getRegServerList", "getBalanceServer", "getrepository", "getinfo"}));
        QCOMPARE(regServer()->getDistributor(), QStringLiteral("northwind"));
        QCOMPARE(m_Task->cloudServerRequestsForTesting(), 1);
        QVERIFY(LoginTestUtil::loadRegistration(m_Registration));
        QCOMPARE(regServer()->getRegDistributor(), QStringLiteral("northwind"));
    }

    void newDistributorWithoutCloudServerIsNotTaken()
    {
        const QString before = regServer()->getRegDistributor();
        QVERIFY(server().setSettings({{"balance", QVariantMap {{"url", ""}, {"distributor", "northwind"}}}}));
        QVERIFY(server().failNext(QStringLiteral("getrepository"), -1001) > 0);
        CLogCapture capture;
        runOnce();
        QVERIFY(capture.contains(QStringLiteral("Failed to get new cloud server for")));
        QCOMPARE(commands(), (QStringList {"getRegServerList", "getBalanceServer", "getrepository", "getinfo"}));
        QCOMPARE(regServer()->getRegDistributor(), before);
        // The getrepository request was sent, as the list above shows, but the counter stays 0
        // because it failed.
        QCOMPARE(m_Task->cloudServerRequestsForTesting(), 0);
        QVERIFY(LoginTestUtil::loadRegistration(m_Registration));
        QCOMPARE(regServer()->getRegDistributor(), before);
    }

    // The distributor is stored only with its saved row.
    void failedSaveKeepsTheOldDistributor()
    {
        const QString before = regServer()->getRegDistributor();
        QVERIFY(server().setSettings({{"balance", QVariantMap {{"url", ""}, {"distributor", "northwind"}}}}));
        // Fires only for updates that set LoginData, so other writes to the table still go
        // through.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral(
            "CREATE TRIGGER rebalance_refuse BEFORE UPDATE OF LoginData ON tbl_registration "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        CLogCapture capture;
        runOnce();
        QVERIFY(capture.contains(QStringLiteral("Failed to save the new distributor")));
        QCOMPARE(regServer()->getRegDistributor(), before);
        // The cloud server was fetched and only the save failed, so the counter is 1 although the
        // distributor stays the old one.
        QCOMPARE(m_Task->cloudServerRequestsForTesting(), 1);
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER rebalance_refuse")));
        QVERIFY(LoginTestUtil::loadRegistration(m_Registration));
        QCOMPARE(regServer()->getRegDistributor(), before);
    }

    void runDelaysInWholeMinutes_data()
    {
        QTest::addColumn<bool>("refreshFails");
        QTest::addColumn<quint32>("random");
        QTest::addColumn<int>("minutes");
        // The rows fit 10 + random % 20 minutes after a failed refresh and 60 + random % 180 after
        // a run. The largest number, 4294967295, leaves 15 when divided by 20, which gives 25; 179
        // gives 239, and 180 starts again at 60.
        QTest::newRow("failed refresh, lowest") << true << 0u << 10;
        QTest::newRow("failed refresh, highest") << true << 19u << 29;
        QTest::newRow("failed refresh, wraps") << true << 20u << 10;
        QTest::newRow("failed refresh, largest number") << true << 0xFFFFFFFFu << 25;
        QTest::newRow("run, lowest") << false << 0u << 60;
        QTest::newRow("run, highest") << false << 179u << 239;
        QTest::newRow("run, wraps") << false << 180u << 60;
    }

    void runDelaysInWholeMinutes()
    {
        QFETCH(bool, refreshFails);
        QFETCH(quint32, random);
        QFETCH(int, minutes);
        g_RebalanceTestRandom.store(random);
        if (refreshFails) {
            // Uses -1001 on all three paths and not -1009, so the default server is not asked and
            // the refresh does fail.
            for (const char *path : {"/r1/", "/r2/", "/r3/"})
                QVERIFY(failListAt(QLatin1String(path), QStringLiteral("exception"), -1001));
        }
        QCOMPARE(runOnce(), qint64(minutes) * 60000);
        // A failed refresh ends the run before the balance request.
        QCOMPARE(commands().contains(QStringLiteral("getBalanceServer")), !refreshFails);
    }

    // A request that found its server moved asks for the list once per 300 s.
    void restoreRegServerUrlRefreshesTheList()
    {
        // The service uses a task of its own here, not m_Task, so it is that one's last refresh
        // time that matters.
        CRebalanceTask *owned = regServer()->rebalanceTask();
        // A null time stands for no earlier refresh, so the first call below fetches the list; the
        // second falls within the 300 s.
        owned->setLastListRefreshForTesting(QDateTime());
        regServer()->restoreRegServerUrl(QStringLiteral("Alpha"));
        regServer()->restoreRegServerUrl(QStringLiteral("Alpha"));
        QCOMPARE(commands(), QStringList {"getRegServerList"});
        QVERIFY(regServer()->getRegServerByName(QStringLiteral("Gamma")).isValid());
        regServer()->takeRestoreRegServerUrlCallsForTesting();
    }
};

KM_TEST_MAIN(TestRebalance)
#include "tst_rebalance.moc"
