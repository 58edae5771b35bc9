#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "core/Task.h"
#include "cryptography/SuperPIN.h"
#include "fs/FSVolumeInfo.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "kernel/SwitchBoard.h"
#include "support/LoginTestUtil.h"
#include "support/TestMain.h"

class TestRegService : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_Root;

    CRegServer *regServer() { return CRegServer::instance(); }
    CSuperPIN *superPin() { return CSuperPIN::instance(); }

    // A registered device with an active account and nothing pending.
    static CLoginSharedData regServiceLoggedIn()
    {
        CLoginSharedData block;
        block.m_RegUserName = QStringLiteral("anna");
        block.m_RegServerDeviceID = 7;
        block.m_LocalUserPasswordMD5 = QStringLiteral("0123456789abcdef0123456789abcdef");
        block.m_AccountActive = true;
        return block;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_Root.isValid());
        QVERIFY(!LoginTestUtil::initSettingsIn(m_Root.path()).isEmpty());
        CTask::setApplicationState(CTask::AppStateRunning);
    }

    void cleanupTestCase() { CSettings::setProgramDirectoryForTesting(CPath()); }

    void init()
    {
        superPin()->resetForTesting();
        superPin()->setEncryptionStatus(CSuperPIN::ES_NotEncrypted);
        regServer()->setOnceOffLogin(0);
        regServer()->setRecordForTesting(regServiceLoggedIn());
        QCoreApplication::processEvents();
    }

    void cleanup()
    {
        regServer()->setOnceOffLogin(0);
        regServer()->setRecordForTesting(CLoginSharedData());
        superPin()->resetForTesting();
        QCoreApplication::processEvents();
    }

    // The rows of the table are tested in their order: the first that
    // holds decides.
    void statusTable_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("status");

        QTest::newRow("nothing pending") << "" << 5;
        QTest::newRow("no device ID") << "nodevice" << 0;
        QTest::newRow("neither secure data nor hash") << "nohash" << 0;
        QTest::newRow("secure data without hash") << "nohash,securedata" << 5;
        QTest::newRow("not active") << "inactive" << 1;
        QTest::newRow("not active and wrong password") << "inactive,wrong" << 1;
        QTest::newRow("wrong password with wipe-out") << "wrong,wiped" << 2;
        QTest::newRow("wipe-out with disabled") << "wiped,disabled" << 4;
        QTest::newRow("disabled") << "disabled" << 3;
        QTest::newRow("expired alone") << "expired" << 2;
        QTest::newRow("disabled and expired") << "disabled,expired" << 3;
        QTest::newRow("local lock") << "locked" << 6;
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
        regServer()->setRecordForTesting(block);
        QCOMPARE(int(regServer()->getRegistrationStatus()), status);
        const CRegServer::Status s = CRegServer::Status(status);
        QVERIFY(regServer()->hasRegistrationStatus(s));
        QVERIFY(regServer()->hasRegistrationStatus(CRegServer::StatusNoValidDevice, s));
        QVERIFY(regServer()->hasRegistrationStatus(
            CRegServer::StatusAccountNotActive, CRegServer::StatusNoValidDevice, s));
        QCOMPARE(regServer()->hasRegistrationStatus(CRegServer::StatusAccountNotActive,
                     CRegServer::StatusNoValidDevice, CRegServer::StatusUserDisabled, CRegServer::StatusLoggedIn),
            status == 0 || status == 1 || status == 3 || status == 5);
    }

    void onceOffValues_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("word");
        QTest::addColumn<int>("reports");

        QTest::newRow("0 clears") << 8 << 0 << 0 << 1;
        QTest::newRow("0 on nothing") << 0 << 0 << 0 << 0;
        QTest::newRow("2 drops bit 4") << 0 << 2 << 2 << 1;
        QTest::newRow("8 adds its bit") << 2 << 8 << 10 << 1;
        QTest::newRow("16 adds its bit") << 0 << 16 << 16 << 1;
        QTest::newRow("32 adds its bit") << 8 << 32 << 40 << 1;
        QTest::newRow("3 changes nothing") << 8 << 3 << 8 << 0;
        QTest::newRow("1 with 8 only clears without a super-PIN call") << 8 << 1 << 0 << 1;
    }

    void onceOffValues()
    {
        QFETCH(int, start);
        QFETCH(int, value);
        QFETCH(int, word);
        QFETCH(int, reports);

        if (start & 8)
            regServer()->setOnceOffLogin(8);
        if (start & 2)
            regServer()->setOnceOffLogin(2);
        QCOMPARE(regServer()->getOnceOffLogin(), start);
        regServer()->setBackupsToLoad({QStringLiteral("backup-1")});
        QCoreApplication::processEvents();
        QSignalSpy hubStatus(CSwitchBoard::instance(), &CSwitchBoard::doRegistrationStatusChanged);
        QSignalSpy hubOnceOff(CSwitchBoard::instance(), &CSwitchBoard::onceOffLoginChanged);
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Success;
        QVERIFY(regServer()->setOnceOffLogin(reason, code, value, QStringLiteral("password"), QString(), true));
        QCOMPARE(regServer()->getOnceOffLogin(), word);
        QCOMPARE(regServer()->getBackupsToLoad().isEmpty(), value == 0);
        QCOMPARE(reason, CSuperPIN::R_None);
        QCoreApplication::processEvents();
        QCOMPARE(hubStatus.count(), reports);
        QCOMPARE(hubOnceOff.count(), reports);
    }

    void onceOffBit16SchedulesKeyRepository()
    {
        regServer()->setOnceOffLogin(16);
        const int before = regServer()->scheduleRegRepoAsapCountForTesting();
        CSuperPIN::Reason reason = CSuperPIN::R_None;
        CRegResult::Code code = CRegResult::Success;
        // The server PIN package cannot be set up here: the flags stay.
        QVERIFY(!regServer()->setOnceOffLogin(reason, code, 1, QStringLiteral("password"), QString(), true));
        QCOMPARE(regServer()->getOnceOffLogin(), 16);
        QCOMPARE(regServer()->scheduleRegRepoAsapCountForTesting(), before + 1);
        QCOMPARE(int(regServer()->getRegistrationStatus()), int(CRegServer::StatusOnceOffLogin));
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
        const QString type = settings->getSettingAsString(CSetting::INSTALLATION_TYPE);
        QVERIFY(settings->setSetting(CSetting::INSTALLATION_TYPE,
            portable ? QStringLiteral("PortableApps") : QStringLiteral("Installed")));
        QCOMPARE(settings->runsAsPortableApp(), portable);
        QString expected;
        if (portable) {
            expected = QStringLiteral("USB_")
                + QString::number(
                    CFSVolumeInfo::getVolumeInfoByPath(settings->getResourcePath(), false).serialNumber());
        } else {
            char host[100] = {};
            QCOMPARE(::gethostname(host, sizeof(host) - 1), 0);
            expected = QString::fromLocal8Bit(host);
        }
        QCOMPARE(CRegServer::getDeviceName(), expected);
        CSettings::DevCat category = CSettings::DevCatComputer;
        QString name;
        QString platform;
        regServer()->getLocalDeviceDetails(category, name, platform);
        QCOMPARE(name, expected);
        settings->setSetting(CSetting::INSTALLATION_TYPE, type);
    }

    void preLoginRefreshFromTheHub()
    {
        const int before = regServer()->preLoginRefreshCountForTesting();
        emit CSwitchBoard::instance()->doGetPreLoginSettingsForChangedRegistrationStatus();
        QCoreApplication::processEvents();
        QCOMPARE(regServer()->preLoginRefreshCountForTesting(), before + 1);
    }
};

KM_TEST_MAIN(TestRegService)
#include "tst_regservice.moc"
