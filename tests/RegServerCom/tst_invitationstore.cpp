/*
 * Checks how the registration server object keeps invitations, by comparing its in-memory list
 * with the rows of the invitation table after adding, replacing, accepting, reading, removing and
 * settings checks. init() builds the fakes and the Space fixture for one test and cleanup() takes
 * them down in reverse. Tests that need real requests drop the fake host calls and the fake clock
 * first and talk to the Host Server double, whose journal then shows what was sent. The
 * registration server and the settings outlive a single test, so what a test changes there has to
 * be put back in cleanup().
 */
#include <atomic>
#include <memory>
#include <thread>

#include <QDir>
#include <QDomDocument>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QUuid>
#include <QtTest>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerPollerTask.h"
#include "core/HostWork.h"
#include "core/KMPv3SpaceSetting.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseTask.h"
#include "db/DBAPI.h"
#include "db/DBHost.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/FakeHostCalls.h"
#include "support/HostServerDouble.h"
#include "support/InvitationTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"
#include "transfer/KMID.h"

namespace {

const char kInvStoreHostUrl[] = "km2://5001:pw@127.0.0.1:8080/space";
// Scheme, host and port of the Space URL above, without its credentials and path. addHost() stores
// this as the known host, so both constants have to change together, or the default invitations
// would go to an unknown host.
const char kInvStoreHostKey[] = "km2://127.0.0.1:8080";
// init() adds no host record for this address, so the first invitation stored with it also
// registers its host.
const char kInvStoreDavUrl[] = "dav://127.0.0.1:8081/webdav/space";
// The KMPv3 Space of the settings checks on the Host Server double.
constexpr qint64 kInvStoreSpid = 7;
// Goes into the Space created on the double as well as into settingsSpaceUrl(), so that both name
// the same Space.
const char kInvStoreSpaceKey[] = "K7";

// A fixed key, because invitations and the writer Space of useHostDouble() have to share it, and
// because newInvitationIsStored() searches the stored row for its Base64 form.
QByteArray invStoreKeyBytes()
{
    return QByteArray(32, 'k');
}

// The 16 bytes of a random UUID become 32 upper-case hex digits without braces or dashes. A fresh
// value per call keeps unrelated invitations from replacing each other.
QByteArray invStoreGlobalID()
{
    return QUuid::createUuid().toRfc4122().toHex().toUpper();
}

// Keeps the order in which the query returns the rows, since the tests compare this list as a
// whole with getInvitationIds().
QList<unsigned int> invStoreRowIDs(unsigned int registrationID)
{
    QList<unsigned int> ids;
    CDBQuery rows = CDBAPI().getAllInvitationAsc(registrationID);
    while (rows.next())
        ids.append(rows.value(QStringLiteral("ID")).toUInt());
    return ids;
}

} // namespace

// The four pointers are rebuilt for each test, while the server double is a plain member that
// starts once in initTestCase() and is reset by the tests that use it.
class TestInvitationStore : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CFakeHostCalls> m_Calls;
    CHostServerDouble m_Server;

    CRegServer *regServer() const { return CKernel::sRegServer(); }
    CSettings *settings() const { return CKernel::sSettings(); }

    // Builds an invitation without adding it to the store. Global ID, message ID and registration
    // server name are what the tests vary to get a repeat or a replacement: the same ID with
    // message 9 from "Alpha" twice is a repeat, with message 9 from "Beta" it is a newer
    // invitation. The result can be null, so callers check it.
    QSharedPointer<CInvitation> invitation(const QByteArray &globalID, quint32 serverMessageID = 0,
        const QString &url = QLatin1String(kInvStoreHostUrl), bool protectedByPassword = false,
        const QString &regServerName = QStringLiteral("Alpha"))
    {
        const InvitationTestUtil::Elements elements {{QStringLiteral("GlobalSpaceID"), QString::fromLatin1(globalID)},
            {QStringLiteral("SpaceName"), QStringLiteral("Invited")},
            {QStringLiteral("OriginalName"), QStringLiteral("Invited")},
            {QStringLiteral("RegServerName"), regServerName},
            {QStringLiteral("CreatorUserName"), QStringLiteral("carol")},
            {QStringLiteral("CreatorRegServer"), QStringLiteral("reg.example.org")}};
        const QString key = QString::fromLatin1(invStoreKeyBytes().toBase64());
        // Both variants carry the same elements and differ in the password protection, so a
        // protected and an open invitation to one Space can be set against each other.
        QSharedPointer<CInvitation> made = protectedByPassword
            ? InvitationTestUtil::protectedInvitation(QStringLiteral("store-pw"), url, key, QStringLiteral("1345"), elements)
            : InvitationTestUtil::invitation(url, key, QStringLiteral("1345"), elements);
        if (made)
            made->setServerMessageID(serverMessageID);
        return made;
    }

    // A stored invitation (auto acceptance off).
    QSharedPointer<CInvitation> stored(const QString &url = QLatin1String(kInvStoreHostUrl))
    {
        // These invitations share message ID 0 and the registration server name, so the fresh
        // global ID is what makes each one a separate entry.
        QSharedPointer<CInvitation> inv = invitation(invStoreGlobalID(), 0, url);
        bool isNew = false;
        // A successful add is not enough: it also succeeds for a repeat, for a local Space and for
        // an automatic acceptance, and none of these leaves this invitation in the store. Such
        // cases give null here.
        if (!inv || !regServer()->addInvitation(inv, isNew) || !isNew)
            return QSharedPointer<CInvitation>();
        return inv;
    }

    // The row carries the version 3.7.5 and belongs to the fixture's registration, so the fixture
    // has to exist before this call.
    void addHost()
    {
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_host"),
                    {{"RegistrationID", m_Fixture->registrationID()}, {"HostName", "127.0.0.1"},
                        {"URL", CSpaceFixture::encrypted(kInvStoreHostKey)}, {"ServerVersion", "3.7.5"}})
            != 0);
        // The row was written past the manager, which has to read the table again before it can
        // find the host.
        m_Fixture->manager()->refreshHostInfosFromDB();
    }

    // The three settings work together, so they are set in one place; automaticAcceptance_data()
    // lists which combinations accept.
    void setAutoAccept(bool on, bool webportal, int mode)
    {
        QVERIFY(settings()->setSetting(CSetting::AUTO_ACCEPT_INVITATION, on));
        QVERIFY(settings()->setSetting(CSetting::AGENT_TYPE, webportal ? "webportal" : "client"));
        QVERIFY(settings()->setSetting(CSetting::AUTO_ACCEPT_INVITATION_MODE, qint64(mode)));
        // Proves that the new agent type is already in force; otherwise a portal row could pass
        // while testing the client rules.
        QCOMPARE(settings()->isWebportalAgent(), webportal);
    }

    // The Space URL of an invitation to the double's KMPv3 Space: a Host
    // Server URL (km2), which the agent reaches through KMPv3 because the
    // host record gives a version that takes it.
    QString settingsSpaceUrl() const
    {
        return QStringLiteral("km2://%1:%2@127.0.0.1:%3/srv")
            .arg(kInvStoreSpid)
            .arg(QLatin1String(kInvStoreSpaceKey))
            .arg(m_Server.port());
    }

    // The settings checks talk to the Host Server double, not to the fake:
    // the double reset with the KMPv3 Space, and a Space of this agent on it
    // (same host Space, same Space key as the invitations), through which a
    // test writes setting records the way a member's agent does.
    QSharedPointer<CSpace> useHostDouble()
    {
        m_Calls.reset();
        // KMPv3 requests carry the time; the double keeps the real one.
        m_Clock.reset();
        // The chain stops at the first step that fails, so the Space is created only on a double
        // that was reset and took its version.
        if (!m_Server.reset() || !m_Server.setServerVersion(QStringLiteral("3.7.5"))
            || !m_Server.createSpace(kInvStoreSpid, QLatin1String(kInvStoreSpaceKey), 0)) {
            qWarning() << "Host Server double:" << m_Server.lastError();
            return QSharedPointer<CSpace>();
        }
        // The version here matches the one set on the double, and the URL and key match those of
        // the invitations, so records written through this Space can be read for them.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Writer");
        options.url = settingsSpaceUrl();
        options.key = invStoreKeyBytes();
        options.hostServerVersion = QStringLiteral("3.7.5");
        QSharedPointer<CSpace> writer = m_Fixture->addSpace(options);
        // Adding the Space may have caused requests. Emptying the journal last lets the tests
        // count their own requests from zero.
        if (!writer || !m_Server.clearRequests())
            return QSharedPointer<CSpace>();
        return writer;
    }

    // Stores a setting record (meta type 2) of the Space on the double.
    static bool putSetting(const QSharedPointer<CSpace> &writer, const CKMPv3SpaceSetting &setting)
    {
        // One record has to come back for the one that was sent; a successful call with an empty
        // answer counts as a failure.
        QList<ATransfer::CSpaceMetaData> stored;
        return writer->setKMPv3MetaData(setting.getID(), setting.toXML(), CKMPv3SpaceMeta::SpaceSettings, stored,
                   CKMPv3SpaceMeta::Put, [] { return true; })
            && stored.size() == 1;
    }

    // Filters the journal by command, so records written with putSetting() do not count as reads.
    QList<QVariantMap> settingsReads() { return m_Server.kmpv3Requests(QStringLiteral("getmeta")); }

private slots:
    // What is set here holds for the whole run: cleanup() removes neither the daemon mode nor the
    // folder decoration setting.
    void initTestCase()
    {
        QVERIFY2(m_Server.start(), qPrintable(m_Server.lastError()));
        settings()->setIsDaemon();
        QVERIFY(settings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
    }

    void init()
    {
        // The clock and the task manager come before the fixture, so that the Spaces and host
        // records are set up with both already in place.
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        // Set before the fixture is built, so that tasks queued from there on do not run between
        // the steps of a test.
        CTask::setTasksMayStart(false);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Calls.reset(new CFakeHostCalls);
        QVERIFY(settings()->setSetting(CSetting::ENABLE_LOAD_SNAPSHOT, false));
        // The Host Server of the invitations is known: nobody pings it.
        addHost();
        // With automatic acceptance off, an added invitation ends up in the store, which stored()
        // relies on. Tests of the acceptance switch it on themselves.
        setAutoAccept(false, false, 0);
        // The registration server object is shared by the tests, so its list is emptied here as
        // well as in cleanup().
        regServer()->setInvitationsForTesting({});
        // Throws away the calls recorded so far, so that a test's first take returns its own
        // calls.
        regServer()->takeCallsForTesting();
    }

    void cleanup()
    {
        // A test may have dropped the fakes already; resetting an empty pointer does nothing, so
        // this works either way.
        m_Calls.reset();
        regServer()->setInvitationsForTesting({});
        // A test that ends early at a failed check can leave a failure armed. Setting the count to
        // 0 keeps it from hitting the next test.
        regServer()->setCallFailsForTesting(QStringLiteral("insertInvitation"), 0);
        regServer()->setCallFailsForTesting(QStringLiteral("acceptInvitation"), 0);
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
        QVERIFY(LoginTestUtil::setInboxUser(false));
        // Removing the values, rather than writing some back, returns each setting to the state of
        // having no stored value.
        for (CSetting::ID id : {CSetting::AGENT_TYPE, CSetting::AUTO_ACCEPT_INVITATION,
                 CSetting::AUTO_ACCEPT_INVITATION_MODE, CSetting::ENABLE_LOAD_SNAPSHOT, CSetting::POLL_INTERVAL})
            settings()->removeSetting(id);
    }

    // ---- Adding ---------------------------------------------------------------------

    void newInvitationIsStored()
    {
        // Message ID 17 is an arbitrary mark that is looked up again in the stored row below.
        QSharedPointer<CInvitation> inv = invitation(invStoreGlobalID(), 17);
        bool isNew = false;
        QVERIFY(regServer()->addInvitation(inv, isNew));
        QVERIFY(isNew);
        QVERIFY(inv->getID() != 0);
        // List and table are checked separately, since an invitation missing from either one would
        // show up only after a restart or only before it.
        QCOMPARE(regServer()->getInvitationIds(), QList<quint32> {inv->getID()});
        QCOMPARE(invStoreRowIDs(m_Fixture->registrationID()), QList<unsigned int> {inv->getID()});
        CDBQuery row = CDBAPI().getAllInvitationAsc(m_Fixture->registrationID());
        QVERIFY(row.next());
        QCOMPARE(row.value(QStringLiteral("ServerMessageID")).toUInt(), 17u);
        // The Space's key and URL are stored under the local key, as in tbl_space.
        const QString stored = row.value(QStringLiteral("MessageText")).toString();
        QVERIFY(!stored.contains(QString::fromLatin1(invStoreKeyBytes().toBase64())));
        QVERIFY(!stored.contains(inv->getSpaceUrlText()));
        QString text;
        // Starts with the opposite of the expected result, so the check below proves that
        // fromStoredText() set it.
        bool wasClear = true;
        QVERIFY(CInvitation::fromStoredText(stored, text, wasClear));
        QVERIFY(!wasClear);
        QCOMPARE(text, inv->getInvitationText());
    }

    void repeatedDeliveryChangesNothing()
    {
        const QByteArray gsid = invStoreGlobalID();
        // Both invitations agree in global ID, message ID 9 and registration server, which makes
        // the second a repeat of the first.
        QSharedPointer<CInvitation> first = invitation(gsid, 9);
        bool isNew = false;
        QVERIFY(regServer()->addInvitation(first, isNew));
        QVERIFY(isNew);
        QSharedPointer<CInvitation> again = invitation(gsid, 9);
        // A repeat is a success with nothing new. isNew is still true from the first call, so the
        // check below also shows that it gets overwritten.
        QVERIFY(regServer()->addInvitation(again, isNew));
        QVERIFY(!isNew);
        // The second object was not stored and so got no row ID; the list keeps the first object.
        QCOMPARE(again->getID(), 0u);
        QCOMPARE(regServer()->getInvitationIds(), QList<quint32> {first->getID()});
        QCOMPARE(invStoreRowIDs(m_Fixture->registrationID()), QList<unsigned int> {first->getID()});
    }

    void newerInvitationReplacesTheOldOne()
    {
        const QByteArray gsid = invStoreGlobalID();
        QSharedPointer<CInvitation> first = invitation(gsid, 9);
        bool isNew = false;
        QVERIFY(regServer()->addInvitation(first, isNew));
        // Another message, or the same ID from another registration server.
        QSharedPointer<CInvitation> second = invitation(gsid, 9, QLatin1String(kInvStoreHostUrl), false,
            QStringLiteral("Beta"));
        QVERIFY(regServer()->addInvitation(second, isNew));
        QVERIFY(isNew);
        // A different ID shows that the newer invitation got a row of its own and that the old row
        // was removed, not rewritten.
        QVERIFY(second->getID() != first->getID());
        QCOMPARE(regServer()->getInvitationIds(), QList<quint32> {second->getID()});
        QCOMPARE(invStoreRowIDs(m_Fixture->registrationID()), QList<unsigned int> {second->getID()});

        // A failed insert keeps the earlier invitation, row and entry.
        QSharedPointer<CInvitation> third = invitation(gsid, 10);
        // The count of 1 makes just the next insert fail. Message ID 10 would otherwise make the
        // third invitation replace the second.
        regServer()->setCallFailsForTesting(QStringLiteral("insertInvitation"), 1);
        // The old row may be deleted only after the new one is in the table. With the order turned
        // round, this failure would lose both invitations.
        QVERIFY(!regServer()->addInvitation(third, isNew));
        QVERIFY(!isNew);
        QCOMPARE(regServer()->getInvitationIds(), QList<quint32> {second->getID()});
        QCOMPARE(invStoreRowIDs(m_Fixture->registrationID()), QList<unsigned int> {second->getID()});
    }

    void invitationToALocalSpaceIsNotStored()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Here");
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        QSharedPointer<CInvitation> inv = invitation(space->getGlobalSpaceID());
        // Starts as true so that the check below proves the call cleared it.
        bool isNew = true;
        CLogCapture log;
        // Finding the Space already here is not an error, so the call succeeds; the log line is
        // the one trace it leaves.
        QVERIFY(regServer()->addInvitation(inv, isNew));
        QVERIFY(!isNew);
        QVERIFY(log.contains(QStringLiteral("Space already exists")));
        QCOMPARE(regServer()->getInvitationCount(), 0);
        QVERIFY(invStoreRowIDs(m_Fixture->registrationID()).isEmpty());
    }

    void protectedInvitationIsNeverAccepted()
    {
        setAutoAccept(true, false, 0);
        // The address has no host record, so a registration of the host would show up as a signal
        // and as a host entry. Neither may happen for a protected invitation.
        QSharedPointer<CInvitation> inv = invitation(invStoreGlobalID(), 3, QLatin1String(kInvStoreDavUrl), true);
        QVERIFY(inv);
        QCOMPARE(inv->getType(), int(CInvitation::INV_TYPE_PASSWORD));
        QSignalSpy hostChanged(regServer(), &CRegServer::hostInfoChanged);
        bool isNew = false;
        QVERIFY(regServer()->addInvitation(inv, isNew));
        QVERIFY(isNew);
        // The calls are joined into one text because the entries end with an ID: the search then
        // matches an acceptance with any ID, where a list lookup needs the whole entry.
        QVERIFY(!regServer()->takeCallsForTesting().join(QLatin1Char(',')).contains(QStringLiteral("acceptInvitation")));
        QCOMPARE(hostChanged.count(), 0);
        QVERIFY(m_Fixture->manager()->getHostInfo(QStringLiteral("dav://127.0.0.1:8081")).isEmpty());
    }

    void automaticAcceptance_data()
    {
        QTest::addColumn<bool>("setting");
        QTest::addColumn<bool>("webportal");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("inbox");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("setting off") << false << false << 0 << false << false;
        // Mode 1 does not hold back a client, while the same mode stops a portal agent two rows
        // below.
        QTest::newRow("client") << true << false << 1 << false << true;
        // A portal agent accepts with mode 0 and stores with mode 1.
        QTest::newRow("portal, archived mode") << true << true << 0 << false << true;
        QTest::newRow("portal, other mode") << true << true << 1 << false << false;
        // For an inbox user the acceptance happens even though the setting is off.
        QTest::newRow("inbox user") << false << false << 1 << true << true;
    }

    void automaticAcceptance()
    {
        QFETCH(bool, setting);
        QFETCH(bool, webportal);
        QFETCH(int, mode);
        QFETCH(bool, inbox);
        QFETCH(bool, accepted);
        setAutoAccept(setting, webportal, mode);
        QVERIFY(LoginTestUtil::setInboxUser(inbox));
        // An earlier invitation to the same Space goes with the acceptance.
        const QByteArray gsid = invStoreGlobalID();
        // Protected by a password, so that it gets into the store even in the rows where automatic
        // acceptance is on.
        QSharedPointer<CInvitation> earlier = invitation(gsid, 1, QLatin1String(kInvStoreHostUrl), true);
        bool isNew = false;
        QVERIFY(regServer()->addInvitation(earlier, isNew));
        QVERIFY(isNew);
        // Drops the calls of the earlier add, so the list read below belongs to the second
        // invitation alone.
        regServer()->takeCallsForTesting();

        QSharedPointer<CInvitation> inv = invitation(gsid, 2);
        QVERIFY(regServer()->addInvitation(inv, isNew));
        const QStringList calls = regServer()->takeCallsForTesting();
        // The ID in the entry is 0 because the acceptance is tried before the invitation has a
        // row. Invitations loaded from the table are accepted with their row ID instead.
        QCOMPARE(calls.contains(QStringLiteral("acceptInvitation 0")), accepted);
        // An accepted invitation is not reported as new, since nothing is left in the store for
        // anyone to answer.
        QCOMPARE(isNew, !accepted);
        if (accepted) {
            // Zero means that the earlier, protected invitation is gone too, not just that the new
            // one was left out.
            QCOMPARE(regServer()->getInvitationCount(), 0);
            QVERIFY(invStoreRowIDs(m_Fixture->registrationID()).isEmpty());
            quint32 spaceID = 0;
            QVERIFY(m_Fixture->manager()->getSpaceIDByGlobalID(QString::fromLatin1(gsid), spaceID));
        } else {
            // Without an acceptance, the usual rule applies: the newer invitation replaces the
            // earlier one, so a single ID remains.
            QCOMPARE(regServer()->getInvitationIds(), QList<quint32> {inv->getID()});
        }
    }

    void failedAutomaticAcceptanceStores()
    {
        setAutoAccept(true, false, 0);
        // One failing acceptance is enough; the invitation must then be stored and reported as
        // new, as if the setting were off, so that it is not lost.
        regServer()->setCallFailsForTesting(QStringLiteral("acceptInvitation"), 1);
        QSharedPointer<CInvitation> inv = invitation(invStoreGlobalID(), 5);
        bool isNew = false;
        CLogCapture log;
        QVERIFY(regServer()->addInvitation(inv, isNew));
        QVERIFY(isNew);
        QVERIFY(log.contains(QStringLiteral("auto accept invitation failed:")));
        QCOMPARE(regServer()->getInvitationIds(), QList<quint32> {inv->getID()});
    }

    void unknownHostIsRegistered()
    {
        QVERIFY(settings()->setSetting(CSetting::POLL_INTERVAL, 90));
        QSignalSpy hostChanged(regServer(), &CRegServer::hostInfoChanged);
        QVERIFY(stored(QLatin1String(kInvStoreDavUrl)));
        const CDBHost host = m_Fixture->manager()->getHostInfo(QStringLiteral("dav://127.0.0.1:8081"));
        QVERIFY(!host.isEmpty());
        // The interval setting of 90 becomes 90000 in the host record, a factor of 1000.
        QCOMPARE(host.getPollFrequency(), qint64(90000));
        QCOMPARE(host.getRegistrationID(), m_Fixture->registrationID());
        QCOMPARE(hostChanged.count(), 1);

        // A known host is not registered again.
        QVERIFY(stored(QLatin1String(kInvStoreDavUrl)));
        // The second invitation has a new global ID but the same host, so the signal count stays
        // at 1 and the host record keeps its ID.
        QCOMPARE(hostChanged.count(), 1);
        QCOMPARE(m_Fixture->manager()->getHostInfo(QStringLiteral("dav://127.0.0.1:8081")).getID(), host.getID());
    }

    // A login through the API boots the registration on the main thread,
    // which loads the stored invitations while it serves: the version ping
    // of an unknown host, and an automatic acceptance, wait in the line of
    // the invitation's host. The load ends at once with the invitation in
    // the store; the host is registered once its ping answers.
    void loadedWhileServingWaitsInTheHostLine_data()
    {
        QTest::addColumn<bool>("autoAccept");
        QTest::newRow("stored") << false;
        QTest::newRow("accepted automatically") << true;
    }

    void loadedWhileServingWaitsInTheHostLine()
    {
        QFETCH(bool, autoAccept);
        // Real transfers to the Host Server double, on real time.
        m_Calls.reset();
        m_Clock.reset();
        QVERIFY(m_Server.reset());
        // init() registers a host with another port, so the key built from the double's port is
        // unknown, which the next check makes sure of.
        const QString hostKey = QStringLiteral("km2://127.0.0.1:%1").arg(m_Server.port());
        QVERIFY(m_Fixture->manager()->getHostInfo(hostKey).isEmpty());
        // The row an earlier session's poll left.
        const QSharedPointer<CInvitation> inv = invitation(
            invStoreGlobalID(), 9, QStringLiteral("km2://5001:pw@127.0.0.1:%1/space").arg(m_Server.port()));
        QVERIFY(inv);
        unsigned int id = 0;
        // Written straight into the table, past addInvitation(), so the row exists while the list
        // is still empty. The text has to go through toStoredText(), the form the loader reads.
        QVERIFY(CDBAPI().insertInvitation(
            m_Fixture->registrationID(), 9, CInvitation::toStoredText(inv->getInvitationText()), 0, id));
        setAutoAccept(autoAccept, false, 0);
        // In the automatic case the acceptance is made to fail once, so the invitation stays in
        // the store and both rows can expect the same ID list.
        regServer()->setCallFailsForTesting(QStringLiteral("acceptInvitation"), autoAccept ? 1 : 0);
        // Set before the load, so that the ping stops at the double and the state in between can
        // be looked at.
        QVERIFY(m_Server.hold(QStringLiteral("ping")) >= 0);

        // Loaded by an event the main thread dispatches, as the login's
        // status change is.
        bool loaded = false;
        // The queued call runs when the wait below lets events through, so the load happens inside
        // an event handler and not directly in the test function.
        QMetaObject::invokeMethod(
            qApp,
            [&loaded] {
                CKernel::sRegServer()->pollerTask()->initServerPollerTask();
                loaded = true;
            },
            Qt::QueuedConnection);
        QTRY_VERIFY_WITH_TIMEOUT(loaded, 60000);
        // The ping has not been answered yet, so this shows that the load did not wait for it.
        QCOMPARE(regServer()->getInvitationIds(), QList<quint32> {id});
        QTRY_COMPARE_WITH_TIMEOUT(m_Server.heldCount(), 1, 120000);
        // The host may not be registered from the invitation alone; its entry appears after the
        // held ping is released.
        QVERIFY(m_Fixture->manager()->getHostInfo(hostKey).isEmpty());
        const QStringList calls = regServer()->takeCallsForTesting();
        // The recorded entry carries the row ID here, as the invitation was already in the table
        // when its acceptance was tried.
        QCOMPARE(calls.contains(QStringLiteral("acceptInvitation %1").arg(id)), autoAccept);

        // The return value is the number of requests let go, here the one ping held above.
        QCOMPARE(m_Server.release(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!m_Fixture->manager()->getHostInfo(hostKey).isEmpty(), 120000);
        QCOMPARE(regServer()->getInvitationIds(), QList<quint32> {id});
        QCOMPARE(kmStopHostLines(), 0);
    }

    void acceptedInvitationLeavesTheStore()
    {
        QSharedPointer<CInvitation> inv = stored();
        QVERIFY(inv);
        quint32 spaceID = 0;
        QString error;
        // No password, paths or options are given, so the acceptance has to work with what the
        // invitation itself holds.
        QVERIFY2(regServer()->acceptInvitation(inv, QString(), CPath(), CPath(), COptional<bool>(), COptional<bool>(),
                     spaceID, error),
            qPrintable(error));
        QVERIFY(spaceID != 0);
        QCOMPARE(regServer()->getInvitationCount(), 0);
        QVERIFY(invStoreRowIDs(m_Fixture->registrationID()).isEmpty());

        // Refused: null, and a protected invitation.
        CLogCapture log;
        QVERIFY(!regServer()->acceptInvitation(QSharedPointer<CInvitation>(), QString(), CPath(), CPath(),
            COptional<bool>(), COptional<bool>(), spaceID, error));
        // Built but not added: the acceptance has to refuse it for its type, whether or not it is
        // in the store.
        QSharedPointer<CInvitation> locked = invitation(invStoreGlobalID(), 0, QLatin1String(kInvStoreHostUrl), true);
        QVERIFY(!regServer()->acceptInvitation(locked, QString(), CPath(), CPath(), COptional<bool>(), COptional<bool>(),
            spaceID, error));
        // Each refused call leaves one failed condition in the log, in the order of the calls. The
        // texts repeat the conditions as written in the code, so rewording a condition there means
        // changing them here.
        QCOMPARE(log.assertConditions(),
            (QStringList {QStringLiteral("!inv.isNull()"), QStringLiteral("(inv->getType() == INV_TYPE_INVITE)")}));
        // It held the ID of the accepted Space before, so 0 shows that a refused call clears it.
        QCOMPARE(spaceID, 0u);
    }

    // ---- Reading and the object's setters ----------------------------------------

    void readers()
    {
        QSharedPointer<CInvitation> a = stored(QLatin1String(kInvStoreDavUrl));
        QSharedPointer<CInvitation> b = stored(QLatin1String(kInvStoreDavUrl));
        QVERIFY(a && b);
        QCOMPARE(regServer()->getInvitationCount(), 2);
        // The index follows the order of adding. With two entries, 0 and 1 are valid; -1 and 2
        // give null rather than an access outside the list.
        QCOMPARE(regServer()->getInvitation(0), a);
        QCOMPARE(regServer()->getInvitation(1), b);
        QVERIFY(regServer()->getInvitation(-1).isNull());
        QVERIFY(regServer()->getInvitation(2).isNull());
        QSharedPointer<CInvitation> found;
        QVERIFY(regServer()->getInvitationBySpaceID(b->getSpaceGlobalID(), found));
        QCOMPARE(found, b);
        QSharedPointer<CInvitation> none;
        QVERIFY(!regServer()->getInvitationBySpaceID(QByteArray("unknown"), none));
        QVERIFY(none.isNull());
        // The mark is set on the second invitation alone, so the list of unchecked ones must
        // shrink to the first.
        b->setSettingsChecked(true);
        QCOMPARE(regServer()->getInvitationIdsNotCheckedForSettings(), QList<quint32> {a->getID()});

        QVERIFY(regServer()->markInvitationAsRead(a->getID()));
        QVERIFY(a->wasRead());
        CDBQuery row = CDBAPI().getAllInvitationAsc(m_Fixture->registrationID());
        QVERIFY(row.next());
        QCOMPARE(row.value(QStringLiteral("Flags")).toInt(), int(CInvitation::IF_Read));
        // An unknown ID counts as success here, whereas checkAndUpdateSpaceSettings() returns
        // false for one.
        QVERIFY(regServer()->markInvitationAsRead(99999));

        QSignalSpy deleted(regServer(), &CRegServer::doInvitationDeleted);
        // The second argument decides about the signal: the removal with true raises the count to
        // 1, and the later one with false leaves it there.
        QVERIFY(regServer()->removeInvitation(a->getID(), true));
        QCOMPARE(deleted.count(), 1);
        QVERIFY(regServer()->removeInvitation(b->getID(), false));
        QCOMPARE(deleted.count(), 1);
        QCOMPARE(regServer()->getInvitationCount(), 0);
        QVERIFY(invStoreRowIDs(m_Fixture->registrationID()).isEmpty());
    }

    void xmlValue()
    {
        QDomDocument doc;
        QVERIFY(doc.setContent(QStringLiteral("<r><a>one</a><b><a>two</a></b><c/></r>")));
        // The document holds a second element of this name deeper down; its text "two" must
        // neither win nor be added to the result.
        QCOMPARE(CRegServer::getXMLValue(doc, QStringLiteral("a")), QStringLiteral("one"));
        QVERIFY(CRegServer::getXMLValue(doc, QStringLiteral("c")).isEmpty());
        // An element that is present but empty gives an empty string that is not null, while a
        // missing element gives a null one, so callers can tell the two apart.
        QVERIFY(!CRegServer::getXMLValue(doc, QStringLiteral("c")).isNull());
        QVERIFY(CRegServer::getXMLValue(doc, QStringLiteral("d")).isNull());
    }

    void dataRetentionOnlyGrows()
    {
        QSharedPointer<CInvitation> inv = stored(QLatin1String(kInvStoreDavUrl));
        QVERIFY(inv);
        QVERIFY(inv->setDataRetention(CSpace::DR_Legal, 30, true));
        // After 30, a period of 10 is refused, and the same 30 is accepted again because it takes
        // nothing away.
        QVERIFY(!inv->setDataRetention(CSpace::DR_Legal, 10, true));
        QVERIFY(inv->setDataRetention(CSpace::DR_Legal, 30, true));
        // The longer period of 60 does not help: going from DR_Legal to DR_None would weaken the
        // type, so the whole change is refused.
        QVERIFY(!inv->setDataRetention(CSpace::DR_None, 60, true));
        QCOMPARE(inv->getDataRetentionType(), qint32(CSpace::DR_Legal));
        QCOMPARE(inv->getDataRetentionPeriod(), 30u);
        // Reads the row as well, since the refused calls must not have reached the table either.
        CDBQuery row = CDBAPI().getAllInvitationAsc(m_Fixture->registrationID());
        QVERIFY(row.next());
        QCOMPARE(row.value(QStringLiteral("DataRetentionType")).toInt(), int(CSpace::DR_Legal));
        QCOMPARE(row.value(QStringLiteral("DataRetentionPeriod")).toUInt(), 30u);
    }

    void webAccess_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("access");
        QTest::addColumn<int>("result");
        // In these flags 1 is read, 2 is web access enabled and 4 is disabled. So 5 is read and
        // disabled, and enabling turns it into 1 + 2 = 3: the opposite bit goes and the read bit
        // stays.
        QTest::newRow("enabled on read, disabled") << 5 << int(CSpace::WA_Enabled) << 3;
        // The default has no bit of its own. Both web access bits are cleared, and 7 becomes 1.
        QTest::newRow("default on all") << 7 << int(CSpace::WA_Default) << 1;
        QTest::newRow("disabled on enabled") << 2 << int(CSpace::WA_Disabled) << 4;
        // 9 is no known access value; the call still succeeds and leaves the flags at 5.
        QTest::newRow("unknown value") << 5 << 9 << 5;
    }

    void webAccess()
    {
        QFETCH(int, flags);
        QFETCH(int, access);
        QFETCH(int, result);
        CInvitation inv;
        // The false argument skips the table, which is needed here because this invitation has no
        // row.
        QVERIFY(inv.setFlags(CInvitation::InvitationFlags(flags), false));
        QVERIFY(inv.setWebAccess(access, false));
        QCOMPARE(int(inv.getFlags()), result);
    }

    void failedWritesKeepTheObject()
    {
        // No row behind ID 0: every stored change fails.
        CInvitation inv;
        QVERIFY(!inv.setFlags(CInvitation::IF_Read, true));
        // The flags in memory are still 0, so the object changes only once its row has been
        // written and the two cannot drift apart.
        QCOMPARE(int(inv.getFlags()), 0);
        // Equal flags need no write.
        QVERIFY(inv.setFlags(CInvitation::InvitationFlags(), true));
        // The change itself would be allowed, as the period grows from 0 to 5; it fails because
        // there is no row to write.
        QVERIFY(!inv.setDataRetention(CSpace::DR_Legal, 5, true));
        QCOMPARE(inv.getDataRetentionPeriod(), 0u);
    }

    // ---- The settings check ---------------------------------------------------------

    void davSpaceIsCheckedWithoutARequest()
    {
        QVERIFY(useHostDouble());
        // A WebDAV Space on the double's own port: any request would show in its journal.
        QSharedPointer<CInvitation> inv
            = stored(QStringLiteral("dav://127.0.0.1:%1/srv/space").arg(m_Server.port()));
        QVERIFY(inv);
        // Storing the invitation may already have reached the double, so the journal is emptied
        // before the call that must send nothing.
        QVERIFY(m_Server.clearRequests());
        QVERIFY(regServer()->checkAndUpdateSpaceSettings(inv->getID()));
        QVERIFY(inv->isSettingsChecked());
        QVERIFY(m_Server.requests().isEmpty());
        // An ID without an invitation is reported as a failure, not as a finished check.
        QVERIFY(!regServer()->checkAndUpdateSpaceSettings(99999));
    }

    void spaceDisabled_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("flags");
        QTest::addColumn<bool>("removed");
        // An exception without "stat": no status flags at all.
        QTest::newRow("no flags") << "exception" << 0 << false;
        QTest::newRow("empty flags") << "flags" << 0 << false;
        QTest::newRow("deleted on server") << "flags" << int(ATransfer::SpaceDeletedOnServer) << true;
        QTest::newRow("host missing") << "flags" << int(ATransfer::SpaceHostMissing) << true;
        // The flags can be combined. Deletion decides: with it set, the invitation goes even
        // though the owner's disabling alone would keep it.
        QTest::newRow("deleted and disabled")
            << "flags" << int(ATransfer::SpaceDeletedOnServer | ATransfer::SpaceDisabledByOwner) << true;
        QTest::newRow("disabled by owner") << "flags" << int(ATransfer::SpaceDisabledByOwner) << false;
    }

    void spaceDisabled()
    {
        QFETCH(QString, action);
        QFETCH(int, flags);
        QFETCH(bool, removed);
        QVERIFY(useHostDouble());
        QSharedPointer<CInvitation> inv = stored(settingsSpaceUrl());
        QVERIFY(inv);
        // Each row answers with the same error code and differs only in the status flags, so the
        // flags alone decide about the removal.
        QVariantMap fault {{"command", "getmeta"}, {"action", action}, {"err", int(ATransfer::eHostServerErrorSpaceDisabled)}};
        if (action == QLatin1String("flags"))
            fault.insert(QStringLiteral("stat"), flags);
        QVERIFY(m_Server.addKmpv3Fault(fault) >= 0);
        QSignalSpy deleted(regServer(), &CRegServer::doInvitationDeleted);
        // The server's answer that the Space is disabled settles the check, so the call succeeds
        // in every row, also when it removes the invitation.
        QVERIFY(regServer()->checkAndUpdateSpaceSettings(inv->getID()));

        const QList<QVariantMap> reads = settingsReads();
        // A single read also rules out that the error is answered with a retry.
        QCOMPARE(reads.size(), 1);
        QCOMPARE(CHostServerDouble::kmpv3Arg(reads.first(), QStringLiteral("spid")), QString::number(kInvStoreSpid));
        QCOMPARE(CHostServerDouble::kmpv3Arg(reads.first(), QStringLiteral("mtyp")),
            QString::number(int(CKMPv3SpaceMeta::SpaceSettings)));
        QCOMPARE(reads.first().value(QStringLiteral("err")).toInt(), int(ATransfer::eHostServerErrorSpaceDisabled));
        QCOMPARE(deleted.count(), removed ? 1 : 0);
        QCOMPARE(regServer()->getInvitationByID(inv->getID()).isNull(), removed);
        QCOMPARE(invStoreRowIDs(m_Fixture->registrationID()).isEmpty(), removed);
        if (!removed)
            QVERIFY(inv->isSettingsChecked());
        // The shared pointer held by the test keeps the object alive after its removal from the
        // store, so its flags can be read in every row.
        QCOMPARE(inv->getServerStatusFlags(), quint32(flags));
    }

    void otherFailureLeavesItUnchecked()
    {
        QVERIFY(useHostDouble());
        QSharedPointer<CInvitation> inv = stored(settingsSpaceUrl());
        QVERIFY(inv);
        // Any code other than the one for a disabled Space will do here; it says nothing about the
        // Space itself, so the invitation has to stay as it is.
        QVERIFY(m_Server.failNextKmpv3(QStringLiteral("getmeta"), int(ATransfer::eHostServerErrorSizeLimitExceeeded)) >= 0);
        QSignalSpy deleted(regServer(), &CRegServer::doInvitationDeleted);
        QVERIFY(!regServer()->checkAndUpdateSpaceSettings(inv->getID()));
        QVERIFY(!inv->isSettingsChecked());
        QCOMPARE(settingsReads().size(), 1);
        // Staying on the list of unchecked invitations is what lets a later run try this one
        // again.
        QCOMPARE(regServer()->getInvitationIdsNotCheckedForSettings(), QList<quint32> {inv->getID()});
        QCOMPARE(deleted.count(), 0);
    }

    void sharedSettingsAreTakenOver()
    {
        const QSharedPointer<CSpace> writer = useHostDouble();
        QVERIFY(writer);
        QVERIFY(putSetting(writer, CKMPv3SpaceSetting::webAccessEnabled(CSpace::WA_Enabled)));
        QVERIFY(putSetting(writer, CKMPv3SpaceSetting::dataRetentionEnabled(CSpace::DR_Legal, 30, false, false)));
        QVERIFY(putSetting(writer, CKMPv3SpaceSetting::defaultJoinMode(CSpace::JM_OfflineAvailable)));
        // No value compared below comes from this record; it is there to show that it does not
        // disturb the others.
        QVERIFY(putSetting(writer, CKMPv3SpaceSetting::automaticTrashCleanupEnabled(1)));
        QSharedPointer<CInvitation> inv = stored(settingsSpaceUrl());
        QVERIFY(inv);
        QSignalSpy changed(regServer(), &CRegServer::spaceSettingsChanged);
        QVERIFY(regServer()->checkAndUpdateSpaceSettings(inv->getID()));
        // One request brings all four records, so the check does not ask for each setting
        // separately.
        QCOMPARE(settingsReads().size(), 1);
        QVERIFY(inv->isSettingsChecked());
        QCOMPARE(inv->getWebAccess(), int(CSpace::WA_Enabled));
        QCOMPARE(inv->getDataRetentionType(), qint32(CSpace::DR_Legal));
        QCOMPARE(inv->getDataRetentionPeriod(), 30u);
        QCOMPARE(inv->getDefaultJoinMode(), int(CSpace::JM_OfflineAvailable));
        // Three values changed in one run, yet the signal comes once.
        QCOMPARE(changed.count(), 1);
        CDBQuery row = CDBAPI().getAllInvitationAsc(m_Fixture->registrationID());
        QVERIFY(row.next());
        QCOMPARE(row.value(QStringLiteral("Flags")).toInt(), int(CInvitation::IF_WebAccessEnabled));
        QCOMPARE(row.value(QStringLiteral("DefaultJoinMode")).toInt(), int(CSpace::JM_OfflineAvailable));
        QCOMPARE(row.value(QStringLiteral("DataRetentionPeriod")).toUInt(), 30u);

        // A shorter period than the stored one fails on every run.
        inv->setSettingsChecked(false);
        QVERIFY(putSetting(writer, CKMPv3SpaceSetting::dataRetentionEnabled(CSpace::DR_Legal, 10, false, false)));
        // A period of 10 against the stored 30 breaks the rule tested in dataRetentionOnlyGrows(),
        // and the refusal makes the whole check fail. No second signal is sent.
        QVERIFY(!regServer()->checkAndUpdateSpaceSettings(inv->getID()));
        QVERIFY(!inv->isSettingsChecked());
        QCOMPARE(inv->getDataRetentionPeriod(), 30u);
        QCOMPARE(changed.count(), 1);

        // No records: checked.
        QVERIFY(m_Server.addKmpv3Fault({{"command", "getmeta"}, {"action", "emptylist"}}) >= 0);
        QVERIFY(regServer()->checkAndUpdateSpaceSettings(inv->getID()));
        QVERIFY(inv->isSettingsChecked());
        // One read for each of the three checks: the takeover, the refused shorter period and the
        // empty list.
        QCOMPARE(settingsReads().size(), 3);
    }

    // ---- A restart between storing and deleting the message ------------------------

    // The child stores the invitation of server message 7 and dies before the
    // message is deleted on the server. After the restart the server hands
    // the message out again (lastmessageid starts at 0), and its handler adds
    // the same invitation once more: nothing new, still one row.
    void redeliveryAfterAKillStoresNothingTwice()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString folder = root.filePath(QStringLiteral("crash"));
        QVERIFY(QDir().mkpath(folder));
        QMap<QByteArray, QByteArray> facts;
        QString error;
        // The child reports its registration and invitation IDs as facts before it is killed; they
        // are the link to the rows it left in the folder.
        QVERIFY2(killProbeWhenBlocked(QStringLiteral("invitationprobe"), {folder}, root.path(), facts, &error),
            qPrintable(error));
        // A missing fact gives an empty value and so the number 0, which the check below catches.
        const unsigned int registrationID = facts.value("REGID").toUInt();
        const unsigned int invitationID = facts.value("INVID").toUInt();
        QVERIFY(registrationID != 0 && invitationID != 0);

        // The fixture of init() has a database of its own and has to go before the child's
        // database is opened.
        m_Calls.reset();
        m_Fixture.reset();
        CDBFixture db(QDir(folder).filePath(QStringLiteral("db")));
        // The database must be the one the child left. A new, empty one would make the rest of the
        // test meaningless.
        QVERIFY(db.isReopened());
        QVERIFY(LoginTestUtil::loadRegistration(registrationID));
        // With the list emptied, whatever it holds after the load must have come from the table.
        regServer()->setInvitationsForTesting({});
        QSignalSpy got(regServer()->pollerTask(), &CRegServerPollerTask::doGotNewInvitation);
        regServer()->pollerTask()->initServerPollerTask();
        QCOMPARE(regServer()->getInvitationIds(), QList<quint32> {invitationID});
        QCOMPARE(got.count(), 1);
        QCOMPARE(regServer()->getInvitationByID(invitationID)->getServerMessageID(), 7u);

        // Global ID, registration server name and message ID have to equal those the child stored,
        // or this would count as a newer invitation and replace the row.
        QSharedPointer<CInvitation> again = InvitationTestUtil::invitation(
            QStringLiteral("dav://127.0.0.1:1/crash-space"), QString::fromLatin1(QByteArray(32, 'c').toBase64()),
            QStringLiteral("1345"),
            {{QStringLiteral("GlobalSpaceID"), QStringLiteral("CRASH-SPACE")},
                {QStringLiteral("RegServerName"), QStringLiteral("Alpha")}});
        QVERIFY(again);
        again->setServerMessageID(7);
        bool isNew = true;
        QVERIFY(regServer()->addInvitation(again, isNew));
        QVERIFY(!isNew);
        QCOMPARE(invStoreRowIDs(registrationID), QList<unsigned int> {invitationID});
        QCOMPARE(regServer()->getInvitationIds(), QList<quint32> {invitationID});
        // The fixture was dropped above, so the test clears the list and the registration itself,
        // while the reopened database is still there.
        regServer()->setInvitationsForTesting({});
        LoginTestUtil::dropRegistration();
    }

    // ---- Threads ----------------------------------------------------------------------

    void readersOnThreeThreadsWhileTheStoreChanges()
    {
        std::atomic<bool> stop {false};
        std::atomic<int> reads {0};
        std::atomic<int> broken {0};
        CRegServer *rs = regServer();
        auto reader = [&] {
            while (!stop.load()) {
                // The list is a snapshot: an invitation can be removed before the lookup. Null is
                // therefore fine, and only an object with another ID counts as broken.
                const QList<quint32> ids = rs->getInvitationIds();
                for (quint32 id : ids) {
                    const QSharedPointer<CInvitation> inv = rs->getInvitationByID(id);
                    if (inv && inv->getID() != id)
                        ++broken;
                }
                const int count = rs->getInvitationCount();
                // Runs one index past the end on purpose. The store can also shrink during the
                // loop, so getInvitation() has to bear an index out of range at any time.
                for (int i = 0; i <= count; ++i)
                    rs->getInvitation(i);
                rs->getInvitationIdsNotCheckedForSettings();
                ++reads;
            }
        };
        std::thread one(reader);
        std::thread two(reader);
        std::thread three(reader);
        QList<quint32> added;
        // Every third round removes the two oldest invitations. 30 rounds add 30 and remove 20, so
        // 10 are left at the end.
        for (int round = 0; round < 30; ++round) {
            QSharedPointer<CInvitation> inv = stored(QLatin1String(kInvStoreDavUrl));
            QVERIFY(inv);
            added.append(inv->getID());
            if (round % 3 == 2) {
                QVERIFY(rs->removeInvitation(added.takeFirst(), false));
                QVERIFY(rs->removeInvitation(added.takeFirst(), false));
            }
        }
        // Waits until the readers have gone round more than 30 times in total, so the test cannot
        // pass without them having run.
        QVERIFY(waitUntil([&] { return reads.load() > 30; }));
        stop.store(true);
        one.join();
        two.join();
        three.join();
        QCOMPARE(broken.load(), 0);
        // takeFirst() keeps the rest in the order of adding, so list and table must match in order
        // as well as in content.
        QCOMPARE(rs->getInvitationIds(), added);
        QCOMPARE(invStoreRowIDs(m_Fixture->registrationID()), QList<unsigned int>(added.begin(), added.end()));
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so its generated moc
// code has to be included below.
KM_TEST_MAIN(TestInvitationStore)
#include "tst_invitationstore.moc"
