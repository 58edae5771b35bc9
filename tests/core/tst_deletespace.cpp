/*
 * Runs CSpaceManager's deletion, wipe-out and folder-move calls against a fixture database and
 * checks what they leave behind. A typical test adds a Space in a chosen phase, clears the phase
 * task's schedule, makes one call, and then compares the Space object, its tbl_space row, the
 * schedule and the captured log. Deletion comes in two stages here: the request methods merely
 * move a Space to another phase and wake the phase task, while deleteSpace clears the rows and
 * retires or archives the Space. Failures are provoked with SQL triggers, occupied paths and
 * unknown IDs. The tests share process-wide settings and task state, so init and cleanup have to
 * bracket each one.
 */
#include <QtTest>

#include <future>

#include <unistd.h>

#include <QSignalSpy>

#include "RegServerCom/RegServer.h"
#include "core/Activities.h"
#include "core/ActivityDataCache.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseTask.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "fs/Dir.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/LogCapture.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "transfer/TransferManager.h"
#include "support/TestMain.h"

namespace {

// Records which Spaces lost their transfers.
class CDeleteSpaceTransfers : public CTransferManager
{
public:
    // Takes the place of the current transfer manager for as long as this object lives and puts
    // the former one back afterwards. Two of these must therefore be destroyed in reverse order of
    // creation, which local variables do by themselves.
    CDeleteSpaceTransfers() { m_Previous = CTransferManager::setInstanceForTesting(this); }
    ~CDeleteSpaceTransfers() override { CTransferManager::setInstanceForTesting(m_Previous); }
    // Records the call and does not forward it to the base class, so no transfer is touched. Since
    // the list keeps every call, a repeated removal for the same Space would show up as a second
    // entry and fail the comparison.
    void removeTransfersBySpaceID(quint32 spaceID, bool flag) override { removed.append(qMakePair(spaceID, flag)); }

    QList<QPair<quint32, bool>> removed;

private:
    CTransferManager *m_Previous = nullptr;
};

// Reads the phase from the row, not from the CSpace object, so a change made only in memory is
// noticed. Only the low 16 bits are compared: a stored 0x00030005 would come back as 5. A missing
// row yields 0xFFFFFFFF, which no masked value can equal.
quint32 deleteSpaceStoredPhase(quint32 spaceID)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("select Phase from tbl_space where ID=?"));
    query.bindValue(0, QVariant(spaceID));
    query.execute();
    return query.next() ? query.valueAsUInt(QStringLiteral("Phase"), nullptr, true) & 0xFFFFu : 0xFFFFFFFFu;
}

// The column name is put into the statement text because a placeholder can stand for a value but
// not for an identifier; pass fixed column names only. A missing row gives a null string, so a
// comparison with "-" fails in that case too.
QString deleteSpaceStoredText(quint32 spaceID, const QString &column)
{
    CDBQuery query = CDBQuery::mkPrepared(QStringLiteral("select %1 from tbl_space where ID=?").arg(column));
    query.bindValue(0, QVariant(spaceID));
    query.execute();
    return query.next() ? query.value(column).toString() : QString();
}

// Hands back the statement's result so that the caller can QVERIFY it; a trigger that was not
// created would otherwise make a failure test pass or fail for the wrong reason.
bool deleteSpaceExec(const QString &sql)
{
    return CDBQuery::mkQuery(sql).execute();
}

// Whether another thread can take the Space's write lock within a hang guard:
// the call under test released every level it took.
bool deleteSpaceLockIsFree(const QSharedPointer<CSpace> &space)
{
    // The attempt is made on a second thread because the calling thread might be able to take a
    // lock it already holds once more, which would hide a forgotten release. The lambda copies the
    // shared pointer, so the Space stays alive while the thread runs.
    std::future<void> taken = std::async(std::launch::async, [space] {
        KM_LOCK_SPACE(space, CSpace::LK_Write);
        space->unlockSpace();
    });
    return taken.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// Creates the missing parent folders first, since opening a QFile does not. A failed QVERIFY in
// here records the failure but returns from this helper only; the calling test carries on.
void deleteSpaceWriteFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

// Each test works on its own clock, task manager and Space fixture, held in the three pointers
// below and replaced for every test and data row.
class TestDeleteSpace : public QObject
{
    Q_OBJECT

private:
    // Declared in the order in which init creates them, so that implicit destruction, like
    // cleanup, takes the fixture down before the task manager and the clock.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;

    // Owned by the fixture: the pointer is usable only between init and cleanup and must not be
    // kept across tests.
    CSpaceManager *manager() const { return m_Fixture->manager(); }

    // Without a root the Space gets its place below the fixture's Spaces path: the name "Second"
    // ends up in spacesPath()/Second, which the move test uses to block a target. The result may
    // be null, so callers check it before use.
    QSharedPointer<CSpace> addSpace(CSpace::Phase phase, QFlags<CSpace::SpaceFlag> flags = {},
        const QString &name = QStringLiteral("Docs"), const CPath &root = CPath())
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.phase = phase;
        options.flags = flags;
        options.root = root;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        // Guards against a null Space so that the caller's QVERIFY reports the failed setup and
        // the test does not crash here.
        if (space)
            space->setEnabled(true);
        return space;
    }

    // Tells whether anything has scheduled the phase task, not who did. Tests that rely on it call
    // unschedule() after their setup, so that a true result can only stem from the call they
    // examine.
    bool phaseTaskScheduled() const { return !manager()->getPhaseTask()->getCurrentScheduleInfo().isNull(); }

    // Some rows of every kind the deletion clears or keeps.
    void addSpaceContent(quint32 spaceID)
    {
        CDBFixture &db = m_Fixture->db();
        const quint32 folder = db.addFolder(spaceID, QStringLiteral("/"), QStringLiteral("A"));
        const quint32 file = db.addFile(spaceID, QStringLiteral("/A/"), QStringLiteral("a.txt"));
        // An ID of 0 means the insert failed. As in the file helper, a failing check leaves this
        // method but not the test that called it.
        QVERIFY(folder && file);
        QVERIFY(db.addVersion(spaceID, file, 1));
        QVERIFY(db.addPackage(spaceID, QByteArrayLiteral("res-1"), 1));
        QVERIFY(db.addLog(spaceID));
        // One Local and one Global meta row are written because the deletion treats them
        // differently: re-entering keeps "local-value", while the Global one goes in every outcome
        // tested.
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_spacemeta"),
            {{"SpaceID", spaceID}, {"Type", int(CDBSpaceMetaType::Local)}, {"SpaceMetaName", "local-value"},
                {"SpaceMetaValue", "1"}}));
        QVERIFY(CDBFixture::insertRow(QStringLiteral("tbl_spacemeta"),
            {{"SpaceID", spaceID}, {"Type", int(CDBSpaceMetaType::Global)}, {"SpaceMetaName", "shared-value"},
                {"SpaceMetaValue", "1"}}));
    }

    // Works for tables whose key column is SpaceID; with ID 7 and no extra condition it counts
    // where "SpaceID = 7". The member table tbl_user uses UserSpaceID instead, so tests count its
    // rows directly.
    static int rowsOf(const QString &table, quint32 spaceID, const QString &extra = QString())
    {
        QString where = QStringLiteral("SpaceID = %1").arg(spaceID);
        if (!extra.isEmpty())
            where += QStringLiteral(" AND ") + extra;
        return CDBFixture::count(table, where);
    }

private slots:
    // Clock and task manager are replaced before the fixture is built, and the queues and gates
    // are reset in between, so that the new Spaces start with no work queued by an earlier test.
    void init()
    {
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        // A failed check in init makes Qt Test skip the test function, so the tests may use
        // m_Fixture without checking it.
        QVERIFY(m_Fixture->isValid());
    }

    // Tears down in the reverse order of init: the fixture goes while the task manager and clock
    // it was built on still exist.
    void cleanup()
    {
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
        CTask::setTasksMayStart(false);
        // The settings object outlives the fixture, so a path set by one test would leak into the
        // next. It is removed here and not at the end of the tests because a failing QVERIFY
        // returns early from them.
        CKernel::sSettings()->removeSetting(CSetting::BACKUP_PATH);
        CKernel::sSettings()->removeSetting(CSetting::SPACES_PATH);
    }

    // ---- Deleting on the server ----------------------------------------------

    void deleteOnServerByPhase_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("deleteInFS");
        QTest::addColumn<int>("expected");

        // Placeholder for "the phase stays as it was". It is replaced by the row's own phase
        // before the row is added, so the test function never sees -1.
        const int keep = -1;
        struct Row
        {
            const char *name;
            CSpace::Phase phase;
            int plain;
        };
        // Each entry gives the result for a deletion that leaves the files alone; the loop below
        // derives the other form. The kept phases are those where the server copy is already
        // deleted or gone, or where a wipe-out is running or done.
        const QList<Row> rows {
            {"init join", CSpace::P_INIT_JOIN, CSpace::P_DELETE_SERVER},
            {"joining", CSpace::P_JOINING, CSpace::P_DELETE_SERVER},
            {"active", CSpace::P_ACTIVE, CSpace::P_DELETE_SERVER},
            {"leaving", CSpace::P_USER_LEAVING_ARC, CSpace::P_DELETE_SERVER},
            {"left delete", CSpace::P_USER_LEFT_DELETE_DELINFS, CSpace::P_DELETE_SERVER},
            {"archived", CSpace::P_ARCHIVED, CSpace::P_DELETE_SERVER},
            {"kicked", CSpace::P_KICKED_DELETE_DELINFS, CSpace::P_DELETE_SERVER},
            {"import from fs", CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS, CSpace::P_DELETE_SERVER},
            {"unpurging", CSpace::P_UNPURGING_SPACE_IN_FS, CSpace::P_DELETE_SERVER},
            {"keepcache", CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS, CSpace::P_DELETE_SERVER},
            {"cancel joining", CSpace::P_CANCEL_JOINING, CSpace::P_DELETE_SERVER},
            {"recovering from snapshot", CSpace::P_RECOVERING_FROM_SNAPSHOT, CSpace::P_DELETE_SERVER},
            {"pit recovered", CSpace::P_PIT_RECOVERED, CSpace::P_DELETE_SERVER},
            {"cleanup blobs", CSpace::P_CLEANUP_BLOBS, CSpace::P_DELETE_SERVER},
            {"server deleted", CSpace::P_SERVER_DELETED, keep},
            {"server deleted delinfs", CSpace::P_SERVER_DELETED_DELINFS, keep},
            {"server gone", CSpace::P_SERVER_GONE, keep},
            {"wipeing out", CSpace::P_WIPEING_OUT, keep},
            {"wiped out", CSpace::P_WIPED_OUT, keep},
        };
        for (const Row &row : rows) {
            for (const bool inFS : {false, true}) {
                int expected = row.plain;
                // The file flag matters only for phases that move. "active" expects
                // P_DELETE_SERVER without it and P_DELETE_SERVER_DELINFS with it, whereas "wiped
                // out" expects P_WIPED_OUT both times. The 19 entries thus give 38 rows.
                if (expected == int(CSpace::P_DELETE_SERVER) && inFS)
                    expected = CSpace::P_DELETE_SERVER_DELINFS;
                if (expected == keep)
                    expected = row.phase;
                QTest::newRow(qPrintable(QStringLiteral("%1%2").arg(QLatin1String(row.name),
                    inFS ? QStringLiteral(", in fs") : QString())))
                    << int(row.phase) << inFS << expected;
            }
        }
        // Repeating the same request changes nothing and so must not schedule the task; asking for
        // the other form still switches the phase. These two rows do not fit the table, where both
        // forms start from the same rule.
        QTest::newRow("already deleting") << int(CSpace::P_DELETE_SERVER) << false << int(CSpace::P_DELETE_SERVER);
        QTest::newRow("already deleting, other form")
            << int(CSpace::P_DELETE_SERVER) << true << int(CSpace::P_DELETE_SERVER_DELINFS);
    }

    // Runs one request per row and checks that memory, database and schedule agree. The request
    // reports success even where the phase is kept, because the Space is already on its way out.
    void deleteOnServerByPhase()
    {
        QFETCH(int, phase);
        QFETCH(bool, deleteInFS);
        QFETCH(int, expected);
        QSharedPointer<CSpace> space = addSpace(CSpace::Phase(phase));
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        manager()->getPhaseTask()->unschedule();

        QVERIFY(manager()->deleteSpaceOnServer(id, deleteInFS));
        QCOMPARE(int(space->getPhase()), expected);
        QCOMPARE(int(deleteSpaceStoredPhase(id)), expected);
        QCOMPARE(space->getPhaseOptions(), QFlags<CSpace::PhaseOption>());
        // The phase task is woken exactly when the phase changed: "archived" moves and schedules
        // it, "server gone" stays and does not.
        QCOMPARE(phaseTaskScheduled(), expected != phase);
        // Checks the release from both sides: the database lock depth must be back to 0, and
        // another thread must be able to get the Space's write lock.
        QCOMPARE(space->getDatabaseLockDepth(), 0);
        QVERIFY(deleteSpaceLockIsFree(space));
    }

    // The by-phase test starts without phase options, so its check for empty options could not
    // reveal any that were left over. Here two are set beforehand. The options struct is filled in
    // directly because addSpace has no parameter for them.
    void deleteOnServerDropsOptions()
    {
        CSpaceFixture::SpaceOptions options;
        options.phase = CSpace::P_ACTIVE;
        options.phaseOptions = CSpace::PF_Export | CSpace::PF_SkipLoadSnapshot;
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        QVERIFY(manager()->deleteSpaceOnServer(space->getSpaceID(), false));
        QCOMPARE(space->getPhase(), CSpace::P_DELETE_SERVER);
        QCOMPARE(space->getPhaseOptions(), QFlags<CSpace::PhaseOption>());
    }

    // A Space with the delete guard must come through the request untouched: no phase change in
    // memory or database, no scheduled task and no lock left behind, with one critical entry as
    // the only trace.
    void deleteOnServerRefusedByDeleteGuard()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE, CSpace::SF_DataRetentionDeleteGuard);
        QVERIFY(space);
        manager()->getPhaseTask()->unschedule();
        // Capturing starts after the setup, so the count of exactly one critical entry covers the
        // request alone.
        CLogCapture log;
        QVERIFY(!manager()->deleteSpaceOnServer(space->getSpaceID(), true));
        const QList<CLogCapture::Entry> critical = log.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(critical.size(), 1);
        // The message is compared verbatim, so a change to its wording or spelling in the manager
        // has to be repeated here.
        QVERIFY(critical.first().text.contains(QStringLiteral(
            "Atempt to delete a data retention space which has delete guard enabled. Ignoring ...")));
        QVERIFY(critical.first().text.contains(QString::number(space->getSpaceID())));
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(int(deleteSpaceStoredPhase(space->getSpaceID())), int(CSpace::P_ACTIVE));
        QVERIFY(!phaseTaskScheduled());
        QVERIFY(deleteSpaceLockIsFree(space));
    }

    // Both request methods are expected to refuse an unknown ID in the same way, so they share one
    // test and the flag picks the method.
    void deleteRequestsForAMissingSpace_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::newRow("on server") << true;
        QTest::newRow("without leaving") << false;
    }

    void deleteRequestsForAMissingSpace()
    {
        QFETCH(bool, onServer);
        CLogCapture log;
        // No Space is added in this test, so 4711 is unknown. The request fails and logs one
        // critical entry; deleteSpace, in contrast, treats an unknown ID as success.
        const bool result = onServer ? manager()->deleteSpaceOnServer(4711, false)
                                     : manager()->deleteSpaceWithoutLeaving(4711, false);
        QVERIFY(!result);
        const QList<CLogCapture::Entry> critical = log.withTag(QStringLiteral("[Critical]"));
        QCOMPARE(critical.size(), 1);
        QVERIFY(critical.first().text.contains(QStringLiteral("Leave space, but space does not exist?: 4711")));
    }

    void failedPhaseChangeIsLoggedAndKept_data()
    {
        QTest::addColumn<bool>("onServer");
        QTest::newRow("on server") << true;
        QTest::newRow("without leaving") << false;
    }

    // When the database refuses the new phase, the Space object must keep the old one as well.
    // Otherwise memory and row would disagree, and the phase task would act on a change that was
    // never stored.
    void failedPhaseChangeIsLoggedAndKept()
    {
        QFETCH(bool, onServer);
        QSharedPointer<CSpace> space = addSpace(CSpace::P_ACTIVE);
        QVERIFY(space);
        manager()->getPhaseTask()->unschedule();
        // In SQLite abs() of the smallest 64-bit integer overflows and raises an error, since
        // +9223372036854775808 does not fit. That makes every update of the Phase column fail
        // while other columns stay writable. The trigger is created after addSpace so that it
        // cannot disturb the setup.
        QVERIFY(deleteSpaceExec(QStringLiteral("CREATE TRIGGER deletespace_refuse BEFORE UPDATE OF Phase ON "
                                               "tbl_space BEGIN SELECT abs(-9223372036854775808); END")));
        CLogCapture log;
        const quint32 id = space->getSpaceID();
        QVERIFY(!(onServer ? manager()->deleteSpaceOnServer(id, true) : manager()->deleteSpaceWithoutLeaving(id, true)));
        QVERIFY(log.contains(QStringLiteral("Could not set space phase! %1").arg(id)));
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(int(deleteSpaceStoredPhase(id)), int(CSpace::P_ACTIVE));
        QVERIFY(!phaseTaskScheduled());
        // The failure path returns early, so it has to give back the same locks as the successful
        // one.
        QCOMPARE(space->getDatabaseLockDepth(), 0);
        QVERIFY(deleteSpaceLockIsFree(space));
    }

    // ---- Removing a Space here only -------------------------------------------

    void deleteWithoutLeavingByPhase_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("deleteInFS");
        QTest::addColumn<int>("expected");
        // Five kept and six moved phases, each with and without the file flag, make 22 rows.
        for (const bool inFS : {false, true}) {
            const int target = inFS ? CSpace::P_USER_LEFT_DELETE_DELINFS : CSpace::P_USER_LEFT_DELETE;
            const QString suffix = inFS ? QStringLiteral(", in fs") : QString();
            // The kept set differs from the one for deleting on the server:
            // P_KICKED_DELETE_DELINFS stays here but moves there, and P_SERVER_GONE moves here but
            // stays there. Do not merge the two tables.
            for (const CSpace::Phase kept : {CSpace::P_KICKED_DELETE_DELINFS, CSpace::P_SERVER_DELETED,
                     CSpace::P_SERVER_DELETED_DELINFS, CSpace::P_WIPEING_OUT, CSpace::P_WIPED_OUT}) {
                QTest::newRow(qPrintable(QStringLiteral("kept %1%2").arg(int(kept)).arg(suffix)))
                    << int(kept) << inFS << int(kept);
            }
            // All of these end in the same target, which depends on the flag alone.
            // P_DELETE_SERVER without the flag, for instance, becomes P_USER_LEFT_DELETE, so a
            // pending server deletion gives way to a local one.
            for (const CSpace::Phase moved : {CSpace::P_ACTIVE, CSpace::P_ARCHIVED, CSpace::P_JOINING,
                     CSpace::P_SERVER_GONE, CSpace::P_DELETE_SERVER, CSpace::P_USER_LEFT_ARCHIVE}) {
                QTest::newRow(qPrintable(QStringLiteral("from %1%2").arg(int(moved)).arg(suffix)))
                    << int(moved) << inFS << target;
            }
        }
    }

    // As with the server request, keeping the phase still counts as success, and the task is
    // scheduled only if the phase really moved.
    void deleteWithoutLeavingByPhase()
    {
        QFETCH(int, phase);
        QFETCH(bool, deleteInFS);
        QFETCH(int, expected);
        QSharedPointer<CSpace> space = addSpace(CSpace::Phase(phase));
        QVERIFY(space);
        manager()->getPhaseTask()->unschedule();
        QVERIFY(manager()->deleteSpaceWithoutLeaving(space->getSpaceID(), deleteInFS));
        QCOMPARE(int(space->getPhase()), expected);
        QCOMPARE(int(deleteSpaceStoredPhase(space->getSpaceID())), expected);
        QCOMPARE(phaseTaskScheduled(), expected != phase);
        QVERIFY(deleteSpaceLockIsFree(space));
    }

    // ---- The final deletion ------------------------------------------------------

    void deleteSpaceOfAnUnknownID()
    {
        // After the ID the arguments are archive, re-enter, drop the cache and remove the key
        // parcel. An unknown ID is a success whatever the flags say, because nothing is left to
        // delete; a repeated call therefore does no harm.
        QVERIFY(manager()->deleteSpace(4711, false, false, true, false));
        QVERIFY(manager()->deleteSpace(0, true, true, true, true));
    }

    // Follows a complete deletion through every place that knows the Space: the list of IDs, the
    // row, the content tables, the members, the key parcel, the transfers, the activity cache and
    // the schedule.
    void deleteSpaceWithoutArchive()
    {
        CDeleteSpaceTransfers transfers;
        QSharedPointer<CSpace> space = addSpace(CSpace::P_USER_LEFT_DELETE);
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // Read before the deletion because the parcel changes are looked up by this global ID
        // afterwards.
        const QString globalID = QString::fromLatin1(space->getGlobalSpaceID());
        addSpaceContent(id);
        // A second member, with a device, makes sure that the deletion removes more than the local
        // user's row.
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.devices << CSpaceFixture::DeviceOptions();
        QVERIFY(m_Fixture->addMember(id, bob).userID);
        manager()->getPhaseTask()->unschedule();
        QSignalSpy deleted(manager(), &CSpaceManager::doSpaceDeleted);
        {
            // Asks the cache for the Space beforehand; otherwise the lookup at the end could come
            // back empty simply because nobody had ever asked. The block releases the mutex before
            // deleteSpace runs, which might need it itself.
            QMutexLocker activities(CActivities::instance()->getMutex());
            CActivities::instance()->getDataCache()->get(id);
        }

        QVERIFY(manager()->deleteSpace(id, false, false, true, false));

        QCOMPARE(deleted.size(), 1);
        QCOMPARE(deleted.first().first().toUInt(), id);
        QVERIFY(!manager()->getAllSpaceIDs().contains(id));
        // Still reachable by ID through the deleted-space map.
        QCOMPARE(KM_GET_SPACE(manager(), id, CSpace::LK_None), space);
        QCOMPARE(space->getPhase(), CSpace::P_DELETED);
        // The row is not removed. It stays in phase P_DELETED, with URL and key overwritten by
        // "-", while the rows that belonged to the Space disappear.
        QCOMPARE(int(deleteSpaceStoredPhase(id)), int(CSpace::P_DELETED));
        QCOMPARE(deleteSpaceStoredText(id, QStringLiteral("URL")), QStringLiteral("-"));
        QCOMPARE(deleteSpaceStoredText(id, QStringLiteral("SpaceKey")), QStringLiteral("-"));
        for (const QString &table : {QStringLiteral("tbl_file"), QStringLiteral("tbl_version"),
                 QStringLiteral("tbl_package"), QStringLiteral("tbl_log"), QStringLiteral("tbl_spacemeta")})
            QCOMPARE(rowsOf(table, id), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_user"), QStringLiteral("UserSpaceID = %1").arg(id)), 0);

        const CParcelChangeMap parcels = CKernel::sRegServer()->getParcelChanges();
        QVERIFY(parcels.contains(globalID));
        // With the last argument false the key parcel is kept and only marked as removed;
        // deleteSpaceRemovingTheKeyParcel covers the other case.
        QCOMPARE(int(parcels.value(globalID).action), int(PA_UpdateStatus));
        QCOMPARE(int(parcels.value(globalID).status), int(PS_Removed));
        // Exactly one removal is expected, and its flag is the cache argument passed to
        // deleteSpace, here true.
        QCOMPARE(transfers.removed, (QList<QPair<quint32, bool>>{qMakePair(id, true)}));
        {
            QMutexLocker activities(CActivities::instance()->getMutex());
            QVERIFY(!CActivities::instance()->getDataCache()->find(id));
        }
        QVERIFY(phaseTaskScheduled());
    }

    // A true last argument turns the parcel change from a status update into PA_Delete.
    void deleteSpaceRemovingTheKeyParcel()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_SERVER_DELETED);
        QVERIFY(space);
        const QString globalID = QString::fromLatin1(space->getGlobalSpaceID());
        QVERIFY(manager()->deleteSpace(space->getSpaceID(), false, false, false, true));
        const CParcelChangeMap parcels = CKernel::sRegServer()->getParcelChanges();
        QVERIFY(parcels.contains(globalID));
        QCOMPARE(int(parcels.value(globalID).action), int(PA_Delete));
    }

    // Covers the flag combinations that decide what survives. Content exists once per kind, so the
    // expected counts are 0 or 1.
    void deleteSpaceOutcomes_data()
    {
        QTest::addColumn<bool>("archive");
        QTest::addColumn<bool>("reenter");
        QTest::addColumn<bool>("delCache");
        QTest::addColumn<int>("phase");
        QTest::addColumn<int>("packages");
        QTest::addColumn<int>("localMeta");
        QTest::addColumn<bool>("statisticsKept");

        // Packages depend on the cache flag alone: 1 when it is false, 0 when it is true. Local
        // meta values and statistics survive only when re-entering, which ends in P_INIT_RECOVER
        // instead of P_ARCHIVED.
        QTest::newRow("archive") << true << false << false << int(CSpace::P_ARCHIVED) << 1 << 0 << false;
        QTest::newRow("archive, cache dropped") << true << false << true << int(CSpace::P_ARCHIVED) << 0 << 0 << false;
        QTest::newRow("re-enter") << true << true << false << int(CSpace::P_INIT_RECOVER) << 1 << 1 << true;
        QTest::newRow("re-enter, cache dropped") << true << true << true << int(CSpace::P_INIT_RECOVER) << 0 << 1 << true;
        // The statistics value in this row is not examined, because the test checks statistics
        // only for archived Spaces.
        QTest::newRow("delete, cache kept") << false << false << false << int(CSpace::P_DELETED) << 1 << 0 << false;
    }

    void deleteSpaceOutcomes()
    {
        QFETCH(bool, archive);
        QFETCH(bool, reenter);
        QFETCH(bool, delCache);
        QFETCH(int, phase);
        QFETCH(int, packages);
        QFETCH(int, localMeta);
        QFETCH(bool, statisticsKept);

        CDeleteSpaceTransfers transfers;
        QSharedPointer<CSpace> space = addSpace(CSpace::P_USER_LEFT_ARCHIVE);
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        // The member IDs are noted before the deletion, since afterwards they are needed to tell
        // who stayed and who went.
        const CSpaceFixture::Member local = m_Fixture->localMember(id);
        addSpaceContent(id);
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.devices << CSpaceFixture::DeviceOptions();
        const CSpaceFixture::Member other = m_Fixture->addMember(id, bob);
        QVERIFY(other.userID);
        CSpaceStatistics::CStatisticValues values;
        // One value is enough, as the later check asks only whether the statistics are empty. The
        // QVERIFY below makes sure that they were not empty to begin with.
        values.insert(CSpaceStatistics::Type(1), QVariant(qulonglong(42)));
        space->setStatisticValues(values, false);
        QVERIFY(!space->getStatistics().getValues().isEmpty());
        const QString url = deleteSpaceStoredText(id, QStringLiteral("URL"));
        QSignalSpy deleted(manager(), &CSpaceManager::doSpaceDeleted);

        QVERIFY(manager()->deleteSpace(id, archive, reenter, delCache, false));

        QCOMPARE(int(space->getPhase()), phase);
        QCOMPARE(int(deleteSpaceStoredPhase(id)), phase);
        QCOMPARE(rowsOf(QStringLiteral("tbl_package"), id), packages);
        // The filter on the name ties the count to the row written by addSpaceContent, so other
        // Local values of the Space would not disturb it.
        QCOMPARE(rowsOf(QStringLiteral("tbl_spacemeta"), id,
                     QStringLiteral("Type = %1 AND SpaceMetaName = 'local-value'").arg(int(CDBSpaceMetaType::Local))),
            localMeta);
        QCOMPARE(rowsOf(QStringLiteral("tbl_spacemeta"), id,
                     QStringLiteral("Type != %1").arg(int(CDBSpaceMetaType::Local))),
            0);
        QCOMPARE(rowsOf(QStringLiteral("tbl_file"), id), 0);
        QCOMPARE(transfers.removed, (QList<QPair<quint32, bool>>{qMakePair(id, delCache)}));
        // Archiving keeps the Space in the manager's list and sends no doSpaceDeleted; a real
        // deletion does the opposite on both counts.
        if (archive) {
            QCOMPARE(deleted.size(), 0);
            QVERIFY(manager()->getAllSpaceIDs().contains(id));
            // The row stays with its URL; the local member stays, inactive and
            // without devices, and the other members go.
            QCOMPARE(deleteSpaceStoredText(id, QStringLiteral("URL")), url);
            QVERIFY(space->getUser(local.userID));
            QCOMPARE(space->getUser(local.userID)->getUserStatus(), CSpaceUser::U_INACTIVE);
            QVERIFY(!space->getUser(other.userID));
            QVERIFY(!space->getLocalDevice());
            QCOMPARE(!space->getStatistics().getValues().isEmpty(), statisticsKept);
        } else {
            QCOMPARE(deleted.size(), 1);
            QVERIFY(!manager()->getAllSpaceIDs().contains(id));
        }
    }

    // Deletion must be repeatable. If it breaks off halfway, phase and listing stay as they were,
    // no signal is sent, and a second call has to cope with rows that are already gone.
    void deleteSpaceRepeatsAfterAFailure()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_USER_LEFT_DELETE_DELINFS);
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        addSpaceContent(id);
        // The members' removal fails after the per-Space rows went.
        QVERIFY(deleteSpaceExec(QStringLiteral("CREATE TRIGGER deletespace_members BEFORE DELETE ON tbl_user "
                                               "BEGIN SELECT abs(-9223372036854775808); END")));
        QSignalSpy deleted(manager(), &CSpaceManager::doSpaceDeleted);
        QVERIFY(!manager()->deleteSpace(id, false, false, true, false));
        QCOMPARE(deleted.size(), 0);
        QCOMPARE(space->getPhase(), CSpace::P_USER_LEFT_DELETE_DELINFS);
        QCOMPARE(int(deleteSpaceStoredPhase(id)), int(CSpace::P_USER_LEFT_DELETE_DELINFS));
        QVERIFY(manager()->getAllSpaceIDs().contains(id));

        // With the obstacle removed, the same call with the same arguments finishes the job. The
        // signal count of 1 shows that only the successful attempt announced the deletion.
        QVERIFY(deleteSpaceExec(QStringLiteral("DROP TRIGGER deletespace_members")));
        QVERIFY(manager()->deleteSpace(id, false, false, true, false));
        QCOMPARE(deleted.size(), 1);
        QCOMPARE(int(deleteSpaceStoredPhase(id)), int(CSpace::P_DELETED));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_user"), QStringLiteral("UserSpaceID = %1").arg(id)), 0);
        QVERIFY(!manager()->getAllSpaceIDs().contains(id));
    }

    // ---- Wipe-out -----------------------------------------------------------

    void wipeOutWithoutSpaces()
    {
        // Starts with the opposite of the expected value, so the check proves that the call wrote
        // the result. With no Spaces at all, everything counts as wiped out.
        bool allWipedOut = false;
        QVERIFY(manager()->wipeOutSpaces(allWipedOut));
        QVERIFY(allWipedOut);
    }

    // The return value says that the pass succeeded, the out parameter whether nothing is left to
    // do. With one active Space the first is true and the second false; the Space already wiped
    // out keeps its phase.
    void wipeOutSpaces()
    {
        QSharedPointer<CSpace> active = addSpace(CSpace::P_ACTIVE, {}, QStringLiteral("One"));
        QSharedPointer<CSpace> done = addSpace(CSpace::P_WIPED_OUT, {}, QStringLiteral("Two"));
        QVERIFY(active && done);
        addSpaceContent(active->getSpaceID());
        bool allWipedOut = true;
        QVERIFY(manager()->wipeOutSpaces(allWipedOut));
        // The wipe-out task finishes the first one later.
        QVERIFY(!allWipedOut);
        QCOMPARE(active->getPhase(), CSpace::P_WIPEING_OUT);
        // The content rows go during the call itself, even though the Space is still in
        // P_WIPEING_OUT.
        QCOMPARE(rowsOf(QStringLiteral("tbl_file"), active->getSpaceID()), 0);
        QCOMPARE(done->getPhase(), CSpace::P_WIPED_OUT);
    }

    // ---- Moving to the default folders --------------------------------------------

    void moveRefusesEmptyPaths()
    {
        CLogCapture log;
        QVERIFY(!manager()->moveSpacesToDefaultSpacesPath(CPath(), CPath()));
        // Comparing the whole list shows that the call stopped at the first condition: the backup
        // path is not reported although the test has not set one.
        QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("!oldPath.isEmpty()")});
        log.clear();
        CKernel::sSettings()->setSetting(CSetting::BACKUP_PATH, QString());
        // Setting an empty string need not give an empty path, as the setting may fall back to a
        // default. The second condition can be provoked only when the path really is empty, so the
        // check is skipped otherwise.
        if (CKernel::sSettings()->getSettingAsCPath(CSetting::BACKUP_PATH).isEmpty()) {
            QVERIFY(!manager()->moveSpacesToDefaultSpacesPath(m_Fixture->spacesPath(), CPath()));
            QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("!newBackupPath.isEmpty()")});
        }
    }

    // One Space that cannot be restored must not stop the others, nor turn the overall result into
    // a failure; it is reported in the log and keeps its old root and phase.
    void moveRestoresEachSpaceAndGoesOnAfterAFailure()
    {
        QTemporaryDir old;
        QVERIFY(old.isValid());
        const CPath oldPath(old.path());
        QSharedPointer<CSpace> first = addSpace(CSpace::P_ACTIVE, {}, QStringLiteral("First"),
            CPath(old.path() + QStringLiteral("/First")));
        QSharedPointer<CSpace> second = addSpace(CSpace::P_ACTIVE, {}, QStringLiteral("Second"),
            CPath(old.path() + QStringLiteral("/Second")));
        QSharedPointer<CSpace> third = addSpace(CSpace::P_ACTIVE, {}, QStringLiteral("Third"),
            CPath(old.path() + QStringLiteral("/Third")));
        // Already where the second one would go: that restore fails.
        QSharedPointer<CSpace> inTheWay = addSpace(CSpace::P_ACTIVE, {}, QStringLiteral("Second"));
        QVERIFY(first && second && third && inTheWay);
        QCOMPARE(inTheWay->getSpaceRoot(), m_Fixture->spacesPath().append(CPath(QStringLiteral("Second"))));
        // Gives the move a usable backup path, without which it would be refused before reaching
        // any Space.
        QTemporaryDir backups;
        CKernel::sSettings()->setSetting(CSetting::BACKUP_PATH, backups.path());

        CLogCapture log;
        // The empty second path says that there is no old backup folder to move, so only the
        // Spaces are dealt with.
        QVERIFY(manager()->moveSpacesToDefaultSpacesPath(oldPath, CPath()));
        for (const QSharedPointer<CSpace> &moved : {first, third}) {
            QCOMPARE(moved->getPhase(), CSpace::P_RECOVER_BACKUPFS);
            QCOMPARE(moved->getSpaceRoot(), m_Fixture->spacesPath().append(CPath(moved->getSpaceName())));
            // The new root has to be in the row too, or the Space would point to its old folder
            // again once it is read from the database.
            QCOMPARE(deleteSpaceStoredText(moved->getSpaceID(), QStringLiteral("SpaceRoot")),
                moved->getSpaceRoot().absolutePathAndName());
        }
        QCOMPARE(second->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(second->getSpaceRoot(), CPath(old.path() + QStringLiteral("/Second")));
        QCOMPARE(inTheWay->getPhase(), CSpace::P_ACTIVE);
        QStringList failures;
        // Picks out the restore failures from the critical entries, so that other critical
        // messages do not affect the count of one.
        for (const CLogCapture::Entry &entry : log.withTag(QStringLiteral("[Critical]"))) {
            if (entry.text.contains(QStringLiteral("failed to restore")))
                failures << entry.text;
        }
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures.first().contains(QString::number(second->getSpaceID())), qPrintable(failures.first()));
    }

    // A backup folder below the old Spaces folder moves along with it: copied with its subfolders
    // to a target that does not exist yet, then removed at the old place.
    void moveCopiesTheBackupFolderFromTheOldFolder()
    {
        QTemporaryDir old;
        QTemporaryDir target;
        QVERIFY(old.isValid() && target.isValid());
        const QString oldBackup = old.path() + QStringLiteral("/Backups");
        deleteSpaceWriteFile(oldBackup + QStringLiteral("/kavrimond.kmbk"), "one");
        deleteSpaceWriteFile(oldBackup + QStringLiteral("/sub/older.kmbk"), "two");
        const QString newBackup = target.path() + QStringLiteral("/NewBackups");
        CKernel::sSettings()->setSetting(CSetting::BACKUP_PATH, newBackup);

        QVERIFY(manager()->moveSpacesToDefaultSpacesPath(CPath(old.path()), CPath(oldBackup)));
        QFile copied(newBackup + QStringLiteral("/sub/older.kmbk"));
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QCOMPARE(copied.readAll(), QByteArrayLiteral("two"));
        QVERIFY(QFile::exists(newBackup + QStringLiteral("/kavrimond.kmbk")));
        QVERIFY(!QFileInfo::exists(oldBackup));
        // What lay beside the backup folder stays.
        QVERIFY(QFileInfo::exists(old.path()));
    }

    // A backup folder elsewhere was not part of the old Spaces folder, so the move succeeds while
    // leaving it in place and copying nothing from it.
    void moveLeavesABackupFolderOutsideTheOldFolder()
    {
        QTemporaryDir old;
        QTemporaryDir outside;
        QTemporaryDir target;
        deleteSpaceWriteFile(outside.path() + QStringLiteral("/keep.kmbk"), "keep");
        CKernel::sSettings()->setSetting(CSetting::BACKUP_PATH, target.path() + QStringLiteral("/B"));
        QVERIFY(manager()->moveSpacesToDefaultSpacesPath(CPath(old.path()), CPath(outside.path())));
        QVERIFY(QFile::exists(outside.path() + QStringLiteral("/keep.kmbk")));
        QVERIFY(!QFileInfo::exists(target.path() + QStringLiteral("/B/keep.kmbk")));
    }

    void moveNeverRemovesABackupFolderThatHoldsTheNewOne()
    {
        // The new backup folder inside the old one: copying and then removing
        // the old one would lose every backup.
        QTemporaryDir old;
        const QString oldBackup = old.path() + QStringLiteral("/Backups");
        deleteSpaceWriteFile(oldBackup + QStringLiteral("/kavrimond.kmbk"), "one");
        // Old and new backup folder are the same path here, the plainest case of the one holding
        // the other. The call has to succeed and leave the file alone.
        CKernel::sSettings()->setSetting(CSetting::BACKUP_PATH, oldBackup);
        QVERIFY(manager()->moveSpacesToDefaultSpacesPath(CPath(old.path()), CPath(oldBackup)));
        QVERIFY(QFile::exists(oldBackup + QStringLiteral("/kavrimond.kmbk")));
    }

    // Two situations in which removing the old backup folder would take user files with it: it is
    // the Spaces folder itself, or a Space has its root inside it. Both calls report success and
    // leave the files.
    void moveNeverRemovesTheOldSpacesFolderOrASpace()
    {
        QTemporaryDir old;
        QTemporaryDir target;
        deleteSpaceWriteFile(old.path() + QStringLiteral("/Mine/letter.txt"), "mine");
        CKernel::sSettings()->setSetting(CSetting::BACKUP_PATH, target.path() + QStringLiteral("/B"));
        // The backup setting pointed at the Spaces folder itself.
        QVERIFY(manager()->moveSpacesToDefaultSpacesPath(CPath(old.path()), CPath(old.path())));
        QVERIFY(QFile::exists(old.path() + QStringLiteral("/Mine/letter.txt")));

        // A Space still lies in the backup folder (its restore failed).
        const QString oldBackup = old.path() + QStringLiteral("/Backups");
        QSharedPointer<CSpace> inside = addSpace(CSpace::P_ACTIVE, {}, QStringLiteral("Inside"),
            CPath(oldBackup + QStringLiteral("/Inside")));
        QVERIFY(inside);
        // The check looks at this file on disk, so it holds regardless of what happens to the
        // Space's own restore during the call.
        deleteSpaceWriteFile(oldBackup + QStringLiteral("/Inside/work.txt"), "work");
        QVERIFY(manager()->moveSpacesToDefaultSpacesPath(CPath(old.path()), CPath(oldBackup)));
        QVERIFY(QFile::exists(oldBackup + QStringLiteral("/Inside/work.txt")));
    }

    // The old folder may go only after everything has arrived. One blocked entry is enough to keep
    // all of it, including kavrimond.kmbk, whose own copy has nothing in its way, and the result
    // is false.
    void moveKeepsTheOldBackupsWhenTheCopyFails()
    {
        QTemporaryDir old;
        QTemporaryDir target;
        const QString oldBackup = old.path() + QStringLiteral("/Backups");
        deleteSpaceWriteFile(oldBackup + QStringLiteral("/kavrimond.kmbk"), "one");
        deleteSpaceWriteFile(oldBackup + QStringLiteral("/other.kmbk"), "two");
        // The new folder already holds a file of that name: a copy never
        // replaces one, so that entry cannot arrive.
        const QString newBackup = target.path() + QStringLiteral("/B");
        deleteSpaceWriteFile(newBackup + QStringLiteral("/other.kmbk"), "theirs");
        CKernel::sSettings()->setSetting(CSetting::BACKUP_PATH, newBackup);
        CLogCapture log;
        QVERIFY(!manager()->moveSpacesToDefaultSpacesPath(CPath(old.path()), CPath(oldBackup)));
        // Looks for the condition among the logged ones instead of comparing the whole list, so
        // further failed conditions would not break the test.
        QVERIFY(log.assertConditions().contains(QStringLiteral("ok")));
        QVERIFY(QFile::exists(oldBackup + QStringLiteral("/kavrimond.kmbk")));
        QVERIFY(QFile::exists(oldBackup + QStringLiteral("/other.kmbk")));
        QFile theirs(newBackup + QStringLiteral("/other.kmbk"));
        QVERIFY(theirs.open(QIODevice::ReadOnly));
        QCOMPARE(theirs.readAll(), QByteArray("theirs"));
    }

    // Whether a folder for virtual Spaces is set depends on the settings, so both outcomes are
    // accepted: refusal with a logged condition, or success without a failed restore. The ordinary
    // Space keeps its phase either way.
    void moveVirtualSpacesNeedsTheirFolder()
    {
        QSharedPointer<CSpace> plain = addSpace(CSpace::P_ACTIVE, {}, QStringLiteral("Plain"));
        QVERIFY(plain);
        CLogCapture log;
        const bool result = manager()->moveVirtualSpacesToDefaultVirtualSpacesPath();
        if (CKernel::sSettings()->getVirtualSpacesPath().isEmpty()) {
            QVERIFY(!result);
            QCOMPARE(log.assertConditions(), QStringList{QStringLiteral("!newPath.isEmpty()")});
        } else {
            QVERIFY(result);
            // Only virtual Spaces are asked for.
            QVERIFY(!log.contains(QStringLiteral("failed to restore")));
        }
        QCOMPARE(plain->getPhase(), CSpace::P_ACTIVE);
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so its moc output
// has to be included below, after the full class definition.
KM_TEST_MAIN(TestDeleteSpace)
#include "tst_deletespace.moc"
