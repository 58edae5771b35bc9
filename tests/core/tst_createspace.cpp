/*
 * Checks how a Space comes into being: made new on a server, made from a folder, joined by
 * invitation or imported from a record. init sets up a fixture, a fake transfer that plays the
 * host server and a server entry whose ID goes into m_ServerID. A test then usually adds a host
 * entry, scripts the server's answer, runs CCreateNewSpace and inspects rows, folder, queued
 * messages and error text. The answer has to be scripted before the creation starts. Later tests
 * cover rollback after failures, access to the server record while the server is being asked, and
 * a process killed inside the transaction.
 */
#include <QtTest>

#include <memory>

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/InvitationMessage.h"
#include "RegServerCom/RegServer.h"
#include "core/CreateNewSpace.h"
#include "core/CreateSpaceData.h"
#include "core/Server.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/UserManager.h"
#include "db/DBHost.h"
#include "db/DBSQLitePlatform.h"
#include "events/Event.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/FakeHostCalls.h"
#include "support/FakeHostTransfer.h"
#include "support/InvitationTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/MemberEventTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestPaths.h"
#include "transfer/NetworkSettings.h"
#include "transfer/Transfer.h"
#include "support/TestMain.h"

namespace {

// Three forms of one address: the server's own URL, the same without its final slash as the key of
// the host entry, and the URL a creation answers with, which adds login and path.
const char kCreateServerUrl[] = "km2://127.0.0.1:8080/";
const char kCreateHostKey[] = "km2://127.0.0.1:8080";
const char kCreateNewSpaceUrl[] = "km2://5001:pw@127.0.0.1:8080/space";
// A hang guard for a thread that reads a server record: it waits only while
// someone holds the record's lock.
const int kCreateReaderWaitMs = 60000;

// Without a condition all rows of the table are counted.
int createCount(const char *table, const QString &where = QString())
{
    return MemberEventTestUtil::rowCount(table, where);
}

// Makes the parent folders first, so a nested path such as sub/notes.txt can be written in one go.
// A short write counts as failure.
bool createWriteFile(const CPath &path, const QByteArray &content)
{
    QDir().mkpath(path.parent().absolutePathAndName());
    QFile file(path.absolutePathAndName());
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Returns the first column of the first row. A failed statement or an empty result gives a marker
// text, so a comparison with "0" or "ok" fails visibly.
QByteArray createScalar(QSqlDatabase &db, const QString &statement)
{
    QSqlQuery query(db);
    if (!query.exec(statement) || !query.next())
        return QByteArray("<failed>");
    return query.value(0).toByteArray();
}

// The marker tells a missing file from an empty one.
QByteArray createReadFile(const CPath &path)
{
    QFile file(path.absolutePathAndName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestCreateSpace : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CFakeHostTransfer> m_Transfer;
    // Made from a raw pointer to m_Transfer, so it has to go before the transfer does, as cleanup
    // takes care of.
    std::unique_ptr<CFakeHostTransferGuard> m_TransferGuard;
    std::unique_ptr<CFakeHostCalls> m_Calls;
    // Folders of the user outside the agent's own ones.
    std::unique_ptr<QTemporaryDir> m_Outside;
    // The server createNew asks. init sets it afresh for every test; a test that adds its own
    // server stores that one's ID here.
    quint32 m_ServerID = 0;

    CPath outside() const { return CPath(m_Outside->path()); }

    CSettings *settings() const { return CKernel::sSettings(); }
    CRegServer *regServer() const { return CKernel::sRegServer(); }
    CSpaceManager *manager() const { return m_Fixture->manager(); }

    // A host entry as a probe of the server would have left it.
    void addHost(const QString &key, const QString &version)
    {
        // insertRow gives 0 on failure. Note that a failing QVERIFY leaves just this helper; the
        // calling test goes on until one of its own checks fails.
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_host"),
                    {{"RegistrationID", m_Fixture->registrationID()}, {"HostName", "127.0.0.1"},
                        {"URL", CSpaceFixture::encrypted(key.toUtf8())}, {"ServerVersion", version}})
            != 0);
        // The row was written directly into the table, so the manager has to read its host entries
        // again to know it.
        manager()->refreshHostInfosFromDB();
    }

    // Queues a successful answer that carries the URL of the new Space. Tests that create a second
    // time script it again first.
    void scriptServer(const QString &url = QLatin1String(kCreateNewSpaceUrl))
    {
        m_Transfer->script(QStringLiteral("createSpace"), true, ATransfer(), {{"url", url}});
    }

    // Fills in the long argument list for an ordinary new Space, so that a test names just what it
    // varies. An empty path puts the Space into the fixture's spaces folder; fromFolder converts
    // the existing folder called name inside path.
    bool createNew(CCreateNewSpace &creator, unsigned int &spaceID, const QString &name = QStringLiteral("Fresh"),
        const CPath &path = CPath(), bool fromFolder = false, CSpace::WebAccess webAccess = CSpace::WA_Default,
        unsigned int retention = 0, bool autoTrash = false, bool *networkError = nullptr)
    {
        return creator.createSpace(name, path, m_ServerID, fromFolder, false, 0, webAccess, CSpace::JM_None,
            retention, autoTrash, false, COptional<bool>(), COptional<bool>(), spaceID, networkError);
    }

    QSharedPointer<CInvitation> invitation(const QString &url = QLatin1String(kCreateNewSpaceUrl))
    {
        return createSpaceInvitation(url, QByteArrayLiteral("JOINEDSPACEGLOBALID0000000000001"));
    }

    // The global ID is a parameter so that knownGlobalIDRefused can offer the ID of a Space that
    // exists already.
    QSharedPointer<CInvitation> createSpaceInvitation(const QString &url, const QByteArray &globalID)
    {
        return InvitationTestUtil::invitation(url, QString::fromLatin1(QByteArray(32, 'k').toBase64()),
            QStringLiteral("1345"),
            {{QStringLiteral("GlobalSpaceID"), QString::fromLatin1(globalID)},
                {QStringLiteral("SpaceName"), QStringLiteral("Invited")},
                {QStringLiteral("OriginalName"), QStringLiteral("Invited")},
                {QStringLiteral("CreationTime"), QStringLiteral("1600000000000")},
                {QStringLiteral("GlobalServerID"), QStringLiteral("SERVERGID")},
                {QStringLiteral("CreatorUserName"), QStringLiteral("carol")},
                {QStringLiteral("CreatorRegServer"), QStringLiteral("reg.example.org")}});
    }

    // Where a Space of this name is expected when the creation is given no path.
    CPath spaceFolder(const QString &name) const { return CPath(m_Fixture->spacesPath()).append(CPath(name)); }

    // No row of the Space in any of the tables the creation writes.
    void verifyNothingStored(const QByteArray &globalID, int hostRows)
    {
        QCOMPARE(createCount("tbl_space", QStringLiteral("GlobalID = '%1'").arg(QString::fromLatin1(globalID))), 0);
        QCOMPARE(createCount("tbl_space"), 0);
        QCOMPARE(createCount("tbl_file"), 0);
        QCOMPARE(createCount("tbl_user"), 0);
        QCOMPARE(createCount("tbl_device"), 0);
        QCOMPARE(createCount("tbl_eventout"), 0);
        // The caller gives the number, because a host entry that was there before has to stay
        // while one added by the failed creation has to go.
        QCOMPARE(createCount("tbl_host"), hostRows);
        // The rows alone are not enough: the manager must not hold the Space in memory either.
        QCOMPARE(manager()->getSpaceCount(), 0);
    }

private slots:
    // Both settings hold for the whole run; cleanup does not take them back.
    void initTestCase()
    {
        CKernel::sSettings()->setIsDaemon();
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
    }

    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Transfer.reset(new CFakeHostTransfer);
        // From here on the creation talks to the fake transfer and not to a network.
        m_TransferGuard.reset(new CFakeHostTransferGuard(m_Transfer.get()));
        m_Calls.reset(new CFakeHostCalls);
        m_Outside.reset(new QTemporaryDir);
        QVERIFY(m_Outside->isValid());
        QVERIFY(settings()->setSetting(CSetting::AGENT_TYPE, "client"));
        // Creating needs at least one kind of server enabled: networkErrorOnlyFromServer turns off
        // four of them and is refused before the server call.
        QVERIFY(settings()->setSetting(CSetting::ENABLE_ENTERPRISE_SERVER, true));
        CSpaceFixture::ServerOptions server;
        server.name = QStringLiteral("Office");
        server.url = QLatin1String(kCreateServerUrl);
        server.globalID = "SERVERGID";
        // createsNewSpace finds this value again in the LogPageSize column of the new Space, which
        // shows that it comes from the server record.
        server.logPageSize = 500;
        QSharedPointer<CServer> record = m_Fixture->addServer(server);
        QVERIFY(record);
        m_ServerID = record->getServerID();
        // Messages left from before would spoil the tests that count the queue.
        regServer()->clearQueuedMessagesForTesting();
        // Passed to the server with a creation; createsNewSpace looks for it as argument 11.
        regServer()->setRegServerUserID(77);
    }

    void cleanup()
    {
        m_Calls.reset();
        m_Outside.reset();
        // The guard goes before the object it points to.
        m_TransferGuard.reset();
        m_Transfer.reset();
        // The queue lives in the fixture's database.
        regServer()->clearQueuedMessagesForTesting();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
        CTask::setTasksMayStart(false);
        QVERIFY(LoginTestUtil::setInboxUser(false));
        // The settings are removed and not restored, so the next test starts with what init sets.
        // A test that changes a further setting needs its ID in this list.
        for (CSetting::ID id : {CSetting::AGENT_TYPE, CSetting::ENABLE_ENTERPRISE_SERVER, CSetting::ENABLE_KMPS,
                 CSetting::ENABLE_WEBDAV, CSetting::ENABLE_IMPORT_SERVER, CSetting::ENABLE_LOAD_SNAPSHOT,
                 CSetting::MASTER_USER, CSetting::AUTO_INVITE_USERS, CSetting::DEFAULT_TRASH_EXPIRY,
                 CSetting::ENABLE_DATA_RETENTION, CSetting::ALLOW_WEBACCESS_BY_DEFAULT, CSetting::AUTO_ACCEPT_INVITATION,
                 CSetting::AUTO_ACCEPT_INVITATION_MODE, CSetting::ENABLE_SPACE_WEBACCESS})
            settings()->removeSetting(id);
    }

    // ---- A new Space -------------------------------------------------------

    void createsNewSpace()
    {
        // With a host entry in place the server's version is known, so the creation does not have
        // to ping for it.
        addHost(QLatin1String(kCreateHostKey), QStringLiteral("3.7.5"));
        scriptServer();
        // A proxy whose credentials request the user cancelled: creating a
        // Space asks again, so its next request is pending.
        CNetworkSettings *network = CNetworkSettings::instance();
        const QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example"), 3128);
        // A first request is cancelled, and the same request made again is then ignored. The
        // creation has to lift that: after it the third, identical request must be pending.
        network->onProxyAuthenticationRequired(proxy, QStringLiteral("corp"));
        network->cancelAuthentication();
        network->onProxyAuthenticationRequired(proxy, QStringLiteral("corp"));
        QVERIFY(!network->isAuthRequired());
        // The counter may hold calls from before, so the check further down compares the
        // difference and not the total.
        const int sendBefore = regServer()->scheduleSendInvitationAsapCountForTesting();
        CCreateNewSpace creator;
        QSignalSpy added(&creator, &CCreateNewSpace::doSpaceAdded);
        unsigned int spaceID = 0;
        QVERIFY2(createNew(creator, spaceID), qPrintable(creator.getErrorText()));
        QVERIFY(creator.getErrorText().isEmpty());
        QVERIFY(spaceID != 0);
        QCOMPARE(added.count(), 1);
        QCOMPARE(added.first().first().toUInt(), spaceID);
        network->onProxyAuthenticationRequired(proxy, QStringLiteral("corp"));
        QVERIFY(network->isAuthRequired());
        // The network settings are a shared instance, so the pending request must not reach the
        // next test.
        network->resetAuthentication();

        // One row in P_ACTIVE, its folder and its root record.
        QCOMPARE(createCount("tbl_space"), 1);
        QCOMPARE(MemberEventTestUtil::rowColumn("tbl_space", spaceID, "Phase"), qint64(CSpace::P_ACTIVE));
        // The 500 that init gave the server record.
        QCOMPARE(MemberEventTestUtil::rowColumn("tbl_space", spaceID, "LogPageSize"), 500);
        QVERIFY(QFileInfo(spaceFolder("Fresh").absolutePathAndName()).isDir());
        QCOMPARE(createCount("tbl_file", QStringLiteral("SpaceID = %1").arg(spaceID)), 1);
        // The count above shows that there is one record, this one that it is the right one: the
        // name is a slash and the path is empty. The flags go into the statement in decimal, so
        // 0x85 becomes 133.
        QCOMPARE(createCount("tbl_file",
                     QStringLiteral("SpaceID = %1 AND Name = '/' AND Path = '' AND Flags = %2 AND "
                                    "CurrentVersionIDInFS = 4294967295")
                         .arg(spaceID)
                         .arg(0x85)),
            1);
        // The local user's data, then its join.
        QCOMPARE(MemberEventTestUtil::eventOutTypes(spaceID),
            QList<int>({int(CEventType::ET_SetUserData), int(CEventType::ET_JoinSpace)}));

        QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), spaceID, CSpace::LK_None);
        QVERIFY(space);
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(space->getCompleteLogicalURL(), QString::fromLatin1(kCreateNewSpaceUrl));
        QCOMPARE(space->getGlobalServerID(), QByteArray("SERVERGID"));
        // No path was given, so the Space lies under the fixture's spaces folder by its own name.
        QCOMPARE(space->getSpaceRoot(), spaceFolder("Fresh"));
        QVERIFY(space->getLocalSpaceRootFileID() != 0);
        QVERIFY(space->isEnabled());
        QVERIFY(space->isDecorated());
        // 0x7FF has the lowest eleven bits set. The invitation for the own devices further down
        // must carry the same rights.
        QCOMPARE(space->getLocalUserRights(false), QFlags<CRightMap::ERightFlag>(0x7FF));

        // The server was asked with the user's identity.
        const QList<CFakeHostTransfer::Call> calls = m_Transfer->calls(QStringLiteral("createSpace"));
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().arguments.at(1).toString(), QString::fromLatin1(kCreateServerUrl));
        QCOMPARE(calls.first().arguments.at(5).toString(), QStringLiteral("Fresh"));
        QCOMPARE(calls.first().arguments.at(8).toString(), m_Fixture->userName());
        QCOMPARE(calls.first().arguments.at(11).toUInt(), 77u);
        // False because no retention was asked for; retentionTrashInterval expects the same
        // argument to be true.
        QCOMPARE(calls.first().arguments.at(12).toBool(), false);

        // The own devices are invited to every new Space.
        const auto jobs = regServer()->queuedMessagesForTesting();
        QCOMPARE(jobs.size(), 1);
        // The queue holds different kinds of message through one base pointer. A null result means
        // that something other than an invitation was queued.
        const auto *own = dynamic_cast<const CInvitationMessage *>(jobs.first().data());
        QVERIFY(own);
        QVERIFY(own->invOwnInvitation);
        QVERIFY(own->invIsNewSpace);
        QVERIFY(own->invFutureDevices);
        QVERIFY(!own->invRegisteredDevices);
        QCOMPARE(own->invUserName, m_Fixture->userName());
        QCOMPARE(int(own->invUserRights), 0x7FF);
        QCOMPARE(regServer()->scheduleSendInvitationAsapCountForTesting(), sendBefore + 1);
        const CParcelChangeMap parcels = regServer()->getParcelChanges();
        const QString globalID = QString::fromLatin1(space->getGlobalSpaceID());
        // The changes are keyed by global ID. Checked first, because value() on a missing key
        // would return a default entry and hide the reason for a failure.
        QVERIFY(parcels.contains(globalID));
        QCOMPARE(parcels.value(globalID).action, PA_Insert);
        QVERIFY(parcels.value(globalID).notify);
    }

    // Offers an invitation for a Space that is here already. The refusal must hand back the ID of
    // that Space and leave its files, its row and its phase alone.
    void knownGlobalIDRefused()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Known");
        QSharedPointer<CSpace> known = m_Fixture->addSpace(options);
        QVERIFY(known);
        const CPath file = spaceFolder("Known").append(CPath(QStringLiteral("keep.txt")));
        QVERIFY(createWriteFile(file, "mine"));
        QSharedPointer<CInvitation> inv
            = createSpaceInvitation(QLatin1String(kCreateNewSpaceUrl), known->getGlobalSpaceID());
        QVERIFY(inv);
        CreateSpaceData data;
        data.init(inv, QStringLiteral("Known"), CPath(), CPath(), COptional<bool>(), COptional<bool>());
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        // Set to true beforehand: the refusal happens without the server, so the flag must come
        // back unchanged.
        bool networkError = true;
        QVERIFY(!creator.createSpace(data, spaceID, &networkError));
        QCOMPARE(creator.getErrorText(), QStringLiteral("Space already exists."));
        QCOMPARE(spaceID, known->getSpaceID());
        QVERIFY(networkError);
        QCOMPARE(createReadFile(file), QByteArray("mine"));
        // Compares pointers, so the manager must still hold the same object and not a reloaded
        // copy.
        QCOMPARE(KM_GET_SPACE(manager(), known->getSpaceID(), CSpace::LK_None), known);
        QCOMPARE(known->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(createCount("tbl_space"), 1);
    }

    // With "Invited" and "Invited_1" taken, the join has to land in "Invited_2". Just the folder
    // gets the suffix; the original name stays "Invited", and the file in the first folder is not
    // touched.
    void joinTakesFreeFolderName()
    {
        // Two Spaces hold the name and the first candidate already.
        QVERIFY(m_Fixture->addSpace(QStringLiteral("Invited")));
        QVERIFY(m_Fixture->addSpace(QStringLiteral("Invited_1")));
        QVERIFY(createWriteFile(spaceFolder("Invited").append(CPath(QStringLiteral("a.txt"))), "a"));
        CreateSpaceData data;
        data.init(invitation(), QString(), CPath(), CPath(), COptional<bool>(), COptional<bool>());
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        QVERIFY2(creator.createSpace(data, spaceID, nullptr), qPrintable(creator.getErrorText()));
        QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), spaceID, CSpace::LK_None);
        QVERIFY(space);
        QCOMPARE(space->getSpaceRoot(), spaceFolder("Invited_2"));
        QCOMPARE(space->getOrignalName(), QStringLiteral("Invited"));
        QCOMPARE(createReadFile(spaceFolder("Invited").append(CPath(QStringLiteral("a.txt")))), QByteArray("a"));
        // No server call for a join.
        QVERIFY(m_Transfer->calls(QStringLiteral("createSpace")).isEmpty());
    }

    void unsupportedSchemeRefused_data()
    {
        QTest::addColumn<bool>("join");
        QTest::newRow("join") << true;
        QTest::newRow("new Space") << false;
    }

    // The two ways meet the bad scheme at different points: a join reads it from the invitation, a
    // new Space from the answer of a server that has been asked already. Both must end in the same
    // text and leave nothing behind.
    void unsupportedSchemeRefused()
    {
        QFETCH(bool, join);
        addHost(QLatin1String(kCreateHostKey), QStringLiteral("3.7.5"));
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        bool ok = false;
        if (join) {
            CreateSpaceData data;
            data.init(invitation(QStringLiteral("ftp://5001:pw@127.0.0.1:21/space")), QString(), CPath(), CPath(),
                COptional<bool>(), COptional<bool>());
            ok = creator.createSpace(data, spaceID, nullptr);
        } else {
            scriptServer(QStringLiteral("ftp://5001:pw@127.0.0.1:21/space"));
            ok = createNew(creator, spaceID);
        }
        QVERIFY(!ok);
        QCOMPARE(creator.getErrorText(), QStringLiteral("Your Kavrimond version does not support the Space you wish to "
                                                        "join. Please update to the latest version."));
        QCOMPARE(spaceID, 0u);
        // Nothing at all may be left in the spaces folder, neither a directory nor a file.
        QVERIFY(QDir(m_Fixture->spacesPath().absolutePathAndName())
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                    .isEmpty());
        // The one host row is the entry added at the start.
        verifyNothingStored(QByteArray(), 1);
    }

    // The kinds are 0 for a new Space, 1 for one made from a folder, 2 for a join and 3 for an
    // import from a record. The archived flag takes effect for joins only; an import is expected
    // to be archived with no setting involved.
    void phaseOfNewSpace_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("archived");
        QTest::addColumn<bool>("loadSnapshot");
        QTest::addColumn<int>("phase");
        QTest::newRow("new") << 0 << false << true << int(CSpace::P_ACTIVE);
        QTest::newRow("folder") << 1 << false << true << int(CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS);
        QTest::newRow("join, snapshots") << 2 << false << true << int(CSpace::P_JOINING_FROM_SNAPSHOT);
        QTest::newRow("join") << 2 << false << false << int(CSpace::P_JOINING);
        QTest::newRow("join archived") << 2 << true << true << int(CSpace::P_ARCHIVED);
        QTest::newRow("import") << 3 << true << false << int(CSpace::P_ARCHIVED);
    }

    void phaseOfNewSpace()
    {
        QFETCH(int, kind);
        QFETCH(bool, archived);
        QFETCH(bool, loadSnapshot);
        QFETCH(int, phase);
        addHost(QLatin1String(kCreateHostKey), QStringLiteral("3.7.5"));
        QVERIFY(settings()->setSetting(CSetting::ENABLE_LOAD_SNAPSHOT, loadSnapshot));
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        bool ok = false;
        if (kind == 0 || kind == 1) {
            scriptServer();
            // For kind 1 this is the folder to convert. createNew gets its parent as the path and
            // "Mine" as the name, so the two have to agree.
            const CPath folder = outside().append(CPath(QStringLiteral("Mine")));
            if (kind == 1)
                QVERIFY(createWriteFile(CPath(folder).append(CPath(QStringLiteral("x.txt"))), "x"));
            ok = createNew(creator, spaceID, QStringLiteral("Mine"), kind == 1 ? outside() : CPath(), kind == 1);
        } else if (kind == 2) {
            // The mode below is set to archived in every join row, but it counts only while
            // automatic acceptance is on. That is how one flag switches between joining and
            // archived.
            QVERIFY(settings()->setSetting(CSetting::AUTO_ACCEPT_INVITATION, archived));
            QVERIFY(settings()->setSetting(CSetting::AUTO_ACCEPT_INVITATION_MODE, qint64(CSpace::AAIM_Archived)));
            CreateSpaceData data;
            data.init(invitation(), QString(), CPath(), CPath(), COptional<bool>(), COptional<bool>());
            ok = creator.createSpace(data, spaceID, nullptr);
        } else {
            // An import is described by an XML record and not by an invitation, and the init
            // overload for an element takes it.
            QDomDocument doc;
            doc.setContent(QStringLiteral("<Space><GlobalSpaceID>IMPORTEDSPACE</GlobalSpaceID><SpaceName>Old</SpaceName>"
                                          "<OriginalName>Old</OriginalName><SpaceURL>%1</SpaceURL><SpaceKey>a2V5</SpaceKey></Space>")
                               .arg(QLatin1String(kCreateNewSpaceUrl)));
            CreateSpaceData data;
            data.init(doc.documentElement());
            ok = creator.createSpace(data, spaceID, nullptr);
        }
        QVERIFY2(ok, qPrintable(creator.getErrorText()));
        // Just the low 16 bits are compared; whatever the column holds above them is ignored.
        QCOMPARE(MemberEventTestUtil::rowColumn("tbl_space", spaceID, "Phase") & 0xFFFF, qint64(phase));
    }

    // An archived Space is a row and little else: no folder, no root record, no outgoing events
    // and no invitations.
    void archivedRecordMakesNoFolder()
    {
        QDomDocument doc;
        doc.setContent(QStringLiteral("<Space><GlobalSpaceID>IMPORTEDSPACE</GlobalSpaceID><SpaceName>Old</SpaceName>"
                                      "<SpaceURL>%1</SpaceURL><SpaceKey>a2V5</SpaceKey><SpaceRights>1345</SpaceRights>"
                                      "</Space>")
                           .arg(QLatin1String(kCreateNewSpaceUrl)));
        CreateSpaceData data;
        data.init(doc.documentElement());
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        QVERIFY2(creator.createSpace(data, spaceID, nullptr), qPrintable(creator.getErrorText()));
        QVERIFY(!QFileInfo::exists(spaceFolder("Old").absolutePathAndName()));
        // No root record, no events, no invitations for an archived Space.
        QCOMPARE(createCount("tbl_file"), 0);
        QCOMPARE(createCount("tbl_eventout"), 0);
        QVERIFY(regServer()->queuedMessagesForTesting().isEmpty());
        QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), spaceID, CSpace::LK_None);
        QVERIFY(space);
        QCOMPARE(space->getMode(), CSpace::M_Archived);
        // Compared exactly, so no other flag may be set on an imported Space.
        QCOMPARE(int(space->getSpaceFlags()), 0x2);
        QVERIFY(!space->isEnabled());
        // A new Space is announced with notify set, as createsNewSpace checks; an imported one
        // must not be.
        QCOMPARE(regServer()->getParcelChanges().value(QStringLiteral("IMPORTEDSPACE")).notify, false);
    }

    // Two limits are tested, each with a row just below and one exactly on it: web access is
    // stored from 3.6.2 on, and the trash setting is shared from 3.7.5 on.
    void serverVersionSettings_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("webAccessStored");
        QTest::addColumn<bool>("sharedTrash");
        QTest::newRow("3.6.1") << "3.6.1" << false << false;
        QTest::newRow("3.6.2") << "3.6.2" << true << false;
        QTest::newRow("3.7.4") << "3.7.4" << true << false;
        QTest::newRow("3.7.5") << "3.7.5" << true << true;
    }

    void serverVersionSettings()
    {
        QFETCH(QString, version);
        QFETCH(bool, webAccessStored);
        QFETCH(bool, sharedTrash);
        addHost(QLatin1String(kCreateHostKey), version);
        // The same default of 30 for every row. Old servers must end up with it too, just not as a
        // shared setting.
        QVERIFY(settings()->setSetting(CSetting::DEFAULT_TRASH_EXPIRY, qint64(30)));
        scriptServer();
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        QVERIFY2(createNew(creator, spaceID, QStringLiteral("Fresh"), CPath(), false, CSpace::WA_Enabled),
            qPrintable(creator.getErrorText()));
        QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), spaceID, CSpace::LK_None);
        QVERIFY(space);
        QCOMPARE(space->getWebAccess(), webAccessStored ? CSpace::WA_Enabled : CSpace::WA_Default);
        // Starts as the opposite of the expected value, so the check fails if getTrashExpiry does
        // not write it.
        bool fromShared = !sharedTrash;
        QCOMPARE(space->getTrashExpiry(&fromShared), 30u);
        QCOMPARE(fromShared, sharedTrash);
        // Only the shared ones went to the server.
        QCOMPARE(m_Calls->calls(QStringLiteral("putMeta")).size(), int(webAccessStored) + int(sharedTrash));
    }

    // The interval changes at a period of 12: one step below it the trash interval is 1, from
    // there on 7.
    void retentionTrashInterval_data()
    {
        QTest::addColumn<unsigned>("period");
        QTest::addColumn<unsigned>("interval");
        QTest::newRow("11 months") << 11u << 1u;
        QTest::newRow("12 months") << 12u << 7u;
    }

    void retentionTrashInterval()
    {
        QFETCH(unsigned, period);
        QFETCH(unsigned, interval);
        addHost(QLatin1String(kCreateHostKey), QStringLiteral("3.7.5"));
        scriptServer();
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        QVERIFY2(createNew(creator, spaceID, QStringLiteral("Fresh"), CPath(), false, CSpace::WA_Default, period, true),
            qPrintable(creator.getErrorText()));
        QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), spaceID, CSpace::LK_None);
        QVERIFY(space);
        QVERIFY(space->isDataRetentionEnabled());
        QCOMPARE(space->getDataRetentionPeriod(), period);
        QVERIFY(space->isDataRetentionAutoTrashEnabled());
        // The interval was not passed in. It follows from the period together with the automatic
        // trash switched on in createNew.
        QCOMPARE(space->getTrashExpiry(nullptr), interval);
        QVERIFY(m_Transfer->calls(QStringLiteral("createSpace")).first().arguments.at(12).toBool());
    }

    // The retention given at creation is the Space's own, on either kind of
    // Host Server: read back from its row after a restart.
    void retentionSurvivesARestart_data()
    {
        // An empty server URL keeps the server init has added; the other row brings a server of
        // its own.
        QTest::addColumn<QString>("serverUrl");
        QTest::addColumn<QString>("hostKey");
        QTest::addColumn<QString>("spaceUrl");
        QTest::newRow("km2: a shared setting") << QString() << QString::fromLatin1(kCreateHostKey)
                                             << QString::fromLatin1(kCreateNewSpaceUrl);
        QTest::newRow("kmp: taken with the creation request")
            << QStringLiteral("kmp://127.0.0.1:8443/") << QStringLiteral("kmp://127.0.0.1:8443")
            << QStringLiteral("kmp://5001:pw@127.0.0.1:8443/space");
    }

    void retentionSurvivesARestart()
    {
        QFETCH(QString, serverUrl);
        QFETCH(QString, hostKey);
        QFETCH(QString, spaceUrl);
        if (!serverUrl.isEmpty()) {
            CSpaceFixture::ServerOptions options;
            options.name = QStringLiteral("Kmp");
            options.url = serverUrl;
            QSharedPointer<CServer> server = m_Fixture->addServer(options);
            QVERIFY(server);
            // createNew asks the server with this ID, so it has to point to the one just added.
            m_ServerID = server->getServerID();
        }
        // The key has to fit the server of the row, or the creation would find no version for it.
        addHost(hostKey, QStringLiteral("3.7.5"));
        scriptServer(spaceUrl);
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_DATA_RETENTION, true));
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        QVERIFY2(createNew(creator, spaceID, QStringLiteral("Kept"), CPath(), false, CSpace::WA_Default, 24, true),
            qPrintable(creator.getErrorText()));
        QVERIFY(m_Transfer->calls(QStringLiteral("createSpace")).first().arguments.at(12).toBool());
        // The Spaces made again from their rows, as at a start.
        bool hasVirtualSpaces = false;
        // Replaces the Spaces in memory, so the checks below see what the row holds and not what
        // the creation left in the object.
        manager()->refreshSpacesFromDB(hasVirtualSpaces);
        QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), spaceID, CSpace::LK_None);
        QVERIFY(space);
        QVERIFY(space->isDataRetentionEnabled());
        QCOMPARE(space->getDataRetentionPeriod(), 24u);
        QCOMPARE(space->getDataRetentionType(), CSpace::DR_Legal);
        QVERIFY(space->isDataRetentionAutoTrashEnabled());
        QVERIFY(!space->isDataRetentionDeleteGuardEnabled());
    }

    // ---- Failures --------------------------------------------------------------

    void failureInsideTransaction_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<bool>("knownHost");
        QTest::addColumn<QString>("error");
        // In SQLite abs() of the smallest 64-bit integer is an error, because the positive value
        // does not fit. Putting it in a trigger makes the chosen insert fail. The trigger is
        // temporary, so it belongs to the connection and is not written to the database file.
        QTest::newRow("user insert")
            << "CREATE TEMP TRIGGER create_fail BEFORE INSERT ON tbl_user BEGIN SELECT abs(-9223372036854775808); END"
            << false << "Failed to create Space creator user.";
        // The condition on the type lets other log rows pass, so this failure comes at the web
        // access setting. It needs a known host of version 3.7.5, as older ones may not store that
        // setting.
        QTest::newRow("shared setting")
            << "CREATE TEMP TRIGGER create_fail BEFORE INSERT ON tbl_log WHEN NEW.Type = 70 BEGIN SELECT "
               "abs(-9223372036854775808); END"
            << true << "Failed to set web access.";
    }

    void failureInsideTransaction()
    {
        QFETCH(QString, trigger);
        QFETCH(bool, knownHost);
        QFETCH(QString, error);
        if (knownHost)
            addHost(QLatin1String(kCreateHostKey), QStringLiteral("3.7.5"));
        // Counted after the entry was added: 1 for a known host, 0 otherwise. The rollback has to
        // lead back to this number.
        const int hostRows = createCount("tbl_host");
        QVERIFY(CDBTestDatabase::exec(trigger));
        scriptServer();
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        // Web access is asked for so that the second row reaches the insert its trigger waits for.
        QVERIFY(!createNew(creator, spaceID, QStringLiteral("Fresh"), CPath(), false, CSpace::WA_Enabled));
        // Dropped before the checks, so that a failing one does not leave it in place and the
        // second attempt further down can succeed.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER create_fail")));
        QCOMPARE(creator.getErrorText(), error);
        verifyNothingStored(QByteArray(), hostRows);
        // The address book in memory went back with the rows: it holds no
        // address the rolled-back creation added.
        const QList<quint32> addresses = CKernel::sUserManager()->getAllAddressIDs();
        // The equal count together with the lookup of every ID shows that memory and table hold
        // the same addresses.
        QCOMPARE(addresses.size(), createCount("tbl_addressbook"));
        for (const quint32 id : addresses)
            QCOMPARE(createCount("tbl_addressbook", QStringLiteral("ID = %1").arg(id)), 1);
        // The entry has to be there exactly if it was known before: isEmpty() is false for a known
        // host and true for one the failed creation had added.
        QVERIFY(manager()->getHostInfo(QLatin1String(kCreateHostKey)).isEmpty() != knownHost);
        // The folder this creation made went with it.
        QVERIFY(!QFileInfo::exists(spaceFolder("Fresh").absolutePathAndName()));
        // A second attempt works from scratch.
        scriptServer();
        CCreateNewSpace again;
        // Shows that the first attempt left nothing in the way: the same name must be free again
        // and give the same folder, without a suffix.
        QVERIFY2(createNew(again, spaceID), qPrintable(again.getErrorText()));
        QCOMPARE(again.getErrorText(), QString());
        QCOMPARE(KM_GET_SPACE(manager(), spaceID, CSpace::LK_None)->getSpaceRoot(), spaceFolder("Fresh"));
    }

    // The opposite of the folder check in failureInsideTransaction: there the creation made the
    // folder and has to remove it, here the folder belongs to the user and must stay with its
    // content, nested files included.
    void failedConversionKeepsFolder()
    {
        addHost(QLatin1String(kCreateHostKey), QStringLiteral("3.7.5"));
        const CPath folder = outside().append(CPath(QStringLiteral("Work")));
        const CPath report = CPath(folder).append(CPath(QStringLiteral("report.txt")));
        const CPath nested = CPath(folder).append(CPath(QStringLiteral("sub/notes.txt")));
        QVERIFY(createWriteFile(report, "quarterly"));
        QVERIFY(createWriteFile(nested, "remember"));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral(
            "CREATE TEMP TRIGGER create_fail BEFORE INSERT ON tbl_user BEGIN SELECT abs(-9223372036854775808); END")));
        scriptServer();
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        QVERIFY(!createNew(creator, spaceID, QStringLiteral("Work"), outside(), true));
        QCOMPARE(creator.getErrorText(), QStringLiteral("Failed to create Space creator user."));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER create_fail")));
        QCOMPARE(createReadFile(report), QByteArray("quarterly"));
        QCOMPARE(createReadFile(nested), QByteArray("remember"));
        verifyNothingStored(QByteArray(), 1);
    }

    // The administrator is named in the message for "alice", while an owner such as "$ABCD-1234"
    // is left out and the sentence ends without a name.
    void privilegeError_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("error");
        QTest::newRow("magic owner") << "$ABCD-1234"
                                     << "Failed to create Space on server: You are not permitted to create a Space "
                                        "on this Host Server, contact your administrator to enable Space creation.";
        QTest::newRow("named owner") << "alice"
                                     << "Failed to create Space on server: You are not permitted to create a Space "
                                        "on this Host Server, contact your administrator alice, to enable Space "
                                        "creation.";
    }

    void privilegeError()
    {
        QFETCH(QString, owner);
        QFETCH(QString, error);
        // A second server at the same URL as the one from init, this time with an owner.
        // m_ServerID has to move to it, or the message would be built from the wrong record.
        CSpaceFixture::ServerOptions options;
        options.name = QStringLiteral("Owned");
        options.url = QLatin1String(kCreateServerUrl);
        options.ownerName = owner;
        QSharedPointer<CServer> server = m_Fixture->addServer(options);
        QVERIFY(server);
        m_ServerID = server->getServerID();
        addHost(QLatin1String(kCreateHostKey), QStringLiteral("3.7.5"));
        // The server was reached and answered with status 200; the refusal is in the answer. That
        // is why this must not count as a network error.
        m_Transfer->script(QStringLiteral("createSpace"), false,
            ATransfer::makeHostServerError(false, ATransfer::eNoJob, ATransfer::eHostServerErrorInsifficientPrivileges,
                QString(), CHTTPImpl::CStatus(QNetworkReply::NoError, 200)));
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        // Starts as true, so the creation has to clear it. That differs from knownGlobalIDRefused,
        // where the server is not asked and the flag stays.
        bool networkError = true;
        QVERIFY(!createNew(creator, spaceID, QStringLiteral("Fresh"), CPath(), false, CSpace::WA_Default, 0, false,
            &networkError));
        QCOMPARE(creator.getErrorText(), error);
        QVERIFY(!networkError);
        verifyNothingStored(QByteArray(), 1);
        QVERIFY(!QFileInfo::exists(spaceFolder("Fresh").absolutePathAndName()));
    }

    // The space manager hands a creation to the creator and passes its
    // outcome back: the new ID, or the reason and the network flag.
    void managerForwardsToCreator()
    {
        addHost(QLatin1String(kCreateHostKey), QStringLiteral("3.7.5"));
        scriptServer();
        // Both outputs start with leftovers of an earlier failure. A success has to clear the text
        // and the flag, not just return true.
        QString errorText = QStringLiteral("stale");
        bool networkError = true;
        quint32 spaceID = 0;
        QVERIFY2(manager()->createSpace(QStringLiteral("Managed"), CPath(), m_ServerID, false, false, 0,
                     CSpace::WA_Default, CSpace::JM_None, 0, false, false, COptional<bool>(), COptional<bool>(),
                     errorText, networkError, spaceID),
            qPrintable(errorText));
        QVERIFY(errorText.isEmpty());
        QVERIFY(!networkError);
        QVERIFY(spaceID != 0);
        QVERIFY(!KM_GET_SPACE(manager(), spaceID, CSpace::LK_None).isNull());
        QVERIFY(QFileInfo(spaceFolder("Managed").absolutePathAndName()).isDir());

        // The second half covers the way back for a failure: the connection is refused, so the
        // flag must be set and the folder must not exist.
        m_Transfer->script(QStringLiteral("createSpace"), false,
            ATransfer::makeNetworkError(
                false, ATransfer::eNoJob, CHTTPImpl::CStatus(QNetworkReply::ConnectionRefusedError, 0)));
        quint32 failedID = 0;
        QVERIFY(!manager()->createSpace(QStringLiteral("Unreached"), CPath(), m_ServerID, false, false, 0,
            CSpace::WA_Default, CSpace::JM_None, 0, false, false, COptional<bool>(), COptional<bool>(), errorText,
            networkError, failedID));
        QVERIFY(networkError);
        QVERIFY(errorText.startsWith(QLatin1String("Failed to create Space on server: ")));
        QVERIFY(!QFileInfo::exists(spaceFolder("Unreached").absolutePathAndName()));
    }

    void networkErrorOnlyFromServer()
    {
        addHost(QLatin1String(kCreateHostKey), QStringLiteral("3.7.5"));
        m_Transfer->script(QStringLiteral("createSpace"), false,
            ATransfer::makeNetworkError(
                false, ATransfer::eNoJob, CHTTPImpl::CStatus(QNetworkReply::ConnectionRefusedError, 0)));
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        // False at first and true afterwards, so the value must come from the failed request.
        bool networkError = false;
        QVERIFY(!createNew(creator, spaceID, QStringLiteral("Fresh"), CPath(), false, CSpace::WA_Default, 0, false,
            &networkError));
        QVERIFY(networkError);
        QVERIFY(creator.getErrorText().startsWith(QLatin1String("Failed to create Space on server: ")));

        // Refused before the server call: the flag stays as it was.
        for (CSetting::ID id : {CSetting::ENABLE_ENTERPRISE_SERVER, CSetting::ENABLE_KMPS, CSetting::ENABLE_WEBDAV,
                 CSetting::ENABLE_IMPORT_SERVER})
            QVERIFY(settings()->setSetting(id, false));
        // The first creation left it true, so it is set back before the second one runs.
        networkError = false;
        CCreateNewSpace disabled;
        QVERIFY(!createNew(disabled, spaceID, QStringLiteral("Fresh"), CPath(), false, CSpace::WA_Default, 0, false,
            &networkError));
        QCOMPARE(disabled.getErrorText(),
            QStringLiteral("The ability to create new Spaces has been disabled by your provider."));
        QVERIFY(!networkError);
        // Still the one call of the first creation: the disabled one never got to the server.
        QCOMPARE(m_Transfer->calls(QStringLiteral("createSpace")).size(), 1);
    }

    void checksBeforeTheServer_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("withServer");
        QTest::addColumn<QString>("error");
        // An unknown server ID stops the creation with this text.
        QTest::newRow("no server") << "Fresh" << false << "Internal Error: No Depot.";
        QTest::newRow("bad name") << "a/b" << true << QString();
    }

    // Both cases must fail before the server is asked. For the bad name just some text is
    // required, not its wording, which is why the row leaves the error empty.
    void checksBeforeTheServer()
    {
        QFETCH(QString, name);
        QFETCH(bool, withServer);
        QFETCH(QString, error);
        // No server has this ID.
        if (!withServer)
            m_ServerID = 999;
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        QVERIFY(!createNew(creator, spaceID, name));
        if (!error.isEmpty())
            QCOMPARE(creator.getErrorText(), error);
        QVERIFY(!creator.getErrorText().isEmpty());
        QVERIFY(m_Transfer->calls(QStringLiteral("createSpace")).isEmpty());
        // No host entry was added here, so there must be none afterwards either.
        verifyNothingStored(QByteArray(), 0);
    }

    // The flag of the invitation outranks the default in both directions: switched off it refuses
    // although the default allows, switched on it joins although the default forbids. The default
    // decides when the flags are 0.
    void webPortalJoinRules_data()
    {
        QTest::addColumn<int>("invitationFlags");
        QTest::addColumn<bool>("allowByDefault");
        QTest::addColumn<QString>("error");
        QTest::newRow("web access off") << int(CInvitation::IF_WebAccessDisabled) << true
                                        << "This Space is not allowed to be accessed via web. Please contact the "
                                           "owner or administrator of this Space";
        QTest::newRow("default, not allowed")
            << 0 << false << "The ability to join or restore this Space has been disabled by your provider.";
        QTest::newRow("default, allowed") << 0 << true << QString();
        QTest::newRow("web access on") << int(CInvitation::IF_WebAccessEnabled) << false << QString();
    }

    void webPortalJoinRules()
    {
        QFETCH(int, invitationFlags);
        QFETCH(bool, allowByDefault);
        QFETCH(QString, error);
        // The rules apply to an agent of this type; init sets "client" for the other tests.
        QVERIFY(settings()->setSetting(CSetting::AGENT_TYPE, "webportal"));
        QVERIFY(settings()->setSetting(CSetting::ALLOW_WEBACCESS_BY_DEFAULT, allowByDefault));
        QSharedPointer<CInvitation> inv = invitation();
        inv->setFlags(CInvitation::InvitationFlags(invitationFlags));
        CreateSpaceData data;
        data.init(inv, QString(), CPath(), CPath(), COptional<bool>(), COptional<bool>());
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        // An empty expected error stands for a successful join.
        QCOMPARE(creator.createSpace(data, spaceID, nullptr), error.isEmpty());
        QCOMPARE(creator.getErrorText(), error);
    }

    void kmpsHostAndPortFixed()
    {
        CSpaceFixture::ServerOptions options;
        options.name = QStringLiteral("Kmps");
        options.url = QStringLiteral("kmp://127.0.0.1:8443/");
        QSharedPointer<CServer> server = m_Fixture->addServer(options);
        QVERIFY(server);
        m_ServerID = server->getServerID();
        addHost(QStringLiteral("kmp://127.0.0.1:8443"), QStringLiteral("3.7.5"));
        scriptServer(QStringLiteral("kmp://5001:pw@10.0.0.9:9443/space"));
        // Started before the creation, so that both corrections are captured.
        CLogCapture log;
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        QVERIFY2(createNew(creator, spaceID), qPrintable(creator.getErrorText()));
        QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), spaceID, CSpace::LK_None);
        QVERIFY(space);
        QCOMPARE(space->getCompleteLogicalURL(), QStringLiteral("kmp://5001:pw@127.0.0.1:8443/space"));
        QVERIFY(log.contains(QStringLiteral("Setting host of new KMPS space")));
        QVERIFY(log.contains(QStringLiteral("Setting port of new KMPS space")));
        // The Space's password never reaches the log.
        for (const QString &text : log.texts())
            QVERIFY2(!text.contains(QLatin1String("pw@")), qPrintable(text));
    }

    // ---- No lock while the server is asked ----------------------------------------

    // The server record stays free while the server is asked (the version
    // ping of a server without a host entry, the creation itself): another
    // thread, as the registration poller or a server list, reads it
    // meanwhile.
    void serverRecordFreeWhileTheServerIsAsked_data()
    {
        // The value is the name of the transfer call during which the other thread reads the
        // record.
        QTest::addColumn<QString>("call");
        QTest::newRow("version ping") << "pingServer";
        QTest::newRow("creation") << "createSpace";
    }

    void serverRecordFreeWhileTheServerIsAsked()
    {
        QFETCH(QString, call);
        // For the ping no host entry is added, which makes the creation ask for the version. In
        // the other case the entry is there and the creation request is the moment tested.
        if (call == QLatin1String("pingServer"))
            m_Transfer->script(QStringLiteral("pingServer"), true, ATransfer(),
                {{"reply", "<kavrimond><intresult>0</intresult><sver>3.7.5</sver></kavrimond>"}});
        else
            addHost(QLatin1String(kCreateHostKey), QStringLiteral("3.7.5"));
        scriptServer();
        std::unique_ptr<QThread> reader;
        bool readWhileAsked = false;
        QString readName;
        // The callback runs inside the server call. It starts a second thread that fetches the
        // server record and waits for it, so a creation that held the record's lock here would
        // keep the reader from finishing.
        m_Transfer->onCall(call, [&] {
            // The first call is enough: without a host entry the Space's own
            // entry is asked for its version too.
            if (reader)
                return;
            // A real second thread is needed, since a read from the creating thread would not show
            // whether others are kept out.
            reader.reset(QThread::create([&] {
                const CServerUnlockingPointer server = KM_GET_SERVER(manager(), m_ServerID);
                readName = server ? server->getServerName() : QStringLiteral("<none>");
            }));
            reader->start();
            // False when the time runs out. In that case the creation continues, and the failure
            // is reported once it has returned.
            readWhileAsked = reader->wait(kCreateReaderWaitMs);
        });
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        const bool created = createNew(creator, spaceID);
        // The callback refers to local variables of this test, so it is taken off before the first
        // check that could leave the function.
        m_Transfer->onCall(call, nullptr);
        // Null if the call was never made, in which case the test would have proved nothing.
        QVERIFY(reader);
        // If the first wait timed out, the thread gets the record after the creation has let go of
        // it. It must have ended before the QThread object is destroyed.
        QVERIFY(reader->wait(kCreateReaderWaitMs));
        QVERIFY2(readWhileAsked, "the server record stayed locked while the server was asked");
        QCOMPARE(readName, QStringLiteral("Office"));
        QVERIFY2(created, qPrintable(creator.getErrorText()));
        // The version the ping brought, or the entry that was there.
        QCOMPARE(manager()->getHostInfo(QLatin1String(kCreateHostKey)).getServerVersion(), QStringLiteral("3.7.5"));
    }

    // The record is read again once the server has answered: a move made
    // meanwhile puts the new Space at the server's new address; a record
    // deleted meanwhile leaves the Space with what it said when the server
    // was asked.
    void serverRecordChangedWhileTheServerIsAsked_data()
    {
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<QString>("spaceUrl");
        QTest::newRow("moved") << false << "kmp://5001:pw@127.0.0.1:9443/space";
        QTest::newRow("deleted") << true << "kmp://5001:pw@127.0.0.1:8443/space";
    }

    void serverRecordChangedWhileTheServerIsAsked()
    {
        QFETCH(bool, deleted);
        QFETCH(QString, spaceUrl);
        CSpaceFixture::ServerOptions options;
        options.name = QStringLiteral("Kmps");
        options.url = QStringLiteral("kmp://127.0.0.1:8443/");
        options.globalID = "KMPSGID";
        options.logPageSize = 300;
        QSharedPointer<CServer> server = m_Fixture->addServer(options);
        QVERIFY(server);
        m_ServerID = server->getServerID();
        // Gives up this test's own reference before the record is changed or deleted; the ID is
        // enough from here on.
        server.clear();
        addHost(QStringLiteral("kmp://127.0.0.1:8443"), QStringLiteral("3.7.5"));
        scriptServer(QStringLiteral("kmp://5001:pw@10.0.0.9:8443/space"));
        bool changed = false;
        // The change is made inside the server call, that is, after the creation first read the
        // record and before it reads it again.
        m_Transfer->onCall(QStringLiteral("createSpace"), [&] {
            if (deleted) {
                changed = manager()->deleteServer(m_ServerID, 17);
                return;
            }
            const CServerUnlockingPointer record = KM_GET_SERVER(manager(), m_ServerID);
            changed = record && record->setServerURL(CTransferUrl::fromEncoded("kmp://127.0.0.1:9443/"), false);
        });
        CLogCapture log;
        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        const bool created = createNew(creator, spaceID);
        m_Transfer->onCall(QStringLiteral("createSpace"), nullptr);
        // Makes sure that the move or the deletion really took place; otherwise the expected URL
        // would say nothing about a change in between.
        QVERIFY(changed);
        QVERIFY2(created, qPrintable(creator.getErrorText()));
        QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), spaceID, CSpace::LK_None);
        QVERIFY(space);
        QCOMPARE(space->getCompleteLogicalURL(), spaceUrl);
        // Holds for the deleted record too: its global ID and the page size of 300 have to be
        // remembered from before the request.
        QCOMPARE(space->getGlobalServerID(), QByteArray("KMPSGID"));
        QCOMPARE(MemberEventTestUtil::rowColumn("tbl_space", spaceID, "LogPageSize"), 300);
        // The note is logged for the deleted record and must be absent for the moved one.
        QCOMPARE(log.contains(QStringLiteral("Created a Space on a server whose record went away meanwhile")),
            deleted);
    }

    // ---- A creation killed half-way --------------------------------------------

    void killedInsideTheTransaction()
    {
        // Runs the creation in a separate process, which is killed while it is blocked inside its
        // transaction, and then opens the database it leaves. An abrupt end gives the program no
        // chance to clean up, so the state found here is what SQLite itself recovers.
        QTemporaryDir tmp;
        QMap<QByteArray, QByteArray> facts;
        QString error;
        QVERIFY2(killProbeWhenBlocked(QStringLiteral("createspaceprobe"), {QStringLiteral("block")},
                     tmp.path(), facts, &error),
            qPrintable(error));

        // Opened under a name of its own, so the default connection is not replaced.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("createCrash"));
        db.setDatabaseName(QString::fromLocal8Bit(facts.value("DB")));
        QVERIFY(db.open());
        // The handle is prepared for the platform before the first statement runs on it.
        QVERIFY(CDBSQLitePlatform::setUpHandle(db, QString()));
        QCOMPARE(createScalar(db, QStringLiteral("PRAGMA integrity_check")), QByteArray("ok"));
        // The tables a creation writes to must all be empty: none of its rows may have become
        // visible.
        for (const char *table : {"tbl_space", "tbl_file", "tbl_user", "tbl_device", "tbl_eventout", "tbl_log"})
            QCOMPARE(createScalar(db, QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))),
                QByteArray("0"));
        // Compared with the number the probe reported and not with 0, because host entries may
        // have been there before the transaction.
        QCOMPARE(createScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_host")), facts.value("HOSTS"));
        db.close();
        // Lets go of the last reference to the connection. Qt warns if one is removed while a
        // QSqlDatabase object still uses it.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("createCrash"));
    }
};

KM_TEST_MAIN(TestCreateSpace)
#include "tst_createspace.moc"
