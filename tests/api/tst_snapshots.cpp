/*
 * Checks which snapshot actions the JSON API allows for a given Space state, and what
 * getSnapshots, createSnapshot, commitCurrentSnapshot and deleteSnapshot answer and leave behind.
 * init() builds a new fixture, session and call double before a test or table row; space() or
 * previewSpace() then sets up m_Space and empties the call journal, so that calls found there
 * later come from the request under test. The rule table reaches the check itself through a probe
 * function registered in init(), while the other tests call the real functions. Server answers
 * must be queued on the double before the request that uses them up.
 */
#include <memory>

#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "api/HttpApi.h"
#include "api/JsonApi.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePrivate.h"
#include "db/DBFlags.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Cont.h"
#include "support/ActivityTextTestUtil.h"
#include "support/ApiTestClient.h"
#include "support/DBTestUtil.h"
#include "support/FakeHostCalls.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TestMain.h"
#include "transfer/Transfer.h"
#include "db/TransferTypes.h"

namespace {

// What a row puts on the Space before the check runs.
enum SnapshotsCondition : int {
    // Each value is a bit of its own, so a row can combine conditions: SnapshotsDav |
    // SnapshotsTransfersOff is 0x3. space() translates the bits. Of the three phase bits it
    // applies only one, in the order archived, preview, import.
    SnapshotsDav = 0x1, // the Space lives on a WebDAV server
    SnapshotsTransfersOff = 0x2,
    SnapshotsNotAdmin = 0x4, // the local user has read/write rights only
    SnapshotsNoPitFlag = 0x8, // the server does not offer snapshots
    SnapshotsArchived = 0x10, // phase P_ARCHIVED
    SnapshotsPreview = 0x20, // phase P_PIT_RECOVERED
    SnapshotsImportPhase = 0x40, // phase P_ACTIVE_IMPORT_SPACE_FROM_FS
    SnapshotsRecoveryRequested = 0x80,
    SnapshotsDeleteGuard = 0x100,
    SnapshotsDepotFull = 0x200,
    SnapshotsOffline = 0x400,
    SnapshotsAutoSnapshot = 0x800, // a local snapshot is requested
    SnapshotsNewerPit = 0x1000, // the last snapshot lies beyond the Space's log position
    SnapshotsCreateSettingOff = 0x2000, // "enable-create-snapshot" is false
};

// init() registers the probe under this name, ruleTable() posts to it and cleanup() removes it
// again.
const QString kSnapshotsProbe = QStringLiteral("snapshotsCheckProbe");
// The reasons from here on are compared as whole strings, both with the API's answer and with the
// source text handed to the translator. A new wording in the API therefore needs the same change
// here.
const QString kSnapshotsNoPit = QStringLiteral("Server does not support Point-in-time Recovery");
const QString kSnapshotsSyncOff
    = QStringLiteral("Synchronization for this Space is currently disabled");
const QString kSnapshotsRights = QStringLiteral("Insufficient rights");
const QString kSnapshotsServerOff
    = QStringLiteral("Point-in-time snapshots are disabled on the server");
const QString kSnapshotsInProgress = QStringLiteral("Snapshot recovery already in progress");
const QString kSnapshotsNoPreview = QStringLiteral("Space is not in snapshot-preview mode");
const QString kSnapshotsRetention
    = QStringLiteral("Snapshot recovery not allowed due to data retention policy");
const QString kSnapshotsInactive = QStringLiteral("Space needs to be active");
const QString kSnapshotsDepot = QStringLiteral("Depot storage limit reached");
const QString kSnapshotsOffline = QStringLiteral("Space is offline");
const QString kSnapshotsAutomatic
    = QStringLiteral("An automatic snapshot is currently being created, manual snapshot creation "
                     "is temporarily disabled");
const QString kSnapshotsMoreRecent = QStringLiteral("There is already a more recent snapshot");

// Derives times and size from the ID, so that a test can work out the expected values. ID 2 gives
// a creation time of 1800000002000 ms, a modification time 30 seconds later and a size of 200.
ATransfer::CSpacePITSnapshotData snapshotsRecord(
    quint64 id, const QString &logPosition, quint32 flags = 0)
{
    ATransfer::CSpacePITSnapshotData snapshot;
    snapshot.mSnapshotID = id;
    snapshot.mCreated = QDateTime::fromMSecsSinceEpoch(1800000000000 + qint64(id) * 1000, Qt::UTC);
    snapshot.mModified = snapshot.mCreated.addSecs(30);
    snapshot.mLogPosition = logPosition;
    snapshot.mSnapshotLogPosition = QStringLiteral("0_0");
    // A record with 0x1 here is listed with isUserCreated true, one with 0 with false;
    // listInKeyOrder() checks both.
    snapshot.mFlags = flags;
    snapshot.mSize = qint64(id) * 100;
    return snapshot;
}

} // namespace

// The point-in-time snapshot functions over loopback with a real "api"
// session, on Spaces of a real database; the Space's server calls go to the
// recording call double.
class TestSnapshots : public QObject
{
    Q_OBJECT

private:
    // A member of the test object and not of a single test, because the agent started once in
    // initTestCase() keeps its home here for the whole run.
    QTemporaryDir m_Home;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CApiTestClient> m_Client;
    std::unique_ptr<CFakeHostCalls> m_Server;
    // Set by space(). cleanup() has to drop this reference before it destroys the fixture that
    // created the Space.
    QSharedPointer<CSpace> m_Space;

    // Needs a successful space() or previewSpace() first; m_Space is null until then.
    quint32 spaceID() const { return m_Space->getSpaceID(); }

    // A Space "Team" in the state the conditions describe, on a server of
    // `hostVersion`; its message log position is "5_0".
    bool space(int conditions, const QString &hostVersion = QStringLiteral("3.7.5"))
    {
        // Whatever addSpace() takes as an option is collected first. The remaining conditions need
        // the finished Space and are applied to it further down.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Team");
        options.hostServerVersion = hostVersion;
        if (conditions & SnapshotsDav)
            options.url = QStringLiteral("davs://127.0.0.1:8443/dav/Team/");
        if (conditions & SnapshotsNotAdmin) {
            options.localRights = 0x541;
            options.localOwner = false;
        }
        // The first matching bit wins. Without one of them the fixture's own phase stays, which
        // the rows with no conditions rely on to be an active one.
        if (conditions & SnapshotsArchived)
            options.phase = CSpace::P_ARCHIVED;
        else if (conditions & SnapshotsPreview)
            options.phase = CSpace::P_PIT_RECOVERED;
        else if (conditions & SnapshotsImportPhase)
            options.phase = CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS;
        // Added to the fixture's default flags rather than replacing them.
        if (conditions & SnapshotsDeleteGuard)
            options.flags |= CSpace::SF_DataRetentionDeleteGuard;
        m_Space = m_Fixture->addSpace(options);
        if (!m_Space)
            return false;
        // The column is overwritten and not extended, and the statement has no WHERE, so every
        // host row ends up with exactly this value.
        const int hostFlags
            = (conditions & SnapshotsNoPitFlag) ? 0 : int(CDBHostFlag::PITSnapshots);
        if (!CDBTestDatabase::exec(QStringLiteral("UPDATE tbl_host SET Flags = %1").arg(hostFlags)))
            return false;
        // The UPDATE went past the manager, so the host rows must be read again before the Space
        // can see the changed flag.
        m_Fixture->manager()->refreshHostInfosFromDB();

        m_Space->setTransferEnabled(!(conditions & SnapshotsTransfersOff));
        // The next conditions are written straight into the Space's private data. A row thus needs
        // no running recovery, full depot or lost connection to get the matching state.
        CSpacePrivate &data = CSpaceTestAccess::data(*m_Space);
        if (conditions & SnapshotsRecoveryRequested)
            data.m_RecoverPointInTimeSnapshotRequested.store(true);
        if (conditions & SnapshotsDepotFull)
            data.m_SpaceStatus[CSpace::SST_HostServer]
                = ATransfer::HostServerStatus(ATransfer::OutOfDiskSpace);
        // Replaces the whole error set, so being offline is the only error the Space reports.
        if (conditions & SnapshotsOffline)
            data.m_Errors = CSpace::Errors(CSpace::E_PollOffline);
        if (conditions & SnapshotsAutoSnapshot)
            data.m_SnapshotRequested.store(true);
        // The settings belong to the kernel and outlive the fixture. cleanup() sets the value back
        // to "true", otherwise later tests would run with it off.
        if (conditions & SnapshotsCreateSettingOff)
            CKernel::sSettings()->setSetting(CSetting::ENABLE_CREATE_SNAPSHOT, "false");
        // "5_0" is the mark that other positions in these tests are measured against: a server
        // snapshot at "9_0" is more recent, a local snapshot at "2_0" has messages after it.
        if (!m_Space->setLogPosition(
                CTransferTypes::DB_TRANSFERIN_MESSAGE, QStringLiteral("5_0"), true, nullptr))
            return false;
        if (conditions & SnapshotsNewerPit) {
            // The answer has to be queued before the refresh that fetches it. Its position "9_0"
            // lies beyond the Space's "5_0", which makes creating another snapshot pointless for
            // the check.
            m_Server->queueSnapshots(true, {snapshotsRecord(3, QStringLiteral("9_0"))});
            if (!m_Space->refreshPointInTimeRecoverySnapshots())
                return false;
        }
        // The refresh above may have left a listSnap call. Without clearing it, tests that expect
        // an empty journal would fail on the preparation.
        m_Server->clearJournal();
        return true;
    }

    // A Space previewing its snapshot 4, which the server lists.
    bool previewSpace(bool selectSnapshot)
    {
        if (!space(SnapshotsPreview))
            return false;
        // Both positions lie before the Space's "5_0", so neither snapshot counts as more recent.
        m_Server->queueSnapshots(true,
            {snapshotsRecord(2, QStringLiteral("3_0")), snapshotsRecord(4, QStringLiteral("4_0"))});
        // Loads the list first, so that snapshot 4 is known to the Space when it is selected
        // below.
        if (!m_Space->refreshPointInTimeRecoverySnapshots())
            return false;
        // With false the Space is in the preview phase but has no current snapshot, the case
        // commitWithoutSelectedSnapshot() needs.
        if (selectSnapshot && !m_Space->setCurrentPointInTimeRecoverySnapshotInfoInDB(4))
            return false;
        m_Server->clearJournal();
        return true;
    }

    // Sends the request for m_Space. The insert replaces a spaceId the caller passed, so tests of
    // a wrong or missing ID must call m_Client->postJson() themselves. The map is taken by value
    // and the caller's copy stays unchanged.
    CApiTestReply post(const QString &function, QVariantMap parameters = QVariantMap()) const
    {
        parameters.insert(QStringLiteral("spaceId"), spaceID());
        return m_Client->postJson(function, parameters);
    }

    // Joins code and message into one string, such as "3 Insufficient rights", so that a single
    // comparison covers both. A reply without an error gives an empty string.
    static QString errorOf(const CApiTestReply &reply)
    {
        return reply.error() == 0
            ? QString()
            : QStringLiteral("%1 %2").arg(reply.error()).arg(reply.errorMessage());
    }

    // The body must be exactly {"result": true}; a further key in it counts as a failure too.
    static bool succeeded(const CApiTestReply &reply)
    {
        return reply.status == 200 && reply.map() == QVariantMap {{QStringLiteral("result"), true}};
    }

    // Keeps the order of the reply, which lets a test check the sorting. An entry without an id
    // appears as 0 instead of being skipped.
    static QList<quint64> listedIDs(const CApiTestReply &reply)
    {
        QList<quint64> ids;
        for (const QVariant &entry : reply.json.toList())
            ids << entry.toMap().value(QStringLiteral("id")).toULongLong();
        return ids;
    }

private slots:
    // The agent is started once for all tests; everything a test may change is set up in init().
    void initTestCase()
    {
        QVERIFY(m_Home.isValid());
        QVERIFY(CApiTestClient::startAgent(m_Home.path()));
    }

    // The order matters: the login needs the registration that the fixture created, and the client
    // is made after the login.
    void init()
    {
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        LoginTestUtil::logInRegistration(m_Fixture->registrationID());
        m_Client.reset(new CApiTestClient);
        QVERIFY(m_Client->hasSession());
        m_Server.reset(new CFakeHostCalls);
        // Makes checkSnapshotAction() callable from outside. The reason is returned as an ordinary
        // result, so a refused action is still a successful request here. A missing spaceId
        // becomes 0 and a missing action -1.
        CJsonApi::setFunctionForTesting(kSnapshotsProbe, CJsonApi::FA_Session, [](CJsonApi *api) {
            const unsigned int id
                = api->getParameter<unsigned int>(QStringLiteral("spaceId")).valueOr(0);
            const int action = api->getParameter<int>(QStringLiteral("action")).valueOr(-1);
            return pure(
                api->getSpaceNoLockByID(id, [api, action](const QSharedPointer<CSpace> &space) {
                    QVariantMap map;
                    map.insert(QStringLiteral("reason"),
                        api->checkSnapshotAction(space, CJsonApi::SnapshotAction(action)));
                    return QVariant(map);
                }));
        });
    }

    // Qt Test runs this after a failed row as well, so neither the probe nor a changed setting
    // reaches the next one. The Space reference goes before the fixture.
    void cleanup()
    {
        CJsonApi::removeFunctionForTesting(kSnapshotsProbe);
        CKernel::sSettings()->setSetting(CSetting::ENABLE_CREATE_SNAPSHOT, "true");
        m_Server.reset();
        m_Client.reset();
        m_Space.clear();
        m_Fixture.reset();
    }

    // ---- The rules of the check, in order -----------------------------------------

    void ruleTable_data()
    {
        // Many rows also break a later rule, so the expected reason proves the order of the rules
        // as well. "2 create" turns transfers off and takes the administrator rights away: the
        // answer must be the disabled synchronization, not the missing rights. The last column
        // tells whether the text is translated with the "SPACEFOLDER" disambiguation.
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("conditions");
        QTest::addColumn<QString>("hostVersion");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("spaceFolder");

        // Held as int because the table column is an int; the probe casts the number back to the
        // enum.
        const int settings = CJsonApi::SA_ChangeSettings;
        const int create = CJsonApi::SA_Create;
        const int restore = CJsonApi::SA_Restore;
        const int remove = CJsonApi::SA_Delete;
        const int commit = CJsonApi::SA_Commit;
        const QString current = QStringLiteral("3.7.5");

        // Rule 1: no KMPv3, or a server below 3.7; nothing after it counts.
        QTest::newRow("1 WebDAV create")
            << create << (SnapshotsDav | SnapshotsTransfersOff | SnapshotsNotAdmin) << current
            << kSnapshotsNoPit << false;
        QTest::newRow("1 3.6.9 restore") << restore << int(SnapshotsNotAdmin)
                                         << QStringLiteral("3.6.9") << kSnapshotsNoPit << false;
        // The minor number 9 is above 7, yet the major number 2 decides, so comparing minor
        // numbers alone would wrongly let this server through.
        QTest::newRow("1 2.9.9 settings")
            << settings << 0 << QStringLiteral("2.9.9") << kSnapshotsNoPit << false;
        // The lowest version that passes rule 1. The disabled transfers then give the reason of
        // rule 2, which shows that the check went on.
        QTest::newRow("1 3.7.0 reached later rules")
            << create << int(SnapshotsTransfersOff) << QStringLiteral("3.7.0") << kSnapshotsSyncOff
            << true;
        // The counterpart of 2.9.9: minor 0 is below 7, but major 4 is enough.
        QTest::newRow("1 4.0.0 allowed")
            << create << 0 << QStringLiteral("4.0.0") << QString() << false;
        // Rule 2: transfers off.
        QTest::newRow("2 create") << create << (SnapshotsTransfersOff | SnapshotsNotAdmin)
                                  << current << kSnapshotsSyncOff << true;
        // The preview phase would satisfy rule 6, so only the disabled transfers can cause this
        // refusal.
        QTest::newRow("2 commit") << commit << (SnapshotsTransfersOff | SnapshotsPreview) << current
                                  << kSnapshotsSyncOff << true;
        // Rule 3: not an administrator.
        QTest::newRow("3 delete") << remove << (SnapshotsNotAdmin | SnapshotsNoPitFlag) << current
                                  << kSnapshotsRights << false;
        QTest::newRow("3 settings")
            << settings << int(SnapshotsNotAdmin) << current << kSnapshotsRights << false;
        // Rule 4: the server offers no snapshots.
        QTest::newRow("4 settings") << settings << (SnapshotsNoPitFlag | SnapshotsArchived)
                                    << current << kSnapshotsServerOff << false;
        // The requested recovery would be refused by rule 5, but the missing server support is
        // reported first.
        QTest::newRow("4 restore") << restore << (SnapshotsNoPitFlag | SnapshotsRecoveryRequested)
                                   << current << kSnapshotsServerOff << false;
        // Rule 5: restoring; rules 6 to 8 are not reached.
        QTest::newRow("5 archived") << restore << (SnapshotsArchived | SnapshotsRecoveryRequested)
                                    << current << kSnapshotsSyncOff << true;
        // The delete guard matters for committing only, so a restore reports the running recovery
        // and not the retention policy.
        QTest::newRow("5 recovery requested")
            << restore << (SnapshotsRecoveryRequested | SnapshotsDeleteGuard) << current
            << kSnapshotsInProgress << false;
        // A restore may start from the preview, and neither a full depot nor an offline Space
        // stops it; those two only block creating.
        QTest::newRow("5 allowed in preview")
            << restore << (SnapshotsPreview | SnapshotsDepotFull | SnapshotsOffline) << current
            << QString() << false;
        // Rule 6: committing needs the preview; rule 7 is not reached.
        QTest::newRow("6 active") << commit << 0 << current << kSnapshotsNoPreview << true;
        QTest::newRow("6 archived")
            << commit << int(SnapshotsArchived) << current << kSnapshotsNoPreview << true;
        // The Space is not active here, so rule 7 would refuse with "Space needs to be active" if
        // it were applied to a commit.
        QTest::newRow("6 allowed, rule 7 skipped")
            << commit << (SnapshotsPreview | SnapshotsDepotFull | SnapshotsOffline) << current
            << QString() << false;
        // Rule 7: every other action needs an active Space.
        QTest::newRow("7 settings in preview")
            << settings << int(SnapshotsPreview) << current << kSnapshotsInactive << true;
        QTest::newRow("7 create archived")
            << create << int(SnapshotsArchived) << current << kSnapshotsInactive << true;
        QTest::newRow("7 delete in preview")
            << remove << int(SnapshotsPreview) << current << kSnapshotsInactive << true;
        // Sets at once the conditions that stop creating, deleting or committing. Changing the
        // settings asks for the active phase only and passes.
        QTest::newRow("7 settings allowed")
            << settings
            << (SnapshotsDepotFull | SnapshotsOffline | SnapshotsRecoveryRequested
                   | SnapshotsDeleteGuard | SnapshotsNewerPit)
            << current << QString() << false;
        // The import phase counts as active for rule 7; the create row with the same condition
        // further down expects this too.
        QTest::newRow("7 settings importing")
            << settings << int(SnapshotsImportPhase) << current << QString() << false;
        // Creating has its own order of reasons: depot full, offline, automatic snapshot, more
        // recent snapshot. This row and the next two each set their own condition together with
        // the following one, and the earlier one must win.
        QTest::newRow("7 create depot full") << create << (SnapshotsDepotFull | SnapshotsOffline)
                                             << current << kSnapshotsDepot << false;
        QTest::newRow("7 create offline") << create << (SnapshotsOffline | SnapshotsAutoSnapshot)
                                          << current << kSnapshotsOffline << true;
        QTest::newRow("7 create automatic snapshot")
            << create << (SnapshotsAutoSnapshot | SnapshotsNewerPit) << current
            << kSnapshotsAutomatic << false;
        // With the create setting off, a requested local snapshot no longer blocks a manual one.
        // The same request with the setting on is refused in the row above.
        QTest::newRow("7 create automatic snapshot, setting off")
            << create << (SnapshotsAutoSnapshot | SnapshotsCreateSettingOff) << current << QString()
            << false;
        // The last snapshot stands at "9_0" and the Space at "5_0", so a new one would be older
        // than what the server already has.
        QTest::newRow("7 create more recent snapshot")
            << create << int(SnapshotsNewerPit) << current << kSnapshotsMoreRecent << false;
        // A delete guard and a requested recovery hold back other actions, but not creating.
        QTest::newRow("7 create allowed")
            << create << (SnapshotsDeleteGuard | SnapshotsRecoveryRequested) << current << QString()
            << false;
        QTest::newRow("7 create importing")
            << create << int(SnapshotsImportPhase) << current << QString() << false;
        // Deleting looks at the requested recovery; the full depot set with it must not supply the
        // reason.
        QTest::newRow("7 delete recovery requested")
            << remove << (SnapshotsRecoveryRequested | SnapshotsDepotFull) << current
            << kSnapshotsInProgress << false;
        QTest::newRow("7 delete allowed")
            << remove << (SnapshotsDepotFull | SnapshotsOffline | SnapshotsNewerPit) << current
            << QString() << false;
        // A bare number in place of the five actions above. On an active Space it gets no reason,
        // although the full depot would stop creating and the requested recovery would stop
        // deleting.
        QTest::newRow("7 another action") << 9 << (SnapshotsDepotFull | SnapshotsRecoveryRequested)
                                          << current << QString() << false;
        // Three conditions meet: the preview satisfies rule 6, and the request already made is
        // reported before the delete guard of rule 8.
        QTest::newRow("6 commit requested already")
            << commit << (SnapshotsPreview | SnapshotsRecoveryRequested | SnapshotsDeleteGuard) << current
            << kSnapshotsInProgress << false;
        // Rule 8: committing under a delete guard.
        QTest::newRow("8 commit guarded") << commit << (SnapshotsPreview | SnapshotsDeleteGuard)
                                          << current << kSnapshotsRetention << false;
    }

    void ruleTable()
    {
        QFETCH(int, action);
        QFETCH(int, conditions);
        QFETCH(QString, hostVersion);
        QFETCH(QString, reason);
        QFETCH(bool, spaceFolder);
        QVERIFY(space(conditions, hostVersion));
        // Remembered so that the end of the test can show that asking did not move the Space to
        // another phase.
        const CSpace::Phase phase = m_Space->getPhase();
        // Has to exist before the request, since it records the texts looked up while the reply is
        // made.
        CRecordingTranslator translator;
        const CApiTestReply reply = m_Client->postJson(kSnapshotsProbe,
            QVariantMap {
                {QStringLiteral("spaceId"), spaceID()}, {QStringLiteral("action"), action}});
        // The probe delivers a refusal as its result, so an error here means that the probe call
        // itself failed.
        QCOMPARE(errorOf(reply), QString());
        QCOMPARE(reply.map().value(QStringLiteral("reason")).toString(), reason);
        if (!reason.isEmpty()) {
            bool asked = false;
            // Lookups of other contexts or texts are passed over. Each lookup of the expected
            // reason must carry the disambiguation the row names.
            for (const CRecordingTranslator::Call &call : translator.calls()) {
                if (call.context != QLatin1String("CJsonApi") || call.source != reason)
                    continue;
                asked = true;
                QCOMPARE(
                    call.disambiguation, spaceFolder ? QStringLiteral("SPACEFOLDER") : QString());
            }
            // Without this the loop would also pass if the reason had never been looked up for
            // translation.
            QVERIFY(asked);
        }
        // The check changes nothing.
        QCOMPARE(m_Space->getPhase(), phase);
        // The check decides from what the Space already knows; a call to the server would show up
        // here.
        QVERIFY(m_Server->journal().isEmpty());
    }

    // ---- What every function answers on a server without snapshots --------------

    void unsupportedServer_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<int>("conditions");
        QTest::addColumn<QString>("hostVersion");
        // Each function gets two rows with one cause each: WebDAV with a version that would be
        // high enough, and a KMPv3 server just below 3.7.
        for (const char *function :
            {"getSnapshots", "createSnapshot", "commitCurrentSnapshot", "deleteSnapshot"}) {
            QTest::addRow("%s WebDAV", function)
                << QString::fromLatin1(function) << int(SnapshotsDav) << QStringLiteral("3.7.5");
            QTest::addRow("%s 3.6.9", function)
                << QString::fromLatin1(function) << 0 << QStringLiteral("3.6.9");
        }
    }

    void unsupportedServer()
    {
        QFETCH(QString, function);
        QFETCH(int, conditions);
        QFETCH(QString, hostVersion);
        QVERIFY(space(conditions, hostVersion));
        const CApiTestReply reply = post(function, {{QStringLiteral("snapshotId"), 3}});
        // The reason of rule 1 arrives as error 3. It applies to getSnapshots as well, though
        // listing skips the rules on rights, transfers and phase.
        QCOMPARE(errorOf(reply), QStringLiteral("3 ") + kSnapshotsNoPit);
        QVERIFY(m_Server->journal().isEmpty());
    }

    void missingSpaceId_data()
    {
        // An ID of 0 is answered like a missing one with error 20, while an ID that no Space has
        // gets error 40 with the number in its text.
        QTest::addColumn<QString>("function");
        QTest::addColumn<QVariantMap>("parameters");
        QTest::addColumn<QString>("error");
        const QString missing = QStringLiteral("20 Missing Parameter: 'id'");
        for (const char *function :
            {"getSnapshots", "createSnapshot", "commitCurrentSnapshot", "deleteSnapshot"}) {
            QTest::addRow("%s without spaceId", function)
                << QString::fromLatin1(function) << QVariantMap {{QStringLiteral("snapshotId"), 4}}
                << missing;
            QTest::addRow("%s spaceId 0", function)
                << QString::fromLatin1(function)
                << QVariantMap {{QStringLiteral("spaceId"), 0}, {QStringLiteral("snapshotId"), 4}}
                << missing;
            QTest::addRow("%s unknown", function) << QString::fromLatin1(function)
                                                  << QVariantMap {{QStringLiteral("spaceId"), 4711},
                                                         {QStringLiteral("snapshotId"), 4}}
                                                  << QStringLiteral("40 Unknown Space: 4711");
        }
    }

    void missingSpaceId()
    {
        QFETCH(QString, function);
        QFETCH(QVariantMap, parameters);
        QFETCH(QString, error);
        // A valid Space exists, so a request that fell back to some Space instead of failing would
        // be noticed.
        QVERIFY(space(0));
        // Sent directly, because post() would put the valid spaceId over the one from the row.
        const CApiTestReply reply = m_Client->postJson(function, parameters);
        QCOMPARE(errorOf(reply), error);
        QVERIFY(m_Server->journal().isEmpty());
    }

    // ---- getSnapshots ---------------------------------------------------------------

    void listInKeyOrder()
    {
        // Listing needs none of the rights and states that changing needs.
        QVERIFY(space(
            SnapshotsNotAdmin | SnapshotsNoPitFlag | SnapshotsTransfersOff | SnapshotsArchived));
        // Queued as 9, 2, 5, so that the ascending order expected below cannot come from the
        // server's order.
        m_Server->queueSnapshots(true,
            {snapshotsRecord(9, QStringLiteral("9_0")),
                snapshotsRecord(2, QStringLiteral("2_0"), 0x1),
                snapshotsRecord(5, QStringLiteral("5_0"))});
        const CApiTestReply reply = m_Client->get(
            QStringLiteral("getSnapshots"), QStringLiteral("spaceId=%1").arg(spaceID()).toLatin1());
        QCOMPARE(errorOf(reply), QString());
        QCOMPARE(listedIDs(reply), (QList<quint64> {2, 5, 9}));
        // A single call: the list is fetched from the server for the request itself.
        QCOMPARE(m_Server->callNames(), QStringList {QStringLiteral("listSnap")});

        const QVariantMap first = reply.json.toList().value(0).toMap();
        // A QVariantMap sorts its keys, so this comparison proves which keys exist but not their
        // order in the body. The indexOf() checks further down do that.
        QCOMPARE(first.keys(),
            (QStringList {QStringLiteral("createTime"), QStringLiteral("id"),
                QStringLiteral("isUserCreated"), QStringLiteral("modifyTime"),
                QStringLiteral("size")}));
        QCOMPARE(first.value(QStringLiteral("isUserCreated")).toBool(), true);
        // The first entry is snapshot 2 and its size is 2 * 100.
        QCOMPARE(first.value(QStringLiteral("size")).toLongLong(), 200LL);
        // 1800000000000 + 2 * 1000 ms. Converting to UTC makes the comparison independent of the
        // offset the reply is written with.
        QCOMPARE(
            QDateTime::fromString(first.value(QStringLiteral("createTime")).toString(), Qt::ISODate)
                .toUTC(),
            QDateTime::fromMSecsSinceEpoch(1800000002000, Qt::UTC));
        QCOMPARE(
            reply.json.toList().value(1).toMap().value(QStringLiteral("isUserCreated")).toBool(),
            false);
        // Written in key order.
        const int created = reply.body.indexOf("\"createTime\"");
        // indexOf() gives -1 for a missing key, which would pass the first "less than" below. Once
        // this position is known to be valid, a later key that is missing breaks the chain.
        QVERIFY(created >= 0);
        QVERIFY(created < reply.body.indexOf("\"id\""));
        QVERIFY(reply.body.indexOf("\"id\"") < reply.body.indexOf("\"isUserCreated\""));
        QVERIFY(reply.body.indexOf("\"isUserCreated\"") < reply.body.indexOf("\"modifyTime\""));
        QVERIFY(reply.body.indexOf("\"modifyTime\"") < reply.body.indexOf("\"size\""));
    }

    void emptyList()
    {
        QVERIFY(space(0));
        m_Server->queueSnapshots(true, {});
        const CApiTestReply reply = post(QStringLiteral("getSnapshots"));
        QCOMPARE(errorOf(reply), QString());
        // No snapshots must still give a JSON array and not null or an error; trimmed() allows for
        // white space around it.
        QCOMPARE(reply.body.trimmed(), QByteArray("[]"));
    }

    void failedRefresh()
    {
        QVERIFY(space(0));
        m_Server->queueSnapshots(true, {snapshotsRecord(2, QStringLiteral("2_0"))});
        // Fills the Space's list first. The failure queued next must then be reported as an error,
        // rather than the known snapshot 2 being returned as if it were current.
        QVERIFY(m_Space->refreshPointInTimeRecoverySnapshots());
        m_Server->queueFailure(QStringLiteral("listSnap"));
        const CApiTestReply reply = post(QStringLiteral("getSnapshots"));
        QCOMPARE(errorOf(reply), QStringLiteral("1 Failed to refresh Snapshot list"));
        QVERIFY(reply.status >= 400);
    }

    // ---- createSnapshot --------------------------------------------------------------

    void createRefused_data()
    {
        QTest::addColumn<int>("conditions");
        QTest::addColumn<QString>("error");
        QTest::newRow("not an administrator")
            << int(SnapshotsNotAdmin) << QStringLiteral("3 ") + kSnapshotsRights;
        QTest::newRow("more recent snapshot")
            << int(SnapshotsNewerPit) << QStringLiteral("3 ") + kSnapshotsMoreRecent;
        QTest::newRow("automatic snapshot")
            << int(SnapshotsAutoSnapshot) << QStringLiteral("3 ") + kSnapshotsAutomatic;
        QTest::newRow("in preview")
            << int(SnapshotsPreview) << QStringLiteral("3 ") + kSnapshotsInactive;
    }

    void createRefused()
    {
        QFETCH(int, conditions);
        QFETCH(QString, error);
        QVERIFY(space(conditions));
        // An accepted request can be stored as phase options, as createThroughLocalSnapshot()
        // shows. A refused one must leave them alone, or a snapshot could still follow later.
        const QFlags<CSpace::PhaseOption> options = m_Space->getPhaseOptions();
        const CApiTestReply reply = post(QStringLiteral("createSnapshot"));
        QCOMPARE(errorOf(reply), error);
        QVERIFY(m_Server->journal().isEmpty());
        QCOMPARE(m_Space->getPhaseOptions(), options);
    }

    void createThroughLocalSnapshot()
    {
        QVERIFY(space(0));
        // Messages arrived since the last local snapshot.
        QVERIFY(m_Space->setMostRecentSnapshotSpaceLogPosition(QStringLiteral("2_0")));
        const QFlags<CSpace::PhaseOption> before = m_Space->getPhaseOptions();
        // Makes sure that the option found after the request was set by the request.
        QVERIFY(!before.testFlag(CSpace::PF_ForceCreateSnapshot));
        const CApiTestReply reply = post(QStringLiteral("createSnapshot"));
        QCOMPARE(errorOf(reply), QString());
        QVERIFY(succeeded(reply));
        QCOMPARE(m_Space->getPhase(), CSpace::P_ACTIVE);
        // The request is only noted: the two options for the local and the point-in-time snapshot
        // are added and no other option changes.
        QCOMPARE(m_Space->getPhaseOptions(),
            before | CSpace::PF_ForceCreateSnapshot | CSpace::PF_ForceCreatePitSnapshot);
        // The answer came before any snapshot exists: the server was not asked.
        QVERIFY(m_Server->journal().isEmpty());
        QVERIFY(m_Space->getPITRecoverySnapshots().isEmpty());
    }

    void createDirectly_data()
    {
        // The cases in which no local snapshot has to come first, so the server is asked within
        // the request. The Space stands at "5_0": a local snapshot at "5_0" or "7_0" leaves
        // nothing new to cover. The one at "2_0" would, but there the setting is off.
        QTest::addColumn<int>("conditions");
        QTest::addColumn<QString>("localSnapshot");
        QTest::newRow("setting off") << int(SnapshotsCreateSettingOff) << QStringLiteral("2_0");
        QTest::newRow("no local snapshot") << 0 << QString();
        QTest::newRow("nothing since the local snapshot") << 0 << QStringLiteral("5_0");
        QTest::newRow("local snapshot ahead") << 0 << QStringLiteral("7_0");
    }

    void createDirectly()
    {
        QFETCH(int, conditions);
        QFETCH(QString, localSnapshot);
        QVERIFY(space(conditions));
        // Skipped for the row "no local snapshot", where the Space must not have a position at
        // all.
        if (!localSnapshot.isEmpty())
            QVERIFY(m_Space->setMostRecentSnapshotSpaceLogPosition(localSnapshot));
        const QFlags<CSpace::PhaseOption> before = m_Space->getPhaseOptions();
        m_Server->queueNewSnapshot(true, snapshotsRecord(6, QStringLiteral("5_0"), 0x1));
        const CApiTestReply reply = post(QStringLiteral("createSnapshot"));
        QCOMPARE(errorOf(reply), QString());
        QVERIFY(succeeded(reply));
        // Only newSnap and no listSnap: the record the server returned is put into the Space's
        // list without fetching the list again.
        QCOMPARE(m_Server->callNames(), QStringList {QStringLiteral("newSnap")});
        QCOMPARE(m_Space->getPITRecoverySnapshots().keys(), QList<quint64> {6});
        // Unchanged options show that the way through a local snapshot was not taken in addition.
        QCOMPARE(m_Space->getPhaseOptions(), before);
    }

    void createFailsOnTheServer()
    {
        // With the setting off the server is asked directly, so the queued failure hits this very
        // request.
        QVERIFY(space(SnapshotsCreateSettingOff));
        m_Server->queueFailure(QStringLiteral("newSnap"));
        const CApiTestReply reply = post(QStringLiteral("createSnapshot"));
        QCOMPARE(errorOf(reply), QStringLiteral("3 Unknown error"));
        QVERIFY(m_Space->getPITRecoverySnapshots().isEmpty());
    }

    // ---- commitCurrentSnapshot -------------------------------------------------------

    void commitOnActiveSpace()
    {
        QVERIFY(space(0));
        const CApiTestReply reply = post(QStringLiteral("commitCurrentSnapshot"));
        QCOMPARE(errorOf(reply), QStringLiteral("3 ") + kSnapshotsNoPreview);
        // A refused commit must not leave a request behind that would be carried out later.
        QVERIFY(!m_Space->isRecoverPointInTimeSnapshotRequested());
    }

    void commitWithoutSelectedSnapshot()
    {
        // The phase alone satisfies the rules of the check; the missing selection is found
        // afterwards and has error code 21 instead of 3.
        QVERIFY(previewSpace(false));
        const CApiTestReply reply = post(QStringLiteral("commitCurrentSnapshot"));
        QCOMPARE(errorOf(reply), QStringLiteral("21 No snapshot selected for this Space"));
        QVERIFY(!m_Space->isRecoverPointInTimeSnapshotRequested());
    }

    void commitRequestsTheRecovery()
    {
        QVERIFY(previewSpace(true));
        const CApiTestReply reply = post(QStringLiteral("commitCurrentSnapshot"));
        QCOMPARE(errorOf(reply), QString());
        QVERIFY(succeeded(reply));
        // Only requested: the phase task carries it out later.
        QVERIFY(m_Space->isRecoverPointInTimeSnapshotRequested());
        QCOMPARE(m_Space->getPhase(), CSpace::P_PIT_RECOVERED);
        // The restore call to the server is not part of answering the request.
        QVERIFY(m_Server->calls(QStringLiteral("restSnap")).isEmpty());
        // Asked again meanwhile: refused, the request stays as it is.
        const CApiTestReply again = post(QStringLiteral("commitCurrentSnapshot"));
        QCOMPARE(errorOf(again), QStringLiteral("3 ") + kSnapshotsInProgress);
        QVERIFY(m_Space->isRecoverPointInTimeSnapshotRequested());
    }

    // ---- deleteSnapshot ---------------------------------------------------------------

    void deleteSnapshot()
    {
        QVERIFY(space(0));
        // The list as the server gives it after the deletion. Snapshot 4 was never loaded into the
        // Space, so deleting does not depend on the local list knowing it.
        m_Server->queueSnapshots(true, {snapshotsRecord(2, QStringLiteral("2_0"))});
        const CApiTestReply reply
            = post(QStringLiteral("deleteSnapshot"), {{QStringLiteral("snapshotId"), 4}});
        QCOMPARE(errorOf(reply), QString());
        QVERIFY(succeeded(reply));
        // The order counts: a list fetched before the deletion would still contain the deleted
        // snapshot.
        QCOMPARE(m_Server->callNames(),
            (QStringList {QStringLiteral("delSnap"), QStringLiteral("listSnap")}));
        // Index 4, the fifth recorded argument, holds the ID of the snapshot to delete.
        QCOMPARE(
            m_Server->calls(QStringLiteral("delSnap")).first().args.value(4).toULongLong(), 4ULL);
        QCOMPARE(m_Space->getPITRecoverySnapshots().keys(), QList<quint64> {2});
    }

    void deleteRefused_data()
    {
        QTest::addColumn<int>("conditions");
        // A QVariant column takes the plain int 4 as well as the 64-bit 0x100000004. The lower 32
        // bits of the latter are 4, so cutting it off would delete an existing snapshot.
        QTest::addColumn<QVariant>("snapshotId");
        QTest::addColumn<QString>("error");
        QTest::newRow("recovery requested") << int(SnapshotsRecoveryRequested) << QVariant(4)
                                            << QStringLiteral("3 ") + kSnapshotsInProgress;
        QTest::newRow("not an administrator")
            << int(SnapshotsNotAdmin) << QVariant(4) << QStringLiteral("3 ") + kSnapshotsRights;
        QTest::newRow("server refuses") << 0 << QVariant(4) << QStringLiteral("3 Unknown error");
        // IDs are 32 bits on the server: this one must not reach snapshot 4.
        QTest::newRow("beyond 32 bits")
            << 0 << QVariant(Q_UINT64_C(0x100000004))
            << QStringLiteral("21 Invalid Parameter: 'snapshotId' = 4294967300");
    }

    void deleteRefused()
    {
        QFETCH(int, conditions);
        QFETCH(QVariant, snapshotId);
        QFETCH(QString, error);
        QVERIFY(space(conditions));
        // Derived from the expected error: only the row in which the server refuses gets as far as
        // the server, the others must be turned down before.
        const bool serverAsked = error == QLatin1String("3 Unknown error");
        if (serverAsked)
            m_Server->queueFailure(QStringLiteral("delSnap"));
        const CApiTestReply reply
            = post(QStringLiteral("deleteSnapshot"), {{QStringLiteral("snapshotId"), snapshotId}});
        QCOMPARE(errorOf(reply), error);
        // Exactly one call when the server refuses, so the deletion is not tried again; no call at
        // all in the other rows.
        QCOMPARE(m_Server->calls(QStringLiteral("delSnap")).size(), serverAsked ? 1 : 0);
    }
};

// The Q_OBJECT class is defined in this source file, so the generated moc code has to be included
// after it.
KM_TEST_MAIN(TestSnapshots)
#include "tst_snapshots.moc"
