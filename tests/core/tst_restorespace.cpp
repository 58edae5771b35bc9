/*
 * Checks how Spaces are joined from an invitation, imported from backup elements and restored, by
 * running CCreateNewSpace and CSpaceManager against a fixture database with fake host calls. Most
 * tests follow one path: add a Space or a bare row, note its state, run the operation, then
 * compare the row in tbl_space, the object in memory and side effects such as signals, parcel
 * changes, the scheduled phase task and folders let go of. Refusals must leave the row as it was.
 * The disconnect list, the invitations, the settings and the task gates belong to the process, so
 * init() and cleanup() put them back around each test. The last test looks at a database file left
 * behind by a separate program that was killed in the middle of a restore.
 */
#include <QtTest>

#include <future>
#include <memory>

#include <QDomDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "core/CreateNewSpace.h"
#include "core/CreateSpaceData.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseTask.h"
#include "core/SpacePhaseUtils.h"
#include "db/DBQuery.h"
#include "db/DBSQLitePlatform.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/FakeHostCalls.h"
#include "support/InvitationTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/MemberEventTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {

// Host and port are the same as in kRestoreHostKey below, which has neither the user part nor the
// path. Keep the two in step when changing either.
const char kRestoreSpaceUrl[] = "km2://5001:pw@127.0.0.1:8080/space";
const char kRestoreHostKey[] = "km2://127.0.0.1:8080";

// The folders handed to the disconnect seam, in order.
QList<CPath> &restoreDisconnected()
{
    // Created at the first call and then kept until the process ends, so entries would carry over
    // from test to test if init() did not clear the list.
    static QList<CPath> folders;
    return folders;
}

// Stands in for the real disconnect while a test runs. The seam takes a plain function pointer,
// which can hold no state, hence the list behind restoreDisconnected(). Returning true reports
// success, so the restore goes on.
bool restoreRecordDisconnect(const CPath &folder)
{
    restoreDisconnected().append(folder);
    return true;
}

// What a restore may change in the Space row, as one comparable text.
QString restoreRowState(quint32 spaceID)
{
    // Both a failed query and a missing row end up as "<no row>". Two such texts compare equal, so
    // callers first make sure that the Space exists.
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral(
        "SELECT Phase, Mode, Flags, SpaceRoot, PreviousSpaceRoot, BackupSpaceRoot, PointInTimeSnapshotID "
        "FROM tbl_space WHERE ID = ?"));
    query.bindValue(0, QVariant(spaceID));
    if (!query.execute() || !query.next())
        return QStringLiteral("<no row>");
    QStringList values;
    // The bound must equal the number of columns in the SELECT above. A NULL column turns into an
    // empty text, so NULL and an empty string look the same in the result.
    for (int i = 0; i < 7; ++i)
        values << query.value(i).toString();
    return values.join(QLatin1Char('|'));
}

// A column name cannot be bound as a parameter, so it is pasted into the statement, while the ID
// is bound. Pass fixed column names from the code and nothing else.
QString restoreColumnText(quint32 spaceID, const char *column)
{
    CDBQuery query = CDBQuery::mkPrepared(
        QStringLiteral("SELECT %1 FROM tbl_space WHERE ID = ?").arg(QLatin1String(column)));
    query.bindValue(0, QVariant(spaceID));
    if (!query.execute() || !query.next())
        return QStringLiteral("<no row>");
    return query.value(0).toString();
}

// The Phase column holds two values: the phase in the low 16 bits and the phase options in the 16
// bits above. A stored 0x00030007 gives phase 7 here and options 3 in restoreStoredOptions().
qint64 restoreStoredPhase(quint32 spaceID)
{
    return MemberEventTestUtil::rowColumn("tbl_space", spaceID, "Phase") & 0xFFFF;
}

// Shifts the phase out and keeps the next 16 bits, so the result can be compared directly with the
// PF_ values of CSpace.
qint64 restoreStoredOptions(quint32 spaceID)
{
    return (MemberEventTestUtil::rowColumn("tbl_space", spaceID, "Phase") >> 16) & 0xFFFF;
}

// Runs on the connection CDBQuery uses. The temporary triggers of the failure tests depend on
// that, as SQLite shows a temporary trigger just to the connection that created it.
bool restoreExec(const QString &sql)
{
    return CDBQuery::mkQuery(sql).execute();
}

// Derives each field except the size from the ID, so the same ID gives equal data each time and
// different IDs differ. ID 4 is created at 1800000004000 ms, modified 30 seconds later, and has
// the log positions "4_0" and "0_4".
ATransfer::CSpacePITSnapshotData restoreSnapshot(quint64 id)
{
    ATransfer::CSpacePITSnapshotData snapshot;
    snapshot.mSnapshotID = id;
    snapshot.mCreated = QDateTime::fromMSecsSinceEpoch(1800000000000 + qint64(id) * 1000, Qt::UTC);
    snapshot.mModified = snapshot.mCreated.addSecs(30);
    snapshot.mLogPosition = QStringLiteral("%1_0").arg(id);
    snapshot.mSnapshotLogPosition = QStringLiteral("0_%1").arg(id);
    snapshot.mSize = 10;
    return snapshot;
}

// Reads the first column of the first row over the given handle instead of through CDBQuery,
// because the crash test opens a database file other than the fixture's. A failed statement and an
// empty result both give "<failed>".
QByteArray restoreScalar(QSqlDatabase &db, const QString &statement)
{
    QSqlQuery query(db);
    if (!query.exec(statement) || !query.next())
        return QByteArray("<failed>");
    return query.value(0).toByteArray();
}

} // namespace

// Qt Test runs the private slots in the order they are declared and calls init() and cleanup()
// around each test, and around each row where a slot has a _data partner. A test may therefore
// rely on a fresh fixture, but not on anything an earlier test left behind.
class TestRestoreSpace : public QObject
{
    Q_OBJECT

private:
    // The order matters: init() builds from the top down and cleanup() releases from the bottom
    // up, so the fixture goes before the task manager and the clock. Members are destroyed in
    // reverse order too, which keeps this true if cleanup() is not reached.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CFakeHostCalls> m_Calls;
    // Backup elements are kept alive with their document.
    QList<QSharedPointer<QDomDocument>> m_Documents;

    CSettings *settings() const { return CKernel::sSettings(); }
    CRegServer *regServer() const { return CKernel::sRegServer(); }
    CSpaceManager *manager() const { return m_Fixture->manager(); }

    // The 16 bytes of a UUID become 32 upper-case hex digits. The ID is thus itself hex text,
    // which matters for spaceRows().
    static QByteArray uniqueGlobalID()
    {
        return QUuid::createUuid().toRfc4122().toHex().toUpper();
    }

    // Adds a loaded Space in the wanted state and enables it unless it is archived. The result can
    // be null when the fixture fails, so callers check it before use.
    QSharedPointer<CSpace> addSpace(CSpace::Phase phase, CSpace::Mode mode = CSpace::M_Normal,
        QFlags<CSpace::SpaceFlag> flags = {}, const QString &name = QStringLiteral("Docs"))
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.phase = phase;
        options.mode = mode;
        options.flags = flags;
        // A global ID of its own: parcel changes are kept per global ID for
        // the life of the process.
        options.columns.insert(QStringLiteral("GlobalID"), uniqueGlobalID());
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        // An archived Space stays disabled, so that a test can see a successful restore enable it
        // and a rolled-back one leave it disabled.
        if (space && phase != CSpace::P_ARCHIVED)
            space->setEnabled(true);
        return space;
    }

    // Restores through the manager by ID, with an empty name and both optional switches unset.
    // Tests that watch signals call CCreateNewSpace directly instead, since they need the object
    // that sends them.
    bool restore(quint32 spaceID, const CPath &path = CPath(), bool fullRestore = false, quint64 snapshotID = 0,
        bool exportSpace = false, QString *errorText = nullptr, const CPath &backupPath = CPath())
    {
        // The caller's text is handed in as it stands, not cleared first. That lets
        // restoreOfAMissingSpace() see whether the manager wrote to it at all.
        QString error = errorText ? *errorText : QString();
        const bool ok = manager()->restoreSpace(spaceID, QString(), path, backupPath, COptional<bool>(),
            COptional<bool>(), fullRestore, snapshotID, exportSpace, error);
        if (errorText)
            *errorText = error;
        return ok;
    }

    // A backup element as the backup of all Spaces writes it.
    QDomElement element(const QByteArray &globalID, const QString &name)
    {
        // The three texts go in by one arg() call, which replaces in a single pass, so a "%1"
        // inside a name would stay as it is. Nothing is escaped for XML, so names with "&" or "<"
        // must not be passed.
        QSharedPointer<QDomDocument> doc(new QDomDocument);
        doc->setContent(QStringLiteral("<Space><GlobalSpaceID>%1</GlobalSpaceID><SpaceName>%2</SpaceName>"
                                       "<OriginalName>%2</OriginalName><SpaceURL>%3</SpaceURL>"
                                       "<SpaceKey>a2V5</SpaceKey><SpaceRights>1345</SpaceRights></Space>")
                            .arg(QString::fromLatin1(globalID), name, QLatin1String(kRestoreSpaceUrl)));
        // Keeps the document until cleanup(), so the elements may be collected in lists and used
        // later in the test.
        m_Documents.append(doc);
        return doc->documentElement();
    }

    // Counts the rows with this ID by comparing hex texts. SQLite's hex() writes upper-case
    // digits, hence toUpper(). As the ID is already hex text, it is encoded a second time: a
    // leading "A" is compared as "41".
    int spaceRows(const QByteArray &globalID) const
    {
        return MemberEventTestUtil::rowCount(
            "tbl_space", QStringLiteral("hex(GlobalID) = '%1'").arg(QString::fromLatin1(globalID.toHex().toUpper())));
    }

    // Registers the host of the test URL, then lets the manager read it. A QVERIFY that fails in
    // here marks the test as failed but returns from this helper alone, so the calling test still
    // runs on.
    void addHost()
    {
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_host"),
                    {{"RegistrationID", m_Fixture->registrationID()}, {"HostName", "127.0.0.1"},
                        {"URL", CSpaceFixture::encrypted(kRestoreHostKey)}, {"ServerVersion", "3.7.5"}})
            != 0);
        manager()->refreshHostInfosFromDB();
    }

    // A phase task without schedule information counts as not scheduled. The tests use this to
    // tell a restore that started work from one that changed nothing.
    bool phaseTaskScheduled() const { return !manager()->getPhaseTask()->getCurrentScheduleInfo().isNull(); }

    // Gives the Space a current point-in-time snapshot (4) from a list the
    // server answered with.
    bool giveCurrentSnapshot(const QSharedPointer<CSpace> &space)
    {
        // The answer has to be queued before the refresh that asks for it. Snapshot 4 is made the
        // current one only if the refresh worked, and it must be among the IDs listed here.
        m_Calls->queueSnapshots(true, {restoreSnapshot(2), restoreSnapshot(4)});
        return space->refreshPointInTimeRecoverySnapshots() && space->setCurrentPointInTimeRecoverySnapshotInfoInDB(4);
    }

private slots:
    // Runs once, before the first init(). The folder decoration setting made here is not in the
    // list that cleanup() removes, so it holds for the whole run.
    void initTestCase()
    {
        CKernel::sSettings()->setIsDaemon();
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
    }

    // Builds the surroundings from the clock up to the host calls, then resets what outlives a
    // test. Drop one of those resets and a test could see folders, invitations or recorded calls
    // of the one before.
    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Calls.reset(new CFakeHostCalls);
        // The web portal has restore rules of its own, so the tests start as an ordinary client.
        // webPortalRestoreRules() changes this for itself.
        QVERIFY(settings()->setSetting(CSetting::AGENT_TYPE, "client"));
        restoreDisconnected().clear();
        CSpacePhaseUtils::setDisconnectSpaceFolderForTesting(&restoreRecordDisconnect);
        regServer()->setInvitationsForTesting({});
        // The result is thrown away on purpose: taking the calls empties the record, so a later
        // comparison sees just what the test itself caused.
        regServer()->takeCallsForTesting();
    }

    // Qt Test also runs this after a failed test, so resets that must happen belong here and not
    // at the end of a test, where a failing check would skip them.
    void cleanup()
    {
        // The seam is taken out first, so nothing done by the teardown below is recorded in the
        // list.
        CSpacePhaseUtils::setDisconnectSpaceFolderForTesting(nullptr);
        m_Calls.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
        m_Documents.clear();
        CTask::setTasksMayStart(false);
        QVERIFY(LoginTestUtil::setInboxUser(false));
        regServer()->setInvitationsForTesting({});
        // A setting changed by a test has to be in this list, or its value stays for the tests
        // that follow. Removing it brings back the default instead of a value guessed here.
        for (CSetting::ID id : {CSetting::AGENT_TYPE, CSetting::ALLOW_WEBACCESS_BY_DEFAULT,
                 CSetting::ENABLE_CREATE_SNAPSHOT, CSetting::ENABLE_LOAD_SNAPSHOT})
            settings()->removeSetting(id);
    }

    // ---- Accepting an invitation ----------------------------------------------

    void acceptRefusesNullAndOtherInvitations()
    {
        // Covers two refusals: no invitation at all, and one still protected by a password. Each
        // block has its own log capture, so it compares just the condition raised by its own call.
        CCreateNewSpace creator;
        unsigned int spaceID = 7;
        {
            CLogCapture log;
            QVERIFY(!creator.acceptInvitationToSpace(QSharedPointer<CInvitation>(), QString(), CPath(), CPath(),
                COptional<bool>(), COptional<bool>(), spaceID));
            // The captured text is the asserted expression as written in the source. Rewording the
            // condition there, even by a bracket, means changing the text here.
            QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("!inv.isNull()")});
        }
        // The invitation is otherwise complete, with a URL, key, rights and global ID, so that its
        // type is what gets it refused.
        QSharedPointer<CInvitation> locked = InvitationTestUtil::protectedInvitation(QStringLiteral("restore-pw"),
            QLatin1String(kRestoreSpaceUrl), QString::fromLatin1(QByteArray(32, 'k').toBase64()), QStringLiteral("1345"),
            {{QStringLiteral("GlobalSpaceID"), QString::fromLatin1(uniqueGlobalID())}});
        QVERIFY(locked);
        QCOMPARE(locked->getType(), int(CInvitation::INV_TYPE_PASSWORD));
        {
            CLogCapture log;
            QVERIFY(!creator.acceptInvitationToSpace(
                locked, QString(), CPath(), CPath(), COptional<bool>(), COptional<bool>(), spaceID));
            QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("(inv->getType() == INV_TYPE_INVITE)")});
        }
        // The user gets a general text, while the exact condition goes to the log. No row in
        // tbl_space shows that the refusal comes before anything is stored.
        QCOMPARE(creator.getErrorText(), QStringLiteral("An internal error occured."));
        QCOMPARE(MemberEventTestUtil::rowCount("tbl_space"), 0);
    }

    // Takes an open invitation through to a stored Space. The call has to leave three things: a
    // row in the joining phase, a folder named after the invitation, and the invitation itself
    // still in the list.
    void acceptJoinsTheSpaceAndKeepsTheInvitation()
    {
        addHost();
        // With loading from a snapshot switched off, P_JOINING is the phase to expect, as opposed
        // to P_JOINING_FROM_SNAPSHOT.
        QVERIFY(settings()->setSetting(CSetting::ENABLE_LOAD_SNAPSHOT, false));
        const QByteArray globalID = uniqueGlobalID();
        QSharedPointer<CInvitation> inv = InvitationTestUtil::invitation(QLatin1String(kRestoreSpaceUrl),
            QString::fromLatin1(QByteArray(32, 'k').toBase64()), QStringLiteral("1345"),
            {{QStringLiteral("GlobalSpaceID"), QString::fromLatin1(globalID)},
                {QStringLiteral("SpaceName"), QStringLiteral("Invited")},
                {QStringLiteral("OriginalName"), QStringLiteral("Invited")},
                {QStringLiteral("CreatorUserName"), QStringLiteral("carol")},
                {QStringLiteral("CreatorRegServer"), QStringLiteral("reg.example.org")}},
            31);
        QVERIFY(inv);
        // The invitation is put in the server's list under ID 31, so the last check can tell
        // whether accepting took it out.
        regServer()->setInvitationsForTesting({inv});

        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        QVERIFY2(creator.acceptInvitationToSpace(
                     inv, QString(), CPath(), CPath(), COptional<bool>(), COptional<bool>(), spaceID),
            qPrintable(creator.getErrorText()));
        QVERIFY(spaceID != 0);
        QVERIFY(creator.getErrorText().isEmpty());
        QCOMPARE(restoreStoredPhase(spaceID), qint64(CSpace::P_JOINING));
        // No path was given, so the folder is expected below the fixture's folder for Spaces. It
        // exists as soon as the call returns, while the Space is still joining.
        QVERIFY(QFileInfo(CPath(m_Fixture->spacesPath()).append(CPath(QStringLiteral("Invited"))).absolutePathAndName())
                    .isDir());
        // Removing the accepted invitation is the caller's task.
        QVERIFY(!regServer()->getInvitationByID(31).isNull());
    }

    // ---- Importing --------------------------------------------------------------

    void importCountsKnownSpacesWithoutChange_data()
    {
        // "loaded" chooses between a Space the manager holds and a bare row in tbl_space, which is
        // what the deleted cases use. "imported" says whether a new Space must come out of it;
        // that happens just for a deleted one that is not to be skipped.
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<bool>("skipDeleted");
        QTest::addColumn<bool>("imported");
        QTest::newRow("active Space") << int(CSpace::P_ACTIVE) << true << false << false;
        QTest::newRow("active Space, skipping deleted") << int(CSpace::P_ACTIVE) << true << true << false;
        QTest::newRow("archived Space") << int(CSpace::P_ARCHIVED) << true << false << false;
        QTest::newRow("deleted, skipped") << int(CSpace::P_DELETED) << false << true << false;
        QTest::newRow("deleted, not skipped") << int(CSpace::P_DELETED) << false << false << true;
    }

    // An already known Space is a success without a new Space: importSpace() returns true but sets
    // the ID to 0. A caller has to look at the ID to tell this from a real import.
    void importCountsKnownSpacesWithoutChange()
    {
        QFETCH(int, phase);
        QFETCH(bool, loaded);
        QFETCH(bool, skipDeleted);
        QFETCH(bool, imported);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Known");
        options.phase = CSpace::Phase(phase);
        const QByteArray globalID = uniqueGlobalID();
        options.columns.insert(QStringLiteral("GlobalID"), globalID);
        quint32 knownID = 0;
        if (loaded) {
            QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
            QVERIFY(space);
            knownID = space->getSpaceID();
        } else {
            knownID = m_Fixture->addSpaceRow(options);
            QVERIFY(knownID != 0);
        }
        const QString before = restoreRowState(knownID);
        const int spacesBefore = MemberEventTestUtil::rowCount("tbl_space");

        CCreateNewSpace creator;
        // Starts at a value no case expects, so the 0 checked below must have been written by the
        // call.
        unsigned int spaceID = 99;
        QVERIFY2(creator.importSpace(element(globalID, QStringLiteral("Known")), skipDeleted, spaceID),
            qPrintable(creator.getErrorText()));
        if (imported) {
            QVERIFY(spaceID != 0);
            QCOMPARE(restoreStoredPhase(spaceID), qint64(CSpace::P_ARCHIVED));
            // One row means that the import did not leave the deleted row standing beside a second
            // one with the same global ID.
            QCOMPARE(spaceRows(globalID), 1);
        } else {
            QCOMPARE(spaceID, 0u);
            // The row must be unchanged and the table must not have grown. The count also catches
            // a row added under a different global ID.
            QCOMPARE(restoreRowState(knownID), before);
            QCOMPARE(MemberEventTestUtil::rowCount("tbl_space"), spacesBefore);
        }
    }

    // An import also clears up the invitation to the same Space. Two invitations differ just in
    // global ID and number, so the match must be made by global ID: number 5 goes and number 6
    // stays.
    void importRegistersAnArchivedSpaceAndRemovesItsInvitation()
    {
        const QByteArray globalID = uniqueGlobalID();
        const QString key = QString::fromLatin1(QByteArray(32, 'k').toBase64());
        QSharedPointer<CInvitation> mine = InvitationTestUtil::invitation(QLatin1String(kRestoreSpaceUrl), key,
            QStringLiteral("1345"), {{QStringLiteral("GlobalSpaceID"), QString::fromLatin1(globalID)}}, 5);
        QSharedPointer<CInvitation> other = InvitationTestUtil::invitation(QLatin1String(kRestoreSpaceUrl), key,
            QStringLiteral("1345"), {{QStringLiteral("GlobalSpaceID"), QString::fromLatin1(uniqueGlobalID())}}, 6);
        QVERIFY(mine && other);
        regServer()->setInvitationsForTesting({mine, other});

        CCreateNewSpace creator;
        unsigned int spaceID = 0;
        QVERIFY2(creator.importSpace(element(globalID, QStringLiteral("Old")), true, spaceID),
            qPrintable(creator.getErrorText()));
        QVERIFY(spaceID != 0);
        QSharedPointer<CSpace> space = KM_GET_SPACE(manager(), spaceID, CSpace::LK_None);
        QVERIFY(space);
        // The Space is imported as archived, both in phase and in mode. No folder is rebuilt until
        // somebody restores it.
        QCOMPARE(space->getPhase(), CSpace::P_ARCHIVED);
        QCOMPARE(space->getMode(), CSpace::M_Archived);
        QCOMPARE(regServer()->takeCallsForTesting(), QStringList{QStringLiteral("removeInvitation 5 1")});
        QCOMPARE(regServer()->getInvitationIds(), QList<quint32>{6});
    }

    void importListGoesOnAfterAFailure()
    {
        // The second Space has a row the manager does not hold: "already exists".
        const QByteArray first = uniqueGlobalID();
        // This ID gets a row of its own below, behind the manager's back, which makes the second
        // of the three imports fail.
        const QByteArray second = uniqueGlobalID();
        const QByteArray third = uniqueGlobalID();
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Stray");
        options.columns.insert(QStringLiteral("GlobalID"), second);
        QVERIFY(m_Fixture->addSpaceRow(options) != 0);

        const QList<QDomElement> elements {element(first, QStringLiteral("First")),
            element(second, QStringLiteral("Second")), element(third, QStringLiteral("Third"))};
        CCreateNewSpace creator;
        int count = -1;
        int asked = 0;
        QStringList errors;
        CLogCapture log;
        // The callback agrees each time and counts how often it is asked. The overall result is
        // false because one element failed, although the count still reports the two that worked.
        QVERIFY(!creator.importSpaces(elements, false, count, [&asked] { return ++asked > 0; }, &errors));
        QCOMPARE(count, 2);
        // Asked once per element, the failing one included, so the third element was reached after
        // the failure.
        QCOMPARE(asked, 3);
        QCOMPARE(errors, QStringList{QStringLiteral("Failed to import Space \"Second\": Space already exists.")});
        QCOMPARE(spaceRows(first), 1);
        QCOMPARE(spaceRows(second), 1);
        QCOMPARE(spaceRows(third), 1);
        QVERIFY(manager()->getSpaceIDByGlobalID(QString::fromLatin1(third)) != 0);
        // The log must hold exactly one failure line, and it must name both the Space and its
        // global ID. Other critical entries are passed over, so they do not disturb the count.
        const QList<CLogCapture::Entry> critical = log.withTag(QStringLiteral("[Critical]"));
        int lines = 0;
        for (const CLogCapture::Entry &entry : critical) {
            if (entry.text.contains(QStringLiteral("Failed to import Space:"))) {
                ++lines;
                QVERIFY2(entry.text.contains(QStringLiteral("Second")), qPrintable(entry.text));
                QVERIFY2(entry.text.contains(QString::fromLatin1(second)), qPrintable(entry.text));
            }
        }
        QCOMPARE(lines, 1);
    }

    void importListStopsWhenTheCallbackSays_data()
    {
        // "allowed" is the number of times the callback agrees before it refuses, and "count" is
        // the number of Spaces then imported.
        QTest::addColumn<int>("allowed");
        QTest::addColumn<int>("count");
        QTest::newRow("refusing at once") << 0 << 0;
        QTest::newRow("refusing before the third") << 2 << 2;
    }

    // The callback is asked before each element. With allowed = 2 it answers true, true, false:
    // two Spaces are imported, it was asked three times, and the third element is not touched.
    void importListStopsWhenTheCallbackSays()
    {
        QFETCH(int, allowed);
        QFETCH(int, count);
        const QList<QByteArray> ids {uniqueGlobalID(), uniqueGlobalID(), uniqueGlobalID()};
        const QList<QDomElement> elements {element(ids.at(0), QStringLiteral("A")),
            element(ids.at(1), QStringLiteral("B")), element(ids.at(2), QStringLiteral("C"))};
        CCreateNewSpace creator;
        int imported = -1;
        int asked = 0;
        QStringList errors;
        QVERIFY(!creator.importSpaces(
            elements, true, imported, [&] { return ++asked <= allowed; }, &errors));
        QCOMPARE(imported, count);
        QCOMPARE(asked, allowed + 1);
        // Stopping makes the result false but is no failure of an element, so the error list stays
        // empty. That is how a caller can tell the two apart.
        QVERIFY(errors.isEmpty());
        // The Spaces imported before the stop are kept; the stop does not undo them.
        for (int i = 0; i < ids.size(); ++i)
            QCOMPARE(spaceRows(ids.at(i)), i < allowed ? 1 : 0);
    }

    // With nothing to import the result is true even though the callback would refuse, and a null
    // error list is accepted. The count goes from -1 to 0, so it is written in this case too.
    void importEmptyListIsDone()
    {
        CCreateNewSpace creator;
        int count = -1;
        QVERIFY(creator.importSpaces({}, true, count, [] { return false; }, nullptr));
        QCOMPARE(count, 0);
    }

    // Looking up the deleted Spaces per element would repeat the same query for a long backup.
    // Three elements, the middle one deleted, must cause a single read.
    void importListReadsTheDeletedSpacesOnce()
    {
        CSpaceFixture::SpaceOptions deleted;
        deleted.name = QStringLiteral("Gone");
        deleted.phase = CSpace::P_DELETED;
        const QByteArray goneID = uniqueGlobalID();
        deleted.columns.insert(QStringLiteral("GlobalID"), goneID);
        QVERIFY(m_Fixture->addSpaceRow(deleted) != 0);
        const QList<QByteArray> ids {uniqueGlobalID(), goneID, uniqueGlobalID()};
        const QList<QDomElement> elements {element(ids.at(0), QStringLiteral("A")),
            element(ids.at(1), QStringLiteral("Gone")), element(ids.at(2), QStringLiteral("C"))};

        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        CCreateNewSpace creator;
        int count = 0;
        QVERIFY2(creator.importSpaces(elements, true, count, [] { return true; }, nullptr),
            qPrintable(creator.getErrorText()));
        // The skipped deleted Space is counted as well, as it is no failure: two new Spaces and
        // one known one make 3.
        QCOMPARE(count, 3);
        int reads = 0;
        for (const QString &statement : recorder.statements()) {
            // Matches by the beginning of the statement text. If the query is reworded, the count
            // drops to 0 and the test fails, so change both together.
            if (statement.startsWith(QLatin1String("SELECT GlobalID FROM tbl_space WHERE RegistrationID")))
                ++reads;
        }
        QCOMPARE(reads, 1);
        // The deleted Space stayed deleted.
        QCOMPARE(spaceRows(goneID), 1);
        // Compares the whole Phase column, options included. The match therefore also shows that
        // no option bit was set on the deleted row.
        QCOMPARE(MemberEventTestUtil::rowCount("tbl_space",
                     QStringLiteral("hex(GlobalID) = '%1' AND Phase = %2")
                         .arg(QString::fromLatin1(goneID.toHex().toUpper()))
                         .arg(int(CSpace::P_DELETED))),
            1);
    }

    // ---- Restoring: the phase table ---------------------------------------------

    void restorePhaseTable_data()
    {
        // Lists the phase a plain restore must lead to from each starting phase. A phase added to
        // CSpace needs a row here if a restore can meet it.
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("expected");
        const int delinfs = CSpace::P_RECOVER_DELINFS;
        const int backupfs = CSpace::P_RECOVER_BACKUPFS;
        // A marker for rows whose phase must not change. It is replaced by the row's own phase
        // below and does not reach the test.
        const int same = -1;
        struct Row
        {
            const char *name;
            CSpace::Phase phase;
            int expected;
        };
        // Four groups: Spaces still being joined, recovered, unpurged or left go to
        // P_RECOVER_DELINFS; working ones go to P_RECOVER_BACKUPFS; an archived one starts over
        // with P_INIT_RECOVER; those already being restored, gone or on their way out stay put.
        const QList<Row> rows {
            {"init join", CSpace::P_INIT_JOIN, delinfs},
            {"init recover", CSpace::P_INIT_RECOVER, delinfs},
            {"joining", CSpace::P_JOINING, delinfs},
            {"recovering", CSpace::P_RECOVERING, delinfs},
            {"unpurge", CSpace::P_UNPURGE_SPACE_IN_FS, delinfs},
            {"unpurging", CSpace::P_UNPURGING_SPACE_IN_FS, delinfs},
            {"unpurging from backup", CSpace::P_UNPURGING_SPACE_FROM_BACKUP, delinfs},
            {"joining from snapshot", CSpace::P_JOINING_FROM_SNAPSHOT, delinfs},
            {"recovering from snapshot", CSpace::P_RECOVERING_FROM_SNAPSHOT, delinfs},
            {"leaving arc", CSpace::P_USER_LEAVING_ARC, delinfs},
            {"leaving arc delinfs", CSpace::P_USER_LEAVING_ARC_DELINFS, delinfs},
            {"leaving del", CSpace::P_USER_LEAVING_DEL, delinfs},
            {"leaving del delinfs", CSpace::P_USER_LEAVING_DEL_DELINFS, delinfs},
            {"active", CSpace::P_ACTIVE, backupfs},
            {"active from folder", CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS, backupfs},
            {"pit recovered", CSpace::P_PIT_RECOVERED, backupfs},
            {"cleanup blobs", CSpace::P_CLEANUP_BLOBS, backupfs},
            {"archived", CSpace::P_ARCHIVED, CSpace::P_INIT_RECOVER},
            {"recover delinfs", CSpace::P_RECOVER_DELINFS, same},
            {"recover backupfs", CSpace::P_RECOVER_BACKUPFS, same},
            {"left archive", CSpace::P_USER_LEFT_ARCHIVE, same},
            {"left archive delinfs", CSpace::P_USER_LEFT_ARCHIVE_DELINFS, same},
            {"left keepcache", CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS, same},
            {"left delete", CSpace::P_USER_LEFT_DELETE, same},
            {"left delete delinfs", CSpace::P_USER_LEFT_DELETE_DELINFS, same},
            {"kicked", CSpace::P_KICKED_DELETE_DELINFS, same},
            {"delete server", CSpace::P_DELETE_SERVER, same},
            {"server deleted", CSpace::P_SERVER_DELETED, same},
            {"server gone", CSpace::P_SERVER_GONE, same},
            {"cancel joining", CSpace::P_CANCEL_JOINING, same},
            {"wipeing out", CSpace::P_WIPEING_OUT, same},
        };
        // For "active", the expected value is passed on as given; for "kicked", the marker turns
        // into the phase of the row, so the test can simply compare the two numbers.
        for (const Row &row : rows)
            QTest::newRow(row.name) << int(row.phase) << (row.expected == same ? int(row.phase) : row.expected);
    }

    void restorePhaseTable()
    {
        QFETCH(int, phase);
        QFETCH(int, expected);
        QSharedPointer<CSpace> space = addSpace(CSpace::Phase(phase));
        QVERIFY(space);
        QString error;
        // The call succeeds for phases it leaves alone as well, so success by itself does not mean
        // that a restore began.
        QVERIFY2(restore(space->getSpaceID(), CPath(), false, 0, false, &error), qPrintable(error));
        QCOMPARE(int(space->getPhase()), expected);
        QCOMPARE(restoreStoredPhase(space->getSpaceID()), qint64(expected));
        // The phase task is to be scheduled exactly when the phase changed. Waking it for an
        // unchanged phase would count as a failure here.
        QCOMPARE(phaseTaskScheduled(), expected != phase);
    }

    // ---- Restoring: outcomes ----------------------------------------------------

    void restoreArchivedSpace()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ARCHIVED, CSpace::M_Archived, CSpace::SpaceFlags(0x2));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const QString globalID = QString::fromLatin1(space->getGlobalSpaceID());
        // Parcel changes last as long as the process. Checking this first proves that the entry
        // found later comes from this restore.
        QVERIFY(!regServer()->getParcelChanges().contains(globalID));

        QString error;
        QVERIFY2(restore(id, CPath(), false, 0, false, &error), qPrintable(error));
        QVERIFY(error.isEmpty());
        // Reads the column unmasked, so a match with P_INIT_RECOVER also means that no phase
        // options were stored.
        CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("select Phase from tbl_space where ID=?"));
        query.bindValue(0, QVariant(id));
        QVERIFY(query.execute() && query.next());
        QCOMPARE(query.value(0).toLongLong(), qint64(CSpace::P_INIT_RECOVER));
        const CParcelChangeMap parcels = regServer()->getParcelChanges();
        QVERIFY(parcels.contains(globalID));
        QCOMPARE(int(parcels.value(globalID).action), 1);
        QCOMPARE(int(parcels.value(globalID).status), 1);
        QCOMPARE(parcels.value(globalID).notify, false);
        // The object in memory is checked apart from the row, since the two are updated separately
        // and could drift apart.
        QCOMPARE(space->getPhase(), CSpace::P_INIT_RECOVER);
        QCOMPARE(space->getMode(), CSpace::M_Normal);
        // addSpace() left this archived Space disabled, so it was the restore that enabled it.
        QVERIFY(space->isEnabled());
        QVERIFY(phaseTaskScheduled());
        // An archived Space has no folder in use to let go of.
        QVERIFY(restoreDisconnected().isEmpty());
    }

    void restoreActiveSpaceByItsPointInTimeSnapshot_data()
    {
        // "currentSnapshot" says whether the Space already stands at snapshot 4, and "snapshotID"
        // is the one to go to, with 0 for none. Going from 4 to 2 removes the folder's content,
        // while a first recovery from an ordinary Space goes through the backup phase.
        QTest::addColumn<bool>("currentSnapshot");
        QTest::addColumn<quint64>("snapshotID");
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("mode");
        QTest::newRow("with a snapshot ID") << true << quint64(2) << int(CSpace::P_RECOVER_DELINFS)
                                            << int(CSpace::M_PointInTimeRecovery);
        QTest::newRow("without one") << false << quint64(0) << int(CSpace::P_RECOVER_BACKUPFS)
                                     << int(CSpace::M_Normal);
        QTest::newRow("first recovery") << false << quint64(4) << int(CSpace::P_RECOVER_BACKUPFS)
                                        << int(CSpace::M_PointInTimeRecovery);
    }

    void restoreActiveSpaceByItsPointInTimeSnapshot()
    {
        QFETCH(bool, currentSnapshot);
        QFETCH(quint64, snapshotID);
        QFETCH(int, phase);
        QFETCH(int, mode);
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE);
        QVERIFY(space);
        if (currentSnapshot)
            QVERIFY(giveCurrentSnapshot(space));
        // Needed again after giveCurrentSnapshot(), because the restore asks the server for the
        // list itself before it accepts an ID.
        if (snapshotID != 0)
            m_Calls->queueSnapshots(true, {restoreSnapshot(2), restoreSnapshot(4)});
        // Read after the preparation, so it is 4 in the first row and 0 in the others. The signal
        // check below depends on this value.
        const quint64 before = space->getPointInTimeSnapshotID();

        // Called directly instead of through restore(), so that the signals of this very object
        // can be watched.
        CCreateNewSpace creator;
        QSignalSpy snapshots(&creator, &CCreateNewSpace::pointInTimeRecoverySnapshotsChanged);
        QSignalSpy modified(&creator, &CCreateNewSpace::doSpaceModified);
        QVERIFY2(creator.restoreOrActivateSpace(space, QString(), CPath(), CPath(), COptional<bool>(),
                     COptional<bool>(), false, snapshotID, false),
            qPrintable(creator.getErrorText()));
        QCOMPARE(int(space->getPhase()), phase);
        QCOMPARE(int(space->getMode()), mode);
        QCOMPARE(restoreStoredPhase(space->getSpaceID()), qint64(phase));
        QCOMPARE(MemberEventTestUtil::rowColumn("tbl_space", space->getSpaceID(), "PointInTimeSnapshotID"),
            qint64(snapshotID));
        QCOMPARE(space->getPointInTimeSnapshotID(), snapshotID);
        // The signal is due when the current snapshot changes: once for 4 to 2, once for 0 to 4,
        // and not at all for 0 to 0.
        QCOMPARE(snapshots.count(), snapshotID != before ? 1 : 0);
        QCOMPARE(modified.count(), 1);
        // A working Space lets go of its folder before it is rebuilt.
        QCOMPARE(restoreDisconnected(), QList<CPath>{m_Fixture->spacesPath().append(CPath(QStringLiteral("Docs")))});
    }

    void restoreToASnapshotTheServerDoesNotList_data()
    {
        QTest::addColumn<bool>("listed");
        QTest::newRow("another list") << true;
        QTest::newRow("list failed") << false;
    }

    void restoreToASnapshotTheServerDoesNotList()
    {
        // Snapshot 7 is in neither case known to the Space: the server answers with 2 and 4, or
        // its call fails. Both must end at the same condition, with the row and the memory
        // untouched.
        QFETCH(bool, listed);
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE);
        QVERIFY(space);
        const QString before = restoreRowState(space->getSpaceID());
        if (listed)
            m_Calls->queueSnapshots(true, {restoreSnapshot(2), restoreSnapshot(4)});
        else
            m_Calls->queueFailure(QStringLiteral("listSnap"));
        CLogCapture log;
        QVERIFY(!restore(space->getSpaceID(), CPath(), false, 7));
        QCOMPARE(log.assertConditions(),
            QStringList{QStringLiteral("space->getPITRecoverySnapshots().contains(space_data.pointInTimeRecoverySnapshotID)")});
        QCOMPARE(restoreRowState(space->getSpaceID()), before);
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(space->getMode(), CSpace::M_Normal);
        QVERIFY(!phaseTaskScheduled());
    }

    void restoreToASnapshotNeedsAnAdministrator()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Docs");
        // 0x541 is 1345 in decimal, the same rights value the invitations in these tests carry. It
        // does not make the user an administrator.
        options.localRights = 0x541;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        QVERIFY(space->setSpaceOwnerInDB(0, false));
        const QString before = restoreRowState(space->getSpaceID());
        // An answer that would permit the restore is ready, so the refusal can come from the
        // rights alone. They are checked before the server is asked, and the answer is not
        // fetched.
        m_Calls->queueSnapshots(true, {restoreSnapshot(4)});
        CLogCapture log;
        QVERIFY(!restore(space->getSpaceID(), CPath(), false, 4));
        QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("CRightMap::isAdmin(space->getLocalUserRights())")});
        QCOMPARE(restoreRowState(space->getSpaceID()), before);
        // The server was not asked.
        QVERIFY(m_Calls->calls(QStringLiteral("listSnap")).isEmpty());
        // Without a snapshot the member may restore.
        QVERIFY(restore(space->getSpaceID()));
        QCOMPARE(space->getPhase(), CSpace::P_RECOVER_BACKUPFS);
    }

    // While a recovery to a snapshot is already requested, a second restore must be turned down,
    // even a plain one without a snapshot.
    void restoreRefusedWhileARecoveryIsRequested()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE);
        QVERIFY(space);
        // Set directly in memory, as the request is a state of the object and not one of the
        // columns that restoreRowState() compares.
        CSpaceTestAccess::data(*space).m_RecoverPointInTimeSnapshotRequested = true;
        const QString before = restoreRowState(space->getSpaceID());
        CLogCapture log;
        QVERIFY(!restore(space->getSpaceID()));
        QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("!space->isRecoverPointInTimeSnapshotRequested()")});
        QCOMPARE(restoreRowState(space->getSpaceID()), before);
        CSpaceTestAccess::data(*space).m_RecoverPointInTimeSnapshotRequested = false;
    }

    void restoreOptions_data()
    {
        QTest::addColumn<bool>("fullRestore");
        QTest::addColumn<bool>("createSnapshots");
        QTest::addColumn<bool>("exportSpace");
        QTest::addColumn<int>("options");
        // Snapshot creation is switched on here, yet no option is expected: the setting has an
        // effect on a full restore only, as the third row shows.
        QTest::newRow("plain") << false << true << false << 0;
        QTest::newRow("full restore") << true << false << false << int(CSpace::PF_SkipLoadSnapshot);
        QTest::newRow("full restore, snapshots made")
            << true << true << false << int(CSpace::PF_SkipLoadSnapshot | CSpace::PF_ForceCreateSnapshot);
        QTest::newRow("export") << false << false << true << int(CSpace::PF_Export);
    }

    // Checks that a restore computes the phase options afresh. The Space starts with an old option
    // set, and the comparison is for equality, so an option that was merely added to the old ones
    // would fail.
    void restoreOptions()
    {
        QFETCH(bool, fullRestore);
        QFETCH(bool, createSnapshots);
        QFETCH(bool, exportSpace);
        QFETCH(int, options);
        QVERIFY(settings()->setSetting(CSetting::ENABLE_CREATE_SNAPSHOT, createSnapshots));
        CSpaceFixture::SpaceOptions spaceOptions;
        spaceOptions.name = QStringLiteral("Docs");
        // The move from the backup folder belongs to the restore before.
        spaceOptions.phaseOptions = CSpace::PhaseOptions(CSpace::PF_MoveFilesFromBackupInFS);
        QSharedPointer<CSpace> space = m_Fixture->addSpace(spaceOptions);
        QVERIFY(space);
        QString error;
        QVERIFY2(restore(space->getSpaceID(), CPath(), fullRestore, 0, exportSpace, &error), qPrintable(error));
        QCOMPARE(int(space->getPhaseOptions()), options);
        // The options share the Phase column with the phase itself, so they are read from its
        // upper bits and compared with the value in memory.
        QCOMPARE(restoreStoredOptions(space->getSpaceID()), qint64(options));
    }

    void webPortalRestoreRules_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<bool>("allowByDefault");
        QTest::addColumn<bool>("inboxUser");
        QTest::addColumn<QString>("error");
        // An empty error text in a row stands for a restore that must succeed. The two refusals
        // have different texts, as one is decided by the Space and the other by the provider's
        // default.
        const QString off = QStringLiteral(
            "This Space is not allowed to be accessed via web. Please contact the owner or administrator of this Space");
        const QString provider
            = QStringLiteral("The ability to join or restore this Space has been disabled by your provider.");
        // A flag on the Space counts before the default: disabled refuses although the default
        // allows, enabled permits although it does not. The default decides when neither flag is
        // set, and an inbox user gets through in spite of the disabled flag.
        QTest::newRow("web access off") << int(CSpace::SF_WebAccessDisabled) << true << false << off;
        QTest::newRow("default, not allowed") << 0 << false << false << provider;
        QTest::newRow("default, allowed") << 0 << true << false << QString();
        QTest::newRow("web access on") << int(CSpace::SF_WebAccessEnabled) << false << false << QString();
        QTest::newRow("inbox user") << int(CSpace::SF_WebAccessDisabled) << false << true << QString();
    }

    void webPortalRestoreRules()
    {
        QFETCH(int, flags);
        QFETCH(bool, allowByDefault);
        QFETCH(bool, inboxUser);
        QFETCH(QString, error);
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE, CSpace::M_Normal, CSpace::SpaceFlags(flags));
        QVERIFY(space);
        // Switched after the Space was added, so the agent type applies to the restore under test.
        // cleanup() takes it back.
        QVERIFY(settings()->setSetting(CSetting::AGENT_TYPE, "webportal"));
        QVERIFY(settings()->isWebportalAgent());
        QVERIFY(settings()->setSetting(CSetting::ALLOW_WEBACCESS_BY_DEFAULT, allowByDefault));
        QVERIFY(LoginTestUtil::setInboxUser(inboxUser));
        const QString before = restoreRowState(space->getSpaceID());
        QString text;
        // One comparison covers both directions: success where no error is expected, refusal where
        // there is one.
        QCOMPARE(restore(space->getSpaceID(), CPath(), false, 0, false, &text), error.isEmpty());
        if (error.isEmpty()) {
            QCOMPARE(space->getPhase(), CSpace::P_RECOVER_BACKUPFS);
        } else {
            QCOMPARE(text, error);
            QCOMPARE(restoreRowState(space->getSpaceID()), before);
        }
    }

    void restoreMovesTheFolder()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE);
        QVERIFY(space);
        // Copied before the restore, which replaces the Space's root. The old value is needed for
        // the previous root and for the folder let go of.
        const CPath oldRoot = space->getSpaceRoot();
        QTemporaryDir elsewhere;
        QTemporaryDir backup;
        QVERIFY(elsewhere.isValid() && backup.isValid());
        CCreateNewSpace creator;
        QSignalSpy modified(&creator, &CCreateNewSpace::doSpaceModified);
        QSignalSpy virtualChanged(&creator, &CCreateNewSpace::virtualSpaceChanged);
        QSignalSpy snapshots(&creator, &CCreateNewSpace::pointInTimeRecoverySnapshotsChanged);
        // The signals come after the Space's lock was released.
        // A taker still waiting when the signal was raised finishes once the
        // lock goes, at the latest when this test ends.
        bool lockFreeAtSignal = false;
        std::future<void> taker;
        connect(
            &creator, &CCreateNewSpace::doSpaceModified, this,
            [&] {
                // The lock is tried from a second thread, so a lock still held by the thread
                // sending the signal shows up as a wait. The shared pointer is captured by value
                // and keeps the Space alive for as long as the thread runs.
                taker = std::async(std::launch::async, [space] {
                    KM_LOCK_SPACE(space, CSpace::LK_Write);
                    space->unlockSpace();
                });
                // Because of the direct connection this runs while the signal is being sent. The
                // wait ends as soon as the lock is had; if the lock is still held, it gives up
                // after 60 seconds and the test fails instead of hanging.
                lockFreeAtSignal = taker.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            },
            Qt::DirectConnection);
        QVERIFY2(creator.restoreOrActivateSpace(space, QStringLiteral("Moved"), CPath(elsewhere.path()),
                     CPath(backup.path()), COptional<bool>(), COptional<bool>(), false, 0, false),
            qPrintable(creator.getErrorText()));
        // The given path is the parent folder, and the given name becomes the last part of the new
        // root.
        const CPath newRoot = CPath(elsewhere.path()).append(CPath(QStringLiteral("Moved")));
        QCOMPARE(space->getSpaceRoot(), newRoot);
        QCOMPARE(restoreColumnText(space->getSpaceID(), "SpaceRoot"),
            newRoot.absolutePathAndName());
        QCOMPARE(restoreColumnText(space->getSpaceID(), "PreviousSpaceRoot"),
            oldRoot.absolutePathAndName());
        QCOMPARE(restoreColumnText(space->getSpaceID(), "BackupSpaceRoot"),
            CPath(backup.path()).absolutePathAndName());
        // The folder let go of must be the old one. The new root has nothing in use yet.
        QCOMPARE(restoreDisconnected(), QList<CPath>{oldRoot});
        QCOMPARE(modified.count(), 1);
        QVERIFY(lockFreeAtSignal);
        // The Space was not virtual before and no snapshot was involved, so a move must not report
        // a change of either kind.
        QCOMPARE(virtualChanged.count(), 0);
        QCOMPARE(snapshots.count(), 0);
        QVERIFY(creator.getErrorText().isEmpty());
    }

    void restoreOfAVirtualSpaceMakesItAFolder()
    {
        // Without a file system to mount, a virtual Space comes back as an
        // offline-available folder.
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE, CSpace::M_Normal, CSpace::SpaceFlags(CSpace::SF_Virtual));
        QVERIFY(space);
        QVERIFY(space->isVirtualSpace());
        // Watches the signal that tells others about the change of kind. It carries the ID of the
        // Space and its new state, false for no longer virtual.
        CCreateNewSpace creator;
        QSignalSpy virtualChanged(&creator, &CCreateNewSpace::virtualSpaceChanged);
        QVERIFY2(creator.restoreOrActivateSpace(
                     space, QString(), CPath(), CPath(), COptional<bool>(), COptional<bool>(), false, 0, false),
            qPrintable(creator.getErrorText()));
        QVERIFY(!space->isVirtualSpace());
        QVERIFY(space->getSpaceFlags().testFlag(CSpace::SF_OfflineAvailable));
        QCOMPARE(virtualChanged.count(), 1);
        QCOMPARE(virtualChanged.first().at(0).toUInt(), space->getSpaceID());
        QCOMPARE(virtualChanged.first().at(1).toBool(), false);
    }

    void restoreRefusesAFolderInsideAnotherSpace()
    {
        // The two Spaces need different names, as the names lead to their folders. The root of
        // this one is then offered as the place for the other.
        QSharedPointer<CSpace> other = addSpace(CSpace::P_ACTIVE, CSpace::M_Normal, {}, QStringLiteral("Other"));
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE);
        QVERIFY(other && space);
        const QString before = restoreRowState(space->getSpaceID());
        CLogCapture log;
        QString error;
        QVERIFY(!restore(space->getSpaceID(), other->getSpaceRoot(), false, 0, false, &error));
        QVERIFY(!error.isEmpty());
        // The user must get a reason and not the general text used for failed conditions. The same
        // reason has to appear in the log, which is checked next.
        QVERIFY(error != QLatin1String("An internal error occured."));
        bool logged = false;
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Critical]")))
            logged |= entry.text.contains(error);
        QVERIFY(logged);
        QCOMPARE(restoreRowState(space->getSpaceID()), before);
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
        // Nothing was let go of before the check.
        QVERIFY(restoreDisconnected().isEmpty());
    }

    void restoreOfAMissingSpace()
    {
        {
            CLogCapture log;
            // restore() hands this text to the manager. Finding it unchanged shows that a missing
            // Space is refused without an error text being written.
            QString error = QStringLiteral("untouched");
            QVERIFY(!restore(4711, CPath(), false, 0, false, &error));
            QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("(!space.isNull())")});
            QCOMPARE(error, QStringLiteral("untouched"));
        }
        CCreateNewSpace creator;
        {
            CLogCapture log;
            QVERIFY(!creator.restoreOrActivateSpace(QSharedPointer<CSpace>(), QString(), CPath(), CPath(),
                COptional<bool>(), COptional<bool>(), false, 0, false));
            QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("(!space.isNull())")});
        }
        // The same missing ID through CreateSpaceData takes a different way out: here the Space is
        // looked up by the creator, which does set a text for the user.
        CreateSpaceData data;
        data.kind = CreateSpaceData::K_Restore;
        data.spaceID = 4711;
        QVERIFY(!creator.restoreSpace(data));
        QCOMPARE(creator.getErrorText(), QStringLiteral("Unable to enter Space."));
    }

    // ---- Restoring: failures inside the transaction -----------------------------

    void failureStoringThePhaseKeepsTheSignalsWorking()
    {
        // The first write of the restore is made to fail here. Besides the row, this checks what a
        // rollback in the database cannot undo: the phase in memory, the parcel changes, the
        // scheduled task and the blocking of signals.
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ARCHIVED, CSpace::M_Archived);
        QVERIFY(space);
        const QString globalID = QString::fromLatin1(space->getGlobalSpaceID());
        const QString before = restoreRowState(space->getSpaceID());
        // The absolute value of the smallest 64-bit integer does not fit, so SQLite's abs() raises
        // an overflow error. Inside a BEFORE trigger this makes an UPDATE that sets Phase fail,
        // while updates of other columns pass.
        QVERIFY(restoreExec(QStringLiteral("CREATE TEMP TRIGGER restoreFailPhase BEFORE UPDATE OF Phase ON "
                                           "tbl_space BEGIN SELECT abs(-9223372036854775808); END")));
        QVERIFY(!restore(space->getSpaceID()));
        // Dropped before the checks, so that later writes to Phase work again.
        QVERIFY(restoreExec(QStringLiteral("DROP TRIGGER restoreFailPhase")));
        QCOMPARE(restoreRowState(space->getSpaceID()), before);
        QCOMPARE(space->getPhase(), CSpace::P_ARCHIVED);
        QVERIFY(!regServer()->getParcelChanges().contains(globalID));
        QVERIFY(!phaseTaskScheduled());

        // A Space whose signals stayed blocked after the failure would look normal but tell nobody
        // about later changes. The error set below proves that a signal really gets out.
        QVERIFY(!space->signalsBlocked());
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        space->setSpaceError(CSpace::E_ExportFailed, true);
        QCOMPARE(modified.count(), 1);
    }

    // Here the failure comes at a later step than in the test above, when part of the work is
    // already done. The database takes back its part; the object has to be brought back in line as
    // well.
    void failureLaterInTheTransactionRollsEverythingBack()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ARCHIVED, CSpace::M_Archived, CSpace::SpaceFlags(0x2));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        const QString globalID = QString::fromLatin1(space->getGlobalSpaceID());
        const CPath oldRoot = space->getSpaceRoot();
        const QString before = restoreRowState(id);
        QTemporaryDir elsewhere;
        // The phase is written by then; the new folder is refused.
        QVERIFY(restoreExec(QStringLiteral("CREATE TEMP TRIGGER restoreFailRoot BEFORE UPDATE OF SpaceRoot ON "
                                           "tbl_space BEGIN SELECT abs(-9223372036854775808); END")));
        // The path is needed to reach the trigger: it gives the Space a new root, so the restore
        // updates SpaceRoot.
        QVERIFY(!restore(id, CPath(elsewhere.path())));
        QVERIFY(restoreExec(QStringLiteral("DROP TRIGGER restoreFailRoot")));
        QCOMPARE(restoreRowState(id), before);
        // Memory follows the rolled-back row.
        QCOMPARE(space->getPhase(), CSpace::P_ARCHIVED);
        QCOMPARE(space->getMode(), CSpace::M_Archived);
        QCOMPARE(space->getSpaceRoot(), oldRoot);
        // The archived Space was disabled at the start, so being enabled now would be a leftover
        // of the failed attempt.
        QVERIFY(!space->isEnabled());
        QVERIFY(!space->signalsBlocked());
        // This entry lives outside the database and no rollback would remove it. It may therefore
        // be made only once the restore has really succeeded.
        QVERIFY(!regServer()->getParcelChanges().contains(globalID));
        QVERIFY(!phaseTaskScheduled());

        // A second attempt goes through.
        QString error;
        // With the trigger gone the same call must work, which shows that the failed attempt left
        // no lock, flag or open transaction in its way.
        QVERIFY2(restore(id, CPath(elsewhere.path()), false, 0, false, &error), qPrintable(error));
        QCOMPARE(restoreStoredPhase(id), qint64(CSpace::P_INIT_RECOVER));
    }

    // ---- A restore killed half-way ----------------------------------------------

    void killedInsideTheTransaction()
    {
        // The folder for the probe's files, which has to outlast the probe because the database in
        // it is opened afterwards.
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QMap<QByteArray, QByteArray> facts;
        QString error;
        // A process of its own is needed, as killing this one would end the tests too. The probe
        // reports facts about itself, is stopped while it blocks inside the transaction, and gets
        // no chance to clean up.
        QVERIFY2(killProbeWhenBlocked(QStringLiteral("restorespaceprobe"),
                     {QStringLiteral("block")}, tmp.path(), facts, &error),
            qPrintable(error));
        // DB is the path of the database file, SPACE the ID of the Space and ROW the state to
        // compare with. Without these the checks below would have nothing to work on.
        QVERIFY(facts.contains("DB") && facts.contains("SPACE") && facts.contains("ROW"));

        {
            // The inner block ends the life of the handle before removeDatabase() is called; Qt
            // warns about a connection still in use otherwise. The name of its own keeps it apart
            // from the connection of the fixture.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("restoreCrash"));
            db.setDatabaseName(QString::fromLocal8Bit(facts.value("DB")));
            QVERIFY(db.open());
            QVERIFY(CDBSQLitePlatform::setUpHandle(db, QString()));
            // SQLite takes back an unfinished transaction when the file is next read. The check
            // shows that the file is sound after that, before its content is compared.
            QCOMPARE(restoreScalar(db, QStringLiteral("PRAGMA integrity_check")), QByteArray("ok"));
            // In SQL, joining with NULL gives NULL for the whole text, hence IFNULL for the
            // previous root, which an unmoved Space may not have. The order and the separators
            // must match the ROW text of the probe.
            const QByteArray row = restoreScalar(db,
                QStringLiteral("SELECT Phase || '|' || Mode || '|' || Flags || '|' || SpaceRoot || '|' || "
                               "IFNULL(PreviousSpaceRoot, '') FROM tbl_space WHERE ID = %1")
                    .arg(QString::fromLatin1(facts.value("SPACE"))));
            QCOMPARE(row, facts.value("ROW"));
            // The phase comes first in the text, so the part before the first bar is the whole
            // Phase column. Checking it against P_ARCHIVED makes sure that the two equal texts
            // show the state from before the restore.
            QCOMPARE(row.left(row.indexOf('|')), QByteArray::number(int(CSpace::P_ARCHIVED)));
            db.close();
        }
        // Must come after the block above, when neither the handle nor a query on it exists any
        // more.
        QSqlDatabase::removeDatabase(QStringLiteral("restoreCrash"));
    }
};

// The .moc file included after this is needed because a class with Q_OBJECT is declared in a
// source file, where its generated code has to be compiled along with it.
KM_TEST_MAIN(TestRestoreSpace)
#include "tst_restorespace.moc"
