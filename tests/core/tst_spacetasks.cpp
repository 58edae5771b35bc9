/*
 * Checks when a CSpace lets its background tasks run, and how it toggles and queues them. A data
 * row can carry a function that alters a default SpaceTasksState; apply() writes the whole state
 * into the Space and the login singleton, and the test then calls the predicates, the bit array
 * methods or the scheduling methods. Results are read from schedule infos, queues and captured log
 * lines. File-system sync is a setting of the whole process, so cases without it run in a child
 * process of the same executable, switched over by an environment variable.
 */
#include <QtTest>

#include <functional>

#include <QBitArray>
#include <QProcess>
#include <QRegularExpression>

#include "RegServerCom/RegServer.h"
#include "core/KMPv3SpaceSetting.h"
#include "core/NetworkState.h"
#include "core/RescanErrorInfo.h"
#include "core/ScanJob.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/TaskQueue.h"
#include "fs/FSFilter.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/SpaceFixture.h"
#include "support/SpaceTestAccess.h"
#include "support/TaskTestUtil.h"
#include "transfer/MultiGetLogTask.h"
#include "transfer/TransferManager.h"
#include "transfer/TransferOutTask.h"
#include "support/TestMain.h"

namespace {

// Set by withoutSyncToFileSystem() for its child process and looked up there by initTestCase().
// Only its presence counts, not its value.
const char *const spaceTasksNoSyncVariable = "KM_SPACETASKS_TEST_NO_FS_SYNC";

// Asks the settings on every call instead of keeping a copy, because initTestCase() can turn the
// setting off. The row filter in addRow(), the task manager made in init() and the tests that skip
// themselves in one of the two processes depend on the current value.
bool spaceTasksSyncOn()
{
    return CKernel::sSettings()->isSyncToFileSystemSupported();
}

// Everything a runnability test looks at. The defaults make every task of an
// active, open, non-KMPv3 Space runnable.
struct SpaceTasksState
{
    CSpace::Phase phase = CSpace::P_ACTIVE;
    // Kept as an int, like errors below, so that a row can give one flag, a combination of flags
    // or a plain number. spaceTasksApply() converts both to their flag types.
    int phaseOptions = 0;
    CSpace::Mode mode = CSpace::M_Normal;
    int errors = 0;
    bool readOnly = false;
    bool enabled = true;
    bool transferEnabled = true;
    bool userDisabled = false;
    bool wipedOut = false;
    bool inboxUser = false;
    bool snapshotRequested = false;
    bool snapshotInProgress = false;
    bool readyForSnapshot = false;
    bool cleanupRequested = false;
    bool readyForCleanup = false;
    bool recoverRequested = false;
    bool readyForRecover = false;
    // True gives the server statistics a fixed non-zero set time and false gives 0, which a Space
    // with a remote ID takes as never received.
    bool statisticsKnown = true;
    // KMPv3-compatible: on the fixture's Host Server URL the Space then
    // uses KMPv3.
    bool kmpv3 = false;
    bool readConfirmations = false;
    bool readConfirmationSetting = false;
    // Bits of the Host Server status. On a KMPv3 Space the rows expect 0x80 to stop uploads and
    // 0x20 to stop downloads; uploads ignore 0x80 when the Space does not use KMPv3.
    int statusWord1 = 0;
    bool rescanError = false;
    CSpace::ScanMode scanMode = CSpace::SM_Automatic;
    bool uploadProblems = false;
    // Only rows of the process's own sync mode run (the child runs the rest).
    bool sync = true;
};

using SpaceTasksSetup = std::function<void(SpaceTasksState &)>;
using SpaceTasksTest = std::function<bool(const CSpace &)>;

// Puts the state into the Space and the login data.
void spaceTasksApply(CSpace &space, const SpaceTasksState &s)
{
    // Writes most of the state straight into the private data. No scheduling method of the Space
    // is called here, so a changed state acts on the tasks only once the test itself calls a
    // toggle or schedule method.
    CSpacePrivate &p = CSpaceTestAccess::data(space);
    p.m_Phase = s.phase;
    p.m_PhaseOptions = QFlags<CSpace::PhaseOption>(s.phaseOptions);
    p.m_Mode = s.mode;
    p.m_Errors = CSpace::Errors(s.errors);
    p.m_ReadOnly = s.readOnly;
    p.m_Enabled = s.enabled;
    p.m_TransferEnabled = s.transferEnabled;
    p.m_SnapshotRequested = s.snapshotRequested;
    p.m_SnapshotInProgress = s.snapshotInProgress;
    p.m_LogPollerReadyForSnapshot = s.readyForSnapshot;
    p.m_CleanupBlobsRequested = s.cleanupRequested;
    p.m_LogPollerReadyForCleanupBlobs = s.readyForCleanup;
    p.m_RecoverPointInTimeSnapshotRequested = s.recoverRequested;
    p.m_LogPollerReadyForRecoverPointInTimeSnapshot = s.readyForRecover;
    p.m_ServerStatistics.setSetTime(s.statisticsKnown ? 1700000000000 : 0);
    p.m_KMPv3Compatible = s.kmpv3;
    // Loads the current flags, changes the one bit in that copy and stores the result, so the
    // Space's other flags keep their values.
    p.m_Flags = p.m_Flags.load().setFlag(CSpace::SF_ReadConfirmations, s.readConfirmations);
    // Cleared on each call, because a setting left from an earlier state would keep the read
    // confirmation task runnable with its flag off.
    p.m_SharedSettings.clear();
    // The stored setting is built with false as its first argument, yet the matrix expects the
    // read confirmation task to run once it is there. The row tests the presence of a setting, not
    // an enabled one.
    if (s.readConfirmationSetting) {
        const CKMPv3SpaceSetting setting
            = CKMPv3SpaceSetting::readConfirmationEnabled(false, 0, 0, QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
        p.m_SharedSettings.insert(QStringLiteral("readConfirmationEnabled"), setting);
    }
    p.m_SpaceStatus[CSpace::SST_HostServer] = ATransfer::HostServerStatus(s.statusWord1);
    // Reset before the optional set, so that a rescan error from an earlier state cannot let the
    // scanner run during a requested snapshot.
    p.m_RescanErrors.reset();
    if (s.rescanError)
        p.m_RescanErrors.set(CRescanErrorInfo(CPath("/A"), QByteArray("e1"), CRescanErrorInfo::FileExists,
            CSpaceTestAccess::task(space, CTask::TaskSynchronizer)));
    p.m_ScanMode = int(s.scanMode);
    space.getTransferOutTask()->setHavingProblems(s.uploadProblems);
    // The login object is a singleton that outlives the Space of a single test. Both of its flags
    // are written on every call, so the default state applied in init() also undoes what the
    // previous test or row left behind.
    CRegServer *login = CRegServer::instance();
    login->setUserDisabled(s.userDisabled);
    login->setDeviceWipedOut(s.wipedOut);
    // QVERIFY returns from the function it stands in, here only this helper, so the calling test
    // goes on after a failure although the failure is recorded. As the last statement it leaves no
    // other part of the state unset.
    QVERIFY(LoginTestUtil::setInboxUser(s.inboxUser));
}

// The tests by name, with the task type whose bit getTaskRunnability gives
// for it (0 for the tests of no task).
struct SpaceTasksNamedTest
{
    SpaceTasksTest test;
    int taskType;
};

// Ties the word in a row's "test" column to the predicate to call. A row for a new predicate needs
// an entry here first, or runnabilityMatrix() fails on the missing key. The watcher, multi-get-log
// and createTransferOut entries have task type 0, so for them only the predicate is checked and
// not the bit array.
QMap<QString, SpaceTasksNamedTest> spaceTasksTests()
{
    return {
        {"archiver", {[](const CSpace &s) { return s.isArchiverRunnable(); }, CTask::TaskArchiver}},
        {"scanner", {[](const CSpace &s) { return s.isScannerRunnable(); }, CTask::TaskScanner}},
        {"watcher", {[](const CSpace &s) { return s.isWatcherRunnable(); }, 0}},
        {"synchronizer", {[](const CSpace &s) { return s.isSynchronizerRunnable(); }, CTask::TaskSynchronizer}},
        {"messageBuilder", {[](const CSpace &s) { return s.isMessageBuilderRunnable(); }, CTask::TaskMessageBuilder}},
        {"transferOut", {[](const CSpace &s) { return s.isTransferOutRunnable(); }, CTask::TaskTransferOut}},
        {"logPoller", {[](const CSpace &s) { return s.isLogPollerRunnable(); }, CTask::TaskLogPoller}},
        {"multiGetLog", {[](const CSpace &s) { return s.isMultiGetLogPollerRunnable(); }, 0}},
        {"downloader", {[](const CSpace &s) { return s.isDownloaderRunnable(); }, CTask::TaskDownloader}},
        {"snapshot", {[](const CSpace &s) { return s.isSnapshotRunnable(); }, CTask::TaskSnapshot}},
        {"offlineAvailable",
            {[](const CSpace &s) { return s.isOfflineAvailableSpaceTaskRunnable(); }, CTask::TaskOfflineAvailableSpace}},
        {"softLocking", {[](const CSpace &s) { return s.isSoftLockingRunnable(); }, CTask::TaskSoftLocking}},
        {"readConfirmation",
            {[](const CSpace &s) { return s.isReadConfirmationRunnable(); }, CTask::TaskReadConfirmation}},
        {"wipeOut", {[](const CSpace &s) { return s.isWipeOutSpaceRunnable(); }, CTask::TaskWipeOutSpace}},
        {"createTransferOut", {[](const CSpace &s) { return s.shouldCreateTransferOut(); }, 0}},
    };
}

QBitArray spaceTasksAllBits()
{
    // Every bit starts cleared. The highest index set below is 31, so CTask::NTasks must be at
    // least 32 for setBit to stay in range.
    QBitArray bits(CTask::NTasks);
    // Thirteen task types, written as numbers, so they have to agree with the values of the CTask
    // enum. cleanupBlobsKeepsItsTasks() checks thirteen types by name, and a runnable type not
    // asked for here would come back cleared and fail there.
    for (int type : {1, 4, 6, 9, 10, 13, 18, 19, 23, 25, 27, 30, 31})
        bits.setBit(type);
    return bits;
}

// The task names of the "Toggled task." trace lines, each with "+" (on) or
// "-" (off): "CMessageBuilderTask+".
QStringList spaceTasksToggles(const CLogCapture &log)
{
    // The name capture ends at the hyphen because \w does not match one, which drops the number
    // after it: "Toggled task. Task: CDownloaderTask-12 On: true" becomes "CDownloaderTask+". The
    // expression is static, so it is compiled once.
    static const QRegularExpression line(QStringLiteral("Toggled task\\. Task: (\\w+)-\\d+ On: (true|false)"));
    QStringList toggles;
    // Lines are read in the order in which they were logged, and lines that do not match are
    // passed over. The result is therefore the order of the toggles, which toggleOrders()
    // compares. It stays empty unless the log level lets debug lines through, as init() arranges.
    for (const QString &text : log.texts()) {
        const QRegularExpressionMatch m = line.match(text);
        if (m.hasMatch())
            toggles << m.captured(1) + (m.captured(2) == QLatin1String("true") ? "+" : "-");
    }
    return toggles;
}

// Records the downloads stopped per Space; installed while it lives.
class CSpaceTasksTransfers : public CTransferManager
{
public:
    // Registers itself as the transfer manager that the code under test finds. The destructor sets
    // the instance to null instead of restoring an earlier one, so two of these must not overlap,
    // and the object has to live as long as the calls it should observe.
    CSpaceTasksTransfers() { CTransferManager::setInstanceForTesting(this); }
    ~CSpaceTasksTransfers() override { CTransferManager::setInstanceForTesting(nullptr); }
    // Only notes the Space ID and does not call the base class, so nothing is really stopped. An
    // ID appears once per call, which lets a test check the number of calls too.
    void stopCurrentDownloads(quint32 spaceID) override { stopped.append(spaceID); }
    QList<quint32> stopped;
};

} // namespace

// Lets the std::function travel through QTest::addColumn and QFETCH, which store values as meta
// types. The macro has to stand at global scope, outside the unnamed namespace, and before the
// first use of the type as a column.
Q_DECLARE_METATYPE(SpaceTasksSetup)

class TestSpaceTasks : public QObject
{
    Q_OBJECT

private:
    // init() creates these four from top to bottom and cleanup() releases them from bottom to top,
    // so the fixture and its Space are gone before the task manager and the clock they were
    // created under.
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CSpaceFixture> m_Fixture;
    QSharedPointer<CSpace> m_Space;

    // Gives the Space's own task object of that type. It belongs to the Space, so the pointer must
    // not be kept beyond the test.
    CTask *task(int type) const { return CSpaceTestAccess::task(*m_Space, type); }
    // The queue in which the task waits. For a task that is not scheduled the tests expect a null
    // pointer, as toggleOrders() does for a scanner left alone.
    CTaskQueue *queueOf(int type) const { return task(type)->getCurrentScheduleInfo().getQueue(); }

    // Starts from a fresh default state on each call, so changes never add up: a second apply()
    // drops everything the first one changed. An empty function gives the plain defaults, in which
    // most tasks of a non-KMPv3 Space may run.
    void apply(const SpaceTasksSetup &setup)
    {
        SpaceTasksState state;
        if (setup)
            setup(state);
        spaceTasksApply(*m_Space, state);
    }

    // Adds a row only in the process whose sync mode it is meant for. With sync on, "scanner, no
    // sync" is left out; in the child that row is added and the rows with the default argument are
    // left out. Both processes can thus share one data function and still run different rows.
    void addRow(const char *name, const char *test, bool expected, const SpaceTasksSetup &setup = nullptr,
        bool sync = true)
    {
        if (sync != spaceTasksSyncOn())
            return;
        QTest::newRow(name) << QString::fromLatin1(test) << setup << expected;
    }

private slots:
    void initTestCase()
    {
        // Has to happen here, before any data function runs, because addRow() filters by this
        // setting and init() passes it to the task manager.
        if (qEnvironmentVariableIsSet(spaceTasksNoSyncVariable)) {
            CKernel::sSettings()->setSyncToFileSystemSupported(false);
            // withoutSyncToFileSystem() searches the child's output for this exact text as proof
            // that the switch took effect. A new wording must be changed in both places.
            qInfo("file-system sync off");
        }
    }

    // Runs before every test function and, in data-driven tests, before every row, so each row
    // gets a new Space with unscheduled tasks.
    void init()
    {
        // The clock comes first, so that whatever the fixture and the Space do with time already
        // uses it. The tests compare scheduled times for exact equality, which needs a clock that
        // does not move on between the call and the check.
        m_Clock.reset(new CFakeClock);
        // The task manager is told the sync mode of this process and has to exist before the
        // Space, whose tasks are queued in it.
        m_Tasks.reset(new CScopedTaskManager(spaceTasksSyncOn()));
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        m_Fixture.reset(new CSpaceFixture);
        QVERIFY(m_Fixture->isValid());
        m_Space = m_Fixture->addSpace(QStringLiteral("Tasks"));
        QVERIFY(m_Space);
        // Puts the defaults into the Space and, just as needed, into the login singleton, which
        // may still hold the flags of the previous test.
        apply(nullptr);
        // The toggles are traced.
        CLog::instance()->setLogLevel(CLog::LogLevelDebug);
    }

    void cleanup()
    {
        // Back to warnings before the teardown, so that the debug lines wanted for the toggles do
        // not spread beyond the test.
        CLog::instance()->setLogLevel(CLog::LogLevelWarning);
        // The test's own reference to the Space goes first, so that the fixture is not torn down
        // while this pointer still holds the Space.
        m_Space.reset();
        m_Fixture.reset();
        m_Tasks.reset();
        m_Clock.reset();
        resetTaskGates();
        // The inbox user setting is login data that outlasts the fixture. The check stands last
        // because a failing QVERIFY returns at once and would skip any release written after it.
        QVERIFY(LoginTestUtil::setInboxUser(false));
    }

    void runnabilityMatrix_data()
    {
        // Columns are the key into spaceTasksTests(), the change to the default state and the
        // expected answer. A row without a change tests the default state. Most others alter a
        // single condition, so a failing row points directly to the rule that no longer holds.
        QTest::addColumn<QString>("test");
        QTest::addColumn<SpaceTasksSetup>("setup");
        QTest::addColumn<bool>("expected");
        using S = SpaceTasksState;

        addRow("archiver", "archiver", true);
        addRow("archiver, user disabled", "archiver", false, [](S &s) { s.userDisabled = true; });
        addRow("archiver, device wiped out", "archiver", false, [](S &s) { s.wipedOut = true; });
        addRow("archiver, Space disabled", "archiver", false, [](S &s) { s.enabled = false; });
        addRow("archiver, transfers off", "archiver", false, [](S &s) { s.transferEnabled = false; });
        // The import phase is the one phase besides P_ACTIVE in which these rows expect the
        // archiver to run; unpurging, in the next row, stops it.
        addRow("archiver, import phase", "archiver", true, [](S &s) { s.phase = CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS; });
        addRow("archiver, unpurging", "archiver", false, [](S &s) { s.phase = CSpace::P_UNPURGING_SPACE_IN_FS; });
        addRow("archiver, archived mode", "archiver", false, [](S &s) { s.mode = CSpace::M_Archived; });
        addRow("archiver, snapshot in progress", "archiver", false, [](S &s) { s.snapshotInProgress = true; });
        addRow("archiver, read-only", "archiver", false, [](S &s) { s.readOnly = true; });
        addRow("archiver, path not found", "archiver", false, [](S &s) { s.errors = CSpace::E_PathNotFound; });
        addRow("archiver, disk full", "archiver", false, [](S &s) { s.errors = CSpace::E_DiskFull; });
        addRow("archiver, data volume full", "archiver", false, [](S &s) { s.errors = CSpace::E_DataVolumeFull; });
        // 0xc20 sets three error bits at once (0x800, 0x400 and 0x20). The archiver has to keep
        // running with all of them, unlike with the path and full-disk errors in the rows above.
        addRow("archiver, offline", "archiver", true, [](S &s) { s.errors = 0xc20; });
        addRow("archiver, no sync", "archiver", false, nullptr, false);

        addRow("scanner", "scanner", true);
        addRow("scanner, snapshot requested", "scanner", false, [](S &s) { s.snapshotRequested = true; });
        // A requested snapshot stops the scanner, as the row before shows, but a pending rescan
        // error outweighs the request, so the scan still takes place.
        addRow("scanner, snapshot requested, rescan error", "scanner", true, [](S &s) {
            s.snapshotRequested = true;
            s.rescanError = true;
        });
        addRow("scanner, read-only", "scanner", false, [](S &s) { s.readOnly = true; });
        addRow("scanner, no sync", "scanner", false, nullptr, false);

        addRow("watcher", "watcher", true);
        addRow("watcher, periodic mode", "watcher", false, [](S &s) { s.scanMode = CSpace::SM_Periodic; });
        // The watcher goes on during a snapshot although the archiver stops then. It does stop for
        // a full disk, for the archived mode and in a read-only Space.
        addRow("watcher, snapshot in progress", "watcher", true, [](S &s) { s.snapshotInProgress = true; });
        addRow("watcher, disk full", "watcher", false, [](S &s) { s.errors = CSpace::E_DiskFull; });
        addRow("watcher, archived mode", "watcher", false, [](S &s) { s.mode = CSpace::M_Archived; });
        addRow("watcher, read-only", "watcher", false, [](S &s) { s.readOnly = true; });
        addRow("watcher, no sync", "watcher", false, nullptr, false);

        addRow("synchronizer", "synchronizer", true);
        addRow("synchronizer, joining", "synchronizer", true, [](S &s) { s.phase = CSpace::P_JOINING; });
        // In P_CLEANUP_BLOBS the synchronizer, message builder, upload, log poller, snapshot and
        // soft locking stay runnable, while the downloader, offline-available and read
        // confirmation tasks do not. The rows for this phase are spread over the sections below.
        addRow("synchronizer, cleanup blobs", "synchronizer", true, [](S &s) { s.phase = CSpace::P_CLEANUP_BLOBS; });
        addRow("synchronizer, joining from snapshot", "synchronizer", false,
            [](S &s) { s.phase = CSpace::P_JOINING_FROM_SNAPSHOT; });
        addRow("synchronizer, recovering from snapshot", "synchronizer", false,
            [](S &s) { s.phase = CSpace::P_RECOVERING_FROM_SNAPSHOT; });
        addRow("synchronizer, unpurge", "synchronizer", false, [](S &s) { s.phase = CSpace::P_UNPURGE_SPACE_IN_FS; });
        addRow("synchronizer, pit recovered", "synchronizer", false, [](S &s) { s.phase = CSpace::P_PIT_RECOVERED; });
        addRow("synchronizer, snapshot in progress", "synchronizer", false,
            [](S &s) { s.snapshotInProgress = true; });
        addRow("synchronizer, Space disabled", "synchronizer", false, [](S &s) { s.enabled = false; });
        // Unlike the archiver, scanner and watcher, the synchronizer does not depend on
        // file-system sync. withoutSyncToFileSystem() looks for this row by name in the child's
        // output, so renaming it breaks that test.
        addRow("synchronizer, no sync", "synchronizer", true, nullptr, false);

        addRow("message builder", "messageBuilder", true);
        addRow("message builder, cleanup blobs", "messageBuilder", true,
            [](S &s) { s.phase = CSpace::P_CLEANUP_BLOBS; });
        addRow("message builder, recovery mode", "messageBuilder", false,
            [](S &s) { s.mode = CSpace::M_PointInTimeRecovery; });
        addRow("message builder, pit recovered", "messageBuilder", false,
            [](S &s) { s.phase = CSpace::P_PIT_RECOVERED; });
        addRow("message builder, transfers off", "messageBuilder", false, [](S &s) { s.transferEnabled = false; });
        addRow("message builder, no sync", "messageBuilder", true, nullptr, false);

        addRow("upload", "transferOut", true);
        addRow("upload, statistics unknown", "transferOut", false, [](S &s) { s.statisticsKnown = false; });
        // The upload must not be stopped by its own offline bit, or it could not try again. The
        // offline bits of the poll and the statistics, in the next two rows, do stop it, the
        // latter even together with the upload's own bit.
        addRow("upload, own offline bit", "transferOut", true, [](S &s) { s.errors = CSpace::E_UploadOffline; });
        addRow("upload, poll offline", "transferOut", false, [](S &s) { s.errors = CSpace::E_PollOffline; });
        addRow("upload, statistics offline", "transferOut", false,
            [](S &s) { s.errors = CSpace::E_StatisticsOffline | CSpace::E_UploadOffline; });
        addRow("upload, recovery mode", "transferOut", false, [](S &s) { s.mode = CSpace::M_PointInTimeRecovery; });
        addRow("upload, cleanup blobs", "transferOut", true, [](S &s) { s.phase = CSpace::P_CLEANUP_BLOBS; });
        // 0x38 is 0x20, 0x10 and 0x08 together, and none of them may stop an upload. The next row
        // shows that 0x80 does, and the one after it that 0x80 has no effect when the Space does
        // not use KMPv3.
        addRow("upload, KMPv3 disk and traffic flags", "transferOut", true, [](S &s) {
            s.kmpv3 = true;
            s.statusWord1 = 0x38;
        });
        addRow("upload, KMPv3 read-only on server", "transferOut", false, [](S &s) {
            s.kmpv3 = true;
            s.statusWord1 = 0x80;
        });
        addRow("upload, read-only flag without KMPv3", "transferOut", true, [](S &s) { s.statusWord1 = 0x80; });

        addRow("log poller", "logPoller", true);
        addRow("log poller, pit recovered", "logPoller", true, [](S &s) { s.phase = CSpace::P_PIT_RECOVERED; });
        addRow("log poller, cleanup blobs", "logPoller", true, [](S &s) { s.phase = CSpace::P_CLEANUP_BLOBS; });
        addRow("log poller, joining from snapshot", "logPoller", false,
            [](S &s) { s.phase = CSpace::P_JOINING_FROM_SNAPSHOT; });
        addRow("log poller, unpurge", "logPoller", false, [](S &s) { s.phase = CSpace::P_UNPURGE_SPACE_IN_FS; });
        addRow("log poller, statistics unknown", "logPoller", false, [](S &s) { s.statisticsKnown = false; });
        addRow("log poller, snapshot requested", "logPoller", true, [](S &s) { s.snapshotRequested = true; });
        // The log poller stops only when the snapshot is requested and the poller has reported
        // that it is ready. With the request alone, in the row before, it has to go on polling to
        // get to that point.
        addRow("log poller, ready for the snapshot", "logPoller", false, [](S &s) {
            s.snapshotRequested = true;
            s.readyForSnapshot = true;
        });
        addRow("log poller, recovery mode", "logPoller", true, [](S &s) { s.mode = CSpace::M_PointInTimeRecovery; });

        addRow("multi-get-log, no KMPv3", "multiGetLog", false);
        addRow("multi-get-log", "multiGetLog", true, [](S &s) { s.kmpv3 = true; });
        addRow("multi-get-log, recovery requested", "multiGetLog", true, [](S &s) {
            s.kmpv3 = true;
            s.recoverRequested = true;
        });
        addRow("multi-get-log, ready for the recovery", "multiGetLog", false, [](S &s) {
            s.kmpv3 = true;
            s.recoverRequested = true;
            s.readyForRecover = true;
        });
        // With both operations requested the recovery is looked at first. It is not ready yet, so
        // polling goes on although the clean-up is ready; with the clean-up alone, two rows
        // further down, the same ready flag stops the polling.
        addRow("multi-get-log, recovery before clean-up", "multiGetLog", true, [](S &s) {
            s.kmpv3 = true;
            s.recoverRequested = true;
            s.cleanupRequested = true;
            s.readyForCleanup = true;
        });
        addRow("multi-get-log, clean-up requested", "multiGetLog", true, [](S &s) {
            s.kmpv3 = true;
            s.cleanupRequested = true;
        });
        addRow("multi-get-log, ready for the clean-up", "multiGetLog", false, [](S &s) {
            s.kmpv3 = true;
            s.cleanupRequested = true;
            s.readyForCleanup = true;
        });
        // KMPv3 alone is not enough: unknown statistics stop the Space's log poller, and the
        // multi-Space poll has to follow it.
        addRow("multi-get-log, log poller stopped", "multiGetLog", false, [](S &s) {
            s.kmpv3 = true;
            s.statisticsKnown = false;
        });

        addRow("downloader", "downloader", true);
        // Six further phases in which downloads must go on. The phase number in the row name keeps
        // the names distinct, and the lambda captures the phase by value because it is called only
        // later, by runnabilityMatrix(), long after the loop variable is gone.
        for (CSpace::Phase phase : {CSpace::P_ACTIVE_IMPORT_SPACE_FROM_FS, CSpace::P_UNPURGING_SPACE_IN_FS,
                 CSpace::P_UNPURGING_SPACE_FROM_BACKUP, CSpace::P_JOINING_FROM_SNAPSHOT,
                 CSpace::P_RECOVERING_FROM_SNAPSHOT, CSpace::P_PIT_RECOVERED})
            addRow(qPrintable(QStringLiteral("downloader, phase %1").arg(int(phase))), "downloader", true,
                [phase](S &s) { s.phase = phase; });
        addRow("downloader, cleanup blobs", "downloader", false, [](S &s) { s.phase = CSpace::P_CLEANUP_BLOBS; });
        addRow("downloader, joining", "downloader", false, [](S &s) { s.phase = CSpace::P_JOINING; });
        addRow("downloader, data volume full", "downloader", false,
            [](S &s) { s.errors = CSpace::E_DataVolumeFull; });
        addRow("downloader, upload offline", "downloader", false, [](S &s) { s.errors = CSpace::E_UploadOffline; });
        addRow("downloader, statistics unknown", "downloader", false, [](S &s) { s.statisticsKnown = false; });
        // 0x98 is 0x80, 0x10 and 0x08 together and leaves the downloader running, while 0x20
        // alone, in the next row, stops it. The upload rows expect the reverse: 0x20 is harmless
        // there and 0x80 stops the task.
        addRow("downloader, KMPv3 read-only and disk flags", "downloader", true, [](S &s) {
            s.kmpv3 = true;
            s.statusWord1 = 0x98;
        });
        addRow("downloader, KMPv3 traffic limit", "downloader", false, [](S &s) {
            s.kmpv3 = true;
            s.statusWord1 = 0x20;
        });
        addRow("downloader, recovery mode", "downloader", true, [](S &s) { s.mode = CSpace::M_PointInTimeRecovery; });
        addRow("downloader, no sync", "downloader", true, nullptr, false);

        addRow("snapshot", "snapshot", true);
        addRow("snapshot, cleanup blobs", "snapshot", true, [](S &s) { s.phase = CSpace::P_CLEANUP_BLOBS; });
        addRow("snapshot, unpurging", "snapshot", false, [](S &s) { s.phase = CSpace::P_UNPURGING_SPACE_IN_FS; });
        addRow("snapshot, upload offline", "snapshot", false, [](S &s) { s.errors = CSpace::E_UploadOffline; });
        addRow("snapshot, statistics unknown", "snapshot", false, [](S &s) { s.statisticsKnown = false; });

        addRow("offline-available", "offlineAvailable", true);
        addRow("offline-available, inbox user", "offlineAvailable", false, [](S &s) { s.inboxUser = true; });
        addRow("offline-available, unpurging", "offlineAvailable", true,
            [](S &s) { s.phase = CSpace::P_UNPURGING_SPACE_FROM_BACKUP; });
        addRow("offline-available, pit recovered", "offlineAvailable", true,
            [](S &s) { s.phase = CSpace::P_PIT_RECOVERED; });
        // The same phase without PF_Export is runnable, as the row before shows, so it is the
        // export option that blocks the task here.
        addRow("offline-available, exporting", "offlineAvailable", false, [](S &s) {
            s.phase = CSpace::P_PIT_RECOVERED;
            s.phaseOptions = CSpace::PF_Export;
        });
        addRow("offline-available, cleanup blobs", "offlineAvailable", false,
            [](S &s) { s.phase = CSpace::P_CLEANUP_BLOBS; });
        addRow("offline-available, snapshot requested", "offlineAvailable", false,
            [](S &s) { s.snapshotRequested = true; });
        addRow("offline-available, snapshot in progress", "offlineAvailable", false,
            [](S &s) { s.snapshotInProgress = true; });
        addRow("offline-available, user disabled", "offlineAvailable", false, [](S &s) { s.userDisabled = true; });
        addRow("offline-available, transfers off", "offlineAvailable", false,
            [](S &s) { s.transferEnabled = false; });
        // In contrast to the upload, log poller, downloader and snapshot tasks, this one does not
        // wait for the server statistics.
        addRow("offline-available, statistics unknown", "offlineAvailable", true,
            [](S &s) { s.statisticsKnown = false; });

        // The default state is not KMPv3-compatible, and soft locking needs that, so here the
        // plain row is the negative one. Each of the following soft locking rows switches KMPv3 on
        // first, so that the second condition alone decides.
        addRow("soft locking, not compatible", "softLocking", false);
        addRow("soft locking", "softLocking", true, [](S &s) { s.kmpv3 = true; });
        addRow("soft locking, cleanup blobs", "softLocking", true, [](S &s) {
            s.kmpv3 = true;
            s.phase = CSpace::P_CLEANUP_BLOBS;
        });
        addRow("soft locking, snapshot in progress", "softLocking", false, [](S &s) {
            s.kmpv3 = true;
            s.snapshotInProgress = true;
        });
        addRow("soft locking, statistics unknown", "softLocking", false, [](S &s) {
            s.kmpv3 = true;
            s.statisticsKnown = false;
        });

        addRow("read confirmation", "readConfirmation", true, [](S &s) {
            s.kmpv3 = true;
            s.readConfirmations = true;
        });
        addRow("read confirmation, off without setting", "readConfirmation", false, [](S &s) { s.kmpv3 = true; });
        // With the flag off the task still has to run if the Space holds a stored read
        // confirmation setting. The row before has neither the flag nor a setting and is not
        // runnable.
        addRow("read confirmation, off with a stored setting", "readConfirmation", true, [](S &s) {
            s.kmpv3 = true;
            s.readConfirmationSetting = true;
        });
        addRow("read confirmation, cleanup blobs", "readConfirmation", false, [](S &s) {
            s.kmpv3 = true;
            s.readConfirmations = true;
            s.phase = CSpace::P_CLEANUP_BLOBS;
        });
        addRow("read confirmation, not compatible", "readConfirmation", false,
            [](S &s) { s.readConfirmations = true; });

        // Needs both the wiped-out device and the P_WIPEING_OUT phase. The next two rows take away
        // one of them each.
        addRow("wipe-out", "wipeOut", true, [](S &s) {
            s.wipedOut = true;
            s.phase = CSpace::P_WIPEING_OUT;
        });
        addRow("wipe-out, not wiped out", "wipeOut", false, [](S &s) { s.phase = CSpace::P_WIPEING_OUT; });
        addRow("wipe-out, active", "wipeOut", false, [](S &s) { s.wipedOut = true; });

        // Creating an upload needs a runnable upload task that has no problems. The rows after
        // this one remove first the second condition and then the first.
        addRow("create upload", "createTransferOut", true);
        addRow("create upload, having problems", "createTransferOut", false, [](S &s) { s.uploadProblems = true; });
        addRow("create upload, upload not runnable", "createTransferOut", false,
            [](S &s) { s.mode = CSpace::M_PointInTimeRecovery; });
    }

    // Asks the same question in two ways, through the single predicate and through
    // getTaskRunnability(), so that the two cannot drift apart unnoticed.
    void runnabilityMatrix()
    {
        QFETCH(QString, test);
        QFETCH(SpaceTasksSetup, setup);
        QFETCH(bool, expected);
        apply(setup);
        const QMap<QString, SpaceTasksNamedTest> tests = spaceTasksTests();
        // Needed before the lookup: for an unknown key QMap::value returns a default entry whose
        // std::function is empty, and calling that throws instead of giving a readable failure.
        QVERIFY2(tests.contains(test), qPrintable(test));
        const SpaceTasksNamedTest named = tests.value(test);
        QCOMPARE(named.test(*m_Space), expected);
        if (named.taskType != 0) {
            // The bit array agrees, and asks only for the bits given.
            QBitArray one(CTask::NTasks);
            one.setBit(named.taskType);
            const QBitArray result = m_Space->getTaskRunnability(one);
            QCOMPARE(result.size(), int(CTask::NTasks));
            QCOMPARE(result.testBit(named.taskType), expected);
            // Just one bit was asked for, so the count is 1 or 0. In the default state many other
            // tasks are runnable as well, and a method that reported those too would fail here
            // although the bit itself is right.
            QCOMPARE(result.count(true), expected ? 1 : 0);
        }
    }

    void withoutSyncToFileSystem()
    {
        // Keeps a process that is already the child from starting another one.
        if (qEnvironmentVariableIsSet(spaceTasksNoSyncVariable))
            QSKIP("runs in the parent only");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Added to a copy of the current environment, so the child otherwise runs under the same
        // conditions as the parent.
        env.insert(QString::fromLatin1(spaceTasksNoSyncVariable), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        // Joins standard error to standard output, so that the text searches below find a line
        // whichever of the two it was written to.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Starts the same executable again, restricted to the two test functions that have
        // something to check without sync.
        child.start(QCoreApplication::applicationFilePath(), kmTestSelfArguments({QStringLiteral("runnabilityMatrix"), QStringLiteral("scannerToggleWithoutSync")}));
        // Waits up to two minutes. A false result also covers a child that could not be started.
        QVERIFY(child.waitForFinished(120000));
        const QString output = QString::fromUtf8(child.readAll());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
        // A successful exit alone would not show that sync was off, since the tests could have
        // passed with other rows or been skipped. This line and the two PASS lines below prove the
        // mode and that the intended cases ran. The PASS texts must match Qt Test's plain text
        // output to the space.
        QVERIFY2(output.contains(QStringLiteral("file-system sync off")), qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("PASS   : TestSpaceTasks::runnabilityMatrix(synchronizer, no sync)")),
            qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("PASS   : TestSpaceTasks::scannerToggleWithoutSync()")),
            qPrintable(output));
    }

    void scannerToggleWithoutSync()
    {
        if (spaceTasksSyncOn())
            QSKIP("runs in the child only");
        CLogCapture log;
        m_Space->toggleScannerTask();
        m_Space->toggleFileSystemTasks(false);
        // Without sync neither call may log a toggle, not even one that switches a task off, and
        // there is no file cache for the Space.
        QVERIFY(spaceTasksToggles(log).isEmpty());
        QVERIFY(!m_Space->getSpaceFileCache());
    }

    void cleanupBlobsKeepsItsTasks()
    {
        // KMPv3 is on because soft locking needs it, and read confirmations are on so that the
        // phase alone can be what stops them.
        apply([](SpaceTasksState &s) {
            s.kmpv3 = true;
            s.readConfirmations = true;
            s.phase = CSpace::P_CLEANUP_BLOBS;
        });
        const QBitArray result = m_Space->getTaskRunnability(spaceTasksAllBits());
        QCOMPARE(result.size(), int(CTask::NTasks));
        // These seven are the tasks that go on in the clean-up phase; the six in the next loop are
        // not. The wipe-out task is among the six since the device is not wiped out.
        for (int type : {CTask::TaskSynchronizer, CTask::TaskDelayedSynchronizer, CTask::TaskMessageBuilder,
                 CTask::TaskTransferOut, CTask::TaskSoftLocking, CTask::TaskSnapshot, CTask::TaskLogPoller})
            QVERIFY2(result.testBit(type), qPrintable(QString::number(type)));
        for (int type : {CTask::TaskReadConfirmation, CTask::TaskArchiver, CTask::TaskScanner,
                 CTask::TaskDownloader, CTask::TaskOfflineAvailableSpace, CTask::TaskWipeOutSpace})
            QVERIFY2(!result.testBit(type), qPrintable(QString::number(type)));
        // The same Space in P_ACTIVE runs its read confirmations.
        CSpaceTestAccess::data(*m_Space).m_Phase = CSpace::P_ACTIVE;
        // Only the phase was changed since the first query, which shows that the phase, and not a
        // missing condition, held the read confirmations back.
        QVERIFY(m_Space->getTaskRunnability(spaceTasksAllBits()).testBit(CTask::TaskReadConfirmation));
    }

    void runnabilityArraysOfTheWrongSize_data()
    {
        QTest::addColumn<int>("size");
        // One below and one above the accepted size, and further down an empty array, which must
        // not be taken for "nothing asked".
        QTest::newRow("31") << 31;
        QTest::newRow("33") << 33;
        QTest::newRow("0") << 0;
    }

    void runnabilityArraysOfTheWrongSize()
    {
        QFETCH(int, size);
        CLogCapture log;
        // All bits are set, so if the size were not checked, tasks would be reported or toggled.
        QBitArray bits(size, true);
        QVERIFY(m_Space->getTaskRunnability(bits).isEmpty());
        // The capture records the text of the failed condition, so renaming the parameter in
        // CSpace changes the expected string here. After the failure the method returns an empty
        // array.
        QCOMPARE(log.assertConditions(), QStringList {QStringLiteral("toCheck.size() == CTask::NTasks")});

        log.clear();
        const QBitArray all(CTask::NTasks, true);
        // First the old array has the wrong size, then the new one. Each call must report just its
        // own condition, in this order, and return before it touches a task.
        m_Space->toggleTasksByRunnability(bits, all, false);
        m_Space->toggleTasksByRunnability(all, bits, false);
        QCOMPARE(log.assertConditions(),
            (QStringList {QStringLiteral("oldRunnability.size() == CTask::NTasks"),
                QStringLiteral("newRunnability.size() == CTask::NTasks")}));
        // Nothing was toggled.
        QVERIFY(spaceTasksToggles(log).isEmpty());
        QVERIFY(task(CTask::TaskMessageBuilder)->getCurrentScheduleInfo().isNull());
    }

    void bitsOfNoSpaceTaskAreAsserted()
    {
        // The statistics poller is a valid CTask type but not a task of the Space. Asking for it
        // gives one assertion and a cleared bit, and the message builder bit in the same array is
        // still answered.
        CLogCapture log;
        QBitArray bits(CTask::NTasks);
        bits.setBit(CTask::TaskMessageBuilder);
        bits.setBit(CTask::TaskStatisticsPoller);
        const QBitArray result = m_Space->getTaskRunnability(bits);
        QVERIFY(result.testBit(CTask::TaskMessageBuilder));
        QVERIFY(!result.testBit(CTask::TaskStatisticsPoller));
        QCOMPARE(log.assertConditions().size(), 1);

        log.clear();
        // The old array is all off, so both bits count as switched on. Only the message builder is
        // toggled; the foreign bit leads to the single assertion and no toggle line.
        m_Space->toggleTasksByRunnability(QBitArray(CTask::NTasks), bits, false);
        QCOMPARE(log.assertConditions().size(), 1);
        QCOMPARE(spaceTasksToggles(log), QStringList {QStringLiteral("CMessageBuilderTask+")});
    }

    void transferMaskIsBuiltOnce()
    {
        const QBitArray &mask = CSpace::transferRunnabilityMask();
        QCOMPARE(mask.size(), int(CTask::NTasks));
        QCOMPARE(mask.count(true), 5);
        // The five transfer task types by number, which have to agree with the CTask enum.
        // Together with the count above this excludes any other bit.
        for (int type : {6, 9, 10, 19, 25})
            QVERIFY(mask.testBit(type));
        // Compares addresses, not contents: each call must return a reference to the same object,
        // so callers can use it without building a new mask.
        QCOMPARE(&CSpace::transferRunnabilityMask(), &mask);
    }

    void togglingByRunnability()
    {
        // Has to be in place before the first toggle, so that the check for no stopped downloads
        // means something.
        CSpaceTasksTransfers transfers;
        QBitArray old(CTask::NTasks);
        QBitArray now(CTask::NTasks);
        // The downloader goes on, the message builder goes off, the upload
        // stays on (unchanged bits are not touched).
        old.setBit(CTask::TaskMessageBuilder);
        old.setBit(CTask::TaskTransferOut);
        now.setBit(CTask::TaskTransferOut);
        now.setBit(CTask::TaskDownloader);
        CLogCapture log;
        // Old is {message builder, upload} and new is {upload, downloader}. Only the two
        // differences may be toggled, and the downloader comes first in the log although the sets
        // were not filled in that order.
        m_Space->toggleTasksByRunnability(old, now, false);
        QCOMPARE(spaceTasksToggles(log),
            (QStringList {QStringLiteral("CDownloaderTask+"), QStringLiteral("CMessageBuilderTask-")}));
        QCOMPARE(queueOf(CTask::TaskDownloader), (*m_Tasks)->asapQ());
        // Its bit is set in both arrays, so the upload is not even queued: a set bit that has not
        // changed is no request to schedule the task.
        QVERIFY(task(CTask::TaskTransferOut)->getCurrentScheduleInfo().isNull());
        QVERIFY(transfers.stopped.isEmpty());

        // The downloader going off stops the running downloads at once.
        log.clear();
        // The same arrays swapped, so the downloader now goes off. Unscheduling it would not end
        // transfers already running, so the transfer manager must be told as well, once and for
        // this Space.
        m_Space->toggleTasksByRunnability(now, old, false);
        QVERIFY(task(CTask::TaskDownloader)->getCurrentScheduleInfo().isNull());
        QCOMPARE(transfers.stopped, QList<quint32> {m_Space->getSpaceID()});
    }

    void kmpv3LogPollingAsksForTheMultiSpacePoll()
    {
        CSpaceManager *manager = m_Fixture->manager();
        // 99 is just a marker that differs from 0, so that a reset of the poll time can be told
        // apart from no change.
        m_Space->setKMPv3NextPollTime(99);
        QBitArray off(CTask::NTasks);
        QBitArray on(CTask::NTasks);
        on.setBit(CTask::TaskLogPoller);

        // Going off does nothing with the flag.
        m_Space->toggleTasksByRunnability(on, off, true);
        QCOMPARE(m_Space->getKMPv3NextPollTime(), qint64(99));
        QVERIFY(manager->getMultiGetLogTask()->getCurrentScheduleInfo().isNull());

        m_Space->toggleTasksByRunnability(off, on, true);
        // A next poll time of 0 makes the Space due at once. The shared multi-get-log task goes to
        // the asap queue in place of the Space's own log poller, which stays unscheduled.
        QCOMPARE(m_Space->getKMPv3NextPollTime(), qint64(0));
        QCOMPARE(manager->getMultiGetLogTask()->getCurrentScheduleInfo().getQueue(), (*m_Tasks)->asapQ());
        QVERIFY(task(CTask::TaskLogPoller)->getCurrentScheduleInfo().isNull());

        // Without the flag the Space's own log poller is toggled.
        m_Space->toggleTasksByRunnability(off, on, false);
        QCOMPARE(queueOf(CTask::TaskLogPoller), (*m_Tasks)->asapQ());
    }

    void scheduleLogPollerRedirectsWithKMPv3()
    {
        CSpaceManager *manager = m_Fixture->manager();
        apply([](SpaceTasksState &s) { s.kmpv3 = true; });
        QVERIFY(m_Space->useKMPv3());
        m_Space->setKMPv3NextPollTime(99);
        // The caller need not know about KMPv3: the ordinary schedule method itself turns to the
        // shared task and resets the poll time.
        m_Space->scheduleLogPollerAsap();
        QCOMPARE(m_Space->getKMPv3NextPollTime(), qint64(0));
        QCOMPARE(manager->getMultiGetLogTask()->getCurrentScheduleInfo().getQueue(), (*m_Tasks)->asapQ());
        QVERIFY(task(CTask::TaskLogPoller)->getCurrentScheduleInfo().isNull());

        // With a delay, only the Space's next poll time is checked: the clock's current time plus
        // 60000 ms. The own log poller again stays unscheduled.
        m_Space->scheduleLogPoller(60000);
        QCOMPARE(m_Space->getKMPv3NextPollTime(), CClock::instance()->currentMSecsSinceEpoch() + 60000);
        QVERIFY(task(CTask::TaskLogPoller)->getCurrentScheduleInfo().isNull());

        // Without KMPv3 the Space's own task is queued.
        manager->getMultiGetLogTask()->unschedule();
        // The defaults are without KMPv3. The shared task was unscheduled just before, so if it is
        // scheduled at the end, the call below must have done it.
        apply(nullptr);
        QVERIFY(!m_Space->useKMPv3());
        m_Space->scheduleLogPoller(60000);
        QCOMPARE(queueOf(CTask::TaskLogPoller), (*m_Tasks)->terminQ());
        QVERIFY(manager->getMultiGetLogTask()->getCurrentScheduleInfo().isNull());
    }

    void schedulingAsksRunnability_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("queue");
        QTest::addColumn<SpaceTasksSetup>("blocker");

        // The row name is at the same time the key of the operation in the test function, so both
        // must be spelled alike. The blocker has to make this task unrunnable when it is applied
        // on top of the runnable state built there.
        auto row = [](const char *name, int type, const char *queue, const SpaceTasksSetup &blocker) {
            QTest::newRow(name) << type << QString::fromLatin1(name) << QString::fromLatin1(queue) << blocker;
        };
        using S = SpaceTasksState;
        const SpaceTasksSetup disabled = [](S &s) { s.enabled = false; };
        row("scheduleArchiverAsap", CTask::TaskArchiver, "asap", disabled);
        row("scheduleArchiver", CTask::TaskArchiver, "timed", disabled);
        row("scheduleScannerAsap", CTask::TaskScanner, "scan", disabled);
        row("scheduleScanner", CTask::TaskScanner, "timed", [](S &s) { s.snapshotRequested = true; });
        row("scheduleSynchronizerAsap", CTask::TaskSynchronizer, "asap", [](S &s) { s.snapshotInProgress = true; });
        row("scheduleSynchronizer", CTask::TaskSynchronizer, "timed", disabled);
        row("scheduleDelayedSynchronizerAsap", CTask::TaskDelayedSynchronizer, "asap",
            [](S &s) { s.phase = CSpace::P_JOINING_FROM_SNAPSHOT; });
        row("scheduleDelayedSynchronizer", CTask::TaskDelayedSynchronizer, "timed", disabled);
        row("scheduleMessageBuilderAsap", CTask::TaskMessageBuilder, "asap",
            [](S &s) { s.mode = CSpace::M_PointInTimeRecovery; });
        row("scheduleMessageBuilder", CTask::TaskMessageBuilder, "timed", disabled);
        row("scheduleTransferOutAsap", CTask::TaskTransferOut, "asap", [](S &s) { s.statisticsKnown = false; });
        row("scheduleTransferOut", CTask::TaskTransferOut, "timed", disabled);
        row("scheduleDownloaderAsap", CTask::TaskDownloader, "asap", [](S &s) { s.errors = CSpace::E_PollOffline; });
        row("scheduleDownloader", CTask::TaskDownloader, "timed", disabled);
        row("scheduleSnapshotAsap", CTask::TaskSnapshot, "asap", disabled);
        row("scheduleSnapshot", CTask::TaskSnapshot, "timed", [](S &s) { s.phase = CSpace::P_JOINING; });
        row("scheduleWipeOutAsap", CTask::TaskWipeOutSpace, "asap", [](S &s) { s.phase = CSpace::P_ACTIVE; });
        row("scheduleWipeOut", CTask::TaskWipeOutSpace, "timed", [](S &s) { s.phase = CSpace::P_ACTIVE; });
        row("scheduleOfflineAvailableSpaceTaskAsap", CTask::TaskOfflineAvailableSpace, "offline",
            [](S &s) { s.inboxUser = true; });
        row("scheduleOfflineAvailableSpaceTask", CTask::TaskOfflineAvailableSpace, "timed", disabled);
        row("scheduleSoftLockingTaskAsap", CTask::TaskSoftLocking, "asap",
            [](S &s) { s.snapshotInProgress = true; });
        // Works because that state holds no stored read confirmation setting; with one, the task
        // would run even with the flag off.
        row("scheduleReadConfirmationTaskAsap", CTask::TaskReadConfirmation, "asap",
            [](S &s) { s.readConfirmations = false; });
        row("scheduleReadConfirmationTask", CTask::TaskReadConfirmation, "timed",
            [](S &s) { s.phase = CSpace::P_CLEANUP_BLOBS; });
        row("scheduleLogPollerAsap", CTask::TaskLogPoller, "asap", [](S &s) { s.statisticsKnown = false; });
        row("scheduleLogPoller", CTask::TaskLogPoller, "timed", disabled);
    }

    void schedulingAsksRunnability()
    {
        QFETCH(int, type);
        QFETCH(QString, operation);
        QFETCH(QString, queue);
        QFETCH(SpaceTasksSetup, blocker);
        // Also written into the expected log texts further down as "- 5000", so the two have to
        // change together.
        const quint64 delay = 5000;
        const QMap<QString, std::function<void(CSpace &)>> operations {
            {"scheduleArchiverAsap", [](CSpace &s) { s.scheduleArchiverAsap(false); }},
            {"scheduleArchiver", [delay](CSpace &s) { s.scheduleArchiver(delay); }},
            {"scheduleScannerAsap", [](CSpace &s) { s.scheduleScannerAsap(); }},
            {"scheduleScanner", [delay](CSpace &s) { s.scheduleScanner(delay); }},
            {"scheduleSynchronizerAsap", [](CSpace &s) { s.scheduleSynchronizerAsap(); }},
            {"scheduleSynchronizer", [delay](CSpace &s) { s.scheduleSynchronizer(delay); }},
            {"scheduleDelayedSynchronizerAsap", [](CSpace &s) { s.scheduleDelayedSynchronizerAsap(); }},
            {"scheduleDelayedSynchronizer", [delay](CSpace &s) { s.scheduleDelayedSynchronizer(delay); }},
            {"scheduleMessageBuilderAsap", [](CSpace &s) { s.scheduleMessageBuilderAsap(); }},
            {"scheduleMessageBuilder", [delay](CSpace &s) { s.scheduleMessageBuilder(delay); }},
            {"scheduleTransferOutAsap", [](CSpace &s) { s.scheduleTransferOutAsap(); }},
            {"scheduleTransferOut", [delay](CSpace &s) { s.scheduleTransferOut(delay); }},
            {"scheduleDownloaderAsap", [](CSpace &s) { s.scheduleDownloaderAsap(); }},
            {"scheduleDownloader", [delay](CSpace &s) { s.scheduleDownloader(delay); }},
            {"scheduleSnapshotAsap", [](CSpace &s) { s.scheduleSnapshotAsap(); }},
            {"scheduleSnapshot", [delay](CSpace &s) { s.scheduleSnapshot(delay); }},
            {"scheduleWipeOutAsap", [](CSpace &s) { s.scheduleWipeOutAsap(); }},
            {"scheduleWipeOut", [delay](CSpace &s) { s.scheduleWipeOut(delay); }},
            {"scheduleOfflineAvailableSpaceTaskAsap", [](CSpace &s) { s.scheduleOfflineAvailableSpaceTaskAsap(); }},
            {"scheduleOfflineAvailableSpaceTask", [delay](CSpace &s) { s.scheduleOfflineAvailableSpaceTask(delay); }},
            {"scheduleSoftLockingTaskAsap", [](CSpace &s) { s.scheduleSoftLockingTaskAsap(); }},
            {"scheduleReadConfirmationTaskAsap", [](CSpace &s) { s.scheduleReadConfirmationTaskAsap(); }},
            {"scheduleReadConfirmationTask", [delay](CSpace &s) { s.scheduleReadConfirmationTask(delay); }},
            {"scheduleLogPollerAsap", [](CSpace &s) { s.scheduleLogPollerAsap(); }},
            {"scheduleLogPoller", [delay](CSpace &s) { s.scheduleLogPoller(delay); }},
        };
        // Without this check a misspelled row would call an empty std::function, which throws.
        QVERIFY(operations.contains(operation));
        // Runnable: every task of the Space may run in this state (the
        // wipe-out task only on a wiped-out device, which nothing else runs on).
        const bool wipeOut = type == CTask::TaskWipeOutSpace;
        // One state in which the task under test can run. The wipe-out task needs its own phase
        // and a wiped-out device, which would block the others, so the state depends on the row.
        const SpaceTasksSetup runnable = [wipeOut](SpaceTasksState &s) {
            s.readConfirmations = true;
            s.kmpv3 = !wipeOut;
            if (wipeOut) {
                s.wipedOut = true;
                s.phase = CSpace::P_WIPEING_OUT;
            }
        };
        // The log poller of a KMPv3 Space is polled by the multi-Space task.
        const SpaceTasksSetup ownLogPoller = [runnable, type](SpaceTasksState &s) {
            runnable(s);
            if (type == CTask::TaskLogPoller)
                s.kmpv3 = false;
        };

        // Not runnable: not queued, nothing logged.
        apply([ownLogPoller, blocker](SpaceTasksState &s) {
            ownLogPoller(s);
            blocker(s);
        });
        CLogCapture log;
        operations.value(operation)(*m_Space);
        QVERIFY(task(type)->getCurrentScheduleInfo().isNull());
        // Has to be empty at this point, because the same capture is used for the second call. The
        // one entry counted further down can then only come from the call that did schedule the
        // task.
        QVERIFY(log.withTag(QStringLiteral("[Info]")).isEmpty());

        // The same state without the blocker and the same operation again. A task that is queued
        // now shows that the blocker alone prevented it before.
        apply(ownLogPoller);
        operations.value(operation)(*m_Space);
        const CScheduleInfo info = task(type)->getCurrentScheduleInfo();
        // Translates the word in the row into a queue. Delayed tasks wait in the timed queue
        // whatever their type, whereas the scanner and the offline-available task have asap queues
        // of their own.
        const QMap<QString, CTaskQueue *> queues {{"asap", (*m_Tasks)->asapQ()}, {"timed", (*m_Tasks)->terminQ()},
            {"scan", (*m_Tasks)->scanAsapQ()}, {"offline", (*m_Tasks)->offlineAvailableAsapQ()}};
        QCOMPARE(info.getQueue(), queues.value(queue));
        if (queue == QLatin1String("timed"))
            QCOMPARE(info.getExecTime(), quint64(CClock::instance()->currentMSecsSinceEpoch()) + delay);

        // The three with a log line of their own.
        const QMap<QString, QString> infoTexts {
            {"scheduleOfflineAvailableSpaceTaskAsap", "scheduleOfflineAvailableSpaceTaskAsap"},
            {"scheduleOfflineAvailableSpaceTask", "scheduleOfflineAvailableSpaceTask - 5000"},
            {"scheduleSoftLockingTaskAsap", "scheduleSoftLockingTaskAsap"},
            {"scheduleReadConfirmationTaskAsap", "scheduleReadConfirmationTaskAsap"},
            {"scheduleReadConfirmationTask", "scheduleReadConfirmationTask - 5000"},
        };
        const QList<CLogCapture::Entry> infos = log.withTag(QStringLiteral("[Info]"));
        if (infoTexts.contains(operation)) {
            QCOMPARE(infos.size(), 1);
            QCOMPARE(infos.first().text, infoTexts.value(operation));
        } else {
            QVERIFY(infos.isEmpty());
        }
    }

    void archiverAtTheFrontUnlessItHasARescanError()
    {
        CTaskQueue *asap = (*m_Tasks)->asapQ();
        // Another task waits in the queue first.
        m_Space->scheduleMessageBuilderAsap();
        // True asks for the front of the queue. The archiver therefore overtakes the message
        // builder queued before it.
        m_Space->scheduleArchiverAsap(true);
        QCOMPARE(takeNext(asap), task(CTask::TaskArchiver));
        QCOMPARE(takeNext(asap), task(CTask::TaskMessageBuilder));
        // Taken without a perform: reset, so that they can be queued again.
        task(CTask::TaskArchiver)->unschedule();
        task(CTask::TaskMessageBuilder)->unschedule();

        // The error is recorded with the archiver as its task. From now on the same request for
        // the front puts the archiver behind the waiting message builder.
        m_Space->setRescanError(CRescanErrorInfo(
            CPath("/A/b"), QByteArray(), CRescanErrorInfo::NotAFile, task(CTask::TaskArchiver)));
        // The rescan error asked for a scan; take it out of the way.
        task(CTask::TaskScanner)->unschedule();
        m_Space->scheduleMessageBuilderAsap();
        m_Space->scheduleArchiverAsap(true);
        QCOMPARE(takeNext(asap), task(CTask::TaskMessageBuilder));
        QCOMPARE(takeNext(asap), task(CTask::TaskArchiver));
    }

    void toggleOrders_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("kmpv3");
        QTest::addColumn<QStringList>("toggles");

        // The order matters, not only the set: the test compares the lists element by element. The
        // two "all tasks" rows start with this same list.
        const QStringList transfer {"CMessageBuilderTask+", "CTransferOutTask+", "CLogPollerTask+",
            "CDownloaderTask+", "CSnapshotTask+"};
        QTest::newRow("transfer tasks") << "toggleTransferTasks" << false << transfer;
        QTest::newRow("transfer tasks, KMPv3")
            << "toggleTransferTasks" << true
            << QStringList {"CMessageBuilderTask+", "CTransferOutTask+", "CLogPollerTask-", "CDownloaderTask+",
                   "CSnapshotTask+"};
        QTest::newRow("downloader and offline-available")
            << "toggleDownloaderAndOfflineAvailableTask" << false
            << QStringList {"CDownloaderTask+", "COfflineAvailableSpaceTask+"};
        // Unscheduling gives a toggle line for every one of the five, even though none was
        // scheduled, and in an order of its own that starts with the downloader.
        QTest::newRow("unschedule transfer tasks")
            << "unscheduleTransferTasks" << false
            << QStringList {"CDownloaderTask-", "CSnapshotTask-", "CMessageBuilderTask-", "CTransferOutTask-",
                   "CLogPollerTask-"};
        QTest::newRow("file-system tasks") << "toggleFileSystemTasks" << false
                                           << QStringList {"CArchiverTask+"};
        // The snapshot appears twice, once with the transfer tasks and once after the archiver.
        // Soft locking and read confirmation are switched off because the Space is not
        // KMPv3-compatible. The scanner is missing since it starts through a scan job, which
        // toggleOrders() checks separately.
        QTest::newRow("all tasks")
            << "toggleTasks" << false
            << transfer
                + QStringList {"CSynchronizerTask+", "CDelayedSynchronizerTask+", "CArchiverTask+", "CSnapshotTask+",
                    "COfflineAvailableSpaceTask+", "CSoftLockingTask-", "CReadConfirmationTask-"};
        // Both arguments of toggleTasks() are true here. That removes only the second snapshot
        // toggle and the scan job; the snapshot toggle belonging to the transfer tasks remains.
        QTest::newRow("all tasks, keeping scanner and snapshot")
            << "toggleTasksKeeping" << false
            << transfer
                + QStringList {"CSynchronizerTask+", "CDelayedSynchronizerTask+", "CArchiverTask+",
                    "COfflineAvailableSpaceTask+", "CSoftLockingTask-", "CReadConfirmationTask-"};
    }

    void toggleOrders()
    {
        QFETCH(QString, operation);
        QFETCH(bool, kmpv3);
        QFETCH(QStringList, toggles);
        // KMPv3 is on only for one transfer row. There the Space's log poller is toggled off and
        // the shared multi-get-log task must be in the asap queue instead.
        apply([kmpv3](SpaceTasksState &s) { s.kmpv3 = kmpv3; });
        // Scanned before: the scanner gets an internal job.
        m_Space->setInitialScanned(true);
        const QMap<QString, std::function<void(CSpace &)>> operations {
            {"toggleTransferTasks", [](CSpace &s) { s.toggleTransferTasks(); }},
            {"toggleDownloaderAndOfflineAvailableTask", [](CSpace &s) { s.toggleDownloaderAndOfflineAvailableTask(); }},
            {"unscheduleTransferTasks", [](CSpace &s) { s.unscheduleTransferTasks(); }},
            {"toggleFileSystemTasks", [](CSpace &s) { s.toggleFileSystemTasks(false); }},
            {"toggleTasks", [](CSpace &s) { s.toggleTasks(false, false); }},
            {"toggleTasksKeeping", [](CSpace &s) { s.toggleTasks(true, true); }},
        };
        CLogCapture log;
        operations.value(operation)(*m_Space);
        QCOMPARE(spaceTasksToggles(log), toggles);
        // A runnable scanner is started through a scan job, not toggled.
        const bool scanner = operation == QLatin1String("toggleFileSystemTasks")
            || operation == QLatin1String("toggleTasks");
        QCOMPARE(m_Space->getCurrentScanJob().getType(), scanner ? CScanJob::ST_Internal : CScanJob::ST_None);
        QCOMPARE(queueOf(CTask::TaskScanner), scanner ? (*m_Tasks)->scanAsapQ() : nullptr);
        if (kmpv3)
            QCOMPARE(m_Fixture->manager()->getMultiGetLogTask()->getCurrentScheduleInfo().getQueue(),
                (*m_Tasks)->asapQ());
    }

    void unrunnableScannerDropsJobsAndNotifications()
    {
        // Two notifications are enough to create a scan job and queue the scanner, which gives the
        // toggle below something to clear.
        m_Space->setFSNotifications({CPath("/A"), CPath("/B")});
        QCOMPARE(queueOf(CTask::TaskScanner), (*m_Tasks)->scanAsapQ());
        QVERIFY(!m_Space->getCurrentScanJob().isNull());
        apply([](SpaceTasksState &s) { s.errors = CSpace::E_PathNotFound; });
        // The error alone changes nothing yet. This call finds the scanner unrunnable and must
        // remove the queue entry, the current, next and last jobs and the collected notifications,
        // so that no outdated scan starts later.
        m_Space->toggleScannerTask();
        QVERIFY(task(CTask::TaskScanner)->getCurrentScheduleInfo().isNull());
        QVERIFY(m_Space->getCurrentScanJob().isNull());
        QVERIFY(m_Space->getNextScanJob().isNull());
        QVERIFY(m_Space->getLastScanJob().isNull());
        QVERIFY(!m_Space->hasFSNotifications());
    }

    void initialScanNeedsTheOption()
    {
        // Never scanned: an ST_Initial job, taken only with "scan-enabled"
        // and SO_ScanOnStartUp.
        QVERIFY(!m_Space->isInitialScanned());
        // A true result also tells that the option was set in a new Space. Without it the toggle
        // must not queue the scanner, although the scanner is runnable.
        QVERIFY(m_Space->unsetScanOption(CSpace::SO_ScanOnStartUp));
        m_Space->toggleScannerTask();
        QVERIFY(task(CTask::TaskScanner)->getCurrentScheduleInfo().isNull());
        QVERIFY(m_Space->setScanOption(CSpace::SO_ScanOnStartUp));
        m_Space->toggleScannerTask();
        QCOMPARE(m_Space->getCurrentScanJob().getType(), CScanJob::ST_Initial);
        QCOMPARE(queueOf(CTask::TaskScanner), (*m_Tasks)->scanAsapQ());
    }

    void accessorsAndFlags()
    {
        QVERIFY(m_Space->getSyncCoordinator());
        QVERIFY(m_Space->getDelayedEventManager());
        QVERIFY(m_Space->getGuiEventManager());
        QVERIFY(m_Space->getArchiveCache());
        QVERIFY(m_Space->getVolumeInfo().data());
        QCOMPARE(m_Space->getFSFilter(), CFSFilter::instance());
        QCOMPARE(static_cast<CTask *>(m_Space->getTransferOutTask()), task(CTask::TaskTransferOut));
        // The file cache exists only with file-system sync; scannerToggleWithoutSync() checks the
        // other side in the child.
        QCOMPARE(m_Space->getSpaceFileCache() != nullptr, spaceTasksSyncOn());

        QVERIFY(!m_Space->isStatisticsRequestedAsap());
        m_Space->requestStatisticsAsap();
        QVERIFY(m_Space->isStatisticsRequestedAsap());

        QVERIFY(m_Space->getTransferEnabled(false));
        QVERIFY(m_Space->getTransferEnabled(true));
        // Both forms of the getter start out true. After this write the form called with true must
        // return the new value.
        QVERIFY(m_Space->setTransferStateInDB(false));
        QVERIFY(!m_Space->getTransferEnabled(true));

        // The Space holds no second copy that the test would have to update: a change on the
        // upload task is visible through the Space's own query at once.
        QVERIFY(!m_Space->isTransferOutHavingProblems());
        m_Space->getTransferOutTask()->setHavingProblems(true);
        QVERIFY(m_Space->isTransferOutHavingProblems());
    }

    void statisticsKnownForWebDAVAndUnknownRemoteID()
    {
        // Neither a WebDAV Space nor one without a remote ID ever gets
        // statistics from its server.
        CSpaceFixture::SpaceOptions options;
        // The same options object serves both Spaces, so name and URL have to be replaced before
        // the second one is added.
        options.name = QStringLiteral("Dav");
        // The 77 before the @ is the remote ID read back below. The second URL has no such part,
        // which makes it a Space without a remote ID.
        options.url = QStringLiteral("dav://77@127.0.0.1:8080/dav/space");
        QSharedPointer<CSpace> dav = m_Fixture->addSpace(options);
        QVERIFY(dav);
        QCOMPARE(dav->getRemoteSpaceID(), quint64(77));
        QVERIFY(dav->hasStatisticsRetrievedFromServer());
        options.name = QStringLiteral("NoRemote");
        options.url = QStringLiteral("km2://127.0.0.1:8080/space");
        QSharedPointer<CSpace> noRemote = m_Fixture->addSpace(options);
        QVERIFY(noRemote);
        QVERIFY(noRemote->hasStatisticsRetrievedFromServer());
        // The fixture's own Space has a remote ID: known once set.
        CSpaceTestAccess::data(*m_Space).m_ServerStatistics.setSetTime(0);
        QVERIFY(!m_Space->hasStatisticsRetrievedFromServer());
        // Any set time other than 0 counts as received, even one as small as 5; the time is not
        // compared with the clock.
        CSpaceTestAccess::data(*m_Space).m_ServerStatistics.setSetTime(5);
        QVERIFY(m_Space->hasStatisticsRetrievedFromServer());
    }
};

// Supplies main() for this test class. The .moc include after it is required because a class with
// Q_OBJECT is defined in a .cpp file, and its generated code must be compiled together with it.
KM_TEST_MAIN(TestSpaceTasks)
#include "tst_spacetasks.moc"
