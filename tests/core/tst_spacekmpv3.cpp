/*
 * Checks how a Space decides whether it speaks KMPv3 and how it keeps the related settings: trash
 * expiry, data retention, read confirmation, poll times and download connection. A test builds a
 * Space through the fixture, changes its host entry, statistics or global settings, calls a
 * setter, and then compares the getter, the database column, the log entries and the number of
 * doSpaceModified signals. Comparing memory with the database shows that both change together or
 * not at all. The clock, the fixture and two saved settings are shared members, renewed around
 * each test function and each data row.
 */
#include <QtTest>

#include <QSignalSpy>

#include <functional>
#include <time.h>

#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceStatistics.h"
#include "cryptography/SAES.h"
#include "db/DBAPI.h"
#include "db/DBFile.h"
#include "db/DBHost.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

// Records the Spaces whose running downloads were stopped.
class CSpaceKmpv3Transfers : public CTransferManager
{
public:
    // Installs itself as the transfer manager for as long as it lives and keeps the one it
    // displaced, which the destructor puts back. Nested instances must therefore end in reverse
    // order of creation, as locals in a scope do.
    CSpaceKmpv3Transfers() { m_Previous = CTransferManager::setInstanceForTesting(this); }
    ~CSpaceKmpv3Transfers() override { CTransferManager::setInstanceForTesting(m_Previous); }
    void stopCurrentDownloads(quint32 spaceID) override { stopped.append(spaceID); }
    // One entry per call, in call order and with duplicates kept, so a second stop of the same
    // Space shows up in the size.
    QList<quint32> stopped;

private:
    CTransferManager *m_Previous = nullptr;
};

// Reads the column from the database instead of asking the CSpace, so a test can tell a stored
// value from one that is only in memory. Without a row the result is an invalid QVariant, and its
// toInt() is 0 just like a stored 0.
QVariant spaceKmpv3Column(quint32 spaceID, const char *column)
{
    CDBQuery row = CDBAPI().getOneSpace(spaceID, 0);
    if (!row.next())
        return QVariant();
    return row.value(QLatin1String(column));
}

// The number of local trash-expiry entries of the Space with both interval metas.
int spaceKmpv3TrashEntries(quint32 spaceID, quint32 oldInterval, quint32 newInterval)
{
    // The mask ~28 ignores the bits 4, 8 and 16; what remains must be exactly 2. Flags of 2, 6 or
    // 30 match, 3 does not.
    const QString entries = QStringLiteral("SpaceID = %1 AND Type = %2 AND (Flags & ~28) = 2").arg(spaceID).arg(
        int(CDBLogType::LT_AutomaticTrashCleanupChanged));
    const int all = CDBFixture::count(QStringLiteral("tbl_log"), entries);
    // The text put in for %1 holds no further % marker, so the next two arg() calls reach %2 and
    // %3 as intended.
    const QString meta = QStringLiteral("LogID IN (SELECT ID FROM tbl_log WHERE %1) AND Type = %2 AND Value = %3");
    const int olds = CDBFixture::count(QStringLiteral("tbl_logmeta"),
        meta.arg(entries).arg(int(CDBLogMetaType::LMT_AutomaticTrashCleanupInterval)).arg(oldInterval));
    const int news = CDBFixture::count(QStringLiteral("tbl_logmeta"),
        meta.arg(entries).arg(int(CDBLogMetaType::LMT_NewAutomaticTrashCleanupInterval)).arg(newInterval));
    // The entries are counted without looking at their intervals, then each meta is counted with
    // its expected value. One entry 14 to 0 gives 1 when asked for (14, 0), but -1 when asked for
    // (7, 0), because the old value is then found 0 times. A result of 0 thus means no entry at
    // all, whatever intervals were passed.
    return (all == olds && all == news) ? all : -1;
}

} // namespace

class TestSpaceKmpv3 : public QObject
{
    Q_OBJECT

private:
    // Declared before the fixture, so that the clock is also destroyed after it if cleanup() has
    // not released both.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QString m_EnableKmpv3;
    QString m_DownloadConnection;

    // Builds each Space of these tests under the same name; tests differ only in host version,
    // extra columns of the Space's row, address and local rights. The default rights 0x7FF set the
    // lowest eleven bits.
    QSharedPointer<CSpace> addSpace(const QString &version, const QVariantMap &columns = QVariantMap(),
        const QString &url = QString(), quint32 rights = 0x7FF)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Kmp");
        options.hostServerVersion = version;
        options.columns = columns;
        options.url = url;
        options.localRights = rights;
        return m_Fixture->addSpace(options);
    }

    // Puts a changed copy of the Space's host entry in place.
    void changeHost(const QSharedPointer<CSpace> &space, const std::function<void(CDBHost &)> &change)
    {
        // The entry is fetched first so that fields the callback leaves alone, such as the server
        // version, keep their values. Starting from an empty CDBHost would make the Space
        // incompatible as well, as unknownHostIsNotCompatible() shows.
        CDBHost host = m_Fixture->manager()->getHostInfo(space->getEncodedServerString());
        change(host);
        m_Fixture->manager()->setHostInfoForTesting(space->getEncodedServerString(), host);
    }

private slots:
    void initTestCase()
    {
        // The retention check reads the local calendar date.
        qputenv("TZ", "Europe/Berlin");
        // Changing TZ alone need not reach the C library's time functions; tzset() makes it read
        // the variable again.
        tzset();
        CSAES::aes_sead_openssl(0);
        resetTaskGates();
    }

    void init()
    {
        CSwitchBoard::instance();
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        // Saved here because tests overwrite these settings; cleanup() also runs after a failed
        // check and writes them back, so one test's values do not leak into the next.
        m_EnableKmpv3 = CKernel::sSettings()->getSettingAsString(CSetting::ENABLE_KMPV3);
        m_DownloadConnection = CKernel::sSettings()->getSettingAsString(CSetting::DOWNLOAD_NETWORK_CONNECTION);
    }

    void cleanup()
    {
        // The settings go back while the fixture still exists, then the fixture is dropped before
        // the clock: the reverse of the order in init().
        CKernel::sSettings()->setSetting(CSetting::ENABLE_KMPV3, m_EnableKmpv3);
        CKernel::sSettings()->setSetting(CSetting::DOWNLOAD_NETWORK_CONNECTION, m_DownloadConnection);
        m_Fixture.reset();
        m_Clock.reset();
    }

    void versionGates_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("compatible");
        // 3.5.3 and 3.5.4 are the two sides of the limit.
        QTest::newRow("3.5.3") << "3.5.3" << QString() << false;
        QTest::newRow("3.5.4") << "3.5.4" << QString() << true;
        QTest::newRow("3.6.9") << "3.6.9" << QString() << true;
        // The parts must be compared in order of weight. 3.7.0 and 4.0.0 pass although their last
        // part is below 4, while 3.4.9 and 2.9.9 fail although theirs is above it.
        QTest::newRow("3.7.0") << "3.7.0" << QString() << true;
        QTest::newRow("4.0.0") << "4.0.0" << QString() << true;
        QTest::newRow("3.4.9") << "3.4.9" << QString() << false;
        QTest::newRow("2.9.9") << "2.9.9" << QString() << false;
        // With these two addresses even a version well above the limit is not enough.
        QTest::newRow("webdav 4.0.0") << "4.0.0" << "davs://127.0.0.1:8444/spaces/Kmp" << false;
        QTest::newRow("kmp 4.0.0") << "4.0.0" << "kmp://1@127.0.0.1:8445/space" << false;
    }

    void versionGates()
    {
        QFETCH(QString, version);
        QFETCH(QString, url);
        QFETCH(bool, compatible);
        QSharedPointer<CSpace> space = addSpace(version, QVariantMap(), url);
        QVERIFY(space);
        QCOMPARE(space->isKMPv3Compatible(), compatible);
        // Both answers agree here because ENABLE_KMPV3 is not "false";
        // enableKmpv3ComparesCaseSensitively() covers the case where they part.
        QCOMPARE(space->useKMPv3(), compatible);
    }

    void unknownHostIsNotCompatible()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"));
        // Checked first, so that the later "no" can only come from the replaced host entry.
        QVERIFY(space->isKMPv3Compatible());
        m_Fixture->manager()->setHostInfoForTesting(space->getEncodedServerString(), CDBHost());
        QVERIFY(!space->isKMPv3Compatible());
    }

    void enableKmpv3ComparesCaseSensitively()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"));
        QVERIFY(space->useKMPv3());
        CKernel::sSettings()->setSetting(CSetting::ENABLE_KMPV3, QStringLiteral("False"));
        // The result of storing "False" is left open: the check applies only if the setting reads
        // back with exactly that spelling. The lower-case value below must be stored.
        if (CKernel::sSettings()->getSettingAsString(CSetting::ENABLE_KMPV3) == QLatin1String("False"))
            QVERIFY(space->useKMPv3());
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_KMPV3, QStringLiteral("false")));
        QCOMPARE(CKernel::sSettings()->getSettingAsString(CSetting::ENABLE_KMPV3), QStringLiteral("false"));
        QVERIFY(!space->useKMPv3());
        // The setting switches off the use of KMPv3, not the compatibility itself.
        QVERIFY(space->isKMPv3Compatible());
    }

    void switchingCompatibilityOffMovesStatusWord()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"));
        CSpacePrivate &p = CSpaceTestAccess::data(*space);
        // Two different values, so that a move can be told from a swap. Switching off turns [0] =
        // OutOfDiskSpace, [1] = TrafficLimitReached into [0] = empty, [1] = OutOfDiskSpace; the
        // former [1] is lost. A swap would leave TrafficLimitReached in [0].
        p.m_SpaceStatus[0] = ATransfer::HostServerStatus(ATransfer::OutOfDiskSpace);
        p.m_SpaceStatus[1] = ATransfer::HostServerStatus(ATransfer::TrafficLimitReached);
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);

        space->setKMPv3SpaceIsCompatible(false);
        QVERIFY(!space->isKMPv3Compatible());
        QCOMPARE(p.m_SpaceStatus[0].load(), ATransfer::HostServerStatus());
        QCOMPARE(p.m_SpaceStatus[1].load(), ATransfer::HostServerStatus(ATransfer::OutOfDiskSpace));
        QCOMPARE(modified.count(), 1);

        // Again: already off, nothing moves.
        p.m_SpaceStatus[0] = ATransfer::HostServerStatus(ATransfer::TrafficLimitReached);
        // A second move would overwrite the word saved in [1], so a call that changes nothing must
        // return before touching either word or sending the signal.
        space->setKMPv3SpaceIsCompatible(false);
        QCOMPARE(p.m_SpaceStatus[0].load(), ATransfer::HostServerStatus(ATransfer::TrafficLimitReached));
        QCOMPARE(p.m_SpaceStatus[1].load(), ATransfer::HostServerStatus(ATransfer::OutOfDiskSpace));
        QCOMPARE(modified.count(), 1);

        // Switching on sends the signal but moves nothing back: [0] keeps what it held.
        space->setKMPv3SpaceIsCompatible(true);
        QVERIFY(space->isKMPv3Compatible());
        QCOMPARE(p.m_SpaceStatus[0].load(), ATransfer::HostServerStatus(ATransfer::TrafficLimitReached));
        QCOMPARE(modified.count(), 2);
    }

    void compatibilityOnForAnOldHostChangesNothing()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.5.3"));
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        // Not compatible through the host: "off" equals the state already.
        space->setKMPv3SpaceIsCompatible(false);
        QCOMPARE(modified.count(), 0);
        // The Space's own flag is still true: compatibility needs both this flag and a recent
        // enough host, and the call compares with the combined answer, so it never got to write
        // the flag.
        QVERIFY(CSpaceTestAccess::data(*space).m_KMPv3Compatible);
    }

    void pollInterval_data()
    {
        QTest::addColumn<qint64>("frequency");
        QTest::addColumn<quint64>("interval");
        // The host's frequency is used with a lower bound of 20000: 5000 and a missing value (0)
        // are raised to it, 90000 passes unchanged. The frequency is signed and the interval
        // unsigned, hence the two column types.
        QTest::newRow("5000") << qint64(5000) << quint64(20000);
        QTest::newRow("none") << qint64(0) << quint64(20000);
        QTest::newRow("20000") << qint64(20000) << quint64(20000);
        QTest::newRow("90000") << qint64(90000) << quint64(90000);
    }

    void pollInterval()
    {
        QFETCH(qint64, frequency);
        QFETCH(quint64, interval);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"));
        changeHost(space, [frequency](CDBHost &host) { host.setPollFrequency(frequency); });
        QCOMPARE(space->getPollInterval(), interval);
    }

    void maximumAgesPreferTheSpaceStatistic()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"));
        changeHost(space, [](CDBHost &host) {
            // Different numbers, so that a getter reading the other one's default would be
            // noticed.
            host.setDefaultReadConfirmationMaxAge(111);
            host.setDefaultSoftLockMaxAge(222);
        });
        QCOMPARE(space->getKMPv3ReadConfirmationMaxAge(), qint64(111));
        QCOMPARE(space->getKMPv3SoftLockMaxAge(), qint64(222));
        CSpaceStatistics &statistics = CSpaceTestAccess::data(*space).m_ServerStatistics;
        QVERIFY(statistics.set(CSpaceStatistics::KMPv3ReadConfirmationMaxAge, QString("5000"), false, false));
        QVERIFY(statistics.set(CSpaceStatistics::KMPv3SoftLockMaxAge, QString("0"), false, false));
        QCOMPARE(space->getKMPv3ReadConfirmationMaxAge(), qint64(5000));
        // 0 is no value: the host's default holds.
        QCOMPARE(space->getKMPv3SoftLockMaxAge(), qint64(222));
    }

    void readConfirmationEnabledByStatistic_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("enabled");
        // A null string stands for "no statistic stored" and is tested with isNull() below, which
        // keeps it apart from an empty text that would be stored.
        QTest::newRow("absent") << QString() << false;
        QTest::newRow("1") << "1" << true;
        QTest::newRow("0") << "0" << false;
        QTest::newRow("not a number") << "yes" << false;
    }

    void readConfirmationEnabledByStatistic()
    {
        QFETCH(QString, value);
        QFETCH(bool, enabled);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"));
        if (!value.isNull()) {
            QVERIFY(CSpaceTestAccess::data(*space).m_ServerStatistics.set(
                CSpaceStatistics::KMPv3ReadConfirmationEnabled, value, false, false));
        }
        QCOMPARE(space->isKMPv3ReadConfirmationEnabled(), enabled);
    }

    void trashExpiryRefusedWithRetention()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"),
            {{"DataRetentionPeriod", 12}, {"DataRetentionType", int(CSpace::DR_Legal)}});
        QVERIFY(space->isDataRetentionEnabled());
        CLogCapture log;
        // Under retention only the interval 0 is accepted. The refusal is an assertion that logs
        // and returns false, and its condition is compared as text, so rewording it in CSpace
        // means changing it here too.
        QVERIFY(!space->setTrashExpiry(30, true));
        QCOMPARE(log.assertConditions(), QStringList {"!isDataRetentionEnabled() || (interval == 0)"});
        QCOMPARE(space->getTrashExpiry(nullptr), quint32(0));
        // Nothing stored to clear.
        QVERIFY(space->setTrashExpiry(0, true));
        QCOMPARE(spaceKmpv3TrashEntries(space->getSpaceID(), 0, 0), 0);
    }

    void clearingTrashExpiryWithRetentionLogsIt()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"),
            {{"DataRetentionPeriod", 12}, {"TrashExpiry", 14}});
        QCOMPARE(space->getTrashExpiry(nullptr), quint32(14));
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        // Clearing stays allowed under retention, and as 14 really changes to 0, it is logged and
        // signalled, unlike the clearing of an empty value in the test before.
        QVERIFY(space->setTrashExpiry(0, true));
        QCOMPARE(space->getTrashExpiry(nullptr), quint32(0));
        QCOMPARE(spaceKmpv3Column(space->getSpaceID(), "TrashExpiry").toInt(), 0);
        QCOMPARE(spaceKmpv3TrashEntries(space->getSpaceID(), 14, 0), 1);
        QCOMPARE(modified.count(), 1);
    }

    void trashExpiryStoredAndLoggedOnlyWhenLocal()
    {
        // The sign of the column carries the shared mark: -7 reads as an interval of 7 with shared
        // set, a positive 30 as 30 without it.
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"), {{"TrashExpiry", -7}});
        bool shared = false;
        QCOMPARE(space->getTrashExpiry(&shared), quint32(7));
        QVERIFY(shared);
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);

        // With false as second argument the value is stored in memory and in the row, but there is
        // neither a log entry nor a signal.
        QVERIFY(space->setTrashExpiry(30, false));
        QCOMPARE(space->getTrashExpiry(&shared), quint32(30));
        QVERIFY(!shared);
        QCOMPARE(spaceKmpv3Column(space->getSpaceID(), "TrashExpiry").toInt(), 30);
        QCOMPARE(spaceKmpv3TrashEntries(space->getSpaceID(), 7, 30), 0);
        QCOMPARE(modified.count(), 0);

        QVERIFY(space->setTrashExpiry(45, true));
        // The old interval is 30, set by the unlogged call before. The result 1 also proves that
        // the change from 7 to 30 left no entry, since any other entry would give -1.
        QCOMPARE(spaceKmpv3TrashEntries(space->getSpaceID(), 30, 45), 1);
        QCOMPARE(modified.count(), 1);

        // The same interval writes nothing.
        QVERIFY(space->setTrashExpiry(45, true));
        QCOMPARE(spaceKmpv3TrashEntries(space->getSpaceID(), 30, 45), 1);
        QCOMPARE(modified.count(), 1);
    }

    void trashExpiryNeedsTheRightToDeleteFinally()
    {
        // Read/Write, and not the owner (the owner counts as administrator).
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"), QVariantMap(), QString(), 0x541);
        // This writes to the row only; the loaded Space learns of it through reinitFromDB().
        // Without the reload it would go on with the owner it had in memory.
        QVERIFY(CDBAPI().updateSpaceValueUInt(space->getSpaceID(), QStringLiteral("SpaceOwner"), 0u));
        QVERIFY(space->reinitFromDB());
        CLogCapture log;
        QVERIFY(!space->setTrashExpiry(30, true));
        QCOMPARE(log.assertConditions(),
            QStringList {"(interval == 0) || getLocalUserRights().testFlag(CRightMap::eFileDeleteFinally)"});
        QCOMPARE(spaceKmpv3Column(space->getSpaceID(), "TrashExpiry").toInt(), 0);
    }

    void trashExpiryFailureLeavesMemory()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"));
        // The log entry cannot be stored: the column change goes back too.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral(
            "CREATE TRIGGER kmp_fail BEFORE INSERT ON tbl_log BEGIN SELECT abs(-9223372036854775808); END")));
        // In SQLite the absolute value of the smallest 64-bit integer overflows and raises an
        // error, so the trigger makes each insert into tbl_log fail. Updates of tbl_space are not
        // blocked by it, so the 0 in the column below shows that no change remains without its log
        // entry.
        QVERIFY(!space->setTrashExpiry(30, true));
        QCOMPARE(space->getTrashExpiry(nullptr), quint32(0));
        QCOMPARE(spaceKmpv3Column(space->getSpaceID(), "TrashExpiry").toInt(), 0);
    }

    void dataRetentionPeriod_data()
    {
        QTest::addColumn<int>("period");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<uint>("month");
        QTest::addColumn<uint>("year");
        QTest::addColumn<bool>("exceeded");
        const int legal = CSpace::DR_Legal;
        const int none = CSpace::DR_None;
        // A period of 0 counts as exceeded for any date, and so does a folder, even one dated in
        // the last month. With the type DR_None nothing is exceeded, however old.
        QTest::newRow("no retention") << 0 << legal << false << 6u << 2029u << true;
        QTest::newRow("folder") << 6 << legal << true << 12u << 2029u << true;
        QTest::newRow("type none") << 6 << none << false << 1u << 2000u << false;
        // Without a document date the answer depends on the period alone: not exceeded for 6
        // months, exceeded for 24.
        QTest::newRow("undated, 6 months") << 6 << legal << false << 0u << 0u << false;
        QTest::newRow("undated, 24 months") << 24 << legal << false << 0u << 0u << true;
        // Six months back from January 2030 is July 2029. That month is still within the period,
        // June is past it.
        QTest::newRow("6 months, June 2029") << 6 << legal << false << 6u << 2029u << true;
        QTest::newRow("6 months, July 2029") << 6 << legal << false << 7u << 2029u << false;
        // The local date is already January 2030 (UTC still says 2029).
        QTest::newRow("12 months, 2028") << 12 << legal << false << 12u << 2028u << true;
        QTest::newRow("12 months, 2029") << 12 << legal << false << 1u << 2029u << false;
    }

    void dataRetentionPeriod()
    {
        QFETCH(int, period);
        QFETCH(int, type);
        QFETCH(bool, folder);
        QFETCH(uint, month);
        QFETCH(uint, year);
        QFETCH(bool, exceeded);
        // 2029-12-31 23:30 UTC: 2030-01-01 00:30 in Berlin.
        m_Clock.reset();
        // The old clock is released in a statement of its own, because reset(new ...) would
        // construct the new one while the old one still exists. The Space is added afterwards and
        // so sees only the new time.
        m_Clock.reset(new CFakeClock(1893454200000));
        QSharedPointer<CSpace> space = addSpace(
            QStringLiteral("3.7.5"), {{"DataRetentionPeriod", period}, {"DataRetentionType", type}});
        CDBFile file;
        file.setFlag(CDBFileFlag::Directory, folder);
        file.setDocumentMonth(month);
        file.setDocumentYear(year);
        QCOMPARE(space->hasExceededDataRetentionPeriod(file), exceeded);
    }

    void readConfirmationSettings()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"));
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        QVERIFY(space->setReadConfirmationMode(CSpace::RM_Manual));
        QCOMPARE(space->getReadConfirmationMode(), CSpace::RM_Manual);
        QCOMPARE(spaceKmpv3Column(space->getSpaceID(), "ReadConfirmationMode").toInt(), int(CSpace::RM_Manual));
        // Setting the same mode again succeeds but sends no second signal.
        QVERIFY(space->setReadConfirmationMode(CSpace::RM_Manual));
        QCOMPARE(modified.count(), 1);

        // Needs more than 32 bits: 78187493530 would come back as 878082202 if the setter, the
        // column or the getter cut it.
        const quint64 id = Q_UINT64_C(0x123456789A);
        QVERIFY(space->setLastReadConfirmationRemoteID(id));
        QCOMPARE(space->getLastReadConfirmationRemoteID(), id);
        QCOMPARE(spaceKmpv3Column(space->getSpaceID(), "LastReadConfirmationRemoteID").toULongLong(), id);
        QCOMPARE(modified.count(), 2);

        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TRIGGER kmp_fail BEFORE UPDATE ON tbl_space BEGIN "
                                                     "SELECT abs(-9223372036854775808); END")));
        // The trigger now makes each update of tbl_space fail, which is why it comes after the
        // successful calls. Both values passed differ from the current ones, so the setters cannot
        // succeed by finding nothing to do; they must fail, keep the old value in memory and send
        // no signal.
        QVERIFY(!space->setLastReadConfirmationRemoteID(id + 1));
        QCOMPARE(space->getLastReadConfirmationRemoteID(), id);
        QVERIFY(!space->setReadConfirmationMode(CSpace::RM_Automatic));
        QCOMPARE(space->getReadConfirmationMode(), CSpace::RM_Manual);
        QCOMPARE(modified.count(), 2);
    }

    void downloadConnection()
    {
        // Must be installed before the connection is changed, as stops are recorded only while it
        // is the current manager.
        CSpaceKmpv3Transfers transfers;
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::DOWNLOAD_NETWORK_CONNECTION, QStringLiteral("0")));
        // The argument asks whether the default is to be resolved: false returns the Space's own
        // value, true replaces NC_Default by what the global setting says, here none.
        QCOMPARE(space->getDownloadNetworkConnection(false), CNetworkState::NC_Default);
        QCOMPARE(space->getDownloadNetworkConnection(true), CNetworkState::NC_None);

        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        QVERIFY(space->setDownloadNetworkConnection(CNetworkState::NC_Wifi));
        QCOMPARE(space->getDownloadNetworkConnection(true), CNetworkState::NC_Wifi);
        QCOMPARE(spaceKmpv3Column(space->getSpaceID(), "DownloadNetworkConnection").toInt(), 1);
        QVERIFY(transfers.stopped.isEmpty());

        // Downloads are stopped when the resolved connection is none. The change to NC_Wifi above
        // therefore stopped nothing.
        QVERIFY(space->setDownloadNetworkConnection(CNetworkState::NC_None));
        QCOMPARE(transfers.stopped, QList<quint32> {space->getSpaceID()});

        // Back to the default, which the setting resolves to none: stopped again.
        QVERIFY(space->setDownloadNetworkConnection(CNetworkState::NC_Default));
        QCOMPARE(transfers.stopped.size(), 2);
        QVERIFY(space->setDownloadNetworkConnection(CNetworkState::NC_Default));
        // Three changes, three signals: Wifi, None and Default. The repeated NC_Default adds none.
        QCOMPARE(modified.count(), 3);
    }

    void automaticTrashMarksAreIndependent()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"));
        space->setAutomaticTrashCleanupInProgress(true);
        QVERIFY(space->isAutomaticTrashCleanupInProgress());
        QVERIFY(!space->isAutomaticFileTrashingInProgress());
        // Each mark is checked while the other has the opposite value, so a single flag behind
        // both would fail here.
        space->setAutomaticFileTrashingInProgress(true);
        space->setAutomaticTrashCleanupInProgress(false);
        QVERIFY(space->isAutomaticFileTrashingInProgress());
        QVERIFY(!space->isAutomaticTrashCleanupInProgress());
    }

    void nextPollTimeIsKept()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("3.7.5"));
        QCOMPARE(space->getKMPv3NextPollTime(), qint64(0));
        // The value exceeds 32 bits and ends in 123, so a cut to 32 bits or a rounding to whole
        // thousands would show.
        space->setKMPv3NextPollTime(1893456000123);
        QCOMPARE(space->getKMPv3NextPollTime(), qint64(1893456000123));
    }
};

// The moc output is included after the class because a Q_OBJECT class defined in a .cpp file must
// be complete before its meta-object code is compiled.
KM_TEST_MAIN(TestSpaceKmpv3)
#include "tst_spacekmpv3.moc"
