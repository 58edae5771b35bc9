/*
 * Drives the phase task of the Space manager through single runs on the calling thread and checks
 * which action a Space's phase leads to, how soon the next run is due, and what server deletion,
 * un-purging, blob clean-up, invitations and automatic exports leave behind. Tests of choice and
 * timing use a recording subclass that only notes the actions; tests of the steps themselves call
 * the manager's own task against a fake host. Time comes from a fake clock that a test advances by
 * hand, so delays can be compared exactly. The registration server and the settings are reached
 * through the kernel and outlive a test's fixture, which is why init() and cleanup() reset state
 * on them by hand.
 */
#include <QtTest>

#include "RegServerCom/Invitation.h"
#include "RegServerCom/RegServer.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/SpacePhaseTask.h"
#include "core/SpacePrivate.h"
#include "db/DBLogType.h"
#include "db/DBQuery.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "support/DBFixture.h"
#include "support/FakeHostCalls.h"
#include "support/FakeHostTransfer.h"
#include "support/InvitationTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// One call of an action of the phase task.
struct PhaseTaskAction
{
    // The name given by the override that was called, such as "delete"; it has to match the action
    // column of phaseActions_data().
    QString action;
    // Filled for "delete" alone; the other overrides leave it empty.
    QString flags;
};

// Records the actions the runs choose instead of doing them.
class CRecordingPhaseTask : public CSpacePhaseTask
{
public:
    explicit CRecordingPhaseTask(CSpaceManager *manager)
        : CSpacePhaseTask(manager)
    {
    }
    // The overrides drop the Space they are given, so a record tells what was chosen but not for
    // which Space. A test that reads the list should therefore have a single Space in a phase that
    // leads to an action.
    bool performSpaceInit(QSharedPointer<CSpace>) override { return record(QStringLiteral("init")); }
    bool performRecoverPointInTimeSnapshot(QSharedPointer<CSpace>) override
    {
        return record(QStringLiteral("recover"));
    }
    bool performUnPurgeSpaceInFS(QSharedPointer<CSpace>) override { return record(QStringLiteral("unpurge")); }
    bool performCleanupBlobs(QSharedPointer<CSpace>) override { return record(QStringLiteral("cleanup")); }
    // The seven flags become one string in parameter order: "1011000" means that a, c and d were
    // true. Two arguments swapped by the caller show up as a different string as soon as their
    // values differ.
    bool performSpaceDelete(QSharedPointer<CSpace>, bool a, bool b, bool c, bool d, bool e, bool f, bool g) override
    {
        QString flags;
        for (const bool flag : {a, b, c, d, e, f, g})
            flags += flag ? QLatin1Char('1') : QLatin1Char('0');
        return record(QStringLiteral("delete"), flags);
    }

    // Grows over the runs of one task, as nothing here empties it; a test with two runs would find
    // the actions of both.
    QList<PhaseTaskAction> actions;
    // What each overridden action returns. Setting it to false before a run makes the chosen
    // action count as a failed step.
    bool result = true;

private:
    // Appends before it returns the result, so an action that is told to fail is in the list too.
    bool record(const QString &action, const QString &flags = QString())
    {
        actions.append({action, flags});
        return result;
    }
};

// Counts by Space and type together, so log rows of another type or of another Space do not
// disturb the number.
int phaseTaskLogRows(quint32 spaceID, int type)
{
    return CDBFixture::count(QStringLiteral("tbl_log"), QStringLiteral("SpaceID = %1 AND Type = %2").arg(spaceID).arg(type));
}

// Builds an invitation whose global ID and names are derived from the id, so several of them in
// one test stay distinct. The id also reappears in the recorded calls, as in
// "checkAndUpdateSpaceSettings 7".
QSharedPointer<CInvitation> phaseTaskInvitation(unsigned int id, int type = CInvitation::INV_TYPE_INVITE)
{
    const InvitationTestUtil::Elements elements{
        {QStringLiteral("GlobalSpaceID"), QStringLiteral("space-%1").arg(id)},
        {QStringLiteral("SpaceName"), QStringLiteral("Shared %1").arg(id)},
        {QStringLiteral("OriginalName"), QStringLiteral("Shared %1").arg(id)}};
    const QString url = QStringLiteral("km2://5001:pw@127.0.0.1:8080/space");
    // The key is 32 raw bytes, handed over as 44 Base64 characters.
    const QString key = QString::fromLatin1(QByteArray(32, 'k').toBase64());
    // The type only selects the builder: anything other than INV_TYPE_INVITE gives the
    // password-protected form.
    if (type == CInvitation::INV_TYPE_INVITE)
        return InvitationTestUtil::invitation(url, key, QStringLiteral("1345"), elements, id);
    return InvitationTestUtil::protectedInvitation(QStringLiteral("phase-pw"), url, key, QStringLiteral("1345"), elements, id);
}

// One perform on the calling thread, as a task thread runs it.
void phaseTaskRunOnce(CTask &task)
{
    // The order matters: prepare, enter, perform, exit. What the run left in the schedule is read
    // by the tests after this function has returned.
    task.prepareTask();
    // Held in a local so that the reference lives through the whole run and is released only after
    // exitPerform().
    const QSharedPointer<CTaskReference> reference = task.enterPerform();
    task.performTask();
    task.exitPerform();
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and again for each data row, so
// rows share no fixture. The _data functions run before init(), which means they may use constants
// but not m_Fixture or the other members below.
class TestPhaseTask : public QObject
{
    Q_OBJECT

private:
    // Created first and dropped last, so the tasks and the fixture live entirely under the fake
    // time.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    std::unique_ptr<CFakeHostTransfer> m_Host;
    // Refers to m_Host by raw pointer, so it must be destroyed before m_Host.
    std::unique_ptr<CFakeHostTransferGuard> m_HostGuard;
    // The settings reads of the invitations (no records: checked).
    std::unique_ptr<CFakeHostCalls> m_Calls;

    // Valid only between init() and cleanup(), while the fixture exists.
    CSpaceManager *manager() const { return m_Fixture->manager(); }
    CRegServer *regServer() const { return CKernel::sRegServer(); }

    // The default server version lies above 3.6.0, the first one in
    // serverDeletionUserNameByServerVersion_data() that gets a user name with the deletion. Tests
    // that care about the version pass their own.
    QSharedPointer<CSpace> addSpace(CSpace::Phase phase, const QString &name = QStringLiteral("Docs"),
        const QString &serverVersion = QStringLiteral("3.7.5"))
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        options.phase = phase;
        options.hostServerVersion = serverVersion;
        return m_Fixture->addSpace(options);
    }

    // The delay of the task's next run, from the fake clock's now.
    qint64 nextRunDelay(CTask &task) const
    {
        const CScheduleInfo info = task.getCurrentScheduleInfo();
        // Nothing is scheduled. The expected delays are positive, so -1 cannot pass for one of
        // them.
        if (info.isNull())
            return -1;
        // The cast keeps the subtraction signed: a run already overdue gives a negative number
        // instead of a huge one. A run set for 120000 ms after now gives 120000.
        return qint64(info.getExecTime()) - m_Clock->currentMSecsSinceEpoch();
    }

    // Writes the agent type and reads it back through isWebportalAgent(), so a value that the
    // settings do not recognise is noticed here. The checks return from this helper only, not from
    // the calling test. cleanup() removes the setting again.
    void setWebportal(bool on)
    {
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::AGENT_TYPE, on ? "webportal" : "client"));
        QCOMPARE(CKernel::sSettings()->isWebportalAgent(), on);
    }

private slots:
    void initTestCase()
    {
        // Done once, before the first init(), and not undone between the tests.
        CKernel::sSettings()->setIsDaemon();
    }

    // Builds the environment from the bottom up: clock, task manager, fixture, then the fakes for
    // the host. The fixture needs the manager of tasks and the clock in place, and cleanup() takes
    // things down in the reverse order.
    void init()
    {
        // The member notices answer as a delivered send; this test is about their callers.
        CRegServer::setDeviceMessageTransportForTesting(
            [](const CRegServer::DeviceMessageRequest &) { return CRegResult::Success; });
        m_Clock.reset(new CFakeClock);
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Host.reset(new CFakeHostTransfer);
        m_HostGuard.reset(new CFakeHostTransferGuard(m_Host.get()));
        m_Calls.reset(new CFakeHostCalls);
        // This memory is static and not part of a task object. Left over from an earlier test, it
        // could keep an archived Space out of the log in archivedSpacesAreLoggedOncePerRun().
        CSpacePhaseTask::resetArchivedSpacesLoggedForTesting();
        regServer()->setInvitationsForTesting({});
        // Empties the list of recorded calls as the last step, so calls caused by the set-up are
        // dropped as well and a test reads only its own.
        regServer()->takeCallsForTesting();
    }

    // Also runs after a test that stopped at a failed check, so it must not rely on how far the
    // test got.
    void cleanup()
    {
        CRegServer::setDeviceMessageTransportForTesting(nullptr);
        m_Calls.reset();
        // The guard goes before the host it points to.
        m_HostGuard.reset();
        m_Host.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
        CTask::setTasksMayStart(false);
        CSettings *settings = CKernel::sSettings();
        // These are written by single tests. Removing them, instead of writing a value back,
        // returns the next test to the defaults.
        for (const CSetting::ID id : {CSetting::AGENT_TYPE, CSetting::AUTO_ACCEPT_INVITATION, CSetting::AUTO_EXPORT_PATH,
                 CSetting::ACTIVITIES_AUTO_EXPORT_INTERVAL, CSetting::LAST_ACTIVITIES_AUTO_EXPORT_TIME})
            settings->removeSetting(id);
        regServer()->setInvitationsForTesting({});
        // The number is how many of the next calls fail. A test that ends before using up its
        // failure would pass it on to a later test; 0 disarms it.
        regServer()->setCallFailsForTesting(QStringLiteral("sendSpaceDeleted"), 0);
        regServer()->setCallFailsForTesting(QStringLiteral("sendKickUser"), 0);
        regServer()->setCallFailsForTesting(QStringLiteral("checkAndUpdateSpaceSettings"), 0);
        regServer()->setCallFailsForTesting(QStringLiteral("acceptInvitation"), 0);
        QVERIFY(LoginTestUtil::setInboxUser(false));
    }

    // ---- The phase action table -------------------------------------------------

    void phaseActions_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("flags");

        QTest::newRow("init join") << int(CSpace::P_INIT_JOIN) << "init" << "";
        QTest::newRow("init recover") << int(CSpace::P_INIT_RECOVER) << "init" << "";
        QTest::newRow("unpurge") << int(CSpace::P_UNPURGE_SPACE_IN_FS) << "unpurge" << "";
        QTest::newRow("recover delinfs") << int(CSpace::P_RECOVER_DELINFS) << "delete" << "1011000";
        QTest::newRow("recover backupfs") << int(CSpace::P_RECOVER_BACKUPFS) << "delete" << "1101000";
        QTest::newRow("left archive") << int(CSpace::P_USER_LEFT_ARCHIVE) << "delete" << "1000100";
        QTest::newRow("left archive delinfs") << int(CSpace::P_USER_LEFT_ARCHIVE_DELINFS) << "delete" << "1010100";
        QTest::newRow("cancel joining") << int(CSpace::P_CANCEL_JOINING) << "delete" << "1010100";
        QTest::newRow("keepcache backupfs") << int(CSpace::P_USER_LEFT_ARCHIVE_KEEPCACHE_BACKUPFS) << "delete" << "1100000";
        QTest::newRow("left delete") << int(CSpace::P_USER_LEFT_DELETE) << "delete" << "0000100";
        QTest::newRow("left delete delinfs") << int(CSpace::P_USER_LEFT_DELETE_DELINFS) << "delete" << "0010100";
        QTest::newRow("kicked") << int(CSpace::P_KICKED_DELETE_DELINFS) << "delete" << "0010101";
        QTest::newRow("delete server") << int(CSpace::P_DELETE_SERVER) << "delete" << "0000111";
        QTest::newRow("delete server delinfs") << int(CSpace::P_DELETE_SERVER_DELINFS) << "delete" << "0010111";
        QTest::newRow("server deleted") << int(CSpace::P_SERVER_DELETED) << "delete" << "0000101";
        QTest::newRow("server deleted delinfs") << int(CSpace::P_SERVER_DELETED_DELINFS) << "delete" << "0010101";
        QTest::newRow("pit recovered") << int(CSpace::P_PIT_RECOVERED) << "recover" << "";
        QTest::newRow("cleanup blobs") << int(CSpace::P_CLEANUP_BLOBS) << "cleanup" << "";
        // An empty action means that the task must leave the Space alone. The phase number in the
        // row name keeps these rows apart in the test output.
        for (const CSpace::Phase idle : {CSpace::P_ACTIVE, CSpace::P_JOINING, CSpace::P_RECOVERING, CSpace::P_ARCHIVED,
                 CSpace::P_USER_LEAVING_ARC, CSpace::P_SERVER_GONE, CSpace::P_WIPED_OUT, CSpace::P_UNPURGING_SPACE_IN_FS})
            QTest::newRow(qPrintable(QStringLiteral("idle %1").arg(int(idle)))) << int(idle) << "" << "";
    }

    void phaseActions()
    {
        QFETCH(int, phase);
        QFETCH(QString, action);
        QFETCH(QString, flags);
        // The only Space of the test, so whatever gets recorded belongs to this phase.
        QSharedPointer<CSpace> space = addSpace(CSpace::Phase(phase));
        QVERIFY(space);
        CRecordingPhaseTask task(manager());
        phaseTaskRunOnce(task);
        if (action.isEmpty()) {
            QVERIFY(task.actions.isEmpty());
        } else {
            // Exactly one action: a phase that ran on into a second one would fail here, even if
            // the first was right.
            QCOMPARE(task.actions.size(), 1);
            QCOMPARE(task.actions.first().action, action);
            QCOMPARE(task.actions.first().flags, flags);
        }
        // A run schedules the next one. The task is a local object, so it has to leave the
        // schedule before it goes out of scope.
        task.unschedule();
    }

    // ---- Rescheduling ---------------------------------------------------------

    void reschedulesAfterEachRun_data()
    {
        QTest::addColumn<bool>("failing");
        QTest::addColumn<bool>("webportal");
        QTest::addColumn<qint64>("delay");
        QTest::newRow("quiet") << false << false << qint64(300000);
        QTest::newRow("a failed step") << true << false << qint64(120000);
        QTest::newRow("web-portal agent") << false << true << qint64(120000);
    }

    void reschedulesAfterEachRun()
    {
        QFETCH(bool, failing);
        QFETCH(bool, webportal);
        QFETCH(qint64, delay);
        setWebportal(webportal);
        // This phase leads to a delete action, so task.result has a step to act on. With an idle
        // phase the failing row would have nothing that fails.
        QVERIFY(addSpace(CSpace::P_USER_LEFT_DELETE));
        CRecordingPhaseTask task(manager());
        task.result = !failing;
        phaseTaskRunOnce(task);
        QCOMPARE(nextRunDelay(task), delay);
        task.unschedule();
    }

    // ---- Deleting on the server -------------------------------------------------

    void serverDeletionIsAskedOnceWhenTheNoticeFails()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_DELETE_SERVER);
        QVERIFY(space);
        const quint32 id = space->getSpaceID();
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.regServerName = QStringLiteral("reg.example.org");
        bob.devices << CSpaceFixture::DeviceOptions();
        QVERIFY(m_Fixture->addMember(id, bob).userID);
        m_Host->script(QStringLiteral("deleteSpace"), true, ATransfer());
        // One failure only: the first run meets it and the second one gets through.
        regServer()->setCallFailsForTesting(QStringLiteral("sendSpaceDeleted"), 1);

        CSpacePhaseTask *task = manager()->getPhaseTask();
        phaseTaskRunOnce(*task);
        QCOMPARE(m_Host->calls(QStringLiteral("deleteSpace")).size(), 1);
        QCOMPARE(space->getDeleteState().Step, 1);
        // The phase stays as it was, and that is what makes the next run pick up this Space again.
        QCOMPARE(space->getPhase(), CSpace::P_DELETE_SERVER);
        QCOMPARE(nextRunDelay(*task), qint64(120000));

        phaseTaskRunOnce(*task);
        // The count covers both runs, so 1 means that the second run did not repeat the call.
        QCOMPARE(m_Host->calls(QStringLiteral("deleteSpace")).size(), 1);
        QCOMPARE(space->getDeleteState().Step, 3);
        QCOMPARE(space->getPhase(), CSpace::P_DELETED);
        // The manager no longer lists the Space, but the shared pointer held by the test keeps the
        // object readable.
        QVERIFY(!manager()->getAllSpaceIDs().contains(id));
        // The list was not emptied between the runs, so it holds the calls of both. A single kick
        // shows that the first run stopped before that step.
        const QStringList calls = regServer()->takeCallsForTesting();
        QVERIFY(calls.contains(QStringLiteral("sendSpaceDeleted %1 bob@reg.example.org").arg(id)));
        QCOMPARE(calls.filter(QStringLiteral("sendKickUser")).size(), 1);
        task->unschedule();
    }

    // The step after the failure is the number of steps done before the failing one. Only a
    // failure of the host call itself costs a second host call; for the later steps the counter is
    // already past it.
    void deleteStepsResume_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<int>("stepAfterFailure");
        QTest::addColumn<int>("serverCalls");
        QTest::newRow("server") << "deleteSpace" << 0 << 2;
        QTest::newRow("member notice") << "sendSpaceDeleted" << 1 << 1;
        QTest::newRow("kick") << "sendKickUser" << 2 << 1;
    }

    void deleteStepsResume()
    {
        QFETCH(QString, failing);
        QFETCH(int, stepAfterFailure);
        QFETCH(int, serverCalls);
        QSharedPointer<CSpace> space = addSpace(CSpace::P_DELETE_SERVER_DELINFS);
        QVERIFY(space);
        CSpaceFixture::MemberOptions bob;
        bob.userName = QStringLiteral("bob");
        bob.regServerName = QStringLiteral("reg.example.org");
        QVERIFY(m_Fixture->addMember(space->getSpaceID(), bob).userID);
        // The host is scripted while the registration server counts failures. Scripted answers are
        // used in order, so in this row the host first refuses and then gives the success queued
        // below.
        if (failing == QLatin1String("deleteSpace"))
            m_Host->script(QStringLiteral("deleteSpace"), false, ATransfer());
        else
            regServer()->setCallFailsForTesting(failing, 1);
        m_Host->script(QStringLiteral("deleteSpace"), true, ATransfer());

        CSpacePhaseTask *task = manager()->getPhaseTask();
        // Called directly and not through a run, so the return value and the counter can be
        // checked after each attempt.
        QVERIFY(!task->deleteSpaceOnServer(space));
        QCOMPARE(space->getDeleteState().Step, stepAfterFailure);
        QVERIFY(task->deleteSpaceOnServer(space));
        QCOMPARE(space->getDeleteState().Step, 3);
        QCOMPARE(m_Host->calls(QStringLiteral("deleteSpace")).size(), serverCalls);
        // Done: nothing is asked again.
        regServer()->takeCallsForTesting();
        // With the counter at 3 the method reports success without doing any step.
        QVERIFY(task->deleteSpaceOnServer(space));
        QVERIFY(regServer()->takeCallsForTesting().isEmpty());
        QCOMPARE(m_Host->calls(QStringLiteral("deleteSpace")).size(), serverCalls);
    }

    // The limit lies at 3.6.0: 3.5.9 is below it and must not get the user name, while 3.6.0
    // itself must.
    void serverDeletionUserNameByServerVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("named");
        QTest::newRow("3.5.9") << "3.5.9" << false;
        QTest::newRow("3.6.0") << "3.6.0" << true;
        QTest::newRow("3.7.5") << "3.7.5" << true;
    }

    void serverDeletionUserNameByServerVersion()
    {
        QFETCH(QString, version);
        QFETCH(bool, named);
        QSharedPointer<CSpace> space = addSpace(CSpace::P_DELETE_SERVER, QStringLiteral("Docs"), version);
        QVERIFY(space);
        m_Host->script(QStringLiteral("deleteSpace"), true, ATransfer());
        QVERIFY(manager()->getPhaseTask()->deleteSpaceOnServer(space));
        const QList<CFakeHostTransfer::Call> calls = m_Host->calls(QStringLiteral("deleteSpace"));
        QCOMPARE(calls.size(), 1);
        // In the recorded arguments, index 2 is the Space ID and index 3 the user name, which is
        // empty for a server below the limit.
        QCOMPARE(calls.first().arguments.value(2).toUInt(), space->getSpaceID());
        QCOMPARE(calls.first().arguments.value(3).toString(), named ? m_Fixture->userName() : QString());
    }

    // ---- Un-purging, clean-up ---------------------------------------------------

    void unpurgeNextPhase_data()
    {
        QTest::addColumn<bool>("offline");
        QTest::addColumn<bool>("backupExists");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("next");
        QTest::newRow("plain") << false << false << int(CSpace::M_Normal) << int(CSpace::P_ACTIVE);
        QTest::newRow("plain, point-in-time") << false << false << int(CSpace::M_PointInTimeRecovery)
                                              << int(CSpace::P_PIT_RECOVERED);
        QTest::newRow("offline") << true << false << int(CSpace::M_Normal) << int(CSpace::P_UNPURGING_SPACE_IN_FS);
        QTest::newRow("offline, backup") << true << true << int(CSpace::M_Normal)
                                         << int(CSpace::P_UNPURGING_SPACE_FROM_BACKUP);
        QTest::newRow("plain, backup ignored") << false << true << int(CSpace::M_Normal) << int(CSpace::P_ACTIVE);
    }

    void unpurgeNextPhase()
    {
        QFETCH(bool, offline);
        QFETCH(bool, backupExists);
        QFETCH(int, mode);
        QFETCH(int, next);
        // Must live until the call below has returned, because the folder is deleted together with
        // this object.
        QTemporaryDir backup;
        CSpaceFixture::SpaceOptions options;
        options.phase = CSpace::P_UNPURGE_SPACE_IN_FS;
        // Two options go in, and the last check expects only PF_SkipLoadSnapshot to remain: the
        // step drops the move option and must leave the other one for later phases.
        options.phaseOptions = CSpace::PF_MoveFilesFromBackupInFS | CSpace::PF_SkipLoadSnapshot;
        options.mode = CSpace::Mode(mode);
        if (offline)
            options.flags = CSpace::SF_OfflineAvailable;
        if (backupExists)
            options.columns.insert(QStringLiteral("BackupSpaceRoot"), backup.path());
        QSharedPointer<CSpace> space = m_Fixture->addSpace(options);
        QVERIFY(space);
        QVERIFY(manager()->getPhaseTask()->performUnPurgeSpaceInFS(space));
        QCOMPARE(int(space->getPhase()), next);
        QCOMPARE(space->getPhaseOptions(), QFlags<CSpace::PhaseOption>(CSpace::PF_SkipLoadSnapshot));
    }

    // The phase asks for a clean-up but the Space has no request for it any more. The task then
    // tells the server that it cancels, and the Space becomes active again.
    void withdrawnBlobCleanupIsCancelledAtOnce()
    {
        QSharedPointer<CSpace> space = addSpace(CSpace::P_CLEANUP_BLOBS);
        QVERIFY(space);
        QVERIFY(!space->isCleanupBlobsRequested());
        // A second fake, created here on top of m_Calls. It takes the calls from this point on, so
        // its list holds only what the clean-up sends.
        CFakeHostCalls server;
        CLogCapture log;
        QVERIFY(manager()->getPhaseTask()->performCleanupBlobs(space));
        QVERIFY(log.contains(QStringLiteral("canceling blob cleanup:")));
        // The server hears of the cancel; no blob list goes with it.
        QCOMPARE(server.callNames(), QStringList {QStringLiteral("compClup")});
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
    }

    // ---- Log lines --------------------------------------------------------------

    void archivedSpacesAreLoggedOncePerRun()
    {
        QSharedPointer<CSpace> archived = addSpace(CSpace::P_ARCHIVED, QStringLiteral("Old"));
        QSharedPointer<CSpace> active = addSpace(CSpace::P_ACTIVE, QStringLiteral("New"));
        QVERIFY(archived && active);
        CRecordingPhaseTask task(manager());
        const auto lines = [](const CLogCapture &log, quint32 id) {
            int count = 0;
            for (const QString &text : log.texts()) {
                // The blank after the number belongs to the search: without it, Space 1 would also
                // match the line of Space 12.
                if (text.contains(QStringLiteral("space # %1 ").arg(id)))
                    ++count;
            }
            return count;
        };
        CLogCapture log;
        phaseTaskRunOnce(task);
        QCOMPARE(lines(log, archived->getSpaceID()), 1);
        QCOMPARE(lines(log, active->getSpaceID()), 1);
        QVERIFY(log.contains(QStringLiteral("\"New\" (P_ACTIVE, ")));
        // Without this, the counts after the second run would include the lines of the first.
        log.clear();
        phaseTaskRunOnce(task);
        QCOMPARE(lines(log, archived->getSpaceID()), 0);
        QCOMPARE(lines(log, active->getSpaceID()), 1);
        task.unschedule();
    }

    // ---- Invitations -----------------------------------------------------------

    void firstRunChecksEveryInvitation()
    {
        QSharedPointer<CInvitation> checked = phaseTaskInvitation(7);
        checked->setSettingsChecked(true);
        QSharedPointer<CInvitation> unchecked = phaseTaskInvitation(8);
        regServer()->setInvitationsForTesting({checked, unchecked});
        CRecordingPhaseTask task(manager());
        // Zero lies far more than an hour before now, so the first run makes a full check.
        QCOMPARE(task.getLastSettingsCheckForTesting(), qint64(0));
        phaseTaskRunOnce(task);
        QCOMPARE(regServer()->takeCallsForTesting(),
            (QStringList{QStringLiteral("checkAndUpdateSpaceSettings 7"), QStringLiteral("checkAndUpdateSpaceSettings 8")}));
        QCOMPARE(task.getLastSettingsCheckForTesting(), m_Clock->currentMSecsSinceEpoch());

        // Within the hour only the unchecked ones.
        regServer()->setInvitationsForTesting({checked, phaseTaskInvitation(9)});
        // One millisecond short of an hour (3600000). Invitation 7 is marked as checked and is
        // left out, while 9 is new and is asked about.
        m_Clock->advance(3599999);
        phaseTaskRunOnce(task);
        QCOMPARE(regServer()->takeCallsForTesting(), QStringList{QStringLiteral("checkAndUpdateSpaceSettings 9")});
        // Now the hour is full, counted from the first run. The second run must not have moved the
        // time of the last full check, or this one would not be due yet.
        m_Clock->advance(1);
        phaseTaskRunOnce(task);
        QCOMPARE(regServer()->takeCallsForTesting().size(), 2);
        task.unschedule();
    }

    void failedSettingsCheckRetriesSooner()
    {
        // The test adds no Space, so the shorter delay can only come from the failed settings
        // check.
        regServer()->setInvitationsForTesting({phaseTaskInvitation(7)});
        regServer()->setCallFailsForTesting(QStringLiteral("checkAndUpdateSpaceSettings"), 1);
        CRecordingPhaseTask task(manager());
        phaseTaskRunOnce(task);
        QCOMPARE(nextRunDelay(task), qint64(120000));
        task.unschedule();
    }

    // An invitation is accepted only under the web-portal agent, and there only if the setting is
    // on or the user is an inbox user; a protected one is left alone. The accepted column means
    // that acceptance was tried, so it is also true in the row where it fails.
    void automaticAcceptance_data()
    {
        QTest::addColumn<bool>("webportal");
        QTest::addColumn<bool>("inbox");
        QTest::addColumn<bool>("setting");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("acceptFails");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("client, setting on") << false << false << true << int(CInvitation::INV_TYPE_INVITE) << false << false;
        QTest::newRow("portal, setting off") << true << false << false << int(CInvitation::INV_TYPE_INVITE) << false << false;
        QTest::newRow("portal, setting on") << true << false << true << int(CInvitation::INV_TYPE_INVITE) << false << true;
        QTest::newRow("portal, inbox user") << true << true << false << int(CInvitation::INV_TYPE_INVITE) << false << true;
        QTest::newRow("portal, protected") << true << false << true << int(CInvitation::INV_TYPE_PASSWORD) << false << false;
        QTest::newRow("portal, accept fails") << true << false << true << int(CInvitation::INV_TYPE_INVITE) << true << true;
    }

    void automaticAcceptance()
    {
        QFETCH(bool, webportal);
        QFETCH(bool, inbox);
        QFETCH(bool, setting);
        QFETCH(int, type);
        QFETCH(bool, acceptFails);
        QFETCH(bool, accepted);
        setWebportal(webportal);
        QVERIFY(LoginTestUtil::setInboxUser(inbox));
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::AUTO_ACCEPT_INVITATION, setting));
        // The build folder has no folder icons, and decorating a joined
        // Space's folder without them fails the join.
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false));
        regServer()->setInvitationsForTesting({phaseTaskInvitation(5, type)});
        if (acceptFails)
            regServer()->setCallFailsForTesting(QStringLiteral("acceptInvitation"), 1);
        // The recorder overrides only the phase actions, so the invitations are handled by the
        // real code of the task.
        CRecordingPhaseTask task(manager());
        CLogCapture log;
        phaseTaskRunOnce(task);
        const QStringList calls = regServer()->takeCallsForTesting();
        // The settings are checked before acceptance is considered, in each row.
        QCOMPARE(calls.first(), QStringLiteral("checkAndUpdateSpaceSettings 5"));
        QCOMPARE(calls.contains(QStringLiteral("acceptInvitation 5")), accepted);
        const bool failureLogged = log.contains(QStringLiteral("auto accept invitation failed:"));
        QCOMPARE(failureLogged, acceptFails);
        // A real acceptance joins the Space and takes the invitation out of
        // the store; one that fails keeps it for the next run.
        if (accepted)
            QCOMPARE(regServer()->getInvitationByID(5).isNull(), !acceptFails);
        if (acceptFails)
            QCOMPARE(nextRunDelay(task), qint64(120000));
        task.unschedule();
    }

    // ---- Automatic exports ------------------------------------------------------

    void failedActivitiesExportIsNotedPerSpace()
    {
        QTemporaryDir exports;
        QSharedPointer<CSpace> one = addSpace(CSpace::P_ACTIVE, QStringLiteral("One"));
        QSharedPointer<CSpace> two = addSpace(CSpace::P_ACTIVE, QStringLiteral("Two"));
        QSharedPointer<CSpace> archived = addSpace(CSpace::P_ARCHIVED, QStringLiteral("Three"));
        QVERIFY(one && two && archived);
        CSettings *settings = CKernel::sSettings();
        QVERIFY(settings->setSetting(CSetting::AUTO_EXPORT_PATH, exports.path()));
        QVERIFY(settings->setSetting(CSetting::ACTIVITIES_AUTO_EXPORT_INTERVAL, 1));
        // A last export at time 0 makes the export due on the first run.
        QVERIFY(settings->setSetting(CSetting::LAST_ACTIVITIES_AUTO_EXPORT_TIME, 0));
        // Folders where the files should go: every write fails.
        const QString today = m_Clock->now().toLocalTime().date().toString(QStringLiteral("yyyyMMdd"));
        // A folder that already has the name of the target file cannot be opened for writing,
        // whatever rights the test runs with. The name must match the exporter's pattern exactly:
        // Space name, then the local date.
        for (const QString &name : {QStringLiteral("One"), QStringLiteral("Two")})
            QVERIFY(QDir().mkpath(exports.path() + QStringLiteral("/Activities_%1_%2.csv").arg(name, today)));

        CRecordingPhaseTask task(manager());
        phaseTaskRunOnce(task);
        QCOMPARE(phaseTaskLogRows(one->getSpaceID(), CDBLogType::LT_ActivityAutoExportFailed), 1);
        QCOMPARE(phaseTaskLogRows(two->getSpaceID(), CDBLogType::LT_ActivityAutoExportFailed), 1);
        QCOMPARE(phaseTaskLogRows(archived->getSpaceID(), CDBLogType::LT_ActivityAutoExportFailed), 0);
        // The time moves on although the writes failed, so a failed export waits for the next
        // interval and does not add a row on each run.
        QCOMPARE(settings->getSettingAsInt(CSetting::LAST_ACTIVITIES_AUTO_EXPORT_TIME), m_Clock->currentMSecsSinceEpoch());

        // Not due again within the interval.
        m_Clock->advance(1000);
        phaseTaskRunOnce(task);
        QCOMPARE(phaseTaskLogRows(one->getSpaceID(), CDBLogType::LT_ActivityAutoExportFailed), 1);
        task.unschedule();
    }

    // Calls the export directly, so neither the interval nor the time of the last export needs to
    // be set.
    void activitiesExportWritesOneFilePerSpace()
    {
        QTemporaryDir exports;
        QSharedPointer<CSpace> one = addSpace(CSpace::P_ACTIVE, QStringLiteral("My Docs"));
        QVERIFY(one);
        // A range without entries writes nothing: one entry of today.
        QVERIFY(m_Fixture->db().addLog(one->getSpaceID(),
            {{QStringLiteral("Date"), m_Clock->now().date().toJulianDay()}, {QStringLiteral("Time"), 43200000}}));
        // The folder does not exist yet. The file can be opened further down only if the export
        // has created it.
        const QString folder = exports.path() + QStringLiteral("/sub");
        QVERIFY(CKernel::sSettings()->setSetting(CSetting::AUTO_EXPORT_PATH, folder));
        CSpacePhaseTask *task = manager()->getPhaseTask();
        const QSharedPointer<CTaskReference> reference = task->enterPerform();
        const bool exported = task->performAutoExport(true, false);
        // The result is kept in a local and checked after this call, because a failing QVERIFY
        // returns at once and would leave the task entered.
        task->exitPerform();
        QVERIFY(exported);
        const QString today = m_Clock->now().toLocalTime().date().toString(QStringLiteral("yyyyMMdd"));
        // The blank in the Space name goes into the file name unchanged.
        QFile file(folder + QStringLiteral("/Activities_My Docs_%1.csv").arg(today));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        // Compares only the start of the heading line, so columns added behind these two do not
        // break the test.
        QVERIFY(file.readAll().startsWith("\"Date\",\"Time\""));
        QCOMPARE(phaseTaskLogRows(one->getSpaceID(), CDBLogType::LT_ActivityAutoExportFailed), 0);
    }
};

// The test class is declared in a .cpp file, so its moc output has to be included below. Qt Test
// finds the test functions through the meta-object defined there.
KM_TEST_MAIN(TestPhaseTask)
#include "tst_phasetask.moc"
