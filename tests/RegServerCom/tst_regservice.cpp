/*
 * Drives the process-wide registration service through its status decisions, its once-off login
 * word, the rules for its tasks, its save-and-report operations and the forwarding of its signals.
 * The service, the super-PIN object, the network state and the settings are singletons that
 * outlive a test, so init() installs a logged-in record before each test and cleanup() replaces it
 * with an empty one. Tests that save to the database create their own CDBFixture and store the
 * loaded record as a row first. Counters on the singletons keep running, so tests compare
 * differences. Signals arrive at the hub through the event queue, so the loop has to turn before a
 * spy is read.
 */
#include <unistd.h>

#include <atomic>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/InvitationSenderTask.h"
#include "RegServerCom/InviteUserLookupTask.h"
#include "RegServerCom/RebalanceTask.h"
#include "RegServerCom/RegRepoTask.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerPollerTask.h"
#include "RegServerCom/SendMessageTask.h"
#include "RegServerCom/SetUserInfoTask.h"
#include "RegServerCom/WipeOutTask.h"
#include "app/StartUp.h"
#include "core/NetworkState.h"
#include "core/SwitchBoard.h"
#include "core/Task.h"
#include "core/TaskManager.h"
#include "cryptography/SAES.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "cryptography/SuperPIN.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "fs/FSVolumeInfo.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/DBTestUtil.h"
#include "support/ExchangeThreadTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

// Qt Test calls the private slots in the order of their declaration and wraps each data row of a
// test in its own init() and cleanup(). A slot ending in _data fills the table for the test of the
// same name, and QFETCH reads the columns by name and exact type.
class TestRegService : public QObject
{
    Q_OBJECT

private:
    // Holds the settings files for the whole run. The directory is deleted together with the test
    // object, after cleanupTestCase() has pointed the settings elsewhere.
    QTemporaryDir m_Root;

    CRegServer *regServer() { return CRegServer::instance(); }
    CSuperPIN *superPin() { return CSuperPIN::instance(); }

    // A registered device with an active account and nothing pending.
    static CLoginSharedData regServiceLoggedIn()
    {
        CLoginSharedData block;
        block.m_RegUserName = QStringLiteral("anna");
        // A nonzero device ID, a password hash and the active flag together give status 5.
        // statusTable() takes them away one at a time to reach the lower results, so a change to
        // these defaults shifts nearly every test below.
        block.m_RegServerDeviceID = 7;
        block.m_LocalUserPasswordMD5 = QStringLiteral("0123456789abcdef0123456789abcdef");
        block.m_AccountActive = true;
        return block;
    }

    // Stores the loaded login data as the current registration row.
    static unsigned int regServiceStore()
    {
        CSAES::aes_sead_openssl(0);
        // Returns the ID of the stored row. Callers treat 0 as a failed store and stop there.
        return LoginTestUtil::storeCurrentRegistration(QStringLiteral("anna"));
    }

    // Every later update of tbl_registration is refused.
    static bool regServiceRefuseUpdates(const QString &trigger)
    {
        // RAISE(ABORT) undoes the refused statement but leaves the surrounding transaction open,
        // so the tested code has to end it itself. Inserts still pass; even so, the trigger
        // belongs after regServiceStore(), so that storing the row cannot be affected. It fires
        // per row, so an UPDATE that matches no row would not be refused.
        return CDBTestDatabase::exec(QStringLiteral("CREATE TRIGGER %1 BEFORE UPDATE ON tbl_registration "
                                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                         .arg(trigger));
    }

private slots:
    void initTestCase()
    {
        // Checked first because the settings are created inside this directory.
        QVERIFY(m_Root.isValid());
        QVERIFY(!LoginTestUtil::initSettingsIn(m_Root.path()).isEmpty());
        // loginStatusFromTaskThreadWhileStopping() changes this process-wide state for a while and
        // sets it back to the value given here.
        CTask::setApplicationState(CTask::AppStateRunning);
    }

    // An empty path takes the settings off the temporary directory before that directory is
    // removed.
    void cleanupTestCase() { CSettings::setProgramDirectoryForTesting(CPath()); }

    // Brings the singletons to status 5: not encrypted, no once-off login pending, a complete
    // record. Tests then change just the part they are about.
    void init()
    {
        superPin()->resetForTesting();
        superPin()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        regServer()->setOnceOffLogin(0);
        regServer()->setRecordForTesting(regServiceLoggedIn());
        // The setters above can post change reports. Delivering them now keeps them out of the
        // spies that the test creates later.
        QCoreApplication::processEvents();
    }

    void cleanup()
    {
        regServer()->setOnceOffLogin(0);
        regServer()->setRecordForTesting(CLoginSharedData());
        superPin()->resetForTesting();
        // Delivers what the reset posted, so that nothing is left in the queue for the next test.
        QCoreApplication::processEvents();
    }

    // The rows of the table are tested in their order: the first that
    // holds decides.
    void statusTable_data()
    {
        // A comma-separated list of changes to the logged-in record, applied by statusTable().
        // Where a row names two conditions, the expected status shows which of them is asked
        // first.
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("status");

        QTest::newRow("nothing pending") << "" << 5;
        QTest::newRow("no device ID") << "nodevice" << 0;
        QTest::newRow("neither secure data nor hash") << "nohash" << 0;
        // Secure data stands in for the missing hash, so the status stays 5; with both gone the
        // row above gives 0.
        QTest::newRow("secure data without hash") << "nohash,securedata" << 5;
        QTest::newRow("not active") << "inactive" << 1;
        QTest::newRow("not active and wrong password") << "inactive,wrong" << 1;
        // Status 2 has two sources at different places in the order. A wrong password is asked
        // before the wipe-out, so it wins here, while an expired login comes after the disabled
        // user, as "disabled,expired" giving 3 shows.
        QTest::newRow("wrong password with wipe-out") << "wrong,wiped" << 2;
        // The status numbers are not the order of the checks: the wipe-out, 4, is found before the
        // disabled user, 3.
        QTest::newRow("wipe-out with disabled") << "wiped,disabled" << 4;
        QTest::newRow("disabled") << "disabled" << 3;
        QTest::newRow("expired alone") << "expired" << 2;
        QTest::newRow("disabled and expired") << "disabled,expired" << 3;
        QTest::newRow("local lock") << "locked" << 6;
        // The local lock goes before the once-off login: 6 although bit 8 alone would give 7.
        QTest::newRow("local lock and once-off 8") << "locked,once8" << 6;
        QTest::newRow("once-off 2") << "once2" << 7;
        QTest::newRow("once-off 8") << "once8" << 7;
        QTest::newRow("once-off 16") << "once16" << 7;
        QTest::newRow("once-off 32") << "once32" << 7;
    }

    void statusTable()
    {
        QFETCH(QString, change);
        QFETCH(int, status);

        CLoginSharedData block = regServiceLoggedIn();
        // Skipping empty parts makes the empty string mean no change at all. "nohash,securedata"
        // runs the loop twice on the same record, and "once16" passes the number after its first
        // four letters, 16, to setOnceOffLogin(). The lock and the once-off word live outside the
        // record, so those two act on the singletons directly.
        for (const QString &part : change.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (part == QLatin1String("nodevice"))
                block.m_RegServerDeviceID = 0;
            else if (part == QLatin1String("nohash"))
                block.m_LocalUserPasswordMD5 = QString();
            else if (part == QLatin1String("securedata"))
                block.m_SecureData = CKeyAES::fromByteArray("package");
            else if (part == QLatin1String("inactive"))
                block.m_AccountActive = false;
            else if (part == QLatin1String("wrong"))
                block.m_PasswordWrong = true;
            else if (part == QLatin1String("wiped"))
                block.m_DeviceWipedOut = true;
            else if (part == QLatin1String("disabled"))
                block.m_UserDisabled = true;
            else if (part == QLatin1String("expired"))
                block.m_LoginExpired = true;
            else if (part == QLatin1String("locked"))
                superPin()->setEncryptionStatus(CSuperPIN::ES_EncryptedLocked);
            else if (part.startsWith(QLatin1String("once")))
                regServer()->setOnceOffLogin(part.mid(4).toInt());
        }
        // Installed only after the loop, when the record carries all changes of the row.
        regServer()->setRecordForTesting(block);
        QCOMPARE(int(regServer()->getRegistrationStatus()), status);
        const CRegServer::Status s = CRegServer::Status(status);
        QVERIFY(regServer()->hasRegistrationStatus(s));
        // The forms with several arguments hold as soon as one of the listed statuses is the
        // current one, so adding others to the expected status must not turn the answer to false.
        QVERIFY(regServer()->hasRegistrationStatus(CRegServer::StatusNoValidDevice, s));
        QVERIFY(regServer()->hasRegistrationStatus(
            CRegServer::StatusAccountNotActive, CRegServer::StatusNoValidDevice, s));
        // The list here is 1, 0, 3 and 5 and does not depend on the row, so this also tests the
        // negative answer: the row "wiped,disabled" has status 4 and has to give false.
        QCOMPARE(regServer()->hasRegistrationStatus(CRegServer::StatusAccountNotActive,
                     CRegServer::StatusNoValidDevice, CRegServer::StatusUserDisabled, CRegServer::StatusLoggedIn),
            status == 0 || status == 1 || status == 3 || status == 5);
    }

    void onceOffValues_data()
    {
        // A row gives the word before the call, the value passed, the word afterwards and how many
        // times the hub hears of it. A call that leaves the word as it was reports nothing.
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("word");
        QTest::addColumn<int>("reports");

        QTest::newRow("0 clears") << 8 << 0 << 0 << 1;
        QTest::newRow("0 on nothing") << 0 << 0 << 0 << 0;
        QTest::newRow("2 drops bit 4") << 0 << 2 << 2 << 1;
        // The word is a set of bits, and 8 is added to what is there: 2 | 8 = 10. Likewise 8 | 32
        // = 40 two rows further down.
        QTest::newRow("8 adds its bit") << 2 << 8 << 10 << 1;
        QTest::newRow("16 adds its bit") << 0 << 16 << 16 << 1;
        QTest::newRow("32 adds its bit") << 8 << 32 << 40 << 1;
        // 3 is not taken as the bits 1 and 2 together. The call still returns true, but the word
        // stays 8 and no report goes out.
        QTest::newRow("3 changes nothing") << 8 << 3 << 8 << 0;
        // Value 1 completes the login and is not stored as a bit. With only 8 pending it takes the
        // word from 8 to 0.
        QTest::newRow("1 with 8 only clears without a super-PIN call") << 8 << 1 << 0 << 1;
    }

    void onceOffValues()
    {
        QFETCH(int, start);
        QFETCH(int, value);
        QFETCH(int, word);
        QFETCH(int, reports);

        // The start word is built with the short overload, which adds bits to the 0 left by
        // init(). The comparison below proves the starting point before the real call.
        if (start & 8)
            regServer()->setOnceOffLogin(8);
        if (start & 2)
            regServer()->setOnceOffLogin(2);
        QCOMPARE(regServer()->getOnceOffLogin(), start);
        // Gives the call something to clear, so that an empty list afterwards can only come from
        // the call itself.
        regServer()->setBackupsToLoad({QStringLiteral("backup-1")});
        // Delivers the reports of the preparation before the spies exist; otherwise the row "0
        // clears" would count the setting of bit 8 as well.
        QCoreApplication::processEvents();
        QSignalSpy hubStatus(CSwitchBoard::instance(), &CSwitchBoard::doRegistrationStatusChanged);
        QSignalSpy hubOnceOff(CSwitchBoard::instance(), &CSwitchBoard::onceOffLoginChanged);
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Success;
        // reason and code are filled by reference. They start at their neutral values, and the
        // comparison below checks that a successful call leaves reason that way.
        QVERIFY(regServer()->setOnceOffLogin(reason, code, value, QStringLiteral("password"), QString(), true));
        QCOMPARE(regServer()->getOnceOffLogin(), word);
        // Only value 0 drops the list of backups. The other values in the table keep it, even 1,
        // which also brings the word to 0.
        QCOMPARE(regServer()->getBackupsToLoad().isEmpty(), value == 0);
        QCOMPARE(reason, CSuperPIN::R_None);
        QCoreApplication::processEvents();
        QCOMPARE(hubStatus.count(), reports);
        QCOMPARE(hubOnceOff.count(), reports);
    }

    void onceOffBit16SchedulesKeyRepository()
    {
        regServer()->setOnceOffLogin(16);
        // The counter belongs to the singleton and carries over from earlier tests, so only its
        // growth says anything.
        const int before = regServer()->scheduleRegRepoAsapCountForTesting();
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Success;
        // The server PIN package cannot be set up here: the flags stay.
        QVERIFY(!regServer()->setOnceOffLogin(reason, code, 1, QStringLiteral("password"), QString(), true));
        QCOMPARE(regServer()->getOnceOffLogin(), 16);
        // The key repository is scheduled although the call as a whole fails. Bit 16 stays set, so
        // the status remains the once-off login and a later call can try again.
        QCOMPARE(regServer()->scheduleRegRepoAsapCountForTesting(), before + 1);
        QCOMPARE(int(regServer()->getRegistrationStatus()), int(CRegServer::StatusOnceOffLogin));
    }

    // Value 1 after a login with the password: the server PIN package is
    // set up (here the installation is not encrypted, which counts as set
    // up) and the password kept as the temporary pass phrase.
    void onceOffLoginCompletes_data()
    {
        // Completing a login that had 2 pending leaves 4 behind, and the other bits go. From 10,
        // which is 2 | 8, the result is therefore 4, and from 32 it is 0.
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("word");
        QTest::newRow("2 leaves the mark 4") << 2 << 4;
        QTest::newRow("32 clears") << 32 << 0;
        QTest::newRow("2 and 8 leave the mark 4") << 10 << 4;
    }

    void onceOffLoginCompletes()
    {
        QFETCH(int, start);
        QFETCH(int, word);

        // init() sets the encryption status only; the setup of the server PIN package in this test
        // relies on the super-PIN status too.
        superPin()->setSuperPinStatus(CSuperPIN::ES_NotEncrypted);
        // Builds the word bit by bit. A start of 10 matches 2 and 8 and skips 32, because 10 & 32
        // is 0.
        for (int bit : {2, 8, 32}) {
            if (start & bit)
                regServer()->setOnceOffLogin(bit);
        }
        QCOMPARE(regServer()->getOnceOffLogin(), start);
        const int reports = regServer()->loginStatusReportsForTesting();
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Success;
        QVERIFY(regServer()->setOnceOffLogin(reason, code, 1, QStringLiteral("password"), QString(), true));
        QCOMPARE(regServer()->getOnceOffLogin(), word);
        // One report for the whole call, also where it removes two bits at once.
        QCOMPARE(regServer()->loginStatusReportsForTesting(), reports + 1);
        QCOMPARE(superPin()->getTempPassPhrase().toByteArray(), QByteArray("password"));
        // The mark 4 does not count as a pending once-off login: the word may still be 4 here, yet
        // the status is 5 and not 7.
        QCOMPARE(int(regServer()->getRegistrationStatus()), int(CRegServer::StatusLoggedIn));
    }

    void deviceName_data()
    {
        QTest::addColumn<bool>("portable");
        QTest::newRow("installed") << false;
        QTest::newRow("portable") << true;
    }

    void deviceName()
    {
        QFETCH(bool, portable);

        CSettings *settings = CKernel::sSettings();
        // The installation type is kept and written back at the end, because the settings are
        // shared with the tests that follow.
        const QString type = settings->getSettingAsString(CSetting::INSTALLATION_TYPE);
        QVERIFY(settings->setSetting(CSetting::INSTALLATION_TYPE,
            portable ? QStringLiteral("PortableApps") : QStringLiteral("Installed")));
        QCOMPARE(settings->runsAsPortableApp(), portable);
        QString expected;
        if (portable) {
            // A portable installation is named after the volume that holds the resources and not
            // after the computer, so the name stays the same when the drive moves to another host.
            // It is "USB_" followed by the volume's serial number in decimal.
            expected = QStringLiteral("USB_")
                + QString::number(
                    CFSVolumeInfo::getVolumeInfoByPath(settings->getResourcePath(), false).serialNumber());
        } else {
            // The buffer is zeroed and its last byte withheld from gethostname(), so the text ends
            // in a null byte even if a long host name is cut off.
            char host[100] = {};
            QCOMPARE(::gethostname(host, sizeof(host) - 1), 0);
            expected = QString::fromLocal8Bit(host);
        }
        QCOMPARE(CRegServer::getDeviceName(), expected);
        CSettings::DevCat category = CSettings::DevCatComputer;
        QString name;
        QString platform;
        // The three arguments are filled by reference. Only the name is compared, to show that
        // this path and getDeviceName() agree.
        regServer()->getLocalDeviceDetails(category, name, platform);
        QCOMPARE(name, expected);
        settings->setSetting(CSetting::INSTALLATION_TYPE, type);
    }

    // The owned tasks: their type numbers and names.
    void ownedTasks()
    {
        // The numbers and names are written out as literals instead of taken from the enumeration,
        // so renumbering a task type makes this test fail.
        const QList<QPair<CTask *, QPair<int, QString>>> tasks = {
            {regServer()->pollerTask(), {15, "CRegServerPollerTask"}},
            {regServer()->rebalanceTask(), {12, "CRebalanceTask"}},
            {regServer()->sendMessageTask(), {14, "CSendMessageTask"}},
            {regServer()->regRepoTask(), {24, "CRegRepoTask"}},
            {regServer()->setUserInfoTask(), {2, "CSetUserInfoTask"}},
            {regServer()->invitationSenderTask(), {7, "CInvitationSenderTask"}},
            {regServer()->inviteUserLookupTask(), {8, "CInviteUserLookupTask"}},
            {regServer()->wipeOutTask(), {22, "CWipeOutTask"}},
        };
        for (const auto &task : tasks) {
            QVERIFY(task.first);
            QCOMPARE(int(task.first->getTaskType()), task.second.first);
            QCOMPARE(task.first->getTaskName(), task.second.second);
            QCOMPARE(task.first->getExpiry(), qint64(-1));
            QVERIFY(task.first->getDescription().isEmpty());
        }
        QCOMPARE(regServer()->pollerTask()->getOwner(), regServer());
    }

    void runnableRules_data()
    {
        // The column "others" is one shared answer for the tasks besides the poller that are asked
        // below. They need status 5, while the poller also runs at 3, 4 and 7. With
        // synchronisation off or the server unreachable none of them runs, even at status 5.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("sync");
        QTest::addColumn<bool>("online");
        QTest::addColumn<bool>("poller");
        QTest::addColumn<bool>("others");

        QTest::newRow("status 5") << "" << true << true << true << true;
        QTest::newRow("status 7: only the poller") << "once8" << true << true << true << false;
        QTest::newRow("status 3: only the poller") << "disabled" << true << true << true << false;
        QTest::newRow("status 4: only the poller") << "wiped" << true << true << true << false;
        QTest::newRow("status 2: none") << "expired" << true << true << false << false;
        QTest::newRow("status 6: none") << "locked" << true << true << false << false;
        QTest::newRow("status 0: none") << "nodevice" << true << true << false << false;
        QTest::newRow("synchronisation off") << "" << false << true << false << false;
        QTest::newRow("server unreachable") << "" << true << false << false << false;
    }

    void runnableRules()
    {
        QFETCH(QString, change);
        QFETCH(bool, sync);
        QFETCH(bool, online);
        QFETCH(bool, poller);
        QFETCH(bool, others);

        CLoginSharedData block = regServiceLoggedIn();
        if (change == QLatin1String("once8"))
            regServer()->setOnceOffLogin(8);
        else if (change == QLatin1String("disabled"))
            block.m_UserDisabled = true;
        else if (change == QLatin1String("wiped"))
            block.m_DeviceWipedOut = true;
        else if (change == QLatin1String("expired"))
            block.m_LoginExpired = true;
        else if (change == QLatin1String("locked"))
            superPin()->setEncryptionStatus(CSuperPIN::ES_EncryptedLocked);
        else if (change == QLatin1String("nodevice"))
            block.m_RegServerDeviceID = 0;
        // The once-off bit and the lock are already set on their singletons at this point; the
        // other changes take effect only now, with the record.
        regServer()->setRecordForTesting(block);
        CNetworkState *network = CNetworkState::instance();
        network->setSyncState(sync ? CNetworkState::SS_On : CNetworkState::SS_Off);
        network->setRegServerState(online ? CNetworkState::NS_Online : CNetworkState::NS_Offline);

        QCOMPARE(regServer()->isRegPollerRunnable(), poller);
        QCOMPARE(regServer()->isSendMessageRunnable(), others);
        QCOMPARE(regServer()->isSendInvitationRunnable(), others);
        QCOMPARE(regServer()->isRegRepoRunnable(), others);
        QCOMPARE(regServer()->isSetUserInfoRunnable(), others);
        QCOMPARE(regServer()->isRebalancerRunnable(), others);

        // init() does not touch the network state, so the test has to leave it on and online for
        // the ones after it.
        network->setSyncState(CNetworkState::SS_On);
        network->setRegServerState(CNetworkState::NS_Online);
    }

    // justWentOnline toggles the poller, the send-message task, the
    // invitation sender, the key repository and the user info, in this
    // order; never the rebalance, lookup or wipe-out task.
    void justWentOnlineTogglesFiveTasks()
    {
        CScopedTaskManager manager;
        resetTaskGates();
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Online);
        const CTaskQueue *asap = manager->asapQ();
        CRegServer *rs = regServer();
        // A task counts as queued when its current schedule entry points to the manager's queue
        // for immediate work.
        const auto queued = [asap](CTask *task) { return task->getCurrentScheduleInfo().getQueue() == asap; };

        // Bit 8 gives status 7, at which only the poller is runnable. The call therefore has to
        // queue the poller and leave the other four out.
        rs->setOnceOffLogin(8);
        rs->justWentOnline();
        QVERIFY(queued(rs->pollerTask()));
        QVERIFY(!queued(rs->sendMessageTask()));
        QVERIFY(!queued(rs->invitationSenderTask()));
        QVERIFY(!queued(rs->regRepoTask()));
        QVERIFY(!queued(rs->setUserInfoTask()));

        // Not runnable any more: out of the queue again.
        rs->setRecordForTesting(CLoginSharedData());
        rs->justWentOnline();
        QVERIFY(!queued(rs->pollerTask()));

        rs->setRecordForTesting(regServiceLoggedIn());
        // Bit 8 has survived the change of record. Without clearing it the status would be 7
        // again, and only the poller would be queued.
        rs->setOnceOffLogin(0);
        const int before = rs->justWentOnlineCountForTesting();
        rs->synchroniseNow();
        // synchroniseNow() goes through justWentOnline(), so one call raises that counter by one
        // and queues the same tasks.
        QCOMPARE(rs->justWentOnlineCountForTesting(), before + 1);
        // Asked before the loop below takes the tasks out, since an emptied queue would make these
        // three checks hold for no reason.
        QVERIFY(!queued(rs->rebalanceTask()));
        QVERIFY(!queued(rs->inviteUserLookupTask()));
        QVERIFY(!queued(rs->wipeOutTask()));
        QList<CTask *> order;
        // Takes tasks until none is left. The list then shows both the order and that nothing else
        // was queued.
        while (CTask *task = takeNext(manager->asapQ()))
            order.append(task);
        const QList<CTask *> expected = {rs->pollerTask(), rs->sendMessageTask(), rs->invitationSenderTask(),
            rs->regRepoTask(), rs->setUserInfoTask()};
        QCOMPARE(order, expected);
    }

    // Each scheduling request reaches its own task.
    void schedulingRequests()
    {
        CRegServer *rs = regServer();
        // Starting values of the running counters. Every comparison below adds the number of
        // requests made in this test.
        const int poller = rs->pollerTask()->asapRequestsForTesting();
        const int rebalance = rs->rebalanceTask()->asapRequestsForTesting();
        const int send = rs->sendMessageTask()->asapRequestsForTesting();
        const int invitations = rs->scheduleSendInvitationAsapCountForTesting();
        const int repo = rs->scheduleRegRepoAsapCountForTesting();
        const int userInfo = rs->scheduleSetUserInfoAsapCountForTesting();
        const int downloads = rs->downloadSetUserInfoAsapCountForTesting();
        const int wipeOut = rs->wipeOutTask()->asapRequestsForTesting();

        // Both values of the argument count as a request, so the poller's counter grows by 2.
        rs->scheduleRegServerPollerAsap(false);
        rs->scheduleRegServerPollerAsap(true);
        rs->scheduleRebalanceAsap();
        rs->scheduleSendMessageAsap();
        rs->scheduleSendInvitationAsap();
        rs->scheduleRegRepoAsap();
        // A download request also goes through the ordinary scheduling of the user info. That is
        // why scheduleSetUserInfoAsap is expected to have grown by one although it is not called
        // here.
        rs->downloadSetUserInfoAsap();
        // The same ID twice: it is held once, but the wipe-out task is asked to run both times, so
        // its counter grows by 2.
        rs->addWipeOutRegistration(41);
        rs->addWipeOutRegistration(41);

        QCOMPARE(rs->pollerTask()->asapRequestsForTesting(), poller + 2);
        QCOMPARE(rs->rebalanceTask()->asapRequestsForTesting(), rebalance + 1);
        QCOMPARE(rs->sendMessageTask()->asapRequestsForTesting(), send + 1);
        QCOMPARE(rs->scheduleSendInvitationAsapCountForTesting(), invitations + 1);
        QCOMPARE(rs->scheduleRegRepoAsapCountForTesting(), repo + 1);
        QCOMPARE(rs->scheduleSetUserInfoAsapCountForTesting(), userInfo + 1);
        QCOMPARE(rs->downloadSetUserInfoAsapCountForTesting(), downloads + 1);
        QCOMPARE(rs->wipeOutTask()->asapRequestsForTesting(), wipeOut + 2);
        QCOMPARE(rs->wipeOutRegistrationsForTesting().count(41u), 1);

        // The service hands its background state on to the poller; both directions are checked,
        // which also leaves the flag off.
        rs->setInBackground(true);
        QVERIFY(rs->pollerTask()->isInBackground());
        rs->setInBackground(false);
        QVERIFY(!rs->pollerTask()->isInBackground());
    }

    void runTimeFlags()
    {
        CRegServer *rs = regServer();
        QSignalSpy hub(CSwitchBoard::instance(), &CSwitchBoard::doUpdateAvailableChanged);
        // The value may be anything left by earlier code, so the test works relative to it. Of the
        // three calls that follow, only the middle one changes the value, hence one signal.
        const int start = rs->getUpdateAvailable();
        rs->setUpdateAvailable(start);
        rs->setUpdateAvailable(start + 2);
        rs->setUpdateAvailable(start + 2);
        QCOMPARE(rs->getUpdateAvailable(), start + 2);
        QCoreApplication::processEvents();
        QCOMPARE(hub.count(), 1);
        // Puts the old value back. The signal this causes is posted after the count was taken, and
        // cleanup() delivers it.
        rs->setUpdateAvailable(start);
        rs->setVersionExpired(true);
        QVERIFY(rs->getVersionExpired());
        rs->setVersionExpired(false);
        QVERIFY(!rs->getVersionExpired());
        QVERIFY(!rs->getPreLoginDone());
    }

    // Set-and-save: one transaction each, saved and reported only on a change.
    void setAndSave_data()
    {
        // "changes" is the expectation for both the UPDATE and the report. The "again" rows set a
        // flag that already holds and must cause neither.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("changes");
        QTest::newRow("not activated") << "notactivated" << true;
        QTest::newRow("password wrong") << "wrong" << true;
        QTest::newRow("password wrong again") << "wrongagain" << false;
        QTest::newRow("password right clears expired") << "right" << true;
        QTest::newRow("expired") << "expired" << true;
        QTest::newRow("expired again") << "expiredagain" << false;
        QTest::newRow("disabled") << "disabled" << true;
        QTest::newRow("wiped out") << "wiped" << true;
        QTest::newRow("not wiped out") << "notwiped" << false;
    }

    void setAndSave()
    {
        QFETCH(QString, operation);
        QFETCH(bool, changes);

        CDBFixture db;
        QVERIFY(db.isValid());
        CRegServer *rs = regServer();
        rs->setShadowKey(QStringLiteral("shadow-1"));
        // The preparation uses the setters that do not save and runs before the row is stored.
        // Memory and row thus start out equal, and the operation under test is the first write
        // that can differ.
        if (operation == QLatin1String("wrongagain"))
            rs->setPasswordWrong(true, QString());
        if (operation == QLatin1String("right")) {
            rs->setPasswordWrong(true, QString());
            rs->setLoginExpired(true);
        }
        if (operation == QLatin1String("expiredagain"))
            rs->setLoginExpired(true);
        const unsigned int id = regServiceStore();
        QVERIFY(id != 0);
        // Taken after the preparation, so that only reports of the operation itself are counted.
        const int reports = rs->loginStatusReportsForTesting();
        const int wipeOuts = rs->wipeOutRegistrationsForTesting().size();
        // Created after the row is stored, so that statements issued while storing are not
        // recorded.
        CDBStatementRecorder recorder;
        if (operation == QLatin1String("notactivated")) {
            QVERIFY(rs->setNotActivated());
            QVERIFY(!rs->isAccountActive());
        } else if (operation == QLatin1String("wrong") || operation == QLatin1String("wrongagain")) {
            // Marking the password wrong leaves the shadow key alone. The call returns true for
            // "wrongagain" too: having nothing to save is a success.
            QVERIFY(rs->setAndSavePasswordWrong(true, QString()));
            QVERIFY(rs->isPasswordWrong());
            QCOMPARE(rs->getShadowKey(), QStringLiteral("shadow-1"));
        } else if (operation == QLatin1String("right")) {
            // A right password clears both the wrong and the expired flag and takes over the new
            // shadow key. All of this goes into a single UPDATE, as the count below shows.
            QVERIFY(rs->setAndSavePasswordWrong(false, QStringLiteral("shadow-2")));
            QVERIFY(!rs->isPasswordWrong());
            QVERIFY(!rs->isLoginExpired());
            QCOMPARE(rs->getShadowKey(), QStringLiteral("shadow-2"));
        } else if (operation.startsWith(QLatin1String("expired"))) {
            QVERIFY(rs->setAndSaveLoginExpired(true));
            QVERIFY(rs->isLoginExpired());
        } else if (operation == QLatin1String("disabled")) {
            QVERIFY(rs->setAndSaveUserDisabled(true));
            QVERIFY(rs->isUserDisabled());
        } else if (operation == QLatin1String("wiped")) {
            // Besides setting the flag, a wipe-out enters the row's ID in the list of
            // registrations to wipe. The "notwiped" branch checks that passing false leaves that
            // list at its old size.
            QVERIFY(rs->setAndSaveDeviceWipedOut(true));
            QVERIFY(rs->isDeviceWipedOut());
            QVERIFY(rs->wipeOutRegistrationsForTesting().contains(id));
        } else if (operation == QLatin1String("notwiped")) {
            QVERIFY(rs->setAndSaveDeviceWipedOut(false));
            QCOMPARE(rs->wipeOutRegistrationsForTesting().size(), wipeOuts);
        }
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE")).size(), changes ? 1 : 0);
        QCOMPARE(rs->loginStatusReportsForTesting() - reports, changes ? 1 : 0);
        QVERIFY(!rs->isTransactionRunning());
        if (changes) {
            // What was saved reads back from the row.
            CDBQuery row = CDBAPI().getRegistration(id);
            // Moves to the first row. The values are then loaded into a separate object, so they
            // come from the database and not from what the service holds in memory.
            QVERIFY(row.next());
            CRegistrationData reloaded;
            CPhrase reason;
            QVERIFY(reloaded.loadRegDataFromQuery(row, reason));
            QCOMPARE(reloaded.isPasswordWrong(), rs->isPasswordWrong());
            QCOMPARE(reloaded.isLoginExpired(), rs->isLoginExpired());
            QCOMPARE(reloaded.isAccountActive(), rs->isAccountActive());
            QCOMPARE(reloaded.isUserDisabled(), rs->isUserDisabled());
            QCOMPARE(reloaded.isDeviceWipedOut(), rs->isDeviceWipedOut());
        }
        rs->setDeviceWipedOut(false);
        rs->setUserDisabled(false);
        LoginTestUtil::dropRegistration();
    }

    // A save the database refuses rolls the login data back and reports
    // nothing.
    void setAndSaveRollsBack()
    {
        CDBFixture db;
        QVERIFY(db.isValid());
        CRegServer *rs = regServer();
        rs->setShadowKey(QStringLiteral("shadow-1"));
        // Stored before the trigger exists, so the row is in place and the first refused statement
        // is the one from the operation under test.
        QVERIFY(regServiceStore() != 0);
        QVERIFY(regServiceRefuseUpdates(QStringLiteral("regservice_refuse")));
        const int reports = rs->loginStatusReportsForTesting();
        // Changes two values at once, the flag and the shadow key. Both have to be back at their
        // old values after the refused save; a rollback of the flag alone would leave "shadow-2"
        // in memory.
        QVERIFY(!rs->setAndSavePasswordWrong(true, QStringLiteral("shadow-2")));
        QVERIFY(!rs->isPasswordWrong());
        QCOMPARE(rs->getShadowKey(), QStringLiteral("shadow-1"));
        QVERIFY(!rs->setAndSaveDeviceWipedOut(true));
        QVERIFY(!rs->isDeviceWipedOut());
        QVERIFY(!rs->setNotActivated());
        QVERIFY(rs->isAccountActive());
        QCOMPARE(rs->loginStatusReportsForTesting(), reports);
        // The refused statement does not end the transaction by itself. If one stayed open, later
        // saves would run inside it.
        QVERIFY(!rs->isTransactionRunning());
        LoginTestUtil::dropRegistration();
    }

    // The current login: the database mark first; logout clears it and
    // leaves the registration loaded.
    void currentLoginAndLogout()
    {
        CDBFixture db;
        QVERIFY(db.isValid());
        CRegServer *rs = regServer();
        const unsigned int id = regServiceStore();
        QVERIFY(id != 0);
        // Marks the row in the database and then takes its ID as the current login; the second
        // half of the test shows that without the mark there is no login.
        QVERIFY(rs->setCurrentLogin());
        QCOMPARE(rs->getCurrentLoginID(), quint32(id));
        QVERIFY(!rs->isLoginRequired(false));
        QVERIFY(rs->logout());
        QCOMPARE(rs->getCurrentLoginID(), quint32(0));
        // Logging out ends the login but not the registration: the login ID is 0, while the
        // registration ID and status 5 remain. The status therefore does not tell whether someone
        // is logged in; isLoginRequired() does.
        QCOMPARE(rs->getRegistrationID(), quint32(id));
        QCOMPARE(int(rs->getRegistrationStatus()), int(CRegServer::StatusLoggedIn));
        QVERIFY(rs->isLoginRequired(false));
        // Bit 1 of the column Current is the mark. SQLite binds & more tightly than <>, unlike C
        // with !=, so the condition reads (Current & 1) <> 0.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_registration"), QStringLiteral("Current & 1 <> 0")), 0);

        // A database that refuses the mark: no login.
        QVERIFY(regServiceRefuseUpdates(QStringLiteral("regservice_nocurrent")));
        QVERIFY(!rs->setCurrentLogin());
        // The login ID was already 0 from the logout, and the failed call must not have set it to
        // the row's ID.
        QCOMPARE(rs->getCurrentLoginID(), quint32(0));
        LoginTestUtil::dropRegistration();
    }

    void loginRequiredWithProfile_data()
    {
        // The profile is asked for only when the setting is on, and then both the full name and
        // the profile e-mail have to be there. With the setting off, two empty fields are
        // accepted.
        QTest::addColumn<QString>("fullName");
        QTest::addColumn<QString>("profileEmail");
        QTest::addColumn<bool>("setting");
        QTest::addColumn<bool>("required");
        QTest::newRow("setting off") << "" << "" << false << false;
        QTest::newRow("no full name") << "" << "a@example.org" << true << true;
        QTest::newRow("no profile e-mail") << "Anna" << "" << true << true;
        QTest::newRow("both stored") << "Anna" << "a@example.org" << true << false;
    }

    void loginRequiredWithProfile()
    {
        QFETCH(QString, fullName);
        QFETCH(QString, profileEmail);
        QFETCH(bool, setting);
        QFETCH(bool, required);

        CRegServer *rs = regServer();
        CLoginSharedData block = regServiceLoggedIn();
        block.m_FullName = fullName;
        block.m_ProfileEmail = profileEmail;
        // The registration e-mail does not stand in for the profile e-mail.
        block.m_RegEmail = QStringLiteral("reg@example.org");
        rs->setRecordForTesting(block);
        // A nonzero login ID is enough to count as logged in, so this test needs neither a
        // database nor a stored row.
        rs->setCurrentLoginID(3);
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::REQUIRE_PROFILE, setting ? QStringLiteral("true") : QStringLiteral("false")));
        // The argument decides whether the profile is considered. With false, a current login
        // suffices, whatever the setting says.
        QCOMPARE(rs->isLoginRequired(true), required);
        QVERIFY(!rs->isLoginRequired(false));
        settings->setSetting(CSetting::REQUIRE_PROFILE, QStringLiteral("false"));
        rs->setCurrentLoginID(0);
        // Without a login ID a login is required, even when the profile is not asked about.
        QVERIFY(rs->isLoginRequired(false));
    }

    // The stored super-PIN data is decrypted with the setting's pass phrase
    // before the base load; an undecryptable column fails the load.
    void loadSuperPinData()
    {
        CDBFixture db;
        QVERIFY(db.isValid());
        CRegServer *rs = regServer();
        const unsigned int id = regServiceStore();
        QVERIFY(id != 0);
        QVERIFY(CDBAPI().updateSuperPinData(id, QByteArray("super pin data")));
        // Watches the signal that announces a loaded registration. It has to come once for the
        // good load and not again for the failed one.
        QSignalSpy changed(rs, &CRegistrationData::doRegistrationChanged);
        CDBQuery row = CDBAPI().getRegistration(id);
        QVERIFY(row.next());
        CPhrase reason;
        QVERIFY(rs->loadRegDataFromQuery(row, reason));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(rs->getRegistrationID(), quint32(id));

        // Written with plain SQL, past updateSuperPinData(), so the column holds bytes that were
        // not produced by the encryption and cannot be decrypted.
        QVERIFY(CDBTestDatabase::exec(
            QStringLiteral("UPDATE tbl_registration SET SuperPinData = X'00112233445566778899' WHERE ID = %1").arg(id)));
        CDBQuery broken = CDBAPI().getRegistration(id);
        QVERIFY(broken.next());
        // Set up right before the failing load, so the message found below belongs to that load.
        CLogCapture log;
        QVERIFY(!rs->loadRegDataFromQuery(broken, reason));
        QVERIFY(log.contains(QStringLiteral("Unable to decrypt local super pin data")));
        QCOMPARE(changed.count(), 1);
        LoginTestUtil::dropRegistration();
    }

    // While the application stops, a report from a task thread does not
    // wait for "MAIN", which may itself be waiting for that thread.
    void loginStatusFromTaskThreadWhileStopping()
    {
        // Receives the report posted by the thread. It has to exist before the thread starts and
        // to outlive it.
        CStartUp controller;
        CTask::setApplicationState(CTask::AppStateStopping);
        // Written by the thread and read by the main thread, hence atomic.
        std::atomic<bool> done {false};
        std::thread thread([this, &done] {
            regServer()->loginStatusChanged();
            done.store(true);
        });
        // Gives up after the time limit instead of joining straight away, because a join would
        // hang if the thread were waiting for this one.
        const bool returned = waitUntil([&done] { return done.load(); }, 60000);
        // If the thread is still waiting for the main thread, turning the event loop serves its
        // request and lets it finish, so that the join below can return.
        if (!returned)
            QCoreApplication::processEvents();
        // Has to come before the check: QVERIFY leaves the function on failure, and destroying a
        // std::thread that is still joinable ends the whole program.
        thread.join();
        QVERIFY(returned);
        // The posted report is not run: nothing is booted here.
        QCoreApplication::removePostedEvents(&controller);
        CTask::setApplicationState(CTask::AppStateRunning);
    }

    // Each signal of the service reaches its namesake on the hub once.
    void signalsReachTheHub()
    {
        CSwitchBoard *hub = CSwitchBoard::instance();
        QSignalSpy update(hub, &CSwitchBoard::doUpdateAvailableChanged);
        QSignalSpy deleted(hub, &CSwitchBoard::doInvitationDeleted);
        QSignalSpy invitation(hub, &CSwitchBoard::doGotNewInvitation);
        QSignalSpy status(hub, &CSwitchBoard::doRegistrationStatusChanged);
        QSignalSpy settings(hub, &CSwitchBoard::spaceSettingsChanged);
        QSignalSpy hosts(hub, &CSwitchBoard::hostInfoChanged);
        QSignalSpy onceOff(hub, &CSwitchBoard::onceOffLoginChanged);
        CRegServer *rs = regServer();
        // Emitted directly on the service, without the state changes that normally cause them, so
        // only the connections to the hub are tested.
        emit rs->doUpdateAvailableChanged();
        emit rs->doInvitationDeleted();
        emit rs->doGotNewInvitation(true);
        emit rs->doRegistrationStatusChanged();
        emit rs->spaceSettingsChanged();
        emit rs->hostInfoChanged();
        emit rs->onceOffLoginChanged();
        // Queued: nothing before the event loop turns.
        QCOMPARE(update.count(), 0);
        QCoreApplication::processEvents();
        for (QSignalSpy *spy : {&update, &deleted, &invitation, &status, &settings, &hosts, &onceOff})
            QCOMPARE(spy->count(), 1);
        // The argument travels with the queued signal: true was emitted and true has to arrive.
        QCOMPARE(invitation.first().first().toBool(), true);
    }

    void preLoginRefreshFromTheHub()
    {
        // The opposite direction: here the hub emits and the service reacts. The connection is
        // exercised through the event loop, and the counter must grow by exactly one.
        const int before = regServer()->preLoginRefreshCountForTesting();
        emit CSwitchBoard::instance()->doGetPreLoginSettingsForChangedRegistrationStatus();
        QCoreApplication::processEvents();
        QCOMPARE(regServer()->preLoginRefreshCountForTesting(), before + 1);
        // Its exchange ends in the line, not in a later test's.
        QVERIFY(ExchangeThreadTestUtil::settleLine());
    }
};

// Supplies the program's entry point for the test class. The generated .moc file is included after
// it because the Q_OBJECT class is defined in a source file, and the generated code needs the full
// class definition.
KM_TEST_MAIN(TestRegService)
#include "tst_regservice.moc"
