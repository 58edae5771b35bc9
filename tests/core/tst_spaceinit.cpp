/*
 * Tests how a CSpace sets up, checks, moves, wipes and resets its local folder together with its
 * rows in tbl_space and tbl_file. Most tests add a space through a fixture, call one CSpace
 * method, then compare three views of the result: the object in memory, the database columns and
 * the folders on disk. Two situations need a second process: the run without file-system sync,
 * where this program starts itself again with an environment variable set, and the crash in
 * mid-transaction, where a helper program is killed and its database reopened. The kernel settings
 * and the wiped-out mark outlive a single test, so cleanup() puts them back.
 */
#include <QtTest>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "RegServerCom/RegServer.h"
#include "core/ScheduleInfo.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpaceUser.h"
#include "core/Task.h"
#include "db/DBAPI.h"
#include "db/DBFlags.h"
#include "db/DBQuery.h"
#include "db/DBSQLitePlatform.h"
#include "fs/File.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/DBStatementRecorder.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestPaths.h"
#include "support/TestMain.h"

namespace {

const char *const kSpaceInitNoSync = "KM_SPACEINIT_TEST_NO_FS_SYNC";

// Only the presence of the variable counts, not its value. The parent sets it in
// spaceInitRunWithoutSync(), and the child then takes the other branch in initTestCase() and
// rootRecordFields().
bool spaceInitInChild()
{
    return qEnvironmentVariableIsSet(kSpaceInitNoSync);
}

// Sync to the file system is decided once per process: the cases without it
// run in a child of this program. Empty when the child passed the case.
QString spaceInitRunWithoutSync(const QString &testCase)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Added to a copy of the system environment, so the child keeps the parent's other variables
    // and the parent itself stays unmarked.
    env.insert(QString::fromLatin1(kSpaceInitNoSync), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    // Merging both channels lets the text checks below see everything the child prints, and puts
    // it all into the failure message.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), kmTestSelfArguments({testCase}));
    // Waits up to two minutes. On a timeout the QProcess destructor kills the child when the
    // function returns.
    if (!child.waitForFinished(120000))
        return QStringLiteral("child did not finish");
    const QString output = QString::fromUtf8(child.readAll());
    // A zero exit code is not enough. The line printed by initTestCase() must be there too,
    // because it shows that the child really ran with sync off; change that text in both places or
    // in neither.
    const bool passed = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0
        && output.contains(QStringLiteral("file-system sync off")) && output.contains(QStringLiteral("PASS   : "))
        && !output.contains(QStringLiteral("FAIL!"));
    return passed ? QString() : output;
}

// Returns the first column of the first row. Without a row the result is an invalid QVariant,
// which callers see as an empty string or 0 after conversion. The SQL needs one placeholder, as
// only position 0 is bound.
QVariant spaceInitValue(const QString &sql, quint32 id)
{
    CDBQuery query = CDBQuery::mkPrepared(sql);
    query.bindValue(0, QVariant(id));
    query.execute();
    return query.next() ? query.value(0) : QVariant();
}

// The column name is pasted into the SQL because a placeholder can stand for a value but not for
// an identifier. NULL and an empty text both come back as an empty string.
QString spaceInitColumn(quint32 spaceID, const QString &column)
{
    return spaceInitValue(QStringLiteral("SELECT %1 FROM tbl_space WHERE ID = ?").arg(column), spaceID).toString();
}

int spaceInitFileRows(quint32 spaceID)
{
    return CDBFixture::count(QStringLiteral("tbl_file"), QStringLiteral("SpaceID = %1").arg(spaceID));
}

// Takes an explicit connection because killedInsideTheTransaction() looks into the database of
// another process. The error text matches none of the expected values, so a failed query shows up
// as a failed comparison.
QByteArray spaceInitScalar(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql) || !query.next())
        return QByteArray("<error>");
    return query.value(0).toString().toUtf8();
}

} // namespace

// Qt Test calls the private slots by itself: initTestCase() once, then init() and cleanup() around
// each test and each data row. A slot ending in _data fills the table for the slot of the same
// name, so the two must be renamed together.
class TestSpaceInit : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CSpaceFixture> m_Fixture;
    // Created before the fixture and released after it, so the fixture lives entirely under the
    // fake clock. Tests can therefore compare times for equality.
    std::unique_ptr<CFakeClock> m_Clock;

    // Usable only between init() and cleanup(), while m_Fixture is set.
    QString spaces() const { return m_Fixture->spacesPath().absolutePathAndName(); }

    // The defaults give a space with a local member and an existing folder. Pass folderOnDisk as
    // false when initializeSpace() should find the name free, since a folder already there makes
    // it choose another name.
    QSharedPointer<CSpace> addSpace(const QString &name, CSpace::Phase phase, QFlags<CSpace::PhaseOption> options = {},
        bool localMember = true, bool folderOnDisk = true)
    {
        CSpaceFixture::SpaceOptions spaceOptions;
        spaceOptions.name = name;
        spaceOptions.phase = phase;
        spaceOptions.phaseOptions = options;
        spaceOptions.localMember = localMember;
        spaceOptions.folderOnDisk = folderOnDisk;
        return m_Fixture->addSpace(spaceOptions);
    }

private slots:
    void initTestCase()
    {
        if (spaceInitInChild()) {
            // Must happen before the first space is created, as the choice holds for the whole
            // process.
            CKernel::sSettings()->setSyncToFileSystemSupported(false);
            qInfo("file-system sync off");
        }
    }

    void init()
    {
        resetTaskGates();
        // Decorations have their own test and want icons and desktop tools.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
        m_Clock.reset(new CFakeClock);
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
    }

    void cleanup()
    {
        // The fixture goes first, while the clock it was created under still exists. The settings
        // and the wiped-out mark below belong to the process and would otherwise leak into the
        // next test.
        m_Fixture.reset();
        m_Clock.reset();
        CSettings *settings = CKernel::sSettings();
        settings->removeSetting(CSetting::ENABLE_LOAD_SNAPSHOT);
        settings->removeSetting(CSetting::ENABLE_FOLDER_DECORATION);
        CRegServer::instance()->setDeviceWipedOut(false);
    }

    // ---- initializeSpace ----------------------------------------------------------

    void existingFolderGivesAFreeVariant()
    {
        // The fixture creates the folder Docs, so that name is taken. The new root must be Docs_2
        // in memory, in tbl_space and on disk alike.
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Docs"), CSpace::P_INIT_JOIN);
        QVERIFY(space);
        QVERIFY(QFileInfo(spaces() + "/Docs").isDir());
        // A stale record of the Space goes with the initialisation.
        QVERIFY(m_Fixture->db().addFile(space->getSpaceID(), QStringLiteral("/"), QStringLiteral("stale.txt")));
        QCOMPARE(spaceInitFileRows(space->getSpaceID()), 2);
        QVERIFY(space->initializeSpace());
        QCOMPARE(space->getSpaceRoot().absolutePathAndName(), spaces() + "/Docs_2");
        QCOMPARE(spaceInitColumn(space->getSpaceID(), "SpaceRoot"), spaces() + "/Docs_2");
        QVERIFY(QFileInfo(spaces() + "/Docs_2").isDir());
        // Just one row may be left, the new root. This also makes the next query unambiguous, as
        // it selects by space and takes the first row it gets.
        QCOMPARE(spaceInitFileRows(space->getSpaceID()), 1);
        QCOMPARE(space->getLocalSpaceRootFileID(),
            spaceInitValue(QStringLiteral("SELECT ID FROM tbl_file WHERE SpaceID = ?"), space->getSpaceID()).toUInt());
        // Both log positions hold the initial position.
        const QString initial = spaceInitColumn(space->getSpaceID(), "LogPosition");
        QCOMPARE(spaceInitColumn(space->getSpaceID(), "SnapshotLogPosition"), initial);
    }

    void targetPhase_data()
    {
        // The snapshot phase is expected only when the setting is on and the space does not carry
        // the skip option. For example, a join with true and true ends in P_JOINING, not in
        // P_JOINING_FROM_SNAPSHOT. The last row starts in a phase that is not an initial one and
        // must stay there.
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("loadSnapshot");
        QTest::addColumn<bool>("skipOption");
        QTest::addColumn<int>("expected");
        QTest::newRow("join, snapshots") << int(CSpace::P_INIT_JOIN) << true << false << int(CSpace::P_JOINING_FROM_SNAPSHOT);
        QTest::newRow("join, snapshots off") << int(CSpace::P_INIT_JOIN) << false << false << int(CSpace::P_JOINING);
        QTest::newRow("join, skipped") << int(CSpace::P_INIT_JOIN) << true << true << int(CSpace::P_JOINING);
        QTest::newRow("recover, snapshots") << int(CSpace::P_INIT_RECOVER) << true << false
                                            << int(CSpace::P_RECOVERING_FROM_SNAPSHOT);
        QTest::newRow("recover, snapshots off") << int(CSpace::P_INIT_RECOVER) << false << false
                                                << int(CSpace::P_RECOVERING);
        QTest::newRow("recover, skipped") << int(CSpace::P_INIT_RECOVER) << true << true << int(CSpace::P_RECOVERING);
        QTest::newRow("other phase stays") << int(CSpace::P_ACTIVE) << true << true << int(CSpace::P_ACTIVE);
    }

    void targetPhase()
    {
        QFETCH(int, phase);
        QFETCH(bool, loadSnapshot);
        QFETCH(bool, skipOption);
        QFETCH(int, expected);
        // Has to be set before initializeSpace(), which picks the target phase. cleanup() removes
        // the setting again.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_LOAD_SNAPSHOT, loadSnapshot ? "true" : "false"));
        const bool recover = phase == CSpace::P_INIT_RECOVER;
        // A recovering space starts without a local member, so the device check at the end can
        // only pass if initializeSpace() entered one. The other phases get the member from the
        // fixture.
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Target"), CSpace::Phase(phase),
            skipOption ? CSpace::PF_SkipLoadSnapshot : CSpace::PF_None, !recover, false);
        QVERIFY(space);
        QVERIFY(space->initializeSpace());
        QCOMPARE(int(space->getPhase()), expected);
        // The skip option is used up by leaving an initial phase. An active space is left out of
        // the check, because nothing consumes the option there.
        if (phase != CSpace::P_ACTIVE)
            QVERIFY(!space->getPhaseOptions().testFlag(CSpace::PF_SkipLoadSnapshot));
        unsigned int stored = 0;
        // The Phase column holds phase and options packed into one number, so the expected value
        // must go through encodePhase() rather than be a plain cast of the phase.
        CSpace::encodePhase(space->getPhase(), space->getPhaseOptions(), stored);
        QCOMPARE(spaceInitColumn(space->getSpaceID(), "Phase").toUInt(), stored);
        if (recover) {
            // The local user was entered, and its device created the root.
            QVERIFY(space->getLocalDeviceID() != 0);
            QCOMPARE(spaceInitValue(QStringLiteral("SELECT CreatorID FROM tbl_file WHERE SpaceID = ?"),
                         space->getSpaceID())
                         .toUInt(),
                space->getLocalDeviceID());
        }
    }

    void rootRecordFields_data()
    {
        QTest::addColumn<bool>("syncToFS");
        QTest::newRow("with sync to the file system") << true;
        // The tag is also part of the argument given to the child, "rootRecordFields:without".
        // Renaming it here alone would leave the child with no matching row.
        QTest::newRow("without") << false;
    }

    void rootRecordFields()
    {
        QFETCH(bool, syncToFS);
        // In the parent, this row hands the work to a child and reports the child's output if it
        // fails. In the child the condition is false, and the same row runs the body below.
        if (!syncToFS && !spaceInitInChild()) {
            const QString failure = spaceInitRunWithoutSync(QStringLiteral("rootRecordFields:without"));
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            return;
        }
        // True only for the sync row inside the child, where both sides are true. The case with
        // both sides false has already returned above.
        if (syncToFS == spaceInitInChild())
            QSKIP("runs in the other process");
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Fields"), CSpace::P_INIT_JOIN, {}, true, false);
        QVERIFY(space);
        // rwx r-x ---: the user bits must repeat the owner bits.
        const mode_t previousMask = ::umask(027);
        // The result is kept and checked only after the old umask is back. QVERIFY returns from
        // the function on failure and would leave the changed umask in force for the following
        // tests.
        const bool ok = space->initializeSpace();
        ::umask(previousMask);
        QVERIFY(ok);
        CDBQuery query = CDBQuery::mkPrepared(QStringLiteral(
            "SELECT CreatorID, Flags, Path, Name, CurrentVersionIDInFS, CreateTime, FSID, Attributes, Permissions "
            "FROM tbl_file WHERE SpaceID = ?"));
        query.bindValue(0, QVariant(space->getSpaceID()));
        QVERIFY(query.execute());
        QVERIFY(query.next());
        // The two expected values differ only in bit 0x80, which is set when the root is synced to
        // the file system.
        QCOMPARE(query.value(1).toUInt(), syncToFS ? 0x85u : 0x5u);
        // The path must be an empty text, not NULL. The string comparison below cannot tell them
        // apart, since toString() gives an empty string for both.
        QVERIFY(!query.value(2).isNull());
        QCOMPARE(query.value(2).toString(), QString());
        QCOMPARE(query.value(3).toString(), QStringLiteral("/"));
        QCOMPARE(query.value(0).toUInt(), m_Fixture->localMember(space->getSpaceID()).deviceIDs.value(0));
        if (syncToFS) {
            QCOMPARE(query.value(4).toUInt(), 0xFFFFFFFFu);
            QVERIFY(query.value(6).toULongLong() != 0);
            // Umask 027 turns folder mode 0777 into 0750. Qt's permission flags use one hex digit
            // each for owner, user, group and other, and the user digit repeats the owner's: 7, 7,
            // 5, 0.
            QCOMPARE(query.value(8).toUInt(), 0x7750u);
        } else {
            QCOMPARE(query.value(4).toUInt(), 0u);
            // Without a folder to read from, the creation time is expected to come from the clock,
            // and the fake clock makes an exact comparison possible.
            QCOMPARE(query.value(5).toDouble(), double(m_Clock->currentMSecsSinceEpoch()));
            QCOMPARE(query.value(6).toULongLong(), quint64(0));
            QCOMPARE(query.value(7).toUInt(), 0u);
            QCOMPARE(query.value(8).toUInt(), quint32(CFile::defaultDirPermissions()));
            QVERIFY(!QFileInfo::exists(spaces() + "/Fields"));
        }
    }

    void failureRollsBackAndKeepsThePhase()
    {
        // No folder on disk, so the root would keep the name Fails anyway. A changed root after
        // the failure could only come from an incomplete rollback.
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Fails"), CSpace::P_INIT_JOIN, {}, true, false);
        QVERIFY(space);
        const int before = spaceInitFileRows(space->getSpaceID());
        // The phase cannot be written: everything before goes back.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("CREATE TRIGGER spaceInitRefuse BEFORE UPDATE OF Phase ON tbl_space "
                                                 "BEGIN SELECT abs(-9223372036854775808); END"))
                    .execute());
        QVERIFY(!space->initializeSpace());
        QCOMPARE(space->getPhase(), CSpace::P_INIT_JOIN);
        // The row must still hold 0, the stored form of P_INIT_JOIN without options. The line
        // above checks the object, this one the database.
        QCOMPARE(spaceInitColumn(space->getSpaceID(), "Phase").toUInt(), 0u);
        QCOMPARE(spaceInitFileRows(space->getSpaceID()), before);
        QCOMPARE(space->getSpaceRoot().absolutePathAndName(), spaces() + "/Fails");
        QCOMPARE(spaceInitColumn(space->getSpaceID(), "SpaceRoot"), spaces() + "/Fails");
    }

    void killedInsideTheTransaction()
    {
        // Declared first because the second process uses the directory as well. It is deleted when
        // the test ends.
        QTemporaryDir tmp;
        QMap<QByteArray, QByteArray> facts;
        QString error;
        // Runs the helper until it blocks, then kills it. The facts it reported (space, database
        // and folders) let this test open the same database and start the second run on the same
        // data.
        QVERIFY2(killProbeWhenBlocked(QStringLiteral("spaceinitprobe"), {QStringLiteral("block")},
                     tmp.path(), facts, &error),
            qPrintable(error));

        const QString spaceID = QString::fromLatin1(facts.value("SPACE"));
        // Declared outside the block so the values survive it. The connection and its queries must
        // be gone before removeDatabase(), as Qt warns about a connection that is still in use.
        QByteArray files, phase;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("spaceInitCrash"));
            db.setDatabaseName(QString::fromLocal8Bit(facts.value("DB")));
            QVERIFY(db.open());
            QVERIFY(CDBSQLitePlatform::setUpHandle(db, QString()));
            // Asked before anything else is read, so a damaged file is reported as such and not as
            // a wrong count.
            QCOMPARE(spaceInitScalar(db, QStringLiteral("PRAGMA integrity_check")), QByteArray("ok"));
            files = spaceInitScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_file WHERE SpaceID = %1").arg(spaceID));
            phase = spaceInitScalar(db, QStringLiteral("SELECT Phase FROM tbl_space WHERE ID = %1").arg(spaceID));
            // The next run has no block_here(): its trigger goes.
            QSqlQuery drop(db);
            QVERIFY(drop.exec(QStringLiteral("DROP TRIGGER spaceInitProbeBlock")));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("spaceInitCrash"));
        // What the killed process wrote inside its open transaction must be undone once the
        // database is opened again: no root row, and the phase still 0.
        QCOMPARE(files, QByteArray("0"));
        QCOMPARE(phase, QByteArray("0"));

        // A second run over the same database succeeds.
        QProcess again;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), tmp.path());
        again.setProcessEnvironment(environment);
        // The arguments are positional: the mode, then database, home, data and spaces folders,
        // and the space ID. The order has to match what the helper reads.
        again.start(testHelperPath(QStringLiteral("spaceinitprobe")),
            {QStringLiteral("again"), QString::fromLocal8Bit(facts.value("DB")), QString::fromLocal8Bit(facts.value("HOME")),
                QString::fromLocal8Bit(facts.value("DATA")), QString::fromLocal8Bit(facts.value("SPACES")), spaceID});
        QVERIFY(again.waitForFinished(60000));
        const QByteArray output = again.readAllStandardOutput();
        QVERIFY2(output.contains("RESULT 1"), (output + again.readAllStandardError()).constData());
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("spaceInitAgain"));
            db.setDatabaseName(QString::fromLocal8Bit(facts.value("DB")));
            QVERIFY(db.open());
            QVERIFY(CDBSQLitePlatform::setUpHandle(db, QString()));
            files = spaceInitScalar(db, QStringLiteral("SELECT COUNT(*) FROM tbl_file WHERE SpaceID = %1").arg(spaceID));
            phase = spaceInitScalar(db, QStringLiteral("SELECT Phase FROM tbl_space WHERE ID = %1").arg(spaceID));
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("spaceInitAgain"));
        QCOMPARE(files, QByteArray("1"));
        // Either joining phase is accepted, because this test does not fix the snapshot setting
        // for the helper. targetPhase() covers that choice.
        QVERIFY(phase == QByteArray::number(int(CSpace::P_JOINING_FROM_SNAPSHOT))
            || phase == QByteArray::number(int(CSpace::P_JOINING)));
    }

    // ---- The root -------------------------------------------------------------------

    void checkSpaceRoot_data()
    {
        // A missing folder is an error for active and joining spaces, but not for archived ones or
        // for those whose initialisation is still to come. In each row the error bit is expected
        // exactly when the check fails.
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("pathNotFound");
        QTest::newRow("active, present") << int(CSpace::P_ACTIVE) << true << true << false;
        QTest::newRow("active, missing") << int(CSpace::P_ACTIVE) << false << false << true;
        QTest::newRow("joining, missing") << int(CSpace::P_JOINING) << false << false << true;
        QTest::newRow("archived, missing") << int(CSpace::P_ARCHIVED) << false << true << false;
        QTest::newRow("init join, missing") << int(CSpace::P_INIT_JOIN) << false << true << false;
    }

    void checkSpaceRoot()
    {
        QFETCH(int, phase);
        QFETCH(bool, folder);
        QFETCH(bool, result);
        QFETCH(bool, pathNotFound);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Root"), CSpace::Phase(phase), {}, true, folder);
        QVERIFY(space);
        if (!pathNotFound)
            space->setSpaceError(CSpace::E_PathNotFound, false);
        QCOMPARE(space->checkSpaceRoot(true, false), result);
        QCOMPARE(space->hasSpaceError(CSpace::E_PathNotFound), pathNotFound);
        if (pathNotFound) {
            // The next check after the folder came back clears the bit.
            QVERIFY(QDir().mkpath(space->getSpaceRoot().absolutePathAndName()));
            QVERIFY(space->checkSpaceRoot(false, false));
            QVERIFY(!space->hasSpaceError(CSpace::E_PathNotFound));
        }
    }

    void checkSpaceRootOfAVirtualSpace()
    {
        // Filled in by hand because addSpace() has no parameter for the flags.
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Virtual");
        options.flags = CSpace::SF_Virtual;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        // This agent cannot mount a file system: the folder does not count.
        QVERIFY(!space->checkSpaceRoot(false, false));
        QVERIFY(space->hasSpaceError(CSpace::E_PathNotFound));
    }

    void setSpaceRootInDBWithTheCurrentRoot()
    {
        // The folder is left out on purpose: the error bit below then shows that the root check
        // ran although the root did not change.
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Same"), CSpace::P_ACTIVE, {}, true, false);
        QVERIFY(space);
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        {
            // Lives only around the one call, so statements from the setup are not counted. The
            // call must succeed without sending an UPDATE.
            CDBStatementRecorder recorder;
            QVERIFY(recorder.isValid());
            QVERIFY(space->setSpaceRootInDB(space->getSpaceRoot(), true));
            QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE")), QStringList());
        }
        // The root check ran: the folder is missing.
        QVERIFY(space->hasSpaceError(CSpace::E_PathNotFound));
        QVERIFY(space->getPreviousSpaceRoot().isEmpty());
    }

    void setSpaceRootInDBMovesTheRoot_data()
    {
        QTest::addColumn<bool>("keepPrevious");
        QTest::newRow("keep previous") << true;
        QTest::newRow("previous only in memory") << false;
    }

    void setSpaceRootInDBMovesTheRoot()
    {
        QFETCH(bool, keepPrevious);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Old"), CSpace::P_ACTIVE);
        QVERIFY(space);
        const QString old = spaces() + "/Old";
        // The target must exist beforehand, or the root check would set E_PathNotFound and the
        // last line of this test would fail.
        QVERIFY(QDir().mkpath(spaces() + "/New"));
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);
        QVERIFY(space->setSpaceRootInDB(CPath(spaces() + "/New"), keepPrevious));
        QCOMPARE(space->getSpaceRoot().absolutePathAndName(), spaces() + "/New");
        QCOMPARE(spaceInitColumn(space->getSpaceID(), "SpaceRoot"), spaces() + "/New");
        QCOMPARE(space->getPreviousSpaceRoot().absolutePathAndName(), old);
        // The old root is kept in memory in both rows. Only the column depends on keepPrevious: it
        // holds the path of Old, or reads as empty.
        QCOMPARE(spaceInitColumn(space->getSpaceID(), "PreviousSpaceRoot"), keepPrevious ? old : QString());
        QVERIFY(modified.count() >= 1);
        QVERIFY(!space->hasSpaceError(CSpace::E_PathNotFound));
    }

    void transfersOffTurnAVirtualSpaceIntoAFolder_data()
    {
        QTest::addColumn<bool>("nameTaken");
        QTest::addColumn<QString>("expected");
        QTest::newRow("free") << false << "Projects";
        QTest::newRow("taken") << true << "Projects_2";
    }

    void transfersOffTurnAVirtualSpaceIntoAFolder()
    {
        QFETCH(bool, nameTaken);
        QFETCH(QString, expected);
        QTemporaryDir virtualDir;
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Projects");
        options.flags = CSpace::SF_Virtual;
        // The virtual root lies in a directory of its own, outside the spaces folder. Finding
        // a.txt under spaces() later proves that the content moved along with the root.
        options.root = CPath(virtualDir.filePath("Projects"));
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        // Leaves an empty file behind, as the temporary QFile closes at the end of the statement.
        // Opening creates the file but no folders, so this also needs the root folder to exist
        // already.
        QVERIFY(QFile(virtualDir.filePath("Projects/a.txt")).open(QIODevice::WriteOnly));
        if (nameTaken)
            QVERIFY(QDir(spaces()).mkdir("Projects"));
        // Switching transfers off must do three things at once: store the state, move the content
        // into a free folder name, and clear the virtual flag in memory and in the row.
        QVERIFY(space->setTransferStateInDB(false));
        QCOMPARE(spaceInitColumn(space->getSpaceID(), "TransferEnabled").toInt(), 0);
        QVERIFY(!space->getTransferEnabled(false));
        QCOMPARE(space->getSpaceRoot().absolutePathAndName(), spaces() + "/" + expected);
        QVERIFY(QFileInfo::exists(spaces() + "/" + expected + "/a.txt"));
        QVERIFY(!space->isVirtualSpace());
        QCOMPARE(spaceInitColumn(space->getSpaceID(), "Flags").toUInt() & CSpace::SF_Virtual, 0u);
        // On again: only the column changes.
        QVERIFY(space->setTransferStateInDB(true));
        QCOMPARE(spaceInitColumn(space->getSpaceID(), "TransferEnabled").toInt(), 1);
        QCOMPARE(space->getSpaceRoot().absolutePathAndName(), spaces() + "/" + expected);
    }

    // ---- Resets -----------------------------------------------------------------------

    void wipeOutWhileWipingOutOnlyReschedules()
    {
        CScopedTaskManager tasks;
        CRegServer::instance()->setDeviceWipedOut(true);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Wipe"), CSpace::P_WIPEING_OUT);
        QVERIFY(space);
        // Created after addSpace(), so the fixture's own statements stay out of the record.
        CDBStatementRecorder recorder;
        QVERIFY(space->wipeOutSpace());
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("UPDATE")), QStringList());
        QCOMPARE(recorder.statementsStartingWith(QStringLiteral("DELETE")), QStringList());
        CTask *task = CSpaceTestAccess::task(*space, CTask::TaskWipeOutSpace);
        QVERIFY(task);
        const CScheduleInfo info = task->getCurrentScheduleInfo();
        QCOMPARE(info.getQueue(), tasks->terminQ());
        // A wipe that is already under way is tried again 10000 milliseconds, or ten seconds, from
        // now. Comparing for equality works because the clock is the fake one.
        QCOMPARE(info.getExecTime(), quint64(CClock::instance()->currentMSecsSinceEpoch() + 10000));
        QCOMPARE(space->getPhase(), CSpace::P_WIPEING_OUT);
    }

    void wipeOutSpaceEmptiesTheRow()
    {
        CScopedTaskManager tasks;
        CRegServer::instance()->setDeviceWipedOut(true);
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Wipe"), CSpace::P_ACTIVE);
        QVERIFY(space);
        QVERIFY(space->wipeOutSpace());
        QCOMPARE(space->getPhase(), CSpace::P_WIPEING_OUT);
        QCOMPARE(spaceInitFileRows(space->getSpaceID()), 0);
        // The first wipe of an active space is queued to run as soon as possible, unlike the
        // repeated one in the test above, which waits in terminQ().
        QCOMPARE(CSpaceTestAccess::task(*space, CTask::TaskWipeOutSpace)->getCurrentScheduleInfo().getQueue(),
            tasks->asapQ());
        // Already wiped out: nothing at all.
        QVERIFY(CDBQuery::mkQuery(QStringLiteral("UPDATE tbl_space SET Phase = %1").arg(int(CSpace::P_WIPED_OUT))).execute());
        // The statement above changed the phase only in the table. The object has to be loaded
        // again, or wipeOutSpace() would still see P_WIPEING_OUT.
        QVERIFY(space->reinitFromDB());
        QVERIFY(space->wipeOutSpace());
        QCOMPARE(space->getPhase(), CSpace::P_WIPED_OUT);
    }

    void spaceDataDeletedKeepsCreatorAndLocalUser()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Members"), CSpace::P_ACTIVE);
        QVERIFY(space);
        const quint32 spaceID = space->getSpaceID();
        CSpaceFixture::MemberOptions creator;
        creator.userName = QStringLiteral("creator");
        creator.devices << CSpaceFixture::DeviceOptions();
        const CSpaceFixture::Member creatorMember = m_Fixture->addMember(spaceID, creator);
        CSpaceFixture::MemberOptions other;
        other.userName = QStringLiteral("other");
        other.devices << CSpaceFixture::DeviceOptions();
        const CSpaceFixture::Member otherMember = m_Fixture->addMember(spaceID, other);
        QVERIFY(otherMember.userID != 0);
        // This call makes the user the creator; the user name has no such effect. Without it,
        // nothing would set this member apart from the other one, which must disappear.
        QVERIFY(space->setSpaceCreatorInDB(creatorMember.userID));
        const quint32 local = m_Fixture->localMember(spaceID).userID;
        // A value other than 0, so the reset checked below is visible.
        space->setModNo(17);
        // Installed after the setup, so the count of 1 at the end covers spaceDataDeleted() alone.
        QSignalSpy modified(space.data(), &CSpace::doSpaceModified);

        QVERIFY(space->spaceDataDeleted(true));
        const QMap<quint32, QSharedPointer<CSpaceUser>> users = space->getUsers();
        // QMap returns its keys in ascending order, so the list relies on the local user having
        // the lower ID. addSpace() enters that user before the creator is added.
        QCOMPARE(users.keys(), (QList<quint32> {local, creatorMember.userID}));
        for (const QSharedPointer<CSpaceUser> &user : users) {
            QCOMPARE(user->getUserStatus(), CSpaceUser::U_INACTIVE);
            QVERIFY(user->getDevices().isEmpty());
        }
        CMember member;
        // The local user remains but has lost its devices, so there is no local member to return.
        QVERIFY(!space->getLocalMember(member));
        QCOMPARE(space->getModNo(), quint64(0));
        QCOMPARE(space->getLastReadConfirmationRemoteID(), quint64(0));
        QCOMPARE(modified.count(), 1);
    }

    // ---- Transfer folders ------------------------------------------------------------

    void transferFoldersAreCreated()
    {
        QSharedPointer<CSpace> space = addSpace(QStringLiteral("Transfer"), CSpace::P_ACTIVE);
        QVERIFY(space);
        CSettings *settings = CKernel::sSettings();
        const CPath in = settings->getLocalTransferInFolder(space->getSpaceID());
        const CPath out = settings->getLocalTransferOutFolder(space->getSpaceID());
        // An empty name gives the folder itself, while a name is appended to it, as with blob
        // below. After either call the folder must exist on disk; the file blob is not expected
        // to.
        QCOMPARE(space->getTransferInPath(QString()), in);
        QVERIFY(QFileInfo(in.absolutePathAndName()).isDir());
        QCOMPARE(space->getTransferOutPath(QStringLiteral("blob")).absolutePathAndName(), out.absolutePathAndName() + "/blob");
        QVERIFY(QFileInfo(out.absolutePathAndName()).isDir());
    }
};

// The test class sits in a source file, so the moc output is included right after it. Without that
// include the class would lack its meta-object code, and the program would not link.
KM_TEST_MAIN(TestSpaceInit)
#include "tst_spaceinit.moc"
