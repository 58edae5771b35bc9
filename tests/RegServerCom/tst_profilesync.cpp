/*
 * Runs the task that keeps user profiles in step with a registration server against a server
 * double, and checks what it sends, stores and asks to be rescheduled with. Before each test,
 * init() rebuilds one known state: a logged-in user "anna" with no pending changes, emptied
 * tables, a fake clock and a fresh task. A test then edits the login data or the address book,
 * moves the clock, calls runOnce() or downloadUpdatedProfiles(), and reads the outcome from the
 * double's request journal, the user manager, the database or the log. The delay a run leaves
 * behind is the main sign of which path it took. The registration server object, user manager and
 * settings are shared between tests, so what a test changes there has to be undone in init() or
 * cleanup().
 */
#include <QDir>
#include <QFile>
#include <QtTest>

#include <memory>

#include "RegServerCom/LoginData.h"
#include "RegServerCom/PublicUserData.h"
#include "RegServerCom/RegServer.h"
#include "RegServerCom/Registration.h"
#include "RegServerCom/SetUserInfoTask.h"
#include "core/NetworkState.h"
#include "core/Task.h"
#include "core/UserAddress.h"
#include "core/UserManager.h"
#include "cryptography/StaticPasswordCrypter.h"
#include "kernel/Kernel.h"
#include "kernel/Settings.h"
#include "support/DBEngineTestUtil.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/DistributorTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RegRequestFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// Searched for as a fragment of the logged text, so its spelling has to match the task's message
// letter for letter.
const char kProfileSyncChangeListError[] = "Error occurred when geting user data change list";

// The public data as the server keeps it: encrypted, base64.
QString profileSyncServerData(const QString &xml)
{
    // Uses the same pass phrase as profileSyncSentData(), so the two helpers are inverses: XML to
    // encrypted base64 here, base64 back to XML there. A failed encryption gives an empty string.
    CStaticPasswordCrypter crypter(CRegistration::publicUserDataPassPhrase());
    QByteArray encrypted;
    if (!crypter.encrypt([] { return true; }, xml.toUtf8(), encrypted))
        return QString();
    return QString::fromLatin1(encrypted.toBase64());
}

// The public data the client sent, decrypted; empty when there was none.
QString profileSyncSentData(const QString &body)
{
    // The element is cut out by text search, not by an XML parser; a body without the opening tag
    // means that the request carried no profile.
    const int start = body.indexOf(QLatin1String("<pubuserdata>"));
    if (start < 0)
        return QString();
    const int from = start + int(qstrlen("<pubuserdata>"));
    const QString encoded
        = body.mid(from, body.indexOf(QLatin1String("</pubuserdata>"), from) - from);
    CStaticPasswordCrypter crypter(CRegistration::publicUserDataPassPhrase());
    QByteArray plain;
    // The marker keeps a profile that cannot be decrypted apart from a missing one, and it shows
    // up in the failure output of tests that print the sent data.
    if (!crypter.decrypt([] { return true; }, QByteArray::fromBase64(encoded.toLatin1()), plain))
        return QStringLiteral("<undecryptable>");
    return QString::fromUtf8(plain);
}

// Counts the entries logged under `tag` that contain `fragment`. The tag decides the severity, so
// critical entries can be counted as well as warnings. Tests compare the result with 1, which also
// catches a message logged twice.
int profileSyncWarnings(const CLogCapture &capture, const QString &tag, const QString &fragment)
{
    int count = 0;
    for (const CLogCapture::Entry &entry : capture.withTag(tag))
        count += entry.text.contains(fragment) ? 1 : 0;
    return count;
}

} // namespace

// Qt Test runs the private slots: initTestCase() once, then init(), the test and cleanup() for
// each test or data row. Slots ending in _data supply the rows of the test with the same name.
class TestProfileSync : public QObject
{
    Q_OBJECT

private:
    CRegRequestFixture m_Fixture;
    // The login data as the fixture left it, copied once in initTestCase(). init() copies it back,
    // so edits made by one test do not reach the next.
    CLoginData m_Anna;
    // ID of the row that init() stores in tbl_registration; tests load it again to tell what was
    // saved from what is only in memory.
    unsigned int m_Registration = 0;
    // These three are declared in the order in which init() creates them. Members are destroyed in
    // reverse, so even without dropRunParts() the task goes before the manager and the manager
    // before the clock.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Manager;
    std::unique_ptr<CSetUserInfoTask, CTaskDeleter> m_Task;

    CRegServerDouble &server() { return m_Fixture.server(); }
    static CRegServer *regServer() { return CRegServer::instance(); }
    static CUserManager *users() { return CKernel::sUserManager(); }

    // One run on this thread, as a task thread performs it; the delay of
    // the next run (-1: not rescheduled).
    qint64 runOnce()
    {
        // Without the reset, a run that does not reschedule itself would report the delay of the
        // run before it.
        m_Task->resetLastDelayForTesting();
        m_Task->prepareTask();
        // The reference is held in a local until the function returns, so it spans performTask()
        // and exitPerform().
        const QSharedPointer<CTaskReference> reference = m_Task->enterPerform();
        m_Task->performTask();
        m_Task->exitPerform();
        return m_Task->lastDelayForTesting();
    }

    QVariantMap serverUser(const QString &name)
    {
        // Works on a snapshot of the double's state. An unknown name gives an empty map, whose
        // values convert to 0 or an empty string.
        return server().state().value(QStringLiteral("users")).toMap().value(name).toMap();
    }

    // A user of the double with a public profile (`more`: further elements);
    // its user ID.
    quint64 addServerUser(
        const QString &name, int pubmod, const QString &fullName, const QString &more = QString())
    {
        // The two-argument arg() replaces both markers in one pass, so a "%2" inside the full name
        // would not be taken for a marker.
        const QString xml
            = QStringLiteral("<puddata><fullname>%1</fullname>%2</puddata>").arg(fullName, more);
        // The secret is derived from the name, "S-bob" for "bob"; an address-book entry needs the
        // same text to open this user's data. A return of 0 means that the double did not take the
        // user.
        if (!server().addUser({{"name", name}, {"pubdatasecret", QStringLiteral("S-") + name},
                {"pubmod", pubmod}, {"pubuserdata", profileSyncServerData(xml)}}))
            return 0;
        return serverUser(name).value(QStringLiteral("userid")).toULongLong();
    }

    // An address-book entry; `userID` 0 or an empty secret leave it without a public secret.
    static quint32 addEntry(
        const QString &name, const QString &regServer, quint64 userID, const QString &secret)
    {
        quint32 id = 0;
        bool changed = false;
        // Builds the text form of a public secret: user ID 12 and secret "S12" give "1:12:S12". If
        // either part is missing, the whole text stays empty, so a secret given with user ID 0 is
        // dropped too.
        const QString publicSecret = userID != 0 && !secret.isEmpty()
            ? QStringLiteral("1:%1:%2").arg(userID).arg(secret)
            : QString();
        // The new entry's ID comes back through `id`; 0 is returned on failure, which is why tests
        // compare the result with 0.
        if (!users()->updateAddressBook(name, regServer, QString(), QString(),
                CUserAddress::VP_MakeVisible, id, changed, false, false, publicSecret))
            return 0;
        return id;
    }

    static bool isMarked(quint32 addressID)
    {
        // Asks the user manager, while markedRows() counts in the database table. Tests use one or
        // the other depending on whether they follow single entries or a whole batch.
        return users()->getAddress(addressID).getFlags().testFlag(
            CUserAddress::A_CheckForModification);
    }
    static int markedRows()
    {
        return CDBFixture::count(
            QStringLiteral("tbl_addressbook"), QStringLiteral("(AddressFlags & 4) != 0"));
    }

    QStringList sentChangeLists()
    {
        // Gives the text between the changelist tags, one item per getUserDataChangeList request
        // in journal order. Each text is a comma-separated list of "modification count:user ID",
        // such as "0:5,0:6". An empty result means that no such request was sent.
        QStringList lists;
        for (const QVariant &entry : m_Fixture.serviceRequests()) {
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("command")).toString()
                != QLatin1String("getUserDataChangeList"))
                continue;
            const QString body = CRegRequestFixture::bodyOf(map);
            const int from
                = body.indexOf(QLatin1String("<changelist>")) + int(qstrlen("<changelist>"));
            lists.append(body.mid(from, body.indexOf(QLatin1String("</changelist>")) - from));
        }
        return lists;
    }

    // The task before its queues, the queues before the clock.
    void dropRunParts()
    {
        m_Task.reset();
        m_Manager.reset();
        m_Clock.reset();
    }

    // Moves the clock past the first download time.
    void makeDownloadDue() { m_Clock->advance(61000); }
    // Runs until a run does not ask for the next batch; that run's delay.
    qint64 runPass()
    {
        // Starting at 5000 lets the loop begin, since that is the delay of a run that wants to go
        // on with the pass. The limit of 100 runs stops a pass that never ends; 5000 is then
        // returned and the caller's comparison with 60000 fails.
        qint64 delay = 5000;
        for (int i = 0; i < 100 && delay == 5000; ++i)
            delay = runOnce();
        return delay;
    }
    static int visibleRows()
    {
        // Counts rows whose flag bit 1 is clear. batchesOf200() takes this as the number of
        // entries that a periodic pass marks.
        return CDBFixture::count(
            QStringLiteral("tbl_addressbook"), QStringLiteral("(AddressFlags & 1) = 0"));
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase() makes Qt Test leave out the test functions as well, so none of
        // them runs without the fixture.
        if (!QFile::exists(devMakerPrivateKey()))
            QSKIP("release build: no development maker key");
        QVERIFY2(m_Fixture.setUp(), qPrintable(m_Fixture.lastError()));
        // Copies just the CLoginData part of the server object, before any test has changed it.
        m_Anna = *regServer();
    }

    void cleanupTestCase()
    {
        LoginTestUtil::dropRegistration();
        m_Fixture.tearDown();
    }

    void init()
    {
        // A failed init leaves its parts behind (cleanup does not run then).
        dropRunParts();
        QVERIFY2(m_Fixture.resetDouble(), qPrintable(m_Fixture.lastError()));
        // The clock comes first because the task's download times are measured against it;
        // dropRunParts() takes the parts down in the opposite order.
        m_Clock.reset(new CFakeClock);
        m_Manager.reset(new CScopedTaskManager);
        resetTaskGates();
        CNetworkState::instance()->setSyncState(CNetworkState::SS_On);
        CNetworkState::instance()->setRegServerState(CNetworkState::NS_Online);
        LoginTestUtil::dropRegistration();
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_registration")));
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DELETE FROM tbl_addressbook")));
        // The cast limits the assignment to the CLoginData base, so the rest of the shared server
        // object is left as it is.
        static_cast<CLoginData &>(*regServer()) = m_Anna;
        // Both languages have to agree. languageOnly() shows that a difference alone causes a
        // setinfo request, which would disturb the request lists checked by other tests.
        CKernel::sSettings()->setSetting(CSetting::LANGUAGE, QStringLiteral("en"));
        regServer()->setServerLanguage(QStringLiteral("en"));
        // With an empty secret the task sends nothing and answers with a ten-minute delay, as
        // emptySecretDoesNothing() shows.
        regServer()->setPubDataSecret(QStringLiteral("S-anna"));
        // Brings the six profile parts to a known start before the registration is stored, so the
        // row and the memory agree. The getDataChanged() check below proves that no change bit is
        // left.
        for (int part :
            {CLoginData::CH_ProfilePictureID, CLoginData::CH_Initials, CLoginData::CH_FullName,
                CLoginData::CH_ProfileEmail, CLoginData::CH_Phone, CLoginData::CH_Mobile})
            regServer()->setChanged(CLoginData::Changed(part), QString(), true);
        m_Registration = LoginTestUtil::storeCurrentRegistration(QStringLiteral("anna"));
        QVERIFY(m_Registration != 0);
        // Logged in, still as the fixture's device, with anna's user ID.
        LoginTestUtil::setRegistrationStatus(CRegServer::StatusLoggedIn);
        regServer()->setRegServerDeviceID(m_Anna.getRegServerDeviceID());
        // The double assigns the user ID, so it has to be read back and given to the client, then
        // saved. ownUserNeverInTheChangeList() depends on both sides knowing anna by the same ID.
        QVERIFY(server().addUser({{"name", "anna"}, {"pubdatasecret", "S-anna"}}));
        regServer()->setRegServerUserID(
            serverUser(QStringLiteral("anna")).value(QStringLiteral("userid")).toULongLong());
        QVERIFY(regServer()->saveRegistrationData(false));
        QCOMPARE(regServer()->getDataChanged(), 0);
        // Entries kept in memory from an earlier test would no longer match the emptied table, so
        // the manager is cleared before anna's own entry is added again.
        users()->clearForTesting();
        QVERIFY(users()->addSelf());
        QVERIFY(regServer()->isSetUserInfoRunnable());
        // The test owns this task and drives it by hand; it is not the one that
        // regServer()->setUserInfoTask() returns.
        m_Task.reset(new CSetUserInfoTask(regServer()));
        // Comes last so that requests made during the setup do not count in a test's journal
        // checks.
        QVERIFY(server().clearJournal());
    }

    void cleanup()
    {
        dropRunParts();
        users()->clearForTesting();
        LoginTestUtil::dropRegistration();
        // refreshFrequencyHasAFloor() sets this value; if it stayed,
        // periodicPassLoadsChangedProfiles() would not see the 39600 seconds it expects.
        CKernel::sSettings()->removeSetting(CSetting::USER_PROFILE_REFRESH_FREQ);
    }

    // ---- Upload ------------------------------------------------------------

    void emptySecretDoesNothing()
    {
        // There is work in both directions, a changed phone number and a due download, yet the
        // empty secret stops the run before any request. The change bit has to survive so that the
        // edit is not lost.
        regServer()->setPubDataSecret(QString());
        regServer()->setPhone(QStringLiteral("123"), false);
        makeDownloadDue();
        QCOMPARE(runOnce(), qint64(600000));
        QVERIFY(m_Fixture.serviceCommands().isEmpty());
        QVERIFY(regServer()->isChanged(CLoginData::CH_Phone));
    }

    void languageOnly()
    {
        // The difference between the application's language and the one last given to the server
        // is the whole trigger here. No profile part is changed, so the request carries the
        // language without profile data.
        CKernel::sSettings()->setSetting(CSetting::LANGUAGE, QStringLiteral("fr"));
        QCOMPARE(regServer()->getServerlanguge(), QStringLiteral("en"));
        // Not yet due for a download: the next run in a minute.
        QCOMPARE(runOnce(), qint64(60000));
        QCOMPARE(m_Fixture.serviceCommands(), QStringList {QStringLiteral("setinfo")});
        const QString body = m_Fixture.lastBody(QStringLiteral("setinfo"));
        QVERIFY(body.contains(QLatin1String("<language>fr</language>")));
        QVERIFY(!body.contains(QLatin1String("<pubuserdata>")));
        QCOMPARE(regServer()->getServerlanguge(), QStringLiteral("fr"));
        QCOMPARE(regServer()->getDataChanged(), 0);
        QCOMPARE(serverUser(QStringLiteral("anna")).value(QStringLiteral("language")).toString(),
            QStringLiteral("fr"));
    }

    void phoneEditIsUploadedAndConfirmed()
    {
        // With `true` the setter stores the value without raising its change bit; with `false` it
        // raises the bit. That leaves the phone as the one pending change although two fields
        // differ from the start.
        regServer()->setFullName(QStringLiteral("Anna Bell"), true);
        regServer()->setPhone(QStringLiteral("+49 30 1234"), false);
        QVERIFY(regServer()->saveRegistrationData(false));
        QCOMPARE(regServer()->getDataChanged(), int(CLoginData::CH_Phone));
        QCOMPARE(runOnce(), qint64(60000));

        QCOMPARE(m_Fixture.serviceCommands(), QStringList {QStringLiteral("setinfo")});
        const QString body = m_Fixture.lastBody(QStringLiteral("setinfo"));
        const QString sent = profileSyncSentData(body);
        QVERIFY2(sent.contains(QLatin1String("<phone>+49 30 1234</phone>")), qPrintable(sent));
        // Every field goes out, not only the changed one.
        QVERIFY2(sent.contains(QLatin1String("<fullname>Anna Bell</fullname>")), qPrintable(sent));
        QVERIFY(!body.contains(QLatin1String("<language>fr")));
        QCOMPARE(regServer()->getDataChanged(), 0);
        // A confirmed upload raises the client's modification count by one; the double, where anna
        // was added without a count, then holds 1.
        QCOMPARE(regServer()->getPubModCount(), m_Anna.getPubModCount() + 1);
        QCOMPARE(serverUser(QStringLiteral("anna")).value(QStringLiteral("pubmod")).toInt(), 1);

        // As stored: the bit stays cleared after loading the row again.
        QVERIFY(LoginTestUtil::loadRegistration(m_Registration));
        QCOMPARE(regServer()->getDataChanged(), 0);
        QCOMPARE(regServer()->getPhone(), QStringLiteral("+49 30 1234"));
    }

    void pictureUpload_data()
    {
        QTest::addColumn<QString>("pictureID");
        QTest::newRow("new picture") << "PICNEW1";
        QTest::newRow("picture removed") << "";
    }

    void pictureUpload()
    {
        QFETCH(QString, pictureID);
        // The old picture is set without a change bit, so both rows, the new ID and the empty one,
        // count as a change against "PICOLD".
        regServer()->setProfilePictureID(QStringLiteral("PICOLD"), true);
        // The picture has to be in the local store before the run, because the upload sends its
        // content along as a userblob.
        if (!pictureID.isEmpty())
            QVERIFY(CPublicUserData::saveProfilePicture(pictureID, QByteArray("a face")));
        regServer()->setProfilePictureID(pictureID, false);
        QVERIFY(regServer()->isChanged(CLoginData::CH_ProfilePictureID));
        QCOMPARE(runOnce(), qint64(60000));

        const QString body = m_Fixture.lastBody(QStringLiteral("setinfo"));
        QVERIFY2(profileSyncSentData(body).contains(
                     QStringLiteral("<profilepic>%1</profilepic>").arg(pictureID)),
            qPrintable(profileSyncSentData(body)));
        // A removal is sent as an empty profilepic element and no userblob, after which the double
        // holds no blob for anna.
        QCOMPARE(body.contains(QLatin1String("<userblob>")), !pictureID.isEmpty());
        const QVariantMap blobs
            = serverUser(QStringLiteral("anna")).value(QStringLiteral("userblobs")).toMap();
        QCOMPARE(blobs.size(), pictureID.isEmpty() ? 0 : 1);
        QCOMPARE(regServer()->getDataChanged(), 0);
        QCOMPARE(regServer()->getProfilePicureID(), pictureID);
        if (!pictureID.isEmpty())
            CPublicUserData::deleteProfilePicture(pictureID);
    }

    void fieldEditedDuringUploadKeepsItsBit()
    {
        regServer()->setFullName(QStringLiteral("Anna Bell"), false);
        regServer()->setPhone(QStringLiteral("111"), false);
        // The hook runs between the upload and its confirmation: the server has got "111" when the
        // phone becomes "222". Confirming may clear the bit of the name but not that of the phone,
        // or the newer number would never be sent. The delay of 1000 ms brings the next upload on
        // soon.
        m_Task->setAfterUploadHookForTesting(
            [] { regServer()->setPhone(QStringLiteral("222"), false); });
        QCOMPARE(runOnce(), qint64(1000));
        QVERIFY(!regServer()->isChanged(CLoginData::CH_FullName));
        QVERIFY(regServer()->isChanged(CLoginData::CH_Phone));
        QCOMPARE(regServer()->getPhone(), QStringLiteral("222"));
        QVERIFY(profileSyncSentData(m_Fixture.lastBody(QStringLiteral("setinfo")))
                    .contains(QLatin1String("<phone>111</phone>")));

        // The next run uploads the new value.
        m_Task->setAfterUploadHookForTesting(nullptr);
        QCOMPARE(runOnce(), qint64(60000));
        QCOMPARE(regServer()->getDataChanged(), 0);
        QVERIFY(profileSyncSentData(m_Fixture.lastBody(QStringLiteral("setinfo")))
                    .contains(QLatin1String("<phone>222</phone>")));
    }

    void uploadFailure_data()
    {
        // The two failures differ in how long the task waits: an hour for the "not supported"
        // answer, the usual minute when no answer comes.
        QTest::addColumn<QVariantMap>("fault");
        QTest::addColumn<qint64>("delay");
        QTest::newRow("not supported")
            << QVariantMap {{"command", "setinfo"}, {"action", "intresult"}, {"value", -1014}}
            << qint64(3600000);
        QTest::newRow("no answer") << QVariantMap {{"command", "setinfo"}, {"action", "drop"},
            {"count", 5}} << qint64(60000);
    }

    void uploadFailure()
    {
        QFETCH(QVariantMap, fault);
        QFETCH(qint64, delay);
        QVERIFY(server().addFault(fault) >= 0);
        regServer()->setPhone(QStringLiteral("555"), false);
        CLogCapture capture;
        QCOMPARE(runOnce(), delay);
        QCOMPARE(profileSyncWarnings(capture, QStringLiteral("[Warning]"),
                     QStringLiteral("CSetUserInfoTask, setRegistrationInfo() failed!")),
            1);
        // The edit stays pending after either failure, so a later run can send it again.
        QVERIFY(regServer()->isChanged(CLoginData::CH_Phone));
    }

    void failingConfirmationKeepsTheBits()
    {
        const quint64 modCount = regServer()->getPubModCount();
        regServer()->setPhone(QStringLiteral("777"), false);
        // Saves the raised bit first, so that the stored row can be checked for it after the
        // failed confirmation.
        QVERIFY(regServer()->saveRegistrationData(false));
        // The trigger makes SQLite reject each update of tbl_registration. The upload itself can
        // go through, but its confirmation cannot be written.
        QVERIFY(CDBTestDatabase::exec(
            QStringLiteral("CREATE TRIGGER profilesync_block BEFORE UPDATE ON tbl_registration "
                           "BEGIN SELECT RAISE(ABORT, 'blocked'); END")));
        const qint64 delay = runOnce();
        // The trigger is dropped before the first comparison, because a failing check leaves the
        // function at once and would leave the table blocked for later tests.
        QVERIFY(CDBTestDatabase::exec(QStringLiteral("DROP TRIGGER profilesync_block")));
        QCOMPARE(delay, qint64(60000));
        QVERIFY(regServer()->isChanged(CLoginData::CH_Phone));
        QCOMPARE(regServer()->getPubModCount(), modCount);
        QVERIFY(LoginTestUtil::loadRegistration(m_Registration));
        QVERIFY(regServer()->isChanged(CLoginData::CH_Phone));
    }

    // ---- Download ----------------------------------------------------------

    void periodicPassLoadsChangedProfiles()
    {
        // The new entries start with modification count 0. Bob's 2 on the server is therefore a
        // change, while carol's 0 is not, although both are asked about.
        const quint64 bob = addServerUser(QStringLiteral("bob"), 2, QStringLiteral("Bob Changed"));
        const quint64 carol = addServerUser(QStringLiteral("carol"), 0, QStringLiteral("Carol"));
        QVERIFY(bob != 0 && carol != 0);
        const quint32 bobEntry = addEntry(
            QStringLiteral("bob"), QStringLiteral("Alpha"), bob, QStringLiteral("S-bob"));
        const quint32 carolEntry = addEntry(
            QStringLiteral("carol"), QStringLiteral("Alpha"), carol, QStringLiteral("S-carol"));
        const quint32 ownEntry = users()->getSelf().getAddressID();
        QVERIFY(bobEntry != 0 && carolEntry != 0 && ownEntry != 0);

        // Not yet due.
        QCOMPARE(runOnce(), qint64(60000));
        QVERIFY(sentChangeLists().isEmpty());

        makeDownloadDue();
        // This run marks the entries, handles the first batch and asks to go on in five seconds.
        // While a pass is under way the request flag is set and the next download time is invalid;
        // other tests use these two signs to tell whether a pass has started.
        QCOMPARE(runOnce(), qint64(5000));
        QVERIFY(m_Task->isDownloadRequestedForTesting());
        QVERIFY(!m_Task->nextDownloadForTesting().isValid());
        QCOMPARE(sentChangeLists(), QStringList {QStringLiteral("0:%1,0:%2").arg(bob).arg(carol)});
        QCOMPARE(users()->getAddress(bobEntry).getFullName(), QStringLiteral("Bob Changed"));
        QCOMPARE(users()->getAddress(bobEntry).getPubModCount(), quint64(2));
        QCOMPARE(markedRows(), 0);

        // The pass ends; the next one follows after the refresh time.
        QCOMPARE(runPass(), qint64(60000));
        QVERIFY(!m_Task->isDownloadRequestedForTesting());
        const QDateTime now
            = QDateTime::fromMSecsSinceEpoch(m_Clock->currentMSecsSinceEpoch(), Qt::UTC);
        // The default refresh time is 39600 seconds, eleven hours, counted from the end of the
        // pass.
        QCOMPARE(m_Task->nextDownloadForTesting(), now.addSecs(39600));
    }

    void ownUserNeverInTheChangeList()
    {
        const quint64 own = regServer()->getRegServerUserID();
        QVERIFY(own != 0);
        const quint64 bob = addServerUser(QStringLiteral("bob"), 0, QStringLiteral("Bob"));
        // Another name with anna's own user ID: the entry has to be left out because of the ID, as
        // its name does not match hers.
        const quint32 ownAlias = addEntry(
            QStringLiteral("anna2"), QStringLiteral("Alpha"), own, QStringLiteral("S-x"));
        const quint32 bobEntry = addEntry(
            QStringLiteral("bob"), QStringLiteral("Alpha"), bob, QStringLiteral("S-bob"));
        QVERIFY(ownAlias != 0 && bobEntry != 0);
        QVERIFY(m_Task->downloadUpdatedProfiles(QStringLiteral("Alpha"), {ownAlias, bobEntry}));
        QCOMPARE(sentChangeLists(), QStringList {QStringLiteral("0:%1").arg(bob)});
    }

    void groupWithoutUsableEntries()
    {
        const quint32 noUser
            = addEntry(QStringLiteral("dora"), QStringLiteral("Alpha"), 0, QString());
        // User ID 0 makes addEntry() drop the "S", so neither entry carries a public secret.
        const quint32 noSecret
            = addEntry(QStringLiteral("emil"), QStringLiteral("Alpha"), 0, QStringLiteral("S"));
        users()->setAddressFlagsToCheck();
        QVERIFY(isMarked(noUser) && isMarked(noSecret));
        // With nothing to ask about, the group succeeds without a request. The marks have to go
        // even so, or the same entries would be picked again by the next batch.
        QVERIFY(m_Task->downloadUpdatedProfiles(QStringLiteral("Alpha"), {noUser, noSecret}));
        QVERIFY(m_Fixture.serviceCommands().isEmpty());
        QVERIFY(!isMarked(noUser));
        QVERIFY(!isMarked(noSecret));
    }

    void replyPartsAreCheckedOneByOne()
    {
        const quint32 twelve
            = addEntry(QStringLiteral("u12"), QStringLiteral("Alpha"), 12, QStringLiteral("S12"));
        const quint32 seven
            = addEntry(QStringLiteral("u7"), QStringLiteral("Alpha"), 7, QStringLiteral("S7"));
        // The double answers with this list whatever it is asked. The empty part, the 0 and "abc"
        // are skipped one by one, and the valid 7 after them is still handled.
        QVERIFY(server().setSettings({{"changelist", "12,,0,abc,7"}}));
        users()->setAddressFlagsToCheck();
        QVERIFY(m_Task->downloadUpdatedProfiles(QStringLiteral("Alpha"), {twelve, seven}));
        QStringList asked;
        for (const QVariant &entry : m_Fixture.serviceRequests()) {
            const QVariantMap map = entry.toMap();
            if (map.value(QStringLiteral("command")).toString()
                == QLatin1String("getPublicUserData")) {
                const QString body = CRegRequestFixture::bodyOf(map);
                const int from = body.indexOf(QLatin1String("<userid>")) + int(qstrlen("<userid>"));
                asked.append(body.mid(from, body.indexOf(QLatin1String("</userid>")) - from));
            }
        }
        QCOMPARE(asked, (QStringList {QStringLiteral("12"), QStringLiteral("7")}));
        // Their profiles could not be had: the marks go all the same.
        QVERIFY(!isMarked(twelve));
        QVERIFY(!isMarked(seven));
    }

    void batchesOf200()
    {
        for (int i = 0; i < 250; ++i)
            QVERIFY(
                addEntry(QStringLiteral("p%1").arg(i), QStringLiteral("Alpha"), 0, QString()) != 0);
        const int total = visibleRows();
        // The range guarantees exactly two batches: with 251 rows the first run leaves 51 marked
        // and the second none. At more than 400 rows a third batch would be needed. The run after
        // the last batch finds nothing marked and ends the pass.
        QVERIFY(total >= 250 && total < 400);
        makeDownloadDue();
        QCOMPARE(runOnce(), qint64(5000));
        QCOMPARE(markedRows(), total - 200);
        QCOMPARE(runOnce(), qint64(5000));
        QCOMPARE(markedRows(), 0);
        QCOMPARE(runOnce(), qint64(60000));
        QVERIFY(!m_Task->isDownloadRequestedForTesting());
    }

    void groupsByServer()
    {
        const quint64 bob = addServerUser(QStringLiteral("bob"), 0, QStringLiteral("Bob"));
        const quint32 bobEntry = addEntry(
            QStringLiteral("bob"), QStringLiteral("Alpha"), bob, QStringLiteral("S-bob"));
        // A server this agent cannot reach: its group fails after Alpha's.
        const quint32 zed
            = addEntry(QStringLiteral("zed"), QStringLiteral("Zulu"), 9, QStringLiteral("S-zed"));
        QVERIFY(bobEntry != 0 && zed != 0);
        makeDownloadDue();
        // One failed group turns the delay into five minutes. Alpha's entry keeps its result and
        // loses its mark, while zed stays marked and can be tried again.
        QCOMPARE(runOnce(), qint64(300000));
        QCOMPARE(sentChangeLists(), QStringList {QStringLiteral("0:%1").arg(bob)});
        QVERIFY(!isMarked(bobEntry));
        QVERIFY(isMarked(zed));
    }

    void changeListFailure_data()
    {
        // `result` is what downloadUpdatedProfiles() returns and `tag` the severity of the logged
        // error. "Not supported" counts as success with a warning, the other two as failures.
        QTest::addColumn<QVariantMap>("fault");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("tag");
        QTest::newRow("not supported") << QVariantMap {{"command", "getUserDataChangeList"},
            {"action", "exception"}, {"primary", -1014}}
                                       << true << "[Warning]";
        QTest::newRow("no answer")
            << QVariantMap {{"command", "getUserDataChangeList"}, {"action", "drop"}, {"count", 5}}
            << false << "[Warning]";
        QTest::newRow("refused") << QVariantMap {{"command", "getUserDataChangeList"},
            {"action", "exception"}, {"primary", -1013}}
                                 << false << "[Critical]";
    }

    void changeListFailure()
    {
        QFETCH(QVariantMap, fault);
        QFETCH(bool, result);
        QFETCH(QString, tag);
        const quint64 bob = addServerUser(QStringLiteral("bob"), 3, QStringLiteral("Bob"));
        const quint32 bobEntry = addEntry(
            QStringLiteral("bob"), QStringLiteral("Alpha"), bob, QStringLiteral("S-bob"));
        users()->setAddressFlagsToCheck();
        QVERIFY(server().addFault(fault) >= 0);
        CLogCapture capture;
        QCOMPARE(m_Task->downloadUpdatedProfiles(QStringLiteral("Alpha"), {bobEntry}), result);
        QCOMPARE(profileSyncWarnings(capture, tag, QLatin1String(kProfileSyncChangeListError)), 1);
        QVERIFY(capture.contains(QStringLiteral("(Usernames: bob)")));
        // A server that cannot report changes does not hold the pass up:
        // its entries lose their marks as unchanged ones do.
        QCOMPARE(isMarked(bobEntry), !result);
        // Bob has count 3 on the server, so a 0 here shows that no profile was loaded in any of
        // the rows.
        QCOMPARE(users()->getAddress(bobEntry).getPubModCount(), quint64(0));
    }

    void requestedPassHandlesOnlyMarkedEntries()
    {
        const quint64 bob = addServerUser(QStringLiteral("bob"), 1, QStringLiteral("Bob"));
        const quint64 carol = addServerUser(QStringLiteral("carol"), 1, QStringLiteral("Carol"));
        const quint32 bobEntry = addEntry(
            QStringLiteral("bob"), QStringLiteral("Alpha"), bob, QStringLiteral("S-bob"));
        const quint32 carolEntry = addEntry(
            QStringLiteral("carol"), QStringLiteral("Alpha"), carol, QStringLiteral("S-carol"));
        QVERIFY(bobEntry != 0 && carolEntry != 0);
        // Clears the marks of all entries first, so that bob's is the only one whatever adding the
        // entries has set.
        for (quint32 id : users()->getAllAddressIDs())
            users()->updateAddressFlag(id, CUserAddress::A_CheckForModification, false);
        users()->updateAddressFlag(bobEntry, CUserAddress::A_CheckForModification, true);
        // Kept for the comparison at the end: a requested pass must not move the time of the
        // periodic one.
        const QDateTime next = m_Task->nextDownloadForTesting();

        regServer()->downloadSetUserInfoAsap();
        QVERIFY(regServer()->setUserInfoTask()->isDownloadRequestedForTesting());
        // downloadSetUserInfoAsap() reaches the server object's own task, so the task under test
        // has to be asked separately.
        m_Task->downloadNow();
        // Before the periodic time: only what is marked.
        QCOMPARE(runOnce(), qint64(5000));
        QCOMPARE(sentChangeLists(), QStringList {QStringLiteral("0:%1").arg(bob)});
        QCOMPARE(users()->getAddress(bobEntry).getFullName(), QStringLiteral("Bob"));
        QVERIFY(users()->getAddress(carolEntry).getFullName().isEmpty());
        QCOMPARE(runOnce(), qint64(60000));
        QVERIFY(!m_Task->isDownloadRequestedForTesting());
        QCOMPARE(m_Task->nextDownloadForTesting(), next);
    }

    // A changed picture is fetched after the profile is stored, with no lock
    // held; a secret the server refuses for it is forgotten in memory only.
    void changedPictureIsFetched_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("served") << false;
        QTest::newRow("refused") << true;
    }
    void changedPictureIsFetched()
    {
        QFETCH(bool, refused);
        // The row name makes the picture ID unique, so a picture stored by the "served" row cannot
        // be found by the "refused" one.
        const QString picture = QStringLiteral("profilesync-") + QString::fromLatin1(QTest::currentDataTag());
        const quint64 bob = addServerUser(QStringLiteral("bob"), 2, QStringLiteral("Bob"),
            QStringLiteral("<profilepic>%1</profilepic>").arg(picture));
        QVERIFY(bob != 0);
        // Refused: the picture is carol's, bob's secret does not open it.
        const QString owner = refused ? QStringLiteral("carol") : QStringLiteral("bob");
        if (refused)
            QVERIFY(server().addUser({{"name", owner}, {"pubdatasecret", "S-carol"}}));
        QVERIFY(server().addUserBlob(owner, picture, QByteArray("picture")));
        const quint32 bobEntry = addEntry(
            QStringLiteral("bob"), QStringLiteral("Alpha"), bob, QStringLiteral("S-bob"));
        QVERIFY(bobEntry != 0);

        // Succeeds in both rows: a picture that is refused does not make the profile download
        // fail, and the name and picture ID are stored all the same.
        QVERIFY(m_Task->downloadUpdatedProfiles(QStringLiteral("Alpha"), {bobEntry}));
        const CUserAddress entry = users()->getAddress(bobEntry);
        QCOMPARE(entry.getFullName(), QStringLiteral("Bob"));
        QCOMPARE(entry.getProfilePicureID(), picture);
        QCOMPARE(CPublicUserData::profilePictureExists(picture), !refused);
        QCOMPARE(entry.getUserPublicDataSecret(), refused ? QString() : QStringLiteral("S-bob"));
        // The stored profile keeps its secret.
        users()->clearForTesting();
        // Loads the address book from the database again, so the secret compared next is the
        // stored one, not the one in memory.
        users()->initAddressBook();
        QCOMPARE(users()->getAddress(bobEntry).getUserPublicDataSecret(), QStringLiteral("S-bob"));
    }

    void refreshFrequencyHasAFloor()
    {
        // 60 seconds is below the lowest refresh time, so 300 seconds are used instead.
        CKernel::sSettings()->setSetting(CSetting::USER_PROFILE_REFRESH_FREQ, 60);
        makeDownloadDue();
        QCOMPARE(runPass(), qint64(60000));
        const QDateTime end
            = QDateTime::fromMSecsSinceEpoch(m_Clock->currentMSecsSinceEpoch(), Qt::UTC);
        QCOMPARE(m_Task->nextDownloadForTesting(), end.addSecs(300));
        // Before then no pass starts; at that time one does.
        m_Clock->advance(299000);
        // At 299 seconds the pass is not yet due. A valid next download time confirms that none
        // has started, since a running pass has an invalid one.
        QCOMPARE(runOnce(), qint64(60000));
        QVERIFY(!m_Task->isDownloadRequestedForTesting());
        QVERIFY(m_Task->nextDownloadForTesting().isValid());
        // Brings the clock to exactly 300 seconds, which already counts as due. The second pass
        // ends at that moment, so the next time is 300 + 300 = 600 seconds after the first end.
        m_Clock->advance(1000);
        QCOMPARE(runPass(), qint64(60000));
        QCOMPARE(m_Task->nextDownloadForTesting(), end.addSecs(600));
    }
};

// The moc output is included below because the Q_OBJECT class is defined in a source file, not in
// a header.
KM_TEST_MAIN(TestProfileSync)
#include "tst_profilesync.moc"
