/*
 * Exercises how a Space moves from one phase to another and checks the result in several places:
 * the row in tbl_space, the object in memory, the emitted signals and the calls to the file system
 * watcher. A new fixture is built before a test, a Space is put into a starting phase with chosen
 * options and columns, one transition is made, and the effects are compared. Methods ending in
 * _data feed rows to the test of the same name. Further tests cover phase sets, web access on a
 * portal agent and the log position text that recovery relies on.
 */
#include <QtTest>

#include <QMetaEnum>
#include <QSignalSpy>

#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/UserManager.h"
#include "core/SpaceManager.h"
#include "core/UserAddress.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "kernel/Log.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "sync/FileSystemWatcher.h"
#include "transfer/KM2Protocol.h"
#include "support/TestMain.h"

namespace {

// The delete guard tests compare this with the captured assertion condition character by
// character, so it has to follow the wording and spacing of the assertion in the phase change. The
// condition reads as an implication: with the guard on, neither of the two server delete phases
// may be the new phase.
const char *const kSpacePhaseGuardAssert
    = "!isDataRetentionDeleteGuardEnabled() || ((new_phase != CSpace::P_DELETE_SERVER) && "
      "(new_phase != CSpace::P_DELETE_SERVER_DELINFS))";

// One call of the watcher: the Space and how deep its database lock was
// held at that moment (0: released).
struct SpacePhaseWatcherCall
{
    quint32 spaceID;
    int lockDepth;
};

// Records what the space manager tells the watcher.
class CSpacePhaseWatcher : public CFileSystemWatcher
{
public:
    CSpacePhaseWatcher(QList<SpacePhaseWatcherCall> *calls, const CSpace *space)
        : m_Calls(calls)
        , m_Space(space)
    {
    }
    bool spaceRunnabilityChanged(quint32 spaceID) override
    {
        // The depth is sampled inside the call, because after the phase change has returned the
        // lock is free in any case and a call made under the lock could no longer be told apart.
        m_Calls->append({spaceID, m_Space->getDatabaseLockDepth()});
        return true;
    }

private:
    QList<SpacePhaseWatcherCall> *m_Calls;
    const CSpace *m_Space;
};

// Reads the row afresh from the database and steps onto the first record, so callers can ask for
// column values at once. Tests use it beside the object's getters to see that table and memory
// agree.
CDBQuery spacePhaseRow(quint32 spaceID)
{
    CDBQuery row = CDBAPI().getOneSpace(spaceID, 0);
    row.next();
    return row;
}

// Returns the raw Phase column, with phase and options still packed together. Without a row it
// gives 0xFFFFFFFF, which matches none of the words expected here, so a missing row fails the
// comparison instead of passing as phase 0.
quint32 spacePhaseStoredWord(quint32 spaceID)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("select Phase from tbl_space where ID=?"));
    query.bindValue(0, QVariant(spaceID));
    query.execute();
    return query.next() ? query.valueAsUInt(QStringLiteral("Phase"), nullptr, true) : 0xFFFFFFFFu;
}

// Gives -1 when the address row is missing, because 0 is a meaningful result here: it is what a
// member's address holds once the invisible flag is gone.
int spacePhaseAddressFlags(quint32 addressID)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("SELECT AddressFlags FROM tbl_addressbook WHERE ID = ?"));
    query.bindValue(0, QVariant(addressID));
    query.execute();
    return query.next() ? query.valueAsInt(QStringLiteral("AddressFlags"), nullptr, true) : -1;
}

// Makes SQLite refuse updates that name the given column, which simulates a write failing halfway
// through a phase change. The trigger fires when the column appears in the SET list, even if its
// value would stay the same; updates of other columns still go through.
bool spacePhaseTrigger(const QString &name, const QString &column)
{
    return CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER %1 BEFORE UPDATE OF %2 ON tbl_space "
                                            "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                 .arg(name, column))
        .execute();
}

// Builds a snapshot whose log position follows from its ID, for example ID 7 gives "7_0", so that
// entries in the snapshot map stay distinguishable.
ATransfer::CSpacePITSnapshotData spacePhaseSnapshot(quint64 id)
{
    ATransfer::CSpacePITSnapshotData data;
    data.mSnapshotID = id;
    data.mLogPosition = QStringLiteral("%1_0").arg(id);
    return data;
}

// Collects the phases from the meta object, so a phase added to the enum gets a row in the
// table-driven tests without further work. The list is built once on first use and returned by
// reference to the function's static.
const QList<CSpace::Phase> &spacePhaseAll()
{
    static const QList<CSpace::Phase> phases = [] {
        QList<CSpace::Phase> all;
        const QMetaEnum meta = QMetaEnum::fromType<CSpace::Phase>();
        for (int i = 0; i < meta.keyCount(); ++i)
            all << CSpace::Phase(meta.value(i));
        return all;
    }();
    return phases;
}

} // namespace

// Qt Test runs the private slots as tests, with init() and cleanup() around them. The helpers
// above the slots section are not slots and are therefore not run as tests. Settings and the inbox
// user reach beyond a single fixture, which is why cleanup() resets them separately.
class TestSpacePhase : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QList<SpacePhaseWatcherCall> m_WatcherCalls;

    // Adds a Space through the fixture and attaches the recording watcher before handing it out,
    // so calls from the first transition on are captured. The result can be null, so callers
    // verify it before use.
    QSharedPointer<CSpace> addSpace(CSpace::Phase phase, QFlags<CSpace::PhaseOption> options = {},
        const QVariantMap &columns = {}, CSpace::Mode mode = CSpace::M_Normal,
        QFlags<CSpace::SpaceFlag> flags = {})
    {
        CSpaceFixture::SpaceOptions spaceOptions;
        spaceOptions.name = QStringLiteral("Phases");
        spaceOptions.phase = phase;
        spaceOptions.phaseOptions = options;
        spaceOptions.mode = mode;
        spaceOptions.flags = flags;
        spaceOptions.columns = columns;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(spaceOptions);
        if (space)
            watch(space.data());
        return space;
    }

    // Binds the recorder to this one Space. With a second Space in the same test, the lock depth
    // is taken from the one added last.
    void watch(const CSpace *space)
    {
        m_Fixture->manager()->setWatcherForTesting(new CSpacePhaseWatcher(&m_WatcherCalls, space));
    }

    // A member of the Space with an invisible address; returns the address ID.
    quint32 addMember(quint32 spaceID, const QString &name, int status, quint32 rights, quint32 *userID = nullptr)
    {
        const quint32 address = CDBFixture::insertRow(QStringLiteral("tbl_addressbook"),
            {{"RegistrationID", m_Fixture->registrationID()}, {"UserRegName", name},
                {"RegServerName", QStringLiteral("fixture-regserver")},
                {"AddressFlags", int(CUserAddress::A_Invisible)}});
        const quint32 user = CDBFixture::insertRow(QStringLiteral("tbl_user"),
            {{"UserSpaceID", spaceID}, {"AddressID", address}, {"UserStatus", status}, {"UserRights", rights}});
        if (userID)
            *userID = user;
        return address;
    }

    // A failing QVERIFY leaves only this helper, not the calling test, though the failure is still
    // recorded. The last check confirms that the agent type really took effect, since the web
    // access tests depend on it.
    void setWebAccessSettings(bool webportal, bool allowByDefault)
    {
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::AGENT_TYPE, webportal ? "webportal" : "client"));
        QVERIFY(settings->setSetting(CSetting::ALLOW_WEBACCESS_BY_DEFAULT, allowByDefault));
        QCOMPARE(settings->isWebportalAgent(), webportal);
    }

private slots:
    void initTestCase()
    {
        // The web-portal agent is a daemon; a plain client stays one through
        // the agent type.
        CKernel::sSettings()->setIsDaemon();
    }

    // The call list is a member of the test object and outlives the fixture, so it is emptied
    // here; otherwise calls from the previous test would be counted. When the fixture is not
    // valid, Qt Test skips the test function.
    void init()
    {
        m_WatcherCalls.clear();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    // The fixture goes first, while the settings of the test are still in place. The settings and
    // the inbox user are then put back, because a portal agent type left behind would change how
    // the next test behaves.
    void cleanup()
    {
        m_Fixture.reset();
        CSettings *settings = CKernel::sSettings();
        settings->removeSetting(CSetting::AGENT_TYPE);
        settings->removeSetting(CSetting::ALLOW_WEBACCESS_BY_DEFAULT);
        QVERIFY(LoginTestUtil::setInboxUser(false));
    }

    // ---- Values and the stored word ----------------------------------------

    void enumOrderAndValues()
    {
        const QMetaEnum meta = QMetaEnum::fromType<CSpace::Phase>();
        const QStringList keys {"P_INIT_JOIN", "P_INIT_RECOVER", "P_JOINING_FROM_SNAPSHOT",
            "P_RECOVERING_FROM_SNAPSHOT", "P_JOINING", "P_RECOVERING", "P_CANCEL_JOINING", "P_UNPURGE_SPACE_IN_FS",
            "P_UNPURGING_SPACE_IN_FS", "P_UNPURGING_SPACE_FROM_BACKUP", "P_ACTIVE_IMPORT_SPACE_FROM_FS", "P_ACTIVE",
            "P_RECOVER_DELINFS", "P_RECOVER_BACKUPFS", "P_USER_LEAVING_ARC", "P_USER_LEAVING_ARC_DELINFS",
            "P_USER_LEFT_ARCHIVE", "P_USER_LEFT_ARCHIVE_DELINFS", "P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS",
            "P_USER_LEAVING_DEL", "P_USER_LEAVING_DEL_DELINFS", "P_USER_LEFT_DELETE", "P_USER_LEFT_DELETE_DELINFS",
            "P_ARCHIVED", "P_KICKED_DELETE_DELINFS", "P_DELETE_SERVER", "P_DELETE_SERVER_DELINFS",
            "P_SERVER_DELETED", "P_SERVER_DELETED_DELINFS", "P_SERVER_GONE", "P_DELETED", "P_WIPEING_OUT",
            "P_WIPED_OUT", "P_PIT_RECOVERED", "P_CLEANUP_BLOBS"};
        const QList<int> values {0, 1, 28, 29, 2, 3, 27, 4, 24, 26, 23, 5, 6, 7, 8, 9, 10, 11, 25, 12, 13, 14, 15, 16,
            17, 18, 19, 20, 21, 22, 100, 200, 201, 300, 310};
        QCOMPARE(meta.keyCount(), keys.size());
        for (int i = 0; i < meta.keyCount(); ++i) {
            QCOMPARE(QString::fromLatin1(meta.key(i)), keys.at(i));
            QCOMPARE(meta.value(i), values.at(i));
        }
        const QMetaEnum options = QMetaEnum::fromType<CSpace::PhaseOptions>();
        QVERIFY(options.isFlag());
        // 0x12 is 0x2 plus 0x10, which gives the two names joined by a bar, lowest bit first.
        QCOMPARE(QByteArray(options.valueToKeys(0x12)), QByteArray("PF_SkipLoadSnapshot|PF_Export"));
    }

    // The stored word holds the phase in the low 16 bits and the options above them. P_JOINING (2)
    // with PF_SkipLoadSnapshot (0x2) becomes 0x2 shifted left by 16 plus 2, that is 0x20002.
    void storedWord()
    {
        unsigned int word = 0;
        CSpace::encodePhase(CSpace::P_JOINING, CSpace::PF_SkipLoadSnapshot, word);
        QCOMPARE(word, 0x20002u);
        CSpace::Phase phase = CSpace::P_INIT_JOIN;
        QFlags<CSpace::PhaseOption> options;
        CSpace::decodePhase(0x10005u, phase, options);
        QCOMPARE(phase, CSpace::P_ACTIVE);
        QCOMPARE(options, QFlags<CSpace::PhaseOption>(CSpace::PF_MoveFilesFromBackupInFS));
        // 0x136 is 310, P_CLEANUP_BLOBS, and the 0x10 above it is PF_Export. Reusing the variables
        // of the previous call shows that decoding replaces the old options rather than adding to
        // them.
        CSpace::decodePhase(0x100136u, phase, options);
        QCOMPARE(phase, CSpace::P_CLEANUP_BLOBS);
        QCOMPARE(options, QFlags<CSpace::PhaseOption>(CSpace::PF_Export));

        QSharedPointer<CSpace> space = addSpace(CSpace::P_INIT_JOIN);
        QVERIFY(space);
        bool changed = false;
        QVERIFY(space->setPhaseAndOptions(CSpace::P_JOINING, CSpace::PF_SkipLoadSnapshot, changed));
        QVERIFY(changed);
        // 131074 is 0x20002 in decimal, the same word as encoded above, now read back from the
        // table after a real transition.
        QCOMPARE(spacePhaseStoredWord(space->getSpaceID()), 131074u);
        QCOMPARE(space->getPhase(), CSpace::P_JOINING);
        QCOMPARE(space->getPhaseOptions(), QFlags<CSpace::PhaseOption>(CSpace::PF_SkipLoadSnapshot));
    }

    // ---- setPhaseAndOptions ------------------------------------------------

    void samePhaseAndOptionsTouchNothing()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE, CSpace::PF_ForceCreateSnapshot);
        QVERIFY(space);
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        CDBStatementRecorder recorder;
        QVERIFY(recorder.isValid());
        // Starts as true, the opposite of the expected result, so the check fails unless the call
        // itself writes the flag. Other tests that expect false do the same.
        bool changed = true;
        QVERIFY(space->setPhaseAndOptions(CSpace::P_ACTIVE, CSpace::PF_ForceCreateSnapshot, changed));
        QVERIFY(!changed);
        QCOMPARE(recorder.statements(), QStringList());
        QCOMPARE(modified.count(), 0);
        QVERIFY(m_WatcherCalls.isEmpty());
    }

    // The changed flag reports a change of phase only. With new options in the same phase the word
    // is still written and the modified signal still goes out, but the flag comes back false.
    void optionsOnly()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE);
        QVERIFY(space);
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        QSignalSpy snapshot(space.data(), &CSpace::snapshotRequested);
        CDBStatementRecorder recorder;
        bool changed = true;
        QVERIFY(space->setPhaseAndOptions(CSpace::P_ACTIVE, CSpace::PF_ForceCreatePitSnapshot, changed));
        QVERIFY(!changed);
        // One UPDATE on the Phase column is enough for this case; the columns that a real phase
        // change prepares are left alone.
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE")),
            QStringList {QStringLiteral("UPDATE tbl_space SET Phase = ? WHERE ID = ?")});
        // PF_ForceCreatePitSnapshot is 0x8, so the word is 0x8 shifted left by 16 plus 5 for
        // P_ACTIVE. Storing the option does not itself request a snapshot, as the signal count
        // below shows.
        QCOMPARE(spacePhaseStoredWord(space->getSpaceID()), 0x80005u);
        QCOMPARE(space->getPhaseOptions(), QFlags<CSpace::PhaseOption>(CSpace::PF_ForceCreatePitSnapshot));
        QCOMPARE(modified.count(), 1);
        QCOMPARE(modified.first().first().toUInt(), space->getSpaceID());
        QCOMPARE(snapshot.count(), 0);
        QVERIFY(m_WatcherCalls.isEmpty());
    }

    // The option is passed in explicitly and still has to disappear, because it does not survive
    // leaving P_ACTIVE. The stored word is then plain 12, P_USER_LEAVING_DEL with no option bits.
    void leavingActiveDropsPitSnapshotOption()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE, CSpace::PF_ForceCreatePitSnapshot);
        QVERIFY(space);
        // This is a reference into the live object, so the flags set here are the ones the phase
        // change clears, and the checks below see the result directly.
        CSpacePrivate &data = CSpaceTestAccess::data(*space);
        data.m_SnapshotRequested = true;
        data.m_SnapshotInProgress = true;
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        QSignalSpy snapshot(space.data(), &CSpace::snapshotRequested);
        bool changed = false;
        QVERIFY(space->setPhaseAndOptions(CSpace::P_USER_LEAVING_DEL, CSpace::PF_ForceCreatePitSnapshot, changed));
        QVERIFY(changed);
        QCOMPARE(space->getPhase(), CSpace::P_USER_LEAVING_DEL);
        QCOMPARE(space->getPhaseOptions(), QFlags<CSpace::PhaseOption>());
        QCOMPARE(spacePhaseStoredWord(space->getSpaceID()), 12u);
        QVERIFY(!data.m_SnapshotRequested);
        QVERIFY(!data.m_SnapshotInProgress);
        QCOMPARE(modified.count(), 1);
        QCOMPARE(snapshot.count(), 1);
        // The signal carries false: it withdraws the pending request instead of making a new one.
        QCOMPARE(snapshot.first().first().toBool(), false);
    }

    // The log line has to name the Space and show the new phase and its options by key name, so
    // that it can be read without the enum at hand. The filter on the text keeps other log output
    // from affecting the count.
    void phaseChangeLogLine()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_JOINING);
        QVERIFY(space);
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
        CLogCapture capture;
        bool changed = false;
        QVERIFY(space->setPhaseAndOptions(CSpace::P_USER_LEAVING_ARC, CSpace::PF_SkipLoadSnapshot
                | CSpace::PF_Export, changed));
        QStringList lines;
        for (const CLogCapture::Entry &entry : capture.withTag(QStringLiteral("[Log]"))) {
            if (entry.text.contains(QLatin1String("SET SPACE PHASE")))
                lines << entry.text;
        }
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QLatin1String("SET SPACE PHASE 2")), qPrintable(lines.first()));
        QVERIFY2(lines.first().contains(QLatin1String("Phases")), qPrintable(lines.first()));
        QVERIFY2(lines.first().contains(QLatin1String("TO")), qPrintable(lines.first()));
        QVERIFY2(lines.first().contains(QLatin1String("P_USER_LEAVING_ARC, PF_SkipLoadSnapshot|PF_Export")),
            qPrintable(lines.first()));
    }

    // The Space starts with PF_ForceCreateSnapshot, which is 0x4. The first row keeps that value,
    // the second replaces it with 0x1.
    void toDeleted_data()
    {
        QTest::addColumn<int>("options");
        QTest::addColumn<int>("modifiedSignals");
        QTest::newRow("same options") << 0x4 << 0;
        QTest::newRow("changed options") << 0x1 << 1;
    }

    // On the way to P_DELETED the phase change alone emits no modified signal; only a difference
    // in the options does. With options 0x4 the word is 0x40064, with 0x1 it is 0x10064, as
    // P_DELETED is 100.
    void toDeleted()
    {
        QFETCH(int, options);
        QFETCH(int, modifiedSignals);
        QSharedPointer<CSpace> space = addSpace(CSpace::P_USER_LEFT_DELETE, CSpace::PF_ForceCreateSnapshot);
        QVERIFY(space);
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        bool changed = false;
        QVERIFY(space->setPhaseAndOptions(CSpace::P_DELETED, QFlags<CSpace::PhaseOption>(options), changed));
        QVERIFY(changed);
        QCOMPARE(space->getPhase(), CSpace::P_DELETED);
        unsigned int word = 0;
        CSpace::encodePhase(CSpace::P_DELETED, QFlags<CSpace::PhaseOption>(options), word);
        QCOMPARE(spacePhaseStoredWord(space->getSpaceID()), word);
        QCOMPARE(modified.count(), modifiedSignals);
    }

    void deleteGuardRefuses_data()
    {
        QTest::addColumn<int>("phase");
        QTest::newRow("P_DELETE_SERVER") << int(CSpace::P_DELETE_SERVER);
        QTest::newRow("P_DELETE_SERVER_DELINFS") << int(CSpace::P_DELETE_SERVER_DELINFS);
    }

    // With the retention guard on, both server delete phases are refused: the call returns false,
    // the assertion is reported once, and nothing is written, signalled or passed to the watcher.
    void deleteGuardRefuses()
    {
        QFETCH(int, phase);
        QSharedPointer<CSpace> space
            = addSpace(CSpace::P_ACTIVE, CSpace::PF_ForceCreateSnapshot, {}, CSpace::M_Normal,
                CSpace::SF_DataRetentionDeleteGuard);
        QVERIFY(space);
        QVERIFY(space->isDataRetentionDeleteGuardEnabled());
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        CLogCapture capture;
        CDBStatementRecorder recorder;
        bool changed = true;
        QVERIFY(!space->setPhaseAndOptions(CSpace::Phase(phase), CSpace::PF_None, changed));
        QVERIFY(!changed);
        QCOMPARE(capture.assertConditions(), QStringList {QLatin1String(kSpacePhaseGuardAssert)});
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE")), QStringList());
        // Still the starting word: 0x4 for PF_ForceCreateSnapshot in the upper half and 5 for
        // P_ACTIVE in the lower.
        QCOMPARE(spacePhaseStoredWord(space->getSpaceID()), 0x40005u);
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(space->getPhaseOptions(), QFlags<CSpace::PhaseOption>(CSpace::PF_ForceCreateSnapshot));
        QCOMPARE(modified.count(), 0);
        QVERIFY(m_WatcherCalls.isEmpty());
        // The lock is free again.
        QCOMPARE(space->getDatabaseLockDepth(), 0);
    }

    // The guard concerns deletion on the server only. Moving to P_USER_LEFT_DELETE (14) still
    // works with the flag set.
    void deleteGuardLeavesOtherPhases()
    {
        QSharedPointer<CSpace> space
            = addSpace(CSpace::P_ACTIVE, {}, {}, CSpace::M_Normal, CSpace::SF_DataRetentionDeleteGuard);
        QVERIFY(space);
        bool changed = false;
        QVERIFY(space->setPhase(CSpace::P_USER_LEFT_DELETE, changed));
        QVERIFY(changed);
        QCOMPARE(spacePhaseStoredWord(space->getSpaceID()), 14u);
    }

    // Going from P_PIT_RECOVERED to P_ACTIVE makes the recovered state the current one: the
    // recovery positions replace the normal ones, the recovery columns are reset and the mode
    // returns to normal. Row and memory are checked separately, since both have to carry the same
    // result.
    void leavingPitRecovered()
    {
        const QVariantMap columns {{"LogPosition", QStringLiteral("9_900")},
            {"SnapshotLogPosition", QStringLiteral("8_800")},
            {"PointInTimeRecoveryLogPosition", QStringLiteral("4_100")},
            {"PointInTimeRecoverySnapshotLogPosition", QStringLiteral("2_50")}, {"PointInTimeSnapshotID", 7},
            {"PointInTimeSnapshotCreateTime", 1700000000000.0}, {"PointInTimeSnapshotModifyTime", 1700000500000.0},
            {"PreviousSpaceRoot", QStringLiteral("/old/root")}, {"BackupSpaceRoot", QStringLiteral("/backup/root")}};
        QSharedPointer<CSpace> space = addSpace(CSpace::P_PIT_RECOVERED, {}, columns, CSpace::M_PointInTimeRecovery);
        QVERIFY(space);
        CSpacePrivate &data = CSpaceTestAccess::data(*space);
        // Snapshot 7 is the one being recovered to. After the change 3 and 7 remain, while 9 and
        // 12 are dropped because their IDs lie beyond the recovered one.
        for (quint64 id : {3, 7, 9, 12})
            data.m_PointInTimeSnapshots.insert(id, spacePhaseSnapshot(id));
        data.m_SnapshotRequested = true;
        data.m_RecoverPointInTimeSnapshotRequested = true;
        QSignalSpy snapshots(space.data(), &CSpace::pointInTimeRecoverySnapshotsChanged);
        QSignalSpy recover(space.data(), &CSpace::recoverToPointInTimeSnapshotRequested);
        QSignalSpy snapshot(space.data(), &CSpace::snapshotRequested);

        bool changed = false;
        QVERIFY(space->setPhase(CSpace::P_ACTIVE, changed));
        QVERIFY(changed);

        CDBQuery row = spacePhaseRow(space->getSpaceID());
        QCOMPARE(row.valueAsUInt(QStringLiteral("Phase"), nullptr, true), 5u);
        // LogPosition was 9_900 and now holds the former recovery position 4_100. In the same way
        // SnapshotLogPosition went from 8_800 to 2_50.
        QCOMPARE(row.valueAsString(QStringLiteral("LogPosition"), nullptr, true), QStringLiteral("4_100"));
        QCOMPARE(row.valueAsString(QStringLiteral("SnapshotLogPosition"), nullptr, true), QStringLiteral("2_50"));
        QCOMPARE(row.valueAsULongLong(QStringLiteral("PointInTimeSnapshotID"), nullptr, true), 0ull);
        QCOMPARE(row.valueAsDouble(QStringLiteral("PointInTimeSnapshotCreateTime"), nullptr, true), 0.0);
        QCOMPARE(row.valueAsDouble(QStringLiteral("PointInTimeSnapshotModifyTime"), nullptr, true), 0.0);
        // The initial position of a Host Server log.
        QCOMPARE(row.valueAsString(QStringLiteral("PointInTimeRecoveryLogPosition"), nullptr, true),
            QStringLiteral("0_0"));
        QCOMPARE(row.valueAsString(QStringLiteral("PointInTimeRecoverySnapshotLogPosition"), nullptr, true),
            QStringLiteral("0_0"));
        QCOMPARE(row.valueAsUInt(QStringLiteral("Mode"), nullptr, true), 0u);
        // Becoming active clears both roots.
        QCOMPARE(row.valueAsString(QStringLiteral("PreviousSpaceRoot"), nullptr, true), QString());
        QCOMPARE(row.valueAsString(QStringLiteral("BackupSpaceRoot"), nullptr, true), QString());

        QCOMPARE(data.m_LogPosition, QStringLiteral("4_100"));
        QCOMPARE(data.m_SnapshotLogPosition, QStringLiteral("2_50"));
        QCOMPARE(data.m_PointInTimeSnapshotID, 0ull);
        QVERIFY(data.m_PointInTimeSnapshotCreateTime.isNull());
        QVERIFY(data.m_PointInTimeSnapshotModifyTime.isNull());
        QCOMPARE(data.m_PointInTimeRecoveryLogPosition, QStringLiteral("0_0"));
        QCOMPARE(data.m_PointInTimeRecoverySnapshotLogPosition, QStringLiteral("0_0"));
        QCOMPARE(space->getMode(), CSpace::M_Normal);
        QCOMPARE(data.m_PointInTimeSnapshots.keys(), (QList<quint64> {3, 7}));
        QVERIFY(!data.m_SnapshotRequested);
        QVERIFY(!data.m_RecoverPointInTimeSnapshotRequested);

        QCOMPARE(snapshots.count(), 1);
        QCOMPARE(recover.count(), 1);
        // False means that the pending recovery request is taken back. The plain snapshot request
        // is cleared in memory too, but without a signal, since its signal belongs to leaving an
        // active phase.
        QCOMPARE(recover.first().first().toBool(), false);
        QCOMPARE(snapshot.count(), 0);
        QVERIFY(m_WatcherCalls.isEmpty());
    }

    // The recovered positions are adopted only when the next phase is P_ACTIVE. Towards
    // P_USER_LEAVING_DEL the log position stays at 9_900, the mode stays at point-in-time recovery
    // (5) and snapshot 9 is kept although it is newer than 7.
    void leavingPitRecoveredElsewhereKeepsRecovery()
    {
        const QVariantMap columns {{"LogPosition", QStringLiteral("9_900")},
            {"PointInTimeRecoveryLogPosition", QStringLiteral("4_100")}, {"PointInTimeSnapshotID", 7}};
        QSharedPointer<CSpace> space = addSpace(CSpace::P_PIT_RECOVERED, {}, columns, CSpace::M_PointInTimeRecovery);
        QVERIFY(space);
        CSpacePrivate &data = CSpaceTestAccess::data(*space);
        for (quint64 id : {7, 9})
            data.m_PointInTimeSnapshots.insert(id, spacePhaseSnapshot(id));
        bool changed = false;
        QVERIFY(space->setPhase(CSpace::P_USER_LEAVING_DEL, changed));
        CDBQuery row = spacePhaseRow(space->getSpaceID());
        QCOMPARE(row.valueAsString(QStringLiteral("LogPosition"), nullptr, true), QStringLiteral("9_900"));
        QCOMPARE(row.valueAsUInt(QStringLiteral("Mode"), nullptr, true), 5u);
        QCOMPARE(data.m_LogPosition, QStringLiteral("9_900"));
        QCOMPARE(space->getMode(), CSpace::M_PointInTimeRecovery);
        QCOMPARE(data.m_PointInTimeSnapshots.keys(), (QList<quint64> {7, 9}));
    }

    // The signal sent depends on the phase being left. From P_ACTIVE the snapshot request is
    // withdrawn and the signal about changed recovery snapshots is not sent; from P_JOINING that
    // second signal is sent.
    void enteringPitRecovered()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE, {}, {{"BackupSpaceRoot", QStringLiteral("/b")},
            {"PreviousSpaceRoot", QStringLiteral("/p")}});
        QVERIFY(space);
        QSignalSpy snapshots(space.data(), &CSpace::pointInTimeRecoverySnapshotsChanged);
        QSignalSpy snapshot(space.data(), &CSpace::snapshotRequested);
        bool changed = false;
        QVERIFY(space->setPhase(CSpace::P_PIT_RECOVERED, changed));
        // Leaving the active phase is what counts first.
        QCOMPARE(snapshot.count(), 1);
        QCOMPARE(snapshots.count(), 0);
        CDBQuery row = spacePhaseRow(space->getSpaceID());
        QCOMPARE(row.valueAsString(QStringLiteral("PreviousSpaceRoot"), nullptr, true), QString());
        // Not reset for the recovered phase.
        QCOMPARE(row.valueAsString(QStringLiteral("BackupSpaceRoot"), nullptr, true), QStringLiteral("/b"));

        QSharedPointer<CSpace> other = addSpace(CSpace::P_JOINING);
        QVERIFY(other);
        QSignalSpy otherSnapshots(other.data(), &CSpace::pointInTimeRecoverySnapshotsChanged);
        QVERIFY(other->setPhase(CSpace::P_PIT_RECOVERED, changed));
        QCOMPARE(otherSnapshots.count(), 1);
    }

    // The two cleanup positions have a meaning only during P_CLEANUP_BLOBS, so leaving it empties
    // them in the row and in memory and clears the request and progress flags.
    void leavingCleanupBlobs()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_CLEANUP_BLOBS, {},
            {{"BlobCleanupLogPosition", QStringLiteral("5_10")},
                {"BlobCleanupSnapshotLogPosition", QStringLiteral("3_30")}});
        QVERIFY(space);
        CSpacePrivate &data = CSpaceTestAccess::data(*space);
        // Confirms that the column was loaded into the object, so that the empty value checked
        // later is the work of the phase change.
        QCOMPARE(data.m_BlobCleanupLogPosition, QStringLiteral("5_10"));
        data.m_CleanupBlobsRequested = true;
        data.m_SnapshotInProgress = true;
        bool changed = false;
        QVERIFY(space->setPhase(CSpace::P_ACTIVE, changed));
        CDBQuery row = spacePhaseRow(space->getSpaceID());
        QCOMPARE(row.valueAsString(QStringLiteral("BlobCleanupLogPosition"), nullptr, true), QString());
        QCOMPARE(row.valueAsString(QStringLiteral("BlobCleanupSnapshotLogPosition"), nullptr, true), QString());
        QCOMPARE(data.m_BlobCleanupLogPosition, QString());
        QCOMPARE(data.m_BlobCleanupSnapshotLogPosition, QString());
        QVERIFY(!data.m_CleanupBlobsRequested);
        QVERIFY(!data.m_SnapshotInProgress);
    }

    // Entering P_ACTIVE or P_PIT_RECOVERED clears the previous root, but entering P_CLEANUP_BLOBS
    // does not, so the path is still there afterwards.
    void enteringCleanupBlobsSkipsPreparation()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE, {}, {{"PreviousSpaceRoot", QStringLiteral("/p")}});
        QVERIFY(space);
        bool changed = false;
        QVERIFY(space->setPhase(CSpace::P_CLEANUP_BLOBS, changed));
        CDBQuery row = spacePhaseRow(space->getSpaceID());
        QCOMPARE(row.valueAsString(QStringLiteral("PreviousSpaceRoot"), nullptr, true), QStringLiteral("/p"));
        QCOMPARE(row.valueAsUInt(QStringLiteral("Phase"), nullptr, true), 310u);
    }

    // ---- Follow-ups after the lock -----------------------------------------

    void leavingActiveTellsWatcher_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("calls");
        QTest::newRow("active") << int(CSpace::P_ACTIVE) << int(CSpace::M_Normal) << 1;
        QTest::newRow("import") << int(CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS) << int(CSpace::M_Normal) << 1;
        QTest::newRow("archived mode") << int(CSpace::P_ACTIVE) << int(CSpace::M_Archived) << 0;
        QTest::newRow("joining") << int(CSpace::P_JOINING) << int(CSpace::M_Normal) << 0;
    }

    // Leaving an active phase has to reach the watcher exactly once, and only after the database
    // lock of the Space has been released, hence the depth of 0 for a recorded call.
    void leavingActiveTellsWatcher()
    {
        QFETCH(int, from);
        QFETCH(int, mode);
        QFETCH(int, calls);
        QSharedPointer<CSpace> space = addSpace(CSpace::Phase(from), {}, {}, CSpace::Mode(mode));
        QVERIFY(space);
        bool changed = false;
        QVERIFY(space->setPhase(CSpace::P_USER_LEAVING_ARC, changed));
        QCOMPARE(m_WatcherCalls.size(), calls);
        for (const SpacePhaseWatcherCall &call : qAsConst(m_WatcherCalls)) {
            QCOMPARE(call.spaceID, space->getSpaceID());
            QCOMPARE(call.lockDepth, 0);
        }
    }

    // ---- Failures ----------------------------------------------------------

    void refusedPhaseUpdateChangesNothing()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_JOINING, CSpace::PF_SkipLoadSnapshot,
            {{"PreviousSpaceRoot", QStringLiteral("/previous")}});
        QVERIFY(space);
        QVERIFY(spacePhaseTrigger(QStringLiteral("spacephase_refuse_phase"), QStringLiteral("Phase")));
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        bool changed = true;
        QVERIFY(!space->setPhaseAndOptions(CSpace::P_ACTIVE, CSpace::PF_None, changed));
        QVERIFY(!changed);
        QCOMPARE(space->getPhase(), CSpace::P_JOINING);
        QCOMPARE(space->getPhaseOptions(), QFlags<CSpace::PhaseOption>(CSpace::PF_SkipLoadSnapshot));
        QCOMPARE(spacePhaseStoredWord(space->getSpaceID()), 0x20002u);
        // The preparation rolled back with the row, and memory with it.
        CDBQuery row = spacePhaseRow(space->getSpaceID());
        QCOMPARE(row.valueAsString(QStringLiteral("PreviousSpaceRoot"), nullptr, true), QStringLiteral("/previous"));
        QCOMPARE(space->getPreviousSpaceRoot(), CPath(QStringLiteral("/previous")));
        QCOMPARE(modified.count(), 0);

        // A change of options alone writes the same column and so meets the same trigger. The old
        // option and the word 0x20002 have to survive this too.
        QVERIFY(!space->setPhaseAndOptions(CSpace::P_JOINING, CSpace::PF_None, changed));
        QCOMPARE(space->getPhaseOptions(), QFlags<CSpace::PhaseOption>(CSpace::PF_SkipLoadSnapshot));
        QCOMPARE(spacePhaseStoredWord(space->getSpaceID()), 0x20002u);
        QCOMPARE(space->getDatabaseLockDepth(), 0);
    }

    // Here the preparation itself fails, because clearing the previous root is refused. The phase
    // must then stay at P_JOINING (2), with no modified signal.
    void failingInitActivePhaseKeepsPhase()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_JOINING, {},
            {{"PreviousSpaceRoot", QStringLiteral("/previous")}});
        QVERIFY(space);
        QVERIFY(spacePhaseTrigger(QStringLiteral("spacephase_refuse_root"), QStringLiteral("PreviousSpaceRoot")));
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        bool changed = true;
        QVERIFY(!space->setPhase(CSpace::P_ACTIVE, changed));
        QVERIFY(!changed);
        QCOMPARE(space->getPhase(), CSpace::P_JOINING);
        QCOMPARE(spacePhaseStoredWord(space->getSpaceID()), 2u);
        QCOMPARE(space->getPreviousSpaceRoot(), CPath(QStringLiteral("/previous")));
        QCOMPARE(modified.count(), 0);
        // Called directly, the preparation reports the refused write through its return value;
        // that is how the phase change learns that it has to stop.
        QVERIFY(!space->initActivePhase(false));
    }

    // ---- initActivePhase ---------------------------------------------------

    void initActivePhaseShowsMembers_data()
    {
        QTest::addColumn<int>("localRights");
        QTest::addColumn<bool>("visible");
        QTest::newRow("sees members") << 0x541 << true;
        QTest::newRow("anonymous reader") << 0x000 << false;
    }

    // Entering P_ACTIVE takes the invisible flag off the addresses of members with status 0 or 2,
    // provided the local user has the rights to see members. Status 4, 5 and 6 stay invisible in
    // either case.
    void initActivePhaseShowsMembers()
    {
        QFETCH(int, localRights);
        QFETCH(bool, visible);
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Members");
        // The fixture is asked for no local member, because the test adds its own with chosen
        // rights and enters it as LocalUser below.
        options.localMember = false;
        options.phase = CSpace::P_JOINING;
        options.columns = {{"PreviousSpaceRoot", QStringLiteral("/previous")},
            {"BackupSpaceRoot", QStringLiteral("/backup")}};
        const quint32 spaceID = m_Fixture->addSpaceRow(options);
        QVERIFY(spaceID != 0);
        quint32 localUser = 0;
        const quint32 me = addMember(spaceID, QStringLiteral("phase-local"), 0, quint32(localRights), &localUser);
        const quint32 active = addMember(spaceID, QStringLiteral("anna"), 0, 0x541);
        const quint32 invited = addMember(spaceID, QStringLiteral("bert"), 2, 0x1);
        const quint32 inactive = addMember(spaceID, QStringLiteral("carl"), 4, 0x541);
        const quint32 kicked = addMember(spaceID, QStringLiteral("dora"), 5, 0x541);
        const quint32 gone = addMember(spaceID, QStringLiteral("emil"), 6, 0x541);
        QVERIFY(CDBAPI().updateSpaceValueUInt(spaceID, QStringLiteral("LocalUser"), localUser));
        // The address book answers for the rows written above.
        CUserManager::instance()->initAddressBook();
        // The Space is fetched only after the member rows, the LocalUser column and the address
        // book are in place, so it works with the complete data. The rights check after it
        // confirms that the intended local user was picked up.
        QSharedPointer<CSpace> space = m_Fixture->manager()->debug_getSpace(spaceID, CSpace::LK_None, __FILE__, __LINE__);
        QVERIFY(space);
        QCOMPARE(space->getLocalUserRights(true), quint32(localRights));

        bool changed = false;
        QVERIFY(space->setPhase(CSpace::P_ACTIVE, changed));
        // A visible address is expected to hold exactly 0, so removing the flag must not set
        // another one.
        const int shown = visible ? 0 : int(CUserAddress::A_Invisible);
        QCOMPARE(spacePhaseAddressFlags(me), shown);
        QCOMPARE(spacePhaseAddressFlags(active), shown);
        QCOMPARE(spacePhaseAddressFlags(invited), shown);
        QCOMPARE(spacePhaseAddressFlags(inactive), int(CUserAddress::A_Invisible));
        QCOMPARE(spacePhaseAddressFlags(kicked), int(CUserAddress::A_Invisible));
        QCOMPARE(spacePhaseAddressFlags(gone), int(CUserAddress::A_Invisible));
        CDBQuery row = spacePhaseRow(spaceID);
        QCOMPARE(row.valueAsString(QStringLiteral("PreviousSpaceRoot"), nullptr, true), QString());
        QCOMPARE(row.valueAsString(QStringLiteral("BackupSpaceRoot"), nullptr, true), QString());
        QCOMPARE(space->getPreviousSpaceRoot(), CPath());
        QCOMPARE(space->getBackupSpaceRoot(), CPath());
    }

    // The argument decides about the backup root alone. The previous root is cleared even with
    // false, while the backup root goes only with true. The Space is already in P_ACTIVE, so the
    // method is called directly instead of through a transition.
    void initActivePhaseKeepsBackupRootWhenNotAsked()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE, {},
            {{"PreviousSpaceRoot", QStringLiteral("/previous")}, {"BackupSpaceRoot", QStringLiteral("/backup")}});
        QVERIFY(space);
        QVERIFY(space->initActivePhase(false));
        CDBQuery row = spacePhaseRow(space->getSpaceID());
        QCOMPARE(row.valueAsString(QStringLiteral("PreviousSpaceRoot"), nullptr, true), QString());
        QCOMPARE(row.valueAsString(QStringLiteral("BackupSpaceRoot"), nullptr, true), QStringLiteral("/backup"));
        QVERIFY(space->initActivePhase(true));
        QCOMPARE(space->getBackupSpaceRoot(), CPath());
    }

    // ---- Phase sets --------------------------------------------------------

    void syncPhase_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("synchronising");
        const QSet<int> sync {2, 3, 5, 8, 9, 12, 13, 23, 24, 26, 28, 29};
        for (CSpace::Phase phase : spacePhaseAll()) {
            // The enum key serves as the row name, so a failure names the phase instead of a
            // number.
            QTest::newRow(QMetaEnum::fromType<CSpace::Phase>().valueToKey(phase))
                << int(phase) << sync.contains(int(phase));
        }
    }

    void syncPhase()
    {
        QFETCH(int, phase);
        QFETCH(bool, synchronising);
        QCOMPARE(SYNC_PHASE(CSpace::Phase(phase)), synchronising);
    }

    // ---- Web access on a web-portal agent ----------------------------------

    void webAccessGates_data()
    {
        QTest::addColumn<bool>("webportal");
        QTest::addColumn<bool>("inboxUser");
        QTest::addColumn<int>("access");
        QTest::addColumn<bool>("allowByDefault");
        QTest::addColumn<bool>("moves");
        QTest::newRow("client, disabled") << false << false << int(CSpace::WA_Disabled) << false << false;
        QTest::newRow("portal, inbox user") << true << true << int(CSpace::WA_Disabled) << false << false;
        QTest::newRow("portal, enabled") << true << false << int(CSpace::WA_Enabled) << false << false;
        QTest::newRow("portal, default allowed") << true << false << int(CSpace::WA_Default) << true << false;
        QTest::newRow("portal, default refused") << true << false << int(CSpace::WA_Default) << false << true;
        QTest::newRow("portal, disabled") << true << false << int(CSpace::WA_Disabled) << true << true;
    }

    void webAccessGates()
    {
        QFETCH(bool, webportal);
        QFETCH(bool, inboxUser);
        QFETCH(int, access);
        QFETCH(bool, allowByDefault);
        QFETCH(bool, moves);
        setWebAccessSettings(webportal, allowByDefault);
        QVERIFY(LoginTestUtil::setInboxUser(inboxUser));
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE);
        QVERIFY(space);
        // Starts as the opposite of the expected value, so both outcomes require the call to set
        // it.
        bool changed = !moves;
        QVERIFY(space->checkAndHandlePhaseForWebAccess(CSpace::WebAccess(access), changed));
        QCOMPARE(changed, moves);
        const CSpace::Phase expected = moves ? CSpace::P_USER_LEFT_DELETE_DELINFS : CSpace::P_ACTIVE;
        QCOMPARE(space->getPhase(), expected);
        // The Space has no options, so the stored word equals the bare phase number, 15 after a
        // move and 5 otherwise.
        QCOMPARE(spacePhaseStoredWord(space->getSpaceID()), unsigned(expected));
    }

    // Phases in the set end up in P_USER_LEFT_DELETE_DELINFS when access is disabled. Left out
    // are, for example, the leaving phases 8, 9, 12 and 13, the server deletion phases and those
    // from P_DELETED to P_WIPED_OUT.
    void webAccessByPhase_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("moves");
        const QSet<int> moving {0, 1, 2, 3, 5, 6, 7, 14, 15, 23, 24, 26, 28, 29, 300, 310};
        for (CSpace::Phase phase : spacePhaseAll()) {
            QTest::newRow(QMetaEnum::fromType<CSpace::Phase>().valueToKey(phase))
                << int(phase) << moving.contains(int(phase));
        }
    }

    void webAccessByPhase()
    {
        QFETCH(int, phase);
        QFETCH(bool, moves);
        setWebAccessSettings(true, true);
        QSharedPointer<CSpace> space = addSpace(CSpace::Phase(phase));
        QVERIFY(space);
        bool changed = false;
        QVERIFY(space->checkAndHandlePhaseForWebAccess(CSpace::WA_Disabled, changed));
        const CSpace::Phase expected = moves ? CSpace::P_USER_LEFT_DELETE_DELINFS : CSpace::Phase(phase);
        QCOMPARE(space->getPhase(), expected);
        QCOMPARE(spacePhaseStoredWord(space->getSpaceID()), unsigned(expected));
        // P_USER_LEFT_DELETE_DELINFS (15) is in the moving set but is already the target. Its
        // phase matches the expected one while the changed flag stays false.
        QCOMPARE(changed, moves && phase != CSpace::P_USER_LEFT_DELETE_DELINFS);
    }

    // ---- Log position stand-ins the phase change reads ----------------------

    void km2LogPositionText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("page");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<QString>("printed");
        QTest::addColumn<int>("asserts");
        QTest::newRow("empty") << QString() << qint64(0) << qint64(0) << "0_0" << 0;
        QTest::newRow("page and offset") << "3_1024" << qint64(3) << qint64(1024) << "3_1024" << 0;
        QTest::newRow("with length") << "7_4096:128" << qint64(7) << qint64(4096) << "7_4096:128" << 0;
        // A missing offset is -1, printed as the start with a report.
        QTest::newRow("page only") << "5" << qint64(5) << qint64(-1) << "0_0" << 1;
        // The separator without a number after it gives the same offset of -1 as no separator at
        // all, but costs one report more than the row above.
        QTest::newRow("empty offset") << "5_" << qint64(5) << qint64(-1) << "0_0" << 2;
    }

    void km2LogPositionText()
    {
        QFETCH(QString, text);
        QFETCH(qint64, page);
        QFETCH(qint64, offset);
        QFETCH(QString, printed);
        QFETCH(int, asserts);
        // The capture has to be open before the position is built, so that reports from parsing
        // are counted along with those from printing.
        CLogCapture capture;
        const CKM2Protocol::CKM2LogPos position(text);
        QCOMPARE(position.getLogPage(), page);
        QCOMPARE(position.getLogOffset(), offset);
        QCOMPARE(position.toString(), printed);
        QCOMPARE(capture.assertConditions().size(), asserts);
        // A length of 0 is left out of the text, while 46 is appended after a colon. Both lines
        // come after the count of the assertions and so do not affect it.
        QCOMPARE(CKM2Protocol::CKM2LogPos(2, 100, 0).toString(), QStringLiteral("2_100"));
        QCOMPARE(CKM2Protocol::CKM2LogPos(2, 100, 46).toString(), QStringLiteral("2_100:46"));
    }

    // The scheme of the Space's URL decides how a position text is read. For the plain https row
    // no position is expected at all.
    void logPositionByServerKind_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("hasPosition");
        QTest::newRow("km2") << "km2://5@127.0.0.1:8080/space" << "6_60" << true;
        QTest::newRow("kmp") << "kmps://5@127.0.0.1:8443/space" << "6_60" << true;
        // A WebDAV position is one continuous message number.
        QTest::newRow("dav") << "davs://127.0.0.1:8443/space" << "660" << true;
        QTest::newRow("https") << "https://127.0.0.1:8443/space" << "6_60" << false;
    }

    void logPositionByServerKind()
    {
        QFETCH(QString, url);
        QFETCH(QString, text);
        QFETCH(bool, hasPosition);
        CSpaceFixture::SpaceOptions options;
        options.url = url;
        // Calls the fixture directly instead of the local helper, since no phase changes here and
        // no watcher calls need recording.
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        const ATransferProtocol::CLogPosPtr position = space->getLogPositionNoLock(text);
        QCOMPARE(!position.isNull(), hasPosition);
        // For the kinds that have a position, printing it must give back the text it was read
        // from, such as 6_60 or the single number 660.
        if (position)
            QCOMPARE(position->toString(), text);
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so the generated moc
// code is included below, after the complete definition.
KM_TEST_MAIN(TestSpacePhase)
#include "tst_spacephase.moc"
