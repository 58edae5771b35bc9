/*
 * Tests how a search text typed for inviting someone is turned into a list of candidates, first
 * through CRegLookupPhrase called directly and then through the queue and task of CRegServer that
 * announce the result on CSwitchBoard. Three server doubles play the own registration server
 * Alpha, the listed server Beta and the unlisted server Gamma, and their journals show which
 * searches really went out. The servers, keys and registration are set up once for the whole run;
 * users, devices, address book, queue, clock and task manager are renewed before each test. The
 * task is run by hand against a fake clock, so scheduling and pauses can be checked to the
 * millisecond without waiting.
 */
#include <memory>

#include <QDomDocument>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include "RegServerCom/InviteMember.h"
#include "RegServerCom/InviteUserLookupTask.h"
#include "RegServerCom/RegLookupPhrase.h"
#include "RegServerCom/RegServer.h"
#include "core/Backup.h"
#include "core/NetworkState.h"
#include "core/Task.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/HVPG.h"
#include "db/DBQuery.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Phrase.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "core/SwitchBoard.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/DistributorTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RegRequestFixture.h"
#include "support/RegServerDouble.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Shared by both ends: initTestCase() sets it on the registration, and init() gives it to the
// device entries on Beta and Gamma, so the two places must keep using the same constant.
const char kInviteeLookupAuthCode[] = "auth-inviteelookup-7";

// Progress callback for importKey(); the constant true lets the import go on.
bool inviteeLookupGoOn()
{
    return true;
}

void inviteeLookupRunOnce(CTask &task)
{
    // Performs one run in the calling thread, without the scheduler. The reference returned by
    // enterPerform() is kept in a local so that it lives until after exitPerform().
    task.prepareTask();
    const QSharedPointer<CTaskReference> reference = task.enterPerform();
    task.performTask();
    task.exitPerform();
}

// The candidates as "<name>|<e-mail>|<server>" texts, in list order.
QStringList inviteeLookupTexts(const CInviteMemberList &members)
{
    QStringList texts;
    for (const CInviteMember &member : members)
        texts.append(member.memberUserName + QLatin1Char('|') + member.memberEMail + QLatin1Char('|')
            + member.memberRegServerName);
    return texts;
}

// The row of the registration as stored.
QVariantList inviteeLookupRegistrationRow()
{
    // Two values are added per row. A failed query gives an empty list, which is why a caller that
    // compares two snapshots must first check that the earlier one is not empty.
    QVariantList values;
    CDBQuery query = CDBQuery::mkQuery(QStringLiteral("select Current, LoginData from tbl_registration"));
    if (!query.execute())
        return values;
    while (query.next())
        values << query.value(0) << query.value(1);
    return values;
}

} // namespace

// Qt Test runs initTestCase() and cleanupTestCase() once, and init() and cleanup() around each
// test and each data row. A slot ending in _data supplies the rows for the slot of the same name
// without that ending.
class TestInviteeLookup : public QObject
{
    Q_OBJECT

private:
    CRegRequestFixture m_Fixture;
    // Listed in the own server's list; not listed.
    CRegServerDouble m_Beta;
    // Tests name it as a server to ask and then check that its journal holds no search.
    CRegServerDouble m_Gamma;
    // The clock and the task manager exist only between init() and cleanup(). They are created in
    // this order and released in the opposite one.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    // Made once in initTestCase(), then handed to Beta and Gamma again by init() after each reset.
    QString m_DeviceKey;
    QString m_DeviceKey2;

    CRegServerDouble &alpha() { return m_Fixture.server(); }
    static CRegServer *regServer() { return CRegServer::instance(); }
    static CUserManager *users() { return CKernel::sUserManager(); }
    CInviteUserLookupTask *task() const { return regServer()->inviteUserLookupTask(); }

    // The search texts a server received, in order; `ask` receives the
    // askkmns values.
    static QStringList searches(CRegServerDouble &server, QStringList *ask = nullptr)
    {
        QStringList texts;
        for (const QVariant &entry : server.journal()) {
            const QVariantMap map = entry.toMap();
            const QString command = map.value(QStringLiteral("command")).toString();
            // Both kinds of lookup count as a search here; a test that must tell them apart has to
            // read the journal itself.
            if (command != QLatin1String("search") && command != QLatin1String("lookupemail"))
                continue;
            QDomDocument document;
            document.setContent(map.value(QStringLiteral("request")).toString());
            // A request without this element adds an empty text, so the list still has one item
            // per request.
            texts.append(document.elementsByTagName(QStringLiteral("searchphrase")).at(0).toElement().text());
            if (ask)
                ask->append(document.elementsByTagName(QStringLiteral("askkmns")).at(0).toElement().text());
        }
        return texts;
    }

    void setOtherServers(const QStringList &names)
    {
        // The names are the ones the own server's search replies then give as further servers to
        // ask.
        QVERIFY(alpha().setSettings({{"askOtherServers", names}}));
    }

    // An address-book entry of the registration; its ID.
    static quint32 addEntry(const QString &name, const QString &email, const QString &server)
    {
        // 0 doubles as the failure value, so callers check the result against 0.
        quint32 id = 0;
        bool changed = false;
        if (!users()->updateAddressBook(name, server, email, QString(), CUserAddress::VP_MakeVisible, id, changed,
                false, false, QString()))
            return 0;
        return id;
    }

    // The task's next run from the fake clock's now: 0 as soon as possible,
    // -1 not scheduled.
    qint64 nextRun()
    {
        // With the fake clock at T and a run planned for T + 1000 this gives 1000. The two special
        // cases come first because an execution time of 0 means "at once" and must not be turned
        // into a difference.
        const CScheduleInfo info = task()->getCurrentScheduleInfo();
        if (info.isNull())
            return -1;
        if (info.getExecTime() == 0)
            return 0;
        return qint64(info.getExecTime()) - m_Clock->currentMSecsSinceEpoch();
    }

    // Runs the task until a run leaves it unscheduled or asks for a pause
    // (bounded); the number of runs.
    int runUntilIdle()
    {
        // Only a result of 0 from nextRun() continues the loop, so both -1 and a pause such as
        // 1000 end it. The limit of 20 runs keeps a task that asks for another run each time from
        // hanging the test.
        int runs = 0;
        do {
            // Clears the earlier request, so that nextRun() afterwards tells only what this run
            // asked for.
            task()->unschedule();
            inviteeLookupRunOnce(*task());
            ++runs;
        } while (nextRun() == 0 && runs < 20);
        return runs;
    }

private slots:
    void initTestCase()
    {
        // The server list further down has to be signed with this key. A skip in initTestCase()
        // skips the tests of the class as well.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY2(m_Fixture.setUp(), qPrintable(m_Fixture.lastError()));
        // Each double listens on its own loopback address, so Beta and Gamma can run side by side.
        QVERIFY2(m_Beta.start(QStringLiteral("Beta"), QStringLiteral("127.0.0.2")), qPrintable(m_Beta.lastError()));
        QVERIFY2(m_Gamma.start(QStringLiteral("Gamma"), QStringLiteral("127.0.0.3")), qPrintable(m_Gamma.lastError()));
        HVPG hvpg;
        // Both of Beta's keys go in under the same name. Gamma gets no key here, as the tests
        // expect it not to be contacted.
        QVERIFY(hvpg.importKey(&inviteeLookupGoOn, QStringLiteral("regserver::Beta"), m_Beta.publicKey().toUtf8()));
        QVERIFY(hvpg.importKey(&inviteeLookupGoOn, QStringLiteral("regserver::Beta"), m_Beta.publicKey2().toUtf8()));
        // The 7 in the name is the device ID that is set on the registration below and used for
        // the device entries in init().
        QVERIFY(CRegRequestFixture::makeKey(QStringLiteral("7::Alpha"), m_DeviceKey, m_DeviceKey2));
        CRegServer *rs = regServer();
        rs->setAuthenticationCode(QLatin1String(kInviteeLookupAuthCode));
        QVERIFY(LoginTestUtil::storeCurrentRegistration(QStringLiteral("anna")) != 0);
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        rs->setRegServerDeviceID(7);
        // Alpha and Beta are listed, as a received list: Gamma stays unlisted
        // without a further fetch.
        const QByteArray list = QStringLiteral("[Alpha]\nreg-server-url=%1\n[Beta]\nreg-server-url=%2\n")
                                    .arg(alpha().baseUrl(), m_Beta.baseUrl())
                                    .toUtf8();
        QVERIFY(rs->newRegServerList(signWithDevKey(list), QStringLiteral("Alpha"), QStringLiteral("Alpha")));
        // Makes sure the list was really taken over; otherwise Beta would count as unlisted and
        // the tests for named servers would check the wrong path.
        QVERIFY(!rs->getRegServerUrlList(QStringLiteral("Beta")).isEmpty());
        // init() puts the device's public keys on Beta directly, so the key is marked as already
        // sent there.
        rs->setSentPublicKey(QStringLiteral("Beta"), true);
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Online);
        // knownUserName() counts backup requests, so backups are switched on for the run;
        // cleanupTestCase() removes the setting again.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::PERFORM_BACKUP, true));
        // The warnings are asserted on.
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
    }

    void cleanupTestCase()
    {
        // The fixture is torn down last, after the other servers have stopped and the setting and
        // the registration are gone.
        m_Beta.stop();
        m_Gamma.stop();
        CKernel::sSettings()->removeSetting(CSetting::PERFORM_BACKUP);
        LoginTestUtil::dropRegistration();
        m_Fixture.tearDown();
    }

    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        resetTaskGates();
        QVERIFY2(m_Fixture.resetDouble(), qPrintable(m_Fixture.lastError()));
        // The own server knows erin under her new address only; addressBookEmailLookedUpByName()
        // depends on an older one being unknown to it.
        QVERIFY(alpha().addUser({{"name", "bob"}, {"email", "bob@example.org"}}));
        QVERIFY(alpha().addUser({{"name", "erin"}, {"email", "erin@new.example"}}));
        for (CRegServerDouble *other : {&m_Beta, &m_Gamma}) {
            // The device and its keys have to be entered again after the reset, before the server
            // can be asked by this device.
            QVERIFY(other->reset());
            QVERIFY(other->addDevice({{"id", 7}, {"home", "Alpha"}, {"authcode", QLatin1String(kInviteeLookupAuthCode)},
                {"publickey", m_DeviceKey}, {"publickey2", m_DeviceKey2}}));
        }
        // Carol exists only on Beta and dave only on Gamma, so a candidate's name shows which
        // server answered, and a search for dave stays without result as long as Gamma is not
        // asked.
        QVERIFY(m_Beta.addUser({{"name", "carol"}, {"email", "carol@beta.example"}}));
        QVERIFY(m_Gamma.addUser({{"name", "dave"}, {"email", "dave@gamma.example"}}));
        // Cleared after the set-up, so that searches() sees only what the test itself causes.
        for (CRegServerDouble *server : {&alpha(), &m_Beta, &m_Gamma})
            QVERIFY(server->clearJournal());
        // addSelf() has to come after the deletion, which removes every row of the table.
        users()->clearForTesting();
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_addressbook")));
        QVERIFY(users()->addSelf());
        task()->unschedule();
        // Values left by a failed test case.
        QString value;
        // getSearchValue() only reads the first value; searchValueComplete() takes it off the
        // queue, and without that call the loop would not end.
        while (regServer()->getSearchValue(value))
            regServer()->searchValueComplete();
        // Values held back for a retry return to the queue here, so it is emptied a second time.
        // Otherwise a value from a failed retry test would show up in the next one.
        regServer()->searchValueScheduleRetries();
        while (regServer()->getSearchValue(value))
            regServer()->searchValueComplete();
    }

    void cleanup()
    {
        // Qt Test calls this after a failed test too, so the user is enabled again even if
        // notRunnableWaits() stopped half way.
        task()->unschedule();
        regServer()->setUserDisabled(false);
        m_Tasks.reset();
        m_Clock.reset();
        users()->clearForTesting();
        CTask::setTasksMayStart(false);
    }

    // ---- Candidates --------------------------------------------------------

    void candidateOrderAndForm()
    {
        CInviteMemberList members;
        CRegLookupPhrase lookup;
        CInviteMember zed;
        zed.memberUserName = QStringLiteral("zed");
        zed.memberEMail = QStringLiteral("A@example.org");
        CInviteMember amy;
        amy.memberUserName = QStringLiteral("amy");
        amy.memberEMail = QStringLiteral("b@example.org");
        CInviteMember ann;
        ann.memberUserName = QStringLiteral("Ann");
        ann.memberEMail = QStringLiteral("a@EXAMPLE.org");
        QVERIFY(!lookup.addEndUser(amy, members));
        QVERIFY(!lookup.addEndUser(zed, members));
        QVERIFY(!lookup.addEndUser(ann, members));
        QCOMPARE(inviteeLookupTexts(members),
            (QStringList {"Ann|a@EXAMPLE.org|", "zed|A@example.org|", "amy|b@example.org|"}));

        CUserAddress address;
        // The address is marked invisible to show that this does not reach the candidate, whose
        // memberFlags are expected to be 0.
        CUserAddress::AFlags hidden(CUserAddress::A_Invisible);
        address.setAddressDetails(5, QStringLiteral("bob"), QStringLiteral("Alpha"), QStringLiteral("bob@example.org"),
            QString(), &hidden);
        const CInviteMember bob = CInviteMember::fromUserAddress(address, CRightMap::ERightFlags(0x541));
        QCOMPARE(inviteeLookupTexts({bob}), QStringList {"bob|bob@example.org|Alpha"});
        QCOMPARE(bob.memberFlags, 0u);
        QVERIFY(bob.memberSendEmail);
        QCOMPARE(int(bob.memberRights), 0x541);
        QString debug;
        QDebug(&debug) << bob;
        // The rights appear in decimal: 0x541 is 5 * 256 + 4 * 16 + 1 = 1345. The text is trimmed
        // because QDebug adds a space after what it writes.
        QCOMPARE(debug.trimmed(), QStringLiteral("CInviteMember(\"bob\"@\"Alpha\" \"bob@example.org\" 1345)"));

        // A candidate needs a user name or an e-mail. An address with neither breaks this
        // condition, which is reported as text to the log, where the capture picks it up.
        CLogCapture log;
        CInviteMember::fromUserAddress(CUserAddress(), CRightMap::ERightFlags());
        QCOMPARE(log.assertConditions(),
            QStringList {"!member.memberUserName.isEmpty() || !member.memberEMail.isEmpty()"});
    }

    void emailDerivation_data()
    {
        QTest::addColumn<QString>("phrase");
        QTest::addColumn<QStringList>("derived");
        QTest::newRow("name and address") << "Name <a@b.c>" << QStringList {"a@b.c"};
        QTest::newRow("two addresses") << "a@b.c, d@e.f" << QStringList {"a@b.c", "d@e.f"};
        // Nothing is derived when the phrase is just the address, since that text has already been
        // searched as it stands.
        QTest::newRow("bare address") << "a@b.c" << QStringList();
        // Repeats are found without regard to case, and the first spelling is the one kept.
        QTest::newRow("repeated, other case") << "x a@b.c A@B.C" << QStringList {"a@b.c"};
        QTest::newRow("no address") << "bob" << QStringList();
        QTest::newRow("empty sides") << "@ a@ @b" << QStringList();
        // The apostrophe is not taken as part of an address, so the local part starts after it, at
        // "k"; the plus sign, the hyphen and the dots of the domain are kept, and the closing
        // bracket ends the address.
        QTest::newRow("local characters") << "(first.o'k+tag@mail-1.example.org)"
                                          << QStringList {"k+tag@mail-1.example.org"};
        QTest::newRow("letters above ASCII") << "Jörg <jörg@bücher.de>" << QStringList {"jörg@bücher.de"};
    }

    void emailDerivation()
    {
        QFETCH(QString, phrase);
        QFETCH(QStringList, derived);
        QCOMPARE(CRegLookupPhrase::deriveEmailTexts(phrase), derived);
    }

    // ---- Looking up on the own server --------------------------------------

    // A known user name gives its candidate; its address-book entry (only
    // an existing one) is brought up to date, with one backup.
    void knownUserName_data()
    {
        QTest::addColumn<QString>("entryEmail");
        QTest::addColumn<QString>("entryServer");
        QTest::addColumn<bool>("changed");
        // An empty server name tells the test to create no entry beforehand.
        QTest::newRow("not in the address book") << QString() << QString() << false;
        QTest::newRow("same data") << "bob@example.org" << "Alpha" << false;
        QTest::newRow("other e-mail") << "bob@old.example" << "Alpha" << true;
        QTest::newRow("other server") << "bob@example.org" << "Beta" << true;
    }

    void knownUserName()
    {
        QFETCH(QString, entryEmail);
        QFETCH(QString, entryServer);
        QFETCH(bool, changed);
        if (!entryServer.isEmpty())
            QVERIFY(addEntry(QStringLiteral("bob"), entryEmail, entryServer) != 0);
        // Both counts are taken after the entry was added, so that only the effects of the lookup
        // are measured.
        const int entries = CDBFixture::count(QStringLiteral("tbl_addressbook"));
        const int backups = CBackup::getBackupSpacesAndServersCount();

        CInviteMemberList members;
        // Starts with a value other than none, so the check below proves that a successful lookup
        // resets the message.
        CPhrase message(99);
        QCOMPARE(CRegLookupPhrase().lookupPhrase(false, QStringLiteral("bob"), members, message), 0);
        QCOMPARE(inviteeLookupTexts(members), QStringList {"bob|bob@example.org|Alpha"});
        QVERIFY(members.first().memberSendEmail);
        QCOMPARE(members.first().memberFlags, 0u);
        QCOMPARE(message.phraseID, KMPhraseIDNone);
        QCOMPARE(searches(alpha()), QStringList {"bob"});

        QCOMPARE(CBackup::getBackupSpacesAndServersCount() - backups, changed ? 1 : 0);
        // The number of entries stays the same in all rows: an existing entry is updated in place,
        // and a found user who has none is not added.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_addressbook")), entries);
        const CUserAddress entry = users()->getAddress(QStringLiteral("bob"));
        if (entryServer.isEmpty()) {
            // An ID of 0 stands for "no such entry".
            QCOMPARE(entry.getAddressID(), 0u);
        } else {
            QCOMPARE(entry.getRegEmail(), QStringLiteral("bob@example.org"));
            QCOMPARE(entry.getRegServerName(), QStringLiteral("Alpha"));
        }
    }

    // Unknown phrases: searched as themselves, then as the addresses they
    // hold, in order; only derived addresses become e-mail-only candidates.
    void unknownPhrases_data()
    {
        QTest::addColumn<QString>("phrase");
        QTest::addColumn<QStringList>("searched");
        QTest::addColumn<QStringList>("candidates");
        QTest::newRow("name and address") << "Name <x@example.org>"
                                          << QStringList {"Name <x@example.org>", "x@example.org"}
                                          << QStringList {"|x@example.org|"};
        // The requests follow the order in the phrase, y before x, while the candidates come out
        // sorted by e-mail, x before y.
        QTest::newRow("two addresses") << "y@example.org, x@example.org"
                                       << QStringList {"y@example.org, x@example.org", "y@example.org", "x@example.org"}
                                       << QStringList {"|x@example.org|", "|y@example.org|"};
        // The address was searched as the phrase itself and not derived from it, so it gives no
        // candidate when nobody has it.
        QTest::newRow("bare address") << "x@example.org" << QStringList {"x@example.org"} << QStringList();
        // The whole phrase finds nobody, but the derived address finds bob whatever its case. The
        // candidate then carries the name, address and server of the user found, not the spelling
        // typed in.
        QTest::newRow("derived address known")
            << "Bob <BOB@example.org>" << QStringList {"Bob <BOB@example.org>", "BOB@example.org"}
            << QStringList {"bob|bob@example.org|Alpha"};
    }

    void unknownPhrases()
    {
        QFETCH(QString, phrase);
        QFETCH(QStringList, searched);
        QFETCH(QStringList, candidates);
        CInviteMemberList members;
        CPhrase message;
        QCOMPARE(CRegLookupPhrase().lookupPhrase(false, phrase, members, message), 0);
        QStringList ask;
        QCOMPARE(searches(alpha(), &ask), searched);
        // The own server must not be told to keep the search to itself; namedServers() checks the
        // opposite for the other servers.
        QVERIFY(!ask.contains(QStringLiteral("false")));
        QCOMPARE(inviteeLookupTexts(members), candidates);
        for (const CInviteMember &member : members) {
            QVERIFY(member.memberSendEmail);
            QCOMPARE(int(member.memberRights), 0);
        }
        QCOMPARE(message.phraseID, KMPhraseIDNone);
    }

    void byEmailUsesTheEmailLookup()
    {
        CInviteMemberList members;
        CPhrase message;
        QCOMPARE(CRegLookupPhrase().lookupPhrase(true, QStringLiteral("bob@example.org"), members, message), 0);
        QCOMPARE(inviteeLookupTexts(members), QStringList {"bob|bob@example.org|Alpha"});
        // Read directly because searches() treats "search" and "lookupemail" alike, and here the
        // difference is the point. Entries without a command are left out.
        const QVariantList journal = alpha().journal();
        QStringList commands;
        for (const QVariant &entry : journal) {
            const QString command = entry.toMap().value(QStringLiteral("command")).toString();
            if (!command.isEmpty())
                commands.append(command);
        }
        QCOMPARE(commands, QStringList {"lookupemail"});
    }

    // The own server's failure ends the lookup with its code and phrase.
    void ownServerFailure()
    {
        // The phrase contains an address on purpose: the single search expected below shows that
        // no derived address is tried after the failure.
        QVERIFY(alpha().failNext(QStringLiteral("search"), -2002) >= 0);
        CInviteMemberList members;
        CPhrase message;
        CLogCapture log;
        QCOMPARE(CRegLookupPhrase().lookupPhrase(false, QStringLiteral("Name <x@example.org>"), members, message),
            -2002);
        QVERIFY(members.isEmpty());
        // Only the phrase ID is compared, with the expected one taken from the same translation of
        // the status code.
        QCOMPARE(message.phraseID, CRegServer::translateServerStatus(CRegResult::InternalError, QString(),
                                       CRegServer::PT_Password).phraseID);
        QCOMPARE(searches(alpha()).size(), 1);
        QVERIFY(log.contains(QStringLiteral("Lookup failed. Server: Alpha Result: -2002")));
    }

    // ---- Other registration servers ----------------------------------------

    // A reply naming only the own server asks nobody else.
    void onlyOwnServerNamed()
    {
        setOtherServers({QStringLiteral("Alpha")});
        CInviteMemberList members;
        CPhrase message;
        // The same kind of phrase gives an e-mail-only candidate in unknownPhrases(). Here the
        // list stays empty, because the reply names a server, even if it is only the own one.
        QCOMPARE(CRegLookupPhrase().lookupPhrase(false, QStringLiteral("Zed <zed@example.org>"), members, message), 0);
        QVERIFY(members.isEmpty());
        QCOMPARE(message.phraseID, KMPhraseIDNone);
        // Named servers stop the derivation of addresses.
        QCOMPARE(searches(alpha()), QStringList {"Zed <zed@example.org>"});
        QVERIFY(searches(m_Beta).isEmpty());
        QVERIFY(searches(m_Gamma).isEmpty());
    }

    // The servers a reply names: listed ones are asked (without passing
    // the search on), unlisted ones never; phrases 2 and 3 only when
    // nothing was found at all.
    void namedServers_data()
    {
        QTest::addColumn<QStringList>("named");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("betaFault");
        QTest::addColumn<QStringList>("candidates");
        QTest::addColumn<int>("phraseID");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<int>("count");
        // Gamma comes first and is passed over, yet Beta is still asked. As carol is found there,
        // no message about Gamma remains.
        QTest::newRow("found on the other server")
            << QStringList {"Gamma", "Beta"} << "carol" << 0 << QStringList {"carol|carol@beta.example|Beta"} << 0
            << QString() << 0;
        QTest::newRow("found on the own server")
            << QStringList {"Gamma"} << "bob" << 0 << QStringList {"bob|bob@example.org|Alpha"} << 0 << QString() << 0;
        // The names are trimmed and joined with a comma, so " Delta " becomes part of "Gamma,
        // Delta", and the count is 2.
        QTest::newRow("only unlisted servers")
            << QStringList {"Gamma", " Delta "} << "dave" << 0 << QStringList() << 2 << "Gamma, Delta" << 2;
        // When both problems occur, phrase 2 wins, and its argument and count cover only the
        // unlisted server, not the one that denied access.
        QTest::newRow("unlisted before denied")
            << QStringList {"Beta", "Gamma"} << "dave" << -1013 << QStringList() << 2 << "Gamma" << 1;
        // Alpha is the own server and is left out, so the argument names only Beta and the count
        // is 1.
        QTest::newRow("access denied") << QStringList {"Alpha", "Beta"} << "dave" << -1013 << QStringList() << 3
                                       << "Beta" << 1;
        QTest::newRow("nobody anywhere") << QStringList {"Beta"} << "dave" << 0 << QStringList() << 0 << QString() << 0;
    }

    void namedServers()
    {
        QFETCH(QStringList, named);
        QFETCH(QString, text);
        QFETCH(int, betaFault);
        QFETCH(QStringList, candidates);
        QFETCH(int, phraseID);
        QFETCH(QString, argument);
        QFETCH(int, count);
        setOtherServers(named);
        if (betaFault != 0)
            QVERIFY(m_Beta.failNext(QStringLiteral("search"), betaFault) >= 0);
        CInviteMemberList members;
        CPhrase message;
        CLogCapture log;
        // The result stays 0 even when Beta denies access; only a failure of the own server is
        // returned as a code.
        QCOMPARE(CRegLookupPhrase().lookupPhrase(false, text, members, message), 0);
        QCOMPARE(inviteeLookupTexts(members), candidates);
        QCOMPARE(int(message.phraseID), phraseID);
        QCOMPARE(message.argument, argument);
        QCOMPARE(message.count, count);
        QVERIFY(searches(m_Gamma).isEmpty());
        QStringList ask;
        // Beta receives the phrase unchanged and exactly once if it was named, and nothing
        // otherwise.
        QCOMPARE(searches(m_Beta, &ask), named.contains(QStringLiteral("Beta")) ? QStringList {text} : QStringList());
        QVERIFY(!ask.contains(QStringLiteral("true")));
        if (named.contains(QStringLiteral("Gamma")))
            QVERIFY(log.contains(QStringLiteral("Reg Server not in list. Server: Gamma")));
    }

    // Another server's failure becomes the message and stops the asking;
    // its codes never touch this device's registration.
    void otherServerFailure_data()
    {
        QTest::addColumn<int>("code");
        QTest::newRow("device removed") << -1008;
        QTest::newRow("not activated") << -1000;
        QTest::newRow("login expired") << -25;
        QTest::newRow("wrong password") << -3;
        QTest::newRow("invalid reply") << -1006;
    }

    void otherServerFailure()
    {
        QFETCH(int, code);
        // Beta is named twice so that there would be another server to ask after the first
        // failure.
        setOtherServers({QStringLiteral("Beta"), QStringLiteral("Beta")});
        const QVariantList row = inviteeLookupRegistrationRow();
        // Without this check two failed reads would compare as equal at the end and hide a changed
        // registration.
        QVERIFY(!row.isEmpty());
        const quint32 registration = regServer()->getRegistrationID();
        QVERIFY(m_Beta.failNext(QStringLiteral("search"), code) >= 0);
        CInviteMemberList members;
        CPhrase message;
        CLogCapture log;
        // Failures of other servers do not become the result: it is 0, and the failure is found
        // only in the message and the log.
        QCOMPARE(CRegLookupPhrase().lookupPhrase(false, QStringLiteral("Name <x@example.org>"), members, message), 0);
        QVERIFY(members.isEmpty());
        QCOMPARE(message.phraseID,
            CRegServer::translateServerStatus(CRegResult::Code(code), QString(), CRegServer::PT_Password).phraseID);
        QVERIFY(log.contains(QStringLiteral("Lookup failed. Server: Beta Result: %1").arg(code)));
        // Asked once; the second name and the derived address are dropped.
        QCOMPARE(searches(m_Beta).size(), 1);
        QCOMPARE(searches(alpha()), QStringList {"Name <x@example.org>"});
        // The stored row, the registration ID and the status are compared separately, so a change
        // made only in memory is noticed too.
        QCOMPARE(inviteeLookupRegistrationRow(), row);
        QCOMPARE(regServer()->getRegistrationID(), registration);
        QCOMPARE(regServer()->getRegistrationStatus(), CRegServer::StatusLoggedIn);
    }

    // ---- The lookup task -----------------------------------------------------

    // An unknown name with an address: exactly one announcement on the hub,
    // with one candidate that holds only the address.
    void taskAnnouncesOnce()
    {
        // Created before the value is queued, so that no announcement can be missed.
        QSignalSpy done(CSwitchBoard::instance(), &CSwitchBoard::doInviteUserSearchDone);
        regServer()->addSearchValue(QStringLiteral("Name <a@b.c>"));
        // Adding a value is enough to schedule the task for an immediate run.
        QCOMPARE(nextRun(), qint64(0));
        // The first run asks for another one at once, and the second leaves the task unscheduled.
        QCOMPARE(runUntilIdle(), 2);
        // The signal may have arrived already, in which case wait() would wait for a second one;
        // so the count is looked at first.
        QVERIFY(done.count() == 1 || done.wait(60000));
        // Delivers what is still pending, so that a second announcement would show in the count
        // below.
        QCoreApplication::processEvents();
        QCOMPARE(done.count(), 1);
        // The arguments are the value searched for, the message phrase and the list of candidates,
        // in this order.
        const QList<QVariant> arguments = done.takeFirst();
        QCOMPARE(arguments.at(0).toString(), QStringLiteral("Name <a@b.c>"));
        QCOMPARE(arguments.at(1).value<CPhrase>().phraseID, KMPhraseIDNone);
        const CInviteMemberList members = arguments.at(2).value<CInviteMemberList>();
        QCOMPARE(members.size(), 1);
        QCOMPARE(members.first().memberEMail, QStringLiteral("a@b.c"));
        QVERIFY(members.first().memberUserName.isEmpty());
        QVERIFY(members.first().memberRegServerName.isEmpty());
        QCOMPARE(members.first().memberFlags, 0u);
        QCOMPARE(int(members.first().memberRights), 0);
        QCOMPARE(nextRun(), qint64(-1));
        QString value;
        QVERIFY(!regServer()->getSearchValue(value));
    }

    // An address nobody knows that belongs to an address-book entry with a
    // user name: looked up again by that name.
    void addressBookEmailLookedUpByName()
    {
        // The stored address differs in case from the value searched for below, so the entry must
        // be matched without regard to case.
        QVERIFY(addEntry(QStringLiteral("erin"), QStringLiteral("Erin@Old.example"), QStringLiteral("Alpha")) != 0);
        QSignalSpy done(CSwitchBoard::instance(), &CSwitchBoard::doInviteUserSearchDone);
        regServer()->addSearchValue(QStringLiteral("erin@old.example"));
        runUntilIdle();
        QVERIFY(done.count() == 1 || done.wait(60000));
        // The old address finds nobody on the own server; the entry with that address supplies the
        // name "erin", and the second search with it succeeds.
        QCOMPARE(searches(alpha()), (QStringList {"erin@old.example", "erin"}));
        QCOMPARE(inviteeLookupTexts(done.first().at(2).value<CInviteMemberList>()),
            QStringList {"erin|erin@new.example|Alpha"});
        // The lookup by name also brings the address-book entry up to the server's new address.
        QCOMPARE(users()->getAddress(QStringLiteral("erin")).getRegEmail(), QStringLiteral("erin@new.example"));
    }

    // -1006 and -2002 are tried three times, after a pause, and then
    // announced once with the failure; other codes at once.
    void retriedFailures_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("attempts");
        QTest::newRow("internal error") << -2002 << 3;
        QTest::newRow("invalid reply") << -1006 << 3;
        QTest::newRow("access denied") << -1013 << 1;
    }

    void retriedFailures()
    {
        QFETCH(int, code);
        QFETCH(int, attempts);
        // Five failures are prepared, more than the three attempts, so none of the attempts can
        // succeed because the failures have run out.
        QVERIFY(alpha().failNext(QStringLiteral("search"), code, 5) >= 0);
        QSignalSpy done(CSwitchBoard::instance(), &CSwitchBoard::doInviteUserSearchDone);
        regServer()->addSearchValue(QStringLiteral("bob"));
        // Covers the attempts before the last one. With 3 attempts the body runs for 1 and 2 and
        // the third follows below; with 1 it is not entered, so the first failure must be
        // announced straight away.
        for (int attempt = 1; attempt < attempts; ++attempt) {
            runUntilIdle();
            QCOMPARE(searches(alpha()).size(), attempt);
            QCOMPARE(done.count(), 0);
            // The pause before the next attempt.
            QCOMPARE(nextRun(), qint64(1000));
            // Moves the fake clock to the planned time, so the pause costs no real time.
            m_Clock->advance(1000);
        }
        runUntilIdle();
        QCOMPARE(searches(alpha()).size(), attempts);
        QVERIFY(done.count() == 1 || done.wait(60000));
        QCoreApplication::processEvents();
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().at(0).toString(), QStringLiteral("bob"));
        QCOMPARE(done.first().at(1).value<CPhrase>().phraseID,
            CRegServer::translateServerStatus(CRegResult::Code(code), QString(), CRegServer::PT_Password).phraseID);
        QVERIFY(done.first().at(2).value<CInviteMemberList>().isEmpty());
        QString value;
        QVERIFY(!regServer()->getSearchValue(value));
        // After the announcement nothing may be left, neither in the queue nor among the values
        // waiting for a retry.
        QVERIFY(!regServer()->searchValueScheduleRetries());
    }

    // A task that may not run does not spin: it comes back after a pause,
    // the value still first in the queue.
    void notRunnableWaits()
    {
        regServer()->addSearchValue(QStringLiteral("bob"));
        regServer()->setUserDisabled(true);
        // Drops the run that addSearchValue() requested, so that the 1000 checked below can only
        // come from the run that was turned away.
        task()->unschedule();
        inviteeLookupRunOnce(*task());
        QCOMPARE(nextRun(), qint64(1000));
        QVERIFY(searches(alpha()).isEmpty());
        QString value;
        // Reading the value does not remove it, so the second half of the test can still look it
        // up.
        QVERIFY(regServer()->getSearchValue(value));
        QCOMPARE(value, QStringLiteral("bob"));

        regServer()->setUserDisabled(false);
        QSignalSpy done(CSwitchBoard::instance(), &CSwitchBoard::doInviteUserSearchDone);
        // Once the user is enabled again, the same queued value is completed without being added
        // anew.
        runUntilIdle();
        QVERIFY(done.count() == 1 || done.wait(60000));
        QCOMPARE(inviteeLookupTexts(done.first().at(2).value<CInviteMemberList>()),
            QStringList {"bob|bob@example.org|Alpha"});
    }
};

// The class with Q_OBJECT is defined in a source file and not in a header, so its moc file has to
// be included below.
KM_TEST_MAIN(TestInviteeLookup)
#include "tst_inviteelookup.moc"
