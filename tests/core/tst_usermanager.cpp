/*
 * Exercises the user manager's address book and its lookups of Space members against a real test
 * database. A typical test makes a change through the manager, then compares what the manager
 * reports with the signals it emitted, the SQL it ran and the row left in tbl_addressbook, so that
 * memory and table cannot drift apart unnoticed. The manager, the settings and the login data are
 * shared by the tests, while the Space fixture is rebuilt around each one; a test that alters
 * shared state has to put it back. The last three tests run a second or third thread to check lock
 * order and lookups during reloads.
 */
#include <QtTest>

#include <atomic>
#include <memory>

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QThread>

#include "RegServerCom/LoginData.h"
#include "RegServerCom/RegServer.h"
#include "core/Backup.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/UserManager.h"
#include "db/DBConnection.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/TestMain.h"

namespace {

// Fills in just the three fields the tests vary and leaves the rest of the options at their
// defaults. An empty name with an e-mail describes a member known by e-mail alone; callers that
// need devices append them to the result.
CSpaceFixture::MemberOptions userManagerTestMember(
    const QString &name, const QString &email, CSpaceUser::UStatus status)
{
    CSpaceFixture::MemberOptions options;
    options.userName = name;
    options.email = email;
    options.status = status;
    return options;
}

// Asks the manager rather than the table, so a test can compare this value with the AddressFlags
// column separately. The int makes it comparable with the plain numbers in the data tables: 0 for
// no flag, 1 for A_Invisible.
int userManagerTestFlags(quint32 addressID)
{
    return int(CUserManager::instance()->getAddress(addressID).getFlags());
}

} // namespace

// Qt Test calls init() before and cleanup() after every test function, and again for every data
// row, so a row never sees the entries or Spaces of the row before it.
class TestUserManager : public QObject
{
    Q_OBJECT

private:
    // Owned here and replaced for each run. It supplies the registration ID, the own user name and
    // the Spaces and members the tests work on.
    std::unique_ptr<CSpaceFixture> m_Fixture;

    static CUserManager *users() { return CUserManager::instance(); }

    // Adds or updates with no backup and no secret.
    static bool update(const QString &name, const QString &email, CUserAddress::VisibilityChangePolicy policy,
        quint32 &addressID, bool &changed, bool updateOnly = false)
    {
        // The arguments are positional and easy to mix up: the fourth is the client version, which
        // minimumClientVersion passes itself, and the eighth asks for a backup, which
        // failedInsertChangesNothing turns on. Both are left out here, so tests of those two call
        // the manager directly.
        return users()->updateAddressBook(
            name, QString(), email, QString(), policy, addressID, changed, false, updateOnly, QString());
    }

private slots:
    void init()
    {
        // reset() gets a fixture that is already constructed and only then drops the old one. Two
        // fixtures would overlap for a moment if cleanup() had not emptied the pointer first.
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup()
    {
        m_Fixture.reset();
        // failedInsertChangesNothing sets this. It is removed here and not at the end of that test
        // because a failing check returns from the test function at once, while cleanup() still
        // runs.
        CKernel::sSettings()->removeSetting(CSetting::PERFORM_BACKUP);
    }

    // Follows one entry without a name through adding, repeating, a change of case and a clash
    // with a named entry. Such an entry is identified by its e-mail, compared without regard to
    // case, and stays separate from a named entry that has the same e-mail.
    void emailOnlyEntries()
    {
        // The spies must exist before the first call, since they count only what is emitted after
        // they are made.
        QSignalSpy added(users(), &CUserManager::doAddressAdded);
        QSignalSpy updated(users(), &CUserManager::doAddressUpdated);
        quint32 first = 0;
        bool changed = false;
        QVERIFY(update(QString(), QStringLiteral("ann@example.org"), CUserAddress::VP_MakeVisible, first, changed));
        QVERIFY(first != 0);
        QVERIFY(changed);
        QCOMPARE(added.count(), 1);
        // The signal's first argument is the address ID, the same one the call handed back.
        QCOMPARE(added.first().first().toUInt(), first);

        quint32 again = 0;
        // Created after the first add, so its INSERT is not counted. The repeated call must run no
        // SQL at all, not merely no UPDATE.
        CDBStatementRecorder recorder;
        QVERIFY(update(QString(), QStringLiteral("ann@example.org"), CUserAddress::VP_MakeVisible, again, changed));
        QCOMPARE(again, first);
        QVERIFY(!changed);
        QCOMPARE(recorder.count(), 0);
        QCOMPARE(updated.count(), 0);

        QVERIFY(update(QString(), QStringLiteral("Ann@Example.org"), CUserAddress::VP_MakeVisible, again, changed));
        QCOMPARE(again, first);
        QVERIFY(changed);
        QCOMPARE(updated.count(), 1);
        QCOMPARE(users()->getAddress(first).getRegEmail(), QStringLiteral("Ann@Example.org"));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_addressbook"),
                     QStringLiteral("ID = %1 AND RegEmail = 'Ann@Example.org'").arg(first)),
            1);

        // A name with the same e-mail is somebody else's entry.
        quint32 named = 0;
        QVERIFY(update(QStringLiteral("ann"), QStringLiteral("ann@example.org"), CUserAddress::VP_MakeVisible,
            named, changed));
        QVERIFY(named != 0 && named != first);
        QCOMPARE(added.count(), 2);
        // The name decides; the e-mail-only entry is not found by a name.
        QCOMPARE(users()->getAddressBook(QStringLiteral("ann"), QStringLiteral("ann@example.org")), named);
        // With a name given there is no falling back to the e-mail: "bob" is unknown, so the
        // answer is 0 although two entries have this address.
        QCOMPARE(users()->getAddressBook(QStringLiteral("bob"), QStringLiteral("ann@example.org")), 0u);
        QCOMPARE(users()->getAddressBook(QString(), QStringLiteral("ANN@example.org")), first);
        // Two entries now match this e-mail, first and named. The lookup by e-mail has to return
        // the one without a name.
        QCOMPARE(users()->getAddressByEmail(QStringLiteral("ANN@EXAMPLE.ORG")).getAddressID(), first);
    }

    // With updateOnly set, an unknown name is not an error: the call succeeds, reports address 0
    // and no change, and leaves the table and the listeners alone.
    void updateOnlyCreatesNothing()
    {
        const int rows = CDBFixture::count(QStringLiteral("tbl_addressbook"));
        QSignalSpy added(users(), &CUserManager::doAddressAdded);
        // Both start with values the call must overwrite. Starting from 0 and false, the test
        // would also pass if the manager never wrote to them.
        quint32 id = 99;
        bool changed = true;
        CDBStatementRecorder recorder;
        QVERIFY(update(QStringLiteral("nobody"), QString(), CUserAddress::VP_MakeVisible, id, changed, true));
        QCOMPARE(id, 0u);
        QVERIFY(!changed);
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("INSERT")), QStringList());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_addressbook")), rows);
        QCOMPARE(added.count(), 0);
    }

    // Supplies the rows for policiesOnAnExistingEntry; Qt Test pairs the two by the _data suffix.
    // The entry starts out visible, so "flags" is the value expected after the policy has been
    // applied to flags of 0.
    void policiesOnAnExistingEntry_data()
    {
        QTest::addColumn<int>("policy");
        QTest::addColumn<bool>("written");
        QTest::addColumn<int>("flags");

        // The two "keep new" policies decide only how a new entry starts. On an existing one they
        // change nothing, so even "keep new invisible" leaves the flags at 0.
        QTest::newRow("keep new visible") << int(CUserAddress::VP_KeepNewVisible) << false << 0;
        QTest::newRow("keep new invisible") << int(CUserAddress::VP_KeepNewInvisible) << false << 0;
        QTest::newRow("make visible") << int(CUserAddress::VP_MakeVisible) << false << 0;
        // The one row where the wanted state differs from the stored one: flags go from 0 to 1,
        // which takes one UPDATE and one signal. "Make visible" asks for what is already there and
        // writes nothing.
        QTest::newRow("make invisible") << int(CUserAddress::VP_MakeInvisible) << true << 1;
    }

    void policiesOnAnExistingEntry()
    {
        QFETCH(int, policy);
        QFETCH(bool, written);
        QFETCH(int, flags);

        quint32 id = 0;
        bool changed = false;
        QVERIFY(update(QStringLiteral("carl"), QStringLiteral("carl@example.org"), CUserAddress::VP_MakeVisible,
            id, changed));
        // The spy and the recorder start after the entry has been added, so they see the second
        // call alone.
        QSignalSpy updated(users(), &CUserManager::doAddressUpdated);
        CDBStatementRecorder recorder;
        quint32 again = 0;
        QVERIFY(update(QStringLiteral("carl"), QString(), CUserAddress::VisibilityChangePolicy(policy), again,
            changed));
        QCOMPARE(again, id);
        // changed is still true from adding the entry, so the rows that expect false also prove
        // that the manager resets it.
        QCOMPARE(changed, written);
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE")).size(), written ? 1 : 0);
        QCOMPARE(updated.count(), written ? 1 : 0);
        QCOMPARE(userManagerTestFlags(id), flags);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_addressbook"),
                     QStringLiteral("ID = %1 AND AddressFlags = %2 AND RegEmail = 'carl@example.org'").arg(id).arg(flags)),
            1);
    }

    void newInvisibleEntryIsNotListed()
    {
        quint32 hidden = 0;
        quint32 shown = 0;
        bool changed = false;
        QVERIFY(update(QStringLiteral("hidden"), QString(), CUserAddress::VP_KeepNewInvisible, hidden, changed));
        QVERIFY(update(QStringLiteral("shown"), QString(), CUserAddress::VP_KeepNewVisible, shown, changed));
        QCOMPARE(userManagerTestFlags(hidden), int(CUserAddress::A_Invisible));
        // The flags passed here exclude: an entry that has one of them is left out. The second
        // argument filters by name, and an empty string filters nothing.
        const QList<quint32> visible = users()->getAllAddressIDs(CUserAddress::A_Invisible, QString());
        QVERIFY(!visible.contains(hidden));
        QVERIFY(visible.contains(shown));
        // Entries with any flag at all.
        QCOMPARE(users()->getAllAddressIDs(CUserAddress::A_None, QString()), QList<quint32>{hidden});
        // The filter looks at display names, ignoring case.
        QCOMPARE(users()->getAllAddressIDs(CUserAddress::A_Invisible, QStringLiteral("HOW")), QList<quint32>{shown});
        // Without arguments nothing is excluded, so the invisible entry is in the list, and both
        // ways of listing must agree on the number.
        QVERIFY(users()->getAllAddressIDs().contains(hidden));
        QCOMPARE(users()->getAllAddressEntries().size(), users()->getAllAddressIDs().size());
    }

    // Loads an address book whose rows the manager did not write. Loading must report the two
    // existing rows as updated, notice that the own user is missing and add that entry, both in
    // the table and in memory.
    void initAddressBookAddsTheOwnEntry()
    {
        // Rows written behind the user manager's back: two people, no own row.
        const quint32 a = CDBFixture::insertRow(QStringLiteral("tbl_addressbook"),
            {{"RegistrationID", m_Fixture->registrationID()}, {"UserRegName", "amy"}, {"AddressFlags", 0}});
        // Known by e-mail alone and invisible, while the first row has a name and no flags, so
        // both kinds of entry pass through loading.
        const quint32 b = CDBFixture::insertRow(QStringLiteral("tbl_addressbook"),
            {{"RegistrationID", m_Fixture->registrationID()}, {"RegEmail", "bea@example.org"},
                {"AddressFlags", 1}});
        QVERIFY(a != 0 && b != 0);
        CRegServer *login = CKernel::sRegServer();
        const CRegServer::Status status = login->getRegistrationStatus();
        // The own entry depends on the registration status: noOwnEntryBeforeLogin shows addSelf()
        // refusing without a valid device. The status is set to logged in just for the load.
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        QSignalSpy added(users(), &CUserManager::doAddressAdded);
        QSignalSpy updated(users(), &CUserManager::doAddressUpdated);
        users()->initAddressBook();
        // Put back before the first check, because a failing QCOMPARE returns at once and would
        // leave the changed status to later tests.
        LoginTestUtil::setRegistrationStatus(status);

        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_addressbook"),
                     QStringLiteral("UserRegName = '%1'").arg(m_Fixture->userName())),
            1);
        // The added signal belongs to the own entry alone; rows that were already in the table are
        // reported through the updated signal instead.
        QCOMPARE(added.count(), 1);
        const quint32 self = added.first().first().toUInt();
        QCOMPARE(users()->getSelf().getAddressID(), self);
        QCOMPARE(users()->getSelf().getUserRegName(), m_Fixture->userName());
        // Once for every loaded row (in the query's row order).
        QCOMPARE(updated.count(), 2);
        // Compared as sets, so the test does not depend on the order in which the rows were read.
        QCOMPARE((QSet<quint32>{updated.at(0).first().toUInt(), updated.at(1).first().toUInt()}),
            (QSet<quint32>{a, b}));
        QCOMPARE(users()->getAddress(QStringLiteral("amy")).getAddressID(), a);

        // Loading again finds the own row: nothing added.
        added.clear();
        users()->initAddressBook();
        QCOMPARE(added.count(), 0);
    }

    // Asks for the own entry while the address book is empty. The caller still gets a usable
    // answer, the own user name with address ID 0, and 0 is how it can tell that no entry stands
    // behind it.
    void noOwnEntryBeforeLogin()
    {
        // Empties the manager that the fixture has set up, to get back to the state before any
        // load.
        users()->clearForTesting();
        CLogCapture capture;
        const CUserAddress self = users()->getSelf();
        QCOMPARE(self.getAddressID(), 0u);
        QCOMPARE(self.getUserRegName(), m_Fixture->userName());
        QVERIFY(capture.contains(QStringLiteral("AddressBook not initialized!")));
        // Asked again (every public API request asks): not said again.
        QCOMPARE(users()->getSelf().getAddressID(), 0u);
        // The capture covers both getSelf() calls, so a count of 1 means the second one kept
        // quiet.
        QCOMPARE(capture.texts().filter(QStringLiteral("AddressBook not initialized!")).size(), 1);
        // Without a registered device the own entry is not made.
        CRegServer *login = CKernel::sRegServer();
        const CRegServer::Status status = login->getRegistrationStatus();
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusNoValidDevice);
        QVERIFY(!users()->addSelf());
        LoginTestUtil::setRegistrationStatus(status);
    }

    // An empty version stands for a client whose version is not known. "running" is not a version
    // but a marker that the test replaces with the version of the running agent.
    void minimumClientVersion_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("expected");

        QTest::newRow("lowest") << "4.5.0.10" << "4.4.2.3" << "4.4.2.3";
        // An unknown version outweighs a known one: the result is 0, not 4.5.0.10.
        QTest::newRow("one unknown") << "4.5.0.10" << "" << "";
        QTest::newRow("capped by the running agent") << "90.0.0.1" << "91.0.0.1" << "running";
    }

    // The minimum is what a group of contacts can be relied on to have, so it never exceeds the
    // own version and drops to 0 as soon as one contact's version is unknown.
    void minimumClientVersion()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, expected);

        quint32 a = 0;
        quint32 b = 0;
        bool changed = false;
        QVERIFY(users()->updateAddressBook(QStringLiteral("v1"), QString(), QString(), first,
            CUserAddress::VP_MakeVisible, a, changed, false, false, QString()));
        QVERIFY(users()->updateAddressBook(QStringLiteral("v2"), QString(), QString(), second,
            CUserAddress::VP_MakeVisible, b, changed, false, false, QString()));
        const CVersionNumber minimum = users()->getMinimumClientVersionNumber({a, b});
        // Three kinds of expectation: empty means the number 0, "running" means a
        // default-constructed CVersionNumber, and anything else is compared as text.
        if (expected.isEmpty())
            QCOMPARE(minimum.toInt(), 0ull);
        else if (expected == "running")
            QCOMPARE(minimum.toInt(), CVersionNumber().toInt());
        else
            QCOMPARE(minimum.toExtendedKernelString(), expected);
        CLogCapture capture;
        // An empty list is a caller's mistake: it is reported as a failed assertion, yet the call
        // returns 0 and carries on. The capture is made just before, so it holds this one
        // condition.
        QCOMPARE(users()->getMinimumClientVersionNumber({}).toInt(), 0ull);
        QCOMPARE(capture.assertConditions(), QStringList{"!addressIDs.isEmpty()"});
        // Unknown entries count as unknown versions.
        QCOMPARE(users()->getMinimumClientVersionNumber({a, 987654}).toInt(), 0ull);
    }

    // The master user is kept in the settings as a name, and the lookup turns that name into an
    // address ID. Without a name it returns false.
    void masterAndInboxUserLookups()
    {
        CSettings *settings = CKernel::sSettings();
        // Remembered so that the last step can put the setting back.
        const QString master = settings->getSettingAsString(CSetting::MASTER_USER);
        QVERIFY(settings->setSetting(CSetting::MASTER_USER, QString()));
        // Starts at 5 to show that a failed lookup writes 0 and does not leave the caller with an
        // old ID.
        quint32 id = 5;
        QVERIFY(!users()->lookUpMasterUser(id));
        QCOMPARE(id, 0u);
        quint32 boss = 0;
        bool changed = false;
        QVERIFY(update(QStringLiteral("boss"), QString(), CUserAddress::VP_MakeVisible, boss, changed));
        QVERIFY(settings->setSetting(CSetting::MASTER_USER, QStringLiteral("boss")));
        QVERIFY(users()->lookUpMasterUser(id));
        QCOMPARE(id, boss);
        QVERIFY(settings->setSetting(CSetting::MASTER_USER, master));
    }

    // "returned" tells whether the member is handed out, "asserted" whether the call also reports
    // a failed assertion. The two are independent, and the five rows cover all four combinations.
    void emailUserStatusRules_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("returned");
        QTest::addColumn<bool>("asserted");

        // The state this lookup is meant for: a member known by e-mail who has not registered yet,
        // found without complaint.
        QTest::newRow("invited by e-mail") << int(CSpaceUser::U_INVITED_NOT_REGISTERED) << true << false;
        // A kicked member is an ordinary case that gives no user and no assertion, whereas one who
        // left is refused with an assertion.
        QTest::newRow("kicked") << int(CSpaceUser::U_KICKED) << false << false;
        QTest::newRow("active") << int(CSpaceUser::U_ACTIVE) << true << true;
        QTest::newRow("invited") << int(CSpaceUser::U_INVITED) << true << true;
        QTest::newRow("left") << int(CSpaceUser::U_INACTIVE) << false << true;
    }

    // Adds one member without a name in the status under test and looks it up by e-mail in
    // different case.
    void emailUserStatusRules()
    {
        QFETCH(int, status);
        QFETCH(bool, returned);
        QFETCH(bool, asserted);

        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const CSpaceFixture::Member erin = m_Fixture->addMember(space->getSpaceID(),
            userManagerTestMember(QString(), QStringLiteral("erin@example.org"), CSpaceUser::UStatus(status)));
        QVERIFY(erin.userID != 0);
        // Started after the member was added, so only assertions from the lookup are counted.
        CLogCapture capture;
        CRightMap::ERightFlags rights;
        // The Space stays read-locked until the function ends, so the member cannot change between
        // the lookup and the checks.
        KM_SPACE_LOCKER(locker, space.data(), CSpace::LK_Read);
        const QSharedPointer<CSpaceUser> user = users()->getEmailUser(space.data(), QStringLiteral("ERIN@example.org"), rights);
        QCOMPARE(user != nullptr, returned);
        QCOMPARE(capture.assertConditions().size(), asserted ? 1 : 0);
        // The rights mean something only if a user came back. They are the same for every status
        // that returns one.
        if (returned)
            QCOMPARE(int(rights), 0x541);
    }

    // Marks visible entries for a later check with a single UPDATE and leaves invisible ones
    // alone: the shown entry goes from flags 0 to 4, the hidden one stays at 1.
    void flagsToCheck()
    {
        quint32 shown = 0;
        quint32 hidden = 0;
        bool changed = false;
        QVERIFY(update(QStringLiteral("shown"), QString(), CUserAddress::VP_MakeVisible, shown, changed));
        QVERIFY(update(QStringLiteral("hidden"), QString(), CUserAddress::VP_MakeInvisible, hidden, changed));
        QSignalSpy updated(users(), &CUserManager::doAddressUpdated);
        CDBStatementRecorder recorder;
        users()->setAddressFlagsToCheck();
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE")).size(), 1);
        // The mark is internal bookkeeping, so listeners are not told, although the entry in
        // memory and the row both change.
        QCOMPARE(updated.count(), 0);
        QVERIFY(users()->getAddress(shown).getFlags().testFlag(CUserAddress::A_CheckForModification));
        QVERIFY(!users()->getAddress(hidden).getFlags().testFlag(CUserAddress::A_CheckForModification));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_addressbook"),
                     QStringLiteral("ID = %1 AND AddressFlags = 4").arg(shown)),
            1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_addressbook"),
                     QStringLiteral("ID = %1 AND AddressFlags = 1").arg(hidden)),
            1);

        // One flag, set and cleared, with a signal only on a change.
        users()->updateAddressFlag(hidden, CUserAddress::A_Invisible, false);
        QCOMPARE(updated.count(), 1);
        // The flag is already cleared, so this call changes nothing and the signal count stays at
        // 1.
        users()->updateAddressFlag(hidden, CUserAddress::A_Invisible, false);
        QCOMPARE(updated.count(), 1);
        QCOMPARE(userManagerTestFlags(hidden), 0);
    }

    // Stores a public secret for an entry that is addressed by its ID. The string is taken apart
    // at the colons: of "3:77:SECRET", 77 becomes the user ID and SECRET the stored secret, and
    // the entry can then be found by 77 as well.
    void publicSecretOfAKnownEntry()
    {
        quint32 id = 0;
        bool changed = false;
        QVERIFY(update(QStringLiteral("sam"), QString(), CUserAddress::VP_MakeVisible, id, changed));
        QSignalSpy updated(users(), &CUserManager::doAddressUpdated);
        CDBStatementRecorder recorder;
        QVERIFY(users()->updateAddressBook(id, QStringLiteral("3:77:SECRET")));
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE")).size(), 1);
        // The row is written, but no update signal is sent for a secret.
        QCOMPARE(updated.count(), 0);
        QCOMPARE(users()->getAddress(id).getUserID(), 77ull);
        QCOMPARE(users()->getAddress(id).getUserPublicDataSecret(), QStringLiteral("SECRET"));
        QCOMPARE(users()->getAddressID(77), id);
        // The same secret again changes nothing.
        recorder.clear();
        QVERIFY(users()->updateAddressBook(id, QStringLiteral("3:77:SECRET")));
        QCOMPARE(recorder.count(), 0);
        // This overload never creates an entry: an unknown address ID is answered with false.
        QVERIFY(!users()->updateAddressBook(987654, QStringLiteral("4:77:OTHER")));
        // Loaded again from the row.
        users()->initAddressBook();
        // Reading the secret after a fresh load shows that it reached the table and not just the
        // entry in memory.
        QCOMPARE(users()->getAddress(id).getUserPublicDataSecret(), QStringLiteral("SECRET"));
    }

    // Gives one Space a member in each of five states, all with invisible entries, and makes the
    // Space's members visible. Active and invited members change from flags 1 to 0; those who
    // left, were kicked or are not in the Space keep 1.
    void makeAllVisibleSparesFormerMembers()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        QMap<int, quint32> addresses;
        for (const int status : {int(CSpaceUser::U_ACTIVE), int(CSpaceUser::U_INVITED), int(CSpaceUser::U_INACTIVE),
                 int(CSpaceUser::U_KICKED), int(CSpaceUser::U_NOT_IN_SPACE)}) {
            // The status number makes each name unique, so every member has an address entry of
            // its own.
            const QString name = QStringLiteral("member%1").arg(status);
            quint32 id = 0;
            bool changed = false;
            // The invisible entry is made before the member of the same name, so that the member
            // is tied to this entry.
            QVERIFY(update(name, QString(), CUserAddress::VP_MakeInvisible, id, changed));
            QVERIFY(m_Fixture->addMember(space->getSpaceID(),
                                 userManagerTestMember(name, QString(), CSpaceUser::UStatus(status)))
                        .userID
                != 0);
            addresses.insert(status, id);
        }
        {
            // Here the caller already holds the Space for a database write, and makeAllVisible
            // must cope with that. The deadlock test calls it without such a lock. The block ends
            // the lock before the results are read.
            KM_SPACE_LOCKER(locker, space.data(), CSpace::LK_DatabaseWrite);
            QVERIFY(users()->makeAllVisible(space->getSpaceID()));
        }
        QCOMPARE(userManagerTestFlags(addresses.value(CSpaceUser::U_ACTIVE)), 0);
        QCOMPARE(userManagerTestFlags(addresses.value(CSpaceUser::U_INVITED)), 0);
        QCOMPARE(userManagerTestFlags(addresses.value(CSpaceUser::U_INACTIVE)), 1);
        QCOMPARE(userManagerTestFlags(addresses.value(CSpaceUser::U_KICKED)), 1);
        QCOMPARE(userManagerTestFlags(addresses.value(CSpaceUser::U_NOT_IN_SPACE)), 1);
        QVERIFY(!users()->makeAllVisible(987654));
    }

    // Makes the database refuse an insert and checks that nothing else happened: no entry in
    // memory, no signal, no ID and no backup. Those steps must therefore come after the row has
    // been stored.
    void failedInsertChangesNothing()
    {
        // RAISE(ABORT) makes any INSERT into the table fail, which the manager sees as an ordinary
        // database error.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("CREATE TRIGGER usermanager_refuse BEFORE INSERT ON "
                                                     "tbl_addressbook BEGIN SELECT RAISE(ABORT, 'refused'); END")));
        // Backups have to be switched on, or the unchanged backup count below would prove nothing.
        QVERIFY(CKernel::sSettings()->initSetting(CSetting::PERFORM_BACKUP, true, QStringLiteral("true"), false, false));
        const QList<quint32> before = users()->getAllAddressIDs();
        const int backups = CBackup::getBackupSpacesAndServersCount();
        QSignalSpy added(users(), &CUserManager::doAddressAdded);
        quint32 id = 0;
        bool changed = false;
        // The eighth argument is true here and asks for a backup, unlike in the update() helper.
        QVERIFY(!users()->updateAddressBook(QStringLiteral("refused"), QString(), QString(), QString(),
            CUserAddress::VP_MakeVisible, id, changed, true, false, QString()));
        QCOMPARE(id, 0u);
        QVERIFY(!changed);
        QCOMPARE(users()->getAllAddressIDs(), before);
        QCOMPARE(added.count(), 0);
        QCOMPARE(CBackup::getBackupSpacesAndServersCount(), backups);

        // With the trigger gone, the backup follows a stored change.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER usermanager_refuse")));
        QVERIFY(users()->updateAddressBook(QStringLiteral("accepted"), QString(), QString(), QString(),
            CUserAddress::VP_MakeVisible, id, changed, true, false, QString()));
        QCOMPARE(CBackup::getBackupSpacesAndServersCount(), backups + 1);
    }

    // Looks up one invited member by user ID, name, device ID and global device ID, and expects
    // each way to lead to the same person.
    void memberLookups()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        CSpaceFixture::MemberOptions options = userManagerTestMember(QStringLiteral("bob"), QStringLiteral("bob@example.org"),
            CSpaceUser::U_INVITED);
        CSpaceFixture::DeviceOptions device;
        device.globalID = QStringLiteral("BOBDEV");
        options.devices << device;
        const CSpaceFixture::Member bob = m_Fixture->addMember(space->getSpaceID(), options);
        QVERIFY(bob.userID != 0);
        const quint32 spaceID = space->getSpaceID();

        QString name;
        QVERIFY(users()->getUserNameByID(spaceID, bob.userID, name));
        QCOMPARE(name, QStringLiteral("bob"));
        // Starts as a status bob does not have, so the check fails if the lookup succeeds without
        // writing its result.
        CSpaceUser::UStatus status = CSpaceUser::U_ACTIVE;
        QVERIFY(users()->getUserStatusByID(spaceID, bob.userID, status));
        QCOMPARE(status, CSpaceUser::U_INVITED);
        quint32 userID = 0;
        QVERIFY(users()->getUserIDByUserName(spaceID, QStringLiteral("bob"), userID));
        QCOMPARE(userID, bob.userID);
        QVERIFY(users()->getUserIDByDeviceID(spaceID, bob.deviceIDs[0], userID));
        QCOMPARE(userID, bob.userID);
        CRightMap::ERightFlags rights;
        QVERIFY(users()->getUserRightsFlag(spaceID, space->getLocalUser(), rights, true));
        QCOMPARE(int(rights), 0x7FF);
        QCOMPARE(users()->getFullNameByID(spaceID, bob.userID), QStringLiteral("bob"));
        QCOMPARE(users()->getFullNameByDeviceID(spaceID, bob.deviceIDs[0]), QStringLiteral("bob"));
        // Device ID 0 belongs to nobody and gives a null string rather than some placeholder name.
        QVERIFY(users()->getFullNameByDeviceID(spaceID, 0).isNull());
        QCOMPARE(users()->getFullNameByRegName(spaceID, QStringLiteral("bob")), QStringLiteral("bob"));
        // A registration name that is not a member of the Space comes back unchanged, so the
        // caller always has something to show.
        QCOMPARE(users()->getFullNameByRegName(spaceID, QStringLiteral("$AB12-123456")), QStringLiteral("$AB12-123456"));
        QCOMPARE(users()->getAddressByDeviceID(spaceID, bob.deviceIDs[0]).getAddressID(), bob.addressID);
        QSharedPointer<CUserDevice> found;
        QVERIFY(users()->getDeviceByGlobalID(spaceID, "BOBDEV", found));
        QVERIFY(found);
        QCOMPARE(found->getDeviceID(), bob.deviceIDs[0]);
        QVERIFY(users()->getUserNameByGlobalDeviceID(spaceID, QStringLiteral("BOBDEV"), name));
        QCOMPARE(name, QStringLiteral("bob"));
        QVERIFY(!users()->getUserNameByGlobalDeviceID(spaceID, QStringLiteral("NONE"), name));

        QList<SUserAndRegServer> all;
        QVERIFY(users()->getAllUserNamesBySpaceID(spaceID, all, false));
        // The two are the Space's local user and bob.
        QCOMPARE(all.size(), 2);
        QCOMPARE(all.at(1).m_UserName, QStringLiteral("bob"));
        QCOMPARE(all.at(1).m_RegServerName, QStringLiteral("KavrimondMaster"));
        QList<SUserAndRegServer> active;
        // With the last argument true, bob is left out because he is only invited, and just the
        // local user remains.
        QVERIFY(users()->getAllUserNamesBySpaceID(spaceID, active, true));
        QCOMPARE(active.size(), 1);
        QCOMPARE(active.first().m_UserName, m_Fixture->userName());

        QSharedPointer<CSpace> other = m_Fixture->addSpace(QStringLiteral("Other"));
        // The same options in a second Space give bob another member record but the same address
        // entry, so one address ID leads to two user IDs.
        const CSpaceFixture::Member bob2 = m_Fixture->addMember(other->getSpaceID(), options);
        QCOMPARE(users()->getUserIDsByAddressID(bob.addressID), (QSet<quint32>{bob.userID, bob2.userID}));

        // A missing Space answers nothing.
        QVERIFY(!users()->getUserNameByID(987654, bob.userID, name));
        // Made after the lookup by user ID, so the recorded condition comes from the device lookup
        // alone.
        CLogCapture capture;
        QVERIFY(!users()->getUserIDByDeviceID(987654, 1, userID));
        QCOMPARE(capture.assertConditions(), QStringList{"!space.isNull()"});
    }

    // A reader of another Space's members while somebody holds a Space and
    // the address book is being written: everybody finishes.
    void noDeadlockBetweenSpaceLocksAndTheAddressBook()
    {
        QSharedPointer<CSpace> first = m_Fixture->addSpace(QStringLiteral("First"));
        QSharedPointer<CSpace> second = m_Fixture->addSpace(QStringLiteral("Second"));
        QVERIFY(first && second);
        // Read before the threads start, so the reader needs nothing but the manager's own lookups
        // inside its loop.
        const quint32 localInSecond = second->getLocalUser();
        std::atomic<bool> stop {false};
        std::atomic<int> readerRounds {0};
        std::atomic<int> writerRounds {0};
        // Holds the first Space while asking the manager about the second. If the manager kept the
        // address book locked while waiting for a Space, this thread and the writer could each
        // wait for what the other holds.
        QThread *reader = QThread::create([&] {
            while (!stop) {
                KM_SPACE_LOCKER(locker, first.data(), CSpace::LK_Write);
                QString name;
                CUserManager::instance()->getUserNameByID(second->getSpaceID(), localInSecond, name);
                CUserManager::instance()->getFullNameByID(second->getSpaceID(), localInSecond);
                ++readerRounds;
                // Released by hand, because otherwise the lock would last through the yield to the
                // end of the round and the writer would rarely get in.
                locker.unlock();
                // Lets the writer's read of this Space in between.
                QThread::yieldCurrentThread();
            }
            // Run on the thread itself, as its last step, since the connection to give back is the
            // one this thread has used.
            CDBConnection::release();
        });
        QThread *writer = QThread::create([&] {
            int n = 0;
            while (!stop) {
                quint32 id = 0;
                bool changed = false;
                // The names cycle through w0 to w4: the sixth round uses w0 again, so the book
                // stays small while the calls go on.
                CUserManager::instance()->updateAddressBook(QStringLiteral("w%1").arg(n++ % 5), QString(), QString(),
                    QString(), CUserAddress::VP_MakeInvisible, id, changed, false, false, QString());
                // Needs the members of the very Space the reader keeps write-locking, which is
                // what brings the two threads into conflict.
                CUserManager::instance()->makeAllVisible(first->getSpaceID());
                ++writerRounds;
            }
            CDBConnection::release();
        });
        reader->start();
        writer->start();
        // Checks the counters again and again for up to a minute. A deadlock shows as counters
        // that stop moving, so both must pass 50.
        QTRY_VERIFY_WITH_TIMEOUT(readerRounds > 50 && writerRounds > 50, 60000);
        stop = true;
        // The threads use local variables by reference, and a QThread must not be deleted while it
        // runs, so both have to finish before anything goes away.
        QVERIFY(reader->wait(60000));
        QVERIFY(writer->wait(60000));
        delete reader;
        delete writer;
    }

    // Lookups by device keep answering right while the Space frees and
    // reloads its members and devices.
    void deviceLookupsDuringReloads()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        CSpaceFixture::MemberOptions options = userManagerTestMember(QStringLiteral("bob"), QString(), CSpaceUser::U_ACTIVE);
        CSpaceFixture::DeviceOptions device;
        device.globalID = QStringLiteral("BOBDEV");
        options.devices << device;
        const CSpaceFixture::Member bob = m_Fixture->addMember(space->getSpaceID(), options);
        QVERIFY(bob.userID != 0);
        const quint32 spaceID = space->getSpaceID();

        std::atomic<bool> stop {false};
        // Either thread may set it and nobody clears it, so one bad answer is remembered until the
        // check at the end.
        std::atomic<bool> wrong {false};
        std::atomic<int> reloads {0};
        QThread *reloader = QThread::create([&] {
            while (!stop) {
                if (!space->reinitFromDB())
                    wrong = true;
                ++reloads;
            }
            CDBConnection::release();
        });
        reloader->start();
        int lookups = 0;
        QDeadlineTimer deadline(120000);
        // Goes on until there were 30 reloads and 300 lookups, so that neither side finishes
        // before the other has really run. The deadline ends the loop if one of them gets stuck.
        while ((reloads < 30 || lookups < 300) && !deadline.hasExpired()) {
            QString name;
            // A mistake is noted instead of checked with QVERIFY, which would return from the
            // function while the reloader still uses its local variables.
            if (!users()->getUserNameByGlobalDeviceID(spaceID, QStringLiteral("BOBDEV"), name) || name != "bob")
                wrong = true;
            if (users()->getAddressByDeviceID(spaceID, bob.deviceIDs[0]).getAddressID() != bob.addressID)
                wrong = true;
            ++lookups;
        }
        stop = true;
        QVERIFY(reloader->wait(60000));
        delete reloader;
        QVERIFY(!wrong);
        // Tells a completed run from one that the deadline cut short.
        QVERIFY(reloads >= 30);
    }

    // What the user manager and the members read of the login data under a
    // Space's and the database's locks comes from the login data's snapshot:
    // the login-data mutex is never taken there (it comes after both in the
    // lock order), also while another thread keeps changing the login data.
    void loginDataUnderSpaceAndDatabaseLocks()
    {
        QSharedPointer<CSpace> space = m_Fixture->addSpace(QStringLiteral("Docs"));
        QVERIFY(space);
        const quint32 spaceID = space->getSpaceID();
        const quint32 localUser = space->getLocalUser();
        const quint32 ownAddress = m_Fixture->localMember(spaceID).addressID;
        QVERIFY(ownAddress != 0);
        CRegServer *login = CRegServer::instance();
        // The login data outlives this test, so the status and the e-mail are remembered and
        // restored at the end.
        const CRegServer::Status status = login->getRegistrationStatus();
        const QString email = login->getRegEmail();
        // addSelf() is called in the loop and needs a registration status that allows it.
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        CUserProfile profile;
        profile.m_Name = QStringLiteral("Lou Login");
        login->setFullName(profile.m_Name, true);
        login->setProfilePictureID(QString(), true);

        // A setter on this thread is what the count sees.
        const int beforeSetter = CLoginData::mutexLocksOnThisThreadForTesting();
        login->setRegEmail(QStringLiteral("lou@example.org"));
        QCOMPARE(CLoginData::mutexLocksOnThisThreadForTesting() - beforeSetter, 1);

        std::atomic<bool> stop {false};
        // Changes the e-mail (lou0 to lou2) and the picture ID (picture1, picture0) without pause,
        // but leaves the full name alone, so the loop below can insist on one fixed name.
        QThread *writer = QThread::create([&] {
            int n = 0;
            while (!stop.load()) {
                login->setRegEmail(QStringLiteral("lou%1@example.org").arg(n++ % 3));
                login->setProfilePictureID(QStringLiteral("picture%1").arg(n % 2), true);
            }
        });
        writer->start();
        // Problems are counted and compared after the writer has stopped, because a failing check
        // inside the loop would leave the function with the thread still running.
        int taken = 0;
        int wrongNames = 0;
        int failedAdds = 0;
        for (int i = 0; i < 40; ++i) {
            // Read before the lock is taken, so a login-data lock made while acquiring it would be
            // counted too. The counter is per thread, so the writer's own locks do not show up in
            // it.
            const int before = CLoginData::mutexLocksOnThisThreadForTesting();
            {
                // Takes the Space and the database together, the situation in which the login-data
                // mutex must stay untouched.
                KM_SPACE_LOCKER(locker, space.data(), CSpace::LK_DatabaseWrite);
                if (users()->getAddress(ownAddress).getFullName() != profile.m_Name)
                    ++wrongNames;
                users()->getFullNameByID(spaceID, localUser);
                space->getAllUserDisplayNames();
                space->getOwnerRegEmail();
                if (!users()->addSelf())
                    ++failedAdds;
            }
            taken += CLoginData::mutexLocksOnThisThreadForTesting() - before;
        }
        // The writer must have ended before the old values are restored, or it would overwrite
        // them. The restoring in turn comes before the checks, since a failed one returns at once.
        stop.store(true);
        QVERIFY(writer->wait(60000));
        delete writer;
        LoginTestUtil::setRegistrationStatus(status);
        login->setFullName(QString(), true);
        login->setProfilePictureID(QString(), true);
        login->setRegEmail(email);
        QCOMPARE(taken, 0);
        QCOMPARE(wrongNames, 0);
        QCOMPARE(failedAdds, 0);
    }
};

// Provides the program's main function for this test class. The include after it is needed because
// a class with Q_OBJECT is defined in a .cpp file, so its generated code has to be compiled here.
KM_TEST_MAIN(TestUserManager)
#include "tst_usermanager.moc"
