/*
 * Checks how the Space manager keeps the host rows of a registration in step with its in-memory
 * table, and what it does with host and server state built on them. Each test gets a fresh
 * fixture, adds Spaces or raw tbl_host rows, calls the manager, and then compares its answers with
 * the database and the Space objects. Server pings go to a scripted fake transfer and upload
 * delays to a recording transfer manager, so those tests can also count the calls made. Refused
 * input is recognised by the assert conditions left in the captured log. The HTTPS host setting is
 * shared state outside the fixture's objects, so it is saved before every test and written back
 * after it.
 */
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceStatistics.h"
#include "cryptography/SAES.h"
#include "db/DBAPI.h"
#include "db/DBHost.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/FakeHostTransfer.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

// The status is used as a QTest column type in serverAccessBySender_data, which needs a declared
// metatype. The macro specialises a Qt template, so it has to stand outside the anonymous
// namespace.
Q_DECLARE_METATYPE(CSpaceUser::UStatus)

namespace {

// Records the delayed uploads asked for.
class CHostInfoTransfers : public CTransferManager
{
public:
    // The instance replaced here is kept and put back by the destructor. Two such objects must
    // therefore be destroyed in the reverse order of their creation, or the wrong instance stays
    // installed.
    CHostInfoTransfers() { m_Previous = CTransferManager::setInstanceForTesting(this); }
    ~CHostInfoTransfers() override { CTransferManager::setInstanceForTesting(m_Previous); }
    bool setUploadDelayed(const QList<quint32> &spaceIDs, bool delayed) override
    {
        calls.append(qMakePair(spaceIDs, delayed));
        // Answers success without delaying anything; the tests look only at what was asked for.
        return true;
    }
    // One entry per call, in call order: the Space IDs and whether their uploads are to be delayed
    // (true) or let go again (false).
    QList<QPair<QList<quint32>, bool>> calls;

private:
    CTransferManager *m_Previous = nullptr;
};

// This is also the address of a fixture Space added without a URL of its own. Tests rely on that:
// adding such a Space is enough for the manager to know a host under this key.
const char kHostInfoKey[] = "km2://127.0.0.1:8080";

QString hostInfoUserName()
{
    return CKernel::sRegServer()->getRegUserName();
}

// A tbl_host row of the fixture's registration for the URL.
quint32 hostInfoAddRow(quint32 registrationID, const QString &url, const QString &version, int flags = 0)
{
    // The URL column holds encrypted text, so the plain URL goes through the fixture's encryption
    // first; the host name and version are stored as they are. The row is written behind the
    // manager's back, which sees it only after refreshHostInfosFromDB.
    return CDBFixture::insertRow(QStringLiteral("tbl_host"),
        {{"RegistrationID", registrationID}, {"HostName", QStringLiteral("127.0.0.1")},
            {"URL", CSpaceFixture::encrypted(url.toUtf8())}, {"ServerVersion", version}, {"Flags", flags}});
}

// Callers pass an empty condition to get the row count of the whole table.
int hostInfoRows(const QString &where)
{
    return CDBFixture::count(QStringLiteral("tbl_host"), where);
}

// Reads the HostID from the database, not from the CSpace object, so a test can tell a stored
// change from one made only in memory. A Space without a row gives 0.
quint32 hostInfoStoredHostID(quint32 spaceID)
{
    CDBQuery row = CDBAPI().getOneSpace(spaceID, 0);
    return row.next() ? row.valueAsUInt(QStringLiteral("HostID"), nullptr, true) : 0;
}

// Builds a host in memory only. Its ID is 0 until the manager stores it, which is how the tests
// see whether a row was written.
CDBHost hostInfoNewHost(quint32 registrationID, const QString &url)
{
    CDBHost host;
    host.setRegistrationID(registrationID);
    host.setHostName(QStringLiteral("127.0.0.1"));
    CTransferUrl transferUrl;
    transferUrl.setEncodedUrl(url.toUtf8());
    host.setUrl(transferUrl, hostInfoUserName());
    host.setServerVersion(QStringLiteral("3.7.5"));
    return host;
}

} // namespace

class TestHostInfo : public QObject
{
    Q_OBJECT

private:
    // Created before the fixture and released after it, so the fake clock is in place for the
    // fixture's whole life.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // Value of ENABLE_HTTPS_HOSTSERVER found by init and written back by cleanup, so that
    // httpsSetting does not affect the tests after it.
    QString m_Https;

    CSpaceManager *manager() const { return m_Fixture->manager(); }

    // Adds an enabled Space. With an empty serverGlobalID the DepotGlobalID column is not set here
    // and keeps whatever the fixture gives it. The result is null if the fixture could not add the
    // Space.
    QSharedPointer<CSpace> addSpace(const QString &name, const QByteArray &serverGlobalID = QByteArray(),
        const QString &url = QString())
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.url = url;
        if (!serverGlobalID.isEmpty())
            options.columns.insert(QStringLiteral("DepotGlobalID"), serverGlobalID);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        if (space)
            space->setEnabled(true);
        return space;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<CSpaceUser::UStatus>();
        CSAES::aes_sead_openssl(0);
        resetTaskGates();
    }

    void init()
    {
        CSwitchBoard::instance();
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Https = CKernel::sSettings()->getSettingAsString(CSetting::ENABLE_HTTPS_HOSTSERVER);
    }

    void cleanup()
    {
        // Written back before the fixture goes, because the value was read while a fixture was in
        // place.
        CKernel::sSettings()->setSetting(CSetting::ENABLE_HTTPS_HOSTSERVER, m_Https);
        m_Fixture.reset();
        m_Clock.reset();
    }

    // ---- The table ----------------------------------------------------------------------

    void refreshKeepsTheNewestRowOfAKey()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"));
        // The Space brought its own tbl_host row with it, and that row has the same key as the one
        // inserted next. This makes the pair of duplicates the refresh has to resolve.
        const quint32 older = space->getHostID();
        QVERIFY(older != 0);
        const quint32 newer = hostInfoAddRow(m_Fixture->registrationID(), kHostInfoKey, QStringLiteral("3.9.1"));
        const quint32 other
            = hostInfoAddRow(m_Fixture->registrationID(), QStringLiteral("dav://127.0.0.1:8081"), "1.0.0");
        // The ID is what makes a row newer, so the test first makes sure that the IDs really grow
        // in the order of insertion.
        QVERIFY(newer > older && other > newer);

        manager()->refreshHostInfosFromDB();
        const CDBHost kept = manager()->getHostInfo(kHostInfoKey);
        QCOMPARE(kept.getID(), newer);
        QCOMPARE(kept.getServerVersion(), QStringLiteral("3.9.1"));
        // The refresh does more than ignore the older duplicate: it deletes it from the table.
        QCOMPARE(hostInfoRows(QStringLiteral("ID = %1").arg(older)), 0);
        QCOMPARE(hostInfoRows(QStringLiteral("ID = %1").arg(newer)), 1);
        QCOMPARE(manager()->getHostInfo(QStringLiteral("dav://127.0.0.1:8081")).getID(), other);
        QStringList keys = manager()->getHostInfoKeys();
        // Sorted because the order of the keys is not part of what is tested.
        keys.sort();
        QCOMPARE(keys, QStringList({"dav://127.0.0.1:8081", kHostInfoKey}));
        // Three rows were stored, but two of them share a key, so two hosts remain.
        QCOMPARE(manager()->getHostInfos().size(), 2);
    }

    void refreshIgnoresOtherRegistrations()
    {
        // An ID that differs from the fixture's registration, so the row belongs to somebody else.
        // The lookup must then give an empty host although the URL is in the table.
        hostInfoAddRow(m_Fixture->registrationID() + 100, QStringLiteral("km2://127.0.0.1:7000"), "3.7.5");
        manager()->refreshHostInfosFromDB();
        QVERIFY(manager()->getHostInfo(QStringLiteral("km2://127.0.0.1:7000")).isEmpty());
    }

    void httpsSetting_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("flags");
        // The flags column is the value expected after a refresh of a row stored with
        // UseHttpsForPublish. 3 is the bits 1 and 2 together, and 0 means that the bit stored at
        // first has been cleared as well.
        QTest::newRow("default") << "default" << 1;
        QTest::newRow("true") << "true" << 3;
        QTest::newRow("false") << "false" << 0;
    }

    void httpsSetting()
    {
        QFETCH(QString, setting);
        QFETCH(int, flags);
        const quint32 id = hostInfoAddRow(
            m_Fixture->registrationID(), QStringLiteral("km2://127.0.0.1:7001"), "3.7.5", CDBHostFlag::UseHttpsForPublish);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_HTTPS_HOSTSERVER, setting));
        manager()->refreshHostInfosFromDB();
        QCOMPARE(int(manager()->getHostInfo(QStringLiteral("km2://127.0.0.1:7001")).getStoredFlags()), flags);
        // The refresh writes the adjusted flags back to the row, so memory and table must agree.
        QCOMPARE(hostInfoRows(QStringLiteral("ID = %1 AND Flags = %2").arg(id).arg(flags)), 1);
    }

    void emptyKeyIsRefused()
    {
        CLogCapture log;
        QVERIFY(manager()->getHostInfo(QString()).isEmpty());
        CDBHost host = hostInfoNewHost(m_Fixture->registrationID(), QStringLiteral("km2://127.0.0.1:7002"));
        bool changed = false;
        // The host is valid here and only the key is empty; in the next call it is the other way
        // round. That is why the third logged condition names the info and not the key.
        QVERIFY(!manager()->setHostInfo(QString(), {}, host, changed, true));
        CDBHost empty;
        QVERIFY(!manager()->setHostInfo(QStringLiteral("km2://127.0.0.1:7002"), {}, empty, changed, true));
        QVERIFY(!manager()->removeHostInfo(QString()));
        QVERIFY(!changed);
        // One condition per refused call, in call order: the lookup, the set with an empty key,
        // the set with an empty host, the removal.
        QCOMPARE(log.assertConditions(), QStringList({"!encodedServerString.isEmpty()",
                                             "!encodedServerString.isEmpty()", "!info.isEmpty()",
                                             "!encodedServerString.isEmpty()"}));
    }

    void setHostInfoWithoutOverwriteWritesNothing()
    {
        addSpace(QStringLiteral("Docs"));
        const int rows = hostInfoRows(QString());
        const CDBHost before = manager()->getHostInfo(kHostInfoKey);
        CDBHost host = hostInfoNewHost(m_Fixture->registrationID(), QString::fromLatin1("km2://127.0.0.1:8080"));
        // A version that the known host does not have, so an overwrite would show.
        host.setServerVersion(QStringLiteral("9.9.9"));
        bool changed = false;
        // The key is already known and overwriting is off. That counts as success, but the host is
        // not stored: its ID stays 0 and changed stays false.
        QVERIFY(manager()->setHostInfo(kHostInfoKey, {}, host, changed, false));
        QVERIFY(!changed);
        QCOMPARE(host.getID(), 0u);
        QCOMPARE(hostInfoRows(QString()), rows);
        QCOMPARE(manager()->getHostInfo(kHostInfoKey).getServerVersion(), before.getServerVersion());

        QVERIFY(manager()->setHostInfo(kHostInfoKey, {}, host, changed, true));
        QVERIFY(changed);
        QCOMPARE(manager()->getHostInfo(kHostInfoKey).getServerVersion(), QStringLiteral("9.9.9"));
        // Overwriting inserts a new row and does not update the old one, so the count grows by
        // one. The older row of the key stays until a refresh removes it.
        QCOMPARE(hostInfoRows(QString()), rows + 1);
    }

    void setHostInfoPointsTheListedSpaces()
    {
        QSharedPointer<CSpace> one = addSpace(QStringLiteral("One"));
        QSharedPointer<CSpace> two = addSpace(QStringLiteral("Two"));
        QSharedPointer<CSpace> three = addSpace(QStringLiteral("Three"));
        const quint32 untouched = three->getHostID();
        const QString key = QStringLiteral("km2://127.0.0.1:9090");
        CDBHost host = hostInfoNewHost(m_Fixture->registrationID(), key);
        bool changed = false;
        // 999 is not the ID of a Space added here. It stands between two real IDs to show that an
        // unknown one neither fails the call nor keeps the Spaces after it from being pointed at
        // the host. Overwriting can be off because the key is new.
        QVERIFY(manager()->setHostInfo(key, {one->getSpaceID(), 999, two->getSpaceID()}, host, changed, false));
        QVERIFY(changed);
        // The caller's host object receives the ID of the inserted row.
        QVERIFY(host.getID() != 0);
        QCOMPARE(manager()->getHostInfo(key).getID(), host.getID());
        QCOMPARE(one->getHostID(), host.getID());
        QCOMPARE(two->getHostID(), host.getID());
        // The objects were checked above; this checks that tbl_space was updated too.
        QCOMPARE(hostInfoStoredHostID(one->getSpaceID()), host.getID());
        QCOMPARE(hostInfoStoredHostID(two->getSpaceID()), host.getID());
        QCOMPARE(three->getHostID(), untouched);
        // The stored row is read back as the same host.
        manager()->refreshHostInfosFromDB();
        QCOMPARE(manager()->getHostInfo(key).getID(), host.getID());
    }

    void setHostInfoRollsBackWhenASpaceFails()
    {
        QSharedPointer<CSpace> one = addSpace(QStringLiteral("One"));
        QSharedPointer<CSpace> two = addSpace(QStringLiteral("Two"));
        const quint32 before = one->getHostID();
        // SQLite raises an integer overflow for abs(-9223372036854775808), since the positive
        // value does not fit in 64 bits. The trigger thus makes the HostID update of the second
        // Space fail and leaves that of the first alone.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TRIGGER host_fail BEFORE UPDATE OF HostID ON tbl_space "
                                                     "WHEN NEW.ID = %1 BEGIN SELECT abs(-9223372036854775808); END")
                                          .arg(two->getSpaceID())));
        const int rows = hostInfoRows(QString());
        const QString key = QStringLiteral("km2://127.0.0.1:9091");
        CDBHost host = hostInfoNewHost(m_Fixture->registrationID(), key);
        bool changed = false;
        // The first Space can be updated and the second cannot, so the whole call must fail. The
        // checks below show that nothing is left of it: no host in memory, no new row, and the
        // first Space with its old host in the table and in the object.
        QVERIFY(!manager()->setHostInfo(key, {one->getSpaceID(), two->getSpaceID()}, host, changed, true));
        QVERIFY(!changed);
        QVERIFY(manager()->getHostInfo(key).isEmpty());
        QCOMPARE(hostInfoRows(QString()), rows);
        QCOMPARE(hostInfoStoredHostID(one->getSpaceID()), before);
        QCOMPARE(one->getHostID(), before);
    }

    void removeHostInfo()
    {
        addSpace(QStringLiteral("Docs"));
        // Read before the removal, because afterwards the lookup gives an empty host and the ID
        // would be lost.
        const quint32 id = manager()->getHostInfo(kHostInfoKey).getID();
        // Removing a key that is not known is a success, not an error.
        QVERIFY(manager()->removeHostInfo(QStringLiteral("km2://127.0.0.1:1")));
        QVERIFY(manager()->removeHostInfo(kHostInfoKey));
        QVERIFY(manager()->getHostInfo(kHostInfoKey).isEmpty());
        QCOMPARE(hostInfoRows(QStringLiteral("ID = %1").arg(id)), 0);
        QVERIFY(!manager()->getHostInfoKeys().contains(kHostInfoKey));
    }

    // ---- The version probe ------------------------------------------------------------------

    void updateServerVersionNumber_data()
    {
        QTest::addColumn<QString>("reply");
        // The result is the return value of the call and says whether the reply could be used, not
        // whether the version is new; changed tells that. The version is what the host must hold
        // afterwards, starting from 3.6.0.
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<QString>("version");
        const QString before = QStringLiteral("3.6.0");
        // Without an intresult the sver is not taken over, but the call still succeeds.
        QTest::newRow("no intresult") << "<kavrimond><sver>4.0.0</sver></kavrimond>" << true << false << before;
        QTest::newRow("not a number") << "<kavrimond><intresult>x</intresult></kavrimond>" << false << false
                                      << before;
        // A readable result other than 0 also leaves the version alone without failing the call.
        QTest::newRow("not 0") << "<kavrimond><intresult>-3</intresult><sver>4.0.0</sver></kavrimond>" << true
                               << false << before;
        QTest::newRow("0, 3.7.5") << "<kavrimond><intresult>0</intresult><sver>3.7.5</sver></kavrimond>" << true
                                  << true << "3.7.5";
        // 0.0.0 is not taken over as a version: the host keeps 3.6.0 and the call succeeds. A
        // version that cannot be parsed, as in the next row, makes it fail.
        QTest::newRow("0, 0.0.0") << "<kavrimond><intresult>0</intresult><sver>0.0.0</sver></kavrimond>" << true
                                  << false << before;
        QTest::newRow("0, unparsable") << "<kavrimond><intresult>0</intresult><sver>3.x</sver></kavrimond>"
                                       << false << false << before;
    }

    void updateServerVersionNumber()
    {
        QFETCH(QString, reply);
        QFETCH(bool, result);
        QFETCH(bool, changed);
        QFETCH(QString, version);
        CFakeHostTransfer fake;
        CFakeHostTransferGuard guard(&fake);
        // Scripts a ping that succeeds and hands back the row's XML as its reply, so what differs
        // between the rows is how the manager reads it.
        fake.script(QStringLiteral("pingServer"), true, ATransfer(), {{"reply", reply}});
        CDBHost host = hostInfoNewHost(m_Fixture->registrationID(), QStringLiteral("km2://127.0.0.1:9092"));
        host.setServerVersion(QStringLiteral("3.6.0"));
        host.setFlag(CDBHostFlag::HttpsUsedByClients, true);
        // Starts as the opposite of the expected value, so a call that never sets it fails the
        // test.
        bool isChanged = !changed;
        QCOMPARE(manager()->updateServerVersionNumber(host, isChanged), result);
        QCOMPARE(isChanged, changed);
        QCOMPARE(host.getServerVersion(), version);
        const QList<CFakeHostTransfer::Call> calls = fake.calls(QStringLiteral("pingServer"));
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().arguments.at(0).toString(), QStringLiteral("km2://127.0.0.1:9092"));
        // The flags of the host travel with the ping as its second argument.
        QVERIFY(calls.first().arguments.at(1).toInt() & CDBHostFlag::HttpsUsedByClients);
        // Nothing is written.
        QCOMPARE(host.getID(), 0u);
    }

    void failedPingIsCritical()
    {
        CFakeHostTransfer fake;
        CFakeHostTransferGuard guard(&fake);
        const ATransfer failed = ATransfer::makeHostServerError(false, ATransfer::eNoJob,
            ATransfer::eHostServerErrorNoHostAvailable, QString(), CHTTPImpl::CStatus());
        fake.script(QStringLiteral("pingServer"), false, failed);
        CDBHost host = hostInfoNewHost(m_Fixture->registrationID(), QStringLiteral("km2://127.0.0.1:9093"));
        CLogCapture log;
        // Starts as true to show that a failed ping resets it.
        bool changed = true;
        QVERIFY(!manager()->updateServerVersionNumber(host, changed));
        QVERIFY(!changed);
        const QList<CLogCapture::Entry> critical = log.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(critical.size(), 1);
        QVERIFY(critical.first().text.contains(QStringLiteral("Failed to ping the host")));
        // The log line must carry the transfer's own error text as well, so that the cause can be
        // found there.
        QVERIFY(critical.first().text.contains(failed.toString()));
    }

    void onlyHostServersAreAsked_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("webdav") << "davs://127.0.0.1:9094/dav/";
        QTest::newRow("kmp") << "kmp://127.0.0.1:9095";
    }

    void onlyHostServersAreAsked()
    {
        QFETCH(QString, url);
        CFakeHostTransfer fake;
        CFakeHostTransferGuard guard(&fake);
        CDBHost host = hostInfoNewHost(m_Fixture->registrationID(), url);
        bool changed = true;
        // For these URL schemes there is nothing to ask: the call succeeds, reports no change and
        // makes no transfer call at all.
        QVERIFY(manager()->updateServerVersionNumber(host, changed));
        QVERIFY(!changed);
        QVERIFY(fake.journal().isEmpty());
    }

    void emptyHostIsNotAsked()
    {
        CFakeHostTransfer fake;
        CFakeHostTransferGuard guard(&fake);
        CLogCapture log;
        CDBHost empty;
        bool changed = true;
        QVERIFY(!manager()->updateServerVersionNumber(empty, changed));
        // The flag is reset even when the host is refused.
        QVERIFY(!changed);
        QCOMPARE(log.assertConditions(), QStringList {"!info.isEmpty()"});
        QVERIFY(fake.journal().isEmpty());
    }

    // ---- Statistics and limits ---------------------------------------------------------------

    void statisticsOfTheFirstWorkingSpace()
    {
        // The disabled Space and the left one are added before the good one, so a lookup that
        // fails to skip them would return the wrong ID.
        QSharedPointer<CSpace> disabled = addSpace(QStringLiteral("Off"), "SRV1");
        disabled->setEnabled(false);
        QSharedPointer<CSpace> other = addSpace(QStringLiteral("Other"), "SRV2");
        QSharedPointer<CSpace> left = addSpace(QStringLiteral("Left"), "SRV1");
        bool phaseChanged = false;
        QVERIFY(left->setPhase(CSpace::P_USER_LEFT_ARCHIVE, phaseChanged));
        QSharedPointer<CSpace> good = addSpace(QStringLiteral("Good"), "SRV1");
        QCOMPARE(manager()->getStatisticsForServer("SRV1", false).getSpaceID(), good->getSpaceID());
        QCOMPARE(manager()->getStatisticsForServer("SRV1", true).getSpaceID(), good->getSpaceID());
        QCOMPARE(manager()->getStatisticsForServer("SRV2", false).getSpaceID(), other->getSpaceID());
        // With no matching Space the statistics come back empty, with the Space ID 0.
        QCOMPARE(manager()->getStatisticsForServer("SRV3", false).getSpaceID(), 0u);
        // Owned by someone else: not with ownedOnly.
        QVERIFY(CDBAPI().updateSpaceValueUInt(good->getSpaceID(), QStringLiteral("SpaceOwner"), 0u));
        // The owner was changed only in the table; the object sees it after this reload. It is
        // enabled once more afterwards, because a disabled Space would be skipped and hide the
        // effect of the owner.
        QVERIFY(good->reinitFromDB());
        good->setEnabled(true);
        QCOMPARE(manager()->getStatisticsForServer("SRV1", true).getSpaceID(), 0u);
        QCOMPARE(manager()->getStatisticsForServer("SRV1", false).getSpaceID(), good->getSpaceID());
    }

    void myCloudServerStatistics()
    {
        CSpaceFixture::ServerOptions server;
        server.name = QStringLiteral("Cloud");
        server.globalID = "CLOUD";
        // The flag is what marks the server as the cloud server. Its global ID, equal to the
        // Space's DepotGlobalID, then leads to the Space.
        server.flags = CServer::IsMyCloudServer;
        QVERIFY(m_Fixture->addServer(server));
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Mine"), "CLOUD");
        CLogCapture log;
        QCOMPARE(manager()->getStatisticsForMyCloudServer().getSpaceID(), space->getSpaceID());
        QVERIFY(!log.contains(QStringLiteral("unable to find my cloud server")));
    }

    void missingMyCloudServerWarnsRarely()
    {
        addSpace(QStringLiteral("Docs"), "SRV1");
        CLogCapture log;
        // Counts only entries tagged as warnings that hold this text, so other log lines do not
        // disturb the numbers.
        const auto warnings = [&log]() {
            int n = 0;
            for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Warning]")))
                n += entry.text.contains(QStringLiteral("unable to find my cloud server")) ? 1 : 0;
            return n;
        };
        QCOMPARE(manager()->getStatisticsForMyCloudServer().getSpaceID(), 0u);
        QCOMPARE(warnings(), 1);
        // The call above was the first, and this loop makes 9999 more, so 10000 calls have given
        // one warning. Call 10001 gives the second.
        for (int i = 1; i < 10000; ++i)
            manager()->getStatisticsForMyCloudServer();
        QCOMPARE(warnings(), 1);
        manager()->getStatisticsForMyCloudServer();
        QCOMPARE(warnings(), 2);
    }

    void depotLimitOfAServerWithoutSpaces()
    {
        CHostInfoTransfers transfers;
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"), "SRV1");
        // No Space uses SRV9. The call succeeds, but it asks for no upload delay and leaves the
        // Space of SRV1 as it was.
        QVERIFY(manager()->handleDepotLimitReached("SRV9", COptional<bool>(), true));
        QVERIFY(transfers.calls.isEmpty());
        QCOMPARE(space->getSpaceStatus(CSpace::SST_All), ATransfer::HostServerStatus());
        CLogCapture log;
        QVERIFY(!manager()->handleDepotLimitReached(QByteArray(), COptional<bool>(), true));
        QCOMPARE(log.assertConditions(), QStringList {"!serverGlobalID.isEmpty()"});
    }

    void depotLimitMarksTheSpacesOfAServer()
    {
        CHostInfoTransfers transfers;
        QSharedPointer<CSpace> kmp = addSpace(QStringLiteral("Kmp"), "SRV1");
        // The WebDAV URL makes this Space one without KMPv3. The two kinds keep the full state in
        // different status words, which is why both are needed here.
        QSharedPointer<CSpace> dav
            = addSpace(QStringLiteral("Dav"), "SRV1", QStringLiteral("davs://127.0.0.1:8444/dav/Dav"));
        QSharedPointer<CSpace> other = addSpace(QStringLiteral("Other"), "SRV2");
        QVERIFY(kmp->useKMPv3());
        QVERIFY(!dav->useKMPv3());
        // The ID is read up to its first zero byte.
        QVERIFY(manager()->handleDepotLimitReached(QByteArray("SRV1\0tail", 9), COptional<bool>(), true));
        // The nine bytes passed are SRV1, a zero byte and tail; the explicit length keeps the part
        // after the zero. Both Spaces of SRV1 are found all the same and are delayed in a single
        // call.
        QCOMPARE(transfers.calls.size(), 1);
        QList<quint32> ids = transfers.calls.first().first;
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids, QList<quint32>({kmp->getSpaceID(), dav->getSpaceID()}));
        QVERIFY(transfers.calls.first().second);
        const ATransfer::HostServerStatus full(ATransfer::OutOfDiskSpace);
        // When the caller does not say which status word is meant, a KMPv3 Space is marked in
        // SST_HostServer and the other kind in SST_TransferOut.
        QCOMPARE(kmp->getSpaceStatus(CSpace::SST_HostServer), full);
        QCOMPARE(kmp->getSpaceStatus(CSpace::SST_TransferOut), ATransfer::HostServerStatus());
        QCOMPARE(dav->getSpaceStatus(CSpace::SST_TransferOut), full);
        QCOMPARE(other->getSpaceStatus(CSpace::SST_All), ATransfer::HostServerStatus());

        // Told which word: the other one of the KMPv3 Space.
        QVERIFY(manager()->handleDepotLimitReached("SRV1", COptional<bool>(false), true));
        QCOMPARE(kmp->getSpaceStatus(CSpace::SST_TransferOut), full);
        QVERIFY(manager()->handleDepotLimitReached("SRV1", COptional<bool>(), false));
        // With false as the last argument the same choice of words is used to clear the state, and
        // the uploads are let go again.
        QCOMPARE(kmp->getSpaceStatus(CSpace::SST_HostServer), ATransfer::HostServerStatus());
        QCOMPARE(dav->getSpaceStatus(CSpace::SST_All), ATransfer::HostServerStatus());
        QVERIFY(!transfers.calls.last().second);
    }

    // ---- Server moves ------------------------------------------------------------------------

    void serverAccessBySender_data()
    {
        // Chooses between the two overloads of setServerAccessInSpaces, by a list of Space IDs or
        // by server ID. Both must judge the sender alike, so the loop below adds every case once
        // for each.
        QTest::addColumn<bool>("bySpaceList");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("senderServer");
        // The rights and the status are those of the member bob, whoever the sender is.
        QTest::addColumn<quint32>("memberRights");
        QTest::addColumn<CSpaceUser::UStatus>("memberStatus");
        QTest::addColumn<bool>("changed");
        const QString reg = QStringLiteral("reg.example");
        for (const bool list : {false, true}) {
            const QByteArray form = list ? " (Space list)" : " (server)";
            QTest::newRow("administrator member" + form)
                << list << "bob" << reg << 0x7FFu << CSpaceUser::U_ACTIVE << true;
            QTest::newRow("plain member" + form) << list << "bob" << reg << 0x541u << CSpaceUser::U_ACTIVE << false;
            // The name matches the member, but the registration server does not. A user is
            // identified by both, so this sender is a stranger.
            QTest::newRow("administrator of another server" + form)
                << list << "bob" << "other.example" << 0x7FFu << CSpaceUser::U_ACTIVE << false;
            QTest::newRow("inactive administrator" + form)
                << list << "bob" << reg << 0x7FFu << CSpaceUser::U_INACTIVE << false;
            // Bob has full rights here, but dave sends the change; the rights of another member do
            // not help him.
            QTest::newRow("non-member" + form) << list << "dave" << reg << 0x7FFu << CSpaceUser::U_ACTIVE << false;
            // Carol is not a member of the Space. She is accepted because the server record names
            // her as its owner.
            QTest::newRow("server owner" + form)
                << list << "carol" << reg << 0x541u << CSpaceUser::U_ACTIVE << true;
            // With an empty sender there is nobody to check, and the change is applied.
            QTest::newRow("no sender" + form) << list << QString() << QString() << 0x541u << CSpaceUser::U_ACTIVE
                                              << true;
        }
    }

    void serverAccessBySender()
    {
        QFETCH(bool, bySpaceList);
        QFETCH(QString, sender);
        QFETCH(QString, senderServer);
        QFETCH(quint32, memberRights);
        QFETCH(CSpaceUser::UStatus, memberStatus);
        QFETCH(bool, changed);
        CSpaceFixture::ServerOptions server;
        server.globalID = "SRV1";
        server.ownerName = QStringLiteral("carol");
        server.url = QStringLiteral("km2://127.0.0.1:8080/");
        QVERIFY(m_Fixture->addServer(server));
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Moved"), "SRV1");
        // Lies on another server and must keep its URL in every case.
        QSharedPointer<CSpace> bystander = addSpace(QStringLiteral("Bystander"), "SRV2");
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.regServerName = QStringLiteral("reg.example");
        bob.rights = memberRights;
        bob.status = memberStatus;
        bob.devices << CSpaceFixture::DeviceOptions();
        QVERIFY(m_Fixture->addMember(space->getSpaceID(), bob).userID != 0);
        const CTransferUrl before = space->getSpaceURL();
        const CTransferUrl bystanderBefore = bystander->getSpaceURL();

        CTransferUrl moved;
        moved.setEncodedUrl("km2://127.0.0.1:9999/");
        const SUserAndRegServer from {sender, senderServer};
        CLogCapture log;
        if (bySpaceList)
            QVERIFY(manager()->setServerAccessInSpaces({space->getGlobalSpaceID()}, moved, from));
        else
            QVERIFY(manager()->setServerAccessInSpaces(QByteArray("SRV1"), moved, false, false, from));

        // Checked before the early return below, so it covers refused changes too.
        QCOMPARE(bystander->getSpaceURL(), bystanderBefore);
        // A refused change still returns true. The unchanged URL and the log line are the signs
        // that it was skipped.
        if (!changed) {
            QCOMPARE(space->getSpaceURL(), before);
            QVERIFY(log.contains(QStringLiteral("Skipped a server change")));
            return;
        }
        const CTransferUrl after = space->getSpaceURL();
        // Compares scheme, host and port only, the parts that the move replaces.
        QCOMPARE(after.asString(CTransferUrl::Host | CTransferUrl::Port | CTransferUrl::Scheme, true,
                     CTransferUrl::Encoded),
            QStringLiteral("km2://127.0.0.1:9999"));
        // The new URL names no user, so the user name must have been carried over from the old
        // one.
        QCOMPARE(after.getUserName(), before.getUserName());
        // Stored as well.
        QVERIFY(space->reinitFromDB());
        QCOMPARE(space->getSpaceURL(), after);
    }
};

KM_TEST_MAIN(TestHostInfo)
#include "tst_hostinfo.moc"
