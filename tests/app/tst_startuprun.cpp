#include <atomic>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include "IniFile/XMLReader.h"
#include "RegServerCom/RegExchangeTurn.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerAccess.h"
#include "app/QtLockedFile.h"
#include "app/StartUp.h"
#include "core/FileWork.h"
#include "core/HostWork.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/TaskManager.h"
#include "cryptography/SAES.h"
#include "db/DataBase.h"
#include "db/TransferUrl.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Phrase.h"
#include "kernel/Settings.h"
#include "misc/LifeGuard.h"
#include "support/LockHolder.h"
#include "support/DBFixture.h"
#include "support/HostServerDouble.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RegServerDouble.h"
#include "support/ScopedHttpTimeout.h"
#include "support/TaskTestUtil.h"
#include "sync/FileSystemWatcher.h"
#include "transfer/HttpRequest.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

// The services the controller starts and stops only say that they ran (they
// are not built yet); the log lines are the record.
const QString kCurrentLogin = QStringLiteral("Set the current login.");
const QString kAddressBook = QStringLiteral("Initialised the address book.");
const QString kSpaces = QStringLiteral("Initialised the Spaces.");
const QString kTransfers = QStringLiteral("Initialised the transfer manager.");
const QString kRegServerWork = QStringLiteral("Initialised the registration-server work.");
const QString kSpaceTasks = QStringLiteral("Initialised the Space tasks.");
const QString kToggled = QStringLiteral("Toggled the Space tasks.");

QStringList recorded(const CLogCapture &log)
{
    static const QStringList known = {kCurrentLogin, kAddressBook, kSpaces, kTransfers,
        kRegServerWork, kSpaceTasks, kToggled, QStringLiteral("Stopped the current transfers."),
        QStringLiteral("Stopped the file-system watcher. Wait: false"),
        QStringLiteral("Stopped the file-system watcher. Wait: true"),
        QStringLiteral("Closed the version caches."),
        QStringLiteral("Released the network access managers."), QStringLiteral("old: 0 new: 2"),
        QStringLiteral("old: 2 new: 2"), QStringLiteral("old: 2 new: 3")};
    QStringList lines;
    for (const QString &text : log.texts()) {
        for (const QString &item : known) {
            if (text.trimmed().endsWith(item))
                lines << item;
        }
    }
    return lines;
}

// A controller whose data-folder lock the test can take as boot does.
class CTestController : public CStartUp
{
public:
    QScopedPointer<QtLockedFile> &lock() { return m_DataDirLock; }
};

// Runs the event loop until the application quits (0) or `ms` passed (7).
int runLoop(int ms)
{
    QTimer stop;
    stop.setSingleShot(true);
    QObject::connect(&stop, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    stop.start(ms);
    return QCoreApplication::exec();
}

} // namespace

class TestStartupRun : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;
    int m_Case = 0;

    CRegServer *regServer() const { return CKernel::sRegServer(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        qputenv("HOME", QFile::encodeName(m_Root.filePath(QStringLiteral("user"))));
        CKernel::sLogger()->setLogLevel(CLog::LogLevelDebug);
        // The agent seeds the generator in initKM, which these tests skip;
        // the registration tasks they start draw random delays.
        CSAES::aes_sead_openssl(0);
    }

    void init()
    {
        resetTaskGates();
        CTask::setTasksMayStart(false);
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusNoValidDevice);
        CKernel::sSettings()->initSettings(
            {QStringLiteral("--kavrimond-home=") + m_Root.filePath(QStringLiteral("home%1").arg(++m_Case))});
    }

    void cleanup()
    {
        CKernel::sSettings()->removeSetting(CSetting::IDLE_SHUTDOWN_TIMEOUT);
        resetTaskGates();
    }

    // A registration exchange held at the registration double and a host
    // wait held at the Host Server double when the agent stops: the stop
    // tells both threads to quit their waits and waits for them before it
    // releases what they use (the database is still up when each wait
    // ends); nothing counts as hung and the database is shut down. The
    // first function: the first stop of a process (a controller's end
    // included) releases the network managers for good.
    void serverWaitsEndWithTheStop()
    {
        CScopedHttpTimeout engineWait(900000);
        CRegServerDouble registration;
        QVERIFY2(registration.start(), qPrintable(registration.lastError()));
        CHostServerDouble host;
        QVERIFY2(host.start(), qPrintable(host.lastError()));
        QVERIFY(registration.addFault({{"command", "serverkey"}, {"action", "hold"}}) >= 0);
        QVERIFY(host.hold(QStringLiteral("ping")) > 0);

        CScopedTaskManager manager;
        const QString data = CKernel::sSettings()->getDataPath().absolutePathAndName();
        QVERIFY(QDir().mkpath(data));
        CTestController controller;
        QVERIFY(controller.checkDataDirLock(controller.lock(), CPath(data + QStringLiteral("/.lock"))));
        QString error;
        QVERIFY2(controller.startDataBase(error), qPrintable(error));

        // What each wait saw when it ended: -1 while it has not ended.
        std::atomic<int> exchangeEnded {-1};
        std::atomic<int> hostWaitEnded {-1};
        const CTransferUrl registrationUrl = CTransferUrl::fromEncoded(registration.baseUrl().toUtf8());
        CRegExchangeTurn::instance()->runOnExchangeThread([&controller, &exchangeEnded, registrationUrl] {
            CRegServerAccess access;
            access.setup(QStringLiteral("Alpha"), QStringLiteral("regserver::Alpha"), registrationUrl, QString());
            CXMLReader reader;
            access.sendPlainRequest(
                QStringLiteral("serverkey.htm"), nullptr, QByteArray(), nullptr, &reader, 900000);
            exchangeEnded.store(controller.dataBaseStarted() ? 1 : 0);
        });
        const CTransferUrl pingUrl
            = CTransferUrl::fromEncoded(host.httpUrl(QStringLiteral("/hvas/p1_as/p1a/ping.xml")).toUtf8());
        kmHostLine(kmHostKeyOfUrlText(host.serverUrl()))
            ->queue(
                nullptr,
                [&controller, &hostWaitEnded, pingUrl] {
                    CHttpRequest request;
                    QByteArray content;
                    ATransfer result;
                    request.download(pingUrl, content, result);
                    hostWaitEnded.store(controller.dataBaseStarted() ? 1 : 0);
                },
                [] {});
        QTRY_VERIFY_WITH_TIMEOUT(host.heldCount() == 1, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(registration.state().value(QStringLiteral("held")).toInt() == 1, 60000);

        CLogCapture log;
        controller.stopApplication();
        QCOMPARE(exchangeEnded.load(), 1);
        QCOMPARE(hostWaitEnded.load(), 1);
        QVERIFY(!controller.stoppedWithTaskThreadsRunning());
        QVERIFY(!log.contains(QStringLiteral("Server waits did not end with the stop.")));
        QVERIFY(!controller.dataBaseStarted());
        QCOMPARE(CTask::getApplicationState(), CTask::AppStateStopped);
        QVERIFY(!QFileInfo::exists(data + QStringLiteral("/.lock")));
        QCOMPARE(kmHostLinesPendingCount(), 0);
    }

    // A step of the file line under way when the agent stops is told to
    // quit (it waits in a loop of its thread here, so that only the line's
    // stop ends it) and finds its continue test false; the stop waits for
    // it while the database is still up, and starts no line afterwards.
    void fileStepEndsWithTheStop()
    {
        CTask::setApplicationState(CTask::AppStateRunning);
        CScopedTaskManager manager;
        const QString data = CKernel::sSettings()->getDataPath().absolutePathAndName();
        QVERIFY(QDir().mkpath(data));
        CTestController controller;
        QVERIFY(controller.checkDataDirLock(controller.lock(), CPath(data + QStringLiteral("/.lock"))));
        QString error;
        QVERIFY2(controller.startDataBase(error), qPrintable(error));

        // What the step saw when it ended: -1 while it has not ended.
        std::atomic<int> stepEnded {-1};
        std::atomic<int> mayGoOn {-1};
        QSemaphore started;
        CWorkThread *line = kmFileLine();
        QVERIFY(line);
        const KmFileProceed proceed = kmFileLineProceed();
        line->queue(
            nullptr,
            [&controller, &stepEnded, &mayGoOn, &started, proceed] {
                started.release();
                QEventLoop loop;
                loop.exec();
                mayGoOn.store(proceed() ? 1 : 0);
                stepEnded.store(controller.dataBaseStarted() ? 1 : 0);
            },
            [] {});
        QVERIFY(started.tryAcquire(1, 60000));

        CLogCapture log;
        controller.stopApplication();
        QCOMPARE(stepEnded.load(), 1);
        QCOMPARE(mayGoOn.load(), 0);
        QVERIFY(!controller.stoppedWithTaskThreadsRunning());
        QCOMPARE(kmFileLinePendingCount(), 0);
        QVERIFY(!controller.dataBaseStarted());
        QVERIFY(kmFileLine() == nullptr);
        QVERIFY(log.contains(QStringLiteral("Refused file work: the application is stopping.")));
    }

    void workArrivingDuringTheStopIsDropped_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("logged");
        QTest::newRow("item in a host's line") << "host item"
                                               << "Dropped work that had not started when the stop began. Line: HostLine";
        QTest::newRow("request in a host's line")
            << "host request" << "Dropped work that had not started when the stop began. Line: HostLine";
        QTest::newRow("task's follow-up exchange")
            << "follow-up" << "Dropped a task's registration exchange: the stop has begun.";
        QTest::newRow("API request's exchange") << "exchange" << "Refused a registration exchange: the stop has begun.";
        QTest::newRow("work for the exchange thread")
            << "exchange thread" << "Dropped work for the registration exchange thread: the stop has begun.";
    }

    // The answer of a registration exchange that the stop told to quit is
    // delivered while the stop waits for the file-system watcher, after it
    // ended the host lines and the exchange thread; that continuation queues
    // new work. Nothing starts a thread again or runs: the work is dropped
    // with a log line, a request answered as one its line cannot take;
    // nothing asserts, and the database is shut down in order.
    void workArrivingDuringTheStopIsDropped()
    {
        QFETCH(QString, kind);
        QFETCH(QString, logged);
        CScopedTaskManager manager;
        const QString data = CKernel::sSettings()->getDataPath().absolutePathAndName();
        QVERIFY(QDir().mkpath(data));
        CTestController controller;
        QVERIFY(controller.checkDataDirLock(controller.lock(), CPath(data + QStringLiteral("/.lock"))));
        QString error;
        QVERIFY2(controller.startDataBase(error), qPrintable(error));
        CFileSystemWatcher *watcher = new CFileSystemWatcher;
        CKernel::sSpaceManager()->setWatcherForTesting(watcher);
        QVERIFY(watcher->startUp());
        CRegExchangeTurn *turn = CRegExchangeTurn::instance();
        std::atomic<bool> waiting {false};
        std::atomic<int> ran {0};
        std::atomic<int> followUp {-1};
        bool delivered = false;
        bool deliveredInTheStop = false;
        bool answered = false;
        bool refused = false;
        CLifeGuard client;
        const QString hostKey = QStringLiteral("km2://127.0.0.1:1");
        std::unique_ptr<QThread> task;
        // Whatever runs in spite of the stop ends before the test's objects go.
        const auto ended = qScopeGuard([&task] {
            if (task)
                task->wait();
            CStartUp::stopServerThreads(60000);
        });
        const auto queueNewWork = [&] {
            delivered = true;
            deliveredInTheStop = CTask::getApplicationState() == CTask::AppStateStopping && controller.dataBaseStarted();
            const std::function<void()> work = [&ran] { ++ran; };
            const std::function<void()> then = [&answered] { answered = true; };
            if (kind == QLatin1String("host item")) {
                kmHostLine(hostKey)->queue(nullptr, work, then);
            } else if (kind == QLatin1String("host request")) {
                kmHostLine(hostKey)->queueRequest(&client, work, then, [&refused] { refused = true; });
            } else if (kind == QLatin1String("follow-up")) {
                // As the poller's read of the registration, from a task thread.
                task.reset(QThread::create([turn, work, &followUp] { followUp = turn->runTaskExchange(work) ? 1 : 0; }));
                task->start();
            } else if (kind == QLatin1String("exchange")) {
                turn->queueExchange(&client, work, then, [&refused] { refused = true; });
            } else {
                // As the network check's ping.
                turn->runOnExchangeThread(work);
            }
        };
        // A row that failed early may leave the answer for later: it then
        // finds nothing of this row.
        const auto rowAlive = std::make_shared<bool>(true);
        const auto rowEnded = qScopeGuard([rowAlive] { *rowAlive = false; });
        // An API request's exchange that waits for its server in a nested
        // loop of the exchange thread when the agent stops.
        turn->queueExchange(
            &client,
            [&waiting] {
                QEventLoop loop;
                waiting = true;
                loop.exec();
            },
            [rowAlive, &queueNewWork] {
                if (*rowAlive)
                    queueNewWork();
            },
            [] {});
        QTRY_VERIFY_WITH_TIMEOUT(waiting.load(), 60000);

        CLogCapture log;
        controller.stopApplication();
        QVERIFY(log.contains(QStringLiteral("Stopped the file-system watcher. Wait: true")));
        QVERIFY(delivered);
        QVERIFY(deliveredInTheStop);
        if (task)
            QTRY_VERIFY_WITH_TIMEOUT(task->isFinished(), 60000);
        // What was granted or handed over meanwhile has run by now.
        QTRY_VERIFY_WITH_TIMEOUT(
            !turn->isTaken() && turn->queuedCount() == 0 && kmHostLinesPendingCount() == 0, 60000);
        QCOMPARE(ran.load(), 0);
        QVERIFY(!answered);
        if (kind == QLatin1String("follow-up"))
            QCOMPARE(followUp.load(), 0);
        if (kind == QLatin1String("host request") || kind == QLatin1String("exchange"))
            QTRY_VERIFY_WITH_TIMEOUT(refused, 60000);
        QVERIFY2(log.contains(logged), qPrintable(log.texts().join(QLatin1Char('\n'))));
        QVERIFY2(log.withTag(QStringLiteral("[Assert]")).isEmpty(), qPrintable(log.texts().join(QLatin1Char('\n'))));
        QVERIFY2(log.withTag(QStringLiteral("[Critical]")).isEmpty(), qPrintable(log.texts().join(QLatin1Char('\n'))));
        QVERIFY(!controller.stoppedWithTaskThreadsRunning());
        QVERIFY(!controller.dataBaseStarted());
        QCOMPARE(CTask::getApplicationState(), CTask::AppStateStopped);
        QVERIFY(!QFileInfo::exists(data + QStringLiteral("/.lock")));
    }

    void startApplication_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("started");
        QTest::newRow("no registration") << 0 << true << true;
        QTest::newRow("logged in") << 5 << true << true;
        // Without a stored registration row the pre-login has nothing to
        // refresh.
        QTest::newRow("login expired, no row") << 2 << true << true;
        QTest::newRow("stopping") << 5 << false << false;
    }

    void startApplication()
    {
        QFETCH(int, status);
        QFETCH(bool, running);
        QFETCH(bool, started);
        LoginTestUtil::setRegistrationStatus(CRegServer::Status(status));
        CStartUp controller;
        if (!running)
            CTask::setApplicationState(CTask::AppStateStopping);
        QCOMPARE(controller.startApplication(), started);
    }

    void loginStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("loginServices");
        for (int status = 0; status <= 7; ++status) {
            const bool starts = status == 3 || status == 4 || status == 5 || status == 7;
            QTest::newRow(qPrintable(QStringLiteral("status %1").arg(status))) << status << starts;
        }
    }

    // Login-dependent services start once for a logged-in status; the
    // registration work and the Space tasks once tasks may start; every
    // later report toggles the tasks.
    void loginStatus()
    {
        QFETCH(int, status);
        QFETCH(bool, loginServices);
        // Booting marks the registration current in the database.
        CDBFixture db;
        QVERIFY(db.isValid());
        CScopedTaskManager manager;
        LoginTestUtil::setRegistrationStatus(CRegServer::Status(status));
        // Made before the Spaces are: made after them, it would load its
        // lists once more on its own.
        CTransferManager::instance();
        CStartUp controller;
        QVERIFY(controller.adoptRunningDataBaseForTesting());
        CLogCapture log;

        controller.loginStatusChanged();
        QCOMPARE(controller.isRegistrationBooted(), loginServices);
        QCOMPARE(regServer()->isRegistrationBooted(), loginServices);
        QCOMPARE(manager->taskThreadCount() > 0, loginServices);
        const QStringList loginLines = {kCurrentLogin, kAddressBook, kSpaces, kTransfers};
        QCOMPARE(recorded(log), loginServices ? loginLines : QStringList());

        log.clear();
        controller.enableBackgroundTasks();
        QVERIFY(CTask::getTasksMayStart());
        QCOMPARE(recorded(log),
            loginServices ? QStringList({kRegServerWork, kSpaceTasks, kToggled}) : QStringList());

        log.clear();
        controller.loginStatusChanged();
        controller.loginStatusChanged();
        QCOMPARE(recorded(log), loginServices ? QStringList({kToggled, kToggled}) : QStringList());
        // Enabling again does nothing.
        log.clear();
        controller.enableBackgroundTasks();
        QCOMPARE(recorded(log), QStringList());
    }

    // A status report from another thread (a task's, the registration
    // exchange thread's) does not wait for the main thread; the controller
    // handles it there afterwards.
    void loginStatusFromAnotherThread()
    {
        CDBFixture db;
        QVERIFY(db.isValid());
        CScopedTaskManager manager;
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        CStartUp controller;
        QVERIFY(controller.adoptRunningDataBaseForTesting());
        QThread *reporter = QThread::create([this] { regServer()->loginStatusChanged(); });
        reporter->start();
        // The main thread runs no event meanwhile: a report that waited for
        // it would never end.
        const bool ended = reporter->wait(60000);
        QVERIFY(!controller.isRegistrationBooted());
        QTRY_VERIFY_WITH_TIMEOUT(controller.isRegistrationBooted(), 60000);
        QVERIFY(reporter->wait(60000));
        delete reporter;
        QVERIFY(ended);
    }

    // The login-dependent services read the database: a logged-in report
    // that comes before the database has started boots nothing (no working
    // cache, no Spaces made on an unopened file); the report after it does.
    void registrationBootWaitsForTheDatabase()
    {
        CScopedTaskManager manager;
        const QString data = CKernel::sSettings()->getDataPath().absolutePathAndName();
        QVERIFY(QDir().mkpath(data));
        CTestController controller;
        QVERIFY(controller.checkDataDirLock(controller.lock(), CPath(data + QStringLiteral("/.lock"))));
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        CLogCapture log;
        controller.loginStatusChanged();
        QVERIFY(!controller.isRegistrationBooted());
        QCOMPARE(recorded(log), QStringList());
        QVERIFY(log.contains(QStringLiteral("The registration boots once the database has started.")));

        QString error;
        QVERIFY2(controller.startDataBase(error), qPrintable(error));
        QVERIFY(LoginTestUtil::storeCurrentRegistration(QStringLiteral("runner")) != 0);
        const auto dropped = qScopeGuard([] { LoginTestUtil::dropRegistration(); });
        log.clear();
        controller.loginStatusChanged();
        QVERIFY(controller.isRegistrationBooted());
        QCOMPARE(recorded(log), QStringList({kCurrentLogin, kAddressBook, kSpaces, kTransfers}));
        QVERIFY2(log.withTag(QStringLiteral("[Assert]")).isEmpty(),
            qPrintable(log.texts().join(QLatin1Char('\n'))));
    }

    // Loading the (missing) registration reports the status as well.
    void registrationLoadReportsStatus()
    {
        CScopedTaskManager manager;
        const QString data = CKernel::sSettings()->getDataPath().absolutePathAndName();
        QVERIFY(QDir().mkpath(data));
        CTestController controller;
        QVERIFY(controller.checkDataDirLock(controller.lock(), CPath(data + QStringLiteral("/.lock"))));
        QString error;
        QVERIFY2(controller.startDataBase(error), qPrintable(error));
        // A stored registration of a logged-in device.
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        QVERIFY(LoginTestUtil::storeCurrentRegistration(QStringLiteral("runner")) != 0);
        const auto dropped = qScopeGuard([] { LoginTestUtil::dropRegistration(); });
        CLogCapture log;
        CPhrase reason;
        QVERIFY(controller.loadRegistrationData(reason));
        QVERIFY(controller.isRegistrationBooted());
        QVERIFY(log.contains(QStringLiteral("Distributor-Information:")));
    }

    void idleTimeout_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("quits");
        QTest::newRow("no login") << 0 << true;
        QTest::newRow("login expired") << 2 << true;
        QTest::newRow("once-off login pending") << 7 << true;
        QTest::newRow("logged in") << 5 << false;
        QTest::newRow("user disabled") << 3 << false;
    }

    // The one-shot check that startBackgroundTasks arms with the configured
    // seconds ends an agent that got no login.
    void idleTimeout()
    {
        QFETCH(int, status);
        QFETCH(bool, quits);
        // A stored registration: the boot marks it as the current login,
        // without which a login is still required.
        CDBFixture db;
        QVERIFY(db.isValid());
        CScopedTaskManager manager;
        LoginTestUtil::setRegistrationStatus(CRegServer::Status(status));
        QVERIFY(LoginTestUtil::storeCurrentRegistration(QStringLiteral("runner")) != 0);
        const auto dropped = qScopeGuard([] { LoginTestUtil::dropRegistration(); });
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::IDLE_SHUTDOWN_TIMEOUT, 1));
        QScopedPointer<CStartUp> controller(new CStartUp);
        CLogCapture log;
        controller->startBackgroundTasks(false);
        QCOMPARE(runLoop(quits ? 20000 : 1500), quits ? 0 : 7);
        QCOMPARE(log.contains(QStringLiteral("Shutting down kavrimond, idle timeout expired before login.")),
            quits);
        controller.reset();
    }

    void noIdleCheckWithoutTimeout()
    {
        CStartUp controller;
        controller.checkIdleTimeout();
        controller.startBackgroundTasks(false);
        QCOMPARE(runLoop(1500), 7);
    }

    // The stop sequence in its order, entered a second time from within
    // itself by the queued onAboutToQuit: it runs once, and a later call
    // does nothing.
    void stopSequence()
    {
        CScopedTaskManager manager;
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        CTransferManager::instance();
        CKernel::sSpaceManager();
        const QString data = CKernel::sSettings()->getDataPath().absolutePathAndName();
        QVERIFY(QDir().mkpath(data));
        CTestController controller;
        QVERIFY(controller.checkDataDirLock(controller.lock(),
            CPath(data + QStringLiteral("/.lock"))));
        QString error;
        QVERIFY2(controller.startDataBase(error), qPrintable(error));
        controller.enableBackgroundTasks();
        QVERIFY(controller.isRegistrationBooted());

        CLogCapture log;
        QVERIFY(QMetaObject::invokeMethod(&controller, "onAboutToQuit", Qt::QueuedConnection));
        controller.stopApplication();
        QCOMPARE(recorded(log),
            QStringList({QStringLiteral("old: 0 new: 2"), QStringLiteral("Stopped the current transfers."),
                // The queued onAboutToQuit, run while the first stop waits
                // for the task threads, does the rest.
                QStringLiteral("old: 2 new: 2"), QStringLiteral("Stopped the current transfers."),
                QStringLiteral("Stopped the file-system watcher. Wait: false"),
                QStringLiteral("old: 2 new: 2"), QStringLiteral("Stopped the current transfers."),
                QStringLiteral("Stopped the file-system watcher. Wait: true"),
                QStringLiteral("Closed the version caches."),
                QStringLiteral("Released the network access managers."),
                QStringLiteral("old: 2 new: 3")}));
        QCOMPARE(CTask::getApplicationState(), CTask::AppStateStopped);
        QVERIFY(!controller.dataBaseStarted());
        QVERIFY(!controller.isRegistrationBooted());
        QVERIFY(!QFileInfo::exists(data + QStringLiteral("/.lock")));
        QCOMPARE(manager->runningTaskThreadCount(), 0);
        QVERIFY(!controller.stoppedWithTaskThreadsRunning());

        log.clear();
        controller.stopApplication();
        QCOMPARE(recorded(log), QStringList());
    }

    // Task threads that do not end: the stop reports them, keeps the
    // database up for them, and completes every other step.
    void hungTaskThread()
    {
        CScopedTaskManager manager(true, 3);
        manager->initialize();
        CTask::setTasksMayStart(true);
        const QString data = CKernel::sSettings()->getDataPath().absolutePathAndName();
        QVERIFY(QDir().mkpath(data));
        CTestController controller;
        QVERIFY(controller.checkDataDirLock(controller.lock(),
            CPath(data + QStringLiteral("/.lock"))));
        QString error;
        QVERIFY2(controller.startDataBase(error), qPrintable(error));

        std::atomic<bool> entered {false};
        std::atomic<bool> release {false};
        CProbeTask task;
        task.onPerform = [&](CProbeTask *) {
            entered = true;
            while (!release.load())
                QThread::msleep(5);
        };
        task.scheduleAsap(false);
        QVERIFY(waitUntil([&] { return entered.load(); }));

        CLogCapture log;
        controller.stopApplication();
        QVERIFY(log.contains(QStringLiteral("Skipped the database shut-down: task threads are still running.")));
        QVERIFY(controller.dataBaseStarted());
        QVERIFY(controller.stoppedWithTaskThreadsRunning());
        QCOMPARE(CTask::getApplicationState(), CTask::AppStateStopped);
        QVERIFY(!QFileInfo::exists(data + QStringLiteral("/.lock")));
        QVERIFY(log.contains(QStringLiteral("Released the network access managers.")));

        release = true;
        QVERIFY(waitUntil([&] { return manager->runningTaskThreadCount() == 0; }));
        CDataBase::instance()->shutDown(true);
    }

    void controlFunctionRuns()
    {
        CStartUp controller;
        static int calls = 0;
        static void *seen[2] = {nullptr, nullptr};
        int a = 1;
        int b = 2;
        controller.callControlFunction(
            [](KMControlImplPtr c, KMLoginDialogImplPtr d) {
                ++calls;
                seen[0] = c;
                seen[1] = d;
            },
            &a, &b);
        QCOMPARE(calls, 1);
        QCOMPARE(seen[0], static_cast<void *>(&a));
        QCOMPARE(seen[1], static_cast<void *>(&b));
    }
};

KM_TEST_MAIN(TestStartupRun)

#include "tst_startuprun.moc"
