/*
 * Drives the wipe-out of a device from its trigger to the deleted registration and checks rows,
 * folders and the server double on the way. The poller's handleWipeOut() marks the device and puts
 * its registration ID on the list of CWipeOutTask. A pass of that task moves the Spaces to
 * P_WIPEING_OUT, a CWipeOutSpaceTask per Space removes the folders and reaches P_WIPED_OUT, and a
 * later pass of the first task deletes the registration. The tests run these tasks by hand on
 * their own thread, with a fake clock for the 10000 ms between passes. The server object, its
 * list, the fault hook and the log are shared by the tests, so cleanup() has to set them back.
 */
#include <memory>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "RegServerCom/RegServer.h"
#include "RegServerCom/RegServerPollerTask.h"
#include "RegServerCom/WipeOutFSHelper.h"
#include "RegServerCom/WipeOutSpaceTask.h"
#include "RegServerCom/WipeOutTask.h"
#include "core/Space.h"
#include "core/SpaceManager.h"
#include "core/Task.h"
#include "core/TaskManager.h"
#include "db/DBAPI.h"
#include "db/DBQuery.h"
#include "fs/File.h"
#include "kernel/Kernel.h"
#include "kernel/Log.h"
#include "kernel/Logging.h"
#include "kernel/Phrase.h"
#include "kernel/Setting.h"
#include "kernel/Settings.h"
#include "misc/Path.h"
#include "sync/ArchiveManager.h"
#include "sync/FileSystemWatcher.h"
#include "support/BlockedProbe.h"
#include "support/DBFixture.h"
#include "support/DBTestUtil.h"
#include "support/LogCapture.h"
#include "support/LoginTestUtil.h"
#include "support/RegRepoFixture.h"
#include "support/RegServerDouble.h"
#include "support/SpaceFixture.h"
#include "support/TaskTestUtil.h"
#include "support/TestMain.h"

namespace {

// One run on the calling thread, as a task thread runs it.
void wipeOutTestRun(CTask &task)
{
    task.prepareTask();
    // Held in a local so that the reference lasts through performTask() and exitPerform() and is
    // released when the function returns.
    const QSharedPointer<CTaskReference> reference = task.enterPerform();
    task.performTask();
    task.exitPerform();
}

// Makes the missing parent folders and replaces an existing file. False means that a folder could
// not be made, the file did not open or the write was short.
bool wipeOutTestWrite(const QString &path, const QByteArray &content = QByteArray("wiped"))
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Files below this prefix cannot be removed while it is set, as in a folder
// the operating system refuses to change (tests run as root, where modes
// stop nothing). The test thread sets it; removals run on that thread too.
QString g_WipeOutTestBlocked;

// True makes the removal fail. The test for an empty prefix is needed because startsWith() accepts
// an empty string for any path. Callers end the prefix with '/': "root/" blocks what lies inside
// root, but neither root itself nor a neighbour such as "root-sibling".
bool wipeOutTestRemovalFault(CFile::ChangeStep step, const CPath &path)
{
    return step == CFile::CS_Remove && !g_WipeOutTestBlocked.isEmpty()
        && path.absolutePathAndName().startsWith(g_WipeOutTestBlocked);
}

// A watcher that runs until it is asked to stop.
class WipeOutTestWatcher : public CFileSystemWatcher
{
public:
    // Stops at once, so a test can tell from isRunning() whether the wipe-out asked the watcher to
    // stop.
    void shutdown(bool) override { m_Running = false; }
    bool isRunning() const override { return m_Running; }
    bool isFinished() const override { return !m_Running; }

private:
    bool m_Running = true;
};

} // namespace

class TestWipeOut : public QObject
{
    Q_OBJECT

private:
    CRegServerDouble m_Reg;
    std::unique_ptr<QTemporaryDir> m_Root;
    std::unique_ptr<CFakeClock> m_Clock;
    std::unique_ptr<CScopedTaskManager> m_Tasks;
    std::unique_ptr<CRegRepoFixture> m_Device;
    // Keyed by Space ID and kept for the length of a test, so that a task's schedule carries over
    // from one round to the next. cleanup() unschedules the tasks before it drops them.
    QHash<quint32, QSharedPointer<CWipeOutSpaceTask>> m_SpaceTasks;

    CRegServer *regServer() const { return CKernel::sRegServer(); }
    CWipeOutTask *wipeOut() const { return regServer()->wipeOutTask(); }
    CSpaceFixture &spaces() const { return m_Device->spaces(); }

    // Delay of the task's next run from the fake clock's now; -1 when none.
    qint64 nextRunDelay(const CTask &task) const
    {
        const CScheduleInfo info = task.getCurrentScheduleInfo();
        if (info.isNull())
            return -1;
        // Signed arithmetic, so a run that is already overdue gives a negative delay and not a
        // huge one.
        return qint64(info.getExecTime()) - m_Clock->currentMSecsSinceEpoch();
    }

    // A wipe-out task of the Space (the Space's own is not reachable from
    // outside; this one does the same work for the same Space).
    CTask &spaceTask(const QSharedPointer<CSpace> &space)
    {
        // This is a reference to the hash entry, which is created empty on first use, so the
        // reset() below stores the task in the map. The returned task stays valid when the hash
        // grows, because the entries hold pointers.
        QSharedPointer<CWipeOutSpaceTask> &task = m_SpaceTasks[space->getSpaceID()];
        if (!task)
            task.reset(new CWipeOutSpaceTask(space->getSpaceID()));
        return *task;
    }

    // Reads the phase from the database, where getPhase() gives that of the loaded Space object. A
    // failed query or a missing row gives -1, which equals no phase the tests expect.
    static CSpace::Phase storedPhase(quint32 spaceID)
    {
        CDBQuery row = CDBQuery::mkPrepared(QStringLiteral("SELECT Phase FROM tbl_space WHERE ID = ?"));
        row.bindValue(0, QVariant(spaceID));
        if (!row.execute() || !row.next())
            return CSpace::Phase(-1);
        CSpace::Phase phase = CSpace::P_ACTIVE;
        QFlags<CSpace::PhaseOption> options;
        // The column holds the phase and its options packed into one number, so it cannot be
        // compared with a phase directly.
        CSpace::decodePhase(row.value(0).toUInt(), phase, options);
        return phase;
    }

    // A missing row or failed query gives 0xFFFF, so a comparison with an expected flag value
    // fails instead of passing by accident.
    static uint currentFlags(quint32 registrationID)
    {
        CDBQuery row = CDBQuery::mkPrepared(QStringLiteral("SELECT Current FROM tbl_registration WHERE ID = ?"));
        row.bindValue(0, QVariant(registrationID));
        return row.execute() && row.next() ? row.value(0).toUInt() : 0xFFFF;
    }

    // Every folder a Space leaves on the device, with a file in each: its
    // root, the previous and backup roots (when asked for), its version
    // cache and its transfer folders. Empty when a file could not be made.
    QStringList fillFolders(const QSharedPointer<CSpace> &space)
    {
        // Four folders exist for any Space; the previous and backup roots below bring the list to
        // six. The version cache folder is named by the global ID in upper case, so the case has
        // to be changed here too.
        QStringList folders {space->getSpaceRoot().absolutePathAndName(),
            CKernel::sArchiveManager()
                ->getVersionCacheFolder()
                .append(CPath(QString::fromLatin1(space->getGlobalSpaceID().toUpper())))
                .absolutePathAndName(),
            CKernel::sSettings()->getLocalTransferInFolder(space->getSpaceID()).absolutePathAndName(),
            CKernel::sSettings()->getLocalTransferOutFolder(space->getSpaceID()).absolutePathAndName()};
        for (const CPath &root : {space->getPreviousSpaceRoot(), space->getBackupSpaceRoot()}) {
            if (!root.isEmpty())
                folders << root.absolutePathAndName();
        }
        for (const QString &folder : qAsConst(folders)) {
            // The file lies one level down, so a removal that does not descend into subfolders
            // would leave the folder behind.
            if (!wipeOutTestWrite(folder + QStringLiteral("/sub/file.bin")))
                return QStringList();
        }
        return folders;
    }

    // With otherRoots the row also gets a previous and a backup root, such as old-Full and
    // backup-Full for the name "Full". They are paths in the test's folder; fillFolders() creates
    // them.
    QSharedPointer<CSpace> addSpace(const QString &name, bool otherRoots)
    {
        CSpaceFixture::SpaceOptions options;
        options.name = name;
        if (otherRoots) {
            options.columns.insert(QStringLiteral("PreviousSpaceRoot"), m_Root->filePath(QStringLiteral("old-") + name));
            options.columns.insert(QStringLiteral("BackupSpaceRoot"), m_Root->filePath(QStringLiteral("backup-") + name));
        }
        return spaces().addSpace(options);
    }

    // Everything the log files below the folder hold.
    static QByteArray logLines(const CPath &folder)
    {
        // Collects all files below the folder, as the text looked for may be in any of them. Files
        // that cannot be opened are skipped, and the order of the files is not fixed, so look for
        // single lines here and not for a sequence.
        QByteArray all;
        QDirIterator it(folder.absolutePathAndName(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly))
                all += file.readAll();
        }
        return all;
    }

    // Returns the paths that are still there, in the order given, so the result can be compared
    // with the input list. exists() follows links and is false for a link whose target is gone;
    // the isSymLink() test still finds such a link.
    static QStringList existing(const QStringList &paths)
    {
        QStringList found;
        for (const QString &path : paths) {
            if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
                found << path;
        }
        return found;
    }

    // Runs the wipe-out and the Spaces' tasks, the clock moving on between
    // rounds, until the list is empty; false when it does not empty.
    bool driveToTheEnd(const QList<QSharedPointer<CSpace>> &wiped)
    {
        // A normal wipe-out needs two rounds: the first starts the Spaces and lets their tasks
        // finish, the second deletes the registration. The limit of five turns a wipe-out that
        // hangs into a failed test instead of an endless loop.
        for (int round = 0; round < 5 && wipeOut()->hasRegIDs(); ++round) {
            wipeOutTestRun(*wipeOut());
            for (const QSharedPointer<CSpace> &space : wiped)
                wipeOutTestRun(spaceTask(space));
            // Moves on by the delay after which the tasks ask to run again.
            m_Clock->advance(10000);
        }
        return !wipeOut()->hasRegIDs();
    }

    // A second registration row of this device whose wipe-out has begun:
    // its login data marks the device wiped out, it holds no device of its
    // own, and its row carries WipeOutPending. The own registration is
    // loaded again afterwards.
    quint32 addWipedRegistration()
    {
        CRegServer *rs = regServer();
        const quint32 own = rs->getRegistrationID();
        // Kept to be put back at the end, since the device ID is set to 0 on the same server
        // object while the other row is written.
        const quint64 device = rs->getRegServerDeviceID();
        const quint32 other = LoginTestUtil::storeCurrentRegistration(QStringLiteral("bob"));
        if (other == 0)
            return 0;
        // Has to come before the save, so that the stored login data of the other registration
        // names no device. The own device, 7 in these tests, then stays registered on the server
        // when that registration is wiped.
        rs->setRegServerDeviceID(0);
        const bool saved = rs->setAndSaveDeviceWipedOut(true);
        const bool flagged = CDBTestDatabase::exec(
            QStringLiteral("UPDATE tbl_registration SET Current = 4 WHERE ID = %1").arg(other));
        // Clears the mark on the loaded data before the own registration is loaded again. The
        // results of the two writes are checked after that, so the reload is tried even when one
        // of them failed.
        rs->setDeviceWipedOut(false);
        if (!LoginTestUtil::loadRegistration(own) || !saved || !flagged)
            return 0;
        rs->setRegServerDeviceID(device);
        // The row went into the list when it was marked.
        wipeOut()->removeRegID(other);
        return other;
    }

private slots:
    void initTestCase()
    {
        // The double is started once for the class; init() resets its contents for each test.
        QVERIFY2(m_Reg.start(), qPrintable(m_Reg.lastError()));
        CKernel::sSettings()->setSetting(CSetting::ENABLE_FOLDER_DECORATION, false);
    }

    void cleanupTestCase() { m_Reg.stop(); }

    void init()
    {
        QVERIFY(m_Reg.reset());
        m_Root.reset(new QTemporaryDir);
        QVERIFY(m_Root->isValid());
        m_Clock.reset(new CFakeClock);
        // The clock and the task manager are in place before the device is set up, so what the
        // device schedules goes to this test's queues and follows the fake time.
        m_Tasks.reset(new CScopedTaskManager);
        (*m_Tasks)->resetQueues();
        resetTaskGates();
        // The device ID is 7; tests look for the key "7" among the double's devices to see whether
        // the server still knows this device.
        m_Device.reset(new CRegRepoFixture(
            m_Root->filePath(QStringLiteral("device")), CRegRepoFixture::describe(m_Reg), 7));
        QVERIFY2(m_Device->setUp(), qPrintable(m_Device->lastError()));
        // The poller's note that a wipe-out was registered is static, so one left by an earlier
        // test has to be reset here.
        CRegServerPollerTask::resetWipeOutRegisteredForTesting();
        QVERIFY(m_Reg.clearJournal());
    }

    void cleanup()
    {
        // The fault hook goes first, so that the removals during the clean-up are not blocked by
        // it.
        CFile::setChangeFaultForTesting(nullptr);
        g_WipeOutTestBlocked.clear();
        for (const QSharedPointer<CWipeOutSpaceTask> &task : qAsConst(m_SpaceTasks))
            task->unschedule();
        m_SpaceTasks.clear();
        // Asks exists() first, so that cleaning up does not create a manager just to take its
        // watcher away.
        if (CSpaceManager *manager = CSpaceManager::exists() ? CSpaceManager::instance() : nullptr)
            manager->setWatcherForTesting(nullptr);
        // A test that stopped half-way may leave IDs on the list, and the next test would then
        // start with a wipe-out it did not ask for.
        for (quint32 id : wipeOut()->getRegIDs())
            wipeOut()->removeRegID(id);
        regServer()->setDeviceWipedOut(false);
        // A finished wipe-out restarts the log in the test's data folder.
        CKernel::sLogger()->stopLogging();
        // The device goes before the task manager and the clock it was set up with, and the folder
        // that holds its files goes last.
        m_Device.reset();
        m_Tasks.reset();
        m_Clock.reset();
        m_Root.reset();
        resetTaskGates();
    }

    // ---- The whole order ------------------------------------------------------------

    void wipeOutWhileSpacesAreActive()
    {
        // One Space with the two extra roots and one without, so six and four folders go through
        // the same wipe-out.
        const QSharedPointer<CSpace> full = addSpace(QStringLiteral("Full"), true);
        const QSharedPointer<CSpace> plain = addSpace(QStringLiteral("Plain"), false);
        QVERIFY(full && plain);
        const QStringList fullFolders = fillFolders(full);
        const QStringList plainFolders = fillFolders(plain);
        QCOMPARE(fullFolders.size(), 6);
        QCOMPARE(plainFolders.size(), 4);
        const quint32 own = regServer()->getRegistrationID();
        // The table must hold rows now, or the count of 0 after the first pass would prove
        // nothing.
        QVERIFY(CDBFixture::count(QStringLiteral("tbl_addressbook")) > 0);

        // Marks and lists the registration without deleting anything yet; the work starts with the
        // first pass of the task.
        QVERIFY(regServer()->pollerTask()->handleWipeOut());
        QVERIFY(regServer()->isDeviceWipedOut());
        QCOMPARE(wipeOut()->getRegIDs(), QList<quint32> {own});
        QSignalSpy finished(wipeOut(), &CWipeOutTask::doDeviceWipeOutFinished);

        // First pass: the rows are cleared and every Space starts its own wipe-out.
        wipeOutTestRun(*wipeOut());
        QCOMPARE(full->getPhase(), CSpace::P_WIPEING_OUT);
        QCOMPARE(plain->getPhase(), CSpace::P_WIPEING_OUT);
        QCOMPARE(wipeOut()->getRegIDs(), QList<quint32> {own});
        QCOMPARE(currentFlags(own), uint(CLoginData::WipeOutPending));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_addressbook")), 0);
        // The first pass must leave the folders alone. They belong to the Spaces' tasks, which may
        // still find files in use.
        QCOMPARE(existing(fullFolders + plainFolders), fullFolders + plainFolders);
        QCOMPARE(nextRunDelay(*wipeOut()), qint64(10000));
        QCOMPARE(finished.count(), 0);

        // Each Space's task removes its folders.
        wipeOutTestRun(spaceTask(full));
        wipeOutTestRun(spaceTask(plain));
        QCOMPARE(existing(fullFolders + plainFolders), QStringList());
        QCOMPARE(full->getPhase(), CSpace::P_WIPED_OUT);
        // One Space is checked through its object and the other through its row, so both the
        // loaded and the stored phase are covered.
        QCOMPARE(storedPhase(plain->getSpaceID()), CSpace::P_WIPED_OUT);

        // The next pass finishes the registration, here and on the server.
        m_Clock->advance(10000);
        wipeOutTestRun(*wipeOut());
        QVERIFY(!wipeOut()->hasRegIDs());
        QCOMPARE(finished.count(), 1);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_registration")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_space")), 0);
        // The registration is deleted on the server as well, not just in the local tables.
        QVERIFY(!m_Reg.state().value(QStringLiteral("devices")).toMap().contains(QStringLiteral("7")));

        // Nothing more to do, nothing emitted again.
        wipeOutTestRun(*wipeOut());
        QCOMPARE(finished.count(), 1);
    }

    void pollWithDeviceResetRemovesEverything()
    {
        // The log runs in the test's data folder, as the agent's does.
        QVERIFY(CKernel::sLogger()->reinitializeLogging());
        const CPath logs = CKernel::sLogger()->getLoggingDir();
        QVERIFY(logs.absolutePathAndName().startsWith(m_Root->path()));
        // Written before the wipe-out so that its absence later shows that the old log files are
        // gone.
        KM_CRITICAL << "A line before the wipe-out.";
        QVERIFY(!logLines(logs).isEmpty());
        QVERIFY(logLines(logs).contains("A line before the wipe-out."));

        const QSharedPointer<CSpace> one = addSpace(QStringLiteral("One"), true);
        const QSharedPointer<CSpace> two = addSpace(QStringLiteral("Two"), false);
        QVERIFY(one && two);
        const QStringList folders = fillFolders(one) + fillFolders(two);
        QCOMPARE(folders.size(), 10);
        // Export data belongs to no Space, so the wipe-out of the device has to empty this folder
        // itself.
        const CPath exportData = CKernel::sArchiveManager()->getLocalExportDataFolder(true);
        QVERIFY(wipeOutTestWrite(exportData.absolutePathAndName() + QStringLiteral("/export.zip")));

        // The next getMessage is answered with -24913, which the poller takes as the order to wipe
        // the device. The wipe-out thus begins with an ordinary poll and not with a direct call of
        // handleWipeOut().
        QVERIFY(m_Reg.failNext(QStringLiteral("getMessage"), -24913) > 0);
        QVERIFY(runPollerCycle(*regServer()->pollerTask()));
        QVERIFY(regServer()->isDeviceWipedOut());
        QVERIFY(driveToTheEnd({one, two}));

        QCOMPARE(existing(folders), QStringList());
        QVERIFY(!logLines(logs).contains("A line before the wipe-out."));
        QVERIFY(QDir(exportData.absolutePathAndName()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
        // The folder that held the Space roots must be empty too, not just free of the paths
        // listed before.
        QVERIFY(QDir(spaces().spacesPath().absolutePathAndName())
                    .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                    .isEmpty());
        CDBQuery count = CDBQuery::mkQuery(QStringLiteral("select count(*) from tbl_registration"));
        QVERIFY(count.execute() && count.next());
        QCOMPARE(count.value(0).toInt(), 0);
        // The log started again.
        KM_CRITICAL << "A line after the wipe-out.";
        QVERIFY(logLines(logs).contains("A line after the wipe-out."));
    }

    // ---- One Space whose folder cannot go ---------------------------------------------

    void blockedRemovalIsRetried()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Held"), false);
        QVERIFY(space);
        const QStringList folders = fillFolders(space);
        QVERIFY(!folders.isEmpty());
        QVERIFY(regServer()->pollerTask()->handleWipeOut());
        wipeOutTestRun(*wipeOut());
        QCOMPARE(space->getPhase(), CSpace::P_WIPEING_OUT);

        // The slash at the end blocks what is inside the root while the other folders of the Space
        // can still be removed.
        g_WipeOutTestBlocked = space->getSpaceRoot().absolutePathAndName() + QLatin1Char('/');
        CFile::setChangeFaultForTesting(&wipeOutTestRemovalFault);
        for (int round = 0; round < 2; ++round) {
            wipeOutTestRun(spaceTask(space));
            QCOMPARE(space->getPhase(), CSpace::P_WIPEING_OUT);
            // The root remains because its file cannot go. The other folders are gone after the
            // first round, and the second round has to cope with their absence.
            QCOMPARE(existing(folders), QStringList {space->getSpaceRoot().absolutePathAndName()});
            // A failed removal keeps the phase and asks for another run after 10000 ms, so the
            // retry needs no outside trigger.
            QCOMPARE(nextRunDelay(spaceTask(space)), qint64(10000));
            m_Clock->advance(10000);
        }
        // The registration waits for the Space.
        wipeOutTestRun(*wipeOut());
        QCOMPARE(wipeOut()->getRegIDs(), QList<quint32> {regServer()->getRegistrationID()});

        CFile::setChangeFaultForTesting(nullptr);
        wipeOutTestRun(spaceTask(space));
        QCOMPARE(space->getPhase(), CSpace::P_WIPED_OUT);
        QCOMPARE(existing(folders), QStringList());
        // -1 means that no further run is scheduled: the Space's task stops asking once the phase
        // is P_WIPED_OUT.
        QCOMPARE(nextRunDelay(spaceTask(space)), qint64(-1));
        m_Clock->advance(10000);
        wipeOutTestRun(*wipeOut());
        QVERIFY(!wipeOut()->hasRegIDs());
    }

    // ---- Registrations in the list -----------------------------------------------------

    void unmarkedRegistrationIsDropped()
    {
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Kept"), false);
        QVERIFY(space);
        const QStringList folders = fillFolders(space);
        const quint32 own = regServer()->getRegistrationID();
        const int members = CDBFixture::count(QStringLiteral("tbl_addressbook"));
        // The device's data never marked it wiped out.
        regServer()->addWipeOutRegistration(own);
        CLogCapture log;
        // Being on the list is not enough. The pass looks for the wiped-out mark in the
        // registration's data, finds none and takes the ID off the list, with folders, phase,
        // flags and address book left as they were.
        wipeOutTestRun(*wipeOut());
        QVERIFY(!wipeOut()->hasRegIDs());
        QVERIFY(log.contains(QStringLiteral("Dropped a wipe-out the registration no longer asks for.")));
        QCOMPARE(existing(folders), folders);
        QCOMPARE(space->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(currentFlags(own), uint(CLoginData::CurrentLogin));
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_addressbook")), members);
    }

    void otherRegistrationIsWipedThroughItsRows()
    {
        const QSharedPointer<CSpace> mine = addSpace(QStringLiteral("Mine"), false);
        QVERIFY(mine);
        const QStringList myFolders = fillFolders(mine);
        const quint32 own = regServer()->getRegistrationID();
        // The Spaces below belong to this registration as database rows, and no CWipeOutSpaceTask
        // is run for them. The single pass of the wipe-out task therefore has to remove their
        // folders and rows itself.
        const quint32 other = addWipedRegistration();
        QVERIFY(other != 0);
        const uint ownFlags = currentFlags(own);
        QVERIFY((ownFlags & CLoginData::WipeOutPending) == 0);
        QList<quint32> theirs;
        QStringList theirFolders;
        for (const QString &name : {QStringLiteral("Theirs"), QStringLiteral("TheirsToo")}) {
            CSpaceFixture::SpaceOptions options;
            options.name = name;
            // The rows are made without a member for the local user, since they stand for Spaces
            // of another registration.
            options.localMember = false;
            options.columns.insert(QStringLiteral("RegistrationID"), other);
            options.columns.insert(QStringLiteral("BackupSpaceRoot"), m_Root->filePath(QStringLiteral("backup-") + name));
            const quint32 id = spaces().addSpaceRow(options);
            QVERIFY(id != 0);
            theirs << id;
            // Three folders per Space: its root, its backup root and its incoming transfer folder.
            theirFolders << spaces().spacesPath().append(CPath(name)).absolutePathAndName()
                         << m_Root->filePath(QStringLiteral("backup-") + name)
                         << CKernel::sSettings()->getLocalTransferInFolder(id).absolutePathAndName();
        }
        for (const QString &folder : qAsConst(theirFolders))
            QVERIFY(wipeOutTestWrite(folder + QStringLiteral("/file.bin")));
        // One of them was half done before.
        QVERIFY(CDBAPI().wipeOutSpace(theirs.first()));

        QSignalSpy finished(wipeOut(), &CWipeOutTask::doDeviceWipeOutFinished);
        regServer()->addWipeOutRegistration(other);
        wipeOutTestRun(*wipeOut());
        QVERIFY(!wipeOut()->hasRegIDs());
        QCOMPARE(existing(theirFolders), QStringList());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_space"), QStringLiteral("RegistrationID = %1").arg(other)), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_registration"), QStringLiteral("ID = %1").arg(other)), 0);
        // The signal reports the end of the device's own wipe-out, so finishing another
        // registration must not emit it.
        QCOMPARE(finished.count(), 0);
        // The own registration is untouched, here and on the server.
        QCOMPARE(existing(myFolders), myFolders);
        QCOMPARE(mine->getPhase(), CSpace::P_ACTIVE);
        QCOMPARE(currentFlags(own), ownFlags);
        QVERIFY(m_Reg.state().value(QStringLiteral("devices")).toMap().contains(QStringLiteral("7")));
    }

    // ---- The own pass waits ------------------------------------------------------------

    void ownPassWaits_data()
    {
        QTest::addColumn<int>("running");
        QTest::addColumn<bool>("waits");
        QTest::newRow("synchronizer") << int(CTask::TaskSynchronizer) << true;
        QTest::newRow("scanner") << int(CTask::TaskScanner) << true;
        QTest::newRow("poller") << int(CTask::TaskRegServerPoller) << false;
        QTest::newRow("wipe-out of a Space") << int(CTask::TaskWipeOutSpace) << false;
        // -1 stands for the file-system watcher, which is no task and so has no task type.
        QTest::newRow("watcher") << -1 << true;
    }

    void ownPassWaits()
    {
        QFETCH(int, running);
        QFETCH(bool, waits);
        const QSharedPointer<CSpace> space = addSpace(QStringLiteral("Busy"), false);
        QVERIFY(space);
        const quint32 own = regServer()->getRegistrationID();
        QVERIFY(regServer()->pollerTask()->handleWipeOut());
        // For the watcher row the probe gets a type that plays no part, as it is never announced
        // as running.
        CProbeTask other(CTask::Task(running < 0 ? CTask::TaskCleanupArchive : running));
        if (running < 0)
            spaces().manager()->setWatcherForTesting(new WipeOutTestWatcher);
        else
            (*m_Tasks)->taskEnteredPerform(&other);

        wipeOutTestRun(*wipeOut());
        // While it waits, the pass changes neither the phase nor the flags, so the registration
        // remains usable as the current login until the other work has ended.
        QCOMPARE(space->getPhase(), waits ? CSpace::P_ACTIVE : CSpace::P_WIPEING_OUT);
        QCOMPARE(currentFlags(own), waits ? uint(CLoginData::CurrentLogin) : uint(CLoginData::WipeOutPending));
        // The delay is the same whether the pass waited or started the Spaces; in both cases it
        // has to come back.
        QCOMPARE(nextRunDelay(*wipeOut()), qint64(10000));
        // The waiting pass has already told the watcher to stop, so the next pass finds it stopped
        // without any help from the test.
        if (running < 0)
            QVERIFY(!spaces().manager()->isWatcherRunning());
        else
            (*m_Tasks)->taskExitsPerform(&other);

        m_Clock->advance(10000);
        wipeOutTestRun(*wipeOut());
        QCOMPARE(space->getPhase(), CSpace::P_WIPEING_OUT);
    }

    // ---- The file-system part ----------------------------------------------------------

    void removesTheSpaceFolders_data()
    {
        QTest::addColumn<bool>("previous");
        QTest::addColumn<bool>("backup");
        QTest::addColumn<bool>("made");
        QTest::newRow("all six") << true << true << true;
        QTest::newRow("no previous or backup root") << false << false << true;
        QTest::newRow("only a backup root") << false << true << true;
        // The folders are not made in this row. Folders that are absent count as removed, which
        // lets a wipe-out be repeated after an interruption.
        QTest::newRow("already gone") << true << true << false;
    }

    void removesTheSpaceFolders()
    {
        QFETCH(bool, previous);
        QFETCH(bool, backup);
        QFETCH(bool, made);
        // Written in lower case on purpose: the cache folder is looked for under the upper-case
        // form, and the helper has to make the same change.
        const QByteArray gid("0123456789abcdef0123456789abcdef");
        const CPath root(m_Root->filePath(QStringLiteral("root")));
        const CPath old = previous ? CPath(m_Root->filePath(QStringLiteral("previous"))) : CPath();
        const CPath copy = backup ? CPath(m_Root->filePath(QStringLiteral("backup"))) : CPath();
        QStringList folders {root.absolutePathAndName(),
            CKernel::sArchiveManager()->getVersionCacheFolder().append(CPath(QString::fromLatin1(gid.toUpper()))).absolutePathAndName(),
            CKernel::sSettings()->getLocalTransferInFolder(41).absolutePathAndName(),
            CKernel::sSettings()->getLocalTransferOutFolder(41).absolutePathAndName()};
        for (const CPath &extra : {old, copy}) {
            if (!extra.isEmpty())
                folders << extra.absolutePathAndName();
        }
        if (made) {
            for (const QString &folder : qAsConst(folders))
                QVERIFY(wipeOutTestWrite(folder + QStringLiteral("/a/b/c.bin")));
        }
        // "root-sibling" begins with the name of the root, so a removal that matched paths by
        // prefix alone would take it too.
        const QString sibling = m_Root->filePath(QStringLiteral("root-sibling/keep.bin"));
        QVERIFY(wipeOutTestWrite(sibling));
        // The helper works from plain values, with nullptr as its first argument. The ID 41 is the
        // one used for the transfer folders above, and empty paths stand for roots the Space does
        // not have.
        CWipeOutFSHelper helper(nullptr, 41, gid, root, old, copy);
        QVERIFY(helper.isRunnable());
        QVERIFY(helper.wipeOutInFS());
        QCOMPARE(existing(folders), QStringList());
        QVERIFY(QFileInfo::exists(sibling));
        // Again: nothing left to do is done.
        QVERIFY(helper.wipeOutInFS());
    }

    void everyStepIsTriedAfterAFailure()
    {
        const QByteArray gid("fedcba9876543210fedcba9876543210");
        const CPath root(m_Root->filePath(QStringLiteral("held-root")));
        const CPath copy(m_Root->filePath(QStringLiteral("held-backup")));
        const QString transferIn = CKernel::sSettings()->getLocalTransferInFolder(42).absolutePathAndName();
        for (const QString &folder : {root.absolutePathAndName(), copy.absolutePathAndName(), transferIn})
            QVERIFY(wipeOutTestWrite(folder + QStringLiteral("/f.bin")));
        // The transfer folder comes before the roots and fails.
        g_WipeOutTestBlocked = transferIn + QLatin1Char('/');
        CFile::setChangeFaultForTesting(&wipeOutTestRemovalFault);
        CWipeOutFSHelper helper(nullptr, 42, gid, root, CPath(), copy);
        // The result is false because of the transfer folder, yet both roots are gone: a failure
        // is remembered while the remaining steps still run.
        QVERIFY(!helper.wipeOutInFS());
        QCOMPARE(existing({transferIn, root.absolutePathAndName(), copy.absolutePathAndName()}),
            QStringList {transferIn});
        CFile::setChangeFaultForTesting(nullptr);
        // With the fault removed, a second call of the same helper finishes what was left and
        // reports success.
        QVERIFY(helper.wipeOutInFS());
    }

    void invalidSubjectIsRefused()
    {
        CLogCapture log;
        // A Space ID of 0, an empty global ID and a registration ID of 0 are each refused with a
        // logged assertion. The list below names the failed conditions in the order of these three
        // calls.
        QVERIFY(!CWipeOutFSHelper(nullptr, 0, "ABC", CPath(), CPath(), CPath()).wipeOutInFS());
        QVERIFY(!CWipeOutFSHelper(nullptr, 3, QByteArray(), CPath(), CPath(), CPath()).wipeOutInFS());
        QVERIFY(!wipeOut()->processWipeOut(0));
        QCOMPARE(log.assertConditions(),
            (QStringList {QStringLiteral("m_SpaceID"), QStringLiteral("!m_GlobalSpaceID.isEmpty()"), QStringLiteral("regID")}));
    }

    // ---- Removals that must not reach further ------------------------------------------

    void linkInsideTheSpaceKeepsItsTarget()
    {
        // Lies outside the folders handed to the helper and is reached through links alone, so its
        // file shows whether a removal followed one.
        const QString outside = m_Root->filePath(QStringLiteral("outside"));
        QVERIFY(wipeOutTestWrite(outside + QStringLiteral("/precious.bin")));
        const CPath root(m_Root->filePath(QStringLiteral("linked-root")));
        QVERIFY(wipeOutTestWrite(root.absolutePathAndName() + QStringLiteral("/own.bin")));
        // One link to a folder and one to a file, as a removal may treat the two differently. Both
        // have to go as links, without touching what they point to.
        QVERIFY(QFile::link(outside, root.absolutePathAndName() + QStringLiteral("/to-outside")));
        QVERIFY(QFile::link(outside + QStringLiteral("/precious.bin"), root.absolutePathAndName() + QStringLiteral("/file-link")));
        // A root that is itself a link goes as a link.
        const CPath linkedRoot(m_Root->filePath(QStringLiteral("root-link")));
        QVERIFY(QFile::link(outside, linkedRoot.absolutePathAndName()));

        CWipeOutFSHelper helper(nullptr, 43, "00112233445566778899aabbccddeeff", root, CPath(), linkedRoot);
        QVERIFY(helper.wipeOutInFS());
        QCOMPARE(existing({root.absolutePathAndName(), linkedRoot.absolutePathAndName()}), QStringList());
        QVERIFY(QFileInfo(outside + QStringLiteral("/precious.bin")).isFile());
    }

    void protectedRootsStay_data()
    {
        QTest::addColumn<QString>("which");
        QTest::newRow("data folder") << "data";
        QTest::newRow("agent home") << "agent";
        QTest::newRow("home folder") << "home";
        QTest::newRow("parent of the data folder") << "parent";
        QTest::newRow("link to the data folder") << "link";
        QTest::newRow("relative path") << "relative";
    }

    void protectedRootsStay()
    {
        QFETCH(QString, which);
        CSettings *settings = CKernel::sSettings();
        const CPath data = settings->getDataPath();
        QVERIFY(data.absolutePathAndName().startsWith(m_Root->path()));
        // A file in the data folder shows that the contents were kept, which the folder's mere
        // existence would not.
        const QString sentinel = data.absolutePathAndName() + QStringLiteral("/sentinel.bin");
        QVERIFY(wipeOutTestWrite(sentinel));
        CPath root;
        if (which == QLatin1String("data")) {
            root = data;
        } else if (which == QLatin1String("agent")) {
            root = settings->getSettingAsCPath(CSetting::KAVRIMOND_HOME);
        } else if (which == QLatin1String("home")) {
            root = CPath(QDir::homePath());
        } else if (which == QLatin1String("parent")) {
            root = data.parent();
        } else if (which == QLatin1String("link")) {
            // The link has a harmless path of its own; it is protected because of where it leads,
            // so the check must resolve it first.
            root = CPath(m_Root->filePath(QStringLiteral("data-link")));
            QVERIFY(QFile::link(data.absolutePathAndName(), root.absolutePathAndName()));
        } else {
            root = CPath(QStringLiteral("data"));
        }
        // Must come before the helper runs. QVERIFY leaves the test when it fails, so
        // wipeOutInFS() is not reached with a real folder such as the home folder unless that
        // folder is known to be protected.
        QVERIFY(CWipeOutFSHelper::isProtectedFolder(root));
        const QString kept = root.absolutePathAndName();
        CLogCapture log;
        CWipeOutFSHelper helper(nullptr, 44, "ffeeddccbbaa99887766554433221100", root, CPath(), CPath());
        // A protected root is skipped with a log line and still counts as done. If it counted as a
        // failure, the Space would be retried without end and the registration could not be
        // finished.
        QVERIFY(helper.wipeOutInFS());
        QVERIFY(log.contains(QStringLiteral("Left a protected folder in place during the wipe-out.")));
        QVERIFY(QFileInfo(sentinel).isFile());
        // A relative path depends on the current folder, where nothing called "data" has to exist,
        // so this row is left out.
        if (which != QLatin1String("relative"))
            QVERIFY(QFileInfo::exists(kept));
        QVERIFY(CDBFixture::count(QStringLiteral("tbl_registration")) > 0);
        QVERIFY(CWipeOutFSHelper::isProtectedFolder(CPath(QStringLiteral("/"))));
        // The opposite case: a folder inside the Spaces folder must not be protected, or no Space
        // could be removed.
        QVERIFY(!CWipeOutFSHelper::isProtectedFolder(spaces().spacesPath().append(CPath(QStringLiteral("Any")))));
    }

    void spaceRootEqualToTheDataFolderSurvives()
    {
        CSpaceFixture::SpaceOptions options;
        options.name = QStringLiteral("Data");
        // The Space's root is the data folder itself, so removing the root in the usual way would
        // take the device's own data with it.
        options.root = spaces().dataPath();
        const QSharedPointer<CSpace> space = spaces().addSpace(options);
        QVERIFY(space);
        const QString sentinel = spaces().dataPath().absolutePathAndName() + QStringLiteral("/sentinel.bin");
        QVERIFY(wipeOutTestWrite(sentinel));
        QVERIFY(regServer()->pollerTask()->handleWipeOut());
        QVERIFY(driveToTheEnd({space}));
        QVERIFY(QFileInfo(sentinel).isFile());
        // The database beside it still answers: the registration went through it.
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_registration")), 0);
    }

    // ---- A restart in the middle -------------------------------------------------------

    // The child starts a wipe-out, runs its first pass and is killed. This
    // process then opens the same folders as an agent does at start-up,
    // before anyone logs in: the stored rows bring the wipe-out back, and it
    // finishes.
    void resumesAfterAKillBeforeAnyLogin()
    {
        const QString folder = m_Root->filePath(QStringLiteral("crash"));
        QVERIFY(QDir().mkpath(folder));
        QMap<QByteArray, QByteArray> facts;
        QString error;
        // Returns the facts the child reported before it was killed: the registration ID and,
        // separated by a comma, the roots of its two Spaces.
        QVERIFY2(killProbeWhenBlocked(QStringLiteral("wipeoutprobe"), {folder}, m_Root->path(), facts, &error),
            qPrintable(error));
        const quint32 registrationID = facts.value("REGID").toUInt();
        const QStringList roots = QString::fromUtf8(facts.value("ROOTS")).split(QLatin1Char(','));
        QVERIFY(registrationID != 0);
        QCOMPARE(roots.size(), 2);
        // Both roots must have survived the first pass, so that their removal can be credited to
        // the resumed wipe-out.
        QCOMPARE(existing(roots), roots);

        // The fixture of init() has its own database and settings; it has to be gone before the
        // child's are opened in the same process.
        m_Device.reset();
        QVERIFY(!LoginTestUtil::initSettingsIn(folder).isEmpty());
        const QString device = QDir(folder).filePath(QStringLiteral("device"));
        CDBFixture db(QDir(device).filePath(QStringLiteral("db")));
        // Makes sure that the child's database was opened again. A newly made one would have no
        // registration to resume, and the test would check nothing.
        QVERIFY(db.isReopened());
        CSettings *settings = CKernel::sSettings();
        // The data and Spaces paths have to point into the child's folder, since the resumed
        // wipe-out works out from the settings which folders to handle.
        settings->initSetting(CSetting::DATA_PATH, true, device + QStringLiteral("/data/"), false, false);
        settings->initSetting(CSetting::SPACES_PATH, true, device + QStringLiteral("/spaces/"), false, false);
        CArchiveManager::unfixFoldersForTesting();
        LoginTestUtil::dropRegistration();
        // Loading the registration data puts the wipe-out back on the list. Tasks are kept from
        // starting by themselves, so the passes below run on this thread in a known order.
        CTask::setTasksMayStart(false);

        CPhrase reason;
        QVERIFY(regServer()->loadRegistrationData(reason));
        // Nobody is logged in, so the registration ID is 0, yet the list already holds the ID the
        // child had reported.
        QCOMPARE(regServer()->getRegistrationID(), 0u);
        QCOMPARE(wipeOut()->getRegIDs(), QList<quint32> {registrationID});
        // No Space tasks are run here: as with another registration's Spaces, the wipe-out task
        // removes the folders by itself.
        for (int round = 0; round < 3 && wipeOut()->hasRegIDs(); ++round) {
            wipeOutTestRun(*wipeOut());
            m_Clock->advance(10000);
        }
        QVERIFY(!wipeOut()->hasRegIDs());
        QCOMPARE(existing(roots), QStringList());
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_registration")), 0);
        QCOMPARE(CDBFixture::count(QStringLiteral("tbl_space")), 0);
        // Both settings point into the child's folder, which cleanup() deletes, so they are taken
        // out again before the next test.
        settings->removeSetting(CSetting::DATA_PATH);
        settings->removeSetting(CSetting::SPACES_PATH);
    }
};

KM_TEST_MAIN(TestWipeOut)
#include "tst_wipeout.moc"
